// The image sensor: turns the scene into 640x480 8-bit Bayer samples (even
// rows B G B G ..., odd rows G R G R ..., top row first) for the exposure the
// driver programmed.
#pragma once

#include <cstdint>
#include <vector>

#include "emulator/scene.h"

namespace emulator {

// Rows of sensor readout per frame: the shutter (sensor register 0x09, in
// rows) cannot exceed it.
constexpr uint32_t kSensorFrameRows = 525;
// A row at the fastest clock (divider 0, 30 frames per second), in ms.
constexpr double kRowTimeMs = 1000.0 / 30.0 / kSensorFrameRows;
// Black level the sensor adds to every sample.
constexpr int kSensorPedestal = 8;

struct ExposureSettings {
    uint16_t shutter = 128;  // sensor register 0x09
    uint16_t gainCode = 31;  // sensor register 0x35
    uint8_t divider = 0;     // ASIC register 0x8181
};

// Exposure time in milliseconds and analogue gain of a setting.
double ExposureMs(const ExposureSettings& s);
double AnalogGain(uint16_t gainCode);

class Sensor {
public:
    // `light` and the casts scale the scene; `defects` are hot pixels.
    void Configure(const Image& scene, double light, const double cast[3], double noiseStrength,
                   const std::vector<uint32_t>& defects);
    // Writes 640 x 480 samples. Noise is drawn from (seed, frameSequence).
    void Expose(const ExposureSettings& s, uint32_t seed, uint64_t frameSequence,
                uint8_t* samples) const;

    // The plain form of Expose (sensorreference.cpp): one sample at a time.
    // It defines the samples; Expose gives the same bytes.
    void ExposeReference(const ExposureSettings& s, uint32_t seed, uint64_t frameSequence,
                         uint8_t* samples) const;

private:
    void AddDefects(uint8_t* samples) const;

    std::vector<float> base_;  // per sample: reflectance x response x light
    std::vector<uint32_t> defects_;
    double noise_ = 1.0;
};

// Whether Expose runs its AVX2 form (where the processor has it, the
// default) or the plain one; returns the previous setting. For tests.
bool SetSensorVectors(bool enabled);

}  // namespace emulator
