// The capture client driving the real driver on the emulated camera, as the
// lumacap tool does: DriverEntry, plug, start, the published ranges and the
// frame rates, intersection, a pin opened with the format, RUN, frames with
// their stream header and frame information, STOP, close, stop, unload, with
// the verifier on and nothing left in the pool.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>

#include "driver/minidriver/minidriver.h"
#include "emulator/camera.h"
#include "host/host.h"
#include "platform/files/files.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "platform/registry/registry.h"

namespace {

using platform::clock::kTicksPerSecond;
namespace fs = std::filesystem;

// The installation: the registry content and a system root with the setting
// texts and code images at their places.
class Installation {
public:
    Installation()
    {
        platform::registry::Clear();
        auto r = platform::registry::LoadRegFile("data/lumacap.reg");
        EXPECT_TRUE(r.ok) << r.message;
        root_ = fs::temp_directory_path() / ("lumacap-host-" + std::to_string(::getpid()));
        fs::create_directories(root_ / "System");
        fs::create_directories(root_ / "system32" / "drivers");
        for (const char* text : {"S10H1201.csr", "S10F1201.csr"})
            fs::copy_file(fs::path("data") / text, root_ / "System" / text,
                          fs::copy_options::overwrite_existing);
        for (const char* code : {"C10H1201.bin", "C10F1201.bin"})
            fs::copy_file(fs::path("data") / code, root_ / "system32" / "drivers" / code,
                          fs::copy_options::overwrite_existing);
        platform::files::SetSystemRoot(root_.string());
    }
    ~Installation()
    {
        platform::files::SetSystemRoot("");
        platform::registry::Clear();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

private:
    fs::path root_;
};

TEST(HostRealDriver, CapturesFramesThroughTheWholeDriver)
{
    std::vector<std::string> violations;
    auto previous =
        platform::verifier::SetViolationHandler([&](const platform::verifier::Violation& v) {
            violations.push_back(v.rule + ": " + v.detail);
        });
    // Fast enough to keep the test short, slow enough that the emulated
    // camera and the image library keep up with the bus on a loaded machine
    // (past that, frames are dropped for want of CPU, not by the driver).
    platform::clock::ScopedSpeed fast(4);
    {
        Installation installation;
        emulator::CameraOptions options;
        options.speed = usbsim::BusSpeed::High;
        emulator::Camera camera(options);
        std::unique_ptr<host::Driver> driver;
        ASSERT_EQ(host::Driver::Load(DriverEntry, {}, &driver), STATUS_SUCCESS);
        std::unique_ptr<host::CameraDevice> device;
        ASSERT_EQ(host::CameraDevice::Plug(*driver, camera, {}, &device), STATUS_SUCCESS);
        ASSERT_EQ(device->Start(), STATUS_SUCCESS);

        ASSERT_EQ(device->Description().streams.size(), 1u);
        const host::StreamDescription& s = device->Description().streams[0];
        EXPECT_EQ(s.VideoRanges().size(), 15u);
        const host::DataRange* vga = nullptr;
        for (const host::DataRange& r : s.ranges) {
            if (r.Video() != nullptr && r.Subtype() == "I420" &&
                r.Video()->VideoInfoHeader.bmiHeader.biWidth == 640)
                vga = &r;
        }
        ASSERT_NE(vga, nullptr);
        std::vector<LONGLONG> intervals;
        EXPECT_EQ(device->GetFrameRates(0, 0, {640, 480}, &intervals).status, STATUS_SUCCESS);
        EXPECT_FALSE(intervals.empty());

        // The typed requests and the driver's handlers agree on every layout.
        host::ControlValue brightness;
        EXPECT_EQ(device->GetVideoProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, &brightness).status,
                  STATUS_SUCCESS);
        KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S info{};
        ASSERT_EQ(device->GetCompressionInfo(&info).status, STATUS_SUCCESS);
        LONG quality = -1;
        ASSERT_EQ(device->GetCompression(KSPROPERTY_VIDEOCOMPRESSION_QUALITY, &quality).status,
                  STATUS_SUCCESS);
        EXPECT_EQ(quality, info.DefaultQuality);
        EXPECT_EQ(device->SetQuality(quality).status, STATUS_SUCCESS);
        ULONG caps = 1;
        EXPECT_EQ(device->GetVideoControlCaps(0, &caps).status, STATUS_SUCCESS);
        EXPECT_EQ(caps, 0u);
        std::vector<uint8_t> bufferSize;
        host::PropertyResult sizes = device->CustomCommand(KSPROPERTY_TYPE_GET, 61, bufferSize);
        EXPECT_EQ(sizes.status, STATUS_SUCCESS);
        EXPECT_EQ(sizes.bytesReturned, 32u);

        host::VideoFormat format;
        ASSERT_EQ(device->Intersect(0, *vga, &format), STATUS_SUCCESS);
        EXPECT_EQ(format.ImageSize(), 640u * 480 * 3 / 2);
        std::unique_ptr<host::Pin> pin;
        ASSERT_EQ(device->OpenPin(0, format, {}, &pin), STATUS_SUCCESS);
        KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S rate{};
        ASSERT_EQ(device->GetActualFrameRate(0, 0, {640, 480}, &rate).status, STATUS_SUCCESS);
        EXPECT_EQ(rate.CurrentActualFrameRate, format.AvgTimePerFrame());
        KSALLOCATOR_FRAMING framing{};
        ASSERT_EQ(pin->AllocatorFraming(&framing).status, STATUS_SUCCESS);
        EXPECT_EQ(framing.Frames, 5u);
        EXPECT_EQ(framing.FrameSize, format.ImageSize());
        ASSERT_EQ(pin->StartReads({.depth = 4}), STATUS_SUCCESS);
        ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);

