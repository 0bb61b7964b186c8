// The host controller and port stand-in: the bus side of one USB device. It
// owns the lower device object (the PDO) that a client driver attaches above,
// serves IOCTL_INTERNAL_USB_SUBMIT_URB and the port IOCTLs sent to it, and
// plays the device's traffic against a usbsim::DeviceModel.
//
// Threads and IRQL:
// - Control transfers, configuration and interface selection, pipe requests
//   and port IOCTLs are served in the submitting thread; they complete before
//   IoCallDriver returns unless the model does not answer.
// - Isochronous, bulk and interrupt transfers are served by the bus thread,
//   which owns the (micro)frame schedule and completes them at DISPATCH_LEVEL
//   in submission order per pipe.
// - The idle callback of IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION runs on a
//   thread of its own at PASSIVE_LEVEL.
// - No lock of the controller is held while it calls the model, a completion
//   routine, the idle callback or a hook.
//
// Bus time: 1 ms frames at full speed and 125 us microframes at high speed,
// counted from the platform clock (platform/kernel/clock.h) since it started.
// The frame number a driver reads (URB_FUNCTION_GET_CURRENT_FRAME_NUMBER) and
// the StartFrame of an isochronous request count 1 ms frames at both speeds;
// at high speed a transfer starts at microframe 0 of its StartFrame and has a
// multiple of 8 packets, one per microframe. See platform/usb/README.md for
// every scheduling rule.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/kernel/clock.h"
#include "platform/usb/devicemodel.h"
#include "platform/usb/usb.h"

namespace usbsim {

// How the hub answers an idle notification.
enum class IdleMode {
    Immediate,     // calls the idle callback as soon as the request arrives
    Manual,        // waits for TriggerIdle()
    NotSupported,  // completes the request at once with STATUS_NOT_SUPPORTED
};

struct HostControllerOptions {
    // Periodic (isochronous + interrupt) bytes per (micro)frame that the
    // selected alternate settings may use together; 0 picks the default of
    // the bus speed (1350 bytes per frame at full speed, 6000 bytes per
    // microframe at high speed).
    uint32_t periodicBudget = 0;
    IdleMode idleMode = IdleMode::Immediate;
};

// One record of the trace hook: every request as it is submitted and again
// as it completes.
struct TraceEvent {
    enum class Kind { Submit, Complete };
    Kind kind;
    uint64_t sequence;  // submission number, shared by both records of a request
    platform::clock::Ticks time;
    ULONG ioControlCode;    // IOCTL_INTERNAL_USB_*
    USHORT function;        // URB function (SUBMIT_URB only)
    UCHAR endpointAddress;  // 0 for the default pipe and for requests without a pipe
    SetupPacket setup;      // control transfers
    ULONG transferFlags;
    ULONG length;      // requested on Submit, moved on Complete
    ULONG startFrame;  // isochronous: as submitted / as scheduled
    ULONG numberOfPackets;
    USBD_STATUS usbdStatus;  // Complete only
    NTSTATUS status;         // Complete only
    PIRP irp;
};

// The NTSTATUS a request completes with for a USBD status.
NTSTATUS NtStatusFromUsbd(USBD_STATUS status);

class HostController : public DevicePort {
public:
    // Plugs `model` (which must outlive the controller) into a new port and
    // creates the lower device object. PASSIVE_LEVEL.
    explicit HostController(DeviceModel& model, HostControllerOptions options = {});
    // Fails whatever is still pending with STATUS_DEVICE_NOT_CONNECTED, stops
    // the bus thread and deletes the device object; the driver's device must
    // have been detached from it. PASSIVE_LEVEL.
    ~HostController() override;
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    // The device object the driver's device attaches to and sends its IRPs to.
    PDEVICE_OBJECT LowerDevice() const;
    BusSpeed Speed() const;

    // DevicePort.
    uint64_t CurrentFrameNumber() const override;
    void RequestRemoval() override;
    void EndpointReady(uint8_t endpointAddress) override;

    // The 1 ms frame number a driver reads.
    ULONG DriverFrameNumber() const;

    // Port control for the host and tests.
    void Remove() { RequestRemoval(); }
    // The port drops to disabled (as after a bus error): pending transfers fail
    // with USBD_STATUS_DEV_NOT_RESPONDING until the port is enabled or reset.
    void DisablePort();
    bool Connected() const;
    bool PortEnabled() const;
    uint32_t PortResetCount() const;
    uint32_t PortEnableCount() const;
    uint32_t PortCycleCount() const;
    // Called (on the requesting thread, after the device dropped off) when the
    // driver cycles the port, so the host can plug a fresh device in.
    void SetCycleHandler(std::function<void()> handler);

    // Periodic bandwidth.
    void SetPeriodicBudget(uint32_t bytesPerInterval);
    uint32_t PeriodicBudget() const;
    uint32_t PeriodicBandwidthInUse() const;

    // Configuration state as the device sees it.
    uint8_t CurrentConfigurationValue() const;  // 0 when unconfigured
    std::optional<uint8_t> CurrentAlternateSetting(uint8_t interfaceNumber) const;

    // Idle notification.
    void SetIdleMode(IdleMode mode);
    bool IdleNotificationPending() const;
    bool IdleCallbackCalled() const;  // for the pending notification
    // Manual mode: calls the pending notification's callback (on the idle
    // thread) if it has not been called yet. True if a callback was started.
    bool TriggerIdle();
    // The device resumes (remote wake-up or host resume): a pending
    // notification whose callback has run completes with STATUS_SUCCESS.
    void ResumeFromIdle();
    DEVICE_POWER_STATE PowerState() const;

    // Requests submitted and not yet completed.
    size_t PendingRequestCount() const;

    // Hooks, called without any controller lock held, on the thread that
    // submits or completes; they must be thread-safe. Install before traffic.
    using TraceHook = std::function<void(const TraceEvent&)>;
    void SetTraceHook(TraceHook hook);
    // Consulted for every URB before it is served: a value fails the request
    // with that USBD status (the IRP with NtStatusFromUsbd of it).
    using SubmitFilter = std::function<std::optional<USBD_STATUS>(const URB& urb)>;
    void SetSubmitFilter(SubmitFilter filter);

    // Waits (real time) until the bus thread has served everything that is
    // due on the clock now. For tests. False on time-out.
    bool WaitForBusIdle(int realTimeoutMs = 5000);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace usbsim
