// Internal state of the host controller stand-in, shared by its source files.
// Not for use outside platform/usb.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/mutex.h"
#include "platform/usb/hostcontroller.h"

namespace usbsim {

using platform::clock::Ticks;

// Most packets one isochronous transfer may carry.
constexpr ULONG kMaxIsoPackets = 1024;

// One endpoint of the selected configuration, as a pipe handle names it.
// Every field is guarded by the controller's `mu` (HostController::Impl).
struct Pipe {
    USBD_PIPE_HANDLE handle = nullptr;
    UCHAR interfaceNumber = 0;
    UCHAR endpointAddress = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeControl;
    USHORT maximumPacketSize = 0;  // bytes per transaction
    ULONG bytesPerInterval = 0;    // with high-bandwidth transactions
    UCHAR interval = 0;
    ULONG maximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    bool live = true;     // false once its interface setting was replaced
    bool halted = false;  // a bulk/interrupt stall; cleared by a pipe reset
    // Isochronous schedule: the bus interval after the last transfer queued.
    uint64_t nextInterval = 0;
    std::deque<struct Request*> queue;  // submitted, not completed, submission order
    std::vector<PIRP> pendingAborts;   // abort requests waiting for a busy transfer
};

enum class RequestKind { Control, Isochronous, BulkOrInterrupt, Idle };

// A request the controller holds pending. Owned by Impl::requests. Every
// field is guarded by the controller's `mu`; the URB and IRP it points to
// belong to whoever owns the request's completion (requests.cpp).
struct Request {
    PIRP irp = nullptr;
    PURB urb = nullptr;
    RequestKind kind = RequestKind::Control;
    uint64_t sequence = 0;
    Pipe* pipe = nullptr;  // null for control and idle requests
    // The bus thread is calling the model for it (no lock held): nobody else
    // may complete it; a canceller records `forced` instead.
    bool busy = false;
    bool forced = false;
    NTSTATUS forcedStatus = STATUS_SUCCESS;
    USBD_STATUS forcedUsbd = USBD_STATUS_SUCCESS;
    bool hung = false;      // the model did not answer
    bool finished = false;  // bulk/interrupt: result written
    // Isochronous.
    uint64_t firstInterval = 0;
    ULONG packets = 0;
    ULONG nextPacket = 0;  // first packet not yet served
    // Idle notification.
    USB_IDLE_CALLBACK_INFO idle{};
    bool idleCallbackStarted = false;
    bool idleCallbackDone = false;
};

struct HostController::Impl {
    Impl(HostController& owner, DeviceModel& model, HostControllerOptions options);

    // Fixed at construction; read without a lock.
    HostController& owner;
    DeviceModel& model;
    const BusSpeed speed;
    const Ticks ticksPerInterval;       // 10000 (frame) or 1250 (microframe)
    const uint64_t intervalsPerFrame;   // 1 or 8
    PDRIVER_OBJECT driver = nullptr;    // written by the constructor only
    PDEVICE_OBJECT device = nullptr;    // written by the constructor only
    std::thread busThread;              // started by the constructor, joined by the destructor

    // `mu` guards every field from here to the end of the record, and every
    // field of the Pipe and Request records. It is never held while the
    // controller calls the model, a completion routine, the idle callback or
    // a hook.
    mutable platform::Mutex mu;
    std::condition_variable busCv;   // wakes the bus thread; waited on with mu
    std::condition_variable idleCv;  // bus thread went idle; waited on with mu
    bool stopping LC_GUARDED_BY(mu) = false;
    bool kicked LC_GUARDED_BY(mu) = false;
    bool busIdle LC_GUARDED_BY(mu) = false;

    // Port.
    bool connected LC_GUARDED_BY(mu) = true;
    bool enabled LC_GUARDED_BY(mu) = true;
    uint32_t resetCount LC_GUARDED_BY(mu) = 0;
    uint32_t enableCount LC_GUARDED_BY(mu) = 0;
    uint32_t cycleCount LC_GUARDED_BY(mu) = 0;
    std::function<void()> cycleHandler LC_GUARDED_BY(mu);

    // Configuration.
    std::vector<uint8_t> configDescriptor LC_GUARDED_BY(mu);  // the device's, at selection time
    uint8_t configurationValue LC_GUARDED_BY(mu) = 0;
    USBD_CONFIGURATION_HANDLE configurationHandle LC_GUARDED_BY(mu) = nullptr;
    std::map<uint8_t, uint8_t> alternateSettings LC_GUARDED_BY(mu);  // interface -> selected setting
    std::map<uint8_t, USBD_INTERFACE_HANDLE> interfaceHandles LC_GUARDED_BY(mu);
    std::vector<std::unique_ptr<Pipe>> pipes LC_GUARDED_BY(mu);      // every pipe ever made (kept for late references)
    std::map<USBD_PIPE_HANDLE, Pipe*> livePipes LC_GUARDED_BY(mu);
    Pipe defaultPipe LC_GUARDED_BY(mu);                               // hung control transfers
    uintptr_t nextHandle LC_GUARDED_BY(mu) = 0x5B0000;
    uint32_t periodicBudget LC_GUARDED_BY(mu);

