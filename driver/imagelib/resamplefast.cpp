// Separable forms of the window resampling.
//
// The plain form sums weight_row * weight_column * sample over the taps of
// each output. Since nothing is rounded before the final shift, the same
// integer is the vertical weighting of exact (unshifted) horizontal sums:
//   sum = sum_a wy[a] * (sum_b wx[b] * s[a][b])
// so each group first forms the four horizontal sums of its four source rows
// and then the four vertical combinations, sharing the work that the plain
// form repeats for every output. Sums are 32-bit as in the plain form (at
// most 16 * 32768 in magnitude).
#include "driver/imagelib/imglibsimd.h"
#include "driver/imagelib/resample.h"

namespace {

// The four outputs along one axis from four consecutive values (the fourth
// is the next group's first): weights 1 | 1,3 | 1,1 | 3,1, unshifted.
inline void AxisSums(LONG s0, LONG s1, LONG s2, LONG s3, LONG out[4])
{
    out[0] = s0;
    out[1] = s0 + 3 * s1;
    out[2] = s1 + s2;
    out[3] = 3 * s2 + s3;
}

// Shift of each axis position: denominators 1, 4, 2, 4.
constexpr int kAxisShift[4] = {0, 2, 1, 2};

// The 16 values of the group whose first sample is at `origin`, each
// truncated on its own.
inline void GroupValuesSeparable(const SHORT* origin, LONG stride, LONG values[4][4])
{
    LONG horizontal[4][4];
    for (int row = 0; row < 4; ++row) {
        const SHORT* s = origin + row * stride;
        AxisSums(s[0], s[1], s[2], s[3], horizontal[row]);
    }
    for (int px = 0; px < 4; ++px) {
        LONG vertical[4];
        AxisSums(horizontal[0][px], horizontal[1][px], horizontal[2][px], horizontal[3][px],
                 vertical);
        for (int py = 0; py < 4; ++py)
            values[py][px] = vertical[py] >> (kAxisShift[py] + kAxisShift[px]);
    }
}

}  // namespace

VOID UpscaleWindowFast(const SHORT* Source, LONG SourceStride, LONG Column, LONG Row, LONG GroupsX,
                       LONG GroupsY, SHORT* Destination)
{
    const LONG destStride = 4 * GroupsX;
    LONG values[4][4];
    for (LONG gy = 0; gy < GroupsY; ++gy) {
        const SHORT* origin = Source + (Row + 3 * gy) * SourceStride + Column;
        SHORT* out = Destination + 4 * gy * destStride;
        for (LONG gx = 0; gx < GroupsX; ++gx) {
            GroupValuesSeparable(origin + 3 * gx, SourceStride, values);
            for (int py = 0; py < 4; ++py) {
                SHORT* row = out + py * destStride + 4 * gx;
                for (int px = 0; px < 4; ++px) row[px] = static_cast<SHORT>(values[py][px]);
            }
        }
    }
}

VOID ReduceWindowFast(const SHORT* Source, LONG SourceStride, LONG Column, LONG Row, LONG GroupsX,
                      LONG GroupsY, SHORT* Destination)
{
    const LONG destStride = 2 * GroupsX;
    LONG values[4][4];
    for (LONG gy = 0; gy < GroupsY; ++gy) {
        const SHORT* origin = Source + (Row + 3 * gy) * SourceStride + Column;
        SHORT* out = Destination + 2 * gy * destStride;
        for (LONG gx = 0; gx < GroupsX; ++gx) {
            GroupValuesSeparable(origin + 3 * gx, SourceStride, values);
            for (int qy = 0; qy < 2; ++qy) {
                for (int qx = 0; qx < 2; ++qx) {
                    const LONG sum = values[2 * qy][2 * qx] + values[2 * qy][2 * qx + 1] +
                                     values[2 * qy + 1][2 * qx] + values[2 * qy + 1][2 * qx + 1];
                    out[qy * destStride + 2 * gx + qx] = static_cast<SHORT>(sum >> 2);
                }
            }
        }
    }
}
