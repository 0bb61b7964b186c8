// Request ownership, cancellation and completion, and the trace records of
// both submission and completion.
//
// Ownership of a pending IRP: whoever clears its cancel routine (with
// IoSetCancelRoutine(irp, nullptr) returning non-null) under `mu` completes
// it; a cancel routine that finds the request busy in a model call records
// `forced` and the bus thread completes it when the call returns.

#include <algorithm>
#include <cstring>

#include "platform/kernel/io.h"
#include "platform/kernel/irql.h"
#include "platform/usb/hostinternal.h"

namespace usbsim {

namespace {

// Completion routines expect DISPATCH_LEVEL from the bus; raise if below.
class AtDispatch {
public:
    // Raises only from below DISPATCH_LEVEL, because KeRaiseIrql must not be given a level lower
    // than the current one. If the thread is already there, neither constructor nor destructor
    // changes anything.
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
    KIRQL old_ = PASSIVE_LEVEL;
};

// Entered with the system cancel spin lock held. It is released first, restoring the IRQL saved in
// the IRP, so that OnCancel does not wait for mu or complete the IRP while holding a system-wide
// lock.
VOID CancelRoutine(PDEVICE_OBJECT device, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    ImplOf(device)->OnCancel(irp);
}

}  // namespace

void HostController::Impl::Trace(TraceEvent::Kind kind, uint64_t seq, PIRP irp, ULONG ioctl,
                                 const URB* urb, NTSTATUS status)
{
    // The hook is copied under mu and called after the lock is dropped, so it may call back into
    // the controller. Callers must not hold mu here.
    TraceHook hook;
    {
        platform::MutexLock lk(mu);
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
                if (kind == TraceEvent::Kind::Complete) {
                    // On completion the length becomes the sum of the packet lengths instead of
                    // the buffer size: packets of 192, 0 and 188 bytes give 380. The loop is also
                    // capped at kMaxIsoPackets.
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
                // Rebuilds the setup packet that this URB implies. 0x80 is a standard
                // device-to-host request to the device; the value holds the type in its high byte
                // and the index in its low byte, so string descriptor (3) number 2 gives 0x0302.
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
                // The first byte carries the direction bit alone; class or vendor and the
                // recipient have to be read from e.function.
                e.setup = SetupPacket{
                    static_cast<uint8_t>((v.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? 0x80 : 0),
                    v.Request, v.Value, v.Index, static_cast<uint16_t>(v.TransferBufferLength)};
                break;
            }
            default:
                break;
        }
        if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER ||
            urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ||
            urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE ||
            urb->UrbHeader.Function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL ||
            urb->UrbHeader.Function == URB_FUNCTION_SYNC_RESET_PIPE ||
            urb->UrbHeader.Function == URB_FUNCTION_SYNC_CLEAR_STALL) {
            platform::MutexLock lk(mu);
            // Pipe handle is the first field after the header in each of these.
            USBD_PIPE_HANDLE h = urb->UrbPipeRequest.PipeHandle;
            // The handle is compared, never dereferenced, so one that matches no current pipe just
            // leaves endpointAddress at its initial value.
            for (const auto& p : pipes)
                if (p->handle == h) e.endpointAddress = p->endpointAddress;
        }
    }
    hook(e);
}

// Results go into the URB and IRP before IoCompleteRequest, since a completion routine may read or
// free both. Trace comes first for the same reason, and runs before the IRQL is raised.
void HostController::Impl::CompleteUrb(PIRP irp, PURB urb, uint64_t seq, USBD_STATUS usbd,
                                       NTSTATUS status)
{
    if (urb != nullptr) urb->UrbHeader.Status = usbd;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    Trace(TraceEvent::Kind::Complete, seq, irp, IOCTL_INTERNAL_USB_SUBMIT_URB, urb, status);
    AtDispatch raised;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// The status is kept in a local so that it can be returned after the IRP is gone.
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

// Call with mu held. Null means the request is now queued and owned by the maps; a non-null result
// hands it back, already cancelled, for the caller to finish once the lock is released.
std::unique_ptr<Request> HostController::Impl::Enqueue(std::unique_ptr<Request> req)
{
    Request* r = req.get();
    PIRP irp = r->irp;
    IoMarkIrpPending(irp);
    if (r->pipe != nullptr)
        r->pipe->queue.push_back(r);
    else if (r->kind == RequestKind::Control)
        defaultPipe.queue.push_back(r);
    // Must precede IoSetCancelRoutine: a cancel routine that fires at once waits for mu and then
    // looks the IRP up in requests.
    requests.emplace(irp, std::move(req));
    IoSetCancelRoutine(irp, CancelRoutine);
    // IoCancelIrp sets Cancel from another thread without our lock.
    if (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) &&
        IoSetCancelRoutine(irp, nullptr) != nullptr) {
        // Cancelled before the routine was in place: the caller completes it.
        return Detach(r);
    }
    return nullptr;
}

// Call with mu held. Removes every raw pointer to the request from the queues and idleRequest
// before giving up ownership, so none is left dangling when the caller frees it. A request no
// longer in the map gives null.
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

