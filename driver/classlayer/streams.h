// The class layer's stream half: stream objects and their states, the
// isochronous engine, read requests and the frame thread, stream supervision,
// and the per-pipe transfer lists.
//
// Records live where the stream class driver puts them: a StreamContext is a
// stream's HwStreamExtension, a FrameRequest the first part of each stream
// request's SRBExtension (the minidriver's 4-byte frame area follows it). The
// class layer owns the transfer contexts, raw buffers, URBs and IRPs it builds;
// all of them are allocated at stream prepare (or device start) and freed at
// unprepare (or device stop): nothing is allocated per frame.
//
// Locks, innermost last; nothing waits while holding one:
//   stream-state semaphore > request semaphore            (passive)
//   ControlLock | stream SpinLock > PendingLock | pool lock | FrameQueueLock
//   CompletionLock (a leaf: never held with another of the stream's locks)
// The stream spin lock guards CurrentRequest and the packet walk; the
// minidriver's ProcessUsbPacket and NewVideoFrame run under it. Requests are
// completed with no stream lock held.
#pragma once

#include "driver/classlayer/classcontext.h"

#define STREAM_CONTEXT_SIGNATURE 0x4348414E
#define FRAME_REQUEST_SIGNATURE 0x45425253
#define TRANSFER_CONTEXT_SIGNATURE 0x5452414E

#define CAPTURE_STREAM 0
#define STILL_STREAM 1
#define NO_PIPE (-1)

// Transfer contexts embedded in every stream; the first TransfersPerStream
// are used.
#define MAX_TRANSFERS_PER_STREAM 4

// Driver-wide transfer geometry, written by the speed probe at every device
// start (one set of values for all devices): 256 packets and 4 transfers
// with HighSpeedMode, 32 and 2 without.
extern BOOLEAN HighSpeedMode;
extern ULONG PacketsPerTransfer;
extern ULONG TransfersPerStream;

// Sets the three values above for a bus speed.
VOID SetTransferGeometry(BOOLEAN HighSpeed);

// StreamContext.Flags.
enum StreamFlagBits : ULONG {
    StreamStopRequested = 0x1,
    StreamResetWaiting = 0x4,
    StreamWatchdogArmed = 0x8,
};

enum StreamKind : UCHAR {
    StreamKindNone = 0,
    StreamKindIsochronous = 1,
    StreamKindBulk = 2,  // one raw frame per bulk read (bulkvideo.cpp)
};

struct StreamContext;
struct TransferContext;

// Words shared between passive code, completion routines, DPCs and the frame
// thread are read and written with atomic accesses only, so every context
// sees a whole, current value.
inline LONG ReadShared(volatile LONG* Word)
{
    return ReadAcquire(Word);
}
inline VOID WriteShared(volatile LONG* Word, LONG Value)
{
    InterlockedExchange(Word, Value);
}
inline PVOID ReadSharedPointer(PVOID volatile* Pointer)
{
    return ReadPointerAcquire(Pointer);
}

// The completion context of a transfer's IRPs. It lives at the start of the
// transfer's request block, so it stays valid as long as the IRPs can still
// complete: a transfer the USB stack never gives back is kept (its memory
// leaked on purpose) and its late completion finds Orphaned set and touches
// nothing else.
struct TransferAnchor {
    TransferContext* Transfer;
    volatile LONG Orphaned;   // set once the transfer was given up
    volatile LONG InRoutine;  // completion routines running on it now
    ULONG Reserved;
};
static_assert(sizeof(TransferAnchor) == 24);
// The anchor takes the first bytes of a transfer's request block; the
// requests follow at this offset.
constexpr SIZE_T kTransferAnchorBytes = (sizeof(TransferAnchor) + 7) & ~SIZE_T{7};

