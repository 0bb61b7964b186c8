// The running capture and the control panel's requests of the driver (see
// camerapanel.h).
#include "tools/lumacap/serve/camerapanel.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/kernel/clock.h"
#include "tools/lumacap/controlnames.h"
#include "tools/lumacap/devicejson.h"
#include "tools/lumacap/frameoutcome.h"
#include "tools/lumacap/serve/picturepng.h"
#include "tools/lumacap/stillanswer.h"

namespace lumacap::serve {
namespace {

using nlohmann::json;
using platform::clock::kTicksPerSecond;

// Presentation times kept for the measured rate.
constexpr size_t kRateWindow = 32;

std::string Number(double v, int digits)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

// Case is ignored, so "YUY2" and "yuy2" are the same; other text gives nullopt, which SetFormat()
// answers with 400.
std::optional<PictureFormat> ParsePictureFormat(const std::string& text)
{
    if (strcasecmp(text.c_str(), "i420") == 0) return PictureFormat::I420;
    if (strcasecmp(text.c_str(), "yuy2") == 0) return PictureFormat::Yuy2;
    if (strcasecmp(text.c_str(), "rgb24") == 0) return PictureFormat::Rgb24;
    return std::nullopt;
}

// A JSON number that is a whole 32-bit value.
std::optional<LONG> WholeNumber(const json& v)
{
    if (v.is_number_integer()) {
        const int64_t n = v.get<int64_t>();
        if (n >= INT32_MIN && n <= INT32_MAX) return LONG(n);
        return std::nullopt;
    }
    if (v.is_number_unsigned()) {
        const uint64_t n = v.get<uint64_t>();
        if (n <= uint64_t(INT32_MAX)) return LONG(n);
    }
    // Strings and fractions end here. So does 3.0, which the parser stores as a floating-point
    // number.
    return std::nullopt;
}

// Reports failure through `error`: callers pass a fresh Reply, whose status is 200, and stop when
// it has changed.
json ParseObject(const std::string& body, Reply* error)
{
    // The false turns exceptions off; bad text then comes back as a discarded value.
    json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded()) {
        *error = ErrorReply(400, "the body is not JSON");
    } else if (!doc.is_object()) {
        *error = ErrorReply(400, "the body must be a JSON object");
    }
    return doc;
}

// Copies the bytes because `offset` need not be aligned for a LONG. There is no bounds check, so
// the caller must know that the whole field lies inside `v`.
LONG Field(const std::vector<uint8_t>& v, size_t offset)
{
    LONG x = 0;
    std::memcpy(&x, &v[offset], sizeof x);
    return x;
}

}  // namespace

// `message` is quoted by JsonString, while `extra` is pasted in as it stands and must already be
// valid JSON members.
Reply ErrorReply(int status, const std::string& message, const std::string& extra)
{
    Reply r;
    r.status = status;
    r.body = "{\"error\": " + JsonString(message) + (extra.empty() ? "" : ", " + extra) + "}\n";
    return r;
}

// Both references are kept, so the session and the exchange must outlive the panel.
CameraPanel::CameraPanel(Session& session, PictureExchange& exchange)
    : session_(session), exchange_(exchange)
{
}

// The pin has to be closed before the members go: statsMutex_ and counters_ are declared after
// pin_ and so are destroyed first, while the callback uses both.
CameraPanel::~CameraPanel()
{
    Stop();
}

// ---------------------------------------------------------------------------
// The capture
// ---------------------------------------------------------------------------

void CameraPanel::OnFrame(host::Frame& frame)
{
    // Remembers the verdict so that publishing happens after statsMutex_ is released.
    bool deliver = false;
    {
        std::lock_guard<std::mutex> lock(statsMutex_);
        Counters& c = counters_;
        // Holds the latest reading and is not a sum over frames.
        if (frame.hasFrameInfo) c.ksDropCount = frame.DropCount();
        switch (OutcomeOf(frame, geometry_.PictureBytes())) {
            case FrameOutcome::NoPicture:
                ++c.noPicture;
                break;
            case FrameOutcome::BadOrCut:
                ++c.badOrCut;
                break;
            case FrameOutcome::WrongSize:
                ++c.wrongSize;
                break;
            case FrameOutcome::OtherFailure:
                ++c.otherFailures;
                break;
            case FrameOutcome::Picture:
                ++c.frames;
                deliver = true;
                // A picture without a valid time still counts and is still published; it just
                // takes no part in the measured rate.
                if (frame.TimeValid()) {
                    c.times.push_back(frame.PresentationTime());
                    if (c.times.size() > kRateWindow) c.times.pop_front();
                }
                break;
        }
    }
    // geometry_ is read without a lock. That holds because it changes only while no pin is
    // running.
    if (deliver) exchange_.Publish(geometry_, frame.data.data());
}

