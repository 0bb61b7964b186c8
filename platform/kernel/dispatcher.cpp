// Dispatcher objects and waits: events, semaphores, the wait routines, the
// time queries, and the shared internals (dispatcher lock, caller names,
// the pool's active-object check).
//
// All signal states are guarded by one dispatcher lock; a waiter sleeps on
// one condition variable that is notified whenever any object becomes
// signalled, and re-tests its own objects. Simple and adequate for the few
// threads of this system.
#include <cxxabi.h>
#include <dlfcn.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/kernel/clock.h"
#include "platform/kernel/ddi.h"
#include "platform/kernel/internal.h"
#include "platform/kernel/lockorder.h"
#include "platform/kernel/verifier.h"

namespace platform::kernel::detail {

std::mutex& DispatcherLock()
{
    static std::mutex* lock = new std::mutex;  // outlives static destructors
    return *lock;
}

// Shared by waiters on all objects, so signalling code must use notify_all: a single notification
// could wake a thread that waits for something else and leave the right one asleep.
std::condition_variable& WaitersCv()
{
    static std::condition_variable* cv = new std::condition_variable;
    return *cv;
}

std::condition_variable& DpcCv()
{
    static std::condition_variable* cv = new std::condition_variable;
    return *cv;
}

// Builds text such as "KeSetEvent (called from Foo+0x1c)", with the raw address in place of the
// symbol when none is found, or the bare routine name when there is no address.
std::string CallerOf(const char* routine, const void* returnAddress)
{
    std::string text = routine ? routine : "?";
    if (returnAddress == nullptr) return text;
    Dl_info info{};
    char buffer[64];
    // dladdr can find the module yet no symbol, so the name has to be tested as well.
    if (dladdr(returnAddress, &info) != 0 && info.dli_sname != nullptr) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        // Names that are not mangled C++ names, such as plain C functions, fail to demangle and
        // are used as they are.
        std::string name = (status == 0 && demangled) ? demangled : info.dli_sname;
        std::free(demangled);
        std::snprintf(buffer, sizeof buffer, "+0x%" PRIxPTR,
                      reinterpret_cast<uintptr_t>(returnAddress) -
                          reinterpret_cast<uintptr_t>(info.dli_saddr));
        text += " (called from " + name + buffer + ")";
    } else {
        std::snprintf(buffer, sizeof buffer, "%p", returnAddress);
        text += std::string(" (called from ") + buffer + ")";
    }
    return text;
}

bool IsWaitableType(UCHAR type)
{
    switch (type) {
        case EventNotificationObject:
        case EventSynchronizationObject:
        case MutantObject:
        case SemaphoreObject:
        case ThreadObject:
        case TimerNotificationObject:
        case TimerSynchronizationObject:
            return true;
        default:
            return false;
    }
}

// Called for a block of memory that is going away. It detaches timers, DPCs and work items inside
// the block and returns the joined descriptions of what was found. Timers and DPCs are handled
// under the dispatcher lock, work items after it is released.
std::string ReleaseActiveObjectsIn(const void* address, size_t size)
{
    uintptr_t begin = reinterpret_cast<uintptr_t>(address);
    uintptr_t end = begin + size;
    std::string found;
    {
        std::lock_guard lock(DispatcherLock());
        found += ReleaseTimersIn(begin, end);
        found += ReleaseDpcsIn(begin, end);
    }
    found += ReleaseWorkItemsIn(begin, end);
    // Locks in the block are gone; their orders with them.
    platform::kernel::lockorder::ForgetRange(begin, end);
    return found;
}

}  // namespace platform::kernel::detail

using namespace platform::kernel::detail;
using platform::verifier::Fail;
namespace clk = platform::clock;

