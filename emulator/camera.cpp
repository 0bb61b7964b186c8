#include "emulator/camera.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "emulator/codeimage.h"
#include "emulator/compressedencoder.h"
#include "emulator/descriptors.h"
#include "emulator/eeprom.h"
#include "emulator/sensor.h"

namespace emulator {

// ---------------------------------------------------------------------------
// Register map (see README.md)
// ---------------------------------------------------------------------------

namespace reg {
constexpr uint16_t kButtonLatch = 0x0FFC;
constexpr uint16_t kColourGain = 0x8014;   // ..0x8016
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

    std::array<uint8_t, kDefectSlotBytes> defectSlots{};
    size_t defectPointer = 0;

    Sensor sensorModel;
    std::vector<uint8_t> bayer = std::vector<uint8_t>(size_t(kSensorWidth) * kSensorHeight);
    std::vector<uint8_t> lastFrame, lastLuma;
    std::vector<TraceEntry> trace;
    StreamCounters counters;

    explicit State(const FaultPlan& plan) : faults(plan) {}
};

namespace {

uint64_t IntervalsPerSecond(usbsim::BusSpeed s) { return s == usbsim::BusSpeed::High ? 8000 : 1000; }

void SensorDefaults(std::array<uint16_t, 256>& s)
{
    s.fill(0);
    s[0x00] = 0x8243;  // chip version, read-only in the sensor
    s[0x01] = 0x0008;
    s[0x02] = 0x0010;
    s[0x03] = 0x01E0;
    s[0x04] = 0x0280;
    s[sreg::kShutter] = 0x01F4;
    s[sreg::kGain] = 0x0020;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

Camera::Camera(CameraOptions options) : options_(std::move(options))
{
    state_ = std::make_unique<State>(options_.faults);
    State& st = *state_;
    st.eeprom = options_.eeprom.empty() ? DefaultEeprom() : options_.eeprom;
    st.eeprom.resize(kEepromSize, 0xFF);
    st.facts = ParseEeprom(st.eeprom);
    st.firmware = options_.firmwareRunning;

    Image scene;
    if (options_.image) scene = ScaleToSensor(*options_.image);
    else if (!RenderScene(options_.scene, scene)) RenderScene("orientation", scene);
    std::vector<uint32_t> defects = st.facts.defects;
    defects.insert(defects.end(), options_.extraDefects.begin(), options_.extraDefects.end());
    const double cast[3] = {options_.castRed, options_.castGreen, options_.castBlue};
    st.sensorModel.Configure(scene, options_.light, cast, options_.noiseStrength, defects);

    auto& r = st.regs;
    r[reg::kBusStatus] = options_.speed == usbsim::BusSpeed::Full ? kFullSpeedBit : 0;
    // Factory white balance: the blue filter passes half the light of green,
    // so blue starts at twice unity and a grey scene films grey before any
    // driver has programmed the gains.
    r[reg::kColourGain + 0] = 64;
    r[reg::kColourGain + 1] = 64;
    r[reg::kColourGain + 2] = 128;
    for (int i = 0; i < 9; ++i) r[reg::kColourMatrix + i] = (i % 4 == 0) ? 32 : 0;
    r[reg::kCompressionLevel] = 54;
    r[reg::kLumaGain] = 64;
    r[reg::kSaturation] = 64;
    SensorDefaults(st.sensor);
}

Camera::~Camera() = default;

void Camera::Attach(usbsim::DevicePort* port)
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_->port = port;
}

// ---------------------------------------------------------------------------
// Helpers (mutex_ held)
// ---------------------------------------------------------------------------

namespace {

uint64_t NowLocked(const Camera::State& st)
{
    return st.port ? st.port->CurrentFrameNumber() : st.lastInterval;
}

}  // namespace

static void Press(Camera::State& st, uint64_t at, uint64_t holdIntervals)
{
    st.regs[reg::kButtonLatch] = 1;
    st.downFrom = at;
    st.downUntil = at + std::max<uint64_t>(holdIntervals, 1);
}

static uint64_t HoldIntervals(const CameraOptions& o)
{
    return uint64_t(o.buttonHoldMs) * IntervalsPerSecond(o.speed) / 1000;
}

static void UpdateButton(Camera::State& st, const CameraOptions& o, uint64_t now)
{
    auto& p = st.pressIntervals;
    for (auto it = p.begin(); it != p.end();) {
        if (*it <= now) {
            Press(st, *it, HoldIntervals(o));
            it = p.erase(it);
        } else {
            ++it;
        }
    }
}

static uint8_t ReadAsic(Camera::State& st, const CameraOptions& o, uint16_t address)
{
    uint8_t v = st.regs[address];
    switch (address) {
    case reg::kBusStatus:
        return uint8_t((v & ~kFullSpeedBit) |
                       (o.speed == usbsim::BusSpeed::Full ? kFullSpeedBit : 0));
    case reg::kFirmwareStatus:
        return uint8_t((v & ~kFirmwareBit) | (st.firmware ? kFirmwareBit : 0));
    case reg::kGpio: {
        uint64_t now = NowLocked(st);
        bool down = now >= st.downFrom && now < st.downUntil;
        // SnapshotPos 2 wiring: the input reads 1 while pressed; the other
        // wirings pull it low while pressed (mode 1 leaves it unconnected, high).
        bool level = o.snapshotPos == 2 ? down : !(down && o.snapshotPos == 0);
        return uint8_t((v & ~kButtonBit) | (level ? kButtonBit : 0));
    }
    default:
        return v;
    }
}

static void WriteAsic(Camera::State& st, uint16_t address, uint8_t value)
{
    switch (address) {
    case reg::kBusStatus:
        st.regs[address] = uint8_t(value & ~kFullSpeedBit);
        return;
    case reg::kFirmwareStatus:
        st.regs[address] = uint8_t(value & ~kFirmwareBit);
        return;
    case reg::kGpio:
        st.regs[address] = uint8_t(value & ~kButtonBit);
        return;
    case reg::kDefectPort:
        st.defectSlots[st.defectPointer] = value;
        st.defectPointer = (st.defectPointer + 1) % kDefectSlotBytes;
        st.regs[address] = value;
        return;
    case reg::kCapture:
        // Every write of the capture register rewinds the defect port.
        st.defectPointer = 0;
        st.regs[address] = value;
        return;
    default:
        st.regs[address] = value;
    }
}

static void WriteSensor(Camera::State& st, uint8_t address, uint16_t value)
{
    if (address == sreg::kPage) {
        st.sensor[address] = value;
        return;
    }
    // Only page 0 holds the registers the camera uses; other pages are not modelled.
    if (st.sensor[sreg::kPage] != 0) return;
    if (address == 0x00) return;  // chip version is read-only
    if (address == sreg::kReset && (value & 1)) {
        uint16_t page = st.sensor[sreg::kPage];
        SensorDefaults(st.sensor);
        st.sensor[sreg::kPage] = page;
    }
    st.sensor[address] = value;
}

static bool StreamEnabled(const Camera::State& st)
{
    const auto& r = st.regs;
    return st.configuration != 0 && st.videoAlt != 0 && st.firmware && (r[reg::kCapture] & 1) &&
           r[reg::kClockSelect] == 9 && !(r[reg::kSensorStandby] & 1) &&
           !(st.sensor[sreg::kReset] & 1);
}

static void RenderLocked(Camera::State& st, const CameraOptions& o)
{
    const auto& r = st.regs;
    ExposureSettings e;
    e.shutter = st.sensor[sreg::kShutter];
    e.gainCode = st.sensor[sreg::kGain];
    e.divider = r[reg::kClockDivider];
    st.sensorModel.Expose(e, o.noiseSeed, st.sequence, st.bayer.data());
    uint8_t counter = uint8_t(st.sequence);
    st.frameCompressed = (r[reg::kEncoderSelect] & 0x0F) == 0x0F;
    if (st.frameCompressed) {
        AsicProcessing p;
        for (int i = 0; i < 3; ++i) p.gain[i] = r[reg::kColourGain + i];
        for (int i = 0; i < 9; ++i) p.matrix[i] = int8_t(r[reg::kColourMatrix + i]);
        for (int i = 0; i < 3; ++i) p.black[i] = r[reg::kBlackLevel + i];
        p.lumaOffset = int8_t(r[reg::kLumaOffset]);
        p.lumaGain = r[reg::kLumaGain];
        p.saturation = r[reg::kSaturation];
        p.quantiser = r[reg::kCompressionLevel];
        for (size_t i = 0; i < kDefectSlotBytes; i += 3) {
            const uint8_t* s = &st.defectSlots[i];
            if (s[0] == 0 && s[1] == 0 && s[2] == 0) continue;
            int row = ((s[0] >> 3) & 7) << 8 | s[1];
            int col = (s[0] & 7) << 8 | s[2];
            // The port takes positions with the sensor's dark margin of three
            // rows and two columns.
            p.corrections.emplace_back(row - 3, col - 2);
        }
        EncodeCompressedFrame(st.bayer.data(), p, counter, st.frame, &st.lastLuma);
    } else {
        st.frame.resize(kRawFrameBytes);
        st.frame[0] = 0x01;
        st.frame[1] = counter;
        std::memcpy(st.frame.data() + 2, st.bayer.data(), st.bayer.size());
    }
    st.lastFrame = st.frame;
    ++st.sequence;
}

// Starts the frame that begins at or before interval f.
static void StartFrame(Camera::State& st, const CameraOptions& o, uint64_t f)
{
    if (st.streaming && !st.frameDone) ++st.counters.framesCut;
    uint64_t start60 = st.streaming ? st.next60 : f * 60;
    // After a pause of more than one period the phase restarts.
    uint64_t period60 = IntervalsPerSecond(o.speed) * (st.regs[reg::kClockDivider] + 2u);
    if (start60 + period60 <= f * 60) start60 = f * 60;
    st.next60 = start60 + period60;
    st.frameStart = (start60 + 59) / 60;
    st.frameEnd = (st.next60 + 59) / 60;
    st.streaming = true;

    auto& pf = st.pressFrames;
    for (auto it = pf.begin(); it != pf.end();) {
        if (*it <= st.sequence) {
            Press(st, f, HoldIntervals(o));
            it = pf.erase(it);
        } else {
            ++it;
        }
    }
    RenderLocked(st, o);
    st.sent = 0;
    st.packetIndex = 0;
    st.frameDone = false;
    ++st.counters.framesStarted;
}

static uint32_t ProducePacket(Camera::State& st, const CameraOptions& o, uint64_t f, uint8_t* buf,
                              uint32_t maxLength)
{
    if (!StreamEnabled(st)) {
        st.streaming = false;
        return 0;
    }
    if (!st.streaming || f >= st.frameEnd) StartFrame(st, o, f);
    uint32_t room = std::min(maxLength, VideoPacketSize(o.speed, st.videoAlt));
    if (f + 1 >= st.frameEnd || st.frameDone || room <= kPacketHeaderBytes) return 0;
    uint32_t payload = uint32_t(std::min<size_t>(room - kPacketHeaderBytes, st.frame.size() - st.sent));
    uint64_t now = f;
    bool down = now >= st.downFrom && now < st.downUntil;
    buf[0] = uint8_t(st.sequence - 1);
    buf[1] = uint8_t(st.packetIndex);
    buf[2] = uint8_t((st.packetIndex == 0 ? 1 : 0) | (st.frameCompressed ? 2 : 0) | (down ? 4 : 0));
    buf[3] = 0;
    std::memcpy(buf + kPacketHeaderBytes, st.frame.data() + st.sent, payload);
    st.sent += payload;
    ++st.packetIndex;
    if (st.sent == st.frame.size()) {
        st.frameDone = true;
        ++st.counters.framesCompleted;
    }
    return payload + kPacketHeaderBytes;
}

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

std::vector<uint8_t> Camera::DeviceDescriptor() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const State& st = *state_;
    if (st.facts.signature) {
        uint16_t at = uint16_t(st.eeprom[4] | st.eeprom[5] << 8);
        if (at + 18u <= kEepromSize && st.eeprom[at] == 18 && st.eeprom[at + 1] == 1)
            return std::vector<uint8_t>(st.eeprom.begin() + at, st.eeprom.begin() + at + 18);
    }
    // Without a readable EEPROM the ASIC answers with its own boot identity.
    return BuildDeviceDescriptor(0x3E27, 0x7301);
}

std::vector<uint8_t> Camera::ConfigurationDescriptor() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return BuildConfigurationDescriptor(options_.speed, state_->facts.audioInterfaces);
}

