// The emulated USB camera: ASIC register file, image sensor on bus address
// 0xBA, EEPROM, firmware loader, still button and the isochronous picture
// stream, behind the USB stand-in's device-model interface.
//
// The register meanings the model interprets are listed in emulator/README.md
// (the camera's register manual).
//
// Threading: the bus thread calls IsochronousIn; control transfers arrive on
// the submitting threads; tests call the button, fault and trace functions
// from their own thread. One mutex (mutex_) guards every piece of state; it is
// never held while the model calls back into the port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulator/faults.h"
#include "emulator/scene.h"
#include "platform/mutex.h"
#include "platform/usb/devicemodel.h"

namespace emulator {

// Vendor request of the camera: bRequest 4, wValue one of these commands.
constexpr uint8_t kVendorRequest = 0x04;
enum Command : uint16_t {
    kCmdFirmwareStart = 0x10,
    kCmdEepromWrite = 0x11,
    kCmdEepromRead = 0x12,
    kCmdAsicWrite = 0x13,
    kCmdAsicRead = 0x14,
    kCmdFirmwareChunk = 0x15,
    kCmdSensorWrite = 0x17,
};
constexpr uint8_t kSensorBusAddress = 0xBA;
constexpr uint32_t kEepromSize = 4096;
constexpr uint32_t kFirmwareChunkMax = 1000;
constexpr uint32_t kCodeMemorySize = 65536;

// Endpoints of interface 0, in pipe order.
constexpr uint8_t kVideoEndpoint = 0x81;      // isochronous IN, the picture stream
constexpr uint8_t kStatusEndpoint = 0x82;     // bulk IN, never sends (NAKs) unless bulkVideo
constexpr uint8_t kCommandEndpoint = 0x03;    // bulk OUT, accepts and discards
constexpr uint8_t kInterruptEndpoint = 0x84;  // interrupt IN, never sends
constexpr uint8_t kAudioEndpoint = 0x86;      // isochronous IN of the audio interface

// Bytes per (micro)frame of the video endpoint in alternate settings 0..3.
uint32_t VideoPacketSize(usbsim::BusSpeed speed, uint8_t alternateSetting);

constexpr uint32_t kRawFrameBytes = 2 + 640 * 480;
constexpr uint32_t kPacketHeaderBytes = 4;

struct CameraOptions {
    usbsim::BusSpeed speed = usbsim::BusSpeed::High;
    // The picture in front of the lens: a built-in scene, or `image` (RGB,
    // 640x480) when it is set.
    std::string scene = "orientation";
    std::shared_ptr<const Image> image;
    // Scene illumination, 1.0 = an ordinary lit room.
    double light = 1.0;
    // Colour of the illuminant, multiplies the scene's red, green and blue.
    double castRed = 1.0, castGreen = 1.0, castBlue = 1.0;
    // Sensor noise: deterministic per frame from this seed; strength 0 = none.
    uint32_t noiseSeed = 1;
    double noiseStrength = 1.0;
    // EEPROM content (4,096 bytes); empty = DefaultEeprom(). The sensor's
    // defective pixels are the positions of its defect list plus extraDefects.
    std::vector<uint8_t> eeprom;
    std::vector<uint32_t> extraDefects;
    // The ASIC runs its firmware from power-on (as after a warm restart).
    bool firmwareRunning = false;
    // How the still button is wired, as the installation's SnapshotPos says:
    // 0 = bit 3 of 0x8175 low while pressed, 2 = high while pressed, 1 = only
    // the latch at 0x0FFC (bit 3 of 0x8175 then stays high).
    int snapshotPos = 1;
    // How long a press holds the button down, in milliseconds of bus time.
    uint32_t buttonHoldMs = 100;
    // The interrupt endpoint (0x84) reports every PressButton() with a 1-byte
    // report 0x01; otherwise it never sends.
    bool interruptButtonEvents = false;
    FaultPlan faults;

    // Bulk video mode. The picture stream moves from the isochronous
    // endpoint (which then sends only zero-length packets) to the bulk IN
    // endpoint 0x82: the raw frame as the isochronous stream carries it, but
    // without packet headers, one frame per bulk read, ended by a short or a
    // zero-length packet. Streaming needs the same registers as the
    // isochronous stream but no alternate setting. A frame starts at each
    // frame period (0x8181) when a read is waiting; a read arriving between
    // frames waits (NAK) for the next period. bulkFrameBytes, when not 0,
    // cuts every frame to that many bytes.
    bool bulkVideo = false;
    uint32_t bulkFrameBytes = 0;

