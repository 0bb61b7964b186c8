// The isochronous streaming engine: a fixed set of IN transfers kept in flight
// on a stream's video pipe, the packet walk through the minidriver's
// ProcessUsbPacket into the raw buffer of the request being filled, the
// handover of finished frames, and the 1 ms resubmission.
//
// A transfer is busy while one of its IRPs is with the USB stack
// (Outstanding), while its completion routine runs (Anchor->InRoutine) and
// while its resubmission is pending (ResubmitPending). Each of these is set
// before the previous one is cleared, so a transfer never looks idle while it
// is about to be sent again: the watchdog finishes a stop only once every
// transfer is idle, and unprepare frees only idle transfers.
#include "driver/classlayer/streams.h"

BOOLEAN HighSpeedMode = FALSE;
ULONG PacketsPerTransfer = 32;
ULONG TransfersPerStream = 2;

namespace {

// 1 ms, relative, in 100 ns units.
constexpr LONGLONG kResubmitDelay = -10000;

// Frames between the current frame and the first transfer's start frame.
constexpr ULONG kStartFrameLead = 10;

inline PUSBD_ISO_PACKET_DESCRIPTOR IsoPacket(PURB Urb, ULONG Index)
{
    return &Urb->UrbIsochronousTransfer.IsoPacket[0] + Index;
}

inline BOOLEAN HasCompanion(const TransferContext* Transfer)
{
    return Transfer->CompanionIrp != NO_COMPANION_IRP && Transfer->CompanionIrp != nullptr;
}

// Builds an isochronous IN request of PacketCount packets, packet i at
// i x Stride in Area, over a zeroed request.
VOID BuildIsoRequest(PURB Urb, USBD_PIPE_HANDLE Pipe, PUCHAR Area, ULONG Stride, ULONG PacketCount)
{
    const ULONG bytes = GET_ISO_URB_SIZE(PacketCount);
    RtlZeroMemory(Urb, bytes);
    _URB_ISOCH_TRANSFER& iso = Urb->UrbIsochronousTransfer;
    iso.Hdr.Length = static_cast<USHORT>(bytes);
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = Pipe;
    iso.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
    iso.TransferBufferLength = PacketCount * Stride;
    iso.TransferBuffer = Area;
    iso.TransferBufferMDL = nullptr;
    iso.UrbLink = nullptr;
    iso.NumberOfPackets = PacketCount;
    for (ULONG i = 0; i < PacketCount; ++i) IsoPacket(Urb, i)->Offset = i * Stride;
}

IO_COMPLETION_ROUTINE IsoTransferCompletion;
KDEFERRED_ROUTINE IsoResubmitDpc;

VOID SetUpIrp(TransferContext* Transfer, PIRP Irp, PURB Urb)
{
    IoReuseIrp(Irp, STATUS_SUCCESS);  // Cancel cleared, stack rewound
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
    IoSetCompletionRoutine(Irp, IsoTransferCompletion, Transfer->Anchor, TRUE, TRUE, TRUE);
}

// Rebuilds both requests (the stack wrote lengths and statuses into them) and
// sets up both IRPs for the next submission.
VOID RebuildTransfer(TransferContext* Transfer)
{
    ClassDeviceContext* device = Transfer->Device;
    StreamContext* stream = Transfer->Stream;
    const ULONG packets = Transfer->PacketCount;
    if (HasCompanion(Transfer)) {
        // One byte per packet: the companion area holds no more, whatever the
        // pipe's MaximumPacketSize says.
        BuildIsoRequest(Transfer->CompanionRequest,
                        device->InterfaceInfo->Pipes[stream->CompanionPipe].PipeHandle,
                        Transfer->CompanionArea, 1, packets);
        SetUpIrp(Transfer, Transfer->CompanionIrp, Transfer->CompanionRequest);
    }
    RtlZeroMemory(Transfer->CompanionArea, packets);
    BuildIsoRequest(Transfer->DataRequest,
                    device->InterfaceInfo->Pipes[stream->VideoPipe].PipeHandle, Transfer->DataArea,
                    Transfer->DataPacketSize, packets);
    SetUpIrp(Transfer, Transfer->DataIrp, Transfer->DataRequest);
}

// Sends one transfer (its IRPs set up). Any IRQL up to DISPATCH_LEVEL.
// Outstanding counts exactly the IRPs handed to the stack: an IRP not sent
// (device gone, or the companion refused) is taken off again here, since no
// completion will ever account for it.
NTSTATUS SubmitTransfer(TransferContext* Transfer, BOOLEAN Asap, ULONG StartFrame)
{
    ClassDeviceContext* device = Transfer->Device;
    StreamContext* stream = Transfer->Stream;
    const BOOLEAN companion = HasCompanion(Transfer);

    RtlZeroMemory(Transfer->CompanionArea, Transfer->PacketCount);
    PURB requests[2] = {Transfer->DataRequest, companion ? Transfer->CompanionRequest : nullptr};
    for (PURB urb : requests) {
        if (urb == nullptr) continue;
        _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
        if (Asap) {
            iso.TransferFlags |= USBD_START_ISO_TRANSFER_ASAP;
        } else {
            iso.TransferFlags &= ~static_cast<ULONG>(USBD_START_ISO_TRANSFER_ASAP);
            iso.StartFrame = StartFrame;
        }
    }

    InterlockedExchange(&Transfer->Outstanding, companion ? 2 : 1);

    if (ReadShared(&device->DeviceState) == DeviceStateGone) {
        InterlockedExchange(&Transfer->Outstanding, 0);
        WriteShared(&stream->RestartNeeded, 1);
        return STATUS_DEVICE_DATA_ERROR;
    }
    if (companion) {
        NTSTATUS status = IoCallDriver(Transfer->LowerDevice, Transfer->CompanionIrp);
        if (status != STATUS_PENDING) {
            // The companion IRP completed (and was counted off); the data IRP
            // is not sent.
            WriteShared(&stream->RestartNeeded, 1);
            InterlockedDecrement(&Transfer->Outstanding);
            return status;
        }
    }
    NTSTATUS status = IoCallDriver(Transfer->LowerDevice, Transfer->DataIrp);
    if (status != STATUS_PENDING) {
        WriteShared(&stream->RestartNeeded, 1);
        return status;
    }
    return STATUS_SUCCESS;
}

// The target: the still stream's current request if the still stream is open
// and has one, else the capture stream's. Stream spin lock held.
FrameRequest* WalkTarget(ClassDeviceContext* Device, StreamContext* Owner)
{
    StreamContext* still = Device->Streams[STILL_STREAM];
    if (still != nullptr && still != Owner && still->CurrentRequest != nullptr) {
        return still->CurrentRequest;
    }
    return Owner->CurrentRequest;
}

StreamContext* StreamOfRequest(ClassDeviceContext* Device, FrameRequest* Request)
{
    const ULONG number = Request->Srb->StreamObject->StreamNumber;
    return number < 2 ? Device->Streams[number] : nullptr;
}

// Appends N payload bytes to Target when they fit; payload that does not fit
// is dropped without counting.
inline VOID AppendPayload(FrameRequest* Target, const UCHAR* Payload, ULONG N)
{
    if (Target->WriteOffset + N > Target->BufferSize || Target->WriteOffset + N < N) return;
    RtlCopyMemory(Target->Buffer + Target->WriteOffset, Payload, N);
    Target->PacketCount += 1;
    Target->ReceivedBytes += N;
    Target->WriteOffset += N;
}

// A packet ended the frame of Target (or of nobody). Hands Target over and
// makes the next waiting request current; Payload/N is the packet's payload,
// which belongs to the next frame. DISPATCH_LEVEL, Owner's spin lock held.
VOID FinishFrame(ClassDeviceContext* Device, StreamContext* Owner, FrameRequest* Target,
                 ULONG PacketFlags, const UCHAR* Payload, ULONG N)
{
    StreamContext* still = Device->Streams[STILL_STREAM];
    StreamContext* capture = Device->Streams[CAPTURE_STREAM];

    if (Target != nullptr) {
        StreamContext* targetStream = StreamOfRequest(Device, Target);
        if (targetStream != nullptr) targetStream->CurrentRequest = nullptr;
        if (Owner->StillButtonMark != 0) {
            Owner->StillButtonMark = 0;
            HandOverFrame(Owner, Target, TRUE);
        } else if (Target->Srb->StreamObject->StreamNumber == CAPTURE_STREAM) {
            // Bad or not: the frame thread completes a bad frame empty.
            HandOverFrame(capture != nullptr ? capture : Owner, Target, FALSE);
        } else if (Target->Bad != 0 && still != nullptr) {
            // A bad still frame waits for a later still frame.
            Target->Bad = 0;
            ExInterlockedInsertHeadList(&still->PendingQueue, &Target->Link, &still->PendingLock);
        } else {
            HandOverFrame(still != nullptr ? still : Owner, Target, FALSE);
        }
    }

    StreamContext* source = (PacketFlags & PACKET_FLAG_NEXT_IS_STILL) != 0 ? still : capture;
    if (source == nullptr) return;  // that stream is not open: the payload goes nowhere
    PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&source->PendingQueue, &source->PendingLock);
    if (entry == nullptr) return;  // dropped until a request waits and a frame ends

