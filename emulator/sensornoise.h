// The sample arithmetic the sensor's two exposure forms share: the noise
// generator, its seeding and the conversion of a light value to a sample.
#pragma once

#include <algorithm>
#include <cstdint>

namespace emulator::sensornoise {

// A sample from a light value: clamped to 0..255, and 0 for a value that is
// not a number (an infinite light times a zero noise draw), which no
// conversion to an integer may see.
inline uint8_t ToSample(float v)
{
    if (!(v > 0.0f)) return 0;
    return uint8_t(std::min(v, 255.0f));
}

// xorshift64: one step per pair of samples; the high 32 bits of the state
// after the step give the pair its two 16-bit draws (low half first).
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

// The generator's state before the first pair of a frame.
inline uint64_t FrameState(uint32_t seed, uint64_t frameSequence)
{
    const uint64_t s =
        (uint64_t(seed) << 32 | 0x9E3779B9u) ^ (frameSequence * 0xD1B54A32D192ED03ull);
    return s == 0 ? 1 : s;
}

}  // namespace emulator::sensornoise
