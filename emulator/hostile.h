// A hostile camera: the emulated camera behind a model that lies about
// itself in one chosen way (descriptor lengths, missing or mistyped
// endpoints, oversized packets), and EEPROM images whose header fields point
// past the image. Everything else is the ordinary camera's, so a driver that
// copes with the lie streams as usual.
//
// Kept apart from Camera: the lie is applied to what the camera answers, on
// the way out, and the camera itself stays truthful.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emulator/camera.h"
#include "emulator/forwardingmodel.h"

namespace emulator {

enum class Hostility {
    None,
    // wTotalLength claims 65,535 bytes; the device sends only what it has.
    TotalLengthPastData,
    // wTotalLength says 9: the configuration header and nothing after it.
    TotalLengthHeaderOnly,
    // The first interface descriptor's bLength runs past the end of the set.
    InterfaceLengthPastEnd,
    // An endpoint descriptor of interface 0 (setting 0) has bLength 0.
    ZeroLengthEndpoint,
    // Interface 0 declares no endpoints and none follow.
    NoEndpoints,
    // Interface 0 declares four endpoints in every setting but the video
    // endpoint and the command endpoint are left out (two follow).
    EndpointsMissing,
    // The video endpoint is a bulk endpoint.
    VideoEndpointBulk,
    // The video endpoint is an OUT endpoint.
    VideoEndpointOut,
    // The device descriptor is cut to its first 8 bytes.
    ShortDeviceDescriptor,
    // Every video packet claims 512 bytes more than the packet size.
    OversizedPackets,
};

// The name of a hostility, for test output and the tool.
const char* HostilityName(Hostility h);

class HostileCamera : public ForwardingModel {
public:
    HostileCamera(const CameraOptions& options, Hostility hostility);

    Camera& camera() { return camera_; }
    Hostility hostility() const { return hostility_; }
    // Video packets answered with a length beyond their room.
    uint64_t OversizedPacketsSent() const;

    // The answers the lie changes; everything else is the camera's.
    std::vector<uint8_t> DeviceDescriptor() const override;
    std::vector<uint8_t> ConfigurationDescriptor() const override;
    usbsim::TransferOutcome IsochronousIn(uint8_t endpoint, uint64_t interval, uint8_t* buffer,
                                          uint32_t maxLength) override;

private:
    Camera camera_;
    const Hostility hostility_;
    mutable platform::Mutex mutex_;
    uint64_t oversized_ LC_GUARDED_BY(mutex_) = 0;
};

// EEPROM header fields that can point past the 4,096-byte image.
enum class EepromLie {
    DeviceDescriptorPastImage,  // header[4]: 18 bytes from 0x0FF8 (ends 10 bytes past)
    DefectListPastImage,        // header[10]: 256 entries from 0x0FF0 (run far past)
    DefectCountPastImage,       // header[10]: the count itself at 0x0FFE (half outside)
    StringPastAddressSpace,     // header[12]: 30 bytes from 0xFFF0 (past 16-bit addresses)
    ConfigurationPastImage,     // header[14] and [16]: 0xF000
};

const char* EepromLieName(EepromLie lie);
// The default image with one lie written into it.
std::vector<uint8_t> HostileEeprom(EepromLie lie);

}  // namespace emulator
