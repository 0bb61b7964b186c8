// Every verifier rule, made to fire. Each test installs a recorder (which
// throws on this thread) and checks the rule, the caller and the detail.
#include <cstring>

#include "platform/kernel/debugsink.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/io.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pool.h"
#include "support.h"

namespace {

using kerneltest::Recorder;
using kerneltest::ViolationError;
using platform::irql::ScopedIrql;

// The wrong-tag test expects this tag spelled out in the violation text, low byte first.
constexpr ULONG kTag = 0x66726556;  // 'Verf'

// ---------------------------------------------------------------------------
// IRQL rules
// ---------------------------------------------------------------------------

TEST(Verifier, WaitWithTimeoutAtDispatchFailsNamingTheRoutine)
{
    Recorder recorder;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER oneMs = kerneltest::Relative(platform::clock::kTicksPerMillisecond);
    // Declared after the recorder and the event, so on leaving the test the IRQL is restored
    // before those are destroyed.
    ScopedIrql dispatch(DISPATCH_LEVEL);
    EXPECT_VIOLATION(recorder, "wait-at-dispatch",
                     KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &oneMs));
    // A null time-out means wait without limit, which is refused just like the limited wait above.
    EXPECT_VIOLATION(recorder, "wait-at-dispatch",
                     KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr));
    EXPECT_VIOLATION(recorder, "wait-at-dispatch",
                     KeDelayExecutionThread(KernelMode, FALSE, &oneMs));
    auto all = recorder.All();
    ASSERT_EQ(all.size(), 3u);
    // The caller text has to hold both the kernel routine and the place it was called from.
    EXPECT_NE(all[0].caller.find("KeWaitForSingleObject"), std::string::npos) << all[0].caller;
    EXPECT_NE(all[0].caller.find("called from"), std::string::npos) << all[0].caller;
    EXPECT_NE(all[2].caller.find("KeDelayExecutionThread"), std::string::npos);

    // A zero time-out only tests the state, which DISPATCH_LEVEL allows.
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    // The same poll now succeeds, so it really tests the event and does not merely time out at
    // this level.
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    // Still the three from above: the polls added none.
    EXPECT_EQ(recorder.Total(), 3u);
}

TEST(Verifier, HandlerThatReturnsLetsAWaitAtDispatchReturnAtOnce)
{
    Recorder recorder;
    // With throwing off, the refused call carries on after the report and has to return a status
    // by itself.
    recorder.SetThrowing(false);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    ScopedIrql dispatch(DISPATCH_LEVEL);
    // Never signalled and no time-out: the call must not block the thread.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_TIMEOUT);
    EXPECT_EQ(recorder.Count("wait-at-dispatch"), 1u);
}

TEST(Verifier, PagedAllocationAtDispatchNamesTheAllocationSite)
{
    Recorder recorder;
    // Declared outside the block so that it can be freed once the IRQL is back down.
    PVOID nonPaged;
    {
        ScopedIrql dispatch(DISPATCH_LEVEL);
        nonPaged = ExAllocatePoolWithTag(NonPagedPool, 16, kTag);  // fine at DISPATCH_LEVEL
        EXPECT_EQ(recorder.Total(), 0u);
        EXPECT_VIOLATION(recorder, "paged-pool-at-dispatch",
                         ExAllocatePoolWithTag(PagedPool, 16, kTag));
    }
    ExFreePoolWithTag(nonPaged, kTag);
    // The caller is the source position of the allocation, not the name of a pool routine.
    EXPECT_NE(recorder.All()[0].caller.find("verifier_test.cpp:"), std::string::npos)
        << recorder.All()[0].caller;
    // The refused paged request must not leave a block behind either.
    EXPECT_TRUE(platform::pool::Outstanding(kTag).empty());
}

