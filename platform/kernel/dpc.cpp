// DPCs and the DPC thread. The DPC thread stands for the processor's
// dispatch level: it expires timers (queuing their DPCs) and runs queued DPCs
// one at a time, in order, at DISPATCH_LEVEL. It starts on first use and
// stops at Shutdown or process exit.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <set>
#include <sstream>
#include <thread>

#include "platform/kernel/clock.h"
#include "platform/kernel/ddi.h"
#include "platform/kernel/internal.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/runtime.h"
#include "platform/kernel/verifier.h"

using namespace platform::kernel::detail;
using platform::verifier::Fail;
namespace clk = platform::clock;

namespace {

// All guarded by the dispatcher lock.
struct DpcState {
    // Run order lives here, while `queued` mirrors the same DPCs sorted by address, giving a quick
    // duplicate test and an address range search. Both must change within one hold of the lock.
    std::deque<PRKDPC> queue;
    std::set<uintptr_t> queued;  // addresses of queued DPCs
    bool running = false;        // a DPC routine is executing
    bool stop = false;
    bool threadStarted = false;
    bool threadExited = false;
    bool atexitRegistered = false;
    std::thread thread;
};

DpcState& State()
{
    static DpcState* state = new DpcState;  // outlives static destructors
    return *state;
}

// Expects the lock held and a non-empty queue, and returns with the lock held again, though it is
// dropped while the routine runs.
void RunOne(std::unique_lock<std::mutex>& lock, DpcState& s)
{
    PRKDPC dpc = s.queue.front();
    s.queue.pop_front();
    // Leaving `queued` before the call lets the routine queue its own DPC again.
    s.queued.erase(reinterpret_cast<uintptr_t>(dpc));
    dpc->DpcData = nullptr;
    // Copied while still locked, because the routine may reinitialise or free the DPC, so nothing
    // reads it after the call.
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext;
    PVOID argument1 = dpc->SystemArgument1;
    PVOID argument2 = dpc->SystemArgument2;
    // Set in the same lock hold as the pop, so no waiter can see an empty queue with nothing
    // running while this DPC is about to start.
    s.running = true;
    lock.unlock();
    int held = SpinLocksHeld();
    try {
        routine(dpc, context, argument1, argument2);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kernel stand-in: exception left a DPC routine: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "kernel stand-in: exception left a DPC routine\n");
    }
    // An exception escaping here would skip the relock and, leaving the thread function, terminate
    // the process.
    try {
        CheckCalloutReturn(DISPATCH_LEVEL, held, "DPC routine");
    } catch (...) {
    }
    lock.lock();
    s.running = false;
    WaitersCv().notify_all();  // WaitForIdle and KeFlushQueuedDpcs look at `running`
}

void DpcThreadMain()
{
    platform::irql::Set(DISPATCH_LEVEL);
    DpcState& s = State();
    std::unique_lock lock(DispatcherLock());
    while (!s.stop) {
        ExpireTimersLocked(clk::Now());
        // One DPC per pass: `stop` and newly due timers are looked at again between two DPCs.
        if (!s.queue.empty()) {
            RunOne(lock, s);
            continue;
        }
        // The wait also ends when the earliest due time changes. If it sleeps towards 900 and a
        // timer is armed for 500, the predicate sees 500 != 900 and the loop computes a new
        // deadline.
        clk::Ticks next = NextTimerDueLocked();
        clk::WaitUntil(lock, DpcCv(), next,
                       [&] { return s.stop || !s.queue.empty() || NextTimerDueLocked() != next; });
    }
    s.threadExited = true;
    WaitersCv().notify_all();
}

void ShutdownAtExit()
{
    platform::kernel::Shutdown(2'000);
}

}  // namespace

namespace platform::kernel::detail {

void EnsureDpcThread()
{
    // Dispatcher lock held.
    DpcState& s = State();
    if (s.threadStarted) return;
    s.stop = false;
    s.threadExited = false;
    s.threadStarted = true;
    // The new thread blocks on the dispatcher lock until the caller releases it, so the caller can
    // finish its queue changes first.
    s.thread = std::thread(DpcThreadMain);
    // Shutdown clears `threadStarted`, so the thread can start several times; this separate flag
    // keeps the exit handler registered once.
    if (!s.atexitRegistered) {
        s.atexitRegistered = true;
        std::atexit(ShutdownAtExit);
    }
}

bool QueueDpcLocked(PRKDPC dpc, PVOID argument1, PVOID argument2)
{
    DpcState& s = State();
    // A DPC already queued keeps its place and its first arguments; the new ones are dropped.
    if (s.queued.count(reinterpret_cast<uintptr_t>(dpc)) != 0) return false;
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    dpc->DpcData = dpc;
    // High importance goes to the front, so with A, B queued, adding high C and then high D gives
    // D, C, A, B.
    if (dpc->Importance == HighImportance) {
        s.queue.push_front(dpc);
    } else {
        s.queue.push_back(dpc);
    }
    s.queued.insert(reinterpret_cast<uintptr_t>(dpc));
    EnsureDpcThread();
    DpcCv().notify_all();
    return true;
}

// Drops DPCs whose start address lies in [begin, end) without touching the objects' fields. With
// begin 0x1000 and end 0x1040, a DPC at 0x1010 is reported at offset 16.
std::string ReleaseDpcsIn(uintptr_t begin, uintptr_t end)
{
    DpcState& s = State();
    std::ostringstream text;
    for (auto it = s.queued.lower_bound(begin); it != s.queued.end() && *it < end;) {
        auto* dpc = reinterpret_cast<PRKDPC>(*it);
        text << " queued DPC at offset " << (*it - begin) << ";";
        for (auto q = s.queue.begin(); q != s.queue.end(); ++q) {
            // QueueDpcLocked refuses duplicates, so there is one match at most and the search can
            // stop.
            if (*q == dpc) {
                s.queue.erase(q);
                break;
            }
        }
        it = s.queued.erase(it);
    }
    return text.str();
}

}  // namespace platform::kernel::detail

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    bool wasQueued;
    {
        std::lock_guard lock(DispatcherLock());
        DpcState& s = State();
        wasQueued = s.queued.count(reinterpret_cast<uintptr_t>(Dpc)) != 0;
        // The one-byte range selects exactly this DPC. It must leave the queue before its fields
        // are reset, or the DPC thread could run it with the new routine.
        if (wasQueued)
            ReleaseDpcsIn(reinterpret_cast<uintptr_t>(Dpc), reinterpret_cast<uintptr_t>(Dpc) + 1);
        Dpc->Type = kDpcObject;
        Dpc->Importance = MediumImportance;
        Dpc->Number = 0;
        Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = nullptr;
        Dpc->DeferredRoutine = DeferredRoutine;
        Dpc->DeferredContext = DeferredContext;
        Dpc->SystemArgument1 = Dpc->SystemArgument2 = nullptr;
        Dpc->DpcData = nullptr;
    }
    // Reported after the lock scope has ended, when the object is already fully initialised.
    if (wasQueued) {
        Fail("dpc-reinitialized-while-queued", LC_CALLER("KeInitializeDpc").c_str(),
             "initialising a DPC that is still queued (it was dropped from the queue)");
    }
}

