// Lock-order tracking: two locks taken in both orders are reported at once,
// with both acquisitions of both orders, though no deadlock happened; objects
// used as signals never are.
#include <cstdio>
#include <string>
#include <thread>

#include "support.h"

// Acquisition sites with exported names, so the reports can name them.
namespace lockordertest {

[[gnu::noinline]] void TakeFirstThenSecond(PKSPIN_LOCK first, PKSPIN_LOCK second)
{
    KIRQL a, b;
    KeAcquireSpinLock(first, &a);
    KeAcquireSpinLock(second, &b);
    KeReleaseSpinLock(second, b);
    KeReleaseSpinLock(first, a);
}

[[gnu::noinline]] void TakeFirstThenSecondQueued(PKSPIN_LOCK first, PKSPIN_LOCK second)
{
    KLOCK_QUEUE_HANDLE a, b;
    KeAcquireInStackQueuedSpinLock(first, &a);
    KeAcquireInStackQueuedSpinLockAtDpcLevel(second, &b);
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&b);
    KeReleaseInStackQueuedSpinLock(&a);
}

// Waits on both (in that order), then releases or sets both.
[[gnu::noinline]] void WaitFirstThenSecond(PVOID first, PVOID second)
{
    KeWaitForSingleObject(first, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(second, Executive, KernelMode, FALSE, nullptr);
    for (PVOID object : {second, first}) {
        auto* header = static_cast<DISPATCHER_HEADER*>(object);
        if (header->Type == SemaphoreObject) {
            KeReleaseSemaphore(static_cast<PKSEMAPHORE>(object), IO_NO_INCREMENT, 1, FALSE);
        } else if (header->Type == MutantObject) {
            KeReleaseMutex(static_cast<PKMUTEX>(object), FALSE);
        } else {
            KeSetEvent(static_cast<PKEVENT>(object), IO_NO_INCREMENT, FALSE);
        }
    }
}

}  // namespace lockordertest

