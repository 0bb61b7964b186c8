// The library context behind an ImageLibraryHandle, in its storage order,
// and the layout of the work area that holds the intermediate planes.
//
// One context per handle, allocated by ImgLibCreate and freed by
// ImgLibDestroy. Nothing here is locked: the minidriver serialises every call
// for one device, so the context is only ever touched by one thread at a time.
#pragma once

#include "driver/imagelib/framestatistics.h"
#include "driver/imagelib/imglib.h"
#include "driver/imagelib/imglibframes.h"
#include "platform/kernel/ntbase.h"

// Pool tag of every library allocation ('Wdm ').
#define IMGLIB_POOL_TAG 0x206D6457

// ---------------------------------------------------------------------------
// Work area: planes of 16-bit signed samples, rows back to back, stride =
// width. Every offset is a multiple of 64 and the area itself is 64-byte
// aligned, so every plane starts on a 64-byte boundary.
// ---------------------------------------------------------------------------

#define IMGLIB_WORK_AREA_SIZE 3360000
#define IMGLIB_WORK_AREA_ALIGNMENT 64
#define IMGLIB_PLANE_A_Y_OFFSET 0
#define IMGLIB_PLANE_A_U_OFFSET 614400
#define IMGLIB_PLANE_A_V_OFFSET 768000
#define IMGLIB_PLANE_B_Y_OFFSET 921600
#define IMGLIB_PLANE_B_U_OFFSET 1536000
#define IMGLIB_PLANE_B_V_OFFSET 1689600
#define IMGLIB_SCRATCH_OFFSET 1843200
#define IMGLIB_SCRATCH_SIZE (IMGLIB_WORK_AREA_SIZE - IMGLIB_SCRATCH_OFFSET)

// Resolution codes (0 = a size outside the five).
#define IMGLIB_RESOLUTION_NONE 0
#define IMGLIB_RESOLUTION_640x480 1
#define IMGLIB_RESOLUTION_352x288 2
#define IMGLIB_RESOLUTION_320x240 3
#define IMGLIB_RESOLUTION_176x144 4
#define IMGLIB_RESOLUTION_160x120 5

// Bytes of the raw buffer set to 0xFF after every compressed-path frame.
#define IMGLIB_RAW_FILL_LENGTH 65536

struct ImageLibraryContext {
    // Copies of the format request (ImgLibSetFormat).
    LONG BusSpeed;
    LONG OutputFormat;
    LONG Width;
    LONG Height;
    LONG RequestedRate;  // after normalisation to 10, 15 or 30
    LONG PacketSize;
    LONG BandwidthLevel;
    LONG ResolutionCode;
    LONG Path;
    LONG RawLength;   // length of the frame being processed
    PUCHAR WorkArea;  // IMGLIB_WORK_AREA_SIZE bytes, 64-byte aligned

    // Control copies taken in by ImgLibProcessFrame.
    LONG Brightness;
    LONG Contrast;  // centred
    LONG Hue;
    LONG Saturation;
    LONG Sharpness;  // centred
    LONG Gamma;
    LONG ColorEnable;
    LONG Backlight;
    LONG ToneGain;  // quarters, 4 = unity
    LONG ExposureValue;
    LONG AutoExposure;  // Exposure AutoFg; on when IMGLIB_CONTROL_FLAG_AUTO is set
    LONG ExposureReprogramRequest;
    LONG FlickerMode;
    LONG Orientation;
    LONG AutoWhiteBalance;  // WhiteBalance AutoFg; on when IMGLIB_CONTROL_FLAG_AUTO is set
    LONG GainRestoreRequest;
    LONG WhiteBalancePreset;

    // Loop state (exposure, white balance, compression level).
    LONG RedGain;  // 64 = unity
    LONG GreenGain;
    LONG BlueGain;
    LONG ExposureIndex;
    LONG CurrentRate;
    UCHAR ClockSelect;      // last value written to ASIC 0x8180
    UCHAR ClockDivider;     // last value written to ASIC 0x8181
    USHORT Shutter;         // last value written to sensor 0x09
    USHORT SensorGain;      // last value written to sensor 0x35
    LONG CompressionLevel;  // last value written to ASIC 0x8163
    LONG LowRateFlag;

    UCHAR ToneTable[256];
    LONG ToneRebuildRequest;
    signed char ColorMatrix[9];  // rows R', G', B'; unity 32
    LONG BlankFrames;
    LONG WhiteBalanceWait;
    LONG ExposureWait;
    LONG CompressionWait;
    FrameStatistics Statistics;  // of the last successfully converted frame; the last member
};

struct ImgLibRoutines;

// The work area is carved 64-byte aligned out of a larger pool block. Just
// below WorkArea, inside the slack, lies the library's own bookkeeping of the
// context, so the context itself holds nothing beyond its fields.
struct ImgLibWorkAreaHeader {
    // The routines of the vector level chosen at ImgLibCreate and again at
    // every ImgLibSetFormat (routines.h); the pipeline calls through them.
    const ImgLibRoutines* Routines;
    PVOID Block;  // the pool block the work area was carved from
};

#define IMGLIB_WORK_AREA_BLOCK_SIZE \
    (IMGLIB_WORK_AREA_SIZE + IMGLIB_WORK_AREA_ALIGNMENT + sizeof(ImgLibWorkAreaHeader))

inline bool ImgLibAutoExposureOn(const ImageLibraryContext* Context)
{
    return (Context->AutoExposure & IMGLIB_CONTROL_FLAG_AUTO) != 0;
}

inline bool ImgLibAutoWhiteBalanceOn(const ImageLibraryContext* Context)
{
    return (Context->AutoWhiteBalance & IMGLIB_CONTROL_FLAG_AUTO) != 0;
}

// Every context ImgLibCreate returns has its work area, hence its header.
inline ImgLibWorkAreaHeader* ImgLibHeader(const ImageLibraryContext* Context)
{
    return reinterpret_cast<ImgLibWorkAreaHeader*>(Context->WorkArea -
                                                   sizeof(ImgLibWorkAreaHeader));
}

inline const ImgLibRoutines* ImgLibContextRoutines(const ImageLibraryContext* Context)
{
    return ImgLibHeader(Context)->Routines;
}

inline SHORT* ImgLibPlane(const ImageLibraryContext* Context, ULONG Offset)
{
    return reinterpret_cast<SHORT*>(Context->WorkArea + Offset);
}
