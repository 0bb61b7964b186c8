// Control values at the ends of the 32-bit range. The ranges come from the
// registry, so nothing bounds them; the derived parameters must still be the
// exact results of their formulas (not wrapped sums), and the exposure bands
// must follow the target the controls really ask for.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/imagelib/controlloops.h"
#include "driver/imagelib/exposure.h"
#include "driver/imagelib/tonetable.h"
#include "platform/kernel/debugsink.h"

namespace {

constexpr LONG kMax = 2147483647;
constexpr LONG kMin = -2147483647 - 1;

TEST(ExtremeControls, DerivedParametersAreExact)
{
    // Expected values worked out in unbounded integers, divisions toward zero.
    struct SaturationCase {
        LONG Saturation, Format, Factor;
    };
    const SaturationCase saturation[] = {
        {kMax, 1, 538760719},   // 429496748 -> 481036357 -> 538760719
        {kMin, 1, -538760672},  // -429496710 -> -481036315 -> -538760672
        {kMin, 2, -456984498},  // -429496710 -> -408021874 -> -456984498
        {kMax, 3, 456984539},   // 429496748 -> 408021910 -> 456984539
    };
    for (const SaturationCase& c : saturation) {
        EXPECT_EQ(ToneSaturationFactor(1, c.Saturation, c.Format), c.Factor)
            << c.Saturation << " in format " << c.Format;
    }

    // Hue split of the largest factor: h = hue % 11 with the sign of the hue.
    struct HueCase {
        LONG Hue, UGain, VGain;
    };
    const HueCase gains[] = {
        {10, 1077521438, 0},
        {12, 107752143, 969769294},    // h = 1
        {-5, -538760719, 1616282157},  // h = -5: U weight -1, V weight 3
    };
    for (const HueCase& c : gains) {
        LONG u = 0, v = 0;
        ToneHueGains(c.Hue, 538760719, &u, &v);
        EXPECT_EQ(u, c.UGain) << "hue " << c.Hue;
        EXPECT_EQ(v, c.VGain) << "hue " << c.Hue;
    }

    // (kMax * 4 + 240) / 5 = 1717986965, * 16 * 7 / 128 = 1503238594.
    EXPECT_EQ(ToneSharpeningStrength(kMax, 1), 1503238594);
    // (kMin * 4 + 240) / 5 = -1717986870, * 8 * 7 / 128 = -751619255.
    EXPECT_EQ(ToneSharpeningStrength(kMin, 5), -751619255);
}

TEST(ExtremeControls, ToneTableSaturatesInsteadOfWrapping)
{
    platform::debug::Clear();
    platform::debug::Capture(true);
    UCHAR table[256];

    // Brightness at the lower end: every entry 0, and the line shows the
    // term held at the 32-bit limit.
    BuildToneTableFromControls(table, IMGLIB_PATH_COMPRESSED, 1, kMin, 0, 0, 4);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(table[i], 0) << i;
    // Brightness at the upper end: every entry 255 (the term -30 from it
    // still fits).
    BuildToneTableFromControls(table, IMGLIB_PATH_COMPRESSED, 1, kMax, 0, 0, 4);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(table[i], 255) << i;
    // Contrast at the upper end: dark inputs to 0, bright ones to 255 (a
    // wrapped contrast term would invert the table).
    BuildToneTableFromControls(table, IMGLIB_PATH_COMPRESSED, 2, 0, kMax, 0, 4);
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[255], 255);

    platform::debug::Capture(false);
    const std::vector<std::string> lines = platform::debug::Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Brightness = -2147483648, Contrast = 1, Gamma = 1.12");
    EXPECT_EQ(lines[1], "Brightness = 2147483617, Contrast = 1, Gamma = 1.12");
    EXPECT_EQ(lines[2], "Brightness = -20, Contrast = 2147483647, Gamma = 1.12");
    platform::debug::Clear();
}

NTSTATUS IgnoreAsic(ImageLibraryDevice*, USHORT, UCHAR)
{
    return STATUS_SUCCESS;
}
NTSTATUS IgnoreSensor(ImageLibraryDevice*, UCHAR, UCHAR, USHORT)
{
    return STATUS_SUCCESS;
}
const ImageLibraryDeviceWriters kIgnoringWriters = {IgnoreAsic, IgnoreSensor};

TEST(ExtremeControls, ExposureBandsFollowTheRealTarget)
{
    struct Case {
        LONG Backlight, AutoFlags, ExposureValue, Luma, Step;
    };
    const Case cases[] = {
        // A huge backlight target: every luma is far below it.
        {100000000, 1, 0, 100, +2},
        {kMax, 1, 0, 250, +2},
        // A huge negative target: every luma is far above it.
        {-100000000, 1, 0, 0, -4},
        {kMin, 1, 0, 10, -4},
        // Manual exposure at the ends of the range scales the target up or
        // flips it below zero.
        {0, 2, kMax, 200, +2},
        {0, 2, kMin, 0, -4},
        {kMax, 2, kMax, 255, +2},
        {kMax, 2, kMin, 0, -4},
    };
    for (const Case& c : cases) {
        ImageLibraryDevice device = {&kIgnoringWriters};
        ImageLibraryContext ctx;
        std::memset(&ctx, 0, sizeof ctx);
        ctx.RequestedRate = 30;
        ctx.CurrentRate = 30;
        ctx.ClockSelect = 9;
        ctx.ExposureIndex = 20;
        ctx.Backlight = c.Backlight;
        ctx.AutoExposure = c.AutoFlags;
        ctx.ExposureValue = c.ExposureValue;
        ctx.Statistics.MeanY = c.Luma;
        ExposureStep(&device, &ctx);
        EXPECT_EQ(ctx.ExposureIndex - 20, c.Step)
            << "backlight " << c.Backlight << ", flags " << c.AutoFlags << ", value "
            << c.ExposureValue << ", luma " << c.Luma;
    }
}

}  // namespace
