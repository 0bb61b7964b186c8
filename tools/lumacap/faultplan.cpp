// The --faults text form: rules of the emulated camera's fault plan, parsed
// into an emulator::FaultPlan and the session's removal timer. Kept apart
// from the session so that the parser can be fuzzed on its own.
#include "tools/lumacap/faultplan.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "tools/lumacap/command.h"

namespace lumacap {

using platform::clock::kTicksPerMillisecond;
using platform::clock::kTicksPerSecond;
using platform::clock::Ticks;

namespace {

// Unsigned decimal or 0x-prefixed hexadecimal, nothing else.
bool ParseUnsigned(const std::string& text, uint64_t* value)
{
    // Without this, an empty value would pass the digit loop below untested and strtoull would
    // report it as 0.
    if (text.empty()) return false;
    int base = 10;
    size_t i = 0;
    // The length test makes a bare "0x" fall through to decimal, where the 'x' is then rejected. A
    // leading zero alone does not mean octal: "010" is read as 10.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    // Checked by hand because strtoull itself skips leading blanks, accepts a sign and stops
    // quietly at the first bad character; "-1", " 5" and "12abc" must all fail here.
    for (size_t k = i; k < text.size(); ++k) {
        // The cast matters: isdigit and isxdigit are undefined for a negative char.
        if (base == 10 ? !std::isdigit(static_cast<unsigned char>(text[k]))
                       : !std::isxdigit(static_cast<unsigned char>(text[k])))
            return false;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str() + i, nullptr, base);
    if (errno == ERANGE) return false;
    *value = v;
    return true;
}

}  // namespace

// Empty text gives no fields at all, not one empty field, so a caller must rule it out before
// using the first element.
std::vector<std::string> SplitFields(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    // getline reports no field after a final separator, so it is added here: "a," gives "a" and
    // "". ParseFaults relies on this to refuse a trailing comma as an empty rule.
    if (!text.empty() && text.back() == separator) parts.push_back("");
    return parts;
}

namespace {

// A platform-clock duration: a number with s or ms.
bool ParseDuration(const std::string& text, Ticks* ticks)
{
    std::string number = text;
    double unit = 0;
    // "ms" is tried before "s" because it also ends in 's'; the other way round, "500ms" would
    // leave "500m", which is no number.
    if (number.size() > 2 && number.compare(number.size() - 2, 2, "ms") == 0) {
        unit = static_cast<double>(kTicksPerMillisecond);
        number.resize(number.size() - 2);
    } else if (number.size() > 1 && number.back() == 's') {
        unit = static_cast<double>(kTicksPerSecond);
        number.pop_back();
    } else {
        return false;
    }
    char* end = nullptr;
    const double v = std::strtod(number.c_str(), &end);
    // The whole text must be consumed. strtod also reads "inf" and "nan", which isfinite turns
    // away. The limit of 1e9 applies to the number as written, before its unit; the product is
    // then truncated to whole ticks.
    if (number.empty() || *end != '\0' || !std::isfinite(v) || v < 0 || v > 1e9) return false;
    *ticks = static_cast<Ticks>(v * unit);
    return true;
}

// Pairs a word accepted by status= with the code stored in the rule.
struct StatusWord {
    const char* name;
    usbsim::UsbdStatus status;
};
// FaultPlanHelp spells out the same words by hand, so a change here needs one there.
constexpr StatusWord kUsbStatuses[] = {
    {"xact", usbsim::kUsbdXactError},
    {"crc", usbsim::kUsbdCrc},
    {"stall", usbsim::kUsbdStallPid},
    {"not-responding", usbsim::kUsbdDevNotResponding},
    {"data-overrun", usbsim::kUsbdDataOverrun},
    {"buffer-overrun", usbsim::kUsbdBufferOverrun},
    {"not-accessed", usbsim::kUsbdIsoNotAccessedByHw},
};

// The match is exact and case-sensitive. On an unknown word `status` keeps its former value.
bool ParseUsbStatus(const std::string& text, usbsim::UsbdStatus* status)
{
    for (const StatusWord& w : kUsbStatuses) {
        if (text == w.name) {
            *status = w.status;
            return true;
        }
    }
    return false;
}

// The first line of `text`'s message for a broken rule.
[[noreturn]] void BadRule(const std::string& rule, const std::string& why)
{
    // The exception ends the whole parse, so a plan with one bad rule yields no partial result.
    // main prints it and exits with the usage status.
    throw UsageError("--faults: '" + rule + "': " + why);
}

}  // namespace

const char* FaultPlanHelp()
{
    return "Fault plan of the emulated camera (--faults PLAN): rules separated by ',', each\n"
           "KIND[:KEY=VALUE]... with KIND one of\n"
           "  iso-error     video packets complete with an error status (with status=xact,\n"
           "                the default, the packet keeps its data; otherwise it is lost)\n"
           "  stall         the video pipe stalls until the driver resets it\n"
           "  vendor-error  vendor requests fail (status=stall by default) and move no data\n"
           "  vendor-hang   vendor requests are never answered\n"
           "  remove        the camera drops off the bus\n"
           "keys: after=N (events let through first, default 0), count=N (events hit,\n"
           "  0 = without end, default 1), p=P (probability 0..1, default 1),\n"
           "  status=xact|crc|stall|not-responding|data-overrun|buffer-overrun|not-accessed,\n"
           "  cmd=N and index=N (vendor rules: the request's command and address to match,\n"
           "  decimal or 0x hex); events are video packets, or vendor requests for vendor rules.\n"
           "remove takes one of at=T (platform-clock time after the start, e.g. 2s or\n"
           "  500ms), after=N (once N video packets went through) or request=N (once N\n"
           "  vendor requests were answered).\n"
           "Draws use --seed. Example: --faults iso-error:after=2000:count=0:p=0.01,remove:at=3s";
}

// Each rule is read in two steps: its kind fixes the defaults and the keys it may take, then the
// keys fill in the rule in whatever order they come. Rules keep their order from the text.
ParsedFaults ParseFaults(const std::string& text, uint32_t seed)
{
    ParsedFaults out;
    out.plan.seed = seed;
    if (text.empty()) return out;
    for (const std::string& rule : SplitFields(text, ',')) {
        // Also guarantees that the split below has a first element for `kind`.
        if (rule.empty()) BadRule(rule, "empty rule");
        std::vector<std::string> parts = SplitFields(rule, ':');
        const std::string kind = parts[0];
        emulator::FaultRule r;
        bool vendor = false;
        if (kind == "iso-error") {
            r.kind = emulator::FaultKind::IsoPacketStatus;
        } else if (kind == "stall") {
            r.kind = emulator::FaultKind::PipeStall;
        } else if (kind == "vendor-error") {
            r.kind = emulator::FaultKind::VendorRequestStatus;
            // Set before the keys are read, so that a status= in the rule replaces it.
            r.status = usbsim::kUsbdStallPid;
            vendor = true;
        } else if (kind == "vendor-hang") {
            r.kind = emulator::FaultKind::VendorRequestNeverCompletes;
            vendor = true;
        } else if (kind == "remove") {
            r.kind = emulator::FaultKind::Removal;
        } else {
            BadRule(rule, "unknown kind '" + kind + "'");
        }
        // `timed` marks a removal by clock; `removalAnchors` counts the keys that say when a
        // removal happens, so that the check after the loop can demand a single one.
        bool timed = false;
        int removalAnchors = 0;
        for (size_t i = 1; i < parts.size(); ++i) {
            // Only the first '=' separates; any later one belongs to the value.
            const size_t eq = parts[i].find('=');
            if (eq == std::string::npos) BadRule(rule, "'" + parts[i] + "' is not KEY=VALUE");
            const std::string key = parts[i].substr(0, eq);
            const std::string value = parts[i].substr(eq + 1);
            uint64_t n = 0;
            if (key == "after" || key == "count" || key == "request") {
                if (!ParseUnsigned(value, &n)) BadRule(rule, key + " must be a whole number");
                if (key == "count") {
                    if (r.kind == emulator::FaultKind::Removal)
                        BadRule(rule, "remove takes no count");
                    r.count = n;
                } else {
                    // Both keys fill the same threshold. after= fits every kind, while request=
                    // also switches a removal to counting vendor requests instead of video
                    // packets.
                    if (key == "request" && r.kind != emulator::FaultKind::Removal)
                        BadRule(rule, "request= is for remove only");
                    r.after = n;
                    if (key == "request") r.onVendorRequest = true;
                    if (r.kind == emulator::FaultKind::Removal) ++removalAnchors;
                }
            } else if (key == "p") {
                char* end = nullptr;
                const double p = std::strtod(value.c_str(), &end);
                // Written as a negated range so that NaN, for which both comparisons are false, is
                // refused too.
                if (value.empty() || *end != '\0' || !(p >= 0 && p <= 1))
                    BadRule(rule, "p must be a number from 0 to 1");
                r.probability = p;
            } else if (key == "status") {
                if (r.kind != emulator::FaultKind::IsoPacketStatus &&
                    r.kind != emulator::FaultKind::VendorRequestStatus)
                    BadRule(rule, "status= is for iso-error and vendor-error");
                if (!ParseUsbStatus(value, &r.status))
                    BadRule(rule, "unknown status '" + value + "'");
            } else if (key == "cmd" || key == "index") {
                if (!vendor) BadRule(rule, key + "= is for vendor rules");
                // The bound also keeps the cast to int below free of loss.
                if (!ParseUnsigned(value, &n) || n > 0xFFFF)
                    BadRule(rule, key + " must be a number from 0 to 0xffff");
                (key == "cmd" ? r.command : r.address) = static_cast<int>(n);
            } else if (key == "at") {
                if (r.kind != emulator::FaultKind::Removal) BadRule(rule, "at= is for remove only");
                Ticks t = 0;
                if (!ParseDuration(value, &t))
                    BadRule(rule, "at must be a time such as 2s or 500ms");
                out.removeAt = t;
                timed = true;
                ++removalAnchors;
            } else {
                BadRule(rule, "unknown key '" + key + "'");
            }
        }
        // Checked only once all keys are read, since they may come in any order. Plain "remove"
        // has 0 anchors and "remove:at=3s:after=5" has 2; both are refused, as is the same anchor
        // given twice.
        if (r.kind == emulator::FaultKind::Removal) {
            if (removalAnchors != 1)
                BadRule(rule, "remove needs exactly one of at=, after=, request=");
            r.count = 1;
        }
        // A timed removal lives in `removeAt` alone. For "iso-error:count=0:p=0.01,remove:at=3s"
        // the plan holds one rule and `removeAt` is 3 * kTicksPerSecond.
        if (!timed) out.plan.rules.push_back(r);
    }
    return out;
}

}  // namespace lumacap
