// The bulk and interrupt entries of the camera service interface, queried
// and called as another driver of the device stack would, on a device model
// whose bulk and interrupt endpoints answer what a test queues: chunking and
// the bounce buffer, short transfers, failures, cancellation (with the
// deferral across an alternate-setting change) and the hand-over of a failed
// transfer to a waiting canceller.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/classlayer/servicetransfers.h"
#include "emulator/camera.h"
#include "tests/driver/classlayer/adapterfixture.h"
#include "tests/driver/classlayer/shapeddevice.h"

namespace lumacap::test {
namespace {

// Bit 0x80 of an endpoint address marks the IN direction and the low four bits hold the endpoint
// number, so 0x82 is IN endpoint 2.
constexpr uint8_t kBulk64 = 0x82;     // pipe 1: bulk IN, 64-byte packets
constexpr uint8_t kInterrupt = 0x83;  // pipe 2: interrupt IN, 8-byte packets
constexpr uint8_t kBulk8 = 0x84;      // pipe 3: bulk IN, 8-byte packets
// Pipe indexes follow the order of the endpoints in the ServiceDevice constructor, where the
// isochronous endpoint comes first and takes pipe 0.
constexpr ULONG kBulk64Pipe = 1, kInterruptPipe = 2, kBulk8Pipe = 3;

// Bulk and interrupt IN endpoints that send what the test queued: each
// queued block is sent in as many transfers as it takes, a transfer ending
// short at the block's end; a queued failure stalls one transfer; with
// nothing queued a transfer stays pending (NAK).
class ServiceDevice : public ShapedDevice {
public:
    ServiceDevice()
        : ShapedDevice({{IsoIn(1), {kBulk64, 2, 64}, {kInterrupt, 3, 8}, {kBulk8, 2, 8}}})
    {
    }
    // The port is needed to announce new data, so the device has to be plugged in before a test
    // calls Send or Fail.
    void Attach(usbsim::DevicePort* port) override { port_ = port; }

    void Send(uint8_t endpoint, std::vector<uint8_t> bytes)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The mask drops the direction bit, so 0x84 uses queue 4, the same one BulkOrInterrupt
            // looks in.
            queued_[endpoint & 0x0F].push_back({std::move(bytes), false});
        }
        // Announced after the lock is released: if the host controller answers by calling
        // BulkOrInterrupt on this thread, that takes the same non-recursive mutex and would
        // deadlock.
        port_->EndpointReady(endpoint);
    }
    void Fail(uint8_t endpoint)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queued_[endpoint & 0x0F].push_back({{}, true});
        }
        port_->EndpointReady(endpoint);
    }

    usbsim::TransferOutcome BulkOrInterrupt(uint8_t endpoint, uint8_t* buffer,
                                            uint32_t length) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& queue = queued_[endpoint & 0x0F];
        // The third field is neverCompletes: the transfer is left pending until data arrives or it
        // is cancelled. Tests use this to keep a pipe busy.
        if (queue.empty()) return {usbsim::kUsbdSuccess, 0, true};
        Block& block = queue.front();
        // The failure is removed as it is delivered, so it stalls one transfer and the next one
        // sees whatever is queued behind it.
        if (block.fail) {
            queue.pop_front();
            return {usbsim::kUsbdStallPid, 0, false};
        }
        // For a 1000-byte block and transfers of 512, 384 and 64 bytes this gives 512, 384 and 64,
        // leaving 40 queued. For a 600-byte block the second transfer gets only 88 and ends short.
        const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(block.bytes.size()));
        std::copy(block.bytes.begin(), block.bytes.begin() + n, buffer);
        block.bytes.erase(block.bytes.begin(), block.bytes.begin() + n);
        // The block goes only once it is used up, and a transfer never runs on into the next
        // block, so block boundaries stay visible as short transfers.
        if (block.bytes.empty()) queue.pop_front();
        return {usbsim::kUsbdSuccess, n, false};
    }