namespace {

// Routines that accept just one type pass it twice. On false the violation has been reported and
// the callers return without changing the object.
bool CheckType(const DISPATCHER_HEADER* header, UCHAR a, UCHAR b, const char* routine,
               const void* ret)
{
    if (header->Type == a || header->Type == b) return true;
    Fail("bad-object", CallerOf(routine, ret).c_str(),
         "object of type " + std::to_string(header->Type) +
             " is not the kind this routine takes "
             "(not initialised?)");
    return false;
}

// Whether a wait by `self` is satisfied by the object now: signalled, or a
// mutex `self` already owns.
bool Signalled(const DISPATCHER_HEADER* header, PKTHREAD self)
{
    // A mutex its owner already holds has a state of 0 or less but still satisfies that thread,
    // which makes it recursive; other threads need a state above 0.
    if (header->Type == MutantObject) {
        return header->SignalState > 0 ||
               reinterpret_cast<const KMUTANT*>(header)->OwnerThread == self;
    }
    return header->SignalState > 0;
}

namespace lockorder = platform::kernel::lockorder;

// Objects a wait may take as a lock (see lockorder.h): synchronization
// events and semaphores of limit 1.
bool LockLike(const DISPATCHER_HEADER* header, lockorder::Kind* kind)
{
    // Notification events are left out, since a wait on one takes nothing that a later set gives
    // back. `kind` is written only when the result is true.
    if (header->Type == EventSynchronizationObject) {
        *kind = lockorder::Kind::Event;
        return true;
    }
    if (header->Type == MutantObject) {
        *kind = lockorder::Kind::Mutex;
        return true;
    }
    if (header->Type == SemaphoreObject &&
        reinterpret_cast<const KSEMAPHORE*>(header)->Limit == 1) {
        *kind = lockorder::Kind::Semaphore;
        return true;
    }
    return false;
}

// Called with the dispatcher lock held when a wait is satisfied by `header`.
void Consume(DISPATCHER_HEADER* header, PKTHREAD self)
{
    // A free mutex goes from 1 to 0, and to -1 when its owner takes it again; KeReleaseMutex
    // counts back up. A synchronization event or timer drops to 0, so one signal satisfies one
    // wait. Notification objects and threads fall to the default and stay signalled for every
    // waiter.
    switch (header->Type) {
        case MutantObject:
            header->SignalState--;
            reinterpret_cast<KMUTANT*>(header)->OwnerThread = self;
            break;
        case EventSynchronizationObject:
        case TimerSynchronizationObject:
            header->SignalState = 0;
            break;
        case SemaphoreObject:
            header->SignalState--;
            break;
        default:
            break;
    }
}

// Common body of both wait routines: check the arguments, tell the lock-order tracker about a wait
// that may block, test and take the objects under the dispatcher lock, then report what was taken.
// The caller's return address is passed in so that reports name the driver's code and not this
// file.
NTSTATUS Wait(ULONG count, PVOID* objects, WAIT_TYPE waitType, PLARGE_INTEGER timeout,
              const char* routine, const void* ret)
{
    // A null time-out means wait forever; only a pointer to 0 means poll.
    bool zeroTimeout = timeout != nullptr && timeout->QuadPart == 0;
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL && !zeroTimeout) {
        Fail("wait-at-dispatch", CallerOf(routine, ret).c_str(),
             std::string("waiting ") + (timeout ? "with a time-out" : "without a time-out") +
                 " at " + IrqlName(KeGetCurrentIrql()) + "; only a zero time-out is allowed there");
        // Carried on as a zero time-out wait so the caller's thread is not blocked.
        zeroTimeout = true;
    }
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) return STATUS_INVALID_PARAMETER;
    // The whole list is checked before anything is consumed, so a bad entry at the end leaves the
    // earlier objects unchanged.
    for (ULONG i = 0; i < count; ++i) {
        auto* header = static_cast<DISPATCHER_HEADER*>(objects[i]);
        if (header == nullptr || !IsWaitableType(header->Type)) {
            Fail("bad-object", CallerOf(routine, ret).c_str(),
                 "waiting on something that is not an initialised event, semaphore, timer or "
                 "thread");
            return STATUS_INVALID_PARAMETER;
        }
    }
    lockorder::Kind kind;
    // A poll cannot block and so cannot deadlock, which is why it records no order here.
    if (!zeroTimeout) {
        // A wait that can block on a lock orders it after the locks held.
        for (ULONG i = 0; i < count; ++i) {
            if (LockLike(static_cast<DISPATCHER_HEADER*>(objects[i]), &kind)) {
                lockorder::WaitStarting(objects[i], kind, routine, ret);
            }
        }
    }
    // A value of -10'000'000 gives a deadline one second of clock time ahead.
    clk::Ticks deadline = zeroTimeout ? clk::Now()
                          : timeout   ? clk::DeadlineFromTimeout(timeout->QuadPart)
                                      : clk::kForever;
    // Changed only when `satisfied` succeeds, which is why the return value of WaitUntil is not
    // needed.
    NTSTATUS result = STATUS_TIMEOUT;
    PKTHREAD self = KeGetCurrentThread();
    // This predicate has a side effect: when it returns true it has already taken the objects. It
    // must run with the dispatcher lock held, and no one may call it again after a true result.
    // WaitUntil keeps to this, as it returns at once when the predicate holds.
    auto satisfied = [&]() {
        if (waitType == WaitAny) {
            // The lowest signalled index wins and only that object is consumed: if objects 1 and 2
            // are both signalled, the result is STATUS_WAIT_0 + 1 and object 2 keeps its signal.
            for (ULONG i = 0; i < count; ++i) {
                auto* header = static_cast<DISPATCHER_HEADER*>(objects[i]);
                if (Signalled(header, self)) {
                    Consume(header, self);
                    result = STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
                    return true;
                }
            }
            return false;
        }
        // All objects are tested before any is consumed. Taking them one at a time would hold some
        // while waiting for the rest and keep them from other threads.
        for (ULONG i = 0; i < count; ++i) {
            if (!Signalled(static_cast<DISPATCHER_HEADER*>(objects[i]), self)) return false;
        }
        for (ULONG i = 0; i < count; ++i)
            Consume(static_cast<DISPATCHER_HEADER*>(objects[i]), self);
        result = STATUS_WAIT_0;
        return true;
    };
    {
        std::unique_lock lock(DispatcherLock());
        if (!satisfied()) {
            // The poll ends here after a single test, without sleeping on the condition variable.
            if (zeroTimeout) return STATUS_TIMEOUT;
            clk::WaitUntil(lock, WaitersCv(), deadline, satisfied);
        }
    }
    if (result == STATUS_TIMEOUT) return result;
    // What the wait took.
    for (ULONG i = 0; i < count; ++i) {
        // With WaitAny only the object named by the result was taken. With WaitAll the result is
        // plain STATUS_WAIT_0 and every object was.
        if (waitType == WaitAny && result != STATUS_WAIT_0 + static_cast<NTSTATUS>(i)) continue;
        if (LockLike(static_cast<DISPATCHER_HEADER*>(objects[i]), &kind)) {
            lockorder::WaitSatisfied(objects[i], kind, routine, ret);
        }
    }
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    // The memory may have held another lock before; orders learnt for that address must not apply
    // to the new event. The other initialisers do the same.
    lockorder::Forget(Event);
    std::lock_guard lock(DispatcherLock());
    Event->Header.Type =
        Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
    Event->Header.Absolute = 0;
    Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    Event->Header.Inserted = 0;
    Event->Header.SignalState = State ? 1 : 0;
    InitializeListHead(&Event->Header.WaitListHead);
}

