// The contract between the camera class layer and the camera minidriver.
//
// The class layer knows nothing about the camera. The minidriver registers one
// table of twelve callbacks per device (version 0x200) together with its
// ControlFlags; in the other direction the class layer offers the services
// declared at the end of this header. Every callback and every service takes
// the address of the minidriver's context, which lives in the device
// extension right after the class layer's own record (classcontext.h).
//
// Every slot of the table has a role type below. The minidriver declares its
// implementations with these types ("MinidriverProcessUsbPacket
// ProcessUsbPacket;") so that a signature that drifts from the contract fails
// to compile instead of being called through a mismatched pointer.
//
// This header is the only class-layer header the minidriver includes.
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/ks/ks.h"
#include "platform/streamclass/streamclass.h"
#include "platform/usb/usb.h"

// The minidriver's per-device record. Opaque to the class layer.
struct MinidriverContext;

// Pool tag of every allocation of both halves of the driver: 'W' 'd' 'm' ' '.
#define LUMACAP_POOL_TAG 0x206D6457

// ---------------------------------------------------------------------------
// Registration values
// ---------------------------------------------------------------------------

// The only table version this class layer accepts, and what RegisterMinidriver
// always answers.
#define MINIDRIVER_INTERFACE_VERSION 0x200

// ControlFlags bits. All other bits are zero.
enum ControlFlags : ULONG {
    // The still stream may only be opened with a bitmap header identical to the
    // open capture stream's.
    SameStillFormat = 0x4,
    // The device publishes the still-button event set and the class layer
    // signals it.
    DeviceEvents = 0x8,
};

// PipeRole: one 16-bit word per pipe of interface 0, written by Configure.
// Low byte: the streams the pipe serves; high byte: what the pipe is.
enum PipeRole : USHORT {
    PipeRoleCaptureStream = 0x0001,  // stream 0
    PipeRoleStillStream = 0x0002,    // stream 1
    PipeRoleStreamMask = 0x00FF,

    PipeRoleData = 0x0100,        // data pipe of one stream
    PipeRoleSharedData = 0x0200,  // data pipe shared by both streams
    PipeRoleCompanion = 0x0400,   // companion pipe (one byte per packet)
    PipeRoleIgnore = 0x0800,      // not used by the class layer
    PipeRoleFlagMask = 0xFF00,
};

// ProcessUsbPacket *packetFlags bits.
#define PACKET_FLAG_BAD_FRAME 0x2      // the frame being filled is bad
#define PACKET_FLAG_NEXT_IS_STILL 0x4  // the next frame goes to the still stream
#define PACKET_FLAG_STILL_BUTTON 0x8   // the frame that ends next is a still-button frame

// ---------------------------------------------------------------------------
// Callback role types (table version 0x200)
//
// lowerDevice is the device object that receives every USB request; ctx the
// minidriver's context; frameArea the minidriver's 4-byte area behind the
// FrameRequest of the request concerned.
// ---------------------------------------------------------------------------

// SRB_INITIALIZE_DEVICE after the configuration was selected; PASSIVE_LEVEL.
// A failure fails the device start.
typedef NTSTATUS MinidriverInitialize(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context);

// SRB_UNINITIALIZE_DEVICE after the streams stopped and the device was marked
// gone (USB requests fail from here on); PASSIVE_LEVEL.
typedef NTSTATUS MinidriverUninitialize(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context);

// Once per isochronous packet, in order, at DISPATCH_LEVEL inside the
// transfer completion with the stream's spin lock held: must not wait, touch
// paged memory or call any class-layer service. The class layer presets the
// three outputs to 0. Returns the number of payload bytes at
// PacketData + *DataOffset that belong to the frame; with *FrameComplete set
// they belong to the next frame.
typedef ULONG MinidriverProcessUsbPacket(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context,
                                         PVOID FrameArea,
                                         PUSBD_ISO_PACKET_DESCRIPTOR CompanionPacket,
                                         PUCHAR CompanionByte, PUSBD_ISO_PACKET_DESCRIPTOR Packet,
                                         PUCHAR PacketData, PUCHAR FrameComplete,
                                         PULONG PacketFlags, PULONG DataOffset);

