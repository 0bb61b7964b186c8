// Compressed frame decoder: tables, amplitudes, block arithmetic, restart
// markers, code errors, cut frames, statistics, round trips, and the fast
// decoder against the plain one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "driver/imagelib/compresseddecoder.h"
#include "driver/imagelib/compressedtables.h"
#include "driver/imagelib/routines.h"
#include "tests/driver/imagelib/testencoder.h"

namespace {

using testencoder::BitWriter;

// Planes, DC record and statistics of one decode, filled with a pattern
// first so that untouched samples show.
struct Decoded {
    // Sizes the planes for the requested form: full size gives 640 x 480 luma and 320 x 240
    // chroma, half size 320 x 240 and 160 x 120. The scratch record has the same length in both
    // forms.
    explicit Decoded(CompressedDecodeSize size)
        : size(size),
          width(size == CompressedDecodeFullSize ? 640 : 320),
          height(width * 3 / 4),
          y(width * height, -7777),
          u(width * height / 4, -7777),
          v(width * height / 4, -7777),
          scratch(COMPRESSED_DC_RECORD_ENTRIES, -7777)
    {
        // SameResult compares this struct byte by byte, so two objects must start from the same
        // bytes for a member or padding that a decode leaves alone to compare equal. The fill also
        // shows whether a failed decode wrote here.
        std::memset(&statistics, 0x5A, sizeof statistics);
        // An identity table, so luma samples come out as the block arithmetic left them. Tests
        // that exercise the tone step replace it before calling Run.
        for (int i = 0; i < 256; ++i) tone[i] = static_cast<UCHAR>(i);
    }

    // Returns the decoder's own result, 1 for a whole frame and 0 for a failure in these tests.
    // With reference set, the fast argument is ignored. Output goes into this object's buffers, so
    // a second Run would overwrite the first and hide samples it did not touch itself.
    LONG Run(const std::vector<uint8_t>& frame, bool reference = false, LONG hue = 5,
             LONG saturation = 32, CompressedDecoderFn* fast = DecodeCompressedFrame)
    {
        // An exact-size heap copy: any read beyond the frame is caught by ASan.
        std::unique_ptr<UCHAR[]> copy(new UCHAR[frame.size() ? frame.size() : 1]);
        // An empty vector may hand out a null data pointer, which memcpy must not be given even
        // for zero bytes. The length passed to the decoder stays 0 although one byte was
        // allocated.
        if (!frame.empty()) std::memcpy(copy.get(), frame.data(), frame.size());
        CompressedDecoderFn* decode = reference ? DecodeCompressedFrameReference : fast;
        return decode(size, y.data(), u.data(), v.data(), copy.get(), (ULONG)frame.size(),
                      &statistics, scratch.data(), hue, saturation, tone);
    }

    SHORT Y(int row, int column) const { return y[row * width + column]; }
    // Chroma rows are half as long as luma rows in both forms, so the stride is width / 2. V has
    // the same layout and is read directly from its vector.
    SHORT U(int row, int column) const { return u[row * width / 2 + column]; }

