// The still stream on the capture stream's pipe: a frame the minidriver
// announces as a still frame goes to the still stream's read; one reported
// bad goes back to the head of the still queue and the same read receives the
// next still frame.
#include <atomic>

#include "tests/system/classlayer_stack.h"

namespace systemtest {
namespace {

using platform::clock::kTicksPerMillisecond;
using platform::clock::kTicksPerSecond;
using platform::clock::Ticks;

constexpr ULONG kReadBytes = emulator::kRawFrameBytes + 4096;

TEST(ClassLayerStill, ABadStillFrameGoesBackAndTheReadTakesTheNextStillFrame)
{
    // Frame numbers are the camera's one-byte counters.
    std::atomic<int> stage{0};
    std::atomic<ULONG> badFrame{0}, goodFrame{0};
    TestMinidriverConfig config;
    config.rawFrameSize = kReadBytes;
    // One video pipe for both streams.
    config.pipeRoles = {0x0203, 0x0800, 0x0800, 0x0800};
    config.packetFlags = [&](ULONG frame, bool endsFrame) -> ULONG {
        switch (stage.load()) {
            case 1:  // the next frame is a still frame
                if (!endsFrame) return 0;
                badFrame = (frame + 1) & 0xFF;
                stage = 2;
                return PACKET_FLAG_NEXT_IS_STILL;
            case 2:  // which is bad; the one after it is a still frame too
                if (frame != badFrame.load()) return 0;
                if (!endsFrame) return PACKET_FLAG_BAD_FRAME;
                stage = 3;
                return PACKET_FLAG_NEXT_IS_STILL;
            case 3:
                if (endsFrame) {
                    goodFrame = frame;
                    stage = 4;
                }
                return 0;
            default:
                return 0;
        }
    };
    ClassLayerStack stack(BusSpeed::High, 1, config);
    ASSERT_TRUE(stack.Ready());
    ASSERT_EQ(stack.Class()->NumberOfStreams, 2u);
    const host::VideoFormat format =
        host::VideoFormat::FromRange(lumacap::test::TestMinidriverDataRange());
    ASSERT_EQ(stack.OpenCapture(), STATUS_SUCCESS);
    std::unique_ptr<host::Pin> still;
    ASSERT_EQ(stack.device->OpenPin(1, format, {}, &still), STATUS_SUCCESS);
    EXPECT_EQ(stack.Class()->Streams[STILL_STREAM]->Shared, 1);

    stack.StartCamera(false, 0, 54);
    ASSERT_EQ(stack.pin->StartReads({.depth = 4, .bufferSize = kReadBytes}), STATUS_SUCCESS);
    ASSERT_EQ(still->StartReads({.depth = 1, .bufferSize = kReadBytes}), STATUS_SUCCESS);
    ASSERT_EQ(stack.pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(still->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_GE(CollectUntil(*stack.pin, platform::clock::Now() + 200 * kTicksPerMillisecond).size(),
              3u);

    stage = 1;
    host::Frame stillFrame;
    ASSERT_EQ(still->NextFrame(&stillFrame, 2 * kTicksPerSecond), STATUS_SUCCESS);
    EXPECT_EQ(stage.load(), 4);
    EXPECT_EQ(stillFrame.status, STATUS_SUCCESS);
    EXPECT_EQ(stillFrame.data.size(), emulator::kRawFrameBytes);
    CollectUntil(*stack.pin, platform::clock::Now() + 100 * kTicksPerMillisecond);

    ASSERT_EQ(stack.pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_EQ(still->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    still->Close();

    // The bad still frame never reached the minidriver's conversion; the
    // still read received the one after it.
    size_t stillFrames = 0;
    for (const auto& raw : TestMinidriver::Instance().RawFrames()) {
        EXPECT_NE(raw.frameArea, badFrame.load()) << "the bad still frame was delivered";
        if (raw.streamNumber == STILL_STREAM) {
            ++stillFrames;
            EXPECT_EQ(raw.frameArea, goodFrame.load());
        }
    }
    EXPECT_EQ(stillFrames, 1u);
}

}  // namespace
}  // namespace systemtest
