// `.reg` text: every value type through a load, a save and a second load;
// the writer's forms; deletions; text encodings; all-or-nothing loads.
#include "platform/registry/unicode.h"
#include "registry_fixture.h"

namespace {

using namespace regtest;
using platform::registry::QueryValue;

// Feeds registry text to the loader and checks the outcome through value queries, key lookups and
// the text the store saves again. One table of typed values drives the round-trip test: it
// supplies the input lines and also the bytes expected after each load. The other tests write
// their own text to pin down merging, deletion, encodings and rejected input. They all lean on the
// fixture, which empties the store around each test, while loads within a test add to what is
// already there.
constexpr std::u16string_view kKey = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Types";

// Pairs one input line with the value it must produce. The data is compared byte for byte, so its
// length matters as much as its content.
struct TypedCase {
    std::string line;  // as it appears in the file
    std::u16string name;
    ULONG type;
    std::vector<uint8_t> data;
};

// The rows mix canonical input with forms the writer spells differently, such as an upper-case
// DWORD with one digit or a hex list broken over two lines. The non-ASCII name is split into two
// literals because a hex escape takes in as many hex digits as follow it, and the letter e would
// be read as part of \x9F.
std::vector<TypedCase> EveryType()
{
    std::vector<uint8_t> longBlob(100);
    // The cast keeps the low byte, so the pattern wraps: index 37 gives 259, stored as 3.
    for (size_t i = 0; i < longBlob.size(); ++i) longBlob[i] = static_cast<uint8_t>(i * 7);
    std::string longLine = "\"Long\"=hex:";
    for (size_t i = 0; i < longBlob.size(); ++i) {
        char byte[8];
        // The last byte gets no comma, since a list must not end in one unless a continuation
        // follows. The result is a single input line of 310 characters, which the writer has to
        // wrap.
        std::snprintf(byte, sizeof byte, "%02X%s", longBlob[i], i + 1 < longBlob.size() ? "," : "");
        longLine += byte;
    }
    return {
        {"\"Text\"=\"a \\\"quoted\\\" \\\\ path\"", u"Text", REG_SZ, Sz(u"a \"quoted\" \\ path")},
        {"\"Empty\"=\"\"", u"Empty", REG_SZ, {0, 0}},
        {"@=\"the default\"", u"", REG_SZ, Sz(u"the default")},
        {"\"Count\"=dword:0000002a", u"Count", REG_DWORD, {0x2a, 0, 0, 0}},
        {"\"Short\"=DWORD:7", u"Short", REG_DWORD, {7, 0, 0, 0}},
        {"\"Blob\"=hex:00,01,ff,\\\n    80,7F", u"Blob", REG_BINARY, {0, 1, 0xff, 0x80, 0x7f}},
        {"\"NoData\"=hex:", u"NoData", REG_BINARY, {}},
        {longLine, u"Long", REG_BINARY, longBlob},
        {"\"None\"=hex(0):01", u"None", REG_NONE, {1}},
        {"\"Expand\"=hex(2):25,00,50,00,25,00,00,00", u"Expand", REG_EXPAND_SZ, Sz(u"%P%")},
        {"\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00",
         u"Multi",
         REG_MULTI_SZ,
         {0x61, 0, 0, 0, 0x62, 0, 0, 0, 0, 0}},
        {"\"Q\"=hex(b):01,02,03,04,05,06,07,08", u"Q", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"\"Big\"=hex(5):00,00,00,01", u"Big", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}},
        {"\"Link\"=hex(6):41,00", u"Link", REG_LINK, {0x41, 0}},
        {"\"Res\"=hex(8):aa", u"Res", REG_RESOURCE_LIST, {0xaa}},
        {"\"Full\"=hex(9):bb", u"Full", REG_FULL_RESOURCE_DESCRIPTOR, {0xbb}},
        {"\"Req\"=hex(a):cc", u"Req", REG_RESOURCE_REQUIREMENTS_LIST, {0xcc}},
        {"\"Custom\"=hex(12345678):dd", u"Custom", 0x12345678, {0xdd}},
        {"\"TwoByteDword\"=hex(4):34,12", u"TwoByteDword", REG_DWORD, {0x34, 0x12}},
        {"\"SzWithBreak\"=hex(1):61,00,0a,00,00,00", u"SzWithBreak", REG_SZ, Sz(u"a\n")},
        {"\"SzUnterminated\"=hex(1):61,00", u"SzUnterminated", REG_SZ, {0x61, 0}},
        {"\"Gr\xC3\xBC\xC3\x9F"
         "e \xE6\x97\xA5 \xF0\x9F\x98\x80\"=\"\xC3\xBC\"",
         u"Grüße 日 😀", REG_SZ, Sz(u"ü")},
        {"\"with = and ;\"=dword:1", u"with = and ;", REG_DWORD, {1, 0, 0, 0}},
    };
}

