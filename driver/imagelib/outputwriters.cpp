// Output writers: three formats x four geometries, a fast row-wise form and
// the plain per-block form they are tested against.
#include "driver/imagelib/outputwriters.h"

#include "driver/imagelib/imglibsimd.h"

namespace {

// Saturates rather than wraps: -5 gives 0 and 300 gives 255. The sums reach it as LONG, so an
// out-of-range value still has its true sign and size here.
inline UCHAR Clamp255(LONG value)
{
    return (UCHAR)(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// Chroma terms of format 1, shared by the four pixels of a 2x2 block.
inline LONG BlueTerm(LONG u)
{
    // The factor is 1815/1024, about 1.772. The shift rounds toward minus infinity, so u = 100
    // gives 177 but u = -1 gives -2. Dividing by 1024 instead would round negative chroma
    // differently.
    return (1815 * u) >> 10;
}
inline LONG GreenTerm(LONG u, LONG v)
{
    // Both products are summed before the single shift. With u = v = 1 the sum 1083 gives 1, while
    // shifting each product separately would give 0. Callers subtract this term from the luma.
    return (352 * u + 731 * v) >> 10;
}
inline LONG RedTerm(LONG v)
{
    // The factor is about 1.402, with the same rounding down as the blue term: v = 100 gives 140,
    // v = -1 gives -2.
    return (1436 * v) >> 10;
}

// ===========================================================================
// Reference writers: one 2x2 block at a time, every byte placed by the
// geometry rule on its own.
// ===========================================================================

template <int kFormat, bool kMirror, bool kFlip>
VOID WriteReferenceRows(PUCHAR buffer, const SHORT* yPlane, const SHORT* uPlane,
                        const SHORT* vPlane, LONG w, LONG h, LONG firstChromaRow, LONG endChromaRow)
{
    // Chroma planes have half the width and half the height, so w and h are expected to be even;
    // the blocks cover 2 * cw columns.
    const LONG cw = w / 2, ch = h / 2;
    // Chroma row i produces picture rows 2i and 2i + 1 and nothing else, so calls with disjoint
    // row ranges write disjoint bytes and together make up the whole picture.
    for (LONG i = firstChromaRow; i < endChromaRow; ++i) {
        for (LONG j = 0; j < cw; ++j) {
            const LONG u = uPlane[i * cw + j], v = vPlane[i * cw + j];
            if (kFormat == 2) {
                // The chroma position is turned on its own half-size grid, which keeps each sample
                // with its 2x2 block. With cw = 320, mirroring moves column 0 to 319, the column
                // that covers pixels 638 and 639.
                const LONG ri = kFlip ? ch - 1 - i : i, rj = kMirror ? cw - 1 - j : j;
                // Format 2 is planar: the luma plane, then u, then v. At 640x480 u starts at byte
                // 307200 and v at 384000. Chroma samples are signed around zero, so 128 moves them
                // into byte range.
                buffer[w * h + ri * cw + rj] = Clamp255(u + 128);
                buffer[w * h + cw * ch + ri * cw + rj] = Clamp255(v + 128);
            }
            for (LONG dy = 0; dy < 2; ++dy) {
                for (LONG dx = 0; dx < 2; ++dx) {
                    const LONG y = 2 * i + dy, x = 2 * j + dx;
                    const LONG luma = yPlane[y * w + x];
                    // Only the destination is turned; the planes are read in their stored order.
                    // With w = 640, source column 0 lands in column 639.
                    const LONG ry = kFlip ? h - 1 - y : y, rx = kMirror ? w - 1 - x : x;
                    if (kFormat == 1) {
                        PUCHAR pixel = buffer + (ry * w + rx) * 3;
                        // Pixels are stored blue, green, red. The terms and the 24 are added
                        // before the one clamp; clamping in between would change results, as a sum
                        // above 255 may come back into range.
                        pixel[0] = Clamp255(luma + BlueTerm(u) + 24);
                        pixel[1] = Clamp255(luma - GreenTerm(u, v) + 24);
                        pixel[2] = Clamp255(luma + RedTerm(v) + 24);
                    } else if (kFormat == 2) {
                        buffer[ry * w + rx] = Clamp255(luma + 24);
                    } else {
                        // Two neighbouring pixels share four bytes: luma, u, luma, v. A mirrored x
                        // = 0 with w = 640 becomes rx = 639, which is pair 319 and its second
                        // luma, at byte 1278 of the row.
                        PUCHAR pair = buffer + ry * 2 * w + (rx / 2) * 4;
                        pair[(rx % 2) * 2] = Clamp255(luma + 24);
                        // Both pixels of a pair store the same two chroma bytes, and both rows of
                        // the block repeat them, since the planes hold one chroma row for two luma
                        // rows.
                        pair[1] = Clamp255(u + 128);
                        pair[3] = Clamp255(v + 128);
                    }
                }
            }
        }
    }
}

template <int kFormat, bool kMirror, bool kFlip>
VOID WriteReference(PUCHAR buffer, const SHORT* yPlane, const SHORT* uPlane, const SHORT* vPlane,
                    LONG w, LONG h)
{
    // Covers the whole picture as the chroma row range 0 to h / 2, so the full and the partial
    // form share one body.
    WriteReferenceRows<kFormat, kMirror, kFlip>(buffer, yPlane, uPlane, vPlane, w, h, 0, h / 2);
}

// ===========================================================================
// Fast writers: a row at a time, sixteen pixels per step where the vector
// unit allows, the plain loop for the remainder.
// ===========================================================================

#if defined(__SSE2__)
typedef SHORT V8S __attribute__((vector_size(16)));
typedef INT32 V4L __attribute__((vector_size(16)));
// The pack builtins yield char vectors. Bytes above 127 look negative in this type, which is
// harmless because they are only shuffled, reinterpreted and stored, with no arithmetic on them.
typedef char V16C __attribute__((vector_size(16)));

inline V8S Splat8(SHORT v)
{
    return V8S{v, v, v, v, v, v, v, v};
}

inline V8S Load8(const SHORT* p)
{
    V8S v;
    // Copying through memcpy allows any address; p + x need not be 16-byte aligned, and a plain
    // vector dereference would assume that it is.
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

inline void Store16(PUCHAR p, V16C v)
{
    __builtin_memcpy(p, &v, sizeof v);
}

inline V16C Reverse16(V16C v)
{
    return __builtin_shufflevector(v, v, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
}

// clamp(v + offset, 0, 255) for 16 samples: the saturating add keeps the sum
// on the right side of the range, the unsigned pack clamps.
inline V16C OffsetBytes(const SHORT* p, SHORT offset)
{
    const V8S o = Splat8(offset);
    // A sample of 32760 plus 24 would wrap to a negative number and pack to 0. The saturating add
    // gives 32767, which packs to 255, as Clamp255 does for the same sum.
    return __builtin_ia32_packuswb128(__builtin_ia32_paddsw128(Load8(p), o),
                                      __builtin_ia32_paddsw128(Load8(p + 8), o));
}

// Clamped bytes of 16 32-bit sums: the signed pack saturates to 16 bits
// without crossing 0 or 255, the unsigned pack clamps.
inline V16C ClampBytes(V4L a, V4L b, V4L c, V4L d)
{
    // A sum of 70000 saturates to 32767 and then to 255; merely dropping its upper half would
    // leave 4464. The packs keep the order a, b, c, d, so byte k belongs to pixel k.
    return __builtin_ia32_packuswb128(__builtin_ia32_packssdw128(a, b),
                                      __builtin_ia32_packssdw128(c, d));
}

#endif

// n samples of one plane row into bytes clamp(v + offset), in order or reversed.
template <bool kMirror>
inline void OffsetRow(PUCHAR dst, const SHORT* src, LONG n, SHORT offset)
{
    // x is shared by both loops: the plain loop goes on where the vector loop stopped, or does the
    // whole row when there is no SSE2.
    LONG x = 0;
#if defined(__SSE2__)
    for (; x + 16 <= n; x += 16) {
        const V16C bytes = OffsetBytes(src + x, offset);
        if (kMirror) {
            // The mirrored step fills the row from its end. With n = 20 the vector step writes
            // bytes 4 to 19, and the plain loop puts samples 16 to 19 into bytes 3 down to 0.
            Store16(dst + n - 16 - x, Reverse16(bytes));
        } else {
            Store16(dst + x, bytes);
        }
    }
#endif
    for (; x < n; ++x) dst[kMirror ? n - 1 - x : x] = Clamp255(src[x] + offset);
}

// One packed 4:2:2 row from a luma row and its chroma rows (w pixels).
template <bool kMirror>
inline void PackedRow(PUCHAR dst, const SHORT* y, const SHORT* u, const SHORT* v, LONG w)
{
    LONG x = 0;
#if defined(__SSE2__)
    for (; x + 16 <= w; x += 16) {
        const V16C luma = OffsetBytes(y + x, 24);
        // 8 chroma samples each, in the low half of a 16-byte pack.
        const V8S o = Splat8(128);
        // The second operand only fills the upper eight bytes of the pack. The shuffles below take
        // bytes 0 to 7 of cu and cv, so that filler never reaches the output.
        const V16C cu =
            __builtin_ia32_packuswb128(__builtin_ia32_paddsw128(Load8(u + x / 2), o), o);
        const V16C cv =
            __builtin_ia32_packuswb128(__builtin_ia32_paddsw128(Load8(v + x / 2), o), o);
        V16C first, second;
        if (!kMirror) {
            // Chroma is interleaved first as u0 v0 u1 v1; interleaving luma with it then gives the
            // packed order y0 u0 y1 v0.
            const V16C uv = __builtin_shufflevector(cu, cv, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5,
                                                    21, 6, 22, 7, 23);
            first = __builtin_shufflevector(luma, uv, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6,
                                            22, 7, 23);
            second = __builtin_shufflevector(luma, uv, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29,
                                             14, 30, 15, 31);
            Store16(dst + 2 * x, first);
            Store16(dst + 2 * x + 16, second);
        } else {
            // Reversed pixels: luma reversed, chroma pairs reversed.
            const V16C rl = Reverse16(luma);
            // The pairs are reversed but u stays ahead of v inside each: u7 v7 u6 v6. Reversing
            // the interleaved bytes as a whole would swap u and v.
            const V16C uv = __builtin_shufflevector(cu, cv, 7, 23, 6, 22, 5, 21, 4, 20, 3, 19, 2,
                                                    18, 1, 17, 0, 16);
            first = __builtin_shufflevector(rl, uv, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22,
                                            7, 23);
            second = __builtin_shufflevector(rl, uv, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29,
                                             14, 30, 15, 31);
            // Sixteen pixels take 32 bytes, so the step that starts at pixel x begins at byte 2 *
            // (w - 16 - x) of the mirrored row.
            Store16(dst + 2 * (w - 16 - x), first);
            Store16(dst + 2 * (w - 16 - x) + 16, second);
        }
    }
#endif
    // Advances by a whole pair, because two pixels share their chroma bytes; this relies on an
    // even w.
    for (; x < w; x += 2) {
        const UCHAR y0 = Clamp255(y[x] + 24), y1 = Clamp255(y[x + 1] + 24);
        const UCHAR cu = Clamp255(u[x / 2] + 128), cv = Clamp255(v[x / 2] + 128);
        // Mirroring moves the pair as a unit and then exchanges its two luma bytes, while u and v
        // keep their places. With w = 640, x = 0 the pair goes to byte 1276 and y1 comes first.
        PUCHAR pair = dst + 2 * (kMirror ? w - 2 - x : x);
        pair[0] = kMirror ? y1 : y0;
        pair[1] = cu;
        pair[2] = kMirror ? y0 : y1;
        pair[3] = cv;
    }
}

// Chroma terms of the eight chroma samples of a 16-pixel step, computed once
// for both luma rows of the step (a whole row of them would not fit a
// kernel stack frame).
constexpr LONG kTermsPerStep = 8;

// Each term already includes the luma offset of 24, and green is already negated, so every channel
// of a pixel is just luma plus term, then clamped.
struct RgbTerms {
    LONG Blue[kTermsPerStep];
    LONG Green[kTermsPerStep];
    LONG Red[kTermsPerStep];
};

// Reads exactly eight samples from u and from v; the caller must have sixteen pixels left in the
// row.
inline void ComputeRgbTerms(RgbTerms* terms, const SHORT* u, const SHORT* v)
{
    for (LONG j = 0; j < kTermsPerStep; ++j) {
        terms->Blue[j] = BlueTerm(u[j]) + 24;
        terms->Green[j] = 24 - GreenTerm(u[j], v[j]);
        terms->Red[j] = RedTerm(v[j]) + 24;
    }
}

inline void StorePixel(PUCHAR p, UCHAR b, UCHAR g, UCHAR r)
{
    p[0] = b;
    p[1] = g;
    p[2] = r;
}

#if defined(__SSE2__)
typedef SHORT V4S __attribute__((vector_size(8)));

inline V4L LoadTerms(const LONG* p)
{
    // Takes four consecutive terms as 32-bit lanes. RgbStep passes offsets 0 and 4, which stays
    // inside the eight-entry arrays.
    V4L v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

inline V4L WidenQuarter(V8S v, int quarter)
{
    // Sign-extends four of the eight samples, so negative luma keeps its value. Quarter 0 takes
    // lanes 0 to 3; any other value takes lanes 4 to 7.
    return quarter == 0 ? __builtin_convertvector(__builtin_shufflevector(v, v, 0, 1, 2, 3), V4L)
                        : __builtin_convertvector(__builtin_shufflevector(v, v, 4, 5, 6, 7), V4L);
}

// Four pixels' words (B | G << 8 | R << 16) written as 12 bytes.
inline void StoreFourPixels(PUCHAR p, V4L words)
{
    ULONGLONG q[2];
    __builtin_memcpy(q, &words, sizeof q);
    // Each 64-bit half holds two pixels, the earlier one in the low 32 bits. The first eight
    // output bytes are pixel 0, pixel 1 and the blue and green of pixel 2. The top byte of pixel
    // 1's word must be zero, or it would spill into pixel 2's blue.
    const ULONGLONG first = (q[0] & 0xFFFFFF) | ((q[0] >> 32) << 24) | (q[1] << 48);
    // The remaining four bytes are the red of pixel 2 and the whole of pixel 3. Writing exactly 12
    // bytes keeps the last group of a row from touching the bytes after it.
    const ULONG second = (ULONG)(((q[1] & 0xFFFFFF) >> 16) | ((q[1] >> 32) << 8));
    __builtin_memcpy(p, &first, 8);
    __builtin_memcpy(p + 8, &second, 4);
}
#endif

#if defined(__SSE2__)
// Sixteen RGB pixels of a row from x on, with the terms of their chroma.
template <bool kMirror>
inline void RgbStep(PUCHAR dst, const SHORT* y, const RgbTerms& t, LONG x, LONG w)
{
    // Four vectors of four pixels per channel, in source order: index 2 * half + q holds pixels 4
    // * index to 4 * index + 3 of the step.
    V4L b[4], g[4], r[4];
    for (int half = 0; half < 2; ++half) {
        const V8S luma = Load8(y + x + 8 * half);
        const LONG c = 4 * half;
        const V4L tb = LoadTerms(t.Blue + c), tg = LoadTerms(t.Green + c),
                  tr = LoadTerms(t.Red + c);
        for (int q = 0; q < 2; ++q) {
            const V4L l = WidenQuarter(luma, q);
            // Each term is doubled because two pixels share a chroma sample. Pixel 13 has half = 1
            // and q = 1, so it uses lane 2 of the terms loaded from offset 4, which is term 6,
            // equal to 13 / 2.
            const V4L db = q == 0 ? __builtin_shufflevector(tb, tb, 0, 0, 1, 1)
                                  : __builtin_shufflevector(tb, tb, 2, 2, 3, 3);
            const V4L dg = q == 0 ? __builtin_shufflevector(tg, tg, 0, 0, 1, 1)
                                  : __builtin_shufflevector(tg, tg, 2, 2, 3, 3);
            const V4L dr = q == 0 ? __builtin_shufflevector(tr, tr, 0, 0, 1, 1)
                                  : __builtin_shufflevector(tr, tr, 2, 2, 3, 3);
            // The sums need 32 bits: a large chroma sample alone can give a blue term above 58000,
            // beyond the range of a 16-bit lane.
            b[2 * half + q] = l + db;
            g[2 * half + q] = l + dg;
            r[2 * half + q] = l + dr;
        }
    }
    const V16C cb = ClampBytes(b[0], b[1], b[2], b[3]);
    const V16C cg = ClampBytes(g[0], g[1], g[2], g[3]);
    const V16C cr = ClampBytes(r[0], r[1], r[2], r[3]);
    // Supplies the zero top byte of each pixel word, which StoreFourPixels depends on.
    const V16C zero = {};
    // Bytes to 32-bit pixel words B | G << 8 | R << 16.
    const V16C bgLow =
        __builtin_shufflevector(cb, cg, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const V16C bgHigh = __builtin_shufflevector(cb, cg, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13,
                                                29, 14, 30, 15, 31);
    const V16C r0Low =
        __builtin_shufflevector(cr, zero, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const V16C r0High = __builtin_shufflevector(cr, zero, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13,
                                                29, 14, 30, 15, 31);
    V4L words[4];
    // Interleaving 16-bit units puts the blue-green pair in the low half of a word and red with
    // its zero byte in the high half. The four words vectors hold pixels 0-3, 4-7, 8-11 and 12-15.
    words[0] = (V4L)__builtin_shufflevector((V8S)bgLow, (V8S)r0Low, 0, 8, 1, 9, 2, 10, 3, 11);
    words[1] = (V4L)__builtin_shufflevector((V8S)bgLow, (V8S)r0Low, 4, 12, 5, 13, 6, 14, 7, 15);
    words[2] = (V4L)__builtin_shufflevector((V8S)bgHigh, (V8S)r0High, 0, 8, 1, 9, 2, 10, 3, 11);
    words[3] = (V4L)__builtin_shufflevector((V8S)bgHigh, (V8S)r0High, 4, 12, 5, 13, 6, 14, 7, 15);
    for (int group = 0; group < 4; ++group) {
        if (kMirror) {
            // Both the place of the group and the order within it are reversed. With w = 640 and x
            // = 0, group 0 covers output pixels 636 to 639, and source pixel 0 ends up at 639.
            StoreFourPixels(dst + 3 * (w - 4 - (x + 4 * group)),
                            __builtin_shufflevector(words[group], words[group], 3, 2, 1, 0));
        } else {
            StoreFourPixels(dst + 3 * (x + 4 * group), words[group]);
        }
    }
}
#endif

// The two RGB rows (w pixels each) of one chroma row.
template <bool kMirror>
inline void RgbRowPair(PUCHAR dst0, PUCHAR dst1, const SHORT* y0, const SHORT* y1, const SHORT* u,
                       const SHORT* v, LONG w)
{
    LONG x = 0;
#if defined(__SSE2__)
    for (; x + 16 <= w; x += 16) {
        RgbTerms terms;
        // One set of terms serves both luma rows; x is a multiple of 16 here, so x / 2 is the
        // first of the step's eight chroma samples.
        ComputeRgbTerms(&terms, u + x / 2, v + x / 2);
        RgbStep<kMirror>(dst0, y0, terms, x, w);
        RgbStep<kMirror>(dst1, y1, terms, x, w);
    }
#endif
    for (; x < w; ++x) {
        const LONG c = x / 2;
        // Must match ComputeRgbTerms exactly, otherwise the last columns of a width that is not a
        // multiple of 16 would differ in colour from the rest.
        const LONG blue = BlueTerm(u[c]) + 24, green = 24 - GreenTerm(u[c], v[c]),
                   red = RedTerm(v[c]) + 24;
        const LONG at = kMirror ? w - 1 - x : x;
        StorePixel(dst0 + 3 * at, Clamp255(y0[x] + blue), Clamp255(y0[x] + green),
                   Clamp255(y0[x] + red));
        StorePixel(dst1 + 3 * at, Clamp255(y1[x] + blue), Clamp255(y1[x] + green),
                   Clamp255(y1[x] + red));
    }
}

template <int kFormat, bool kMirror, bool kFlip>
VOID WriteFastRows(PUCHAR buffer, const SHORT* yPlane, const SHORT* uPlane, const SHORT* vPlane,
                   LONG w, LONG h, LONG firstChromaRow, LONG endChromaRow)
{
    const LONG cw = w / 2, ch = h / 2;
    for (LONG i = firstChromaRow; i < endChromaRow; ++i) {
        const SHORT* u = uPlane + i * cw;
        const SHORT* v = vPlane + i * cw;
        if (kFormat == 1) {
            // Flipping also reverses the two rows of the pair. With h = 480, chroma row 0 writes
            // its first luma row to row 479 and its second to 478.
            const LONG r0 = kFlip ? h - 1 - 2 * i : 2 * i, r1 = kFlip ? r0 - 1 : r0 + 1;
            RgbRowPair<kMirror>(buffer + r0 * 3 * w, buffer + r1 * 3 * w, yPlane + 2 * i * w,
                                yPlane + (2 * i + 1) * w, u, v, w);
        } else if (kFormat == 2) {
            for (LONG dy = 0; dy < 2; ++dy) {
                const LONG y = 2 * i + dy, ry = kFlip ? h - 1 - y : y;
                OffsetRow<kMirror>(buffer + ry * w, yPlane + y * w, w, 24);
            }
            const LONG ri = kFlip ? ch - 1 - i : i;
            // The chroma rows go through the same routine as luma, but with cw samples and offset
            // 128, so mirroring turns them within their own half-width row.
            OffsetRow<kMirror>(buffer + w * h + ri * cw, u, cw, 128);
            OffsetRow<kMirror>(buffer + w * h + cw * ch + ri * cw, v, cw, 128);
        } else {
            for (LONG dy = 0; dy < 2; ++dy) {
                const LONG y = 2 * i + dy, ry = kFlip ? h - 1 - y : y;
                // Both luma rows receive the same u and v rows, which repeats the chroma
                // vertically as the reference writer does.
                PackedRow<kMirror>(buffer + ry * 2 * w, yPlane + y * w, u, v, w);
            }
        }
    }
}

template <int kFormat, bool kMirror, bool kFlip>
VOID WriteFast(PUCHAR buffer, const SHORT* yPlane, const SHORT* uPlane, const SHORT* vPlane, LONG w,
               LONG h)
{
    WriteFastRows<kFormat, kMirror, kFlip>(buffer, yPlane, uPlane, vPlane, w, h, 0, h / 2);
}

// Indexed by format - 1, then geometry (mirror = bit 0, flip = bit 1).
PictureWriterFn* const kFastWriters[3][4] = {
    {WriteFast<1, false, false>, WriteFast<1, true, false>, WriteFast<1, false, true>,
     WriteFast<1, true, true>},
    {WriteFast<2, false, false>, WriteFast<2, true, false>, WriteFast<2, false, true>,
     WriteFast<2, true, true>},
    {WriteFast<3, false, false>, WriteFast<3, true, false>, WriteFast<3, false, true>,
     WriteFast<3, true, true>},
};

// Has the same index order as the fast table; the lookups below use one pair of indices for
// whichever table they choose.
PictureWriterFn* const kReferenceWriters[3][4] = {
    {WriteReference<1, false, false>, WriteReference<1, true, false>,
     WriteReference<1, false, true>, WriteReference<1, true, true>},
    {WriteReference<2, false, false>, WriteReference<2, true, false>,
     WriteReference<2, false, true>, WriteReference<2, true, true>},
    {WriteReference<3, false, false>, WriteReference<3, true, false>,
     WriteReference<3, false, true>, WriteReference<3, true, true>},
};

PictureRowsWriterFn* const kFastRowsWriters[3][4] = {
    {WriteFastRows<1, false, false>, WriteFastRows<1, true, false>, WriteFastRows<1, false, true>,
     WriteFastRows<1, true, true>},
    {WriteFastRows<2, false, false>, WriteFastRows<2, true, false>, WriteFastRows<2, false, true>,
     WriteFastRows<2, true, true>},
    {WriteFastRows<3, false, false>, WriteFastRows<3, true, false>, WriteFastRows<3, false, true>,
     WriteFastRows<3, true, true>},
};

PictureRowsWriterFn* const kReferenceRowsWriters[3][4] = {
    {WriteReferenceRows<1, false, false>, WriteReferenceRows<1, true, false>,
     WriteReferenceRows<1, false, true>, WriteReferenceRows<1, true, true>},
    {WriteReferenceRows<2, false, false>, WriteReferenceRows<2, true, false>,
     WriteReferenceRows<2, false, true>, WriteReferenceRows<2, true, true>},
    {WriteReferenceRows<3, false, false>, WriteReferenceRows<3, true, false>,
     WriteReferenceRows<3, false, true>, WriteReferenceRows<3, true, true>},
};

static_assert(PictureGeometryMirror == 1 && PictureGeometryFlip == 2 && PictureGeometryTurn == 3,
              "geometry codes index the writer tables: bit 0 mirror, bit 1 flip");

}  // namespace

// Scalar level gives the reference writer. For other levels the vector form is preferred, and the
// row-wise writer here stands in when the vector lookup has none for this combination.
PictureWriterFn* PictureWriterAtLevel(int Level, LONG OutputFormat, PictureGeometry Geometry)
{
    // Must come before the table lookups: format 0 would index row -1, and Geometry is an enum
    // that can carry a value outside 0 to 3 through a cast. Callers have to handle the null
    // result.
    if (OutputFormat < 1 || OutputFormat > 3 || Geometry < 0 || Geometry > 3) return nullptr;
    if (Level == ImgLibSimdScalar) return kReferenceWriters[OutputFormat - 1][Geometry];
    PictureWriterFn* vector = VectorPictureWriterFor(Level, OutputFormat, Geometry);
    return vector != nullptr ? vector : kFastWriters[OutputFormat - 1][Geometry];
}

// Makes the same choice as PictureWriterAtLevel, for writers that take a chroma row range, so a
// picture written in parts uses the same form as one written whole.
PictureRowsWriterFn* PictureRowsWriterAtLevel(int Level, LONG OutputFormat,
                                              PictureGeometry Geometry)
{
    if (OutputFormat < 1 || OutputFormat > 3 || Geometry < 0 || Geometry > 3) return nullptr;
    if (Level == ImgLibSimdScalar) return kReferenceRowsWriters[OutputFormat - 1][Geometry];
    PictureRowsWriterFn* vector = VectorPictureRowsWriterFor(Level, OutputFormat, Geometry);
    return vector != nullptr ? vector : kFastRowsWriters[OutputFormat - 1][Geometry];
}

// Returns the plain form whatever level is active, so a comparison against it does not depend on
// ImgLibForceSimdLevel.
PictureRowsWriterFn* ReferencePictureRowsWriterFor(LONG OutputFormat, PictureGeometry Geometry)
{
    if (OutputFormat < 1 || OutputFormat > 3 || Geometry < 0 || Geometry > 3) return nullptr;
    return kReferenceRowsWriters[OutputFormat - 1][Geometry];
}

PictureWriterFn* ReferencePictureWriterFor(LONG OutputFormat, PictureGeometry Geometry)
{
    if (OutputFormat < 1 || OutputFormat > 3 || Geometry < 0 || Geometry > 3) return nullptr;
    return kReferenceWriters[OutputFormat - 1][Geometry];
}

bool SelectPictureGeometry(LONG Path, LONG OutputFormat, LONG Orientation,
                           PictureGeometry* Geometry)
{
    // On refusal *Geometry is left unwritten, so the caller must check the result before using it.
    // Path is not checked: any value other than 2 is handled as the raw path.
    if (OutputFormat < 1 || OutputFormat > 3 || Orientation < 0 || Orientation > 3) return false;
    // Every pair of path and format either takes the orientation as the
    // geometry or exchanges its row order.
    static const PictureGeometry kSameRows[4] = {PictureGeometryNormal, PictureGeometryMirror,
                                                 PictureGeometryFlip, PictureGeometryTurn};
    // Each entry is the orientation with bit 1 toggled: 0 becomes 2, 1 becomes 3, and back. The
    // mirror bit is unchanged.
    static const PictureGeometry kSwappedRows[4] = {PictureGeometryFlip, PictureGeometryTurn,
                                                    PictureGeometryNormal, PictureGeometryMirror};
    // The orientation is used directly for compressed with format 1 and for raw with formats 2 and
    // 3; the other pairings swap the rows. Raw path, format 1, orientation 0 therefore gives a
    // flip.
    const bool compressed = Path == 2;
    const bool rgb = OutputFormat == 1;
    *Geometry = (compressed == rgb) ? kSameRows[Orientation] : kSwappedRows[Orientation];
    return true;
}

PictureWriterFn* SelectPictureWriter(LONG Path, LONG OutputFormat, LONG Orientation)
{
    PictureGeometry geometry;
    if (!SelectPictureGeometry(Path, OutputFormat, Orientation, &geometry)) return nullptr;
    // The format has already passed the check inside SelectPictureGeometry, and the geometry comes
    // from one of its two tables, so both are in range here.
    return PictureWriterFor(OutputFormat, geometry);
}

ULONG PictureByteCount(LONG OutputFormat, LONG Width, LONG Height)
{
    // Computed in unsigned 32-bit arithmetic with no overflow check, so the largest product,
    // pixels * 3, has to fit. For 640x480 the results are 921600, 460800 and 614400 bytes for
    // formats 1, 2 and 3.
    const ULONG pixels = (ULONG)Width * (ULONG)Height;
    switch (OutputFormat) {
        case 1:
            return pixels * 3;
        case 2:
            // Multiplies before dividing so that no half is lost early. For even dimensions this
            // equals the luma plane plus two quarter-size chroma planes, the layout the format 2
            // writers fill.
            return pixels * 3 / 2;
        case 3:
            return pixels * 2;
        default:
            // An unknown format yields 0 bytes, matching the null writer that the selection
            // functions return for it.
            return 0;
    }
}