    CompressedDecodeSize size;
    // Members are initialised in the order declared here, not in the order of the constructor's
    // list. height is computed from width and the vectors from both, so these two must stay above
    // the vectors, with width first.
    int width, height;
    // scratch receives the dequantised DC values: 80 luma entries for each block row (two for each
    // of 40 units), and 40 U entries for each row from COMPRESSED_DC_RECORD_U on.
    std::vector<SHORT> y, u, v, scratch;
    FrameStatistics statistics;
    UCHAR tone[256];
};

bool SameResult(const Decoded& a, const Decoded& b)
{
    // The fill pattern takes part in the comparison, so two decodes that stop early match only if
    // they also stopped at the same place. Including the DC record catches differences that
    // rounding or clamping would hide in the picture.
    return a.y == b.y && a.u == b.u && a.v == b.v && a.scratch == b.scratch &&
           std::memcmp(&a.statistics, &b.statistics, sizeof a.statistics) == 0;
}

// A block of only a DC difference.
void PutDcOnly(BitWriter& w, int difference)
{
    // The value is a difference to the predictor, not a level. A difference of 0 costs 2 bits of
    // code and no amplitude, and with the 4-bit end-of-block the whole block takes 6 bits.
    testencoder::PutDc(w, difference);
    testencoder::PutEndOfBlock(w);
}

// Every block DC-only with these absolute levels (luma, U, V).
std::vector<uint8_t> FlatFrame(int scale, int luma, int u, int v)
{
    std::vector<testencoder::Block> blocks(testencoder::kBlocksPerFrame);
    for (size_t i = 0; i < blocks.size(); ++i) {
        // Blocks come in units of four: left luma, right luma, U, V. The levels are still
        // quantised, so a luma level of 5 at scale 64 decodes to a DC of 5 * 16 = 80.
        const int index = static_cast<int>(i % 4);
        blocks[i].zz[0] = static_cast<int16_t>(index < 2 ? luma : (index == 2 ? u : v));
    }
    return testencoder::EncodeBlocks(scale, blocks);
}

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

TEST(CompressedTables, ZigZagWalksTheDiagonals)
{
    int expected[64], k = 0;
    // Each value of sum is one diagonal with row + column constant. Odd diagonals run downwards
    // and even ones upwards: sum 1 gives 1, 8 and sum 2 gives 16, 9, 2.
    for (int sum = 0; sum < 15; ++sum) {
        for (int i = 0; i < 8; ++i) {
            const int row = sum % 2 == 0 ? sum - i : i, column = sum - row;
            // On diagonals shorter than eight cells, some values of i fall outside the block;
            // skipping them leaves exactly 64 entries.
            if (row < 0 || row > 7 || column < 0 || column > 7) continue;
            expected[k++] = row * 8 + column;
        }
    }
    // Must be fatal: with a smaller k the loop below would read entries that were not set.
    ASSERT_EQ(k, 64);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(kCompressedZigZag[i], expected[i]) << i;
}

TEST(CompressedTables, QuantisationAtScales64_0_1)
{
    USHORT luma[64], chroma[64];
    BuildCompressedQuantTables(64, luma, chroma);
    for (int k = 0; k < 64; ++k) {
        // The built tables are in zigzag order while the constant ones are in natural order, hence
        // the extra lookup on the right.
        EXPECT_EQ(luma[k], kCompressedLumaQuant[kCompressedZigZag[k]]) << k;
        EXPECT_EQ(chroma[k], kCompressedChromaQuant[kCompressedZigZag[k]]) << k;
    }
    EXPECT_EQ(luma[0], 16);
    EXPECT_EQ(luma[1], 11);  // natural 1
    EXPECT_EQ(luma[2], 12);  // natural 8
    EXPECT_EQ(chroma[63], 99);

    // The scaling is (scale * t + 32) >> 6. At scale 0 that is 32 >> 6 = 0, so the expected 1
    // comes from a lower limit that keeps quantisers from wiping out coefficients.
    BuildCompressedQuantTables(0, luma, chroma);
    for (int k = 0; k < 64; ++k) {
        EXPECT_EQ(luma[k], 1);
        EXPECT_EQ(chroma[k], 1);
    }

    BuildCompressedQuantTables(1, luma, chroma);
    for (int k = 0; k < 64; ++k) {
        // At scale 1 the step lies between 95 and 96: (95 + 32) >> 6 = 1 but (96 + 32) >> 6 = 2.
        // Entries below 32 would give 0 and are raised to 1.
        const int t = kCompressedLumaQuant[kCompressedZigZag[k]];
        EXPECT_EQ(luma[k], t <= 95 ? 1 : 2) << "table value " << t;
        EXPECT_EQ(chroma[k], kCompressedChromaQuant[kCompressedZigZag[k]] <= 95 ? 1 : 2);
    }

    BuildCompressedQuantTables(255, luma, chroma);
    EXPECT_EQ(luma[0], (255 * 16 + 32) >> 6);
}

TEST(CompressedTables, CodeSetsAreTheStandardOnesPlusTheExtraDcCode)
{
    // A few well-known codes of the standard tables.
    EXPECT_EQ(testencoder::DcCode(0).bits, 0b00u);
    EXPECT_EQ(testencoder::DcCode(0).length, 2);
    EXPECT_EQ(testencoder::DcCode(11).bits, 0b111111110u);
    EXPECT_EQ(testencoder::DcCode(11).length, 9);
    EXPECT_EQ(testencoder::DcCode(COMPRESSED_DC_EXTRA_SYMBOL).bits, 0b1111111110u);
    EXPECT_EQ(testencoder::DcCode(COMPRESSED_DC_EXTRA_SYMBOL).length, 10);
    EXPECT_EQ(testencoder::AcCode(0x01).bits, 0b00u);
    EXPECT_EQ(testencoder::AcCode(0x00).bits, 0b1010u);
    EXPECT_EQ(testencoder::AcCode(0xF0).bits, 0b11111111001u);
    EXPECT_EQ(testencoder::AcCode(0xF0).length, 11);
    EXPECT_EQ(testencoder::AcCode(0xFA).bits, 0xFFFEu);
    EXPECT_EQ(testencoder::AcCode(0xFA).length, 16);

    // The AC symbols are exactly end-of-block, zero run and runs 0..15 x sizes 1..10.
    std::set<int> symbols(kCompressedAcSymbols, kCompressedAcSymbols + 162);
    // 162 distinct symbols leave no room for others: the two special ones and 16 * 10 = 160 run
    // and size pairs make up the full count.
    EXPECT_EQ(symbols.size(), 162u);
    EXPECT_TRUE(symbols.count(0x00) && symbols.count(0xF0));
    for (int run = 0; run < 16; ++run) {
        for (int size = 1; size <= 10; ++size) EXPECT_TRUE(symbols.count(run << 4 | size));
    }
    // Canonical form: the signed compare still orders the 16-bit codes.
    EXPECT_EQ(kCompressedAcTable.MaxCode[16], (SHORT)0xFFFE);
    EXPECT_EQ(kCompressedAcTable.MaxLength, 16);
    EXPECT_EQ(kCompressedDcTable.MaxLength, 10);
    // Indexed by DC category. Category 1 carries 2 bits and category 2 carries 3, one more than
    // the category number because the sign has a bit of its own; category 0 carries none.
    EXPECT_EQ(kCompressedDcTable.AmplitudeBits[12], 22);
    EXPECT_EQ(kCompressedDcTable.AmplitudeBits[0], 0);
    EXPECT_EQ(kCompressedDcTable.AmplitudeBits[1], 2);
}

TEST(CompressedAmplitude, TwosComplement)
{
    // The top bit of the field is the sign: 0b100 in 3 bits is 4 - 8 = -4. JPEG's usual rule would
    // read 0b011 as -4 instead of 3, so the two are not interchangeable.
    EXPECT_EQ(CompressedAmplitude(0b100, 3), -4);
    EXPECT_EQ(CompressedAmplitude(0b011, 3), 3);
    EXPECT_EQ(CompressedAmplitude(0b111, 3), -1);
    EXPECT_EQ(CompressedAmplitude(0b10, 2), -2);
    EXPECT_EQ(CompressedAmplitude(0b01, 2), 1);
    // A zero-length field has no sign bit to test and must still give 0; category 0 and the
    // DC-only blocks depend on it.
    EXPECT_EQ(CompressedAmplitude(0, 0), 0);
    EXPECT_EQ(CompressedAmplitude(0x800, 12), -2048);
    EXPECT_EQ(CompressedAmplitude(0x7FF, 12), 2047);
}

// ---------------------------------------------------------------------------
// Block arithmetic
// ---------------------------------------------------------------------------

TEST(CompressedDecoder, DcAmplitudeBitsInTheStream)
{
    // First luma block: category 2 (3 bits) with amplitude 100 = -4; second:
    // 011 = +3 on top of it. Scale 0 makes every quantiser 1.
    const auto frame = testencoder::EncodeCustom(0, [](BitWriter& w, int row, int unit, int index) {
        if (row == 0 && unit == 0 && index < 2) {
            const auto code = testencoder::DcCode(2);
            w.Put(code.bits, code.length);
            w.Put(index == 0 ? 0b100 : 0b011, 3);
            testencoder::PutEndOfBlock(w);
        } else {
            PutDcOnly(w, 0);
        }
    });
    Decoded d(CompressedDecodeFullSize);
    ASSERT_EQ(d.Run(frame), 1);
    EXPECT_EQ(d.scratch[0], -4);
    EXPECT_EQ(d.scratch[1], -1);
    EXPECT_EQ(d.scratch[2], -1);  // the predictor carries on through the row
    EXPECT_EQ(d.scratch[80], 0);  // and restarts on the next
}

// Dequantised DC 4, nothing else: row pass row 0 gives 8 * 4 + 32 = 64,
// rows 1 and 2 carry the rounding remainder (3597 >> 11 = 2260 >> 11 = 1),
// row 3 gives 0. The column pass then yields 66, 64, 64, 63, 63, 64, 64, 64:
// after >> 6 and + 128 rows 3 and 4 read 128 and the others 129.
TEST(CompressedDecoder, DcOnlyBlockFollowsTheStatedArithmetic)
{
    const auto frame = FlatFrame(0, 4, 4, 4);
    Decoded full(CompressedDecodeFullSize);
    ASSERT_EQ(full.Run(frame), 1);
    const int expectedRow[8] = {129, 129, 129, 128, 128, 129, 129, 129};
    // Block rows 0 and 59 are the first and last of the picture, and 7 is the last one before the
    // marker numbering wraps. The columns cover both picture edges and the step from one block to
    // the next.
    for (int blockRow : {0, 7, 59}) {
        for (int i = 0; i < 8; ++i) {
            for (int column : {0, 5, 8, 333, 639}) {
                ASSERT_EQ(full.Y(blockRow * 8 + i, column), expectedRow[i])
                    << "row " << blockRow * 8 + i << " column " << column;
            }
        }
    }
    // Chroma with gain 32: ((y(2m) + y(2m+1)) >> 6) * 32 >> 6 = 1, 0, 0, 1.
    const int expectedChroma[4] = {1, 0, 0, 1};
    // Full-size chroma joins pairs of rows, so a block row yields four chroma rows: 4 * 30 starts
    // block row 30 and 319 is the last column.
    for (int m = 0; m < 4; ++m) {
        EXPECT_EQ(full.U(m, 0), expectedChroma[m]);
        EXPECT_EQ(full.U(4 * 30 + m, 319), expectedChroma[m]);
    }

    Decoded half(CompressedDecodeHalfSize);
    ASSERT_EQ(half.Run(frame), 1);
    const int expectedHalf[4] = {129, 129, 128, 129};  // y0, y2, y4, y6
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(half.Y(i, 0), expectedHalf[i]);
        // The half-size luma also has four rows for each block row, so this looks at block row 33
        // of 60.
        EXPECT_EQ(half.Y(4 * 33 + i, 317), expectedHalf[i]);
    }
    // Half-size chroma: (y0 + y2) >> 6 = 2 -> 1, (y4 + y6) >> 6 = 1 -> 0.
    EXPECT_EQ(half.U(0, 0), 1);
    EXPECT_EQ(half.U(1, 0), 0);
}

