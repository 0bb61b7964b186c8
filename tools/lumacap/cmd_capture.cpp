// `lumacap capture`: pictures from the emulated camera through the whole
// driver, as a capture application gets them, into a Y4M, AVI, raw or PNG
// output (capturewriter.h), with a summary of what was delivered and lost.
//
// The run: arguments checked; the session opened (driver loaded, camera
// plugged and started); the format found among the published ranges and
// the rate among the frame intervals the driver offers for it; the --set
// controls applied (see ApplySettings); the outputs prepared; the capture
// pin opened, reads queued, RUN; pictures taken until the count or the
// duration is reached, Ctrl-C, a write error or the camera's loss; STOP,
// close; the outputs completed with what was captured; the session closed.
//
// Exit status: 0 all pictures captured; 1 failure (also a capture stopped
// by Ctrl-C or a write error: the output then holds what was captured);
// 2 usage; 3 the camera was lost (the output holds what was captured).
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/imagelib/imglib.h"
#include "emulator/forwardingmodel.h"
#include "host/host.h"
#include "platform/kernel/clock.h"
#include "tools/lumacap/capturewriter.h"
#include "tools/lumacap/command.h"
#include "tools/lumacap/controlnames.h"
#include "tools/lumacap/dumpraw.h"
#include "tools/lumacap/frameoutcome.h"
#include "tools/lumacap/session.h"
#include "tools/lumacap/usbtrace.h"

namespace lumacap {
namespace {

using platform::clock::kTicksPerMillisecond;
using platform::clock::kTicksPerSecond;
using platform::clock::Ticks;

volatile sig_atomic_t g_stop = 0;
void OnStopSignal(int)
{
    g_stop = 1;
}

int64_t ThreadCpuNanoseconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t ProcessCpuNanoseconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct CaptureOptions {
    std::string format;
    std::string size;
    std::optional<int> rate;
    std::optional<int64_t> count;
    std::optional<double> duration;
    std::string output;
    std::vector<std::string> sets;
    bool json = false;
    std::string dumpRaw;
    std::string usbTrace;
    // After this many pictures the device is suspended (D2) and resumed (D0)
    // once, and the capture goes on.
    std::optional<int64_t> suspendAfter;
    // Pictures let pass before the output starts: the image library
    // delivers black pictures for its first quarter second after a start.
    int64_t skip = 0;
};

struct Setting {
    const ControlName* control;
    LONG value;
    std::string text;
};

// ---------------------------------------------------------------------------
// The facade's tracing hook: the raw dump and the library's CPU
// ---------------------------------------------------------------------------

struct LibraryTap {
    RawDump* dump = nullptr;
    std::atomic<int64_t> libraryNs{0};  // frame-thread CPU inside ImgLibProcessFrame
    std::atomic<int64_t> calls{0};
    std::atomic<bool> counting{false};
    int64_t enteredAt = 0;  // frame thread only

    static VOID Hook(PVOID context, const ImgLibTraceEvent* e)
    {
        auto* self = static_cast<LibraryTap*>(context);
        if (e->Call == ImgLibTraceProcessFrame && e->Phase == ImgLibTraceReturn && self->counting) {
            self->libraryNs += ThreadCpuNanoseconds() - self->enteredAt;
            self->calls += 1;
        }
        if (self->dump != nullptr) RawDump::Hook(self->dump, e);
        // Taken last on entry so that the dump's copying is not counted.
        if (e->Call == ImgLibTraceProcessFrame && e->Phase == ImgLibTraceEnter)
            self->enteredAt = ThreadCpuNanoseconds();
    }
};

// In front of the camera: the CPU the emulated camera spends serving the
// bus (isochronous packets) and the requests (control transfers), on
// whichever thread calls it.
class CameraTap : public emulator::ForwardingModel {
public:
    explicit CameraTap(emulator::Camera& camera) : ForwardingModel(camera), camera_(camera) {}
    usbsim::TransferOutcome Control(const usbsim::SetupPacket& setup, uint8_t* data) override
    {
        const int64_t in = ThreadCpuNanoseconds();
        usbsim::TransferOutcome r = camera_.Control(setup, data);
        if (counting) cameraNs += ThreadCpuNanoseconds() - in;
        return r;
    }
    usbsim::TransferOutcome IsochronousIn(uint8_t endpoint, uint64_t interval, uint8_t* buffer,
                                          uint32_t maxLength) override
    {
        const int64_t in = ThreadCpuNanoseconds();
        usbsim::TransferOutcome r = camera_.IsochronousIn(endpoint, interval, buffer, maxLength);
        if (counting) cameraNs += ThreadCpuNanoseconds() - in;
        return r;
    }

