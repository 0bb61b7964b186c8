// The camera's isochronous stream cut by the minidriver's ProcessUsbPacket,
// with the payload copied as the class layer's packet walk copies it: the
// frames handed over must be the frames the camera rendered, at every speed,
// streaming setting, frame rate and in both raw and compressed mode; packet
// faults keep or lose exactly one packet's data; a frame that runs into the
// next (its gap lost) is cut at the raw-buffer cap. The framing's two
// register kicks are real vendor requests that reach the camera.
#include "tests/system/systemrig.h"

namespace systemtest {
namespace {

// Packets before the capture engine starts: the walk sees a gap before the
// first frame, so that frame is delivered too.
constexpr uint64_t kIdleIntervals = 20;

// Programs what the camera needs to stream (its register manual), through
// the minidriver's register access; leaves the capture engine off.
void Prepare(CameraRig& rig, UCHAR alt, bool compressed, UCHAR divider, UCHAR level)
{
    rig.StartFirmware();
    rig.SelectSetting(alt);
    rig.Asic(ASIC_REGISTER_CONTROL, 0x68);  // as device initialisation leaves it: bits 3, 5, 6
    rig.Asic(0x8101, 0x00);                 // sensor awake
    rig.Asic(0x806A, compressed ? 0x0F : 0x00);
    rig.Asic(0x8180, 0x09);
    rig.Asic(0x8181, divider);
    rig.Asic(0x8163, level);
    rig.Sensor(0x09, 250);
    rig.Sensor(0x35, 32);
}

void StartCaptureEngine(CameraRig& rig)
{
    rig.Asic(0x8100, 0x11);
}

// The bytes the library receives: the stored frame without its first 4 bytes.
std::vector<uint8_t> Body(const std::vector<uint8_t>& stored)
{
    return std::vector<uint8_t>(stored.begin() + std::min<size_t>(4, stored.size()), stored.end());
}

// 0xFF9 kicks the packet lengths call for: one at every 52nd consecutive
// zero-length packet, whatever the packets' status.
size_t ExpectedIdleKicks(const std::vector<SentPacket>& packets)
{
    size_t kicks = 0, run = 0;
    for (const SentPacket& p : packets) {
        run = p.length == 0 ? run + 1 : 0;
        if (run == 52) {
            ++kicks;
            run = 0;
        }
    }
    return kicks;
}

// Runs of non-empty packets (frames as sent): first packet index and count.
struct DataRun {
    size_t first, count;
};
std::vector<DataRun> DataRuns(const std::vector<SentPacket>& packets)
{
    std::vector<DataRun> runs;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].length == 0) continue;
        if (i == 0 || packets[i - 1].length == 0) runs.push_back({i, 0});
        ++runs.back().count;
    }
    return runs;
}

