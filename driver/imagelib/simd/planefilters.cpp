// Vector forms of the luma sharpening (plain: lumasharpening.cpp) and the
// chroma smoothing (plain: chromasmoothing.cpp).
//
// Both filters are computed in 16-bit lanes. That is exact only while the
// sums cannot leave 16 bits, so every output row is first checked: when all
// source rows it reads hold samples in the range below, the row is done in
// vectors; otherwise it is done sample by sample exactly as the plain form
// does.
//   sharpening  0..255 (luma after the tone table always is): near - far is
//               then within +-1020, so (near - far) >> 2 needs no clamp to
//               +-255; the cored difference is within +-253 and, with
//               |strength| <= 128, its product with the strength within
//               +-32384
//   smoothing   -4096..4095 (chroma is a few hundred either side of 0): 4m
//               and the diagonal sum in -16384..16380, their difference in
//               -32764..32764; with weight 32 the weighted shift ((x * 32) >>
//               8) is x >> 3
// The last vector of a row overlaps the one before it rather than leaving a
// scalar tail; source and destination never overlap, so recomputing a
// sample writes the same value.
#include "driver/imagelib/planefilters.h"
#include "driver/imagelib/imglibsimd.h"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

using namespace imglibsimd;

// Lane types of one vector width.
template <int kBytes>
struct Lanes;

template <>
struct Lanes<16> {
    typedef S16x8 S16;
    typedef U16x8 U16;
    static constexpr LONG kCount = 8;
};

template <>
struct Lanes<32> {
    typedef S16x16 S16;
    typedef U16x16 U16;
    static constexpr LONG kCount = 16;
};

// True when every sample of the row lies in kLow..kLow + 2^kBits - 1: v - kLow,
// taken as unsigned, then has no bit at kBits or above.
template <int kBytes, LONG kLow, int kBits>
IMGLIB_VECTOR_INLINE bool RowInRange(const SHORT* row, LONG n)
{
    typedef typename Lanes<kBytes>::U16 U16;
    constexpr LONG kN = Lanes<kBytes>::kCount;
    constexpr LONG kHigh = kLow + (1 << kBits) - 1;
    U16 outside = U16{};
    LONG x = 0;
    for (; x + kN <= n; x += kN) {
        outside |= (Load<U16>(row + x) - static_cast<USHORT>(kLow)) >> kBits;
    }
    bool any = AnyNonZero(outside);
    for (; x < n; ++x) any |= row[x] < kLow || row[x] > kHigh;
    return !any;
}

// ---------------------------------------------------------------------------
// Sharpening
// ---------------------------------------------------------------------------

constexpr LONG kMaxDifference = 255;

// One row exactly as the plain form computes it.
void SharpenRowPlain(const SHORT* in, SHORT* out, LONG w, LONG strength, LONG threshold,
                     const LONG* far)
{
    for (LONG x = 2; x <= w - 3; ++x) {
        const SHORT* p = in + x;
        const LONG nearSum = p[-w] + p[w] + p[-1] + p[1];
        const LONG farSum = p[far[0]] + p[far[1]] + p[far[2]] + p[far[3]];
        LONG d = (nearSum - farSum) >> 2;
        if (d > kMaxDifference) d = kMaxDifference;
        if (d < -kMaxDifference) d = -kMaxDifference;
        out[x] = static_cast<SHORT>(p[0] + SharpenResponse(d, strength, threshold));
    }
}

// out = p + ((k * cored((near - far) >> 2)) >> 5) for one vector of samples.
template <typename V>
IMGLIB_VECTOR_INLINE V SharpenedSamples(V p, V nearSum, V farSum, V strength, V threshold)
{
    const V d = (nearSum - farSum) >> 2;
    // d - T above T, d + T below -T, 0 between: d minus d clamped to +-T.
    const V cored = d - Min(Max(d, -threshold), threshold);
    return p + ((cored * strength) >> 5);
}

