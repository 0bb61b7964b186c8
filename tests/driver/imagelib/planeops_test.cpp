// Resampling, sharpening, chroma smoothing and blank pictures on small
// synthetic planes, checked against the weights written out independently.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "driver/imagelib/blankpicture.h"
#include "driver/imagelib/imglib.h"
#include "driver/imagelib/planefilters.h"
#include "driver/imagelib/resample.h"

namespace imglibtest {
namespace {

using Plane = std::vector<SHORT>;

// Planes here are row-major with no padding, so width doubles as the stride. Both bounds are
// inclusive, and a fixed seed repeats the same samples on each run.
Plane RandomPlane(int width, int height, int low, int high, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(low, high);
    Plane plane(static_cast<size_t>(width) * height);
    for (SHORT& s : plane) s = static_cast<SHORT>(dist(rng));
    return plane;
}

// ---------------------------------------------------------------------------
// Resampling
// ---------------------------------------------------------------------------

// The 16 outputs of one group, spelled out position by position.
void ExpectGroup(const Plane& src, int stride, int col, int row, const SHORT* out, int outStride)
{
    // Reads relative to the group's top-left sample. A group advances by 3 source samples but
    // reads offsets 0 to 3, so its last row and column belong to the next group, and the source
    // must extend one sample past the final group.
    auto s = [&](int r, int c) { return static_cast<int>(src[(row + r) * stride + col + c]); };
    // Row weights: position 0 = s0; 3/4 = (s0 + 3 s1)/4; 3/2 = (s1 + s2)/2; 9/4 = (3 s2 + s3)/4.
    struct Tap {
        // One output position as a weighted pair: sample indexes i0 and i1, weights w0 and w1, and
        // den as the sum of the weights. den has to stay a power of two, because the division
        // below is done by shifting.
        int i0, w0, i1, w1, den;
    };
    const Tap taps[4] = {{0, 1, 0, 0, 1}, {0, 1, 1, 3, 4}, {1, 1, 2, 1, 2}, {2, 3, 3, 1, 4}};
    for (int py = 0; py < 4; ++py) {
        for (int px = 0; px < 4; ++px) {
            const Tap& ty = taps[py];
            const Tap& tx = taps[px];
            // The products are summed at full precision and truncated once at the end. Rounding
            // after the horizontal pass and again after the vertical one could give a lower
            // result.
            const int sum = ty.w0 * (tx.w0 * s(ty.i0, tx.i0) + tx.w1 * s(ty.i0, tx.i1)) +
                            ty.w1 * (tx.w0 * s(ty.i1, tx.i0) + tx.w1 * s(ty.i1, tx.i1));
            int shift = 0;
            // Counts log2 of the combined denominator: 4 * 2 = 8 gives a shift of 3, and 1 * 1
            // gives 0.
            for (int d = ty.den * tx.den; d > 1; d >>= 1) ++shift;
            EXPECT_EQ(out[py * outStride + px], sum >> shift) << "position " << py << "," << px;
        }
    }
}

TEST(Resample, UpscaleWeightsAndWindow)
{
    const Plane y = RandomPlane(320, 240, 0, 255, 1);
    Plane out(352 * 288);
    // 88 by 72 groups read 264x216 samples and write 352x288. The offsets centre that window in
    // the source: (320 - 264) / 2 = 28 and (240 - 216) / 2 = 12.
    UpscaleWindow(y.data(), 320, 28, 12, 88, 72, out.data());
    // The worked example: (3/4, 3/4) = (s00 + 3 s01 + 3 s10 + 9 s11) >> 4.
    auto s = [&](int r, int c) { return static_cast<int>(y[(12 + r) * 320 + 28 + c]); };
    EXPECT_EQ(out[1 * 352 + 1], (s(0, 0) + 3 * s(0, 1) + 3 * s(1, 0) + 9 * s(1, 1)) >> 4);
    EXPECT_EQ(out[0], s(0, 0)) << "the window starts at column 28, row 12";
    // First group, an interior group and the last group (whose fourth samples
    // are the first of the group beyond the window).
    ExpectGroup(y, 320, 28, 12, out.data(), 352);
    // Group n starts at source offset 3n and output offset 4n, so group (40, 30) reads from column
    // 148, row 102 and writes from column 160, row 120.
    ExpectGroup(y, 320, 28 + 3 * 40, 12 + 3 * 30, out.data() + 4 * 30 * 352 + 4 * 40, 352);
    ExpectGroup(y, 320, 28 + 3 * 87, 12 + 3 * 71, out.data() + 4 * 71 * 352 + 4 * 87, 352);
}

TEST(Resample, UpscaleOfSignedChromaShiftsArithmetically)
{
    const Plane u = RandomPlane(160, 120, -128, 127, 2);
    Plane out(176 * 144);
    // The chroma window is half the luma one in both directions: 44 * 3 = 132 columns centred in
    // 160 leave 14, and 36 * 3 = 108 rows centred in 120 leave 6.
    UpscaleWindow(u.data(), 160, 14, 6, 44, 36, out.data());
    // Negative sums make the rounding direction visible: -5 >> 2 is -2, while -5 / 4 would be -1.
    ExpectGroup(u, 160, 14, 6, out.data(), 176);
    ExpectGroup(u, 160, 14 + 3 * 43, 6 + 3 * 35, out.data() + 4 * 35 * 176 + 4 * 43, 176);
}

TEST(Resample, ReduceSumsQuadrantsOfTheTruncatedUpscale)
{
    // The low bound of -40 brings in negative sums, so both truncations are also exercised below
    // zero.
    const Plane y = RandomPlane(320, 240, -40, 255, 3);
    Plane up(352 * 288), reduced(176 * 144);
    UpscaleWindow(y.data(), 320, 28, 12, 88, 72, up.data());
    ReduceWindow(y.data(), 320, 28, 12, 88, 72, reduced.data());
    for (int r = 0; r < 144; ++r) {
        for (int c = 0; c < 176; ++c) {
            // The reduction must match averaging outputs that are already truncated. With s00 = 1
            // and its three neighbours 3, the upscale gives 1, 2, 2, 2 and 7 >> 2 = 1, whereas the
            // unrounded values sum to 8.875 and would give 2.
            const int sum = up[2 * r * 352 + 2 * c] + up[2 * r * 352 + 2 * c + 1] +
                            up[(2 * r + 1) * 352 + 2 * c] + up[(2 * r + 1) * 352 + 2 * c + 1];
            ASSERT_EQ(reduced[r * 176 + c], sum >> 2) << r << "," << c;
        }
    }
}

TEST(Resample, HalveAveragesEach2x2BlockWithoutRounding)
{
    // The lower left block sums to -3 and must give -1, which tells an arithmetic shift from a
    // division that would give 0.
    Plane src = {0,  1,  2, 3,  //
                 0,  0,  3, 3,  //
                 -1, -2, 9, 9,  //
                 0,  0,  9, 10};
    Plane out(4);
    HalvePlane(src.data(), 4, 4, out.data());
    EXPECT_EQ(out, (Plane{0, 2, -1, 9}));  // 1>>2 = 0, 11>>2 = 2, -3>>2 = -1, 37>>2 = 9
}

TEST(Resample, PlaneSetConversionsCoverWholeOutputs)
{
    const Plane y = RandomPlane(320, 240, 0, 255, 4);
    const Plane u = RandomPlane(160, 120, -100, 100, 5);
    const Plane v = RandomPlane(160, 120, -100, 100, 6);
    // The luma source holds no negative values, so a leftover -1 in oy can't pass for a computed
    // sample.
    Plane oy(352 * 288, -1), ou(176 * 144, -1), ov(176 * 144, -1);
    UpscaleTo352x288(y.data(), u.data(), v.data(), oy.data(), ou.data(), ov.data());
    ExpectGroup(u, 160, 14, 6, ou.data(), 176);
    ExpectGroup(v, 160, 14 + 3 * 43, 6 + 3 * 35, ov.data() + 4 * 35 * 176 + 4 * 43, 176);
    // The last output is position (3, 3) of group (87, 71). Its source offsets are 3 * 87 + 2 =
    // 263 and 264 across, 3 * 71 + 2 = 215 and 216 down, weighted 9:3:3:1 over 16.
    EXPECT_EQ(oy[287 * 352 + 351],
              (3 * 3 * y[(12 + 215) * 320 + 28 + 263] + 3 * y[(12 + 215) * 320 + 28 + 264] +
               3 * y[(12 + 216) * 320 + 28 + 263] + y[(12 + 216) * 320 + 28 + 264]) >>
                  4);

    Plane hy(160 * 120), hu(80 * 60), hv(80 * 60);
    HalveTo160x120(y.data(), u.data(), v.data(), hy.data(), hu.data(), hv.data());
    // The last output sample must come from the last 2x2 source block, which shows that the
    // halving reaches the far corner.
    EXPECT_EQ(
        hy[119 * 160 + 159],
        (y[238 * 320 + 318] + y[238 * 320 + 319] + y[239 * 320 + 318] + y[239 * 320 + 319]) >> 2);
    EXPECT_EQ(
        hv[59 * 80 + 79],
        (v[118 * 160 + 158] + v[118 * 160 + 159] + v[119 * 160 + 158] + v[119 * 160 + 159]) >> 2);
}

// ---------------------------------------------------------------------------
// Luma sharpening
// ---------------------------------------------------------------------------

TEST(SharpenLuma, FlatPlanePassesUnchanged)
{
    for (SharpenKernel kernel : {SharpenAxial, SharpenAxialDiagonal}) {
        Plane flat(32 * 24, 117), out(32 * 24, 0);
        // On a flat plane the neighbour differences are zero, so even a strength of 200, over six
        // times the unit gain of 32, must add nothing.
        SharpenLuma(flat.data(), out.data(), 32, 24, 200, 2, kernel);
        EXPECT_EQ(out, flat);
    }
}

TEST(SharpenLuma, AxialStepEdge)
{
    // Columns 0..9 at 50, 10..19 at 150. With strength 32 the response is the
    // cored difference itself: a quarter of the step (25) minus the threshold.
    const int w = 20, h = 12;
    Plane src(w * h), out(w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) src[y * w + x] = x < 10 ? 50 : 150;
    SharpenLuma(src.data(), out.data(), w, h, 32, 2, SharpenAxial);
    // These rows have neighbours two away both above and below, so the full kernel applies.
    for (int y = 2; y < h - 2; ++y) {
        EXPECT_EQ(out[y * w + 7], 50) << "three before the step";
        // The four samples at distance 1 sum to 200 and the four at distance 2 to 300, as one of
        // the latter lies past the step. (200 - 300) >> 2 = -25, which coring by 2 brings to -23.
        EXPECT_EQ(out[y * w + 8], 50 - 23) << "darkened two samples before the step";
        // Here both rings have exactly one sample across the step, so their sums are equal and
        // cancel. The same holds for the first bright column.
        EXPECT_EQ(out[y * w + 9], 50) << "last dark sample unchanged";
        EXPECT_EQ(out[y * w + 10], 150) << "first bright sample unchanged";
        EXPECT_EQ(out[y * w + 11], 150 + 23) << "brightened one sample after the step";
        EXPECT_EQ(out[y * w + 12], 150);
    }
    // The two outermost rows are copied even where the edge crosses them.
    for (int x = 0; x < w; ++x) {
        EXPECT_EQ(out[x], src[x]);
        EXPECT_EQ(out[w + x], src[w + x]);
        EXPECT_EQ(out[(h - 1) * w + x], src[(h - 1) * w + x]);
    }
}

TEST(SharpenLuma, StrengthScalesAndCoringRemovesSmallDifferences)
{
    const int w = 20, h = 8;
    // The two sides need separate expectations because the final shift rounds down: 10 * 23 = 230
    // gives 7, but -230 gives -8. A negative strength flips both signs and softens the edge
    // instead.
    struct Case {
        int step, strength, before, after;  // changes two before and one after the step
    } cases[] = {
        {8, 64, 0, 0},       // quarter step 2: cored away
        {12, 32, -1, 1},     // 3 - 2 = 1
        {100, 64, -46, 46},  // (64 * 23) >> 5
        {100, 10, -8, 7},    // (10 * -23) >> 5 = -8: the shift rounds down
        {100, -32, 23, -23},
    };
    for (const Case& c : cases) {
        Plane src(w * h), out(w * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                src[y * w + x] = static_cast<SHORT>(x < 10 ? 100 : 100 + c.step);
        SharpenLuma(src.data(), out.data(), w, h, c.strength, 2, SharpenAxial);
        // Columns 8 and 11 are the two that respond to the step; row 4 is far enough from the top
        // and bottom to be filtered.
        EXPECT_EQ(out[4 * w + 8], 100 + c.before) << c.step << "/" << c.strength;
        EXPECT_EQ(out[4 * w + 11], 100 + c.step + c.after) << c.step << "/" << c.strength;
    }
}

TEST(SharpenLuma, KernelsDifferInTheirFarSamples)
{
    // A single bright sample: the axial kernel darkens the samples two steps
    // away along the axes, the axial-diagonal kernel those two steps away
    // along the diagonals.
    const int w = 15, h = 15;
    Plane src(w * h, 0), axial(w * h), diagonal(w * h);
    // The centre of a 15x15 plane keeps the checked samples, at most two steps away, clear of the
    // copied border.
    src[7 * w + 7] = 200;
    SharpenLuma(src.data(), axial.data(), w, h, 32, 2, SharpenAxial);
    SharpenLuma(src.data(), diagonal.data(), w, h, 32, 2, SharpenAxialDiagonal);
    // (0 - 200) >> 2 = -50, cored -48.
    EXPECT_EQ(axial[5 * w + 7], -48) << "not clamped";
    // Offset (2, 2) is a diagonal far sample, which the axial kernel must ignore.
    EXPECT_EQ(axial[9 * w + 9], 0);
    // The counterpart: offset (-2, 0) is an axial far sample, which the axial-diagonal kernel must
    // ignore.
    EXPECT_EQ(diagonal[5 * w + 7], 0);
    EXPECT_EQ(diagonal[9 * w + 9], -48);
    EXPECT_EQ(diagonal[5 * w + 5], -48);
    // Distance-1 neighbours brighten in both: (200 >> 2) - 2 = 48.
    EXPECT_EQ(axial[6 * w + 7], 48);
    EXPECT_EQ(diagonal[7 * w + 8], 48);
    // The sample itself: near 0, far 0 -> unchanged.
    EXPECT_EQ(axial[7 * w + 7], 200);
}

// ---------------------------------------------------------------------------
// Chroma smoothing
// ---------------------------------------------------------------------------

TEST(SmoothChroma, PullsTowardDiagonalMeanWithArithmeticShift)
{
    const int w = 7, h = 7;
    // The fill of 99 matches neither the zeros nor the border value in the source, so a sample
    // left unwritten fails its check.
    Plane src(w * h, 0), out(w * h, 99);
    src[3 * w + 3] = 100;
    src[0] = -77;  // border sample: copied
    SmoothChroma(src.data(), out.data(), w, h, 32);
    // The four diagonal neighbours are 0, so the difference is 4 * 100 - 0 = 400. Strength 32
    // takes 4 * 32 / 256, half of the way to their mean.
    EXPECT_EQ(out[3 * w + 3], 100 - ((400 * 32) >> 8));  // 50
    // One diagonal neighbour is 100, giving 4 * 0 - 100 = -100. The exact quotient is -12.5; the
    // shift rounds it down to -13, where a division would stop at -12.
    EXPECT_EQ(out[2 * w + 2], 0 - ((-100 * 32) >> 8));   // -3200 >> 8 = -13 -> 13
    EXPECT_EQ(out[2 * w + 3], 0) << "axial neighbours do not take part";
    EXPECT_EQ(out[0], -77);
    for (int x = 0; x < w; ++x) EXPECT_EQ(out[(h - 1) * w + x], src[(h - 1) * w + x]);

    // A negative constant still gives a zero difference, so no rounding bias may appear.
    Plane flat(w * h, -40), flatOut(w * h);
    SmoothChroma(flat.data(), flatOut.data(), w, h, 32);
    EXPECT_EQ(flatOut, flat);
}

// ---------------------------------------------------------------------------
// Blank pictures
// ---------------------------------------------------------------------------

TEST(BlankPicture, TrueBlackInEveryFormat)
{
    const int w = 160, h = 120;
    // 4 and 5 stand for unsupported formats, for which the size must be 0 and the buffer
    // untouched.
    for (int format : {IMGLIB_FORMAT_RGB24, IMGLIB_FORMAT_I420, IMGLIB_FORMAT_YUY2, 4, 5}) {
        // The buffer is larger than the biggest picture, 57600 bytes, so writes past the picture's
        // end land in the 0x55 fill and are caught below.
        std::vector<uint8_t> buffer(100000, 0x55);
        WriteBlankPicture(buffer.data(), static_cast<ULONG>(buffer.size()), format, w, h);
        const size_t size = ImgLibPictureSize(format, w, h);
        switch (format) {
            case IMGLIB_FORMAT_RGB24:
                ASSERT_EQ(size, 57600u);
                for (size_t i = 0; i < size; ++i) ASSERT_EQ(buffer[i], 0) << i;
                break;
            case IMGLIB_FORMAT_I420:
                // 19200 luma bytes plus two chroma planes of 80 * 60 = 4800 bytes each.
                ASSERT_EQ(size, 28800u);
                for (size_t i = 0; i < 19200; ++i) ASSERT_EQ(buffer[i], 0) << i;
                for (size_t i = 19200; i < size; ++i) ASSERT_EQ(buffer[i], 0x80) << i;
                break;
            case IMGLIB_FORMAT_YUY2:
                ASSERT_EQ(size, 38400u);
                // Even bytes are luma at 0 and odd bytes are chroma at the neutral 0x80.
                for (size_t i = 0; i < size; ++i) ASSERT_EQ(buffer[i], i % 2 ? 0x80 : 0x00) << i;
                break;
            default:
                EXPECT_EQ(size, 0u);
                break;
        }
        // With size 0 this starts at the first byte, so for unsupported formats it checks the
        // whole buffer.
        for (size_t i = size; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0x55) << "format " << format << " at " << i;
    }
}

TEST(BlankPicture, NothingWrittenWhenThePictureWouldNotFit)
{
    std::vector<uint8_t> buffer(1000, 0x55);
    // A picture 200 bytes too large must be refused whole, not cut off at the end of the buffer.
    WriteBlankPicture(buffer.data(), 1000, IMGLIB_FORMAT_RGB24, 20, 20);  // 1200 bytes
    for (uint8_t b : buffer) ASSERT_EQ(b, 0x55);
    // With its sign dropped this picture would need 600 bytes and fit, so the case depends on the
    // negative width being rejected.
    WriteBlankPicture(buffer.data(), 1000, IMGLIB_FORMAT_I420, -20, 20);
    for (uint8_t b : buffer) ASSERT_EQ(b, 0x55);
}

}  // namespace
}  // namespace imglibtest
