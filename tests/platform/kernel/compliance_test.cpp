// Rules of driver development the stand-ins enforce beyond IRQL limits: a
// spin lock released to another IRQL than it raised from, a work item freed
// while queued, a DPC freed while queued, extended processor state restored
// out of order or at another IRQL.
#include <atomic>

#include "platform/kernel/io.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/lowresources.h"
#include "support.h"

namespace {

using kerneltest::Recorder;

constexpr ULONG kTag = 0x706D6F43;  // 'Comp'

TEST(Compliance, ASpinLockReleasedToAnotherIrqlThanItRaisedFromFails)
{
    Recorder recorder;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    // Nested under a raised IRQL: the right value to pass back is DISPATCH_LEVEL.
    {
        platform::irql::ScopedIrql dispatch(DISPATCH_LEVEL);
        KeAcquireSpinLock(&lock, &old);
        EXPECT_EQ(old, DISPATCH_LEVEL);
        KeReleaseSpinLock(&lock, old);
        EXPECT_EQ(recorder.Total(), 0u);
        KeAcquireSpinLock(&lock, &old);
        EXPECT_VIOLATION(recorder, "spinlock-release-irql-mismatch",
                         KeReleaseSpinLock(&lock, PASSIVE_LEVEL));
        EXPECT_NE(recorder.All().back().detail.find("raised from DISPATCH_LEVEL"),
                  std::string::npos)
            << recorder.All().back().detail;
        EXPECT_NE(recorder.All().back().caller.find("KeReleaseSpinLock (called from"),
                  std::string::npos);
        // The throwing recorder left the lock held; released properly now.
        KeReleaseSpinLock(&lock, DISPATCH_LEVEL);
    }
    EXPECT_TRUE(KeTestSpinLock(&lock));
    // Released out of order with the old IRQLs passed crosswise, as the
    // kernel allows: the last release restores PASSIVE_LEVEL.
    KSPIN_LOCK second;
    KeInitializeSpinLock(&second);
    KIRQL oldFirst, oldSecond;
    KeAcquireSpinLock(&lock, &oldFirst);
    KeAcquireSpinLock(&second, &oldSecond);
    KeReleaseSpinLock(&lock, oldSecond);
    KeReleaseSpinLock(&second, oldFirst);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(recorder.Total(), 1u);
    // Out of order without the swap leaves the thread at DISPATCH_LEVEL.
    recorder.SetThrowing(false);
    KeAcquireSpinLock(&lock, &oldFirst);
    KeAcquireSpinLock(&second, &oldSecond);
    KeReleaseSpinLock(&lock, oldFirst);  // below DISPATCH_LEVEL with one still held
    platform::irql::Set(DISPATCH_LEVEL);
    KeReleaseSpinLock(&second, oldSecond);  // the last one, to DISPATCH_LEVEL
    EXPECT_EQ(recorder.Count("spinlock-wrong-irql"), 1u);
    EXPECT_EQ(recorder.Count("spinlock-release-irql-mismatch"), 2u);
    platform::irql::Set(PASSIVE_LEVEL);
    recorder.SetThrowing(true);
    // The cancel spin lock follows the same rule.
    IoAcquireCancelSpinLock(&old);
    EXPECT_VIOLATION(recorder, "spinlock-release-irql-mismatch",
                     IoReleaseCancelSpinLock(DISPATCH_LEVEL));
    IoReleaseCancelSpinLock(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(Compliance, QueuedWorkItemsAndDpcsCannotBeFreed)
{
    Recorder recorder;
    PDRIVER_OBJECT driver = platform::io::CreateDriverObject(u"\\Driver\\Compliance");
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    static std::atomic<int> runs{0};
    // A DPC queued inside a block that is freed is taken out of the queue.
    auto* dpc = static_cast<PKDPC>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KDPC), kTag));
    KeInitializeDpc(
        dpc, [](PKDPC, PVOID, PVOID, PVOID) { ++runs; }, nullptr);
    {
        kerneltest::DpcThreadHold hold;
        ASSERT_TRUE(KeInsertQueueDpc(dpc, nullptr, nullptr));
        EXPECT_VIOLATION(recorder, "pool-free-active-object", ExFreePoolWithTag(dpc, kTag));
        EXPECT_NE(recorder.All().back().detail.find("queued DPC at offset 0"), std::string::npos);
    }
    ExFreePoolWithTag(dpc, kTag);  // the throwing recorder kept the block

