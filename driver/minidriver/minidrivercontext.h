// The camera minidriver's per-device record and the operations its files
// share. The record lives in the device extension right after the class
// layer's record; the stream class driver zeroes it, so every field starts at
// zero. Fields are grouped by concern; later groups (picture, buffers,
// controls, descriptions, bring-up, options, power, still button, service
// interface) are added where marked.
#pragma once

#include "driver/classlayer/callbacks.h"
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
};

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

    // (picture, buffers go here)

    // Image library.
    MinidriverLibraryState Library;

    // (controls, descriptions, bring-up go here)

    // Device presence. DeviceGone latches at 1 when a register access reports
    // the device vanished (or at surprise removal); cleared only at
    // SRB_INITIALIZE_DEVICE. RegisterAccessBusy is the in-progress mark that
    // serialises register accesses. Interlocked access only.
    volatile LONG DeviceGone;
    volatile LONG SurpriseRemovedFlag;
    volatile LONG RegisterAccessBusy;

    // (streams, options, power, still button, service interface go here)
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
