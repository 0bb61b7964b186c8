// The vector level is chosen once per format: a context keeps the routines
// of the level active at its ImgLibSetFormat, and the plain level's record
// holds the plain form of every stage, the compressed decoder's included.
#include <gtest/gtest.h>

#include "driver/imagelib/imglibcontext.h"
#include "driver/imagelib/routines.h"
#include "tests/driver/imagelib/registerrecorder.h"

namespace imglibtest {
namespace {

struct LevelGuard {
    ImgLibSimdLevel saved = ImgLibActiveSimdLevel();
    ~LevelGuard() { ImgLibForceSimdLevel(saved); }
};

TEST(Routines, PlainLevelHoldsEveryPlainForm)
{
    const ImgLibRoutines* plain = ImgLibRoutinesFor(ImgLibSimdScalar);
    EXPECT_EQ(plain->Level, ImgLibSimdScalar);
    EXPECT_EQ(plain->DecodeCompressedFrame, &DecodeCompressedFrameReference);
    EXPECT_EQ(plain->SuppressDefects, &SuppressDefectsReference);
    EXPECT_EQ(plain->ReconstructFull, &ReconstructFullReference);
    EXPECT_EQ(plain->ReconstructBinned, &ReconstructBinnedReference);
    EXPECT_EQ(plain->UpscaleWindow, &UpscaleWindowReference);
    EXPECT_EQ(plain->ReduceWindow, &ReduceWindowReference);
    EXPECT_EQ(plain->SharpenLuma, &SharpenLumaReference);
    EXPECT_EQ(plain->SmoothChroma, &SmoothChromaReference);
    for (LONG format = 1; format <= 3; ++format)
        for (int g = 0; g < 4; ++g)
            EXPECT_EQ(plain->PictureWriterFor(format, static_cast<PictureGeometry>(g)),
                      ReferencePictureWriterFor(format, static_cast<PictureGeometry>(g)));
    // Vector levels keep the fast decoder.
    EXPECT_EQ(ImgLibRoutinesFor(ImgLibSimdVector128)->DecodeCompressedFrame,
              &DecodeCompressedFrame);
}

TEST(Routines, ContextKeepsTheLevelOfItsLastSetFormat)
{
    LevelGuard guard;
    ImgLibForceSimdLevel(ImgLibSimdAvx2);  // the best level this processor runs
    const ImgLibSimdLevel best = ImgLibActiveSimdLevel();
    ASSERT_NE(best, ImgLibSimdScalar);
    ImgLibForceSimdLevel(ImgLibSimdScalar);
    LibraryUnderTest lib;
    lib.SetFormat(2, IMGLIB_FORMAT_I420, 320, 240);
    ImgLibForceSimdLevel(best);
    EXPECT_EQ(ImgLibContextRoutines(lib.context())->Level, ImgLibSimdScalar)
        << "a level forced later does not reach a formatted context";
    lib.SetFormat(2, IMGLIB_FORMAT_I420, 320, 240);
    EXPECT_EQ(ImgLibContextRoutines(lib.context())->Level, best);
}

}  // namespace
}  // namespace imglibtest
