// The fixed device programming of the library: the device initialisation
// sequence and the two per-path format sequences, written at PASSIVE_LEVEL
// through the device's writer table (results are not checked).
#pragma once

#include "driver/imagelib/imglibcontext.h"

// Writes the 84-write initialisation sequence.
VOID WriteDeviceInitSequence(ImageLibraryDevice* Device);

// Writes the raw-path sequence (102 writes) with the context's clock,
// shutter, gain and compression values.
VOID WriteRawPathSequence(ImageLibraryDevice* Device, const ImageLibraryContext* Context);

// Writes the compressed-path sequence (303 writes).
VOID WriteCompressedPathSequence(ImageLibraryDevice* Device, const ImageLibraryContext* Context);

// Writes the nine colour-matrix bytes to ASIC 0x8044..0x804C.
VOID WriteColourMatrix(ImageLibraryDevice* Device, const ImageLibraryContext* Context);
