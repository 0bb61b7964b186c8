// The library facade: handle lifecycle, format defaults and buffer sizes,
// format programming and the per-frame call.
//
// Every call dispatches on the handle's variant first; only 0x0102 has
// behaviour. All calls for one device come from one thread at a time at
// PASSIVE_LEVEL (the minidriver serialises them), so nothing is locked.
#include "driver/imagelib/imglib.h"

#include "driver/imagelib/blankpicture.h"
#include "driver/imagelib/controlintake.h"
#include "driver/imagelib/controlloops.h"
#include "driver/imagelib/deviceregisters.h"
#include "driver/imagelib/formatprogramming.h"
#include "driver/imagelib/imglibcontext.h"
#include "driver/imagelib/pipeline.h"
#include "driver/imagelib/routines.h"

namespace {

// ---------------------------------------------------------------------------
// Fixed data
// ---------------------------------------------------------------------------

// The colour matrix every format starts with (rows R', G', B'; unity 32).
const signed char kInitialColourMatrix[9] = {40, -4, -4, -8, 48, -8, -12, -12, 56};

// Output sizes in units of 8 pixels: 640x480, 352x288, 320x240, 176x144,
// 160x120.
const ULONG kFormatSizes[10] = {80, 60, 44, 36, 40, 30, 22, 18, 20, 15};

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

// The handle when it exists and carries this library's variant.
inline ImageLibraryHandle* HandleOf(ImageLibraryHandle** slot)
{
    return (slot != nullptr) ? *slot : nullptr;
}

inline bool IsOurVariant(const ImageLibraryHandle* handle)
{
    return handle->Variant == IMGLIB_VARIANT_T4417_MI0360;
}

LONG ResolutionCodeOf(LONG width, LONG height)
{
    if (width == 640 && height == 480) return IMGLIB_RESOLUTION_640x480;
    if (width == 352 && height == 288) return IMGLIB_RESOLUTION_352x288;
    if (width == 320 && height == 240) return IMGLIB_RESOLUTION_320x240;
    if (width == 176 && height == 144) return IMGLIB_RESOLUTION_176x144;
    if (width == 160 && height == 120) return IMGLIB_RESOLUTION_160x120;
    return IMGLIB_RESOLUTION_NONE;
}

// Values a context starts with before its first format (those the format
// request does not set).
VOID InitialiseContext(ImageLibraryContext* context)
{
    RtlZeroMemory(context, sizeof(*context));
    context->Hue = 5;
    context->ColorEnable = 1;
    context->ToneGain = 4;
    context->AutoExposure = 1;
    context->ExposureReprogramRequest = 1;
    context->AutoWhiteBalance = 1;
    context->GainRestoreRequest = 1;
    context->RedGain = 66;
    context->GreenGain = 64;
    context->BlueGain = 132;
    context->ExposureIndex = 10;
    context->ClockSelect = IMGLIB_CLOCK_SELECT_VALUE;
    context->Shutter = 128;
    context->SensorGain = 31;
    context->ToneRebuildRequest = 1;
    for (int i = 0; i < 9; ++i) context->ColorMatrix[i] = kInitialColourMatrix[i];
    // The statistics start zeroed: the first raw frame's defect suppression
    // then uses the darkest setting.
}

VOID FreeContext(ImageLibraryContext* context)
{
    if (context->WorkArea != nullptr)
        ExFreePoolWithTag(ImgLibHeader(context)->Block, IMGLIB_POOL_TAG);
    ExFreePoolWithTag(context, IMGLIB_POOL_TAG);
}

ImageLibraryContext* CreateContext()
{
    DbgPrint("ASIC Type: %s\n", "T4417");
    DbgPrint("Sensor Type: %s\n", "MI0360");
    DbgPrint("Library Version: %s\n", "1.1.0.1 2006/03/29");

    auto* context = static_cast<ImageLibraryContext*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(ImageLibraryContext), IMGLIB_POOL_TAG));
    if (context == nullptr) return nullptr;
    InitialiseContext(context);

    // Allocated with slack so the planes can start on a 64-byte boundary,
    // with room below the aligned start for the work-area header: the
    // block's address, which FreeContext reads back, and the routines.
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, IMGLIB_WORK_AREA_BLOCK_SIZE, IMGLIB_POOL_TAG);
    if (block == nullptr) {
        FreeContext(context);
        return nullptr;
    }
    const ULONG_PTR aligned = (reinterpret_cast<ULONG_PTR>(block) + sizeof(ImgLibWorkAreaHeader) +
                               IMGLIB_WORK_AREA_ALIGNMENT - 1) &
                              ~static_cast<ULONG_PTR>(IMGLIB_WORK_AREA_ALIGNMENT - 1);
    context->WorkArea = reinterpret_cast<PUCHAR>(aligned);
    ImgLibWorkAreaHeader* header = ImgLibHeader(context);
    header->Block = block;
    header->Routines = ImgLibRoutinesFor(ImgLibActiveSimdLevel());
    return context;
}

