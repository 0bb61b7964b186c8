// The Zw file calls over a system-root folder: opening by the kernel's
// names, case-blind components, sizes, reads at offsets and at the current
// position, end of file, names that would leave the root, and the IRQL rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/files/files.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/verifier.h"

namespace {

namespace fs = std::filesystem;

// Runs the Zw open, query, read and close calls against a throwaway directory tree that stands in
// for the Windows folder. The FilesTest fixture builds the tree, makes it the system root and
// removes it again; its helpers Open, ReadAt and Standard issue the calls and check the status
// block on the way, so the tests mostly compare statuses and bytes. A handle opened by a test must
// be closed before TearDown, which compares the open count with the one taken in SetUp. The last
// test swaps the verifier's handler for one that throws, and puts the previous one back before
// using the file again.
UNICODE_STRING Str(std::u16string_view s)
{
    UNICODE_STRING u;
    // The string borrows the view's characters, so they must outlive the call that uses it. The
    // callers pass literals, which do.
    u.Buffer = const_cast<PWCH>(s.data());
    // Length counts bytes, not characters, and excludes a terminator: a 10-character name gives
    // 20. The USHORT limits a name to 32767 characters.
    u.Length = static_cast<USHORT>(s.size() * 2);
    u.MaximumLength = u.Length;
    return u;
}

// Gives every test its own tree and root setting. The helpers use EXPECT rather than ASSERT
// because a fatal assertion cannot be used in a function that returns a value.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process id and test name together keep test processes running at the same time out of
        // each other's tree.
        base_ = fs::temp_directory_path() /
                ("lc-files-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A leftover tree with the same name has to go first, since create_symlink throws when the
        // link already exists.
        fs::remove_all(base_);
        root_ = base_ / "Windows";
        fs::create_directories(root_ / "System");
        fs::create_directories(root_ / "system32" / "drivers");
        fs::create_directories(base_ / "outside");
        Write(root_ / "System" / "S10H1201.csr", settingText_);
        // 5000 bytes is more than one 4096-byte unit, so the allocation size differs visibly from
        // the file size.
        Write(root_ / "system32" / "drivers" / "C10H1201.bin", std::string(5000, '\x5A'));
        Write(root_ / "empty.txt", "");
        Write(base_ / "outside" / "secret.txt", "secret");
        // The two links under System lead out of the root to a file that does exist, so a refusal
        // cannot be mistaken for a missing target. The third link, inside.csr, stays within the
        // root.
        fs::create_symlink(base_ / "outside" / "secret.txt", root_ / "System" / "escape.txt");
        fs::create_symlink(base_ / "outside", root_ / "System" / "escapedir");
        fs::create_symlink(root_ / "System" / "S10H1201.csr", root_ / "inside.csr");
        platform::files::SetSystemRoot(root_.string());
        // Only the difference to this count matters, so handles already open elsewhere in the
        // process do not fail the test.
        handlesAtStart_ = platform::handles::OpenCount();
    }
    void TearDown() override
    {
        // This also runs after a failed ASSERT has left the test body early, so a handle whose
        // ZwClose was skipped is reported here as well.
        EXPECT_EQ(platform::handles::OpenCount(), handlesAtStart_) << "a test left a handle open";
        platform::files::SetSystemRoot("");
        fs::remove_all(base_);
    }