    std::atomic<bool> counting{false};
    std::atomic<int64_t> cameraNs{0};

private:
    emulator::Camera& camera_;
};

// The hook is a process-wide global of the library: set before the driver
// loads, cleared after it unloaded (the session's lifetime is inside).
class ScopedTraceHook {
public:
    explicit ScopedTraceHook(LibraryTap* tap) { ImgLibSetTraceHook(&LibraryTap::Hook, tap); }
    ~ScopedTraceHook() { ImgLibSetTraceHook(nullptr, nullptr); }
    ScopedTraceHook(const ScopedTraceHook&) = delete;
    ScopedTraceHook& operator=(const ScopedTraceHook&) = delete;
};

// ---------------------------------------------------------------------------
// Arguments
// ---------------------------------------------------------------------------

PictureFormat ParseFormat(const std::string& text)
{
    if (text == "i420") return PictureFormat::I420;
    if (text == "yuy2") return PictureFormat::Yuy2;
    return PictureFormat::Rgb24;
}

std::optional<LONG> ParseLong(const std::string& text)
{
    if (text.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + text.size() || v < INT32_MIN || v > INT32_MAX)
        return std::nullopt;
    return LONG(v);
}

void ParseSize(const std::string& text, int* width, int* height)
{
    const size_t x = text.find('x');
    std::optional<LONG> w, h;
    if (x != std::string::npos) {
        w = ParseLong(text.substr(0, x));
        h = ParseLong(text.substr(x + 1));
    }
    if (!w || !h || *w <= 0 || *h <= 0)
        throw UsageError("--size " + text + ": expected WIDTHxHEIGHT, e.g. 640x480");
    *width = *w;
    *height = *h;
}

std::vector<Setting> ParseSettings(const std::vector<std::string>& texts)
{
    std::vector<Setting> settings;
    for (const std::string& t : texts) {
        const size_t eq = t.find('=');
        if (eq == std::string::npos) throw UsageError("--set " + t + ": expected NAME=VALUE");
        const std::string name = t.substr(0, eq);
        const ControlName* control = FindControl(name);
        if (control == nullptr)
            throw UsageError("--set " + t + ": unknown control '" + name +
                             "' (lumacap controls lists them)");
        const std::optional<LONG> value = ParseLong(t.substr(eq + 1));
        if (!value)
            throw UsageError("--set " + t + ": '" + t.substr(eq + 1) + "' is not a 32-bit integer");
        settings.push_back({control, *value, t});
    }
    return settings;
}

// The range of `control` (min, max) as the driver publishes or answers it;
// nullopt when it tells none.
std::optional<std::pair<LONG, LONG>> RangeOf(host::CameraDevice& device, const ControlName& control,
                                             const ControlReading& reading)
{
    if (control.set == ControlSet::Custom) {
        if (!NT_SUCCESS(reading.result.status)) return std::nullopt;
        return std::make_pair(reading.entry[3], reading.entry[4]);
    }
    const host::PropertyItemDescription* item = PublishedItem(device, control);
    if (item == nullptr) return std::nullopt;
    const std::optional<KSPROPERTY_STEPPING_LONG> s = item->Stepping();
    if (!s) return std::nullopt;
    return std::make_pair(LONG(s->Bounds.SignedMinimum), LONG(s->Bounds.SignedMaximum));
}

// ---------------------------------------------------------------------------
// The capture
// ---------------------------------------------------------------------------

// The image library's black picture (zero luma, or zero RGB): what it
// delivers while the camera settles after a start.
bool IsBlackPicture(const PictureGeometry& g, const uint8_t* data)
{
    const size_t pixels = size_t(g.width) * size_t(g.height);
    switch (g.format) {
        case PictureFormat::I420:
            return std::all_of(data, data + pixels, [](uint8_t v) { return v == 0; });
        case PictureFormat::Yuy2:
            for (size_t i = 0; i < pixels; ++i)
                if (data[2 * i] != 0) return false;
            return true;
        case PictureFormat::Rgb24:
            return std::all_of(data, data + 3 * pixels, [](uint8_t v) { return v == 0; });
    }
    return false;
}

struct Summary {
    uint64_t delivered = 0;
    uint64_t skipped = 0;        // pictures let pass by --skip
    uint64_t leadingBlank = 0;   // black pictures at the start of the output
    uint64_t noPicture = 0;      // completed with STATUS_CANCELLED: the library made no picture
    uint64_t badOrCut = 0;       // completed with success and no data
    uint64_t otherFailures = 0;  // completed with another status
    uint64_t neverReachedRequest = 0;
    bool neverReachedKnown = false;
    int64_t ksDropCount = 0;
    uint64_t suspends = 0;                       // --suspend-after: suspend and resume cycles done
    std::optional<int64_t> firstTime, lastTime;  // presentation times of the pictures, 100 ns
    double wallSeconds = 0;
    // CPU, nanoseconds.
    int64_t processNs = 0;
    int64_t libraryNs = 0;
    int64_t outputNs = 0;
    int64_t emulatorNs = 0;
    long peakRssKb = 0;
    std::string ending =
        "complete";  // complete | interrupted | device-lost | write-failed | stalled
    std::string output;
    std::string outputKind;

