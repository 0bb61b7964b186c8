// A small USB device model and an IRP fixture for the host controller tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/kernel/kernel.h"
#include "platform/usb/hostcontroller.h"

namespace usbtest {

using usbsim::BusSpeed;
using usbsim::SetupPacket;
using usbsim::TransferOutcome;
using usbsim::UsbdStatus;

// Interface 0: alternate settings 0..3 with an isochronous IN pipe 0x81
// (0, 512, 1024 and, at high speed, 3 x 1024 bytes per microframe), a bulk IN
// pipe 0x82, a bulk OUT pipe 0x02 and an interrupt IN pipe 0x83 (8 bytes).
// Interface 1: one setting without endpoints.
inline std::vector<uint8_t> CameraConfiguration(BusSpeed speed)
{
    // These are the largest bulk packets USB allows at each speed, 512 bytes at high speed and 64
    // at full speed.
    const uint16_t bulk = speed == BusSpeed::High ? 512 : 64;
    // The last high-speed entry packs two values: bits 11 and 12 hold the additional transactions
    // per microframe, the low 11 bits the packet size. (2 << 11) | 1024 is 0x1400, meaning three
    // transactions of 1024 bytes.
    const uint16_t isoSizes[4] = {
        0, 512, 1023, static_cast<uint16_t>(speed == BusSpeed::High ? (2 << 11) | 1024 : 1023)};
    // Bytes 2 and 3, the total length, stay zero until all descriptors are appended.
    std::vector<uint8_t> d = {9, 2, 0, 0, 2, 1, 0, 0x80, 250};
    // Appends one 7-byte endpoint descriptor. The size goes in low byte first, so 0x1400 is stored
    // as 0x00, 0x14.
    auto ep = [&](uint8_t address, uint8_t attributes, uint16_t size, uint8_t interval) {
        d.insert(d.end(), {7, 5, address, attributes, static_cast<uint8_t>(size & 0xFF),
                           static_cast<uint8_t>(size >> 8), interval});
    };
    // Each setting takes 9 + 4 x 7 = 37 bytes. Tests compute descriptor offsets from this, so
    // another endpoint or a longer descriptor moves everything behind it.
    for (uint8_t alt = 0; alt < 4; ++alt) {
        d.insert(d.end(), {9, 4, 0, alt, 4, 0xFF, 0, 0, 0});
        ep(0x81, 1, isoSizes[alt], 1);
        ep(0x82, 2, bulk, 0);
        ep(0x02, 2, bulk, 0);
        ep(0x83, 3, 8, 4);
    }
    d.insert(d.end(), {9, 4, 1, 0, 0, 0xFF, 0, 0, 0});
    // The total is 9 + 4 x 37 + 9 = 166 bytes, stored as 0xA6, 0x00. A parser bounded by this
    // field would miss whatever is appended after this point.
    d[2] = static_cast<uint8_t>(d.size() & 0xFF);
    d[3] = static_cast<uint8_t>(d.size() >> 8);
    return d;
}

// A scripted device: the host controller calls the overrides, which record their arguments and
// answer from the public fields a test fills in. Most callbacks run under mu, so a test touching
// the same containers while requests are in flight has to take it too.
class TestModel : public usbsim::DeviceModel {
public:
    explicit TestModel(BusSpeed speed) : speed_(speed) {}

    BusSpeed Speed() const override { return speed_; }
    std::vector<uint8_t> DeviceDescriptor() const override
    {
        return {18,   1,    0x00, 0x02, 0xFF, 0xFF, 0xFF, 64, 0x34,
                0x12, 0x78, 0x56, 0x01, 0x00, 1,    2,    0,  1};
    }
    std::vector<uint8_t> ConfigurationDescriptor() const override
    {
        return CameraConfiguration(speed_);
    }

