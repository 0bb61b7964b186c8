// Exposure, white-balance and compression-level loops. All divisions
// truncate toward zero (C++ integer division).
#include "driver/imagelib/controlloops.h"

#include "driver/imagelib/exposure.h"

namespace {

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

constexpr LONGLONG kTargetBound = 1LL << 20;

inline LONG ClampLong(LONG value, LONG low, LONG high)
{
    return value < low ? low : (value > high ? high : value);
}

// Gain correction for a colour difference against green: two steps for a
// large difference, one for a small one, none inside the dead band.
inline LONG GainStep(LONG difference)
{
    if (difference > 16) return -2;
    if (difference > 1) return -1;
    if (difference < -16) return 2;
    if (difference < -1) return 1;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Exposure
// ---------------------------------------------------------------------------

VOID ExposureStep(ImageLibraryDevice* Device, ImageLibraryContext* Context)
{
    if (Context->ExposureWait > 0) {
        --Context->ExposureWait;
        return;
    }

    LONG rate = Context->RequestedRate;
    if (Context->LowRateFlag != 0 && rate > 15) rate = 15;
    const ExposureTable& table =
        ExposureTables[ExposureFlickerRow(Context->FlickerMode)][ExposureRateColumn(rate)];

    const bool autoExposure = ImgLibAutoExposureOn(Context);
    // Backlight and exposure value are unbounded control values, so the
    // target is formed in 64 bits. A target beyond +-2^20 puts every luma
    // 0..255 into the same band as the exact target would, before and after
    // the manual scaling, so bounding it there keeps the products in range
    // without changing a step.
    LONGLONG target = 88;
    if (Context->Backlight != 0) target = 88 + 40 * static_cast<LONGLONG>(Context->Backlight);
    if (target > kTargetBound) target = kTargetBound;
    if (target < -kTargetBound) target = -kTargetBound;
    if (!autoExposure) {
        target = target + ((static_cast<LONGLONG>(Context->ExposureValue) - 10) * target) / 10;
    }
    const LONGLONG luma = Context->Statistics.MeanY;

    LONG index = Context->ExposureIndex;
    if (luma < (2 * target - 30) / 4) {
        index += 2;
    } else if (luma < (3 * target - 45) / 4 || luma < target - 15) {
        index += 1;
    }
    if (luma > 2 * target + 30) {
        index -= 4;
    } else if (luma > (3 * target + 45) / 2) {
        index -= 2;
    } else if (luma > target + 15) {
        index -= 1;
    }
    if (!autoExposure && Context->ExposureValue == 0) index = 0;
    index = ClampLong(index, 0, table.Count - 1);

    const ExposureEntry& entry = table.Entries[index];
    Context->ExposureIndex = index;
    Context->CurrentRate = entry.Rate;
    LONG wait = autoExposure ? entry.Rate / 10 : entry.Rate / 3;
    Context->ExposureWait = wait < 1 ? 1 : wait;

    const UCHAR divider = ExposureClockDivider(entry.Rate);
    if (Context->ClockSelect != IMGLIB_CLOCK_SELECT_VALUE || Context->ClockDivider != divider) {
        ImgLibWriteAsic(Device, IMGLIB_ASIC_CLOCK_SELECT, IMGLIB_CLOCK_SELECT_VALUE);
        ImgLibWriteAsic(Device, IMGLIB_ASIC_CLOCK_DIVIDER, divider);
        Context->ClockSelect = IMGLIB_CLOCK_SELECT_VALUE;
        Context->ClockDivider = divider;
    }
    if (entry.Shutter != Context->Shutter) {
        ImgLibWriteSensor(Device, IMGLIB_SENSOR_PAGE_REGISTER, 0);
        ImgLibWriteSensor(Device, IMGLIB_SENSOR_SHUTTER_REGISTER, entry.Shutter);
        Context->Shutter = entry.Shutter;
    }
    if (entry.GainCode != Context->SensorGain) {
        ImgLibWriteSensor(Device, IMGLIB_SENSOR_PAGE_REGISTER, 0);
        ImgLibWriteSensor(Device, IMGLIB_SENSOR_GAIN_REGISTER, entry.GainCode);
        Context->SensorGain = entry.GainCode;
    }
}

// ---------------------------------------------------------------------------
// White balance
// ---------------------------------------------------------------------------

VOID WhiteBalanceStep(ImageLibraryDevice* Device, ImageLibraryContext* Context)
{
    if (Context->WhiteBalanceWait > 0) {
        --Context->WhiteBalanceWait;
        return;
    }

    // The gains as the ASIC last received them, to write only what changes.
    const LONG oldRed = Context->RedGain;
    const LONG oldGreen = Context->GreenGain;
    const LONG oldBlue = Context->BlueGain;
    LONG red = oldRed, green = oldGreen, blue = oldBlue;

    if (ImgLibAutoWhiteBalanceOn(Context) && Context->WhiteBalancePreset == 0) {
        const LONG r = Context->Statistics.MeanR;
        const LONG g = Context->Statistics.MeanG;
        const LONG b = Context->Statistics.MeanB;
        red += GainStep(r - g - 1);
        blue += GainStep(b - g);
        Context->WhiteBalanceWait = Context->CurrentRate / 10;
    } else {
        Context->WhiteBalanceWait = Context->CurrentRate / 3;
    }

    red = ClampLong(red, 0, 255);
    green = ClampLong(green, 0, 255);
    blue = ClampLong(blue, 0, 255);

    // On the raw path the gains act through the software tables only.
    if (Context->Path == IMGLIB_PATH_COMPRESSED) {
        if (red != oldRed) ImgLibWriteAsic(Device, IMGLIB_ASIC_RED_GAIN, static_cast<UCHAR>(red));
        if (green != oldGreen)
            ImgLibWriteAsic(Device, IMGLIB_ASIC_GREEN_GAIN, static_cast<UCHAR>(green));
        if (blue != oldBlue)
            ImgLibWriteAsic(Device, IMGLIB_ASIC_BLUE_GAIN, static_cast<UCHAR>(blue));
    }
    Context->RedGain = red;
    Context->GreenGain = green;
    Context->BlueGain = blue;
}

// ---------------------------------------------------------------------------
// Compression level
// ---------------------------------------------------------------------------

VOID CompressionStep(ImageLibraryDevice* Device, ImageLibraryContext* Context)
{
    if (Context->CompressionWait > 0) {
        --Context->CompressionWait;
        return;
    }
    // The current rate comes from the exposure tables and is never 0; guard
    // anyway, since a zero rate would make the budget meaningless.
    const LONG rate = Context->CurrentRate > 0 ? Context->CurrentRate : 30;
    const LONGLONG budget = static_cast<LONGLONG>(Context->PacketSize) * 1000 / rate;
    const LONGLONG length = Context->RawLength;

    if (Context->LowRateFlag != 0 && length < budget * 50 / 100) {
        Context->LowRateFlag = 0;
        return;
    }

    LONG change;
    if (length > budget * 80 / 100) {
        change = 5;
    } else if (length < budget * 50 / 100) {
        change = -6;
    } else if (length < budget * 60 / 100) {
        change = -3;
    } else if (length >= budget * 70 / 100) {
        return;
    } else {
        change = -2;
    }

    const LONG level = ClampLong(Context->CompressionLevel + change, IMGLIB_COMPRESSION_LEVEL_MIN,
                                 IMGLIB_COMPRESSION_LEVEL_MAX);
    if (level != Context->CompressionLevel) {
        ImgLibWriteAsic(Device, IMGLIB_ASIC_COMPRESSION_LEVEL, static_cast<UCHAR>(level));
        Context->CompressionLevel = level;
    }
}

VOID CompressionRecovery(ImageLibraryDevice* Device, ImageLibraryContext* Context)
{
    if (Context->CompressionWait > 0) {
        --Context->CompressionWait;
        return;
    }
    if (Context->CompressionLevel < IMGLIB_COMPRESSION_LEVEL_MAX) {
        LONG level = Context->CompressionLevel + 30;
        if (level > IMGLIB_COMPRESSION_LEVEL_MAX) level = IMGLIB_COMPRESSION_LEVEL_MAX;
        ImgLibWriteAsic(Device, IMGLIB_ASIC_COMPRESSION_LEVEL, static_cast<UCHAR>(level));
        Context->CompressionLevel = level;
        Context->CompressionWait = 2;
    } else if (Context->RequestedRate == 30) {
        Context->LowRateFlag = 1;
        Context->CompressionWait = 5;
        ExposureStep(Device, Context);
    }
}
