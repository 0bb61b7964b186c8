// `lumacap formats` against what the driver publishes when asked directly
// through the host: every video range in published order with each field of
// the JSON contract, and the frame intervals the driver offers at its size.
#include "tests/tools/lumacap/toolrun.h"

namespace tooltest {
namespace {

// Compares the tool's format list with one built here from a device opened directly, once for each
// bus speed. Each case holds the speed twice, as the word for the command line and as the value
// for DirectDevice, and the two must agree or different devices are compared. The parsed JSON is
// checked range by range, and the raw text is then searched for the order of the keys. A separate
// test covers the table form with fixed lines.
struct SpeedCase {
    const char* bus;
    usbsim::BusSpeed speed;
};

class FormatsTest : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(FormatsTest, JsonIsWhatTheDriverPublishes)
{
    TempDir home;
    const RunResult r =
        Lumacap(std::string("formats --json --no-state --bus ") + GetParam().bus, home.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const json formats = r.Json();
    ASSERT_TRUE(formats.is_array());

    DirectDevice direct(GetParam().speed);
    ASSERT_TRUE(direct.started);
    const std::vector<host::DataRange>& ranges = direct.device->Description().streams[0].ranges;
    // The installed data describes five sizes of each of the three formats.
    ASSERT_EQ(ranges.size(), 15u);
    // The loop below indexes both lists with the same i, so a difference in length has to end the
    // test here.
    ASSERT_EQ(formats.size(), ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
        SCOPED_TRACE("range " + std::to_string(i));
        const KS_DATARANGE_VIDEO& v = *ranges[i].Video();
        const KS_BITMAPINFOHEADER& b = v.VideoInfoHeader.bmiHeader;
        std::vector<LONGLONG> intervals;
        // The intervals depend on range and size together, so the index and the dimensions passed
        // must come from the same range.
        direct.device->GetFrameRates(0, ULONG(i), {b.biWidth, b.biHeight}, &intervals);
        const json expected = {
            {"index", i},
            {"subtype", ranges[i].Subtype()},
            {"width", b.biWidth},
            {"height", b.biHeight},
            {"sampleSize", v.DataRange.SampleSize},
            {"biSizeImage", b.biSizeImage},
            {"biBitCount", b.biBitCount},
            {"biCompression", b.biCompression},
            {"minBitsPerSecond", v.ConfigCaps.MinBitsPerSecond},
            {"maxBitsPerSecond", v.ConfigCaps.MaxBitsPerSecond},
            {"dwBitRate", v.VideoInfoHeader.dwBitRate},
            {"avgTimePerFrame", v.VideoInfoHeader.AvgTimePerFrame},
            {"minFrameInterval", v.ConfigCaps.MinFrameInterval},
            {"maxFrameInterval", v.ConfigCaps.MaxFrameInterval},
            {"frameIntervals", intervals},
        };
        // Whole objects are compared, so a missing or an extra key in the tool's output fails just
        // as a wrong value does.
        EXPECT_EQ(formats[i], expected);
        // Two empty lists would compare equal above, so this rules out a match on nothing.
        EXPECT_FALSE(intervals.empty());
    }
    // The contract's field order, as written (the parsed object forgets it).
    const size_t first = r.out.find('{');
    // Cutting at the first closing brace gives the whole first object because no field is itself
    // an object; frameIntervals is an array in square brackets.
    const std::string object = r.out.substr(first, r.out.find('}', first) - first);
    size_t at = 0;
    for (const char* key :
         {"index", "subtype", "width", "height", "sampleSize", "biSizeImage", "biBitCount",
          "biCompression", "minBitsPerSecond", "maxBitsPerSecond", "dwBitRate", "avgTimePerFrame",
          "minFrameInterval", "maxFrameInterval", "frameIntervals"}) {
        // Each search starts where the previous key was found, so a key written too early is
        // missed. If height stood before width, looking for it from the position of width would
        // give npos.
        const size_t next = object.find(std::string("\"") + key + "\"", at);
        ASSERT_NE(next, std::string::npos) << key << " out of order in " << object;
        at = next;
    }
}

// The bus word becomes the suffix of the test name, so a failure shows its speed. Such suffixes
// may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Speeds, FormatsTest,
                         ::testing::Values(SpeedCase{"high", usbsim::BusSpeed::High},
                                           SpeedCase{"full", usbsim::BusSpeed::Full}),
                         [](const auto& info) { return std::string(info.param.bus); });

TEST(FormatsTable, OneLinePerRangeWithItsSizeAndRates)
{
    TempDir home;
    const RunResult r = Lumacap("formats --no-state", home.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("15 video formats"), std::string::npos) << r.out;
    // One line is taken from each format, and its size follows from the bytes per pixel: RGB24
    // 640x480x3 = 921600, I420 176x144x1.5 = 38016, YUY2 160x120x2 = 38400. With five sizes to a
    // format, indexes 0, 8 and 14 fall in the first, second and third group.
    for (const char* line : {"[ 0] 640x480    921600 bytes", "[ 8] 176x144     38016 bytes",
                             "[14] 160x120     38400 bytes"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    for (const char* group : {"RGB24:", "I420:", "YUY2:"})
        EXPECT_NE(r.out.find(group), std::string::npos) << group;
}

}  // namespace
}  // namespace tooltest
