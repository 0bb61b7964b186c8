// The clock's speed factor: long kernel waits take a fraction of real time,
// measured in clock time. Real time is only bounded from above, generously.
#include <chrono>

#include "support.h"

namespace {

namespace clk = platform::clock;
using kerneltest::Relative;

// Checks kernel waits, delays, stalls and time queries against the emulated clock while it is sped
// up, frozen or advanced by hand. The timing tests measure twice: clock time must cover the whole
// requested wait, while RealSeconds, based on the host's steady clock, must stay small. Speed and
// freezing act on the clock all tests share, so a speed is held in a ScopedSpeed and a freeze has
// to end with Resume.
double RealSeconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

TEST(Clock, AFiveSecondWaitAtFactorThousandTakesMillisecondsOfRealTime)
{
    clk::ScopedSpeed speed(1000);
    KEVENT event;
    // Nothing sets this event, so the wait can end only by its timeout.
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER five = Relative(5 * clk::kTicksPerSecond);
    auto realStart = std::chrono::steady_clock::now();
    ULONGLONG start = KeQueryInterruptTime();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &five), STATUS_TIMEOUT);
    ULONGLONG elapsed = KeQueryInterruptTime() - start;
    EXPECT_GE(elapsed, 5u * clk::kTicksPerSecond);
    // The slack is for scheduling: at factor 1000, 60 s of clock time is just 60 ms of real time.
    EXPECT_LT(elapsed, 60u * clk::kTicksPerSecond);
    EXPECT_LT(RealSeconds(realStart), 2.0) << "5 s of clock time is 5 ms of real time";
}

TEST(Clock, DelaysAndStallsFollowTheClock)
{
    clk::ScopedSpeed speed(1000);
    auto realStart = std::chrono::steady_clock::now();
    clk::Ticks start = clk::Now();
    LARGE_INTEGER ninety = Relative(90 * clk::kTicksPerSecond);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &ninety), STATUS_SUCCESS);
    EXPECT_GE(clk::Now() - start, 90 * clk::kTicksPerSecond);
    start = clk::Now();
    // The argument is in microseconds: 50,000 make the 50 ms checked next.
    KeStallExecutionProcessor(50'000);
    EXPECT_GE(clk::Now() - start, 50 * clk::kTicksPerMillisecond);
    EXPECT_LT(RealSeconds(realStart), 5.0);
}

TEST(Clock, SpeedChangesKeepTimeContinuousAndFreezeStopsIt)
{
    clk::Ticks before = clk::Now();
    {
        clk::ScopedSpeed speed(1000);
        EXPECT_EQ(clk::Speed(), 1000);
        EXPECT_GE(clk::Now(), before);
    }
    clk::Freeze();
    clk::Ticks frozen = clk::Now();
    // A running clock would move visibly during this real sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(clk::Now(), frozen);
    clk::Advance(7);
    EXPECT_EQ(clk::Now(), frozen + 7);
    clk::Resume();
    EXPECT_GE(clk::Now(), frozen + 7);
    // The endless deadline maps to the largest time point, as converting it by arithmetic could
    // overflow.
    EXPECT_EQ(clk::ToSteady(clk::kForever), std::chrono::steady_clock::time_point::max());
    clk::SetSpeed(0);  // refused
    clk::SetSpeed(-3);
    EXPECT_GT(clk::Speed(), 0);
}

TEST(Clock, SystemTimeAndCountersAgree)
{
    LARGE_INTEGER system;
    KeQuerySystemTime(&system);
    // 100 ns units since 1601: 2020-01-01 is 132223104000000000.
    EXPECT_GT(system.QuadPart, 132223104000000000LL);
    // The system time was read first, so it may not be later than the clock's present.
    EXPECT_EQ(system.QuadPart - clk::SystemTimeAt(clk::Now()) <= 0, true);
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    EXPECT_EQ(frequency.QuadPart, clk::kTicksPerSecond);
    EXPECT_LE(counter.QuadPart, static_cast<LONGLONG>(KeQueryInterruptTime()));
    // An absolute time in the past expires at once; a zero relative too.
    EXPECT_LE(clk::DeadlineFromTimeout(1), clk::Now());
    // INT64_MIN has no positive counterpart, so it cannot be negated into a duration and means no
    // deadline.
    EXPECT_EQ(clk::DeadlineFromTimeout(INT64_MIN), clk::kForever);
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    EXPECT_EQ(ticks.QuadPart,
              static_cast<LONGLONG>(KeQueryInterruptTime() / KeQueryTimeIncrement()));
}

}  // namespace
