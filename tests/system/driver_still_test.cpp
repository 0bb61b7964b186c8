// The still picture through the whole driver: the custom command answers with
// the next picture of the running capture well within its 5 s, and with its
// time-out when no frame comes; surprise removal in the middle of a stream.
#include <algorithm>
#include <cstring>
#include <thread>

#include "tests/system/driver_stack.h"

namespace drivertest {
namespace {

constexpr ULONG kStillPicture = 34;

struct StillAnswer {
    host::PropertyResult result;
    std::vector<uint8_t> value;
    platform::clock::Ticks took = 0;
    LONG Field(size_t offset) const
    {
        LONG v = 0;
        std::memcpy(&v, &value[offset], 4);
        return v;
    }
};

StillAnswer AskForStill(DriverStack& stack)
{
    StillAnswer a;
    const platform::clock::Ticks start = platform::clock::Now();
    a.value.assign(IMGLIB_IMAGE_BUFFER_SIZE + STILL_VALUE_PICTURE, 0);
    a.result = stack.device->CustomCommand(KSPROPERTY_TYPE_GET, kStillPicture, a.value);
    a.took = platform::clock::Now() - start;
    return a;
}

TEST(DriverStill, StillPictureOfTheRunningCaptureWithinItsWait)
{
    VerifierWatch watch;
    platform::clock::ScopedSpeed fast(kStreamingSpeed);
    Installation installation;
    DriverStack stack(CameraAt(BusSpeed::High));
    ASSERT_TRUE(stack.started);
    const host::DataRange* range = stack.Range("RGB24", 640, 480);
    ASSERT_NE(range, nullptr);

    // Not running yet: answered at once with status 4.
    StillAnswer early = AskForStill(stack);
    ASSERT_EQ(early.result.status, STATUS_SUCCESS);
    EXPECT_EQ(early.value[STILL_VALUE_STATUS], StillPictureNotRunning);

    ASSERT_EQ(stack.Run(*range), STATUS_SUCCESS);
    ASSERT_EQ(stack.Take(8).size(), 8u);  // past the blank pictures
    StillAnswer still = AskForStill(stack);
    ASSERT_EQ(still.result.status, STATUS_SUCCESS);
    EXPECT_EQ(still.result.bytesReturned, IMGLIB_IMAGE_BUFFER_SIZE + 40u);
    EXPECT_EQ(still.value[STILL_VALUE_STATUS], StillPictureCopied);
    EXPECT_EQ(still.value[STILL_VALUE_IMAGE_TYPE], 0);  // RGB24
    EXPECT_EQ(still.Field(STILL_VALUE_WIDTH), 640);
    EXPECT_EQ(still.Field(STILL_VALUE_HEIGHT), 480);
    EXPECT_EQ(still.Field(STILL_VALUE_LENGTH), 921600);
    EXPECT_LT(still.took, 5 * kTicksPerSecond);
    // A picture of the scene, not a blank one.
    const uint8_t* picture = &still.value[STILL_VALUE_PICTURE];
    EXPECT_GT(*std::max_element(picture, picture + 921600), 100);
    stack.Close();
}

TEST(DriverStill, StillPictureTimesOutWhenNoFrameComes)
{
    VerifierWatch watch;
    platform::clock::ScopedSpeed fast(50);
    Installation installation;
    // The camera never gets its sensor clock: it streams no frame at all.
    emulator::CameraOptions options = CameraAt(BusSpeed::High);
    options.faults.rules.push_back({.kind = emulator::FaultKind::VendorRequestStatus,
                                    .status = usbsim::kUsbdStallPid,
                                    .count = 0,
                                    .command = emulator::kCmdAsicWrite,
                                    .address = 0x8180});
    DriverStack stack(options);
    ASSERT_TRUE(stack.started);
    const host::DataRange* range = stack.Range("I420", 640, 480);
    ASSERT_NE(range, nullptr);
    ASSERT_EQ(stack.Run(*range), STATUS_SUCCESS);

    StillAnswer still = AskForStill(stack);
    EXPECT_EQ(still.result.status, STATUS_TIMEOUT);
    EXPECT_EQ(still.value[STILL_VALUE_STATUS], StillPictureTimedOut);
    // The wait ends at its limit. The upper bound only shows it is bounded:
    // at a fast clock a loaded machine (or ThreadSanitizer) adds whole clock
    // seconds of the host's own time around it.
    EXPECT_GE(still.took, 5 * kTicksPerSecond);
    EXPECT_LT(still.took, 20 * kTicksPerSecond);
    EXPECT_EQ(stack.Context()->StillBusy, 0);
    stack.Close();
}

TEST(DriverRemoval, SurpriseRemovalMidStreamEndsTheStreamCleanly)
{
    VerifierWatch watch;
    platform::clock::ScopedSpeed fast(kStreamingSpeed);
    Installation installation;
    DriverStack stack(CameraAt(BusSpeed::High));
    ASSERT_TRUE(stack.started);
    const host::DataRange* range = stack.Range("YUY2", 320, 240);
    ASSERT_NE(range, nullptr);
    ASSERT_EQ(stack.Run(*range), STATUS_SUCCESS);
    ASSERT_EQ(stack.Take(3).size(), 3u);

    ASSERT_EQ(stack.device->SurpriseRemove(), STATUS_SUCCESS);
    EXPECT_EQ(stack.Context()->DeviceGone, 1);
    // Whatever was outstanding comes back, then nothing more.
    NTSTATUS status = STATUS_SUCCESS;
    for (int i = 0; i < 20 && status == STATUS_SUCCESS; ++i) {
        host::Frame f;
        status = stack.pin->NextFrame(&f, 5 * kTicksPerSecond);
    }
    EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
    stack.pin->Close();
    stack.pin.reset();
}

}  // namespace
}  // namespace drivertest
