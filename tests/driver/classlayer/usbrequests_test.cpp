// The synchronous request path and the vendor request services through the
// USB host controller stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/kernel/clock.h"
#include "platform/kernel/io.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/runtime.h"
#include "tests/driver/classlayer/registerfiledevice.h"

namespace lumacap::test {
namespace {

usbsim::TransferOutcome Hang()
{
    return {usbsim::kUsbdSuccess, 0, true};
}

class UsbRequestTest : public ::testing::Test {
protected:
    UsbRequestTest()
    {
        ctx_ = bench_.extension.Minidriver();
        // Events can arrive from worker threads and from threads a test starts while the test
        // thread reads the trace, hence the lock.
        bench_.host.SetTraceHook([this](const usbsim::TraceEvent& e) {
            std::lock_guard<std::mutex> lock(traceMutex_);
            trace_.push_back(e);
        });
        // Taken after bench_ is built, so IRPs the bench itself may hold are not counted as leaks.
        irpsBefore_ = platform::io::IrpsInUse();
    }
    ~UsbRequestTest() override
    {
        // Work items may still own IRPs or pool memory, so the counts below mean something only
        // once the workers are idle.
        EXPECT_TRUE(platform::kernel::WaitForIdle());
        EXPECT_EQ(platform::io::IrpsInUse(), irpsBefore_) << "every IRP freed";
        EXPECT_EQ(bench_.host.PendingRequestCount(), 0u);
        EXPECT_TRUE(platform::pool::Outstanding(LUMACAP_POOL_TAG).empty());
    }

    // Returns a copy made under the lock, so a caller can walk it while further events are being
    // added.
    std::vector<usbsim::TraceEvent> Trace()
    {
        std::lock_guard<std::mutex> lock(traceMutex_);
        return trace_;
    }
    size_t Submissions()
    {
        // Adds one per submit event and skips completions, so a request counts from the moment it
        // reaches the bus, answered or not.
        size_t n = 0;
        for (const auto& e : Trace()) n += e.kind == usbsim::TraceEvent::Kind::Submit;
        return n;
    }

