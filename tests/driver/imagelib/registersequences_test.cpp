// Device programming of ImgLibInitDevice and ImgLibSetFormat: counts, order,
// which writes go to the sensor, and the values that come from the context.
#include <gtest/gtest.h>

#include <set>

#include "driver/imagelib/imglibcontext.h"
#include "tests/driver/imagelib/registerrecorder.h"

namespace imglibtest {
namespace {

// Returns positions instead of a count, so one comparison checks both how many sensor writes there
// are and where they fall.
std::set<size_t> SensorIndices(const std::vector<RegisterWriteRecord>& writes)
{
    std::set<size_t> indices;
    for (size_t i = 0; i < writes.size(); ++i) {
        if (writes[i].Sensor) indices.insert(i);
    }
    return indices;
}

// The consecutive indexes from first to first + count - 1: Range(51, 42) covers 51 to 92.
std::set<size_t> Range(size_t first, size_t count)
{
    std::set<size_t> indices;
    for (size_t i = 0; i < count; ++i) indices.insert(first + i);
    return indices;
}

TEST(RegisterSequences, InitDeviceWrites84AsicRegistersInOrder)
{
    LibraryUnderTest lib;
    ImgLibInitDevice(lib.Recorder.device(), &lib.Handle);
    const auto& w = lib.Recorder.Writes;
    // Asserted, not expected, because the indexing below would run past the vector if writes were
    // missing.
    ASSERT_EQ(w.size(), 84u);
    EXPECT_TRUE(SensorIndices(w).empty());
    EXPECT_EQ(w[0], Asic(0x8100, 0x11));
    EXPECT_EQ(w[2], Asic(0x0FE4, 0xBB));  // three-digit names are 0x0FE4 ...
    EXPECT_EQ(w[4], Asic(0x0FFF, 0x04));
    EXPECT_EQ(w[30], Asic(0x8162, 0x1B));
    EXPECT_EQ(w[60], Asic(0x0FE4, 0xEE));
    EXPECT_EQ(w[77], Asic(0x806A, 0xF0));
    EXPECT_EQ(w[83], Asic(0x8175, 0x0A));
}

TEST(RegisterSequences, RawPathWrites102WithSensorBlockAndContextValues)
{
    LibraryUnderTest lib;
    // Bus speed 2 with level 100 selects the raw path. The indexes that follow hold for that path
    // alone.
    ASSERT_EQ(lib.SetFormat(2, IMGLIB_FORMAT_I420, 640, 480, 10, 3072, 100), 1);
    ASSERT_EQ(lib.context()->Path, IMGLIB_PATH_RAW);
    const auto& w = lib.Recorder.Writes;
    ASSERT_EQ(w.size(), 102u) << "the colour matrix is not written on the raw path";

    // One block of 42 sensor writes sits at 51 to 92; the two at 95 and 96 send shutter and gain a
    // second time.
    std::set<size_t> sensor = Range(51, 42);
    sensor.insert(95);
    sensor.insert(96);
    EXPECT_EQ(SensorIndices(w), sensor);
    // Bus addresses are recorded apart from the writes, so a wrong one would not show in the
    // comparisons of w.
    for (uint8_t bus : lib.Recorder.SensorBusAddresses) EXPECT_EQ(bus, 0xBA);

    EXPECT_EQ(w[0], Asic(0x0FE2, 0x01));
    EXPECT_EQ(w[29], Asic(0x8180, 0x09));
    // The rate becomes a divider: 10 frames per second gives 4, 15 gives 2 and 30 gives 0.
    EXPECT_EQ(w[30], Asic(0x8181, 0x04));  // 10 frames per second
    EXPECT_EQ(w[50], Asic(0x8175, 0x0A));
    EXPECT_EQ(w[51], Sensor(0x0D, 0x0001));
    // The value comes from the context, and the same 128 must come back at index 95.
    EXPECT_EQ(w[60], Sensor(0x09, 128));  // shutter
    EXPECT_EQ(w[73], Sensor(0x35, 31));   // sensor gain
    EXPECT_EQ(w[82], Sensor(0x5F, 0xA31D));
    EXPECT_EQ(w[92], Sensor(0x30, 0x0005));
    // The clock pair from 29 and 30 is sent again after the sensor block, ahead of the repeated
    // shutter and gain.
    EXPECT_EQ(w[93], Asic(0x8180, 0x09));
    EXPECT_EQ(w[94], Asic(0x8181, 0x04));
    EXPECT_EQ(w[95], Sensor(0x09, 128));
    EXPECT_EQ(w[96], Sensor(0x35, 31));
    EXPECT_EQ(w[97], Asic(0x8163, 54));  // high speed starts at level 54
    EXPECT_EQ(w[101], Asic(0x805A, 0x00));
}

TEST(RegisterSequences, CompressedPathWrites303ThenTheColourMatrix)
{
    LibraryUnderTest lib;
    ASSERT_EQ(lib.SetFormat(1, IMGLIB_FORMAT_RGB24, 320, 240, 15, 1023, 100), 1);
    ASSERT_EQ(lib.context()->Path, IMGLIB_PATH_COMPRESSED);
    const auto& w = lib.Recorder.Writes;
    // 303 writes plus the 9 of the colour matrix. They run as 75 ASIC writes, 42 sensor writes, 75
    // ASIC writes, 99 ramp values, 12 closing writes and the matrix.
    ASSERT_EQ(w.size(), 312u);

    // The sensor block has the same 42 entries as on the raw path but starts at 75; shutter and
    // gain are repeated at 293 and 294.
    std::set<size_t> sensor = Range(75, 42);
    sensor.insert(293);
    sensor.insert(294);
    EXPECT_EQ(SensorIndices(w), sensor);

    // First ASIC block with (80, 35).
    EXPECT_EQ(w[0], Asic(0x8100, 0x11));
    EXPECT_EQ(w[1], Asic(0x806A, 0x80));
    EXPECT_EQ(w[3], Asic(0x8181, 0x02));  // 15 frames per second
    EXPECT_EQ(w[8], Asic(0x0FE2, 0x35));
    EXPECT_EQ(w[14], Asic(0x0FAB, 0x00));
    EXPECT_EQ(w[38], Asic(0x8005, 0x35));
    EXPECT_EQ(w[70], Asic(0x8147, 0x00));
    EXPECT_EQ(w[71], Asic(0x8172, 0xEC));
    EXPECT_EQ(w[75], Sensor(0x0D, 0x0001));
    // Second block with (0F, 01).
    EXPECT_EQ(w[117], Asic(0x8100, 0x11));
    EXPECT_EQ(w[118], Asic(0x806A, 0x0F));
    EXPECT_EQ(w[125], Asic(0x0FE2, 0x01));
    EXPECT_EQ(w[155], Asic(0x8005, 0x01));
    EXPECT_EQ(w[188], Asic(0x8066, 0x68));
    EXPECT_EQ(w[191], Asic(0x8014, 0x4C));

    // 33 values to A8011, then 33 to A8012, then 33 to A8013.
    static const uint8_t kRamp[33] = {0xF8, 0xE8, 0xD8, 0xC8, 0xB8, 0xA8, 0x98, 0x88, 0x78,
                                      0x68, 0x58, 0x48, 0x38, 0x28, 0x18, 0x08, 0xFF, 0xF0,
                                      0xE0, 0xD0, 0xC0, 0xB0, 0xA0, 0x90, 0x80, 0x70, 0x60,
                                      0x50, 0x40, 0x30, 0x20, 0x10, 0x00};
    const uint16_t rampRegisters[3] = {0x8011, 0x8012, 0x8013};
    for (int r = 0; r < 3; ++r) {
        for (int i = 0; i < 33; ++i) {
            // Each ramp goes to a single register, one value after another, so order matters. The
            // last one lands at 192 + 66 + 32 = 290, just before the clock pair.
            EXPECT_EQ(w[192 + 33 * r + i], Asic(rampRegisters[r], kRamp[i]))
                << "register " << r << " value " << i;
        }
    }

    EXPECT_EQ(w[291], Asic(0x8180, 0x09));
    EXPECT_EQ(w[292], Asic(0x8181, 0x02));
    EXPECT_EQ(w[293], Sensor(0x09, 128));
    EXPECT_EQ(w[294], Sensor(0x35, 31));
    // The starting level follows the bus speed, not the path; the last check in PathChoice shows
    // 54 at this index for high speed.
    EXPECT_EQ(w[295], Asic(0x8163, 127));  // full speed starts at level 127
    EXPECT_EQ(w[300], Asic(0x8065, 0x40));
    EXPECT_EQ(w[302], Asic(0x8067, 0x40));

    // Nine values for consecutive registers, 0x8044 to 0x804C, filling the last indexes 303 to
    // 311.
    static const uint8_t kMatrix[9] = {0x28, 0xFC, 0xFC, 0xF8, 0x30, 0xF8, 0xF4, 0xF4, 0x38};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(w[303 + i], Asic(static_cast<uint16_t>(0x8044 + i), kMatrix[i]));
}

TEST(RegisterSequences, PathChoice)
{
    // Raw needs both bus speed 2 and a level of exactly 100: 99 and 101 fall back to the
    // compressed path, and so does full speed at 100.
    struct Case {
        int bus, level, path;
    } cases[] = {
        {2, 100, IMGLIB_PATH_RAW},
        {2, 99, IMGLIB_PATH_COMPRESSED},
        {2, 101, IMGLIB_PATH_COMPRESSED},
        {1, 100, IMGLIB_PATH_COMPRESSED},
    };
    for (const Case& c : cases) {
        // A fresh library for each case keeps state from the previous format out of the result.
        LibraryUnderTest lib;
        lib.SetFormat(c.bus, IMGLIB_FORMAT_YUY2, 176, 144, 30, 3072, c.level);
        EXPECT_EQ(lib.context()->Path, c.path) << "bus " << c.bus << " level " << c.level;
        EXPECT_EQ(lib.Recorder.Writes.size(), c.path == IMGLIB_PATH_RAW ? 102u : 312u);
    }
    LibraryUnderTest lib;
    lib.SetFormat(2, IMGLIB_FORMAT_YUY2, 176, 144, 30, 3072, 99);
    EXPECT_EQ(lib.Recorder.Writes[295], Asic(0x8163, 54))
        << "high-speed level on the compressed path";
}

TEST(RegisterSequences, RateNormalisationAndBlankFrames)
{
    // Requests settle on 10, 15 or 30: 20 drops to 15, 25 rises to 30, and 60, 0 and -5 all end at
    // 30. Blank frames are 7 at 30 and 6 at the two lower rates.
    struct Case {
        int request, rate, divider, blank;
    } cases[] = {
        {10, 10, 4, 6}, {15, 15, 2, 6}, {20, 15, 2, 6}, {25, 30, 0, 7},
        {30, 30, 0, 7}, {60, 30, 0, 7}, {0, 30, 0, 7},  {-5, 30, 0, 7},
    };
    for (const Case& c : cases) {
        LibraryUnderTest lib;
        lib.SetFormat(1, IMGLIB_FORMAT_I420, 160, 120, c.request, 1023, 100);
        const ImageLibraryContext* ctx = lib.context();
        EXPECT_EQ(ctx->RequestedRate, c.rate) << c.request;
        EXPECT_EQ(ctx->CurrentRate, c.rate) << c.request;
        EXPECT_EQ(ctx->ClockDivider, c.divider) << c.request;
        EXPECT_EQ(ctx->BlankFrames, c.blank) << c.request;
        // Bus speed 1 forces the compressed path, where index 3 is the first write of the divider.
        EXPECT_EQ(lib.Recorder.Writes[3], Asic(0x8181, static_cast<uint16_t>(c.divider)))
            << c.request;
    }
}

TEST(RegisterSequences, SetFormatCopiesRequestAndResolutionCode)
{
    // The code depends on the exact pair, so 480x640 is not taken for 640x480. A size without a
    // code gets 0, yet its width and height are still stored.
    struct Case {
        int width, height, code;
    } cases[] = {
        {640, 480, 1}, {352, 288, 2}, {320, 240, 3}, {176, 144, 4},
        {160, 120, 5}, {480, 640, 0}, {800, 600, 0},
    };
    for (const Case& c : cases) {
        LibraryUnderTest lib;
        // The packet size and level differ from the helper's defaults of 3072 and 100, so a value
        // that was not passed through would show.
        lib.SetFormat(2, IMGLIB_FORMAT_RGB24, c.width, c.height, 15, 2048, 80);
        const ImageLibraryContext* ctx = lib.context();
        EXPECT_EQ(ctx->ResolutionCode, c.code) << c.width << "x" << c.height;
        EXPECT_EQ(ctx->BusSpeed, 2);
        EXPECT_EQ(ctx->OutputFormat, IMGLIB_FORMAT_RGB24);
        EXPECT_EQ(ctx->Width, c.width);
        EXPECT_EQ(ctx->Height, c.height);
        EXPECT_EQ(ctx->PacketSize, 2048);
        EXPECT_EQ(ctx->BandwidthLevel, 80);
    }
}

}  // namespace
}  // namespace imglibtest
