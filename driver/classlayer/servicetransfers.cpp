// Transfers of the camera service interface on the device's bulk and
// interrupt pipes: EventPipeRead (interrupt IN, optionally repeating, with the
// still-button event), PipeTransfer (bulk) and CancelPipeTransfer.
//
// A transfer is cut into chunks the pipe accepts (at most MaximumTransferSize,
// whole packets on IN pipes); an IN chunk shorter than a packet lands in a
// bounce buffer of one packet and only the bytes the caller asked for are
// copied out. One transfer at a time per pipe: the entries refuse a busy pipe.
//
// Ownership and the cancel handshake: a transfer stays on its pipe's active
// list from submission until it is finished, failed or handed to a
// canceller; the completion routine decides under the pipe's spin lock, so a
// canceller that marked the transfer (CancelWaiting, under the same lock,
// while it was on the list) always gets it back through CancelEvent, whatever
// status it completed with. Without a waiting canceller a failed transfer is
// freed without its completion being called.
#include "driver/classlayer/servicetransfers.h"

#include "driver/classlayer/classcontext.h"
#include "driver/classlayer/streams.h"

namespace {

constexpr ULONG kRequestBytes = 128;

struct ServiceTransfer {
    TransferContext Base;  // first: the pipe lists link Base.Link
    PURB Request;          // 128 bytes, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER
    PUCHAR BounceBuffer;   // one packet, allocated on first need
    ULONG Remaining;
    ULONG Chunk;
    ULONG Total;
    PUCHAR Cursor;      // where the chunk in flight lands
    PUCHAR UserBuffer;  // the caller's position the bounce data belongs to
    ULONG PacketSize;
    UCHAR DirectionIn;
    UCHAR BounceUsed;
    UCHAR Repeat;
    UCHAR SignalEvent;
    // Start from a work item (entries called at DISPATCH_LEVEL).
    WORK_QUEUE_ITEM StartItem;
};

ServiceTransfer* ServiceOf(TransferContext* Transfer)
{
    return CONTAINING_RECORD(Transfer, ServiceTransfer, Base);
}

VOID FreeServiceTransfer(TransferContext* Transfer)
{
    ServiceTransfer* t = ServiceOf(Transfer);
    if (t->Base.Irp != nullptr) IoFreeIrp(t->Base.Irp);
    if (t->Request != nullptr) ExFreePoolWithTag(t->Request, LUMACAP_POOL_TAG);
    if (t->BounceBuffer != nullptr) ExFreePoolWithTag(t->BounceBuffer, LUMACAP_POOL_TAG);
    ExFreePoolWithTag(t, LUMACAP_POOL_TAG);
}

IO_COMPLETION_ROUTINE ServiceTransferCompletion;
NTSTATUS ReissueServiceTransfer(TransferContext* Transfer);

// A zeroed service transfer with its request and IRP; null when memory ran out.
ServiceTransfer* AllocateServiceTransfer(ClassDeviceContext* Device, ULONG Pipe)
{
    auto* t = static_cast<ServiceTransfer*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(ServiceTransfer), LUMACAP_POOL_TAG));
    if (t == nullptr) return nullptr;
    RtlZeroMemory(t, sizeof(*t));
    t->Base.Signature = TRANSFER_CONTEXT_SIGNATURE;
    t->Base.Device = Device;
    t->Base.Stream = nullptr;
    t->Base.Pipe = Pipe;
    t->Base.CompanionIrp = NO_COMPANION_IRP;
    t->Base.LowerDevice = Device->LowerDevice;
    t->Base.Reissue = ReissueServiceTransfer;
    t->Base.Release = FreeServiceTransfer;
    InitializeListHead(&t->Base.Link);
    KeInitializeEvent(&t->Base.CancelEvent, NotificationEvent, FALSE);
    t->Request =
        static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, kRequestBytes, LUMACAP_POOL_TAG));
    if (t->Request != nullptr) RtlZeroMemory(t->Request, kRequestBytes);
    t->Base.Irp = IoAllocateIrp(Device->LowerDevice->StackSize, FALSE);
    if (t->Request == nullptr || t->Base.Irp == nullptr) {
        FreeServiceTransfer(&t->Base);
        return nullptr;
    }
    return t;
}

