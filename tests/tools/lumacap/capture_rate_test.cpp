// The frame rate a capture's Y4M header and AVI stream carry, from the
// format's frame interval: r:1 within 0.1 % of an integer r, else the exact
// 10000000:interval; and the Y4M header line for each picture format.
#include <gtest/gtest.h>

#include "tools/lumacap/capturewriter.h"

namespace lumacap {
namespace {

TEST(CaptureRate, IntegerWithinATenthOfAPercentElseTheExactFraction)
{
    const struct {
        int64_t interval;
        uint32_t numerator, denominator;
    } cases[] = {
        {333333, 30, 1},               // 30.00003
        {666666, 15, 1},               // 15.00002
        {1000000, 10, 1},              //
        {400000, 25, 1},               //
        {333667, 30, 1},               // 29.9700: 0.0999 % below 30
        {333000, 10000000, 333000},    // 30.0300: 0.1001 % above 30
        {417083, 24, 1},               // 23.976: 0.0998 % below 24
        {800000, 10000000, 800000},    // 12.5
        {1333333, 10000000, 1333333},  // 7.5
        {0, 30, 1},                    // no rate named: the library's default
    };
    for (const auto& c : cases) {
        const FrameRate r = RateOf(c.interval);
        EXPECT_EQ(r.numerator, c.numerator) << c.interval;
        EXPECT_EQ(r.denominator, c.denominator) << c.interval;
    }
}

TEST(CaptureRate, Y4mHeaderLines)
{
    EXPECT_EQ(Y4mHeader({PictureFormat::I420, 640, 480, 333333}),
              "YUV4MPEG2 W640 H480 F30:1 Ip A1:1 C420jpeg XYSCSS=420JPEG XCOLORRANGE=FULL");
    EXPECT_EQ(Y4mHeader({PictureFormat::Yuy2, 320, 240, 800000}),
              "YUV4MPEG2 W320 H240 F10000000:800000 Ip A1:1 C422 XYSCSS=422 XCOLORRANGE=FULL");
}

}  // namespace
}  // namespace lumacap
