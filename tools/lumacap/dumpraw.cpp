// The raw frame dump of `lumacap capture --dump-raw` (see dumpraw.h).
#include "tools/lumacap/dumpraw.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "tools/lumacap/outputfile.h"

namespace lumacap {
namespace {

namespace fs = std::filesystem;

// Records what passes through the imaging library during a capture: each raw frame goes to its own
// file, and session.json describes formats, controls and results. The library's trace hook leads
// to OnEvent, which only stores data in memory; Drain later writes the queued frames to disk, and
// Finish drains once more and writes the summary. Delivered links a picture that reached the
// output with the frame it came from by comparing hashes. One mutex guards the state these calls
// share. Open must succeed first, because it sets the folder the files go to.
constexpr size_t kProcAmpEntries = ImgLibProcAmpCount;
constexpr size_t kCameraEntries = ImgLibCameraControlCount;
constexpr size_t kCustomEntries = ImgLibCustomCount;
// The recorded controls form one flat array: picture controls, then camera controls, then custom
// ones. OnEvent, SetAndId and the sets in Finish all rely on this order, which differs from that
// of ControlTable(), where the camera controls come first.
constexpr size_t kControlEntries = kProcAmpEntries + kCameraEntries + kCustomEntries;

std::string FrameFileName(size_t n)
{
    char name[32];
    // Four digits is a minimum, not a limit: 12 gives frame-0012.bin and 12345 gives
    // frame-12345.bin. Even a 20-digit number fits in the 32 bytes.
    std::snprintf(name, sizeof name, "frame-%04zu.bin", n);
    return name;
}

const char* FormatText(LONG code)
{
    switch (code) {
        case IMGLIB_FORMAT_RGB24:
            return "rgb24";
        case IMGLIB_FORMAT_I420:
            return "i420";
        case IMGLIB_FORMAT_YUY2:
            return "yuy2";
        default:
            return "other";
    }
}

std::string EntryJson(const std::array<LONG, 8>& e)
{
    std::string s = "[";
    for (size_t i = 0; i < 8; ++i) {
        if (i) s += ",";
        s += std::to_string(e[i]);
    }
    return s + "]";
}

// Which set and id an index of the 36 entries is.
void SetAndId(size_t index, const char** set, size_t* id)
{
    // Undoes the flat layout by subtracting the sizes of the groups in front: index
    // kProcAmpEntries + 2 is cameracontrol with id 2.
    if (index < kProcAmpEntries) {
        *set = "videoprocamp";
        *id = index;
    } else if (index < kProcAmpEntries + kCameraEntries) {
        *set = "cameracontrol";
        *id = index - kProcAmpEntries;
    } else {
        *set = "custom";
        *id = index - kProcAmpEntries - kCameraEntries;
    }
}

}  // namespace

// Used only to compare pictures within one run, so it needs to be quick and repeatable, not
// cryptographic. OnEvent and Delivered must hash the same bytes with the same length for a match.
uint64_t RawDump::PictureHash(const uint8_t* data, size_t size)
{
    // The length goes into the starting value, so that pictures of different sizes start from
    // different states.
    uint64_t h = 0xcbf29ce484222325ull ^ size;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t w;
        // memcpy reads the word without requiring `data` to be aligned.
        std::memcpy(&w, data + i, 8);
        h = (h ^ w) * 0x100000001b3ull;
        h ^= h >> 29;
    }
    // Takes the bytes left after the last full word: a size of 10 is one word and two single
    // bytes.
    for (; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
    return h;
}

// Accepts an empty folder or creates a missing one with its parents. A folder with content is
// refused, so frames of an earlier dump can't mix with the new ones, whose names start again at
// 0000.
bool RawDump::Open(const std::string& dir, std::string* error)
{
    std::error_code ec;
    if (fs::exists(dir, ec)) {
        if (!fs::is_directory(dir, ec)) {
            *error = "--dump-raw " + dir + ": not a folder";
            return false;
        }
        if (!fs::is_empty(dir, ec)) {
            *error = "--dump-raw " + dir + ": the folder is not empty; give a new or an empty one";
            return false;
        }
    } else if (!fs::create_directories(dir, ec)) {
        *error = "--dump-raw " + dir + ": cannot create the folder: " + ec.message();
        return false;
    }
    dir_ = dir;
    return true;
}

// The library calls a plain function, so the object travels as `context`, which must be the
// RawDump itself.
VOID RawDump::Hook(PVOID context, const ImgLibTraceEvent* event)
{
    static_cast<RawDump*>(context)->OnEvent(event);
}

void RawDump::SetRecording(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    recording_ = on;
}

// Gets each library call twice, on entry and on return. A frame is put together from both: the raw
// bytes and controls on entry, the result and picture hash on return.
void RawDump::OnEvent(const ImgLibTraceEvent* e)
{
    if (e->Call == ImgLibTraceSetFormat && e->Phase == ImgLibTraceEnter && e->Request) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!recording_) return;
        // The first request becomes the session's format and later ones are logged as changes. A
        // change is stamped with the number of frames finished so far, which is the index of the
        // next frame.
        if (!format_) {
            format_ = *e->Request;
            blank_ = frames_.empty();
        } else {
            formatChanges_.push_back({frames_.size(), *e->Request});
        }
        return;
    }
    if (e->Call != ImgLibTraceProcessFrame) return;
    if (e->Phase == ImgLibTraceEnter) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The decision taken on entry holds for the whole frame. If recording is switched on or
        // off before the call returns, the frame is still recorded completely or not at all.
        entered_ = recording_;
        if (!entered_) return;
        // The frame as the caller filled it; the library may change the
        // buffer (the compressed path overwrites its start) before it returns.
        currentRaw_.assign(e->Raw, e->Raw + (e->RawLength > 0 ? e->RawLength : 0));
        Controls controls;
        controls.reserve(kControlEntries);
        auto add = [&](const ControlDescription* a, size_t n) {
            for (size_t i = 0; i < n; ++i) {
                const ControlDescription& c = a[i];
                controls.push_back({c.Enable, c.AutoFg, c.AutoCb, c.MinVal, c.MaxVal, c.SDelta,
                                    c.Defaul, c.CurVal});
            }
        };
        add(e->ProcAmp, kProcAmpEntries);
        add(e->CameraControl, kCameraEntries);
        add(e->Custom, kCustomEntries);
        const size_t n = frames_.size();
        // The first frame stores the full set and later frames store only entries that differ from
        // the frame before, so the state at any frame is the first set with the changes up to it
        // applied.
        if (!firstControls_) {
            firstControls_ = controls;
        } else {
            for (size_t i = 0; i < kControlEntries; ++i) {
                if (controls[i] != lastControls_[i]) controlChanges_.push_back({n, i, controls[i]});
            }
        }
        lastControls_ = std::move(controls);
        return;
    }
    // The picture is hashed outside the lock: it is the frame thread's own.
    const bool picture = e->Result != 0 && e->Picture != nullptr && e->PictureBytes > 0;
    const uint64_t hash = picture ? PictureHash(e->Picture, e->PictureBytes) : 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!entered_) return;
    entered_ = false;
    FrameRecord record;
    record.result = e->Result;
    record.pictureHash = hash;
    // The number is taken before the record is added, so it equals the record's index, and Finish
    // can work out the file name from the index alone. A frame the library failed on is kept too,
    // with its result.
    pending_.push_back({frames_.size(), std::move(currentRaw_)});
    frames_.push_back(record);
    currentRaw_ = {};
}