TEST(SystemFraming, FramesHandedOverAreTheFramesTheCameraSent)
{
    struct Case {
        BusSpeed speed;
        UCHAR alt;
        bool compressed;
        UCHAR divider;
        UCHAR level;
        bool cut;  // the frame does not fit its period: a prefix arrives
    } cases[] = {
        {BusSpeed::High, 1, false, 0, 54, false},  // 3,068-byte payloads, 30 fps
        {BusSpeed::High, 2, false, 1, 54, false},  // 2,044, 20 fps
        {BusSpeed::High, 3, false, 2, 54, false},  // 1,020, 15 fps: 302 packets in 533 microframes
        {BusSpeed::High, 3, false, 0, 54, true},   // 302 packets do not fit 266 microframes
        {BusSpeed::High, 1, true, 0, 54, false},  {BusSpeed::High, 3, true, 4, 54, false},
        {BusSpeed::Full, 1, true, 0, 127, false},  // 1,019, 30 fps
        {BusSpeed::Full, 2, true, 2, 100, false},  // 764, 15 fps
        {BusSpeed::Full, 3, true, 10, 54, false},  // 508, 5 fps
        {BusSpeed::Full, 1, false, 10, 54, true},  // a raw frame never fits a full-speed period
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.speed == BusSpeed::High ? "high" : "full") << " alt " << int(c.alt)
                     << (c.compressed ? " compressed" : " raw") << " divider " << int(c.divider));
        CameraRig rig(CameraAt(c.speed));
        Prepare(rig, c.alt, c.compressed, c.divider, c.level);
        PacketWalk walk(rig);
        DirectStream stream(rig, walk);
        stream.Run(kIdleIntervals);
        StartCaptureEngine(rig);
        const double period = PeriodIntervals(c.speed, c.divider);
        ASSERT_TRUE(stream.RunUntilFrames(4, uint64_t(period * 6)));

        const auto frames = walk.Frames();
        const auto sentFrames = rig.tap.SentFrames();
        const ULONG payload = emulator::VideoPacketSize(c.speed, c.alt) - 4;
        // Nothing lost, nothing invented: one frame per frame begun.
        ASSERT_EQ(frames.size(), sentFrames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            const std::vector<uint8_t>& stored = frames[i];
            const std::vector<uint8_t>& sent = sentFrames[i];
            ASSERT_GT(stored.size(), 4u) << "frame " << i;
            // The first packet's header leads the stored frame.
            EXPECT_EQ(stored[1], 0) << "packet number, frame " << i;
            EXPECT_EQ(stored[2] & 3, 1 | (c.compressed ? 2 : 0))
                << "first-packet and mode flags, frame " << i;
            const std::vector<uint8_t> body = Body(stored);
            EXPECT_EQ(body[c.compressed ? 2 : 1], sent[c.compressed ? 2 : 1])
                << "frame counter, frame " << i;
            if (c.cut) {
                ASSERT_LT(body.size(), sent.size()) << "frame " << i;
                EXPECT_EQ(body.size() % payload, 0u) << "whole packets, frame " << i;
                EXPECT_GE(double(body.size()), (period - 3) * payload) << "frame " << i;
                EXPECT_TRUE(std::equal(body.begin(), body.end(), sent.begin())) << "frame " << i;
            } else {
                EXPECT_EQ(body, sent) << "frame " << i;
            }
        }
        const emulator::StreamCounters counters = rig.camera.Counters();
        EXPECT_EQ(counters.framesCut > 0, c.cut);
        EXPECT_EQ(walk.FlagsSeen(), 0u);

        // The kicks went out as vendor requests and reached the register file.
        ASSERT_TRUE(platform::kernel::WaitForIdle());
        EXPECT_EQ(rig.camera.PeekRegister(ASIC_REGISTER_CONTROL), 0x08)
            << "bits 5 and 6 cleared, bit 3 kept";
        EXPECT_EQ(rig.ctx->FirstPacketSeen, 1);
        EXPECT_EQ(AsicWritesSeen(rig.camera, ASIC_REGISTER_CONTROL, 0x08), 1u);
        EXPECT_EQ(AsicWritesSeen(rig.camera, ASIC_REGISTER_IDLE_KICK, 1),
                  ExpectedIdleKicks(rig.tap.Packets()));
    }
}