    FrameRequest* next = CONTAINING_RECORD(entry, FrameRequest, Link);
    StreamContext* nextStream = StreamOfRequest(Device, next);
    if (nextStream == nullptr) nextStream = source;
    nextStream->CurrentRequest = next;
    next->WriteOffset = 0;
    next->PacketCount = 0;
    next->ReceivedBytes = 0;
    next->Bad = 0;
    next->Length = next->BufferSize;
    Device->Callbacks.NewVideoFrame(MinidriverContextOf(Device), FrameAreaOf(next),
                                    nextStream->StreamNumber, &next->Length);
    if (N > 0) AppendPayload(next, Payload, N);
}

// Walks every packet of a completed transfer. DISPATCH_LEVEL (bus thread).
VOID WalkPackets(TransferContext* Transfer)
{
    ClassDeviceContext* device = Transfer->Device;
    StreamContext* owner = Transfer->Stream;
    MinidriverContext* ctx = MinidriverContextOf(device);
    MinidriverProcessUsbPacket* processPacket = device->Callbacks.ProcessUsbPacket;
    const ULONG stride = Transfer->DataPacketSize;

    KIRQL oldIrql;
    KeAcquireSpinLock(&owner->SpinLock, &oldIrql);
    for (ULONG i = 0; i < Transfer->PacketCount; ++i) {
        FrameRequest* target = WalkTarget(device, owner);
        PUSBD_ISO_PACKET_DESCRIPTOR packet = IsoPacket(Transfer->DataRequest, i);
        PUCHAR packetData = Transfer->DataArea + packet->Offset;
        Transfer->FrameComplete = 0;
        Transfer->PacketFlags = 0;
        Transfer->DataOffset = 0;
        ULONG n = processPacket(
            device->LowerDevice, ctx, target != nullptr ? FrameAreaOf(target) : nullptr,
            IsoPacket(Transfer->CompanionRequest, i), Transfer->CompanionArea + i, packet,
            packetData, &Transfer->FrameComplete, &Transfer->PacketFlags, &Transfer->DataOffset);
        // Payload is only ever taken from inside the packet's own area.
        if (Transfer->DataOffset > stride || n > stride - Transfer->DataOffset) n = 0;
        const UCHAR* payload = packetData + Transfer->DataOffset;

        if ((Transfer->PacketFlags & PACKET_FLAG_STILL_BUTTON) != 0) owner->StillButtonMark = 1;
        if ((Transfer->PacketFlags & PACKET_FLAG_BAD_FRAME) != 0 && target != nullptr) {
            target->Bad = 1;
        }
        if (Transfer->FrameComplete != 0) {
            FinishFrame(device, owner, target, Transfer->PacketFlags, payload, n);
        } else if (n > 0 && target != nullptr) {
            AppendPayload(target, payload, n);
        }
    }
    KeReleaseSpinLock(&owner->SpinLock, oldIrql);
}

