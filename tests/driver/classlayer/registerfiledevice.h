// Test fixtures shared by the class-layer and minidriver tests: a camera
// reduced to its vendor request (a register file behind bRequest 4) plugged
// into the USB host controller stand-in, and a device extension laid out as
// the stream class driver allocates it, with the class record started far
// enough for USB requests to flow.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "driver/classlayer/classcontext.h"
#include "platform/usb/hostcontroller.h"

namespace lumacap::test {

// One vendor request as the device saw it.
struct VendorAccess {
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    bool in;
    std::vector<uint8_t> data;  // bytes received (OUT) or sent back (IN)
};

// A high-speed device with one interface and no endpoints besides the default
// pipe. bRequest 4 reaches the register file: 0x13/0x14 write/read one ASIC
// register, 0x17 writes a sensor register (1 or 2 bytes, high byte first),
// 0x11/0x12 write/read EEPROM bytes. Anything else stalls.
class RegisterFileDevice : public usbsim::DeviceModel {
public:
    // Consulted before a request is served; a value replaces the answer.
    using Fault = std::function<std::optional<usbsim::TransferOutcome>(const usbsim::SetupPacket&)>;

    usbsim::BusSpeed Speed() const override { return usbsim::BusSpeed::High; }

    std::vector<uint8_t> DeviceDescriptor() const override
    {
        return {18,   1,    0x00, 0x02, 0xFF, 0xFF, 0xFF, 64, 0x34,
                0x12, 0x78, 0x56, 0x00, 0x01, 0,    0,    0,  1};
    }

    std::vector<uint8_t> ConfigurationDescriptor() const override
    {
        return {9, 2, 18, 0, 1, 1,    0,    0x80, 50,  // configuration, wTotalLength 18
                9, 4, 0,  0, 0, 0xFF, 0xFF, 0xFF, 0};  // interface 0, no endpoints
    }

    usbsim::TransferOutcome Control(const usbsim::SetupPacket& setup, uint8_t* data) override
    {
        const bool in = (setup.bmRequestType & 0x80) != 0;
        inFlight_.fetch_add(1);
        std::unique_lock<std::mutex> lock(mutex_);
        usbsim::TransferOutcome outcome = Serve(setup, data, in);
        VendorAccess access{setup.bRequest, setup.wValue, setup.wIndex, in, {}};
        if (!outcome.neverCompletes) {
            const uint32_t moved = in ? outcome.length : setup.wLength;
            access.data.assign(data, data + moved);
        }
        log_.push_back(access);
        inFlight_.fetch_sub(1);
        return outcome;
    }

    void SetFault(Fault fault)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fault_ = std::move(fault);
    }

    uint8_t Asic(uint16_t address) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = asic_.find(address);
        return it == asic_.end() ? 0 : it->second;
    }
    void SetAsic(uint16_t address, uint8_t value)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        asic_[address] = value;
    }
    std::optional<uint16_t> Sensor(uint8_t reg) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = sensor_.find(reg);
        if (it == sensor_.end()) return std::nullopt;
        return it->second;
    }

    std::vector<VendorAccess> Log() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }
    void ClearLog()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.clear();
    }
    // Writes of `value` to ASIC register `address` in the log.
    size_t AsicWrites(uint16_t address, uint8_t value) const
    {
        size_t count = 0;
        for (const VendorAccess& a : Log()) {
            if (a.bRequest == 4 && a.wValue == 0x13 && a.wIndex == address && a.data.size() == 1 &&
                a.data[0] == value) {
                ++count;
            }
        }
        return count;
    }

private:
    usbsim::TransferOutcome Serve(const usbsim::SetupPacket& setup, uint8_t* data, bool in)
    {
        if (fault_) {
            if (auto outcome = fault_(setup)) return *outcome;
        }
        const usbsim::TransferOutcome stall{usbsim::kUsbdStallPid, 0, false};
        if (setup.bRequest != 4) return stall;
        switch (setup.wValue) {
            case 0x13:
                if (in || setup.wLength != 1) return stall;
                asic_[setup.wIndex] = data[0];
                return {usbsim::kUsbdSuccess, 1, false};
            case 0x14:
                if (!in || setup.wLength != 1) return stall;
                data[0] = asic_.count(setup.wIndex) ? asic_[setup.wIndex] : 0;
                return {usbsim::kUsbdSuccess, 1, false};
            case 0x17:
                if (in || setup.wLength < 1 || setup.wLength > 2) return stall;
                sensor_[static_cast<uint8_t>(setup.wIndex >> 8)] =
                    setup.wLength == 2 ? static_cast<uint16_t>((data[0] << 8) | data[1]) : data[0];
                return {usbsim::kUsbdSuccess, setup.wLength, false};
            case 0x11:
                if (in || setup.wLength > 8) return stall;
                for (uint16_t i = 0; i < setup.wLength; ++i) eeprom_[setup.wIndex + i] = data[i];
                return {usbsim::kUsbdSuccess, setup.wLength, false};
            case 0x12:
                if (!in || setup.wLength > 8) return stall;
                for (uint16_t i = 0; i < setup.wLength; ++i) data[i] = eeprom_[setup.wIndex + i];
                return {usbsim::kUsbdSuccess, setup.wLength, false};
            default:
                return stall;
        }
    }

    mutable std::mutex mutex_;  // guards every field below
    std::map<uint16_t, uint8_t> asic_;
    std::map<uint8_t, uint16_t> sensor_;
    std::map<uint32_t, uint8_t> eeprom_;
    std::vector<VendorAccess> log_;
    Fault fault_;
    std::atomic<int> inFlight_{0};
};

// A device extension as the stream class driver allocates it (zeroed,
// ClassDeviceContext first), started as far as the request path needs:
// semaphores initialised, the lower device recorded, DeviceState started.
class TestDeviceExtension {
public:
    TestDeviceExtension(PDEVICE_OBJECT lowerDevice, size_t minidriverBytes)
        : storage_((ClassDeviceContextSize + minidriverBytes + 7) / 8, 0)
    {
        ClassDeviceContext* device = Class();
        device->Signature = CLASS_DEVICE_SIGNATURE;
        InitializeRequestSemaphores(device);
        device->LowerDevice = lowerDevice;
        device->DeviceState = DeviceStateStarted;
    }

    ClassDeviceContext* Class() { return reinterpret_cast<ClassDeviceContext*>(storage_.data()); }
    MinidriverContext* Minidriver() { return MinidriverContextOf(Class()); }

private:
    std::vector<uint64_t> storage_;
};

// The register-file device on a host controller, with a device extension
// whose lower device is the controller's device object.
struct RegisterFileBench {
    explicit RegisterFileBench(size_t minidriverBytes = 4096)
        : host(model), extension(host.LowerDevice(), minidriverBytes)
    {
    }
    RegisterFileDevice model;
    usbsim::HostController host;
    TestDeviceExtension extension;
};

}  // namespace lumacap::test
