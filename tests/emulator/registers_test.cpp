// The vendor request protocol: register file, sensor bus, EEPROM, firmware
// loader and still button.
#include "emulator/codeimage.h"
#include "emulator/eeprom.h"
#include "tests/emulator/camerafixture.h"

namespace emutest {
namespace {

using usbsim::kUsbdStallPid;
using usbsim::kUsbdSuccess;

TEST(EmulatorRegisters, SpeedBitFollowsTheBusAndIsReadOnly)
{
    for (BusSpeed speed : {BusSpeed::High, BusSpeed::Full}) {
        CameraOptions o;
        o.speed = speed;
        Camera cam(o);
        int expected = speed == BusSpeed::Full ? 0x40 : 0x00;
        EXPECT_EQ(ReadAsic(cam, 0x8140), expected);
        // Bit 2 (audio link) is the driver's to set; bit 6 stays the bus's.
        WriteAsic(cam, 0x8140, uint8_t(0x04 | (expected ^ 0x40)));
        // The write carried the opposite of the bus's bit 6. At high speed 0x44 is written and
        // 0x04 must come back; at full speed 0x04 is written and 0x44 must come back.
        EXPECT_EQ(ReadAsic(cam, 0x8140), expected | 0x04);
    }
}

TEST(EmulatorRegisters, RegisterFileKeepsOneBytePerAddress)
{
    Camera cam;
    const uint16_t addresses[] = {0x0000, 0x0FF9, 0x8001, 0x8163, 0xFFFF};
    // The addresses are all written before any is read back, so two that shared a cell would show.
    // The truncated values differ: 0x01, 0xD0, 0x08, 0xB6 and 0xFA.
    for (uint16_t a : addresses) EXPECT_EQ(WriteAsic(cam, a, uint8_t(a * 7 + 1)), kUsbdSuccess);
    for (uint16_t a : addresses) EXPECT_EQ(ReadAsic(cam, a), uint8_t(a * 7 + 1)) << a;
}

TEST(EmulatorRegisters, MalformedRequestsStall)
{
    Camera cam;
    // Each row breaks one rule of the protocol: direction, length, range, bus address or command
    // number. The EEPROM has 4,096 bytes, so eight bytes from 0x0FFC would run to 0x1003, past the
    // last address 0x0FFF.
    struct Case {
        bool in;
        uint16_t command;
        uint16_t index;
        size_t length;
    } cases[] = {
        {false, 0x14, 0x8000, 1},  // read sent OUT
        {true, 0x13, 0x8000, 1},   // write sent IN
        {false, 0x13, 0x8000, 2},  // register write of two bytes
        {true, 0x12, 0x0000, 9},   // EEPROM read longer than 8
        {true, 0x12, 0x0FFC, 8},   // EEPROM read past the end
        {false, 0x17, 0x0942, 2},  // sensor write to another bus address
        {false, 0x17, 0x09BA, 3},  // sensor write of three bytes
        {false, 0x15, 0x0000, 1001}, {false, 0x16, 0x0000, 1},  // no such command
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> d(c.length, 0x55);
        EXPECT_EQ(Vendor(cam, c.in, c.command, c.index, d).status, kUsbdStallPid)
            << std::hex << c.command << " " << c.index;
    }
    // A standard request for the 18-byte device descriptor. This entry point stalls it as well.
    usbsim::SetupPacket standard{0x80, 6, 0x0100, 0, 18};
    std::vector<uint8_t> d(18);
    EXPECT_EQ(cam.Control(standard, d.data()).status, kUsbdStallPid);
}

TEST(EmulatorRegisters, SensorWritesTakeEightAndSixteenBitValues)
{
    Camera cam;
    // Sensor values travel high byte first. The request's index holds the register in its high
    // byte and the sensor's bus address 0xBA in its low byte.
    std::vector<uint8_t> two = {0x12, 0x34};
    ASSERT_EQ(Vendor(cam, false, 0x17, 0x09BA, two).status, kUsbdSuccess);
    EXPECT_EQ(cam.PeekSensorRegister(0x09), 0x1234);
    std::vector<uint8_t> one = {0x05};
    ASSERT_EQ(Vendor(cam, false, 0x17, 0x35BA, one).status, kUsbdSuccess);
    // A single byte sets the whole register, with the high byte zero.
    EXPECT_EQ(cam.PeekSensorRegister(0x35), 0x0005);
    // Page 1 selected: page-0 registers are out of reach until page 0 returns.
    WriteSensor(cam, 0xF0, 1);
    WriteSensor(cam, 0x09, 0x0077);
    // The write made while page 1 was selected must leave the page-0 register alone. Register 0xF0
    // has to stay reachable from either page, or page 0 could not be selected again.
    EXPECT_EQ(cam.PeekSensorRegister(0x09), 0x1234);
    WriteSensor(cam, 0xF0, 0);
    WriteSensor(cam, 0x09, 0x0077);
    EXPECT_EQ(cam.PeekSensorRegister(0x09), 0x0077);
    // A reset pulse restores the power-on values.
    WriteSensor(cam, 0x0D, 1);
    WriteSensor(cam, 0x0D, 0);
    // Shows that the pulse replaced the 0x0077 written just before.
    EXPECT_EQ(cam.PeekSensorRegister(0x09), 0x01F4);
}

TEST(EmulatorRegisters, EepromReadsWritesAndKeepsTheImage)
{
    Camera cam;
    std::vector<uint8_t> header(8);
    ASSERT_EQ(Vendor(cam, true, 0x12, 0, header).status, kUsbdSuccess);
    EXPECT_EQ(header[0], 0x03);
    EXPECT_EQ(header[1], 0x56);
    EXPECT_EQ(header[2], 0xAA);
    EXPECT_EQ(header[3], 0x55);
    std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
    // Five bytes from 0x0FFB end exactly at the last address, 0x0FFF, so this is the highest start
    // that a write of this length can have.
    ASSERT_EQ(Vendor(cam, false, 0x11, 0x0FFB, bytes).status, kUsbdSuccess);
    std::vector<uint8_t> back(5);
    ASSERT_EQ(Vendor(cam, true, 0x12, 0x0FFB, back).status, kUsbdSuccess);
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(cam.EepromContents()[0x0FFF], 5);
}

TEST(EmulatorEeprom, LayoutAsTheDriverReadsIt)
{
    auto image = emulator::DefaultEeprom();
    ASSERT_EQ(image.size(), 4096u);
    // Reads a 16-bit word, low byte first. The words at 4, 12, 14 and 16 are offsets of
    // descriptors elsewhere in the image.
    auto at = [&](size_t o) { return size_t(image[o] | image[o + 1] << 8); };
    size_t dev = at(4);
    // A USB descriptor starts with its length and then its type: 18 and 1 for the device, type 2
    // for a configuration, type 3 for a string. Byte 4 of a configuration is its number of
    // interfaces.
    EXPECT_EQ(image[dev], 18);
    EXPECT_EQ(image[dev + 1], 1);
    EXPECT_EQ(image[at(14) + 1], 2);
    EXPECT_EQ(image[at(14) + 4], 3);  // audio interfaces
    EXPECT_EQ(image[at(16) + 4], 3);
    size_t str = at(12);
    EXPECT_EQ(image[str + 1], 3);
    std::u16string name;
    // Characters are UTF-16, low byte first, after the two descriptor header bytes. The loop ends
    // at a zero character or after 14 characters, enough for the 12 of the expected name.
    for (size_t i = 2; i + 1 < 30 && (image[str + i] | image[str + i + 1]); i += 2)
        name.push_back(char16_t(image[str + i] | image[str + i + 1] << 8));
    EXPECT_EQ(name, u"V7300 Camera");
    auto facts = emulator::ParseEeprom(image);
    EXPECT_EQ(facts.defects, (std::vector<uint32_t>{1000, 20000, 150000, 307199}));

    // Thirty entries of three bytes take 90 bytes, so the list runs from 0x01F4 to 0x024D and
    // parsing has to carry on across the page boundary.
    auto crossing = emulator::PageCrossingEeprom(30);
    EXPECT_EQ(crossing[10] | crossing[11] << 8, 0x01F0);
    auto cf = emulator::ParseEeprom(crossing);
    ASSERT_EQ(cf.defects.size(), 30u);
    // The list's last entry ends at 0x01F4 + 90 - 1, past the page at 0x0200.
    EXPECT_GT(0x01F4 + 90 - 1, 0x0200);

    emulator::EepromLayout bad;
    bad.signature = false;
    auto unsigned_ = emulator::BuildEeprom(bad);
    // Clearing the signature flag changes this byte from 0x55 to 0x54, and the parser must then
    // report the signature as absent.
    EXPECT_EQ(unsigned_[3], 0x54);
    EXPECT_FALSE(emulator::ParseEeprom(unsigned_).signature);
}

// Downloads `image` in 1,000-byte chunks; returns the start request's status.
usbsim::UsbdStatus Download(Camera& cam, const std::vector<uint8_t>& image,
                            size_t skipChunk = SIZE_MAX)
{
    // The byte offset is sent as the request's 16-bit index, so an image must stay below 64 KiB. A
    // skipped chunk leaves a gap, since the chunks after it keep their own offsets.
    for (size_t off = 0, n = 0; off < image.size(); off += 1000, ++n) {
        if (n == skipChunk) continue;
        // The last chunk is cut to what remains, so the end iterator does not pass the end of the
        // image.
        std::vector<uint8_t> chunk(image.begin() + off,
                                   image.begin() + std::min(image.size(), off + 1000));
        EXPECT_EQ(Vendor(cam, false, 0x15, uint16_t(off), chunk).status, kUsbdSuccess);
    }
    std::vector<uint8_t> start = {0};
    // The start request is sent even after a skipped chunk or an empty image. Chunks are accepted
    // whatever they contain, and the verdict on the image comes from this status.
    return Vendor(cam, false, 0x10, 0, start).status;
}

TEST(EmulatorFirmware, RunsOnlyAValidCompleteImage)
{
    auto good = emulator::StandardCodeImage(true);
    auto corrupt = good;
    // Flips a single bit well inside the image, so the header alone cannot reveal the damage.
    corrupt[3000] ^= 0x01;
    auto badMagic = good;
    badMagic[0] = 'X';
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        size_t skip;
        bool runs;
    } cases[] = {
        {"valid", good, SIZE_MAX, true},
        {"flipped bit", corrupt, SIZE_MAX, false},
        {"bad magic", badMagic, SIZE_MAX, false},
        {"missing chunk", good, 2, false},
        {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1), SIZE_MAX, false},
        {"nothing", {}, SIZE_MAX, false},
    };
    // A fresh camera for each case keeps an earlier good image from making a bad one appear to
    // run. The start status, bit 0x10 of 0x8170 and FirmwareRunning must agree.
    for (const Case& c : cases) {
        Camera cam;
        EXPECT_EQ(ReadAsic(cam, 0x8170) & 0x10, 0) << c.name;
        auto status = Download(cam, c.image, c.skip);
        EXPECT_EQ(status == kUsbdSuccess, c.runs) << c.name;
        EXPECT_EQ((ReadAsic(cam, 0x8170) & 0x10) != 0, c.runs) << c.name;
        EXPECT_EQ(cam.FirmwareRunning(), c.runs) << c.name;
    }
    CameraOptions warm;
    warm.firmwareRunning = true;
    Camera cam(warm);
    EXPECT_EQ(ReadAsic(cam, 0x8170) & 0x10, 0x10);
    // Writing zero must not clear the running bit, because it reports the firmware's state and is
    // not plain storage.
    WriteAsic(cam, 0x8170, 0x00);
    EXPECT_EQ(ReadAsic(cam, 0x8170) & 0x10, 0x10);
}

