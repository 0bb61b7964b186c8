// The camera's 4,096-byte EEPROM image: a 24-byte header (signature 03 56 AA
// 55, then the addresses of the device descriptor, defect list, name string
// and the two configuration headers), the descriptors, an identity block and
// the list of defective sensor pixels. All numbers little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emulator {

struct EepromLayout {
    bool signature = true;
    bool audioInterfaces = true;  // the configuration headers say 3 interfaces
    uint16_t idVendor = 0x3E27;
    uint16_t idProduct = 0x7300;
    std::u16string name = u"V7300 Camera";
    std::string serial = "EM000001";
    // Defective pixels: index in a 640-wide frame, row by row.
    std::vector<uint32_t> defects = {1000, 20000, 150000, 307199};
    // Where the defect list goes; 0x01F0 with 30 entries crosses a page.
    uint16_t defectListAddress = 0x0100;
};

// Fixed addresses of the image this model writes.
constexpr uint16_t kEepromDeviceDescriptor = 0x0018;
constexpr uint16_t kEepromString = 0x0040;
constexpr uint16_t kEepromHighSpeedConfig = 0x0070;
constexpr uint16_t kEepromFullSpeedConfig = 0x0080;

std::vector<uint8_t> BuildEeprom(const EepromLayout& layout);
std::vector<uint8_t> DefaultEeprom();
// A defect list of `count` entries starting at 0x01F0: its 3-byte entries
// run over the page boundary at 0x0200.
std::vector<uint8_t> PageCrossingEeprom(uint32_t count = 30);

// What the ASIC takes from an image at power-on.
struct EepromFacts {
    bool signature = false;
    bool audioInterfaces = false;
    std::vector<uint32_t> defects;  // empty without a valid list
};
EepromFacts ParseEeprom(const std::vector<uint8_t>& image);

}  // namespace emulator