private:
    struct Block {
        std::vector<uint8_t> bytes;
        bool fail;
    };
    usbsim::DevicePort* port_ = nullptr;
    std::mutex mutex_;
    std::deque<Block> queued_[16];
};

// The completions a service transfer reported.
struct Completions {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<NTSTATUS> statuses;

    // Static because the service interface takes a plain function pointer; the Completions object
    // travels as the context argument.
    static VOID Record(MinidriverContext*, PVOID context, NTSTATUS status)
    {
        auto* self = static_cast<Completions*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->statuses.push_back(status);
        // Notified with the lock held, so cv is no longer in use by the time the waiter can take
        // the mutex, return and let the object go out of scope.
        self->cv.notify_all();
    }
    // Waits (in real time, bounded only against a hang) for `count` calls.
    bool WaitFor(size_t count)
    {
        // The predicate is tested before the first sleep, so completions that arrived before the
        // call count too. The count is a running total, not the number of new calls.
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20),
                           [&] { return statuses.size() >= count; });
    }
    std::vector<NTSTATUS> Seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return statuses;
    }
};

std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    // Gives 1, 8, 15 and so on. Because 7 is odd, the values repeat only after 256 bytes, so data
    // shifted by less than that fails the comparison.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
    return v;
}

// Starts an adapter on a ServiceDevice and fetches the service interface the way a neighbouring
// driver would. The tests then call its entries directly.
class ServiceTransferTest : public AdapterTest {
protected:
    void SetUp() override
    {
        AdapterTest::SetUp();
        // One role for each of the device's four pipes, in pipe order. This and the transfer size
        // are set before Start.
        Config().pipeRoles = {0x0101, 0x0800, 0x0800, 0x0800};
        // Keeps chunks small enough for a 900-byte read to need several of them.
        Config().maximumTransferSize = 512;
        device_model_ = &Plug(std::make_unique<ServiceDevice>());
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        ASSERT_EQ(Query(&service_), STATUS_SUCCESS);
        ASSERT_NE(service_.PipeTransfer, nullptr);
    }
    void TearDown() override
    {
        // SetUp can stop at a failed assertion before there is a device. The device is stopped
        // before the base fixture takes its surroundings down.
        if (device_ != nullptr) {
            EXPECT_EQ(device_->Stop(), STATUS_SUCCESS);
        }
        AdapterTest::TearDown();
    }