// The caller holds deviceMutex_ and has stopped any earlier pin. On failure no pin is left: either
// the local one never reached pin_, or StopLocked() removed it.
NTSTATUS CameraPanel::OpenAndRun(const host::VideoFormat& format, const PictureGeometry& geometry,
                                 std::string* error)
{
    std::unique_ptr<host::Pin> pin;
    NTSTATUS status = session_.Device().OpenPin(kCaptureStream, format, {}, &pin);
    if (!NT_SUCCESS(status)) {
        *error = "the capture pin did not open with " + format.Subtype() + " " +
                 std::to_string(format.Width()) + "x" + std::to_string(format.Height());
        return status;
    }
    geometry_ = geometry;
    {
        std::lock_guard<std::mutex> lock(statsMutex_);
        // Times from an earlier run would put the pause between the runs into the measured rate.
        // The frame totals carry on across formats.
        counters_.times.clear();
    }
    pin_ = std::move(pin);
    // The callback keeps a plain pointer to the pin. It stays valid because StopLocked() closes
    // the pin, which ends the callbacks, before destroying it.
    host::Pin* running = pin_.get();
    pin_->SetFrameCallback([this, running](host::Frame& frame) {
        OnFrame(frame);
        // OnFrame() must be done with the data before this line, since the buffer is handed back
        // for another read.
        running->Recycle(std::move(frame));
    });
    // The reads are queued before the pin is set to run, so buffers are waiting when the first
    // frames come. The state change is skipped if this fails.
    status = pin_->StartReads({.depth = 4});
    if (NT_SUCCESS(status)) status = pin_->SetState(KSSTATE_RUN);
    if (!NT_SUCCESS(status)) {
        *error = "the capture did not start";
        StopLocked();
        return status;
    }
    format_ = format;
    // Built before statsMutex_ is taken, so that nothing is formatted under the lock the delivery
    // thread needs. Stats() hands out this copy without touching the device.
    const std::string json = FormatJsonLocked();
    std::lock_guard<std::mutex> lock(statsMutex_);
    counters_.format = json;
    return STATUS_SUCCESS;
}

// Needs deviceMutex_ held. Does nothing without a pin, so stopping twice is harmless.
void CameraPanel::StopLocked()
{
    if (pin_ == nullptr) return;
    pin_->SetState(KSSTATE_STOP);
    pin_->Close();  // the callback has run for the last time when this returns
    pin_.reset();
    // Taken only after Close(). The callback locks the same mutex, so holding it while waiting for
    // the last callback could deadlock.
    std::lock_guard<std::mutex> lock(statsMutex_);
    counters_.format = "null";
}

void CameraPanel::Stop()
{
    std::lock_guard<std::mutex> lock(deviceMutex_);
    StopLocked();
}

bool CameraPanel::CheckLost()
{
    std::lock_guard<std::mutex> lock(deviceMutex_);
    return session_.CheckLost();
}

uint64_t CameraPanel::FramesDelivered() const
{
    std::lock_guard<std::mutex> lock(statsMutex_);
    return counters_.frames;
}

// Reads pin_, format_ and geometry_, so deviceMutex_ must be held.
std::string CameraPanel::FormatJsonLocked() const
{
    if (pin_ == nullptr) return "null";
    // The interval is in units of 100 ns, hence 1e7 over it: 333333 gives a rate of 30.000. An
    // interval of 0 gives null instead of a division by zero.
    const LONGLONG interval = format_.AvgTimePerFrame();
    return "{\"format\": " + JsonString(FormatName(geometry_.format)) +
           ", \"subtype\": " + JsonString(format_.Subtype()) +
           ", \"width\": " + std::to_string(geometry_.width) +
           ", \"height\": " + std::to_string(geometry_.height) +
           ", \"avgTimePerFrame\": " + std::to_string(interval) +
           ", \"rate\": " + (interval > 0 ? Number(1e7 / double(interval), 3) : "null") + "}";
}