std::string TypesFile()
{
    std::string text =
        "Windows Registry Editor Version 5.00\n\n; every value type\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Types]\n";
    for (const TypedCase& c : EveryType()) text += c.line + "\n";
    return text;
}

// An ASSERT in a helper leaves only the helper: after a missing value the remaining rows are
// skipped, but the calling test goes on.
void ExpectEveryType()
{
    for (const TypedCase& c : EveryType()) {
        auto value = QueryValue(kKey, c.name);
        ASSERT_TRUE(value.has_value()) << c.line;
        EXPECT_EQ(value->type, c.type) << c.line;
        EXPECT_EQ(value->data, c.data) << c.line;
    }
}

TEST_F(RegistryTest, EveryValueTypeSurvivesLoadSaveLoad)
{
    Load(TypesFile());
    ExpectEveryType();
    std::string saved = SavedText();

    // Without this the second load would merge into the values of the first, and anything lost by
    // the save would go unnoticed.
    platform::registry::Clear();
    Load(saved);
    ExpectEveryType();
    EXPECT_EQ(SavedText(), saved) << "a second save writes the same text";

    // The writer's forms: plain strings and dwords stay readable; what they
    // cannot carry falls back to hex(N):; long lists wrap.
    for (const char* line :
         {"\"Text\"=\"a \\\"quoted\\\" \\\\ path\"\n", "@=\"the default\"\n",
          "\"Short\"=dword:00000007\n", "\"TwoByteDword\"=hex(4):34,12\n",
          "\"SzWithBreak\"=hex(1):61,00,0a,00,00,00\n", "\"SzUnterminated\"=hex(1):61,00\n",
          "\"Blob\"=hex:00,01,ff,80,7f\n", "\"Q\"=hex(b):01,02,03,04,05,06,07,08\n",
          "\"Custom\"=hex(12345678):dd\n"}) {
        // Each pattern ends in a newline, so it also proves that nothing follows the value on its
        // line. Short shows the normalising: DWORD:7 comes back as dword:00000007.
        EXPECT_NE(saved.find(line), std::string::npos) << line << "in\n" << saved;
    }
    size_t start = 0;
    while (start < saved.size()) {
        size_t end = saved.find('\n', start);
        // The length leaves out the newline and counts UTF-8 bytes, not characters.
        EXPECT_LE(end - start, 80u) << saved.substr(start, end - start);
        start = end + 1;
    }
}

// Key and value names match without regard to case, and the first spelling is the one kept. The
// second section therefore lands in Software\Vendor, where "a" overwrites the data of "A" with 2
// but does not rename it. The parent key gets a section of its own in the output although the
// input never lists it.
TEST_F(RegistryTest, KeySpellingsMergeIntoOneKey)
{
    Load(
        "Windows Registry Editor Version 5.00\n\n"
        "[hkey_local_machine\\Software\\Vendor]\n\"A\"=dword:1\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VENDOR]\n\"a\"=dword:2\n\"B\"=dword:3\n");
    std::string saved = SavedText();
    EXPECT_EQ(saved,
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_LOCAL_MACHINE\\Software]\n\n"
              "[HKEY_LOCAL_MACHINE\\Software\\Vendor]\n"
              "\"A\"=dword:00000002\n\"B\"=dword:00000003\n\n");
}

