// Statistics of one converted frame: 57 signed 32-bit values that drive the
// exposure, white-balance and defect-suppression choices of the next frames.
//
// Both conversion paths fill the 48 zone entries (16 zones of 160x120 pixels,
// 4 columns by 4 rows, zone index 4 * row + column) and then call
// FinishFrameStatistics, which derives the means from them. Entries are
// rewritten only by a successful conversion; a failed frame leaves the
// previous values in place.
#pragma once

#include "platform/kernel/ntbase.h"

#define FRAME_STATISTICS_ZONES 16
#define FRAME_STATISTICS_ENTRIES 57

struct FrameStatistics {
    LONG ZoneY[FRAME_STATISTICS_ZONES];  // entries 0..15, mean luma 0..255
    LONG ZoneU[FRAME_STATISTICS_ZONES];  // entries 16..31, signed
    LONG ZoneV[FRAME_STATISTICS_ZONES];  // entries 32..47, signed
    LONG MeanY;                          // 48
    LONG MeanU;                          // 49
    LONG MeanV;                          // 50
    LONG MeanR;                          // 51
    LONG MeanG;                          // 52
    LONG MeanB;                          // 53
    LONG CentreY;                        // 54: zones 5, 6, 9, 10
    LONG CentreU;                        // 55
    LONG CentreV;                        // 56
};
static_assert(sizeof(FrameStatistics) == FRAME_STATISTICS_ENTRIES * sizeof(LONG),
              "FrameStatistics is 57 signed 32-bit values");

// Entry n (0..56) of the record in its storage order.
inline LONG FrameStatisticsEntry(const FrameStatistics* Statistics, int Index)
{
    return reinterpret_cast<const LONG*>(Statistics)[Index];
}

inline LONG FrameStatisticsClamp255(LONG Value)
{
    return Value < 0 ? 0 : (Value > 255 ? 255 : Value);
}

// Derives entries 48..56 from the zone entries. Divisions truncate toward
// zero; the colour means are clamped to 0..255.
inline VOID FinishFrameStatistics(FrameStatistics* Statistics)
{
    LONG sumY = 0, sumU = 0, sumV = 0;
    for (int zone = 0; zone < FRAME_STATISTICS_ZONES; ++zone) {
        sumY += Statistics->ZoneY[zone];
        sumU += Statistics->ZoneU[zone];
        sumV += Statistics->ZoneV[zone];
    }
    const LONG y = sumY / 16, u = sumU / 16, v = sumV / 16;
    Statistics->MeanY = y;
    Statistics->MeanU = u;
    Statistics->MeanV = v;
    Statistics->MeanR = FrameStatisticsClamp255((1024 * y + 1436 * v) >> 10);
    Statistics->MeanG = FrameStatisticsClamp255((1024 * y - 352 * u - 731 * v) >> 10);
    Statistics->MeanB = FrameStatisticsClamp255((1024 * y + 1815 * u) >> 10);
    static const int kCentreZones[4] = {5, 6, 9, 10};
    LONG cy = 0, cu = 0, cv = 0;
    for (int zone : kCentreZones) {
        cy += Statistics->ZoneY[zone];
        cu += Statistics->ZoneU[zone];
        cv += Statistics->ZoneV[zone];
    }
    Statistics->CentreY = cy / 4;
    Statistics->CentreU = cu / 4;
    Statistics->CentreV = cv / 4;
}
