// Chroma smoothing: pulls every interior chroma sample toward the mean of
// its four diagonal neighbours, which softens the blockiness of 4:2:0 chroma
// without shifting its edges.
#include "driver/imagelib/planefilters.h"

VOID SmoothChromaRowsReference(const SHORT* Source, SHORT* Destination, LONG Width, LONG Height,
                               LONG FirstRow, LONG EndRow, LONG Weight)
{
    const LONG w = Width;
    for (LONG y = FirstRow; y < EndRow; ++y) {
        const SHORT* in = Source + y * w;
        SHORT* out = Destination + y * w;
        if (y == 0 || y == Height - 1 || w < 3) {
            for (LONG x = 0; x < w; ++x) out[x] = in[x];
            continue;
        }
        out[0] = in[0];
        for (LONG x = 1; x <= w - 2; ++x) {
            const SHORT* p = in + x;
            const LONG m = p[0];
            const LONG diagonal = p[-w - 1] + p[-w + 1] + p[w - 1] + p[w + 1];
            out[x] = static_cast<SHORT>(m - (((4 * m - diagonal) * Weight) >> 8));
        }
        out[w - 1] = in[w - 1];
    }
}

VOID SmoothChromaReference(const SHORT* Source, SHORT* Destination, LONG Width, LONG Height,
                           LONG Weight)
{
    SmoothChromaRowsReference(Source, Destination, Width, Height, 0, Height, Weight);
}
