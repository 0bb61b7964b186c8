// The installation data: the registry file loads, its device-type values name
// setting texts and code images that exist, the texts keep CR LF and every
// section, and the code images are ones the camera runs.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "emulator/codeimage.h"
#include "platform/registry/registry.h"

namespace {

// Checks the shipped data files against the code that consumes them: the registry loader, the
// section names expected in the setting texts, and the emulator's own code image builder. The
// reader returns a file's raw bytes, in binary mode so that line ends arrive unconverted. A file
// that cannot be opened yields an empty string, which is why callers assert non-empty text first.
// Paths are relative, so the tests must run from the directory that holds data.
std::string Read(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(EmulatorData, RegistryFileLoads)
{
    // The registry is shared by the whole process, so it is emptied before the load and again
    // afterwards to keep entries from leaking into other tests.
    platform::registry::Clear();
    auto r = platform::registry::LoadRegFile("data/lumacap.reg");
    EXPECT_TRUE(r.ok) << r.message << " at line " << r.line;
    platform::registry::Clear();
}

TEST(EmulatorData, SettingTextsHaveEverySectionAndCrLf)
{
    std::vector<std::string> sections = {"DSP_INIT",    "LIB_DSP_INIT", "AC_LINK",      "AP_ON",
                                         "N_VGA",       "R_VGA",        "DAYLIGHT",     "TUNGSTEN",
                                         "FLUORESCENT", "AWB",          "LIB_INIT",     "AP_OFF",
                                         "LIB_UNINIT",  "SAVE_STATE",   "RESTORE_STATE"};
    for (const char* f : {"DISABLE_", "50HZ_", "60HZ_"})
        for (const char* s : {"HS", "FS"}) sections.push_back(std::string("VGA_FLICKER_") + f + s);
    // Gives 11 names per word, from CONTRAST0 to CONTRAST100. The search below includes the
    // brackets, so [CONTRAST10] is not satisfied by [CONTRAST100].
    for (const char* w : {"CONTRAST", "BRIGHTNESS", "SATURATION", "SHARPNESS"})
        for (int v = 0; v <= 100; v += 10) sections.push_back(w + std::to_string(v));
    for (const char* name : {"data/S10H1201.csr", "data/S10F1201.csr"}) {
        std::string text = Read(name);
        ASSERT_FALSE(text.empty()) << name;
        for (const auto& s : sections)
            EXPECT_NE(text.find("[" + s + "]"), std::string::npos) << name << " " << s;
        for (size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') {
                // The i > 0 test keeps a line feed at the very start from reading before the text.
                ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << name << " offset " << i;
            }
        // The loop above passes a text with no line feed at all, so at least one CR LF is demanded
        // separately.
        EXPECT_NE(text.find("\r\n"), std::string::npos);
    }
}

TEST(EmulatorData, CodeImagesAreValid)
{
    for (const char* name : {"data/C10H1201.bin", "data/C10F1201.bin"}) {
        std::string image = Read(name);
        ASSERT_FALSE(image.empty()) << name;
        EXPECT_TRUE(
            emulator::CodeImageValid(reinterpret_cast<const uint8_t*>(image.data()), image.size()))
            << name;
        // The file name selects the variant: C10H asks the builder for true, C10F for false. The
        // file must then equal the built image byte for byte, so a change to the builder also
        // needs the data files regenerated.
        auto expected =
            emulator::StandardCodeImage(std::string(name).find("C10H") != std::string::npos);
        EXPECT_TRUE(image == std::string(expected.begin(), expected.end())) << name;
    }
}

}  // namespace
