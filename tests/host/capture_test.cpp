// The capture client against the tests' own adapter (fakeadapter.h): the
// published stream information as copied, intersection with its size query,
// a pin opened with a format and walked through the states, the read queue
// kept full and refilled, frames with their stream header and frame
// information, the callback form, time-outs on the platform clock, typed
// properties, power requests, and surprise removal with reads pending.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "host/host.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "platform/registry/registry.h"
#include "tests/host/fakeadapter.h"

namespace {

using hosttest::Fake;
using hosttest::kI420Size;
using hosttest::kInterval;
using platform::clock::kTicksPerSecond;

// A device with descriptors and nothing behind them: every control request is answered with a
// stall and no data, so the results in these tests come from the adapter and the host code, not
// from USB transfers.
class TinyModel : public usbsim::DeviceModel {
public:
    usbsim::BusSpeed Speed() const override { return usbsim::BusSpeed::High; }
    std::vector<uint8_t> DeviceDescriptor() const override
    {
        return {18,   1,    0x00, 0x02, 0xFF, 0xFF, 0xFF, 64, 0x34,
                0x12, 0x78, 0x56, 0x00, 0x01, 0,    0,    0,  1};
    }
    std::vector<uint8_t> ConfigurationDescriptor() const override
    {
        return {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0};
    }
    usbsim::TransferOutcome Control(const usbsim::SetupPacket&, uint8_t*) override
    {
        return {usbsim::kUsbdStallPid, 0, false};
    }
};

// Waits for something another thread does (the pin's delivery thread sends
// reads); real time only as a safety net against a hang.
template <typename Predicate>
bool Eventually(Predicate pred)
{
    // 5000 sleeps of at least a millisecond allow five seconds or more. The predicate runs once
    // more after the loop, so a change during the last sleep still counts.
    for (int i = 0; i < 5000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// Each test gets a freshly loaded driver with one started camera. Verifier violations and markers
// are collected through callbacks that capture the fixture and may run on other threads, hence the
// shared mutex. Tests read both lists through the copying accessors.
class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fake adapter and the registry are reached through global functions and outlive a
        // test, so what an earlier test left there has to be cleared before the driver loads.
        Fake().Reset();
        platform::registry::Clear();
        // The handler goes in before the driver is loaded, so violations during load, plug and
        // start are recorded too.
        previous_ =
            platform::verifier::SetViolationHandler([this](const platform::verifier::Violation& v) {
                std::lock_guard<std::mutex> lock(mutex_);
                violations_.push_back(v.rule + ": " + v.detail);
            });
        ASSERT_EQ(host::Driver::Load(hosttest::FakeDriverEntry, {}, &driver_), STATUS_SUCCESS);
        host::DeviceOptions options;
        // The markers callback is part of the plug options, because plugging in already emits the
        // first marker.
        options.markers = [this](const host::Marker& m) {
            std::lock_guard<std::mutex> lock(mutex_);
            markers_.push_back(host::MarkerText(m));
        };
        ASSERT_EQ(host::CameraDevice::Plug(*driver_, model_, options, &camera_), STATUS_SUCCESS);
        ASSERT_EQ(camera_->Start(), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        // The camera was plugged into the driver, so it goes first. Both leak counters describe
        // the last removal and the last unload and are therefore read after the two resets.
        camera_.reset();
        driver_.reset();
        EXPECT_EQ(host::CameraDevice::LastRemovalLeaks(), 0u);
        EXPECT_EQ(host::Driver::LastUnloadLeaks(), 0u);
        // The streamed message is evaluated only when the expectation fails, so front() is not
        // called on an empty list.
        EXPECT_TRUE(Violations().empty()) << Violations().front();
        // The installed handler captures this fixture, so it must be replaced before the fixture
        // is destroyed.
        platform::verifier::SetViolationHandler(previous_);
    }

    // Returns a copy made under the lock, so a test can iterate over it while other threads are
    // still appending.
    std::vector<std::string> Violations()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return violations_;
    }
    std::vector<std::string> Markers()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return markers_;
    }

    // The reference points into the camera's own description and must not be kept past the camera.
    // An index out of range throws instead of reading past the vector.
    const host::DataRange& Range(size_t i)
    {
        return camera_->Description().streams.at(0).ranges.at(i);
    }

    // Asks the driver for a format matching the first range of stream 0 and opens the pin with
    // that answer. ASSERT macros cannot be used in a function that returns a value, so after a
    // failure the test goes on and the result may be null.
    std::unique_ptr<host::Pin> OpenI420()
    {
        host::VideoFormat format;
        EXPECT_EQ(camera_->Intersect(0, Range(0), &format), STATUS_SUCCESS);
        std::unique_ptr<host::Pin> pin;
        EXPECT_EQ(camera_->OpenPin(0, format, {}, &pin), STATUS_SUCCESS);
        return pin;
    }

