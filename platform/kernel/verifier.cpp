// The verifier's reporting path and its IRQL rule helpers.
#include "platform/kernel/verifier.h"

#include "platform/kernel/ddi.h"
#include "platform/kernel/internal.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform::verifier {

namespace {

using platform::kernel::detail::IrqlName;

// Routes rule violations to an installed handler or, without one, to standard error and abort. The
// IRQL helpers compare the current level with a limit and build the message for Fail. The mutex
// covers only the handler variable and is never held while a handler runs.
std::mutex g_handlerMutex;  // protects g_handler
ViolationHandler g_handler;

}  // namespace

void Fail(const char* rule, const char* caller, const std::string& detail)
{
    Violation violation{rule ? rule : "?", caller ? caller : "?", detail};
    ViolationHandler handler;
    {
        std::lock_guard lock(g_handlerMutex);
        // Copied so that the handler stays alive if another thread replaces it, and so that it may
        // call SetViolationHandler itself without deadlock.
        handler = g_handler;
    }
    if (handler) {
        // Called without any verifier lock held: the handler may throw.
        handler(violation);
        // With a handler that returns, Fail returns too, so code after a Fail call must cope with
        // the bad state.
        return;
    }
    std::fprintf(stderr, "VERIFIER: %s in %s: %s\n", violation.rule.c_str(),
                 violation.caller.c_str(), violation.detail.c_str());
    std::fflush(stderr);
    std::abort();
}

ViolationHandler SetViolationHandler(ViolationHandler handler)
{
    std::lock_guard lock(g_handlerMutex);
    ViolationHandler previous = std::move(g_handler);
    g_handler = std::move(handler);
    return previous;
}

void RequirePassive(const char* caller)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql != PASSIVE_LEVEL) {
        Fail("irql-not-passive", caller,
             std::string("must be called at PASSIVE_LEVEL, called at ") + IrqlName(irql));
    }
}

void RequireIrqlAtMost(KIRQL maxIrql, const char* caller)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql > maxIrql) {
        Fail("irql-too-high", caller,
             std::string("must be called at ") + IrqlName(maxIrql) + " or below, called at " +
                 IrqlName(irql));
    }
}

// Rows are indexed by Ddi value, so their order must match the enumeration.
const DdiRule kDdiRules[static_cast<size_t>(Ddi::Count)] = {
#define LC_DDI_ROW(routine, irql, paged) \
    {.name = #routine, .highestIrql = (irql), .pageable = (paged)},
    LC_DDI_TABLE(LC_DDI_ROW)
#undef LC_DDI_ROW
};

// Checks nothing itself: it reports unconditionally, so it must be called only once the IRQL is
// known to be too high.
void ReportDdiIrql(Ddi ddi, const void* returnAddress)
{
    const DdiRule& rule = kDdiRules[static_cast<size_t>(ddi)];
    KIRQL irql = KeGetCurrentIrql();
    std::string caller = platform::kernel::detail::CallerOf(rule.name, returnAddress);
    std::string detail = std::string("must be called at ") + IrqlName(rule.highestIrql) +
                         (rule.highestIrql == PASSIVE_LEVEL ? "" : " or below") + ", called at " +
                         IrqlName(irql) + (rule.pageable ? " (its code is pageable)" : "");
    Fail(rule.highestIrql == PASSIVE_LEVEL ? "irql-not-passive" : "irql-too-high", caller.c_str(),
         detail);
}

}  // namespace platform::verifier
