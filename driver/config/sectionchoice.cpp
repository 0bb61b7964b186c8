// The setting-text sections a capture start chooses from the open format and
// the current control values: the size section, then flicker, white balance,
// contrast, brightness, saturation and sharpness. An absent section is
// skipped silently (ApplySection succeeds without effect). PASSIVE_LEVEL.
#include "driver/config/registry.h"

namespace {

// Level sections by the low byte of the control value (v = low byte x 10):
// 0..10 name their own section except 5, and every other value (50
// included) selects the middle one.
struct LevelNames {
    PCSTR ByStep[11];
};

const LevelNames kLevelNames[4] = {
    /* PictureLevelContrast */ {{"CONTRAST0", "CONTRAST10", "CONTRAST20", "CONTRAST30",
                                 "CONTRAST40", "CONTRAST50", "CONTRAST60", "CONTRAST70",
                                 "CONTRAST80", "CONTRAST90", "CONTRAST100"}},
    /* PictureLevelBrightness */
    {{"BRIGHTNESS0", "BRIGHTNESS10", "BRIGHTNESS20", "BRIGHTNESS30", "BRIGHTNESS40", "BRIGHTNESS50",
      "BRIGHTNESS60", "BRIGHTNESS70", "BRIGHTNESS80", "BRIGHTNESS90", "BRIGHTNESS100"}},
    /* PictureLevelSaturation */
    {{"SATURATION0", "SATURATION10", "SATURATION20", "SATURATION30", "SATURATION40", "SATURATION50",
      "SATURATION60", "SATURATION70", "SATURATION80", "SATURATION90", "SATURATION100"}},
    /* PictureLevelSharpness */
    {{"SHARPNESS0", "SHARPNESS10", "SHARPNESS20", "SHARPNESS30", "SHARPNESS40", "SHARPNESS50",
      "SHARPNESS60", "SHARPNESS70", "SHARPNESS80", "SHARPNESS90", "SHARPNESS100"}},
};

constexpr ULONG kMiddleStep = 5;

// The VideoProcAmp entry each level control reads.
const ULONG kLevelEntry[4] = {
    ImgLibProcAmpContrast,    // PictureLevelContrast
    ImgLibProcAmpBrightness,  // PictureLevelBrightness
    ImgLibProcAmpSaturation,  // PictureLevelSaturation
    ImgLibProcAmpSharpness,   // PictureLevelSharpness
};

constexpr bool IsOneOf(ULONG value, const ULONG* values, ULONG count)
{
    for (ULONG i = 0; i < count; ++i) {
        if (values[i] == value) return true;
    }
    return false;
}

NTSTATUS ApplyChosen(MinidriverContext* ctx, PCSTR name, NTSTATUS first)
{
    PAGED_CODE();

    const NTSTATUS status = ApplySection(ctx, name);
    return NT_SUCCESS(first) ? status : first;
}

}  // namespace

PCSTR SelectSizeSection(ULONG FormatId, ULONG ResolutionIndex)
{
    PAGED_CODE();

    static const ULONG kFullSpeedFormats[] = {18, 19, 20};
    static const ULONG kFullSpeedSizes[] = {0, 1, 2, 3, 4, 7, 10};
    static const ULONG kHighSpeedFormats[] = {27, 28, 30, 31};

    if (IsOneOf(FormatId, kFullSpeedFormats, 3) && IsOneOf(ResolutionIndex, kFullSpeedSizes, 7))
        return "N_VGA";
    if (IsOneOf(FormatId, kHighSpeedFormats, 4) && (ResolutionIndex <= 8 || ResolutionIndex == 10))
        return "R_VGA";
    if (FormatId == 29 && ResolutionIndex <= 10) return "R_VGA";
    return nullptr;
}

PCSTR SelectFlickerSection(LONG FlickerValue, BOOLEAN HighSpeed)
{
    PAGED_CODE();

    const UCHAR mode = static_cast<UCHAR>(FlickerValue);
    if (mode == 0) return HighSpeed ? "VGA_FLICKER_DISABLE_HS" : "VGA_FLICKER_DISABLE_FS";
    if (mode == 1) return HighSpeed ? "VGA_FLICKER_50HZ_HS" : "VGA_FLICKER_50HZ_FS";
    return HighSpeed ? "VGA_FLICKER_60HZ_HS" : "VGA_FLICKER_60HZ_FS";
}

PCSTR SelectWhiteBalanceSection(LONG WhiteBalanceValue)
{
    PAGED_CODE();

    const UCHAR code = static_cast<UCHAR>(static_cast<UCHAR>(WhiteBalanceValue) + 1);  // 8 bits
    switch (code) {
        case 2:
            return "DAYLIGHT";
        case 3:
            return "TUNGSTEN";
        case 4:
            return "FLUORESCENT";
        default:
            return "AWB";
    }
}

PCSTR SelectLevelSection(PictureLevelControl Which, LONG ControlValue)
{
    PAGED_CODE();

    const ULONG step = static_cast<UCHAR>(ControlValue);  // v = step x 10
    return kLevelNames[Which].ByStep[step <= 10 ? step : kMiddleStep];
}

NTSTATUS ApplyPictureSettingSections(MinidriverContext* Context, BOOLEAN HighSpeed)
{
    PAGED_CODE();

    NTSTATUS status = STATUS_SUCCESS;
    status = ApplyChosen(
        Context,
        SelectFlickerSection(Context->CustomControls[ImgLibCustomFlickerMode].CurVal, HighSpeed),
        status);
    status = ApplyChosen(
        Context,
        SelectWhiteBalanceSection(Context->CustomControls[ImgLibCustomWhiteBalancePreset].CurVal),
        status);
    static const PictureLevelControl kOrder[4] = {PictureLevelContrast, PictureLevelBrightness,
                                                  PictureLevelSaturation, PictureLevelSharpness};
    for (PictureLevelControl which : kOrder) {
        status = ApplyChosen(
            Context, SelectLevelSection(which, Context->ProcAmpControls[kLevelEntry[which]].CurVal),
            status);
    }
    return status;
}
