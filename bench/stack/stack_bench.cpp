// CPU per delivered 640x480 RGB24 picture of the camera class layer and the
// minidriver, against the image library's own CPU in the same run, with the
// real driver loaded by the host on the emulated camera at high speed (raw
// path). The peer of this benchmark is the image library itself.
//
// Where the time is taken (thread CPU clocks):
// - frame thread: the CPU between two entries into ImgLibProcessFrame is one
//   frame's cycle (frame queue, ProcessRawVideoFrame, completion with stream
//   header and frame information); the library's part is the CPU between
//   entry and return, seen through the facade's tracing hook.
// - bus thread: the host controller stand-in calls the camera and then the
//   class layer's isochronous completion (packet walk through the framing,
//   payload copies, resubmission). A tap in front of the camera takes the
//   camera's share out; what remains is counted for the stack, so the USB
//   stand-in's own scheduling is counted too (an upper bound).
// The pin's delivery thread (the capture client) and the DPC thread's 1 ms
// resubmit timers are not counted.
//
// Counters per delivered picture: library_us; frame_thread_us and its share
// of the library's (frame_thread_share_pct); bus_thread_upper_us (the bound
// above, dominated by the USB stand-in's own scheduling); and the driver's
// pool allocations per frame: all of them; the framing's
// register-kick work records; and everything else on the frame path, without
// the register writes (each is one control transfer with its own small
// allocation, by design).
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "driver/minidriver/minidriver.h"
#include "emulator/camera.h"
#include "emulator/forwardingmodel.h"
#include "host/host.h"
#include "platform/files/files.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "platform/registry/registry.h"

namespace {

namespace fs = std::filesystem;

int64_t ThreadCpuNanoseconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The frame thread's cycle and the library's part of it.
struct FrameThreadClock {
    std::atomic<int64_t> cycles{0};   // frame-thread CPU between consecutive entries
    std::atomic<int64_t> library{0};  // CPU inside ImgLibProcessFrame
    std::atomic<int64_t> frames{0};   // completed cycles
    int64_t lastEnter = -1;           // frame thread only
    int64_t enteredAt = 0;            // frame thread only
    std::atomic<bool> counting{false};

    static void Hook(PVOID context, const ImgLibTraceEvent* e)
    {
        if (e->Call != ImgLibTraceProcessFrame) return;
        auto* self = static_cast<FrameThreadClock*>(context);
        const int64_t now = ThreadCpuNanoseconds();
        if (e->Phase == ImgLibTraceEnter) {
            if (self->counting && self->lastEnter >= 0) {
                self->cycles += now - self->lastEnter;
                self->frames += 1;
            }
            self->lastEnter = now;
            self->enteredAt = now;
        } else if (self->counting) {
            self->library += now - self->enteredAt;
        }
    }
};

// In front of the camera: the bus thread's CPU spent in the camera, and the
// bus thread's CPU clock at its calls.
class CameraTap : public emulator::ForwardingModel {
public:
    explicit CameraTap(emulator::Camera& camera) : ForwardingModel(camera), camera_(camera) {}
    usbsim::TransferOutcome IsochronousIn(uint8_t endpoint, uint64_t interval, uint8_t* buffer,
                                          uint32_t maxLength) override
    {
        const int64_t in = ThreadCpuNanoseconds();
        usbsim::TransferOutcome r = camera_.IsochronousIn(endpoint, interval, buffer, maxLength);
        const int64_t out = ThreadCpuNanoseconds();
        if (counting) {
            if (firstSeen < 0) firstSeen = in;
            camera += out - in;
            lastSeen = out;
        }
        return r;
    }

