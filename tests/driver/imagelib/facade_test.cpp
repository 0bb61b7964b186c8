// The facade: creation and destruction, fixed answers, variant dispatch and
// the no-context behaviour, and ImgLibProcessFrame's control intake,
// blanking and raw-buffer fill.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/imagelib/imglibcontext.h"
#include "platform/kernel/debugsink.h"
#include "platform/kernel/pool.h"
#include "tests/driver/imagelib/registerrecorder.h"

namespace imglibtest {
namespace {

// Raw and picture buffers of the sizes the library asks for.
struct FrameBuffers {
    std::vector<uint8_t> raw = std::vector<uint8_t>(IMGLIB_RAW_BUFFER_SIZE, 0);
    // 0x55 is neither black (0) nor neutral chroma (0x80), so a byte that still holds it was not
    // written by blanking.
    std::vector<uint8_t> picture = std::vector<uint8_t>(IMGLIB_IMAGE_BUFFER_SIZE, 0x55);
};

// A frame the compressed path rejects at its first check (type 1).
LONG ProcessRejected(LibraryUnderTest& lib, FrameBuffers& buffers, const ControlArrays& controls,
                     LONG length = 1000)
{
    // The type byte has to be set again for every call, because the compressed path overwrites the
    // start of the raw buffer with 0xFF. On the raw path the default length of 1000 causes the
    // rejection instead. Control intake and blanking run before either check, so this helper can
    // exercise them without a valid picture. It returns 1 while frames are being blanked and 0
    // afterwards.
    buffers.raw[0] = 1;
    return ImgLibProcessFrame(lib.Recorder.device(), &lib.Handle, buffers.picture.data(),
                              buffers.raw.data(), length, controls.ProcAmp, controls.CameraControl,
                              controls.Custom, 0);
}

// ---------------------------------------------------------------------------
// Lifecycle and fixed answers
// ---------------------------------------------------------------------------

TEST(Facade, CreatePrintsIdentityAndSetsInitialValues)
{
    platform::debug::Clear();
    // Capture has to be on before the fixture is built, since the identity lines are printed
    // during creation.
    platform::debug::Capture(true);
    LibraryUnderTest lib;
    platform::debug::Capture(false);
    const std::vector<std::string> lines = platform::debug::Lines();
    // This must be an ASSERT: the next checks index the first three lines and would read past the
    // end of a shorter list.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "ASIC Type: T4417");
    EXPECT_EQ(lines[1], "Sensor Type: MI0360");
    EXPECT_EQ(lines[2], "Library Version: 1.1.0.1 2006/03/29");

    ASSERT_NE(lib.Handle, nullptr);
    EXPECT_EQ(lib.Handle->Variant, 0x0102);
    const ImageLibraryContext* ctx = lib.context();
    ASSERT_NE(ctx, nullptr);
    // Index 10 is what the first exposure programming uses: at 30 fps with flicker off it selects
    // shutter 86 and gain 32.
    EXPECT_EQ(ctx->ExposureIndex, 10);
    EXPECT_EQ(ctx->RedGain, 66);
    EXPECT_EQ(ctx->GreenGain, 64);
    EXPECT_EQ(ctx->BlueGain, 132);
    EXPECT_EQ(ctx->Hue, 5);
    EXPECT_EQ(ctx->ColorEnable, 1);
    EXPECT_EQ(ctx->ToneGain, 4);
    // Each row sums to 32, for example 40 - 4 - 4. The elements are single signed bytes, which is
    // why memcmp over 9 bytes covers the whole matrix.
    const signed char matrix[9] = {40, -4, -4, -8, 48, -8, -12, -12, 56};
    EXPECT_EQ(std::memcmp(ctx->ColorMatrix, matrix, 9), 0);
    ASSERT_NE(ctx->WorkArea, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ctx->WorkArea) % 64, 0u)
        << "planes start 64-byte aligned";
    // The whole work area is usable (the pool's guard bytes catch an overrun
    // at destruction).
    std::memset(ctx->WorkArea, 0xA5, IMGLIB_WORK_AREA_SIZE);
}

TEST(Facade, DestroyFreesEverythingAndClearsTheSlot)
{
    // Counts are compared with this starting value, so blocks held by other code under the same
    // tag do not disturb the result.
    const size_t before = platform::pool::Outstanding(IMGLIB_POOL_TAG).size();
    RegisterRecorder recorder;
    ImageLibraryHandle* handle = nullptr;
    ImgLibCreate(recorder.device(), &handle);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(platform::pool::Outstanding(IMGLIB_POOL_TAG).size(), before + 3)
        << "handle, context, work area";
    // Destroy takes the address of the slot so that it can null it. That is what makes the
    // repeated call below harmless instead of a double free.
    ImgLibDestroy(recorder.device(), &handle);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(platform::pool::Outstanding(IMGLIB_POOL_TAG).size(), before);
    ImgLibDestroy(recorder.device(), &handle);  // null slot content: nothing to do
    ImgLibDestroy(recorder.device(), nullptr);
}

TEST(Facade, FormatDefaultsOverwriteBothTables)
{
    LibraryUnderTest lib;
    ULONG high[5][22], full[5][22];
    // The two fill patterns differ from each other and from the expected values, so a field the
    // call skips is caught, including those that must become 0.
    std::memset(high, 0x7F, sizeof(high));
    std::memset(full, 0x33, sizeof(full));
    ImgLibGetFormatDefaults(lib.Recorder.device(), &lib.Handle, high, full);
    // Five width and height pairs in units of 8 pixels: 80 x 60 stands for 640 x 480, 44 x 36 for
    // 352 x 288, down to 20 x 15 for 160 x 120.
    const ULONG sizes[10] = {80, 60, 44, 36, 40, 30, 22, 18, 20, 15};
    for (int e = 0; e < 5; ++e) {
        for (int f = 0; f < 22; ++f) {
            ULONG expected = 0;
            // The first three entries hold a code from 1 to 3, the number of sizes, and then the
            // ten size values in fields 2 to 11. Fields 12 to 21 and the last two entries must be
            // zero.
            if (e < 3) {
                if (f == 0)
                    expected = e + 1;
                else if (f == 1)
                    expected = 5;
                else if (f < 12)
                    expected = sizes[f - 2];
            }
            EXPECT_EQ(high[e][f], expected) << "entry " << e << " field " << f;
            EXPECT_EQ(full[e][f], expected) << "entry " << e << " field " << f;
        }
    }
}

TEST(Facade, BufferSizes)
{
    LibraryUnderTest lib;
    ULONG raw = 0, image = 0;
    ImgLibGetBufferSizes(lib.Recorder.device(), &lib.Handle, &raw, &image);
    EXPECT_EQ(raw, 480000u);
    EXPECT_EQ(image, 1440000u);
}

TEST(Facade, StageHooks)
{
    LONG params[7] = {1, 2, 3, 4, 5, 6, 7};
    // Two kinds of missing stage are covered: a slot that holds null and no slot at all. Setting
    // parameters returns 0 for both.
    ImageLibraryStage* none = nullptr;
    EXPECT_EQ(ImgLibSetStageParams(&none, params), 0);
    EXPECT_EQ(ImgLibSetStageParams(nullptr, params), 0);
    ImageLibraryStage stage = {};
    ImageLibraryStage* present = &stage;
    ImgLibSetStageParams(&present, params);
    EXPECT_EQ(std::memcmp(stage.Params, params, sizeof(params)), 0);
    uint8_t picture[4] = {};
    // Running a stage reports 1 whether or not one is present, so an absent stage does not make
    // the caller drop the picture.
    EXPECT_EQ(ImgLibRunStage(&none, picture, 4), 1);
    EXPECT_EQ(ImgLibRunStage(&present, picture, 4), 1);
}

// ---------------------------------------------------------------------------
// Variant dispatch and the inert handle
// ---------------------------------------------------------------------------

TEST(Facade, HandleWithoutContextIsInert)
{
    RegisterRecorder recorder;
    // The variant is the supported one, so the missing context is the sole reason for the calls to
    // do nothing. The handle lives on the stack and must not be passed to ImgLibDestroy.
    ImageLibraryHandle inert = {nullptr, 0x0102};
    ImageLibraryHandle* handle = &inert;
    FrameBuffers buffers;
    ControlArrays controls;
    const LibraryFormatRequest request = {1, 2, 320, 240, 30, 1023, 100};

    // Without a context the result is 0, while an unsupported variant with a context gives 1.
    // Callers can tell the two cases apart.
    EXPECT_EQ(ImgLibSetFormat(recorder.device(), &handle, &request), 0);
    ImgLibInitDevice(recorder.device(), &handle);
    EXPECT_EQ(
        ImgLibProcessFrame(recorder.device(), &handle, buffers.picture.data(), buffers.raw.data(),
                           1000, controls.ProcAmp, controls.CameraControl, controls.Custom, 0),
        0);
    // The sizes start at a recognisable 7 because the call leaves its outputs alone here. A caller
    // has to initialise them before asking.
    ULONG raw = 7, image = 7;
    ImgLibGetBufferSizes(recorder.device(), &handle, &raw, &image);
    EXPECT_EQ(raw, 7u);
    EXPECT_EQ(image, 7u);
    ULONG table[5][22] = {};
    table[0][0] = 9;
    ImgLibGetFormatDefaults(recorder.device(), &handle, table, table);
    EXPECT_EQ(table[0][0], 9u);
    EXPECT_TRUE(recorder.Writes.empty());
    EXPECT_EQ(buffers.picture[0], 0x55);
    // The buffer starts as zeros and the compressed path would fill it with 0xFF, so a 0 here
    // means that the fill did not run.
    EXPECT_EQ(buffers.raw[1], 0) << "no fill without a context";

    // A null slot content or a null slot behaves the same.
    ImageLibraryHandle* nothing = nullptr;
    EXPECT_EQ(ImgLibSetFormat(recorder.device(), &nothing, &request), 0);
    EXPECT_EQ(ImgLibSetFormat(recorder.device(), nullptr, &request), 0);
    EXPECT_EQ(
        ImgLibProcessFrame(recorder.device(), nullptr, buffers.picture.data(), buffers.raw.data(),
                           1000, controls.ProcAmp, controls.CameraControl, controls.Custom, 0),
        0);
    ImgLibInitDevice(recorder.device(), nullptr);
    EXPECT_TRUE(recorder.Writes.empty());
}

TEST(Facade, OtherVariantDoesNothingAndReportsSuccess)
{
    LibraryUnderTest lib;
    // The variant is changed after a normal creation, so the context is present and the variant
    // check alone decides what happens.
    lib.Handle->Variant = 0x0103;
    FrameBuffers buffers;
    ControlArrays controls;
    const LibraryFormatRequest request = {1, 2, 320, 240, 10, 1023, 100};
    EXPECT_EQ(ImgLibSetFormat(lib.Recorder.device(), &lib.Handle, &request), 1);
    EXPECT_EQ(lib.context()->ResolutionCode, 0) << "request not taken";
    ImgLibInitDevice(lib.Recorder.device(), &lib.Handle);
    EXPECT_EQ(ImgLibProcessFrame(lib.Recorder.device(), &lib.Handle, buffers.picture.data(),
                                 buffers.raw.data(), 1000, controls.ProcAmp, controls.CameraControl,
                                 controls.Custom, 0),
              1);
    // Success is reported although no register, picture byte or raw byte has changed, so a return
    // of 1 by itself does not prove that a picture was written.
    EXPECT_TRUE(lib.Recorder.Writes.empty());
    EXPECT_EQ(buffers.picture[0], 0x55);
    EXPECT_EQ(buffers.raw[1], 0);
    ULONG raw = 7, image = 7;
    ImgLibGetBufferSizes(lib.Recorder.device(), &lib.Handle, &raw, &image);
    EXPECT_EQ(raw, 7u);
    lib.Handle->Variant = 0x0102;  // so the fixture's destroy frees it
}

// ---------------------------------------------------------------------------
// Per-frame behaviour
// ---------------------------------------------------------------------------

TEST(ProcessFrame, FirstFrameRestoresGainsThenProgramsExposure)
{
    LibraryUnderTest lib;
    lib.SetFormat(1, IMGLIB_FORMAT_I420, 320, 240, 30, 1023, 100);
    // Drops whatever was recorded while the format was set, leaving the writes of the next frame
    // alone in the list.
    lib.Recorder.Writes.clear();
    FrameBuffers buffers;
    ControlArrays controls;
    ProcessRejected(lib, buffers, controls);
    // The gains come first, then the clock, then the sensor. The exposure part matches index 10 of
    // the 30 fps ladder: divider 0, shutter 86, gain 32.
    const std::vector<RegisterWriteRecord> expected = {
        Asic(0x8014, 66), Asic(0x8015, 64), Asic(0x8016, 132),  // gain restore (compressed path)
        Asic(0x8180, 9),  Asic(0x8181, 0),  Sensor(0xF0, 0),    // exposure index 10 at 30 fps
        Sensor(0x09, 86), Sensor(0xF0, 0),  Sensor(0x35, 32),
    };
    EXPECT_EQ(lib.Recorder.Writes, expected);
    EXPECT_EQ(lib.context()->GainRestoreRequest, 0);
    EXPECT_EQ(lib.context()->ExposureReprogramRequest, 0);

    // The second frame has the same controls and no pending request, so an empty list shows that
    // both requests were used up by the first frame.
    lib.Recorder.Writes.clear();
    ProcessRejected(lib, buffers, controls);
    EXPECT_TRUE(lib.Recorder.Writes.empty()) << "one-shot requests are cleared";
}

TEST(ProcessFrame, RawPathRestoresGainsWithoutWritingThem)
{
    LibraryUnderTest lib;
    lib.SetFormat(2, IMGLIB_FORMAT_I420, 320, 240, 15, 3072, 100);
    lib.Recorder.Writes.clear();
    FrameBuffers buffers;
    ControlArrays controls;
    ProcessRejected(lib, buffers, controls);
    // Two clock writes and four sensor writes make six. The three gain writes of the compressed
    // path are missing, and the first record is therefore the clock select.
    ASSERT_EQ(lib.Recorder.Writes.size(), 6u) << "only the exposure programming";
    EXPECT_EQ(lib.Recorder.Writes[0], Asic(0x8180, 9));
    EXPECT_EQ(lib.Recorder.Writes[1], Asic(0x8181, 2));
    // The wait is set even though no gains were written, so the restore step did run on this path.
    EXPECT_EQ(lib.context()->WhiteBalanceWait, 2);
}

TEST(ProcessFrame, WhiteBalancePresetsWriteGainsOnBothPaths)
{
    // Bus 1 leads to the compressed path and bus 2 to the raw path. A preset writes its gains on
    // both, unlike the gain restore.
    for (int bus : {1, 2}) {
        LibraryUnderTest lib;
        lib.SetFormat(bus, IMGLIB_FORMAT_I420, 320, 240, 30, 3072, 100);
        FrameBuffers buffers;
        ControlArrays controls;
        ProcessRejected(lib, buffers, controls);  // consume the one-shot requests
        lib.Recorder.Writes.clear();

        controls.Custom[0].Enable = 1;
        controls.Custom[0].CurVal = 2;
        ProcessRejected(lib, buffers, controls);
        EXPECT_EQ(lib.Recorder.Writes, (std::vector<RegisterWriteRecord>{
                                           Asic(0x8014, 51), Asic(0x8015, 64), Asic(0x8016, 105)}))
            << "bus " << bus;
        EXPECT_EQ(lib.context()->WhiteBalancePreset, 2);

        // Unchanged preset: no rewrite.
        lib.Recorder.Writes.clear();
        ProcessRejected(lib, buffers, controls);
        EXPECT_TRUE(lib.Recorder.Writes.empty());

        // 4 is recorded but writes nothing and keeps the gains.
        controls.Custom[0].CurVal = 4;
        ProcessRejected(lib, buffers, controls);
        EXPECT_TRUE(lib.Recorder.Writes.empty());
        EXPECT_EQ(lib.context()->WhiteBalancePreset, 4);
        // 51 and 105 are still the gains of preset 2, so value 4 changes the stored preset but not
        // the colour balance.
        EXPECT_EQ(lib.context()->RedGain, 51);
        EXPECT_EQ(lib.context()->BlueGain, 105);

        struct Preset {
            int value, red, green, blue;
        } presets[] = {{1, 80, 64, 70}, {3, 73, 64, 98}};
        // The order matters: each value differs from the one stored before it, which is what
        // triggers the write, and 3 has to come last for the check after the loop.
        for (const Preset& p : presets) {
            lib.Recorder.Writes.clear();
            controls.Custom[0].CurVal = p.value;
            ProcessRejected(lib, buffers, controls);
            EXPECT_EQ(lib.Recorder.Writes, (std::vector<RegisterWriteRecord>{
                                               Asic(0x8014, static_cast<uint16_t>(p.red)),
                                               Asic(0x8015, static_cast<uint16_t>(p.green)),
                                               Asic(0x8016, static_cast<uint16_t>(p.blue))}));
        }

        // A disabled control is not taken in.
        lib.Recorder.Writes.clear();
        controls.Custom[0].Enable = 0;
        // 2 differs from the stored 3, so it would cause three writes if the enable flag were
        // ignored.
        controls.Custom[0].CurVal = 2;
        ProcessRejected(lib, buffers, controls);
        EXPECT_TRUE(lib.Recorder.Writes.empty());
        EXPECT_EQ(lib.context()->WhiteBalancePreset, 3);
    }
}

TEST(ProcessFrame, ControlIntakeCopiesEnabledValues)
{
    LibraryUnderTest lib;
    lib.SetFormat(1, IMGLIB_FORMAT_YUY2, 176, 144, 30, 1023, 100);
    FrameBuffers buffers;
    ControlArrays controls;
    // The defaults leave range and flags at 0. With a range of 0 to 0 the middle is 0, so centring
    // would not change the value either.
    auto set = [](ControlDescription& c, LONG cur, LONG min = 0, LONG max = 0, LONG flags = 0) {
        c.Enable = 1;
        c.CurVal = cur;
        c.MinVal = min;
        c.MaxVal = max;
        c.AutoFg = flags;
    };
    set(controls.ProcAmp[ImgLibProcAmpHue], 7);
    set(controls.ProcAmp[ImgLibProcAmpSaturation], 12);
    set(controls.ProcAmp[ImgLibProcAmpSharpness], 3, -5, 0);    // middle -5/2 = -2 -> centred 5
    set(controls.ProcAmp[ImgLibProcAmpContrast], 130, 0, 255);  // centred 3
    set(controls.ProcAmp[ImgLibProcAmpColorEnable], 0);
    set(controls.ProcAmp[ImgLibProcAmpWhiteBalance], 0, 0, 0, 2);
    set(controls.ProcAmp[ImgLibProcAmpBackLightComp], 1);
    set(controls.CameraControl[ImgLibCameraControlExposure], 0, 0, 0, 2);
    set(controls.Custom[ImgLibCustomFlickerMode], 1);
    set(controls.Custom[ImgLibCustomOrientation], 3);
    // Disabled: not taken in.
    controls.ProcAmp[ImgLibProcAmpBrightness].CurVal = 40;
    // One frame takes in all the controls set above. The frame itself is rejected or blanked,
    // which shows that intake does not depend on a good picture.
    ProcessRejected(lib, buffers, controls);

    const ImageLibraryContext* ctx = lib.context();
    EXPECT_EQ(ctx->Hue, 7);
    EXPECT_EQ(ctx->Saturation, 12);
    // Sharpness is stored relative to the middle of its range, and the division rounds toward
    // zero: -5 / 2 = -2 and 3 - (-2) = 5. Contrast works the same way: 255 / 2 = 127 and 130 - 127
    // = 3.
    EXPECT_EQ(ctx->Sharpness, 5);
    EXPECT_EQ(ctx->Contrast, 3);
    EXPECT_EQ(ctx->ColorEnable, 0);
    EXPECT_EQ(ctx->Backlight, 1);
    EXPECT_EQ(ctx->FlickerMode, 1);
    EXPECT_EQ(ctx->Orientation, 3);
    // The control held 40 but was not enabled, so the reset value stays.
    EXPECT_EQ(ctx->Brightness, 0);
    EXPECT_EQ(ctx->ToneGain, 4);
    // A manual flag really turns the automatic loops off.
    EXPECT_FALSE(ImgLibAutoWhiteBalanceOn(ctx));
    EXPECT_FALSE(ImgLibAutoExposureOn(ctx));
    EXPECT_EQ(ctx->ExposureValue, 0);

    // Either exposure field changing copies both.
    controls.CameraControl[ImgLibCameraControlExposure].CurVal = 6;
    controls.CameraControl[ImgLibCameraControlExposure].AutoFg = 1;
    ProcessRejected(lib, buffers, controls);
    EXPECT_TRUE(ImgLibAutoExposureOn(ctx));
    EXPECT_EQ(ctx->ExposureValue, 6);

    // A new format resets every copy.
    lib.SetFormat(1, IMGLIB_FORMAT_YUY2, 176, 144, 30, 1023, 100);
    // This reads through the pointer taken before the format change, so the context has to be
    // reset in place and not replaced. Hue and colour enable return to 5 and 1, not to 0.
    EXPECT_EQ(ctx->Hue, 5);
    EXPECT_EQ(ctx->Saturation, 0);
    EXPECT_EQ(ctx->Sharpness, 0);
    EXPECT_EQ(ctx->ColorEnable, 1);
    EXPECT_EQ(ctx->Orientation, 0);
    EXPECT_TRUE(ImgLibAutoWhiteBalanceOn(ctx));
    EXPECT_TRUE(ImgLibAutoExposureOn(ctx));
    EXPECT_EQ(ctx->ExposureValue, 0);
    // The request stays pending until the next frame, where the tone table is rebuilt once.
    EXPECT_EQ(ctx->ToneRebuildRequest, 1);
}

TEST(ProcessFrame, ToneTableRebuiltOnlyWhenItsControlsChange)
{
    LibraryUnderTest lib;
    lib.SetFormat(1, IMGLIB_FORMAT_I420, 320, 240, 30, 1023, 100);
    FrameBuffers buffers;
    ControlArrays controls;
    // Runs one frame and counts log lines that start with "Brightness = ", which serve as the sign
    // of a rebuild. Clearing the log first keeps lines from an earlier frame out of the count.
    // rfind with position 0 is a prefix test, and its result adds 0 or 1.
    auto rebuilds = [&]() {
        platform::debug::Clear();
        platform::debug::Capture(true);
        ProcessRejected(lib, buffers, controls);
        platform::debug::Capture(false);
        int count = 0;
        for (const std::string& line : platform::debug::Lines())
            count += line.rfind("Brightness = ", 0) == 0;
        return count;
    };
    EXPECT_EQ(rebuilds(), 1) << "after a format change";
    EXPECT_EQ(rebuilds(), 0);

    // Enabled but equal to the reset values: no rebuild.
    controls.ProcAmp[ImgLibProcAmpBrightness] = {1, 0, 0, -100, 100, 1, 0, 0};
    controls.ProcAmp[ImgLibProcAmpContrast] = {1, 0, 0, 0, 200, 1, 100, 100};
    controls.ProcAmp[ImgLibProcAmpGamma] = {1, 0, 0, 0, 20, 1, 0, 0};
    EXPECT_EQ(rebuilds(), 0);
    // Non-tone controls do not rebuild.
    controls.ProcAmp[ImgLibProcAmpSaturation] = {1, 0, 0, 0, 100, 1, 0, 40};
    EXPECT_EQ(rebuilds(), 0);

    const UCHAR before = lib.context()->ToneTable[128];
    controls.ProcAmp[ImgLibProcAmpBrightness].CurVal = 10;
    EXPECT_EQ(rebuilds(), 1);
    // At the middle entry a brightness of 10 adds exactly 10. The other tone controls are still
    // neutral at this point, so nothing else moves the value.
    EXPECT_EQ(lib.context()->ToneTable[128], before + 10);
    EXPECT_EQ(rebuilds(), 0);
    // One step is enough: 101 is centred to 1, which differs from the stored 0.
    controls.ProcAmp[ImgLibProcAmpContrast].CurVal = 101;
    EXPECT_EQ(rebuilds(), 1);
    controls.ProcAmp[ImgLibProcAmpGamma].CurVal = 20;
    EXPECT_EQ(rebuilds(), 1);
}

TEST(ProcessFrame, BlankingCountsDownFromMaxOfQuarterRateAndSix)
{
    struct Case {
        // Integer division gives 30 / 4 = 7, which is above the minimum. 10 / 4 = 2 and 20 / 4 = 5
        // are both raised to 6.
        int rate, blank;
    } cases[] = {{30, 7}, {10, 6}, {20, 6}};
    for (const Case& c : cases) {
        for (int format : {IMGLIB_FORMAT_RGB24, IMGLIB_FORMAT_I420, IMGLIB_FORMAT_YUY2}) {
            // Each combination needs its own library, because the countdown is used up by the
            // frames below.
            LibraryUnderTest lib;
            lib.SetFormat(1, format, 160, 120, c.rate, 1023, 100);
            FrameBuffers buffers;
            ControlArrays controls;
            for (int frame = 0; frame < c.blank; ++frame) {
                // Refilling before every frame proves that each blank picture is written anew and
                // not left over from the previous one.
                std::fill(buffers.picture.begin(), buffers.picture.end(), 0x55);
                ASSERT_EQ(ProcessRejected(lib, buffers, controls), 1) << "blanked frame " << frame;
            }
            // Spot-check the last blank picture: first luma byte black, and
            // the byte after the picture untouched.
            const size_t size = format == 1 ? 57600 : format == 2 ? 28800 : 38400;
            EXPECT_EQ(buffers.picture[0], 0);
            // RGB black is 0 in every byte. I420 ends in its chroma planes and YUY2 in a chroma
            // byte, so both end in the neutral 0x80.
            EXPECT_EQ(buffers.picture[size - 1], format == 1 ? 0 : 0x80);
            EXPECT_EQ(buffers.picture[size], 0x55);
            std::fill(buffers.picture.begin(), buffers.picture.end(), 0x55);
            // The same rejected frame returned 1 while blanking lasted. Now its own result of 0
            // comes through, which marks the end of the countdown.
            EXPECT_EQ(ProcessRejected(lib, buffers, controls), 0) << "rate " << c.rate;
            EXPECT_EQ(buffers.picture[0], 0x55) << "a dropped frame writes nothing";
        }
    }
}

TEST(ProcessFrame, CompressedPathFillsRawBufferWithFF)
{
    LibraryUnderTest lib;
    lib.SetFormat(1, IMGLIB_FORMAT_I420, 160, 120, 30, 1023, 100);
    FrameBuffers buffers;
    ControlArrays controls;
    // The pattern stays below 251, so it cannot be mistaken for the 0xFF fill. Its period also
    // does not divide 65,536, which helps to expose bytes that were moved.
    for (size_t i = 0; i < buffers.raw.size(); ++i) buffers.raw[i] = static_cast<uint8_t>(i % 251);
    ProcessRejected(lib, buffers, controls);  // blanked, still filled
    // The fill covers 65,536 bytes although the frame length passed was 1000, so it does not
    // depend on the length. Everything after that must be unchanged.
    for (size_t i = 0; i < 65536; ++i) ASSERT_EQ(buffers.raw[i], 0xFF) << i;
    for (size_t i = 65536; i < buffers.raw.size(); ++i) ASSERT_EQ(buffers.raw[i], i % 251) << i;

    // The raw path leaves the buffer alone.
    LibraryUnderTest raw;
    raw.SetFormat(2, IMGLIB_FORMAT_I420, 160, 120, 30, 3072, 100);
    for (size_t i = 0; i < buffers.raw.size(); ++i) buffers.raw[i] = static_cast<uint8_t>(i % 251);
    // The library is called directly because the helper would set byte 0 to 1 and break the
    // pattern. The length is the one the raw path accepts.
    ImgLibProcessFrame(raw.Recorder.device(), &raw.Handle, buffers.picture.data(),
                       buffers.raw.data(), 307202, controls.ProcAmp, controls.CameraControl,
                       controls.Custom, 0);
    for (size_t i = 0; i < buffers.raw.size(); ++i) ASSERT_EQ(buffers.raw[i], i % 251) << i;
}

TEST(ProcessFrame, RawPathAcceptsOnlyTheExactFrameLength)
{
    LibraryUnderTest lib;
    lib.SetFormat(2, IMGLIB_FORMAT_I420, 320, 240, 30, 3072, 100);
    // Ends blanking at once. Otherwise the first frames would return 1 whatever their length.
    lib.context()->BlankFrames = 0;
    FrameBuffers buffers;
    ControlArrays controls;
    // One byte too few and one too many around 307,202, which is 640 x 480 + 2. The length does
    // not follow the 320 x 240 output size.
    for (LONG length : {307201, 307203}) {
        EXPECT_EQ(ImgLibProcessFrame(lib.Recorder.device(), &lib.Handle, buffers.picture.data(),
                                     buffers.raw.data(), length, controls.ProcAmp,
                                     controls.CameraControl, controls.Custom, 0),
                  0)
            << length;
        // The length is stored even for a frame that is then rejected.
        EXPECT_EQ(lib.context()->RawLength, length);
    }
    EXPECT_EQ(buffers.picture[0], 0x55);
    // The exact length converts: the picture is written and the loops ran
    // (the exposure step counted its wait down from the format's 2).
    EXPECT_EQ(ImgLibProcessFrame(lib.Recorder.device(), &lib.Handle, buffers.picture.data(),
                                 buffers.raw.data(), 307202, controls.ProcAmp,
                                 controls.CameraControl, controls.Custom, 0),
              1);
    EXPECT_NE(buffers.picture[0], 0x55);
    // Three frames were passed but the wait fell by one, from 2 to 1. Had the second rejected
    // frame also run the loops, it would be lower.
    EXPECT_EQ(lib.context()->ExposureWait, 1);
}

TEST(ProcessFrame, CompressedPathRejectsWrongTypeAndUnknownSize)
{
    LibraryUnderTest lib;
    lib.SetFormat(1, IMGLIB_FORMAT_I420, 320, 240, 30, 1023, 100);
    // With blanking over, the return value shows the decision about the frame itself.
    lib.context()->BlankFrames = 0;
    FrameBuffers buffers;
    ControlArrays controls;
    EXPECT_EQ(ProcessRejected(lib, buffers, controls), 0);
    EXPECT_EQ(buffers.picture[0], 0x55);

    // A size outside the five: no picture from stale planes, the frame drops.
    LibraryUnderTest odd;
    odd.SetFormat(1, IMGLIB_FORMAT_I420, 200, 100, 30, 1023, 100);
    // Makes sure that the size really is unknown. If 200 x 100 were ever supported, the checks
    // below would test something else.
    ASSERT_EQ(odd.context()->ResolutionCode, 0);
    odd.context()->BlankFrames = 0;
    // The previous call filled the start of this shared buffer with 0xFF, so the type byte has to
    // be written again. It is 2 here, not the 1 that is rejected by type, which leaves the size as
    // the reason for the drop.
    buffers.raw[0] = 2;
    EXPECT_EQ(ImgLibProcessFrame(odd.Recorder.device(), &odd.Handle, buffers.picture.data(),
                                 buffers.raw.data(), 1000, controls.ProcAmp, controls.CameraControl,
                                 controls.Custom, 0),
              0);
    EXPECT_EQ(buffers.picture[0], 0x55);
}

TEST(ProcessFrame, OversizedFormatIsNotBlankedPastThePictureBuffer)
{
    LibraryUnderTest lib;
    lib.SetFormat(1, IMGLIB_FORMAT_RGB24, 1280, 1024, 30, 1023, 100);  // 3,932,160 bytes
    FrameBuffers buffers;
    ControlArrays controls;
    EXPECT_EQ(ProcessRejected(lib, buffers, controls), 1) << "blanking still counts as delivered";
    // The picture would need 1280 x 1024 x 3 bytes but the buffer has 1,440,000. Even the first
    // byte is untouched, so blanking is skipped as a whole and not cut short at the end of the
    // buffer.
    EXPECT_EQ(buffers.picture[0], 0x55);
}

}  // namespace
}  // namespace imglibtest

