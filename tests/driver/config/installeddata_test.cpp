// The installation data as shipped: data/lumacap.reg loads, its descriptions
// read back as installed, its setting texts and code images load at both bus
// speeds without a single rejected line, the bring-up downloads a code image
// the emulated camera starts, and the start-up sections leave the camera's
// registers as those sections say (worked out here from the text itself).
#include <map>
#include <sstream>

#include "tests/driver/config/configbench.h"
#include "tests/system/systemrig.h"

namespace configtest {
namespace {

// Each test runs once per bus speed. The constructor only installs the registry data and files and
// probes the speed; every test calls RunConfigurationBringUp itself, so it can look at the camera
// before and after.
class InstalledDataTest : public ::testing::TestWithParam<usbsim::BusSpeed> {
protected:
    InstalledDataTest() : rig_(systemtest::CameraAt(GetParam())), store_(rig_.host.LowerDevice())
    {
        auto r = platform::registry::LoadRegFile("data/lumacap.reg");
        // This is an EXPECT because googletest's ASSERT macros cannot be used in a constructor. A
        // failed load is reported, and the set-up goes on.
        EXPECT_TRUE(r.ok) << r.message << " line " << r.line;
        ctx_ = rig_.ctx;
        ctx_->LowerDevice = rig_.host.LowerDevice();
        // The files of both speeds are put in place whatever the parameter is. A bring-up that
        // built the wrong name would therefore load a real but different file, and the text
        // comparison in the first test would show it.
        for (const char* f : {"S10H1201.csr", "S10F1201.csr"})
            root_.Text(f, ReadFile(std::string("data/") + f));
        for (const char* f : {"C10H1201.bin", "C10F1201.bin"})
            root_.Code(f, ReadFile(std::string("data/") + f));
        // The probe goes through LowerDevice, so the context must have it by now. The trace is
        // cleared afterwards, so that the tests start without whatever the probe sent.
        CameraDeviceType.BusSpeed = ProbeBusSpeed(ctx_);
        rig_.camera.ClearTrace();
    }
    bool High() const { return GetParam() == usbsim::BusSpeed::High; }

