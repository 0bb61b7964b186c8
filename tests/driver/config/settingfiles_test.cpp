// The setting files: names from the device type digits, loading from the
// system folders, missing and corrupt files leaving the device usable, the
// code image's bounds, and the sections chosen at capture start.
#include "tests/driver/config/configbench.h"

namespace configtest {
namespace {

// Keeps the low byte of each 16-bit unit, which is enough for the plain ASCII paths here. The path
// must end in a zero unit, since nothing else stops the loop.
std::string Narrow(const WCHAR* path)
{
    std::string out;
    for (; *path != 0; ++path) out += char(*path);
    return out;
}

TEST(SettingPaths, NamesComeFromTheDigitsAndTheBusSpeed)
{
    struct Case {
        DeviceTypeInfo type;
        const char* code;
        const char* text;
    };
    // Four fields become one hexadecimal digit each, as 1, 2, 0, 1 give 1201. In the last case 10
    // and 15 give A and F, while 16 and 0xFFFFFFFF are out of range and give 0; masking would have
    // turned the latter into F. A bus speed of 0 selects the F name, like full speed.
    const Case cases[] = {
        {{1, 2, 0, 1, 1, BUS_SPEED_HIGH},
         "\\SystemRoot\\system32\\drivers\\C10H1201.bin",
         "\\SystemRoot\\System\\S10H1201.csr"},
        {{1, 2, 0, 1, 1, BUS_SPEED_FULL},
         "\\SystemRoot\\system32\\drivers\\C10F1201.bin",
         "\\SystemRoot\\System\\S10F1201.csr"},
        {{10, 15, 16, 0xFFFFFFFF, 1, 0},
         "\\SystemRoot\\system32\\drivers\\C10FAF00.bin",
         "\\SystemRoot\\System\\S10FAF00.csr"},
    };
    for (const Case& c : cases) {
        // Both fields are filled with a nonzero pattern, so that leftovers of a longer earlier
        // path would be seen.
        std::memset(CameraSettingFiles.CodePath, 0x41, sizeof(CameraSettingFiles.CodePath));
        std::memset(CameraSettingFiles.TextPath, 0x41, sizeof(CameraSettingFiles.TextPath));
        BuildSettingPaths(&c.type);
        EXPECT_EQ(Narrow(CameraSettingFiles.CodePath), c.code);
        EXPECT_EQ(Narrow(CameraSettingFiles.TextPath), c.text);
        // The expected path is plain ASCII, so its length in bytes is also its length in 16-bit
        // units.
        const size_t used = std::strlen(c.text);
        for (size_t i = used; i < SETTING_PATH_UNITS; ++i)
            ASSERT_EQ(CameraSettingFiles.TextPath[i], 0) << "whole field cleared, unit " << i;
    }
    // The record is global, so the paths built here are wiped before another test uses it.
    ClearSettingFiles();
}

// Starts with the paths for C10H1201.bin and S10H1201.csr built, but with no file present. Each
// test puts in place what it needs and then calls LoadSettingFiles. REG is a register name that
// resolves to 0x8000.
class SettingFilesTest : public ConfigTest {
protected:
    SettingFilesTest()
    {
        CameraDeviceType = {1, 2, 0, 1, 1, BUS_SPEED_HIGH};
        BuildSettingPaths(&CameraDeviceType);
        SetDeviceDword("SensorSetting", "REG", 0x8000);
    }
    SystemRoot root_;
};

TEST_F(SettingFilesTest, MissingFilesLeaveEverySectionWithoutEffectAndLoadLater)
{
    root_.Text("S10H1201.csr", CrLf({"[DSP_INIT]", "R REG 0x11"}));
    // The text is there, yet the load stops at the missing image, and the next checks show that
    // nothing was kept.
    EXPECT_EQ(LoadSettingFiles(), STATUS_OBJECT_NAME_NOT_FOUND) << "no code image";
    EXPECT_EQ(CameraSettingFiles.CodeImage, nullptr);
    EXPECT_EQ(CameraSettingFiles.Text, nullptr) << "the text is tried only after the code image";
    EXPECT_EQ(ApplySection(ctx_, "DSP_INIT"), STATUS_SUCCESS);
    EXPECT_TRUE(bench_.model.Log().empty());

    // Now the situation is turned round: the image is present and the text is gone.
    std::filesystem::remove(root_.Path() / "System" / "S10H1201.csr");
    root_.Code("C10H1201.bin", "first");
    EXPECT_EQ(LoadSettingFiles(), STATUS_OBJECT_NAME_NOT_FOUND) << "no setting text";
    ASSERT_NE(CameraSettingFiles.CodeImage, nullptr);
    // Six bytes are compared for an image of five, which also checks the zero byte behind it.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(CameraSettingFiles.CodeImage), 6),
              std::string("first\0", 6));
    EXPECT_EQ(ApplySection(ctx_, "DSP_INIT"), STATUS_SUCCESS);
    EXPECT_TRUE(bench_.model.Log().empty());

