// Per-thread IRQL and the raise/lower entry points.
#include "platform/kernel/irql.h"

#include <string>

#include "platform/kernel/verifier.h"

namespace {
thread_local KIRQL t_irql = PASSIVE_LEVEL;
}

KIRQL KeGetCurrentIrql() { return t_irql; }

namespace platform::irql {

void Set(KIRQL irql) { t_irql = irql; }

ScopedIrql::ScopedIrql(KIRQL irql) : previous_(t_irql) { t_irql = irql; }

ScopedIrql::~ScopedIrql() { t_irql = previous_; }

}  // namespace platform::irql
