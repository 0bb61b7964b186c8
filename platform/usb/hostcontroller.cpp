// The host controller and port stand-in: the lower device object, request
// ownership and cancellation, the bus thread with its (micro)frame schedule
// for isochronous, bulk and interrupt transfers, the port IOCTLs and the idle
// notification.
//
// Ownership of a pending IRP: whoever clears its cancel routine (with
// IoSetCancelRoutine(irp, nullptr) returning non-null) under `mu` completes
// it; a cancel routine that finds the request busy in a model call records
// `forced` and the bus thread completes it when the call returns.

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/kernel/io.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/verifier.h"
#include "platform/usb/hostinternal.h"

namespace usbsim {

namespace {

// Full speed moves 12 Mbit/s, or 1500 bytes per 1 ms frame, and 90 % of that is 1350. High speed
// moves 480 Mbit/s, or 7500 bytes per microframe, and 80 % of that is 6000.
constexpr uint32_t kDefaultBudgetFullSpeed = 1350;  // 90 % of a 1 ms frame
constexpr uint32_t kDefaultBudgetHighSpeed = 6000;  // 80 % of a 125 us microframe
// Isochronous refuses a larger packet count, and Trace stops adding up packet lengths at this
// number.
constexpr ULONG kMaxIsoPackets = 1024;

// The device extension holds just one pointer to the Impl, stored by the HostController
// constructor. The Impl itself is owned by the HostController and must outlive the device object.
HostController::Impl* ImplOf(PDEVICE_OBJECT device)
{
    return *static_cast<HostController::Impl**>(device->DeviceExtension);
}

// Completion routines expect DISPATCH_LEVEL from the bus; raise if below.
class AtDispatch {
public:
    // Raises only when the caller is below DISPATCH_LEVEL and remembers whether it did. The
    // destructor lowers only what was raised here, so a caller already at DISPATCH_LEVEL keeps its
    // level.
    AtDispatch() : raised_(KeGetCurrentIrql() < DISPATCH_LEVEL)
    {
        if (raised_) KeRaiseIrql(DISPATCH_LEVEL, &old_);
    }
    ~AtDispatch()
    {
        if (raised_) KeLowerIrql(old_);
    }

private:
    bool raised_;
    // Meaningful only when raised_ is true; KeRaiseIrql fills it in.
    KIRQL old_ = PASSIVE_LEVEL;
};

NTSTATUS DispatchInternal(PDEVICE_OBJECT device, PIRP irp) { return ImplOf(device)->Dispatch(irp); }

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) { return ImplOf(device)->Power(irp); }

// A bus driver completes PnP IRPs itself; those it knows succeed, the others
// keep the status the sender preset.
NTSTATUS DispatchPnp(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_CAPABILITIES:
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    // Taken before completion, after which the IRP may already be freed. For a minor function not
    // listed above this is the status the sender put there.
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

VOID CancelRoutine(PDEVICE_OBJECT device, PIRP irp)
{
    // The system enters a cancel routine with the cancel spin lock held. It has to be released, at
    // the IRQL saved in the IRP, before OnCancel takes mu and completes the request.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    ImplOf(device)->OnCancel(irp);
}

std::atomic<int> g_controllerNumber{0};

}  // namespace

// Maps a URB status to the IRP status. Values without a case of their own, such as a stall, a
// halted endpoint or a device that does not respond, become STATUS_UNSUCCESSFUL.
NTSTATUS NtStatusFromUsbd(USBD_STATUS status)
{
    if (status == USBD_STATUS_CANCELED) return STATUS_CANCELLED;
    // Has to precede the success test: USBD_SUCCESS accepts any non-negative value, and the
    // pending code is one of those.
    if (status == USBD_STATUS_PENDING) return STATUS_PENDING;
    if (USBD_SUCCESS(status)) return STATUS_SUCCESS;
    switch (status) {
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR:
    case USBD_STATUS_INTERFACE_NOT_FOUND:
        return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_NO_BANDWIDTH:
    case USBD_STATUS_INSUFFICIENT_RESOURCES:
        return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_DEVICE_GONE: return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_TIMEOUT: return STATUS_IO_TIMEOUT;
    case USBD_STATUS_NOT_SUPPORTED: return STATUS_NOT_SUPPORTED;
    case USBD_STATUS_ERROR_BUSY: return STATUS_DEVICE_BUSY;
    case USBD_STATUS_BUFFER_TOO_SMALL: return STATUS_BUFFER_TOO_SMALL;
    default: return STATUS_UNSUCCESSFUL;
    }
}

// ===========================================================================
// Construction and the device object
// ===========================================================================

HostController::Impl::Impl(HostController& o, DeviceModel& m, HostControllerOptions options)
    : owner(o),
      model(m),
      speed(m.Speed()),
      ticksPerInterval(speed == BusSpeed::High ? 1250 : 10000),
      intervalsPerFrame(speed == BusSpeed::High ? 8 : 1),
      periodicBudget(options.periodicBudget != 0
                         ? options.periodicBudget
                         : (speed == BusSpeed::High ? kDefaultBudgetHighSpeed
                                                    : kDefaultBudgetFullSpeed)),
      idleMode(options.idleMode)
{
}

// Builds the device object, then starts the bus thread, then attaches the model, so that a model
// calling back from Attach finds a working port. If IoCreateDevice fails, the thread is not
// started, the model is not attached and LowerDevice returns null.
HostController::HostController(DeviceModel& model, HostControllerOptions options)
    : impl_(std::make_unique<Impl>(*this, model, options))
{
    platform::verifier::RequirePassive("usbsim::HostController");
    // The last digit of a running number, so the names go from usbhost0 to usbhost9 and the
    // eleventh controller gets usbhost0 again.
    std::u16string name = u"\\Driver\\usbhost" + std::u16string(1, static_cast<char16_t>(
                                                                    u'0' + g_controllerNumber++ % 10));
    impl_->driver = platform::io::CreateDriverObject(name.c_str());
    impl_->driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternal;
    impl_->driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    impl_->driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(impl_->driver, sizeof(Impl*), nullptr, FILE_DEVICE_USB,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        platform::verifier::Fail("usb-host-setup", "usbsim::HostController",
                                 "IoCreateDevice failed for the lower device object");
        return;
    }
    *static_cast<Impl**>(device->DeviceExtension) = impl_.get();
    // A device object created outside DriverEntry keeps this flag until its creator clears it, and
    // other drivers cannot attach to it while it is set.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    impl_->device = device;
    impl_->busThread = std::thread([this] { impl_->BusLoop(); });
    model.Attach(this);
}

// The order matters: refuse new work, stop the bus thread, fail what is pending, wait for the idle
// callbacks, and only then delete the device and driver objects. The null and joinable checks
// cover a constructor that stopped halfway.
HostController::~HostController()
{
    Impl& s = *impl_;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        s.connected = false;
        s.stopping = true;
        s.Kick();
    }
    if (s.busThread.joinable()) s.busThread.join();
    // The bus thread is gone: nothing is busy, everything left is failed here.
    s.Sweep(false, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
    // Joined without mu, since each of these threads takes mu after its callback returns.
    for (std::thread& t : s.idleThreads)
        if (t.joinable()) t.join();
    if (s.device != nullptr) IoDeleteDevice(s.device);
    if (s.driver != nullptr) platform::io::DeleteDriverObject(s.driver);
}

PDEVICE_OBJECT HostController::LowerDevice() const { return impl_->device; }
BusSpeed HostController::Speed() const { return impl_->speed; }

// Number of the running frame or microframe. A tick is 100 ns, so at high speed 10000 ticks (1 ms)
// divided by 1250 is interval 8, while at full speed it is interval 1.
uint64_t HostController::Impl::IntervalNow() const
{
    return static_cast<uint64_t>(platform::clock::Now() / ticksPerInterval);
}

uint64_t HostController::CurrentFrameNumber() const { return impl_->IntervalNow(); }

ULONG HostController::DriverFrameNumber() const
{
    // Whole milliseconds at either speed, cut to 32 bits. Isochronous allows for the wrap when it
    // compares start frames.
    return static_cast<ULONG>(platform::clock::Now() / platform::clock::kTicksPerMillisecond);
}

// Call with mu held. `kicked` ends the bus thread's wait, and clearing busIdle at once keeps
// WaitForBusIdle from reporting idle before the thread has looked at the new state.
void HostController::Impl::Kick()
{
    kicked = true;
    busIdle = false;
    busCv.notify_all();
}

// ===========================================================================
// Tracing and completion
// ===========================================================================

void HostController::Impl::Trace(TraceEvent::Kind kind, uint64_t seq, PIRP irp, ULONG ioctl,
                                 const URB* urb, NTSTATUS status)
{
    // The hook is copied under mu and called without it, so it may use the controller's public
    // methods. Trace therefore must not be called with mu held.
    TraceHook hook;
    {
        std::lock_guard<std::mutex> lk(mu);
        hook = trace;
    }
    if (!hook) return;
    TraceEvent e{};
    e.kind = kind;
    e.sequence = seq;
    e.time = platform::clock::Now();
    e.ioControlCode = ioctl;
    e.irp = irp;
    e.status = status;
    if (urb != nullptr) {
        e.function = urb->UrbHeader.Function;
        e.usbdStatus = urb->UrbHeader.Status;
        switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_ISOCH_TRANSFER: {
            const auto& t = urb->UrbIsochronousTransfer;
            e.transferFlags = t.TransferFlags;
            e.length = t.TransferBufferLength;
            e.startFrame = t.StartFrame;
            e.numberOfPackets = t.NumberOfPackets;
            // On submission the length is the buffer size; on completion it is the sum of what the
            // packets received, because the URB's own length field is not updated for isochronous
            // transfers.
            if (kind == TraceEvent::Kind::Complete) {
                ULONG moved = 0;
                for (ULONG i = 0; i < t.NumberOfPackets && i < kMaxIsoPackets; ++i)
                    moved += (&t.IsoPacket[0] + i)->Length;
                e.length = moved;
            }
            break;
        }
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            e.transferFlags = urb->UrbBulkOrInterruptTransfer.TransferFlags;
            e.length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
            break;
        case URB_FUNCTION_CONTROL_TRANSFER:
            e.transferFlags = urb->UrbControlTransfer.TransferFlags;
            e.length = urb->UrbControlTransfer.TransferBufferLength;
            std::memcpy(&e.setup, urb->UrbControlTransfer.SetupPacket, sizeof(e.setup));
            break;
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
            const auto& d = urb->UrbControlDescriptorRequest;
            e.length = d.TransferBufferLength;
            e.setup = SetupPacket{0x80, USB_REQUEST_GET_DESCRIPTOR,
                                  static_cast<uint16_t>(d.DescriptorType << 8 | d.Index),
                                  d.LanguageId, static_cast<uint16_t>(d.TransferBufferLength)};
            break;
        }
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_VENDOR_OTHER:
        case URB_FUNCTION_CLASS_DEVICE:
        case URB_FUNCTION_CLASS_INTERFACE:
        case URB_FUNCTION_CLASS_ENDPOINT:
        case URB_FUNCTION_CLASS_OTHER: {
            const auto& v = urb->UrbControlVendorClassRequest;
            e.transferFlags = v.TransferFlags;
            e.length = v.TransferBufferLength;
            // Only the direction bit is filled in. Whether the request was class or vendor, and
            // its recipient, is told by e.function.
            e.setup = SetupPacket{static_cast<uint8_t>((v.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? 0x80 : 0),
                                  v.Request, v.Value, v.Index,
                                  static_cast<uint16_t>(v.TransferBufferLength)};
            break;
        }
        default: break;
        }
        if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER ||
            urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ||
            urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE ||
            urb->UrbHeader.Function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL ||
            urb->UrbHeader.Function == URB_FUNCTION_SYNC_RESET_PIPE ||
            urb->UrbHeader.Function == URB_FUNCTION_SYNC_CLEAR_STALL) {
            // Second, separate use of mu, this time to guard `pipes`. It ends with this block,
            // before the hook is called.
            std::lock_guard<std::mutex> lk(mu);
            // Pipe handle is the first field after the header in each of these.
            USBD_PIPE_HANDLE h = urb->UrbPipeRequest.PipeHandle;
            for (const auto& p : pipes)
                if (p->handle == h) e.endpointAddress = p->endpointAddress;
        }
    }
    hook(e);
}

