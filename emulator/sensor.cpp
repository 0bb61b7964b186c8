// The image sensor model: exposure, analogue gain, noise and defects on the Bayer samples.
//
// Expose is the fast form of ExposeReference (sensorreference.cpp) and gives
// the same bytes: the same float operations in the same order on every
// sample (no fused multiply-add, a correctly rounded square root and
// division), only several samples at a time. The noise generator is serial,
// one step per pair of samples; the vector form runs eight copies of it side
// by side, each started where the plain sequence reaches the first pair of
// its eighth of the frame (the step is linear over 64-bit vectors, so a jump
// of any length is one bit matrix).
#include "emulator/sensor.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "emulator/avx2.h"
#include "emulator/sensornoise.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace emulator {
namespace {

// Relative sensitivity of the colour filters: blue pixels collect about half
// the light of green ones, which is why white balance starts with a blue gain
// of about two.
constexpr double kResponse[3] = {0.97, 1.0, 0.49};
// Sample value per unit of reflectance x light x millisecond at unity gain.
constexpr double kSensitivity = 11.0 / 255.0;

constexpr size_t kSamples = size_t(kSensorWidth) * kSensorHeight;
// Generator copies of the vector form, each with its own run of samples.
constexpr size_t kLanes = 8;
constexpr size_t kLaneSamples = kSamples / kLanes;
// Samples per lane per round: eight generator steps of two samples each.
constexpr size_t kRoundSamples = 16;
static_assert(kLaneSamples % kRoundSamples == 0, "lanes hold whole rounds");

// A linear map of 64-bit vectors over GF(2), as the images of the 64 unit
// vectors.
struct BitMatrix {
    uint64_t column[64];
};

uint64_t Apply(const BitMatrix& m, uint64_t v)
{
    uint64_t r = 0;
    for (int i = 0; i < 64; ++i)
        if ((v >> i) & 1) r ^= m.column[i];
    return r;
}

// `a` after `b`.
BitMatrix Compose(const BitMatrix& a, const BitMatrix& b)
{
    BitMatrix m;
    for (int i = 0; i < 64; ++i) m.column[i] = Apply(a, b.column[i]);
    return m;
}

// `steps` steps of the generator at once.
BitMatrix GeneratorJump(uint64_t steps)
{
    BitMatrix one, result;
    for (int i = 0; i < 64; ++i) {
        sensornoise::XorShift x{uint64_t{1} << i};
        x.Next();
        one.column[i] = x.s;
        result.column[i] = uint64_t{1} << i;
    }
    for (; steps != 0; steps >>= 1) {
        if (steps & 1) result = Compose(one, result);
        one = Compose(one, one);
    }
    return result;
}

#if defined(__x86_64__) || defined(__i386__)

struct NoiseConstants {
    __m256 scale, read, shot, pedestal, half, k245, k255, one, zero;
    __m256i lowByte;
};

__attribute__((target("avx2"))) NoiseConstants Constants(float scale, float read, float shot)
{
    NoiseConstants c;
    c.scale = _mm256_set1_ps(scale);
    c.read = _mm256_set1_ps(read);
    c.shot = _mm256_set1_ps(shot);
    c.pedestal = _mm256_set1_ps(float(kSensorPedestal));
    c.half = _mm256_set1_ps(0.5f);
    c.k245 = _mm256_set1_ps(2.45f);
    c.k255 = _mm256_set1_ps(255.0f);
    c.one = _mm256_set1_ps(1.0f);
    c.zero = _mm256_setzero_ps();
    c.lowByte = _mm256_set1_epi32(0xFF);
    return c;
}

__attribute__((target("avx2"))) inline __m256i Step(__m256i s)
{
    s = _mm256_xor_si256(s, _mm256_slli_epi64(s, 13));
    s = _mm256_xor_si256(s, _mm256_srli_epi64(s, 7));
    return _mm256_xor_si256(s, _mm256_slli_epi64(s, 17));
}

// Eight light values from eight samples' 16-bit draws, as the plain form
// computes them.
__attribute__((target("avx2"))) inline __m256 Noisy8(const float* base, __m128i draws,
                                                     const NoiseConstants& c)
{
    const __m256i d = _mm256_cvtepu16_epi32(draws);
    const __m256i sum = _mm256_add_epi32(_mm256_and_si256(d, c.lowByte), _mm256_srli_epi32(d, 8));
    const __m256 u = _mm256_sub_ps(_mm256_div_ps(_mm256_cvtepi32_ps(sum), c.k255), c.one);
    const __m256 signal = _mm256_mul_ps(_mm256_loadu_ps(base), c.scale);
    const __m256 sigma = _mm256_add_ps(c.read, _mm256_mul_ps(c.shot, _mm256_sqrt_ps(signal)));
    const __m256 v = _mm256_add_ps(_mm256_add_ps(c.pedestal, signal),
                                   _mm256_mul_ps(_mm256_mul_ps(u, sigma), c.k245));
    return _mm256_add_ps(v, c.half);
}

// Sixteen samples from sixteen light values, as ToSample converts them: the
// maximum with zero comes first and yields zero for a value that is not a
// number, then the minimum with 255 and truncation.
__attribute__((target("avx2"))) inline void Store16(__m256 a, __m256 b, const NoiseConstants& c,
                                                    uint8_t* out)
{
    const __m256i ia = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(a, c.zero), c.k255));
    const __m256i ib = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(b, c.zero), c.k255));
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(ia, ib), 0xD8);
    const __m128i bytes =
        _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
}