    // A read the adapter holds is completed with the next frame.
    host::Frame ProduceOne(host::Pin& pin)
    {
        // Produce completes reads the adapter already holds and returns how many it completed, so
        // a read must be pending first. The delivery thread sends it, which is why this has to
        // wait.
        EXPECT_TRUE(Eventually([] { return Fake().Pending() > 0; }));
        EXPECT_EQ(Fake().Produce(1), 1u);
        host::Frame frame;
        EXPECT_EQ(pin.NextFrame(&frame, 10 * kTicksPerSecond), STATUS_SUCCESS);
        return frame;
    }

    // Guards violations_ and markers_, which callbacks fill from whichever thread reports.
    std::mutex mutex_;
    std::vector<std::string> violations_;
    std::vector<std::string> markers_;
    platform::verifier::ViolationHandler previous_;
    // Declared before driver_ and camera_ so that it is destroyed after them: the camera is
    // plugged with a reference to this model.
    TinyModel model_;
    std::unique_ptr<host::Driver> driver_;
    std::unique_ptr<host::CameraDevice> camera_;
};

TEST_F(CaptureTest, StartKeepsACopyOfWhatTheAdapterPublished)
{
    const host::DeviceDescription& d = camera_->Description();
    EXPECT_EQ(d.categories.size(), 2u);
    ASSERT_EQ(d.streams.size(), 2u);
    EXPECT_TRUE(IsEqualGUID(d.streams[1].name, PINNAME_VIDEO_STILL));
    EXPECT_EQ(d.streams[1].ranges.size(), 2u);
    EXPECT_TRUE(d.streams[1].properties.empty());
    const host::StreamDescription& s = d.streams[0];
    EXPECT_TRUE(IsEqualGUID(s.name, PINNAME_VIDEO_CAPTURE));
    EXPECT_EQ(s.dataFlow, KSPIN_DATAFLOW_OUT);
    EXPECT_EQ(s.possibleInstances, 1u);
    EXPECT_EQ(s.mediums.size(), 1u);
    ASSERT_EQ(s.VideoRanges().size(), 2u);
    EXPECT_EQ(s.ranges[0].Subtype(), "I420");
    EXPECT_EQ(s.ranges[1].Subtype(), "RGB24");
    EXPECT_EQ(s.VideoRanges()[0]->VideoInfoHeader.bmiHeader.biWidth, 320);
    EXPECT_EQ(s.VideoRanges()[1]->VideoInfoHeader.bmiHeader.biSizeImage, hosttest::kRgbSize);
    EXPECT_EQ(s.properties.size(), 2u);

    // These are the device's property sets; the two counted above belong to stream 0.
    ASSERT_EQ(d.properties.size(), 4u);
    const host::PropertySetDescription* procamp = d.FindProperties(PROPSETID_VIDCAP_VIDEOPROCAMP);
    ASSERT_NE(procamp, nullptr);
    const host::PropertyItemDescription* brightness =
        procamp->Find(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS);
    ASSERT_NE(brightness, nullptr);
    EXPECT_TRUE(brightness->get && brightness->set);
    EXPECT_EQ(brightness->minData, 40u);
    ASSERT_TRUE(brightness->Stepping().has_value());
    EXPECT_EQ(brightness->Stepping()->SteppingDelta, 1u);
    EXPECT_EQ(brightness->Stepping()->Bounds.SignedMaximum, 100);
    EXPECT_EQ(brightness->Default(), 50);
    const host::PropertySetDescription* commands = d.FindProperties(host::kCustomCommandSet);
    ASSERT_NE(commands, nullptr);
    EXPECT_FALSE(commands->Find(34)->set);
    // The 24 bytes are the KSPROPERTY header in front of the answer; TypedPropertiesRoundTrip
    // reads the same item and gets this total size.
    EXPECT_EQ(commands->Find(34)->minData, 24 + hosttest::kSizedAnswer);

    // The whole list is compared, so an additional, missing or reordered marker during plug and
    // start fails the test.
    EXPECT_EQ(Markers(),
              (std::vector<std::string>{"# PLUG", "# SRB_INITIALIZE_DEVICE",
                                        "# SRB_GET_STREAM_INFO", "# SRB_INITIALIZATION_COMPLETE"}));
}