// One isochronous transfer of a stream. The bulk fields come later, after
// the isochronous ones.
struct TransferContext {
    ULONG Signature;  // TRANSFER_CONTEXT_SIGNATURE, written at allocation
    LIST_ENTRY Link;  // bulk transfers only: the pipe's active or deferred list
    // Requests of this transfer not yet completed: 1, or 2 with a companion
    // pipe. Written from submission and completion context.
    volatile LONG Outstanding;
    ULONG PacketFlags;  // outputs of the ProcessUsbPacket call in progress
    ULONG DataOffset;
    UCHAR FrameComplete;
    ULONG BufferSize;      // (MaximumPacketSize + 1) x P
    PUCHAR DataArea;       // P x MaximumPacketSize: packet i at i x MaximumPacketSize
    PUCHAR CompanionArea;  // the first P bytes of the same block: one byte per packet
    PURB CompanionRequest;
    PURB DataRequest;
    PIRP CompanionIrp;  // NO_COMPANION_IRP when there is no companion pipe
    PIRP DataIrp;
    PVOID RequestBlock;  // anchor, then the requests (both, or the bulk one)
    KTIMER ResubmitTimer;
    KDPC ResubmitDpc;
    ClassDeviceContext* Device;
    StreamContext* Stream;

    // Non-zero from the arming of the 1 ms resubmit timer until its DPC has
    // parked the transfer or sent it: a transfer counts as busy until then.
    volatile LONG ResubmitPending;
    ULONG DataPacketSize;        // MaximumPacketSize of the video pipe
    ULONG PacketCount;           // P at allocation
    TransferAnchor* Anchor;      // inside RequestBlock
    PDEVICE_OBJECT LowerDevice;  // where the requests go

    // Bulk and interrupt transfers on a pipe's active or deferred list. The
    // engine that puts a transfer on a list fills these; the cancel and
    // re-issue of the lists (pipetransfers.cpp) use nothing else.
    PIRP Irp;
    ULONG Pipe;
    KEVENT CancelEvent;            // set by the completion when a canceller waits
    volatile UCHAR CancelWaiting;  // bit 0: a canceller waits on CancelEvent
    CameraServiceCompletion* Completion;
    PVOID CompletionContext;
    // Sends the transfer again after an alternate-setting change; null when
    // nothing can (the transfer then ends as cancelled).
    NTSTATUS (*Reissue)(TransferContext* Transfer);
    // Frees a transfer of the service interface (null for stream-owned ones,
    // whose memory lives until unprepare).
    VOID (*Release)(TransferContext* Transfer);

    // Bulk video streams (bulkvideo.cpp), from prepare to unprepare: the
    // frame buffer (BufferSize bytes, from the BufferPool), the 128-byte
    // bulk request (in RequestBlock, after the anchor, which is the IRP's
    // completion context), a one-packet bounce buffer for a frame's last bytes when
    // they are fewer than a packet, and the position of the read in flight.
    // Written by the read's start and its completion only; one read of a
    // stream is in flight at a time.
    PUCHAR Buffer;
    PURB Request;
    PUCHAR BounceBuffer;
    ULONG Remaining;  // bytes still to read
    ULONG Chunk;      // size of the chunk in flight
    ULONG Total;      // bytes read so far
    PUCHAR Cursor;    // where the chunk in flight lands
    PUCHAR UserBuffer;
    UCHAR BounceUsed;  // the chunk in flight lands in BounceBuffer
};

#define NO_COMPANION_IRP (reinterpret_cast<PIRP>(~ULONG_PTR{0}))

// The class layer's part of every stream request's SRBExtension.
struct FrameRequest {
    ULONG Signature;  // FRAME_REQUEST_SIGNATURE, written when a read is accepted
    LIST_ENTRY Link;  // pending queue, frame queue or control queue
    PIRP Irp;
    PHW_STREAM_REQUEST_BLOCK Srb;
    ULONG StreamNumber;  // set at handover
    ULONG PacketCount;   // packets that contributed payload
    PUCHAR Buffer;       // raw frame buffer from the BufferPool
    ULONG BufferSize;
    ULONG Length;  // value handed to NewVideoFrame
    ULONG ReceivedBytes;
    ULONG WriteOffset;
    UCHAR Bad;
    UCHAR StillCopy;
    StreamContext* Owner;  // the stream under which it was handed over
};

// The minidriver's per-request area follows the FrameRequest.
#define MINIDRIVER_REQUEST_AREA_SIZE 4

inline PVOID FrameAreaOf(FrameRequest* Request)
{
    return reinterpret_cast<PUCHAR>(Request) + sizeof(FrameRequest);
}

inline FrameRequest* FrameRequestOf(PHW_STREAM_REQUEST_BLOCK Srb)
{
    return static_cast<FrameRequest*>(Srb->SRBExtension);
}