    static void Write(const fs::path& path, const std::string& bytes)
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the next step reads it. Binary mode keeps the CR LF pairs as they are on
        // any host.
        std::ofstream(path, std::ios::binary) << bytes;
    }

    // Opens as the driver's setting-file loader does.
    NTSTATUS Open(std::u16string_view path, HANDLE* handle,
                  ULONG options = FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE,
                  ACCESS_MASK access = GENERIC_READ, ULONG disposition = FILE_OPEN,
                  HANDLE root = nullptr)
    {
        // The attributes hold a pointer to this string, so it has to stay alive until ZwCreateFile
        // returns.
        UNICODE_STRING name = Str(path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                                   root, nullptr);
        IO_STATUS_BLOCK io{};
        // A marker that differs from FILE_OPENED, so the check after a successful open proves that
        // the call wrote the field.
        io.Information = 0xBAD;
        NTSTATUS status =
            ZwCreateFile(handle, access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                         FILE_SHARE_READ, disposition, options, nullptr, 0);
        // Holds for refused opens too: the status block must carry the same status as the return
        // value.
        EXPECT_EQ(io.Status, status);
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(io.Information, FILE_OPENED);
        }
        return status;
    }

    // The outcome of one ReadAt call; bytes stays empty unless the read succeeded.
    struct Read {
        NTSTATUS status;
        ULONG_PTR information;
        std::string bytes;
    };
    // Reads up to length bytes, at *offset or, when offset is null, at the handle's current
    // position.
    Read ReadAt(HANDLE file, ULONG length, const LONGLONG* offset)
    {
        // One byte more than the call is told about, filled with a marker. For a length of 4 the
        // buffer has 5 bytes, and buffer[4] must still be 0xCC afterwards.
        std::string buffer(length + 1, '\xCC');
        IO_STATUS_BLOCK io{};
        LARGE_INTEGER at{};
        if (offset != nullptr) at.QuadPart = *offset;
        NTSTATUS status = ZwReadFile(file, nullptr, nullptr, nullptr, &io, buffer.data(), length,
                                     offset != nullptr ? &at : nullptr, nullptr);
        EXPECT_EQ(io.Status, status);
        EXPECT_EQ(buffer[length], '\xCC') << "read past the buffer";
        // Information counts as a byte length only on success; a failed read yields no bytes
        // whatever the field holds.
        size_t got = NT_SUCCESS(status) ? io.Information : 0;
        return {status, io.Information, buffer.substr(0, got)};
    }

    FILE_STANDARD_INFORMATION Standard(HANDLE file)
    {
        FILE_STANDARD_INFORMATION info{};
        IO_STATUS_BLOCK io{};
        EXPECT_EQ(ZwQueryInformationFile(file, &io, &info, sizeof info, FileStandardInformation),
                  STATUS_SUCCESS);
        EXPECT_EQ(io.Information, sizeof info);
        return info;
    }

    // 24 bytes: a 10-character line and CR LF, twice. The offsets and sizes in the tests follow
    // from this, for instance offset 12 is the start of the second line.
    const std::string settingText_ = "[DSP_INIT]\r\nR REG 0x01\r\n";
    fs::path base_;
    fs::path root_;
    size_t handlesAtStart_ = 0;
};

// ---------------------------------------------------------------------------
// Reading a setting file as the driver does
// ---------------------------------------------------------------------------

TEST_F(FilesTest, SettingFileReadsWholeThenReportsEndOfFile)
{
    HANDLE file = nullptr;
    ASSERT_EQ(Open(u"\\SystemRoot\\System\\S10H1201.csr", &file), STATUS_SUCCESS);
    FILE_STANDARD_INFORMATION info = Standard(file);
    EXPECT_EQ(info.EndOfFile.QuadPart, static_cast<LONGLONG>(settingText_.size()));
    // The 24 bytes occupy one 4096-byte unit.
    EXPECT_EQ(info.AllocationSize.QuadPart, 4096);
    EXPECT_EQ(info.NumberOfLinks, 1u);
    EXPECT_FALSE(info.DeletePending);
    EXPECT_FALSE(info.Directory);

    // size + 1 bytes asked, size bytes read; the next read is at the end.
    Read whole = ReadAt(file, info.EndOfFile.u.LowPart + 1, nullptr);
    EXPECT_EQ(whole.status, STATUS_SUCCESS);
    EXPECT_EQ(whole.information, settingText_.size());
    EXPECT_EQ(whole.bytes, settingText_);
    Read more = ReadAt(file, 10, nullptr);
    // The first read left the position at 24, the end of the file, so even a single further byte
    // is refused instead of returning an empty success.
    EXPECT_EQ(more.status, STATUS_END_OF_FILE);
    EXPECT_EQ(more.information, 0u);
    EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
    // A closed handle value must not be accepted again.
    EXPECT_EQ(ZwClose(file), STATUS_INVALID_HANDLE);
}