TEST(Verifier, PassiveOnlyCallsAboveThatLevelFail)
{
    Recorder recorder;
    ScopedIrql dispatch(DISPATCH_LEVEL);
    // The name passed in is reported unchanged as the caller.
    EXPECT_VIOLATION(recorder, "irql-not-passive", platform::verifier::RequirePassive("ZwOpenKey"));
    EXPECT_EQ(recorder.All().back().caller, "ZwOpenKey");
    HANDLE thread;
    // The null start routine does not matter, as the IRQL check stops the call first.
    EXPECT_VIOLATION(recorder, "irql-not-passive",
                     PsCreateSystemThread(&thread, 0, nullptr, nullptr, nullptr, nullptr, nullptr));
    // DISPATCH_LEVEL is 2 and APC_LEVEL is 1, so the current level is one above the limit.
    EXPECT_VIOLATION(recorder, "irql-too-high",
                     platform::verifier::RequireIrqlAtMost(APC_LEVEL, "SomeRoutine"));
    EXPECT_NE(recorder.All().back().detail.find("DISPATCH_LEVEL"), std::string::npos);
}

// A function of its own, because PAGED_CODE reports the name of the function it stands in.
static VOID PageableRoutine()
{
    PAGED_CODE();
}

TEST(Verifier, PagedCodeAboveApcLevelNamesTheRoutine)
{
    Recorder recorder;
    {
        ScopedIrql apc(APC_LEVEL);
        PageableRoutine();  // allowed at APC_LEVEL
    }
    // PAGED_CODE accepts APC_LEVEL and below, so nothing may be recorded before the level goes
    // higher.
    EXPECT_TRUE(recorder.All().empty());
    ScopedIrql dispatch(DISPATCH_LEVEL);
    EXPECT_VIOLATION(recorder, "paged-code-irql", PageableRoutine());
    EXPECT_EQ(recorder.All().back().caller, "PageableRoutine");
    EXPECT_NE(recorder.All().back().detail.find("DISPATCH_LEVEL"), std::string::npos);
}

TEST(Verifier, RaiseAndLowerInTheWrongDirectionFail)
{
    Recorder recorder;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    // Going from DISPATCH_LEVEL to APC_LEVEL is a step down, which a raise may not do.
    EXPECT_VIOLATION(recorder, "irql-bad-raise", KeRaiseIrql(APC_LEVEL, &old));
    // Uses the constant and not old, since old was also handed to the refused raise.
    KeLowerIrql(PASSIVE_LEVEL);
    EXPECT_VIOLATION(recorder, "irql-bad-lower", KeLowerIrql(DISPATCH_LEVEL));
    // Sets the level directly, so later tests on this thread start at PASSIVE_LEVEL whatever the
    // refused lower left behind.
    platform::irql::Set(PASSIVE_LEVEL);
}

// ---------------------------------------------------------------------------
// Spin locks
// ---------------------------------------------------------------------------

TEST(Verifier, SpinLockRaisesAndRestores)
{
    Recorder recorder;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    // KeTestSpinLock gives TRUE for a free lock, so FALSE here means it is held.
    EXPECT_FALSE(KeTestSpinLock(&lock));
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(KeTestSpinLock(&lock));

    KLOCK_QUEUE_HANDLE handle;
    // The queue handle keeps the lock and the previous IRQL, which is why the release takes
    // nothing else.
    KeAcquireInStackQueuedSpinLock(&lock, &handle);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseInStackQueuedSpinLock(&handle);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(recorder.Total(), 0u);
}

