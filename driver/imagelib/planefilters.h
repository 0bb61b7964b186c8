// The two plane filters of the pipeline: luma sharpening and chroma
// smoothing. Both read one plane and write another of the same size (row
// stride = width), so every output sample sees unfiltered neighbours.
#pragma once

#include "platform/kernel/ntbase.h"

// Which four samples at distance 2 the sharpening subtracts.
enum SharpenKernel {
    SharpenAxial,          // (y-2, x), (y+2, x), (y, x-2), (y, x+2): compressed path
    SharpenAxialDiagonal,  // (y-2, x-2), (y-2, x+2), (y+2, x-2), (y+2, x+2): raw path
};

// Differences within +-Threshold are cored away before the strength applies.
#define IMGLIB_SHARPEN_THRESHOLD 2
// Weight of the chroma smoothing.
#define IMGLIB_CHROMA_SMOOTH_WEIGHT 32

// For 2 <= y <= h-3 and 2 <= x <= w-3:
//   out = src + response((near - far) >> 2), response(d) = (k * cored(d)) >> 5
// with near the four axial neighbours at distance 1 and far the kernel's
// four samples at distance 2; not clamped. The two outermost rows and columns
// are copied. Planes smaller than 5x5 are copied whole.
// response(d) for a difference d already clamped to +-255: the strength
// follows the sharpness control and the size, so it is formed per sample
// rather than kept in a table (2 KB of stack).
inline LONG SharpenResponse(LONG Difference, LONG Strength, LONG Threshold)
{
    LONG cored = 0;
    if (Difference > Threshold)
        cored = Difference - Threshold;
    else if (Difference < -Threshold)
        cored = Difference + Threshold;
    return static_cast<LONG>((static_cast<LONGLONG>(Strength) * cored) >> 5);
}

VOID SharpenLuma(const SHORT* Source, SHORT* Destination, LONG Width, LONG Height, LONG Strength,
                 LONG Threshold, SharpenKernel Kernel);

// For 1 <= y <= h-2 and 1 <= x <= w-2:
//   out = m - (((4 m - four diagonal neighbours) * Weight) >> 8), in 16 bits
// The outermost rows and columns are copied.
VOID SmoothChroma(const SHORT* Source, SHORT* Destination, LONG Width, LONG Height, LONG Weight);

// The plain forms of the two filters. They define the results; the vector
// forms (simd/planefilters.cpp) give the same bytes. SharpenLuma and
// SmoothChroma above run the form of the library's active level where the
// arguments allow it (routines.cpp); the pipeline calls the form its context
// chose at ImgLibSetFormat.
VOID SharpenLumaReference(const SHORT* Source, SHORT* Destination, LONG Width, LONG Height,
                          LONG Strength, LONG Threshold, SharpenKernel Kernel);
VOID SmoothChromaReference(const SHORT* Source, SHORT* Destination, LONG Width, LONG Height,
                           LONG Weight);

// The same filters for the output rows FirstRow .. EndRow - 1 only (0 <=
// FirstRow <= EndRow <= Height), reading the source rows they need: the
// pipeline runs the filters and the writer band by band while the rows are
// in cache. Every row comes out as the whole-plane call makes it.
VOID SharpenLumaRows(const SHORT* Source, SHORT* Destination, LONG Width, LONG Height,
                     LONG FirstRow, LONG EndRow, LONG Strength, LONG Threshold,
                     SharpenKernel Kernel);
VOID SmoothChromaRows(const SHORT* Source, SHORT* Destination, LONG Width, LONG Height,
                      LONG FirstRow, LONG EndRow, LONG Weight);
VOID SharpenLumaRowsReference(const SHORT* Source, SHORT* Destination, LONG Width, LONG Height,
                              LONG FirstRow, LONG EndRow, LONG Strength, LONG Threshold,
                              SharpenKernel Kernel);
VOID SmoothChromaRowsReference(const SHORT* Source, SHORT* Destination, LONG Width, LONG Height,
                               LONG FirstRow, LONG EndRow, LONG Weight);

// The vector forms at one level (ImgLibSimdLevel: 1 = 16-byte, 2 = AVX2).
// They return false, having written nothing, when the level or the
// arguments are outside what they handle (strength beyond +-128, a
// threshold outside 0..255, a smoothing weight other than 32, planes too
// narrow for one vector); the caller then runs the plain form.
bool SharpenLumaVector(int Level, const SHORT* Source, SHORT* Destination, LONG Width, LONG Height,
                       LONG Strength, LONG Threshold, SharpenKernel Kernel);
bool SmoothChromaVector(int Level, const SHORT* Source, SHORT* Destination, LONG Width, LONG Height,
                        LONG Weight);
bool SharpenLumaRowsVector(int Level, const SHORT* Source, SHORT* Destination, LONG Width,
                           LONG Height, LONG FirstRow, LONG EndRow, LONG Strength, LONG Threshold,
                           SharpenKernel Kernel);
bool SmoothChromaRowsVector(int Level, const SHORT* Source, SHORT* Destination, LONG Width,
                            LONG Height, LONG FirstRow, LONG EndRow, LONG Weight);