// Rows t = generator step, columns = lanes, to columns: out[lane] holds that
// lane's eight draws in step order.
__attribute__((target("avx2"))) inline void Transpose8(const __m256i in[8], __m256i out[8])
{
    __m256i t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_epi32(in[i], in[i + 1]);
        t[i + 1] = _mm256_unpackhi_epi32(in[i], in[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
        u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
        u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
        u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
        u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
    }
    for (int i = 0; i < 4; ++i) {
        out[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
        out[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
    }
}

__attribute__((target("avx2"))) void ExposeNoisyAvx2(const float* base, float scale, float read,
                                                     float shot, uint64_t state, uint8_t* samples)
{
    static const BitMatrix jump = GeneratorJump(kLaneSamples / 2);
    uint64_t start[kLanes];
    start[0] = state;
    for (size_t l = 1; l < kLanes; ++l) start[l] = Apply(jump, start[l - 1]);
    // Lane 2k runs in the low half of 64-bit element k of `even`, lane 2k+1
    // in the high half of element k of `odd`, so that one blend gathers the
    // eight draws of a step in lane order.
    __m256i even = _mm256_setr_epi64x(int64_t(start[0]), int64_t(start[2]), int64_t(start[4]),
                                      int64_t(start[6]));
    __m256i odd = _mm256_setr_epi64x(int64_t(start[1]), int64_t(start[3]), int64_t(start[5]),
                                     int64_t(start[7]));
    const NoiseConstants c = Constants(scale, read, shot);
    for (size_t at = 0; at < kLaneSamples; at += kRoundSamples) {
        __m256i steps[8], draws[8];
        for (int t = 0; t < 8; ++t) {
            even = Step(even);
            odd = Step(odd);
            steps[t] = _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
        }
        Transpose8(steps, draws);
        // A lane's 32-bit draw covers two samples, low half first: its
        // sixteen 16-bit halves are the round's sixteen samples in order.
        for (size_t l = 0; l < kLanes; ++l) {
            const size_t i = l * kLaneSamples + at;
            const __m256 a = Noisy8(base + i, _mm256_castsi256_si128(draws[l]), c);
            const __m256 b = Noisy8(base + i + 8, _mm256_extracti128_si256(draws[l], 1), c);
            Store16(a, b, c, samples + i);
        }
    }
}

__attribute__((target("avx2"))) void ExposeQuietAvx2(const float* base, float scale,
                                                     uint8_t* samples)
{
    const NoiseConstants c = Constants(scale, 0.0f, 0.0f);
    for (size_t i = 0; i < kSamples; i += 16) {
        const __m256 a = _mm256_add_ps(
            _mm256_add_ps(c.pedestal, _mm256_mul_ps(_mm256_loadu_ps(base + i), c.scale)), c.half);
        const __m256 b = _mm256_add_ps(
            _mm256_add_ps(c.pedestal, _mm256_mul_ps(_mm256_loadu_ps(base + i + 8), c.scale)),
            c.half);
        Store16(a, b, c, samples + i);
    }
}

#endif

std::atomic<bool> gVectors{ProcessorHasAvx2()};

}  // namespace

bool SetSensorVectors(bool enabled)
{
    return gVectors.exchange(enabled && ProcessorHasAvx2());
}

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
    base_.assign(kSamples, 0.0f);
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
#if defined(__x86_64__) || defined(__i386__)
    if (gVectors.load(std::memory_order_relaxed) && base_.size() == kSamples) {
        const float gain = float(AnalogGain(s.gainCode));
        const float scale = float(ExposureMs(s)) * gain;
        if (noise_ <= 0.0) {
            ExposeQuietAvx2(base_.data(), scale, samples);
        } else {
            ExposeNoisyAvx2(base_.data(), scale, float(0.6 * noise_) * gain, float(0.04 * noise_),
                            sensornoise::FrameState(seed, frameSequence), samples);
        }
        AddDefects(samples);
        return;
    }
#endif
    ExposeReference(s, seed, frameSequence, samples);
}

void Sensor::AddDefects(uint8_t* samples) const
{
    for (uint32_t pos : defects_)
        if (pos < base_.size()) samples[pos] = 255;  // hot pixels saturate
}

}  // namespace emulator
