// Compressed frames end to end through ImgLibProcessFrame: every size and
// format, the plane sets each stage leaves in the work area, statistics, and
// no allocation per frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "driver/imagelib/compresseddecoder.h"
#include "driver/imagelib/imglibcontext.h"
#include "driver/imagelib/planefilters.h"
#include "driver/imagelib/resample.h"
#include "driver/imagelib/tonetable.h"
#include "platform/kernel/pool.h"
#include "tests/driver/imagelib/registerrecorder.h"
#include "tests/driver/imagelib/testencoder.h"

namespace imglibtest {
namespace {

using Plane = std::vector<SHORT>;

// The code picks the path in StagesComposeThroughThePlaneSets. 1 is decoded at full size and 3 at
// half size, both without resampling. 2, 4 and 5 are resampled from the half-size planes. It also
// selects the sharpening strength, so it must match the width and height beside it.
struct SizeCase {
    int width, height, code;
};
const SizeCase kSizes[] = {
    {640, 480, 1}, {352, 288, 2}, {320, 240, 3}, {176, 144, 4}, {160, 120, 5}};

// A compressed frame of a synthetic scene (deterministic).
const std::vector<uint8_t>& SceneFrame()
{
    // Encoded on the first call and then shared. Callers take begin() and end() from separate
    // calls, which works only because each call returns the same vector.
    static const std::vector<uint8_t> frame = [] {
        const testencoder::ScenePlanes planes =
            testencoder::PlanesFromRgb(testencoder::SyntheticSceneRgb(7));
        return testencoder::EncodeBlocks(
            40, testencoder::QuantisePicture(40, planes.y, planes.u, planes.v));
    }();
    return frame;
}

// A frame whose every block is flat: luma DC level `y`, chroma `u`, `v`.
std::vector<uint8_t> FlatFrame(int y, int u, int v)
{
    // Blocks come in groups of four: two luma, one U, one V. Block 6, for example, has index 2 and
    // takes the U level. Only the first coefficient is set, which makes each block flat.
    std::vector<testencoder::Block> blocks(testencoder::kBlocksPerFrame);
    for (size_t i = 0; i < blocks.size(); ++i) {
        const int index = static_cast<int>(i % 4);
        blocks[i].zz[0] = static_cast<int16_t>(index < 2 ? y : index == 2 ? u : v);
    }
    return testencoder::EncodeBlocks(64, blocks);
}

// One library instance with its buffers and controls. Process hands the control arrays over on
// each call, so a test sets them before calling it. Context state and buffer contents last from
// one Process call to the next, so cases that must not affect each other build their own Harness.
struct Harness {
    LibraryUnderTest lib;
    std::vector<uint8_t> raw = std::vector<uint8_t>(IMGLIB_RAW_BUFFER_SIZE, 0xFF);
    std::vector<uint8_t> picture = std::vector<uint8_t>(IMGLIB_IMAGE_BUFFER_SIZE, 0x55);
    ControlArrays controls;

    Harness(int format, int width, int height)
    {
        lib.SetFormat(1, format, width, height, 30, 1023, 100);
        // The tests compare the picture of the very first frame, so the blank count has to be zero
        // before it is processed.
        lib.context()->BlankFrames = 0;
    }

    LONG Process(const std::vector<uint8_t>& frame)
    {
        // Only the frame's own bytes are replaced. After a shorter frame the tail of the previous
        // one is still in the buffer, and the frame must fit in IMGLIB_RAW_BUFFER_SIZE because the
        // copy has no bound of its own.
        std::copy(frame.begin(), frame.end(), raw.begin());
        return ImgLibProcessFrame(lib.Recorder.device(), &lib.Handle, picture.data(), raw.data(),
                                  static_cast<LONG>(frame.size()), controls.ProcAmp,
                                  controls.CameraControl, controls.Custom, 0);
    }

