// Vendor requests that fail or are never answered, at every vendor request
// of the device start and of the capture start (open to RUN) of a clean
// session: the start fails cleanly or the device recovers and streams, and
// nothing waits past the 5 s request limit (platform clock).
#include "tests/campaigns/phases.h"

namespace campaigns {
namespace {

PhaseCounts g_counts;  // high speed: set by the preparation before any run

// The runs stream after the start: the streaming speed (see driver_stack.h).
constexpr double kClockSpeed = drivertest::kStreamingSpeed;
constexpr Ticks kRequestLimit = 5 * kTicksPerSecond;
// What a start may take beyond the clean one and its requests' limits: the
// retries and waits of a failure path.
constexpr Ticks kSlack = 3 * kTicksPerSecond;

enum Outcome {
    kStartFailed,
    kStartRecovered,
    kCaptureRefused,
    kCaptureRecovered,
    kNotReached,
};

uint64_t PerKind()
{
    return g_counts.requests[kStart] + g_counts.requests[kCaptureStart];
}

emulator::FaultPlan FaultAt(bool hang, uint64_t after, usbsim::UsbdStatus status)
{
    emulator::FaultPlan plan;
    emulator::FaultRule rule;
    rule.kind = hang ? emulator::FaultKind::VendorRequestNeverCompletes
                     : emulator::FaultKind::VendorRequestStatus;
    rule.status = status;
    rule.after = after;
    plan.rules.push_back(rule);
    return plan;
}

void Run(const Options& o, uint64_t run, uint64_t seed, RunRecord* r)
{
    RunScope scope(r, kClockSpeed);
    if (!scope.Check(PerKind() > 0, "no calibration")) return;
    {
        Installation installation;
        // Spread over every (kind, request) pair: 7919 is prime, so runs
        // 0 .. 2 x PerKind() - 1 visit each pair once, and a short run
        // samples across all of them.
        const uint64_t total = 2 * PerKind();
        const uint64_t index = (run * 7919) % total;
        const bool hang = index >= PerKind();
        const uint64_t k = index % PerKind();
        static const usbsim::UsbdStatus kStatuses[] = {
            usbsim::kUsbdStallPid, usbsim::kUsbdDevNotResponding, usbsim::kUsbdCrc};
        const usbsim::UsbdStatus status = kStatuses[Draw(scope.rng, 0, std::size(kStatuses) - 1)];
        const bool inStart = k < g_counts.requests[kStart];
        r->values[0] = k;
        r->values[1] = hang;

        emulator::CameraOptions options = drivertest::CameraAt(usbsim::BusSpeed::High, "natural");
        options.noiseSeed = uint32_t(seed);
        if (inStart) options.faults = FaultAt(hang, k, status);
        Ticks t0 = platform::clock::Now();
        DriverStack stack(options, false);
        if (stack.device == nullptr) return;
        Ticks took = platform::clock::Now() - t0;
        auto fired = [&] {
            const emulator::FaultCounters f = stack.camera.Faults();
            return f.vendorFailed + f.vendorNeverAnswered;
        };
        std::string where = std::string(hang ? "unanswered" : "failed") + " vendor request " +
                            std::to_string(k) + (inStart ? " of the start" : " of RUN");
        // Names the request the fault hit (command, address) once it fired.
        auto name = [&] {
            for (const emulator::TraceEntry& e : stack.camera.Trace()) {
                if (e.kind != emulator::TraceEntry::Kind::Vendor) continue;
                if (!e.neverCompleted && e.status == usbsim::kUsbdSuccess) continue;
                char text[64];
                std::snprintf(text, sizeof text, " (command 0x%02X, address 0x%04X)",
                              e.setup.wValue, e.setup.wIndex);
                where += text;
                return;
            }
        };
        auto bounded = [&](Ticks clean, const char* what) {
            const Ticks limit =
                clean + Ticks(fired() * (hang ? kRequestLimit : 0)) + kSlack * o.timingScale;
            scope.Check(took <= limit, std::string(what) + " took " +
                                           std::to_string(took / kTicksPerMillisecond) +
                                           " ms with an " + where + " (bound " +
                                           std::to_string(limit / kTicksPerMillisecond) + " ms)");
            r->maxGapMs = std::max<uint64_t>(r->maxGapMs, uint64_t(took / kTicksPerMillisecond));
        };
        if (inStart) {
            name();
            bounded(g_counts.startTime, "the start");
        }

        if (!stack.started) {
            r->outcome = kStartFailed;
            scope.Check(
                inStart && fired() > 0,
                "the start failed (" + std::to_string(stack.startStatus) + ") without a fault");
        } else {
            const host::DataRange* range = PhaseRange(stack);
            if (!scope.Check(range != nullptr, "no I420 320x240 range")) return;
            if (!inStart)
                stack.camera.ArmFaults(FaultAt(hang, k - g_counts.requests[kStart], status));
            t0 = platform::clock::Now();
            const NTSTATUS run = stack.Run(*range);
            took = platform::clock::Now() - t0;
            if (!inStart) {
                name();
                bounded(g_counts.captureStartTime, "the capture start");
            }
            if (run != STATUS_SUCCESS) {
                r->outcome = kCaptureRefused;
                scope.Check(fired() > 0, "RUN failed without a fault");
                if (stack.pin != nullptr) {
                    stack.pin->SetState(KSSTATE_STOP);
                    scope.Check(stack.pin->Close() == STATUS_SUCCESS, "close after a refused RUN");
                    stack.pin.reset();
                }
            } else {
                const Taken t = TakePictures(stack, 5, kPatience * o.timingScale);
                r->framesDelivered = t.good;
                r->outcome = inStart ? kStartRecovered : kCaptureRecovered;
                scope.Check(t.good == 5, "RUN succeeded after an " + where + " but only " +
                                             std::to_string(t.good) + " of 5 pictures came");
                stack.Close();
            }
        }
        r->faults = fired();
        if (r->faults == 0) r->outcome = kNotReached;
    }
    scope.CountLeaks();
}

}  // namespace

Campaign VendorRequestCampaign()
{
    Campaign c;
    c.name = "vendor-requests";
    c.summary =
        "each vendor request of the start and the capture start (high speed) failing "
        "(stall / not responding / CRC) or never answered";
    c.defaultRuns = 0;
    c.smokeRuns = 4;
    c.outcomes = {"start failed cleanly", "start recovered, streams", "capture start refused",
                  "capture start recovered, streams", "fault not reached"};
    c.prepare = [](const Options& options) {
        std::string why;
        if (!Calibrate(options, usbsim::BusSpeed::High, kClockSpeed, &g_counts, &why))
            return "calibration failed: " + why;
        return Describe("high speed", g_counts) + "; " + std::to_string(2 * PerKind()) +
               " runs visit every request with both faults";
    };
    c.planned = [] { return 2 * PerKind(); };
    c.longestLabel = "longest start or capture start (platform clock)";
    c.run = Run;
    return c;
}

}  // namespace campaigns
