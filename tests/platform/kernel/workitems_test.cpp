// System and I/O work items: the context they run in, re-queuing, the
// device reference an I/O work item holds.
#include <vector>

#include "platform/kernel/io.h"
#include "support.h"

namespace {

using kerneltest::FastClockTest;
using WorkItemTest = FastClockTest;

struct Probe {
    WORK_QUEUE_ITEM item;
    std::atomic<int> runs{0};
    std::atomic<int> badIrql{0};
    int requeue = 0;
    WORK_QUEUE_TYPE queue = DelayedWorkQueue;
};

VOID ProbeRoutine(PVOID parameter)
{
    auto* p = static_cast<Probe*>(parameter);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) p->badIrql++;
    // A work item may wait, which is why there are work items.
    LARGE_INTEGER ms = kerneltest::Relative(platform::clock::kTicksPerMillisecond);
    KeDelayExecutionThread(KernelMode, FALSE, &ms);
    if (++p->runs <= p->requeue) ExQueueWorkItem(&p->item, p->queue);
}

TEST_F(WorkItemTest, SystemWorkItemsRunAtPassiveOnBothQueues)
{
    kerneltest::Recorder recorder;
    Probe delayed, critical;
    critical.queue = CriticalWorkQueue;
    delayed.requeue = 3;  // queues itself again from inside
    ExInitializeWorkItem(&delayed.item, ProbeRoutine, &delayed);
    ExInitializeWorkItem(&critical.item, ProbeRoutine, &critical);
    {
        // Queuing is allowed from DISPATCH_LEVEL, e.g. from a DPC.
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ExQueueWorkItem(&delayed.item, DelayedWorkQueue);
        ExQueueWorkItem(&critical.item, CriticalWorkQueue);
        KeLowerIrql(old);
    }
    ASSERT_TRUE(platform::kernel::WaitForIdle());
    EXPECT_EQ(delayed.runs.load(), 4);
    EXPECT_EQ(critical.runs.load(), 1);
    EXPECT_EQ(delayed.badIrql.load() + critical.badIrql.load(), 0);
    EXPECT_EQ(recorder.Total(), 0u);
}

TEST_F(WorkItemTest, WorkItemsCanOverlapSoOneBlockedItemDoesNotStallTheQueue)
{
    KEVENT gate;
    KeInitializeEvent(&gate, NotificationEvent, FALSE);
    WORK_QUEUE_ITEM blocked;
    ExInitializeWorkItem(
        &blocked, [](PVOID e) { KeWaitForSingleObject(e, Executive, KernelMode, FALSE, nullptr); },
        &gate);
    Probe next;
    ExInitializeWorkItem(&next.item, ProbeRoutine, &next);
    ExQueueWorkItem(&blocked, DelayedWorkQueue);
    ExQueueWorkItem(&next.item, DelayedWorkQueue);
    EXPECT_TRUE(kerneltest::Eventually([&] { return next.runs.load() == 1; }));
    KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
    // Both routines still read their contexts (the gate, the probe) after
    // the moment this test observes; the stack they live on must outlast
    // them.
    ASSERT_TRUE(platform::kernel::WaitForIdle());
}

struct IoProbe {
    PIO_WORKITEM item = nullptr;
    PDEVICE_OBJECT seenDevice = nullptr;
    LONG referencesInside = -1;
    KIRQL irql = 0xFF;
    KEVENT proceed;
    KEVENT done;
};

VOID IoProbeRoutine(PDEVICE_OBJECT device, PVOID context)
{
    auto* p = static_cast<IoProbe*>(context);
    KeWaitForSingleObject(&p->proceed, Executive, KernelMode, FALSE, nullptr);
    p->seenDevice = device;
    p->referencesInside = device->ReferenceCount;
    p->irql = KeGetCurrentIrql();
    IoFreeWorkItem(p->item);  // allowed from inside the routine
    KeSetEvent(&p->done, IO_NO_INCREMENT, FALSE);
}

TEST_F(WorkItemTest, IoWorkItemHoldsTheDeviceUntilItsRoutineReturns)
{
    PDRIVER_OBJECT driver = platform::io::CreateDriverObject(u"\\Driver\\Work");
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoCreateDevice(driver, 8, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    size_t devices = platform::io::DevicesInUse();
    IoProbe probe;
    KeInitializeEvent(&probe.proceed, NotificationEvent, FALSE);
    KeInitializeEvent(&probe.done, NotificationEvent, FALSE);
    probe.item = IoAllocateWorkItem(device);
    ASSERT_NE(probe.item, nullptr);
    IoQueueWorkItem(probe.item, IoProbeRoutine, DelayedWorkQueue, &probe);
    // Deleting the device now only marks it: the queued item holds it.
    IoDeleteDevice(device);
    platform::io::DeleteDriverObject(driver);
    EXPECT_EQ(platform::io::DevicesInUse(), devices);
    KeSetEvent(&probe.proceed, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&probe.done, Executive, KernelMode, FALSE, nullptr);
    ASSERT_TRUE(platform::kernel::WaitForIdle());
    EXPECT_EQ(probe.seenDevice, device);
    EXPECT_EQ(probe.referencesInside, 1);
    EXPECT_EQ(probe.irql, PASSIVE_LEVEL);
    EXPECT_EQ(platform::io::DevicesInUse(), devices - 1) << "freed with its last reference";
}

TEST_F(WorkItemTest, ARoutineReturningAtRaisedIrqlIsReported)
{
    kerneltest::Recorder recorder;
    WORK_QUEUE_ITEM item;
    ExInitializeWorkItem(
        &item,
        [](PVOID) {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
        },
        nullptr);
    ExQueueWorkItem(&item, CriticalWorkQueue);
    ASSERT_TRUE(platform::kernel::WaitForIdle());
    EXPECT_EQ(recorder.Count("irql-not-restored"), 1u);
    // The worker was repaired and runs the next item at PASSIVE_LEVEL.
    Probe probe;
    ExInitializeWorkItem(&probe.item, ProbeRoutine, &probe);
    for (int i = 0; i < 8; ++i) {
        ExQueueWorkItem(&probe.item, CriticalWorkQueue);
        ASSERT_TRUE(platform::kernel::WaitForIdle());
    }
    EXPECT_EQ(probe.badIrql.load(), 0);
}

}  // namespace