namespace {

using kerneltest::Recorder;
using lockordertest::TakeFirstThenSecond;

TEST(LockOrder, SpinLocksTakenInBothOrdersAreReportedWithAllFourSites)
{
    Recorder recorder;
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    TakeFirstThenSecond(&a, &b);
    TakeFirstThenSecond(&a, &b);  // the same order again is fine
    EXPECT_EQ(recorder.Total(), 0u);
    recorder.SetThrowing(false);
    lockordertest::TakeFirstThenSecondQueued(&b, &a);
    ASSERT_EQ(recorder.Count("lock-order-inversion"), 1u);
    auto v = recorder.All().back();
    EXPECT_NE(v.caller.find("KeAcquireInStackQueuedSpinLockAtDpcLevel (called from "
                            "lockordertest::TakeFirstThenSecondQueued"),
              std::string::npos)
        << v.caller;
    // This order's two sites, then the earlier order's two.
    size_t now = v.detail.find("TakeFirstThenSecondQueued");
    size_t before = v.detail.find("opposite order");
    size_t earlier =
        v.detail.find("KeAcquireSpinLock (called from lockordertest::TakeFirstThenSecond(", before);
    size_t earlierHeld = v.detail.find(
        "KeAcquireSpinLock (called from lockordertest::TakeFirstThenSecond(", earlier + 1);
    EXPECT_LT(now, before) << v.detail;
    EXPECT_NE(earlier, std::string::npos) << v.detail;
    EXPECT_NE(earlierHeld, std::string::npos) << v.detail;
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // Reported once, however often it happens again.
    lockordertest::TakeFirstThenSecondQueued(&b, &a);
    EXPECT_EQ(recorder.Count("lock-order-inversion"), 1u);
}

TEST(LockOrder, ACycleThroughThreeLocksIsAnInversionToo)
{
    Recorder recorder;
    KSPIN_LOCK a, b, c;
    for (PKSPIN_LOCK l : {&a, &b, &c}) KeInitializeSpinLock(l);
    TakeFirstThenSecond(&a, &b);
    TakeFirstThenSecond(&b, &c);
    EXPECT_EQ(recorder.Total(), 0u);
    recorder.SetThrowing(false);
    TakeFirstThenSecond(&c, &a);
    ASSERT_EQ(recorder.Count("lock-order-inversion"), 1u);
    // The path back from a to c: a before b, b before c.
    const std::string detail = recorder.All()[0].detail;
    auto text = [](KSPIN_LOCK* l) {
        char s[32];
        std::snprintf(s, sizeof s, "spin lock %p", static_cast<void*>(l));
        return std::string(s);
    };
    size_t earlier = detail.find("opposite order");
    ASSERT_NE(earlier, std::string::npos);
    EXPECT_NE(detail.find(text(&b) + " taken at", earlier), std::string::npos) << detail;
    EXPECT_NE(detail.find("while holding " + text(&a), earlier), std::string::npos) << detail;
    EXPECT_NE(detail.find(text(&c) + " taken at", earlier), std::string::npos) << detail;
    EXPECT_NE(detail.find("while holding " + text(&b), earlier), std::string::npos) << detail;
}

TEST(LockOrder, AReinitialisedLockStartsWithoutOrders)
{
    Recorder recorder;
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    TakeFirstThenSecond(&a, &b);
    KeInitializeSpinLock(&a);  // a new lock at the same address
    TakeFirstThenSecond(&b, &a);
    EXPECT_EQ(recorder.Total(), 0u);
    // The same holds for a lock in a pool block that was freed.
    auto* pooled = static_cast<PKSPIN_LOCK>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(KSPIN_LOCK), 0x6B636F4C));
    KeInitializeSpinLock(pooled);
    TakeFirstThenSecond(pooled, &b);
    ExFreePoolWithTag(pooled, 0x6B636F4C);
    KSPIN_LOCK* again = static_cast<PKSPIN_LOCK>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(KSPIN_LOCK), 0x6B636F4C));
    *again = 0;  // not initialised through KeInitializeSpinLock, yet a different lock
    TakeFirstThenSecond(&b, again);
    EXPECT_EQ(recorder.Total(), 0u);
    ExFreePoolWithTag(again, 0x6B636F4C);
}

struct DispatcherCase {
    const char* name;
    bool inverted;  // the second round takes them in the opposite order
};

TEST(LockOrder, SemaphoresOfLimitOneAndSynchronizationEventsAreLocks)
{
    for (DispatcherCase c :
         {DispatcherCase{"same order", false}, DispatcherCase{"opposite order", true}}) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        recorder.SetThrowing(false);
        KSEMAPHORE request;
        KEVENT gate;
        KeInitializeSemaphore(&request, 1, 1);
        KeInitializeEvent(&gate, SynchronizationEvent, TRUE);
        lockordertest::WaitFirstThenSecond(&request, &gate);
        if (c.inverted) {
            lockordertest::WaitFirstThenSecond(&gate, &request);
        } else {
            lockordertest::WaitFirstThenSecond(&request, &gate);
        }
        EXPECT_EQ(recorder.Count("lock-order-inversion"), c.inverted ? 1u : 0u);
        if (c.inverted) {
            EXPECT_NE(recorder.All()[0].detail.find("semaphore"), std::string::npos);
            EXPECT_NE(recorder.All()[0].detail.find("synchronization event"), std::string::npos);
        }
        EXPECT_EQ(KeReadStateSemaphore(&request), 1);
    }
}