    KEVENT gate;
    KeInitializeEvent(&gate, NotificationEvent, FALSE);
    // Hold the single hyper-critical worker, so the next item stays queued.
    WORK_QUEUE_ITEM blocker;
    ExInitializeWorkItem(
        &blocker, [](PVOID e) { KeWaitForSingleObject(e, Executive, KernelMode, FALSE, nullptr); },
        &gate);
    ExQueueWorkItem(&blocker, HyperCriticalWorkQueue);
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    IoQueueWorkItem(
        item,
        [](PDEVICE_OBJECT, PVOID context) {
            ++runs;
            IoFreeWorkItem(static_cast<PIO_WORKITEM>(context));  // freed by its routine: fine
        },
        HyperCriticalWorkQueue, item);
    EXPECT_VIOLATION(recorder, "workitem-freed-while-queued", IoFreeWorkItem(item));
    EXPECT_EQ(recorder.All().back().caller.rfind("IoFreeWorkItem (called from ", 0), 0u);

    KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
    ASSERT_TRUE(platform::kernel::WaitForIdle());
    EXPECT_EQ(runs.load(), 1) << "the work item ran once; the freed DPC never";
    IoDeleteDevice(device);
    platform::io::DeleteDriverObject(driver);
}

TEST(Compliance, ExtendedStateSavesAreRestoredInnermostFirstAtTheirIrql)
{
    Recorder recorder;
    XSTATE_SAVE outer, inner;
    ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &outer), STATUS_SUCCESS);
    {
        platform::irql::ScopedIrql dispatch(DISPATCH_LEVEL);
        ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &inner), STATUS_SUCCESS);
        EXPECT_VIOLATION(recorder, "xstate-restore-mismatch",
                         KeRestoreExtendedProcessorState(&outer));
        EXPECT_NE(recorder.All().back().detail.find("innermost"), std::string::npos);
        KeRestoreExtendedProcessorState(&inner);
    }
    EXPECT_EQ(recorder.Total(), 1u) << "the refused restore changed nothing";
    {
        platform::irql::ScopedIrql apc(APC_LEVEL);
        EXPECT_VIOLATION(recorder, "xstate-restore-mismatch",
                         KeRestoreExtendedProcessorState(&outer));
        EXPECT_NE(
            recorder.All().back().detail.find("saved at PASSIVE_LEVEL, restored at APC_LEVEL"),
            std::string::npos)
            << recorder.All().back().detail;
    }
    KeRestoreExtendedProcessorState(&outer);
    EXPECT_VIOLATION(recorder, "xstate-restore-mismatch", KeRestoreExtendedProcessorState(&outer));
    EXPECT_EQ(recorder.Total(), 3u);

    // The low-resources simulation fails saves of its own kind only.
    platform::lowresources::Settings settings;
    settings.fraction = 1.0;
    settings.pool = settings.irps = settings.workItems = settings.devices = false;
    platform::lowresources::Enable(settings);
    EXPECT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &outer), STATUS_INSUFFICIENT_RESOURCES);
    const auto report = platform::lowresources::Take();
    platform::lowresources::Disable();
    EXPECT_EQ(report.failed, 1u);
    EXPECT_EQ(report.byKind.at(platform::lowresources::Kind::ExtendedState).failed, 1u);
    ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &outer), STATUS_SUCCESS);
    KeRestoreExtendedProcessorState(&outer);
    EXPECT_EQ(recorder.Total(), 3u);
}

}  // namespace
