// Pipe, frame-number, port and alternate-setting requests of a started
// device.
//
// All of them wait, so they run at PASSIVE_LEVEL only and no spin lock may be
// held by a caller. Lock order: the stream-state semaphore (taken by
// GetPortStatus, held by the callers of PipeRequest on the stream paths)
// before the request semaphore (taken inside SubmitRequestSync).
#include "driver/classlayer/streams.h"

namespace {

// 30 ms, relative, in 100 ns units: the limit of the port status and port
// enable requests.
constexpr LONGLONG kPortRequestTimeLimit = -300000;

// Pipes a select-interface request can describe within its 16-bit length.
constexpr ULONG kMaximumSelectPipes =
    (0xFFFF - GET_SELECT_INTERFACE_REQUEST_SIZE(0)) / sizeof(USBD_PIPE_INFORMATION);

// A pipe request (abort, or reset and clear stall) for one pipe handle.
NTSTATUS SubmitPipeRequest(ClassDeviceContext* Device, USHORT Function, USBD_PIPE_HANDLE PipeHandle)
{
    PAGED_CODE();

    constexpr ULONG kBytes = sizeof(_URB_PIPE_REQUEST);
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, kBytes, LUMACAP_POOL_TAG));
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(urb, kBytes);
    urb->UrbPipeRequest.Hdr.Length = static_cast<USHORT>(kBytes);
    urb->UrbPipeRequest.Hdr.Function = Function;
    urb->UrbPipeRequest.PipeHandle = PipeHandle;
    NTSTATUS status = SubmitRequestSync(Device, urb);
    ExFreePoolWithTag(urb, LUMACAP_POOL_TAG);
    return status;
}

// The handle of pipe `Index` of interface 0 as currently selected, or null.
USBD_PIPE_HANDLE PipeHandleOf(ClassDeviceContext* Device, LONG Index)
{
    PUSBD_INTERFACE_INFORMATION info = Device->InterfaceInfo;
    if (info == nullptr || Index < 0 || static_cast<ULONG>(Index) >= info->NumberOfPipes) {
        return nullptr;
    }
    return (&info->Pipes[0] + Index)->PipeHandle;
}

// A port IOCTL with no buffers to the lower device; TimeLimit null waits
// without limit. On time-out the IRP is cancelled and its completion awaited
// (it completes to the top, signals the event and is freed by the I/O
// manager) before STATUS_UNSUCCESSFUL is returned.
NTSTATUS SendPortRequest(PDEVICE_OBJECT Target, ULONG IoControlCode, PVOID Argument1,
                         PLARGE_INTEGER TimeLimit)
{
    PAGED_CODE();

    KEVENT done;
    IO_STATUS_BLOCK ioStatus{};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IoControlCode, Target, nullptr, 0, nullptr, 0, TRUE,
                                             &done, &ioStatus);
    if (irp == nullptr) return STATUS_UNSUCCESSFUL;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = Argument1;

    NTSTATUS status = IoCallDriver(Target, irp);
    if (status != STATUS_PENDING) return status;

    if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, TimeLimit) == STATUS_TIMEOUT) {
        IoCancelIrp(irp);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        return STATUS_UNSUCCESSFUL;
    }
    return ioStatus.Status;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pipes and frame number
// ---------------------------------------------------------------------------

NTSTATUS AbortPipe(ClassDeviceContext* Device, USBD_PIPE_HANDLE PipeHandle)
{
    PAGED_CODE();
    return SubmitPipeRequest(Device, URB_FUNCTION_ABORT_PIPE, PipeHandle);
}

NTSTATUS PipeRequest(ClassDeviceContext* Device, StreamContext* Stream, BOOLEAN Abort)
{
    PAGED_CODE();

    const USHORT function =
        Abort ? URB_FUNCTION_ABORT_PIPE : URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    USBD_PIPE_HANDLE video = PipeHandleOf(Device, Stream->VideoPipe);
    if (video == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = SubmitPipeRequest(Device, function, video);
    if (NT_SUCCESS(status) && Stream->CompanionPipe != NO_PIPE) {
        USBD_PIPE_HANDLE companion = PipeHandleOf(Device, Stream->CompanionPipe);
        status = companion != nullptr ? SubmitPipeRequest(Device, function, companion)
                                      : STATUS_INVALID_PARAMETER;
    }
    return status;
}

ULONG GetCurrentFrameNumber(ClassDeviceContext* Device)
{
    PAGED_CODE();

    constexpr ULONG kBytes = sizeof(_URB_GET_CURRENT_FRAME_NUMBER);
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, kBytes, LUMACAP_POOL_TAG));
    if (urb == nullptr) return 0;
    RtlZeroMemory(urb, kBytes);
    urb->UrbGetCurrentFrameNumber.Hdr.Length = static_cast<USHORT>(kBytes);
    urb->UrbGetCurrentFrameNumber.Hdr.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    NTSTATUS status = SubmitRequestSync(Device, urb);
    ULONG frame = 0;
    if (NT_SUCCESS(status) && !USBD_ERROR(urb->UrbGetCurrentFrameNumber.Hdr.Status)) {
        frame = urb->UrbGetCurrentFrameNumber.FrameNumber;
    }
    ExFreePoolWithTag(urb, LUMACAP_POOL_TAG);
    return frame;
}

// ---------------------------------------------------------------------------
// Port
// ---------------------------------------------------------------------------

