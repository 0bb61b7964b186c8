// The camera's controls by name, as the control commands (controls, get,
// set) and capture's --set name them, with the reads and writes of one
// control through the host, and the names of status values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/host.h"

namespace lumacap {

enum class ControlSet { CameraControl, VideoProcAmp, Custom, Quality };

struct ControlName {
    const char* name;  // "Exposure", "Brightness", "Setting7", "quality"
    ControlSet set;
    ULONG id;
};

// The 36 entries of the property sets in set order: CameraControl (7),
// VideoProcAmp (9), custom (20). `quality` (VideoCompression QUALITY) is
// not among them.
const std::vector<ControlName>& ControlTable();
// By name, case-insensitively (the table's names and "quality"); nullptr
// for a name that is not a control.
const ControlName* FindControl(const std::string& name);
// "cameracontrol", "videoprocamp", "custom", "videocompression".
const char* SetName(ControlSet set);
const GUID& SetGuid(ControlSet set);

// One control as a get answers it. For the standard sets `entry` holds
// Enable unknown (0), the flags at 1, the capabilities at 2 and the value at
// 7; for custom controls the whole entry as the driver holds it; for quality
// the value at 7.
struct ControlReading {
    host::PropertyResult result{};
    LONG entry[8] = {};
    LONG Value() const { return entry[7]; }
    LONG Flags() const { return entry[1]; }
    LONG Capabilities() const { return entry[2]; }
};
ControlReading ReadControl(host::CameraDevice& device, const ControlName& control);
// Sets the value with `flags` (custom controls: the entry read before, with
// its AutoFg and CurVal replaced; quality: flags unused).
host::PropertyResult WriteControl(host::CameraDevice& device, const ControlName& control,
                                  LONG value, LONG flags, const ControlReading& before);

// The published description of a control's item (nullptr when the set or
// the item is not published).
const host::PropertyItemDescription* PublishedItem(const host::CameraDevice& device,
                                                   const ControlName& control);

// "STATUS_SUCCESS", "STATUS_INVALID_PARAMETER", ...; "0xC00000XX" for a
// status without a name here.
std::string StatusName(NTSTATUS status);

// `text` as a JSON string literal, quotes included.
std::string JsonString(const std::string& text);

}  // namespace lumacap
