/*
 * Answers stream class requests in place of a capture driver and lets a test decide when frames
 * appear. FakeDriverEntry registers ReceivePacket, which handles device requests and, on open,
 * installs the data and control callbacks of that stream. Those callbacks park reads in the queues
 * of the one FakeAdapter that Fake() returns, and Produce or ProduceStill later fills and
 * completes them. A stop, close, removal or cancel takes reads out of the queues and completes
 * them empty. Queues and states change under the adapter's mutex, and completions are sent after
 * it is released, so a completion that calls back in does not find it held.
 */
#include "tests/host/fakeadapter.h"

#include <algorithm>
#include <cstring>

namespace hosttest {
namespace {

// ---------------------------------------------------------------------------
// What the adapter publishes
// ---------------------------------------------------------------------------

KS_DATARANGE_VIDEO MakeRange(const GUID& subtype, LONG width, LONG height, USHORT bits,
                             DWORD compression, ULONG size)
{
    // Value-initialised, so the rectangles, bit rates and capability fields not set below are
    // published as zero.
    KS_DATARANGE_VIDEO r{};
    r.DataRange.FormatSize = sizeof(KS_DATARANGE_VIDEO);
    // The same image size goes into SampleSize and biSizeImage; SRB_OPEN_STREAM later compares the
    // opened format with the latter.
    r.DataRange.SampleSize = size;
    r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    r.DataRange.SubFormat = subtype;
    r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    r.bFixedSizeSamples = 1;
    r.StreamDescriptionFlags = KS_VIDEOSTREAM_CAPTURE;
    r.ConfigCaps.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    r.ConfigCaps.InputSize = {width, height};
    r.ConfigCaps.MinFrameInterval = kInterval;
    // Intervals are in units of 100 ns, so the slowest rate offered is one frame per second and
    // the fastest is about 30.
    r.ConfigCaps.MaxFrameInterval = 10'000'000;
    r.VideoInfoHeader.AvgTimePerFrame = kInterval;
    r.VideoInfoHeader.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
    r.VideoInfoHeader.bmiHeader.biWidth = width;
    r.VideoInfoHeader.bmiHeader.biHeight = height;
    r.VideoInfoHeader.bmiHeader.biPlanes = 1;
    r.VideoInfoHeader.bmiHeader.biBitCount = bits;
    r.VideoInfoHeader.bmiHeader.biCompression = compression;
    r.VideoInfoHeader.bmiHeader.biSizeImage = size;
    return r;
}

// The only formats the adapter accepts. I420 takes 12 bits a pixel, so 320 x 240 x 3 / 2 = 115200
// bytes; RGB24 takes 160 x 120 x 3 = 57600 bytes. Match searches this table, so an entry added
// here also needs a pointer in g_formats and a higher format count in SRB_GET_STREAM_INFO.
KS_DATARANGE_VIDEO g_ranges[2] = {
    MakeRange(MEDIASUBTYPE_I420, 320, 240, 12, KsFourCC('I', '4', '2', '0'), kI420Size),
    MakeRange(MEDIASUBTYPE_RGB24, 160, 120, 24, KS_BI_RGB, kRgbSize),
};
// Points into g_ranges rather than copying it, so what is published and what Match accepts cannot
// differ. Both streams share it.
PKSDATAFORMAT g_formats[2] = {&g_ranges[0].DataRange, &g_ranges[1].DataRange};

// Steps of 1 from 0 to 100. DeviceProperty checks new values against these same bounds, so the
// published range and the enforced one stay together.
const KSPROPERTY_STEPPING_LONG kBrightnessRange = {1, 0, {0, 100}};
const LONG kBrightnessDefault = 50;
// Two member lists: the stepped range, then the default value, which is told apart by its flag.
// The default of 50 must agree with the brightness that FakeAdapter starts with and Reset
// restores.
const KSPROPERTY_MEMBERSLIST kBrightnessMembers[2] = {
    {{KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG), 1, 0}, &kBrightnessRange},
    {{KSPROPERTY_MEMBER_VALUES, sizeof(LONG), 1, KSPROPERTY_MEMBER_FLAG_DEFAULT},
     &kBrightnessDefault},
};
const KSPROPERTY_VALUES kBrightnessValues = {{}, 2, kBrightnessMembers};

// Builds one property table entry. minProperty and minData are the smallest property and data
// buffers in bytes; values may be null when the property publishes no range.
KSPROPERTY_ITEM Item(ULONG id, bool get, bool set, ULONG minProperty, ULONG minData,
                     const KSPROPERTY_VALUES* values = nullptr)
{
    KSPROPERTY_ITEM item{};
    item.PropertyId = id;
    item.GetSupported = get;
    item.MinProperty = minProperty;
    item.MinData = minData;
    item.SetSupported = set;
    item.Values = values;
    return item;
}

const KSPROPERTY_ITEM kProcAmp[] = {
    Item(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, true, true, 40, 40, &kBrightnessValues)};
// 56 bytes are a 24-byte KSPROPERTY followed by the eight LONGs of one row of FakeAdapter::custom.
// The ids 0 and 1 are used as row numbers.
const KSPROPERTY_ITEM kCustom[] = {Item(0, true, true, 56, 56), Item(1, true, true, 56, 56)};
// Read-only, with an answer of 24 + 1000 = 1024 bytes, the header's room included.
const KSPROPERTY_ITEM kCommands[] = {Item(34, true, false, 24, 24 + kSizedAnswer)};
// The minimum data size is 0 because the answer is a list whose length DeviceProperty reports
// itself when asked with an empty buffer.
const KSPROPERTY_ITEM kVideoControl[] = {
    Item(KSPROPERTY_VIDEOCONTROL_FRAME_RATES, true, false, 40, 0)};

const GUID kCustomControls =
    LC_GUID(0xA7974C56, 0xA77E, 0x4B90, 0x8C, 0xBF, 0x1C, 0x71, 0xEC, 0x30, 0x10, 0x00);
const GUID kCustomCommands =
    LC_GUID(0xEB9639A2, 0x9773, 0x4AF4, 0xAF, 0x2B, 0x30, 0x32, 0xDC, 0x22, 0x10, 0x00);

// The second field of each row is the length of the item array beside it, and SRB_GET_STREAM_INFO
// states the number of rows. DeviceProperty tests for the first three sets and treats whatever
// remains as the frame-rate list, so a new set needs its own branch there.
const KSPROPERTY_SET kDeviceSets[] = {
    {&PROPSETID_VIDCAP_VIDEOPROCAMP, 1, kProcAmp, 0, nullptr},
    {&kCustomControls, 2, kCustom, 0, nullptr},
    {&kCustomCommands, 1, kCommands, 0, nullptr},
    {&PROPSETID_VIDCAP_VIDEOCONTROL, 1, kVideoControl, 0, nullptr},
};

const KSPROPERTY_ITEM kFraming[] = {
    Item(KSPROPERTY_CONNECTION_ALLOCATORFRAMING, true, false, 24, 24)};
const KSPROPERTY_ITEM kDropped[] = {Item(KSPROPERTY_DROPPEDFRAMES_CURRENT, true, false, 48, 48)};
// Published for the capture stream only. ReceiveControl answers KSPROPSETID_Connection by name and
// takes any other set to be the dropped-frames one.
const KSPROPERTY_SET kStreamSets[] = {
    {&KSPROPSETID_Connection, 1, kFraming, 0, nullptr},
    {&PROPSETID_VIDCAP_DROPPEDFRAMES, 1, kDropped, 0, nullptr},
};

const GUID kCategories[] = {KSCATEGORY_VIDEO, KSCATEGORY_CAPTURE};
const KSTOPOLOGY kTopology = {2, kCategories, 0, nullptr, 0, nullptr, nullptr, 0};
const KSPIN_MEDIUM kMedium = {};

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

const KS_DATARANGE_VIDEO* Match(const GUID& subtype, LONG width, LONG height)
{
    // Subtype, width and height must all agree with one entry: I420 at 160x120 is refused although
    // each part occurs in the table. The comparison is signed, so a height of -240 does not match
    // 240. The result points into g_ranges, or is null when nothing fits.
    for (const KS_DATARANGE_VIDEO& r : g_ranges) {
        if (IsEqualGUID(r.DataRange.SubFormat, subtype) &&
            r.VideoInfoHeader.bmiHeader.biWidth == width &&
            r.VideoInfoHeader.bmiHeader.biHeight == height) {
            return &r;
        }
    }
    return nullptr;
}

// Set when the capture stream opens. It is the smallest buffer ReceiveData accepts, the number of
// bytes Produce writes, and the frame size both stream properties report.
ULONG g_imageSize = 0;       // biSizeImage of the capture stream's format
ULONG g_stillImageSize = 0;  // and of the still stream's

// The status has to be in the block before the notification, which hands the request back; the
// block must not be touched after that.
void CompleteStream(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status)
{
    srb->Status = status;
    StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

// Finishes a read that carries no picture. DataUsed is zeroed so that the reader cannot take old
// buffer contents for a frame.
void CompleteRead(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status)
{
    srb->CommandData.DataBufferArray->DataUsed = 0;
    CompleteStream(srb, status);
}

// Takes the queue by value: callers swap the reads out under the mutex and pass them here once it
// is released, so these reads can no longer be found by Produce or CancelPacket and are completed
// once.
void CancelAll(std::deque<PHW_STREAM_REQUEST_BLOCK> reads)
{
    for (PHW_STREAM_REQUEST_BLOCK srb : reads) CompleteRead(srb, STATUS_CANCELLED);
}

VOID ReceiveData(PHW_STREAM_REQUEST_BLOCK srb)
{
    FakeAdapter& f = Fake();
    if (srb->Command != SRB_READ_DATA) {
        CompleteStream(srb, STATUS_NOT_IMPLEMENTED);
        return;
    }
    std::unique_lock<std::mutex> lock(f.mutex);
    ++f.readsReceived;
    // Removal is tested before the state, so a late read is cancelled even if the stream never
    // left its running state. Both counters are raised first, letting a test see that the read
    // arrived at all.
    if (f.removed) {
        ++f.readsAfterRemoval;
        lock.unlock();
        CompleteRead(srb, STATUS_CANCELLED);
        return;
    }
    // A read on a stopped stream ends at once with success and no data instead of waiting for a
    // frame that would not come.
    if (f.state == KSSTATE_STOP) {
        lock.unlock();
        CompleteRead(srb, STATUS_SUCCESS);
        return;
    }
    // Checked before queuing because Produce writes g_imageSize bytes without looking at the
    // buffer again. For I420 a buffer of 115199 bytes is turned down and one of 115200 is kept.
    if (srb->CommandData.DataBufferArray->FrameExtent < g_imageSize) {
        lock.unlock();
        CompleteRead(srb, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    // The lock has been held since the state was checked, so a stop or removal cannot slip in
    // between and leave this read behind in the queue.
    f.pending.push_back(srb);
}

VOID ReceiveControl(PHW_STREAM_REQUEST_BLOCK srb)
{
    FakeAdapter& f = Fake();
    NTSTATUS status = STATUS_SUCCESS;
    // Collects the reads a stop gives back, so that they can be completed outside the locked
    // block.
    std::deque<PHW_STREAM_REQUEST_BLOCK> returned;
    {
        std::lock_guard<std::mutex> lock(f.mutex);
        switch (srb->Command) {
            case SRB_SET_STREAM_STATE: {
                KSSTATE s = srb->CommandData.StreamState;
                f.states.push_back(s);
                if (s == KSSTATE_STOP) returned.swap(f.pending);
                // Numbering restarts on the way up from stop or acquire, but not when a running
                // stream pauses. This compares with the previous state, so it must come before
                // f.state is overwritten.
                if (s == KSSTATE_PAUSE && f.state < KSSTATE_PAUSE) f.pictureNumber = 0;
                f.state = s;
                break;
            }
            case SRB_GET_STREAM_STATE:
                srb->CommandData.StreamState = f.state;
                srb->ActualBytesTransferred = sizeof(KSSTATE);
                break;
            case SRB_INDICATE_MASTER_CLOCK:
                f.clock = srb->CommandData.MasterClockHandle;
                break;
            case SRB_GET_STREAM_PROPERTY: {
                PSTREAM_PROPERTY_DESCRIPTOR p = srb->CommandData.PropertyInfo;
                if (IsEqualGUID(p->Property->Set, KSPROPSETID_Connection)) {
                    auto framing = static_cast<KSALLOCATOR_FRAMING*>(p->PropertyInfo);
                    *framing = {};
                    // A request for three buffers, each of the size fixed at open.
                    framing->Frames = 3;
                    framing->FrameSize = g_imageSize;
                    srb->ActualBytesTransferred = sizeof(*framing);
                } else {
                    auto dropped =
                        static_cast<KSPROPERTY_DROPPEDFRAMES_CURRENT_S*>(p->PropertyInfo);
                    dropped->PictureNumber = f.pictureNumber;
                    // A fixed count, independent of the DropCount that Produce writes after each
                    // frame header.
                    dropped->DropCount = 7;
                    dropped->AverageFrameSize = g_imageSize;
                    srb->ActualBytesTransferred = sizeof(*dropped);
                }
                break;
            }
            default:
                status = STATUS_NOT_IMPLEMENTED;
                break;
        }
    }
    // Waiting reads are returned before the state request itself completes, so when the caller
    // sees the stop finished, none is left in the queue.
    CancelAll(std::move(returned));
    CompleteStream(srb, status);
}

// The still stream: reads wait for ProduceStill while the stream runs.
VOID ReceiveStillData(PHW_STREAM_REQUEST_BLOCK srb)
{
    FakeAdapter& f = Fake();
    if (srb->Command != SRB_READ_DATA) {
        CompleteStream(srb, STATUS_NOT_IMPLEMENTED);
        return;
    }
    std::unique_lock<std::mutex> lock(f.mutex);
    // Reads wait in any state but stop. They are not added to readsReceived or readsAfterRemoval,
    // which count the capture stream's reads alone.
    if (f.removed || f.stillState == KSSTATE_STOP) {
        const NTSTATUS status = f.removed ? STATUS_CANCELLED : STATUS_SUCCESS;
        lock.unlock();
        CompleteRead(srb, status);
        return;
    }
    f.stillPending.push_back(srb);
}

VOID ReceiveStillControl(PHW_STREAM_REQUEST_BLOCK srb)
{
    FakeAdapter& f = Fake();
    NTSTATUS status = STATUS_SUCCESS;
    std::deque<PHW_STREAM_REQUEST_BLOCK> returned;
    {
        std::lock_guard<std::mutex> lock(f.mutex);
        switch (srb->Command) {
            case SRB_SET_STREAM_STATE:
                // Only the current state is kept; the states list records the capture stream's
                // changes and not these.
                f.stillState = srb->CommandData.StreamState;
                if (f.stillState == KSSTATE_STOP) returned.swap(f.stillPending);
                break;
            case SRB_INDICATE_MASTER_CLOCK:
                break;
            default:
                status = STATUS_NOT_IMPLEMENTED;
                break;
        }
    }
    CancelAll(std::move(returned));
    CompleteStream(srb, status);
}

// Turns a caller's range into a complete format if it names an entry of the table. The bytes
// result stays at the caller's 0 on no match; otherwise it is the full format size, also when the
// buffer is missing or too short, so the caller learns how much to allocate.
NTSTATUS Intersect(PSTREAM_DATA_INTERSECT_INFO info, ULONG* bytes)
{
    auto caller = reinterpret_cast<const KS_DATARANGE_VIDEO*>(info->DataRange);
    // The size is checked before the video fields are read, since a shorter range would not
    // contain them.
    if (info->StreamNumber > 1 || caller->DataRange.FormatSize < sizeof(KS_DATARANGE_VIDEO))
        return STATUS_NO_MATCH;
    if (Match(caller->DataRange.SubFormat, caller->VideoInfoHeader.bmiHeader.biWidth,
              caller->VideoInfoHeader.bmiHeader.biHeight) == nullptr) {
        return STATUS_NO_MATCH;
    }
    *bytes = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER);
    // An empty buffer is the size query and gets the overflow status; a buffer that is present but
    // short gets a different error.
    if (info->SizeOfDataFormatBuffer == 0) return STATUS_BUFFER_OVERFLOW;
    if (info->SizeOfDataFormatBuffer < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER))
        return STATUS_BUFFER_TOO_SMALL;
    auto out = static_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(info->DataFormatBuffer);
    // KSDATARANGE and KSDATAFORMAT share one layout, so the header is copied whole and FormatSize
    // is then corrected to the size of the structure returned.
    std::memcpy(&out->DataFormat, &caller->DataRange, sizeof(KSDATAFORMAT));
    out->DataFormat.FormatSize = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER);
    // The caller's own header is returned, not the table's, which keeps a requested frame
    // interval. Its biSizeImage also passes through unchecked and is compared only when the stream
    // is opened.
    out->VideoInfoHeader = caller->VideoInfoHeader;
    if (out->VideoInfoHeader.AvgTimePerFrame == 0) out->VideoInfoHeader.AvgTimePerFrame = kInterval;
    return STATUS_SUCCESS;
}

// Reads or writes one device property and returns the status for ReceivePacket to report. It takes
// the mutex itself, so the caller must not hold it.
NTSTATUS DeviceProperty(PHW_STREAM_REQUEST_BLOCK srb, bool get)
{
    FakeAdapter& f = Fake();
    PSTREAM_PROPERTY_DESCRIPTOR p = srb->CommandData.PropertyInfo;
    auto value = static_cast<uint8_t*>(p->PropertyInfo);
    std::lock_guard<std::mutex> lock(f.mutex);
    if (IsEqualGUID(p->Property->Set, PROPSETID_VIDCAP_VIDEOPROCAMP)) {
        auto s = reinterpret_cast<KSPROPERTY_VIDEOPROCAMP_S*>(value);
        // Set before the range check, so a refused value also reports this length.
        srb->ActualBytesTransferred = sizeof(*s);
        if (get) {
            s->Value = f.brightness;
            s->Flags = f.brightnessFlags;
            s->Capabilities = 3;
            return STATUS_SUCCESS;
        }
        // Values from 0 to 100 inclusive are taken. Setting 101 fails and leaves both the stored
        // value and the flags as they were.
        if (s->Value < kBrightnessRange.Bounds.SignedMinimum ||
            s->Value > kBrightnessRange.Bounds.SignedMaximum) {
            return STATUS_INVALID_PARAMETER;
        }
        f.brightness = s->Value;
        f.brightnessFlags = s->Flags;
        return STATUS_SUCCESS;
    }
    if (IsEqualGUID(p->Property->Set, kCustomControls)) {
        // The id picks the row directly, so it must be 0 or 1, the two that kCustom publishes.
        LONG* entry = f.custom[p->Property->Id];
        srb->ActualBytesTransferred = 56;
        if (get) {
            // The row follows the 24-byte property header, so entry[n] lies at byte 24 + 4n of the
            // buffer.
            std::memcpy(value + 24, entry, 32);
            return STATUS_SUCCESS;
        }
        LONG current;
        // Byte 52 is 24 + 4 x 7, the slot of entry[7], the current value. Entries 3 and 4 are its
        // limits: control 0 takes 0 to 10 and control 1 takes -5 to 5.
        std::memcpy(&current, value + 52, sizeof(current));
        if (current < entry[3] || current > entry[4]) return STATUS_INVALID_PARAMETER;
        entry[7] = current;
        // Byte 28 belongs to entry[1]. Only these two entries can be written, and only after the
        // value passed its limits; the rest of the caller's row is ignored.
        std::memcpy(&entry[1], value + 28, sizeof(LONG));
        return STATUS_SUCCESS;
    }
    if (IsEqualGUID(p->Property->Set, kCustomCommands)) {
        // Each byte holds the low eight bits of its own offset, so the answer starts with 24 and
        // wraps to 0 at offset 256. A shifted or shortened copy therefore shows up.
        for (ULONG i = 24; i < 24 + kSizedAnswer; ++i) value[i] = static_cast<uint8_t>(i);
        srb->ActualBytesTransferred = 24 + kSizedAnswer;
        return STATUS_SUCCESS;
    }
    // Frame rates at 320x240 only: 30, 15 and 5 frames per second.
    auto request = reinterpret_cast<const KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S*>(p->Property);
    // The dimensions come from the property request, not from the data buffer, and the width alone
    // decides.
    if (request->Dimensions.cx != 320) return STATUS_NOT_SUPPORTED;
    const LONGLONG intervals[3] = {kInterval, 666666, 2000000};
    // The list header takes 8 bytes and the three intervals 24, so 32 in all. That figure is
    // reported even when the buffer is empty or too small, which is how a caller finds the size to
    // pass next time.
    const ULONG needed = sizeof(KSMULTIPLE_ITEM) + sizeof(intervals);
    srb->ActualBytesTransferred = needed;
    if (p->PropertyOutputSize == 0) return STATUS_BUFFER_OVERFLOW;
    if (p->PropertyOutputSize < needed) return STATUS_BUFFER_TOO_SMALL;
    KSMULTIPLE_ITEM item = {sizeof(intervals), 3};
    std::memcpy(value, &item, sizeof(item));
    std::memcpy(value + sizeof(item), intervals, sizeof(intervals));
    return STATUS_SUCCESS;
}

VOID ReceivePacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    FakeAdapter& f = Fake();
    NTSTATUS status = STATUS_SUCCESS;
    std::deque<PHW_STREAM_REQUEST_BLOCK> returned;
    {
        std::lock_guard<std::mutex> lock(f.mutex);
        // Logged before dispatch, so refused and unknown commands appear in the list too. The lock
        // ends with this block because several cases below, and DeviceProperty, take the same
        // non-recursive mutex again.
        f.deviceCommands.push_back(srb->Command);
    }
    switch (srb->Command) {
        case SRB_INITIALIZE_DEVICE:
            // Room for the header and two stream entries, which SRB_GET_STREAM_INFO fills. The
            // factor must follow NumberOfStreams.
            srb->CommandData.ConfigInfo->StreamDescriptorSize =
                sizeof(HW_STREAM_HEADER) + 2 * sizeof(HW_STREAM_INFORMATION);
            break;
        case SRB_GET_STREAM_INFO: {
            HW_STREAM_HEADER& h = srb->CommandData.StreamBuffer->StreamHeader;
            h.NumberOfStreams = 2;
            h.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
            h.NumDevPropArrayEntries = 4;
            h.DevicePropertiesArray = const_cast<PKSPROPERTY_SET>(kDeviceSets);
            h.Topology = const_cast<PKSTOPOLOGY>(&kTopology);
            HW_STREAM_INFORMATION& s = srb->CommandData.StreamBuffer->StreamInfo;
            s.NumberOfPossibleInstances = 1;
            s.DataFlow = KSPIN_DATAFLOW_OUT;
            s.DataAccessible = TRUE;
            s.NumberOfFormatArrayEntries = 2;
            s.StreamFormatsArray = g_formats;
            s.NumStreamPropArrayEntries = 2;
            s.StreamPropertiesArray = const_cast<PKSPROPERTY_SET>(kStreamSets);
            s.Category = &PINNAME_VIDEO_CAPTURE;
            s.Name = &PINNAME_VIDEO_CAPTURE;
            s.MediumsCount = 1;
            s.Mediums = &kMedium;
            // The second entry lies directly behind the first, in the room that
            // StreamDescriptorSize asked for.
            HW_STREAM_INFORMATION& still = (&s)[1];
            still.NumberOfPossibleInstances = 1;
            still.DataFlow = KSPIN_DATAFLOW_OUT;
            still.DataAccessible = TRUE;
            still.NumberOfFormatArrayEntries = 2;
            still.StreamFormatsArray = g_formats;
            still.Category = &PINNAME_VIDEO_STILL;
            still.Name = &PINNAME_VIDEO_STILL;
            break;
        }
        case SRB_OPEN_STREAM: {
            auto format =
                reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(srb->CommandData.OpenFormat);
            const KS_BITMAPINFOHEADER& bmi = format->VideoInfoHeader.bmiHeader;
            const KS_DATARANGE_VIDEO* range =
                Match(format->DataFormat.SubFormat, bmi.biWidth, bmi.biHeight);
            std::lock_guard<std::mutex> lock(f.mutex);
            const ULONG number = srb->StreamObject->StreamNumber;
            // Refuses an unknown stream, a second open of the same one, a format outside the table
            // and an image size that differs from the table's. Nothing has been changed at this
            // point, so a failed open leaves an already open stream alone.
            if (number > 1 || (number == 0 ? f.open : f.stillOpen) || range == nullptr ||
                range->VideoInfoHeader.bmiHeader.biSizeImage != bmi.biSizeImage) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            HW_STREAM_OBJECT* object = srb->StreamObject;
            if (number == 1) {
                object->ReceiveDataPacket = ReceiveStillData;
                object->ReceiveControlPacket = ReceiveStillControl;
                object->Pio = TRUE;
                f.stillOpen = true;
                // An opened stream starts at stop, so reads sent before the first state change
                // come back empty.
                f.stillState = KSSTATE_STOP;
                g_stillImageSize = bmi.biSizeImage;
                break;
            }
            object->ReceiveDataPacket = ReceiveData;
            object->ReceiveControlPacket = ReceiveControl;
            object->Pio = TRUE;
            // Asks for room behind each stream header; Produce writes its KS_FRAME_INFO there. The
            // still branch leaves this out, and ProduceStill writes none.
            object->StreamHeaderMediaSpecific = sizeof(KS_FRAME_INFO);
            f.open = true;
            f.stream = object;
            f.state = KSSTATE_STOP;
            f.clock = nullptr;
            g_imageSize = bmi.biSizeImage;
            break;
        }
        case SRB_CLOSE_STREAM: {
            std::lock_guard<std::mutex> lock(f.mutex);
            if (srb->StreamObject->StreamNumber == 1) {
                // Reads still waiting at close are taken out here and cancelled below, before the
                // close itself completes.
                returned.swap(f.stillPending);
                f.stillOpen = false;
                break;
            }
            returned.swap(f.pending);
            f.open = false;
            f.stream = nullptr;
            break;
        }
        case SRB_GET_DATA_INTERSECTION: {
            ULONG bytes = 0;
            status = Intersect(srb->CommandData.IntersectInfo, &bytes);
            srb->ActualBytesTransferred = bytes;
            break;
        }
        case SRB_GET_DEVICE_PROPERTY:
        case SRB_SET_DEVICE_PROPERTY:
            status = DeviceProperty(srb, srb->Command == SRB_GET_DEVICE_PROPERTY);
            break;
        case SRB_CHANGE_POWER_STATE: {
            DEVICE_POWER_STATE s = srb->CommandData.DeviceState;
            std::lock_guard<std::mutex> lock(f.mutex);
            // Recorded before the check, so a state outside D0 to D3 is both listed and refused.
            f.powerStates.push_back(s);
            if (s < PowerDeviceD0 || s > PowerDeviceD3) status = STATUS_INVALID_PARAMETER;
            break;
        }
        case SRB_SURPRISE_REMOVAL: {
            std::lock_guard<std::mutex> lock(f.mutex);
            // The flag and the emptied queues change under one lock: a read either is among those
            // returned here or sees removed and is cancelled on arrival. The flag stays set until
            // Reset.
            f.removed = true;
            returned.swap(f.pending);
            returned.insert(returned.end(), f.stillPending.begin(), f.stillPending.end());
            f.stillPending.clear();
            break;
        }
        case SRB_INITIALIZATION_COMPLETE:
        case SRB_UNINITIALIZE_DEVICE:
            break;
        default:
            status = STATUS_NOT_IMPLEMENTED;
            break;
    }
    // Empty unless the stream was closed or the device removed. The cancelled reads go back ahead
    // of the request that caused it.
    CancelAll(std::move(returned));
    srb->Status = status;
    StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
}

