// The class layer's per-device record, the first part of the device
// extension. The minidriver's context follows it at a fixed offset
// (ClassDeviceContextSize), so each is found from the other in constant time
// from the pointer a callback or service receives.
//
//   device extension:  [ ClassDeviceContext | pad to 16 ][ MinidriverContext ]
//                      ^ HwDeviceExtension               ^ ctx of every callback
//
// Fields appear in their final order; the groups later work adds (control
// queues, frame queue and thread, restart gate, pipe table, buffer pool) are
// marked where they go.
#pragma once

#include "driver/classlayer/callbacks.h"
#include "platform/kernel/kernel.h"

#define CLASS_DEVICE_SIGNATURE 0x45564544

// DeviceState. USB requests are sent only while it is not DeviceStateGone.
enum ClassDeviceState : LONG {
    DeviceStateGone = 0,      // before start and after uninitialise
    DeviceStateStarting = 1,  // during SRB_INITIALIZE_DEVICE
    DeviceStateStarted = 2,
};

struct StreamContext;

struct ClassDeviceContext {
    ULONG Signature;  // CLASS_DEVICE_SIGNATURE, written at SRB_INITIALIZE_DEVICE
    StreamContext* Streams[2];

    // Control request serialisation per stream (streams.cpp): a queue of
    // FrameRequests (linked through Link) and a busy flag per stream number,
    // both under ControlLock.
    LIST_ENTRY ControlQueues[2];
    LONG ControlBusy[2];
    KSPIN_LOCK ControlLock;

    // Filled requests on their way to the frame thread (framedelivery.cpp):
    // an interlocked list under FrameQueueLock and a semaphore released once
    // per handover (limit 0x7FFFFFFF).
    LIST_ENTRY FrameQueue;
    KSPIN_LOCK FrameQueueLock;
    KSEMAPHORE FrameSemaphore;
    volatile UCHAR ThreadStop;
    PKTHREAD Thread;  // referenced thread object while the frame thread runs

    // -1 when no StreamRestart is queued or running for the stream number;
    // changed only with interlocked operations (supervision.cpp).
    volatile LONG RestartGate[2];
    LONG OpenCount[2];

    // Taken before RequestSemaphore whenever both are needed; never the other
    // way round. Count 1, limit 1.
    KSEMAPHORE StreamStateSemaphore;
    // One synchronous USB request at a time per device (SubmitRequestSync).
    // Count 1, limit 1.
    KSEMAPHORE RequestSemaphore;

    ULONG NumberOfStreams;
    // ClassDeviceState. Written on the device request path; read by every
    // request submission, from worker threads too (a late view only delays
    // the refusal by one request). Read and written with ReadShared /
    // WriteShared.
    volatile LONG DeviceState;

    // The device object that receives every USB request: ConfigInfo's
    // PhysicalDeviceObject.
    PDEVICE_OBJECT LowerDevice;

    // USB configuration (usbconfig.cpp), from device start to uninitialise.
    // Written at SRB_INITIALIZE_DEVICE before any stream can open; afterwards
    // only InterfaceInfo changes, in SelectAlternateSetting (which holds the
    // request semaphore while it replaces it).
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;  // 18 bytes, non-paged
    // Interface 0 with all its pipes (Length bytes), non-paged; its storage
    // holds InterfaceInfoBytes and grows, never shrinks. Pipe handles, packet
    // and transfer sizes are read from here.
    PUSBD_INTERFACE_INFORMATION InterfaceInfo;
    ULONG InterfaceInfoBytes;
    // One entry per pipe of interface 0 as selected at start; not rebuilt by
    // SelectAlternateSetting.
    struct PipeEntry* PipeTable;
    ULONG PipeCount;
    // Pipe assignment from the roles Configure gave: pipe indexes and the
    // stream each feeds, -1 when none.
    LONG IsoPipe;
    LONG IsoStream;
    LONG BulkPipe;
    LONG BulkStream;
    UCHAR SharedPipe;  // one video pipe serves both streams
    LONG CompanionPipe;

    // Set by SRB_SURPRISE_REMOVAL; read by the data path and the watchdog at
    // DISPATCH_LEVEL: interlocked accesses only.
    volatile LONG SurpriseRemoved;
    LONG PowerState;

    // Registration (RegisterMinidriver). Written once at SRB_INITIALIZE_DEVICE
    // before anything calls through the table; read-only afterwards.
    ULONG ControlFlags;
    MinidriverCallbackTable Callbacks;
    ULONG Version;  // 0 until a table of version 0x200 was registered

    // Enabled still-button event entries; changed by the device event routine
    // with interlocked operations, read by SignalStillEvent at any IRQL.
    volatile LONG EventEnableCount;

    // Raw frame buffers of the isochronous streams, matched by exact size and
    // never freed while the device runs (framedelivery.cpp). Nodes are linked
    // through Next; every list operation holds PoolLock.
    struct BufferPoolNode* PoolHead;
    ULONG PoolCount;
    KSPIN_LOCK PoolLock;
};

