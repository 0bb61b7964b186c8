// Shared helpers of the clipforge tests.
#include "tests/clipforge/testsupport.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <cstring>
#include <fstream>

namespace cftest {

// Builds the inputs of the tests and reads back their results. Pictures come from a real encoder
// or from hand-laid marker bytes, can be rewritten segment by segment, and reach a test's own
// folder through Put. AVI files are read back by following their size fields, and the view that
// ReadAvi returns then feeds FrameBytes. The work folder is the process's current directory, so
// tests that share a process must run one at a time.
Bytes ReadFileBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const fs::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

uint32_t Le32(const Bytes& b, size_t at)
{
    // Lowest byte first: 78 56 34 12 gives 0x12345678. at() throws when fewer than four bytes are
    // left, so a short file ends the test instead of giving a wrong number.
    return uint32_t{b.at(at)} | (uint32_t{b.at(at + 1)} << 8) | (uint32_t{b.at(at + 2)} << 16) |
           (uint32_t{b.at(at + 3)} << 24);
}

uint16_t Le16(const Bytes& b, size_t at)
{
    return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}

std::string FourCC(const Bytes& b, size_t at)
{
    // Past the end the answer is an empty string, which matches no tag, so callers can compare
    // without a bounds check of their own.
    if (at + 4 > b.size()) return "";
    return std::string(reinterpret_cast<const char*>(&b[at]), 4);
}

void WorkFolderTest::SetUp()
{
    std::string templ = (fs::temp_directory_path() / "clipforge-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    saved_ = fs::current_path();
    fs::current_path(dir_);
}

void WorkFolderTest::TearDown()
{
    // Leave the folder before deleting it. The error_code overload keeps a failed delete from
    // throwing out of the tear-down.
    fs::current_path(saved_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string WorkFolderTest::Put(const std::string& name, const Bytes& bytes) const
{
    const fs::path p = dir_ / name;
    WriteFileBytes(p, bytes);
    return p.string();
}

// ---------------------------------------------------------------------------
// Real JPEG pictures

namespace {

// Position in natural (row-major) order of the k-th coefficient in zigzag
// order: the order in which a DQT segment lists its values.
constexpr int kZigzagToNatural[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

constexpr uint8_t kTable0[64] = {
    2,  1,  1,  1,  1,  1,  2,  1,  1,  1, 2, 2,  2,  2,  3,  5,  3,  3,  2,  2,  3, 6,
    4,  4,  3,  5,  7,  6,  7,  7,  7,  6, 7, 6,  8,  9,  11, 9,  8,  8,  10, 8,  6, 7,
    10, 13, 10, 10, 11, 12, 12, 13, 12, 7, 9, 14, 15, 14, 12, 15, 11, 12, 12, 12,
};
constexpr uint8_t kTable1Head[16] = {2, 2, 2, 3, 2, 3, 5, 3, 3, 5, 12, 8, 7, 8, 12, 12};
constexpr uint8_t kTable2Head[16] = {23, 24, 24,  36,  33, 36,  71,  38,
                                     38, 71, 153, 102, 86, 102, 153, 153};

// A repeatable byte source: the same seed gives the same noise on each run. The top byte is used
// because the low bits of a generator modulo 2^32 repeat after short cycles. Seed 1 first gives
// 1015568748, whose top byte is 60.
struct Lcg {
    uint32_t s;
    uint8_t Next()
    {
        s = s * 1664525u + 1013904223u;
        return static_cast<uint8_t>(s >> 24);
    }
};

}  // namespace

// Three tables of 65 bytes each, 195 in all: an identifier byte, then 64 values in zigzag order.
// Tables 1 and 2 list 16 values and repeat the last one for the other 48.
Bytes ExpectedFixedDqtBody()
{
    Bytes b;
    b.push_back(0x00);
    b.insert(b.end(), kTable0, kTable0 + 64);
    b.push_back(0x01);
    b.insert(b.end(), kTable1Head, kTable1Head + 16);
    b.insert(b.end(), 48, 12);
    b.push_back(0x02);
    b.insert(b.end(), kTable2Head, kTable2Head + 16);
    b.insert(b.end(), 48, 153);
    return b;
}

Bytes MakeJpeg(const TestJpegRecipe& recipe)
{
    const int comps = recipe.components;
    Bytes pixels(static_cast<size_t>(recipe.width) * recipe.height * comps);
    Lcg rng{recipe.seed};
    for (int y = 0; y < recipe.height; ++y) {
        for (int x = 0; x < recipe.width; ++x) {
            for (int c = 0; c < comps; ++c) {
                const size_t at = (static_cast<size_t>(y) * recipe.width + x) * comps + c;
                pixels[at] = recipe.noise
                                 ? rng.Next()
                                 : static_cast<uint8_t>(
                                       (x * (3 + c) + y * (5 - c) + recipe.seed * 37) & 0xFF);
            }
        }
    }

    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    // A null buffer of size 0 makes jpeg_mem_dest allocate one itself; it belongs to the caller
    // and is freed once the bytes are copied.
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = static_cast<JDIMENSION>(recipe.width);
    cinfo.image_height = static_cast<JDIMENSION>(recipe.height);
    cinfo.input_components = comps;
    cinfo.in_color_space = comps == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults depend on the input colour space and overwrite the quantisation, Huffman and
    // scan settings, so the recipe's own choices have to come after this call.
    jpeg_set_defaults(&cinfo);
    if (recipe.fixedTables) {
        const Bytes body = ExpectedFixedDqtBody();
        for (int t = 0; t < 3; ++t) {
            unsigned int natural[64];
            // jpeg_add_quant_table wants natural order, so each zigzag value goes back to its
            // place: for table 1, k = 2 reads body[68] and fills natural[8]. Scale 100 leaves the
            // values unchanged.
            for (int k = 0; k < 64; ++k) natural[kZigzagToNatural[k]] = body[t * 65 + 1 + k];
            jpeg_add_quant_table(&cinfo, t, natural, 100, TRUE);
        }
    } else {
        jpeg_set_quality(&cinfo, recipe.quality, TRUE);
    }
    cinfo.optimize_coding = recipe.optimize ? TRUE : FALSE;
    cinfo.restart_interval = static_cast<unsigned int>(recipe.restartInterval);
    if (recipe.progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = &pixels[static_cast<size_t>(cinfo.next_scanline) * recipe.width * comps];
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes result(out, out + outSize);
    free(out);
    return result;
}

Bytes WithExifThumbnail(const Bytes& jpeg, const Bytes& thumbnail)
{
    Bytes tiff = {'I', 'I', 0x2A, 0x00, 8, 0, 0, 0};
    auto u16 = [&tiff](uint16_t v) {
        tiff.push_back(static_cast<uint8_t>(v));
        tiff.push_back(static_cast<uint8_t>(v >> 8));
    };
    auto u32 = [&tiff](uint32_t v) {
        for (int i = 0; i < 4; ++i) tiff.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    // IFD0: no entries, IFD1 follows at 14.
    u16(0);
    u32(14);
    // IFD1: Compression = 6 (JPEG), JPEGInterchangeFormat, ...Length.
    const uint32_t thumbAt = 14 + 2 + 3 * 12 + 4;
    u16(3);
    u16(0x0103), u16(3), u32(1), u32(6);
    // Offsets count from the start of the TIFF header: 14 + 2 + 36 + 4 puts the thumbnail at 56,
    // straight after the zero that ends the IFD chain.
    u16(0x0201), u16(4), u32(1), u32(thumbAt);
    u16(0x0202), u16(4), u32(1), u32(static_cast<uint32_t>(thumbnail.size()));
    u32(0);
    tiff.insert(tiff.end(), thumbnail.begin(), thumbnail.end());

    // The APP1 length counts its own two bytes and the six of "Exif" with its two zeros, but not
    // the marker. With the 56 bytes of TIFF headers this leaves room for a thumbnail of 65535 - 64
    // = 65471 bytes.
    const size_t length = 2 + 6 + tiff.size();
    EXPECT_LE(length, 0xFFFFu) << "thumbnail too large for one APP1 segment";
    Bytes app1 = {0xFF,
                  0xE1,
                  static_cast<uint8_t>(length >> 8),
                  static_cast<uint8_t>(length),
                  'E',
                  'x',
                  'i',
                  'f',
                  0,
                  0};
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    Bytes result(jpeg.begin(), jpeg.begin() + 2);
    result.insert(result.end(), app1.begin(), app1.end());
    result.insert(result.end(), jpeg.begin() + 2, jpeg.end());
    return result;
}

namespace {

// Calls `visit(pos, code, total)` for every segment from SOI up to and
// including SOS; total counts the marker.
template <typename Fn>
void WalkSegments(const Bytes& jpeg, Fn visit)
{
    size_t pos = 2;
    while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
        const uint8_t code = jpeg[pos + 1];
        // The length field counts itself but not the marker, so FF DB 00 43 is 2 + 67 = 69 bytes
        // long.
        const size_t total = 2 + ((size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3]);
        visit(pos, code, total);
        // Entropy-coded data follows the SOS header without a length, so the walk cannot go on.
        if (code == 0xDA) return;
        pos += total;
    }
    ADD_FAILURE() << "no SOS found while walking segments";
}

}  // namespace

Bytes WithoutSegments(const Bytes& jpeg, uint8_t code)
{
    Bytes result(jpeg.begin(), jpeg.begin() + 2);
    size_t sos = 0;
    WalkSegments(jpeg, [&](size_t pos, uint8_t c, size_t total) {
        if (c == 0xDA) {
            sos = pos;
        } else if (c != code) {
            result.insert(result.end(), jpeg.begin() + pos, jpeg.begin() + pos + total);
        }
    });
    // Everything from SOS on is copied as it is, so segments between later scans of a progressive
    // picture stay even when they carry the given code.
    result.insert(result.end(), jpeg.begin() + sos, jpeg.end());
    return result;
}

Bytes InsertBeforeSos(const Bytes& jpeg, const Bytes& segment)
{
    size_t sos = 0;
    WalkSegments(jpeg, [&](size_t pos, uint8_t c, size_t) {
        if (c == 0xDA) sos = pos;
    });
    Bytes result(jpeg.begin(), jpeg.begin() + sos);
    result.insert(result.end(), segment.begin(), segment.end());
    result.insert(result.end(), jpeg.begin() + sos, jpeg.end());
    return result;
}

bool DecodeJpeg(const uint8_t* data, size_t size, Picture* out)
{
    tjhandle tj = tjInitDecompress();
    if (tj == nullptr) return false;
    int w = 0, h = 0, sub = 0, colorspace = 0;
    bool ok = tjDecompressHeader3(tj, data, static_cast<unsigned long>(size), &w, &h, &sub,
                                  &colorspace) == 0;
    if (ok) {
        const bool gray = colorspace == TJCS_GRAY;
        out->width = w;
        out->height = h;
        out->components = gray ? 1 : 3;
        out->pixels.assign(static_cast<size_t>(w) * h * out->components, 0);
        // Pitch 0 means rows without padding, which fits the buffer sized above. When only this
        // step fails, the picture in out has already been changed.
        ok = tjDecompress2(tj, data, static_cast<unsigned long>(size), out->pixels.data(), w, 0, h,
                           gray ? TJPF_GRAY : TJPF_RGB, TJFLAG_ACCURATEDCT) == 0;
    }
    tjDestroy(tj);
    return ok;
}

// ---------------------------------------------------------------------------
// Hand-made marker streams

Bytes SyntheticJpeg(uint32_t sofLength, uint32_t scanLength, uint8_t fill)
{
    Bytes b = {0xFF,
               0xD8,
               0xFF,
               0xC0,
               static_cast<uint8_t>(sofLength >> 8),
               static_cast<uint8_t>(sofLength)};
    for (uint32_t i = 2; i < sofLength; ++i) b.push_back(static_cast<uint8_t>(0x20 + i));
    b.push_back(0xFF);
    b.push_back(0xDA);
    // The marker's two bytes count towards scanLength. A scanLength of 10 with fill 0x11 adds
    // eight bytes, 13 14 15 16 17 11 12 13. A fill above 0xF8 could produce 0xFF.
    for (uint32_t i = 2; i < scanLength; ++i) b.push_back(static_cast<uint8_t>(fill + i % 7));
    b.push_back(0xFF);
    b.push_back(0xD9);
    return b;
}

// ---------------------------------------------------------------------------
// Reading AVI files

AviView ReadAvi(const fs::path& path)
{
    AviView v;
    v.file = ReadFileBytes(path);
    const Bytes& f = v.file;
    if (f.size() < 24) {
        ADD_FAILURE() << path << " is too short for an AVI file";
        return v;
    }
    // The header list starts at 12, with its size at 16 and its content at 20, so the next list
    // starts at 20 plus that size: a size of 192 gives 212.
    v.moviAt = Le32(f, 16) + 20;
    EXPECT_EQ(FourCC(f, v.moviAt), "LIST");
    EXPECT_EQ(FourCC(f, v.moviAt + 8), "movi");
    const size_t idx = v.moviAt + 8 + Le32(f, v.moviAt + 4);
    if (FourCC(f, idx) != "idx1") {
        ADD_FAILURE() << "no idx1 after the movi list of " << path;
        return v;
    }
    const uint32_t size = Le32(f, idx + 4);
    EXPECT_EQ(idx + 8 + size, f.size()) << "the index is not the end of the file";
    // Entries are 16 bytes. The second bound keeps the reads inside the file when the declared
    // size is too large.
    for (size_t at = idx + 8; at + 16 <= idx + 8 + size && at + 16 <= f.size(); at += 16) {
        v.index.push_back({FourCC(f, at), Le32(f, at + 4), Le32(f, at + 8), Le32(f, at + 12)});
    }
    return v;
}

Bytes FrameBytes(const AviView& avi, size_t i)
{
    const IndexEntry& e = avi.index.at(i);
    // Index offsets count from the movi tag, so a first frame at offset 4 has its chunk header at
    // moviAt + 12.
    const size_t chunk = avi.moviAt + 8 + e.offset;
    EXPECT_EQ(FourCC(avi.file, chunk), "00dc");
    EXPECT_EQ(Le32(avi.file, chunk + 4), e.length);
    if (chunk + 8 + e.length > avi.file.size()) {
        ADD_FAILURE() << "frame " << i << " runs past the file";
        return {};
    }
    return Bytes(avi.file.begin() + chunk + 8, avi.file.begin() + chunk + 8 + e.length);
}

// ---------------------------------------------------------------------------
// Running programs

RunResult RunCommand(const std::string& command)
{
    char outName[] = "/tmp/clipforge-run-out-XXXXXX";
    char errName[] = "/tmp/clipforge-run-err-XXXXXX";
    const int outFd = mkstemp(outName);
    const int errFd = mkstemp(errName);
    close(outFd);
    close(errFd);
    // The parentheses make the redirections cover a whole command line, pipes and lists included,
    // and the empty input keeps a tool from waiting on the terminal.
    const std::string full = "(" + command + ") >" + outName + " 2>" + errName + " </dev/null";
    const int raw = std::system(full.c_str());
    RunResult r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    const Bytes out = ReadFileBytes(outName);
    const Bytes err = ReadFileBytes(errName);
    r.out.assign(out.begin(), out.end());
    r.err.assign(err.begin(), err.end());
    unlink(outName);
    unlink(errName);
    return r;
}

void RequireTool(const std::string& tool)
{
    const RunResult r = RunCommand("command -v " + tool);
    ASSERT_EQ(r.status, 0) << tool << " is not installed: the tests need it as a real client "
                           << "(scripts/deps.sh installs ffmpeg, which brings ffprobe)";
}

}  // namespace cftest