TEST(CompressedDecoder, ToneTableAndChromaGainsApply)
{
    const auto frame = FlatFrame(64, 5, 3, -2);  // dequantised 80, 51, -34
    Decoded d(CompressedDecodeFullSize);
    // An inverted table makes the lookup visible and fixes its place after the + 128 offset: 138
    // becomes 117. The V value below shows that chroma does not pass through it.
    for (int i = 0; i < 256; ++i) d.tone[i] = static_cast<UCHAR>(255 - i);
    ASSERT_EQ(d.Run(frame, false, 0, 20), 1);  // hue 0: U gain 0, V gain 40
    // 80 -> row 0 = 672, every y near 672 + small: (y >> 6) + 128 = 138.
    EXPECT_EQ(d.Y(1, 1), 255 - 138);
    // The U blocks hold a DC of 51, so zeros here come from the gain and not from empty input. The
    // fill value also rules out samples that were not written.
    for (int i = 0; i < 320 * 240; ++i) ASSERT_EQ(d.u[i], 0) << i;
    // V: row 0 = 8 * -34 + 32 = -240; y(0) + y(1) = -478 -> >> 6 = -8 -> * 40 >> 6 = -5.
    EXPECT_EQ(d.v[0], -5);
}

// ---------------------------------------------------------------------------
// Restart markers, code errors, cut frames
// ---------------------------------------------------------------------------

