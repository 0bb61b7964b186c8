// The frame conversions of the two paths: raw frame in, picture out, through
// the planes of the work area. Called from ImgLibProcessFrame at
// PASSIVE_LEVEL after control intake; nothing is allocated.
#pragma once

#include "driver/imagelib/imglibcontext.h"

// Compressed path: frame check, decode, resample, sharpen, smooth, write.
// Returns 1 when a picture was written, 0 to drop the frame.
LONG ConvertCompressedFrame(ImageLibraryContext* Context, PUCHAR Picture, const UCHAR* Raw,
                            LONG RawLength);

// Raw (Bayer) path: length check, defect suppression in place (Raw is
// modified), reconstruction, resample, sharpen, smooth, write. Returns 1 when
// a picture was written, 0 to drop the frame.
LONG ConvertRawFrame(ImageLibraryContext* Context, PUCHAR Picture, PUCHAR Raw, LONG RawLength);
