// Surprise removal at a drawn moment of start, streaming, stop or close: the
// camera drops off the bus at a drawn vendor request of the phase (or at a
// drawn video packet while streaming); a removal the phase did not reach
// comes right after it. Every read comes back, the device goes without a
// leak, nothing waits past its bound.
#include "tests/campaigns/phases.h"

namespace campaigns {
namespace {

PhaseCounts g_counts[2];  // high, full: set by the preparation before any run

enum Outcome {
    kStartRemovedRefused,
    kStartRemovedStarted,
    kStartAfter,
    kStreamingRemoved,
    kStopRemoved,
    kStopAfter,
    kCloseRemoved,
    kCloseAfter,
};

emulator::FaultPlan RemovalAtRequest(uint64_t after, uint32_t seed)
{
    emulator::FaultPlan plan;
    plan.seed = seed;
    emulator::FaultRule rule;
    rule.kind = emulator::FaultKind::Removal;
    rule.onVendorRequest = true;
    rule.after = after;
    plan.rules.push_back(rule);
    return plan;
}

void Run(const Options& o, uint64_t, uint64_t seed, RunRecord* r)
{
    RunScope scope(r);
    {
        Installation installation;
        const bool full = Draw(scope.rng, 0, 3) == 0;
        const PhaseCounts& counts = g_counts[full ? 1 : 0];
        const int phase = int(Draw(scope.rng, 0, 3));
        emulator::CameraOptions options =
            drivertest::CameraAt(full ? usbsim::BusSpeed::Full : usbsim::BusSpeed::High);
        options.noiseSeed = uint32_t(seed);
        // One past the phase's requests: the removal right after it.
        auto drawRequest = [&](Phase p) { return Draw(scope.rng, 0, counts.requests[p]); };
        if (phase == 0) options.faults = RemovalAtRequest(drawRequest(kStart), uint32_t(seed));
        DriverStack stack(options, false);
        if (stack.device == nullptr) return;
        auto removed = [&] { return stack.camera.Faults().removals != 0; };

        if (phase == 0) {
            // A removal during the bring-up's requests may or may not fail
            // the start (the bring-up ignores most failed requests by
            // design); either way the removal that follows must end cleanly.
            r->outcome = !removed()      ? kStartAfter
                         : stack.started ? kStartRemovedStarted
                                         : kStartRemovedRefused;
            if (!removed()) stack.camera.Remove();
        } else {
            if (!scope.Check(stack.started, "start failed without a fault")) return;
            const host::DataRange* range = DrawRange(stack, scope.rng);
            if (!scope.Check(stack.Run(*range) == STATUS_SUCCESS, "RUN failed without a fault"))
                return;
            scope.Check(
                TakePictures(stack, Draw(scope.rng, 1, 4), kPatience * o.timingScale).good > 0,
                "no picture before the removal");
            if (phase == 1) {
                // Anywhere within the next three frame periods of packets.
                emulator::FaultPlan plan;
                emulator::FaultRule rule;
                rule.kind = emulator::FaultKind::Removal;
                rule.after = Draw(scope.rng, 0, full ? 100 : 800);
                plan.rules.push_back(rule);
                stack.camera.ArmFaults(plan);
                r->outcome = kStreamingRemoved;
                scope.Check(WaitForRemoval(stack, 10 * kTicksPerSecond),
                            "the armed removal did not come while streaming");
            } else if (phase == 2) {
                stack.camera.ArmFaults(RemovalAtRequest(drawRequest(kStop), uint32_t(seed)));
                stack.pin->SetState(KSSTATE_STOP);
                r->outcome = removed() ? kStopRemoved : kStopAfter;
            } else {
                scope.Check(stack.pin->SetState(KSSTATE_STOP) == STATUS_SUCCESS, "STOP failed");
                stack.camera.ArmFaults(RemovalAtRequest(drawRequest(kClose), uint32_t(seed)));
                stack.pin->Close();
                stack.pin.reset();
                r->outcome = removed() ? kCloseRemoved : kCloseAfter;
            }
            if (!removed()) stack.camera.Remove();
        }
        r->faults = stack.camera.Faults().removals;
        scope.Check(WaitForRemoval(stack, 5 * kTicksPerSecond), "the port never saw the removal");
        EndAfterRemoval(scope, stack);
    }
    scope.CountLeaks();
}

}  // namespace

Campaign RemovalCampaign()
{
    Campaign c;
    c.name = "removal";
    c.summary =
        "surprise removal at a drawn vendor request of start, stop or close, or a drawn video "
        "packet while streaming (high speed 3 runs in 4, full speed 1 in 4)";
    c.defaultRuns = 1000;
    c.smokeRuns = 4;
    c.outcomes = {"during start (start refused)",
                  "during start (start succeeded)",
                  "right after start",
                  "while streaming",
                  "during stop",
                  "right after stop",
                  "during close",
                  "right after close"};
    c.prepare = [](const Options& options) {
        std::string why, text;
        for (int full = 0; full < 2; ++full) {
            if (!Calibrate(options, full ? usbsim::BusSpeed::Full : usbsim::BusSpeed::High,
                           drivertest::kStreamingSpeed, &g_counts[full], &why))
                return "calibration failed: " + why;
            text +=
                (full ? "; " : "") + Describe(full ? "full speed" : "high speed", g_counts[full]);
        }
        return text;
    };
    c.run = Run;
    return c;
}

}  // namespace campaigns
