// Tone and colour parameters derived from the picture controls: the luma tone
// table with its gamma curves, the chroma saturation factor and hue split, and
// the luma sharpening strength. Plain integer functions of their arguments;
// the caller (the frame pipeline) passes the few context values they need.
#pragma once

#include "platform/kernel/ntbase.h"

// Gamma curves: curve k maps x = 0..255 to floor(255 * (x / 255)^(50 / k))
// (gamma k / 50). Curves 56..76 exist; gamma control value v selects 56 + v.
#define TONE_FIRST_CURVE 56
#define TONE_LAST_CURVE 76
#define TONE_GAMMA_CONTROL_MAX (TONE_LAST_CURVE - TONE_FIRST_CURVE)

// Value of curve `Curve` (clamped to 56..76) at x (clamped to 0..255).
UCHAR ToneGammaCurveValue(LONG Curve, LONG X);

// Curve chosen by a gamma control value. The control's range comes from the
// registry, so values outside 0..20 are clamped to 0..20 first.
LONG ToneCurveForGamma(LONG GammaControl);

// Base of the brightness term for a conversion path (1 raw, 2 compressed) and
// an output format code (1 RGB24, 2 and 3 YUV): -20 raw/RGB, -10 raw/YUV,
// -30 compressed/RGB, -20 compressed/YUV. Other format codes count as YUV.
LONG ToneBrightnessBase(LONG Path, LONG OutputFormat);

// Fills the 256-byte tone table:
//   v = d + (((d - 128) * ContrastTerm) >> 4) + BrightnessTerm, d = curve(i)
//   table[i] = clamp((Gain * v) / 4, 0, 255)
// after printing the debug line
//   "Brightness = %d, Contrast = %d, Gamma = %d.%2.2d\n"
// with the brightness term, the contrast term and the gamma 2 * curve / 100.
// Gain is in quarters (4 = unity). Curve is clamped to 56..76.
VOID BuildToneTable(UCHAR* Table, LONG Curve, LONG BrightnessTerm, LONG ContrastTerm, LONG Gain);

// The whole rebuild from control copies: brightness term = Brightness + base
// of (Path, OutputFormat), contrast term = Contrast (centred) + 1, curve from
// the gamma control. Calls BuildToneTable.
VOID BuildToneTableFromControls(UCHAR* Table, LONG Path, LONG OutputFormat, LONG Brightness,
                                LONG Contrast, LONG Gamma, LONG Gain);

// Saturation factor of a frame: 0 when ColorEnable is 0; otherwise
// (Saturation + 15) / 5 + 16, times 112/100 for format 1 or 95/100 for
// formats 2 and 3, then times 112/100 again (integer division after each
// multiplication). Other format codes skip the format-dependent step.
LONG ToneSaturationFactor(LONG ColorEnable, LONG Saturation, LONG OutputFormat);

// Hue split of the chroma gain: h = Hue % 11 (remainder with the sign of Hue),
// U gain = S * h / 5, V gain = S * (10 - h) / 5, truncating toward zero.
// At h = 5 both gains equal S.
VOID ToneHueGains(LONG Hue, LONG SaturationFactor, LONG* UGain, LONG* VGain);

// Luma sharpening strength: (Sharpness * 4 + 240) / 5 times 16, 14, 12, 10 or
// 8 for resolution codes 1..5, then * 7 / 128 (truncating toward zero).
// Sharpness is the centred control value. Any other resolution code gives 0
// (no sharpening): those sizes never reach the filter.
LONG ToneSharpeningStrength(LONG Sharpness, LONG ResolutionCode);

// The values a frame conversion derives from the context before it starts.
struct FrameDerivedValues {
    LONG SaturationFactor;
    LONG SharpeningStrength;
    LONG Hue;
    LONG UGain;  // chroma gains of the compressed path (hue split of the factor)
    LONG VGain;
};

VOID ComputeFrameDerivedValues(FrameDerivedValues* Values, LONG ColorEnable, LONG Saturation,
                               LONG OutputFormat, LONG Sharpness, LONG ResolutionCode, LONG Hue);
