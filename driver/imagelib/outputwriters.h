// Output writers: the last stage of every frame. Each writer turns the
// intermediate planes (luma w x h, chroma w/2 x h/2, 16-bit signed samples,
// stride = width) into the caller's picture buffer in one byte format and one
// geometry:
//
//   format 1  24-bit RGB, bytes B, G, R per pixel, rows of 3w bytes:
//             B = clamp(Y + ((1815 U) >> 10) + 24)
//             G = clamp(Y - ((352 U + 731 V) >> 10) + 24)
//             R = clamp(Y + ((1436 V) >> 10) + 24)
//   format 2  planar 4:2:0: w*h Y bytes, then w/2*h/2 U, then w/2*h/2 V;
//             Y byte = clamp(Y + 24), U/V byte = clamp(U/V + 128)
//   format 3  packed 4:2:2: Y0 U Y1 V per pixel pair, rows of 2w bytes; both
//             rows of a 2x2 block carry the same U and V
//
// (clamps to 0..255, shifts arithmetic). Geometry: normal, mirror (pixels of
// a row reversed), flip (rows reversed), turn (both), applied alike to every
// plane written; a mirrored packed row keeps Y0 U Y1 V and swaps the two luma
// samples of each pair.
//
// Width and height are even. The writers read only the planes and write only
// the buffer (3w*h, 1.5w*h or 2w*h bytes); they allocate nothing and may run
// at any IRQL.
#pragma once

#include "platform/kernel/ntbase.h"

typedef VOID PictureWriterFn(PUCHAR Buffer, const SHORT* YPlane, const SHORT* UPlane,
                             const SHORT* VPlane, LONG Width, LONG Height);

// The same writer for the chroma rows FirstChromaRow .. EndChromaRow - 1
// only (luma rows twice those), into the places of the whole picture: the
// pipeline writes band by band while the band's planes are in cache. Every
// row comes out as the whole-picture writer makes it.
typedef VOID PictureRowsWriterFn(PUCHAR Buffer, const SHORT* YPlane, const SHORT* UPlane,
                                 const SHORT* VPlane, LONG Width, LONG Height, LONG FirstChromaRow,
                                 LONG EndChromaRow);

enum PictureGeometry {
    PictureGeometryNormal = 0,
    PictureGeometryMirror = 1,
    PictureGeometryFlip = 2,
    PictureGeometryTurn = 3,
};

// The writer of a format code (1..3) and geometry; null for another format.
PictureWriterFn* PictureWriterFor(LONG OutputFormat, PictureGeometry Geometry);

// The plain per-2x2-block writer of the same format and geometry, kept as the
// reference the fast writers are tested against.
PictureWriterFn* ReferencePictureWriterFor(LONG OutputFormat, PictureGeometry Geometry);

// The geometry a conversion path (1 raw, 2 compressed), format code and
// orientation (custom control Setting2, 0..3) select:
//
//   compressed, format 1        normal mirror flip   turn
//   compressed, formats 2 and 3 flip   turn   normal mirror
//   raw, format 1               flip   turn   normal mirror
//   raw, formats 2 and 3        normal mirror flip   turn
//
// Returns false for another orientation or format code: nothing is written
// then (the frame still counts as converted).
bool SelectPictureGeometry(LONG Path, LONG OutputFormat, LONG Orientation,
                           PictureGeometry* Geometry);

// The writer for a path, format and orientation, or null (write nothing).
PictureWriterFn* SelectPictureWriter(LONG Path, LONG OutputFormat, LONG Orientation);

// Bytes a picture of the format takes (0 for another format).
ULONG PictureByteCount(LONG OutputFormat, LONG Width, LONG Height);

// The vector writer of a format and geometry at one vector level
// (ImgLibSimdLevel; AVX2 has its own writers, simd/outputwriters.cpp), or
// null when the level has none.
PictureWriterFn* VectorPictureWriterFor(int Level, LONG OutputFormat, PictureGeometry Geometry);

// The writer of one level: the plain writers at ImgLibSimdScalar, the
// row-wise 16-byte writers at ImgLibSimdVector128, the AVX2 ones above it.
// PictureWriterFor is this at the library's active level (routines.cpp); the
// pipeline uses the level its context chose at ImgLibSetFormat.
PictureWriterFn* PictureWriterAtLevel(int Level, LONG OutputFormat, PictureGeometry Geometry);

// The band writers of the same formats, geometries and levels.
PictureRowsWriterFn* PictureRowsWriterAtLevel(int Level, LONG OutputFormat,
                                              PictureGeometry Geometry);
PictureRowsWriterFn* ReferencePictureRowsWriterFor(LONG OutputFormat, PictureGeometry Geometry);
PictureRowsWriterFn* VectorPictureRowsWriterFor(int Level, LONG OutputFormat,
                                                PictureGeometry Geometry);