VOID FillFormatTable(ULONG* table)
{
    RtlZeroMemory(table, IMGLIB_FORMAT_TABLE_ENTRIES * IMGLIB_FORMAT_ENTRY_ULONGS * sizeof(ULONG));
    for (ULONG entry = 0; entry < 3; ++entry) {
        ULONG* fields = table + entry * IMGLIB_FORMAT_ENTRY_ULONGS;
        fields[0] = entry + 1;  // FormatID: RGB24, I420, YUY2
        fields[1] = 5;          // FormatNum
        for (int i = 0; i < 10; ++i) fields[2 + i] = kFormatSizes[i];
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------

static VOID CreateBody(ImageLibraryDevice* Device, ImageLibraryHandle** HandleSlot)
{
    UNREFERENCED_PARAMETER(Device);
    if (HandleSlot == nullptr) return;
    auto* handle = static_cast<ImageLibraryHandle*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(ImageLibraryHandle), IMGLIB_POOL_TAG));
    if (handle != nullptr) {
        handle->Variant = IMGLIB_VARIANT_T4417_MI0360;
        // A null context leaves the handle inert: every call is a no-op.
        handle->Context = CreateContext();
    }
    *HandleSlot = handle;
}

static VOID DestroyBody(ImageLibraryDevice* Device, ImageLibraryHandle** HandleSlot)
{
    UNREFERENCED_PARAMETER(Device);
    ImageLibraryHandle* handle = HandleOf(HandleSlot);
    if (handle == nullptr || !IsOurVariant(handle)) return;
    if (handle->Context != nullptr) FreeContext(handle->Context);
    ExFreePoolWithTag(handle, IMGLIB_POOL_TAG);
    *HandleSlot = nullptr;
}

// ---------------------------------------------------------------------------
// Fixed answers
// ---------------------------------------------------------------------------

static VOID GetFormatDefaultsBody(ImageLibraryDevice* Device, ImageLibraryHandle** HandleSlot,
                                  PVOID HighSpeedTable, PVOID FullSpeedTable)
{
    UNREFERENCED_PARAMETER(Device);
    ImageLibraryHandle* handle = HandleOf(HandleSlot);
    if (handle == nullptr || !IsOurVariant(handle) || handle->Context == nullptr) return;
    if (HighSpeedTable != nullptr) FillFormatTable(static_cast<ULONG*>(HighSpeedTable));
    if (FullSpeedTable != nullptr) FillFormatTable(static_cast<ULONG*>(FullSpeedTable));
}

static VOID GetBufferSizesBody(ImageLibraryDevice* Device, ImageLibraryHandle** HandleSlot,
                               PULONG RawSize, PULONG ImageSize)
{
    UNREFERENCED_PARAMETER(Device);
    ImageLibraryHandle* handle = HandleOf(HandleSlot);
    if (handle == nullptr || !IsOurVariant(handle) || handle->Context == nullptr) return;
    if (RawSize != nullptr) *RawSize = IMGLIB_RAW_BUFFER_SIZE;
    if (ImageSize != nullptr) *ImageSize = IMGLIB_IMAGE_BUFFER_SIZE;
}

static VOID StopBody(ImageLibraryDevice* Device, ImageLibraryHandle** HandleSlot)
{
    // Capture stop needs no device programming for this variant.
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(HandleSlot);
}

// ---------------------------------------------------------------------------
// Device programming
// ---------------------------------------------------------------------------

static VOID InitDeviceBody(ImageLibraryDevice* Device, ImageLibraryHandle** HandleSlot)
{
    ImageLibraryHandle* handle = HandleOf(HandleSlot);
    if (handle == nullptr || !IsOurVariant(handle) || handle->Context == nullptr) return;
    WriteDeviceInitSequence(Device);
}

