// The device lifecycle: the callback table and its registration, Configure,
// Initialize and Uninitialize, the bandwidth callbacks with the alternate
// setting selection behind them, the configuration load and save, the device
// bring-up, and the state save and restore around power changes.
//
// Everything here but NewVideoFrame (rawframe.cpp) runs at PASSIVE_LEVEL on
// the device request path; AllocateBandwidth and FreeBandwidth run with the
// class layer's stream-state semaphore held, so they take nothing that waits
// for it.
#include "driver/config/registry.h"
#include "driver/minidriver/minidriver.h"

namespace {

// ---------------------------------------------------------------------------
// Fixed data
// ---------------------------------------------------------------------------

// Pipe roles of interface 0, by pipe: pipe 0 carries the capture stream,
// pipe 2 is shared by both streams, pipes 1 and 3 are ignored, any further
// pipe gets 0.
const USHORT kPipeRoles[10] = {
    PipeRoleData | PipeRoleCaptureStream,
    PipeRoleIgnore,
    PipeRoleSharedData | PipeRoleCaptureStream | PipeRoleStillStream,
    PipeRoleIgnore,
    0,
    0,
    0,
    0,
    0,
    0,
};

// The registers the still-button latch is cleared in.
#define ASIC_REGISTER_STILL_LATCH 0x0FFC
#define ASIC_REGISTER_STILL_WIRING 0x8173

// After the latch register is cleared the button logic needs 50 ms.
constexpr LONGLONG kLatchSettle = -500000;

// Poll interval while queued framing work drains at Uninitialize: 1 ms.
constexpr LONGLONG kFramingWorkPoll = -10000;

VOID FreeSavedInterface(MinidriverContext* ctx)
{
    if (ctx->SavedInterface != nullptr) {
        ExFreePoolWithTag(ctx->SavedInterface, LUMACAP_POOL_TAG);
        ctx->SavedInterface = nullptr;
    }
}

// Pipes whose information lies inside the Length bytes of Info: never more
// than the interface says it has, never past its end.
ULONG PipesIn(const USBD_INTERFACE_INFORMATION* info)
{
    const ULONG header = FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);
    if (info->Length < header) return 0;
    const ULONG room = (info->Length - header) / sizeof(USBD_PIPE_INFORMATION);
    return info->NumberOfPipes < room ? info->NumberOfPipes : room;
}

}  // namespace

// ---------------------------------------------------------------------------
// Alternate settings
// ---------------------------------------------------------------------------

