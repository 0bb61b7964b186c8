// What the pictures show: exposure, colour, defects, compression, orientation,
// and that every compressed frame decodes with the image library's decoder.
#include <algorithm>
#include <numeric>

#include "driver/imagelib/compresseddecoder.h"
#include "emulator/eeprom.h"
#include "emulator/sensor.h"
#include "tests/emulator/camerafixture.h"

namespace emutest {
namespace {

// Noise is switched off so that a mean or a frame size depends only on the scene and the
// registers, which lets the tests below use tight tolerances. A test that wants noise sets
// noiseStrength again on the returned options before it builds the camera.
CameraOptions Quiet(const char* scene, BusSpeed speed = BusSpeed::High)
{
    CameraOptions o;
    o.speed = speed;
    o.scene = scene;
    o.firmwareRunning = true;
    o.noiseStrength = 0;
    return o;
}

// The planes keep the stream's row order, bottom row first. u and v have half the resolution of y
// in both directions. ok must be checked before the planes are used, because after a failed decode
// they may still hold the zeros they were sized with.
struct Decoded {
    bool ok = false;
    std::vector<SHORT> y, u, v;
};

Decoded Decode(const std::vector<uint8_t>& frame)
{
    Decoded d;
    d.y.resize(640 * 480);
    d.u.resize(320 * 240);
    d.v.resize(320 * 240);
    std::vector<SHORT> scratch(COMPRESSED_DC_RECORD_ENTRIES);
    UCHAR tone[256];
    // An identity tone curve keeps the decoder from reshaping the luma, so y can be compared
    // directly with the camera's own processed picture.
    for (int i = 0; i < 256; ++i) tone[i] = UCHAR(i);
    FrameStatistics stats{};
    // Hue 5 and saturation factor 32 leave chroma at the ASIC's level.
    d.ok = DecodeCompressedFrame(CompressedDecodeFullSize, d.y.data(), d.u.data(), d.v.data(),
                                 frame.data(), ULONG(frame.size()), &stats, scratch.data(), 5, 32,
                                 tone) == 1;
    return d;
}

double Mean(const std::vector<SHORT>& p)
{
    // The 0.0 start value makes the sum a double. The plane must not be empty, or this divides by
    // zero.
    return std::accumulate(p.begin(), p.end(), 0.0) / double(p.size());
}

// Walks the full mosaic and averages the samples under one filter colour. Green has 153,600
// samples, red and blue 76,800 each. The pedestal is included, so callers that compare ratios must
// subtract it first.
double MeanRaw(const std::vector<uint8_t>& frame, int colour)  // 0 R, 1 G, 2 B
{
    double sum = 0;
    int n = 0;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            // Even rows run blue, green and odd rows green, red. For example, y = 1, x = 1 gives 0
            // (red) and y = 0, x = 0 gives 2 (blue).
            int c = (y & 1) ? ((x & 1) ? 0 : 1) : ((x & 1) ? 1 : 2);
            if (c != colour) continue;
            // Two header bytes come before the samples, so row 1, column 0 is byte 642.
            sum += frame[2 + y * 640 + x];
            ++n;
        }
    return sum / n;
}

TEST(EmulatorPicture, CompressedFramesDecodeCloseToTheProcessedPicture)
{
    for (const char* scene : {"natural", "orientation", "colour-bars", "gradient", "checker"}) {
        for (uint8_t level : {54, 90, 127}) {
            CameraOptions o = Quiet(scene);
            o.noiseStrength = 1.0;
            Camera cam(o);
            StartCapture(cam, true);
            // Written after StartCapture so that nothing in the setup sequence can replace the
            // level under test.
            WriteAsic(cam, 0x8163, level);
            auto frame = cam.RenderFrame();
            Decoded d = Decode(frame);
            ASSERT_TRUE(d.ok) << scene << " level " << int(level);
            // The stream is bottom row first: row r of the decoded plane is
            // row 479 - r of the picture.
            auto luma = cam.LastProcessedLuma();
            std::vector<double> ref(640 * 480), upright(640 * 480), asSent(640 * 480);
            for (int y = 0; y < 480; ++y)
                for (int x = 0; x < 640; ++x) {
                    ref[y * 640 + x] = luma[y * 640 + x];
                    upright[y * 640 + x] = d.y[(479 - y) * 640 + x];
                    asSent[y * 640 + x] = d.y[y * 640 + x];
                }
            double psnr = Psnr(ref, upright);
            RecordProperty(std::string("psnr_") + scene + "_" + std::to_string(level),
                           std::to_string(psnr));
            std::printf("PSNR %-12s level %3d: %5.1f dB, %6zu bytes\n", scene, level, psnr,
                        frame.size());
            // The busy checker scene loses more in compression, so it gets a lower floor than the
            // other scenes.
            EXPECT_GT(psnr, std::string(scene) == "checker" ? 18.0 : 26.0) << scene;
            if (std::string(scene) == "orientation") {
                // Guards the row order itself: the flipped plane must match clearly better than
                // the plane as sent. A gain of 6 dB means about a quarter of the mean squared
                // error.
                EXPECT_GT(psnr, Psnr(ref, asSent) + 6.0);
            }
        }
    }
}

TEST(EmulatorPicture, BrightnessIsMonotoneInShutterAndGain)
{
    Camera cam(Quiet("natural"));
    StartCapture(cam, false);
    // Below any possible mean, so the first step of the sweep passes and sets the baseline. The
    // later steps must rise strictly, so a picture that is clipped throughout would fail.
    double last = -1;
    for (uint16_t shutter : {8, 31, 63, 125, 250, 375, 500}) {
        WriteSensor(cam, 0x09, shutter);
        double m = MeanRaw(cam.RenderFrame(), 1);
        EXPECT_GT(m, last) << "shutter " << shutter;
        last = m;
    }
    // The gain sweep starts again from a short shutter, not from the 500 that ended the last
    // sweep, which leaves the samples room to rise.
    WriteSensor(cam, 0x09, 63);
    last = -1;
    for (uint16_t gain : {32, 40, 56, 80, 127, 203, 255}) {  // the exposure ladder's codes
        WriteSensor(cam, 0x35, gain);
        double m = MeanRaw(cam.RenderFrame(), 1);
        EXPECT_GT(m, last) << "gain " << gain;
        last = m;
    }
    // A slower clock lengthens the rows and so the same shutter's exposure.
    WriteSensor(cam, 0x35, 32);
    WriteSensor(cam, 0x09, 125);
    double fast = MeanRaw(cam.RenderFrame(), 1);
    WriteAsic(cam, 0x8181, 2);
    // In the stream tests the frame period doubles between divider 0 and 2. The raw means include
    // a pedestal that does not grow with exposure, so their ratio falls short of the exposure's
    // and the bound is 1.7.
    EXPECT_GT(MeanRaw(cam.RenderFrame(), 1), fast * 1.7);
}

TEST(EmulatorPicture, LightAndCastScaleTheSamples)
{
    auto mean = [](double light, double castRed, int colour) {
        CameraOptions o = Quiet("grey");
        o.light = light;
        o.castRed = castRed;
        Camera cam(o);
        StartCapture(cam, false);
        WriteSensor(cam, 0x09, 125);
        WriteSensor(cam, 0x35, 32);
        // Only the part above the pedestal is proportional to light: with pedestal p and signal s,
        // p + 2s is not twice p + s.
        return MeanRaw(cam.RenderFrame(), colour) - emulator::kSensorPedestal;
    };
    EXPECT_NEAR(mean(2.0, 1.0, 1), 2 * mean(1.0, 1.0, 1), 1.0);
    // The red cast must multiply the red samples by 1.5, while the next check holds green
    // unchanged to within 0.01.
    EXPECT_NEAR(mean(1.0, 1.5, 0), 1.5 * mean(1.0, 1.0, 0), 1.0);
    EXPECT_NEAR(mean(1.0, 1.5, 1), mean(1.0, 1.0, 1), 0.01);
    // Blue filters collect about half the light of green ones.
    EXPECT_NEAR(mean(1.0, 1.0, 2) / mean(1.0, 1.0, 1), 0.49, 0.02);
}

TEST(EmulatorPicture, RawFrameHasTheBayerOrderAndHotDefects)
{
    emulator::Image red;
    red.width = 640;
    red.height = 480;
    red.rgb.assign(640 * 480 * 3, 0);
    for (size_t i = 0; i < red.rgb.size(); i += 3) red.rgb[i] = 200;
    CameraOptions o = Quiet("grey");
    // The supplied picture takes the place of the named scene.
    o.image = std::make_shared<emulator::Image>(red);
    Camera cam(o);
    StartCapture(cam, false);
    WriteSensor(cam, 0x09, 250);
    auto f = cam.RenderFrame();
    ASSERT_EQ(f.size(), emulator::kRawFrameBytes);
    EXPECT_GT(MeanRaw(f, 0), 100);                                // red at odd row, odd column
    // Default defects 1000 and 20000 lie on green sites, in rows 1 and 31 at even columns. Two
    // samples of 255 among 153,600 raise the mean by at most 510 / 153,600, about 0.003, which
    // stays inside the tolerance.
    EXPECT_NEAR(MeanRaw(f, 1), emulator::kSensorPedestal, 0.01);  // and a few hot samples
    EXPECT_LT(MeanRaw(f, 2), emulator::kSensorPedestal + 0.1);
    // A defect position is row * 640 + column, so it indexes the samples directly once the two
    // header bytes are skipped.
    for (uint32_t pos : emulator::ParseEeprom(emulator::DefaultEeprom()).defects)
        EXPECT_EQ(f[2 + pos], 255) << pos;
}

TEST(EmulatorPicture, ColourGainsAndMatrixActOnTheCompressedPicture)
{
    auto meanV = [](uint8_t redGain, int8_t matrixRedFromBlue) {
        Camera cam(Quiet("grey"));
        StartCapture(cam, true);
        WriteSensor(cam, 0x09, 250);
        WriteAsic(cam, 0x8014, redGain);
        // Blue collects about 0.49 of green's light, and 64 / 0.49 is about 130, so this gain
        // brings blue level with a green gain of 64.
        WriteAsic(cam, 0x8016, 130);  // blue back to balance
        // The coefficient is signed and travels as its two's complement byte.
        WriteAsic(cam, 0x8046, uint8_t(matrixRedFromBlue));
        Decoded d = Decode(cam.RenderFrame());
        EXPECT_TRUE(d.ok);
        return Mean(d.v);
    };
    double unity = meanV(64, 0);
    // V measures red against luma, so a balanced grey averages near zero. More red gain then
    // pushes it up and less pulls it down.
    EXPECT_NEAR(unity, 0.0, 4.0);
    EXPECT_GT(meanV(96, 0), unity + 10);
    EXPECT_LT(meanV(40, 0), unity - 10);
    EXPECT_GT(meanV(64, 16), unity + 10);  // red takes half of blue in as well
}

TEST(EmulatorPicture, HigherCompressionLevelGivesSmallerFrames)
{
    for (const char* scene : {"natural", "gradient", "checker"}) {
        // The largest size_t lets the first level pass. Each later level must give a strictly
        // smaller frame of the same noiseless scene.
        size_t last = SIZE_MAX;
        for (uint8_t level : {20, 54, 80, 127, 200}) {
            Camera cam(Quiet(scene));
            StartCapture(cam, true);
            WriteAsic(cam, 0x8163, level);
            auto frame = cam.RenderFrame();
            EXPECT_EQ(frame[1], level);
            EXPECT_LT(frame.size(), last) << scene << " level " << int(level);
            last = frame.size();
        }
    }
}

TEST(EmulatorPicture, FullSpeedFramesAtTheStartingLevelFitTheirPeriod)
{
    for (const char* scene : {"natural", "orientation", "gradient", "colour-bars"}) {
        CameraOptions o = Quiet(scene, BusSpeed::Full);
        o.noiseStrength = 1.0;
        Camera cam(o);
        StartCapture(cam, true, 0, 1);
        WriteAsic(cam, 0x8163, 127);
        WriteSensor(cam, 0x09, 250);
        // At 1,000 packets a second, 400 packets last 0.4 s, or twelve periods at 30 frames a
        // second. One period holds about 33 packets of 1,023 bytes, and a frame that needs more is
        // counted in framesCut.
        auto frames = Frames(Stream(cam, 0, 400, 1023));
        ASSERT_GE(frames.size(), 5u);
        EXPECT_EQ(cam.Counters().framesCut, 0u) << scene;
        for (const auto& f : frames) EXPECT_TRUE(Decode(f).ok) << scene;
    }
}

TEST(EmulatorPicture, ProgrammedDefectsAreCorrectedOnTheCompressedPath)
{
    // One hot pixel in a dark flat picture; the defect port gets its position
    // as the driver programs it (row + 3, column + 2).
    CameraOptions o = Quiet("grey");
    // Dim light keeps the surroundings dark, so the hot pixel stands well above them.
    o.light = 0.2;
    emulator::EepromLayout layout;
    layout.defects = {240 * 640 + 321};
    o.eeprom = emulator::BuildEeprom(layout);
    // Returns how far the hot pixel's luma stands above that of a pixel 21 columns to its left in
    // the same row. The scene is flat, so a corrected pixel gives a difference near zero.
    auto hot = [&](bool program) {
        Camera cam(o);
        StartCapture(cam, true);
        WriteSensor(cam, 0x09, 125);
        if (program) {
            int row = 240 + 3, col = 321 + 2;
            // The port takes three bytes in order: the high bits of row and column packed
            // together, then the low byte of each. Row 243 and column 323 become 1, 243 and 67.
            WriteAsic(cam, 0x8068, uint8_t(((row >> 8) & 7) * 8 + ((col >> 8) & 7)));
            WriteAsic(cam, 0x8068, uint8_t(row));
            WriteAsic(cam, 0x8068, uint8_t(col));
        }
        // The returned frame is not needed. The call is made because it produces the luma read on
        // the next line.
        cam.RenderFrame();
        auto luma = cam.LastProcessedLuma();
        return int(luma[240 * 640 + 321]) - int(luma[240 * 640 + 300]);
    };
    EXPECT_GT(hot(false), 20);
    EXPECT_LT(std::abs(hot(true)), 3);
}

}  // namespace
}  // namespace emutest

