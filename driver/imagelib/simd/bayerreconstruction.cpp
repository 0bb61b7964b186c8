// Vector forms of the defect suppression, of the full reconstruction's
// interior cells and of the binned reconstruction's luma and interior
// chroma. They give the bytes of the plain forms in
// bayerreconstruction.cpp; the reasons they may compute more narrowly are
// stated where they do.
#include "driver/imagelib/bayerreconstruction.h"
#include "driver/imagelib/imglibsimd.h"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

using namespace imglibsimd;

// ---------------------------------------------------------------------------
// Defect suppression
// ---------------------------------------------------------------------------
//
// The plain form visits the samples in raster order and corrects in place,
// so a correction can turn a later sample into a defect. The vector form
// keeps that order and only skips work: a sample can be corrected only if it
// exceeds, by more than the threshold, its seven same-colour neighbours
// other than the west one, and at the time the plain form reaches a sample
// those seven hold exactly what a vector load before the chunk sees (the
// rows above are finished, the row below and the samples to the east are
// not yet visited). The west neighbour may already have been corrected
// within the chunk, so it is left out of the filter. Every sample that
// passes the filter is then checked and corrected in order exactly as the
// plain form does.

template <int kBytes>
struct ByteLanes;

template <>
struct ByteLanes<16> {
    typedef U8x16 V;
    static constexpr LONG kCount = 16;
};

template <>
struct ByteLanes<32> {
    typedef U8x32 V;
    static constexpr LONG kCount = 32;
};

// Unsigned saturating byte arithmetic (one instruction each on x86).
template <typename V>
IMGLIB_VECTOR_INLINE V AddSaturated(V a, V b)
{
    const V sum = a + b;
    return sum | (V)(sum < a);
}

template <typename V>
IMGLIB_VECTOR_INLINE V SubtractSaturated(V a, V b)
{
    return a > b ? a - b : V{};
}
// The plain test and correction of one sample.
inline void SuppressSample(UCHAR* row, const UCHAR* up, const UCHAR* down, LONG x, LONG threshold,
                           LONG weight)
{
    const LONG p = row[x];
    if (p - row[x - 2] <= threshold || p - row[x + 2] <= threshold || p - up[x] <= threshold ||
        p - down[x] <= threshold || p - up[x - 2] <= threshold || p - up[x + 2] <= threshold ||
        p - down[x - 2] <= threshold || p - down[x + 2] <= threshold) {
        return;
    }
    const LONG axial = up[x] + down[x] + row[x - 2] + row[x + 2];
    row[x] = static_cast<UCHAR>(p - (((4 * p - axial) * weight) >> 8));
}

template <int kBytes>
IMGLIB_VECTOR_INLINE void SuppressPlane(UCHAR* samples, LONG w, LONG h, LONG threshold, LONG weight)
{
    typedef typename ByteLanes<kBytes>::V V;
    constexpr LONG kN = ByteLanes<kBytes>::kCount;
    const V t = V{} + static_cast<UCHAR>(threshold);
    for (LONG y = 2; y <= h - 3; ++y) {
        UCHAR* row = samples + y * w;
        const UCHAR* up = row - 2 * w;
        const UCHAR* down = row + 2 * w;
        // Samples before `next` have been visited.
        LONG next = 2;
        while (next <= w - 3) {
            // The last chunk of a row overlaps the previous one; its lanes
            // before `next` are not visited again.
            const LONG start = next + kN <= w - 2 ? next : w - 2 - kN;
            // p - n > t for all seven n exactly when p > max(n) + t; with the
            // sum saturated at 255 (no p exceeds it) the test is p minus the
            // sum, saturated at 0, being nonzero.
            const V p = Load<V>(row + start);
            V largest = Max(Load<V>(row + start + 2), Load<V>(up + start));
            largest = Max(largest, Load<V>(down + start));
            largest = Max(largest, Load<V>(up + start - 2));
            largest = Max(largest, Load<V>(up + start + 2));
            largest = Max(largest, Load<V>(down + start - 2));
            largest = Max(largest, Load<V>(down + start + 2));
            const V candidates = SubtractSaturated(p, AddSaturated(largest, t));
            if (AnyNonZero(candidates)) {
                UCHAR lanes[kN];
                Store(lanes, candidates);
                for (LONG i = next - start; i < kN; ++i) {
                    if (lanes[i] != 0) SuppressSample(row, up, down, start + i, threshold, weight);
                }
            }
            next = start + kN;
        }
    }
}

void Suppress128(UCHAR* samples, LONG w, LONG h, LONG threshold, LONG weight)
{
    SuppressPlane<16>(samples, w, h, threshold, weight);
}

