// One-pass building and extending of AVI files.
#include "clipforge/avibatch.h"

#include <new>

namespace clipforge {

namespace {
// Pending frames are written in pieces of about this size: large enough that
// a long list costs few writes, small enough to stay in the processor's
// cache between being gathered and being written.
constexpr size_t kFlushBytes = size_t{1} << 20;
}  // namespace

void AviBatch::BeginCreate(const std::string& path, const NewFileLayout& layout)
{
    mode_ = Mode::kCreate;
    layout_ = layout;
    path_ = path;
    file_.Close();
    failed_ = false;
    added_ = 0;
}

FrameOutcome AviBatch::BeginAppend(const std::string& path)
{
    mode_ = Mode::kAppend;
    path_ = path;
    added_ = 0;
    failed_ = false;
    file_ = FileHandle(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file_.IsOpen()) {
        failed_ = true;
        failure_ = FrameOutcome::kAviNotOpened;
        return failure_;
    }
    if (!ReadAviState(file_.Get(), &state_)) {
        failed_ = true;
        failure_ = FrameOutcome::kAviUnreadable;
        return failure_;
    }
    return FrameOutcome::kAdded;
}

bool AviBatch::Refuses(FrameOutcome* outcome) const
{
    if (mode_ == Mode::kIdle) {
        *outcome = FrameOutcome::kAviNotOpened;
        return true;
    }
    if (failed_ && (mode_ == Mode::kAppend || failure_ == FrameOutcome::kWriteFailed)) {
        *outcome = failure_;
        return true;
    }
    return false;
}

FrameOutcome AviBatch::Add(const char* jpegPath)
{
    // EncodeAVI looks at the AVI file before the JPEG when appending.
    FrameOutcome refused;
    if (Refuses(&refused)) return refused;
    size_t length = 0;
    try {
        switch (ReadWholeFile(jpegPath, buffer_, &length)) {
            case JpegRead::kRead:
                break;
            case JpegRead::kNotOpened:
                return FrameOutcome::kJpegNotOpened;
            case JpegRead::kTooLarge:
                return FrameOutcome::kNotBaseline;
        }
    } catch (const std::bad_alloc&) {
        return FrameOutcome::kNotBaseline;
    }
    return AddBytes(buffer_.data(), length);
}

FrameOutcome AviBatch::AddBytes(const uint8_t* jpeg, size_t length)
{
    FrameOutcome refused;
    if (Refuses(&refused)) return refused;
    if (length > kJpegFileLimit) return FrameOutcome::kNotBaseline;
    JpegLayout layout;
    if (!ScanJpeg(jpeg, length, &layout)) return FrameOutcome::kNotBaseline;
    const uint32_t frameSize = layout.paddedLength;

    if (mode_ == Mode::kCreate && added_ == 0) {
        // The first frame creates the file; a later picture may try again
        // when that fails, as a caller of EncodeAVI would.
        file_ = FileHandle(CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file_.IsOpen()) {
            failed_ = true;
            failure_ = FrameOutcome::kAviNotOpened;
            return failure_;
        }
        failed_ = false;
        state_ = NewFileState(frameSize, layout_);
        firstFrameSize_ = frameSize;
        pending_.clear();
        uint8_t header[kNewFileHeaderBytes];
        pendingAt_ = BuildNewFileHeader(frameSize, header, layout_);
        AppendJpegFrame(pending_, jpeg, layout);
        added_ = 1;
        return FrameOutcome::kAdded;
    }

    // ApplyAppend leaves the state alone when it refuses; once it has
    // accepted, a failed write ends the batch, so the state never needs to
    // be rolled back.
    const uint64_t chunkAt = state_.indexAt;
    if (!ApplyAppend(&state_, frameSize)) return FrameOutcome::kAviUnreadable;
    if (pending_.empty()) pendingAt_ = chunkAt;
    uint8_t chunk[8] = {'0', '0', 'd', 'c'};
    PutLe32(chunk + 4, frameSize);
    pending_.insert(pending_.end(), chunk, chunk + 8);
    AppendJpegFrame(pending_, jpeg, layout);
    ++added_;
    if (pending_.size() >= kFlushBytes && !Flush()) return failure_;
    return FrameOutcome::kAdded;
}

bool AviBatch::Flush()
{
    if (pending_.empty()) return true;
    if (!WriteAt(file_.Get(), pendingAt_, pending_.data(), static_cast<DWORD>(pending_.size()))) {
        failed_ = true;
        failure_ = FrameOutcome::kWriteFailed;
        return false;
    }
    pendingAt_ += pending_.size();
    pending_.clear();
    return true;
}

FrameOutcome AviBatch::Finish()
{
    if (failed_ && failure_ == FrameOutcome::kWriteFailed) return failure_;
    if (!file_.IsOpen() || added_ == 0) {
        file_.Close();
        return failed_ && mode_ == Mode::kAppend ? failure_ : FrameOutcome::kAdded;
    }
    bool ok = Flush();
    if (ok && mode_ == Mode::kCreate) {
        uint8_t header[kNewFileHeaderBytes];
        const uint32_t headerBytes = BuildNewFileHeader(firstFrameSize_, header, layout_);
        ok = WriteAt(file_.Get(), 0, header, headerBytes);
    }
    ok = ok && WriteCounters(file_.Get(), state_) && WriteIndex(file_.Get(), state_);
    file_.Close();
    mode_ = Mode::kIdle;
    if (!ok) {
        failed_ = true;
        failure_ = FrameOutcome::kWriteFailed;
        return failure_;
    }
    return FrameOutcome::kAdded;
}

}  // namespace clipforge
