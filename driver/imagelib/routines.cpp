// The routine records of the three vector levels, and the entry points that
// run a stage at the library's active level (for tests, benchmarks and
// callers without a context; the pipeline calls through its context's
// record instead).
#include "driver/imagelib/routines.h"

namespace {

// ---------------------------------------------------------------------------
// The routines of one vector level: the vector form where the level and the
// arguments allow it, the plain form otherwise.
// ---------------------------------------------------------------------------

template <ImgLibSimdLevel L>
VOID SuppressDefectsAt(UCHAR* Samples, LONG Width, LONG Height, LONG Threshold, LONG Weight)
{
    // The level is a template argument, so the function itself has exactly the DefectSuppressionFn
    // signature and its address fits the record slot. The 16-byte vector form needs a width of at
    // least 20 (36 with AVX2), a height of at least 5 and a threshold of 0..255.
    SuppressDefectsAtLevel(L, Samples, Width, Height, Threshold, Weight);
}

template <ImgLibSimdLevel L>
LONG ReconstructFullAt(SHORT* Y, SHORT* U, SHORT* V, const UCHAR* Samples, LONG Width, LONG Height,
                       FrameStatistics* Statistics, LONG Hue, LONG SaturationFactor,
                       const UCHAR* ToneTable, const signed char* ColourMatrix, LONG RedGain,
                       LONG BlueGain)
{
    // Passes the LONG result on unchanged. The vector interior form takes only even sizes, at
    // least 20 samples wide with 16-byte vectors ((20 - 4) / 2 = 8 cells) or 36 with AVX2, and at
    // least 6 high, with both gains in 0..257.
    return ReconstructFullAtLevel(L, Y, U, V, Samples, Width, Height, Statistics, Hue,
                                  SaturationFactor, ToneTable, ColourMatrix, RedGain, BlueGain);
}

// Binning halves both axes before the colour conversion: 640x480 samples give 320x240 luma and
// 160x120 chroma, the plane sizes that the resampling stage reads.
template <ImgLibSimdLevel L>
LONG ReconstructBinnedAt(SHORT* Y, SHORT* U, SHORT* V, const UCHAR* Samples, LONG Width,
                         LONG Height, FrameStatistics* Statistics, LONG Hue, LONG SaturationFactor,
                         const UCHAR* ToneTable, const signed char* ColourMatrix, LONG RedGain,
                         LONG BlueGain)
{
    // The vector form wants both sizes to be multiples of 4, a height of at least 12, and a width
    // of at least 24 (24 / 4 - 2 = 4 interior chroma samples, one 16-byte vector) or 40 with AVX2.
    return ReconstructBinnedAtLevel(L, Y, U, V, Samples, Width, Height, Statistics, Hue,
                                    SaturationFactor, ToneTable, ColourMatrix, RedGain, BlueGain);
}

template <ImgLibSimdLevel L>
VOID SharpenLumaAt(const SHORT* Source, SHORT* Destination, LONG Width, LONG Height, LONG Strength,
                   LONG Threshold, SharpenKernel Kernel)
{
    // The vector form reports by its result whether it did the work. On true the destination is
    // complete; on false the plain form below has to produce the whole plane, so this result must
    // not be ignored.
    if (SharpenLumaVector(L, Source, Destination, Width, Height, Strength, Threshold, Kernel)) {
        return;
    }
    SharpenLumaReference(Source, Destination, Width, Height, Strength, Threshold, Kernel);
}

template <ImgLibSimdLevel L>
VOID SmoothChromaAt(const SHORT* Source, SHORT* Destination, LONG Width, LONG Height, LONG Weight)
{
    // Same contract as in SharpenLumaAt: false means that the plain form must fill the
    // destination.
    if (SmoothChromaVector(L, Source, Destination, Width, Height, Weight)) return;
    SmoothChromaReference(Source, Destination, Width, Height, Weight);
}

template <ImgLibSimdLevel L>
VOID SharpenLumaRowsAt(const SHORT* Source, SHORT* Destination, LONG Width, LONG Height,
                       LONG FirstRow, LONG EndRow, LONG Strength, LONG Threshold,
                       SharpenKernel Kernel)
{
    // The choice between vector and plain is made anew for each band, so bands of one plane may
    // take different paths. That is harmless only while both forms give the same samples.
    if (SharpenLumaRowsVector(L, Source, Destination, Width, Height, FirstRow, EndRow, Strength,
                              Threshold, Kernel)) {
        return;
    }
    SharpenLumaRowsReference(Source, Destination, Width, Height, FirstRow, EndRow, Strength,
                             Threshold, Kernel);
}

template <ImgLibSimdLevel L>
VOID SmoothChromaRowsAt(const SHORT* Source, SHORT* Destination, LONG Width, LONG Height,
                        LONG FirstRow, LONG EndRow, LONG Weight)
{
    if (SmoothChromaRowsVector(L, Source, Destination, Width, Height, FirstRow, EndRow, Weight))
        return;
    SmoothChromaRowsReference(Source, Destination, Width, Height, FirstRow, EndRow, Weight);
}

// Looks a writer up without writing anything. The level is fixed by the template argument, so the
// returned function needs no level parameter when it is called later.
template <ImgLibSimdLevel L>
PictureRowsWriterFn* PictureRowsWriterAt(LONG OutputFormat, PictureGeometry Geometry)
{
    return PictureRowsWriterAtLevel(L, OutputFormat, Geometry);
}

template <ImgLibSimdLevel L>
PictureWriterFn* PictureWriterAt(LONG OutputFormat, PictureGeometry Geometry)
{
    return PictureWriterAtLevel(L, OutputFormat, Geometry);
}

// ---------------------------------------------------------------------------
// The records
// ---------------------------------------------------------------------------

static const ImgLibRoutines kPlainRoutines = {
    .Level = ImgLibSimdScalar,
    .DecodeCompressedFrame = DecodeCompressedFrameReference,
    .SuppressDefects = SuppressDefectsReference,
    .ReconstructFull = ReconstructFullReference,
    .ReconstructBinned = ReconstructBinnedReference,
    .UpscaleWindow = UpscaleWindowReference,
    .ReduceWindow = ReduceWindowReference,
    .SharpenLuma = SharpenLumaReference,
    .SmoothChroma = SmoothChromaReference,
    .PictureWriterFor = ReferencePictureWriterFor,
    .SharpenLumaRows = SharpenLumaRowsReference,
    .SmoothChromaRows = SmoothChromaRowsReference,
    .PictureRowsWriterFor = ReferencePictureRowsWriterFor,
};

// The fast decoder (16-byte vectors) and the separable resampling serve
// both vector levels; the AVX2 level has its own decoder.
static const ImgLibRoutines kVector128Routines = {
    .Level = ImgLibSimdVector128,
    .DecodeCompressedFrame = DecodeCompressedFrame,
    .SuppressDefects = SuppressDefectsAt<ImgLibSimdVector128>,
    .ReconstructFull = ReconstructFullAt<ImgLibSimdVector128>,
    .ReconstructBinned = ReconstructBinnedAt<ImgLibSimdVector128>,
    .UpscaleWindow = UpscaleWindowFast,
    .ReduceWindow = ReduceWindowFast,
    .SharpenLuma = SharpenLumaAt<ImgLibSimdVector128>,
    .SmoothChroma = SmoothChromaAt<ImgLibSimdVector128>,
    .PictureWriterFor = PictureWriterAt<ImgLibSimdVector128>,
    .SharpenLumaRows = SharpenLumaRowsAt<ImgLibSimdVector128>,
    .SmoothChromaRows = SmoothChromaRowsAt<ImgLibSimdVector128>,
    .PictureRowsWriterFor = PictureRowsWriterAt<ImgLibSimdVector128>,
};

// Naming the AVX2 routines here runs none of them; ImgLibRoutinesFor hands this record out only
// after the processor check. In every record the initializers must follow the member order of
// ImgLibRoutines, and a slot left out would silently be null and fail at its first call.
static const ImgLibRoutines kAvx2Routines = {
    .Level = ImgLibSimdAvx2,
    .DecodeCompressedFrame = DecodeCompressedFrameAvx2,
    .SuppressDefects = SuppressDefectsAt<ImgLibSimdAvx2>,
    .ReconstructFull = ReconstructFullAt<ImgLibSimdAvx2>,
    .ReconstructBinned = ReconstructBinnedAt<ImgLibSimdAvx2>,
    .UpscaleWindow = UpscaleWindowFast,
    .ReduceWindow = ReduceWindowFast,
    .SharpenLuma = SharpenLumaAt<ImgLibSimdAvx2>,
    .SmoothChroma = SmoothChromaAt<ImgLibSimdAvx2>,
    .PictureWriterFor = PictureWriterAt<ImgLibSimdAvx2>,
    .SharpenLumaRows = SharpenLumaRowsAt<ImgLibSimdAvx2>,
    .SmoothChromaRows = SmoothChromaRowsAt<ImgLibSimdAvx2>,
    .PictureRowsWriterFor = PictureRowsWriterAt<ImgLibSimdAvx2>,
};

// Asks for the level on every call and keeps nothing, so a newly forced level takes effect at the
// next entry-point call.
inline const ImgLibRoutines* ActiveRoutines()
{
    return ImgLibRoutinesFor(ImgLibActiveSimdLevel());
}

}  // namespace

