// The compressed encoder's fast form against its plain form: the same stream
// bytes and the same processed luma for every input, processing setting and
// defect list, including the extremes of every register.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "emulator/compressedencoder.h"

namespace {

using emulator::AsicProcessing;

// Feeds identical input to the fast encoder and to its reference and requires identical output,
// first from whole mosaics with processing registers, then from ready-made sample planes.
// Synthetic pictures are paired with register sets that push the arithmetic to its limits. The
// vector switch is process-wide state, so the tests save it, set it around the calls that depend
// on it and put it back. Random input comes from fixed seeds, so a failing case can be repeated.
enum class Mosaic { Noise, Black, White, Stripes, Checker, Ramp };

std::vector<uint8_t> MakeMosaic(Mosaic kind, uint32_t seed)
{
    std::vector<uint8_t> m(640 * 480);
    // Only Noise draws from the generator; the other patterns are the same for every seed.
    std::mt19937 rng(seed);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            uint8_t& v = m[size_t(y) * 640 + x];
            switch (kind) {
                case Mosaic::Noise:
                    v = uint8_t(rng());
                    break;
                case Mosaic::Black:
                    v = 0;
                    break;
                case Mosaic::White:
                    v = 255;
                    break;
                case Mosaic::Stripes:
                    // Stripes are three pixels wide, so their edges drift against the two-pixel
                    // mosaic cell: columns 0 to 2 are 0, 3 to 5 are 255.
                    v = (x / 3) & 1 ? 255 : 0;
                    break;
                case Mosaic::Checker:
                    // Squares are two by two pixels, so each mosaic cell is uniform and its
                    // neighbours are at the opposite extreme.
                    v = ((x >> 1) ^ (y >> 1)) & 1 ? 255 : 0;
                    break;
                case Mosaic::Ramp:
                    // Wraps at 256: x = 253 in row 1 gives 256, stored as 0, which puts hard edges
                    // into an otherwise smooth picture.
                    v = uint8_t(x + y * 3);
                    break;
            }
        }
    return m;
}

AsicProcessing Extreme(uint32_t seed)
{
    std::mt19937 rng(seed);
    AsicProcessing p;
    for (auto& g : p.gain) g = uint8_t(rng());
    for (auto& m : p.matrix) m = int8_t(rng());
    // Black levels stay within 0 to 63 while the other registers take any byte value; a level of
    // 255 has its own case in the list.
    for (auto& b : p.black) b = uint8_t(rng() % 64);
    p.lumaOffset = int8_t(rng());
    p.lumaGain = uint8_t(rng());
    p.saturation = uint8_t(rng());
    p.quantiser = uint8_t(rng());
    return p;
}

struct Case {
    const char* name;
    Mosaic mosaic;
    AsicProcessing processing;
};

std::vector<Case> Cases()
{
    std::vector<Case> cases;
    cases.push_back({"defaults on noise", Mosaic::Noise, AsicProcessing{}});
    AsicProcessing fine;
    fine.quantiser = 0;  // every step 1: the largest values and categories
    cases.push_back({"step 1 on a checkerboard", Mosaic::Checker, fine});
    cases.push_back({"step 1 on stripes", Mosaic::Stripes, fine});
    // A black picture's DC (-1024) is the one value beyond the 1023 limit.
    cases.push_back({"step 1 on a black picture", Mosaic::Black, fine});
    AsicProcessing coarse;
    coarse.quantiser = 255;
    // With samples of 255 and a black level of 255 nothing is left of the white picture, so the
    // coarsest quantiser meets an all-zero signal.
    coarse.black[0] = coarse.black[1] = coarse.black[2] = 255;
    cases.push_back({"coarsest step, all black after the black level", Mosaic::White, coarse});
    AsicProcessing bright;
    bright.gain[0] = bright.gain[1] = bright.gain[2] = 255;
    bright.lumaGain = 255;
    bright.lumaOffset = 127;
    bright.saturation = 255;
    bright.quantiser = 1;
    cases.push_back({"gains, luma and saturation at the top", Mosaic::Ramp, bright});
    AsicProcessing negative;
    for (auto& m : negative.matrix) m = -128;
    // One positive entry among the -128s mixes signs, so the sums are not all driven the same way.
    negative.matrix[4] = 127;
    negative.lumaOffset = -128;
    negative.lumaGain = 0;
    cases.push_back({"negative matrix, luma gain 0", Mosaic::Noise, negative});
    cases.push_back({"black picture", Mosaic::Black, AsicProcessing{}});
    for (uint32_t seed = 1; seed <= 6; ++seed)
        cases.push_back(
            {"random registers", seed & 1 ? Mosaic::Noise : Mosaic::Ramp, Extreme(seed)});
    // Corrections at the borders, out of range, and chained (a correction
    // reading a pixel corrected before it).
    AsicProcessing defects;
    // Pairs are row, then column: {479, 639} is the last pixel, while {-1, 5}, {5, 640} and {480,
    // 0} each lie just outside the picture. Entries two columns apart form the chains, and {200,
    // 300} is listed twice so that its second correction follows a change to its neighbour.
    defects.corrections = {{0, 0},     {0, 1},     {479, 639}, {479, 638}, {100, 2},
                           {100, 4},   {100, 6},   {-1, 5},    {5, 640},   {480, 0},
                           {200, 300}, {200, 302}, {200, 300}};
    cases.push_back({"defect corrections", Mosaic::Noise, defects});
    return cases;
}

