// clipforge: turns JPEG pictures into a motion-JPEG AVI file.
//
//   clipforge -o OUT.avi JPEG...        builds a new file
//   clipforge --append OUT.avi JPEG...  adds the pictures to an existing file
//
// EncodeAVI always writes "avi_test_2.avi" in the current directory, so the
// work happens in a private folder made beside OUT and the result is renamed
// onto OUT only when every write succeeded: OUT is never left half-written.
// One picture goes through EncodeAVI; several are built in one pass by the
// library's batch writer, which leaves the same bytes (--per-call forces one
// EncodeAVI call per picture). Exit status: 0 when every picture was added,
// 1 when any was not, 2 for a usage error.
#include <stdlib.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "clipforge/avibatch.h"
#include "clipforge/avilayout.h"
#include "clipforge/clipforge.h"
#include "platform/win32/hooks.h"
#include "tools/clipforge/jpegcheck.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Lists at least this long get a progress line (on a terminal only).
constexpr size_t kProgressMinInputs = 100;

enum class Outcome {
    kAdded,
    kMissing,
    kNotBaseline,
    kDamagedAvi,
    kWriteFailure,
    kAviNotOpened,
    kNotTried,
    kDiscarded,
};

const char* Words(Outcome o)
{
    switch (o) {
        case Outcome::kAdded:
            return "added";
        case Outcome::kMissing:
            return "not added: missing file (it cannot be opened)";
        case Outcome::kNotBaseline:
            return "not added: not a baseline JPEG (no EOI, or no SOF0 or SOS before it)";
        case Outcome::kDamagedAvi:
            return "not added: damaged AVI (the file cannot be appended to; left as it was)";
        case Outcome::kWriteFailure:
            return "not added: write failure";
        case Outcome::kAviNotOpened:
            return "not added: the AVI file could not be opened";
        case Outcome::kNotTried:
            return "not added: an earlier write failed";
        case Outcome::kDiscarded:
            return "not added: a write failed, so the file was not written";
    }
    return "?";
}

Outcome FromBatch(clipforge::FrameOutcome o)
{
    switch (o) {
        case clipforge::FrameOutcome::kAdded:
            return Outcome::kAdded;
        case clipforge::FrameOutcome::kJpegNotOpened:
            return Outcome::kMissing;
        case clipforge::FrameOutcome::kNotBaseline:
            return Outcome::kNotBaseline;
        case clipforge::FrameOutcome::kAviUnreadable:
            return Outcome::kDamagedAvi;
        case clipforge::FrameOutcome::kWriteFailed:
            return Outcome::kWriteFailure;
        case clipforge::FrameOutcome::kAviNotOpened:
            return Outcome::kAviNotOpened;
    }
    return Outcome::kWriteFailure;
}

// The file's own frame count (avih dwTotalFrames), or nothing when the file
// is missing or is no RIFF "AVI " file.
std::optional<uint32_t> FrameCount(const fs::path& avi)
{
    std::ifstream in(avi, std::ios::binary);
    uint8_t head[clipforge::kAvihTotalFramesAt + 4];
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return std::nullopt;
    if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "AVI ", 4) != 0) {
        return std::nullopt;
    }
    return clipforge::GetLe32(head + clipforge::kAvihTotalFramesAt);
}

