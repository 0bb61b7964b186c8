// Test helpers for the kernel stand-in: a violation recorder, a fast clock,
// and a way to hold the DPC thread still.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/runtime.h"
#include "platform/kernel/verifier.h"

namespace kerneltest {

struct ViolationError : std::runtime_error {
    explicit ViolationError(const platform::verifier::Violation& v)
        : std::runtime_error(v.rule + " in " + v.caller + ": " + v.detail), violation(v)
    {
    }
    platform::verifier::Violation violation;
};

// Records every violation; one on the installing thread also throws
// ViolationError, so the faulting call unwinds into the test. Restores the
// previous handler on destruction.
class Recorder {
public:
    Recorder() : owner_(std::this_thread::get_id())
    {
        previous_ =
            platform::verifier::SetViolationHandler([this](const platform::verifier::Violation& v) {
                {
                    std::lock_guard lock(mutex_);
                    seen_.push_back(v);
                }
                if (std::this_thread::get_id() == owner_ && throwing_) throw ViolationError(v);
            });
    }
    ~Recorder() { platform::verifier::SetViolationHandler(std::move(previous_)); }

    void SetThrowing(bool on) { throwing_ = on; }

    std::vector<platform::verifier::Violation> All()
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    size_t Count(const std::string& rule)
    {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const auto& v : seen_) n += v.rule == rule;
        return n;
    }
    size_t Total()
    {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }

private:
    std::thread::id owner_;
    std::atomic<bool> throwing_{true};
    std::mutex mutex_;
    std::vector<platform::verifier::Violation> seen_;
    platform::verifier::ViolationHandler previous_;
};

// Runs `statement` and expects exactly one violation of `rule` from it.
#define EXPECT_VIOLATION(recorder_, expectedRule_, statement_)        \
    do {                                                              \
        size_t before_ = (recorder_).Count(expectedRule_);            \
        try {                                                         \
            statement_;                                               \
        } catch (const ::kerneltest::ViolationError& e_) {            \
            EXPECT_EQ(e_.violation.rule, expectedRule_) << e_.what(); \
        }                                                             \
        EXPECT_EQ((recorder_).Count(expectedRule_), before_ + 1)      \
            << "rule " << expectedRule_ << " did not fire";           \
    } while (0)

// Polls `pred` for up to `realMs` of real time (an upper sanity limit only).
template <typename Pred>
bool Eventually(Pred pred, int realMs = 10'000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Holds the DPC thread inside a DPC until Release(), so DPCs queued meanwhile
// stay queued.
class DpcThreadHold {
public:
    DpcThreadHold()
    {
        KeInitializeDpc(&dpc_, &DpcThreadHold::Spin, this);
        KeInsertQueueDpc(&dpc_, nullptr, nullptr);
        EXPECT_TRUE(Eventually([this] { return entered_.load(); }));
    }
    ~DpcThreadHold() { Release(); }
    void Release()
    {
        release_ = true;
        platform::kernel::WaitForIdle();
    }

private:
    static VOID Spin(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto* self = static_cast<DpcThreadHold*>(context);
        self->entered_ = true;
        while (!self->release_) std::this_thread::yield();
    }
    KDPC dpc_;
    std::atomic<bool> entered_{false};
    std::atomic<bool> release_{false};
};

// A fast clock for the duration of a test.
class FastClockTest : public ::testing::Test {
protected:
    platform::clock::ScopedSpeed speed_{1000};
    void TearDown() override { EXPECT_TRUE(platform::kernel::WaitForIdle()); }
};

inline LARGE_INTEGER Relative(platform::clock::Ticks ticks)
{
    LARGE_INTEGER t;
    t.QuadPart = -ticks;
    return t;
}

}  // namespace kerneltest