// Packet faults on a raw stream at high speed, setting 1 (101 packets of
// 3,068 payload bytes per frame, 30 fps). The fault lands on frame 1.
TEST(SystemFraming, PacketFaultsKeepOrLoseExactlyTheirPacket)
{
    constexpr ULONG kPayload = 3068;
    enum class Where { DataPacket, Gap };
    struct Case {
        const char* name;
        usbsim::UsbdStatus status;
        Where where;
        size_t packet;  // DataPacket: index within frame 1
    } cases[] = {
        {"transaction error keeps its data", usbsim::kUsbdXactError, Where::DataPacket, 7},
        {"CRC error loses one packet", usbsim::kUsbdCrc, Where::DataPacket, 7},
        {"overrun on the first packet", usbsim::kUsbdDataOverrun, Where::DataPacket, 0},
        {"the whole gap lost: two frames run together", usbsim::kUsbdCrc, Where::Gap, 0},
    };

    auto Streamed = [](const emulator::FaultPlan& plan, std::vector<std::vector<uint8_t>>& frames,
                       std::vector<std::vector<uint8_t>>& sent, std::vector<SentPacket>& packets,
                       size_t want) {
        CameraOptions o = CameraAt(BusSpeed::High);
        o.faults = plan;
        CameraRig rig(o);
        Prepare(rig, 1, false, 0, 54);
        PacketWalk walk(rig);
        DirectStream stream(rig, walk);
        stream.Run(kIdleIntervals);
        StartCaptureEngine(rig);
        ASSERT_TRUE(stream.RunUntilFrames(want, 267 * (want + 3)));
        frames = walk.Frames();
        sent = rig.tap.SentFrames();
        packets = rig.tap.Packets();
    };

    // The stream without faults tells where frame 1 and its gap lie.
    std::vector<std::vector<uint8_t>> cleanFrames, cleanSent;
    std::vector<SentPacket> cleanPackets;
    Streamed({}, cleanFrames, cleanSent, cleanPackets, 3);
    const std::vector<DataRun> runs = DataRuns(cleanPackets);
    ASSERT_GE(runs.size(), 3u);
    ASSERT_EQ(runs[1].count, (emulator::kRawFrameBytes + kPayload - 1) / kPayload);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emulator::FaultRule rule;
        rule.kind = emulator::FaultKind::IsoPacketStatus;
        rule.status = c.status;
        if (c.where == Where::DataPacket) {
            rule.after = runs[1].first + c.packet;
            rule.count = 1;
        } else {
            rule.after = runs[1].first + runs[1].count;
            rule.count = runs[2].first - rule.after;
        }
        emulator::FaultPlan plan;
        plan.rules.push_back(rule);
        std::vector<std::vector<uint8_t>> frames, sent;
        std::vector<SentPacket> packets;
        Streamed(plan, frames, sent, packets, 4);
        ASSERT_GE(frames.size(), 4u);
        ASSERT_EQ(sent[1], cleanSent[1]) << "faults do not change what the camera renders";
        EXPECT_EQ(Body(frames[0]), sent[0]);

        if (c.where == Where::Gap) {
            // Frame 1 runs on into frame 2 until the next packet would pass
            // 480,000 bytes; the rest of frame 2 is discarded up to its gap.
            const size_t takenOfFrame2 =
                (IMGLIB_RAW_BUFFER_SIZE - 4 - emulator::kRawFrameBytes) / kPayload * kPayload;
            std::vector<uint8_t> expected = sent[1];
            expected.insert(expected.end(), sent[2].begin(), sent[2].begin() + takenOfFrame2);
            EXPECT_EQ(frames[1].size(), 4 + expected.size());
            EXPECT_LE(frames[1].size(), size_t(IMGLIB_RAW_BUFFER_SIZE));
            EXPECT_GT(frames[1].size() + kPayload, size_t(IMGLIB_RAW_BUFFER_SIZE));
            EXPECT_EQ(Body(frames[1]), expected);
            EXPECT_EQ(Body(frames[2]), sent[3]) << "the framer hunted past the cut frame";
            EXPECT_EQ(Body(frames[3]), sent[4]);
            continue;
        }
        std::vector<uint8_t> expected = sent[1];
        if (c.status != usbsim::kUsbdXactError) {
            expected.erase(expected.begin() + c.packet * kPayload,
                           expected.begin() + (c.packet + 1) * kPayload);
        }
        if (c.packet == 0 && c.status != usbsim::kUsbdXactError) {
            // The frame now begins with packet 1, stored whole: its header
            // (packet number 1, no first-packet flag) leads the frame.
            EXPECT_EQ(frames[1][1], 1);
            EXPECT_EQ(frames[1][2] & 1, 0);
        }
        EXPECT_EQ(Body(frames[1]), expected);
        EXPECT_EQ(Body(frames[2]), sent[2]);
        EXPECT_EQ(Body(frames[3]), sent[3]);
    }
}

// A failed register 0x8000 update is retried at the next good packet; the
// retry reaches the camera once the device answers again.
TEST(SystemFraming, RegisterControlUpdateRetriesAfterAFailedRead)
{
    CameraOptions o = CameraAt(BusSpeed::High);
    emulator::FaultRule rule;
    rule.kind = emulator::FaultKind::VendorRequestStatus;
    rule.status = usbsim::kUsbdStallPid;
    rule.command = emulator::kCmdAsicRead;
    rule.address = ASIC_REGISTER_CONTROL;
    rule.count = 1;
    o.faults.rules.push_back(rule);
    CameraRig rig(o);
    Prepare(rig, 1, false, 0, 54);
    PacketWalk walk(rig);
    DirectStream stream(rig, walk);
    stream.Step();
    ASSERT_TRUE(platform::kernel::WaitForIdle());
    EXPECT_EQ(rig.ctx->FirstPacketSeen, 0) << "the read failed";
    EXPECT_EQ(rig.camera.PeekRegister(ASIC_REGISTER_CONTROL), 0x68);
    stream.Step();
    ASSERT_TRUE(platform::kernel::WaitForIdle());
    EXPECT_EQ(rig.ctx->FirstPacketSeen, 1);
    EXPECT_EQ(rig.camera.PeekRegister(ASIC_REGISTER_CONTROL), 0x08);
}

}  // namespace
}  // namespace systemtest
