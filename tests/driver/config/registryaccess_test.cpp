// The registry operations: the integer-read rule on every kind of value a
// .reg can hold, defaults and silent failures, binary reads that never
// overrun, writes that never create keys, the product key, and register
// names through the volatile SensorSetting key.
#include "tests/driver/config/configbench.h"

namespace configtest {
namespace {

using RegistryAccessTest = ConfigTest;

TEST_F(RegistryAccessTest, IntegerReadFoldsTheDataBytesWhateverTheType)
{
    // One stored value, given as its type and raw bytes, with the integer the read must return.
    struct Case {
        const char* what;
        uint32_t type;
        std::vector<uint8_t> bytes;
        LONG expected;
    };
    // No folded result in the table equals 77, so a 77 can only mean that the default came back.
    const LONG kDefault = 77;
    // The bytes are added low byte first, with the shift starting over after four. FF FF FF FF 02
    // 00 00 00 is 0xFFFFFFFF + 2, which wraps to 1, and the qword gives 1 + 1 = 2, where an OR
    // would give 1. Eight bytes is the most that is accepted.
    const Case cases[] = {
        {"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
        {"binary of two bytes", REG_BINARY, {0x34, 0x12}, 0x1234},
        {"no data reads 0, not the default", REG_BINARY, {}, 0},
        {"one byte", REG_NONE, {0xFE}, 0xFE},
        {"eight bytes fold with wrap-around",
         REG_BINARY,
         {0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00},
         0x00000001},
        {"qword", REG_QWORD, {0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, 2},
        {"string", REG_SZ, {'5', 0, 0, 0}, '5'},
        {"big-endian dword is folded like any other",
         REG_DWORD_BIG_ENDIAN,
         {0, 0, 0, 1},
         0x01000000},
        {"nine bytes do not fit: default", REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8, 9}, kDefault},
        {"multi-string of 12 bytes: default",
         REG_MULTI_SZ,
         {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0, 0, 0},
         kDefault},
    };
    for (const Case& c : cases) {
        // Each round overwrites the same value, type included, so no case depends on what an
        // earlier one stored.
        SetDeviceValue("Settings\\VideoProcAmp\\Hue", "CurVal", c.type, c.bytes);
        EXPECT_EQ(ReadDeviceDword(ctx_, u"Settings\\VideoProcAmp\\Hue", u"CurVal", kDefault),
                  c.expected)
            << c.what;
        // Runs while only the device's key has been filled; the product key text is loaded after
        // the loop.
        EXPECT_EQ(ReadProductDword(PRODUCT_KEY_PATH, u"CurVal", kDefault), kDefault)
            << "product key absent";
    }
    // The product key reads the same way.
    LoadReg(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DidOda\\V7300\\Debug\\RegisterAddr]\r\n"
        "\"GetSingleRegister\"=hex:40,81\r\n");
    // The bytes 40 81 fold to 0x8140, the same low-byte-first rule as for device values.
    EXPECT_EQ(ReadProductDword(PRODUCT_DEBUG_REGISTER_KEY_PATH, u"GetSingleRegister", 0), 0x8140);
}

TEST_F(RegistryAccessTest, MissingKeysAndValuesGiveTheDefault)
{
    // The stored 1 differs from the default 5 used below, so each result tells which of the two
    // was returned.
    SetDeviceDword("", "AllotBandWidth", 1);
    EXPECT_EQ(ReadDeviceDword(ctx_, u"", u"AllotBandWidth", 5), 1) << "the driver key itself";
    EXPECT_EQ(ReadDeviceDword(ctx_, u"", u"Missing", 5), 5);
    // A negative default comes back unchanged, so callers can use one as a marker for "not
    // stored".
    EXPECT_EQ(ReadDeviceDword(ctx_, u"Settings\\Nowhere", u"AllotBandWidth", -3), -3);
    EXPECT_EQ(ReadProductDword(u"\\REGISTRY\\MACHINE\\SOFTWARE\\Nowhere\\", u"X", 9), 9);

    // Without a driver key for the device every read gives its default.
    platform::registry::SetDeviceKey(ctx_->LowerDevice, u"");
    EXPECT_EQ(ReadDeviceDword(ctx_, u"", u"AllotBandWidth", 5), 5);
    // The buffer starts with known bytes, because a failed binary read shows itself only by
    // leaving them as they were.
    UCHAR buffer[4] = {1, 2, 3, 4};
    ReadDeviceBinary(ctx_, u"", u"AllotBandWidth", buffer, sizeof(buffer));
    EXPECT_EQ(std::vector<UCHAR>(buffer, buffer + 4), (std::vector<UCHAR>{1, 2, 3, 4}));
    // The lookup uses -1 for "no address", also when the device has no driver key at all.
    EXPECT_EQ(LookupRegisterAddress(ctx_, "GAIN_R"), -1);
    // Puts the key back, so that the device is not left without one after this test.
    platform::registry::SetDeviceKey(ctx_->LowerDevice, kDriverKey);
}

TEST_F(RegistryAccessTest, PoolExhaustionMakesReadsGiveTheDefault)
{
    // The stored 0 and the default 1 differ on purpose: a failed read gives 1, a working one 0.
    SetDeviceDword("", "ResetPortEnable", 0);
    // Exactly one allocation with the driver's pool tag fails. The second read below shows that a
    // failure is not remembered.
    platform::pool::FailNextAllocations(LUMACAP_POOL_TAG, 1);
    EXPECT_EQ(ReadDeviceDword(ctx_, u"", u"ResetPortEnable", 1), 1);
    EXPECT_EQ(ReadDeviceDword(ctx_, u"", u"ResetPortEnable", 1), 0) << "the next read succeeds";
}

TEST_F(RegistryAccessTest, BinaryReadsFillOnlyWhatIsStoredAndNeverOverrun)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> stored;
        std::vector<uint8_t> expected;  // the 12-byte buffer afterwards
    };
    // This byte occurs in none of the stored values, so any byte still holding it was not written.
    const uint8_t f = 0xEE;  // the caller's fill
    const Case cases[] = {
        {"five bytes fill the first five", {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, f, f, f, f, f, f, f}},
        {"twelve bytes",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"fourteen bytes are truncated",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"a value far longer is truncated too", std::vector<uint8_t>(300, 0x42),
         std::vector<uint8_t>(12, 0x42)},
    };
    for (const Case& c : cases) {
        SetDeviceValue("Settings\\VideoCompres\\HighSpeed", "StepInfo", REG_BINARY, c.stored);
        // Guard bytes after the 12 the caller offers.
        std::vector<uint8_t> buffer(12 + 8, f);
        // The call is told 12 bytes although 20 are there. An overrun would land in the eight
        // guard bytes, where it can be detected, instead of in foreign memory. For the
        // fourteen-byte value, 13 and 14 would appear there.
        ReadDeviceBinary(ctx_, u"Settings\\VideoCompres\\HighSpeed", u"StepInfo", buffer.data(),
                         12);
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 12), c.expected) << c.what;
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 12, buffer.end()),
                  std::vector<uint8_t>(8, f))
            << c.what << ": written past the buffer";
    }
}

