// Repacking a baseline JPEG picture into a motion-JPEG frame.
//
// The frame is: SOI, an APP0 "AVI1" segment, one DQT segment with the fixed
// quantisation tables, the input's SOF0 segment unchanged, the input's bytes
// from its SOS marker up to its EOI marker unchanged, EOI, and zero bytes up
// to the next multiple of 4. The input's own DQT, DHT and APPn segments are
// dropped, so decoders use the fixed quantisation tables and the standard
// Huffman tables.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "clipforge/win32api.h"

namespace clipforge {

// Bytes of the frame before the input's SOF0 segment: SOI (2), the APP0
// segment (270), the DQT segment (199).
constexpr uint32_t kFrameHeadBytes = 471;
// Bytes a frame adds around the SOF0 segment body and the scan: the head,
// the SOF0 marker and the EOI marker.
constexpr uint32_t kFrameOverheadBytes = kFrameHeadBytes + 2 + 2;
// The DQT segment body: three 8-bit tables, each after its Pq/Tq byte, each
// listing its 64 values in the order a DQT segment stores them (zigzag).
constexpr size_t kFixedQuantTablesBytes = 195;
extern const uint8_t kFixedQuantTables[kFixedQuantTablesBytes];

// Input files longer than this are refused (result 2): a frame must fit a
// 32-bit AVI chunk with room to spare, and the picture is held in memory.
constexpr size_t kJpegFileLimit = size_t{256} << 20;

constexpr size_t kNoMarker = static_cast<size_t>(-1);

// Where the parts of the frame sit in the input.
struct JpegLayout {
    size_t sofPos;          // the FF of the SOF0 marker
    uint32_t sofLength;     // the SOF0 length field (counts itself)
    size_t sosPos;          // the FF of the SOS marker
    size_t eoiPos;          // the FF of the EOI marker
    uint32_t scanLength;    // eoiPos - sosPos
    uint32_t frameLength;   // sofLength + scanLength + kFrameOverheadBytes
    uint32_t paddedLength;  // frameLength rounded up to a multiple of 4: the chunk size
};

enum class JpegRead { kRead, kNotOpened, kTooLarge };

// Reads the whole file at `path` into `buffer` (grown as needed, never
// shrunk) and sets `*length` to the number of bytes read. Bytes of `buffer`
// past `*length` are left from earlier use and must not be looked at.
JpegRead ReadWholeFile(const char* path, std::vector<uint8_t>& buffer, size_t* length);

// Reads `path` into the process-wide input buffer.
JpegRead ReadJpegFile(const char* path);
const uint8_t* InputBuffer();
size_t InputLength();

// Position of the first 0xFF followed by `code` within the first `length`
// bytes of `buffer` (both bytes inside), or kNoMarker.
size_t FindMarker(const uint8_t* buffer, uint8_t code, size_t length);

// Finds EOI, and SOF0 and SOS before it, in the `length` bytes at `data`.
// When the data starts with SOI the search starts after the run of APPn
// segments that follows it, so the markers of an embedded thumbnail are not
// taken for the picture's. False when a marker is missing or the SOF0
// segment runs past the data.
bool ScanJpeg(const uint8_t* data, size_t length, JpegLayout* layout);

// Writes the frame of `layout` (from `data`) at `offset` of `file`, padding
// included. Returns the bytes written, layout.paddedLength, or 0 when a write
// failed or came back short.
DWORD WriteJpegFrame(HANDLE file, uint64_t offset, const uint8_t* data, const JpegLayout& layout);

// The frame of `layout` in memory (what WriteJpegFrame writes).
std::vector<uint8_t> BuildJpegFrame(const uint8_t* data, const JpegLayout& layout);

// Appends the frame of `layout` to `out`.
void AppendJpegFrame(std::vector<uint8_t>& out, const uint8_t* data, const JpegLayout& layout);

}  // namespace clipforge
