// The exposure, white-balance and compression-level loops, driven on a
// context of their own with a recording device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/imagelib/controlloops.h"
#include "driver/imagelib/exposure.h"

namespace {

struct LoopRecorder {
    ImageLibraryDevice device;  // first, so the library's pointer finds us
    std::vector<std::string> writes;
};

NTSTATUS RecordAsic(ImageLibraryDevice* device, USHORT reg, UCHAR value)
{
    char line[32];
    std::snprintf(line, sizeof line, "A %x %x", reg, value);
    reinterpret_cast<LoopRecorder*>(device)->writes.push_back(line);
    return STATUS_SUCCESS;
}

NTSTATUS RecordSensor(ImageLibraryDevice* device, UCHAR bus, UCHAR reg, USHORT value)
{
    char line[32];
    std::snprintf(line, sizeof line, "S %x %x", reg, value);
    EXPECT_EQ(bus, 0xBA);
    reinterpret_cast<LoopRecorder*>(device)->writes.push_back(line);
    return STATUS_SUCCESS;
}

const ImageLibraryDeviceWriters kRecordingWriters = {RecordAsic, RecordSensor};

class ControlLoops : public ::testing::Test {
protected:
    void SetUp() override
    {
        recorder.device.Writers = &kRecordingWriters;
        std::memset(&ctx, 0, sizeof ctx);
        ctx.RequestedRate = 30;
        ctx.CurrentRate = 30;
        ctx.AutoExposure = 1;
        ctx.AutoWhiteBalance = 1;
        ctx.ExposureIndex = 10;
        ctx.ClockSelect = 9;
        ctx.RedGain = 66;
        ctx.GreenGain = 64;
        ctx.BlueGain = 132;
        ctx.Path = IMGLIB_PATH_COMPRESSED;
        ctx.BusSpeed = 1;
        ctx.CompressionLevel = 127;
        // Start with the stored values of index 10 in mode 0, column 30, so
        // that only real changes are written.
        const ExposureEntry& e = ExposureTables[0][IMGLIB_RATE_COLUMN_30].Entries[10];
        ctx.Shutter = e.Shutter;
        ctx.SensorGain = e.GainCode;
    }

    LONG StepWithLuma(LONG luma)
    {
        ctx.Statistics.MeanY = luma;
        ctx.ExposureWait = 0;
        const LONG before = ctx.ExposureIndex;
        ExposureStep(&recorder.device, &ctx);
        return ctx.ExposureIndex - before;
    }

