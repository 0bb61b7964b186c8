// Timers: a queue ordered by due time (interrupt time), expired by the DPC
// thread. Guarded by the dispatcher lock.
#include <map>
#include <sstream>
#include <utility>

#include "platform/kernel/clock.h"
#include "platform/kernel/ddi.h"
#include "platform/kernel/internal.h"
#include "platform/kernel/verifier.h"

using namespace platform::kernel::detail;
using platform::verifier::Fail;
namespace clk = platform::clock;

namespace {

using Key = std::pair<clk::Ticks, uint64_t>;  // due time, insertion order for ties

// Keeps armed timers sorted by due time and turns each expiry into a signalled header, an optional
// DPC and, for periodic timers, a new entry. SetTimer arms a timer, RemoveLocked disarms it and
// ExpireTimersLocked takes the due ones from the front. The two maps hold the same timers, one to
// find the earliest and one to find a timer by address, so they must change together. Helpers
// ending in Locked expect the caller to hold the dispatcher lock.
struct TimerState {
    std::map<Key, PKTIMER> queue;
    std::map<uintptr_t, Key> armed;  // timer address -> its queue key
    // Makes every key unique, so emplace cannot drop a timer that shares a due time. Two timers
    // due at 100 might get the keys (100, 5) and (100, 6) and expire in that order.
    uint64_t sequence = 0;
};

TimerState& State()
{
    static TimerState* state = new TimerState;  // outlives static destructors
    return *state;
}

// Searches by address and writes to the timer only if it was armed, so it also works on memory
// that was never initialised. Signal state, period and DPC are left alone.
bool RemoveLocked(PKTIMER timer)
{
    TimerState& s = State();
    auto it = s.armed.find(reinterpret_cast<uintptr_t>(timer));
    if (it == s.armed.end()) return false;
    s.queue.erase(it->second);
    s.armed.erase(it);
    timer->Header.Inserted = 0;
    return true;
}

// The timer must not be armed already: a second insert would overwrite its key in armed and strand
// the old queue entry.
void InsertLocked(PKTIMER timer, clk::Ticks due)
{
    TimerState& s = State();
    Key key{due, ++s.sequence};
    s.queue.emplace(key, timer);
    s.armed[reinterpret_cast<uintptr_t>(timer)] = key;
    timer->Header.Inserted = 1;
    timer->DueTime.QuadPart = static_cast<ULONGLONG>(due);
}

}  // namespace

namespace platform::kernel::detail {

clk::Ticks NextTimerDueLocked()
{
    TimerState& s = State();
    // An empty queue gives kForever, so the caller needs no special case for having no timers.
    return s.queue.empty() ? clk::kForever : s.queue.begin()->first.first;
}

void ExpireTimersLocked(clk::Ticks now)
{
    TimerState& s = State();
    bool signalled = false;
    while (!s.queue.empty() && s.queue.begin()->first.first <= now) {
        auto it = s.queue.begin();
        PKTIMER timer = it->second;
        clk::Ticks due = it->first.first;
        // The timer and its due time are copied out first because this invalidates the iterator.
        // It also has to happen before a periodic timer is inserted again.
        s.queue.erase(it);
        s.armed.erase(reinterpret_cast<uintptr_t>(timer));
        timer->Header.Inserted = 0;
        timer->Header.SignalState = 1;
        signalled = true;
        if (timer->Period > 0) {
            // Expiries the clock skipped over (a jump by Advance, a slow
            // host) are coalesced into one, as a late timer tick would.
            clk::Ticks period = clk::Ticks{timer->Period} * clk::kTicksPerMillisecond;
            clk::Ticks next = due + period;
            // Skips whole periods so that the next expiry stays on the original grid and lies
            // strictly after now, which also ends the loop. With due 100, period 10 and now 135,
            // 110 has passed, so next is 100 + (35 / 10 + 1) * 10 = 140.
            if (next <= now) next = due + ((now - due) / period + 1) * period;
            InsertLocked(timer, next);
        }
        if (timer->Dpc != nullptr) {
            // As on the kernel, a timer DPC receives the system time of expiry.
            ULARGE_INTEGER when;
            // Built from the due time rather than from now, so a late expiry still reports when it
            // was due. The two halves travel as the DPC's two system arguments.
            when.QuadPart = static_cast<ULONGLONG>(clk::SystemTimeAt(due));
            QueueDpcLocked(timer->Dpc,
                           reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(when.u.LowPart)),
                           reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(when.u.HighPart)));
        }
    }
    if (signalled) WaitersCv().notify_all();
}

void ClearTimersLocked()
{
    TimerState& s = State();
    for (auto& [key, timer] : s.queue) timer->Header.Inserted = 0;
    s.queue.clear();
    s.armed.clear();
}

size_t ArmedTimersLocked()
{
    return State().armed.size();
}