// Rows y and y + 1 at once (`p` at row y), sharing the loads of the rows
// both read.
template <int kBytes, SharpenKernel kKernel>
IMGLIB_VECTOR_INLINE void SharpenChunkPair(const SHORT* p, SHORT* out, LONG w, LONG strength,
                                           LONG threshold)
{
    typedef typename Lanes<kBytes>::S16 V;
    const V k = V{} + static_cast<SHORT>(strength);
    const V t = V{} + static_cast<SHORT>(threshold);
    const SHORT* q = p + w;  // row y + 1
    const V p0 = Load<V>(p), q0 = Load<V>(q);
    const V up = Load<V>(p - w), down = Load<V>(q + w);  // rows y - 1, y + 2
    const V nearP = up + q0 + Load<V>(p - 1) + Load<V>(p + 1);
    const V nearQ = p0 + down + Load<V>(q - 1) + Load<V>(q + 1);
    V farP, farQ;
    if (kKernel == SharpenAxial) {
        farP = Load<V>(p - 2 * w) + down + Load<V>(p - 2) + Load<V>(p + 2);
        farQ = up + Load<V>(q + 2 * w) + Load<V>(q - 2) + Load<V>(q + 2);
    } else {
        const SHORT* upRow = p - w;
        const SHORT* downRow = q + w;
        farP = Load<V>(p - 2 * w - 2) + Load<V>(p - 2 * w + 2) + Load<V>(downRow - 2) +
               Load<V>(downRow + 2);
        farQ = Load<V>(upRow - 2) + Load<V>(upRow + 2) + Load<V>(q + 2 * w - 2) +
               Load<V>(q + 2 * w + 2);
    }
    Store(out, SharpenedSamples(p0, nearP, farP, k, t));
    Store(out + w, SharpenedSamples(q0, nearQ, farQ, k, t));
}

// Row y alone.
template <int kBytes, SharpenKernel kKernel>
IMGLIB_VECTOR_INLINE void SharpenChunk(const SHORT* p, SHORT* out, LONG w, LONG strength,
                                       LONG threshold)
{
    typedef typename Lanes<kBytes>::S16 V;
    const V nearSum = Load<V>(p - w) + Load<V>(p + w) + Load<V>(p - 1) + Load<V>(p + 1);
    V farSum;
    if (kKernel == SharpenAxial) {
        farSum = Load<V>(p - 2 * w) + Load<V>(p + 2 * w) + Load<V>(p - 2) + Load<V>(p + 2);
    } else {
        farSum = Load<V>(p - 2 * w - 2) + Load<V>(p - 2 * w + 2) + Load<V>(p + 2 * w - 2) +
                 Load<V>(p + 2 * w + 2);
    }
    Store(out, SharpenedSamples(Load<V>(p), nearSum, farSum, V{} + static_cast<SHORT>(strength),
                                V{} + static_cast<SHORT>(threshold)));
}

// The interior samples of one row (or of rows y and y + 1), the last vector
// overlapping the one before.
template <int kBytes, SharpenKernel kKernel, bool kPair>
IMGLIB_VECTOR_INLINE void SharpenVectorRow(const SHORT* in, SHORT* out, LONG w, LONG strength,
                                           LONG threshold)
{
    constexpr LONG kN = Lanes<kBytes>::kCount;
    LONG x = 2;
    for (;; x += kN) {
        if (x + kN > w - 2) x = w - 2 - kN;
        if (kPair) {
            SharpenChunkPair<kBytes, kKernel>(in + x, out + x, w, strength, threshold);
        } else {
            SharpenChunk<kBytes, kKernel>(in + x, out + x, w, strength, threshold);
        }
        if (x + kN >= w - 2) break;
    }
}

// Output rows first .. end - 1.
template <int kBytes, SharpenKernel kKernel>
IMGLIB_VECTOR_INLINE void SharpenPlane(const SHORT* source, SHORT* destination, LONG w, LONG h,
                                       LONG first, LONG end, LONG strength, LONG threshold,
                                       const LONG* far)
{
    // The two outermost rows at either end are copied.
    for (LONG row = first; row < end && row < 2; ++row)
        __builtin_memcpy(destination + row * w, source + row * w, w * sizeof(SHORT));
    for (LONG row = first > h - 2 ? first : h - 2; row < end; ++row)
        __builtin_memcpy(destination + row * w, source + row * w, w * sizeof(SHORT));
    LONG y = first > 2 ? first : 2;
    const LONG interiorEnd = end < h - 2 ? end : h - 2;
    // Bit j: row y - 2 + j holds a sample outside 0..255. Every row is
    // checked once, when it first enters the window of rows y - 2 .. y + 3.
    ULONG unsafe = 0;
    LONG nextRow = y - 2;  // first row not checked yet
    while (y < interiorEnd) {
        for (; nextRow <= y + 3 && nextRow < h; ++nextRow) {
            if (!RowInRange<kBytes, 0, 8>(source + nextRow * w, w))
                unsafe |= 1u << (nextRow - (y - 2));
        }
        const SHORT* in = source + y * w;
        SHORT* out = destination + y * w;
        // Two rows read rows y - 2 .. y + 3 and need the second row to be
        // one of the interior rows asked for; one row reads rows y - 2 .. y + 2.
        const bool pair = y + 1 < interiorEnd && (unsafe & 0x3F) == 0;
        const LONG rows = pair ? 2 : 1;
        if (pair) {
            SharpenVectorRow<kBytes, kKernel, true>(in, out, w, strength, threshold);
        } else if ((unsafe & 0x1F) == 0) {
            SharpenVectorRow<kBytes, kKernel, false>(in, out, w, strength, threshold);
        } else {
            SharpenRowPlain(in, out, w, strength, threshold, far);
        }
        for (LONG r = 0; r < rows; ++r) {
            out[r * w] = in[r * w];
            out[r * w + 1] = in[r * w + 1];
            out[r * w + w - 2] = in[r * w + w - 2];
            out[r * w + w - 1] = in[r * w + w - 1];
        }
        y += rows;
        unsafe >>= rows;
    }
}

