// Output files made in full or not at all (see outputfile.h).
#include "tools/lumacap/outputfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

namespace lumacap {
namespace {

namespace fs = std::filesystem;

// Temporary files a terminating signal removes. Slots are claimed and freed
// by the main thread only; the handler reads them.
constexpr int kSlots = 8;
// Fixed arrays let the handler read this without allocating or locking, which a signal handler
// must not do. Static storage starts zeroed, so every slot begins free.
struct CleanupTable {
    char paths[kSlots][PATH_MAX];
    volatile sig_atomic_t used[kSlots];
};
CleanupTable g_table;
bool g_handlersInstalled = false;

// Uses unlink, signal and raise, all allowed in a signal handler. Restoring the default action
// before raising again ends the process by the same signal, so a parent sees the true cause.
void OnTerminatingSignal(int sig)
{
    for (int i = 0; i < kSlots; ++i) {
        if (g_table.used[i]) unlink(g_table.paths[i]);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

// Installs the handlers on the first claim, then takes the first free slot. With all 8 in use it
// returns -1, and that file is not removed on a signal.
int ClaimSlot(const std::string& path)
{
    if (!g_handlersInstalled) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            // A handler the command installed itself (to stop early and keep
            // what it has) stays in charge of that signal.
            struct sigaction current;
            // An ignored signal is also left alone, such as SIGHUP under nohup, since SIG_IGN
            // differs from SIG_DFL.
            if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_DFL) continue;
            signal(sig, OnTerminatingSignal);
        }
        g_handlersInstalled = true;
    }
    for (int i = 0; i < kSlots; ++i) {
        if (!g_table.used[i]) {
            // The path is stored before `used` is set, so the handler does not find a marked slot
            // with a half-written name.
            std::snprintf(g_table.paths[i], PATH_MAX, "%s", path.c_str());
            g_table.used[i] = 1;
            return i;
        }
    }
    return -1;
}

void FreeSlot(int slot)
{
    if (slot >= 0) g_table.used[slot] = 0;
}

// `path` with its symbolic links followed; empty when they loop.
fs::path FollowLinks(const fs::path& path)
{
    std::error_code ec;
    fs::path p = path;
    // A dangling link ends the loop at its missing target, which is then the file to create.
    for (int hops = 0; fs::is_symlink(p, ec); ++hops) {
        if (hops == 40) return {};
        const fs::path to = fs::read_symlink(p, ec);
        if (ec) return {};
        // A relative link counts from the folder holding it: /a/b pointing to "c" gives /a/c.
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    return p;
}

bool SyncPath(const std::string& path, int flags)
{
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

}  // namespace

OutputFile::~OutputFile()
{
    Discard();
}

bool OutputFile::Open(const std::string& path, std::string* error)
{
    if (path == "-") {
        stream_ = stdout;
        standardOutput_ = true;
        return true;
    }
    const fs::path target = FollowLinks(path);
    if (target.empty()) {
        *error = "'" + path + "': too many levels of symbolic links";
        return false;
    }
    path_ = target.string();
    struct stat st;
    if (stat(path_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *error = "'" + path + "' is a folder";
            return false;
        }
        // temp_ stays empty here, which tells Commit() to close the stream without any rename.
        if (!S_ISREG(st.st_mode)) {  // a FIFO or a device: written as it is
            stream_ = std::fopen(path_.c_str(), "wb");
            if (stream_ == nullptr) {
                *error = "cannot write '" + path + "': " + std::strerror(errno);
                return false;
            }
            return true;
        }
        mode_ = st.st_mode & 07777;
    } else {
        // A new file gets the mode any new file of the user gets.
        const mode_t mask = umask(0);
        // The mask can be read only by setting it, and it is shared by the whole process, so it is
        // put back at once. A mask of 022 gives 0666 & ~022 = 0644.
        umask(mask);
        mode_ = 0666 & ~mask;
    }
    // The temporary file must share the target's folder, because rename cannot cross file systems.
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::string templ = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    // mkstemp replaces the X's in `templ` with the name it chose and creates the file with mode
    // 0600; Commit() sets the final mode.
    const int fd = mkstemp(templ.data());
    if (fd < 0) {
        *error = "cannot write in the folder '" + folder.string() + "': " + std::strerror(errno);
        return false;
    }
    temp_ = templ;
    slot_ = ClaimSlot(temp_);
    stream_ = fdopen(fd, "wb");
    if (stream_ == nullptr) {
        // A failed fdopen leaves the descriptor with us. stream_ is null, so Discard() just
        // removes the file and frees the slot.
        close(fd);
        *error = "cannot write '" + path + "': " + std::strerror(errno);
        Discard();
        return false;
    }
    return true;
}

bool OutputFile::Commit(std::string* error)
{
    if (stream_ == nullptr) {
        *error = "nothing to write";
        return false;
    }
    const std::string shown = path_.empty() ? "standard output" : "'" + path_ + "'";
    // ferror also reports a write that failed earlier, so callers need not check each one.
    if (std::fflush(stream_) != 0 || std::ferror(stream_)) {
        *error = "writing " + shown + " failed: " + std::strerror(errno);
        return false;
    }
    if (standardOutput_) return true;
    if (temp_.empty()) {  // a special file, written directly
        const bool ok = std::fclose(stream_) == 0;
        stream_ = nullptr;
        if (!ok) *error = "writing " + shown + " failed: " + std::strerror(errno);
        return ok;
    }
    const int fd = fileno(stream_);
    // Mode and data are settled before the rename, so the final name does not show up with mode
    // 0600 or with contents not yet synced.
    if (fchmod(fd, mode_) != 0 || fsync(fd) != 0) {
        *error = "writing " + shown + " failed: " + std::strerror(errno);
        return false;
    }
    const bool closed = std::fclose(stream_) == 0;
    // fclose releases the stream even when it fails, so the pointer is dropped first to keep
    // Discard() from closing it twice.
    stream_ = nullptr;
    if (!closed) {
        *error = "writing " + shown + " failed: " + std::strerror(errno);
        return false;
    }
    // On failure temp_ and slot_ stay set, so Discard() still removes the temporary file.
    if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
        *error = "cannot put the result at " + shown + ": " + std::strerror(errno);
        return false;
    }
    FreeSlot(slot_);
    slot_ = -1;
    temp_.clear();
    const fs::path folder = fs::path(path_).parent_path();
    // Syncing the folder makes the rename itself durable. The result is ignored because the file
    // is already in place.
    SyncPath(folder.empty() ? "." : folder.string(), O_RDONLY | O_DIRECTORY);
    return true;
}

// Can be called repeatedly: each step resets what it released. Standard output is left open.
void OutputFile::Discard()
{
    if (stream_ != nullptr && !standardOutput_) std::fclose(stream_);
    stream_ = nullptr;
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        temp_.clear();
    }
    FreeSlot(slot_);
    slot_ = -1;
}

}  // namespace lumacap
