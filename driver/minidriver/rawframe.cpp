// Raw frames into pictures, and the still picture.
//
// The frame thread hands every finished raw frame to ProcessRawVideoFrame,
// which lets the image library write the picture the client asked for and
// reports its size from the format and resolution table below. When the
// still picture property waits, the same picture is copied into the still
// buffer and the waiter is woken. The property and the frame thread meet only
// through StillRequest (set by the property, cleared by the frame side), the
// still record and the StillReady event.
#include "driver/minidriver/minidriver.h"

namespace {

// ---------------------------------------------------------------------------
// Format and resolution tables
// ---------------------------------------------------------------------------

struct ResolutionEntry {
    LONG Width;
    LONG Height;
    // Picture bytes per output kind; 0 where a full-speed id has no entry.
    ULONG FullSpeed[3];  // I420, RGB24, YUY2
    ULONG HighSpeed[3];
};

// Indices 0 to 9; index 10 is computed from the open format's size.
const ResolutionEntry kResolutions[RESOLUTION_INDEX_OTHER] = {
    {.Width = 640,
     .Height = 480,
     .FullSpeed = {460800, 921600, 614400},
     .HighSpeed = {460800, 921600, 614400}},
    {.Width = 352,
     .Height = 288,
     .FullSpeed = {152064, 304128, 202752},
     .HighSpeed = {152064, 304128, 202752}},
    {.Width = 320,
     .Height = 240,
     .FullSpeed = {115200, 230400, 153600},
     .HighSpeed = {115200, 230400, 153600}},
    {.Width = 176,
     .Height = 144,
     .FullSpeed = {38016, 76032, 50688},
     .HighSpeed = {38016, 76032, 50688}},
    {.Width = 160,
     .Height = 120,
     .FullSpeed = {28800, 57600, 38400},
     .HighSpeed = {28800, 57600, 38400}},
    {.Width = 1024,
     .Height = 768,
     .FullSpeed = {0, 0, 0},
     .HighSpeed = {1179648, 2359296, 1572864}},
    {.Width = 1280,
     .Height = 960,
     .FullSpeed = {0, 0, 0},
     .HighSpeed = {1843200, 3686400, 2457600}},
    {.Width = 800,
     .Height = 600,
     .FullSpeed = {720000, 1440000, 960000},
     .HighSpeed = {720000, 1440000, 960000}},
    {.Width = 1280,
     .Height = 1024,
     .FullSpeed = {0, 0, 0},
     .HighSpeed = {1966080, 3932160, 2621440}},
    // 1280 x 800 is never assigned this index (it gets index 10); only the
    // packed 4:2:2 entry exists.
    {.Width = 1280, .Height = 800, .FullSpeed = {0, 0, 0}, .HighSpeed = {0, 0, 2048000}},
};

enum OutputKind { KindI420 = 0, KindRgb24 = 1, KindYuy2 = 2, KindNone = -1 };

struct FormatEntry {
    LONG FormatId;
    BOOLEAN HighSpeed;
    OutputKind Kind;
    UCHAR ImageType;
    LONG LibraryFormat;
};

const FormatEntry kFormats[] = {
    {.FormatId = FormatIdI420FullSpeed,
     .HighSpeed = FALSE,
     .Kind = KindI420,
     .ImageType = 4,
     .LibraryFormat = IMGLIB_FORMAT_I420},
    {.FormatId = FormatIdRgb24FullSpeed,
     .HighSpeed = FALSE,
     .Kind = KindRgb24,
     .ImageType = 0,
     .LibraryFormat = IMGLIB_FORMAT_RGB24},
    {.FormatId = FormatIdYuy2FullSpeed,
     .HighSpeed = FALSE,
     .Kind = KindYuy2,
     .ImageType = 5,
     .LibraryFormat = IMGLIB_FORMAT_YUY2},
    {.FormatId = FormatIdI420HighSpeed,
     .HighSpeed = TRUE,
     .Kind = KindI420,
     .ImageType = 4,
     .LibraryFormat = IMGLIB_FORMAT_I420},
    {.FormatId = FormatIdRgb24HighSpeed,
     .HighSpeed = TRUE,
     .Kind = KindRgb24,
     .ImageType = 0,
     .LibraryFormat = IMGLIB_FORMAT_RGB24},
    {.FormatId = FormatIdYuy2HighSpeed,
     .HighSpeed = TRUE,
     .Kind = KindYuy2,
     .ImageType = 5,
     .LibraryFormat = IMGLIB_FORMAT_YUY2},
    // Reserved: no stream format maps to them and the library writes no
    // picture for them.
    {.FormatId = FormatIdReserved6,
     .HighSpeed = TRUE,
     .Kind = KindNone,
     .ImageType = 6,
     .LibraryFormat = 4},
    {.FormatId = FormatIdReserved7,
     .HighSpeed = TRUE,
     .Kind = KindNone,
     .ImageType = 7,
     .LibraryFormat = 5},
};

const FormatEntry* FindFormat(LONG formatId)
{
    for (const FormatEntry& entry : kFormats) {
        if (entry.FormatId == formatId) return &entry;
    }
    return nullptr;
}

// Resolution code of a still picture: the index, except that a 640 x 480
// capture with custom Setting3 enabled reports the size Setting3 chose.
UCHAR StillResolutionCode(const MinidriverContext* ctx)
{
    if (ctx->ResolutionIndex != 0) return static_cast<UCHAR>(ctx->ResolutionIndex);
    const ControlDescription& choice = ctx->CustomControls[3];
    if (choice.Enable == 0) return 0;
    switch (choice.CurVal) {
        case 1:
            return 101;
        case 2:
            return 102;
        case 3:
            return 103;
        default:
            return 0;
    }
}

// Setting18 routes pictures through PictureBuffer and the two
// post-processing stages.
BOOLEAN UsesPictureBuffer(const MinidriverContext* ctx)
{
    return ctx->CustomControls[18].Enable != 0 ? TRUE : FALSE;
}

// Frame thread, PASSIVE_LEVEL, StillRequest seen set. Copies the picture at
// Source into the still buffer and wakes the still property.
VOID CopyStillPicture(MinidriverContext* ctx, const UCHAR* source, ULONG pictureSize,
                      const FormatEntry* format)
{
    StillPictureRecord& record = ctx->StillRecord;
    if (ctx->StillBuffer == nullptr) {
        RtlZeroMemory(&record, sizeof(record));
    } else {
        const ULONG capacity = ctx->Library.ImageBufferSize;
        const ULONG length = pictureSize < capacity ? pictureSize : capacity;
        RtlCopyMemory(ctx->StillBuffer, source, length);
        LONG width = 0;
        LONG height = 0;
        PictureDimensions(ctx, ctx->ResolutionIndex, &width, &height);
        record.Length = static_cast<LONG>(length);
        record.ImageType = format->ImageType;
        record.ResolutionCode = StillResolutionCode(ctx);
        record.Height = height;
        record.Width = width;
    }
    InterlockedExchange(&ctx->StillRequest, 0);
    KeSetEvent(&ctx->StillReady, 1, FALSE);
}

}  // namespace

