// Exposure tables and the one-shot programming steps (ProgramExposure,
// RestoreGains) run by control intake.
#include <gtest/gtest.h>

#include "driver/imagelib/exposure.h"
#include "tests/driver/imagelib/registerrecorder.h"

namespace imglibtest {
namespace {

// Walks the nine ladders in two passes: the length and last step of each one, then single entries
// from inside them, so a shifted or mistyped row shows up even when its ends are right.
TEST(ExposureTables, LadderLengthsAndSpotValues)
{
    // The length depends on the mode alone: 46, 30 or 31 steps, the same in all three rate columns
    // of that mode.
    const LONG lengths[3] = {46, 30, 31};
    for (int mode = 0; mode < 3; ++mode) {
        for (int column = 0; column < 3; ++column) {
            const ExposureTable& table = ExposureTables[mode][column];
            EXPECT_EQ(table.Count, lengths[mode]) << mode << "/" << column;
            // Every ladder ends at the longest exposure and full gain at 5 fps.
            const ExposureEntry& last = table.Entries[table.Count - 1];
            EXPECT_EQ(last.Shutter, 500);
            EXPECT_EQ(last.GainCode, 255);
            EXPECT_EQ(last.Rate, 5);
        }
    }
    // Index 41 of the mode 0 ladder in the 10 fps column is already at 500 and 255 but still at
    // rate 10. The last step, index 45, has the same two values at rate 5, so the tail of a ladder
    // can change the rate alone.
    struct Spot {
        int mode, column, index, shutter, gain, rate;
    } spots[] = {
        {0, IMGLIB_RATE_COLUMN_30, 0, 8, 32, 30},     {0, IMGLIB_RATE_COLUMN_30, 10, 86, 32, 30},
        {0, IMGLIB_RATE_COLUMN_30, 36, 500, 235, 20}, {0, IMGLIB_RATE_COLUMN_15, 24, 313, 32, 15},
        {0, IMGLIB_RATE_COLUMN_10, 0, 3, 32, 10},     {0, IMGLIB_RATE_COLUMN_10, 41, 500, 255, 10},
        {1, IMGLIB_RATE_COLUMN_30, 0, 150, 32, 30},   {1, IMGLIB_RATE_COLUMN_30, 22, 450, 255, 15},
        {1, IMGLIB_RATE_COLUMN_10, 14, 500, 38, 10},  {2, IMGLIB_RATE_COLUMN_30, 21, 500, 235, 20},
        {2, IMGLIB_RATE_COLUMN_15, 9, 313, 32, 15},   {2, IMGLIB_RATE_COLUMN_10, 26, 500, 255, 10},
    };
    for (const Spot& s : spots) {
        const ExposureEntry& e = ExposureTables[s.mode][s.column].Entries[s.index];
        EXPECT_EQ(e.Shutter, s.shutter) << s.mode << "/" << s.column << "/" << s.index;
        EXPECT_EQ(e.GainCode, s.gain) << s.mode << "/" << s.column << "/" << s.index;
        EXPECT_EQ(e.Rate, s.rate) << s.mode << "/" << s.column << "/" << s.index;
    }
}

TEST(ExposureTables, SelectorsAndDividers)
{
    EXPECT_EQ(ExposureFlickerRow(0), IMGLIB_FLICKER_OFF);
    EXPECT_EQ(ExposureFlickerRow(1), IMGLIB_FLICKER_50HZ);
    EXPECT_EQ(ExposureFlickerRow(2), IMGLIB_FLICKER_60HZ);
    // Values outside 0 to 2, negative ones included, fall through to the 60 Hz row, so the result
    // can index the tables without a range check by the caller.
    EXPECT_EQ(ExposureFlickerRow(7), IMGLIB_FLICKER_60HZ);
    EXPECT_EQ(ExposureFlickerRow(-1), IMGLIB_FLICKER_60HZ);
    EXPECT_EQ(ExposureRateColumn(10), IMGLIB_RATE_COLUMN_10);
    EXPECT_EQ(ExposureRateColumn(15), IMGLIB_RATE_COLUMN_15);
    EXPECT_EQ(ExposureRateColumn(30), IMGLIB_RATE_COLUMN_30);
    // 20 has no column of its own and lands in the 30 column. A rate of 20 is still reached there,
    // as a step of the ladder itself.
    EXPECT_EQ(ExposureRateColumn(20), IMGLIB_RATE_COLUMN_30);
    const struct {
        LONG rate;
        // The five pairs fit rate = 60 / (divider + 2): 60 / 2 = 30, 60 / 3 = 20, 60 / 4 = 15, 60
        // / 6 = 10 and 60 / 12 = 5.
        UCHAR divider;
    } dividers[] = {{30, 0}, {20, 1}, {15, 2}, {10, 4}, {5, 10}};
    for (const auto& d : dividers) EXPECT_EQ(ExposureClockDivider(d.rate), d.divider) << d.rate;
}

struct ProgramCase {
    // The first row of fields is loaded into the context before the call. The second row is what
    // the context and the registers must hold afterwards.
    LONG flicker, requestedRate, lowRate, index;
    LONG storedIndex, shutter, gain, rate, divider;
};

TEST(ProgramExposure, WritesClockShutterAndGainUnconditionally)
{
    const ProgramCase cases[] = {
        // Index 10 of the free-running 30 fps ladder.
        {0, 30, 0, 10, 10, 86, 32, 30, 0},
        // Index clamped to the 50 Hz ladder's last step.
        {1, 30, 0, 45, 29, 500, 255, 5, 10},
        // Negative index clamps to 0.
        {0, 10, 0, -3, 0, 3, 32, 10, 4},
        // The requested rate's column, whatever the low-rate flag says.
        {0, 15, 1, 24, 24, 313, 32, 15, 2},
        // Setting1 = 7 counts as 60 Hz; index 21 at 30 fps imposes 20 fps.
        {7, 30, 0, 21, 21, 500, 235, 20, 1},
    };
    for (const ProgramCase& c : cases) {
        LibraryUnderTest lib;
        ImageLibraryContext* ctx = lib.context();
        // The inputs are set straight in the context, without a format or a frame, so a failure
        // here points at ProgramExposure and not at control intake.
        ctx->FlickerMode = c.flicker;
        ctx->RequestedRate = c.requestedRate;
        ctx->LowRateFlag = c.lowRate;
        ctx->ExposureIndex = c.index;
        // Stored values equal to the new ones must not suppress any write.
        ctx->ClockSelect = 9;
        ctx->ClockDivider = static_cast<UCHAR>(c.divider);
        ctx->Shutter = static_cast<USHORT>(c.shutter);
        ctx->SensorGain = static_cast<USHORT>(c.gain);
        ProgramExposure(lib.Recorder.device(), ctx);

        // The comparison covers order, count and values. The clock pair comes before the sensor,
        // and each sensor register is preceded by its own write of 0 to 0xF0, even though the
        // second repeats the first.
        const std::vector<RegisterWriteRecord> expected = {
            Asic(0x8180, 9), Asic(0x8181, static_cast<uint16_t>(c.divider)),
            Sensor(0xF0, 0), Sensor(0x09, static_cast<uint16_t>(c.shutter)),
            Sensor(0xF0, 0), Sensor(0x35, static_cast<uint16_t>(c.gain)),
        };
        EXPECT_EQ(lib.Recorder.Writes, expected) << "index " << c.index;
        // The clamped index is stored back: 45 becomes 29 and -3 becomes 0, so later steps start
        // from a valid position.
        EXPECT_EQ(ctx->ExposureIndex, c.storedIndex);
        EXPECT_EQ(ctx->CurrentRate, c.rate);
        EXPECT_EQ(ctx->ClockSelect, 9);
        EXPECT_EQ(ctx->ClockDivider, c.divider);
        EXPECT_EQ(ctx->Shutter, c.shutter);
        EXPECT_EQ(ctx->SensorGain, c.gain);
        EXPECT_EQ(ctx->ExposureWait, 2);
        for (uint8_t bus : lib.Recorder.SensorBusAddresses) EXPECT_EQ(bus, 0xBA);
    }
}

TEST(RestoreGains, WritesGainsOnlyOnTheCompressedPath)
{
    for (LONG path : {IMGLIB_PATH_COMPRESSED, IMGLIB_PATH_RAW}) {
        LibraryUnderTest lib;
        ImageLibraryContext* ctx = lib.context();
        ctx->Path = path;
        ctx->RedGain = 70;
        ctx->GreenGain = 64;
        ctx->BlueGain = 100;
        // Starting from 0 proves that the 2 checked below comes from the call. It must appear on
        // the raw path too, where no gain is written.
        ctx->WhiteBalanceWait = 0;
        RestoreGains(lib.Recorder.device(), ctx);
        if (path == IMGLIB_PATH_COMPRESSED) {
            const std::vector<RegisterWriteRecord> expected = {Asic(0x8014, 70), Asic(0x8015, 64),
                                                               Asic(0x8016, 100)};
            EXPECT_EQ(lib.Recorder.Writes, expected);
        } else {
            EXPECT_TRUE(lib.Recorder.Writes.empty());
        }
        EXPECT_EQ(ctx->WhiteBalanceWait, 2) << "path " << path;
    }
}

}  // namespace
}  // namespace imglibtest
