// The image library's facade: the handle the minidriver owns, the format
// request it builds at capture start, the control records it lends for every
// frame, and every call it makes into the library.
//
// Every call takes the device handle (passed back untouched to the two
// register writers of imglibdevice.h) and the address of the handle slot.
// A null slot, a null handle or a handle without context makes a call a
// no-op; a variant other than 0x0102 makes it a no-op too, with the result
// noted at each call. The library holds no locks: the minidriver makes all
// calls for one device from one thread at a time, at PASSIVE_LEVEL.
//
// Results: 1 = picture written / success, 0 = drop / failure.
#pragma once

#include "driver/imagelib/imglibdevice.h"
#include "platform/kernel/ntbase.h"

// One control record, shared with the configuration store and the minidriver
// (whichever header comes first defines it). Consumers address the fields by
// position, so the order and the 32-byte size are fixed.
#ifndef LUMACAP_CONTROL_DESCRIPTION_DEFINED
#define LUMACAP_CONTROL_DESCRIPTION_DEFINED
struct ControlDescription {
    LONG Enable;  // nonzero: the control is offered
    LONG AutoFg;  // current flags: 1 = automatic, 2 = manual
    LONG AutoCb;  // capability flags
    LONG MinVal;
    LONG MaxVal;
    LONG SDelta;
    LONG Defaul;
    LONG CurVal;
};
static_assert(sizeof(ControlDescription) == 32, "ControlDescription is eight 32-bit values");
#endif

// Control flag bit meaning "automatic" in ControlDescription::AutoFg.
#define IMGLIB_CONTROL_FLAG_AUTO 1

// Indices into the three control arrays the library reads.
enum ImgLibProcAmpIndex {
    ImgLibProcAmpBrightness = 0,
    ImgLibProcAmpContrast = 1,
    ImgLibProcAmpHue = 2,
    ImgLibProcAmpSaturation = 3,
    ImgLibProcAmpSharpness = 4,
    ImgLibProcAmpGamma = 5,
    ImgLibProcAmpColorEnable = 6,
    ImgLibProcAmpWhiteBalance = 7,
    ImgLibProcAmpBackLightComp = 8,
    ImgLibProcAmpCount = 9,
};
enum ImgLibCameraControlIndex {
    ImgLibCameraControlExposure = 4,
    ImgLibCameraControlCount = 7,
};
enum ImgLibCustomIndex {
    ImgLibCustomWhiteBalancePreset = 0,  // Setting0
    ImgLibCustomFlickerMode = 1,         // Setting1
    ImgLibCustomOrientation = 2,         // Setting2
    ImgLibCustomCount = 20,
};

struct ImageLibraryContext;

// The only variant this system creates: ASIC "T4417" with sensor "MI0360".
#define IMGLIB_VARIANT_T4417_MI0360 0x0102

struct ImageLibraryHandle {
    ImageLibraryContext* Context;  // null when creation could not allocate it
    LONG Variant;
};

// Built by the caller for ImgLibSetFormat; seven 32-bit values in this order.
struct LibraryFormatRequest {
    LONG BusSpeed;      // 1 = full speed, 2 = high speed
    LONG OutputFormat;  // 1 = RGB24, 2 = planar 4:2:0, 3 = packed 4:2:2
    LONG Width;
    LONG Height;
    LONG FrameRate;       // frames per second requested
    LONG PacketSize;      // maximum isochronous packet size, bytes
    LONG BandwidthLevel;  // compression-quality level in whole percent
};
static_assert(sizeof(LibraryFormatRequest) == 28, "LibraryFormatRequest is seven 32-bit values");

// Output format codes.
#define IMGLIB_FORMAT_RGB24 1
#define IMGLIB_FORMAT_I420 2
#define IMGLIB_FORMAT_YUY2 3

// Buffer sizes the caller allocates (reported by ImgLibGetBufferSizes).
#define IMGLIB_RAW_BUFFER_SIZE 480000
#define IMGLIB_IMAGE_BUFFER_SIZE 1440000

// Layout of one entry of the format-description tables ImgLibGetFormatDefaults
// overwrites: FormatID, FormatNum, twenty size values (width and height in
// units of 8 pixels), 88 bytes. Each table has IMGLIB_FORMAT_TABLE_ENTRIES.
#define IMGLIB_FORMAT_TABLE_ENTRIES 5
#define IMGLIB_FORMAT_ENTRY_ULONGS 22

// An optional post-processing stage next to the library handle. This system
// never creates one; the record only gives the stage calls something to name.
struct ImageLibraryStage {
    LONG Params[7];
};

// Allocates the handle (variant 0x0102), prints the three identification
// lines, allocates the context and the work area. Stores the handle, or null
// when its own allocation failed; a handle whose context could not be
// allocated stays inert.
VOID ImgLibCreate(ImageLibraryDevice* Device, ImageLibraryHandle** HandleSlot);

// Frees work area, context and handle; sets the slot to null.
VOID ImgLibDestroy(ImageLibraryDevice* Device, ImageLibraryHandle** HandleSlot);

// Overwrites both format tables (IMGLIB_FORMAT_TABLE_ENTRIES entries of
// IMGLIB_FORMAT_ENTRY_ULONGS 32-bit values each) with the library's list.
VOID ImgLibGetFormatDefaults(ImageLibraryDevice* Device, ImageLibraryHandle** HandleSlot,
                             PVOID HighSpeedTable, PVOID FullSpeedTable);

