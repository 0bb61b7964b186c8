// The plain form of the sensor's exposure: one sample at a time. It defines
// the samples; the fast form in sensor.cpp must give the same bytes
// (tests/emulator/sensor_test.cpp compares them).
#include <cmath>

#include "emulator/sensor.h"
#include "emulator/sensornoise.h"

namespace emulator {

using sensornoise::ToSample;

void Sensor::ExposeReference(const ExposureSettings& s, uint32_t seed, uint64_t frameSequence,
                             uint8_t* samples) const
{
    const float gain = float(AnalogGain(s.gainCode));
    const float scale = float(ExposureMs(s)) * gain;
    const size_t n = base_.size();
    if (noise_ <= 0.0) {
        for (size_t i = 0; i < n; ++i) {
            float v = kSensorPedestal + base_[i] * scale + 0.5f;
            samples[i] = ToSample(v);
        }
    } else {
        sensornoise::XorShift rng{sensornoise::FrameState(seed, frameSequence)};
        // Read noise amplified by the analogue gain plus a shot-noise term;
        // the sum of two uniform draws approximates a bell shape.
        const float read = float(0.6 * noise_) * gain;
        for (size_t i = 0; i < n; i += 2) {
            uint32_t r = rng.Next();
            for (size_t k = 0; k < 2; ++k) {
                float signal = base_[i + k] * scale;
                float sigma = read + float(0.04 * noise_) * std::sqrt(signal);
                uint32_t bits = r >> (16 * k);
                float u = (float(bits & 0xFF) + float((bits >> 8) & 0xFF)) / 255.0f - 1.0f;
                float v = kSensorPedestal + signal + u * sigma * 2.45f + 0.5f;
                samples[i + k] = ToSample(v);
            }
        }
    }
    AddDefects(samples);
}

}  // namespace emulator
