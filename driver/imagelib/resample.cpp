// Fixed-ratio resampling: 3 source samples become 4 (upscale), 3 become 2
// (reduce, by summing 2x2 quadrants of the upscale), 2 become 1 (halve).
//
// Along one axis the four outputs of a group sit at source positions 0, 3/4,
// 3/2 and 9/4 from the group's first sample:
//   0   -> s0                 (denominator 1)
//   3/4 -> (s0 + 3 s1) / 4
//   3/2 -> (s1 + s2) / 2
//   9/4 -> (3 s2 + s3) / 4    (s3 is the next group's first sample)
// A 2-D output multiplies row and column weights and shifts right by the sum
// of the two axes' shifts; there is no rounding.
#include "driver/imagelib/resample.h"

namespace {

// One output position along one axis: two source samples, their weights and the shift that
// normalises them. The two weights must sum to 1 << Shift, otherwise a flat area would change
// level.
struct AxisTap {
    LONG Offset[2];  // sample offsets from the group's first sample
    LONG Weight[2];
    LONG Shift;
};

// Indexed by the output's place in its group, for rows and columns alike. Entry 0 has a second
// weight of 0, so it copies s0. Entry 3 reaches offset 3, one sample past the group's own three.
const AxisTap kAxisTaps[4] = {
    {{0, 0}, {1, 0}, 0},
    {{0, 1}, {1, 3}, 2},
    {{1, 2}, {1, 1}, 1},
    {{2, 3}, {3, 1}, 2},
};

// The 16 values of the group whose first sample is at `origin`.
inline VOID GroupValues(const SHORT* origin, LONG stride, LONG values[4][4])
{
    for (int py = 0; py < 4; ++py) {
        const AxisTap& ty = kAxisTaps[py];
        for (int px = 0; px < 4; ++px) {
            const AxisTap& tx = kAxisTaps[px];
            LONG sum = 0;
            for (int a = 0; a < 2; ++a) {
                // A zero weight adds nothing, so skipping it only saves work.
                if (ty.Weight[a] == 0) continue;
                const SHORT* row = origin + ty.Offset[a] * stride;
                for (int b = 0; b < 2; ++b) {
                    if (tx.Weight[b] == 0) continue;
                    sum += ty.Weight[a] * tx.Weight[b] * row[tx.Offset[b]];
                }
            }
            // Shifting once, after both axes are summed, truncates once instead of twice. At py =
            // 1, px = 2 the weights 1, 1, 3, 3 sum to 8 and the shift is 2 + 1 = 3. The weights
            // sum to 16 at most, so the sum fits a LONG and the result stays within the range of
            // the samples.
            values[py][px] = sum >> (ty.Shift + tx.Shift);
        }
    }
}

}  // namespace

// Column and Row place the window in the source plane, and the output is packed with a stride of 4
// * GroupsX. Groups advance 3 samples in the source and 4 in the destination, so a group's s3 is
// the next one's s0 and no seam appears.
VOID UpscaleWindowReference(const SHORT* Source, LONG SourceStride, LONG Column, LONG Row,
                            LONG GroupsX, LONG GroupsY, SHORT* Destination)
{
    const LONG destStride = 4 * GroupsX;
    LONG values[4][4];
    for (LONG gy = 0; gy < GroupsY; ++gy) {
        for (LONG gx = 0; gx < GroupsX; ++gx) {
            GroupValues(Source + (Row + 3 * gy) * SourceStride + Column + 3 * gx, SourceStride,
                        values);
            SHORT* out = Destination + 4 * gy * destStride + 4 * gx;
            for (int py = 0; py < 4; ++py) {
                for (int px = 0; px < 4; ++px)
                    out[py * destStride + px] = static_cast<SHORT>(values[py][px]);
            }
        }
    }
}

// Takes the same source window as the upscale but writes 2x2 samples per group, packed with a
// stride of 2 * GroupsX.
VOID ReduceWindowReference(const SHORT* Source, LONG SourceStride, LONG Column, LONG Row,
                           LONG GroupsX, LONG GroupsY, SHORT* Destination)
{
    const LONG destStride = 2 * GroupsX;
    LONG values[4][4];
    for (LONG gy = 0; gy < GroupsY; ++gy) {
        for (LONG gx = 0; gx < GroupsX; ++gx) {
            GroupValues(Source + (Row + 3 * gy) * SourceStride + Column + 3 * gx, SourceStride,
                        values);
            SHORT* out = Destination + 2 * gy * destStride + 2 * gx;
            for (int qy = 0; qy < 2; ++qy) {
                for (int qx = 0; qx < 2; ++qx) {
                    // Quadrant (qy, qx) covers upscaled rows 2qy, 2qy + 1 and columns 2qx, 2qx +
                    // 1. With identical rows of 0, 4, 8, 12 the upscaled row is 0, 3, 6, 9, giving
                    // 6 >> 2 = 1 and 30 >> 2 = 7. The values were already truncated in
                    // GroupValues, so this shift truncates a second time.
                    const LONG sum = values[2 * qy][2 * qx] + values[2 * qy][2 * qx + 1] +
                                     values[2 * qy + 1][2 * qx] + values[2 * qy + 1][2 * qx + 1];
                    out[qy * destStride + qx] = static_cast<SHORT>(sum >> 2);
                }
            }
        }
    }
}

