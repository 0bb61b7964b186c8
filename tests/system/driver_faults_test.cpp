// One vendor request of the start or of the capture start failing or never
// answered, at the requests whose loss once left a started device that never
// sent a frame (found by the vendor-request campaign): a firmware chunk, the
// firmware start, the sensor's reset release in the image library's format
// sequence. The device recovers: the firmware runs and pictures come.
#include "tests/system/driver_stack.h"

namespace drivertest {
namespace {

struct Case {
    const char* what;
    bool inCaptureStart;  // armed after the device start, before RUN
    emulator::FaultKind kind;
    int command;
    int address;
    uint64_t after;  // matching requests let through first
};

emulator::FaultPlan OnceAt(const Case& c)
{
    emulator::FaultRule rule;
    rule.kind = c.kind;
    rule.status = usbsim::kUsbdStallPid;
    rule.command = c.command;
    rule.address = c.address;
    rule.after = c.after;
    emulator::FaultPlan plan;
    plan.rules.push_back(rule);
    return plan;
}

TEST(DriverVendorFaults, OneLostRequestOfStartOrCaptureStartLeavesAStreamingDevice)
{
    using K = emulator::FaultKind;
    const Case cases[] = {
        {"a firmware chunk fails", false, K::VendorRequestStatus, 0x15, 0x03E8, 0},
        {"a firmware chunk is never answered", false, K::VendorRequestNeverCompletes, 0x15, 0, 0},
        {"the firmware start fails", false, K::VendorRequestStatus, 0x10, -1, 0},
        // The format sequence writes sensor register 0x0D twice: reset, release.
        {"the sensor's reset release fails", true, K::VendorRequestStatus, 0x17, 0x0DBA, 1},
        {"the sensor's reset release is never answered", true, K::VendorRequestNeverCompletes, 0x17,
         0x0DBA, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VerifierWatch watch;
        platform::clock::ScopedSpeed speed(kStreamingSpeed);
        Installation installation;
        emulator::CameraOptions options = CameraAt(BusSpeed::High);
        if (!c.inCaptureStart) options.faults = OnceAt(c);
        auto fired = [](const DriverStack& s) {
            const emulator::FaultCounters f = s.camera.Faults();
            return f.vendorFailed + f.vendorNeverAnswered;
        };
        DriverStack stack(options);
        ASSERT_TRUE(stack.started);
        EXPECT_TRUE(stack.camera.FirmwareRunning());
        if (c.inCaptureStart) {
            stack.camera.ArmFaults(OnceAt(c));
        } else {
            EXPECT_EQ(fired(stack), 1u) << "the fault fired in the start";
        }
        const host::DataRange* range = stack.Range("I420", 320, 240);
        ASSERT_NE(range, nullptr);
        ASSERT_EQ(stack.Run(*range), STATUS_SUCCESS);
        if (c.inCaptureStart) {
            EXPECT_EQ(fired(stack), 1u) << "the fault fired in the capture start";
        }
        EXPECT_EQ(stack.Take(5, 2 * kTicksPerSecond).size(), 5u) << "pictures come";
        stack.Close();
    }
}

}  // namespace
}  // namespace drivertest
