// A picture control through the whole driver: set through its property while
// the capture runs it changes the delivered picture with the next frames; the driver saves
// it into the device's registry key when the capture stops and the device
// stops, and after a restart from the saved registry the driver offers the
// new value again.
#include <cstring>

#include "tests/system/driver_stack.h"

namespace drivertest {
namespace {

constexpr ULONG kBrightness = 0;  // KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS
constexpr ULONG kExposure = 4;    // KSPROPERTY_CAMERACONTROL_EXPOSURE
constexpr ULONG kManual = 2;      // KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL

const char16_t kBrightnessKey[] =
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
    u"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000\\Settings\\VideoProcAmp\\Brightness";

// Mean luma of the last of `count` pictures.
double LastLuma(DriverStack& stack, size_t count)
{
    double luma = -1;
    for (const host::Frame& f : stack.Take(count))
        if (f.status == STATUS_SUCCESS) luma = LumaOfI420(f, 320, 240);
    return luma;
}

LONG StoredCurrentValue()
{
    auto v = platform::registry::QueryValue(kBrightnessKey, u"CurVal");
    if (!v || v->data.size() < 4) return -1;
    LONG value = 0;
    std::memcpy(&value, v->data.data(), 4);
    return value;
}

TEST(DriverControls, BrightnessChangesThePictureAndSurvivesARestartThroughTheSavedRegistry)
{
    VerifierWatch watch;
    platform::clock::ScopedSpeed fast(10);
    Installation installation;
    const std::string saved = installation.File("saved.reg");
    {
        DriverStack stack(CameraAt(BusSpeed::High));
        ASSERT_TRUE(stack.started);
        host::ControlValue value;
        ASSERT_EQ(stack.device->GetVideoProcAmp(kBrightness, &value).status, STATUS_SUCCESS);
        ASSERT_EQ(value.value, 5);

        const host::DataRange* range = stack.Range("I420", 320, 240);
        ASSERT_NE(range, nullptr);
        ASSERT_EQ(stack.Run(*range), STATUS_SUCCESS);
        // Exposure held (manual) so that only the control moves the picture.
        ASSERT_EQ(stack.device->SetCameraControl(kExposure, 10, kManual).status, STATUS_SUCCESS);
        ASSERT_EQ(stack.device->SetVideoProcAmp(kBrightness, 0, kManual).status, STATUS_SUCCESS);
        const double dim = LastLuma(stack, 12);
        ASSERT_GT(dim, 0);

        ASSERT_EQ(stack.device->SetVideoProcAmp(kBrightness, 10, kManual).status, STATUS_SUCCESS);
        const double bright = LastLuma(stack, 4);
        EXPECT_GT(bright, dim + 6) << "brightness 0 -> 10 raises the picture";
        stack.Close();
        EXPECT_EQ(StoredCurrentValue(), 10) << "saved at capture stop";
    }
    // The machine restarts: the registry comes back from its saved file.
    ASSERT_TRUE(platform::registry::SaveRegFile(saved).ok);
    platform::registry::Clear();
    ASSERT_TRUE(platform::registry::LoadRegFile(saved).ok);
    ASSERT_EQ(StoredCurrentValue(), 10);
    {
        DriverStack stack(CameraAt(BusSpeed::High));
        ASSERT_TRUE(stack.started);
        host::ControlValue value;
        ASSERT_EQ(stack.device->GetVideoProcAmp(kBrightness, &value).status, STATUS_SUCCESS);
        EXPECT_EQ(value.value, 10);
        EXPECT_EQ(value.flags, kManual);
    }
}

}  // namespace
}  // namespace drivertest