TEST(EmulatorButton, EveryWiringReportsAPress)
{
    // Wiring 0 pulls bit 3 low while the button is pressed and wiring 2 raises it. With wiring 1
    // the bit stays high either way, so the press shows only in the latch at 0x0FFC.
    struct Case {
        int snapshotPos;
        int idleBit;
        int pressedBit;
    } cases[] = {{0, 0x08, 0x00}, {1, 0x08, 0x08}, {2, 0x00, 0x08}};
    for (const Case& c : cases) {
        CameraOptions o;
        o.snapshotPos = c.snapshotPos;
        o.buttonHoldMs = 50;  // 400 microframes
        Camera cam(o);
        FakePort port;
        cam.Attach(&port);
        port.now = 1000;
        EXPECT_EQ(ReadAsic(cam, 0x8175) & 0x08, c.idleBit) << c.snapshotPos;
        EXPECT_EQ(ReadAsic(cam, 0x0FFC), 0);
        cam.PressButtonAtInterval(2000);
        // One interval before the press nothing may show yet; the press takes effect at exactly
        // 2000.
        port.now = 1999;
        EXPECT_EQ(ReadAsic(cam, 0x0FFC), 0);
        port.now = 2000;
        EXPECT_EQ(ReadAsic(cam, 0x8175) & 0x08, c.pressedBit) << c.snapshotPos;
        EXPECT_EQ(ReadAsic(cam, 0x0FFC), 1);
        // The hold covers intervals 2000 to 2399, so at 2400 the level is already idle again.
        port.now = 2400;
        EXPECT_EQ(ReadAsic(cam, 0x8175) & 0x08, c.idleBit) << c.snapshotPos;
        // The latch holds until written with 0; other bits of 0x8175 are plain.
        EXPECT_EQ(ReadAsic(cam, 0x0FFC), 1);
        WriteAsic(cam, 0x0FFC, 0);
        EXPECT_EQ(ReadAsic(cam, 0x0FFC), 0);
        WriteAsic(cam, 0x8175, 0x20);
        // The written 0x20 is kept, but bit 3 still comes from the button although it was written
        // as 0.
        EXPECT_EQ(ReadAsic(cam, 0x8175), 0x20 | c.idleBit);
    }
}

}  // namespace
}  // namespace emutest