    NTSTATUS Query(CameraServiceInterface* out) { return QueryService(StreamClass(), out); }

public:
    // IRP_MN_QUERY_INTERFACE to the top of the device's stack, as another
    // driver of the stack asks.
    static NTSTATUS QueryService(platform::streamclass::Device& device, CameraServiceInterface* out)
    {
        // This helper uses no fixture state and is public, because the still-button test runs on
        // AdapterTest and calls it too.
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PDEVICE_OBJECT top = device.ClassDeviceObject();
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &done, &iosb);
        if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MinorFunction = IRP_MN_QUERY_INTERFACE;
        next->Parameters.QueryInterface.InterfaceType = &CAMERA_SERVICE_INTERFACE_GUID;
        next->Parameters.QueryInterface.Size = CAMERA_SERVICE_INTERFACE_SIZE;
        next->Parameters.QueryInterface.Version = CAMERA_SERVICE_INTERFACE_VERSION;
        next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(out);
        next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
        if (IoCallDriver(top, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
        return iosb.Status;
    }

protected:
    // Lengths of the bulk/interrupt requests sent to `endpoint`, in order.
    std::vector<ULONG> Chunks(uint8_t endpoint)
    {
        // Read from the trace of submitted URBs, so these are the lengths the class layer asked
        // for, not the bytes the device sent.
        std::vector<ULONG> out;
        for (const usbsim::TraceEvent& e : Submitted(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)) {
            if (e.endpointAddress == endpoint) out.push_back(e.length);
        }
        return out;
    }

    bool PipeBusy(ULONG pipe)
    {
        PipeEntry* entry = &Class()->PipeTable[pipe];
        // Completions change the Active list on other threads, so it is only read under the pipe's
        // lock. The answer is a snapshot, and a test that expects a later change has to poll.
        KIRQL irql;
        KeAcquireSpinLock(&entry->Lock, &irql);
        const bool busy = !IsListEmpty(&entry->Active);
        KeReleaseSpinLock(&entry->Lock, irql);
        return busy;
    }

    ServiceDevice* device_model_ = nullptr;
    CameraServiceInterface service_{};
};

TEST_F(ServiceTransferTest, InReadsAreChunkedAndShortRestsGoThroughTheBounceBuffer)
{
    struct Case {
        const char* name;
        uint8_t endpoint;
        ULONG pipe;
        ULONG length;  // asked for
        size_t sent;   // bytes the device has
        // For 900 bytes with 64-byte packets, the first chunk is the 512 maximum. Of the remaining
        // 388, 384 are six whole packets, and the last 4 need a full 64-byte packet read into the
        // bounce buffer, from which only 4 are copied. A 5-byte read on 8-byte packets goes
        // entirely through the bounce buffer.
        std::vector<ULONG> chunks;
        size_t received;  // bytes the caller gets
    } cases[] = {
        {"5 bytes of an 8-byte packet", kBulk8, kBulk8Pipe, 5, 8, {8}, 5},
        {"900 bytes as 512 + 384 + a 64-byte bounce chunk",
         kBulk64,
         kBulk64Pipe,
         900,
         1000,
         {512, 384, 64},
         900},
        {"a short packet ends the read early", kBulk64, kBulk64Pipe, 900, 600, {512, 384}, 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Chunks looks at the whole trace, so requests from the previous case have to be
            // removed first.
            std::lock_guard<std::mutex> lock(traceMutex_);
            trace_.clear();
        }
        const std::vector<uint8_t> data = Pattern(c.sent);
        device_model_->Send(c.endpoint, data);
        // The 16 extra bytes are a guard zone: a bounce chunk written straight to the caller would
        // spill into it.
        std::vector<uint8_t> buffer(c.length + 16, 0xEE);
        Completions done;
        ASSERT_EQ(service_.PipeTransfer(Context(), c.pipe, buffer.data(), c.length,
                                        Completions::Record, &done),
                  STATUS_SUCCESS);
        ASSERT_TRUE(done.WaitFor(1));
        // A successful read is reported as STATUS_MORE_PROCESSING_REQUIRED, not STATUS_SUCCESS,
        // and once for the whole read rather than once per chunk.
        EXPECT_EQ(done.Seen(), std::vector<NTSTATUS>{STATUS_MORE_PROCESSING_REQUIRED});
        EXPECT_EQ(Chunks(c.endpoint), c.chunks);
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + c.received, buffer.begin()));
        for (size_t i = c.received; i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], 0xEE) << "written past the bytes received at " << i;
        }
        // Checked straight after the completion without polling, which requires that the transfer
        // leaves the pipe's list before its completion is called.
        EXPECT_FALSE(PipeBusy(c.pipe));
        // What the device had beyond the read stays for the next one.
        size_t taken = 0;
        // Only the second case has anything left: its chunks add up to 960 of 1000 bytes. The
        // others asked for at least as much as was sent.
        for (ULONG n : c.chunks) taken += n;
        if (c.sent > taken) {
            // Takes the 40 leftover bytes out of the device. The next case reads the same endpoint
            // and would otherwise receive them ahead of its own data.
            std::vector<uint8_t> rest(64);
            Completions next;
            ASSERT_EQ(service_.PipeTransfer(Context(), c.pipe, rest.data(), 64, Completions::Record,
                                            &next),
                      STATUS_SUCCESS);
            ASSERT_TRUE(next.WaitFor(1));
        }
    }
}

