// The emulated camera's state and the register map, shared by its source files
// (camera.cpp, registerfile.cpp, vendorprotocol.cpp, framerender.cpp,
// packetiser.cpp, button.cpp). Not for use outside emulator/.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "emulator/camera.h"
#include "emulator/eeprom.h"
#include "emulator/sensor.h"

namespace emulator {

// ---------------------------------------------------------------------------
// Register map (see README.md)
// ---------------------------------------------------------------------------

namespace reg {
constexpr uint16_t kButtonLatch = 0x0FFC;
constexpr uint16_t kColourGain = 0x8014;    // ..0x8016
constexpr uint16_t kColourMatrix = 0x8044;  // ..0x804C
constexpr uint16_t kBlackLevel = 0x8050;    // ..0x8052
constexpr uint16_t kDefectPort = 0x8068;
constexpr uint16_t kEncoderSelect = 0x806A;
constexpr uint16_t kCapture = 0x8100;
constexpr uint16_t kSensorStandby = 0x8101;
constexpr uint16_t kBusStatus = 0x8140;
constexpr uint16_t kCompressionLevel = 0x8163;
constexpr uint16_t kFirmwareStatus = 0x8170;
constexpr uint16_t kGpio = 0x8175;
constexpr uint16_t kClockSelect = 0x8180;
constexpr uint16_t kClockDivider = 0x8181;
constexpr uint16_t kLumaOffset = 0x8191;
constexpr uint16_t kLumaGain = 0x8192;
constexpr uint16_t kSaturation = 0x8193;
// 0x8000 (stream control), 0x8190 (flicker) and 0x8194 (edge) are plain bytes
// here: stored and read back, with no effect on the picture.
}  // namespace reg

namespace sreg {
constexpr uint8_t kReset = 0x0D;
constexpr uint8_t kShutter = 0x09;
constexpr uint8_t kGain = 0x35;
constexpr uint8_t kPage = 0xF0;
}  // namespace sreg

constexpr uint8_t kFullSpeedBit = 0x40;  // 0x8140
constexpr uint8_t kFirmwareBit = 0x10;   // 0x8170
constexpr uint8_t kButtonBit = 0x08;     // 0x8175
constexpr size_t kDefectSlotBytes = 64 * 3;

// Guarded by Camera::mutex_: every field, every access.
struct Camera::State {
    std::array<uint8_t, 65536> regs{};
    std::array<uint16_t, 256> sensor{};
    std::vector<uint8_t> eeprom;
    EepromFacts facts;
    std::vector<uint8_t> code = std::vector<uint8_t>(kCodeMemorySize, 0);
    std::vector<bool> codeLoaded = std::vector<bool>(kCodeMemorySize, false);
    bool firmware = false;
    uint8_t configuration = 0;
    uint8_t videoAlt = 0;
    usbsim::DevicePort* port = nullptr;
    FaultInjector faults;
    FaultCounters faultCounters;
    uint64_t hitSequence = UINT64_MAX;  // the last frame counted in faultCounters.framesHit
    bool stalled = false;
    bool removalPending = false;
    bool removed = false;

    // Stream: the frame being sent occupies the intervals [frameStart,
    // frameEnd); its last interval always carries a zero-length packet.
    bool streaming = false;
    uint64_t frameStart = 0, frameEnd = 0;
    uint64_t next60 = 0;  // start of the next frame, in 1/60 intervals
    std::vector<uint8_t> frame;
    size_t sent = 0;
    uint32_t packetIndex = 0;
    bool frameDone = false;
    bool frameCompressed = false;
    uint64_t sequence = 0;
    uint64_t lastInterval = 0;

    // Still button.
    uint64_t downFrom = UINT64_MAX, downUntil = 0;
    std::vector<uint64_t> pressIntervals, pressFrames;
    // Button reports not yet taken from the interrupt endpoint.
    uint32_t interruptReports = 0;

    std::array<uint8_t, kDefectSlotBytes> defectSlots{};
    size_t defectPointer = 0;

    Sensor sensorModel;
    std::vector<uint8_t> bayer = std::vector<uint8_t>(size_t(kSensorWidth) * kSensorHeight);
    std::vector<uint8_t> lastFrame, lastLuma;
    std::vector<TraceEntry> trace;
    StreamCounters counters;

    // Bulk video (CameraOptions::bulkVideo): the frame being read from the
    // bulk endpoint (st.frame, bulkLength bytes of it), the bytes of it sent,
    // a zero-length packet owed after a frame that filled its last packet,
    // and the start of the next frame period in 1/60 intervals.
    bool bulkActive = false;
    bool bulkZeroLengthDue = false;
    size_t bulkLength = 0;
    size_t bulkSent = 0;
    uint64_t bulkNext60 = 0;

    explicit State(const FaultPlan& plan) : faults(plan) {}
};

// Helpers of the camera's source files; each is called with mutex_ held.

uint64_t IntervalsPerSecond(usbsim::BusSpeed s);
// Bus time: the port's (micro)frame, or the last packet's when no port is attached.
uint64_t NowLocked(const Camera::State& st);

// registerfile.cpp
void SensorDefaults(std::array<uint16_t, 256>& s);
uint8_t ReadAsic(Camera::State& st, const CameraOptions& o, uint16_t address);
void WriteAsic(Camera::State& st, uint16_t address, uint8_t value);
void WriteSensor(Camera::State& st, uint8_t address, uint16_t value);

// packetiser.cpp: the capture registers ask for a stream (and, for the
// isochronous stream, an alternate setting with bandwidth is selected).
bool StreamEnabled(const Camera::State& st, bool needsAlternateSetting);

// bulkvideo.cpp: one read of the bulk video endpoint.
usbsim::TransferOutcome BulkVideoRead(Camera::State& st, const CameraOptions& o, uint8_t* buffer,
                                      uint32_t length);

// framerender.cpp: exposes the sensor and encodes the next frame into st.frame.
void RenderLocked(Camera::State& st, const CameraOptions& o);

// button.cpp
void Press(Camera::State& st, uint64_t at, uint64_t holdIntervals);
uint64_t HoldIntervals(const CameraOptions& o);
void UpdateButton(Camera::State& st, const CameraOptions& o, uint64_t now);

}  // namespace emulator
