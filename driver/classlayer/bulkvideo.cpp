// The bulk video engine: a stream whose video pipe is a bulk IN pipe reads
// one whole raw frame per bulk read into a frame buffer of its own, in chunks
// the pipe accepts (at most MaximumTransferSize, whole packets; a last rest
// shorter than a packet lands in a one-packet bounce buffer and only the
// bytes the frame buffer still has room for are copied out). A short or
// zero-length packet ends the frame early. The frame work item then hands
// the frame to the oldest waiting read request through ProcessRawVideoFrame
// (the frame has no packet framing: packet count 0), or, when no request
// comes within the wait, drops it with the dropped-frame notice, and starts
// the next read on the other frame buffer.
//
// One frame read is in flight per stream at a time: the next starts only
// from the work item, so the work item and the completion routine never
// touch the same context at once. A read stays on its pipe's active list
// from submission until it is finished, failed or parked; Outstanding drops
// to 0 as the completion's last touch of the context, the anchor's InRoutine
// covers the routine until it returns, and BulkWorkPending covers the work
// item, so a stream with all three at 0 is idle: nothing of it is in flight
// or about to be sent.
//
// The completion context is the transfer's anchor, not the context itself
// (which lives in the stream extension and goes with the stream object): a
// read the USB stack never gives back is orphaned at unprepare, its request
// block, buffers and IRP are kept, and its late completion touches nothing
// but the anchor.
//
// Everything (buffers, requests, bounce buffers, IRPs, the work item) is
// allocated at prepare; the streaming path allocates nothing.
#include "driver/classlayer/streams.h"

