// Descriptor walking and the select-configuration request builder.
#include <gtest/gtest.h>

#include "platform/kernel/pool.h"
#include "platform/usb/usb.h"
#include "tests/platform/usb/usbtestsupport.h"

namespace {

// Record sizes the driver allocates by (the header asserts the fixed ones).
static_assert(GET_ISO_URB_SIZE(256) == 152 + 12 * 256);
static_assert(GET_SELECT_INTERFACE_REQUEST_SIZE(4) == 56 + 24 * 4);
static_assert(FIELD_OFFSET(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Request) == 129);
static_assert(FIELD_OFFSET(_URB_CONTROL_DESCRIPTOR_REQUEST, DescriptorType) == 131);

PUSB_CONFIGURATION_DESCRIPTOR AsConfig(std::vector<uint8_t>& d)
{
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(d.data());
}

TEST(UsbDescriptorParse, FindsInterfaceSettingsByEveryCriterion)
{
    std::vector<uint8_t> d = usbtest::CameraConfiguration(usbsim::BusSpeed::High);
    PUSB_CONFIGURATION_DESCRIPTOR c = AsConfig(d);
    struct Case {
        LONG number, alt, cls;
        int expectedOffset;  // -1: not found
    } cases[] = {
        {0, -1, -1, 9},           // first descriptor of interface 0
        {0, 2, -1, 9 + 2 * 37},   // alternate setting 2 (9 + 4 x 7 bytes per setting)
        {1, -1, -1, 9 + 4 * 37},  // interface 1
        {0, 4, -1, -1},           // no such setting
        {-1, -1, 0x0E, -1},       // no interface of that class
    };
    for (const Case& k : cases) {
        PUSB_INTERFACE_DESCRIPTOR i =
            USBD_ParseConfigurationDescriptorEx(c, c, k.number, k.alt, k.cls, -1, -1);
        if (k.expectedOffset < 0) {
            EXPECT_EQ(i, nullptr) << k.number << "/" << k.alt;
        } else {
            ASSERT_NE(i, nullptr) << k.number << "/" << k.alt;
            EXPECT_EQ(reinterpret_cast<uint8_t*>(i) - d.data(), k.expectedOffset);
        }
    }
    // A start position after the first match finds the next setting.
    PUSB_INTERFACE_DESCRIPTOR first = USBD_ParseConfigurationDescriptorEx(c, c, 0, -1, -1, -1, -1);
    PUSB_INTERFACE_DESCRIPTOR next = USBD_ParseConfigurationDescriptorEx(
        c, reinterpret_cast<uint8_t*>(first) + first->bLength, 0, -1, -1, -1, -1);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->bAlternateSetting, 1);
}

TEST(UsbDescriptorParse, StopsAtMalformedOrTruncatedDescriptors)
{
    std::vector<uint8_t> d = usbtest::CameraConfiguration(usbsim::BusSpeed::Full);
    // wTotalLength cut before interface 1: it is not found although its bytes follow.
    std::vector<uint8_t> cut = d;
    cut[2] = static_cast<uint8_t>(9 + 4 * 37);
    cut[3] = 0;
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(AsConfig(cut), AsConfig(cut), 1, -1, -1, -1, -1),
              nullptr);
    // A zero bLength in the middle ends the walk instead of looping.
    std::vector<uint8_t> zero = d;
    zero[9 + 37] = 0;
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(AsConfig(zero), AsConfig(zero), 0, 1, -1, -1, -1),
              nullptr);
    EXPECT_NE(USBD_ParseConfigurationDescriptorEx(AsConfig(zero), AsConfig(zero), 0, 0, -1, -1, -1),
              nullptr);
    // A descriptor claiming more bytes than remain is not followed.
    std::vector<uint8_t> longer = d;
    longer[9 + 4 * 37] = 200;
    EXPECT_EQ(
        USBD_ParseConfigurationDescriptorEx(AsConfig(longer), AsConfig(longer), 1, -1, -1, -1, -1),
        nullptr);
    EXPECT_EQ(USBD_ParseDescriptors(longer.data(), static_cast<ULONG>(longer.size()), longer.data(),
                                    USB_INTERFACE_DESCRIPTOR_TYPE),
              reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(longer.data() + 9));
}

TEST(UsbConfigurationRequest, LaysOutOneRecordPerListedInterface)
{
    std::vector<uint8_t> d = usbtest::CameraConfiguration(usbsim::BusSpeed::Full);
    PUSB_CONFIGURATION_DESCRIPTOR c = AsConfig(d);
    USBD_INTERFACE_LIST_ENTRY list[3] = {};
    list[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(c, c, 0, -1, -1, -1, -1);
    list[1].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(c, c, 1, -1, -1, -1, -1);
    auto before = platform::pool::Take();
    PURB urb = USBD_CreateConfigurationRequestEx(c, list);
    ASSERT_NE(urb, nullptr);
    const ULONG expected = 40 + GET_USBD_INTERFACE_SIZE(4) + GET_USBD_INTERFACE_SIZE(0);
    EXPECT_EQ(urb->UrbHeader.Length, expected);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, c);
    ASSERT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
    EXPECT_EQ(list[0].Interface->NumberOfPipes, 4u);
    EXPECT_EQ(list[0].Interface->Length, GET_USBD_INTERFACE_SIZE(4));
    for (ULONG j = 0; j < 4; ++j)
        EXPECT_EQ((&list[0].Interface->Pipes[0] + j)->MaximumTransferSize,
                  ULONG{USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE});
    EXPECT_EQ(reinterpret_cast<uint8_t*>(list[1].Interface),
              reinterpret_cast<uint8_t*>(list[0].Interface) + GET_USBD_INTERFACE_SIZE(4));
    EXPECT_EQ(list[1].Interface->InterfaceNumber, 1);
    EXPECT_EQ(list[1].Interface->NumberOfPipes, 0u);
    // One block from the pool, freed by the caller with the request tag.
    auto diff = platform::pool::Diff(before, platform::pool::Take());
    EXPECT_EQ(diff.byTag[USBD_REQUEST_POOL_TAG].blocksInUse, 1);
    ExFreePoolWithTag(urb, USBD_REQUEST_POOL_TAG);

    USBD_INTERFACE_LIST_ENTRY empty[1] = {};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(c, empty), nullptr);
}

}  // namespace