    double MeasuredFps() const
    {
        if (delivered < 2 || !firstTime || !lastTime || *lastTime <= *firstTime) return 0;
        return double(delivered - 1) * double(kTicksPerSecond) / double(*lastTime - *firstTime);
    }
};

std::string FormatDouble(double v, int digits)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

void PrintSummary(const Summary& s, bool json)
{
    const double perFrame = s.delivered ? 1.0 / double(s.delivered) / 1e6 : 0;
    // The driver's share: everything else of the process (class layer,
    // minidriver, the image library inside it, the USB and stream class
    // stand-ins, the host's delivery thread), without the camera and the
    // output writing.
    const int64_t driverNs = std::max<int64_t>(0, s.processNs - s.emulatorNs - s.outputNs);
    if (json) {
        std::string j =
            "{\"output\": " + JsonString(s.output) + ", \"kind\": \"" + s.outputKind +
            "\", \"ending\": \"" + s.ending + "\", \"frames\": " + std::to_string(s.delivered) +
            ", \"drops\": {\"noPicture\": " + std::to_string(s.noPicture) +
            ", \"badOrCut\": " + std::to_string(s.badOrCut) + ", \"neverReachedRequest\": " +
            (s.neverReachedKnown ? std::to_string(s.neverReachedRequest) : "null") +
            ", \"ksDropCount\": " + std::to_string(s.ksDropCount) +
            ", \"otherFailures\": " + std::to_string(s.otherFailures) +
            "}, \"suspends\": " + std::to_string(s.suspends) +
            ", \"fps\": " + FormatDouble(s.MeasuredFps(), 3) + ", \"firstPresentationTime\": " +
            (s.firstTime ? std::to_string(*s.firstTime) : "null") +
            ", \"lastPresentationTime\": " + (s.lastTime ? std::to_string(*s.lastTime) : "null") +
            ", \"timing\": {\"wallSeconds\": " + FormatDouble(s.wallSeconds, 3) +
            ", \"cpuMsPerFrame\": {\"process\": " +
            FormatDouble(double(s.processNs) * perFrame, 3) +
            ", \"emulator\": " + FormatDouble(double(s.emulatorNs) * perFrame, 3) +
            ", \"driver\": " + FormatDouble(double(driverNs) * perFrame, 3) +
            ", \"imageLibraryInDriver\": " + FormatDouble(double(s.libraryNs) * perFrame, 3) +
            ", \"outputWriting\": " + FormatDouble(double(s.outputNs) * perFrame, 3) +
            "}, \"peakRssKb\": " + std::to_string(s.peakRssKb) + "}}\n";
        std::fputs(j.c_str(), stdout);
        std::fflush(stdout);
        return;
    }
    std::fprintf(stderr, "lumacap capture: %" PRIu64 " frames delivered to %s (%s)\n", s.delivered,
                 s.output.c_str(), s.ending.c_str());
    std::fprintf(stderr,
                 "  drops: %" PRIu64 " without a picture from the library, %" PRIu64
                 " bad or cut, %s never reached a request, KS drop count %" PRId64 "\n",
                 s.noPicture, s.badOrCut,
                 s.neverReachedKnown ? std::to_string(s.neverReachedRequest).c_str() : "?",
                 s.ksDropCount);
    if (s.otherFailures)
        std::fprintf(stderr, "  %" PRIu64 " reads failed with another status\n", s.otherFailures);
    if (s.skipped) std::fprintf(stderr, "  %" PRIu64 " pictures let pass (--skip)\n", s.skipped);
    if (s.leadingBlank == s.delivered && s.delivered > 0)
        std::fprintf(stderr,
                     "  all %" PRIu64
                     " pictures are black (the camera settles after the start); --skip lets the "
                     "first pictures pass\n",
                     s.delivered);
    else if (s.leadingBlank)
        std::fprintf(stderr,
                     "  the first %" PRIu64
                     " pictures are black (the camera settles after the start); --skip %" PRIu64
                     " lets them pass\n",
                     s.leadingBlank, s.leadingBlank);
    std::fprintf(stderr, "  measured %.2f fps", s.MeasuredFps());
    if (s.firstTime)
        std::fprintf(stderr, "; presentation times %.4f s to %.4f s",
                     double(*s.firstTime) / kTicksPerSecond, double(*s.lastTime) / kTicksPerSecond);
    std::fprintf(stderr, "\n");
}

class Capture {
public:
    explicit Capture(const CaptureOptions& o) : o_(o) {}
    int Run();

private:
    void Validate();
    const host::DataRange* FindRange(host::CameraDevice& device, ULONG* rangeIndex);
    LONGLONG ChooseInterval(host::CameraDevice& device, const host::DataRange& range,
                            ULONG rangeIndex);
    void CheckSettingValues(host::CameraDevice& device);
    bool ApplySettings(host::CameraDevice& device, const host::VideoFormat& format);
    bool WriteSettings(host::CameraDevice& device, std::string* error);
    int Stream(Session& session, const host::VideoFormat& format);
    void Progress(bool final);
    void Fail(const std::string& message) const
    {
        std::fprintf(stderr, "lumacap capture: %s\n", message.c_str());
    }

