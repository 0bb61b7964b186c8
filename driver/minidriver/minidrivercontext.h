// The camera minidriver's per-device record and the operations its files
// share. The record lives in the device extension right after the class
// layer's record; the stream class driver zeroes it, so every field starts at
// zero. Fields are grouped by concern; later groups (picture, buffers,
// controls, descriptions, bring-up, options, power, still button, service
// interface) are added where marked.
#pragma once

#include "driver/classlayer/callbacks.h"
#include "driver/config/configrecords.h"
#include "driver/imagelib/imglib.h"
#include "driver/imagelib/imglibdevice.h"
#include "platform/kernel/kernel.h"

// ---------------------------------------------------------------------------
// The vendor request: bRequest 4, wValue a command code, wIndex an address
// ---------------------------------------------------------------------------

#define CAMERA_VENDOR_REQUEST 0x04

enum CameraCommand : UCHAR {
    CameraCommandStartFirmware = 0x10,  // OUT, 1 byte
    CameraCommandWriteEeprom = 0x11,    // OUT, 1 to 8 bytes at wIndex
    CameraCommandReadEeprom = 0x12,     // IN, 1 to 8 bytes at wIndex
    CameraCommandWriteAsic = 0x13,      // OUT, 1 byte
    CameraCommandReadAsic = 0x14,       // IN, 1 byte
    CameraCommandFirmwareChunk = 0x15,  // OUT, up to 1000 bytes, wIndex = offset
    CameraCommandWriteSensor = 0x17,    // OUT, 1 or 2 bytes (high byte first),
                                        // wIndex = register * 256 + bus address
};

#define SENSOR_BUS_ADDRESS 0xBA

// ASIC registers the framing touches.
#define ASIC_REGISTER_CONTROL \
    0x8000  // bit 6 set by Initialize, bits 5 and 6 cleared at stream start
#define ASIC_REGISTER_IDLE_KICK 0xFF9  // written with 1 after a long run of empty packets

// ---------------------------------------------------------------------------
// The record
// ---------------------------------------------------------------------------

// FramingState values.
enum FramingStateValue : UCHAR {
    Hunting = 0,     // waiting for a zero-length packet; data is discarded
    Gap = 1,         // between frames
    Collecting = 2,  // inside a frame
};

// The 52nd consecutive zero-length packet (EmptyPacketRun at its top value)
// triggers the register 0xFF9 kick.
#define EMPTY_PACKET_RUN_LIMIT 51

// The image library's view of the device: the ImageLibraryDevice comes first,
// so the pointer the library passes back is the address of this block, and
// the context is found from it at a fixed offset (MinidriverContextFromLibrary).
struct MinidriverLibraryState {
    ImageLibraryDevice Device;  // Writers = the register writers of registeraccess.cpp
    ImageLibraryHandle* Handle;
    ULONG ImageBufferSize;
    ULONG RawFrameBufferSize;
    // The two optional post-processing stages behind custom Setting18; never
    // created in this system (null), the calls exist for the frame path.
    ImageLibraryStage* Stages[2];
};

// The last still picture (the bytes are in StillBuffer). Written by the frame
// thread while StillRequest is 1, read by the still property after
// StillReady is set.
struct StillPictureRecord {
    LONG Length;  // bytes copied
    UCHAR ImageType;
    UCHAR ResolutionCode;
    LONG Height;
    LONG Width;
};

// Pictures are at most 1280 x 1024 x 3 bytes.
#define PICTURE_BUFFER_SIZE 3932160

// Pipe 0 and pipe 1 of interface 0 transfer at most this many bytes per
// request.
#define PIPE_MAXIMUM_TRANSFER_SIZE 0x18000

struct MinidriverContext {
    // Lower device: recorded by Initialize.
    PDEVICE_OBJECT LowerDevice;

    // Packet framing. Written only by ProcessUsbPacket, which the class layer
    // calls at DISPATCH_LEVEL under the capture stream's spin lock: the calls
    // are serialised by that lock and these fields need none of their own.
    UCHAR FramingState;      // FramingStateValue
    ULONG FrameBytes;        // payload counted for the frame being collected
    ULONG MaxRawFrameBytes;  // frame-size cap, set when a format is matched
    LONG EmptyPacketRun;     // consecutive zero-length packets, 0..51
    // Also written by the register 0x8000 work item and by the stream-state
    // path: interlocked access only.
    volatile LONG FirstPacketSeen;
    // Framing work records queued and not yet finished. Teardown waits for 0
    // before the device extension goes away (the records point into it).
    volatile LONG FramingWorkPending;

    // Saved interface: copy of interface 0's USBD_INTERFACE_INFORMATION made by
    // Configure (non-paged, owned); alternate settings are selected on it.
    // Written on the device request path (Configure, Uninitialize) and under
    // the stream-state semaphore; null before Configure and after release.
    PUSBD_INTERFACE_INFORMATION SavedInterface;

