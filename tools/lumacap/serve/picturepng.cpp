// Delivered pictures as PNG files in memory (see picturepng.h).
#include "tools/lumacap/serve/picturepng.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>

#include "tools/lumacap/pngwriter.h"

namespace lumacap::serve {
namespace {

uint8_t Clamp(int v)
{
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// One pixel from Y, Cb, Cr into B, G, R (fixed point, 16 fraction bits).
void YccToBgr(int y, int cb, int cr, uint8_t* bgr)
{
    cb -= 128;
    cr -= 128;
    bgr[0] = Clamp(y + ((116130 * cb + 32768) >> 16));
    bgr[1] = Clamp(y - ((22554 * cb + 46802 * cr - 32768) >> 16));
    bgr[2] = Clamp(y + ((91881 * cr + 32768) >> 16));
}

// The picture as RGB24 the way the driver delivers it (bottom-up B,G,R), so
// that one PNG writer serves every format.
void ToBottomUpBgr(const PictureGeometry& g, const uint8_t* picture, std::vector<uint8_t>* out)
{
    const size_t w = size_t(g.width), h = size_t(g.height);
    out->resize(w * h * 3);
    for (size_t row = 0; row < h; ++row) {
        uint8_t* dst = out->data() + (h - 1 - row) * w * 3;
        for (size_t x = 0; x < w; ++x) {
            int y = 0, cb = 0, cr = 0;
            if (g.format == PictureFormat::I420) {
                const uint8_t* u = picture + w * h;
                const uint8_t* v = u + (w / 2) * (h / 2);
                y = picture[row * w + x];
                cb = u[(row / 2) * (w / 2) + x / 2];
                cr = v[(row / 2) * (w / 2) + x / 2];
            } else {
                const uint8_t* pair = picture + (row * w + (x & ~size_t(1))) * 2;
                y = pair[(x & 1) ? 2 : 0];
                cb = pair[1];
                cr = pair[3];
            }
            YccToBgr(y, cb, cr, dst + 3 * x);
        }
    }
}

}  // namespace

bool PictureToPng(const PictureGeometry& geometry, const uint8_t* picture,
                  std::vector<uint8_t>* png)
{
    std::vector<uint8_t> converted;
    const uint8_t* bgr = picture;
    if (geometry.format != PictureFormat::Rgb24) {
        ToBottomUpBgr(geometry, picture, &converted);
        bgr = converted.data();
    }
    char* buffer = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&buffer, &size);
    if (stream == nullptr) return false;
    const bool written = WriteBottomUpBgrPng(stream, geometry.width, geometry.height, bgr);
    const bool closed = std::fclose(stream) == 0;
    if (written && closed) png->assign(buffer, buffer + size);
    std::free(buffer);
    return written && closed;
}

}  // namespace lumacap::serve