std::vector<uint8_t> Camera::StringDescriptor(uint8_t index, uint16_t langId) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const State& st = *state_;
    if (index == 0) return {4, 3, 0x09, 0x04};
    if (index == 1) return BuildStringDescriptor(u"DidOda");
    if (index == 2) {
        if (st.facts.signature) {
            uint16_t at = uint16_t(st.eeprom[12] | st.eeprom[13] << 8);
            if (at + 2u <= kEepromSize && st.eeprom[at + 1] == 3 && at + st.eeprom[at] <= kEepromSize)
                return std::vector<uint8_t>(st.eeprom.begin() + at, st.eeprom.begin() + at + st.eeprom[at]);
        }
        return BuildStringDescriptor(u"USB Camera");
    }
    if (index == 3) return BuildStringDescriptor(u"EM000001");
    return {};
}

// ---------------------------------------------------------------------------
// Control transfers: the vendor request
// ---------------------------------------------------------------------------

usbsim::TransferOutcome Camera::Control(const usbsim::SetupPacket& setup, uint8_t* data)
{
    using usbsim::TransferOutcome;
    const TransferOutcome stall{usbsim::kUsbdStallPid, 0, false};
    bool remove = false;
    usbsim::DevicePort* port = nullptr;
    TransferOutcome result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        State& st = *state_;
        const bool in = (setup.bmRequestType & 0x80) != 0;
        const uint32_t len = setup.wLength;
        TraceEntry entry;
        entry.kind = TraceEntry::Kind::Vendor;
        entry.setup = setup;
        entry.interval = NowLocked(st);
        if (!in && data) entry.data.assign(data, data + len);
        UpdateButton(st, options_, entry.interval);

        const FaultRule* rule = nullptr;
        if (st.removed) {
            result = {usbsim::kUsbdDevNotResponding, 0, false};
        } else if ((setup.bmRequestType & 0x60) != 0x40 || setup.bRequest != kVendorRequest) {
            result = stall;
        } else if (st.faults.OnVendorRequest(FaultKind::VendorRequestNeverCompletes, setup.wValue,
                                             setup.wIndex)) {
            result = {usbsim::kUsbdSuccess, 0, true};
        } else if ((rule = st.faults.OnVendorRequest(FaultKind::VendorRequestStatus, setup.wValue,
                                                     setup.wIndex))) {
            result = {rule->status, 0, false};
        } else if (st.faults.OnVendorRequest(FaultKind::Removal, setup.wValue, setup.wIndex)) {
            st.removed = true;
            remove = true;
            result = {usbsim::kUsbdDevNotResponding, 0, false};
        } else {
            const uint16_t a = setup.wIndex;
            switch (setup.wValue) {
            case kCmdAsicRead:
                if (!in || len != 1) { result = stall; break; }
                data[0] = ReadAsic(st, options_, a);
                result = {usbsim::kUsbdSuccess, 1, false};
                break;
            case kCmdAsicWrite:
                if (in || len != 1) { result = stall; break; }
                WriteAsic(st, a, data[0]);
                result = {usbsim::kUsbdSuccess, 1, false};
                break;
            case kCmdEepromRead:
                if (!in || len < 1 || len > 8 || a + len > kEepromSize) { result = stall; break; }
                std::memcpy(data, st.eeprom.data() + a, len);
                result = {usbsim::kUsbdSuccess, len, false};
                break;
            case kCmdEepromWrite:
                if (in || len < 1 || len > 8 || a + len > kEepromSize) { result = stall; break; }
                std::memcpy(st.eeprom.data() + a, data, len);
                result = {usbsim::kUsbdSuccess, len, false};
                break;
            case kCmdSensorWrite: {
                uint8_t bus = uint8_t(a & 0xFF), sr = uint8_t(a >> 8);
                // Nothing but the sensor answers on the sensor bus: another
                // address is not acknowledged and the request stalls.
                if (in || (len != 1 && len != 2) || bus != kSensorBusAddress) { result = stall; break; }
                WriteSensor(st, sr, len == 2 ? uint16_t(data[0] << 8 | data[1]) : data[0]);
                result = {usbsim::kUsbdSuccess, len, false};
                break;
            }
            case kCmdFirmwareChunk:
                if (in || len < 1 || len > kFirmwareChunkMax || a + len > kCodeMemorySize ||
                    st.firmware) { result = stall; break; }
                std::memcpy(st.code.data() + a, data, len);
                std::fill(st.codeLoaded.begin() + a, st.codeLoaded.begin() + a + len, true);
                result = {usbsim::kUsbdSuccess, len, false};
                break;
            case kCmdFirmwareStart: {
                if (in || len != 1) { result = stall; break; }
                if (st.firmware) { result = {usbsim::kUsbdSuccess, 1, false}; break; }
                size_t loaded = size_t(std::find(st.codeLoaded.begin(), st.codeLoaded.end(), false) -
                                       st.codeLoaded.begin());
                if (!CodeImageValid(st.code.data(), loaded)) { result = stall; break; }
                st.firmware = true;
                result = {usbsim::kUsbdSuccess, 1, false};
                break;
            }
            default:
                result = stall;
            }
        }
        entry.status = result.status;
        entry.neverCompleted = result.neverCompletes;
        if (in && data && result.status == usbsim::kUsbdSuccess) entry.data.assign(data, data + result.length);
        st.trace.push_back(std::move(entry));
        port = st.port;
    }
    if (remove && port) port->RequestRemoval();
    return result;
}