TEST_F(FilesTest, NamesMatchCaseBlindAndThroughEveryRootSpelling)
{
    const std::string code(5000, '\x5A');
    for (std::u16string_view name :
         {u"\\SystemRoot\\system32\\drivers\\C10H1201.bin",
          u"\\SYSTEMROOT\\SYSTEM32\\DRIVERS\\c10h1201.BIN",
          u"\\??\\C:\\Windows\\System32\\Drivers\\C10H1201.bin",
          u"\\??\\c:\\WINDOWS\\system32\\drivers\\C10H1201.bin",
          u"\\DosDevices\\C:\\Windows\\system32\\drivers\\C10H1201.bin"}) {
        HANDLE file = nullptr;
        // The names are plain ASCII, so narrowing them character by character is enough for the
        // failure message.
        ASSERT_EQ(Open(name, &file), STATUS_SUCCESS) << std::string(name.begin(), name.end());
        FILE_STANDARD_INFORMATION info = Standard(file);
        EXPECT_EQ(info.EndOfFile.QuadPart, 5000);
        // 5000 bytes round up to two units of 4096, which is 8192.
        EXPECT_EQ(info.AllocationSize.QuadPart, 8192);
        // Asks for more than the file holds; the result must be exactly the 5000 bytes.
        EXPECT_EQ(ReadAt(file, 6000, nullptr).bytes, code);
        EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
    }
    // An exact spelling wins over a case-blind one.
    Write(root_ / "System" / "s10h1201.csr", "lower");
    // Two files now differ only in case, which needs a case-sensitive host file system; on another
    // one the write above would have replaced the setting file. Each spelling must open its own
    // file.
    HANDLE file = nullptr;
    ASSERT_EQ(Open(u"\\SystemRoot\\System\\s10h1201.csr", &file), STATUS_SUCCESS);
    EXPECT_EQ(ReadAt(file, 100, nullptr).bytes, "lower");
    EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
    ASSERT_EQ(Open(u"\\SystemRoot\\System\\S10H1201.csr", &file), STATUS_SUCCESS);
    EXPECT_EQ(ReadAt(file, 100, nullptr).bytes, settingText_);
    EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
}

