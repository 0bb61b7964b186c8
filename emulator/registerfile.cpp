// The ASIC register file and the sensor's registers on its bus: read-only and
// live bits, the defect port, the sensor's page and soft reset.
#include "emulator/camerastate.h"

namespace emulator {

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

uint8_t ReadAsic(Camera::State& st, const CameraOptions& o, uint16_t address)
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

void WriteAsic(Camera::State& st, uint16_t address, uint8_t value)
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

void WriteSensor(Camera::State& st, uint8_t address, uint16_t value)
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

uint8_t Camera::PeekRegister(uint16_t address) const
{
    platform::MutexLock lock(mutex_);
    return ReadAsic(*state_, options_, address);
}

uint16_t Camera::PeekSensorRegister(uint8_t address) const
{
    platform::MutexLock lock(mutex_);
    return state_->sensor[address];
}

}  // namespace emulator
