// System work queues and I/O work items. Each queue has a few worker threads
// at PASSIVE_LEVEL, started on first use; items of one queue run in queue
// order but, with several workers, may overlap.
#include <cstdio>
#include <deque>
#include <exception>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/kernel/ddi.h"
#include "platform/kernel/internal.h"
#include "platform/kernel/verifier.h"

using namespace platform::kernel::detail;
using platform::verifier::Fail;

namespace {

// Runs queued work items on lazily started worker threads and builds device-bound I/O work items
// on top of them. ExQueueWorkItem adds an item to a queue and to the shared address set;
// WorkerMain takes it out of both and calls its routine with the lock released. An I/O work item
// passes through IoWorkItemTrampoline, which drops the device reference that IoQueueWorkItem took.
// One mutex guards all the queue state, and the address set must match the contents of the queues.
constexpr int kQueueCount = 3;
// Critical, Delayed, HyperCritical. Waiting work items (a 5 s request, the
// 8 s idle wait) can hold a worker for long, so the two main queues get four.
constexpr int kWorkersPerQueue[kQueueCount] = {4, 4, 1};

struct Queue {
    std::deque<PWORK_QUEUE_ITEM> items;
    std::vector<std::thread> workers;
    // Counts routines in progress, which are no longer in items; without it a queue would look
    // idle while its last item still runs.
    int running = 0;
    int exited = 0;
};

struct WorkState {
    std::mutex mutex;                // protects every field below
    std::condition_variable cv;      // items queued, or stop
    std::condition_variable idleCv;  // an item finished or a worker exited
    Queue queues[kQueueCount];
    // Covers all the queues, so an item can wait in only one of them at a time. It is ordered so
    // that ReleaseWorkItemsIn can search an address range.
    std::set<uintptr_t> queued;  // addresses of queued items
    bool stop = false;
};

WorkState& State()
{
    static WorkState* state = new WorkState;  // outlives static destructors
    return *state;
}

void WorkerMain(int index)
{
    WorkState& s = State();
    Queue& q = s.queues[index];
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.cv.wait(lock, [&] { return s.stop || !q.items.empty(); });
        // Tested before any item is taken, so a stop request wins over queued work.
        if (s.stop) break;
        PWORK_QUEUE_ITEM item = q.items.front();
        q.items.pop_front();
        // Removed before the routine runs, which is what lets the routine queue the same item
        // again.
        s.queued.erase(reinterpret_cast<uintptr_t>(item));
        item->List.Flink = nullptr;
        // Copied while the lock is held, because the item may not be touched after the unlock.
        PWORKER_THREAD_ROUTINE routine = item->WorkerRoutine;
        PVOID parameter = item->Parameter;
        // Raised before the unlock, so WorkQueuesIdle never sees the item neither queued nor
        // running.
        q.running++;
        lock.unlock();
        // The item belongs to its owner again from here: it may be freed or
        // queued again inside the routine.
        int held = SpinLocksHeld();
        // An exception that left the thread function would terminate the process, and one that
        // left the loop would cost the queue a worker.
        try {
            routine(parameter);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kernel stand-in: exception left a work item: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "kernel stand-in: exception left a work item\n");
        }
        try {
            CheckCalloutReturn(PASSIVE_LEVEL, held, "work item routine");
        } catch (...) {
        }
        lock.lock();
        q.running--;
        s.idleCv.notify_all();
    }
    q.exited++;
    s.idleCv.notify_all();
}

// With the work lock held.
void EnsureWorkers(WorkState& s, int index)
{
    Queue& q = s.queues[index];
    // Workers start together on the queue's first item. ShutdownWorkQueues empties the vector, so
    // a later item starts a fresh set.
    if (!q.workers.empty()) return;
    // The DPC thread's start registers the exit hook that also stops the workers.
    {
        // Sets the lock order: work lock first, then dispatcher lock. Code holding the dispatcher
        // lock must not take the work lock, or the two could deadlock.
        std::lock_guard dispatcher(DispatcherLock());
        EnsureDpcThread();
    }
    q.exited = 0;
    for (int i = 0; i < kWorkersPerQueue[index]; ++i) q.workers.emplace_back(WorkerMain, index);
}

}  // namespace

