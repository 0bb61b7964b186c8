// Bulk and interrupt submission: checks the URB against its pipe and queues
// it for the bus thread, which serves the head transfer of each pipe
// (busthread.cpp); a model that answered "not yet" is retried when it calls
// EndpointReady.

#include "platform/usb/hostinternal.h"

namespace usbsim {

NTSTATUS HostController::Impl::BulkOrInterrupt(PIRP irp, PURB urb, uint64_t seq)
{
    auto& t = urb->UrbBulkOrInterruptTransfer;
    if (urb->UrbHeader.Length < sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER))
        return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PARAMETER);
    if (t.TransferBuffer == nullptr && t.TransferBufferLength != 0)
        return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PARAMETER);
    platform::MutexLock lk(mu);
    Pipe* pipe = LivePipe(t.PipeHandle);
    if (pipe == nullptr ||
        (pipe->type != UsbdPipeTypeBulk && pipe->type != UsbdPipeTypeInterrupt)) {
        lk.Unlock();
        return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PIPE_HANDLE);
    }
    if (t.TransferBufferLength > pipe->maximumTransferSize) {
        lk.Unlock();
        return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PARAMETER);
    }
    if (pipe->halted) {
        lk.Unlock();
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
        lk.Unlock();
        Finish(std::move(owned), STATUS_CANCELLED, USBD_STATUS_CANCELED);
        return STATUS_PENDING;
    }
    Kick();
    return STATUS_PENDING;
}

void HostController::EndpointReady(uint8_t endpointAddress)
{
    platform::MutexLock lk(impl_->mu);
    for (auto& [handle, pipe] : impl_->livePipes) {
        if (pipe->endpointAddress != endpointAddress || pipe->queue.empty()) continue;
        Request* head = pipe->queue.front();
        if (head->kind == RequestKind::BulkOrInterrupt) head->hung = false;
    }
    impl_->Kick();
}

}  // namespace usbsim
