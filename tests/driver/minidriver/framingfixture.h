// Runs packets through ProcessUsbPacket the way the class layer's packet walk
// does: at DISPATCH_LEVEL under a stream spin lock, the three outputs preset
// (here to values the callback must overwrite or leave, see Feed).
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "driver/minidriver/minidrivercontext.h"
#include "platform/kernel/runtime.h"
#include "tests/driver/classlayer/registerfiledevice.h"

namespace lumacap::test {

struct PacketAnswer {
    ULONG payload;
    ULONG offset;
    UCHAR complete;
    ULONG flags;
};

// One packet of a recorded stream and what the framer must answer.
struct PacketStep {
    ULONG length;
    LONG status;
    ULONG payload;
    ULONG offset;
    UCHAR complete;
};

class FramingTest : public ::testing::Test {
protected:
    FramingTest() : bench_(sizeof(MinidriverContext))
    {
        ctx_ = bench_.extension.Minidriver();
        ctx_->FramingState = Hunting;
        ctx_->MaxRawFrameBytes = 480000;
        KeInitializeSpinLock(&streamLock_);
    }

    ~FramingTest() override
    {
        // The kicks' work records point into the context: let them finish.
        EXPECT_TRUE(platform::kernel::WaitForIdle());
        EXPECT_EQ(ctx_->FramingWorkPending, 0);
    }

    PacketAnswer Feed(ULONG length, LONG status = USBD_STATUS_SUCCESS)
    {
        USBD_ISO_PACKET_DESCRIPTOR packet{0, length, status};
        USBD_ISO_PACKET_DESCRIPTOR companion{0, 0, 0};
        UCHAR companionByte = 0;
        UCHAR complete = 0;
        ULONG dataOffset = 0;
        ULONG flags = 0xFFFFFFFF;  // must come back 0
        KIRQL old;
        KeAcquireSpinLock(&streamLock_, &old);
        ULONG n =
            ProcessUsbPacket(bench_.host.LowerDevice(), ctx_, nullptr, &companion, &companionByte,
                             &packet, data_.data(), &complete, &flags, &dataOffset);
        KeReleaseSpinLock(&streamLock_, old);
        return {n, dataOffset, complete, flags};
    }

    // Feeds `steps` and checks every answer; `where` names the sequence.
    void Play(const std::vector<PacketStep>& steps, const char* where)
    {
        for (size_t i = 0; i < steps.size(); ++i) {
            const PacketStep& s = steps[i];
            PacketAnswer a = Feed(s.length, s.status);
            EXPECT_EQ(a.payload, s.payload) << where << ", packet " << i;
            if (s.payload != 0) {
                EXPECT_EQ(a.offset, s.offset) << where << ", packet " << i;
            }
            EXPECT_EQ(a.complete, s.complete) << where << ", packet " << i;
            EXPECT_EQ(a.flags, 0u) << where << ", packet " << i;
        }
    }

    void Drain() { ASSERT_TRUE(platform::kernel::WaitForIdle()); }

    RegisterFileBench bench_;
    MinidriverContext* ctx_ = nullptr;
    KSPIN_LOCK streamLock_ = 0;
    std::vector<UCHAR> data_ = std::vector<UCHAR>(3072, 0x5A);
};

}  // namespace lumacap::test