void Camera::SetConfiguration(uint8_t configurationValue)
{
    std::lock_guard<std::mutex> lock(mutex_);
    State& st = *state_;
    st.configuration = configurationValue;
    st.videoAlt = 0;
    st.streaming = false;
    TraceEntry e;
    e.kind = TraceEntry::Kind::SetConfiguration;
    e.value = configurationValue;
    e.interval = NowLocked(st);
    st.trace.push_back(e);
}

usbsim::UsbdStatus Camera::SetInterface(uint8_t interfaceNumber, uint8_t alternateSetting)
{
    std::lock_guard<std::mutex> lock(mutex_);
    State& st = *state_;
    TraceEntry e;
    e.kind = TraceEntry::Kind::SetInterface;
    e.value = alternateSetting;
    e.interfaceNumber = interfaceNumber;
    e.interval = NowLocked(st);
    bool known = (interfaceNumber == 0 && alternateSetting <= 3) ||
                 (st.facts.audioInterfaces &&
                  ((interfaceNumber == 1 && alternateSetting == 0) ||
                   (interfaceNumber == 2 && alternateSetting <= 1)));
    e.status = known ? usbsim::kUsbdSuccess : usbsim::kUsbdStallPid;
    st.trace.push_back(e);
    if (!known) return usbsim::kUsbdStallPid;
    if (interfaceNumber == 0) {
        st.videoAlt = alternateSetting;
        st.streaming = false;
    }
    return usbsim::kUsbdSuccess;
}

