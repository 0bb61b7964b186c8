// The test minidriver: a callback table of the tests' own, so that the class
// layer runs alone against the USB stand-in and the emulated camera, and
// tests can see every call it makes into a minidriver.
//
// Load it with host::Driver::Load(TestMinidriverDriverEntry, ...): its
// DriverEntry registers the adapter with RegisterClassAdapter, and its device
// request handler registers the table at SRB_INITIALIZE_DEVICE, answers the
// requests a minidriver completes itself (stream information formats, data
// intersection, SRB_INITIALIZATION_COMPLETE, device properties) and hands
// everything else to the class layer.
//
// Every callback is a recorder: it counts its calls, keeps what it was passed
// and answers with the configured result. The state is process-wide (one
// TestMinidriver::Instance()); Reset() it with the configuration a test wants
// before the device starts. Counters are atomics and the logs are guarded by
// a mutex, because callbacks arrive from device request threads, the bus
// thread (ProcessUsbPacket, at DISPATCH_LEVEL), the frame thread and work
// items.
//
// Frames: ProcessUsbPacket understands the emulated camera's packet stream
// (a 4-byte header per data packet: frame number, packet number, flags;
// zero-length packets between frames). It returns the payload after the
// header and ends the frame at the first zero-length packet after data. The
// frame area (the minidriver's 4 bytes behind each FrameRequest) holds the
// frame number of the frame's first packet, with kMixedFrameBit set when a
// later packet of the same frame carried another frame number; the raw frame
// callback records both, so a test sees frames glued across transfers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "driver/classlayer/callbacks.h"

namespace lumacap::test {

enum class TestCallback : int {
    Initialize,
    Uninitialize,
    ProcessUsbPacket,
    NewVideoFrame,
    ProcessRawVideoFrame,
    StartCapture,
    StopCapture,
    Configure,
    SaveState,
    RestoreState,
    AllocateBandwidth,
    FreeBandwidth,
};
inline constexpr int kTestCallbackCount = 12;

// The frame area: frame number of the first packet, plus this bit when
// packets of different frames went into one raw frame.
inline constexpr ULONG kMixedFrameBit = 0x80000000u;
// The frame area before any packet of a frame arrived.
inline constexpr ULONG kNoFrameYet = 0xFFFFFFFFu;

struct TestMinidriverConfig {
    // Registration made at SRB_INITIALIZE_DEVICE.
    ULONG version = MINIDRIVER_INTERFACE_VERSION;
    ULONG controlFlags = SameStillFormat | DeviceEvents;
    // Result of each NTSTATUS callback, indexed by TestCallback.
    std::array<NTSTATUS, kTestCallbackCount> results{};  // all STATUS_SUCCESS
    // Roles Configure writes, pipe by pipe; pipes beyond the list get 0. The
    // default is the camera's own assignment: isochronous capture pipe 0,
    // shared still pipe 2, the others ignored.
    std::vector<USHORT> pipeRoles = {0x0101, 0x0800, 0x0203, 0x0800};
    // Non-zero: Configure sets every pipe's MaximumTransferSize to it.
    ULONG maximumTransferSize = 0;
    // What AllocateBandwidth answers in *RawFrameSize.
    ULONG rawFrameSize = 2 + 640 * 480 + 4096;
    // Alternate setting of interface 0 that AllocateBandwidth selects (with
    // SelectAlternateSetting) and FreeBandwidth returns from (to setting 0);
    // -1 selects nothing.
    int alternateSetting = -1;
    // ProcessRawVideoFrame copies the raw bytes into the output buffer (at
    // most its size) and reports that many bytes used; false leaves the
    // output alone and reports rawBytes.
    bool copyRawFrame = true;
    // Uninitialize tries one vendor request and records its status, to show
    // whether the device still takes requests then.
    bool vendorRequestInUninitialize = false;
    // Optional, called by ProcessUsbPacket for every data packet (endsFrame
    // false, the packet's frame number) and for the packet that ends a frame
    // (endsFrame true, the number of the frame that ended); its result is
    // ORed into *PacketFlags (0x2 bad frame, 0x4 next frame is a still frame,
    // 0x8 still button). DISPATCH_LEVEL, stream spin lock held.
    std::function<ULONG(ULONG frameNumber, bool endsFrame)> packetFlags;
};

// What Configure was given, copied out during the call.
struct ConfigureCall {
    bool nullArguments = false;  // the release call after a failed start
    ULONG pipeCount = 0;
    USHORT totalLength = 0;  // wTotalLength of the configuration descriptor
    USHORT idVendor = 0;     // of the device descriptor
    std::vector<USBD_PIPE_INFORMATION> pipes;
    PDEVICE_OBJECT lowerDevice = nullptr;
};

// One delivered raw frame.
struct RawFrameCall {
    ULONG streamNumber = 0;
    ULONG frameArea = 0;  // the frame area's word (see kMixedFrameBit)
    ULONG packetCount = 0;
    ULONG rawBytes = 0;
    ULONG rawBufferSize = 0;
    ULONG outBufferSize = 0;
    bool droppedNotice = false;  // every pointer null (bulk drop)
    int64_t clockTicks = 0;      // platform clock when the call came
};

class TestMinidriver {
public:
    static TestMinidriver& Instance();