TEST(Verifier, ReleasingASpinLockNotHeldFails)
{
    Recorder recorder;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    {
        // Both release routines need DISPATCH_LEVEL; raising first leaves the missing ownership as
        // the only rule broken.
        ScopedIrql dispatch(DISPATCH_LEVEL);
        EXPECT_VIOLATION(recorder, "spinlock-not-held", KeReleaseSpinLock(&lock, PASSIVE_LEVEL));
        EXPECT_VIOLATION(recorder, "spinlock-not-held", KeReleaseSpinLockFromDpcLevel(&lock));
    }
    // Held by another thread is not held by the caller either.
    std::thread other([&] {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
    });
    // After the join the lock is certainly taken, by a thread that no longer runs, so the next
    // release tests the owner and not just the state of the lock.
    other.join();
    {
        ScopedIrql dispatch(DISPATCH_LEVEL);
        EXPECT_VIOLATION(recorder, "spinlock-not-held", KeReleaseSpinLockFromDpcLevel(&lock));
    }
    EXPECT_NE(recorder.All()[0].caller.find("KeReleaseSpinLock"), std::string::npos);
}

TEST(Verifier, SpinLockAtTheWrongIrqlFails)
{
    Recorder recorder;
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    // The DPC-level variants need DISPATCH_LEVEL.
    recorder.SetThrowing(false);
    // Called at PASSIVE_LEVEL. As the handler does not throw, the call goes on and takes the lock,
    // which is released further down.
    KeAcquireSpinLockAtDpcLevel(&a);
    EXPECT_EQ(recorder.Count("spinlock-wrong-irql"), 1u);
    {
        ScopedIrql dispatch(DISPATCH_LEVEL);
        KeAcquireSpinLockAtDpcLevel(&b);
        // Lock b was taken correctly at DISPATCH_LEVEL; dropping the level under it makes the
        // release the second violation.
        platform::irql::Set(PASSIVE_LEVEL);
        KeReleaseSpinLockFromDpcLevel(&b);
        EXPECT_EQ(recorder.Count("spinlock-wrong-irql"), 2u);
        // Back at the level the release of a needs, so that one adds no violation.
        platform::irql::Set(DISPATCH_LEVEL);
        KeReleaseSpinLockFromDpcLevel(&a);
    }
    recorder.SetThrowing(true);
    // Releasing the outer lock first drops to PASSIVE_LEVEL with the inner one held.
    KIRQL oldA, oldB;
    // oldA becomes PASSIVE_LEVEL and oldB DISPATCH_LEVEL, because the second acquire starts at the
    // raised level.
    KeAcquireSpinLock(&a, &oldA);
    KeAcquireSpinLock(&b, &oldB);
    EXPECT_VIOLATION(recorder, "spinlock-wrong-irql", KeReleaseSpinLock(&a, oldA));
    // The refused release may have changed the level, so it is set again before b is released.
    platform::irql::Set(DISPATCH_LEVEL);
    // Passes PASSIVE_LEVEL and not oldB, which is DISPATCH_LEVEL and would leave the thread raised
    // after the test.
    KeReleaseSpinLock(&b, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(Verifier, TakingASpinLockTwiceFails)
{
    Recorder recorder;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    // The variant without a raise fits here, as the first acquire has already reached
    // DISPATCH_LEVEL.
    EXPECT_VIOLATION(recorder, "spinlock-recursive", KeAcquireSpinLockAtDpcLevel(&lock));
    // The same lock under an interlocked list operation deadlocks as well.
    LIST_ENTRY head, entry;
    InitializeListHead(&head);
    // The list call is to be reported without an exception, so that the test goes on to its count
    // and the final release.
    recorder.SetThrowing(false);
    ExInterlockedInsertTailList(&head, &entry, &lock);
    EXPECT_EQ(recorder.Count("spinlock-recursive"), 2u);
    // Returns to the level of the first acquire, whatever the reported list call left, so the
    // release below is a regular one.
    platform::irql::Set(DISPATCH_LEVEL);
    KeReleaseSpinLock(&lock, old);
}

// ---------------------------------------------------------------------------
// Pool
// ---------------------------------------------------------------------------

TEST(Verifier, DoubleFreeFailsAndNamesTheAllocationSite)
{
    Recorder recorder;
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 32, kTag);
    ExFreePoolWithTag(p, kTag);
    // The pool still knows the block after its free, so it can tell a second free from a pointer
    // it never gave out.
    EXPECT_VIOLATION(recorder, "pool-double-free", ExFreePoolWithTag(p, kTag));
    EXPECT_NE(recorder.All()[0].detail.find("verifier_test.cpp:"), std::string::npos);
    int local = 0;
    // A stack address never came from the pool, which is a different rule from freeing twice.
    EXPECT_VIOLATION(recorder, "pool-bad-free", ExFreePoolWithTag(&local, kTag));
}

TEST(Verifier, FreeWithTheWrongTagFailsAndKeepsTheBlock)
{
    Recorder recorder;
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 32, kTag);
    // Read from the low byte up, this value spells the 'Wdm ' expected below, trailing space
    // included. The text must name both tags.
    EXPECT_VIOLATION(recorder, "pool-wrong-tag", ExFreePoolWithTag(p, 0x206D6457));
    EXPECT_NE(recorder.All()[0].detail.find("'Verf'"), std::string::npos);
    EXPECT_NE(recorder.All()[0].detail.find("'Wdm '"), std::string::npos);
    // The refused free left the block allocated, so the right tag can still free it.
    ASSERT_EQ(platform::pool::Outstanding(kTag).size(), 1u);
    ExFreePoolWithTag(p, kTag);
}