TEST_F(FilesTest, ReadsAtOffsetsAndAtTheCurrentPosition)
{
    HANDLE file = nullptr;
    ASSERT_EQ(Open(u"\\SystemRoot\\System\\S10H1201.csr", &file), STATUS_SUCCESS);
    const LONGLONG size = static_cast<LONGLONG>(settingText_.size());
    struct Case {
        LONGLONG offset;
        ULONG length;
        NTSTATUS status;
        std::string bytes;
    };
    // With a size of 24, offset 23 still yields the last byte, while 24 and 124 are at or past the
    // end. A zero length succeeds without data, and -5 is a negative offset with no special
    // meaning, so it is invalid.
    const Case cases[] = {
        {0, 4, STATUS_SUCCESS, settingText_.substr(0, 4)},
        {12, 100, STATUS_SUCCESS, settingText_.substr(12)},  // short read up to the end
        {size - 1, 1, STATUS_SUCCESS, settingText_.substr(settingText_.size() - 1)},
        {size, 1, STATUS_END_OF_FILE, ""},
        {size + 100, 1, STATUS_END_OF_FILE, ""},
        {3, 0, STATUS_SUCCESS, ""},
        {-5, 1, STATUS_INVALID_PARAMETER, ""},
    };
    for (const Case& c : cases) {
        Read r = ReadAt(file, c.length, &c.offset);
        EXPECT_EQ(r.status, c.status) << c.offset;
        EXPECT_EQ(r.bytes, c.bytes) << c.offset;
    }
    // A read at an offset moves the position of a synchronous handle; so
    // does FILE_USE_FILE_POINTER_POSITION.
    LONGLONG at = 2;
    // Reads bytes 2 to 4 and leaves the position at 5, which is where the next read without an
    // offset starts.
    EXPECT_EQ(ReadAt(file, 3, &at).bytes, settingText_.substr(2, 3));
    EXPECT_EQ(ReadAt(file, 3, nullptr).bytes, settingText_.substr(5, 3));
    LARGE_INTEGER current{};
    // A high part of -1 together with this low part marks the offset as a request for the current
    // position, not a place in the file. The position is 8 by now, so bytes 8 and 9 are read.
    current.u.HighPart = -1;
    current.u.LowPart = FILE_USE_FILE_POINTER_POSITION;
    EXPECT_EQ(ReadAt(file, 2, &current.QuadPart).bytes, settingText_.substr(8, 2));
    FILE_POSITION_INFORMATION position{};
    IO_STATUS_BLOCK io{};
    ASSERT_EQ(
        ZwQueryInformationFile(file, &io, &position, sizeof position, FilePositionInformation),
        STATUS_SUCCESS);
    // 2 + 3 + 3 + 2: the starting offset plus the three reads since.
    EXPECT_EQ(position.CurrentByteOffset.QuadPart, 10);
    EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);

    // Without FILE_SYNCHRONOUS_IO_* there is no current position to read at.
    ASSERT_EQ(Open(u"\\SystemRoot\\System\\S10H1201.csr", &file, FILE_NON_DIRECTORY_FILE),
              STATUS_SUCCESS);
    EXPECT_EQ(ReadAt(file, 4, nullptr).status, STATUS_INVALID_PARAMETER);
    LONGLONG zero = 0;
    // The same handle reads normally once the offset is given explicitly.
    EXPECT_EQ(ReadAt(file, 4, &zero).bytes, settingText_.substr(0, 4));
    EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);

    ASSERT_EQ(Open(u"\\SystemRoot\\empty.txt", &file), STATUS_SUCCESS);
    EXPECT_EQ(Standard(file).EndOfFile.QuadPart, 0);
    // An empty file takes no allocation unit at all.
    EXPECT_EQ(Standard(file).AllocationSize.QuadPart, 0);
    EXPECT_EQ(ReadAt(file, 1, nullptr).status, STATUS_END_OF_FILE);
    EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Names that are refused or do not resolve
// ---------------------------------------------------------------------------

