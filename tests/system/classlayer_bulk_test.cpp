// Bulk video streams on the whole stack: the test minidriver's capture stream
// on the emulated camera's bulk video endpoint (0x82), the host's pin reading
// frames, the verifier watching. Frames arrive whole and end at a short or a
// zero-length packet; a frame read stops at the end of its buffer through the
// bounce chunk; a frame nobody reads is dropped with the notice after the
// wait; stop, close and surprise removal with a read out or with the frame
// work item running end cleanly; a failing read restarts the stream; a read
// the USB stack never returns is given up at close.
#include <map>
#include <optional>

#include "platform/kernel/debugsink.h"
#include "platform/kernel/pool.h"
#include "tests/system/classlayer_stack.h"
#include "tests/system/driver_stack.h"
#include "tests/system/swallowing_filter.h"

namespace systemtest {
namespace {

using drivertest::VerifierWatch;
using lumacap::test::RawFrameCall;
using lumacap::test::TestCallback;
using platform::clock::kTicksPerMillisecond;
using platform::clock::kTicksPerSecond;
using platform::clock::Ticks;

constexpr ULONG kReadBytes = emulator::kRawFrameBytes + 4096;
constexpr USHORT kIgnore = 0x0800, kCaptureData = 0x0101;
constexpr ULONG kBulkPipe = 1;  // 0x82, the second pipe of interface 0

struct BulkSetup {
    BusSpeed speed = BusSpeed::High;
    ULONG rawFrameSize = kReadBytes;
    ULONG maximumTransferSize = 65536;
    uint32_t frameBytes = 0;  // the camera cuts its frames to this (0: whole)
};

CameraOptions BulkCamera(const BulkSetup& s)
{
    CameraOptions o = RunningCamera(s.speed);
    o.bulkVideo = true;
    o.bulkFrameBytes = s.frameBytes;
    return o;
}

TestMinidriverConfig BulkConfig(const BulkSetup& s)
{
    TestMinidriverConfig c;
    c.pipeRoles = {kIgnore, kCaptureData, kIgnore, kIgnore};
    c.rawFrameSize = s.rawFrameSize;
    c.maximumTransferSize = s.maximumTransferSize;
    return c;
}

// One bulk request on the video endpoint as the port saw it.
struct BulkEvent {
    bool complete;
    ULONG length;  // asked for (submit), moved (complete)
    Ticks time;
};

// The capture pin open on the bulk stream. `reads`: the pin keeps two reads
// out; `camera`: the camera streams 30 frames per second (otherwise every
// read waits).
struct BulkCapture {
    explicit BulkCapture(const BulkSetup& setup = {}, bool reads = true, bool camera = true)
        : stack(BulkCamera(setup), -1, BulkConfig(setup))
    {
        if (!stack.Ready()) return;
        stack.device->Port().SetTraceHook([this](const usbsim::TraceEvent& e) {
            if (e.function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ||
                e.endpointAddress != emulator::kStatusEndpoint)
                return;
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back({e.kind == usbsim::TraceEvent::Kind::Complete, e.length, e.time});
        });
        EXPECT_EQ(stack.OpenCapture(), STATUS_SUCCESS);
        if (stack.pin == nullptr) return;
        EXPECT_EQ(stack.Capture()->Kind, StreamKindBulk);
        if (camera) stack.StartCamera(false, 0, 54);
        if (reads) {
            EXPECT_EQ(stack.pin->StartReads({.depth = 2, .bufferSize = kReadBytes}),
                      STATUS_SUCCESS);
        }
        EXPECT_EQ(stack.pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    }
    bool Ready() const { return stack.pin != nullptr && stack.pin->State() == KSSTATE_RUN; }

    std::vector<host::Frame> Frames(int ms)
    {
        return CollectUntil(*stack.pin, platform::clock::Now() + Ticks(ms) * kTicksPerMillisecond);
    }
    // Good frames until `count` arrived or 2 s of bus time passed.
    std::vector<host::Frame> GoodFrames(size_t count)
    {
        std::vector<host::Frame> good;
        const Ticks until = platform::clock::Now() + 2 * kTicksPerSecond;
        while (good.size() < count && platform::clock::Now() < until) {
            for (host::Frame& f : Frames(50)) {
                if (f.status == STATUS_SUCCESS && !f.data.empty()) good.push_back(std::move(f));
            }
        }
        return good;
    }
    std::vector<BulkEvent> Events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    size_t Submits()
    {
        size_t n = 0;
        for (const BulkEvent& e : Events()) n += !e.complete;
        return n;
    }
    bool ReadOut()
    {
        PipeEntry* entry = &stack.Class()->PipeTable[kBulkPipe];
        KIRQL irql;
        KeAcquireSpinLock(&entry->Lock, &irql);
        const bool busy = !IsListEmpty(&entry->Active);
        KeReleaseSpinLock(&entry->Lock, irql);
        return busy;
    }
    // Waits (bus time) until `done` holds; false after 2 s.
    template <typename Done>
    bool Await(Done done)
    {
        const Ticks until = platform::clock::Now() + 2 * kTicksPerSecond;
        while (!done()) {
            if (platform::clock::Now() >= until) return false;
            Frames(2);
        }
        return true;
    }

    std::mutex mutex;  // guards events
    std::vector<BulkEvent> events;
    ClassLayerStack stack;  // last: destroyed first, while the hook's records live
};

std::vector<RawFrameCall> DeliveredCalls()
{
    std::vector<RawFrameCall> out;
    for (const RawFrameCall& c : TestMinidriver::Instance().RawFrames()) {
        if (!c.droppedNotice) out.push_back(c);
    }
    return out;
}

// Every frame begun by the camera, by its counter byte.
std::map<uint8_t, std::vector<uint8_t>> SentByCounter(const StreamTap& tap)
{
    std::map<uint8_t, std::vector<uint8_t>> sent;
    for (const std::vector<uint8_t>& f : tap.SentFrames()) {
        if (f.size() >= 2) sent[f[1]] = f;
    }
    return sent;
}

TEST(ClassLayerBulk, FramesArriveWholeEndedByAShortOrZeroLengthPacket)
{
    struct Case {
        const char* name;
        BulkSetup setup;
        uint32_t frameBytes;  // what each frame carries
        bool zeroLengthEnd;   // the frame's last read moves nothing
    };
    const Case cases[] = {
        {"high speed, short last packet", {}, emulator::kRawFrameBytes, false},
        {"full speed, short last packet",
         {.speed = BusSpeed::Full, .maximumTransferSize = 4096},
         emulator::kRawFrameBytes,
         false},
        // 2 x 65,536 bytes: the last chunk is full, a zero-length packet ends it.
        {"zero-length packet", {.frameBytes = 131072}, 131072, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VerifierWatch watch;
        BulkCapture run(c.setup);
        ASSERT_TRUE(run.Ready());
        const std::vector<host::Frame> frames = run.GoodFrames(5);
        ASSERT_GE(frames.size(), 5u);

        const auto sent = SentByCounter(run.stack.tap);
        for (const host::Frame& f : frames) {
            ASSERT_EQ(f.data.size(), c.frameBytes);
            auto it = sent.find(f.data[1]);
            ASSERT_NE(it, sent.end());
            ASSERT_GE(it->second.size(), c.frameBytes);
            EXPECT_TRUE(std::equal(f.data.begin(), f.data.end(), it->second.begin()))
                << "frame " << int(f.data[1]) << " not as sent";
        }
        // No packet framing reaches the minidriver: a bulk frame has no
        // packets; its raw bytes and buffer are the whole frame's.
        for (const RawFrameCall& call : DeliveredCalls()) {
            EXPECT_EQ(call.packetCount, 0u);
            EXPECT_EQ(call.rawBytes, c.frameBytes);
            EXPECT_EQ(call.rawBufferSize, c.setup.rawFrameSize);
            EXPECT_EQ(call.streamNumber, 0u);
        }
        // Reads ask for whole packets within the pipe's transfer size; a
        // read ending a frame moved less than it asked for.
        const ULONG packet = c.setup.speed == BusSpeed::High ? 512 : 64;
        std::optional<ULONG> asked;
        size_t ends = 0, zeroLength = 0;
        for (const BulkEvent& e : run.Events()) {
            if (!e.complete) {
                EXPECT_EQ(e.length % packet, 0u);
                EXPECT_LE(e.length, c.setup.maximumTransferSize);
                asked = e.length;
            } else if (asked && e.length < *asked) {
                ++ends;
                zeroLength += e.length == 0;
            }
        }
        EXPECT_GE(ends, frames.size());
        if (c.zeroLengthEnd) {
            EXPECT_EQ(zeroLength, ends);
        } else {
            EXPECT_EQ(zeroLength, 0u);
        }
    }
}

// A frame read stops at the end of its buffer: 900 bytes on a pipe of
// 64-byte packets taking 512 bytes per transfer are read as 512 + 384 and a
// 64-byte bounce chunk of which 4 bytes are kept.
TEST(ClassLayerBulk, AFrameReadEndsAtItsBufferThroughTheBounceChunk)
{
    VerifierWatch watch;
    BulkCapture run({.speed = BusSpeed::Full, .rawFrameSize = 900, .maximumTransferSize = 512});
    ASSERT_TRUE(run.Ready());
    const std::vector<host::Frame> frames = run.GoodFrames(1);
    ASSERT_FALSE(frames.empty());
    std::vector<ULONG> asked;
    for (const BulkEvent& e : run.Events()) {
        if (!e.complete) asked.push_back(e.length);
    }
    ASSERT_GE(asked.size(), 3u);
    EXPECT_EQ(std::vector<ULONG>(asked.begin(), asked.begin() + 3),
              (std::vector<ULONG>{512, 384, 64}));
    // The first frame read is the start of the first frame sent.
    const auto sentFrames = run.stack.tap.SentFrames();
    ASSERT_FALSE(sentFrames.empty());
    ASSERT_EQ(frames[0].data.size(), 900u);
    EXPECT_TRUE(std::equal(frames[0].data.begin(), frames[0].data.end(), sentFrames[0].begin()));
    const std::vector<RawFrameCall> calls = DeliveredCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].rawBytes, 900u);
}

// No read request within the wait: the frame is dropped with the notice
// (every pointer and number 0) no sooner than 10 ms after its read ended,
// and the next read starts; reads arriving later get frames again.
TEST(ClassLayerBulk, AFrameWithoutAReadIsDroppedWithTheNotice)
{
    VerifierWatch watch;
    BulkCapture run({}, false);
    ASSERT_TRUE(run.Ready());
    run.Frames(300);
    const std::vector<RawFrameCall> calls = TestMinidriver::Instance().RawFrames();
    ASSERT_GE(calls.size(), 3u);
    const std::vector<BulkEvent> events = run.Events();
    for (const RawFrameCall& call : calls) {
        ASSERT_TRUE(call.droppedNotice);
        EXPECT_EQ(call.rawBytes, 0u);
        EXPECT_EQ(call.rawBufferSize, 0u);
        EXPECT_EQ(call.outBufferSize, 0u);
        EXPECT_EQ(call.packetCount, 0u);
        EXPECT_EQ(call.streamNumber, 0u);
        // The read that ended the frame: the last short completion before.
        std::optional<Ticks> ended;
        std::optional<ULONG> asked;
        for (const BulkEvent& e : events) {
            if (e.time > call.clockTicks) break;
            if (!e.complete) {
                asked = e.length;
            } else if (asked && e.length < *asked) {
                ended = e.time;
            }
        }
        ASSERT_TRUE(ended.has_value());
        EXPECT_GE(call.clockTicks - *ended, 10 * kTicksPerMillisecond);
    }
    // One read at a time, the next after each drop: frames keep being read.
    EXPECT_GE(run.stack.camera.Counters().framesStarted, calls.size());

    ASSERT_EQ(run.stack.pin->StartReads({.depth = 2, .bufferSize = kReadBytes}), STATUS_SUCCESS);
    EXPECT_GE(run.GoodFrames(3).size(), 3u);
}

enum class Ending { Stop, Close, Removal };

const char* Name(Ending e)
{
    return e == Ending::Stop ? "stop" : e == Ending::Close ? "close" : "surprise removal";
}

// Ends the stream as `ending` says and checks that nothing of it runs on.
void EndStream(BulkCapture& run, Ending ending)
{
    StreamContext* stream = run.stack.Capture();
    switch (ending) {
        case Ending::Stop:
            ASSERT_EQ(run.stack.pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
            break;
        case Ending::Close:
            run.stack.pin->Close();
            break;
        case Ending::Removal:
            ASSERT_EQ(run.stack.device->SurpriseRemove(), STATUS_SUCCESS);
            break;
    }
    // Every read comes back (cancelled); nothing stays in flight.
    EXPECT_TRUE(run.Await([&] { return run.stack.pin->ReadsOutstanding() == 0; }));
    EXPECT_FALSE(run.ReadOut());
    if (ending != Ending::Close) {
        EXPECT_TRUE(run.Await([&] { return ReadShared(&stream->Streaming) == 0; }));
        EXPECT_TRUE(StreamTransfersIdle(stream));
        EXPECT_EQ(ReadShared(&stream->BulkWorkPending), 0);
    }
    // And nothing is sent later.
    const size_t submits = run.Submits();
    run.Frames(100);
    EXPECT_EQ(run.Submits(), submits);
    if (ending != Ending::Close) run.stack.pin->Close();
}

TEST(ClassLayerBulk, StopCloseAndRemovalWithAReadOutEndCleanly)
{
    for (Ending ending : {Ending::Stop, Ending::Close, Ending::Removal}) {
        SCOPED_TRACE(Name(ending));
        {
            VerifierWatch watch;
            // The camera does not stream: the read waits at the device.
            BulkCapture run({}, true, false);
            ASSERT_TRUE(run.Ready());
            ASSERT_TRUE(run.Await([&] { return run.ReadOut(); }));
            // Both reads of the pin wait in the driver.
            EXPECT_TRUE(run.Await([&] { return run.stack.pin->ReadsOutstanding() == 2; }));
            EndStream(run, ending);
        }
        EXPECT_EQ(host::CameraDevice::LastRemovalLeaks(), 0u);
        EXPECT_TRUE(platform::pool::Outstanding(LUMACAP_POOL_TAG).empty());
    }
}

// The frame work item waiting for a read when the stream stops or closes: it
// finishes first and starts no read on the stopped stream (a close would free
// what it uses).
TEST(ClassLayerBulk, StopAndCloseWaitForTheFrameWorkItem)
{
    for (Ending ending : {Ending::Stop, Ending::Close}) {
        SCOPED_TRACE(Name(ending));
        {
            VerifierWatch watch;
            BulkCapture run({}, false);
            ASSERT_TRUE(run.Ready());
            StreamContext* stream = run.stack.Capture();
            // Caught in its wait for a read request (10 ms of bus time).
            const Ticks until = platform::clock::Now() + 2 * kTicksPerSecond;
            while (ReadShared(&stream->BulkWorkPending) == 0 && platform::clock::Now() < until) {
                std::this_thread::yield();
            }
            ASSERT_EQ(ReadShared(&stream->BulkWorkPending), 1);
            EndStream(run, ending);
        }
        EXPECT_EQ(host::CameraDevice::LastRemovalLeaks(), 0u);
        EXPECT_TRUE(platform::pool::Outstanding(LUMACAP_POOL_TAG).empty());
    }
}

// An alternate-setting change while a frame is being read: the read is
// cancelled and deferred across the selection and sent again afterwards as
// a new frame read from the start of its buffer (the camera dropped the
// frame in progress with the abort), so later frames arrive whole.
TEST(ClassLayerBulk, AnAlternateSettingChangeRestartsTheFrameRead)
{
    VerifierWatch watch;
    BulkCapture run;
    ASSERT_TRUE(run.Ready());
    ASSERT_GE(run.GoodFrames(2).size(), 2u);
    ASSERT_TRUE(run.Await([&] { return run.ReadOut(); }));
    auto* device = lumacap::test::TestDeviceOf(run.stack.Context());
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(device->Interface);
    info->AlternateSetting = 1;
    ASSERT_EQ(SelectAlternateSetting(run.stack.Context(), info), STATUS_SUCCESS);
    EXPECT_EQ(run.stack.camera.AlternateSetting(), 1);
    EXPECT_TRUE(run.ReadOut() || ReadShared(&run.stack.Capture()->BulkWorkPending) != 0);

    const std::vector<host::Frame> after = run.GoodFrames(4);
    ASSERT_GE(after.size(), 4u);
    const auto sent = SentByCounter(run.stack.tap);
    for (const host::Frame& f : after) {
        ASSERT_EQ(f.data.size(), emulator::kRawFrameBytes);
        auto it = sent.find(f.data[1]);
        ASSERT_NE(it, sent.end());
        EXPECT_TRUE(std::equal(f.data.begin(), f.data.end(), it->second.begin()));
    }
}

// D3 while streaming pauses the bulk reads and keeps the pin's read
// requests waiting; D0 resumes the stream into them.
TEST(ClassLayerBulk, PowerDownKeepsTheReadsAndPowerUpResumes)
{
    VerifierWatch watch;
    BulkCapture run;
    ASSERT_TRUE(run.Ready());
    ASSERT_GE(run.GoodFrames(2).size(), 2u);
    StreamContext* stream = run.stack.Capture();
    ASSERT_EQ(run.stack.device->SetPowerState(PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(ReadShared(&stream->Streaming), 0);
    EXPECT_FALSE(run.ReadOut());
    EXPECT_TRUE(StreamTransfersIdle(stream));
    for (const host::Frame& f : run.Frames(200)) EXPECT_NE(f.status, STATUS_CANCELLED);
    EXPECT_TRUE(run.Await([&] { return run.stack.pin->ReadsOutstanding() == 2; }));
    EXPECT_FALSE(run.ReadOut());

    ASSERT_EQ(run.stack.device->SetPowerState(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(ReadShared(&stream->Streaming), 1);
    const std::vector<host::Frame> after = run.GoodFrames(3);
    ASSERT_GE(after.size(), 3u);
    EXPECT_EQ(after.back().data.size(), emulator::kRawFrameBytes);
}

// A read that fails at the device: the watchdog restarts the stream once it
// is idle (pipe aborted and reset, capture stopped and started), and frames
// flow again.
TEST(ClassLayerBulk, AFailingReadRestartsTheStream)
{
    VerifierWatch watch;
    BulkCapture run;
    ASSERT_TRUE(run.Ready());
    ASSERT_GE(run.GoodFrames(3).size(), 3u);
    auto& recorder = TestMinidriver::Instance();
    const int stops = recorder.Calls(TestCallback::StopCapture);
    const int starts = recorder.Calls(TestCallback::StartCapture);
    run.stack.camera.ClearTrace();

    std::atomic<int> failures{1};
    run.stack.device->Port().SetSubmitFilter([&](const URB& urb) -> std::optional<USBD_STATUS> {
        if (urb.UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
            failures.fetch_sub(1) > 0) {
            return USBD_STATUS_STALL_PID;
        }
        return std::nullopt;
    });
    ASSERT_TRUE(run.Await([&] { return recorder.Calls(TestCallback::StartCapture) > starts; }));
    EXPECT_LE(failures.load(), 0);
    EXPECT_EQ(recorder.Calls(TestCallback::StopCapture), stops + 1);
    EXPECT_EQ(recorder.Calls(TestCallback::StartCapture), starts + 1);
    bool reset = false;
    for (const emulator::TraceEntry& e : run.stack.camera.Trace()) {
        reset |=
            e.kind == emulator::TraceEntry::Kind::PipeReset && e.value == emulator::kStatusEndpoint;
    }
    EXPECT_TRUE(reset);
    const std::vector<host::Frame> after = run.GoodFrames(3);
    ASSERT_GE(after.size(), 3u);
    EXPECT_EQ(after.back().data.size(), emulator::kRawFrameBytes);
    EXPECT_EQ(ReadShared(&run.stack.Class()->RestartGate[CAPTURE_STREAM]), -1);
    run.stack.device->Port().SetSubmitFilter(nullptr);
}

// A frame read the USB stack never gives back: the stop and the close end
// after their limits, the read is given up and reported, what the stack may
// still write into stays allocated, and its completion arriving after the
// close touches nothing of the freed stream.
TEST(ClassLayerBulk, AReadNeverReturnedIsGivenUpAndItsLateCompletionTouchesNothing)
{
    platform::debug::Capture(true);
    platform::debug::Clear();
    const BulkSetup setup;
    auto stack = std::make_unique<ClassLayerStack>(BulkCamera(setup), -1, BulkConfig(setup));
    ASSERT_TRUE(stack->Ready());
    ClassDeviceContext* device = stack->Class();
    PDEVICE_OBJECT port = stack->device->Port().LowerDevice();
    auto filter = std::make_unique<SwallowingFilter>(port, [device](const URB& urb) {
        return urb.UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
               urb.UrbBulkOrInterruptTransfer.PipeHandle ==
                   device->InterfaceInfo->Pipes[kBulkPipe].PipeHandle;
    });
    // Every USB request of the class layer goes through the filter from here.
    device->LowerDevice = filter->Device();

    ASSERT_EQ(stack->OpenCapture(), STATUS_SUCCESS);
    StreamContext* stream = stack->Capture();
    ASSERT_EQ(stream->Kind, StreamKindBulk);
    stack->StartCamera(false, 0, 54);
    ASSERT_EQ(stack->pin->StartReads({.depth = 2, .bufferSize = kReadBytes}), STATUS_SUCCESS);
    ASSERT_EQ(stack->pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_GE(CollectUntil(*stack->pin, platform::clock::Now() + kTicksPerSecond / 4).size(), 2u);

    filter->Arm();
    const Ticks armedAt = platform::clock::Now();
    while (filter->Held() == nullptr && platform::clock::Now() < armedAt + kTicksPerSecond) {
        std::this_thread::yield();
    }
    PIRP held = filter->Held();
    ASSERT_NE(held, nullptr);
    auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(held)->Parameters.Others.Argument1);

    EXPECT_EQ(stack->pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(ReadShared(&stream->Streaming), 0);
    // The frame buffer the held read lands in (its bounce buffer lives in the
    // same kept allocations).
    PUCHAR frameBuffer = nullptr;
    for (TransferContext& t : stream->Transfers) {
        if (t.Signature == TRANSFER_CONTEXT_SIGNATURE && ReadShared(&t.Outstanding) != 0) {
            frameBuffer = t.Buffer;
        }
    }
    ASSERT_NE(frameBuffer, nullptr);

    stack->pin->Close();
    EXPECT_EQ(stack->pin->ReadsOutstanding(), 0u) << "every read came back";
    EXPECT_NE(platform::debug::Text().find("bulk transfer"), std::string::npos);
    EXPECT_NE(platform::debug::Text().find("kept, the USB stack never returned it"),
              std::string::npos);
    // The given-up read is off the pipe's list (the list is the device's, the
    // read's context went with the stream).
    {
        PipeEntry* entry = &device->PipeTable[kBulkPipe];
        KIRQL irql;
        KeAcquireSpinLock(&entry->Lock, &irql);
        EXPECT_TRUE(IsListEmpty(&entry->Active));
        KeReleaseSpinLock(&entry->Lock, irql);
    }
    // What the given-up read owns is still allocated: its request block and
    // bounce buffer, and its frame buffer still lent from the pool.
    std::vector<const void*> kept;
    for (const auto& block : platform::pool::Outstanding(LUMACAP_POOL_TAG)) {
        if (block.site.find("bulkvideo.cpp") != std::string::npos) kept.push_back(block.address);
    }
    EXPECT_EQ(kept.size(), 2u);
    // The stream object, its extension and the read's context with it, is
    // freed.
    stack->pin.reset();

    // The stack gives it back at last, with a whole chunk moved: the
    // completion finds it orphaned and touches nothing of the closed stream
    // (AddressSanitizer sees any read of it).
    held->IoStatus.Status = STATUS_SUCCESS;
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    CompleteLate(held);

    // The test releases what the driver kept, so the removal report is clean.
    ReleaseKept(held, kept);
    PoolPut(device, frameBuffer);
    device->LowerDevice = port;
    filter.reset();
    stack.reset();
    EXPECT_EQ(host::CameraDevice::LastRemovalLeaks(), 0u);
    platform::debug::Capture(false);
}

}  // namespace
}  // namespace systemtest