TEST(CompressedDecoder, AnyRestartMarkerLowNibbleIsAccepted)
{
    const auto frame = testencoder::EncodeCustom(
        32, [](BitWriter& w, int, int, int) { PutDcOnly(w, 0); },
        [](BitWriter& w, int) {
            // The same marker closes each of the 60 rows, so for most rows its low bits disagree
            // with the row number that the usual D0 + row % 8 would give.
            w.PutByte(0xFF);
            w.PutByte(0xD5);
        });
    Decoded d(CompressedDecodeFullSize);
    EXPECT_EQ(d.Run(frame), 1);
}

TEST(CompressedDecoder, WrongMarkerFailsAndKeepsTheStatistics)
{
    // Covers the first row, the last of a marker cycle, and the final row, whose closing marker is
    // checked as well although no row follows.
    for (int badRow : {0, 7, 59}) {
        const auto frame = testencoder::EncodeCustom(
            32, [](BitWriter& w, int, int, int) { PutDcOnly(w, 1); },
            [badRow](BitWriter& w, int row) {
                w.PutByte(0xFF);
                w.PutByte(row == badRow ? 0xE0 : static_cast<uint8_t>(0xD0 + row % 8));
            });
        for (bool reference : {false, true}) {
            Decoded d(CompressedDecodeFullSize);
            FrameStatistics before;
            // The statistics must come through a failure byte for byte, so the decoder may write
            // them only after the last marker has been accepted.
            std::memcpy(&before, &d.statistics, sizeof before);
            EXPECT_EQ(d.Run(frame, reference), 0) << "row " << badRow;
            EXPECT_EQ(std::memcmp(&before, &d.statistics, sizeof before), 0);
            // Rows up to the bad marker are decoded, later ones untouched.
            EXPECT_NE(d.Y(badRow * 8, 0), -7777);
            // Row 59 has no successor; the index for row 60 would lie beyond the end of the plane.
            if (badRow < 59) {
                EXPECT_EQ(d.Y((badRow + 1) * 8, 0), -7777);
            }
        }
    }
}

TEST(CompressedDecoder, MarkerMustFollowTheWordWithTheLastBit)
{
    // A row of 160 DC-only blocks is 160 * 6 bits = 960 bits = 60 words; an
    // extra padding word before the marker is not skipped.
    const auto frame = testencoder::EncodeCustom(
        32, [](BitWriter& w, int, int, int) { PutDcOnly(w, 0); },
        [](BitWriter& w, int row) {
            if (row == 3) {
                w.PutByte(0x00);
                w.PutByte(0x00);
            }
            // Using D0 for each row is fine because the low nibble is not compared. That leaves
            // the padding in row 3 as the only reason for the failure.
            w.PutByte(0xFF);
            w.PutByte(0xD0);
        });
    Decoded d(CompressedDecodeFullSize);
    EXPECT_EQ(d.Run(frame), 0);
    // Row 3 is decoded before its marker is looked at, so it equals the flat row 0. Decoding stops
    // there and row 4 keeps the fill.
    EXPECT_EQ(d.Y(3 * 8, 0), d.Y(0, 0));
    EXPECT_EQ(d.Y(4 * 8, 0), -7777);
}

// The extra DC code would announce 22 amplitude bits: the block ends with an
// error after its 10 code bits, its values stay 0, and the next block is read
// from the bit right after the code.
TEST(CompressedDecoder, ExtraDcCodeEndsTheBlockAfterItsCode)
{
    const auto frame =
        testencoder::EncodeCustom(32, [](BitWriter& w, int row, int unit, int index) {
            if (row == 0 && unit == 1 && index == 0) {
                const auto code = testencoder::DcCode(COMPRESSED_DC_EXTRA_SYMBOL);
                w.Put(code.bits, code.length);  // no amplitude, no AC codes
            } else if (row == 0 && unit == 1 && index == 1) {
                // This block follows directly on the 10 code bits. A decoder that also consumed
                // the announced amplitude would start in the wrong place and miss the difference
                // of 6.
                PutDcOnly(w, 6);
            } else {
                PutDcOnly(w, index < 2 && unit == 0 && row == 0 ? 3 : 0);
            }
        });
    for (bool reference : {false, true}) {
        Decoded d(CompressedDecodeFullSize);
        ASSERT_EQ(d.Run(frame, reference), 1);
        USHORT luma[64], chroma[64];
        BuildCompressedQuantTables(32, luma, chroma);
        // Unit 0: 3, 6; unit 1 left: predictor + 0 = 6; right: 6 + 6 = 12.
        EXPECT_EQ(d.scratch[0], 3 * luma[0]);
        // With a luma DC quantiser of (32 * 16 + 32) >> 6 = 8 the record reads 24, 48, 48, 96, 96.
        // The failed block repeats the predictor, and the next one builds on it unchanged.
        EXPECT_EQ(d.scratch[1], 6 * luma[0]);
        EXPECT_EQ(d.scratch[2], 6 * luma[0]);
        EXPECT_EQ(d.scratch[3], 12 * luma[0]);
        EXPECT_EQ(d.scratch[4], 12 * luma[0]);
    }
}

