// Automatic exposure through the whole driver: on a dark and on a bright
// scene the mean luma the library measures enters the target band and stays,
// on the raw path (high speed, full quality) and on the compressed path (full
// speed). The frames are the camera's, through the real framing; the
// statistics are the library's own, seen through its tracing hook.
#include <algorithm>
#include <ostream>

#include "tests/system/driver_stack.h"

namespace drivertest {
namespace {

// The exposure step's band around its target of 88 (outside it the step
// moves the exposure).
constexpr LONG kTargetLow = 73, kTargetHigh = 103;

struct ExposureCase {
    const char* name;
    BusSpeed speed;
    double light;
    size_t frames;  // enough steps for the ladder from its start
};

void PrintTo(const ExposureCase& c, std::ostream* os)
{
    *os << c.name;
}

class DriverExposure : public ::testing::TestWithParam<ExposureCase> {};

TEST_P(DriverExposure, MeanLumaEntersTheTargetBandAndStays)
{
    const ExposureCase& c = GetParam();
    VerifierWatch watch;
    platform::clock::ScopedSpeed fast(kStreamingSpeed);
    Installation installation;
    LibraryRecorder recorder;
    recorder.KeepBytes(false);
    std::vector<LibraryFrame> frames;
    {
        DriverStack stack(CameraAt(c.speed, "natural", c.light));
        ASSERT_TRUE(stack.started);
        const host::DataRange* range = stack.Range("I420", 640, 480);
        ASSERT_NE(range, nullptr);
        ASSERT_EQ(stack.Run(*range), STATUS_SUCCESS);
        while (recorder.FrameCount() < c.frames) {
            ASSERT_FALSE(stack.Take(1).empty()) << recorder.FrameCount() << " frames";
        }
        stack.Close();
        frames = recorder.Frames();
    }
    const std::vector<LibraryFormatRequest> formats = recorder.Formats();
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0].BusSpeed, c.speed == BusSpeed::High ? 2 : 1);

    // The converted frames' statistics: outside the band on the expected side
    // first, inside it at the end.
    std::vector<LONG> luma;
    for (const LibraryFrame& f : frames)
        if (f.result != 0 && f.meanY != 0) luma.push_back(f.meanY);
    ASSERT_GE(luma.size(), 12u);
    const auto early = luma.begin() + 8;
    if (c.light < 1.0) {
        EXPECT_LT(*std::min_element(luma.begin(), early), kTargetLow);
    } else {
        EXPECT_GT(*std::max_element(luma.begin(), early), kTargetHigh);
    }
    for (size_t n = luma.size() - 6; n < luma.size(); ++n) {
        EXPECT_GE(luma[n], kTargetLow) << "frame " << n;
        EXPECT_LE(luma[n], kTargetHigh) << "frame " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, DriverExposure,
                         ::testing::Values(ExposureCase{"RawDark", BusSpeed::High, 0.1, 90},
                                           ExposureCase{"RawBright", BusSpeed::High, 2.0, 60},
                                           ExposureCase{"CompressedDark", BusSpeed::Full, 0.1, 90},
                                           ExposureCase{"CompressedBright", BusSpeed::Full, 1.0,
                                                        60}),
                         [](const ::testing::TestParamInfo<ExposureCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace drivertest
