// Test-only encoder of the ASIC's compressed frame stream, for round trips
// through the decoder and for hand-built streams that hit its edge cases.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace testencoder {

// MSB-first bit writer. Rows are padded to whole 16-bit words counted from
// the row's first byte.
class BitWriter {
public:
    void Put(uint32_t bits, int count);  // the low `count` bits, most significant first
    void PutByte(uint8_t byte);          // only on a byte boundary
    void PadToWord();                    // 1 bits up to the next word of the row
    void BeginRow();
    size_t BitsInRow() const { return bitCount_ - rowStartBit_; }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }
    std::vector<uint8_t> Take();

private:
    std::vector<uint8_t> bytes_;
    size_t bitCount_ = 0;
    size_t rowStartBit_ = 0;
};

struct Code {
    uint32_t bits;
    int length;
};

// Codes of the two code sets, from their standard code counts.
Code DcCode(int symbol);  // 0..11 categories, 12 the extra 10-bit code
Code AcCode(int symbol);  // run << 4 | size

// Smallest category whose range holds `value` (category c gives c + 1 bits,
// -2^c .. 2^c - 1); 0 for value 0.
int CategoryOf(int value);

// A DC difference (-2048..2047) as code + amplitude.
void PutDc(BitWriter& writer, int difference);
// A nonzero AC value (-1024..1023) after `run` zeros (0..15).
void PutAc(BitWriter& writer, int run, int value);
void PutEndOfBlock(BitWriter& writer);
void PutZeroRun(BitWriter& writer);
// An n-bit two's-complement amplitude.
void PutAmplitude(BitWriter& writer, int value, int bits);

// Quantised values of one block in zig-zag order; [0] is the block's DC
// level (not the difference: the encoder applies the prediction).
struct Block {
    int16_t zz[64] = {};
};

// Blocks in stream order: row by row, unit by unit, left luma, right luma,
// U, V. 60 * 40 * 4 of them.
constexpr int kBlocksPerFrame = 60 * 40 * 4;

// Encodes one block's codes (DC difference, then the AC values).
void PutBlock(BitWriter& writer, const Block& block, int dcDifference);

// A whole frame: header bytes {type, scale, 0}, 60 rows, each padded and
// followed by 0xFF, 0xD0 + row % 8.
std::vector<uint8_t> EncodeBlocks(int scale, const std::vector<Block>& blocks, uint8_t type = 2);

// Hand-built frames: `block` writes the codes of every block (row, unit,
// index 0..3); `marker` writes what follows each padded row.
using BlockWriter = std::function<void(BitWriter&, int row, int unit, int index)>;
using MarkerWriter = std::function<void(BitWriter&, int row)>;
std::vector<uint8_t> EncodeCustom(int scale, const BlockWriter& block,
                                  const MarkerWriter& marker = nullptr);

// Forward transform and quantisation of a picture: Y 640x480 (0..255),
// U and V 320x480 (signed, no offset; chroma halved horizontally only).
std::vector<Block> QuantisePicture(int scale, const std::vector<uint8_t>& y,
                                   const std::vector<int16_t>& u, const std::vector<int16_t>& v);

// Random blocks that form a valid stream: DC levels in a moderate range,
// sparse AC values with long zero runs and values at position 63.
std::vector<Block> RandomBlocks(std::mt19937& random);

// A natural-looking synthetic scene at 640x480: sky gradient, shaded shapes,
// soft texture and a little noise. RGB, 3 bytes per pixel (R, G, B).
std::vector<uint8_t> SyntheticSceneRgb(uint32_t seed);

// The scene's planes as QuantisePicture takes them.
struct ScenePlanes {
    std::vector<uint8_t> y;  // 640x480
    std::vector<int16_t> u;  // 320x480
    std::vector<int16_t> v;  // 320x480
};
ScenePlanes PlanesFromRgb(const std::vector<uint8_t>& rgb);

}  // namespace testencoder
