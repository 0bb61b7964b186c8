// Bayer reconstruction of the raw path: hot samples, white-balance tables,
// colour coefficients, the green rule, borders and the binned chroma windows.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/imagelib/bayerreconstruction.h"

namespace {

constexpr int kW = BAYER_WIDTH;
constexpr int kH = BAYER_HEIGHT;
const signed char kDefaultMatrix[9] = {40, -4, -4, -8, 48, -8, -12, -12, 56};
const signed char kUnityMatrix[9] = {32, 0, 0, 0, 32, 0, 0, 0, 32};

std::vector<UCHAR> IdentityTone()
{
    std::vector<UCHAR> tone(256);
    for (int i = 0; i < 256; ++i) tone[i] = static_cast<UCHAR>(i);
    return tone;
}

struct Planes {
    std::vector<SHORT> y = std::vector<SHORT>(kW * kH);
    std::vector<SHORT> u = std::vector<SHORT>(kW * kH / 4);
    std::vector<SHORT> v = std::vector<SHORT>(kW * kH / 4);
};

TEST(SuppressDefects, HotSampleIsPulledTowardItsAxialNeighbours)
{
    struct Case {
        LONG weight;
        UCHAR expected;
    } cases[] = {{64, 50}, {52, 79}};
    for (const Case& c : cases) {
        std::vector<UCHAR> samples(kW * kH, 50);
        samples[100 * kW + 100] = 200;
        SuppressDefects(samples.data(), kW, kH, 40, c.weight);
        EXPECT_EQ(samples[100 * kW + 100], c.expected) << "weight " << c.weight;
        // Nothing else moved.
        samples[100 * kW + 100] = 50;
        EXPECT_EQ(std::vector<UCHAR>(kW * kH, 50), samples);
    }
}

TEST(SuppressDefects, LeavesDarkSamplesEdgesAndNearThresholdAlone)
{
    std::vector<UCHAR> samples(kW * kH, 100);
    samples[50 * kW + 50] = 10;    // dark defect
    samples[60 * kW + 60] = 140;   // exceeds by exactly the threshold: kept
    samples[1 * kW + 70] = 250;    // row 1 is outside the visited rows
    samples[80 * kW + 639] = 250;  // last column likewise
    const std::vector<UCHAR> before = samples;
    SuppressDefects(samples.data(), kW, kH, 40, 64);
    EXPECT_EQ(before, samples);
}

TEST(SuppressDefects, ParametersFollowThePreviousMeanLuma)
{
    struct Case {
        LONG mean, threshold, weight;
    } cases[] = {{0, 5, 64},   {29, 5, 64},  {30, 10, 64},  {39, 10, 64},
                 {40, 20, 60}, {59, 20, 60}, {60, 30, 60},  {70, 30, 56},
                 {80, 40, 56}, {99, 40, 56}, {100, 40, 52}, {255, 40, 52}};
    for (const Case& c : cases) {
        LONG threshold = -1, weight = -1;
        DefectSuppressionParameters(c.mean, &threshold, &weight);
        EXPECT_EQ(threshold, c.threshold) << c.mean;
        EXPECT_EQ(weight, c.weight) << c.mean;
    }
}

TEST(WhiteBalanceTables, GainsScaleAndClamp)
{
    WhiteBalanceTables t;
    BuildWhiteBalanceTables(&t, 132, 64);
    EXPECT_EQ(t.Red[255], 255);
    EXPECT_EQ(t.Red[100], (100 * 132) >> 6);
    for (int v = 0; v < 256; ++v) EXPECT_EQ(t.Blue[v], v);
    BuildWhiteBalanceTables(&t, 0, 300);
    EXPECT_EQ(t.Red[200], 0);
    EXPECT_EQ(t.Blue[200], 255);
}

TEST(ColourCoefficients, SaturationZeroIsGrey)
{
    BayerColourCoefficients c;
    ComputeBayerColourCoefficients(&c, kDefaultMatrix, 0, 5);
    EXPECT_EQ(c.Ur, 0);
    EXPECT_EQ(c.Ug, 0);
    EXPECT_EQ(c.Ub, 0);
    EXPECT_EQ(c.Vr, 0);
    EXPECT_EQ(c.Vg, 0);
    EXPECT_EQ(c.Vb, 0);
    // All nine entries became the mean |sum| / 9 = 16 * 96 / 9 = 170.
    EXPECT_EQ(c.Yr, 220 * 170);
}

TEST(ColourCoefficients, HueSplitsChromaGain)
{
    // With s = 32 the matrix is unchanged: k = 16 * c.
    BayerColourCoefficients at5, at0, at10, at16;
    ComputeBayerColourCoefficients(&at5, kUnityMatrix, 32, 5);
    ComputeBayerColourCoefficients(&at0, kUnityMatrix, 32, 0);
    ComputeBayerColourCoefficients(&at10, kUnityMatrix, 32, 10);
    ComputeBayerColourCoefficients(&at16, kUnityMatrix, 32, 16);
    // Hue 5: factor 1.
    EXPECT_EQ(at5.Ur, -38 * 512);
    EXPECT_EQ(at5.Ub, 112 * 512);
    EXPECT_EQ(at5.Vr, 112 * 512);
    EXPECT_EQ(at5.Vg, -94 * 512);
    EXPECT_EQ(at5.Yg, 129 * 512);
    // Hue 0 zeroes U and doubles V; hue 10 the reverse.
    EXPECT_EQ(at0.Ur, 0);
    EXPECT_EQ(at0.Ub, 0);
    EXPECT_EQ(at0.Vr, 2 * 112 * 512);
    EXPECT_EQ(at10.Vr, 0);
    EXPECT_EQ(at10.Vb, 0);
    EXPECT_EQ(at10.Ub, 2 * 112 * 512);
    // Hue 16 is 16 mod 11 = 5.
    EXPECT_EQ(0, std::memcmp(&at5, &at16, sizeof(at5)));
    // A negative hue keeps its sign: -3 gives U factor -3/5, V factor 13/5.
    BayerColourCoefficients neg;
    ComputeBayerColourCoefficients(&neg, kUnityMatrix, 32, -3);
    EXPECT_EQ(neg.Ub, (112 * 512 * -3) / 5);
    EXPECT_EQ(neg.Vr, (112 * 512 * 13) / 5);
}

TEST(RawStatistics, UniformMosaicGivesItsScaledColour)
{
    std::vector<UCHAR> samples(kW * kH);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            const bool evenRow = (y % 2) == 0, evenColumn = (x % 2) == 0;
            samples[y * kW + x] = evenRow && evenColumn ? 60 : (!evenRow && !evenColumn ? 120 : 90);
        }
    }
    WhiteBalanceTables t;
    BuildWhiteBalanceTables(&t, 64, 128);  // blue doubled
    FrameStatistics s;
    ComputeRawFrameStatistics(&s, samples.data(), &t);
    const LONG b = 120 * 118 / 100, g = 90 * 118 / 100, r = 120 * 118 / 100;
    for (int zone = 0; zone < 16; ++zone) {
        EXPECT_EQ(s.ZoneY[zone], (66 * r + 129 * g + 25 * b) >> 8);
        EXPECT_EQ(s.ZoneU[zone], (112 * b - 38 * r - 74 * g) >> 8);
        EXPECT_EQ(s.ZoneV[zone], (112 * r - 18 * b - 94 * g) >> 8);
    }
    EXPECT_EQ(s.MeanY, s.ZoneY[0]);
    EXPECT_EQ(s.CentreV, s.ZoneV[0]);
}

