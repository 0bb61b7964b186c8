// File handles of the Win32 subset, over POSIX file descriptors.
//
// A HANDLE is a key into one process-wide table guarded by g_lock; keys are
// never reused, so a handle that was closed is refused rather than aliasing a
// later file. The descriptor calls themselves run outside the lock: a handle
// is used by one thread at a time, as with Win32 file handles without
// overlapped I/O.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "platform/win32/hooks.h"
#include "platform/win32/win32.h"

namespace {

// What the table keeps for one open handle. Lookup hands out copies, so the descriptor calls can
// run after g_lock is released. The two flags record the access asked for at open, and ReadFile
// and WriteFile check them before touching the descriptor.
struct FileObject {
    int fd;
    bool canRead;
    bool canWrite;
};

std::mutex g_lock;
// Guarded by g_lock.
std::unordered_map<uintptr_t, FileObject> g_files;
uintptr_t g_nextKey = 1;
// Number that the next WriteFile call will take. It is never reset, because SetWriteFault works
// out its starting point from it.
uint64_t g_writeCalls = 0;
bool g_writeFaultArmed = false;
uint64_t g_writeFaultFrom = 0;  // first call number (0-based) that misbehaves
platform::win32::WriteFaultKind g_writeFaultKind = platform::win32::WriteFaultKind::kFail;

// Handle values are multiples of 4 starting at 4, so they are never NULL and
// never INVALID_HANDLE_VALUE.
HANDLE KeyToHandle(uintptr_t key)
{
    return reinterpret_cast<HANDLE>(key << 2);
}
// Undoes KeyToHandle. NULL would give key 0, which is never issued because keys start at 1.
uintptr_t HandleToKey(HANDLE h)
{
    return reinterpret_cast<uintptr_t>(h) >> 2;
}

// Copies the entry for h into out, or returns false and leaves out unset, so callers must return
// before reading it. It takes g_lock itself and the mutex is not recursive, so never call it with
// the lock held.
bool Lookup(HANDLE h, FileObject* out)
{
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_files.find(HandleToKey(h));
    if (it == g_files.end()) return false;
    *out = it->second;
    return true;
}

}  // namespace

extern "C" HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                     DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                     HANDLE hTemplateFile)
{
    if (lpFileName == nullptr || lpFileName[0] == '\0') return INVALID_HANDLE_VALUE;
    const bool wantRead = (dwDesiredAccess & GENERIC_READ) != 0;
    const bool wantWrite = (dwDesiredAccess & GENERIC_WRITE) != 0;
    int flags = O_CLOEXEC;
    if (wantRead && wantWrite) {
        flags |= O_RDWR;
    } else if (wantWrite) {
        flags |= O_WRONLY;
    } else {
        // With neither access bit set the file is still opened, but canRead stays false: ReadFile
        // refuses the handle, while SetFilePointer and CloseHandle accept it.
        flags |= O_RDONLY;
    }
    switch (dwCreationDisposition) {
        case CREATE_NEW:
            // O_EXCL makes open fail when the name already exists, with no gap between the check
            // and the creation.
            flags |= O_CREAT | O_EXCL;
            break;
        case CREATE_ALWAYS:
            flags |= O_CREAT | O_TRUNC;
            break;
        case OPEN_EXISTING:
            break;
        case OPEN_ALWAYS:
            // Without O_TRUNC or O_EXCL, an existing file opens with its contents intact.
            flags |= O_CREAT;
            break;
        case TRUNCATE_EXISTING:
            // Refused before open runs, so the file is left untouched.
            if (!wantWrite) return INVALID_HANDLE_VALUE;
            flags |= O_TRUNC;
            break;
        default:
            return INVALID_HANDLE_VALUE;
    }
    int fd;
    do {
        fd = open(lpFileName, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return INVALID_HANDLE_VALUE;
    // Win32 refuses to open a directory as a file.
    struct stat st;
    // POSIX lets a directory be opened read-only, so open succeeding is not enough. Checking the
    // descriptor rather than the name tests the very object that was opened.
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    // Taken only after the file is open, so a slow open does not hold up other threads' handle
    // lookups.
    std::lock_guard<std::mutex> guard(g_lock);
    const uintptr_t key = g_nextKey++;
    g_files.emplace(key, FileObject{fd, wantRead, wantWrite});
    return KeyToHandle(key);
}

extern "C" BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped)
{
    // Cleared first so that every early refusal below reports 0 bytes.
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
    FileObject file;
    if (!Lookup(hFile, &file) || !file.canRead || lpOverlapped != nullptr) return FALSE;
    // A null buffer is fine for a zero-byte request: the loop is skipped and the call succeeds
    // with a count of 0.
    if (nNumberOfBytesToRead != 0 && lpBuffer == nullptr) return FALSE;
    auto* out = static_cast<unsigned char*>(lpBuffer);
    DWORD done = 0;
    // A regular file returns fewer bytes only at its end; keep reading until
    // the count is met or the end is reached, so the count alone tells a
    // short read.
    while (done < nNumberOfBytesToRead) {
        // With 60 bytes left and 100 requested, the first read can give 60 and the next gives 0,
        // which ends the loop with TRUE and a count of 60.
        const ssize_t got = read(file.fd, out + done, nNumberOfBytesToRead - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = done;
            return FALSE;
        }
        if (got == 0) break;
        done += static_cast<DWORD>(got);
    }
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = done;
    return TRUE;
}

extern "C" BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
    bool fault = false;
    auto faultKind = platform::win32::WriteFaultKind::kFail;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // The call is numbered before its arguments are checked, so refused calls count towards
        // the fault position too.
        const uint64_t call = g_writeCalls++;
        if (g_writeFaultArmed && call >= g_writeFaultFrom) {
            fault = true;
            faultKind = g_writeFaultKind;
        }
    }
    FileObject file;
    // Checked before the fault is applied, so a bad handle returns FALSE even under kShort.
    if (!Lookup(hFile, &file) || !file.canWrite || lpOverlapped != nullptr) return FALSE;
    if (nNumberOfBytesToWrite != 0 && lpBuffer == nullptr) return FALSE;
    DWORD want = nNumberOfBytesToWrite;
    if (fault) {
        if (faultKind == platform::win32::WriteFaultKind::kFail) return FALSE;
        // A 5-byte request writes 2 bytes; a 1-byte request writes none and still returns TRUE.
        want /= 2;
    }
    const auto* in = static_cast<const unsigned char*>(lpBuffer);
    DWORD done = 0;
    while (done < want) {
        // write may accept only part of the data, so the loop carries on from done until want is
        // reached.
        const ssize_t put = write(file.fd, in + done, want - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
            return FALSE;
        }
        done += static_cast<DWORD>(put);
    }
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
    return TRUE;
}

