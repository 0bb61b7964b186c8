// What every run of a campaign uses inside its own process: the whole
// stack of tests/system/driver_stack.h (the real driver on the emulated
// camera through the host's capture client), the run's accounting (failed
// checks, verifier violations, leaks) and the streaming helpers that bound
// every wait on the platform clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "tests/campaigns/runner.h"
#include "tests/system/driver_stack.h"

namespace campaigns {

using drivertest::DriverStack;
using drivertest::Installation;
using platform::clock::kTicksPerMillisecond;
using platform::clock::kTicksPerSecond;
using platform::clock::Ticks;

// The capture stream's watchdog period (250 ms): a stream that recovers
// delivers again within two of them.
constexpr Ticks kWatchdogPeriod = 250 * kTicksPerMillisecond;
// How long a run waits for pictures that must come (no fault in the way),
// times Options::timingScale.
constexpr Ticks kPatience = 5 * kTicksPerSecond;

// One run's accounting. Counts every failed expectation of the stack
// (DriverStack checks its own steps with gtest expectations, which outside
// a test body land here) and every verifier violation; writes the first of
// them into the record's note.
class RunScope {
public:
    explicit RunScope(RunRecord* record, double speed = drivertest::kStreamingSpeed);
    ~RunScope();
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

    // A check of the campaign; false notes `what` as a failure.
    bool Check(bool ok, const std::string& what);
    void Note(const std::string& what);
    // After the stack is gone: the leak reports of removal and unload.
    void CountLeaks();

    RunRecord* record;
    std::mt19937_64 rng;

private:
    class Listener;
    Listener* listener_;  // owned by gtest's listener list while installed
    platform::verifier::ViolationHandler previous_;
    platform::clock::ScopedSpeed speed_;
};

// A draw in [lo, hi].
inline uint64_t Draw(std::mt19937_64& rng, uint64_t lo, uint64_t hi)
{
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
}

// The camera of a run: high speed 3 runs in 4, full speed 1 in 4, the
// sensor noise seeded from the run.
emulator::CameraOptions DrawCamera(RunScope& scope);

// One of the formats the capture pin offers, drawn per run: both picture
// paths' usual sizes and the three output formats.
const host::DataRange* DrawRange(DriverStack& stack, std::mt19937_64& rng);

// Video pipe aborts in a stretch of the camera's trace: the stream restarts
// (a stop or close aborts the pipe too; take the trace before them).
uint64_t VideoPipeAborts(const std::vector<emulator::TraceEntry>& trace);

// Pictures taken from an open running pin, with the longest wait between
// two on the platform clock.
struct Taken {
    uint64_t good = 0;     // completed with success and bytes
    uint64_t other = 0;    // completed otherwise
    Ticks longestGap = 0;  // longest wait for a good picture (from the first call)
    bool stopped = false;  // no completion within the limit: the stream stopped
};
// Takes until `count` good pictures came or nothing completes within
// `limit` (platform clock).
Taken TakePictures(DriverStack& stack, uint64_t count, Ticks limit);

// The frames the camera sent against the pictures delivered while the
// reads waited, into the record.
void AccountFrames(RunRecord* r, uint64_t sent, uint64_t delivered, uint64_t hit, uint64_t edge);

// Waits (platform clock, bounded) until the port of the stack has seen the
// camera drop off; false when it has not within `limit`.
bool WaitForRemoval(DriverStack& stack, Ticks limit);

// Ends a run's stack after a removal the port saw: tells the host (surprise
// removal), closes the pin and checks that every read came back.
void EndAfterRemoval(RunScope& scope, DriverStack& stack);

}  // namespace campaigns
