// Fixed tables of the compressed frame stream: the zig-zag order, the two
// example quantisation tables of the JPEG standard (luminance and
// chrominance, natural order), and the two Huffman code sets in their
// canonical decoding form. Everything here is constant data built at compile
// time; the decoder never allocates or initialises tables at run time.
#pragma once

#include "platform/kernel/ntbase.h"

// The DC symbol of the extra 10-bit code and the amplitude bits it announces.
#define COMPRESSED_DC_EXTRA_SYMBOL 12
#define COMPRESSED_DC_EXTRA_AMPLITUDE_BITS 22
// The two AC symbols without amplitude bits.
#define COMPRESSED_AC_END_OF_BLOCK 0x00
#define COMPRESSED_AC_ZERO_RUN 0xF0

// Natural (row-major) index of zig-zag position k, k = 0..63.
inline constexpr UCHAR kCompressedZigZag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// ISO/IEC 10918-1 Annex K tables K.1 (luminance) and K.2 (chrominance), in
// natural order.
inline constexpr UCHAR kCompressedLumaQuant[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,   //
    12, 12, 14, 19, 26,  58,  60,  55,   //
    14, 13, 16, 24, 40,  57,  69,  56,   //
    14, 17, 22, 29, 51,  87,  80,  62,   //
    18, 22, 37, 56, 68,  109, 103, 77,   //
    24, 35, 55, 64, 81,  104, 113, 92,   //
    49, 64, 78, 87, 103, 121, 120, 101,  //
    72, 92, 95, 98, 112, 100, 103, 99,   //
};

inline constexpr UCHAR kCompressedChromaQuant[64] = {
    17, 18, 24, 47, 99, 99, 99, 99,  //
    18, 21, 26, 66, 99, 99, 99, 99,  //
    24, 26, 56, 99, 99, 99, 99, 99,  //
    47, 66, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
};

// Canonical decoding form of one code set. For every code length L (1..16):
// MaxCode[L] is the largest code of that length (-1 when there is none),
// MinCode[L] the smallest, FirstSymbol[L] the index in Symbols of the symbol
// of MinCode[L]. Codes are compared as 16-bit signed numbers, so a 16-bit
// code with its top bit set still compares correctly against MaxCode[16].
struct CompressedHuffmanTable {
    SHORT MaxCode[17];
    SHORT MinCode[17];
    UCHAR FirstSymbol[17];
    UCHAR MaxLength;  // longest code; a code not matched by then is an error
    UCHAR SymbolCount;
    UCHAR Symbols[162];
    UCHAR AmplitudeBits[162];  // amplitude bits that follow each symbol's code
};

// Codes per length 1..16 and symbols of the two code sets, as the standard
// lists them (the DC list with the extra code). The canonical tables below
// and the test-only encoder are built from these.
// K.3 with one more code of length 10 (the extra DC code).
inline constexpr UCHAR kCompressedDcCodeCounts[16] = {0, 1, 5, 1, 1, 1, 1, 1,
                                                      1, 1, 0, 0, 0, 0, 0, 0};
inline constexpr UCHAR kCompressedDcSymbols[13] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, COMPRESSED_DC_EXTRA_SYMBOL};

// K.5.
inline constexpr UCHAR kCompressedAcCodeCounts[16] = {0, 2, 1, 3, 3, 2, 4, 3,
                                                      5, 5, 4, 4, 0, 0, 1, 0x7D};
inline constexpr UCHAR kCompressedAcSymbols[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52,
    0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2A, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6,
    0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3,
    0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8,
    0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA,
};

namespace compressed_tables_detail {

constexpr UCHAR DcAmplitudeBits(UCHAR symbol)
{
    if (symbol == COMPRESSED_DC_EXTRA_SYMBOL) return COMPRESSED_DC_EXTRA_AMPLITUDE_BITS;
    return symbol == 0 ? 0 : static_cast<UCHAR>(symbol + 1);
}

constexpr UCHAR AcAmplitudeBits(UCHAR symbol)
{
    const UCHAR size = symbol & 0x0F;
    return size == 0 ? 0 : static_cast<UCHAR>(size + 1);
}

// The canonical code assignment: codes of one length are consecutive, and the
// first code of the next length is (last code + 1) << 1.
template <int N>
constexpr CompressedHuffmanTable BuildTable(const UCHAR (&counts)[16], const UCHAR (&symbols)[N],
                                            bool dc)
{
    CompressedHuffmanTable table{};
    int code = 0, index = 0;
    for (int length = 1; length <= 16; ++length) {
        const int count = counts[length - 1];
        if (count == 0) {
            table.MaxCode[length] = -1;
            table.MinCode[length] = 0;
            table.FirstSymbol[length] = static_cast<UCHAR>(index);
        } else {
            table.FirstSymbol[length] = static_cast<UCHAR>(index);
            table.MinCode[length] = static_cast<SHORT>(code);
            table.MaxCode[length] = static_cast<SHORT>(code + count - 1);
            table.MaxLength = static_cast<UCHAR>(length);
        }
        index += count;
        code = (code + count) << 1;
    }
    table.SymbolCount = static_cast<UCHAR>(N);
    for (int i = 0; i < N; ++i) {
        table.Symbols[i] = symbols[i];
        table.AmplitudeBits[i] = dc ? DcAmplitudeBits(symbols[i]) : AcAmplitudeBits(symbols[i]);
    }
    return table;
}

}  // namespace compressed_tables_detail

// DC code set: the standard luminance DC codes (K.3) plus one 10-bit code of
// nine 1 bits and a 0. Symbols 0..11 are the categories (0 amplitude bits for
// category 0, category + 1 bits otherwise); symbol 12 is the extra code, which
// announces 22 amplitude bits.
inline constexpr CompressedHuffmanTable kCompressedDcTable =
    compressed_tables_detail::BuildTable(kCompressedDcCodeCounts, kCompressedDcSymbols, true);

// AC code set: the standard luminance AC codes (K.5); symbol = run << 4 |
// size, with size + 1 amplitude bits (none for end-of-block 0x00 and for the
// zero run 0xF0).
inline constexpr CompressedHuffmanTable kCompressedAcTable =
    compressed_tables_detail::BuildTable(kCompressedAcCodeCounts, kCompressedAcSymbols, false);