// Writes a stray byte without AddressSanitizer's check, so that the check at
// free is what finds it (with the sanitizer the write itself would fault).
[[gnu::no_sanitize_address, gnu::noinline]] void Scribble(unsigned char* p, ptrdiff_t offset)
{
    // Zero differs from the 0xAB that fills the guard bytes, so the check at free can see the
    // change.
    p[offset] = 0;
}

// Reads one byte as driver code would, checked by the sanitizer if there is one.
[[gnu::noinline]] unsigned char ReadAt(const unsigned char* p, ptrdiff_t offset)
{
    // The volatile access keeps the compiler from dropping a read whose result the death tests
    // ignore.
    return *static_cast<const volatile unsigned char*>(p + offset);
}

TEST(Verifier, WritingPastTheBlockIsFoundAtFree)
{
    Recorder recorder;
    // Ordinary blocks, whatever LUMACAP_SPECIAL_POOL selects for this run.
    platform::pool::SpecialPoolSettings special = platform::pool::GetSpecialPool();
    // Empty settings select no tag, so the blocks below are ordinary ones. The saved settings
    // return at the end of the test.
    platform::pool::SetSpecialPool({});
    struct Case {
        SIZE_T size;
        ptrdiff_t offset;  // where the stray byte lands, relative to the block
    };
    // The cases are the first byte after a 10-byte block, the first and the sixteenth byte after a
    // 16-byte block, and the byte before a 1-byte block. Offset 31 shows that at least 16 bytes
    // behind the block are checked.
    for (Case c : {Case{10, 10}, Case{16, 16}, Case{16, 31}, Case{1, -1}}) {
        auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, c.size, kTag));
        Scribble(p, c.offset);
        EXPECT_VIOLATION(recorder, "pool-overrun", ExFreePoolWithTag(p, kTag));
    }
    EXPECT_TRUE(platform::pool::Outstanding(kTag).empty()) << "an overrun block is still freed";
    // Writing the last byte that belongs to the block is fine.
    auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 10, kTag));
    // Index 9 is the last of 10 bytes, so the check must work to the exact size and not to a
    // rounded one.
    p[9] = 0;
    ExFreePoolWithTag(p, kTag);
    // One violation for each case; the correct write added none.
    EXPECT_EQ(recorder.Count("pool-overrun"), 4u);
    platform::pool::SetSpecialPool(special);
}