// The single completion path for URBs; call it without mu. Byte counts travel in the URB, hence
// Information 0. The statuses are stored before Trace because Trace reads them back from the URB,
// and Trace precedes IoCompleteRequest because afterwards the IRP and URB belong to the driver.
void HostController::Impl::CompleteUrb(PIRP irp, PURB urb, uint64_t seq, USBD_STATUS usbd,
                                       NTSTATUS status)
{
    if (urb != nullptr) urb->UrbHeader.Status = usbd;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    Trace(TraceEvent::Kind::Complete, seq, irp, IOCTL_INTERNAL_USB_SUBMIT_URB, urb, status);
    // Raised only now, so the trace hook runs at the caller's own IRQL and just the completion
    // routines see DISPATCH_LEVEL.
    AtDispatch raised;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Completes the request and returns the mapped status, so that a dispatch path can return the very
// value stored in the IRP. The caller must not touch irp or urb afterwards.
NTSTATUS HostController::Impl::FailUrb(PIRP irp, PURB urb, uint64_t seq, USBD_STATUS usbd)
{
    NTSTATUS status = NtStatusFromUsbd(usbd);
    CompleteUrb(irp, urb, seq, usbd, status);
    return status;
}

NTSTATUS HostController::Impl::SucceedUrb(PIRP irp, PURB urb, uint64_t seq)
{
    CompleteUrb(irp, urb, seq, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

// Call with mu held. Puts the request into its queue and the map, then makes it cancellable. On
// false the request is still in both, so the caller has to Detach it, drop mu and Finish it. The
// IRP is marked pending in either case, so the caller returns STATUS_PENDING whatever happens.
bool HostController::Impl::Enqueue(std::unique_ptr<Request> req)
{
    Request* r = req.get();
    PIRP irp = r->irp;
    IoMarkIrpPending(irp);
    // An idle request joins no queue; it is reached through idleRequest.
    if (r->pipe != nullptr) r->pipe->queue.push_back(r);
    else if (r->kind == RequestKind::Control) defaultPipe.queue.push_back(r);
    requests.emplace(irp, std::move(req));
    // Set first and checked afterwards. A cancel that came before the routine was in place shows
    // in irp->Cancel. If the routine can then be taken back, nobody else will complete the IRP; if
    // it cannot, CancelRoutine is on its way and finds the request in the map.
    IoSetCancelRoutine(irp, CancelRoutine);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        // Cancelled before the routine was in place: the caller completes it.
        return false;
    }
    return true;
}

// Call with mu held. Removes the request from its queue, from idleRequest and from the map, and
// hands over ownership; null means it was no longer in the map. The raw pointer stays valid only
// as long as the returned owner lives.
std::unique_ptr<Request> HostController::Impl::Detach(Request* req)
{
    auto drop = [req](std::deque<Request*>& q) {
        auto it = std::find(q.begin(), q.end(), req);
        if (it != q.end()) q.erase(it);
    };
    if (req->pipe != nullptr) drop(req->pipe->queue);
    drop(defaultPipe.queue);
    if (idleRequest == req) idleRequest = nullptr;
    auto it = requests.find(req->irp);
    if (it == requests.end()) return nullptr;
    std::unique_ptr<Request> owned = std::move(it->second);
    requests.erase(it);
    return owned;
}

// Call with mu held. Tries to win the right to complete a request. A non-null result is detached
// and must be finished by the caller after unlocking. Null means somebody else completes it: the
// cancel routine, or the bus thread once its model call returns. With `force`, a busy request
// records the status it is to end with.
std::unique_ptr<Request> HostController::Impl::Claim(Request* req, bool force, NTSTATUS status,
                                                     USBD_STATUS usbd)
{
    if (req->forced) return nullptr;  // already settled by someone else
    if (IoSetCancelRoutine(req->irp, nullptr) == nullptr) {
        // The cancel routine runs (or is about to): it completes the request.
        return nullptr;
    }
    // A model call is using the caller's buffer right now, so the request cannot be completed yet.
    // Its cancel routine has just been removed, which leaves the recorded status as the final one.
    if (req->busy) {
        if (force) {
            req->forced = true;
            req->forcedStatus = status;
            req->forcedUsbd = usbd;
        }
        return nullptr;
    }
    return Detach(req);
}

// Call without mu. Brings the URB's result fields in line with the way the request ended, then
// completes the IRP.
void HostController::Impl::Finish(std::unique_ptr<Request> req, NTSTATUS status, USBD_STATUS usbd)
{
    if (req->kind == RequestKind::Isochronous && req->urb != nullptr) {
        auto& t = req->urb->UrbIsochronousTransfer;
        // Packets that were not reached are marked and counted: with nextPacket 5 of 8, packets 5,
        // 6 and 7 get length 0 and ErrorCount grows by 3. A fully served transfer has nextPacket
        // equal to packets, and the loop does nothing.
        for (ULONG i = req->nextPacket; i < req->packets; ++i) {
            PUSBD_ISO_PACKET_DESCRIPTOR p = &t.IsoPacket[0] + i;
            p->Length = 0;
            p->Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
            ++t.ErrorCount;
        }
    }
    if (req->kind == RequestKind::Control && req->urb != nullptr)
        req->urb->UrbControlTransfer.TransferBufferLength = 0;  // same offset in every control URB
    // A finished transfer already carries its byte count from ServeOnce. One that is cut short
    // still holds the requested length, which must not be taken for data moved.
    if (req->kind == RequestKind::BulkOrInterrupt && req->urb != nullptr && !req->finished)
        req->urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
    // Idle requests have no URB, so they bypass CompleteUrb and are traced under their own control
    // code.
    if (req->kind == RequestKind::Idle) {
        req->irp->IoStatus.Status = status;
        req->irp->IoStatus.Information = 0;
        Trace(TraceEvent::Kind::Complete, req->sequence, req->irp,
              IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, status);
        AtDispatch raised;
        IoCompleteRequest(req->irp, IO_NO_INCREMENT);
        return;
    }
    CompleteUrb(req->irp, req->urb, req->sequence, usbd, status);
}

void HostController::Impl::CollectPipe(Pipe& pipe, NTSTATUS status, USBD_STATUS usbd,
                                       std::vector<std::unique_ptr<Request>>& out)
{
    // Works on a copy because Claim detaches requests, which erases them from pipe.queue during
    // the loop.
    std::vector<Request*> snapshot(pipe.queue.begin(), pipe.queue.end());
    for (Request* r : snapshot) {
        // A busy request is not collected. It stays in the queue with its forced status until the
        // bus thread returns from the model.
        if (auto owned = Claim(r, true, status, usbd)) out.push_back(std::move(owned));
    }
}

void HostController::Impl::CollectAll(bool transfersOnly, NTSTATUS status, USBD_STATUS usbd,
                                      std::vector<std::unique_ptr<Request>>& out)
{
    for (auto& p : pipes) CollectPipe(*p, status, usbd, out);
    CollectPipe(defaultPipe, status, usbd, out);
    // Port disable and reset pass transfersOnly, which leaves the idle notification pending;
    // removal and destruction end it as well.
    if (!transfersOnly && idleRequest != nullptr) {
        if (auto owned = Claim(idleRequest, true, status, usbd)) out.push_back(std::move(owned));
    }
}

void HostController::Impl::CompleteCollected(std::vector<std::unique_ptr<Request>>& out,
                                             NTSTATUS status, USBD_STATUS usbd)
{
    for (auto& r : out) Finish(std::move(r), status, usbd);
    out.clear();
}

// Fails everything pending. Requests are claimed in one go under mu and completed after it is
// released, because completion routines may submit new URBs and Trace takes mu.
void HostController::Impl::Sweep(bool transfersOnly, NTSTATUS status, USBD_STATUS usbd)
{
    std::vector<std::unique_ptr<Request>> out;
    std::vector<PIRP> aborts;
    {
        std::lock_guard<std::mutex> lk(mu);
        CollectAll(transfersOnly, status, usbd, out);
        for (auto& p : pipes) CompletePendingAborts(*p, aborts);
    }
    CompleteCollected(out, status, usbd);
    for (PIRP irp : aborts) {
        // pendingAborts keeps only the IRP, so the URB is fetched from its stack location again
        // and the completion is traced with sequence 0.
        PURB urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
        SucceedUrb(irp, urb, 0);
    }
}

// Call with mu held. Completes nothing itself: it moves the waiting abort IRPs to `out`, for the
// caller to complete after unlocking. While any request of the pipe is busy it hands out none,
// since an abort must not end before the transfers it aborts.
void HostController::Impl::CompletePendingAborts(Pipe& pipe, std::vector<PIRP>& out)
{
    for (Request* r : pipe.queue)
        if (r->busy) return;
    out.insert(out.end(), pipe.pendingAborts.begin(), pipe.pendingAborts.end());
    pipe.pendingAborts.clear();
}

// Reached from the cancel routine, so the IRP's cancel routine is already cleared and Claim will
// leave this request alone.
void HostController::Impl::OnCancel(PIRP irp)
{
    std::unique_ptr<Request> owned;
    {
        std::lock_guard<std::mutex> lk(mu);
        auto it = requests.find(irp);
        if (it == requests.end()) return;
        Request* r = it->second.get();
        // The model still works on the buffer. Record the cancellation for ServeOnce to apply; a
        // status that was recorded earlier stays.
        if (r->busy) {
            if (!r->forced) {
                r->forced = true;
                r->forcedStatus = STATUS_CANCELLED;
                r->forcedUsbd = USBD_STATUS_CANCELED;
            }
            return;
        }
        if (r->forced) return;
        owned = Detach(r);
        Kick();  // a pipe head may have gone
    }
    if (owned) Finish(std::move(owned), STATUS_CANCELLED, USBD_STATUS_CANCELED);
}

// ===========================================================================
// Dispatch
// ===========================================================================

NTSTATUS HostController::Impl::Dispatch(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    uint64_t seq;
    {
        std::lock_guard<std::mutex> lk(mu);
        seq = ++sequence;
    }
    if (code == IOCTL_INTERNAL_USB_SUBMIT_URB) {
        platform::verifier::RequireIrqlAtMost(DISPATCH_LEVEL, "IOCTL_INTERNAL_USB_SUBMIT_URB");
        PURB urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
        // Without a URB there is no header to store a USBD status in, so FailUrb is not used and
        // no trace event is written.
        if (urb == nullptr) {
            irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
            irp->IoStatus.Information = 0;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_INVALID_PARAMETER;
        }
        Trace(TraceEvent::Kind::Submit, seq, irp, code, urb, STATUS_PENDING);
        return SubmitUrb(irp, urb, seq);
    }
    Trace(TraceEvent::Kind::Submit, seq, irp, code, nullptr, STATUS_PENDING);
    if (code == IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION) return IdleNotification(irp, seq);
    return PortIoctl(irp, code, seq);
}

NTSTATUS HostController::Impl::SubmitUrb(PIRP irp, PURB urb, uint64_t seq)
{
    SubmitFilter f;
    bool gone, disabled;
    {
        std::lock_guard<std::mutex> lk(mu);
        // Filter and state are read together under mu and used after it is released, as both the
        // filter and FailUrb must run unlocked.
        f = filter;
        gone = !connected;
        disabled = !enabled;
    }
    // Tested before `disabled`, because RequestRemoval clears both flags and the driver should see
    // DEVICE_GONE.
    if (gone) return FailUrb(irp, urb, seq, USBD_STATUS_DEVICE_GONE);
    // Ensures a complete header before the filter and the switch read the function code. Each
    // handler then checks the length that its own layout needs.
    if (urb->UrbHeader.Length < sizeof(_URB_HEADER)) return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PARAMETER);
    if (f) {
        if (std::optional<USBD_STATUS> injected = f(*urb)) return FailUrb(irp, urb, seq, *injected);
    }
    USHORT function = urb->UrbHeader.Function;
    // Every function that concerns the device fails on a disabled port. The frame number is read
    // from the clock and goes on working.
    if (disabled && function != URB_FUNCTION_GET_CURRENT_FRAME_NUMBER)
        return FailUrb(irp, urb, seq, USBD_STATUS_DEV_NOT_RESPONDING);

    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: return SelectConfiguration(irp, urb, seq);
    case URB_FUNCTION_SELECT_INTERFACE: return SelectInterface(irp, urb, seq);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        return PipeRequest(irp, urb, seq);
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        if (urb->UrbHeader.Length < sizeof(_URB_GET_CURRENT_FRAME_NUMBER))
            return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PARAMETER);
        urb->UrbGetCurrentFrameNumber.FrameNumber = owner.DriverFrameNumber();
        return SucceedUrb(irp, urb, seq);
    case URB_FUNCTION_ISOCH_TRANSFER: return Isochronous(irp, urb, seq);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return BulkOrInterrupt(irp, urb, seq);
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
        return Control(irp, urb, seq);
    default:
        return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

// Call with mu held, and use the returned pipe only while it stays held. Unknown handles give
// nullptr, as the handle is merely looked up.
Pipe* HostController::Impl::LivePipe(USBD_PIPE_HANDLE handle)
{
    auto it = livePipes.find(handle);
    return it == livePipes.end() ? nullptr : it->second;
}

// ===========================================================================
// Pipe requests
// ===========================================================================

NTSTATUS HostController::Impl::PipeRequest(PIRP irp, PURB urb, uint64_t seq)
{
    if (urb->UrbHeader.Length < sizeof(_URB_PIPE_REQUEST))
        return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PARAMETER);
    USHORT function = urb->UrbHeader.Function;
    bool abort = function == URB_FUNCTION_ABORT_PIPE;
    // The reset functions may only be sent at PASSIVE_LEVEL; an abort is accepted up to the
    // DISPATCH_LEVEL checked in Dispatch.
    if (!abort) platform::verifier::RequirePassive("URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL");
    std::vector<std::unique_ptr<Request>> out;
    UCHAR endpoint;
    bool wait = false;
    {
        std::lock_guard<std::mutex> lk(mu);
        Pipe* pipe = LivePipe(urb->UrbPipeRequest.PipeHandle);
        if (pipe == nullptr) {
            // Unlock happens at scope end; fail outside.
            endpoint = 0xFF;
        } else {
            endpoint = pipe->endpointAddress;
            // Both abort and reset end what is outstanding: a reset of a pipe
            // with transfers in flight aborts them first.
            CollectPipe(*pipe, STATUS_CANCELLED, USBD_STATUS_CANCELED, out);
            // Forgets the old schedule. A busy transfer may remain in the queue, and the next ASAP
            // transfer would otherwise be lined up behind the aborted ones.
            pipe->nextInterval = 0;
            // An abort empties the pipe but leaves a halt in place; only a pipe reset or a port
            // reset clears it.
            if (!abort) pipe->halted = false;
            for (Request* r : pipe->queue)
                if (r->busy) wait = true;
            if (wait && abort) {
                // Marked pending and queued under mu, because the bus thread may complete this IRP
                // as soon as mu is free.
                IoMarkIrpPending(irp);
                pipe->pendingAborts.push_back(irp);
            }
            Kick();
        }
    }
    // 0xFF stands for a handle that was not found. No real endpoint has that address, since bits 4
    // to 6 of an endpoint address are reserved as zero.
    if (endpoint == 0xFF) return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PIPE_HANDLE);
    // The collected transfers complete before the model is told and before this request can
    // succeed. `endpoint` was copied because the pipe must not be used without mu.
    CompleteCollected(out, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    if (abort) model.PipeAborted(endpoint);
    else model.PipeReset(endpoint);
    // The IRP may already be completed at this point, so neither irp nor urb is touched.
    if (wait && abort) return STATUS_PENDING;  // the bus thread completes it
    return SucceedUrb(irp, urb, seq);
}

