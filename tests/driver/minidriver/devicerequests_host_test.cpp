// The device request handler and the property sets of the real driver,
// loaded by the host with its DriverEntry and started on the emulated camera
// with the installation's registry content and setting files: the published
// ranges and property sets, the product-key values, intersection, opening a
// pin, the RUN transition, properties and custom commands through the stream
// class, and the defect list and identity the bring-up read from the EEPROM.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstring>
#include <filesystem>

#include "driver/classlayer/classcontext.h"
#include "driver/minidriver/minidriver.h"
#include "emulator/camera.h"
#include "host/host.h"
#include "platform/files/files.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/verifier.h"
#include "platform/registry/registry.h"

namespace lumacap::test {
namespace {

namespace fs = std::filesystem;

// Takes the driver through its whole life in the host, once per bus speed: DriverHostTest sets up
// an Installation and a camera, SetUp loads the driver, plugs the device in and starts it, and the
// destructor undoes this in reverse order while checking for leaks. Tests act through host calls
// on the device or a pin, then look at the returned status, the minidriver context, the values
// under this product key and the camera's request trace. Verifier violations are collected
// throughout and reported as failures after teardown.
constexpr char16_t kProductKey[] = u"\\REGISTRY\\MACHINE\\SOFTWARE\\DidOda\\V7300";

// The installation: the driver key from data/lumacap.reg, the product key
// with its debug subkeys, and a system root with the setting texts and code
// images at their places.
class Installation {
public:
    Installation()
    {
        platform::registry::Clear();
        auto r = platform::registry::LoadRegFile("data/lumacap.reg");
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_TRUE(platform::registry::LoadRegText(
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DidOda\\V7300\\Debug\\RegisterAddr]\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DidOda\\V7300\\Debug\\EEPROM]\r\n"));
        // The process id keeps test processes running side by side out of each other's
        // directories.
        root_ = fs::temp_directory_path() / ("lumacap-mdreq-" + std::to_string(::getpid()));
        fs::create_directories(root_ / "System");
        // copy_file does not create parent directories, so both targets have to exist before the
        // loops below.
        fs::create_directories(root_ / "system32" / "drivers");
        for (const char* text : {"S10H1201.csr", "S10F1201.csr"}) {
            fs::copy_file(fs::path("data") / text, root_ / "System" / text,
                          fs::copy_options::overwrite_existing);
        }
        for (const char* code : {"C10H1201.bin", "C10F1201.bin"}) {
            fs::copy_file(fs::path("data") / code, root_ / "system32" / "drivers" / code,
                          fs::copy_options::overwrite_existing);
        }
        // Set once the files are in place, so the driver finds a complete system root when it is
        // loaded later.
        platform::files::SetSystemRoot(root_.string());
    }
    ~Installation()
    {
        // The system root is withdrawn before its directory is deleted.
        platform::files::SetSystemRoot("");
        platform::registry::Clear();
        std::error_code ec;
        // The overload with an error code does not throw, which matters in a destructor: a
        // directory that can't be removed is simply left behind.
        fs::remove_all(root_, ec);
    }

private:
    fs::path root_;
};

// A missing value comes back as an empty vector, so a comparison with expected bytes fails
// normally instead of dereferencing nothing.
std::vector<uint8_t> ProductValue(const char16_t* name)
{
    auto v = platform::registry::QueryValue(kProductKey, name);
    return v ? v->data : std::vector<uint8_t>{};
}

class DriverHostTest : public ::testing::TestWithParam<usbsim::BusSpeed> {
protected:
    DriverHostTest() : fast_(200.0)
    {
        // Installed before anything else is created, so violations during load and start are
        // caught too. The handler captures `this`, so the destructor has to put the previous one
        // back before the object goes away.
        previous_ =
            platform::verifier::SetViolationHandler([this](const platform::verifier::Violation& v) {
                violations_.push_back(v.rule + ": " + v.detail);
            });
        installation_ = std::make_unique<Installation>();
        emulator::CameraOptions options;
        options.speed = GetParam();
        options.buttonHoldMs = 600000;
        camera_ = std::make_unique<emulator::Camera>(options);
    }

