// The path of a read request: acceptance into a stream's pending queue with a
// raw buffer from the device's BufferPool, the frame queue and the frame
// thread that converts each filled raw frame through ProcessRawVideoFrame,
// completion with the stream header and KS_FRAME_INFO, and the stream class
// driver's cancel and time-out routines.
#include "driver/classlayer/streams.h"

// Carries client reads through a chain of owners: the pending queue, the stream's current request
// while a frame fills, the frame queue, then the frame thread, which converts and completes them.
// A request has one list link, so it must leave one queue before it enters the next, and whoever
// takes it off becomes the one to complete it. Raw frames sit in buffers lent from a per-device
// list that is searched by exact size and kept until a flush. The lists have their own spin locks,
// while a per-stream completion lock guards the time stamps and frame counters.
struct BufferPoolNode {
    // Nonzero while the buffer may be lent out, 0 while a request holds it. Read and changed under
    // PoolLock once the node is on the list.
    UCHAR Free;
    // The exact byte count asked for at allocation; PoolGet reuses the buffer for that size alone.
    ULONG Size;
    // A separate nonpaged allocation, so node and buffer must be freed one by one.
    PVOID Buffer;
    BufferPoolNode* Next;
};

namespace {

// Read request time-outs, seconds: the capture stream's and any other's. The
// time-out handler reloads them, so a pending read never times out.
constexpr ULONG kCaptureReadTimeout = 9;
constexpr ULONG kOtherReadTimeout = 4100;

// 16 is the lowest of the real-time priorities, so the frame thread runs ahead of ordinary threads
// and its priority is not adjusted by the scheduler.
constexpr KPRIORITY kFrameThreadPriority = 16;

inline StreamContext* StreamOf(PHW_STREAM_REQUEST_BLOCK Srb)
{
    // StreamObject must not be null here; ClassCancelPacket checks that before it calls.
    return static_cast<StreamContext*>(Srb->StreamObject->HwStreamExtension);
}

inline PKS_FRAME_INFO FrameInfoOf(PKSSTREAM_HEADER Header)
{
    // Size is what the client says its header occupies. When it leaves no room for a KS_FRAME_INFO
    // behind the plain header, the caller gets null and must not write one.
    if (Header->Size < sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO)) return nullptr;
    return reinterpret_cast<PKS_FRAME_INFO>(Header + 1);
}

// The lock that guards a stream's CurrentRequest: the spin lock of the stream
// whose transfers fill it (a shared still stream is filled by the capture
// stream's walk).
PKSPIN_LOCK WalkLockOf(StreamContext* Stream)
{
    ClassDeviceContext* device = Stream->Device;
    if (Stream->Shared != 0 && device->Streams[CAPTURE_STREAM] != nullptr) {
        return &device->Streams[CAPTURE_STREAM]->SpinLock;
    }
    // A still stream that is not shared, or whose capture stream is not open, falls back to its
    // own lock.
    return &Stream->SpinLock;
}

// Completes a request that holds no pool buffer and needs no time stamp: one refused on arrival,
// or a cancelled one whose buffer has already gone back. The stream header is left as it is.
VOID CompleteStreamRequest(PHW_STREAM_REQUEST_BLOCK Srb, NTSTATUS Status)
{
    Srb->Status = Status;
    // The notification gives the Srb back to the stream class driver, so nothing may touch it
    // afterwards.
    StreamClassStreamNotification(StreamRequestComplete, Srb->StreamObject, Srb);
}

