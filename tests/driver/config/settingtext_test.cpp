// The setting text: tokens, comments, line ends, sections and their bodies,
// hexadecimal operands, the eight commands and their operand rules, and
// ApplySection over a loaded file.
#include <atomic>
#include <thread>

#include "tests/driver/config/configbench.h"

namespace configtest {
namespace {

using Tokens = std::vector<std::string>;

// Every line ReadSettingLine gives, as keyword followed by operands.
std::vector<Tokens> Lines(const std::string& text)
{
    // The cursor refers to the caller's text without copying it, and each call moves it on. The
    // text needs no terminating zero, because End limits it.
    SettingCursor cursor = {.Next = text.data(), .End = text.data() + text.size()};
    SettingLine line;
    std::vector<Tokens> out;
    while (ReadSettingLine(&cursor, &line)) {
        // A line refused for an overlong token arrives with an empty keyword, so it appears in the
        // result as a single empty string and is not lost.
        Tokens t{line.Keyword};
        EXPECT_LE(line.OperandCount, 3u);
        for (ULONG i = 0; i < line.OperandCount; ++i) t.push_back(line.Operands[i]);
        out.push_back(t);
        // Even a keyword of the greatest length must leave the last byte of its slot for the
        // terminating zero.
        EXPECT_EQ(line.Keyword[SETTING_SLOT_BYTES - 1], 0);
    }
    return out;
}

struct Section {
    std::string name, body;
    // Lets EXPECT_EQ compare whole lists of sections.
    bool operator==(const Section&) const = default;
};

std::vector<Section> Sections(const std::string& text)
{
    // Two passes: with no array the function only counts, and the second call fills an array of
    // that size and must report the same count.
    const LONG count = IndexSettingSections(text.data(), ULONG(text.size()), nullptr, 0);
    // One entry more than needed keeps the vector from being empty, so data() is a real array even
    // when the count is 0.
    std::vector<SectionEntry> entries(count + 1);
    EXPECT_EQ(IndexSettingSections(text.data(), ULONG(text.size()), entries.data(), count), count);
    std::vector<Section> out;
    for (LONG i = 0; i < count; ++i) {
        EXPECT_EQ(entries[i].Name[SETTING_SLOT_BYTES - 1], 0);
        // Body points into the text and is not terminated there, so the length is needed to cut it
        // out.
        out.push_back({entries[i].Name, std::string(entries[i].Body, entries[i].Length)});
    }
    return out;
}

TEST(SettingTextTokens, LinesTokensAndComments)
{
    const std::string t63(63, 'T'), t64(64, 'T');
    struct Case {
        const char* what;
        std::string text;
        std::vector<Tokens> lines;
    };
    // Only CR ends a line. With LF alone, "I 0xBA 0x01 0x05" and the line after it run together,
    // and everything past the third operand is dropped, so one command is left of two. Texts
    // holding a zero byte are built with an explicit length, as a plain literal would stop at it.
    const Case cases[] = {
        {"trailing comment", "R REG 0x12 ; note\r\n", {{"R", "REG", "0x12"}}},
        {"empty and comment lines are skipped",
         "\r\n; one\r\n   \t\r\n/two\r\n//three\r\nD 0x01\r\n\r\n",
         {{"D", "0x01"}}},
        {"CR alone ends a line", "R A 0x01\rR B 0x02", {{"R", "A", "0x01"}, {"R", "B", "0x02"}}},
        {"LF alone is whitespace: one long line",
         "I 0xBA 0x01 0x05\nI 0xBA 0x02 0x06\n",
         {{"I", "0xBA", "0x01", "0x05"}}},
        {"CR LF is one line end",
         "R A 0x01\r\n\r\nR B 0x02\r\n",
         {{"R", "A", "0x01"}, {"R", "B", "0x02"}}},
        {"tokens after the third operand are ignored",
         "C A 0x1 0x2 0x3 0x4",
         {{"C", "A", "0x1", "0x2"}}},
        {"a comment token mid-line", "R A ;0x12 0x13\r\nR B /x 0x13", {{"R", "A"}, {"R", "B"}}},
        {"a slash inside a token is no comment", "R A 0x12/3", {{"R", "A", "0x12/3"}}},
        {"tab, vertical tab and form feed separate", "R\tA\v0x12\f", {{"R", "A", "0x12"}}},
        {"a zero byte ends the text",
         std::string("R A 0x01\r\n\0R B 0x02", 20),
         {{"R", "A", "0x01"}}},
        {"a 63-byte token fits", "R " + t63 + " 0x1", {{"R", t63, "0x1"}}},
        {"a 64-byte token rejects its line", "R " + t64 + " 0x1\r\nD 0x1", {{""}, {"D", "0x1"}}},
        {"a 64-byte keyword likewise", t64 + "\r\n", {{""}}},
        {"nothing", "", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(Lines(c.text), c.lines) << c.what;
}

TEST(SettingTextTokens, SectionsAndTheirBodies)
{
    const std::string n63(63, 'S'), n64(64, 'S');
    struct Case {
        const char* what;
        std::string text;
        std::vector<Section> sections;
    };
    // A name runs from a bracket to the next closing one, so "[a[b]" is named "a[b". A body runs
    // to the next opening bracket wherever that stands, even in a comment. When a name is too long
    // or holds a zero byte, its body goes with it and is not added to the section before.
    const Case cases[] = {
        {"text before the first [ is no section",
         "junk\r\n[A]one[B]two",
         {{"A", "one"}, {"B", "two"}}},
        {"a [ inside a comment cuts the body",
         "[A]\r\nR X 0x1 ; see [B] here\r\nR Y 0x2",
         {{"A", "\r\nR X 0x1 ; see "}, {"B", " here\r\nR Y 0x2"}}},
        {"a [ without a later ] ends the list", "[A]x[B", {{"A", "x"}}},
        {"] inside a body is ordinary", "[A]x]y", {{"A", "x]y"}}},
        {"the name is verbatim", "[ AP_ON]x[a[b]y", {{" AP_ON", "x"}, {"a[b", "y"}}},
        {"an empty name and an empty body", "[][E]", {{"", ""}, {"E", ""}}},
        {"a 63-byte name fits", "[" + n63 + "]x", {{n63, "x"}}},
        {"a 64-byte name is left out", "[" + n64 + "]x[B]y", {{"B", "y"}}},
        {"a name holding a zero byte is left out", std::string("[A\0B]x[C]y", 10), {{"C", "y"}}},
        {"no sections", "R A 0x1\r\n", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(Sections(c.text), c.sections) << c.what;
}

TEST(SettingTextTokens, HexadecimalOperands)
{
    struct Case {
        const char* token;
        bool number;
        ULONG value;
    };
    // Each character after 0x takes one digit's place, and one that is not hexadecimal counts as
    // 0: 0x1G is 0x10 and 0xG1 is 0x01. At least one real digit is needed, so 0xZZ is refused. Of
    // a longer number the last eight digits remain, so 0x123456789 gives 0x23456789.
    const Case cases[] = {
        {"0x12", true, 0x12}, {"0X1f", true, 0x1F},
        {"0x1G", true, 0x10}, {"0xG1", true, 0x01},
        {"0xZZ", false, 0},   {"0x", false, 0},
        {"12", false, 0},     {"x12", false, 0},
        {"0y12", false, 0},   {"0x123456789", true, 0x23456789},
    };
    for (const Case& c : cases) {
        // No expected value equals this start value, so a success that stored nothing would be
        // noticed.
        ULONG value = 0xDEAD;
        EXPECT_EQ(ParseHexOperand(c.token, &value) != FALSE, c.number) << c.token;
        // On a refused token only the return value counts; what the output then holds is not laid
        // down here.
        if (c.number) {
            EXPECT_EQ(value, c.value) << c.token;
        }
    }
}

class SettingCommandsTest : public ConfigTest {
protected:
    SettingCommandsTest() { SetDeviceDword("SensorSetting", "REG", 0x8000); }

    // Reads and executes the first line of the text and returns the status of its command. EXPECT
    // is used because an ASSERT cannot leave a function that returns a value.
    NTSTATUS Run(const std::string& text)
    {
        SettingCursor cursor = {.Next = text.data(), .End = text.data() + text.size()};
        SettingLine line;
        EXPECT_TRUE(ReadSettingLine(&cursor, &line)) << text;
        return ExecuteSettingLine(ctx_, &line);
    }
};

TEST_F(SettingCommandsTest, CommandsSendTheirRequestsAndRefuseBadOperands)
{
    // A control request as the camera model logged it; for a read, data is what the camera
    // returned.
    struct Request {
        uint16_t wValue, wIndex;
        bool in;
        std::vector<uint8_t> data;
        bool operator==(const Request&) const = default;
    };
    struct Case {
        const char* line;
        uint8_t preset;  // ASIC register 0x8000 before the line
        NTSTATUS status;
        std::vector<Request> requests;
    };
    // Every case with this status expects no request at all, so operands are checked before
    // anything is sent. A line with one operand too many does not even do the read that O and A
    // begin with.
    const NTSTATUS bad = STATUS_INVALID_PARAMETER;
    const Case cases[] = {
        {"R REG 0x12 ; set", 0, STATUS_SUCCESS, {{0x13, 0x8000, false, {0x12}}}},
        {"R REG 0x1234", 0, STATUS_SUCCESS, {{0x13, 0x8000, false, {0x34}}}},
        {"R REG 12", 0, bad, {}},
        {"R REG", 0, bad, {}},
        {"R REG 0x12 0x13", 0, bad, {}},
        {"R 8REG 0x12", 0, bad, {}},
        {"R NOPE 0x12", 0, bad, {}},
        {"O REG 0x04",
         0x21,
         STATUS_SUCCESS,
         {{0x14, 0x8000, true, {0x21}}, {0x13, 0x8000, false, {0x25}}}},
        {"A REG 0xF0",
         0x21,
         STATUS_SUCCESS,
         {{0x14, 0x8000, true, {0x21}}, {0x13, 0x8000, false, {0x20}}}},
        {"A REG 0xF0 0x1", 0x21, bad, {}},
        {"P REG 0x110 0x10", 0x30, STATUS_SUCCESS, {{0x14, 0x8000, true, {0x30}}}},
        {"P REG 0x10 0x00", 0x30, STATUS_FAIL_CHECK,
         std::vector<Request>(5, Request{0x14, 0x8000, true, {0x30}})},
        {"P REG 0x10", 0x30, bad, {}},
        {"I 0x42 0x11 0x05", 0, STATUS_SUCCESS, {{0x17, 0x1142, false, {0x05}}}},
        {"I 0x00 0x11 0x05", 0, bad, {}},
        {"I 0x100 0x11 0x05", 0, bad, {}},
        {"I REG 0x11 0x05", 0, bad, {}},
        {"IW 0xBA 0x09 0x0180", 0, STATUS_SUCCESS, {{0x17, 0x09BA, false, {0x01, 0x80}}}},
        {"IW 0xBA 0x09", 0, bad, {}},
        {"C REG 0x1 0x2", 0, STATUS_SUCCESS, {}},
        {"C NOPE 0x1 0x2", 0, bad, {}},
        {"D 0x01", 0, STATUS_SUCCESS, {}},
        {"D 5", 0, bad, {}},
        {"r REG 0x12", 0, bad, {}},
        {"W REG 0x12", 0, bad, {}},
    };
    for (const Case& c : cases) {
        bench_.model.SetAsic(0x8000, c.preset);
        // Cleared after the preset, so that the log compared below holds the command's requests
        // alone.
        bench_.model.ClearLog();
        EXPECT_EQ(Run(c.line), c.status) << c.line;
        std::vector<Request> sent;
        for (const auto& a : bench_.model.Log()) sent.push_back({a.wValue, a.wIndex, a.in, a.data});
        // The whole list is compared, so a missing, additional or reordered request fails the
        // case.
        EXPECT_EQ(sent, c.requests) << c.line;
    }
}

TEST_F(SettingCommandsTest, DelayWaitsTheLowByteInMilliseconds)
{
    // With the clock frozen, time passes only through Advance, so the measured wait does not
    // depend on how busy the machine is.
    platform::clock::Freeze();
    std::atomic<bool> done{false};
    platform::clock::Ticks waited = 0;
    // The command blocks until its delay is over, so it needs a thread of its own while this one
    // moves the clock.
    std::thread t([&] {
        const platform::clock::Ticks before = platform::clock::Now();
        EXPECT_EQ(Run("D 0x1F4"), STATUS_SUCCESS);
        // Set before done and read after join, so this plain variable needs no lock.
        waited = platform::clock::Now() - before;
        done = true;
    });
    // Advance the frozen clock in 4 ms steps until the wait ends.
    for (int i = 0; i < 1000 && !done; ++i) {
        platform::clock::Advance(4 * platform::clock::kTicksPerMillisecond);
        // A short real pause lets the waiting thread see the new time before the clock moves on
        // again.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t.join();
    platform::clock::Resume();
    // 0x1F4 is 500, and its low byte 0xF4 is 244. The upper limit of 400 lies between the two,
    // leaving room for steps made before the thread notices that its wait is over.
    EXPECT_GE(waited, 244 * platform::clock::kTicksPerMillisecond);
    EXPECT_LT(waited, 400 * platform::clock::kTicksPerMillisecond) << "0x1F4 waits 244 ms, not 500";
}

// ---------------------------------------------------------------------------
// ApplySection over a loaded file
// ---------------------------------------------------------------------------

class ApplySectionTest : public SettingCommandsTest {
protected:
    // Goes the whole way of a real load: files, device type, paths, then LoadSettingFiles. The
    // image is needed too, because the text is not tried without one. The ASSERT leaves only this
    // helper and not the calling test.
    void Install(const std::string& text)
    {
        root_.Text("S10H1201.csr", text);
        root_.Code("C10H1201.bin", "code");
        CameraDeviceType = {1, 2, 0, 1, 1, BUS_SPEED_HIGH};
        BuildSettingPaths(&CameraDeviceType);
        ASSERT_EQ(LoadSettingFiles(), STATUS_SUCCESS);
        bench_.model.ClearLog();
    }
    // Gives register and value of each write in the order sent. Reads, such as those a P line
    // makes, are left out.
    std::vector<std::pair<uint16_t, uint8_t>> AsicWrites() const
    {
        std::vector<std::pair<uint16_t, uint8_t>> out;
        for (const auto& a : bench_.model.Log())
            if (a.wValue == 0x13) out.push_back({a.wIndex, a.data[0]});
        return out;
    }
    SystemRoot root_;
};

TEST_F(ApplySectionTest, RunsTheFirstSectionOfTheExactNameAndSkipsBadLines)
{
    SetDeviceDword("SensorSetting", "OTHER", 0x8001);
    // "ap_on" and " AP_ON" must not match, and the second AP_ON must not run. Inside the section
    // four lines fail in different ways: an unknown register, an unknown command, a number without
    // 0x, and a P that never sees bit 0x80 because the register holds 3. The write to OTHER after
    // them shows that the section went on.
    Install(CrLf({"[ap_on]", "R REG 0x01", "[ AP_ON]", "R REG 0x02", "[AP_ON]",
                  "R REG 0x03 ; first", "R NOPE 0x00", "X REG 0x00", "R REG 4", "P REG 0x80 0x80",
                  "R OTHER 0x05", "[AP_ON]", "R REG 0x06", "[AP_OFF]"}));
    const std::string before(CameraSettingFiles.Text, CameraSettingFiles.TextSize);

    EXPECT_EQ(ApplySection(ctx_, "AP_ON"), STATUS_SUCCESS);
    EXPECT_EQ(AsicWrites(), (std::vector<std::pair<uint16_t, uint8_t>>{{0x8000, 3}, {0x8001, 5}}));
    EXPECT_EQ(std::string(CameraSettingFiles.Text, CameraSettingFiles.TextSize), before)
        << "the loaded text is never modified";

    bench_.model.ClearLog();
    EXPECT_EQ(ApplySection(ctx_, "AP_OFF"), STATUS_SUCCESS) << "empty body";
    EXPECT_EQ(ApplySection(ctx_, "LIB_INIT"), STATUS_SUCCESS) << "absent section";
    // A name of 70 characters cannot match any section, since names over 63 are not indexed. It is
    // treated like an absent section.
    EXPECT_EQ(ApplySection(ctx_, std::string(70, 'A').c_str()), STATUS_SUCCESS);
    EXPECT_TRUE(bench_.model.Log().empty());

    platform::pool::FailNextAllocations(LUMACAP_POOL_TAG, 1);
    // Running out of memory is reported, unlike a bad line, and it strikes before the first
    // request is sent.
    EXPECT_EQ(ApplySection(ctx_, "AP_ON"), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(bench_.model.Log().empty());
}

TEST_F(ApplySectionTest, FailedRegisterOperationsAreSkippedButAVanishedDeviceEndsTheSection)
{
    SetDeviceDword("SensorSetting", "BROKEN", 0x9999);
    Install(CrLf({"[S]", "R BROKEN 0x01", "R REG 0x02", "[LF]", "R REG 0x07\nR REG 0x08\n"}));
    // Requests for register 0x9999 stall; for the others the empty result lets the model answer as
    // usual.
    bench_.model.SetFault(
        [](const usbsim::SetupPacket& s) -> std::optional<usbsim::TransferOutcome> {
            if (s.wIndex == 0x9999) return usbsim::TransferOutcome{usbsim::kUsbdStallPid, 0, false};
            return std::nullopt;
        });
    EXPECT_EQ(ApplySection(ctx_, "S"), STATUS_SUCCESS);
    EXPECT_EQ(bench_.model.Asic(0x8000), 2) << "the line after a stalled write runs";
    EXPECT_EQ(ApplySection(ctx_, "LF"), STATUS_SUCCESS);
    // The operands are REG, 0x07 and the R of the next line. R takes exactly two, so the line is
    // refused and the register keeps the 2 from section S.
    EXPECT_EQ(bench_.model.Asic(0x8000), 2) << "LF-only lines form one line of three operands";

    bench_.host.Remove();
    // Either status is accepted, as both say the device has gone. Unlike a stall, this is passed
    // on to the caller.
    const NTSTATUS gone = ApplySection(ctx_, "S");
    EXPECT_TRUE(gone == STATUS_DEVICE_NOT_CONNECTED || gone == STATUS_DEVICE_REMOVED)
        << std::hex << gone;
    // The context remembers the loss as well, not just the returned status.
    EXPECT_EQ(ctx_->DeviceGone, 1);
}

}  // namespace
}  // namespace configtest