    // Picture of the open capture stream. FormatId, ResolutionIndex,
    // FrameWidth, FrameHeight and AverageFrameSize are set when a format is
    // matched or opened; AvgTimePerFrame by AllocateBandwidth (100 ns units,
    // may be 0: every division by it is guarded). PictureNumber counts frames
    // handed to processing since the last KSSTATE_RUN (frame thread only,
    // reset by the RUN transition before frames flow).
    LONG FormatId;
    LONG ResolutionIndex;
    LONG FrameWidth;
    LONG FrameHeight;
    LONGLONG AvgTimePerFrame;
    ULONGLONG PictureNumber;
    ULONGLONG DropCount;  // never incremented
    ULONG AverageFrameSize;

    // Buffers, from Initialize to Uninitialize; null when their allocation
    // failed (every user checks). StillRequest, StillBusy: interlocked.
    // StillRequest is set by the still property (after it cleared StillRecord
    // and reset StillReady) and cleared by the frame thread once it copied a
    // picture; StillRecord is read only after StillReady is signalled.
    PUCHAR PictureBuffer;  // PICTURE_BUFFER_SIZE bytes
    PUCHAR StillBuffer;    // Library.ImageBufferSize bytes
    StillPictureRecord StillRecord;
    volatile LONG StillRequest;
    volatile LONG StillBusy;
    KEVENT StillReady;  // notification event

    // Image library.
    MinidriverLibraryState Library;

    // Controls, indexed by property id: loaded from the registry by
    // LoadConfiguration, changed by property sets, read by the image library
    // on the frame thread (loads never run while a capture runs).
    ControlDescription ProcAmpControls[9];
    ControlDescription CameraControls[7];
    ControlDescription CustomControls[20];
    // Set by the stream open; the next custom load forces Setting17 and
    // Setting18 to manual, value 0, and clears it. OutputSwitchValue is
    // Setting19's CurVal as of the last custom load.
    LONG ForceManualPending;
    LONG OutputSwitchValue;

    // Descriptions (configuration store). The format tables are owned arrays
    // of FormatTableCount entries, allocated at Initialize and freed at
    // Uninitialize (null when absent); the quality steps are loaded by
    // LoadConfiguration and saved at capture stop, Uninitialize and every
    // quality set. The frame-rate tables are driver-wide (registry.h).
    FormatDescription* HighSpeedFormats;
    FormatDescription* FullSpeedFormats;
    ULONG HighSpeedFormatCount;
    ULONG FullSpeedFormatCount;
    QualitySteps HighSpeedSteps;
    QualitySteps FullSpeedSteps;

    // EEPROM information and defect list, read at every bring-up (the
    // defect count is reset by Initialize and Uninitialize).
    EepromInfo Eeprom;
    DefectList Defects;

    // Bring-up. BringUpBusy guards DeviceBringUp against running twice at once
    // (device start, power-up and the first capture start); interlocked.
    volatile LONG DspReady;
    volatile LONG BringUpBusy;

    // Device presence. DeviceGone latches at 1 when a register access reports
    // the device vanished (or at surprise removal); cleared only at
    // SRB_INITIALIZE_DEVICE. RegisterAccessBusy is the in-progress mark that
    // serialises register accesses. Interlocked access only.
    volatile LONG DeviceGone;
    volatile LONG SurpriseRemovedFlag;
    volatile LONG RegisterAccessBusy;

    // Streams. HighSpeed: the device runs at USB high speed (set at
    // SRB_GET_STREAM_INFO from the bus speed probe). CaptureRunning: the
    // capture stream is in KSSTATE_RUN. CaptureOpen: between SRB_OPEN_STREAM
    // and SRB_CLOSE_STREAM.
    UCHAR HighSpeed;
    volatile UCHAR CaptureRunning;
    volatile LONG CaptureOpen;
    LONG NumberOfStreams;
    // Follows CaptureOpen after the class layer opened or closed the stream.
    volatile UCHAR CaptureOpenByte;
    // Size of the last format SRB_SET_DATA_FORMAT accepted.
    USHORT ChangedFormatWidth;
    USHORT ChangedFormatHeight;

    // Options from the driver key (LoadConfiguration). BandwidthReselect is
    // set at power-up so that the next capture start selects the bandwidth
    // again with AllotBandWidth 1.
    LONG AllotBandWidth;
    LONG NBSelectiveSuspend;
    LONG ResetPortEnable;
    volatile LONG BandwidthReselect;

    // Power, the device request path's part. DevicePowerState and
    // RequestedPowerState hold DEVICE_POWER_STATE values (D0 after
    // SRB_INITIALIZATION_COMPLETE). Closing is set at SRB_UNINITIALIZE_DEVICE.
    // RemovalEvent: notification event, initialised at SRB_INITIALIZE_DEVICE.
    volatile LONG DevicePowerState;
    LONG RequestedPowerState;
    volatile LONG Suspended;
    volatile LONG Closing;
    volatile LONG DeviceStatus;
    KEVENT RemovalEvent;

