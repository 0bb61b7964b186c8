// Frames through the whole real driver at both bus speeds: every published
// format and size delivers pictures of its size (through the real packet
// framing and the image library, on the raw path at high speed with the full
// quality level and on the compressed path otherwise), at the frame rate the
// open format asks for.
#include <algorithm>

#include "tests/system/driver_stack.h"

namespace drivertest {
namespace {

// Frames after a format change that the library delivers black (30 fps / 4).
constexpr size_t kBlankFrames = 7;

LONG ExpectedFormatId(const std::string& subtype, BusSpeed speed)
{
    const bool high = speed == BusSpeed::High;
    if (subtype == "I420") return high ? 27 : 18;
    if (subtype == "RGB24") return high ? 28 : 19;
    return high ? 29 : 20;
}

// Highest byte among the picture's first plane (luma, or RGB): a blank
// picture stays at the writers' black.
uint8_t Brightest(const host::Frame& f, size_t bytes)
{
    return *std::max_element(f.data.begin(), f.data.begin() + std::min(bytes, f.data.size()));
}

class DriverFramesTest : public ::testing::TestWithParam<BusSpeed> {};

TEST_P(DriverFramesTest, EveryPublishedFormatAndSizeDeliversPicturesOfItsSize)
{
    VerifierWatch watch;
    platform::clock::ScopedSpeed fast(kStreamingSpeed);
    Installation installation;
    DriverStack stack(CameraAt(GetParam()));
    ASSERT_TRUE(stack.started);

    const std::vector<const host::DataRange*> ranges = stack.Ranges();
    ASSERT_EQ(ranges.size(), 15u);
    for (const host::DataRange* range : ranges) {
        const KS_BITMAPINFOHEADER& bitmap = range->Video()->VideoInfoHeader.bmiHeader;
        SCOPED_TRACE(range->Subtype() + " " + std::to_string(bitmap.biWidth) + "x" +
                     std::to_string(bitmap.biHeight));
        ASSERT_EQ(stack.Run(*range), STATUS_SUCCESS);

        MinidriverContext* ctx = stack.Context();
        EXPECT_EQ(ctx->FormatId, ExpectedFormatId(range->Subtype(), GetParam()));
        EXPECT_EQ(ctx->ResolutionIndex, ResolutionIndexFromSize(bitmap.biWidth, bitmap.biHeight));
        EXPECT_EQ(ctx->AverageFrameSize, bitmap.biSizeImage);

        // Pictures past the blank ones. A frame the camera could not finish
        // within its period (the machine is busy) is dropped by the library
        // and its read completes cancelled and empty.
        size_t pictures = 0;
        size_t reads = 0;
        const host::Frame* last = nullptr;
        std::vector<host::Frame> frames;
        while (pictures < kBlankFrames + 2 && reads < 60) {
            std::vector<host::Frame> one = stack.Take(1, 30 * kTicksPerSecond);
            ASSERT_EQ(one.size(), 1u) << pictures << " pictures";
            ++reads;
            frames.push_back(std::move(one[0]));
            const host::Frame& f = frames.back();
            if (f.status == STATUS_SUCCESS) {
                EXPECT_EQ(f.data.size(), bitmap.biSizeImage);
                ++pictures;
                last = &f;
            } else {
                EXPECT_EQ(f.status, STATUS_CANCELLED) << std::hex << f.status;
                EXPECT_TRUE(f.data.empty());
            }
        }
        stack.Close();
        ASSERT_EQ(pictures, kBlankFrames + 2);
        // The last one is a real picture of the scene, not a blank one.
        EXPECT_GT(Brightest(*last, size_t(bitmap.biWidth) * bitmap.biHeight), 100);
    }
}

TEST_P(DriverFramesTest, FramesArriveAtTheRateTheOpenFormatAsksFor)
{
    VerifierWatch watch;
    // The camera starts a frame only when the bus polls it. At full speed a
    // transfer spans 32 ms of bus time, and on a slow build the host falls
    // behind a fast clock between transfers and frame starts go missing; so
    // full speed runs in real time.
    platform::clock::ScopedSpeed fast(GetParam() == BusSpeed::High ? kStreamingSpeed : 1.0);
    Installation installation;
    DriverStack stack(CameraAt(GetParam()));
    ASSERT_TRUE(stack.started);
    const host::DataRange* range = stack.Range("I420", 320, 240);
    ASSERT_NE(range, nullptr);
    // 100 ns units per bus (micro)frame.
    const double tick = GetParam() == BusSpeed::High ? 1250.0 : 10000.0;

    std::vector<LONGLONG> intervals;
    ASSERT_EQ(stack.device->GetFrameRates(0, 0, {320, 240}, &intervals).status, STATUS_SUCCESS);
    std::sort(intervals.begin(), intervals.end());
    ASSERT_EQ(intervals, (std::vector<LONGLONG>{333333, 666666, 1000000}));
    for (LONGLONG interval : intervals) {
        SCOPED_TRACE(interval);
        ASSERT_EQ(stack.Run(*range, interval), STATUS_SUCCESS);
        stack.Take(2);  // the library has programmed the rate
        // The sensor clock divider the driver programmed: the camera runs a
        // frame every (divider + 2) / 60 s (emulator/README.md).
        const unsigned divider = stack.camera.PeekRegister(0x8181);
        EXPECT_NEAR(10000000.0 * (divider + 2) / 60.0, double(interval), 1.0);
        stack.tap.TakeStarts();
        stack.tap.recording = true;
        const std::vector<host::Frame> frames = stack.Take(10);
        stack.tap.recording = false;
        stack.Close();
        ASSERT_EQ(frames.size(), 10u);
        size_t pictures = 0;
        for (const host::Frame& f : frames) pictures += f.status == STATUS_SUCCESS ? 1 : 0;
        EXPECT_GE(pictures, 7u);

        // The camera's frame period on the bus: the rate it was programmed
        // for, whatever the machine's load does to the platform clock. The
        // median gap between frame starts: a start the bus served late
        // lengthens one gap and shortens the next. The camera starts a frame
        // only when the bus polls it, so on a machine too loaded to keep the
        // transfers queued the gaps stretch: the bound below allows for a
        // late poll, the divider check above holds the exact rate.
        std::vector<uint64_t> starts = stack.tap.TakeStarts();
        // The first entry is where recording began, not a frame start.
        if (!starts.empty()) starts.erase(starts.begin());
        ASSERT_GE(starts.size(), 6u);
        std::vector<uint64_t> gaps;
        for (size_t i = 1; i < starts.size(); ++i) gaps.push_back(starts[i] - starts[i - 1]);
        std::sort(gaps.begin(), gaps.end());
        const double period = double(gaps[gaps.size() / 2]) * tick;
        EXPECT_GE(period, 0.95 * double(interval));
        EXPECT_LE(period, 2.5 * double(interval));
    }
}

INSTANTIATE_TEST_SUITE_P(BothSpeeds, DriverFramesTest,
                         ::testing::Values(BusSpeed::High, BusSpeed::Full),
                         [](const ::testing::TestParamInfo<BusSpeed>& info) {
                             return info.param == BusSpeed::High ? "HighSpeed" : "FullSpeed";
                         });

}  // namespace
}  // namespace drivertest
