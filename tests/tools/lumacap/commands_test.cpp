// Command-line checks of lumacap outside `convert`: the version comes from the
// build, and emulator-frames refuses a light that is not a finite number >= 0.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// Runs the built lumacap binary through the shell and judges it by exit status and printed text.
// RunLumacap merges both output streams into one string and fills a RunResult, which each test
// compares with the exact text or a fragment. A status of -1 means that no normal exit was seen.
struct RunResult {
    int status = -1;
    std::string output;  // standard output and standard error
};

RunResult RunLumacap(const std::string& arguments)
{
    const std::string command = std::string("'") + LUMACAP_BINARY + "' " + arguments + " 2>&1";
    RunResult result;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    // With no pipe the status stays -1, which matches none of the statuses the tests expect.
    if (pipe == nullptr) return result;
    char buffer[512];
    // The pipe is drained until fread returns 0, so the whole output is collected before pclose
    // waits for the exit.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        result.output.append(buffer, n);
    const int raw = ::pclose(pipe);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

TEST(LumacapCommands, VersionIsTheBuildsInBothForms)
{
    const std::string expected = std::string("lumacap ") + LUMACAP_VERSION + "\n";
    for (const char* arguments : {"version", "--version"}) {
        const RunResult r = RunLumacap(arguments);
        EXPECT_EQ(r.status, 0) << arguments;
        EXPECT_EQ(r.output, expected) << arguments;
    }
}

TEST(LumacapCommands, EmulatorFramesChecksTheLight)
{
    const fs::path out =
        fs::path(::testing::TempDir()) / ("lumacap_light_" + std::to_string(::getpid()));
    // Process ids are reused, so a leftover folder is cleared first; otherwise old files could
    // satisfy the non-empty check at the end.
    fs::remove_all(out);
    for (const char* light : {"-1", "nan", "inf", "-inf"}) {
        const RunResult r = RunLumacap(std::string("emulator-frames --count 1 --light=") + light +
                                       " --out '" + out.string() + "'");
        EXPECT_EQ(r.status, 2) << light << ": " << r.output;
        EXPECT_NE(r.output.find("--light must be a finite number >= 0"), std::string::npos)
            << light << ": " << r.output;
    }
    // A huge but finite light saturates the picture instead of failing.
    const RunResult r = RunLumacap(
        "emulator-frames --count 1 --mode compressed --light=1e308 --out '" + out.string() + "'");
    // 1e308 still fits in a double, so it passes the finite check that inf fails.
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(fs::is_empty(out));
    fs::remove_all(out);
}

}  // namespace