extern "C" DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove,
                                       PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod)
{
    FileObject file;
    if (!Lookup(hFile, &file)) return INVALID_SET_FILE_POINTER;
    // Without a high part the 32-bit distance is sign-extended, so -1 moves back one byte.
    int64_t distance = lDistanceToMove;
    if (lpDistanceToMoveHigh != nullptr) {
        // The low half is joined as unsigned, since sign extension would overwrite the high half.
        // High 1 with low -1 gives 0x1FFFFFFFF; high -1 with low -10 gives -10.
        distance = static_cast<int64_t>(
            (static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh)) << 32) |
            static_cast<uint32_t>(lDistanceToMove));
    }
    int whence;
    switch (dwMoveMethod) {
        case FILE_BEGIN:
            whence = SEEK_SET;
            break;
        case FILE_CURRENT:
            whence = SEEK_CUR;
            break;
        case FILE_END:
            whence = SEEK_END;
            break;
        default:
            return INVALID_SET_FILE_POINTER;
    }
    // lseek refuses a negative result, as Win32 does.
    const off_t pos = lseek(file.fd, static_cast<off_t>(distance), whence);
    if (pos < 0) return INVALID_SET_FILE_POINTER;
    // Written only after a successful move, so a failure leaves the caller's value alone. Position
    // 0x100000005 stores 1 here and returns 5.
    if (lpDistanceToMoveHigh != nullptr) {
        *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<uint64_t>(pos) >> 32);
    }
    return static_cast<DWORD>(static_cast<uint64_t>(pos) & 0xFFFFFFFFu);
}

extern "C" BOOL WINAPI CloseHandle(HANDLE hObject)
{
    if (hObject == nullptr || hObject == INVALID_HANDLE_VALUE) return FALSE;
    int fd;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_files.find(HandleToKey(hObject));
        if (it == g_files.end()) return FALSE;
        fd = it->second.fd;
        // Erased before the descriptor is closed. A second CloseHandle then fails at the lookup
        // instead of closing a descriptor number the system may have given to another file.
        g_files.erase(it);
    }
    // The handle is gone even when close reports an error, so FALSE here does not mean the call
    // can be retried.
    return close(fd) == 0 ? TRUE : FALSE;
}

namespace platform::win32 {

void SetWriteFault(uint64_t passCalls, WriteFaultKind kind)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_writeFaultArmed = true;
    // After 7 calls, numbered 0 to 6, passCalls 2 gives 9: calls 7 and 8 go through and 9 onwards
    // misbehave. Arming again replaces the earlier fault.
    g_writeFaultFrom = g_writeCalls + passCalls;
    g_writeFaultKind = kind;
}

// Only disarms; the call count keeps running.
void ClearWriteFault()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_writeFaultArmed = false;
}

uint64_t WriteCallCount()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_writeCalls;
}

size_t OpenHandleCount()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_files.size();
}

}  // namespace platform::win32