// The special pool: a stray byte next to a block faults where it is touched.
class SpecialPool : public ::testing::Test {
protected:
    static constexpr ULONG kSpecialTag = 0x63657053;  // 'Spec'
    void SetUp() override
    {
        // The threadsafe style runs the test program anew for each death test, and does not simply
        // fork a process that may have other threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        previous_ = platform::pool::GetSpecialPool();
    }
    // The settings apply to the whole pool, so each test must undo its choice for the tests after
    // it.
    void TearDown() override { platform::pool::SetSpecialPool(previous_); }
    // Moves blocks with kSpecialTag into the special pool. With guardBefore the guard lies against
    // the start of the block, otherwise against its end.
    static void Select(bool guardBefore)
    {
        platform::pool::SpecialPoolSettings settings;
        settings.tags = {kSpecialTag};
        settings.guardBefore = guardBefore;
        platform::pool::SetSpecialPool(settings);
    }
    // The default tag is the selected one; another tag gets an ordinary block under the same
    // settings.
    static unsigned char* Allocate(SIZE_T size, ULONG tag = kSpecialTag)
    {
        return static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, size, tag));
    }
    // With the sanitizer the report names the poisoned zone; without it the
    // guard page ends the process with SIGSEGV.
    static const char* Fault()
    {
        // An empty pattern matches whatever the process prints, so without the sanitizer only the
        // death itself is checked.
        return platform::pool::GuardZonesPoisoned() ? "use-after-poison" : "";
    }
    platform::pool::SpecialPoolSettings previous_;
};

TEST_F(SpecialPool, TheFirstByteAfterABlockFaultsAtOnce)
{
    Select(false);
    // The sizes cover blocks that are no multiple of 16, one that is, exactly 4096 bytes, and one
    // larger than that.
    for (SIZE_T size : {SIZE_T{1}, SIZE_T{13}, SIZE_T{16}, SIZE_T{4096}, SIZE_T{5000}}) {
        SCOPED_TRACE(size);
        unsigned char* p = Allocate(size);
        ASSERT_NE(p, nullptr);
        p[0] = 1;
        // For size 1 this overwrites the 1 just stored, which is why the read below expects 2 for
        // all sizes.
        p[size - 1] = 2;  // the block's own bytes are fine
        EXPECT_EQ(ReadAt(p, static_cast<ptrdiff_t>(size) - 1), 2);
        // The guard must start right at the end: even for 13 bytes there is no unguarded gap from
        // rounding up.
        EXPECT_DEATH(ReadAt(p, static_cast<ptrdiff_t>(size)), Fault());
        ExFreePoolWithTag(p, kSpecialTag);
    }
}

TEST_F(SpecialPool, GuardingTheStartFaultsOnTheByteBeforeAndKeepsAlignment)
{
    Select(true);
    for (SIZE_T size : {SIZE_T{1}, SIZE_T{13}, SIZE_T{4096}}) {
        SCOPED_TRACE(size);
        unsigned char* p = Allocate(size);
        ASSERT_NE(p, nullptr);
        // With the guard in front, the block can start right behind it and still be aligned to 16
        // bytes, whatever its size.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        p[0] = 1;
        EXPECT_EQ(ReadAt(p, 0), 1);
        EXPECT_DEATH(ReadAt(p, -1), Fault());
        ExFreePoolWithTag(p, kSpecialTag);
    }
}

TEST_F(SpecialPool, TheUnguardedSideIsCheckedAtFree)
{
    Recorder recorder;
    for (bool guardBefore : {false, true}) {
        Select(guardBefore);
        unsigned char* p = Allocate(13);
        // Picks the side without the guard: offset 13 is just behind the block and -1 just before
        // it. A write on the guarded side would fault at once and not wait for the free.
        Scribble(p, guardBefore ? 13 : -1);
        EXPECT_VIOLATION(recorder, "pool-overrun", ExFreePoolWithTag(p, kSpecialTag));
        // The text also has to tell on which side the damage lies.
        EXPECT_NE(
            recorder.All().back().detail.find(guardBefore ? "after the block" : "before the block"),
            std::string::npos)
            << recorder.All().back().detail;
    }
    EXPECT_TRUE(platform::pool::Outstanding(kSpecialTag).empty());
}