// Either IRP of a transfer, at DISPATCH_LEVEL. The IRPs belong to the
// transfer and are reused: never completed upward.
NTSTATUS IsoTransferCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    auto* anchor = static_cast<TransferAnchor*>(Context);
    InterlockedIncrement(&anchor->InRoutine);
    if (ReadShared(&anchor->Orphaned) != 0) {
        // Given up long ago: its stream may be gone. Touch nothing.
        InterlockedDecrement(&anchor->InRoutine);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    TransferContext* transfer = anchor->Transfer;
    StreamContext* stream = transfer->Stream;
    if (ReadShared(&stream->Streaming) == 0) WriteShared(&stream->RestartNeeded, 1);
    const LONG left = InterlockedDecrement(&transfer->Outstanding);

    if (left == 0 &&
        (ReadShared(&stream->Flags) & (StreamStopRequested | StreamResetWaiting)) == 0 &&
        ReadShared(&stream->RestartNeeded) == 0) {
        const BOOLEAN failed =
            transfer->DataRequest->UrbHeader.Status != USBD_STATUS_SUCCESS ||
            (HasCompanion(transfer) &&
             transfer->CompanionRequest->UrbHeader.Status != USBD_STATUS_SUCCESS);
        if (failed) {
            // Parked; the restart aborts the pipe and starts every transfer again.
            WriteShared(&stream->RestartNeeded, 1);
            QueueStreamRestart(transfer->Device, stream);
        } else {
            WalkPackets(transfer);
            InterlockedIncrement(&transfer->ResubmitPending);
            LARGE_INTEGER due;
            due.QuadPart = kResubmitDelay;
            KeSetTimer(&transfer->ResubmitTimer, due, &transfer->ResubmitDpc);
        }
    }
    // Otherwise the transfer stays parked: the watchdog settles the stream.

    InterlockedDecrement(&anchor->InRoutine);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// DISPATCH_LEVEL, 1 ms after a completion walked its packets.
VOID IsoResubmitDpc(PKDPC Dpc, PVOID Context, PVOID SystemArgument1, PVOID SystemArgument2)
{
    auto* transfer = static_cast<TransferContext*>(Context);
    StreamContext* stream = transfer->Stream;
    if ((ReadShared(&stream->Flags) & (StreamStopRequested | StreamResetWaiting)) != 0 ||
        ReadShared(&stream->RestartNeeded) != 0 || ReadShared(&stream->Streaming) == 0) {
        // A stop, reset or restart began during the delay: park here instead
        // of sending a transfer nobody waits for.
        InterlockedDecrement(&transfer->ResubmitPending);
        return;
    }
    RebuildTransfer(transfer);
    SubmitTransfer(transfer, TRUE, 0);
    // Only now: a stop that saw no resubmission pending aborts after this
    // send, so the abort catches it.
    InterlockedDecrement(&transfer->ResubmitPending);
}

}  // namespace

