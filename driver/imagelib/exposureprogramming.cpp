// One-shot device programming requested by control intake: the exposure
// ladder step (after every format change) and the colour gains (after every
// format change). Both run at PASSIVE_LEVEL inside ImgLibProcessFrame, before
// the frame is converted, so their writes precede the frame's loop steps.
#include "driver/imagelib/exposure.h"

// ---------------------------------------------------------------------------
// Table lookups
// ---------------------------------------------------------------------------

LONG ExposureFlickerRow(LONG FlickerMode)
{
    if (FlickerMode == 0) return IMGLIB_FLICKER_OFF;
    if (FlickerMode == 1) return IMGLIB_FLICKER_50HZ;
    return IMGLIB_FLICKER_60HZ;  // any other Setting1 value means 60 Hz
}

LONG ExposureRateColumn(LONG Rate)
{
    if (Rate == 10) return IMGLIB_RATE_COLUMN_10;
    if (Rate == 15) return IMGLIB_RATE_COLUMN_15;
    return IMGLIB_RATE_COLUMN_30;
}

UCHAR ExposureClockDivider(LONG Rate)
{
    switch (Rate) {
        case 20:
            return 1;
        case 15:
            return 2;
        case 10:
            return 4;
        case 5:
            return 10;
        default:
            return 0;  // 30
    }
}

// ---------------------------------------------------------------------------
// Register writes
// ---------------------------------------------------------------------------

VOID WriteColourGains(ImageLibraryDevice* Device, const ImageLibraryContext* Context)
{
    ImgLibWriteAsic(Device, IMGLIB_ASIC_RED_GAIN, static_cast<UCHAR>(Context->RedGain));
    ImgLibWriteAsic(Device, IMGLIB_ASIC_GREEN_GAIN, static_cast<UCHAR>(Context->GreenGain));
    ImgLibWriteAsic(Device, IMGLIB_ASIC_BLUE_GAIN, static_cast<UCHAR>(Context->BlueGain));
}

VOID ProgramExposure(ImageLibraryDevice* Device, ImageLibraryContext* Context)
{
    // The column of the requested rate, whatever the low-rate flag says: a
    // format change starts the ladder from the rate the client asked for.
    const ExposureTable& table = ExposureTables[ExposureFlickerRow(Context->FlickerMode)]
                                               [ExposureRateColumn(Context->RequestedRate)];
    LONG index = Context->ExposureIndex;
    if (index < 0) index = 0;
    if (index > table.Count - 1) index = table.Count - 1;
    const ExposureEntry& entry = table.Entries[index];
    const UCHAR divider = ExposureClockDivider(entry.Rate);

    Context->ExposureIndex = index;
    Context->CurrentRate = entry.Rate;

    ImgLibWriteAsic(Device, IMGLIB_ASIC_CLOCK_SELECT, IMGLIB_CLOCK_SELECT_VALUE);
    ImgLibWriteAsic(Device, IMGLIB_ASIC_CLOCK_DIVIDER, divider);
    ImgLibWriteSensor(Device, IMGLIB_SENSOR_PAGE_REGISTER, 0);
    ImgLibWriteSensor(Device, IMGLIB_SENSOR_SHUTTER_REGISTER, entry.Shutter);
    ImgLibWriteSensor(Device, IMGLIB_SENSOR_PAGE_REGISTER, 0);
    ImgLibWriteSensor(Device, IMGLIB_SENSOR_GAIN_REGISTER, entry.GainCode);

    Context->ClockSelect = IMGLIB_CLOCK_SELECT_VALUE;
    Context->ClockDivider = divider;
    Context->Shutter = entry.Shutter;
    Context->SensorGain = entry.GainCode;
    Context->ExposureWait = 2;
}

VOID RestoreGains(ImageLibraryDevice* Device, ImageLibraryContext* Context)
{
    // On the raw path the gains act in software (white-balance tables), so
    // the ASIC's gain registers are left alone there.
    if (Context->Path == IMGLIB_PATH_COMPRESSED) WriteColourGains(Device, Context);
    Context->WhiteBalanceWait = 2;
}