TEST_F(SpecialPool, OtherTagsFaultOnlyWhereEveryGuardZoneIsPoisoned)
{
    Select(false);
    // This tag is not in the settings, so the block stays an ordinary one although the special
    // pool is on.
    unsigned char* p = Allocate(10, kTag);
    if (platform::pool::GuardZonesPoisoned()) {
        EXPECT_DEATH(ReadAt(p, 10), "use-after-poison");
        EXPECT_DEATH(ReadAt(p, -1), "use-after-poison");
    } else {
        // Byte 10 is the first one behind the block; without poisoning the read goes through and
        // returns the fill value.
        EXPECT_EQ(ReadAt(p, 10), 0xAB)
            << "an ordinary block keeps its guard bytes in the heap block";
    }
    ExFreePoolWithTag(p, kTag);
}

TEST(Verifier, LeakReportListsTagsAndSites)
{
    Recorder recorder;
    constexpr ULONG kLeakTag = 0x6B61654C;  // 'Leak'
    // Gives the line number of the first allocation. Keep that statement directly below: anything
    // put between the two makes the expected site wrong.
    const int line = __LINE__ + 1;
    PVOID a = ExAllocatePoolWithTag(NonPagedPool, 40, kLeakTag);
    PVOID b = ExAllocatePoolWithTag(NonPagedPool, 2, kLeakTag);
    (void)a;
    (void)b;
    // The report is limited to this tag, so blocks that other code still holds do not count.
    EXPECT_VIOLATION(recorder, "pool-leak", platform::pool::ReportLeaks("driver unload", kLeakTag));
    auto v = recorder.All()[0];
    EXPECT_EQ(v.caller, "driver unload");
    EXPECT_NE(v.detail.find("2 block(s)"), std::string::npos) << v.detail;
    EXPECT_NE(v.detail.find("'Leak'"), std::string::npos) << v.detail;
    // Blocks are grouped by site: the total says 2 blocks, but this line owns only the one of 40
    // bytes.
    EXPECT_NE(v.detail.find("verifier_test.cpp:" + std::to_string(line) + ": 1 block(s), 40 bytes"),
              std::string::npos)
        << v.detail;
    // The leak was deliberate, so the blocks are released here; the second report then returns 0
    // without a violation.
    platform::pool::ReleaseOutstandingForTest(kLeakTag);
    EXPECT_EQ(platform::pool::ReportLeaks("driver unload", kLeakTag), 0u);
}

TEST(Verifier, FreeingMemoryThatHoldsAnArmedTimerOrQueuedDpcFails)
{
    Recorder recorder;
    struct Record {
        KTIMER timer;
        KDPC dpc;
    };
    auto* r = static_cast<Record*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Record), kTag));
    KeInitializeTimer(&r->timer);
    KeInitializeDpc(
        &r->dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
    // The clock is not frozen here; an hour is long enough that the timer cannot expire during the
    // test.
    KeSetTimer(&r->timer, kerneltest::Relative(platform::clock::kTicksPerSecond * 3600), &r->dpc);
    EXPECT_VIOLATION(recorder, "pool-free-active-object", ExFreePoolWithTag(r, kTag));
    // The timer is the first member of the struct, hence offset 0. The DPC is only attached to it
    // and not queued.
    EXPECT_NE(recorder.All()[0].detail.find("armed timer at offset 0"), std::string::npos)
        << recorder.All()[0].detail;
    // The timer was taken out of the queue, so the freed memory is never touched.
    EXPECT_EQ(platform::kernel::ArmedTimerCount(), 0u);
    // The first free was refused and left the block allocated, so this one is a regular free and
    // not a double one.
    ExFreePoolWithTag(r, kTag);
}

// ---------------------------------------------------------------------------
// Objects
// ---------------------------------------------------------------------------