// A request becomes the one that receives the next frame. Isochronous: inside
// the packet walk (DISPATCH_LEVEL, stream spin lock held); bulk: in a system
// work item. *Length holds the raw buffer size; it is not read back.
typedef VOID MinidriverNewVideoFrame(MinidriverContext* Context, PVOID FrameArea,
                                     ULONG StreamNumber, PULONG Length);

// Once per finished frame at PASSIVE_LEVEL. *DataUsed is preset to RawBytes
// and receives the bytes written to OutBuffer. All pointers null and all
// numbers 0: a bulk frame was dropped for want of a read request.
typedef NTSTATUS MinidriverProcessRawVideoFrame(PDEVICE_OBJECT LowerDevice,
                                                MinidriverContext* Context, PVOID FrameArea,
                                                PVOID OutBuffer, ULONG OutBufferSize,
                                                PVOID RawBuffer, ULONG RawBufferSize,
                                                ULONG PacketCount, PULONG DataUsed, ULONG RawBytes,
                                                ULONG StreamNumber);

// Stream prepare, restart, pipe resume, power-up; PASSIVE_LEVEL.
typedef NTSTATUS MinidriverStartCapture(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context,
                                        ULONG StreamNumber);
typedef NTSTATUS MinidriverStopCapture(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context,
                                       ULONG StreamNumber);

// Device start, before the select-configuration request is sent; may change
// InterfaceInfo and must write one PipeRole per pipe. After any failed start it
// is called once more with every pointer null and PipeCount 0.
typedef NTSTATUS MinidriverConfigure(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context,
                                     PUSBD_INTERFACE_INFORMATION InterfaceInfo,
                                     PUSB_CONFIGURATION_DESCRIPTOR Config, ULONG PipeCount,
                                     PUSHORT PipeRoles, PUSB_DEVICE_DESCRIPTOR Device);

// Power change D0 to D3 (result ignored) and D3 to D0.
typedef NTSTATUS MinidriverSaveState(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context);
typedef NTSTATUS MinidriverRestoreState(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context);

// Stream prepare with the stream-state semaphore held. *RawFrameSize is
// preset to 0; left 0 it fails the open.
typedef NTSTATUS MinidriverAllocateBandwidth(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context,
                                             PULONG RawFrameSize, PKSDATAFORMAT OpenFormat,
                                             ULONG StreamNumber);
typedef NTSTATUS MinidriverFreeBandwidth(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context,
                                         ULONG StreamNumber);

// The table, in this order. None of the slots is optional.
struct MinidriverCallbackTable {
    ULONG Signature;  // 0 in this system; copied, never examined
    MinidriverInitialize* Initialize;
    MinidriverUninitialize* Uninitialize;
    MinidriverProcessUsbPacket* ProcessUsbPacket;
    MinidriverNewVideoFrame* NewVideoFrame;
    MinidriverProcessRawVideoFrame* ProcessRawVideoFrame;
    MinidriverStartCapture* StartCapture;
    MinidriverStopCapture* StopCapture;
    MinidriverConfigure* Configure;
    MinidriverSaveState* SaveState;
    MinidriverRestoreState* RestoreState;
    MinidriverAllocateBandwidth* AllocateBandwidth;
    MinidriverFreeBandwidth* FreeBandwidth;
};
static_assert(sizeof(MinidriverCallbackTable) == 8 + 12 * sizeof(void*),
              "signature word (padded) followed by twelve slots");

// ---------------------------------------------------------------------------
// Stream request hooks
//
// While it handles SRB_OPEN_STREAM, before it hands the request on, the
// minidriver stores its own handlers in HW_STREAM_OBJECT.ReceiveDataPacket and
// ReceiveControlPacket with SetMinidriverStreamHooks. The class layer takes
// them out again (TakeMinidriverStreamHooks) when it installs its own, and
// offers every stream request to the saved handler first. A handler that sets
// *Handled to 1 has completed the request itself.
// ---------------------------------------------------------------------------

typedef VOID MinidriverStreamRequestHandler(PHW_STREAM_REQUEST_BLOCK Srb,
                                            MinidriverContext* Context, PUCHAR Handled);

// The stream object's slots have the stream class driver's handler type; the
// minidriver's handlers travel through them converted (by way of the generic
// function pointer type, so the round trip is exact) and come back unchanged.
template <typename To, typename From>
inline To ConvertStreamHandler(From handler)
{
    typedef void GenericFunction();
    return reinterpret_cast<To>(reinterpret_cast<GenericFunction*>(handler));
}

