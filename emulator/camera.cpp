// The emulated camera as a USB device: construction, descriptors,
// configuration and interface selection, the bulk and interrupt endpoints,
// pipe and port resets, removal and the request trace.
#include "emulator/camera.h"

#include "emulator/camerastate.h"
#include "emulator/descriptors.h"

namespace emulator {

// Bus intervals are 125 us microframes at high speed and 1 ms frames otherwise. Durations in
// milliseconds are scaled by this, so a 100 ms button hold lasts 800 intervals at high speed and
// 100 at full speed.
uint64_t IntervalsPerSecond(usbsim::BusSpeed s)
{
    return s == usbsim::BusSpeed::High ? 8000 : 1000;
}

// The caller holds mutex_. With no port attached, time stands at the last recorded interval. The
// port's clock is read here under the lock, unlike EndpointReady and RequestRemoval, which are
// called after it is released.
uint64_t NowLocked(const Camera::State& st)
{
    return st.port ? st.port->CurrentFrameNumber() : st.lastInterval;
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

Camera::Camera(CameraOptions options) : options_(std::move(options))
{
    // The parameter has been moved from by now, so the body must read options_ and never options.
    state_ = std::make_unique<State>(options_.faults);
    State& st = *state_;
    st.eeprom = options_.eeprom.empty() ? DefaultEeprom() : options_.eeprom;
    // Pads a short image with 0xFF and cuts a long one, so every later offset check against
    // kEepromSize also bounds the vector. This has to come before ParseEeprom.
    st.eeprom.resize(kEepromSize, 0xFF);
    st.facts = ParseEeprom(st.eeprom);
    st.firmware = options_.firmwareRunning;

    // A supplied image wins over the scene name. A name that RenderScene rejects falls back to the
    // orientation scene instead of failing construction.
    Image scene;
    if (options_.image)
        scene = ScaleToSensor(*options_.image);
    else if (!RenderScene(options_.scene, scene))
        RenderScene("orientation", scene);
    std::vector<uint32_t> defects = st.facts.defects;
    // The lists are simply joined; a position named in both is passed on twice.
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
    // Indices 0, 4 and 8 are the diagonal of the 3x3 matrix; the other six coefficients start at
    // zero, so no colour mixes into another.
    for (int i = 0; i < 9; ++i) r[reg::kColourMatrix + i] = (i % 4 == 0) ? 32 : 0;
    r[reg::kCompressionLevel] = 54;
    r[reg::kLumaGain] = 64;
    r[reg::kSaturation] = 64;
    SensorDefaults(st.sensor);
}

// Defined here, where State is a complete type; the header only declares it, and unique_ptr needs
// the full type to delete it.
Camera::~Camera() = default;

void Camera::Attach(usbsim::DevicePort* port)
{
    platform::MutexLock lock(mutex_);
    state_->port = port;
}

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

std::vector<uint8_t> Camera::DeviceDescriptor() const
{
    platform::MutexLock lock(mutex_);
    const State& st = *state_;
    if (st.facts.signature) {
        // Bytes 4 and 5 hold the descriptor's offset, low byte first: 0x20, 0x01 gives 0x0120, or
        // 288.
        uint16_t at = uint16_t(st.eeprom[4] | st.eeprom[5] << 8);
        // The range test comes first so that the two reads after it stay inside the EEPROM; the
        // highest offset accepted is 4078. Length 18 and type 1 mark a USB device descriptor, and
        // anything else falls through to the boot identity.
        if (at + 18u <= kEepromSize && st.eeprom[at] == 18 && st.eeprom[at + 1] == 1)
            return std::vector<uint8_t>(st.eeprom.begin() + at, st.eeprom.begin() + at + 18);
    }
    // Without a readable EEPROM the ASIC answers with its own boot identity.
    return BuildDeviceDescriptor(0x3E27, 0x7301);
}

// The audio flag used here also decides which interfaces SetInterface accepts, so the two must
// change together.
std::vector<uint8_t> Camera::ConfigurationDescriptor() const
{
    platform::MutexLock lock(mutex_);
    return BuildConfigurationDescriptor(options_.speed, state_->facts.audioInterfaces);
}

// The language is ignored: every langId gets the same strings. An unknown index yields an empty
// vector.
std::vector<uint8_t> Camera::StringDescriptor(uint8_t index, uint16_t langId) const
{
    platform::MutexLock lock(mutex_);
    const State& st = *state_;
    // String 0 is the language table: 4 bytes, type 3, then LANGID 0x0409 (US English), low byte
    // first.
    if (index == 0) return {4, 3, 0x09, 0x04};
    if (index == 1) return BuildStringDescriptor(u"DidOda");
    if (index == 2) {
        if (st.facts.signature) {
            uint16_t at = uint16_t(st.eeprom[12] | st.eeprom[13] << 8);
            // Checked in two steps: the two header bytes must fit before the length byte is
            // trusted. At offset 4090 a length of 6 ends exactly at 4096 and is accepted, while 8
            // gives the built-in name.
            if (at + 2u <= kEepromSize && st.eeprom[at + 1] == 3 &&
                at + st.eeprom[at] <= kEepromSize)
                return std::vector<uint8_t>(st.eeprom.begin() + at,
                                            st.eeprom.begin() + at + st.eeprom[at]);
        }
        return BuildStringDescriptor(u"USB Camera");
    }
    if (index == 3) return BuildStringDescriptor(u"EM000001");
    return {};
}

// ---------------------------------------------------------------------------
// Configuration and interface selection
// ---------------------------------------------------------------------------

void Camera::SetConfiguration(uint8_t configurationValue)
{
    platform::MutexLock lock(mutex_);
    State& st = *state_;
    // Any value is stored unchecked. Selecting a configuration also puts the video interface back
    // to alternate setting 0 and drops a bulk frame in progress.
    st.configuration = configurationValue;
    st.videoAlt = 0;
    st.streaming = false;
    st.bulkActive = false;
    TraceEntry e;
    e.kind = TraceEntry::Kind::SetConfiguration;
    e.value = configurationValue;
    e.interval = NowLocked(st);
    if (options_.recordTrace) st.trace.push_back(e);
}

usbsim::UsbdStatus Camera::SetInterface(uint8_t interfaceNumber, uint8_t alternateSetting)
{
    platform::MutexLock lock(mutex_);
    State& st = *state_;
    TraceEntry e;
    e.kind = TraceEntry::Kind::SetInterface;
    e.value = alternateSetting;
    e.interfaceNumber = interfaceNumber;
    e.interval = NowLocked(st);
    // Interface 2 with setting 1, for example, is known only when the EEPROM enables audio;
    // otherwise the request stalls. A refused request is still traced, with its stall status, and
    // changes no state.
    bool known = (interfaceNumber == 0 && alternateSetting <= 3) ||
                 (st.facts.audioInterfaces && ((interfaceNumber == 1 && alternateSetting == 0) ||
                                               (interfaceNumber == 2 && alternateSetting <= 1)));
    e.status = known ? usbsim::kUsbdSuccess : usbsim::kUsbdStallPid;
    if (options_.recordTrace) st.trace.push_back(e);
    if (!known) return usbsim::kUsbdStallPid;
    // Only the video interface has state to update; a change on an audio interface leaves the
    // picture stream alone.
    if (interfaceNumber == 0) {
        st.videoAlt = alternateSetting;
        st.streaming = false;
    }
    return usbsim::kUsbdSuccess;
}

// ---------------------------------------------------------------------------
// Bulk and interrupt endpoints, pipes and port
// ---------------------------------------------------------------------------

usbsim::TransferOutcome Camera::BulkOrInterrupt(uint8_t endpointAddress, uint8_t* buffer,
                                                uint32_t length)
{
    // The command sink takes everything; the status and interrupt endpoints
    // have nothing to say (NAK: the transfer stays pending).
    if (endpointAddress == kCommandEndpoint) return {usbsim::kUsbdSuccess, length, false};
    if (endpointAddress == kStatusEndpoint && options_.bulkVideo) {
        platform::MutexLock lock(mutex_);
        return BulkVideoRead(*state_, options_, buffer, length);
    }
    // A report needs room for its one byte. Each read takes one report, so three queued presses
    // need three reads; with none queued the read falls through and stays pending.
    if (endpointAddress == kInterruptEndpoint && length >= 1) {
        platform::MutexLock lock(mutex_);
        if (state_->interruptReports > 0) {
            --state_->interruptReports;
            buffer[0] = 0x01;  // a still-button press
            return {usbsim::kUsbdSuccess, 1, false};
        }
    }
    if (endpointAddress == kStatusEndpoint || endpointAddress == kInterruptEndpoint)
        return {usbsim::kUsbdSuccess, 0, true};
    return {usbsim::kUsbdStallPid, 0, false};
}

// Unlike PipeReset, an abort leaves a video stall in place.
void Camera::PipeAborted(uint8_t endpointAddress)
{
    platform::MutexLock lock(mutex_);
    TraceEntry e;
    e.kind = TraceEntry::Kind::PipeAbort;
    e.value = endpointAddress;
    e.interval = NowLocked(*state_);
    if (options_.recordTrace) state_->trace.push_back(e);
    // The bulk frame in progress is flushed: the next read starts a new one.
    if (endpointAddress == kStatusEndpoint) state_->bulkActive = false;
}

void Camera::PipeReset(uint8_t endpointAddress)
{
    platform::MutexLock lock(mutex_);
    TraceEntry e;
    e.kind = TraceEntry::Kind::PipeReset;
    e.value = endpointAddress;
    e.interval = NowLocked(*state_);
    if (options_.recordTrace) state_->trace.push_back(e);
    if (endpointAddress == kVideoEndpoint) state_->stalled = false;
    // The next bulk read starts a fresh frame, but only once its period has begun.
    if (endpointAddress == kStatusEndpoint) state_->bulkActive = false;
}

void Camera::PortReset()
{
    platform::MutexLock lock(mutex_);
    State& st = *state_;
    TraceEntry e;
    e.kind = TraceEntry::Kind::PortReset;
    e.interval = NowLocked(st);
    if (options_.recordTrace) st.trace.push_back(e);
    // A bus reset unconfigures the device; the ASIC keeps power, registers
    // and running firmware.
    st.stalled = false;
    // Zero is the USB unconfigured state. The removed flag is left alone, so a reset does not
    // bring back a camera that has dropped off the bus.
    st.configuration = 0;
    st.videoAlt = 0;
    st.streaming = false;
}

// ---------------------------------------------------------------------------
// Test and tool interface
// ---------------------------------------------------------------------------

void Camera::Remove()
{
    usbsim::DevicePort* port;
    {
        platform::MutexLock lock(mutex_);
        // Tested before the flag is set, so repeated calls count one removal, though each still
        // asks the port for it.
        if (!state_->removed) ++state_->faultCounters.removals;
        state_->removed = true;
        port = state_->port;
    }
    // Called after the lock is released, because the port may call back into methods that take
    // mutex_.
    if (port) port->RequestRemoval();
}

std::vector<uint8_t> Camera::EepromContents() const
{
    platform::MutexLock lock(mutex_);
    return state_->eeprom;
}

bool Camera::FirmwareRunning() const
{
    platform::MutexLock lock(mutex_);
    return state_->firmware;
}

// The setting of interface 0 only; audio settings are not kept.
uint8_t Camera::AlternateSetting() const
{
    platform::MutexLock lock(mutex_);
    return state_->videoAlt;
}

std::vector<TraceEntry> Camera::Trace() const
{
    platform::MutexLock lock(mutex_);
    return state_->trace;
}

std::vector<TraceEntry> Camera::TakeTrace()
{
    platform::MutexLock lock(mutex_);
    std::vector<TraceEntry> taken;
    // Swapping under the lock hands over the entries without copying them and leaves the trace
    // empty in one step.
    taken.swap(state_->trace);
    return taken;
}

void Camera::ClearTrace()
{
    platform::MutexLock lock(mutex_);
    state_->trace.clear();
}

// ---------------------------------------------------------------------------
// Fault counters and live fault plans (campaigns)
// ---------------------------------------------------------------------------

FaultCounters Camera::Faults() const
{
    platform::MutexLock lock(mutex_);
    return state_->faultCounters;
}

// Swaps plan and counters under one lock. A stall or removal already in effect persists, so
// Remove() on a camera already gone leaves the new removal count at 0.
void Camera::ArmFaults(const FaultPlan& plan)
{
    platform::MutexLock lock(mutex_);
    state_->faults = FaultInjector(plan);
    state_->faultCounters = {};
    // A sequence number no frame reaches by counting, so no frame hit under the previous plan is
    // remembered.
    state_->hitSequence = UINT64_MAX;
}

}  // namespace emulator
