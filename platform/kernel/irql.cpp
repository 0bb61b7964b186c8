// Per-thread IRQL, KeRaiseIrql/KeLowerIrql and spin locks.
//
// A spin lock word holds 0 when free and the owning thread's token when
// held, so a release by a thread that does not hold the lock is caught. The
// waiting side really spins (yielding now and then, since the holder's thread
// can be preempted here, unlike on a processor at DISPATCH_LEVEL).
#include "platform/kernel/irql.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/kernel/ddi.h"
#include "platform/kernel/internal.h"
#include "platform/kernel/lockorder.h"
#include "platform/kernel/verifier.h"

namespace {

// Keeps a simulated interrupt level and a count of held spin locks per thread, and builds the Ke*
// level and lock routines on them. The acquire routines hand over to AcquireRaw, which claims the
// lock word, raises the count and informs the lockorder module. The release routines check
// ownership with HeldByCaller before ReleaseRaw undoes those steps; the variants that also lower
// the level do so last. Broken rules are passed to Fail, and the code carries on from there if it
// returns. Since the state is thread-local, a lock has to be released by the thread that took it.
thread_local KIRQL t_irql = PASSIVE_LEVEL;
thread_local int t_spinLocksHeld = 0;
// Only the address matters: each live thread has its own copy, so the address is a non-zero value
// that tells threads apart.
thread_local char t_tokenAnchor;

ULONG_PTR Token()
{
    return reinterpret_cast<ULONG_PTR>(&t_tokenAnchor);
}

// A lock spun on this long (real time) is reported: never released, never
// initialised, or a deadlock between two locks.
constexpr auto kSpinReportAfter = std::chrono::seconds(5);

using platform::kernel::detail::IrqlName;
using platform::verifier::Fail;

// The caller's name is looked up only when a rule fires.
struct Caller {
    const char* routine;
    const void* returnAddress;
    std::string Text() const { return platform::kernel::detail::CallerOf(routine, returnAddress); }
};

// Compares against t_irql, so it must run before the caller stores the new level. The two checks
// are independent, and one call can report both.
void CheckLowering(KIRQL newIrql, const Caller& caller)
{
    if (newIrql > t_irql) {
        Fail("irql-bad-lower", caller.Text().c_str(),
             std::string("asked to lower to ") + IrqlName(newIrql) + " from " + IrqlName(t_irql));
    }
    if (newIrql < DISPATCH_LEVEL && t_spinLocksHeld > 0) {
        Fail("spinlock-wrong-irql", caller.Text().c_str(),
             std::string("lowering to ") + IrqlName(newIrql) + " while " +
                 std::to_string(t_spinLocksHeld) + " spin lock(s) are still held");
    }
}

}  // namespace

KIRQL KeGetCurrentIrql()
{
    return t_irql;
}

namespace platform::irql {

void Set(KIRQL irql)
{
    t_irql = irql;
}

// The old level is kept in the object, so nested scopes unwind correctly when destroyed in reverse
// order. Destroy it on the thread that created it, because the destructor writes that thread's
// t_irql.
ScopedIrql::ScopedIrql(KIRQL irql) : previous_(t_irql)
{
    t_irql = irql;
}

ScopedIrql::~ScopedIrql()
{
    t_irql = previous_;
}

}  // namespace platform::irql