// Points the chunk in flight at the bounce buffer when an IN chunk is shorter
// than a packet, and cuts IN chunks to whole packets. FALSE when the bounce
// buffer cannot be allocated.
BOOLEAN ShapeChunk(ServiceTransfer* t)
{
    if (!t->DirectionIn) return TRUE;
    if (t->Chunk < t->PacketSize) {
        if (t->BounceBuffer == nullptr) {
            t->BounceBuffer = static_cast<PUCHAR>(
                ExAllocatePoolWithTag(NonPagedPool, t->PacketSize, LUMACAP_POOL_TAG));
            if (t->BounceBuffer == nullptr) return FALSE;
        }
        t->BounceUsed = 1;
        t->UserBuffer = t->Cursor;
        t->Cursor = t->BounceBuffer;
        t->Chunk = t->PacketSize;
    }
    t->Chunk -= t->Chunk % t->PacketSize;
    return TRUE;
}

// Request and IRP for the chunk in flight.
VOID PrepareChunk(ServiceTransfer* t)
{
    ClassDeviceContext* device = t->Base.Device;
    RtlZeroMemory(t->Request, kRequestBytes);
    auto& bulk = t->Request->UrbBulkOrInterruptTransfer;
    bulk.Hdr.Length = kRequestBytes;
    bulk.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    bulk.PipeHandle = device->InterfaceInfo->Pipes[t->Base.Pipe].PipeHandle;
    // Short transfers are fine; IN pipes say their direction, as the USB
    // stack expects.
    bulk.TransferFlags = USBD_SHORT_TRANSFER_OK | (t->DirectionIn ? USBD_TRANSFER_DIRECTION_IN : 0);
    bulk.TransferBufferLength = t->Chunk;
    bulk.TransferBuffer = t->Cursor;
    bulk.TransferBufferMDL = nullptr;
    bulk.UrbLink = nullptr;

    PIRP irp = t->Base.Irp;
    IoReuseIrp(irp, STATUS_SUCCESS);  // Cancel cleared
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = t->Request;
    IoSetCompletionRoutine(irp, ServiceTransferCompletion, t, TRUE, TRUE, TRUE);
    InterlockedExchange(&t->Base.Outstanding, 1);
}

// Sets up the first chunk of Length bytes at Buffer (not sent yet).
NTSTATUS SetUpTransfer(ServiceTransfer* t, PUCHAR Buffer, ULONG Length)
{
    ClassDeviceContext* device = t->Base.Device;
    const USBD_PIPE_INFORMATION& pipe = device->InterfaceInfo->Pipes[t->Base.Pipe];
    t->BounceUsed = 0;
    t->Remaining = t->Chunk = Length;
    t->Cursor = t->UserBuffer = Buffer;
    t->Total = 0;
    if (pipe.MaximumTransferSize != 0 && Length > pipe.MaximumTransferSize) {
        t->Chunk = pipe.MaximumTransferSize;
    }
    if (!ShapeChunk(t)) return STATUS_INSUFFICIENT_RESOURCES;
    PrepareChunk(t);
    return STATUS_SUCCESS;
}

// Sets up the first chunk and sends it; the transfer is on the pipe's active
// list from here on.
NTSTATUS SendTransfer(ServiceTransfer* t, PUCHAR Buffer, ULONG Length)
{
    const NTSTATUS status = SetUpTransfer(t, Buffer, Length);
    if (!NT_SUCCESS(status)) return status;
    ClassDeviceContext* device = t->Base.Device;
    PipeEntry* entry = &device->PipeTable[t->Base.Pipe];
    KIRQL oldIrql;
    KeAcquireSpinLock(&entry->Lock, &oldIrql);
    InsertTailList(&entry->Active, &t->Base.Link);
    KeReleaseSpinLock(&entry->Lock, oldIrql);
    IoCallDriver(device->LowerDevice, t->Base.Irp);
    return STATUS_SUCCESS;
}

// After an alternate-setting change: the deferred transfer is sent again with
// the buffer position and the chunk size it was cancelled at.
NTSTATUS ReissueServiceTransfer(TransferContext* Transfer)
{
    ServiceTransfer* t = ServiceOf(Transfer);
    // A bounce chunk belongs to the caller's last Remaining bytes: never more.
    PUCHAR buffer = t->BounceUsed ? t->UserBuffer : t->Cursor;
    ULONG length = t->Chunk;
    if (t->BounceUsed && length > t->Remaining) length = t->Remaining;
    const NTSTATUS status = SendTransfer(t, buffer, length);
    if (!NT_SUCCESS(status)) FreeServiceTransfer(Transfer);
    return status;
}