// Checks the request first, then looks for it among the published formats, and only then stops the
// running capture. A refusal with 400 or 422 therefore leaves the current stream undisturbed.
Reply CameraPanel::SetFormat(const FormatChoice& choice)
{
    const std::optional<PictureFormat> kind = ParsePictureFormat(choice.format);
    if (!kind) return ErrorReply(400, "format must be i420, yuy2 or rgb24");
    if (choice.width <= 0 || choice.height <= 0) return ErrorReply(400, "width and height > 0");
    // A rate of 0 passes, because it asks for the range's default interval.
    if (choice.rate < 0 || choice.rate > 1000)
        return ErrorReply(400, "rate must be from 1 to 1000 frames per second");

    // Held to the end, so no other request sees the moment between the old pin and the new one.
    std::lock_guard<std::mutex> lock(deviceMutex_);
    if (session_.CheckLost()) return ErrorReply(503, "the camera dropped off the bus");
    host::CameraDevice& device = session_.Device();
    const std::string size = std::to_string(choice.width) + "x" + std::to_string(choice.height);
    const std::string subtype = SubtypeOf(*kind);

    // The published range of that subtype and size, and its rates.
    std::optional<FormatEntry> found;
    // There is no early exit, so when several entries fit, the last one is used. The height is
    // compared without its sign, because a bitmap header marks top-down rows with a negative
    // height.
    for (FormatEntry& f : GatherFormats(device)) {
        const KS_BITMAPINFOHEADER& b = f.range.VideoInfoHeader.bmiHeader;
        if (f.subtype == subtype && b.biWidth == choice.width &&
            std::abs(b.biHeight) == choice.height)
            found = std::move(f);
    }
    if (!found) return ErrorReply(422, "the camera does not offer " + subtype + " at " + size);
    LONGLONG interval = found->range.VideoInfoHeader.AvgTimePerFrame;
    if (choice.rate != 0) {
        // Zero stands for "no match yet" and is tested after both searches.
        interval = 0;
        for (LONGLONG offered : found->intervals) {
            // Only whole rates can be asked for, so an interval whose rate has a denominator other
            // than 1 is passed over.
            const FrameRate fr = RateOf(offered);
            if (offered > 0 && fr.denominator == 1 && int(fr.numerator) == choice.rate)
                interval = offered;
        }
        if (found->intervals.empty()) {
            // No list: the range's own bounds decide.
            const LONGLONG want = (10000000 + choice.rate / 2) / choice.rate;
            // `want` is 1e7 divided by the rate, rounded to nearest: 15 frames per second gives
            // (10000000 + 7) / 15 = 666667, where plain division would give 666666. Both bounds
            // are inclusive.
            if (want >= found->range.ConfigCaps.MinFrameInterval &&
                want <= found->range.ConfigCaps.MaxFrameInterval)
                interval = want;
        }
        if (interval == 0)
            return ErrorReply(422, "the camera does not offer " + std::to_string(choice.rate) +
                                       " frames per second at " + size);
    }
    const host::VideoFormat format = host::VideoFormat::FromRange(found->range, interval);
    PictureGeometry geometry;
    geometry.format = *kind;
    geometry.width = choice.width;
    geometry.height = choice.height;
    // Taken from the finished format, so the geometry carries the interval the pin is opened with.
    geometry.avgTimePerFrame = format.AvgTimePerFrame();

    // The old state is copied now because OpenAndRun() overwrites geometry_ and, once it succeeds,
    // format_.
    const bool hadPin = pin_ != nullptr;
    const host::VideoFormat previous = format_;
    const PictureGeometry previousGeometry = geometry_;
    // OpenAndRun() moves the new pin into pin_, so the old one must first go through its own stop
    // and close.
    StopLocked();
    std::string error;
    const NTSTATUS status = OpenAndRun(format, geometry, &error);
    if (!NT_SUCCESS(status)) {
        std::string again;
        // Puts the earlier capture back. Its own error is dropped, since the reply is about the
        // requested format; if this fails too, the panel is left without a pin.
        if (hadPin) OpenAndRun(previous, previousGeometry, &again);
        // Asked again because a camera that has just gone would also make the open fail, and 503
        // is then the truer answer.
        if (session_.CheckLost()) return ErrorReply(503, "the camera dropped off the bus");
        return ErrorReply(409, error, "\"status\": " + JsonString(StatusName(status)));
    }
    {
        std::lock_guard<std::mutex> stats(statsMutex_);
        // Counts each successful call, the first opening included, but not a return to the
        // previous format.
        ++counters_.formatChanges;
    }
    Reply r;
    r.body = "{\"format\": " + FormatJsonLocked() + "}\n";
    return r;
}