// ===========================================================================
// Isochronous, bulk and interrupt submission
// ===========================================================================

NTSTATUS HostController::Impl::Isochronous(PIRP irp, PURB urb, uint64_t seq)
{
    auto& t = urb->UrbIsochronousTransfer;
    // Checked in two steps: the fixed part must be present before NumberOfPackets is read, and
    // then the packet array must fit as well.
    if (urb->UrbHeader.Length < FIELD_OFFSET(_URB_ISOCH_TRANSFER, IsoPacket))
        return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PARAMETER);
    ULONG n = t.NumberOfPackets;
    // At high speed a transfer has to fill whole frames of 8 microframes, so 24 packets are
    // accepted and 20 are not.
    bool badCount = n == 0 || n > kMaxIsoPackets || (speed == BusSpeed::High && n % 8 != 0);
    // Each packet descriptor takes 12 bytes (offset, length, status), so 24 packets need 288 bytes
    // after the fixed part. With n at most 1024 the product cannot overflow.
    if (badCount || urb->UrbHeader.Length < FIELD_OFFSET(_URB_ISOCH_TRANSFER, IsoPacket) + 12 * n ||
        t.TransferBuffer == nullptr)
        return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PARAMETER);
    PUSBD_ISO_PACKET_DESCRIPTOR packets = &t.IsoPacket[0];
    // A packet's size is the distance to the next offset, or to the buffer's end for the last one.
    // Offsets 0, 3072 and 6144 in 9216 bytes give 3072 each. ServeOnce subtracts these offsets
    // without checking again, so they must not decrease or pass the end.
    for (ULONG i = 0; i < n; ++i) {
        ULONG end = i + 1 < n ? packets[i + 1].Offset : t.TransferBufferLength;
        if (packets[i].Offset > end || end > t.TransferBufferLength)
            return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PARAMETER);
    }

    std::unique_lock<std::mutex> lk(mu);
    Pipe* pipe = LivePipe(t.PipeHandle);
    if (pipe == nullptr || pipe->type != UsbdPipeTypeIsochronous) {
        // FailUrb traces and Trace locks mu, so each failure below unlocks first.
        lk.unlock();
        return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PIPE_HANDLE);
    }
    if (!USB_ENDPOINT_DIRECTION_IN(pipe->endpointAddress) || pipe->bytesPerInterval == 0) {
        // The models only source isochronous data; a zero-bandwidth setting has none.
        lk.unlock();
        return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PARAMETER);
    }
    uint64_t now = IntervalNow();
    uint64_t frameNow = now / intervalsPerFrame;
    uint64_t first;
    if (t.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
        // Right after the previous transfer while the pipe still has one
        // queued; otherwise the stream starts afresh at the next frame.
        uint64_t boundary = (frameNow + 1) * intervalsPerFrame;
        // Example at high speed: interval 83 lies in frame 10, so the boundary is (10 + 1) * 8 =
        // 88. With a transfer queued up to interval 96 the new one starts at 96; with an empty
        // queue it starts at 88.
        first = pipe->queue.empty() ? boundary : std::max(pipe->nextInterval, boundary);
        if (!pipe->queue.empty() && pipe->nextInterval > first) first = pipe->nextInterval;
    } else {
        // The difference is taken in 32 bits and read as signed, so it survives the wrap of the
        // frame counter: StartFrame 2 at frame 0xFFFFFFFE gives +4.
        int64_t delta = static_cast<int32_t>(t.StartFrame - static_cast<ULONG>(frameNow));
        if (delta > USBD_ISO_START_FRAME_RANGE || delta < -USBD_ISO_START_FRAME_RANGE ||
            static_cast<int64_t>(frameNow) + delta < 0) {
            lk.unlock();
            return FailUrb(irp, urb, seq, USBD_STATUS_BAD_START_FRAME);
        }
        first = static_cast<uint64_t>(static_cast<int64_t>(frameNow) + delta) * intervalsPerFrame;
    }
    // Tells the driver the frame that was really chosen, which matters for ASAP transfers.
    t.StartFrame = static_cast<ULONG>(first / intervalsPerFrame);
    t.ErrorCount = 0;
    // Packets whose (micro)frame has begun or passed cannot be served.
    ULONG late = 0;
    for (ULONG i = 0; i < n; ++i) {
        packets[i].Length = 0;
        packets[i].Status = USBD_STATUS_SUCCESS;
        // Late packets form a run at the front, so their count also serves as the first packet to
        // be served. With first 80 and now 83, packets 0 to 3 are late, ErrorCount is 4 and
        // nextPacket becomes 4.
        if (first + i <= now) {
            packets[i].Status = USBD_STATUS_ISO_NA_LATE_USBPORT;
            ++late;
        }
    }
    t.ErrorCount = late;
    // Moves forward only; a transfer with an explicit earlier start frame does not pull the ASAP
    // position back.
    pipe->nextInterval = std::max(pipe->nextInterval, first + n);

    auto req = std::make_unique<Request>();
    req->irp = irp;
    req->urb = urb;
    req->kind = RequestKind::Isochronous;
    req->sequence = seq;
    req->pipe = pipe;
    req->firstInterval = first;
    req->packets = n;
    req->nextPacket = late;
    // Enqueue takes the ownership, but the map keeps the object alive, so this pointer remains
    // good while mu is held.
    Request* raw = req.get();
    if (!Enqueue(std::move(req))) {
        std::unique_ptr<Request> owned = Detach(raw);
        lk.unlock();
        Finish(std::move(owned), STATUS_CANCELLED, USBD_STATUS_CANCELED);
        // Enqueue has marked the IRP pending, so STATUS_PENDING is returned although the IRP is
        // already completed.
        return STATUS_PENDING;
    }
    // Makes the bus thread work out its wake-up time again with the new transfer in the queue.
    Kick();
    return STATUS_PENDING;
}

