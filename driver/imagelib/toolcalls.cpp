// The calls of imglibtool.h: what a tool that runs the library on files may
// ask of a context without reaching into it.
#include "driver/imagelib/imglibcontext.h"
#include "driver/imagelib/imglibtool.h"

namespace {

// The context behind the slot when it carries this library's variant.
ImageLibraryContext* ContextOf(ImageLibraryHandle** slot)
{
    if (slot == nullptr || *slot == nullptr) return nullptr;
    if ((*slot)->Variant != IMGLIB_VARIANT_T4417_MI0360) return nullptr;
    return (*slot)->Context;
}

}  // namespace

LONG ImgLibConversionPath(ImageLibraryHandle** HandleSlot)
{
    const ImageLibraryContext* context = ContextOf(HandleSlot);
    return context != nullptr ? context->Path : 0;
}

VOID ImgLibEndBlanking(ImageLibraryHandle** HandleSlot)
{
    ImageLibraryContext* context = ContextOf(HandleSlot);
    if (context != nullptr) context->BlankFrames = 0;
}