// ---------------------------------------------------------------------------
// The isochronous stream
// ---------------------------------------------------------------------------

usbsim::TransferOutcome Camera::IsochronousIn(uint8_t endpointAddress, uint64_t frameNumber,
                                              uint8_t* buffer, uint32_t maxLength)
{
    bool remove = false;
    usbsim::DevicePort* port = nullptr;
    usbsim::TransferOutcome out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        State& st = *state_;
        st.lastInterval = frameNumber;
        UpdateButton(st, options_, frameNumber);
        if (endpointAddress != kVideoEndpoint) return {};  // the audio interface sends silence as nothing
        if (st.removed) return {usbsim::kUsbdDevNotResponding, 0, false};
        if (!st.stalled && st.faults.OnVideoPacket(FaultKind::PipeStall)) st.stalled = true;
        if (st.stalled) {
            ++st.counters.faultedPackets;
            return {usbsim::kUsbdStallPid, 0, false};
        }
        if (st.faults.OnVideoPacket(FaultKind::Removal)) {
            st.removed = true;
            remove = true;
            port = st.port;
            out = {usbsim::kUsbdDevNotResponding, 0, false};
        } else {
            uint32_t len = ProducePacket(st, options_, frameNumber, buffer, maxLength);
            const FaultRule* rule = st.faults.OnVideoPacket(FaultKind::IsoPacketStatus);
            if (rule) {
                ++st.counters.faultedPackets;
                // A damaged transaction still delivers what arrived; any other
                // error loses the packet's data.
                out = {rule->status, rule->status == usbsim::kUsbdXactError ? len : 0, false};
            } else {
                out = {usbsim::kUsbdSuccess, len, false};
            }
            if (len == 0) ++st.counters.emptyPackets;
            else ++st.counters.dataPackets;
        }
    }
    if (remove && port) port->RequestRemoval();
    return out;
}

