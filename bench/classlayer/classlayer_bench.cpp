// 640x480 raw frames through the class layer: the test minidriver loaded by
// the host, its capture pin running, every isochronous transfer of the
// stream answered by a replaying lower device with the emulated camera's
// packet stream of 30 raw frames per second at high speed (256 packets of up
// to 3,072 bytes per transfer). The timed part is what the class layer does
// at DISPATCH_LEVEL for a completed transfer: the completion, the packet walk
// through ProcessUsbPacket, the copies into the raw buffers and the frame
// handover. Reported beside it, in the same run: the image library's time
// for the same frame (ImgLibProcessFrame, raw path to 640x480 I420), the
// ratio of the two, the driver's allocations per frame and the packets
// walked per second.
//
// Run with --benchmark_repetitions=N on a shared machine and read the
// "_min" lines.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/classlayer/streams.h"
#include "driver/imagelib/imglib.h"
#include "emulator/camera.h"
#include "host/capture.h"
#include "host/host.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/io.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/runtime.h"
#include "tests/driver/classlayer/testminidriver.h"

namespace {

using lumacap::test::TestMinidriver;
using lumacap::test::TestMinidriverConfig;

constexpr int kW = 640, kH = 480;
constexpr ULONG kFrameBytes = 2 + kW * kH;  // 0x01, frame counter, samples
constexpr ULONG kPacketBytes = 3072;        // high speed, alternate setting 1
constexpr ULONG kPayload = kPacketBytes - 4;
constexpr ULONG kPacketsPerFrame = 267;  // 30 frames per second of 8,000 microframes

std::vector<UCHAR> MakeFrame()
{
    std::vector<UCHAR> f(kFrameBytes);
    f[0] = 1;
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            const double v = 128 + 100 * std::sin(x * 0.02) * std::cos(y * 0.015);
            f[2 + y * kW + x] = static_cast<UCHAR>(v);
        }
    }
    return f;
}

// The camera's packet stream, cycled: each frame's data packets (4-byte
// header, then payload), then zero-length packets to the end of its period.
class PacketStream {
public:
    explicit PacketStream(const std::vector<UCHAR>& frame) : frame_(frame) {}

    // Writes packet number `index` of the stream into `data` (room for
    // kPacketBytes) and returns its length.
    ULONG Packet(uint64_t index, UCHAR* data) const
    {
        const uint64_t frameNumber = index / kPacketsPerFrame;
        const ULONG inFrame = ULONG(index % kPacketsPerFrame);
        const ULONG offset = inFrame * kPayload;
        if (offset >= kFrameBytes) return 0;
        const ULONG n = std::min(kPayload, kFrameBytes - offset);
        data[0] = UCHAR(frameNumber);
        data[1] = UCHAR(inFrame);
        data[2] = inFrame == 0 ? 1 : 0;
        data[3] = 0;
        std::memcpy(data + 4, frame_.data() + offset, n);
        return n + 4;
    }

private:
    const std::vector<UCHAR>& frame_;
};

