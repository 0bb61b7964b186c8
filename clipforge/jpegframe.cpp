// Reading a JPEG file, finding its markers, and writing it back as a
// motion-JPEG frame.
#include "clipforge/jpegframe.h"

#include <string.h>

#include <new>

#include "clipforge/fileio.h"

namespace clipforge {

// ---------------------------------------------------------------------------
// Fixed tables

// clang-format off
const uint8_t kFixedQuantTables[kFixedQuantTablesBytes] = {
    // Pq 0 (8-bit), Tq 0
    0x00,
    2, 1, 1, 1, 1, 1, 2, 1, 1, 1, 2, 2, 2, 2, 3, 5,
    3, 3, 2, 2, 3, 6, 4, 4, 3, 5, 7, 6, 7, 7, 7, 6,
    7, 6, 8, 9, 11, 9, 8, 8, 10, 8, 6, 7, 10, 13, 10, 10,
    11, 12, 12, 13, 12, 7, 9, 14, 15, 14, 12, 15, 11, 12, 12, 12,
    // Pq 0, Tq 1
    0x01,
    2, 2, 2, 3, 2, 3, 5, 3, 3, 5, 12, 8, 7, 8, 12, 12,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
    // Pq 0, Tq 2
    0x02,
    23, 24, 24, 36, 33, 36, 71, 38, 38, 71, 153, 102, 86, 102, 153, 153,
    153, 153, 153, 153, 153, 153, 153, 153, 153, 153, 153, 153, 153, 153, 153, 153,
    153, 153, 153, 153, 153, 153, 153, 153, 153, 153, 153, 153, 153, 153, 153, 153,
    153, 153, 153, 153, 153, 153, 153, 153, 153, 153, 153, 153, 153, 153, 153, 153,
};
// clang-format on

namespace {

// SOI, the APP0 "AVI1" segment and the DQT segment: the same for every frame.
struct FrameHead {
    uint8_t bytes[kFrameHeadBytes];

