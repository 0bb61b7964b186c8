// Fault rules and the trace of what the driver sent.
#include "emulator/eeprom.h"
#include "tests/emulator/camerafixture.h"

namespace emutest {
namespace {

using emulator::FaultKind;
using emulator::FaultRule;

// Scripts failures into the emulated camera and checks what a driver would see: packet statuses,
// request results, removal, counters and the recorded trace. A rule lets a number of matching
// events pass, then fires a limited number of times; a count of 0 sets no limit. The fixture's
// StartCapture has to run before packets are streamed, and its four vendor requests count towards
// rules on such requests. The builder here gives a camera with running firmware, a grey scene and
// the given rules; tests that need other options adjust the result.
CameraOptions WithRules(std::vector<FaultRule> rules)
{
    CameraOptions o;
    o.scene = "grey";
    o.firmwareRunning = true;
    o.faults.rules = std::move(rules);
    return o;
}

TEST(EmulatorFaults, IsochronousPacketStatus)
{
    struct Case {
        usbsim::UsbdStatus status;
        bool keepsData;
    } cases[] = {{usbsim::kUsbdXactError, true},
                 {usbsim::kUsbdCrc, false},
                 {usbsim::kUsbdDataOverrun, false}};
    for (const Case& c : cases) {
        FaultRule rule;
        rule.kind = FaultKind::IsoPacketStatus;
        rule.status = c.status;
        rule.after = 10;
        rule.count = 3;
        Camera cam(WithRules({rule}));
        StartCapture(cam, false);
        auto packets = Stream(cam, 0, 40, 3072);
        for (size_t i = 0; i < packets.size(); ++i) {
            // Ten packets pass and three are hit, so indices 10, 11 and 12 carry the status and 13
            // is normal again.
            bool hit = i >= 10 && i < 13;
            EXPECT_EQ(packets[i].status, hit ? c.status : usbsim::kUsbdSuccess) << i;
            if (hit) {
                // Meaningful only because these intervals fall inside picture data; a gap packet
                // would be empty whatever the status.
                EXPECT_EQ(!packets[i].bytes.empty(), c.keepsData) << i;
            }
        }
        EXPECT_EQ(cam.Counters().faultedPackets, 3u);
    }
}

TEST(EmulatorFaults, ProbabilityIsDrawnFromTheFaultSeed)
{
    auto pattern = [](uint32_t seed) {
        FaultRule rule;
        rule.kind = FaultKind::IsoPacketStatus;
        // No limit on the count, so the draw is made over the whole stream.
        rule.count = 0;
        rule.probability = 0.25;
        CameraOptions o = WithRules({rule});
        o.faults.seed = seed;
        Camera cam(o);
        StartCapture(cam, false);
        std::vector<bool> hits;
        for (const Packet& p : Stream(cam, 0, 400, 3072)) hits.push_back(p.status != 0);
        return hits;
    };
    auto a = pattern(3), b = pattern(3), c = pattern(4);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    size_t n = std::count(a.begin(), a.end(), true);
    // About 400 * 0.25 = 100 hits are expected with a standard deviation near 9, so the bounds lie
    // more than four deviations out on either side.
    EXPECT_GT(n, 60u);
    EXPECT_LT(n, 140u);
}

TEST(EmulatorFaults, StalledPipeUntilReset)
{
    FaultRule rule;
    rule.kind = FaultKind::PipeStall;
    rule.after = 5;
    Camera cam(WithRules({rule}));
    StartCapture(cam, false);
    auto packets = Stream(cam, 0, 20, 3072);
    // One firing halts the pipe: packets 5 to 19 all report the stall, not just the sixth.
    for (size_t i = 0; i < 20; ++i)
        EXPECT_EQ(packets[i].status == usbsim::kUsbdStallPid, i >= 5) << i;
    cam.PipeReset(0x81);
    // The rule is spent after one firing, so the pipe stays usable after the reset.
    auto after = Stream(cam, 20, 20, 3072);
    for (const Packet& p : after) EXPECT_EQ(p.status, usbsim::kUsbdSuccess);
}

TEST(EmulatorFaults, VendorRequestsFailOrHang)
{
    FaultRule status;
    status.kind = FaultKind::VendorRequestStatus;
    status.status = usbsim::kUsbdDevNotResponding;
    status.command = 0x14;
    status.address = 0x8170;
    status.count = 2;
    FaultRule hang;
    hang.kind = FaultKind::VendorRequestNeverCompletes;
    hang.command = 0x13;
    // The first write passes and the second hangs. StartCapture is not called here, as its
    // register writes would use up the one that is let through.
    hang.after = 1;
    Camera cam(WithRules({status, hang}));
    EXPECT_EQ(ReadAsic(cam, 0x8170), -1);
    // This read does not use up one of the two failures either, as the next read of 0x8170 still
    // fails.
    EXPECT_EQ(ReadAsic(cam, 0x8000), 0);  // another address is unaffected
    EXPECT_EQ(ReadAsic(cam, 0x8170), -1);
    EXPECT_EQ(ReadAsic(cam, 0x8170), 0x10);  // two failures, then normal
    EXPECT_EQ(WriteAsic(cam, 0x8001, 1), usbsim::kUsbdSuccess);
    std::vector<uint8_t> d = {2};
    // Sent through Vendor rather than WriteAsic, which returns only the status and would hide that
    // the request never completes.
    auto r = Vendor(cam, false, 0x13, 0x8001, d);
    EXPECT_TRUE(r.neverCompletes);
    EXPECT_EQ(cam.PeekRegister(0x8001), 1);  // the hung write did nothing
    auto trace = cam.Trace();
    ASSERT_FALSE(trace.empty());
    // A request that hangs is still recorded. It is the last entry because PeekRegister reads the
    // register without sending a request.
    EXPECT_TRUE(trace.back().neverCompleted);
}

TEST(EmulatorFaults, RemovalAtTheChosenMoment)
{
    struct Case {
        // Either 50 packets pass and packet 50 is the first dead one, or three vendor requests
        // pass and the fourth, the last of StartCapture, triggers the removal.
        bool onVendor;
        uint64_t after;
    } cases[] = {{false, 50}, {true, 3}};
    for (const Case& c : cases) {
        FaultRule rule;
        rule.kind = FaultKind::Removal;
        rule.onVendorRequest = c.onVendor;
        rule.after = c.after;
        Camera cam(WithRules({rule}));
        FakePort port;
        cam.Attach(&port);
        StartCapture(cam, false);  // four vendor requests
        // The port only counts removal requests, so the dead packets and the failed read below
        // come from the camera itself.
        EXPECT_EQ(port.removals, c.onVendor ? 1 : 0);
        auto packets = Stream(cam, 0, 60, 3072);
        EXPECT_EQ(port.removals, 1);
        size_t firstDead = c.onVendor ? 0 : c.after;
        for (size_t i = 0; i < packets.size(); ++i)
            EXPECT_EQ(packets[i].status == usbsim::kUsbdDevNotResponding, i >= firstDead) << i;
        EXPECT_EQ(ReadAsic(cam, 0x8000), -1);
    }
}

// The fault counters say what the plan really did: packet errors apart from
// those on gap packets, the frames they hit, stalls and their packets, failed
// and unanswered vendor requests, removals; ArmFaults starts a new plan and
// new counts from the moment it is called.
TEST(EmulatorFaults, CountersCountWhatFiredAndArmFaultsStartsAfresh)
{
    FaultRule every;
    every.kind = FaultKind::IsoPacketStatus;
    every.status = usbsim::kUsbdCrc;
    every.count = 0;
    Camera cam(WithRules({every}));
    StartCapture(cam, false);
    // A frame period is about 266.7 microframes, so 534 intervals cover two whole frames and their
    // gaps.
    const auto packets = Stream(cam, 0, 267 * 2, 3072);  // two frame periods
    emulator::FaultCounters c = cam.Faults();
    EXPECT_EQ(c.packetErrors, packets.size());
    EXPECT_GT(c.packetErrorsInFrame, 0u);
    EXPECT_LT(c.packetErrorsInFrame, c.packetErrors) << "gap packets are not in a frame";
    // With every packet hit, the errors inside frames must equal the number of packets that
    // carried picture data.
    EXPECT_EQ(c.packetErrorsInFrame, cam.Counters().dataPackets);
    EXPECT_EQ(c.framesHit, 2u);
    EXPECT_EQ(c.vendorRequests, 4u) << "StartCapture's four";
    EXPECT_EQ(c.vendorFailed + c.vendorNeverAnswered + c.stalls + c.removals, 0u);

    FaultRule stall;
    stall.kind = FaultKind::PipeStall;
    stall.after = 3;
    FaultRule fail;
    fail.kind = FaultKind::VendorRequestStatus;
    fail.status = usbsim::kUsbdStallPid;
    fail.after = 1;
    FaultRule hang;
    hang.kind = FaultKind::VendorRequestNeverCompletes;
    hang.after = 2;
    // The three rules count separately, and a request that one rule answers still counts for the
    // others: request 1 passes, 2 fails, 3 hangs and 4 is normal.
    cam.ArmFaults({{stall, fail, hang}, 1});
    EXPECT_EQ(cam.Faults().packetErrors, 0u);
    // Three packets pass and the remaining seven are stalled, which the counters report as one
    // stall.
    Stream(cam, 600, 10, 3072);
    EXPECT_EQ(ReadAsic(cam, 0x8000), 0);
    EXPECT_EQ(ReadAsic(cam, 0x8000), -1);
    std::vector<uint8_t> one = {1};
    EXPECT_TRUE(Vendor(cam, false, 0x13, 0x8001, one).neverCompletes);
    EXPECT_EQ(ReadAsic(cam, 0x8000), 0);
    FakePort port;
    cam.Attach(&port);
    cam.Remove();
    cam.Remove();
    // The counters are a snapshot and must be fetched again to include the events since the new
    // plan.
    c = cam.Faults();
    EXPECT_EQ(c.stalls, 1u);
    EXPECT_EQ(c.stalledPackets, 7u);
    EXPECT_EQ(c.packetErrors, 0u);
    EXPECT_EQ(c.vendorRequests, 4u);
    EXPECT_EQ(c.vendorFailed, 1u);
    EXPECT_EQ(c.vendorNeverAnswered, 1u);
    EXPECT_EQ(c.removals, 1u) << "a second removal of a removed camera is none";
}

TEST(EmulatorFaults, BadEepromGivesNoIdentityAndNoAudio)
{
    emulator::EepromLayout layout;
    layout.signature = false;
    CameraOptions o;
    o.eeprom = emulator::BuildEeprom(layout);
    Camera cam(o);
    auto config = cam.ConfigurationDescriptor();
    // Byte 4 of a USB configuration descriptor is the number of interfaces: one here, against
    // three for the camera with a proper EEPROM.
    EXPECT_EQ(config[4], 1);
    auto dev = cam.DeviceDescriptor();
    // The product ID is stored low byte first at offsets 10 and 11, so 01 73 reads as 0x7301.
    EXPECT_EQ(dev[10] | dev[11] << 8, 0x7301);  // the ASIC's boot identity
    Camera good;
    EXPECT_EQ(good.ConfigurationDescriptor()[4], 3);
    EXPECT_EQ(good.DeviceDescriptor()[10] | good.DeviceDescriptor()[11] << 8, 0x7300);
}

TEST(EmulatorTrace, RecordsWhatTheDriverSent)
{
    Camera cam;
    cam.SetConfiguration(1);
    cam.SetInterface(0, 2);
    WriteAsic(cam, 0x8000, 0x60);
    WriteSensor(cam, 0x09, 0x0180);
    cam.PipeAborted(0x81);
    cam.PipeReset(0x81);
    // The refused setting is still traced, as entry 6 with its stall status, and alternate setting
    // 2 stays in force.
    EXPECT_EQ(cam.SetInterface(0, 4), usbsim::kUsbdStallPid);
    auto t = cam.Trace();
    ASSERT_EQ(t.size(), 7u);
    using K = emulator::TraceEntry::Kind;
    EXPECT_EQ(t[0].kind, K::SetConfiguration);
    EXPECT_EQ(t[1].kind, K::SetInterface);
    EXPECT_EQ(t[1].value, 2);
    EXPECT_EQ(t[2].kind, K::Vendor);
    EXPECT_EQ(t[2].setup.wValue, 0x13);
    EXPECT_EQ(t[2].setup.wIndex, 0x8000);
    EXPECT_EQ(t[2].data, std::vector<uint8_t>{0x60});
    EXPECT_EQ(t[3].setup.wIndex, 0x09BA);
    // Sensor values go out high byte first, so 0x0180 is recorded as 01 80.
    EXPECT_EQ(t[3].data, (std::vector<uint8_t>{0x01, 0x80}));
    EXPECT_EQ(t[4].kind, K::PipeAbort);
    EXPECT_EQ(t[5].kind, K::PipeReset);
    EXPECT_EQ(t[6].status, usbsim::kUsbdStallPid);
    EXPECT_EQ(cam.AlternateSetting(), 2);
    cam.ClearTrace();
    EXPECT_TRUE(cam.Trace().empty());

    // Without a reader the trace is not kept at all; the camera still acts.
    CameraOptions untraced;
    untraced.recordTrace = false;
    Camera quiet(untraced);
    quiet.SetConfiguration(1);
    EXPECT_EQ(quiet.SetInterface(0, 2), usbsim::kUsbdSuccess);
    EXPECT_EQ(WriteAsic(quiet, 0x8000, 0x60), usbsim::kUsbdSuccess);
    quiet.PipeAborted(0x81);
    quiet.PipeReset(0x81);
    EXPECT_TRUE(quiet.Trace().empty());
    EXPECT_EQ(quiet.PeekRegister(0x8000), 0x60);
    EXPECT_EQ(quiet.AlternateSetting(), 2);
}

TEST(EmulatorButton, PressAtAFrameShowsInThatFramesHeaders)
{
    CameraOptions o = WithRules({});
    o.snapshotPos = 0;
    // Short enough to be released before the frame ends, so a mark on every packet of the frame
    // shows that the press is held for the frame and not sampled per packet.
    o.buttonHoldMs = 20;  // 160 microframes, within one frame period
    Camera cam(o);
    StartCapture(cam, true, 0, 1);
    cam.PressButtonAtFrame(2);
    auto packets = Stream(cam, 0, 267 * 3, 3072);
    EXPECT_EQ(ReadAsic(cam, 0x0FFC), 1);
    // Starts at -1 so that the first frame start makes it 0, matching the numbering of
    // PressButtonAtFrame.
    int frame = -1;
    for (const Packet& p : packets) {
        if (p.bytes.empty()) continue;
        // Bit 0 of header byte 2 is taken as the start of a frame and bit 2 as the button. The
        // count moves before the check, so the first packet of frame 2 must already show the
        // press.
        if (p.bytes[2] & 1) ++frame;
        EXPECT_EQ((p.bytes[2] & 4) != 0, frame == 2) << frame;
    }
}

}  // namespace
}  // namespace emutest