TEST(CompressedDecoder, UnmatchedDcCodeEndsTheBlockAfterTenBits)
{
    const auto frame =
        testencoder::EncodeCustom(32, [](BitWriter& w, int row, int unit, int index) {
            if (row == 2 && unit == 5 && index == 2) {
                w.Put(0x3FF, 10);  // ten 1 bits: no DC code
            } else {
                // Each U block adds 1, so unit n of a row has level n + 1 up to the broken block,
                // and later units lag by one.
                PutDcOnly(w, index == 2 ? 1 : 0);
            }
        });
    Decoded d(CompressedDecodeFullSize);
    ASSERT_EQ(d.Run(frame), 1);
    USHORT luma[64], chroma[64];
    BuildCompressedQuantTables(32, luma, chroma);
    // U has one entry for each unit, 40 to a block row, so this points at the start of row 2.
    const SHORT* uDc = d.scratch.data() + COMPRESSED_DC_RECORD_U + 2 * 40;
    // The chroma DC quantiser is (32 * 17 + 32) >> 6 = 9, which makes the three values 45, 45 and
    // 54.
    EXPECT_EQ(uDc[4], 5 * chroma[0]);
    EXPECT_EQ(uDc[5], 5 * chroma[0]);  // difference 0
    EXPECT_EQ(uDc[6], 6 * chroma[0]);
}

// Four zero runs move the position to 65: the value after them is read but
// not stored, the block ends, and the next block decodes normally.
TEST(CompressedDecoder, PositionBeyond63IsNotStored)
{
    // Builds twin streams that differ only in one block: with runs past the end, or with a plain
    // end-of-block. Equal results prove that the overrun changed neither that block nor anything
    // after it.
    auto build = [](bool withRuns) {
        return testencoder::EncodeCustom(
            32, [withRuns](BitWriter& w, int row, int unit, int index) {
                if (row == 10 && unit == 20 && index == 0) {
                    testencoder::PutDc(w, 9);
                    if (withRuns) {
                        // AC positions start at 1 and each run skips 16, so four runs lead to 1 +
                        // 64 = 65.
                        for (int i = 0; i < 4; ++i) testencoder::PutZeroRun(w);
                        testencoder::PutAc(w, 0, 300);  // no end-of-block after the error
                    } else {
                        testencoder::PutEndOfBlock(w);
                    }
                } else if (row == 10 && unit == 20 && index == 1) {
                    testencoder::PutDc(w, -2);
                    testencoder::PutAc(w, 0, 40);
                    testencoder::PutEndOfBlock(w);
                } else {
                    PutDcOnly(w, 0);
                }
            });
    };
    for (bool reference : {false, true}) {
        // Here plain means the stream without the runs, not the reference decoder; both objects
        // use the decoder chosen by the loop.
        Decoded withRuns(CompressedDecodeFullSize), plain(CompressedDecodeFullSize);
        ASSERT_EQ(withRuns.Run(build(true), reference), 1);
        ASSERT_EQ(plain.Run(build(false), reference), 1);
        EXPECT_TRUE(SameResult(withRuns, plain));
        // The right block did get its AC value: its area is not flat.
        EXPECT_NE(plain.Y(80, 20 * 16 + 8), plain.Y(80, 20 * 16 + 15));
    }
}

TEST(CompressedDecoder, CoefficientAt63EndsTheBlockWithoutEndOfBlock)
{
    std::vector<testencoder::Block> blocks(testencoder::kBlocksPerFrame);
    for (auto& b : blocks) {
        b.zz[0] = 2;
        // Positions 2 to 62 are 61 zeros, which need three zero runs and a run of 13 before this
        // value. Each block has it, so a decoder that waited for another code after position 63
        // would lose its place in the first block.
        b.zz[63] = 5;
        b.zz[1] = -3;
    }
    const auto frame = testencoder::EncodeBlocks(16, blocks);
    Decoded fast(CompressedDecodeFullSize), plain(CompressedDecodeFullSize);
    ASSERT_EQ(fast.Run(frame), 1);
    ASSERT_EQ(plain.Run(frame, true), 1);
    EXPECT_TRUE(SameResult(fast, plain));
}

