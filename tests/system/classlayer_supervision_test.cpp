// Stream states and supervision on the whole stack: the stop handshake with
// the watchdog, one restart for errors of one period, the pipe pause keeping
// the queued reads, power changes resuming only a running stream, surprise
// removal while streaming, a preparation that fails half way, and picture
// numbers of a format without a frame duration.
#include <optional>

#include "platform/kernel/pool.h"
#include "tests/system/classlayer_stack.h"

namespace systemtest {
namespace {

using lumacap::test::TestCallback;
using platform::clock::kTicksPerMillisecond;
using platform::clock::kTicksPerSecond;
using platform::clock::Ticks;

constexpr ULONG kReadBytes = emulator::kRawFrameBytes + 4096;

// A running capture pin on a high-speed camera at 30 frames per second.
struct RunningCapture {
    explicit RunningCapture(TestMinidriverConfig config = {})
        : stack(BusSpeed::High, 1, (config.rawFrameSize = kReadBytes, config))
    {
        if (!stack.Ready()) return;
        EXPECT_EQ(stack.OpenCapture(), STATUS_SUCCESS);
        if (stack.pin == nullptr) return;
        stack.StartCamera(false, 0, 54);
        EXPECT_EQ(stack.pin->StartReads({.depth = 4, .bufferSize = kReadBytes}), STATUS_SUCCESS);
        EXPECT_EQ(stack.pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    }
    bool Ready() const { return stack.pin != nullptr && stack.pin->State() == KSSTATE_RUN; }

    // Frames delivered during the next `ms` of bus time.
    std::vector<host::Frame> Frames(int ms)
    {
        return CollectUntil(*stack.pin, platform::clock::Now() + Ticks(ms) * kTicksPerMillisecond);
    }

    // Streaming: `count` good frames within 1.5 s of bus time (a start that
    // missed its start frames under load recovers through a restart).
    bool WarmUp(size_t count = 3)
    {
        size_t good = 0;
        const Ticks until = platform::clock::Now() + 3 * kTicksPerSecond / 2;
        while (good < count && platform::clock::Now() < until) {
            for (const host::Frame& f : Frames(50)) good += f.status == STATUS_SUCCESS;
        }
        return good >= count;
    }

    ClassLayerStack stack;
};

size_t Succeeded(const std::vector<host::Frame>& frames)
{
    size_t n = 0;
    for (const host::Frame& f : frames) n += f.status == STATUS_SUCCESS && !f.data.empty();
    return n;
}

TEST(ClassLayerSupervision, StopFinishesWithinOneWatchdogPeriod)
{
    RunningCapture run;
    ASSERT_TRUE(run.Ready());
    ASSERT_TRUE(run.WarmUp());
    const Ticks before = platform::clock::Now();
    ASSERT_EQ(run.stack.pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    const Ticks took = platform::clock::Now() - before;
    // The abort returns every transfer at once; the next tick finishes.
    EXPECT_LE(took, 250 * kTicksPerMillisecond + 4 * kTicksPerMillisecond);
    EXPECT_EQ(ReadShared(&run.stack.Capture()->Streaming), 0);
    EXPECT_TRUE(StreamTransfersIdle(run.stack.Capture()));
}

TEST(ClassLayerSupervision, TransferErrorsRestartTheStreamOnce)
{
    RunningCapture run;
    ASSERT_TRUE(run.Ready());
    ASSERT_TRUE(run.WarmUp());
    auto& recorder = TestMinidriver::Instance();

    // A refused submission: the watchdog restarts the stream once it is idle.
    std::atomic<int> failures{1};
    run.stack.device->Port().SetSubmitFilter([&](const URB& urb) -> std::optional<USBD_STATUS> {
        if (urb.UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER && failures.fetch_sub(1) > 0) {
            return USBD_STATUS_XACT_ERROR;
        }
        return std::nullopt;
    });
    int stops = recorder.Calls(TestCallback::StopCapture);
    run.Frames(600);
    EXPECT_LE(failures.load(), 0);
    EXPECT_EQ(recorder.Calls(TestCallback::StopCapture), stops + 1);
    EXPECT_TRUE(run.WarmUp(5));

    // Two errors reported before the restart ran: one restart.
    ClassDeviceContext* device = run.stack.Class();
    StreamContext* stream = run.stack.Capture();
    stops = recorder.Calls(TestCallback::StopCapture);
    const int starts = recorder.Calls(TestCallback::StartCapture);
    WriteShared(&stream->RestartNeeded, 1);
    EXPECT_TRUE(QueueStreamRestart(device, stream));
    EXPECT_FALSE(QueueStreamRestart(device, stream));
    run.Frames(600);
    EXPECT_EQ(recorder.Calls(TestCallback::StopCapture), stops + 1);
    EXPECT_EQ(recorder.Calls(TestCallback::StartCapture), starts + 1);
    EXPECT_EQ(ReadShared(&device->RestartGate[CAPTURE_STREAM]), -1);
    EXPECT_TRUE(run.WarmUp(5));
}

TEST(ClassLayerSupervision, PipePauseKeepsTheQueuedReads)
{
    RunningCapture run;
    ASSERT_TRUE(run.Ready());
    ASSERT_TRUE(run.WarmUp());
    MinidriverContext* ctx = run.stack.Context();
    ASSERT_EQ(SetVideoPipeActive(ctx, 1), STATUS_SUCCESS);
    EXPECT_EQ(SetVideoPipeActive(ctx, 1), STATUS_INVALID_PARAMETER);
    // Nothing comes back while paused: the reads wait.
    std::vector<host::Frame> paused = run.Frames(400);
    size_t cancelled = 0;
    for (const host::Frame& f : paused) cancelled += f.status == STATUS_CANCELLED;
    EXPECT_EQ(cancelled, 0u);
    EXPECT_LE(paused.size(), 4u);  // frames already converted when the pause began
    EXPECT_EQ(run.stack.pin->ReadsOutstanding(), 4u);
    EXPECT_EQ(ReadShared(&run.stack.Capture()->Streaming), 0);

    ASSERT_EQ(SetVideoPipeActive(ctx, 0), STATUS_SUCCESS);
    EXPECT_TRUE(run.WarmUp(8));
}

TEST(ClassLayerSupervision, PowerUpResumesOnlyARunningStream)
{
    for (bool running : {true, false}) {
        SCOPED_TRACE(running ? "running" : "stopped");
        RunningCapture run;
        ASSERT_TRUE(run.Ready());
        ASSERT_TRUE(run.WarmUp());
        if (!running) {
            ASSERT_EQ(run.stack.pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        }
        ASSERT_EQ(run.stack.device->SetPowerState(PowerDeviceD3), STATUS_SUCCESS);
        ASSERT_EQ(run.stack.device->SetPowerState(PowerDeviceD0), STATUS_SUCCESS);
        const int packets = TestMinidriver::Instance().Calls(TestCallback::ProcessUsbPacket);
        std::vector<host::Frame> after = run.Frames(400);
        const int walked =
            TestMinidriver::Instance().Calls(TestCallback::ProcessUsbPacket) - packets;
        if (running) {
            EXPECT_EQ(ReadShared(&run.stack.Capture()->Streaming), 1);
            EXPECT_TRUE(Succeeded(after) >= 8 || run.WarmUp(8));
        } else {
            // No transfer runs for a stream in STOP; its next RUN starts it.
            EXPECT_EQ(ReadShared(&run.stack.Capture()->Streaming), 0);
            EXPECT_EQ(walked, 0);
            ASSERT_EQ(run.stack.pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
            EXPECT_TRUE(run.WarmUp(8));
        }
    }
}

TEST(ClassLayerSupervision, SurpriseRemovalWhileStreamingEndsEveryRead)
{
    {
        RunningCapture run;
        ASSERT_TRUE(run.Ready());
        ASSERT_TRUE(run.WarmUp());
        ASSERT_EQ(run.stack.device->SurpriseRemove(), STATUS_SUCCESS);
        // Every read comes back (the watchdog cancels the queue); none hangs.
        const Ticks until = platform::clock::Now() + 2 * kTicksPerSecond;
        while (run.stack.pin->ReadsOutstanding() != 0 && platform::clock::Now() < until) {
            run.Frames(10);
        }
        EXPECT_EQ(run.stack.pin->ReadsOutstanding(), 0u);
        EXPECT_EQ(ReadShared(&run.stack.Capture()->Streaming), 0);
        run.stack.pin->Close();
    }
    EXPECT_EQ(host::CameraDevice::LastRemovalLeaks(), 0u);
    EXPECT_TRUE(platform::pool::Outstanding(LUMACAP_POOL_TAG).empty());
}

// Allocations with the driver's tag that opening the capture pin makes on a
// fresh high-speed stack at alternate setting 1.
uint64_t OpenAllocations()
{
    TestMinidriverConfig config;
    ClassLayerStack stack(BusSpeed::High, 1, config);
    EXPECT_TRUE(stack.Ready());
    const auto before = platform::pool::Take();
    EXPECT_EQ(stack.OpenCapture(), STATUS_SUCCESS);
    const auto diff = platform::pool::Diff(before, platform::pool::Take());
    auto tag = diff.byTag.find(LUMACAP_POOL_TAG);
    return tag == diff.byTag.end() ? 0 : tag->second.allocations;
}

// A preparation failing half way gives back what it had, in reverse order:
// transfer memory, the frame thread, the capture, the bandwidth.
TEST(ClassLayerSupervision, FailedPreparationIsUndone)
{
    using TC = TestCallback;
    const uint64_t opening = OpenAllocations();
    // The transfer contexts come last, two blocks each: failing the block
    // before the last six fails the second transfer, after the first was built.
    ASSERT_GE(opening, 8u);
    struct Case {
        const char* name;
        int alt;
        bool failStartCapture;
        ULONG rawFrameSize;
        bool failSecondTransfer;
        std::vector<TestCallback> expected;
    } cases[] = {
        {"capture start fails",
         1,
         true,
         kReadBytes,
         false,
         {TC::AllocateBandwidth, TC::StartCapture, TC::FreeBandwidth}},
        {"no raw frame size",
         1,
         false,
         0,
         false,
         {TC::AllocateBandwidth, TC::StartCapture, TC::StopCapture, TC::FreeBandwidth}},
        {"video pipe without bandwidth",
         -1,
         false,
         kReadBytes,
         false,
         {TC::AllocateBandwidth, TC::StartCapture, TC::StopCapture, TC::FreeBandwidth}},
        {"second transfer allocation fails",
         1,
         false,
         kReadBytes,
         true,
         {TC::AllocateBandwidth, TC::StartCapture, TC::StopCapture, TC::FreeBandwidth}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMinidriverConfig config;
        config.rawFrameSize = c.rawFrameSize;
        if (c.failStartCapture) {
            config.results[int(TC::StartCapture)] = STATUS_INSUFFICIENT_RESOURCES;
        }
        ClassLayerStack stack(BusSpeed::High, c.alt, config);
        ASSERT_TRUE(stack.Ready());
        const size_t blocks = platform::pool::Outstanding(LUMACAP_POOL_TAG).size();
        const size_t logged = TestMinidriver::Instance().Log().size();
        if (c.failSecondTransfer) {
            platform::pool::FailNextAllocations(LUMACAP_POOL_TAG, 1, opening - 6);
        }
        EXPECT_NE(stack.OpenCapture(), STATUS_SUCCESS);
        platform::pool::FailNextAllocations(LUMACAP_POOL_TAG, 0);
        const auto log = TestMinidriver::Instance().Log();
        EXPECT_EQ(std::vector<TestCallback>(log.begin() + logged, log.end()), c.expected);
        EXPECT_EQ(platform::pool::Outstanding(LUMACAP_POOL_TAG).size(), blocks);
        EXPECT_EQ(stack.Class()->Thread, nullptr);
        EXPECT_EQ(stack.Class()->Streams[CAPTURE_STREAM], nullptr);
    }
}

TEST(ClassLayerSupervision, PictureNumbersCountFramesWithoutAFrameDuration)
{
    TestMinidriverConfig config;
    config.rawFrameSize = kReadBytes;
    ClassLayerStack stack(BusSpeed::High, 1, config);
    ASSERT_TRUE(stack.Ready());
    host::VideoFormat format =
        host::VideoFormat::FromRange(lumacap::test::TestMinidriverDataRange());
    format.MutableVideoInfo().AvgTimePerFrame = 0;
    ASSERT_EQ(stack.device->OpenPin(0, format, {}, &stack.pin), STATUS_SUCCESS);
    stack.StartCamera(false, 0, 54);
    ASSERT_EQ(stack.pin->StartReads({.depth = 4, .bufferSize = kReadBytes}), STATUS_SUCCESS);
    ASSERT_EQ(stack.pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<host::Frame> frames;
    const Ticks until = platform::clock::Now() + 2 * kTicksPerSecond;
    while (frames.size() < 6 && platform::clock::Now() < until) {
        for (host::Frame& f :
             CollectUntil(*stack.pin, platform::clock::Now() + kTicksPerSecond / 20)) {
            if (f.status == STATUS_SUCCESS) frames.push_back(std::move(f));
        }
    }
    ASSERT_GE(frames.size(), 4u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].PictureNumber(), LONGLONG(i + 1)) << "frame " << i;
    }
}

// The stream's own answers: allocator framing, the state in PAUSE, dropped
// frames (the test minidriver leaves that set to the class layer).
TEST(ClassLayerSupervision, StreamPropertiesAndPauseState)
{
    TestMinidriverConfig config;
    config.rawFrameSize = kReadBytes;
    ClassLayerStack stack(BusSpeed::High, 1, config);
    ASSERT_TRUE(stack.Ready());
    ASSERT_EQ(stack.OpenCapture(), STATUS_SUCCESS);
    KSALLOCATOR_FRAMING framing{};
    ASSERT_EQ(stack.pin->AllocatorFraming(&framing).status, STATUS_SUCCESS);
    EXPECT_EQ(framing.RequirementsFlags, 0x80000003u);
    EXPECT_EQ(framing.PoolType, 1u);
    EXPECT_EQ(framing.Frames, 5u);
    EXPECT_EQ(framing.FrameSize, stack.pin->Format().ImageSize());

    stack.StartCamera(false, 0, 54);
    ASSERT_EQ(stack.pin->StartReads({.depth = 4, .bufferSize = kReadBytes}), STATUS_SUCCESS);
    ASSERT_EQ(stack.pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<host::Frame> frames =
        CollectUntil(*stack.pin, platform::clock::Now() + 300 * kTicksPerMillisecond);
    ASSERT_GE(frames.size(), 3u);
    KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
    ASSERT_EQ(stack.pin->DroppedFrames(&dropped).status, STATUS_SUCCESS);
    EXPECT_GE(dropped.PictureNumber, frames.back().PictureNumber());
    EXPECT_EQ(dropped.DropCount, 0);
    EXPECT_EQ(dropped.AverageFrameSize, stack.pin->Format().ImageSize());

    ASSERT_EQ(stack.pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    KSSTATE state = KSSTATE_STOP;
    EXPECT_EQ(stack.pin->GetState(&state), STATUS_NO_DATA_DETECTED);
    EXPECT_EQ(state, KSSTATE_PAUSE);
    ASSERT_EQ(stack.pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(stack.pin->GetState(&state), STATUS_SUCCESS);
    EXPECT_EQ(state, KSSTATE_STOP);
}

}  // namespace
}  // namespace systemtest
