// Pipe requests: URB_FUNCTION_ABORT_PIPE and the pipe resets end what is
// outstanding on the pipe; a reset also clears a stall. An abort that finds a
// transfer busy in a model call stays pending until the bus thread is done.

#include "platform/kernel/io.h"
#include "platform/kernel/verifier.h"
#include "platform/usb/hostinternal.h"

namespace usbsim {

NTSTATUS HostController::Impl::PipeRequest(PIRP irp, PURB urb, uint64_t seq)
{
    if (urb->UrbHeader.Length < sizeof(_URB_PIPE_REQUEST))
        return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PARAMETER);
    USHORT function = urb->UrbHeader.Function;
    bool abort = function == URB_FUNCTION_ABORT_PIPE;
    if (!abort) platform::verifier::RequirePassive("URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL");
    std::vector<std::unique_ptr<Request>> out;
    UCHAR endpoint;
    bool wait = false;
    {
        platform::MutexLock lk(mu);
        Pipe* pipe = LivePipe(urb->UrbPipeRequest.PipeHandle);
        if (pipe == nullptr) {
            // Unlock happens at scope end; fail outside.
            endpoint = 0xFF;
        } else {
            endpoint = pipe->endpointAddress;
            // Both abort and reset end what is outstanding: a reset of a pipe
            // with transfers in flight aborts them first.
            CollectPipe(*pipe, STATUS_CANCELLED, USBD_STATUS_CANCELED, out);
            pipe->nextInterval = 0;
            if (!abort) pipe->halted = false;
            for (Request* r : pipe->queue)
                if (r->busy) wait = true;
            if (wait && abort) {
                IoMarkIrpPending(irp);
                pipe->pendingAborts.push_back(irp);
            }
            Kick();
        }
    }
    if (endpoint == 0xFF) return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PIPE_HANDLE);
    CompleteCollected(out, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    if (abort)
        model.PipeAborted(endpoint);
    else
        model.PipeReset(endpoint);
    if (wait && abort) return STATUS_PENDING;  // the bus thread completes it
    return SucceedUrb(irp, urb, seq);
}

}  // namespace usbsim