TEST_F(RegistryAccessTest, WritesNeverCreateKeys)
{
    // Nothing is returned to check here, so the test looks in the registry itself for keys the
    // writes may have left.
    WriteDeviceDword(ctx_, u"Settings\\VideoProcAmp\\Brightness", u"CurVal", 3);
    WriteDeviceBinary(ctx_, u"Settings\\VideoProcAmp\\Brightness", u"FrSetp", "ab", 2);
    EXPECT_FALSE(
        platform::registry::KeyExists(kDriverKey + u"\\Settings\\VideoProcAmp\\Brightness"));
    // The parent is checked as well, since a write that created its path step by step could leave
    // part of it behind.
    EXPECT_FALSE(platform::registry::KeyExists(kDriverKey + u"\\Settings"));
    WriteProductDword(PRODUCT_KEY_PATH, u"DeviceStatus", 1);
    EXPECT_FALSE(platform::registry::KeyExists(u"\\REGISTRY\\MACHINE\\SOFTWARE\\DidOda"));

    // Existing keys take the values with their types.
    LoadReg("[" + kDriverKeyReg +
            "\\Settings\\VideoProcAmp\\Brightness]\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DidOda\\V7300]\r\n");
    // A value above the signed range is stored bit for bit: 0xFFFFFFFE becomes FE FF FF FF, low
    // byte first.
    WriteDeviceDword(ctx_, u"Settings\\VideoProcAmp\\Brightness", u"CurVal", 0xFFFFFFFE);
    WriteDeviceBinary(ctx_, u"Settings\\VideoProcAmp\\Brightness", u"FrSetp", "ab", 2);
    WriteDeviceDword(ctx_, u"", u"BusSpeed", 2);
    WriteProductDword(PRODUCT_KEY_PATH, u"DeviceStatus", 1);
    WriteProductBinary(PRODUCT_KEY_PATH, u"DriverVersion", "\x01\x2E", 2);

    // The value is fetched raw instead of through ReadDeviceDword, which folds bytes of any type
    // and would hide a wrong one.
    auto v = DeviceValue("Settings\\VideoProcAmp\\Brightness", "CurVal");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, ULONG{REG_DWORD});
    EXPECT_EQ(v->data, (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF}));
    v = DeviceValue("Settings\\VideoProcAmp\\Brightness", "FrSetp");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, ULONG{REG_BINARY});
    EXPECT_EQ(v->data, (std::vector<uint8_t>{'a', 'b'}));
    EXPECT_EQ(DeviceValue("", "BusSpeed")->data, (std::vector<uint8_t>{2, 0, 0, 0}));
    auto p = platform::registry::QueryValue(PRODUCT_KEY_PATH, u"DeviceStatus");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->type, ULONG{REG_DWORD});
    EXPECT_EQ(p->data, (std::vector<uint8_t>{1, 0, 0, 0}));
    p = platform::registry::QueryValue(PRODUCT_KEY_PATH, u"DriverVersion");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->type, ULONG{REG_BINARY});
}

