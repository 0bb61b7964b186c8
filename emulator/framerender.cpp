// One frame as the camera sends it: the sensor's exposure, then either the raw
// Bayer frame or the ASIC's compressed frame, as the encoder select says.
#include <cstring>

#include "emulator/camerastate.h"
#include "emulator/compressedencoder.h"

namespace emulator {

void RenderLocked(Camera::State& st, const CameraOptions& o)
{
    const auto& r = st.regs;
    ExposureSettings e;
    e.shutter = st.sensor[sreg::kShutter];
    e.gainCode = st.sensor[sreg::kGain];
    e.divider = r[reg::kClockDivider];
    st.sensorModel.Expose(e, o.noiseSeed, st.sequence, st.bayer.data());
    uint8_t counter = uint8_t(st.sequence);
    st.frameCompressed = (r[reg::kEncoderSelect] & 0x0F) == 0x0F;
    if (st.frameCompressed) {
        AsicProcessing p;
        for (int i = 0; i < 3; ++i) p.gain[i] = r[reg::kColourGain + i];
        for (int i = 0; i < 9; ++i) p.matrix[i] = int8_t(r[reg::kColourMatrix + i]);
        for (int i = 0; i < 3; ++i) p.black[i] = r[reg::kBlackLevel + i];
        p.lumaOffset = int8_t(r[reg::kLumaOffset]);
        p.lumaGain = r[reg::kLumaGain];
        p.saturation = r[reg::kSaturation];
        p.quantiser = r[reg::kCompressionLevel];
        for (size_t i = 0; i < kDefectSlotBytes; i += 3) {
            const uint8_t* s = &st.defectSlots[i];
            if (s[0] == 0 && s[1] == 0 && s[2] == 0) continue;
            int row = ((s[0] >> 3) & 7) << 8 | s[1];
            int col = (s[0] & 7) << 8 | s[2];
            // The port takes positions with the sensor's dark margin of three
            // rows and two columns.
            p.corrections.emplace_back(row - 3, col - 2);
        }
        EncodeCompressedFrame(st.bayer.data(), p, counter, st.frame, &st.lastLuma);
    } else {
        st.frame.resize(kRawFrameBytes);
        st.frame[0] = 0x01;
        st.frame[1] = counter;
        std::memcpy(st.frame.data() + 2, st.bayer.data(), st.bayer.size());
    }
    st.lastFrame = st.frame;
    ++st.sequence;
}

std::vector<uint8_t> Camera::LastFrame() const
{
    platform::MutexLock lock(mutex_);
    return state_->lastFrame;
}

std::vector<uint8_t> Camera::LastProcessedLuma() const
{
    platform::MutexLock lock(mutex_);
    return state_->lastLuma;
}

std::vector<uint8_t> Camera::RenderFrame()
{
    platform::MutexLock lock(mutex_);
    RenderLocked(*state_, options_);
    return state_->frame;
}

}  // namespace emulator