NTSTATUS HostController::Impl::BulkOrInterrupt(PIRP irp, PURB urb, uint64_t seq)
{
    auto& t = urb->UrbBulkOrInterruptTransfer;
    if (urb->UrbHeader.Length < sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER))
        return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PARAMETER);
    // A null buffer is allowed only for a zero-length transfer.
    if (t.TransferBuffer == nullptr && t.TransferBufferLength != 0)
        return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PARAMETER);
    std::unique_lock<std::mutex> lk(mu);
    Pipe* pipe = LivePipe(t.PipeHandle);
    if (pipe == nullptr ||
        (pipe->type != UsbdPipeTypeBulk && pipe->type != UsbdPipeTypeInterrupt)) {
        lk.unlock();
        return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PIPE_HANDLE);
    }
    // A transfer over the pipe's limit is refused, not split.
    if (t.TransferBufferLength > pipe->maximumTransferSize) {
        lk.unlock();
        return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PARAMETER);
    }
    // After a stall new transfers fail at once, with a byte count of 0, until a pipe or port reset
    // clears the halt.
    if (pipe->halted) {
        lk.unlock();
        t.TransferBufferLength = 0;
        return FailUrb(irp, urb, seq, USBD_STATUS_ENDPOINT_HALTED);
    }
    auto req = std::make_unique<Request>();
    req->irp = irp;
    req->urb = urb;
    req->kind = RequestKind::BulkOrInterrupt;
    req->sequence = seq;
    req->pipe = pipe;
    Request* raw = req.get();
    if (!Enqueue(std::move(req))) {
        std::unique_ptr<Request> owned = Detach(raw);
        lk.unlock();
        Finish(std::move(owned), STATUS_CANCELLED, USBD_STATUS_CANCELED);
        return STATUS_PENDING;
    }
    Kick();
    return STATUS_PENDING;
}

