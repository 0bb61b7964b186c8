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
//
// Inputs are conformed first (conform.h) so that every frame decodes as its
// picture does; --as-is passes them through untouched. OUT is written through
// a symbolic link to the file it names; an OUT that is one of the inputs or
// is not a regular file is refused. The working folder holds a lock for as
// long as its run lives: a later run removes folders whose lock is free (a
// run that was killed), and a signal removes the folder of the run it stops.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "clipforge/avibatch.h"
#include "clipforge/avilayout.h"
#include "clipforge/clipforge.h"
#include "platform/win32/hooks.h"
#include "tools/clipforge/conform.h"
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
    kFolder,
    kNotRegular,
    kNotConformable,  // the reason is the input's own
    kUnreadable,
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
        case Outcome::kFolder:
            return "not added: a folder, not a JPEG file";
        case Outcome::kNotRegular:
            return "not added: not a regular file (a device, FIFO or socket is not read)";
        case Outcome::kNotConformable:
            return "not added: it cannot be conformed to a motion-JPEG frame";
        case Outcome::kUnreadable:
            return "not added: it cannot be read";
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

// The picture size a file's main header states (avih dwWidth, dwHeight).
std::optional<std::pair<uint32_t, uint32_t>> HeaderSize(const fs::path& avi)
{
    std::ifstream in(avi, std::ios::binary);
    uint8_t head[72];
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return std::nullopt;
    if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "AVI ", 4) != 0 ||
        std::memcmp(head + 24, "avih", 4) != 0) {
        return std::nullopt;
    }
    return std::make_pair(clipforge::GetLe32(head + 64), clipforge::GetLe32(head + 68));
}

// A file descriptor, closed when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

// An input's bytes, in a buffer kept from picture to picture.
struct InputBytes {
    std::unique_ptr<uint8_t[]> data;
    size_t capacity = 0;
    size_t length = 0;
    std::vector<uint8_t> Copy() const { return {data.get(), data.get() + length}; }
};

// The device and inode of a file, to tell whether two names are one file.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

// Reads the open regular file `fd` of `size` bytes whole into `bytes`: one
// read call as a rule, since a read that comes back short is the end of the
// file (a file that has grown meanwhile is read on to its new end).
bool ReadOpenFile(int fd, size_t size, InputBytes& bytes)
{
    bytes.length = 0;
    for (;;) {
        if (bytes.capacity < size + 1 || bytes.length == bytes.capacity) {
            const size_t want = std::max(size + 1, bytes.capacity * 2);
            auto grown = std::make_unique_for_overwrite<uint8_t[]>(want);
            if (bytes.length > 0) std::memcpy(grown.get(), bytes.data.get(), bytes.length);
            bytes.data = std::move(grown);
            bytes.capacity = want;
        }
        const size_t room = bytes.capacity - bytes.length;
        const ssize_t n = read(fd, bytes.data.get() + bytes.length, room);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        bytes.length += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < room) return true;
    }
}

// What an input that could not be opened is, asked of its name only then,
// so that an ordinary run makes no call for it.
Outcome NotOpened(int dir, const char* name)
{
    struct stat s;
    if (fstatat(dir, name, &s, 0) != 0) return Outcome::kMissing;
    if (S_ISDIR(s.st_mode)) return Outcome::kFolder;
    if (!S_ISREG(s.st_mode)) return Outcome::kNotRegular;
    return Outcome::kUnreadable;
}

struct Loaded {
    std::optional<Outcome> refused;
    bool isOutput = false;  // the input is the file OUT names: nothing may be written
};

