// Calls for programs that run the library on recorded frames (`lumacap
// convert`), beside the facade of imglib.h. The driver makes none of them.
// Same rules as the facade: a null slot, a null handle, a handle without
// context or another variant makes a call a no-op.
#pragma once

#include "driver/imagelib/imglib.h"
#include "driver/imagelib/imglibframes.h"

// The conversion path the last ImgLibSetFormat chose: IMGLIB_PATH_RAW or
// IMGLIB_PATH_COMPRESSED; 0 when there is no context or the variant is
// another.
LONG ImgLibConversionPath(ImageLibraryHandle** HandleSlot);

// Ends the blanking that follows a format change: the next frame is converted
// and delivered rather than overwritten with black.
VOID ImgLibEndBlanking(ImageLibraryHandle** HandleSlot);