// Luma of one colour through the same coefficients, for expectations.
SHORT ExpectedLuma(const BayerColourCoefficients& c, LONG r, LONG g, LONG b)
{
    LONGLONG sum = static_cast<LONGLONG>(c.Yr) * r + static_cast<LONGLONG>(c.Yg) * g +
                   static_cast<LONGLONG>(c.Yb) * b;
    sum >>= 17;
    return static_cast<SHORT>(sum < 0 ? 0 : (sum > 255 ? 255 : sum));
}

TEST(ReconstructFull, GreenRuleAtInteriorSites)
{
    // A flat field of 100 with the B site at (100, 100) surrounded by greens
    // that differ a little: the flat-area rule takes (up + left) >> 1.
    std::vector<UCHAR> samples(kW * kH, 100);
    auto at = [&](int y, int x) -> UCHAR& { return samples[y * kW + x]; };
    at(99, 100) = 104;   // up
    at(101, 100) = 98;   // down
    at(100, 99) = 107;   // left
    at(100, 101) = 101;  // right (also G1 of the cell)
    // A strong vertical edge around the B site at (200, 300): dv large, dh small.
    at(199, 300) = 10;
    at(201, 300) = 200;
    at(200, 299) = 90;
    at(200, 301) = 96;

    Planes p;
    FrameStatistics stats;
    const std::vector<UCHAR> tone = IdentityTone();
    ASSERT_EQ(1, ReconstructFull(p.y.data(), p.u.data(), p.v.data(), samples.data(), kW, kH, &stats,
                                 5, 32, tone.data(), kUnityMatrix, 64, 64));
    BayerColourCoefficients c;
    ComputeBayerColourCoefficients(&c, kUnityMatrix, 32, 5);
    EXPECT_EQ(p.y[100 * kW + 100], ExpectedLuma(c, 100, (104 + 107) >> 1, 100));
    // dv = 190, dh = 6: dv - dh > 10 takes the horizontal pair.
    EXPECT_EQ(p.y[200 * kW + 300], ExpectedLuma(c, 100, (90 + 96) >> 1, 100));
}