// Writes queued frames until none are left. The lock is held only to take a frame out, not during
// the disk write, so OnEvent doesn't wait for the disk.
bool RawDump::Drain(std::string* error)
{
    for (;;) {
        Pending p;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A failure is final: this call and later ones return the stored message, and the
            // frames still queued aren't written.
            if (failed_) break;
            if (pending_.empty()) return true;
            p = std::move(pending_.front());
            pending_.pop_front();
        }
        const std::string path = (fs::path(dir_) / FrameFileName(p.number)).string();
        std::FILE* f = std::fopen(path.c_str(), "wb");
        bool ok = f != nullptr && std::fwrite(p.raw.data(), 1, p.raw.size(), f) == p.raw.size();
        const int saved = errno;
        if (f != nullptr && std::fclose(f) != 0) ok = false;
        if (!ok) {
            std::lock_guard<std::mutex> lock(mutex_);
            failed_ = true;
            error_ = "--dump-raw: writing '" + path + "' failed: " + std::strerror(saved);
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    *error = error_;
    return false;
}

// `index` is the picture's number in the output. A picture that matches no record changes nothing.
void RawDump::Delivered(const uint8_t* picture, size_t size, size_t index)
{
    const uint64_t hash = PictureHash(picture, size);
    std::lock_guard<std::mutex> lock(mutex_);
    // Frames are delivered in the order the library made their pictures; a
    // frame whose picture never arrived (none was kept) is passed over.
    for (size_t i = matchCursor_; i < frames_.size(); ++i) {
        if (frames_[i].result != 0 && frames_[i].pictureHash == hash) {
            frames_[i].delivered = index;
            // The search resumes after the match, so two identical pictures go to two successive
            // records. If the cursor is at 3 and frame 4 matches, it moves to 5 and frame 3 keeps
            // a null "delivered".
            matchCursor_ = i + 1;
            return;
        }
    }
}

size_t RawDump::FramesRecorded() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
}

