// The compressed frame decoder used on the frame thread.
//
// Same results as the plain decoder in compressedreference.cpp, reached
// faster: bits come from a 64-bit accumulator filled eight bytes at a time,
// codes are resolved by lookup tables built at compile time from the
// canonical tables (a short code together with its amplitude in one look),
// only the 16 coefficients the transform uses are kept, and a block is
// transformed eight columns at a time in 16-bit lanes whenever its row-pass
// outputs are small enough for that to be exact, else in 32 bits (where a
// block with only a DC takes a shortcut that gives the same numbers). The
// AVX2 form (DecodeCompressedFrameAvx2) runs the same block loop and does
// the transform, the tone lookup and the stores for two blocks at once.
#include "driver/imagelib/compresseddecoder.h"

#include "driver/imagelib/compressedtables.h"
#include "driver/imagelib/imglibsimd.h"
#include "driver/imagelib/tonetable.h"

// ===========================================================================
// Shared helpers
// ===========================================================================

VOID BuildCompressedQuantTables(LONG Scale, USHORT* LumaTable, USHORT* ChromaTable)
{
    for (int k = 0; k < 64; ++k) {
        const int natural = kCompressedZigZag[k];
        const LONG luma = (Scale * kCompressedLumaQuant[natural] + 32) >> 6;
        const LONG chroma = (Scale * kCompressedChromaQuant[natural] + 32) >> 6;
        LumaTable[k] = (USHORT)(luma < 1 ? 1 : luma);
        ChromaTable[k] = (USHORT)(chroma < 1 ? 1 : chroma);
    }
}

LONG CompressedAmplitude(ULONG Bits, LONG BitCount)
{
    if (BitCount <= 0) return 0;
    if (BitCount > 32) BitCount = 32;
    const ULONG mask = BitCount >= 32 ? 0xFFFFFFFFu : ((1u << BitCount) - 1);
    Bits &= mask;
    const ULONG sign = 1u << (BitCount - 1);
    return (LONG)((Bits ^ sign) - sign);
}

VOID ComputeCompressedFrameStatistics(const SHORT* DcRecord, FrameStatistics* Statistics)
{
    const SHORT* luma = DcRecord + COMPRESSED_DC_RECORD_LUMA;
    const SHORT* u = DcRecord + COMPRESSED_DC_RECORD_U;
    const SHORT* v = DcRecord + COMPRESSED_DC_RECORD_V;
    for (int zoneRow = 0; zoneRow < 4; ++zoneRow) {
        for (int zoneColumn = 0; zoneColumn < 4; ++zoneColumn) {
            LONG sumY = 0, sumU = 0, sumV = 0;
            for (int row = 15 * zoneRow; row < 15 * zoneRow + 15; ++row) {
                for (int column = 20 * zoneColumn; column < 20 * zoneColumn + 20; ++column) {
                    sumY += luma[row * 80 + column];
                }
                for (int unit = 10 * zoneColumn; unit < 10 * zoneColumn + 10; ++unit) {
                    sumU += u[row * 40 + unit];
                    sumV += v[row * 40 + unit];
                }
            }
            const int zone = 4 * zoneRow + zoneColumn;
            Statistics->ZoneY[zone] =
                FrameStatisticsClamp255(sumY / (COMPRESSED_LUMA_BLOCKS / 2) + 128);
            Statistics->ZoneU[zone] = sumU / (COMPRESSED_LUMA_BLOCKS / 4);
            Statistics->ZoneV[zone] = sumV / (COMPRESSED_LUMA_BLOCKS / 4);
        }
    }
    FinishFrameStatistics(Statistics);
}