TEST(CompressedDecoder, CutFramesFail)
{
    const auto scene = testencoder::PlanesFromRgb(testencoder::SyntheticSceneRgb(3));
    const auto frame =
        testencoder::EncodeBlocks(32, testencoder::QuantisePicture(32, scene.y, scene.u, scene.v));
    // The values are spelled as size_t because the list's type is deduced and mixing int with
    // size() would not compile. They range from an empty frame to one that lacks just its last
    // byte.
    for (size_t keep : {size_t{0}, size_t{1}, size_t{3}, size_t{200}, frame.size() / 2,
                        frame.size() - 3, frame.size() - 1}) {
        std::vector<uint8_t> cut(frame.begin(), frame.begin() + keep);
        for (bool reference : {false, true}) {
            Decoded d(CompressedDecodeFullSize);
            EXPECT_EQ(d.Run(cut, reference), 0) << keep;
        }
        // The library's own 0xFF fill behind a short frame reads the same.
        std::vector<uint8_t> filled = cut;
        // The fill reaches 4096 bytes past the original length, so a decoder that loses its place
        // still reads 0xFF for a long way, as it must when it runs off the end of the short frame.
        // 0xFFFF is not a restart marker, so the frame still fails.
        filled.resize(frame.size() + 4096, 0xFF);
        Decoded a(CompressedDecodeFullSize), b(CompressedDecodeFullSize);
        EXPECT_EQ(a.Run(filled), 0);
        EXPECT_EQ(b.Run(cut), 0);
        EXPECT_TRUE(SameResult(a, b)) << keep;
    }
    // The uncut frame is the control: it shows that the failures above come from the missing
    // bytes.
    Decoded whole(CompressedDecodeFullSize);
    EXPECT_EQ(whole.Run(frame), 1);
}

// ---------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------

TEST(CompressedDecoder, StatisticsFromTheDcRecord)
{
    // Luma DC level = zone index, U level 3, V level -2; Q 64 (DC quantisers 16, 17).
    std::vector<testencoder::Block> blocks(testencoder::kBlocksPerFrame);
    for (int row = 0; row < 60; ++row) {
        for (int unit = 0; unit < 40; ++unit) {
            testencoder::Block* b = &blocks[(row * 40 + unit) * 4];
            // The zones form a 4 x 4 grid, each 15 block rows by 10 units. That makes 300 luma
            // blocks and 150 blocks of each chroma component in a zone.
            const int zone = 4 * (row / 15) + unit / 10;
            b[0].zz[0] = b[1].zz[0] = static_cast<int16_t>(zone);
            b[2].zz[0] = 3;
            b[3].zz[0] = -2;
        }
    }
    Decoded d(CompressedDecodeFullSize);
    ASSERT_EQ(d.Run(testencoder::EncodeBlocks(64, blocks)), 1);
    const FrameStatistics& s = d.statistics;
    for (int zone = 0; zone < 16; ++zone) {
        // Dividing by 2400 = 300 * 8 turns the DC sum into a mean sample, since a DC value is
        // eight times the block's mean. The result is 2 * zone + 128, from 128 to 158.
        EXPECT_EQ(s.ZoneY[zone], 300 * 16 * zone / 2400 + 128) << zone;
        EXPECT_EQ(s.ZoneU[zone], 6);   // 150 * 51 / 1200 = 6.375
        EXPECT_EQ(s.ZoneV[zone], -4);  // -4.25 truncates toward zero
    }
    EXPECT_EQ(s.MeanY, (128 * 16 + 2 * 120) / 16);  // 143
    EXPECT_EQ(s.MeanU, 6);
    EXPECT_EQ(s.MeanV, -4);
    // The colour means are derived from the rounded Y, U and V means with weights scaled by 1024.
    // R gives 140688 >> 10 = 137, G 143 and B 153.
    EXPECT_EQ(s.MeanR, (1024 * 143 - 1436 * 4) >> 10);
    EXPECT_EQ(s.MeanG, (1024 * 143 - 352 * 6 + 731 * 4) >> 10);
    EXPECT_EQ(s.MeanB, (1024 * 143 + 1815 * 6) >> 10);
    // The centre is the mean of the four inner zones of the grid: 2 * 30 / 4 + 128 = 143.
    EXPECT_EQ(s.CentreY, (2 * (5 + 6 + 9 + 10)) / 4 + 128);
    EXPECT_EQ(s.CentreU, 6);
    EXPECT_EQ(s.CentreV, -4);
    // Flat access to the same values: index 48 follows the three sets of 16 zone values, and 56 is
    // the centre V.
    EXPECT_EQ(FrameStatisticsEntry(&s, 48), s.MeanY);
    EXPECT_EQ(FrameStatisticsEntry(&s, 56), s.CentreV);
}

TEST(CompressedDecoder, StatisticsClampZoneLuma)
{
    Decoded bright(CompressedDecodeFullSize), dark(CompressedDecodeFullSize);
    // 8128 / 8 + 128 = 1144 is clamped to 255, and the dark frame's -8192 / 8 + 128 = -896 to 0.
    // The means are built from the clamped zones, so they stay in range too.
    ASSERT_EQ(bright.Run(FlatFrame(255, 127, 0, 0)), 1);  // 127 * 64 = 8128 per block
    ASSERT_EQ(dark.Run(FlatFrame(255, -128, 0, 0)), 1);
    for (int zone = 0; zone < 16; ++zone) {
        EXPECT_EQ(bright.statistics.ZoneY[zone], 255);
        EXPECT_EQ(dark.statistics.ZoneY[zone], 0);
    }
    EXPECT_EQ(bright.statistics.MeanR, 255);
    EXPECT_EQ(dark.statistics.MeanB, 0);
}

