// The Zw registry calls: opening and creating keys by absolute and relative
// names, case-blind lookup, volatile keys, the query record sizes, access
// rights, deletion, enumeration, the device key, and the IRQL rule.
#include <algorithm>
#include <cstring>

#include "platform/kernel/irql.h"
#include "platform/kernel/verifier.h"
#include "registry_fixture.h"

namespace {

using namespace regtest;

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

TEST_F(RegistryTest, KeysAndValuesAreFoundWhateverTheirCase)
{
    // The stored spellings are DidOda and ConditionFlg. The lookups below use other spellings, so
    // a match by exact case would find neither the key nor the value.
    Load(
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DidOda\\V7300]\n"
        "\"ConditionFlg\"=dword:00000007\n");
    HANDLE key = nullptr;
    // The product key path ends with a backslash; the lookup ignores it.
    ASSERT_EQ(Open(u"\\registry\\machine\\software\\DIDODA\\v7300\\", &key, KEY_READ),
              STATUS_SUCCESS);
    UNICODE_STRING name = Str(u"CONDITIONflg");
    // A partial record has 12 fixed bytes before its data, so 20 bytes leave room for 8. The DWORD
    // needs 12 + 4 = 16 and fits.
    UCHAR buffer[20];
    ULONG length = 0;
    ASSERT_EQ(
        ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &length),
        STATUS_SUCCESS);
    auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    EXPECT_EQ(info->Type, static_cast<ULONG>(REG_DWORD));
    // The DWORD 7 is stored low byte first as 07 00 00 00, so the first data byte carries the
    // value.
    EXPECT_EQ(info->Data[0], 7);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);

    // A create under another spelling opens the key that is there, and the
    // stored spelling is the one enumeration reports.
    ULONG disposition = 0;
    ASSERT_EQ(Create(u"\\REGISTRY\\MACHINE\\SOFTWARE\\didoda", &key, REG_OPTION_NON_VOLATILE,
                     &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    ASSERT_EQ(Open(u"\\REGISTRY\\MACHINE\\SOFTWARE", &key), STATUS_SUCCESS);
    UCHAR keyInfo[64];
    // Index 0 is enough, because the loaded text gives SOFTWARE a single subkey. The record takes
    // 16 fixed bytes and 12 name bytes, well inside the 64.
    ASSERT_EQ(ZwEnumerateKey(key, 0, KeyBasicInformation, keyInfo, sizeof keyInfo, &length),
              STATUS_SUCCESS);
    auto* basic = reinterpret_cast<KEY_BASIC_INFORMATION*>(keyInfo);
    // NameLength counts bytes and the name has no terminator, so the length has to be passed: 12 /
    // 2 = 6 characters.
    EXPECT_EQ(std::u16string(basic->Name, basic->NameLength / 2), u"DidOda");
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(RegistryTest, OpenAndCreateResolveNamesAsTheKernelDoes)
{
    // This handle serves as the root for the relative names below and has to stay open until the
    // last of them has been tried.
    HANDLE software = nullptr;
    ULONG disposition = 0;
    ASSERT_EQ(
        Create(u"\\REGISTRY\\MACHINE\\SOFTWARE", &software, REG_OPTION_NON_VOLATILE, &disposition),
        STATUS_SUCCESS);
    // The store starts without SOFTWARE, so this create makes it. The cases below depend on it
    // being there and on it having no subkeys yet.
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);

    struct Case {
        const char* what;
        // A full path, or a name resolved against the SOFTWARE handle when `relative` is set.
        std::u16string_view name;
        bool relative;
        // The status the open must return. It also tells the loop whether there is a handle to
        // close.
        NTSTATUS open;
    };
    const Case cases[] = {
        {"missing key", u"\\REGISTRY\\MACHINE\\SOFTWARE\\Nope", false,
         STATUS_OBJECT_NAME_NOT_FOUND},
        {"missing middle", u"\\REGISTRY\\MACHINE\\Nope\\SOFTWARE", false,
         STATUS_OBJECT_NAME_NOT_FOUND},
        {"outside the registry", u"\\Device\\Thing", false, STATUS_OBJECT_PATH_NOT_FOUND},
        {"absolute without backslash", u"REGISTRY\\MACHINE", false, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {"relative with backslash", u"\\Sub", true, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {"empty relative name", u"", true, STATUS_SUCCESS},
        {"hive root", u"\\REGISTRY\\MACHINE", false, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        HANDLE key = nullptr;
        // An empty relative name opens the root key itself once more. That gives a second handle
        // to SOFTWARE, which is closed in the loop while the first one stays usable.
        EXPECT_EQ(Open(c.name, &key, KEY_READ, c.relative ? software : nullptr), c.open) << c.what;
        if (NT_SUCCESS(c.open)) {
            EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
        }
    }

    // Relative create and open; only the last component is created.
    HANDLE sub = nullptr;
    ASSERT_EQ(Create(u"Vendor", &sub, REG_OPTION_NON_VOLATILE, &disposition, software),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_EQ(ZwClose(sub), STATUS_SUCCESS);
    EXPECT_EQ(Create(u"Missing\\Leaf", &sub, REG_OPTION_NON_VOLATILE, &disposition, software),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // A refused create must leave nothing behind, so the absent middle key may not appear as a
    // side effect. The next check finds Vendor by a lower-case spelling.
    EXPECT_FALSE(platform::registry::KeyExists(u"\\REGISTRY\\MACHINE\\SOFTWARE\\Missing"));
    EXPECT_TRUE(platform::registry::KeyExists(u"\\REGISTRY\\MACHINE\\SOFTWARE\\vendor"));
    // \REGISTRY holds only its hives; bad options and handles are refused.
    EXPECT_EQ(Create(u"\\REGISTRY\\NEWHIVE", &sub), STATUS_ACCESS_DENIED);
    // The name and the root handle are both good here, which leaves the option value as the one
    // thing to refuse.
    EXPECT_EQ(Create(u"X", &sub, 0x8, nullptr, software), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Open(u"Vendor", &sub, KEY_READ, reinterpret_cast<HANDLE>(0x1234)),
              STATUS_INVALID_HANDLE);
    // A key name may have at most 255 characters, so 256 is the shortest length that has to fail.
    EXPECT_EQ(Create(std::u16string(256, u'k'), &sub, 0, nullptr, software),
              STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(ZwClose(software), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Volatile keys
// ---------------------------------------------------------------------------

TEST_F(RegistryTest, VolatileKeysAndTheirChildrenStayVolatileAndUnsaved)
{
    HANDLE driver = nullptr;
    // SYSTEM is made in a step of its own because a create makes only the last component. Going
    // straight to SYSTEM\Driver would fail with STATUS_OBJECT_NAME_NOT_FOUND.
    ASSERT_EQ(Create(u"\\REGISTRY\\MACHINE\\SYSTEM", &driver), STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(driver), STATUS_SUCCESS);
    ASSERT_EQ(Create(u"\\REGISTRY\\MACHINE\\SYSTEM\\Driver", &driver), STATUS_SUCCESS);
    ASSERT_EQ(Set(driver, u"Kept", REG_DWORD, Dword(1)), STATUS_SUCCESS);

    HANDLE sensor = nullptr;
    ULONG disposition = 0;
    ASSERT_EQ(Create(u"SensorSetting", &sensor, REG_OPTION_VOLATILE, &disposition, driver),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    // The value gets a name that occurs nowhere else, so the search of the saved text at the end
    // can tell whether the contents of a volatile key leaked into it.
    ASSERT_EQ(Set(sensor, u"Forgotten", REG_DWORD, Dword(2)), STATUS_SUCCESS);

    HANDLE child = nullptr;
    // A non-volatile child would have to be saved under a parent that is not, so the create is
    // refused. The same create with the volatile option passes just below.
    EXPECT_EQ(Create(u"Solid", &child, REG_OPTION_NON_VOLATILE, nullptr, sensor),
              STATUS_CHILD_MUST_BE_VOLATILE);
    ASSERT_EQ(Create(u"Fluid", &child, REG_OPTION_VOLATILE, nullptr, sensor), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(child), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(sensor), STATUS_SUCCESS);

    // Opening an existing non-volatile key with the volatile option leaves
    // it non-volatile.
    ASSERT_EQ(Create(u"Plain", &child, REG_OPTION_NON_VOLATILE, nullptr, driver), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(child), STATUS_SUCCESS);
    ASSERT_EQ(Create(u"Plain", &child, REG_OPTION_VOLATILE, &disposition, driver), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(ZwClose(child), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(driver), STATUS_SUCCESS);

    // The two keys that must be saved are looked for first. Without that, an empty text would
    // satisfy the three checks for absence.
    std::string text = SavedText();
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SYSTEM\\Driver]\n\"Kept\"=dword:00000001\n"),
              std::string::npos)
        << text;
    // Plain was last opened with the volatile option, and its presence here proves that the option
    // had no effect on the existing key.
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SYSTEM\\Driver\\Plain]"), std::string::npos) << text;
    EXPECT_EQ(text.find("SensorSetting"), std::string::npos) << text;
    EXPECT_EQ(text.find("Forgotten"), std::string::npos) << text;
    EXPECT_EQ(text.find("Fluid"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------
// Query record sizes
// ---------------------------------------------------------------------------

struct QueryResult {
    NTSTATUS status;
    // Preset to 0xDEAD by Query, so a call that leaves it unwritten shows up as a wrong size.
    ULONG resultLength;
    std::vector<UCHAR> buffer;  // `length` bytes and one guard byte, preset to 0xCC
    bool overrun;               // the guard byte changed
};

// Runs one value query with exactly `length` bytes on offer and returns all that the call left
// behind. The vector is one byte longer than the call is told, so a write just past the end lands
// in the guard byte instead of outside the allocation. It also makes length 0 work, since the
// vector then still has one byte to point at.
QueryResult Query(HANDLE key, std::u16string_view valueName, KEY_VALUE_INFORMATION_CLASS infoClass,
                  ULONG length)
{
    QueryResult r{0, 0xDEAD, std::vector<UCHAR>(length + 1, 0xCC), false};
    UNICODE_STRING name = Str(valueName);
    r.status = ZwQueryValueKey(key, &name, infoClass, r.buffer.data(), length, &r.resultLength);
    // The guard sits at index `length`, the first byte the call does not own.
    r.overrun = r.buffer[length] != 0xCC;
    return r;
}

TEST_F(RegistryTest, QueryRecordsAreSizedAndFilledTheKernelWay)
{
    // The value Five has an 8-byte name and 5 data bytes. Unequal sizes make a record that mixes
    // up the name length and the data length fail the checks.
    HANDLE key = nullptr;
    ASSERT_EQ(Create(u"\\REGISTRY\\MACHINE\\Q", &key), STATUS_SUCCESS);
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
    ASSERT_EQ(Set(key, u"Five", REG_BINARY, data), STATUS_SUCCESS);  // 8 name bytes, 5 data bytes

    struct Case {
        KEY_VALUE_INFORMATION_CLASS infoClass;
        // Below this length the call fails without writing. From here up to `required` it fills
        // the fixed part and reports an overflow.
        ULONG fixed;     // bytes before the name or data
        ULONG required;  // whole record
    };
    // The required sizes are 12 + 8 = 20 for basic, 12 + 5 = 17 for partial and 28 + 5 = 33 for
    // full. In the full record the name ends at 20 + 8 = 28, already a multiple of 4, so no
    // padding comes before the data. Names that need padding are covered by the test of the full
    // record further down.
    const Case cases[] = {
        {KeyValueBasicInformation, 12, 12 + 8},
        {KeyValuePartialInformation, 12, 12 + 5},
        {KeyValueFullInformation, 20, 28 + 5},  // data right after the name, at 20 + 8
    };
    for (const Case& c : cases) {
        // The lengths sit on both sides of the two limits. For the partial class they are 0, 11,
        // 12, 16, 17 and 26: the first two are too small, the next two overflow and the last two
        // succeed.
        for (ULONG length :
             {0u, c.fixed - 1, c.fixed, c.required - 1, c.required, c.required + 9}) {
            SCOPED_TRACE(testing::Message() << "class " << c.infoClass << " length " << length);
            QueryResult r = Query(key, u"Five", c.infoClass, length);
            // The full size is reported whatever the outcome, even for length 0, so a caller can
            // learn how much to allocate from a failed call.
            EXPECT_EQ(r.resultLength, c.required);
            EXPECT_FALSE(r.overrun);
            if (length < c.fixed) {
                EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
                // The loop covers the guard byte as well, so it holds for length 0, where the
                // guard is the whole buffer.
                for (UCHAR b : r.buffer) ASSERT_EQ(b, 0xCC) << "nothing may be written";
                continue;
            }
            // STATUS_BUFFER_OVERFLOW differs from the failure above: it is a warning, and the
            // fixed part of the record is valid with it.
            EXPECT_EQ(r.status, length >= c.required ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW);
            ULONG type = 0;
            // Type follows the 4-byte TitleIndex in all three record layouts, so one read at
            // offset 4 serves every class before the code splits by class.
            std::memcpy(&type, r.buffer.data() + 4, 4);
            EXPECT_EQ(type, static_cast<ULONG>(REG_BINARY))
                << "the fixed part is filled in either case";
            if (c.infoClass == KeyValuePartialInformation) {
                auto* p = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(r.buffer.data());
                // DataLength gives the size of the stored data even when none of it was copied.
                EXPECT_EQ(p->DataLength, 5u);
                if (r.status == STATUS_SUCCESS) {
                    EXPECT_EQ(std::memcmp(p->Data, data.data(), 5), 0);
                } else {
                    // With length 16 four of the five data bytes would fit, yet bytes 12 to 15
                    // must keep their 0xCC. The data is copied whole or not at all.
                    for (ULONG i = c.fixed; i < length; ++i)
                        EXPECT_EQ(r.buffer[i], 0xCC) << "no data on overflow";
                }
            } else if (c.infoClass == KeyValueFullInformation) {
                auto* f = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(r.buffer.data());
                // The offset is part of the fixed 20 bytes, so it is checked on overflow too, when
                // the data it points at was not delivered.
                EXPECT_EQ(f->DataOffset, 28u);
                EXPECT_EQ(f->DataLength, 5u);
                EXPECT_EQ(f->NameLength, 8u);
                if (r.status == STATUS_SUCCESS) {
                    // The name is not terminated and the data follows it directly, so the count of
                    // 4 characters is passed.
                    EXPECT_EQ(std::u16string(f->Name, 4), u"Five");
                    EXPECT_EQ(std::memcmp(r.buffer.data() + 28, data.data(), 5), 0);
                }
            } else {
                auto* b = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(r.buffer.data());
                EXPECT_EQ(b->NameLength, 8u);
                if (r.status == STATUS_SUCCESS) {
                    EXPECT_EQ(std::u16string(b->Name, 4), u"Five");
                }
            }
        }
    }
    // 64 bytes are more than enough for a small record, so the status can only come from the
    // missing name.
    QueryResult missing = Query(key, u"Absent", KeyValuePartialInformation, 64);
    EXPECT_EQ(missing.status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

// The integer read of the driver's registry layer queries partial
// information into 20 bytes: up to 8 data bytes fit, an empty value is a
// success with no data, 9 bytes overflow.
TEST_F(RegistryTest, TwentyBytePartialBufferHoldsEightDataBytes)
{
    HANDLE key = nullptr;
    ASSERT_EQ(Create(u"\\REGISTRY\\MACHINE\\Q", &key), STATUS_SUCCESS);
    // The sizes step over the limit: 8 data bytes make 12 + 8 = 20 and fit exactly, while 9 make
    // 21.
    for (size_t size : {0u, 2u, 4u, 8u, 9u, 12u}) {
        // Each round overwrites the same value, so the sizes must follow the latest data and not
        // what an earlier round stored.
        ASSERT_EQ(Set(key, u"V", REG_BINARY, std::vector<uint8_t>(size, 0x34)), STATUS_SUCCESS);
        QueryResult r = Query(key, u"v", KeyValuePartialInformation, 20);
        EXPECT_EQ(r.status, size <= 8 ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW) << size;
        EXPECT_EQ(r.resultLength, 12 + size);
        // 20 bytes cover the fixed part for every size, so DataLength can be read after an
        // overflow as well. For 12 stored bytes it is 12 and the reported length is 24.
        EXPECT_EQ(reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(r.buffer.data())->DataLength,
                  size);
    }
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

// The class layer's value read sizes its full-information buffer as the
// name bytes with terminator + the data bytes + 24 and copies the data bytes
// it asked for from DataOffset. A stored value of up to 4 bytes more than
// asked fits whatever the name length; the data starts on a ULONG boundary.
TEST_F(RegistryTest, FullRecordFitsNameWithTerminatorPlusDataPlus24)
{
    HANDLE key = nullptr;
    ASSERT_EQ(Create(u"\\REGISTRY\\MACHINE\\Q", &key), STATUS_SUCCESS);
    // The number of data bytes the caller wants, and so what it will copy out, however many are
    // stored.
    const ULONG asked = 4;
    // Odd and even lengths matter because of the padding. A name of 1 character ends at 20 + 2 =
    // 22 and its data moves up to 24; one of 2 characters ends at 24 and needs no padding.
    for (size_t chars = 1; chars <= 40; ++chars) {
        std::u16string name(chars, u'n');
        const ULONG nameBytes = static_cast<ULONG>(2 * chars + 2);
        // Covers nothing stored, less than asked, exactly what was asked, and the 4 extra bytes
        // that still have to fit.
        for (size_t stored : {0u, 2u, 4u, 8u}) {
            SCOPED_TRACE(testing::Message() << chars << " characters, " << stored << " bytes");
            std::vector<uint8_t> data(stored, 0x55);
            // The marker bytes are written only when there is room for them, since the vector is
            // empty for size 0.
            if (stored >= 2) {
                data[0] = 0x34;
                data[1] = 0x12;
            }
            ASSERT_EQ(Set(key, name, REG_BINARY, data), STATUS_SUCCESS);
            // The tightest case is an odd name length with 8 bytes stored. For 1 character the
            // buffer has 4 + 4 + 24 = 32 bytes, and the record needs 24 + 8 = 32. A smaller
            // constant than 24 would make this overflow.
            QueryResult r = Query(key, name, KeyValueFullInformation, nameBytes + asked + 24);
            ASSERT_EQ(r.status, STATUS_SUCCESS);
            EXPECT_FALSE(r.overrun);
            auto* f = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(r.buffer.data());
            EXPECT_EQ(f->DataOffset % 4, 0u);
            EXPECT_GE(f->DataOffset, 20 + 2 * chars);
            // The limit uses `asked` and not `stored`, because the caller copies 4 bytes even from
            // an empty value. For 1 character that reads up to 24 + 4 = 28 of 32.
            EXPECT_LE(f->DataOffset + asked, nameBytes + asked + 24)
                << "the copy stays in the buffer";
            EXPECT_EQ(r.resultLength, f->DataOffset + stored);
            // With nothing stored the range is empty and the comparison holds by itself.
            EXPECT_TRUE(std::equal(data.begin(), data.end(), r.buffer.begin() + f->DataOffset));
        }
    }
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Values, rights, deletion and enumeration
// ---------------------------------------------------------------------------

TEST_F(RegistryTest, HandleRightsDecideWhatACallMayDo)
{
    HANDLE key = nullptr;
    ASSERT_EQ(Create(u"\\REGISTRY\\MACHINE\\R", &key), STATUS_SUCCESS);
    // The value is put in place through the creating handle, so the cases below can query it
    // through handles that may not set it.
    ASSERT_EQ(Set(key, u"V", REG_DWORD, Dword(1)), STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(key), STATUS_SUCCESS);
    // A subkey keeps R from being deleted, so the delete right shows as
    // STATUS_CANNOT_DELETE rather than as a deletion.
    ASSERT_EQ(Create(u"\\REGISTRY\\MACHINE\\R\\Child", &key), STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(key), STATUS_SUCCESS);

    struct Case {
        ACCESS_MASK access;
        // Whether a handle opened with `access` gets past the rights check of a query, a set and a
        // delete.
        bool query, set, remove;
    };
    const Case cases[] = {
        {KEY_READ, true, false, false},     {GENERIC_READ, true, false, false},
        {KEY_WRITE, false, true, false},    {KEY_SET_VALUE, false, true, false},
        {KEY_ALL_ACCESS, true, true, true}, {0, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.access);
        // The open succeeds for every mask, even for 0. The mask is remembered with the handle,
        // and the refusals come from the later calls.
        ASSERT_EQ(Open(u"\\REGISTRY\\MACHINE\\R", &key, c.access), STATUS_SUCCESS);
        QueryResult r = Query(key, u"V", KeyValuePartialInformation, 32);
        EXPECT_EQ(r.status, c.query ? STATUS_SUCCESS : STATUS_ACCESS_DENIED);
        EXPECT_EQ(Set(key, u"V", REG_DWORD, Dword(2)),
                  c.set ? STATUS_SUCCESS : STATUS_ACCESS_DENIED);
        // R has a subkey throughout, yet a handle without the delete right gets
        // STATUS_ACCESS_DENIED. Rights are therefore checked before subkeys. R also survives each
        // round, so the next case can open it again.
        EXPECT_EQ(ZwDeleteKey(key), c.remove ? STATUS_CANNOT_DELETE : STATUS_ACCESS_DENIED);
        EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    }
}

TEST_F(RegistryTest, DeletedKeysRefuseEveryCallThroughOpenHandles)
{
    HANDLE parent = nullptr;
    HANDLE leaf = nullptr;
    HANDLE second = nullptr;
    ASSERT_EQ(Create(u"\\REGISTRY\\MACHINE\\SOFTWARE", &parent), STATUS_SUCCESS);
    ASSERT_EQ(Create(u"Leaf", &leaf, 0, nullptr, parent), STATUS_SUCCESS);
    ASSERT_EQ(Set(leaf, u"V", REG_DWORD, Dword(5)), STATUS_SUCCESS);
    // A second handle to the same key, opened by another spelling. It shows whether a deletion
    // made through one handle is seen through the other.
    ASSERT_EQ(Open(u"leaf", &second, KEY_READ, parent), STATUS_SUCCESS);

    EXPECT_EQ(ZwDeleteKey(parent), STATUS_CANNOT_DELETE) << "has a subkey";
    ASSERT_EQ(ZwDeleteKey(leaf), STATUS_SUCCESS);
    // The handle itself is still valid after the deletion, and only the key behind it is gone.
    // That is why the status is not STATUS_INVALID_HANDLE and why both handles must still be
    // closed below.
    EXPECT_EQ(ZwDeleteKey(leaf), STATUS_KEY_DELETED);
    EXPECT_EQ(Set(leaf, u"V", REG_DWORD, Dword(6)), STATUS_KEY_DELETED);
    // This handle has the query right and was not the one used to delete, so the answer must come
    // from the state of the key.
    EXPECT_EQ(Query(second, u"V", KeyValuePartialInformation, 32).status, STATUS_KEY_DELETED);
    HANDLE below = nullptr;
    // A deleted key is refused as the root of a relative create too, so nothing can be attached
    // below it.
    EXPECT_EQ(Create(u"Below", &below, 0, nullptr, leaf), STATUS_KEY_DELETED);
    EXPECT_FALSE(platform::registry::KeyExists(u"\\REGISTRY\\MACHINE\\SOFTWARE\\Leaf"));
    EXPECT_EQ(ZwClose(leaf), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(second), STATUS_SUCCESS);

    // The hive roots stay.
    HANDLE machine = nullptr;
    ASSERT_EQ(Open(u"\\REGISTRY\\MACHINE", &machine), STATUS_SUCCESS);
    // The call that failed while Leaf existed now succeeds. It also removes what this test made
    // under MACHINE, so the refusal that follows is not owed to SOFTWARE.
    ASSERT_EQ(ZwDeleteKey(parent), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(machine), STATUS_CANNOT_DELETE);
    EXPECT_EQ(ZwClose(machine), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(parent), STATUS_SUCCESS);
}

TEST_F(RegistryTest, EnumerationOrderAndValueDeletion)
{
    HANDLE key = nullptr;
    ASSERT_EQ(Create(u"\\REGISTRY\\MACHINE\\E", &key), STATUS_SUCCESS);
    // The subkeys are created out of order and in mixed case, so neither creation order nor a
    // case-sensitive sort gives the expected result.
    for (std::u16string_view name : {u"beta", u"Alpha", u"GAMMA"}) {
        HANDLE sub = nullptr;
        ASSERT_EQ(Create(name, &sub, 0, nullptr, key), STATUS_SUCCESS);
        ASSERT_EQ(ZwClose(sub), STATUS_SUCCESS);
    }
    for (std::u16string_view name : {u"zeta", u"Eta", u"theta"}) {
        ASSERT_EQ(Set(key, name, REG_DWORD, Dword(1)), STATUS_SUCCESS);
    }
    // Returns the name of the subkey at `index`, or an empty string on failure. The status goes
    // out through the pointer so that the end of the list can be checked.
    auto keyName = [&](ULONG index, NTSTATUS* status) {
        UCHAR buffer[128];
        ULONG length = 0;
        *status = ZwEnumerateKey(key, index, KeyBasicInformation, buffer, sizeof buffer, &length);
        auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
        return NT_SUCCESS(*status) ? std::u16string(info->Name, info->NameLength / 2)
                                   : std::u16string();
    };
    auto valueNames = [&] {
        std::vector<std::u16string> names;
        UCHAR buffer[128];
        ULONG length = 0;
        // Indexes run up from 0 until the first status other than success, so the result is the
        // list of names in enumeration order.
        for (ULONG i = 0; ZwEnumerateValueKey(key, i, KeyValueBasicInformation, buffer,
                                              sizeof buffer, &length) == STATUS_SUCCESS;
             ++i) {
            auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
            names.emplace_back(info->Name, info->NameLength / 2);
        }
        return names;
    };
    NTSTATUS status = 0;
    // Subkeys come sorted without regard to case. A plain comparison of character codes would put
    // GAMMA before beta, because capitals have lower codes.
    EXPECT_EQ(keyName(0, &status), u"Alpha");
    EXPECT_EQ(keyName(1, &status), u"beta");
    EXPECT_EQ(keyName(2, &status), u"GAMMA");
    keyName(3, &status);
    EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
    // Values, unlike subkeys, come in the order in which they were first set. Sorted, Eta would be
    // first.
    EXPECT_EQ(valueNames(), (std::vector<std::u16string>{u"zeta", u"Eta", u"theta"}));

    UNICODE_STRING eta = Str(u"ETA");
    EXPECT_EQ(ZwDeleteValueKey(key, &eta), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteValueKey(key, &eta), STATUS_OBJECT_NAME_NOT_FOUND);
    // The gap closes after a deletion, and theta moves from index 2 to index 1. Code that deletes
    // while it enumerates upwards would skip a value.
    EXPECT_EQ(valueNames(), (std::vector<std::u16string>{u"zeta", u"theta"}));
    // Overwriting keeps the first spelling and the position.
    ASSERT_EQ(Set(key, u"ZETA", REG_SZ, Sz(u"x")), STATUS_SUCCESS);
    EXPECT_EQ(valueNames(), (std::vector<std::u16string>{u"zeta", u"theta"}));
    auto value = platform::registry::QueryValue(u"\\REGISTRY\\MACHINE\\E", u"Zeta");
    ASSERT_TRUE(value.has_value());
    // The overwrite replaces the type as well as the data: the value was a REG_DWORD before.
    EXPECT_EQ(value->type, static_cast<ULONG>(REG_SZ));
    EXPECT_EQ(value->data, Sz(u"x"));
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(RegistryTest, DefaultValueIsTheEmptyName)
{
    HANDLE key = nullptr;
    ASSERT_EQ(Create(u"\\REGISTRY\\MACHINE\\D", &key), STATUS_SUCCESS);
    ASSERT_EQ(Set(key, u"", REG_SZ, Sz(u"dflt")), STATUS_SUCCESS);
    UCHAR buffer[64];
    ULONG length = 0;
    // A null name pointer reaches the same value that was set under the empty name.
    ASSERT_EQ(
        ZwQueryValueKey(key, nullptr, KeyValuePartialInformation, buffer, sizeof buffer, &length),
        STATUS_SUCCESS);
    // Four characters and the terminator make 5 * 2 = 10 data bytes after the 12 fixed ones.
    EXPECT_EQ(length, 12u + 10u);
    EXPECT_NE(SavedText().find("[HKEY_LOCAL_MACHINE\\D]\n@=\"dflt\"\n"), std::string::npos);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// The device's software key
// ---------------------------------------------------------------------------

TEST_F(RegistryTest, DeviceRegistryKeyOpensTheRecordedSoftwareKey)
{
    DEVICE_OBJECT device{};
    // This device has no key recorded for it, so it shows the answer for an unknown device.
    DEVICE_OBJECT stranger{};
    const std::u16string path =
        u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{cam}\\0000";
    // Only the path is recorded here. Nothing in this test has created the key at that point.
    platform::registry::SetDeviceKey(&device, path);

    HANDLE key = nullptr;
    EXPECT_EQ(IoOpenDeviceRegistryKey(&stranger, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key),
              STATUS_INVALID_DEVICE_REQUEST);
    // The device is known at this point, so the refusal is down to the kind of key asked for.
    EXPECT_EQ(IoOpenDeviceRegistryKey(&device, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key),
              STATUS_INVALID_PARAMETER);

    // The key is made on first open when the store lacks it, and it is the
    // same key the installation data fills.
    ASSERT_EQ(IoOpenDeviceRegistryKey(&device, PLUGPLAY_REGKEY_DRIVER, KEY_WRITE, &key),
              STATUS_SUCCESS);
    EXPECT_EQ(Set(key, u"BusSpeed", REG_DWORD, Dword(2)), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    // Reading by path instead of through the handle shows that the value went into the common
    // store. The lookup again ignores case.
    auto value = platform::registry::QueryValue(path, u"busspeed");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->data, Dword(2));

    // The key exists by now, and the handle gets just the rights asked for, so the set through it
    // is refused.
    ASSERT_EQ(IoOpenDeviceRegistryKey(&device, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key),
              STATUS_SUCCESS);
    EXPECT_EQ(Set(key, u"BusSpeed", REG_DWORD, Dword(1)), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);

    platform::registry::SetDeviceKey(&device, u"");
    // With an empty path recorded, the device gets the same answer as the stranger did.
    EXPECT_EQ(IoOpenDeviceRegistryKey(&device, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key),
              STATUS_INVALID_DEVICE_REQUEST);
}

// ---------------------------------------------------------------------------
// IRQL
// ---------------------------------------------------------------------------

struct Violated {
    // The verifier's report, wrapped in a type of its own so that the catch below takes only what
    // the handler threw.
    platform::verifier::Violation violation;
};

TEST_F(RegistryTest, EveryCallFailsTheVerifierAbovePassiveLevel)
{
    HANDLE key = nullptr;
    ASSERT_EQ(Create(u"\\REGISTRY\\MACHINE\\V", &key), STATUS_SUCCESS);
    DEVICE_OBJECT device{};
    platform::registry::SetDeviceKey(&device, u"\\REGISTRY\\MACHINE\\V");
    // The handler leaves by an exception, so the offending call is abandoned at the check and
    // cannot go on to touch the registry. The earlier handler is kept so that it can be put back.
    auto previous = platform::verifier::SetViolationHandler(
        [](const platform::verifier::Violation& v) { throw Violated{v}; });

    UNICODE_STRING name = Str(u"V");
    OBJECT_ATTRIBUTES attributes;
    // The name V is resolved below `key`. A ZwCreateKey that ran would therefore add a subkey
    // rather than reopen the key itself.
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, key, nullptr);
    UCHAR buffer[64];
    ULONG length = 0;
    HANDLE out = nullptr;
    struct Call {
        // Must match the routine's real name, because it is compared with the start of the
        // reported caller.
        const char* name;
        std::function<void()> run;
    };
    // Several of these calls would change the store if they ran: ZwSetValueKey would add V and
    // ZwDeleteKey would remove the key. The checks after the loop rely on that.
    const Call calls[] = {
        {"ZwOpenKey", [&] { ZwOpenKey(&out, KEY_READ, &attributes); }},
        {"ZwCreateKey", [&] { ZwCreateKey(&out, KEY_READ, &attributes, 0, nullptr, 0, nullptr); }},
        {"ZwQueryValueKey",
         [&] {
             ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer,
                             &length);
         }},
        {"ZwSetValueKey", [&] { ZwSetValueKey(key, &name, 0, REG_DWORD, buffer, 4); }},
        {"ZwDeleteValueKey", [&] { ZwDeleteValueKey(key, &name); }},
        {"ZwDeleteKey", [&] { ZwDeleteKey(key); }},
        {"ZwEnumerateKey",
         [&] { ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, sizeof buffer, &length); }},
        {"ZwEnumerateValueKey",
         [&] {
             ZwEnumerateValueKey(key, 0, KeyValueBasicInformation, buffer, sizeof buffer, &length);
         }},
        {"IoOpenDeviceRegistryKey",
         [&] { IoOpenDeviceRegistryKey(&device, PLUGPLAY_REGKEY_DRIVER, 0, &out); }},
    };
    for (const Call& call : calls) {
        // APC_LEVEL is the lowest level above passive, so it catches a rule that only looks for
        // DISPATCH_LEVEL.
        for (KIRQL irql : {KIRQL{APC_LEVEL}, KIRQL{DISPATCH_LEVEL}}) {
            // Declared inside the loop, so the raised level ends with the round. The ZwClose at
            // the end of the test has to run at passive level.
            platform::irql::ScopedIrql raised(irql);
            try {
                call.run();
                // Reached only when the call returned without a violation.
                ADD_FAILURE() << call.name << " ran at IRQL " << int(irql);
            } catch (const Violated& v) {
                EXPECT_EQ(v.violation.rule, "irql-not-passive");
                // The routine, then the function that called it.
                EXPECT_EQ(v.violation.caller.rfind(std::string(call.name) + " (called from ", 0),
                          0u)
                    << v.violation.caller;
            }
        }
    }
    platform::verifier::SetViolationHandler(previous);
    platform::registry::SetDeviceKey(&device, u"");
    // Nothing ran: the key is still there and has no value.
    EXPECT_TRUE(platform::registry::KeyExists(u"\\REGISTRY\\MACHINE\\V"));
    // An earlier ZwSetValueKey would have stored four bytes under this name.
    EXPECT_FALSE(platform::registry::QueryValue(u"\\REGISTRY\\MACHINE\\V", u"V").has_value());
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

}  // namespace