namespace platform::kernel::detail {

const char* IrqlName(KIRQL irql)
{
    switch (irql) {
        case PASSIVE_LEVEL:
            return "PASSIVE_LEVEL";
        case APC_LEVEL:
            return "APC_LEVEL";
        case DISPATCH_LEVEL:
            return "DISPATCH_LEVEL";
        case HIGH_LEVEL:
            return "HIGH_LEVEL";
        default:
            return "a device IRQL";
    }
}

int SpinLocksHeld()
{
    return t_spinLocksHeld;
}

// A relaxed load is enough: only this thread stores its own token, and a thread always sees its
// own latest write. A free lock holds 0, which never equals a token.
bool HeldByCaller(PKSPIN_LOCK lock)
{
    return std::atomic_ref<ULONG_PTR>(*lock).load(std::memory_order_relaxed) == Token();
}

// Returns true once the word holds this thread's token, and false without touching the word or the
// count if it already did. It does not change the IRQL; oldIrql is only passed on to lockorder.
bool AcquireRaw(PKSPIN_LOCK lock, const char* routine, const void* returnAddress, KIRQL oldIrql)
{
    std::atomic_ref<ULONG_PTR> word(*lock);
    const ULONG_PTR token = Token();
    if (word.load(std::memory_order_relaxed) == token) {
        // On a processor this spins forever; report it and carry on with the
        // lock still held once (the caller's matching release is then refused).
        Fail("spinlock-recursive", CallerOf(routine, returnAddress).c_str(),
             "the calling thread already holds this spin lock");
        return false;
    }
    // The order is checked before spinning, so an inversion that deadlocks
    // right here is still reported.
    platform::kernel::lockorder::SpinLockAcquiring(lock, routine, returnAddress);
    ULONG_PTR expected = 0;
    unsigned spins = 0;
    auto started = std::chrono::steady_clock::time_point{};
    bool reported = false;
    while (!word.compare_exchange_weak(expected, token, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        // A failed exchange stores the value it saw in expected. Without this reset the next try
        // would compare against the holder's token, match, and take a lock that is still held.
        expected = 0;
        if (++spins % 64 == 0) std::this_thread::yield();
        // The clock is read only every 4096 spins, so a short wait never pays for it. The first
        // reading merely sets started, so the 5 s run from there. The report is made once, and the
        // thread then keeps spinning.
        if (spins % 4096 == 0 && !reported) {
            auto now = std::chrono::steady_clock::now();
            if (started == std::chrono::steady_clock::time_point{}) {
                started = now;
            } else if (now - started > kSpinReportAfter) {
                reported = true;
                Fail("spinlock-deadlock", CallerOf(routine, returnAddress).c_str(),
                     "spun for 5 s on a spin lock that is never released (or never initialised)");
            }
        }
    }
    t_spinLocksHeld++;
    platform::kernel::lockorder::SpinLockTaken(lock, routine, returnAddress, oldIrql);
    return true;
}

// Callers must have checked HeldByCaller first, as the word is cleared unconditionally. Lockorder
// is told while the lock is still owned; after the release store another thread may take it at
// once.
void ReleaseRaw(PKSPIN_LOCK lock)
{
    platform::kernel::lockorder::SpinLockReleased(lock, nullptr);
    std::atomic_ref<ULONG_PTR>(*lock).store(0, std::memory_order_release);
    t_spinLocksHeld--;
}

// Compares the thread's state after a callout with the state before it. For example, entering with
// 1 lock and returning with 3 reports 2 locks taken.
void CheckCalloutReturn(KIRQL expected, int spinLocksBefore, const char* what)
{
    if (t_irql != expected || t_spinLocksHeld != spinLocksBefore) {
        std::string detail = std::string(what) + " returned at " + IrqlName(t_irql) +
                             " (entered at " + IrqlName(expected) + ")";
        if (t_spinLocksHeld != spinLocksBefore) {
            detail += " holding " + std::to_string(t_spinLocksHeld - spinLocksBefore) +
                      " spin lock(s) it took";
        }
        // The detail text is built before this, while the wrong values are still there, and the
        // state is put back before Fail runs. Only the count is reset; the word of a lock left
        // held keeps its token.
        t_irql = expected;
        t_spinLocksHeld = spinLocksBefore;
        Fail("irql-not-restored", what, detail);
    }
}

}  // namespace platform::kernel::detail

using namespace platform::kernel::detail;

// Raising to the current level is allowed. After a bad raise is reported, NewIrql is still stored
// if Fail returns.
VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    if (NewIrql < t_irql) {
        Fail("irql-bad-raise", LC_CALLER("KeRaiseIrql").c_str(),
             std::string("asked to raise to ") + IrqlName(NewIrql) + " from " + IrqlName(t_irql));
    }
    *OldIrql = t_irql;
    t_irql = NewIrql;
}