// Queues an accepted read request. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS QueueReadRequest(ClassDeviceContext* Device, StreamContext* Stream, FrameRequest* Request)
{
    // With no raw frame size there is nothing to allocate. On this and the other failure the
    // request is not queued, and the caller still has to complete it.
    if (Stream->RawFrameSize == 0) return STATUS_INSUFFICIENT_RESOURCES;
    Request->BufferSize = Stream->RawFrameSize;
    // Null marks a request without a pool buffer. The completion and cancel paths test for it
    // before they call PoolPut, and bulk requests keep it.
    Request->Buffer = nullptr;
    if (Stream->Kind == StreamKindBulk) {
        Request->Length = Stream->RawFrameSize;  // the bulk engine reads into its own buffers
    } else {
        Request->Buffer = PoolGet(Device, Stream->RawFrameSize);
        if (Request->Buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Last step on purpose: once linked, the request can be taken and completed on another
    // processor, so it must be fully set up by now and not be touched again.
    ExInterlockedInsertTailList(&Stream->PendingQueue, &Request->Link, &Stream->PendingLock);
    return STATUS_SUCCESS;
}

// One converted frame: the still-button copy and the completions.
// PASSIVE_LEVEL on the frame thread.
VOID DeliverFrame(ClassDeviceContext* Device, FrameRequest* Request)
{
    PAGED_CODE();

    StreamContext* owner = Request->Owner;
    PKSSTREAM_HEADER header = Request->Srb->CommandData.DataBufferArray;
    // Zero lets CompleteFrameRequest put in its default flag, unless the conversion callback has
    // set flags of its own by then.
    header->OptionsFlags = 0;
    PVOID outBuffer = header->Data;
    const ULONG outSize = header->FrameExtent;

    // A bad frame is not converted: the client gets its buffer back with success and zero bytes
    // used. Returning here also skips the still copy and the still event.
    if (Request->Bad != 0) {
        Request->Bad = 0;
        CompleteFrameRequest(owner, Request, STATUS_SUCCESS, 0);
        return;
    }

    // Goes in as the received byte count and may be replaced by the callback with the size of the
    // converted image.
    ULONG dataUsed = Request->ReceivedBytes;
    NTSTATUS status = Device->Callbacks.ProcessRawVideoFrame(
        Device->LowerDevice, MinidriverContextOf(Device), FrameAreaOf(Request), outBuffer, outSize,
        Request->Buffer, Request->BufferSize, Request->PacketCount, &dataUsed,
        Request->ReceivedBytes, Request->StreamNumber);
    // Never more than the client's buffer holds, whatever the callback says.
    if (dataUsed > outSize) dataUsed = outSize;

    FrameRequest* still = nullptr;
    if (Request->StillCopy != 0) {
        if ((Device->ControlFlags & DeviceEvents) != 0) SignalStillEvent(Device);
        StreamContext* stillStream = Device->Streams[STILL_STREAM];
        // The still stream must be open, prepared and streaming, and must not be the stream that
        // owns this frame, or one frame would use up two of its requests.
        if (stillStream != nullptr && stillStream != owner && stillStream->Prepared != 0 &&
            ReadShared(&stillStream->Streaming) != 0) {
            PLIST_ENTRY entry =
                ExInterlockedRemoveHeadList(&stillStream->PendingQueue, &stillStream->PendingLock);
            // An empty queue means no client is waiting for a still; the capture frame is
            // delivered all the same.
            if (entry != nullptr) {
                still = CONTAINING_RECORD(entry, FrameRequest, Link);
                PKSSTREAM_HEADER stillHeader = still->Srb->CommandData.DataBufferArray;
                // The still client's buffer must hold the whole converted image. With 614400 bytes
                // used and a FrameExtent of 460800 nothing is copied, and the still request waits
                // on.
                if (stillHeader->FrameExtent < dataUsed || outBuffer == nullptr) {
                    // Back at the head, not the tail, so the request keeps its turn ahead of later
                    // ones.
                    ExInterlockedInsertHeadList(&stillStream->PendingQueue, &still->Link,
                                                &stillStream->PendingLock);
                    still = nullptr;
                } else {
                    // Copied before the capture request completes, because outBuffer belongs to
                    // that request's client and may be reused straight after completion.
                    RtlCopyMemory(stillHeader->Data, outBuffer, dataUsed);
                }
            }
        }
    }

    CompleteFrameRequest(owner, Request, status, dataUsed);
    if (still != nullptr) {
        // The still request completes through its own stream, so that stream's counters and state
        // apply, with the status and size of the capture frame.
        CompleteFrameRequest(Device->Streams[STILL_STREAM], still, status, dataUsed);
    }
}

// The frame thread: the only consumer of the frame queue.
VOID FrameThreadRoutine(PVOID StartContext)
{
    PAGED_CODE();

    auto* device = static_cast<ClassDeviceContext*>(StartContext);
    KeSetPriorityThread(KeGetCurrentThread(), kFrameThreadPriority);
    for (;;) {
        KeWaitForSingleObject(&device->FrameSemaphore, Executive, KernelMode, FALSE, nullptr);
        // Tested after each wake-up, before any frame is taken. Whoever sets the flag must
        // therefore also release the semaphore, or the thread sleeps on.
        if (device->ThreadStop != 0) {
            PLIST_ENTRY entry;
            // Frames still queued at a stop are completed as cancelled without conversion, so no
            // client is left waiting and the raw buffers return to the pool.
            while ((entry = ExInterlockedRemoveHeadList(&device->FrameQueue,
                                                        &device->FrameQueueLock)) != nullptr) {
                FrameRequest* request = CONTAINING_RECORD(entry, FrameRequest, Link);
                StreamContext* owner = request->Owner;
                CompleteFrameRequest(owner, request, STATUS_CANCELLED, 0);
                // Matches the increment in HandOverFrame. It comes after the completion, which
                // still uses the stream.
                InterlockedDecrement(&owner->FramesQueued);
            }
            PsTerminateSystemThread(STATUS_SUCCESS);
            return;
        }
        // One wake-up can find the queue empty after a drain: wait again.
        PLIST_ENTRY entry =
            ExInterlockedRemoveHeadList(&device->FrameQueue, &device->FrameQueueLock);
        if (entry == nullptr) continue;
        FrameRequest* request = CONTAINING_RECORD(entry, FrameRequest, Link);
        StreamContext* owner = request->Owner;
        DeliverFrame(device, request);
        // Last touch of the stream for this frame: its close may go on.
        InterlockedDecrement(&owner->FramesQueued);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Device-wide state
// ---------------------------------------------------------------------------

VOID InitializeStreamDeviceState(ClassDeviceContext* Device)
{
    PAGED_CODE();

    for (int n = 0; n < 2; ++n) {
        InitializeListHead(&Device->ControlQueues[n]);
        Device->ControlBusy[n] = 0;
        Device->RestartGate[n] = -1;
        Device->OpenCount[n] = 0;
    }
    KeInitializeSpinLock(&Device->ControlLock);
    InitializeListHead(&Device->FrameQueue);
    KeInitializeSpinLock(&Device->FrameQueueLock);
    // Starts at 0 so the thread sleeps until the first hand-over. The limit is the largest LONG,
    // because a release beyond the limit raises an exception.
    KeInitializeSemaphore(&Device->FrameSemaphore, 0, 0x7FFFFFFF);
    Device->ThreadStop = 0;
    // Null tells StopFrameThread that there is no thread to wait for.
    Device->Thread = nullptr;
}

// ---------------------------------------------------------------------------
// BufferPool
// ---------------------------------------------------------------------------

VOID ResetBufferPool(ClassDeviceContext* Device)
{
    PAGED_CODE();

    KeInitializeSpinLock(&Device->PoolLock);
    // Forgets the list without freeing it, so it must not run while buffers are pooled or lent.
    // InitializeStreamDeviceState does not touch the pool.
    Device->PoolHead = nullptr;
    Device->PoolCount = 0;
}

// Any IRQL up to DISPATCH_LEVEL. The search holds the pool lock; a new
// buffer is allocated outside it and appended under it again.
PUCHAR PoolGet(ClassDeviceContext* Device, ULONG Size)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&Device->PoolLock, &oldIrql);
    for (BufferPoolNode* node = Device->PoolHead; node != nullptr; node = node->Next) {
        // Only an exact size matches. After a change from 614400 to 460800 bytes the old free
        // buffers are passed over and stay on the list until PoolFlush.
        if (node->Free != 0 && node->Size == Size) {
            // Claimed before the lock is dropped, so two callers cannot be given the same buffer.
            node->Free = 0;
            KeReleaseSpinLock(&Device->PoolLock, oldIrql);
            return static_cast<PUCHAR>(node->Buffer);
        }
    }
    KeReleaseSpinLock(&Device->PoolLock, oldIrql);

    auto* node = static_cast<BufferPoolNode*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(BufferPoolNode), LUMACAP_POOL_TAG));
    if (node == nullptr) return nullptr;
    PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, Size, LUMACAP_POOL_TAG);
    if (buffer == nullptr) {
        // The node is not on the list yet, so it can be freed without the lock.
        ExFreePoolWithTag(node, LUMACAP_POOL_TAG);
        return nullptr;
    }
    // Born as lent: once linked, the node is visible to other callers, who must not take it.
    node->Free = 0;
    node->Size = Size;
    node->Buffer = buffer;
    node->Next = nullptr;

    KeAcquireSpinLock(&Device->PoolLock, &oldIrql);
    // Walks the link fields rather than the nodes, so an empty list needs no special case: the new
    // node then goes straight into PoolHead.
    BufferPoolNode** tail = &Device->PoolHead;
    while (*tail != nullptr) tail = &(*tail)->Next;
    *tail = node;
    // Counts the nodes on the list, lent and free alike.
    Device->PoolCount += 1;
    KeReleaseSpinLock(&Device->PoolLock, oldIrql);
    return static_cast<PUCHAR>(buffer);
}

