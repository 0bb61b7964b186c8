// Shared helpers of the clipforge tests: a private working folder per test,
// real JPEG pictures made with libjpeg-turbo, hand-made marker streams, an
// AVI reader that knows nothing of the library's code, and running tools.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace cftest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes ReadFileBytes(const fs::path& path);
void WriteFileBytes(const fs::path& path, const Bytes& bytes);
uint32_t Le32(const Bytes& b, size_t at);
uint16_t Le16(const Bytes& b, size_t at);
std::string FourCC(const Bytes& b, size_t at);

// Each test runs in a fresh folder of its own, which is the current
// directory while it runs (EncodeAVI writes "avi_test_2.avi" there).
class WorkFolderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    fs::path Dir() const { return dir_; }
    fs::path Avi() const { return dir_ / "avi_test_2.avi"; }
    // Writes `bytes` as a file of the folder and returns its path.
    std::string Put(const std::string& name, const Bytes& bytes) const;

private:
    fs::path dir_;
    fs::path saved_;
};

// ---------------------------------------------------------------------------
// Real JPEG pictures (libjpeg-turbo's libjpeg API)

// A recipe for a test JPEG: what MakeJpeg encodes with libjpeg-turbo.
struct TestJpegRecipe {
    int width = 64;
    int height = 48;
    int components = 3;        // 3: YCbCr from RGB, 1: grayscale
    int quality = 75;          // ignored with fixedTables
    bool fixedTables = false;  // the quantisation tables clipforge's frames carry
    bool optimize = false;     // optimised Huffman tables
    bool progressive = false;
    int restartInterval = 0;  // in MCUs; 0 for none
    bool noise = false;       // noise (long scans) instead of smooth gradients
    uint32_t seed = 1;
};

Bytes MakeJpeg(const TestJpegRecipe& recipe);

// The fixed quantisation tables as a DQT body (Pq/Tq byte + 64 zigzag values
// each), typed here from the published layout independently of the library.
Bytes ExpectedFixedDqtBody();

// A copy of `jpeg` with an APP1 "Exif" segment right after SOI whose IFD1
// points at `thumbnail`, a whole JPEG, as cameras store it.
Bytes WithExifThumbnail(const Bytes& jpeg, const Bytes& thumbnail);

// A copy of `jpeg` without its segments of marker `code` (e.g. 0xDB, 0xC4).
Bytes WithoutSegments(const Bytes& jpeg, uint8_t code);

// A copy of `jpeg` with `segment` (marker included) inserted before SOS.
Bytes InsertBeforeSos(const Bytes& jpeg, const Bytes& segment);

struct Picture {
    int width = 0;
    int height = 0;
    int components = 0;
    Bytes pixels;
    bool operator==(const Picture&) const = default;
};

// Decodes with libjpeg-turbo's TurboJPEG API; false when it cannot.
bool DecodeJpeg(const uint8_t* data, size_t size, Picture* out);

// ---------------------------------------------------------------------------
// Hand-made marker streams

// SOI, an SOF0 segment whose length field is `sofLength`, then SOS and
// entropy-like bytes (no 0xFF) so that the bytes from the SOS marker up to
// the EOI marker number `scanLength`, then EOI.
Bytes SyntheticJpeg(uint32_t sofLength, uint32_t scanLength, uint8_t fill = 0x11);

// ---------------------------------------------------------------------------
// Reading AVI files

struct IndexEntry {
    std::string fourcc;
    uint32_t flags;
    uint32_t offset;
    uint32_t length;
};

struct AviView {
    Bytes file;
    uint32_t moviAt = 0;  // from the hdrl size
    std::vector<IndexEntry> index;
};

// Parses the index found right after the movi list; fails the test on a
// file that does not have one.
AviView ReadAvi(const fs::path& path);

// The bytes of frame `i` as the index locates them (chunk data, padding
// included).
Bytes FrameBytes(const AviView& avi, size_t i);

// ---------------------------------------------------------------------------
// Running programs

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `command` with /bin/sh; standard output and error are captured.
RunResult RunCommand(const std::string& command);

// Fails the test (does not skip it) when `tool` is not installed.
void RequireTool(const std::string& tool);

}  // namespace cftest
