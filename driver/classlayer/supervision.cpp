// Stream supervision: the StreamWatchdog DPC that finishes stops and resets
// once every transfer is idle, the StreamRestart work item that recovers from
// USB errors, and the pause and resume of the capture stream's pipe used by
// the service interface and by power changes.
//
// The watchdog runs at DISPATCH_LEVEL and takes only the stream spin lock
// and the pending queue's lock; it never waits. The restart runs on a system
// worker thread holding the stream-state semaphore and waits for the
// watchdog through ResetEvent.
#include "driver/classlayer/streams.h"

namespace {

constexpr LONGLONG kCapturePeriod = -2500000;    // 250 ms, relative
constexpr LONGLONG kOtherPeriod = -2900000;      // 290 ms
constexpr LONGLONG kResetTimeLimit = -80000000;  // 8 s

inline MinidriverContext* Ctx(ClassDeviceContext* Device)
{
    return MinidriverContextOf(Device);
}

VOID ArmWatchdog(StreamContext* Stream)
{
    LARGE_INTEGER due;
    due.QuadPart = Stream->StreamNumber == CAPTURE_STREAM ? kCapturePeriod : kOtherPeriod;
    KeSetTimer(&Stream->WatchdogTimer, due, &Stream->WatchdogDpc);
}

struct RestartRecord {
    WORK_QUEUE_ITEM Item;
    ClassDeviceContext* Device;
    StreamContext* Stream;
    ULONG StreamNumber;
};

struct PipeActiveRecord {
    WORK_QUEUE_ITEM Item;
    ClassDeviceContext* Device;
    ULONG State;
};

// The restart itself, holding the stream-state semaphore. PASSIVE_LEVEL.
VOID RestartStream(ClassDeviceContext* Device, StreamContext* Stream, ULONG N)
{
    PAGED_CODE();

    KeWaitForSingleObject(&Device->StreamStateSemaphore, Executive, KernelMode, FALSE, nullptr);
    do {
        // A stream stopped after the restart was queued has nothing to
        // restart (and no watchdog handshake would ever end its wait).
        if (ReadShared(&Stream->Streaming) == 0) break;
        // A failed abort changes nothing: RestartNeeded stays set and the
        // watchdog queues another restart later.
        if (!NT_SUCCESS(PipeRequest(Device, Stream, TRUE))) break;
        if (WaitForStreamIdle(Stream) == STATUS_TIMEOUT) break;
        const NTSTATUS reset = PipeRequest(Device, Stream, FALSE);
        if (ReadShared(&Stream->Streaming) == 0 || !NT_SUCCESS(reset)) break;
        if (!NT_SUCCESS(Device->Callbacks.StopCapture(Device->LowerDevice, Ctx(Device), N))) break;
        if (!NT_SUCCESS(Device->Callbacks.StartCapture(Device->LowerDevice, Ctx(Device), N))) break;
        Stream->CompanionPipe = Device->CompanionPipe;
        if (static_cast<LONG>(N) == Device->IsoStream) {
            Stream->Kind = StreamKindIsochronous;
            Stream->VideoPipe = Device->IsoPipe;
            StartIsoStreaming(Device, Stream, TRUE);
        } else if (static_cast<LONG>(N) == Device->BulkStream) {
            Stream->Kind = StreamKindBulk;
            Stream->VideoPipe = Device->BulkPipe;
            StartBulkStreaming(Device, Stream);
        }
    } while (FALSE);
    KeReleaseSemaphore(&Device->StreamStateSemaphore, IO_NO_INCREMENT, 1, FALSE);
}

// CriticalWorkQueue, PASSIVE_LEVEL.
VOID StreamRestart(PVOID Parameter)
{
    PAGED_CODE();

    auto* record = static_cast<RestartRecord*>(Parameter);
    ClassDeviceContext* device = record->Device;
    const ULONG n = record->StreamNumber;
    if (ReadShared(&device->SurpriseRemoved) == 0 && record->Stream->Shared == 0) {
        RestartStream(device, record->Stream, n);
    }
    record->Stream->RestartItem = nullptr;
    ExFreePoolWithTag(record, LUMACAP_POOL_TAG);
    // Last touch of the stream: close may free it once the gate is back at -1.
    InterlockedDecrement(&device->RestartGate[n]);
}

VOID PipeActiveWork(PVOID Parameter)
{
    PAGED_CODE();

    auto* record = static_cast<PipeActiveRecord*>(Parameter);
    if (record->State == 1) {
        PausePipe(record->Device);
    } else {
        ResumePipe(record->Device);
    }
    ExFreePoolWithTag(record, LUMACAP_POOL_TAG);
}

}  // namespace