inline VOID SetMinidriverStreamHooks(PHW_STREAM_OBJECT StreamObject,
                                     MinidriverStreamRequestHandler* DataHandler,
                                     MinidriverStreamRequestHandler* ControlHandler)
{
    StreamObject->ReceiveDataPacket =
        ConvertStreamHandler<PHW_RECEIVE_STREAM_DATA_SRB>(DataHandler);
    StreamObject->ReceiveControlPacket =
        ConvertStreamHandler<PHW_RECEIVE_STREAM_CONTROL_SRB>(ControlHandler);
}

inline VOID TakeMinidriverStreamHooks(PHW_STREAM_OBJECT StreamObject,
                                      MinidriverStreamRequestHandler** DataHandler,
                                      MinidriverStreamRequestHandler** ControlHandler)
{
    *DataHandler =
        ConvertStreamHandler<MinidriverStreamRequestHandler*>(StreamObject->ReceiveDataPacket);
    *ControlHandler =
        ConvertStreamHandler<MinidriverStreamRequestHandler*>(StreamObject->ReceiveControlPacket);
}

// Offers Srb to a saved handler. TRUE when the handler completed it; FALSE when
// there is no handler or it left the request to the class layer.
BOOLEAN OfferToMinidriverHook(MinidriverStreamRequestHandler* Handler, PHW_STREAM_REQUEST_BLOCK Srb,
                              MinidriverContext* Context);

// ---------------------------------------------------------------------------
// Registration and entry
// ---------------------------------------------------------------------------

// Registers the adapter with the stream class driver; called from DriverEntry
// (PASSIVE_LEVEL), whose result is this one's. MinidriverContextSize is the
// byte size of the minidriver's device context, MinidriverRequestSize that of
// its per-request area (the frame area, 4 bytes in this system), and
// ReceivePacket the minidriver's device request handler, which receives every
// device request and hands it on with ClassReceiveDeviceRequest.
NTSTATUS RegisterClassAdapter(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                              ULONG MinidriverContextSize, ULONG MinidriverRequestSize,
                              PHW_RECEIVE_DEVICE_SRB ReceivePacket);

// Copies the whole table (signature and twelve slots) into the device's class
// record and records Version and ControlFlags, if Version is 0x200; any other
// version records nothing. Returns 0x200 in every case. Called while the
// minidriver handles SRB_INITIALIZE_DEVICE, before it hands the request on.
ULONG RegisterMinidriver(MinidriverContext* Context, const MinidriverCallbackTable* Table,
                         ULONG Version, ULONG ControlFlagsValue);

// The minidriver context of the device Srb addresses. *LowerDeviceOut (when
// not null) receives the device object that takes every USB request. With
// Process FALSE nothing else happens; with Process TRUE the class layer
// handles the device request and completes it.
MinidriverContext* ClassReceiveDeviceRequest(PHW_STREAM_REQUEST_BLOCK Srb,
                                             PDEVICE_OBJECT* LowerDeviceOut, BOOLEAN Process);

// ---------------------------------------------------------------------------
// Services
// ---------------------------------------------------------------------------

// One vendor control request to the device with *Length data bytes (none when
// Length is null or *Length is 0): the caller's bytes are sent (OUT) or the
// received ones copied back into Buffer (IN). On success *Length receives the
// number of bytes moved. Synchronous: PASSIVE_LEVEL only; serialised with
// every other synchronous request of the device and limited to 5 s.
NTSTATUS VendorRequest(MinidriverContext* Context, UCHAR Request, USHORT Value, USHORT Index,
                       PVOID Buffer, PULONG Length, BOOLEAN DirectionIn);

typedef VOID VendorRequestCompletion(MinidriverContext* Context, PVOID CompletionContext,
                                     NTSTATUS Status);

// VendorRequest from any IRQL. Below DISPATCH_LEVEL it runs at once, calls
// Completion (when not null) with its status and returns that status. At
// DISPATCH_LEVEL or above it queues a system work item (DelayedWorkQueue) that
// does the same later and returns STATUS_PENDING, or returns
// STATUS_INSUFFICIENT_RESOURCES without ever calling Completion when the work
// record cannot be allocated. Buffer and Length must stay valid until then.
NTSTATUS VendorRequestAsync(MinidriverContext* Context, UCHAR Request, USHORT Value, USHORT Index,
                            PVOID Buffer, PULONG Length, BOOLEAN DirectionIn,
                            VendorRequestCompletion* Completion, PVOID CompletionContext);