NTSTATUS GetPortStatus(ClassDeviceContext* Device, PULONG Status)
{
    PAGED_CODE();

    KeWaitForSingleObject(&Device->StreamStateSemaphore, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status;
    if (ReadShared(&Device->DeviceState) == DeviceStateGone) {
        status = STATUS_DEVICE_DATA_ERROR;
    } else {
        // The stack writes through Argument1 until the request completes; a
        // request cut off by the time limit has completed before we return.
        ULONG portStatus = 0;
        LARGE_INTEGER limit;
        limit.QuadPart = kPortRequestTimeLimit;
        status = SendPortRequest(Device->LowerDevice, IOCTL_INTERNAL_USB_GET_PORT_STATUS,
                                 &portStatus, &limit);
        if (NT_SUCCESS(status)) *Status = portStatus;
    }
    KeReleaseSemaphore(&Device->StreamStateSemaphore, IO_NO_INCREMENT, 1, FALSE);
    return status;
}

NTSTATUS EnablePort(ClassDeviceContext* Device)
{
    PAGED_CODE();

    if (ReadShared(&Device->DeviceState) == DeviceStateGone) return STATUS_DEVICE_DATA_ERROR;
    LARGE_INTEGER limit;
    limit.QuadPart = kPortRequestTimeLimit;
    return SendPortRequest(Device->LowerDevice, IOCTL_INTERNAL_USB_ENABLE_PORT, nullptr, &limit);
}

// Sent whatever DeviceState is: device start resets the port between failed
// descriptor reads.
NTSTATUS ResetUsbPort(PDEVICE_OBJECT DeviceObject)
{
    PAGED_CODE();
    return SendPortRequest(DeviceObject, IOCTL_INTERNAL_USB_RESET_PORT, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Alternate settings
// ---------------------------------------------------------------------------

// Takes only the request semaphore (inside SubmitRequestSync), so the
// minidriver may call it from callbacks that run with the stream-state
// semaphore held.
NTSTATUS SelectAlternateSetting(MinidriverContext* Context,
                                PUSBD_INTERFACE_INFORMATION InterfaceInfo)
{
    PAGED_CODE();

    ClassDeviceContext* device = ClassDeviceContextOf(Context);
    // The request's length is a 16-bit field: refuse a pipe count it cannot carry.
    if (InterfaceInfo == nullptr || InterfaceInfo->NumberOfPipes > kMaximumSelectPipes) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(CancelAllPipeTransfers(device, TRUE))) return STATUS_DEVICE_DATA_ERROR;

    NTSTATUS status;
    // The caller's structure holds callerBytes; the request has room for the
    // pipes the caller counts.
    const ULONG callerBytes = InterfaceInfo->Length;
    const ULONG requestBytes = GET_SELECT_INTERFACE_REQUEST_SIZE(InterfaceInfo->NumberOfPipes);
    const ULONG room = requestBytes - FIELD_OFFSET(_URB_SELECT_INTERFACE, Interface);
    PUSBD_INTERFACE_INFORMATION selected = nullptr;
    ULONG selectedBytes = 0;

    auto* urb =
        static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, requestBytes, LUMACAP_POOL_TAG));
    if (urb == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    RtlZeroMemory(urb, requestBytes);
    urb->UrbSelectInterface.Hdr.Length = static_cast<USHORT>(requestBytes);
    urb->UrbSelectInterface.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->UrbSelectInterface.ConfigurationHandle = device->ConfigurationHandle;
    RtlCopyMemory(&urb->UrbSelectInterface.Interface, InterfaceInfo,
                  callerBytes < room ? callerBytes : room);
    // The record in the request has room for the pipes the caller counts,
    // and says so, whatever the caller's own copy holds.
    urb->UrbSelectInterface.Interface.Length = static_cast<USHORT>(room);

    status = SubmitRequestSync(device, urb);
    if (!NT_SUCCESS(status) || USBD_ERROR(urb->UrbSelectInterface.Hdr.Status)) {
        if (NT_SUCCESS(status)) status = STATUS_UNSUCCESSFUL;
        goto Exit;
    }

    selected = &urb->UrbSelectInterface.Interface;
    selectedBytes = selected->Length < room ? selected->Length : room;

    // The device's copy: grown when the new setting is larger, never shrunk.
    if (selectedBytes > device->InterfaceInfoBytes) {
        auto* grown = static_cast<PUSBD_INTERFACE_INFORMATION>(
            ExAllocatePoolWithTag(NonPagedPool, selectedBytes, LUMACAP_POOL_TAG));
        if (grown == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto Exit;
        }
        RtlCopyMemory(grown, selected, selectedBytes);
        PUSBD_INTERFACE_INFORMATION old = device->InterfaceInfo;
        device->InterfaceInfo = grown;
        device->InterfaceInfoBytes = selectedBytes;
        if (old != nullptr) ExFreePoolWithTag(old, LUMACAP_POOL_TAG);
    } else {
        RtlCopyMemory(device->InterfaceInfo, selected, selectedBytes);
    }

    // Back into the caller's structure, never past what it holds: a setting
    // with more pipes than the caller's copy is cut to the pipes that fit,
    // and the copy says so in its Length and NumberOfPipes.
    if (selectedBytes <= callerBytes) {
        RtlCopyMemory(InterfaceInfo, selected, selectedBytes);
    } else {
        RtlCopyMemory(InterfaceInfo, selected, callerBytes);
        const ULONG fixedBytes = FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);
        const ULONG fitting = callerBytes > fixedBytes
                                  ? (callerBytes - fixedBytes) / sizeof(USBD_PIPE_INFORMATION)
                                  : 0;
        if (callerBytes >= fixedBytes) {
            InterfaceInfo->Length = static_cast<USHORT>(callerBytes);
            if (InterfaceInfo->NumberOfPipes > fitting) InterfaceInfo->NumberOfPipes = fitting;
        }
    }

Exit:
    if (urb != nullptr) ExFreePoolWithTag(urb, LUMACAP_POOL_TAG);
    RestartDeferredTransfers(device);
    return status;
}
