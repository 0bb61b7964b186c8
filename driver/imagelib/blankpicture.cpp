// Black pictures in the three output formats.
#include "driver/imagelib/blankpicture.h"

#include "driver/imagelib/imglib.h"

// Computes a picture's byte count from format and dimensions, and fills a buffer with black only
// after that count has proved nonzero and within the capacity.
ULONG ImgLibPictureSize(LONG Format, LONG Width, LONG Height)
{
    if (Width <= 0 || Height <= 0 || Width > 0xFFFF || Height > 0xFFFF) return 0;
    const ULONGLONG pixels = static_cast<ULONGLONG>(Width) * static_cast<ULONGLONG>(Height);
    ULONGLONG bytes = 0;
    switch (Format) {
        case IMGLIB_FORMAT_RGB24:
            bytes = 3 * pixels;
            break;
        case IMGLIB_FORMAT_I420:
            bytes = pixels + pixels / 2;
            break;
        case IMGLIB_FORMAT_YUY2:
            bytes = 2 * pixels;
            break;
        default:
            return 0;
    }
    // A count beyond 32 bits becomes 0 instead of wrapping to a small size that would pass the
    // capacity check.
    return bytes > 0xFFFFFFFFull ? 0 : static_cast<ULONG>(bytes);
}

VOID WriteBlankPicture(PUCHAR Picture, ULONG Capacity, LONG Format, LONG Width, LONG Height)
{
    const ULONG size = ImgLibPictureSize(Format, Width, Height);
    if (size == 0 || size > Capacity) return;
    // Cannot wrap: a nonzero size means both sides are at most 65535, and 65535 * 65535 =
    // 4294836225 fits in 32 bits.
    const ULONG pixels = static_cast<ULONG>(Width) * static_cast<ULONG>(Height);
    switch (Format) {
        case IMGLIB_FORMAT_RGB24:
            RtlZeroMemory(Picture, size);
            break;
        case IMGLIB_FORMAT_I420:
            RtlZeroMemory(Picture, pixels);
            // One fill covers both chroma planes: 640x480 gives 460800 - 307200 = 153600 bytes.
            RtlFillMemory(Picture + pixels, size - pixels, 0x80);
            break;
        case IMGLIB_FORMAT_YUY2:
            // Y0 U Y1 V = 0, 128, 0, 128 for every pixel pair.
            for (ULONG i = 0; i + 1 < size; i += 2) {
                Picture[i] = 0x00;
                Picture[i + 1] = 0x80;
            }
            break;
        default:
            break;
    }
}
