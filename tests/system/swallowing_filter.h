// A USB stack that never gives a request back, for the tests of what the
// class layer does with a transfer it has to give up.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/kernel/io.h"
#include "tests/system/classlayer_stack.h"

namespace systemtest {

// A device object between the driver and the USB stand-in that passes every
// request down, except that once armed it keeps the next request `keep`
// picks to itself: a stack that never completes it, abort or not.
class SwallowingFilter {
public:
    using Picker = std::function<bool(const URB&)>;
    SwallowingFilter(PDEVICE_OBJECT lower, Picker keep) : lower_(lower), keep_(std::move(keep))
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
            urb != nullptr && self->keep_(*urb) && self->armed_.exchange(false)) {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->held_ = irp;
            IoMarkIrpPending(irp);
            return STATUS_PENDING;
        }
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(self->lower_, irp);
    }

    PDEVICE_OBJECT lower_;
    Picker keep_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    std::atomic<bool> armed_{false};
    std::mutex mutex_;
    PIRP held_ = nullptr;
};

// The stack gives a held request back at last, from its completion path at
// DISPATCH_LEVEL, with the status already set in the IRP and its URB.
inline void CompleteLate(PIRP irp)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    KeLowerIrql(old);
}

// Frees what the driver kept of a given-up transfer (its IRP and pool
// blocks), so that the removal's leak report stays about the rest.
inline void ReleaseKept(PIRP irp, const std::vector<const void*>& blocks)
{
    IoFreeIrp(irp);
    for (const void* block : blocks) ExFreePoolWithTag(const_cast<void*>(block), LUMACAP_POOL_TAG);
}

}  // namespace systemtest