    // These steps are here and not in the constructor because ASSERT macros return from the
    // function, which a constructor does not allow. If one fails, the later ones are skipped and
    // device_ or ctx_ may stay null.
    void SetUp() override
    {
        ASSERT_EQ(host::Driver::Load(DriverEntry, {}, &driver_), STATUS_SUCCESS);
        ASSERT_EQ(host::CameraDevice::Plug(*driver_, *camera_, {}, &device_), STATUS_SUCCESS);
        ASSERT_EQ(device_->Start(), STATUS_SUCCESS);
        // The context lies inside the device extension, so ctx_ may be used only while device_
        // exists.
        ctx_ = MinidriverContextOf(
            static_cast<ClassDeviceContext*>(device_->StreamClass().HwDeviceExtension()));
    }

    // Teardown order matters: the device is stopped and removed while its driver is still loaded,
    // the driver is unloaded next, and the camera the device was plugged into goes only after
    // both. The installation's files and registry outlive them all.
    ~DriverHostTest() override
    {
        // Null when SetUp failed before or during the plug; there is then nothing to stop.
        if (device_ != nullptr) {
            EXPECT_EQ(device_->Stop(), STATUS_SUCCESS);
            device_.reset();
            EXPECT_EQ(host::CameraDevice::LastRemovalLeaks(), 0u);
        }
        driver_.reset();
        EXPECT_EQ(host::Driver::LastUnloadLeaks(), 0u);
        camera_.reset();
        installation_.reset();
        platform::verifier::SetViolationHandler(previous_);
        // Reported last so that violations raised by stop, removal and unload are included.
        for (const std::string& v : violations_) ADD_FAILURE() << v;
    }

    bool High() const { return GetParam() == usbsim::BusSpeed::High; }

    // Returns the first range of stream 0 with this subtype and exactly this size, or null, so
    // callers assert on the result before using it. Ranges without a video part are skipped before
    // their header is touched.
    const host::DataRange* Find(const char* subtype, LONG width, LONG height) const
    {
        for (const host::DataRange& r : device_->Description().streams[0].ranges) {
            if (r.Video() != nullptr && r.Subtype() == subtype &&
                r.Video()->VideoInfoHeader.bmiHeader.biWidth == width &&
                r.Video()->VideoInfoHeader.bmiHeader.biHeight == height) {
                return &r;
            }
        }
        return nullptr;
    }