    Plane Copy(ULONG offset, size_t samples) const
    {
        // The count is in 16-bit samples, not bytes. The result is a separate vector, so it can be
        // compared directly with an expected plane.
        const SHORT* p = ImgLibPlane(lib.context(), offset);
        return Plane(p, p + samples);
    }
};

// Plane samples are 16-bit and may leave the byte range once the output offset is added: 240 + 24
// = 264 becomes 255, and -30 + 24 = -6 becomes 0.
uint8_t Clamp255(int v)
{
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

TEST(CompressedPipeline, FlatFrameAtEverySizeAndFormat)
{
    for (const SizeCase& size : kSizes) {
        for (int format : {IMGLIB_FORMAT_RGB24, IMGLIB_FORMAT_I420, IMGLIB_FORMAT_YUY2}) {
            Harness h(format, size.width, size.height);
            ASSERT_EQ(h.Process(FlatFrame(10, 0, 0)), 1) << size.width << " format " << format;
            const size_t pixels = static_cast<size_t>(size.width) * size.height;
            const size_t bytes = format == 1   ? 3 * pixels
                                 : format == 2 ? pixels * 3 / 2
                                               : 2 * pixels;
            // Rather than restating the decoder's arithmetic, take the flat
            // luma level from plane set B and check the picture against it.
            const SHORT level = ImgLibPlane(h.lib.context(), IMGLIB_PLANE_B_Y_OFFSET)[0];
            EXPECT_GT(level, 100) << "DC 10 lifts the flat level above mid-grey's tone";
            // Luma is stored with 24 added, so a level of 120 is expected as byte 144, and levels
            // above 231 saturate at 255.
            const uint8_t yByte = Clamp255(level + 24);
            for (size_t i = 0; i < bytes; ++i) {
                // A zero chroma sample is stored as 128, or 0x80. In I420 at 160x120, bytes 0 to
                // 19199 hold luma and 19200 to 28799 hold 0x80. In YUY2 the odd bytes hold chroma.
                uint8_t expected;
                if (format == 1)
                    expected = yByte;  // neutral chroma: B = G = R = Y + 24
                else if (format == 2)
                    expected = i < pixels ? yByte : 0x80;
                else
                    expected = (i % 2) ? 0x80 : yByte;
                ASSERT_EQ(h.picture[i], expected)
                    << size.width << "x" << size.height << " format " << format << " byte " << i;
            }
            EXPECT_EQ(h.picture[bytes], 0x55) << "nothing past the picture";
            // In a flat picture a single zone has the same mean as the whole frame, so one zone is
            // enough to check.
            EXPECT_EQ(h.lib.context()->Statistics.MeanY, h.lib.context()->Statistics.ZoneY[0]);
        }
    }
}

TEST(CompressedPipeline, StagesComposeThroughThePlaneSets)
{
    for (const SizeCase& size : kSizes) {
        Harness h(IMGLIB_FORMAT_I420, size.width, size.height);
        // The last two values are 5 and 9; their difference is the 4 passed to
        // ToneSharpeningStrength below.
        h.controls.ProcAmp[ImgLibProcAmpSharpness] = {1, 0, 0, 0, 10, 1, 5, 9};  // centred 4
        ASSERT_EQ(h.Process(SceneFrame()), 1) << size.width;
        const ImageLibraryContext* ctx = h.lib.context();
        const int w = size.width, ht = size.height;
        const size_t luma = static_cast<size_t>(w) * ht, chroma = luma / 4;

        // Set A as the decoder (and the resampling) must have left it.
        FrameDerivedValues derived;
        // Computed from the context after the frame has run, so the reference decode gets hue and
        // saturation from the settings the context holds by then.
        ComputeFrameDerivedValues(&derived, ctx->ColorEnable, ctx->Saturation, ctx->OutputFormat,
                                  ctx->Sharpness, ctx->ResolutionCode, ctx->Hue);
        const bool full = size.code == 1;
        // Only 640x480 is decoded at full size. The others start from 320x240, even 352x288, which
        // is then enlarged.
        const int dw = full ? 640 : 320, dh = full ? 480 : 240;
        Plane dy(dw * dh), du(dw * dh / 4), dv(dw * dh / 4), scratch(COMPRESSED_DC_RECORD_ENTRIES);
        FrameStatistics stats = {};
        ASSERT_EQ(
            DecodeCompressedFrameReference(
                full ? CompressedDecodeFullSize : CompressedDecodeHalfSize, dy.data(), du.data(),
                dv.data(), SceneFrame().data(), static_cast<ULONG>(SceneFrame().size()), &stats,
                scratch.data(), derived.Hue, derived.SaturationFactor, ctx->ToneTable),
            1);
        Plane ay(luma), au(chroma), av(chroma);
        if (size.code == 2)
            UpscaleTo352x288(dy.data(), du.data(), dv.data(), ay.data(), au.data(), av.data());
        else if (size.code == 4)
            ReduceTo176x144(dy.data(), du.data(), dv.data(), ay.data(), au.data(), av.data());
        else if (size.code == 5)
            HalveTo160x120(dy.data(), du.data(), dv.data(), ay.data(), au.data(), av.data());
        else {
            ay = dy;
            au = du;
            av = dv;
        }
        // Read after the whole frame has finished, so this also shows that the filters wrote to
        // set B and left their source planes as they were.
        EXPECT_EQ(h.Copy(IMGLIB_PLANE_A_Y_OFFSET, luma), ay) << w;
        EXPECT_EQ(h.Copy(IMGLIB_PLANE_A_U_OFFSET, chroma), au) << w;
        EXPECT_EQ(h.Copy(IMGLIB_PLANE_A_V_OFFSET, chroma), av) << w;
        EXPECT_EQ(std::memcmp(&ctx->Statistics, &stats, sizeof(stats)), 0)
            << "statistics of this frame";

        // Set B: axial sharpening with this size's strength, chroma smoothing.
        Plane by(luma), bu(chroma), bv(chroma);
        // The filters run here on the expected set A, already shown equal to the library's. This
        // checks which filter, strength and threshold the pipeline applies, not the filter
        // arithmetic itself.
        SharpenLuma(ay.data(), by.data(), w, ht, ToneSharpeningStrength(4, size.code), 2,
                    SharpenAxial);
        SmoothChroma(au.data(), bu.data(), w / 2, ht / 2, 32);
        SmoothChroma(av.data(), bv.data(), w / 2, ht / 2, 32);
        EXPECT_EQ(h.Copy(IMGLIB_PLANE_B_Y_OFFSET, luma), by) << w;
        EXPECT_EQ(h.Copy(IMGLIB_PLANE_B_U_OFFSET, chroma), bu) << w;
        EXPECT_EQ(h.Copy(IMGLIB_PLANE_B_V_OFFSET, chroma), bv) << w;
        EXPECT_NE(by, ay) << "the scene has edges to sharpen";

        // The picture from set B: planar 4:2:0, orientation 0 on the
        // compressed path writes rows bottom up.
        for (int y = 0; y < ht; ++y) {
            // At 160x120, plane row 0 belongs in picture row 119, which starts at byte 19040.
            for (int x = 0; x < w; ++x) {
                ASSERT_EQ(h.picture[(ht - 1 - y) * w + x], Clamp255(by[y * w + x] + 24))
                    << w << " at " << x << "," << y;
            }
        }
        const int cw = w / 2, ch = ht / 2;
        for (int y = 0; y < ch; ++y) {
            for (int x = 0; x < cw; ++x) {
                // The U plane follows the luma and V follows U, each flipped within its own plane.
                // At 160x120 U starts at byte 19200 and V at 24000, and U row 0 lands at 23920.
                ASSERT_EQ(h.picture[luma + (ch - 1 - y) * cw + x], Clamp255(bu[y * cw + x] + 128));
                ASSERT_EQ(h.picture[luma + chroma + (ch - 1 - y) * cw + x],
                          Clamp255(bv[y * cw + x] + 128));
            }
        }
    }
}

TEST(CompressedPipeline, OrientationSelectsTheWriterGeometry)
{
    // A frame whose luma differs row by row: the first picture row shows
    // whether plane row 0 went to the top or the bottom of the buffer.
    const int w = 160, ht = 120;
    // topDown means that plane row 0 is the first row in the buffer. The same orientation gives
    // opposite results for RGB24 and the YUV formats. written is false where the picture must stay
    // untouched.
    struct Case {
        int format, orientation;
        bool topDown, written;
    } cases[] = {
        {IMGLIB_FORMAT_RGB24, 0, true, true}, {IMGLIB_FORMAT_RGB24, 2, false, true},
        {IMGLIB_FORMAT_I420, 0, false, true}, {IMGLIB_FORMAT_I420, 2, true, true},
        {IMGLIB_FORMAT_YUY2, 0, false, true}, {IMGLIB_FORMAT_I420, 4, true, false},
    };
    for (const Case& c : cases) {
        Harness h(c.format, w, ht);
        h.controls.Custom[ImgLibCustomOrientation] = {1, 0, 0, 0, 3, 1, 0, c.orientation};
        ASSERT_EQ(h.Process(SceneFrame()), 1)
            << "an orientation without a writer still counts as converted";
        // Taking the source row from the work area leaves only the writer's geometry and
        // conversion under test.
        const SHORT* by = ImgLibPlane(h.lib.context(), IMGLIB_PLANE_B_Y_OFFSET);
        if (!c.written) {
            EXPECT_EQ(h.picture[0], 0x55);
            continue;
        }
        const int row = c.topDown ? 0 : ht - 1;
        // Luma of pixel (row, 0) as each format stores it (RGB via G with
        // the chroma term, so compare the plane-derived YUV formats exactly
        // and RGB by its own row only).
        if (c.format == IMGLIB_FORMAT_I420) {
            for (int x = 0; x < w; ++x)
                EXPECT_EQ(h.picture[x], Clamp255(by[row * w + x] + 24)) << x;
        } else if (c.format == IMGLIB_FORMAT_YUY2) {
            for (int x = 0; x < w; ++x)
                EXPECT_EQ(h.picture[2 * x], Clamp255(by[row * w + x] + 24)) << x;
        } else {
            const SHORT* bu = ImgLibPlane(h.lib.context(), IMGLIB_PLANE_B_U_OFFSET);
            for (int x = 0; x < w; ++x) {
                // Blue is the first byte of each pixel. 1815 / 1024 is the chroma factor in fixed
                // point, and one U sample serves a 2x2 group of pixels. With luma 100 and U 20,
                // 36300 >> 10 is 35, giving 159.
                const int blue =
                    by[row * w + x] + ((1815 * bu[(row / 2) * (w / 2) + x / 2]) >> 10) + 24;
                EXPECT_EQ(h.picture[3 * x], Clamp255(blue)) << x;
            }
        }
    }
}

TEST(CompressedPipeline, ColourControlsReachTheChroma)
{
    // ColorEnable 0 greys the picture; hue 0 removes U, hue 10 removes V.
    struct Case {
        // The first case leaves colour on and expects both planes to vary. Without it, a scene
        // lacking chroma would pass the neutral checks whatever the control did.
        int control, value;
        bool uNeutral, vNeutral;
    } cases[] = {
        {ImgLibProcAmpColorEnable, 1, false, false},
        {ImgLibProcAmpColorEnable, 0, true, true},
        {ImgLibProcAmpHue, 0, true, false},
        {ImgLibProcAmpHue, 10, false, true},
    };
    const size_t luma = 320 * 240, chroma = luma / 4;
    for (const Case& c : cases) {
        Harness h(IMGLIB_FORMAT_I420, 320, 240);
        h.controls.ProcAmp[c.control] = {1, 0, 0, 0, 10, 1, 0, c.value};
        ASSERT_EQ(h.Process(SceneFrame()), 1);
        // Tests one whole chroma plane from its first byte: 76800 for U and 96000 for V at this
        // size.
        const auto neutral = [&](size_t first) {
            return std::all_of(h.picture.begin() + first, h.picture.begin() + first + chroma,
                               [](uint8_t b) { return b == 0x80; });
        };
        EXPECT_EQ(neutral(luma), c.uNeutral) << "control " << c.control << " = " << c.value;
        EXPECT_EQ(neutral(luma + chroma), c.vNeutral)
            << "control " << c.control << " = " << c.value;
    }
}

TEST(CompressedPipeline, DecodeFailureDropsTheFrameAndKeepsStatistics)
{
    Harness h(IMGLIB_FORMAT_I420, 320, 240);
    // A good frame first fills the statistics, so the later comparison is against real values, not
    // a fresh context.
    ASSERT_EQ(h.Process(SceneFrame()), 1);
    const FrameStatistics before = h.lib.context()->Statistics;
    // Repainting removes the good frame's picture, so a write by the failed frame can show.
    std::fill(h.picture.begin(), h.picture.end(), 0x55);

    // Cut after half the data: the rest reads as 0xFF and a marker is missing.
    std::vector<uint8_t> cut(SceneFrame().begin(), SceneFrame().begin() + SceneFrame().size() / 2);
    EXPECT_EQ(h.Process(cut), 0);
    EXPECT_EQ(std::memcmp(&h.lib.context()->Statistics, &before, sizeof(before)), 0);
    EXPECT_EQ(h.picture[0], 0x55);

    // The previous frame's bytes past the cut are not decoded either: the
    // same cut frame fails even with the whole frame still in the buffer.
    std::copy(SceneFrame().begin(), SceneFrame().end(), h.raw.begin());
    // Called directly because the buffer holds the whole frame while the length passed is that of
    // the cut one. The length alone must bound the decoding.
    EXPECT_EQ(ImgLibProcessFrame(h.lib.Recorder.device(), &h.lib.Handle, h.picture.data(),
                                 h.raw.data(), static_cast<LONG>(cut.size()), h.controls.ProcAmp,
                                 h.controls.CameraControl, h.controls.Custom, 0),
              0);
}

TEST(CompressedPipeline, NoAllocationPerFrame)
{
    Harness h(IMGLIB_FORMAT_RGB24, 352, 288);
    // Unlike the other tests, this run starts with a nonzero blank count, so the allocation check
    // covers that setting too.
    h.lib.context()->BlankFrames = 2;
    // Taken once the harness exists, so allocations made while setting up the library are not
    // counted against the frames.
    const platform::pool::Snapshot before = platform::pool::Take();
    for (int i = 0; i < 4; ++i) h.Process(SceneFrame());
    h.Process(FlatFrame(0, 0, 0));
    const platform::pool::Snapshot diff = platform::pool::Diff(before, platform::pool::Take());
    EXPECT_EQ(diff.byTag.count(IMGLIB_POOL_TAG), 0u);
}

}  // namespace
}  // namespace imglibtest
