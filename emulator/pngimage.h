// Scenes from PNG pictures (any size; the camera scales them to 640x480).
#pragma once

#include <string>

#include "emulator/scene.h"

namespace emulator {

// Reads a PNG file as 8-bit RGB (grey, palette, alpha and 16-bit pictures are
// converted; alpha is dropped). False with `error` set when it cannot.
bool ReadPng(const std::string& path, Image& out, std::string& error);

}  // namespace emulator
