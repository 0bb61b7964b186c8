// The pieces of the stack that exist, wired together the way the driver uses
// them: the emulated camera plugged into the USB host controller stand-in, a
// device extension laid out as the stream class driver allocates it (class
// record, then the MinidriverContext) whose lower device is the controller's
// device object, and the class layer's half of the packet walk around the
// minidriver's real ProcessUsbPacket.
//
// Every register access goes through the minidriver's register access and the
// class layer's synchronous request path, so the framing's deferred register
// kicks and the image library's writes really reach the camera's registers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "driver/minidriver/minidrivercontext.h"
#include "emulator/camera.h"
#include "emulator/codeimage.h"
#include "emulator/forwardingmodel.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/runtime.h"
#include "platform/usb/hostcontroller.h"
#include "platform/usb/usb.h"
#include "tests/driver/classlayer/registerfiledevice.h"

namespace systemtest {

using emulator::Camera;
using emulator::CameraOptions;
using usbsim::BusSpeed;

inline uint64_t IntervalsPerSecond(BusSpeed speed)
{
    return speed == BusSpeed::High ? 8000 : 1000;
}

// Frame period in bus intervals for clock divider d: 60 / (d + 2) frames per second.
inline double PeriodIntervals(BusSpeed speed, int divider)
{
    return double(IntervalsPerSecond(speed)) * (divider + 2) / 60.0;
}

inline CameraOptions CameraAt(BusSpeed speed, const char* scene = "natural")
{
    CameraOptions o;
    o.speed = speed;
    o.scene = scene;
    return o;
}

// ---------------------------------------------------------------------------
// A tap between the bus and the camera
// ---------------------------------------------------------------------------

// What one packet was, for checks that look at the stream as sent.
struct SentPacket {
    uint64_t interval;
    ULONG length;
    USBD_STATUS status;
};

// Forwards everything to the camera and records, in order, every video
// packet it answered and every frame it began to send (the camera's own copy
// of the frame, LastFrame), whichever thread asks: the test thread or the
// host controller's bus thread.
class StreamTap : public emulator::ForwardingModel {
public:
    explicit StreamTap(Camera& camera) : ForwardingModel(camera), camera_(camera) {}

    usbsim::TransferOutcome IsochronousIn(uint8_t endpoint, uint64_t interval, uint8_t* buffer,
                                          uint32_t maxLength) override
    {
        usbsim::TransferOutcome r = camera_.IsochronousIn(endpoint, interval, buffer, maxLength);
        if (endpoint != emulator::kVideoEndpoint) return r;
        const uint64_t started = camera_.Counters().framesStarted;
        std::lock_guard<std::mutex> lock(mutex_);
        packets_.push_back({interval, r.length, static_cast<USBD_STATUS>(r.status)});
        if (started != framesStarted_) {
            framesStarted_ = started;
            sentFrames_.push_back(camera_.LastFrame());
        }
        return r;
    }
    usbsim::TransferOutcome BulkOrInterrupt(uint8_t endpoint, uint8_t* buffer,
                                            uint32_t length) override
    {
        usbsim::TransferOutcome r = camera_.BulkOrInterrupt(endpoint, buffer, length);
        if (endpoint != emulator::kStatusEndpoint) return r;
        // Bulk video mode: the frames begun, as rendered (before any cut).
        const uint64_t started = camera_.Counters().framesStarted;
        std::lock_guard<std::mutex> lock(mutex_);
        if (started != framesStarted_) {
            framesStarted_ = started;
            sentFrames_.push_back(camera_.LastFrame());
        }
        return r;
    }

    std::vector<SentPacket> Packets() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return packets_;
    }
    std::vector<std::vector<uint8_t>> SentFrames() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sentFrames_;
    }
    // The frames begun so far, dropping the records (long runs).
    void Forget()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        packets_.clear();
        sentFrames_.clear();
    }

private:
    Camera& camera_;
    mutable std::mutex mutex_;  // guards the records below
    std::vector<SentPacket> packets_;
    std::vector<std::vector<uint8_t>> sentFrames_;
    uint64_t framesStarted_ = 0;
};

// ---------------------------------------------------------------------------
// The camera on the bus, and the driver's view of it
// ---------------------------------------------------------------------------

class CameraRig {
public:
    explicit CameraRig(const CameraOptions& options)
        : camera(options),
          tap(camera),
          host(tap),
          extension(host.LowerDevice(), sizeof(MinidriverContext))
    {
        ctx = extension.Minidriver();
        // As Initialize and format matching leave the framing.
        ctx->FramingState = Hunting;
        ctx->MaxRawFrameBytes = IMGLIB_RAW_BUFFER_SIZE;
    }

    ~CameraRig()
    {
        // The framing's work records point into the device extension.
        EXPECT_TRUE(platform::kernel::WaitForIdle());
        EXPECT_EQ(ctx->FramingWorkPending, 0);
    }

    CameraRig(const CameraRig&) = delete;
    CameraRig& operator=(const CameraRig&) = delete;