// Any IRQL up to DISPATCH_LEVEL.
VOID PoolPut(ClassDeviceContext* Device, PVOID Buffer)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&Device->PoolLock, &oldIrql);
    for (BufferPoolNode* node = Device->PoolHead; node != nullptr; node = node->Next) {
        // The buffer is found by its address and only marked free, its memory staying allocated
        // for the next PoolGet. An address that is not on the list is ignored.
        if (node->Buffer == Buffer) {
            node->Free = 1;
            break;
        }
    }
    KeReleaseSpinLock(&Device->PoolLock, oldIrql);
}

// PASSIVE_LEVEL (SRB_UNINITIALIZE_DEVICE). A buffer still lent to a request
// stays on the list: freeing it would pull memory from under its user.
VOID PoolFlush(ClassDeviceContext* Device)
{
    PAGED_CODE();

    // Free nodes move to this private list under the lock and are released after it is dropped,
    // which keeps the time at raised IRQL short.
    BufferPoolNode* release = nullptr;
    KIRQL oldIrql;
    KeAcquireSpinLock(&Device->PoolLock, &oldIrql);
    // Points at the field that leads to the current node. After an unlink it stays put, since that
    // field already leads to the next node; only a lent node moves it on.
    BufferPoolNode** link = &Device->PoolHead;
    while (*link != nullptr) {
        BufferPoolNode* node = *link;
        if (node->Free != 0) {
            *link = node->Next;
            node->Next = release;
            release = node;
            Device->PoolCount -= 1;
        } else {
            link = &node->Next;
        }
    }
    KeReleaseSpinLock(&Device->PoolLock, oldIrql);

    while (release != nullptr) {
        // Read before the node that holds it is freed.
        BufferPoolNode* next = release->Next;
        ExFreePoolWithTag(release->Buffer, LUMACAP_POOL_TAG);
        ExFreePoolWithTag(release, LUMACAP_POOL_TAG);
        release = next;
    }
}

