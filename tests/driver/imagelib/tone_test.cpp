// Tone table, gamma curves, saturation factor, hue split and sharpening
// strength.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "driver/imagelib/tonetable.h"
#include "platform/kernel/debugsink.h"

namespace {

// Checks the arithmetic that turns picture control settings into a 256-entry tone table and a few
// per-frame factors, against hand-worked constants or the same formula written out in the test. An
// entry passes through gamma curve, contrast and brightness, gain, then a clamp to 0..255.
// Building a table from controls also prints a debug line, so the fixture clears and captures that
// output around each of its tests.
class ToneTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::debug::Clear();
        platform::debug::Capture(true);
    }
    void TearDown() override
    {
        platform::debug::Capture(false);
        platform::debug::Clear();
    }
    UCHAR table_[256] = {};
};

TEST(GammaCurves, EveryEntryIsTheDoublePrecisionCurve)
{
    for (LONG k = TONE_FIRST_CURVE; k <= TONE_LAST_CURVE; ++k) {
        for (LONG x = 0; x < 256; ++x) {
            // For k above 50 the exponent is below 1, which lifts the dark end. The result is
            // floored, not rounded: curve 76 at x = 1 gives about 6.66 and so 6.
            const int expected = (int)std::floor(255.0 * std::pow(x / 255.0, 50.0 / k));
            ASSERT_EQ(ToneGammaCurveValue(k, x), expected) << "curve " << k << " at " << x;
        }
    }
}

TEST(GammaCurves, StartsAndEnds)
{
    const int start56[8] = {0, 1, 3, 4, 6, 7, 8, 10};
    const int start76[8] = {0, 6, 10, 13, 16, 19, 21, 23};
    for (int x = 0; x < 8; ++x) {
        EXPECT_EQ(ToneGammaCurveValue(56, x), start56[x]);
        EXPECT_EQ(ToneGammaCurveValue(76, x), start76[x]);
    }
    EXPECT_EQ(ToneGammaCurveValue(56, 255), 255);
    EXPECT_EQ(ToneGammaCurveValue(76, 255), 255);
}

TEST(GammaCurves, ControlValuesOutsideTheRangeAreClamped)
{
    // Settings 0..20 select curves 56..76 one for one, so 7 gives 56 + 7 = 63.
    EXPECT_EQ(ToneCurveForGamma(0), 56);
    EXPECT_EQ(ToneCurveForGamma(20), 76);
    EXPECT_EQ(ToneCurveForGamma(7), 63);
    EXPECT_EQ(ToneCurveForGamma(-3), 56);
    EXPECT_EQ(ToneCurveForGamma(21), 76);
    EXPECT_EQ(ToneCurveForGamma(1000), 76);
}

TEST(ToneBrightness, BasePerPathAndFormat)
{
    EXPECT_EQ(ToneBrightnessBase(1, 1), -20);
    EXPECT_EQ(ToneBrightnessBase(1, 2), -10);
    EXPECT_EQ(ToneBrightnessBase(1, 3), -10);
    EXPECT_EQ(ToneBrightnessBase(2, 1), -30);
    EXPECT_EQ(ToneBrightnessBase(2, 2), -20);
    EXPECT_EQ(ToneBrightnessBase(2, 3), -20);
}

TEST_F(ToneTableTest, NeutralCompressedYuvTableAndItsDebugLine)
{
    BuildToneTableFromControls(table_, 2, 2, 0, 0, 0, 4);
    // Entry 0 comes to 0 - 8 - 20 and is clamped. For entry 128 the curve gives 137, the contrast
    // term adds 9 >> 4 = 0 and the base takes off 20, leaving 117.
    EXPECT_EQ(table_[0], 0);
    EXPECT_EQ(table_[128], 117);
    EXPECT_EQ(table_[255], 242);
    // Monotonic: the neutral curve never folds back.
    for (int i = 1; i < 256; ++i) EXPECT_GE(table_[i], table_[i - 1]) << i;
    EXPECT_EQ(platform::debug::Text(), "Brightness = -20, Contrast = 1, Gamma = 1.12\n");
}

TEST_F(ToneTableTest, GammaPrintedFromTheCurve)
{
    BuildToneTableFromControls(table_, 1, 1, 5, 3, 20, 4);
    BuildToneTableFromControls(table_, 2, 3, 0, 0, 0, 4);
    BuildToneTableFromControls(table_, 2, 3, 0, 0, 9, 4);
    const auto lines = platform::debug::Lines();
    ASSERT_EQ(lines.size(), 3u);
    // Base -20 plus 5 is -15, contrast setting 3 is used as 3 + 1, and gamma setting 20 picks
    // curve 76, printed as 76 / 50.
    EXPECT_EQ(lines[0], "Brightness = -15, Contrast = 4, Gamma = 1.52");
    EXPECT_EQ(lines[1], "Brightness = -20, Contrast = 1, Gamma = 1.12");
    EXPECT_EQ(lines[2], "Brightness = -20, Contrast = 1, Gamma = 1.30");
}

TEST_F(ToneTableTest, ExtremeBrightnessSaturates)
{
    BuildToneTableFromControls(table_, 2, 2, 300, 0, 0, 4);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(table_[i], 255) << i;
    BuildToneTableFromControls(table_, 2, 2, -300, 0, 0, 4);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(table_[i], 0) << i;
}

