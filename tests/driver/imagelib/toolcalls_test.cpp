// The calls a tool makes instead of reaching into the context: the path the
// format chose, and the end of the blanking after a format change.
#include <gtest/gtest.h>

#include <vector>

#include "driver/imagelib/imglibtool.h"
#include "tests/driver/imagelib/registerrecorder.h"

namespace imglibtest {
namespace {

TEST(ToolCalls, PathFollowsTheFormatAndInertHandlesGiveZero)
{
    LibraryUnderTest lib;
    lib.SetFormat(2, IMGLIB_FORMAT_I420, 320, 240, 30, 3072, 100);
    EXPECT_EQ(ImgLibConversionPath(&lib.Handle), IMGLIB_PATH_RAW);
    lib.SetFormat(2, IMGLIB_FORMAT_I420, 320, 240, 30, 3072, 99);
    EXPECT_EQ(ImgLibConversionPath(&lib.Handle), IMGLIB_PATH_COMPRESSED);

    ImageLibraryHandle* none = nullptr;
    EXPECT_EQ(ImgLibConversionPath(&none), 0);
    EXPECT_EQ(ImgLibConversionPath(nullptr), 0);
    ImgLibEndBlanking(&none);
    ImgLibEndBlanking(nullptr);
    ImageLibraryHandle other = {lib.Handle->Context, 0x0103};
    ImageLibraryHandle* otherSlot = &other;
    EXPECT_EQ(ImgLibConversionPath(&otherSlot), 0);
}

TEST(ToolCalls, EndBlankingDeliversTheNextFrame)
{
    for (bool endBlanking : {false, true}) {
        LibraryUnderTest lib;
        lib.SetFormat(2, IMGLIB_FORMAT_I420, 320, 240, 30, 3072, 100);
        if (endBlanking) ImgLibEndBlanking(&lib.Handle);
        // A frame of the wrong length: dropped (0) unless blanking answers 1.
        std::vector<UCHAR> raw(IMGLIB_RAW_BUFFER_SIZE), picture(IMGLIB_IMAGE_BUFFER_SIZE);
        ControlArrays controls;
        const LONG result =
            ImgLibProcessFrame(lib.Recorder.device(), &lib.Handle, picture.data(), raw.data(), 100,
                               controls.ProcAmp, controls.CameraControl, controls.Custom, 0);
        EXPECT_EQ(result, endBlanking ? 0 : 1) << "end blanking " << endBlanking;
    }
}

}  // namespace
}  // namespace imglibtest