// ---------------------------------------------------------------------------
// Read requests
// ---------------------------------------------------------------------------

// HW_STREAM_OBJECT.ReceiveDataPacket, at the caller's IRQL (up to DISPATCH_LEVEL).
VOID ClassReceiveDataPacket(PHW_STREAM_REQUEST_BLOCK Srb)
{
    auto* device = static_cast<ClassDeviceContext*>(Srb->HwDeviceExtension);
    StreamContext* stream = StreamOf(Srb);
    // The minidriver's handler gets the first look at the request. When the offer returns true,
    // the request is left alone here and not completed a second time.
    if (OfferToMinidriverHook(stream->MinidriverDataHandler, Srb, MinidriverContextOf(device))) {
        return;
    }
    if (Srb->Command != SRB_READ_DATA) {
        CompleteStreamRequest(Srb, STATUS_NOT_IMPLEMENTED);
        return;
    }
    // A read on a stopped stream completes at once with success and is never queued.
    if (ReadShared(&stream->State) == KSSTATE_STOP) {
        CompleteStreamRequest(Srb, STATUS_SUCCESS);
        return;
    }
    if (ReadShared(&device->SurpriseRemoved) != 0) {
        CompleteStreamRequest(Srb, STATUS_CANCELLED);
        return;
    }

    FrameRequest* request = FrameRequestOf(Srb);
    // What the later stages read from the request is set before it is queued, because from then on
    // another thread may own it.
    request->Signature = FRAME_REQUEST_SIGNATURE;
    request->Srb = Srb;
    request->Irp = Srb->Irp;
    request->Owner = stream;
    request->Bad = 0;
    request->StillCopy = 0;

    PKSSTREAM_HEADER header = Srb->CommandData.DataBufferArray;
    // A capture buffer must hold a whole image: with an ImageSize of 614400, a FrameExtent of
    // 460800 is refused. For other streams only the header's presence is checked here;
    // DeliverFrame compares sizes when it copies a still.
    if (stream->StreamNumber == CAPTURE_STREAM) {
        if (header == nullptr ||
            header->FrameExtent < static_cast<ULONG>(ReadShared(&stream->ImageSize))) {
            CompleteStreamRequest(Srb, STATUS_INSUFFICIENT_RESOURCES);
            return;
        }
        Srb->TimeoutCounter = Srb->TimeoutOriginal = kCaptureReadTimeout;
    } else {
        if (header == nullptr) {
            CompleteStreamRequest(Srb, STATUS_INSUFFICIENT_RESOURCES);
            return;
        }
        Srb->TimeoutCounter = Srb->TimeoutOriginal = kOtherReadTimeout;
    }

    NTSTATUS status = QueueReadRequest(device, stream, request);
    // A failed request was not queued, so it is completed here. After success it may already be
    // gone and is not touched.
    if (!NT_SUCCESS(status)) CompleteStreamRequest(Srb, status);
}

