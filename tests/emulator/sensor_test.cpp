// The sensor's fast exposure against its plain form: the same samples for
// every scene, light, noise strength, exposure setting, seed and frame, and
// the plain form still giving the samples it gave when it was the only one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "emulator/scene.h"
#include "emulator/sensor.h"

namespace {

using emulator::ExposureSettings;
using emulator::Sensor;

constexpr size_t kSamples = size_t(emulator::kSensorWidth) * emulator::kSensorHeight;

uint64_t Fnv1a(const std::vector<uint8_t>& v)
{
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : v) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

emulator::Image Scene(const char* name)
{
    emulator::Image scene;
    EXPECT_TRUE(emulator::RenderScene(name, scene)) << name;
    return scene;
}

struct Case {
    const char* what;
    const char* scene;
    double light;
    double cast[3];
    double noise;
    ExposureSettings exposure;
};

std::vector<uint8_t> Exposed(const Sensor& sensor, const ExposureSettings& e, uint32_t seed,
                             uint64_t frame, bool fast)
{
    std::vector<uint8_t> out(kSamples, 0xA5);
    if (fast) {
        sensor.Expose(e, seed, frame, out.data());
    } else {
        sensor.ExposeReference(e, seed, frame, out.data());
    }
    return out;
}

TEST(SensorExposure, FastFormGivesThePlainFormsSamples)
{
    if (!emulator::SetSensorVectors(true)) GTEST_SKIP() << "no AVX2 on this processor";
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {"a lit room", "natural", 1.0, {1, 1, 1}, 1.0, {}},
        {"strong noise clips at both ends", "gradient", 1.0, {1, 1, 1}, 40.0, {300, 0xFF, 0}},
        {"no noise", "natural", 1.0, {1, 1, 1}, 0.0, {}},
        {"no noise, saturated", "colour-bars", 30.0, {1, 1, 1}, 0.0, {525, 0xFF, 3}},
        {"a faint noise in the dark", "checker", 0.01, {1, 1, 1}, 1e-6, {1, 1, 0}},
        {"no light: the pedestal and noise only", "grey", 0.0, {1, 1, 1}, 2.0, {}},
        {"a colour cast, long shutter, slow clock",
         "orientation",
         2.0,
         {1.7, 0.4, 3.0},
         1.5,
         {2000, 0x7F, 255}},
        {"gain 0: no signal and no read noise", "natural", 1.0, {1, 1, 1}, 1.0, {128, 0x80, 0}},
        // Infinite light: infinite or not-a-number values (0 x infinity), and
        // a zero gain makes every product with the light not a number.
        {"infinite light", "checker", inf, {1, 1, 1}, 1.0, {}},
        {"infinite light, gain 0", "checker", inf, {1, 1, 1}, 1.0, {128, 0, 0}},
        {"infinite light, no noise", "checker", inf, {1, 1, 1}, 0.0, {128, 0, 0}},
        {"negative cast: square roots of negative signals", "natural", 1.0, {-1, 1, -2}, 1.0, {}},
    };
    const std::vector<uint32_t> defects = {
        0, 1, 641, uint32_t(kSamples - 1), uint32_t(kSamples), 0xFFFFFFFFu};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sensor sensor;
        sensor.Configure(Scene(c.scene), c.light, c.cast, c.noise, defects);
        for (uint32_t seed : {1u, 0xDEADBEEFu}) {
            for (uint64_t frame : {uint64_t{0}, uint64_t{1}, uint64_t{1} << 40}) {
                SCOPED_TRACE(testing::Message() << "seed " << seed << " frame " << frame);
                const auto plain = Exposed(sensor, c.exposure, seed, frame, false);
                const auto fast = Exposed(sensor, c.exposure, seed, frame, true);
                ASSERT_EQ(fast.size(), plain.size());
                size_t differ = 0, first = kSamples;
                for (size_t i = 0; i < kSamples; ++i) {
                    if (fast[i] != plain[i]) {
                        if (differ++ == 0) first = i;
                    }
                }
                EXPECT_EQ(differ, 0u) << "first at sample " << first << ": fast "
                                      << int(fast[first < kSamples ? first : 0]) << ", plain "
                                      << int(plain[first < kSamples ? first : 0]);
            }
        }
    }
}

// Noise really differs per frame and per seed (else the comparison above
// would not see a generator running out of step).
TEST(SensorExposure, NoiseFollowsTheSeedAndTheFrame)
{
    Sensor sensor;
    const double cast[3] = {1, 1, 1};
    sensor.Configure(Scene("grey"), 1.0, cast, 1.0, {});
    const ExposureSettings e;
    const auto a = Exposed(sensor, e, 1, 0, true);
    EXPECT_EQ(a, Exposed(sensor, e, 1, 0, true));
    EXPECT_NE(a, Exposed(sensor, e, 1, 1, true));
    EXPECT_NE(a, Exposed(sensor, e, 2, 0, true));
    // Every eighth of the frame is noisy, not only the start.
    const auto b = Exposed(sensor, e, 1, 1, true);
    for (size_t part = 0; part < 8; ++part) {
        size_t differ = 0;
        for (size_t i = part * kSamples / 8; i < (part + 1) * kSamples / 8; ++i)
            differ += a[i] != b[i];
        EXPECT_GT(differ, kSamples / 32) << "part " << part;
    }
}

// Digests of samples the plain form gave before the fast form existed: the
// camera's pictures stay what they were.
TEST(SensorExposure, PlainFormKeepsItsSamples)
{
    struct Pin {
        double noise;
        uint64_t frame;
        uint64_t digest;
    };
    const Pin pins[] = {
        {1.0, 0, 0x4c5cc96ed2702519ull},
        {1.0, 77, 0xb404db176bcb2455ull},
        {0.0, 0, 0x04c6f74c61630fecull},
        {6.0, 1, 0xfbd85a3421f210caull},
    };
    const double cast[3] = {1, 1, 1};
    ExposureSettings e;
    e.shutter = 200;
    e.gainCode = 0x9F;
    e.divider = 1;
    for (const Pin& p : pins) {
        SCOPED_TRACE(testing::Message() << "noise " << p.noise << " frame " << p.frame);
        Sensor sensor;
        sensor.Configure(Scene("natural"), 1.0, cast, p.noise, {5, 1000});
        EXPECT_EQ(Fnv1a(Exposed(sensor, e, 1, p.frame, false)), p.digest);
        EXPECT_EQ(Fnv1a(Exposed(sensor, e, 1, p.frame, true)), p.digest);
    }
}

}  // namespace
