// The camera's vendor request: ASIC and EEPROM access, sensor writes and the
// firmware download, with the faults a plan injects into requests.
#include <algorithm>
#include <cstring>

#include "emulator/camerastate.h"
#include "emulator/codeimage.h"

namespace emulator {

// Decides the whole answer under the lock, then traces the request whatever its outcome, refused
// and faulted ones included. Only a removal is carried out afterwards, outside the lock.
usbsim::TransferOutcome Camera::Control(const usbsim::SetupPacket& setup, uint8_t* data)
{
    using usbsim::TransferOutcome;
    const TransferOutcome stall{usbsim::kUsbdStallPid, 0, false};
    bool remove = false;
    usbsim::DevicePort* port = nullptr;
    TransferOutcome result;
    {
        platform::MutexLock lock(mutex_);
        State& st = *state_;
        const bool in = (setup.bmRequestType & 0x80) != 0;
        const uint32_t len = setup.wLength;
        TraceEntry entry;
        entry.kind = TraceEntry::Kind::Vendor;
        entry.setup = setup;
        entry.interval = NowLocked(st);
        // Host data is recorded before the checks, so a refused write still shows its payload in
        // the trace.
        if (!in && data) entry.data.assign(data, data + len);
        UpdateButton(st, options_, entry.interval);

        const FaultRule* rule = nullptr;
        // Counts requests that later stall too, but none after the removal.
        if (!st.removed) ++st.faultCounters.vendorRequests;
        // The first match wins. A request of the wrong type or code stalls before the fault plan
        // is asked, and a fault that applies keeps the later kinds from being consulted and the
        // command from running.
        if (st.removed) {
            result = {usbsim::kUsbdDevNotResponding, 0, false};
        } else if ((setup.bmRequestType & 0x60) != 0x40 || setup.bRequest != kVendorRequest) {
            result = stall;
        } else if (st.faults.OnVendorRequest(FaultKind::VendorRequestNeverCompletes, setup.wValue,
                                             setup.wIndex)) {
            ++st.faultCounters.vendorNeverAnswered;
            // The third field marks the request as never completing; the success status beside it
            // does not mean that the command ran.
            result = {usbsim::kUsbdSuccess, 0, true};
        } else if ((rule = st.faults.OnVendorRequest(FaultKind::VendorRequestStatus, setup.wValue,
                                                     setup.wIndex))) {
            ++st.faultCounters.vendorFailed;
            result = {rule->status, 0, false};
        } else if (st.faults.OnVendorRequest(FaultKind::Removal, setup.wValue, setup.wIndex)) {
            ++st.faultCounters.removals;
            // Stays set, so later requests end in the first branch above.
            st.removed = true;
            remove = true;
            result = {usbsim::kUsbdDevNotResponding, 0, false};
        } else {
            const uint16_t a = setup.wIndex;
            switch (setup.wValue) {
                case kCmdAsicRead:
                    if (!in || len != 1) {
                        result = stall;
                        break;
                    }
                    data[0] = ReadAsic(st, options_, a);
                    result = {usbsim::kUsbdSuccess, 1, false};
                    break;
                case kCmdAsicWrite:
                    if (in || len != 1) {
                        result = stall;
                        break;
                    }
                    WriteAsic(st, a, data[0]);
                    result = {usbsim::kUsbdSuccess, 1, false};
                    break;
                case kCmdEepromRead:
                    // The sum is computed in 32 bits and cannot wrap: a = 0xFFFF with len = 8
                    // gives 0x10007, which a 16-bit sum would turn into 7.
                    if (!in || len < 1 || len > 8 || a + len > kEepromSize) {
                        result = stall;
                        break;
                    }
                    std::memcpy(data, st.eeprom.data() + a, len);
                    result = {usbsim::kUsbdSuccess, len, false};
                    break;
                case kCmdEepromWrite:
                    if (in || len < 1 || len > 8 || a + len > kEepromSize) {
                        result = stall;
                        break;
                    }
                    std::memcpy(st.eeprom.data() + a, data, len);
                    result = {usbsim::kUsbdSuccess, len, false};
                    break;
                case kCmdSensorWrite: {
                    // The index carries the bus address in its low byte and the register in its
                    // high byte: 0x0912 means register 0x09 at address 0x12.
                    uint8_t bus = uint8_t(a & 0xFF), sr = uint8_t(a >> 8);
                    // Nothing but the sensor answers on the sensor bus: another
                    // address is not acknowledged and the request stalls.
                    if (in || (len != 1 && len != 2) || bus != kSensorBusAddress) {
                        result = stall;
                        break;
                    }
                    // Two bytes arrive high byte first, so 0x01, 0xF4 writes 0x01F4; a single byte
                    // leaves the high half zero. The request succeeds even where WriteSensor drops
                    // the value, as for the chip version.
                    WriteSensor(st, sr, len == 2 ? uint16_t(data[0] << 8 | data[1]) : data[0]);
                    result = {usbsim::kUsbdSuccess, len, false};
                    break;
                }
                case kCmdFirmwareChunk:
                    // Chunks are refused once the firmware runs, so the code cannot change under
                    // it.
                    if (in || len < 1 || len > kFirmwareChunkMax || a + len > kCodeMemorySize ||
                        st.firmware) {
                        result = stall;
                        break;
                    }
                    std::memcpy(st.code.data() + a, data, len);
                    // Marks each byte as loaded, so chunks may come in any order or overlap, the
                    // later one winning.
                    std::fill(st.codeLoaded.begin() + a, st.codeLoaded.begin() + a + len, true);
                    result = {usbsim::kUsbdSuccess, len, false};
                    break;
                case kCmdFirmwareStart: {
                    if (in || len != 1) {
                        result = stall;
                        break;
                    }
                    // A repeated start succeeds without checking the image again.
                    if (st.firmware) {
                        result = {usbsim::kUsbdSuccess, 1, false};
                        break;
                    }
                    // Length of the unbroken run from address 0. With bytes 0 to 63 and 128 to 191
                    // loaded it is 64; with byte 0 absent it is 0.
                    size_t loaded =
                        size_t(std::find(st.codeLoaded.begin(), st.codeLoaded.end(), false) -
                               st.codeLoaded.begin());
                    // A rejected image keeps its loaded bytes, so the host can send further chunks
                    // and try again.
                    if (!CodeImageValid(st.code.data(), loaded)) {
                        result = stall;
                        break;
                    }
                    // From here on ReadAsic reports the firmware bit as set and further chunks
                    // stall.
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
        // Data read by the host is known only now; a failed read is traced without any.
        if (in && data && result.status == usbsim::kUsbdSuccess)
            entry.data.assign(data, data + result.length);
        if (options_.recordTrace) st.trace.push_back(std::move(entry));
        port = st.port;
    }
    // `port` was copied under the lock, and the call comes after its scope so that mutex_ is not
    // held during the removal.
    if (remove && port) port->RequestRemoval();
    return result;
}

}  // namespace emulator