TEST_F(CaptureTest, IntersectionAnswersTheSizeQueryAndTheFormat)
{
    // A query without a buffer reports overflow together with the size needed, whereas a buffer
    // that exists but is too short, such as the 100 bytes below, gets a different status.
    host::PropertyResult size = camera_->IntersectionSize(0, Range(0));
    EXPECT_EQ(size.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(size.bytesReturned, sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
    uint8_t small[100];
    EXPECT_EQ(camera_->DataIntersection(0, Range(0), small, sizeof(small)).status,
              STATUS_BUFFER_TOO_SMALL);

    host::VideoFormat format;
    ASSERT_EQ(camera_->Intersect(0, Range(1), &format), STATUS_SUCCESS);
    EXPECT_EQ(format.Subtype(), "RGB24");
    EXPECT_EQ(format.Format()->FormatSize, sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
    EXPECT_EQ(format.Width(), 160);
    EXPECT_EQ(format.Height(), 120);
    EXPECT_EQ(format.ImageSize(), hosttest::kRgbSize);
    EXPECT_EQ(format.AvgTimePerFrame(), kInterval);

    // A size the adapter does not offer: no match, and the format is left alone.
    host::DataRange other = Range(0);
    reinterpret_cast<KS_DATARANGE_VIDEO*>(other.bytes.data())->VideoInfoHeader.bmiHeader.biWidth =
        640;
    EXPECT_EQ(camera_->Intersect(0, other, &format), STATUS_NO_MATCH);
    // 160 is the width left from the RGB24 answer above, so the failed call has written nothing to
    // the format.
    EXPECT_EQ(format.Width(), 160);

    // The client's own format from a range opens as well as the driver's.
    std::unique_ptr<host::Pin> pin;
    // Intervals are in units of 100 ns, so 666666 is about 15 frames per second, different from
    // the interval the driver answered with.
    host::VideoFormat own = host::VideoFormat::FromRange(*Range(1).Video(), 666666);
    EXPECT_EQ(own.AvgTimePerFrame(), 666666);
    ASSERT_EQ(camera_->OpenPin(0, own, {}, &pin), STATUS_SUCCESS);
    // One instance only: the adapter refuses a second open.
    std::unique_ptr<host::Pin> second;
    EXPECT_EQ(camera_->OpenPin(0, own, {}, &second), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(second, nullptr);
}

TEST_F(CaptureTest, OpenRunReadStopClose)
{
    std::unique_ptr<host::Pin> pin = OpenI420();
    ASSERT_NE(pin, nullptr);
    // Opening the pin hands the adapter the camera's clock. The clock is then set to a fixed
    // manual time, which is why every frame below carries the same presentation time.
    EXPECT_EQ(Fake().clock, camera_->Clock().Handle());
    camera_->Clock().SetManualTime(5'000'000);

    ASSERT_EQ(pin->StartReads({.depth = 3}), STATUS_SUCCESS);
    // The queue is already started, so a second start is refused even though no read has been sent
    // yet.
    EXPECT_EQ(pin->StartReads({.depth = 3}), STATUS_INVALID_DEVICE_STATE);
    // In STOP the reads wait in the host: the adapter would answer them empty.
    EXPECT_EQ(pin->ReadsOutstanding(), 0u);

    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(pin->State(), KSSTATE_RUN);
    // One request for RUN is carried out as single steps from STOP, and the adapter sees each
    // state in between.
    EXPECT_EQ(Fake().states, (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}));
    ASSERT_TRUE(Eventually([] { return Fake().Pending() == 3; }));

    // Every frame handed out is followed by a new read: twelve frames through
    // a queue of three, in order, each with its header and frame information.
    for (LONGLONG n = 0; n < 12; ++n) {
        host::Frame f = ProduceOne(*pin);
        EXPECT_EQ(f.status, STATUS_SUCCESS);
        EXPECT_EQ(f.sequence, uint64_t(n));
        ASSERT_EQ(f.data.size(), kI420Size);
        // The fake fills the buffer with the picture number, so checking the first and last byte
        // shows that the whole frame arrived and belongs to this read.
        EXPECT_EQ(f.data.front(), uint8_t(n));
        EXPECT_EQ(f.data.back(), uint8_t(n));
        ASSERT_TRUE(f.hasFrameInfo);
        EXPECT_EQ(f.PictureNumber(), n);
        // Integer division: the reported drop count rises by one with every second picture, so
        // picture 5 carries 2.
        EXPECT_EQ(f.DropCount(), n / 2);
        EXPECT_EQ(f.PresentationTime(), 5'000'000);
        EXPECT_TRUE(f.TimeValid());
        EXPECT_EQ(f.header.Duration, kInterval);
        // The client finds the bytes in f.data; the pointer field in the copied header is cleared.
        EXPECT_EQ(f.header.Data, nullptr);
        // Only even frames are given back, so the queue has to keep its depth both with recycled
        // buffers and without them. The frame is moved from here and must not be read afterwards.
        if (n % 2 == 0) pin->Recycle(std::move(f));
    }
    ASSERT_TRUE(Eventually([] { return Fake().Pending() == 3; }));
    // Three reads filled the queue and each of the twelve frames was followed by one more: 3 + 12
    // = 15.
    EXPECT_EQ(Fake().readsReceived, 15u);

    // STOP walks back through PAUSE and ACQUIRE; the reads the adapter gave
    // back come out cancelled and are not sent again while stopped.
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    // The first three entries come from the walk up to RUN and are skipped.
    EXPECT_EQ(std::vector<KSSTATE>(Fake().states.begin() + 3, Fake().states.end()),
              (std::vector<KSSTATE>{KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}));
    for (int i = 0; i < 3; ++i) {
        host::Frame f;
        ASSERT_EQ(pin->NextFrame(&f, 10 * kTicksPerSecond), STATUS_SUCCESS);
        EXPECT_EQ(f.status, STATUS_CANCELLED);
        EXPECT_TRUE(f.data.empty());
    }
    EXPECT_EQ(pin->ReadsOutstanding(), 0u);
    // The count is still 15, so taking the cancelled reads out of the queue did not send new ones.
    EXPECT_EQ(Fake().readsReceived, 15u);

    // Running again sends them again; PAUSE from STOP restarted the count.
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([] { return Fake().Pending() == 3; }));
    EXPECT_EQ(ProduceOne(*pin).PictureNumber(), 0);

    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
    // The markers are copied right after the close, so the last entry checked below is the close
    // itself and not something from the later unload.
    std::vector<std::string> m = Markers();
    EXPECT_FALSE(pin->Open());
    EXPECT_FALSE(Fake().open);
    EXPECT_EQ(camera_->StreamClass().OutstandingCount(), 0u);
    // Closing twice is reported as an error and does no harm to the frames still queued.
    EXPECT_EQ(pin->Close(), STATUS_INVALID_DEVICE_STATE);
    // What came back at the close stays available, then the queue is dry.
    host::Frame f;
    // The frame produced after the restart was replaced by a new read, so the close returns the
    // full depth of three.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(pin->NextFrame(&f, 10 * kTicksPerSecond), STATUS_SUCCESS);
        EXPECT_EQ(f.status, STATUS_CANCELLED);
    }
    // With the pin closed and the queue empty no frame can come any more, so even an endless wait
    // returns at once instead of hanging.
    EXPECT_EQ(pin->NextFrame(&f, platform::clock::kForever), STATUS_NO_MORE_ENTRIES);

    for (const char* line :
         {"# SRB_GET_DATA_INTERSECTION 0", "# SRB_OPEN_STREAM I420 320x240 333333",
          "# KSSTATE_ACQUIRE", "# KSSTATE_RUN", "# FRAME 0", "# FRAME 11", "# KSSTATE_STOP",
          "# SRB_CLOSE_STREAM"}) {
        EXPECT_NE(std::find(m.begin(), m.end(), line), m.end()) << line;
    }
    // The open comes before the first state change, the close after the last.
    auto open = std::find(m.begin(), m.end(), "# SRB_OPEN_STREAM I420 320x240 333333");
    // A missing marker would be found as end(). The loop above has already ruled that out, so the
    // comparison really is about order.
    EXPECT_LT(open, std::find(m.begin(), m.end(), "# KSSTATE_ACQUIRE"));
    EXPECT_EQ(m.back(), "# SRB_CLOSE_STREAM");

    // A closed pin kept past the unload holds nothing of the system's.
    camera_.reset();
    driver_.reset();
    EXPECT_EQ(host::Driver::LastUnloadLeaks(), 0u);
}

TEST_F(CaptureTest, StillPinRunsBesideTheCapturePin)
{
    std::unique_ptr<host::Pin> capture = OpenI420();
    host::VideoFormat format;
    // Range 1 of the still stream yields the RGB24 160x120 format that the open marker at the end
    // of the test names.
    ASSERT_EQ(camera_->Intersect(1, camera_->Description().streams[1].ranges[1], &format),
              STATUS_SUCCESS);
    std::unique_ptr<host::Pin> still;
    ASSERT_EQ(camera_->OpenPin(1, format, {}, &still), STATUS_SUCCESS);
    EXPECT_EQ(still->Number(), 1u);

    // No allocator framing on this stream: the default depth.
    ASSERT_EQ(still->StartReads(), STATUS_SUCCESS);
    ASSERT_EQ(still->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // The default depth is four; the capture stream publishes framing, and there the default
    // follows it instead.
    ASSERT_TRUE(Eventually([] { return Fake().StillPending() == 4; }));
    ASSERT_EQ(capture->StartReads({.depth = 2}), STATUS_SUCCESS);
    ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);

    ASSERT_TRUE(Fake().ProduceStill());
    host::Frame picture;
    ASSERT_EQ(still->NextFrame(&picture, 10 * kTicksPerSecond), STATUS_SUCCESS);
    EXPECT_EQ(picture.stream, 1u);
    // The still stream delivers pictures without the frame information that capture frames carry,
    // so PictureNumber and DropCount are not checked for this one.
    EXPECT_FALSE(picture.hasFrameInfo);
    ASSERT_EQ(picture.data.size(), hosttest::kRgbSize);
    EXPECT_EQ(picture.data[0], 0x5A);
    EXPECT_EQ(ProduceOne(*capture).stream, 0u);

    // Closing the still pin leaves the capture pin streaming.
    EXPECT_EQ(still->Close(), STATUS_SUCCESS);
    EXPECT_FALSE(Fake().stillOpen);
    // Picture 1 follows the picture 0 taken before the close, so the capture stream neither
    // restarted nor lost a frame.
    EXPECT_EQ(ProduceOne(*capture).PictureNumber(), 1);
    std::vector<std::string> m = Markers();
    EXPECT_NE(std::find(m.begin(), m.end(), "# SRB_OPEN_STREAM RGB24 160x120 333333"), m.end());
}

TEST_F(CaptureTest, CallbackFormDeliversOnTheDeliveryThreadUntilTheClose)
{
    std::unique_ptr<host::Pin> pin = OpenI420();
    std::mutex mutex;
    std::vector<LONGLONG> pictures;  // successful frames
    size_t calls = 0;
    const std::thread::id test = std::this_thread::get_id();
    bool otherThread = true;
    // The callback uses the locals above by reference, and also runs for cancelled reads. The pin
    // must be closed before these locals go out of scope, which the Close below ensures.
    pin->SetFrameCallback([&](host::Frame& f) {
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;
        if (f.status == STATUS_SUCCESS) pictures.push_back(f.PictureNumber());
        // Starts true and turns false for good as soon as one call arrives on the test's own
        // thread.
        otherThread = otherThread && std::this_thread::get_id() != test;
        pin->Recycle(std::move(f));
    });
    host::Frame unused;
    // Once a callback is set, frames go there, so pulling them with NextFrame is refused.
    EXPECT_EQ(pin->NextFrame(&unused, 0), STATUS_INVALID_DEVICE_STATE);
    ASSERT_EQ(pin->StartReads({.depth = 2}), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    for (int i = 0; i < 6; ++i) {
        // One frame at a time, each with a read known to be pending, so that the six pictures
        // complete in a definite order.
        ASSERT_TRUE(Eventually([] { return Fake().Pending() > 0; }));
        Fake().Produce(1);
    }
    // Every frame completed before the close has reached the callback by the
    // time Close returns (the reads the STOP returned too), and none after.
    ASSERT_EQ(pin->Close(), STATUS_SUCCESS);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(pictures, (std::vector<LONGLONG>{0, 1, 2, 3, 4, 5}));
    // Calls for cancelled reads are counted as well, so this total is larger than the six pictures
    // whenever the STOP returned reads.
    EXPECT_EQ(calls, pin->FramesDelivered());
    EXPECT_TRUE(otherThread);
}

TEST_F(CaptureTest, NextFrameTimesOutOnThePlatformClockAndStopReadsCancels)
{
    std::unique_ptr<host::Pin> pin = OpenI420();
    ASSERT_EQ(pin->StartReads({.depth = 2}), STATUS_SUCCESS);
    // PAUSE is enough for the adapter to accept and hold reads; it produces nothing by itself, so
    // the wait below has no frame to end it.
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([] { return Fake().Pending() == 2; }));

    platform::clock::Freeze();
    // Taken after the freeze, so the difference checked below comes from the Advance calls alone.
    const platform::clock::Ticks start = platform::clock::Now();
    auto waiting = std::async(std::launch::async, [&] {
        host::Frame f;
        return pin->NextFrame(&f, kTicksPerSecond);
    });
    // The clock stands still: the wait cannot end by itself.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    // It ends once the clock has moved a second past the moment it began
    // (which, on a loaded machine, may be after the first steps below).
    while (waiting.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        // Each step is a tenth of a platform second. Looping until the wait ends avoids assuming
        // that the other thread began waiting before the first step.
        platform::clock::Advance(kTicksPerSecond / 10);
    }
    EXPECT_EQ(waiting.get(), STATUS_TIMEOUT);
    EXPECT_GE(platform::clock::Now() - start, kTicksPerSecond);
    // The clock must run again before the rest of the test, and before other tests that use it.
    platform::clock::Resume();

    // StopReads cancels what the adapter holds (HwCancelPacket) and waits.
    pin->StopReads();
    EXPECT_EQ(Fake().Pending(), 0u);
    EXPECT_EQ(pin->ReadsOutstanding(), 0u);
    host::Frame f;
    for (int i = 0; i < 2; ++i) {
        // A zero time-out suffices because StopReads has already waited for both reads to come
        // back.
        ASSERT_EQ(pin->NextFrame(&f, 0), STATUS_SUCCESS);
        EXPECT_EQ(f.status, STATUS_CANCELLED);
    }
    EXPECT_EQ(pin->NextFrame(&f, platform::clock::kForever), STATUS_NO_MORE_ENTRIES);

    // A stopped queue starts again with fresh reads.
    ASSERT_EQ(pin->StartReads({.depth = 3}), STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([] { return Fake().Pending() == 3; }));
    EXPECT_EQ(pin->ReadsOutstanding(), 3u);
}

TEST_F(CaptureTest, AConsumerThatFallsBehindHoldsReadsBack)
{
    std::unique_ptr<host::Pin> pin = OpenI420();
    ASSERT_EQ(pin->StartReads({.depth = 2, .maxWaiting = 3}), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([] { return Fake().Pending() == 2; }));
    // Two frames now wait, within the limit of three, so both reads are sent again; the next two
    // bring the number waiting to four.
    EXPECT_EQ(Fake().Produce(2), 2u);
    ASSERT_TRUE(Eventually([] { return Fake().Pending() == 2; }));
    EXPECT_EQ(Fake().Produce(2), 2u);
    // Four frames wait, more than three: no read goes out again.
    ASSERT_TRUE(Eventually([&] { return pin->FramesDelivered() == 4; }));
    EXPECT_EQ(pin->ReadsOutstanding(), 0u);
    EXPECT_EQ(Fake().Pending(), 0u);
    // Taking two makes room: both reads go out, and nothing was lost.
    for (LONGLONG n = 0; n < 2; ++n) {
        host::Frame f;
        ASSERT_EQ(pin->NextFrame(&f, 0), STATUS_SUCCESS);
        EXPECT_EQ(f.PictureNumber(), n);
    }
    ASSERT_TRUE(Eventually([] { return Fake().Pending() == 2; }));
    for (LONGLONG n = 2; n < 4; ++n) {
        host::Frame f;
        // Pictures 2 and 3 were queued while reads were held back and still come out in order,
        // ahead of anything the new reads bring.
        ASSERT_EQ(pin->NextFrame(&f, 0), STATUS_SUCCESS);
        EXPECT_EQ(f.PictureNumber(), n);
    }
}

TEST_F(CaptureTest, ReadsTheDriverRefusesAreNotSentAgain)
{
    std::unique_ptr<host::Pin> pin = OpenI420();
    // One byte less than a picture needs, so each read is refused when it is sent.
    ASSERT_EQ(pin->StartReads({.depth = 2, .bufferSize = kI420Size - 1}), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    host::Frame f;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(pin->NextFrame(&f, 10 * kTicksPerSecond), STATUS_SUCCESS);
        EXPECT_EQ(f.status, STATUS_INSUFFICIENT_RESOURCES);
    }
    EXPECT_EQ(pin->NextFrame(&f, platform::clock::kForever), STATUS_NO_MORE_ENTRIES);
    // Two reads for a depth of two: resending after a refusal would repeat the same failure
    // without end, and the endless wait above would not return.
    EXPECT_EQ(Fake().readsReceived, 2u);
}

TEST_F(CaptureTest, TypedPropertiesRoundTrip)
{
    host::ControlValue v;
    ASSERT_EQ(camera_->GetVideoProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, &v).status,
              STATUS_SUCCESS);
    EXPECT_EQ(v.value, 50);
    // Both capability bits are set: 1 for automatic and 2 for manual.
    EXPECT_EQ(v.capabilities, 3u);
    EXPECT_EQ(camera_
                  ->SetVideoProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 55,
                                    KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO)
                  .status,
              STATUS_SUCCESS);
    // 101 is one above the published maximum of 100. The values read back next are those of the
    // earlier successful set, so the refused one changed nothing.
    EXPECT_EQ(camera_->SetVideoProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 101, 2).status,
              STATUS_INVALID_PARAMETER);
    ASSERT_EQ(camera_->GetVideoProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, &v).status,
              STATUS_SUCCESS);
    EXPECT_EQ(v.value, 55);
    EXPECT_EQ(v.flags, ULONG(KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO));
    // Unpublished items and sets are refused by the stream class.
    EXPECT_EQ(camera_->GetVideoProcAmp(KSPROPERTY_VIDEOPROCAMP_CONTRAST, &v).status,
              STATUS_NOT_FOUND);
    EXPECT_EQ(camera_->SetCameraControl(KSPROPERTY_CAMERACONTROL_EXPOSURE, 1, 2).status,
              STATUS_NOT_FOUND);

    host::ControlEntry e;
    ASSERT_EQ(camera_->GetCustomControl(1, &e).status, STATUS_SUCCESS);
    EXPECT_EQ(std::vector<LONG>(e.values, e.values + 8),
              (std::vector<LONG>{1, 2, 0, -5, 5, 1, 0, 0}));
    e.Current() = 3;
    e.Flags() = 1;
    EXPECT_EQ(camera_->SetCustomControl(1, e).status, STATUS_SUCCESS);
    // The local entry now holds 6, but the set is refused; reading the control again must bring
    // back 3.
    e.Current() = 6;
    EXPECT_EQ(camera_->SetCustomControl(1, e).status, STATUS_INVALID_PARAMETER);
    ASSERT_EQ(camera_->GetCustomControl(1, &e).status, STATUS_SUCCESS);
    EXPECT_EQ(e.Current(), 3);
    EXPECT_EQ(e.Flags(), 1);

    std::vector<LONGLONG> intervals;
    ASSERT_EQ(camera_->GetFrameRates(0, 0, {320, 240}, &intervals).status, STATUS_SUCCESS);
    // In units of 100 ns these are about 30, 15 and 5 frames per second.
    EXPECT_EQ(intervals, (std::vector<LONGLONG>{kInterval, 666666, 2000000}));
    EXPECT_EQ(camera_->GetFrameRates(0, 1, {160, 120}, &intervals).status, STATUS_NOT_SUPPORTED);

    std::vector<uint8_t> sized;
    ASSERT_EQ(camera_->GetSized(host::kCustomCommandSet, 34, sized).status, STATUS_SUCCESS);
    ASSERT_EQ(sized.size(), 24 + hosttest::kSizedAnswer);
    // Both bytes checked equal their own offset: index 24 is the first after the header, and the
    // last index is 24 + kSizedAnswer - 1, cut to eight bits.
    EXPECT_EQ(sized[24], 24);
    EXPECT_EQ(sized.back(), uint8_t(23 + hosttest::kSizedAnswer));

    // Stream properties, and the allocator framing as the default depth.
    std::unique_ptr<host::Pin> pin = OpenI420();
    KSALLOCATOR_FRAMING framing{};
    ASSERT_EQ(pin->AllocatorFraming(&framing).status, STATUS_SUCCESS);
    EXPECT_EQ(framing.Frames, 3u);
    EXPECT_EQ(framing.FrameSize, kI420Size);
    KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
    ASSERT_EQ(pin->DroppedFrames(&dropped).status, STATUS_SUCCESS);
    EXPECT_EQ(dropped.DropCount, 7);
    EXPECT_EQ(dropped.AverageFrameSize, kI420Size);
    // No depth is given, so the three frames from the allocator framing above decide it, as the
    // pending count confirms.
    ASSERT_EQ(pin->StartReads(), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([] { return Fake().Pending() == 3; }));
}

