// The isochronous engine on the whole stack: start frames of the first
// transfers, payload that does not fit the raw buffer, frames that end while
// no read waits, and a close that meets a running restart.
#include <mutex>
#include <optional>

#include "tests/system/classlayer_stack.h"

namespace systemtest {
namespace {

using lumacap::test::TestCallback;
using platform::clock::kTicksPerMillisecond;
using platform::clock::kTicksPerSecond;
using platform::clock::Ticks;

constexpr ULONG kReadBytes = emulator::kRawFrameBytes + 4096;

// Frames of a running capture pin during the next `ms` of bus time.
std::vector<host::Frame> FramesFor(host::Pin& pin, int ms)
{
    return CollectUntil(pin, platform::clock::Now() + Ticks(ms) * kTicksPerMillisecond);
}

TEST(ClassLayerEngine, FirstTransfersStartTenFramesAheadAndFollowEachOther)
{
    for (BusSpeed speed : {BusSpeed::High, BusSpeed::Full}) {
        const bool high = speed == BusSpeed::High;
        SCOPED_TRACE(high ? "high speed" : "full speed");
        TestMinidriverConfig config;
        config.rawFrameSize = kReadBytes;
        ClassLayerStack stack(speed, 1, config);
        ASSERT_TRUE(stack.Ready());
        ASSERT_EQ(stack.OpenCapture(), STATUS_SUCCESS);
        stack.StartCamera(!high, 0, high ? 54 : 255);

        std::mutex mutex;
        std::vector<usbsim::TraceEvent> submits;
        // The bus frame of the last frame-number request before the first
        // transfer: what the engine read to choose its start frame.
        std::optional<ULONG> frameRead;
        // No traffic runs on the pin yet: the hook is installed before it.
        stack.device->Port().SetTraceHook([&](const usbsim::TraceEvent& e) {
            if (e.kind != usbsim::TraceEvent::Kind::Submit) return;
            std::lock_guard<std::mutex> lock(mutex);
            if (e.function == URB_FUNCTION_GET_CURRENT_FRAME_NUMBER && submits.empty()) {
                frameRead = ULONG(e.time / kTicksPerMillisecond);
            }
            if (e.function == URB_FUNCTION_ISOCH_TRANSFER) submits.push_back(e);
        });
        ASSERT_EQ(stack.pin->StartReads({.depth = 4, .bufferSize = kReadBytes}), STATUS_SUCCESS);
        ASSERT_EQ(stack.pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        EXPECT_GE(FramesFor(*stack.pin, 400).size(), 5u);
        ASSERT_EQ(stack.pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        stack.device->Port().SetTraceHook(nullptr);

        std::lock_guard<std::mutex> lock(mutex);
        const size_t transfers = high ? 4 : 2;
        ASSERT_GT(submits.size(), transfers);
        // A transfer spans 32 frames at both speeds (256 microframes, or 32
        // frames): the next one starts right where it ends, no gap, no overlap.
        for (size_t k = 0; k < transfers; ++k) {
            EXPECT_EQ(submits[k].transferFlags & USBD_START_ISO_TRANSFER_ASAP, 0u) << k;
            EXPECT_EQ(submits[k].numberOfPackets, high ? 256u : 32u);
            if (k > 0) {
                EXPECT_EQ(submits[k].startFrame, submits[k - 1].startFrame + 32) << k;
            }
        }
        // Ten frames ahead of the frame the engine read just before (the
        // answer may come a frame after the request was seen). How far the
        // bus has moved on by the submission depends on the machine's load.
        ASSERT_TRUE(frameRead.has_value());
        EXPECT_GE(submits[0].startFrame, *frameRead + 10);
        EXPECT_LE(submits[0].startFrame, *frameRead + 11);
        // Every later submission is a resubmission, as soon as possible.
        for (size_t k = transfers; k < submits.size(); ++k) {
            EXPECT_NE(submits[k].transferFlags & USBD_START_ISO_TRANSFER_ASAP, 0u) << k;
        }
    }
}

TEST(ClassLayerEngine, PayloadBeyondTheRawBufferIsDroppedPacketByPacket)
{
    // Room for two full packets of 3,068 payload bytes and 100 bytes more:
    // the third packet and every later one of the frame (the last one has
    // 402 bytes) do not fit and are neither copied nor counted.
    const ULONG payload =
        emulator::VideoPacketSize(BusSpeed::High, 1) - emulator::kPacketHeaderBytes;
    TestMinidriverConfig config;
    config.rawFrameSize = 2 * payload + 100;
    ClassLayerStack stack(BusSpeed::High, 1, config);
    ASSERT_TRUE(stack.Ready());
    ASSERT_EQ(stack.OpenCapture(), STATUS_SUCCESS);
    stack.StartCamera(false, 0, 54);
    ASSERT_EQ(stack.pin->StartReads({.depth = 4, .bufferSize = kReadBytes}), STATUS_SUCCESS);
    ASSERT_EQ(stack.pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    FramesFor(*stack.pin, 400);
    ASSERT_EQ(stack.pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);

    const auto raw = TestMinidriver::Instance().RawFrames();
    ASSERT_GE(raw.size(), 5u);
    for (const auto& frame : raw) {
        EXPECT_EQ(frame.rawBufferSize, config.rawFrameSize);
        EXPECT_EQ(frame.rawBytes, 2 * payload);
        EXPECT_EQ(frame.packetCount, 2u);
    }
}

TEST(ClassLayerEngine, FramesEndingWhileNoReadWaitsAreDroppedWhole)
{
    TestMinidriverConfig config;
    config.rawFrameSize = kReadBytes;
    ClassLayerStack stack(BusSpeed::High, 1, config);
    ASSERT_TRUE(stack.Ready());
    ASSERT_EQ(stack.OpenCapture(), STATUS_SUCCESS);
    stack.StartCamera(false, 0, 54);
    // One read: while the client holds its frame, nothing is pending.
    ASSERT_EQ(stack.pin->StartReads({.depth = 1, .bufferSize = kReadBytes}), STATUS_SUCCESS);
    ASSERT_EQ(stack.pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<host::Frame> frames = FramesFor(*stack.pin, 300);
    // The client takes nothing for 300 ms: about nine frames end unclaimed.
    const Ticks idleUntil = platform::clock::Now() + 300 * kTicksPerMillisecond;
    while (platform::clock::Now() < idleUntil)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<host::Frame> later = FramesFor(*stack.pin, 300);
    ASSERT_EQ(stack.pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    frames.insert(frames.end(), std::make_move_iterator(later.begin()),
                  std::make_move_iterator(later.end()));

    const auto sent = stack.tap.SentFrames();
    EXPECT_GE(sent.size(), frames.size() + 8) << "frames ended while no read waited";
    ASSERT_GE(later.size(), 3u);
    // Every frame delivered, after the gap too, is one the camera sent, whole.
    size_t next = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].status != STATUS_SUCCESS) continue;
        while (next < sent.size() && sent[next] != frames[i].data) ++next;
        ASSERT_LT(next, sent.size()) << "frame " << i << " is not a frame the camera sent";
    }
    for (const auto& raw : TestMinidriver::Instance().RawFrames()) {
        EXPECT_EQ(raw.frameArea & lumacap::test::kMixedFrameBit, 0u);
    }
}

TEST(ClassLayerEngine, CloseWaitsForARunningRestart)
{
    TestMinidriverConfig config;
    config.rawFrameSize = kReadBytes;
    ClassLayerStack stack(BusSpeed::High, 1, config);
    ASSERT_TRUE(stack.Ready());
    ASSERT_EQ(stack.OpenCapture(), STATUS_SUCCESS);
    stack.StartCamera(false, 0, 54);
    ASSERT_EQ(stack.pin->StartReads({.depth = 4, .bufferSize = kReadBytes}), STATUS_SUCCESS);
    ASSERT_EQ(stack.pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_GE(FramesFor(*stack.pin, 300).size(), 3u);

    ClassDeviceContext* device = stack.Class();
    StreamContext* stream = stack.Capture();
    WriteShared(&stream->RestartNeeded, 1);
    ASSERT_TRUE(QueueStreamRestart(device, stream));
    // The restart is running once it waits for the stream to go idle.
    const Ticks until = platform::clock::Now() + kTicksPerSecond;
    while ((ReadShared(&stream->Flags) & StreamResetWaiting) == 0 &&
           platform::clock::Now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_NE(ReadShared(&stream->Flags) & StreamResetWaiting, 0);
    const size_t logged = TestMinidriver::Instance().Log().size();
    stack.pin->Close();

    EXPECT_EQ(ReadShared(&device->RestartGate[CAPTURE_STREAM]), -1);
    EXPECT_EQ(device->Streams[CAPTURE_STREAM], nullptr);
    // The restart's capture restart came first, then the close's. Frames the
    // frame thread already held may still be processed meanwhile: only the
    // control callbacks are compared.
    const auto log = TestMinidriver::Instance().Log();
    std::vector<TestCallback> control;
    for (auto it = log.begin() + logged; it != log.end(); ++it) {
        if (*it != TestCallback::ProcessUsbPacket && *it != TestCallback::NewVideoFrame &&
            *it != TestCallback::ProcessRawVideoFrame)
            control.push_back(*it);
    }
    const std::vector<TestCallback> expected = {
        TestCallback::StopCapture, TestCallback::StartCapture, TestCallback::StopCapture,
        TestCallback::FreeBandwidth};
    EXPECT_EQ(control, expected);
}

}  // namespace
}  // namespace systemtest
