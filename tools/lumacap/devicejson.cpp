// The reports of the device commands, gathered and written as JSON (see
// devicejson.h).
#include "tools/lumacap/devicejson.h"

#include <cstdio>
#include <string_view>

#include "platform/registry/registry.h"
#include "tools/lumacap/session.h"
#include "tools/lumacap/stillanswer.h"

namespace lumacap {
namespace {

// Collects what the driver, its published description and the registry say about the camera, and
// writes it as JSON. Each report has two halves: a Gather function makes the requests and fills
// plain structs, and a Json function formats those structs without touching the device. A value
// that couldn't be read stays an empty optional and comes out as null, so one failed request
// doesn't cost the rest of the report. The helpers up front decode registry bytes, little-endian
// fields and UTF-16 text.
constexpr char16_t kDriverKey[] =
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
    u"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000";
constexpr char16_t kProductKey[] = u"\\REGISTRY\\MACHINE\\SOFTWARE\\DidOda\\V7300";

constexpr ULONG kIdentityCommand = 60;
constexpr ULONG kBufferSizeCommand = 61;

// One to four data bytes as a little-endian number (the driver's own rule).
std::optional<uint32_t> RegistryNumber(std::u16string_view key, std::u16string_view name)
{
    // The registry type isn't looked at, only the length: bytes 02 00 give 2 and 00 01 give 256. A
    // missing value, an empty one or one longer than four bytes gives nullopt, which keeps it
    // apart from a stored 0.
    auto v = platform::registry::QueryValue(key, name);
    if (!v || v->data.empty() || v->data.size() > 4) return std::nullopt;
    uint32_t n = 0;
    for (size_t i = 0; i < v->data.size(); ++i) n |= uint32_t(v->data[i]) << (8 * i);
    return n;
}

std::optional<std::vector<uint8_t>> RegistryBytes(std::u16string_view key, std::u16string_view name)
{
    // A value that exists but is empty gives an empty vector, not nullopt, and JsonBytes prints
    // the two differently, as [] and null.
    auto v = platform::registry::QueryValue(key, name);
    if (!v) return std::nullopt;
    return v->data;
}

// UTF-16LE code units up to the first zero unit (or the end) as UTF-8.
std::string Utf8FromUtf16(const uint8_t* bytes, size_t units)
{
    std::string out;
    for (size_t i = 0; i < units; ++i) {
        // Each unit is put together from two bytes, low byte first, so the result doesn't depend
        // on the host's byte order or on the alignment of `bytes`. The caller must provide 2 *
        // units readable bytes.
        uint32_t c = bytes[2 * i] | (bytes[2 * i + 1] << 8);
        if (c == 0) break;
        // A high surrogate looks at the next unit only if there is one, which keeps the read
        // inside the buffer when the text is cut off in the middle of a pair.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
            const uint32_t low = bytes[2 * i + 2] | (bytes[2 * i + 3] << 8);
            if (low >= 0xDC00 && low < 0xE000) {
                // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step
                // of i then skips the low half, which would otherwise be taken for a lone
                // surrogate.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        // Catches both a high surrogate without its partner and a low one on its own. Surrogates
        // have no valid UTF-8 form, so the replacement character stands in for them.
        if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;  // a lone surrogate
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            // Two bytes carry 5 and 6 bits: 0xE9 becomes C3 A9. The longer forms below add one
            // continuation byte of 6 bits each.
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Reads `size` bytes from `offset`, lowest first: 34 12 gives 0x1234. There is no bounds check, so
// the caller must know that the range lies inside `b`, and `size` may be at most 4.
uint32_t Le(const std::vector<uint8_t>& b, size_t offset, size_t size)
{
    uint32_t v = 0;
    for (size_t i = 0; i < size; ++i) v |= uint32_t(b[offset + i]) << (8 * i);
    return v;
}

// Keeps a known 0 ("0") apart from an unknown value ("null"). It takes any type that
// std::to_string accepts, which covers the 16-bit ids and the LONG values of the controls.
template <typename T>
std::string OptionalJson(const std::optional<T>& v)
{
    return v ? std::to_string(*v) : "null";
}

std::string JsonBytes(const std::optional<std::vector<uint8_t>>& v)
{
    if (!v) return "null";
    std::string s = "[";
    for (size_t i = 0; i < v->size(); ++i) s += (i ? ", " : "") + std::to_string((*v)[i]);
    return s + "]";
}

}  // namespace

// ---------------------------------------------------------------------------
// info
// ---------------------------------------------------------------------------

// The version bytes as the text they were made from: digits stored as their
// value, the point and letters as they are.
std::string VersionText(const std::vector<uint8_t>& bytes)
{
    std::string text;
    // Bytes 1, 0x2E, 0 become "1.0". A byte of 1 and the character '1' give the same text, so the
    // text can't be turned back into the bytes; InfoJson prints both forms for that reason.
    for (uint8_t b : bytes) text += b < 10 ? char('0' + b) : char(b);
    return text;
}

std::string HexBytes(const std::vector<uint8_t>& v)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < v.size(); ++i) {
        std::snprintf(b, sizeof b, "%02x", v[i]);
        s += (i ? " " : "") + std::string(b);
    }
    return s;
}

const char* ButtonWiring(uint32_t pos)
{
    switch (pos) {
        case 0:
            return "bit 3 of ASIC register 0x8175, low while pressed";
        case 1:
            return "the press latch at ASIC register 0x0FFC";
        case 2:
            return "bit 3 of ASIC register 0x8175, high while pressed";
        // Any number above 2 ends here. A SnapshotPos that couldn't be read at all never reaches
        // this function from InfoJson, which writes null for it.
        default:
            return "not wired (the driver never sees a press)";
    }
}

// Runs through the sources one by one and carries on after a failure, leaving that source's fields
// empty. Only a failed identity request is reported on standard error.
DeviceInfo GatherInfo(Session& session, const char* who)
{
    host::CameraDevice& device = session.Device();
    DeviceInfo info;
    info.busSpeed = RegistryNumber(kDriverKey, u"BusSpeed");
    info.snapshotPos = RegistryNumber(kDriverKey, u"SnapshotPos");
    info.conditionFlg = RegistryNumber(kProductKey, u"ConditionFlg");
    info.usbVersion = RegistryNumber(kProductKey, u"UsbVersion");
    info.deviceStatus = RegistryNumber(kProductKey, u"DeviceStatus");
    info.firmwareVersion = RegistryBytes(kProductKey, u"FirmwareVersion");
    info.driverVersion = RegistryBytes(kProductKey, u"DriverVersion");

    std::vector<uint8_t> identity(176, 0);
    host::PropertyResult r = device.CustomCommand(KSPROPERTY_TYPE_GET, kIdentityCommand, identity);
    // The last field ends at byte 174: the ids are at 24 and 26, the name is 64 units from 28 to
    // 156, and 18 more bytes follow. A shorter answer is dropped whole instead of being read in
    // part. The vector's own size is checked too, since the fields are read from it.
    if (NT_SUCCESS(r.status) && r.bytesReturned >= 174 && identity.size() >= 174) {
        info.idVendor = static_cast<uint16_t>(Le(identity, 24, 2));
        info.idProduct = static_cast<uint16_t>(Le(identity, 26, 2));
        info.name = Utf8FromUtf16(&identity[28], 64);
        // Bytes 156 to 173, kept undecoded and reported as plain numbers.
        info.identityBytes = std::vector<uint8_t>(identity.begin() + 156, identity.begin() + 174);
    } else if (!NT_SUCCESS(r.status)) {
        std::fprintf(stderr, "%s: the device identity is unknown: %s\n", who,
                     StatusName(r.status).c_str());
    }
    std::vector<uint8_t> sizes(32, 0);
    r = device.CustomCommand(KSPROPERTY_TYPE_GET, kBufferSizeCommand, sizes);
    // The size is the 32-bit number at bytes 24 to 27, so fewer than 28 returned bytes can't
    // contain it.
    if (NT_SUCCESS(r.status) && r.bytesReturned >= 28) info.imageBufferSize = Le(sizes, 24, 4);
    if (const host::PropertySetDescription* set =
            device.Description().FindProperties(host::kCustomCommandSet)) {
        // This size comes from the published item table, so no still picture is requested to learn
        // it.
        if (const host::PropertyItemDescription* item = set->Find(kStillPictureCommand))
            info.stillPictureSize = item->minData;
    }
    return info;
}

std::string InfoJson(const DeviceInfo& i)
{
    // Only 1 and 2 have a word. Another number gives a null "bus", while "busSpeed" next to it
    // still shows the number that was read.
    const char* bus = !i.busSpeed        ? nullptr
                      : *i.busSpeed == 2 ? "high"
                      : *i.busSpeed == 1 ? "full"
                                         : nullptr;
    std::string out = "{";
    out += "\"bus\": " + (bus ? JsonString(bus) : std::string("null"));
    out += ", \"busSpeed\": " + OptionalJson(i.busSpeed);
    out += ", \"idVendor\": " + OptionalJson(i.idVendor);
    out += ", \"idProduct\": " + OptionalJson(i.idProduct);
    out += ", \"name\": " + (i.name ? JsonString(*i.name) : std::string("null"));
    out += ", \"identityBytes\": " + JsonBytes(i.identityBytes);
    out += ", \"firmwareVersion\": " +
           (i.firmwareVersion ? JsonString(VersionText(*i.firmwareVersion)) : std::string("null"));
    out += ", \"firmwareVersionBytes\": " + JsonBytes(i.firmwareVersion);
    out += ", \"driverVersion\": " +
           (i.driverVersion ? JsonString(VersionText(*i.driverVersion)) : std::string("null"));
    out += ", \"driverVersionBytes\": " + JsonBytes(i.driverVersion);
    out += ", \"conditionFlg\": " + OptionalJson(i.conditionFlg);
    out += ", \"usbVersion\": " + OptionalJson(i.usbVersion);
    out += ", \"deviceStatus\": " + OptionalJson(i.deviceStatus);
    out += ", \"imageBufferSize\": " + OptionalJson(i.imageBufferSize);
    out += ", \"stillPictureSize\": " + OptionalJson(i.stillPictureSize);
    out += ", \"snapshotPos\": " + OptionalJson(i.snapshotPos);
    out += ", \"stillButton\": " +
           (i.snapshotPos ? JsonString(ButtonWiring(*i.snapshotPos)) : std::string("null"));
    out += "}\n";
    return out;
}

// ---------------------------------------------------------------------------
// formats
// ---------------------------------------------------------------------------

std::vector<FormatEntry> GatherFormats(host::CameraDevice& device)
{
    std::vector<FormatEntry> formats;
    const host::DeviceDescription& d = device.Description();
    // Without streams there is no capture pin to index, and the report is an empty list.
    if (d.streams.empty()) return formats;
    const std::vector<host::DataRange>& ranges = d.streams[kCaptureStream].ranges;
    for (size_t i = 0; i < ranges.size(); ++i) {
        const KS_DATARANGE_VIDEO* video = ranges[i].Video();
        // Ranges that aren't video are skipped but still counted. With video at 0 and 2 only, the
        // entries carry index 0 and 2, not 0 and 1.
        if (video == nullptr) continue;
        // The range is copied into the entry, so FormatsJson needs neither the device nor its
        // description.
        FormatEntry f{i, ranges[i].Subtype(), *video, {}};
        const KS_BITMAPINFOHEADER& b = video->VideoInfoHeader.bmiHeader;
        std::vector<LONGLONG> intervals;
        // The driver is asked with the range's place in the published array, so `i` must not be
        // renumbered to the entries kept. If the request fails the intervals stay empty and the
        // format is still listed.
        if (NT_SUCCESS(device
                           .GetFrameRates(kCaptureStream, static_cast<ULONG>(i),
                                          {b.biWidth, b.biHeight}, &intervals)
                           .status))
            f.intervals = std::move(intervals);
        formats.push_back(std::move(f));
    }
    return formats;
}

std::string FormatsJson(const std::vector<FormatEntry>& formats)
{
    std::string out = "[";
    for (size_t n = 0; n < formats.size(); ++n) {
        const FormatEntry& f = formats[n];
        const KS_DATARANGE_VIDEO& r = f.range;
        const KS_BITMAPINFOHEADER& b = r.VideoInfoHeader.bmiHeader;
        // The separator is written before each element, so there is no trailing comma, and an
        // empty list comes out as [] on one line.
        out += n ? ",\n  " : "\n  ";
        out += "{\"index\": " + std::to_string(f.index);
        out += ", \"subtype\": " + JsonString(f.subtype);
        out += ", \"width\": " + std::to_string(b.biWidth);
        out += ", \"height\": " + std::to_string(b.biHeight);
        out += ", \"sampleSize\": " + std::to_string(r.DataRange.SampleSize);
        out += ", \"biSizeImage\": " + std::to_string(b.biSizeImage);
        out += ", \"biBitCount\": " + std::to_string(b.biBitCount);
        out += ", \"biCompression\": " + std::to_string(b.biCompression);
        out += ", \"minBitsPerSecond\": " + std::to_string(r.ConfigCaps.MinBitsPerSecond);
        out += ", \"maxBitsPerSecond\": " + std::to_string(r.ConfigCaps.MaxBitsPerSecond);
        out += ", \"dwBitRate\": " + std::to_string(r.VideoInfoHeader.dwBitRate);
        out += ", \"avgTimePerFrame\": " + std::to_string(r.VideoInfoHeader.AvgTimePerFrame);
        out += ", \"minFrameInterval\": " + std::to_string(r.ConfigCaps.MinFrameInterval);
        out += ", \"maxFrameInterval\": " + std::to_string(r.ConfigCaps.MaxFrameInterval);
        out += ", \"frameIntervals\": [";
        for (size_t k = 0; k < f.intervals.size(); ++k)
            out += (k ? ", " : "") + std::to_string(f.intervals[k]);
        out += "]}";
    }
    out += formats.empty() ? "]\n" : "\n]\n";
    return out;
}

// ---------------------------------------------------------------------------
// controls
// ---------------------------------------------------------------------------

ControlRow GatherControl(host::CameraDevice& device, const ControlName& c)
{
    ControlRow row;
    // Only the address is kept, so `c` must outlive the row. Entries of ControlTable() and results
    // of FindControl do, being static; a local ControlName would not.
    row.control = &c;
    const host::PropertyItemDescription* item = PublishedItem(device, c);
    if (item != nullptr) {
        row.canGet = item->get;
        row.canSet = item->set;
        // An item may be published without stepping or a default, and those columns then stay
        // null.
        if (auto s = item->Stepping()) {
            row.min = s->Bounds.SignedMinimum;
            row.max = s->Bounds.SignedMaximum;
            row.delta = s->SteppingDelta;
        }
        if (auto d = item->Default()) row.def = *d;
    }
    // The standard sets don't report an Enable, so it is derived: 1 if the item can be read or
    // written, otherwise 0. A custom control has a real one in slot 0, which is filled in below
    // once the read succeeds and stays null if it fails.
    if (c.set != ControlSet::Custom) row.enable = row.canGet || row.canSet ? 1 : 0;
    // The read is tried even when the item isn't published; the status alone decides whether the
    // live columns are filled.
    const ControlReading reading = ReadControl(device, c);
    if (NT_SUCCESS(reading.result.status)) {
        if (c.set == ControlSet::Custom) row.enable = reading.entry[0];
        row.autoFg = reading.Flags();
        row.autoCb = reading.Capabilities();
        row.current = reading.Value();
    }
    return row;
}

std::vector<ControlRow> GatherControls(host::CameraDevice& device)
{
    std::vector<ControlRow> rows;
    for (const ControlName& c : ControlTable()) rows.push_back(GatherControl(device, c));
    return rows;
}

// Reads r.control, so a default-made row, whose pointer is null, can't be passed in.
std::string ControlJson(const ControlRow& r)
{
    std::string out = "{\"set\": " + JsonString(SetName(r.control->set));
    out += ", \"id\": " + std::to_string(r.control->id);
    out += ", \"name\": " + JsonString(r.control->name);
    out += ", \"enable\": " + OptionalJson(r.enable);
    out += ", \"autoFg\": " + OptionalJson(r.autoFg);
    out += ", \"autoCb\": " + OptionalJson(r.autoCb);
    out += ", \"min\": " + OptionalJson(r.min);
    out += ", \"max\": " + OptionalJson(r.max);
    out += ", \"delta\": " + OptionalJson(r.delta);
    out += ", \"default\": " + OptionalJson(r.def);
    out += ", \"current\": " + OptionalJson(r.current);
    out += std::string(", \"canGet\": ") + (r.canGet ? "true" : "false");
    out += std::string(", \"canSet\": ") + (r.canSet ? "true" : "false") + "}";
    return out;
}

std::string ControlsJson(const std::vector<ControlRow>& rows)
{
    std::string out = "[";
    for (size_t n = 0; n < rows.size(); ++n) {
        out += n ? ",\n  " : "\n  ";
        out += ControlJson(rows[n]);
    }
    out += rows.empty() ? "]\n" : "\n]\n";
    return out;
}

}  // namespace lumacap
