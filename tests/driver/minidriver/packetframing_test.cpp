// Packet framing: recorded packet sequences through ProcessUsbPacket, the
// frame-size cap, and the two deferred register kicks as the device sees them.
#include <gtest/gtest.h>

#include "platform/kernel/pool.h"
#include "tests/driver/minidriver/framingfixture.h"

namespace lumacap::test {
namespace {

// Feeds packets one at a time to ProcessUsbPacket through the fixture and checks the answers, the
// framing state in the context and the register traffic that reaches the simulated device. An
// empty good packet is a gap: it ends a frame being collected and lets the next data packet start
// one. The first packet of a frame counts whole, while later ones lose a 4-byte header. Register
// kicks run as deferred work, so tests call Drain before they look at the device log. The last
// tests compare pool snapshots to show which packets allocate memory.
constexpr LONG kOk = USBD_STATUS_SUCCESS;
// This failure still delivers its data, whereas kStall stands for the failures whose packets are
// skipped.
constexpr LONG kXact = USBD_STATUS_XACT_ERROR;
constexpr LONG kStall = USBD_STATUS_STALL_PID;

struct Sequence {
    const char* name;
    // Each step reads length, status, then the expected payload, offset and complete flag. Play
    // compares the offset only if the payload is not 0, so the offset in a row without payload has
    // no effect.
    std::vector<PacketStep> steps;
};

TEST_F(FramingTest, RecordedSequencesCutFramesAtGaps)
{
    const std::vector<Sequence> sequences = {
        {"first frame after a gap: whole first packet, later payload without header",
         {{0, kOk, 0, 0, 0}, {100, kOk, 100, 0, 0}, {100, kOk, 96, 4, 0}, {0, kOk, 0, 0, 1}}},
        {"data before any gap is discarded",
         {{100, kOk, 0, 0, 0}, {3072, kOk, 0, 0, 0}, {0, kOk, 0, 0, 0}, {50, kOk, 50, 0, 0}}},
        {"a run of gaps ends the frame once and never reports an empty frame",
         {{0, kOk, 0, 0, 0},
          {40, kOk, 40, 0, 0},
          {0, kOk, 0, 0, 1},
          {0, kOk, 0, 0, 0},
          {0, kOk, 0, 0, 0},
          {30, kOk, 30, 0, 0},
          {0, kOk, 0, 0, 1},
          {0, kOk, 0, 0, 0}}},
        {"transaction error carries data; other failures are skipped without ending the frame",
         {{0, kOk, 0, 0, 0},
          {100, kOk, 100, 0, 0},
          {200, kXact, 196, 4, 0},
          {200, kStall, 0, 0, 0},
          {0, kStall, 0, 0, 0},
          {100, kOk, 96, 4, 0},
          {0, kOk, 0, 0, 1}}},
        {"later packets shorter than a header contribute nothing",
         {{0, kOk, 0, 0, 0},
          {2, kOk, 2, 0, 0},
          {3, kOk, 0, 0, 0},
          {4, kOk, 0, 4, 0},
          {10, kOk, 6, 4, 0},
          {0, kOk, 0, 0, 1}}},
        {"a failed first packet does not start the frame",
         {{0, kOk, 0, 0, 0}, {100, kStall, 0, 0, 0}, {100, kOk, 100, 0, 0}, {0, kOk, 0, 0, 1}}},
    };
    for (const Sequence& s : sequences) {
        // A sequence may stop in the middle of a frame, as the second one does after its 50-byte
        // packet, so state and count are reset before each.
        ctx_->FramingState = Hunting;
        ctx_->FrameBytes = 0;
        Play(s.steps, s.name);
    }
}

TEST_F(FramingTest, CountsPayloadAndResetsAtFrameEnd)
{
    Feed(0);
    Feed(100);
    Feed(100);
    // 100 bytes from the first packet and 100 - 4 from the second.
    EXPECT_EQ(ctx_->FrameBytes, 196u);
    EXPECT_EQ(ctx_->FramingState, Collecting);
    PacketAnswer end = Feed(0);
    EXPECT_EQ(end.complete, 1);
    EXPECT_EQ(ctx_->FrameBytes, 0u);
    // Gap, not Hunting: the packet that ended this frame also serves as the gap before the next,
    // so data may follow at once.
    EXPECT_EQ(ctx_->FramingState, Gap);

    // A stalled packet changes nothing but the empty run.
    ctx_->EmptyPacketRun = 7;
    Feed(100);
    const ULONG before = ctx_->FrameBytes;
    Feed(300, kStall);
    EXPECT_EQ(ctx_->FrameBytes, before);
    EXPECT_EQ(ctx_->FramingState, Collecting);
    EXPECT_EQ(ctx_->EmptyPacketRun, 0);
    Feed(0, kStall);
    // A failed empty packet counts towards the empty run but is no gap, so the frame stays open.
    EXPECT_EQ(ctx_->EmptyPacketRun, 1);
    EXPECT_EQ(ctx_->FramingState, Collecting);
}

TEST_F(FramingTest, FrameSizeCapCutsTheFrameAndHuntsForTheNextGap)
{
    // 1000 + 156 x 3068 = 479,608 bytes before the last packet.
    Feed(0);
    ASSERT_EQ(Feed(1000).payload, 1000u);
    // Each packet adds 3072 - 4 = 3068 bytes.
    for (int i = 0; i < 156; ++i) ASSERT_EQ(Feed(3072).payload, 3068u) << i;
    ASSERT_EQ(ctx_->FrameBytes, 479608u);

    // 393 bytes of payload would make 480,001.
    PacketAnswer cut = Feed(397);
    EXPECT_EQ(cut.payload, 0u);
    EXPECT_EQ(cut.complete, 1);
    // The count is set to the cap, although the packet that went over it contributed nothing.
    EXPECT_EQ(ctx_->FrameBytes, 480000u);
    EXPECT_EQ(ctx_->FramingState, Hunting);

    // Discarded up to the next gap, which ends nothing; then a fresh frame.
    EXPECT_EQ(Feed(3072).payload, 0u);
    EXPECT_EQ(Feed(10).complete, 0);
    PacketAnswer gap = Feed(0);
    EXPECT_EQ(gap.complete, 0);
    PacketAnswer next = Feed(3072);
    // This also shows that the count restarts with the new frame: added to the 480,000 left by the
    // cut, these 3072 bytes would be cut too.
    EXPECT_EQ(next.payload, 3072u);
    EXPECT_EQ(next.offset, 0u);
}

TEST_F(FramingTest, FrameSizeCapAcceptsAFrameOfExactlyTheCap)
{
    ctx_->MaxRawFrameBytes = 1000;
    // 600 + 400 reaches the cap of 1000, and the 4-byte packet is all header and adds 0, so the
    // gap ends the frame normally. The state left behind is Gap, which is why the next Play can
    // start with data; there 600 + 401 = 1001 is cut.
    Play({{0, kOk, 0, 0, 0},
          {600, kOk, 600, 0, 0},
          {404, kOk, 400, 4, 0},
          {4, kOk, 0, 4, 0},
          {0, kOk, 0, 0, 1}},
         "exactly at the cap");
    // One byte more is cut at that packet.
    Play({{600, kOk, 600, 0, 0}, {405, kOk, 0, 0, 1}, {0, kOk, 0, 0, 0}}, "one past the cap");
}

TEST_F(FramingTest, HostilePacketLengthCannotWrapPastTheCap)
{
    Feed(0);
    Feed(100);
    // Less the header this is 4,294,967,291 bytes. Added to the 100 already counted in 32 bits, it
    // would wrap to 95 and seem to fit under the cap.
    PacketAnswer huge = Feed(0xFFFFFFFFu);
    EXPECT_EQ(huge.payload, 0u);
    EXPECT_EQ(huge.complete, 1);
    EXPECT_EQ(ctx_->FrameBytes, ctx_->MaxRawFrameBytes);
}

// ---------------------------------------------------------------------------
// Register kicks, as the device sees them
// ---------------------------------------------------------------------------

TEST_F(FramingTest, IdleKickAtEvery52ndConsecutiveEmptyPacket)
{
    ctx_->FirstPacketSeen = 1;  // only the idle kick is under test
    struct Case {
        int empties;
        size_t kicks;
    };
    // The run restarts at each kick, so the second one comes at 104; 103 empty packets are one
    // full run and 51 more.
    for (Case c : {Case{51, 0}, Case{52, 1}, Case{103, 1}, Case{104, 2}}) {
        bench_.model.ClearLog();
        ctx_->EmptyPacketRun = 0;
        for (int i = 0; i < c.empties; ++i)
            Feed(0, i % 5 == 0 ? kStall : kOk);  // failed ones count
        Drain();
        EXPECT_EQ(bench_.model.AsicWrites(0xFF9, 1), c.kicks) << c.empties << " empty packets";
        // An idle kick is a single write with no read before it, so the log has as many entries as
        // there were kicks.
        EXPECT_EQ(bench_.model.Log().size(), c.kicks) << "only the kicks reach the device";
    }

    // A non-empty packet restarts the run.
    bench_.model.ClearLog();
    // 102 empty packets in all, but the data packet between them keeps either run from reaching
    // 52.
    for (int i = 0; i < 51; ++i) Feed(0);
    Feed(100);
    for (int i = 0; i < 51; ++i) Feed(0);
    Drain();
    EXPECT_EQ(bench_.model.AsicWrites(0xFF9, 1), 0u);
}

TEST_F(FramingTest, FirstGoodPacketClearsControlBitsOnce)
{
    bench_.model.SetAsic(0x8000, 0xFF);
    ctx_->FirstPacketSeen = 0;
    Feed(100, kStall);  // failed packets do not count
    Drain();
    EXPECT_TRUE(bench_.model.Log().empty());

    // Thirteen of these packets carry data, yet only one update may follow. The empty ones stand
    // alone and never build up a run that would add an idle kick to the log.
    for (int i = 0; i < 20; ++i) Feed(i % 3 == 0 ? 0 : 500);
    Drain();
    // Bits 5 and 6 (0x60) are cleared and the others kept: 0xFF becomes 0x9F.
    EXPECT_EQ(bench_.model.Asic(0x8000), 0x9F);
    EXPECT_EQ(bench_.model.AsicWrites(0x8000, 0x9F), 1u);
    EXPECT_EQ(bench_.model.Log().size(), 2u);  // one read, one write
    EXPECT_EQ(ctx_->FirstPacketSeen, 1);
}

TEST_F(FramingTest, FailedControlBitWriteIsRetriedByTheNextGoodPacket)
{
    bench_.model.SetAsic(0x8000, 0x60);
    // The fault handler holds this by reference, so the register work has to finish before the
    // test returns; the Drain after each Feed sees to that.
    int writeFailures = 1;
    bench_.model.SetFault(
        [&](const usbsim::SetupPacket& s) -> std::optional<usbsim::TransferOutcome> {
            // Only the write to 0x8000 fails, and only once; the read before it gets through and
            // shows up in the log.
            if (s.wValue == 0x13 && s.wIndex == 0x8000 && writeFailures > 0) {
                --writeFailures;
                return usbsim::TransferOutcome{usbsim::kUsbdStallPid, 0, false};
            }
            return std::nullopt;
        });
    ctx_->FirstPacketSeen = 0;

    // No gap has come yet, so the framer is still hunting and discards this packet, but it
    // triggers the control-bit update all the same.
    Feed(100);
    Drain();
    EXPECT_EQ(ctx_->FirstPacketSeen, 0) << "a failed write lets a later packet try again";
    EXPECT_EQ(bench_.model.Asic(0x8000), 0x60);

    Feed(100);
    Drain();
    EXPECT_EQ(ctx_->FirstPacketSeen, 1);
    EXPECT_EQ(bench_.model.Asic(0x8000), 0x00);

    Feed(100);
    Drain();
    EXPECT_EQ(bench_.model.Log().size(), 4u) << "two read-modify-write attempts, no third";
}

TEST_F(FramingTest, KicksWithoutAWorkRecordAreSkipped)
{
    // No record for the idle kick: the write is skipped, the run still
    // restarts, so the next kick comes 52 empty packets later.
    ctx_->FirstPacketSeen = 1;
    ctx_->EmptyPacketRun = 0;
    platform::pool::FailNextAllocations(LUMACAP_POOL_TAG, 1);
    for (int i = 0; i < 52; ++i) Feed(0);
    EXPECT_EQ(ctx_->EmptyPacketRun, 0);
    for (int i = 0; i < 52; ++i) Feed(0);
    Drain();
    EXPECT_EQ(bench_.model.AsicWrites(0xFF9, 1), 1u) << "only the second kick had a record";

    // No record for the control-bit update: the mark stays set, so no later
    // packet of this run tries again (the next stream start does).
    bench_.model.ClearLog();
    bench_.model.SetAsic(0x8000, 0xFF);
    ctx_->FirstPacketSeen = 0;
    platform::pool::FailNextAllocations(LUMACAP_POOL_TAG, 1);
    Feed(100);
    // Unlike a failed write, which clears the mark again, a missing record leaves it set.
    EXPECT_EQ(ctx_->FirstPacketSeen, 1);
    for (int i = 0; i < 10; ++i) Feed(500);
    Drain();
    EXPECT_TRUE(bench_.model.Log().empty());
    EXPECT_EQ(bench_.model.Asic(0x8000), 0xFF);
    // Disarms the allocation failure so that it cannot reach a later test.
    platform::pool::FailNextAllocations(LUMACAP_POOL_TAG, 0);
}

// ---------------------------------------------------------------------------
// Allocation: nothing per packet but the kicks' work records
// ---------------------------------------------------------------------------

TEST_F(FramingTest, StreamingAllocatesNothingPerPacket)
{
    ctx_->FirstPacketSeen = 1;  // this run's control-bit kick is done
    Drain();
    const platform::pool::Snapshot before = platform::pool::Take();
    for (int frame = 0; frame < 200; ++frame) {
        // The first empty packet ends the previous frame and the second falls into the gap. Runs
        // of two stay far below 52, so no idle kick allocates a record here.
        Feed(0);
        Feed(0);
        // 3072 + 99 * 3068 = 306,804 bytes, below the cap of 480,000, so the frames are not cut.
        for (int p = 0; p < 100; ++p) Feed(3072);
    }
    const platform::pool::Snapshot diff = platform::pool::Diff(before, platform::pool::Take());
    EXPECT_TRUE(diff.byTag.empty()) << diff.byTag.size() << " tags allocated or freed";
    EXPECT_TRUE(diff.bySite.empty());
}

TEST_F(FramingTest, KicksAllocateOneWorkRecordEachAndFreeIt)
{
    ctx_->FirstPacketSeen = 0;
    Drain();
    const platform::pool::Snapshot before = platform::pool::Take();
    Feed(100);                              // control-bit kick
    for (int i = 0; i < 104; ++i) Feed(0);  // two idle kicks
    // Single empty packets between data never make a run of 52, so this traffic should add no
    // record.
    for (int p = 0; p < 1000; ++p) Feed(p % 50 == 0 ? 0 : 1024);
    Drain();
    const platform::pool::Snapshot diff = platform::pool::Diff(before, platform::pool::Take());

    uint64_t framingRecords = 0;
    for (const auto& [site, counters] : diff.bySite) {
        // Allocation sites are picked by source file name, so renaming that file would leave the
        // count at 0 and fail the test.
        if (site.find("packetframing.cpp") == std::string::npos) continue;
        framingRecords += counters.allocations;
        EXPECT_EQ(counters.bytesAllocated, counters.allocations * 40) << site;
        EXPECT_EQ(counters.blocksInUse, 0) << site << ": freed when done";
    }
    // One record for the control bits and two for the 104 empty packets.
    EXPECT_EQ(framingRecords, 3u);
    EXPECT_TRUE(platform::pool::Outstanding(LUMACAP_POOL_TAG).empty());
}

}  // namespace
}  // namespace lumacap::test
