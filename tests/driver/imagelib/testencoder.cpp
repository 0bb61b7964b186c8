// Test-only encoder of the compressed frame stream.
#include "tests/driver/imagelib/testencoder.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <stdexcept>

#include "driver/imagelib/compresseddecoder.h"
#include "driver/imagelib/compressedtables.h"

namespace testencoder {

// Writes the low count bits, highest first, filling each byte from its top bit. Put(5, 3) on an
// empty writer leaves 0xA0. Higher bits of the argument are ignored.
void BitWriter::Put(uint32_t bits, int count)
{
    for (int i = count - 1; i >= 0; --i) {
        if (bitCount_ % 8 == 0) bytes_.push_back(0);
        if ((bits >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bitCount_ % 8));
        ++bitCount_;
    }
}

void BitWriter::PutByte(uint8_t byte)
{
    // A whole byte appended in mid-byte would leave bitCount_ out of step with bytes_, and later
    // bits would land in the wrong place.
    if (bitCount_ % 8 != 0) throw std::logic_error("PutByte off a byte boundary");
    bytes_.push_back(byte);
    bitCount_ += 8;
}

// Fills with 1 bits up to a multiple of 16 within the row, which also restores the byte boundary
// that PutByte requires for the marker.
void BitWriter::PadToWord()
{
    while (BitsInRow() % 16 != 0) Put(1, 1);
}

void BitWriter::BeginRow()
{
    // The 3 header bytes put the first row at bit 24, which is no multiple of 16, so a row's
    // alignment has to be counted from its own start.
    rowStartBit_ = bitCount_;
}

std::vector<uint8_t> BitWriter::Take()
{
    // Moves the bytes out without resetting the bit position, so the writer must not be used
    // afterwards.
    return std::move(bytes_);
}

namespace {

// Assigns canonical prefix codes: consecutive numbers within a length, then a doubling for the
// next. With no codes of length 1 and two of length 2, those are 00 and 01, and length 3 starts at
// 100.
std::vector<Code> BuildCodes(const uint8_t* counts, const uint8_t* symbols, int symbolCount)
{
    // Indexed by symbol; a length of 0 marks a symbol without a code, which AcCode relies on.
    std::vector<Code> codes(256, Code{0, 0});
    uint32_t code = 0;
    int index = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < counts[length - 1]; ++i) {
            codes[symbols[index++]] = Code{code++, length};
        }
        code <<= 1;
    }
    if (index != symbolCount) throw std::logic_error("code counts do not match the symbols");
    return codes;
}

const std::vector<Code>& DcCodes()
{
    // Built on first use and kept, since the codes are looked up for each coefficient.
    static const std::vector<Code> codes =
        BuildCodes(kCompressedDcCodeCounts, kCompressedDcSymbols, 13);
    return codes;
}

const std::vector<Code>& AcCodes()
{
    static const std::vector<Code> codes =
        BuildCodes(kCompressedAcCodeCounts, kCompressedAcSymbols, 162);
    return codes;
}

}  // namespace

Code DcCode(int symbol)
{
    return DcCodes().at(symbol);
}
Code AcCode(int symbol)
{
    const Code code = AcCodes().at(symbol);
    if (code.length == 0) throw std::logic_error("no such AC symbol");
    return code;
}

// Returns the smallest category c of at least 1 with -2^c <= value <= 2^c - 1, and 0 for zero. The
// ranges are lopsided: -2 is in category 1 but 2 is in category 2, and -1024 is in 10 but 1024 in
// 11.
int CategoryOf(int value)
{
    if (value == 0) return 0;
    int category = 1;
    while (!(value >= -(1 << category) && value <= (1 << category) - 1)) ++category;
    return category;
}

void PutAmplitude(BitWriter& writer, int value, int bits)
{
    // Keeps the low bits of the two's complement form, so -3 in 3 bits is 101. bits must stay
    // below 32 for the shift to be defined.
    if (bits > 0) writer.Put(static_cast<uint32_t>(value) & ((1u << bits) - 1), bits);
}

