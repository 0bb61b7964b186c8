// The video control property sets against the emulated camera: range checks
// and flags, disabled controls, the Setting19 output bits, the compression
// quality steps, the frame-rate list, the published item tables, and value
// buffers shorter than an item needs.
#include "tests/driver/minidriver/devicerequests_fixture.h"

namespace lumacap::test {
namespace {

// An enabled entry whose numbers the tests below rely on. 101 is just past MaxVal and 55 lies
// inside the range. Defaul (50) and CurVal (40) differ, so a table that published the wrong one
// would show. AutoFg starts at 1 because KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL is 2, which makes a
// changed flag visible.
constexpr ControlDescription kBrightness = {.Enable = 1,
                                            .AutoFg = 1,
                                            .AutoCb = 3,
                                            .MinVal = 0,
                                            .MaxVal = 100,
                                            .SDelta = 5,
                                            .Defaul = 50,
                                            .CurVal = 40};

class PropertiesTest : public CameraRequestTest {};

// Runs the same refused set, accepted set and get against both control sets, which share one value
// layout and one entry type.
TEST_F(PropertiesTest, ControlSetsCheckTheRangeAndTakeTheFlags)
{
    struct Case {
        const char* name;
        GUID set;
        // Points at the live array in the context, so the checks below see what the request
        // changed and not a copy.
        ControlDescription* entries;
    };
    ctx_->ProcAmpControls[KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS] = kBrightness;
    ctx_->CameraControls[KSPROPERTY_CAMERACONTROL_EXPOSURE] = kBrightness;
    for (const Case& c :
         {Case{"procamp", PROPSETID_VIDCAP_VIDEOPROCAMP, ctx_->ProcAmpControls},
          Case{"cameracontrol", PROPSETID_VIDCAP_CAMERACONTROL, ctx_->CameraControls}}) {
        // The array address tells the two sets apart. The id is both the property asked for and
        // the index into that array.
        const ULONG id = c.entries == ctx_->ProcAmpControls
                             ? ULONG{KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS}
                             : ULONG{KSPROPERTY_CAMERACONTROL_EXPOSURE};
        // Layout of the 40 bytes: the 24-byte KSPROPERTY, the value at 24, the flags at 28, the
        // capabilities at 32 and 4 bytes of padding.
        std::vector<UCHAR> value(40, 0);
        Put<LONG>(value, 24, 101);
        Put<ULONG>(value, 28, KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL);
        PropertyAnswer a = Property(TRUE, c.set, id, value);
        EXPECT_EQ(a.status, STATUS_INVALID_PARAMETER) << c.name;
        EXPECT_EQ(c.entries[id].CurVal, 40) << c.name;
        EXPECT_EQ(c.entries[id].AutoFg, 1) << c.name << ": nothing changes on a refusal";

        // The flags at 28 are still in the buffer from the refused request, so just the value
        // changes. That the same flags are now taken shows the range check alone held them back
        // before.
        Put<LONG>(value, 24, 55);
        a = Property(TRUE, c.set, id, value);
        EXPECT_EQ(a.status, STATUS_SUCCESS) << c.name;
        EXPECT_EQ(a.actual, 40u) << c.name;
        EXPECT_EQ(c.entries[id].CurVal, 55) << c.name;
        EXPECT_EQ(c.entries[id].AutoFg, KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL) << c.name;

        // The 0xCC fill makes a field that the get leaves unwritten stand out. The answer is built
        // from the entry: CurVal 55 at 24, AutoFg 2 at 28 and AutoCb 3 at 32.
        std::vector<UCHAR> got(40, 0xCC);
        a = Property(FALSE, c.set, id, got);
        EXPECT_EQ(a.status, STATUS_SUCCESS) << c.name;
        EXPECT_EQ(a.actual, 40u) << c.name;
        EXPECT_EQ(At<LONG>(got, 24), 55) << c.name;
        EXPECT_EQ(At<ULONG>(got, 28), 2u) << c.name;
        EXPECT_EQ(At<ULONG>(got, 32), 3u) << c.name;

        EXPECT_EQ(Property(FALSE, c.set, c.entries == ctx_->ProcAmpControls ? 9 : 7, got).status,
                  STATUS_NOT_SUPPORTED)
            << c.name << ": id past the set";
    }
}

// Covers both sides of a disabled control: what the published tables say about it, and how a
// direct request for it is answered.
TEST_F(PropertiesTest, DisabledControlIsPublishedAndAnsweredAsUnsupported)
{
    ctx_->ProcAmpControls[KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS] = kBrightness;
    ctx_->ProcAmpControls[KSPROPERTY_VIDEOPROCAMP_HUE] = {};  // described by nothing
    // Entries 3 and 4 differ in nothing but Enable, so their different treatment below can come
    // from that field alone.
    ctx_->CustomControls[3] = kBrightness;
    ctx_->CustomControls[4] = kBrightness;
    ctx_->CustomControls[4].Enable = 0;
    // The item tables are derived from the control entries, so this has to run after the entries
    // are filled and before the tables are read.
    RefreshPropertyTables(ctx_);

    const KSPROPERTY_SET* sets = DevicePropertySets();
    const KSPROPERTY_SET& procamp = sets[1];
    // The checks address the sets by position. Stopping here if position 1 holds another set keeps
    // the item lookups below from reading the wrong table.
    ASSERT_TRUE(IsEqualGUID(*procamp.Set, PROPSETID_VIDCAP_VIDEOPROCAMP));
    const KSPROPERTY_ITEM& brightness = procamp.PropertyItem[KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS];
    EXPECT_TRUE(brightness.GetSupported && brightness.SetSupported);
    ASSERT_NE(brightness.Values, nullptr);
    ASSERT_EQ(brightness.Values->MembersListCount, 2u);
    // Members is an untyped pointer, so the cast depends on the order of the lists: the stepped
    // range first, the default value second.
    const auto* range =
        static_cast<const KSPROPERTY_STEPPING_LONG*>(brightness.Values->MembersList[0].Members);
    EXPECT_EQ(range->SteppingDelta, 5u);
    EXPECT_EQ(range->Bounds.SignedMinimum, 0);
    EXPECT_EQ(range->Bounds.SignedMaximum, 100);
    // The second list carries Defaul, 50, and not the current value, 40.
    EXPECT_EQ(*static_cast<const LONG*>(brightness.Values->MembersList[1].Members), 50);
    const KSPROPERTY_ITEM& hue = procamp.PropertyItem[KSPROPERTY_VIDEOPROCAMP_HUE];
    EXPECT_FALSE(hue.GetSupported || hue.SetSupported);
    EXPECT_TRUE(sets[3].PropertyItem[3].GetSupported);
    EXPECT_FALSE(sets[3].PropertyItem[4].GetSupported || sets[3].PropertyItem[4].SetSupported);
    // In this set the position is not the id: position 2 holds id 34. In the procamp set above,
    // the id itself serves as the index.
    EXPECT_EQ(sets[4].PropertyItem[2].PropertyId, 34u);
    EXPECT_EQ(sets[4].PropertyItem[2].MinData, IMGLIB_IMAGE_BUFFER_SIZE + 40u);

    // Asked all the same, a disabled control is not there.
    std::vector<UCHAR> value(56, 0);
    // The buffer has 56 bytes, enough for the 40 of a procamp value and the 56 of a custom one, so
    // these refusals cannot be about length.
    EXPECT_EQ(
        Property(TRUE, PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_HUE, value).status,
        STATUS_NOT_SUPPORTED);
    EXPECT_EQ(
        Property(FALSE, PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_HUE, value).status,
        STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Property(FALSE, PROPSETID_CUSTOM_CONTROLS, 4, value).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Property(FALSE, PROPSETID_CUSTOM_CONTROLS, 3, value).status, STATUS_SUCCESS);
    // The entry is eight 4-byte fields, 32 bytes, placed after the 24-byte header, which gives the
    // 56 bytes of the value. CurVal is the last field and so sits at 24 + 28 = 52.
    EXPECT_EQ(std::memcmp(value.data() + 24, &ctx_->CustomControls[3], 32), 0)
        << "a custom get copies the whole entry";
}

TEST_F(PropertiesTest, Setting19DrivesBit5OfBothOutputRegisters)
{
    ctx_->CustomControls[19] = {.Enable = 1,
                                .AutoFg = 2,
                                .AutoCb = 3,
                                .MinVal = 0,
                                .MaxVal = 1,
                                .SDelta = 1,
                                .Defaul = 0,
                                .CurVal = 0};
    // Other bits of the two registers survive the read-modify-write.
    ASSERT_EQ(WriteAsicRegister(ctx_, 0x8175, 0x41), STATUS_SUCCESS);
    // Both start values have bit 5 clear. Setting it gives 0x41 | 0x20 = 0x61 and 0x02 | 0x20 =
    // 0x22, with the other bits as they were.
    ASSERT_EQ(WriteAsicRegister(ctx_, 0x8173, 0x02), STATUS_SUCCESS);
    std::vector<UCHAR> value(56, 0);

    // Offset 52 is CurVal in the sent entry; its other fields stay 0. They are not taken over: a
    // copied Enable of 0 would turn the next refusal into STATUS_NOT_SUPPORTED.
    Put<LONG>(value, 52, 1);
    EXPECT_EQ(Property(TRUE, PROPSETID_CUSTOM_CONTROLS, 19, value).status, STATUS_SUCCESS);
    EXPECT_EQ(camera_->PeekRegister(0x8175) & ~0x08, 0x61);  // bit 3: the button input
    EXPECT_EQ(camera_->PeekRegister(0x8173), 0x22);

    // Out of range: refused, yet the output follows the value the entry keeps.
    Put<LONG>(value, 52, 7);
    EXPECT_EQ(Property(TRUE, PROPSETID_CUSTOM_CONTROLS, 19, value).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ctx_->CustomControls[19].CurVal, 1);
    // Clears bit 5 behind the control's back while CurVal is still 1. If a refused request skipped
    // the output step, the register would keep 0x02; reading 0x22 proves that it was written again
    // from CurVal.
    ASSERT_EQ(WriteAsicRegister(ctx_, 0x8173, 0x02), STATUS_SUCCESS);
    Put<LONG>(value, 52, 7);
    Property(TRUE, PROPSETID_CUSTOM_CONTROLS, 19, value);
    EXPECT_EQ(camera_->PeekRegister(0x8173), 0x22) << "programmed after a refusal too";

    // Turning the control off has to clear bit 5 and nothing else, which brings both registers
    // back to their start values.
    Put<LONG>(value, 52, 0);
    EXPECT_EQ(Property(TRUE, PROPSETID_CUSTOM_CONTROLS, 19, value).status, STATUS_SUCCESS);
    EXPECT_EQ(camera_->PeekRegister(0x8175) & ~0x08, 0x41);
    EXPECT_EQ(camera_->PeekRegister(0x8173), 0x02);
}

TEST_F(PropertiesTest, QualitySetSelectsTheStepAtOrJustAboveTheValue)
{
    // The levels run from the highest quality down, so a larger index means a lower quality.
    ctx_->HighSpeedSteps = {.StepCount = 3, .StepIndex = 0, .Levels = {10000, 8000, 6000}};
    struct Case {
        LONG value;
        NTSTATUS status;
        LONG index;
    };
    // A value that is not exactly a level is refused, yet the index still moves. 7000 lies between
    // 8000 and 6000 and takes index 1, the level just above; 5000 is below the last level and
    // takes index 2; 12000 is above the first and takes index 0. The cases share one context, so
    // each starts from the index the one before left.
    for (Case c :
         {Case{8000, STATUS_SUCCESS, 1}, Case{7000, STATUS_INVALID_PARAMETER, 1},
          Case{5000, STATUS_INVALID_PARAMETER, 2}, Case{12000, STATUS_INVALID_PARAMETER, 0},
          Case{6000, STATUS_SUCCESS, 2}, Case{10000, STATUS_SUCCESS, 0}}) {
        // The stream index at 24 stays 0 and the quality goes at 28.
        std::vector<UCHAR> value(32, 0);
        Put<LONG>(value, 28, c.value);
        EXPECT_EQ(Property(TRUE, PROPSETID_VIDCAP_VIDEOCOMPRESSION,
                           KSPROPERTY_VIDEOCOMPRESSION_QUALITY, value)
                      .status,
                  c.status)
            << c.value;
        EXPECT_EQ(ctx_->HighSpeedSteps.StepIndex, c.index) << c.value;
        std::vector<UCHAR> got(32, 0);
        EXPECT_EQ(Property(FALSE, PROPSETID_VIDCAP_VIDEOCOMPRESSION,
                           KSPROPERTY_VIDEOCOMPRESSION_QUALITY, got)
                      .status,
                  STATUS_SUCCESS);
        // The get answers with the level of the chosen step, not the number that was sent: after
        // 7000 it reads 8000.
        EXPECT_EQ(At<LONG>(got, 28), ctx_->HighSpeedSteps.Levels[c.index]) << c.value;
    }

    std::vector<UCHAR> info(48, 0);
    Put<LONG>(info, 40, 77);  // NumberOfQualitySettings: left alone
    ASSERT_EQ(Property(FALSE, PROPSETID_VIDCAP_VIDEOCOMPRESSION,
                       KSPROPERTY_VIDEOCOMPRESSION_GETINFO, info)
                  .status,
              STATUS_SUCCESS);
    // After the stream index at 24 come the default key frame rate, the default P frame rate, the
    // default quality, the number of quality settings and the capability bits.
    EXPECT_EQ(At<LONG>(info, 28), 30);
    EXPECT_EQ(At<LONG>(info, 32), 1);
    EXPECT_EQ(At<LONG>(info, 36), 10000);
    EXPECT_EQ(At<LONG>(info, 40), 77);
    EXPECT_EQ(At<LONG>(info, 44), KS_CompressCanQuality);

    std::vector<UCHAR> wrongStream(32, 0);
    // The requests above left the stream index at 0. Index 1 is refused as a bad parameter, not as
    // an unsupported property.
    Put<ULONG>(wrongStream, 24, 1);
    EXPECT_EQ(Property(FALSE, PROPSETID_VIDCAP_VIDEOCOMPRESSION,
                       KSPROPERTY_VIDEOCOMPRESSION_KEYFRAME_RATE, wrongStream)
                  .status,
              STATUS_INVALID_PARAMETER);

    // Without usable steps: quality 10000, no capability, sets unsupported.
    ctx_->HighSpeedSteps.StepCount = 11;
    // Wipes the first answer from offset 24 on, so the 10000 found at 36 has to come from this
    // second call.
    std::fill(info.begin() + 24, info.end(), 0);
    ASSERT_EQ(Property(FALSE, PROPSETID_VIDCAP_VIDEOCOMPRESSION,
                       KSPROPERTY_VIDEOCOMPRESSION_GETINFO, info)
                  .status,
              STATUS_SUCCESS);
    EXPECT_EQ(At<LONG>(info, 28), 0);
    EXPECT_EQ(At<LONG>(info, 36), 10000);
    EXPECT_EQ(At<LONG>(info, 44), 0);
    std::vector<UCHAR> value(32, 0);
    // 10000 is still the first entry in Levels, so the refusal comes from the step count and not
    // from the value.
    Put<LONG>(value, 28, 10000);
    EXPECT_EQ(Property(TRUE, PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_QUALITY,
                       value)
                  .status,
              STATUS_NOT_SUPPORTED);
}

TEST_F(PropertiesTest, FrameRatesListTheIntervalsSlowestFirst)
{
    // The rate table is global and not part of the context, so a changed entry outlasts the
    // fixture unless it is put back.
    const FrameRateDescription saved = HighSpeedFrameRates[0];
    HighSpeedFrameRates[0] = {
        .DimenX = 320, .DimenY = 240, .RateCount = 3, .RateIndex = 0, .Rates = {30, 15, 5}};
    std::vector<UCHAR> request(40, 0);  // KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S
    KSPROPERTY header{};
    header.Set = PROPSETID_VIDCAP_VIDEOCONTROL;
    header.Id = KSPROPERTY_VIDEOCONTROL_FRAME_RATES;
    header.Flags = KSPROPERTY_TYPE_GET;
    std::memcpy(request.data(), &header, sizeof(header));
    // Width at 32 and height at 36 select the table entry. The stream and range indexes before
    // them stay 0.
    Put<LONG>(request, 32, 320);
    Put<LONG>(request, 36, 240);

    // Calls the get routine directly because the request and the answer need separate buffers
    // here. The request is captured by reference, so a later change to it reaches the next call.
    // An empty vector is passed as a null pointer, which makes the call a size query.
    auto ask = [&](std::vector<UCHAR>& out, ULONG length) {
        STREAM_PROPERTY_DESCRIPTOR d{};
        d.Property = reinterpret_cast<PKSPROPERTY>(request.data());
        d.PropertyInputSize = 40;
        d.PropertyInfo = out.empty() ? nullptr : out.data();
        d.PropertyOutputSize = length;
        PropertyAnswer a{};
        a.status = GetDeviceProperty(ctx_, &d, &a.actual);
        return a;
    };

    std::vector<UCHAR> none;
    PropertyAnswer a = ask(none, 0);
    // A size query and a short buffer get different statuses, but both report the 32 bytes needed:
    // an 8-byte header and three 8-byte intervals.
    EXPECT_EQ(a.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(a.actual, 32u);
    std::vector<UCHAR> small(31, 0xEE);
    a = ask(small, 31);
    EXPECT_EQ(a.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(a.actual, 32u);
    EXPECT_EQ(small, std::vector<UCHAR>(31, 0xEE)) << "nothing written to a short buffer";

    std::vector<UCHAR> out(32, 0);
    a = ask(out, 32);
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.actual, 32u);
    // The header holds 24, the bytes of the three intervals without the header itself, and then
    // their count.
    EXPECT_EQ(At<ULONG>(out, 0), 24u);
    EXPECT_EQ(At<ULONG>(out, 4), 3u);
    // Intervals are in 100 ns units, 10,000,000 divided by the rate and cut to a whole number: 5
    // gives 2000000, 15 gives 666666 and 30 gives 333333. The table lists the fastest rate first,
    // so the answer runs through it backwards.
    EXPECT_EQ(At<LONGLONG>(out, 8), 2000000);
    EXPECT_EQ(At<LONGLONG>(out, 16), 666666);
    EXPECT_EQ(At<LONGLONG>(out, 24), 333333);

    Put<LONG>(request, 32, 176);
    EXPECT_EQ(ask(out, 32).status, STATUS_NOT_SUPPORTED) << "no list for that width";
    HighSpeedFrameRates[0] = saved;
}

TEST_F(PropertiesTest, ShortValueBuffersAreRefusedWithoutTouchingThem)
{
    // With the controls enabled and one usable quality step, a refusal below can come from the
    // length alone and not from a missing feature.
    for (ControlDescription& c : ctx_->ProcAmpControls) c = kBrightness;
    for (ControlDescription& c : ctx_->CameraControls) c = kBrightness;
    for (ControlDescription& c : ctx_->CustomControls) c = kBrightness;
    ctx_->HighSpeedSteps = {.StepCount = 1, .StepIndex = 0, .Levels = {10000}};
    struct Case {
        GUID set;
        ULONG id;
        BOOLEAN isSet;
        // The full size of the value, including the 24-byte KSPROPERTY at its start. The request
        // is made with one byte less.
        ULONG needed;
    };
    const Case cases[] = {
        {PROPSETID_VIDCAP_VIDEOPROCAMP, 0, FALSE, 40},
        {PROPSETID_VIDCAP_VIDEOPROCAMP, 0, TRUE, 40},
        {PROPSETID_VIDCAP_CAMERACONTROL, 4, FALSE, 40},
        {PROPSETID_CUSTOM_CONTROLS, 19, TRUE, 56},
        {PROPSETID_CUSTOM_CONTROLS, 2, FALSE, 56},
        {PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_GETINFO, FALSE, 48},
        {PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_QUALITY, TRUE, 32},
        {PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_CAPS, FALSE, 32},
        {PROPSETID_CUSTOM_COMMANDS, 56, FALSE, 32},
        {PROPSETID_CUSTOM_COMMANDS, 60, FALSE, 176},
        {PROPSETID_CUSTOM_COMMANDS, 54, TRUE, 160},
        {PROPSETID_CUSTOM_COMMANDS, 55, FALSE, 4136},
        {PROPSETID_CUSTOM_COMMANDS, 53, TRUE, 4128},
        {PROPSETID_CUSTOM_COMMANDS, 34, FALSE, IMGLIB_IMAGE_BUFFER_SIZE + 40},
    };
    for (const Case& c : cases) {
        // The vector is 16 bytes larger than the item needs, while the request declares one byte
        // too few. A write past the declared length therefore lands in memory the test owns and
        // shows as a changed 0xA5.
        std::vector<UCHAR> value(c.needed + 16, 0xA5);
        const std::vector<UCHAR> before = value;
        PropertyAnswer a = Property(c.isSet, c.set, c.id, value, c.needed - 1);
        EXPECT_EQ(a.status, STATUS_BUFFER_TOO_SMALL) << "id " << c.id;
        // The comparison skips the first 24 bytes, the place of the request's own KSPROPERTY.
        EXPECT_TRUE(std::equal(value.begin() + sizeof(KSPROPERTY), value.end(),
                               before.begin() + sizeof(KSPROPERTY)))
            << "id " << c.id << " wrote into a buffer too short for it";
    }
    // The order of checks matters here: a custom set of 19 programs its output even when the value
    // is out of range, so the length has to be checked before that step.
    EXPECT_TRUE(VendorTrace(0x13).empty() && VendorTrace(0x14).empty())
        << "no register access for a refused request";
}

TEST_F(PropertiesTest, VideoControlModeAndActualRate)
{
    const FrameRateDescription saved = HighSpeedFrameRates[1];
    HighSpeedFrameRates[1] = {
        .DimenX = 640, .DimenY = 480, .RateCount = 1, .RateIndex = 0, .Rates = {30}};
    // The stream runs at 15 frames per second while the table entry allows 30, so the current and
    // the fastest interval in the answer can be told apart.
    ctx_->AvgTimePerFrame = 666666;
    std::vector<UCHAR> value(56, 0);
    // Only the width is filled in. The height at 36 stays 0 and the 640 x 480 entry is still
    // found, so this lookup goes by width.
    Put<LONG>(value, 32, 640);
    PropertyAnswer a = Property(FALSE, PROPSETID_VIDCAP_VIDEOCONTROL,
                                KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE, value);
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.actual, 56u);
    // Offset 40 takes the interval from the context and offset 48 the fastest one from the table,
    // 10,000,000 / 30 = 333333.
    EXPECT_EQ(At<LONGLONG>(value, 40), 666666);
    EXPECT_EQ(At<LONGLONG>(value, 48), 333333);
    Put<LONG>(value, 32, 123);
    EXPECT_EQ(Property(FALSE, PROPSETID_VIDCAP_VIDEOCONTROL,
                       KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE, value)
                  .status,
              STATUS_NOT_SUPPORTED);

    // Sets every bit, including those of the stream index at 24; the set is accepted all the same.
    std::vector<UCHAR> mode(32, 0xFF);
    a = Property(TRUE, PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, mode);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.actual, 32u);
    EXPECT_EQ(
        Property(TRUE, PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_CAPS, mode).status,
        STATUS_NOT_SUPPORTED);
    a = Property(FALSE, PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, mode);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    // The buffer still held 0xFF here before the get, so the 0 was written by it: the mode sent
    // above is not kept.
    EXPECT_EQ(At<LONG>(mode, 28), 0);
    HighSpeedFrameRates[1] = saved;
}

}  // namespace
}  // namespace lumacap::test