VOID CancelPacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    FakeAdapter& f = Fake();
    {
        std::lock_guard<std::mutex> lock(f.mutex);
        auto& queue = srb->StreamObject->StreamNumber == 1 ? f.stillPending : f.pending;
        auto it = std::find(queue.begin(), queue.end(), srb);
        // A read that is no longer queued has been taken by Produce, a stop, a close or a removal,
        // which completes it. Completing it here as well would finish the same block twice.
        if (it == queue.end()) return;
        queue.erase(it);
    }
    CompleteRead(srb, STATUS_CANCELLED);
}

}  // namespace

FakeAdapter& Fake()
{
    // Built on first use. The callbacks receive only a request block, so this single instance is
    // how they and the test reach the same state.
    static FakeAdapter adapter;
    return adapter;
}

void FakeAdapter::Reset()
{
    std::lock_guard<std::mutex> lock(mutex);
    deviceCommands.clear();
    states.clear();
    powerStates.clear();
    // Waiting reads are forgotten, not completed, so this must be called only when no stream still
    // has reads outstanding.
    pending.clear();
    readsReceived = readsAfterRemoval = 0;
    state = KSSTATE_STOP;
    open = removed = false;
    clock = nullptr;
    stream = nullptr;
    pictureNumber = 0;
    brightness = 50;
    brightnessFlags = 2;
    // The same rows as the member initialisers in the header; the two must be changed together.
    // The array needs the exact shape of custom because its whole size is copied.
    const LONG initial[2][8] = {{1, 2, 0, 0, 10, 1, 5, 5}, {1, 2, 0, -5, 5, 1, 0, 0}};
    std::memcpy(custom, initial, sizeof(custom));
    stillOpen = false;
    stillState = KSSTATE_STOP;
    stillPending.clear();
}