namespace platform::kernel::detail {

bool WorkQueuesIdle()
{
    WorkState& s = State();
    std::lock_guard lock(s.mutex);
    // The answer is a snapshot and may be out of date as soon as the lock is released.
    for (const Queue& q : s.queues) {
        if (!q.items.empty() || q.running != 0) return false;
    }
    return true;
}

size_t QueuedWorkItems()
{
    WorkState& s = State();
    std::lock_guard lock(s.mutex);
    return s.queued.size();
}

// Forgets queued items whose address lies in [begin, end), so no worker later runs one from memory
// that is going away. Items are compared by address and never read. For a block at 0x2000, an item
// at 0x2020 is reported at offset 32.
std::string ReleaseWorkItemsIn(uintptr_t begin, uintptr_t end)
{
    WorkState& s = State();
    std::lock_guard lock(s.mutex);
    std::ostringstream text;
    for (auto it = s.queued.lower_bound(begin); it != s.queued.end() && *it < end;) {
        auto* item = reinterpret_cast<PWORK_QUEUE_ITEM>(*it);
        text << " queued work item at offset " << (*it - begin) << ";";
        for (Queue& q : s.queues) {
            for (auto qi = q.items.begin(); qi != q.items.end(); ++qi) {
                if (*qi == item) {
                    q.items.erase(qi);
                    break;
                }
            }
        }
        it = s.queued.erase(it);
    }
    return text.str();
}

void ShutdownWorkQueues(int realTimeoutMs)
{
    WorkState& s = State();
    std::vector<std::thread> workers;
    bool allExited;
    {
        std::unique_lock lock(s.mutex);
        // Items still queued are dropped without running; only routines already started are waited
        // for.
        for (Queue& q : s.queues) q.items.clear();
        s.queued.clear();
        s.stop = true;
        s.cv.notify_all();
        // The wait releases the lock, which the workers need in order to see stop and count
        // themselves out. A queue that never started has 0 workers and 0 exits and passes at once.
        allExited = s.idleCv.wait_for(lock, std::chrono::milliseconds(realTimeoutMs), [&] {
            for (Queue& q : s.queues) {
                if (q.exited != static_cast<int>(q.workers.size())) return false;
            }
            return true;
        });
        for (Queue& q : s.queues) {
            // Moved out under the lock so that the joins below can happen without it.
            for (auto& t : q.workers) workers.push_back(std::move(t));
            q.workers.clear();
            q.running = 0;
            q.exited = 0;
        }
        // Reset so that workers started after a shutdown do not leave at once.
        s.stop = false;
    }
    for (auto& t : workers) {
        // A timeout on one worker detaches them all, since a join could then block for good. A
        // worker that calls this cannot count itself out, so that case runs into the timeout as
        // well.
        if (allExited && t.get_id() != std::this_thread::get_id()) {
            t.join();
        } else {
            t.detach();  // a work item that never returns, or shutdown from a worker
        }
    }
}

}  // namespace platform::kernel::detail

VOID ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType)
{
    LC_CHECK_DDI(ExQueueWorkItem);
    int index = static_cast<int>(QueueType);
    if (index < 0 || index >= kQueueCount) {
        Fail("bad-object", LC_CALLER("ExQueueWorkItem").c_str(), "unknown work queue type");
        return;
    }
    if (WorkItem->WorkerRoutine == nullptr) {
        Fail("bad-object", LC_CALLER("ExQueueWorkItem").c_str(),
             "queuing a work item without a routine (ExInitializeWorkItem missing)");
        return;
    }
    WorkState& s = State();
    {
        std::lock_guard lock(s.mutex);
        // The test and the insert share one hold of the lock, so two threads queuing the same item
        // cannot both succeed.
        if (s.queued.count(reinterpret_cast<uintptr_t>(WorkItem)) == 0) {
            EnsureWorkers(s, index);
            s.queues[index].items.push_back(WorkItem);
            s.queued.insert(reinterpret_cast<uintptr_t>(WorkItem));
            WorkItem->List.Flink = &WorkItem->List;
            // All queues share this condition variable, so waking a single thread might pick a
            // worker of another queue and leave the item waiting.
            s.cv.notify_all();
            return;
        }
    }
    // Reached only for a duplicate, and outside the lock because the handler may throw or call
    // back in.
    Fail("workitem-double-queue", LC_CALLER("ExQueueWorkItem").c_str(),
         "queuing a work item that is already queued");
}

