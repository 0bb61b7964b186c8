// The --faults text form of the emulated camera's fault plan (FaultPlanHelp
// describes it) and its parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulator/faults.h"
#include "platform/kernel/clock.h"

namespace lumacap {

// The --faults text form, for --help.
const char* FaultPlanHelp();

// A fault plan parsed from the text form. Removal at a clock time is not an
// emulator rule but a timer of the session (removeAt, in platform-clock
// ticks from the session's start).
struct ParsedFaults {
    emulator::FaultPlan plan;
    std::optional<platform::clock::Ticks> removeAt;
};
// Throws UsageError naming the part of `text` it cannot read.
ParsedFaults ParseFaults(const std::string& text, uint32_t seed);

// `text` cut at every `separator`; a trailing separator gives a last empty field.
std::vector<std::string> SplitFields(const std::string& text, char separator);

}  // namespace lumacap
