// D3 / D0 cycles while streaming: one to three cycles at drawn moments of a
// running stream with a control changed before; after each the stream runs
// again within two watchdog periods, with the same format and the control
// as it was set.
#include "tests/campaigns/rig.h"

namespace campaigns {
namespace {

enum Outcome { kOneCycle, kTwoCycles, kThreeCycles };

// The clock at twice real time: the wait after D0 is measured, and a
// faster clock on a loaded machine would measure the machine.
constexpr double kClockSpeed = 2.0;

void Run(const Options& o, uint64_t, uint64_t, RunRecord* r)
{
    RunScope scope(r, kClockSpeed);
    {
        Installation installation;
        DriverStack stack(DrawCamera(scope));
        if (!stack.started) return;
        const host::DataRange* range = DrawRange(stack, scope.rng);
        if (!scope.Check(stack.Run(*range) == STATUS_SUCCESS, "RUN failed")) return;
        const ULONG control = KSPROPERTY_VIDEOPROCAMP_COLORENABLE;
        const LONG value = LONG(Draw(scope.rng, 0, 1));
        scope.Check(
            stack.device->SetVideoProcAmp(control, value, KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL)
                    .status == STATUS_SUCCESS,
            "setting the control failed");
        Taken first = TakePictures(stack, Draw(scope.rng, 1, 6), kPatience * o.timingScale);
        scope.Check(!first.stopped, "no pictures before the first cycle");
        const size_t pictureBytes = stack.format.ImageSize();

        const uint64_t cycles = Draw(scope.rng, 1, 3);
        r->outcome = uint32_t(cycles - 1);
        for (uint64_t i = 0; i < cycles; ++i) {
            // A drawn moment within the next frame period or two.
            platform::clock::SleepFor(Ticks(Draw(scope.rng, 0, 60)) * kTicksPerMillisecond);
            if (!scope.Check(stack.device->SetPowerState(PowerDeviceD3) == STATUS_SUCCESS,
                             "D3 refused"))
                break;
            if (stack.device->Port().PowerState() == PowerDeviceD3) ++r->faults;
            if (!scope.Check(stack.device->SetPowerState(PowerDeviceD0) == STATUS_SUCCESS,
                             "D0 refused"))
                break;
            // The stream runs again: pictures within two watchdog periods,
            // of the same size.
            host::Frame f;
            const Ticks t0 = platform::clock::Now();
            NTSTATUS s = STATUS_SUCCESS;
            do {
                s = stack.pin->NextFrame(&f, 2 * kWatchdogPeriod * o.timingScale);
            } while (s == STATUS_SUCCESS && (f.status != STATUS_SUCCESS || f.data.empty()));
            const Ticks gap = platform::clock::Now() - t0;
            r->maxGapMs = std::max<uint64_t>(r->maxGapMs, uint64_t(gap / kTicksPerMillisecond));
            r->slowGaps += gap > 2 * kWatchdogPeriod;
            if (!scope.Check(s == STATUS_SUCCESS,
                             "no picture within two watchdog periods after D0 (cycle " +
                                 std::to_string(i + 1) + ")"))
                break;
            ++r->framesDelivered;
            scope.Check(f.data.size() == pictureBytes,
                        "picture of " + std::to_string(f.data.size()) + " bytes after D0, " +
                            std::to_string(pictureBytes) + " before");
            Taken more = TakePictures(stack, 3, kPatience * o.timingScale);
            r->framesDelivered += more.good;
            scope.Check(!more.stopped, "the stream stopped again after D0");
        }
        host::ControlValue now;
        scope.Check(stack.device->GetVideoProcAmp(control, &now).status == STATUS_SUCCESS &&
                        now.value == value,
                    "the control changed over the power cycles (" + std::to_string(now.value) +
                        ", set " + std::to_string(value) + ")");
        scope.Check(stack.pin->Format().ImageSize() == pictureBytes, "the pin's format changed");
        stack.Close();
    }
    scope.CountLeaks();
}

}  // namespace

Campaign PowerCycleCampaign()
{
    Campaign c;
    c.name = "power";
    c.summary =
        "D3 then D0 while the capture pin runs, 1 to 3 cycles per run at drawn moments; faults = "
        "cycles the USB stand-in saw reach D3";
    c.defaultRuns = 1000;
    c.smokeRuns = 4;
    c.outcomes = {"one cycle", "two cycles", "three cycles"};
    c.run = Run;
    return c;
}

}  // namespace campaigns