// ---------------------------------------------------------------------------
// Table look-ups
// ---------------------------------------------------------------------------

LONG ResolutionIndexFromSize(LONG Width, LONG Height)
{
    // 1280 x 800 (index 9) is deliberately not matched.
    for (LONG index = 0; index < 9; ++index) {
        if (kResolutions[index].Width == Width && kResolutions[index].Height == Height) {
            return index;
        }
    }
    return RESOLUTION_INDEX_OTHER;
}

VOID PictureDimensions(const MinidriverContext* Context, LONG ResolutionIndex, PLONG Width,
                       PLONG Height)
{
    if (ResolutionIndex >= 0 && ResolutionIndex < RESOLUTION_INDEX_OTHER) {
        *Width = kResolutions[ResolutionIndex].Width;
        *Height = kResolutions[ResolutionIndex].Height;
    } else {
        *Width = Context->FrameWidth;
        *Height = Context->FrameHeight;
    }
}

ULONG PictureSize(const MinidriverContext* Context, LONG FormatId, LONG ResolutionIndex)
{
    const FormatEntry* format = FindFormat(FormatId);
    if (format == nullptr || format->Kind == KindNone) return 0;

    if (ResolutionIndex == RESOLUTION_INDEX_OTHER) {
        // Computed in 64 bits: a size whose product does not fit a picture
        // count reports 0 rather than a wrapped size.
        const LONGLONG w = Context->FrameWidth;
        const LONGLONG h = Context->FrameHeight;
        if (w <= 0 || h <= 0) return 0;
        LONGLONG bytes = 0;
        switch (format->Kind) {
            case KindI420:
                bytes = w * h * 12 / 8;
                break;
            case KindRgb24:
                bytes = w * h * 3;
                break;
            case KindYuy2:
                bytes = w * h * 2;
                break;
            default:
                break;
        }
        return bytes > 0xFFFFFFFFll ? 0 : static_cast<ULONG>(bytes);
    }
    if (ResolutionIndex < 0 || ResolutionIndex >= RESOLUTION_INDEX_OTHER) return 0;
    const ResolutionEntry& entry = kResolutions[ResolutionIndex];
    return format->HighSpeed ? entry.HighSpeed[format->Kind] : entry.FullSpeed[format->Kind];
}

