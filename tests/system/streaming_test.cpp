// The camera's stream through the host controller's bus thread: isochronous
// transfers submitted as the driver's streaming engine submits them (256
// packets at high speed, 32 at full speed, the first at a start frame ten
// frames ahead, every later one ASAP, each resubmitted by a 1 ms timer DPC
// after its completion walked its packets through ProcessUsbPacket). The
// platform clock is frozen and advanced by hand, so the bus schedule is the
// same on every run; frames must arrive at the rate the clock divider
// programs and be the frames the camera sent.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/kernel/clock.h"
#include "tests/system/systemrig.h"

namespace systemtest {
namespace {

using platform::clock::Ticks;

// Freezes the clock for the scope; it runs again (fast) afterwards, so work
// items that poll on it finish.
struct FrozenClock {
    FrozenClock() { platform::clock::Freeze(); }
    ~FrozenClock() { platform::clock::Resume(); }
};

// A fixed set of isochronous transfers kept in flight on the video pipe.
class IsoStreamer {
public:
    IsoStreamer(CameraRig& rig, PacketWalk& walk, ULONG packets, int transfers, ULONG span)
        : rig_(rig),
          walk_(walk),
          packets_(packets),
          span_(span),
          ticksPerInterval_(rig.camera.Speed() == BusSpeed::High ? 1250 : 10000),
          intervalsPerFrame_(rig.camera.Speed() == BusSpeed::High ? 8 : 1)
    {
        for (int k = 0; k < transfers; ++k) {
            auto t = std::make_unique<Transfer>();
            t->owner = this;
            t->urb.assign(GET_ISO_URB_SIZE(packets) / 8 + 1, 0);
            t->data.assign(size_t(packets) * span, 0);
            t->irp = IoAllocateIrp(rig.host.LowerDevice()->StackSize, FALSE);
            KeInitializeTimerEx(&t->timer, SynchronizationTimer);
            KeInitializeDpc(&t->dpc, ResubmitDpc, t.get());
            transfers_.push_back(std::move(t));
        }
    }