void PutDc(BitWriter& writer, int difference)
{
    const int category = CategoryOf(difference);
    // Category 11 reaches from -2048 to 2047; larger differences have no representation here.
    if (category > 11) throw std::out_of_range("DC difference out of range");
    const Code code = DcCode(category);
    writer.Put(code.bits, code.length);
    // The amplitude takes one bit more than the category because it includes the sign. A zero
    // difference is complete with its code alone.
    if (category > 0) PutAmplitude(writer, difference, category + 1);
}

void PutAc(BitWriter& writer, int run, int value)
{
    const int size = CategoryOf(value);
    // Size 0 is refused because zeros are expressed through runs. Size 10 limits values to -1024
    // to 1023.
    if (size < 1 || size > 10 || run < 0 || run > 15) throw std::out_of_range("AC value");
    // The symbol holds the run in the high four bits and the size in the low four: run 2 with
    // value -3 is 0x22, followed by the three bits 101.
    const Code code = AcCode(run << 4 | size);
    writer.Put(code.bits, code.length);
    PutAmplitude(writer, value, size + 1);
}

void PutEndOfBlock(BitWriter& writer)
{
    const Code code = AcCode(COMPRESSED_AC_END_OF_BLOCK);
    writer.Put(code.bits, code.length);
}

void PutZeroRun(BitWriter& writer)
{
    const Code code = AcCode(COMPRESSED_AC_ZERO_RUN);
    writer.Put(code.bits, code.length);
}

// Writes the given DC difference and then the AC coefficients in stream order. block.zz[0] is not
// read, so the caller must have done the prediction.
void PutBlock(BitWriter& writer, const Block& block, int dcDifference)
{
    PutDc(writer, dcDifference);
    // Stays 0 when there are no AC values; the loop below is then skipped and an end of block
    // follows directly.
    int last = 0;
    for (int k = 63; k >= 1; --k) {
        if (block.zz[k] != 0) {
            last = k;
            break;
        }
    }
    int run = 0;
    for (int k = 1; k <= last; ++k) {
        if (block.zz[k] == 0) {
            ++run;
            continue;
        }
        // A run field holds at most 15, so longer gaps are split: 20 zeros become one zero-run
        // code for 16 and a run of 4.
        while (run > 15) {
            PutZeroRun(writer);
            run -= 16;
        }
        PutAc(writer, run, block.zz[k]);
        run = 0;
    }
    // A coefficient at 63 already fills the block, so no end code follows it.
    if (last != 63) PutEndOfBlock(writer);
}

// Writes a 3-byte header, then 60 rows of 40 units with 4 blocks each, leaving block contents to
// the callback. A marker callback replaces the default FF Dn pair, which lets tests write other
// bytes there or none.
std::vector<uint8_t> EncodeCustom(int scale, const BlockWriter& block, const MarkerWriter& marker)
{
    BitWriter writer;
    writer.PutByte(2);
    writer.PutByte(static_cast<uint8_t>(scale));
    writer.PutByte(0);
    for (int row = 0; row < 60; ++row) {
        writer.BeginRow();
        for (int unit = 0; unit < 40; ++unit) {
            for (int index = 0; index < 4; ++index) block(writer, row, unit, index);
        }
        writer.PadToWord();
        if (marker) {
            marker(writer, row);
        } else {
            writer.PutByte(0xFF);
            // The marker number follows the row modulo 8: row 7 gets 0xD7, row 8 gets 0xD0 again,
            // and the last row, 59, gets 0xD3.
            writer.PutByte(static_cast<uint8_t>(0xD0 + row % 8));
        }
    }
    return writer.Take();
}

std::vector<uint8_t> EncodeBlocks(int scale, const std::vector<Block>& blocks, uint8_t type)
{
    if (blocks.size() != kBlocksPerFrame) throw std::invalid_argument("block count");
    int predictor[3] = {0, 0, 0};
    auto frame = EncodeCustom(scale, [&](BitWriter& writer, int row, int unit, int index) {
        // Prediction restarts with each row, so the first block of each component there carries
        // its full DC value.
        if (unit == 0 && index == 0) predictor[0] = predictor[1] = predictor[2] = 0;
        const Block& block = blocks[(row * 40 + unit) * 4 + index];
        // Both luma blocks, index 0 and 1, share predictor 0; index 2 uses predictor 1 and index 3
        // uses predictor 2.
        int& prediction = predictor[index < 2 ? 0 : index - 1];
        PutBlock(writer, block, block.zz[0] - prediction);
        prediction = block.zz[0];
    });
    // EncodeCustom puts 2 in the first byte, so the requested type is patched in afterwards.
    frame[0] = type;
    return frame;
}