// Lets a transfer the model left unanswered be offered again. Clearing the head is enough because
// only the head of a pipe is offered to the model. Isochronous requests stay hung.
void HostController::EndpointReady(uint8_t endpointAddress)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    for (auto& [handle, pipe] : impl_->livePipes) {
        if (pipe->endpointAddress != endpointAddress || pipe->queue.empty()) continue;
        Request* head = pipe->queue.front();
        if (head->kind == RequestKind::BulkOrInterrupt) head->hung = false;
    }
    impl_->Kick();
}

// ===========================================================================
// The bus thread
// ===========================================================================

void HostController::Impl::BusLoop()
{
    // mu is held for the whole loop, except where ServeOnce releases it and during the wait.
    std::unique_lock<std::mutex> lk(mu);
    while (!stopping) {
        // Cleared before the work, not after it: ServeOnce drops mu, and a Kick arriving in that
        // time must still end the wait below.
        kicked = false;
        if (ServeOnce(lk)) continue;
        Ticks next = NextWake();
        busIdle = true;
        idleCv.notify_all();
        platform::clock::WaitUntil(lk, busCv, next, [this] { return stopping || kicked; });
        busIdle = false;
    }
    // Lets WaitForBusIdle return once the thread has stopped.
    busIdle = true;
    idleCv.notify_all();
}

