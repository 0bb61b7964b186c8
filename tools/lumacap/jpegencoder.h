// Baseline JPEG pictures that survive repacking into motion-JPEG frames.
//
// A motion-JPEG frame carries the fixed quantisation tables
// (clipforge::kFixedQuantTables) and no Huffman tables, so its decoder uses
// the standard ones. A picture is therefore encoded with exactly those
// tables: luma with fixed table 0, both chroma planes with fixed table 1,
// the standard Huffman tables, no restart intervals. YUV pictures are encoded
// from their planes at their own sampling (no colour conversion, no chroma
// resampling); RGB24 pictures (bottom-up BGR, as the driver delivers them)
// are converted to YCbCr 4:2:0 and written upright.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/lumacap/capturewriter.h"

namespace lumacap {

class JpegEncoder {
public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // Encodes one picture of `geometry` (its whole size in bytes at
    // `picture`) into `jpeg`. False with `error` set when libjpeg failed.
    bool Encode(const PictureGeometry& geometry, const uint8_t* picture, std::vector<uint8_t>* jpeg,
                std::string* error);

    struct State;  // libjpeg's compressor and buffers (jpegencoder.cpp)

private:
    State* state_;
};

}  // namespace lumacap