namespace {

TEST(Facade, CreateSurvivesEachAllocationFailing)
{
    // The handle, the context and the work area are the three allocations:
    // without the handle the slot stays null; without the context or the
    // work area the handle is inert and every call is a no-op; nothing leaks.
    struct Case {
        // The number of allocations let through before one fails: 0 hits the handle, 1 the context
        // and 2 the work area.
        uint64_t skip;
        bool handle;
    } cases[] = {{0, false}, {1, true}, {2, true}};
    for (const Case& c : cases) {
        const size_t before = platform::pool::Outstanding(IMGLIB_POOL_TAG).size();
        imglibtest::RegisterRecorder recorder;
        // A non-null start value proves that creation itself clears the slot when the handle
        // cannot be allocated. The address is never followed.
        ImageLibraryHandle* handle = reinterpret_cast<ImageLibraryHandle*>(0x1);
        platform::pool::FailNextAllocations(IMGLIB_POOL_TAG, 1, c.skip);
        ImgLibCreate(recorder.device(), &handle);
        // Switches the failure off again, so an injection that was not used up cannot hit a later
        // allocation.
        platform::pool::FailNextAllocations(IMGLIB_POOL_TAG, 0);
        ASSERT_EQ(handle != nullptr, c.handle) << "skip " << c.skip;
        if (handle != nullptr) {
            // This holds for a failed work area as well: a context without one is not left
            // attached to the handle, so the other calls need to test a single pointer.
            EXPECT_EQ(handle->Context, nullptr);
            const LibraryFormatRequest request = {2, 2, 640, 480, 30, 3072, 50};
            EXPECT_EQ(ImgLibSetFormat(recorder.device(), &handle, &request), 0);
            std::vector<UCHAR> raw(IMGLIB_RAW_BUFFER_SIZE), picture(IMGLIB_IMAGE_BUFFER_SIZE);
            // One zeroed array serves as all three control lists, starting at 0, 9 and 16. Zero
            // means not enabled, so nothing would be taken in from them.
            ControlDescription controls[36] = {};
            EXPECT_EQ(ImgLibProcessFrame(recorder.device(), &handle, picture.data(), raw.data(),
                                         1000, controls, controls + 9, controls + 16, 0),
                      0);
            EXPECT_TRUE(recorder.Writes.empty());
            // An inert handle still owns its own memory and has to be destroyed like any other.
            ImgLibDestroy(recorder.device(), &handle);
            EXPECT_EQ(handle, nullptr);
        }
        // Checked for every case, so a context allocated before the work area failed must have
        // been released by now.
        EXPECT_EQ(platform::pool::Outstanding(IMGLIB_POOL_TAG).size(), before) << "skip " << c.skip;
    }
}

}  // namespace