    // Whether the request trace (Trace, TakeTrace) is kept. Without a reader
    // it only grows: the exposure loop alone writes registers every frame.
    bool recordTrace = true;
};

// One thing the driver did to the device, in order.
struct TraceEntry {
    enum class Kind { Vendor, SetConfiguration, SetInterface, PipeAbort, PipeReset, PortReset };
    Kind kind;
    usbsim::SetupPacket setup{};  // Vendor
    std::vector<uint8_t> data;    // Vendor: bytes written, or bytes answered
    usbsim::UsbdStatus status = usbsim::kUsbdSuccess;
    bool neverCompleted = false;
    uint8_t value = 0;            // configuration value / alternate setting / endpoint
    uint8_t interfaceNumber = 0;  // SetInterface
    uint64_t interval = 0;        // bus (micro)frame at which it happened
};

// Statistics of the stream as sent, for tests and tools.
struct StreamCounters {
    uint64_t framesStarted = 0;
    uint64_t framesCompleted = 0;  // every byte sent within its period
    uint64_t framesCut = 0;        // period ended first
    uint64_t dataPackets = 0;
    uint64_t emptyPackets = 0;
    uint64_t faultedPackets = 0;
};

// ---------------------------------------------------------------------------
// Fault counters: what the fault plan actually did, so that a campaign whose
// faults never fired cannot pass. Counted from the camera's creation (or the
// last ArmFaults).
// ---------------------------------------------------------------------------
struct FaultCounters {
    uint64_t vendorRequests = 0;       // vendor requests seen while attached, faulted or not
    uint64_t vendorFailed = 0;         // answered with a rule's error status
    uint64_t vendorNeverAnswered = 0;  // left pending until cancelled
    uint64_t packetErrors = 0;         // video packets completed with a rule's error status
    uint64_t packetErrorsInFrame = 0;  // ... of them carrying a frame's bytes (not a gap packet)
    uint64_t framesHit = 0;            // frames at least one of whose packets had an error
    uint64_t stalls = 0;               // stalls begun (each lasts until a pipe reset)
    uint64_t stalledPackets = 0;
    uint64_t removals = 0;  // the camera dropped off the bus (rule or Remove())
};

class Camera : public usbsim::DeviceModel {
public:
    explicit Camera(CameraOptions options = {});
    ~Camera() override;
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // DeviceModel.
    void Attach(usbsim::DevicePort* port) override;
    usbsim::BusSpeed Speed() const override { return options_.speed; }
    std::vector<uint8_t> DeviceDescriptor() const override;
    std::vector<uint8_t> ConfigurationDescriptor() const override;
    std::vector<uint8_t> StringDescriptor(uint8_t index, uint16_t langId) const override;
    usbsim::TransferOutcome Control(const usbsim::SetupPacket& setup, uint8_t* data) override;
    void SetConfiguration(uint8_t configurationValue) override;
    usbsim::UsbdStatus SetInterface(uint8_t interfaceNumber, uint8_t alternateSetting) override;
    usbsim::TransferOutcome IsochronousIn(uint8_t endpointAddress, uint64_t frameNumber,
                                          uint8_t* buffer, uint32_t maxLength) override;
    usbsim::TransferOutcome BulkOrInterrupt(uint8_t endpointAddress, uint8_t* buffer,
                                            uint32_t length) override;
    void PipeAborted(uint8_t endpointAddress) override;
    void PipeReset(uint8_t endpointAddress) override;
    void PortReset() override;

    // Still button. A press latches 0x0FFC and holds the button level down for
    // buttonHoldMs. "Now" is the bus time of the port (or of the last packet
    // when no port is attached).
    void PressButton();
    void PressButtonAtInterval(uint64_t interval);
    void PressButtonAtFrame(uint64_t frameSequence);  // when that frame starts

    // Surprise removal, now.
    void Remove();

    // Direct looks at the hardware, for tests and tools (no trace entry).
    uint8_t PeekRegister(uint16_t address) const;
    uint16_t PeekSensorRegister(uint8_t address) const;
    std::vector<uint8_t> EepromContents() const;
    bool FirmwareRunning() const;
    uint8_t AlternateSetting() const;

    std::vector<TraceEntry> Trace() const;
    void ClearTrace();
    // The entries recorded since the last call (or ClearTrace), in order,
    // and the trace emptied in the same step, so that a reader following the
    // trace while the driver runs misses nothing and copies nothing twice.
    std::vector<TraceEntry> TakeTrace();
    StreamCounters Counters() const;

    // The last frame rendered (as the stream carries it, without packet
    // headers), and the ASIC's processed luma of the last compressed frame
    // (640x480, top row first, before the transform) for picture checks.
    std::vector<uint8_t> LastFrame() const;
    std::vector<uint8_t> LastProcessedLuma() const;

    // Renders the frame the camera would send now, without streaming it.
    std::vector<uint8_t> RenderFrame();

    // --- Fault counters and live fault plans (campaigns) ---
    // What the plan did so far (see FaultCounters). ArmFaults replaces the
    // plan from now on: its rules count events from this call, and the
    // counters restart at zero.
    FaultCounters Faults() const;
    void ArmFaults(const FaultPlan& plan);

    struct State;

private:
    const CameraOptions options_;
    std::unique_ptr<State> state_ LC_PT_GUARDED_BY(mutex_);
    mutable platform::Mutex mutex_;
};

}  // namespace emulator
