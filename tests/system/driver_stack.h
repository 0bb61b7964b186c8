// The real driver on the emulated camera, driven through the host's capture
// client as a user's program drives it: the installation (registry content
// and a system root holding the setting texts and code images), the driver
// loaded through its DriverEntry, the camera plugged in and started, pins
// opened with published formats, frames taken, and at the end stop, removal
// and unload with the verifier's reports.
//
// The platform clock runs fast (no test waits in real seconds); everything
// that is timed in the driver (the 5 s still wait, frame periods) is timed
// on that clock.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/classlayer/classcontext.h"
#include "driver/imagelib/imglibcontext.h"
#include "driver/minidriver/minidriver.h"
#include "emulator/camera.h"
#include "emulator/forwardingmodel.h"
#include "host/host.h"
#include "platform/files/files.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "platform/registry/registry.h"

namespace drivertest {

using platform::clock::kTicksPerMillisecond;
using platform::clock::kTicksPerSecond;
using usbsim::BusSpeed;
namespace fs = std::filesystem;

// The platform clock's speed for streaming tests. Above it the bus outruns
// the register path: at every 52nd empty packet the framing queues a
// register write, and a flood of them keeps the frame thread's own register
// writes (the library's control loops) waiting on the register access's
// 5 ms polls, so frames stop coming.
constexpr double kStreamingSpeed = 4.0;

// The registry content of the installation and a system root with the files
// at their places. The registry is the process-wide store: one installation
// at a time.
class Installation {
public:
    Installation()
    {
        platform::registry::Clear();
        auto r = platform::registry::LoadRegFile("data/lumacap.reg");
        EXPECT_TRUE(r.ok) << r.message;
        root_ = fs::temp_directory_path() /
                ("lumacap-driver-" + std::to_string(::getpid()) + "-" + std::to_string(Next()));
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
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    // A file in this installation's private folder.
    std::string File(const std::string& name) const { return (root_ / name).string(); }

private:
    static int Next()
    {
        static std::atomic<int> n{0};
        return n++;
    }
    fs::path root_;
};

// Collects verifier violations for the scope and reports each as a failure.
class VerifierWatch {
public:
    VerifierWatch()
    {
        previous_ =
            platform::verifier::SetViolationHandler([this](const platform::verifier::Violation& v) {
                std::lock_guard<std::mutex> lock(mutex_);
                violations_.push_back(v.rule + ": " + v.detail);
            });
    }
    ~VerifierWatch()
    {
        platform::verifier::SetViolationHandler(previous_);
        for (const std::string& v : violations_) ADD_FAILURE() << v;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> violations_;
    platform::verifier::ViolationHandler previous_;
};

inline emulator::CameraOptions CameraAt(BusSpeed speed, const char* scene = "natural",
                                        double light = 1.0)
{
    emulator::CameraOptions o;
    o.speed = speed;
    o.scene = scene;
    o.light = light;
    return o;
}

// Forwards everything to the camera and, while Recording, notes the bus
// (micro)frame at which the camera began each frame it sent.
class FrameStartTap : public emulator::ForwardingModel {
public:
    explicit FrameStartTap(emulator::Camera& camera) : ForwardingModel(camera), camera_(camera) {}
    usbsim::TransferOutcome IsochronousIn(uint8_t endpoint, uint64_t interval, uint8_t* buffer,
                                          uint32_t maxLength) override
    {
        usbsim::TransferOutcome r = camera_.IsochronousIn(endpoint, interval, buffer, maxLength);
        if (recording && endpoint == emulator::kVideoEndpoint) {
            const uint64_t started = camera_.Counters().framesStarted;
            std::lock_guard<std::mutex> lock(mutex_);
            if (started != framesStarted_) starts_.push_back(interval);
            framesStarted_ = started;
        }
        return r;
    }

