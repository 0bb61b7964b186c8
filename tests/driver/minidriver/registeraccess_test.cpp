// Register access through the real request path: the vendor request layout
// of each form, the vanished-device latch, the in-progress mark, and the
// image library's writer table.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "driver/minidriver/minidrivercontext.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/runtime.h"
#include "tests/driver/classlayer/registerfiledevice.h"

namespace lumacap::test {
namespace {

// Runs the driver's register access functions against a modelled device and checks both ends: the
// status handed to the caller, and the requests or register values the model recorded. The context
// under test lives in the bench's device extension, and a trace hook counts submitted requests so
// that a test can show an access sent nothing. Tests steer the device with faults, a submit filter
// or removal, and steer the driver by writing the latch and the busy mark in the context directly.
// Teardown waits for idle and then requires that no pool memory is left under the driver's tag.
class RegisterAccessTest : public ::testing::Test {
protected:
    RegisterAccessTest() : bench_(sizeof(MinidriverContext))
    {
        ctx_ = bench_.extension.Minidriver();
        bench_.host.SetTraceHook([this](const usbsim::TraceEvent& e) {
            if (e.kind == usbsim::TraceEvent::Kind::Submit) submitted_.fetch_add(1);
        });
    }
    ~RegisterAccessTest() override
    {
        // Idle has to come first, because work still running could hold allocations that the next
        // check would report as left over.
        EXPECT_TRUE(platform::kernel::WaitForIdle());
        EXPECT_TRUE(platform::pool::Outstanding(LUMACAP_POOL_TAG).empty());
    }

    RegisterFileBench bench_;
    MinidriverContext* ctx_ = nullptr;
    // Atomic because some tests make their accesses from other threads while the test body reads
    // the count.
    std::atomic<int> submitted_{0};
};

TEST_F(RegisterAccessTest, LibraryWritersSendTheirVendorRequests)
{
    ImageLibraryDevice* device = PrepareImageLibraryDevice(ctx_);
    ASSERT_EQ(MinidriverContextFromLibrary(device), ctx_);
    ASSERT_NE(device->Writers, nullptr);

    EXPECT_EQ(device->Writers->WriteSensorRegister(device, 0xBA, 0x09, 0x1234), STATUS_SUCCESS);
    EXPECT_EQ(device->Writers->WriteAsicRegister(device, 0x8000, 0x20), STATUS_SUCCESS);

    const std::vector<VendorAccess> log = bench_.model.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].bRequest, 4);
    EXPECT_EQ(log[0].wValue, 0x17);
    // The register number sits in the high byte of wIndex and 0xBA in the low byte, so 0x09 and
    // 0xBA give 0x09BA. The 16-bit value travels high byte first, 0x1234 as 12 34.
    EXPECT_EQ(log[0].wIndex, 0x09BA);
    EXPECT_FALSE(log[0].in);
    EXPECT_EQ(log[0].data, (std::vector<uint8_t>{0x12, 0x34}));
    EXPECT_EQ(log[1].bRequest, 4);
    EXPECT_EQ(log[1].wValue, 0x13);
    EXPECT_EQ(log[1].wIndex, 0x8000);
    EXPECT_FALSE(log[1].in);
    EXPECT_EQ(log[1].data, (std::vector<uint8_t>{0x20}));
    EXPECT_EQ(bench_.model.Sensor(0x09), 0x1234);
    EXPECT_EQ(bench_.model.Asic(0x8000), 0x20);
}