static LONG SetFormatBody(ImageLibraryDevice* Device, ImageLibraryHandle** HandleSlot,
                          const LibraryFormatRequest* Request)
{
    ImageLibraryHandle* handle = HandleOf(HandleSlot);
    if (handle == nullptr) return 0;
    if (!IsOurVariant(handle)) return 1;
    ImageLibraryContext* context = handle->Context;
    if (context == nullptr || Request == nullptr) return 0;

    // The vector level of this format's frames, chosen once here.
    ImgLibHeader(context)->Routines = ImgLibRoutinesFor(ImgLibActiveSimdLevel());

    // 1. The request.
    context->BusSpeed = Request->BusSpeed;
    context->OutputFormat = Request->OutputFormat;
    context->Width = Request->Width;
    context->Height = Request->Height;
    context->RequestedRate = Request->FrameRate;
    context->PacketSize = Request->PacketSize;
    context->BandwidthLevel = Request->BandwidthLevel;

    // 2. Resolution code.
    context->ResolutionCode = ResolutionCodeOf(Request->Width, Request->Height);

    // 3. Control copies back to their reset values; the next frame's intake
    // takes every enabled control that differs from them.
    context->Hue = 5;
    context->Brightness = 0;
    context->Contrast = 0;
    context->Saturation = 0;
    context->Sharpness = 0;
    context->Gamma = 0;
    context->ColorEnable = 1;
    context->Backlight = 0;
    context->ToneGain = 4;
    context->FlickerMode = 0;
    context->Orientation = 0;
    context->ToneRebuildRequest = 1;
    context->GainRestoreRequest = 1;
    context->AutoWhiteBalance = 1;
    context->WhiteBalancePreset = 0;
    context->ExposureReprogramRequest = 1;
    context->AutoExposure = 1;
    context->ExposureValue = 0;

    // 4. Rate normalisation: the sensor clock runs at 30, 15 or 10 frames per
    // second; a request for 20 runs at 15.
    LONG rate = 30;
    UCHAR divider = 0;
    if (Request->FrameRate == 10) {
        rate = 10;
        divider = 4;
    } else if (Request->FrameRate == 15 || Request->FrameRate == 20) {
        rate = 15;
        divider = 2;
    }
    context->RequestedRate = rate;
    context->CurrentRate = rate;
    context->ClockDivider = divider;
    context->ClockSelect = IMGLIB_CLOCK_SELECT_VALUE;
    context->Shutter = 128;
    context->SensorGain = 31;
    context->CompressionLevel = (Request->BusSpeed == 2) ? 54 : 127;
    context->LowRateFlag = 0;

    // 5. Blanking and loop waits.
    context->BlankFrames = rate / 4 < 6 ? 6 : rate / 4;
    context->WhiteBalanceWait = 0;
    context->ExposureWait = 0;
    context->CompressionWait = 0;

    // 6. Path: uncompressed Bayer frames only at high speed with the full
    // bandwidth level.
    context->Path = (Request->BusSpeed == 2 && Request->BandwidthLevel == 100)
                        ? IMGLIB_PATH_RAW
                        : IMGLIB_PATH_COMPRESSED;

    // 7. Device programming for the path.
    if (context->Path == IMGLIB_PATH_RAW) {
        WriteRawPathSequence(Device, context);
    } else {
        WriteCompressedPathSequence(Device, context);
    }

    // 8. Colour matrix: the ASIC applies it on the compressed path; the raw
    // path folds it into its software conversion.
    for (int i = 0; i < 9; ++i) context->ColorMatrix[i] = kInitialColourMatrix[i];
    if (context->Path == IMGLIB_PATH_COMPRESSED) WriteColourMatrix(Device, context);

    return 1;
}

// ---------------------------------------------------------------------------
// Per frame
// ---------------------------------------------------------------------------

