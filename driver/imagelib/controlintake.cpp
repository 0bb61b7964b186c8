// Control intake. Each control copy is compared before it is copied, so a
// request (tone rebuild, gain write) is raised only by a real change; the
// first frame after ImgLibSetFormat therefore sees only the controls that
// differ from the reset values.
#include "driver/imagelib/controlintake.h"

#include "driver/imagelib/exposure.h"
#include "driver/imagelib/tonetable.h"

namespace {

struct WhiteBalancePreset {
    LONG Red, Green, Blue;
};

// Setting0 values 1..3: daylight, tungsten, fluorescent.
const WhiteBalancePreset kPresets[3] = {
    {80, 64, 70},
    {51, 64, 105},
    {73, 64, 98},
};

// Copies Value into *Field when it differs; true when it did.
inline bool Update(LONG* Field, LONG Value)
{
    if (*Field == Value) return false;
    *Field = Value;
    return true;
}

VOID TakeInProcAmp(ImageLibraryContext* Context, const ControlDescription* procAmp)
{
    const ControlDescription& brightness = procAmp[ImgLibProcAmpBrightness];
    if (brightness.Enable && Update(&Context->Brightness, brightness.CurVal))
        Context->ToneRebuildRequest = 1;
    const ControlDescription& contrast = procAmp[ImgLibProcAmpContrast];
    if (contrast.Enable && Update(&Context->Contrast, CentredControlValue(&contrast))) {
        Context->ToneRebuildRequest = 1;
    }
    const ControlDescription& hue = procAmp[ImgLibProcAmpHue];
    if (hue.Enable) Update(&Context->Hue, hue.CurVal);
    const ControlDescription& saturation = procAmp[ImgLibProcAmpSaturation];
    if (saturation.Enable) Update(&Context->Saturation, saturation.CurVal);
    const ControlDescription& sharpness = procAmp[ImgLibProcAmpSharpness];
    if (sharpness.Enable) Update(&Context->Sharpness, CentredControlValue(&sharpness));
    const ControlDescription& gamma = procAmp[ImgLibProcAmpGamma];
    if (gamma.Enable && Update(&Context->Gamma, gamma.CurVal)) Context->ToneRebuildRequest = 1;
    const ControlDescription& colorEnable = procAmp[ImgLibProcAmpColorEnable];
    if (colorEnable.Enable) Update(&Context->ColorEnable, colorEnable.CurVal);
    const ControlDescription& whiteBalance = procAmp[ImgLibProcAmpWhiteBalance];
    if (whiteBalance.Enable) Update(&Context->AutoWhiteBalance, whiteBalance.AutoFg);
    const ControlDescription& backlight = procAmp[ImgLibProcAmpBackLightComp];
    if (backlight.Enable) Update(&Context->Backlight, backlight.CurVal);
    // The tone gain has no control; it keeps the value ImgLibSetFormat set.
}

VOID TakeInCameraControl(ImageLibraryContext* Context, const ControlDescription* cameraControl)
{
    const ControlDescription& exposure = cameraControl[ImgLibCameraControlExposure];
    if (!exposure.Enable) return;
    // Value and flags travel together: either one changing copies both.
    if (Context->ExposureValue != exposure.CurVal || Context->AutoExposure != exposure.AutoFg) {
        Context->ExposureValue = exposure.CurVal;
        Context->AutoExposure = exposure.AutoFg;
    }
}

VOID TakeInCustom(ImageLibraryDevice* Device, ImageLibraryContext* Context,
                  const ControlDescription* custom)
{
    const ControlDescription& preset = custom[ImgLibCustomWhiteBalancePreset];
    if (preset.Enable && Update(&Context->WhiteBalancePreset, preset.CurVal)) {
        const LONG value = preset.CurVal;
        if (value >= 1 && value <= 3) {
            Context->RedGain = kPresets[value - 1].Red;
            Context->GreenGain = kPresets[value - 1].Green;
            Context->BlueGain = kPresets[value - 1].Blue;
            // Written at once on either path, so the ASIC's gains follow the
            // preset before this frame is converted.
            WriteColourGains(Device, Context);
        }
    }
    const ControlDescription& flicker = custom[ImgLibCustomFlickerMode];
    if (flicker.Enable) Update(&Context->FlickerMode, flicker.CurVal);
    const ControlDescription& orientation = custom[ImgLibCustomOrientation];
    if (orientation.Enable) Update(&Context->Orientation, orientation.CurVal);
}

}  // namespace

LONG CentredControlValue(const ControlDescription* Control)
{
    // 64-bit so that extreme registry ranges cannot overflow the sum.
    const LONGLONG middle = (static_cast<LONGLONG>(Control->MinVal) + Control->MaxVal) / 2;
    return static_cast<LONG>(Control->CurVal - middle);
}

VOID TakeInControls(ImageLibraryDevice* Device, ImageLibraryContext* Context,
                    const ControlDescription* ProcAmp, const ControlDescription* CameraControl,
                    const ControlDescription* Custom)
{
    if (Context->GainRestoreRequest) {
        RestoreGains(Device, Context);
        Context->GainRestoreRequest = 0;
    }
    if (ProcAmp != nullptr) TakeInProcAmp(Context, ProcAmp);
    if (CameraControl != nullptr) TakeInCameraControl(Context, CameraControl);
    if (Custom != nullptr) TakeInCustom(Device, Context, Custom);

    if (Context->ToneRebuildRequest) {
        BuildToneTableFromControls(Context->ToneTable, Context->Path, Context->OutputFormat,
                                   Context->Brightness, Context->Contrast, Context->Gamma,
                                   Context->ToneGain);
        Context->ToneRebuildRequest = 0;
    }
    if (Context->ExposureReprogramRequest) {
        ProgramExposure(Device, Context);
        Context->ExposureReprogramRequest = 0;
    }
}