// Between the driver and the USB stand-in: keeps every isochronous transfer
// for the benchmark to answer, completes them as cancelled when their pipe
// is aborted, and passes everything else down.
class ReplayDevice {
public:
    explicit ReplayDevice(PDEVICE_OBJECT lower) : lower_(lower)
    {
        driver_ = platform::io::CreateDriverObject(u"\\Driver\\replay");
        driver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Dispatch;
        IoCreateDevice(driver_, sizeof(ReplayDevice*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                       &device_);
        *static_cast<ReplayDevice**>(device_->DeviceExtension) = this;
        device_->StackSize = lower->StackSize;
        device_->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    ~ReplayDevice()
    {
        IoDeleteDevice(device_);
        platform::io::DeleteDriverObject(driver_);
    }
    PDEVICE_OBJECT Device() const { return device_; }

    size_t HeldCount()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_.size();
    }

    PIRP TakeHeld()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (held_.empty()) return nullptr;
        PIRP irp = held_.front();
        held_.erase(held_.begin());
        return irp;
    }

private:
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
    {
        auto* self = *static_cast<ReplayDevice**>(device->DeviceExtension);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
        if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB &&
            urb != nullptr) {
            if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
                std::lock_guard<std::mutex> lock(self->mutex_);
                self->held_.push_back(irp);
                IoMarkIrpPending(irp);
                return STATUS_PENDING;
            }
            if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
                while (PIRP held = self->TakeHeld()) {
                    auto* iso = static_cast<PURB>(
                        IoGetCurrentIrpStackLocation(held)->Parameters.Others.Argument1);
                    iso->UrbHeader.Status = USBD_STATUS_CANCELED;
                    held->IoStatus.Status = STATUS_CANCELLED;
                    KIRQL old;
                    KeRaiseIrql(DISPATCH_LEVEL, &old);
                    IoCompleteRequest(held, IO_NO_INCREMENT);
                    KeLowerIrql(old);
                }
            }
        }
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(self->lower_, irp);
    }

    PDEVICE_OBJECT lower_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    std::mutex mutex_;
    std::vector<PIRP> held_;
};

NTSTATUS DiscardAsic(ImageLibraryDevice*, USHORT, UCHAR)
{
    return STATUS_SUCCESS;
}
NTSTATUS DiscardSensor(ImageLibraryDevice*, UCHAR, UCHAR, USHORT)
{
    return STATUS_SUCCESS;
}
const ImageLibraryDeviceWriters kDiscard = {DiscardAsic, DiscardSensor};

// The image library's time for one frame of the same content, seconds.
double LibrarySecondsPerFrame(const std::vector<UCHAR>& frame, int frames)
{
    ImageLibraryDevice device{&kDiscard};
    ImageLibraryHandle* handle = nullptr;
    ImgLibCreate(&device, &handle);
    const LibraryFormatRequest request = {2, IMGLIB_FORMAT_I420, kW, kH, 30, 3072, 100};
    ImgLibSetFormat(&device, &handle, &request);
    std::vector<ControlDescription> procAmp(9), camera(7), custom(20);
    static std::vector<UCHAR> raw(IMGLIB_RAW_BUFFER_SIZE);
    static std::vector<UCHAR> picture(IMGLIB_IMAGE_BUFFER_SIZE);
    auto once = [&] {
        std::memcpy(raw.data(), frame.data(), frame.size());
        return ImgLibProcessFrame(&device, &handle, picture.data(), raw.data(), LONG(frame.size()),
                                  procAmp.data(), camera.data(), custom.data(), 0);
    };
    for (int i = 0; i < 20; ++i) once();  // past the blank frames after a format change
    double best = 1e9;
    for (int i = 0; i < frames; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(once());
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, s);
    }
    ImgLibDestroy(&device, &handle);
    return best;
}