static LONG ProcessFrameBody(ImageLibraryDevice* Device, ImageLibraryHandle** HandleSlot,
                             PUCHAR Picture, PUCHAR Raw, LONG RawLength,
                             const ControlDescription* ProcAmp,
                             const ControlDescription* CameraControl,
                             const ControlDescription* Custom, LONG Reserved)
{
    UNREFERENCED_PARAMETER(Reserved);
    ImageLibraryHandle* handle = HandleOf(HandleSlot);
    if (handle == nullptr) return 0;
    if (!IsOurVariant(handle)) return 1;
    ImageLibraryContext* context = handle->Context;
    if (context == nullptr || Picture == nullptr || Raw == nullptr) return 0;

    // 1. Control intake (may write gains, clock, shutter and sensor gain).
    TakeInControls(Device, context, ProcAmp, CameraControl, Custom);

    // 2. The path's conversion. The AVX2 routines use register state the
    // kernel does not save for a driver, so they run only inside a save of
    // that state; when the save fails, this frame is converted by the plain
    // routines, which give the same bytes.
    context->RawLength = RawLength;
    const ImgLibRoutines* routines = ImgLibContextRoutines(context);
    XSTATE_SAVE extendedState;
    bool stateSaved = false;
    if (routines->Level >= ImgLibSimdAvx2) {
        stateSaved = NT_SUCCESS(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &extendedState));
        if (!stateSaved) routines = ImgLibRoutinesFor(ImgLibSimdScalar);
    }
    LONG result;
    if (context->Path == IMGLIB_PATH_RAW) {
        result = ConvertRawFrame(context, routines, Picture, Raw, RawLength);
    } else {
        result = ConvertCompressedFrame(context, routines, Picture, Raw, RawLength);
    }
    if (stateSaved) KeRestoreExtendedProcessorState(&extendedState);

    // The loops see only frames that converted, except the compression
    // recovery, which exists for the ones that did not.
    if (result != 0) {
        ExposureStep(Device, context);
        WhiteBalanceStep(Device, context);
    }
    if (context->Path == IMGLIB_PATH_COMPRESSED && context->BusSpeed == 1) {
        if (result != 0) {
            CompressionStep(Device, context);
        } else {
            CompressionRecovery(Device, context);
        }
    }

    // 3. Blanking: the first frames after a format change are delivered black.
    if (context->BlankFrames > 0) {
        WriteBlankPicture(Picture, IMGLIB_IMAGE_BUFFER_SIZE, context->OutputFormat, context->Width,
                          context->Height);
        context->BlankFrames -= 1;
        result = 1;
    }

    // 4. A cut compressed frame must not decode from the previous frame's
    // bytes: the next frame that stops short reads 0xFF pairs where a restart
    // marker is expected and fails.
    if (context->Path == IMGLIB_PATH_COMPRESSED) RtlFillMemory(Raw, IMGLIB_RAW_FILL_LENGTH, 0xFF);

    return result;
}

// ---------------------------------------------------------------------------
// Post-processing stages (never created in this system)
// ---------------------------------------------------------------------------

LONG ImgLibSetStageParams(ImageLibraryStage** StageSlot, const LONG* Params)
{
    if (StageSlot == nullptr || *StageSlot == nullptr || Params == nullptr) return 0;
    for (int i = 0; i < 7; ++i) (*StageSlot)->Params[i] = Params[i];
    return 1;
}

LONG ImgLibRunStage(ImageLibraryStage** StageSlot, PUCHAR Picture, ULONG PictureSize)
{
    UNREFERENCED_PARAMETER(StageSlot);
    UNREFERENCED_PARAMETER(Picture);
    UNREFERENCED_PARAMETER(PictureSize);
    return 1;
}

// ---------------------------------------------------------------------------
// Tracing hook: each call above, reported on entry and on return
// ---------------------------------------------------------------------------

namespace {

// Set before the driver loads, cleared after it unloaded (imglib.h).
ImgLibTraceHook* g_traceHook = nullptr;
PVOID g_traceHookContext = nullptr;

ImgLibTraceEvent TraceEventOf(LONG call, ImageLibraryDevice* device,
                              ImageLibraryHandle** handleSlot)
{
    ImgLibTraceEvent event;
    RtlZeroMemory(&event, sizeof(event));
    event.Call = call;
    event.Phase = ImgLibTraceEnter;
    event.Device = device;
    event.HandleSlot = handleSlot;
    event.Handle = HandleOf(handleSlot);
    return event;
}

VOID TraceEnter(ImgLibTraceEvent* event)
{
    if (g_traceHook != nullptr) g_traceHook(g_traceHookContext, event);
}

VOID TraceReturn(ImgLibTraceEvent* event, LONG result)
{
    if (g_traceHook == nullptr) return;
    event->Phase = ImgLibTraceReturn;
    event->Handle = HandleOf(event->HandleSlot);
    event->Result = result;
    g_traceHook(g_traceHookContext, event);
}

}  // namespace

VOID ImgLibSetTraceHook(ImgLibTraceHook* Hook, PVOID HookContext)
{
    g_traceHook = Hook;
    g_traceHookContext = HookContext;
}