#if IMGLIB_HAVE_AVX2
IMGLIB_TARGET_AVX2 void SuppressAvx2(UCHAR* samples, LONG w, LONG h, LONG threshold, LONG weight)
{
    SuppressPlane<32>(samples, w, h, threshold, weight);
}
#endif

// ---------------------------------------------------------------------------
// Full reconstruction, interior cells
// ---------------------------------------------------------------------------
//
// One lane per cell. Samples are loaded as 16-bit words, which splits a row
// of the mosaic into its even (low byte) and odd (high byte) columns. All
// values up to the colour conversion are 0..1020, so 16-bit lanes are exact:
//   white balance  min((v * gain) >> 6, 255) with v <= 255 and 0 <= gain <=
//                  257, so the product stays below 65536 (unsigned lanes);
//                  the plain tables hold exactly these values
//   colour         three products of a coefficient with a 0..255 value, in
//                  32-bit lanes, exact while BayerCoefficientsFit32Bits(255)
// Luma then goes through the tone table: eight entries per gather with AVX2,
// one at a time with 16-byte vectors.

template <int kBytes>
struct CellLanes;

// S16/U16: one 16-bit lane per cell; S32: 32-bit lanes of one vector, half
// as many as cells, so the colour conversion works on two halves.
template <>
struct CellLanes<16> {
    typedef S16x8 S16;
    typedef U16x8 U16;
    typedef INT32 S32 __attribute__((vector_size(16)));
    static constexpr LONG kCount = 8;
};

template <>
struct CellLanes<32> {
    typedef S16x16 S16;
    typedef U16x16 U16;
    typedef S32x8 S32;
    static constexpr LONG kCount = 16;
};

// Two halves of the cells in 32-bit lanes. Every value widened is a
// non-negative colour (0..1020), so the halves are zero-extended. With
// 16-byte vectors the halves are cells 0..3 and 4..7; with AVX2, which
// widens within each 128-bit lane (one instruction instead of a lane
// crossing), half 0 holds cells 0..3 and 8..11 and half 1 cells 4..7 and
// 12..15, the order the signed pack of the two halves puts back.
template <typename S32>
IMGLIB_VECTOR_INLINE S32 WidenHalf(S16x8 v, int half)
{
    return half == 0 ? __builtin_convertvector(__builtin_shufflevector(v, v, 0, 1, 2, 3), S32)
                     : __builtin_convertvector(__builtin_shufflevector(v, v, 4, 5, 6, 7), S32);
}

template <typename S32>
IMGLIB_VECTOR_INLINE S32 WidenHalf(S16x16 v, int half)
{
    const S16x16 zero = {};
    return half == 0 ? (S32)__builtin_shufflevector(v, zero, 0, 16, 1, 17, 2, 18, 3, 19, 8, 24, 9,
                                                    25, 10, 26, 11, 27)
                     : (S32)__builtin_shufflevector(v, zero, 4, 20, 5, 21, 6, 22, 7, 23, 12, 28, 13,
                                                    29, 14, 30, 15, 31);
}

template <typename S16>
IMGLIB_VECTOR_INLINE S16 Abs(S16 v)
{
    return v < 0 ? -v : v;
}

// The edge-aware green rule of the plain form, lane by lane.
template <typename S16>
IMGLIB_VECTOR_INLINE S16 EdgeAwareGreen(S16 up, S16 down, S16 left, S16 right)
{
    const S16 dv = Abs(up - down);
    const S16 dh = Abs(left - right);
    const S16 flat = (up + left) >> 1;
    const S16 vertical = (left + right) >> 1;  // strong vertical gradient: across it
    const S16 horizontal = (up + down) >> 1;
    const S16 mixed = (up + down + left + right) >> 2;
    S16 g = dh - dv > 10 ? horizontal : mixed;
    g = dv - dh > 10 ? vertical : g;
    return dv + dh < 24 ? flat : g;
}

// Even column (low byte) and odd column (high byte) of each loaded word.
template <typename S16, typename U16>
IMGLIB_VECTOR_INLINE S16 EvenColumn(U16 w)
{
    return (S16)(w & 0xFF);
}

template <typename S16, typename U16>
IMGLIB_VECTOR_INLINE S16 OddColumn(U16 w)
{
    return (S16)(w >> 8);
}

// min((v * gain) >> 6, 255): the white-balance table entry of v.
template <typename S16, typename U16>
IMGLIB_VECTOR_INLINE S16 WhiteBalance(S16 v, USHORT gain)
{
    return (S16)Min((U16)((U16)v * gain) >> 6, U16{} + 255);
}

// Tone-table index of a luma sum: clamp(sum >> 17, 0, 255), from the
// shifted sum.
template <typename S32>
IMGLIB_VECTOR_INLINE S32 LumaIndex(S32 shifted)
{
    return Min(Max(shifted, S32{}), S32{} + 255);
}