LONG LibraryFormatCode(LONG FormatId)
{
    const FormatEntry* format = FindFormat(FormatId);
    return format != nullptr ? format->LibraryFormat : 0;
}

LONG FrameRateFromInterval(LONGLONG AvgTimePerFrame)
{
    if (AvgTimePerFrame <= 0) return 0;
    return static_cast<LONG>(10000000LL / AvgTimePerFrame);
}

// ---------------------------------------------------------------------------
// Frame processing
// ---------------------------------------------------------------------------

VOID NewVideoFrame(MinidriverContext* Context, PVOID FrameArea, ULONG StreamNumber, PULONG Length)
{
    // Nothing to prepare per frame. Any IRQL.
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(FrameArea);
    UNREFERENCED_PARAMETER(StreamNumber);
    UNREFERENCED_PARAMETER(Length);
}

// PASSIVE_LEVEL on the frame thread (or the bulk frame work item), one frame
// at a time per device.
NTSTATUS ProcessRawVideoFrame(PDEVICE_OBJECT LowerDevice, MinidriverContext* Context,
                              PVOID FrameArea, PVOID OutBuffer, ULONG OutBufferSize,
                              PVOID RawBuffer, ULONG RawBufferSize, ULONG PacketCount,
                              PULONG DataUsed, ULONG RawBytes, ULONG StreamNumber)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(LowerDevice);
    UNREFERENCED_PARAMETER(FrameArea);
    UNREFERENCED_PARAMETER(PacketCount);
    UNREFERENCED_PARAMETER(StreamNumber);

    MinidriverContext* ctx = Context;

    // The dropped-bulk-frame notice carries nothing to process.
    if (DataUsed == nullptr) return STATUS_SUCCESS;
    const ULONG rawBytes = *DataUsed;
    *DataUsed = 0;

    const FormatEntry* format = FindFormat(ctx->FormatId);
    const ULONG pictureSize = PictureSize(ctx, ctx->FormatId, ctx->ResolutionIndex);
    ctx->PictureNumber += 1;  // every frame counts, picture or not

    const BOOLEAN viaPictureBuffer = UsesPictureBuffer(ctx);
    PUCHAR destination = viaPictureBuffer ? ctx->PictureBuffer : static_cast<PUCHAR>(OutBuffer);
    const ULONG capacity = viaPictureBuffer ? PICTURE_BUFFER_SIZE : OutBufferSize;

    // A pair outside the size table has no picture to report; a frame without
    // its 4-byte header, a raw buffer smaller than the one asked for (the
    // library overwrites its start on the compressed path) or a destination
    // that cannot hold the picture is dropped before the library sees it.
    if (format == nullptr || pictureSize == 0 || destination == nullptr || capacity < pictureSize ||
        RawBuffer == nullptr || rawBytes < 4 || rawBytes > RawBufferSize ||
        RawBufferSize < ctx->Library.RawFrameBufferSize) {
        return STATUS_CANCELLED;
    }

    PUCHAR raw = static_cast<PUCHAR>(RawBuffer);
    LONG result = ImgLibProcessFrame(&ctx->Library.Device, &ctx->Library.Handle, destination,
                                     raw + 4, static_cast<LONG>(rawBytes - 4), ctx->ProcAmpControls,
                                     ctx->CameraControls, ctx->CustomControls, 0);
    if (result != 0 && viaPictureBuffer) {
        result = ImgLibRunStage(&ctx->Library.Stages[0], destination, pictureSize);
    }
    if (result != 0) result = ImgLibRunStage(&ctx->Library.Stages[1], destination, pictureSize);
    if (result == 0) return STATUS_CANCELLED;

    *DataUsed = pictureSize;
    // The still copy comes from where the picture really is: PictureBuffer
    // when Setting18 routes it there, else the client's buffer.
    if (InterlockedCompareExchange(&ctx->StillRequest, 0, 0) != 0) {
        CopyStillPicture(ctx, destination, pictureSize, format);
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// The still picture property
// ---------------------------------------------------------------------------

namespace {

// 5 s, relative, in 100 ns units.
constexpr LONGLONG kStillWait = -50000000;

}  // namespace

ULONG StillPictureValueSize(const MinidriverContext* Context)
{
    return Context->Library.ImageBufferSize + STILL_VALUE_PICTURE;
}

// PASSIVE_LEVEL on the request path; blocks its caller for up to 5 s.
NTSTATUS GetStillPicture(MinidriverContext* Context, PUCHAR Value, ULONG ValueLength,
                         PULONG ActualBytes)
{
    PAGED_CODE();
    MinidriverContext* ctx = Context;
    NTSTATUS status = STATUS_SUCCESS;

    *ActualBytes = StillPictureValueSize(ctx);
    if (ValueLength < STILL_VALUE_PICTURE) return STATUS_BUFFER_TOO_SMALL;

    if (ctx->CaptureRunning == 0) {
        Value[STILL_VALUE_STATUS] = StillPictureNotRunning;
        return STATUS_SUCCESS;
    }
    if (InterlockedCompareExchange(&ctx->StillBusy, 1, 0) != 0) {
        Value[STILL_VALUE_STATUS] = StillPictureBusy;
        return STATUS_SUCCESS;
    }
    InterlockedExchange(&ctx->StillRequest, 0);

    if (ctx->StillBuffer == nullptr) {
        Value[STILL_VALUE_STATUS] = StillPictureNoBuffer;
        goto Exit;
    }

    {
        RtlZeroMemory(&ctx->StillRecord, sizeof(ctx->StillRecord));
        KeResetEvent(&ctx->StillReady);
        InterlockedExchange(&ctx->StillRequest, 1);

        LARGE_INTEGER timeout;
        timeout.QuadPart = kStillWait;
        if (KeWaitForSingleObject(&ctx->StillReady, Executive, KernelMode, FALSE, &timeout) ==
            STATUS_TIMEOUT) {
            Value[STILL_VALUE_STATUS] = StillPictureTimedOut;
            status = STATUS_TIMEOUT;
            goto Exit;
        }

        const StillPictureRecord& record = ctx->StillRecord;
        // Never more than the caller's value holds.
        ULONG length = static_cast<ULONG>(record.Length);
        if (length > ValueLength - STILL_VALUE_PICTURE) length = ValueLength - STILL_VALUE_PICTURE;
        Value[STILL_VALUE_STATUS] = StillPictureCopied;
        Value[STILL_VALUE_IMAGE_TYPE] = record.ImageType;
        Value[STILL_VALUE_RESOLUTION] = record.ResolutionCode;
        RtlCopyMemory(Value + STILL_VALUE_HEIGHT, &record.Height, sizeof(LONG));
        RtlCopyMemory(Value + STILL_VALUE_WIDTH, &record.Width, sizeof(LONG));
        RtlCopyMemory(Value + STILL_VALUE_LENGTH, &record.Length, sizeof(LONG));
        if (length != 0) RtlCopyMemory(Value + STILL_VALUE_PICTURE, ctx->StillBuffer, length);
    }

Exit:
    InterlockedExchange(&ctx->StillBusy, 0);
    InterlockedExchange(&ctx->StillRequest, 0);
    return status;
}
