// The verifier: turns the rules a Windows kernel enforces into immediate,
// clear failures that name the rule and the caller. It is on in every test
// and in debug builds.
//
// By default a violation prints "VERIFIER: <rule> in <caller>: <detail>" to
// standard error and aborts. Tests install a handler to observe violations
// instead (the handler may throw to unwind out of the faulting call).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/ntbase.h"

namespace platform::verifier {

struct Violation {
    std::string rule;    // short stable name, e.g. "wait-at-dispatch"
    std::string caller;  // the platform routine that detected it, or the allocation site
    std::string detail;  // human-readable explanation
};

using ViolationHandler = std::function<void(const Violation&)>;

// Reports a violation to the installed handler (default: print and abort).
void Fail(const char* rule, const char* caller, const std::string& detail);

// Installs `handler` and returns the previous one; pass nullptr for the
// default. Thread-safe: a Fail on another thread at the same moment reports
// to either the old or the new handler.
ViolationHandler SetViolationHandler(ViolationHandler handler);

// Rule helpers the platform routines call at their entry.
// Fails with "irql-not-passive" unless the current IRQL is PASSIVE_LEVEL
// (registry and file access, USB requests that wait).
void RequirePassive(const char* caller);
// Fails with "irql-too-high" if the current IRQL is above `maxIrql`.
void RequireIrqlAtMost(KIRQL maxIrql, const char* caller);

}  // namespace platform::verifier
