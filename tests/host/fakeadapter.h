// A small adapter of the host tests' own, written against the stream class
// stand-in the way a capture minidriver is: a capture stream with two data
// ranges (I420 320x240 and RGB24 160x120) and a still stream with the same
// ranges, intersection with the size query,
// open and close, the four states, reads completed with synthetic frames
// (stream header, KS_FRAME_INFO, presentation time from the master clock),
// cancellation, device properties (a VideoProcAmp and a custom control with
// ranges, a frame-rate list, a sized read), the two stream properties,
// power states and surprise removal.
//
// Frames are produced only when a test asks (Produce), on the test's thread,
// at DISPATCH_LEVEL as a driver completes them from its completion path.
// One device at a time.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "platform/streamclass/streamclass.h"

namespace hosttest {

constexpr LONGLONG kInterval = 333333;  // 30 frames per second
constexpr ULONG kI420Size = 320 * 240 * 3 / 2;
constexpr ULONG kRgbSize = 160 * 120 * 3;
constexpr ULONG kSizedAnswer =
    1000;  // custom command 34 answers this many bytes after its KSPROPERTY

struct FakeAdapter {
    std::mutex mutex;  // guards everything below
    std::vector<SRB_COMMAND> deviceCommands;
    std::vector<KSSTATE> states;  // every SET_STREAM_STATE, in order
    std::vector<DEVICE_POWER_STATE> powerStates;
    std::deque<PHW_STREAM_REQUEST_BLOCK> pending;  // reads waiting for a frame
    size_t readsReceived = 0;
    size_t readsAfterRemoval = 0;
    KSSTATE state = KSSTATE_STOP;
    bool open = false;
    bool removed = false;
    HANDLE clock = nullptr;
    HW_STREAM_OBJECT* stream = nullptr;
    LONGLONG pictureNumber = 0;
    LONG brightness = 50;
    ULONG brightnessFlags = 2;
    LONG custom[2][8] = {{1, 2, 0, 0, 10, 1, 5, 5}, {1, 2, 0, -5, 5, 1, 0, 0}};
    // The still stream (1): no frame information follows its headers.
    bool stillOpen = false;
    KSSTATE stillState = KSSTATE_STOP;
    std::deque<PHW_STREAM_REQUEST_BLOCK> stillPending;

    void Reset();
    size_t Pending();
    // Completes up to `count` waiting reads with frames; returns how many.
    size_t Produce(size_t count);
    size_t StillPending();
    // Completes one waiting still read with a picture; false if none waits.
    bool ProduceStill();
};

FakeAdapter& Fake();

NTSTATUS FakeDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

}  // namespace hosttest
