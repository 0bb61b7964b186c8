// The device side of the USB stand-in: what a simulated USB device implements
// so that the host controller and port stand-in (platform/usb) can serve the
// driver's URBs from it. The emulated camera (emulator/) is one such model;
// tests use small models of their own.
//
// Threading: the bus calls a model from its bus thread (isochronous, bulk and
// interrupt traffic) and from the submitting thread (control transfers). A
// model protects its own state; the bus never holds one of its locks while it
// calls into the model.
#pragma once

#include <cstdint>
#include <vector>

namespace usbsim {

// USBD status codes as the USB stack reports them per request and per packet.
typedef int32_t UsbdStatus;
constexpr UsbdStatus kUsbdSuccess = 0;
constexpr UsbdStatus kUsbdCrc = static_cast<int32_t>(0xC0000001u);
constexpr UsbdStatus kUsbdStallPid = static_cast<int32_t>(0xC0000004u);
constexpr UsbdStatus kUsbdDevNotResponding = static_cast<int32_t>(0xC0000005u);
constexpr UsbdStatus kUsbdDataOverrun = static_cast<int32_t>(0xC0000008u);
constexpr UsbdStatus kUsbdBufferOverrun = static_cast<int32_t>(0xC000000Cu);
constexpr UsbdStatus kUsbdXactError = static_cast<int32_t>(0xC0000011u);
constexpr UsbdStatus kUsbdIsoNotAccessedByHw = static_cast<int32_t>(0xC0020000u);

enum class BusSpeed { Full, High };

struct SetupPacket {
    uint8_t bmRequestType;  // bit 7: 1 = device to host
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
};

// What happened to one transfer or packet.
struct TransferOutcome {
    UsbdStatus status = kUsbdSuccess;
    uint32_t length = 0;          // bytes actually moved
    bool neverCompletes = false;  // the device does not answer; the request stays
                                  // pending until it is cancelled or aborted
};

// Services the port offers to the model it hosts.
class DevicePort {
public:
    virtual ~DevicePort() = default;
    // Current bus (micro)frame number: 1 ms frames at full speed, 125 us
    // microframes at high speed, counted from the platform clock.
    virtual uint64_t CurrentFrameNumber() const = 0;
    // The device drops off the bus (surprise removal). Pending requests fail
    // and new ones complete with STATUS_DEVICE_NOT_CONNECTED.
    virtual void RequestRemoval() = 0;
    // Data has become available on `endpointAddress`: a bulk or interrupt
    // transfer that the model left unanswered (neverCompletes) is offered to
    // BulkOrInterrupt again.
    virtual void EndpointReady(uint8_t endpointAddress) { (void)endpointAddress; }
};

class DeviceModel {
public:
    virtual ~DeviceModel() = default;

    // Called once when the model is plugged into a port.
    virtual void Attach(DevicePort* port) { (void)port; }

    virtual BusSpeed Speed() const = 0;

    // Standard descriptors as the device returns them to GET_DESCRIPTOR.
    // `ConfigurationDescriptor` is the whole configuration (wTotalLength bytes).
    virtual std::vector<uint8_t> DeviceDescriptor() const = 0;
    virtual std::vector<uint8_t> ConfigurationDescriptor() const = 0;
    virtual std::vector<uint8_t> StringDescriptor(uint8_t index, uint16_t langId) const
    {
        (void)index;
        (void)langId;
        return {};
    }

    // A control transfer on the default pipe that the stack does not answer
    // itself (vendor and class requests). For device-to-host requests `data`
    // has room for setup.wLength bytes and the model sets outcome.length; for
    // host-to-device requests it holds setup.wLength bytes.
    virtual TransferOutcome Control(const SetupPacket& setup, uint8_t* data) = 0;

    // SET_CONFIGURATION and SET_INTERFACE, after the stack has checked them.
    virtual void SetConfiguration(uint8_t configurationValue) { (void)configurationValue; }
    virtual UsbdStatus SetInterface(uint8_t interfaceNumber, uint8_t alternateSetting)
    {
        (void)interfaceNumber;
        (void)alternateSetting;
        return kUsbdSuccess;
    }

    // One isochronous IN packet for `frameNumber` on `endpointAddress`
    // (0x80 | number): the model writes at most `maxLength` bytes.
    virtual TransferOutcome IsochronousIn(uint8_t endpointAddress, uint64_t frameNumber,
                                          uint8_t* buffer, uint32_t maxLength)
    {
        (void)endpointAddress;
        (void)frameNumber;
        (void)buffer;
        (void)maxLength;
        return {};
    }

    // A bulk or interrupt transfer. For IN endpoints the model fills up to
    // `length` bytes (a short packet ends the transfer); for OUT it consumes them.
    virtual TransferOutcome BulkOrInterrupt(uint8_t endpointAddress, uint8_t* buffer,
                                            uint32_t length)
    {
        (void)endpointAddress;
        (void)buffer;
        (void)length;
        return {kUsbdStallPid, 0, false};
    }

    // Pipe and port housekeeping the driver asks for.
    virtual void PipeAborted(uint8_t endpointAddress) { (void)endpointAddress; }
    virtual void PipeReset(uint8_t endpointAddress) { (void)endpointAddress; }
    virtual void PortReset() {}
};

}  // namespace usbsim