        std::vector<host::Frame> frames;
        while (frames.size() < 12) {
            host::Frame f;
            ASSERT_EQ(pin->NextFrame(&f, 20 * kTicksPerSecond), STATUS_SUCCESS)
                << frames.size() << " frames";
            frames.push_back(std::move(f));
        }
        // Stopping the reads while running: the reads the driver holds come
        // back through its cancel routine (or with the frame in progress).
        pin->StopReads();
        EXPECT_EQ(pin->ReadsOutstanding(), 0u);
        for (host::Frame f; pin->NextFrame(&f, 0) == STATUS_SUCCESS;) {
            EXPECT_TRUE(f.status == STATUS_SUCCESS || f.status == STATUS_CANCELLED)
                << std::hex << f.status;
        }
        host::Frame none;
        EXPECT_EQ(pin->NextFrame(&none, 0), STATUS_NO_MORE_ENTRIES);
        ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        size_t pictures = 0;
        LONGLONG lastTime = -1;
        for (const host::Frame& f : frames) {
            EXPECT_TRUE(f.status == STATUS_SUCCESS || f.status == STATUS_CANCELLED)
                << std::hex << f.status;
            if (f.status != STATUS_SUCCESS || f.data.empty()) continue;
            ++pictures;
            EXPECT_EQ(f.data.size(), format.ImageSize());
            EXPECT_TRUE(f.hasFrameInfo);
            EXPECT_TRUE(f.TimeValid());
            EXPECT_GE(f.PresentationTime(), lastTime);
            lastTime = f.PresentationTime();
        }
        EXPECT_GE(pictures, 8u);
        EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
        EXPECT_EQ(device->Stop(), STATUS_SUCCESS);
        device.reset();
        EXPECT_EQ(host::CameraDevice::LastRemovalLeaks(), 0u);
        driver.reset();
        EXPECT_EQ(host::Driver::LastUnloadLeaks(), 0u);
    }
    platform::verifier::SetViolationHandler(previous);
    for (const std::string& v : violations) ADD_FAILURE() << v;
}

}  // namespace