// Reports the raw frame buffer and picture buffer sizes.
VOID ImgLibGetBufferSizes(ImageLibraryDevice* Device, ImageLibraryHandle** HandleSlot,
                          PULONG RawSize, PULONG ImageSize);

// Takes a new format and programs the device for it. 0 without a context,
// 1 otherwise (also for another variant).
LONG ImgLibSetFormat(ImageLibraryDevice* Device, ImageLibraryHandle** HandleSlot,
                     const LibraryFormatRequest* Request);

// Nothing to do for this variant.
VOID ImgLibStop(ImageLibraryDevice* Device, ImageLibraryHandle** HandleSlot);

// Writes the device initialisation sequence.
VOID ImgLibInitDevice(ImageLibraryDevice* Device, ImageLibraryHandle** HandleSlot);

// Converts one raw frame into Picture (at least IMGLIB_IMAGE_BUFFER_SIZE
// bytes). Raw is the frame without its first packet's 4-byte header and
// RawLength its length; on the compressed path the first 65,536 bytes of Raw
// are overwritten with 0xFF afterwards, so Raw must be a raw buffer of
// IMGLIB_RAW_BUFFER_SIZE bytes (less the 4 header bytes). ProcAmp (9),
// CameraControl (7) and Custom (20) are the control arrays; Reserved is 0.
// Returns 1 when a picture was written, 0 to drop the frame (and 0 without a
// context, 1 for another variant).
LONG ImgLibProcessFrame(ImageLibraryDevice* Device, ImageLibraryHandle** HandleSlot, PUCHAR Picture,
                        PUCHAR Raw, LONG RawLength, const ControlDescription* ProcAmp,
                        const ControlDescription* CameraControl, const ControlDescription* Custom,
                        LONG Reserved);

// Copies seven 32-bit values into the stage when it exists; 0 when it does not.
LONG ImgLibSetStageParams(ImageLibraryStage** StageSlot, const LONG* Params);

// Runs a post-processing stage; always succeeds (1).
LONG ImgLibRunStage(ImageLibraryStage** StageSlot, PUCHAR Picture, ULONG PictureSize);

// ---------------------------------------------------------------------------
// Tracing hook
//
// A seam for looking inside without changing behaviour: when a hook is set,
// every facade call above reports itself twice, on entry (Phase
// ImgLibTraceEnter, with its arguments as the caller passed them, before the
// library has read or changed anything) and on return (ImgLibTraceReturn,
// with the same arguments and the call's result, after the library has
// written the picture and before the caller sees it).
//
// The hook is set by a host program (a tool, a test) before the driver loads
// and cleared after it unloaded; it is a single global, read without a lock,
// so it must not change while any device uses the library. The hook runs on
// the caller's thread at the caller's IRQL (PASSIVE_LEVEL for every call), in
// the middle of the call: it may copy what the event points at but must not
// write through it, keep the pointers past its return, or call the library.
// Nothing in the library depends on whether a hook is set or what it does.
// ---------------------------------------------------------------------------

enum ImgLibTraceCall {
    ImgLibTraceCreate = 1,
    ImgLibTraceDestroy = 2,
    ImgLibTraceGetFormatDefaults = 3,
    ImgLibTraceGetBufferSizes = 4,
    ImgLibTraceSetFormat = 5,
    ImgLibTraceStop = 6,
    ImgLibTraceInitDevice = 7,
    ImgLibTraceProcessFrame = 8,
};

enum ImgLibTracePhase {
    ImgLibTraceEnter = 0,
    ImgLibTraceReturn = 1,
};

// One call. Fields a call does not have are null / 0.
struct ImgLibTraceEvent {
    LONG Call;   // ImgLibTraceCall
    LONG Phase;  // ImgLibTracePhase
    ImageLibraryDevice* Device;
    ImageLibraryHandle** HandleSlot;
    // The handle the call works on: at entry the slot's content, at return
    // of ImgLibCreate the handle it stored (null after ImgLibDestroy).
    const ImageLibraryHandle* Handle;
    // ImgLibSetFormat.
    const LibraryFormatRequest* Request;
    // ImgLibProcessFrame: the raw frame (RawLength bytes; at entry as the
    // caller filled it, at return as the library left it), the three control
    // arrays (9, 7 and 20 entries), Reserved, and the picture buffer; at
    // return PictureBytes is the size of the picture the library wrote for
    // the current format (0 when it wrote none: result 0).
    const UCHAR* Raw;
    LONG RawLength;
    const ControlDescription* ProcAmp;
    const ControlDescription* CameraControl;
    const ControlDescription* Custom;
    LONG Reserved;
    const UCHAR* Picture;
    ULONG PictureBytes;
    // ImgLibGetFormatDefaults: the two tables; ImgLibGetBufferSizes: the two
    // outputs (read them at return).
    const VOID* HighSpeedTable;
    const VOID* FullSpeedTable;
    const ULONG* RawSize;
    const ULONG* ImageSize;
    // At return: the call's result (ImgLibSetFormat, ImgLibProcessFrame);
    // 0 for calls without one.
    LONG Result;
};

typedef VOID ImgLibTraceHook(PVOID HookContext, const ImgLibTraceEvent* Event);

// Sets (or, with a null Hook, clears) the hook and the context passed back to
// it. Before the driver loads / after it unloaded only; see above.
VOID ImgLibSetTraceHook(ImgLibTraceHook* Hook, PVOID HookContext);
