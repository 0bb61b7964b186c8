// Control intake at the start of every frame: the pending one-shot device
// programming, then the enabled controls copied into the context where they
// differ, then the tone-table rebuild and exposure programming they request.
#pragma once

#include "driver/imagelib/imglibcontext.h"

// Called at PASSIVE_LEVEL from ImgLibProcessFrame. Any array may be null
// (its controls are then left as they are).
VOID TakeInControls(ImageLibraryDevice* Device, ImageLibraryContext* Context,
                    const ControlDescription* ProcAmp, const ControlDescription* CameraControl,
                    const ControlDescription* Custom);

// CurVal minus the middle of the control's range, truncating toward zero.
LONG CentredControlValue(const ControlDescription* Control);