// Call with mu held. Earliest time at which ServeOnce could have something to do, or kForever when
// only a Kick can bring work.
Ticks HostController::Impl::NextWake() const
{
    Ticks next = platform::clock::kForever;
    for (const auto& p : pipes) {
        for (Request* r : p->queue) {
            // ServeOnce passes these over too. Counting them would give a time already past and
            // keep the thread spinning.
            if (r->busy || r->hung || r->forced) continue;
            if (r->kind == RequestKind::Isochronous) {
                // A packet is due when its interval is over: first 88 and nextPacket 3 mean
                // interval 91, so the wake-up is at 92 * 1250 = 115000 ticks. With all packets
                // served the last interval is used, whose end is the moment the transfer
                // completes.
                uint64_t interval = r->nextPacket < r->packets ? r->firstInterval + r->nextPacket
                                                               : r->firstInterval + r->packets - 1;
                next = std::min(next, static_cast<Ticks>(interval + 1) * ticksPerInterval);
            } else if (r->kind == RequestKind::BulkOrInterrupt && r == p->queue.front()) {
                next = std::min(next, platform::clock::Now());
            }
        }
    }
    return next;
}

// One step of bus work with `mu` held on entry and exit (released around
// model calls and completions). Returns false when nothing is due now.
bool HostController::Impl::ServeOnce(std::unique_lock<std::mutex>& lk)
{
    // Read once, so completion and packet service within this step agree on the time.
    const Ticks nowTicks = platform::clock::Now();
    const uint64_t nowInterval = static_cast<uint64_t>(nowTicks / ticksPerInterval);

    // 1. Completions, pipe by pipe in submission order.
    std::vector<std::unique_ptr<Request>> done;
    // Runs parallel to `done` and doneStatus: entry i of each belongs to the same request.
    std::vector<USBD_STATUS> doneUsbd;
    std::vector<NTSTATUS> doneStatus;
    for (auto& p : pipes) {
        while (!p->queue.empty()) {
            Request* r = p->queue.front();
            // Stops at the first request that cannot complete, which keeps completions in
            // submission order; a hung head therefore holds back everything behind it.
            if (r->busy || r->hung || r->forced) break;
            bool ready = false;
            USBD_STATUS usbd = USBD_STATUS_SUCCESS;
            if (r->kind == RequestKind::Isochronous) {
                // Serving the last packet is not enough, the transfer's time must be over too:
                // first 88 with 8 packets completes at 96 * 1250 = 120000 ticks.
                Ticks due = static_cast<Ticks>(r->firstInterval + r->packets) * ticksPerInterval;
                ready = r->nextPacket == r->packets && nowTicks >= due;
                // The transfer as a whole fails only if every packet did, late ones included.
                // Otherwise it succeeds and the packets carry their own statuses.
                if (ready && r->urb->UrbIsochronousTransfer.ErrorCount == r->packets)
                    usbd = USBD_STATUS_ISOCH_REQUEST_FAILED;
            } else if (r->kind == RequestKind::BulkOrInterrupt) {
                // Set by step 3 in an earlier call, which also left the result in the URB header.
                ready = r->finished;
                if (ready) usbd = r->urb->UrbHeader.Status;
            }
            if (!ready) break;
            std::unique_ptr<Request> owned = Claim(r, false, 0, 0);
            if (!owned) break;  // its cancel routine completes it
            done.push_back(std::move(owned));
            doneUsbd.push_back(usbd);
            doneStatus.push_back(NtStatusFromUsbd(usbd));
        }
    }
    if (!done.empty()) {
        // Completion routines may submit again and change the queues, so mu is released and the
        // caller is told to start over with a fresh look.
        lk.unlock();
        for (size_t i = 0; i < done.size(); ++i) Finish(std::move(done[i]), doneStatus[i], doneUsbd[i]);
        lk.lock();
        return true;
    }

    // 2. Isochronous packets whose (micro)frame has passed, earliest first.
    Request* fill = nullptr;
    uint64_t fillInterval = UINT64_MAX;
    for (auto& p : pipes) {
        for (Request* r : p->queue) {
            if (r->kind != RequestKind::Isochronous || r->busy || r->hung || r->forced) continue;
            if (r->nextPacket >= r->packets) continue;
            uint64_t interval = r->firstInterval + r->nextPacket;
            // The interval must be entirely over. The strict comparison gives ties to the pipe
            // that comes first in `pipes`.
            if (interval < nowInterval && interval < fillInterval) {
                fill = r;
                fillInterval = interval;
            }
        }
    }
    if (fill != nullptr) {
        // Keeps the request alive while mu is released: Claim and OnCancel only record a forced
        // status on a busy request and leave it in the map.
        fill->busy = true;
        Pipe& pipe = *fill->pipe;
        auto& t = fill->urb->UrbIsochronousTransfer;
        PUSBD_ISO_PACKET_DESCRIPTOR packets = &t.IsoPacket[0];
        // Takes all overdue packets of this transfer in one go: first 80, nextPacket 4 and current
        // interval 86 serve packets 4 and 5, for intervals 84 and 85.
        ULONG from = fill->nextPacket;
        ULONG to = from;
        while (to < fill->packets && fill->firstInterval + to < nowInterval) ++to;
        UCHAR endpoint = pipe.endpointAddress;
        ULONG perInterval = pipe.bytesPerInterval;
        uint8_t* buffer = static_cast<uint8_t*>(t.TransferBuffer);
        ULONG total = t.TransferBufferLength;
        uint64_t firstInterval = fill->firstInterval;
        ULONG count = fill->packets;
        lk.unlock();
        std::vector<TransferOutcome> outcomes;
        outcomes.reserve(to - from);
        bool hung = false;
        for (ULONG i = from; i < to; ++i) {
            ULONG end = i + 1 < count ? packets[i + 1].Offset : total;
            // The model may fill neither more than the packet's slot nor more than the pipe's
            // bandwidth for one interval.
            ULONG room = std::min(end - packets[i].Offset, perInterval);
            TransferOutcome o =
                model.IsochronousIn(endpoint, firstInterval + i, buffer + packets[i].Offset, room);
            // Ends the batch without an outcome for this packet. The packets before it are still
            // recorded, and this one remains at nextPacket, so Finish marks it as not accessed.
            if (o.neverCompletes) {
                hung = true;
                break;
            }
            // A model that reports more than it was allowed is cut to the room and marked as
            // babble, unless it already gave a status of its own.
            if (o.length > room) {
                o.length = room;
                if (o.status == kUsbdSuccess) o.status = USBD_STATUS_BABBLE_DETECTED;
            }
            outcomes.push_back(o);
        }
        lk.lock();
        fill->busy = false;
        for (size_t k = 0; k < outcomes.size(); ++k) {
            PUSBD_ISO_PACKET_DESCRIPTOR p = packets + from + k;
            p->Length = outcomes[k].length;
            p->Status = outcomes[k].status;
            if (USBD_ERROR(outcomes[k].status)) ++t.ErrorCount;
        }
        fill->nextPacket = from + static_cast<ULONG>(outcomes.size());
        if (hung) fill->hung = true;
        // A cancel, abort or sweep came in during the model call and left the completion to this
        // thread.
        if (fill->forced) {
            std::unique_ptr<Request> owned = Detach(fill);
            std::vector<PIRP> aborts;
            // Called after Detach, since this request no longer counts as outstanding then. The
            // aborts complete after the transfer, so the driver sees them in that order.
            CompletePendingAborts(pipe, aborts);
            // Copied while `owned` still holds the request; Finish destroys it.
            NTSTATUS st = fill->forcedStatus;
            USBD_STATUS us = fill->forcedUsbd;
            lk.unlock();
            if (owned) Finish(std::move(owned), st, us);
            for (PIRP irp : aborts) {
                PURB urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
                SucceedUrb(irp, urb, 0);
            }
            lk.lock();
        }
        return true;
    }

    // 3. Bulk and interrupt: the head transfer of each pipe.
    for (auto& p : pipes) {
        if (p->queue.empty()) continue;
        Request* r = p->queue.front();
        if (r->kind != RequestKind::BulkOrInterrupt || r->busy || r->hung || r->finished ||
            r->forced)
            continue;
        auto& t = r->urb->UrbBulkOrInterruptTransfer;
        // Transfers queued behind the one that stalled end as halted without reaching the model.
        // They are only marked here; step 1 completes them on the next call.
        if (p->halted) {
            t.TransferBufferLength = 0;
            r->urb->UrbHeader.Status = USBD_STATUS_ENDPOINT_HALTED;
            r->finished = true;
            return true;
        }
        r->busy = true;
        // Endpoint, direction, length and buffer are read before mu is released for the model
        // call.
        UCHAR endpoint = p->endpointAddress;
        bool in = USB_ENDPOINT_DIRECTION_IN(endpoint);
        ULONG length = t.TransferBufferLength;
        bool shortOk = (t.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
        uint8_t* buffer = static_cast<uint8_t*>(t.TransferBuffer);
        lk.unlock();
        TransferOutcome o = model.BulkOrInterrupt(endpoint, buffer, length);
        lk.lock();
        r->busy = false;
        Pipe& pipe = *p;
        if (o.neverCompletes) {
            // Left at the head of the queue, where it blocks the pipe until EndpointReady, a
            // cancel or an abort.
            r->hung = true;
        } else {
            USBD_STATUS status = o.status;
            // For IN the model's length is what was moved. For OUT success means the whole buffer,
            // whatever length the model gave, and only a failure uses the model's number.
            ULONG moved = in ? o.length : (USBD_SUCCESS(status) ? length : o.length);
            if (moved > length) {
                moved = length;
                if (USBD_SUCCESS(status)) status = USBD_STATUS_BABBLE_DETECTED;
            }
            // A short IN transfer is an error unless the driver allowed it: 100 bytes for a
            // 512-byte request fail without USBD_SHORT_TRANSFER_OK, though the URB still reports
            // the 100 bytes.
            if (in && USBD_SUCCESS(status) && moved < length && !shortOk)
                status = USBD_STATUS_ERROR_SHORT_TRANSFER;
            // A stall halts the pipe for later transfers as well, until a reset.
            if (status == USBD_STATUS_STALL_PID) pipe.halted = true;
            t.TransferBufferLength = moved;
            r->urb->UrbHeader.Status = status;
            r->finished = true;
        }
        if (r->forced) {
            std::unique_ptr<Request> owned = Detach(r);
            NTSTATUS st = r->forcedStatus;
            USBD_STATUS us = r->forcedUsbd;
            std::vector<PIRP> aborts;
            CompletePendingAborts(pipe, aborts);
            lk.unlock();
            if (owned) {
                // Makes Finish report 0 bytes, even if the model did move data before the
                // cancellation was applied.
                owned->finished = false;
                Finish(std::move(owned), st, us);
            }
            for (PIRP irp : aborts) {
                PURB urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
                SucceedUrb(irp, urb, 0);
            }
            lk.lock();
        }
        return true;
    }
    return false;
}

// The timeout is in real time, not in platform clock time; false means it ran out. The test of
// `kicked` excludes a wake-up that the bus thread has not acted on yet.
bool HostController::WaitForBusIdle(int realTimeoutMs)
{
    std::unique_lock<std::mutex> lk(impl_->mu);
    return impl_->idleCv.wait_for(lk, std::chrono::milliseconds(realTimeoutMs),
                                  [this] { return impl_->busIdle && !impl_->kicked; });
}

// ===========================================================================
// Port
// ===========================================================================

// Both fail what is pending before they return (a request the bus thread is
// serving at that moment completes as soon as the model call returns), so a
// request submitted afterwards never meets the old port state. The model may
// call RequestRemoval from inside any of its callbacks: no lock is held then.
void HostController::RequestRemoval()
{
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        // A second removal does nothing, so pending requests are swept once.
        if (!impl_->connected) return;
        // Cleared before the sweep, so that a driver resubmitting from a completion routine is
        // refused with DEVICE_GONE.
        impl_->connected = false;
        impl_->enabled = false;
        impl_->Kick();
    }
    impl_->Sweep(false, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
}

void HostController::DisablePort()
{
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        if (!impl_->enabled) return;
        impl_->enabled = false;
        impl_->Kick();
    }
    // The device stays connected and an idle notification stays pending. Transfers end with
    // STATUS_UNSUCCESSFUL, which is what the USBD status maps to.
    impl_->Sweep(true, NtStatusFromUsbd(USBD_STATUS_DEV_NOT_RESPONDING), USBD_STATUS_DEV_NOT_RESPONDING);
}