TEST(LockOrder, AMutexIsALockFromTheStartAndOnlyItsOwnerReleasesIt)
{
    Recorder recorder;
    KMUTEX mutex;
    KSEMAPHORE request;
    KeInitializeMutex(&mutex, 0);
    KeInitializeSemaphore(&request, 1, 1);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    // Owned twice by the same thread, free after two releases.
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(KeReadStateMutex(&mutex), -1);
    LARGE_INTEGER zero{};
    NTSTATUS otherWait = STATUS_SUCCESS;
    std::thread([&] {
        otherWait = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero);
    }).join();
    EXPECT_EQ(otherWait, STATUS_TIMEOUT) << "owned by this thread";
    NTSTATUS otherRelease = STATUS_SUCCESS;
    recorder.SetThrowing(false);
    std::thread([&] { otherRelease = KeReleaseMutex(&mutex, FALSE); }).join();
    EXPECT_EQ(recorder.Count("mutex-not-owned"), 1u);
    EXPECT_EQ(recorder.All().back().caller.rfind("KeReleaseMutex (called from ", 0), 0u);
    EXPECT_EQ(otherRelease, -1) << "nothing changed";
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    // Taken in both orders with the request semaphore: an inversion.
    lockordertest::WaitFirstThenSecond(&request, &mutex);
    EXPECT_EQ(recorder.Count("lock-order-inversion"), 0u);
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(&request, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(recorder.Count("lock-order-inversion"), 1u);
    EXPECT_NE(recorder.All().back().detail.find("mutex"), std::string::npos);
    KeReleaseSemaphore(&request, IO_NO_INCREMENT, 1, FALSE);
    KeReleaseMutex(&mutex, FALSE);
    EXPECT_EQ(recorder.Total(), 2u);
}

TEST(LockOrder, ASynchronizationEventSetByAnotherThreadIsASignalNotALock)
{
    // The same two orders as above; only who sets the event differs. Set by
    // the thread that took it, it is a lock and the orders invert; set by a
    // thread that never took it, it is a signal and nothing is reported.
    for (bool setByOther : {false, true}) {
        SCOPED_TRACE(setByOther ? "set by another thread" : "set by its taker");
        Recorder recorder;
        recorder.SetThrowing(false);
        KSEMAPHORE lock;
        KEVENT wake;
        KeInitializeSemaphore(&lock, 1, 1);
        KeInitializeEvent(&wake, SynchronizationEvent, TRUE);
        // Holding the lock, take the event (its first use: a candidate).
        KeWaitForSingleObject(&lock, Executive, KernelMode, FALSE, nullptr);
        KeWaitForSingleObject(&wake, Executive, KernelMode, FALSE, nullptr);
        KeReleaseSemaphore(&lock, IO_NO_INCREMENT, 1, FALSE);
        if (setByOther) {
            std::thread([&] { KeSetEvent(&wake, IO_NO_INCREMENT, FALSE); }).join();
        } else {
            KeSetEvent(&wake, IO_NO_INCREMENT, FALSE);
        }
        // Now the other way round: the event first, then the lock.
        KeWaitForSingleObject(&wake, Executive, KernelMode, FALSE, nullptr);
        KeWaitForSingleObject(&lock, Executive, KernelMode, FALSE, nullptr);
        KeReleaseSemaphore(&lock, IO_NO_INCREMENT, 1, FALSE);
        KeSetEvent(&wake, IO_NO_INCREMENT, FALSE);
        EXPECT_EQ(recorder.Count("lock-order-inversion"), setByOther ? 0u : 1u);
    }
}

TEST(LockOrder, ZeroTimeoutWaitsAndCountingSemaphoresRecordNoOrder)
{
    Recorder recorder;
    KSEMAPHORE lock, frames;
    KeInitializeSemaphore(&lock, 1, 1);
    KeInitializeSemaphore(&frames, 2, 0x7FFFFFFF);  // a counting semaphore: a signal
    LARGE_INTEGER zero{};
    lockordertest::WaitFirstThenSecond(&lock, &frames);
    lockordertest::WaitFirstThenSecond(&frames, &lock);
    // A try-acquire cannot block, so it orders nothing.
    KSEMAPHORE other;
    KeInitializeSemaphore(&other, 1, 1);
    lockordertest::WaitFirstThenSecond(&lock, &other);
    KeWaitForSingleObject(&other, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(KeWaitForSingleObject(&lock, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    KeReleaseSemaphore(&lock, IO_NO_INCREMENT, 1, FALSE);
    KeReleaseSemaphore(&other, IO_NO_INCREMENT, 1, FALSE);
    EXPECT_EQ(recorder.Total(), 0u);
}

}  // namespace