TEST_F(RegistryTest, DeletionLinesRemoveKeysAndValues)
{
    Load(
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_LOCAL_MACHINE\\A]\n\"x\"=dword:1\n\"y\"=dword:2\n"
        "[HKEY_LOCAL_MACHINE\\A\\B]\n[HKEY_LOCAL_MACHINE\\A\\B\\C]\n\"deep\"=\"1\"\n"
        "[HKEY_LOCAL_MACHINE\\A\\Kept]\n");
    // Opened before the deletion, two levels below the top of what will be removed from A, to show
    // later what an existing handle sees when its key goes away with a parent.
    HANDLE open = nullptr;
    ASSERT_EQ(Open(u"\\REGISTRY\\MACHINE\\A\\B\\C", &open), STATUS_SUCCESS);

    Load(
        "Windows Registry Editor Version 5.00\n\n"
        "[-HKEY_LOCAL_MACHINE\\A\\B]\n"
        "\"ignored\"=dword:9\n"  // belongs to the deleted key
        "[HKEY_LOCAL_MACHINE\\A]\n\"X\"=-\n");
    // B takes its subkey C with it, while its sibling Kept stays. The value stored as "x" is
    // removed by the line for "X".
    EXPECT_FALSE(platform::registry::KeyExists(u"\\REGISTRY\\MACHINE\\A\\B"));
    EXPECT_TRUE(platform::registry::KeyExists(u"\\REGISTRY\\MACHINE\\A\\Kept"));
    EXPECT_FALSE(QueryValue(u"\\REGISTRY\\MACHINE\\A", u"x").has_value());
    EXPECT_TRUE(QueryValue(u"\\REGISTRY\\MACHINE\\A", u"y").has_value());
    EXPECT_EQ(SavedText().find("ignored"), std::string::npos);
    // A handle into the deleted subtree now sees a deleted key.
    EXPECT_EQ(Set(open, u"v", REG_DWORD, Dword(1)), STATUS_KEY_DELETED);
    // A handle to a deleted key still has to be closed, or the fixture's handle count fails the
    // test.
    EXPECT_EQ(ZwClose(open), STATUS_SUCCESS);
    // Deleting what is not there is not an error.
    Load("Windows Registry Editor Version 5.00\n[-HKEY_LOCAL_MACHINE\\Nothing\\Here]\n");
}

// The saved text of the plain UTF-8 load is the reference for the other two encodings. The input
// uses CRLF, also inside a continued hex list, while the saved line ends in a bare LF.
TEST_F(RegistryTest, Utf8Utf8BomAndUtf16TextReadTheSame)
{
    const std::string utf8 =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Enc]\r\n"
        "\"N\xC3\xA4me\"=\"V\xC3\xA4lue \xF0\x9F\x98\x80\"\r\n"
        "\"Bin\"=hex:01,\\\r\n  02\r\n";
    Load(utf8);
    const std::string expected = SavedText();
    EXPECT_NE(expected.find("\"N\xC3\xA4me\"=\"V\xC3\xA4lue \xF0\x9F\x98\x80\"\n"),
              std::string::npos);

    platform::registry::Clear();
    Load("\xEF\xBB\xBF" + utf8);
    EXPECT_EQ(SavedText(), expected);

    auto wide = platform::unicode::FromUtf8(utf8);
    ASSERT_TRUE(wide.has_value());
    // FF FE marks little-endian UTF-16, so the low byte of each unit goes first: U+00E4 becomes E4
    // 00. The emoji is already a surrogate pair in the wide string, D83D DE00, and gives 3D D8 00
    // DE.
    std::string utf16 = "\xFF\xFE";
    for (char16_t c : *wide) {
        utf16.push_back(static_cast<char>(c & 0xFF));
        utf16.push_back(static_cast<char>(c >> 8));
    }
    platform::registry::Clear();
    Load(utf16);
    EXPECT_EQ(SavedText(), expected);
}

