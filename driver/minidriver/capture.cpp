// Capture start and stop: bringing the whole capture chain into the state the
// open format needs (bandwidth, ASIC and sensor programming from the setting
// file, picture controls, the image library's format) and undoing it.
//
// Both run at PASSIVE_LEVEL; at open, close and stream restart the class
// layer holds its stream-state semaphore around them. Only the capture
// stream (0) has anything to start or stop.
#include "driver/config/registry.h"
#include "driver/minidriver/minidriver.h"

namespace {

// Poll interval while another thread brings the device up: 100 ms.
constexpr LONGLONG kBringUpPoll = -1000000;

BOOLEAN DeviceVanished(MinidriverContext* ctx)
{
    return (InterlockedCompareExchange(&ctx->DeviceGone, 0, 0) == 1 ||
            InterlockedCompareExchange(&ctx->SurpriseRemovedFlag, 0, 0) == 1)
               ? TRUE
               : FALSE;
}

// Setting 0 (when the device answers), then the first of the streaming
// settings that can be selected.
NTSTATUS ReselectBandwidth(MinidriverContext* ctx)
{
    PAGED_CODE();
    if (ctx->SavedInterface == nullptr) return STATUS_SUCCESS;  // nothing to select on
    if (DevicePresent(ctx)) {
        ctx->SavedInterface->AlternateSetting = 0;
        SelectAlternateSetting(ctx, ctx->SavedInterface);
    }
    return SelectBandwidth(ctx);
}

// The packet size of the setting the video pipe is really in: pipe 0 of the
// saved copy, which every successful selection refreshes; 0 when no
// streaming setting is selected.
LONG SelectedPacketSize(const MinidriverContext* ctx)
{
    const USBD_INTERFACE_INFORMATION* info = ctx->SavedInterface;
    if (info == nullptr || info->AlternateSetting == 0 || info->NumberOfPipes == 0 ||
        info->Length <
            FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) + sizeof(USBD_PIPE_INFORMATION)) {
        return 0;
    }
    return info->Pipes[0].MaximumPacketSize;
}

// Runs the bring-up unless the device is up; waits for another thread's
// bring-up to finish instead of running a second one beside it.
VOID EnsureBroughtUp(MinidriverContext* ctx)
{
    PAGED_CODE();
    if (InterlockedCompareExchange(&ctx->DspReady, 0, 0) != 0) return;
    if (InterlockedCompareExchange(&ctx->BringUpBusy, 1, 0) == 0) {
        DeviceBringUp(ctx);
        InterlockedExchange(&ctx->BringUpBusy, 0);
        InterlockedExchange(&ctx->DspReady, 1);
        return;
    }
    LARGE_INTEGER poll;
    poll.QuadPart = kBringUpPoll;
    while (InterlockedCompareExchange(&ctx->BringUpBusy, 0, 0) != 0) {
        KeDelayExecutionThread(KernelMode, FALSE, &poll);
    }
}

VOID BuildFormatRequest(MinidriverContext* ctx, LibraryFormatRequest* request)
{
    const BOOLEAN highSpeed = ctx->HighSpeed != 0 ? TRUE : FALSE;
    LONG width = 0;
    LONG height = 0;
    PictureDimensions(ctx, ctx->ResolutionIndex, &width, &height);
    const QualitySteps* steps = highSpeed ? &ctx->HighSpeedSteps : &ctx->FullSpeedSteps;

    request->BusSpeed = highSpeed ? 2 : 1;
    request->OutputFormat = LibraryFormatCode(ctx->FormatId);
    request->Width = width;
    request->Height = height;
    // An interval of 0 names no rate: 0, which the library runs at 30.
    request->FrameRate = FrameRateFromInterval(ctx->AvgTimePerFrame);
    request->PacketSize = SelectedPacketSize(ctx);
    // Hundredths of a percent to whole percent; 100 selects the uncompressed
    // path at high speed.
    request->BandwidthLevel = CurrentQualityLevel(steps) / 100;
}

}  // namespace

NTSTATUS StartCapture(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context, ULONG StreamNumber)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(LowerDevice);
    MinidriverContext* ctx = Context;
    NTSTATUS status = STATUS_SUCCESS;

    if (StreamNumber != 0) return STATUS_SUCCESS;

    // 1. Bandwidth: per capture, or (kept across captures) only when the
    // power-up asked for a new selection.
    if (ctx->AllotBandWidth == 0) {
        status = ReselectBandwidth(ctx);
    } else if (InterlockedExchange(&ctx->BandwidthReselect, 0) != 0) {
        status = ReselectBandwidth(ctx);
    }

    // 2. The first start after Initialize or a power-down brings the device up.
    EnsureBroughtUp(ctx);

    // 3. to 8. Descriptions again, then the setting-file programming for the
    // format and the picture controls, then the defect table. Failures here
    // are not reported (a vanished device is, below).
    LoadConfiguration(ctx);
    ApplySection(ctx, "AP_ON");
    PCSTR sizeSection = SelectSizeSection(static_cast<ULONG>(ctx->FormatId),
                                          static_cast<ULONG>(ctx->ResolutionIndex));
    if (sizeSection != nullptr) ApplySection(ctx, sizeSection);
    ApplyPictureSettingSections(ctx, ctx->HighSpeed != 0 ? TRUE : FALSE);
    ProgramDefectList(ctx);

    // 9. The library's format; the same values go to the stages.
    LibraryFormatRequest request;
    BuildFormatRequest(ctx, &request);
    ImgLibSetFormat(&ctx->Library.Device, &ctx->Library.Handle, &request);
    const LONG params[7] = {request.BusSpeed,      request.OutputFormat, request.Width,
                            request.Height,        request.FrameRate,    request.PacketSize,
                            request.BandwidthLevel};
    ImgLibSetStageParams(&ctx->Library.Stages[0], params);
    ImgLibSetStageParams(&ctx->Library.Stages[1], params);

    // 10. to 14.
    ctx->EmptyPacketRun = 0;
    if (ctx->Eeprom.AudioLink != 0) ApplySection(ctx, "AC_LINK");
    if (InterlockedCompareExchange(&ctx->CaptureOpen, 0, 0) != 0) {
        ProgramOutputSwitch(ctx, ctx->CustomControls[CUSTOM_OUTPUT_SWITCH].CurVal);
    }
    ApplySection(ctx, "LIB_INIT");
    SetDeviceStatus(0);

    return DeviceVanished(ctx) ? STATUS_DEVICE_NOT_CONNECTED : status;
}

NTSTATUS StopCapture(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context, ULONG StreamNumber)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(LowerDevice);
    MinidriverContext* ctx = Context;
    NTSTATUS status = STATUS_SUCCESS;

    if (StreamNumber != 0) return STATUS_SUCCESS;

    ImgLibStop(&ctx->Library.Device, &ctx->Library.Handle);
    if (ctx->AllotBandWidth == 0 && ctx->SavedInterface != nullptr) {
        status = ReleaseBandwidth(ctx);
    }

    // The rate in use becomes the current rate of every size that offers it,
    // and the data ranges of those sizes default to it. An interval of 0
    // names no rate and changes nothing.
    FrameRateDescription* rates = ctx->HighSpeed != 0 ? HighSpeedFrameRates : FullSpeedFrameRates;
    RecordRunningFrameRate(rates, ctx->AvgTimePerFrame);
    ApplyFrameIntervals(rates, FRAME_RATE_ENTRIES);

    SaveConfiguration(ctx);
    ApplySection(ctx, "AP_OFF");
    ApplySection(ctx, "LIB_UNINIT");
    ctx->EmptyPacketRun = 0;
    return status;
}
