// The Win32 subset: handle-based files with Win32's results, wsprintfA,
// MessageBoxA and the test hooks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/win32/hooks.h"
#include "platform/win32/win32.h"

namespace {

namespace fs = std::filesystem;
namespace w32 = platform::win32;

// Gives each test its own temporary directory and checks at the end that every handle it opened
// was closed.
class Win32FilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so it needs a writable string, and dir_ is
        // taken from it only afterwards.
        std::string templ = (fs::temp_directory_path() / "win32test-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        // A baseline rather than an assumed zero, so handles already open in the process do not
        // fail the test.
        handlesAtStart_ = w32::OpenHandleCount();
    }
    void TearDown() override
    {
        EXPECT_EQ(w32::OpenHandleCount(), handlesAtStart_) << "a handle was left open";
        fs::remove_all(dir_);
    }
    std::string PathOf(const char* name) const { return (dir_ / name).string(); }
    void WriteText(const char* name, const std::string& text) const
    {
        // The temporary stream is closed at the end of the statement, so a following Open sees the
        // complete text.
        std::ofstream(PathOf(name), std::ios::binary) << text;
    }
    std::string ReadText(const char* name) const
    {
        std::ifstream in(PathOf(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    HANDLE Open(const char* name, DWORD access, DWORD disposition) const
    {
        return CreateFileA(PathOf(name).c_str(), access, 0, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    fs::path dir_;
    size_t handlesAtStart_ = 0;
};

TEST_F(Win32FilesTest, DispositionsFollowWin32)
{
    // OPEN_EXISTING fails on a missing file with INVALID_HANDLE_VALUE, not NULL.
    EXPECT_EQ(Open("missing", GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    // The failed open must not have created the file either.
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    // CREATE_NEW refuses an existing file; CREATE_ALWAYS truncates it.
    WriteText("f", "old contents");
    EXPECT_EQ(Open("f", GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE);
    HANDLE h = Open("f", GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Failure is INVALID_HANDLE_VALUE, but a valid handle must not be null either.
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(CloseHandle(h));
    // Nothing was written through the handle, so the empty contents come from the open itself.
    EXPECT_EQ(ReadText("f"), "");
    // OPEN_ALWAYS keeps contents; TRUNCATE_EXISTING needs write access.
    WriteText("g", "keep");
    h = Open("g", GENERIC_READ, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(ReadText("g"), "keep");
    // The file exists, so the missing write access is what makes this fail.
    EXPECT_EQ(Open("g", GENERIC_READ, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);
    // A directory is not a file.
    EXPECT_EQ(CreateFileA(dir_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
}

TEST_F(Win32FilesTest, ShortReadsAreReportedByTheCount)
{
    WriteText("f", "0123456789");
    HANDLE h = Open("f", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[16] = {};
    // Starts at a value no read here can return, so a count left unset is noticed.
    DWORD got = 99;
    ASSERT_TRUE(ReadFile(h, buf, 4, &got, nullptr));
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::string(buf, 4), "0123");
    // Asks for 16 bytes with 6 left: the call succeeds and only the count tells that it was short.
    ASSERT_TRUE(ReadFile(h, buf, 16, &got, nullptr));
    EXPECT_EQ(got, 6u);
    EXPECT_EQ(std::string(buf, 6), "456789");
    // At the end: success with zero bytes.
    ASSERT_TRUE(ReadFile(h, buf, 16, &got, nullptr));
    EXPECT_EQ(got, 0u);
    // A read-only handle does not write.
    DWORD put = 99;
    EXPECT_FALSE(WriteFile(h, "x", 1, &put, nullptr));
    // The failed write must also reset the count, which was 99.
    EXPECT_EQ(put, 0u);
    CloseHandle(h);
    EXPECT_EQ(ReadText("f"), "0123456789");

    h = Open("f", GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(ReadFile(h, buf, 1, &got, nullptr));
    EXPECT_EQ(got, 0u);
    CloseHandle(h);
}

TEST_F(Win32FilesTest, SetFilePointerMovesAndReportsThePosition)
{
    HANDLE h = Open("f", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(h, "abcdefgh", 8, &put, nullptr));
    EXPECT_EQ(put, 8u);

    // The five moves on the 8-byte file give 2, 2 + 3 = 5, 5 - 1 = 4, 8 + 0 = 8 and 8 - 3 = 5. The
    // read that follows takes the byte at 5, 'f', and leaves the pointer at 6.
    EXPECT_EQ(SetFilePointer(h, 2, nullptr, FILE_BEGIN), 2u);
    EXPECT_EQ(SetFilePointer(h, 3, nullptr, FILE_CURRENT), 5u);
    EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_CURRENT), 4u);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), 8u);
    EXPECT_EQ(SetFilePointer(h, -3, nullptr, FILE_END), 5u);
    char c = 0;
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(h, &c, 1, &got, nullptr));
    EXPECT_EQ(c, 'f');
    // A negative position fails and leaves the pointer where it was.
    EXPECT_EQ(SetFilePointer(h, -100, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    // Moving by 0 from the current position is how the pointer is queried.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 6u);
    // Writing past the end extends the file with zero bytes.
    EXPECT_EQ(SetFilePointer(h, 12, nullptr, FILE_BEGIN), 12u);
    // The file had 8 bytes, so bytes 8 to 11 become zero and 'Z' lands at offset 12, for a length
    // of 13.
    ASSERT_TRUE(WriteFile(h, "Z", 1, &put, nullptr));
    // With a high part the distance is 64-bit: high 0 and a low part above
    // 2 GiB is a positive position, not a negative LONG.
    LONG high = 0;
    // As a lone LONG this low part would be -2,147,483,648; with the high part 0 it means position
    // 2,147,483,648.
    EXPECT_EQ(SetFilePointer(h, static_cast<LONG>(0x80000000u), &high, FILE_BEGIN), 0x80000000u);
    EXPECT_EQ(high, 0);
    high = 1;
    // High 1 and low 16 make position 4,294,967,312. The low half is returned and the high half is
    // written back through the pointer.
    EXPECT_EQ(SetFilePointer(h, 16, &high, FILE_BEGIN), 16u);
    EXPECT_EQ(high, 1);
    // 7 is none of the three move methods.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
    CloseHandle(h);
    // The length is given explicitly because the text contains zero bytes. It also shows that the
    // seeks beyond 4 GiB, with no write after them, did not extend the file.
    EXPECT_EQ(ReadText("f"), std::string("abcdefgh\0\0\0\0Z", 13));
}

TEST_F(Win32FilesTest, ClosedAndBogusHandlesAreRefused)
{
    HANDLE h = Open("f", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(h));
    // A second close of the same handle is reported as a failure, and the calls below show that
    // the stale value is refused everywhere else too.
    EXPECT_FALSE(CloseHandle(h));
    DWORD n = 0;
    char c = 0;
    EXPECT_FALSE(ReadFile(h, &c, 1, &n, nullptr));
    EXPECT_FALSE(WriteFile(h, &c, 1, &n, nullptr));
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(CloseHandle(nullptr));
    // A new file never gets the closed handle's value back.
    HANDLE again = Open("f", GENERIC_READ, OPEN_EXISTING);
    EXPECT_NE(again, h);
    CloseHandle(again);
}

TEST_F(Win32FilesTest, WriteFaultsFailOrShortenTheChosenCalls)
{
    HANDLE h = Open("f", GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD put = 0;
    // Tests compare against this starting count, since earlier writes in the process are included
    // in it.
    const uint64_t callsBefore = w32::WriteCallCount();
    {
        // The argument is the number of calls let through first: one write succeeds, then each one
        // fails until the scope ends.
        w32::ScopedWriteFault fault(1);
        EXPECT_TRUE(WriteFile(h, "ab", 2, &put, nullptr));
        EXPECT_EQ(put, 2u);
        EXPECT_FALSE(WriteFile(h, "cd", 2, &put, nullptr));
        EXPECT_EQ(put, 0u);
        EXPECT_FALSE(WriteFile(h, "ef", 2, &put, nullptr));
    }
    // Failed calls count as well, so three calls were added.
    EXPECT_EQ(w32::WriteCallCount(), callsBefore + 3);
    {
        // With 0 the very next write is affected. A short write still returns TRUE; only the
        // count, 2 of 4 bytes, shows the loss.
        w32::ScopedWriteFault fault(0, w32::WriteFaultKind::kShort);
        EXPECT_TRUE(WriteFile(h, "wxyz", 4, &put, nullptr));
        EXPECT_EQ(put, 2u);
    }
    // Outside both scopes writes are normal again.
    EXPECT_TRUE(WriteFile(h, "!", 1, &put, nullptr));
    EXPECT_EQ(put, 1u);
    CloseHandle(h);
    // What reached the file is "ab", then the first half of "wxyz", then "!"; the failed writes
    // left nothing.
    EXPECT_EQ(ReadText("f"), "abwx!");
}

TEST(Win32Format, WsprintfFormatsAndBounds)
{
    char buf[2048];
    // The result counts characters without the terminator: 19 for the text, 2 spaces, then 9 for
    // "0(Hex= 0)".
    EXPECT_EQ(wsprintfA(buf, "%s  %d(Hex= %x)", "Can not open file!!", 0, 0), 30);
    EXPECT_STREQ(buf, "Can not open file!!  0(Hex= 0)");
    EXPECT_EQ(wsprintfA(buf, "%d(Hex= %x)", -5, 255), 11);
    EXPECT_STREQ(buf, "-5(Hex= ff)");
    // Never more than 1,024 characters plus the terminator.
    const std::string longText(1500, 'a');
    EXPECT_EQ(wsprintfA(buf, "%s", longText.c_str()), 1024);
    // The string ends at the first zero byte, so this also checks that the terminator sits at
    // index 1024. The 2048-byte buffer leaves room to see an overrun.
    EXPECT_EQ(std::string(buf).size(), 1024u);
}

TEST(Win32MessageBox, PrintsOrGoesToTheHook)
{
    // Only the address matters, as a recognizable owner to compare later.
    int owner = 0;
    {
        w32::ScopedMessageBoxCapture capture;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(MessageBoxA(&owner, "the text", "the caption", MB_OK), IDOK);
        // While the capture is alive the box is recorded and nothing is printed.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        ASSERT_EQ(capture.Calls().size(), 1u);
        EXPECT_EQ(capture.Calls()[0].owner, &owner);
        EXPECT_EQ(capture.Calls()[0].text, "the text");
        EXPECT_EQ(capture.Calls()[0].caption, "the caption");
        EXPECT_EQ(capture.Calls()[0].type, MB_OK);
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBoxA(nullptr, "printed", "Show Value", MB_OK), IDOK);
    // With the capture gone, the caption goes in brackets before the text and a newline follows.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Show Value] printed\n");
}

}  // namespace
