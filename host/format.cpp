// Formats, data ranges and the text forms of GUIDs and markers.
#include <cstdio>
#include <cstring>

#include "host/capture.h"

namespace host {

// The text is 38 characters: 32 hex digits, 4 hyphens and 2 braces. With the terminator that makes
// 39, which fits the buffer of 40.
std::string GuidText(const GUID& g)
{
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  unsigned(g.Data1), unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// A subtype outside these three comes back as its GUID in braces, so the result is never empty.
std::string SubtypeName(const GUID& subtype)
{
    if (IsEqualGUID(subtype, MEDIASUBTYPE_RGB24)) return "RGB24";
    if (IsEqualGUID(subtype, MEDIASUBTYPE_I420)) return "I420";
    if (IsEqualGUID(subtype, MEDIASUBTYPE_YUY2)) return "YUY2";
    return GuidText(subtype);
}

namespace {
const char* StateName(KSSTATE state)
{
    switch (state) {
        case KSSTATE_STOP:
            return "KSSTATE_STOP";
        case KSSTATE_ACQUIRE:
            return "KSSTATE_ACQUIRE";
        case KSSTATE_PAUSE:
            return "KSSTATE_PAUSE";
        case KSSTATE_RUN:
            return "KSSTATE_RUN";
    }
    // Reached only by a value outside the four states, for instance one cast from a raw number.
    return "KSSTATE_UNKNOWN";
}

const char* PowerName(DEVICE_POWER_STATE state)
{
    switch (state) {
        case PowerDeviceD0:
            return "D0";
        case PowerDeviceD1:
            return "D1";
        case PowerDeviceD2:
            return "D2";
        case PowerDeviceD3:
            return "D3";
        default:
            return "UNSPECIFIED";
    }
}
}  // namespace

// Gives one line that starts with "#" and has no line end. Only the fields belonging to the kind
// are read, so the others may be left unset. Opening an I420 stream of 640 by 480 with an interval
// of 333333 gives "# SRB_OPEN_STREAM I420 640x480 333333".
std::string MarkerText(const Marker& m)
{
    switch (m.kind) {
        case MarkerKind::Plug:
            return "# PLUG";
        case MarkerKind::InitializeDevice:
            return "# SRB_INITIALIZE_DEVICE";
        case MarkerKind::GetStreamInfo:
            return "# SRB_GET_STREAM_INFO";
        case MarkerKind::InitializationComplete:
            return "# SRB_INITIALIZATION_COMPLETE";
        case MarkerKind::DataIntersection:
            return "# SRB_GET_DATA_INTERSECTION " + std::to_string(m.stream);
        case MarkerKind::OpenStream:
            return "# SRB_OPEN_STREAM " + m.subtype + " " + std::to_string(m.width) + "x" +
                   std::to_string(m.height) + " " + std::to_string(m.avgTimePerFrame);
        case MarkerKind::SetState:
            return std::string("# ") + StateName(m.state);
        case MarkerKind::CloseStream:
            return "# SRB_CLOSE_STREAM";
        case MarkerKind::DeviceProperty:
            return std::string(m.get ? "# SRB_GET_DEVICE_PROPERTY "
                                     : "# SRB_SET_DEVICE_PROPERTY ") +
                   GuidText(m.set) + " " + std::to_string(m.id);
        case MarkerKind::StreamProperty:
            return std::string(m.get ? "# SRB_GET_STREAM_PROPERTY "
                                     : "# SRB_SET_STREAM_PROPERTY ") +
                   GuidText(m.set) + " " + std::to_string(m.id);
        case MarkerKind::PowerState:
            return std::string("# SRB_CHANGE_POWER_STATE ") + PowerName(m.power);
        case MarkerKind::SurpriseRemoval:
            return "# SRB_SURPRISE_REMOVAL";
        case MarkerKind::UninitializeDevice:
            return "# SRB_UNINITIALIZE_DEVICE";
        case MarkerKind::Unplug:
            return "# UNPLUG";
        case MarkerKind::Frame:
            return "# FRAME " + std::to_string(m.frame);
    }
    return "#";
}

// ---------------------------------------------------------------------------
// Data ranges and formats
// ---------------------------------------------------------------------------

const KS_DATARANGE_VIDEO* DataRange::Video() const
{
    // Must come before the specifier test, which reads the header from the same bytes. A range
    // that CopyRange cut down to its KSDATARANGE ends here.
    if (bytes.size() < sizeof(KS_DATARANGE_VIDEO)) return nullptr;
    if (!IsEqualGUID(Range().Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO)) return nullptr;
    return reinterpret_cast<const KS_DATARANGE_VIDEO*>(bytes.data());
}

namespace {
// Offsets within a format: the video info header follows the 64-byte KSDATAFORMAT, and the bitmap
// header lies 48 bytes into that. With a plain 40-byte bitmap header a format is 64 + 48 + 40 =
// 152 bytes.
constexpr size_t kVideoInfoOffset = offsetof(KS_DATAFORMAT_VIDEOINFOHEADER, VideoInfoHeader);
constexpr size_t kBitmapOffset = offsetof(KS_VIDEOINFOHEADER, bmiHeader);
}  // namespace

// Each check relies on the one before: the fixed structure fits size, FormatSize fits size, and
// the bitmap header fits FormatSize. A biSize of 1064 needs a FormatSize of at least 64 + 48 +
// 1064 = 1176. The sum is made in 64 bits, so a huge biSize cannot wrap past the test.
bool VideoFormat::FromBytes(const void* bytes, size_t size, VideoFormat* format)
{
    if (bytes == nullptr || format == nullptr || size < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER))
        return false;
    KSDATAFORMAT header;
    // Copied out because the caller's bytes need not be aligned for the structure.
    std::memcpy(&header, bytes, sizeof(header));
    if (header.FormatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) || header.FormatSize > size)
        return false;
    KS_BITMAPINFOHEADER bitmap;
    std::memcpy(&bitmap, static_cast<const uint8_t*>(bytes) + kVideoInfoOffset + kBitmapOffset,
                sizeof(bitmap));
    // The bitmap header's own size must fit the format that carries it.
    if (bitmap.biSize < sizeof(KS_BITMAPINFOHEADER) ||
        uint64_t(kVideoInfoOffset) + kBitmapOffset + bitmap.biSize > header.FormatSize) {
        return false;
    }
    auto p = static_cast<const uint8_t*>(bytes);
    // Takes FormatSize bytes, not size, so anything after the format is dropped and bytes_.size()
    // agrees with the header.
    format->bytes_.assign(p, p + header.FormatSize);
    return true;
}