    platform::clock::ScopedSpeed fast_;
    std::vector<std::string> violations_;
    platform::verifier::ViolationHandler previous_;
    std::unique_ptr<Installation> installation_;
    std::unique_ptr<emulator::Camera> camera_;
    std::unique_ptr<host::Driver> driver_;
    std::unique_ptr<host::CameraDevice> device_;
    MinidriverContext* ctx_ = nullptr;
};

TEST_P(DriverHostTest, StartPublishesRangesPropertySetsAndProductValues)
{
    const host::DeviceDescription& d = device_->Description();
    ASSERT_EQ(d.streams.size(), 1u);
    EXPECT_EQ(d.streams[0].ranges.size(), 15u);
    const host::DataRange* i420 = Find("I420", 176, 144);
    ASSERT_NE(i420, nullptr);
    // I420 takes 12 bits a pixel: 176 * 144 * 3 / 2 = 38016.
    EXPECT_EQ(i420->Range().SampleSize, 38016u);
    // 38016 bytes * 8 bits * 30 frames a second = 9123840.
    EXPECT_EQ(i420->Video()->ConfigCaps.MaxBitsPerSecond, 9123840);

    const GUID sets[] = {PROPSETID_VIDCAP_CAMERACONTROL,    PROPSETID_VIDCAP_VIDEOPROCAMP,
                         PROPSETID_VIDCAP_VIDEOCOMPRESSION, PROPSETID_CUSTOM_CONTROLS,
                         PROPSETID_CUSTOM_COMMANDS,         PROPSETID_VIDCAP_VIDEOCONTROL};
    // An assertion that stops the test, because the loop and the lookups below index into this
    // list.
    ASSERT_EQ(d.properties.size(), 6u);
    // The order is checked as well as the content: index 1 is used below for the picture controls
    // and index 0 for the camera controls.
    for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(IsEqualGUID(d.properties[i].set, sets[i])) << i;
    const host::PropertyItemDescription* brightness =
        d.properties[1].Find(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS);
    ASSERT_NE(brightness, nullptr);
    ASSERT_TRUE(brightness->Stepping().has_value());
    EXPECT_EQ(brightness->Stepping()->Bounds.SignedMaximum, 10);
    EXPECT_EQ(brightness->Default(), 5);
    const host::PropertyItemDescription* pan = d.properties[0].Find(KSPROPERTY_CAMERACONTROL_PAN);
    ASSERT_NE(pan, nullptr);
    EXPECT_FALSE(pan->get || pan->set) << "Pan is not enabled in the installation";

    // The value is a DWORD stored low byte first, hence the 2 or 1 in front.
    EXPECT_EQ(ProductValue(u"UsbVersion"),
              (std::vector<uint8_t>{uint8_t(High() ? 2 : 1), 0, 0, 0}));
    EXPECT_EQ(ProductValue(u"ConditionFlg"), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(ProductValue(u"FirmwareVersion"), (std::vector<uint8_t>{0x01, 0x2E, 0x00, 0x00}));
    EXPECT_EQ(ProductValue(u"DriverVersion"), (std::vector<uint8_t>{0x01, 0x2E, 0x00, 0x03, 0x61}));
    EXPECT_EQ(ctx_->DspReady, 1);
    EXPECT_EQ(ctx_->HighSpeed, High() ? 1 : 0);
}

TEST_P(DriverHostTest, OpeningYuy2At320x240SetsThePictureAndRunResetsTheCount)
{
    const host::DataRange* yuy2 = Find("YUY2", 320, 240);
    ASSERT_NE(yuy2, nullptr);
    // Asking for the size alone is answered with STATUS_BUFFER_OVERFLOW together with the number
    // of bytes a full answer needs.
    const host::PropertyResult size = device_->IntersectionSize(0, *yuy2);
    EXPECT_EQ(size.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(size.bytesReturned, 152u);

    host::VideoFormat format;
    ASSERT_EQ(device_->Intersect(0, *yuy2, &format), STATUS_SUCCESS);
    // YUY2 takes two bytes a pixel: 320 * 240 * 2 = 153600.
    EXPECT_EQ(format.ImageSize(), 153600u);
    std::unique_ptr<host::Pin> pin;

    // Only the image size is changed, to 153602, so it no longer fits 320x240. The spoiled open
    // comes first so that the good one also proves the refusal did not block the stream.
    host::VideoFormat spoiled = format;
    spoiled.MutableVideoInfo().bmiHeader.biSizeImage += 2;
    EXPECT_EQ(device_->OpenPin(0, spoiled, {}, &pin), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ctx_->CaptureOpen, 0) << "a refused open leaves no open stream behind";
    ASSERT_EQ(device_->OpenPin(0, format, {}, &pin), STATUS_SUCCESS);
    EXPECT_EQ(ctx_->FormatId, High() ? 29 : 20);
    EXPECT_EQ(ctx_->ResolutionIndex, 2);
    EXPECT_EQ(ctx_->AverageFrameSize, 153600u);
    EXPECT_EQ(ctx_->CaptureOpen, 1);
    EXPECT_EQ(ctx_->CaptureOpenByte, 1);

    // The defect list the bring-up read from the EEPROM reached the defect
    // port at capture start: positions 1000, 20000, 150000 and 307199.
    std::vector<uint8_t> port;
    // Each matching request contributes its first data byte, in the order sent, which rebuilds the
    // byte stream the port received.
    for (const emulator::TraceEntry& e : camera_->Trace()) {
        if (e.kind == emulator::TraceEntry::Kind::Vendor && e.setup.wValue == 0x13 &&
            e.setup.wIndex == 0x8068 && !e.data.empty()) {
            port.push_back(e.data[0]);
        }
    }
    ASSERT_GE(port.size(), 192u);
    // Four defects at three bytes each make up the first 12 bytes; what follows them is not
    // compared.
    const std::vector<uint8_t> first(port.begin(), port.begin() + 12);
    // Positions count pixels along 640-pixel rows, with 3 added to the row and 2 to the column.
    // The first byte packs the high bits of both, the next two hold the low bytes. Position 1000
    // is row 1 + 3 = 4 and column 360 + 2 = 362 (0x16A), giving 01 04 6A. Position 307199 is row
    // 482 (0x1E2) and column 641 (0x281), giving 1 * 8 + 2 = 0A, then E2 81.
    auto slot = [](uint32_t pos) {
        const uint32_t row = pos / 640 + 3, col = pos % 640 + 2;
        return std::vector<uint8_t>{uint8_t(((row >> 8) & 7) * 8 + ((col >> 8) & 7)),
                                    uint8_t(row & 0xFF), uint8_t(col & 0xFF)};
    };
    std::vector<uint8_t> expected;
    for (uint32_t pos : {1000u, 20000u, 150000u, 307199u}) {
        const std::vector<uint8_t> s = slot(pos);
        expected.insert(expected.end(), s.begin(), s.end());
    }
    EXPECT_EQ(first, expected);

    // The RUN sends the first transfers for a bus frame 10 ms ahead, and the
    // bus refuses a start frame more than 1024 frames behind it. At x200 those
    // 1024 frames are 5 ms of real time, which a busy machine can take from
    // the submitting thread; at x4 it would need a quarter of a second.
    platform::clock::ScopedSpeed streaming(4.0);
    // A high count is planted so that a restart is visible. The check is for less than 1000 and
    // not for zero, because frames may already have been counted when SetState returns.
    ctx_->PictureNumber = 1000;
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_LT(ctx_->PictureNumber, 1000u) << "RUN starts the count again";
    EXPECT_EQ(ctx_->CaptureRunning, 1);
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(ctx_->CaptureRunning, 0);
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
    EXPECT_EQ(ctx_->CaptureOpen, 0);
}

TEST_P(DriverHostTest, PropertiesAndCommandsThroughTheStreamClass)
{
    host::ControlValue value;
    // 11 is one above the maximum of 10 that the driver publishes for brightness.
    EXPECT_EQ(device_
                  ->SetVideoProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 11,
                                    KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL)
                  .status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(device_
                  ->SetVideoProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 7,
                                    KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL)
                  .status,
              STATUS_SUCCESS);
    ASSERT_EQ(device_->GetVideoProcAmp(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, &value).status,
              STATUS_SUCCESS);
    EXPECT_EQ(value.value, 7);
    EXPECT_EQ(device_->GetCameraControl(KSPROPERTY_CAMERACONTROL_PAN, &value).status,
              STATUS_NOT_FOUND)
        << "a disabled control is not published";

    // Quality: the installation's steps (100, 80, 60, 40 % at high speed;
    // 80, 60, 40 % at full speed).
    EXPECT_EQ(device_->SetQuality(6000).status, STATUS_SUCCESS);
    // 7000 lies between the steps 6000 and 8000. The request is refused, yet the step index is
    // expected to have moved to the one above.
    EXPECT_EQ(device_->SetQuality(7000).status, STATUS_INVALID_PARAMETER);
    const QualitySteps& steps = High() ? ctx_->HighSpeedSteps : ctx_->FullSpeedSteps;
    EXPECT_EQ(steps.Levels[steps.StepIndex], 8000) << "the step just above 7000";

    std::vector<LONGLONG> intervals;
    ASSERT_EQ(device_->GetFrameRates(0, 0, {640, 480}, &intervals).status, STATUS_SUCCESS);
    // Intervals are in units of 100 ns, so these are 10, 15 and 30 frames a second.
    EXPECT_EQ(intervals, (std::vector<LONGLONG>{1000000, 666666, 333333}));

    std::vector<uint8_t> identity(176, 0);
    ASSERT_EQ(device_->CustomCommand(KSPROPERTY_TYPE_GET, 60, identity).status, STATUS_SUCCESS);
    uint16_t vendor, product;
    // Copied out with memcpy because the byte vector holds no uint16_t objects to point at.
    std::memcpy(&vendor, identity.data() + 24, 2);
    std::memcpy(&product, identity.data() + 26, 2);
    EXPECT_EQ(vendor, 0x3E27);
    EXPECT_EQ(product, 0x7300);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(identity.data() + 28)),
              u"V7300 Camera");