// Selects another alternate setting of interface 0 (later work builds it).
NTSTATUS SelectAlternateSetting(MinidriverContext* Context,
                                PUSBD_INTERFACE_INFORMATION InterfaceInfo);

// Resets the USB port of DeviceObject (later work builds it).
NTSTATUS ResetUsbPort(PDEVICE_OBJECT DeviceObject);

// Reads DataBytes bytes of the value ValueName of the open key Key into
// Buffer. NameBytes is the byte size of the name with its terminating zero
// ("CamSensorVendor" gives 32): it sizes the query buffer. A stored value
// shorter than DataBytes fills the rest of Buffer with zeros. STATUS_NO_MEMORY
// when the query buffer cannot be allocated, else the query's status (Buffer
// untouched on failure). PASSIVE_LEVEL.
NTSTATUS ReadRegistryValue(HANDLE Key, PCWSTR ValueName, ULONG NameBytes, PVOID Buffer,
                           ULONG DataBytes);

// ---------------------------------------------------------------------------
// The camera service interface, handed out by IRP_MN_QUERY_INTERFACE to any
// driver of the device stack that asks with CAMERA_SERVICE_INTERFACE_GUID,
// Size 72 and Version 0x200.
// ---------------------------------------------------------------------------

// {2BCB75C0-B27F-11D1-BA41-00A0C90D2B05}
inline constexpr GUID CAMERA_SERVICE_INTERFACE_GUID = {
    0x2BCB75C0, 0xB27F, 0x11D1, {0xBA, 0x41, 0x00, 0xA0, 0xC9, 0x0D, 0x2B, 0x05}};
#define CAMERA_SERVICE_INTERFACE_SIZE 72
#define CAMERA_SERVICE_INTERFACE_VERSION 0x200

// Completion of EventPipeRead and PipeTransfer, of the same form as
// VendorRequestAsync's.
typedef VendorRequestCompletion CameraServiceCompletion;

typedef NTSTATUS CameraEventPipeRead(MinidriverContext* Context, ULONG PipeIndex, PVOID Buffer,
                                     ULONG Length, CameraServiceCompletion* Completion,
                                     PVOID CompletionContext, BOOLEAN Repeat);
typedef NTSTATUS CameraPipeTransfer(MinidriverContext* Context, ULONG PipeIndex, PVOID Buffer,
                                    ULONG Length, CameraServiceCompletion* Completion,
                                    PVOID CompletionContext);
typedef BOOLEAN CameraChangeVideoFormat(MinidriverContext* Context, PHW_STREAM_REQUEST_BLOCK Srb);
typedef NTSTATUS CameraSetVideoPipeActive(MinidriverContext* Context, ULONG State);
typedef NTSTATUS CameraCancelPipeTransfer(MinidriverContext* Context, ULONG PipeIndex);

struct CameraServiceInterface {
    USHORT Size;     // 72
    USHORT Version;  // 0x200
    PVOID Context;   // these three are the caller's and are left as it set them
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    CameraEventPipeRead* EventPipeRead;
    CameraPipeTransfer* PipeTransfer;
    CameraChangeVideoFormat* ChangeVideoFormat;
    CameraSetVideoPipeActive* SetVideoPipeActive;
    CameraCancelPipeTransfer* CancelPipeTransfer;
};
static_assert(sizeof(CameraServiceInterface) == CAMERA_SERVICE_INTERFACE_SIZE);
static_assert(offsetof(CameraServiceInterface, Version) == 2);
static_assert(offsetof(CameraServiceInterface, Context) == 8);
static_assert(offsetof(CameraServiceInterface, InterfaceReference) == 16);
static_assert(offsetof(CameraServiceInterface, InterfaceDereference) == 24);
static_assert(offsetof(CameraServiceInterface, EventPipeRead) == 32);
static_assert(offsetof(CameraServiceInterface, PipeTransfer) == 40);
static_assert(offsetof(CameraServiceInterface, ChangeVideoFormat) == 48);
static_assert(offsetof(CameraServiceInterface, SetVideoPipeActive) == 56);
static_assert(offsetof(CameraServiceInterface, CancelPipeTransfer) == 64);
