// The vendor requests of each phase of a clean session, counted once per bus
// speed in a calibration run, so that the removal and vendor-request
// campaigns can place a fault at any request of a phase.
#pragma once

#include <string>

#include "tests/campaigns/rig.h"

namespace campaigns {

enum Phase { kStart, kCaptureStart, kStop, kClose, kPhaseCount };

struct PhaseCounts {
    uint64_t requests[kPhaseCount] = {};
    // Platform-clock time of the device start and of the capture start
    // (open to RUN) in the clean run.
    Ticks startTime = 0, captureStartTime = 0;
};

// The format every phase-placed run uses (the calibration's).
const host::DataRange* PhaseRange(DriverStack& stack);

// Counts the phases of a clean session at bus `speed` (platform clock at
// `clockSpeed`) in a child of its own.
// False (with `why`) when the clean session itself fails.
bool Calibrate(const Options& options, usbsim::BusSpeed speed, double clockSpeed,
               PhaseCounts* counts, std::string* why);

std::string Describe(const char* label, const PhaseCounts& counts);

}  // namespace campaigns
