// Building and parsing the EEPROM image: header, descriptors, identity block, defect list.
#include "emulator/eeprom.h"

#include "emulator/camera.h"
#include "emulator/descriptors.h"

namespace emulator {
namespace {

void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x)
{
    v[at] = uint8_t(x);
    v[at + 1] = uint8_t(x >> 8);
}

uint16_t Get16(const std::vector<uint8_t>& v, size_t at)
{
    return uint16_t(v[at] | v[at + 1] << 8);
}

void Copy(std::vector<uint8_t>& image, size_t at, const std::vector<uint8_t>& bytes)
{
    for (size_t i = 0; i < bytes.size() && at + i < image.size(); ++i) image[at + i] = bytes[i];
}

}  // namespace

std::vector<uint8_t> BuildEeprom(const EepromLayout& layout)
{
    std::vector<uint8_t> image(kEepromSize, 0xFF);
    if (layout.signature) {
        image[0] = 0x03;
        image[1] = 0x56;
        image[2] = 0xAA;
        image[3] = 0x55;
    } else {
        image[0] = 0x03;
        image[1] = 0x56;
        image[2] = 0xAA;
        image[3] = 0x54;
    }
    Put16(image, 4, kEepromDeviceDescriptor);
    // Bytes 6..9: layout revision 1, then the sensor's bus address and two
    // reserved bytes. The driver does not read them.
    image[6] = 0x01;
    image[7] = kSensorBusAddress;
    image[8] = image[9] = 0;
    Put16(image, 10, layout.defects.empty() ? 0 : layout.defectListAddress);
    Put16(image, 12, kEepromString);
    Put16(image, 14, kEepromHighSpeedConfig);
    Put16(image, 16, kEepromFullSpeedConfig);
    for (int i = 18; i < 24; ++i) image[i] = 0;

    Copy(image, kEepromDeviceDescriptor, BuildDeviceDescriptor(layout.idVendor, layout.idProduct));
    // Identity block, 20 bytes after the device descriptor: 8 serial number
    // characters, manufacturing date as BCD yyyy mm dd, sensor revision, and
    // six reserved bytes.
    std::vector<uint8_t> identity(18, 0);
    for (size_t i = 0; i < 8 && i < layout.serial.size(); ++i)
        identity[i] = uint8_t(layout.serial[i]);
    identity[8] = 0x20;
    identity[9] = 0x06;
    identity[10] = 0x03;
    identity[11] = 0x29;
    identity[12] = 0x03;
    identity[13] = 0x60;
    Copy(image, kEepromDeviceDescriptor + 20, identity);
    // The name is read as 30 bytes: zero what the string leaves of them.
    std::fill(image.begin() + kEepromString, image.begin() + kEepromString + 32, 0);
    Copy(image, kEepromString, BuildStringDescriptor(layout.name));
    auto hs = BuildConfigurationDescriptor(usbsim::BusSpeed::High, layout.audioInterfaces);
    auto fs = BuildConfigurationDescriptor(usbsim::BusSpeed::Full, layout.audioInterfaces);
    Copy(image, kEepromHighSpeedConfig, std::vector<uint8_t>(hs.begin(), hs.begin() + 9));
    Copy(image, kEepromFullSpeedConfig, std::vector<uint8_t>(fs.begin(), fs.begin() + 9));

    if (!layout.defects.empty()) {
        size_t at = layout.defectListAddress;
        uint32_t count = uint32_t(layout.defects.size());
        for (int i = 0; i < 4; ++i) image[at + i] = uint8_t(count >> (8 * i));
        for (size_t i = 0; i < layout.defects.size(); ++i) {
            size_t e = at + 4 + 3 * i;
            if (e + 2 >= image.size()) break;
            image[e] = uint8_t(layout.defects[i]);
            image[e + 1] = uint8_t(layout.defects[i] >> 8);
            image[e + 2] = uint8_t(layout.defects[i] >> 16);
        }
    }
    return image;
}

std::vector<uint8_t> DefaultEeprom()
{
    return BuildEeprom({});
}

std::vector<uint8_t> PageCrossingEeprom(uint32_t count)
{
    EepromLayout layout;
    layout.defectListAddress = 0x01F0;
    layout.defects.clear();
    for (uint32_t i = 0; i < count; ++i)
        layout.defects.push_back(640 * (10 + 15 * i) + 37 + 19 * i);
    return BuildEeprom(layout);
}

EepromFacts ParseEeprom(const std::vector<uint8_t>& image)
{
    EepromFacts facts;
    if (image.size() < kEepromSize) return facts;
    facts.signature = image[0] == 0x03 && image[1] == 0x56 && image[2] == 0xAA && image[3] == 0x55;
    if (!facts.signature) return facts;
    // The ASIC boots with the high-speed header's interface count; both
    // headers of a consistent image agree.
    uint16_t config = Get16(image, 14);
    if (config + 9u <= kEepromSize) facts.audioInterfaces = image[config + 4] == 3;
    uint16_t list = Get16(image, 10);
    if (list != 0 && list + 4u <= kEepromSize) {
        uint32_t count = image[list] | image[list + 1] << 8 | image[list + 2] << 16 |
                         uint32_t(image[list + 3]) << 24;
        if (count >= 1 && count <= 256 && list + 4u + 3u * count <= kEepromSize)
            for (uint32_t i = 0; i < count; ++i) {
                size_t e = list + 4 + 3 * i;
                facts.defects.push_back(image[e] | image[e + 1] << 8 | image[e + 2] << 16);
            }
    }
    return facts;
}

}  // namespace emulator