    // Bus thread only while counting (the camera is called from it alone).
    std::atomic<bool> counting{false};
    int64_t firstSeen = -1;
    int64_t lastSeen = 0;
    int64_t camera = 0;

private:
    emulator::Camera& camera_;
};

class Installation {
public:
    Installation()
    {
        const fs::path data = LUMACAP_DATA_DIR;
        platform::registry::Clear();
        platform::registry::LoadRegFile((data / "lumacap.reg").string());
        root_ = fs::temp_directory_path() / ("lumacap-bench-" + std::to_string(::getpid()));
        fs::create_directories(root_ / "System");
        fs::create_directories(root_ / "system32" / "drivers");
        for (const char* text : {"S10H1201.csr", "S10F1201.csr"})
            fs::copy_file(data / text, root_ / "System" / text,
                          fs::copy_options::overwrite_existing);
        for (const char* code : {"C10H1201.bin", "C10F1201.bin"})
            fs::copy_file(data / code, root_ / "system32" / "drivers" / code,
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

// Register writes of the library's loops: their allocations are the register
// access's own (one per control transfer), not the frame path's.
bool IsRegisterAccessSite(const std::string& site)
{
    return site.find("registeraccess.cpp") != std::string::npos ||
           site.find("usbrequests.cpp") != std::string::npos;
}

void BM_StackPerFrame640x480(benchmark::State& state)
{
    // Real time: the frame period is the camera's, the work per frame is what
    // is measured.
    platform::clock::ScopedSpeed speed(1.0);
    Installation installation;
    FrameThreadClock frameClock;
    ImgLibSetTraceHook(&FrameThreadClock::Hook, &frameClock);
    {
        emulator::CameraOptions options;
        options.speed = usbsim::BusSpeed::High;
        options.scene = "natural";
        emulator::Camera camera(options);
        CameraTap tap(camera);
        std::unique_ptr<host::Driver> driver;
        std::unique_ptr<host::CameraDevice> device;
        std::unique_ptr<host::Pin> pin;
        if (host::Driver::Load(DriverEntry, {}, &driver) != STATUS_SUCCESS ||
            host::CameraDevice::Plug(*driver, tap, {}, &device) != STATUS_SUCCESS ||
            device->Start() != STATUS_SUCCESS) {
            state.SkipWithError("the driver did not start");
            ImgLibSetTraceHook(nullptr, nullptr);
            return;
        }
        const host::DataRange* vga = nullptr;
        for (const host::DataRange& r : device->Description().streams[0].ranges) {
            if (r.Video() != nullptr && r.Subtype() == "RGB24" &&
                r.Video()->VideoInfoHeader.bmiHeader.biWidth == 640)
                vga = &r;
        }
        host::VideoFormat format = host::VideoFormat::FromRange(*vga->Video());
        if (device->OpenPin(0, format, {}, &pin) != STATUS_SUCCESS ||
            pin->StartReads({.depth = 4}) != STATUS_SUCCESS ||
            pin->SetState(KSSTATE_RUN) != STATUS_SUCCESS) {
            state.SkipWithError("the pin did not run");
        } else {
            // Past the blank pictures and the first exposure steps.
            host::Frame frame;
            for (int i = 0; i < 10; ++i)
                pin->NextFrame(&frame, 5 * platform::clock::kTicksPerSecond);

            const platform::pool::Snapshot before = platform::pool::Take();
            frameClock.counting = true;
            tap.counting = true;
            int64_t delivered = 0;
            for (auto _ : state) {
                if (pin->NextFrame(&frame, 5 * platform::clock::kTicksPerSecond) !=
                    STATUS_SUCCESS) {
                    state.SkipWithError("no frame");
                    break;
                }
                if (frame.status == STATUS_SUCCESS) ++delivered;
                pin->Recycle(std::move(frame));
            }
            tap.counting = false;
            frameClock.counting = false;
            const platform::pool::Snapshot diff =
                platform::pool::Diff(before, platform::pool::Take());
            pin->SetState(KSSTATE_STOP);
            pin->Close();

            const int64_t frames = frameClock.frames.load();
            if (frames > 0 && delivered > 0) {
                const int64_t busThread =
                    tap.firstSeen >= 0 ? (tap.lastSeen - tap.firstSeen) - tap.camera : 0;
                const int64_t frameThread = frameClock.cycles - frameClock.library;
                const double library = double(frameClock.library) / double(frames);
                const double frameThreadPerFrame = double(frameThread) / double(frames);
                state.counters["library_us"] = library / 1000.0;
                state.counters["frame_thread_us"] = frameThreadPerFrame / 1000.0;
                state.counters["frame_thread_share_pct"] = 100.0 * frameThreadPerFrame / library;
                state.counters["bus_thread_upper_us"] =
                    double(busThread) / double(delivered) / 1000.0;
                uint64_t all = 0, kicks = 0, framePath = 0;
                auto tag = diff.byTag.find(LUMACAP_POOL_TAG);
                if (tag != diff.byTag.end()) all = tag->second.allocations;
                for (const auto& [site, counters] : diff.bySite) {
                    if (site.find("driver/") == std::string::npos || IsRegisterAccessSite(site))
                        continue;
                    // The framing's register-kick work records (one per 52
                    // empty packets, by design).
                    if (site.find("packetframing.cpp") != std::string::npos) {
                        kicks += counters.allocations;
                    } else {
                        framePath += counters.allocations;
                    }
                }
                state.counters["allocs_per_frame"] = double(all) / double(frames);
                state.counters["kick_records_per_frame"] = double(kicks) / double(frames);
                state.counters["frame_path_allocs_per_frame"] = double(framePath) / double(frames);
            }
        }
        pin.reset();
        device->Stop();
        device.reset();
        driver.reset();
    }
    ImgLibSetTraceHook(nullptr, nullptr);
}
BENCHMARK(BM_StackPerFrame640x480)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
