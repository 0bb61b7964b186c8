// Black pictures written while the first frames after a format change are
// blanked. Unlike converted pictures (whose luma never drops below the
// writers' offset) these are true black: Y = 0, chroma neutral.
#pragma once

#include "platform/kernel/ntbase.h"

// Picture size in bytes of an output format and size; 0 for formats without
// a writer or a size that is not positive.
ULONG ImgLibPictureSize(LONG Format, LONG Width, LONG Height);

// Writes the black picture of (Format, Width, Height) into Picture. Writes
// nothing for formats without a writer, or when the picture would not fit
// into Capacity bytes.
VOID WriteBlankPicture(PUCHAR Picture, ULONG Capacity, LONG Format, LONG Width, LONG Height);