    // Forgets every record and takes `config`. Call while no device runs.
    void Reset(const TestMinidriverConfig& config = {});
    // The configuration; change fields only while no callback can run.
    TestMinidriverConfig& Config() { return config_; }

    int Calls(TestCallback callback) const;
    // Every call except the per-packet ones (ProcessUsbPacket, NewVideoFrame),
    // in order.
    std::vector<TestCallback> Log() const;
    std::vector<ConfigureCall> ConfigureCalls() const;
    std::vector<RawFrameCall> RawFrames() const;
    // Stream numbers passed to StartCapture / StopCapture / AllocateBandwidth
    // / FreeBandwidth, in call order.
    std::vector<ULONG> StreamNumbers(TestCallback callback) const;
    // The context and lower device every callback received (last seen).
    MinidriverContext* LastContext() const { return lastContext_.load(); }
    PDEVICE_OBJECT LastLowerDevice() const { return lastLower_.load(); }
    // Status of the last SelectAlternateSetting made by the bandwidth callbacks.
    NTSTATUS LastSelectStatus() const { return lastSelect_.load(); }
    // Status of the vendor request Uninitialize tried (vendorRequestInUninitialize).
    NTSTATUS UninitializeVendorStatus() const { return uninitializeVendor_.load(); }
    void RecordUninitializeVendor(NTSTATUS status) { uninitializeVendor_ = status; }

    // Used by the callbacks (testminidriver.cpp).
    void Record(TestCallback callback, MinidriverContext* context, PDEVICE_OBJECT lower);
    void RecordStream(TestCallback callback, ULONG streamNumber);
    void RecordConfigure(ConfigureCall call);
    void RecordRawFrame(const RawFrameCall& call);
    void RecordSelect(NTSTATUS status) { lastSelect_ = status; }
    NTSTATUS Result(TestCallback callback) const;

private:
    TestMinidriver() = default;

    TestMinidriverConfig config_;
    std::array<std::atomic<int>, kTestCallbackCount> calls_{};
    std::atomic<MinidriverContext*> lastContext_{nullptr};
    std::atomic<PDEVICE_OBJECT> lastLower_{nullptr};
    std::atomic<NTSTATUS> lastSelect_{STATUS_SUCCESS};
    std::atomic<NTSTATUS> uninitializeVendor_{STATUS_PENDING};

    mutable std::mutex mutex_;  // guards the vectors below
    std::vector<TestCallback> log_;
    std::vector<ConfigureCall> configure_;
    std::vector<RawFrameCall> frames_;
    std::array<std::vector<ULONG>, kTestCallbackCount> streams_;
};

// The test minidriver's table (version 0x200).
extern const MinidriverCallbackTable kTestMinidriverTable;

// The minidriver's device context: what the test minidriver keeps per device.
struct TestMinidriverDevice {
    ULONG Signature;  // kTestMinidriverSignature once the table is registered
    // The packet walk's framing state (DISPATCH_LEVEL, stream spin lock held).
    LONG InFrame;
    ULONG FrameNumber;  // of the frame being received
    // Interface 0 as Configure saw it, kept for the alternate-setting
    // selections of AllocateBandwidth / FreeBandwidth.
    ULONG InterfaceBytes;
    alignas(8) UCHAR Interface[GET_USBD_INTERFACE_SIZE(16)];
};
inline constexpr ULONG kTestMinidriverSignature = 0x5453444D;  // "MDST"

inline TestMinidriverDevice* TestDeviceOf(MinidriverContext* Context)
{
    return reinterpret_cast<TestMinidriverDevice*>(Context);
}

// Bytes of the minidriver's per-request area (the frame area).
inline constexpr ULONG kTestFrameAreaBytes = 4;

// The test minidriver's DriverEntry: RegisterClassAdapter with its sizes and
// its device request handler.
NTSTATUS TestMinidriverDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// Its device request handler (HwReceivePacket).
VOID TestMinidriverReceivePacket(PHW_STREAM_REQUEST_BLOCK Srb);

// The one data range each stream publishes (I420 320x240, 30 frames per
// second) and the format the data intersection gives for it.
const KS_DATARANGE_VIDEO& TestMinidriverDataRange();
KS_DATAFORMAT_VIDEOINFOHEADER TestMinidriverFormat();

}  // namespace lumacap::test