// Passes a filled request to the frame thread. The request must already be off the pending queue,
// since the same link is used for the frame queue.
VOID HandOverFrame(StreamContext* Stream, FrameRequest* Request, BOOLEAN StillCopy)
{
    ClassDeviceContext* device = Stream->Device;
    // Owner decides whose FramesQueued the frame thread lowers, so it must be the stream whose
    // count is raised below.
    Request->Owner = Stream;
    Request->StillCopy = StillCopy ? 1 : 0;
    Request->StreamNumber = Stream->StreamNumber;
    // Raised before the insertion: the frame thread may finish the frame and lower the count
    // before this function returns, and a late increment would let the count drop below zero.
    InterlockedIncrement(&Stream->FramesQueued);
    ExInterlockedInsertTailList(&device->FrameQueue, &Request->Link, &device->FrameQueueLock);
    // Released after the insertion, so the wake-up finds the frame on the queue.
    KeReleaseSemaphore(&device->FrameSemaphore, IO_NO_INCREMENT, 1, FALSE);
}

// Final step for a request that has been through the pending queue: fills in the stream header,
// stamps time and picture number under CompletionLock, returns the raw buffer to the pool and
// hands the Srb back. The caller must have taken the request off its queue first.
VOID CompleteFrameRequest(StreamContext* Stream, FrameRequest* Request, NTSTATUS Status,
                          ULONG DataUsed)
{
    ClassDeviceContext* device = Stream->Device;
    PHW_STREAM_REQUEST_BLOCK srb = Request->Srb;
    PKSSTREAM_HEADER header = srb->CommandData.DataBufferArray;
    const BOOLEAN capture = srb->StreamObject->StreamNumber == CAPTURE_STREAM;
    PKS_FRAME_INFO info = capture ? FrameInfoOf(header) : nullptr;
    // Exchanging 0 for 0 changes nothing but reads all 64 bits at once; a plain read could be torn
    // on a 32-bit processor.
    const LONGLONG frameTime = InterlockedCompareExchange64(&Stream->AvgTimePerFrame, 0, 0);
    const HANDLE masterClock = ReadSharedPointer(&Stream->MasterClock);

    srb->Status = Status;
    header->DataUsed = DataUsed;
    // A ratio of 1/1 means that the times are in units of 100 ns.
    header->PresentationTime.Numerator = 1;
    header->PresentationTime.Denominator = 1;
    header->Duration = frameTime;

    KIRQL oldIrql;
    // Keeps the clock reading, the counters and the copy of FrameInfo together, so two completions
    // on one stream cannot mix their numbers.
    KeAcquireSpinLock(&Stream->CompletionLock, &oldIrql);
    // The client's own value is saved first, because the whole structure is copied back over it
    // below.
    if (info != nullptr) Stream->FrameInfo.ExtendedHeaderSize = info->ExtendedHeaderSize;
    LONGLONG time = 0;
    // Cancelled requests and streams other than capture keep time 0 and leave LastPresentationTime
    // alone, so a cancel cannot disturb the stamps of later frames.
    if (masterClock != nullptr && Status != STATUS_CANCELLED && capture) {
        HW_TIME_CONTEXT clock{};
        clock.HwDeviceExtension = reinterpret_cast<struct _HW_DEVICE_EXTENSION*>(device);
        clock.HwStreamObject = srb->StreamObject;
        clock.Function = TIME_GET_STREAM_TIME;
        StreamClassQueryMasterClockSync(masterClock, &clock);
        time = static_cast<LONGLONG>(clock.Time) - Stream->ClockStart;
        // Stamps never run backwards: after 1000000, a clock reading of 990000 is raised to
        // 1000000.
        if (time < Stream->LastPresentationTime) time = Stream->LastPresentationTime;
        Stream->LastPresentationTime = time;
    }
    // A format without a frame duration counts frames instead of dividing.
    Stream->FramesCompleted += 1;
    if (frameTime > 0) {
        // Picture number by elapsed time, so dropped frames leave gaps: at 333333 units a frame,
        // time 1000000 gives 3.
        Stream->FrameInfo.PictureNumber = time / frameTime;
    } else {
        Stream->FrameInfo.PictureNumber = Stream->FramesCompleted;
    }
    if (info != nullptr) RtlCopyMemory(info, &Stream->FrameInfo, sizeof(KS_FRAME_INFO));
    KeReleaseSpinLock(&Stream->CompletionLock, oldIrql);
    header->PresentationTime.Time = time;

    // Flags that are already set are kept; only an empty field gets the default.
    if (header->OptionsFlags == 0) header->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT;
    constexpr ULONG kTimeFlags =
        KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
    if (masterClock != nullptr) {
        header->OptionsFlags |= kTimeFlags;
    } else {
        // Without a master clock the time fields carry no real time, and clearing the flags tells
        // the client to ignore them.
        header->OptionsFlags &= ~kTimeFlags;
    }

    // Returned before the notification, after which the request may no longer be touched; clearing
    // the pointer prevents a second return.
    if (Request->Buffer != nullptr) {
        PoolPut(device, Request->Buffer);
        Request->Buffer = nullptr;
    }
    // Overrides the caller's status: whatever completes while the stream is paused is reported as
    // cancelled.
    if (ReadShared(&Stream->State) == KSSTATE_PAUSE) srb->Status = STATUS_CANCELLED;
    StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

// Takes requests off one at a time, oldest first, so PendingLock is not held while each one
// completes. The stream's current request and frames already on the frame queue are not covered.
VOID CancelPendingRequests(StreamContext* Stream)
{
    PLIST_ENTRY entry;
    while ((entry = ExInterlockedRemoveHeadList(&Stream->PendingQueue, &Stream->PendingLock)) !=
           nullptr) {
        CompleteFrameRequest(Stream, CONTAINING_RECORD(entry, FrameRequest, Link), STATUS_CANCELLED,
                             0);
    }
}

// ---------------------------------------------------------------------------
// Frame thread
// ---------------------------------------------------------------------------

NTSTATUS StartFrameThread(ClassDeviceContext* Device)
{
    PAGED_CODE();

    HANDLE handle = nullptr;
    // Cleared before the thread exists, or a flag left from an earlier stop would end the new
    // thread at its first wake-up.
    Device->ThreadStop = 0;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                           FrameThreadRoutine, Device);
    if (!NT_SUCCESS(status)) return status;
    PVOID thread = nullptr;
    // Turns the handle into a referenced object pointer, which StopFrameThread can wait on after
    // the handle is closed.
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                       &thread, nullptr);
    if (!NT_SUCCESS(status)) {
        // Without a reference the thread cannot be waited for: stop it now,
        // through the handle, before giving up.
        Device->ThreadStop = 1;
        KeReleaseSemaphore(&Device->FrameSemaphore, IO_NO_INCREMENT, 1, FALSE);
        ZwClose(handle);
        return status;
    }
    ZwClose(handle);
    // Set only once the reference is held; StopFrameThread gives that reference up.
    Device->Thread = static_cast<PKTHREAD>(thread);
    return STATUS_SUCCESS;
}