VOID KeLowerIrql(KIRQL NewIrql)
{
    CheckLowering(NewIrql, Caller{"KeLowerIrql", __builtin_return_address(0)});
    t_irql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel()
{
    LC_CHECK_DDI(KeRaiseIrqlToDpcLevel);
    KIRQL old = t_irql;
    t_irql = DISPATCH_LEVEL;
    return old;
}

// Clears the word whoever holds it and leaves t_spinLocksHeld alone, so it is meant for a lock
// nobody holds.
VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock)
{
    platform::kernel::lockorder::Forget(SpinLock);  // a new lock: its old orders go
    std::atomic_ref<ULONG_PTR>(*SpinLock).store(0, std::memory_order_release);
}

// Only a snapshot: another thread may take the lock right after TRUE is returned.
BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock)
{
    LC_CHECK_DDI(KeTestSpinLock);
    return std::atomic_ref<ULONG_PTR>(*SpinLock).load(std::memory_order_acquire) == 0;
}

VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql)
{
    LC_CHECK_DDI(KeAcquireSpinLock);
    // Taken here rather than in AcquireRaw, where it would point into this routine instead of the
    // driver code that called it.
    void* ret = __builtin_return_address(0);
    // Held in a local until the lock is taken, so an OldIrql stored in data the lock guards is not
    // overwritten while another thread holds it.
    KIRQL old = t_irql;
    t_irql = DISPATCH_LEVEL;
    AcquireRaw(SpinLock, "KeAcquireSpinLock", ret, old);
    *OldIrql = old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    LC_CHECK_DDI(KeReleaseSpinLock);
    const Caller caller{"KeReleaseSpinLock", __builtin_return_address(0)};
    if (!HeldByCaller(SpinLock)) {
        Fail("spinlock-not-held", caller.Text().c_str(),
             "releasing a spin lock the caller does not hold");
        // A refused release changes neither the level nor the count.
        return;
    }
    if (t_irql != DISPATCH_LEVEL) {
        Fail("spinlock-wrong-irql", caller.Text().c_str(),
             std::string("releasing a spin lock at ") + IrqlName(t_irql) +
                 "; it is held at DISPATCH_LEVEL");
    }
    KIRQL raisedFrom;
    // Must be asked before ReleaseRaw, which tells lockorder the lock is gone. For example, locks
    // raised from APC_LEVEL with the last one released to PASSIVE_LEVEL are reported.
    if (platform::kernel::lockorder::LastSpinLock(SpinLock, &raisedFrom) && raisedFrom != NewIrql) {
        // The last spin lock released must take the thread back where the
        // first one raised it from; the kernel lowers to whatever it is given.
        Fail("spinlock-release-irql-mismatch", caller.Text().c_str(),
             std::string("the last spin lock held released to ") + IrqlName(NewIrql) +
                 ", but the spin locks raised from " + IrqlName(raisedFrom) +
                 " (pass the OldIrql KeAcquireSpinLock returned)");
    }
    ReleaseRaw(SpinLock);
    // Runs after ReleaseRaw so that this lock is no longer counted. With one lock held the count
    // is now 0 and lowering to PASSIVE_LEVEL passes; with two it is 1 and is reported.
    CheckLowering(NewIrql, caller);
    t_irql = NewIrql;
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    LC_CHECK_DDI(KeAcquireSpinLockAtDpcLevel);
    void* ret = __builtin_return_address(0);
    if (t_irql < DISPATCH_LEVEL) {
        Fail("spinlock-wrong-irql", CallerOf("KeAcquireSpinLockAtDpcLevel", ret).c_str(),
             std::string("must be called at DISPATCH_LEVEL, called at ") + IrqlName(t_irql));
    }
    AcquireRaw(SpinLock, "KeAcquireSpinLockAtDpcLevel", ret, t_irql);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    LC_CHECK_DDI(KeReleaseSpinLockFromDpcLevel);
    const Caller caller{"KeReleaseSpinLockFromDpcLevel", __builtin_return_address(0)};
    if (!HeldByCaller(SpinLock)) {
        Fail("spinlock-not-held", caller.Text().c_str(),
             "releasing a spin lock the caller does not hold");
        return;
    }
    if (t_irql < DISPATCH_LEVEL) {
        Fail("spinlock-wrong-irql", caller.Text().c_str(),
             std::string("releasing a spin lock at ") + IrqlName(t_irql) +
                 "; it is held at DISPATCH_LEVEL");
    }
    ReleaseRaw(SpinLock);
}

VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    LC_CHECK_DDI(KeAcquireInStackQueuedSpinLock);
    void* ret = __builtin_return_address(0);
    LockHandle->LockQueue.Next = nullptr;
    LockHandle->LockQueue.Lock = SpinLock;
    // Saved in the handle before the raise, since the release takes its target level from there.
    LockHandle->OldIrql = t_irql;
    t_irql = DISPATCH_LEVEL;
    AcquireRaw(SpinLock, "KeAcquireInStackQueuedSpinLock", ret, LockHandle->OldIrql);
}

VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle)
{
    LC_CHECK_DDI(KeReleaseInStackQueuedSpinLock);
    const Caller caller{"KeReleaseInStackQueuedSpinLock", __builtin_return_address(0)};
    PKSPIN_LOCK lock = LockHandle->LockQueue.Lock;
    // The handle is not cleared on release, so a second release with it normally ends here: the
    // word no longer holds this thread's token.
    if (lock == nullptr || !HeldByCaller(lock)) {
        Fail("spinlock-not-held", caller.Text().c_str(),
             "releasing a spin lock the caller does not hold");
        return;
    }
    if (t_irql != DISPATCH_LEVEL) {
        Fail("spinlock-wrong-irql", caller.Text().c_str(),
             std::string("releasing a spin lock at ") + IrqlName(t_irql));
    }
    ReleaseRaw(lock);
    CheckLowering(LockHandle->OldIrql, caller);
    t_irql = LockHandle->OldIrql;
}

VOID KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    LC_CHECK_DDI(KeAcquireInStackQueuedSpinLockAtDpcLevel);
    void* ret = __builtin_return_address(0);
    if (t_irql < DISPATCH_LEVEL) {
        Fail("spinlock-wrong-irql",
             CallerOf("KeAcquireInStackQueuedSpinLockAtDpcLevel", ret).c_str(),
             std::string("must be called at DISPATCH_LEVEL, called at ") + IrqlName(t_irql));
    }
    LockHandle->LockQueue.Next = nullptr;
    LockHandle->LockQueue.Lock = SpinLock;
    LockHandle->OldIrql = t_irql;
    AcquireRaw(SpinLock, "KeAcquireInStackQueuedSpinLockAtDpcLevel", ret, t_irql);
}

// Leaves the IRQL as it is and does not read the OldIrql saved in the handle.
VOID KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle)
{
    LC_CHECK_DDI(KeReleaseInStackQueuedSpinLockFromDpcLevel);
    const Caller caller{"KeReleaseInStackQueuedSpinLockFromDpcLevel", __builtin_return_address(0)};
    PKSPIN_LOCK lock = LockHandle->LockQueue.Lock;
    if (lock == nullptr || !HeldByCaller(lock)) {
        Fail("spinlock-not-held", caller.Text().c_str(),
             "releasing a spin lock the caller does not hold");
        return;
    }
    ReleaseRaw(lock);
}

VOID VerifierPagedCode(const char* Routine)
{
    KIRQL irql = KeGetCurrentIrql();
    // APC_LEVEL itself passes; DISPATCH_LEVEL is reported under the routine's name.
    if (irql > APC_LEVEL) {
        Fail("paged-code-irql", Routine,
             std::string("pageable routine called at ") + IrqlName(irql));
    }
}
