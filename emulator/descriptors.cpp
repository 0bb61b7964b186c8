// The camera's device, configuration and string descriptors, per bus speed and alternate setting.
#include "emulator/descriptors.h"

#include "emulator/camera.h"

namespace emulator {
namespace {

void Interface(std::vector<uint8_t>& d, uint8_t number, uint8_t alt, uint8_t endpoints, uint8_t cls,
               uint8_t subclass)
{
    d.insert(d.end(), {9, 4, number, alt, endpoints, cls, subclass, 0, 0});
}

void Endpoint(std::vector<uint8_t>& d, uint8_t address, uint8_t attributes, uint16_t maxPacket,
              uint8_t interval)
{
    // The leading 7 is the entry's own length, by which a host steps to the next descriptor, so it
    // must match the bytes appended. The packet size goes low byte first.
    d.insert(d.end(),
             {7, 5, address, attributes, uint8_t(maxPacket), uint8_t(maxPacket >> 8), interval});
}

// wMaxPacketSize of the video endpoint: bits 11-12 carry the additional
// transactions per microframe at high speed.
uint16_t VideoMaxPacketField(usbsim::BusSpeed speed, uint8_t alt)
{
    uint32_t bytes = VideoPacketSize(speed, alt);
    if (speed == usbsim::BusSpeed::Full || bytes <= 1024) return uint16_t(bytes);
    uint32_t transactions = (bytes + 1023) / 1024;
    // The field holds the extra transactions, so one is subtracted: 3072 bytes give 3 transactions
    // and 1024 | (2 << 11) = 0x1400.
    return uint16_t(1024 | ((transactions - 1) << 11));
}

}  // namespace

uint32_t VideoPacketSize(usbsim::BusSpeed speed, uint8_t alternateSetting)
{
    static const uint32_t high[4] = {0, 3072, 2048, 1024};
    static const uint32_t full[4] = {0, 1023, 768, 512};
    // Keeps the index inside the four-entry tables; an unknown setting counts as zero bandwidth.
    if (alternateSetting > 3) return 0;
    return speed == usbsim::BusSpeed::High ? high[alternateSetting] : full[alternateSetting];
}

std::vector<uint8_t> BuildDeviceDescriptor(uint16_t idVendor, uint16_t idProduct)
{
    return {18,
            1,
            0x00,
            0x02,
            0xFF,
            0xFF,
            0xFF,
            64,
            uint8_t(idVendor),
            uint8_t(idVendor >> 8),
            uint8_t(idProduct),
            uint8_t(idProduct >> 8),
            0x00,
            0x01,
            1,
            2,
            3,
            1};
}

std::vector<uint8_t> BuildConfigurationDescriptor(usbsim::BusSpeed speed, bool audio)
{
    bool high = speed == usbsim::BusSpeed::High;
    // Bytes 2 and 3 hold the total length, filled in at the end. Byte 4, the interface count, is
    // what ParseEeprom tests against 3 to detect audio.
    std::vector<uint8_t> d = {9, 2, 0, 0, uint8_t(audio ? 3 : 1), 1, 0, 0x80, 250};
    for (uint8_t alt = 0; alt < 4; ++alt) {
        Interface(d, 0, alt, 4, 0xFF, 0xFF);
        Endpoint(d, kVideoEndpoint, 0x05, VideoMaxPacketField(speed, alt), 1);
        Endpoint(d, kStatusEndpoint, 0x02, high ? 512 : 64, 0);
        Endpoint(d, kCommandEndpoint, 0x02, high ? 512 : 64, 0);
        Endpoint(d, kInterruptEndpoint, 0x03, 8, high ? 8 : 10);
    }
    if (audio) {
        Interface(d, 1, 0, 0, 0x01, 0x01);
        Interface(d, 2, 0, 0, 0x01, 0x02);
        Interface(d, 2, 1, 1, 0x01, 0x02);
        // High-speed intervals are exponents: 4 means 2^3 = 8 microframes, the same 1 ms as one
        // full-speed frame.
        Endpoint(d, kAudioEndpoint, 0x05, 64, high ? 4 : 1);
    }
    // Must follow the last append: without audio, 9 + 4 * (9 + 4 * 7) = 157 bytes; audio adds 34,
    // giving 191.
    d[2] = uint8_t(d.size());
    d[3] = uint8_t(d.size() >> 8);
    return d;
}

std::vector<uint8_t> BuildStringDescriptor(const std::u16string& text)
{
    // The length byte covers this two-byte header plus two bytes per UTF-16 unit, so text may have
    // at most 126 units; empty text gives just the header.
    std::vector<uint8_t> d = {uint8_t(2 + 2 * text.size()), 3};
    for (char16_t c : text) {
        d.push_back(uint8_t(c));
        d.push_back(uint8_t(c >> 8));
    }
    return d;
}

}  // namespace emulator