TEST_F(ServiceTransferTest, EntriesRefuseWhatTheyCannotStart)
{
    std::vector<uint8_t> buffer(64);
    Completions done;
    ASSERT_EQ(service_.EventPipeRead(Context(), kInterruptPipe, buffer.data(), 8,
                                     Completions::Record, &done, FALSE),
              STATUS_SUCCESS);  // stays pending: the pipe is busy
    // The calls are made while this array is initialised, in the order written, so the interrupt
    // pipe is still busy for all of them. The loop below only compares the results.
    struct Case {
        const char* name;
        NTSTATUS status;
        NTSTATUS expected;
    } cases[] = {
        {"busy pipe",
         service_.EventPipeRead(Context(), kInterruptPipe, buffer.data(), 8, Completions::Record,
                                &done, FALSE),
         STATUS_INVALID_PARAMETER},
        {"interrupt read on a bulk pipe",
         service_.EventPipeRead(Context(), kBulk8Pipe, buffer.data(), 8, nullptr, nullptr, FALSE),
         STATUS_INVALID_PARAMETER},
        {"bulk transfer on the interrupt pipe",
         service_.PipeTransfer(Context(), kInterruptPipe, buffer.data(), 8, nullptr, nullptr),
         STATUS_INVALID_PARAMETER},
        {"bulk transfer on the isochronous pipe",
         service_.PipeTransfer(Context(), 0, buffer.data(), 8, nullptr, nullptr),
         STATUS_INVALID_PARAMETER},
        {"no buffer", service_.PipeTransfer(Context(), kBulk8Pipe, nullptr, 8, nullptr, nullptr),
         STATUS_INVALID_PARAMETER},
        {"pipe index past the table",
         service_.PipeTransfer(Context(), 4, buffer.data(), 8, nullptr, nullptr),
         STATUS_INVALID_PARAMETER},
        {"cancel past the table", service_.CancelPipeTransfer(Context(), 4),
         STATUS_INVALID_PARAMETER},
        {"cancel on an idle pipe", service_.CancelPipeTransfer(Context(), kBulk8Pipe),
         STATUS_SUCCESS},
    };
    for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.name;
    // An interrupt read shorter than a packet.
    EXPECT_EQ(service_.CancelPipeTransfer(Context(), kInterruptPipe), STATUS_SUCCESS);
    // Two reads were given this object, but only the accepted one reports; a refused call never
    // runs its completion. The entry is already there when CancelPipeTransfer returns, so no wait
    // is needed.
    EXPECT_EQ(done.Seen(), std::vector<NTSTATUS>{STATUS_CANCELLED});
    // The cancel has freed the pipe, so the length is the only reason left to refuse: 7 bytes is
    // less than one 8-byte packet.
    EXPECT_EQ(service_.EventPipeRead(Context(), kInterruptPipe, buffer.data(), 7, nullptr, nullptr,
                                     FALSE),
              STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(PipeBusy(kInterruptPipe));
}

TEST_F(ServiceTransferTest, FailedTransferIsFreedWithoutItsCompletion)
{
    // Queued in advance, so the transfer stalls as soon as it is issued. PipeTransfer still
    // returns STATUS_SUCCESS, which says that the transfer was started and nothing about how it
    // ended.
    device_model_->Fail(kBulk8);
    std::vector<uint8_t> buffer(8);
    Completions done;
    ASSERT_EQ(
        service_.PipeTransfer(Context(), kBulk8Pipe, buffer.data(), 8, Completions::Record, &done),
        STATUS_SUCCESS);
    // The pipe is free again once the failed transfer is gone.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // With no completion to wait for, an empty pipe is the only sign that the failure has been
    // processed, hence the polling with a time limit.
    while (PipeBusy(kBulk8Pipe) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(PipeBusy(kBulk8Pipe));
    EXPECT_TRUE(done.Seen().empty()) << "no completion for a failed transfer";
}

TEST_F(ServiceTransferTest, FailureWhileACancellerWaitsHandsTheTransferOver)
{
    std::vector<uint8_t> buffer(8);
    Completions done;
    ASSERT_EQ(
        service_.PipeTransfer(Context(), kBulk8Pipe, buffer.data(), 8, Completions::Record, &done),
        STATUS_SUCCESS);
    // A canceller has marked the transfer (as CancelPipeTransfers does under
    // the pipe lock) when the device fails it with an error, not a cancel.
    PipeEntry* entry = &Class()->PipeTable[kBulk8Pipe];
    TransferContext* transfer;
    {
        KIRQL irql;
        KeAcquireSpinLock(&entry->Lock, &irql);
        // The device has nothing queued, so the transfer is still pending and on the list.
        ASSERT_FALSE(IsListEmpty(&entry->Active));
        transfer = CONTAINING_RECORD(entry->Active.Flink, TransferContext, Link);
        // The event is initialised before CancelWaiting is set, and both happen under the pipe
        // lock, so a completion that sees the flag finds an event it can signal.
        KeInitializeEvent(&transfer->CancelEvent, NotificationEvent, FALSE);
        transfer->CancelWaiting = 1;
        KeReleaseSpinLock(&entry->Lock, irql);
    }
    device_model_->Fail(kBulk8);
    LARGE_INTEGER timeout;
    // A negative timeout is relative and counted in 100 ns units, so this is 300 seconds. The
    // product, 3,000,000,000, doesn't fit in 32 bits, hence the LL.
    timeout.QuadPart = -300LL * 10000000;  // clock time; a hang, not a slow machine
    ASSERT_EQ(KeWaitForSingleObject(&transfer->CancelEvent, Executive, KernelMode, FALSE, &timeout),
              STATUS_SUCCESS)
        << "the completion signals the waiting canceller";
    // The transfer has left the pipe's list but has not been freed, unlike a failure with no
    // canceller waiting. That is why it can still be read below.
    EXPECT_FALSE(PipeBusy(kBulk8Pipe));
    EXPECT_TRUE(done.Seen().empty());
    ASSERT_NE(transfer->Release, nullptr);
    // Ownership passed with the signal, so the transfer has to be released here, once, and not
    // used afterwards.
    transfer->Release(transfer);  // the canceller owns it now
}

TEST_F(ServiceTransferTest, DeferredRepeatingInterruptReadIsReissuedWithItsLastChunkSize)
{
    std::vector<uint8_t> buffer(20);
    Completions done;
    ASSERT_EQ(service_.EventPipeRead(Context(), kInterruptPipe, buffer.data(), 20,
                                     Completions::Record, &done, TRUE),
              STATUS_SUCCESS);
    // A 20-byte read on 8-byte packets starts with 16 bytes, two whole packets; the other 4 would
    // need a chunk of their own.
    EXPECT_EQ(Chunks(kInterrupt), std::vector<ULONG>{16}) << "whole packets";

    // TRUE asks for deferral: the transfer is taken off the pipe but kept, without a completion,
    // until RestartDeferredTransfers issues it again.
    ASSERT_EQ(CancelAllPipeTransfers(Class(), TRUE), STATUS_SUCCESS);
    EXPECT_FALSE(PipeBusy(kInterruptPipe));
    EXPECT_TRUE(done.Seen().empty()) << "a deferred transfer is not completed";
    ASSERT_EQ(RestartDeferredTransfers(Class()), STATUS_SUCCESS);
    // The second request asks for 16 bytes again, neither the caller's full 20 nor the remaining
    // 4.
    EXPECT_EQ(Chunks(kInterrupt), (std::vector<ULONG>{16, 16}));
    EXPECT_TRUE(PipeBusy(kInterruptPipe));

    // It still repeats: one event, then the same read again.
    device_model_->Send(kInterrupt, {1, 2, 3});
    // Three bytes are less than the 16 asked for, so the short packet ends the read and one
    // completion is reported.
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_EQ(done.Seen(), std::vector<NTSTATUS>{STATUS_MORE_PROCESSING_REQUIRED});
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[2], 3);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The completion may be seen before the repeated read has been submitted, so the third request
    // is polled for.
    while (Chunks(kInterrupt).size() < 3 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(Chunks(kInterrupt), (std::vector<ULONG>{16, 16, 16}));

    // A repeating read goes on until it is cancelled, and the cancel adds one last completion with
    // STATUS_CANCELLED.
    EXPECT_EQ(service_.CancelPipeTransfer(Context(), kInterruptPipe), STATUS_SUCCESS);
    EXPECT_EQ(done.Seen(),
              (std::vector<NTSTATUS>{STATUS_MORE_PROCESSING_REQUIRED, STATUS_CANCELLED}));
    EXPECT_FALSE(PipeBusy(kInterruptPipe));
}

// The emulated camera reports still-button presses on its interrupt pipe; a
// repeating EventPipeRead there turns each into the still-button device event.
TEST_F(AdapterTest, StillButtonPressOnTheInterruptPipeReachesTheHostAsTheDeviceEvent)
{
    emulator::CameraOptions options;
    options.interruptButtonEvents = true;
    emulator::Camera& camera = Plug(std::make_unique<emulator::Camera>(options));
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    CameraServiceInterface service{};
    ASSERT_EQ(ServiceTransferTest::QueryService(StreamClass(), &service), STATUS_SUCCESS);
    platform::streamclass::EventPtr entry;
    // Enabled before the read is issued, so no press can arrive while nobody is listening for the
    // event.
    ASSERT_EQ(StreamClass().EnableEvent(KSEVENTSETID_VIDCAPTOSTI, KSEVENT_VIDCAPTOSTI_EXT_TRIGGER,
                                        &entry),
              STATUS_SUCCESS);

    const ULONG interruptPipe = 3;  // 0x84, 8-byte packets
    // The index belongs to the emulated camera's own endpoint order, not to ServiceDevice, so it
    // is verified before use.
    ASSERT_EQ(Class()->PipeTable[interruptPipe].Type, UsbdPipeTypeInterrupt);
    std::vector<uint8_t> report(8, 0);
    Completions done;
    ASSERT_EQ(service.EventPipeRead(Context(), interruptPipe, report.data(), 8, Completions::Record,
                                    &done, TRUE),
              STATUS_SUCCESS);
    EXPECT_EQ(entry->SignalCount(), 0u) << "no press yet";
    for (size_t press = 1; press <= 2; ++press) {
        camera.PressButton();
        // The count is cumulative, so the second round waits for two completions. Waiting for each
        // press before the next keeps every report tied to its own signal.
        ASSERT_TRUE(done.WaitFor(press));
        // An exact count straight after the completion requires the device event to be signalled
        // before the completion is called.
        EXPECT_EQ(entry->SignalCount(), press);
        EXPECT_EQ(report[0], 0x01);
    }
    EXPECT_EQ(service.CancelPipeTransfer(Context(), interruptPipe), STATUS_SUCCESS);
    EXPECT_EQ(done.Seen(),
              (std::vector<NTSTATUS>{STATUS_MORE_PROCESSING_REQUIRED,
                                     STATUS_MORE_PROCESSING_REQUIRED, STATUS_CANCELLED}));
    ASSERT_EQ(StreamClass().DisableEvent(entry), STATUS_SUCCESS);
    // Stopped explicitly, since this test does not use the ServiceTransferTest fixture whose
    // TearDown does it.
    EXPECT_EQ(device_->Stop(), STATUS_SUCCESS);
}

}  // namespace
}  // namespace lumacap::test