// Returns only after the thread has ended, and so after it has cancelled the frames still queued.
// Without a running thread it does nothing, so a repeated call is harmless.
VOID StopFrameThread(ClassDeviceContext* Device)
{
    PAGED_CODE();

    if (Device->Thread == nullptr) return;
    // Set before the semaphore is released, so the thread sees the flag when that release wakes
    // it.
    Device->ThreadStop = 1;
    KeReleaseSemaphore(&Device->FrameSemaphore, IO_NO_INCREMENT, 1, TRUE);
    KeWaitForSingleObject(Device->Thread, Executive, KernelMode, FALSE, nullptr);
    // Drops the reference taken in StartFrameThread. It must outlast the wait, which needs the
    // thread object.
    ObDereferenceObject(Device->Thread);
    Device->Thread = nullptr;
}

// ---------------------------------------------------------------------------
// Cancel and time-out (DISPATCH_LEVEL, from the stream class driver)
// ---------------------------------------------------------------------------

VOID ClassCancelPacket(PHW_STREAM_REQUEST_BLOCK Srb)
{
    // Requests with neither flag are device requests, which have no stream or frame request to
    // look up.
    if ((Srb->Flags & (SRB_HW_FLAGS_DATA_TRANSFER | SRB_HW_FLAGS_STREAM_REQUEST)) == 0) return;
    if (Srb->StreamObject == nullptr) return;
    StreamContext* stream = StreamOf(Srb);
    if (stream->Signature != STREAM_CONTEXT_SIGNATURE) return;
    ClassDeviceContext* device = stream->Device;
    FrameRequest* request = FrameRequestOf(Srb);
    BOOLEAN found = FALSE;

    KIRQL oldIrql;
    PKSPIN_LOCK walkLock = WalkLockOf(stream);
    KeAcquireSpinLock(walkLock, &oldIrql);
    // Clearing CurrentRequest under the lock of the filling side claims the request: from then on
    // that side no longer finds it and cannot complete it too.
    if (stream->CurrentRequest == request) {
        stream->CurrentRequest = nullptr;
        found = TRUE;
    }
    KeReleaseSpinLock(walkLock, oldIrql);

    if (!found) {
        // Searched from the head instead of unlinking directly, because the link may be on another
        // queue that has a different lock. Only a request found here is removed.
        KeAcquireSpinLock(&stream->PendingLock, &oldIrql);
        for (PLIST_ENTRY entry = stream->PendingQueue.Flink; entry != &stream->PendingQueue;
             entry = entry->Flink) {
            if (entry == &request->Link) {
                RemoveEntryList(entry);
                found = TRUE;
                break;
            }
        }
        KeReleaseSpinLock(&stream->PendingLock, oldIrql);
    }
    // Not found: the request is in the frame queue or a control queue and
    // completes by its own path.
    if (!found) return;

    if (request->Buffer != nullptr) {
        PoolPut(device, request->Buffer);
        request->Buffer = nullptr;
    }
    // CompleteStreamRequest does not touch the header, so the byte count is cleared here. The
    // header exists, because reads without one are refused before they are queued.
    Srb->CommandData.DataBufferArray->DataUsed = 0;
    CompleteStreamRequest(Srb, STATUS_CANCELLED);
}

// Reloads the counter from the value stored on arrival, 9 for a capture read and 4100 for other
// reads, and completes nothing.
VOID ClassRequestTimeout(PHW_STREAM_REQUEST_BLOCK Srb)
{
    Srb->TimeoutCounter = Srb->TimeoutOriginal;
}
