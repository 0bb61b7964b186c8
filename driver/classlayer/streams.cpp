// Stream objects and their states: the class part of SRB_OPEN_STREAM and
// SRB_CLOSE_STREAM, preparation (bandwidth, capture start, transfer contexts,
// frame thread, watchdog) and its undoing, the stream control requests
// (KSSTATE changes, allocator framing, dropped frames, master clock) and the
// start and stop of the isochronous and bulk engines.
//
// The stream-state semaphore serialises prepare, unprepare, start, stop, the
// open initialisation, the close drain, StreamRestart and the port-status
// query across both streams of a device. Code holding it never takes it again.
#include "driver/classlayer/streams.h"

namespace {

// Bound of each wait of a stop: the watchdog's handshake, and after it the
// wait for transfers the USB stack has not given back yet.
constexpr LONGLONG kStopTimeLimit = -80000000;  // 8 s, relative
constexpr ULONG kStopReturnPolls = 800;         // x 10 ms
constexpr LONGLONG kPollInterval = -100000;     // 10 ms
constexpr LONGLONG kGatePollInterval = -20000;  // 2 ms
constexpr LONGLONG kResubmitPoll = -5000;       // 0.5 ms
constexpr ULONG kResubmitPolls = 100;

constexpr ULONG kAllocatorRequirements = KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY |
                                         KSALLOCATOR_REQUIREMENTF_INPLACE_MODIFIER |
                                         KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY;

inline MinidriverContext* Ctx(ClassDeviceContext* Device)
{
    return MinidriverContextOf(Device);
}

VOID TakeStreamState(ClassDeviceContext* Device)
{
    KeWaitForSingleObject(&Device->StreamStateSemaphore, Executive, KernelMode, FALSE, nullptr);
}

VOID ReleaseStreamState(ClassDeviceContext* Device)
{
    KeReleaseSemaphore(&Device->StreamStateSemaphore, IO_NO_INCREMENT, 1, FALSE);
}

VOID Delay(LONGLONG Interval)
{
    LARGE_INTEGER interval;
    interval.QuadPart = Interval;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

BOOLEAN ResubmissionPending(StreamContext* Stream)
{
    for (ULONG k = 0; k < MAX_TRANSFERS_PER_STREAM; ++k) {
        if (ReadShared(&Stream->Transfers[k].ResubmitPending) != 0) return TRUE;
    }
    return FALSE;
}

// The video info header inside a KS_DATAFORMAT_VIDEOINFOHEADER-style format,
// or null when the format is too short to hold it (biSize included).
PKS_VIDEOINFOHEADER VideoInfoOfFormat(PKSDATAFORMAT Format, ULONG* Bytes)
{
    if (Format == nullptr ||
        Format->FormatSize < sizeof(KSDATAFORMAT) + sizeof(KS_VIDEOINFOHEADER)) {
        return nullptr;
    }
    auto* info = reinterpret_cast<PKS_VIDEOINFOHEADER>(Format + 1);
    const ULONG bytes = offsetof(KS_VIDEOINFOHEADER, bmiHeader) + info->bmiHeader.biSize;
    if (info->bmiHeader.biSize < sizeof(KS_BITMAPINFOHEADER) ||
        Format->FormatSize - sizeof(KSDATAFORMAT) < bytes) {
        return nullptr;
    }
    *Bytes = bytes;
    return info;
}

// A copy of a format's video info header (48 + biSize bytes), or null.
PKS_VIDEOINFOHEADER CopyVideoInfo(PKSDATAFORMAT Format, NTSTATUS* Status)
{
    ULONG bytes = 0;
    PKS_VIDEOINFOHEADER source = VideoInfoOfFormat(Format, &bytes);
    if (source == nullptr) {
        *Status = STATUS_INVALID_PARAMETER;
        return nullptr;
    }
    auto* copy = static_cast<PKS_VIDEOINFOHEADER>(
        ExAllocatePoolWithTag(NonPagedPool, bytes, LUMACAP_POOL_TAG));
    if (copy == nullptr) {
        *Status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    RtlCopyMemory(copy, source, bytes);
    *Status = STATUS_SUCCESS;
    return copy;
}

VOID PublishVideoInfo(StreamContext* Stream, PKS_VIDEOINFOHEADER Info)
{
    Stream->VideoInfo = Info;
    WriteShared(&Stream->ImageSize, static_cast<LONG>(Info->bmiHeader.biSizeImage));
    InterlockedExchange64(&Stream->AvgTimePerFrame, Info->AvgTimePerFrame);
}

// The lock that guards a stream's CurrentRequest (a shared still stream is
// filled by the capture stream's walk).
PKSPIN_LOCK CurrentRequestLock(ClassDeviceContext* Device, StreamContext* Stream)
{
    if (Stream->Shared != 0 && Device->Streams[CAPTURE_STREAM] != nullptr) {
        return &Device->Streams[CAPTURE_STREAM]->SpinLock;
    }
    return &Stream->SpinLock;
}

// Returns the current request and the pending ones as a stop does: back to
// the head of the queue while the pipe is paused, else cancelled.
VOID ReturnStreamRequests(ClassDeviceContext* Device, StreamContext* Stream)
{
    KIRQL oldIrql;
    PKSPIN_LOCK lock = CurrentRequestLock(Device, Stream);
    KeAcquireSpinLock(lock, &oldIrql);
    FrameRequest* current = Stream->CurrentRequest;
    Stream->CurrentRequest = nullptr;
    if (current != nullptr && ReadShared(&Stream->PipePaused) != 0) {
        ExInterlockedInsertHeadList(&Stream->PendingQueue, &current->Link, &Stream->PendingLock);
        current = nullptr;
    }
    KeReleaseSpinLock(lock, oldIrql);
    if (current != nullptr) CompleteFrameRequest(Stream, current, STATUS_CANCELLED, 0);
    if (ReadShared(&Stream->PipePaused) == 0) CancelPendingRequests(Stream);
}

// Aborts the stream's pipes and waits, up to the stop limit, until every
// transfer is back and parked. The stream must not be streaming (or must have
// stop requested), so that nothing is sent again. PASSIVE_LEVEL.
BOOLEAN ReturnTransfers(ClassDeviceContext* Device, StreamContext* Stream)
{
    PAGED_CODE();

    if (Stream->Shared == 0) PipeRequest(Device, Stream, TRUE);
    for (ULONG i = 0; i < kStopReturnPolls && !StreamTransfersIdle(Stream); ++i) {
        Delay(kPollInterval);
    }
    return StreamTransfersIdle(Stream);
}

// Frees the stream's transfer contexts. One the USB stack still holds (its
// abort was never answered) is kept: its memory stays allocated and its late
// completion finds it orphaned. PASSIVE_LEVEL.
VOID ReleaseIsoTransfers(ClassDeviceContext* Device, StreamContext* Stream)
{
    PAGED_CODE();

    // Resubmit DPCs already queued run before anything goes.
    KeFlushQueuedDpcs();
    // Transfers still out (a RUN whose start failed half way, a restart that
    // gave up) are called back first.
    if (!StreamTransfersIdle(Stream)) ReturnTransfers(Device, Stream);
    for (ULONG k = 0; k < MAX_TRANSFERS_PER_STREAM; ++k) {
        TransferContext* transfer = &Stream->Transfers[k];
        if (transfer->Signature != TRANSFER_CONTEXT_SIGNATURE) continue;
        KeCancelTimer(&transfer->ResubmitTimer);
        if (ReadShared(&transfer->Outstanding) != 0) {
            InterlockedExchange(&transfer->Anchor->Orphaned, 1);
            while (ReadShared(&transfer->Anchor->InRoutine) != 0) Delay(kPollInterval);
            Stream->KeptTransfers += 1;
            DbgPrint("lumacap: stream %u transfer %u kept, the USB stack never returned it\n",
                     static_cast<unsigned>(Stream->StreamNumber), static_cast<unsigned>(k));
            RtlZeroMemory(transfer, sizeof(*transfer));
            continue;
        }
        FreeIsoTransfer(transfer);
    }
}

// The control requests of one stream, one at a time. PASSIVE_LEVEL for the
// state changes that start or stop the engine.
VOID ProcessControlRequest(ClassDeviceContext* Device, StreamContext* Stream,
                           PHW_STREAM_REQUEST_BLOCK Srb, KSSTATE Previous);

NTSTATUS SetStreamState(ClassDeviceContext* Device, StreamContext* Stream, KSSTATE State,
                        KSSTATE Previous)
{
    if (Stream->StreamNumber == STILL_STREAM && Device->Streams[CAPTURE_STREAM] == nullptr &&
        Stream->Shared != 0) {
        return STATUS_INVALID_PARAMETER;  // State is left alone
    }

    NTSTATUS status;
    switch (State) {
        case KSSTATE_STOP:
            if (ReadShared(&Stream->Streaming) != 0) {
                status = StopStreaming(Device, Stream);
            } else {
                // A RUN that never started leaves reads queued; a stop ends them.
                ReturnStreamRequests(Device, Stream);
                status = STATUS_SUCCESS;
            }
            break;
        case KSSTATE_ACQUIRE:
            status = STATUS_SUCCESS;
            break;
        case KSSTATE_PAUSE:
            if (Previous == KSSTATE_STOP || Previous == KSSTATE_ACQUIRE) {
                KIRQL oldIrql;
                KeAcquireSpinLock(&Stream->CompletionLock, &oldIrql);
                Stream->FrameInfo.PictureNumber = 0;
                Stream->FrameInfo.DropCount = 0;
                Stream->FrameInfo.dwFrameFlags = 0;
                Stream->FramesCompleted = 0;
                KeReleaseSpinLock(&Stream->CompletionLock, oldIrql);
                Stream->NeedClockBase = 1;
            }
            status = STATUS_SUCCESS;
            break;
        case KSSTATE_RUN:
            if (ReadShared(&Stream->Streaming) != 0) {
                status = STATUS_SUCCESS;
                break;
            }
            if (Stream->NeedClockBase != 0) {
                LONGLONG start = 0;
                const HANDLE masterClock = ReadSharedPointer(&Stream->MasterClock);
                if (masterClock != nullptr) {
                    HW_TIME_CONTEXT clock{};
                    clock.HwDeviceExtension =
                        reinterpret_cast<struct _HW_DEVICE_EXTENSION*>(Device);
                    clock.HwStreamObject = Stream->StreamObject;
                    clock.Function = TIME_GET_STREAM_TIME;
                    StreamClassQueryMasterClockSync(masterClock, &clock);
                    start = static_cast<LONGLONG>(clock.Time);
                }
                KIRQL oldIrql;
                KeAcquireSpinLock(&Stream->CompletionLock, &oldIrql);
                Stream->ClockStart = start;
                Stream->LastPresentationTime = 0;
                KeReleaseSpinLock(&Stream->CompletionLock, oldIrql);
                Stream->NeedClockBase = 0;
            }
            status = StartStreaming(Device, Stream);
            break;
        default:
            // No such state: refused, and the stream stays in the one it is in.
            return STATUS_INVALID_PARAMETER;
    }
    WriteShared(&Stream->State, State);
    return status;
}

NTSTATUS GetStreamProperty(StreamContext* Stream, PHW_STREAM_REQUEST_BLOCK Srb)
{
    PSTREAM_PROPERTY_DESCRIPTOR descriptor = Srb->CommandData.PropertyInfo;
    if (descriptor == nullptr || descriptor->Property == nullptr) return STATUS_INVALID_PARAMETER;
    const KSPROPERTY& property = *descriptor->Property;

    if (IsEqualGUID(property.Set, KSPROPSETID_Connection)) {
        if (property.Id != KSPROPERTY_CONNECTION_ALLOCATORFRAMING) {
            // Published sets carry no other item; leave what the minidriver set.
            return Srb->Status == STATUS_PENDING ? STATUS_NOT_IMPLEMENTED : Srb->Status;
        }
        if (Stream->VideoInfo == nullptr || descriptor->PropertyInfo == nullptr ||
            descriptor->PropertyOutputSize < sizeof(KSALLOCATOR_FRAMING)) {
            return STATUS_INVALID_PARAMETER;
        }
        auto* framing = static_cast<PKSALLOCATOR_FRAMING>(descriptor->PropertyInfo);
        framing->RequirementsFlags = kAllocatorRequirements;
        framing->PoolType = PagedPool;
        framing->Frames = Stream->StreamNumber == CAPTURE_STREAM ? 5 : 1;
        framing->FrameSize = Stream->VideoInfo->bmiHeader.biSizeImage;
        framing->FileAlignment = 0;
        framing->Reserved = 0;
        Srb->ActualBytesTransferred = sizeof(KSALLOCATOR_FRAMING);
        return STATUS_SUCCESS;
    }

    // The minidriver answers the dropped-frames set; one that leaves it to the
    // class layer gets the kept frame information.
    if (IsEqualGUID(property.Set, PROPSETID_VIDCAP_DROPPEDFRAMES) &&
        property.Id == KSPROPERTY_DROPPEDFRAMES_CURRENT) {
        if (descriptor->PropertyInfo == nullptr ||
            descriptor->PropertyOutputSize < sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S)) {
            return STATUS_INVALID_PARAMETER;
        }
        auto* dropped = static_cast<PKSPROPERTY_DROPPEDFRAMES_CURRENT_S>(descriptor->PropertyInfo);
        dropped->PictureNumber = Stream->FrameInfo.PictureNumber;
        dropped->DropCount = Stream->FrameInfo.DropCount;
        dropped->AverageFrameSize = static_cast<ULONG>(ReadShared(&Stream->ImageSize));
        Srb->ActualBytesTransferred = sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S);
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_IMPLEMENTED;
}

VOID ProcessControlRequest(ClassDeviceContext* Device, StreamContext* Stream,
                           PHW_STREAM_REQUEST_BLOCK Srb, KSSTATE Previous)
{
    if (OfferToMinidriverHook(Stream->MinidriverControlHandler, Srb, Ctx(Device))) return;

    NTSTATUS status;
    switch (Srb->Command) {
        case SRB_GET_STREAM_STATE:
            Srb->CommandData.StreamState = static_cast<KSSTATE>(ReadShared(&Stream->State));
            Srb->ActualBytesTransferred = sizeof(KSSTATE);
            status = ReadShared(&Stream->State) == KSSTATE_PAUSE ? STATUS_NO_DATA_DETECTED
                                                                 : STATUS_SUCCESS;
            break;
        case SRB_SET_STREAM_STATE:
            status = SetStreamState(Device, Stream, Srb->CommandData.StreamState, Previous);
            break;
        case SRB_GET_STREAM_PROPERTY:
            status = GetStreamProperty(Stream, Srb);
            break;
        case SRB_INDICATE_MASTER_CLOCK:
            InterlockedExchangePointer(&Stream->MasterClock,
                                       Stream->StreamNumber == CAPTURE_STREAM
                                           ? Srb->CommandData.MasterClockHandle
                                           : nullptr);
            status = STATUS_SUCCESS;
            break;
        default:
            status = STATUS_NOT_IMPLEMENTED;
            break;
    }
    Srb->Status = status;
    StreamClassStreamNotification(StreamRequestComplete, Srb->StreamObject, Srb);
}

}  // namespace

// ---------------------------------------------------------------------------
// Control requests
// ---------------------------------------------------------------------------

// HW_STREAM_OBJECT.ReceiveControlPacket. Requests of one stream are processed
// one at a time in arrival order: a request arriving while another is being
// processed joins the stream's control queue and is processed by the call
// that is already running.
VOID ClassReceiveControlPacket(PHW_STREAM_REQUEST_BLOCK Srb)
{
    auto* device = static_cast<ClassDeviceContext*>(Srb->HwDeviceExtension);
    auto* stream = static_cast<StreamContext*>(Srb->StreamObject->HwStreamExtension);
    const ULONG n = stream->StreamNumber;
    FrameRequest* request = FrameRequestOf(Srb);
    request->Srb = Srb;

    KIRQL oldIrql;
    KeAcquireSpinLock(&device->ControlLock, &oldIrql);
    if (device->ControlBusy[n] != 0) {
        InsertTailList(&device->ControlQueues[n], &request->Link);
        KeReleaseSpinLock(&device->ControlLock, oldIrql);
        return;
    }
    device->ControlBusy[n] = 1;
    KeReleaseSpinLock(&device->ControlLock, oldIrql);

    // The state on entry is the previous state of every request of this call.
    const KSSTATE previous = static_cast<KSSTATE>(ReadShared(&stream->State));
    for (;;) {
        ProcessControlRequest(device, stream, Srb, previous);
        KeAcquireSpinLock(&device->ControlLock, &oldIrql);
        if (IsListEmpty(&device->ControlQueues[n])) {
            device->ControlBusy[n] = 0;
            KeReleaseSpinLock(&device->ControlLock, oldIrql);
            return;
        }
        PLIST_ENTRY entry = RemoveHeadList(&device->ControlQueues[n]);
        KeReleaseSpinLock(&device->ControlLock, oldIrql);
        Srb = CONTAINING_RECORD(entry, FrameRequest, Link)->Srb;
    }
}

// ---------------------------------------------------------------------------
// Open and close
// ---------------------------------------------------------------------------

NTSTATUS OpenStream(ClassDeviceContext* Device, PHW_STREAM_REQUEST_BLOCK Srb)
{
    PAGED_CODE();

    PHW_STREAM_OBJECT object = Srb->StreamObject;
    auto* stream = static_cast<StreamContext*>(object->HwStreamExtension);
    const ULONG n = object->StreamNumber;
    PKSDATAFORMAT format = Srb->CommandData.OpenFormat;
    NTSTATUS status;

    if (n >= Device->NumberOfStreams || n >= 2 || Device->OpenCount[n] >= 1) {
        return STATUS_INVALID_PARAMETER;
    }

    ULONG formatBytes = 0;
    PKS_VIDEOINFOHEADER formatInfo = VideoInfoOfFormat(format, &formatBytes);
    if (formatInfo == nullptr) return STATUS_INVALID_PARAMETER;

    LONG shared = 0;
    if (n == STILL_STREAM && Device->SharedPipe != 0) {
        shared = 1;
        StreamContext* capture = Device->Streams[CAPTURE_STREAM];
        if (capture == nullptr || capture->VideoInfo == nullptr) return STATUS_INVALID_PARAMETER;
        if ((Device->ControlFlags & SameStillFormat) != 0) {
            const PKS_BITMAPINFOHEADER mine = &formatInfo->bmiHeader;
            const PKS_BITMAPINFOHEADER theirs = &capture->VideoInfo->bmiHeader;
            if (mine->biSize != theirs->biSize || !RtlEqualMemory(mine, theirs, mine->biSize)) {
                return STATUS_INVALID_PARAMETER;
            }
        }
    }

    // Copied first, so that nothing prepared has to be undone when the copy
    // cannot be made.
    PKS_VIDEOINFOHEADER videoInfo = CopyVideoInfo(format, &status);
    if (videoInfo == nullptr) return status;

    stream->Shared = shared;
    stream->StreamNumber = static_cast<UCHAR>(n);
    stream->StreamObject = object;
    Device->Streams[n] = stream;

    TakeStreamState(Device);
    stream->Signature = STREAM_CONTEXT_SIGNATURE;
    stream->Device = Device;
    stream->OpenFormat = format;
    stream->RawFrameSize = 0;
    stream->StillButtonMark = 0;
    WriteShared(&stream->PipePaused, 0);
    stream->ResumeStreaming = 0;
    if (Device->OpenCount[n] > 0) {
        status = STATUS_DEVICE_DATA_ERROR;
    } else {
        InitializeListHead(&stream->PendingQueue);
        stream->CurrentRequest = nullptr;
        WriteShared(&stream->Streaming, 0);
        stream->Prepared = 0;
        WriteShared(&stream->RestartNeeded, 0);
        WriteShared(&stream->Flags, 0);
        stream->KeptTransfers = 0;
        WriteShared(&stream->FramesQueued, 0);
        KeInitializeSpinLock(&stream->SpinLock);
        KeInitializeSpinLock(&stream->PendingLock);
        KeInitializeSpinLock(&stream->CompletionLock);
        RtlZeroMemory(stream->Transfers, sizeof(stream->Transfers));
        KeInitializeEvent(&stream->ResetEvent, SynchronizationEvent, FALSE);
        KeInitializeEvent(&stream->StopEvent, SynchronizationEvent, FALSE);
        KeInitializeTimerEx(&stream->WatchdogTimer, SynchronizationTimer);
        KeInitializeDpc(&stream->WatchdogDpc, StreamWatchdog, stream);
        RtlZeroMemory(&stream->FrameInfo, sizeof(stream->FrameInfo));
        PublishVideoInfo(stream, videoInfo);
        status = STATUS_SUCCESS;
    }
    ReleaseStreamState(Device);

    if (NT_SUCCESS(status)) status = PrepareStream(Device, stream);
    if (!NT_SUCCESS(status)) {
        Device->Streams[n] = nullptr;
        stream->VideoInfo = nullptr;
        stream->Signature = 0;
        ExFreePoolWithTag(videoInfo, LUMACAP_POOL_TAG);
        return STATUS_INVALID_PARAMETER;
    }

    TakeMinidriverStreamHooks(object, &stream->MinidriverDataHandler,
                              &stream->MinidriverControlHandler);
    object->ReceiveDataPacket = ClassReceiveDataPacket;
    object->ReceiveControlPacket = ClassReceiveControlPacket;
    WriteShared(&stream->State, KSSTATE_STOP);
    object->HwClockObject.HwClockFunction = nullptr;
    object->HwClockObject.ClockSupportFlags = 0;
    Device->OpenCount[n] += 1;
    object->Dma = FALSE;
    object->Pio = TRUE;
    object->StreamHeaderMediaSpecific = sizeof(KS_FRAME_INFO);
    return STATUS_SUCCESS;
}

NTSTATUS CloseStream(ClassDeviceContext* Device, PHW_STREAM_REQUEST_BLOCK Srb)
{
    PAGED_CODE();

    auto* stream = static_cast<StreamContext*>(Srb->StreamObject->HwStreamExtension);
    if (stream->Signature != STREAM_CONTEXT_SIGNATURE) return STATUS_SUCCESS;
    const ULONG n = stream->StreamNumber;

    if (ReadShared(&stream->Streaming) != 0) StopStreaming(Device, stream);
    if (stream->Prepared != 0) UnprepareStream(Device, stream);

    TakeStreamState(Device);
    Device->OpenCount[n] -= 1;
    ReturnStreamRequests(Device, stream);
    ReleaseStreamState(Device);

    // A restart still queued or running uses the stream: wait it out.
    while (ReadShared(&Device->RestartGate[n]) != -1) Delay(kGatePollInterval);
    // Frames of this stream still with the frame thread complete first.
    while (ReadShared(&stream->FramesQueued) != 0) Delay(kGatePollInterval);

    if (stream->VideoInfo != nullptr) ExFreePoolWithTag(stream->VideoInfo, LUMACAP_POOL_TAG);
    stream->VideoInfo = nullptr;
    Device->Streams[n] = nullptr;
    stream->Signature = 0;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Prepare, unprepare, start, stop
// ---------------------------------------------------------------------------

NTSTATUS PrepareStream(ClassDeviceContext* Device, StreamContext* Stream)
{
    PAGED_CODE();

    const ULONG n = Stream->StreamNumber;
    NTSTATUS status;
    BOOLEAN bandwidth = FALSE;
    BOOLEAN capture = FALSE;
    BOOLEAN thread = FALSE;
    ULONG transfers = 0;

    TakeStreamState(Device);
    if (Stream->Prepared != 0 || ReadShared(&Stream->Streaming) != 0) {
        status = STATUS_UNSUCCESSFUL;
        goto Exit;
    }

    Stream->RawFrameSize = 0;
    status = Device->Callbacks.AllocateBandwidth(Device->LowerDevice, Ctx(Device),
                                                 &Stream->RawFrameSize, Stream->OpenFormat, n);
    if (!NT_SUCCESS(status)) goto Undo;
    bandwidth = TRUE;
    status = Device->Callbacks.StartCapture(Device->LowerDevice, Ctx(Device), n);
    if (!NT_SUCCESS(status)) goto Undo;
    capture = TRUE;
    if (Stream->RawFrameSize == 0) {
        status = STATUS_DEVICE_DATA_ERROR;
        goto Undo;
    }

    if (Stream->Shared != 0) {
        StreamContext* captureStream = Device->Streams[CAPTURE_STREAM];
        Stream->Kind = captureStream->Kind;
        Stream->VideoPipe = captureStream->VideoPipe;
    } else if (static_cast<LONG>(n) == Device->IsoStream) {
        Stream->Kind = StreamKindIsochronous;
        Stream->VideoPipe = Device->IsoPipe;
        status = StartFrameThread(Device);
        if (!NT_SUCCESS(status)) goto Undo;
        thread = TRUE;
    } else if (static_cast<LONG>(n) == Device->BulkStream) {
        Stream->Kind = StreamKindBulk;
        Stream->VideoPipe = Device->BulkPipe;
        WriteShared(&Stream->BulkWorkPending, 0);
        WriteShared(&Stream->BulkStopping, 0);
        for (; transfers < TransfersPerStream && transfers < MAX_TRANSFERS_PER_STREAM;
             ++transfers) {
            if (!NT_SUCCESS(AllocateBulkTransfer(Device, Stream, transfers))) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                goto Undo;
            }
        }
    } else {
        status = STATUS_INVALID_PARAMETER;  // no pipe feeds this stream
        goto Undo;
    }
    Stream->CompanionPipe = Device->CompanionPipe;

    // A shared stream's transfers are the capture stream's: nothing of its own.
    if (Stream->Kind == StreamKindIsochronous && Stream->Shared == 0) {
        for (; transfers < TransfersPerStream && transfers < MAX_TRANSFERS_PER_STREAM;
             ++transfers) {
            status = AllocateIsoTransfer(Device, Stream, transfers);
            if (!NT_SUCCESS(status)) goto Undo;
        }
    }

    InterlockedOr(&Stream->Flags, StreamWatchdogArmed);
    Stream->Prepared = 1;
    StartStreamWatchdog(Stream);
    status = STATUS_SUCCESS;
    goto Exit;

Undo:
    // What succeeded is undone in reverse order.
    while (transfers > 0) {
        TransferContext* transfer = &Stream->Transfers[--transfers];
        if (Stream->Kind == StreamKindBulk) {
            FreeBulkTransfer(transfer);
        } else {
            FreeIsoTransfer(transfer);
        }
    }
    if (thread) StopFrameThread(Device);
    if (capture) Device->Callbacks.StopCapture(Device->LowerDevice, Ctx(Device), n);
    if (bandwidth) Device->Callbacks.FreeBandwidth(Device->LowerDevice, Ctx(Device), n);
Exit:
    ReleaseStreamState(Device);
    return status;
}

NTSTATUS UnprepareStream(ClassDeviceContext* Device, StreamContext* Stream)
{
    PAGED_CODE();

    const ULONG n = Stream->StreamNumber;
    NTSTATUS status = STATUS_SUCCESS;

    TakeStreamState(Device);
    // A streaming stream keeps what it uses (it is stopped first).
    if (Stream->Prepared == 0 || ReadShared(&Stream->Streaming) != 0) {
        status = STATUS_UNSUCCESSFUL;
        goto Exit;
    }
    StopStreamWatchdog(Stream);
    if (Stream->Shared == 0) {
        Device->Callbacks.StopCapture(Device->LowerDevice, Ctx(Device), n);
        status = Device->Callbacks.FreeBandwidth(Device->LowerDevice, Ctx(Device), n);
        if (!NT_SUCCESS(status)) status = STATUS_SUCCESS;
        if (Stream->Kind == StreamKindIsochronous) {
            ReleaseIsoTransfers(Device, Stream);
            StopFrameThread(Device);
        } else if (Stream->Kind == StreamKindBulk) {
            ReleaseBulkTransfers(Device, Stream);
        }
    }
    Stream->Prepared = 0;
Exit:
    ReleaseStreamState(Device);
    return status;
}

NTSTATUS StartStreaming(ClassDeviceContext* Device, StreamContext* Stream)
{
    PAGED_CODE();

    NTSTATUS status;
    TakeStreamState(Device);
    if (ReadShared(&Stream->Streaming) != 0) {
        status = STATUS_UNSUCCESSFUL;
    } else if (Stream->Shared != 0) {
        StreamContext* capture = Device->Streams[CAPTURE_STREAM];
        if (capture != nullptr && ReadShared(&capture->Streaming) != 0) {
            WriteShared(&Stream->Streaming, 1);
            status = STATUS_SUCCESS;
        } else {
            status = STATUS_UNSUCCESSFUL;
        }
    } else if (Stream->Kind == StreamKindIsochronous) {
        status = PipeRequest(Device, Stream, FALSE);
        if (NT_SUCCESS(status)) status = StartIsoStreaming(Device, Stream, TRUE);
        // A start that failed half way leaves the stream not streaming: the
        // transfers that did go out are called back rather than left running
        // unsupervised.
        if (ReadShared(&Stream->Streaming) == 0 && !StreamTransfersIdle(Stream)) {
            InterlockedOr(&Stream->Flags, StreamStopRequested);
            ReturnTransfers(Device, Stream);
            InterlockedAnd(&Stream->Flags, ~static_cast<LONG>(StreamStopRequested));
            WriteShared(&Stream->RestartNeeded, 0);
        }
    } else if (Stream->Kind == StreamKindBulk) {
        status = StartBulkStreaming(Device, Stream);
    } else {
        status = STATUS_UNSUCCESSFUL;
    }
    ReleaseStreamState(Device);
    return status;
}

NTSTATUS StopStreaming(ClassDeviceContext* Device, StreamContext* Stream)
{
    PAGED_CODE();

    NTSTATUS status = STATUS_SUCCESS;
    TakeStreamState(Device);
    if (ReadShared(&Stream->Streaming) == 0) goto Exit;
    if (Stream->Kind == StreamKindBulk) {
        status = StopBulkStreaming(Device, Stream);
        // The reads waiting end with the stop, as an isochronous stream's do
        // (a paused pipe keeps them).
        ReturnStreamRequests(Device, Stream);
        goto Stopped;
    }

    KeInitializeEvent(&Stream->StopEvent, SynchronizationEvent, FALSE);
    InterlockedOr(&Stream->Flags, StreamStopRequested);
    // A resubmission that began before the stop bit was set is let finish
    // first, so that the abort catches what it sends.
    for (ULONG i = 0; i < kResubmitPolls && ResubmissionPending(Stream); ++i) Delay(kResubmitPoll);
    if (Stream->Shared == 0) status = PipeRequest(Device, Stream, TRUE);
    {
        LARGE_INTEGER limit;
        limit.QuadPart = kStopTimeLimit;
        if (KeWaitForSingleObject(&Stream->StopEvent, Executive, KernelMode, FALSE, &limit) ==
            STATUS_TIMEOUT) {
            // The watchdog never saw the stream idle. Nothing the transfers
            // own may be freed while the stack holds it: abort once more and
            // wait for them to come back; what never comes back is kept at
            // unprepare.
            if (!ReturnTransfers(Device, Stream)) {
                DbgPrint("lumacap: stream %u stop timed out with transfers still in flight\n",
                         static_cast<unsigned>(Stream->StreamNumber));
            }
            ReturnStreamRequests(Device, Stream);
            InterlockedAnd(&Stream->Flags, ~static_cast<LONG>(StreamStopRequested));
        }
    }
Stopped:
    WriteShared(&Stream->Streaming, 0);
    WriteShared(&Stream->RestartNeeded, 0);
Exit:
    ReleaseStreamState(Device);
    return status;
}

// ---------------------------------------------------------------------------
// Camera service entry
// ---------------------------------------------------------------------------

// At the caller's IRQL, from the minidriver's control handler (serialised
// with this stream's other control requests). The frame thread and the data
// path read only the cached size and duration, so the old header can go.
BOOLEAN ChangeVideoFormat(MinidriverContext* Context, PHW_STREAM_REQUEST_BLOCK Srb)
{
    PKSDATAFORMAT format = Srb->CommandData.OpenFormat;
    if (Srb->StreamObject == nullptr || format == nullptr ||
        !IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO)) {
        Srb->Status = STATUS_INVALID_PARAMETER;
        return FALSE;
    }
    auto* stream = static_cast<StreamContext*>(Srb->StreamObject->HwStreamExtension);
    if (stream->Signature != STREAM_CONTEXT_SIGNATURE) {
        Srb->Status = STATUS_INVALID_PARAMETER;
        return FALSE;
    }
    NTSTATUS status;
    PKS_VIDEOINFOHEADER copy = CopyVideoInfo(format, &status);
    if (copy == nullptr) {
        Srb->Status = status;  // the old header stays
        return FALSE;
    }
    PKS_VIDEOINFOHEADER old = stream->VideoInfo;
    PublishVideoInfo(stream, copy);
    if (old != nullptr) ExFreePoolWithTag(old, LUMACAP_POOL_TAG);
    return TRUE;
}