TEST(ReconstructFull, BordersUseTheirOwnCell)
{
    // Cell (0, 0) corner: G1 = 80, G2 = 120; both green estimates are 100,
    // and every pixel takes the cell's own R and B.
    std::vector<UCHAR> samples(kW * kH, 50);
    samples[0] = 30;        // B
    samples[1] = 80;        // G1
    samples[kW] = 120;      // G2
    samples[kW + 1] = 200;  // R
    Planes p;
    FrameStatistics stats;
    const std::vector<UCHAR> tone = IdentityTone();
    ReconstructFull(p.y.data(), p.u.data(), p.v.data(), samples.data(), kW, kH, &stats, 5, 32,
                    tone.data(), kDefaultMatrix, 64, 64);
    BayerColourCoefficients c;
    ComputeBayerColourCoefficients(&c, kDefaultMatrix, 32, 5);
    EXPECT_EQ(p.y[0], ExpectedLuma(c, 200, 100, 30));
    EXPECT_EQ(p.y[1], ExpectedLuma(c, 200, 80, 30));
    EXPECT_EQ(p.y[kW], ExpectedLuma(c, 200, 120, 30));
    EXPECT_EQ(p.y[kW + 1], ExpectedLuma(c, 200, 100, 30));
    const LONGLONG uSum = static_cast<LONGLONG>(c.Ur) * 800 + static_cast<LONGLONG>(c.Ug) * 400 +
                          static_cast<LONGLONG>(c.Ub) * 120;
    EXPECT_EQ(p.u[0], static_cast<SHORT>(uSum >> 19));
}

TEST(ReconstructFull, GreyFieldGivesGreyPlanes)
{
    std::vector<UCHAR> samples(kW * kH, 128);
    Planes p;
    FrameStatistics stats;
    const std::vector<UCHAR> tone = IdentityTone();
    ReconstructFull(p.y.data(), p.u.data(), p.v.data(), samples.data(), kW, kH, &stats, 5, 0,
                    tone.data(), kDefaultMatrix, 64, 64);
    for (SHORT u : p.u) ASSERT_EQ(u, 0);
    for (SHORT v : p.v) ASSERT_EQ(v, 0);
    for (SHORT y : p.y) ASSERT_EQ(y, p.y[0]);
}