template <int kBytes>
IMGLIB_VECTOR_INLINE void SharpenAnyKernel(const SHORT* source, SHORT* destination, LONG w, LONG h,
                                           LONG first, LONG end, LONG strength, LONG threshold,
                                           SharpenKernel kernel, const LONG* far)
{
    if (kernel == SharpenAxial) {
        SharpenPlane<kBytes, SharpenAxial>(source, destination, w, h, first, end, strength,
                                           threshold, far);
    } else {
        SharpenPlane<kBytes, SharpenAxialDiagonal>(source, destination, w, h, first, end, strength,
                                                   threshold, far);
    }
}

void Sharpen128(const SHORT* source, SHORT* destination, LONG w, LONG h, LONG first, LONG end,
                LONG strength, LONG threshold, SharpenKernel kernel, const LONG* far)
{
    SharpenAnyKernel<16>(source, destination, w, h, first, end, strength, threshold, kernel, far);
}

#if IMGLIB_HAVE_AVX2
IMGLIB_TARGET_AVX2 void SharpenAvx2(const SHORT* source, SHORT* destination, LONG w, LONG h,
                                    LONG first, LONG end, LONG strength, LONG threshold,
                                    SharpenKernel kernel, const LONG* far)
{
    SharpenAnyKernel<32>(source, destination, w, h, first, end, strength, threshold, kernel, far);
}
#endif

// ---------------------------------------------------------------------------
// Smoothing (weight 32)
// ---------------------------------------------------------------------------

void SmoothRowPlain(const SHORT* in, SHORT* out, LONG w)
{
    for (LONG x = 1; x <= w - 2; ++x) {
        const SHORT* p = in + x;
        const LONG m = p[0];
        const LONG diagonal = p[-w - 1] + p[-w + 1] + p[w - 1] + p[w + 1];
        out[x] = static_cast<SHORT>(m - (((4 * m - diagonal) * 32) >> 8));
    }
}

template <int kBytes>
IMGLIB_VECTOR_INLINE void SmoothChunk(const SHORT* p, SHORT* out, LONG w)
{
    typedef typename Lanes<kBytes>::S16 V;
    const V m = Load<V>(p);
    const V diagonal =
        Load<V>(p - w - 1) + Load<V>(p - w + 1) + Load<V>(p + w - 1) + Load<V>(p + w + 1);
    Store(out, m - (((m << 2) - diagonal) >> 3));
}

