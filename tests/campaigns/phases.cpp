// Calibration of the phases of a clean session (see phases.h).
#include "tests/campaigns/phases.h"

#include <sstream>

namespace campaigns {

const host::DataRange* PhaseRange(DriverStack& stack)
{
    return stack.Range("I420", 320, 240);
}

// The session runs in RunInChild's child, so its figures come back through the record: values[0]
// to values[3] hold the requests of the phases, values[4] and values[5] the two times. `counts` is
// written only after the session has passed its checks; on false it keeps its old contents.
bool Calibrate(const Options& options, usbsim::BusSpeed speed, double clockSpeed,
               PhaseCounts* counts, std::string* why)
{
    RunRecord record;
    auto body = [&options, speed, clockSpeed](RunRecord* r) {
        RunScope scope(r, clockSpeed);
        {
            Installation installation;
            uint64_t before = 0;
            Ticks t0 = platform::clock::Now();
            DriverStack stack(drivertest::CameraAt(speed, "natural"));
            r->values[4] = uint64_t(platform::clock::Now() - t0);
            if (!scope.Check(stack.started, "the clean start failed")) return;
            auto seen = [&] { return stack.camera.Faults().vendorRequests; };
            // The camera's count is cumulative, so the start takes it whole and each later phase
            // subtracts the reading taken just before it: 40 before STOP and 43 after give 3.
            r->values[kStart] = seen();
            before = seen();
            const host::DataRange* range = PhaseRange(stack);
            if (!scope.Check(range != nullptr, "no I420 320x240 range")) return;
            t0 = platform::clock::Now();
            scope.Check(stack.Run(*range) == STATUS_SUCCESS, "the clean RUN failed");
            r->values[5] = uint64_t(platform::clock::Now() - t0);
            r->values[kCaptureStart] = seen() - before;
            scope.Check(TakePictures(stack, 5, kPatience * options.timingScale).good == 5,
                        "no pictures in the clean run");
            // Read again after the pictures, so requests made while streaming belong to no phase.
            before = seen();
            scope.Check(stack.pin->SetState(KSSTATE_STOP) == STATUS_SUCCESS, "STOP failed");
            r->values[kStop] = seen() - before;
            before = seen();
            scope.Check(stack.pin->Close() == STATUS_SUCCESS, "close failed");
            // The pin goes before the last reading, so that requests made by its destruction count
            // towards the close.
            stack.pin.reset();
            r->values[kClose] = seen() - before;
        }
        // Outside the inner block, because the stack and the installation must be gone before
        // their removal and unload figures are read. An early return skips this, but its failed
        // check has already marked the record.
        scope.CountLeaks();
    };
    if (!RunInChild(options, body, &record, why)) return false;
    if (record.failures || record.violations || record.leaks) {
        *why = std::string("the clean calibration session failed: ") + record.note;
        return false;
    }
    for (int p = 0; p < kPhaseCount; ++p) counts->requests[p] = record.values[p];
    counts->startTime = Ticks(record.values[4]);
    counts->captureStartTime = Ticks(record.values[5]);
    return true;
}

std::string Describe(const char* label, const PhaseCounts& c)
{
    std::ostringstream s;
    s << label << " clean session: vendor requests start " << c.requests[kStart]
      << ", capture start " << c.requests[kCaptureStart] << ", stop " << c.requests[kStop]
      << ", close " << c.requests[kClose] << "; start " << c.startTime / kTicksPerMillisecond
      << " ms, capture start " << c.captureStartTime / kTicksPerMillisecond
      << " ms (platform clock)";
    return s.str();
}

}  // namespace campaigns