    camera_->PressButton();
    std::vector<uint8_t> button(32, 0);
    ASSERT_EQ(device_->CustomCommand(KSPROPERTY_TYPE_GET, 32, button).status, STATUS_SUCCESS);
    // 11 is the answer for a press while no capture stream is open; no pin has been opened in this
    // test.
    EXPECT_EQ(button[24], 11);

    // The still picture item is published with the library's picture size;
    // without a running capture the answer comes at once, status 4.
    // (Its identifier part is as long as its value: the whole buffer goes as both.)
    std::vector<uint8_t> still(IMGLIB_IMAGE_BUFFER_SIZE + 40, 0xEE);
    const host::PropertyResult stillAnswer = device_->CustomCommand(KSPROPERTY_TYPE_GET, 34, still);
    EXPECT_EQ(stillAnswer.status, STATUS_SUCCESS);
    EXPECT_EQ(stillAnswer.bytesReturned, IMGLIB_IMAGE_BUFFER_SIZE + 40u);
    EXPECT_EQ(still[24], 4);
    // One byte less than the published size must fail; which error status comes back is left open.
    std::vector<uint8_t> shortStill(IMGLIB_IMAGE_BUFFER_SIZE + 39, 0);
    EXPECT_NE(device_->CustomCommand(KSPROPERTY_TYPE_GET, 34, shortStill).status, STATUS_SUCCESS);

