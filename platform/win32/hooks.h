// Test and tool hooks of the Win32 subset: capturing message boxes, and
// making WriteFile fail on purpose so that callers' handling of a failed or
// short write can be exercised. Not part of Win32 itself; code that must also
// build against the real platform never includes this header.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32/win32.h"

namespace platform::win32 {

// One MessageBoxA call as the caller made it.
struct MessageBoxCall {
    HWND owner;
    std::string text;
    std::string caption;
    UINT type;
};

// Called instead of printing, on the caller's thread. An empty function
// restores printing to standard error.
using MessageBoxHook = std::function<void(const MessageBoxCall&)>;
void SetMessageBoxHook(MessageBoxHook hook);

// How WriteFile misbehaves once the fault fires.
enum class WriteFaultKind {
    kFail,   // returns FALSE, writes nothing, reports 0 bytes
    kShort,  // writes half the bytes (rounded down) and returns TRUE with that count
};

// After `passCalls` more WriteFile calls have gone through normally, every
// further call misbehaves as `kind` says, until ClearWriteFault().
void SetWriteFault(uint64_t passCalls, WriteFaultKind kind = WriteFaultKind::kFail);
void ClearWriteFault();

// Number of WriteFile calls made since the process started (lets a test
// learn how many writes an operation makes, then fail each one in turn).
uint64_t WriteCallCount();

// Handles currently open (tests check that callers close what they open).
size_t OpenHandleCount();

// Installs a message-box hook for its lifetime and records every call.
class ScopedMessageBoxCapture {
public:
    ScopedMessageBoxCapture()
    {
        SetMessageBoxHook([this](const MessageBoxCall& call) { calls_.push_back(call); });
    }
    ~ScopedMessageBoxCapture() { SetMessageBoxHook(nullptr); }
    ScopedMessageBoxCapture(const ScopedMessageBoxCapture&) = delete;
    ScopedMessageBoxCapture& operator=(const ScopedMessageBoxCapture&) = delete;

    const std::vector<MessageBoxCall>& Calls() const { return calls_; }

private:
    std::vector<MessageBoxCall> calls_;
};

// Arms a write fault for its lifetime.
class ScopedWriteFault {
public:
    explicit ScopedWriteFault(uint64_t passCalls, WriteFaultKind kind = WriteFaultKind::kFail)
    {
        SetWriteFault(passCalls, kind);
    }
    ~ScopedWriteFault() { ClearWriteFault(); }
    ScopedWriteFault(const ScopedWriteFault&) = delete;
    ScopedWriteFault& operator=(const ScopedWriteFault&) = delete;
};

}  // namespace platform::win32
