// Whole frames through ImgLibProcessFrame at every vector level the
// processor runs: both paths, every format and size, several orientations
// and colour settings. Each level must deliver the same picture bytes and
// the same frame statistics as the plain routines, frame after frame (the
// second frame's defect suppression follows the first frame's statistics).
// The AVX2 level runs inside a save of the extended processor state and
// takes the plain routines for a frame whose save fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "driver/imagelib/imglibcontext.h"
#include "driver/imagelib/imglibsimd.h"
#include "platform/kernel/lowresources.h"
#include "tests/driver/imagelib/registerrecorder.h"
#include "tests/driver/imagelib/testencoder.h"

namespace imglibtest {
namespace {

const int kSizes[][2] = {{640, 480}, {352, 288}, {320, 240}, {176, 144}, {160, 120}};

// A raw-path frame: 2 header bytes, then a textured mosaic with hot samples.
std::vector<uint8_t> RawFrame(unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> frame(IMGLIB_RAW_PATH_FRAME_LENGTH);
    for (int y = 0; y < 480; ++y) {
        for (int x = 0; x < 640; ++x) {
            const int smooth = 60 + (x * 3 + y * 2) % 150;
            int v = smooth + static_cast<int>(rng() % 21) - 10;
            if (rng() % 500 == 0) v = 250;  // hot sample
            frame[2 + y * 640 + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
    }
    return frame;
}

const std::vector<uint8_t>& CompressedFrame()
{
    static const std::vector<uint8_t> frame = [] {
        const testencoder::ScenePlanes planes =
            testencoder::PlanesFromRgb(testencoder::SyntheticSceneRgb(11));
        return testencoder::EncodeBlocks(
            32, testencoder::QuantisePicture(32, planes.y, planes.u, planes.v));
    }();
    return frame;
}

struct Outcome {
    std::vector<uint8_t> pictures;
    FrameStatistics statistics;
};

Outcome RunFrames(ImgLibSimdLevel level, bool rawPath, int format, int width, int height,
                  int orientation)
{
    ImgLibForceSimdLevel(level);
    LibraryUnderTest lib;
    lib.SetFormat(2, format, width, height, 30, 3072, rawPath ? 100 : 50);
    ImageLibraryContext* context = lib.context();
    context->BlankFrames = 0;
    context->Orientation = orientation;
    context->Hue = 7;
    context->Saturation = 8;
    context->Sharpness = 3;
    ControlArrays controls;  // all disabled: the values above stay
    Outcome outcome;
    std::vector<uint8_t> raw(IMGLIB_RAW_BUFFER_SIZE), picture(IMGLIB_IMAGE_BUFFER_SIZE);
    for (unsigned frameIndex = 0; frameIndex < 2; ++frameIndex) {
        const std::vector<uint8_t> frame = rawPath ? RawFrame(frameIndex) : CompressedFrame();
        std::copy(frame.begin(), frame.end(), raw.begin());
        std::fill(picture.begin(), picture.end(), 0x5A);
        const LONG result =
            ImgLibProcessFrame(lib.Recorder.device(), &lib.Handle, picture.data(), raw.data(),
                               static_cast<LONG>(frame.size()), controls.ProcAmp,
                               controls.CameraControl, controls.Custom, 0);
        EXPECT_EQ(result, 1);
        outcome.pictures.insert(outcome.pictures.end(), picture.begin(), picture.end());
    }
    outcome.statistics = context->Statistics;
    return outcome;
}

TEST(PipelineEquivalence, EveryLevelDeliversThePlainPictures)
{
    const ImgLibSimdLevel saved = ImgLibActiveSimdLevel();
    for (bool rawPath : {true, false}) {
        for (int format = 1; format <= 3; ++format) {
            for (int s = 0; s < 5; ++s) {
                const int orientation = (format + s) % 4;
                const Outcome plain = RunFrames(ImgLibSimdScalar, rawPath, format, kSizes[s][0],
                                                kSizes[s][1], orientation);
                for (ImgLibSimdLevel level : {ImgLibSimdVector128, ImgLibSimdAvx2}) {
                    if (!ImgLibSimdLevelSupported(level)) continue;
                    const Outcome fast =
                        RunFrames(level, rawPath, format, kSizes[s][0], kSizes[s][1], orientation);
                    ASSERT_TRUE(fast.pictures == plain.pictures)
                        << (rawPath ? "raw" : "compressed") << " path, level " << level
                        << ", format " << format << ", " << kSizes[s][0] << "x" << kSizes[s][1]
                        << ", orientation " << orientation;
                    EXPECT_EQ(
                        std::memcmp(&fast.statistics, &plain.statistics, sizeof plain.statistics),
                        0);
                }
            }
        }
    }
    ImgLibForceSimdLevel(saved);
}

TEST(PipelineEquivalence, Avx2FramesSaveTheExtendedStateOrTakeThePlainRoutines)
{
    if (!ImgLibSimdLevelSupported(ImgLibSimdAvx2)) GTEST_SKIP() << "no AVX2 here";
    namespace lr = platform::lowresources;
    const ImgLibSimdLevel saved = ImgLibActiveSimdLevel();
    // The counts of the run so far (Enable restarts them).
    auto failedSaves = [] {
        const lr::Report report = lr::Take();
        return report.byKind.count(lr::Kind::ExtendedState)
                   ? report.byKind.at(lr::Kind::ExtendedState).failed
                   : 0u;
    };
    for (bool rawPath : {true, false}) {
        const Outcome plain = RunFrames(ImgLibSimdScalar, rawPath, 2, 640, 480, 0);
        // Every save fails, and nothing else does.
        lr::Settings settings;
        settings.fraction = 1.0;
        settings.pool = settings.irps = settings.workItems = settings.devices = false;
        lr::Enable(settings);
        const Outcome avx2 = RunFrames(ImgLibSimdAvx2, rawPath, 2, 640, 480, 0);
        EXPECT_EQ(failedSaves(), 2u) << "one save asked for per AVX2 frame";
        const Outcome vector128 = RunFrames(ImgLibSimdVector128, rawPath, 2, 640, 480, 0);
        EXPECT_EQ(failedSaves(), 2u) << "16-byte vectors need no save";
        lr::Disable();
        EXPECT_TRUE(avx2.pictures == plain.pictures) << "raw path " << rawPath;
        EXPECT_TRUE(vector128.pictures == plain.pictures) << "raw path " << rawPath;
    }
    ImgLibForceSimdLevel(saved);
}

}  // namespace
}  // namespace imglibtest