Reply CameraPanel::SetFormatFromJson(const std::string& body)
{
    Reply error;
    const json doc = ParseObject(body, &error);
    // ParseObject() leaves the status at 200 when the body is a JSON object.
    if (error.status != 200) return error;
    FormatChoice choice;
    if (!doc.contains("format") || !doc["format"].is_string())
        return ErrorReply(400, "\"format\" must be a string: i420, yuy2 or rgb24");
    choice.format = doc["format"].get<std::string>();
    // Both sizes get the same test, and the error names the first bad one. contains() comes before
    // the lookup because reading a missing key of a const json object is undefined.
    for (const char* key : {"width", "height"}) {
        const std::optional<LONG> v =
            doc.contains(key) ? WholeNumber(doc[key]) : std::optional<LONG>();
        if (!v || *v <= 0)
            return ErrorReply(400, std::string("\"") + key + "\" must be a number > 0");
        (std::strcmp(key, "width") == 0 ? choice.width : choice.height) = *v;
    }
    // A null rate counts as absent and leaves choice.rate at 0, the default interval. An explicit
    // 0 is refused below.
    if (doc.contains("rate") && !doc["rate"].is_null()) {
        const std::optional<LONG> v = WholeNumber(doc["rate"]);
        if (!v || *v < 1 || *v > 1000)
            return ErrorReply(400,
                              "\"rate\" must be a whole number of frames per second, 1 to 1000");
        choice.rate = *v;
    }
    return SetFormat(choice);
}

// ---------------------------------------------------------------------------
// Reports
// ---------------------------------------------------------------------------

Reply CameraPanel::Info()
{
    // Gathering the report queries the driver, so it waits its turn behind any still or format
    // change.
    std::lock_guard<std::mutex> lock(deviceMutex_);
    Reply r;
    r.body = InfoJson(GatherInfo(session_, "lumacap serve"));
    return r;
}

Reply CameraPanel::Formats()
{
    std::lock_guard<std::mutex> lock(deviceMutex_);
    Reply r;
    r.body = FormatsJson(GatherFormats(session_.Device()));
    return r;
}

Reply CameraPanel::Controls()
{
    std::lock_guard<std::mutex> lock(deviceMutex_);
    Reply r;
    r.body = ControlsJson(GatherControls(session_.Device()));
    return r;
}

Reply CameraPanel::Stats()
{
    // Never waits for the device (a still or a format change may hold it).
    const ExchangeCounters x = exchange_.Counters();
    // The exchange's counters were fetched before this lock, so the two mutexes are not nested.
    std::lock_guard<std::mutex> lock(statsMutex_);
    const Counters& c = counters_;
    double fps = 0;
    // n times span n - 1 intervals: 32 times across 1.24 s give 31 / 1.24 = 25 frames per second.
    // With fewer than two times, or a last time not after the first, the rate stays 0.
    if (c.times.size() >= 2 && c.times.back() > c.times.front())
        fps = double(c.times.size() - 1) * double(kTicksPerSecond) /
              double(c.times.back() - c.times.front());
    Reply r;
    // c.format is already JSON, an object or null, and goes in unquoted. The encoder's time is
    // turned from nanoseconds into milliseconds.
    r.body = "{\"frames\": " + std::to_string(c.frames) + ", \"fps\": " + Number(fps, 3) +
             ", \"drops\": {\"noPicture\": " + std::to_string(c.noPicture) +
             ", \"badOrCut\": " + std::to_string(c.badOrCut) +
             ", \"wrongSize\": " + std::to_string(c.wrongSize) +
             ", \"otherFailures\": " + std::to_string(c.otherFailures) +
             ", \"ksDropCount\": " + std::to_string(c.ksDropCount) + "}" +
             ", \"format\": " + c.format +
             ", \"formatChanges\": " + std::to_string(c.formatChanges) +
             ", \"stream\": {\"viewers\": " + std::to_string(x.viewers) +
             ", \"encoded\": " + std::to_string(x.encoded) +
             ", \"encodeFailures\": " + std::to_string(x.encodeFailures) +
             ", \"lastJpegBytes\": " + std::to_string(x.lastJpegBytes) +
             ", \"encodeCpuMs\": " + Number(double(x.encodeNs) / 1e6, 3) + "}}\n";
    return r;
}