// ---------------------------------------------------------------------------
// Round trip and fast against plain
// ---------------------------------------------------------------------------

double Psnr(double squaredError, double count)
{
    // The peak is 255. A squared error of 0 gives infinity, which still passes the lower limits
    // below.
    return 10 * std::log10(255.0 * 255.0 / (squaredError / count));
}

TEST(CompressedDecoder, RoundTripOfASyntheticScene)
{
    const auto scene = testencoder::PlanesFromRgb(testencoder::SyntheticSceneRgb(1));
    for (int scale : {16, 32, 64}) {
        const auto frame = testencoder::EncodeBlocks(
            scale, testencoder::QuantisePicture(scale, scene.y, scene.u, scene.v));
        Decoded d(CompressedDecodeFullSize);
        ASSERT_EQ(d.Run(frame), 1);
        double lumaError = 0, chromaError = 0;
        for (int i = 0; i < 640 * 480; ++i) lumaError += std::pow(d.y[i] - scene.y[i], 2);
        // The decoder halves chroma vertically: compare with the mean of two rows.
        for (int row = 0; row < 240; ++row) {
            // The source chroma is 320 wide but has all 480 rows, hence the two source rows for
            // each decoded one.
            for (int x = 0; x < 320; ++x) {
                const double source =
                    (scene.u[2 * row * 320 + x] + scene.u[(2 * row + 1) * 320 + x]) / 2.0;
                chromaError += std::pow(d.U(row, x) - source, 2);
            }
        }
        const double lumaPsnr = Psnr(lumaError, 640 * 480);
        const double chromaPsnr = Psnr(chromaError, 320 * 240);
        std::printf("round trip Q %d: %zu bytes, luma PSNR %.2f dB, U PSNR %.2f dB\n", scale,
                    frame.size(), lumaPsnr, chromaPsnr);
        RecordProperty("luma_psnr_q" + std::to_string(scale), std::to_string(lumaPsnr));
        // One limit serves the three scales, so the coarsest quantiser, scale 64, is the one that
        // decides it.
        EXPECT_GT(lumaPsnr, 35.0);
        EXPECT_GT(chromaPsnr, 40.0);
        // The zone luma of the statistics tracks the picture.
        double zoneMean = 0;
        // Zone 0 is 15 block rows by 10 units, which is 120 rows of 160 luma samples.
        for (int row = 0; row < 120; ++row) {
            for (int x = 0; x < 160; ++x) zoneMean += scene.y[row * 640 + x];
        }
        EXPECT_NEAR(d.statistics.ZoneY[0], zoneMean / (120 * 160), 1.5);

        Decoded half(CompressedDecodeHalfSize);
        ASSERT_EQ(half.Run(frame), 1);
        double halfError = 0;
        for (int row = 0; row < 240; ++row) {
            for (int x = 0; x < 320; ++x) {
                const double source =
                    (scene.y[2 * row * 640 + 2 * x] + scene.y[2 * row * 640 + 2 * x + 1] +
                     scene.y[(2 * row + 1) * 640 + 2 * x] +
                     scene.y[(2 * row + 1) * 640 + 2 * x + 1]) /
                    4.0;
                halfError += std::pow(half.Y(row, x) - source, 2);
            }
        }
        // The limit is lower than at full size because half-size luma takes rows y0, y2, y4 and y6
        // of a block, while the source here is a true 2 x 2 mean.
        EXPECT_GT(Psnr(halfError, 320 * 240), 28.0);
    }
}

// The fast forms this processor runs: the 16-byte one, and the two-block
// AVX2 one where there is AVX2.
std::vector<CompressedDecoderFn*> FastDecoders()
{
    std::vector<CompressedDecoderFn*> forms = {DecodeCompressedFrame};
    // Calling the AVX2 form on a processor without it would raise an illegal instruction, so the
    // check has to come before it is listed.
    if (ImgLibSimdLevelSupported(ImgLibSimdAvx2)) forms.push_back(DecodeCompressedFrameAvx2);
    return forms;
}

void ExpectFastMatchesPlain(const std::vector<uint8_t>& frame, const char* what, int seed, LONG hue,
                            LONG saturation)
{
    for (auto size : {CompressedDecodeFullSize, CompressedDecodeHalfSize}) {
        Decoded plain(size);
        // Multiplying by an odd number modulo 256 and then XORing maps each level to a different
        // value, so a luma error of one step cannot vanish in the table.
        for (int i = 0; i < 256; ++i) plain.tone[i] = static_cast<UCHAR>((i * 7) ^ 0x35);
        const LONG b = plain.Run(frame, true, hue, saturation);
        for (CompressedDecoderFn* form : FastDecoders()) {
            Decoded fast(size);
            // The constructor gave this object the identity table; without the copy the luma
            // planes would differ for no fault of the decoder.
            std::memcpy(fast.tone, plain.tone, sizeof fast.tone);
            const LONG a = fast.Run(frame, false, hue, saturation, form);
            const bool pair = form == DecodeCompressedFrameAvx2;
            // Compares with the plain result instead of 1, since corrupted frames may fail. Both
            // must then fail alike and leave the same partial output.
            ASSERT_EQ(a, b) << what << " seed " << seed << " pair " << pair;
            ASSERT_TRUE(SameResult(fast, plain))
                << what << " seed " << seed << " size " << size << " pair " << pair;
        }
    }
}