// Tone lookups with AVX2: 32 entries at once by byte shuffles, instead of
// gathers (slow on several processors) or a table of 32-bit entries (1 KB of
// stack). A shuffle looks up 16 entries and gives 0 where the index byte has
// its top bit set. Tables D[k] = T[k] ^ T[k - 1] (T[k]: entries 16k..16k+15,
// T[-1] = 0) for k = 0..7 serve indices 0..127: with x = index - 16k, the
// shuffle of D[k] yields D[k][index & 15] for k <= index >> 4 and 0 after
// (x negative), so the XOR of the eight terms telescopes to T[index >> 4].
// Indices 128..255 go the same way through D[8..15] with index - 128; each
// half sees 0xFF (top bit set for every k) in place of the other half's
// indices.
#if IMGLIB_HAVE_AVX2
typedef char C8x32 __attribute__((vector_size(32)));
typedef char C8x16 __attribute__((vector_size(16)));

// Each table twice, once per 128-bit lane (the shuffle works within lanes),
// so the loops load them whole. Built by the level's entry point and passed
// down: the AVX2 loops' own frames hold their register spills.
struct ToneShuffleTables {
    UCHAR Difference[16][32];
};

VOID BuildToneShuffleTables(ToneShuffleTables* tables, const UCHAR* tone)
{
    for (LONG k = 0; k < 16; ++k) {
        for (LONG n = 0; n < 16; ++n) {
            const UCHAR previous = (k == 0 || k == 8) ? 0 : tone[16 * (k - 1) + n];
            tables->Difference[k][n] = tables->Difference[k][16 + n] =
                static_cast<UCHAR>(tone[16 * k + n] ^ previous);
        }
    }
}

IMGLIB_TARGET_AVX2 IMGLIB_VECTOR_INLINE C8x32 ToneBytes(const ToneShuffleTables& tables,
                                                        C8x32 index)
{
    const C8x32 low = index | (C8x32)(index < 0);  // indices 128..255 -> 0xFF
    const C8x32 flipped = index ^ (char)0x80;
    const C8x32 high = flipped | (C8x32)(flipped < 0);  // indices 0..127 -> 0xFF
    C8x32 result = {};
    // The steps down wrap (an index below 0 reads as 0x80 and up: a zero
    // byte from the shuffle), so they are counted in unsigned bytes.
    U8x32 x = (U8x32)low, z = (U8x32)high;
    for (int k = 0; k < 8; ++k) {
        const C8x32 dd = avx2::Load<C8x32>(tables.Difference[k]);
        const C8x32 ee = avx2::Load<C8x32>(tables.Difference[8 + k]);
        result ^= (C8x32)__builtin_ia32_pshufb256(dd, (C8x32)x) ^
                  (C8x32)__builtin_ia32_pshufb256(ee, (C8x32)z);
        x -= 16;
        z -= 16;
    }
    return result;
}

// Tone-table indices clamp(v, 0, 255) of four vectors of shifted luma sums
// as bytes: the signed pack is exact (|v| < 2^15 for a 32-bit sum shifted by
// 17) and the unsigned pack clamps. Within each 128-bit lane the bytes are
// a0..a3 b0..b3 c0..c3 d0..d3 (lane 0: lanes 0..3 of each vector, lane 1:
// lanes 4..7).
IMGLIB_TARGET_AVX2 IMGLIB_VECTOR_INLINE C8x32 PackIndices(S32x8 a, S32x8 b, S32x8 c, S32x8 d)
{
    return (C8x32)__builtin_ia32_packuswb256(__builtin_ia32_packssdw256(a, b),
                                             __builtin_ia32_packssdw256(c, d));
}
#endif
struct CellConstants {
    LONG Yr, Yg, Yb, Ur, Ug, Ub, Vr, Vg, Vb;
    USHORT RedGain, BlueGain;
};

// The coefficients spread over the 32-bit lanes, built once per plane.
template <typename S32>
struct CellCoefficients {
    explicit CellCoefficients(const CellConstants& k)
        : Yr(S32{} + k.Yr),
          Yg(S32{} + k.Yg),
          Yb(S32{} + k.Yb),
          Ur(S32{} + k.Ur),
          Ug(S32{} + k.Ug),
          Ub(S32{} + k.Ub),
          Vr(S32{} + k.Vr),
          Vg(S32{} + k.Vg),
          Vb(S32{} + k.Vb)
    {
    }
    S32 Yr, Yg, Yb, Ur, Ug, Ub, Vr, Vg, Vb;
};

