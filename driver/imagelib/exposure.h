// Exposure tables and the one-shot programming steps that control intake
// triggers (exposure programming and colour-gain restore).
//
// Called from ImgLibProcessFrame at PASSIVE_LEVEL on the frame thread; the
// minidriver serialises all calls for one device, so no locking here.
#pragma once

#include "driver/imagelib/deviceregisters.h"
#include "driver/imagelib/imglibcontext.h"
#include "platform/kernel/ntbase.h"

// One step of the exposure ladder: sensor shutter (rows, register 0x09), gain
// code (register 0x35) and the frame rate the step imposes.
struct ExposureEntry {
    USHORT Shutter;
    UCHAR GainCode;
    UCHAR Rate;
};

struct ExposureTable {
    const ExposureEntry* Entries;
    LONG Count;
};

// Flicker modes (custom control Setting1): 0 off, 1 = 50 Hz, anything else 60 Hz.
#define IMGLIB_FLICKER_OFF 0
#define IMGLIB_FLICKER_50HZ 1
#define IMGLIB_FLICKER_60HZ 2
#define IMGLIB_FLICKER_MODES 3

// Rate columns of each flicker mode's tables.
#define IMGLIB_RATE_COLUMN_30 0
#define IMGLIB_RATE_COLUMN_15 1
#define IMGLIB_RATE_COLUMN_10 2
#define IMGLIB_RATE_COLUMNS 3

// [flicker mode][rate column]
extern const ExposureTable ExposureTables[IMGLIB_FLICKER_MODES][IMGLIB_RATE_COLUMNS];

// Flicker-mode row for a Setting1 value.
LONG ExposureFlickerRow(LONG FlickerMode);
// Rate column for a frame rate: 10 and 15 have their own, anything else 30.
LONG ExposureRateColumn(LONG Rate);
// ASIC 0x8181 value for an imposed rate (30 -> 0, 20 -> 1, 15 -> 2, 10 -> 4,
// 5 -> 10).
UCHAR ExposureClockDivider(LONG Rate);

// Looks the clamped exposure index up in the column of the requested rate
// and writes clock, shutter and gain unconditionally; exposure wait = 2.
VOID ProgramExposure(ImageLibraryDevice* Device, ImageLibraryContext* Context);

// Rewrites the stored colour gains to the ASIC on the compressed path; on
// both paths the white-balance loop then rests for two frames.
VOID RestoreGains(ImageLibraryDevice* Device, ImageLibraryContext* Context);

// Writes the three colour gains to ASIC 0x8014..0x8016.
VOID WriteColourGains(ImageLibraryDevice* Device, const ImageLibraryContext* Context);
