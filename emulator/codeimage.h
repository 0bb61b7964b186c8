// The ASIC's code image (the firmware the driver downloads when none runs).
//
// Layout, all numbers little-endian:
//   0   4  magic "LCFW" (0x4C 0x43 0x46 0x57)
//   4   2  format version, 0x0100
//   6   2  header length, 16
//   8   4  body length n (1 .. 65,520)
//   12  4  CRC-32 (IEEE 802.3, reflected, init and final xor 0xFFFFFFFF) of the body
//   16  n  body
// The ASIC starts an image only when every byte of header and body was
// downloaded and both magic and checksum hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emulator {

constexpr uint32_t kCodeImageHeaderLength = 16;

uint32_t Crc32(const uint8_t* data, size_t length);
std::vector<uint8_t> BuildCodeImage(const std::vector<uint8_t>& body);
// The image shipped for each bus speed (deterministic body).
std::vector<uint8_t> StandardCodeImage(bool highSpeed);
// True when `image` (its first `length` bytes) is a complete, intact image.
bool CodeImageValid(const uint8_t* image, size_t length);

}  // namespace emulator