    // Models a register file behind request 4: wIndex is the first register and wLength the number
    // of consecutive ones. The setup packet is recorded before any decision, so stalled and
    // pending requests show up in setups as well.
    TransferOutcome Control(const SetupPacket& setup, uint8_t* data) override
    {
        std::lock_guard<std::mutex> lk(mu);
        setups.push_back(setup);
        // The third member set to true leaves the request pending instead of completing it.
        if (controlNeverCompletes) return {usbsim::kUsbdSuccess, 0, true};
        if (setup.bRequest != 4) return {usbsim::kUsbdStallPid, 0, false};
        // Bit 7 of bmRequestType gives the direction; set means device to host.
        if (setup.bmRequestType & 0x80) {
            // Reads answer with the register's bytes; unknown registers read 0xEE.
            for (uint16_t i = 0; i < setup.wLength; ++i) {
                // The cast wraps the register number at 16 bits: wIndex 0xFFFF with i = 1 reads
                // register 0.
                auto it = registers.find(static_cast<uint16_t>(setup.wIndex + i));
                data[i] = it == registers.end() ? 0xEE : it->second;
            }
            // A nonzero controlReplyLength changes only the reported length; the loop above has
            // still filled wLength bytes. Zero means the full length is reported.
            return {usbsim::kUsbdSuccess, controlReplyLength ? controlReplyLength : setup.wLength,
                    false};
        }
        for (uint16_t i = 0; i < setup.wLength; ++i)
            registers[static_cast<uint16_t>(setup.wIndex + i)] = data[i];
        return {usbsim::kUsbdSuccess, setup.wLength, false};
    }

    void SetConfiguration(uint8_t value) override
    {
        std::lock_guard<std::mutex> lk(mu);
        configurations.push_back(value);
    }
    UsbdStatus SetInterface(uint8_t number, uint8_t alt) override
    {
        std::lock_guard<std::mutex> lk(mu);
        // Any interface and setting is accepted and recorded; checking them is left to the test.
        interfaces.push_back({number, alt});
        return usbsim::kUsbdSuccess;
    }

    // Packet bytes: the (micro)frame number (4 bytes, little endian), then
    // the endpoint address repeated; `isoLength` bytes at most.
    TransferOutcome IsochronousIn(uint8_t endpoint, uint64_t frame, uint8_t* buffer,
                                  uint32_t maxLength) override
    {
        std::lock_guard<std::mutex> lk(mu);
        // Recorded before the pending check, so frames that never complete are listed too.
        isoFrames.push_back(frame);
        maxLengths.push_back(maxLength);
        if (isoNeverCompletes) return {usbsim::kUsbdSuccess, 0, true};
        // With isoLength 100, a 512-byte packet gets 100 bytes and a packet of size 0 gets none.
        uint32_t n = std::min(isoLength, maxLength);
        // Frame 0x0102 on pipe 0x81 gives 02 01 00 00 81 81 and so on, which lets a test tell
        // which frame filled a packet. Only the low 32 bits of the frame number fit.
        for (uint32_t i = 0; i < n; ++i)
            buffer[i] = i < 4 ? static_cast<uint8_t>(frame >> (8 * i)) : endpoint;
        // An entry in isoStatus changes the status for that one frame number; the bytes are still
        // written and counted.
        auto st = isoStatus.find(frame);
        return {st == isoStatus.end() ? usbsim::kUsbdSuccess : st->second, n, false};
    }

    // One queued reply answers one IN request on its endpoint, in queue order.
    struct BulkReply {
        std::vector<uint8_t> data;
        UsbdStatus status = usbsim::kUsbdSuccess;
    };
    TransferOutcome BulkOrInterrupt(uint8_t endpoint, uint8_t* buffer, uint32_t length) override
    {
        std::lock_guard<std::mutex> lk(mu);
        // Bit 7 clear means an OUT endpoint. Data from all OUT transfers is joined in outData, so
        // transfer boundaries and endpoint numbers are not kept.
        if (!(endpoint & 0x80)) {
            outData.insert(outData.end(), buffer, buffer + length);
            return {usbsim::kUsbdSuccess, length, false};
        }
        auto& q = bulkReplies[endpoint];
        if (q.empty()) return {usbsim::kUsbdSuccess, 0, true};  // no data yet
        // Copied before the pop, which destroys the queued element.
        BulkReply r = q.front();
        q.pop_front();
        // A reply longer than the request is cut and its rest is lost: 100 queued bytes read with
        // a 64-byte request deliver 64, and the next request gets the next reply.
        uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(r.data.size()), length);
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (n > 0) std::memcpy(buffer, r.data.data(), n);
        return {r.status, n, false};
    }