    const CaptureOptions& o_;
    PictureGeometry geometry_;
    OutputKind kind_ = OutputKind::Y4m;
    std::vector<Setting> settings_;
    std::unique_ptr<PictureWriter> writer_;
    RawDump dump_;
    UsbTrace trace_;
    LibraryTap tap_;
    std::unique_ptr<CameraTap> cameraTap_;  // outlives the session
    Summary summary_;
    bool progress_ = false;
    bool ran_ = false;  // the capture reached RUN
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point lastProgress_;
};

void Capture::Validate()
{
    geometry_.format = ParseFormat(o_.format);
    ParseSize(o_.size, &geometry_.width, &geometry_.height);
    if (o_.count.has_value() == o_.duration.has_value())
        throw UsageError("give one of --count N and --duration S");
    if (o_.count && *o_.count < 1) throw UsageError("--count must be at least 1");
    if (o_.suspendAfter && *o_.suspendAfter < 1)
        throw UsageError("--suspend-after must be at least 1");
    if (o_.skip < 0 || o_.skip > 100000) throw UsageError("--skip must be 0 to 100000");
    if (o_.duration && !(*o_.duration > 0 && *o_.duration <= 86400))
        throw UsageError("--duration must be above 0 and at most 86400 seconds");
    if (o_.rate && (*o_.rate < 1 || *o_.rate > 1000))
        throw UsageError("--rate must be from 1 to 1000 frames per second");
    std::string error;
    if (!OutputKindFor(o_.output, geometry_.format, &kind_, &error)) throw UsageError(error);
    settings_ = ParseSettings(o_.sets);
}

const host::DataRange* Capture::FindRange(host::CameraDevice& device, ULONG* rangeIndex)
{
    const host::DeviceDescription& d = device.Description();
    if (d.streams.empty()) throw SessionError("the driver published no capture stream");
    const std::string subtype = SubtypeOf(geometry_.format);
    std::string offered;
    const std::vector<host::DataRange>& ranges = d.streams[0].ranges;
    for (ULONG i = 0; i < ranges.size(); ++i) {
        const KS_DATARANGE_VIDEO* v = ranges[i].Video();
        if (v == nullptr || ranges[i].Subtype() != subtype) continue;
        const LONG w = v->VideoInfoHeader.bmiHeader.biWidth;
        const LONG h = std::abs(v->VideoInfoHeader.bmiHeader.biHeight);
        if (w == geometry_.width && h == geometry_.height) {
            *rangeIndex = i;
            return &ranges[i];
        }
        offered += (offered.empty() ? "" : ", ") + std::to_string(w) + "x" + std::to_string(h);
    }
    // No size at all is the driver's failure (it published no range of the
    // format, as when its descriptions could not be loaded), not a wrong
    // argument: exit 1, not 2.
    if (offered.empty())
        throw SessionError("the driver published no " + subtype + " format (asked " + o_.size +
                           ")");
    throw UsageError("--size " + o_.size + ": the camera does not offer " + subtype + " at " +
                     o_.size + " (it offers " + offered + ")");
}

LONGLONG Capture::ChooseInterval(host::CameraDevice& device, const host::DataRange& range,
                                 ULONG rangeIndex)
{
    const LONGLONG rangeDefault = range.Video()->VideoInfoHeader.AvgTimePerFrame;
    if (!o_.rate) return rangeDefault;
    std::vector<LONGLONG> intervals;
    const host::PropertyResult r = device.GetFrameRates(
        0, rangeIndex, {LONG(geometry_.width), LONG(geometry_.height)}, &intervals);
    if (!NT_SUCCESS(r.status) || intervals.empty()) {
        // No list: the range's own bounds decide.
        const KS_VIDEO_STREAM_CONFIG_CAPS& caps = range.Video()->ConfigCaps;
        const LONGLONG want = (10000000 + *o_.rate / 2) / *o_.rate;
        if (want < caps.MinFrameInterval || want > caps.MaxFrameInterval)
            throw UsageError("--rate " + std::to_string(*o_.rate) +
                             ": not within the camera's frame intervals for " + o_.size);
        return want;
    }
    std::string offered;
    for (LONGLONG interval : intervals) {
        if (interval <= 0) continue;
        const FrameRate fr = RateOf(interval);
        if (fr.denominator == 1 && int(fr.numerator) == *o_.rate) return interval;
        offered += (offered.empty() ? "" : ", ") +
                   FormatDouble(10000000.0 / double(interval), fr.denominator == 1 ? 0 : 2);
    }
    throw UsageError("--rate " + std::to_string(*o_.rate) + ": the camera offers " + offered +
                     " frames per second at " + o_.size);
}

void Capture::CheckSettingValues(host::CameraDevice& device)
{
    for (const Setting& s : settings_) {
        if (s.control->set == ControlSet::Quality) continue;  // the driver judges quality
        const ControlReading reading = ReadControl(device, *s.control);
        if (s.control->set == ControlSet::Custom && NT_SUCCESS(reading.result.status) &&
            reading.entry[0] == 0)
            throw UsageError("--set " + s.text + ": " + s.control->name +
                             " is not offered by this camera");
        const auto range = RangeOf(device, *s.control, reading);
        if (range && (s.value < range->first || s.value > range->second))
            throw UsageError("--set " + s.text + ": out of range (" + std::to_string(range->first) +
                             " to " + std::to_string(range->second) + ")");
    }
}

bool Capture::WriteSettings(host::CameraDevice& device, std::string* error)
{
    for (const Setting& s : settings_) {
        const ControlReading before = ReadControl(device, *s.control);
        const LONG flags = before.Flags();
        const host::PropertyResult r = WriteControl(device, *s.control, s.value, flags, before);
        if (!NT_SUCCESS(r.status)) {
            *error = "--set " + s.text + ": the driver refused it: " + StatusName(r.status);
            return false;
        }
    }
    return true;
}

// Capture start reloads every control from the registry and selects the
// setting-file sections from what it loaded, so a value set while no pin is
// open would be gone by the first frame. The values are therefore set on a
// pin opened for the purpose and closed again: capture stop saves the
// controls to the registry, and the capture's own start loads them from
// there, sections included. They are set again on the capture's pin before
// RUN, which changes nothing when they survived.
bool Capture::ApplySettings(host::CameraDevice& device, const host::VideoFormat& format)
{
    if (settings_.empty()) return true;
    std::unique_ptr<host::Pin> pin;
    NTSTATUS status = device.OpenPin(0, format, {}, &pin);
    if (!NT_SUCCESS(status)) {
        Fail("the capture pin did not open: " + StatusName(status));
        return false;
    }
    std::string error;
    const bool written = WriteSettings(device, &error);
    status = pin->Close();
    if (!written) {
        Fail(error);
        return false;
    }
    if (!NT_SUCCESS(status)) {
        Fail("closing the capture pin failed: " + StatusName(status));
        return false;
    }
    return true;
}

void Capture::Progress(bool final)
{
    if (!progress_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!final && now - lastProgress_ < std::chrono::milliseconds(250)) return;
    lastProgress_ = now;
    if (final) {
        std::fputs("\r\033[K", stderr);
        return;
    }
    const uint64_t drops = summary_.noPicture + summary_.badOrCut + summary_.otherFailures;
    std::fprintf(stderr,
                 "\rlumacap capture: %" PRIu64 " frames, %.1f fps, %" PRIu64 " dropped\033[K",
                 summary_.delivered, summary_.MeasuredFps(), drops);
    std::fflush(stderr);
}

// From RUN to the last picture: returns the command's status (before the
// session's own, which reports a lost device).
int Capture::Stream(Session& session, const host::VideoFormat& format)
{
    host::CameraDevice& device = session.Device();
    emulator::Camera& camera = session.Camera();
    if (!o_.dumpRaw.empty()) dump_.SetRecording(true);
    std::unique_ptr<host::Pin> pin;
    NTSTATUS status = device.OpenPin(0, format, {}, &pin);
    if (!NT_SUCCESS(status)) {
        if (session.CheckLost()) return kExitDeviceLost;
        Fail("the capture pin did not open with " + format.Subtype() + " " + o_.size + ": " +
             StatusName(status));
        return kExitFailure;
    }
    std::string error;
    if (!WriteSettings(device, &error)) {
        Fail(error);
        return kExitFailure;
    }
    const emulator::StreamCounters before = camera.Counters();
    status = pin->StartReads({});
    if (NT_SUCCESS(status)) status = pin->SetState(KSSTATE_RUN);
    if (!NT_SUCCESS(status)) {
        if (session.CheckLost()) return kExitDeviceLost;
        Fail("the capture did not start: " + StatusName(status));
        return kExitFailure;
    }
    ran_ = true;
    tap_.counting = true;
    if (cameraTap_) cameraTap_->counting = true;
    const int64_t cpuAtRun = ProcessCpuNanoseconds();
    const Ticks runAt = platform::clock::Now();
    const Ticks until = o_.duration ? runAt + Ticks(*o_.duration * double(kTicksPerSecond))
                                    : platform::clock::kForever;
    const uint64_t wanted = o_.count ? uint64_t(*o_.count) : UINT64_MAX;
    // A camera that sends nothing for this long (clock time) ends the capture.
    const Ticks stallLimit = 10 * kTicksPerSecond;
    Ticks lastFrameAt = runAt;
    int result = kExitOk;
    bool suspended = false;  // --suspend-after done

    while (summary_.delivered < wanted) {
        if (g_stop) {
            summary_.ending = "interrupted";
            result = kExitFailure;
            break;
        }
        if (session.CheckLost()) {
            summary_.ending = "device-lost";
            result = kExitDeviceLost;
            break;
        }
        const Ticks now = platform::clock::Now();
        // Past the duration, the frames already completed are still taken
        // (the output may be slower than the camera); their presentation
        // times say which belong to it.
        const bool draining = now >= until;
        if (!draining && now - lastFrameAt > stallLimit) {
            summary_.ending = "stalled";
            Fail("no frame came for 10 s; the capture stops");
            result = kExitFailure;
            break;
        }
        host::Frame frame;
        status = pin->NextFrame(
            &frame, draining ? 0 : std::min<Ticks>(100 * kTicksPerMillisecond, until - now));
        if (status == STATUS_TIMEOUT) {
            if (draining) break;
            continue;
        }
        if (status != STATUS_SUCCESS) {
            if (session.CheckLost()) continue;  // reported at the top of the loop
            summary_.ending = "no-reads";
            Fail("the driver takes no more reads (" + StatusName(status) + ")");
            result = kExitFailure;
            break;
        }
        lastFrameAt = platform::clock::Now();
        if (o_.duration && frame.TimeValid() && frame.PresentationTime() >= until - runAt) {
            pin->Recycle(std::move(frame));
            break;  // the first frame after the duration
        }
        if (draining && !frame.TimeValid()) {
            pin->Recycle(std::move(frame));
            break;
        }
        if (frame.hasFrameInfo) summary_.ksDropCount = frame.DropCount();
        const FrameOutcome outcome = OutcomeOf(frame, geometry_.PictureBytes());
        if (outcome == FrameOutcome::NoPicture) {
            ++summary_.noPicture;
        } else if (outcome == FrameOutcome::BadOrCut) {
            ++summary_.badOrCut;
        } else if (outcome != FrameOutcome::Picture) {
            ++summary_.otherFailures;
        } else if (summary_.skipped < static_cast<uint64_t>(o_.skip)) {
            ++summary_.skipped;
        } else {
            if (summary_.leadingBlank == summary_.delivered &&
                IsBlackPicture(geometry_, frame.data.data()))
                ++summary_.leadingBlank;
            const int64_t t0 = ThreadCpuNanoseconds();
            const bool added = writer_->Add(frame.data.data(), &error);
            summary_.outputNs += ThreadCpuNanoseconds() - t0;
            if (!added) {
                summary_.ending = "write-failed";
                Fail(error + "; the output keeps the " + std::to_string(summary_.delivered) +
                     " pictures before it");
                result = kExitFailure;
                pin->Recycle(std::move(frame));
                break;
            }
            if (!o_.dumpRaw.empty())
                dump_.Delivered(frame.data.data(), frame.data.size(), summary_.delivered);
            if (!summary_.firstTime) summary_.firstTime = frame.PresentationTime();
            summary_.lastTime = frame.PresentationTime();
            ++summary_.delivered;
        }
        pin->Recycle(std::move(frame));
        if (o_.suspendAfter && summary_.delivered == static_cast<uint64_t>(*o_.suspendAfter) &&
            !suspended) {
            suspended = true;
            status = device.SetPowerState(PowerDeviceD2);
            if (NT_SUCCESS(status)) status = device.SetPowerState(PowerDeviceD0);
            if (!NT_SUCCESS(status)) {
                summary_.ending = "power-failed";
                Fail("the suspend and resume failed (" + StatusName(status) + ")");
                result = kExitFailure;
                break;
            }
            lastFrameAt = platform::clock::Now();
            ++summary_.suspends;
        }
        if (!o_.dumpRaw.empty() && !dump_.Drain(&error)) {
            summary_.ending = "write-failed";
            Fail(error);
            result = kExitFailure;
            break;
        }
        Progress(false);
    }
    tap_.counting = false;
    if (cameraTap_) {
        cameraTap_->counting = false;
        summary_.emulatorNs = cameraTap_->cameraNs;
    }
    summary_.processNs = ProcessCpuNanoseconds() - cpuAtRun;
    summary_.libraryNs = tap_.libraryNs;
    dump_.SetRecording(false);

    if (!session.CheckLost()) {
        // The camera's finished frames against those the driver handed to
        // processing since RUN (its count stays until the next RUN), both
        // taken once the stream has stopped; the difference never found a read.
        pin->SetState(KSSTATE_STOP);
        KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
        const bool haveDropped = NT_SUCCESS(pin->DroppedFrames(&dropped).status);
        const emulator::StreamCounters after = camera.Counters();
        if (haveDropped) {
            const uint64_t finished = after.framesCompleted - before.framesCompleted;
            const uint64_t processed = uint64_t(std::max<LONGLONG>(0, dropped.PictureNumber));
            summary_.neverReachedRequest = finished > processed ? finished - processed : 0;
            summary_.neverReachedKnown = true;
            summary_.ksDropCount = std::max<int64_t>(summary_.ksDropCount, dropped.DropCount);
        }
    }
    pin->Close();
    return result;
}

int Capture::Run()
{
    Validate();  // usage errors before anything is touched
    g_stop = 0;
    signal(SIGINT, OnStopSignal);
    signal(SIGTERM, OnStopSignal);
    started_ = std::chrono::steady_clock::now();
    progress_ = isatty(STDERR_FILENO) == 1 && !o_.json;

    std::string error;
    // The trace must see the plug-in: its file is prepared first (and
    // discarded if the run ends before capturing).
    const bool tracing = !o_.usbTrace.empty();
    if (tracing && !trace_.Open(o_.usbTrace, &error)) {
        Fail(error);
        return kExitFailure;
    }
    if (!o_.dumpRaw.empty()) tap_.dump = &dump_;
    ScopedTraceHook hook(&tap_);

    // The camera, as the session makes it (alive until its port is gone,
    // which is after the last marker); declared first, as the session's
    // hooks refer to it until the session is gone.
    emulator::Camera* camera = nullptr;
    Session session;
    SessionOptions options;
    options.model = [this, &camera](emulator::Camera& made) -> usbsim::DeviceModel* {
        camera = &made;
        cameraTap_ = std::make_unique<CameraTap>(made);
        return cameraTap_.get();
    };
    if (tracing) {
        options.markers = [this, &camera](const host::Marker& m) { trace_.Mark(m, camera); };
    }
    session.Open(Globals(), options);

    int status = kExitOk;
    try {
        host::CameraDevice& device = session.Device();
        ULONG rangeIndex = 0;
        const host::DataRange* range = FindRange(device, &rangeIndex);
        geometry_.avgTimePerFrame = ChooseInterval(device, *range, rangeIndex);
        CheckSettingValues(device);
        const host::VideoFormat format =
            host::VideoFormat::FromRange(*range->Video(), geometry_.avgTimePerFrame);
        geometry_.avgTimePerFrame = format.AvgTimePerFrame();

        writer_ = MakeWriter(kind_);
        if (!writer_->Open(o_.output, geometry_, &error)) {
            Fail(error);
            trace_.Discard();
            return session.Close(kExitFailure);
        }
        if (!o_.dumpRaw.empty() && !dump_.Open(o_.dumpRaw, &error)) {
            Fail(error);
            writer_->Discard();
            trace_.Discard();
            return session.Close(kExitFailure);
        }
        if (!ApplySettings(device, format)) {
            status = session.CheckLost() ? kExitDeviceLost : kExitFailure;
        } else {
            status = Stream(session, format);
        }
    } catch (const UsageError&) {
        if (writer_) writer_->Discard();
        trace_.Discard();
        session.Close(kExitUsage);
        throw;
    }
    Progress(true);
    summary_.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();

    // What was captured is kept, whatever ended the capture.
    summary_.output = o_.output;
    summary_.outputKind = kind_ == OutputKind::Y4m   ? "y4m"
                          : kind_ == OutputKind::Avi ? "avi"
                          : kind_ == OutputKind::Raw ? "raw"
                                                     : "png";
    if (summary_.delivered > 0) {
        const int64_t t0 = ThreadCpuNanoseconds();
        if (!writer_->Finish(&error)) {
            Fail(error);
            status = kExitFailure;
        }
        summary_.outputNs += ThreadCpuNanoseconds() - t0;
    } else {
        writer_->Discard();
        if (status == kExitOk) {
            Fail("no picture was captured");
            status = kExitFailure;
        } else if (ran_) {
            Fail("no picture was captured; no output was written");
        }
    }
    if (status == kExitDeviceLost || session.Lost())
        Fail("the camera dropped off the bus; the output holds the " +
             std::to_string(summary_.delivered) + " pictures captured before");
    if (g_stop && summary_.ending == "interrupted")
        Fail("stopped; the output holds the " + std::to_string(summary_.delivered) +
             " pictures captured");

    const int closed = session.Close(status, false);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    if (!o_.dumpRaw.empty()) {
        RawDump::Facts facts{Globals().bus, FormatName(geometry_.format), o_.size};
        if (!dump_.Finish(facts, &error)) {
            Fail(error);
            if (status == kExitOk) status = kExitFailure;
        }
    }
    if (tracing) {
        // Everything the camera received was taken at the last marker
        // (UNPLUG); the camera is gone now.
        if (!trace_.Finish(nullptr, &error)) {
            Fail(error);
            if (status == kExitOk) status = kExitFailure;
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    summary_.peakRssKb = usage.ru_maxrss;
    if (ran_) PrintSummary(summary_, o_.json);
    return status == kExitOk ? closed : (closed == kExitDeviceLost ? kExitDeviceLost : status);
}

CommandRunner SetupCapture(CLI::App& sub)
{
    auto o = std::make_shared<CaptureOptions>();
    sub.add_option("--format", o->format, "Picture format: i420, yuy2 or rgb24")
        ->required()
        ->check(CLI::IsMember({"i420", "yuy2", "rgb24"}));
    sub.add_option("--size", o->size, "Picture size WxH, one the camera offers (lumacap formats)")
        ->required();
    sub.add_option("--rate", o->rate,
                   "Frames per second, one the camera offers at that size (default: the "
                   "driver's current rate)")
        ->check(StrictInteger());
    sub.add_option("--count", o->count, "Pictures to capture")->check(StrictInteger());
    sub.add_option("--suspend-after", o->suspendAfter,
                   "Suspend (D2) and resume (D0) the device once after N pictures")
        ->check(StrictInteger());
    sub.add_option("--duration", o->duration, "Seconds to capture (instead of --count)");
    sub.add_option("--skip", o->skip,
                   "Pictures to let pass before the output starts (the first quarter second "
                   "after a start is black while the camera settles; default 0)")
        ->check(StrictInteger());
    sub.add_option("-o,--output", o->output,
                   "Output: NAME.y4m (I420 or YUY2), NAME.avi (motion JPEG), NAME.yuv / NAME.rgb "
                   "(raw pictures as delivered; RGB24 rows bottom-up B,G,R), or a folder "
                   "(frame-NNNN.png, upright)")
        ->required();
    sub.add_option("--set", o->sets,
                   "NAME=VALUE: a control in force from the first picture (repeatable; names as "
                   "lumacap controls lists them, and quality)")
        ->allow_extra_args(false);
    sub.add_flag("--json", o->json, "Print the summary as JSON on standard output");
    sub.add_option("--dump-raw", o->dumpRaw,
                   "Folder (new or empty) for every raw frame the image library receives "
                   "(frame-NNNN.bin, as lumacap convert reads them) and session.json");
    sub.add_option("--usb-trace", o->usbTrace,
                   "File for every request the camera receives, with its outcome, and markers of "
                   "the requests made of the driver");
    sub.footer(
        "Exit status: 0 all pictures captured; 1 failure (also a capture stopped by Ctrl-C or a "
        "write error, whose output keeps what was captured); 2 usage; 3 the camera dropped off "
        "the bus (the output keeps what was captured).");
    return [o] { return Capture(*o).Run(); };
}

LUMACAP_COMMAND(captureCommand, "capture",
                "Capture pictures from the camera into a Y4M, AVI, raw or PNG output",
                SetupCapture);

}  // namespace
}  // namespace lumacap