TEST_F(CaptureTest, SurpriseRemovalWithReadsPending)
{
    std::unique_ptr<host::Pin> pin = OpenI420();
    ASSERT_EQ(pin->StartReads({.depth = 4}), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(ProduceOne(*pin).status, STATUS_SUCCESS);
    // The frame taken above used one read, so this waits for its replacement; all four must be
    // with the adapter when the device disappears.
    ASSERT_TRUE(Eventually([] { return Fake().Pending() == 4; }));

    ASSERT_EQ(camera_->SurpriseRemove(), STATUS_SUCCESS);
    EXPECT_FALSE(camera_->Port().Connected());
    host::Frame f;
    // Exactly the four held reads come back cancelled, without the test having stopped or closed
    // the pin.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(pin->NextFrame(&f, 10 * kTicksPerSecond), STATUS_SUCCESS);
        EXPECT_EQ(f.status, STATUS_CANCELLED);
    }
    // Nothing more comes, and nothing was sent to the removed device.
    EXPECT_EQ(pin->NextFrame(&f, platform::clock::kForever), STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(Fake().readsAfterRemoval, 0u);

    // Closing and stopping still succeed after the removal, in this order, so the adapter is
    // uninitialized last.
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
    EXPECT_EQ(camera_->Stop(), STATUS_SUCCESS);
    std::vector<std::string> m = Markers();
    auto unplug = std::find(m.begin(), m.end(), "# UNPLUG");
    ASSERT_NE(unplug, m.end());
    // The adapter hears of the removal directly after the unplug, before any other marker.
    EXPECT_EQ(*(unplug + 1), "# SRB_SURPRISE_REMOVAL");
    EXPECT_EQ(m.back(), "# SRB_UNINITIALIZE_DEVICE");
}

TEST_F(CaptureTest, PowerStatesGoDownTheStackAndStopClosesOpenPins)
{
    // The rows depend on their order: the refused request in the last one leaves the port in D0,
    // the state set by the row before it.
    const struct {
        DEVICE_POWER_STATE state;
        NTSTATUS status;
        DEVICE_POWER_STATE port;
    } cases[] = {
        {PowerDeviceD2, STATUS_SUCCESS, PowerDeviceD2},
        {PowerDeviceD3, STATUS_SUCCESS, PowerDeviceD3},
        {PowerDeviceD0, STATUS_SUCCESS, PowerDeviceD0},
        {PowerDeviceMaximum, STATUS_INVALID_PARAMETER, PowerDeviceD0},  // refused above the port
    };
    for (const auto& c : cases) {
        EXPECT_EQ(camera_->SetPowerState(c.state), c.status) << c.state;
        EXPECT_EQ(camera_->Port().PowerState(), c.port) << c.state;
    }
    // The adapter saw all four requests, including the one that failed, so the refusal came from
    // further down the stack.
    EXPECT_EQ(Fake().powerStates,
              (std::vector<DEVICE_POWER_STATE>{PowerDeviceD2, PowerDeviceD3, PowerDeviceD0,
                                               PowerDeviceMaximum}));
    std::vector<std::string> m = Markers();
    EXPECT_NE(std::find(m.begin(), m.end(), "# SRB_CHANGE_POWER_STATE D3"), m.end());

    // Stop with a running pin: the pin walks to STOP and closes first.
    std::unique_ptr<host::Pin> pin = OpenI420();
    ASSERT_EQ(pin->StartReads({.depth = 2}), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([] { return Fake().Pending() == 2; }));
    EXPECT_EQ(camera_->Stop(), STATUS_SUCCESS);
    EXPECT_FALSE(pin->Open());
    EXPECT_EQ(Fake().states.back(), KSSTATE_STOP);
    // The last two device commands show that the stream was closed before the device was
    // uninitialized.
    std::vector<SRB_COMMAND> tail(Fake().deviceCommands.end() - 2, Fake().deviceCommands.end());
    EXPECT_EQ(tail, (std::vector<SRB_COMMAND>{SRB_CLOSE_STREAM, SRB_UNINITIALIZE_DEVICE}));
}

}  // namespace