// Opens the input `name` (relative to the folder `dir`) once and judges it
// on that descriptor (what it is, whether it is OUT) before reading it
// through the same descriptor, so the file checked is the file read. The
// open does not wait for a FIFO's writer nor make a terminal the controlling
// one; anything but a regular file is refused before a byte is read.
Loaded LoadInput(int dir, const char* name, const std::optional<FileId>& output, InputBytes& bytes)
{
    bytes.length = 0;
    const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return {NotOpened(dir, name), false};
    Loaded r;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        r.refused = Outcome::kUnreadable;
    } else if (S_ISDIR(st.st_mode)) {
        r.refused = Outcome::kFolder;
    } else if (!S_ISREG(st.st_mode)) {
        r.refused = Outcome::kNotRegular;
    } else if (output && *output == FileId{st.st_dev, st.st_ino}) {
        r.isOutput = true;
    } else if (!ReadOpenFile(fd, static_cast<size_t>(st.st_size), bytes)) {
        r.refused = Outcome::kUnreadable;
    }
    close(fd);
    return r;
}

constexpr char kWorkPrefix[] = ".clipforge-";
constexpr char kLockName[] = "lock";
constexpr char kConformedName[] = "conformed.jpg";

// What a signal handler removes: the working folder and the only files a run
// keeps in it. Written before the handlers are armed, read only by them.
struct SignalCleanup {
    char folder[PATH_MAX];
    char files[3][PATH_MAX];
    volatile sig_atomic_t armed;
};
SignalCleanup g_cleanup;

void OnTerminatingSignal(int sig)
{
    if (g_cleanup.armed) {
        for (const char* f : g_cleanup.files) unlink(f);
        rmdir(g_cleanup.folder);
        static const char kSaid[] = "clipforge: stopped by a signal; nothing was written\n";
        [[maybe_unused]] const ssize_t w = write(STDERR_FILENO, kSaid, sizeof kSaid - 1);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

constexpr int kTerminatingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void CopyPath(char* to, const fs::path& from)
{
    std::snprintf(to, PATH_MAX, "%s", from.c_str());
}

// Removes the working folders of earlier runs beside `dir` that no run is
// using any more: a run holds its folder's lock until it ends, so a lock that
// can be taken belongs to a run that was killed. A lock younger than a few
// seconds may be one a starting run has made but not yet taken; a folder
// without a lock is only removed once it is a day old.
void RemoveStaleWorkFolders(const fs::path& dir)
{
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    const auto now = fs::file_time_type::clock::now();
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kWorkPrefix, 0) != 0 || !entry.is_directory(ec) || entry.is_symlink(ec)) {
            continue;
        }
        const fs::path lock = entry.path() / kLockName;
        const int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            const auto made = fs::last_write_time(entry.path(), ec);
            if (!ec && now - made > std::chrono::hours(24)) fs::remove_all(entry.path(), ec);
            continue;
        }
        const auto locked = fs::last_write_time(lock, ec);
        if (!ec && now - locked > std::chrono::seconds(10) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fs::remove_all(entry.path(), ec);
        }
        close(fd);
    }
}

