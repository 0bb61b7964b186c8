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

VOID SharpenLumaReference(const SHORT* Source, SHORT* Destination, LONG Width, LONG Height,
                          LONG Strength, LONG Threshold, SharpenKernel Kernel)
{
    if (Width < 5 || Height < 5) {
        for (LONG y = 0; y < Height; ++y)
            CopyRow(Source + y * Width, Destination + y * Width, Width);
        return;
    }

    const LONG w = Width;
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

    CopyRow(Source, Destination, 2 * w);
    for (LONG y = 2; y <= Height - 3; ++y) {
        const SHORT* in = Source + y * w;
        SHORT* out = Destination + y * w;
        out[0] = in[0];
        out[1] = in[1];
        for (LONG x = 2; x <= w - 3; ++x) {
            const SHORT* p = in + x;
            const LONG nearSum = p[-w] + p[w] + p[-1] + p[1];
            const LONG farSum = p[far[0]] + p[far[1]] + p[far[2]] + p[far[3]];
            LONG d = (nearSum - farSum) >> 2;
            // Planes hold 0..255 luma, so d stays in range; the clamp keeps a
            // stray value from indexing outside the table.
            if (d > kMaxDifference) d = kMaxDifference;
            if (d < -kMaxDifference) d = -kMaxDifference;
            out[x] = static_cast<SHORT>(p[0] + SharpenResponse(d, Strength, Threshold));
        }
        out[w - 2] = in[w - 2];
        out[w - 1] = in[w - 1];
    }
    CopyRow(Source + (Height - 2) * w, Destination + (Height - 2) * w, 2 * w);
}