// A stream's HwStreamExtension (zeroed by the stream class driver when the
// stream object is created).
struct StreamContext {
    ULONG Signature;  // STREAM_CONTEXT_SIGNATURE, written at open
    ClassDeviceContext* Device;
    volatile LONG Flags;          // StreamFlagBits
    volatile LONG RestartNeeded;  // failed submission or transfer error
    volatile LONG Streaming;      // transfers running (shared: the capture stream's)
    LONG Prepared;
    LONG Shared;  // still stream on the capture stream's pipe
    volatile LONG StillButtonMark;
    KEVENT ResetEvent;  // synchronization events of the watchdog handshakes
    KEVENT StopEvent;
    KTIMER WatchdogTimer;
    FrameRequest* CurrentRequest;  // under SpinLock
    KSPIN_LOCK SpinLock;
    TransferContext Transfers[MAX_TRANSFERS_PER_STREAM];
    KDPC WatchdogDpc;
    LIST_ENTRY PendingQueue;  // FrameRequests waiting, under PendingLock
    KSPIN_LOCK PendingLock;
    ULONG RawFrameSize;
    UCHAR StreamNumber;
    UCHAR Kind;  // StreamKind
    LONG CompanionPipe;
    LONG VideoPipe;
    HANDLE volatile MasterClock;
    KS_FRAME_INFO FrameInfo;  // kept frame information
    PVOID RestartItem;
    PKS_VIDEOINFOHEADER VideoInfo;  // 48 + biSize bytes
    volatile LONG State;            // KSSTATE
    MinidriverStreamRequestHandler* MinidriverControlHandler;
    MinidriverStreamRequestHandler* MinidriverDataHandler;
    PKSDATAFORMAT OpenFormat;
    ULONG StartFrame;
    ULONG NeedClockBase;
    LONGLONG ClockStart;
    LONGLONG LastPresentationTime;
    volatile LONG PipePaused;
    ULONG BulkIndex;

    PHW_STREAM_OBJECT StreamObject;
    // The pipe was paused while transfers ran: only then does a resume start
    // them again.
    UCHAR ResumeStreaming;
    // Transfers given up after a stop whose abort the USB stack never
    // answered; their memory is kept, never freed.
    ULONG KeptTransfers;
    // Frames completed on this stream (the picture number of a format
    // without a frame duration).
    LONGLONG FramesCompleted;
    // From VideoInfo, read by the data path and the frame thread, which must
    // not follow a VideoInfo pointer that ChangeVideoFormat replaces.
    volatile LONG ImageSize;  // biSizeImage
    volatile LONGLONG AvgTimePerFrame;
    // Serialises the completions of one stream's requests (the frame thread,
    // the watchdog, cancel and close complete concurrently): the kept frame
    // information and presentation times are changed only under it.
    KSPIN_LOCK CompletionLock;
    // Requests of this stream handed to the frame queue and not yet completed
    // by the frame thread; close waits for 0 (a shared still stream closes
    // while the frame thread runs on).
    volatile LONG FramesQueued;

    // Bulk video streams: set while a stop takes the reads down, so that
    // neither a completion nor the frame work item sends another; the frame
    // work items queued or running (the stream counts as busy until 0); the
    // one work item (one frame read is finished at a time).
    volatile LONG BulkStopping;
    volatile LONG BulkWorkPending;
    WORK_QUEUE_ITEM BulkItem;
};

// ---------------------------------------------------------------------------
// Device-wide stream state (device start)
// ---------------------------------------------------------------------------

// Frame queue, its semaphore and lock, control queues and their lock, restart
// gates, open counts. Called at SRB_INITIALIZE_DEVICE before the first stream
// can open. PASSIVE_LEVEL.
VOID InitializeStreamDeviceState(ClassDeviceContext* Device);

// ---------------------------------------------------------------------------
// Stream objects and states
// ---------------------------------------------------------------------------

// The class part of SRB_OPEN_STREAM / SRB_CLOSE_STREAM (the minidriver has
// done its part). Return the request's status; the caller completes it.
// PASSIVE_LEVEL.
NTSTATUS OpenStream(ClassDeviceContext* Device, PHW_STREAM_REQUEST_BLOCK Srb);
NTSTATUS CloseStream(ClassDeviceContext* Device, PHW_STREAM_REQUEST_BLOCK Srb);

