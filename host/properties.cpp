// Device property requests: the raw form, the form of the video capture sets
// (value buffer starting with the KSPROPERTY), and typed helpers for the sets
// the camera publishes.
#include <algorithm>
#include <cstring>

#include "host/host.h"

namespace host {
namespace {

// Answers larger than this are not believed (the largest the camera gives,
// a still picture, is about 1 MB).
constexpr ULONG kMaxValueSize = 1u << 26;

// Zero-filled, so the fields a helper doesn't set go to the driver as zero. The leading KSPROPERTY
// is left blank here because PropertyBuffer fills it in.
std::vector<uint8_t> Buffer(size_t size)
{
    return std::vector<uint8_t>(size, 0);
}

// Copies with memcpy because an offset into a byte vector need not be aligned for T. A value that
// would run past the end reads as zero instead of touching memory outside the buffer.
template <typename T>
T Read(const std::vector<uint8_t>& buffer, size_t offset)
{
    T value{};
    if (offset + sizeof(T) <= buffer.size()) std::memcpy(&value, buffer.data() + offset, sizeof(T));
    return value;
}

// Counterpart of Read: a value that does not fit is dropped without a report, so the buffer must
// be sized from the full structure before its fields are written.
template <typename T>
void Write(std::vector<uint8_t>& buffer, size_t offset, T value)
{
    if (offset + sizeof(T) <= buffer.size()) std::memcpy(buffer.data() + offset, &value, sizeof(T));
}

// GetControl and SetControl use these offsets for CameraControl too, whose structure has the same
// layout: KSPROPERTY, value, flags, capabilities.
constexpr size_t kValueOffset = offsetof(KSPROPERTY_VIDEOPROCAMP_S, Value);
constexpr size_t kFlagsOffset = offsetof(KSPROPERTY_VIDEOPROCAMP_S, Flags);
constexpr size_t kCapabilitiesOffset = offsetof(KSPROPERTY_VIDEOPROCAMP_S, Capabilities);
// In the VideoControl caps and mode structures the stream index comes straight after the
// KSPROPERTY, which is 24 bytes long, so it lies at offset 24.
constexpr size_t kStreamIndexOffset = sizeof(KSPROPERTY);
constexpr size_t kCustomEntryOffset = sizeof(KSPROPERTY);
constexpr size_t kCustomSize = sizeof(KSPROPERTY) + sizeof(ControlEntry::values);

}  // namespace

// Passes identifier and value on as two separate buffers. The marker is set before the driver is
// called, so a refused request is marked as well. The request counts as a get when flags equal
// KSPROPERTY_TYPE_GET exactly; an additional flag bit makes it count as not a get.
PropertyResult CameraDevice::Property(ULONG flags, const KSPROPERTY& property, ULONG propertyLength,
                                      void* data, ULONG dataLength)
{
    Marker m;
    m.kind = MarkerKind::DeviceProperty;
    m.set = property.Set;
    m.id = property.Id;
    m.get = flags == KSPROPERTY_TYPE_GET;
    Mark(m);
    return device_->DeviceProperty(flags, &property, propertyLength, data, dataLength);
}

// The buffer is both input and output: its first bytes are overwritten with the KSPROPERTY, the
// rest goes to the driver as the caller left it, and the answer lands in the same place. The
// buffer is not shrunk to the answer; bytesReturned tells how much of it the driver filled.
PropertyResult CameraDevice::PropertyBuffer(ULONG flags, const GUID& set, ULONG id,
                                            std::vector<uint8_t>& buffer, ULONG propertyLength)
{
    if (buffer.size() < sizeof(KSPROPERTY)) buffer.resize(sizeof(KSPROPERTY), 0);
    // The limit is 1 << 26 = 67,108,864 bytes, which also keeps the casts of the size to ULONG
    // below from losing bits.
    if (buffer.size() > kMaxValueSize) return {STATUS_INVALID_PARAMETER, 0};
    KSPROPERTY p{};
    p.Set = set;
    p.Id = id;
    p.Flags = flags;
    std::memcpy(buffer.data(), &p, sizeof(p));
    // Zero means that the whole buffer is the identifier, which suits the fixed structures below;
    // a length beyond the buffer is cut to it so that the copy stays inside.
    if (propertyLength == 0 || propertyLength > buffer.size())
        propertyLength = static_cast<ULONG>(buffer.size());
    // The identifier part is a copy: the driver reads it while it writes the
    // value buffer.
    std::vector<uint64_t> identifier((propertyLength + 7) / 8, 0);
    std::memcpy(identifier.data(), buffer.data(), propertyLength);
    return Property(flags, *reinterpret_cast<const KSPROPERTY*>(identifier.data()), propertyLength,
                    buffer.data(), static_cast<ULONG>(buffer.size()));
}

// Fetches an answer whose size is not known beforehand: one request without a value buffer to
// learn the size, then a second through PropertyBuffer. On entry the buffer may carry identifier
// fields after the KSPROPERTY; after a success it holds the answer.
PropertyResult CameraDevice::GetSized(const GUID& set, ULONG id, std::vector<uint8_t>& buffer,
                                      ULONG propertyLength)
{
    if (buffer.size() < sizeof(KSPROPERTY)) buffer.resize(sizeof(KSPROPERTY), 0);
    if (propertyLength == 0 || propertyLength > buffer.size())
        propertyLength = static_cast<ULONG>(buffer.size());
    // Built here as well as in PropertyBuffer, because the size request needs a null value pointer
    // and PropertyBuffer passes its own buffer as the value.
    KSPROPERTY p{};
    p.Set = set;
    p.Id = id;
    p.Flags = KSPROPERTY_TYPE_GET;
    std::memcpy(buffer.data(), &p, sizeof(p));
    // Whole 64-bit words give the alignment the cast to KSPROPERTY needs. The size is rounded up:
    // a 36-byte identifier takes (36 + 7) / 8 = 5 words, or 40 bytes.
    std::vector<uint64_t> identifier((propertyLength + 7) / 8, 0);
    std::memcpy(identifier.data(), buffer.data(), propertyLength);
    PropertyResult size =
        Property(KSPROPERTY_TYPE_GET, *reinterpret_cast<const KSPROPERTY*>(identifier.data()),
                 propertyLength, nullptr, 0);
    // STATUS_BUFFER_OVERFLOW is the expected reply to a zero-length value buffer and carries the
    // needed size. Any other status, even a success, is returned at once, with the identifier
    // still in the buffer and no value fetched.
    if (size.status != STATUS_BUFFER_OVERFLOW) return size;
    // Checked before the size is used for an allocation.
    if (size.bytesReturned == 0 || size.bytesReturned > kMaxValueSize)
        return {STATUS_DEVICE_DATA_ERROR, 0};
    // The assign below wipes the buffer, so the caller's identifier fields are saved first and put
    // back afterwards.
    std::vector<uint8_t> head(buffer.begin(), buffer.begin() + propertyLength);
    // Has to hold the identifier even when the answer is shorter: 16 bytes of answer to a 40-byte
    // identifier still give a 40-byte buffer.
    buffer.assign(std::max<size_t>(size.bytesReturned, propertyLength), 0);
    std::memcpy(buffer.data(), head.data(), head.size());
    // The original propertyLength is passed again; with 0 the driver would get the whole enlarged
    // buffer as the identifier.
    PropertyResult r = PropertyBuffer(KSPROPERTY_TYPE_GET, set, id, buffer, propertyLength);
    // Trims to what the second request returned, which may be less than the first announced, but
    // keeps at least the space of a KSPROPERTY: 10 bytes returned leave 24 in the buffer.
    if (NT_SUCCESS(r.status) && r.bytesReturned < buffer.size())
        buffer.resize(std::max<size_t>(r.bytesReturned, sizeof(KSPROPERTY)));
    return r;
}

// ---------------------------------------------------------------------------
// VideoProcAmp and CameraControl
// ---------------------------------------------------------------------------

namespace {
// Shared by VideoProcAmp and CameraControl; the set alone tells them apart. The caller's value is
// left untouched when the request fails.
PropertyResult GetControl(CameraDevice& device, const GUID& set, ULONG id, ControlValue* value)
{
    if (value == nullptr) return {STATUS_INVALID_PARAMETER, 0};
    std::vector<uint8_t> buffer = Buffer(sizeof(KSPROPERTY_VIDEOPROCAMP_S));
    PropertyResult r = device.PropertyBuffer(KSPROPERTY_TYPE_GET, set, id, buffer);
    if (NT_SUCCESS(r.status)) {
        value->value = Read<LONG>(buffer, kValueOffset);
        value->flags = Read<ULONG>(buffer, kFlagsOffset);
        value->capabilities = Read<ULONG>(buffer, kCapabilitiesOffset);
    }
    return r;
}

PropertyResult SetControl(CameraDevice& device, const GUID& set, ULONG id, LONG value, ULONG flags)
{
    // Value and flags can be written before the KSPROPERTY exists, since PropertyBuffer overwrites
    // no more than the leading KSPROPERTY. Capabilities stay zero.
    std::vector<uint8_t> buffer = Buffer(sizeof(KSPROPERTY_VIDEOPROCAMP_S));
    Write<LONG>(buffer, kValueOffset, value);
    Write<ULONG>(buffer, kFlagsOffset, flags);
    return device.PropertyBuffer(KSPROPERTY_TYPE_SET, set, id, buffer);
}
}  // namespace

PropertyResult CameraDevice::GetVideoProcAmp(ULONG id, ControlValue* value)
{
    return GetControl(*this, PROPSETID_VIDCAP_VIDEOPROCAMP, id, value);
}

// Value and flags go out as given, without a range check here; the driver's status is the caller's
// answer.
PropertyResult CameraDevice::SetVideoProcAmp(ULONG id, LONG value, ULONG flags)
{
    return SetControl(*this, PROPSETID_VIDCAP_VIDEOPROCAMP, id, value, flags);
}

PropertyResult CameraDevice::GetCameraControl(ULONG id, ControlValue* value)
{
    return GetControl(*this, PROPSETID_VIDCAP_CAMERACONTROL, id, value);
}

PropertyResult CameraDevice::SetCameraControl(ULONG id, LONG value, ULONG flags)
{
    return SetControl(*this, PROPSETID_VIDCAP_CAMERACONTROL, id, value, flags);
}

// ---------------------------------------------------------------------------
// Custom controls and commands
// ---------------------------------------------------------------------------

PropertyResult CameraDevice::GetCustomControl(ULONG id, ControlEntry* entry)
{
    if (entry == nullptr) return {STATUS_INVALID_PARAMETER, 0};
    std::vector<uint8_t> buffer = Buffer(kCustomSize);
    PropertyResult r = PropertyBuffer(KSPROPERTY_TYPE_GET, kCustomControlSet, id, buffer);
    // Copies the bytes after the KSPROPERTY. If the driver fills fewer, the remainder is zero from
    // Buffer.
    if (NT_SUCCESS(r.status))
        std::memcpy(entry->values, buffer.data() + kCustomEntryOffset, sizeof(entry->values));
    return r;
}

PropertyResult CameraDevice::SetCustomControl(ULONG id, const ControlEntry& entry)
{
    std::vector<uint8_t> buffer = Buffer(kCustomSize);
    std::memcpy(buffer.data() + kCustomEntryOffset, entry.values, sizeof(entry.values));
    return PropertyBuffer(KSPROPERTY_TYPE_SET, kCustomControlSet, id, buffer);
}

// The flags choose between get and set. A caller's own data must start after the first
// sizeof(KSPROPERTY) bytes, because PropertyBuffer writes over those.
PropertyResult CameraDevice::CustomCommand(ULONG flags, ULONG id, std::vector<uint8_t>& buffer)
{
    // Of the 32 default bytes the KSPROPERTY takes 24, which leaves 8 for the command's data.
    if (buffer.empty()) buffer.assign(32, 0);
    return PropertyBuffer(flags, kCustomCommandSet, id, buffer);
}

// ---------------------------------------------------------------------------
// VideoCompression
// ---------------------------------------------------------------------------

PropertyResult CameraDevice::GetCompressionInfo(KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S* info)
{
    if (info == nullptr) return {STATUS_INVALID_PARAMETER, 0};
    std::vector<uint8_t> buffer = Buffer(sizeof(KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S));
    PropertyResult r = PropertyBuffer(KSPROPERTY_TYPE_GET, PROPSETID_VIDCAP_VIDEOCOMPRESSION,
                                      KSPROPERTY_VIDEOCOMPRESSION_GETINFO, buffer);
    // The whole structure is copied, its leading KSPROPERTY included.
    if (NT_SUCCESS(r.status)) std::memcpy(info, buffer.data(), sizeof(*info));
    return r;
}

PropertyResult CameraDevice::GetCompression(ULONG id, LONG* value)
{
    if (value == nullptr) return {STATUS_INVALID_PARAMETER, 0};
    // The structure also has a stream index, which is left at zero, so the request is for stream
    // 0.
    std::vector<uint8_t> buffer = Buffer(sizeof(KSPROPERTY_VIDEOCOMPRESSION_S));
    PropertyResult r =
        PropertyBuffer(KSPROPERTY_TYPE_GET, PROPSETID_VIDCAP_VIDEOCOMPRESSION, id, buffer);
    if (NT_SUCCESS(r.status))
        *value = Read<LONG>(buffer, offsetof(KSPROPERTY_VIDEOCOMPRESSION_S, Value));
    return r;
}

PropertyResult CameraDevice::SetQuality(LONG value)
{
    // As in GetCompression, the stream index stays zero and the quality is set for stream 0.
    std::vector<uint8_t> buffer = Buffer(sizeof(KSPROPERTY_VIDEOCOMPRESSION_S));
    Write<LONG>(buffer, offsetof(KSPROPERTY_VIDEOCOMPRESSION_S, Value), value);
    return PropertyBuffer(KSPROPERTY_TYPE_SET, PROPSETID_VIDCAP_VIDEOCOMPRESSION,
                          KSPROPERTY_VIDEOCOMPRESSION_QUALITY, buffer);
}

// ---------------------------------------------------------------------------
// VideoControl
// ---------------------------------------------------------------------------

PropertyResult CameraDevice::GetVideoControlCaps(ULONG stream, ULONG* caps)
{
    if (caps == nullptr) return {STATUS_INVALID_PARAMETER, 0};
    std::vector<uint8_t> buffer = Buffer(sizeof(KSPROPERTY_VIDEOCONTROL_CAPS_S));
    // An input even for a get: it must be in place before PropertyBuffer copies the buffer into
    // the identifier, which is where the driver finds the stream.
    Write<ULONG>(buffer, kStreamIndexOffset, stream);
    PropertyResult r = PropertyBuffer(KSPROPERTY_TYPE_GET, PROPSETID_VIDCAP_VIDEOCONTROL,
                                      KSPROPERTY_VIDEOCONTROL_CAPS, buffer);
    if (NT_SUCCESS(r.status))
        *caps = Read<ULONG>(buffer, offsetof(KSPROPERTY_VIDEOCONTROL_CAPS_S, VideoControlCaps));
    return r;
}

PropertyResult CameraDevice::GetVideoControlMode(ULONG stream, LONG* mode)
{
    if (mode == nullptr) return {STATUS_INVALID_PARAMETER, 0};
    std::vector<uint8_t> buffer = Buffer(sizeof(KSPROPERTY_VIDEOCONTROL_MODE_S));
    Write<ULONG>(buffer, kStreamIndexOffset, stream);
    PropertyResult r = PropertyBuffer(KSPROPERTY_TYPE_GET, PROPSETID_VIDCAP_VIDEOCONTROL,
                                      KSPROPERTY_VIDEOCONTROL_MODE, buffer);
    if (NT_SUCCESS(r.status))
        *mode = Read<LONG>(buffer, offsetof(KSPROPERTY_VIDEOCONTROL_MODE_S, Mode));
    return r;
}

PropertyResult CameraDevice::SetVideoControlMode(ULONG stream, LONG mode)
{
    std::vector<uint8_t> buffer = Buffer(sizeof(KSPROPERTY_VIDEOCONTROL_MODE_S));
    Write<ULONG>(buffer, kStreamIndexOffset, stream);
    // Mode lies behind the stream index, so one buffer names the stream and carries its new mode.
    Write<LONG>(buffer, offsetof(KSPROPERTY_VIDEOCONTROL_MODE_S, Mode), mode);
    return PropertyBuffer(KSPROPERTY_TYPE_SET, PROPSETID_VIDCAP_VIDEOCONTROL,
                          KSPROPERTY_VIDEOCONTROL_MODE, buffer);
}

PropertyResult CameraDevice::GetActualFrameRate(ULONG stream, ULONG rangeIndex, SIZE dimensions,
                                                KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S* rate)
{
    if (rate == nullptr) return {STATUS_INVALID_PARAMETER, 0};
    std::vector<uint8_t> buffer = Buffer(sizeof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S));
    // Stream, range and dimensions select the rate that is asked for; they travel in the
    // identifier copy, and the answer comes back in the same structure.
    Write<ULONG>(buffer, offsetof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S, StreamIndex),
                 stream);
    Write<ULONG>(buffer, offsetof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S, RangeIndex),
                 rangeIndex);
    Write<SIZE>(buffer, offsetof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S, Dimensions),
                dimensions);
    PropertyResult r = PropertyBuffer(KSPROPERTY_TYPE_GET, PROPSETID_VIDCAP_VIDEOCONTROL,
                                      KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE, buffer);
    if (NT_SUCCESS(r.status)) std::memcpy(rate, buffer.data(), sizeof(*rate));
    return r;
}

