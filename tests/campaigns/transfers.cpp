// Transfer faults at two levels, each its own campaign.
//
// Per packet: video packets complete with an error status at a drawn rate
// (0.1 % to 1 % of packets). The frame a packet belongs to is lost or cut;
// the stream goes on without a restart, and every lost frame was hit by a
// fault. Waits longer than two watchdog periods are counted (on the raw
// path a frame of about a hundred packets is lost whole at 1 %, so runs of
// lost frames that long happen).
//
// Both run the platform clock in real time: the waits they measure are
// figures, and a fast clock on a loaded machine makes them the machine's.
//
// Per request: whole isochronous transfers fail (the USB stand-in refuses a
// drawn share of the submissions, 0.3 % to 1 %, with the first failure at a
// drawn transfer so that every run has one), or the video pipe stalls until
// the driver resets it. The class layer's restart path recovers: pictures
// come again (waits over two watchdog periods counted), and every fault
// episode shows as a restart.
#include <atomic>

#include "tests/campaigns/rig.h"

namespace campaigns {
namespace {

constexpr uint64_t kPictures = 90;  // per run: 3 s of stream at 30 fps

// Starts a stream of a drawn format and lets it settle; false when it does
// not run (noted).
bool StartStream(const Options& options, RunScope& scope, DriverStack& stack)
{
    if (!stack.started) return false;
    const host::DataRange* range = DrawRange(stack, scope.rng);
    if (!scope.Check(stack.Run(*range) == STATUS_SUCCESS, "RUN failed")) return false;
    return scope.Check(TakePictures(stack, 3, kPatience * options.timingScale).good == 3,
                       "no pictures before the faults");
}

// ---------------------------------------------------------------------------
// Per packet
// ---------------------------------------------------------------------------

enum PacketOutcome { kDataKept, kDataLost };

constexpr double kRealTime = 1.0;

void RunPacket(const Options& o, uint64_t, uint64_t seed, RunRecord* r)
{
    RunScope scope(r, kRealTime);
    {
        Installation installation;
        DriverStack stack(DrawCamera(scope));
        if (!StartStream(o, scope, stack)) return;

        static const usbsim::UsbdStatus kStatuses[] = {
            usbsim::kUsbdXactError, usbsim::kUsbdCrc, usbsim::kUsbdDataOverrun,
            usbsim::kUsbdBufferOverrun, usbsim::kUsbdIsoNotAccessedByHw};
        static const double kRates[] = {0.001, 0.003, 0.01};
        emulator::FaultPlan plan;
        plan.seed = uint32_t(seed);
        emulator::FaultRule rule;
        rule.kind = emulator::FaultKind::IsoPacketStatus;
        rule.status = kStatuses[Draw(scope.rng, 0, std::size(kStatuses) - 1)];
        rule.count = 0;
        rule.probability = kRates[Draw(scope.rng, 0, std::size(kRates) - 1)];
        plan.rules.push_back(rule);
        r->outcome = rule.status == usbsim::kUsbdXactError ? kDataKept : kDataLost;

        stack.camera.TakeTrace();
        const uint64_t sentBefore = stack.camera.Counters().framesCompleted;
        stack.camera.ArmFaults(plan);
        const Taken t = TakePictures(stack, kPictures, kPatience * o.timingScale);
        const emulator::FaultCounters faults = stack.camera.Faults();
        stack.camera.ArmFaults({});
        const uint64_t sent = stack.camera.Counters().framesCompleted - sentBefore;
        r->faults = faults.packetErrors;
        r->restarts = VideoPipeAborts(stack.camera.TakeTrace());
        r->maxGapMs = uint64_t(t.longestGap / kTicksPerMillisecond);
        r->reportedBad = t.other;
        // A frame in flight at either end of the window is no loss of the faults.
        AccountFrames(r, sent, t.good, faults.framesHit, 3);
        r->slowGaps = t.longestGap > 2 * kWatchdogPeriod;
        scope.Check(!t.stopped, "the stream stopped (after " + std::to_string(t.good) +
                                    " pictures, " + std::to_string(faults.packetErrors) +
                                    " packet errors)");
        scope.Check(r->restarts == 0,
                    "the stream restarted " + std::to_string(r->restarts) + " times");
        const uint64_t lost = sent > t.good ? sent - t.good : 0;
        scope.Check(lost <= faults.framesHit + 3, std::to_string(lost) + " frames lost, only " +
                                                      std::to_string(faults.framesHit) +
                                                      " hit by a fault");
        stack.Close();
    }
    scope.CountLeaks();
}

// ---------------------------------------------------------------------------
// Per request
// ---------------------------------------------------------------------------

enum RequestOutcome { kSubmissionFailed, kPipeStalled };

// Fails isochronous submissions: the `first`-th, then each with `rate`.
struct SubmissionFaults {
    std::atomic<uint64_t> seen{0}, failed{0};
    std::atomic<bool> armed{false};
    uint64_t first = 0;
    double rate = 0;
    std::mutex mutex;  // guards rng
    std::mt19937_64 rng;
};

void RunRequest(const Options& o, uint64_t, uint64_t seed, RunRecord* r)
{
    RunScope scope(r, kRealTime);
    {
        Installation installation;
        DriverStack stack(DrawCamera(scope));
        auto faults = std::make_shared<SubmissionFaults>();
        faults->rng.seed(seed ^ 0x5bd1e995);
        stack.device->Port().SetSubmitFilter(
            [faults](const URB& urb) -> std::optional<USBD_STATUS> {
                if (!faults->armed || urb.UrbHeader.Function != URB_FUNCTION_ISOCH_TRANSFER)
                    return std::nullopt;
                const uint64_t n = faults->seen++;
                bool fail = n == faults->first;
                if (!fail) {
                    std::lock_guard<std::mutex> lock(faults->mutex);
                    fail = std::uniform_real_distribution<double>(0, 1)(faults->rng) < faults->rate;
                }
                if (!fail) return std::nullopt;
                ++faults->failed;
                return USBD_STATUS_DEV_NOT_RESPONDING;
            });
        if (!StartStream(o, scope, stack)) return;

        static const double kRates[] = {0.003, 0.01};
        const bool stall = Draw(scope.rng, 0, 1) == 1;
        r->outcome = stall ? kPipeStalled : kSubmissionFailed;
        stack.camera.TakeTrace();
        const uint64_t sentBefore = stack.camera.Counters().framesCompleted;
        const double rate = kRates[Draw(scope.rng, 0, std::size(kRates) - 1)];
        if (stall) {
            // Per packet: the rate of whole transfers over a transfer's packets.
            const double packetsPerTransfer =
                stack.device->Port().Speed() == usbsim::BusSpeed::High ? 256 : 32;
            emulator::FaultPlan plan;
            plan.seed = uint32_t(seed);
            emulator::FaultRule first;
            first.kind = emulator::FaultKind::PipeStall;
            first.after = Draw(scope.rng, 0, uint64_t(packetsPerTransfer) * 40);
            plan.rules.push_back(first);
            emulator::FaultRule more = first;
            more.after = first.after + 1;
            more.count = 0;
            more.probability = rate / packetsPerTransfer;
            plan.rules.push_back(more);
            stack.camera.ArmFaults(plan);
        } else {
            faults->first = Draw(scope.rng, 0, 40);
            faults->rate = rate;
            faults->armed = true;
        }
        // A restart takes up to a watchdog period to notice the parked
        // transfers and one more to see them idle, then the capture stop and
        // start (about 100 ms of requests) and the first whole frame after
        // it (up to two frame periods): the bound of a wait is those two
        // periods plus 400 ms. Waits over the two periods alone are counted.
        const Ticks limit = (2 * kWatchdogPeriod + 400 * kTicksPerMillisecond) * o.timingScale;
        const Taken t = TakePictures(stack, kPictures, limit);
        faults->armed = false;
        const emulator::FaultCounters stalls = stack.camera.Faults();
        stack.camera.ArmFaults({});
        const uint64_t sent = stack.camera.Counters().framesCompleted - sentBefore;
        r->faults = stall ? stalls.stalls : faults->failed.load();
        r->restarts = VideoPipeAborts(stack.camera.TakeTrace());
        r->maxGapMs = uint64_t(t.longestGap / kTicksPerMillisecond);
        r->slowGaps = t.longestGap > 2 * kWatchdogPeriod;
        r->reportedBad = t.other;
        // Frames sent while a restart ran (the transfers parked or aborted)
        // are lost to it: up to 30 frames a second of the longest gap per restart.
        const uint64_t perRestart = uint64_t(t.longestGap / (kTicksPerSecond / 30)) + 2;
        AccountFrames(r, sent, t.good, r->restarts * perRestart, 3);
        scope.Check(!t.stopped, "no picture within " +
                                    std::to_string(limit / kTicksPerMillisecond) + " ms (after " +
                                    std::to_string(t.good) + " pictures, " +
                                    std::to_string(r->faults) + " faults, " +
                                    std::to_string(r->restarts) + " restarts)");
        scope.Check(r->faults == 0 || r->restarts >= 1,
                    std::to_string(r->faults) + " failed transfers and no restart");
        scope.Check(r->restarts <= r->faults, std::to_string(r->restarts) + " restarts for " +
                                                  std::to_string(r->faults) + " faults");
        stack.Close();
    }
    scope.CountLeaks();
}

}  // namespace

Campaign PacketErrorCampaign()
{
    Campaign c;
    c.name = "packet-errors";
    c.summary =
        "video packets with an error status at 0.1/0.3/1 % of packets for 90 pictures (XACT_ERROR "
        "keeps the data, CRC/overrun/not-accessed lose it); no restart allowed";
    c.defaultRuns = 300;
    c.smokeRuns = 3;
    c.outcomes = {"data kept (XACT_ERROR)", "data lost"};
    c.run = RunPacket;
    return c;
}

Campaign RequestErrorCampaign()
{
    Campaign c;
    c.name = "request-errors";
    c.summary =
        "whole isochronous transfers refused by the USB stand-in (first at a drawn transfer, then "
        "0.3/1 % of transfers) or video pipe stalls (same rates per transfer) for 90 pictures";
    c.defaultRuns = 300;
    c.smokeRuns = 3;
    c.outcomes = {"transfers refused", "pipe stalled"};
    c.run = RunRequest;
    return c;
}

}  // namespace campaigns