    void PipeAborted(uint8_t endpoint) override
    {
        std::lock_guard<std::mutex> lk(mu);
        aborted.push_back(endpoint);
    }
    void PipeReset(uint8_t endpoint) override
    {
        std::lock_guard<std::mutex> lk(mu);
        reset.push_back(endpoint);
    }
    // Counted without mu, which is why portResets is atomic.
    void PortReset() override { portResets++; }
    void Attach(usbsim::DevicePort* p) override { port = p; }

    std::mutex mu;
    BusSpeed speed_;
    usbsim::DevicePort* port = nullptr;
    bool controlNeverCompletes = false;
    uint32_t controlReplyLength = 0;
    bool isoNeverCompletes = false;
    uint32_t isoLength = 100;
    std::map<uint64_t, UsbdStatus> isoStatus;
    std::map<uint16_t, uint8_t> registers;
    std::map<uint8_t, std::deque<BulkReply>> bulkReplies;
    std::vector<uint8_t> outData;
    std::vector<SetupPacket> setups;
    std::vector<uint8_t> configurations;
    std::vector<std::pair<uint8_t, uint8_t>> interfaces;
    std::vector<uint64_t> isoFrames;
    std::vector<uint32_t> maxLengths;
    std::vector<uint8_t> aborted, reset;
    std::atomic<int> portResets{0};
};

// What the completion routine saw.
struct Completion {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    NTSTATUS status = 0;
    KIRQL irql = 0;
    std::thread::id thread;
    platform::clock::Ticks time = 0;
    int order = 0;

    // The predicate covers a completion that arrived before the wait began, as well as spurious
    // wakeups. Returns false if nothing completed within `ms` milliseconds.
    bool Wait(int ms = 5000)
    {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return done; });
    }
};

// Shared by all requests of the process and never reset, so only comparisons between two `order`
// values mean something. The first completion gets 1, which leaves 0 for "not completed yet".
inline std::atomic<int> g_completionOrder{0};

// Runs in whatever context completes the IRP. Everything is stored before `done` is set, all under
// the lock, so a thread returning from a successful Wait sees the full record.
inline NTSTATUS RecordCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* c = static_cast<Completion*>(context);
    std::lock_guard<std::mutex> lk(c->m);
    c->status = irp->IoStatus.Status;
    c->irql = KeGetCurrentIrql();
    c->thread = std::this_thread::get_id();
    c->time = platform::clock::Now();
    c->order = ++g_completionOrder;
    c->done = true;
    // Notifying with the lock held keeps a waiter from returning, and perhaps destroying the
    // condition variable, before the call is over.
    c->cv.notify_all();
    // Stops the I/O manager from processing the IRP further, so it stays allocated for Sent to
    // free.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// One IRP in flight to the lower device, freed at destruction.
struct Sent {
    PIRP irp = nullptr;
    NTSTATUS returned = 0;
    // Held on the heap because the IRP keeps this address as its completion context, and the
    // address must not depend on where the Sent object lives.
    std::unique_ptr<Completion> completion = std::make_unique<Completion>();
    Sent() = default;
    Sent(Sent&&) = default;
    ~Sent()
    {
        if (irp != nullptr) {
            // The lower device may still be working on the IRP, so the completion is awaited
            // before the free.
            completion->Wait();
            IoFreeIrp(irp);
        }
    }
};

// Owns a zeroed URB buffer of any size.
struct UrbBuffer {
    std::vector<uint64_t> storage;
    // Whole 64-bit words keep the URB's pointers aligned. The size is rounded up and one word is
    // added: 100 bytes become 14 words, or 112 bytes.
    explicit UrbBuffer(size_t bytes) : storage((bytes + 7) / 8 + 1, 0) {}
    PURB get() { return reinterpret_cast<PURB>(storage.data()); }
};