namespace {

constexpr ULONG kRequestBytes = 128;
// How long a finished frame waits for a read request before it is dropped.
constexpr LONGLONG kReadWait = -100000;     // 10 ms, relative
constexpr LONGLONG kPollInterval = -20000;  // 2 ms
constexpr ULONG kIdlePolls = 4000;          // x 2 ms = 8 s

inline MinidriverContext* Ctx(ClassDeviceContext* Device)
{
    return MinidriverContextOf(Device);
}

VOID Delay(LONGLONG Interval)
{
    LARGE_INTEGER interval;
    interval.QuadPart = Interval;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

IO_COMPLETION_ROUTINE BulkReadCompletion;
VOID BulkFrameWork(PVOID Parameter);
NTSTATUS ReissueBulkRead(TransferContext* Transfer);

// Points an IN chunk shorter than a packet at the bounce buffer and cuts the
// chunk to whole packets.
VOID ShapeChunk(TransferContext* t)
{
    const ULONG packet = t->DataPacketSize;
    if (t->Chunk < packet) {
        t->BounceUsed = 1;
        t->UserBuffer = t->Cursor;
        t->Cursor = t->BounceBuffer;
        t->Chunk = packet;
    }
    t->Chunk -= t->Chunk % packet;
}

// Request and IRP for the chunk in flight.
VOID PrepareChunk(TransferContext* t)
{
    RtlZeroMemory(t->Request, kRequestBytes);
    auto& bulk = t->Request->UrbBulkOrInterruptTransfer;
    bulk.Hdr.Length = kRequestBytes;
    bulk.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    bulk.PipeHandle = t->Device->InterfaceInfo->Pipes[t->Pipe].PipeHandle;
    bulk.TransferFlags = USBD_SHORT_TRANSFER_OK | USBD_TRANSFER_DIRECTION_IN;
    bulk.TransferBufferLength = t->Chunk;
    bulk.TransferBuffer = t->Cursor;
    bulk.TransferBufferMDL = nullptr;
    bulk.UrbLink = nullptr;

    PIRP irp = t->Irp;
    IoReuseIrp(irp, STATUS_SUCCESS);  // Cancel cleared
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = t->Request;
    IoSetCompletionRoutine(irp, BulkReadCompletion, t->Anchor, TRUE, TRUE, TRUE);
    InterlockedExchange(&t->Outstanding, 1);
}

// The read is over for now: off the active list (a canceller may have taken
// it off already), then Outstanding 0 as the last touch of the context.
VOID Park(TransferContext* t)
{
    UnlinkActiveTransfer(&t->Device->PipeTable[t->Pipe], t);
    InterlockedExchange(&t->Outstanding, 0);
}

// Sends the chunk PrepareChunk set up. The context is on the active list
// (added here for a first chunk, kept there for a later one) until its
// completion parks it. STATUS_DEVICE_DATA_ERROR without sending once the
// device is gone; a send that is not pending marks the stream restart
// needed (its completion has run then, or runs later).
NTSTATUS SendChunk(TransferContext* t, BOOLEAN First)
{
    ClassDeviceContext* device = t->Device;
    StreamContext* stream = t->Stream;
    if (First) {
        PipeEntry* entry = &device->PipeTable[t->Pipe];
        KIRQL oldIrql;
        KeAcquireSpinLock(&entry->Lock, &oldIrql);
        InsertTailList(&entry->Active, &t->Link);
        KeReleaseSpinLock(&entry->Lock, oldIrql);
    }
    if (ReadShared(&device->DeviceState) == DeviceStateGone ||
        ReadShared(&device->SurpriseRemoved) != 0) {
        WriteShared(&stream->RestartNeeded, 1);
        Park(t);
        return STATUS_DEVICE_DATA_ERROR;
    }
    if (IoCallDriver(t->LowerDevice, t->Irp) != STATUS_PENDING) {
        WriteShared(&stream->RestartNeeded, 1);
    }
    return STATUS_SUCCESS;
}

// A frame read into context Index's buffer, from its start.
NTSTATUS StartBulkRead(StreamContext* Stream, ULONG Index)
{
    TransferContext* t = &Stream->Transfers[Index];
    const ULONG maximumTransfer = t->Device->InterfaceInfo->Pipes[t->Pipe].MaximumTransferSize;
    t->BounceUsed = 0;
    t->Remaining = t->Chunk = t->BufferSize;
    t->Cursor = t->UserBuffer = t->Buffer;
    t->Total = 0;
    if (maximumTransfer != 0 && t->Chunk > maximumTransfer) t->Chunk = maximumTransfer;
    ShapeChunk(t);
    PrepareChunk(t);
    return SendChunk(t, TRUE);
}

// After an alternate-setting change: the frame read that was cancelled is
// lost (the device flushed it with the abort); a new one starts from the
// start of the same buffer.
NTSTATUS ReissueBulkRead(TransferContext* Transfer)
{
    StreamContext* stream = Transfer->Stream;
    if (ReadShared(&stream->Streaming) == 0 || ReadShared(&stream->BulkStopping) != 0) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = StartBulkRead(stream, static_cast<ULONG>(Transfer - stream->Transfers));
    if (!NT_SUCCESS(status)) WriteShared(&stream->RestartNeeded, 1);
    return status;
}

// One chunk of a read that was not given up came back.
VOID BulkChunkDone(TransferContext* t, PIRP Irp)
{
    StreamContext* stream = t->Stream;

    if (ReadShared(&stream->Streaming) == 0) {
        WriteShared(&stream->RestartNeeded, 1);
        Park(t);
        return;
    }
    if (ReadShared(&stream->BulkStopping) != 0 ||
        (ReadShared(&stream->Flags) & StreamStopRequested) != 0) {
        Park(t);
        return;
    }

    const USBD_STATUS usbd = t->Request->UrbHeader.Status;
    const NTSTATUS irpStatus = Irp->IoStatus.Status;
    if (usbd != USBD_STATUS_SUCCESS || !NT_SUCCESS(irpStatus)) {
        // A cancellation (by an abort or a canceller) leaves the stream as it
        // is; any other failure, other ways of reporting a cancellation
        // included, is an error the watchdog recovers from with a restart.
        const BOOLEAN cancelled = usbd == USBD_STATUS_CANCELED || irpStatus == STATUS_CANCELLED;
        if (!cancelled) WriteShared(&stream->RestartNeeded, 1);
        Park(t);
        return;
    }

    // A bounce chunk fills only what the frame buffer still has room for.
    if (AccountChunk(t, t->Request->UrbBulkOrInterruptTransfer.TransferBufferLength)) {
        // The frame is read: the work item takes it from here. It is counted
        // before the read parks, so the stream never looks idle in between.
        InterlockedIncrement(&stream->BulkWorkPending);
        ExQueueWorkItem(&stream->BulkItem, DelayedWorkQueue);
        Park(t);
        return;
    }

    if (t->Chunk > t->Remaining) t->Chunk = t->Remaining;
    ShapeChunk(t);
    PrepareChunk(t);
    SendChunk(t, FALSE);
}

// Any IRQL up to DISPATCH_LEVEL. The IRP belongs to the read and is reused:
// never completed upward.
NTSTATUS BulkReadCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* anchor = static_cast<TransferAnchor*>(Context);
    InterlockedIncrement(&anchor->InRoutine);
    // Given up at unprepare: the stream may be gone. Touch nothing.
    if (ReadShared(&anchor->Orphaned) == 0) BulkChunkDone(anchor->Transfer, Irp);
    InterlockedDecrement(&anchor->InRoutine);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// DelayedWorkQueue, PASSIVE_LEVEL: one finished frame read.
VOID BulkFrameWork(PVOID Parameter)
{
    PAGED_CODE();

    auto* stream = static_cast<StreamContext*>(Parameter);
    ClassDeviceContext* device = stream->Device;
    TransferContext* t = &stream->Transfers[stream->BulkIndex];
    const ULONG received = t->Total;
    const ULONG n = stream->StreamNumber;

    PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&stream->PendingQueue, &stream->PendingLock);
    if (entry == nullptr) {
        Delay(kReadWait);
        entry = ExInterlockedRemoveHeadList(&stream->PendingQueue, &stream->PendingLock);
    }
    if (entry != nullptr) {
        FrameRequest* request = CONTAINING_RECORD(entry, FrameRequest, Link);
        request->StreamNumber = n;
        device->Callbacks.NewVideoFrame(Ctx(device), FrameAreaOf(request), n, &request->Length);
        PKSSTREAM_HEADER header = request->Srb->CommandData.DataBufferArray;
        header->OptionsFlags = 0;
        ULONG dataUsed = received;
        const NTSTATUS status = device->Callbacks.ProcessRawVideoFrame(
            device->LowerDevice, Ctx(device), FrameAreaOf(request), header->Data,
            header->FrameExtent, t->Buffer, request->BufferSize, 0, &dataUsed, received, n);
        // Never more than the client's buffer holds, whatever the callback says.
        if (dataUsed > header->FrameExtent) dataUsed = header->FrameExtent;
        CompleteFrameRequest(stream, request, status, dataUsed);
    } else {
        // No read request came in time: the frame is dropped, and the
        // minidriver hears of it. The result means nothing.
        device->Callbacks.ProcessRawVideoFrame(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0,
                                               nullptr, 0, 0);
    }

    stream->BulkIndex ^= 1;
    if (ReadShared(&stream->BulkStopping) == 0 && ReadShared(&stream->Streaming) != 0) {
        if (!NT_SUCCESS(StartBulkRead(stream, stream->BulkIndex))) {
            WriteShared(&stream->RestartNeeded, 1);
        }
    }
    // Last touch of the stream: a stop or close may go on once this is 0.
    InterlockedDecrement(&stream->BulkWorkPending);
}

// Polls until the stream has nothing in flight and no work item, at most 8 s.
BOOLEAN WaitBulkIdle(StreamContext* Stream)
{
    for (ULONG i = 0; i < kIdlePolls && !StreamTransfersIdle(Stream); ++i) Delay(kPollInterval);
    return StreamTransfersIdle(Stream);
}

}  // namespace

