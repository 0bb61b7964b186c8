// Bayer reconstruction of the raw path: hot-sample suppression, white
// balance, demosaicing, the colour matrix with saturation and hue, and the
// conversion to tone-mapped luma and signed chroma planes.
//
// Mosaic (640x480, rows from the top): B at even row and even column, G1 at
// even row and odd column, G2 at odd row and even column, R at odd row and
// odd column. A cell is the 2x2 group whose top-left sample is a B.
//
// Plain integer functions of their arguments; called on the frame thread at
// PASSIVE_LEVEL with the caller's work area. Nothing is allocated.
#pragma once

#include "driver/imagelib/framestatistics.h"
#include "platform/kernel/ntbase.h"

#define BAYER_WIDTH 640
#define BAYER_HEIGHT 480

// White-balance tables: Rt[v] = clamp((v * RedGain) >> 6, 0, 255), likewise
// Bt with the blue gain (64 = unity). Green is not scaled in software.
struct WhiteBalanceTables {
    UCHAR Red[256];
    UCHAR Blue[256];
};

VOID BuildWhiteBalanceTables(WhiteBalanceTables* Tables, LONG RedGain, LONG BlueGain);

// Per-frame colour coefficients folded from the colour matrix (rows R', G',
// B', columns R, G, B, unity 32), the saturation factor and the hue.
struct BayerColourCoefficients {
    LONG Yr, Yg, Yb;
    LONG Ur, Ug, Ub;
    LONG Vr, Vg, Vb;
};

VOID ComputeBayerColourCoefficients(BayerColourCoefficients* Coefficients,
                                    const signed char* ColourMatrix, LONG SaturationFactor,
                                    LONG Hue);

// Zone statistics sampled from the mosaic (every eighth row and column of
// each 160x120 zone) through the white-balance tables, then the derived means.
VOID ComputeRawFrameStatistics(FrameStatistics* Statistics, const UCHAR* Samples,
                               const WhiteBalanceTables* Tables);

// In place, rows 2..h-3 and columns 2..w-3 in raster order (later samples see
// earlier corrections): a sample brighter than all eight same-colour
// neighbours at distance 2 by more than Threshold is pulled toward its four
// axial neighbours by Weight / 256 of the difference. Dark defects stay.
VOID SuppressDefects(UCHAR* Samples, LONG Width, LONG Height, LONG Threshold, LONG Weight);

// 640x480 luma and 320x240 chroma with the edge-aware green rule; fills the
// statistics first. Always returns 1.
LONG ReconstructFull(SHORT* Y, SHORT* U, SHORT* V, const UCHAR* Samples, LONG Width, LONG Height,
                     FrameStatistics* Statistics, LONG Hue, LONG SaturationFactor,
                     const UCHAR* ToneTable, const signed char* ColourMatrix, LONG RedGain,
                     LONG BlueGain);

// 320x240 luma (one sample per cell) and 160x120 chroma from sums of cells;
// fills the statistics first. Always returns 1.
LONG ReconstructBinned(SHORT* Y, SHORT* U, SHORT* V, const UCHAR* Samples, LONG Width, LONG Height,
                       FrameStatistics* Statistics, LONG Hue, LONG SaturationFactor,
                       const UCHAR* ToneTable, const signed char* ColourMatrix, LONG RedGain,
                       LONG BlueGain);

// Threshold and weight of SuppressDefects for the previous frame's mean luma.
VOID DefectSuppressionParameters(LONG MeanLuma, LONG* Threshold, LONG* Weight);

// ---------------------------------------------------------------------------
// Plain and vector forms
// ---------------------------------------------------------------------------
//
// The plain forms below define the results; the vector forms
// (simd/bayerreconstruction.cpp) give the same bytes. SuppressDefects,
// ReconstructFull and ReconstructBinned above run the form of the library's
// active level (routines.cpp); the pipeline calls the form its context chose
// at ImgLibSetFormat.

