// Saving to a file: a save interrupted at any point, by a failing step or by
// a simulated crash, leaves the complete old file or the complete new one.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "registry_fixture.h"

namespace {

using namespace regtest;
using platform::registry::testing::SaveFault;
using platform::registry::testing::SaveFaultMode;
using platform::registry::testing::SaveFaultPoint;
namespace fs = std::filesystem;

// Injects faults into file saves and then reads the target back to see which version survived. The
// fixture gives each test a private folder, so whatever else appears there must come from the
// save. The main test goes through each interruption point in both fault modes, restoring the old
// file on disk before each round. A second test covers the ordinary round trip, file permissions
// and paths that do not exist.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class RegistrySaveTest : public RegistryTest {
protected:
    void SetUp() override
    {
        RegistryTest::SetUp();
        // Process id and test name keep test processes running side by side out of each other's
        // folders.
        folder_ = fs::temp_directory_path() /
                  ("lc-regsave-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        path_ = folder_ / "state.reg";
    }
    void TearDown() override
    {
        // The fault setting outlives the fixture object, so it is reset here to keep it from
        // reaching the next test.
        platform::registry::testing::SetSaveFault(SaveFault{});
        fs::remove_all(folder_);
        RegistryTest::TearDown();
    }

    // Files of the folder other than the store itself.
    std::vector<std::string> Leftovers() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            if (entry.path() != path_) names.push_back(entry.path().filename().string());
        }
        return names;
    }

    fs::path folder_;
    fs::path path_;
};

TEST_F(RegistrySaveTest, InterruptedSaveLeavesTheOldOrTheNewFileNeverAMix)
{
    Load(
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DidOda\\V7300]\n\"DeviceStatus\"=dword:00000001\n");
    ASSERT_TRUE(platform::registry::SaveRegFile(path_.string()).ok);
    const std::string oldText = ReadFile(path_);
    Load(
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DidOda\\V7300]\n\"DeviceStatus\"=dword:00000000\n"
        "\"FirmwareVersion\"=hex:01,02,03,04\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\Driver]\n\"BusSpeed\"=dword:00000002\n");
    const std::string newText = SavedText();
    // If both texts were equal, the comparisons below could not tell the old file from the new
    // one.
    ASSERT_NE(oldText, newText);

    struct Interruption {
        SaveFaultPoint point;
        size_t afterBytes;
    };
    std::vector<Interruption> interruptions;
    // The upper bound is included: at n equal to the size, all bytes are written but the save
    // still stops before its later steps.
    for (size_t n = 0; n <= newText.size(); ++n)
        interruptions.push_back({SaveFaultPoint::Write, n});
    interruptions.push_back({SaveFaultPoint::BeforeSync, 0});
    interruptions.push_back({SaveFaultPoint::BeforeRename, 0});
    interruptions.push_back({SaveFaultPoint::AfterRename, 0});

    for (SaveFaultMode mode : {SaveFaultMode::Fail, SaveFaultMode::Crash}) {
        for (const Interruption& at : interruptions) {
            SCOPED_TRACE(testing::Message()
                         << (mode == SaveFaultMode::Crash ? "crash" : "failure") << " at point "
                         << int(at.point) << " after " << at.afterBytes << " bytes");
            // Each round starts from the old file on disk.
            std::ofstream(path_, std::ios::binary | std::ios::trunc) << oldText;
            platform::registry::testing::SetSaveFault(SaveFault{at.point, mode, at.afterBytes});
            platform::registry::Result result = platform::registry::SaveRegFile(path_.string());
            // Disarmed before any check, so a fatal failure below cannot leave the fault in place.
            platform::registry::testing::SetSaveFault(SaveFault{});
            // The save reports failure even when it is interrupted after the rename, although the
            // new file is already in place by then.
            EXPECT_FALSE(result.ok);
            const bool renamed = at.point == SaveFaultPoint::AfterRename;
            ASSERT_EQ(ReadFile(path_), renamed ? newText : oldText);
            if (mode == SaveFaultMode::Fail) {
                EXPECT_TRUE(Leftovers().empty()) << "a failed save cleans up";
            }
            // A simulated crash may leave its temporary file behind. Removing it keeps the next
            // round's check for leftovers meaningful.
            for (const std::string& name : Leftovers()) fs::remove(folder_ / name);
        }
    }

    // What is on disk after an interruption loads as a whole store.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << oldText;
    // Stops after 17 bytes, in the middle of the header line. If the target were written in place,
    // it could not be loaded afterwards.
    platform::registry::testing::SetSaveFault(
        SaveFault{SaveFaultPoint::Write, SaveFaultMode::Crash, 17});
    EXPECT_FALSE(platform::registry::SaveRegFile(path_.string()).ok);
    platform::registry::testing::SetSaveFault(SaveFault{});
    // Memory still holds the new values, so the store is emptied to make sure that what is
    // compared comes from the file.
    platform::registry::Clear();
    ASSERT_TRUE(platform::registry::LoadRegFile(path_.string()).ok);
    EXPECT_EQ(SavedText(), oldText);

    // And an uninterrupted save replaces it, even with a crash's temporary
    // file lying beside it.
    ASSERT_EQ(Leftovers().size(), 1u);
    // The store holds the old values at this point. The new text names the same key and value
    // again and adds to them, so merging it gives exactly the new state.
    Load(newText);
    ASSERT_TRUE(platform::registry::SaveRegFile(path_.string()).ok);
    EXPECT_EQ(ReadFile(path_), newText);
    // The count is unchanged: the completed save leaves no extra file of its own next to the one
    // from the crash.
    EXPECT_EQ(Leftovers().size(), 1u);
}

TEST_F(RegistrySaveTest, FileRoundTripAndPlainFailures)
{
    // The first and last bytes are both non-zero, so a value cut to 32 bits or written in reverse
    // order would be noticed.
    Load(
        "Windows Registry Editor Version "
        "5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"v\"=hex(b):01,00,00,00,00,00,00,80\n");
    ASSERT_TRUE(platform::registry::SaveRegFile(path_.string()).ok);
    // Permissions are narrowed between two saves. A save puts a new file in place by renaming, so
    // it has to carry the old file's mode over.
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(platform::registry::SaveRegFile(path_.string()).ok);
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << "a save keeps the file's permissions";
    platform::registry::Clear();
    ASSERT_TRUE(platform::registry::LoadRegFile(path_.string()).ok);
    auto value = platform::registry::QueryValue(u"\\REGISTRY\\MACHINE\\SOFTWARE\\X", u"V");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type, static_cast<ULONG>(REG_QWORD));
    EXPECT_EQ(value->data, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0x80}));

    EXPECT_FALSE(platform::registry::LoadRegFile((folder_ / "missing.reg").string()).ok);
    EXPECT_FALSE(
        platform::registry::SaveRegFile((folder_ / "no" / "such" / "folder.reg").string()).ok);
    // Directories are listed too, so this also shows that the failed save did not create the
    // missing folder "no".
    EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
