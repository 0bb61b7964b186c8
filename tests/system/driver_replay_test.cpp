// The pictures the driver delivers are exactly what the image library makes
// of the same raw frames with the same controls: the frames the camera sent,
// the format request and the control arrays are taken at the library's
// facade through its tracing hook while the real driver runs; afterwards a
// fresh library on a device that only accepts register writes (as the
// lumacap convert command runs it) converts them again, and its pictures must
// equal, byte for byte and in order, what the capture client received. On
// the raw path (high speed, full quality) and on the compressed path (full
// speed).
#include <cstring>
#include <ostream>

#include "driver/imagelib/blankpicture.h"
#include "tests/system/driver_stack.h"

namespace drivertest {
namespace {

NTSTATUS AcceptAsicWrite(ImageLibraryDevice*, USHORT, UCHAR)
{
    return STATUS_SUCCESS;
}
NTSTATUS AcceptSensorWrite(ImageLibraryDevice*, UCHAR, UCHAR, USHORT)
{
    return STATUS_SUCCESS;
}

const ImageLibraryDeviceWriters kAcceptingWriters = {
    .WriteAsicRegister = &AcceptAsicWrite,
    .WriteSensorRegister = &AcceptSensorWrite,
};

struct ReplayCase {
    const char* name;
    BusSpeed speed;
    const char* subtype;
    LONG width, height;
    LONG path;  // IMGLIB_PATH_RAW / IMGLIB_PATH_COMPRESSED
};

void PrintTo(const ReplayCase& c, std::ostream* os)
{
    *os << c.name;
}

class DriverReplay : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(DriverReplay, DeliveredPicturesEqualTheLibrarysOwnOfTheSameFrames)
{
    const ReplayCase& c = GetParam();
    VerifierWatch watch;
    platform::clock::ScopedSpeed fast(kStreamingSpeed);
    Installation installation;
    LibraryRecorder recorder;
    std::vector<host::Frame> delivered;
    {
        DriverStack stack(CameraAt(c.speed));
        ASSERT_TRUE(stack.started);
        const host::DataRange* range = stack.Range(c.subtype, c.width, c.height);
        ASSERT_NE(range, nullptr);
        ASSERT_EQ(stack.Run(*range), STATUS_SUCCESS);
        delivered = stack.Take(10);
        // A control change in the middle: later frames go with other values.
        ASSERT_EQ(stack.device->SetVideoProcAmp(0, 8, 2).status, STATUS_SUCCESS);
        for (host::Frame& f : stack.Take(4)) delivered.push_back(std::move(f));
        EXPECT_EQ(stack.Context()->Library.Handle->Context->Path, c.path);
        stack.Close();
    }
    const std::vector<LibraryFormatRequest> formats = recorder.Formats();
    const std::vector<LibraryFrame> frames = recorder.Frames();
    ASSERT_EQ(formats.size(), 1u);
    ASSERT_GE(frames.size(), 14u);
    EXPECT_EQ(frames.front().procAmp[0].CurVal, 5);
    EXPECT_EQ(frames.back().procAmp[0].CurVal, 8);

    // The replay.
    ImageLibraryDevice device{&kAcceptingWriters};
    ImageLibraryHandle* handle = nullptr;
    ImgLibCreate(&device, &handle);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(ImgLibSetFormat(&device, &handle, &formats[0]), 1);
    std::vector<UCHAR> raw(IMGLIB_RAW_BUFFER_SIZE);
    std::vector<UCHAR> picture(IMGLIB_IMAGE_BUFFER_SIZE);
    std::vector<std::vector<uint8_t>> replayed;
    for (size_t n = 0; n < frames.size(); ++n) {
        const LibraryFrame& f = frames[n];
        ASSERT_LE(f.raw.size(), raw.size() - 4);
        std::fill(raw.begin(), raw.end(), 0);
        std::memcpy(raw.data(), f.raw.data(), f.raw.size());
        const LONG result =
            ImgLibProcessFrame(&device, &handle, picture.data(), raw.data(), LONG(f.raw.size()),
                               f.procAmp.data(), f.cameraControl.data(), f.custom.data(), 0);
        ASSERT_EQ(result, f.result) << "frame " << n;
        if (result == 0) continue;
        ASSERT_EQ(f.picture.size(), size_t(ImgLibPictureSize(formats[0].OutputFormat,
                                                             formats[0].Width, formats[0].Height)));
        EXPECT_EQ(std::memcmp(picture.data(), f.picture.data(), f.picture.size()), 0)
            << "frame " << n;
        replayed.emplace_back(picture.begin(), picture.begin() + f.picture.size());
    }
    ImgLibDestroy(&device, &handle);

    // What the client received, in order.
    size_t compared = 0;
    for (const host::Frame& f : delivered) {
        if (f.status != STATUS_SUCCESS) continue;
        ASSERT_LT(compared, replayed.size());
        EXPECT_TRUE(f.data == replayed[compared]) << "picture " << compared;
        ++compared;
    }
    EXPECT_GE(compared, 10u);
}

INSTANTIATE_TEST_SUITE_P(
    BothPaths, DriverReplay,
    ::testing::Values(ReplayCase{"Raw", BusSpeed::High, "RGB24", 640, 480, IMGLIB_PATH_RAW},
                      ReplayCase{"Compressed", BusSpeed::Full, "I420", 320, 240,
                                 IMGLIB_PATH_COMPRESSED}),
    [](const ::testing::TestParamInfo<ReplayCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drivertest