bool RawDump::Finish(const Facts& facts, std::string* error)
{
    // Runs before the lock is taken, because Drain locks the same mutex itself. It also makes sure
    // the frame files are written before session.json names them.
    if (!Drain(error)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const LibraryFormatRequest r = format_.value_or(LibraryFormatRequest{});
    std::string j =
        "{\"bus\": \"" + facts.bus + "\", \"format\": \"" + facts.format + "\", \"size\": \"" +
        facts.size + "\", \"rate\": " + std::to_string(r.FrameRate) +
        ", \"packetSize\": " + std::to_string(r.PacketSize) +
        ", \"level\": " + std::to_string(r.BandwidthLevel) +
        ", \"blank\": " + (format_ && blank_ ? "true" : "false") + ",\n \"controls\": {";
    // If no frame was recorded, the controls are listed as zero entries, so the JSON keeps the
    // same shape.
    const Controls none(kControlEntries, Entry{});
    const Controls& first = firstControls_ ? *firstControls_ : none;
    const struct {
        const char* name;
        size_t from, count;
    } sets[] = {{"videoprocamp", 0, kProcAmpEntries},
                {"cameracontrol", kProcAmpEntries, kCameraEntries},
                {"custom", kProcAmpEntries + kCameraEntries, kCustomEntries}};
    for (size_t s = 0; s < 3; ++s) {
        j += std::string(s ? ", " : "") + "\"" + sets[s].name + "\": [";
        for (size_t i = 0; i < sets[s].count; ++i) {
            j += (i ? "," : "") + EntryJson(first[sets[s].from + i]);
        }
        j += "]";
    }
    j += "},\n \"setFormats\": [";
    for (size_t i = 0; i < formatChanges_.size(); ++i) {
        const FormatChange& c = formatChanges_[i];
        j += std::string(i ? ", " : "") + "{\"frame\": " + std::to_string(c.frame) +
             ", \"format\": \"" + FormatText(c.request.OutputFormat) + "\", \"size\": \"" +
             std::to_string(c.request.Width) + "x" + std::to_string(c.request.Height) +
             "\", \"rate\": " + std::to_string(c.request.FrameRate) +
             ", \"packetSize\": " + std::to_string(c.request.PacketSize) +
             ", \"level\": " + std::to_string(c.request.BandwidthLevel) + "}";
    }
    j += "],\n \"controlChanges\": [";
    for (size_t i = 0; i < controlChanges_.size(); ++i) {
        const ControlChange& c = controlChanges_[i];
        const char* set;
        size_t id;
        SetAndId(c.index, &set, &id);
        j += std::string(i ? ", " : "") + "{\"frame\": " + std::to_string(c.frame) +
             ", \"set\": \"" + set + "\", \"id\": " + std::to_string(id) +
             ", \"entry\": " + EntryJson(c.entry) + "}";
    }
    j += "],\n \"frames\": [";
    for (size_t i = 0; i < frames_.size(); ++i) {
        const FrameRecord& f = frames_[i];
        // The file name is built again from the index by the function Drain uses, so both must
        // keep the same numbering.
        j += std::string(i ? ",\n  " : "\n  ") + "{\"file\": \"" + FrameFileName(i) +
             "\", \"result\": " + std::to_string(f.result != 0 ? 1 : 0) +
             ", \"delivered\": " + (f.delivered ? std::to_string(*f.delivered) : "null") + "}";
    }
    j += "]}\n";
    OutputFile out;
    if (!out.Open((fs::path(dir_) / "session.json").string(), error)) return false;
    if (std::fputs(j.c_str(), out.Stream()) < 0) {
        *error = std::string("--dump-raw: writing session.json failed: ") + std::strerror(errno);
        return false;
    }
    // Commit is reached only once the whole text has been handed to the stream; the error paths
    // above return without it.
    return out.Commit(error);
}

}  // namespace lumacap