TEST_F(FilesTest, NamesThatWouldLeaveTheRootAreRefused)
{
    struct Case {
        std::u16string_view name;
        NTSTATUS status;
    };
    // The status tells the cases apart. Dot components, a slash, a colon or an empty component
    // make the name itself invalid, even where the path would stay inside the root. Links leading
    // out, other drives or devices and a missing or non-folder parent give path not found. Only a
    // missing last component gives name not found, and a name without a leading backslash and
    // without a root handle is a syntax error.
    const Case cases[] = {
        {u"\\SystemRoot\\..\\outside\\secret.txt", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\System\\..\\..\\outside\\secret.txt", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\.\\System\\S10H1201.csr", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\System/../../outside/secret.txt", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\System\\S10H1201.csr:stream", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\System\\\\S10H1201.csr", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\System\\escape.txt", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\SystemRoot\\System\\escapedir\\secret.txt", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\??\\C:\\Windows\\..\\outside\\secret.txt", STATUS_OBJECT_NAME_INVALID},
        {u"\\??\\D:\\Windows\\System\\S10H1201.csr", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\Device\\HarddiskVolume1\\Windows\\System\\S10H1201.csr", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\SystemRootX\\System\\S10H1201.csr", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"SystemRoot\\System\\S10H1201.csr", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\SystemRoot\\System\\missing.csr", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\SystemRoot\\Missing\\S10H1201.csr", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\SystemRoot\\System\\S10H1201.csr\\below", STATUS_OBJECT_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        HANDLE file = nullptr;
        // If a name opened after all, its handle would stay open and TearDown would report that
        // too.
        EXPECT_EQ(Open(c.name, &file), c.status) << std::string(c.name.begin(), c.name.end());
    }
    // A link that stays inside the root is followed.
    HANDLE file = nullptr;
    // The link is stored as inside.csr, so the name is first matched without regard to case and
    // then followed.
    ASSERT_EQ(Open(u"\\SystemRoot\\Inside.CSR", &file), STATUS_SUCCESS);
    EXPECT_EQ(ReadAt(file, 100, nullptr).bytes, settingText_);
    EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
    // Without a system root nothing resolves.
    platform::files::SetSystemRoot("");
    EXPECT_EQ(Open(u"\\SystemRoot\\System\\S10H1201.csr", &file), STATUS_OBJECT_PATH_NOT_FOUND);
}

TEST_F(FilesTest, OptionsRightsAndFoldersAreChecked)
{
    HANDLE file = nullptr;
    const std::u16string_view csr = u"\\SystemRoot\\System\\S10H1201.csr";
    // The default options include FILE_NON_DIRECTORY_FILE, which is what rules out the folder
    // here.
    EXPECT_EQ(Open(u"\\SystemRoot\\System", &file), STATUS_FILE_IS_A_DIRECTORY);
    EXPECT_EQ(Open(csr, &file, FILE_DIRECTORY_FILE), STATUS_NOT_A_DIRECTORY);
    EXPECT_EQ(Open(csr, &file, FILE_DIRECTORY_FILE | FILE_NON_DIRECTORY_FILE),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Open(csr, &file, FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT),
              STATUS_INVALID_PARAMETER);
    // FILE_READ_DATA alone lacks the SYNCHRONIZE right that GENERIC_READ brings along.
    EXPECT_EQ(Open(csr, &file, FILE_SYNCHRONOUS_IO_NONALERT, FILE_READ_DATA),
              STATUS_INVALID_PARAMETER)
        << "synchronous I/O needs SYNCHRONIZE";
    // Asking for write access is refused outright; it is not reduced to the read access requested
    // with it.
    EXPECT_EQ(Open(csr, &file, FILE_NON_DIRECTORY_FILE, GENERIC_READ | GENERIC_WRITE),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(Open(csr, &file, FILE_NON_DIRECTORY_FILE, GENERIC_ALL), STATUS_ACCESS_DENIED);
    // FILE_OPEN_IF may create a file, so it is refused although this one exists and would merely
    // be opened.
    EXPECT_EQ(Open(csr, &file, FILE_NON_DIRECTORY_FILE, GENERIC_READ, FILE_OPEN_IF),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(Open(csr, &file, FILE_NON_DIRECTORY_FILE, GENERIC_READ, 9), STATUS_INVALID_PARAMETER);

    // A file opened without read access can be sized but not read.
    ASSERT_EQ(Open(csr, &file, FILE_NON_DIRECTORY_FILE, FILE_READ_ATTRIBUTES), STATUS_SUCCESS);
    EXPECT_EQ(Standard(file).EndOfFile.QuadPart, static_cast<LONGLONG>(settingText_.size()));
    // The handle has no current position, so an explicit offset is needed for the read to fail on
    // access and not on its parameters.
    LONGLONG zero = 0;
    EXPECT_EQ(ReadAt(file, 4, &zero).status, STATUS_ACCESS_DENIED);
    FILE_STANDARD_INFORMATION info{};
    IO_STATUS_BLOCK io{};
    // One byte too few must be refused, not answered with a truncated structure.
    EXPECT_EQ(ZwQueryInformationFile(file, &io, &info, sizeof info - 1, FileStandardInformation),
              STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(ZwQueryInformationFile(file, &io, &info, sizeof info,
                                     static_cast<FILE_INFORMATION_CLASS>(4)),
              STATUS_INVALID_INFO_CLASS);
    EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);

    // A folder opens, reports itself as one, and anchors relative names.
    HANDLE folder = nullptr;
    // The different case and the trailing backslash are both accepted, and without
    // FILE_NON_DIRECTORY_FILE a folder may be opened.
    ASSERT_EQ(Open(u"\\SystemRoot\\SYSTEM\\", &folder, FILE_SYNCHRONOUS_IO_NONALERT),
              STATUS_SUCCESS);
    EXPECT_TRUE(Standard(folder).Directory);
    EXPECT_EQ(ReadAt(folder, 4, nullptr).status, STATUS_INVALID_DEVICE_REQUEST);
    // A name without a leading backslash is valid here because the folder handle supplies its
    // start; without one it is a syntax error.
    ASSERT_EQ(
        Open(u"s10h1201.CSR", &file, FILE_SYNCHRONOUS_IO_NONALERT, GENERIC_READ, FILE_OPEN, folder),
        STATUS_SUCCESS);
    EXPECT_EQ(ReadAt(file, 100, nullptr).bytes, settingText_);
    EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
    // The target lies inside the root, yet a dot-dot component is refused for relative names as
    // well.
    EXPECT_EQ(Open(u"..\\system32", &file, 0, GENERIC_READ, FILE_OPEN, folder),
              STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(ZwClose(folder), STATUS_SUCCESS);

    // A handle of another kind is not a file.
    EXPECT_EQ(ReadAt(reinterpret_cast<HANDLE>(0x44), 4, nullptr).status, STATUS_INVALID_HANDLE);
}

// ---------------------------------------------------------------------------
// IRQL
// ---------------------------------------------------------------------------

struct Violated {
    // Carries the verifier's report out of the interrupted call to the catch block.
    platform::verifier::Violation violation;
};

TEST_F(FilesTest, EveryCallFailsTheVerifierAbovePassiveLevel)
{
    HANDLE file = nullptr;
    ASSERT_EQ(Open(u"\\SystemRoot\\System\\S10H1201.csr", &file), STATUS_SUCCESS);
    // Throwing leaves the Zw routine at the point of the violation, so the rest of the call does
    // not run.
    auto previous = platform::verifier::SetViolationHandler(
        [](const platform::verifier::Violation& v) { throw Violated{v}; });
    UNICODE_STRING name = Str(u"\\SystemRoot\\System\\S10H1201.csr");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE other = nullptr;
    char buffer[64];
    FILE_STANDARD_INFORMATION info{};
    struct Call {
        const char* name;
        std::function<void()> run;
    };
    // The arguments are valid at PASSIVE_LEVEL; the read, for one, may omit its offset because the
    // handle is synchronous. Only the raised level can therefore stop these calls.
    const Call calls[] = {
        {"ZwCreateFile",
         [&] {
             ZwCreateFile(&other, GENERIC_READ, &attributes, &io, nullptr, 0, FILE_SHARE_READ,
                          FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
         }},
        {"ZwQueryInformationFile",
         [&] { ZwQueryInformationFile(file, &io, &info, sizeof info, FileStandardInformation); }},
        {"ZwReadFile",
         [&] {
             ZwReadFile(file, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer, nullptr,
                        nullptr);
         }},
    };
    for (const Call& call : calls) {
        // Declared outside the try block, so the level stays raised through the catch and is
        // scoped to one pass of the loop.
        platform::irql::ScopedIrql raised(DISPATCH_LEVEL);
        try {
            call.run();
            ADD_FAILURE() << call.name << " ran at DISPATCH_LEVEL";
        } catch (const Violated& v) {
            EXPECT_EQ(v.violation.rule, "irql-not-passive");
            // The routine, then the function that called it.
            EXPECT_EQ(v.violation.caller.rfind(std::string(call.name) + " (called from ", 0), 0u)
                << v.violation.caller;
        }
    }
    // Must come before the calls below: a violation there would otherwise throw with no catch
    // around it.
    platform::verifier::SetViolationHandler(previous);
    // The refused read did not move the position.
    FILE_POSITION_INFORMATION position{};
    ASSERT_EQ(
        ZwQueryInformationFile(file, &io, &position, sizeof position, FilePositionInformation),
        STATUS_SUCCESS);
    EXPECT_EQ(position.CurrentByteOffset.QuadPart, 0);
    EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
}

}  // namespace