NTSTATUS AllocateBulkTransfer(ClassDeviceContext* Device, StreamContext* Stream, ULONG Index)
{
    PAGED_CODE();

    TransferContext* t = &Stream->Transfers[Index];
    RtlZeroMemory(t, sizeof(*t));
    const ULONG pipe = static_cast<ULONG>(Stream->VideoPipe);
    const ULONG packet = Device->InterfaceInfo->Pipes[pipe].MaximumPacketSize;
    if (packet == 0) return STATUS_DEVICE_DATA_ERROR;

    t->Signature = TRANSFER_CONTEXT_SIGNATURE;
    t->Device = Device;
    t->Stream = Stream;
    t->Pipe = pipe;
    t->LowerDevice = Device->LowerDevice;
    t->CompanionIrp = NO_COMPANION_IRP;
    t->DataPacketSize = packet;
    t->Reissue = ReissueBulkRead;
    t->Release = nullptr;
    InitializeListHead(&t->Link);
    KeInitializeEvent(&t->CancelEvent, NotificationEvent, FALSE);

    t->BufferSize = Stream->RawFrameSize;
    t->Buffer = PoolGet(Device, Stream->RawFrameSize);
    auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(
        NonPagedPool, kTransferAnchorBytes + kRequestBytes, LUMACAP_POOL_TAG));
    if (block != nullptr) {
        RtlZeroMemory(block, kTransferAnchorBytes + kRequestBytes);
        t->RequestBlock = block;
        t->Anchor = reinterpret_cast<TransferAnchor*>(block);
        t->Anchor->Transfer = t;
        t->Request = reinterpret_cast<PURB>(block + kTransferAnchorBytes);
    }
    // Allocated now rather than on first need: a frame's last bytes then
    // never depend on memory being available while streaming.
    t->BounceBuffer =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, packet, LUMACAP_POOL_TAG));
    t->Irp = IoAllocateIrp(Device->LowerDevice->StackSize, FALSE);
    if (t->Buffer == nullptr || t->RequestBlock == nullptr || t->BounceBuffer == nullptr ||
        t->Irp == nullptr) {
        FreeBulkTransfer(t);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (Index == 0) ExInitializeWorkItem(&Stream->BulkItem, BulkFrameWork, Stream);
    return STATUS_SUCCESS;
}

