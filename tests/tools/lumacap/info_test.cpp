// `lumacap info` against what the driver publishes when asked directly: the
// bus speed it recorded, the identity of custom command 60, the buffer size
// of command 61, and the version and status values of the product key.
#include "tests/tools/lumacap/toolrun.h"

namespace tooltest {
namespace {

// Checks the tool's device report against three sources: the replies to two custom commands,
// values under two registry keys, and a few constants. The tool runs to its end first; then
// DirectDevice starts a device at the same speed, and the helpers read the registry from within
// the test process. Bytes and Number turn registry data into JSON so it compares directly with the
// parsed report, while Le picks integers out of the command replies.
constexpr char16_t kDriverKey[] =
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
    u"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000";
constexpr char16_t kProductKey[] = u"\\REGISTRY\\MACHINE\\SOFTWARE\\DidOda\\V7300";

// A missing value becomes JSON null, which equals no array, so it cannot pass for published data.
json Bytes(std::u16string_view key, std::u16string_view name)
{
    auto v = platform::registry::QueryValue(key, name);
    return v ? json(v->data) : json();
}

// Reads at most four bytes, lowest first, so 02 00 00 00 gives 2. Shorter data counts as having
// zero high bytes, but empty data gives null like a missing value, not 0.
json Number(std::u16string_view key, std::u16string_view name)
{
    auto v = platform::registry::QueryValue(key, name);
    if (!v || v->data.empty()) return json();
    uint32_t n = 0;
    for (size_t i = 0; i < v->data.size() && i < 4; ++i) n |= uint32_t(v->data[i]) << (8 * i);
    return n;
}

// The caller keeps at + size within the buffer, as nothing here checks it, and size at 4 or less
// so that the shift stays below 32 bits. Bytes 34 12 give 0x1234.
uint32_t Le(const std::vector<uint8_t>& b, size_t at, size_t size)
{
    uint32_t v = 0;
    for (size_t i = 0; i < size; ++i) v |= uint32_t(b[at + i]) << (8 * i);
    return v;
}

struct InfoCase {
    const char* bus;
    usbsim::BusSpeed speed;
    // The number expected for both the BusSpeed and the UsbVersion value: 2 at high speed, 1 at
    // full speed.
    int busSpeed;
};

class InfoTest : public ::testing::TestWithParam<InfoCase> {};

TEST_P(InfoTest, JsonIsWhatTheDriverPublishes)
{
    TempDir home;
    const RunResult r =
        Lumacap(std::string("info --json --no-state --bus ") + GetParam().bus, home.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const json info = r.Json();

    DirectDevice direct(GetParam().speed);
    ASSERT_TRUE(direct.started);
    // The checks below take the vendor id at 24, the product id at 26, the name from 28 up to 156
    // and the identity bytes from 156 up to 174.
    std::vector<uint8_t> identity(176, 0);
    ASSERT_EQ(direct.device->CustomCommand(KSPROPERTY_TYPE_GET, 60, identity).status,
              STATUS_SUCCESS);
    std::vector<uint8_t> sizes(32, 0);
    ASSERT_EQ(direct.device->CustomCommand(KSPROPERTY_TYPE_GET, 61, sizes).status, STATUS_SUCCESS);
    std::string name;
    // Takes the low byte of each two-byte character, so 43 00 adds "C", which is right only for
    // characters below 256. The loop stops at a zero low byte, or at 156 when the name fills its
    // field.
    for (size_t i = 28; i < 156 && identity[i] != 0; i += 2) name += char(identity[i]);

    EXPECT_EQ(info["bus"], GetParam().bus);
    EXPECT_EQ(info["busSpeed"], GetParam().busSpeed);
    // Checked against the registry as well as the fixed number, so the tool and the driver cannot
    // pass by agreeing on a wrong speed.
    EXPECT_EQ(info["busSpeed"], Number(kDriverKey, u"BusSpeed"));
    EXPECT_EQ(info["idVendor"], Le(identity, 24, 2));
    EXPECT_EQ(info["idProduct"], Le(identity, 26, 2));
    EXPECT_EQ(info["name"], name);
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(info["identityBytes"],
              json(std::vector<uint8_t>(identity.begin() + 156, identity.begin() + 174)));
    EXPECT_EQ(info["firmwareVersion"], "1.00");
    EXPECT_EQ(info["firmwareVersionBytes"], Bytes(kProductKey, u"FirmwareVersion"));
    EXPECT_EQ(info["driverVersion"], "1.03a");
    EXPECT_EQ(info["driverVersionBytes"], Bytes(kProductKey, u"DriverVersion"));
    EXPECT_EQ(info["conditionFlg"], Number(kProductKey, u"ConditionFlg"));
    EXPECT_EQ(info["usbVersion"], Number(kProductKey, u"UsbVersion"));
    EXPECT_EQ(info["usbVersion"], GetParam().busSpeed);
    EXPECT_EQ(info["deviceStatus"], Number(kProductKey, u"DeviceStatus"));
    EXPECT_EQ(info["imageBufferSize"], Le(sizes, 24, 4));
    EXPECT_EQ(info["stillPictureSize"], Le(sizes, 24, 4) + 40);
    EXPECT_EQ(info["snapshotPos"], Number(kDriverKey, u"SnapshotPos"));
    // Only the type is checked; the text itself is not compared with anything.
    EXPECT_TRUE(info["stillButton"].is_string());
}

INSTANTIATE_TEST_SUITE_P(Speeds, InfoTest,
                         ::testing::Values(InfoCase{"high", usbsim::BusSpeed::High, 2},
                                           InfoCase{"full", usbsim::BusSpeed::Full, 1}),
                         [](const auto& info) { return std::string(info.param.bus); });

TEST(LumacapInfo, TextFormReadsAtAGlance)
{
    TempDir home;
    const RunResult r = Lumacap("info --no-state", home.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // No --bus is given, so these lines also pin high speed as the default. The driver version
    // line shows how bytes become text: 01 is "1", 2e the ASCII point, 00 03 the digits "03" and
    // 61 the letter "a".
    for (const char* line :
         {"Bus:               USB high speed (BusSpeed 2)\n",
          "Firmware version:  1.00 (01 2e 00 00)\n", "Driver version:    1.03a (01 2e 00 03 61)\n",
          "Product key:       ConditionFlg 0, UsbVersion 2, DeviceStatus 0 (in use)\n",
          "Picture buffer:    1440000 bytes\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}

}  // namespace
}  // namespace tooltest
