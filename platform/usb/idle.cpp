// Idle notification: IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION held
// pending, its callback run on a thread of its own at PASSIVE_LEVEL (at once
// or when a test triggers it), and completed when the device resumes.

#include "platform/kernel/io.h"
#include "platform/usb/hostinternal.h"

namespace usbsim {

// ===========================================================================
// Idle notification
// ===========================================================================

void HostController::SetIdleMode(IdleMode mode)
{
    platform::MutexLock lk(impl_->mu);
    // The mode is read when a notification arrives, so a change leaves a pending one alone:
    // switching to Immediate does not start its callback, though TriggerIdle() still can, whatever
    // the mode.
    impl_->idleMode = mode;
}

bool HostController::IdleNotificationPending() const
{
    platform::MutexLock lk(impl_->mu);
    return impl_->idleRequest != nullptr;
}

bool HostController::IdleCallbackCalled() const
{
    platform::MutexLock lk(impl_->mu);
    // False while the callback is still running, and false again once no notification is pending.
    return impl_->idleRequest != nullptr && impl_->idleRequest->idleCallbackDone;
}

void HostController::Impl::StartIdleCallback(Request* req)
{
    // Set under mu before the thread exists, so a second TriggerIdle() cannot start the callback
    // twice.
    req->idleCallbackStarted = true;
    // The thread works on copies because the request may be completed and freed while the callback
    // runs.
    USB_IDLE_CALLBACK_INFO info = req->idle;
    uint64_t seq = req->sequence;
    // Threads of earlier callbacks are joined at destruction (joining here,
    // with mu held, could wait for a thread that needs mu).
    idleThreads.emplace_back([this, info, seq] {
        // The hub calls the callback at PASSIVE_LEVEL.
        if (info.IdleCallback != nullptr) info.IdleCallback(info.IdleContext);
        // Taken only after the callback returns, so the callback itself may call into the
        // controller.
        platform::MutexLock lk(mu);
        // The pending request may be a newer one by now: if 7 completed during its callback and 9
        // took its place, 9 must not be marked as done.
        if (idleRequest != nullptr && idleRequest->sequence == seq)
            idleRequest->idleCallbackDone = true;
    });
}

bool HostController::TriggerIdle()
{
    platform::MutexLock lk(impl_->mu);
    Request* r = impl_->idleRequest;
    if (r == nullptr || r->idleCallbackStarted) return false;
    impl_->StartIdleCallback(r);
    return true;
}

void HostController::Impl::CompleteIdle(NTSTATUS status)
{
    std::unique_ptr<Request> owned;
    {
        platform::MutexLock lk(mu);
        // A started callback is enough; it need not have returned. Before that, a resume leaves
        // the notification pending.
        if (idleRequest == nullptr || !idleRequest->idleCallbackStarted) return;
        owned = Claim(idleRequest, false, 0, 0);
    }
    // Finish takes mu itself, so it runs after the scope above has released it. A null claim means
    // another path owns the completion.
    if (owned) Finish(std::move(owned), status, USBD_STATUS_SUCCESS);
}

void HostController::ResumeFromIdle()
{
    impl_->CompleteIdle(STATUS_SUCCESS);
}

NTSTATUS HostController::Impl::IdleNotification(PIRP irp, uint64_t seq)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // For requests refused before they are queued. Trace takes mu, so callers must unlock first,
    // and the IRP is not touched after IoCompleteRequest.
    auto complete = [&](NTSTATUS s) {
        irp->IoStatus.Status = s;
        irp->IoStatus.Information = 0;
        Trace(TraceEvent::Kind::Complete, seq, irp, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION,
              nullptr, s);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return s;
    };
    auto* info =
        static_cast<PUSB_IDLE_CALLBACK_INFO>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
    if (info == nullptr ||
        stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(USB_IDLE_CALLBACK_INFO) ||
        info->IdleCallback == nullptr)
        return complete(STATUS_INVALID_PARAMETER);
    platform::MutexLock lk(mu);
    if (!connected) {
        lk.Unlock();
        return complete(STATUS_DEVICE_NOT_CONNECTED);
    }
    if (idleMode == IdleMode::NotSupported) {
        lk.Unlock();
        return complete(STATUS_NOT_SUPPORTED);
    }
    // One notification at a time: a second is refused and the first stays pending.
    if (idleRequest != nullptr) {
        lk.Unlock();
        return complete(STATUS_DEVICE_BUSY);
    }
    auto req = std::make_unique<Request>();
    req->irp = irp;
    req->kind = RequestKind::Idle;
    req->sequence = seq;
    // Copied so that the later callback does not depend on the caller's buffer.
    req->idle = *info;
    Request* raw = req.get();
    idleRequest = raw;
    if (std::unique_ptr<Request> cancelled = Enqueue(std::move(req))) {
        lk.Unlock();
        Finish(std::move(cancelled), STATUS_CANCELLED, USBD_STATUS_CANCELED);
        return STATUS_PENDING;
    }
    // mu is still held, so nobody can claim the request before its callback is marked as started.
    if (idleMode == IdleMode::Immediate) StartIdleCallback(raw);
    return STATUS_PENDING;
}

}  // namespace usbsim
