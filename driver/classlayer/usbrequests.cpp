// The one synchronous submission path for USB requests and the vendor
// control requests built on it.
//
// Lock order: a caller that holds the stream-state semaphore may submit (the
// request semaphore is taken inside); nothing here takes the stream-state
// semaphore. No spin lock may be held by a caller: everything here but the
// DISPATCH_LEVEL branch of VendorRequestAsync waits.
#include "driver/classlayer/classcontext.h"
#include "driver/classlayer/streams.h"

namespace {

// 5 s, relative, in 100 ns units.
constexpr LONGLONG kRequestTimeLimit = -50000000;

// The vendor request's data area comes first in its allocation; the request
// follows at this alignment.
constexpr ULONG kUrbAlignment = 8;

// Invoked on success, error and cancel. The IRP belongs to SubmitRequestSync,
// which frees it: stop the completion here and wake the waiter.
NTSTATUS SyncRequestCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A vendor request deferred from DISPATCH_LEVEL: everything VendorRequest
// needs, then the completion to call with its status.
struct VendorWorkRecord {
    MinidriverContext* Context;
    UCHAR Request;
    BOOLEAN DirectionIn;
    USHORT Value;
    USHORT Index;
    PVOID Buffer;
    PULONG Length;
    VendorRequestCompletion* Completion;
    PVOID CompletionContext;
    WORK_QUEUE_ITEM Item;
};

// PASSIVE_LEVEL, delayed work queue.
VOID VendorRequestWork(PVOID Parameter)
{
    PAGED_CODE();

    auto* record = static_cast<VendorWorkRecord*>(Parameter);
    NTSTATUS status = VendorRequest(record->Context, record->Request, record->Value, record->Index,
                                    record->Buffer, record->Length, record->DirectionIn);
    if (record->Completion != nullptr) {
        record->Completion(record->Context, record->CompletionContext, status);
    }
    ExFreePoolWithTag(record, LUMACAP_POOL_TAG);
}

}  // namespace

// ---------------------------------------------------------------------------
// Submission
// ---------------------------------------------------------------------------

VOID InitializeRequestSemaphores(ClassDeviceContext* Device)
{
    PAGED_CODE();

    KeInitializeSemaphore(&Device->StreamStateSemaphore, 1, 1);
    KeInitializeSemaphore(&Device->RequestSemaphore, 1, 1);
}

// PASSIVE_LEVEL.
NTSTATUS SubmitRequestSync(ClassDeviceContext* Device, PURB Urb)
{
    PAGED_CODE();

    NTSTATUS status;
    KEVENT done;
    PIRP irp = nullptr;

    // Before the first start (and after the last release) there is no lower
    // device to send to and the request semaphore is not initialised yet:
    // waiting on it would never end. Requests of a power change or a
    // property that arrive then are refused here.
    if (ReadShared(&Device->DeviceState) == DeviceStateGone) return STATUS_DEVICE_DATA_ERROR;

    KeWaitForSingleObject(&Device->RequestSemaphore, Executive, KernelMode, FALSE, nullptr);

    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp = IoAllocateIrp(Device->LowerDevice->StackSize, FALSE);
    if (irp == nullptr) {
        status = STATUS_UNSUCCESSFUL;
        goto Exit;
    }
    {
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = Urb;
    }
    IoSetCompletionRoutine(irp, SyncRequestCompletion, &done, TRUE, TRUE, TRUE);

    // A device that is gone gets nothing more.
    if (ReadShared(&Device->DeviceState) == DeviceStateGone) {
        status = STATUS_DEVICE_DATA_ERROR;
    } else {
        status = IoCallDriver(Device->LowerDevice, irp);
        if (status == STATUS_PENDING) {
            LARGE_INTEGER limit;
            limit.QuadPart = kRequestTimeLimit;
            if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &limit) ==
                STATUS_TIMEOUT) {
                // The IRP is ours to free only once its completion has run.
                IoCancelIrp(irp);
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
                status = STATUS_IO_TIMEOUT;
            } else {
                status = irp->IoStatus.Status;
            }
        }
    }

    IoFreeIrp(irp);
Exit:
    KeReleaseSemaphore(&Device->RequestSemaphore, IO_NO_INCREMENT, 1, FALSE);
    return status;
}

// ---------------------------------------------------------------------------
// Vendor requests
// ---------------------------------------------------------------------------

// PASSIVE_LEVEL.
NTSTATUS VendorRequest(MinidriverContext* Context, UCHAR Request, USHORT Value, USHORT Index,
                       PVOID Buffer, PULONG Length, BOOLEAN DirectionIn)
{
    PAGED_CODE();

    ClassDeviceContext* device = ClassDeviceContextOf(Context);
    const ULONG dataBytes = (Length != nullptr) ? *Length : 0;
    const SIZE_T urbOffset = (SIZE_T{dataBytes} + kUrbAlignment - 1) & ~SIZE_T{kUrbAlignment - 1};
    constexpr SIZE_T kUrbBytes = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);

    // One non-paged block: the data area, then the request.
    auto* block = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPool, urbOffset + kUrbBytes, LUMACAP_POOL_TAG));
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

    auto* urb = reinterpret_cast<PURB>(block + urbOffset);
    RtlZeroMemory(urb, kUrbBytes);
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& vendor = urb->UrbControlVendorClassRequest;
    vendor.Hdr.Length = static_cast<USHORT>(kUrbBytes);
    vendor.Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
    vendor.TransferFlags = DirectionIn ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT;
    vendor.TransferBufferLength = dataBytes;
    vendor.TransferBuffer = dataBytes != 0 ? block : nullptr;
    vendor.TransferBufferMDL = nullptr;
    vendor.UrbLink = nullptr;
    vendor.RequestTypeReservedBits = 0;
    vendor.Request = Request;
    vendor.Value = Value;
    vendor.Index = Index;

    if (!DirectionIn && dataBytes != 0) RtlCopyMemory(block, Buffer, dataBytes);

    NTSTATUS status = SubmitRequestSync(device, urb);
    if (NT_SUCCESS(status)) {
        const ULONG moved = vendor.TransferBufferLength;
        if (Length != nullptr) *Length = moved;
        // Never more than the caller's buffer holds, whatever the stack reports.
        if (DirectionIn && dataBytes != 0) {
            RtlCopyMemory(Buffer, block, moved < dataBytes ? moved : dataBytes);
        }
    }

    ExFreePoolWithTag(block, LUMACAP_POOL_TAG);
    return status;
}

// Any IRQL up to DISPATCH_LEVEL.
NTSTATUS VendorRequestAsync(MinidriverContext* Context, UCHAR Request, USHORT Value, USHORT Index,
                            PVOID Buffer, PULONG Length, BOOLEAN DirectionIn,
                            VendorRequestCompletion* Completion, PVOID CompletionContext)
{
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        NTSTATUS status =
            VendorRequest(Context, Request, Value, Index, Buffer, Length, DirectionIn);
        if (Completion != nullptr) Completion(Context, CompletionContext, status);
        return status;
    }

    auto* record = static_cast<VendorWorkRecord*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(VendorWorkRecord), LUMACAP_POOL_TAG));
    if (record == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    record->Context = Context;
    record->Request = Request;
    record->DirectionIn = DirectionIn;
    record->Value = Value;
    record->Index = Index;
    record->Buffer = Buffer;
    record->Length = Length;
    record->Completion = Completion;
    record->CompletionContext = CompletionContext;
    ExInitializeWorkItem(&record->Item, VendorRequestWork, record);
    ExQueueWorkItem(&record->Item, DelayedWorkQueue);
    return STATUS_PENDING;
}