std::vector<Block> QuantisePicture(int scale, const std::vector<uint8_t>& y,
                                   const std::vector<int16_t>& u, const std::vector<int16_t>& v)
{
    USHORT lumaTable[64], chromaTable[64];
    BuildCompressedQuantTables(scale, lumaTable, chromaTable);
    double basis[8][8];
    for (int x = 0; x < 8; ++x) {
        for (int f = 0; f < 8; ++f) {
            // The factor for frequency 0, together with the division by 4 below, makes the
            // transform orthonormal: a flat block of value v gets a DC coefficient of 8v.
            basis[x][f] = (f == 0 ? std::sqrt(0.5) : 1.0) * std::cos((2 * x + 1) * f * M_PI / 16);
        }
    }
    auto transform = [&](auto sample, const USHORT* table, Block& out) {
        double coefficients[64];
        for (int fy = 0; fy < 8; ++fy) {
            for (int fx = 0; fx < 8; ++fx) {
                double sum = 0;
                for (int yy = 0; yy < 8; ++yy) {
                    for (int xx = 0; xx < 8; ++xx)
                        sum += sample(yy, xx) * basis[yy][fy] * basis[xx][fx];
                }
                coefficients[fy * 8 + fx] = sum / 4;
            }
        }
        for (int k = 0; k < 64; ++k) {
            // The AC limit of 1023 keeps levels within the size 10 that PutAc accepts.
            const int limit = k == 0 ? 1024 : 1023;
            // k is the stream position. The zigzag table turns it into a row-major index for the
            // coefficient, while the quantiser table is read at k itself.
            long level = std::lround(coefficients[kCompressedZigZag[k]] / table[k]);
            out.zz[k] = static_cast<int16_t>(std::clamp<long>(level, -limit, limit));
        }
    };
    std::vector<Block> blocks(kBlocksPerFrame);
    for (int row = 0; row < 60; ++row) {
        for (int unit = 0; unit < 40; ++unit) {
            Block* unitBlocks = &blocks[(row * 40 + unit) * 4];
            for (int b = 0; b < 2; ++b) {
                transform(
                    [&](int yy, int xx) {
                        // Luma is centred around zero before the transform; the chroma planes are
                        // already signed. A unit spans 16x8 luma samples as two blocks side by
                        // side, and 8x8 of each chroma plane.
                        return y[(row * 8 + yy) * 640 + unit * 16 + b * 8 + xx] - 128.0;
                    },
                    lumaTable, unitBlocks[b]);
            }
            transform(
                [&](int yy, int xx) { return double(u[(row * 8 + yy) * 320 + unit * 8 + xx]); },
                chromaTable, unitBlocks[2]);
            transform(
                [&](int yy, int xx) { return double(v[(row * 8 + yy) * 320 + unit * 8 + xx]); },
                chromaTable, unitBlocks[3]);
        }
    }
    return blocks;
}

std::vector<Block> RandomBlocks(std::mt19937& random)
{
    std::vector<Block> blocks(kBlocksPerFrame);
    std::uniform_int_distribution<int> dc(-250, 250), small(-6, 6), wide(-1024, 1023);
    std::uniform_int_distribution<int> percent(0, 99), position(1, 63);
    for (Block& block : blocks) {
        // Neighbouring DC values differ by at most 500, well inside what PutDc can write.
        block.zz[0] = static_cast<int16_t>(dc(random));
        const int shape = percent(random);
        if (shape < 20) continue;  // DC only
        // Of 100 shapes, 20 are DC only, 70 make 1 to 8 draws and 10 make 1 to 40. Draws may hit
        // the same position or be zero, so these are upper limits on the coefficients.
        const int count = shape < 90 ? 1 + percent(random) % 8 : 1 + percent(random) % 40;
        for (int i = 0; i < count; ++i) {
            const int k = percent(random) < 70 ? 1 + percent(random) % 10 : position(random);
            block.zz[k] = static_cast<int16_t>(percent(random) < 90 ? small(random) : wide(random));
        }
        // Setting the low bit makes the value odd and therefore nonzero, so some blocks reach
        // position 63 and end without an end-of-block code.
        if (percent(random) < 10) block.zz[63] = static_cast<int16_t>(small(random) | 1);
    }
    return blocks;
}

