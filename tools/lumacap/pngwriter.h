// PNG pictures of what the driver delivers.
#pragma once

#include <cstdint>
#include <cstdio>

namespace lumacap {

// Writes an RGB24 picture as the driver delivers it (rows bottom-up, each
// pixel B, G, R) as an upright 8-bit RGB PNG. False when a write failed.
bool WriteBottomUpBgrPng(std::FILE* file, int width, int height, const uint8_t* pixels);

}  // namespace lumacap
