// Fault injection of the emulated camera: rules that make chosen packets,
// requests or moments fail, drawn from their own seed so that a run repeats.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "platform/usb/devicemodel.h"

namespace emulator {

enum class FaultKind {
    // Isochronous packets of the video pipe complete with `status`. With
    // USBD_STATUS_XACT_ERROR the packet still carries its data (a damaged
    // transaction the host accepted); with any other status the data is lost.
    IsoPacketStatus,
    // Vendor requests complete with `status` (the request's header status)
    // and move no data; the device does not act on them.
    VendorRequestStatus,
    // Vendor requests are never answered: they stay pending until cancelled.
    VendorRequestNeverCompletes,
    // The video pipe stalls: from the matching packet on every packet fails
    // with USBD_STATUS_STALL_PID until the driver resets the pipe.
    PipeStall,
    // The device drops off the bus at the matching event (video packet or
    // vendor request, see `onVendorRequest`).
    Removal,
};

struct FaultRule {
    FaultKind kind = FaultKind::IsoPacketStatus;
    usbsim::UsbdStatus status = usbsim::kUsbdXactError;
    // The rule counts the events it can apply to (video packets, or vendor
    // requests that match `command` and `address`), skips the first `after`
    // of them and then applies to up to `count` (0 = without end), each with
    // `probability`.
    uint64_t after = 0;
    uint64_t count = 1;
    double probability = 1.0;
    int command = -1;  // vendor request wValue to match, -1 any
    int address = -1;  // vendor request wIndex to match, -1 any
    // Removal: count vendor requests instead of video packets.
    bool onVendorRequest = false;
};

struct FaultPlan {
    std::vector<FaultRule> rules;
    uint32_t seed = 1;
};

// The live state of a plan. Not thread-safe: the camera calls it under its lock.
class FaultInjector {
public:
    explicit FaultInjector(const FaultPlan& plan);
    // The first rule of `kind` that fires for this video packet, or null.
    const FaultRule* OnVideoPacket(FaultKind kind);
    // The first vendor-request rule of `kind` that fires for this request.
    const FaultRule* OnVendorRequest(FaultKind kind, uint16_t command, uint16_t address);

private:
    struct Live {
        FaultRule rule;
        uint64_t seen = 0;
        uint64_t fired = 0;
    };
    bool Fires(Live& live);
    std::vector<Live> live_;
    std::mt19937 rng_;
};

}  // namespace emulator
