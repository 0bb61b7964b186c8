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
#include "tools/lumacap/controlnames.h"
#include "tools/lumacap/session.h"

namespace lumacap {
namespace {

struct Row {
    const ControlName* control = nullptr;
    std::optional<LONG> enable, autoFg, autoCb, current, min, max, def;
    std::optional<ULONG> delta;
    bool canGet = false, canSet = false;
};

std::vector<Row> Gather(host::CameraDevice& device)
{
    std::vector<Row> rows;
    for (const ControlName& c : ControlTable()) {
        Row row;
        row.control = &c;
        const host::PropertyItemDescription* item = PublishedItem(device, c);
        if (item != nullptr) {
            row.canGet = item->get;
            row.canSet = item->set;
            if (auto s = item->Stepping()) {
                row.min = s->Bounds.SignedMinimum;
                row.max = s->Bounds.SignedMaximum;
                row.delta = s->SteppingDelta;
            }
            if (auto d = item->Default()) row.def = *d;
        }
        if (c.set != ControlSet::Custom) row.enable = row.canGet || row.canSet ? 1 : 0;
        const ControlReading reading = ReadControl(device, c);
        if (NT_SUCCESS(reading.result.status)) {
            if (c.set == ControlSet::Custom) row.enable = reading.entry[0];
            row.autoFg = reading.Flags();
            row.autoCb = reading.Capabilities();
            row.current = reading.Value();
        }
        rows.push_back(row);
    }
    return rows;
}

template <typename T>
std::string Json(const std::optional<T>& v)
{
    return v ? std::to_string(*v) : "null";
}

void PrintJson(const std::vector<Row>& rows)
{
    std::string out = "[";
    for (size_t n = 0; n < rows.size(); ++n) {
        const Row& r = rows[n];
        out += n ? ",\n  " : "\n  ";
        out += "{\"set\": " + JsonString(SetName(r.control->set));
        out += ", \"id\": " + std::to_string(r.control->id);
        out += ", \"name\": " + JsonString(r.control->name);
        out += ", \"enable\": " + Json(r.enable);
        out += ", \"autoFg\": " + Json(r.autoFg);
        out += ", \"autoCb\": " + Json(r.autoCb);
        out += ", \"min\": " + Json(r.min);
        out += ", \"max\": " + Json(r.max);
        out += ", \"delta\": " + Json(r.delta);
        out += ", \"default\": " + Json(r.def);
        out += ", \"current\": " + Json(r.current);
        out += std::string(", \"canGet\": ") + (r.canGet ? "true" : "false");
        out += std::string(", \"canSet\": ") + (r.canSet ? "true" : "false") + "}";
    }
    out += rows.empty() ? "]\n" : "\n]\n";
    std::fputs(out.c_str(), stdout);
}

// The automatic / manual flags as words.
std::string Mode(const std::optional<LONG>& flags)
{
    if (!flags) return "-";
    std::string s;
    if (*flags & KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO) s = "auto";
    if (*flags & KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL) s += s.empty() ? "manual" : "+manual";
    return s.empty() ? std::to_string(*flags) : s;
}

void PrintTable(const std::vector<Row>& rows)
{
    auto text = [](const auto& v) { return v ? std::to_string(*v) : std::string("-"); };
    std::printf("%-14s %2s %-14s %8s %8s %5s %8s %8s  %-12s %-12s %s\n", "SET", "ID", "NAME", "MIN",
                "MAX", "STEP", "DEFAULT", "CURRENT", "MODE", "CAN BE", "ACCESS");
    for (const Row& r : rows) {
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
            const std::vector<Row> rows = Gather(session.Device());
            if (session.CheckLost()) return kExitDeviceLost;
            if (*json)
                PrintJson(rows);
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
