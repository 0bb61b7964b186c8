// The bulk video mode: raw frames on the bulk IN endpoint, one per bulk read,
// each ended by a short or a zero-length packet, one frame per frame period,
// the isochronous endpoint silent, an abort flushing the frame in progress.
#include "tests/emulator/camerafixture.h"

namespace emutest {
namespace {

constexpr uint8_t kBulkVideo = emulator::kStatusEndpoint;

CameraOptions BulkMode(uint32_t frameBytes = 0)
{
    CameraOptions o;
    o.firmwareRunning = true;
    o.bulkVideo = true;
    o.bulkFrameBytes = frameBytes;
    return o;
}

struct Read {
    usbsim::TransferOutcome outcome;
    std::vector<uint8_t> bytes;
};

Read BulkRead(Camera& cam, uint32_t length)
{
    std::vector<uint8_t> buf(length);
    usbsim::TransferOutcome r = cam.BulkOrInterrupt(kBulkVideo, buf.data(), length);
    buf.resize(r.length);
    return {r, std::move(buf)};
}

// Reads of `chunk` bytes until one ends short; the frame's bytes and the
// length of the read that ended it.
std::vector<uint8_t> ReadFrame(Camera& cam, uint32_t chunk, uint32_t* last)
{
    std::vector<uint8_t> frame;
    for (int i = 0; i < 1000; ++i) {
        Read r = BulkRead(cam, chunk);
        EXPECT_FALSE(r.outcome.neverCompletes);
        EXPECT_EQ(r.outcome.status, usbsim::kUsbdSuccess);
        frame.insert(frame.end(), r.bytes.begin(), r.bytes.end());
        if (r.bytes.size() < chunk) {
            *last = uint32_t(r.bytes.size());
            return frame;
        }
    }
    ADD_FAILURE() << "no read ended the frame";
    return frame;
}

TEST(EmulatorBulkVideo, OneRawFramePerReadEndedByAShortOrZeroLengthPacket)
{
    struct Case {
        const char* name;
        uint32_t frameBytes;
        uint32_t chunk;
        uint32_t lastRead;  // bytes of the read that ends the frame
    } cases[] = {
        {"whole raw frame", 0, 65536, emulator::kRawFrameBytes % 65536},
        {"cut to whole chunks", 131072, 65536, 0},
        {"cut inside a packet", 1000, 65536, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Camera cam(BulkMode(c.frameBytes));
        FakePort port;
        cam.Attach(&port);
        StartCapture(cam, false, 0, 0);  // no alternate setting needed
        const uint32_t expected = c.frameBytes != 0 ? c.frameBytes : emulator::kRawFrameBytes;
        for (int frame = 0; frame < 2; ++frame) {
            port.now = 300 * uint64_t(frame);  // a period is 266.7 microframes
            uint32_t last = ~0u;
            std::vector<uint8_t> got = ReadFrame(cam, c.chunk, &last);
            EXPECT_EQ(last, c.lastRead);
            std::vector<uint8_t> sent = cam.LastFrame();
            ASSERT_EQ(got.size(), expected);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));
            EXPECT_EQ(got[1], uint8_t(frame));  // the frame counter: no frame glued on
            // Nothing more until the next period.
            EXPECT_TRUE(BulkRead(cam, c.chunk).outcome.neverCompletes);
        }
        // The isochronous endpoint carries no picture meanwhile.
        for (const Packet& p : Stream(cam, 600, 300, 3072)) EXPECT_TRUE(p.bytes.empty());
        EXPECT_EQ(cam.Counters().framesCompleted, 2u);
    }
}

TEST(EmulatorBulkVideo, ReadsWaitWithoutStreamAndAnAbortFlushesTheFrame)
{
    Camera cam(BulkMode());
    FakePort port;
    cam.Attach(&port);
    cam.SetConfiguration(1);
    EXPECT_TRUE(BulkRead(cam, 4096).outcome.neverCompletes);  // capture not started
    StartCapture(cam, false, 0, 0);
    Read first = BulkRead(cam, 4096);
    ASSERT_EQ(first.bytes.size(), 4096u);
    // Aborted half way: the rest of that frame is gone; the next read waits
    // for the next period and begins a new frame.
    cam.PipeAborted(kBulkVideo);
    EXPECT_TRUE(BulkRead(cam, 4096).outcome.neverCompletes);
    port.now = 267;
    Read next = BulkRead(cam, 4096);
    ASSERT_EQ(next.bytes.size(), 4096u);
    EXPECT_EQ(next.bytes[1], 1);  // frame 1 from its start
    EXPECT_EQ(next.bytes[0], first.bytes[0]);
    // Without bulk mode the endpoint never sends.
    CameraOptions isoOptions = BulkMode();
    isoOptions.bulkVideo = false;
    Camera iso(isoOptions);
    StartCapture(iso, false, 0, 1);
    EXPECT_TRUE(BulkRead(iso, 4096).outcome.neverCompletes);
}

}  // namespace
}  // namespace emutest
