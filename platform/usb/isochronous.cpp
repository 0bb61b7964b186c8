// Isochronous submission: checks the URB and its packet table, places the
// transfer on the bus schedule (StartFrame or ASAP after the pipe's last
// transfer) and marks the packets whose (micro)frame has already begun as
// late. The bus thread fills the packets (busthread.cpp).

#include <algorithm>

#include "platform/usb/hostinternal.h"

namespace usbsim {

NTSTATUS HostController::Impl::Isochronous(PIRP irp, PURB urb, uint64_t seq)
{
    auto& t = urb->UrbIsochronousTransfer;
    if (urb->UrbHeader.Length < FIELD_OFFSET(_URB_ISOCH_TRANSFER, IsoPacket))
        return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PARAMETER);
    ULONG n = t.NumberOfPackets;
    bool badCount = n == 0 || n > kMaxIsoPackets || (speed == BusSpeed::High && n % 8 != 0);
    if (badCount || urb->UrbHeader.Length < FIELD_OFFSET(_URB_ISOCH_TRANSFER, IsoPacket) + 12 * n ||
        t.TransferBuffer == nullptr)
        return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PARAMETER);
    PUSBD_ISO_PACKET_DESCRIPTOR packets = &t.IsoPacket[0];
    for (ULONG i = 0; i < n; ++i) {
        ULONG end = i + 1 < n ? packets[i + 1].Offset : t.TransferBufferLength;
        if (packets[i].Offset > end || end > t.TransferBufferLength)
            return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PARAMETER);
    }

    platform::MutexLock lk(mu);
    Pipe* pipe = LivePipe(t.PipeHandle);
    if (pipe == nullptr || pipe->type != UsbdPipeTypeIsochronous) {
        lk.Unlock();
        return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PIPE_HANDLE);
    }
    if (!USB_ENDPOINT_DIRECTION_IN(pipe->endpointAddress) || pipe->bytesPerInterval == 0) {
        // The models only source isochronous data; a zero-bandwidth setting has none.
        lk.Unlock();
        return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PARAMETER);
    }
    uint64_t now = IntervalNow();
    uint64_t frameNow = now / intervalsPerFrame;
    uint64_t first;
    if (t.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
        // Right after the previous transfer while the pipe still has one
        // queued; otherwise the stream starts afresh at the next frame.
        uint64_t boundary = (frameNow + 1) * intervalsPerFrame;
        first = pipe->queue.empty() ? boundary : std::max(pipe->nextInterval, boundary);
        if (!pipe->queue.empty() && pipe->nextInterval > first) first = pipe->nextInterval;
    } else {
        int64_t delta = static_cast<int32_t>(t.StartFrame - static_cast<ULONG>(frameNow));
        if (delta > USBD_ISO_START_FRAME_RANGE || delta < -USBD_ISO_START_FRAME_RANGE ||
            static_cast<int64_t>(frameNow) + delta < 0) {
            lk.Unlock();
            return FailUrb(irp, urb, seq, USBD_STATUS_BAD_START_FRAME);
        }
        first = static_cast<uint64_t>(static_cast<int64_t>(frameNow) + delta) * intervalsPerFrame;
    }
    t.StartFrame = static_cast<ULONG>(first / intervalsPerFrame);
    t.ErrorCount = 0;
    // Packets whose (micro)frame has begun or passed cannot be served.
    ULONG late = 0;
    for (ULONG i = 0; i < n; ++i) {
        packets[i].Length = 0;
        packets[i].Status = USBD_STATUS_SUCCESS;
        if (first + i <= now) {
            packets[i].Status = USBD_STATUS_ISO_NA_LATE_USBPORT;
            ++late;
        }
    }
    t.ErrorCount = late;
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

}  // namespace usbsim