// Never returns null. The record is static and constant, so callers may keep the pointer and must
// not free it. The comparisons rely on the level values rising from scalar through the 16-byte
// vectors to AVX2.
const ImgLibRoutines* ImgLibRoutinesFor(ImgLibSimdLevel Level)
{
    if (Level <= ImgLibSimdScalar) return &kPlainRoutines;
    // Without the support test, an AVX2 request on a processor lacking it would reach illegal
    // instructions.
    if (Level >= ImgLibSimdAvx2 && ImgLibSimdLevelSupported(ImgLibSimdAvx2)) return &kAvx2Routines;
    // Also reached by an AVX2 request that the processor cannot serve. The record's Level then
    // reads ImgLibSimdVector128, so the level in use should be read from the record and not from
    // the request.
    return &kVector128Routines;
}

// ---------------------------------------------------------------------------
// Entry points at the active level
// ---------------------------------------------------------------------------

VOID SuppressDefects(UCHAR* Samples, LONG Width, LONG Height, LONG Threshold, LONG Weight)
{
    // Corrects Samples in place, so a second call works on already corrected data.
    ActiveRoutines()->SuppressDefects(Samples, Width, Height, Threshold, Weight);
}

// Luma has one value per sample and chroma one per 2x2 cell: 640x480 samples fill a 640x480 Y
// plane and 320x240 U and V planes. Gains are in 64ths: a gain of 128 turns 100 into (100 * 128)
// >> 6 = 200, and 200 into 400, limited to 255.
LONG ReconstructFull(SHORT* Y, SHORT* U, SHORT* V, const UCHAR* Samples, LONG Width, LONG Height,
                     FrameStatistics* Statistics, LONG Hue, LONG SaturationFactor,
                     const UCHAR* ToneTable, const signed char* ColourMatrix, LONG RedGain,
                     LONG BlueGain)
{
    return ActiveRoutines()->ReconstructFull(Y, U, V, Samples, Width, Height, Statistics, Hue,
                                             SaturationFactor, ToneTable, ColourMatrix, RedGain,
                                             BlueGain);
}