TEST_F(RegisterAccessTest, ReadsAndWritesAsicRegistersAndEepromBytes)
{
    bench_.model.SetAsic(0x8140, 0x40);
    UCHAR value = 0;
    ASSERT_EQ(ReadAsicRegister(ctx_, 0x8140, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x40);
    EXPECT_TRUE(bench_.model.Log().back().in);

    UCHAR bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(RegisterAccess(ctx_, TRUE, CameraCommandWriteEeprom, 8, 0x10, bytes), STATUS_SUCCESS);
    // Starts zeroed, so a match with 1 to 8 can only come from bytes the read delivered.
    UCHAR back[8] = {};
    ASSERT_EQ(RegisterAccess(ctx_, FALSE, CameraCommandReadEeprom, 8, 0x10, back), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(back, back + 8), std::vector<UCHAR>(bytes, bytes + 8));

    // A failed read leaves the caller's byte alone; the device stays present.
    bench_.model.SetFault([](const usbsim::SetupPacket&) {
        return std::optional<usbsim::TransferOutcome>(
            usbsim::TransferOutcome{usbsim::kUsbdStallPid, 0, false});
    });
    // 0x77 differs from the register's 0x40 and from 0, so both a late copy and a clearing of the
    // caller's byte would show.
    value = 0x77;
    EXPECT_FALSE(NT_SUCCESS(ReadAsicRegister(ctx_, 0x8140, &value)));
    EXPECT_EQ(value, 0x77);
    // DevicePresent answers false while requests stall, yet the latch stays 0. The answer
    // therefore recovers as soon as the fault is lifted, which a set latch would prevent.
    EXPECT_FALSE(DevicePresent(ctx_));
    EXPECT_EQ(ctx_->DeviceGone, 0);
    bench_.model.SetFault(nullptr);
    EXPECT_TRUE(DevicePresent(ctx_));
}

TEST_F(RegisterAccessTest, ShortReadDoesNotHandBackPoolBytes)
{
    // The device answers the read with no data at all.
    bench_.model.SetFault(
        [](const usbsim::SetupPacket& s) -> std::optional<usbsim::TransferOutcome> {
            // Reports success with a length of 2 although 8 bytes are asked for; requests with
            // another command get no fault.
            if (s.wValue == 0x12) return usbsim::TransferOutcome{usbsim::kUsbdSuccess, 2, false};
            return std::nullopt;
        });
    UCHAR back[8];
    // The 0xEE fill tells bytes that were cleared from bytes that were never written: the tail
    // must come back as 0, so leaving the caller's buffer untouched fails as well.
    std::fill(std::begin(back), std::end(back), 0xEE);
    ASSERT_EQ(RegisterAccess(ctx_, FALSE, CameraCommandReadEeprom, 8, 0, back), STATUS_SUCCESS);
    for (int i = 2; i < 8; ++i) EXPECT_EQ(back[i], 0) << "byte " << i;
}

TEST_F(RegisterAccessTest, VanishedDeviceLatchesAndLaterAccessesSendNothing)
{
    UCHAR value = 0;
    ASSERT_EQ(WriteAsicRegister(ctx_, 0x8000, 1), STATUS_SUCCESS);
    EXPECT_EQ(submitted_.load(), 1);

    bench_.host.Remove();
    const NTSTATUS first = ReadAsicRegister(ctx_, 0x8000, &value);
    // The access that discovers the removal may report either status; once the latch is set, the
    // later ones must give exactly STATUS_DEVICE_NOT_CONNECTED.
    EXPECT_TRUE(first == STATUS_DEVICE_NOT_CONNECTED || first == STATUS_DEVICE_REMOVED)
        << std::hex << first;
    EXPECT_EQ(ctx_->DeviceGone, 1);
    // Taken after the failing read, since that read may itself have been submitted before the loss
    // was noticed.
    const int sent = submitted_.load();

    EXPECT_EQ(WriteAsicRegister(ctx_, 0x8000, 2), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(ReadAsicRegister(ctx_, 0x8000, &value), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(DevicePresent(ctx_));
    EXPECT_EQ(submitted_.load(), sent) << "nothing reaches the bus once the device is gone";
}

TEST_F(RegisterAccessTest, OnlyVanishingStatusesSetTheLatch)
{
    struct Case {
        USBD_STATUS usbd;
        bool latches;
    };
    for (Case c :
         {Case{USBD_STATUS_STALL_PID, false}, Case{USBD_STATUS_CRC, false},
          Case{USBD_STATUS_DEVICE_GONE,
               usbsim::NtStatusFromUsbd(USBD_STATUS_DEVICE_GONE) == STATUS_DEVICE_REMOVED ||
                   usbsim::NtStatusFromUsbd(USBD_STATUS_DEVICE_GONE) ==
                       STATUS_DEVICE_NOT_CONNECTED}}) {
        // Cleared for each case, because a latch left set would make the access return early
        // without ever meeting the filter's status.
        ctx_->DeviceGone = 0;
        bench_.host.SetSubmitFilter([&](const URB&) { return std::optional<USBD_STATUS>(c.usbd); });
        UCHAR value = 0;
        EXPECT_FALSE(NT_SUCCESS(ReadAsicRegister(ctx_, 0x8000, &value)));
        // For USBD_STATUS_DEVICE_GONE the expectation follows the status mapping: the latch is due
        // only if the code maps to one of the two vanished-device statuses.
        EXPECT_EQ(ctx_->DeviceGone, c.latches ? 1 : 0) << std::hex << c.usbd;
    }
    bench_.host.SetSubmitFilter(nullptr);
}

TEST_F(RegisterAccessTest, InProgressMarkHoldsBackTheNextAccess)
{
    platform::clock::ScopedSpeed fast(200.0);
    // Set by hand, so the write below finds the mark taken without a second real access having to
    // be timed against it.
    InterlockedExchange(&ctx_->RegisterAccessBusy, 1);  // another access is in progress
    std::atomic<bool> done{false};
    std::thread other([&] {
        EXPECT_EQ(WriteAsicRegister(ctx_, 0x0100, 0x55), STATUS_SUCCESS);
        done = true;
    });

    // 100 ms of clock time: twenty polls, none of which may get through.
    platform::clock::SleepFor(100 * platform::clock::kTicksPerMillisecond);
    EXPECT_FALSE(done.load());
    // The wait happens before submission: a write that reached the bus and only then blocked would
    // count 1 here.
    EXPECT_EQ(submitted_.load(), 0);

    // The mark must be released before the join, since the writer is still held back by it.
    InterlockedExchange(&ctx_->RegisterAccessBusy, 0);
    other.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(bench_.model.Asic(0x0100), 0x55);
    EXPECT_EQ(ctx_->RegisterAccessBusy, 0) << "released after the access";
}

TEST_F(RegisterAccessTest, ConcurrentAccessesAreSerialisedAndAllArrive)
{
    constexpr int kThreads = 4;
    constexpr int kWrites = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread has its own register, 0x200 to 0x203, and writes 0 to 24 in order. Whatever
        // the interleaving between threads, each register must end at 24 and the log must hold 4 *
        // 25 = 100 requests; a lost write shortens the log even if the final values are right.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kWrites; ++i) {
                EXPECT_EQ(
                    WriteAsicRegister(ctx_, static_cast<USHORT>(0x200 + t), static_cast<UCHAR>(i)),
                    STATUS_SUCCESS);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(bench_.model.Log().size(), size_t{kThreads * kWrites});
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(bench_.model.Asic(static_cast<uint16_t>(0x200 + t)), kWrites - 1);
}

}  // namespace
}  // namespace lumacap::test
