// `lumacap set NAME=VALUE[,FLAGS]...`: sets controls by name. Without FLAGS
// a control keeps the flags it has (a get comes first), so that setting a
// value never switches automatic exposure or white balance off by itself;
// FLAGS is a number or auto / manual. `quality=VALUE` sets VideoCompression
// QUALITY. Every argument is checked first (names, numbers, the published
// ranges and whether the control can be set): a bad one changes nothing.
// Then one line per control, `NAME: STATUS_...`; exit 1 if any set failed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/lumacap/command.h"
#include "tools/lumacap/controlnames.h"
#include "tools/lumacap/session.h"

namespace lumacap {
namespace {

// Arguments pass through three stages: all are parsed before the session opens, all are checked
// against what the device publishes, and only then is the first one written. The checking stage
// stores one reading per assignment at the same index, and the writing stage takes missing flags
// from it and hands the reading on to WriteControl. A failed write neither stops the later ones
// nor undoes the earlier ones.
struct Assignment {
    std::string text;
    const ControlName* control = nullptr;
    LONG value = 0;
    // Empty when no FLAGS part was given, which differs from an explicit 0.
    std::optional<LONG> flags;
};

// A 32-bit signed decimal number, nothing around it.
bool ParseLong(const std::string& text, LONG* value)
{
    // For "-5" the digits start at index 1. A lone "-" leaves i at 0 and fails the digit test
    // below; empty text is refused on the next line.
    size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    // strtoll alone would also take leading blanks, a plus sign and trailing text.
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return false;
    // strtoll does not clear errno on success, so an old ERANGE would refuse a good number.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    // 2147483648 fits a long long and is refused by the upper bound; ERANGE marks numbers too long
    // even for that type.
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    *value = static_cast<LONG>(v);
    return true;
}

// The two words give the VideoProcAmp constants whichever set the control belongs to. A number is
// passed on without a check of its bits.
bool ParseFlags(const std::string& text, LONG* flags)
{
    if (text == "auto") {
        *flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO;
        return true;
    }
    if (text == "manual") {
        *flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
        return true;
    }
    return ParseLong(text, flags);
}

Assignment Parse(const std::string& text)
{
    Assignment a;
    a.text = text;
    const size_t eq = text.find('=');
    // The split is at the first equals sign: "a=b=c" has the value "b=c", which ParseLong refuses
    // later, as it does an empty value.
    if (eq == std::string::npos || eq == 0)
        throw UsageError("'" + text + "' is not NAME=VALUE[,FLAGS]");
    const std::string name = text.substr(0, eq);
    a.control = FindControl(name);
    if (a.control == nullptr)
        throw UsageError("unknown control '" + name + "' (lumacap controls lists them)");
    std::string value = text.substr(eq + 1);
    const size_t comma = value.find(',');
    // For "100,auto" the comma is at 3: the flags are read from "auto", then the value is cut to
    // "100". The cut must come last, since it drops the flags text.
    if (comma != std::string::npos) {
        if (a.control->set == ControlSet::Quality)
            throw UsageError("quality takes no flags: '" + text + "'");
        LONG flags = 0;
        if (!ParseFlags(value.substr(comma + 1), &flags))
            throw UsageError("'" + value.substr(comma + 1) + "' in '" + text +
                             "' is not a flags number, auto or manual");
        a.flags = flags;
        value.resize(comma);
    }
    if (!ParseLong(value, &a.value))
        throw UsageError("'" + value + "' in '" + text + "' is not a 32-bit integer");
    return a;
}

CommandRunner SetupSet(CLI::App& sub)
{
    auto texts = std::make_shared<std::vector<std::string>>();
    sub.add_option("SETTING", *texts,
                   "NAME=VALUE or NAME=VALUE,FLAGS; FLAGS: a number, auto or manual (default: the "
                   "current flags)")
        ->required();
    return [texts] {
        std::vector<Assignment> assignments;
        for (const std::string& t : *texts) assignments.push_back(Parse(t));
        return WithSession([&](Session& session) {
            host::CameraDevice& device = session.Device();
            // Everything is checked before the first set is made.
            std::vector<ControlReading> before;
            for (const Assignment& a : assignments) {
                const ControlName& c = *a.control;
                const host::PropertyItemDescription* item = PublishedItem(device, c);
                if (item == nullptr || !item->set) {
                    std::fprintf(stderr, "lumacap set: %s cannot be set on this camera\n", c.name);
                    return kExitFailure;
                }
                // Both bounds are allowed values, and a control without published stepping skips
                // the test. The step size is not compared here.
                if (auto s = item->Stepping()) {
                    if (a.value < s->Bounds.SignedMinimum || a.value > s->Bounds.SignedMaximum) {
                        std::fprintf(stderr, "lumacap set: %s=%d is out of range %d..%d\n", c.name,
                                     a.value, s->Bounds.SignedMinimum, s->Bounds.SignedMaximum);
                        return kExitFailure;
                    }
                }
                // Stays a default reading when none is needed, and is still pushed, so that
                // before[i] keeps matching assignments[i].
                ControlReading r;
                // A custom control is read even when flags are given, because WriteControl
                // receives its reading too. Quality has no flags to keep and is not read.
                if (c.set == ControlSet::Custom || (!a.flags && c.set != ControlSet::Quality)) {
                    r = ReadControl(device, c);
                    if (!NT_SUCCESS(r.result.status)) {
                        // The loss is asked about first because it has its own exit status.
                        if (session.CheckLost()) return kExitDeviceLost;
                        std::fprintf(stderr, "lumacap set: %s cannot be read for its flags: %s\n",
                                     c.name, StatusName(r.result.status).c_str());
                        return kExitFailure;
                    }
                }
                before.push_back(r);
            }
            bool failed = false;
            std::string out;
            for (size_t i = 0; i < assignments.size(); ++i) {
                const Assignment& a = assignments[i];
                const LONG flags = a.flags ? *a.flags : before[i].Flags();
                const host::PropertyResult r =
                    WriteControl(device, *a.control, a.value, flags, before[i]);
                failed = failed || !NT_SUCCESS(r.status);
                out += std::string(a.control->name) + ": " + StatusName(r.status) + "\n";
            }
            // The results are printed before the loss check, so sets made before the camera went
            // away are still reported.
            std::fputs(out.c_str(), stdout);
            if (session.CheckLost()) return kExitDeviceLost;
            if (std::fflush(stdout) != 0) return kExitFailure;
            return failed ? kExitFailure : kExitOk;
        });
    };
}

LUMACAP_COMMAND(setCommand, "set", "Set controls by name (NAME=VALUE[,FLAGS]; quality=VALUE)",
                SetupSet);

}  // namespace
}  // namespace lumacap
