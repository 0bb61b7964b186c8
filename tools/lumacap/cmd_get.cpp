// `lumacap get NAME... [--json]`: the value, flags and capabilities of the
// named controls as the driver answers a get (for a custom control also its
// whole entry), and the status of each get. `quality` is VideoCompression
// QUALITY. Exit 1 when a get failed.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/lumacap/command.h"
#include "tools/lumacap/controlnames.h"
#include "tools/lumacap/session.h"

namespace lumacap {
namespace {

// Names are matched to control entries before the session opens, so a misspelled one ends in a
// usage error with no driver call made. Inside the session every control is read first, then the
// loss of the camera is checked, and only after that is output built. The readings stay parallel
// to the resolved controls: the same index ties a result to its name. Standard output is collected
// in one string and written at the end, while failed gets in text mode go to standard error at
// once.
std::vector<const ControlName*> Resolve(const std::vector<std::string>& names)
{
    std::vector<const ControlName*> controls;
    for (const std::string& name : names) {
        const ControlName* c = FindControl(name);
        if (c == nullptr)
            throw UsageError("unknown control '" + name + "' (lumacap controls lists them)");
        // Entries are compared by address, not by the text typed. The first mention sets the
        // order, so a, b, a gives a, b; without this the JSON object could hold the same key
        // twice.
        bool seen = false;
        for (const ControlName* k : controls) seen = seen || k == c;
        if (!seen) controls.push_back(c);
    }
    return controls;
}

std::string JsonReading(const ControlName& c, const ControlReading& r)
{
    const bool ok = NT_SUCCESS(r.result.status);
    // Quality carries a value only, so its flags and capabilities are null even after a successful
    // get. After a failed get all three are null and the status tells why.
    const bool flags = ok && c.set != ControlSet::Quality;
    std::string s = "{\"value\": " + (ok ? std::to_string(r.Value()) : std::string("null"));
    s += ", \"flags\": " + (flags ? std::to_string(r.Flags()) : std::string("null"));
    s += ", \"capabilities\": " + (flags ? std::to_string(r.Capabilities()) : std::string("null"));
    s += ", \"status\": " + JsonString(StatusName(r.result.status));
    if (c.set == ControlSet::Custom) {
        s += ", \"entry\": ";
        if (ok) {
            s += "[";
            for (int i = 0; i < 8; ++i) s += (i ? ", " : "") + std::to_string(r.entry[i]);
            s += "]";
        } else {
            s += "null";
        }
    }
    return s + "}";
}

CommandRunner SetupGet(CLI::App& sub)
{
    // The parser fills these after SetupGet has returned and the runner reads them later, so
    // shared ownership keeps them alive.
    auto names = std::make_shared<std::vector<std::string>>();
    auto json = std::make_shared<bool>(false);
    sub.add_option("NAME", *names,
                   "controls to read (names as lumacap controls lists them, or quality)")
        ->required();
    sub.add_flag("--json", *json, "print one JSON object keyed by control name");
    return [names, json] {
        const std::vector<const ControlName*> controls = Resolve(*names);
        return WithSession([&](Session& session) {
            std::vector<ControlReading> readings;
            for (const ControlName* c : controls)
                readings.push_back(ReadControl(session.Device(), *c));
            if (session.CheckLost()) return kExitDeviceLost;
            bool failed = false;
            std::string out = *json ? "{" : "";
            for (size_t i = 0; i < controls.size(); ++i) {
                const ControlName& c = *controls[i];
                const ControlReading& r = readings[i];
                const bool ok = NT_SUCCESS(r.result.status);
                // A failed get does not stop the others; it only decides the exit status.
                failed = failed || !ok;
                if (*json) {
                    out += (i ? ",\n  " : "\n  ") + JsonString(c.name) + ": " + JsonReading(c, r);
                } else if (!ok) {
                    std::fprintf(stderr, "lumacap get: %s cannot be read: %s\n", c.name,
                                 StatusName(r.result.status).c_str());
                } else if (c.set == ControlSet::Quality) {
                    out += std::string(c.name) + ": " + std::to_string(r.Value()) + "\n";
                } else {
                    out += std::string(c.name) + ": " + std::to_string(r.Value()) + " (flags " +
                           std::to_string(r.Flags()) + ", capabilities " +
                           std::to_string(r.Capabilities()) + ")";
                    if (c.set == ControlSet::Custom) {
                        out += " entry";
                        for (LONG v : r.entry) out += " " + std::to_string(v);
                    }
                    out += "\n";
                }
            }
            // The last entry has no newline of its own, so the brace needs one before it.
            if (*json) out += controls.empty() ? "}\n" : "\n}\n";
            std::fputs(out.c_str(), stdout);
            // fputs may only fill the buffer, so a write error such as a full disk can first show
            // in this flush.
            if (std::fflush(stdout) != 0) return kExitFailure;
            return failed ? kExitFailure : kExitOk;
        });
    };
}

LUMACAP_COMMAND(getCommand, "get", "Read controls by name (value, flags, capabilities, status)",
                SetupGet);

}  // namespace
}  // namespace lumacap
