// The image library's control loops closed over the emulated camera. The
// library's writer table is the minidriver's own (its real WriteAsicRegister
// and WriteSensorRegister over the USB stand-in), so every exposure, gain and
// compression-level write is a vendor request the camera acts on in the next
// frame. The camera is brought up as the driver brings it up: code image,
// "DSP_INIT", ImgLibInitDevice, "LIB_DSP_INIT", then at capture start the
// setting-file sections, ImgLibSetFormat and "LIB_INIT". The setting-file
// sections are written out here register by register (the setting-text
// interpreter is not part of this stack yet), with the values of
// data/S10H1201.csr and data/S10F1201.csr for the installed control defaults.
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "driver/imagelib/imglibcontext.h"
#include "tests/system/systemrig.h"

namespace systemtest {
namespace {

// The control arrays the minidriver lends the library: automatic exposure
// and white balance, hue and colour on, every other record zero (not offered).
struct Controls {
    ControlDescription procAmp[ImgLibProcAmpCount] = {};
    ControlDescription cameraControl[ImgLibCameraControlCount] = {};
    ControlDescription custom[ImgLibCustomCount] = {};
    Controls()
    {
        procAmp[ImgLibProcAmpHue] = {1, 2, 2, 0, 10, 1, 5, 5};
        procAmp[ImgLibProcAmpColorEnable] = {1, 2, 2, 0, 1, 1, 1, 1};
        procAmp[ImgLibProcAmpWhiteBalance] = {1, IMGLIB_CONTROL_FLAG_AUTO, 3, 0, 0, 0, 0, 0};
        cameraControl[ImgLibCameraControlExposure] = {1, IMGLIB_CONTROL_FLAG_AUTO, 3, 0, 20, 1, 10,
                                                      10};
    }
};

// What one frame did.
struct FrameRecord {
    LONG result;
    LONG rawLength;
    LONG meanY, meanR, meanG, meanB;
    LONG exposureIndex, currentRate;
    LONG redGain, blueGain;
    LONG compressionLevel;
    LONG lowRate;
};

struct LoopCase {
    BusSpeed speed;
    LONG level;  // bandwidth level in percent: 100 at high speed gives the raw path
    double light;
    double castRed, castBlue;
    const char* scene;
};

// The camera, the minidriver's device extension and the library, brought up
// for one capture format (320 x 240 planar 4:2:0, 30 frames per second).
class LoopRig {
public:
    explicit LoopRig(const LoopCase& c) : rig_(Options(c)), walk_(rig_) { BringUp(c); }

    ~LoopRig()
    {
        ImgLibDestroy(device_, &rig_.ctx->Library.Handle);
        EXPECT_EQ(rig_.ctx->Library.Handle, nullptr);
    }

    // Waits for the next frame, hands it to the library as the raw-frame
    // processing does (without the first packet's 4 header bytes) and
    // records what happened.
    FrameRecord Frame()
    {
        FrameRecord r{};
        const size_t want = walk_.FrameCount() + 1;
        EXPECT_TRUE(stream_->RunUntilFrames(want, IntervalsPerSecond(rig_.camera.Speed())));
        if (walk_.FrameCount() < want) return r;
        std::vector<uint8_t> stored = walk_.TakeFrame();
        if (stored.size() < 4) return r;
        std::memcpy(raw_.data(), stored.data(), stored.size());
        r.rawLength = LONG(stored.size() - 4);
        r.result = ImgLibProcessFrame(device_, &rig_.ctx->Library.Handle, picture_.data(),
                                      raw_.data() + 4, r.rawLength, controls_.procAmp,
                                      controls_.cameraControl, controls_.custom, 0);
        const ImageLibraryContext* lc = rig_.ctx->Library.Handle->Context;
        r.meanY = lc->Statistics.MeanY;
        r.meanR = lc->Statistics.MeanR;
        r.meanG = lc->Statistics.MeanG;
        r.meanB = lc->Statistics.MeanB;
        r.exposureIndex = lc->ExposureIndex;
        r.currentRate = lc->CurrentRate;
        r.redGain = lc->RedGain;
        r.blueGain = lc->BlueGain;
        r.compressionLevel = lc->CompressionLevel;
        r.lowRate = lc->LowRateFlag;
        if (std::getenv("LUMACAP_LOOP_TRACE") != nullptr) {
            std::printf(
                "frame %3zu res %ld len %6ld Y %3ld R %3ld G %3ld B %3ld idx %2ld rate %2ld gains "
                "%3ld/%3ld "
                "level %3ld low %ld\n",
                records_.size(), long(r.result), long(r.rawLength), long(r.meanY), long(r.meanR),
                long(r.meanG), long(r.meanB), long(r.exposureIndex), long(r.currentRate),
                long(r.redGain), long(r.blueGain), long(r.compressionLevel), long(r.lowRate));
        }
        records_.push_back(r);
        return r;
    }