// ---------------------------------------------------------------------------
// Watchdog
// ---------------------------------------------------------------------------

VOID StreamWatchdog(PKDPC Dpc, PVOID Context, PVOID SystemArgument1, PVOID SystemArgument2)
{
    auto* stream = static_cast<StreamContext*>(Context);
    ClassDeviceContext* device = stream->Device;
    const BOOLEAN removed = ReadShared(&device->SurpriseRemoved) != 0;
    const LONG flags = ReadShared(&stream->Flags);
    const BOOLEAN stop = (flags & StreamStopRequested) != 0;

    if (ReadShared(&stream->RestartNeeded) != 0 ||
        (flags & (StreamResetWaiting | StreamStopRequested)) != 0 || removed) {
        const BOOLEAN idle = stream->Shared != 0 || StreamTransfersIdle(stream);
        if (idle && ReadShared(&stream->Streaming) != 0) {
            if (ReadShared(&stream->RestartNeeded) == 1 && !removed && !stop) {
                QueueStreamRestart(device, stream);
            }
            if (removed || (stop && ReadShared(&stream->PipePaused) == 0))
                CancelPendingRequests(stream);

            FrameRequest* cancelled = nullptr;
            KSPIN_LOCK* lock = (stream->Shared != 0 && device->Streams[CAPTURE_STREAM] != nullptr)
                                   ? &device->Streams[CAPTURE_STREAM]->SpinLock
                                   : &stream->SpinLock;
            KeAcquireSpinLockAtDpcLevel(lock);
            if (stream->CurrentRequest != nullptr && (stop || removed)) {
                FrameRequest* current = stream->CurrentRequest;
                stream->CurrentRequest = nullptr;
                if (ReadShared(&stream->PipePaused) != 0) {
                    ExInterlockedInsertHeadList(&stream->PendingQueue, &current->Link,
                                                &stream->PendingLock);
                } else {
                    cancelled = current;
                }
            }
            KeReleaseSpinLockFromDpcLevel(lock);
            if (cancelled != nullptr) CompleteFrameRequest(stream, cancelled, STATUS_CANCELLED, 0);

            if ((flags & StreamResetWaiting) != 0) {
                InterlockedAnd(&stream->Flags, ~static_cast<LONG>(StreamResetWaiting));
                WriteShared(&stream->RestartNeeded, 0);
                KeSetEvent(&stream->ResetEvent, IO_NO_INCREMENT, FALSE);
            }
            if (stop) {
                InterlockedAnd(&stream->Flags, ~static_cast<LONG>(StreamStopRequested));
                KeSetEvent(&stream->StopEvent, IO_NO_INCREMENT, FALSE);
            }
        }
    }

    if ((ReadShared(&stream->Flags) & StreamWatchdogArmed) != 0) ArmWatchdog(stream);
}

VOID StartStreamWatchdog(StreamContext* Stream)
{
    ArmWatchdog(Stream);
}

VOID StopStreamWatchdog(StreamContext* Stream)
{
    PAGED_CODE();

    InterlockedAnd(&Stream->Flags, ~static_cast<LONG>(StreamWatchdogArmed));
    // A tick already running may set the timer once more before it sees the
    // bit clear: cancel, let queued DPCs run, cancel again.
    KeCancelTimer(&Stream->WatchdogTimer);
    KeFlushQueuedDpcs();
    KeCancelTimer(&Stream->WatchdogTimer);
    KeFlushQueuedDpcs();
}

NTSTATUS WaitForStreamIdle(StreamContext* Stream)
{
    PAGED_CODE();

    KeInitializeEvent(&Stream->ResetEvent, SynchronizationEvent, FALSE);
    InterlockedOr(&Stream->Flags, StreamResetWaiting);
    LARGE_INTEGER limit;
    limit.QuadPart = kResetTimeLimit;
    NTSTATUS status =
        KeWaitForSingleObject(&Stream->ResetEvent, Executive, KernelMode, FALSE, &limit);
    if (status == STATUS_TIMEOUT) {
        InterlockedAnd(&Stream->Flags, ~static_cast<LONG>(StreamResetWaiting));
    }
    return status;
}

BOOLEAN QueueStreamRestart(ClassDeviceContext* Device, StreamContext* Stream)
{
    const ULONG n = Stream->StreamNumber;
    if (InterlockedIncrement(&Device->RestartGate[n]) > 0) {
        // One is already queued or running.
        InterlockedDecrement(&Device->RestartGate[n]);
        return FALSE;
    }
    auto* record = static_cast<RestartRecord*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(RestartRecord), LUMACAP_POOL_TAG));
    if (record == nullptr) {
        // The watchdog may try again at a later tick.
        InterlockedDecrement(&Device->RestartGate[n]);
        return TRUE;
    }
    record->Device = Device;
    record->Stream = Stream;
    record->StreamNumber = n;
    Stream->RestartItem = record;
    ExInitializeWorkItem(&record->Item, StreamRestart, record);
    ExQueueWorkItem(&record->Item, CriticalWorkQueue);
    return TRUE;
}