    std::vector<uint64_t> TakeStarts()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<uint64_t> s = std::move(starts_);
        starts_.clear();
        return s;
    }
    std::atomic<bool> recording{false};

private:
    emulator::Camera& camera_;
    std::mutex mutex_;  // guards the two fields below
    std::vector<uint64_t> starts_;
    uint64_t framesStarted_ = 0;
};

// The driver loaded, one camera plugged and started. Destruction stops the
// device, unplugs it and unloads the driver, checking that nothing of the
// driver's pool is left at either point. With `expectStart` false a start
// that fails is no failure (fault campaigns): `started` and `startStatus`
// tell.
class DriverStack {
public:
    explicit DriverStack(const emulator::CameraOptions& options, bool expectStart = true)
        : camera(options), tap(camera)
    {
        EXPECT_EQ(host::Driver::Load(DriverEntry, {}, &driver), STATUS_SUCCESS);
        if (driver == nullptr) return;
        EXPECT_EQ(host::CameraDevice::Plug(*driver, tap, {}, &device), STATUS_SUCCESS);
        if (device == nullptr) return;
        startStatus = device->Start();
        started = startStatus == STATUS_SUCCESS;
        if (expectStart) {
            EXPECT_TRUE(started);
        }
    }
    ~DriverStack()
    {
        if (device != nullptr) {
            if (device->Started() && !device->Removed()) {
                EXPECT_EQ(device->Stop(), STATUS_SUCCESS);
            }
            device.reset();
            EXPECT_EQ(host::CameraDevice::LastRemovalLeaks(), 0u);
        }
        driver.reset();
        EXPECT_EQ(host::Driver::LastUnloadLeaks(), 0u);
    }
    DriverStack(const DriverStack&) = delete;
    DriverStack& operator=(const DriverStack&) = delete;

    // The device's minidriver context (for looking, not for driving).
    MinidriverContext* Context()
    {
        return MinidriverContextOf(
            static_cast<ClassDeviceContext*>(device->StreamClass().HwDeviceExtension()));
    }

    // The published video ranges of the capture stream.
    std::vector<const host::DataRange*> Ranges() const
    {
        std::vector<const host::DataRange*> out;
        if (device->Description().streams.empty()) return out;
        for (const host::DataRange& r : device->Description().streams[0].ranges)
            if (r.Video() != nullptr) out.push_back(&r);
        return out;
    }
    const host::DataRange* Range(const std::string& subtype, LONG width, LONG height) const
    {
        for (const host::DataRange* r : Ranges()) {
            const KS_BITMAPINFOHEADER& b = r->Video()->VideoInfoHeader.bmiHeader;
            if (r->Subtype() == subtype && b.biWidth == width && b.biHeight == height) return r;
        }
        return nullptr;
    }

    // Opens the capture pin with `range` at `interval` (0: the range's own),
    // keeps `depth` reads queued and runs it.
    NTSTATUS Run(const host::DataRange& range, LONGLONG interval = 0, ULONG depth = 4)
    {
        format = host::VideoFormat::FromRange(*range.Video(), interval);
        NTSTATUS status = device->OpenPin(0, format, {}, &pin);
        if (!NT_SUCCESS(status)) return status;
        status = pin->StartReads({.depth = depth});
        if (!NT_SUCCESS(status)) return status;
        return pin->SetState(KSSTATE_RUN);
    }

    // The next `count` completed reads (fewer when they stop coming).
    std::vector<host::Frame> Take(size_t count,
                                  platform::clock::Ticks timeout = 5 * kTicksPerSecond)
    {
        std::vector<host::Frame> frames;
        while (frames.size() < count) {
            host::Frame f;
            if (pin->NextFrame(&f, timeout) != STATUS_SUCCESS) break;
            frames.push_back(std::move(f));
        }
        return frames;
    }

    // The next `count` delivered pictures. A read the minidriver completes
    // without a picture (a frame the library refused, e.g. one cut short
    // when a loaded machine polls late) is a drop, not a picture: it is
    // skipped, up to `count` drops in all.
    std::vector<host::Frame> TakeDelivered(size_t count,
                                           platform::clock::Ticks timeout = 5 * kTicksPerSecond)
    {
        std::vector<host::Frame> frames;
        size_t drops = 0;
        while (frames.size() < count && drops <= count) {
            host::Frame f;
            if (pin->NextFrame(&f, timeout) != STATUS_SUCCESS) break;
            if (f.status == STATUS_SUCCESS && !f.data.empty()) {
                frames.push_back(std::move(f));
            } else {
                ++drops;
            }
        }
        return frames;
    }

