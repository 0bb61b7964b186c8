// Output files of the lumacap commands: made in full or not at all.
//
// A regular file (or a name not yet taken) is written to a temporary file
// beside it and renamed over it only by Commit(), after the data is on the
// disk; the mode of a file it replaces is kept, a symbolic link is written
// through. Until then the user's earlier file is untouched, and a run that
// fails, throws or is stopped by a terminating signal leaves nothing behind.
// "-" is standard output, and an existing special file (a FIFO, /dev/null) is
// written directly: there is nothing to replace.
#pragma once

#include <cstdio>
#include <string>

namespace lumacap {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();  // discards what was not committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Prepares `path` for writing; false with `error` set (naming the file or
    // its folder and the reason) when it cannot be written.
    bool Open(const std::string& path, std::string* error);
    std::FILE* Stream() const { return stream_; }
    bool IsStandardOutput() const { return standardOutput_; }

    // Flushes, syncs and puts the file in place; false with `error` set.
    bool Commit(std::string* error);
    // Throws the temporary file away (the destructor does it too).
    void Discard();

private:
    std::string path_;  // the file the user named, links followed
    std::string temp_;  // empty when written directly
    std::FILE* stream_ = nullptr;
    bool standardOutput_ = false;
    int slot_ = -1;  // in the signal clean-up table
    unsigned mode_ = 0;
};

}  // namespace lumacap
