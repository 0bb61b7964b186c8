// The capture pin's data ranges: built from the format descriptions of the
// bus speed in use and three fixed templates, given the frame intervals of
// the frame-rate descriptions, searched by the format match, and answered
// against in data intersections.
//
// The ranges are driver-wide records shared by every device of the driver.
// They are written on the device request path (SRB_GET_STREAM_INFO) and at
// capture stop, and read by the stream class driver and the format match
// without a lock: with two cameras the last writer wins for both, as the
// format and frame-rate descriptions themselves do.
#include "driver/config/registry.h"
#include "driver/minidriver/minidriver.h"

namespace {

// One picture template at 640 x 480; every range is scaled from one.
struct DataRangeTemplate {
    ULONG FormatID;  // FORMAT_ID_* of the format description it serves
    const GUID* SubFormat;
    USHORT BitCount;
    DWORD Compression;
    ULONG SampleSize;  // = biSizeImage at 640 x 480
    LONG MinBitsPerSecond;
    LONG MaxBitsPerSecond;
    DWORD BitRate;
};

// RGB24's dwBitRate is not its MaxBitsPerSecond, unlike the two YUV formats:
// the published value, kept as it is.
const DataRangeTemplate kTemplates[] = {
    {.FormatID = FORMAT_ID_RGB24,
     .SubFormat = &MEDIASUBTYPE_RGB24,
     .BitCount = 24,
     .Compression = KS_BI_RGB,
     .SampleSize = 921600,
     .MinBitsPerSecond = 7372800,
     .MaxBitsPerSecond = 221184000,
     .BitRate = 27648000},
    {.FormatID = FORMAT_ID_I420,
     .SubFormat = &MEDIASUBTYPE_I420,
     .BitCount = 12,
     .Compression = 0x30323449,  // 'I420'
     .SampleSize = 460800,
     .MinBitsPerSecond = 3686400,
     .MaxBitsPerSecond = 110592000,
     .BitRate = 110592000},
    {.FormatID = FORMAT_ID_YUY2,
     .SubFormat = &MEDIASUBTYPE_YUY2,
     .BitCount = 16,
     .Compression = 0x32595559,  // 'YUY2'
     .SampleSize = 614400,
     .MinBitsPerSecond = 4915200,
     .MaxBitsPerSecond = 147456000,
     .BitRate = 147456000},
};

constexpr LONG kTemplateWidth = 640;
constexpr LONG kTemplateHeight = 480;
constexpr ULONG kTemplatePixels = 307200;
constexpr LONGLONG kDefaultFrameInterval = 333333;  // 30 frames per second
constexpr LONGLONG kMinFrameInterval = 333333;
constexpr LONGLONG kMaxFrameInterval = 10000000;
constexpr LONGLONG kIntervalsPerSecond = 10000000;  // 100 ns units

KS_DATARANGE_VIDEO gDataRanges[MAX_DATA_RANGES];
PKSDATAFORMAT gDataRangePointers[MAX_DATA_RANGES];
ULONG gDataRangeCount;

// A range from its template at w x h pixels. The scaled numbers are computed
// in unsigned 32-bit arithmetic in the published order (divide first), so a
// size that is not a multiple of the template's gives the same truncated
// figures a client of this driver has always seen.
VOID FillRange(KS_DATARANGE_VIDEO* Range, const DataRangeTemplate& T, ULONG Width, ULONG Height)
{
    RtlZeroMemory(Range, sizeof(*Range));

    Range->DataRange.FormatSize = sizeof(KS_DATARANGE_VIDEO);
    Range->DataRange.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    Range->DataRange.SubFormat = *T.SubFormat;
    Range->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    Range->bFixedSizeSamples = 1;
    Range->bTemporalCompression = 1;
    Range->StreamDescriptionFlags = KS_VIDEOSTREAM_CAPTURE;
    Range->MemoryAllocationFlags = 0;

    const ULONG sample = T.SampleSize / kTemplateWidth * Width / kTemplateHeight * Height;
    Range->DataRange.SampleSize = sample;

    KS_VIDEO_STREAM_CONFIG_CAPS& caps = Range->ConfigCaps;
    caps.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    caps.VideoStandard = 0;
    const SIZE size = {static_cast<LONG>(Width), static_cast<LONG>(Height)};
    caps.InputSize = size;
    caps.MinCroppingSize = size;
    caps.MaxCroppingSize = size;
    caps.CropGranularityX = 1;
    caps.CropGranularityY = 1;
    caps.CropAlignX = 1;
    caps.CropAlignY = 1;
    caps.MinOutputSize = size;
    caps.MaxOutputSize = size;
    caps.OutputGranularityX = 1;
    caps.OutputGranularityY = 1;
    caps.StretchTapsX = 0;
    caps.StretchTapsY = 0;
    caps.ShrinkTapsX = 0;
    caps.ShrinkTapsY = 0;
    caps.MinFrameInterval = kMinFrameInterval;
    caps.MaxFrameInterval = kMaxFrameInterval;
    caps.MinBitsPerSecond = static_cast<LONG>(static_cast<ULONG>(T.MinBitsPerSecond) /
                                              kTemplatePixels * Height * Width);
    caps.MaxBitsPerSecond = static_cast<LONG>(static_cast<ULONG>(T.MaxBitsPerSecond) /
                                              kTemplatePixels * Height * Width);

    KS_VIDEOINFOHEADER& info = Range->VideoInfoHeader;
    info.dwBitRate = T.BitRate / kTemplatePixels * Height * Width;
    info.dwBitErrorRate = 0;
    info.AvgTimePerFrame = kDefaultFrameInterval;
    info.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
    info.bmiHeader.biWidth = static_cast<LONG>(Width);
    info.bmiHeader.biHeight = static_cast<LONG>(Height);
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = T.BitCount;
    info.bmiHeader.biCompression = T.Compression;
    info.bmiHeader.biSizeImage = sample;
}

const DataRangeTemplate* TemplateOf(ULONG FormatID)
{
    for (const DataRangeTemplate& t : kTemplates) {
        if (t.FormatID == FormatID) return &t;
    }
    return nullptr;
}

// The rate an entry selects: Rates[RateIndex], index 0 when the index is not
// below the count. 0 for an entry that names no usable rate.
LONGLONG SelectedRate(const FrameRateDescription& Entry)
{
    ULONG index = Entry.RateIndex;
    if (index >= Entry.RateCount || index >= FRAME_RATE_MAX_RATES) index = 0;
    return Entry.Rates[index];
}

FrameRateDescription* FrameRatesInUse(const MinidriverContext* Context)
{
    return Context->HighSpeed ? HighSpeedFrameRates : FullSpeedFrameRates;
}

// The frame-rate entry for a picture size, or null.
const FrameRateDescription* FrameRatesForSize(const MinidriverContext* Context, LONG Width,
                                              LONG Height)
{
    const FrameRateDescription* table = FrameRatesInUse(Context);
    for (ULONG i = 0; i < FRAME_RATE_ENTRIES; ++i) {
        if (table[i].DimenX != 0 && table[i].DimenY != 0 && table[i].RateCount != 0 &&
            static_cast<LONG>(table[i].DimenX) == Width &&
            static_cast<LONG>(table[i].DimenY) == Height) {
            return &table[i];
        }
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Building
// ---------------------------------------------------------------------------

LONG FormatIdFromSubFormat(const GUID& SubFormat, BOOLEAN HighSpeed)
{
    if (IsEqualGUID(SubFormat, MEDIASUBTYPE_I420))
        return HighSpeed ? FormatIdI420HighSpeed : FormatIdI420FullSpeed;
    if (IsEqualGUID(SubFormat, MEDIASUBTYPE_RGB24))
        return HighSpeed ? FormatIdRgb24HighSpeed : FormatIdRgb24FullSpeed;
    return HighSpeed ? FormatIdYuy2HighSpeed : FormatIdYuy2FullSpeed;
}

PKSDATAFORMAT* DataRangeArray()
{
    return gDataRangePointers;
}

ULONG DataRangeCount()
{
    return gDataRangeCount;
}

VOID ApplyFrameIntervals(const FrameRateDescription* Table, ULONG Entries)
{
    for (ULONG e = 0; e < Entries; ++e) {
        const LONGLONG rate = SelectedRate(Table[e]);
        if (rate <= 0) continue;  // no rate: the ranges keep their interval
        for (ULONG r = 0; r < gDataRangeCount; ++r) {
            KS_BITMAPINFOHEADER& bmi = gDataRanges[r].VideoInfoHeader.bmiHeader;
            if (static_cast<ULONG>(bmi.biWidth) == Table[e].DimenX &&
                static_cast<ULONG>(bmi.biHeight) == Table[e].DimenY) {
                gDataRanges[r].VideoInfoHeader.AvgTimePerFrame = kIntervalsPerSecond / rate;
            }
        }
    }
}

// PASSIVE_LEVEL, SRB_GET_STREAM_INFO.
ULONG BuildDataRanges(MinidriverContext* Context)
{
    PAGED_CODE();

    const FormatDescription* formats =
        Context->HighSpeed ? Context->HighSpeedFormats : Context->FullSpeedFormats;
    ULONG entries =
        Context->HighSpeed ? Context->HighSpeedFormatCount : Context->FullSpeedFormatCount;
    ULONG count = 0;

    if (formats == nullptr) {
        gDataRangeCount = 0;
        return 0;
    }
    if (entries > FORMAT_TABLE_ENTRIES) entries = FORMAT_TABLE_ENTRIES;

    // The records hold 10 sizes per format and the array 50 ranges: a longer
    // size list is read up to its tenth size, and ranges beyond the fiftieth
    // are not published.
    for (ULONG f = 0; f < entries && count < MAX_DATA_RANGES; ++f) {
        const DataRangeTemplate* t = TemplateOf(formats[f].FormatID);
        if (t == nullptr) continue;
        ULONG sizes = formats[f].FormatNum;
        if (sizes > FORMAT_MAX_SIZES) sizes = FORMAT_MAX_SIZES;
        for (ULONG k = 0; k < sizes && count < MAX_DATA_RANGES; ++k) {
            const ULONG w = formats[f].FormatSize[2 * k] * 8;
            const ULONG h = formats[f].FormatSize[2 * k + 1] * 8;
            if (w == 0 || h == 0) continue;
            FillRange(&gDataRanges[count], *t, w, h);
            ++count;
        }
    }
    if (count == 0) {
        FillRange(&gDataRanges[0], kTemplates[0], kTemplateWidth, kTemplateHeight);
        count = 1;
    }
    for (ULONG r = 0; r < count; ++r) {
        gDataRangePointers[r] = &gDataRanges[r].DataRange;
    }
    gDataRangeCount = count;

    ApplyFrameIntervals(FrameRatesInUse(Context), FRAME_RATE_ENTRIES);
    return count;
}

// ---------------------------------------------------------------------------
// Format match
// ---------------------------------------------------------------------------

BOOLEAN MatchFormat(const KSDATAFORMAT* Format, ULONG StreamNumber, MinidriverContext* Context,
                    BOOLEAN Commit)
{
    if (Format == nullptr || StreamNumber > 1) return FALSE;
    // The video info header is read from behind the format: a format too
    // short to carry one matches nothing rather than being read past.
    if (Format->FormatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) return FALSE;

    const auto* video = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(Format);
    const KS_BITMAPINFOHEADER& want = video->VideoInfoHeader.bmiHeader;

    for (ULONG r = 0; r < gDataRangeCount; ++r) {
        const KS_DATARANGE_VIDEO& range = gDataRanges[r];
        const KS_BITMAPINFOHEADER& have = range.VideoInfoHeader.bmiHeader;
        if (!IsEqualGUID(range.DataRange.MajorFormat, Format->MajorFormat) ||
            !IsEqualGUID(range.DataRange.SubFormat, Format->SubFormat) ||
            !IsEqualGUID(range.DataRange.Specifier, Format->Specifier) ||
            have.biWidth != want.biWidth || have.biHeight != want.biHeight ||
            have.biSizeImage != want.biSizeImage) {
            continue;
        }
        if (Commit) {
            Context->FormatId = FormatIdFromSubFormat(Format->SubFormat, Context->HighSpeed);
            Context->MaxRawFrameBytes = Context->Library.RawFrameBufferSize;
        }
        return TRUE;
    }
    return FALSE;
}

// ---------------------------------------------------------------------------
// Data intersection
// ---------------------------------------------------------------------------

namespace {

// The fields of a caller's range that must equal a published range's.
BOOLEAN RangesAgree(const KS_DATARANGE_VIDEO& Caller, const KS_DATARANGE_VIDEO& Range)
{
    return Caller.DataRange.FormatSize == Range.DataRange.FormatSize &&
           IsEqualGUID(Caller.DataRange.MajorFormat, Range.DataRange.MajorFormat) &&
           IsEqualGUID(Caller.DataRange.SubFormat, Range.DataRange.SubFormat) &&
           IsEqualGUID(Caller.DataRange.Specifier, Range.DataRange.Specifier) &&
           Caller.bFixedSizeSamples == Range.bFixedSizeSamples &&
           Caller.bTemporalCompression == Range.bTemporalCompression &&
           Caller.StreamDescriptionFlags == Range.StreamDescriptionFlags &&
           Caller.MemoryAllocationFlags == Range.MemoryAllocationFlags &&
           RtlEqualMemory(&Caller.ConfigCaps, &Range.ConfigCaps, sizeof(Caller.ConfigCaps)) &&
           Caller.VideoInfoHeader.bmiHeader.biWidth == Range.VideoInfoHeader.bmiHeader.biWidth &&
           Caller.VideoInfoHeader.bmiHeader.biHeight == Range.VideoInfoHeader.bmiHeader.biHeight;
}

}  // namespace

// PASSIVE_LEVEL, SRB_GET_DATA_INTERSECTION.
NTSTATUS GetDataIntersection(MinidriverContext* Context, PSTREAM_DATA_INTERSECT_INFO Info,
                             PULONG ActualBytes)
{
    PAGED_CODE();

    *ActualBytes = 0;
    if (Info == nullptr || Info->DataRange == nullptr || Info->StreamNumber > 1) {
        return STATUS_NO_MATCH;
    }
    // Only a whole video range compares; its bitmap header is copied out
    // (biSize + 48 bytes of the video info header), so biSize must lie inside
    // the caller's range and cover the fields written below.
    const KSDATARANGE* callerRange = Info->DataRange;
    if (callerRange->FormatSize < sizeof(KS_DATARANGE_VIDEO)) return STATUS_NO_MATCH;
    const auto* caller = reinterpret_cast<const KS_DATARANGE_VIDEO*>(callerRange);
    const ULONG biSize = caller->VideoInfoHeader.bmiHeader.biSize;
    if (biSize < sizeof(KS_BITMAPINFOHEADER) ||
        biSize > callerRange->FormatSize - offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader) -
                     offsetof(KS_VIDEOINFOHEADER, bmiHeader)) {
        return STATUS_NO_MATCH;
    }

    const KS_DATARANGE_VIDEO* match = nullptr;
    for (ULONG r = 0; r < gDataRangeCount && match == nullptr; ++r) {
        if (RangesAgree(*caller, gDataRanges[r])) match = &gDataRanges[r];
    }
    if (match == nullptr) return STATUS_NO_MATCH;

    // Frame interval: the open stream's, or the caller's clamped to what the
    // size's frame-rate entry offers (remembered as the open format's).
    LONGLONG interval = caller->VideoInfoHeader.AvgTimePerFrame;
    if (Context->CaptureOpen) {
        interval = Context->AvgTimePerFrame;
    } else {
        const FrameRateDescription* rates =
            FrameRatesForSize(Context, caller->VideoInfoHeader.bmiHeader.biWidth,
                              caller->VideoInfoHeader.bmiHeader.biHeight);
        if (rates != nullptr) {
            ULONG last = rates->RateCount;
            if (last > FRAME_RATE_MAX_RATES) last = FRAME_RATE_MAX_RATES;
            const LONGLONG fastest = rates->Rates[0];
            const LONGLONG slowest = rates->Rates[last - 1];
            if (fastest > 0 && interval < kIntervalsPerSecond / fastest) {
                interval = kIntervalsPerSecond / fastest;
            }
            if (slowest > 0 && interval > kIntervalsPerSecond / slowest) {
                interval = kIntervalsPerSecond / slowest;
            }
        }
        Context->AvgTimePerFrame = interval;
    }

    const ULONG size = biSize + sizeof(KSDATAFORMAT) + offsetof(KS_VIDEOINFOHEADER, bmiHeader);
    if (Info->SizeOfDataFormatBuffer == 0) {
        *ActualBytes = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (Info->SizeOfDataFormatBuffer < size || Info->DataFormatBuffer == nullptr) {
        return STATUS_BUFFER_TOO_SMALL;
    }

    auto* out = static_cast<PUCHAR>(Info->DataFormatBuffer);
    RtlCopyMemory(out, caller, sizeof(KSDATAFORMAT));
    RtlCopyMemory(out + sizeof(KSDATAFORMAT), &caller->VideoInfoHeader,
                  offsetof(KS_VIDEOINFOHEADER, bmiHeader) + biSize);
    auto* format = reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(out);
    KS_BITMAPINFOHEADER& bmi = format->VideoInfoHeader.bmiHeader;
    format->DataFormat.FormatSize = size;
    format->VideoInfoHeader.AvgTimePerFrame = interval;
    const ULONG height = bmi.biHeight < 0 ? static_cast<ULONG>(-static_cast<LONGLONG>(bmi.biHeight))
                                          : static_cast<ULONG>(bmi.biHeight);
    const ULONG stride =
        (static_cast<ULONG>(bmi.biBitCount) * static_cast<ULONG>(bmi.biWidth) + 31) / 32 * 4;
    bmi.biSizeImage = height * stride;
    format->DataFormat.SampleSize = bmi.biSizeImage;

    *ActualBytes = size;
    return STATUS_SUCCESS;
}