// Each takes the stream-state semaphore for its whole run. PASSIVE_LEVEL.
NTSTATUS PrepareStream(ClassDeviceContext* Device, StreamContext* Stream);
NTSTATUS UnprepareStream(ClassDeviceContext* Device, StreamContext* Stream);
NTSTATUS StartStreaming(ClassDeviceContext* Device, StreamContext* Stream);
// Also called at uninitialise, surprise removal and pipe pause.
NTSTATUS StopStreaming(ClassDeviceContext* Device, StreamContext* Stream);

// The camera service entry: replaces the stream's stored video info header
// with the one of an SRB_SET_DATA_FORMAT's format.
CameraChangeVideoFormat ChangeVideoFormat;

// ---------------------------------------------------------------------------
// Isochronous engine
// ---------------------------------------------------------------------------

NTSTATUS AllocateIsoTransfer(ClassDeviceContext* Device, StreamContext* Stream, ULONG Index);
VOID FreeIsoTransfer(TransferContext* Transfer);
NTSTATUS StartIsoStreaming(ClassDeviceContext* Device, StreamContext* Stream, BOOLEAN Rebuild);

// Every used transfer context of the stream has nothing in flight and no
// resubmission pending. Any IRQL.
BOOLEAN StreamTransfersIdle(StreamContext* Stream);

// ---------------------------------------------------------------------------
// Bulk video engine (bulkvideo.cpp)
// ---------------------------------------------------------------------------

// Builds transfer context Index of a bulk stream on its VideoPipe: frame
// buffer of RawFrameSize from the pool, request, bounce buffer, IRP.
// STATUS_INSUFFICIENT_RESOURCES (nothing kept) when memory runs out.
// PASSIVE_LEVEL, stream prepare.
NTSTATUS AllocateBulkTransfer(ClassDeviceContext* Device, StreamContext* Stream, ULONG Index);
// Frees what AllocateBulkTransfer built (the buffer back to the pool).
VOID FreeBulkTransfer(TransferContext* Transfer);
// Starts the first frame read (context 0). The stream is streaming from the
// submission on; if the read cannot be sent, Streaming is put back as it was
// and the status returned. PASSIVE_LEVEL, stream-state semaphore held.
NTSTATUS StartBulkStreaming(ClassDeviceContext* Device, StreamContext* Stream);
// Takes the reads down: no new read is started, the frame work item is let
// finish, the pipe's active transfers are cancelled and waited for (at most
// 8 s each). The pending read requests are left alone. PASSIVE_LEVEL,
// stream-state semaphore held.
NTSTATUS StopBulkStreaming(ClassDeviceContext* Device, StreamContext* Stream);
// Unprepare: every context freed; one the USB stack never gives back is kept.
// PASSIVE_LEVEL, stream-state semaphore held.
VOID ReleaseBulkTransfers(ClassDeviceContext* Device, StreamContext* Stream);

// ---------------------------------------------------------------------------
// Read requests, buffer pool, frame thread
// ---------------------------------------------------------------------------

// The class layer's stream request hooks, installed at open in
// HW_STREAM_OBJECT.ReceiveDataPacket / ReceiveControlPacket.
VOID ClassReceiveDataPacket(PHW_STREAM_REQUEST_BLOCK Srb);
VOID ClassReceiveControlPacket(PHW_STREAM_REQUEST_BLOCK Srb);

// HW_INITIALIZATION_DATA.HwCancelPacket and HwRequestTimeoutHandler.
VOID ClassCancelPacket(PHW_STREAM_REQUEST_BLOCK Srb);
VOID ClassRequestTimeout(PHW_STREAM_REQUEST_BLOCK Srb);

// Appends a filled request to the frame queue and wakes the frame thread.
// Any IRQL up to DISPATCH_LEVEL.
VOID HandOverFrame(StreamContext* Stream, FrameRequest* Request, BOOLEAN StillCopy);
// Fills the stream header (and KS_FRAME_INFO on the capture stream), returns
// the raw buffer to the pool and completes the request. Any IRQL up to
// DISPATCH_LEVEL.
VOID CompleteFrameRequest(StreamContext* Stream, FrameRequest* Request, NTSTATUS Status,
                          ULONG DataUsed);
