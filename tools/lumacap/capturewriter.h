// Where `lumacap capture` puts the pictures: one writer per kind of output,
// chosen by the output's name.
//
//   .y4m   YUV4MPEG2 (I420 as 4:2:0, YUY2 repacked to planar 4:2:2)
//   .avi   motion JPEG through clipforge's one-pass writer
//   .yuv   the I420 or YUY2 pictures as delivered, one after the other
//   .rgb   the RGB24 pictures as delivered (rows bottom-up, B G R)
//   a folder (an existing one, or a name ending in '/' or without an
//   extension): frame-NNNN.png, upright RGB
//
// Every writer makes its output in full or not at all until Finish, which
// completes it with the pictures added so far (an early end keeps what was
// captured); an output that was never finished leaves nothing behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace lumacap {

enum class PictureFormat { I420, Yuy2, Rgb24 };

struct PictureGeometry {
    PictureFormat format = PictureFormat::I420;
    int width = 0;
    int height = 0;
    // The frame interval of the open format, 100 ns units.
    int64_t avgTimePerFrame = 0;

    size_t PictureBytes() const;
};

const char* FormatName(PictureFormat format);  // "i420", "yuy2", "rgb24"
// The published subtype's name (host::SubtypeName): "I420", "YUY2", "RGB24".
const char* SubtypeOf(PictureFormat format);

// A frame rate as a fraction: r/1 when 10,000,000 / avgTimePerFrame is
// within 0.1 % of an integer r, else 10000000/avgTimePerFrame. An interval
// of 0 (no rate named) is the library's default rate, 30/1.
struct FrameRate {
    uint32_t numerator;
    uint32_t denominator;
};
FrameRate RateOf(int64_t avgTimePerFrame);

// The Y4M stream header line (without its newline).
std::string Y4mHeader(const PictureGeometry& geometry);

enum class OutputKind { Y4m, Avi, Raw, PngFolder };

// The kind of output `path` names for pictures of `format`; false with
// `error` (one line) when that output cannot hold them.
bool OutputKindFor(const std::string& path, PictureFormat format, OutputKind* kind,
                   std::string* error);

class PictureWriter {
public:
    virtual ~PictureWriter() = default;
    // Prepares the output at `path`; false with `error` (naming the path and
    // the reason) when it cannot be written. Nothing is in place yet.
    virtual bool Open(const std::string& path, const PictureGeometry& geometry,
                      std::string* error) = 0;
    // Adds one picture (geometry.PictureBytes() bytes).
    virtual bool Add(const uint8_t* picture, std::string* error) = 0;
    // Completes the output with the pictures added and puts it in place.
    virtual bool Finish(std::string* error) = 0;
    // Throws away what was written (also done by destruction before Finish).
    virtual void Discard() = 0;
    virtual size_t Added() const = 0;
};

std::unique_ptr<PictureWriter> MakeWriter(OutputKind kind);
std::unique_ptr<PictureWriter> MakeAviWriter();  // aviwriter.cpp

}  // namespace lumacap