    // PASSIVE_LEVEL, through the register access of the minidriver.
    void Asic(USHORT reg, UCHAR value)
    {
        ASSERT_EQ(WriteAsicRegister(ctx, reg, value), STATUS_SUCCESS) << std::hex << reg;
    }
    void Sensor(UCHAR reg, USHORT value)
    {
        ImageLibraryDevice* device = PrepareImageLibraryDevice(ctx);
        ASSERT_EQ(device->Writers->WriteSensorRegister(device, SENSOR_BUS_ADDRESS, reg, value),
                  STATUS_SUCCESS)
            << std::hex << int(reg);
    }
    UCHAR ReadAsic(USHORT reg)
    {
        UCHAR value = 0xEE;
        EXPECT_EQ(ReadAsicRegister(ctx, reg, &value), STATUS_SUCCESS);
        return value;
    }

    // The code image download and start, in chunks of the largest size the
    // camera takes (as the driver's firmware download does).
    void StartFirmware()
    {
        std::vector<uint8_t> code = emulator::StandardCodeImage(camera.Speed() == BusSpeed::High);
        for (size_t off = 0; off < code.size(); off += emulator::kFirmwareChunkMax) {
            ULONG n = ULONG(std::min<size_t>(emulator::kFirmwareChunkMax, code.size() - off));
            ASSERT_EQ(RegisterAccess(ctx, TRUE, CameraCommandFirmwareChunk, n, USHORT(off),
                                     code.data() + off),
                      STATUS_SUCCESS);
        }
        UCHAR one = 1;
        ASSERT_EQ(RegisterAccess(ctx, TRUE, CameraCommandStartFirmware, 1, 0, &one),
                  STATUS_SUCCESS);
        ASSERT_TRUE(camera.FirmwareRunning());
    }

    // SELECT_CONFIGURATION (interface 0 at setting 0), then SELECT_INTERFACE
    // of `alt`, through the class layer's synchronous request path. Keeps the
    // video pipe's handle and sizes.
    void SelectSetting(UCHAR alt)
    {
        std::vector<uint8_t> bytes = camera.ConfigurationDescriptor();
        auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
        USBD_INTERFACE_LIST_ENTRY list[4] = {};
        for (LONG i = 0; i < c->bNumInterfaces && i < 3; ++i)
            list[i].InterfaceDescriptor =
                USBD_ParseConfigurationDescriptorEx(c, c, i, -1, -1, -1, -1);
        PURB urb = USBD_CreateConfigurationRequestEx(c, list);
        ASSERT_NE(urb, nullptr);
        ASSERT_EQ(SubmitRequestSync(extension.Class(), urb), STATUS_SUCCESS);
        PUSBD_INTERFACE_INFORMATION info = list[0].Interface;
        std::vector<uint8_t> iface(reinterpret_cast<uint8_t*>(info),
                                   reinterpret_cast<uint8_t*>(info) + info->Length);
        USBD_CONFIGURATION_HANDLE handle = urb->UrbSelectConfiguration.ConfigurationHandle;
        ExFreePoolWithTag(urb, USBD_REQUEST_POOL_TAG);

        const ULONG pipes =
            reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(iface.data())->NumberOfPipes;
        std::vector<uint64_t> storage(GET_SELECT_INTERFACE_REQUEST_SIZE(pipes) / 8 + 2, 0);
        PURB sel = reinterpret_cast<PURB>(storage.data());
        std::memcpy(&sel->UrbSelectInterface.Interface, iface.data(), iface.size());
        UsbBuildSelectInterfaceRequest(sel, USHORT(GET_SELECT_INTERFACE_REQUEST_SIZE(pipes)),
                                       handle, 0, alt);
        ASSERT_EQ(SubmitRequestSync(extension.Class(), sel), STATUS_SUCCESS);
        ASSERT_EQ(camera.AlternateSetting(), alt);
        const USBD_PIPE_INFORMATION& video = sel->UrbSelectInterface.Interface.Pipes[0];
        ASSERT_EQ(video.EndpointAddress, emulator::kVideoEndpoint);
        videoPipe = video.PipeHandle;
        maximumPacketSize = video.MaximumPacketSize;
        // Bytes per (micro)frame, additional transactions included, from the
        // endpoint descriptor of the chosen setting.
        PUSB_INTERFACE_DESCRIPTOR id =
            USBD_ParseConfigurationDescriptorEx(c, c, 0, alt, -1, -1, -1);
        ASSERT_NE(id, nullptr);
        auto* ep =
            reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(reinterpret_cast<PUCHAR>(id) + id->bLength);
        const ULONG field = ep->wMaxPacketSize;
        bytesPerInterval =
            (field & 0x7FF) * (camera.Speed() == BusSpeed::High ? 1 + ((field >> 11) & 3) : 1);
    }

    // Member order: the camera outlives the controller it is plugged into,
    // the controller outlives the device extension that sends to it.
    Camera camera;
    StreamTap tap;
    usbsim::HostController host;
    lumacap::test::TestDeviceExtension extension;
    MinidriverContext* ctx = nullptr;
    USBD_PIPE_HANDLE videoPipe = nullptr;
    ULONG maximumPacketSize = 0;
    ULONG bytesPerInterval = 0;
};