#include <png.h>

#include "emulator/pngimage.h"

namespace emutest {
namespace {

TEST(EmulatorPicture, PngSceneOfAnotherSizeIsScaled)
{
    // A 64x48 picture: left half red, right half blue.
    std::vector<uint8_t> rgb(64 * 48 * 3, 0);
    // The added 0 or 2 picks the red or the blue byte of the pixel.
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) rgb[(y * 64 + x) * 3 + (x < 32 ? 0 : 2)] = 200;
    png_image w{};
    w.version = PNG_IMAGE_VERSION;
    w.width = 64;
    w.height = 48;
    w.format = PNG_FORMAT_RGB;
    std::string path = testing::TempDir() + "emulator_scene.png";
    ASSERT_TRUE(png_image_write_to_file(&w, path.c_str(), 0, rgb.data(), 0, nullptr));
    emulator::Image img;
    std::string error;
    ASSERT_TRUE(emulator::ReadPng(path, img, error)) << error;
    EXPECT_EQ(img.width, 64);
    auto scaled = emulator::ScaleToSensor(img);
    ASSERT_EQ(scaled.width, 640);
    // Scaling is tenfold, so column 10 comes from source column 1 and column 630 from column 63.
    // Both lie far from the colour edge at 320, where blending could change the value.
    EXPECT_EQ(scaled.rgb[(100 * 640 + 10) * 3 + 0], 200);
    EXPECT_EQ(scaled.rgb[(100 * 640 + 630) * 3 + 2], 200);
    EXPECT_FALSE(emulator::ReadPng(path + ".missing", img, error));
}

}  // namespace
}  // namespace emutest
