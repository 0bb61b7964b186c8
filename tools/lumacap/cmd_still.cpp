// `lumacap still -o OUT.png [--button]`: one still picture through the
// driver's still picture property (custom command 34), which answers with
// the next picture of the running capture or gives up after its own 5 s.
// The capture pin runs RGB24 at the chosen size while the still is taken;
// its frames are handed back at once. With --button the still is taken when
// the still button is pressed: custom command 32 is polled every 100 ms
// (platform-clock time) until it reports a press (the emulated camera's
// press comes with --press-button-at FRAME).
//
// The PNG is written in full or not at all (OutputFile).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/clock.h"
#include "tools/lumacap/command.h"
#include "tools/lumacap/controlnames.h"
#include "tools/lumacap/outputfile.h"
#include "tools/lumacap/pngwriter.h"
#include "tools/lumacap/session.h"
#include "tools/lumacap/stillanswer.h"

namespace lumacap {
namespace {

using platform::clock::kTicksPerMillisecond;
using platform::clock::kTicksPerSecond;
using platform::clock::Ticks;

// TakeStill picks the RGB24 range, opens and runs the pin, lets the settling pictures pass, waits
// for the button if asked, and then requests the still. The frame callback and the settling loop
// share only an atomic count. Failed device calls are followed by a loss check before the error is
// reported, so that a vanished camera gets its own exit status. The output is opened before the
// session, but committed only once the answer has passed its checks and the PNG is written.
constexpr ULONG kButtonCommand = 32;
constexpr Ticks kButtonPollPeriod = 100 * kTicksPerMillisecond;

// The button answer: byte 24 is 1 for a press seen while the capture runs.
constexpr size_t kButtonState = 24;
constexpr uint8_t kPressedWhileCapturing = 1;

struct StillArgs {
    std::string output;
    bool button = false;
    std::string size = "640x480";
    // Counts pictures with data, not time; 0 skips the settling loop.
    unsigned settle = 10;
    double buttonTimeout = 60;
};

// Leaves the outputs untouched on failure, and sets both only when the whole text is accepted.
bool ParseSize(const std::string& text, LONG* w, LONG* h)
{
    unsigned a = 0, b = 0;
    char x = 0, extra = 0;
    // The fourth conversion catches trailing text: "640x480" converts three items, "640x480p" four
    // and "640" one, and only three is accepted.
    if (std::sscanf(text.c_str(), "%u%c%u%c", &a, &x, &b, &extra) != 3 || x != 'x') return false;
    // %u also takes a minus sign and wraps the number, so "-1" becomes huge and is refused by the
    // upper bound. With 10000 a side, three bytes a pixel come to 300,000,000, which fits a LONG.
    if (a == 0 || b == 0 || a > 10000 || b > 10000) return false;
    *w = static_cast<LONG>(a);
    *h = static_cast<LONG>(b);
    return true;
}

// The copy works at any alignment, where a cast pointer might not. There is no bounds check: the
// caller must know that four bytes exist at the offset.
LONG Field(const std::vector<uint8_t>& v, size_t offset)
{
    LONG x = 0;
    std::memcpy(&x, &v[offset], sizeof x);
    return x;
}

int TakeStill(Session& session, const StillArgs& a, LONG width, LONG height, OutputFile& out)
{
    host::CameraDevice& device = session.Device();
    const host::DataRange* range = nullptr;
    // Only stream 0 is searched, and the same index is used for Intersect and OpenPin. Without
    // streams the range stays null and takes the error path below.
    if (!device.Description().streams.empty()) {
        // The search does not stop at a match, so the last fitting range is used.
        for (const host::DataRange& r : device.Description().streams[0].ranges) {
            const KS_DATARANGE_VIDEO* v = r.Video();
            if (v != nullptr && r.Subtype() == "RGB24" &&
                v->VideoInfoHeader.bmiHeader.biWidth == width &&
                v->VideoInfoHeader.bmiHeader.biHeight == height)
                range = &r;
        }
    }
    if (range == nullptr) {
        std::fprintf(stderr, "lumacap still: the camera offers no RGB24 format at %s\n",
                     a.size.c_str());
        return kExitFailure;
    }
    host::VideoFormat format;
    NTSTATUS status = device.Intersect(0, *range, &format);
    if (!NT_SUCCESS(status)) {
        if (session.CheckLost()) return kExitDeviceLost;
        std::fprintf(stderr, "lumacap still: no format for %s: %s\n", a.size.c_str(),
                     StatusName(status).c_str());
        return kExitFailure;
    }
    std::unique_ptr<host::Pin> pin;
    status = device.OpenPin(0, format, {}, &pin);
    if (!NT_SUCCESS(status)) {
        if (session.CheckLost()) return kExitDeviceLost;
        std::fprintf(stderr, "lumacap still: the capture pin did not open: %s\n",
                     StatusName(status).c_str());
        return kExitFailure;
    }
    // The running capture's pictures are handed straight back: only the
    // still picture is kept.
    std::atomic<uint64_t> pictures{0};
    host::Pin* p = pin.get();
    pin->SetFrameCallback([&pictures, p](host::Frame& frame) {
        // Failed and empty frames do not count towards settling, but are recycled like the rest.
        // The test must come first, as the next line moves the frame away.
        if (frame.status == STATUS_SUCCESS && !frame.data.empty()) ++pictures;
        p->Recycle(std::move(frame));
    });
    // Reads are started before RUN, so the first pictures find reads already waiting.
    status = pin->StartReads({.depth = 4});
    if (NT_SUCCESS(status)) status = pin->SetState(KSSTATE_RUN);
    if (!NT_SUCCESS(status)) {
        if (session.CheckLost()) return kExitDeviceLost;
        std::fprintf(stderr, "lumacap still: the capture did not start: %s\n",
                     StatusName(status).c_str());
        return kExitFailure;
    }

    // Let the first pictures pass (blank after the format is set, exposure
    // settling), a frame period at most 10 s apart.
    const Ticks frameTime = std::max<Ticks>(format.AvgTimePerFrame(), kTicksPerMillisecond);
    // The 10 s limit runs from the last counted picture, not from the start: ten pictures 9 s
    // apart still pass.
    Ticks lastProgress = platform::clock::Now();
    uint64_t seen = 0;
    while (pictures.load() < a.settle) {
        if (session.CheckLost()) return kExitDeviceLost;
        if (pictures.load() != seen) {
            seen = pictures.load();
            lastProgress = platform::clock::Now();
        } else if (platform::clock::Now() - lastProgress > 10 * kTicksPerSecond) {
            std::fprintf(stderr, "lumacap still: the capture delivers no pictures\n");
            return kExitFailure;
        }
        // frameTime is at least 1 ms, so a format with a zero frame time does not make this a busy
        // loop. At 30 pictures a second it is about 33 ms.
        platform::clock::SleepFor(frameTime);
    }

    if (a.button) {
        std::fprintf(stderr, "lumacap still: waiting for the still button\n");
        // Fixed only after settling, so the time spent there does not shorten the wait for the
        // press.
        const Ticks deadline =
            platform::clock::Now() + static_cast<Ticks>(a.buttonTimeout * kTicksPerSecond);
        for (;;) {
            // Fresh zeros for each poll keep an earlier answer from being taken for a press.
            std::vector<uint8_t> value(32, 0);
            const host::PropertyResult r =
                device.CustomCommand(KSPROPERTY_TYPE_GET, kButtonCommand, value);
            if (!NT_SUCCESS(r.status)) {
                if (session.CheckLost()) return kExitDeviceLost;
                std::fprintf(stderr, "lumacap still: the button cannot be read: %s\n",
                             StatusName(r.status).c_str());
                return kExitFailure;
            }
            // Byte 24 is looked at only when at least 25 bytes came back.
            if (r.bytesReturned > kButtonState && value[kButtonState] == kPressedWhileCapturing)
                break;
            // Tested after the read, so even a very short timeout gets one poll. With 0.25 s the
            // polls fall at about 0, 100, 200 and 300 ms, and the last one gives up.
            if (platform::clock::Now() >= deadline) {
                std::fprintf(stderr, "lumacap still: no button press within %g s\n",
                             a.buttonTimeout);
                return kExitFailure;
            }
            platform::clock::SleepFor(kButtonPollPeriod);
        }
    }

    // The item's published MinData is the size of the whole answer (the
    // picture buffer and the 40 bytes before it); the value buffer is also
    // the identifier part of this item.
    const host::PropertySetDescription* commands =
        device.Description().FindProperties(host::kCustomCommandSet);
    const host::PropertyItemDescription* item =
        commands == nullptr ? nullptr : commands->Find(kStillPictureCommand);
    // kStillPicture is the offset of the first picture byte, so an answer no longer than that has
    // no room for a picture.
    if (item == nullptr || !item->get || item->minData <= kStillPicture) {
        std::fprintf(stderr, "lumacap still: the driver offers no still picture\n");
        return kExitFailure;
    }
    std::vector<uint8_t> value(item->minData, 0);
    const host::PropertyResult r =
        device.CustomCommand(KSPROPERTY_TYPE_GET, kStillPictureCommand, value);
    if (session.CheckLost()) return kExitDeviceLost;
    // Both the buffer and the returned count must reach past the header before its fields are
    // read. This also keeps the subtraction of kStillPicture further down from wrapping below
    // zero.
    if (!NT_SUCCESS(r.status) || value.size() <= kStillPicture ||
        r.bytesReturned <= kStillPicture) {
        std::fprintf(stderr, "lumacap still: the still picture request failed: %s\n",
                     StatusName(r.status).c_str());
        return kExitFailure;
    }
    // The request itself can succeed and still bring no picture; this byte in the answer tells.
    if (value[kStillStatus] != 0) {
        std::fprintf(stderr, "lumacap still: no still picture: %s (%s)\n",
                     StillStatusText(value[kStillStatus]), StatusName(r.status).c_str());
        return kExitFailure;
    }
    const LONG w = Field(value, kStillWidth);
    const LONG h = Field(value, kStillHeight);
    const LONG length = Field(value, kStillLength);
    // Computed in 64 bits, with negative sizes taken as 0, so bad header values cannot overflow or
    // wrap. 640x480 needs 921,600 bytes.
    const uint64_t need = static_cast<uint64_t>(w > 0 ? w : 0) * (h > 0 ? h : 0) * 3;
    // The length must match exactly, with rows not padded: a width of 10 counts 30 bytes a row,
    // not 32. The last test makes sure that those bytes were really returned, whatever the header
    // claims.
    if (value[kStillImageType] != kImageTypeRgb24 || w <= 0 || h <= 0 || length < 0 ||
        static_cast<uint64_t>(length) != need ||
        need > std::min<uint64_t>(r.bytesReturned, value.size()) - kStillPicture) {
        std::fprintf(stderr,
                     "lumacap still: the still picture is not a whole RGB24 picture (type %u, "
                     "%dx%d, %d bytes)\n",
                     value[kStillImageType], w, h, length);
        return kExitFailure;
    }
    // The picture is already in value, so the capture need not run while the PNG is written.
    pin->Close();
    std::string error;
    // Commit is reached only when the writer succeeded, so a partly written PNG is never
    // committed.
    if (!WriteBottomUpBgrPng(out.Stream(), w, h, &value[kStillPicture]) || !out.Commit(&error)) {
        // An empty error means that the writer failed without a text of its own. The joined string
        // lives until the fprintf call ends, so its pointer stays valid.
        std::fprintf(stderr, "lumacap still: %s\n",
                     error.empty() ? ("cannot write " + a.output).c_str() : error.c_str());
        return kExitFailure;
    }
    std::fprintf(stderr, "lumacap still: %dx%d picture written to %s\n", w, h, a.output.c_str());
    return kExitOk;
}

CommandRunner SetupStill(CLI::App& sub)
{
    auto a = std::make_shared<StillArgs>();
    sub.add_option("-o,--output", a->output, "the PNG file to write (- for standard output)")
        ->required();
    sub.add_flag("--button", a->button,
                 "take the picture when the still button is pressed (custom command 32, polled "
                 "every 100 ms)");
    sub.add_option("--size", a->size, "picture size WxH, one the camera offers in RGB24")
        ->capture_default_str();
    sub.add_option("--settle", a->settle,
                   "pictures of the running capture to let pass first (blank pictures after the "
                   "format is set, exposure settling)")
        ->check(StrictInteger())
        ->capture_default_str();
    sub.add_option("--button-timeout", a->buttonTimeout, "seconds to wait for a button press")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    return [a] {
        LONG width = 0, height = 0;
        if (!ParseSize(a->size, &width, &height))
            throw UsageError("--size must be WxH, not '" + a->size + "'");
        // Opened before the session, so an output that cannot be opened is reported before the
        // camera is started.
        OutputFile out;
        std::string error;
        if (!out.Open(a->output, &error)) {
            std::fprintf(stderr, "lumacap still: %s\n", error.c_str());
            return kExitFailure;
        }
        return WithSession(
            [&](Session& session) { return TakeStill(session, *a, width, height, out); });
    };
}

LUMACAP_COMMAND(stillCommand, "still",
                "Take one still picture through the driver's still picture property, as PNG",
                SetupStill);

}  // namespace
}  // namespace lumacap
