// The built-in scenes and the scaling of a picture to the sensor's 640x480.
#include "emulator/scene.h"

#include <algorithm>
#include <cmath>

namespace emulator {
namespace {

// Paints the half-open rectangle [x0, x1) by [y0, y1), cut to the picture, so one that is empty or
// lies outside draws nothing. The buffer must already have its full size.
void Fill(Image& img, int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b)
{
    for (int y = std::max(0, y0); y < std::min(img.height, y1); ++y)
        for (int x = std::max(0, x0); x < std::min(img.width, x1); ++x) {
            uint8_t* p = &img.rgb[(size_t(y) * img.width + x) * 3];
            p[0] = r;
            p[1] = g;
            p[2] = b;
        }
}

// Sets the size and replaces the buffer, so an Image can be reused. The painters below call it
// first because they write pixels by index and never grow the buffer.
void Blank(Image& img, uint8_t r, uint8_t g, uint8_t b)
{
    img.width = kSensorWidth;
    img.height = kSensorHeight;
    img.rgb.assign(size_t(kSensorWidth) * kSensorHeight * 3, 0);
    Fill(img, 0, 0, kSensorWidth, kSensorHeight, r, g, b);
}

// The differently coloured rectangles do not overlap, so their order is free; only the two white
// ones share pixels.
void Orientation(Image& img)
{
    Blank(img, 110, 110, 110);
    Fill(img, 0, 0, 200, 150, 200, 40, 40);        // red block, top left
    Fill(img, 220, 0, 640, 40, 40, 180, 60);       // green bar along the top
    Fill(img, 480, 340, 640, 480, 40, 60, 200);    // blue block, bottom right
    Fill(img, 120, 200, 170, 440, 235, 235, 235);  // white "L": the stem...
    Fill(img, 120, 400, 330, 440, 235, 235, 235);  // ...and its foot to the right
    Fill(img, 0, 440, 60, 480, 20, 20, 20);        // dark corner, bottom left
}

void ColourBars(Image& img)
{
    static const uint8_t bars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235},
                                       {16, 235, 16},   {235, 16, 235}, {235, 16, 16},
                                       {16, 16, 235},   {16, 16, 16}};
    Blank(img, 0, 0, 0);
    // Eight bars of 80 pixels fill the 640 columns exactly; the last covers 560 to 639.
    for (int i = 0; i < 8; ++i)
        Fill(img, i * 80, 0, i * 80 + 80, kSensorHeight, bars[i][0], bars[i][1], bars[i][2]);
}

void Gradient(Image& img)
{
    Blank(img, 0, 0, 0);
    for (int y = 0; y < kSensorHeight; ++y)
        for (int x = 0; x < kSensorWidth; ++x) {
            uint8_t* p = &img.rgb[(size_t(y) * kSensorWidth + x) * 3];
            // Runs from 16 at x = 0 to 236 at x = 639. Multiplying before dividing keeps the
            // integer ramp from collapsing to zero.
            int grey = 16 + x * 220 / (kSensorWidth - 1);
            // Runs from -30 in the top row to +30 in the bottom one. Red can thus reach 16 - 30 =
            // -14 or 236 + 30 = 266 and needs the clamp, as does blue; green stays within 16 to
            // 236.
            int tint = y * 60 / (kSensorHeight - 1) - 30;
            p[0] = uint8_t(std::clamp(grey + tint, 0, 255));
            p[1] = uint8_t(grey);
            p[2] = uint8_t(std::clamp(grey - tint, 0, 255));
        }
}

void Checker(Image& img)
{
    Blank(img, 0, 0, 0);
    // Only the light squares are written, starting with the top left one; the dark ones keep the
    // black from Blank.
    for (int y = 0; y < kSensorHeight; ++y)
        for (int x = 0; x < kSensorWidth; ++x)
            if (((x / 32) + (y / 32)) % 2 == 0) {
                uint8_t* p = &img.rgb[(size_t(y) * kSensorWidth + x) * 3];
                p[0] = p[1] = p[2] = 230;
            }
}

void Natural(Image& img)
{
    Blank(img, 0, 0, 0);
    for (int y = 0; y < kSensorHeight; ++y)
        for (int x = 0; x < kSensorWidth; ++x) {
            double fx = x / 640.0, fy = y / 480.0;
            double wall = 120 + 40 * std::sin(fx * 3.1 + fy * 1.7);
            double r = wall + 25 * std::sin(fx * 21) * std::cos(fy * 17);
            double g = wall * 0.95 + 15 * std::cos(fx * 13 + fy * 9);
            double b = wall * 0.8 + 20 * std::sin(fy * 11);
            double dx = fx - 0.62, dy = fy - 0.55;
            // The radius of 0.2 is a fraction of each side: 128 pixels across, 96 down. The shape
            // ends at fy = 0.75, above the table.
            if (dx * dx + dy * dy < 0.04) {  // a round orange object
                r = 210 + 20 * dy * 10;
                g = 120;
                b = 50;
            }
            if (fy > 0.8) {  // a table edge with wood grain
                r = 150 + 30 * std::sin(fx * 90 + std::sin(fy * 40));
                g = 100 + 20 * std::sin(fx * 90);
                b = 60;
            }
            uint8_t* p = &img.rgb[(size_t(y) * kSensorWidth + x) * 3];
            // Clamped before the cast, since converting a double outside the target's range is
            // undefined.
            p[0] = uint8_t(std::clamp(r, 0.0, 255.0));
            p[1] = uint8_t(std::clamp(g, 0.0, 255.0));
            p[2] = uint8_t(std::clamp(b, 0.0, 255.0));
        }
}

}  // namespace

// Each name here needs a branch in RenderScene, which compares the strings itself.
const std::vector<std::string>& SceneNames()
{
    static const std::vector<std::string> names = {"orientation", "colour-bars", "gradient",
                                                   "grey",        "checker",     "natural"};
    return names;
}

// An unknown name leaves `out` untouched.
bool RenderScene(const std::string& name, Image& out)
{
    if (name == "orientation")
        Orientation(out);
    else if (name == "colour-bars")
        ColourBars(out);
    else if (name == "gradient")
        Gradient(out);
    else if (name == "grey")
        Blank(out, 128, 128, 128);
    else if (name == "checker")
        Checker(out);
    else if (name == "natural")
        Natural(out);
    else
        return false;
    return true;
}

Image ScaleToSensor(const Image& in)
{
    if (in.width == kSensorWidth && in.height == kSensorHeight) return in;
    Image out;
    Blank(out, 0, 0, 0);
    // An empty picture becomes a black frame; going on would index into pixels that do not exist.
    if (in.width <= 0 || in.height <= 0) return out;
    for (int y = 0; y < kSensorHeight; ++y) {
        // Rounds down, so the result stays below in.height: with height 100, row 479 reads 47900 /
        // 480 = 99. The 64-bit product cannot overflow for large pictures.
        int sy = int(int64_t(y) * in.height / kSensorHeight);
        for (int x = 0; x < kSensorWidth; ++x) {
            int sx = int(int64_t(x) * in.width / kSensorWidth);
            const uint8_t* s = &in.rgb[(size_t(sy) * in.width + sx) * 3];
            uint8_t* d = &out.rgb[(size_t(y) * kSensorWidth + x) * 3];
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
        }
    }
    return out;
}

}  // namespace emulator
