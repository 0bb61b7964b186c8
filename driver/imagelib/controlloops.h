// The per-frame control loops: automatic exposure, automatic white balance
// and, at full speed on the compressed path, the compression level that keeps
// frames within the isochronous bandwidth. ImgLibProcessFrame runs them after
// each converted frame (CompressionRecovery after a failed one), in the order
// exposure, white balance, compression.
//
// Called at PASSIVE_LEVEL on the frame thread; the minidriver serialises all
// calls for one device. Register-write results are ignored by design.
#pragma once

#include "driver/imagelib/imglibcontext.h"
#include "platform/kernel/ntbase.h"

#define IMGLIB_ASIC_COMPRESSION_LEVEL 0x8163
#define IMGLIB_COMPRESSION_LEVEL_MIN 54
#define IMGLIB_COMPRESSION_LEVEL_MAX 127

// Moves the exposure index by the mean luma of the frame just converted and
// writes clock, shutter and gain where they changed.
VOID ExposureStep(ImageLibraryDevice* Device, ImageLibraryContext* Context);

// Nudges the red and blue gains toward grey (automatic mode, no preset) and
// writes changed gains on the compressed path.
VOID WhiteBalanceStep(ImageLibraryDevice* Device, ImageLibraryContext* Context);

// Adjusts the compression level by the raw length of the frame just decoded
// against the bandwidth budget (packet size x 1000 / current rate).
VOID CompressionStep(ImageLibraryDevice* Device, ImageLibraryContext* Context);

// After a frame that failed to decode: raise the level, or, at the top level
// and 30 fps, fall back to the low-rate exposure ladder.
VOID CompressionRecovery(ImageLibraryDevice* Device, ImageLibraryContext* Context);