// Most rows put valid lines ahead of the broken one. If the loader applied lines as it read them,
// the key Good would exist after the failure.
TEST_F(RegistryTest, TextThatDoesNotParseChangesNothing)
{
    struct Case {
        std::string text;
        size_t line;  // 0: not tied to a line
    };
    const std::string header = "Windows Registry Editor Version 5.00\n";
    const std::string good = "[HKEY_LOCAL_MACHINE\\Good]\n\"v\"=dword:1\n";
    // Rows with embedded zero bytes pass an explicit length, because a string built from a bare
    // literal would stop at the first zero.
    const Case cases[] = {
        {"[HKEY_LOCAL_MACHINE\\Good]\n", 1},
        {"REGEDIT4\n" + good, 1},
        {header + "\"v\"=dword:1\n", 2},
        {header + good + "[HKEY_CURRENT_USER\\X]\n", 4},
        {header + good + "[HKEY_LOCAL_MACHINE\\\\X]\n", 4},
        {header + good + "[HKEY_LOCAL_MACHINE\\X\n", 4},
        {header + good + "[]\n", 4},
        {header + good + "[-HKEY_LOCAL_MACHINE]\n", 4},
        {header + good + "\"a\"=dword:123456789\n", 4},
        {header + good + "\"a\"=dword:\n", 4},
        {header + good + "\"a\"=dword:xyz\n", 4},
        {header + good + "\"a\"=hex:1,2,zz\n", 4},
        {header + good + "\"a\"=hex:01,,02\n", 4},
        {header + good + "\"a\"=hex:100\n", 4},
        {header + good + "\"a\"=hex(g):00\n", 4},
        {header + good + "\"a\"=hex(1)00\n", 4},
        {header + good + "\"a\"=\"unterminated\n", 4},
        {header + good + "\"a\"=\"x\" trailing\n", 4},
        {header + good + "\"a\"=something\n", 4},
        {header + good + "\"a\" dword:1\n", 4},
        {header + good + "\"unterminated=dword:1\n", 4},
        {header + good + "junk\n", 4},
        {header + good + "\"a\"=hex:01,\\\n\"b\"=hex:02,\\", 5},
        {header + good + "\"" + std::string(16384, 'n') + "\"=dword:1\n", 4},
        {header + good + "[HKEY_LOCAL_MACHINE\\" + std::string(256, 'k') + "]\n", 4},
        {header + good + "\"bad utf8 \xC3\"=dword:1\n", 0},
        {std::string("\xFF\xFEW\0x", 5), 0},  // odd UTF-16 byte count
        {std::string("\xFE\xFF\0W", 4), 0},   // big-endian UTF-16
    };
    for (const Case& c : cases) {
        platform::registry::Result result = platform::registry::LoadRegText(c.text);
        // Only the first 120 characters are printed, which keeps the row with the 16384-character
        // name readable.
        EXPECT_FALSE(result.ok) << c.text.substr(0, 120);
        EXPECT_EQ(result.line, c.line) << c.text.substr(0, 120) << ": " << result.message;
        EXPECT_FALSE(result.message.empty());
        EXPECT_FALSE(platform::registry::KeyExists(u"\\REGISTRY\\MACHINE\\Good"))
            << c.text.substr(0, 120);
    }
}

// The store accepts names that the text format has no way to write, so the error surfaces only at
// save time. A failed save must leave the caller's string as it was.
TEST_F(RegistryTest, NamesTheFormatCannotCarryFailTheSave)
{
    HANDLE key = nullptr;
    ASSERT_EQ(Create(u"\\REGISTRY\\MACHINE\\N", &key), STATUS_SUCCESS);
    ASSERT_EQ(Set(key, u"line\nbreak", REG_DWORD, Dword(1)), STATUS_SUCCESS);
    std::string text = "unchanged";
    platform::registry::Result result = platform::registry::SaveRegText(text);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(text, "unchanged");
    // The first offending name is removed so that the next failure can come only from the
    // surrogate.
    UNICODE_STRING name = Str(u"line\nbreak");
    ASSERT_EQ(ZwDeleteValueKey(key, &name), STATUS_SUCCESS);
    // Half of a surrogate pair has no valid UTF-8 encoding.
    std::u16string lone(1, static_cast<char16_t>(0xD800));  // an unpaired surrogate
    ASSERT_EQ(Set(key, lone, REG_DWORD, Dword(1)), STATUS_SUCCESS);
    EXPECT_FALSE(platform::registry::SaveRegText(text).ok);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

}  // namespace