namespace {

// ===========================================================================
// Lookup tables
// ===========================================================================

// DC: indexed by the next 10 bits (the longest DC code). Low byte: bits the
// code takes; high byte: amplitude bits, or kDcError when the block ends with
// an error after the code (no match in 10 bits, or the extra code).
constexpr int kDcLookBits = 10;
constexpr USHORT kDcError = 0xFF;

struct DcLookup {
    USHORT Entry[1 << kDcLookBits];
};

constexpr DcLookup BuildDcLookup()
{
    DcLookup lookup{};
    const CompressedHuffmanTable& t = kCompressedDcTable;
    for (int index = 0; index < (1 << kDcLookBits); ++index) {
        USHORT entry = (USHORT)(kDcError << 8 | kDcLookBits);
        for (int length = 1; length <= t.MaxLength; ++length) {
            const SHORT code = (SHORT)(index >> (kDcLookBits - length));
            if (code <= t.MaxCode[length]) {
                const int symbol = t.FirstSymbol[length] + (code - t.MinCode[length]);
                const USHORT bits = t.Symbols[symbol] == COMPRESSED_DC_EXTRA_SYMBOL
                                        ? kDcError
                                        : t.AmplitudeBits[symbol];
                entry = (USHORT)(bits << 8 | length);
                break;
            }
        }
        lookup.Entry[index] = entry;
    }
    return lookup;
}

constinit const DcLookup kDcLookup = BuildDcLookup();

// AC: indexed by the next kAcLookBits bits. Layout of an entry:
//   bits 0..4   bits to consume
//   bits 5..11  advance of the position: zero run + 1 (kAcValue, kAcCode)
//   bits 12..14 kind (below)
//   bits 15..19 amplitude bits still to read (kAcCode)
//   bits 16..31 the amplitude, signed (kAcValue)
// kAcValue is zero so that the common case tests a single field.
constexpr int kAcLookBits = 12;
enum AcKind : ULONG {
    kAcValue = 0,  // code and amplitude both inside the look: done
    kAcCode = 1,   // code inside the look, amplitude bits follow
    kAcEnd = 2,    // end of block
    kAcZeroRun = 3,
    kAcLong = 4,  // code longer than the look
};
constexpr ULONG kAcKindMask = 7u << 12;

struct AcLookup {
    ULONG Entry[1 << kAcLookBits];
};

constexpr ULONG AcEntry(ULONG consume, AcKind kind, ULONG advance, ULONG bits, LONG value)
{
    return consume | advance << 5 | (ULONG)kind << 12 | bits << 15 | (ULONG)(USHORT)value << 16;
}

constexpr AcLookup BuildAcLookup()
{
    AcLookup lookup{};
    const CompressedHuffmanTable& t = kCompressedAcTable;
    for (int index = 0; index < (1 << kAcLookBits); ++index) {
        ULONG entry = AcEntry(0, kAcLong, 0, 0, 0);
        for (int length = 1; length <= kAcLookBits; ++length) {
            const SHORT code = (SHORT)(index >> (kAcLookBits - length));
            if (code > t.MaxCode[length]) continue;
            const int symbol = t.FirstSymbol[length] + (code - t.MinCode[length]);
            const ULONG run = t.Symbols[symbol] >> 4;
            const ULONG bits = t.AmplitudeBits[symbol];
            if ((t.Symbols[symbol] & 0x0F) == 0) {
                entry = AcEntry(length, run == 15 ? kAcZeroRun : kAcEnd, 0, 0, 0);
            } else if (length + (int)bits <= kAcLookBits) {
                const ULONG raw =
                    (ULONG)(index >> (kAcLookBits - length - bits)) & ((1u << bits) - 1);
                const ULONG sign = 1u << (bits - 1);
                entry = AcEntry(length + bits, kAcValue, run + 1, 0, (LONG)((raw ^ sign) - sign));
            } else {
                entry = AcEntry(length, kAcCode, run + 1, bits, 0);
            }
            break;
        }
        lookup.Entry[index] = entry;
    }
    return lookup;
}

constinit const AcLookup kAcLookup = BuildAcLookup();

// Slot of zig-zag position k in the 4x4 corner that the transform reads
// (row * 4 + column), or the spare slot 16 for a coefficient it ignores, so
// that every value can be stored without a branch.
constexpr int kCornerSpare = 16;
// Entries per corner record: the 16 slots, the spare, padding to 16 bytes.
constexpr int kCornerStride = 24;
struct CornerMap {
    UCHAR Index[64];
};

constexpr CornerMap BuildCornerMap()
{
    CornerMap map{};
    for (int k = 0; k < 64; ++k) {
        const int natural = kCompressedZigZag[k];
        const int row = natural >> 3, column = natural & 7;
        map.Index[k] = (row < 4 && column < 4) ? (UCHAR)(row * 4 + column) : kCornerSpare;
    }
    return map;
}

constinit const CornerMap kCornerMap = BuildCornerMap();

// ===========================================================================
// Bit reader
// ===========================================================================

struct BitReader {
    const UCHAR* Frame;
    SIZE_T Length;
    SIZE_T Position;  // next byte to load; runs past Length, reading 0xFF
    ULONGLONG Bits;   // unread bits, most significant first
    LONG Count;       // valid bits in Bits
};

inline void Refill(BitReader& reader)
{
    if (reader.Position + 8 <= reader.Length) {
        // Whole bytes only are counted; the bits below Count are already the
        // right stream bits, so a later fill ORs the same values there.
        const UCHAR* p = reader.Frame + reader.Position;
        ULONGLONG word;
        __builtin_memcpy(&word, p, 8);
        word = __builtin_bswap64(word);
        reader.Bits |= word >> reader.Count;
        reader.Position += (63 - reader.Count) >> 3;
        reader.Count |= 56;
    } else {
        while (reader.Count <= 56) {
            const ULONGLONG byte =
                reader.Position < reader.Length ? reader.Frame[reader.Position] : 0xFF;
            reader.Bits |= byte << (56 - reader.Count);
            reader.Count += 8;
            ++reader.Position;
        }
    }
}

// Once per block: tops the accumulator up to 56 bits or more without asking
// whether it needs it (one load and a few operations instead of a branch
// that follows the data), so that most blocks, which take fewer bits than
// that, never refill inside. Near the end of the frame, where the whole-word
// load could read past it, the byte loop of Refill runs when needed.
inline void TopUp(BitReader& reader)
{
    if (reader.Position + 8 <= reader.Length || reader.Count < 32) Refill(reader);
}

inline void Consume(BitReader& reader, LONG count)
{
    reader.Bits <<= count;
    reader.Count -= count;
}

// The next `count` bits (1..31) as a two's-complement number.
inline LONG TakeAmplitude(BitReader& reader, LONG count)
{
    const LONG value = (LONG)((LONGLONG)reader.Bits >> (64 - count));
    Consume(reader, count);
    return value;
}

inline UCHAR ByteAt(const UCHAR* frame, SIZE_T length, SIZE_T position)
{
    return position < length ? frame[position] : 0xFF;
}

// ===========================================================================
// Block decoding
// ===========================================================================

// Decodes one block's codes. Returns the DC difference and fills the kept
// coefficients (dequantised, natural 4x4 order) in corner[1..15]; the caller
// zeroes corner[1..15] and dequantises the DC once its prediction is known.
//
// `last` is the zig-zag position of the previous value (0 before the first
// AC value), so the next value lands at last + run + 1 and a zero run moves
// it by 16; a value beyond 63 ends the block with an error, unstored.
inline LONG DecodeBlock(BitReader& reader, const USHORT* table, SHORT* corner)
{
    TopUp(reader);
    const ULONGLONG bits = reader.Bits;
    const USHORT dc = kDcLookup.Entry[bits >> (64 - kDcLookBits)];
    const LONG codeLength = dc & 0xFF;
    const LONG dcBits = dc >> 8;
    if (dcBits == kDcError) {
        Consume(reader, codeLength);
        return 0;
    }
    // The amplitude behind the code without a branch on its width (category
    // 0 has none, and the difference is 0): shifting by one and then by
    // 63 - n is the shift by 64 - n, and stays defined at n = 0.
    const LONGLONG behind = (LONGLONG)(bits << codeLength);
    const LONG difference = (LONG)((behind >> 1) >> (63 - dcBits)) & -(LONG)(dcBits != 0);
    Consume(reader, codeLength + dcBits);

    LONG last = 0;
    for (;;) {
        if (reader.Count < 32) Refill(reader);
        const ULONG entry = kAcLookup.Entry[reader.Bits >> (64 - kAcLookBits)];
        Consume(reader, entry & 31);
        LONG amplitude;
        if ((entry & kAcKindMask) == 0) {
            amplitude = (LONG)(SHORT)(entry >> 16);
            last += (entry >> 5) & 127;
        } else {
            const ULONG kind = (entry >> 12) & 7;
            if (kind == kAcEnd) return difference;
            if (kind == kAcZeroRun) {
                last += 16;
                continue;
            }
            if (kind == kAcCode) {
                last += (entry >> 5) & 127;
                amplitude = TakeAmplitude(reader, (entry >> 15) & 31);
            } else {
                // A code longer than the look (nothing consumed yet): finish
                // the match on 16 bits.
                const CompressedHuffmanTable& t = kCompressedAcTable;
                const ULONG peek = (ULONG)(reader.Bits >> 48);
                LONG length = kAcLookBits + 1;
                while (length <= t.MaxLength &&
                       (SHORT)(peek >> (16 - length)) > t.MaxCode[length]) {
                    ++length;
                }
                if (length > t.MaxLength) {
                    Consume(reader, t.MaxLength);
                    return difference;  // no code matched: error, block ends
                }
                const SHORT code = (SHORT)(peek >> (16 - length));
                const LONG index = t.FirstSymbol[length] + (code - t.MinCode[length]);
                const UCHAR symbol = t.Symbols[index];
                Consume(reader, length);
                if ((symbol & 0x0F) == 0) {
                    if ((symbol >> 4) != 15) return difference;
                    last += 16;
                    continue;
                }
                last += (symbol >> 4) + 1;
                amplitude = TakeAmplitude(reader, t.AmplitudeBits[index]);
            }
        }
        if (last >= 63) {
            if (last > 63) return difference;  // index error: not stored
            corner[kCornerMap.Index[63]] = (SHORT)(amplitude * table[63]);
            return difference;
        }
        corner[kCornerMap.Index[last]] = (SHORT)(amplitude * table[last]);
    }
}

// ===========================================================================
// Inverse transform
// ===========================================================================

// 32-bit two's-complement arithmetic, as in the plain decoder.
inline LONG Add(LONG a, LONG b)
{
    return (LONG)((ULONG)a + (ULONG)b);
}
inline LONG Sub(LONG a, LONG b)
{
    return (LONG)((ULONG)a - (ULONG)b);
}
inline LONG Mul(LONG a, LONG b)
{
    return (LONG)((ULONG)a * (ULONG)b);
}

struct RowConstants {
    LONG P, Q2, Q6, Q1, Q3, Q5, Q7, R;
};

constexpr RowConstants kRowConstants[4] = {
    {16384, 21407, 8867, 22725, 19266, 12873, 4520, 65536},
    {22725, 29692, 12299, 31521, 26722, 17855, 6270, 3597},
    {21407, 27969, 11585, 29692, 25172, 16819, 5906, 2260},
    {19266, 25172, 10426, 26722, 22654, 15137, 5315, 1203},
};

// Row pass of row r into out[8]; a row without coefficients gives R >> 11 in
// every output.
inline void RowPass(const SHORT* x, const RowConstants& c, LONG* out)
{
    const LONG p0 = Mul(c.P, x[0]);
    const LONG e0 = Add(p0, Mul(c.Q2, x[2])), e3 = Sub(p0, Mul(c.Q2, x[2]));
    const LONG e1 = Add(p0, Mul(c.Q6, x[2])), e2 = Sub(p0, Mul(c.Q6, x[2]));
    const LONG o0 = Add(Mul(c.Q1, x[1]), Mul(c.Q3, x[3]));
    const LONG o1 = Sub(Mul(c.Q3, x[1]), Mul(c.Q7, x[3]));
    const LONG o2 = Sub(Mul(c.Q5, x[1]), Mul(c.Q1, x[3]));
    const LONG o3 = Sub(Mul(c.Q7, x[1]), Mul(c.Q5, x[3]));
    out[0] = Add(Add(e0, o0), c.R) >> 11;
    out[1] = Add(Add(e1, o1), c.R) >> 11;
    out[2] = Add(Add(e2, o2), c.R) >> 11;
    out[3] = Add(Add(e3, o3), c.R) >> 11;
    out[4] = Add(Sub(e3, o3), c.R) >> 11;
    out[5] = Add(Sub(e2, o2), c.R) >> 11;
    out[6] = Add(Sub(e1, o1), c.R) >> 11;
    out[7] = Add(Sub(e0, o0), c.R) >> 11;
}

// Column pass over `columns` columns of rows[4][8]; y[i][j] for i = 0..7.
inline void ColumnPass(const LONG (*rows)[8], LONG (*y)[8], int columns)
{
    for (int j = 0; j < columns; ++j) {
        const LONG x0 = rows[0][j], x1 = rows[1][j], x2 = rows[2][j], x3 = rows[3][j];
        const LONG t1 = Mul(x1, 13036) >> 16;
        const LONG t2 = Mul(x2, 27146) >> 16;
        const LONG t3 = Add(x3, Mul(x3, -21746) >> 16);
        const LONG a0 = Add(x0, x2), a1 = Add(x0, t2), a2 = Sub(x0, t2), a3 = Sub(x0, x2);
        const LONG b0 = Add(x1, x3), b3 = Sub(t1, t3);
        const LONG d = Sub(x1, x3), s = Add(t1, t3);
        const LONG b1 = Mul(Add(d, s), 23170) >> 15;
        const LONG b2 = Mul(Sub(d, s), 23170) >> 15;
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

// y[i][j] of a block; for a block whose only coefficient is the DC every
// column is the same, so only column 0 is computed.
inline void Transform(const SHORT* corner, bool dcOnly, LONG (*y)[8])
{
    LONG rows[4][8];
    if (dcOnly) {
        rows[0][0] = Add(Mul(kRowConstants[0].P, corner[0]), kRowConstants[0].R) >> 11;
        rows[1][0] = kRowConstants[1].R >> 11;
        rows[2][0] = kRowConstants[2].R >> 11;
        rows[3][0] = kRowConstants[3].R >> 11;
        ColumnPass(rows, y, 1);
        return;
    }
    for (int r = 0; r < 4; ++r) RowPass(corner + 4 * r, kRowConstants[r], rows[r]);
    ColumnPass(rows, y, 8);
}

inline SHORT LumaSample(LONG y, const UCHAR* tone)
{
    LONG v = (y >> 6) + 128;
    v = v < 0 ? 0 : (v > 255 ? 255 : v);
    return tone[v];
}

inline SHORT ChromaSample(LONG first, LONG second, LONG gain)
{
    return (SHORT)(Mul(Add(first, second) >> 6, gain) >> 6);
}

// Places a luma block at (top, left) of a plane with `stride`.
inline void PlaceLuma(const LONG (*y)[8], bool dcOnly, bool half, SHORT* plane, LONG stride,
                      const UCHAR* tone)
{
    if (!half) {
        for (int i = 0; i < 8; ++i) {
            SHORT* row = plane + i * stride;
            if (dcOnly) {
                const SHORT v = LumaSample(y[i][0], tone);
                for (int j = 0; j < 8; ++j) row[j] = v;
            } else {
                for (int j = 0; j < 8; ++j) row[j] = LumaSample(y[i][j], tone);
            }
        }
    } else {
        for (int i = 0; i < 4; ++i) {
            SHORT* row = plane + i * stride;
            if (dcOnly) {
                const SHORT v = LumaSample(y[2 * i][0], tone);
                for (int j = 0; j < 4; ++j) row[j] = v;
            } else {
                for (int j = 0; j < 4; ++j) row[j] = LumaSample(y[2 * i][2 * j], tone);
            }
        }
    }
}

inline void PlaceChroma(const LONG (*y)[8], bool dcOnly, bool half, SHORT* plane, LONG stride,
                        LONG gain)
{
    if (!half) {
        for (int m = 0; m < 4; ++m) {
            SHORT* row = plane + m * stride;
            if (dcOnly) {
                const SHORT v = ChromaSample(y[2 * m][0], y[2 * m + 1][0], gain);
                for (int j = 0; j < 8; ++j) row[j] = v;
            } else {
                for (int j = 0; j < 8; ++j)
                    row[j] = ChromaSample(y[2 * m][j], y[2 * m + 1][j], gain);
            }
        }
    } else {
        for (int m = 0; m < 2; ++m) {
            SHORT* row = plane + m * stride;
            if (dcOnly) {
                const SHORT v = ChromaSample(y[4 * m][0], y[4 * m + 2][0], gain);
                for (int j = 0; j < 4; ++j) row[j] = v;
            } else {
                for (int j = 0; j < 4; ++j) {
                    row[j] = ChromaSample(y[4 * m][2 * j], y[4 * m + 2][2 * j], gain);
                }
            }
        }
    }
}

inline bool OnlyDc(const SHORT* corner)
{
    LONG any = 0;
    for (int i = 1; i < 16; ++i) any |= corner[i];
    return any == 0;
}

// The whole 32-bit path for one block: any coefficients, any gain.
inline void TransformAndPlaceScalar(const SHORT* corner, bool luma, bool half, SHORT* plane,
                                    LONG stride, const UCHAR* tone, LONG gain)
{
    const bool dcOnly = OnlyDc(corner);
    LONG y[8][8];
    Transform(corner, dcOnly, y);
    if (luma) {
        PlaceLuma(y, dcOnly, half, plane, stride, tone);
    } else {
        PlaceChroma(y, dcOnly, half, plane, stride, gain);
    }
}

// ---------------------------------------------------------------------------
// Eight columns at once in 16-bit lanes. Exact whenever every row-pass output
// lies within +-kLumaRowLimit (luma) or +-kChromaRowLimit (chroma): then no
// sum of the column pass leaves 16 bits (|y| <= 4 x limit, and the chroma
// pair sums <= 8 x limit), and (v * c) >> 16 and >> 15 are formed from the
// exact 32-bit products. Blocks outside the limits take the 32-bit path.
// ---------------------------------------------------------------------------

#if defined(__SSE2__)
#define COMPRESSED_VECTOR_TRANSFORM 1

typedef SHORT V8S __attribute__((vector_size(16)));
typedef USHORT V8U __attribute__((vector_size(16)));
typedef char V16C __attribute__((vector_size(16)));

constexpr SHORT kLumaRowLimit = 8000;
constexpr SHORT kChromaRowLimit = 4000;

inline V8S Splat(LONG value)
{
    const SHORT v = (SHORT)value;
    return V8S{v, v, v, v, v, v, v, v};
}

// The column pass in 16-bit lanes, defined once for each register width
// (the AVX2 one carries its target: see imglibsimd.h). S and U are the lane
// types, PMULHW the width's high-half multiply.
//   MulHigh     (v * c) >> 16, exact: the high half of the 32-bit product
//   MulShift15  (v * c) >> 15, exact for |v * c| < 2^30: the high half
//               doubled plus the top bit of the low half
#define COMPRESSED_DEFINE_COLUMN_PASS(TARGET, PREFIX, S, U, PMULHW)                 \
    TARGET IMGLIB_VECTOR_INLINE S PREFIX##MulHigh(S v, SHORT c)                     \
    {                                                                               \
        return PMULHW(v, S{} + c);                                                  \
    }                                                                               \
    TARGET IMGLIB_VECTOR_INLINE S PREFIX##MulShift15(S v, SHORT c)                  \
    {                                                                               \
        const S high = PMULHW(v, S{} + c);                                          \
        const U low = (U)v * (U)(S{} + c);                                          \
        return (S)(((U)high << 1) | (low >> 15));                                   \
    }                                                                               \
    TARGET IMGLIB_VECTOR_INLINE void PREFIX##ColumnPass16(const S* x, S* y)         \
    {                                                                               \
        const S t1 = PREFIX##MulHigh(x[1], 13036);                                  \
        const S t2 = PREFIX##MulHigh(x[2], 27146);                                  \
        const S t3 = x[3] + PREFIX##MulHigh(x[3], -21746);                          \
        const S a0 = x[0] + x[2], a1 = x[0] + t2, a2 = x[0] - t2, a3 = x[0] - x[2]; \
        const S b0 = x[1] + x[3], b3 = t1 - t3;                                     \
        const S d = x[1] - x[3], s = t1 + t3;                                       \
        const S b1 = PREFIX##MulShift15(d + s, 23170);                              \
        const S b2 = PREFIX##MulShift15(d - s, 23170);                              \
        y[0] = a0 + b0;                                                             \
        y[1] = a1 + b1;                                                             \
        y[2] = a2 + b2;                                                             \
        y[3] = a3 + b3;                                                             \
        y[4] = a3 - b3;                                                             \
        y[5] = a2 - b2;                                                             \
        y[6] = a1 - b1;                                                             \
        y[7] = a0 - b0;                                                             \
    }

COMPRESSED_DEFINE_COLUMN_PASS(, , V8S, V8U, __builtin_ia32_pmulhw128)

typedef INT32 V4L __attribute__((vector_size(16)));

// Per row: the pair products of the row pass, as multiply-add of (x0, x2)
// and (x1, x3) lanes: E0..E3 from {P, Q2}, {P, Q6}, {P, -Q6}, {P, -Q2} and
// O0..O3 from {Q1, Q3}, {Q3, -Q7}, {Q5, -Q1}, {Q7, -Q5}. The 32-bit sums wrap
// exactly as the scalar row pass does.
struct RowVectors {
    V8S Even[4];
    V8S Odd[4];
    V4L Round[4];
};

constexpr V8S EvenPairs(const RowConstants& c)
{
    return V8S{(SHORT)c.P, (SHORT)c.Q2,  (SHORT)c.P, (SHORT)c.Q6,
               (SHORT)c.P, (SHORT)-c.Q6, (SHORT)c.P, (SHORT)-c.Q2};
}

constexpr V8S OddPairs(const RowConstants& c)
{
    return V8S{(SHORT)c.Q1, (SHORT)c.Q3,  (SHORT)c.Q3, (SHORT)-c.Q7,
               (SHORT)c.Q5, (SHORT)-c.Q1, (SHORT)c.Q7, (SHORT)-c.Q5};
}

constexpr RowVectors BuildRowVectors()
{
    const RowConstants* c = kRowConstants;
    return RowVectors{
        {EvenPairs(c[0]), EvenPairs(c[1]), EvenPairs(c[2]), EvenPairs(c[3])},
        {OddPairs(c[0]), OddPairs(c[1]), OddPairs(c[2]), OddPairs(c[3])},
        {V4L{c[0].R, c[0].R, c[0].R, c[0].R}, V4L{c[1].R, c[1].R, c[1].R, c[1].R},
         V4L{c[2].R, c[2].R, c[2].R, c[2].R}, V4L{c[3].R, c[3].R, c[3].R, c[3].R}},
    };
}

constinit const RowVectors kRowVectors = BuildRowVectors();

inline V8S RowPassVector(V8S pairs02, V8S pairs13, int r)
{
    const V4L e = __builtin_ia32_pmaddwd128(pairs02, kRowVectors.Even[r]);
    const V4L o = __builtin_ia32_pmaddwd128(pairs13, kRowVectors.Odd[r]);
    const V4L low = (V4L)((UINT32 __attribute__((vector_size(16))))e +
                          (UINT32 __attribute__((vector_size(16))))o +
                          (UINT32 __attribute__((vector_size(16))))kRowVectors.Round[r]) >>
                    11;
    const V4L high = (V4L)((UINT32 __attribute__((vector_size(16))))e -
                           (UINT32 __attribute__((vector_size(16))))o +
                           (UINT32 __attribute__((vector_size(16))))kRowVectors.Round[r]) >>
                     11;
    // high holds outputs 7, 6, 5, 4; the pack saturates, which only touches
    // values far outside the limits checked afterwards.
    return __builtin_ia32_packssdw128(low, __builtin_shufflevector(high, high, 3, 2, 1, 0));
}

// Row pass of all four rows into 16-bit rows; false when an output is beyond
// `limit` (the caller then takes the 32-bit path).
inline bool RowPass16(const SHORT* corner, SHORT limit, V8S* rows)
{
    V8S c01, c23;
    __builtin_memcpy(&c01, corner, sizeof c01);
    __builtin_memcpy(&c23, corner + 8, sizeof c23);
    rows[0] = RowPassVector(__builtin_shufflevector(c01, c01, 0, 2, 0, 2, 0, 2, 0, 2),
                            __builtin_shufflevector(c01, c01, 1, 3, 1, 3, 1, 3, 1, 3), 0);
    rows[1] = RowPassVector(__builtin_shufflevector(c01, c01, 4, 6, 4, 6, 4, 6, 4, 6),
                            __builtin_shufflevector(c01, c01, 5, 7, 5, 7, 5, 7, 5, 7), 1);
    rows[2] = RowPassVector(__builtin_shufflevector(c23, c23, 0, 2, 0, 2, 0, 2, 0, 2),
                            __builtin_shufflevector(c23, c23, 1, 3, 1, 3, 1, 3, 1, 3), 2);
    rows[3] = RowPassVector(__builtin_shufflevector(c23, c23, 4, 6, 4, 6, 4, 6, 4, 6),
                            __builtin_shufflevector(c23, c23, 5, 7, 5, 7, 5, 7, 5, 7), 3);
    const V8S high = Splat(limit), low = Splat(-limit);
    const V8S outside = (rows[0] > high) | (rows[0] < low) | (rows[1] > high) | (rows[1] < low) |
                        (rows[2] > high) | (rows[2] < low) | (rows[3] > high) | (rows[3] < low);
    ULONGLONG lanes[2];
    __builtin_memcpy(lanes, &outside, sizeof lanes);
    return (lanes[0] | lanes[1]) == 0;
}

// Luma: tone[clamp((y >> 6) + 128, 0, 255)]; the clamp is the unsigned
// saturation of the byte pack.
inline void PlaceLuma16(const V8S* y, bool half, SHORT* plane, LONG stride, const UCHAR* tone)
{
    union {
        V16C v[4];
        UCHAR b[64];
    } index;
    const V8S offset = Splat(128);
    for (int i = 0; i < 4; ++i) {
        index.v[i] =
            __builtin_ia32_packuswb128((y[2 * i] >> 6) + offset, (y[2 * i + 1] >> 6) + offset);
    }
    if (!half) {
        for (int i = 0; i < 8; ++i) {
            SHORT* row = plane + i * stride;
            for (int j = 0; j < 8; ++j) row[j] = tone[index.b[8 * i + j]];
        }
    } else {
        for (int i = 0; i < 4; ++i) {
            SHORT* row = plane + i * stride;
            for (int j = 0; j < 4; ++j) row[j] = tone[index.b[16 * i + 2 * j]];
        }
    }
}

// Chroma: ((((first + second) >> 6) * gain) >> 6) truncated to 16 bits; the
// product is rebuilt from its two halves so that only its low 16 bits after
// the shift are kept, as a 32-bit product truncated would give.
inline V8S ChromaPair16(V8S first, V8S second, V8S gain)
{
    const V8S sum = (first + second) >> 6;
    const V8U high = (V8U)__builtin_ia32_pmulhw128(sum, gain);
    const V8U low = (V8U)sum * (V8U)gain;
    return (V8S)((high << 10) | (low >> 6));
}

inline void PlaceChroma16(const V8S* y, bool half, SHORT* plane, LONG stride, LONG gain)
{
    const V8S g = Splat(gain);
    if (!half) {
        for (int m = 0; m < 4; ++m) {
            const V8S v = ChromaPair16(y[2 * m], y[2 * m + 1], g);
            __builtin_memcpy(plane + m * stride, &v, sizeof v);
        }
    } else {
        for (int m = 0; m < 2; ++m) {
            const V8S v = ChromaPair16(y[4 * m], y[4 * m + 2], g);
            SHORT* row = plane + m * stride;
            for (int j = 0; j < 4; ++j) row[j] = v[2 * j];
        }
    }
}

// A gain is usable in 16-bit lanes when it fits them.
inline bool GainFits16(LONG gain)
{
    return gain >= -32768 && gain <= 32767;
}

#endif

inline void TransformAndPlace(const SHORT* corner, bool luma, bool half, SHORT* plane, LONG stride,
                              const UCHAR* tone, LONG gain)
{
#if defined(COMPRESSED_VECTOR_TRANSFORM)
    if (luma || GainFits16(gain)) {
        V8S rows[4];
        if (RowPass16(corner, luma ? kLumaRowLimit : kChromaRowLimit, rows)) {
            V8S y[8];
            ColumnPass16(rows, y);
            if (luma) {
                PlaceLuma16(y, half, plane, stride, tone);
            } else {
                PlaceChroma16(y, half, plane, stride, gain);
            }
            return;
        }
    }
#endif
    TransformAndPlaceScalar(corner, luma, half, plane, stride, tone, gain);
}

// ---------------------------------------------------------------------------
// Two blocks per 32-byte register (AVX2 form only): the two luma blocks of a
// unit side by side, so that every 16-lane row of the column pass is one
// 16-pixel row of the plane, and U beside V. The arithmetic is the 16-bit
// form above, lane for lane, under the same limits; a pair that leaves them
// goes through TransformAndPlace one block at a time.
// ---------------------------------------------------------------------------

#if defined(COMPRESSED_VECTOR_TRANSFORM) && IMGLIB_HAVE_AVX2
#define COMPRESSED_PAIR_TRANSFORM 1

typedef SHORT V16S __attribute__((vector_size(32)));
typedef USHORT V16U __attribute__((vector_size(32)));
typedef INT32 V8L __attribute__((vector_size(32)));
typedef UINT32 V8UL __attribute__((vector_size(32)));
typedef char V32C __attribute__((vector_size(32)));
typedef UCHAR V32B __attribute__((vector_size(32)));
typedef UCHAR V16B __attribute__((vector_size(16)));
typedef long long V2LL __attribute__((vector_size(16)));

IMGLIB_TARGET_AVX2 IMGLIB_VECTOR_INLINE V16S Splat16(LONG value)
{
    return V16S{} + (SHORT)value;
}

IMGLIB_TARGET_AVX2 IMGLIB_VECTOR_INLINE V16S Join(V8S low, V8S high)
{
    return __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

IMGLIB_TARGET_AVX2 IMGLIB_VECTOR_INLINE V16S Duplicate(V8S v)
{
    return Join(v, v);
}

IMGLIB_TARGET_AVX2 IMGLIB_VECTOR_INLINE V16S PairRowPass(V16S pairs02, V16S pairs13, int r)
{
    const V8L e = __builtin_ia32_pmaddwd256(pairs02, Duplicate(kRowVectors.Even[r]));
    const V8L o = __builtin_ia32_pmaddwd256(pairs13, Duplicate(kRowVectors.Odd[r]));
    const V8UL round = V8UL{} + (UINT32)kRowConstants[r].R;
    const V8L low = (V8L)((V8UL)e + (V8UL)o + round) >> 11;
    const V8L high = (V8L)((V8UL)e - (V8UL)o + round) >> 11;
    // In each 16-byte lane: outputs 0..3, then 7..4 turned round; the pack
    // works lane by lane, so each lane ends as its own block's eight outputs.
    return __builtin_ia32_packssdw256(low,
                                      __builtin_shufflevector(high, high, 3, 2, 1, 0, 7, 6, 5, 4));
}

#define COMPRESSED_PAIRS(v, a, b)                                                            \
    __builtin_shufflevector(v, v, a, b, a, b, a, b, a, b, a + 8, b + 8, a + 8, b + 8, a + 8, \
                            b + 8, a + 8, b + 8)

// Row pass of both blocks; false when an output is beyond `limit`.
IMGLIB_TARGET_AVX2 IMGLIB_VECTOR_INLINE bool PairRowPass16(const SHORT* first, const SHORT* second,
                                                           SHORT limit, V16S* rows)
{
    V8S a01, a23, b01, b23;
    __builtin_memcpy(&a01, first, sizeof a01);
    __builtin_memcpy(&a23, first + 8, sizeof a23);
    __builtin_memcpy(&b01, second, sizeof b01);
    __builtin_memcpy(&b23, second + 8, sizeof b23);
    const V16S c01 = Join(a01, b01), c23 = Join(a23, b23);
    rows[0] = PairRowPass(COMPRESSED_PAIRS(c01, 0, 2), COMPRESSED_PAIRS(c01, 1, 3), 0);
    rows[1] = PairRowPass(COMPRESSED_PAIRS(c01, 4, 6), COMPRESSED_PAIRS(c01, 5, 7), 1);
    rows[2] = PairRowPass(COMPRESSED_PAIRS(c23, 0, 2), COMPRESSED_PAIRS(c23, 1, 3), 2);
    rows[3] = PairRowPass(COMPRESSED_PAIRS(c23, 4, 6), COMPRESSED_PAIRS(c23, 5, 7), 3);
    // |v| > limit as one unsigned compare: v + limit beyond 2 x limit.
    const V16U span = V16U{} + (USHORT)(2 * limit);
    const V16U bias = V16U{} + (USHORT)limit;
    const V16S outside =
        (V16S)(((V16U)rows[0] + bias) > span) | (V16S)(((V16U)rows[1] + bias) > span) |
        (V16S)(((V16U)rows[2] + bias) > span) | (V16S)(((V16U)rows[3] + bias) > span);
    ULONGLONG lanes[4];
    __builtin_memcpy(lanes, &outside, sizeof lanes);
    return (lanes[0] | lanes[1] | lanes[2] | lanes[3]) == 0;
}
#undef COMPRESSED_PAIRS

COMPRESSED_DEFINE_COLUMN_PASS(IMGLIB_TARGET_AVX2, Pair, V16S, V16U, __builtin_ia32_pmulhw256)

// Row h of the tone table (entries 16h..16h+15) in both lanes.
IMGLIB_TARGET_AVX2 IMGLIB_VECTOR_INLINE V32C ToneRow(const UCHAR* tone, LONG h)
{
    V16B row;
    __builtin_memcpy(&row, tone + 16 * h, sizeof row);
#if defined(__clang__)
    return (V32C)__builtin_shufflevector((V2LL)row, (V2LL)row, 0, 1, 0, 1);
#else
    // GCC turns this one into a broadcasting load (its shuffle would not).
    return (V32C)__builtin_ia32_vbroadcastsi256((V2LL)row);
#endif
}

// The smallest and the largest of 32 bytes.
IMGLIB_TARGET_AVX2 IMGLIB_VECTOR_INLINE void ByteRange(V32B low, V32B high, LONG* smallest,
                                                       LONG* largest)
{
    V16B a =
        __builtin_shufflevector(low, low, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    V16B b = __builtin_shufflevector(low, low, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
                                     29, 30, 31);
    V16B c =
        __builtin_shufflevector(high, high, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    V16B d = __builtin_shufflevector(high, high, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
                                     29, 30, 31);
    V16B m = a < b ? a : b, x = c > d ? c : d;
    // Halve the candidates four times; lane 0 ends with the answer.
    V16B t = __builtin_shufflevector(m, m, 8, 9, 10, 11, 12, 13, 14, 15, 0, 0, 0, 0, 0, 0, 0, 0);
    m = m < t ? m : t;
    t = __builtin_shufflevector(m, m, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    m = m < t ? m : t;
    t = __builtin_shufflevector(m, m, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    m = m < t ? m : t;
    t = __builtin_shufflevector(m, m, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    m = m < t ? m : t;
    t = __builtin_shufflevector(x, x, 8, 9, 10, 11, 12, 13, 14, 15, 0, 0, 0, 0, 0, 0, 0, 0);
    x = x > t ? x : t;
    t = __builtin_shufflevector(x, x, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    x = x > t ? x : t;
    t = __builtin_shufflevector(x, x, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    x = x > t ? x : t;
    t = __builtin_shufflevector(x, x, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    x = x > t ? x : t;
    *smallest = m[0];
    *largest = x[0];
}

// tone[index] for N x 32 indices. Row h of the table (entries 16h..16h+15)
// is looked up by the low nibble for every index; going up the rows, an
// index of row h or above takes the entry, so the last one it takes is that
// of its own row. Only the rows between the smallest and the largest index
// can hold an entry wanted, so the walk covers those only (a block pair
// rarely spans more than a few rows of the table). "Row h or above" is a
// signed compare of the indices biased by 128 with 16h - 1, the mask the
// blend reads.
template <int N>
IMGLIB_TARGET_AVX2 IMGLIB_VECTOR_INLINE void ToneLookup(V32B* index, const UCHAR* tone)
{
    typedef signed char V32SC __attribute__((vector_size(32)));
    V32B smallest = index[0], largest = index[0];
    for (int n = 1; n < N; ++n) {
        smallest = smallest < index[n] ? smallest : index[n];
        largest = largest > index[n] ? largest : index[n];
    }
    LONG first, last;
    ByteRange(smallest, largest, &first, &last);
    first >>= 4;
    last >>= 4;
    V32C low[N], result[N];
    V32SC biased[N];
    const V32C firstRow = ToneRow(tone, first);
    for (int n = 0; n < N; ++n) {
        low[n] = (V32C)(index[n] & (UCHAR)0x0F);
        biased[n] = (V32SC)(index[n] ^ (UCHAR)0x80);
        result[n] = __builtin_ia32_pshufb256(firstRow, low[n]);
    }
    for (LONG h = first + 1; h <= last; ++h) {
        const V32C row = ToneRow(tone, h);
        const V32SC below = V32SC{} + (signed char)((16 * h - 1) ^ 0x80);
        for (int n = 0; n < N; ++n) {
            const V32C entry = __builtin_ia32_pshufb256(row, low[n]);
            result[n] = __builtin_ia32_pblendvb256(result[n], entry, (V32C)(biased[n] > below));
        }
    }
    for (int n = 0; n < N; ++n) index[n] = (V32B)result[n];
}

// Luma of both blocks: tone[clamp((y >> 6) + 128, 0, 255)], the clamp being
// the byte pack's saturation. Rows 2i and 2i + 1 are packed together; in
// each lane the pack leaves row 2i of that lane's block, then row 2i + 1.
IMGLIB_TARGET_AVX2 IMGLIB_VECTOR_INLINE void PairPlaceLuma16(const V16S* y, bool half, SHORT* plane,
                                                             LONG stride, const UCHAR* tone)
{
    const V16S offset = Splat16(128);
    const V32C zero{};
    if (!half) {
        V32B t[4];
        for (int i = 0; i < 4; ++i) {
            t[i] = (V32B)__builtin_ia32_packuswb256((y[2 * i] >> 6) + offset,
                                                    (y[2 * i + 1] >> 6) + offset);
        }
        ToneLookup<4>(t, tone);
        for (int i = 0; i < 4; ++i) {
            const V32C even = __builtin_shufflevector(
                (V32C)t[i], zero, 0, 32, 1, 33, 2, 34, 3, 35, 4, 36, 5, 37, 6, 38, 7, 39, 16, 48,
                17, 49, 18, 50, 19, 51, 20, 52, 21, 53, 22, 54, 23, 55);
            const V32C odd = __builtin_shufflevector(
                (V32C)t[i], zero, 8, 40, 9, 41, 10, 42, 11, 43, 12, 44, 13, 45, 14, 46, 15, 47, 24,
                56, 25, 57, 26, 58, 27, 59, 28, 60, 29, 61, 30, 62, 31, 63);
            __builtin_memcpy(plane + (2 * i) * stride, &even, sizeof even);
            __builtin_memcpy(plane + (2 * i + 1) * stride, &odd, sizeof odd);
        }
    } else {
        // Rows 0, 2, 4, 6 and the even columns of each block.
        V32B t[2];
        for (int i = 0; i < 2; ++i) {
            t[i] = (V32B)__builtin_ia32_packuswb256((y[4 * i] >> 6) + offset,
                                                    (y[4 * i + 2] >> 6) + offset);
        }
        ToneLookup<2>(t, tone);
        for (int i = 0; i < 2; ++i) {
            const V16S rows = (V16S)__builtin_shufflevector(
                (V32C)t[i], zero, 0, 32, 2, 32, 4, 32, 6, 32, 16, 32, 18, 32, 20, 32, 22, 32, 8, 32,
                10, 32, 12, 32, 14, 32, 24, 32, 26, 32, 28, 32, 30, 32);
            __builtin_memcpy(plane + (2 * i) * stride, &rows, 16);
            __builtin_memcpy(plane + (2 * i + 1) * stride, (const char*)&rows + 16, 16);
        }
    }
}

// Chroma of U (low lanes) and V (high lanes) with their own gains.
IMGLIB_TARGET_AVX2 IMGLIB_VECTOR_INLINE V16S PairChroma16(V16S first, V16S second, V16S gain)
{
    const V16S sum = (first + second) >> 6;
    const V16U high = (V16U)__builtin_ia32_pmulhw256(sum, gain);
    const V16U low = (V16U)sum * (V16U)gain;
    return (V16S)((high << 10) | (low >> 6));
}

IMGLIB_TARGET_AVX2 IMGLIB_VECTOR_INLINE void PairPlaceChroma16(const V16S* y, bool half, SHORT* u,
                                                               SHORT* v, LONG stride, LONG gainU,
                                                               LONG gainV)
{
    const V16S g = Join(Splat(gainU), Splat(gainV));
    if (!half) {
        for (int m = 0; m < 4; ++m) {
            const V16S c = PairChroma16(y[2 * m], y[2 * m + 1], g);
            __builtin_memcpy(u + m * stride, &c, 16);
            __builtin_memcpy(v + m * stride, (const char*)&c + 16, 16);
        }
    } else {
        for (int m = 0; m < 2; ++m) {
            const V16S c = PairChroma16(y[4 * m], y[4 * m + 2], g);
            const V16S even =
                __builtin_shufflevector(c, c, 0, 2, 4, 6, 8, 10, 12, 14, 0, 2, 4, 6, 8, 10, 12, 14);
            __builtin_memcpy(u + m * stride, &even, 8);
            __builtin_memcpy(v + m * stride, (const char*)&even + 8, 8);
        }
    }
}

// Both luma blocks of a unit (first at `plane`, second beside it), or U and
// V at the same place of their planes. Called, not inlined, from the block
// loop, which is built for the baseline instruction set: only these
// routines use the 32-byte registers.
IMGLIB_TARGET_AVX2 __attribute__((noinline)) void PairTransformAndPlaceLuma(const SHORT* first,
                                                                            const SHORT* second,
                                                                            bool half, SHORT* plane,
                                                                            LONG stride,
                                                                            const UCHAR* tone)
{
    V16S rows[4];
    if (PairRowPass16(first, second, kLumaRowLimit, rows)) {
        V16S y[8];
        PairColumnPass16(rows, y);
        PairPlaceLuma16(y, half, plane, stride, tone);
        return;
    }
    const LONG width = half ? 4 : 8;
    TransformAndPlace(first, true, half, plane, stride, tone, 0);
    TransformAndPlace(second, true, half, plane + width, stride, tone, 0);
}

IMGLIB_TARGET_AVX2 __attribute__((noinline)) void PairTransformAndPlaceChroma(
    const SHORT* first, const SHORT* second, bool half, SHORT* u, SHORT* v, LONG stride, LONG gainU,
    LONG gainV)
{
    V16S rows[4];
    if (GainFits16(gainU) && GainFits16(gainV) &&
        PairRowPass16(first, second, kChromaRowLimit, rows)) {
        V16S y[8];
        PairColumnPass16(rows, y);
        PairPlaceChroma16(y, half, u, v, stride, gainU, gainV);
        return;
    }
    TransformAndPlace(first, false, half, u, stride, nullptr, gainU);
    TransformAndPlace(second, false, half, v, stride, nullptr, gainV);
}

#endif

template <bool kHalf, bool kPair>
LONG DecodeFrame(SHORT* YPlane, SHORT* UPlane, SHORT* VPlane, const UCHAR* Frame,
                 SIZE_T FrameLength, FrameStatistics* Statistics, SHORT* Scratch, LONG Hue,
                 LONG SaturationFactor, const UCHAR* ToneTable)
{
    constexpr LONG lumaWidth = kHalf ? 320 : 640;
    constexpr LONG chromaWidth = lumaWidth / 2;
    constexpr LONG blockSize = kHalf ? 4 : 8;
    constexpr LONG chromaRows = kHalf ? 2 : 4;
    LONG gains[2];
    ToneHueGains(Hue, SaturationFactor, &gains[0], &gains[1]);

    USHORT lumaTable[64], chromaTable[64];
    BuildCompressedQuantTables(ByteAt(Frame, FrameLength, 1), lumaTable, chromaTable);

    SIZE_T rowStart = COMPRESSED_FRAME_HEADER_LENGTH;
    for (LONG r = 0; r < COMPRESSED_UNIT_ROWS; ++r) {
        BitReader reader = {Frame, FrameLength, rowStart, 0, 0};
        LONG predictor[3] = {0, 0, 0};
        SHORT* yRow = YPlane + r * blockSize * lumaWidth;
        SHORT* chromaRow[2] = {UPlane + r * chromaRows * chromaWidth,
                               VPlane + r * chromaRows * chromaWidth};
        SHORT* lumaDc = Scratch + COMPRESSED_DC_RECORD_LUMA + r * 80;
        SHORT* chromaDc[2] = {Scratch + COMPRESSED_DC_RECORD_U + r * 40,
                              Scratch + COMPRESSED_DC_RECORD_V + r * 40};
        for (LONG u = 0; u < COMPRESSED_UNITS_PER_ROW; ++u) {
            // Slots 0..15 zeroed by two 16-byte stores each; the spare slot
            // is written, never read.
            alignas(16) SHORT corners[4][kCornerStride];
            for (int b = 0; b < 4; ++b) {
                SHORT* corner = corners[b];
                const ULONGLONG zero[4] = {};
                __builtin_memcpy(corner, zero, sizeof zero);
                const bool luma = b < 2;
                const USHORT* table = luma ? lumaTable : chromaTable;
                const LONG difference = DecodeBlock(reader, table, corner);
                // Luma: the right block predicts from the left one, the left
                // one from the previous unit's right block.
                LONG& prediction = predictor[luma ? 0 : b - 1];
                prediction += difference;
                corner[0] = (SHORT)(prediction * table[0]);
                if (luma) {
                    lumaDc[2 * u + b] = corner[0];
                } else {
                    chromaDc[b - 2][u] = corner[0];
                }
                if constexpr (!kPair) {
                    if (luma) {
                        TransformAndPlace(corner, true, kHalf, yRow + (2 * u + b) * blockSize,
                                          lumaWidth, ToneTable, 0);
                    } else {
                        TransformAndPlace(corner, false, kHalf, chromaRow[b - 2] + u * blockSize,
                                          chromaWidth, ToneTable, gains[b - 2]);
                    }
                }
            }
#if defined(COMPRESSED_PAIR_TRANSFORM)
            if constexpr (kPair) {
                PairTransformAndPlaceLuma(corners[0], corners[1], kHalf, yRow + 2 * u * blockSize,
                                          lumaWidth, ToneTable);
                PairTransformAndPlaceChroma(
                    corners[2], corners[3], kHalf, chromaRow[0] + u * blockSize,
                    chromaRow[1] + u * blockSize, chromaWidth, gains[0], gains[1]);
            }
#endif
        }
        // Words read in this row; the marker follows the last one.
        const SIZE_T bitsRead = (reader.Position - rowStart) * 8 - (SIZE_T)reader.Count;
        const SIZE_T marker = rowStart + 2 * ((bitsRead + 15) / 16);
        if (ByteAt(Frame, FrameLength, marker) != 0xFF ||
            (ByteAt(Frame, FrameLength, marker + 1) & 0xF8) != 0xD0) {
            return 0;
        }
        rowStart = marker + 2;
    }
    ComputeCompressedFrameStatistics(Scratch, Statistics);
    return 1;
}

}  // namespace

LONG DecodeCompressedFrame(CompressedDecodeSize Size, SHORT* YPlane, SHORT* UPlane, SHORT* VPlane,
                           const UCHAR* Frame, ULONG FrameLength, FrameStatistics* Statistics,
                           SHORT* Scratch, LONG Hue, LONG SaturationFactor, const UCHAR* ToneTable)
{
    if (Size == CompressedDecodeHalfSize) {
        return DecodeFrame<true, false>(YPlane, UPlane, VPlane, Frame, FrameLength, Statistics,
                                        Scratch, Hue, SaturationFactor, ToneTable);
    }
    return DecodeFrame<false, false>(YPlane, UPlane, VPlane, Frame, FrameLength, Statistics,
                                     Scratch, Hue, SaturationFactor, ToneTable);
}

LONG DecodeCompressedFrameAvx2(CompressedDecodeSize Size, SHORT* YPlane, SHORT* UPlane,
                               SHORT* VPlane, const UCHAR* Frame, ULONG FrameLength,
                               FrameStatistics* Statistics, SHORT* Scratch, LONG Hue,
                               LONG SaturationFactor, const UCHAR* ToneTable)
{
#if defined(COMPRESSED_PAIR_TRANSFORM)
    if (Size == CompressedDecodeHalfSize) {
        return DecodeFrame<true, true>(YPlane, UPlane, VPlane, Frame, FrameLength, Statistics,
                                       Scratch, Hue, SaturationFactor, ToneTable);
    }
    return DecodeFrame<false, true>(YPlane, UPlane, VPlane, Frame, FrameLength, Statistics, Scratch,
                                    Hue, SaturationFactor, ToneTable);
#else
    return DecodeCompressedFrame(Size, YPlane, UPlane, VPlane, Frame, FrameLength, Statistics,
                                 Scratch, Hue, SaturationFactor, ToneTable);
#endif
}