// Call with mu held. A non-null result means the caller now owns the request and must finish it;
// null means another party will, or already has.
std::unique_ptr<Request> HostController::Impl::Claim(Request* req, bool force, NTSTATUS status,
                                                     USBD_STATUS usbd)
{
    if (req->forced) return nullptr;  // already settled by someone else
    if (IoSetCancelRoutine(req->irp, nullptr) == nullptr) {
        // The cancel routine runs (or is about to): it completes the request.
        return nullptr;
    }
    if (req->busy) {
        if (force) {
            // The model is still using the request, so it stays queued and only its outcome is
            // recorded. Its cancel routine is already cleared, and a later Claim stops at the
            // forced test, so the first outcome stands.
            req->forced = true;
            req->forcedStatus = status;
            req->forcedUsbd = usbd;
        }
        return nullptr;
    }
    return Detach(req);
}

// Call without mu. Corrects the URB's result fields for work that was not done, then completes the
// IRP; the Request itself is freed on return.
void HostController::Impl::Finish(std::unique_ptr<Request> req, NTSTATUS status, USBD_STATUS usbd)
{
    if (req->kind == RequestKind::Isochronous && req->urb != nullptr) {
        auto& t = req->urb->UrbIsochronousTransfer;
        // Packets before nextPacket keep their results. With 8 packets and nextPacket 5, packets
        // 5, 6 and 7 are marked as not accessed and ErrorCount rises by 3.
        for (ULONG i = req->nextPacket; i < req->packets; ++i) {
            PUSBD_ISO_PACKET_DESCRIPTOR p = &t.IsoPacket[0] + i;
            p->Length = 0;
            p->Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
            ++t.ErrorCount;
        }
    }
    if (req->kind == RequestKind::Control && req->urb != nullptr)
        req->urb->UrbControlTransfer.TransferBufferLength = 0;  // same offset in every control URB
    // A request marked finished keeps the byte count already stored in its URB; otherwise the
    // driver is told that nothing moved.
    if (req->kind == RequestKind::BulkOrInterrupt && req->urb != nullptr && !req->finished)
        req->urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
    // An idle notification has no URB, so it is traced under its own IOCTL code and gets only an
    // NTSTATUS.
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
    // Claim may detach a request and so erase it from pipe.queue, which would invalidate iterators
    // into the deque. The copy also keeps completions in submission order.
    std::vector<Request*> snapshot(pipe.queue.begin(), pipe.queue.end());
    for (Request* r : snapshot) {
        if (auto owned = Claim(r, true, status, usbd)) out.push_back(std::move(owned));
    }
}

void HostController::Impl::CollectAll(bool transfersOnly, NTSTATUS status, USBD_STATUS usbd,
                                      std::vector<std::unique_ptr<Request>>& out)
{
    for (auto& p : pipes) CollectPipe(*p, status, usbd, out);
    CollectPipe(defaultPipe, status, usbd, out);
    if (!transfersOnly && idleRequest != nullptr) {
        if (auto owned = Claim(idleRequest, true, status, usbd)) out.push_back(std::move(owned));
    }
}

void HostController::Impl::CompleteCollected(std::vector<std::unique_ptr<Request>>& out,
                                             NTSTATUS status, USBD_STATUS usbd)
{
    // Runs completion routines, so mu must be released by now; a routine may submit new requests.
    for (auto& r : out) Finish(std::move(r), status, usbd);
    out.clear();
}

// Collects under mu and completes after releasing it. Busy requests are only marked with the given
// outcome, so they can still be outstanding on return.
void HostController::Impl::Sweep(bool transfersOnly, NTSTATUS status, USBD_STATUS usbd)
{
    std::vector<std::unique_ptr<Request>> out;
    std::vector<PIRP> aborts;
    {
        platform::MutexLock lk(mu);
        CollectAll(transfersOnly, status, usbd, out);
        // Runs after CollectAll so that just the requests that could not be detached are left in
        // each queue. A pipe with a busy one keeps its aborts for later.
        for (auto& p : pipes) CompletePendingAborts(*p, aborts);
    }
    CompleteCollected(out, status, usbd);
    for (PIRP irp : aborts) {
        PURB urb =
            static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
        // pendingAborts stores the IRP alone, so the URB is fetched from its stack location and
        // the trace record carries sequence 0.
        SucceedUrb(irp, urb, 0);
    }
}

void HostController::Impl::CompletePendingAborts(Pipe& pipe, std::vector<PIRP>& out)
{
    // One busy request holds back all aborts of the pipe, since an abort may complete only when no
    // model call is still using a transfer. Call with mu held and complete the IRPs in out after
    // releasing it.
    for (Request* r : pipe.queue)
        if (r->busy) return;
    out.insert(out.end(), pipe.pendingAborts.begin(), pipe.pendingAborts.end());
    pipe.pendingAborts.clear();
}

void HostController::Impl::OnCancel(PIRP irp)
{
    std::unique_ptr<Request> owned;
    {
        platform::MutexLock lk(mu);
        auto it = requests.find(irp);
        // The request may have been detached between the cancel and taking mu; the IRP then serves
        // only as a lookup key and is not touched.
        if (it == requests.end()) return;
        Request* r = it->second.get();
        if (r->busy) {
            // An outcome recorded earlier, such as device gone from a removal, is not overwritten
            // by the cancel.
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
    // Finish takes mu through Trace and runs the completion routine, so it waits until the block
    // above has released the lock.
    if (owned) Finish(std::move(owned), STATUS_CANCELLED, USBD_STATUS_CANCELED);
}

}  // namespace usbsim