TEST(Verifier, SemaphorePastItsLimitFailsAndKeepsTheCount)
{
    Recorder recorder;
    KSEMAPHORE semaphore;
    // The count starts at 1 with a limit of 2, so there is room for one release.
    KeInitializeSemaphore(&semaphore, 1, 2);
    // Returns the count before the release, 1; the count is now 2. One more would make 3, above
    // the limit, and is refused whole.
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 1, FALSE), 1);
    EXPECT_VIOLATION(recorder, "semaphore-limit-exceeded",
                     KeReleaseSemaphore(&semaphore, 0, 1, FALSE));
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 2);
}

TEST(Verifier, UninitialisedObjectsAreRefused)
{
    Recorder recorder;
    unsigned char garbage[64];
    // A fixed fill makes the test repeatable: the bytes are surely no initialised object, where
    // plain stack memory might hold an old one.
    std::memset(garbage, 0xC5, sizeof garbage);
    EXPECT_VIOLATION(recorder, "bad-object",
                     KeWaitForSingleObject(garbage, Executive, KernelMode, FALSE, nullptr));
    EXPECT_VIOLATION(recorder, "bad-object",
                     KeSetEvent(reinterpret_cast<PKEVENT>(garbage), IO_NO_INCREMENT, FALSE));
    EXPECT_VIOLATION(recorder, "bad-object",
                     KeInsertQueueDpc(reinterpret_cast<PKDPC>(garbage), nullptr, nullptr));
    EXPECT_VIOLATION(
        recorder, "bad-object",
        KeSetTimer(reinterpret_cast<PKTIMER>(garbage), kerneltest::Relative(1), nullptr));
    // Reference-counted objects have their own check, with its own rule name.
    EXPECT_VIOLATION(recorder, "ob-bad-object", ObDereferenceObject(garbage));
}

TEST(Verifier, ReinitialisingAnArmedTimerOrQueuedDpcFails)
{
    Recorder recorder;
    KTIMER timer;
    KeInitializeTimer(&timer);
    // Due in an hour, so the timer is certainly still armed when it is initialised again.
    KeSetTimer(&timer, kerneltest::Relative(platform::clock::kTicksPerSecond * 3600), nullptr);
    EXPECT_VIOLATION(recorder, "timer-reinitialized-while-armed", KeInitializeTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer)) << "the re-initialised timer is no longer set";

    KDPC dpc;
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
    {
        // Without the hold the DPC could run before the second initialisation, and there would be
        // nothing to report.
        kerneltest::DpcThreadHold hold;
        ASSERT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
        EXPECT_VIOLATION(recorder, "dpc-reinitialized-while-queued",
                         KeInitializeDpc(
                             &dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr));
        // The refused initialisation also took the DPC out of the queue, so none is found here.
        EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
    }
}

TEST(Verifier, QueuingAWorkItemTwiceFails)
{
    Recorder recorder;
    KEVENT gate;
    KeInitializeEvent(&gate, NotificationEvent, FALSE);
    // Hold the single hyper-critical worker so the next item stays queued.
    WORK_QUEUE_ITEM blocker, item;
    ExInitializeWorkItem(
        &blocker, [](PVOID e) { KeWaitForSingleObject(e, Executive, KernelMode, FALSE, nullptr); },
        &gate);
    std::atomic<int> runs{0};
    ExInitializeWorkItem(
        &item, [](PVOID c) { ++*static_cast<std::atomic<int>*>(c); }, &runs);
    // The order matters: the blocker occupies the worker first, so the item behind it is still
    // waiting when it is queued again.
    ExQueueWorkItem(&blocker, HyperCriticalWorkQueue);
    ExQueueWorkItem(&item, HyperCriticalWorkQueue);
    EXPECT_VIOLATION(recorder, "workitem-double-queue",
                     ExQueueWorkItem(&item, HyperCriticalWorkQueue));
    // Opens the gate so that the worker can finish the blocker and go on to the item.
    KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
    // The work items, the gate and the counter are locals, so the worker must be done with them
    // before the test returns.
    ASSERT_TRUE(platform::kernel::WaitForIdle());
    // The refused second call did not add another run.
    EXPECT_EQ(runs.load(), 1);
}