VOID FreeBulkTransfer(TransferContext* Transfer)
{
    if (Transfer->Buffer != nullptr) PoolPut(Transfer->Device, Transfer->Buffer);
    if (Transfer->Irp != nullptr) IoFreeIrp(Transfer->Irp);
    if (Transfer->RequestBlock != nullptr) {
        ExFreePoolWithTag(Transfer->RequestBlock, LUMACAP_POOL_TAG);
    }
    if (Transfer->BounceBuffer != nullptr) {
        ExFreePoolWithTag(Transfer->BounceBuffer, LUMACAP_POOL_TAG);
    }
    RtlZeroMemory(Transfer, sizeof(*Transfer));
}

NTSTATUS StartBulkStreaming(ClassDeviceContext* Device, StreamContext* Stream)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Device);

    const LONG wasStreaming = ReadShared(&Stream->Streaming);
    WriteShared(&Stream->BulkStopping, 0);
    Stream->BulkIndex = 0;
    // Streaming before the read goes out: its completion may come at once.
    WriteShared(&Stream->Streaming, 1);
    const NTSTATUS status = StartBulkRead(Stream, 0);
    if (!NT_SUCCESS(status)) WriteShared(&Stream->Streaming, wasStreaming);
    return status;
}

NTSTATUS StopBulkStreaming(ClassDeviceContext* Device, StreamContext* Stream)
{
    PAGED_CODE();

    WriteShared(&Stream->BulkStopping, 1);
    // A frame work item in progress finishes first (it waits at most the
    // read wait); it starts no read now.
    for (ULONG i = 0; i < kIdlePolls && ReadShared(&Stream->BulkWorkPending) != 0; ++i) {
        Delay(kPollInterval);
    }
    NTSTATUS status = CancelPipeTransfers(Device, static_cast<ULONG>(Stream->VideoPipe), FALSE);
    // A chunk sent by a completion that ran as the stop began is called back
    // too: nothing may stay in flight once the stream is not streaming.
    if (!StreamTransfersIdle(Stream)) {
        PipeRequest(Device, Stream, TRUE);
        if (!WaitBulkIdle(Stream)) {
            DbgPrint("lumacap: stream %u bulk read still in flight after its stop\n",
                     static_cast<unsigned>(Stream->StreamNumber));
            if (NT_SUCCESS(status)) status = STATUS_TIMEOUT;
        }
    }
    return status;
}

VOID ReleaseBulkTransfers(ClassDeviceContext* Device, StreamContext* Stream)
{
    PAGED_CODE();

    if (!StreamTransfersIdle(Stream)) {
        WriteShared(&Stream->BulkStopping, 1);
        PipeRequest(Device, Stream, TRUE);
        WaitBulkIdle(Stream);
    }
    for (ULONG k = 0; k < MAX_TRANSFERS_PER_STREAM; ++k) {
        TransferContext* t = &Stream->Transfers[k];
        if (t->Signature != TRANSFER_CONTEXT_SIGNATURE) continue;
        if (ReadShared(&t->Outstanding) != 0) {
            // The USB stack never gave it back: given up. Its request block,
            // buffers and IRP are kept (the stack may still write into them),
            // a completion running now finishes first, and a later one finds
            // the anchor orphaned. The context itself goes with the stream.
            InterlockedExchange(&t->Anchor->Orphaned, 1);
            while (ReadShared(&t->Anchor->InRoutine) != 0) Delay(kPollInterval);
            UnlinkActiveTransfer(&Device->PipeTable[t->Pipe], t);
            Stream->KeptTransfers += 1;
            DbgPrint("lumacap: stream %u bulk transfer %u kept, the USB stack never returned it\n",
                     static_cast<unsigned>(Stream->StreamNumber), static_cast<unsigned>(k));
            RtlZeroMemory(t, sizeof(*t));
            continue;
        }
        // A routine that has parked the read may still be on its way out.
        while (ReadShared(&t->Anchor->InRoutine) != 0) Delay(kPollInterval);
        FreeBulkTransfer(t);
    }
}
