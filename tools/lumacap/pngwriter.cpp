// PNG pictures with libpng (see pngwriter.h).
#include "tools/lumacap/pngwriter.h"

#include <png.h>

#include <csetjmp>
#include <vector>

namespace lumacap {

bool WriteBottomUpBgrPng(std::FILE* file, int width, int height, const uint8_t* pixels)
{
    // With no error callbacks given, libpng's default handler reports a failure by longjmp to the
    // setjmp below.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // The upright RGB row being written; libpng jumps back here on failure.
    std::vector<png_byte> row(static_cast<size_t>(width) * 3);
    // setjmp returns 0 at first and nonzero when a later libpng call fails. `row` is built before
    // it, so this return still destroys it normally.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Rows are read as packed, without padding: a width of 5 means 15 bytes a row.
    const size_t stride = static_cast<size_t>(width) * 3;
    for (int y = 0; y < height; ++y) {
        // Output row 0 comes from the last stored row; with a height of 480 that is row 479.
        const uint8_t* source = pixels + static_cast<size_t>(height - 1 - y) * stride;
        for (int x = 0; x < width; ++x) {
            row[3 * x + 0] = source[3 * x + 2];
            row[3 * x + 1] = source[3 * x + 1];
            row[3 * x + 2] = source[3 * x + 0];
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    // Frees libpng's structures; `file` stays open for the caller.
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace lumacap