// A folder of our own beside the output, locked while this run lives and
// removed with everything in it at the end, or by a terminating signal.
class PrivateFolder {
public:
    explicit PrivateFolder(const fs::path& besides)
    {
        // Terminating signals wait until the clean-up knows the folder: one
        // that came between making it and arming the handler would leave it.
        sigset_t terminating, previous;
        sigemptyset(&terminating);
        for (int sig : kTerminatingSignals) sigaddset(&terminating, sig);
        sigprocmask(SIG_BLOCK, &terminating, &previous);
        Setup(besides);
        sigprocmask(SIG_SETMASK, &previous, nullptr);
    }
    void Setup(const fs::path& besides)
    {
        std::string templ = (besides / (std::string(kWorkPrefix) + "XXXXXX")).string();
        if (mkdtemp(templ.data()) == nullptr) {
            error_ = errno;
            return;
        }
        path_ = templ;
        lockFd_ = open((path_ / kLockName).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (lockFd_ >= 0) flock(lockFd_, LOCK_EX);
        CopyPath(g_cleanup.folder, path_);
        CopyPath(g_cleanup.files[0], path_ / clipforge::kAviFileName);
        CopyPath(g_cleanup.files[1], path_ / kConformedName);
        CopyPath(g_cleanup.files[2], path_ / kLockName);
        g_cleanup.armed = 1;
        for (int sig : kTerminatingSignals) signal(sig, OnTerminatingSignal);
    }
    ~PrivateFolder()
    {
        if (path_.empty()) return;
        g_cleanup.armed = 0;
        std::error_code ec;
        fs::remove_all(path_, ec);
        if (lockFd_ >= 0) close(lockFd_);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    bool Ok() const { return !path_.empty(); }
    int Error() const { return error_; }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
    int lockFd_ = -1;
    int error_ = 0;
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

struct Input {
    std::string given;  // as given: for messages, and opened relative to Job::startDir
};

struct Job {
    bool append = false;
    bool perCall = false;
    bool check = false;
    bool asIs = false;
    bool sizeAuto = false;
    clipforge::NewFileLayout layout;  // of a new file
    fs::path out;                     // as given
    fs::path target;                  // the file written: `out`, or the file its links name
    std::optional<FileId> targetId;   // when the target exists
    // The folder the run started in, which the names of the inputs are
    // relative to (the per-call run works in a folder of its own).
    int startDir = AT_FDCWD;
    fs::path startPath;  // the same folder by its name
    std::vector<Input> inputs;
};

struct Counts {
    uint32_t lossless = 0;
    uint32_t reencoded = 0;
};

// What the library gets for an input: its own file, or the conformed copy
// in the working folder (one at a time, so a signal has one file to remove).
struct PictureSize {
    int width = 0;
    int height = 0;
    bool operator==(const PictureSize&) const = default;
};

struct Feed {
    std::optional<Outcome> refused;
    std::string reason;
    bool isOutput = false;
    // The picture to add: its bytes (the input's or the conformed ones), and
    // for EncodeAVI a file holding them (the input or the conformed copy).
    const uint8_t* data = nullptr;
    size_t length = 0;
    std::string path;
    PictureSize size;  // from the frame header; 0 x 0 when none was found
};

Feed Refused(Outcome o, std::string reason, PictureSize size)
{
    Feed feed;
    feed.refused = o;
    feed.reason = std::move(reason);
    feed.size = size;
    return feed;
}

PictureSize SizeOf(const uint8_t* jpeg, size_t length)
{
    const auto [width, height] = clipforge::tool::JpegPictureSize(jpeg, length);
    return {width, height};
}

// The input read and made ready to add. `bytes` and `conformed` hold what
// `data` points at until the next call; the conformed copy is written to a
// file in `folder` only when `needFile` (EncodeAVI reads files).
Feed Prepare(const Job& job, const Input& in, const fs::path& folder, bool needFile,
             InputBytes& bytes, std::vector<uint8_t>& conformed, Counts& counts)
{
    const Loaded loaded = LoadInput(job.startDir, in.given.c_str(), job.targetId, bytes);
    Feed feed;
    if (loaded.refused || loaded.isOutput) {
        feed.refused = loaded.refused;
        feed.isOutput = loaded.isOutput;
        return feed;
    }
    feed.size = SizeOf(bytes.data.get(), bytes.length);
    feed.data = bytes.data.get();
    feed.length = bytes.length;
    // EncodeAVI reads the file itself, from within the working folder.
    if (needFile) feed.path = (job.startPath / in.given).string();
    if (job.asIs) return feed;
    clipforge::tool::Conformed c = clipforge::tool::ConformJpeg(bytes.Copy());
    switch (c.kind) {
        case clipforge::tool::ConformKind::kAsIs:
            return feed;
        case clipforge::tool::ConformKind::kRefused:
            return Refused(Outcome::kNotConformable, c.reason, feed.size);
        case clipforge::tool::ConformKind::kLossless:
        case clipforge::tool::ConformKind::kReencoded:
            break;
    }
    conformed = std::move(c.jpeg);
    feed.data = conformed.data();
    feed.length = conformed.size();
    feed.path.clear();
    if (needFile) {
        const fs::path copy = folder / kConformedName;
        std::ofstream f(copy, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(conformed.data()),
                static_cast<std::streamsize>(conformed.size()));
        f.close();
        if (!f) return Refused(Outcome::kWriteFailure, "", feed.size);
        feed.path = copy.string();
    }
    ++(c.kind == clipforge::tool::ConformKind::kLossless ? counts.lossless : counts.reencoded);
    return feed;
}

// After a failed write the working file is thrown away, so no picture of
// the run counts as added.
void Discard(std::vector<Outcome>& outcomes)
{
    for (auto& o : outcomes) {
        if (o == Outcome::kAdded) o = Outcome::kDiscarded;
    }
}

struct RunResult {
    std::vector<Outcome> outcomes;
    std::vector<std::string> reasons;  // per input; set for kNotConformable
    std::vector<PictureSize> sizes;    // per input
    Counts counts;
    std::optional<size_t> outputInput;  // the input that is OUT: the run stopped there
};

// One EncodeAVI call per picture, in `folder`. Every frame is confirmed from
// the file's own count, since 1 also means the file could not be opened.
RunResult RunPerCall(const Job& job, const fs::path& folder, const Progress& progress)
{
    WorkingDirectory cwd(folder);
    const fs::path avi = clipforge::kAviFileName;
    RunResult run;
    run.reasons.resize(job.inputs.size());
    run.sizes.resize(job.inputs.size());
    bool started = job.append;
    bool writeFailed = false;
    InputBytes bytes;
    std::vector<uint8_t> conformed;
    for (size_t i = 0; i < job.inputs.size(); ++i) {
        if (writeFailed) {
            run.outcomes.push_back(Outcome::kNotTried);
            continue;
        }
        const Feed feed = Prepare(job, job.inputs[i], folder, true, bytes, conformed, run.counts);
        if (feed.isOutput) {
            run.outputInput = i;
            return run;
        }
        run.sizes[i] = feed.size;
        Outcome o = Outcome::kWriteFailure;
        if (feed.refused) {
            o = *feed.refused;
            run.reasons[i] = feed.reason;
        } else {
            const uint32_t before = started ? FrameCount(avi).value_or(0) : 0;
            const int32_t r = EncodeAVI(nullptr, feed.path.c_str(), started ? 0 : 1);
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
        }
        if (o == Outcome::kAdded) started = true;
        if (o == Outcome::kWriteFailure) writeFailed = true;
        run.outcomes.push_back(o);
        progress.Show(i + 1);
    }
    if (writeFailed) Discard(run.outcomes);
    return run;
}

// Flushes the working file to the disk in a thread of its own while the run
// goes on, every few megabytes, so that the flush before the file is put in
// place (Publish) finds little left to do. The thread's descriptor is opened
// before the file is first written, so a failed write-back shows in its
// flushes even when the flush in Publish, on a later descriptor, would no
// longer report it: the run then counts as a failed write.
class BackgroundFlush {
public:
    explicit BackgroundFlush(fs::path file) : file_(std::move(file)) {}
    ~BackgroundFlush() { Stop(); }
    BackgroundFlush(const BackgroundFlush&) = delete;
    BackgroundFlush& operator=(const BackgroundFlush&) = delete;

    // Before the first byte of the file is written (it exists by then). When
    // the file cannot be opened there are no early flushes, and Publish's
    // flush, the first, reports any failure.
    void Open()
    {
        if (opened_) return;
        opened_ = true;
        fd_ = open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }

    // `bytes` more have been handed to the file.
    void Added(size_t bytes)
    {
        sinceLast_ += bytes;
        if (sinceLast_ < kStepBytes || fd_ < 0) return;
        sinceLast_ = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++requested_;
        }
        if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
        wake_.notify_one();
    }

    // Waits for the flush under way; false when any flush failed.
    bool Stop()
    {
        if (thread_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stop_ = true;
            }
            wake_.notify_one();
            thread_.join();
        }
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        std::lock_guard<std::mutex> lock(mutex_);
        return !failed_;
    }

private:
    static constexpr size_t kStepBytes = size_t{8} << 20;

    void Loop()
    {
        // Terminating signals are for the main thread, which removes the
        // working folder.
        sigset_t terminating;
        sigemptyset(&terminating);
        for (int sig : kTerminatingSignals) sigaddset(&terminating, sig);
        pthread_sigmask(SIG_BLOCK, &terminating, nullptr);
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || done_ != requested_; });
            if (stop_) return;
            done_ = requested_;
            lock.unlock();
            const bool ok = fdatasync(fd_) == 0;
            lock.lock();
            if (!ok) failed_ = true;
        }
    }

    fs::path file_;
    bool opened_ = false;
    int fd_ = -1;
    size_t sinceLast_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    uint64_t requested_ = 0;  // guarded by mutex_, as are the three below
    uint64_t done_ = 0;
    bool stop_ = false;
    bool failed_ = false;
};

