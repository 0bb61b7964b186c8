// The per-second request time-out and cancellation.
//
// Once a second of platform-clock time, every delivered request whose
// TimeoutCounter is non-zero is counted down; one that reaches zero is handed
// to HwRequestTimeoutHandler at DISPATCH_LEVEL. The minidriver decides what
// happens then (it may reload the counter). A minidriver writes the counter
// while the request is being delivered or from the time-out handler; the tick
// reads only requests whose delivery has returned, under the request lock.
#include "platform/kernel/clock.h"
#include "platform/kernel/irql.h"
#include "platform/streamclass/registry.h"

namespace platform::streamclass {

void Device::TickLoop(platform::clock::Ticks next)
{
    platform::MutexLock lock(tickMutex_);
    while (!tickStop_) {
        platform::clock::WaitUntil(lock.Native(), tickCv_, next, [this] {
            tickMutex_.AssertHeld();
            return tickStop_;
        });
        if (tickStop_) break;
        next += platform::clock::kTicksPerSecond;
        lock.Unlock();
        Tick();
        lock.Lock();
    }
}

void Device::Tick()
{
    std::vector<RequestPtr> expired;
    {
        platform::MutexLock lock(requestMutex_);
        for (auto& [srb, request] : outstanding_) {
            if (!request->delivered_ || srb->TimeoutCounter == 0) continue;
            if (--srb->TimeoutCounter == 0) expired.push_back(request);
        }
    }
    for (const RequestPtr& request : expired) {
        if (init_.HwRequestTimeoutHandler == nullptr || request->Completed()) continue;
        platform::irql::ScopedIrql dispatch(DISPATCH_LEVEL);
        init_.HwRequestTimeoutHandler(request->Srb());
        timeoutCalls_.fetch_add(1);
    }
    ticks_.fetch_add(1);
}

bool Device::Cancel(const RequestPtr& request)
{
    {
        platform::MutexLock lock(requestMutex_);
        auto it = outstanding_.find(request->Srb());
        if (it == outstanding_.end() || it->second != request) return false;
    }
    if (request->irp_ != nullptr) request->irp_->Cancel = TRUE;
    if (init_.HwCancelPacket != nullptr) {
        platform::irql::ScopedIrql dispatch(DISPATCH_LEVEL);
        init_.HwCancelPacket(request->Srb());
    }
    return true;
}

}  // namespace platform::streamclass