// The colours of the cells of one chunk starting with the B column x, in
// 16-bit lanes (one per cell): white-balanced red and blue at the four
// sites, the greens, and the edge-aware greens.
template <typename S16>
struct CellInputs {
    S16 rb, br, rv, bv;  // red at B and G1, blue at G1 and R; red at G2, R; blue at B, G2
    S16 gb, g1, g2, gr;  // green at B, G1, G2, R
};

template <int kBytes>
IMGLIB_VECTOR_INLINE CellInputs<typename CellLanes<kBytes>::S16> FullCellInputs(
    const UCHAR* rm1, const UCHAR* r0, const UCHAR* r1, const UCHAR* r2, LONG x,
    const CellConstants& k)
{
    typedef typename CellLanes<kBytes>::S16 S16;
    typedef typename CellLanes<kBytes>::U16 U16;

    const U16 r0c = Load<U16>(r0 + x), r0l = Load<U16>(r0 + x - 2), r0r = Load<U16>(r0 + x + 2);
    const U16 rmc = Load<U16>(rm1 + x), rml = Load<U16>(rm1 + x - 2);
    const U16 r1c = Load<U16>(r1 + x), r1l = Load<U16>(r1 + x - 2), r1r = Load<U16>(r1 + x + 2);
    const U16 r2c = Load<U16>(r2 + x), r2r = Load<U16>(r2 + x + 2);
#define EVEN(w) EvenColumn<S16, U16>(w)
#define ODD(w) OddColumn<S16, U16>(w)
    const S16 b = EVEN(r0c), g1 = ODD(r0c);  // (y, x), (y, x+1)
    const S16 g2 = EVEN(r1c), r = ODD(r1c);  // (y+1, x), (y+1, x+1)
    const S16 gb = EdgeAwareGreen(EVEN(rmc), g2, ODD(r0l), g1);
    const S16 gr = EdgeAwareGreen(g1, ODD(r2c), g2, EVEN(r1r));
    const S16 redMean = (S16)((U16)(ODD(rml) + ODD(rmc) + ODD(r1l) + r) >> 2);
    const S16 blueMean = (S16)((U16)(b + EVEN(r0r) + EVEN(r2c) + EVEN(r2r)) >> 2);
#undef EVEN
#undef ODD
    return {WhiteBalance<S16, U16>(redMean, k.RedGain),
            WhiteBalance<S16, U16>(blueMean, k.BlueGain),
            WhiteBalance<S16, U16>(r, k.RedGain),
            WhiteBalance<S16, U16>(b, k.BlueGain),
            gb,
            g1,
            g2,
            gr};
}

// The sums of one half of the cells in 32-bit lanes: the luma sums of the B,
// G1, G2 and R sites and the chroma, each shifted right by 17 (the luma not
// yet clamped to a tone-table index).
template <typename S32>
struct HalfSums {
    S32 b, g1, g2, r, u, v;
};

template <typename S32, typename S16>
IMGLIB_VECTOR_INLINE HalfSums<S32> FullHalfSums(const CellInputs<S16>& in, int half,
                                                const CellCoefficients<S32>& c)
{
    const S32 wrb = WidenHalf<S32>(in.rb, half), wbr = WidenHalf<S32>(in.br, half);
    const S32 wrv = WidenHalf<S32>(in.rv, half), wbv = WidenHalf<S32>(in.bv, half);
    const S32 wgb = WidenHalf<S32>(in.gb, half), wgr = WidenHalf<S32>(in.gr, half);
    const S32 wg1 = WidenHalf<S32>(in.g1, half), wg2 = WidenHalf<S32>(in.g2, half);
    const S32 yrRb = wrb * c.Yr, yrRv = wrv * c.Yr, ybBv = wbv * c.Yb, ybBr = wbr * c.Yb;
    return {(yrRb + wgb * c.Yg + ybBv) >> 17,
            (yrRb + wg1 * c.Yg + ybBr) >> 17,
            (yrRv + wg2 * c.Yg + ybBv) >> 17,
            (yrRv + wgr * c.Yg + ybBr) >> 17,
            (wrb * c.Ur + wgb * c.Ug + wbv * c.Ub) >> 17,
            (wrv * c.Vr + wgr * c.Vg + wbr * c.Vb) >> 17};
}

// The low 16 bits of each 32-bit lane, stored.
typedef SHORT S16x4v __attribute__((vector_size(8)));

IMGLIB_VECTOR_INLINE void StoreNarrow(SHORT* p, CellLanes<16>::S32 v)
{
    Store(p, __builtin_convertvector(v, S16x4v));
}

IMGLIB_VECTOR_INLINE void StoreNarrow(SHORT* p, S32x8 v)
{
    Store(p, __builtin_convertvector(v, S16x8));
}

