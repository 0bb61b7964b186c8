// Power IRPs sent to the lower device object: the device power state it
// records, and the resume that completes a pending idle notification.

#include "platform/kernel/io.h"
#include "platform/usb/hostinternal.h"

namespace usbsim {

DEVICE_POWER_STATE HostController::PowerState() const
{
    platform::MutexLock lk(impl_->mu);
    return impl_->powerState;
}

NTSTATUS HostController::Impl::Power(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    bool resumed = false;
    switch (stack->MinorFunction) {
        case IRP_MN_SET_POWER:
            if (stack->Parameters.Power.Type == DevicePowerState) {
                platform::MutexLock lk(mu);
                powerState = stack->Parameters.Power.State.DeviceState;
                resumed = powerState == PowerDeviceD0;
            }
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_POWER:
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        case IRP_MN_WAIT_WAKE:
            // The port resumes the device as soon as it is asked to wake.
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        default:
            break;
    }
    NTSTATUS status = irp->IoStatus.Status;
    PoStartNextPowerIrp(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    if (resumed) CompleteIdle(STATUS_SUCCESS);
    return status;
}

}  // namespace usbsim