// Setting an event that is already set leaves it at 1, so two sets before a wait release only one
// waiter of a synchronization event. Increment and Wait have no effect here.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    LC_CHECK_DDI(KeSetEvent);
    if (!CheckType(&Event->Header, EventNotificationObject, EventSynchronizationObject,
                   "KeSetEvent", __builtin_return_address(0))) {
        return 0;
    }
    LONG previous;
    UCHAR type;
    {
        std::lock_guard lock(DispatcherLock());
        previous = Event->Header.SignalState;
        type = Event->Header.Type;
        Event->Header.SignalState = 1;
    }
    // Once signalled the event may be gone (a waiter's stack event): it is
    // not read again.
    if (type == EventSynchronizationObject) {
        lockorder::Released(Event, "KeSetEvent", __builtin_return_address(0));
    }
    // The state changed under the lock that waiters hold while testing it, so a waiter either sees
    // the new state or is already asleep and gets this notification.
    WaitersCv().notify_all();
    return previous;
}

LONG KeResetEvent(PRKEVENT Event)
{
    LC_CHECK_DDI(KeResetEvent);
    if (!CheckType(&Event->Header, EventNotificationObject, EventSynchronizationObject,
                   "KeResetEvent", __builtin_return_address(0))) {
        return 0;
    }
    std::lock_guard lock(DispatcherLock());
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

VOID KeClearEvent(PRKEVENT Event)
{
    LC_CHECK_DDI(KeClearEvent);
    if (!CheckType(&Event->Header, EventNotificationObject, EventSynchronizationObject,
                   "KeClearEvent", __builtin_return_address(0))) {
        return;
    }
    std::lock_guard lock(DispatcherLock());
    Event->Header.SignalState = 0;
}

LONG KeReadStateEvent(PRKEVENT Event)
{
    LC_CHECK_DDI(KeReadStateEvent);
    std::lock_guard lock(DispatcherLock());
    // A snapshot: another thread may change the state as soon as the lock is released.
    return Event->Header.SignalState;
}

// ---------------------------------------------------------------------------
// Semaphores
// ---------------------------------------------------------------------------

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit)
{
    lockorder::Forget(Semaphore);
    std::lock_guard lock(DispatcherLock());
    Semaphore->Header.Type = SemaphoreObject;
    Semaphore->Header.Absolute = 0;
    Semaphore->Header.Size = sizeof(KSEMAPHORE) / sizeof(LONG);
    Semaphore->Header.Inserted = 0;
    Semaphore->Header.SignalState = Count;
    InitializeListHead(&Semaphore->Header.WaitListHead);
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait)
{
    LC_CHECK_DDI(KeReleaseSemaphore);
    if (!CheckType(&Semaphore->Header, SemaphoreObject, SemaphoreObject, "KeReleaseSemaphore",
                   __builtin_return_address(0))) {
        return 0;
    }
    LONG previous;
    bool exceeded;
    {
        std::lock_guard lock(DispatcherLock());
        previous = Semaphore->Header.SignalState;
        // Added in 64 bits, because a count of 1 plus the largest LONG would overflow a LONG
        // before the limit could be tested.
        int64_t next = int64_t{previous} + Adjustment;
        // A refused release changes nothing: at count 1 with limit 2, an adjustment of 2 would
        // give 3, so the count stays 1. Zero and negative adjustments are refused too.
        exceeded = Adjustment <= 0 || next > Semaphore->Limit;
        if (!exceeded) Semaphore->Header.SignalState = static_cast<LONG>(next);
    }
    if (exceeded) {
        Fail("semaphore-limit-exceeded", LC_CALLER("KeReleaseSemaphore").c_str(),
             "count " + std::to_string(previous) + " + adjustment " + std::to_string(Adjustment) +
                 " passes the limit " + std::to_string(Semaphore->Limit));
        return previous;
    }
    // Matches LockLike: only a semaphore of limit 1 is tracked as a lock, so only its release is
    // reported.
    if (Semaphore->Limit == 1) {
        lockorder::Released(Semaphore, "KeReleaseSemaphore", __builtin_return_address(0));
    }
    WaitersCv().notify_all();
    return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore)
{
    LC_CHECK_DDI(KeReadStateSemaphore);
    std::lock_guard lock(DispatcherLock());
    return Semaphore->Header.SignalState;
}

