// Positioned file access over the Win32 handle calls. Every transfer sets
// the file position explicitly first, so no call depends on where an earlier
// one left it.
#pragma once

#include <stdint.h>

#include "clipforge/win32api.h"

namespace clipforge {

// Closes its handle when it goes out of scope.
class FileHandle {
public:
    explicit FileHandle(HANDLE h) : h_(h) {}
    ~FileHandle() { Close(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    FileHandle(FileHandle&& other) noexcept : h_(other.h_) { other.h_ = INVALID_HANDLE_VALUE; }
    FileHandle& operator=(FileHandle&& other) noexcept
    {
        if (this != &other) {
            Close();
            h_ = other.h_;
            other.h_ = INVALID_HANDLE_VALUE;
        }
        return *this;
    }

    bool IsOpen() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE Get() const { return h_; }
    void Close()
    {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE h_;
};

// Moves to the absolute `offset`; false when the move fails.
bool SeekTo(HANDLE file, uint64_t offset);

// Reads exactly `count` bytes at `offset`; false on failure or a short read.
bool ReadAt(HANDLE file, uint64_t offset, void* buffer, DWORD count);

// Writes exactly `count` bytes at `offset`; false on failure or a short write.
bool WriteAt(HANDLE file, uint64_t offset, const void* buffer, DWORD count);

// The file's size, or false when it cannot be learnt.
bool FileSize(HANDLE file, uint64_t* size);

}  // namespace clipforge