// ---------------------------------------------------------------------------
// Pipe pause and resume
// ---------------------------------------------------------------------------

VOID PausePipe(ClassDeviceContext* Device)
{
    PAGED_CODE();

    StreamContext* stream = Device->Streams[CAPTURE_STREAM];
    if (stream == nullptr || stream->Kind == StreamKindNone) return;
    // Only a pipe paused while its transfers ran is started again by a resume.
    stream->ResumeStreaming = ReadShared(&stream->Streaming) != 0 ? 1 : 0;
    WriteShared(&stream->PipePaused, 1);
    StopStreaming(Device, stream);
}

VOID ResumePipe(ClassDeviceContext* Device)
{
    PAGED_CODE();

    StreamContext* stream = Device->Streams[CAPTURE_STREAM];
    if (stream == nullptr || stream->Kind == StreamKindNone) return;
    WriteShared(&stream->PipePaused, 0);
    const BOOLEAN restart = stream->ResumeStreaming != 0;
    stream->ResumeStreaming = 0;
    if (restart) WriteShared(&stream->Streaming, 1);

    ULONG portStatus = 0;
    NTSTATUS status = GetPortStatus(Device, &portStatus);
    if (NT_SUCCESS(status) && (portStatus & USBD_PORT_ENABLED) == 0) EnablePort(Device);
    if (HighSpeedMode) status = PipeRequest(Device, stream, FALSE);
    if (NT_SUCCESS(status) &&
        NT_SUCCESS(Device->Callbacks.StopCapture(Device->LowerDevice, Ctx(Device), 0))) {
        Device->Callbacks.StartCapture(Device->LowerDevice, Ctx(Device), 0);
    }
    if (!restart) return;  // it was not streaming when it was paused
    stream->CompanionPipe = Device->CompanionPipe;
    if (stream->Kind == StreamKindBulk) {
        stream->VideoPipe = Device->BulkPipe;
        KeWaitForSingleObject(&Device->StreamStateSemaphore, Executive, KernelMode, FALSE, nullptr);
        StartBulkStreaming(Device, stream);
        KeReleaseSemaphore(&Device->StreamStateSemaphore, IO_NO_INCREMENT, 1, FALSE);
        return;
    }
    stream->VideoPipe = Device->IsoPipe;
    stream->Kind = StreamKindIsochronous;
    StartIsoStreaming(Device, stream, TRUE);
}

NTSTATUS SetVideoPipeActive(MinidriverContext* Context, ULONG State)
{
    ClassDeviceContext* device = ClassDeviceContextOf(Context);
    StreamContext* stream = device->Streams[CAPTURE_STREAM];
    if (stream == nullptr) return STATUS_SUCCESS;
    if (State > 1 || State == static_cast<ULONG>(ReadShared(&stream->PipePaused))) {
        return STATUS_INVALID_PARAMETER;
    }
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        if (State == 1) {
            PausePipe(device);
        } else {
            ResumePipe(device);
        }
        return STATUS_SUCCESS;
    }
    auto* record = static_cast<PipeActiveRecord*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(PipeActiveRecord), LUMACAP_POOL_TAG));
    if (record == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    record->Device = device;
    record->State = State;
    ExInitializeWorkItem(&record->Item, PipeActiveWork, record);
    ExQueueWorkItem(&record->Item, DelayedWorkQueue);
    return STATUS_PENDING;
}

// ---------------------------------------------------------------------------
// Power changes
// ---------------------------------------------------------------------------

VOID PowerDownCaptureStream(ClassDeviceContext* Device)
{
    PAGED_CODE();

    StreamContext* stream = Device->Streams[CAPTURE_STREAM];
    if (stream == nullptr || stream->Kind == StreamKindNone) return;
    PausePipe(Device);
    Device->Callbacks.StopCapture(Device->LowerDevice, Ctx(Device), CAPTURE_STREAM);
}

VOID PowerUpCaptureStream(ClassDeviceContext* Device)
{
    PAGED_CODE();

    StreamContext* stream = Device->Streams[CAPTURE_STREAM];
    if (stream == nullptr || stream->Kind == StreamKindNone) return;
    WriteShared(&stream->RestartNeeded, 0);
    // ResumePipe starts the transfers only if they ran when the device went
    // down; a stream in STOP or PAUSE stays idle, so its next RUN takes a new
    // clock base.
    ResumePipe(Device);
}