// Averages each 2x2 block into a packed plane; an odd last row or column is dropped. The shift
// rounds down: 1, 2, 3, 5 give 11 >> 2 = 2.
VOID HalvePlane(const SHORT* Source, LONG SourceWidth, LONG SourceHeight, SHORT* Destination)
{
    const LONG width = SourceWidth / 2;
    const LONG height = SourceHeight / 2;
    for (LONG y = 0; y < height; ++y) {
        const SHORT* top = Source + 2 * y * SourceWidth;
        const SHORT* bottom = top + SourceWidth;
        SHORT* out = Destination + y * width;
        for (LONG x = 0; x < width; ++x) {
            const LONG sum = top[2 * x] + top[2 * x + 1] + bottom[2 * x] + bottom[2 * x + 1];
            out[x] = static_cast<SHORT>(sum >> 2);
        }
    }
}

// The source planes have strides of 320 for luma and 160 for chroma. U and V share one window,
// which has to cover the same picture area as the luma window or colours shift against the image.
VOID UpscaleTo352x288(WindowResampleFn* Upscale, const SHORT* SourceY, const SHORT* SourceU,
                      const SHORT* SourceV, SHORT* DestY, SHORT* DestU, SHORT* DestV)
{
    Upscale(SourceY, 320, IMGLIB_LUMA_WINDOW_COLUMN, IMGLIB_LUMA_WINDOW_ROW,
            IMGLIB_LUMA_WINDOW_GROUPS_X, IMGLIB_LUMA_WINDOW_GROUPS_Y, DestY);
    Upscale(SourceU, 160, IMGLIB_CHROMA_WINDOW_COLUMN, IMGLIB_CHROMA_WINDOW_ROW,
            IMGLIB_CHROMA_WINDOW_GROUPS_X, IMGLIB_CHROMA_WINDOW_GROUPS_Y, DestU);
    Upscale(SourceV, 160, IMGLIB_CHROMA_WINDOW_COLUMN, IMGLIB_CHROMA_WINDOW_ROW,
            IMGLIB_CHROMA_WINDOW_GROUPS_X, IMGLIB_CHROMA_WINDOW_GROUPS_Y, DestV);
}

// Uses the same windows as the upscale, so both sizes show the same crop: 88 luma groups across
// give 4 * 88 = 352 there and 2 * 88 = 176 here.
VOID ReduceTo176x144(WindowResampleFn* Reduce, const SHORT* SourceY, const SHORT* SourceU,
                     const SHORT* SourceV, SHORT* DestY, SHORT* DestU, SHORT* DestV)
{
    Reduce(SourceY, 320, IMGLIB_LUMA_WINDOW_COLUMN, IMGLIB_LUMA_WINDOW_ROW,
           IMGLIB_LUMA_WINDOW_GROUPS_X, IMGLIB_LUMA_WINDOW_GROUPS_Y, DestY);
    Reduce(SourceU, 160, IMGLIB_CHROMA_WINDOW_COLUMN, IMGLIB_CHROMA_WINDOW_ROW,
           IMGLIB_CHROMA_WINDOW_GROUPS_X, IMGLIB_CHROMA_WINDOW_GROUPS_Y, DestU);
    Reduce(SourceV, 160, IMGLIB_CHROMA_WINDOW_COLUMN, IMGLIB_CHROMA_WINDOW_ROW,
           IMGLIB_CHROMA_WINDOW_GROUPS_X, IMGLIB_CHROMA_WINDOW_GROUPS_Y, DestV);
}

VOID UpscaleTo352x288(const SHORT* SourceY, const SHORT* SourceU, const SHORT* SourceV,
                      SHORT* DestY, SHORT* DestU, SHORT* DestV)
{
    UpscaleTo352x288(UpscaleWindow, SourceY, SourceU, SourceV, DestY, DestU, DestV);
}

VOID ReduceTo176x144(const SHORT* SourceY, const SHORT* SourceU, const SHORT* SourceV, SHORT* DestY,
                     SHORT* DestU, SHORT* DestV)
{
    ReduceTo176x144(ReduceWindow, SourceY, SourceU, SourceV, DestY, DestU, DestV);
}

// Uses the whole planes without a window, so nothing is cropped; chroma goes from 160x120 to
// 80x60.
VOID HalveTo160x120(const SHORT* SourceY, const SHORT* SourceU, const SHORT* SourceV, SHORT* DestY,
                    SHORT* DestU, SHORT* DestV)
{
    HalvePlane(SourceY, 320, 240, DestY);
    HalvePlane(SourceU, 160, 120, DestU);
    HalvePlane(SourceV, 160, 120, DestV);
}
