// Fault injection: which packet or request a rule of the plan makes fail.
#include "emulator/faults.h"

namespace emulator {

FaultInjector::FaultInjector(const FaultPlan& plan) : rng_(plan.seed)
{
    for (const FaultRule& rule : plan.rules) live_.push_back({rule});
}

// Counts the event for the rule and decides whether it applies to it.
bool FaultInjector::Fires(Live& live)
{
    uint64_t index = live.seen++;
    if (index < live.rule.after) return false;
    if (live.rule.count != 0 && live.fired >= live.rule.count) return false;
    if (live.rule.probability < 1.0) {
        std::uniform_real_distribution<double> draw(0.0, 1.0);
        if (draw(rng_) >= live.rule.probability) return false;
    }
    ++live.fired;
    return true;
}

const FaultRule* FaultInjector::OnVideoPacket(FaultKind kind)
{
    for (Live& live : live_) {
        if (live.rule.kind != kind) continue;
        if (kind == FaultKind::Removal && live.rule.onVendorRequest) continue;
        if (Fires(live)) return &live.rule;
    }
    return nullptr;
}

const FaultRule* FaultInjector::OnVendorRequest(FaultKind kind, uint16_t command, uint16_t address)
{
    for (Live& live : live_) {
        if (live.rule.kind != kind) continue;
        if (kind == FaultKind::Removal && !live.rule.onVendorRequest) continue;
        if (live.rule.command >= 0 && live.rule.command != command) continue;
        if (live.rule.address >= 0 && live.rule.address != address) continue;
        if (Fires(live)) return &live.rule;
    }
    return nullptr;
}

}  // namespace emulator