VOID ImgLibCreate(ImageLibraryDevice* Device, ImageLibraryHandle** HandleSlot)
{
    ImgLibTraceEvent event = TraceEventOf(ImgLibTraceCreate, Device, HandleSlot);
    TraceEnter(&event);
    CreateBody(Device, HandleSlot);
    TraceReturn(&event, 0);
}

VOID ImgLibDestroy(ImageLibraryDevice* Device, ImageLibraryHandle** HandleSlot)
{
    ImgLibTraceEvent event = TraceEventOf(ImgLibTraceDestroy, Device, HandleSlot);
    TraceEnter(&event);
    DestroyBody(Device, HandleSlot);
    TraceReturn(&event, 0);
}

VOID ImgLibGetFormatDefaults(ImageLibraryDevice* Device, ImageLibraryHandle** HandleSlot,
                             PVOID HighSpeedTable, PVOID FullSpeedTable)
{
    ImgLibTraceEvent event = TraceEventOf(ImgLibTraceGetFormatDefaults, Device, HandleSlot);
    event.HighSpeedTable = HighSpeedTable;
    event.FullSpeedTable = FullSpeedTable;
    TraceEnter(&event);
    GetFormatDefaultsBody(Device, HandleSlot, HighSpeedTable, FullSpeedTable);
    TraceReturn(&event, 0);
}

VOID ImgLibGetBufferSizes(ImageLibraryDevice* Device, ImageLibraryHandle** HandleSlot,
                          PULONG RawSize, PULONG ImageSize)
{
    ImgLibTraceEvent event = TraceEventOf(ImgLibTraceGetBufferSizes, Device, HandleSlot);
    event.RawSize = RawSize;
    event.ImageSize = ImageSize;
    TraceEnter(&event);
    GetBufferSizesBody(Device, HandleSlot, RawSize, ImageSize);
    TraceReturn(&event, 0);
}

LONG ImgLibSetFormat(ImageLibraryDevice* Device, ImageLibraryHandle** HandleSlot,
                     const LibraryFormatRequest* Request)
{
    ImgLibTraceEvent event = TraceEventOf(ImgLibTraceSetFormat, Device, HandleSlot);
    event.Request = Request;
    TraceEnter(&event);
    const LONG result = SetFormatBody(Device, HandleSlot, Request);
    TraceReturn(&event, result);
    return result;
}

VOID ImgLibStop(ImageLibraryDevice* Device, ImageLibraryHandle** HandleSlot)
{
    ImgLibTraceEvent event = TraceEventOf(ImgLibTraceStop, Device, HandleSlot);
    TraceEnter(&event);
    StopBody(Device, HandleSlot);
    TraceReturn(&event, 0);
}

VOID ImgLibInitDevice(ImageLibraryDevice* Device, ImageLibraryHandle** HandleSlot)
{
    ImgLibTraceEvent event = TraceEventOf(ImgLibTraceInitDevice, Device, HandleSlot);
    TraceEnter(&event);
    InitDeviceBody(Device, HandleSlot);
    TraceReturn(&event, 0);
}

LONG ImgLibProcessFrame(ImageLibraryDevice* Device, ImageLibraryHandle** HandleSlot, PUCHAR Picture,
                        PUCHAR Raw, LONG RawLength, const ControlDescription* ProcAmp,
                        const ControlDescription* CameraControl, const ControlDescription* Custom,
                        LONG Reserved)
{
    ImgLibTraceEvent event = TraceEventOf(ImgLibTraceProcessFrame, Device, HandleSlot);
    event.Raw = Raw;
    event.RawLength = RawLength;
    event.ProcAmp = ProcAmp;
    event.CameraControl = CameraControl;
    event.Custom = Custom;
    event.Reserved = Reserved;
    event.Picture = Picture;
    TraceEnter(&event);
    const LONG result = ProcessFrameBody(Device, HandleSlot, Picture, Raw, RawLength, ProcAmp,
                                         CameraControl, Custom, Reserved);
    if (g_traceHook != nullptr && result != 0) {
        // The size of what the library wrote: its current format's picture.
        const ImageLibraryHandle* handle = HandleOf(HandleSlot);
        if (handle != nullptr && IsOurVariant(handle) && handle->Context != nullptr) {
            const ImageLibraryContext* context = handle->Context;
            event.PictureBytes =
                ImgLibPictureSize(context->OutputFormat, context->Width, context->Height);
        }
    }
    TraceReturn(&event, result);
    return result;
}
