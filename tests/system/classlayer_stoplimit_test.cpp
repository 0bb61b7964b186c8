// A stop whose transfer the USB stack never gives back: the stop returns
// after its limit, the transfer's memory is kept (not freed under the stack),
// its late completion touches nothing, and the stream closes cleanly.
#include <mutex>

#include "platform/kernel/debugsink.h"
#include "platform/kernel/pool.h"
#include "tests/system/classlayer_stack.h"
#include "tests/system/swallowing_filter.h"

namespace systemtest {
namespace {

using platform::clock::kTicksPerSecond;
using platform::clock::Ticks;

constexpr ULONG kReadBytes = emulator::kRawFrameBytes + 4096;

TEST(ClassLayerStopLimit, ATransferNeverReturnedIsKeptAndTheStopEndsAfterItsLimit)
{
    platform::debug::Capture(true);
    platform::debug::Clear();
    TestMinidriverConfig config;
    config.rawFrameSize = kReadBytes;
    auto stack = std::make_unique<ClassLayerStack>(BusSpeed::High, 1, config);
    ASSERT_TRUE(stack->Ready());
    PDEVICE_OBJECT port = stack->device->Port().LowerDevice();
    auto filter = std::make_unique<SwallowingFilter>(
        port, [](const URB& urb) { return urb.UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER; });
    // Every USB request of the class layer goes through the filter from here.
    stack->Class()->LowerDevice = filter->Device();

    ASSERT_EQ(stack->OpenCapture(), STATUS_SUCCESS);
    stack->StartCamera(false, 0, 54);
    ASSERT_EQ(stack->pin->StartReads({.depth = 4, .bufferSize = kReadBytes}), STATUS_SUCCESS);
    ASSERT_EQ(stack->pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_GE(CollectUntil(*stack->pin, platform::clock::Now() + kTicksPerSecond / 4).size(), 3u);

    filter->Arm();
    const Ticks armedAt = platform::clock::Now();
    while (filter->Held() == nullptr && platform::clock::Now() < armedAt + kTicksPerSecond) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    PIRP held = filter->Held();
    ASSERT_NE(held, nullptr);

    const Ticks before = platform::clock::Now();
    EXPECT_EQ(stack->pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    const Ticks took = platform::clock::Now() - before;
    // The handshake's 8 s, then up to 8 s more for the transfers to return.
    // The upper bound only shows the stop is bounded: the clock runs fast,
    // so a loaded machine adds whole clock seconds of the host's own time.
    EXPECT_GE(took, 8 * kTicksPerSecond);
    EXPECT_LT(took, 30 * kTicksPerSecond);
    EXPECT_EQ(ReadShared(&stack->Capture()->Streaming), 0);

    stack->pin->Close();
    EXPECT_EQ(stack->pin->ReadsOutstanding(), 0u) << "every read came back";
    EXPECT_NE(platform::debug::Text().find("kept"), std::string::npos);

    // What the kept transfer owns is still allocated: buffer and request block.
    std::vector<const void*> kept;
    for (const auto& block : platform::pool::Outstanding(LUMACAP_POOL_TAG)) {
        if (block.site.find("isochronous.cpp") != std::string::npos) kept.push_back(block.address);
    }
    EXPECT_EQ(kept.size(), 2u);

    // The stack gives it back at last: the completion finds it orphaned and
    // touches nothing of the closed stream.
    held->IoStatus.Status = STATUS_CANCELLED;
    reinterpret_cast<PURB>(IoGetCurrentIrpStackLocation(held)->Parameters.Others.Argument1)
        ->UrbHeader.Status = USBD_STATUS_CANCELED;
    CompleteLate(held);
    // The test releases what the driver kept, so the removal report stays clean.
    ReleaseKept(held, kept);
    stack->Class()->LowerDevice = port;
    filter.reset();
    stack.reset();
    platform::debug::Capture(false);
}

}  // namespace
}  // namespace systemtest
