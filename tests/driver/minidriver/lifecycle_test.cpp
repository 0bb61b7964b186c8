// The lifecycle callbacks on a device extension of the register-file device:
// Configure's pipe roles and transfer sizes (never past the pipes the
// interface has), its release call, Initialize's control-register write and
// what it sets up, Uninitialize run twice, and the bandwidth callbacks where
// they select nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/minidriver/minidriver.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/runtime.h"
#include "tests/driver/classlayer/registerfiledevice.h"

namespace lumacap::test {
namespace {

// Interface information of `pipes` pipes in a pool block of exactly its
// Length, so that a write past the last pipe trips the pool's guard.
PUSBD_INTERFACE_INFORMATION MakeInterface(ULONG pipes)
{
    const ULONG length = ULONG(FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) +
                               pipes * sizeof(USBD_PIPE_INFORMATION));
    auto* info = static_cast<PUSBD_INTERFACE_INFORMATION>(
        ExAllocatePoolWithTag(NonPagedPool, length, LUMACAP_POOL_TAG));
    RtlZeroMemory(info, length);
    info->Length = USHORT(length);
    info->AlternateSetting = 2;
    info->NumberOfPipes = pipes;
    for (ULONG p = 0; p < pipes; ++p) info->Pipes[p].MaximumTransferSize = 0x1234;
    return info;
}

class LifecycleTest : public ::testing::Test {
protected:
    LifecycleTest() : bench_(sizeof(MinidriverContext)) { ctx_ = bench_.extension.Minidriver(); }
    ~LifecycleTest() override
    {
        EXPECT_TRUE(platform::kernel::WaitForIdle());
        EXPECT_TRUE(platform::pool::Outstanding(LUMACAP_POOL_TAG).empty());
    }