enum class Outcome { Finished, NextChunk, Failed };

// A finished read: the still-button event (when asked for and the minidriver
// has device events), then the caller's completion.
VOID Finish(ServiceTransfer* t)
{
    ClassDeviceContext* device = t->Base.Device;
    if (t->SignalEvent && (device->ControlFlags & DeviceEvents) != 0) SignalStillEvent(device);
    if (t->Base.Completion != nullptr) {
        t->Base.Completion(MinidriverContextOf(device), t->Base.CompletionContext,
                           STATUS_MORE_PROCESSING_REQUIRED);
    }
}

NTSTATUS ServiceTransferCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* t = static_cast<ServiceTransfer*>(Context);
    ClassDeviceContext* device = t->Base.Device;
    PipeEntry* entry = &device->PipeTable[t->Base.Pipe];
    InterlockedDecrement(&t->Base.Outstanding);

    // Anything but success in either status is a failure: the two
    // cancellation statuses (USBD_STATUS_CANCELED, STATUS_CANCELLED) and any
    // other way a stack reports a cancellation alike.
    const USBD_STATUS usbd = t->Request->UrbHeader.Status;
    const NTSTATUS irpStatus = Irp->IoStatus.Status;
    const BOOLEAN failed = usbd != USBD_STATUS_SUCCESS || !NT_SUCCESS(irpStatus);

    Outcome outcome = Outcome::Failed;
    if (!failed) {
        outcome = AccountChunk(t, t->Request->UrbBulkOrInterruptTransfer.TransferBufferLength)
                      ? Outcome::Finished
                      : Outcome::NextChunk;
        if (outcome == Outcome::NextChunk) {
            if (t->Chunk > t->Remaining) t->Chunk = t->Remaining;
            if (ShapeChunk(t)) {
                PrepareChunk(t);
            } else {
                outcome = Outcome::Failed;  // no bounce buffer: the transfer ends here
            }
        }
    }

    // The event and the completion of a finished read come before it is set
    // up again (a repeating read) or leaves the active list (any other); a
    // read handed to a canceller instead hears STATUS_CANCELLED from it.
    const BOOLEAN repeat =
        outcome == Outcome::Finished && t->Repeat && ReadShared(&device->SurpriseRemoved) == 0;
    if (repeat) {
        Finish(t);
        if (NT_SUCCESS(SetUpTransfer(t, t->Cursor - t->Total, t->Total + t->Remaining))) {
            outcome = Outcome::NextChunk;  // the same read again, same buffer
        } else {
            outcome = Outcome::Failed;
        }
    }

    // Decide under the pipe lock: a canceller that marked the transfer gets it.
    KIRQL oldIrql;
    KeAcquireSpinLock(&entry->Lock, &oldIrql);
    if (t->Base.CancelWaiting & 1) {
        RemoveEntryList(&t->Base.Link);
        InitializeListHead(&t->Base.Link);
        KeSetEvent(&t->Base.CancelEvent, IO_NO_INCREMENT, FALSE);
        KeReleaseSpinLock(&entry->Lock, oldIrql);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (outcome != Outcome::NextChunk) {
        RemoveEntryList(&t->Base.Link);
        InitializeListHead(&t->Base.Link);
    }
    KeReleaseSpinLock(&entry->Lock, oldIrql);

    if (outcome == Outcome::NextChunk) {
        IoCallDriver(device->LowerDevice, Irp);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // Finished (off the list now: the pipe is free when the caller hears of
    // it) or failed (freed without a call).
    if (outcome == Outcome::Finished && !repeat) Finish(t);
    FreeServiceTransfer(&t->Base);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The pipe is busy while its active list is not empty.
BOOLEAN PipeBusy(PipeEntry* Entry)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&Entry->Lock, &oldIrql);
    const BOOLEAN busy = !IsListEmpty(&Entry->Active);
    KeReleaseSpinLock(&Entry->Lock, oldIrql);
    return busy;
}

