// Decoder of the ASIC's compressed frame stream.
//
// A frame is byte 0 = frame type (2), byte 1 = quantiser scale Q, byte 2
// unused, then the coded picture: 60 rows of 40 units, a unit being 16x8 luma
// pixels coded as four 8x8 blocks (left luma, right luma, U, V; chroma halved
// horizontally only). Bits are read most significant first from big-endian
// 16-bit words; after every row, padded to a whole word, stand the bytes 0xFF
// and 0xD0..0xD7. Only the 4x4 lowest-frequency coefficients of each block are
// transformed.
//
// The decoder never reads outside [Frame, Frame + FrameLength): every byte it
// wants beyond the end reads as 0xFF, which is also what the library's own
// 0xFF fill makes a short frame read, so a cut frame fails its next
// restart-marker check. Nothing is allocated; the only memory written is the
// three planes, the DC record in Scratch and, on success, the statistics.
//
// Called on the frame thread at PASSIVE_LEVEL; keeps no state between calls.
#pragma once

#include "driver/imagelib/framestatistics.h"
#include "platform/kernel/ntbase.h"

enum CompressedDecodeSize {
    // 640x480 luma, 320x240 chroma.
    CompressedDecodeFullSize = 1,
    // 320x240 luma, 160x120 chroma.
    CompressedDecodeHalfSize = 2,
};

#define COMPRESSED_UNIT_ROWS 60
#define COMPRESSED_UNITS_PER_ROW 40
#define COMPRESSED_LUMA_BLOCKS 4800
#define COMPRESSED_CHROMA_BLOCKS 2400
// Offsets (in entries) of the three arrays of the DC record and its size.
#define COMPRESSED_DC_RECORD_LUMA 0
#define COMPRESSED_DC_RECORD_U 4800
#define COMPRESSED_DC_RECORD_V 9600
#define COMPRESSED_DC_RECORD_ENTRIES 14400
// Offset of the coded data in a frame.
#define COMPRESSED_FRAME_HEADER_LENGTH 3

// Decodes one frame into the planes.
//
//   Size         full or half size, as above.
//   YPlane       luma plane (stride = width): tone-mapped values 0..255.
//   UPlane,      chroma planes (stride = width / 2): signed values without
//   VPlane       offset, scaled by the chroma gains.
//   Frame        the frame from byte 0 (the type byte is not checked here).
//   FrameLength  bytes of the frame that may be read.
//   Statistics   rewritten from the DC record only on success.
//   Scratch      COMPRESSED_DC_RECORD_ENTRIES 16-bit entries for the DC record:
//                the dequantised DC of every block, luma blocks in raster order
//                first, then U and V in unit raster order.
//   Hue, SaturationFactor
//                give the chroma gains: h = Hue % 11, U gain = S * h / 5,
//                V gain = S * (10 - h) / 5.
//   ToneTable    256 entries mapping luma.
//
// Returns 1 when every row ended with a restart marker, 0 at the first row
// that did not (the planes are then partly written and the statistics kept).
// Code errors inside a block end that block only.
LONG DecodeCompressedFrame(CompressedDecodeSize Size, SHORT* YPlane, SHORT* UPlane, SHORT* VPlane,
                           const UCHAR* Frame, ULONG FrameLength, FrameStatistics* Statistics,
                           SHORT* Scratch, LONG Hue, LONG SaturationFactor, const UCHAR* ToneTable);

// The same decoder with the inverse transform and the placement done for two
// blocks at once in 32-byte registers (the two luma blocks of a unit, and U
// with V). Only for processors with AVX2 (the AVX2 level's routine record),
// and in kernel mode only inside a save of the extended processor state.
// Same contract and results as DecodeCompressedFrame.
LONG DecodeCompressedFrameAvx2(CompressedDecodeSize Size, SHORT* YPlane, SHORT* UPlane,
                               SHORT* VPlane, const UCHAR* Frame, ULONG FrameLength,
                               FrameStatistics* Statistics, SHORT* Scratch, LONG Hue,
                               LONG SaturationFactor, const UCHAR* ToneTable);

// The plain form of the same decoder: bit-by-bit code matching against the
// canonical tables, a 16-bit word reader, all 64 values of every block and the
// transform written out as stated. Same contract and results as
// DecodeCompressedFrame, byte for byte; kept as the reference the fast
// decoder is tested against.
LONG DecodeCompressedFrameReference(CompressedDecodeSize Size, SHORT* YPlane, SHORT* UPlane,
                                    SHORT* VPlane, const UCHAR* Frame, ULONG FrameLength,
                                    FrameStatistics* Statistics, SHORT* Scratch, LONG Hue,
                                    LONG SaturationFactor, const UCHAR* ToneTable);

// Quantisation tables of a frame with scale Q, in zig-zag order:
// table[k] = max(1, (Q * T[z(k)] + 32) >> 6) with T the standard luminance or
// chrominance table. Q = 64 gives the standard tables.
VOID BuildCompressedQuantTables(LONG Scale, USHORT* LumaTable, USHORT* ChromaTable);

// An n-bit two's-complement amplitude (first bit is the sign); 0 bits give 0.
// Bits holds the n bits in its low end. n = 0..31.
LONG CompressedAmplitude(ULONG Bits, LONG BitCount);

// The zone statistics of a decoded frame from its DC record (Scratch above):
// zone luma = clamp(sum of its 300 luma DC / 2400 + 128, 0, 255), zone U and V
// = sum of its 150 chroma DC / 1200; then the derived means.
VOID ComputeCompressedFrameStatistics(const SHORT* DcRecord, FrameStatistics* Statistics);
