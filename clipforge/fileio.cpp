// Positioned file access over the Win32 handle calls.
#include "clipforge/fileio.h"

namespace clipforge {

bool SeekTo(HANDLE file, uint64_t offset)
{
    LONG high = static_cast<LONG>(offset >> 32);
    const LONG low = static_cast<LONG>(static_cast<uint32_t>(offset));
    const DWORD got = SetFilePointer(file, low, &high, FILE_BEGIN);
    // With a high part the low result 0xFFFFFFFF is also a valid position,
    // so success is judged by where the file pointer ended up.
    return got == static_cast<DWORD>(static_cast<uint32_t>(offset)) &&
           static_cast<uint32_t>(high) == static_cast<uint32_t>(offset >> 32);
}

bool ReadAt(HANDLE file, uint64_t offset, void* buffer, DWORD count)
{
    if (!SeekTo(file, offset)) return false;
    DWORD got = 0;
    return ReadFile(file, buffer, count, &got, nullptr) && got == count;
}

bool WriteAt(HANDLE file, uint64_t offset, const void* buffer, DWORD count)
{
    if (!SeekTo(file, offset)) return false;
    DWORD put = 0;
    return WriteFile(file, buffer, count, &put, nullptr) && put == count;
}

bool FileSize(HANDLE file, uint64_t* size)
{
    LONG high = 0;
    const DWORD low = SetFilePointer(file, 0, &high, FILE_END);
    if (low == INVALID_SET_FILE_POINTER && high == 0) {
        // Either a failure or a file of exactly 4 GiB - 1 bytes; the latter
        // is past anything an AVI 1.0 file can describe, so treat both alike.
        return false;
    }
    *size = (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low;
    return true;
}

}  // namespace clipforge