TEST(CompressedDecoder, FastMatchesPlainOnRandomValidStreams)
{
    std::mt19937 random(20240611);
    for (int seed = 0; seed < 12; ++seed) {
        const auto blocks = testencoder::RandomBlocks(random);
        const int scale = static_cast<int>(random() % 256);
        const auto frame = testencoder::EncodeBlocks(scale, blocks);
        Decoded check(CompressedDecodeFullSize);
        // Guards the comparison: if the streams were rejected, both decoders could agree on a
        // failure and prove little about decoding.
        ASSERT_EQ(check.Run(frame), 1);
        // Hue runs from -6 to 16 and saturation from 0 to 79. The cast comes before the
        // subtraction because the generator's result is unsigned and would wrap below zero.
        ExpectFastMatchesPlain(frame, "valid", seed, static_cast<LONG>(random() % 23) - 6,
                               static_cast<LONG>(random() % 80));
    }
}

TEST(CompressedDecoder, FastMatchesPlainOnCorruptedStreams)
{
    std::mt19937 random(77);
    const auto scene = testencoder::PlanesFromRgb(testencoder::SyntheticSceneRgb(5));
    const auto base =
        testencoder::EncodeBlocks(24, testencoder::QuantisePicture(24, scene.y, scene.u, scene.v));
    for (int seed = 0; seed < 24; ++seed) {
        // Each seed starts again from the clean frame, so damage does not add up. The 24 seeds
        // give six frames of each kind.
        std::vector<uint8_t> frame = base;
        switch (seed % 4) {
            case 0:  // flipped bits
                for (int i = 0; i < 1 + seed; ++i)
                    frame[3 + random() % (frame.size() - 3)] ^= 1u << (random() % 8);
                break;
            case 1:  // a run of random bytes
            {
                // Leaves room for the 150 bytes: the highest start is size - 198, so the last
                // write lands at size - 49. The first three bytes stay as encoded.
                const size_t at = 3 + random() % (frame.size() - 200);
                for (size_t i = 0; i < 150; ++i) frame[at + i] = static_cast<uint8_t>(random());
                break;
            }
            case 2:  // random bytes throughout, with markers kept where they were
                // Keeps each 0xFF and the byte after it, so the row markers survive while the data
                // between them turns to noise. A random byte that happens to be 0xFF also protects
                // its successor.
                for (size_t i = 3; i < frame.size(); ++i) {
                    if (frame[i] != 0xFF && (i == 0 || frame[i - 1] != 0xFF))
                        frame[i] = static_cast<uint8_t>(random());
                }
                break;
            default:  // cut and refilled with 0xFF, large scale
                // Keeps from 4/30 to 24/30 of the frame for seeds 3 to 23, then restores the old
                // length with the fill. Byte 1 holds the scale, here set to 255.
                frame.resize(frame.size() * (seed + 1) / 30);
                frame.resize(base.size(), 0xFF);
                frame[1] = 0xFF;
                break;
        }
        ExpectFastMatchesPlain(frame, "corrupted", seed, 5, 32 + seed);
    }
    // Pure noise with huge coefficients drives the 32-bit path.
    for (int seed = 0; seed < 6; ++seed) {
        std::vector<uint8_t> frame(60000);
        for (auto& byte : frame) byte = static_cast<uint8_t>(random());
        frame[0] = 2;
        frame[1] = 255;
        // Saturation climbs to 200000, beyond 16 bits, and hue starts below zero, so the chroma
        // gains are compared outside their usual range as well.
        ExpectFastMatchesPlain(frame, "noise", seed, seed - 2, 40000 * seed);
    }
}

TEST(CompressedDecoder, FastMatchesPlainWithLargeCoefficients)
{
    // Values near the ends of their ranges at the largest scale: the 16-bit
    // column pass must hand these blocks to the 32-bit path.
    std::vector<testencoder::Block> blocks(testencoder::kBlocksPerFrame);
    std::mt19937 random(5);
    for (size_t i = 0; i < blocks.size(); ++i) {
        auto& b = blocks[i];
        // The sign flips from one unit to the next, so DC differences reach 2000, close to the
        // 12-bit limit of 2047. At scale 255 the luma DC quantiser is 64, and 1000 * 64 = 64000
        // exceeds a signed 16-bit value.
        b.zz[0] = static_cast<int16_t>((i % 8 < 4) ? 1000 : -1000);
        for (int k = 1; k < 10; ++k)
            b.zz[k] = static_cast<int16_t>(static_cast<int>(random() % 2047) - 1023);
    }
    const auto frame = testencoder::EncodeBlocks(255, blocks);
    ExpectFastMatchesPlain(frame, "large", 0, 5, 32);
    // The same frame with hue 0 and a very large saturation: the fast forms must reproduce the
    // plain decoder's chroma even for such a gain.
    ExpectFastMatchesPlain(frame, "large", 1, 0, 1 << 20);
}

}  // namespace