bool HostController::Connected() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->connected;
}

bool HostController::PortEnabled() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->connected && impl_->enabled;
}

uint32_t HostController::PortResetCount() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->resetCount;
}

uint32_t HostController::PortEnableCount() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->enableCount;
}

uint32_t HostController::PortCycleCount() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->cycleCount;
}

void HostController::SetCycleHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->cycleHandler = std::move(handler);
}

NTSTATUS HostController::Impl::PortIoctl(PIRP irp, ULONG code, uint64_t seq)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_SUCCESS;
    // Completes the IRP and passes the status through for the return. It traces, so mu must not be
    // held when it is called.
    auto complete = [&](NTSTATUS s) {
        irp->IoStatus.Status = s;
        irp->IoStatus.Information = 0;
        Trace(TraceEvent::Kind::Complete, seq, irp, code, nullptr, s);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return s;
    };
    bool gone;
    {
        std::lock_guard<std::mutex> lk(mu);
        gone = !connected;
    }
    switch (code) {
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        platform::verifier::RequireIrqlAtMost(DISPATCH_LEVEL, "IOCTL_INTERNAL_USB_GET_PORT_STATUS");
        auto* out = static_cast<ULONG*>(stack->Parameters.Others.Argument1);
        if (out == nullptr) return complete(STATUS_INVALID_PARAMETER);
        // The lock belongs to this case block and ends at the break, before complete runs. A
        // removed device is not refused here; its port status reads 0.
        std::lock_guard<std::mutex> lk(mu);
        *out = (connected ? USBD_PORT_CONNECTED : 0) | (connected && enabled ? USBD_PORT_ENABLED : 0);
        break;
    }
    case IOCTL_INTERNAL_USB_ENABLE_PORT: {
        platform::verifier::RequireIrqlAtMost(DISPATCH_LEVEL, "IOCTL_INTERNAL_USB_ENABLE_PORT");
        if (gone) return complete(STATUS_DEVICE_NOT_CONNECTED);
        std::lock_guard<std::mutex> lk(mu);
        enabled = true;
        ++enableCount;
        break;
    }
    case IOCTL_INTERNAL_USB_RESET_PORT: {
        platform::verifier::RequirePassive("IOCTL_INTERNAL_USB_RESET_PORT");
        if (gone) return complete(STATUS_DEVICE_NOT_CONNECTED);
        // Cancels the transfers first, so that none from before the reset reaches the model after
        // it. The idle notification is kept.
        Sweep(true, STATUS_CANCELLED, USBD_STATUS_CANCELED);
        {
            std::lock_guard<std::mutex> lk(mu);
            enabled = true;
            ++resetCount;
            for (auto& p : pipes) {
                p->halted = false;
                p->nextInterval = 0;
            }
        }
        // Called without mu, and before the configuration is restored, so the model starts from
        // its reset state.
        model.PortReset();
        RestoreDeviceConfiguration();
        break;
    }
    case IOCTL_INTERNAL_USB_CYCLE_PORT: {
        platform::verifier::RequirePassive("IOCTL_INTERNAL_USB_CYCLE_PORT");
        if (gone) return complete(STATUS_DEVICE_NOT_CONNECTED);
        std::function<void()> handler;
        {
            std::lock_guard<std::mutex> lk(mu);
            ++cycleCount;
            handler = cycleHandler;
        }
        // Cycling the port removes the device for good as far as this controller goes: everything
        // pending fails, the idle notification included.
        owner.RequestRemoval();
        // The IRP is completed before the handler runs, and its status is kept in a local for the
        // return.
        status = complete(STATUS_SUCCESS);
        if (handler) handler();
        return status;
    }
    default:
        return complete(STATUS_INVALID_DEVICE_REQUEST);
    }
    return complete(status);
}

