// The defect list from the camera's EEPROM reaches the camera at capture
// start: on the compressed path (high speed at a lower quality step) the
// ASIC replaces every listed pixel, so a flat grey scene comes out flat; a
// stuck pixel that the EEPROM does not list shows as a bright spot, which
// proves the check can see one.
#include <algorithm>
#include <cstdlib>

#include "emulator/eeprom.h"
#include "tests/system/driver_stack.h"

namespace drivertest {
namespace {

// The largest distance of a luma sample from the picture's median.
int LumaSpike(const host::Frame& f, size_t samples)
{
    std::vector<uint8_t> luma(f.data.begin(), f.data.begin() + samples);
    std::vector<uint8_t> sorted = luma;
    std::nth_element(sorted.begin(), sorted.begin() + samples / 2, sorted.end());
    const int median = sorted[samples / 2];
    int spike = 0;
    for (uint8_t y : luma) spike = std::max(spike, std::abs(int(y) - median));
    return spike;
}

// The spike of the last picture of a compressed I420 640x480 stream of a
// flat grey scene without sensor noise; -1 without a picture.
int SpikeOfGreyScene(const std::vector<uint32_t>& unlistedDefects)
{
    emulator::CameraOptions options = CameraAt(BusSpeed::High, "grey");
    options.noiseStrength = 0;
    options.extraDefects = unlistedDefects;
    DriverStack stack(options);
    EXPECT_TRUE(stack.started);
    if (!stack.started) return -1;
    EXPECT_EQ(stack.device->SetQuality(8000).status, STATUS_SUCCESS);  // compressed path
    const host::DataRange* range = stack.Range("I420", 640, 480);
    EXPECT_NE(range, nullptr);
    if (range == nullptr || stack.Run(*range) != STATUS_SUCCESS) return -1;
    int spike = -1;
    for (const host::Frame& f : stack.Take(14)) {
        if (f.status == STATUS_SUCCESS && f.data.size() == 460800) spike = LumaSpike(f, 640 * 480);
    }
    EXPECT_EQ(stack.Context()->Library.Handle->Context->Path, IMGLIB_PATH_COMPRESSED);
    stack.Close();
    return spike;
}

TEST(DriverDefects, PixelsListedInTheEepromAreInvisibleInTheCompressedPicture)
{
    VerifierWatch watch;
    // Real time: a flat scene compresses into a few packets per frame, the
    // rest of each period is empty packets, and their register kicks come
    // five times per frame.
    platform::clock::ScopedSpeed speed(1.0);
    Installation installation;
    ASSERT_FALSE(emulator::ParseEeprom(emulator::DefaultEeprom()).defects.empty());

    const int listedOnly = SpikeOfGreyScene({});
    const int withUnlisted = SpikeOfGreyScene({240 * 640 + 320});
    ASSERT_GE(listedOnly, 0);
    ASSERT_GE(withUnlisted, 0);
    EXPECT_LE(listedOnly, 3) << "the listed stuck pixels were replaced";
    EXPECT_GE(withUnlisted, 10) << "an unlisted stuck pixel shows";
}

}  // namespace
}  // namespace drivertest