// ---------------------------------------------------------------------------
// The class layer's half of the packet walk
// ---------------------------------------------------------------------------

// Every packet goes to ProcessUsbPacket at DISPATCH_LEVEL under the stream
// spin lock; the payload it accepts is copied into the raw buffer of the
// frame being filled (480,000 bytes, as the library asks for), payload that
// would overflow it is dropped, and a frame end hands the buffer over and
// starts the next one. A read request is always waiting, so every frame end
// hands a frame over. Thread-safe: the bus thread may walk while the test
// thread takes frames.
class PacketWalk {
public:
    explicit PacketWalk(CameraRig& rig) : rig_(rig) { KeInitializeSpinLock(&streamLock_); }

    // Any IRQL up to DISPATCH_LEVEL.
    // `interval` is the bus (micro)frame the packet belongs to.
    void Packet(const uint8_t* data, ULONG length, USBD_STATUS status, uint64_t interval)
    {
        USBD_ISO_PACKET_DESCRIPTOR packet{0, length, status};
        USBD_ISO_PACKET_DESCRIPTOR companion{0, 0, 0};
        UCHAR companionByte = 0;
        UCHAR complete = 0;
        ULONG flags = 0, offset = 0;
        KIRQL old;
        KeAcquireSpinLock(&streamLock_, &old);
        const ULONG n =
            ProcessUsbPacket(rig_.host.LowerDevice(), rig_.ctx, nullptr, &companion, &companionByte,
                             &packet, const_cast<PUCHAR>(data), &complete, &flags, &offset);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            flagsSeen_ |= flags;
            if (complete != 0) {
                frames_.push_back(
                    std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + writeOffset_));
                frameEnds_.push_back(interval);
                writeOffset_ = 0;
            }
            if (n > 0 && writeOffset_ + n <= buffer_.size()) {
                std::memcpy(buffer_.data() + writeOffset_, data + offset, n);
                writeOffset_ += n;
            }
        }
        KeReleaseSpinLock(&streamLock_, old);
    }

    // Frames handed over so far, as stored (first packet's header included).
    size_t FrameCount() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_.size();
    }
    std::vector<std::vector<uint8_t>> Frames() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    std::vector<uint8_t> TakeFrame()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<uint8_t> f = std::move(frames_.front());
        frames_.erase(frames_.begin());
        frameEnds_.erase(frameEnds_.begin());
        return f;
    }
    // The interval of the packet that ended each frame handed over.
    std::vector<uint64_t> FrameEnds() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frameEnds_;
    }
    ULONG FlagsSeen() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return flagsSeen_;
    }

private:
    CameraRig& rig_;
    KSPIN_LOCK streamLock_ = 0;
    mutable std::mutex mutex_;  // guards the fields below
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(IMGLIB_RAW_BUFFER_SIZE);
    size_t writeOffset_ = 0;
    std::vector<std::vector<uint8_t>> frames_;
    std::vector<uint64_t> frameEnds_;
    ULONG flagsSeen_ = 0;
};

// ---------------------------------------------------------------------------
// Packets asked for interval by interval, without the bus thread
// ---------------------------------------------------------------------------

// Pulls packets from the camera (through the tap) interval by interval and
// feeds them to the walk, on the calling thread.
class DirectStream {
public:
    DirectStream(CameraRig& rig, PacketWalk& walk)
        : rig_(rig),
          walk_(walk),
          room_(emulator::VideoPacketSize(rig.camera.Speed(), rig.camera.AlternateSetting())),
          buffer_(std::max<ULONG>(room_, 1))
    {
    }

    void Run(uint64_t intervals)
    {
        for (uint64_t i = 0; i < intervals; ++i) Step();
    }

    // Until the walk has handed over `frames` frames in all; false when that
    // takes more than `maxIntervals`.
    bool RunUntilFrames(size_t frames, uint64_t maxIntervals)
    {
        for (uint64_t i = 0; i < maxIntervals; ++i) {
            if (walk_.FrameCount() >= frames) return true;
            Step();
        }
        return walk_.FrameCount() >= frames;
    }

    void Step()
    {
        const uint64_t interval = interval_++;
        usbsim::TransferOutcome r =
            rig_.tap.IsochronousIn(emulator::kVideoEndpoint, interval, buffer_.data(), room_);
        walk_.Packet(buffer_.data(), r.length, static_cast<USBD_STATUS>(r.status), interval);
    }

private:
    CameraRig& rig_;
    PacketWalk& walk_;
    ULONG room_;
    std::vector<uint8_t> buffer_;
    uint64_t interval_ = 0;
};

// Writes of `value` to ASIC register `reg` in the camera's trace.
inline size_t AsicWritesSeen(const Camera& camera, uint16_t reg, uint8_t value)
{
    size_t n = 0;
    for (const emulator::TraceEntry& e : camera.Trace())
        if (e.kind == emulator::TraceEntry::Kind::Vendor &&
            e.setup.wValue == emulator::kCmdAsicWrite && e.setup.wIndex == reg &&
            e.data.size() == 1 && e.data[0] == value && e.status == usbsim::kUsbdSuccess)
            ++n;
    return n;
}

}  // namespace systemtest
