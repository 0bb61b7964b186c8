// Power changes and selective suspend of the real driver on the emulated
// camera: the idle timer (90 s of clock time, passed with the frozen clock
// and Advance), the idle notification to the hub, the D2 request through the
// whole stack, the wake-up at stream open, the retry timer after a cancelled
// notification, and the idle-state notices.
#include <chrono>
#include <thread>

#include "tests/system/driver_stack.h"

namespace drivertest {
namespace {

constexpr char kDriverKey[] =
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
    "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000]\r\n";
constexpr char16_t kProductKey[] = u"\\REGISTRY\\MACHINE\\SOFTWARE\\DidOda\\V7300";

// Polls `pred` until it holds; false after `realSeconds` of real time (a
// hang, never a slow machine: everything waited for here takes milliseconds).
template <typename Pred>
bool WaitFor(Pred pred, int realSeconds = 30)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(realSeconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

LONG Get(volatile LONG& v)
{
    return InterlockedCompareExchange(&v, 0, 0);
}

ULONG DeviceStatusValue()
{
    auto v = platform::registry::QueryValue(kProductKey, u"DeviceStatus");
    if (!v || v->data.size() < 4) return 0xFFFFFFFF;
    return v->data[0] | (v->data[1] << 8);
}

size_t Count(const std::vector<emulator::TraceEntry>& trace, emulator::TraceEntry::Kind kind,
             int wValue = -1)
{
    size_t n = 0;
    for (const emulator::TraceEntry& e : trace) {
        if (e.kind == kind && (wValue < 0 || e.setup.wValue == wValue)) ++n;
    }
    return n;
}

class DriverPowerTest : public ::testing::Test {
protected:
    // The clock runs moderately fast while the device starts and changes
    // power (bring-up delays, register polls); it is frozen between, so the
    // 90 s timers fire only when a test advances past them.
    void Start(int selectiveSuspend, usbsim::IdleMode idleMode = usbsim::IdleMode::Immediate)
    {
        std::string text = std::string("Windows Registry Editor Version 5.00\r\n\r\n") +
                           kDriverKey + "\"NBSelectiveSuspend\"=dword:0000000" +
                           std::to_string(selectiveSuspend) + "\r\n";
        ASSERT_TRUE(platform::registry::LoadRegText(text).ok);
        stack_ = std::make_unique<DriverStack>(CameraAt(BusSpeed::High));
        ASSERT_TRUE(stack_->started);
        stack_->device->Port().SetIdleMode(idleMode);
        ctx_ = stack_->Context();
        platform::clock::Freeze();
    }

    void TearDown() override
    {
        platform::clock::Resume();
        stack_.reset();
    }

    // Passes `seconds` of clock time at once, then lets the clock run again
    // for what that sets off.
    static void Pass(int seconds)
    {
        platform::clock::Freeze();
        platform::clock::Advance(seconds * kTicksPerSecond);
        platform::clock::Resume();
    }

    // SRB_NOTIFY_IDLE_STATE; the class layer answers it STATUS_NOT_IMPLEMENTED
    // after the minidriver's part.
    void Notice(BOOLEAN idle) { stack_->device->StreamClass().NotifyIdleState(idle); }

    bool IdleNotificationPending() { return stack_->device->Port().IdleNotificationPending(); }

    platform::clock::ScopedSpeed speed_{20.0};
    VerifierWatch watch_;
    Installation installation_;
    std::unique_ptr<DriverStack> stack_;
    MinidriverContext* ctx_ = nullptr;
};

TEST_F(DriverPowerTest, WithoutSelectiveSuspendNoTimerIsArmedAndIdleNoticesOnlyToggle)
{
    Start(0);
    EXPECT_EQ(Get(ctx_->IdleArmed), 0);
    for (LONG expected : {1, 0, 1}) {
        Notice(TRUE);
        EXPECT_EQ(Get(ctx_->IdleNotified), expected);
        EXPECT_EQ(Get(ctx_->IdleArmed), 0);
        EXPECT_EQ(Get(ctx_->SuspendArmed), 0);
    }
    Notice(FALSE);
    ASSERT_EQ(stack_->device->SetPowerState(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(Get(ctx_->IdleArmed), 0) << "D0 arms nothing either";
    Pass(200);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(IdleNotificationPending());
    EXPECT_EQ(stack_->device->Port().PowerState(), PowerDeviceD0);
}

TEST_F(DriverPowerTest, PowerUpInD0DoesNotBringUpAgainAndIdleNoticesPairUp)
{
    Start(1);
    EXPECT_EQ(Get(ctx_->IdleArmed), 1) << "armed at initialization complete";
    EXPECT_EQ(DeviceStatusValue(), 1u);

    platform::clock::Resume();
    stack_->camera.ClearTrace();
    ASSERT_EQ(stack_->device->SetPowerState(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(Count(stack_->camera.Trace(), emulator::TraceEntry::Kind::Vendor, 0x12), 0u)
        << "no EEPROM read: no second bring-up";
    EXPECT_EQ(Count(stack_->camera.Trace(), emulator::TraceEntry::Kind::PortReset), 0u);
    EXPECT_EQ(Get(ctx_->DspReady), 1);
    platform::clock::Freeze();

    // A notice stops the timers, the next one arms the idle timer again.
    Notice(TRUE);
    EXPECT_EQ(Get(ctx_->IdleNotified), 1);
    EXPECT_EQ(Get(ctx_->IdleArmed), 0);
    Notice(TRUE);
    EXPECT_EQ(Get(ctx_->IdleNotified), 0) << "the request's own flag is not read";
    EXPECT_EQ(Get(ctx_->IdleArmed), 1);
}

TEST_F(DriverPowerTest, IdleTimerSuspendsTheDeviceAndOpeningAStreamWakesIt)
{
    Start(1);
    Pass(89);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(IdleNotificationPending()) << "not before 90 s";

    Pass(2);
    ASSERT_TRUE(WaitFor([&] { return Get(ctx_->Suspended) == 1; }));
    EXPECT_EQ(Get(ctx_->IdleRequestPending), 0);
    EXPECT_EQ(Get(ctx_->IdleArmed), 0);
    EXPECT_EQ(stack_->device->Port().PowerState(), PowerDeviceD2);
    EXPECT_EQ(Get(ctx_->DevicePowerState), PowerDeviceD3) << "D2 reaches the class layer as D3";
    EXPECT_EQ(Get(ctx_->DspReady), 0);
    EXPECT_TRUE(IdleNotificationPending()) << "held by the hub until the device resumes";
    EXPECT_EQ(DeviceStatusValue(), 1u);

    stack_->camera.ClearTrace();
    const host::DataRange* range = stack_->Range("I420", 320, 240);
    ASSERT_NE(range, nullptr);
    platform::clock::SetSpeed(kStreamingSpeed);
    ASSERT_EQ(stack_->Run(*range), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return Get(ctx_->Suspended) == 0 && Get(ctx_->Transition) == 0; }));
    EXPECT_EQ(stack_->device->Port().PowerState(), PowerDeviceD0);
    EXPECT_FALSE(IdleNotificationPending()) << "completed by the resume";
    EXPECT_EQ(Get(ctx_->DspReady), 1);
    EXPECT_EQ(Count(stack_->camera.Trace(), emulator::TraceEntry::Kind::PortReset), 1u)
        << "ResetPortEnable 1: the port is reset on the way up from D3";
    EXPECT_EQ(Get(ctx_->IdleArmed), 0) << "the stream is open";
    EXPECT_EQ(stack_->Take(3).size(), 3u);
    stack_->Close();
}

TEST_F(DriverPowerTest, CancelledIdleNotificationWhileD2IsRequestedArmsTheRetryTimer)
{
    Start(1, usbsim::IdleMode::Manual);
    Pass(91);
    ASSERT_TRUE(WaitFor([&] { return IdleNotificationPending(); }));
    EXPECT_EQ(Get(ctx_->IdleRequestPending), 1);

    ASSERT_EQ(stack_->device->SetPowerState(PowerDeviceD2), STATUS_SUCCESS);
    platform::clock::Freeze();
    EXPECT_EQ(Get(ctx_->SuspendArmed), 0);
    PIRP irp = static_cast<PIRP>(
        ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&ctx_->IdleIrp)));
    ASSERT_NE(irp, nullptr);
    IoCancelIrp(irp);
    ASSERT_TRUE(WaitFor([&] { return !IdleNotificationPending(); }));
    EXPECT_EQ(Get(ctx_->SuspendArmed), 1) << "retry timer armed";

    // The retry ends the idle request that never reached D2.
    Pass(91);
    ASSERT_TRUE(WaitFor([&] { return Get(ctx_->SuspendArmed) == 0; }));
    EXPECT_EQ(Get(ctx_->RetryFired), 1);
    EXPECT_EQ(Get(ctx_->IdleRequestPending), 0);
    EXPECT_EQ(Get(ctx_->Transition), 0);
    ASSERT_EQ(stack_->device->SetPowerState(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(Get(ctx_->DspReady), 1);
}

TEST_F(DriverPowerTest, SurpriseRemovalWhileSuspendedEndsWithoutWaitOrLeak)
{
    Start(1);
    Pass(91);
    ASSERT_TRUE(WaitFor([&] { return Get(ctx_->Suspended) == 1; }));
    platform::clock::Freeze();  // a wait on the removal would hang here, not pass
    ASSERT_EQ(stack_->device->SurpriseRemove(), STATUS_SUCCESS);
    EXPECT_EQ(Get(ctx_->IdleArmed), 0);
    EXPECT_EQ(Get(ctx_->SuspendArmed), 0);
}

// D2 while the capture pin runs, then D0: the stream runs again with the same
// format and the same controls, and on a still scene without noise the
// pictures, once the exposure has settled again, equal those before it
// within the loop's frame-to-frame wobble.
TEST(DriverPowerStreaming, SuspendWhileStreamingThenResumeRunsTheSameStreamAgain)
{
    VerifierWatch watch;
    platform::clock::ScopedSpeed speed(kStreamingSpeed);
    Installation installation;
    emulator::CameraOptions options = CameraAt(BusSpeed::High);
    options.noiseStrength = 0;
    DriverStack stack(options);
    ASSERT_TRUE(stack.started);
    const ULONG colorEnable = KSPROPERTY_VIDEOPROCAMP_COLORENABLE;
    const host::DataRange* range = stack.Range("I420", 320, 240);
    ASSERT_NE(range, nullptr);
    ASSERT_EQ(stack.Run(*range), STATUS_SUCCESS);
    ASSERT_EQ(
        stack.device->SetVideoProcAmp(colorEnable, 0, KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL).status,
        STATUS_SUCCESS);
    std::vector<host::Frame> before = stack.TakeDelivered(20);
    ASSERT_EQ(before.size(), 20u);

    ASSERT_EQ(stack.device->SetPowerState(PowerDeviceD2), STATUS_SUCCESS);
    EXPECT_EQ(stack.device->Port().PowerState(), PowerDeviceD2);
    EXPECT_EQ(Get(stack.Context()->DspReady), 0);
    ASSERT_EQ(stack.device->SetPowerState(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(Get(stack.Context()->DspReady), 1);

    std::vector<host::Frame> after = stack.TakeDelivered(30);
    ASSERT_EQ(after.size(), 30u) << "the stream runs again";
    EXPECT_EQ(after.back().data.size(), before.back().data.size()) << "same format";
    host::ControlValue value;
    ASSERT_EQ(stack.device->GetVideoProcAmp(colorEnable, &value).status, STATUS_SUCCESS);
    EXPECT_EQ(value.value, 0) << "the control survived the power cycle";
    // The exposure loop keeps the picture moving by a fraction of a level from
    // frame to frame; after the bring-up it settles where it was.
    ASSERT_EQ(after.back().data.size(), before.back().data.size());
    double difference = 0;
    for (size_t i = 0; i < after.back().data.size(); ++i) {
        difference += std::abs(int(after.back().data[i]) - int(before.back().data[i]));
    }
    difference /= static_cast<double>(after.back().data.size());
    EXPECT_LT(difference, 1.5) << "the same picture of the same scene (mean level difference)";
    stack.Close();
}

}  // namespace
}  // namespace drivertest
