// Building or extending an AVI file with many pictures in one pass.
//
// The file a batch leaves is byte for byte the file that one EncodeAVI call
// per picture would leave (the first call with `first` nonzero when
// creating), but each frame is written once and the index once at the end,
// where EncodeAVI rewrites the whole index at every call. Inputs that
// EncodeAVI would refuse (missing, not a baseline JPEG) are refused here too
// and leave no trace. Not thread-safe; one batch per file.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "clipforge/avilayout.h"
#include "clipforge/fileio.h"
#include "clipforge/jpegframe.h"

namespace clipforge {

enum class FrameOutcome {
    kAdded,
    kJpegNotOpened,  // EncodeAVI's 0
    kNotBaseline,    // EncodeAVI's 2
    kAviUnreadable,  // EncodeAVI's 3: the existing file cannot be appended to
    kWriteFailed,    // EncodeAVI's 4
    kAviNotOpened,   // EncodeAVI's 1 with the message box: the file cannot be opened or created
};

class AviBatch {
public:
    AviBatch() = default;
    AviBatch(const AviBatch&) = delete;
    AviBatch& operator=(const AviBatch&) = delete;

    // A new file at `path`, created (or overwritten) when the first picture
    // is added; a batch that adds nothing leaves no file. The default layout
    // leaves EncodeAVI's bytes.
    void BeginCreate(const std::string& path, const NewFileLayout& layout = {});

    // Appends to the existing file at `path`; reads and checks it as
    // EncodeAVI does. kAdded when frames can be added.
    FrameOutcome BeginAppend(const std::string& path);

    // Adds one picture. After kWriteFailed every later call fails too; since
    // frames are written in pieces, a failure may surface at a later Add or
    // at Finish, and then none of the batch's frames count as added.
    FrameOutcome Add(const char* jpegPath);

    // Adds one picture whose file the caller has read (`length` bytes at
    // `jpeg`, which may be dropped once this returns): the frame Add would
    // make of that file. Never kJpegNotOpened.
    FrameOutcome AddBytes(const uint8_t* jpeg, size_t length);

    // Writes the index and the counters. kAdded when the file is complete
    // (also when nothing was added).
    FrameOutcome Finish();

    uint32_t FramesAdded() const { return added_; }

private:
    enum class Mode { kIdle, kCreate, kAppend };

    // Whether no picture can be added now (no file begun, or an earlier
    // failure that ends the batch), and with what outcome.
    bool Refuses(FrameOutcome* outcome) const;

    Mode mode_ = Mode::kIdle;
    std::string path_;
    FileHandle file_{INVALID_HANDLE_VALUE};
    AviState state_;
    bool failed_ = false;  // a write failed or the file could not be opened
    FrameOutcome failure_ = FrameOutcome::kWriteFailed;
    uint32_t firstFrameSize_ = 0;
    NewFileLayout layout_;
    uint32_t added_ = 0;
    std::vector<uint8_t> buffer_;  // the picture being added

    // Frames (and their chunk headers) not yet written: they belong at
    // pendingAt_ and are written in large pieces, so that a long list costs
    // few writes.
    bool Flush();
    std::vector<uint8_t> pending_;
    uint64_t pendingAt_ = 0;
};

}  // namespace clipforge