// ---------------------------------------------------------------------------
// Mutexes
// ---------------------------------------------------------------------------

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level)
{
    lockorder::Forget(Mutex);
    std::lock_guard lock(DispatcherLock());
    Mutex->Header.Type = MutantObject;
    Mutex->Header.Absolute = 0;
    Mutex->Header.Size = sizeof(KMUTEX) / sizeof(LONG);
    Mutex->Header.Inserted = 0;
    // 1 means free, 0 held once, and each further acquisition by the owner lowers it by one.
    Mutex->Header.SignalState = 1;
    InitializeListHead(&Mutex->Header.WaitListHead);
    InitializeListHead(&Mutex->MutantListEntry);
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait)
{
    LC_CHECK_DDI(KeReleaseMutex);
    void* ret = __builtin_return_address(0);
    if (!CheckType(&Mutex->Header, MutantObject, MutantObject, "KeReleaseMutex", ret)) return 0;
    PKTHREAD self = KeGetCurrentThread();
    LONG previous;
    bool owned, freed = false;
    {
        std::lock_guard lock(DispatcherLock());
        previous = Mutex->Header.SignalState;
        // Both the owner and the count must agree before the state is touched, so a release by
        // another thread, or one release too many, cannot push the count above 1.
        owned = Mutex->OwnerThread == self && previous <= 0;
        if (owned) {
            // Undoes one acquisition. A mutex taken twice stands at -1: the first release gives 0
            // and keeps the owner, the second gives 1 and frees it.
            Mutex->Header.SignalState++;
            if (Mutex->Header.SignalState == 1) {
                Mutex->OwnerThread = nullptr;
                freed = true;
            }
        }
    }
    if (!owned) {
        Fail("mutex-not-owned", CallerOf("KeReleaseMutex", ret).c_str(),
             "releasing a mutex the calling thread does not own (nothing changed)");
        return previous;
    }
    // An inner release leaves the mutex with its owner, so no other thread could take it and there
    // is nothing to wake or report.
    if (freed) {
        lockorder::Released(Mutex, "KeReleaseMutex", ret);
        WaitersCv().notify_all();
    }
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex)
{
    LC_CHECK_DDI(KeReadStateMutex);
    std::lock_guard lock(DispatcherLock());
    return Mutex->Header.SignalState;
}