// One pipe of interface 0 (ClassDeviceContext.PipeTable).
struct PipeEntry {
    UCHAR Type;                // USBD_PIPE_TYPE: 0 control, 1 isochronous, 2 bulk, 3 interrupt
    UCHAR DirectionIn;         // bit 7 of the endpoint address
    USHORT MaximumPacketSize;  // as selected at start
    USHORT Role;               // PipeRole from Configure
    KSPIN_LOCK Lock;           // guards Active and Deferred
    LIST_ENTRY Active;         // transfers submitted and not completed
    LIST_ENTRY Deferred;       // transfers cancelled across an alternate-setting change
};

// Offset of the minidriver's context within the device extension.
inline constexpr SIZE_T ClassDeviceContextSize = (sizeof(ClassDeviceContext) + 15) & ~SIZE_T{15};

inline MinidriverContext* MinidriverContextOf(ClassDeviceContext* Device)
{
    return reinterpret_cast<MinidriverContext*>(reinterpret_cast<PUCHAR>(Device) +
                                                ClassDeviceContextSize);
}

inline ClassDeviceContext* ClassDeviceContextOf(MinidriverContext* Context)
{
    return reinterpret_cast<ClassDeviceContext*>(reinterpret_cast<PUCHAR>(Context) -
                                                 ClassDeviceContextSize);
}

// ---------------------------------------------------------------------------
// Class-layer internals shared between its files
// ---------------------------------------------------------------------------

// Initialises the two device semaphores (count 1, limit 1 each). First step of
// device start.
VOID InitializeRequestSemaphores(ClassDeviceContext* Device);

// Sends one URB to the lower device and waits for it: at most one at a time
// per device (RequestSemaphore), at most 5 s (then the IRP is cancelled and its
// completion awaited: STATUS_IO_TIMEOUT). STATUS_DEVICE_DATA_ERROR without
// sending while DeviceState is DeviceStateGone; STATUS_UNSUCCESSFUL when no IRP
// can be allocated. Otherwise the IRP's status; callers that need the URB's own
// result also test Hdr.Status. PASSIVE_LEVEL only. A caller that needs the
// stream-state semaphore takes it before calling.
NTSTATUS SubmitRequestSync(ClassDeviceContext* Device, PURB Urb);

// The class layer's part of a device request (ClassReceiveDeviceRequest with
// Process TRUE): handles Srb and completes it. PASSIVE_LEVEL.
VOID DispatchDeviceRequest(ClassDeviceContext* Device, PHW_STREAM_REQUEST_BLOCK Srb);

// Fills the caller's CameraServiceInterface for IRP_MN_QUERY_INTERFACE
// requests; the status of an SRB_UNKNOWN_DEVICE_COMMAND that carries Irp.
NTSTATUS QueryCameraServiceInterface(ClassDeviceContext* Device, PIRP Irp);

// ---------------------------------------------------------------------------
// USB configuration and pipes (usbconfig.cpp, piperequests.cpp)
// ---------------------------------------------------------------------------

// Device start at SRB_INITIALIZE_DEVICE: descriptors, Configure, configuration
// selection, pipe table and assignment, Initialize, then the speed probe. On
// failure everything it allocated is released and Configure is called again
// with null arguments. PASSIVE_LEVEL.
NTSTATUS StartDevice(ClassDeviceContext* Device);
// Frees the pipe table, the device descriptor and the interface information
// (SRB_UNINITIALIZE_DEVICE, failed start). PASSIVE_LEVEL.
VOID FreeDeviceConfiguration(ClassDeviceContext* Device);

// Abort (Abort TRUE) or reset and clear stall of a stream's video pipe, then
// of its companion pipe; the last submission's status. PASSIVE_LEVEL.
NTSTATUS PipeRequest(ClassDeviceContext* Device, StreamContext* Stream, BOOLEAN Abort);
// URB_FUNCTION_ABORT_PIPE for one pipe. PASSIVE_LEVEL.
NTSTATUS AbortPipe(ClassDeviceContext* Device, USBD_PIPE_HANDLE PipeHandle);
// The bus's 1 ms frame number, 0 when it cannot be read. PASSIVE_LEVEL.
ULONG GetCurrentFrameNumber(ClassDeviceContext* Device);
// Port status bits (USBD_PORT_*) into *Status; holds the stream-state
// semaphore for its whole run, so a caller must not hold it. At most 30 ms.
// PASSIVE_LEVEL.
NTSTATUS GetPortStatus(ClassDeviceContext* Device, PULONG Status);
// Re-enables the port; at most 30 ms. PASSIVE_LEVEL.
NTSTATUS EnablePort(ClassDeviceContext* Device);

// ---------------------------------------------------------------------------
// Device events (devicerequests.cpp)
// ---------------------------------------------------------------------------

// Signals the still-button event to every enabled entry; nothing when none is
// enabled. Callers call it only when DeviceEvents is set. Any IRQL up to
// DISPATCH_LEVEL.
VOID SignalStillEvent(ClassDeviceContext* Device);
