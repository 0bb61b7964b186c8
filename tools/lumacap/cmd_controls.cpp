// `lumacap controls [--json]`: every control entry of the CameraControl,
// VideoProcAmp and custom property sets, in that order. Range, step, default
// and whether it can be read or set come from the item tables the driver
// published; the flags, capabilities and the current value from a get of
// each control (for a custom control the get answers the whole entry,
// Enable included). What cannot be read is shown as "-" (null in JSON).
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/lumacap/command.h"
#include "tools/lumacap/devicejson.h"
#include "tools/lumacap/session.h"

namespace lumacap {
namespace {

// The automatic / manual flags as words.
std::string Mode(const std::optional<LONG>& flags)
{
    if (!flags) return "-";
    std::string s;
    if (*flags & KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO) s = "auto";
    if (*flags & KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL) s += s.empty() ? "manual" : "+manual";
    return s.empty() ? std::to_string(*flags) : s;
}

void PrintTable(const std::vector<ControlRow>& rows)
{
    auto text = [](const auto& v) { return v ? std::to_string(*v) : std::string("-"); };
    std::printf("%-14s %2s %-14s %8s %8s %5s %8s %8s  %-12s %-12s %s\n", "SET", "ID", "NAME", "MIN",
                "MAX", "STEP", "DEFAULT", "CURRENT", "MODE", "CAN BE", "ACCESS");
    for (const ControlRow& r : rows) {
        std::string access = r.canGet && r.canSet ? "get/set"
                             : r.canGet           ? "get"
                             : r.canSet           ? "set"
                                                  : "off";
        std::printf("%-14s %2u %-14s %8s %8s %5s %8s %8s  %-12s %-12s %s\n",
                    SetName(r.control->set), r.control->id, r.control->name, text(r.min).c_str(),
                    text(r.max).c_str(), text(r.delta).c_str(), text(r.def).c_str(),
                    text(r.current).c_str(), Mode(r.autoFg).c_str(), Mode(r.autoCb).c_str(),
                    access.c_str());
    }
}

CommandRunner SetupControls(CLI::App& sub)
{
    auto json = std::make_shared<bool>(false);
    sub.add_flag("--json", *json, "print the controls as a JSON array");
    return [json] {
        return WithSession([&](Session& session) {
            const std::vector<ControlRow> rows = GatherControls(session.Device());
            if (session.CheckLost()) return kExitDeviceLost;
            if (*json)
                std::fputs(ControlsJson(rows).c_str(), stdout);
            else
                PrintTable(rows);
            return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
        });
    };
}

LUMACAP_COMMAND(controlsCommand, "controls",
                "List every control with its range, step, default, current value and mode",
                SetupControls);

}  // namespace
}  // namespace lumacap