// ---------------------------------------------------------------------------
// Controls and the still
// ---------------------------------------------------------------------------

Reply CameraPanel::SetControl(const std::string& body)
{
    Reply error;
    const json doc = ParseObject(body, &error);
    if (error.status != 200) return error;
    if (!doc.contains("name") || !doc["name"].is_string())
        return ErrorReply(400, "\"name\" must be a control's name (GET /api/controls lists them)");
    const std::string name = doc["name"].get<std::string>();
    // Looked up before the device is locked, so an unknown name is answered with 404 without
    // waiting for the driver.
    const ControlName* control = FindControl(name);
    if (control == nullptr) return ErrorReply(404, "unknown control '" + name + "'");
    const std::optional<LONG> value =
        doc.contains("value") ? WholeNumber(doc["value"]) : std::optional<LONG>();
    if (!value) return ErrorReply(400, "\"value\" must be a whole 32-bit number");
    // Stays empty when the request names no flags, which later means "use those the control has".
    std::optional<LONG> flags;
    if (doc.contains("flags") && !doc["flags"].is_null()) {
        if (control->set == ControlSet::Quality) return ErrorReply(400, "quality takes no flags");
        const json& f = doc["flags"];
        // The comparison is exact: "Auto" matches neither word, is not a number either, and ends
        // in a 400.
        if (f == "auto") {
            flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO;
        } else if (f == "manual") {
            flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
        } else {
            flags = WholeNumber(f);
            if (!flags)
                return ErrorReply(400, "\"flags\" must be \"auto\", \"manual\" or a number");
        }
    }

    // The body has been fully checked by now, so a malformed request does not wait for the device.
    std::lock_guard<std::mutex> lock(deviceMutex_);
    if (session_.CheckLost()) return ErrorReply(503, "the camera dropped off the bus");
    host::CameraDevice& device = session_.Device();
    const host::PropertyItemDescription* item = PublishedItem(device, *control);
    // Covers a control the driver does not publish as well as one it publishes without a set
    // request.
    if (item == nullptr || !item->set)
        return ErrorReply(422, std::string(control->name) + " cannot be set on this camera");
    // The range is checked only if the driver publishes one; otherwise the driver judges the
    // value. Both ends are allowed, and the reply carries them as numbers for the panel to use.
    if (auto s = item->Stepping()) {
        if (*value < s->Bounds.SignedMinimum || *value > s->Bounds.SignedMaximum)
            return ErrorReply(422,
                              std::string(control->name) + "=" + std::to_string(*value) +
                                  " is out of range " + std::to_string(s->Bounds.SignedMinimum) +
                                  ".." + std::to_string(s->Bounds.SignedMaximum),
                              "\"min\": " + std::to_string(s->Bounds.SignedMinimum) +
                                  ", \"max\": " + std::to_string(s->Bounds.SignedMaximum));
    }
    // A control keeps the flags it has unless told otherwise (setting a
    // value never switches an automatic mode off by itself); a custom
    // control is written as its whole entry, read first.
    ControlReading before;
    // Quality has no flags to keep, so it skips the read and `before` stays as constructed.
    if (control->set == ControlSet::Custom || (!flags && control->set != ControlSet::Quality)) {
        before = ReadControl(device, *control);
        if (!NT_SUCCESS(before.result.status))
            return ErrorReply(409, std::string(control->name) + " cannot be read for its flags",
                              "\"status\": " + JsonString(StatusName(before.result.status)));
    }
    // Flags from the request win over those just read. Reading and writing under one lock keeps
    // another request from changing the control in between.
    const host::PropertyResult r =
        WriteControl(device, *control, *value, flags ? *flags : before.Flags(), before);
    const std::string status = "\"status\": " + JsonString(StatusName(r.status));
    if (!NT_SUCCESS(r.status)) return ErrorReply(409, "the driver refused the value", status);
    Reply reply;
    // The control is gathered again after the write, so the reply shows what the driver now
    // reports, which need not be the value sent.
    reply.body = "{\"name\": " + JsonString(control->name) + ", " + status +
                 ", \"control\": " + ControlJson(GatherControl(device, *control)) + "}\n";
    return reply;
}

