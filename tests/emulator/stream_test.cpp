// The isochronous packet stream: packet format, frame separation, frame
// period from the clock divider, and frames cut at the end of their period.
#include "tests/emulator/camerafixture.h"

namespace emutest {
namespace {

// Starts with the firmware running, so a test can stream without a download. Noise stays at the
// options' default, and tests that need a still picture turn it off themselves.
CameraOptions Warm(BusSpeed speed, const char* scene = "natural")
{
    CameraOptions o;
    o.speed = speed;
    o.scene = scene;
    o.firmwareRunning = true;
    return o;
}

// High speed has a packet interval every 125 microsecond microframe, full speed one every
// millisecond frame.
uint64_t IntervalsPerSecond(BusSpeed s)
{
    return s == BusSpeed::High ? 8000 : 1000;
}

TEST(EmulatorStream, PacketsMeetTheFormatAtEverySpeedAndSize)
{
    struct Case {
        BusSpeed speed;
        uint8_t alt;
        bool compressed;
        uint8_t divider;
    } cases[] = {
        {BusSpeed::High, 1, false, 0}, {BusSpeed::High, 2, false, 2},  {BusSpeed::High, 3, true, 0},
        {BusSpeed::High, 1, true, 4},  {BusSpeed::Full, 1, true, 0},   {BusSpeed::Full, 2, true, 2},
        {BusSpeed::Full, 3, true, 10}, {BusSpeed::Full, 1, false, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.speed == BusSpeed::High ? "high" : "full") << " alt "
                                        << int(c.alt) << " divider " << int(c.divider));
        Camera cam(Warm(c.speed));
        StartCapture(cam, c.compressed, c.divider, c.alt);
        uint32_t size = emulator::VideoPacketSize(c.speed, c.alt);
        uint64_t ips = IntervalsPerSecond(c.speed);
        // A frame lasts (divider + 2) / 60 seconds. At high speed with divider 0 that is 266
        // intervals after integer division, so the run covers 3 * 266 + 5 = 803 intervals, enough
        // for three frame starts.
        auto packets = Stream(cam, 100, ips * (c.divider + 2) / 60 * 3 + 5, size);
        size_t empty = 0;
        // Starts as true so that a stream opening with data counts that packet as a frame's first.
        bool previousEmpty = true;
        int frameStarts = 0;
        for (const Packet& p : packets) {
            ASSERT_EQ(p.status, usbsim::kUsbdSuccess);
            ASSERT_LE(p.bytes.size(), size);
            if (p.bytes.empty()) {
                ++empty;
                previousEmpty = true;
                continue;
            }
            ASSERT_GE(p.bytes.size(), 5u);  // a header and some payload
            // Header byte 2 bit 0 marks the first packet, which follows a gap.
            EXPECT_EQ((p.bytes[2] & 1) != 0, previousEmpty);
            frameStarts += previousEmpty;
            previousEmpty = false;
        }
        EXPECT_GE(frameStarts, 3);
        auto frames = Frames(packets);
        ASSERT_GE(frames.size(), 2u);
        for (const auto& f : frames) {
            if (c.compressed) {
                EXPECT_EQ(f[0], 2);
                EXPECT_EQ(f[f.size() - 2], 0xFF);
                // The frame ends like a JPEG restart marker, whose number counts modulo 8: 59 & 7
                // is 3, so the last two bytes are 0xFF 0xD3.
                EXPECT_EQ(f[f.size() - 1], 0xD0 + (59 & 7));
            } else if (c.speed == BusSpeed::High && c.alt <= 2) {
                EXPECT_EQ(f.size(), emulator::kRawFrameBytes);
            }
        }
    }
}

TEST(EmulatorStream, FramePeriodFollowsTheDivider)
{
    // The rates follow 60 / (divider + 2); divider 4, for example, gives 10 frames a second.
    struct Case {
        uint8_t divider;
        int fps;
    } cases[] = {{0, 30}, {1, 20}, {2, 15}, {4, 10}, {10, 5}};
    for (BusSpeed speed : {BusSpeed::High, BusSpeed::Full})
        for (const Case& c : cases) {
            CameraOptions o = Warm(speed, "grey");
            o.noiseStrength = 0;
            Camera cam(o);
            StartCapture(cam, false, c.divider, 3);
            uint64_t ips = IntervalsPerSecond(speed);
            Stream(cam, 0, ips * 2, emulator::VideoPacketSize(speed, 3));  // two seconds
            // Counts frames started, not completed, so the result does not depend on whether a raw
            // frame fits these packets. The tolerance of one allows for a frame starting at either
            // edge of the two seconds.
            EXPECT_NEAR(double(cam.Counters().framesStarted), 2.0 * c.fps, 1.0)
                << "divider " << int(c.divider);
        }
}

TEST(EmulatorStream, RawFrameAtHighSpeedSettingOneFitsWellWithinThePeriod)
{
    Camera cam(Warm(BusSpeed::High));
    StartCapture(cam, false, 0, 1);
    auto packets = Stream(cam, 0, 800, 3072);
    // Data packets of the first frame: 307,202 bytes in 3,068-byte payloads.
    size_t firstData = 0;
    while (packets[firstData].bytes.empty()) ++firstData;
    // Counts packets up to the first gap. Neither this loop nor the one before it has a bound of
    // its own; they rely on the 800 intervals holding data followed by an empty packet.
    size_t n = 0;
    while (!packets[firstData + n].bytes.empty()) ++n;
    // Rounds up: 100 payloads carry 306,800 bytes and the last 402 need one more packet, which
    // makes 101. That is under half of the 266 intervals in a period.
    EXPECT_EQ(n, (emulator::kRawFrameBytes + 3067) / 3068);
    EXPECT_LT(n, 266u / 2);
    EXPECT_EQ(cam.Counters().framesCut, 0u);
}

TEST(EmulatorStream, OverlongFrameIsCutAndStillSeparated)
{
    // Quantiser 0 (every step 1) on a busy scene at full speed, smallest
    // packets: far more than 33 packets of 508 bytes.
    Camera cam(Warm(BusSpeed::Full, "checker"));
    StartCapture(cam, true, 0, 3);
    WriteAsic(cam, 0x8163, 0);
    auto packets = Stream(cam, 0, 200, 512);
    auto frames = Frames(packets);
    // Frames can be told apart only by the gap between them, so finding several shows that a cut
    // frame still leaves one.
    ASSERT_GE(frames.size(), 3u);
    // A period of 33.3 ms has room for 33 packets or, depending on where it falls, a 34th, so no
    // frame may reach 34 * 508 = 17,272 bytes.
    for (const auto& f : frames) EXPECT_LT(f.size(), 34u * 508u);
    EXPECT_GE(cam.Counters().framesCut, 3u);
    EXPECT_EQ(cam.Counters().framesCompleted, 0u);
}

TEST(EmulatorStream, StreamsWhateverRegister8000HoldsButNeedsTheRestOfTheSetup)
{
    struct Case {
        const char* name;
        uint16_t address;
        uint8_t value;
        bool streams;
    } cases[] = {
        {"0x8000 = 0x60", 0x8000, 0x60, true},   {"0x8000 = 0x00", 0x8000, 0x00, true},
        {"capture off", 0x8100, 0x00, false},    {"clock stopped", 0x8180, 0x00, false},
        {"sensor standby", 0x8101, 0x01, false},
    };
    for (const Case& c : cases) {
        Camera cam(Warm(BusSpeed::High, "grey"));
        StartCapture(cam, true, 0, 1);
        // Changes one register after a complete setup, so the outcome can be put down to that
        // register alone.
        WriteAsic(cam, c.address, c.value);
        // 1,000 intervals at high speed last 125 ms, more than three frame periods, so a camera
        // that streams has ample time to send data.
        Stream(cam, 0, 1000, 3072);
        EXPECT_EQ(cam.Counters().dataPackets > 0, c.streams) << c.name;
    }
    // Without firmware, or in setting 0, the ASIC sends nothing.
    CameraOptions cold = Warm(BusSpeed::High, "grey");
    cold.firmwareRunning = false;
    Camera cam(cold);
    StartCapture(cam, true, 0, 1);
    Stream(cam, 0, 1000, 3072);
    EXPECT_EQ(cam.Counters().dataPackets, 0u);
    Camera idle(Warm(BusSpeed::High, "grey"));
    StartCapture(idle, true, 0, 1);
    // Selects alternate setting 0 after capture was started, so the setup is complete and only the
    // interface setting stops the data.
    idle.SetInterface(0, 0);
    Stream(idle, 0, 1000, 3072);
    EXPECT_EQ(idle.Counters().dataPackets, 0u);
}

TEST(EmulatorStream, SameSeedSameFrames)
{
    std::vector<std::vector<uint8_t>> runs[3];
    // The two equal seeds must give identical lists of frames from separate cameras, and the third
    // shows that the seed really matters. Without it, a camera that ignored its seed would pass.
    uint32_t seeds[3] = {7, 7, 8};
    for (int i = 0; i < 3; ++i) {
        CameraOptions o = Warm(BusSpeed::High, "natural");
        o.noiseSeed = seeds[i];
        Camera cam(o);
        StartCapture(cam, true, 0, 1);
        runs[i] = Frames(Stream(cam, 0, 900, 3072));
        ASSERT_GE(runs[i].size(), 2u);
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_NE(runs[0], runs[2]);
}

}  // namespace
}  // namespace emutest
