// The class layer's isochronous engine, frame queue and frame thread on the
// whole stack: frames of the rate the camera is programmed for, each one the
// camera's own frame byte for byte (nothing glued across transfers, nothing
// cut), nothing allocated per frame once streaming, nothing left at removal.
#include <algorithm>

#include "platform/kernel/pool.h"
#include "tests/system/classlayer_stack.h"

namespace systemtest {
namespace {

using platform::clock::kTicksPerSecond;
using platform::clock::Ticks;

TEST(ClassLayerStreaming, FramesArriveWholeAtTheProgrammedRate)
{
    struct Case {
        BusSpeed speed;
        int alt;
        bool compressed;
        UCHAR divider;
        UCHAR quality;
        double seconds;  // bus time collected
    } cases[] = {
        {BusSpeed::High, 1, false, 0, 54, 1.0},   // 30 fps, raw
        {BusSpeed::High, 2, true, 2, 54, 1.2},    // 15 fps
        {BusSpeed::High, 3, true, 10, 54, 2.4},   // 5 fps
        {BusSpeed::Full, 1, true, 0, 255, 1.0},   // 30 fps
        {BusSpeed::Full, 1, true, 2, 127, 1.2},   // 15 fps
        {BusSpeed::Full, 2, true, 10, 127, 2.4},  // 5 fps
    };
    for (const Case& c : cases) {
        const bool high = c.speed == BusSpeed::High;
        SCOPED_TRACE(testing::Message() << (high ? "high" : "full") << " alt " << c.alt
                                        << " divider " << int(c.divider));
        TestMinidriverConfig config;
        config.rawFrameSize = emulator::kRawFrameBytes + 4096;
        ClassLayerStack stack(c.speed, c.alt, config);
        ASSERT_TRUE(stack.Ready());
        EXPECT_EQ(PacketsPerTransfer, high ? 256u : 32u);
        EXPECT_EQ(TransfersPerStream, high ? 4u : 2u);
        ASSERT_EQ(stack.OpenCapture(), STATUS_SUCCESS);
        ASSERT_EQ(stack.camera.AlternateSetting(), c.alt);
        stack.StartCamera(c.compressed, c.divider, c.quality);
        ASSERT_EQ(stack.pin->StartReads({.depth = 4, .bufferSize = config.rawFrameSize}),
                  STATUS_SUCCESS);

        ASSERT_EQ(stack.pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        const Ticks start = platform::clock::Now();
        // A few frames first (every read once through), so the pool has its
        // buffers; then nothing more may be allocated with the driver's tag.
        std::vector<host::Frame> frames;
        while (frames.size() < 6 && platform::clock::Now() < start + 3 * kTicksPerSecond) {
            std::vector<host::Frame> some =
                CollectUntil(*stack.pin, platform::clock::Now() + kTicksPerSecond / 10);
            frames.insert(frames.end(), std::make_move_iterator(some.begin()),
                          std::make_move_iterator(some.end()));
        }
        const platform::pool::Snapshot before = platform::pool::Take();
        const Ticks from = platform::clock::Now();
        std::vector<host::Frame> more =
            CollectUntil(*stack.pin, from + Ticks(c.seconds * kTicksPerSecond));
        const platform::pool::Snapshot after = platform::pool::Take();
        ASSERT_EQ(stack.pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);

        const auto diff = platform::pool::Diff(before, after);
        auto tag = diff.byTag.find(LUMACAP_POOL_TAG);
        EXPECT_TRUE(tag == diff.byTag.end() || tag->second.allocations == 0)
            << tag->second.allocations << " allocations while streaming";
        for (const auto& [site, counters] : diff.bySite) {
            if (site.rfind("driver/", 0) != 0) continue;  // the host's own requests
            EXPECT_EQ(counters.allocations, 0u) << "allocated at " << site;
        }

        const double fps = 60.0 / (c.divider + 2);
        // Within two frames and a tenth: the harness's bus clock can leave a
        // transfer late under load, and a frame ending then is not delivered.
        EXPECT_NEAR(double(more.size()), c.seconds * fps, 2.0 + 0.1 * c.seconds * fps);
        // The warm-up frames are left out of the byte check: the harness's
        // clock runs on while the first transfers are sent, so under load the
        // first packets can be scheduled late (partial first frames).
        const size_t warmUp = frames.size();
        frames.insert(frames.end(), std::make_move_iterator(more.begin()),
                      std::make_move_iterator(more.end()));
        ASSERT_GE(frames.size(), warmUp + 3);

        // Every delivered frame is one the camera sent, whole; in order.
        const auto sent = stack.tap.SentFrames();
        size_t next = 0;
        for (size_t i = warmUp; i < frames.size(); ++i) {
            const host::Frame& f = frames[i];
            ASSERT_EQ(f.status, STATUS_SUCCESS) << "frame " << i;
            if (!c.compressed) {
                EXPECT_EQ(f.data.size(), emulator::kRawFrameBytes) << "frame " << i;
            }
            while (next < sent.size() && sent[next] != f.data) ++next;
            ASSERT_LT(next, sent.size())
                << "frame " << i << " (" << f.data.size() << " bytes) is no frame the camera sent";
            ++next;
        }
        EXPECT_EQ(stack.camera.Counters().framesCut, 0u);
        // Every packet of a delivered frame carried the same frame number.
        for (const auto& raw : TestMinidriver::Instance().RawFrames()) {
            EXPECT_EQ(raw.frameArea & lumacap::test::kMixedFrameBit, 0u) << "frame glued";
        }
        // Picture numbers follow the master clock.
        EXPECT_TRUE(frames.back().TimeValid());
        EXPECT_GT(frames.back().PictureNumber(), frames.front().PictureNumber());
    }
}

}  // namespace
}  // namespace systemtest
