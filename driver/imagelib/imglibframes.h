// The two conversion paths and what each takes as a raw frame; public, so
// that a tool can say why a frame was dropped.
#pragma once

// Path codes (ImgLibConversionPath, the context's path).
#define IMGLIB_PATH_RAW 1
#define IMGLIB_PATH_COMPRESSED 2

// Length of a raw-path frame: 2-byte header and 640x480 Bayer samples.
#define IMGLIB_RAW_PATH_FRAME_LENGTH 307202
// Frame type byte of a compressed-path frame.
#define IMGLIB_COMPRESSED_FRAME_TYPE 2
