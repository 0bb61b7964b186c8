// The platform clock: real steady time scaled by a speed factor, with a
// frozen mode for tests.
#include "platform/kernel/clock.h"

#include <cmath>
#include <cstdlib>

namespace platform::clock {

namespace {

// 100 ns units between 1 January 1601 and 1 January 1970.
constexpr int64_t kEpochDifference = 116444736000000000LL;

// Clock time is baseTicks plus the real time since baseReal, in 100 ns units, times speed. Whoever
// changes speed or frozen must move the base first, or time already elapsed would be recomputed
// under the new setting.
struct State {
    std::mutex mutex;  // protects every field below
    std::chrono::steady_clock::time_point baseReal;
    Ticks baseTicks = 0;
    double speed = 1.0;
    bool frozen = false;
    // Set in the constructor and not changed afterwards, which is why it is read without the
    // mutex.
    int64_t systemBase = 0;  // system time at clock time 0

    State()
    {
        baseReal = std::chrono::steady_clock::now();
        auto sinceUnix = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        systemBase = kEpochDifference + sinceUnix.count() / 100;
        // Text that does not start with a number, or a value that is zero, negative or not finite,
        // leaves the speed at 1.0.
        if (const char* env = std::getenv("LUMACAP_CLOCK_SPEED")) {
            char* end = nullptr;
            double value = std::strtod(env, &end);
            if (end != env && std::isfinite(value) && value > 0) speed = value;
        }
    }

    // Caller holds the mutex. At speed 2, 1 ms of real time is 10,000 units and adds 20,000 ticks.
    Ticks NowLocked(std::chrono::steady_clock::time_point real) const
    {
        if (frozen) return baseTicks;
        double elapsed = std::chrono::duration<double, std::nano>(real - baseReal).count() / 100.0;
        return baseTicks + static_cast<Ticks>(elapsed * speed);
    }

    void Rebase()
    {
        auto real = std::chrono::steady_clock::now();
        baseTicks = NowLocked(real);
        baseReal = real;
    }
};

// Built on first use, and that moment becomes clock time 0.
State& TheState()
{
    static State* state = new State;  // outlives static destructors
    return *state;
}

}  // namespace

Ticks Now()
{
    State& s = TheState();
    std::lock_guard lock(s.mutex);
    return s.NowLocked(std::chrono::steady_clock::now());
}

double Speed()
{
    State& s = TheState();
    std::lock_guard lock(s.mutex);
    return s.speed;
}

// The negated comparison also rejects NaN. While frozen, the new speed takes effect after Resume.
void SetSpeed(double factor)
{
    if (!(factor > 0) || !std::isfinite(factor)) return;
    State& s = TheState();
    std::lock_guard lock(s.mutex);
    s.Rebase();
    s.speed = factor;
}

void Freeze()
{
    State& s = TheState();
    std::lock_guard lock(s.mutex);
    if (s.frozen) return;
    s.Rebase();
    s.frozen = true;
}

void Resume()
{
    State& s = TheState();
    std::lock_guard lock(s.mutex);
    if (!s.frozen) return;
    // Restarting from the present keeps the frozen interval out of clock time.
    s.baseReal = std::chrono::steady_clock::now();
    s.frozen = false;
}

bool Frozen()
{
    State& s = TheState();
    std::lock_guard lock(s.mutex);
    return s.frozen;
}

// Works frozen or running; a delta of zero or less is ignored, so the clock cannot be moved back.
void Advance(Ticks delta)
{
    if (delta <= 0) return;
    State& s = TheState();
    std::lock_guard lock(s.mutex);
    s.baseTicks += delta;
}

std::chrono::steady_clock::time_point ToSteady(Ticks deadline)
{
    using namespace std::chrono;
    if (deadline == kForever) return steady_clock::time_point::max();
    State& s = TheState();
    std::lock_guard lock(s.mutex);
    if (s.frozen) return steady_clock::time_point::max();
    // Inverse of NowLocked: 2000 ticks ahead at speed 2 is 100,000 ns of real time.
    double realNs = static_cast<double>(deadline - s.baseTicks) * 100.0 / s.speed;
    // About 100 years: further than any wait needs and far from overflow.
    constexpr double kLimit = 3.0e18;
    if (realNs > kLimit) return steady_clock::time_point::max();
    if (realNs < -kLimit) realNs = -kLimit;
    return s.baseReal +
           duration_cast<steady_clock::duration>(nanoseconds(static_cast<int64_t>(realNs)));
}

Ticks DeadlineFromTimeout(int64_t timeout)
{
    Ticks now = Now();
    if (timeout < 0) {
        // Saturates to kForever where now - timeout would exceed it. Otherwise a relative timeout
        // of -50000 at clock time 1000 gives 51000.
        if (timeout == INT64_MIN || now > kForever + timeout) return kForever;
        return now - timeout;
    }
    if (timeout == 0) return now;
    // Absolute: the clock time at which the system time reaches `timeout`.
    return timeout - TheState().systemBase;
}

int64_t SystemTimeNow()
{
    return SystemTimeAt(Now());
}

int64_t SystemTimeAt(Ticks t)
{
    return TheState().systemBase + t;
}

void SleepUntil(Ticks deadline)
{
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock lock(mutex);
    // The predicate stays false and the condition variable is local, so only the deadline can end
    // the wait.
    WaitUntil(lock, cv, deadline, [] { return false; });
}

}  // namespace platform::clock