VOID SetTransferGeometry(BOOLEAN HighSpeed)
{
    HighSpeedMode = HighSpeed;
    PacketsPerTransfer = HighSpeed ? 256 : 32;
    TransfersPerStream = HighSpeed ? 4 : 2;
}

BOOLEAN StreamTransfersIdle(StreamContext* Stream)
{
    // A bulk stream's frame work item may still start a read.
    if (ReadShared(&Stream->BulkWorkPending) != 0) return FALSE;
    for (ULONG k = 0; k < TransfersPerStream && k < MAX_TRANSFERS_PER_STREAM; ++k) {
        TransferContext* transfer = &Stream->Transfers[k];
        if (transfer->Signature != TRANSFER_CONTEXT_SIGNATURE) continue;
        if (ReadShared(&transfer->Outstanding) != 0 || ReadShared(&transfer->ResubmitPending) != 0)
            return FALSE;
        if (transfer->Anchor != nullptr && ReadShared(&transfer->Anchor->InRoutine) != 0)
            return FALSE;
    }
    return TRUE;
}

// PASSIVE_LEVEL, stream prepare (stream-state semaphore held).
NTSTATUS AllocateIsoTransfer(ClassDeviceContext* Device, StreamContext* Stream, ULONG Index)
{
    PAGED_CODE();

    TransferContext* transfer = &Stream->Transfers[Index];
    NTSTATUS status = STATUS_SUCCESS;
    const ULONG packets = PacketsPerTransfer;
    const SIZE_T requestBytes = GET_ISO_URB_SIZE(packets);
    PUCHAR buffer = nullptr;
    PUCHAR block = nullptr;
    PIRP companionIrp = NO_COMPANION_IRP;
    PIRP dataIrp = nullptr;
    const CCHAR stackSize = Device->LowerDevice->StackSize;

    RtlZeroMemory(transfer, sizeof(*transfer));
    transfer->Device = Device;
    transfer->Stream = Stream;
    WriteShared(&transfer->Outstanding, 0);

    const ULONG packetSize = Device->InterfaceInfo->Pipes[Stream->VideoPipe].MaximumPacketSize;
    if (packetSize == 0) return STATUS_DEVICE_DATA_ERROR;

    const ULONG bufferSize = (packetSize + 1) * packets;
    buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bufferSize, LUMACAP_POOL_TAG));
    if (buffer == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    block = static_cast<PUCHAR>(ExAllocatePoolWithTag(
        NonPagedPool, kTransferAnchorBytes + 2 * requestBytes, LUMACAP_POOL_TAG));
    if (block == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    RtlZeroMemory(block, kTransferAnchorBytes + 2 * requestBytes);
    if (Stream->CompanionPipe != NO_PIPE) {
        companionIrp = IoAllocateIrp(stackSize, FALSE);
        if (companionIrp == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto Exit;
        }
        IoInitializeIrp(companionIrp, IoSizeOfIrp(stackSize), stackSize);
    }
    dataIrp = IoAllocateIrp(stackSize, FALSE);
    if (dataIrp == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    IoInitializeIrp(dataIrp, IoSizeOfIrp(stackSize), stackSize);

    transfer->Signature = TRANSFER_CONTEXT_SIGNATURE;
    transfer->BufferSize = bufferSize;
    transfer->CompanionArea = buffer;
    transfer->DataArea = buffer + packets;
    transfer->RequestBlock = block;
    transfer->Anchor = reinterpret_cast<TransferAnchor*>(block);
    transfer->Anchor->Transfer = transfer;
    transfer->CompanionRequest = reinterpret_cast<PURB>(block + kTransferAnchorBytes);
    transfer->DataRequest = reinterpret_cast<PURB>(block + kTransferAnchorBytes + requestBytes);
    transfer->CompanionIrp = companionIrp;
    transfer->DataIrp = dataIrp;
    transfer->DataPacketSize = packetSize;
    transfer->PacketCount = packets;
    transfer->LowerDevice = Device->LowerDevice;
    KeInitializeTimerEx(&transfer->ResubmitTimer, SynchronizationTimer);
    KeInitializeDpc(&transfer->ResubmitDpc, IsoResubmitDpc, transfer);
    RebuildTransfer(transfer);
    return STATUS_SUCCESS;

Exit:
    if (dataIrp != nullptr) IoFreeIrp(dataIrp);
    if (companionIrp != NO_COMPANION_IRP) IoFreeIrp(companionIrp);
    if (block != nullptr) ExFreePoolWithTag(block, LUMACAP_POOL_TAG);
    if (buffer != nullptr) ExFreePoolWithTag(buffer, LUMACAP_POOL_TAG);
    RtlZeroMemory(transfer, sizeof(*transfer));
    return status;
}

// PASSIVE_LEVEL, stream unprepare. The transfer is idle: nothing of it is
// with the USB stack and no resubmission is pending.
VOID FreeIsoTransfer(TransferContext* Transfer)
{
    PAGED_CODE();

    if (Transfer->Signature != TRANSFER_CONTEXT_SIGNATURE) return;
    KeCancelTimer(&Transfer->ResubmitTimer);
    if (HasCompanion(Transfer)) IoFreeIrp(Transfer->CompanionIrp);
    if (Transfer->DataIrp != nullptr) IoFreeIrp(Transfer->DataIrp);
    if (Transfer->CompanionArea != nullptr) {
        ExFreePoolWithTag(Transfer->CompanionArea, LUMACAP_POOL_TAG);
    }
    if (Transfer->RequestBlock != nullptr) {
        ExFreePoolWithTag(Transfer->RequestBlock, LUMACAP_POOL_TAG);
    }
    RtlZeroMemory(Transfer, sizeof(*Transfer));
}

// PASSIVE_LEVEL (KSSTATE_RUN, restart, pipe resume); the transfers are parked.
NTSTATUS StartIsoStreaming(ClassDeviceContext* Device, StreamContext* Stream, BOOLEAN Rebuild)
{
    PAGED_CODE();

    // StartFrame counts 1 ms frames; a transfer spans P of them at full speed
    // and P / 8 at high speed (one packet per 125 us microframe).
    const ULONG span = HighSpeedMode ? PacketsPerTransfer / 8 : PacketsPerTransfer;
    NTSTATUS status = STATUS_UNSUCCESSFUL;

    Stream->StartFrame = GetCurrentFrameNumber(Device) + kStartFrameLead;
    for (ULONG k = 0; k < TransfersPerStream && k < MAX_TRANSFERS_PER_STREAM; ++k) {
        TransferContext* transfer = &Stream->Transfers[k];
        if (transfer->Signature != TRANSFER_CONTEXT_SIGNATURE) {
            status = STATUS_DEVICE_DATA_ERROR;
            continue;
        }
        // A transfer the stack still holds (a stop that timed out) is never
        // sent a second time.
        if (ReadShared(&transfer->Outstanding) != 0 ||
            ReadShared(&transfer->ResubmitPending) != 0) {
            status = STATUS_DEVICE_BUSY;
            Stream->StartFrame += span;
            continue;
        }
        if (Rebuild) RebuildTransfer(transfer);
        status = SubmitTransfer(transfer, FALSE, Stream->StartFrame);
        Stream->StartFrame += span;
    }
    if (status == STATUS_SUCCESS) WriteShared(&Stream->Streaming, 1);
    return status;
}
