// The routines of one vector level, as one record: what the frame pipeline
// calls for every stage that has a plain and a faster form.
//
// The level is chosen once per context, at ImgLibCreate and again at every
// ImgLibSetFormat, from ImgLibActiveSimdLevel (the processor's best level
// unless a test or benchmark forced another); the pipeline then calls
// through the record its context holds and never asks for the level again.
// At ImgLibSimdScalar every slot holds the plain form, the compressed
// decoder's included, so forcing the plain level runs no fast routine at all.
//
// The records are `static const` tables (routines.cpp); any IRQL.
#pragma once

#include "driver/imagelib/bayerreconstruction.h"
#include "driver/imagelib/compresseddecoder.h"
#include "driver/imagelib/imglibsimd.h"
#include "driver/imagelib/outputwriters.h"
#include "driver/imagelib/planefilters.h"
#include "driver/imagelib/resample.h"

// One role type per slot, so a routine whose signature drifts fails to
// compile where its table names it.
typedef LONG CompressedDecoderFn(CompressedDecodeSize Size, SHORT* YPlane, SHORT* UPlane,
                                 SHORT* VPlane, const UCHAR* Frame, ULONG FrameLength,
                                 FrameStatistics* Statistics, SHORT* Scratch, LONG Hue,
                                 LONG SaturationFactor, const UCHAR* ToneTable);
typedef VOID DefectSuppressionFn(UCHAR* Samples, LONG Width, LONG Height, LONG Threshold,
                                 LONG Weight);
typedef LONG BayerReconstructionFn(SHORT* Y, SHORT* U, SHORT* V, const UCHAR* Samples, LONG Width,
                                   LONG Height, FrameStatistics* Statistics, LONG Hue,
                                   LONG SaturationFactor, const UCHAR* ToneTable,
                                   const signed char* ColourMatrix, LONG RedGain, LONG BlueGain);
typedef VOID LumaSharpeningFn(const SHORT* Source, SHORT* Destination, LONG Width, LONG Height,
                              LONG Strength, LONG Threshold, SharpenKernel Kernel);
typedef VOID ChromaSmoothingFn(const SHORT* Source, SHORT* Destination, LONG Width, LONG Height,
                               LONG Weight);
typedef VOID LumaSharpeningRowsFn(const SHORT* Source, SHORT* Destination, LONG Width, LONG Height,
                                  LONG FirstRow, LONG EndRow, LONG Strength, LONG Threshold,
                                  SharpenKernel Kernel);
typedef VOID ChromaSmoothingRowsFn(const SHORT* Source, SHORT* Destination, LONG Width, LONG Height,
                                   LONG FirstRow, LONG EndRow, LONG Weight);
typedef PictureRowsWriterFn* PictureRowsWriterLookupFn(LONG OutputFormat, PictureGeometry Geometry);
// The writer of a format code (1..3) and geometry, or null for another
// format. The geometry follows the orientation control, which may change
// from frame to frame, so the pipeline looks the writer up per frame within
// the level's own writers.
typedef PictureWriterFn* PictureWriterLookupFn(LONG OutputFormat, PictureGeometry Geometry);

struct ImgLibRoutines {
    ImgLibSimdLevel Level;
    CompressedDecoderFn* DecodeCompressedFrame;
    DefectSuppressionFn* SuppressDefects;
    BayerReconstructionFn* ReconstructFull;
    BayerReconstructionFn* ReconstructBinned;
    WindowResampleFn* UpscaleWindow;
    WindowResampleFn* ReduceWindow;
    LumaSharpeningFn* SharpenLuma;
    ChromaSmoothingFn* SmoothChroma;
    PictureWriterLookupFn* PictureWriterFor;
    // The band forms of the last three stages (the raw path runs them band
    // by band while the rows are in cache).
    LumaSharpeningRowsFn* SharpenLumaRows;
    ChromaSmoothingRowsFn* SmoothChromaRows;
    PictureRowsWriterLookupFn* PictureRowsWriterFor;
};

// The record of a level (clamped to the levels this processor runs).
const ImgLibRoutines* ImgLibRoutinesFor(ImgLibSimdLevel Level);