    const ImageLibraryContext* Library() const { return rig_.ctx->Library.Handle->Context; }
    Camera& Device() { return rig_.camera; }

private:
    static CameraOptions Options(const LoopCase& c)
    {
        CameraOptions o = CameraAt(c.speed, c.scene);
        o.light = c.light;
        o.castRed = c.castRed;
        o.castBlue = c.castBlue;
        return o;
    }

    void SensorByte(UCHAR reg, UCHAR value)
    {
        ASSERT_EQ(RegisterAccess(rig_.ctx, TRUE, CameraCommandWriteSensor, 1,
                                 USHORT(reg << 8 | SENSOR_BUS_ADDRESS), &value),
                  STATUS_SUCCESS);
    }

    void BringUp(const LoopCase& c)
    {
        const bool high = c.speed == BusSpeed::High;
        rig_.StartFirmware();
        rig_.SelectSetting(1);
        device_ = PrepareImageLibraryDevice(rig_.ctx);
        ImgLibCreate(device_, &rig_.ctx->Library.Handle);
        ASSERT_NE(rig_.ctx->Library.Handle, nullptr);
        ASSERT_NE(rig_.ctx->Library.Handle->Context, nullptr);

        // Device bring-up. "DSP_INIT": sensor out of standby, firmware
        // running, still latch cleared.
        rig_.Asic(0x8101, 0x00);
        ASSERT_EQ(rig_.ReadAsic(0x8170) & 0x10, 0x10);
        rig_.Asic(0x0FFC, 0x00);
        ImgLibInitDevice(device_, &rig_.ctx->Library.Handle);
        // "LIB_DSP_INIT": picture adjustments neutral.
        rig_.Asic(0x8191, 0x00);
        rig_.Asic(0x8192, 0x40);
        rig_.Asic(0x8193, 0x40);
        rig_.Asic(0x8194, 0x00);

        // Capture start. "AP_ON", the VGA window ("R_VGA" / "N_VGA"),
        // flicker off, "AWB", then the sections of the installed control
        // defaults (contrast, brightness, saturation, sharpness at 5 of 10).
        rig_.Asic(0x8101, 0x00);
        SensorByte(0xF0, 0x00);
        rig_.Sensor(0x01, 0x0008);
        rig_.Sensor(0x02, 0x0010);
        rig_.Sensor(0x03, 0x01E3);
        rig_.Sensor(0x04, 0x0288);
        rig_.Asic(0x8190, 0x00);
        rig_.Asic(0x8014, 0x42);
        rig_.Asic(0x8015, 0x40);
        rig_.Asic(0x8016, 0x84);
        rig_.Asic(0x8192, 0x40);
        rig_.Asic(0x8191, 0x00);
        rig_.Asic(0x8193, 0x40);
        rig_.Asic(0x8194, 0x05);

        LibraryFormatRequest request{};
        request.BusSpeed = high ? 2 : 1;
        request.OutputFormat = IMGLIB_FORMAT_I420;
        request.Width = 320;
        request.Height = 240;
        request.FrameRate = 10000000 / 333333;
        request.PacketSize = LONG(rig_.maximumPacketSize);
        request.BandwidthLevel = c.level;
        ASSERT_EQ(ImgLibSetFormat(device_, &rig_.ctx->Library.Handle, &request), 1);
        rig_.ctx->EmptyPacketRun = 0;
        // "LIB_INIT": capture engine running (OR into the register).
        rig_.Asic(0x8100, UCHAR(rig_.ReadAsic(0x8100) | 0x01));

        ASSERT_EQ(Library()->Path,
                  high && c.level == 100 ? IMGLIB_PATH_RAW : IMGLIB_PATH_COMPRESSED);
        ASSERT_EQ(rig_.camera.PeekRegister(0x806A) & 0x0F,
                  Library()->Path == IMGLIB_PATH_RAW ? 0x00 : 0x0F);
        stream_ = std::make_unique<DirectStream>(rig_, walk_);
    }

