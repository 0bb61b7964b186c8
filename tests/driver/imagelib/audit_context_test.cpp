// Storage order of the library context: the fields lie in the documented
// order, and the frame statistics are its last member (nothing of the
// library's own bookkeeping trails them).
#include <gtest/gtest.h>

#include <cstddef>

#include "driver/imagelib/imglibcontext.h"

namespace imglibtest {
namespace {

// Builds one FieldOffset row from a single spelling of the field: #name gives the text for the
// failure message and offsetof the position, so the two cannot drift apart.
#define FIELD(name)                                \
    {                                              \
#name, offsetof(ImageLibraryContext, name) \
    }

struct FieldOffset {
    const char* Name;
    size_t Offset;
};

TEST(ContextLayout, FieldsInStorageOrderWithStatisticsLast)
{
    // The rows state the expected order themselves, so a field moved within the context needs its
    // row moved here too.
    const FieldOffset order[] = {
        FIELD(BusSpeed),
        FIELD(OutputFormat),
        FIELD(Width),
        FIELD(Height),
        FIELD(RequestedRate),
        FIELD(PacketSize),
        FIELD(BandwidthLevel),
        FIELD(ResolutionCode),
        FIELD(Path),
        FIELD(RawLength),
        FIELD(WorkArea),
        FIELD(Brightness),
        FIELD(Contrast),
        FIELD(Hue),
        FIELD(Saturation),
        FIELD(Sharpness),
        FIELD(Gamma),
        FIELD(ColorEnable),
        FIELD(Backlight),
        FIELD(ToneGain),
        FIELD(ExposureValue),
        FIELD(AutoExposure),
        FIELD(ExposureReprogramRequest),
        FIELD(FlickerMode),
        FIELD(Orientation),
        FIELD(AutoWhiteBalance),
        FIELD(GainRestoreRequest),
        FIELD(WhiteBalancePreset),
        FIELD(RedGain),
        FIELD(GreenGain),
        FIELD(BlueGain),
        FIELD(ExposureIndex),
        FIELD(CurrentRate),
        FIELD(ClockSelect),
        FIELD(ClockDivider),
        FIELD(Shutter),
        FIELD(SensorGain),
        FIELD(CompressionLevel),
        FIELD(LowRateFlag),
        FIELD(ToneTable),
        FIELD(ToneRebuildRequest),
        FIELD(ColorMatrix),
        FIELD(BlankFrames),
        FIELD(WhiteBalanceWait),
        FIELD(ExposureWait),
        FIELD(CompressionWait),
        FIELD(Statistics),
    };
    // Starts at 1 because each row is compared with the one before it. The comparison is strict,
    // so two fields sharing an offset fail as well.
    for (size_t i = 1; i < sizeof(order) / sizeof(order[0]); ++i) {
        EXPECT_LT(order[i - 1].Offset, order[i].Offset)
            << order[i - 1].Name << " must come before " << order[i].Name;
    }
    // Only alignment padding may follow the statistics.
    const size_t end = offsetof(ImageLibraryContext, Statistics) + sizeof(FrameStatistics);
    const size_t align = alignof(ImageLibraryContext);
    // Rounds end up to a multiple of align: with an alignment of 4, an end of 1001 gives 1004 / 4
    // * 4 = 1004, while 1000 stays 1000. One more 4-byte member after the statistics would then
    // make the size 1004 against an expected 1000.
    EXPECT_EQ((end + align - 1) / align * align, sizeof(ImageLibraryContext))
        << "the statistics are the context's last member";
}

#undef FIELD

}  // namespace
}  // namespace imglibtest
