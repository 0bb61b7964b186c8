// The class layer's side of the stream request hooks: every stream request is
// offered to the minidriver's saved handler before the class layer looks at it.
#include "driver/classlayer/callbacks.h"

BOOLEAN OfferToMinidriverHook(MinidriverStreamRequestHandler* Handler, PHW_STREAM_REQUEST_BLOCK Srb,
                              MinidriverContext* Context)
{
    if (Handler == nullptr) return FALSE;
    UCHAR handled = 0;
    Handler(Srb, Context, &handled);
    // Only exactly 1 means "completed": the request then belongs to the stream
    // class driver again and must not be touched.
    return handled == 1 ? TRUE : FALSE;
}
