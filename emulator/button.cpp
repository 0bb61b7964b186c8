// The still button: presses now, at a bus interval or when a frame starts,
// the latch at 0x0FFC and the held level that the GPIO register reads.
#include <algorithm>

#include "emulator/camerastate.h"

namespace emulator {

void Press(Camera::State& st, uint64_t at, uint64_t holdIntervals)
{
    st.regs[reg::kButtonLatch] = 1;
    st.downFrom = at;
    st.downUntil = at + std::max<uint64_t>(holdIntervals, 1);
}

uint64_t HoldIntervals(const CameraOptions& o)
{
    return uint64_t(o.buttonHoldMs) * IntervalsPerSecond(o.speed) / 1000;
}

void UpdateButton(Camera::State& st, const CameraOptions& o, uint64_t now)
{
    auto& p = st.pressIntervals;
    for (auto it = p.begin(); it != p.end();) {
        if (*it <= now) {
            Press(st, *it, HoldIntervals(o));
            it = p.erase(it);
        } else {
            ++it;
        }
    }
}

void Camera::PressButton()
{
    usbsim::DevicePort* port = nullptr;
    {
        platform::MutexLock lock(mutex_);
        Press(*state_, NowLocked(*state_), HoldIntervals(options_));
        if (options_.interruptButtonEvents) {
            ++state_->interruptReports;
            port = state_->port;
        }
    }
    // Without the lock: the port may poll the endpoint at once.
    if (port != nullptr) port->EndpointReady(kInterruptEndpoint);
}

void Camera::PressButtonAtInterval(uint64_t interval)
{
    platform::MutexLock lock(mutex_);
    state_->pressIntervals.push_back(interval);
}

void Camera::PressButtonAtFrame(uint64_t frameSequence)
{
    platform::MutexLock lock(mutex_);
    state_->pressFrames.push_back(frameSequence);
}

}  // namespace emulator