// Start column of each chunk of a cell row: chunks of kN cells from column 2;
// the last one overlaps the one before, and its cells are recomputed from the
// same samples into the same values. Returns false after the last chunk.
template <LONG kN>
IMGLIB_VECTOR_INLINE bool NextChunk(LONG* x, LONG lastX)
{
    if (*x + 2 * (kN - 1) >= lastX) return false;
    *x += 2 * kN;
    if (*x + 2 * (kN - 1) > lastX) *x = lastX - 2 * (kN - 1);
    return true;
}

// Not inlined into the level's entry point, whose frame holds the AVX2
// tables (every frame stays below 1 KB).
__attribute__((noinline)) void FullInterior128(SHORT* Y, SHORT* U, SHORT* V, const UCHAR* samples,
                                               LONG w, LONG h, const CellConstants& k,
                                               const UCHAR* tone)
{
    typedef CellLanes<16>::S32 S32;
    constexpr LONG kN = CellLanes<16>::kCount;
    const CellCoefficients<S32> c(k);
    const LONG cw = w / 2;
    const LONG lastX = w - 4;  // B column of the last interior cell
    for (LONG y = 2; y <= h - 4; y += 2) {
        const UCHAR* r0 = samples + y * w;
        LONG x = 2;
        do {
            const CellInputs<CellLanes<16>::S16> in =
                FullCellInputs<16>(r0 - w, r0, r0 + w, r0 + 2 * w, x, k);
            LONG luma[4][kN];
            SHORT* u = U + (y / 2) * cw + x / 2;
            SHORT* v = V + (y / 2) * cw + x / 2;
            for (int half = 0; half < 2; ++half) {
                const HalfSums<S32> sums = FullHalfSums(in, half, c);
                Store(luma[0] + half * kN / 2, LumaIndex(sums.b));
                Store(luma[1] + half * kN / 2, LumaIndex(sums.g1));
                Store(luma[2] + half * kN / 2, LumaIndex(sums.g2));
                Store(luma[3] + half * kN / 2, LumaIndex(sums.r));
                StoreNarrow(u + half * kN / 2, sums.u);
                StoreNarrow(v + half * kN / 2, sums.v);
            }
            SHORT* y0 = Y + y * w + x;
            SHORT* y1 = y0 + w;
            for (LONG i = 0; i < kN; ++i) {
                y0[2 * i] = tone[luma[0][i]];
                y0[2 * i + 1] = tone[luma[1][i]];
                y1[2 * i] = tone[luma[2][i]];
                y1[2 * i + 1] = tone[luma[3][i]];
            }
        } while (NextChunk<kN>(&x, lastX));
    }
}

#if IMGLIB_HAVE_AVX2
// The tone-mapped luma of one row of 16 cells, two sites each (B and G1, or
// G2 and R), from the sums of the two halves (WidenHalf), as 32 samples in
// row order. The bytes of PackIndices are, per 128-bit lane, the first
// site's four cells, the second's, then the next four cells of each, put in
// cell order within the lane here.
IMGLIB_TARGET_AVX2 IMGLIB_VECTOR_INLINE void StoreToneRow(SHORT* out,
                                                          const ToneShuffleTables& tables,
                                                          S32x8 firstA, S32x8 secondA, S32x8 firstB,
                                                          S32x8 secondB)
{
    const C8x32 tone = ToneBytes(tables, PackIndices(firstA, secondA, firstB, secondB));
    const U8x32 ordered = (U8x32)__builtin_shufflevector(
        tone, tone, 0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 16, 20, 17, 21, 18, 22,
        19, 23, 24, 28, 25, 29, 26, 30, 27, 31);
    const U8x16 low = __builtin_shufflevector(ordered, ordered, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                              11, 12, 13, 14, 15);
    const U8x16 high = __builtin_shufflevector(ordered, ordered, 16, 17, 18, 19, 20, 21, 22, 23, 24,
                                               25, 26, 27, 28, 29, 30, 31);
    avx2::Store(out, __builtin_convertvector(low, S16x16));
    avx2::Store(out + 16, __builtin_convertvector(high, S16x16));
}

// Chroma of the two halves, exact in 16 bits (a 32-bit sum shifted by 17),
// in cell order.
IMGLIB_TARGET_AVX2 IMGLIB_VECTOR_INLINE S16x16 ChromaOfHalves(S32x8 a, S32x8 b)
{
    return __builtin_ia32_packssdw256(a, b);
}