namespace {

// Formats come from the driver (intersection answers): one that does not hold
// together is refused rather than read past its end.
TEST(VideoFormatTest, FromBytesTakesOnlyAWholeFormat)
{
    // A consistent format to start from: FormatSize covers the whole structure and biSize is the
    // 40 bytes of the bitmap header.
    KS_DATAFORMAT_VIDEOINFOHEADER good{};
    good.DataFormat.FormatSize = sizeof(good);
    good.VideoInfoHeader.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
    good.VideoInfoHeader.bmiHeader.biWidth = 320;
    // Each refused row breaks one size and keeps the others valid. With biSize 48, for example,
    // the bitmap header would end 8 bytes past FormatSize, while 12 is less than the header's 40.
    struct Case {
        const char* what;
        ULONG formatSize;
        ULONG biSize;
        size_t bytes;
        bool ok;
    } cases[] = {
        {"whole", sizeof(good), 40, sizeof(good), true},
        {"shorter than a format", sizeof(good), 40, sizeof(good) - 1, false},
        {"FormatSize past the bytes", sizeof(good) + 8, 40, sizeof(good), false},
        {"FormatSize below a format", sizeof(KSDATAFORMAT), 40, sizeof(good), false},
        {"bitmap header past FormatSize", sizeof(good), 48, sizeof(good), false},
        {"bitmap header too short", sizeof(good), 12, sizeof(good), false},
    };
    for (const Case& c : cases) {
        KS_DATAFORMAT_VIDEOINFOHEADER f = good;
        f.DataFormat.FormatSize = c.formatSize;
        f.VideoInfoHeader.bmiHeader.biSize = c.biSize;
        host::VideoFormat out;
        // The byte count passed is the claimed length, so the row with one byte less tests the
        // check without needing a shorter buffer.
        EXPECT_EQ(host::VideoFormat::FromBytes(&f, c.bytes, &out), c.ok) << c.what;
        // A refused format must leave the output empty, not partly filled.
        EXPECT_EQ(out.Empty(), !c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(out.Width(), 320);
        }
    }
}

}  // namespace
