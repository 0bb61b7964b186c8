// Control, format, frame-rate and quality descriptions: loads from the
// registry with their defaults, the one-shot reset after a stream open,
// saves that write only the state, round trips, the library's format list,
// and entries that break the invariants kept inside their lists.
#include "tests/driver/config/configbench.h"

namespace configtest {
namespace {

// Test data goes into the registry through the helpers, then a load is called on ctx_ and the
// resulting structures are compared. Going through stored values rather than filling structures
// directly is what makes missing, short and oversized values testable.
class DescriptionsTest : public ConfigTest {
protected:
    // values is matched to kNames by index and must hold eight numbers, as the loop reads all
    // eight without checking the size.
    void Control(const std::string& subkey, std::vector<uint32_t> values)
    {
        // The order must stay the same as in Fields(), since tests write a list with one and
        // compare it with the other.
        static const char* const kNames[8] = {"Enable", "AutoFg", "AutoCb", "MinVal",
                                              "MaxVal", "SDelta", "Defaul", "CurVal"};
        for (size_t i = 0; i < 8; ++i) SetDeviceDword(subkey, kNames[i], values[i]);
    }
    // The fields come back as signed LONGs, so a stored 0xFFFFFFFF is compared as -1.
    static std::vector<LONG> Fields(const ControlDescription& d)
    {
        return {d.Enable, d.AutoFg, d.AutoCb, d.MinVal, d.MaxVal, d.SDelta, d.Defaul, d.CurVal};
    }
    // Empty bytes mean that FrSetp is not written, leaving an entry with a size but no rates. An
    // FrSetp stored earlier under the same key would stay in that case.
    void FrSetp(const char* speed, int entry, uint32_t x, uint32_t y, std::vector<uint8_t> bytes)
    {
        const std::string key =
            std::string("Settings\\MulFrameRate\\") + speed + "\\Setting" + std::to_string(entry);
        SetDeviceDword(key, "DimenX", x);
        SetDeviceDword(key, "DimenY", y);
        if (!bytes.empty()) SetDeviceValue(key, "FrSetp", REG_BINARY, bytes);
    }
};

TEST_F(DescriptionsTest, ControlsLoadFromTheirSubkeysAndMissingOnesAreAllZero)
{
    // Stale values must be replaced, not kept.
    for (auto& e : ctx_->ProcAmpControls) e = {9, 9, 9, 9, 9, 9, 9, 9};
    Control("Settings\\VideoProcAmp\\Brightness", {1, 2, 3, 0, 10, 1, 5, 7});
    Control("Settings\\VideoProcAmp\\BackLightComp", {1, 1, 3, 0xFFFFFFFF, 1, 1, 0, 1});
    // MinVal 10 lies above MaxVal 5 and CurVal 8 above both limits. The test expects the same
    // eight numbers back, so the load must neither swap nor clamp them.
    Control("Settings\\CameraContrl\\Focus", {1, 2, 2, 10, 5, 1, 7, 8});
    Control("Settings\\CustomDefine\\Setting19", {1, 2, 2, 0, 1, 1, 0, 1});

    LoadControlDescriptions(ctx_);
    EXPECT_EQ(Fields(ctx_->ProcAmpControls[0]), (std::vector<LONG>{1, 2, 3, 0, 10, 1, 5, 7}));
    EXPECT_EQ(Fields(ctx_->ProcAmpControls[8]), (std::vector<LONG>{1, 1, 3, -1, 1, 1, 0, 1}));
    EXPECT_EQ(Fields(ctx_->ProcAmpControls[2]), std::vector<LONG>(8, 0)) << "no Hue subkey";
    EXPECT_EQ(Fields(ctx_->CameraControls[6]), (std::vector<LONG>{1, 2, 2, 10, 5, 1, 7, 8}));
    EXPECT_EQ(Fields(ctx_->CustomControls[19]), (std::vector<LONG>{1, 2, 2, 0, 1, 1, 0, 1}));
    EXPECT_EQ(ctx_->OutputSwitchValue, 1);
}

// ForceManualPending acts on one load only: the load applies the forced state and clears the flag.
// The forced state lives in memory until a save puts it into the registry.
TEST_F(DescriptionsTest, StreamOpenForcesSetting17And18ManualForOneLoad)
{
    Control("Settings\\CustomDefine\\Setting17", {1, 1, 3, 0, 9, 1, 4, 6});
    Control("Settings\\CustomDefine\\Setting18", {1, 1, 3, 0, 9, 1, 4, 5});
    ctx_->ForceManualPending = 1;
    LoadCustomDescriptions(ctx_);
    // Only two fields differ from the registry: AutoFg goes from 1 to 2 and CurVal from 6 to 0.
    // CurVal does not fall back to Defaul, which is 4 here.
    EXPECT_EQ(Fields(ctx_->CustomControls[17]), (std::vector<LONG>{1, 2, 3, 0, 9, 1, 4, 0}));
    EXPECT_EQ(Fields(ctx_->CustomControls[18]), (std::vector<LONG>{1, 2, 3, 0, 9, 1, 4, 0}));
    EXPECT_EQ(ctx_->ForceManualPending, 0);

    LoadCustomDescriptions(ctx_);
    EXPECT_EQ(ctx_->CustomControls[17].CurVal, 6) << "the next load takes the registry again";
    // The order matters: the load forces the values, the save stores them, and the second load,
    // with the flag already cleared, reads them back. Without the save, CurVal of Setting17 would
    // return to 6 as above.
    ctx_->ForceManualPending = 1;
    LoadCustomDescriptions(ctx_);
    SaveCustomStates(ctx_);
    LoadCustomDescriptions(ctx_);
    EXPECT_EQ(ctx_->CustomControls[17].AutoFg, 2) << "after a save the forced values hold";
    EXPECT_EQ(ctx_->CustomControls[18].CurVal, 0);
}

TEST_F(DescriptionsTest, SaveWritesFlagsAndValueOfAll36EntriesAndNothingElse)
{
    // The 36 subkeys are created without values, so whatever is found in them later was written by
    // the save.
    std::string reg;
    std::vector<std::string> subkeys;
    // The names are listed in array order, because one running number n links a subkey to its
    // array element: 0 to 8 here, 9 to 15 for the camera controls, 16 to 35 for the custom ones.
    for (const char* n : {"Brightness", "Contrast", "Hue", "Saturation", "Sharpness", "Gamma",
                          "ColorEnable", "WhiteBalance", "BackLightComp"})
        subkeys.push_back(std::string("Settings\\VideoProcAmp\\") + n);
    for (const char* n : {"Pan", "Tilt", "Roll", "Zoom", "Exposure", "Iris", "Focus"})
        subkeys.push_back(std::string("Settings\\CameraContrl\\") + n);
    for (int i = 0; i < 20; ++i)
        subkeys.push_back("Settings\\CustomDefine\\Setting" + std::to_string(i));
    for (const auto& s : subkeys) reg += "[" + kDriverKeyReg + "\\" + s + "]\r\n";
    LoadReg(reg);

    ControlDescription* arrays[3] = {ctx_->ProcAmpControls, ctx_->CameraControls,
                                     ctx_->CustomControls};
    const int counts[3] = {9, 7, 20};
    // n gives each entry its own CurVal, 100 to 135, and an AutoFg alternating between 1 and 2, so
    // entries saved under each other's subkey would show.
    int n = 0;
    for (int a = 0; a < 3; ++a)
        for (int i = 0; i < counts[a]; ++i, ++n)
            arrays[a][i] = {1, 1 + n % 2, 3, 4, 5, 6, 7, 100 + n};
    SaveControlStates(ctx_);

    n = 0;
    for (const auto& s : subkeys) {
        std::vector<std::string> names;
        for (const char* v : {"Enable", "AutoCb", "MinVal", "MaxVal", "SDelta", "Defaul"})
            EXPECT_FALSE(DeviceValue(s, v)) << s << " " << v;
        auto autoFg = DeviceValue(s, "AutoFg");
        auto curVal = DeviceValue(s, "CurVal");
        ASSERT_TRUE(autoFg && curVal) << s;
        // The low byte is enough for the comparison, because the largest value is 135.
        EXPECT_EQ(autoFg->data[0], 1 + n % 2) << s;
        EXPECT_EQ(curVal->data[0], 100 + n) << s;
        ++n;
    }
    EXPECT_EQ(n, 36);

    // And they come back.
    for (int a = 0; a < 3; ++a)
        for (int i = 0; i < counts[a]; ++i) arrays[a][i] = {};
    LoadControlDescriptions(ctx_);
    // The last custom control has n = 9 + 7 + 19 = 35, hence 135.
    EXPECT_EQ(ctx_->CustomControls[19].CurVal, 135);
    // The fifth camera control has n = 9 + 4 = 13, hence AutoFg 2.
    EXPECT_EQ(ctx_->CameraControls[4].AutoFg, 1 + 13 % 2);
    // Enable was 1 in memory during the save. It was not stored and the arrays were cleared
    // afterwards, so the load finds nothing and gives 0.
    EXPECT_EQ(ctx_->ProcAmpControls[0].Enable, 0) << "descriptions are never written";
}

TEST_F(DescriptionsTest, QualityStepsDefaultToOneFullLevelAndRoundTrip)
{
    struct Case {
        const char* what;
        // The bytes are the count, the selected index and then the levels in percent. Loading
        // multiplies a level by 100, so 80 becomes 8000.
        std::vector<uint8_t> stored;  // empty: absent
        LONG count, index, level0, current;
    };
    // In the last case index 7 is not below count 2, so it becomes 0 and the current level is 90 *
    // 100 = 9000. A count outside the range drops the whole value, including its levels.
    const Case cases[] = {
        {"absent", {}, 1, 0, 10000, 10000},
        {"count 11 counts as absent", {11, 2, 90, 80}, 1, 0, 10000, 10000},
        {"count 0 likewise", {0, 0, 50}, 1, 0, 10000, 10000},
        {"three levels, the second selected", {3, 1, 100, 80, 60}, 3, 1, 10000, 8000},
        {"index not below the count is clamped", {2, 7, 90, 70}, 2, 0, 9000, 9000},
    };
    // Clearing the registry keeps one case's StepInfo from reaching the next. The key itself must
    // be created again, or the save after the loop would have nowhere to write.
    for (const Case& c : cases) {
        platform::registry::Clear();
        LoadReg("[" + kDriverKeyReg + "\\Settings\\VideoCompres\\HighSpeed]\r\n");
        if (!c.stored.empty())
            SetDeviceValue("Settings\\VideoCompres\\HighSpeed", "StepInfo", REG_BINARY, c.stored);
        LoadQualitySteps(ctx_);
        const QualitySteps& s = ctx_->HighSpeedSteps;
        EXPECT_EQ(s.StepCount, c.count) << c.what;
        EXPECT_EQ(s.StepIndex, c.index) << c.what;
        EXPECT_EQ(s.Levels[0], c.level0) << c.what;
        EXPECT_EQ(CurrentQualityLevel(&s), c.current) << c.what;
        EXPECT_EQ(CurrentQualityLevel(&s) / 100, c.current / 100) << c.what;
    }

    // 7550 is not a whole percent on purpose: saving divides by 100 and drops the rest, so 75 is
    // stored.
    ctx_->HighSpeedSteps = {3, 2, {10000, 7550, 5000}};
    SaveQualitySteps(ctx_);
    // The value is 12 bytes long whatever the count: two for count and index, ten for levels, with
    // unused levels 0.
    EXPECT_EQ(DeviceValue("Settings\\VideoCompres\\HighSpeed", "StepInfo")->data,
              (std::vector<uint8_t>{3, 2, 100, 75, 50, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(DeviceValue("Settings\\VideoCompres\\FullSpeed", "StepInfo"))
        << "no full-speed key: the write is lost";
    LoadQualitySteps(ctx_);
    // 75 * 100 gives 7500, so the 50 lost in the save does not come back.
    EXPECT_EQ(ctx_->HighSpeedSteps.Levels[1], 7500);
    EXPECT_EQ(CurrentQualityLevel(&ctx_->HighSpeedSteps), 5000);
}

// The bytes of FrSetp are the rate count, the selected index and then the rates in frames per
// second. The tables are globals, not part of ctx_, so their contents outlast a single load.
TEST_F(DescriptionsTest, FrameRatesLoadPerSpeedAndTheirSelectionRoundTrips)
{
    FrSetp("HighSpeed", 0, 640, 480, {3, 1, 30, 15, 10, 0, 0, 0, 0, 0, 0, 0});
    // Five bytes instead of twelve are enough, as they cover the count, the index and all three
    // rates.
    FrSetp("HighSpeed", 1, 352, 288, {0x03, 0x01, 0x1E, 0x0F, 0x0A});  // short value
    FrSetp("HighSpeed", 2, 320, 240, {});                              // FrSetp absent
    FrSetp("FullSpeed", 9, 160, 120, {2, 0, 15, 5});
    LoadFrameRateDescriptions(ctx_);

    const FrameRateDescription& vga = HighSpeedFrameRates[0];
    EXPECT_EQ(vga.DimenX, 640u);
    EXPECT_EQ(vga.RateCount, 3u);
    EXPECT_EQ(vga.RateIndex, 1u);
    EXPECT_EQ(vga.Rates[0], 30);
    EXPECT_EQ(vga.Rates[2], 10);
    // The interval range users derive: 333,333 .. 1,000,000, default 666,666.
    EXPECT_EQ(10000000 / vga.Rates[0], 333333);
    // Rates are listed from fast to slow, so the last one gives the longest interval. Intervals
    // count units of 100 ns: 10,000,000 / 10 = 1,000,000.
    EXPECT_EQ(10000000 / vga.Rates[vga.RateCount - 1], 1000000);
    EXPECT_EQ(10000000 / vga.Rates[vga.RateIndex], 666666);
    EXPECT_EQ(HighSpeedFrameRates[1].Rates[1], 15);
    EXPECT_EQ(HighSpeedFrameRates[2].RateCount, 0u) << "no FrSetp: not in use";
    EXPECT_EQ(FullSpeedFrameRates[9].Rates[1], 5);
    EXPECT_EQ(FullSpeedFrameRates[0].RateCount, 0u);

    // A capture stopped at 15 frames per second selects 15 wherever it is listed.
    RecordRunningFrameRate(HighSpeedFrameRates, 666666);
    // 10,000,000 / 666,666 gives 15, which is at index 1. That was the loaded index too; the next
    // call, with 10 frames per second, is the one that must move it.
    EXPECT_EQ(HighSpeedFrameRates[0].RateIndex, 1u);
    RecordRunningFrameRate(HighSpeedFrameRates, 1000000);
    EXPECT_EQ(HighSpeedFrameRates[0].RateIndex, 2u);
    EXPECT_EQ(HighSpeedFrameRates[1].RateIndex, 2u);
    RecordRunningFrameRate(HighSpeedFrameRates, 0);  // no interval: nothing changes
    EXPECT_EQ(HighSpeedFrameRates[0].RateIndex, 2u);

    SaveFrameRateDescriptions(ctx_);
    // Only the second byte differs from what was stored at the start: the index went from 1 to 2.
    EXPECT_EQ(DeviceValue("Settings\\MulFrameRate\\HighSpeed\\Setting0", "FrSetp")->data,
              (std::vector<uint8_t>{3, 2, 30, 15, 10, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(DeviceValue("Settings\\MulFrameRate\\HighSpeed\\Setting0", "DimenX")->data,
              (std::vector<uint8_t>{0x80, 2, 0, 0}))
        << "sizes are never written";
    // The table is wiped so that the index 2 found below can only have come from the registry.
    std::memset(HighSpeedFrameRates, 0, sizeof(HighSpeedFrameRates));
    LoadFrameRateDescriptions(ctx_);
    EXPECT_EQ(HighSpeedFrameRates[0].RateIndex, 2u);
    EXPECT_EQ(HighSpeedFrameRates[1].RateCount, 3u);
}

TEST_F(DescriptionsTest, FrameRateEntriesBreakingTheInvariantsAreClampedOrRejected)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> frSetp;
        ULONG count, index;
        bool inUse;
    };
    // A cut list can also invalidate the index: in {4, 2, 30, 0, 10, 5} the second rate is 0, so
    // the count drops to 1, and index 2, no longer below it, becomes 0.
    const Case cases[] = {
        {"count above 10 is clamped to 10",
         {12, 3, 60, 50, 40, 30, 25, 20, 15, 10, 5, 1},
         10,
         3,
         true},
        {"index not below the count becomes 0", {3, 3, 30, 15, 10}, 3, 0, true},
        {"a zero rate cuts the list", {4, 2, 30, 0, 10, 5}, 1, 0, true},
        {"no rate at all: rejected", {3, 0, 0, 15, 10}, 0, 0, false},
        {"count 0 with a size: rejected", {0, 0, 30}, 0, 0, false},
    };
    // All cases share entry 4 and its global table slot, so a rejected entry must be cleared by
    // the load itself; values of the case before would otherwise remain.
    for (const Case& c : cases) {
        FrSetp("HighSpeed", 4, 176, 144, c.frSetp);
        LoadFrameRateDescriptions(ctx_);
        const FrameRateDescription& e = HighSpeedFrameRates[4];
        EXPECT_EQ(e.RateCount, c.count) << c.what;
        EXPECT_EQ(e.RateIndex, c.index) << c.what;
        EXPECT_EQ(e.DimenX != 0 && e.DimenY != 0 && e.RateCount != 0, c.inUse) << c.what;
        // Users divide 10,000,000 by a listed rate, so a zero among the counted rates would be a
        // division by zero.
        for (ULONG k = 0; k < e.RateCount; ++k) EXPECT_NE(e.Rates[k], 0) << c.what;
        // The registry holds 176 by 144 in each case, so DimenX is 0 only if the load cleared it.
        EXPECT_EQ(e.DimenX == 0, !c.inUse) << c.what << ": a rejected entry matches no size";
    }
}

TEST_F(DescriptionsTest, FormatsComeFromTheRegistryWithoutLibraryAndFromTheLibraryWithIt)
{
    const std::string key = "Settings\\VideoFormat\\HighSpeed\\Setting0";
    SetDeviceDword(key, "FormatID", 2);
    SetDeviceDword(key, "FormatNum", 2);
    // A size is a pair of bytes, width and height divided by 8: 0x50 * 8 = 640 and 0x3C * 8 = 480.
    SetDeviceValue(key, "FormatSize", REG_BINARY, {0x50, 0x3C, 0x2C, 0x24});
    SetDeviceDword("Settings\\VideoFormat\\FullSpeed\\Setting1", "FormatNum", 25);

    LoadFormatDescriptions(ctx_);  // no tables yet: nothing happens, nothing breaks
    AllocateFormatTables(ctx_);
    ASSERT_NE(ctx_->HighSpeedFormats, nullptr);
    EXPECT_EQ(ctx_->HighSpeedFormatCount, 5u);
    LoadFormatDescriptions(ctx_);
    const FormatDescription& f = ctx_->HighSpeedFormats[0];
    EXPECT_EQ(f.FormatID, 2u);
    EXPECT_EQ(f.FormatNum, 2u);
    EXPECT_EQ(f.FormatSize[0] * 8, 640u);
    EXPECT_EQ(f.FormatSize[1] * 8, 480u);
    EXPECT_EQ(f.FormatSize[2] * 8, 352u);
    EXPECT_EQ(f.FormatSize[3] * 8, 288u);
    EXPECT_EQ(f.FormatSize[4], 0u);
    EXPECT_EQ(ctx_->FullSpeedFormats[1].FormatNum, 10u) << "FormatNum above 10 is clamped";

    // With a library context its own list replaces the registry's.
    ImgLibCreate(PrepareImageLibraryDevice(ctx_), &ctx_->Library.Handle);
    ASSERT_NE(ctx_->Library.Handle, nullptr);
    LoadFormatDescriptions(ctx_);
    // The registry had filled only one entry per table, and FullSpeedFormats[1] held the clamped
    // 10. Finding 5 there shows that the library's list overwrites and does not merge.
    for (FormatDescription* table : {ctx_->HighSpeedFormats, ctx_->FullSpeedFormats}) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(table[i].FormatID, ULONG(i + 1));
            EXPECT_EQ(table[i].FormatNum, 5u);
            // Bytes 8 and 9 are the fifth pair, the last one covered by FormatNum 5.
            EXPECT_EQ(table[i].FormatSize[8] * 8, 160u);
            EXPECT_EQ(table[i].FormatSize[9] * 8, 120u);
        }
        EXPECT_EQ(table[3].FormatNum, 0u);
    }
    ReadBufferSizes(ctx_);
    EXPECT_EQ(ctx_->Library.ImageBufferSize, 1440000u);
    EXPECT_EQ(ctx_->Library.RawFrameBufferSize, 480000u);
    // The handle is passed by address. The sizes are not reset here but by the next
    // ReadBufferSizes.
    ImgLibDestroy(&ctx_->Library.Device, &ctx_->Library.Handle);
    ReadBufferSizes(ctx_);
    EXPECT_EQ(ctx_->Library.ImageBufferSize, 0u) << "no library: both sizes 0";
    EXPECT_EQ(ctx_->Library.RawFrameBufferSize, 0u);

    FreeFormatTables(ctx_);
    EXPECT_EQ(ctx_->HighSpeedFormats, nullptr);
    FreeFormatTables(ctx_);  // twice is harmless
}

TEST_F(DescriptionsTest, OptionsHaveTheirDefaults)
{
    LoadBandwidthOption(ctx_);
    LoadPowerOptions(ctx_);
    EXPECT_EQ(ctx_->AllotBandWidth, 0);
    EXPECT_EQ(ctx_->NBSelectiveSuspend, 0);
    EXPECT_EQ(ctx_->ResetPortEnable, 1);
    // Each stored value is the opposite of its default, so a load that ignored the registry would
    // fail below.
    SetDeviceDword("", "AllotBandWidth", 1);
    SetDeviceDword("", "NBSelectiveSuspend", 1);
    SetDeviceDword("", "ResetPortEnable", 0);
    LoadBandwidthOption(ctx_);
    LoadPowerOptions(ctx_);
    EXPECT_EQ(ctx_->AllotBandWidth, 1);
    EXPECT_EQ(ctx_->NBSelectiveSuspend, 1);
    EXPECT_EQ(ctx_->ResetPortEnable, 0);
}

}  // namespace
}  // namespace configtest