// All pictures in one pass with the library's batch writer.
RunResult RunBatch(const Job& job, const fs::path& folder, const Progress& progress)
{
    const fs::path avi = folder / clipforge::kAviFileName;
    clipforge::AviBatch batch;
    std::optional<Outcome> beginFailure;
    if (job.append) {
        const auto begun = batch.BeginAppend(avi.string());
        if (begun != clipforge::FrameOutcome::kAdded) beginFailure = FromBatch(begun);
    } else {
        batch.BeginCreate(avi.string(), job.layout);
    }
    RunResult run;
    run.reasons.resize(job.inputs.size());
    run.sizes.resize(job.inputs.size());
    bool writeFailed = false;
    InputBytes bytes;
    std::vector<uint8_t> conformed;
    BackgroundFlush flush(avi);
    if (job.append) flush.Open();
    for (size_t i = 0; i < job.inputs.size(); ++i) {
        Outcome o;
        if (beginFailure) {
            o = *beginFailure;
        } else if (writeFailed) {
            o = Outcome::kNotTried;
        } else {
            const Feed feed =
                Prepare(job, job.inputs[i], folder, false, bytes, conformed, run.counts);
            if (feed.isOutput) {
                run.outputInput = i;
                return run;
            }
            run.sizes[i] = feed.size;
            if (feed.refused) {
                o = *feed.refused;
                run.reasons[i] = feed.reason;
            } else {
                o = FromBatch(batch.AddBytes(feed.data, feed.length));
                if (o == Outcome::kAdded) {
                    flush.Open();  // a new file exists from its first picture on
                    flush.Added(feed.length);
                }
            }
            if (o == Outcome::kWriteFailure) writeFailed = true;
        }
        run.outcomes.push_back(o);
        progress.Show(i + 1);
    }
    auto& outcomes = run.outcomes;
    const bool finishFailed =
        !beginFailure && batch.Finish() == clipforge::FrameOutcome::kWriteFailed;
    if (!flush.Stop() || finishFailed) {
        writeFailed = true;
        // Frames are written in pieces: name the picture whose write failed
        // as well as can be told, the last one when only Finish or a flush
        // failed.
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
    return run;
}

// `out` with its symbolic links followed (a chain of them too, and a link to
// a file not yet made); empty when the links loop.
fs::path ResolveTarget(const fs::path& out)
{
    std::error_code ec;
    fs::path p = out;
    for (int hops = 0; fs::is_symlink(p, ec); ++hops) {
        if (hops == 40) return {};
        const fs::path to = fs::read_symlink(p, ec);
        if (ec) return {};
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    return p.lexically_normal();
}

const char* KindOf(const fs::file_status& st)
{
    switch (st.type()) {
        case fs::file_type::directory:
            return "a folder";
        case fs::file_type::block:
        case fs::file_type::character:
            return "a device";
        case fs::file_type::fifo:
            return "a FIFO";
        case fs::file_type::socket:
            return "a socket";
        default:
            return "not a regular file";
    }
}

// Flushes the file or folder at `path` to the disk.
bool Sync(const fs::path& path, bool folder)
{
    const int fd = open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// Puts the finished file at the target: flushed, with the mode of the file
// it replaces, renamed over it in one step, the folder flushed after, so a
// crash or power loss leaves the old file or the new one.
bool Publish(const fs::path& avi, const fs::path& target, std::string* why)
{
    struct stat old;
    if (stat(target.c_str(), &old) == 0 && chmod(avi.c_str(), old.st_mode & 07777) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    if (!Sync(avi, false) || !Sync(target.parent_path(), true)) {
        *why = std::strerror(errno);
        return false;
    }
    if (rename(avi.c_str(), target.c_str()) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    Sync(target.parent_path(), true);
    return true;
}

// Checks OUT before anything is written; a message and false when the run
// must not start. `outName` is OUT as given, for messages. The inputs are
// judged one by one as they are read (LoadInput).
bool CheckPaths(Job& job, const std::string& outName)
{
    std::error_code ec;
    job.target = ResolveTarget(job.out);
    if (job.target.empty()) {
        std::fprintf(stderr, "clipforge: %s: too many levels of symbolic links\n", outName.c_str());
        return false;
    }
    const fs::file_status st = fs::status(job.target, ec);
    if (fs::exists(st) && !fs::is_regular_file(st)) {
        std::fprintf(stderr, "clipforge: %s is %s, not a regular file; it is not replaced\n",
                     outName.c_str(), KindOf(st));
        return false;
    }
    if (job.append && !fs::is_regular_file(st)) {
        std::fprintf(stderr, "clipforge: %s: no such AVI file to append to\n", outName.c_str());
        return false;
    }
    struct stat targetStat;
    if (stat(job.target.c_str(), &targetStat) == 0) {
        job.targetId = FileId{targetStat.st_dev, targetStat.st_ino};
    }
    return true;
}

// Said when an input turns out to be OUT; the run then writes nothing.
int RefuseOutputAsInput(const std::string& outName, const Input& in)
{
    std::fprintf(stderr, "clipforge: %s is also an input (%s); it is not written over\n",
                 outName.c_str(), in.given.c_str());
    return kExitFailure;
}

int Run(Job& job)
{
    const fs::path cwd = fs::current_path();
    const std::string outName = job.out.string();  // as given, for messages
    job.out = cwd / job.out;                       // an absolute path stays as it is
    job.startPath = cwd;
    if (!CheckPaths(job, outName)) return kExitFailure;
    const Descriptor startDir(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (startDir.Get() < 0) {
        std::fprintf(stderr, "clipforge: cannot open the current folder: %s\n",
                     std::strerror(errno));
        return kExitFailure;
    }
    job.startDir = startDir.Get();

    InputBytes bytes;
    if (job.check) {
        // Said only once every input is known not to be OUT.
        std::vector<std::string> warnings;
        for (const Input& in : job.inputs) {
            const Loaded loaded = LoadInput(job.startDir, in.given.c_str(), job.targetId, bytes);
            if (loaded.isOutput) return RefuseOutputAsInput(outName, in);
            if (loaded.refused || bytes.length == 0) continue;  // reported below
            for (const auto& w : clipforge::tool::CheckJpegTables(bytes.Copy())) {
                warnings.push_back("warning: " + in.given + ": " + w);
            }
        }
        for (const auto& w : warnings) std::fprintf(stderr, "%s\n", w.c_str());
    }

    uint32_t initialFrames = 0;
    if (job.append) {
        initialFrames = FrameCount(job.target).value_or(0);
        if (initialFrames == UINT32_MAX) {
            std::fprintf(stderr,
                         "clipforge: %s: its frame count is at the largest an AVI file holds; "
                         "the file is full or damaged and is left as it was\n",
                         outName.c_str());
            return kExitFailure;
        }
    }

    if (job.sizeAuto) {
        for (const Input& in : job.inputs) {
            const Loaded loaded = LoadInput(job.startDir, in.given.c_str(), job.targetId, bytes);
            if (loaded.isOutput) return RefuseOutputAsInput(outName, in);
            if (loaded.refused) continue;
            const PictureSize size = SizeOf(bytes.data.get(), bytes.length);
            if (size.width > 0 && size.height > 0) {
                job.layout.width = static_cast<uint32_t>(size.width);
                job.layout.height = static_cast<uint32_t>(size.height);
                break;
            }
        }
    }
    std::pair<uint32_t, uint32_t> stated{job.layout.width, job.layout.height};
    if (job.append) stated = HeaderSize(job.target).value_or(stated);

    const fs::path dir = job.target.parent_path();
    RemoveStaleWorkFolders(dir);
    PrivateFolder folder(dir);
    if (!folder.Ok()) {
        std::fprintf(stderr, "clipforge: cannot write in the folder %s: %s\n", dir.c_str(),
                     std::strerror(folder.Error()));
        return kExitFailure;
    }
    const fs::path avi = folder.Path() / clipforge::kAviFileName;
    std::error_code ec;
    if (job.append && !fs::copy_file(job.target, avi, ec)) {
        std::fprintf(stderr, "clipforge: cannot copy %s to work on: %s\n", outName.c_str(),
                     ec.message().c_str());
        return kExitFailure;
    }

    // The library's message box would only say "Can not open file!!"; the
    // outcome lines below say it in words instead.
    platform::win32::ScopedMessageBoxCapture boxes;
    const Progress progress(job.inputs.size());
    // EncodeAVI writes the default layout only.
    const bool perCall =
        job.perCall || (job.inputs.size() == 1 && (job.append || job.layout.IsDefault()));
    const RunResult run =
        perCall ? RunPerCall(job, folder.Path(), progress) : RunBatch(job, folder.Path(), progress);
    progress.Clear();
    if (run.outputInput) return RefuseOutputAsInput(outName, job.inputs[*run.outputInput]);
    const std::vector<Outcome>& outcomes = run.outcomes;

    uint32_t added = 0;
    bool writeFailed = false;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const char* given = job.inputs[i].given.c_str();
        if (outcomes[i] == Outcome::kAdded) {
            ++added;
            std::printf("%s: added (frame %u)\n", given, initialFrames + added);
            continue;
        }
        if (outcomes[i] == Outcome::kWriteFailure || outcomes[i] == Outcome::kDiscarded) {
            writeFailed = true;
        }
        if (outcomes[i] == Outcome::kNotConformable && !run.reasons[i].empty()) {
            std::fprintf(stderr, "%s: not added: %s\n", given, run.reasons[i].c_str());
        } else {
            std::fprintf(stderr, "%s: %s\n", given, Words(outcomes[i]));
        }
    }
    // The header states one size for every picture; say once when the
    // pictures are not that size, and name the first that differs from the
    // first picture.
    std::optional<PictureSize> first;
    bool mixedSaid = false;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i] != Outcome::kAdded) continue;
        const PictureSize size = run.sizes[i];
        if (!first) {
            first = size;
            if (size.width != static_cast<int>(stated.first) ||
                size.height != static_cast<int>(stated.second)) {
                std::fprintf(stderr,
                             "clipforge: warning: the pictures are %dx%d, but %s says %ux%u%s\n",
                             size.width, size.height, outName.c_str(), stated.first, stated.second,
                             job.append ? "" : " (--size auto makes it say theirs)");
            }
        } else if (!mixedSaid && !(size == *first)) {
            mixedSaid = true;
            std::fprintf(
                stderr, "clipforge: warning: %s is %dx%d, unlike the first picture (%dx%d)\n",
                job.inputs[i].given.c_str(), size.width, size.height, first->width, first->height);
        }
    }
    if (run.counts.reencoded > 0) {
        std::fprintf(stderr,
                     "clipforge: %u picture%s re-encoded with the motion-JPEG quantisation tables "
                     "(lossy; --as-is keeps pictures as they are)\n",
                     run.counts.reencoded, run.counts.reencoded == 1 ? "" : "s");
    }
    if (run.counts.lossless > 0) {
        std::fprintf(stderr,
                     "clipforge: %u picture%s rewritten losslessly to the standard Huffman "
                     "tables\n",
                     run.counts.lossless, run.counts.lossless == 1 ? "" : "s");
    }

    const char* untouched = job.append ? "left as it was" : "not written";
    if (writeFailed) {
        std::fprintf(stderr, "%s: %s, a write failed\n", outName.c_str(), untouched);
        return kExitFailure;
    }
    if (added == 0) {
        std::fprintf(stderr, "%s: %s, no picture was added\n", outName.c_str(), untouched);
        return kExitFailure;
    }
    const auto frames = FrameCount(avi);
    if (!frames || *frames != initialFrames + added) {
        std::fprintf(stderr,
                     "%s: not written, the file's frame count does not match what was added\n",
                     outName.c_str());
        return kExitFailure;
    }
    std::string why;
    if (!Publish(avi, job.target, &why)) {
        std::fprintf(stderr, "clipforge: cannot move the result to %s: %s\n", outName.c_str(),
                     why.c_str());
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
    double fps = 0;
    std::string size;
    bool noAudio = false;
    auto* fpsOpt =
        app.add_option("--fps", fps, "Frame rate the new file states (default: 734/73, about 10)");
    auto* sizeOpt = app.add_option("--size", size,
                                   "Picture size the new file states: auto (the first picture's) "
                                   "or WIDTHxHEIGHT (default 320x240)");
    auto* audioOpt =
        app.add_flag("--no-audio", noAudio, "Leave the silent audio stream out of the new file");
    app.add_flag("--as-is", job.asIs,
                 "Repack every picture as it is, without conforming its tables to the frame's");
    app.set_version_flag("--version", "clipforge " CLIPFORGE_VERSION);
    std::vector<std::string> inputs;
    app.add_option("jpegs", inputs, "JPEG pictures, in frame order")->required();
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
    for (auto& given : inputs) job.inputs.push_back({given});
    job.append = !appendTo.empty();
    const bool describes = fpsOpt->count() > 0 || sizeOpt->count() > 0 || audioOpt->count() > 0;
    if (job.append && describes) {
        std::fprintf(stderr,
                     "clipforge: --fps, --size and --no-audio describe a new file; --append keeps "
                     "the file's own header\n");
        return kExitUsage;
    }
    if (fpsOpt->count() > 0) {
        if (!(fps > 0 && fps <= 1000)) {
            std::fprintf(stderr, "clipforge: --fps must be above 0 and at most 1000\n");
            return kExitUsage;
        }
        if (fps == static_cast<double>(static_cast<uint32_t>(fps))) {
            job.layout.rate = static_cast<uint32_t>(fps);
            job.layout.scale = 1;
        } else {
            job.layout.rate = static_cast<uint32_t>(fps * 1000 + 0.5);
            job.layout.scale = 1000;
        }
    }
    if (sizeOpt->count() > 0) {
        unsigned w = 0, h = 0;
        char extra = 0;
        if (size == "auto") {
            job.sizeAuto = true;
        } else if (std::sscanf(size.c_str(), "%ux%u%c", &w, &h, &extra) == 2 && w > 0 && h > 0 &&
                   w <= 65535 && h <= 65535 &&
                   size.find_first_not_of("0123456789x") == std::string::npos) {
            job.layout.width = w;
            job.layout.height = h;
        } else {
            std::fprintf(stderr,
                         "clipforge: --size takes auto or WIDTHxHEIGHT (1 to 65535 each)\n");
            return kExitUsage;
        }
    }
    job.layout.audio = !noAudio;
    if (job.perCall && describes) {
        std::fprintf(stderr,
                     "clipforge: --per-call makes the file EncodeAVI makes; --fps, --size and "
                     "--no-audio need the one-pass writer\n");
        return kExitUsage;
    }
    job.out = job.append ? appendTo : output;
    try {
        return Run(job);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "clipforge: %s\n", e.what());
        return kExitFailure;
    }
}
