// Frame conversions of the two paths.
//
// Plane sets A and B live in the work area. The decoder (or, on the raw path,
// the Bayer reconstruction) writes set A directly at full size and at
// 320x240; for 352x288, 176x144 and 160x120 it writes half-size planes into
// set B, which the resampling turns into set A. Sharpening and smoothing then
// read set A and write set B, and the writers read set B. Every stage reads
// one set and writes the other, so no stage sees its own output.
#include "driver/imagelib/pipeline.h"

#include "driver/imagelib/routines.h"
#include "driver/imagelib/tonetable.h"

static_assert(COMPRESSED_DC_RECORD_ENTRIES * sizeof(SHORT) <= IMGLIB_SCRATCH_SIZE,
              "the decoder's DC record fits the scratch region");

namespace {

// ---------------------------------------------------------------------------
// Plane sets
// ---------------------------------------------------------------------------

struct PlaneSet {
    SHORT* Y;
    SHORT* U;
    SHORT* V;
};

PlaneSet PlaneSetA(const ImageLibraryContext* context)
{
    return {ImgLibPlane(context, IMGLIB_PLANE_A_Y_OFFSET),
            ImgLibPlane(context, IMGLIB_PLANE_A_U_OFFSET),
            ImgLibPlane(context, IMGLIB_PLANE_A_V_OFFSET)};
}

PlaneSet PlaneSetB(const ImageLibraryContext* context)
{
    return {ImgLibPlane(context, IMGLIB_PLANE_B_Y_OFFSET),
            ImgLibPlane(context, IMGLIB_PLANE_B_U_OFFSET),
            ImgLibPlane(context, IMGLIB_PLANE_B_V_OFFSET)};
}

// Luma size of the planes for a resolution code (1..5).
struct PlaneSize {
    LONG Width;
    LONG Height;
};

const PlaneSize kOutputSizes[6] = {
    {0, 0}, {640, 480}, {352, 288}, {320, 240}, {176, 144}, {160, 120},
};

// ---------------------------------------------------------------------------
// Stages shared by both paths
// ---------------------------------------------------------------------------

// Brings the half-size planes of set B to the output size in set A.
VOID ResampleHalfSize(const ImgLibRoutines* routines, LONG resolutionCode, const PlaneSet& b,
                      const PlaneSet& a)
{
    switch (resolutionCode) {
        case IMGLIB_RESOLUTION_352x288:
            UpscaleTo352x288(routines->UpscaleWindow, b.Y, b.U, b.V, a.Y, a.U, a.V);
            break;
        case IMGLIB_RESOLUTION_176x144:
            ReduceTo176x144(routines->ReduceWindow, b.Y, b.U, b.V, a.Y, a.U, a.V);
            break;
        case IMGLIB_RESOLUTION_160x120:
            HalveTo160x120(b.Y, b.U, b.V, a.Y, a.U, a.V);
            break;
        default:
            break;
    }
}

// Sharpens and smooths set A into set B and writes the picture from set B.
VOID FinishPicture(const ImageLibraryContext* context, const ImgLibRoutines* routines,
                   PUCHAR picture, LONG strength, SharpenKernel kernel)
{
    const PlaneSet a = PlaneSetA(context);
    const PlaneSet b = PlaneSetB(context);
    const PlaneSize size = kOutputSizes[context->ResolutionCode];
    routines->SharpenLuma(a.Y, b.Y, size.Width, size.Height, strength, IMGLIB_SHARPEN_THRESHOLD,
                          kernel);
    routines->SmoothChroma(a.U, b.U, size.Width / 2, size.Height / 2, IMGLIB_CHROMA_SMOOTH_WEIGHT);
    routines->SmoothChroma(a.V, b.V, size.Width / 2, size.Height / 2, IMGLIB_CHROMA_SMOOTH_WEIGHT);
    // An orientation or format without a writer writes nothing; the frame
    // still counts as converted. The orientation may change from frame to
    // frame, so the geometry (and with it the writer of the context's
    // level) is looked up here.
    PictureGeometry geometry;
    if (!SelectPictureGeometry(context->Path, context->OutputFormat, context->Orientation,
                               &geometry)) {
        return;
    }
    PictureWriterFn* writer = routines->PictureWriterFor(context->OutputFormat, geometry);
    if (writer != nullptr) writer(picture, b.Y, b.U, b.V, size.Width, size.Height);
}

// Luma rows per band of the raw path's last stages: a band's rows of set A
// and set B and of the picture (about 40 KB each at 640 pixels) stay in the
// processor's cache from the filters to the writer. Even, so that a band
// holds whole chroma rows.
constexpr LONG kFinishBandRows = 32;

// FinishPicture band by band: sharpen and smooth the band's rows of set A
// into set B and write them while they are in cache. The filters read rows
// of set A on either side of the band (set A is complete), so every band
// comes out as the whole-plane stages make it.
VOID FinishPictureInBands(const ImageLibraryContext* context, const ImgLibRoutines* routines,
                          PUCHAR picture, LONG strength, SharpenKernel kernel)
{
    const PlaneSet a = PlaneSetA(context);
    const PlaneSet b = PlaneSetB(context);
    const PlaneSize size = kOutputSizes[context->ResolutionCode];
    // As in FinishPicture: no writer writes nothing, the frame still counts.
    PictureRowsWriterFn* writer = nullptr;
    PictureGeometry geometry;
    if (SelectPictureGeometry(context->Path, context->OutputFormat, context->Orientation,
                              &geometry)) {
        writer = routines->PictureRowsWriterFor(context->OutputFormat, geometry);
    }
    const LONG w = size.Width, h = size.Height;
    for (LONG first = 0; first < h; first += kFinishBandRows) {
        const LONG end = first + kFinishBandRows < h ? first + kFinishBandRows : h;
        routines->SharpenLumaRows(a.Y, b.Y, w, h, first, end, strength, IMGLIB_SHARPEN_THRESHOLD,
                                  kernel);
        routines->SmoothChromaRows(a.U, b.U, w / 2, h / 2, first / 2, end / 2,
                                   IMGLIB_CHROMA_SMOOTH_WEIGHT);
        routines->SmoothChromaRows(a.V, b.V, w / 2, h / 2, first / 2, end / 2,
                                   IMGLIB_CHROMA_SMOOTH_WEIGHT);
        if (writer != nullptr) writer(picture, b.Y, b.U, b.V, w, h, first / 2, end / 2);
    }
}

inline bool IsKnownResolution(LONG code)
{
    return code >= IMGLIB_RESOLUTION_640x480 && code <= IMGLIB_RESOLUTION_160x120;
}

}  // namespace