usbsim::TransferOutcome Camera::BulkOrInterrupt(uint8_t endpointAddress, uint8_t* buffer,
                                                uint32_t length)
{
    // The command sink takes everything; the status and interrupt endpoints
    // have nothing to say (NAK: the transfer stays pending).
    if (endpointAddress == kCommandEndpoint) return {usbsim::kUsbdSuccess, length, false};
    if (endpointAddress == kStatusEndpoint || endpointAddress == kInterruptEndpoint)
        return {usbsim::kUsbdSuccess, 0, true};
    return {usbsim::kUsbdStallPid, 0, false};
}

void Camera::PipeAborted(uint8_t endpointAddress)
{
    std::lock_guard<std::mutex> lock(mutex_);
    TraceEntry e;
    e.kind = TraceEntry::Kind::PipeAbort;
    e.value = endpointAddress;
    e.interval = NowLocked(*state_);
    state_->trace.push_back(e);
}

void Camera::PipeReset(uint8_t endpointAddress)
{
    std::lock_guard<std::mutex> lock(mutex_);
    TraceEntry e;
    e.kind = TraceEntry::Kind::PipeReset;
    e.value = endpointAddress;
    e.interval = NowLocked(*state_);
    state_->trace.push_back(e);
    if (endpointAddress == kVideoEndpoint) state_->stalled = false;
}