// ---------------------------------------------------------------------------
// Waits
// ---------------------------------------------------------------------------

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout)
{
    LC_CHECK_DDI(KeWaitForSingleObject);
    // Treated as WaitAny over one object, so success returns STATUS_WAIT_0. WaitReason, WaitMode
    // and Alertable do not influence the wait.
    PVOID objects[1] = {Object};
    return Wait(1, objects, WaitAny, Timeout, "KeWaitForSingleObject", __builtin_return_address(0));
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                  KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                  BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray)
{
    LC_CHECK_DDI(KeWaitForMultipleObjects);
    void* ret = __builtin_return_address(0);
    // Only reported: if Fail returns, the wait goes ahead, since the block array is not used for
    // anything else here.
    if (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr) {
        Fail("wait-block-missing", CallerOf("KeWaitForMultipleObjects", ret).c_str(),
             "more than THREAD_WAIT_OBJECTS objects need a wait block array");
    }
    return Wait(Count, Object, WaitType, Timeout, "KeWaitForMultipleObjects", ret);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                PLARGE_INTEGER Interval)
{
    LC_CHECK_DDI(KeDelayExecutionThread);
    void* ret = __builtin_return_address(0);
    if (Interval == nullptr) return STATUS_INVALID_PARAMETER;
    // Tested before the IRQL, so a zero interval just yields and is not reported at
    // DISPATCH_LEVEL.
    if (Interval->QuadPart == 0) {
        std::this_thread::yield();
        return STATUS_SUCCESS;
    }
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        Fail("wait-at-dispatch", CallerOf("KeDelayExecutionThread", ret).c_str(),
             std::string("delaying at ") + IrqlName(KeGetCurrentIrql()));
        // Returns without delaying, so a thread at raised IRQL is not put to sleep.
        return STATUS_SUCCESS;
    }
    // An interval of -50'000 sleeps 5 ms of clock time; a positive one is an absolute system time.
    clk::SleepUntil(clk::DeadlineFromTimeout(Interval->QuadPart));
    return STATUS_SUCCESS;
}

VOID KeStallExecutionProcessor(ULONG MicroSeconds)
{
    // Widened to 64 bits before multiplying: 500'000'000 microseconds are 5'000'000'000 ticks,
    // more than a ULONG holds. The loop measures clock time, so at speed 10 a 50 microsecond stall
    // takes about 5 in real time, and with a frozen clock it spins until the clock is advanced or
    // resumed.
    clk::Ticks deadline = clk::Now() + clk::Ticks{MicroSeconds} * clk::kTicksPerMicrosecond;
    while (clk::Now() < deadline) std::this_thread::yield();
}

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    CurrentTime->QuadPart = clk::SystemTimeNow();
}

ULONGLONG KeQueryInterruptTime()
{
    // Counts from the start of the clock, unlike KeQuerySystemTime, which counts from 1601.
    return static_cast<ULONGLONG>(clk::Now());
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    // The counter is the clock itself in 100 ns units, so this frequency must stay the clock's
    // ticks per second for counter / frequency to give seconds.
    if (PerformanceFrequency != nullptr) PerformanceFrequency->QuadPart = clk::kTicksPerSecond;
    LARGE_INTEGER counter;
    counter.QuadPart = clk::Now();
    return counter;
}

namespace {
constexpr ULONG kTimeIncrement = 156250;  // 15.625 ms, the usual clock tick
}

VOID KeQueryTickCount(PLARGE_INTEGER TickCount)
{
    // Whole ticks only: a clock value of 400'000 gives 2. Multiplying by KeQueryTimeIncrement
    // gives 312'500, the time rounded down to the last tick.
    TickCount->QuadPart = clk::Now() / kTimeIncrement;
}

ULONG KeQueryTimeIncrement()
{
    return kTimeIncrement;
}