// The coefficients come from the caller's frame with the tables: here they
// would take stack slots of their own (the vector registers run out).
IMGLIB_TARGET_AVX2 void FullInteriorAvx2(SHORT* Y, SHORT* U, SHORT* V, const UCHAR* samples, LONG w,
                                         LONG h, const CellConstants& k,
                                         const CellCoefficients<S32x8>& c,
                                         const ToneShuffleTables& tables)
{
    typedef CellLanes<32>::S32 S32;
    constexpr LONG kN = CellLanes<32>::kCount;
    const LONG cw = w / 2;
    const LONG lastX = w - 4;
    for (LONG y = 2; y <= h - 4; y += 2) {
        const UCHAR* r0 = samples + y * w;
        LONG x = 2;
        do {
            const CellInputs<CellLanes<32>::S16> in =
                FullCellInputs<32>(r0 - w, r0, r0 + w, r0 + 2 * w, x, k);
            SHORT* y0 = Y + y * w + x;
            SHORT* u = U + (y / 2) * cw + x / 2;
            SHORT* v = V + (y / 2) * cw + x / 2;
            const HalfSums<S32> a = FullHalfSums(in, 0, c), b = FullHalfSums(in, 1, c);
            StoreToneRow(y0, tables, a.b, a.g1, b.b, b.g1);
            StoreToneRow(y0 + w, tables, a.g2, a.r, b.g2, b.r);
            avx2::Store(u, ChromaOfHalves(a.u, b.u));
            avx2::Store(v, ChromaOfHalves(a.v, b.v));
        } while (NextChunk<kN>(&x, lastX));
    }
}
// The tables and coefficients of FullInteriorAvx2, in a frame of their own.
__attribute__((noinline)) void FullInteriorAvx2Entry(SHORT* Y, SHORT* U, SHORT* V,
                                                     const UCHAR* samples, LONG w, LONG h,
                                                     const CellConstants& k, const UCHAR* tone)
{
    ToneShuffleTables tables;
    BuildToneShuffleTables(&tables, tone);
    const CellCoefficients<S32x8> coefficients(k);
    FullInteriorAvx2(Y, U, V, samples, w, h, k, coefficients, tables);
}
#endif

// ---------------------------------------------------------------------------
// Binned reconstruction: luma of every cell, interior chroma
// ---------------------------------------------------------------------------
//
// Luma: one 16-bit lane per cell, as above. Interior chroma: one 32-bit lane
// per chroma sample, whose two cells of a cell row (columns 2j+1 and 2j+2)
// are the four bytes of one 32-bit word: B G1 B G1 in the even sample row,
// G2 R G2 R in the odd one. Sums of four cells are at most 1020, so the
// colour conversion is exact while BayerCoefficientsFit32Bits(1020).

// The tone-table indices of kN cells of one cell row starting at cell j.
template <int kBytes>
IMGLIB_VECTOR_INLINE void BinnedCells(const UCHAR* top, const UCHAR* bottom, LONG j,
                                      const CellConstants& k,
                                      const CellCoefficients<typename CellLanes<kBytes>::S32>& c,
                                      typename CellLanes<kBytes>::S32 sites[2])
{
    typedef typename CellLanes<kBytes>::S16 S16;
    typedef typename CellLanes<kBytes>::U16 U16;
    typedef typename CellLanes<kBytes>::S32 S32;
    const U16 even = Load<U16>(top + 2 * j), odd = Load<U16>(bottom + 2 * j);
    const S16 blue = EvenColumn<S16, U16>(even), g1 = OddColumn<S16, U16>(even);
    const S16 g2 = EvenColumn<S16, U16>(odd), red = OddColumn<S16, U16>(odd);
    const S16 rv = WhiteBalance<S16, U16>(red, k.RedGain);
    const S16 bv = WhiteBalance<S16, U16>(blue, k.BlueGain);
    const S16 g = (g1 + g2) >> 1;
    for (int half = 0; half < 2; ++half) {
        sites[half] = (WidenHalf<S32>(rv, half) * c.Yr + WidenHalf<S32>(g, half) * c.Yg +
                       WidenHalf<S32>(bv, half) * c.Yb) >>
                      17;
    }
}

// Byte n of every 32-bit lane.
template <typename S32>
IMGLIB_VECTOR_INLINE S32 LaneByte(S32 w, int n)
{
    return (w >> (8 * n)) & 0xFF;
}

template <typename S32>
IMGLIB_VECTOR_INLINE S32 WhiteBalance32(S32 v, LONG gain)
{
    return Min((v * gain) >> 6, S32{} + 255);
}

