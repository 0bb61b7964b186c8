// A stop whose transfer the USB stack never gives back: the stop returns
// after its limit, the transfer's memory is kept (not freed under the stack),
// its late completion touches nothing, and the stream closes cleanly.
#include <mutex>

#include "platform/kernel/debugsink.h"
#include "platform/kernel/io.h"
#include "platform/kernel/pool.h"
#include "tests/system/classlayer_stack.h"

namespace systemtest {
namespace {

using platform::clock::kTicksPerSecond;
using platform::clock::Ticks;

constexpr ULONG kReadBytes = emulator::kRawFrameBytes + 4096;

// A device object between the driver and the USB stand-in that passes every
// request down, except that once armed it keeps the next isochronous
// transfer to itself: a stack that never completes it, abort or not.
class SwallowingFilter {
public:
    explicit SwallowingFilter(PDEVICE_OBJECT lower) : lower_(lower)
    {
        driver_ = platform::io::CreateDriverObject(u"\\Driver\\swallow");
        driver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Dispatch;
        EXPECT_EQ(IoCreateDevice(driver_, sizeof(SwallowingFilter*), nullptr, FILE_DEVICE_UNKNOWN,
                                 0, FALSE, &device_),
                  STATUS_SUCCESS);
        *static_cast<SwallowingFilter**>(device_->DeviceExtension) = this;
        device_->StackSize = lower->StackSize;
        device_->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    ~SwallowingFilter()
    {
        IoDeleteDevice(device_);
        platform::io::DeleteDriverObject(driver_);
    }

    PDEVICE_OBJECT Device() const { return device_; }
    void Arm() { armed_ = true; }
    PIRP Held()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }

private:
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
    {
        auto* self = *static_cast<SwallowingFilter**>(device->DeviceExtension);
        auto* urb =
            static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
        if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode ==
                IOCTL_INTERNAL_USB_SUBMIT_URB &&
            urb != nullptr && urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER &&
            self->armed_.exchange(false)) {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->held_ = irp;
            IoMarkIrpPending(irp);
            return STATUS_PENDING;
        }
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(self->lower_, irp);
    }

    PDEVICE_OBJECT lower_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    std::atomic<bool> armed_{false};
    std::mutex mutex_;
    PIRP held_ = nullptr;
};

TEST(ClassLayerStopLimit, ATransferNeverReturnedIsKeptAndTheStopEndsAfterItsLimit)
{
    platform::debug::Capture(true);
    platform::debug::Clear();
    TestMinidriverConfig config;
    config.rawFrameSize = kReadBytes;
    auto stack = std::make_unique<ClassLayerStack>(BusSpeed::High, 1, config);
    ASSERT_TRUE(stack->Ready());
    PDEVICE_OBJECT port = stack->device->Port().LowerDevice();
    auto filter = std::make_unique<SwallowingFilter>(port);
    // Every USB request of the class layer goes through the filter from here.
    stack->Class()->LowerDevice = filter->Device();

    ASSERT_EQ(stack->OpenCapture(), STATUS_SUCCESS);
    stack->StartCamera(false, 0, 54);
    ASSERT_EQ(stack->pin->StartReads({.depth = 4, .bufferSize = kReadBytes}), STATUS_SUCCESS);
    ASSERT_EQ(stack->pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_GE(CollectUntil(*stack->pin, platform::clock::Now() + kTicksPerSecond / 4).size(), 3u);

    filter->Arm();
    const Ticks armedAt = platform::clock::Now();
    while (filter->Held() == nullptr && platform::clock::Now() < armedAt + kTicksPerSecond) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    PIRP held = filter->Held();
    ASSERT_NE(held, nullptr);

    const Ticks before = platform::clock::Now();
    EXPECT_EQ(stack->pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    const Ticks took = platform::clock::Now() - before;
    // The handshake's 8 s, then up to 8 s more for the transfers to return.
    // The upper bound only shows the stop is bounded: the clock runs fast,
    // so a loaded machine adds whole clock seconds of the host's own time.
    EXPECT_GE(took, 8 * kTicksPerSecond);
    EXPECT_LT(took, 30 * kTicksPerSecond);
    EXPECT_EQ(ReadShared(&stack->Capture()->Streaming), 0);

    stack->pin->Close();
    EXPECT_EQ(stack->pin->ReadsOutstanding(), 0u) << "every read came back";
    EXPECT_NE(platform::debug::Text().find("kept"), std::string::npos);

    // What the kept transfer owns is still allocated: buffer and request block.
    std::vector<const void*> kept;
    for (const auto& block : platform::pool::Outstanding(LUMACAP_POOL_TAG)) {
        if (block.site.find("isochronous.cpp") != std::string::npos) kept.push_back(block.address);
    }
    EXPECT_EQ(kept.size(), 2u);

    // The stack gives it back at last: the completion finds it orphaned and
    // touches nothing of the closed stream.
    held->IoStatus.Status = STATUS_CANCELLED;
    reinterpret_cast<PURB>(IoGetCurrentIrpStackLocation(held)->Parameters.Others.Argument1)
        ->UrbHeader.Status = USBD_STATUS_CANCELED;
    {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        IoCompleteRequest(held, IO_NO_INCREMENT);
        KeLowerIrql(old);
    }
    // The test releases what the driver kept, so the removal report stays clean.
    IoFreeIrp(held);
    for (const void* block : kept) ExFreePoolWithTag(const_cast<void*>(block), LUMACAP_POOL_TAG);
    stack->Class()->LowerDevice = port;
    filter.reset();
    stack.reset();
    platform::debug::Capture(false);
}

}  // namespace
}  // namespace systemtest