    LoopRecorder recorder;
    ImageLibraryContext ctx;
};

TEST_F(ControlLoops, ExposureIndexMovesByTheLumaBands)
{
    struct Case {
        LONG luma, step;
    } cases[] = {{20, 2},   {35, 2},   {36, 1},   {40, 1},   {72, 1},   {73, 0},  {103, 0},
                 {104, -1}, {154, -1}, {155, -2}, {206, -2}, {207, -4}, {220, -4}};
    for (const Case& c : cases) {
        ctx.ExposureIndex = 20;
        EXPECT_EQ(StepWithLuma(c.luma), c.step) << "L = " << c.luma;
    }
}

TEST_F(ControlLoops, ExposureWritesOnlyWhatChangesWithThePageWrite)
{
    ctx.ExposureIndex = 10;
    StepWithLuma(40);  // index 11: 94/32 in mode 0 at 30 fps
    const std::vector<std::string> expected = {"S f0 0", "S 9 5e"};
    EXPECT_EQ(recorder.writes, expected);
    EXPECT_EQ(ctx.Shutter, 94);
    EXPECT_EQ(ctx.ExposureWait, 3);  // 30 / 10
}

TEST_F(ControlLoops, ManualExposureZeroForcesTheShortestEntry)
{
    ctx.AutoExposure = 2;  // the client's manual flag: auto is off
    ctx.ExposureValue = 0;
    ctx.ExposureIndex = 30;
    StepWithLuma(100);
    EXPECT_EQ(ctx.ExposureIndex, 0);
    EXPECT_EQ(ctx.Shutter, 8);
    EXPECT_EQ(ctx.ExposureWait, 10);  // 30 / 3 with auto off
}

TEST_F(ControlLoops, SixtyHertzIndex21ImposesTwentyFps)
{
    ctx.FlickerMode = 7;  // any value other than 0 and 1 is 60 Hz
    ctx.ExposureIndex = 21;
    StepWithLuma(88);  // inside the dead band: the index stays
    EXPECT_EQ(ctx.ExposureIndex, 21);
    EXPECT_EQ(ctx.CurrentRate, 20);
    EXPECT_EQ(ctx.ClockDivider, 1);
    EXPECT_EQ(ctx.ExposureWait, 2);
    ASSERT_GE(recorder.writes.size(), 2u);
    EXPECT_EQ(recorder.writes[0], "A 8180 9");
    EXPECT_EQ(recorder.writes[1], "A 8181 1");
}

TEST_F(ControlLoops, ExposureWaitSkipsFrames)
{
    ctx.ExposureWait = 2;
    ctx.Statistics.MeanY = 10;
    ExposureStep(&recorder.device, &ctx);
    EXPECT_EQ(ctx.ExposureWait, 1);
    EXPECT_EQ(ctx.ExposureIndex, 10);
    EXPECT_TRUE(recorder.writes.empty());
}

TEST_F(ControlLoops, WhiteBalanceThresholds)
{
    struct Case {
        LONG r, b, redStep, blueStep;
    } cases[] = {
        {102, 100, 0, 0},   // R - G = 2: dead band
        {103, 100, -1, 0},  // R exceeds G by more than 2
        {99, 101, 1, 0},    // R below G; B - G = 1 dead band
        {100, 102, 0, -1},  // B above G by 2
        {100, 98, 0, 1},   {130, 60, -2, 2},
    };
    for (const Case& c : cases) {
        ctx.RedGain = 100;
        ctx.BlueGain = 100;
        ctx.WhiteBalanceWait = 0;
        ctx.Statistics.MeanR = c.r;
        ctx.Statistics.MeanG = 100;
        ctx.Statistics.MeanB = c.b;
        WhiteBalanceStep(&recorder.device, &ctx);
        EXPECT_EQ(ctx.RedGain, 100 + c.redStep) << c.r << "/" << c.b;
        EXPECT_EQ(ctx.BlueGain, 100 + c.blueStep) << c.r << "/" << c.b;
        EXPECT_EQ(ctx.WhiteBalanceWait, 3);
    }
}

TEST_F(ControlLoops, WhiteBalanceWritesOnlyOnTheCompressedPath)
{
    ctx.Statistics.MeanR = 150;
    ctx.Statistics.MeanG = 100;
    ctx.Statistics.MeanB = 100;
    WhiteBalanceStep(&recorder.device, &ctx);
    EXPECT_EQ(recorder.writes, std::vector<std::string>{"A 8014 40"});  // 66 - 2

    recorder.writes.clear();
    ctx.Path = IMGLIB_PATH_RAW;
    ctx.WhiteBalanceWait = 0;
    WhiteBalanceStep(&recorder.device, &ctx);
    EXPECT_TRUE(recorder.writes.empty());
    EXPECT_EQ(ctx.RedGain, 62);

    // A preset or manual white balance leaves the gains and rests longer.
    ctx.WhiteBalanceWait = 0;
    ctx.WhiteBalancePreset = 2;
    WhiteBalanceStep(&recorder.device, &ctx);
    EXPECT_EQ(ctx.RedGain, 62);
    EXPECT_EQ(ctx.WhiteBalanceWait, 10);
}

TEST_F(ControlLoops, CompressionThresholdsWithABudgetOf1000Bytes)
{
    ctx.PacketSize = 30;  // 30 * 1000 / 30 fps = 1000 bytes
    struct Case {
        LONG length, change;
    } cases[] = {{700, 0},  {750, 0},  {800, 0},  {801, 5},  {699, -2},
                 {650, -2}, {599, -3}, {550, -3}, {500, -3}, {499, -6}};
    for (const Case& c : cases) {
        ctx.CompressionLevel = 90;
        ctx.CompressionWait = 0;
        ctx.RawLength = c.length;
        CompressionStep(&recorder.device, &ctx);
        EXPECT_EQ(ctx.CompressionLevel, 90 + c.change) << c.length;
    }
    // Clamped at both ends, and written only on change.
    recorder.writes.clear();
    ctx.CompressionLevel = 54;
    ctx.RawLength = 100;
    CompressionStep(&recorder.device, &ctx);
    EXPECT_EQ(ctx.CompressionLevel, 54);
    EXPECT_TRUE(recorder.writes.empty());
}

TEST_F(ControlLoops, RecoveryAtFullSpeed)
{
    ctx.PacketSize = 1023;
    // At the top level and 30 fps: the low-rate flag and an exposure step at
    // once, which now reads the 15 fps column.
    ctx.CompressionLevel = 127;
    ctx.Statistics.MeanY = 88;
    CompressionRecovery(&recorder.device, &ctx);
    EXPECT_EQ(ctx.LowRateFlag, 1);
    EXPECT_EQ(ctx.CompressionWait, 5);
    EXPECT_EQ(ctx.CurrentRate, ExposureTables[0][IMGLIB_RATE_COLUMN_15].Entries[10].Rate);

    // Lowered to 60 by good frames, a failure raises it to 90 and the loop
    // rests two frames.
    ctx.CompressionWait = 0;
    ctx.CompressionLevel = 60;
    recorder.writes.clear();
    CompressionRecovery(&recorder.device, &ctx);
    EXPECT_EQ(ctx.CompressionLevel, 90);
    EXPECT_EQ(ctx.CompressionWait, 2);
    EXPECT_EQ(recorder.writes, std::vector<std::string>{"A 8163 5a"});
    ctx.RawLength = 100;
    CompressionStep(&recorder.device, &ctx);
    CompressionStep(&recorder.device, &ctx);
    EXPECT_EQ(ctx.CompressionLevel, 90);

    // A small frame clears the low-rate flag and changes nothing else.
    CompressionStep(&recorder.device, &ctx);
    EXPECT_EQ(ctx.LowRateFlag, 0);
    EXPECT_EQ(ctx.CompressionLevel, 90);
}

}  // namespace
