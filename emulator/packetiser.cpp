// The isochronous picture stream: frame timing from the clock divider, the
// 4-byte packet headers, the zero-length packet that ends each frame, and the
// faults a plan injects into video packets.
#include <algorithm>
#include <cstring>

#include "emulator/camerastate.h"

namespace emulator {

bool StreamEnabled(const Camera::State& st, bool needsAlternateSetting)
{
    const auto& r = st.regs;
    return st.configuration != 0 && (st.videoAlt != 0 || !needsAlternateSetting) && st.firmware &&
           (r[reg::kCapture] & 1) && r[reg::kClockSelect] == 9 && !(r[reg::kSensorStandby] & 1) &&
           !(st.sensor[sreg::kReset] & 1);
}

// Starts the frame that begins at or before interval f.
static void StartFrame(Camera::State& st, const CameraOptions& o, uint64_t f)
{
    if (st.streaming && !st.frameDone) ++st.counters.framesCut;
    uint64_t start60 = st.streaming ? st.next60 : f * 60;
    // After a pause of more than one period the phase restarts.
    uint64_t period60 = IntervalsPerSecond(o.speed) * (st.regs[reg::kClockDivider] + 2u);
    if (start60 + period60 <= f * 60) start60 = f * 60;
    st.next60 = start60 + period60;
    st.frameStart = (start60 + 59) / 60;
    st.frameEnd = (st.next60 + 59) / 60;
    st.streaming = true;

    auto& pf = st.pressFrames;
    for (auto it = pf.begin(); it != pf.end();) {
        if (*it <= st.sequence) {
            Press(st, f, HoldIntervals(o));
            it = pf.erase(it);
        } else {
            ++it;
        }
    }
    RenderLocked(st, o);
    st.sent = 0;
    st.packetIndex = 0;
    st.frameDone = false;
    ++st.counters.framesStarted;
}

static uint32_t ProducePacket(Camera::State& st, const CameraOptions& o, uint64_t f, uint8_t* buf,
                              uint32_t maxLength)
{
    // In bulk video mode the picture goes to the bulk endpoint instead.
    if (o.bulkVideo || !StreamEnabled(st, true)) {
        st.streaming = false;
        return 0;
    }
    if (!st.streaming || f >= st.frameEnd) StartFrame(st, o, f);
    uint32_t room = std::min(maxLength, VideoPacketSize(o.speed, st.videoAlt));
    if (f + 1 >= st.frameEnd || st.frameDone || room <= kPacketHeaderBytes) return 0;
    uint32_t payload =
        uint32_t(std::min<size_t>(room - kPacketHeaderBytes, st.frame.size() - st.sent));
    uint64_t now = f;
    bool down = now >= st.downFrom && now < st.downUntil;
    buf[0] = uint8_t(st.sequence - 1);
    buf[1] = uint8_t(st.packetIndex);
    buf[2] = uint8_t((st.packetIndex == 0 ? 1 : 0) | (st.frameCompressed ? 2 : 0) | (down ? 4 : 0));
    buf[3] = 0;
    std::memcpy(buf + kPacketHeaderBytes, st.frame.data() + st.sent, payload);
    st.sent += payload;
    ++st.packetIndex;
    if (st.sent == st.frame.size()) {
        st.frameDone = true;
        ++st.counters.framesCompleted;
    }
    return payload + kPacketHeaderBytes;
}

// ---------------------------------------------------------------------------
// The isochronous stream
// ---------------------------------------------------------------------------

// Fault counters of a packet that completes with a rule's error status;
// `len` is what the packet carries (0: a gap packet between frames).
static void CountPacketError(Camera::State& st, uint32_t len)
{
    FaultCounters& c = st.faultCounters;
    ++c.packetErrors;
    if (len <= kPacketHeaderBytes) return;
    ++c.packetErrorsInFrame;
    if (st.hitSequence != st.sequence) {
        st.hitSequence = st.sequence;
        ++c.framesHit;
    }
}

usbsim::TransferOutcome Camera::IsochronousIn(uint8_t endpointAddress, uint64_t frameNumber,
                                              uint8_t* buffer, uint32_t maxLength)
{
    bool remove = false;
    usbsim::DevicePort* port = nullptr;
    usbsim::TransferOutcome out;
    {
        platform::MutexLock lock(mutex_);
        State& st = *state_;
        st.lastInterval = frameNumber;
        UpdateButton(st, options_, frameNumber);
        if (endpointAddress != kVideoEndpoint)
            return {};  // the audio interface sends silence as nothing
        if (st.removed) return {usbsim::kUsbdDevNotResponding, 0, false};
        if (!st.stalled && st.faults.OnVideoPacket(FaultKind::PipeStall)) {
            st.stalled = true;
            ++st.faultCounters.stalls;
        }
        if (st.stalled) {
            ++st.counters.faultedPackets;
            ++st.faultCounters.stalledPackets;
            return {usbsim::kUsbdStallPid, 0, false};
        }
        if (st.faults.OnVideoPacket(FaultKind::Removal)) {
            st.removed = true;
            ++st.faultCounters.removals;
            remove = true;
            port = st.port;
            out = {usbsim::kUsbdDevNotResponding, 0, false};
        } else {
            uint32_t len = ProducePacket(st, options_, frameNumber, buffer, maxLength);
            const FaultRule* rule = st.faults.OnVideoPacket(FaultKind::IsoPacketStatus);
            if (rule) {
                ++st.counters.faultedPackets;
                CountPacketError(st, len);
                // A damaged transaction still delivers what arrived; any other
                // error loses the packet's data.
                out = {rule->status, rule->status == usbsim::kUsbdXactError ? len : 0, false};
            } else {
                out = {usbsim::kUsbdSuccess, len, false};
            }
            if (len == 0)
                ++st.counters.emptyPackets;
            else
                ++st.counters.dataPackets;
        }
    }
    if (remove && port) port->RequestRemoval();
    return out;
}

StreamCounters Camera::Counters() const
{
    platform::MutexLock lock(mutex_);
    return state_->counters;
}

}  // namespace emulator