// Takes no lock itself, so the caller must hold the dispatcher lock. It drops armed timers whose
// address lies in [begin, end) without writing to them, and returns an empty string if there were
// none. A timer at 0x1040 in a block starting at 0x1000 is reported at offset 64.
std::string ReleaseTimersIn(uintptr_t begin, uintptr_t end)
{
    TimerState& s = State();
    std::ostringstream text;
    for (auto it = s.armed.lower_bound(begin); it != s.armed.end() && it->first < end;) {
        text << " armed timer at offset " << (it->first - begin) << ";";
        s.queue.erase(it->second);
        it = s.armed.erase(it);
    }
    return text.str();
}

}  // namespace platform::kernel::detail

namespace {

void InitializeTimer(PKTIMER Timer, TIMER_TYPE Type, const char* routine, const void* ret)
{
    bool wasArmed;
    {
        std::lock_guard lock(DispatcherLock());
        // Must come before the fields are reset, or a stale queue entry would later expire the
        // fresh timer.
        wasArmed = RemoveLocked(Timer);
        Timer->Header.Type =
            Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
        Timer->Header.Absolute = 0;
        Timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
        Timer->Header.Inserted = 0;
        Timer->Header.SignalState = 0;
        InitializeListHead(&Timer->Header.WaitListHead);
        Timer->DueTime.QuadPart = 0;
        Timer->TimerListEntry.Flink = Timer->TimerListEntry.Blink = nullptr;
        Timer->Dpc = nullptr;
        Timer->Processor = 0;
        Timer->Period = 0;
    }
    // Reported after the lock is released, because the violation handler may throw or call back
    // into timer routines.
    if (wasArmed) {
        Fail("timer-reinitialized-while-armed", CallerOf(routine, ret).c_str(),
             "initialising a timer that is still set (it was cancelled)");
    }
}

BOOLEAN SetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc, const char* routine,
                 const void* ret);

}  // namespace

VOID KeInitializeTimer(PKTIMER Timer)
{
    LC_CHECK_DDI(KeInitializeTimer);
    // The return address is read in the exported routine so that it points at its caller; read
    // inside InitializeTimer, it would point back here.
    InitializeTimer(Timer, NotificationTimer, "KeInitializeTimer", __builtin_return_address(0));
}

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
    LC_CHECK_DDI(KeInitializeTimerEx);
    InitializeTimer(Timer, Type, "KeInitializeTimerEx", __builtin_return_address(0));
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc)
{
    LC_CHECK_DDI(KeSetTimer);
    return SetTimer(Timer, DueTime, 0, Dpc, "KeSetTimer", __builtin_return_address(0));
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    LC_CHECK_DDI(KeSetTimerEx);
    return SetTimer(Timer, DueTime, Period, Dpc, "KeSetTimerEx", __builtin_return_address(0));
}

namespace {

BOOLEAN SetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc, const char* routine,
                 const void* ret)
{
    if (Timer->Header.Type != TimerNotificationObject &&
        Timer->Header.Type != TimerSynchronizationObject) {
        Fail("bad-object", CallerOf(routine, ret).c_str(),
             "setting a timer that was not initialised with KeInitializeTimer(Ex)");
        return FALSE;
    }
    if (Dpc != nullptr && Dpc->Type != kDpcObject) {
        Fail("bad-object", CallerOf(routine, ret).c_str(),
             "the timer's DPC was not initialised with KeInitializeDpc");
        return FALSE;
    }
    clk::Ticks due = clk::DeadlineFromTimeout(DueTime.QuadPart);
    std::lock_guard lock(DispatcherLock());
    // Setting an armed timer moves it: the old entry goes, and the result tells the caller that
    // there was one.
    bool wasArmed = RemoveLocked(Timer);
    Timer->Header.SignalState = 0;
    // A positive due time is an absolute system time; zero and negative values are relative.
    Timer->Header.Absolute = DueTime.QuadPart > 0 ? 1 : 0;
    Timer->Dpc = Dpc;
    // A negative period is treated as zero, which makes a one-shot timer.
    Timer->Period = Period > 0 ? Period : 0;
    InsertLocked(Timer, due);
    EnsureDpcThread();
    // The new timer may be due before the one the DPC thread is sleeping for, so it has to look at
    // the queue again.
    DpcCv().notify_all();
    return wasArmed ? TRUE : FALSE;
}

}  // namespace

BOOLEAN KeCancelTimer(PKTIMER Timer)
{
    LC_CHECK_DDI(KeCancelTimer);
    std::lock_guard lock(DispatcherLock());
    // A one-shot timer that has expired is no longer queued and gives FALSE, while a periodic one
    // is armed again at each expiry and gives TRUE. The signal state is kept, and a DPC that the
    // expiry queued is not withdrawn here.
    return RemoveLocked(Timer) ? TRUE : FALSE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer)
{
    LC_CHECK_DDI(KeReadStateTimer);
    std::lock_guard lock(DispatcherLock());
    return Timer->Header.SignalState > 0 ? TRUE : FALSE;
}