NTSTATUS SelectBandwidth(MinidriverContext* Context)
{
    PAGED_CODE();
    MinidriverContext* ctx = Context;
    if (ctx->SavedInterface == nullptr) return STATUS_INVALID_DEVICE_STATE;
    if (!DevicePresent(ctx)) return STATUS_DEVICE_NOT_CONNECTED;

    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    for (UCHAR alternate = 1; alternate <= 3; ++alternate) {
        // A device that stops answering ends the search with the failure of
        // the last attempt.
        if (alternate != 1 && !DevicePresent(ctx)) break;
        ctx->SavedInterface->AlternateSetting = alternate;
        status = SelectAlternateSetting(ctx, ctx->SavedInterface);
        if (NT_SUCCESS(status)) return status;
        if (alternate == 3) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    // No setting was selected: the copy says so (the device stays where the
    // caller left it, setting 0), and capture start reports packet size 0.
    ctx->SavedInterface->AlternateSetting = 0;
    return status;
}

NTSTATUS ReleaseBandwidth(MinidriverContext* Context)
{
    PAGED_CODE();
    MinidriverContext* ctx = Context;
    if (ctx->SavedInterface == nullptr) return STATUS_INVALID_DEVICE_STATE;
    if (!DevicePresent(ctx)) return STATUS_DEVICE_NOT_CONNECTED;
    ctx->SavedInterface->AlternateSetting = 0;
    return SelectAlternateSetting(ctx, ctx->SavedInterface);
}

// ---------------------------------------------------------------------------
// Configuration load and save
// ---------------------------------------------------------------------------

VOID LoadConfiguration(MinidriverContext* Context)
{
    PAGED_CODE();
    LoadProcAmpDescriptions(Context);
    LoadQualitySteps(Context);
    LoadCameraControlDescriptions(Context);
    LoadCustomDescriptions(Context);
    LoadBandwidthOption(Context);
    LoadFrameRateDescriptions(Context);
    LoadFormatDescriptions(Context);  // only when both tables exist
    LoadPowerOptions(Context);
}

VOID SaveConfiguration(MinidriverContext* Context)
{
    PAGED_CODE();
    SaveControlStates(Context);
    SaveQualitySteps(Context);
    SaveFrameRateDescriptions(Context);
}

// ---------------------------------------------------------------------------
// Bring-up
// ---------------------------------------------------------------------------

VOID ClearStillButtonLatch(MinidriverContext* Context)
{
    PAGED_CODE();
    MinidriverContext* ctx = Context;
    InterlockedExchange(&ctx->StillButtonState, 0);  // up
    switch (CameraDeviceType.SnapshotPos) {
        case 2: {
            UCHAR value = 0;
            if (NT_SUCCESS(ReadAsicRegister(ctx, ASIC_REGISTER_STILL_WIRING, &value))) {
                WriteAsicRegister(ctx, ASIC_REGISTER_STILL_WIRING,
                                  static_cast<UCHAR>(value & ~0x08));
            }
            break;
        }
        case 1: {
            WriteAsicRegister(ctx, ASIC_REGISTER_STILL_LATCH, 0);
            LARGE_INTEGER settle;
            settle.QuadPart = kLatchSettle;
            KeDelayExecutionThread(KernelMode, FALSE, &settle);
            break;
        }
        default:
            break;  // a level input without a latch
    }
}

VOID DeviceBringUp(MinidriverContext* Context)
{
    PAGED_CODE();
    MinidriverContext* ctx = Context;

    // Device type values, setting files, firmware check, EEPROM, audio link
    // and (when no firmware runs) the code image download.
    RunConfigurationBringUp(ctx);
    LoadConfiguration(ctx);

    // Section failures are not reported: a section stops early only when the
    // device vanished, and then everything after it fails fast as well.
    ApplySection(ctx, "DSP_INIT");
    ImgLibInitDevice(&ctx->Library.Device, &ctx->Library.Handle);
    ApplySection(ctx, "LIB_DSP_INIT");
    if (ctx->Eeprom.AudioLink != 0) ApplySection(ctx, "AC_LINK");

    ClearStillButtonLatch(ctx);
}

// ---------------------------------------------------------------------------
// Callbacks
// ---------------------------------------------------------------------------

NTSTATUS Configure(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context,
                   PUSBD_INTERFACE_INFORMATION InterfaceInfo, PUSB_CONFIGURATION_DESCRIPTOR Config,
                   ULONG PipeCount, PUSHORT PipeRoles, PUSB_DEVICE_DESCRIPTOR Device)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(LowerDevice);
    UNREFERENCED_PARAMETER(Config);
    UNREFERENCED_PARAMETER(Device);
    MinidriverContext* ctx = Context;

    // The release call after a failed device start.
    if (InterfaceInfo == nullptr) {
        FreeSavedInterface(ctx);
        return STATUS_INVALID_PARAMETER;
    }
    if (InterfaceInfo->Length < FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes)) {
        return STATUS_INVALID_PARAMETER;
    }

    auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(
        ExAllocatePoolWithTag(NonPagedPool, InterfaceInfo->Length, LUMACAP_POOL_TAG));
    if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

    // Pipes 0 and 1 as far as the interface has them.
    InterfaceInfo->AlternateSetting = 0;
    const ULONG pipes = PipesIn(InterfaceInfo);
    for (ULONG pipe = 0; pipe < 2 && pipe < pipes; ++pipe) {
        InterfaceInfo->Pipes[pipe].MaximumTransferSize = PIPE_MAXIMUM_TRANSFER_SIZE;
    }
    RtlCopyMemory(copy, InterfaceInfo, InterfaceInfo->Length);
    FreeSavedInterface(ctx);  // a start without the release in between
    ctx->SavedInterface = copy;

    ctx->NumberOfStreams = 1;
    if (PipeRoles != nullptr) {
        for (ULONG pipe = 0; pipe < PipeCount; ++pipe) {
            PipeRoles[pipe] =
                pipe < sizeof(kPipeRoles) / sizeof(kPipeRoles[0]) ? kPipeRoles[pipe] : 0;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS Initialize(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context)
{
    PAGED_CODE();
    MinidriverContext* ctx = Context;

    ctx->LowerDevice = LowerDevice;
    ctx->FramingState = Hunting;

    // Bit 6 of the control register; a failed read leaves 0.
    UCHAR control = 0;
    ReadAsicRegister(ctx, ASIC_REGISTER_CONTROL, &control);
    if (!NT_SUCCESS(
            WriteAsicRegister(ctx, ASIC_REGISTER_CONTROL, static_cast<UCHAR>(control | 0x40)))) {
        return STATUS_FAIL_CHECK;
    }

    InterlockedExchange(&ctx->DspReady, 0);
    InterlockedExchange(&ctx->BringUpBusy, 0);
    KeInitializeEvent(&ctx->StillReady, NotificationEvent, FALSE);

    ImageLibraryDevice* device = PrepareImageLibraryDevice(ctx);
    if (ctx->Library.Handle == nullptr) ImgLibCreate(device, &ctx->Library.Handle);

    // Allocation failures below are not reported: the buffers stay null and
    // their users check.
    if (ctx->PictureBuffer == nullptr) {
        ctx->PictureBuffer = static_cast<PUCHAR>(
            ExAllocatePoolWithTag(NonPagedPool, PICTURE_BUFFER_SIZE, LUMACAP_POOL_TAG));
    }
    ReadBufferSizes(ctx);
    if (ctx->StillBuffer == nullptr && ctx->Library.ImageBufferSize != 0) {
        ctx->StillBuffer = static_cast<PUCHAR>(
            ExAllocatePoolWithTag(NonPagedPool, ctx->Library.ImageBufferSize, LUMACAP_POOL_TAG));
    }
    AllocateFormatTables(ctx);
    ctx->Defects.Count = 0;

    LoadConfiguration(ctx);
    return STATUS_SUCCESS;
}

NTSTATUS Uninitialize(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(LowerDevice);
    MinidriverContext* ctx = Context;

    // The streams are stopped, so the framing queues no more register kicks;
    // the ones still queued point into this device extension and must have
    // run before it goes (they fail fast now that the device is marked gone).
    LARGE_INTEGER poll;
    poll.QuadPart = kFramingWorkPoll;
    while (InterlockedCompareExchange(&ctx->FramingWorkPending, 0, 0) != 0) {
        KeDelayExecutionThread(KernelMode, FALSE, &poll);
    }

    FreeSavedInterface(ctx);
    if (ctx->StillBuffer != nullptr) {
        ExFreePoolWithTag(ctx->StillBuffer, LUMACAP_POOL_TAG);
        ctx->StillBuffer = nullptr;
    }
    FreeFormatTables(ctx);

    InterlockedExchange(&ctx->DspReady, 0);
    InterlockedExchange(&ctx->BringUpBusy, 0);
    FreeSettingFiles();

    ImgLibDestroy(&ctx->Library.Device, &ctx->Library.Handle);
    if (ctx->PictureBuffer != nullptr) {
        ExFreePoolWithTag(ctx->PictureBuffer, LUMACAP_POOL_TAG);
        ctx->PictureBuffer = nullptr;
    }

    SaveConfiguration(ctx);
    ctx->Defects.Count = 0;
    return STATUS_SUCCESS;
}

NTSTATUS AllocateBandwidth(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context,
                           PULONG RawFrameSize, PKSDATAFORMAT OpenFormat, ULONG StreamNumber)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(LowerDevice);
    MinidriverContext* ctx = Context;
    NTSTATUS status = STATUS_SUCCESS;

    *RawFrameSize = 0;
    if (StreamNumber != 0) {
        *RawFrameSize = ctx->Library.RawFrameBufferSize;
        return STATUS_SUCCESS;
    }

    // The frame interval of the open format; a format too short to carry a
    // video info header names none (0).
    ctx->AvgTimePerFrame = 0;
    if (OpenFormat != nullptr && OpenFormat->FormatSize >= sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) {
        ctx->AvgTimePerFrame = reinterpret_cast<PKS_DATAFORMAT_VIDEOINFOHEADER>(OpenFormat)
                                   ->VideoInfoHeader.AvgTimePerFrame;
    }

    if (ctx->AllotBandWidth == 0 && ctx->SavedInterface != nullptr) {
        status = SelectBandwidth(ctx);
        if (!NT_SUCCESS(status)) return status;
    }
    *RawFrameSize = ctx->Library.RawFrameBufferSize;
    return status;
}

NTSTATUS FreeBandwidth(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context, ULONG StreamNumber)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(LowerDevice);
    MinidriverContext* ctx = Context;
    if (StreamNumber != 0 || ctx->AllotBandWidth != 0 || ctx->SavedInterface == nullptr) {
        return STATUS_SUCCESS;
    }
    return ReleaseBandwidth(ctx);
}

NTSTATUS SaveState(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(LowerDevice);
    ApplySection(Context, "SAVE_STATE");
    return STATUS_SUCCESS;
}

NTSTATUS RestoreState(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(LowerDevice);
    ApplySection(Context, "RESTORE_STATE");
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

namespace {

const MinidriverCallbackTable kCameraCallbacks = {
    .Signature = 0,
    .Initialize = &Initialize,
    .Uninitialize = &Uninitialize,
    .ProcessUsbPacket = &ProcessUsbPacket,
    .NewVideoFrame = &NewVideoFrame,
    .ProcessRawVideoFrame = &ProcessRawVideoFrame,
    .StartCapture = &StartCapture,
    .StopCapture = &StopCapture,
    .Configure = &Configure,
    .SaveState = &SaveState,
    .RestoreState = &RestoreState,
    .AllocateBandwidth = &AllocateBandwidth,
    .FreeBandwidth = &FreeBandwidth,
};

}  // namespace

VOID RegisterCameraCallbacks(MinidriverContext* Context)
{
    PAGED_CODE();
    RegisterMinidriver(Context, &kCameraCallbacks, MINIDRIVER_INTERFACE_VERSION,
                       SameStillFormat | DeviceEvents);
    ClearSettingFiles();
}
