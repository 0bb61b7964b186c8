// The plain compressed frame decoder: one bit at a time from a 16-bit word,
// codes matched length by length against the canonical tables, all 64 values
// of every block, the inverse transform written out term by term. It is slow
// on purpose; DecodeCompressedFrame must give the same bytes.
#include "driver/imagelib/compresseddecoder.h"
#include "driver/imagelib/compressedtables.h"
#include "driver/imagelib/tonetable.h"

namespace {

// ---------------------------------------------------------------------------
// 32-bit two's-complement arithmetic. The transform works on 32-bit
// integers; hostile coefficients may overflow them, and must wrap rather than
// be undefined.
// ---------------------------------------------------------------------------

LONG Add(LONG a, LONG b)
{
    return (LONG)((ULONG)a + (ULONG)b);
}
LONG Sub(LONG a, LONG b)
{
    return (LONG)((ULONG)a - (ULONG)b);
}
LONG Mul(LONG a, LONG b)
{
    return (LONG)((ULONG)a * (ULONG)b);
}

// ---------------------------------------------------------------------------
// Word reader
// ---------------------------------------------------------------------------

struct WordReader {
    const UCHAR* Frame;
    ULONG Length;
    ULONG Position;  // next unread byte; may run past Length
    ULONG Word;
    LONG Count;  // unread bits of Word
};

UCHAR ByteAt(const WordReader& reader, ULONG position)
{
    return position < reader.Length ? reader.Frame[position] : 0xFF;
}

ULONG ReadBit(WordReader& reader)
{
    if (reader.Count == 0) {
        reader.Word =
            (ULONG)ByteAt(reader, reader.Position) << 8 | ByteAt(reader, reader.Position + 1);
        reader.Position += 2;
        reader.Count = 16;
    }
    --reader.Count;
    return (reader.Word >> reader.Count) & 1;
}

ULONG ReadBits(WordReader& reader, LONG count)
{
    ULONG value = 0;
    for (LONG i = 0; i < count; ++i) value = value << 1 | ReadBit(reader);
    return value;
}

// Index of the next symbol, or -1 when no code matched up to the longest
// length of the table.
LONG DecodeSymbol(WordReader& reader, const CompressedHuffmanTable& table)
{
    LONG code = 0;
    for (LONG length = 1; length <= table.MaxLength; ++length) {
        code = code << 1 | (LONG)ReadBit(reader);
        const SHORT signedCode = (SHORT)code;
        if (signedCode <= table.MaxCode[length]) {
            return table.FirstSymbol[length] + (signedCode - table.MinCode[length]);
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Block decoding: 64 values in zig-zag order (the DC one a difference).
// Returns false when the block ended with an error mark; the values decoded
// before the error stay.
// ---------------------------------------------------------------------------

bool DecodeBlock(WordReader& reader, LONG* values)
{
    for (int k = 0; k < 64; ++k) values[k] = 0;

    LONG index = DecodeSymbol(reader, kCompressedDcTable);
    if (index < 0) return false;
    if (kCompressedDcTable.Symbols[index] == COMPRESSED_DC_EXTRA_SYMBOL) {
        // 22 amplitude bits do not fit the word reader: an error ending the
        // block, with nothing read beyond the code.
        return false;
    }
    LONG bits = kCompressedDcTable.AmplitudeBits[index];
    values[0] = CompressedAmplitude(ReadBits(reader, bits), bits);

    LONG k = 1;
    for (;;) {
        index = DecodeSymbol(reader, kCompressedAcTable);
        if (index < 0) return false;
        const UCHAR symbol = kCompressedAcTable.Symbols[index];
        const LONG run = symbol >> 4;
        if ((symbol & 0x0F) == 0) {
            if (run == 15) {
                k += 16;
                continue;
            }
            return true;
        }
        k += run;
        bits = kCompressedAcTable.AmplitudeBits[index];
        const LONG amplitude = CompressedAmplitude(ReadBits(reader, bits), bits);
        if (k > 63) return false;
        values[k] = amplitude;
        if (k == 63) return true;
        ++k;
    }
}

// ---------------------------------------------------------------------------
// Inverse transform of the 4x4 lowest-frequency coefficients (natural order
// input, coefficients 0..3 of rows 0..3), giving the 8x8 column-pass outputs
// y[i][j] (row i, column j) before the final >> 6.
// ---------------------------------------------------------------------------

struct RowConstants {
    LONG P, Q2, Q6, Q1, Q3, Q5, Q7, R;
};

const RowConstants kRowConstants[4] = {
    {16384, 21407, 8867, 22725, 19266, 12873, 4520, 65536},
    {22725, 29692, 12299, 31521, 26722, 17855, 6270, 3597},
    {21407, 27969, 11585, 29692, 25172, 16819, 5906, 2260},
    {19266, 25172, 10426, 26722, 22654, 15137, 5315, 1203},
};

void InverseTransform(const SHORT* coefficients, LONG (*y)[8])
{
    LONG rows[4][8];
    for (int r = 0; r < 4; ++r) {
        const RowConstants& c = kRowConstants[r];
        const LONG x0 = coefficients[r * 8 + 0], x1 = coefficients[r * 8 + 1];
        const LONG x2 = coefficients[r * 8 + 2], x3 = coefficients[r * 8 + 3];
        LONG e[4], o[4];
        e[0] = Add(Mul(c.P, x0), Mul(c.Q2, x2));
        e[1] = Add(Mul(c.P, x0), Mul(c.Q6, x2));
        e[2] = Sub(Mul(c.P, x0), Mul(c.Q6, x2));
        e[3] = Sub(Mul(c.P, x0), Mul(c.Q2, x2));
        o[0] = Add(Mul(c.Q1, x1), Mul(c.Q3, x3));
        o[1] = Sub(Mul(c.Q3, x1), Mul(c.Q7, x3));
        o[2] = Sub(Mul(c.Q5, x1), Mul(c.Q1, x3));
        o[3] = Sub(Mul(c.Q7, x1), Mul(c.Q5, x3));
        for (int k = 0; k < 4; ++k) {
            rows[r][k] = Add(Add(e[k], o[k]), c.R) >> 11;
            rows[r][7 - k] = Add(Sub(e[k], o[k]), c.R) >> 11;
        }
    }
    for (int j = 0; j < 8; ++j) {
        const LONG x0 = rows[0][j], x1 = rows[1][j], x2 = rows[2][j], x3 = rows[3][j];
        const LONG t1 = Mul(x1, 13036) >> 16;
        const LONG t2 = Mul(x2, 27146) >> 16;
        const LONG t3 = Add(x3, Mul(x3, -21746) >> 16);
        const LONG a0 = Add(x0, x2), a1 = Add(x0, t2), a2 = Sub(x0, t2), a3 = Sub(x0, x2);
        const LONG b0 = Add(x1, x3), b3 = Sub(t1, t3);
        const LONG b1 = Mul(Add(Sub(x1, x3), Add(t1, t3)), 23170) >> 15;
        const LONG b2 = Mul(Sub(Sub(x1, x3), Add(t1, t3)), 23170) >> 15;
        y[0][j] = Add(a0, b0);
        y[1][j] = Add(a1, b1);
        y[2][j] = Add(a2, b2);
        y[3][j] = Add(a3, b3);
        y[4][j] = Sub(a3, b3);
        y[5][j] = Sub(a2, b2);
        y[6][j] = Sub(a1, b1);
        y[7][j] = Sub(a0, b0);
    }
}

SHORT LumaSample(LONG y, const UCHAR* tone)
{
    LONG v = (y >> 6) + 128;
    v = v < 0 ? 0 : (v > 255 ? 255 : v);
    return tone[v];
}

SHORT ChromaSample(LONG first, LONG second, LONG gain)
{
    return (SHORT)(Mul(Add(first, second) >> 6, gain) >> 6);
}

}  // namespace

LONG DecodeCompressedFrameReference(CompressedDecodeSize Size, SHORT* YPlane, SHORT* UPlane,
                                    SHORT* VPlane, const UCHAR* Frame, ULONG FrameLength,
                                    FrameStatistics* Statistics, SHORT* Scratch, LONG Hue,
                                    LONG SaturationFactor, const UCHAR* ToneTable)
{
    const bool half = Size == CompressedDecodeHalfSize;
    const LONG lumaWidth = half ? 320 : 640;
    const LONG chromaWidth = lumaWidth / 2;
    LONG uGain, vGain;
    ToneHueGains(Hue, SaturationFactor, &uGain, &vGain);

    WordReader reader = {Frame, FrameLength, COMPRESSED_FRAME_HEADER_LENGTH, 0, 0};
    USHORT lumaTable[64], chromaTable[64];
    BuildCompressedQuantTables(ByteAt(reader, 1), lumaTable, chromaTable);

    for (LONG r = 0; r < COMPRESSED_UNIT_ROWS; ++r) {
        reader.Count = 0;
        LONG predictorY = 0, predictorU = 0, predictorV = 0;
        for (LONG u = 0; u < COMPRESSED_UNITS_PER_ROW; ++u) {
            LONG values[4][64];
            for (int b = 0; b < 4; ++b) DecodeBlock(reader, values[b]);
            values[0][0] += predictorY;
            values[1][0] += values[0][0];
            predictorY = values[1][0];
            values[2][0] += predictorU;
            predictorU = values[2][0];
            values[3][0] += predictorV;
            predictorV = values[3][0];

            for (int b = 0; b < 4; ++b) {
                const USHORT* table = b < 2 ? lumaTable : chromaTable;
                SHORT coefficients[64] = {};
                for (int k = 0; k < 64; ++k) {
                    if (values[b][k] != 0) {
                        coefficients[kCompressedZigZag[k]] = (SHORT)(values[b][k] * table[k]);
                    }
                }
                if (b < 2) {
                    Scratch[COMPRESSED_DC_RECORD_LUMA + r * 80 + 2 * u + b] = coefficients[0];
                } else {
                    Scratch[(b == 2 ? COMPRESSED_DC_RECORD_U : COMPRESSED_DC_RECORD_V) + r * 40 +
                            u] = coefficients[0];
                }

                LONG y[8][8];
                InverseTransform(coefficients, y);
                if (b < 2) {
                    const LONG step = half ? 2 : 1, size = half ? 4 : 8;
                    for (LONG i = 0; i < size; ++i) {
                        for (LONG j = 0; j < size; ++j) {
                            YPlane[(size * r + i) * lumaWidth + 2 * size * u + size * b + j] =
                                LumaSample(y[step * i][step * j], ToneTable);
                        }
                    }
                } else {
                    SHORT* plane = b == 2 ? UPlane : VPlane;
                    const LONG gain = b == 2 ? uGain : vGain;
                    if (!half) {
                        for (LONG m = 0; m < 4; ++m) {
                            for (LONG j = 0; j < 8; ++j) {
                                plane[(4 * r + m) * chromaWidth + 8 * u + j] =
                                    ChromaSample(y[2 * m][j], y[2 * m + 1][j], gain);
                            }
                        }
                    } else {
                        for (LONG j = 0; j < 4; ++j) {
                            plane[(2 * r) * chromaWidth + 4 * u + j] =
                                ChromaSample(y[0][2 * j], y[2][2 * j], gain);
                            plane[(2 * r + 1) * chromaWidth + 4 * u + j] =
                                ChromaSample(y[4][2 * j], y[6][2 * j], gain);
                        }
                    }
                }
            }
        }
        // The restart marker stands at the next word boundary; the unread bits
        // of the last word are dropped.
        if (ByteAt(reader, reader.Position) != 0xFF ||
            (ByteAt(reader, reader.Position + 1) & 0xF8) != 0xD0) {
            return 0;
        }
        reader.Position += 2;
    }
    ComputeCompressedFrameStatistics(Scratch, Statistics);
    return 1;
}