TEST(CompressedEncoder, FastFormGivesThePlainFormsBytes)
{
    // With and without the vector rows (where the processor has them).
    const bool saved = emulator::SetCompressedEncoderVectors(true);
    // The switch returns the setting it replaces. Having just asked for vectors, a second call
    // shows whether they really came on; if not, the second pass would repeat the first and is
    // left out.
    const bool vectors = emulator::SetCompressedEncoderVectors(true);
    uint32_t seed = 0;
    for (int pass = 0; pass < (vectors ? 2 : 1); ++pass)
        for (const Case& c : Cases()) {
            SCOPED_TRACE(testing::Message() << c.name << (pass ? ", plain rows" : ""));
            emulator::SetCompressedEncoderVectors(pass == 0);
            // The seed keeps rising across both passes, so the noise pictures of the second pass
            // are new ones; its low byte also goes to both encoders alike.
            const std::vector<uint8_t> bayer = MakeMosaic(c.mosaic, ++seed);
            std::vector<uint8_t> fast, plain, fastLuma, plainLuma;
            emulator::EncodeCompressedFrame(bayer.data(), c.processing, uint8_t(seed), fast,
                                            &fastLuma);
            emulator::EncodeCompressedFrameReference(bayer.data(), c.processing, uint8_t(seed),
                                                     plain, &plainLuma);
            // Sizes are compared first, so a length difference is reported as numbers rather than
            // as a bare mismatch.
            ASSERT_EQ(fast.size(), plain.size());
            EXPECT_TRUE(fast == plain);
            EXPECT_TRUE(fastLuma == plainLuma);
            // Without the luma copy the stream is the same.
            std::vector<uint8_t> noLuma;
            emulator::EncodeCompressedFrame(bayer.data(), c.processing, uint8_t(seed), noLuma,
                                            nullptr);
            EXPECT_TRUE(noLuma == plain);
        }
    emulator::SetCompressedEncoderVectors(saved);
}

TEST(CompressedEncoder, PlanesEncodeAsThePlainFormAtEveryQuantiser)
{
    // Planes at the ends of the sample range: alternating -128 / 127 gives the
    // largest high-frequency coefficients, random planes every category.
    std::mt19937 rng(7);
    // Chroma has half the luma's columns but all of its rows, hence 320 by 480.
    std::vector<int16_t> y(640 * 480), u(320 * 480), v(320 * 480);
    for (int pattern = 0; pattern < 2; ++pattern) {
        // Column parity combined with row parity makes a one-pixel checkerboard: index 0 is -128,
        // index 1 is 127, and index 640, the start of row 1, is 127.
        for (size_t i = 0; i < y.size(); ++i)
            y[i] = pattern ? int16_t(int(rng() % 256) - 128)
                           : int16_t(((i ^ (i / 640)) & 1) ? 127 : -128);
        for (size_t i = 0; i < u.size(); ++i) {
            // In the regular pattern u alternates by column and v by row, so the extremes hit the
            // horizontal and the vertical direction separately.
            u[i] = pattern ? int16_t(int(rng() % 256) - 128) : int16_t((i & 1) ? -128 : 127);
            v[i] = pattern ? int16_t(int(rng() % 256) - 128) : int16_t((i / 320) & 1 ? 127 : -128);
        }
        // The planes are filled once per pattern, so every quantiser and both row forms encode the
        // same samples.
        for (int q : {0, 1, 2, 17, 54, 64, 128, 200, 255}) {
            for (bool vectors : {true, false}) {
                SCOPED_TRACE(testing::Message() << "pattern " << pattern << " quantiser " << q
                                                << (vectors ? "" : ", plain rows"));
                const bool saved = emulator::SetCompressedEncoderVectors(vectors);
                std::vector<uint8_t> fast, plain;
                emulator::EncodePlanes(y.data(), u.data(), v.data(), uint8_t(q), 9, fast);
                // Put back right after the fast call, so the setting does not outlast the one
                // encoding it is meant for.
                emulator::SetCompressedEncoderVectors(saved);
                emulator::EncodePlanesReference(y.data(), u.data(), v.data(), uint8_t(q), 9, plain);
                ASSERT_EQ(fast.size(), plain.size());
                EXPECT_TRUE(fast == plain);
            }
        }
    }
}

}  // namespace
