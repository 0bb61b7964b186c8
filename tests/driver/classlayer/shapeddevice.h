// A small USB device model whose configuration the test shapes: the pipes of
// each alternate setting of interface 0, the configuration's total length,
// and the byte the bus status register (0x8140) answers. Vendor requests
// other than that read succeed with zeros; every request is counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/usb/devicemodel.h"

namespace lumacap::test {

struct EndpointShape {
    uint8_t address;     // bit 7: IN
    uint8_t attributes;  // 1 isochronous, 2 bulk, 3 interrupt
    uint16_t maxPacket;  // wMaxPacketSize (bits 11-12: extra transactions)
};

inline constexpr EndpointShape IsoIn(uint8_t number, uint16_t size = 512)
{
    return {static_cast<uint8_t>(0x80 | number), 1, size};
}
inline constexpr EndpointShape BulkIn(uint8_t number)
{
    return {static_cast<uint8_t>(0x80 | number), 2, 512};
}
inline constexpr EndpointShape BulkOut(uint8_t number)
{
    return {number, 2, 512};
}
inline constexpr EndpointShape InterruptIn(uint8_t number)
{
    return {static_cast<uint8_t>(0x80 | number), 3, 8};
}

class ShapedDevice : public usbsim::DeviceModel {
public:
    // `settings[a]` are the endpoints of alternate setting a of interface 0.
    explicit ShapedDevice(std::vector<std::vector<EndpointShape>> settings,
                          usbsim::BusSpeed speed = usbsim::BusSpeed::High)
        : settings_(std::move(settings)), speed_(speed)
    {
    }

    // Pads the configuration with a vendor descriptor up to `bytes`.
    void SetTotalLength(uint16_t bytes) { totalLength_ = bytes; }
    // The byte the bus status register reads; nullopt stalls the read.
    void SetBusStatus(std::optional<uint8_t> value) { busStatus_ = value; }
    uint32_t BusStatusReads() const { return busStatusReads_.load(); }

    usbsim::BusSpeed Speed() const override { return speed_; }

    std::vector<uint8_t> DeviceDescriptor() const override
    {
        return {18,   1,    0x00, 0x02, 0xFF, 0xFF, 0xFF, 64, 0x34,
                0x12, 0x78, 0x56, 0x00, 0x01, 0,    0,    0,  1};
    }

    std::vector<uint8_t> ConfigurationDescriptor() const override
    {
        std::vector<uint8_t> d = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
        for (size_t alt = 0; alt < settings_.size(); ++alt) {
            const auto& endpoints = settings_[alt];
            d.insert(d.end(), {9, 4, 0, static_cast<uint8_t>(alt),
                               static_cast<uint8_t>(endpoints.size()), 0xFF, 0xFF, 0xFF, 0});
            for (const EndpointShape& e : endpoints) {
                d.insert(d.end(),
                         {7, 5, e.address, e.attributes, static_cast<uint8_t>(e.maxPacket & 0xFF),
                          static_cast<uint8_t>(e.maxPacket >> 8), 1});
            }
        }
        // Vendor-specific descriptors (type 0x41) fill up to the total length.
        while (d.size() < totalLength_) {
            size_t rest = totalLength_ - d.size();
            uint8_t length = static_cast<uint8_t>(rest > 255 ? 255 : rest);
            if (rest > 255 && rest - 255 < 2) length = 200;
            d.push_back(length);
            d.push_back(0x41);
            d.insert(d.end(), length - 2u, 0);
        }
        d[2] = static_cast<uint8_t>(d.size() & 0xFF);
        d[3] = static_cast<uint8_t>(d.size() >> 8);
        return d;
    }

    usbsim::TransferOutcome Control(const usbsim::SetupPacket& setup, uint8_t* data) override
    {
        const bool in = (setup.bmRequestType & 0x80) != 0;
        if (in && setup.bRequest == 4 && setup.wValue == 0x14 && setup.wIndex == 0x8140) {
            busStatusReads_.fetch_add(1);
            if (!busStatus_) return {usbsim::kUsbdStallPid, 0, false};
            if (setup.wLength >= 1) data[0] = *busStatus_;
            return {usbsim::kUsbdSuccess, setup.wLength >= 1 ? 1u : 0u, false};
        }
        if (in) {
            for (uint16_t i = 0; i < setup.wLength; ++i) data[i] = 0;
        }
        return {usbsim::kUsbdSuccess, setup.wLength, false};
    }

private:
    std::vector<std::vector<EndpointShape>> settings_;
    usbsim::BusSpeed speed_;
    uint16_t totalLength_ = 0;
    std::optional<uint8_t> busStatus_ = 0x00;
    std::atomic<uint32_t> busStatusReads_{0};
};

}  // namespace lumacap::test