// ===========================================================================
// Idle notification and power
// ===========================================================================

void HostController::SetIdleMode(IdleMode mode)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    // Applies to notifications submitted from now on; one that is already pending is not started
    // by a change to Immediate.
    impl_->idleMode = mode;
}

bool HostController::IdleNotificationPending() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->idleRequest != nullptr;
}

bool HostController::IdleCallbackCalled() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    // Turns false again once the request has completed, since the flag lives in the request.
    return impl_->idleRequest != nullptr && impl_->idleRequest->idleCallbackDone;
}

DEVICE_POWER_STATE HostController::PowerState() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->powerState;
}

// Call with mu held. The callback runs on a thread of its own, as it may send requests that need
// mu. The thread works on copies because the request can complete in the meantime, and the
// sequence number keeps a late callback from marking a newer request as done.
void HostController::Impl::StartIdleCallback(Request* req)
{
    req->idleCallbackStarted = true;
    USB_IDLE_CALLBACK_INFO info = req->idle;
    uint64_t seq = req->sequence;
    // Threads of earlier callbacks are joined at destruction (joining here,
    // with mu held, could wait for a thread that needs mu).
    idleThreads.emplace_back([this, info, seq] {
        // The hub calls the callback at PASSIVE_LEVEL.
        if (info.IdleCallback != nullptr) info.IdleCallback(info.IdleContext);
        std::lock_guard<std::mutex> lk(mu);
        if (idleRequest != nullptr && idleRequest->sequence == seq) idleRequest->idleCallbackDone = true;
    });
}

// True only if this call started the callback. False means there is no pending notification or its
// callback was already started, so it runs at most once per request.
bool HostController::TriggerIdle()
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    Request* r = impl_->idleRequest;
    if (r == nullptr || r->idleCallbackStarted) return false;
    impl_->StartIdleCallback(r);
    return true;
}

void HostController::Impl::CompleteIdle(NTSTATUS status)
{
    std::unique_ptr<Request> owned;
    {
        std::lock_guard<std::mutex> lk(mu);
        // A notification whose callback has not been started stays pending, so going to D0 before
        // that does not use it up.
        if (idleRequest == nullptr || !idleRequest->idleCallbackStarted) return;
        // An idle request is never busy, so `force` and the statuses play no part; null means its
        // cancel routine completes it.
        owned = Claim(idleRequest, false, 0, 0);
    }
    if (owned) Finish(std::move(owned), status, USBD_STATUS_SUCCESS);
}

void HostController::ResumeFromIdle() { impl_->CompleteIdle(STATUS_SUCCESS); }

NTSTATUS HostController::Impl::IdleNotification(PIRP irp, uint64_t seq)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto complete = [&](NTSTATUS s) {
        irp->IoStatus.Status = s;
        irp->IoStatus.Information = 0;
        Trace(TraceEvent::Kind::Complete, seq, irp, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION,
              nullptr, s);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return s;
    };
    auto* info = static_cast<PUSB_IDLE_CALLBACK_INFO>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
    if (info == nullptr ||
        stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(USB_IDLE_CALLBACK_INFO) ||
        info->IdleCallback == nullptr)
        return complete(STATUS_INVALID_PARAMETER);
    std::unique_lock<std::mutex> lk(mu);
    if (!connected) {
        lk.unlock();
        return complete(STATUS_DEVICE_NOT_CONNECTED);
    }
    if (idleMode == IdleMode::NotSupported) {
        lk.unlock();
        return complete(STATUS_NOT_SUPPORTED);
    }
    // One notification at a time: a second one is refused and the first stays as it is.
    if (idleRequest != nullptr) {
        lk.unlock();
        return complete(STATUS_DEVICE_BUSY);
    }
    auto req = std::make_unique<Request>();
    req->irp = irp;
    req->kind = RequestKind::Idle;
    req->sequence = seq;
    // Copied, so the callback does not depend on the driver's input buffer later on.
    req->idle = *info;
    Request* raw = req.get();
    // Set before Enqueue, so that Detach finds and clears it if the IRP turns out to be cancelled
    // already.
    idleRequest = raw;
    if (!Enqueue(std::move(req))) {
        std::unique_ptr<Request> owned = Detach(raw);
        lk.unlock();
        Finish(std::move(owned), STATUS_CANCELLED, USBD_STATUS_CANCELED);
        return STATUS_PENDING;
    }
    // mu is held without a break since Enqueue, so `raw` cannot have been completed yet.
    if (idleMode == IdleMode::Immediate) StartIdleCallback(raw);
    return STATUS_PENDING;
}

NTSTATUS HostController::Impl::Power(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    bool resumed = false;
    switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == DevicePowerState) {
            std::lock_guard<std::mutex> lk(mu);
            powerState = stack->Parameters.Power.State.DeviceState;
            // Only a device power change to D0 counts as a resume; system power IRPs do not touch
            // powerState.
            resumed = powerState == PowerDeviceD0;
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_POWER:
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_WAIT_WAKE:
        // The port resumes the device as soon as it is asked to wake.
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    // Saved before the IRP is given up. Minor functions without a case keep the status the sender
    // set.
    NTSTATUS status = irp->IoStatus.Status;
    PoStartNextPowerIrp(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Comes after the power IRP is completed and outside mu, because completing the idle request
    // calls into the driver.
    if (resumed) CompleteIdle(STATUS_SUCCESS);
    return status;
}

// ===========================================================================
// Hooks and counters
// ===========================================================================

void HostController::SetTraceHook(TraceHook hook)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    // Replaces the hook for later events. A call already under way in another thread runs on the
    // copy Trace made, so it may still arrive after this returns.
    impl_->trace = std::move(hook);
}

void HostController::SetSubmitFilter(SubmitFilter filter)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->filter = std::move(filter);
}

size_t HostController::PendingRequestCount() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    // Counts the queued transfers, the hung control requests and the idle notification. Abort IRPs
    // that wait for a busy transfer are held by their pipe and are not included.
    return impl_->requests.size();
}

void HostController::SetPeriodicBudget(uint32_t bytesPerInterval)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    // Only stores the new limit; pipes that are already open are not touched here.
    impl_->periodicBudget = bytesPerInterval;
}

uint32_t HostController::PeriodicBudget() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->periodicBudget;
}

uint32_t HostController::PeriodicBandwidthInUse() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->BandwidthInUse();
}

uint8_t HostController::CurrentConfigurationValue() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->configurationValue;
}

std::optional<uint8_t> HostController::CurrentAlternateSetting(uint8_t interfaceNumber) const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto it = impl_->alternateSettings.find(interfaceNumber);
    // An empty result means the interface has no entry in the current configuration, which is
    // different from alternate setting 0.
    if (it == impl_->alternateSettings.end()) return std::nullopt;
    return it->second;
}

}  // namespace usbsim