// Start comes first in a test, then Configure, which fills configHandle and iface. SelectAlt and
// PipeOf work from those two, so they need a Configure that succeeded.
class HostFixture : public ::testing::Test {
protected:
    void Start(BusSpeed speed, usbsim::HostControllerOptions options = {})
    {
        model = std::make_unique<TestModel>(speed);
        // The controller is built on a reference to the model, so the model has to exist first and
        // go last; TearDown keeps that order.
        host = std::make_unique<usbsim::HostController>(*model, options);
        lower = host->LowerDevice();
    }
    void TearDown() override
    {
        host.reset();
        model.reset();
    }

    // Builds and sends one internal device control request. When `type3` is given, `argument1` is
    // ignored.
    Sent Internal(ULONG code, PVOID argument1, PVOID type3 = nullptr, ULONG inputLength = 0)
    {
        Sent s;
        s.irp = IoAllocateIrp(lower->StackSize, FALSE);
        // The next stack location is the one the lower driver will see as its own, so it must be
        // filled before IoCallDriver.
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(s.irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = code;
        if (type3 != nullptr) {
            next->Parameters.DeviceIoControl.Type3InputBuffer = type3;
            next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
        } else {
            next->Parameters.Others.Argument1 = argument1;
        }
        // The three TRUE values ask for the routine on success, error and cancellation, so Wait
        // ends for each outcome. It is set before the call because the request may complete inside
        // IoCallDriver.
        IoSetCompletionRoutine(s.irp, RecordCompletion, s.completion.get(), TRUE, TRUE, TRUE);
        s.returned = IoCallDriver(lower, s.irp);
        return s;
    }
    // The URB is passed by pointer and must stay alive until the request has completed.
    Sent Submit(PURB urb) { return Internal(IOCTL_INTERNAL_USB_SUBMIT_URB, urb); }
    // Submits and waits for the completion; returns the IRP's status.
    NTSTATUS SubmitWait(PURB urb)
    {
        Sent s = Submit(urb);
        EXPECT_TRUE(s.completion->Wait());
        return s.completion->status;
    }

    // Selects the configuration with every interface at setting 0 and keeps
    // interface 0's pipe information.
    void Configure()
    {
        config = model->ConfigurationDescriptor();
        auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
        // Two interfaces and a zeroed third entry, which ends the list for the request builder.
        USBD_INTERFACE_LIST_ENTRY list[3] = {};
        for (LONG i = 0; i < 2; ++i)
            list[i].InterfaceDescriptor =
                USBD_ParseConfigurationDescriptorEx(c, c, i, -1, -1, -1, -1);
        PURB urb = USBD_CreateConfigurationRequestEx(c, list);
        ASSERT_NE(urb, nullptr);
        // Replaces the default the builder put there, and has to happen before the URB is
        // submitted.
        list[0].Interface->Pipes[0].MaximumTransferSize = 0x18000;
        ASSERT_EQ(SubmitWait(urb), STATUS_SUCCESS);
        configHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        // The interface information lies inside the URB, so it is copied before the URB is freed.
        CopyInterface(list[0].Interface);
        ExFreePoolWithTag(urb, USBD_REQUEST_POOL_TAG);
    }
    void CopyInterface(PUSBD_INTERFACE_INFORMATION info)
    {
        // Length covers the header and all pipe entries, so the copy includes every pipe handle.
        iface.assign(reinterpret_cast<uint8_t*>(info),
                     reinterpret_cast<uint8_t*>(info) + info->Length);
    }
    PUSBD_INTERFACE_INFORMATION Interface()
    {
        return reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(iface.data());
    }
    USBD_PIPE_HANDLE PipeOf(UCHAR endpoint)
    {
        // Pipes is declared as a short array with further entries behind it, hence the pointer
        // arithmetic. An endpoint absent from the current setting gives nullptr.
        for (ULONG j = 0; j < Interface()->NumberOfPipes; ++j)
            if ((&Interface()->Pipes[0] + j)->EndpointAddress == endpoint)
                return (&Interface()->Pipes[0] + j)->PipeHandle;
        return nullptr;
    }

    // SELECT_INTERFACE of interface 0 at `alt`; keeps the new information on success.
    NTSTATUS SelectAlt(UCHAR alt, USBD_STATUS* usbd = nullptr)
    {
        // The pipe count comes from the current setting. It suits the new one because all settings
        // of interface 0 have four pipes, which makes the request 56 + 24 x 4 = 152 bytes.
        ULONG pipes = Interface()->NumberOfPipes;
        UrbBuffer buf(GET_SELECT_INTERFACE_REQUEST_SIZE(pipes));
        PURB urb = buf.get();
        // The old information goes in first, so that the builder can then put the requested
        // setting over it.
        std::memcpy(&urb->UrbSelectInterface.Interface, iface.data(), iface.size());
        UsbBuildSelectInterfaceRequest(
            urb, static_cast<USHORT>(GET_SELECT_INTERFACE_REQUEST_SIZE(pipes)), configHandle, 0,
            alt);
        NTSTATUS status = SubmitWait(urb);
        if (usbd != nullptr) *usbd = urb->UrbHeader.Status;
        // After a failure the previous information stays, and PipeOf goes on returning the earlier
        // handles.
        if (NT_SUCCESS(status)) CopyInterface(&urb->UrbSelectInterface.Interface);
        return status;
    }

    ULONG FrameNumber()
    {
        // The URB can live on the stack because SubmitWait waits for the completion before
        // returning.
        _URB_GET_CURRENT_FRAME_NUMBER f{};
        f.Hdr.Length = sizeof(f);
        f.Hdr.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
        EXPECT_EQ(SubmitWait(reinterpret_cast<PURB>(&f)), STATUS_SUCCESS);
        return f.FrameNumber;
    }

    NTSTATUS PipeRequest(USHORT function, USBD_PIPE_HANDLE pipe)
    {
        _URB_PIPE_REQUEST p{};
        p.Hdr.Length = sizeof(p);
        p.Hdr.Function = function;
        p.PipeHandle = pipe;
        return SubmitWait(reinterpret_cast<PURB>(&p));
    }

    std::unique_ptr<TestModel> model;
    std::unique_ptr<usbsim::HostController> host;
    PDEVICE_OBJECT lower = nullptr;
    std::vector<uint8_t> config;
    std::vector<uint8_t> iface;
    USBD_CONFIGURATION_HANDLE configHandle = nullptr;
};

// An isochronous request of `packets` packets of `packetSize` bytes.
struct IsoTransfer {
    UrbBuffer urb;
    std::vector<uint8_t> data;
    // The 0xCC fill shows which bytes the transfer left alone: a 100-byte packet in a 512-byte
    // slot leaves 412 of them.
    IsoTransfer(USBD_PIPE_HANDLE pipe, ULONG packets, ULONG packetSize, bool asap, ULONG startFrame)
        : urb(GET_ISO_URB_SIZE(packets)), data(packets * packetSize, 0xCC)
    {
        auto& t = urb.get()->UrbIsochronousTransfer;
        // Length is a 16-bit field: 256 packets need 152 + 12 x 256 = 3224 bytes, and beyond 5448
        // packets the value no longer fits.
        t.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(packets));
        t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        t.PipeHandle = pipe;
        t.TransferFlags = USBD_TRANSFER_DIRECTION_IN | (asap ? USBD_START_ISO_TRANSFER_ASAP : 0);
        t.TransferBufferLength = static_cast<ULONG>(data.size());
        t.TransferBuffer = data.data();
        t.NumberOfPackets = packets;
        t.StartFrame = startFrame;
        // Packets get evenly spaced slots; with 512-byte packets, packet 2 starts at offset 1024.
        // Their other fields stay zero from the buffer.
        for (ULONG i = 0; i < packets; ++i) Packet(i).Offset = i * packetSize;
    }
    _URB_ISOCH_TRANSFER& T() { return urb.get()->UrbIsochronousTransfer; }
    USBD_ISO_PACKET_DESCRIPTOR& Packet(ULONG i) { return *(&T().IsoPacket[0] + i); }
};

}  // namespace usbtest