NTSTATUS CheckEntry(ClassDeviceContext* Device, ULONG Pipe, PVOID Buffer, UCHAR Type)
{
    if (ReadShared(&Device->SurpriseRemoved) != 0) return STATUS_FILE_CLOSED;
    if (Device->PipeTable == nullptr || Device->InterfaceInfo == nullptr ||
        Pipe >= Device->PipeCount || Pipe >= Device->InterfaceInfo->NumberOfPipes) {
        return STATUS_INVALID_PARAMETER;
    }
    PipeEntry* entry = &Device->PipeTable[Pipe];
    if (entry->Type != Type || Buffer == nullptr || PipeBusy(entry))
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

VOID StartFromWorkItem(PVOID Parameter)
{
    PAGED_CODE();
    auto* t = static_cast<ServiceTransfer*>(Parameter);
    if (!NT_SUCCESS(SendTransfer(t, t->Cursor, t->Remaining))) FreeServiceTransfer(&t->Base);
}

NTSTATUS StartServiceTransfer(MinidriverContext* Context, ULONG Pipe, PVOID Buffer, ULONG Length,
                              CameraServiceCompletion* Completion, PVOID CompletionContext,
                              BOOLEAN Repeat, BOOLEAN SignalEvent)
{
    ClassDeviceContext* device = ClassDeviceContextOf(Context);
    ServiceTransfer* t = AllocateServiceTransfer(device, Pipe);
    if (t == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    t->Base.Completion = Completion;
    t->Base.CompletionContext = CompletionContext;
    t->Repeat = Repeat ? 1 : 0;
    t->SignalEvent = SignalEvent ? 1 : 0;
    t->DirectionIn = device->PipeTable[Pipe].DirectionIn ? 1 : 0;
    t->PacketSize = device->InterfaceInfo->Pipes[Pipe].MaximumPacketSize;
    if (t->PacketSize == 0) t->PacketSize = device->PipeTable[Pipe].MaximumPacketSize;
    if (t->PacketSize == 0) {
        FreeServiceTransfer(&t->Base);
        return STATUS_INVALID_PARAMETER;
    }

    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        const NTSTATUS status = SendTransfer(t, static_cast<PUCHAR>(Buffer), Length);
        if (!NT_SUCCESS(status)) FreeServiceTransfer(&t->Base);
        return status;
    }
    t->Cursor = static_cast<PUCHAR>(Buffer);
    t->Remaining = Length;
    ExInitializeWorkItem(&t->StartItem, StartFromWorkItem, t);
    ExQueueWorkItem(&t->StartItem, DelayedWorkQueue);
    return STATUS_PENDING;
}

}  // namespace

NTSTATUS EventPipeRead(MinidriverContext* Context, ULONG PipeIndex, PVOID Buffer, ULONG Length,
                       CameraServiceCompletion* Completion, PVOID CompletionContext, BOOLEAN Repeat)
{
    ClassDeviceContext* device = ClassDeviceContextOf(Context);
    NTSTATUS status = CheckEntry(device, PipeIndex, Buffer, UsbdPipeTypeInterrupt);
    if (!NT_SUCCESS(status)) return status;
    if (Length < device->PipeTable[PipeIndex].MaximumPacketSize) return STATUS_INVALID_PARAMETER;
    return StartServiceTransfer(Context, PipeIndex, Buffer, Length, Completion, CompletionContext,
                                Repeat, TRUE);
}

NTSTATUS PipeTransfer(MinidriverContext* Context, ULONG PipeIndex, PVOID Buffer, ULONG Length,
                      CameraServiceCompletion* Completion, PVOID CompletionContext)
{
    ClassDeviceContext* device = ClassDeviceContextOf(Context);
    NTSTATUS status = CheckEntry(device, PipeIndex, Buffer, UsbdPipeTypeBulk);
    if (!NT_SUCCESS(status)) return status;
    return StartServiceTransfer(Context, PipeIndex, Buffer, Length, Completion, CompletionContext,
                                FALSE, FALSE);
}

NTSTATUS CancelPipeTransfer(MinidriverContext* Context, ULONG PipeIndex)
{
    ClassDeviceContext* device = ClassDeviceContextOf(Context);
    if (device->PipeTable == nullptr || PipeIndex >= device->PipeCount) {
        return STATUS_INVALID_PARAMETER;
    }
    PipeEntry* entry = &device->PipeTable[PipeIndex];
    if (!PipeBusy(entry)) return STATUS_SUCCESS;
    if ((entry->Type != UsbdPipeTypeBulk && entry->Type != UsbdPipeTypeInterrupt) ||
        KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        return STATUS_INVALID_PARAMETER;
    }
    return CancelPipeTransfers(device, PipeIndex, FALSE);
}
