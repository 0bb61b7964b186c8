// The vector forms of the sharpening and the smoothing against their plain
// forms, at every vector level this processor runs: random planes of the
// pipeline's sizes and of odd sizes around the vector width, with samples in
// the working range, at the ends of 16 bits, and at the edges of the range
// the 16-bit forms take.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "driver/imagelib/imglibsimd.h"
#include "driver/imagelib/planefilters.h"

namespace {

using Plane = std::vector<SHORT>;

std::vector<int> VectorLevels()
{
    std::vector<int> levels;
    for (int level : {ImgLibSimdVector128, ImgLibSimdAvx2})
        if (ImgLibSimdLevelSupported(static_cast<ImgLibSimdLevel>(level))) levels.push_back(level);
    return levels;
}

enum class Fill {
    Luma,        // 0..255, the values after the tone table
    Chroma,      // -300..300
    Full,        // anywhere in 16 bits
    MostlyLuma,  // luma with an occasional row of 16-bit extremes
    RangeEdges,  // -4097, -4096, 4095, 4096 and their neighbours
};

Plane MakePlane(int w, int h, Fill fill, std::mt19937& rng)
{
    Plane p(static_cast<size_t>(w) * h);
    std::uniform_int_distribution<int> luma(0, 255), chroma(-300, 300), full(-32768, 32767);
    const SHORT edges[] = {-4097, -4096, -4095, 4094, 4095, 4096, 0, 255};
    for (int y = 0; y < h; ++y) {
        const bool extremeRow = fill == Fill::MostlyLuma && rng() % 7 == 0;
        for (int x = 0; x < w; ++x) {
            int v = 0;
            switch (fill) {
                case Fill::Luma:
                    v = luma(rng);
                    break;
                case Fill::Chroma:
                    v = chroma(rng);
                    break;
                case Fill::Full:
                    v = full(rng);
                    break;
                case Fill::MostlyLuma:
                    v = extremeRow && rng() % 5 == 0 ? full(rng) : luma(rng);
                    break;
                case Fill::RangeEdges:
                    v = edges[rng() % 8];
                    break;
            }
            p[static_cast<size_t>(y) * w + x] = static_cast<SHORT>(v);
        }
    }
    return p;
}

const int kSizes[][2] = {{640, 480}, {352, 288}, {320, 240}, {176, 144}, {160, 120}, {88, 72},
                         {80, 60},   {5, 5},     {12, 5},    {13, 7},    {20, 6},    {21, 9},
                         {35, 11},   {37, 5},    {3, 3},     {10, 3},    {17, 4},    {18, 19}};
const Fill kFills[] = {Fill::Luma, Fill::Chroma, Fill::Full, Fill::MostlyLuma, Fill::RangeEdges};

TEST(PlaneFilterEquivalence, SharpeningVectorFormsGiveThePlainBytes)
{
    std::mt19937 rng(4242);
    int vectorRuns = 0;
    for (int level : VectorLevels()) {
        for (const auto& size : kSizes) {
            const int w = size[0], h = size[1];
            for (Fill fill : kFills) {
                const Plane src = MakePlane(w, h, fill, rng);
                for (SharpenKernel kernel : {SharpenAxial, SharpenAxialDiagonal}) {
                    // The pipeline's strengths (8 .. 56), the ends of the vector
                    // range and beyond it; thresholds 0, 2 and 255.
                    for (LONG strength : {42L, -128L, 128L, 0L, 129L, -1000L}) {
                        for (LONG threshold : {2L, 0L, 255L}) {
                            // The whole sweep on the small planes; the large
                            // ones with the pipeline's parameters only.
                            if (w * h > 60000 && (strength != 42 || threshold != 2)) continue;
                            Plane plain(src.size(), 0x5A5A), fast(src.size(), 0x2B2B);
                            SharpenLumaReference(src.data(), plain.data(), w, h, strength,
                                                 threshold, kernel);
                            const bool ran = SharpenLumaVector(level, src.data(), fast.data(), w, h,
                                                               strength, threshold, kernel);
                            if (!ran) continue;
                            ++vectorRuns;
                            ASSERT_EQ(fast, plain)
                                << "level " << level << " " << w << "x" << h << " fill "
                                << static_cast<int>(fill) << " kernel " << kernel << " strength "
                                << strength << " threshold " << threshold;
                        }
                    }
                }
            }
        }
    }
    if (!VectorLevels().empty()) {
        EXPECT_GT(vectorRuns, 1000);
    }
}

TEST(PlaneFilterEquivalence, SmoothingVectorFormsGiveThePlainBytes)
{
    std::mt19937 rng(777);
    int vectorRuns = 0;
    for (int level : VectorLevels()) {
        for (const auto& size : kSizes) {
            const int w = size[0], h = size[1];
            for (Fill fill : kFills) {
                const Plane src = MakePlane(w, h, fill, rng);
                for (LONG weight : {32L, 31L}) {
                    Plane plain(src.size(), 0x5A5A), fast(src.size(), 0x2B2B);
                    SmoothChromaReference(src.data(), plain.data(), w, h, weight);
                    if (!SmoothChromaVector(level, src.data(), fast.data(), w, h, weight)) continue;
                    ++vectorRuns;
                    ASSERT_EQ(fast, plain) << "level " << level << " " << w << "x" << h << " fill "
                                           << static_cast<int>(fill);
                }
            }
        }
    }
    if (!VectorLevels().empty()) {
        EXPECT_GT(vectorRuns, 50);
    }
}

// The vector forms decline what they cannot compute exactly; the
// dispatching entry points still give the plain bytes then, at every level.
TEST(PlaneFilterEquivalence, DispatchGivesThePlainBytesAtEveryLevel)
{
    std::mt19937 rng(99);
    const Plane luma = MakePlane(640, 480, Fill::MostlyLuma, rng);
    const Plane chroma = MakePlane(320, 240, Fill::Full, rng);
    Plane plainLuma(luma.size()), plainChroma(chroma.size());
    SharpenLumaReference(luma.data(), plainLuma.data(), 640, 480, 42, 2, SharpenAxialDiagonal);
    SmoothChromaReference(chroma.data(), plainChroma.data(), 320, 240, 32);
    const ImgLibSimdLevel before = ImgLibActiveSimdLevel();
    for (int level = ImgLibSimdScalar; level <= ImgLibSimdAvx2; ++level) {
        ImgLibForceSimdLevel(static_cast<ImgLibSimdLevel>(level));
        Plane outLuma(luma.size()), outChroma(chroma.size());
        SharpenLuma(luma.data(), outLuma.data(), 640, 480, 42, 2, SharpenAxialDiagonal);
        SmoothChroma(chroma.data(), outChroma.data(), 320, 240, 32);
        EXPECT_EQ(outLuma, plainLuma) << "level " << level;
        EXPECT_EQ(outChroma, plainChroma) << "level " << level;
    }
    ImgLibForceSimdLevel(before);
    EXPECT_EQ(ImgLibActiveSimdLevel(), before);
}

// The band forms the raw path runs: the plane written band by band, bands of
// several heights (one row, around the pair step of the sharpening, the
// pipeline's 32 rows, odd), at every level, gives the bytes of the
// whole-plane plain form, including rows the vector forms leave to the plain
// arithmetic (samples outside their range) and planes they decline.
TEST(PlaneFilterEquivalence, BandsGiveTheWholePlaneAtEveryLevel)
{
    std::mt19937 rng(2718);
    const int sizes[][2] = {{640, 480}, {176, 144}, {21, 9}, {37, 5}, {12, 4}, {3, 3}};
    const LONG bands[] = {1, 2, 3, 7, 32};
    const ImgLibSimdLevel before = ImgLibActiveSimdLevel();
    int compared = 0;
    for (const auto& size : sizes) {
        const int w = size[0], h = size[1];
        for (Fill fill : {Fill::Luma, Fill::MostlyLuma, Fill::RangeEdges}) {
            const Plane src = MakePlane(w, h, fill, rng);
            Plane sharpened(src.size()), smoothed(src.size());
            SharpenLumaReference(src.data(), sharpened.data(), w, h, 42, 2, SharpenAxialDiagonal);
            SmoothChromaReference(src.data(), smoothed.data(), w, h, 32);
            for (int level = ImgLibSimdScalar; level <= ImgLibSimdAvx2; ++level) {
                if (!ImgLibSimdLevelSupported(static_cast<ImgLibSimdLevel>(level))) continue;
                ImgLibForceSimdLevel(static_cast<ImgLibSimdLevel>(level));
                for (LONG band : bands) {
                    Plane outLuma(src.size(), 0x5A5A), outChroma(src.size(), 0x2B2B);
                    for (LONG first = 0; first < h; first += band) {
                        const LONG end = first + band < h ? first + band : h;
                        SharpenLumaRows(src.data(), outLuma.data(), w, h, first, end, 42, 2,
                                        SharpenAxialDiagonal);
                        SmoothChromaRows(src.data(), outChroma.data(), w, h, first, end, 32);
                    }
                    ++compared;
                    ASSERT_EQ(outLuma, sharpened)
                        << "level " << level << " " << w << "x" << h << " fill "
                        << static_cast<int>(fill) << " band " << band;
                    ASSERT_EQ(outChroma, smoothed)
                        << "level " << level << " " << w << "x" << h << " fill "
                        << static_cast<int>(fill) << " band " << band;
                }
            }
        }
    }
    ImgLibForceSimdLevel(before);
    EXPECT_GT(compared, 80);
}

}  // namespace