    std::vector<uint8_t> batch(160, 0);
    // 33 entries are one more than the record's 32 address words, so the refusal has to come back
    // unchanged through the stream class too.
    batch[24] = 1, batch[26] = 0x13, batch[27] = 33, batch[28] = 1;
    EXPECT_EQ(device_->CustomCommand(KSPROPERTY_TYPE_SET, 54, batch).status,
              STATUS_INVALID_PARAMETER);
}

TEST_P(DriverHostTest, AnOpenPinKeepsItsSubformatAndSize)
{
    const host::DataRange* rgb = Find("RGB24", 640, 480);
    const host::DataRange* i420 = Find("I420", 640, 480);
    ASSERT_TRUE(rgb != nullptr && i420 != nullptr);
    // Opened at 333333, 30 frames a second, so that a change of the interval alone can be tried
    // later.
    host::VideoFormat open = host::VideoFormat::FromRange(*rgb->Video(), 333333);
    std::unique_ptr<host::Pin> pin;
    ASSERT_EQ(device_->OpenPin(0, open, {}, &pin), STATUS_SUCCESS);
    EXPECT_EQ(ctx_->FormatId, High() ? 28 : 19);
    ASSERT_EQ(ctx_->ServiceInterfacePresent, 1) << "the service interface was obtained";

    // Sends one format request to the open pin and returns its status. The request only points at
    // `copy`, so the buffer has to stay alive until Wait returns.
    auto send = [&](SRB_COMMAND command, const host::VideoFormat& format) {
        std::vector<uint8_t> copy = format.Bytes();
        auto request = pin->StreamClass().NewControlRequest(command);
        request->Srb()->CommandData.OpenFormat = reinterpret_cast<PKSDATAFORMAT>(copy.data());
        pin->StreamClass().SendControl(request);
        return request->Wait();
    };
    // RGB24 -> I420 would leave 921,600-byte pictures in 460,800-byte buffers.
    const host::VideoFormat other = host::VideoFormat::FromRange(*i420->Video(), 333333);
    EXPECT_EQ(send(SRB_PROPOSE_DATA_FORMAT, other), STATUS_NO_MATCH);
    EXPECT_EQ(send(SRB_SET_DATA_FORMAT, other), STATUS_NO_MATCH);
    // Neither refused request may have switched the open stream to the other format.
    EXPECT_EQ(ctx_->FormatId, High() ? 28 : 19);

    // The same picture at another frame interval is taken, and the class layer
    // is told of it.
    const host::VideoFormat slower = host::VideoFormat::FromRange(*rgb->Video(), 666666);
    EXPECT_EQ(send(SRB_PROPOSE_DATA_FORMAT, slower), STATUS_SUCCESS);
    EXPECT_EQ(send(SRB_SET_DATA_FORMAT, slower), STATUS_SUCCESS);
    EXPECT_EQ(ctx_->ChangedFormatWidth, 640);
    EXPECT_EQ(ctx_->ChangedFormatHeight, 480);
    EXPECT_EQ(send(SRB_GET_DATA_FORMAT, slower), STATUS_NOT_IMPLEMENTED);

    KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
    ASSERT_EQ(pin->DroppedFrames(&dropped).status, STATUS_SUCCESS);
    // 640 * 480 * 3 = 921600, the size of the RGB24 picture the pin still carries. The pin was
    // never run, so nothing can have been dropped.
    EXPECT_EQ(dropped.AverageFrameSize, 921600u);
    EXPECT_EQ(dropped.DropCount, 0);
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
}

TEST_P(DriverHostTest, PowerDownReportsD3AndPowerUpBringsTheDeviceUpAgain)
{
    // The bit is switched on first so that the check after power-down has something to see
    // cleared.
    ASSERT_EQ(WriteAsicRegister(ctx_, 0x8173, 0x20), STATUS_SUCCESS);  // Setting19 output on
    ASSERT_EQ(device_->SetPowerState(PowerDeviceD2), STATUS_SUCCESS);
    EXPECT_EQ(ctx_->DevicePowerState, PowerDeviceD3) << "every state below D0 counts as D3";
    EXPECT_EQ(ctx_->DspReady, 0);
    EXPECT_EQ(camera_->PeekRegister(0x8173) & 0x20, 0) << "Setting19 output off";
    EXPECT_EQ(ProductValue(u"DeviceStatus"), (std::vector<uint8_t>{1, 0, 0, 0}));

    // SetUp's start already read the EEPROM; clearing the trace leaves only the reads made by this
    // power-up to be counted.
    camera_->ClearTrace();
    ASSERT_EQ(device_->SetPowerState(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(ctx_->DevicePowerState, PowerDeviceD0);
    EXPECT_EQ(ctx_->DspReady, 1) << "brought up again";
    size_t eepromReads = 0;
    for (const emulator::TraceEntry& e : camera_->Trace()) {
        if (e.kind == emulator::TraceEntry::Kind::Vendor && e.setup.wValue == 0x12) ++eepromReads;
    }
    EXPECT_GT(eepromReads, 0u) << "the bring-up reads the EEPROM again";
}

INSTANTIATE_TEST_SUITE_P(Speeds, DriverHostTest,
                         ::testing::Values(usbsim::BusSpeed::High, usbsim::BusSpeed::Full),
                         [](const auto& info) {
                             // The returned text becomes part of the test name, where only
                             // letters, digits and underscores are accepted.
                             return info.param == usbsim::BusSpeed::High ? "High" : "Full";
                         });

}  // namespace
}  // namespace lumacap::test