    ~IsoStreamer()
    {
        // After a failed check transfers may still be out: let them come
        // back (the clock runs again by now) before their IRPs go.
        stopping_ = true;
        for (int i = 0; i < 5000 && !AllParked(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (auto& t : transfers_) {
            KeCancelTimer(&t->timer);
            IoFreeIrp(t->irp);
        }
    }

    // PASSIVE_LEVEL, clock frozen. The first transfer at the current frame +
    // 10, the others ASAP behind it.
    void Start()
    {
        _URB_GET_CURRENT_FRAME_NUMBER f{};
        f.Hdr.Length = sizeof(f);
        f.Hdr.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
        ASSERT_EQ(SubmitRequestSync(rig_.extension.Class(), reinterpret_cast<PURB>(&f)),
                  STATUS_SUCCESS);
        for (size_t k = 0; k < transfers_.size(); ++k)
            Submit(*transfers_[k], k != 0, f.FrameNumber + 10);
    }

    void RequestStop() { stopping_ = true; }

    // Lets the bus time advance by `ms` in steps of `stepMs`, settling after
    // every step.
    void Run(uint32_t ms, uint32_t stepMs = 2)
    {
        for (uint32_t t = 0; t < ms; t += stepMs) {
            platform::clock::Advance(Ticks(stepMs) * platform::clock::kTicksPerMillisecond);
            ASSERT_TRUE(Settle());
        }
    }

    // True once every transfer due by now has completed and every resubmit
    // timer due by now has fired.
    bool Settle()
    {
        for (int i = 0; i < 5000; ++i) {
            rig_.host.EndpointReady(emulator::kVideoEndpoint);  // wakes the bus thread at once
            rig_.host.WaitForBusIdle();
            // A framing work item may be polling the frozen clock for the
            // register access mark; that does not hold up the stream.
            platform::kernel::WaitForIdle(5);
            if (Settled()) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }

    bool AllParked() const
    {
        for (const auto& t : transfers_)
            if (t->state.load() != State::Parked) return false;
        return true;
    }

    int Completions() const { return completions_.load(); }
    int FailedCompletions() const { return failures_.load(); }
    int FailedPackets() const { return failedPackets_.load(); }

private:
    enum class State { Parked, InFlight, Waiting };
    struct Transfer {
        IsoStreamer* owner = nullptr;
        std::vector<uint64_t> urb;
        std::vector<uint8_t> data;
        PIRP irp = nullptr;
        KTIMER timer{};
        KDPC dpc{};
        std::atomic<State> state{State::Parked};
        std::atomic<Ticks> until{0};  // InFlight: end of its last interval; Waiting: timer due
        PURB Urb() { return reinterpret_cast<PURB>(urb.data()); }
    };

    bool Settled() const
    {
        const Ticks now = platform::clock::Now();
        for (const auto& t : transfers_) {
            const State s = t->state.load();
            if (s == State::Parked) {
                if (!stopping_) return false;
            } else if (t->until.load() <= now) {
                return false;
            }
        }
        return true;
    }

    // Any IRQL up to DISPATCH_LEVEL.
    void Submit(Transfer& t, bool asap, ULONG startFrame)
    {
        _URB_ISOCH_TRANSFER& u = t.Urb()->UrbIsochronousTransfer;
        std::fill(t.urb.begin(), t.urb.end(), 0);
        u.Hdr.Length = USHORT(GET_ISO_URB_SIZE(packets_));
        u.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        u.PipeHandle = rig_.videoPipe;
        u.TransferFlags = USBD_TRANSFER_DIRECTION_IN | (asap ? USBD_START_ISO_TRANSFER_ASAP : 0);
        u.TransferBufferLength = ULONG(t.data.size());
        u.TransferBuffer = t.data.data();
        u.NumberOfPackets = packets_;
        u.StartFrame = asap ? 0 : startFrame;
        for (ULONG i = 0; i < packets_; ++i) (&u.IsoPacket[0] + i)->Offset = i * span_;

        IoReuseIrp(t.irp, STATUS_SUCCESS);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(t.irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = t.Urb();
        IoSetCompletionRoutine(t.irp, Completed, &t, TRUE, TRUE, TRUE);
        t.until = platform::clock::kForever;
        t.state = State::InFlight;
        if (IoCallDriver(rig_.host.LowerDevice(), t.irp) != STATUS_PENDING) {
            ++failures_;
            t.state = State::Parked;
            return;
        }
        // The controller wrote the scheduled frame back before it returned;
        // the clock is frozen, so the transfer cannot have completed yet.
        const uint64_t first = uint64_t(u.StartFrame) * intervalsPerFrame_;
        t.until = Ticks(first + packets_) * ticksPerInterval_;
    }

    // The bus thread, DISPATCH_LEVEL: walk the packets, then rest 1 ms.
    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        Transfer& t = *static_cast<Transfer*>(context);
        IsoStreamer& s = *t.owner;
        ++s.completions_;
        _URB_ISOCH_TRANSFER& u = t.Urb()->UrbIsochronousTransfer;
        if (!NT_SUCCESS(irp->IoStatus.Status) || u.Hdr.Status != USBD_STATUS_SUCCESS) {
            ++s.failures_;
            t.state = State::Parked;
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        const uint64_t first = uint64_t(u.StartFrame) * s.intervalsPerFrame_;
        for (ULONG i = 0; i < s.packets_; ++i) {
            const USBD_ISO_PACKET_DESCRIPTOR& p = *(&u.IsoPacket[0] + i);
            if (USBD_ERROR(p.Status)) ++s.failedPackets_;
            s.walk_.Packet(t.data.data() + p.Offset, p.Length, p.Status, first + i);
        }
        if (s.stopping_) {
            t.state = State::Parked;
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        LARGE_INTEGER due;
        due.QuadPart = -10000;  // 1 ms, relative
        t.until = platform::clock::Now() + platform::clock::kTicksPerMillisecond;
        t.state = State::Waiting;
        KeSetTimer(&t.timer, due, &t.dpc);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    // DISPATCH_LEVEL on the DPC thread.
    static VOID ResubmitDpc(PKDPC, PVOID context, PVOID, PVOID)
    {
        Transfer& t = *static_cast<Transfer*>(context);
        if (t.owner->stopping_) {
            t.state = State::Parked;
            return;
        }
        t.owner->Submit(t, true, 0);
    }

    CameraRig& rig_;
    PacketWalk& walk_;
    const ULONG packets_;
    const ULONG span_;
    const Ticks ticksPerInterval_;
    const uint64_t intervalsPerFrame_;
    std::vector<std::unique_ptr<Transfer>> transfers_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> completions_{0}, failures_{0}, failedPackets_{0};
};

TEST(SystemStreaming, BusThreadDeliversFramesAtTheProgrammedRate)
{
    struct Case {
        BusSpeed speed;
        UCHAR alt;
        bool compressed;
        UCHAR divider;
        uint32_t busMs;
    } cases[] = {
        {BusSpeed::High, 1, false, 0, 500},  // 30 fps, raw
        {BusSpeed::High, 3, true, 4, 800},   // 10 fps
        {BusSpeed::Full, 1, true, 2, 800},   // 15 fps
    };
    platform::clock::ScopedSpeed fast(50);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.speed == BusSpeed::High ? "high" : "full") << " alt "
                                        << int(c.alt) << " divider " << int(c.divider));
        CameraRig rig(CameraAt(c.speed));
        rig.StartFirmware();
        rig.SelectSetting(c.alt);
        // A packet's span is the endpoint's bytes per (micro)frame: at high
        // speed MaximumPacketSize counts one transaction of up to three.
        ASSERT_EQ(rig.bytesPerInterval, emulator::VideoPacketSize(c.speed, c.alt));
        rig.Asic(0x8101, 0x00);
        rig.Asic(0x806A, c.compressed ? 0x0F : 0x00);
        rig.Asic(0x8180, 0x09);
        rig.Asic(0x8181, c.divider);
        rig.Asic(0x8163, c.speed == BusSpeed::High ? 54 : 127);
        rig.Asic(0x8100, 0x11);

        PacketWalk walk(rig);
        const bool high = c.speed == BusSpeed::High;
        IsoStreamer streamer(rig, walk, high ? 256 : 32, high ? 4 : 2, rig.bytesPerInterval);
        {
            FrozenClock frozen;
            streamer.Start();
            streamer.Run(c.busMs);
            streamer.RequestStop();
            streamer.Run(high ? 160 : 80);
            ASSERT_TRUE(streamer.AllParked());
        }
        EXPECT_EQ(streamer.FailedCompletions(), 0);
        EXPECT_EQ(streamer.FailedPackets(), 0);
        EXPECT_GE(streamer.Completions(),
                  int(c.busMs / 32));  // a transfer covers 32 ms at both speeds

        // The frame that was under way when the stream began is discarded
        // (no gap before it); every later one arrives whole.
        const auto frames = walk.Frames();
        const auto sent = rig.tap.SentFrames();
        const double period = PeriodIntervals(c.speed, c.divider);
        const double fps = 60.0 / (c.divider + 2);
        EXPECT_NEAR(double(frames.size()), c.busMs / 1000.0 * fps, 2.0);
        ASSERT_GE(frames.size(), 4u);
        ASSERT_GE(sent.size(), frames.size() + 1);
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_GT(frames[i].size(), 4u);
            EXPECT_TRUE(std::equal(frames[i].begin() + 4, frames[i].end(), sent[i + 1].begin(),
                                   sent[i + 1].end()))
                << "frame " << i;
        }
        EXPECT_EQ(rig.camera.Counters().framesCut, 0u);

        // Frame ends a period apart: the divider's rate, frame for frame.
        const auto ends = walk.FrameEnds();
        for (size_t i = 1; i < ends.size(); ++i) {
            const double gap = double(ends[i] - ends[i - 1]);
            EXPECT_GE(gap, std::floor(period)) << "frame " << i;
            EXPECT_LE(gap, std::ceil(period)) << "frame " << i;
        }
        const double mean = double(ends.back() - ends.front()) / double(ends.size() - 1);
        EXPECT_NEAR(mean, period, 0.5);
        EXPECT_EQ(rig.camera.PeekRegister(0x8181), c.divider);
    }
}

}  // namespace
}  // namespace systemtest