    // Requests.
    std::unordered_map<PIRP, std::unique_ptr<Request>> requests LC_GUARDED_BY(mu);
    uint64_t sequence LC_GUARDED_BY(mu) = 0;
    Request* idleRequest LC_GUARDED_BY(mu) = nullptr;
    IdleMode idleMode LC_GUARDED_BY(mu);
    std::vector<std::thread> idleThreads LC_GUARDED_BY(mu);  // one per idle callback made; joined by the destructor
    DEVICE_POWER_STATE powerState LC_GUARDED_BY(mu) = PowerDeviceD0;

    // Hooks: copied under mu, called without it.
    TraceHook trace LC_GUARDED_BY(mu);
    SubmitFilter filter LC_GUARDED_BY(mu);

    // --- dispatch.cpp ---
    NTSTATUS Dispatch(PIRP irp);
    NTSTATUS SubmitUrb(PIRP irp, PURB urb, uint64_t seq);
    Pipe* LivePipe(USBD_PIPE_HANDLE handle) LC_REQUIRES(mu);

    // --- requests.cpp ---
    void Trace(TraceEvent::Kind kind, uint64_t seq, PIRP irp, ULONG ioctl, const URB* urb,
               NTSTATUS status) LC_EXCLUDES(mu);
    // Completes now (no lock held). Writes the URB and IRP status.
    void CompleteUrb(PIRP irp, PURB urb, uint64_t seq, USBD_STATUS usbd, NTSTATUS status)
        LC_EXCLUDES(mu);
    NTSTATUS FailUrb(PIRP irp, PURB urb, uint64_t seq, USBD_STATUS usbd) LC_EXCLUDES(mu);
    NTSTATUS SucceedUrb(PIRP irp, PURB urb, uint64_t seq) LC_EXCLUDES(mu);
    // Queues `req` pending with the cancel routine set. mu held. False if the
    // IRP was cancelled first (then it is not queued).
    bool Enqueue(std::unique_ptr<Request> req) LC_REQUIRES(mu);
    // mu held: takes `req` out of its queue if nobody else owns its completion.
    std::unique_ptr<Request> Claim(Request* req, bool force, NTSTATUS status, USBD_STATUS usbd)
        LC_REQUIRES(mu);
    std::unique_ptr<Request> Detach(Request* req) LC_REQUIRES(mu);
    void Finish(std::unique_ptr<Request> req, NTSTATUS status, USBD_STATUS usbd) LC_EXCLUDES(mu);
    // mu held: claims every request of `pipe` (or of all pipes) for cancellation.
    void CollectPipe(Pipe& pipe, NTSTATUS status, USBD_STATUS usbd,
                     std::vector<std::unique_ptr<Request>>& out) LC_REQUIRES(mu);
    void CollectAll(bool transfersOnly, NTSTATUS status, USBD_STATUS usbd,
                    std::vector<std::unique_ptr<Request>>& out) LC_REQUIRES(mu);
    void CompleteCollected(std::vector<std::unique_ptr<Request>>& out, NTSTATUS status,
                           USBD_STATUS usbd) LC_EXCLUDES(mu);
    void CompletePendingAborts(Pipe& pipe, std::vector<PIRP>& out) LC_REQUIRES(mu);
    void OnCancel(PIRP irp) LC_EXCLUDES(mu);
    void Sweep(bool transfersOnly, NTSTATUS status, USBD_STATUS usbd) LC_EXCLUDES(mu);

    // --- control.cpp ---
    NTSTATUS Control(PIRP irp, PURB urb, uint64_t seq);

    // --- configuration.cpp ---
    NTSTATUS SelectConfiguration(PIRP irp, PURB urb, uint64_t seq);
    NTSTATUS SelectInterface(PIRP irp, PURB urb, uint64_t seq);
    // mu held: pipes of the selected settings, their bandwidth.
    uint32_t BandwidthInUse() const LC_REQUIRES(mu);
    void RestoreDeviceConfiguration() LC_EXCLUDES(mu);  // after a port reset

    // --- piperequest.cpp ---
    NTSTATUS PipeRequest(PIRP irp, PURB urb, uint64_t seq);

    // --- isochronous.cpp, bulkinterrupt.cpp ---
    NTSTATUS Isochronous(PIRP irp, PURB urb, uint64_t seq);
    NTSTATUS BulkOrInterrupt(PIRP irp, PURB urb, uint64_t seq);

    // --- busthread.cpp ---
    uint64_t IntervalNow() const;
    void Kick() LC_REQUIRES(mu);
    void BusLoop() LC_EXCLUDES(mu);
    // Releases mu around model calls and completions; holds it again on return.
    bool ServeOnce() LC_REQUIRES(mu);
    Ticks NextWake() const LC_REQUIRES(mu);

    // --- port.cpp ---
    NTSTATUS PortIoctl(PIRP irp, ULONG code, uint64_t seq);

    // --- idle.cpp ---
    NTSTATUS IdleNotification(PIRP irp, uint64_t seq);
    void StartIdleCallback(Request* req) LC_REQUIRES(mu);
    void CompleteIdle(NTSTATUS status) LC_EXCLUDES(mu);

    // --- power.cpp ---
    NTSTATUS Power(PIRP irp);
};

// The controller behind its lower device object.
inline HostController::Impl* ImplOf(PDEVICE_OBJECT device)
{
    return *static_cast<HostController::Impl**>(device->DeviceExtension);
}

// Major functions of the lower device object (dispatch.cpp).
NTSTATUS DispatchInternal(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp);

}  // namespace usbsim
