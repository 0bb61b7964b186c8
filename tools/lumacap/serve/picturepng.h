// A delivered picture of any of the capture formats as a PNG in memory, for
// `lumacap serve`'s still button.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/lumacap/capturewriter.h"

namespace lumacap::serve {

// `picture` holds geometry.PictureBytes() bytes as the driver delivers them
// (RGB24 bottom-up B,G,R; I420 planar; YUY2 packed). I420 and YUY2 are
// converted to RGB with the JFIF (full-range BT.601) equations, the ones
// the stream's JPEG encoder assumes. False when libpng failed.
bool PictureToPng(const PictureGeometry& geometry, const uint8_t* picture,
                  std::vector<uint8_t>* png);

}  // namespace lumacap::serve
