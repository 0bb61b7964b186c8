// The port: removal, disabling, and the port IOCTLs (status, enable, reset,
// cycle) with their counters.

#include "platform/kernel/io.h"
#include "platform/kernel/verifier.h"
#include "platform/usb/hostinternal.h"

namespace usbsim {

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
        platform::MutexLock lk(impl_->mu);
        // A second removal stops here, so one call alone clears the flags and sweeps.
        if (!impl_->connected) return;
        impl_->connected = false;
        impl_->enabled = false;
        impl_->Kick();
    }
    // Sweep takes mu itself, so it is called after the block above has released it. Passing false
    // ends a pending idle notification along with the transfers.
    impl_->Sweep(false, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
}

void HostController::DisablePort()
{
    {
        platform::MutexLock lk(impl_->mu);
        if (!impl_->enabled) return;
        // Clears enabled alone: the device still counts as connected, and an enable or reset IOCTL
        // can bring the port back.
        impl_->enabled = false;
        impl_->Kick();
    }
    // Passing true spares the idle notification, since the device is still attached.
    impl_->Sweep(true, NtStatusFromUsbd(USBD_STATUS_DEV_NOT_RESPONDING),
                 USBD_STATUS_DEV_NOT_RESPONDING);
}

bool HostController::Connected() const
{
    platform::MutexLock lk(impl_->mu);
    return impl_->connected;
}

bool HostController::PortEnabled() const
{
    platform::MutexLock lk(impl_->mu);
    // Both flags are needed, so an unplugged port reads as disabled whatever enabled holds.
    return impl_->connected && impl_->enabled;
}

uint32_t HostController::PortResetCount() const
{
    platform::MutexLock lk(impl_->mu);
    return impl_->resetCount;
}

uint32_t HostController::PortEnableCount() const
{
    platform::MutexLock lk(impl_->mu);
    return impl_->enableCount;
}

uint32_t HostController::PortCycleCount() const
{
    platform::MutexLock lk(impl_->mu);
    return impl_->cycleCount;
}

void HostController::SetCycleHandler(std::function<void()> handler)
{
    platform::MutexLock lk(impl_->mu);
    // PortIoctl copies the handler under the same lock, so a replacement made while a cycle is
    // running takes effect from the next cycle. An empty function means no callback.
    impl_->cycleHandler = std::move(handler);
}

NTSTATUS HostController::Impl::PortIoctl(PIRP irp, ULONG code, uint64_t seq)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_SUCCESS;
    // Returns its own copy of the status because the IRP may be freed once IoCompleteRequest has
    // run. Trace takes mu, so every path must release the lock before calling this.
    auto complete = [&](NTSTATUS s) {
        irp->IoStatus.Status = s;
        irp->IoStatus.Information = 0;
        Trace(TraceEvent::Kind::Complete, seq, irp, code, nullptr, s);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return s;
    };
    bool gone;
    {
        platform::MutexLock lk(mu);
        gone = !connected;
    }
    switch (code) {
        case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
            platform::verifier::RequireIrqlAtMost(DISPATCH_LEVEL,
                                                  "IOCTL_INTERNAL_USB_GET_PORT_STATUS");
            auto* out = static_cast<ULONG*>(stack->Parameters.Others.Argument1);
            if (out == nullptr) return complete(STATUS_INVALID_PARAMETER);
            // The lock ends with this case's scope, before the shared completion below. A
            // connected and enabled port yields 3, a connected but disabled one 2, and an
            // unplugged one 0; the query succeeds in all three cases.
            platform::MutexLock lk(mu);
            *out = (connected ? USBD_PORT_CONNECTED : 0) |
                   (connected && enabled ? USBD_PORT_ENABLED : 0);
            break;
        }
        case IOCTL_INTERNAL_USB_ENABLE_PORT: {
            platform::verifier::RequireIrqlAtMost(DISPATCH_LEVEL, "IOCTL_INTERNAL_USB_ENABLE_PORT");
            if (gone) return complete(STATUS_DEVICE_NOT_CONNECTED);
            platform::MutexLock lk(mu);
            enabled = true;
            ++enableCount;
            break;
        }
        case IOCTL_INTERNAL_USB_RESET_PORT: {
            platform::verifier::RequirePassive("IOCTL_INTERNAL_USB_RESET_PORT");
            if (gone) return complete(STATUS_DEVICE_NOT_CONNECTED);
            // Ends the transfers before the pipe state is reset; the idle notification stays
            // pending.
            Sweep(true, STATUS_CANCELLED, USBD_STATUS_CANCELED);
            {
                platform::MutexLock lk(mu);
                enabled = true;
                ++resetCount;
                for (auto& p : pipes) {
                    p->halted = false;
                    p->nextInterval = 0;
                }
            }
            // The model is called with mu released, so it may call back into the controller. The
            // configuration is restored after the model has seen the reset.
            model.PortReset();
            RestoreDeviceConfiguration();
            break;
        }
        case IOCTL_INTERNAL_USB_CYCLE_PORT: {
            platform::verifier::RequirePassive("IOCTL_INTERNAL_USB_CYCLE_PORT");
            if (gone) return complete(STATUS_DEVICE_NOT_CONNECTED);
            std::function<void()> handler;
            {
                platform::MutexLock lk(mu);
                ++cycleCount;
                // Copied so that it can be called without the lock.
                handler = cycleHandler;
            }
            owner.RequestRemoval();
            // The IRP is completed after the removal has swept the pending requests but before the
            // handler runs, so the handler must not rely on this IRP.
            status = complete(STATUS_SUCCESS);
            if (handler) handler();
            return status;
        }
        default:
            return complete(STATUS_INVALID_DEVICE_REQUEST);
    }
    return complete(status);
}

}  // namespace usbsim
