// What the device commands report about the started camera, gathered once
// and written as JSON: `lumacap info --json`, `formats --json`,
// `controls --json` and `lumacap serve`'s /api/info, /api/formats and
// /api/controls all print these objects, so a script sees the same fields
// from either. The text forms stay in the commands' own files.
//
// Every gather function makes requests of the driver through the host (and
// info reads the registry): call them from the thread that owns the
// session, or under the lock that serialises its requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"
#include "tools/lumacap/controlnames.h"

namespace lumacap {

class Session;

// ---------------------------------------------------------------------------
// info
// ---------------------------------------------------------------------------

struct DeviceInfo {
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

// The bus speed, identity (custom command 60), buffer sizes (custom command
// 61 and the still picture item) and the values the driver keeps in its
// driver key and the product key. A failed identity read is told on
// standard error, prefixed with `who` ("lumacap info").
DeviceInfo GatherInfo(Session& session, const char* who);
// One JSON object (newline-terminated).
std::string InfoJson(const DeviceInfo& info);

// The version bytes as the text they were made from.
std::string VersionText(const std::vector<uint8_t>& bytes);
// "12 ab 00": bytes as two-digit hexadecimal, space-separated.
std::string HexBytes(const std::vector<uint8_t>& bytes);
// How SnapshotPos `pos` wires the still button, in words.
const char* ButtonWiring(uint32_t pos);

// ---------------------------------------------------------------------------
// formats
// ---------------------------------------------------------------------------

// The capture pin's stream number.
constexpr ULONG kCaptureStream = 0;

struct FormatEntry {
    size_t index;  // in the stream's published range array
    std::string subtype;
    KS_DATARANGE_VIDEO range;
    std::vector<LONGLONG> intervals;  // empty when the driver has none for the size
};

// The capture pin's video ranges in published order, each with the frame
// intervals the driver offers at its size (KSPROPERTY_VIDEOCONTROL_FRAME_RATES).
std::vector<FormatEntry> GatherFormats(host::CameraDevice& device);
// One JSON array (newline-terminated).
std::string FormatsJson(const std::vector<FormatEntry>& formats);

// ---------------------------------------------------------------------------
// controls
// ---------------------------------------------------------------------------

struct ControlRow {
    const ControlName* control = nullptr;
    std::optional<LONG> enable, autoFg, autoCb, current, min, max, def;
    std::optional<ULONG> delta;
    bool canGet = false, canSet = false;
};

// One control: range, step, default and access from the published item
// tables; flags, capabilities and current value (and a custom control's
// Enable) from a get.
ControlRow GatherControl(host::CameraDevice& device, const ControlName& control);
// Every entry of ControlTable(), in its order.
std::vector<ControlRow> GatherControls(host::CameraDevice& device);
// One control as a JSON object (no newline); the array's elements.
std::string ControlJson(const ControlRow& row);
// One JSON array (newline-terminated).
std::string ControlsJson(const std::vector<ControlRow>& rows);

}  // namespace lumacap
