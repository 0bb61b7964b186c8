// The --faults text of the lumacap tool, as a user types it: any bytes. The
// parser either gives a plan whose every rule is in range or throws the
// tool's UsageError; any other exception or a crash is a finding.
#include <cstdint>
#include <string>

#include "tools/lumacap/command.h"
#include "tools/lumacap/faultplan.h"

namespace {
volatile uint64_t g_sink;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const lumacap::ParsedFaults parsed = lumacap::ParseFaults(text, 19);
        for (const emulator::FaultRule& r : parsed.plan.rules) {
            if (!(r.probability >= 0.0 && r.probability <= 1.0)) __builtin_trap();
            if (r.command < -1 || r.command > 0xFFFF || r.address < -1 || r.address > 0xFFFF)
                __builtin_trap();
            if (r.kind == emulator::FaultKind::Removal && r.count != 1) __builtin_trap();
            g_sink = g_sink + r.after + r.count + static_cast<uint64_t>(r.status);
        }
        if (parsed.removeAt) {
            if (*parsed.removeAt < 0) __builtin_trap();
            g_sink = g_sink + static_cast<uint64_t>(*parsed.removeAt);
        }
    } catch (const lumacap::UsageError& e) {
        g_sink = g_sink + static_cast<unsigned char>(e.what()[0]);
    }
    return 0;
}
