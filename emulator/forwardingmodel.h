// A device model that passes every call to another one: the base of models
// that change a few answers of a real model (the hostile camera) or watch
// them, overriding only those calls.
#pragma once

#include "platform/usb/devicemodel.h"

namespace emulator {

class ForwardingModel : public usbsim::DeviceModel {
public:
    // `inner` must outlive this model; it is not used before the first call.
    explicit ForwardingModel(usbsim::DeviceModel& inner) : inner_(inner) {}

    void Attach(usbsim::DevicePort* port) override { inner_.Attach(port); }
    usbsim::BusSpeed Speed() const override { return inner_.Speed(); }
    std::vector<uint8_t> DeviceDescriptor() const override { return inner_.DeviceDescriptor(); }
    std::vector<uint8_t> ConfigurationDescriptor() const override
    {
        return inner_.ConfigurationDescriptor();
    }
    std::vector<uint8_t> StringDescriptor(uint8_t index, uint16_t langId) const override
    {
        return inner_.StringDescriptor(index, langId);
    }
    usbsim::TransferOutcome Control(const usbsim::SetupPacket& setup, uint8_t* data) override
    {
        return inner_.Control(setup, data);
    }
    void SetConfiguration(uint8_t value) override { inner_.SetConfiguration(value); }
    usbsim::UsbdStatus SetInterface(uint8_t number, uint8_t alt) override
    {
        return inner_.SetInterface(number, alt);
    }
    usbsim::TransferOutcome IsochronousIn(uint8_t endpoint, uint64_t interval, uint8_t* buffer,
                                          uint32_t maxLength) override
    {
        return inner_.IsochronousIn(endpoint, interval, buffer, maxLength);
    }
    usbsim::TransferOutcome BulkOrInterrupt(uint8_t endpoint, uint8_t* buffer,
                                            uint32_t length) override
    {
        return inner_.BulkOrInterrupt(endpoint, buffer, length);
    }
    void PipeAborted(uint8_t endpoint) override { inner_.PipeAborted(endpoint); }
    void PipeReset(uint8_t endpoint) override { inner_.PipeReset(endpoint); }
    void PortReset() override { inner_.PortReset(); }

private:
    usbsim::DeviceModel& inner_;
};

}  // namespace emulator