// Interior chroma samples of one chroma row: `upper` and `lower` point at
// the even sample rows of cell rows 2i-1 and 2i, at the sample column 4j+2
// of the first chroma sample of the chunk.
template <typename S32>
IMGLIB_VECTOR_INLINE void BinnedChroma(const UCHAR* upper, const UCHAR* lower, LONG w,
                                       const CellConstants& k, const CellCoefficients<S32>& c,
                                       SHORT* u, SHORT* v)
{
    const S32 ta = Load<S32>(upper), ba = Load<S32>(upper + w);
    const S32 tb = Load<S32>(lower), bb = Load<S32>(lower + w);
    const LONG redGain = k.RedGain, blueGain = k.BlueGain;
    const S32 red =
        WhiteBalance32(LaneByte(ba, 1), redGain) + WhiteBalance32(LaneByte(ba, 3), redGain) +
        WhiteBalance32(LaneByte(bb, 1), redGain) + WhiteBalance32(LaneByte(bb, 3), redGain);
    const S32 blue =
        WhiteBalance32(LaneByte(ta, 0), blueGain) + WhiteBalance32(LaneByte(ta, 2), blueGain) +
        WhiteBalance32(LaneByte(tb, 0), blueGain) + WhiteBalance32(LaneByte(tb, 2), blueGain);
    const S32 green =
        ((LaneByte(ta, 1) + LaneByte(ba, 0)) >> 1) + ((LaneByte(ta, 3) + LaneByte(ba, 2)) >> 1) +
        ((LaneByte(tb, 1) + LaneByte(bb, 0)) >> 1) + ((LaneByte(tb, 3) + LaneByte(bb, 2)) >> 1);
    StoreNarrow(u, (red * c.Ur + green * c.Ug + blue * c.Ub) >> 19);
    StoreNarrow(v, (red * c.Vr + green * c.Vg + blue * c.Vb) >> 19);
}

// Chunk starts over `count` items from `first`, kN at a time, the last chunk
// overlapping the one before (recomputing into the same values).
template <LONG kN>
IMGLIB_VECTOR_INLINE bool NextRun(LONG* at, LONG first, LONG count)
{
    const LONG last = first + count - kN;
    if (*at >= last) return false;
    *at += kN;
    if (*at > last) *at = last;
    return true;
}

template <int kBytes>
IMGLIB_VECTOR_INLINE void BinnedInteriorChroma(
    SHORT* U, SHORT* V, const UCHAR* samples, LONG w, LONG h, const CellConstants& k,
    const CellCoefficients<typename CellLanes<kBytes>::S32>& c)
{
    constexpr LONG kC = kBytes / 4;
    const LONG chromaRows = h / 4, chromaColumns = w / 4;
    for (LONG i = 1; i <= chromaRows - 2; ++i) {
        const UCHAR* upper = samples + 2 * (2 * i - 1) * w + 2;
        const UCHAR* lower = samples + 4 * i * w + 2;
        LONG j = 1;
        do {
            BinnedChroma(upper + 4 * j, lower + 4 * j, w, k, c, U + i * chromaColumns + j,
                         V + i * chromaColumns + j);
        } while (NextRun<kC>(&j, 1, chromaColumns - 2));
    }
}

__attribute__((noinline)) void Binned128(SHORT* Y, SHORT* U, SHORT* V, const UCHAR* samples, LONG w,
                                         LONG h, const CellConstants& k, const UCHAR* tone)
{
    typedef CellLanes<16>::S32 S32;
    constexpr LONG kN = CellLanes<16>::kCount;
    const CellCoefficients<S32> c(k);
    const LONG cellColumns = w / 2;
    for (LONG i = 0; i < h / 2; ++i) {
        const UCHAR* top = samples + 2 * i * w;
        SHORT* y = Y + i * cellColumns;
        LONG j = 0;
        do {
            S32 sites[2];
            BinnedCells<16>(top, top + w, j, k, c, sites);
            LONG luma[kN];
            Store(luma, LumaIndex(sites[0]));
            Store(luma + kN / 2, LumaIndex(sites[1]));
            for (LONG n = 0; n < kN; ++n) y[j + n] = tone[luma[n]];
        } while (NextRun<kN>(&j, 0, cellColumns));
    }
    BinnedInteriorChroma<16>(U, V, samples, w, h, k, c);
}

#if IMGLIB_HAVE_AVX2
IMGLIB_TARGET_AVX2 void BinnedAvx2(SHORT* Y, SHORT* U, SHORT* V, const UCHAR* samples, LONG w,
                                   LONG h, const CellConstants& k, const ToneShuffleTables& tables)
{
    typedef CellLanes<32>::S32 S32;
    constexpr LONG kN = CellLanes<32>::kCount;
    const CellCoefficients<S32> c(k);
    const LONG cellColumns = w / 2;
    for (LONG i = 0; i < h / 2; ++i) {
        const UCHAR* top = samples + 2 * i * w;
        SHORT* y = Y + i * cellColumns;
        LONG j = 0;
        do {
            S32 sites[2];
            BinnedCells<32>(top, top + w, j, k, c, sites);
            // Bytes of PackIndices: cells 0..7 twice in lane 0, cells 8..15
            // twice in lane 1 (the halves of WidenHalf).
            const C8x32 luma =
                ToneBytes(tables, PackIndices(sites[0], sites[1], sites[0], sites[1]));
            const U8x16 ordered = (U8x16)__builtin_shufflevector(luma, luma, 0, 1, 2, 3, 4, 5, 6, 7,
                                                                 16, 17, 18, 19, 20, 21, 22, 23);
            avx2::Store(y + j, __builtin_convertvector(ordered, S16x16));
        } while (NextRun<kN>(&j, 0, cellColumns));
    }
    BinnedInteriorChroma<32>(U, V, samples, w, h, k, c);
}
#endif