void Camera::PortReset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    State& st = *state_;
    TraceEntry e;
    e.kind = TraceEntry::Kind::PortReset;
    e.interval = NowLocked(st);
    st.trace.push_back(e);
    // A bus reset unconfigures the device; the ASIC keeps power, registers
    // and running firmware.
    st.stalled = false;
    st.configuration = 0;
    st.videoAlt = 0;
    st.streaming = false;
}

// ---------------------------------------------------------------------------
// Test and tool interface
// ---------------------------------------------------------------------------

void Camera::PressButton()
{
    std::lock_guard<std::mutex> lock(mutex_);
    Press(*state_, NowLocked(*state_), HoldIntervals(options_));
}

void Camera::PressButtonAtInterval(uint64_t interval)
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_->pressIntervals.push_back(interval);
}

void Camera::PressButtonAtFrame(uint64_t frameSequence)
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_->pressFrames.push_back(frameSequence);
}

void Camera::Remove()
{
    usbsim::DevicePort* port;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_->removed = true;
        port = state_->port;
    }
    if (port) port->RequestRemoval();
}

uint8_t Camera::PeekRegister(uint16_t address) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ReadAsic(*state_, options_, address);
}

uint16_t Camera::PeekSensorRegister(uint8_t address) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_->sensor[address];
}

std::vector<uint8_t> Camera::EepromContents() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_->eeprom;
}

bool Camera::FirmwareRunning() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_->firmware;
}

uint8_t Camera::AlternateSetting() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_->videoAlt;
}

std::vector<TraceEntry> Camera::Trace() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_->trace;
}

void Camera::ClearTrace()
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_->trace.clear();
}

StreamCounters Camera::Counters() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_->counters;
}

std::vector<uint8_t> Camera::LastFrame() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_->lastFrame;
}

std::vector<uint8_t> Camera::LastProcessedLuma() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_->lastLuma;
}

std::vector<uint8_t> Camera::RenderFrame()
{
    std::lock_guard<std::mutex> lock(mutex_);
    RenderLocked(*state_, options_);
    return state_->frame;
}

}  // namespace emulator