std::vector<uint8_t> ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A folder of our own beside the output, removed with everything in it.
class PrivateFolder {
public:
    explicit PrivateFolder(const fs::path& besides)
    {
        std::string templ = (besides / ".clipforge-XXXXXX").string();
        if (mkdtemp(templ.data()) != nullptr) path_ = templ;
    }
    ~PrivateFolder()
    {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    bool Ok() const { return !path_.empty(); }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// Makes `dir` the current directory for its lifetime.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const fs::path& dir) : saved_(fs::current_path())
    {
        fs::current_path(dir);
    }
    ~WorkingDirectory()
    {
        std::error_code ec;
        fs::current_path(saved_, ec);
    }

private:
    fs::path saved_;
};

class Progress {
public:
    explicit Progress(size_t total)
        : total_(total),
          on_(total >= kProgressMinInputs && isatty(STDERR_FILENO) == 1),
          step_(total / 100 == 0 ? 1 : total / 100)
    {
    }
    void Clear() const
    {
        if (on_) std::fputs("\r\033[K", stderr);
    }
    void Show(size_t done) const
    {
        if (on_ && (done % step_ == 0 || done == total_)) {
            std::fprintf(stderr, "\rclipforge: %zu/%zu pictures", done, total_);
            std::fflush(stderr);
        }
    }

private:
    size_t total_;
    bool on_;
    size_t step_;
};

struct Job {
    bool append = false;
    bool perCall = false;
    bool check = false;
    fs::path out;
    std::vector<std::string> inputs;  // as given, for messages
    std::vector<std::string> paths;   // absolute
};

// After a failed write the working file is thrown away, so no picture of
// the run counts as added.
void Discard(std::vector<Outcome>& outcomes)
{
    for (auto& o : outcomes) {
        if (o == Outcome::kAdded) o = Outcome::kDiscarded;
    }
}

// One EncodeAVI call per picture, in `folder`. Every frame is confirmed from
// the file's own count, since 1 also means the file could not be opened.
std::vector<Outcome> RunPerCall(const Job& job, const fs::path& folder, const Progress& progress)
{
    WorkingDirectory cwd(folder);
    const fs::path avi = clipforge::kAviFileName;
    std::vector<Outcome> outcomes;
    bool started = job.append;
    bool writeFailed = false;
    for (size_t i = 0; i < job.paths.size(); ++i) {
        if (writeFailed) {
            outcomes.push_back(Outcome::kNotTried);
            continue;
        }
        const uint32_t before = started ? FrameCount(avi).value_or(0) : 0;
        const int32_t r = EncodeAVI(nullptr, job.paths[i].c_str(), started ? 0 : 1);
        Outcome o = Outcome::kWriteFailure;
        switch (r) {
            case CLIPFORGE_ADDED: {
                const auto after = FrameCount(avi);
                o = after && *after == before + 1 ? Outcome::kAdded : Outcome::kAviNotOpened;
                break;
            }
            case CLIPFORGE_JPEG_NOT_OPENED:
                o = Outcome::kMissing;
                break;
            case CLIPFORGE_NOT_BASELINE:
                o = Outcome::kNotBaseline;
                break;
            case CLIPFORGE_AVI_UNREADABLE:
                o = Outcome::kDamagedAvi;
                break;
            default:
                o = Outcome::kWriteFailure;
                break;
        }
        if (o == Outcome::kAdded) started = true;
        if (o == Outcome::kWriteFailure) writeFailed = true;
        outcomes.push_back(o);
        progress.Show(i + 1);
    }
    if (writeFailed) Discard(outcomes);
    return outcomes;
}

// All pictures in one pass with the library's batch writer.
std::vector<Outcome> RunBatch(const Job& job, const fs::path& avi, const Progress& progress)
{
    clipforge::AviBatch batch;
    std::optional<Outcome> beginFailure;
    if (job.append) {
        const auto begun = batch.BeginAppend(avi.string());
        if (begun != clipforge::FrameOutcome::kAdded) beginFailure = FromBatch(begun);
    } else {
        batch.BeginCreate(avi.string());
    }
    std::vector<Outcome> outcomes;
    bool writeFailed = false;
    for (size_t i = 0; i < job.paths.size(); ++i) {
        Outcome o;
        if (beginFailure) {
            o = *beginFailure;
        } else if (writeFailed) {
            o = Outcome::kNotTried;
        } else {
            o = FromBatch(batch.Add(job.paths[i].c_str()));
            if (o == Outcome::kWriteFailure) writeFailed = true;
        }
        outcomes.push_back(o);
        progress.Show(i + 1);
    }
    if (!beginFailure && batch.Finish() == clipforge::FrameOutcome::kWriteFailed) {
        writeFailed = true;
        // Frames are written in pieces: name the picture whose write failed
        // as well as can be told, the last one when only Finish failed.
        if (std::find(outcomes.begin(), outcomes.end(), Outcome::kWriteFailure) == outcomes.end()) {
            for (auto it = outcomes.rbegin(); it != outcomes.rend(); ++it) {
                if (*it == Outcome::kAdded) {
                    *it = Outcome::kWriteFailure;
                    break;
                }
            }
        }
    }
    if (writeFailed) Discard(outcomes);
    return outcomes;
}

int Run(Job& job)
{
    std::error_code ec;
    const fs::path cwd = fs::current_path();
    job.out = cwd / job.out;  // an absolute path stays as it is
    for (const auto& in : job.inputs) job.paths.push_back((cwd / in).string());
    const std::string outName = job.out.string();

    if (job.check) {
        for (size_t i = 0; i < job.paths.size(); ++i) {
            const auto bytes = ReadBytes(job.paths[i]);
            if (bytes.empty()) continue;  // reported below
            for (const auto& w : clipforge::tool::CheckJpegTables(bytes)) {
                std::fprintf(stderr, "warning: %s: %s\n", job.inputs[i].c_str(), w.c_str());
            }
        }
    }

    uint32_t initialFrames = 0;
    if (job.append) {
        if (!fs::is_regular_file(job.out, ec)) {
            std::fprintf(stderr, "clipforge: %s: no such AVI file to append to\n", outName.c_str());
            return kExitFailure;
        }
        initialFrames = FrameCount(job.out).value_or(0);
    }

    PrivateFolder folder(job.out.parent_path());
    if (!folder.Ok()) {
        std::fprintf(stderr, "clipforge: cannot make a working folder beside %s\n",
                     outName.c_str());
        return kExitFailure;
    }
    const fs::path avi = folder.Path() / clipforge::kAviFileName;
    if (job.append && !fs::copy_file(job.out, avi, ec)) {
        std::fprintf(stderr, "clipforge: cannot copy %s to work on: %s\n", outName.c_str(),
                     ec.message().c_str());
        return kExitFailure;
    }

    // The library's message box would only say "Can not open file!!"; the
    // outcome lines below say it in words instead.
    platform::win32::ScopedMessageBoxCapture boxes;
    const Progress progress(job.paths.size());
    const bool perCall = job.perCall || job.paths.size() == 1;
    const std::vector<Outcome> outcomes =
        perCall ? RunPerCall(job, folder.Path(), progress) : RunBatch(job, avi, progress);
    progress.Clear();

    uint32_t added = 0;
    bool writeFailed = false;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i] == Outcome::kAdded) ++added;
        if (outcomes[i] == Outcome::kWriteFailure || outcomes[i] == Outcome::kDiscarded) {
            writeFailed = true;
        }
        if (outcomes[i] == Outcome::kAdded) {
            std::printf("%s: added (frame %u)\n", job.inputs[i].c_str(), initialFrames + added);
        } else {
            std::printf("%s: %s\n", job.inputs[i].c_str(), Words(outcomes[i]));
        }
    }

    if (writeFailed) {
        std::printf("%s: %s, a write failed\n", outName.c_str(),
                    job.append ? "left as it was" : "not written");
        return kExitFailure;
    }
    if (added == 0) {
        std::printf("%s: %s, no picture was added\n", outName.c_str(),
                    job.append ? "left as it was" : "not written");
        return kExitFailure;
    }
    const auto frames = FrameCount(avi);
    if (!frames || *frames != initialFrames + added) {
        std::printf("%s: not written, the file's frame count does not match what was added\n",
                    outName.c_str());
        return kExitFailure;
    }
    fs::rename(avi, job.out, ec);
    if (ec) {
        std::fprintf(stderr, "clipforge: cannot move the result to %s: %s\n", outName.c_str(),
                     ec.message().c_str());
        return kExitFailure;
    }
    std::printf("%s: %u frames (%u added)\n", outName.c_str(), *frames, added);
    return added == outcomes.size() ? kExitOk : kExitFailure;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Turns JPEG pictures into a motion-JPEG AVI file, or adds them to one."};
    Job job;
    std::string output, appendTo;
    auto* outOpt = app.add_option("-o,--output", output, "Build a new AVI file");
    auto* appendOpt =
        app.add_option("--append", appendTo, "Add the pictures to this existing AVI file");
    outOpt->excludes(appendOpt);
    app.add_flag("--check", job.check,
                 "Warn about inputs whose tables or restart intervals the frame will not keep");
    app.add_flag("--per-call", job.perCall,
                 "Add each picture with its own EncodeAVI call instead of one pass");
    app.add_option("jpegs", job.inputs, "JPEG pictures, in frame order")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }
    if (output.empty() == appendTo.empty()) {
        std::fprintf(stderr, "clipforge: give either -o OUT.avi or --append OUT.avi\n%s",
                     app.help().c_str());
        return kExitUsage;
    }
    job.append = !appendTo.empty();
    job.out = job.append ? appendTo : output;
    try {
        return Run(job);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "clipforge: %s\n", e.what());
        return kExitFailure;
    }
}
