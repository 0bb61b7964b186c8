// Fixed-ratio resampling of the half-size planes (luma 320x240, chroma
// 160x120) into the output sizes 352x288, 176x144 and 160x120. Integer
// weights and shifts only, no rounding; every routine reads one plane and
// writes another (source and destination never overlap).
#pragma once

#include "platform/kernel/ntbase.h"

// Source windows of the 352x288 and 176x144 outputs: 264x216 luma samples
// from column 28, row 12 of the 320x240 plane; 132x108 chroma samples from
// column 14, row 6 of the 160x120 planes. A window is cut into groups of 3x3
// source samples.
#define IMGLIB_LUMA_WINDOW_COLUMN 28
#define IMGLIB_LUMA_WINDOW_ROW 12
#define IMGLIB_LUMA_WINDOW_GROUPS_X 88
#define IMGLIB_LUMA_WINDOW_GROUPS_Y 72
#define IMGLIB_CHROMA_WINDOW_COLUMN 14
#define IMGLIB_CHROMA_WINDOW_ROW 6
#define IMGLIB_CHROMA_WINDOW_GROUPS_X 44
#define IMGLIB_CHROMA_WINDOW_GROUPS_Y 36

// Every 3x3 group of the window starting at (Column, Row) of Source (row
// stride SourceStride) becomes 4x4 samples of Destination (stride 4 *
// GroupsX). The group's fourth sample along an axis is the first of the next
// group, so the source must extend one sample past the window.
VOID UpscaleWindow(const SHORT* Source, LONG SourceStride, LONG Column, LONG Row, LONG GroupsX,
                   LONG GroupsY, SHORT* Destination);

// As UpscaleWindow, then every 2x2 quadrant of a group's 16 values is summed
// and shifted right by 2: each group gives 2x2 samples (stride 2 * GroupsX).
VOID ReduceWindow(const SHORT* Source, LONG SourceStride, LONG Column, LONG Row, LONG GroupsX,
                  LONG GroupsY, SHORT* Destination);

// Every output sample is the sum of the 2x2 source samples it covers shifted
// right by 2 (SourceWidth x SourceHeight -> half of each).
VOID HalvePlane(const SHORT* Source, LONG SourceWidth, LONG SourceHeight, SHORT* Destination);

typedef VOID WindowResampleFn(const SHORT* Source, LONG SourceStride, LONG Column, LONG Row,
                              LONG GroupsX, LONG GroupsY, SHORT* Destination);

// The three plane-set conversions of the pipeline: half-size planes (luma
// 320x240, chroma 160x120) into 352x288, 176x144 or 160x120 planes. The
// first two take the window routine to use (the pipeline's, chosen with its
// context); the overloads without it use UpscaleWindow and ReduceWindow.
VOID UpscaleTo352x288(WindowResampleFn* Upscale, const SHORT* SourceY, const SHORT* SourceU,
                      const SHORT* SourceV, SHORT* DestY, SHORT* DestU, SHORT* DestV);
VOID ReduceTo176x144(WindowResampleFn* Reduce, const SHORT* SourceY, const SHORT* SourceU,
                     const SHORT* SourceV, SHORT* DestY, SHORT* DestU, SHORT* DestV);
VOID UpscaleTo352x288(const SHORT* SourceY, const SHORT* SourceU, const SHORT* SourceV,
                      SHORT* DestY, SHORT* DestU, SHORT* DestV);
VOID ReduceTo176x144(const SHORT* SourceY, const SHORT* SourceU, const SHORT* SourceV, SHORT* DestY,
                     SHORT* DestU, SHORT* DestV);
VOID HalveTo160x120(const SHORT* SourceY, const SHORT* SourceU, const SHORT* SourceV, SHORT* DestY,
                    SHORT* DestU, SHORT* DestV);

// The plain per-output forms (they define the results) and the separable
// forms (resamplefast.cpp) that give the same samples with less work;
// UpscaleWindow and ReduceWindow run the separable ones unless the library
// is held at ImgLibSimdScalar (routines.cpp).
VOID UpscaleWindowReference(const SHORT* Source, LONG SourceStride, LONG Column, LONG Row,
                            LONG GroupsX, LONG GroupsY, SHORT* Destination);
VOID ReduceWindowReference(const SHORT* Source, LONG SourceStride, LONG Column, LONG Row,
                           LONG GroupsX, LONG GroupsY, SHORT* Destination);
VOID UpscaleWindowFast(const SHORT* Source, LONG SourceStride, LONG Column, LONG Row, LONG GroupsX,
                       LONG GroupsY, SHORT* Destination);
VOID ReduceWindowFast(const SHORT* Source, LONG SourceStride, LONG Column, LONG Row, LONG GroupsX,
                      LONG GroupsY, SHORT* Destination);