// Asks twice, like GetSized, first for the size and then for the list. The caller's vector is
// changed only once the second request has succeeded; an empty list then leaves it empty.
PropertyResult CameraDevice::GetFrameRates(ULONG stream, ULONG rangeIndex, SIZE dimensions,
                                           std::vector<LONGLONG>* intervals)
{
    if (intervals == nullptr) return {STATUS_INVALID_PARAMETER, 0};
    // The answer is a KSMULTIPLE_ITEM followed by the intervals, without a
    // KSPROPERTY in front: identifier part and value buffer are apart here.
    KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S request{};
    request.Property.Set = PROPSETID_VIDCAP_VIDEOCONTROL;
    request.Property.Id = KSPROPERTY_VIDEOCONTROL_FRAME_RATES;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    request.StreamIndex = stream;
    request.RangeIndex = rangeIndex;
    request.Dimensions = dimensions;
    PropertyResult size =
        Property(KSPROPERTY_TYPE_GET, request.Property, sizeof(request), nullptr, 0);
    if (size.status != STATUS_BUFFER_OVERFLOW) return size;
    // The lower bound matters because the header is copied out of the value buffer below without
    // another size check.
    if (size.bytesReturned < sizeof(KSMULTIPLE_ITEM) || size.bytesReturned > kMaxValueSize) {
        return {STATUS_DEVICE_DATA_ERROR, size.bytesReturned};
    }
    std::vector<uint64_t> value((size.bytesReturned + 7) / 8, 0);
    PropertyResult r = Property(KSPROPERTY_TYPE_GET, request.Property, sizeof(request),
                                value.data(), size.bytesReturned);
    if (!NT_SUCCESS(r.status)) return r;
    KSMULTIPLE_ITEM header;
    std::memcpy(&header, value.data(), sizeof(header));
    // Only what the answer really holds is read.
    const uint64_t room = r.bytesReturned >= sizeof(header)
                              ? (r.bytesReturned - sizeof(header)) / sizeof(LONGLONG)
                              : 0;
    // The smallest of three limits wins, so a wrong header cannot cause a read past the answer.
    // With Count 3, Size 32 and 32 bytes returned, the limits are 3, 32 / 8 = 4 and (32 - 8) / 8 =
    // 3, giving 3. With 20 bytes returned, room is 12 / 8 = 1, and one interval is read.
    const uint64_t count = std::min<uint64_t>({header.Count, header.Size / sizeof(LONGLONG), room});
    intervals->resize(count);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (count != 0) {
        std::memcpy(intervals->data(),
                    reinterpret_cast<const uint8_t*>(value.data()) + sizeof(header),
                    count * sizeof(LONGLONG));
    }
    // bytesReturned still includes the header; the number of intervals is the size of the vector.
    return r;
}

}  // namespace host