    CameraRig rig_;
    PacketWalk walk_;
    std::unique_ptr<DirectStream> stream_;
    ImageLibraryDevice* device_ = nullptr;
    Controls controls_;
    std::vector<uint8_t> raw_ = std::vector<uint8_t>(IMGLIB_RAW_BUFFER_SIZE);
    std::vector<uint8_t> picture_ = std::vector<uint8_t>(IMGLIB_IMAGE_BUFFER_SIZE);
    std::vector<FrameRecord> records_;
};

// Exposure target band for target 88: no index step from 73 to 103.
constexpr LONG kTargetLow = 73, kTargetHigh = 103;

// The exposure step acts every imposed rate / 10 + 1 frames (every 4th frame
// at 30 fps) and moves the index by at most 2 at a time; from the index the
// library starts at (10) the dark scene needs about 20 steps up, the bright
// one 3 down.
struct ExposureCase {
    const char* name;
    LoopCase loop;
    int frames;
};

void PrintTo(const ExposureCase& c, std::ostream* os)
{
    *os << c.name;
}

class ExposureLoop : public testing::TestWithParam<ExposureCase> {};

TEST_P(ExposureLoop, MeanLumaEntersTheTargetBandAndStays)
{
    const ExposureCase& c = GetParam();
    const bool dark = c.loop.light < 1.0;
    LoopRig rig(c.loop);
    std::vector<FrameRecord> r;
    for (int n = 0; n < c.frames; ++n) r.push_back(rig.Frame());

    // The scene started outside the band, on the expected side.
    if (dark) {
        EXPECT_LT(r[0].meanY, kTargetLow);
    } else {
        EXPECT_GT(r[0].meanY, kTargetHigh);
    }
    int entered = -1;
    for (int n = 0; n < c.frames && entered < 0; ++n)
        if (r[n].meanY >= kTargetLow && r[n].meanY <= kTargetHigh) entered = n;
    ASSERT_GE(entered, 0) << "never reached the band";
    EXPECT_LE(entered, c.frames - 8);
    for (int n = c.frames - 8; n < c.frames; ++n) {
        EXPECT_EQ(r[n].result, 1) << "frame " << n;
        EXPECT_GE(r[n].meanY, kTargetLow) << "frame " << n;
        EXPECT_LE(r[n].meanY, kTargetHigh) << "frame " << n;
    }
    const ImageLibraryContext* lib = rig.Library();
    if (dark) {
        EXPECT_GT(lib->ExposureIndex, 10);
    } else {
        EXPECT_LT(lib->ExposureIndex, 10);
    }
    // What the library believes it programmed is what the camera holds.
    EXPECT_EQ(rig.Device().PeekSensorRegister(0x09), lib->Shutter);
    EXPECT_EQ(rig.Device().PeekSensorRegister(0x35), lib->SensorGain);
    EXPECT_EQ(rig.Device().PeekRegister(0x8181), lib->ClockDivider);
    RecordProperty("entered_at_frame", entered);
    RecordProperty("final_luma", r.back().meanY);
    RecordProperty("exposure_index", lib->ExposureIndex);
}

INSTANTIATE_TEST_SUITE_P(
    SystemClosedLoop, ExposureLoop,
    testing::Values(
        ExposureCase{"RawDark", {BusSpeed::High, 100, 0.1, 1.0, 1.0, "natural"}, 64},
        ExposureCase{"RawBright", {BusSpeed::High, 100, 4.0, 1.0, 1.0, "natural"}, 24},
        ExposureCase{"CompressedDark", {BusSpeed::High, 80, 0.1, 1.0, 1.0, "natural"}, 64},
        ExposureCase{"CompressedBright", {BusSpeed::High, 80, 4.0, 1.0, 1.0, "natural"}, 24}),
    [](const testing::TestParamInfo<ExposureCase>& info) { return std::string(info.param.name); });

// A grey scene under a reddish illuminant (red x 1.5, blue x 0.7). The white
// balance steps every current rate / 10 + 1 frames by 1 or 2; the red gain
// must come down from 66 and the blue gain up from 132 until R, G and B of
// the statistics agree within the loop's dead band (R - G in 0..2, |B - G| at
// most 1) or a count or two beyond it (sensor noise). A loop with a wrong
// sign runs away from the grey instead.
struct CastCase {
    const char* name;
    LoopCase loop;
    int frames;
};

void PrintTo(const CastCase& c, std::ostream* os)
{
    *os << c.name;
}

class WhiteBalanceLoop : public testing::TestWithParam<CastCase> {};

TEST_P(WhiteBalanceLoop, ColourCastIsBalanced)
{
    const CastCase& c = GetParam();
    LoopRig rig(c.loop);
    std::vector<FrameRecord> r;
    for (int n = 0; n < c.frames; ++n) r.push_back(rig.Frame());

    EXPECT_GT(r[4].meanR - r[4].meanG, 8) << "the cast shows at first";
    double meanRG = 0, meanBG = 0;
    for (int n = c.frames - 8; n < c.frames; ++n) {
        EXPECT_EQ(r[n].result, 1) << "frame " << n;
        EXPECT_LE(std::abs(r[n].meanR - r[n].meanG), 4) << "frame " << n;
        EXPECT_LE(std::abs(r[n].meanB - r[n].meanG), 4) << "frame " << n;
        meanRG += (r[n].meanR - r[n].meanG) / 8.0;
        meanBG += (r[n].meanB - r[n].meanG) / 8.0;
    }
    EXPECT_GE(meanRG, -1.0);
    EXPECT_LE(meanRG, 3.0);
    EXPECT_LE(std::abs(meanBG), 2.0);
    const ImageLibraryContext* lib = rig.Library();
    EXPECT_LT(lib->RedGain, 60);
    EXPECT_GT(lib->BlueGain, 145);
    EXPECT_EQ(lib->GreenGain, 64);
    if (lib->Path == IMGLIB_PATH_COMPRESSED) {
        // The ASIC applies the gains: they were written to it.
        EXPECT_EQ(rig.Device().PeekRegister(0x8014), lib->RedGain);
        EXPECT_EQ(rig.Device().PeekRegister(0x8016), lib->BlueGain);
    } else {
        // The raw path applies them in software and writes nothing; the
        // registers keep the "AWB" section's starting point.
        EXPECT_EQ(rig.Device().PeekRegister(0x8014), 0x42);
        EXPECT_EQ(rig.Device().PeekRegister(0x8016), 0x84);
    }
    RecordProperty("red_gain", lib->RedGain);
    RecordProperty("blue_gain", lib->BlueGain);
}

INSTANTIATE_TEST_SUITE_P(
    SystemClosedLoop, WhiteBalanceLoop,
    testing::Values(CastCase{"Raw", {BusSpeed::High, 100, 1.0, 1.5, 0.7, "grey"}, 100},
                    CastCase{"Compressed", {BusSpeed::High, 80, 1.0, 1.5, 0.7, "grey"}, 150}),
    [](const testing::TestParamInfo<CastCase>& info) { return std::string(info.param.name); });

// Full speed, packet size 1023, 30 fps: the budget is 1023 x 1000 / 30 =
// 34,100 bytes per frame and a frame period carries at most 32 packets of
// 1,019 payload bytes. The level starts at 127 (coarsest) and must settle:
// either in the band where the loop rests (raw length 70 % to 80 % of the
// budget) or at the finest level 54 with frames below that band.
struct CompressionCase {
    const char* name;
    const char* scene;
    int frames;
};

void PrintTo(const CompressionCase& c, std::ostream* os)
{
    *os << c.name;
}

class CompressionLoop : public testing::TestWithParam<CompressionCase> {};

TEST_P(CompressionLoop, LevelSettlesAndFramesFitTheBandwidth)
{
    const CompressionCase& c = GetParam();
    LoopRig rig({BusSpeed::Full, 100, 1.0, 1.0, 1.0, c.scene});
    ASSERT_EQ(rig.Library()->CompressionLevel, 127);
    std::vector<FrameRecord> r;
    for (int n = 0; n < c.frames; ++n) r.push_back(rig.Frame());

    const LONG budget = 1023 * 1000 / 30;
    const LONG settled = r.back().compressionLevel;
    for (int n = c.frames - 20; n < c.frames; ++n) {
        EXPECT_EQ(r[n].result, 1) << "decode failure at frame " << n;
        EXPECT_EQ(r[n].compressionLevel, settled) << "frame " << n;
        EXPECT_LE(r[n].rawLength, budget * 80 / 100) << "frame " << n;
        EXPECT_LT(r[n].rawLength, 32 * 1019) << "frame " << n;
        if (settled != 54) {
            EXPECT_GE(r[n].rawLength, budget * 70 / 100) << "frame " << n;
        }
        EXPECT_EQ(r[n].lowRate, 0);
    }
    EXPECT_LT(settled, 127);
    EXPECT_EQ(rig.Device().PeekRegister(0x8163), settled);
    RecordProperty("level", settled);
    RecordProperty("raw_length", r.back().rawLength);
}

INSTANTIATE_TEST_SUITE_P(SystemClosedLoop, CompressionLoop,
                         testing::Values(CompressionCase{"BusyScene", "checker", 60},
                                         CompressionCase{"OrdinaryScene", "natural", 40}),
                         [](const testing::TestParamInfo<CompressionCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace systemtest
