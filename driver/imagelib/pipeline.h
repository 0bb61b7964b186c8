// The frame conversions of the two paths: raw frame in, picture out, through
// the planes of the work area. Called from ImgLibProcessFrame at
// PASSIVE_LEVEL after control intake; nothing is allocated.
#pragma once

#include "driver/imagelib/imglibcontext.h"
#include "driver/imagelib/routines.h"

// Both take the routines to run: the context's record, or the plain record
// when the caller could not save the extended processor state the record's
// level needs (facade.cpp).

// Compressed path: frame check, decode, resample, sharpen, smooth, write.
// Returns 1 when a picture was written, 0 to drop the frame.
LONG ConvertCompressedFrame(ImageLibraryContext* Context, const ImgLibRoutines* Routines,
                            PUCHAR Picture, const UCHAR* Raw, LONG RawLength);

// Raw (Bayer) path: length check, defect suppression in place (Raw is
// modified), reconstruction, resample, sharpen, smooth, write. Returns 1 when
// a picture was written, 0 to drop the frame.
LONG ConvertRawFrame(ImageLibraryContext* Context, const ImgLibRoutines* Routines, PUCHAR Picture,
                     PUCHAR Raw, LONG RawLength);