    RegisterFileBench bench_;
    MinidriverContext* ctx_ = nullptr;
    std::mutex traceMutex_;
    std::vector<usbsim::TraceEvent> trace_;
    size_t irpsBefore_ = 0;
};

TEST_F(UsbRequestTest, VendorRequestMovesDataBothWays)
{
    UCHAR out = 0xA5;
    ULONG length = 1;
    // The length is read as the buffer size and written back as the bytes moved. The last argument
    // picks the direction: FALSE sends the buffer to the device, TRUE fills it.
    ASSERT_EQ(VendorRequest(ctx_, 4, 0x13, 0x8123, &out, &length, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(bench_.model.Asic(0x8123), 0xA5);

    UCHAR in = 0;
    length = 1;
    // The buffer starts at 0, so 0xA5 can only have come back from the register written above.
    ASSERT_EQ(VendorRequest(ctx_, 4, 0x14, 0x8123, &in, &length, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(in, 0xA5);
    EXPECT_EQ(length, 1u);

    // Each went out as one vendor device request of 136 bytes with the
    // direction in the transfer flags.
    const std::vector<usbsim::TraceEvent> trace = Trace();
    std::vector<usbsim::TraceEvent> submits;
    for (const auto& e : trace) {
        if (e.kind == usbsim::TraceEvent::Kind::Submit) submits.push_back(e);
    }
    // Fatal on a mismatch, because submits[0] and submits[1] are indexed below.
    ASSERT_EQ(submits.size(), 2u);
    for (const auto& e : submits) {
        EXPECT_EQ(e.ioControlCode, IOCTL_INTERNAL_USB_SUBMIT_URB);
        EXPECT_EQ(e.function, URB_FUNCTION_VENDOR_DEVICE);
        EXPECT_EQ(e.setup.bRequest, 4);
        EXPECT_EQ(e.setup.wIndex, 0x8123);
    }
    EXPECT_EQ(submits[0].transferFlags & USBD_TRANSFER_DIRECTION_IN, 0u);
    EXPECT_EQ(submits[1].transferFlags & USBD_TRANSFER_DIRECTION_IN,
              ULONG{USBD_TRANSFER_DIRECTION_IN});
}

TEST_F(UsbRequestTest, VendorRequestWithoutDataAndShortAnswers)
{
    // No length: a request without a data stage.
    bench_.model.SetFault(
        [](const usbsim::SetupPacket& s) -> std::optional<usbsim::TransferOutcome> {
            // An outcome returned here replaces the device's own answer, and its second field is
            // the byte count: 0 for value 0x10, 3 for value 0x12. An empty optional lets the
            // register file answer as usual.
            if (s.wValue == 0x10) return usbsim::TransferOutcome{usbsim::kUsbdSuccess, 0, false};
            if (s.wValue == 0x12) return usbsim::TransferOutcome{usbsim::kUsbdSuccess, 3, false};
            return std::nullopt;
        });
    EXPECT_EQ(VendorRequest(ctx_, 4, 0x10, 0, nullptr, nullptr, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(bench_.model.Log().back().wValue, 0x10);
    EXPECT_TRUE(bench_.model.Log().back().data.empty());

    // A short IN answer reports its length and copies only that much.
    UCHAR buffer[8];
    // The fill marks untouched bytes: with 3 of 8 bytes answered, indexes 3 to 7 must still read
    // 0xEE.
    std::fill(std::begin(buffer), std::end(buffer), 0xEE);
    ULONG length = 8;
    ASSERT_EQ(VendorRequest(ctx_, 4, 0x12, 0, buffer, &length, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(length, 3u);
    for (int i = 3; i < 8; ++i) EXPECT_EQ(buffer[i], 0xEE) << i;
}

TEST_F(UsbRequestTest, NothingIsSentWhileTheDeviceIsGone)
{
    bench_.extension.Class()->DeviceState = DeviceStateGone;
    UCHAR value = 0;
    ULONG length = 1;
    EXPECT_EQ(VendorRequest(ctx_, 4, 0x14, 0x8000, &value, &length, TRUE),
              STATUS_DEVICE_DATA_ERROR);
    // No submit in the trace shows that the request was refused before it reached the bus, not
    // failed by the device.
    EXPECT_EQ(Submissions(), 0u);
    EXPECT_EQ(length, 1u) << "length untouched on failure";

    // Requests must already pass while the device is starting, not only once it runs. The length
    // is still 1 from the refused call, so it can be used again.
    bench_.extension.Class()->DeviceState = DeviceStateStarting;
    EXPECT_EQ(VendorRequest(ctx_, 4, 0x14, 0x8000, &value, &length, TRUE), STATUS_SUCCESS);
}

TEST_F(UsbRequestTest, DeviceErrorsComeBackAsTheirStatus)
{
    bench_.model.SetFault([](const usbsim::SetupPacket&) {
        return std::optional<usbsim::TransferOutcome>(
            usbsim::TransferOutcome{usbsim::kUsbdStallPid, 0, false});
    });
    UCHAR value = 0x33;
    ULONG length = 1;
    const NTSTATUS status = VendorRequest(ctx_, 4, 0x14, 0x8000, &value, &length, TRUE);
    EXPECT_EQ(status, usbsim::NtStatusFromUsbd(USBD_STATUS_STALL_PID));
    EXPECT_FALSE(NT_SUCCESS(status));
    // A failed read leaves the caller's buffer as it was.
    EXPECT_EQ(value, 0x33);
}

TEST_F(UsbRequestTest, UnansweredRequestIsCancelledAfterFiveSeconds)
{
    platform::clock::ScopedSpeed fast(200.0);  // 25 ms of real time
    bench_.model.SetFault(
        [](const usbsim::SetupPacket&) { return std::optional<usbsim::TransferOutcome>(Hang()); });
    UCHAR value = 0;
    ULONG length = 1;
    // Measured on the platform clock, which the speed factor scales too, so the limits below are
    // in the driver's seconds. The upper limit of 30 seconds is 150 ms of real time at speed 200.
    const platform::clock::Ticks start = platform::clock::Now();
    EXPECT_EQ(VendorRequest(ctx_, 4, 0x14, 0x8000, &value, &length, TRUE), STATUS_IO_TIMEOUT);
    const platform::clock::Ticks waited = platform::clock::Now() - start;
    EXPECT_GE(waited, 5 * platform::clock::kTicksPerSecond);
    // Loose: scheduling jitter of the real clock is multiplied by the speed.
    EXPECT_LT(waited, 30 * platform::clock::kTicksPerSecond);
    EXPECT_EQ(bench_.host.PendingRequestCount(), 0u) << "cancelled, and its completion awaited";

    // The semaphore was given back: the next request goes through.
    bench_.model.SetFault(nullptr);
    EXPECT_EQ(VendorRequest(ctx_, 4, 0x14, 0x8000, &value, &length, TRUE), STATUS_SUCCESS);
}

TEST_F(UsbRequestTest, RequestsOfOneDeviceGoOneAtATime)
{
    platform::clock::ScopedSpeed fast(1000.0);
    std::atomic<int> hung{0};
    bench_.model.SetFault(
        [&](const usbsim::SetupPacket& s) -> std::optional<usbsim::TransferOutcome> {
            // Only the first request with index 1 hangs. Index 2 fails the first test, so it never
            // touches the counter and gets a normal answer.
            if (s.wIndex == 1 && hung.fetch_add(1) == 0) return Hang();
            return std::nullopt;
        });

    std::atomic<bool> firstSent{false};
    std::thread first([&] {
        UCHAR v = 0;
        ULONG n = 1;
        EXPECT_EQ(VendorRequest(ctx_, 4, 0x14, 1, &v, &n, TRUE), STATUS_IO_TIMEOUT);
    });
    while (Submissions() == 0) std::this_thread::yield();
    firstSent = true;
    // Started only after the first submit shows in the trace, so the first request already
    // occupies the device when this one is made.
    std::thread second([&] {
        UCHAR v = 0;
        ULONG n = 1;
        EXPECT_EQ(VendorRequest(ctx_, 4, 0x14, 2, &v, &n, TRUE), STATUS_SUCCESS);
    });
    first.join();
    second.join();

    // The second request reached the bus only after the first had completed.
    const std::vector<usbsim::TraceEvent> trace = Trace();
    // One submit and one completion per request. Had the two overlapped, the submit for index 2
    // would stand at trace[1], ahead of the completion for index 1.
    ASSERT_EQ(trace.size(), 4u);
    EXPECT_EQ(trace[0].kind, usbsim::TraceEvent::Kind::Submit);
    EXPECT_EQ(trace[0].setup.wIndex, 1);
    EXPECT_EQ(trace[1].kind, usbsim::TraceEvent::Kind::Complete);
    EXPECT_EQ(trace[1].setup.wIndex, 1);
    EXPECT_EQ(trace[2].kind, usbsim::TraceEvent::Kind::Submit);
    EXPECT_EQ(trace[2].setup.wIndex, 2);
}

// ---------------------------------------------------------------------------
// VendorRequestAsync
// ---------------------------------------------------------------------------

struct AsyncOutcome {
    // Filled by the completion, possibly on a worker thread, and read by the test. The starting
    // values (no calls, IRQL -1, a failure status) differ from what a successful completion
    // stores, so a callback that never came cannot pass for one.
    std::atomic<int> calls{0};
    std::atomic<int> irql{-1};
    std::atomic<std::thread::id> thread{};
    std::atomic<NTSTATUS> status{STATUS_UNSUCCESSFUL};
    MinidriverContext* ctx = nullptr;
};

VOID RecordCompletion(MinidriverContext* Context, PVOID CompletionContext, NTSTATUS Status)
{
    auto* outcome = static_cast<AsyncOutcome*>(CompletionContext);
    outcome->ctx = Context;
    outcome->irql = KeGetCurrentIrql();
    outcome->thread = std::this_thread::get_id();
    outcome->status = Status;
    // Counted last, so a reader that sees the call also sees the fields stored before it.
    outcome->calls.fetch_add(1);
}

TEST_F(UsbRequestTest, AsyncAtDispatchDefersToAWorkItemAtPassive)
{
    bench_.model.SetAsic(0x8140, 0x40);
    AsyncOutcome outcome;
    // The worker writes value and length after VendorRequestAsync has returned, so these locals
    // and the outcome must stay alive until WaitForIdle below.
    UCHAR value = 0;
    ULONG length = 1;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const NTSTATUS status = VendorRequestAsync(ctx_, 4, 0x14, 0x8140, &value, &length, TRUE,
                                               RecordCompletion, &outcome);
    // Lowered before the wait, since a thread must not block at DISPATCH_LEVEL.
    KeLowerIrql(old);

    // The request ran on a worker thread (it may already have finished by
    // now), never on the caller's thread at DISPATCH_LEVEL.
    EXPECT_EQ(status, STATUS_PENDING);
    ASSERT_TRUE(platform::kernel::WaitForIdle());
    EXPECT_NE(outcome.thread.load(), std::this_thread::get_id())
        << "nothing runs at DISPATCH_LEVEL";
    EXPECT_EQ(outcome.calls.load(), 1);
    EXPECT_EQ(outcome.irql.load(), PASSIVE_LEVEL);
    EXPECT_EQ(outcome.status.load(), STATUS_SUCCESS);
    EXPECT_EQ(outcome.ctx, ctx_);
    EXPECT_EQ(value, 0x40);
    EXPECT_EQ(length, 1u);
}

TEST_F(UsbRequestTest, AsyncBelowDispatchRunsAtOnce)
{
    AsyncOutcome outcome;
    UCHAR value = 0x11;
    ULONG length = 1;
    EXPECT_EQ(VendorRequestAsync(ctx_, 4, 0x13, 0x0FF9, &value, &length, FALSE, RecordCompletion,
                                 &outcome),
              STATUS_SUCCESS);
    // Checked without waiting for idle: below DISPATCH_LEVEL the request and its completion both
    // run inside the call, which then returns the final status instead of STATUS_PENDING.
    EXPECT_EQ(outcome.calls.load(), 1) << "completion called before the return";
    EXPECT_EQ(outcome.irql.load(), PASSIVE_LEVEL);
    EXPECT_EQ(bench_.model.Asic(0x0FF9), 0x11);

    // Without a completion, and failing: the status is returned.
    bench_.extension.Class()->DeviceState = DeviceStateGone;
    EXPECT_EQ(VendorRequestAsync(ctx_, 4, 0x13, 0x0FF9, &value, &length, FALSE, nullptr, nullptr),
              STATUS_DEVICE_DATA_ERROR);

    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The device is still gone, yet the caller sees STATUS_PENDING: at DISPATCH_LEVEL the return
    // value only says that the request was queued. With no completion given, its later result
    // reaches nobody.
    EXPECT_EQ(VendorRequestAsync(ctx_, 4, 0x13, 0x0FF9, &value, &length, FALSE, nullptr, nullptr),
              STATUS_PENDING);
    KeLowerIrql(old);
    // The queued item still refers to this test's locals, so it has to finish before they go out
    // of scope.
    EXPECT_TRUE(platform::kernel::WaitForIdle());
}

}  // namespace
}  // namespace lumacap::test
