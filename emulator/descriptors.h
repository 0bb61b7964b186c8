// The camera's USB descriptors.
//
// Interface 0 (vendor class) has four alternate settings that all declare the
// same four endpoints in the same order, so the pipe table built from setting
// 0 stays valid in every setting:
//   pipe 0  0x81 isochronous IN   the picture stream (0 bytes in setting 0)
//   pipe 1  0x82 bulk IN          status, never sends
//   pipe 2  0x03 bulk OUT         command sink (an OUT pipe, so the shared
//                                 data-pipe role the driver gives it is void)
//   pipe 3  0x84 interrupt IN     8 bytes, never sends
// Video packet sizes: high speed 0, 3x1024, 2x1024, 1x1024 bytes per
// microframe; full speed 0, 1023, 768, 512 bytes per frame.
// With audio, interface 1 (audio control, no endpoints) and interface 2 (audio
// streaming: setting 0 empty, setting 1 one isochronous IN endpoint) follow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/usb/devicemodel.h"

namespace emulator {

std::vector<uint8_t> BuildDeviceDescriptor(uint16_t idVendor, uint16_t idProduct);
std::vector<uint8_t> BuildConfigurationDescriptor(usbsim::BusSpeed speed, bool audio);
std::vector<uint8_t> BuildStringDescriptor(const std::u16string& text);

}  // namespace emulator
