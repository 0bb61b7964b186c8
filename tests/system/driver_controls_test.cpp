// A picture control (the colour switch) through the whole driver: set through
// its property while the capture runs it changes the delivered picture with
// the next frames; the driver saves it into the device's registry key when
// the capture stops and the device stops, and after a restart from the saved
// registry the driver offers the new value again.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tests/system/driver_stack.h"

namespace drivertest {
namespace {

constexpr ULONG kColorEnable = 6;  // KSPROPERTY_VIDEOPROCAMP_COLORENABLE
constexpr ULONG kManual = 2;       // KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL

const char16_t kColorEnableKey[] =
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
    u"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000\\Settings\\VideoProcAmp\\ColorEnable";

// How far the chroma of the last of `count` I420 320x240 pictures strays
// from neutral (the largest |U - 128| and |V - 128|); -1 without a picture.
int ChromaSpread(DriverStack& stack, size_t count)
{
    int spread = -1;
    for (const host::Frame& f : stack.Take(count)) {
        if (f.status != STATUS_SUCCESS || f.data.size() != 115200) continue;
        spread = 0;
        for (size_t i = 320 * 240; i < f.data.size(); ++i)
            spread = std::max(spread, std::abs(int(f.data[i]) - 128));
    }
    return spread;
}

LONG StoredCurrentValue()
{
    auto v = platform::registry::QueryValue(kColorEnableKey, u"CurVal");
    if (!v || v->data.size() < 4) return -1;
    LONG value = 0;
    std::memcpy(&value, v->data.data(), 4);
    return value;
}

TEST(DriverControls, ColourSwitchChangesThePictureAndSurvivesARestartThroughTheSavedRegistry)
{
    VerifierWatch watch;
    platform::clock::ScopedSpeed fast(kStreamingSpeed);
    Installation installation;
    const std::string saved = installation.File("saved.reg");
    {
        DriverStack stack(CameraAt(BusSpeed::High));
        ASSERT_TRUE(stack.started);
        host::ControlValue value;
        ASSERT_EQ(stack.device->GetVideoProcAmp(kColorEnable, &value).status, STATUS_SUCCESS);
        ASSERT_EQ(value.value, 1);

        const host::DataRange* range = stack.Range("I420", 320, 240);
        ASSERT_NE(range, nullptr);
        ASSERT_EQ(stack.Run(*range), STATUS_SUCCESS);
        const int colour = ChromaSpread(stack, 12);
        EXPECT_GT(colour, 20) << "the scene has colours";

        ASSERT_EQ(stack.device->SetVideoProcAmp(kColorEnable, 0, kManual).status, STATUS_SUCCESS);
        // Past the reads that completed before the change (four are queued).
        const int grey = ChromaSpread(stack, 10);
        ASSERT_GE(grey, 0);
        EXPECT_LE(grey, 2) << "colour off: neutral chroma";
        stack.Close();
        EXPECT_EQ(StoredCurrentValue(), 0) << "saved at capture stop";
    }
    // The machine restarts: the registry comes back from its saved file.
    ASSERT_TRUE(platform::registry::SaveRegFile(saved).ok);
    platform::registry::Clear();
    ASSERT_TRUE(platform::registry::LoadRegFile(saved).ok);
    ASSERT_EQ(StoredCurrentValue(), 0);
    {
        DriverStack stack(CameraAt(BusSpeed::High));
        ASSERT_TRUE(stack.started);
        host::ControlValue value;
        ASSERT_EQ(stack.device->GetVideoProcAmp(kColorEnable, &value).status, STATUS_SUCCESS);
        EXPECT_EQ(value.value, 0);
        EXPECT_EQ(value.flags, kManual);
    }
}

}  // namespace
}  // namespace drivertest