TEST(ReconstructBinned, ChromaWindowsAreTheStatedCells)
{
    // One bright-red cell at cell (5, 7). Interior chroma sample (i, j) sums
    // cells rows 2i-1, 2i and columns 2j+1, 2j+2: cell (5, 7) lands in
    // i = 3 (rows 5, 6) and j = 3 (columns 7, 8).
    std::vector<UCHAR> samples(kW * kH, 100);
    samples[(2 * 5 + 1) * kW + 2 * 7 + 1] = 250;  // R of cell (5, 7)
    Planes p, flat;
    FrameStatistics stats;
    const std::vector<UCHAR> tone = IdentityTone();
    ReconstructBinned(p.y.data(), p.u.data(), p.v.data(), samples.data(), kW, kH, &stats, 5, 32,
                      tone.data(), kUnityMatrix, 64, 64);
    std::vector<UCHAR> plain(kW * kH, 100);
    ReconstructBinned(flat.y.data(), flat.u.data(), flat.v.data(), plain.data(), kW, kH, &stats, 5,
                      32, tone.data(), kUnityMatrix, 64, 64);
    for (int i = 0; i < 120; ++i) {
        for (int j = 0; j < 160; ++j) {
            const bool changed = p.v[i * 160 + j] != flat.v[i * 160 + j];
            EXPECT_EQ(changed, i == 3 && j == 3) << i << "," << j;
        }
    }
    // Luma: one sample per cell from (Rv, (G1 + G2) >> 1, Bv).
    BayerColourCoefficients c;
    ComputeBayerColourCoefficients(&c, kUnityMatrix, 32, 5);
    EXPECT_EQ(p.y[5 * 320 + 7], ExpectedLuma(c, 250, 100, 100));
    EXPECT_EQ(p.y[5 * 320 + 8], ExpectedLuma(c, 100, 100, 100));
}

TEST(ReconstructBinned, EdgeRowsAndColumnsUseTwoCells)
{
    // Cells (0, 2) and (0, 3) feed chroma row 0 at j = 1; cells (2, 0) and
    // (3, 0) feed column 0 at i = 1; the columns are written last, so the
    // corner (0, 0) comes from cells (0, 0) and (1, 0).
    std::vector<UCHAR> samples(kW * kH, 100);
    samples[1 * kW + 2 * 3 + 1] = 200;    // R of cell (0, 3)
    samples[(2 * 3 + 1) * kW + 1] = 200;  // R of cell (3, 0)
    Planes p;
    FrameStatistics stats;
    const std::vector<UCHAR> tone = IdentityTone();
    ReconstructBinned(p.y.data(), p.u.data(), p.v.data(), samples.data(), kW, kH, &stats, 5, 32,
                      tone.data(), kUnityMatrix, 64, 64);
    BayerColourCoefficients c;
    ComputeBayerColourCoefficients(&c, kUnityMatrix, 32, 5);
    auto v2 = [&](LONG r, LONG g, LONG b) {
        return static_cast<SHORT>((static_cast<LONGLONG>(c.Vr) * r +
                                   static_cast<LONGLONG>(c.Vg) * g +
                                   static_cast<LONGLONG>(c.Vb) * b) >>
                                  18);
    };
    EXPECT_EQ(p.v[0 * 160 + 1], v2(300, 200, 200));
    EXPECT_EQ(p.v[1 * 160 + 0], v2(300, 200, 200));
    EXPECT_EQ(p.v[0], v2(200, 200, 200));
    EXPECT_EQ(p.v[0 * 160 + 2], v2(200, 200, 200));
}

}  // namespace

namespace {

TEST(ColourCoefficients, HugeSaturationFactorsStayDefined)
{
    // A registry range can make the factor enormous; the folding must not
    // overflow (the sanitizer build turns signed overflow into a failure), and
    // moderate factors must be unaffected by the 64-bit folding.
    BayerColourCoefficients big, moderate;
    ComputeBayerColourCoefficients(&big, kDefaultMatrix, 100000, 5);
    ComputeBayerColourCoefficients(&big, kDefaultMatrix, 2147483647, -7);
    ComputeBayerColourCoefficients(&moderate, kDefaultMatrix, 64, 5);
    // s = 64 doubles each entry's distance from the mean (170): R' row
    // 16 * 40 = 640 -> 170 + 2 * 470 = 1110, and so on.
    const LONG k0 = 170 + 2 * (640 - 170), k3 = 170 + 2 * (-128 - 170), k6 = 170 + 2 * (-192 - 170);
    EXPECT_EQ(moderate.Yr, 66 * k0 + 129 * k3 + 25 * k6);
    EXPECT_EQ(moderate.Ur, -38 * k0 - 74 * k3 + 112 * k6);
}

}  // namespace