TEST(Verifier, ManyWaitObjectsNeedAWaitBlockAndPrioritiesStayInRange)
{
    Recorder recorder;
    KEVENT events[4];
    PVOID objects[4];
    for (int i = 0; i < 4; ++i) {
        // All events start signalled, and notification events stay so after a wait; the same set
        // can therefore satisfy each wait below.
        KeInitializeEvent(&events[i], NotificationEvent, TRUE);
        objects[i] = &events[i];
    }
    LARGE_INTEGER zero{};
    // Three objects fit the wait blocks built into a thread, so none has to be passed. Four need
    // an array from the caller.
    EXPECT_EQ(
        KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
        STATUS_SUCCESS);
    EXPECT_VIOLATION(recorder, "wait-block-missing",
                     KeWaitForMultipleObjects(4, objects, WaitAll, Executive, KernelMode, FALSE,
                                              &zero, nullptr));
    KWAIT_BLOCK blocks[4];
    EXPECT_EQ(
        KeWaitForMultipleObjects(4, objects, WaitAll, Executive, KernelMode, FALSE, &zero, blocks),
        STATUS_SUCCESS);
    PKTHREAD self = KeGetCurrentThread();
    KPRIORITY before = KeQueryPriorityThread(self);
    // Valid priorities run from 1 to 31, so these are the nearest values outside on either side.
    for (KPRIORITY bad : {0, 32}) {
        EXPECT_VIOLATION(recorder, "bad-priority", KeSetPriorityThread(self, bad));
    }
    EXPECT_EQ(KeQueryPriorityThread(self), before) << "refused";
    EXPECT_NE(recorder.All().back().caller.find("KeSetPriorityThread"), std::string::npos);
}

TEST(Verifier, TerminatingAThreadThatIsNotASystemThreadFails)
{
    Recorder recorder;
    // The call does not return to a system thread; here the recorder's exception brings control
    // back to the test.
    EXPECT_VIOLATION(recorder, "terminate-not-system-thread",
                     PsTerminateSystemThread(STATUS_SUCCESS));
}

TEST(Verifier, ZwCloseOfAHandleNotOpen)
{
    EXPECT_EQ(ZwClose(reinterpret_cast<HANDLE>(0x1234)), STATUS_INVALID_HANDLE);
    static int closed = 0;
    // The function given here runs when the handle is closed and receives the object, so closed
    // counts its runs.
    HANDLE h = platform::handles::Create(platform::handles::Kind::Other, &closed,
                                         [](void* o) { ++*static_cast<int*>(o); });
    // A lookup has to name the right kind: the open handle is not found as a Key, only as an
    // Other.
    EXPECT_EQ(platform::handles::Lookup(h, platform::handles::Kind::Key), nullptr);
    EXPECT_EQ(platform::handles::Lookup(h, platform::handles::Kind::Other), &closed);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_EQ(closed, 1);
    // After the close the number is no longer open, so closing it again fails like an unknown
    // handle.
    EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
}

TEST(DebugPrint, CapturedLinesAreReadable)
{
    // Drops lines that earlier tests may have left, so the count below is exact.
    platform::debug::Clear();
    platform::debug::Capture(true);
    DbgPrint("LumaCap: %s %d\n", "created", 3);
    // Without a newline the text stays an open line, and the next call continues it.
    DbgPrint("partial ");
    DbgPrint("line");
    // The open line has had no newline yet, but it must still appear among the captured lines.
    platform::debug::Capture(false);
    DbgPrint("not recorded\n");
    auto lines = platform::debug::Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "LumaCap: created 3");
    EXPECT_EQ(lines[1], "partial line");
    platform::debug::Clear();
    EXPECT_TRUE(platform::debug::Lines().empty());
}

}  // namespace