    FrameHead()
    {
        uint8_t* p = bytes;
        auto put = [&p](std::initializer_list<uint8_t> list) {
            for (uint8_t b : list) *p++ = b;
        };
        put({0xFF, 0xD8});              // SOI
        put({0xFF, 0xE0, 0x01, 0x0C});  // APP0, length 268
        put({'A', 'V', 'I', '1'});      // identifier
        put({0x00, 0x00, 0x00, 0x00});  // polarity, reserved, field sizes
        put({0x36, 0x46});
        put({0x00, 0x00});
        put({0x36, 0x45});
        memset(p, 0x20, 252);  // the rest of APP0 is spaces
        p += 252;
        put({0xFF, 0xDB, 0x00, 0xC5});  // DQT, length 197
        memcpy(p, kFixedQuantTables, kFixedQuantTablesBytes);
        p += kFixedQuantTablesBytes;
    }
};

const FrameHead& Head()
{
    static const FrameHead head;
    return head;
}

uint32_t Be16(const uint8_t* p)
{
    return (uint32_t{p[0]} << 8) | p[1];
}

// The process-wide input buffer and the number of its bytes that came from
// the file read last. EncodeAVI calls do not overlap, so no lock.
std::vector<uint8_t> g_input;
size_t g_inputLength = 0;

constexpr DWORD kReadChunk = 65536;

}  // namespace

// ---------------------------------------------------------------------------
// Reading

JpegRead ReadWholeFile(const char* path, std::vector<uint8_t>& buffer, size_t* length)
{
    *length = 0;
    FileHandle file(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsOpen()) return JpegRead::kNotOpened;
    size_t have = 0;
    try {
        // Read in chunks until one comes back short: that is the end of the
        // file, whatever its size.
        for (;;) {
            if (have > kJpegFileLimit) return JpegRead::kTooLarge;
            if (buffer.size() < have + kReadChunk) {
                buffer.resize(buffer.size() < kReadChunk ? size_t{kReadChunk} * 2
                                                         : buffer.size() * 2);
            }
            DWORD got = 0;
            const BOOL ok = ReadFile(file.Get(), buffer.data() + have, kReadChunk, &got, nullptr);
            have += got;
            if (!ok || got < kReadChunk) break;
        }
    } catch (const std::bad_alloc&) {
        return JpegRead::kTooLarge;
    }
    if (have > kJpegFileLimit) return JpegRead::kTooLarge;
    *length = have;
    return JpegRead::kRead;
}

JpegRead ReadJpegFile(const char* path)
{
    const JpegRead result = ReadWholeFile(path, g_input, &g_inputLength);
    if (result != JpegRead::kRead) g_inputLength = 0;
    return result;
}

const uint8_t* InputBuffer()
{
    return g_input.data();
}
size_t InputLength()
{
    return g_inputLength;
}

// ---------------------------------------------------------------------------
// Markers

size_t FindMarker(const uint8_t* buffer, uint8_t code, size_t length)
{
    if (length < 2) return kNoMarker;
    const uint8_t* p = buffer;
    const uint8_t* last = buffer + length - 1;  // the marker code must be inside too
    while (p < last) {
        const void* ff = memchr(p, 0xFF, static_cast<size_t>(last - p));
        if (ff == nullptr) return kNoMarker;
        p = static_cast<const uint8_t*>(ff);
        if (p[1] == code) return static_cast<size_t>(p - buffer);
        ++p;
    }
    return kNoMarker;
}

bool ScanJpeg(const uint8_t* data, size_t length, JpegLayout* layout)
{
    // Skip SOI and the APPn segments right after it by their length fields:
    // an APP1 segment may carry a whole thumbnail JPEG whose SOF0, SOS and
    // EOI markers come before the picture's own.
    size_t start = 0;
    if (length >= 2 && data[0] == 0xFF && data[1] == 0xD8) {
        start = 2;
        while (start + 4 <= length && data[start] == 0xFF && data[start + 1] >= 0xE0 &&
               data[start + 1] <= 0xEF) {
            const uint32_t segment = Be16(data + start + 2);
            if (segment < 2) break;  // not a length; search from this marker
            start += 2 + segment;
        }
        if (start > length) start = length;
    }
    const uint8_t* from = data + start;
    const size_t rest = length - start;

    const size_t eoi = FindMarker(from, 0xD9, rest);
    if (eoi == kNoMarker) return false;
    const size_t sof = FindMarker(from, 0xC0, eoi);
    if (sof == kNoMarker) return false;
    const size_t sos = FindMarker(from, 0xDA, eoi);
    if (sos == kNoMarker) return false;

    JpegLayout out;
    out.sofPos = start + sof;
    out.sosPos = start + sos;
    out.eoiPos = start + eoi;
    // The SOF0 segment is copied whole: it must lie inside what was read.
    if (out.sofPos + 4 > length) return false;
    out.sofLength = Be16(data + out.sofPos + 2);
    if (out.sofPos + 2 + out.sofLength > length) return false;
    out.scanLength = static_cast<uint32_t>(out.eoiPos - out.sosPos);
    out.frameLength = out.sofLength + out.scanLength + kFrameOverheadBytes;
    out.paddedLength = (out.frameLength + 3u) & ~3u;
    *layout = out;
    return true;
}

// ---------------------------------------------------------------------------
// Writing

void AppendJpegFrame(std::vector<uint8_t>& out, const uint8_t* data, const JpegLayout& layout)
{
    // Piece by piece, so that no byte is cleared first and then copied over.
    out.insert(out.end(), Head().bytes, Head().bytes + kFrameHeadBytes);
    out.insert(out.end(), data + layout.sofPos, data + layout.sofPos + layout.sofLength + 2u);
    out.insert(out.end(), data + layout.sosPos, data + layout.sosPos + layout.scanLength);
    // EOI, then zero padding up to the rounded length.
    const uint8_t tail[5] = {0xFF, 0xD9, 0, 0, 0};
    out.insert(out.end(), tail, tail + 2 + (layout.paddedLength - layout.frameLength));
}

std::vector<uint8_t> BuildJpegFrame(const uint8_t* data, const JpegLayout& layout)
{
    std::vector<uint8_t> frame;
    AppendJpegFrame(frame, data, layout);
    return frame;
}

DWORD WriteJpegFrame(HANDLE file, uint64_t offset, const uint8_t* data, const JpegLayout& layout)
{
    // Head and SOF0 segment in one write (at most 471 + 65,537 bytes), the
    // scan straight from the input, then EOI and the padding. The padding is
    // written as zeros: when appending, the frame lands where the old index
    // was, and the file must not keep those bytes.
    std::vector<uint8_t> head(kFrameHeadBytes + layout.sofLength + 2u);
    memcpy(head.data(), Head().bytes, kFrameHeadBytes);
    memcpy(head.data() + kFrameHeadBytes, data + layout.sofPos, layout.sofLength + 2u);
    const uint8_t tail[5] = {0xFF, 0xD9, 0, 0, 0};
    const DWORD tailBytes = 2 + (layout.paddedLength - layout.frameLength);

    uint64_t at = offset;
    if (!WriteAt(file, at, head.data(), static_cast<DWORD>(head.size()))) return 0;
    at += head.size();
    if (!WriteAt(file, at, data + layout.sosPos, layout.scanLength)) return 0;
    at += layout.scanLength;
    if (!WriteAt(file, at, tail, tailBytes)) return 0;
    return layout.paddedLength;
}

}  // namespace clipforge