std::vector<uint8_t> SyntheticSceneRgb(uint32_t seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 2.0);
    std::vector<uint8_t> rgb(640 * 480 * 3);
    for (int y = 0; y < 480; ++y) {
        for (int x = 0; x < 640; ++x) {
            // Sky above a horizon, ground below with a soft texture.
            double r, g, b;
            if (y < 200 + 20 * std::sin(x / 90.0)) {
                const double t = y / 220.0;
                r = 90 + 80 * t;
                g = 140 + 60 * t;
                b = 220 - 20 * t;
            } else {
                const double texture = 12 * std::sin(x / 7.0 + y / 11.0) * std::cos(y / 5.0);
                r = 110 + texture + 0.1 * (y - 200);
                g = 130 + texture;
                b = 70 + 0.5 * texture;
            }
            // A shaded ball and a house-like block.
            const double dx = x - 200, dy = y - 260, d2 = dx * dx + dy * dy;
            if (d2 < 80 * 80) {
                const double shade = 1.0 - std::sqrt(d2) / 110;
                r = 230 * shade;
                g = 60 * shade;
                b = 50 * shade;
            }
            if (x > 380 && x < 560 && y > 150 && y < 330) {
                // The block is divided into 30-sample cells, and those with an odd index in both
                // directions are windows, giving sharp edges in luma and colour.
                const bool window = ((x - 380) / 30 % 2 == 1) && ((y - 150) / 30 % 2 == 1);
                r = window ? 240 : 180;
                g = window ? 230 : 170;
                b = window ? 140 : 160;
            }
            // One draw is shared by the three channels, so the noise changes mostly brightness and
            // hardly colour.
            const double n = noise(random);
            // Clamping has to come before the cast, because converting an out-of-range double to
            // uint8_t is undefined.
            rgb[(y * 640 + x) * 3 + 0] = static_cast<uint8_t>(std::clamp(r + n, 0.0, 255.0));
            rgb[(y * 640 + x) * 3 + 1] = static_cast<uint8_t>(std::clamp(g + n, 0.0, 255.0));
            rgb[(y * 640 + x) * 3 + 2] = static_cast<uint8_t>(std::clamp(b + n, 0.0, 255.0));
        }
    }
    return rgb;
}

ScenePlanes PlanesFromRgb(const std::vector<uint8_t>& rgb)
{
    ScenePlanes planes;
    planes.y.resize(640 * 480);
    planes.u.resize(320 * 480);
    planes.v.resize(320 * 480);
    for (int y = 0; y < 480; ++y) {
        double uSum = 0, vSum = 0;
        for (int x = 0; x < 640; ++x) {
            const double r = rgb[(y * 640 + x) * 3], g = rgb[(y * 640 + x) * 3 + 1],
                         b = rgb[(y * 640 + x) * 3 + 2];
            planes.y[y * 640 + x] = static_cast<uint8_t>(
                std::clamp(std::lround(0.299 * r + 0.587 * g + 0.114 * b), 0L, 255L));
            // The weights in each chroma sum add up to zero, so grey gives 0 and the planes are
            // signed without an offset of 128.
            uSum += -0.168736 * r - 0.331264 * g + 0.5 * b;
            vSum += 0.5 * r - 0.418688 * g - 0.081312 * b;
            // Chroma is halved across but not down: each odd column closes a pair, so columns 0
            // and 1 average into sample 0, and the sums restart for the next pair.
            if (x % 2 == 1) {
                planes.u[y * 320 + x / 2] = static_cast<int16_t>(std::lround(uSum / 2));
                planes.v[y * 320 + x / 2] = static_cast<int16_t>(std::lround(vSum / 2));
                uSum = vSum = 0;
            }
        }
    }
    return planes;
}

}  // namespace testencoder