size_t FakeAdapter::StillPending()
{
    std::lock_guard<std::mutex> lock(mutex);
    return stillPending.size();
}

bool FakeAdapter::ProduceStill()
{
    PHW_STREAM_REQUEST_BLOCK srb;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stillPending.empty()) return false;
        srb = stillPending.front();
        stillPending.pop_front();
    }
    KSSTREAM_HEADER* h = srb->CommandData.DataBufferArray;
    // Every still byte is 0x5A, while Produce fills its frames with the picture number. No time or
    // duration is written.
    std::memset(h->Data, 0x5A, g_stillImageSize);
    h->DataUsed = g_stillImageSize;
    h->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT;
    CompleteStream(srb, STATUS_SUCCESS);
    return true;
}

size_t FakeAdapter::Pending()
{
    std::lock_guard<std::mutex> lock(mutex);
    return pending.size();
}

// Takes up to count reads in arrival order and completes them as frames. Asking for 5 with 2
// waiting delivers 2 and returns 2.
size_t FakeAdapter::Produce(size_t count)
{
    std::deque<PHW_STREAM_REQUEST_BLOCK> done;
    std::vector<LONGLONG> numbers;
    HANDLE masterClock;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Reads and their numbers are taken under one lock, so numbers follow queue order, and a
        // number is spent only on a read that gets a frame.
        while (done.size() < count && !pending.empty()) {
            done.push_back(pending.front());
            pending.pop_front();
            numbers.push_back(pictureNumber++);
        }
        // Copied here so that the loop can query the clock without holding the mutex.
        masterClock = clock;
    }
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (size_t i = 0; i < done.size(); ++i) {
        PHW_STREAM_REQUEST_BLOCK srb = done[i];
        KSSTREAM_HEADER* h = srb->CommandData.DataBufferArray;
        // The fill byte identifies the frame: picture 300 gives 300 - 256 = 44, so the pattern
        // repeats after 256 pictures.
        std::memset(h->Data, static_cast<int>(numbers[i] & 0xFF), g_imageSize);
        h->DataUsed = g_imageSize;
        h->Duration = kInterval;
        h->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT;
        // Time 0 with a 1/1 scale, meaning units of 100 ns. Without a master clock it stays 0, and
        // neither the time nor the duration is flagged as valid.
        h->PresentationTime = {0, 1, 1};
        if (masterClock != nullptr) {
            HW_TIME_CONTEXT t{};
            t.HwDeviceExtension = srb->HwDeviceExtension;
            t.HwStreamObject = srb->StreamObject;
            t.Function = TIME_GET_STREAM_TIME;
            StreamClassQueryMasterClockSync(masterClock, &t);
            h->PresentationTime.Time = static_cast<LONGLONG>(t.Time);
            h->OptionsFlags |=
                KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
        }
        // The frame information sits directly behind the header, in the space requested at open.
        auto info = reinterpret_cast<KS_FRAME_INFO*>(h + 1);
        info->PictureNumber = numbers[i];
        // Half the picture number, so picture 5 reports 2 drops and a test can predict the value
        // for each frame.
        info->DropCount = numbers[i] / 2;
        CompleteStream(srb, STATUS_SUCCESS);
    }
    KeLowerIrql(old);
    return done.size();
}

NTSTATUS FakeDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    HW_INITIALIZATION_DATA data{};
    data.HwInitializationDataSize = sizeof(data);
    data.HwReceivePacket = ReceivePacket;
    data.HwCancelPacket = CancelPacket;
    // The extensions are only requested and passed along; nothing here stores data in them, as the
    // state lives in Fake().
    data.DeviceExtensionSize = 64;
    data.PerStreamExtensionSize = 64;
    // Turns off the class driver's serialisation of callbacks, which leaves the adapter's mutex to
    // protect the shared state.
    data.TurnOffSynchronization = TRUE;
    return StreamClassRegisterAdapter(driver, registryPath, &data);
}

}  // namespace hosttest
