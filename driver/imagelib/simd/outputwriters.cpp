// AVX2 forms of the output writers (32 pixels per step for the YUV formats,
// 16 for RGB). They give the bytes of the plain writers in outputwriters.cpp:
//   Y and U/V bytes  clamp(v + offset, 0, 255) is clamp(v, -offset, 255 -
//                    offset) + offset, exact for any 16-bit sample
//   RGB              in 16-bit lanes when the pair of luma rows and the chroma
//                    row hold samples in -4096..4095: the chroma terms are
//                    then within +-7300 (formed in 32 bits, as the plain
//                    writer does) and luma + term + 24 within 16 bits; rows
//                    with other samples are written pixel by pixel with the
//                    plain arithmetic
#include "driver/imagelib/outputwriters.h"
#include "driver/imagelib/imglibsimd.h"

#pragma GCC diagnostic ignored "-Wpsabi"

#if IMGLIB_HAVE_AVX2

namespace {

using imglibsimd::S16x16;
using imglibsimd::S16x8;
using imglibsimd::S32x8;
using imglibsimd::U16x16;
using imglibsimd::U8x16;
using imglibsimd::U8x32;
using namespace imglibsimd::avx2;

#define AVX2_INLINE IMGLIB_TARGET_AVX2 IMGLIB_VECTOR_INLINE

inline UCHAR Clamp255(LONG value)
{
    return static_cast<UCHAR>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

AVX2_INLINE U8x32 Reverse32(U8x32 v)
{
    return __builtin_shufflevector(v, v, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                                   16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
}

typedef char C8x16 __attribute__((vector_size(16)));
typedef char C8x32 __attribute__((vector_size(32)));
typedef long long I64x4 __attribute__((vector_size(32)));

// The bytes clamp(a, 0, 255) then clamp(b, 0, 255), in order: the unsigned
// pack saturates exactly so, but works within 128-bit halves, which the
// 64-bit permutation puts back in order.
AVX2_INLINE U8x32 PackBytes(S16x16 a, S16x16 b)
{
    const C8x32 packed = __builtin_ia32_packuswb256(a, b);
    return (U8x32)__builtin_ia32_permdi256((I64x4)packed, 0xD8);
}

// clamp(v + offset, 0, 255) of 32 samples: the saturating add keeps the sum
// on the right side of the range, the pack clamps.
AVX2_INLINE U8x32 OffsetBytes32(const SHORT* p, SHORT offset)
{
    const S16x16 o = S16x16{} + offset;
    return PackBytes(__builtin_ia32_paddsw256(Load<S16x16>(p), o),
                     __builtin_ia32_paddsw256(Load<S16x16>(p + 16), o));
}

// n samples into bytes clamp(v + offset), in order or reversed.
template <bool kMirror>
AVX2_INLINE void OffsetRow(PUCHAR dst, const SHORT* src, LONG n, SHORT offset)
{
    LONG x = 0;
    // The last step overlaps the one before and rewrites the same bytes.
    for (; n >= 32; x += 32) {
        if (x + 32 > n) x = n - 32;
        const U8x32 bytes = OffsetBytes32(src + x, offset);
        if (kMirror) {
            Store(dst + n - 32 - x, Reverse32(bytes));
        } else {
            Store(dst + x, bytes);
        }
        if (x + 32 == n) {
            x = n;
            break;
        }
    }
    for (; x < n; ++x) dst[kMirror ? n - 1 - x : x] = Clamp255(src[x] + offset);
}

// One packed 4:2:2 row (w pixels) from a luma row and its chroma rows.
template <bool kMirror>
AVX2_INLINE void PackedRow(PUCHAR dst, const SHORT* y, const SHORT* u, const SHORT* v, LONG w)
{
    LONG x = 0;
    // The last step overlaps the one before (w is even, so it starts on a
    // pair) and rewrites the same bytes.
    for (; w >= 32; x += 32) {
        if (x + 32 > w) x = w - 32;
        U8x32 luma = OffsetBytes32(y + x, 24);
        const S16x16 o = S16x16{} + 128;
        // U of the 16 pairs, then their V.
        U8x32 chroma = PackBytes(__builtin_ia32_paddsw256(Load<S16x16>(u + x / 2), o),
                                 __builtin_ia32_paddsw256(Load<S16x16>(v + x / 2), o));
        if (kMirror) {
            // Reversed pixels: luma reversed, so each pair's two samples swap;
            // chroma pairs reversed.
            luma = Reverse32(luma);
            chroma = __builtin_shufflevector(chroma, chroma, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5,
                                             4, 3, 2, 1, 0, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22,
                                             21, 20, 19, 18, 17, 16);
        }
        const U8x32 uv = __builtin_shufflevector(chroma, chroma, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20,
                                                 5, 21, 6, 22, 7, 23, 8, 24, 9, 25, 10, 26, 11, 27,
                                                 12, 28, 13, 29, 14, 30, 15, 31);
        const U8x32 first = __builtin_shufflevector(luma, uv, 0, 32, 1, 33, 2, 34, 3, 35, 4, 36, 5,
                                                    37, 6, 38, 7, 39, 8, 40, 9, 41, 10, 42, 11, 43,
                                                    12, 44, 13, 45, 14, 46, 15, 47);
        const U8x32 second = __builtin_shufflevector(luma, uv, 16, 48, 17, 49, 18, 50, 19, 51, 20,
                                                     52, 21, 53, 22, 54, 23, 55, 24, 56, 25, 57, 26,
                                                     58, 27, 59, 28, 60, 29, 61, 30, 62, 31, 63);
        PUCHAR out = dst + 2 * (kMirror ? w - 32 - x : x);
        Store(out, first);
        Store(out + 32, second);
        if (x + 32 == w) {
            x = w;
            break;
        }
    }
    for (; x < w; x += 2) {
        const UCHAR y0 = Clamp255(y[x] + 24), y1 = Clamp255(y[x + 1] + 24);
        PUCHAR pair = dst + 2 * (kMirror ? w - 2 - x : x);
        pair[0] = kMirror ? y1 : y0;
        pair[1] = Clamp255(u[x / 2] + 128);
        pair[2] = kMirror ? y0 : y1;
        pair[3] = Clamp255(v[x / 2] + 128);
    }
}

// The chroma bytes of 32 pixels laid out for the byte unpacks of
// PackedPairs: dwords u0-3 v0-3 u8-11 v8-11 | u4-7 v4-7 u12-15 v12-15 of the
// in-lane pack, then each dword pair interleaved U V.
AVX2_INLINE U8x32 PairedChroma32(const SHORT* u, const SHORT* v)
{
    const S16x16 o = S16x16{} + 128;
    const C8x32 packed = __builtin_ia32_packuswb256(__builtin_ia32_paddsw256(Load<S16x16>(u), o),
                                                    __builtin_ia32_paddsw256(Load<S16x16>(v), o));
    const S32x8 order = __builtin_ia32_permvarsi256((S32x8)packed, S32x8{0, 2, 4, 6, 1, 3, 5, 7});
    return __builtin_shufflevector((U8x32)order, (U8x32)order, 0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13,
                                   10, 14, 11, 15, 16, 20, 17, 21, 18, 22, 19, 23, 24, 28, 25, 29,
                                   26, 30, 27, 31);
}

// 64 bytes (32 pixels) of one packed row from 32 luma samples and the
// chroma of PairedChroma32. The in-lane luma pack holds y0-7 y16-23 |
// y8-15 y24-31, so the low unpack gives pixels 0-15 and the high one
// pixels 16-31, both in order, without a lane crossing.
AVX2_INLINE void PackedStep(PUCHAR out, const SHORT* y, U8x32 chroma)
{
    const S16x16 o = S16x16{} + 24;
    const U8x32 luma =
        (U8x32)__builtin_ia32_packuswb256(__builtin_ia32_paddsw256(Load<S16x16>(y), o),
                                          __builtin_ia32_paddsw256(Load<S16x16>(y + 16), o));
    Store(out, __builtin_shufflevector(luma, chroma, 0, 32, 1, 33, 2, 34, 3, 35, 4, 36, 5, 37, 6,
                                       38, 7, 39, 16, 48, 17, 49, 18, 50, 19, 51, 20, 52, 21, 53,
                                       22, 54, 23, 55));
    Store(out + 32, __builtin_shufflevector(luma, chroma, 8, 40, 9, 41, 10, 42, 11, 43, 12, 44, 13,
                                            45, 14, 46, 15, 47, 24, 56, 25, 57, 26, 58, 27, 59, 28,
                                            60, 29, 61, 30, 62, 31, 63));
}

// The two packed rows of one chroma row, in order (no mirror): the chroma of
// each step is formed once for both rows.
AVX2_INLINE void PackedPairs(PUCHAR dst0, PUCHAR dst1, const SHORT* y0, const SHORT* y1,
                             const SHORT* u, const SHORT* v, LONG w)
{
    LONG x = 0;
    // The last step overlaps the one before (w is even, so it starts on a
    // pair) and rewrites the same bytes.
    for (; w >= 32; x += 32) {
        if (x + 32 > w) x = w - 32;
        const U8x32 chroma = PairedChroma32(u + x / 2, v + x / 2);
        PackedStep(dst0 + 2 * x, y0 + x, chroma);
        PackedStep(dst1 + 2 * x, y1 + x, chroma);
        if (x + 32 == w) {
            x = w;
            break;
        }
    }
    for (; x < w; x += 2) {
        const UCHAR cu = Clamp255(u[x / 2] + 128), cv = Clamp255(v[x / 2] + 128);
        const SHORT* rows[2] = {y0, y1};
        PUCHAR outs[2] = {dst0, dst1};
        for (int r = 0; r < 2; ++r) {
            PUCHAR pair = outs[r] + 2 * x;
            pair[0] = Clamp255(rows[r][x] + 24);
            pair[1] = cu;
            pair[2] = Clamp255(rows[r][x + 1] + 24);
            pair[3] = cv;
        }
    }
}

// ---------------------------------------------------------------------------
// RGB
// ---------------------------------------------------------------------------

AVX2_INLINE bool SafeRow(const SHORT* row, LONG n)
{
    U16x16 outside = U16x16{};
    LONG x = 0;
    for (; x + 16 <= n; x += 16) outside |= (Load<U16x16>(row + x) + 4096) >> 13;
    bool any = AnyNonZero(outside);
    for (; x < n; ++x) any |= row[x] < -4096 || row[x] > 4095;
    return !any;
}

// The chroma terms of 16 chroma samples in 16-bit lanes, formed in 32 bits
// as the plain writer does: ((1815 U) >> 10) + 24, 24 - ((352 U + 731 V) >>
// 10) and ((1436 V) >> 10) + 24. Each product or pair of products is one
// multiply-add of interleaved (U, V) pairs; within the range of the 16-bit
// form the terms lie within +-7300, so the signed packs are exact and put
// the two interleaved halves back in order.
struct RgbTerms16 {
    S16x16 Blue, Green, Red;
};

AVX2_INLINE S16x16 Term(S16x16 uvLow, S16x16 uvHigh, SHORT ku, SHORT kv)
{
    const S16x16 k = {ku, kv, ku, kv, ku, kv, ku, kv, ku, kv, ku, kv, ku, kv, ku, kv};
    const S32x8 low = __builtin_ia32_pmaddwd256(uvLow, k) >> 10;
    const S32x8 high = __builtin_ia32_pmaddwd256(uvHigh, k) >> 10;
    return __builtin_ia32_packssdw256(low, high);
}

AVX2_INLINE RgbTerms16 ComputeTerms(const SHORT* u, const SHORT* v)
{
    const S16x16 cu = Load<S16x16>(u), cv = Load<S16x16>(v);
    // (U, V) pairs of samples 0..3 and 8..11, then of 4..7 and 12..15.
    const S16x16 uvLow =
        __builtin_shufflevector(cu, cv, 0, 16, 1, 17, 2, 18, 3, 19, 8, 24, 9, 25, 10, 26, 11, 27);
    const S16x16 uvHigh =
        __builtin_shufflevector(cu, cv, 4, 20, 5, 21, 6, 22, 7, 23, 12, 28, 13, 29, 14, 30, 15, 31);
    return {Term(uvLow, uvHigh, 1815, 0) + 24, 24 - Term(uvLow, uvHigh, 352, 731),
            Term(uvLow, uvHigh, 0, 1436) + 24};
}

// Byte masks of the BGR interleave of 16 pixels: chunk k (bytes 16k ..
// 16k + 15 of the 48) takes its byte j from pixel (16k + j) / 3 of channel
// (16k + j) % 3 (0 B, 1 G, 2 R); Z (0x80) clears the bytes of the other two
// channels. Indexed by channel, then chunk.
#define Z 0x80
// clang-format off
const UCHAR kBgrMasks[3][3][16] = {
    {
        { 0,  Z,  Z,  1,  Z,  Z,  2,  Z,  Z,  3,  Z,  Z,  4,  Z,  Z,  5},
        { Z,  Z,  6,  Z,  Z,  7,  Z,  Z,  8,  Z,  Z,  9,  Z,  Z, 10,  Z},
        { Z, 11,  Z,  Z, 12,  Z,  Z, 13,  Z,  Z, 14,  Z,  Z, 15,  Z,  Z},
    },
    {
        { Z,  0,  Z,  Z,  1,  Z,  Z,  2,  Z,  Z,  3,  Z,  Z,  4,  Z,  Z},
        { 5,  Z,  Z,  6,  Z,  Z,  7,  Z,  Z,  8,  Z,  Z,  9,  Z,  Z, 10},
        { Z,  Z, 11,  Z,  Z, 12,  Z,  Z, 13,  Z,  Z, 14,  Z,  Z, 15,  Z},
    },
    {
        { Z,  Z,  0,  Z,  Z,  1,  Z,  Z,  2,  Z,  Z,  3,  Z,  Z,  4,  Z},
        { Z,  5,  Z,  Z,  6,  Z,  Z,  7,  Z,  Z,  8,  Z,  Z,  9,  Z,  Z},
        {10,  Z,  Z, 11,  Z,  Z, 12,  Z,  Z, 13,  Z,  Z, 14,  Z,  Z, 15},
    },
};
// clang-format on
#undef Z

// A mask of kBgrMasks in both 128-bit lanes.
AVX2_INLINE C8x32 BgrMask(int channel, int chunk)
{
    const C8x16 m = Load<C8x16>(kBgrMasks[channel][chunk]);
    return __builtin_shufflevector(m, m, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1,
                                   2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

// The bytes clamp(luma + term) of one channel for 32 pixels in order. The
// terms are doubled within 128-bit lanes (pixels 0..7 and 16..23, then 8..15
// and 24..31), the luma loaded to match, and the unsigned pack clamps and
// restores the order.
AVX2_INLINE C8x32 Channel(S16x16 lumaLow, S16x16 lumaHigh, S16x16 t)
{
    const S16x16 low =
        __builtin_shufflevector(t, t, 0, 0, 1, 1, 2, 2, 3, 3, 8, 8, 9, 9, 10, 10, 11, 11);
    const S16x16 high =
        __builtin_shufflevector(t, t, 4, 4, 5, 5, 6, 6, 7, 7, 12, 12, 13, 13, 14, 14, 15, 15);
    return __builtin_ia32_packuswb256(lumaLow + low, lumaHigh + high);
}

// Two 16-byte halves of 16 samples each in one 32-byte vector.
AVX2_INLINE S16x16 Halves(const SHORT* low, const SHORT* high)
{
    return __builtin_shufflevector(Load<S16x8>(low), Load<S16x8>(high), 0, 1, 2, 3, 4, 5, 6, 7, 8,
                                   9, 10, 11, 12, 13, 14, 15);
}

AVX2_INLINE C8x32 Reverse32Bytes(C8x32 v)
{
    return __builtin_shufflevector(v, v, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                                   16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
}

// 32 pixels of one row from x on (96 bytes), with the terms of their chroma.
template <bool kMirror>
AVX2_INLINE void RgbStep(PUCHAR dst, const SHORT* y, const RgbTerms16& t, LONG x, LONG w)
{
    const S16x16 lumaLow = Halves(y + x, y + x + 16), lumaHigh = Halves(y + x + 8, y + x + 24);
    C8x32 b = Channel(lumaLow, lumaHigh, t.Blue);
    C8x32 g = Channel(lumaLow, lumaHigh, t.Green);
    C8x32 r = Channel(lumaLow, lumaHigh, t.Red);
    if (kMirror) {
        b = Reverse32Bytes(b);
        g = Reverse32Bytes(g);
        r = Reverse32Bytes(r);
    }
    // Lane 0 holds pixels 0..15, lane 1 pixels 16..31: 48 bytes each.
    PUCHAR out = dst + 3 * (kMirror ? w - 32 - x : x);
    for (int k = 0; k < 3; ++k) {
        const C8x32 chunk = (C8x32)__builtin_ia32_pshufb256(b, BgrMask(0, k)) |
                            (C8x32)__builtin_ia32_pshufb256(g, BgrMask(1, k)) |
                            (C8x32)__builtin_ia32_pshufb256(r, BgrMask(2, k));
        Store(out + 16 * k, __builtin_shufflevector(chunk, chunk, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                                    11, 12, 13, 14, 15));
        Store(out + 48 + 16 * k, __builtin_shufflevector(chunk, chunk, 16, 17, 18, 19, 20, 21, 22,
                                                         23, 24, 25, 26, 27, 28, 29, 30, 31));
    }
}

// The two rows of one chroma row, each step's terms formed once for both.
template <bool kMirror>
AVX2_INLINE void RgbRowPair(PUCHAR dst0, PUCHAR dst1, const SHORT* y0, const SHORT* y1,
                            const SHORT* u, const SHORT* v, LONG w)
{
    LONG x = 0;
    // The last step overlaps the one before (on a pair: w is even) and
    // rewrites the same bytes.
    for (; w >= 32; x += 32) {
        if (x + 32 > w) x = w - 32;
        const RgbTerms16 t = ComputeTerms(u + x / 2, v + x / 2);
        RgbStep<kMirror>(dst0, y0, t, x, w);
        RgbStep<kMirror>(dst1, y1, t, x, w);
        if (x + 32 == w) {
            x = w;
            break;
        }
    }
    for (; x < w; ++x) {
        const LONG c = x / 2, cu = u[c], cv = v[c];
        const LONG blue = ((1815 * cu) >> 10) + 24, green = 24 - ((352 * cu + 731 * cv) >> 10),
                   red = ((1436 * cv) >> 10) + 24;
        const LONG at = 3 * (kMirror ? w - 1 - x : x);
        dst0[at] = Clamp255(y0[x] + blue);
        dst0[at + 1] = Clamp255(y0[x] + green);
        dst0[at + 2] = Clamp255(y0[x] + red);
        dst1[at] = Clamp255(y1[x] + blue);
        dst1[at + 1] = Clamp255(y1[x] + green);
        dst1[at + 2] = Clamp255(y1[x] + red);
    }
}

// A row of pixels with the plain 32-bit arithmetic, for rows outside the
// range of the 16-bit form.
template <bool kMirror>
inline void RgbRowPlain(PUCHAR dst, const SHORT* y, const SHORT* u, const SHORT* v, LONG w)
{
    for (LONG x = 0; x < w; ++x) {
        const LONG luma = y[x], cu = u[x / 2], cv = v[x / 2];
        PUCHAR pixel = dst + 3 * (kMirror ? w - 1 - x : x);
        pixel[0] = Clamp255(luma + ((1815 * cu) >> 10) + 24);
        pixel[1] = Clamp255(luma - ((352 * cu + 731 * cv) >> 10) + 24);
        pixel[2] = Clamp255(luma + ((1436 * cv) >> 10) + 24);
    }
}

template <int kFormat, bool kMirror, bool kFlip>
IMGLIB_TARGET_AVX2 VOID WriteAvx2Rows(PUCHAR buffer, const SHORT* yPlane, const SHORT* uPlane,
                                      const SHORT* vPlane, LONG w, LONG h, LONG firstChromaRow,
                                      LONG endChromaRow)
{
    const LONG cw = w / 2, ch = h / 2;
    for (LONG i = firstChromaRow; i < endChromaRow; ++i) {
        const SHORT* u = uPlane + i * cw;
        const SHORT* v = vPlane + i * cw;
        if (kFormat == 1) {
            const SHORT* rows[2] = {yPlane + 2 * i * w, yPlane + (2 * i + 1) * w};
            const bool safe =
                SafeRow(u, cw) && SafeRow(v, cw) && SafeRow(rows[0], w) && SafeRow(rows[1], w);
            const LONG r0 = kFlip ? h - 1 - 2 * i : 2 * i, r1 = kFlip ? r0 - 1 : r0 + 1;
            if (safe) {
                RgbRowPair<kMirror>(buffer + r0 * 3 * w, buffer + r1 * 3 * w, rows[0], rows[1], u,
                                    v, w);
            } else {
                RgbRowPlain<kMirror>(buffer + r0 * 3 * w, rows[0], u, v, w);
                RgbRowPlain<kMirror>(buffer + r1 * 3 * w, rows[1], u, v, w);
            }
        } else if (kFormat == 2) {
            for (LONG dy = 0; dy < 2; ++dy) {
                const LONG y = 2 * i + dy, ry = kFlip ? h - 1 - y : y;
                OffsetRow<kMirror>(buffer + ry * w, yPlane + y * w, w, 24);
            }
            const LONG ri = kFlip ? ch - 1 - i : i;
            OffsetRow<kMirror>(buffer + w * h + ri * cw, u, cw, 128);
            OffsetRow<kMirror>(buffer + w * h + cw * ch + ri * cw, v, cw, 128);
        } else if (!kMirror) {
            const LONG r0 = kFlip ? h - 1 - 2 * i : 2 * i, r1 = kFlip ? r0 - 1 : r0 + 1;
            PackedPairs(buffer + r0 * 2 * w, buffer + r1 * 2 * w, yPlane + 2 * i * w,
                        yPlane + (2 * i + 1) * w, u, v, w);
        } else {
            for (LONG dy = 0; dy < 2; ++dy) {
                const LONG y = 2 * i + dy, ry = kFlip ? h - 1 - y : y;
                PackedRow<kMirror>(buffer + ry * 2 * w, yPlane + y * w, u, v, w);
            }
        }
    }
}

template <int kFormat, bool kMirror, bool kFlip>
IMGLIB_TARGET_AVX2 VOID WriteAvx2(PUCHAR buffer, const SHORT* yPlane, const SHORT* uPlane,
                                  const SHORT* vPlane, LONG w, LONG h)
{
    WriteAvx2Rows<kFormat, kMirror, kFlip>(buffer, yPlane, uPlane, vPlane, w, h, 0, h / 2);
}

PictureRowsWriterFn* const kAvx2RowsWriters[3][4] = {
    {WriteAvx2Rows<1, false, false>, WriteAvx2Rows<1, true, false>, WriteAvx2Rows<1, false, true>,
     WriteAvx2Rows<1, true, true>},
    {WriteAvx2Rows<2, false, false>, WriteAvx2Rows<2, true, false>, WriteAvx2Rows<2, false, true>,
     WriteAvx2Rows<2, true, true>},
    {WriteAvx2Rows<3, false, false>, WriteAvx2Rows<3, true, false>, WriteAvx2Rows<3, false, true>,
     WriteAvx2Rows<3, true, true>},
};

// Indexed by format - 1, then geometry (mirror = bit 0, flip = bit 1).
PictureWriterFn* const kAvx2Writers[3][4] = {
    {WriteAvx2<1, false, false>, WriteAvx2<1, true, false>, WriteAvx2<1, false, true>,
     WriteAvx2<1, true, true>},
    {WriteAvx2<2, false, false>, WriteAvx2<2, true, false>, WriteAvx2<2, false, true>,
     WriteAvx2<2, true, true>},
    {WriteAvx2<3, false, false>, WriteAvx2<3, true, false>, WriteAvx2<3, false, true>,
     WriteAvx2<3, true, true>},
};

}  // namespace

#endif  // IMGLIB_HAVE_AVX2

PictureWriterFn* VectorPictureWriterFor(int Level, LONG OutputFormat, PictureGeometry Geometry)
{
    if (OutputFormat < 1 || OutputFormat > 3 || Geometry < 0 || Geometry > 3) return nullptr;
#if IMGLIB_HAVE_AVX2
    if (Level == ImgLibSimdAvx2 && ImgLibSimdLevelSupported(ImgLibSimdAvx2))
        return kAvx2Writers[OutputFormat - 1][Geometry];
#endif
    (void)Level;
    return nullptr;
}

PictureRowsWriterFn* VectorPictureRowsWriterFor(int Level, LONG OutputFormat,
                                                PictureGeometry Geometry)
{
    if (OutputFormat < 1 || OutputFormat > 3 || Geometry < 0 || Geometry > 3) return nullptr;
#if IMGLIB_HAVE_AVX2
    if (Level == ImgLibSimdAvx2 && ImgLibSimdLevelSupported(ImgLibSimdAvx2))
        return kAvx2RowsWriters[OutputFormat - 1][Geometry];
#endif
    (void)Level;
    return nullptr;
}
