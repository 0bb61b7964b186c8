// `lumacap emulator-frames` from the outside: refused arguments, a run
// stopped by Ctrl-C keeps what it wrote and says so, a run that would not
// fit the disk is refused before it writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Runs the lumacap binary as a separate process and judges it from outside, by its exit status,
// its stderr text and the frame files it leaves. The fixture gives each test a directory of its
// own, and both ways of starting the tool send stderr to one file in it, which ReadText then loads
// whole. Refusals go through Run, which waits for the end; the Ctrl-C test forks by itself because
// it needs the pid of a process that is still running.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class EmulatorFramesCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The pid keeps test processes running side by side apart, and the test name does the same
        // for tests within one process. Clearing the path first matters when a pid comes round
        // again after a run that never reached TearDown.
        dir_ = fs::path(::testing::TempDir()) /
               ("lumacap_ef_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The arguments pass through a shell, so callers put quotes round paths and values with
    // spaces. Each run truncates the stderr file, so err holds the text of this run alone. The
    // result is -1 when the command did not exit normally.
    int Run(const std::string& arguments, std::string* err)
    {
        const std::string command = std::string("'") + LUMACAP_BINARY + "' emulator-frames " +
                                    arguments + " >/dev/null 2>'" + (dir_ / "stderr").string() +
                                    "'";
        const int raw = std::system(command.c_str());
        *err = ReadText(dir_ / "stderr");
        // system() returns a wait status, not the exit code, so it has to be unpacked before it is
        // compared with 1 or 2.
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    size_t Frames(const fs::path& dir)
    {
        size_t n = 0;
        // The iterator throws if the directory is missing, so callers pass one that exists. The
        // name test is a plain prefix match, so a leftover partial file starting with "frame-"
        // would be counted too.
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().filename().string().rfind("frame-", 0) == 0) ++n;
        }
        return n;
    }

    fs::path dir_;
};

TEST_F(EmulatorFramesCommand, RefusesValuesItWouldOtherwiseMisread)
{
    const std::string out = " --out '" + (dir_ / "f").string() + "'";
    // A lenient parser would accept these: ' 3', +3 and 3x can all be read as 3, and 256 cut to
    // eight bits is 0. The inner quotes carry the leading space through the shell.
    for (const char* args : {"--compression-level -1", "--compression-level 256", "--count ' 3'",
                             "--count +3", "--count 3x", "--count 0", "--gain -1"}) {
        std::string err;
        EXPECT_EQ(Run(std::string(args) + out, &err), 2) << args;
        EXPECT_FALSE(err.empty()) << args;
    }
    EXPECT_FALSE(fs::exists(dir_ / "f" / "frame-0000.bin"));
}

TEST_F(EmulatorFramesCommand, CtrlCKeepsTheFramesWrittenAndSaysHowMany)
{
    const fs::path out = dir_ / "frames";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int err = open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, STDERR_FILENO);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        execl(LUMACAP_BINARY, LUMACAP_BINARY, "emulator-frames", "--count", "100000", "--out",
              out.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit ends the child without running the exit handlers and
        // stream flushes it inherited from the test process.
        _exit(127);
    }
    // Bounded wait for the first frames.
    for (int i = 0; i < 10000 && !fs::exists(out / "frame-0002.bin"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(fs::exists(out / "frame-0002.bin"));
    kill(child, SIGINT);
    int status = 0;
    // The wait comes before stderr and the folder are read, since both are final only once the
    // child has ended.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the run ends itself, it is not killed";
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = ReadText(dir_ / "stderr");
    // How far the run gets varies, so the expected number is taken from the folder and the message
    // has to agree with it exactly.
    const size_t written = Frames(out);
    EXPECT_NE(err.find("interrupted: " + std::to_string(written) + " of 100000 frame(s) written"),
              std::string::npos)
        << err;
}

TEST_F(EmulatorFramesCommand, RefusesARunThatWouldNotFitTheDisk)
{
    const fs::path small = dir_ / "small";
    fs::create_directories(small);
    // Mounting needs privileges, so without them the test is skipped rather than failed.
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a small file system here";
    }
    std::string err;
    const int status = Run("--count 1000 --out '" + small.string() + "'", &err);
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("would not fit the free space"), std::string::npos) << err;
    EXPECT_EQ(Frames(small), 0u);
    // The same 1 MiB file system takes a two-frame run, which shows that the refusal above depends
    // on the size of the run.
    EXPECT_EQ(Run("--count 2 --out '" + small.string() + "'", &err), 0) << err;
    EXPECT_EQ(Frames(small), 2u);
    // The checks after the mount are EXPECTs, so a failed one still goes on to this line. TearDown
    // could not remove a directory that is still a mount point.
    umount(small.c_str());
}

}  // namespace