    platform::clock::ScopedSpeed fast_{1000.0};
    // Members are built in declaration order, and store_ takes its device from rig_.host. Moving
    // rig_ below store_ would hand over a device from an object that does not exist yet.
    systemtest::CameraRig rig_;
    StoreScope store_;
    SystemRoot root_;
    MinidriverContext* ctx_ = nullptr;
};

TEST_P(InstalledDataTest, BringUpLoadsEverythingAndStartsTheCodeImage)
{
    EXPECT_EQ(CameraDeviceType.BusSpeed, High() ? 2u : 1u);
    // Without this precondition, the later check that the firmware runs would prove nothing about
    // the download.
    ASSERT_FALSE(rig_.camera.FirmwareRunning());
    RunConfigurationBringUp(ctx_);

    EXPECT_EQ(CameraDeviceType.CamSensorVendor, 1u);
    EXPECT_EQ(CameraDeviceType.CamMajorType, 2u);
    EXPECT_EQ(CameraDeviceType.SnapshotPos, 1u);
    ASSERT_NE(CameraSettingFiles.CodeImage, nullptr);
    ASSERT_NE(CameraSettingFiles.Text, nullptr);
    EXPECT_GT(CameraSettingFiles.SectionCount, 60);
    const std::string expectedText = ReadFile(High() ? "data/S10H1201.csr" : "data/S10F1201.csr");
    EXPECT_EQ(std::string(CameraSettingFiles.Text, CameraSettingFiles.TextSize), expectedText);
    EXPECT_TRUE(rig_.camera.FirmwareRunning()) << "the downloaded image was accepted and started";
    EXPECT_EQ(ctx_->Eeprom.Valid, 1);
    EXPECT_EQ(ctx_->Eeprom.AudioLink, 1);
    EXPECT_GT(ctx_->Defects.Count, 0u);

    // A second bring-up finds the firmware running and sends no image.
    rig_.camera.ClearTrace();
    // The trace had to be emptied first, because the first bring-up's own image requests would
    // otherwise fail the loop below.
    RunConfigurationBringUp(ctx_);
    for (const auto& t : rig_.camera.Trace())
        EXPECT_NE(t.setup.wValue, 0x15) << "image sent although the firmware runs";

    // The installed descriptions read back as installed.
    LoadControlDescriptions(ctx_);
    LoadQualitySteps(ctx_);
    LoadFrameRateDescriptions(ctx_);
    EXPECT_EQ(ctx_->ProcAmpControls[0].Enable, 1);
    EXPECT_EQ(ctx_->ProcAmpControls[0].MaxVal, 10);
    EXPECT_EQ(HighSpeedFrameRates[0].DimenX, 640u);
    EXPECT_EQ(HighSpeedFrameRates[0].RateCount, 3u);
    EXPECT_EQ(FullSpeedFrameRates[0].RateIndex, 1u);
    EXPECT_GE(ctx_->HighSpeedSteps.StepCount, 1);
}

TEST_P(InstalledDataTest, EverySectionLineIsAcceptedByTheCamera)
{
    RunConfigurationBringUp(ctx_);
    ASSERT_NE(CameraSettingFiles.Sections, nullptr);
    size_t lines = 0;
    for (LONG i = 0; i < CameraSettingFiles.SectionCount; ++i) {
        const SectionEntry& s = CameraSettingFiles.Sections[i];
        // The cursor points into this copy, so it has to live until the inner loop is done.
        const std::string body(s.Body, s.Length);
        SettingCursor cursor = {.Next = body.data(), .End = body.data() + body.size()};
        SettingLine line;
        while (ReadSettingLine(&cursor, &line)) {
            ++lines;
            // An empty keyword is how ReadSettingLine reports a line with a token too long for its
            // slot.
            EXPECT_NE(line.Keyword[0], 0) << s.Name;
            // Lines are executed one by one rather than through ApplySection, which skips a
            // refused line and still returns success, and so would hide the very thing looked for
            // here.
            EXPECT_EQ(ExecuteSettingLine(ctx_, &line), STATUS_SUCCESS)
                << s.Name << ": " << line.Keyword << " " << line.Operands[0] << " "
                << line.Operands[1] << " " << line.Operands[2];
        }
    }
    // Every command line of the file was read: count them from the text.
    const std::string text = ReadFile(High() ? "data/S10H1201.csr" : "data/S10F1201.csr");
    // Text ahead of the first bracket belongs to no section, so it is left out of the count as
    // well.
    std::istringstream all(text.substr(text.find('[')));
    size_t commands = 0;
    for (std::string l; std::getline(all, l);) {
        // getline splits at LF and leaves the CR of a CR LF pair on the line. CR is therefore
        // among the skipped characters, and a blank line does not count as a command.
        const size_t first = l.find_first_not_of(" \t\r");
        if (first != std::string::npos && l[first] != ';' && l[first] != '/' && l[first] != '[')
            ++commands;
    }
    // The two counts split lines differently: the reader ends a line at CR, this loop at LF. Two
    // commands separated by a lone LF would count as two here but as one above, so such a slip in
    // the data shows up.
    EXPECT_EQ(lines, commands);
    // Guards against the equality holding merely because both counts are zero or tiny.
    EXPECT_GT(commands, 80u);
}

// The registers a section sets, worked out from its text: R sets, O and A
// combine with what the camera held before, I and IW set sensor registers.
struct Expected {
    // Keyed by register, so a later write replaces an earlier one and what remains is the final
    // value.
    std::map<uint16_t, uint8_t> asic;
    std::map<uint8_t, uint16_t> sensor;
};

uint32_t Hex(const std::string& t)
{
    // The first two characters are dropped unchecked as the 0x prefix, so "0x0180" gives 0x180. A
    // token without hexadecimal digits after them makes stoul throw.
    return uint32_t(std::stoul(t.substr(2), nullptr, 16));
}

void Predict(const std::string& text, const std::string& section, systemtest::CameraRig& rig,
             Expected& out)
{
    // A failed ASSERT here leaves Predict but not the test that called it. The first section of
    // the name is taken, as ApplySection does.
    const size_t at = text.find("[" + section + "]");
    ASSERT_NE(at, std::string::npos) << section;
    const size_t start = at + section.size() + 2;
    // The body ends at the next bracket. For the last section find gives npos, and the oversized
    // length makes substr run to the end of the text.
    const std::string body = text.substr(start, text.find('[', start) - start);
    std::istringstream lines(body);
    std::string l;
    while (std::getline(lines, l)) {
        l = l.substr(0, l.find(';'));
        std::istringstream words(l);
        std::string k, a, b, c;
        words >> k >> a >> b >> c;
        auto address = [&](const std::string& name) {
            auto v = DeviceValue("SensorSetting", name);
            EXPECT_TRUE(v) << name;
            // The stored bytes are low byte first: 40 81 becomes 0x8140.
            return uint16_t(v ? v->data[0] | (v->data[1] << 8) : 0);
        };
        auto current = [&](uint16_t r) {
            // A value predicted earlier wins over the camera's present one, so O and A chain
            // correctly across lines and sections. The camera is peeked at live, which is why
            // Predict must run before the sections are applied.
            return out.asic.count(r) ? out.asic[r] : rig.camera.PeekRegister(r);
        };
        if (k == "R") out.asic[address(a)] = uint8_t(Hex(b));
        // With 0x21 held, O 0x04 predicts 0x25, and A 0xF0 on the next line predicts 0x20.
        if (k == "O") out.asic[address(a)] = uint8_t(current(address(a)) | Hex(b));
        if (k == "A") out.asic[address(a)] = uint8_t(current(address(a)) & Hex(b));
        if (k == "I") out.sensor[uint8_t(Hex(b))] = uint8_t(Hex(c));
        if (k == "IW") out.sensor[uint8_t(Hex(b))] = uint16_t(Hex(c));
    }
}

TEST_P(InstalledDataTest, StartUpSectionsLeaveTheRegistersTheySet)
{
    // The prediction starts from the register values the bring-up leaves behind, so this has to
    // come first.
    RunConfigurationBringUp(ctx_);
    const std::string text = ReadFile(High() ? "data/S10H1201.csr" : "data/S10F1201.csr");
    Expected expected;
    for (const char* section : {"DSP_INIT", "LIB_DSP_INIT", "AC_LINK"})
        Predict(text, section, rig_, expected);
    ASSERT_FALSE(expected.asic.empty());

    for (const char* section : {"DSP_INIT", "LIB_DSP_INIT", "AC_LINK"})
        EXPECT_EQ(ApplySection(ctx_, section), STATUS_SUCCESS) << section;
    for (const auto& [reg, value] : expected.asic)
        EXPECT_EQ(rig_.camera.PeekRegister(reg), value) << "ASIC register 0x" << std::hex << reg;
    for (const auto& [reg, value] : expected.sensor)
        EXPECT_EQ(rig_.camera.PeekSensorRegister(reg), value)
            << "sensor register 0x" << std::hex << int(reg);

    // And the capture-start sections for this speed's format and the
    // installed control values.
    LoadControlDescriptions(ctx_);
    // A fresh prediction, based on the registers as the start-up sections have just left them.
    Expected capture;
    // Format 27 selects R_VGA and format 18 selects N_VGA, both at resolution 0.
    const char* size = SelectSizeSection(High() ? 27 : 18, 0);
    ASSERT_NE(size, nullptr);
    for (const char* section : {"AP_ON", size}) Predict(text, section, rig_, capture);
    const BOOLEAN high = High() ? TRUE : FALSE;
    // The order must match the one ApplyPictureSettingSections uses: flicker, white balance,
    // contrast, brightness, saturation, sharpness. Where two sections touch one register, a
    // different order could predict a different value.
    const char* picture[] = {
        SelectFlickerSection(ctx_->CustomControls[1].CurVal, high),
        SelectWhiteBalanceSection(ctx_->CustomControls[0].CurVal),
        SelectLevelSection(PictureLevelContrast, ctx_->ProcAmpControls[1].CurVal),
        SelectLevelSection(PictureLevelBrightness, ctx_->ProcAmpControls[0].CurVal),
        SelectLevelSection(PictureLevelSaturation, ctx_->ProcAmpControls[3].CurVal),
        SelectLevelSection(PictureLevelSharpness, ctx_->ProcAmpControls[4].CurVal),
    };
    for (const char* section : picture) Predict(text, section, rig_, capture);
    EXPECT_EQ(ApplySection(ctx_, "AP_ON"), STATUS_SUCCESS);
    EXPECT_EQ(ApplySection(ctx_, size), STATUS_SUCCESS);
    EXPECT_EQ(ApplyPictureSettingSections(ctx_, high), STATUS_SUCCESS);
    for (const auto& [reg, value] : capture.asic)
        EXPECT_EQ(rig_.camera.PeekRegister(reg), value) << "ASIC register 0x" << std::hex << reg;
    for (const auto& [reg, value] : capture.sensor)
        EXPECT_EQ(rig_.camera.PeekSensorRegister(reg), value)
            << "sensor register 0x" << std::hex << int(reg);
}

INSTANTIATE_TEST_SUITE_P(BothSpeeds, InstalledDataTest,
                         ::testing::Values(usbsim::BusSpeed::High, usbsim::BusSpeed::Full),
                         [](const auto& info) {
                             return info.param == usbsim::BusSpeed::High ? "High" : "Full";
                         });

}  // namespace
}  // namespace configtest
