// The Y4M, raw and PNG-folder writers of `lumacap capture` (see
// capturewriter.h); the AVI writer is aviwriter.cpp.
#include "tools/lumacap/capturewriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "tools/lumacap/outputfile.h"
#include "tools/lumacap/pngwriter.h"

namespace lumacap {
namespace {

namespace fs = std::filesystem;

// Only letters of `text` are folded, and only A to Z, so `tail` must be given in lower case:
// "OUT.Y4M" matches ".y4m", but a tail of ".Y4M" would match nothing.
bool EndsWithIgnoringCase(const std::string& text, const char* tail)
{
    const size_t n = std::strlen(tail);
    // Without this test the unsigned `text.size() - n` below would wrap around for a text shorter
    // than the tail.
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        const char c = text[text.size() - n + i];
        if ((c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) != tail[i]) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Single-file writers
// ---------------------------------------------------------------------------

class FileWriter : public PictureWriter {
public:
    // The geometry is stored and the file opened before Begin runs, because a Begin that writes a
    // header needs both.
    bool Open(const std::string& path, const PictureGeometry& geometry, std::string* error) override
    {
        geometry_ = geometry;
        if (!file_.Open(path, error)) return false;
        return Begin(error);
    }
    // These formats have no index or trailer, so the file is complete after any whole number of
    // pictures and only has to be committed.
    bool Finish(std::string* error) override { return file_.Commit(error); }
    void Discard() override { file_.Discard(); }
    size_t Added() const override { return added_; }

protected:
    virtual bool Begin(std::string*) { return true; }
    bool Write(const void* data, size_t size, std::string* error)
    {
        // The stream is buffered, so a full disk may show only at a later write or when the stream
        // is flushed, not at the picture that caused it.
        if (std::fwrite(data, 1, size, file_.Stream()) == size) return true;
        *error = std::string("writing the output failed: ") + std::strerror(errno);
        return false;
    }

    OutputFile file_;
    PictureGeometry geometry_;
    size_t added_ = 0;
};

class RawWriter : public FileWriter {
public:
    bool Add(const uint8_t* picture, std::string* error) override
    {
        if (!Write(picture, geometry_.PictureBytes(), error)) return false;
        ++added_;
        return true;
    }
};

class Y4mWriter : public FileWriter {
public:
    bool Add(const uint8_t* picture, std::string* error) override
    {
        static const char kFrame[] = "FRAME\n";
        // `sizeof` counts the terminating zero, which must not reach the file: six bytes are
        // written. An I420 picture can follow unchanged, since its planes already lie in Y, U, V
        // order.
        if (!Write(kFrame, sizeof kFrame - 1, error)) return false;
        if (geometry_.format == PictureFormat::I420) {
            if (!Write(picture, geometry_.PictureBytes(), error)) return false;
        } else {
            // Y0 U Y1 V pairs into the Y, U and V planes: every sample kept.
            const size_t pixels = size_t(geometry_.width) * size_t(geometry_.height);
            // 4:2:2 needs one Y per pixel and half as many U and V: a 4x2 picture gives 8 + 4 + 4
            // = 16 bytes. The buffer is a member so that later pictures reuse its allocation.
            planes_.resize(pixels * 2);
            uint8_t* y = planes_.data();
            uint8_t* u = y + pixels;
            uint8_t* v = u + pixels / 2;
            // Each step takes four bytes for two pixels: i = 1 reads bytes 4 to 7 into y[2], u[1],
            // y[3] and v[1]. Rows are taken as lying end to end without padding, and the width as
            // even.
            for (size_t i = 0; i < pixels / 2; ++i) {
                y[2 * i] = picture[4 * i];
                u[i] = picture[4 * i + 1];
                y[2 * i + 1] = picture[4 * i + 2];
                v[i] = picture[4 * i + 3];
            }
            if (!Write(planes_.data(), planes_.size(), error)) return false;
        }
        ++added_;
        return true;
    }

private:
    // Runs once from Open, so the stream header comes before the first FRAME line. Y4mHeader
    // leaves the newline to its caller.
    bool Begin(std::string* error) override
    {
        const std::string header = Y4mHeader(geometry_) + "\n";
        return Write(header.data(), header.size(), error);
    }
    std::vector<uint8_t> planes_;
};

// ---------------------------------------------------------------------------
// PNG folder
// ---------------------------------------------------------------------------

uint8_t Clamp(int v)
{
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Full-range YCbCr (as JPEG defines it) to B, G, R.
void YuvToBgr(int y, int cb, int cr, uint8_t* bgr)
{
    const int d = cb - 128;
    const int e = cr - 128;
    // The factors are scaled by 65536 (91881 is 1.402), and 32768 adds the half that rounds. With
    // y = 76 and cr = 255, e is 127, the term is 178 and red becomes 254. Sums can leave 0 to 255,
    // hence Clamp.
    bgr[2] = Clamp(y + ((91881 * e + 32768) >> 16));
    bgr[1] = Clamp(y - ((22554 * d + 46802 * e - 32768) >> 16));
    bgr[0] = Clamp(y + ((116130 * d + 32768) >> 16));
}

// Unlike the single-file writers, this one puts each picture in place as it is added. `written_`
// and `made_` therefore record what Discard has to take back, until Finish sets `finished_` and
// turns Discard, also the one in the destructor, into a no-op.
class PngFolderWriter : public PictureWriter {
public:
    bool Open(const std::string& path, const PictureGeometry& geometry, std::string* error) override
    {
        geometry_ = geometry;
        folder_ = path;
        std::error_code ec;
        if (fs::exists(folder_, ec)) {
            if (!fs::is_directory(folder_, ec)) {
                *error = "'" + path + "' is not a folder";
                return false;
            }
            // With an error code, is_empty answers false when the folder cannot be read, so such a
            // folder is refused here too.
            if (!fs::is_empty(folder_, ec)) {
                // Pictures of an earlier run are the user's: never overwritten.
                *error = "folder '" + path + "' is not empty; give a new or an empty folder";
                return false;
            }
        } else {
            if (!fs::create_directories(folder_, ec)) {
                *error = "cannot create folder '" + path + "': " + ec.message();
                return false;
            }
            // Set only when this run created the folder, so that Discard leaves a folder the user
            // already had.
            made_ = true;
        }
        // Checked now so that an unwritable folder is reported before any picture is captured;
        // Discard then removes the folder if it was just made.
        if (::access(folder_.c_str(), W_OK) != 0) {
            *error = "cannot write into folder '" + path + "': " + std::strerror(errno);
            Discard();
            return false;
        }
        return true;
    }

    bool Add(const uint8_t* picture, std::string* error) override
    {
        const uint8_t* bgr = picture;
        // RGB24 pictures already have the bottom-up B, G, R rows the PNG writer takes, so they are
        // passed on without a copy.
        if (geometry_.format != PictureFormat::Rgb24) {
            ToBottomUpBgr(picture);
            bgr = rgb_.data();
        }
        char name[32];
        // Four digits are a minimum: picture 10000 becomes frame-10000.png. Even a 20-digit number
        // needs just 31 bytes with its terminator.
        std::snprintf(name, sizeof name, "frame-%04zu.png", added_);
        const std::string path = (fs::path(folder_) / name).string();
        OutputFile file;
        if (!file.Open(path, error)) return false;
        if (!WriteBottomUpBgrPng(file.Stream(), geometry_.width, geometry_.height, bgr)) {
            *error = "writing '" + path + "' failed";
            return false;
        }
        if (!file.Commit(error)) return false;
        // Recorded only after the commit, so Discard deletes just the files this run put in place.
        // A failed picture does not use up its number.
        written_.push_back(path);
        ++added_;
        return true;
    }

    // Every picture was put in place as it was added.
    bool Finish(std::string*) override
    {
        finished_ = true;
        return true;
    }

    void Discard() override
    {
        if (finished_) return;
        std::error_code ec;
        // The files go first because fs::remove deletes a folder only when it is empty; if
        // something else was put there meanwhile, the folder stays. Errors are ignored, and the
        // cleared state makes a second call do nothing.
        for (const std::string& p : written_) fs::remove(p, ec);
        written_.clear();
        if (made_) fs::remove(folder_, ec);
        made_ = false;
    }
    size_t Added() const override { return added_; }
    ~PngFolderWriter() override { Discard(); }

private:
    // The YUV picture as rows bottom-up of B, G, R, the form the PNG writer takes.
    void ToBottomUpBgr(const uint8_t* picture)
    {
        const int w = geometry_.width;
        const int h = geometry_.height;
        rgb_.resize(size_t(w) * size_t(h) * 3);
        for (int row = 0; row < h; ++row) {
            // The top row of the picture goes last in the buffer: with a height of 480, row 0 is
            // written at row 479.
            uint8_t* out = rgb_.data() + size_t(h - 1 - row) * size_t(w) * 3;
            for (int x = 0; x < w; ++x) {
                int y, cb, cr;
                if (geometry_.format == PictureFormat::I420) {
                    const uint8_t* u = picture + size_t(w) * h;
                    // V follows U directly, each a quarter of the Y plane. At 640x480, U starts at
                    // byte 307200 and V at 384000; one sample of each serves a 2x2 block of
                    // pixels.
                    const uint8_t* v = u + size_t(w / 2) * (h / 2);
                    y = picture[size_t(row) * w + x];
                    cb = u[size_t(row / 2) * (w / 2) + x / 2];
                    cr = v[size_t(row / 2) * (w / 2) + x / 2];
                } else {
                    // Clearing the low bit of x finds the start of the pixel pair: in row 0, x = 5
                    // gives byte 8, so Y is byte 10, Cb byte 9 and Cr byte 11.
                    const uint8_t* pair = picture + (size_t(row) * w + (x & ~1)) * 2;
                    y = pair[(x & 1) * 2];
                    cb = pair[1];
                    cr = pair[3];
                }
                YuvToBgr(y, cb, cr, out + size_t(x) * 3);
            }
        }
    }

    PictureGeometry geometry_;
    std::string folder_;
    bool made_ = false;
    bool finished_ = false;
    size_t added_ = 0;
    std::vector<std::string> written_;
    std::vector<uint8_t> rgb_;
};

}  // namespace

// For 640x480 this gives 460800 bytes as I420, 614400 as YUY2 and 921600 as RGB24. The writers
// read this many bytes from each picture, and the capture loop checks frames against it.
size_t PictureGeometry::PictureBytes() const
{
    const size_t pixels = size_t(width) * size_t(height);
    switch (format) {
        case PictureFormat::I420:
            return pixels * 3 / 2;
        case PictureFormat::Yuy2:
            return pixels * 2;
        case PictureFormat::Rgb24:
            break;
    }
    return pixels * 3;
}

const char* FormatName(PictureFormat format)
{
    switch (format) {
        case PictureFormat::I420:
            return "i420";
        case PictureFormat::Yuy2:
            return "yuy2";
        case PictureFormat::Rgb24:
            break;
    }
    return "rgb24";
}

// FindRange compares this text exactly with the subtype of each published range, so the spelling
// and case matter.
const char* SubtypeOf(PictureFormat format)
{
    switch (format) {
        case PictureFormat::I420:
            return "I420";
        case PictureFormat::Yuy2:
            return "YUY2";
        case PictureFormat::Rgb24:
            break;
    }
    return "RGB24";
}

FrameRate RateOf(int64_t avgTimePerFrame)
{
    if (avgTimePerFrame <= 0) return {30, 1};
    const double fps = 10000000.0 / double(avgTimePerFrame);
    const double r = std::round(fps);
    // 666666 gives 15.000015 and becomes 15/1; 1333333 gives about 7.5, too far from 8, and stays
    // 10000000/1333333. Requiring r >= 1 keeps a rate of 0 out. ChooseInterval relies on the
    // denominator of 1 to match a whole --rate.
    if (r >= 1 && std::fabs(fps - r) <= 0.001 * r) return {uint32_t(r), 1};
    if (avgTimePerFrame > INT64_C(0xFFFFFFFF)) {
        // Below one frame in 429 s: as close as a 32-bit fraction gets.
        return {1, uint32_t(std::min<int64_t>(avgTimePerFrame / 10000000, 0xFFFFFFFF))};
    }
    return {10000000, uint32_t(avgTimePerFrame)};
}

std::string Y4mHeader(const PictureGeometry& g)
{
    const FrameRate rate = RateOf(g.avgTimePerFrame);
    // Anything but I420 is labelled 4:2:2, which holds because OutputKindFor refuses RGB24 for
    // Y4M.
    const char* chroma =
        g.format == PictureFormat::I420 ? "C420jpeg XYSCSS=420JPEG" : "C422 XYSCSS=422";
    char line[160];
    std::snprintf(line, sizeof line, "YUV4MPEG2 W%d H%d F%u:%u Ip A1:1 %s XCOLORRANGE=FULL",
                  g.width, g.height, rate.numerator, rate.denominator, chroma);
    return line;
}

bool OutputKindFor(const std::string& path, PictureFormat format, OutputKind* kind,
                   std::string* error)
{
    std::error_code ec;
    const std::string ext = fs::path(path).extension().string();
    // The folder test comes before the extensions, so an existing folder named "x.avi" receives
    // PNG pictures. "shots" counts as a folder even if it does not exist yet, while "-" matches no
    // kind and ends in the error at the bottom.
    const bool folder = (!path.empty() && path.back() == '/') || fs::is_directory(path, ec) ||
                        (ext.empty() && path != "-");
    if (folder) {
        *kind = OutputKind::PngFolder;
        return true;
    }
    if (EndsWithIgnoringCase(path, ".y4m")) {
        if (format == PictureFormat::Rgb24) {
            *error = "-o " + path +
                     ": Y4M holds YUV pictures only; capture --format i420 or yuy2, or write "
                     "RGB24 to .avi, .rgb or a PNG folder";
            return false;
        }
        *kind = OutputKind::Y4m;
        return true;
    }
    if (EndsWithIgnoringCase(path, ".avi")) {
        *kind = OutputKind::Avi;
        return true;
    }
    if (EndsWithIgnoringCase(path, ".yuv")) {
        if (format == PictureFormat::Rgb24) {
            *error = "-o " + path + ": .yuv holds I420 or YUY2 pictures; RGB24 goes to .rgb";
            return false;
        }
        *kind = OutputKind::Raw;
        return true;
    }
    if (EndsWithIgnoringCase(path, ".rgb")) {
        // Raw files carry no header, so the extension is the only sign of what they hold; this is
        // why .rgb and .yuv each refuse the other's formats.
        if (format != PictureFormat::Rgb24) {
            *error = "-o " + path + ": .rgb holds RGB24 pictures; I420 and YUY2 go to .yuv";
            return false;
        }
        *kind = OutputKind::Raw;
        return true;
    }
    *error = "-o " + path +
             ": the output's kind comes from its name: .y4m, .avi, .yuv, .rgb or a folder "
             "(PNG pictures)";
    return false;
}

std::unique_ptr<PictureWriter> MakeWriter(OutputKind kind)
{
    switch (kind) {
        case OutputKind::Y4m:
            return std::make_unique<Y4mWriter>();
        case OutputKind::Avi:
            return MakeAviWriter();
        case OutputKind::Raw:
            return std::make_unique<RawWriter>();
        case OutputKind::PngFolder:
            break;
    }
    return std::make_unique<PngFolderWriter>();
}

}  // namespace lumacap
