// `lumacap emulator-frames`: what the emulated camera sends, without the
// driver. Programs the camera as the driver would (code image download,
// configuration, streaming setting, the capture registers of the chosen
// mode), cuts the isochronous stream at its zero-length packets and writes
// every frame as the image library receives it (the stored frame without the
// first packet's 4-byte header) to DIR/frame-NNNN.bin.
//
// Long runs show a progress line on a terminal. Ctrl-C (or SIGTERM) stops at
// the next frame boundary: the frames written so far stay, and the summary
// says how many. A run whose frames would not fit the free disk space (told
// from the first frame's size) is refused unless --force is given.
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/camera.h"
#include "emulator/codeimage.h"
#include "emulator/pngimage.h"
#include "tools/lumacap/command.h"

namespace lumacap {
namespace {

// Turns the parsed options into a programmed camera, and its packet stream into numbered frame
// files. SetupEmulatorFrames binds the options to one shared argument block and returns a runner
// that hands it to Run. Run checks the arguments, picks the picture, downloads and starts the code
// image, writes the capture registers, and only then polls the video endpoint; that order matters,
// because each stage builds on the one before. All control writes pass through Vendor, and g_stop
// is the one variable shared with the signal handler.
struct EmulatorFramesArgs {
    std::string bus = "high";
    std::string mode = "compressed";
    std::string scene = "orientation";
    std::string image;
    double light = 1.0;
    // Unset means Run picks the level from the bus speed; an explicit 0 is a real level and is
    // kept.
    std::optional<int> compressionLevel;
    bool force = false;
    int count = 1;
    int shutter = 250;
    int gain = 32;
    uint32_t seed = 1;
    std::string out;
};

// Runs of at least this many frames show a progress line (on a terminal).
constexpr int kProgressMinFrames = 50;

// A volatile sig_atomic_t is a type a signal handler may portably write. The packet loop tests it
// on each pass, so a frame still being collected when it is set is dropped, not written short.
volatile sig_atomic_t g_stop = 0;

// Only sets the flag: stdio and file work are not permitted inside an asynchronous signal handler,
// so Run does the reporting after its loop.
void OnStopSignal(int)
{
    g_stop = 1;
}

// Whether `count` frames of about `frameBytes` each fit the free space of
// the folder `dir` (with a little room for the folder's own records).
bool FitsOnDisk(const std::string& dir, size_t frameBytes, int count)
{
    struct statvfs fs;
    if (statvfs(dir.c_str(), &fs) != 0) return true;  // cannot tell: let the writes say
    // f_bavail counts the blocks an unprivileged process may use, in units of f_frsize. Widening
    // before the multiplication keeps the product from overflowing a narrower type.
    const unsigned long long available = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    // The extra 4096 bytes are added per frame, so 100 frames of 300000 bytes need 304096 * 100 =
    // 30409600 bytes. The count must be positive here, which Run has already checked.
    const unsigned long long needed = (static_cast<unsigned long long>(frameBytes) + 4096) * count;
    return needed <= available;
}

// Sends one vendor request to the device with an OUT data stage (request type 0x40) and reports
// whether it succeeded. The data is taken by value so that Control gets a writable buffer, and its
// size must fit the 16-bit length field.
bool Vendor(emulator::Camera& cam, uint16_t command, uint16_t index, std::vector<uint8_t> data)
{
    usbsim::SetupPacket s{0x40, emulator::kVendorRequest, command, index, uint16_t(data.size())};
    return cam.Control(s, data.data()).status == usbsim::kUsbdSuccess;
}

// Bad arguments throw UsageError before any camera or folder exists; later failures print a
// message and return kExitFailure.
int Run(const EmulatorFramesArgs& a)
{
    if (a.bus != "high" && a.bus != "full") throw UsageError("--bus must be high or full");
    if (a.mode != "raw" && a.mode != "compressed")
        throw UsageError("--mode must be raw or compressed");
    const bool high = a.bus == "high";
    const bool raw = a.mode == "raw";
    if (raw && !high)
        throw UsageError("raw frames need --bus high: they do not fit a full-speed frame period");
    // The upper bound also keeps a.count + 2 within int and the file name within its 32-byte
    // buffer.
    if (a.count < 1 || a.count > 100000) throw UsageError("--count must be 1 .. 100000");
    if (a.compressionLevel && (*a.compressionLevel < 0 || *a.compressionLevel > 255)) {
        throw UsageError("--compression-level must be 0 .. 255");
    }
    // These ranges match what the sensor writes below can carry: the shutter fills a 16-bit value,
    // and the gain is held to 8 bits.
    if (a.shutter < 0 || a.shutter > 65535 || a.gain < 0 || a.gain > 255)
        throw UsageError("--shutter must be 0 .. 65535 and --gain 0 .. 255");
    // The finiteness test is needed because NaN < 0 is false, so NaN would pass the second test
    // alone.
    if (!std::isfinite(a.light) || a.light < 0)
        throw UsageError("--light must be a finite number >= 0 (1.0 = an ordinary room)");

    emulator::CameraOptions o;
    o.speed = high ? usbsim::BusSpeed::High : usbsim::BusSpeed::Full;
    o.light = a.light;
    o.noiseSeed = a.seed;
    if (!a.image.empty()) {
        auto img = std::make_shared<emulator::Image>();
        std::string error;
        if (!emulator::ReadPng(a.image, *img, error)) {
            std::fprintf(stderr, "lumacap: cannot read %s: %s\n", a.image.c_str(), error.c_str());
            return kExitFailure;
        }
        o.image = img;
    } else {
        // The probe picture is rendered only to find out whether the scene name is known; the
        // camera is given the name, not these pixels.
        emulator::Image probe;
        if (!emulator::RenderScene(a.scene, probe)) {
            std::string names;
            for (const auto& n : emulator::SceneNames()) names += " " + n;
            throw UsageError("unknown scene " + a.scene + "; scenes:" + names);
        }
        o.scene = a.scene;
    }
    emulator::Camera cam(o);

    // Bring-up as the driver does it: code image, then the capture setup.
    auto code = emulator::StandardCodeImage(high);
    // The byte offset of each chunk travels in the 16-bit index field, and std::min shortens the
    // last chunk to whatever is left.
    for (size_t off = 0; off < code.size(); off += emulator::kFirmwareChunkMax) {
        size_t end = std::min(code.size(), off + emulator::kFirmwareChunkMax);
        Vendor(cam, emulator::kCmdFirmwareChunk, uint16_t(off),
               std::vector<uint8_t>(code.begin() + off, code.begin() + end));
    }
    if (!Vendor(cam, emulator::kCmdFirmwareStart, 0, {0})) {
        std::fprintf(stderr, "lumacap: the camera refused its code image\n");
        return kExitFailure;
    }
    cam.SetConfiguration(1);
    // Alternate setting 1 is the same 1 passed to VideoPacketSize below, so the two must change
    // together.
    cam.SetInterface(0, 1);
    auto asic = [&](uint16_t reg, uint8_t v) { Vendor(cam, emulator::kCmdAsicWrite, reg, {v}); };
    // The index carries the register number in its high byte and the bus address in its low byte.
    // The value goes high byte first: a shutter of 250 (0x00FA) is sent as 00 FA.
    auto sensor = [&](uint8_t reg, uint16_t v) {
        Vendor(cam, emulator::kCmdSensorWrite, uint16_t(reg << 8 | emulator::kSensorBusAddress),
               {uint8_t(v >> 8), uint8_t(v)});
    };
    asic(0x8100, 0x11);
    asic(0x806A, raw ? 0x00 : 0x0F);
    asic(0x8180, 0x09);
    asic(0x8181, 0x00);
    // The optional is tested for presence, not for its value, so a level of 0 is sent as given.
    asic(0x8163, uint8_t(a.compressionLevel ? *a.compressionLevel : (high ? 54 : 127)));
    sensor(0x09, uint16_t(a.shutter));
    sensor(0x35, uint16_t(a.gain));

    std::error_code ec;
    std::filesystem::create_directories(a.out, ec);
    if (ec) {
        std::fprintf(stderr, "lumacap: cannot create %s: %s\n", a.out.c_str(),
                     ec.message().c_str());
        return kExitFailure;
    }
    const uint32_t packetSize = emulator::VideoPacketSize(o.speed, 1);
    std::vector<uint8_t> buf(packetSize), frame;
    // seenGap stays true after the first empty packet, while collecting is true only between a
    // frame's first packet and the gap that ends it.
    bool seenGap = false, collecting = false;
    int written = 0;
    const bool progress = a.count >= kProgressMinFrames && isatty(STDERR_FILENO) == 1;
    // Cleared before the handlers are installed, so a signal arriving just afterwards is not lost.
    g_stop = 0;
    signal(SIGINT, OnStopSignal);
    signal(SIGTERM, OnStopSignal);
    // Bounds the loop even if the camera never completes a frame. High speed has 8000 microframes
    // a second and full speed 1000 frames, so one frame at high speed allows 3 * 8000 = 24000
    // polls.
    const uint64_t limit =
        uint64_t(a.count + 2) * (high ? 8000 : 1000);  // a second per frame at most
    for (uint64_t f = 0; f < limit && written < a.count && !g_stop; ++f) {
        auto r = cam.IsochronousIn(emulator::kVideoEndpoint, f, buf.data(), packetSize);
        // An empty packet ends the current frame. Further empty packets in the same gap write
        // nothing, because collecting is already false.
        if (r.length == 0) {
            if (collecting) {
                // The frame size is known only once the first frame is complete, so the space
                // check waits until here and runs before any file is opened.
                if (written == 0 && !a.force && !FitsOnDisk(a.out, frame.size(), a.count)) {
                    std::fprintf(stderr,
                                 "lumacap: %d frames of about %zu bytes would not fit the free "
                                 "space of %s; nothing was written (--force writes anyway)\n",
                                 a.count, frame.size(), a.out.c_str());
                    return kExitFailure;
                }
                char name[32];
                std::snprintf(name, sizeof name, "frame-%04d.bin", written);
                std::ofstream file(std::filesystem::path(a.out) / name, std::ios::binary);
                file.write(reinterpret_cast<const char*>(frame.data()),
                           std::streamsize(frame.size()));
                // Closing flushes the buffered bytes, so the test that follows also catches errors
                // that appear only at that point, such as a full disk.
                file.close();
                if (!file) {
                    if (progress) std::fputs("\r\033[K", stderr);
                    std::fprintf(stderr,
                                 "lumacap: cannot write %s; %d frame(s) written before it\n", name,
                                 written);
                    return kExitFailure;
                }
                ++written;
                if (progress) {
                    std::fprintf(stderr, "\rlumacap: %d/%d frames", written, a.count);
                    std::fflush(stderr);
                }
            }
            frame.clear();
            collecting = false;
            seenGap = true;
            continue;
        }
        if (!seenGap) continue;  // the first frame began before we listened
        collecting = true;
        // The header is dropped from every packet, not just the first. A packet holding nothing
        // but its header adds no bytes, yet still marks a frame as begun.
        frame.insert(frame.end(), buf.begin() + emulator::kPacketHeaderBytes,
                     buf.begin() + r.length);
    }
    // With the default actions back, a further Ctrl-C ends the process at once instead of setting
    // a flag nobody polls.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    if (progress) std::fputs("\r\033[K", stderr);
    auto counters = cam.Counters();
    if (g_stop) {
        std::fprintf(stderr, "lumacap: interrupted: %d of %d frame(s) written to %s\n", written,
                     a.count, a.out.c_str());
        return kExitFailure;
    }
    std::printf("%d frame(s) written to %s (%s speed, %s), %llu cut short\n", written,
                a.out.c_str(), a.bus.c_str(), a.mode.c_str(),
                static_cast<unsigned long long>(counters.framesCut));
    // If the poll limit ran out first, the summary is still printed but the exit code reports
    // failure.
    return written == a.count ? kExitOk : kExitFailure;
}

CommandRunner SetupEmulatorFrames(CLI::App& sub)
{
    // CLI11 fills these fields while parsing, after this function has returned. The shared pointer
    // captured by the runner keeps them alive until Run reads them.
    auto args = std::make_shared<EmulatorFramesArgs>();
    sub.add_option("--bus", args->bus, "Bus speed: high or full")->capture_default_str();
    sub.add_option("--mode", args->mode, "raw (Bayer) or compressed")->capture_default_str();
    auto* scene = sub.add_option("--scene", args->scene, "Built-in scene")->capture_default_str();
    auto* image = sub.add_option("--image", args->image, "PNG picture to film (scaled to 640x480)");
    // The parser rejects the two options together, so Run can simply test for an image first.
    scene->excludes(image);
    sub.add_option("--light", args->light, "Scene light, 1.0 = an ordinary room")
        ->capture_default_str();
    sub.add_option("--compression-level", args->compressionLevel,
                   "Compression level 0 .. 255 (register 0x8163); default 54 at high, 127 at full "
                   "speed")
        ->check(StrictInteger());
    sub.add_option("--count", args->count, "Number of frames")
        ->check(StrictInteger())
        ->capture_default_str();
    sub.add_option("--shutter", args->shutter, "Sensor shutter in rows")
        ->check(StrictInteger())
        ->capture_default_str();
    sub.add_option("--gain", args->gain, "Sensor gain code")
        ->check(StrictInteger())
        ->capture_default_str();
    sub.add_option("--seed", args->seed, "Noise seed")
        ->check(StrictInteger())
        ->capture_default_str();
    sub.add_flag("--force", args->force, "Write the frames even if they would not fit the disk");
    sub.add_option("--out", args->out, "Output folder")->required();
    return [args] { return Run(*args); };
}

LUMACAP_COMMAND(emulatorFramesCommand, "emulator-frames",
                "Write the frames the emulated camera sends, as the image library receives them",
                SetupEmulatorFrames);

}  // namespace
}  // namespace lumacap