// Turns a range into one concrete format. The two keep their video info header at different
// offsets, since a range has its capabilities in between, so the common header and the video part
// are copied separately.
VideoFormat VideoFormat::FromRange(const KS_DATARANGE_VIDEO& range, LONGLONG avgTimePerFrame)
{
    // Bitmap headers longer than 40 bytes carry their extra bytes after the
    // range's video info header, when the range holds them.
    ULONG biSize = range.VideoInfoHeader.bmiHeader.biSize;
    if (biSize < sizeof(KS_BITMAPINFOHEADER)) biSize = sizeof(KS_BITMAPINFOHEADER);
    const size_t rangeVideoOffset = offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader);
    // Bytes the range holds from its video info header on. The comparison keeps the unsigned
    // subtraction from wrapping when FormatSize is too small.
    size_t available = range.DataRange.FormatSize > rangeVideoOffset
                           ? range.DataRange.FormatSize - rangeVideoOffset
                           : 0;
    // The fixed header is part of the KS_DATARANGE_VIDEO that was passed in, so that much can be
    // read whatever FormatSize says.
    if (available < sizeof(KS_VIDEOINFOHEADER)) available = sizeof(KS_VIDEOINFOHEADER);
    size_t videoBytes = kBitmapOffset + biSize;
    VideoFormat f;
    f.bytes_.assign(kVideoInfoOffset + videoBytes, 0);
    std::memcpy(f.bytes_.data(), &range.DataRange, sizeof(KSDATAFORMAT));
    // The smaller size bounds the read. If biSize is 1064 but the range holds just the 88-byte
    // header, 88 of the 1112 bytes are copied and the rest stay zero from the assign above.
    std::memcpy(f.bytes_.data() + kVideoInfoOffset, &range.VideoInfoHeader,
                std::min(videoBytes, available));
    auto* header = reinterpret_cast<KSDATAFORMAT*>(f.bytes_.data());
    // The copied header still has the size of the range, which is larger than the format made from
    // it, so it is replaced with the real length.
    header->FormatSize = static_cast<ULONG>(f.bytes_.size());
    KS_VIDEOINFOHEADER& info = f.MutableVideoInfo();
    // Written back because the copy brought in the range's own value, which may be below the
    // minimum applied above.
    info.bmiHeader.biSize = biSize;
    // An interval of 0 means the caller has no preference, and the range's own interval stays.
    if (avgTimePerFrame != 0) info.AvgTimePerFrame = avgTimePerFrame;
    return f;
}

// Requires an object filled by FromBytes or FromRange; an empty one has no bytes at this offset.
const KS_VIDEOINFOHEADER& VideoFormat::VideoInfo() const
{
    return *reinterpret_cast<const KS_VIDEOINFOHEADER*>(bytes_.data() + kVideoInfoOffset);
}

KS_VIDEOINFOHEADER& VideoFormat::MutableVideoInfo()
{
    return *reinterpret_cast<KS_VIDEOINFOHEADER*>(bytes_.data() + kVideoInfoOffset);
}

}  // namespace host