    // Selective suspend (power.cpp). The timers and their DPCs are set up once
    // at SRB_INITIALIZE_DEVICE and only set / cancelled afterwards (never
    // re-initialised while a DPC may be queued). The flags are written from
    // the request path, the DPCs, the work items and the idle completion;
    // interlocked access only. IdleIrp is taken with an atomic exchange by
    // the completion and by CancelIdle; IdleIrpHandoff (0 at submission)
    // tells the later of a canceller and the completion to free the IRP.
    // PowerWorkCount counts queued power work items and the outstanding idle
    // notification; PowerWorkIdle is signalled when it falls to 0.
    KTIMER IdleTimer;
    KDPC IdleDpc;
    volatile LONG IdleArmed;
    KTIMER SuspendTimer;
    KDPC SuspendDpc;
    volatile LONG SuspendArmed;
    LONG IdleTimeoutSeconds;
    LONG RetryTimeoutSeconds;
    volatile LONG IdleRequestPending;
    volatile LONG Transition;
    volatile LONG RetryFired;
    volatile LONG IdleNotified;
    PIRP volatile IdleIrp;
    PVOID IdleCallbackRecord;  // USB_IDLE_CALLBACK_INFO, 16 bytes, non-paged
    volatile LONG IdleIrpHandoff;
    volatile LONG PowerWorkCount;
    KEVENT PowerWorkIdle;
    volatile LONG PowerTimersReady;

    // Still button: the remembered button level (1 = down) and the latch of a
    // press not yet reported.
    volatile LONG StillButtonState;
    volatile LONG StillButtonLatched;

    // Debug commands (custom commands 54 and 55): the stored register batch
    // and the pending EEPROM range read. Property request path only; a
    // diagnostic tool sends one request at a time.
    struct {
        UCHAR Write;    // nonzero: the entries are writes
        UCHAR Command;  // vendor command code of every entry
        UCHAR Count;    // entries, at most 32
        UCHAR Width;    // bytes per entry
        USHORT Addresses[32];
        UCHAR Values[76];
    } DebugBatch;
    struct {
        LONG Pending;
        LONG Address;
        LONG Length;
    } PendingEepromRead;

    // The camera service interface obtained at SRB_INITIALIZATION_COMPLETE (a
    // copy of its 72 bytes). ServiceInterfacePresent is 0 when the query failed
    // or gave no SetVideoPipeActive entry.
    CameraServiceInterface ServiceInterface;
    LONG ServiceInterfacePresent;
    // The stream class driver's device object of this device (ConfigInfo at
    // SRB_INITIALIZE_DEVICE): where the service interface is asked for.
    PDEVICE_OBJECT ClassDeviceObject;
};

// ---------------------------------------------------------------------------
// Packet framing (packetframing.cpp)
// ---------------------------------------------------------------------------

// The callback of slot 3. DISPATCH_LEVEL, capture stream spin lock held.
MinidriverProcessUsbPacket ProcessUsbPacket;

// ---------------------------------------------------------------------------
// Register access (registeraccess.cpp). PASSIVE_LEVEL only.
// ---------------------------------------------------------------------------

// One vendor request with `Command` and `Address`: Length bytes from Data
// (Write) or into Data (read). STATUS_DEVICE_NOT_CONNECTED at once, nothing
// sent, once DeviceGone is set; a request answered with
// STATUS_DEVICE_NOT_CONNECTED or STATUS_DEVICE_REMOVED sets it. Accesses of
// all threads are serialised by the in-progress mark (5 ms polling).
NTSTATUS RegisterAccess(MinidriverContext* Context, BOOLEAN Write, UCHAR Command, ULONG Length,
                        USHORT Address, PUCHAR Data);

// One ASIC register byte (0x14 / 0x13). A failed read leaves *Value unchanged.
NTSTATUS ReadAsicRegister(MinidriverContext* Context, USHORT Register, PUCHAR Value);
NTSTATUS WriteAsicRegister(MinidriverContext* Context, USHORT Register, UCHAR Value);

// The image library's writers, reached through Library.Device.Writers.
ImgLibWriteAsicRegisterFn WriteAsicRegister;
ImgLibWriteSensorRegisterFn WriteSensorRegister;

// 1 when a read of ASIC register 0x8000 succeeds, else 0.
BOOLEAN DevicePresent(MinidriverContext* Context);

// Points Library.Device at the register writers; returns the device handle to
// give the image library at creation.
ImageLibraryDevice* PrepareImageLibraryDevice(MinidriverContext* Context);

inline MinidriverContext* MinidriverContextFromLibrary(ImageLibraryDevice* Device)
{
    return CONTAINING_RECORD(CONTAINING_RECORD(Device, MinidriverLibraryState, Device),
                             MinidriverContext, Library);
}
