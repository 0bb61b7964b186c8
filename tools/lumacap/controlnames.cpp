// The control table by name and the one-control reads and writes.
#include "tools/lumacap/controlnames.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

namespace lumacap {

// Maps control names to a property set and id, and uses that pair to read, write and look up the
// published item of one control on the camera. A command finds a ControlName, by name or from the
// table, and hands it to ReadControl, whose reading WriteControl takes back as the base of a
// custom entry. Every reading uses one eight-slot layout, whichever request filled it. The table
// is built once and never changed, so pointers to its entries stay valid. StatusName and
// JsonString turn results and text into printable form.
const std::vector<ControlName>& ControlTable()
{
    static const std::vector<ControlName> table = [] {
        std::vector<ControlName> t = {
            {"Pan", ControlSet::CameraControl, KSPROPERTY_CAMERACONTROL_PAN},
            {"Tilt", ControlSet::CameraControl, KSPROPERTY_CAMERACONTROL_TILT},
            {"Roll", ControlSet::CameraControl, KSPROPERTY_CAMERACONTROL_ROLL},
            {"Zoom", ControlSet::CameraControl, KSPROPERTY_CAMERACONTROL_ZOOM},
            {"Exposure", ControlSet::CameraControl, KSPROPERTY_CAMERACONTROL_EXPOSURE},
            {"Iris", ControlSet::CameraControl, KSPROPERTY_CAMERACONTROL_IRIS},
            {"Focus", ControlSet::CameraControl, KSPROPERTY_CAMERACONTROL_FOCUS},
            {"Brightness", ControlSet::VideoProcAmp, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS},
            {"Contrast", ControlSet::VideoProcAmp, KSPROPERTY_VIDEOPROCAMP_CONTRAST},
            {"Hue", ControlSet::VideoProcAmp, KSPROPERTY_VIDEOPROCAMP_HUE},
            {"Saturation", ControlSet::VideoProcAmp, KSPROPERTY_VIDEOPROCAMP_SATURATION},
            {"Sharpness", ControlSet::VideoProcAmp, KSPROPERTY_VIDEOPROCAMP_SHARPNESS},
            {"Gamma", ControlSet::VideoProcAmp, KSPROPERTY_VIDEOPROCAMP_GAMMA},
            {"ColorEnable", ControlSet::VideoProcAmp, KSPROPERTY_VIDEOPROCAMP_COLORENABLE},
            {"WhiteBalance", ControlSet::VideoProcAmp, KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE},
            {"BackLightComp", ControlSet::VideoProcAmp,
             KSPROPERTY_VIDEOPROCAMP_BACKLIGHT_COMPENSATION},
        };
        // ControlName keeps only a pointer to its name, so the names are literals that last for
        // the whole run instead of strings built in the loop.
        static const char* const kCustom[20] = {
            "Setting0",  "Setting1",  "Setting2",  "Setting3",  "Setting4",
            "Setting5",  "Setting6",  "Setting7",  "Setting8",  "Setting9",
            "Setting10", "Setting11", "Setting12", "Setting13", "Setting14",
            "Setting15", "Setting16", "Setting17", "Setting18", "Setting19",
        };
        // The loop index is also the property id, so Setting7 gets id 7. With 7 camera and 9
        // picture entries ahead of it, it stands at position 23 of the table.
        for (ULONG i = 0; i < 20; ++i) t.push_back({kCustom[i], ControlSet::Custom, i});
        return t;
    }();
    return table;
}

// Compares whole names without regard to case, so "exposure" finds Exposure but "expo" finds
// nothing. The result points at static storage: the caller doesn't free it and may keep it.
const ControlName* FindControl(const std::string& name)
{
    // Quality is kept out of ControlTable(), so code that walks the table doesn't list it; only a
    // lookup by name reaches it.
    static const ControlName quality{"quality", ControlSet::Quality,
                                     KSPROPERTY_VIDEOCOMPRESSION_QUALITY};
    if (strcasecmp(name.c_str(), quality.name) == 0) return &quality;
    for (const ControlName& c : ControlTable())
        if (strcasecmp(name.c_str(), c.name) == 0) return &c;
    return nullptr;
}

// These words go into the "set" field of the JSON that ControlJson writes, so changing one changes
// what scripts see.
const char* SetName(ControlSet set)
{
    switch (set) {
        case ControlSet::CameraControl:
            return "cameracontrol";
        case ControlSet::VideoProcAmp:
            return "videoprocamp";
        case ControlSet::Custom:
            return "custom";
        case ControlSet::Quality:
            return "videocompression";
    }
    // Reached only for a value outside the enum, as each of the four sets returns above.
    return "";
}

// Must stay in step with the sets that ReadControl and WriteControl address, because PublishedItem
// uses this GUID to find the description of the same control.
const GUID& SetGuid(ControlSet set)
{
    switch (set) {
        case ControlSet::CameraControl:
            return PROPSETID_VIDCAP_CAMERACONTROL;
        case ControlSet::VideoProcAmp:
            return PROPSETID_VIDCAP_VIDEOPROCAMP;
        case ControlSet::Custom:
            return host::kCustomControlSet;
        case ControlSet::Quality:
            return PROPSETID_VIDCAP_VIDEOCOMPRESSION;
    }
    return PROPSETID_VIDCAP_VIDEOPROCAMP;
}

// On failure the entry stays all zero, which looks the same as a real value of 0, so callers must
// check result.status before they use Value(), Flags() or Capabilities().
ControlReading ReadControl(host::CameraDevice& device, const ControlName& control)
{
    ControlReading r;
    host::ControlValue v;
    switch (control.set) {
        case ControlSet::CameraControl:
        case ControlSet::VideoProcAmp:
            // Both standard sets answer with the same ControlValue, so only the request differs
            // and the unpacking below is shared.
            r.result = control.set == ControlSet::CameraControl
                           ? device.GetCameraControl(control.id, &v)
                           : device.GetVideoProcAmp(control.id, &v);
            if (NT_SUCCESS(r.result.status)) {
                // The slots follow the layout of a custom entry, which lets the accessors of
                // ControlReading work for any set. Slot 0 stays 0 because this answer carries no
                // Enable.
                r.entry[1] = static_cast<LONG>(v.flags);
                r.entry[2] = static_cast<LONG>(v.capabilities);
                r.entry[7] = v.value;
            }
            break;
        case ControlSet::Custom: {
            host::ControlEntry e;
            r.result = device.GetCustomControl(control.id, &e);
            // Copies all eight values, including the ones without an accessor, since WriteControl
            // sends them back to the driver.
            if (NT_SUCCESS(r.result.status)) std::memcpy(r.entry, e.values, sizeof r.entry);
            break;
        }
        case ControlSet::Quality: {
            LONG q = 0;
            r.result = device.GetCompression(control.id, &q);
            // Only slot 7 is filled, so Flags() and Capabilities() read 0 for quality.
            if (NT_SUCCESS(r.result.status)) r.entry[7] = q;
            break;
        }
    }
    return r;
}

// `before` matters only for custom controls. It must then be a successful reading of the same
// control: a failed one is all zero, and those zeros would be written over the entry's other
// fields.
host::PropertyResult WriteControl(host::CameraDevice& device, const ControlName& control,
                                  LONG value, LONG flags, const ControlReading& before)
{
    switch (control.set) {
        case ControlSet::CameraControl:
            return device.SetCameraControl(control.id, value, static_cast<ULONG>(flags));
        case ControlSet::VideoProcAmp:
            return device.SetVideoProcAmp(control.id, value, static_cast<ULONG>(flags));
        case ControlSet::Custom: {
            host::ControlEntry e;
            // The driver takes a custom entry as a whole, so the old one is copied first and the
            // two new fields are put in afterwards. In the other order the copy would undo them.
            std::memcpy(e.values, before.entry, sizeof e.values);
            e.Flags() = flags;
            e.Current() = value;
            return device.SetCustomControl(control.id, e);
        }
        case ControlSet::Quality:
            return device.SetQuality(value);
    }
    return {STATUS_INVALID_PARAMETER, 0};
}

// Looks in the device's description, first for the set and then for the id in it, and sends no
// request for the control's value. Either step may find nothing, and both cases give nullptr.
const host::PropertyItemDescription* PublishedItem(const host::CameraDevice& device,
                                                   const ControlName& control)
{
    const host::PropertySetDescription* set =
        device.Description().FindProperties(SetGuid(control.set));
    return set == nullptr ? nullptr : set->Find(control.id);
}

// Searches the table from the top, so where two names share a value the earlier one wins:
// STATUS_SUCCESS and STATUS_WAIT_0 are both 0, and 0 prints as STATUS_SUCCESS.
std::string StatusName(NTSTATUS status)
{
    struct Name {
        NTSTATUS status;
        const char* name;
    };
// Pairs a status with its own spelling, so number and text can't drift apart. The # operator takes
// the argument before macro expansion, which gives the name and not its number.
#define S(x)  \
    {         \
        x, #x \
    }
    static const Name kNames[] = {
        S(STATUS_SUCCESS),
        S(STATUS_WAIT_0),
        S(STATUS_TIMEOUT),
        S(STATUS_PENDING),
        S(STATUS_MORE_PROCESSING_REQUIRED),
        S(STATUS_BUFFER_OVERFLOW),
        S(STATUS_NO_MORE_ENTRIES),
        S(STATUS_UNSUCCESSFUL),
        S(STATUS_NOT_IMPLEMENTED),
        S(STATUS_INVALID_PARAMETER),
        S(STATUS_NO_SUCH_DEVICE),
        S(STATUS_INVALID_DEVICE_REQUEST),
        S(STATUS_END_OF_FILE),
        S(STATUS_NO_MEMORY),
        S(STATUS_ACCESS_DENIED),
        S(STATUS_BUFFER_TOO_SMALL),
        S(STATUS_OBJECT_TYPE_MISMATCH),
        S(STATUS_OBJECT_NAME_INVALID),
        S(STATUS_OBJECT_NAME_NOT_FOUND),
        S(STATUS_OBJECT_NAME_COLLISION),
        S(STATUS_OBJECT_PATH_NOT_FOUND),
        S(STATUS_DATA_ERROR),
        S(STATUS_INSUFFICIENT_RESOURCES),
        S(STATUS_DEVICE_DATA_ERROR),
        S(STATUS_DEVICE_NOT_CONNECTED),
        S(STATUS_NOT_SUPPORTED),
        S(STATUS_IO_TIMEOUT),
        S(STATUS_DEVICE_NOT_READY),
        S(STATUS_INVALID_DEVICE_STATE),
        S(STATUS_CANCELLED),
        S(STATUS_NOT_FOUND),
        S(STATUS_DEVICE_BUSY),
        S(STATUS_INVALID_BUFFER_SIZE),
        S(STATUS_DEVICE_REMOVED),
        S(STATUS_WAIT_1),
        S(STATUS_WAIT_2),
        S(STATUS_WAIT_3),
        S(STATUS_WAIT_63),
        S(STATUS_ABANDONED),
        S(STATUS_USER_APC),
        S(STATUS_ALERTED),
        S(STATUS_NOT_ALL_ASSIGNED),
        S(STATUS_NO_DATA_DETECTED),
        S(STATUS_INVALID_INFO_CLASS),
        S(STATUS_INFO_LENGTH_MISMATCH),
        S(STATUS_INVALID_HANDLE),
        S(STATUS_NO_SUCH_FILE),
        S(STATUS_OBJECT_PATH_SYNTAX_BAD),
        S(STATUS_SEMAPHORE_LIMIT_EXCEEDED),
        S(STATUS_DELETE_PENDING),
        S(STATUS_REVISION_MISMATCH),
        S(STATUS_FILE_IS_A_DIRECTORY),
        S(STATUS_UNEXPECTED_IO_ERROR),
        S(STATUS_INVALID_PARAMETER_1),
        S(STATUS_INVALID_PARAMETER_2),
        S(STATUS_INVALID_PARAMETER_3),
        S(STATUS_NOT_A_DIRECTORY),
        S(STATUS_CANNOT_DELETE),
        S(STATUS_FILE_CLOSED),
        S(STATUS_KEY_DELETED),
        S(STATUS_CHILD_MUST_BE_VOLATILE),
        S(STATUS_REQUEST_ABORTED),
        S(STATUS_NO_MATCH),
        S(STATUS_POWER_STATE_INVALID),
        S(STATUS_DEVICE_POWERED_OFF),
        S(STATUS_FAIL_CHECK),
        S(STATUS_FILE_TOO_LARGE),
    };
#undef S
    for (const Name& n : kNames)
        if (n.status == status) return n.name;
    // "0x", eight digits and the terminator take 11 bytes. The cast to unsigned prints a negative
    // status as its bit pattern, so -1 becomes 0xFFFFFFFF.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    // Read as unsigned, so that bytes from 0x80 up aren't negative and don't fall under the
    // control character test below.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    // Bytes of multi-byte UTF-8 characters pass through unchanged, so the output
                    // is valid JSON only if `text` was UTF-8.
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace lumacap