void BM_ClassLayerRawFrames(benchmark::State& state)
{
    const std::vector<UCHAR> frame = MakeFrame();
    const PacketStream stream(frame);

    emulator::CameraOptions options;
    options.firmwareRunning = true;
    emulator::Camera camera(options);
    TestMinidriverConfig config;
    config.rawFrameSize = kFrameBytes + 4096;
    config.alternateSetting = 1;
    config.copyRawFrame = false;  // the minidriver's conversion is not ours to time
    TestMinidriver::Instance().Reset(config);

    std::unique_ptr<host::Driver> driver;
    std::unique_ptr<host::CameraDevice> device;
    std::unique_ptr<host::Pin> pin;
    if (host::Driver::Load(lumacap::test::TestMinidriverDriverEntry, {}, &driver) !=
            STATUS_SUCCESS ||
        host::CameraDevice::Plug(*driver, camera, {}, &device) != STATUS_SUCCESS ||
        device->Start() != STATUS_SUCCESS) {
        state.SkipWithError("the device did not start");
        return;
    }
    ClassDeviceContext* cls = ClassDeviceContextOf(TestMinidriver::Instance().LastContext());
    PDEVICE_OBJECT port = cls->LowerDevice;
    auto replay = std::make_unique<ReplayDevice>(port);
    cls->LowerDevice = replay->Device();

    if (device->OpenPin(0, host::VideoFormat::FromRange(lumacap::test::TestMinidriverDataRange()),
                        {}, &pin) != STATUS_SUCCESS) {
        state.SkipWithError("the pin did not open");
        return;
    }
    std::atomic<uint64_t> delivered{0};
    pin->SetFrameCallback([&](host::Frame&) { delivered.fetch_add(1); });
    pin->StartReads({.depth = 4, .bufferSize = config.rawFrameSize});
    platform::clock::Freeze();
    if (pin->SetState(KSSTATE_RUN) != STATUS_SUCCESS) {
        platform::clock::Resume();
        state.SkipWithError("the pin did not run");
        return;
    }

    uint64_t packetIndex = 0;
    uint64_t packets = 0;
    double dispatchSeconds = 0;
    // One iteration: every transfer in flight completes once and is sent again.
    auto round = [&] {
        std::vector<PIRP> irps;
        while (PIRP irp = replay->TakeHeld()) irps.push_back(irp);
        for (PIRP irp : irps) {
            auto* urb =
                static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
            _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
            auto* buffer = static_cast<UCHAR*>(iso.TransferBuffer);
            for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
                USBD_ISO_PACKET_DESCRIPTOR& p = *(&iso.IsoPacket[0] + i);
                p.Length = stream.Packet(packetIndex++, buffer + p.Offset);
                p.Status = USBD_STATUS_SUCCESS;
            }
            iso.Hdr.Status = USBD_STATUS_SUCCESS;
            irp->IoStatus.Status = STATUS_SUCCESS;
            packets += iso.NumberOfPackets;
            const auto t0 = std::chrono::steady_clock::now();
            {
                platform::irql::ScopedIrql dispatch(DISPATCH_LEVEL);
                IoCompleteRequest(irp, IO_NO_INCREMENT);
            }
            dispatchSeconds +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        // The 1 ms resubmission: every transfer is sent again before the next round.
        platform::clock::Advance(2 * platform::clock::kTicksPerMillisecond);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (replay->HeldCount() < irps.size() && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    };

    for (int i = 0; i < 8; ++i) round();  // the pool has its buffers after these
    const uint64_t framesBefore = TestMinidriver::Instance().RawFrames().size();
    const auto poolBefore = platform::pool::Take();
    packets = 0;
    dispatchSeconds = 0;
    for (auto _ : state) round();
    const auto diff = platform::pool::Diff(poolBefore, platform::pool::Take());
    const uint64_t frames = TestMinidriver::Instance().RawFrames().size() - framesBefore;
    auto tag = diff.byTag.find(LUMACAP_POOL_TAG);
    const uint64_t allocations = tag == diff.byTag.end() ? 0 : tag->second.allocations;

    platform::clock::Resume();  // the stop waits for the watchdog's tick
    pin->SetState(KSSTATE_STOP);
    pin.reset();
    cls->LowerDevice = port;
    replay.reset();
    device.reset();
    driver.reset();

    // Per frame carried by the stream (some end while every read is still
    // with the client and are dropped after being walked all the same).
    const double streamed = double(packets) / kPacketsPerFrame;
    const double classPerFrame = streamed > 0 ? dispatchSeconds / streamed : 0;
    const double libraryPerFrame = LibrarySecondsPerFrame(frame, 10);
    state.counters["frames_streamed"] = streamed;
    state.counters["frames_delivered"] = double(frames);
    state.counters["class_us_per_frame"] = classPerFrame * 1e6;
    state.counters["library_us_per_frame"] = libraryPerFrame * 1e6;
    state.counters["class_vs_library_pct"] =
        libraryPerFrame > 0 ? 100.0 * classPerFrame / libraryPerFrame : 0;
    state.counters["allocations_per_frame"] = frames ? double(allocations) / double(frames) : 0;
    state.counters["dispatch_packets_per_s"] = dispatchSeconds > 0 ? packets / dispatchSeconds : 0;
}
BENCHMARK(BM_ClassLayerRawFrames)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