TEST_F(ToneTableTest, ContrastSeventeenClampsBothEnds)
{
    // Contrast term 17: d = 0 gives 0 - 136 + base, d = 255 gives 255 + 134 + base.
    BuildToneTable(table_, 56, -20, 17, 4);
    EXPECT_EQ(table_[0], 0);
    EXPECT_EQ(table_[255], 255);
    // In between the arithmetic shift rounds toward minus infinity.
    const int d = ToneGammaCurveValue(56, 120);
    EXPECT_EQ(table_[120], std::clamp(d + (((d - 128) * 17) >> 4) - 20, 0, 255));
}

TEST_F(ToneTableTest, EntriesFollowTheFormula)
{
    struct Case {
        LONG curve, brightness, contrast, gain;
    };
    // Gain 4 leaves values as they are, since the product is divided by 4. Contrast -16 cancels
    // the curve altogether: d - (d - 128) makes each entry 128.
    const Case cases[] = {
        {56, -20, 1, 4}, {63, 15, -7, 4}, {76, -30, 5, 3}, {60, 40, 0, 6}, {70, 0, -16, 4}};
    for (const Case& c : cases) {
        BuildToneTable(table_, c.curve, c.brightness, c.contrast, c.gain);
        for (int i = 0; i < 256; ++i) {
            const int d = ToneGammaCurveValue(c.curve, i);
            const int v = d + (((d - 128) * c.contrast) >> 4) + c.brightness;
            const int expected = std::clamp(c.gain * v / 4, 0, 255);  // C++ division truncates
            ASSERT_EQ(table_[i], expected) << "curve " << c.curve << " entry " << i;
        }
    }
}

TEST(SaturationFactor, ExamplesAndColourOff)
{
    EXPECT_EQ(ToneSaturationFactor(1, 0, 2), 20);  // 19 -> 18 -> 20
    EXPECT_EQ(ToneSaturationFactor(1, 0, 3), 20);
    EXPECT_EQ(ToneSaturationFactor(1, 0, 1), 23);  // 19 -> 21 -> 23
    EXPECT_EQ(ToneSaturationFactor(1, 100, 2), (((115 / 5 + 16) * 95 / 100) * 112 / 100));
    // Truncating after each percentage matters: 16 * 95 / 100 = 15, then 15 * 112 / 100 = 16,
    // while one combined division would give 17.
    EXPECT_EQ(ToneSaturationFactor(1, -15, 2), 16);  // 16 -> 15 -> 16
    EXPECT_EQ(ToneSaturationFactor(1, -30, 2), 13);  // -15 / 5 = -3: 13 -> 12 -> 13
    EXPECT_EQ(ToneSaturationFactor(0, 50, 1), 0);
    EXPECT_EQ(ToneSaturationFactor(0, 0, 2), 0);
}

TEST(HueSplit, GainsPerHue)
{
    LONG u = 0, v = 0;
    // With h = hue % 11, U gets h * factor / 5 and V gets (10 - h) * factor / 5, so hue 5 is the
    // balanced point where both equal the factor.
    ToneHueGains(5, 20, &u, &v);
    EXPECT_EQ(u, 20);
    EXPECT_EQ(v, 20);
    ToneHueGains(0, 20, &u, &v);
    EXPECT_EQ(u, 0);
    EXPECT_EQ(v, 40);
    ToneHueGains(10, 32, &u, &v);
    EXPECT_EQ(u, 64);
    EXPECT_EQ(v, 0);
    ToneHueGains(16, 20, &u, &v);  // 16 mod 11 = 5
    EXPECT_EQ(u, 20);
    EXPECT_EQ(v, 20);
    ToneHueGains(-3, 20, &u, &v);  // remainder keeps the sign of the hue
    EXPECT_EQ(u, -12);
    EXPECT_EQ(v, 52);
    ToneHueGains(3, 23, &u, &v);  // 69 / 5 and 161 / 5 truncate
    EXPECT_EQ(u, 13);
    EXPECT_EQ(v, 32);
}

TEST(SharpeningStrength, PerResolution)
{
    // Factors of 16, 14, 12, 10 and 8 for codes 1 to 5 give these values: code 3 is 48 * 12 * 7 /
    // 128 = 31.5, cut to 31.
    const LONG expected[6] = {0, 42, 36, 31, 26, 21};  // 48 x factor x 7 / 128
    for (LONG code = 0; code <= 5; ++code) {
        EXPECT_EQ(ToneSharpeningStrength(0, code), expected[code]) << code;
    }
    EXPECT_EQ(ToneSharpeningStrength(-100, 1), -28);  // -32 x 16 x 7 / 128 toward zero
    EXPECT_EQ(ToneSharpeningStrength(-65, 1), -3);    // -4 x 16 x 7 = -448, / 128 toward zero
    EXPECT_EQ(ToneSharpeningStrength(50, 5), (440 / 5) * 8 * 7 / 128);
    EXPECT_EQ(ToneSharpeningStrength(0, 6), 0);
}

TEST(FrameDerivedValues, CombinesTheHelpers)
{
    FrameDerivedValues values{};
    // The gains build on the saturation factor: hue 7 splits 20 into 7 * 20 / 5 = 28 and 3 * 20 /
    // 5 = 12.
    ComputeFrameDerivedValues(&values, 1, 0, 2, 0, 3, 7);
    EXPECT_EQ(values.SaturationFactor, 20);
    EXPECT_EQ(values.SharpeningStrength, 31);
    EXPECT_EQ(values.Hue, 7);
    EXPECT_EQ(values.UGain, 28);
    EXPECT_EQ(values.VGain, 12);
}

}  // namespace