    // STOP and close.
    void Close()
    {
        if (pin == nullptr) return;
        EXPECT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
        pin.reset();
    }

    emulator::Camera camera;
    FrameStartTap tap;
    std::unique_ptr<host::Driver> driver;
    std::unique_ptr<host::CameraDevice> device;
    std::unique_ptr<host::Pin> pin;
    host::VideoFormat format;
    bool started = false;
    NTSTATUS startStatus = STATUS_PENDING;
};

// What the image library was asked and answered, through its tracing hook:
// every format request and every frame (the raw bytes and the three control
// arrays as they went in, the picture and the result as they came out, and
// the statistics the control loops then saw). Install before the driver
// loads, remove after it unloaded (the hook is one global).
struct LibraryFrame {
    std::vector<uint8_t> raw;
    std::vector<ControlDescription> procAmp, cameraControl, custom;
    LONG result = 0;
    std::vector<uint8_t> picture;
    LONG meanY = 0;
};

class LibraryRecorder {
public:
    LibraryRecorder() { ImgLibSetTraceHook(&Hook, this); }
    ~LibraryRecorder() { ImgLibSetTraceHook(nullptr, nullptr); }
    LibraryRecorder(const LibraryRecorder&) = delete;
    LibraryRecorder& operator=(const LibraryRecorder&) = delete;

    std::vector<LibraryFormatRequest> Formats() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return formats_;
    }
    std::vector<LibraryFrame> Frames() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    size_t FrameCount() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_.size();
    }
    // Keep the pictures and raw frames (replay), or only results and
    // statistics (long runs).
    void KeepBytes(bool keep) { keepBytes_ = keep; }

private:
    static void Hook(PVOID context, const ImgLibTraceEvent* e)
    {
        auto* self = static_cast<LibraryRecorder*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (e->Call == ImgLibTraceSetFormat && e->Phase == ImgLibTraceEnter && e->Request) {
            self->formats_.push_back(*e->Request);
        }
        if (e->Call != ImgLibTraceProcessFrame) return;
        if (e->Phase == ImgLibTraceEnter) {
            LibraryFrame f;
            if (self->keepBytes_ && e->Raw != nullptr && e->RawLength > 0)
                f.raw.assign(e->Raw, e->Raw + e->RawLength);
            f.procAmp.assign(e->ProcAmp, e->ProcAmp + 9);
            f.cameraControl.assign(e->CameraControl, e->CameraControl + 7);
            f.custom.assign(e->Custom, e->Custom + 20);
            self->pending_ = std::move(f);
            return;
        }
        LibraryFrame f = std::move(self->pending_);
        f.result = e->Result;
        if (self->keepBytes_ && e->Result != 0 && e->Picture != nullptr)
            f.picture.assign(e->Picture, e->Picture + e->PictureBytes);
        if (e->Handle != nullptr && e->Handle->Context != nullptr)
            f.meanY = e->Handle->Context->Statistics.MeanY;
        self->frames_.push_back(std::move(f));
    }

    mutable std::mutex mutex_;  // guards everything below
    std::vector<LibraryFormatRequest> formats_;
    std::vector<LibraryFrame> frames_;
    LibraryFrame pending_;
    std::atomic<bool> keepBytes_{true};
};

// Mean of the bytes at `step` intervals from `offset` (luma of packed or
// planar pictures, or one colour of RGB24).
inline double MeanOf(const std::vector<uint8_t>& data, size_t offset, size_t step, size_t count)
{
    double sum = 0;
    size_t n = 0;
    for (size_t i = offset; i < data.size() && n < count; i += step, ++n) sum += data[i];
    return n == 0 ? 0 : sum / double(n);
}

// Mean luma of an I420 picture.
inline double LumaOfI420(const host::Frame& f, LONG width, LONG height)
{
    return MeanOf(f.data, 0, 1, size_t(width) * size_t(height));
}

}  // namespace drivertest