    // The next bring-up loads what is still missing and keeps what it has.
    root_.Code("C10H1201.bin", "second");
    root_.Text("s10h1201.CSR", CrLf({"[DSP_INIT]", "R REG 0x11"}));
    EXPECT_EQ(LoadSettingFiles(), STATUS_SUCCESS) << "names match case-blind";
    // "first" has 5 bytes and "second" has 6, so a size of 5 shows that the image already held was
    // not read again.
    EXPECT_EQ(CameraSettingFiles.CodeSize, 5u);
    EXPECT_EQ(CameraSettingFiles.SectionCount, 1);
    EXPECT_EQ(CameraSettingFiles.Text[CameraSettingFiles.TextSize], 0) << "followed by a zero byte";
    EXPECT_EQ(ApplySection(ctx_, "DSP_INIT"), STATUS_SUCCESS);
    EXPECT_EQ(bench_.model.Asic(0x8000), 0x11);

    FreeSettingFiles();
    EXPECT_EQ(CameraSettingFiles.CodeImage, nullptr);
    EXPECT_EQ(CameraSettingFiles.Sections, nullptr);
    EXPECT_EQ(CameraSettingFiles.SectionCount, 0);
}

TEST_F(SettingFilesTest, CorruptOrEmptyTextsLeaveTheDeviceUsable)
{
    root_.Code("C10H1201.bin", "code");
    std::string garbage;
    // A fixed pattern instead of random data, so a failure can be repeated. The factor is odd, so
    // every 256 steps pass through each byte value once, brackets, line ends and zeros included.
    for (int i = 0; i < 4096; ++i) garbage += char((i * 7919) & 0xFF);
    for (const std::string& text :
         {garbage, std::string(), std::string("[DSP_INIT"), std::string(5000, '[')}) {
        // LoadSettingFiles keeps what it already holds, so without this the second text would not
        // be read at all.
        FreeSettingFiles();
        root_.Text("S10H1201.csr", text);
        // Unreadable content is no load error. It merely yields few sections or none, as with 5000
        // opening brackets that have no closing one.
        EXPECT_EQ(LoadSettingFiles(), STATUS_SUCCESS);
        bench_.model.ClearLog();
        for (const char* name : {"DSP_INIT", "LIB_DSP_INIT", "AP_ON"})
            EXPECT_TRUE(NT_SUCCESS(ApplySection(ctx_, name)));
        // Should the garbage happen to form a command, it may cause no more than a register write
        // (0x13), a register read (0x14) or a sensor write (0x17).
        for (const auto& a : bench_.model.Log())
            EXPECT_TRUE(a.wValue == 0x13 || a.wValue == 0x14 || a.wValue == 0x17);
    }
}

TEST_F(SettingFilesTest, SectionIndexAllocationFailureLeavesNoIndex)
{
    root_.Code("C10H1201.bin", "code");
    root_.Text("S10H1201.csr", CrLf({"[A]", "[B]"}));
    // The last two arguments are how many allocations fail and how many succeed first.
    platform::pool::FailNextAllocations(LUMACAP_POOL_TAG, 1, 2);  // code, text, then the index
    EXPECT_EQ(LoadSettingFiles(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(CameraSettingFiles.SectionCount, 0);
    // Count and pointer have to agree: a count left above zero with no index would send a section
    // lookup through a null pointer.
    EXPECT_EQ(CameraSettingFiles.Sections, nullptr);
    // The failure must not stick, so the next attempt builds the index and finds both sections.
    EXPECT_EQ(LoadSettingFiles(), STATUS_SUCCESS);
    EXPECT_EQ(CameraSettingFiles.SectionCount, 2);
}

TEST_F(SettingFilesTest, CodeImageIsReadOnlyFromItsSystemFolderAndWithinItsBound)
{
    root_.Text("S10H1201.csr", CrLf({"[A]"}));
    // The file lies beside the system root, not in it. The process id in its name keeps test runs
    // going on at the same time from sharing it.
    const std::string outside =
        (root_.Path().parent_path() / ("lumacap-outside-" + std::to_string(::getpid()))).string();
    // The stream is a temporary, so the file is closed, and its content written, by the end of
    // this statement.
    std::ofstream(outside, std::ios::binary) << "outside";

    struct Case {
        const char* what;
        std::function<void()> prepare;
        NTSTATUS status;
    };
    const auto codeFile = root_.Path() / "system32" / "drivers" / "C10H1201.bin";
    // Replaces the path BuildSettingPaths made. The length is doubled because each unit takes two
    // bytes, and the terminating zero comes from clearing the field first.
    const auto path = [](const std::u16string& p) {
        std::memset(CameraSettingFiles.CodePath, 0, sizeof(CameraSettingFiles.CodePath));
        std::memcpy(CameraSettingFiles.CodePath, p.data(), p.size() * 2);
    };
    const Case cases[] = {
        {"65,536 bytes are accepted", [&] { root_.Code("C10H1201.bin", std::string(65536, 'c')); },
         STATUS_SUCCESS},
        {"65,537 bytes are refused", [&] { root_.Code("C10H1201.bin", std::string(65537, 'c')); },
         STATUS_FILE_TOO_LARGE},
        {"a folder is refused", [&] { std::filesystem::create_directory(codeFile); },
         STATUS_FILE_IS_A_DIRECTORY},
        {"a link out of the system root is refused",
         [&] { std::filesystem::create_symlink(outside, codeFile); }, STATUS_OBJECT_PATH_NOT_FOUND},
        {"a dot-dot component is refused",
         [&] {
             // The file does exist, so the refusal below must come from the form of the path and
             // not from a missing file.
             root_.Code("C10H1201.bin", "c");
             path(u"\\SystemRoot\\system32\\drivers\\..\\drivers\\C10H1201.bin");
         },
         STATUS_OBJECT_NAME_INVALID},
        {"a device path is refused",
         [&] {
             root_.Code("C10H1201.bin", "c");
             path(u"\\??\\C:\\Windows\\system32\\drivers\\C10H1201.bin");
         },
         STATUS_OBJECT_NAME_INVALID},
    };
    for (const Case& c : cases) {
        FreeSettingFiles();
        // The order matters: the normal paths are rebuilt before prepare() runs, so a case that
        // sets its own path keeps it, and the next case starts from the normal one again.
        BuildSettingPaths(&CameraDeviceType);
        // remove_all also handles the case that left a folder here. For the symbolic link it
        // removes the link itself and not the file it points to.
        std::filesystem::remove_all(codeFile);
        c.prepare();
        EXPECT_EQ(LoadSettingFiles(), c.status) << c.what;
        EXPECT_EQ(CameraSettingFiles.CodeImage != nullptr, NT_SUCCESS(c.status)) << c.what;
        // The text file is present in every case. It still follows the image's status, because it
        // is tried only after the image has loaded.
        EXPECT_EQ(CameraSettingFiles.Text != nullptr, NT_SUCCESS(c.status)) << c.what;
    }
    std::filesystem::remove(outside);

    // An image larger than the chunk offsets address is never sent, however
    // the record came to hold it.
    std::vector<UCHAR> big(65537, 0xC0);
    // A record filled by hand goes round the size check of the load, leaving DownloadCodeImage to
    // enforce the bound. Offsets 0 to 65535 cover 65,536 bytes, and this image has one more.
    SettingFiles files = {};
    files.CodeImage = big.data();
    files.CodeSize = ULONG(big.size());
    bench_.model.ClearLog();
    EXPECT_EQ(DownloadCodeImage(ctx_, &files), STATUS_FILE_TOO_LARGE);
    // The size is checked ahead of the first request, so the camera does not receive part of an
    // image.
    EXPECT_TRUE(bench_.model.Log().empty());
}

// ---------------------------------------------------------------------------
// Sections chosen at capture start
// ---------------------------------------------------------------------------

TEST(SectionChoice, SizeFlickerWhiteBalanceAndLevels)
{
    struct Size {
        ULONG format, resolution;
        const char* section;  // null: none
    };
    // Format and resolution decide together. Format 18 gives N_VGA at resolution 0 but nothing at
    // 5, and resolution 9 gives R_VGA with format 29 but nothing with 28.
    const Size sizes[] = {
        {18, 0, "N_VGA"}, {20, 4, "N_VGA"},  {19, 7, "N_VGA"}, {18, 10, "N_VGA"}, {18, 5, nullptr},
        {18, 8, nullptr}, {27, 0, "R_VGA"},  {31, 8, "R_VGA"}, {30, 10, "R_VGA"}, {28, 9, nullptr},
        {29, 9, "R_VGA"}, {29, 11, nullptr}, {21, 0, nullptr}, {26, 0, nullptr},
    };
    for (const Size& s : sizes) {
        PCSTR got = SelectSizeSection(s.format, s.resolution);
        // A null result is turned into "none" first, since a std::string cannot be built from a
        // null pointer.
        EXPECT_EQ(got ? std::string(got) : "none", s.section ? s.section : "none")
            << s.format << "/" << s.resolution;
    }

    struct Flicker {
        LONG value;
        BOOLEAN high;
        const char* section;
    };
    // The low byte of the value decides, so 0x100 counts as 0 and 0x101 as 1. A value such as 7,
    // which has no section of its own, takes the 60 Hz one. The flag picks the HS or FS ending.
    const Flicker flickers[] = {
        {0, TRUE, "VGA_FLICKER_DISABLE_HS"},      {1, TRUE, "VGA_FLICKER_50HZ_HS"},
        {2, TRUE, "VGA_FLICKER_60HZ_HS"},         {7, FALSE, "VGA_FLICKER_60HZ_FS"},
        {0x100, FALSE, "VGA_FLICKER_DISABLE_FS"}, {0x101, FALSE, "VGA_FLICKER_50HZ_FS"},
    };
    for (const Flicker& f : flickers)
        EXPECT_STREQ(SelectFlickerSection(f.value, f.high), f.section) << f.value;

    // Again the low byte counts: 0x101 is 1, daylight, and -1 is 255. Values without a preset fall
    // back to AWB.
    const std::pair<LONG, const char*> balances[] = {
        {0, "AWB"}, {1, "DAYLIGHT"}, {2, "TUNGSTEN"}, {3, "FLUORESCENT"},
        {4, "AWB"}, {255, "AWB"},    {-1, "AWB"},     {0x101, "DAYLIGHT"},
    };
    for (const auto& [value, section] : balances)
        EXPECT_STREQ(SelectWhiteBalanceSection(value), section) << value;

    // The level times ten ends the name, so 4 gives BRIGHTNESS40. Outside 0 to 10 the middle level
    // 50 is used: 11 does this directly, -1 through its low byte 255. 0x103 has the low byte 3 and
    // gives 30.
    const std::pair<LONG, const char*> levels[] = {
        {0, "BRIGHTNESS0"},   {1, "BRIGHTNESS10"},  {4, "BRIGHTNESS40"},
        {5, "BRIGHTNESS50"},  {6, "BRIGHTNESS60"},  {10, "BRIGHTNESS100"},
        {11, "BRIGHTNESS50"}, {-1, "BRIGHTNESS50"}, {0x103, "BRIGHTNESS30"},
    };
    for (const auto& [value, section] : levels)
        EXPECT_STREQ(SelectLevelSection(PictureLevelBrightness, value), section) << value;
    EXPECT_STREQ(SelectLevelSection(PictureLevelContrast, 9), "CONTRAST90");
    EXPECT_STREQ(SelectLevelSection(PictureLevelSaturation, 0), "SATURATION0");
    EXPECT_STREQ(SelectLevelSection(PictureLevelSharpness, 20), "SHARPNESS50");
}

TEST_F(SettingFilesTest, PictureSectionsRunInTheirOrderFromTheControls)
{
    root_.Code("C10H1201.bin", "code");
    // Every section writes a different number to the same register, so the list of written values
    // shows which sections ran and in what order. The FS flicker section writes 1, which must not
    // turn up in a high-speed run.
    root_.Text("S10H1201.csr",
               CrLf({"[VGA_FLICKER_50HZ_FS]", "R REG 0x01", "[VGA_FLICKER_50HZ_HS]", "R REG 0x02",
                     "[TUNGSTEN]", "R REG 0x03", "[CONTRAST70]", "R REG 0x04", "[BRIGHTNESS50]",
                     "R REG 0x05", "[SATURATION0]", "R REG 0x06", "[SHARPNESS100]", "R REG 0x07"}));
    ASSERT_EQ(LoadSettingFiles(), STATUS_SUCCESS);
    ctx_->CustomControls[1].CurVal = 1;    // 50 Hz
    ctx_->CustomControls[0].CurVal = 2;    // tungsten
    ctx_->ProcAmpControls[1].CurVal = 7;   // contrast
    ctx_->ProcAmpControls[0].CurVal = 5;   // brightness
    ctx_->ProcAmpControls[3].CurVal = 0;   // saturation
    ctx_->ProcAmpControls[4].CurVal = 10;  // sharpness
    bench_.model.ClearLog();
    EXPECT_EQ(ApplyPictureSettingSections(ctx_, TRUE), STATUS_SUCCESS);
    std::vector<uint8_t> written;
    // 0x13 is the register write request, and its first data byte is the number that identifies
    // the section.
    for (const auto& a : Requests(0x13)) written.push_back(a.data[0]);
    EXPECT_EQ(written, (std::vector<uint8_t>{2, 3, 4, 5, 6, 7}));
}

}  // namespace
}  // namespace configtest
