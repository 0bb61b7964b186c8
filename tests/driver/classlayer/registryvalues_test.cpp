// ReadRegistryValue against the registry stand-in.
#include <gtest/gtest.h>

#include <array>

#include "driver/classlayer/classcontext.h"
#include "platform/kernel/pool.h"
#include "platform/registry/registry.h"

namespace lumacap::test {
namespace {

class RegistryValueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::registry::Clear();
        ASSERT_TRUE(platform::registry::LoadRegText(
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ContractTest]\r\n"
            "\"CamSensorVendor\"=dword:00000003\r\n"
            "\"Short\"=hex:34,12\r\n"
            "\"Long\"=hex:01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10\r\n"
            "\"Longer\"=hex:01,02,03,04,05,06,07,08,09,0a\r\n"
            "\"Empty\"=hex:\r\n"
            "\"ABCDEF\"=hex:7f\r\n"));
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, u"\\REGISTRY\\MACHINE\\SOFTWARE\\ContractTest");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                                   nullptr, nullptr);
        ASSERT_EQ(ZwOpenKey(&key_, KEY_READ, &attributes), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        ZwClose(key_);
        EXPECT_TRUE(platform::pool::Outstanding(LUMACAP_POOL_TAG).empty());
        platform::registry::Clear();
    }

    // Reads into a 12-byte buffer prefilled with 0xEE.
    NTSTATUS Read(const char16_t* name, ULONG nameBytes, ULONG dataBytes)
    {
        buffer_.fill(0xEE);
        return ReadRegistryValue(key_, name, nameBytes, buffer_.data(), dataBytes);
    }

    HANDLE key_ = nullptr;
    std::array<UCHAR, 12> buffer_{};
};

TEST_F(RegistryValueTest, CopiesExactlyTheRequestedBytes)
{
    ASSERT_EQ(Read(u"CamSensorVendor", 32, 4), STATUS_SUCCESS);
    EXPECT_EQ(buffer_[0], 3);
    EXPECT_EQ(buffer_[1], 0);
    EXPECT_EQ(buffer_[3], 0);
    EXPECT_EQ(buffer_[4], 0xEE) << "nothing past dataBytes";

    // A longer stored value is cut to dataBytes while it fits the query
    // buffer (here the 24 spare bytes absorb it)...
    ASSERT_EQ(Read(u"Longer", 14, 4), STATUS_SUCCESS);
    EXPECT_EQ((std::array<UCHAR, 5>{buffer_[0], buffer_[1], buffer_[2], buffer_[3], buffer_[4]}),
              (std::array<UCHAR, 5>{1, 2, 3, 4, 0xEE}));
    // ...and beyond that the query's overflow is the result, nothing copied.
    EXPECT_EQ(Read(u"Long", 10, 4), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(buffer_[0], 0xEE);
}

TEST_F(RegistryValueTest, ShorterStoredValueFillsTheRestWithZeros)
{
    // Four bytes are copied from the data area whatever the stored length;
    // past the two stored bytes they are zeros, not pool contents.
    ASSERT_EQ(Read(u"Short", 12, 4), STATUS_SUCCESS);
    EXPECT_EQ((std::array<UCHAR, 5>{buffer_[0], buffer_[1], buffer_[2], buffer_[3], buffer_[4]}),
              (std::array<UCHAR, 5>{0x34, 0x12, 0, 0, 0xEE}));

    ASSERT_EQ(Read(u"Empty", 12, 4), STATUS_SUCCESS);
    EXPECT_EQ((std::array<UCHAR, 4>{buffer_[0], buffer_[1], buffer_[2], buffer_[3]}),
              (std::array<UCHAR, 4>{0, 0, 0, 0}));
}

TEST_F(RegistryValueTest, NameLongerThanItsHintNeverReadsPastTheQueryBuffer)
{
    // A 6-character name announced as 2 bytes: the query buffer is 34 bytes,
    // the stored byte sits at offset 32, and 8 bytes from there would run 6
    // bytes past the allocation. Only what lies inside it is copied.
    ASSERT_EQ(Read(u"ABCDEF", 2, 8), STATUS_SUCCESS);
    EXPECT_EQ((std::array<UCHAR, 9>{buffer_[0], buffer_[1], buffer_[2], buffer_[3], buffer_[4],
                                    buffer_[5], buffer_[6], buffer_[7], buffer_[8]}),
              (std::array<UCHAR, 9>{0x7F, 0, 0, 0, 0, 0, 0, 0, 0xEE}));
}

TEST_F(RegistryValueTest, MissingValueLeavesTheBufferAlone)
{
    EXPECT_EQ(Read(u"NotThere", 18, 4), STATUS_OBJECT_NAME_NOT_FOUND);
    for (UCHAR b : buffer_) EXPECT_EQ(b, 0xEE);
}

}  // namespace
}  // namespace lumacap::test
