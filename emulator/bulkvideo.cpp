// The bulk video stream (CameraOptions::bulkVideo): raw frames on the bulk IN
// endpoint 0x82, one per bulk read, without packet headers, each ended by a
// short packet or, when its last packet is full, by a zero-length packet.
#include <algorithm>
#include <cstring>

#include "emulator/camerastate.h"

namespace emulator {

namespace {

uint32_t BulkPacketSize(usbsim::BusSpeed speed)
{
    return speed == usbsim::BusSpeed::High ? 512 : 64;
}

// Starts a frame if its period has begun; false while the camera waits for it.
bool StartBulkFrame(Camera::State& st, const CameraOptions& o)
{
    const uint64_t now60 = NowLocked(st) * 60;
    if (now60 < st.bulkNext60) return false;
    const uint64_t period60 = IntervalsPerSecond(o.speed) * (st.regs[reg::kClockDivider] + 2u);
    // Frames keep their phase while reads keep up; after a longer gap the
    // phase restarts with this read.
    const uint64_t start60 = st.bulkNext60 + period60 <= now60 ? now60 : st.bulkNext60;
    st.bulkNext60 = start60 + period60;
    RenderLocked(st, o);
    st.bulkLength = st.frame.size();
    if (o.bulkFrameBytes != 0) st.bulkLength = std::min<size_t>(st.bulkLength, o.bulkFrameBytes);
    st.bulkSent = 0;
    st.bulkActive = true;
    st.bulkZeroLengthDue = false;
    ++st.counters.framesStarted;
    return true;
}

}  // namespace

usbsim::TransferOutcome BulkVideoRead(Camera::State& st, const CameraOptions& o, uint8_t* buffer,
                                      uint32_t length)
{
    if (st.removed) return {usbsim::kUsbdDevNotResponding, 0, false};
    if (!StreamEnabled(st, false)) {
        st.bulkActive = false;
        return {usbsim::kUsbdSuccess, 0, true};
    }
    if (st.bulkActive && st.bulkZeroLengthDue) {
        // The frame filled its last packet: this read gets the packet that
        // ends it.
        st.bulkActive = false;
        ++st.counters.emptyPackets;
        ++st.counters.framesCompleted;
        return {usbsim::kUsbdSuccess, 0, false};
    }
    if (!st.bulkActive && !StartBulkFrame(st, o)) return {usbsim::kUsbdSuccess, 0, true};

    const uint32_t packet = BulkPacketSize(o.speed);
    const uint32_t n = uint32_t(std::min<size_t>(length, st.bulkLength - st.bulkSent));
    std::memcpy(buffer, st.frame.data() + st.bulkSent, n);
    st.bulkSent += n;
    st.counters.dataPackets += (n + packet - 1) / packet;
    if (st.bulkSent == st.bulkLength) {
        // A read that ended short (a short packet, or a zero-length one after
        // full packets) ended the frame; one filled exactly leaves the
        // zero-length packet for the next read.
        if (n < length || n % packet != 0) {
            st.bulkActive = false;
            ++st.counters.framesCompleted;
        } else {
            st.bulkZeroLengthDue = true;
        }
    }
    return {usbsim::kUsbdSuccess, n, false};
}

}  // namespace emulator
