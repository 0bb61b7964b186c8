// The kernel's file calls over the configured system-root folder.
//
// Name resolution walks the host folder one component at a time, taking an
// exact match first and otherwise the case-blind match (the lowest in byte
// order when the host has several spellings), and finally checks that the
// real path of what it found lies inside the real path of the system root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/files/files.h"
#include "platform/kernel/ddi.h"
#include "platform/kernel/verifier.h"
#include "platform/registry/unicode.h"

namespace fs = std::filesystem;

namespace platform::files {

namespace {

// ---------------------------------------------------------------------------
// The system root
// ---------------------------------------------------------------------------

std::mutex g_rootMutex;  // protects g_root
// Starts empty, so opens fail until SetSystemRoot has been called.
std::string g_root;

// ---------------------------------------------------------------------------
// File objects
// ---------------------------------------------------------------------------

struct FileObject {
    // -1 means no descriptor, which CloseFileObject checks before closing.
    int fd = -1;
    bool directory = false;
    bool synchronous = false;  // opened with FILE_SYNCHRONOUS_IO_*: keeps `position`
    // Rights after MapFileAccess, so generic bits are already expanded; ZwReadFile tests this for
    // FILE_READ_DATA.
    ACCESS_MASK access = 0;
    std::string hostPath;  // real path; the base of RootDirectory-relative opens
    std::mutex mutex;      // protects position; serialises reads of one handle
    // Byte offset of the next read without a ByteOffset. It is kept here because reads use pread,
    // which leaves the descriptor's own offset alone. On an asynchronous handle it stays 0.
    uint64_t position = 0;
};

// Cleanup callback that ZwCreateFile registers with the handle table. It releases both the
// descriptor and the object, so `object` must be a FileObject made with new.
void CloseFileObject(void* object)
{
    auto* file = static_cast<FileObject*>(object);
    if (file->fd >= 0) ::close(file->fd);
    delete file;
}

// Asking for Kind::File is what makes the cast valid, as this file registers FileObject pointers
// under that kind. Callers turn a null result into STATUS_INVALID_HANDLE or, for ZwReadFile and
// the others, stop before touching the object.
FileObject* LookupFile(HANDLE handle)
{
    return static_cast<FileObject*>(
        platform::handles::Lookup(handle, platform::handles::Kind::File));
}

// ---------------------------------------------------------------------------
// Access rights
// ---------------------------------------------------------------------------

constexpr ACCESS_MASK kGenericExecute = 0x20000000UL;
constexpr ACCESS_MASK kWriteDac = 0x00040000UL;
constexpr ACCESS_MASK kWriteOwner = 0x00080000UL;
// One of these bits in the mapped mask is enough for ZwCreateFile to refuse the open with
// STATUS_ACCESS_DENIED.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                     FILE_WRITE_ATTRIBUTES | DELETE | kWriteDac | kWriteOwner;

// Replaces the generic bits with file-specific ones, so later checks need to look at specific
// rights only. GENERIC_READ, for example, becomes FILE_GENERIC_READ, which brings in
// FILE_READ_DATA and SYNCHRONIZE.
ACCESS_MASK MapFileAccess(ACCESS_MASK desired)
{
    ACCESS_MASK mapped =
        desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_ALL | kGenericExecute | MAXIMUM_ALLOWED);
    // MAXIMUM_ALLOWED means read access here. Mapping it to write rights as well would make
    // ZwCreateFile refuse it on the read-only root.
    if (desired & (GENERIC_READ | MAXIMUM_ALLOWED)) mapped |= FILE_GENERIC_READ;
    if (desired & kGenericExecute)
        mapped |= FILE_EXECUTE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
    if (desired & GENERIC_WRITE)
        mapped |= FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES;
    if (desired & GENERIC_ALL) mapped |= FILE_GENERIC_READ | kWriteRights;
    return mapped;
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

bool StartsWithFolder(std::u16string_view name, std::u16string_view prefix,
                      std::u16string_view* rest)
{
    // The size test comes first so that the substr compares exactly as many characters as the
    // prefix has.
    if (name.size() < prefix.size() || !unicode::EqualNoCase(name.substr(0, prefix.size()), prefix))
        return false;
    std::u16string_view after = name.substr(prefix.size());
    // The prefix must end at a component boundary: "\SystemRoot\system32" leaves "\system32",
    // while "\SystemRootX" is no match. `rest` is written only on a match, which lets Resolve try
    // several prefixes with one variable.
    if (!after.empty() && after[0] != u'\\') return false;
    *rest = after;
    return true;
}

// A component Windows accepts as a file name, and that cannot step out of
// its folder on the host either.
bool ValidComponent(std::u16string_view part)
{
    // The 255 limit counts UTF-16 units, before the conversion to UTF-8.
    if (part.empty() || part.size() > 255 || part == u"." || part == u"..") return false;
    for (char16_t c : part) {
        if (c < 0x20) return false;
        // The slash matters most on the host: a component such as "a/b" would otherwise be walked
        // as two path steps when appended to a folder.
        if (std::u16string_view(u"<>:\"/|?*").find(c) != std::u16string_view::npos) return false;
    }
    return true;
}

// Splits what follows the root into components. One trailing backslash is
// allowed; any other empty component is not.
NTSTATUS SplitComponents(std::u16string_view rest, std::vector<std::string>* parts)
{
    if (!rest.empty() && rest[0] == u'\\') rest.remove_prefix(1);
    if (!rest.empty() && rest.back() == u'\\') rest.remove_suffix(1);
    // Nothing left names the starting folder itself, so "\SystemRoot" and "\SystemRoot\" succeed
    // with no parts.
    if (rest.empty()) return STATUS_SUCCESS;
    size_t start = 0;
    // Each pass takes the text up to the next backslash. "System\S10H1201.csr" yields "System" and
    // then "S10H1201.csr"; "a\\b" yields an empty middle part, which ValidComponent rejects.
    while (true) {
        size_t end = rest.find(u'\\', start);
        std::u16string_view part =
            rest.substr(start, end == std::u16string_view::npos ? end : end - start);
        if (!ValidComponent(part)) return STATUS_OBJECT_NAME_INVALID;
        auto utf8 = unicode::ToUtf8(part);
        if (!utf8) return STATUS_OBJECT_NAME_INVALID;
        parts->push_back(std::move(*utf8));
        if (end == std::u16string_view::npos) break;
        start = end + 1;
    }
    return STATUS_SUCCESS;
}

// The entry of `folder` that `part` names: the exact spelling if present,
// else the lowest case-blind match.
bool FindEntry(const fs::path& folder, const std::string& part, fs::path* found)
{
    std::error_code ec;
    fs::path exact = folder / part;
    // symlink_status does not follow links, so a dangling link still counts as an entry here and
    // is dealt with later by Resolve.
    if (fs::exists(fs::symlink_status(exact, ec))) {
        *found = exact;
        return true;
    }
    auto wanted = unicode::FromUtf8(part);
    if (!wanted) return false;
    bool any = false;
    std::string best;
    // Directory order differs between hosts, so the scan runs to the end and keeps the lowest name
    // instead of stopping at the first match. With "Data.bin" and "DATA.bin" present, a request
    // for "data.bin" gets "DATA.bin". Entries whose names do not convert from UTF-8 are skipped.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        auto wide = unicode::FromUtf8(name);
        if (!wide || !unicode::EqualNoCase(*wide, *wanted)) continue;
        if (!any || name < best) best = name;
        any = true;
    }
    if (any) *found = folder / best;
    return any;
}

// Purely textual, so both paths must already be canonical, and `root` must not be empty. The added
// slash keeps "/data" from matching "/database/x"; a root of "/" already ends in one and gets no
// second.
bool IsInside(const std::string& path, const std::string& root)
{
    if (path == root) return true;
    std::string prefix = root.back() == '/' ? root : root + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

// Resolves an object name to the real host path of an existing file or folder.
NTSTATUS Resolve(POBJECT_ATTRIBUTES attributes, std::string* hostPath)
{
    if (attributes == nullptr || attributes->ObjectName == nullptr) return STATUS_INVALID_PARAMETER;
    auto name = unicode::View(attributes->ObjectName);
    if (!name) return STATUS_OBJECT_NAME_INVALID;

    // SystemRoot returns a copy, so this lookup uses one root throughout even if SetSystemRoot
    // runs meanwhile.
    std::string root = SystemRoot();
    if (root.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;
    std::error_code ec;
    // The configured folder may itself be reached through links. It is made canonical so that the
    // prefix test at the end compares two link-free paths.
    fs::path realRoot = fs::canonical(root, ec);
    if (ec) return STATUS_OBJECT_PATH_NOT_FOUND;

    fs::path start;
    std::u16string_view rest;
    if (attributes->RootDirectory != nullptr) {
        FileObject* base = LookupFile(attributes->RootDirectory);
        if (base == nullptr) return STATUS_INVALID_HANDLE;
        if (!base->directory) return STATUS_INVALID_PARAMETER;
        // A name relative to RootDirectory must not start with a backslash. An empty one is
        // accepted and names the base folder itself.
        if (!name->empty() && (*name)[0] == u'\\') return STATUS_OBJECT_NAME_INVALID;
        // The final inside-the-root test uses the current root, not the one in force when the base
        // was opened. After SetSystemRoot moves elsewhere, relative opens through an old folder
        // handle end in STATUS_OBJECT_PATH_NOT_FOUND.
        start = base->hostPath;
        rest = *name;
    } else if (StartsWithFolder(*name, u"\\SystemRoot", &rest) ||
               StartsWithFolder(*name, u"\\??\\C:\\Windows", &rest) ||
               StartsWithFolder(*name, u"\\DosDevices\\C:\\Windows", &rest)) {
        start = realRoot;
    } else if (name->empty() || (*name)[0] != u'\\') {
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    } else {
        // Only the system root's part of the namespace exists here.
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }

    std::vector<std::string> parts;
    NTSTATUS status = SplitComponents(rest, &parts);
    if (!NT_SUCCESS(status)) return status;

    fs::path current = start;
    // The status tells callers which part is missing. For "System\S10H1201.csr", a missing
    // "System" gives STATUS_OBJECT_PATH_NOT_FOUND, and a missing file inside it gives
    // STATUS_OBJECT_NAME_NOT_FOUND.
    for (size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        fs::path next;
        if (!FindEntry(current, parts[i], &next)) {
            return last ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
        }
        // is_directory follows links, so a linked folder can be walked through here; where it
        // leads is judged after the loop.
        if (!last && !fs::is_directory(next, ec)) return STATUS_OBJECT_PATH_NOT_FOUND;
        current = next;
    }
    // Links are resolved only once the walk is done, so the containment test sees the final target
    // instead of the spelled path.
    fs::path real = fs::canonical(current, ec);
    // A dangling link names nothing; a link that leads outside the root is
    // treated as if the path did not exist.
    if (ec) return parts.empty() ? STATUS_OBJECT_PATH_NOT_FOUND : STATUS_OBJECT_NAME_NOT_FOUND;
    if (!IsInside(real.string(), realRoot.string())) return STATUS_OBJECT_PATH_NOT_FOUND;
    *hostPath = real.string();
    return STATUS_SUCCESS;
}

// Stores the outcome in the status block and returns the same status, keeping the two in
// agreement. `ioStatus` must not be null, so each entry point checks it before the first call.
NTSTATUS Complete(PIO_STATUS_BLOCK ioStatus, NTSTATUS status, ULONG_PTR information)
{
    ioStatus->Status = status;
    ioStatus->Information = information;
    return status;
}

}  // namespace

void SetSystemRoot(const std::string& folder)
{
    std::lock_guard lock(g_rootMutex);
    g_root = folder;
}

std::string SystemRoot()
{
    std::lock_guard lock(g_rootMutex);
    return g_root;
}

}  // namespace platform::files

using namespace platform::files;

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                      POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                      PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                      ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength)
{
    LC_CHECK_DDI(ZwCreateFile);
    // Returns directly, without Complete, because the status block may be the missing pointer.
    if (FileHandle == nullptr || IoStatusBlock == nullptr) return STATUS_INVALID_PARAMETER;
    const ULONG sync = CreateOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT);
    // Mapped before the checks because a synchronous open needs SYNCHRONIZE: GENERIC_READ supplies
    // it, whereas FILE_READ_DATA alone with FILE_SYNCHRONOUS_IO_NONALERT gives
    // STATUS_INVALID_PARAMETER.
    const ACCESS_MASK access = MapFileAccess(DesiredAccess);
    if (CreateDisposition > FILE_OVERWRITE_IF ||
        sync == (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT) ||
        (CreateOptions & (FILE_DIRECTORY_FILE | FILE_NON_DIRECTORY_FILE)) ==
            (FILE_DIRECTORY_FILE | FILE_NON_DIRECTORY_FILE) ||
        (sync != 0 && (access & SYNCHRONIZE) == 0)) {
        return Complete(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);
    }
    // The system root is read-only: existing files, read access.
    if (CreateDisposition != FILE_OPEN || (access & kWriteRights) != 0) {
        return Complete(IoStatusBlock, STATUS_ACCESS_DENIED, 0);
    }
    std::string hostPath;
    NTSTATUS status = Resolve(ObjectAttributes, &hostPath);
    if (!NT_SUCCESS(status)) return Complete(IoStatusBlock, status, 0);

    // O_RDONLY also opens folders, which need a descriptor for later queries. O_CLOEXEC keeps the
    // descriptor from passing to programs the host process executes.
    int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Complete(IoStatusBlock,
                        errno == EACCES ? STATUS_ACCESS_DENIED : STATUS_OBJECT_NAME_NOT_FOUND, 0);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return Complete(IoStatusBlock, STATUS_UNEXPECTED_IO_ERROR, 0);
    }
    const bool directory = S_ISDIR(info.st_mode);
    // `status` still holds success from Resolve, so it changes only when the caller demanded the
    // other type. With neither option set, files and folders are both accepted.
    if (directory && (CreateOptions & FILE_NON_DIRECTORY_FILE)) status = STATUS_FILE_IS_A_DIRECTORY;
    if (!directory && (CreateOptions & FILE_DIRECTORY_FILE)) status = STATUS_NOT_A_DIRECTORY;
    if (!NT_SUCCESS(status)) {
        ::close(fd);
        return Complete(IoStatusBlock, status, 0);
    }
    // From here the object owns `fd`; once registered, both are released through CloseFileObject,
    // so there is no close on this path.
    auto* file = new FileObject;
    file->fd = fd;
    file->directory = directory;
    file->synchronous = sync != 0;
    file->access = access;
    file->hostPath = hostPath;
    *FileHandle = platform::handles::Create(platform::handles::Kind::File, file, &CloseFileObject);
    return Complete(IoStatusBlock, STATUS_SUCCESS, FILE_OPENED);
}

NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                PVOID FileInformation, ULONG Length,
                                FILE_INFORMATION_CLASS FileInformationClass)
{
    LC_CHECK_DDI(ZwQueryInformationFile);
    if (IoStatusBlock == nullptr) return STATUS_INVALID_PARAMETER;
    FileObject* file = LookupFile(FileHandle);
    if (file == nullptr) return Complete(IoStatusBlock, STATUS_INVALID_HANDLE, 0);
    if (FileInformationClass == FileStandardInformation) {
        if (Length < sizeof(FILE_STANDARD_INFORMATION))
            return Complete(IoStatusBlock, STATUS_INFO_LENGTH_MISMATCH, 0);
        if (FileInformation == nullptr) return Complete(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);
        struct stat info {};
        if (::fstat(file->fd, &info) != 0)
            return Complete(IoStatusBlock, STATUS_UNEXPECTED_IO_ERROR, 0);
        FILE_STANDARD_INFORMATION standard{};
        // Folders report size 0 whatever the host says. For files the size is rounded up: 5000
        // bytes gives (5000 + 4095) with the low 12 bits cleared, which is 8192; 4096 stays 4096
        // and 0 stays 0.
        const LONGLONG size = file->directory ? 0 : static_cast<LONGLONG>(info.st_size);
        // Allocation in whole 4 KiB clusters, independent of the host's
        // file system, so results are the same everywhere.
        standard.AllocationSize.QuadPart = (size + 4095) & ~LONGLONG{4095};
        standard.EndOfFile.QuadPart = size;
        standard.NumberOfLinks = static_cast<ULONG>(info.st_nlink);
        standard.DeletePending = FALSE;
        standard.Directory = file->directory ? TRUE : FALSE;
        // Copies just the record, so a larger caller buffer keeps its remaining bytes; Information
        // reports the 24 bytes written.
        std::memcpy(FileInformation, &standard, sizeof standard);
        return Complete(IoStatusBlock, STATUS_SUCCESS, sizeof standard);
    }
    if (FileInformationClass == FilePositionInformation) {
        if (Length < sizeof(FILE_POSITION_INFORMATION))
            return Complete(IoStatusBlock, STATUS_INFO_LENGTH_MISMATCH, 0);
        if (FileInformation == nullptr) return Complete(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);
        FILE_POSITION_INFORMATION position{};
        {
            // ZwReadFile holds this mutex for its whole transfer, so a query during a read waits
            // and sees the position after it.
            std::lock_guard lock(file->mutex);
            position.CurrentByteOffset.QuadPart = static_cast<LONGLONG>(file->position);
        }
        std::memcpy(FileInformation, &position, sizeof position);
        return Complete(IoStatusBlock, STATUS_SUCCESS, sizeof position);
    }
    return Complete(IoStatusBlock, STATUS_INVALID_INFO_CLASS, 0);
}

NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                    PLARGE_INTEGER ByteOffset, PULONG Key)
{
    LC_CHECK_DDI(ZwReadFile);
    if (IoStatusBlock == nullptr) return STATUS_INVALID_PARAMETER;
    FileObject* file = LookupFile(FileHandle);
    if (file == nullptr) return Complete(IoStatusBlock, STATUS_INVALID_HANDLE, 0);
    // Reads complete before the call returns; there is nothing to signal.
    if (Event != nullptr || ApcRoutine != nullptr)
        return Complete(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);
    if (file->directory) return Complete(IoStatusBlock, STATUS_INVALID_DEVICE_REQUEST, 0);
    // A handle opened with FILE_READ_ATTRIBUTES alone can be queried but not read.
    if ((file->access & FILE_READ_DATA) == 0)
        return Complete(IoStatusBlock, STATUS_ACCESS_DENIED, 0);
    if (Buffer == nullptr && Length != 0)
        return Complete(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);

    // Held until return, so two reads at the current position cannot start from the same offset.
    std::lock_guard lock(file->mutex);
    // The marker is -1 in the high half and 0xFFFFFFFE in the low half, which is -2 as a 64-bit
    // value. It must be recognised before the negative-offset check below, which would reject it.
    const bool usePosition =
        ByteOffset == nullptr ||
        (ByteOffset->u.HighPart == -1 && ByteOffset->u.LowPart == FILE_USE_FILE_POINTER_POSITION);
    uint64_t offset;
    if (usePosition) {
        // Only a synchronous handle has a current position.
        if (!file->synchronous) return Complete(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);
        offset = file->position;
    } else {
        if (ByteOffset->QuadPart < 0) return Complete(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);
        offset = static_cast<uint64_t>(ByteOffset->QuadPart);
    }
    // A zero-length read succeeds even past the end of the file and leaves the position unchanged,
    // but its handle and offset have been checked by now.
    if (Length == 0) return Complete(IoStatusBlock, STATUS_SUCCESS, 0);

    struct stat info {};
    if (::fstat(file->fd, &info) != 0)
        return Complete(IoStatusBlock, STATUS_UNEXPECTED_IO_ERROR, 0);
    // Tested before the transfer so that a read starting at the end gets STATUS_END_OF_FILE, while
    // one that merely runs over the end succeeds with fewer bytes.
    if (offset >= static_cast<uint64_t>(info.st_size))
        return Complete(IoStatusBlock, STATUS_END_OF_FILE, 0);

    auto* out = static_cast<char*>(Buffer);
    size_t done = 0;
    // pread may return less than asked, so the loop continues until the buffer is full or the file
    // ends. In a 100-byte file, 64 bytes requested at offset 90 give 10, then 0, and the read
    // completes with 10.
    while (done < Length) {
        ssize_t n = ::pread(file->fd, out + done, Length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // Reports 0 bytes and keeps the old position, even if earlier passes already filled part
        // of the buffer.
        if (n < 0) return Complete(IoStatusBlock, STATUS_UNEXPECTED_IO_ERROR, 0);
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    // An explicit ByteOffset moves the position of a synchronous handle too: reading 16 bytes at
    // 32 leaves it at 48.
    if (file->synchronous) file->position = offset + done;
    return Complete(IoStatusBlock, STATUS_SUCCESS, done);
}
