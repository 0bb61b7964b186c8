// The lower device object's major functions and the routing of what arrives
// at it: IOCTL_INTERNAL_USB_SUBMIT_URB by URB function, the idle notification
// and the port IOCTLs. PnP IRPs are completed here, as a bus driver does.

#include "platform/kernel/io.h"
#include "platform/kernel/verifier.h"
#include "platform/usb/hostinternal.h"

namespace usbsim {

NTSTATUS DispatchInternal(PDEVICE_OBJECT device, PIRP irp)
{
    return ImplOf(device)->Dispatch(irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    return ImplOf(device)->Power(irp);
}

// A bus driver completes PnP IRPs itself; those it knows succeed, the others
// keep the status the sender preset.
NTSTATUS DispatchPnp(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_QUERY_CAPABILITIES:
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        default:
            break;
    }
    // Read before completion, because the IRP may no longer exist once IoCompleteRequest returns.
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// ===========================================================================
// Dispatch
// ===========================================================================

NTSTATUS HostController::Impl::Dispatch(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    uint64_t seq;
    {
        platform::MutexLock lk(mu);
        // Incremented before use, so the first request gets 1 and a submitted request does not
        // carry 0. The number ties the Submit and Complete trace events of one request together.
        seq = ++sequence;
    }
    if (code == IOCTL_INTERNAL_USB_SUBMIT_URB) {
        platform::verifier::RequireIrqlAtMost(DISPATCH_LEVEL, "IOCTL_INTERNAL_USB_SUBMIT_URB");
        PURB urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
        // With no URB there is nowhere to put a USBD status, so the IRP is completed directly and
        // leaves no trace event.
        if (urb == nullptr) {
            irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
            irp->IoStatus.Information = 0;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_INVALID_PARAMETER;
        }
        // Traced before the hand-over: SubmitUrb may complete the IRP, and from then on the URB
        // belongs to the driver again.
        Trace(TraceEvent::Kind::Submit, seq, irp, code, urb, STATUS_PENDING);
        return SubmitUrb(irp, urb, seq);
    }
    Trace(TraceEvent::Kind::Submit, seq, irp, code, nullptr, STATUS_PENDING);
    if (code == IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION) return IdleNotification(irp, seq);
    return PortIoctl(irp, code, seq);
}

NTSTATUS HostController::Impl::SubmitUrb(PIRP irp, PURB urb, uint64_t seq)
{
    SubmitFilter f;
    bool gone, disabled;
    {
        platform::MutexLock lk(mu);
        // A snapshot of filter and port state. The filter is called later without mu, so it may
        // itself use the controller's public methods.
        f = filter;
        gone = !connected;
        disabled = !enabled;
    }
    // Must come before the disabled test. Removal clears both connected and enabled, and a removed
    // device has to report DEVICE_GONE, not DEV_NOT_RESPONDING.
    if (gone) return FailUrb(irp, urb, seq, USBD_STATUS_DEVICE_GONE);
    if (urb->UrbHeader.Length < sizeof(_URB_HEADER))
        return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PARAMETER);
    if (f) {
        // The filter runs ahead of the port check and of the request's own validation, so an
        // injected status wins over both. An empty optional lets the URB go on.
        if (std::optional<USBD_STATUS> injected = f(*urb)) return FailUrb(irp, urb, seq, *injected);
    }
    USHORT function = urb->UrbHeader.Function;
    // The frame number comes from the clock and not from the device, so it can still be read while
    // the port is disabled.
    if (disabled && function != URB_FUNCTION_GET_CURRENT_FRAME_NUMBER)
        return FailUrb(irp, urb, seq, USBD_STATUS_DEV_NOT_RESPONDING);

    switch (function) {
        case URB_FUNCTION_SELECT_CONFIGURATION:
            return SelectConfiguration(irp, urb, seq);
        case URB_FUNCTION_SELECT_INTERFACE:
            return SelectInterface(irp, urb, seq);
        case URB_FUNCTION_ABORT_PIPE:
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        case URB_FUNCTION_SYNC_RESET_PIPE:
        case URB_FUNCTION_SYNC_CLEAR_STALL:
            return PipeRequest(irp, urb, seq);
        case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
            if (urb->UrbHeader.Length < sizeof(_URB_GET_CURRENT_FRAME_NUMBER))
                return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PARAMETER);
            // Counted in milliseconds at either speed, unlike CurrentFrameNumber, which counts
            // microframes at high speed.
            urb->UrbGetCurrentFrameNumber.FrameNumber = owner.DriverFrameNumber();
            return SucceedUrb(irp, urb, seq);
        case URB_FUNCTION_ISOCH_TRANSFER:
            return Isochronous(irp, urb, seq);
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            return BulkOrInterrupt(irp, urb, seq);
        case URB_FUNCTION_CONTROL_TRANSFER:
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_VENDOR_OTHER:
        case URB_FUNCTION_CLASS_DEVICE:
        case URB_FUNCTION_CLASS_INTERFACE:
        case URB_FUNCTION_CLASS_ENDPOINT:
        case URB_FUNCTION_CLASS_OTHER:
            // The control functions share one handler, which turns the different URB layouts into
            // a single setup packet.
            return Control(irp, urb, seq);
        default:
            return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

// Call with mu held. The handle is only used as a key and is not dereferenced, so a stale or
// made-up handle gives nullptr.
Pipe* HostController::Impl::LivePipe(USBD_PIPE_HANDLE handle)
{
    auto it = livePipes.find(handle);
    return it == livePipes.end() ? nullptr : it->second;
}

}  // namespace usbsim
