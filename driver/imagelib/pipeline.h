// The frame conversions of the two paths: raw frame in, picture out, through
// the planes of the work area. Called from ImgLibProcessFrame at
// PASSIVE_LEVEL after control intake; nothing is allocated.
#pragma once

#include "driver/imagelib/imglibcontext.h"

// Compressed path: frame check, decode, resample, sharpen, smooth, write.
// Returns 1 when a picture was written, 0 to drop the frame.
LONG ConvertCompressedFrame(ImageLibraryContext* Context, PUCHAR Picture, const UCHAR* Raw,
                            LONG RawLength);

// Raw (Bayer) path. Returns 0 for every frame until Bayer reconstruction
// exists; the frame is dropped.
LONG ConvertRawFrame(ImageLibraryContext* Context, PUCHAR Picture, const UCHAR* Raw,
                     LONG RawLength);