    RegisterFileBench bench_;
    MinidriverContext* ctx_ = nullptr;
};

TEST_F(LifecycleTest, ConfigureWritesRolesAndTransferSizesOfThePipesThereAre)
{
    struct Case {
        ULONG pipes;
        ULONG roles;
        std::vector<USHORT> expected;
    };
    for (const Case& c : {Case{4, 4, {0x0101, 0x0800, 0x0203, 0x0800}},
                          Case{4, 6, {0x0101, 0x0800, 0x0203, 0x0800, 0, 0}}, Case{1, 1, {0x0101}},
                          Case{0, 0, {}}}) {
        SCOPED_TRACE(c.pipes);
        PUSBD_INTERFACE_INFORMATION info = MakeInterface(c.pipes);
        std::vector<USHORT> roles(c.roles + 1, 0xEEEE);
        ASSERT_EQ(Configure(nullptr, ctx_, info, nullptr, c.roles, roles.data(), nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(std::vector<USHORT>(roles.begin(), roles.begin() + c.roles), c.expected);
        EXPECT_EQ(roles[c.roles], 0xEEEE) << "nothing past the count";
        EXPECT_EQ(info->AlternateSetting, 0);
        for (ULONG p = 0; p < c.pipes; ++p)
            EXPECT_EQ(info->Pipes[p].MaximumTransferSize, p < 2 ? 0x18000u : 0x1234u) << p;
        ASSERT_NE(ctx_->SavedInterface, nullptr);
        EXPECT_EQ(std::memcmp(ctx_->SavedInterface, info, info->Length), 0);
        EXPECT_EQ(ctx_->NumberOfStreams, 1);
        ExFreePoolWithTag(info, LUMACAP_POOL_TAG);
    }
    // The release after a failed start frees the copy; the bandwidth release
    // then has nothing to do.
    EXPECT_EQ(Configure(nullptr, ctx_, nullptr, nullptr, 0, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ctx_->SavedInterface, nullptr);
    EXPECT_EQ(FreeBandwidth(nullptr, ctx_, 0), STATUS_SUCCESS);
    EXPECT_TRUE(bench_.model.Log().empty());
}

TEST_F(LifecycleTest, InitializeSetsUpAndUninitializeTwiceFreesOnce)
{
    bench_.model.SetAsic(0x8000, 0x05);
    ASSERT_EQ(Initialize(bench_.host.LowerDevice(), ctx_), STATUS_SUCCESS);
    EXPECT_EQ(bench_.model.Asic(0x8000), 0x45);
    EXPECT_EQ(ctx_->FramingState, Hunting);
    EXPECT_EQ(ctx_->LowerDevice, bench_.host.LowerDevice());
    ASSERT_NE(ctx_->Library.Handle, nullptr);
    EXPECT_EQ(ctx_->Library.ImageBufferSize, 1440000u);
    EXPECT_EQ(ctx_->Library.RawFrameBufferSize, 480000u);
    EXPECT_NE(ctx_->PictureBuffer, nullptr);
    EXPECT_NE(ctx_->StillBuffer, nullptr);
    EXPECT_NE(ctx_->HighSpeedFormats, nullptr);
    EXPECT_NE(ctx_->FullSpeedFormats, nullptr);
    EXPECT_FALSE(platform::pool::Outstanding(LUMACAP_POOL_TAG).empty());

    EXPECT_EQ(Uninitialize(nullptr, ctx_), STATUS_SUCCESS);
    EXPECT_EQ(ctx_->Library.Handle, nullptr);
    EXPECT_EQ(ctx_->PictureBuffer, nullptr);
    EXPECT_EQ(ctx_->StillBuffer, nullptr);
    EXPECT_TRUE(platform::pool::Outstanding(LUMACAP_POOL_TAG).empty());
    EXPECT_EQ(Uninitialize(nullptr, ctx_), STATUS_SUCCESS);
}

TEST_F(LifecycleTest, InitializeFailsWhenTheControlRegisterCannotBeWritten)
{
    bench_.model.SetFault(
        [](const usbsim::SetupPacket& s) -> std::optional<usbsim::TransferOutcome> {
            if (s.wValue == 0x13) return usbsim::TransferOutcome{usbsim::kUsbdStallPid, 0, false};
            return std::nullopt;
        });
    EXPECT_EQ(Initialize(bench_.host.LowerDevice(), ctx_), STATUS_FAIL_CHECK);
    EXPECT_EQ(ctx_->Library.Handle, nullptr);
    EXPECT_TRUE(platform::pool::Outstanding(LUMACAP_POOL_TAG).empty());
}

TEST_F(LifecycleTest, BandwidthCallbacksThatSelectNothing)
{
    ctx_->Library.RawFrameBufferSize = 480000;
    KS_DATAFORMAT_VIDEOINFOHEADER format{};
    format.DataFormat.FormatSize = sizeof(format);
    format.VideoInfoHeader.AvgTimePerFrame = 666666;
    auto* open = reinterpret_cast<PKSDATAFORMAT>(&format);
    ULONG raw = 7;

    // The still stream.
    EXPECT_EQ(AllocateBandwidth(nullptr, ctx_, &raw, open, 1), STATUS_SUCCESS);
    EXPECT_EQ(raw, 480000u);
    // Without an interface copy (or with AllotBandWidth 1) stream 0 selects
    // nothing either, but keeps the frame interval.
    raw = 7;
    EXPECT_EQ(AllocateBandwidth(nullptr, ctx_, &raw, open, 0), STATUS_SUCCESS);
    EXPECT_EQ(raw, 480000u);
    EXPECT_EQ(ctx_->AvgTimePerFrame, 666666);
    // A format too short to carry a frame interval names none.
    format.DataFormat.FormatSize = sizeof(KSDATAFORMAT);
    EXPECT_EQ(AllocateBandwidth(nullptr, ctx_, &raw, open, 0), STATUS_SUCCESS);
    EXPECT_EQ(ctx_->AvgTimePerFrame, 0);
    EXPECT_EQ(FreeBandwidth(nullptr, ctx_, 1), STATUS_SUCCESS);
    EXPECT_TRUE(bench_.model.Log().empty());
}

}  // namespace
}  // namespace lumacap::test
