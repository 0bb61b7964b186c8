// Bus time and the bus thread: the (micro)frame counter, and the loop that
// fills isochronous packets as their (micro)frames pass, serves bulk and
// interrupt transfers, and completes transfers pipe by pipe in submission
// order at DISPATCH_LEVEL.

#include <algorithm>

#include "platform/kernel/io.h"
#include "platform/usb/hostinternal.h"

namespace usbsim {

// Integer division gives the index of the interval in progress: interval n covers ticks n *
// ticksPerInterval up to, but not including, (n + 1) * ticksPerInterval. An interval has therefore
// passed only when its index is strictly below this value, which is how ServeOnce tests it.
uint64_t HostController::Impl::IntervalNow() const
{
    return static_cast<uint64_t>(platform::clock::Now() / ticksPerInterval);
}

uint64_t HostController::CurrentFrameNumber() const
{
    return impl_->IntervalNow();
}

// Counts milliseconds whatever ticksPerInterval is, so it differs from CurrentFrameNumber when an
// interval is shorter than a millisecond. The cast keeps the low 32 bits, so the number wraps.
ULONG HostController::DriverFrameNumber() const
{
    return static_cast<ULONG>(platform::clock::Now() / platform::clock::kTicksPerMillisecond);
}

// Called with mu held. Setting kicked under the lock is what keeps a wake-up from being lost,
// because the bus thread tests it in its wait predicate. busIdle drops at once, so WaitForBusIdle
// cannot report idle before the thread has woken.
void HostController::Impl::Kick()
{
    kicked = true;
    busIdle = false;
    busCv.notify_all();
}

// ===========================================================================
// The bus thread
// ===========================================================================

void HostController::Impl::BusLoop()
{
    platform::MutexLock lk(mu);
    while (!stopping) {
        // Cleared before the step, not after it: ServeOnce releases mu around model calls and
        // completions, and a Kick that arrives in that gap must still be set when the wait below
        // is reached.
        kicked = false;
        if (ServeOnce()) continue;
        Ticks next = NextWake();
        // Idle means nothing is due now. Transfers may still be queued, hung or waiting for a
        // later interval.
        busIdle = true;
        idleCv.notify_all();
        platform::clock::WaitUntil(lk.Native(), busCv, next, [this] {
            mu.AssertHeld();
            return stopping || kicked;
        });
        busIdle = false;
    }
    // Leaves the flag set when the thread ends, so that a waiter in WaitForBusIdle is not held by
    // a loop that no longer runs.
    busIdle = true;
    idleCv.notify_all();
}

// Finds the earliest tick at which ServeOnce could have work, or kForever if only an event can
// create some. Busy, hung and forced requests are passed over because time alone does not move
// them on.
Ticks HostController::Impl::NextWake() const
{
    Ticks next = platform::clock::kForever;
    for (const auto& p : pipes) {
        for (Request* r : p->queue) {
            if (r->busy || r->hung || r->forced) continue;
            if (r->kind == RequestKind::Isochronous) {
                // With firstInterval 100, 8 packets and nextPacket 3, the interval is 103 and the
                // wake-up is at the start of 104, when 103 has passed. Once all 8 are filled it is
                // 107, giving the start of 108, the same tick as the due time in ServeOnce.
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
bool HostController::Impl::ServeOnce()
{
    // One clock reading serves the whole step, so the completion test and the packet test agree on
    // the time.
    const Ticks nowTicks = platform::clock::Now();
    const uint64_t nowInterval = static_cast<uint64_t>(nowTicks / ticksPerInterval);

    // 1. Completions, pipe by pipe in submission order.
    std::vector<std::unique_ptr<Request>> done;
    // These two lists run parallel to done. The statuses are settled under mu and used after it is
    // released.
    std::vector<USBD_STATUS> doneUsbd;
    std::vector<NTSTATUS> doneStatus;
    for (auto& p : pipes) {
        while (!p->queue.empty()) {
            Request* r = p->queue.front();
            // The first request that cannot complete ends the drain of its pipe, even if later
            // ones are ready; this keeps completions in submission order.
            if (r->busy || r->hung || r->forced) break;
            bool ready = false;
            USBD_STATUS usbd = USBD_STATUS_SUCCESS;
            if (r->kind == RequestKind::Isochronous) {
                Ticks due = static_cast<Ticks>(r->firstInterval + r->packets) * ticksPerInterval;
                // Filling the last packet is not enough: the interval of that packet must also
                // have ended.
                ready = r->nextPacket == r->packets && nowTicks >= due;
                // The URB fails as a whole only if the error count equals the packet count.
                // Otherwise it succeeds and the errors show in the packet statuses.
                if (ready && r->urb->UrbIsochronousTransfer.ErrorCount == r->packets)
                    usbd = USBD_STATUS_ISOCH_REQUEST_FAILED;
            } else if (r->kind == RequestKind::BulkOrInterrupt) {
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
        // Completion runs without mu because a driver may submit again from its completion
        // routine, and BulkOrInterrupt takes mu.
        mu.unlock();
        for (size_t i = 0; i < done.size(); ++i)
            Finish(std::move(done[i]), doneStatus[i], doneUsbd[i]);
        mu.lock();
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
            // The interval in progress is left alone: at interval 104 the packet of 103 can be
            // filled, that of 104 cannot. On a tie the pipe listed first wins.
            if (interval < nowInterval && interval < fillInterval) {
                fill = r;
                fillInterval = interval;
            }
        }
    }
    if (fill != nullptr) {
        // Marks the request as in use while mu is released, so completion and service skip it. A
        // demand to end it in the meantime shows up as forced, which is tested after relocking.
        fill->busy = true;
        Pipe& pipe = *fill->pipe;
        auto& t = fill->urb->UrbIsochronousTransfer;
        PUSBD_ISO_PACKET_DESCRIPTOR packets = &t.IsoPacket[0];
        ULONG from = fill->nextPacket;
        // Takes all overdue packets in one batch. With firstInterval 100, nextPacket 3 and the
        // clock in interval 106, from is 3 and to becomes 6, covering intervals 103 to 105.
        ULONG to = from;
        while (to < fill->packets && fill->firstInterval + to < nowInterval) ++to;
        UCHAR endpoint = pipe.endpointAddress;
        ULONG perInterval = pipe.bytesPerInterval;
        uint8_t* buffer = static_cast<uint8_t*>(t.TransferBuffer);
        ULONG total = t.TransferBufferLength;
        uint64_t firstInterval = fill->firstInterval;
        ULONG count = fill->packets;
        mu.unlock();
        std::vector<TransferOutcome> outcomes;
        outcomes.reserve(to - from);
        bool hung = false;
        for (ULONG i = from; i < to; ++i) {
            // A packet's space runs to the next packet's offset, or to the end of the buffer for
            // the last one, and is then capped at what the pipe carries per interval. Offsets 0
            // and 1024 with a cap of 512 give a room of 512. The subtraction is unsigned and
            // relies on ascending offsets.
            ULONG end = i + 1 < count ? packets[i + 1].Offset : total;
            ULONG room = std::min(end - packets[i].Offset, perInterval);
            TransferOutcome o =
                model.IsochronousIn(endpoint, firstInterval + i, buffer + packets[i].Offset, room);
            if (o.neverCompletes) {
                hung = true;
                break;
            }
            // The reported length is cut to the room given. Babble replaces only a success status,
            // so an error from the model is kept.
            if (o.length > room) {
                o.length = room;
                if (o.status == kUsbdSuccess) o.status = USBD_STATUS_BABBLE_DETECTED;
            }
            outcomes.push_back(o);
        }
        mu.lock();
        fill->busy = false;
        for (size_t k = 0; k < outcomes.size(); ++k) {
            PUSBD_ISO_PACKET_DESCRIPTOR p = packets + from + k;
            p->Length = outcomes[k].length;
            p->Status = outcomes[k].status;
            if (USBD_ERROR(outcomes[k].status)) ++t.ErrorCount;
        }
        // Advances only past packets with an outcome. If a batch from 3 hangs at packet 5, two
        // outcomes are stored and nextPacket becomes 5.
        fill->nextPacket = from + static_cast<ULONG>(outcomes.size());
        if (hung) fill->hung = true;
        if (fill->forced) {
            std::unique_ptr<Request> owned = Detach(fill);
            std::vector<PIRP> aborts;
            CompletePendingAborts(pipe, aborts);
            // The forced statuses are read before owned is moved into Finish, while the request is
            // still held here.
            NTSTATUS st = fill->forcedStatus;
            USBD_STATUS us = fill->forcedUsbd;
            mu.unlock();
            if (owned) Finish(std::move(owned), st, us);
            for (PIRP irp : aborts) {
                PURB urb = static_cast<PURB>(
                    IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
                SucceedUrb(irp, urb, 0);
            }
            mu.lock();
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
        // An earlier transfer on this pipe may have stalled after this one was queued. It then
        // fails with zero bytes and no model call, and the next pass completes it.
        if (p->halted) {
            t.TransferBufferLength = 0;
            r->urb->UrbHeader.Status = USBD_STATUS_ENDPOINT_HALTED;
            r->finished = true;
            return true;
        }
        r->busy = true;
        UCHAR endpoint = p->endpointAddress;
        bool in = USB_ENDPOINT_DIRECTION_IN(endpoint);
        ULONG length = t.TransferBufferLength;
        bool shortOk = (t.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
        uint8_t* buffer = static_cast<uint8_t*>(t.TransferBuffer);
        mu.unlock();
        TransferOutcome o = model.BulkOrInterrupt(endpoint, buffer, length);
        mu.lock();
        r->busy = false;
        Pipe& pipe = *p;
        if (o.neverCompletes) {
            r->hung = true;
        } else {
            USBD_STATUS status = o.status;
            // A successful OUT counts as fully sent whatever length the model reports; an IN or a
            // failed OUT uses the reported length.
            ULONG moved = in ? o.length : (USBD_SUCCESS(status) ? length : o.length);
            if (moved > length) {
                moved = length;
                if (USBD_SUCCESS(status)) status = USBD_STATUS_BABBLE_DETECTED;
            }
            // If 100 of 512 bytes arrive without the short-transfer flag, the status becomes an
            // error but the length still says 100.
            if (in && USBD_SUCCESS(status) && moved < length && !shortOk)
                status = USBD_STATUS_ERROR_SHORT_TRANSFER;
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
            mu.unlock();
            if (owned) {
                owned->finished = false;
                Finish(std::move(owned), st, us);
            }
            for (PIRP irp : aborts) {
                PURB urb = static_cast<PURB>(
                    IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
                SucceedUrb(irp, urb, 0);
            }
            mu.lock();
        }
        // Only one transfer is served per call, so completions and overdue isochronous packets get
        // their turn before the next one.
        return true;
    }
    return false;
}

// The time-out is in real milliseconds, not platform-clock time, and false means it ran out.
// Testing kicked as well covers work that was announced but not yet looked at.
bool HostController::WaitForBusIdle(int realTimeoutMs)
{
    platform::MutexLock lk(impl_->mu);
    return impl_->idleCv.wait_for(lk.Native(), std::chrono::milliseconds(realTimeoutMs), [this] {
        impl_->mu.AssertHeld();
        return impl_->busIdle && !impl_->kicked;
    });
}

}  // namespace usbsim
