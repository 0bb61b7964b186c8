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

#include "tools/lumacap/command.h"
#include "tools/lumacap/devicejson.h"
#include "tools/lumacap/session.h"

namespace lumacap {
namespace {

void PrintText(const DeviceInfo& i)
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
            const DeviceInfo info = GatherInfo(session, "lumacap info");
            if (session.CheckLost()) return kExitDeviceLost;
            if (*json)
                std::fputs(InfoJson(info).c_str(), stdout);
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
