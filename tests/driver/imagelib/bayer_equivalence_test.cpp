// The vector forms of the defect suppression and the Bayer reconstructions
// against their plain forms, at every vector level this processor runs:
// random mosaics, hot samples in clusters whose corrections cascade,
// extreme gains, saturation factors and hues (up to where 32 bits no longer
// hold and the plain 64-bit form must take over), and sizes around the
// vector width.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "driver/imagelib/bayerreconstruction.h"
#include "driver/imagelib/imglibsimd.h"

namespace {

using Mosaic = std::vector<UCHAR>;

// Filters the three levels through ImgLibSimdLevelSupported, because the tests force every level
// returned here and then run the library at it.
std::vector<ImgLibSimdLevel> AllLevels()
{
    std::vector<ImgLibSimdLevel> levels;
    for (ImgLibSimdLevel level : {ImgLibSimdScalar, ImgLibSimdVector128, ImgLibSimdAvx2})
        if (ImgLibSimdLevelSupported(level)) levels.push_back(level);
    return levels;
}

// Restores the level chosen by the library when a test ends.
struct LevelGuard {
    // The forced level outlives the test that sets it, so the guard has to be constructed before
    // the first ImgLibForceSimdLevel call. Being a destructor, the restore also runs when a failed
    // ASSERT returns early from the test.
    LevelGuard() : saved(ImgLibActiveSimdLevel()) {}
    ~LevelGuard() { ImgLibForceSimdLevel(saved); }
    ImgLibSimdLevel saved;
};

// A dim field with bright samples, often two or three of one colour side by
// side (distance 2), so that one correction makes the next sample a defect.
Mosaic HotMosaic(int w, int h, std::mt19937& rng)
{
    Mosaic m(static_cast<size_t>(w) * h);
    std::uniform_int_distribution<int> field(20, 60), hot(120, 255);
    for (auto& s : m) s = static_cast<UCHAR>(field(rng));
    // One cluster per 40 samples: 7680 in a 640x480 mosaic, 4 in a 21x9 one. Clusters may overlap.
    for (int n = 0; n < w * h / 40; ++n) {
        const int x = static_cast<int>(rng() % w), y = static_cast<int>(rng() % h);
        const int run = 1 + static_cast<int>(rng() % 3);
        // A run that would pass the right edge is cut short instead of wrapping into the next row.
        for (int k = 0; k < run && x + 2 * k < w; ++k) {
            m[static_cast<size_t>(y) * w + x + 2 * k] = static_cast<UCHAR>(hot(rng));
        }
    }
    return m;
}

Mosaic RandomMosaic(int w, int h, std::mt19937& rng)
{
    Mosaic m(static_cast<size_t>(w) * h);
    for (auto& s : m) s = static_cast<UCHAR>(rng());
    return m;
}

TEST(BayerEquivalence, DefectSuppressionVectorFormsGiveThePlainBytes)
{
    std::mt19937 rng(5150);
    const int sizes[][2] = {{640, 480}, {40, 8}, {41, 7}, {53, 11}, {36, 5}, {100, 6}, {21, 9}};
    int vectorRuns = 0;
    for (const auto& size : sizes) {
        const int w = size[0], h = size[1];
        // The elements of a braced list are evaluated left to right, so the generator is consumed
        // in a fixed order.
        const Mosaic mosaics[] = {HotMosaic(w, h, rng), RandomMosaic(w, h, rng),
                                  Mosaic(static_cast<size_t>(w) * h, 255)};
        for (const Mosaic& source : mosaics) {
            for (LONG threshold : {5L, 40L, 0L, 255L, -1L}) {
                for (LONG weight : {64L, 52L, 0L, 256L, -64L}) {
                    Mosaic plain = source;
                    SuppressDefectsReference(plain.data(), w, h, threshold, weight);
                    // The level goes straight to the vector function with no support check before
                    // it, so the function itself has to return false for a level it cannot run.
                    for (int level : {ImgLibSimdVector128, ImgLibSimdAvx2}) {
                        Mosaic fast = source;
                        if (!SuppressDefectsVector(level, fast.data(), w, h, threshold, weight)) {
                            // The caller falls back to the plain form after a refusal, so a
                            // refused call must not have corrected some samples already.
                            EXPECT_EQ(fast, source) << "a declined call changed the mosaic";
                            continue;
                        }
                        ++vectorRuns;
                        ASSERT_EQ(fast, plain)
                            << "level " << level << " " << w << "x" << h << " threshold "
                            << threshold << " weight " << weight;
                    }
                }
            }
        }
    }
    if (ImgLibSimdLevelSupported(ImgLibSimdVector128)) {
        // Guards against a test that passes because every call was declined. There are 7 sizes * 3
        // mosaics * 5 thresholds * 5 weights = 525 calls per level, so some refusals are still
        // allowed.
        EXPECT_GT(vectorRuns, 200);
    }
}

// A correction that makes its eastern neighbour a defect: 200 next to 150
// in a black field. The plain order corrects 200 first, after which 150
// exceeds every neighbour; the cascade is placed at every chunk seam.
TEST(BayerEquivalence, DefectSuppressionKeepsCascadingCorrections)
{
    const int w = 640, h = 12;
    Mosaic source(static_cast<size_t>(w) * h, 0);
    // The step of 15 shifts each pair by one position against a 16- or 32-sample chunk: 4, 19, 34
    // are 4, 3, 2 modulo 16. The 43 pairs reach every remainder modulo 32, and the gap of 13
    // columns keeps one pair out of the next one's neighbourhood.
    for (int x = 4; x + 2 < w - 2; x += 15) {
        source[6 * w + x] = 200;
        source[6 * w + x + 2] = 150;
    }
    Mosaic plain = source;
    SuppressDefectsReference(plain.data(), w, h, 40, 64);
    // Four times the sample less its four neighbours at distance 2 is 800 - 150 = 650; 650 * 64 >>
    // 8 = 162, which leaves 38. Now 150 exceeds its largest neighbour by 112, over the threshold
    // of 40, where before it lay below the 200.
    ASSERT_EQ(plain[6 * w + 4], 200 - ((800 - 150) * 64 >> 8));
    ASSERT_LT(plain[6 * w + 6], 150) << "the cascade this test relies on";
    const LevelGuard guard;
    for (ImgLibSimdLevel level : AllLevels()) {
        ImgLibForceSimdLevel(level);
        Mosaic fast = source;
        SuppressDefects(fast.data(), w, h, 40, 64);
        EXPECT_EQ(fast, plain) << "level " << level;
    }
}

// Saturation comes before hue here, while the reconstruction functions take hue first. Both are
// LONG, so a swapped pair would compile unnoticed.
struct ColourCase {
    LONG saturation, hue, redGain, blueGain;
    signed char matrix[9];
};

// The first seven cases suit the full vector interior, and the last four are there for the
// fallback. The run counts at the end of the two reconstruction tests depend on this split, so a
// case added or moved may need them changed.
const ColourCase kColourCases[] = {
    {20, 5, 66, 132, {40, -4, -4, -8, 48, -8, -12, -12, 56}},  // the library's start
    {0, 5, 64, 64, {40, -4, -4, -8, 48, -8, -12, -12, 56}},    // grey
    {32, 0, 255, 0, {32, 0, 0, 0, 32, 0, 0, 0, 32}},
    {32, 10, 257, 257, {127, -128, 127, -128, 127, -128, 127, -128, 127}},
    {24, -3, 80, 70, {-128, -128, -128, -128, -128, -128, -128, -128, -128}},
    {31, 16, 51, 105, {127, 127, 127, 127, 127, 127, 127, 127, 127}},
    {200, 7, 73, 98, {100, -90, 80, -70, 60, -50, 40, -30, 20}},   // binned sums past 32 bits
    {5000, 5, 66, 132, {40, -4, -4, -8, 48, -8, -12, -12, 56}},    // past 32 bits: plain form
    {3000, 9, 80, 70, {100, -90, 80, -70, 60, -50, 40, -30, 20}},  // likewise
    {20, 5, 258, 132, {40, -4, -4, -8, 48, -8, -12, -12, 56}},     // gain past the vector form
    {20, 5, 66, -5, {40, -4, -4, -8, 48, -8, -12, -12, 56}},
};

struct Planes {
    // Takes the size of the luma plane; each chroma plane holds a quarter as many samples. The
    // fill values are not zero, so a sample written by just one of two compared forms shows up
    // unless it happens to equal the fill.
    explicit Planes(int w, int h)
        : y(static_cast<size_t>(w) * h, 0x1111),
          u(static_cast<size_t>(w) * h / 4, 0x2222),
          v(static_cast<size_t>(w) * h / 4, 0x3333)
    {
    }
    bool operator==(const Planes& other) const
    {
        return y == other.y && u == other.u && v == other.v;
    }
    std::vector<SHORT> y, u, v;
};

TEST(BayerEquivalence, FullReconstructionGivesThePlainPlanesAtEveryLevel)
{
    std::mt19937 rng(31337);
    UCHAR tone[256];
    // A random table has no smooth slope, so a tone index that is off by one will usually change
    // the output.
    for (auto& t : tone) t = static_cast<UCHAR>(rng());
    const Mosaic mosaics[] = {RandomMosaic(640, 480, rng), HotMosaic(640, 480, rng),
                              Mosaic(640 * 480, 255)};
    const LevelGuard guard;
    int vectorRuns = 0;
    for (const Mosaic& mosaic : mosaics) {
        for (const ColourCase& c : kColourCases) {
            Planes plain(640, 480);
            // Both statistics start zeroed, since memcmp below compares them byte by byte and
            // would also see a field that neither form writes.
            FrameStatistics plainStatistics{};
            ReconstructFullReference(plain.y.data(), plain.u.data(), plain.v.data(), mosaic.data(),
                                     640, 480, &plainStatistics, c.hue, c.saturation, tone,
                                     c.matrix, c.redGain, c.blueGain);
            for (ImgLibSimdLevel level : AllLevels()) {
                ImgLibForceSimdLevel(level);
                Planes fast(640, 480);
                FrameStatistics fastStatistics{};
                ReconstructFull(fast.y.data(), fast.u.data(), fast.v.data(), mosaic.data(), 640,
                                480, &fastStatistics, c.hue, c.saturation, tone, c.matrix,
                                c.redGain, c.blueGain);
                ASSERT_TRUE(fast == plain)
                    << "level " << level << " saturation " << c.saturation << " hue " << c.hue
                    << " gains " << c.redGain << "," << c.blueGain;
                EXPECT_EQ(std::memcmp(&fastStatistics, &plainStatistics, sizeof plainStatistics),
                          0);
            }
            // Whether the vector interior takes the case at all.
            BayerColourCoefficients k;
            ComputeBayerColourCoefficients(&k, c.matrix, c.saturation, c.hue);
            Planes probe(640, 480);
            // ReconstructFull does not tell which path it took, so the vector interior is called
            // directly and its return value counted. The probe planes are thrown away; their
            // content was already compared above.
            if (ImgLibSimdLevelSupported(ImgLibSimdVector128) &&
                ReconstructFullInteriorVector(ImgLibSimdVector128, probe.y.data(), probe.u.data(),
                                              probe.v.data(), mosaic.data(), 640, 480, &k, tone,
                                              c.redGain, c.blueGain)) {
                ++vectorRuns;
            }
        }
    }
    if (ImgLibSimdLevelSupported(ImgLibSimdVector128)) {
        // Three mosaics times the seven cases that fit. Without this count, a vector form that
        // declined everything would still pass through the fallback.
        EXPECT_GE(vectorRuns, 3 * 7) << "the vector interior declined ordinary cases";
    }
}

TEST(BayerEquivalence, BinnedReconstructionGivesThePlainPlanesAtEveryLevel)
{
    std::mt19937 rng(2718);
    UCHAR tone[256];
    for (auto& t : tone) t = static_cast<UCHAR>(rng());
    const Mosaic mosaics[] = {RandomMosaic(640, 480, rng), Mosaic(640 * 480, 255),
                              Mosaic(640 * 480, 0)};
    const LevelGuard guard;
    int vectorRuns = 0;
    for (const Mosaic& mosaic : mosaics) {
        for (const ColourCase& c : kColourCases) {
            // Binning makes one luma sample from each 2x2 cell, so 640x480 samples give 320x240
            // luma and 160x120 for each chroma plane.
            Planes plain(320, 240);
            FrameStatistics plainStatistics{};
            ReconstructBinnedReference(plain.y.data(), plain.u.data(), plain.v.data(),
                                       mosaic.data(), 640, 480, &plainStatistics, c.hue,
                                       c.saturation, tone, c.matrix, c.redGain, c.blueGain);
            for (ImgLibSimdLevel level : AllLevels()) {
                ImgLibForceSimdLevel(level);
                Planes fast(320, 240);
                FrameStatistics fastStatistics{};
                ReconstructBinned(fast.y.data(), fast.u.data(), fast.v.data(), mosaic.data(), 640,
                                  480, &fastStatistics, c.hue, c.saturation, tone, c.matrix,
                                  c.redGain, c.blueGain);
                ASSERT_TRUE(fast == plain)
                    << "level " << level << " saturation " << c.saturation << " hue " << c.hue;
                EXPECT_EQ(std::memcmp(&fastStatistics, &plainStatistics, sizeof plainStatistics),
                          0);
            }
            BayerColourCoefficients k;
            ComputeBayerColourCoefficients(&k, c.matrix, c.saturation, c.hue);
            Planes probe(320, 240);
            if (ImgLibSimdLevelSupported(ImgLibSimdVector128) &&
                ReconstructBinnedVector(ImgLibSimdVector128, probe.y.data(), probe.u.data(),
                                        probe.v.data(), mosaic.data(), 640, 480, &k, tone,
                                        c.redGain, c.blueGain)) {
                ++vectorRuns;
            }
        }
    }
    if (ImgLibSimdLevelSupported(ImgLibSimdVector128)) {
        // Six cases instead of seven: the one with saturation 200 exceeds 32 bits in the binned
        // sums, so the vector form may decline it here.
        EXPECT_GE(vectorRuns, 3 * 6) << "the vector form declined ordinary cases";
    }
}

}  // namespace
