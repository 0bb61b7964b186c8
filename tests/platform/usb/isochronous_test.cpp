// Isochronous scheduling against the bus (micro)frame counter: StartFrame,
// ASAP continuation, per-packet data and status from the model, completion
// order, time and context, late start frames.
#include "tests/platform/usb/usbtestsupport.h"

namespace {

using platform::clock::Ticks;
using usbsim::BusSpeed;
using usbtest::Completion;
using usbtest::HostFixture;
using usbtest::IsoTransfer;
using usbtest::Sent;

class UsbIsochronous : public HostFixture {
protected:
    void SetUp() override { platform::clock::SetSpeed(10); }
    void TearDown() override
    {
        platform::clock::Resume();  // a failed check may have left it frozen
        HostFixture::TearDown();
        platform::clock::SetSpeed(1);
    }
    USBD_PIPE_HANDLE IsoPipe(UCHAR alt)
    {
        Configure();
        EXPECT_EQ(SelectAlt(alt), STATUS_SUCCESS);
        return PipeOf(0x81);
    }
    uint32_t FrameIn(const IsoTransfer& t, ULONG packet)
    {
        const uint8_t* p =
            t.data.data() + (&const_cast<IsoTransfer&>(t).T().IsoPacket[0] + packet)->Offset;
        return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    }
};

TEST_F(UsbIsochronous, FullSpeedHonoursStartFrameThenContinuesAsap)
{
    Start(BusSpeed::Full);
    USBD_PIPE_HANDLE pipe = IsoPipe(1);
    IsoTransfer a(pipe, 32, 512, false, 0), b(pipe, 32, 512, true, 0), c(pipe, 32, 512, true, 0);
    platform::clock::Freeze();  // the 10-frame lead must not pass before the submission
    const ULONG start = FrameNumber() + 10;
    a.T().StartFrame = start;
    {
        std::lock_guard<std::mutex> lk(model->mu);
        model->isoStatus[start + 5] = usbsim::kUsbdCrc;
        model->isoStatus[start + 40] = usbsim::kUsbdXactError;
    }
    Sent sa = Submit(a.urb.get());
    Sent sb = Submit(b.urb.get());
    Sent sc = Submit(c.urb.get());
    platform::clock::Resume();
    EXPECT_EQ(sa.returned, STATUS_PENDING);
    // ASAP transfers follow the previous one on the pipe, frame for frame.
    EXPECT_EQ(a.T().StartFrame, start);
    EXPECT_EQ(b.T().StartFrame, start + 32);
    EXPECT_EQ(c.T().StartFrame, start + 64);
    ASSERT_TRUE(sc.completion->Wait());
    ASSERT_TRUE(sa.completion->Wait() && sb.completion->Wait());

    IsoTransfer* transfers[3] = {&a, &b, &c};
    Sent* sent[3] = {&sa, &sb, &sc};
    for (int k = 0; k < 3; ++k) {
        IsoTransfer& t = *transfers[k];
        Completion& done = *sent[k]->completion;
        EXPECT_EQ(done.status, STATUS_SUCCESS);
        EXPECT_EQ(t.T().Hdr.Status, USBD_STATUS_SUCCESS);
        // Completion once the last frame has passed, on the bus thread at DISPATCH_LEVEL.
        EXPECT_GE(done.time, static_cast<Ticks>(t.T().StartFrame + 32) * 10000);
        EXPECT_EQ(done.irql, DISPATCH_LEVEL);
        EXPECT_NE(done.thread, std::this_thread::get_id());
        EXPECT_EQ(done.thread, sa.completion->thread);
        for (ULONG i = 0; i < 32; ++i) {
            EXPECT_EQ(t.Packet(i).Length, 100u);
            EXPECT_EQ(FrameIn(t, i), t.T().StartFrame + i);
        }
    }
    EXPECT_LT(sa.completion->order, sb.completion->order);
    EXPECT_LT(sb.completion->order, sc.completion->order);
    EXPECT_EQ(a.Packet(5).Status, USBD_STATUS_CRC);
    EXPECT_EQ(a.Packet(6).Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(a.T().ErrorCount, 1u);
    EXPECT_EQ(b.Packet(8).Status, USBD_STATUS_XACT_ERROR);
    EXPECT_EQ(c.T().ErrorCount, 0u);
    // The model was asked for each frame once, in order.
    std::lock_guard<std::mutex> lk(model->mu);
    ASSERT_EQ(model->isoFrames.size(), 96u);
    for (size_t i = 0; i < 96; ++i) {
        ASSERT_EQ(model->isoFrames[i], start + i);
    }
    EXPECT_EQ(model->maxLengths[0], 512u);
}

TEST_F(UsbIsochronous, HighSpeedCountsStartFrameInMillisecondsAndPacketsInMicroframes)
{
    Start(BusSpeed::High);
    USBD_PIPE_HANDLE pipe = IsoPipe(3);
    model->isoLength = 3000;
    // The driver's stride: the second transfer at start + 256 frames. The
    // buffers are made before the frame number is read, so that the 10-frame
    // lead is not spent on them with the clock running fast.
    IsoTransfer a(pipe, 256, 3072, false, 0), b(pipe, 256, 3072, false, 0);
    IsoTransfer c(pipe, 256, 3072, true, 0);
    platform::clock::Freeze();
    const ULONG start = FrameNumber() + 10;
    a.T().StartFrame = start;
    b.T().StartFrame = start + 256;
    Sent sa = Submit(a.urb.get());
    Sent sb = Submit(b.urb.get());
    Sent sc = Submit(c.urb.get());
    platform::clock::Resume();
    EXPECT_EQ(c.T().StartFrame, start + 256 + 32);  // 256 microframes = 32 frames
    ASSERT_TRUE(sa.completion->Wait(10000) && sb.completion->Wait(10000) &&
                sc.completion->Wait(10000));
    for (IsoTransfer* t : {&a, &b, &c}) {
        EXPECT_EQ(t->T().Hdr.Status, USBD_STATUS_SUCCESS);
        EXPECT_EQ(t->Packet(0).Length, 3000u);
        EXPECT_EQ(FrameIn(*t, 0), t->T().StartFrame * 8);  // microframe 0 of StartFrame
        EXPECT_EQ(FrameIn(*t, 255), t->T().StartFrame * 8 + 255);
    }
    EXPECT_GE(sa.completion->time, static_cast<Ticks>(start * 8 + 256) * 1250);
    EXPECT_LT(sa.completion->order, sb.completion->order);
    EXPECT_LT(sb.completion->order, sc.completion->order);
    std::lock_guard<std::mutex> lk(model->mu);
    EXPECT_EQ(model->maxLengths[0], 3072u);  // three transactions per microframe
}

TEST_F(UsbIsochronous, CompletionFollowsSubmissionOrderEvenWhenALaterTransferEndsFirst)
{
    Start(BusSpeed::Full);
    USBD_PIPE_HANDLE pipe = IsoPipe(1);
    IsoTransfer late(pipe, 32, 512, false, 0), early(pipe, 8, 512, false, 0);
    platform::clock::Freeze();
    const ULONG now = FrameNumber();
    late.T().StartFrame = now + 60;
    early.T().StartFrame = now + 10;
    Sent sl = Submit(late.urb.get());
    Sent se = Submit(early.urb.get());
    platform::clock::Resume();
    ASSERT_TRUE(se.completion->Wait() && sl.completion->Wait());
    EXPECT_LT(sl.completion->order, se.completion->order);
    EXPECT_EQ(early.T().Hdr.Status, USBD_STATUS_SUCCESS);
}

TEST_F(UsbIsochronous, StartFramesInThePastOrOutOfRange)
{
    Start(BusSpeed::Full);
    USBD_PIPE_HANDLE pipe = IsoPipe(1);
    // Frames "in the past" need a clock that has run that long.
    platform::clock::Advance(2000 * platform::clock::kTicksPerMillisecond);
    IsoTransfer partly(pipe, 32, 512, false, 0);
    platform::clock::Freeze();
    const ULONG now = FrameNumber();
    // Partly in the past: the late packets (frames now - 5 .. now, the one
    // under way included) fail, the rest are served.
    partly.T().StartFrame = now - 5;
    Sent sp = Submit(partly.urb.get());
    platform::clock::Resume();
    ASSERT_TRUE(sp.completion->Wait());
    EXPECT_EQ(sp.completion->status, STATUS_SUCCESS);
    for (ULONG i = 0; i <= 5; ++i)
        EXPECT_EQ(partly.Packet(i).Status, USBD_STATUS_ISO_NA_LATE_USBPORT) << i;
    EXPECT_EQ(partly.Packet(31).Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(partly.Packet(31).Length, 100u);
    EXPECT_EQ(partly.Packet(6).Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(partly.T().ErrorCount, 6u);
    // Wholly in the past: the transfer fails.
    IsoTransfer past(pipe, 8, 512, false, FrameNumber() - 100);
    Sent spast = Submit(past.urb.get());
    ASSERT_TRUE(spast.completion->Wait());
    EXPECT_EQ(spast.completion->status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(past.T().Hdr.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
    EXPECT_EQ(past.T().ErrorCount, 8u);
    // Out of range on either side: refused at once.
    for (ULONG frame : {FrameNumber() + 5000, FrameNumber() - 5000}) {
        IsoTransfer far(pipe, 8, 512, false, frame);
        Sent sf = Submit(far.urb.get());
        EXPECT_EQ(sf.returned, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(far.T().Hdr.Status, USBD_STATUS_BAD_START_FRAME);
    }
    // A packet count the bus cannot take.
    IsoTransfer none(pipe, 1, 512, true, 0);
    none.T().NumberOfPackets = 0;
    EXPECT_EQ(Submit(none.urb.get()).returned, STATUS_INVALID_PARAMETER);
}

TEST_F(UsbIsochronous, HighSpeedTransfersNeedWholeFrames)
{
    Start(BusSpeed::High);
    USBD_PIPE_HANDLE pipe = IsoPipe(1);
    IsoTransfer odd(pipe, 12, 512, true, 0);
    Sent s = Submit(odd.urb.get());
    EXPECT_EQ(s.returned, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(odd.T().Hdr.Status, USBD_STATUS_INVALID_PARAMETER);
}

TEST_F(UsbIsochronous, AbortCancelsQueuedTransfersAndRestartsTheSchedule)
{
    Start(BusSpeed::Full);
    USBD_PIPE_HANDLE pipe = IsoPipe(1);
    const ULONG start = FrameNumber() + 200;
    IsoTransfer a(pipe, 32, 512, false, start), b(pipe, 32, 512, true, 0);
    Sent sa = Submit(a.urb.get());
    Sent sb = Submit(b.urb.get());
    ASSERT_EQ(PipeRequest(URB_FUNCTION_ABORT_PIPE, pipe), STATUS_SUCCESS);
    ASSERT_TRUE(sa.completion->Wait() && sb.completion->Wait());
    EXPECT_EQ(sa.completion->status, STATUS_CANCELLED);
    EXPECT_EQ(b.T().Hdr.Status, USBD_STATUS_CANCELED);
    EXPECT_LT(sa.completion->order, sb.completion->order);
    EXPECT_EQ(a.Packet(0).Status, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
    // After the abort an ASAP transfer starts afresh, not after the cancelled ones.
    IsoTransfer c(pipe, 8, 512, true, 0);
    Sent sc = Submit(c.urb.get());
    EXPECT_LE(c.T().StartFrame, FrameNumber() + 2);
    ASSERT_TRUE(sc.completion->Wait());
    EXPECT_EQ(sc.completion->status, STATUS_SUCCESS);
}

TEST_F(UsbIsochronous, ATransferTheDeviceNeverAnswersWaitsForCancellation)
{
    Start(BusSpeed::Full);
    USBD_PIPE_HANDLE pipe = IsoPipe(1);
    model->isoNeverCompletes = true;
    IsoTransfer a(pipe, 8, 512, true, 0), b(pipe, 8, 512, true, 0);
    Sent sa = Submit(a.urb.get());
    Sent sb = Submit(b.urb.get());
    // Well past both transfers' frames, neither has completed.
    platform::clock::SleepFor(40 * platform::clock::kTicksPerMillisecond);
    ASSERT_TRUE(host->WaitForBusIdle());
    EXPECT_FALSE(sa.completion->done);
    EXPECT_FALSE(sb.completion->done);
    IoCancelIrp(sa.irp);
    ASSERT_TRUE(sa.completion->Wait());
    EXPECT_EQ(sa.completion->status, STATUS_CANCELLED);
    IoCancelIrp(sb.irp);
    ASSERT_TRUE(sb.completion->Wait());
    EXPECT_EQ(host->PendingRequestCount(), 0u);
}

}  // namespace
