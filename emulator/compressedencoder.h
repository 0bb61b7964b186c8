// The ASIC's compressed picture path: defect correction, colour processing
// and the block-transform encoder that writes frame type 2.
//
// Stream: byte 0 = 2, byte 1 = quantiser scale Q, byte 2 = frame counter,
// then 60 rows of 40 units (a unit = 16x8 luma pixels as left luma, right
// luma, U and V 8x8 blocks; chroma halved horizontally only). Each block
// carries its 4x4 lowest-frequency coefficients (the ASIC's transform computes
// no more), quantised with the standard JPEG tables scaled by Q/64, coded with
// the standard luminance DC/AC codes whose amplitudes are n+1-bit two's
// complement numbers. Bits are packed most significant first into 16-bit
// big-endian words; every row is padded with 1 bits to a whole word and
// followed by 0xFF, 0xD0 + (row mod 8). DC predictors restart every row.
//
// The picture is sent bottom row first (unit row 0 holds the last eight
// picture rows, each block's rows reversed too) and not mirrored.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace emulator {

struct AsicProcessing {
    uint8_t gain[3] = {64, 64, 64};                     // 0x8014..0x8016, 64 = unity
    int8_t matrix[9] = {32, 0, 0, 0, 32, 0, 0, 0, 32};  // 0x8044..0x804C, rows, 32 = unity
    uint8_t black[3] = {0, 0, 0};                       // 0x8050..0x8052
    int8_t lumaOffset = 0;                              // 0x8191
    uint8_t lumaGain = 64;                              // 0x8192, 64 = unity
    uint8_t saturation = 64;                            // 0x8193, 64 = unity
    uint8_t quantiser = 54;                             // from 0x8163
    // Pixels to correct, in capture coordinates (row, column).
    std::vector<std::pair<int, int>> corrections;
};

// Encodes one 640x480 Bayer frame. `luma`, when not null, receives the
// processed luma (640x480, top row first) that went into the transform.
void EncodeCompressedFrame(const uint8_t* bayer, const AsicProcessing& p, uint8_t frameCounter,
                           std::vector<uint8_t>& out, std::vector<uint8_t>* luma);

// The entropy coder on its own: planes already in stream order (row 0 is the
// first row sent). Y: 640x480 level-shifted samples (-128..127); U, V: 320x480
// signed chroma. For tests and the benchmark.
void EncodePlanes(const int16_t* y, const int16_t* u, const int16_t* v, uint8_t quantiser,
                  uint8_t frameCounter, std::vector<uint8_t>& out);

// Whether the fast form colours rows with AVX2 (where the processor has it,
// the default) or in plain loops; returns the previous setting. For tests.
bool SetCompressedEncoderVectors(bool enabled);

// The plain forms of both (compressedencoderreference.cpp): one pixel and one
// coefficient at a time. They define the stream; the fast forms above give
// the same bytes.
void EncodeCompressedFrameReference(const uint8_t* bayer, const AsicProcessing& p,
                                    uint8_t frameCounter, std::vector<uint8_t>& out,
                                    std::vector<uint8_t>* luma);
void EncodePlanesReference(const int16_t* y, const int16_t* u, const int16_t* v, uint8_t quantiser,
                           uint8_t frameCounter, std::vector<uint8_t>& out);

}  // namespace emulator
