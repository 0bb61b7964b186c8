// Loading `.reg` files into the store and saving the store atomically.
//
// A save never overwrites the file in place. It writes the whole text to a
// temporary file in the same folder, flushes it to disk, renames it over the
// target (an atomic replacement on POSIX file systems) and flushes the
// folder, so that after a crash at any point the target holds either the
// complete old text or the complete new one. A crash can leave the temporary
// file behind; it is named ".<name>.tmp-<pid>-<n>" and never read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/registry/regfile.h"

namespace platform::registry {

namespace {

platform::Mutex g_faultMutex;
testing::SaveFault g_fault LC_GUARDED_BY(g_faultMutex);

testing::SaveFault CurrentFault()
{
    platform::MutexLock lock(g_faultMutex);
    return g_fault;
}

Result Failure(std::string message)
{
    Result result;
    result.ok = false;
    result.message = std::move(message);
    return result;
}

std::string Errno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// What the save does when it reaches an armed fault point: nothing (not
// armed), stop as a crash would, or fail the step.
enum class Step { Go, Crash, Fail };

Step AtFault(const testing::SaveFault& fault, testing::SaveFaultPoint point)
{
    if (fault.point != point) return Step::Go;
    return fault.mode == testing::SaveFaultMode::Crash ? Step::Crash : Step::Fail;
}

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string FolderOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string TempPathFor(const std::string& path)
{
    static std::atomic<unsigned> counter{0};
    size_t slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder + "." + name + ".tmp-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter++);
}

Result WriteAtomically(const std::string& path, const std::string& text)
{
    const testing::SaveFault fault = CurrentFault();
    const std::string temp = TempPathFor(path);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return Failure(Errno("cannot create " + temp));
    // The new file keeps the permissions of the one it replaces.
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);

    auto abandon = [&](const std::string& message) {
        ::close(fd);
        ::unlink(temp.c_str());
        return Failure(message);
    };
    auto crash = [&](const char* where) {
        ::close(fd);  // a dying process's descriptors close; its files stay
        return Failure(std::string("simulated crash ") + where);
    };

    size_t toWrite = text.size();
    Step step = AtFault(fault, testing::SaveFaultPoint::Write);
    if (step != Step::Go && fault.afterBytes < toWrite) toWrite = fault.afterBytes;
    if (!WriteAll(fd, text.data(), toWrite)) return abandon(Errno("cannot write " + temp));
    if (step == Step::Crash) return crash("while writing");
    if (step == Step::Fail) return abandon("write failed (injected)");

    step = AtFault(fault, testing::SaveFaultPoint::BeforeSync);
    if (step == Step::Crash) return crash("before flushing");
    if (step == Step::Fail || ::fsync(fd) != 0) return abandon(Errno("cannot flush " + temp));
    if (::close(fd) != 0) {
        ::unlink(temp.c_str());
        return Failure(Errno("cannot close " + temp));
    }
    fd = -1;

    step = AtFault(fault, testing::SaveFaultPoint::BeforeRename);
    if (step == Step::Crash) return Failure("simulated crash before renaming");
    if (step == Step::Fail || ::rename(temp.c_str(), path.c_str()) != 0) {
        std::string message = Errno("cannot rename " + temp + " to " + path);
        ::unlink(temp.c_str());
        return Failure(message);
    }

    // The rename is durable only once the folder entry is on disk.
    step = AtFault(fault, testing::SaveFaultPoint::AfterRename);
    if (step == Step::Crash) return Failure("simulated crash after renaming");
    int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return Failure(Errno("saved, but cannot open the folder to flush it"));
    bool synced = step == Step::Go && ::fsync(dir) == 0;
    ::close(dir);
    if (!synced) return Failure("saved, but flushing the folder failed");
    return {};
}

}  // namespace

Result LoadRegText(std::string_view bytes)
{
    std::vector<detail::RegEdit> edits;
    Result result = detail::ParseRegText(bytes, edits);
    if (!result) return result;
    detail::Store& store = detail::TheStore();
    platform::MutexLock lock(store.mutex);
    detail::ApplyRegEdits(store, edits);
    return result;
}

Result LoadRegFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return Failure("cannot open " + path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return Failure("cannot read " + path);
    Result result = LoadRegText(bytes.str());
    if (!result) result.message = path + ": " + result.message;
    return result;
}

Result SaveRegText(std::string& text)
{
    detail::Store& store = detail::TheStore();
    platform::MutexLock lock(store.mutex);
    return detail::WriteRegText(store, text);
}

Result SaveRegFile(const std::string& path)
{
    // The text is taken under the store lock; the disk work runs without it.
    std::string text;
    Result result = SaveRegText(text);
    if (!result) return result;
    return WriteAtomically(path, text);
}

namespace testing {

void SetSaveFault(const SaveFault& fault)
{
    platform::MutexLock lock(g_faultMutex);
    g_fault = fault;
}

}  // namespace testing

}  // namespace platform::registry
