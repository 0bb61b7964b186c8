// The AVI output of `lumacap capture`: each picture JPEG-encoded with the
// motion-JPEG frame's tables (jpegencoder.h) and added through clipforge's
// one-pass writer, in a file of the picture's size at the capture's rate
// with no audio stream.
//
// The batch writes into the temporary file of an OutputFile (reached through
// its descriptor's /proc path), so the AVI is put in place only when Finish
// has written its index: until then the user's earlier file stays, and a
// failure or a terminating signal leaves nothing behind. The batch reads each
// picture from a file, so every JPEG goes through one scratch file in a
// private temporary folder.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "clipforge/avibatch.h"
#include "tools/lumacap/capturewriter.h"
#include "tools/lumacap/jpegencoder.h"
#include "tools/lumacap/outputfile.h"

namespace lumacap {
namespace {

namespace fs = std::filesystem;

const char* OutcomeText(clipforge::FrameOutcome o)
{
    switch (o) {
        case clipforge::FrameOutcome::kAdded:
            return "added";
        case clipforge::FrameOutcome::kJpegNotOpened:
            return "the encoded picture could not be read back";
        case clipforge::FrameOutcome::kNotBaseline:
            return "the encoded picture is not a baseline JPEG";
        case clipforge::FrameOutcome::kAviUnreadable:
            return "the AVI file could not be read";
        case clipforge::FrameOutcome::kWriteFailed:
            return "writing the AVI file failed";
        case clipforge::FrameOutcome::kAviNotOpened:
            break;
    }
    return "the AVI file could not be opened";
}

class AviWriter : public PictureWriter {
public:
    ~AviWriter() override { Discard(); }

    bool Open(const std::string& path, const PictureGeometry& geometry, std::string* error) override
    {
        geometry_ = geometry;
        path_ = path;
        if (!file_.Open(path, error)) return false;
        if (file_.IsStandardOutput()) {
            *error = "an AVI file cannot be written to standard output";
            file_.Discard();
            return false;
        }
        std::string scratch = (fs::temp_directory_path() / "lumacap-avi-XXXXXX").string();
        if (mkdtemp(scratch.data()) == nullptr) {
            *error = std::string("cannot make a temporary folder: ") + std::strerror(errno);
            file_.Discard();
            return false;
        }
        scratch_ = scratch;
        jpegPath_ = (fs::path(scratch_) / "picture.jpg").string();

        clipforge::NewFileLayout layout;
        layout.width = uint32_t(geometry.width);
        layout.height = uint32_t(geometry.height);
        const FrameRate rate = RateOf(geometry.avgTimePerFrame);
        layout.rate = rate.numerator;
        layout.scale = rate.denominator;
        layout.audio = false;
        batch_ = std::make_unique<clipforge::AviBatch>();
        batch_->BeginCreate("/proc/self/fd/" + std::to_string(fileno(file_.Stream())), layout);
        return true;
    }

    bool Add(const uint8_t* picture, std::string* error) override
    {
        if (!encoder_.Encode(geometry_, picture, &jpeg_, error)) return false;
        std::FILE* f = std::fopen(jpegPath_.c_str(), "wb");
        const bool written =
            f != nullptr && std::fwrite(jpeg_.data(), 1, jpeg_.size(), f) == jpeg_.size();
        if (f != nullptr && std::fclose(f) != 0) {
            *error = std::string("writing a temporary JPEG failed: ") + std::strerror(errno);
            return false;
        }
        if (!written) {
            *error = std::string("writing a temporary JPEG failed: ") + std::strerror(errno);
            return false;
        }
        const clipforge::FrameOutcome o = batch_->Add(jpegPath_.c_str());
        if (o != clipforge::FrameOutcome::kAdded) {
            *error = std::string("adding a picture to '") + path_ + "' failed: " + OutcomeText(o);
            return false;
        }
        ++added_;
        return true;
    }

    bool Finish(std::string* error) override
    {
        if (added_ == 0) {
            *error = "no picture to put in '" + path_ + "'";
            return false;
        }
        const clipforge::FrameOutcome o = batch_->Finish();
        batch_.reset();
        RemoveScratch();
        if (o != clipforge::FrameOutcome::kAdded) {
            *error = std::string("finishing '") + path_ + "' failed: " + OutcomeText(o);
            return false;
        }
        return file_.Commit(error);
    }

    void Discard() override
    {
        batch_.reset();
        RemoveScratch();
        file_.Discard();
    }
    size_t Added() const override { return added_; }

private:
    void RemoveScratch()
    {
        if (scratch_.empty()) return;
        std::error_code ec;
        fs::remove_all(scratch_, ec);
        scratch_.clear();
    }

    PictureGeometry geometry_;
    std::string path_;
    OutputFile file_;
    std::string scratch_;
    std::string jpegPath_;
    std::unique_ptr<clipforge::AviBatch> batch_;
    JpegEncoder encoder_;
    std::vector<uint8_t> jpeg_;
    size_t added_ = 0;
};

}  // namespace

std::unique_ptr<PictureWriter> MakeAviWriter()
{
    return std::make_unique<AviWriter>();
}

}  // namespace lumacap