TEST_F(RegistryAccessTest, RegisterNamesResolveThroughTheVolatileSensorSettingKey)
{
    const std::u16string key = kDriverKey + u"\\SensorSetting";
    // The key must be absent at this point, or its presence after the lookup would not show who
    // created it.
    ASSERT_FALSE(platform::registry::KeyExists(key));
    EXPECT_EQ(LookupRegisterAddress(ctx_, "GAIN_R"), -1);
    ASSERT_TRUE(platform::registry::KeyExists(key)) << "created by the lookup";
    // Volatile keys are left out of the saved text, so the missing name proves the kind of key.
    // This is done before the test stores values of its own under it.
    std::string saved;
    ASSERT_TRUE(platform::registry::SaveRegText(saved).ok);
    EXPECT_EQ(saved.find("SensorSetting"), std::string::npos) << "the created key is volatile";

    // 63 characters and a terminating zero make 64 bytes, the longest name the lookup takes.
    const std::string longest(63, 'N');
    SetDeviceDword("SensorSetting", "GAIN_R", 0x8014);
    SetDeviceValue("SensorSetting", "SHORT", REG_BINARY, {0x40, 0x81});
    SetDeviceDword("SensorSetting", longest, 0x8190);
    // The 64-character name really is stored, so the -1 below comes from its length and not from a
    // missing value. Had the lookup cut the name to 63 characters, it would have returned 0x8190.
    SetDeviceDword("SensorSetting", longest + "N", 0x8191);
    EXPECT_EQ(LookupRegisterAddress(ctx_, "GAIN_R"), 0x8014);
    EXPECT_EQ(LookupRegisterAddress(ctx_, "gain_r"), 0x8014) << "names are case-blind";
    // Two bytes of binary data work as an address too, because the lookup folds them like any
    // integer read.
    EXPECT_EQ(LookupRegisterAddress(ctx_, "SHORT"), 0x8140);
    EXPECT_EQ(LookupRegisterAddress(ctx_, longest.c_str()), 0x8190) << "63 characters fit";
    EXPECT_EQ(LookupRegisterAddress(ctx_, (longest + "N").c_str()), -1) << "64 do not";
    EXPECT_EQ(LookupRegisterAddress(ctx_, "GAIN_Q"), -1);
}

}  // namespace
}  // namespace configtest