VOID KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance)
{
    std::lock_guard lock(DispatcherLock());
    Dpc->Importance = static_cast<UCHAR>(Importance);
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
    if (Dpc->Type != kDpcObject || Dpc->DeferredRoutine == nullptr) {
        Fail("bad-object", LC_CALLER("KeInsertQueueDpc").c_str(),
             "queuing a DPC that was not initialised with KeInitializeDpc");
        return FALSE;
    }
    std::lock_guard lock(DispatcherLock());
    return QueueDpcLocked(Dpc, SystemArgument1, SystemArgument2) ? TRUE : FALSE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc)
{
    std::lock_guard lock(DispatcherLock());
    uintptr_t address = reinterpret_cast<uintptr_t>(Dpc);
    // Also FALSE for a DPC whose routine is already executing, since RunOne takes it out of
    // `queued` first.
    if (State().queued.count(address) == 0) return FALSE;
    ReleaseDpcsIn(address, address + 1);
    Dpc->DpcData = nullptr;
    return TRUE;
}

VOID KeFlushQueuedDpcs()
{
    LC_CHECK_DDI(KeFlushQueuedDpcs);
    DpcState& s = State();
    std::unique_lock lock(DispatcherLock());
    // Waits for the whole queue, including DPCs added during the wait, and for the running
    // routine. Timers that are armed but not yet due do not hold it up.
    clk::WaitUntil(lock, WaitersCv(), clk::kForever,
                   [&] { return s.stop || (s.queue.empty() && !s.running); });
}

namespace platform::kernel {

// Polls against real time, not the platform clock. A timeout of zero or less returns false without
// looking at the queues.
bool WaitForIdle(int realTimeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(realTimeoutMs);
    DpcState& s = State();
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::unique_lock lock(DispatcherLock());
            WaitersCv().wait_for(lock, std::chrono::milliseconds(1),
                                 [&] { return s.queue.empty() && !s.running; });
            if (!(s.queue.empty() && !s.running)) continue;
        }
        if (detail::WorkQueuesIdle()) {
            // A work item may have queued a DPC just before it finished.
            std::lock_guard lock(DispatcherLock());
            // DPCs and work items can queue each other, so an empty DPC queue seen before the work
            // queue check proves nothing by now and is tested again.
            if (s.queue.empty() && !s.running) return true;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return false;
}

void Shutdown(int realTimeoutMs)
{
    DpcState& s = State();
    std::thread thread;
    {
        std::unique_lock lock(DispatcherLock());
        // Timers go first, so that none can expire and refill the DPC queue while the wait below
        // has the lock released.
        ClearTimersLocked();
        for (PRKDPC dpc : s.queue) dpc->DpcData = nullptr;
        s.queue.clear();
        s.queued.clear();
        if (s.threadStarted) {
            s.stop = true;
            DpcCv().notify_all();
            bool exited = WaitersCv().wait_for(lock, std::chrono::milliseconds(realTimeoutMs),
                                               [&] { return s.threadExited; });
            // Moving the handle out leaves `s.thread` empty; EnsureDpcThread assigns to it later,
            // and assigning over a joinable std::thread terminates the process.
            thread = std::move(s.thread);
            s.threadStarted = false;
            // A thread cannot join itself, which would happen if a DPC routine led here, for
            // example by calling exit.
            if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
                lock.unlock();
                if (exited) {
                    thread.join();
                } else {
                    thread.detach();  // a DPC routine that never returns
                }
            } else if (thread.joinable()) {
                thread.detach();
            }
        }
    }
    detail::ShutdownWorkQueues(realTimeoutMs);
    std::lock_guard lock(DispatcherLock());
    s.stop = false;
}

size_t ArmedTimerCount()
{
    std::lock_guard lock(DispatcherLock());
    return ArmedTimersLocked();
}

size_t QueuedDpcCount()
{
    std::lock_guard lock(DispatcherLock());
    // A DPC whose routine is executing has left the queue and is not counted.
    return State().queue.size();
}

size_t QueuedWorkItemCount()
{
    return detail::QueuedWorkItems();
}

}  // namespace platform::kernel