LONG ReconstructBinned(SHORT* Y, SHORT* U, SHORT* V, const UCHAR* Samples, LONG Width, LONG Height,
                       FrameStatistics* Statistics, LONG Hue, LONG SaturationFactor,
                       const UCHAR* ToneTable, const signed char* ColourMatrix, LONG RedGain,
                       LONG BlueGain)
{
    return ActiveRoutines()->ReconstructBinned(Y, U, V, Samples, Width, Height, Statistics, Hue,
                                               SaturationFactor, ToneTable, ColourMatrix, RedGain,
                                               BlueGain);
}

VOID UpscaleWindow(const SHORT* Source, LONG SourceStride, LONG Column, LONG Row, LONG GroupsX,
                   LONG GroupsY, SHORT* Destination)
{
    // The slot has to hold the reference or the fast form; a record naming this entry point itself
    // would recurse without end. For the luma window the last group reads up to column 28 + 3 * 87
    // + 3 = 292, inside the 320 columns.
    ActiveRoutines()->UpscaleWindow(Source, SourceStride, Column, Row, GroupsX, GroupsY,
                                    Destination);
}

// Truncates twice, first each of the 16 values and then each quadrant. With four equal rows of 10,
// 20, 30, 40 the upscaled row is 10, 17, 25, 32, and the quadrants give 54 >> 2 = 13 and 114 >> 2
// = 28.
VOID ReduceWindow(const SHORT* Source, LONG SourceStride, LONG Column, LONG Row, LONG GroupsX,
                  LONG GroupsY, SHORT* Destination)
{
    ActiveRoutines()->ReduceWindow(Source, SourceStride, Column, Row, GroupsX, GroupsY,
                                   Destination);
}

VOID SharpenLuma(const SHORT* Source, SHORT* Destination, LONG Width, LONG Height, LONG Strength,
                 LONG Threshold, SharpenKernel Kernel)
{
    ActiveRoutines()->SharpenLuma(Source, Destination, Width, Height, Strength, Threshold, Kernel);
}

VOID SharpenLumaRows(const SHORT* Source, SHORT* Destination, LONG Width, LONG Height,
                     LONG FirstRow, LONG EndRow, LONG Strength, LONG Threshold,
                     SharpenKernel Kernel)
{
    // Each band looks the record up again, so the level must not change between the bands of a
    // plane if all are to run the same routine.
    ActiveRoutines()->SharpenLumaRows(Source, Destination, Width, Height, FirstRow, EndRow,
                                      Strength, Threshold, Kernel);
}

VOID SmoothChromaRows(const SHORT* Source, SHORT* Destination, LONG Width, LONG Height,
                      LONG FirstRow, LONG EndRow, LONG Weight)
{
    ActiveRoutines()->SmoothChromaRows(Source, Destination, Width, Height, FirstRow, EndRow,
                                       Weight);
}

// Handles one plane per call, so U and V take a call each.
VOID SmoothChroma(const SHORT* Source, SHORT* Destination, LONG Width, LONG Height, LONG Weight)
{
    ActiveRoutines()->SmoothChroma(Source, Destination, Width, Height, Weight);
}

PictureWriterFn* PictureWriterFor(LONG OutputFormat, PictureGeometry Geometry)
{
    // The writer belongs to the level active at this lookup; a pointer kept by the caller does not
    // follow a later change of level.
    return ActiveRoutines()->PictureWriterFor(OutputFormat, Geometry);
}
