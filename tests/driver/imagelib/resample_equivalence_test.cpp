// The separable resampling against the plain per-output form: random planes
// over the whole 16-bit range (chroma keeps wrapped values) and in the luma
// range, the pipeline's windows and other window positions and group counts.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "driver/imagelib/resample.h"

namespace {

using Plane = std::vector<SHORT>;

TEST(ResampleEquivalence, SeparableFormsGiveThePlainSamples)
{
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> full(-32768, 32767), luma(0, 255);
    struct Window {
        LONG stride, rows, column, row, groupsX, groupsY;
    };
    const Window windows[] = {
        {320, 240, 28, 12, 88, 72},  // luma of 352x288 and 176x144
        {160, 120, 14, 6, 44, 36},   // chroma
        {160, 120, 0, 0, 53, 39},    // the whole plane but its last sample
        {7, 5, 1, 0, 2, 1},         {4, 4, 0, 0, 1, 1},
    };
    for (const Window& window : windows) {
        for (bool wide : {true, false}) {
            Plane source(static_cast<size_t>(window.stride) * window.rows);
            for (SHORT& s : source) s = static_cast<SHORT>(wide ? full(rng) : luma(rng));
            const size_t upscaled = 16u * window.groupsX * window.groupsY;
            Plane plain(upscaled, 0x1234), fast(upscaled, 0x4321);
            UpscaleWindowReference(source.data(), window.stride, window.column, window.row,
                                   window.groupsX, window.groupsY, plain.data());
            UpscaleWindowFast(source.data(), window.stride, window.column, window.row,
                              window.groupsX, window.groupsY, fast.data());
            EXPECT_EQ(fast, plain) << "upscale, groups " << window.groupsX << "x" << window.groupsY
                                   << (wide ? ", 16-bit range" : ", luma range");
            Plane plainReduced(upscaled / 4, 0x1234), fastReduced(upscaled / 4, 0x4321);
            ReduceWindowReference(source.data(), window.stride, window.column, window.row,
                                  window.groupsX, window.groupsY, plainReduced.data());
            ReduceWindowFast(source.data(), window.stride, window.column, window.row,
                             window.groupsX, window.groupsY, fastReduced.data());
            EXPECT_EQ(fastReduced, plainReduced)
                << "reduce, groups " << window.groupsX << "x" << window.groupsY;
        }
    }
}

}  // namespace
