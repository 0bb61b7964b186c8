// Whole capture sessions of the lumacap tool under the verifier's
// low-resources simulation (LUMACAP_LOW_RESOURCES): 1 % of the pool
// allocations, IRPs and work items fail, drawn from the
// run's seed. Each session ends cleanly: a complete capture, or an error the
// tool reports (exit 1 or 3 with its reason), never a crash, a hang, a
// verifier report or a leak. The tool's own clock speed is the streaming
// tests' (x4), its real-time end bounded by the run limit.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/campaigns/rig.h"

extern char** environ;

namespace campaigns {
namespace {

namespace fs = std::filesystem;

enum Outcome { kComplete, kStartFailed, kStalled, kOtherError, kDeviceLost };

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The number just before `suffix` at its first place after `anchor` in
// `text`; false when there is none.
bool NumberBefore(const std::string& text, const std::string& anchor, const std::string& suffix,
                  uint64_t* value)
{
    const size_t from = text.find(anchor);
    if (from == std::string::npos) return false;
    const size_t end = text.find(suffix, from);
    if (end == std::string::npos || end == 0) return false;
    size_t begin = end;
    while (begin > 0 && text[begin - 1] >= '0' && text[begin - 1] <= '9') --begin;
    if (begin == end) return false;
    *value = std::stoull(text.substr(begin, end - begin));
    return true;
}

uint64_t Count(const std::string& text, const std::string& what)
{
    uint64_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

void Run(const Options& options, uint64_t run, uint64_t seed, RunRecord* r)
{
    const fs::path dir =
        fs::temp_directory_path() /
        ("lumacap-lowres-" + std::to_string(::getpid()) + "-" + std::to_string(run));
    fs::create_directories(dir);
    const std::string out = (dir / "capture.y4m").string();
    const std::string err = (dir / "stderr.txt").string();
    const uint64_t drawSeed = seed % 1000000007;
    // Pool, IRPs and work items: the driver's allocations. (Device objects
    // would also fail the USB stand-in's own lower device object, the bus
    // side, which the stand-in reports as a set-up failure of its own.)
    const std::string lowres =
        "LUMACAP_LOW_RESOURCES=0.01,seed=" + std::to_string(drawSeed) + ",kinds=pool|irp|workitem";
    std::vector<std::string> env = {lowres, "LUMACAP_CLOCK_SPEED=4",
                                    std::string("LUMACAP_DATA_DIR=") + LUMACAP_SOURCE_DIR "/data"};
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string v = *e;
        if (v.rfind("LUMACAP_", 0) != 0) env.push_back(v);
    }
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {options.lumacap,
                                     "--no-state",
                                     "--seed",
                                     std::to_string(drawSeed % 100000),
                                     "capture",
                                     "--format",
                                     "i420",
                                     "--size",
                                     "320x240",
                                     "--count",
                                     "30",
                                     "-o",
                                     out};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, options.lumacap.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    auto note = [&](const std::string& what) {
        if (r->note[0] == 0) std::snprintf(r->note, sizeof r->note, "%s", what.c_str());
    };
    if (spawned != 0) {
        ++r->failures;
        note("cannot start " + options.lumacap);
        return;
    }
    // The session's own bound: well inside the runner's limit, so the run
    // reports its hang with the tool's output instead of being killed.
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::seconds(std::max(10, options.runLimitSeconds - 15));
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ++r->hung;
            break;
        }
        ::usleep(10000);
    }
    const std::string text = ReadFile(err);
    // "low-resources simulation (seed s, fraction f): n of m requests failed"
    NumberBefore(text, "low-resources simulation (", " of ", &r->failedAllocations);
    r->faults = r->failedAllocations;
    r->violations = Count(text, "VERIFIER: ") - Count(text, "VERIFIER: pool-leak");
    r->leaks = Count(text, "VERIFIER: pool-leak") + Count(text, "pool blocks");
    NumberBefore(text, "lumacap capture: ", " frames delivered", &r->framesDelivered);
    const std::string firstLine = text.substr(0, text.find('\n'));
    if (r->hung) {
        note("the capture did not end within the limit: " + firstLine);
    } else if (WIFSIGNALED(status)) {
        // A verifier report aborts the tool; anything else is a crash.
        if (r->violations == 0 && r->leaks == 0) ++r->failures;
        note("the tool died of signal " + std::to_string(WTERMSIG(status)) + ": " + firstLine);
    } else {
        const int code = WEXITSTATUS(status);
        if (code == 0) {
            r->outcome = kComplete;
            if (r->framesDelivered != 30) {
                ++r->failures;
                note("exit 0 with " + std::to_string(r->framesDelivered) + " of 30 pictures");
            }
        } else if (code == 3) {
            r->outcome = kDeviceLost;
        } else if (code == 1 && text.find("lumacap capture: ") != std::string::npos) {
            r->outcome =
                text.find("no frame came") != std::string::npos ? kStalled
                : text.find("start") != std::string::npos || text.find("open") != std::string::npos
                    ? kStartFailed
                    : kOtherError;
        } else {
            // Exit 1 without the tool's reason, or another code.
            ++r->failures;
            note("exit " + std::to_string(code) + " without a reported reason: " + firstLine);
        }
    }
    if (r->leaks || r->violations)
        note(firstLine.empty() ? "verifier report" : text.substr(0, 400));
    std::error_code ec;
    if (!r->hung && !r->failures && !r->leaks && !r->violations) fs::remove_all(dir, ec);
}

}  // namespace

Campaign LowResourcesCampaign()
{
    Campaign c;
    c.name = "low-resources";
    c.summary =
        "whole `lumacap capture` sessions (30 pictures I420 320x240) with 1 % of pool "
        "allocations, IRPs and work items failing (LUMACAP_LOW_RESOURCES, seed per run); "
        "faults = failed allocations";
    c.defaultRuns = 200;
    c.smokeRuns = 3;
    c.outcomes = {"complete capture", "start error reported", "stall reported",
                  "other error reported", "device loss reported"};
    c.run = Run;
    return c;
}

}  // namespace campaigns
