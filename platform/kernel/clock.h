// The one clock of the platform. Every time-out, timer, delay, the system and
// interrupt times and the USB frame counter read it, so that a speed factor
// makes the whole system run faster than real time: at factor 1000 a
// 5-second wait takes 5 ms of real time. The factor starts at 1, or at the
// value of the environment variable LUMACAP_CLOCK_SPEED when that is set.
//
// Time is counted in 100 ns units (Ticks) from the moment the clock first
// started; that count is the kernel's interrupt time.
//
// For deterministic tests the clock can be frozen and advanced by hand; code
// that waits on it keeps polling the clock while frozen (1 ms real slices),
// so an Advance releases every wait and timer whose deadline it passes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform::clock {

using Ticks = int64_t;  // 100 ns units

constexpr Ticks kTicksPerMicrosecond = 10;
constexpr Ticks kTicksPerMillisecond = 10'000;
constexpr Ticks kTicksPerSecond = 10'000'000;
// A deadline that never comes.
constexpr Ticks kForever = INT64_MAX;

// Clock time now, in 100 ns units since the clock started.
Ticks Now();

// Speed factor: clock time advances `factor` times faster than real time.
// Must be positive. Changing it keeps Now() continuous; deadlines already
// being waited for are re-evaluated within one wait slice (at most 10 ms).
double Speed();
void SetSpeed(double factor);

// Stops / restarts the clock. While frozen only Advance moves it.
void Freeze();
void Resume();
bool Frozen();
// Moves the clock forward by `delta` (frozen or not).
void Advance(Ticks delta);

// The real steady_clock time at which the clock will read `deadline` if the
// speed stays as it is (time_point::max() for kForever, far future while frozen).
std::chrono::steady_clock::time_point ToSteady(Ticks deadline);

// Kernel time-out conversion: a negative value is relative to now, a positive
// value an absolute system time (see SystemTimeNow), 0 is now.
Ticks DeadlineFromTimeout(int64_t timeout);

// System time: 100 ns units since 1 January 1601 UTC, taken from the real
// wall clock when the clock started and advancing with Now().
int64_t SystemTimeNow();
int64_t SystemTimeAt(Ticks t);

// Blocks on `cv` (with `lock` held on entry and exit) until `pred()` is true
// or the clock reaches `deadline`. Returns pred()'s final value. The wait is
// cut in slices of at most 10 ms real time (1 ms while frozen), so speed
// changes and Advance are honoured; callers need not notify on them.
template <typename Predicate>
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Ticks deadline,
               Predicate pred)
{
    using namespace std::chrono;
    while (!pred()) {
        if (deadline != kForever && Now() >= deadline) return pred();
        auto slice = steady_clock::now() + (Frozen() ? milliseconds(1) : milliseconds(10));
        auto target = ToSteady(deadline);
        cv.wait_until(lock, target < slice ? target : slice);
    }
    return true;
}

// Sleeps the calling thread until the clock reaches `deadline`.
void SleepUntil(Ticks deadline);
inline void SleepFor(Ticks delta)
{
    SleepUntil(Now() + delta);
}

// Sets the speed for the lifetime of the object and restores the previous
// speed afterwards (tests).
class ScopedSpeed {
public:
    explicit ScopedSpeed(double factor) : previous_(Speed()) { SetSpeed(factor); }
    ~ScopedSpeed() { SetSpeed(previous_); }
    ScopedSpeed(const ScopedSpeed&) = delete;
    ScopedSpeed& operator=(const ScopedSpeed&) = delete;

private:
    double previous_;
};

}  // namespace platform::clock
