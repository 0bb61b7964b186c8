// The image sensor model: exposure, analogue gain, noise and defects on the Bayer samples.
#include "emulator/sensor.h"

#include <algorithm>
#include <cmath>

namespace emulator {
namespace {

// Relative sensitivity of the colour filters: blue pixels collect about half
// the light of green ones, which is why white balance starts with a blue gain
// of about two.
constexpr double kResponse[3] = {0.97, 1.0, 0.49};
// Sample value per unit of reflectance x light x millisecond at unity gain.
constexpr double kSensitivity = 11.0 / 255.0;

// A sample from a light value: clamped to 0..255, and 0 for a value that is
// not a number (an infinite light times a zero noise draw), which no
// conversion to an integer may see.
uint8_t ToSample(float v)
{
    if (!(v > 0.0f)) return 0;
    return uint8_t(std::min(v, 255.0f));
}

struct XorShift {
    uint64_t s;
    uint32_t Next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return uint32_t(s >> 32);
    }
};

}  // namespace

double ExposureMs(const ExposureSettings& s)
{
    uint32_t rows = std::min<uint32_t>(s.shutter, kSensorFrameRows);
    return rows * kRowTimeMs * (s.divider + 2) / 2.0;
}

double AnalogGain(uint16_t gainCode)
{
    // Bits 0..6: gain in 1/32 steps; bit 7 doubles it.
    double g = (gainCode & 0x7F) / 32.0;
    if (gainCode & 0x80) g *= 2.0;
    return g;
}

void Sensor::Configure(const Image& scene, double light, const double cast[3], double noiseStrength,
                       const std::vector<uint32_t>& defects)
{
    base_.assign(size_t(kSensorWidth) * kSensorHeight, 0.0f);
    for (int y = 0; y < kSensorHeight; ++y)
        for (int x = 0; x < kSensorWidth; ++x) {
            // Bayer colour of the sample: 0 red, 1 green, 2 blue.
            int c = (y & 1) ? ((x & 1) ? 0 : 1) : ((x & 1) ? 1 : 2);
            double refl = scene.rgb[(size_t(y) * kSensorWidth + x) * 3 + c];
            base_[size_t(y) * kSensorWidth + x] =
                float(refl * kResponse[c] * cast[c] * light * kSensitivity);
        }
    defects_ = defects;
    noise_ = noiseStrength;
}

void Sensor::Expose(const ExposureSettings& s, uint32_t seed, uint64_t frameSequence,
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
        XorShift rng{(uint64_t(seed) << 32 | 0x9E3779B9u) ^
                     (frameSequence * 0xD1B54A32D192ED03ull)};
        if (rng.s == 0) rng.s = 1;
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
    for (uint32_t pos : defects_)
        if (pos < n) samples[pos] = 255;  // hot pixels saturate
}

}  // namespace emulator