Reply CameraPanel::Still()
{
    std::lock_guard<std::mutex> lock(deviceMutex_);
    if (session_.CheckLost()) return ErrorReply(503, "the camera dropped off the bus");
    // The still belongs to the running capture, so it is refused before the driver is asked.
    if (pin_ == nullptr) return ErrorReply(409, "the capture is not running");
    host::CameraDevice& device = session_.Device();
    // Null when the driver does not publish this command set; the lookup below then treats the
    // command as missing.
    const host::PropertySetDescription* commands =
        device.Description().FindProperties(host::kCustomCommandSet);
    const host::PropertyItemDescription* item =
        commands == nullptr ? nullptr : commands->Find(kStillPictureCommand);
    // MinData must reach past the picture's offset, so the buffer made from it holds all the fixed
    // fields and at least one byte of picture.
    if (item == nullptr || !item->get || item->minData <= kStillPicture)
        return ErrorReply(501, "the driver offers no still picture");
    // The item's MinData is the whole answer: the 40 bytes and the picture.
    std::vector<uint8_t> value(item->minData, 0);
    const host::PropertyResult r =
        device.CustomCommand(KSPROPERTY_TYPE_GET, kStillPictureCommand, value);
    const std::string status = "\"status\": " + JsonString(StatusName(r.status));
    // The status byte tells why no picture came (STATUS_TIMEOUT comes with
    // "no picture within the driver's wait").
    if (r.bytesReturned > kStillStatus && value[kStillStatus] != 0)
        return ErrorReply(503,
                          std::string("no still picture: ") + StillStatusText(value[kStillStatus]),
                          status + ", \"stillStatus\": " + std::to_string(value[kStillStatus]));
    // Comes after the status byte, so a reason given by the driver is reported in preference to a
    // bare failure. Past this point the answer reaches into the picture, so the fields before it
    // were filled.
    if (!NT_SUCCESS(r.status) || r.bytesReturned <= kStillPicture)
        return ErrorReply(502, "the still picture request failed", status);

    PictureGeometry g;
    // The picture is described by its own header and not by geometry_, so it may differ in type
    // and size from the stream.
    switch (value[kStillImageType]) {
        case kImageTypeRgb24:
            g.format = PictureFormat::Rgb24;
            break;
        case kImageTypeI420:
            g.format = PictureFormat::I420;
            break;
        case kImageTypeYuy2:
            g.format = PictureFormat::Yuy2;
            break;
        default:
            return ErrorReply(502, "the still picture is of image type " +
                                       std::to_string(value[kStillImageType]));
    }
    g.width = Field(value, kStillWidth);
    g.height = Field(value, kStillHeight);
    const LONG length = Field(value, kStillLength);
    // The smaller of the two sizes guards against a reported count larger than the buffer. Both
    // exceed kStillPicture by now, so the subtraction cannot wrap.
    const size_t available = std::min<size_t>(r.bytesReturned, value.size()) - kStillPicture;
    // The tests run in order: the sizes are bounded before PictureBytes() multiplies them, and a
    // negative length is caught before the cast would make it huge. At the limit, three bytes a
    // pixel come to 300,000,000, which still fits in 32 bits.
    if (g.width <= 0 || g.height <= 0 || g.width > 10000 || g.height > 10000 || length < 0 ||
        size_t(length) != g.PictureBytes() || g.PictureBytes() > available)
        return ErrorReply(502, "the still picture is not a whole picture (" +
                                   std::to_string(g.width) + "x" + std::to_string(g.height) + ", " +
                                   std::to_string(length) + " bytes)");
    std::vector<uint8_t> png;
    if (!PictureToPng(g, &value[kStillPicture], &png))
        return ErrorReply(500, "the PNG could not be made");
    Reply reply;
    // Assigned by range because PNG data contains zero bytes, which would end a C string.
    reply.body.assign(png.begin(), png.end());
    reply.contentType = "image/png";
    return reply;
}

}  // namespace lumacap::serve