// Completes every request of the stream's pending queue with STATUS_CANCELLED.
VOID CancelPendingRequests(StreamContext* Stream);

// Per-device raw buffer pool, matched by exact size; safe from any IRQL up to
// DISPATCH_LEVEL against each other (one spin lock, nothing waits under it).
PUCHAR PoolGet(ClassDeviceContext* Device, ULONG Size);
VOID PoolPut(ClassDeviceContext* Device, PVOID Buffer);
// Frees every free buffer (SRB_UNINITIALIZE_DEVICE). PASSIVE_LEVEL.
VOID PoolFlush(ClassDeviceContext* Device);
// Empties the list without freeing (device start). PASSIVE_LEVEL.
VOID ResetBufferPool(ClassDeviceContext* Device);

NTSTATUS StartFrameThread(ClassDeviceContext* Device);
VOID StopFrameThread(ClassDeviceContext* Device);

// ---------------------------------------------------------------------------
// Supervision
// ---------------------------------------------------------------------------

// The stream's watchdog DPC (every 250 ms for the capture stream, 290 ms for
// any other).
KDEFERRED_ROUTINE StreamWatchdog;

// Arms the stream's watchdog (first tick one period from now).
VOID StartStreamWatchdog(StreamContext* Stream);
// Clears the armed bit and makes sure no tick runs or is due afterwards.
// PASSIVE_LEVEL.
VOID StopStreamWatchdog(StreamContext* Stream);
NTSTATUS WaitForStreamIdle(StreamContext* Stream);
BOOLEAN QueueStreamRestart(ClassDeviceContext* Device, StreamContext* Stream);

// Pause (state 1) and resume (state 0) of the capture stream's isochronous
// pipe, PASSIVE_LEVEL; the service entry works from any IRQL.
VOID PausePipe(ClassDeviceContext* Device);
VOID ResumePipe(ClassDeviceContext* Device);
CameraSetVideoPipeActive SetVideoPipeActive;

// Power changes of the capture stream. Down (D0 -> D3): the pipe is paused and
// StopCapture(0) called. Up (D3 -> D0): the stream is resumed only when it
// was streaming when it went down. PASSIVE_LEVEL.
VOID PowerDownCaptureStream(ClassDeviceContext* Device);
VOID PowerUpCaptureStream(ClassDeviceContext* Device);

// ---------------------------------------------------------------------------
// Per-pipe transfer lists
// ---------------------------------------------------------------------------

// PASSIVE_LEVEL. Cancel the transfers on a pipe's (every busy pipe's) active
// list; with Defer they move to the pipe's deferred list for
// RestartDeferredTransfers. The result is the last wait or abort status.
NTSTATUS CancelPipeTransfers(ClassDeviceContext* Device, ULONG Pipe, BOOLEAN Defer);
NTSTATUS CancelAllPipeTransfers(ClassDeviceContext* Device, BOOLEAN Defer);
NTSTATUS RestartDeferredTransfers(ClassDeviceContext* Device);
// Takes Transfer off the pipe's active list if it is still on it (its
// completion or a canceller may have taken it off). Any IRQL up to
// DISPATCH_LEVEL.
VOID UnlinkActiveTransfer(PipeEntry* Entry, TransferContext* Transfer);

// The bookkeeping of one completed IN chunk of a bulk or interrupt read that
// moved Moved bytes: a bounce chunk gives the reader's buffer at most what it
// still wants. TRUE when the read is finished (nothing remains, or the chunk
// came back short). Shared by the bulk video engine and the service
// transfers, whose records carry the same fields.
template <typename Read>
BOOLEAN AccountChunk(Read* t, ULONG Moved)
{
    ULONG n = Moved > t->Chunk ? t->Chunk : Moved;
    const BOOLEAN shortChunk = n < t->Chunk;
    if (t->BounceUsed) {
        if (n > t->Remaining) n = t->Remaining;
        RtlCopyMemory(t->UserBuffer, t->BounceBuffer, n);
        t->Cursor = t->UserBuffer;
        t->BounceUsed = 0;
    }
    t->Cursor += n;
    t->Total += n;
    t->Remaining -= n;
    return t->Remaining == 0 || shortChunk;
}