// ---------------------------------------------------------------------------
// I/O work items
// ---------------------------------------------------------------------------

struct _IO_WORKITEM {
    WORK_QUEUE_ITEM Item;
    PDEVICE_OBJECT DeviceObject;
    PIO_WORKITEM_ROUTINE Routine;
    PVOID Context;
    // Marks a live item from IoAllocateWorkItem; IoFreeWorkItem clears it.
    ULONG Signature;
};

namespace {

constexpr ULONG kIoWorkItemSignature = 0x4B574F49;

VOID IoWorkItemTrampoline(PVOID parameter)
{
    auto* item = static_cast<PIO_WORKITEM>(parameter);
    // All three fields are read before the call, because the routine may free the item.
    PDEVICE_OBJECT device = item->DeviceObject;
    PIO_WORKITEM_ROUTINE routine = item->Routine;
    PVOID context = item->Context;
    routine(device, context);  // may free the item
    ObDereferenceObject(device);
}

}  // namespace

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
    LC_CHECK_DDI(IoAllocateWorkItem);
    if (SimulateFailure(platform::lowresources::Kind::WorkItem, 0, nullptr, "IoAllocateWorkItem",
                        __builtin_return_address(0))) {
        return nullptr;
    }
    PIO_WORKITEM item;
    {
        // The failure simulation was already consulted above for the work item, so the pool
        // allocation does not count as a second chance to fail.
        InternalAllocation own;
        item = static_cast<PIO_WORKITEM>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(IO_WORKITEM), kIoWorkItemTag));
    }
    if (item == nullptr) return nullptr;
    RtlZeroMemory(item, sizeof *item);
    item->DeviceObject = DeviceObject;
    item->Signature = kIoWorkItemSignature;
    return item;
}

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                     WORK_QUEUE_TYPE QueueType, PVOID Context)
{
    LC_CHECK_DDI(IoQueueWorkItem);
    if (IoWorkItem == nullptr || IoWorkItem->Signature != kIoWorkItemSignature ||
        WorkerRoutine == nullptr) {
        Fail("bad-object", LC_CALLER("IoQueueWorkItem").c_str(),
             "not an I/O work item from IoAllocateWorkItem, or no routine");
        return;
    }
    // Checked before any field is written: changing the routine or context of a queued item would
    // alter the run still pending.
    bool alreadyQueued;
    {
        WorkState& s = State();
        std::lock_guard lock(s.mutex);
        alreadyQueued = s.queued.count(reinterpret_cast<uintptr_t>(&IoWorkItem->Item)) != 0;
    }
    if (alreadyQueued) {
        Fail("workitem-double-queue", LC_CALLER("IoQueueWorkItem").c_str(),
             "queuing an I/O work item that is already queued");
        return;
    }
    // Taken before queuing, because a worker may run the item and drop the reference before
    // ExQueueWorkItem returns.
    ObReferenceObject(IoWorkItem->DeviceObject);
    IoWorkItem->Routine = WorkerRoutine;
    IoWorkItem->Context = Context;
    ExInitializeWorkItem(&IoWorkItem->Item, IoWorkItemTrampoline, IoWorkItem);
    ExQueueWorkItem(&IoWorkItem->Item, QueueType);
}

VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    LC_CHECK_DDI(IoFreeWorkItem);
    if (IoWorkItem == nullptr || IoWorkItem->Signature != kIoWorkItemSignature) {
        Fail("bad-object", LC_CALLER("IoFreeWorkItem").c_str(),
             "not an I/O work item from IoAllocateWorkItem (or freed already)");
        return;
    }
    bool queued;
    {
        WorkState& s = State();
        std::lock_guard lock(s.mutex);
        // An item whose routine is running has already left the set, so a routine can free its own
        // item.
        queued = s.queued.count(reinterpret_cast<uintptr_t>(&IoWorkItem->Item)) != 0;
    }
    if (queued) {
        // Its routine is still to run, with a reference on the device: the
        // item stays, and the routine may free it.
        Fail("workitem-freed-while-queued", LC_CALLER("IoFreeWorkItem").c_str(),
             "freeing an I/O work item that is still queued; the free was refused");
        return;
    }
    // Cleared before the release so that the block no longer passes the signature checks.
    IoWorkItem->Signature = 0;
    ExFreePoolWithTag(IoWorkItem, kIoWorkItemTag);
}