VOID SuppressDefectsReference(UCHAR* Samples, LONG Width, LONG Height, LONG Threshold, LONG Weight);
LONG ReconstructFullReference(SHORT* Y, SHORT* U, SHORT* V, const UCHAR* Samples, LONG Width,
                              LONG Height, FrameStatistics* Statistics, LONG Hue,
                              LONG SaturationFactor, const UCHAR* ToneTable,
                              const signed char* ColourMatrix, LONG RedGain, LONG BlueGain);
LONG ReconstructBinnedReference(SHORT* Y, SHORT* U, SHORT* V, const UCHAR* Samples, LONG Width,
                                LONG Height, FrameStatistics* Statistics, LONG Hue,
                                LONG SaturationFactor, const UCHAR* ToneTable,
                                const signed char* ColourMatrix, LONG RedGain, LONG BlueGain);

// The routine of one level (ImgLibSimdLevel): the vector form where the
// level, the sizes and the values allow it, the plain form otherwise.
VOID SuppressDefectsAtLevel(int Level, UCHAR* Samples, LONG Width, LONG Height, LONG Threshold,
                            LONG Weight);
LONG ReconstructFullAtLevel(int Level, SHORT* Y, SHORT* U, SHORT* V, const UCHAR* Samples,
                            LONG Width, LONG Height, FrameStatistics* Statistics, LONG Hue,
                            LONG SaturationFactor, const UCHAR* ToneTable,
                            const signed char* ColourMatrix, LONG RedGain, LONG BlueGain);
LONG ReconstructBinnedAtLevel(int Level, SHORT* Y, SHORT* U, SHORT* V, const UCHAR* Samples,
                              LONG Width, LONG Height, FrameStatistics* Statistics, LONG Hue,
                              LONG SaturationFactor, const UCHAR* ToneTable,
                              const signed char* ColourMatrix, LONG RedGain, LONG BlueGain);

// The border cells of ReconstructFull (the two outermost rows and columns),
// plain, with the tables and coefficients of the frame.
VOID ReconstructFullBorder(SHORT* Y, SHORT* U, SHORT* V, const UCHAR* Samples, LONG Width,
                           LONG Height, const WhiteBalanceTables* Tables,
                           const BayerColourCoefficients* Coefficients, const UCHAR* ToneTable);

// True when every three-term sum of the coefficients with samples in
// 0..MaxSample fits in 32 signed bits: (|Yr| + |Yg| + |Yb|) * MaxSample and
// the same for U and V stay below 2^31. The vector forms compute in 32 bits
// only then; the plain forms compute in 64 bits always.
bool BayerCoefficientsFit32Bits(const BayerColourCoefficients* Coefficients, LONG MaxSample);

// Vector forms at one level (ImgLibSimdLevel: 1 = 16-byte, 2 = AVX2). Each
// returns false, having changed nothing, when the level, the sizes, the
// threshold (0..255), the gains (0..257) or the coefficients (see above) are
// outside what it handles; the caller then runs the plain form.
bool SuppressDefectsVector(int Level, UCHAR* Samples, LONG Width, LONG Height, LONG Threshold,
                           LONG Weight);
// The interior cells of ReconstructFull (rows 2..h-3, columns 2..w-3).
bool ReconstructFullInteriorVector(int Level, SHORT* Y, SHORT* U, SHORT* V, const UCHAR* Samples,
                                   LONG Width, LONG Height,
                                   const BayerColourCoefficients* Coefficients,
                                   const UCHAR* ToneTable, LONG RedGain, LONG BlueGain);
// The luma and the interior chroma of ReconstructBinned (the edge rows and
// columns of the chroma stay with the plain form).
bool ReconstructBinnedVector(int Level, SHORT* Y, SHORT* U, SHORT* V, const UCHAR* Samples,
                             LONG Width, LONG Height, const BayerColourCoefficients* Coefficients,
                             const UCHAR* ToneTable, LONG RedGain, LONG BlueGain);
