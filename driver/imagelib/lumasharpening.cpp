// Luma sharpening: an unsharp mask of "near minus far" neighbours through a
// cored response, so that noise below the threshold is left alone.
#include "driver/imagelib/planefilters.h"

namespace {

// Differences (near - far) >> 2 of 0..255 samples lie in -255..255.
constexpr LONG kMaxDifference = 255;

VOID CopyRow(const SHORT* source, SHORT* destination, LONG count)
{
    for (LONG i = 0; i < count; ++i) destination[i] = source[i];
}

}  // namespace

VOID SharpenLumaRowsReference(const SHORT* Source, SHORT* Destination, LONG Width, LONG Height,
                              LONG FirstRow, LONG EndRow, LONG Strength, LONG Threshold,
                              SharpenKernel Kernel)
{
    const LONG w = Width;
    const bool copyAll = Width < 5 || Height < 5;
    // Offsets of the four distance-2 samples of the kernel.
    LONG far[4];
    if (Kernel == SharpenAxial) {
        far[0] = -2 * w;
        far[1] = 2 * w;
        far[2] = -2;
        far[3] = 2;
    } else {
        far[0] = -2 * w - 2;
        far[1] = -2 * w + 2;
        far[2] = 2 * w - 2;
        far[3] = 2 * w + 2;
    }

    for (LONG y = FirstRow; y < EndRow; ++y) {
        const SHORT* in = Source + y * w;
        SHORT* out = Destination + y * w;
        if (copyAll || y < 2 || y > Height - 3) {
            CopyRow(in, out, w);
            continue;
        }
        out[0] = in[0];
        out[1] = in[1];
        for (LONG x = 2; x <= w - 3; ++x) {
            const SHORT* p = in + x;
            const LONG nearSum = p[-w] + p[w] + p[-1] + p[1];
            const LONG farSum = p[far[0]] + p[far[1]] + p[far[2]] + p[far[3]];
            LONG d = (nearSum - farSum) >> 2;
            // Planes hold 0..255 luma, so d stays in range; the clamp keeps a
            // stray value out of the response's domain.
            if (d > kMaxDifference) d = kMaxDifference;
            if (d < -kMaxDifference) d = -kMaxDifference;
            out[x] = static_cast<SHORT>(p[0] + SharpenResponse(d, Strength, Threshold));
        }
        out[w - 2] = in[w - 2];
        out[w - 1] = in[w - 1];
    }
}

VOID SharpenLumaReference(const SHORT* Source, SHORT* Destination, LONG Width, LONG Height,
                          LONG Strength, LONG Threshold, SharpenKernel Kernel)
{
    SharpenLumaRowsReference(Source, Destination, Width, Height, 0, Height, Strength, Threshold,
                             Kernel);
}