// ---------------------------------------------------------------------------
// Compressed path
// ---------------------------------------------------------------------------

LONG ConvertCompressedFrame(ImageLibraryContext* Context, const ImgLibRoutines* Routines,
                            PUCHAR Picture, const UCHAR* Raw, LONG RawLength)
{
    if (RawLength < 1 || Raw[0] != IMGLIB_COMPRESSED_FRAME_TYPE) return 0;
    // A size outside the five has no planes of its own; rather than writing
    // whatever set B still holds, the frame is dropped.
    if (!IsKnownResolution(Context->ResolutionCode)) return 0;

    FrameDerivedValues derived;
    ComputeFrameDerivedValues(&derived, Context->ColorEnable, Context->Saturation,
                              Context->OutputFormat, Context->Sharpness, Context->ResolutionCode,
                              Context->Hue);

    // The decoder sees only the bytes received; past them it reads 0xFF, as
    // it would from the filled buffer, so a cut frame fails its marker check.
    ULONG length = static_cast<ULONG>(RawLength);
    if (length > IMGLIB_RAW_BUFFER_SIZE) length = IMGLIB_RAW_BUFFER_SIZE;

    const PlaneSet a = PlaneSetA(Context);
    const PlaneSet b = PlaneSetB(Context);
    SHORT* scratch = ImgLibPlane(Context, IMGLIB_SCRATCH_OFFSET);
    const LONG code = Context->ResolutionCode;
    const CompressedDecodeSize decodeSize =
        (code == IMGLIB_RESOLUTION_640x480) ? CompressedDecodeFullSize : CompressedDecodeHalfSize;
    // 640x480 and 320x240 decode straight into set A; the others at half size
    // into set B, resampled into set A.
    const bool direct = (code == IMGLIB_RESOLUTION_640x480 || code == IMGLIB_RESOLUTION_320x240);
    const PlaneSet& target = direct ? a : b;
    if (!Routines->DecodeCompressedFrame(decodeSize, target.Y, target.U, target.V, Raw, length,
                                         &Context->Statistics, scratch, derived.Hue,
                                         derived.SaturationFactor, Context->ToneTable)) {
        return 0;
    }
    if (!direct) ResampleHalfSize(Routines, code, b, a);

    FinishPicture(Context, Routines, Picture, derived.SharpeningStrength, SharpenAxial);
    return 1;
}

// ---------------------------------------------------------------------------
// Raw path
// ---------------------------------------------------------------------------

LONG ConvertRawFrame(ImageLibraryContext* Context, const ImgLibRoutines* Routines, PUCHAR Picture,
                     PUCHAR Raw, LONG RawLength)
{
    if (!IsKnownResolution(Context->ResolutionCode) || RawLength != IMGLIB_RAW_PATH_FRAME_LENGTH)
        return 0;

    FrameDerivedValues derived;
    ComputeFrameDerivedValues(&derived, Context->ColorEnable, Context->Saturation,
                              Context->OutputFormat, Context->Sharpness, Context->ResolutionCode,
                              Context->Hue);

    // The 2-byte header is ignored; the mosaic is corrected in place, in the
    // caller's raw buffer, with parameters from the previous frame's luma.
    UCHAR* samples = Raw + 2;
    LONG threshold, weight;
    DefectSuppressionParameters(Context->Statistics.MeanY, &threshold, &weight);
    Routines->SuppressDefects(samples, BAYER_WIDTH, BAYER_HEIGHT, threshold, weight);

    const PlaneSet a = PlaneSetA(Context);
    const PlaneSet b = PlaneSetB(Context);
    const LONG code = Context->ResolutionCode;
    if (code == IMGLIB_RESOLUTION_640x480) {
        Routines->ReconstructFull(a.Y, a.U, a.V, samples, BAYER_WIDTH, BAYER_HEIGHT,
                                  &Context->Statistics, derived.Hue, derived.SaturationFactor,
                                  Context->ToneTable, Context->ColorMatrix, Context->RedGain,
                                  Context->BlueGain);
    } else {
        // 320x240 is binned straight into set A; the others into set B and
        // resampled into set A.
        const PlaneSet& target = (code == IMGLIB_RESOLUTION_320x240) ? a : b;
        Routines->ReconstructBinned(target.Y, target.U, target.V, samples, BAYER_WIDTH,
                                    BAYER_HEIGHT, &Context->Statistics, derived.Hue,
                                    derived.SaturationFactor, Context->ToneTable,
                                    Context->ColorMatrix, Context->RedGain, Context->BlueGain);
        if (code != IMGLIB_RESOLUTION_320x240) ResampleHalfSize(Routines, code, b, a);
    }

    FinishPictureInBands(Context, Routines, Picture, derived.SharpeningStrength,
                         SharpenAxialDiagonal);
    return 1;
}
