// Reading a PNG picture (through libpng) as a scene.
#include "emulator/pngimage.h"

#include <png.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace emulator {

// Decodes in two steps: libpng reads the header first, so the size can be checked before memory is
// allocated, then writes converted pixels straight into `out`. Each failure sets `error` and
// returns false.
bool ReadPng(const std::string& path, Image& out, std::string& error)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        error = image.message;
        return false;
    }
    image.format = PNG_FORMAT_RGB;
    if (image.width == 0 || image.height == 0 || image.width > 16384 || image.height > 16384) {
        png_image_free(&image);
        error = "picture size out of range";
        return false;
    }
    out.width = int(image.width);
    out.height = int(image.height);
    // Depends on the format set above: three bytes a pixel without row padding, so 640x480 takes
    // 921,600 bytes.
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
        error = image.message;
        png_image_free(&image);
        return false;
    }
    return true;
}

}  // namespace emulator
