// The class layer alone on the whole stack: the test minidriver loaded by the
// host, the emulated camera (through the stream tap) on the USB stand-in, the
// capture client's pin reading frames. The camera runs its firmware from
// power-on; the test programs its capture registers through the class
// layer's vendor request, as a minidriver's capture start would.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "driver/classlayer/streams.h"
#include "host/capture.h"
#include "host/host.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/runtime.h"
#include "tests/driver/classlayer/testminidriver.h"
#include "tests/system/systemrig.h"

namespace systemtest {

using lumacap::test::TestMinidriver;
using lumacap::test::TestMinidriverConfig;

inline CameraOptions RunningCamera(BusSpeed speed)
{
    CameraOptions o = CameraAt(speed);
    o.firmwareRunning = true;
    return o;
}

// Bus time without the emulator's CPU time in it: the clock is frozen and a
// thread of its own advances it in steps, each step settled (every transfer
// due served by the bus thread, the DPCs it queued run) before the next. The
// driver's waits and timers see a clock that moves only with the bus.
class BusClock {
public:
    explicit BusClock(usbsim::HostController& port, platform::clock::Ticks step)
        : port_(port), step_(step)
    {
        platform::clock::Freeze();
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                // At most kMaxSpeed times real time: passive code between
                // reading the frame number and submitting (ten frames of
                // lead) must not see the bus run away from it.
                const auto paced = std::chrono::steady_clock::now() +
                                   std::chrono::microseconds(step_ / 10 / kMaxSpeed);
                platform::clock::Advance(step_);
                port_.EndpointReady(emulator::kVideoEndpoint);  // wakes the bus thread now
                // A bulk read the camera held back (no frame yet) is offered again.
                port_.EndpointReady(emulator::kStatusEndpoint);
                port_.WaitForBusIdle();
                // The DPCs the step queued (resubmissions, watchdog ticks)
                // run before the clock moves on; work items that block (a
                // restart waiting for the stream) do not hold it up.
                for (int i = 0; i < 2000 && platform::kernel::QueuedDpcCount() != 0; ++i) {
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
                std::this_thread::sleep_until(paced);
            }
        });
    }
    ~BusClock()
    {
        stop_ = true;
        thread_.join();
        platform::clock::Resume();
    }
    BusClock(const BusClock&) = delete;
    BusClock& operator=(const BusClock&) = delete;

private:
    static constexpr int kMaxSpeed = 4;
    usbsim::HostController& port_;
    platform::clock::Ticks step_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class ClassLayerStack {
public:
    ClassLayerStack(BusSpeed speed, int alternateSetting, TestMinidriverConfig config = {})
        : ClassLayerStack(RunningCamera(speed), alternateSetting, std::move(config))
    {
    }
    ClassLayerStack(CameraOptions options, int alternateSetting, TestMinidriverConfig config)
        : camera(std::move(options)), tap(camera)
    {
        config.alternateSetting = alternateSetting;
        TestMinidriver::Instance().Reset(config);
        EXPECT_EQ(host::Driver::Load(lumacap::test::TestMinidriverDriverEntry, {}, &driver),
                  STATUS_SUCCESS);
        if (driver == nullptr) return;
        EXPECT_EQ(host::CameraDevice::Plug(*driver, tap, {}, &device), STATUS_SUCCESS);
        if (device == nullptr) return;
        EXPECT_EQ(device->Start(), STATUS_SUCCESS);
        clock =
            std::make_unique<BusClock>(device->Port(), 2 * platform::clock::kTicksPerMillisecond);
    }

    ~ClassLayerStack()
    {
        pin.reset();
        if (device != nullptr) device->Stop();
        clock.reset();
        device.reset();  // uninitialise, unplug, "device removal" leak report
        driver.reset();  // "driver unload" leak report
    }

    bool Ready() const { return device != nullptr && device->Started(); }

    MinidriverContext* Context() const { return TestMinidriver::Instance().LastContext(); }
    ClassDeviceContext* Class() const { return ClassDeviceContextOf(Context()); }
    StreamContext* Capture() const { return Class()->Streams[CAPTURE_STREAM]; }

    // Opens the capture pin with the test minidriver's format.
    NTSTATUS OpenCapture(const host::PinOptions& options = {})
    {
        return device->OpenPin(
            0, host::VideoFormat::FromRange(lumacap::test::TestMinidriverDataRange()), options,
            &pin);
    }

    // One ASIC register write through the class layer. PASSIVE_LEVEL.
    void Asic(USHORT reg, UCHAR value)
    {
        ULONG length = 1;
        ASSERT_EQ(VendorRequest(Context(), 4, emulator::kCmdAsicWrite, reg, &value, &length, FALSE),
                  STATUS_SUCCESS)
            << std::hex << reg;
    }

    // The camera sends frames at 60 / (divider + 2) per second.
    void StartCamera(bool compressed, UCHAR divider, UCHAR quality)
    {
        Asic(0x8101, 0x00);
        Asic(0x806A, compressed ? 0x0F : 0x00);
        Asic(0x8180, 0x09);
        Asic(0x8181, divider);
        Asic(0x8163, quality);
        Asic(0x8100, 0x11);
    }

    Camera camera;
    StreamTap tap;
    std::unique_ptr<host::Driver> driver;
    std::unique_ptr<host::CameraDevice> device;
    std::unique_ptr<host::Pin> pin;
    std::unique_ptr<BusClock> clock;
};

// Frames delivered until the clock reaches `until`.
inline std::vector<host::Frame> CollectUntil(host::Pin& pin, platform::clock::Ticks until)
{
    std::vector<host::Frame> frames;
    for (;;) {
        const platform::clock::Ticks now = platform::clock::Now();
        if (now >= until) break;
        host::Frame frame;
        if (pin.NextFrame(&frame, until - now) != STATUS_SUCCESS) continue;
        frames.push_back(std::move(frame));
    }
    return frames;
}

}  // namespace systemtest
