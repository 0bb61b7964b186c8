// `lumacap info [--json]`: the started camera as the driver reports it: the
// bus speed, the device identity (custom command 60), the firmware and
// driver versions and status values the driver publishes in the product
// key, the buffer sizes (custom command 61 and the still picture item) and
// how the still button is wired. Fields that cannot be read are shown as
// unknown (null in JSON).
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "tools/lumacap/command.h"
#include "tools/lumacap/controlnames.h"
#include "tools/lumacap/session.h"

namespace lumacap {
namespace {

constexpr char16_t kDriverKey[] =
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
    u"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000";
constexpr char16_t kProductKey[] = u"\\REGISTRY\\MACHINE\\SOFTWARE\\DidOda\\V7300";

constexpr ULONG kIdentityCommand = 60;
constexpr ULONG kBufferSizeCommand = 61;
constexpr ULONG kStillPictureCommand = 34;

struct Info {
    std::optional<uint32_t> busSpeed;  // driver key BusSpeed: 1 full, 2 high
    std::optional<uint16_t> idVendor, idProduct;
    std::optional<std::string> name;
    std::optional<std::vector<uint8_t>> identityBytes;
    std::optional<std::vector<uint8_t>> firmwareVersion, driverVersion;
    std::optional<uint32_t> conditionFlg, usbVersion, deviceStatus;
    std::optional<uint32_t> imageBufferSize;
    std::optional<uint32_t> stillPictureSize;
    std::optional<uint32_t> snapshotPos;
};

// One to four data bytes as a little-endian number (the driver's own rule).
std::optional<uint32_t> RegistryNumber(std::u16string_view key, std::u16string_view name)
{
    auto v = platform::registry::QueryValue(key, name);
    if (!v || v->data.empty() || v->data.size() > 4) return std::nullopt;
    uint32_t n = 0;
    for (size_t i = 0; i < v->data.size(); ++i) n |= uint32_t(v->data[i]) << (8 * i);
    return n;
}

std::optional<std::vector<uint8_t>> RegistryBytes(std::u16string_view key, std::u16string_view name)
{
    auto v = platform::registry::QueryValue(key, name);
    if (!v) return std::nullopt;
    return v->data;
}

// The version bytes as the text they were made from: digits stored as their
// value, the point and letters as they are.
std::string VersionText(const std::vector<uint8_t>& bytes)
{
    std::string text;
    for (uint8_t b : bytes) text += b < 10 ? char('0' + b) : char(b);
    return text;
}

// UTF-16LE code units up to the first zero unit (or the end) as UTF-8.
std::string Utf8FromUtf16(const uint8_t* bytes, size_t units)
{
    std::string out;
    for (size_t i = 0; i < units; ++i) {
        uint32_t c = bytes[2 * i] | (bytes[2 * i + 1] << 8);
        if (c == 0) break;
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
            const uint32_t low = bytes[2 * i + 2] | (bytes[2 * i + 3] << 8);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;  // a lone surrogate
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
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

uint32_t Le(const std::vector<uint8_t>& b, size_t offset, size_t size)
{
    uint32_t v = 0;
    for (size_t i = 0; i < size; ++i) v |= uint32_t(b[offset + i]) << (8 * i);
    return v;
}

Info Gather(Session& session)
{
    host::CameraDevice& device = session.Device();
    Info info;
    info.busSpeed = RegistryNumber(kDriverKey, u"BusSpeed");
    info.snapshotPos = RegistryNumber(kDriverKey, u"SnapshotPos");
    info.conditionFlg = RegistryNumber(kProductKey, u"ConditionFlg");
    info.usbVersion = RegistryNumber(kProductKey, u"UsbVersion");
    info.deviceStatus = RegistryNumber(kProductKey, u"DeviceStatus");
    info.firmwareVersion = RegistryBytes(kProductKey, u"FirmwareVersion");
    info.driverVersion = RegistryBytes(kProductKey, u"DriverVersion");

    std::vector<uint8_t> identity(176, 0);
    host::PropertyResult r = device.CustomCommand(KSPROPERTY_TYPE_GET, kIdentityCommand, identity);
    if (NT_SUCCESS(r.status) && r.bytesReturned >= 174 && identity.size() >= 174) {
        info.idVendor = static_cast<uint16_t>(Le(identity, 24, 2));
        info.idProduct = static_cast<uint16_t>(Le(identity, 26, 2));
        info.name = Utf8FromUtf16(&identity[28], 64);
        info.identityBytes = std::vector<uint8_t>(identity.begin() + 156, identity.begin() + 174);
    } else if (!NT_SUCCESS(r.status)) {
        std::fprintf(stderr, "lumacap info: the device identity is unknown: %s\n",
                     StatusName(r.status).c_str());
    }
    std::vector<uint8_t> sizes(32, 0);
    r = device.CustomCommand(KSPROPERTY_TYPE_GET, kBufferSizeCommand, sizes);
    if (NT_SUCCESS(r.status) && r.bytesReturned >= 28) info.imageBufferSize = Le(sizes, 24, 4);
    if (const host::PropertySetDescription* set =
            device.Description().FindProperties(host::kCustomCommandSet)) {
        if (const host::PropertyItemDescription* item = set->Find(kStillPictureCommand))
            info.stillPictureSize = item->minData;
    }
    return info;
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
        default:
            return "not wired (the driver never sees a press)";
    }
}

template <typename T>
std::string JsonNumber(const std::optional<T>& v)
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

void PrintJson(const Info& i)
{
    const char* bus = !i.busSpeed        ? nullptr
                      : *i.busSpeed == 2 ? "high"
                      : *i.busSpeed == 1 ? "full"
                                         : nullptr;
    std::string out = "{";
    out += "\"bus\": " + (bus ? JsonString(bus) : std::string("null"));
    out += ", \"busSpeed\": " + JsonNumber(i.busSpeed);
    out += ", \"idVendor\": " + JsonNumber(i.idVendor);
    out += ", \"idProduct\": " + JsonNumber(i.idProduct);
    out += ", \"name\": " + (i.name ? JsonString(*i.name) : std::string("null"));
    out += ", \"identityBytes\": " + JsonBytes(i.identityBytes);
    out += ", \"firmwareVersion\": " +
           (i.firmwareVersion ? JsonString(VersionText(*i.firmwareVersion)) : std::string("null"));
    out += ", \"firmwareVersionBytes\": " + JsonBytes(i.firmwareVersion);
    out += ", \"driverVersion\": " +
           (i.driverVersion ? JsonString(VersionText(*i.driverVersion)) : std::string("null"));
    out += ", \"driverVersionBytes\": " + JsonBytes(i.driverVersion);
    out += ", \"conditionFlg\": " + JsonNumber(i.conditionFlg);
    out += ", \"usbVersion\": " + JsonNumber(i.usbVersion);
    out += ", \"deviceStatus\": " + JsonNumber(i.deviceStatus);
    out += ", \"imageBufferSize\": " + JsonNumber(i.imageBufferSize);
    out += ", \"stillPictureSize\": " + JsonNumber(i.stillPictureSize);
    out += ", \"snapshotPos\": " + JsonNumber(i.snapshotPos);
    out += ", \"stillButton\": " +
           (i.snapshotPos ? JsonString(ButtonWiring(*i.snapshotPos)) : std::string("null"));
    out += "}\n";
    std::fputs(out.c_str(), stdout);
}

void PrintText(const Info& i)
{
    const std::string unknown = "unknown";
    auto num = [&](const std::optional<uint32_t>& v) { return v ? std::to_string(*v) : unknown; };
    std::string bus = unknown;
    if (i.busSpeed) {
        bus = *i.busSpeed == 2   ? "USB high speed"
              : *i.busSpeed == 1 ? "USB full speed"
                                 : "unexpected";
        bus += " (BusSpeed " + std::to_string(*i.busSpeed) + ")";
    }
    std::printf("Bus:               %s\n", bus.c_str());
    if (i.idVendor) {
        std::printf("Device:            %04x:%04x \"%s\"\n", *i.idVendor, *i.idProduct,
                    i.name->c_str());
        std::printf("Identity bytes:    %s\n", HexBytes(*i.identityBytes).c_str());
    } else {
        std::printf("Device:            %s\n", unknown.c_str());
    }
    auto version = [&](const std::optional<std::vector<uint8_t>>& v) {
        return v ? VersionText(*v) + " (" + HexBytes(*v) + ")" : unknown;
    };
    std::printf("Firmware version:  %s\n", version(i.firmwareVersion).c_str());
    std::printf("Driver version:    %s\n", version(i.driverVersion).c_str());
    std::printf("Product key:       ConditionFlg %s, UsbVersion %s, DeviceStatus %s%s\n",
                num(i.conditionFlg).c_str(), num(i.usbVersion).c_str(), num(i.deviceStatus).c_str(),
                !i.deviceStatus        ? ""
                : *i.deviceStatus == 0 ? " (in use)"
                                       : " (idle or powered down)");
    std::printf("Picture buffer:    %s bytes\n", num(i.imageBufferSize).c_str());
    std::printf("Still picture:     %s bytes per answer\n", num(i.stillPictureSize).c_str());
    if (i.snapshotPos)
        std::printf("Still button:      SnapshotPos %u: %s\n", *i.snapshotPos,
                    ButtonWiring(*i.snapshotPos));
    else
        std::printf("Still button:      %s\n", unknown.c_str());
}

CommandRunner SetupInfo(CLI::App& sub)
{
    auto json = std::make_shared<bool>(false);
    sub.add_flag("--json", *json, "print the information as one JSON object");
    return [json] {
        return WithSession([&](Session& session) {
            const Info info = Gather(session);
            if (session.CheckLost()) return kExitDeviceLost;
            if (*json)
                PrintJson(info);
            else
                PrintText(info);
            return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
        });
    };
}

LUMACAP_COMMAND(infoCommand, "info",
                "Show the camera: bus speed, identity, versions, status values, buffers, button",
                SetupInfo);

}  // namespace
}  // namespace lumacap
