// What the camera looks at: a 640x480 RGB picture of reflectances (0..255).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emulator {

constexpr int kSensorWidth = 640;
constexpr int kSensorHeight = 480;

// Interleaved R, G, B bytes, row by row from the top.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

// Built-in scenes:
//   "orientation"  asymmetric: a red block top left, a green bar along the
//                  top, a blue block bottom right, a white "L" on grey; no
//                  flip or mirror of it looks the same
//   "colour-bars"  eight vertical bars, white to black
//   "gradient"     horizontal grey ramp, vertical colour ramp
//   "grey"         flat 50 % grey
//   "checker"      32-pixel black and white squares
//   "natural"      smooth shapes and texture, like an ordinary room
const std::vector<std::string>& SceneNames();
// False for an unknown name.
bool RenderScene(const std::string& name, Image& out);
// Nearest-neighbour scaling to 640x480 (for pictures of another size).
Image ScaleToSensor(const Image& in);

}  // namespace emulator