// Output rows first .. end - 1.
template <int kBytes>
IMGLIB_VECTOR_INLINE void SmoothPlane(const SHORT* source, SHORT* destination, LONG w, LONG h,
                                      LONG first, LONG end)
{
    constexpr LONG kN = Lanes<kBytes>::kCount;
    // The outermost rows are copied.
    if (first == 0 && end > 0) __builtin_memcpy(destination, source, w * sizeof(SHORT));
    if (end == h && first <= h - 1 && h > 1)
        __builtin_memcpy(destination + (h - 1) * w, source + (h - 1) * w, w * sizeof(SHORT));
    const LONG start = first > 1 ? first : 1;
    const LONG interiorEnd = end < h - 1 ? end : h - 1;
    if (start >= interiorEnd) return;
    // Bit j: row y - 1 + j is outside the safe range.
    ULONG unsafe = 0;
    for (LONG j = 0; j < 2; ++j)
        if (!RowInRange<kBytes, -4096, 13>(source + (start - 1 + j) * w, w)) unsafe |= 1u << j;
    for (LONG y = start; y < interiorEnd; ++y) {
        if (!RowInRange<kBytes, -4096, 13>(source + (y + 1) * w, w)) unsafe |= 1u << 2;
        const SHORT* in = source + y * w;
        SHORT* out = destination + y * w;
        out[0] = in[0];
        if (unsafe == 0) {
            LONG x = 1;
            for (; x + kN <= w - 1; x += kN) SmoothChunk<kBytes>(in + x, out + x, w);
            if (x < w - 1) {
                x = w - 1 - kN;
                SmoothChunk<kBytes>(in + x, out + x, w);
            }
        } else {
            SmoothRowPlain(in, out, w);
        }
        out[w - 1] = in[w - 1];
        unsafe >>= 1;
    }
}

void Smooth128(const SHORT* source, SHORT* destination, LONG w, LONG h, LONG first, LONG end)
{
    SmoothPlane<16>(source, destination, w, h, first, end);
}

#if IMGLIB_HAVE_AVX2
IMGLIB_TARGET_AVX2 void SmoothAvx2(const SHORT* source, SHORT* destination, LONG w, LONG h,
                                   LONG first, LONG end)
{
    SmoothPlane<32>(source, destination, w, h, first, end);
}
#endif

LONG LaneCount(int level)
{
    return level == ImgLibSimdAvx2 ? 16 : 8;
}

}  // namespace

bool SharpenLumaRowsVector(int Level, const SHORT* Source, SHORT* Destination, LONG Width,
                           LONG Height, LONG FirstRow, LONG EndRow, LONG Strength, LONG Threshold,
                           SharpenKernel Kernel)
{
    if (Level < ImgLibSimdVector128 || !ImgLibSimdLevelSupported((ImgLibSimdLevel)Level))
        return false;
    if (Strength < -128 || Strength > 128 || Threshold < 0 || Threshold > kMaxDifference)
        return false;
    if (Height < 5 || Width - 4 < LaneCount(Level)) return false;
    if (FirstRow < 0 || EndRow > Height || FirstRow >= EndRow) return FirstRow == EndRow;

    const LONG w = Width;
    const LONG axial[4] = {-2 * w, 2 * w, -2, 2};
    const LONG diagonal[4] = {-2 * w - 2, -2 * w + 2, 2 * w - 2, 2 * w + 2};
    const LONG* far = Kernel == SharpenAxial ? axial : diagonal;
#if IMGLIB_HAVE_AVX2
    if (Level == ImgLibSimdAvx2) {
        SharpenAvx2(Source, Destination, Width, Height, FirstRow, EndRow, Strength, Threshold,
                    Kernel, far);
        return true;
    }
#endif
    Sharpen128(Source, Destination, Width, Height, FirstRow, EndRow, Strength, Threshold, Kernel,
               far);
    return true;
}

bool SharpenLumaVector(int Level, const SHORT* Source, SHORT* Destination, LONG Width, LONG Height,
                       LONG Strength, LONG Threshold, SharpenKernel Kernel)
{
    return SharpenLumaRowsVector(Level, Source, Destination, Width, Height, 0, Height, Strength,
                                 Threshold, Kernel);
}

bool SmoothChromaRowsVector(int Level, const SHORT* Source, SHORT* Destination, LONG Width,
                            LONG Height, LONG FirstRow, LONG EndRow, LONG Weight)
{
    if (Level < ImgLibSimdVector128 || !ImgLibSimdLevelSupported((ImgLibSimdLevel)Level))
        return false;
    if (Weight != 32 || Height < 3 || Width - 2 < LaneCount(Level)) return false;
    if (FirstRow < 0 || EndRow > Height || FirstRow >= EndRow) return FirstRow == EndRow;
#if IMGLIB_HAVE_AVX2
    if (Level == ImgLibSimdAvx2) {
        SmoothAvx2(Source, Destination, Width, Height, FirstRow, EndRow);
        return true;
    }
#endif
    Smooth128(Source, Destination, Width, Height, FirstRow, EndRow);
    return true;
}

bool SmoothChromaVector(int Level, const SHORT* Source, SHORT* Destination, LONG Width, LONG Height,
                        LONG Weight)
{
    return SmoothChromaRowsVector(Level, Source, Destination, Width, Height, 0, Height, Weight);
}