CellConstants ConstantsOf(const BayerColourCoefficients& c, LONG redGain, LONG blueGain)
{
    return {c.Yr,
            c.Yg,
            c.Yb,
            c.Ur,
            c.Ug,
            c.Ub,
            c.Vr,
            c.Vg,
            c.Vb,
            static_cast<USHORT>(redGain),
            static_cast<USHORT>(blueGain)};
}

bool LevelUsable(int level)
{
    return level >= ImgLibSimdVector128 && ImgLibSimdLevelSupported((ImgLibSimdLevel)level);
}

}  // namespace

bool SuppressDefectsVector(int Level, UCHAR* Samples, LONG Width, LONG Height, LONG Threshold,
                           LONG Weight)
{
    if (!LevelUsable(Level) || Threshold < 0 || Threshold > 255) return false;
    const LONG lanes = Level == ImgLibSimdAvx2 ? 32 : 16;
    if (Width - 4 < lanes || Height < 5) return false;
#if IMGLIB_HAVE_AVX2
    if (Level == ImgLibSimdAvx2) {
        SuppressAvx2(Samples, Width, Height, Threshold, Weight);
        return true;
    }
#endif
    Suppress128(Samples, Width, Height, Threshold, Weight);
    return true;
}

bool ReconstructFullInteriorVector(int Level, SHORT* Y, SHORT* U, SHORT* V, const UCHAR* Samples,
                                   LONG Width, LONG Height,
                                   const BayerColourCoefficients* Coefficients,
                                   const UCHAR* ToneTable, LONG RedGain, LONG BlueGain)
{
    if (!LevelUsable(Level)) return false;
    const LONG cells = Level == ImgLibSimdAvx2 ? 16 : 8;
    if ((Width & 1) != 0 || (Height & 1) != 0 || Height < 6 || (Width - 4) / 2 < cells)
        return false;
    if (RedGain < 0 || RedGain > 257 || BlueGain < 0 || BlueGain > 257) return false;
    if (!BayerCoefficientsFit32Bits(Coefficients, 255)) return false;
    const BayerColourCoefficients& c = *Coefficients;
    const CellConstants k = {c.Yr,
                             c.Yg,
                             c.Yb,
                             c.Ur,
                             c.Ug,
                             c.Ub,
                             c.Vr,
                             c.Vg,
                             c.Vb,
                             static_cast<USHORT>(RedGain),
                             static_cast<USHORT>(BlueGain)};
#if IMGLIB_HAVE_AVX2
    if (Level == ImgLibSimdAvx2) {
        FullInteriorAvx2Entry(Y, U, V, Samples, Width, Height, k, ToneTable);
        return true;
    }
#endif
    FullInterior128(Y, U, V, Samples, Width, Height, k, ToneTable);
    return true;
}

bool ReconstructBinnedVector(int Level, SHORT* Y, SHORT* U, SHORT* V, const UCHAR* Samples,
                             LONG Width, LONG Height, const BayerColourCoefficients* Coefficients,
                             const UCHAR* ToneTable, LONG RedGain, LONG BlueGain)
{
    if (!LevelUsable(Level)) return false;
    const LONG cells = Level == ImgLibSimdAvx2 ? 16 : 8;
    const LONG chromaLanes = Level == ImgLibSimdAvx2 ? 8 : 4;
    if ((Width & 3) != 0 || (Height & 3) != 0 || Width / 2 < cells || Width / 4 - 2 < chromaLanes ||
        Height < 12) {
        return false;
    }
    if (RedGain < 0 || RedGain > 257 || BlueGain < 0 || BlueGain > 257) return false;
    if (!BayerCoefficientsFit32Bits(Coefficients, 1020)) return false;
    const CellConstants k = ConstantsOf(*Coefficients, RedGain, BlueGain);
#if IMGLIB_HAVE_AVX2
    if (Level == ImgLibSimdAvx2) {
        ToneShuffleTables tables;
        BuildToneShuffleTables(&tables, ToneTable);
        BinnedAvx2(Y, U, V, Samples, Width, Height, k, tables);
        return true;
    }
#endif
    Binned128(Y, U, V, Samples, Width, Height, k, ToneTable);
    return true;
}
