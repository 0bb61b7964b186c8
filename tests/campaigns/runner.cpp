// The campaign runner: forked runs, the real-time hang limit, the totals and
// the table (see runner.h).
#include "tests/campaigns/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace campaigns {
namespace {

using SteadyClock = std::chrono::steady_clock;

// One forked run as the parent follows it: Spawn fills in the process, pipe and start time, Drain
// appends the bytes the child sends to `record`, and Finish reaps the process and closes the pipe.
// `got` counts the bytes of `record` received so far, so the record is meaningful only once `got`
// equals its full size. Copying or moving a Child between reads is fine, because Drain works out
// its write position afresh from `got` each time.
struct Child {
    pid_t pid = -1;
    int fd = -1;
    uint64_t run = 0;
    uint64_t seed = 0;
    SteadyClock::time_point started;
    std::string log;
    RunRecord record;
    size_t got = 0;
};

// The name carries the parent's process id as well as the run index, so two runners working at the
// same time on one machine do not write into each other's logs.
std::string LogPath(uint64_t run)
{
    return (std::filesystem::temp_directory_path() /
            ("lumacap-campaign-" + std::to_string(::getpid()) + "-" + std::to_string(run) + ".log"))
        .string();
}

// Forks a child that runs `body` with its output going to `log`.
bool Spawn(const std::function<void(RunRecord*)>& body, const std::string& log, Child* child)
{
    int fds[2];
    if (::pipe(fds) != 0) return false;
    // fork copies stdio buffers that still hold text; without these flushes the child would write
    // the parent's pending output a second time, into its own log.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (pid == 0) {
        ::close(fds[0]);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // When the log cannot be opened the run still goes ahead, with its output going wherever
        // the parent's goes.
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::close(out);
        }
        RunRecord record;
        body(&record);
        std::fflush(stdout);
        std::fflush(stderr);
        // The record can cross as raw bytes because both ends are the same program image with the
        // same layout. The loop is needed since one write may take only part of it; if writing
        // breaks off, the parent receives a short record and Finish counts the run as crashed.
        const char* p = reinterpret_cast<const char*>(&record);
        size_t left = sizeof record;
        while (left > 0) {
            const ssize_t n = ::write(fds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= size_t(n);
        }
        // No destructors of the parent's state, no atexit reports twice.
        ::_exit(0);
    }
    ::close(fds[1]);
    // By now the parent has given up its own write end. If it kept that open, the pipe would never
    // reach end of file and Drain could not tell that the child is done. The caller sets `run` and
    // `seed` itself.
    child->pid = pid;
    child->fd = fds[0];
    child->started = SteadyClock::now();
    child->log = log;
    child->got = 0;
    return true;
}

enum class End { Reported, Crashed, Hung };

// Reads what the child sent; true once the pipe is closed.
bool Drain(Child& c)
{
    char* p = reinterpret_cast<char*>(&c.record) + c.got;
    const size_t room = sizeof c.record - c.got;
    char scratch[256];
    // Once the record is full, reading goes on into a scratch buffer: a read of zero bytes would
    // return 0 and look like end of file while the child is still alive. A read error also counts
    // as closed, and Finish then judges by the byte count and exit status.
    const ssize_t n = room > 0 ? ::read(c.fd, p, room) : ::read(c.fd, scratch, sizeof scratch);
    if (n > 0) {
        if (room > 0) c.got += size_t(n);
        return false;
    }
    return true;
}

// Reaps the child and closes its pipe, so it may be called only once per child. A hung child has
// to be killed before waitpid, which would otherwise block as long as the child hangs. `why` is
// written for Hung and Crashed and left alone for Reported.
End Finish(Child& c, bool hung, std::string* why)
{
    int status = 0;
    if (hung) {
        ::kill(c.pid, SIGKILL);
        ::waitpid(c.pid, &status, 0);
        ::close(c.fd);
        *why = "no report within the real-time limit (hang); killed";
        return End::Hung;
    }
    ::waitpid(c.pid, &status, 0);
    ::close(c.fd);
    // A report counts only if the whole record arrived and the child exited with 0; a full record
    // followed by a signal is still a crash.
    if (c.got == sizeof c.record && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return End::Reported;
    std::ostringstream s;
    if (WIFSIGNALED(status)) {
        s << "died of signal " << WTERMSIG(status) << " (" << strsignal(WTERMSIG(status)) << ")";
    } else {
        s << "exited with " << WEXITSTATUS(status) << " before reporting";
    }
    *why = s.str();
    return End::Crashed;
}

std::string LogTail(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return {};
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    // Logs of 600 bytes or less are read from the start. With 1000 bytes the read begins at offset
    // 400, and the resize below trims the string to what was actually read.
    std::fseek(f, size > 600 ? size - 600 : 0, SEEK_SET);
    std::string text(600, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), f));
    std::fclose(f);
    return text;
}

}  // namespace

uint64_t Mix(uint64_t seed, uint64_t run)
{
    // The + 1 keeps seed 0, run 0 from starting at z = 0, which the steps below would leave at 0.
    // Each step is reversible modulo 2^64 (xor-shifts and odd multipliers), so different run
    // indices under one base seed never share a run seed.
    uint64_t z = seed * 0x9E3779B97F4A7C15ull + run + 1;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool RunInChild(const Options& options, const std::function<void(RunRecord*)>& body, RunRecord* out,
                std::string* why)
{
    Child c;
    // The largest index serves as the log name here, to stay apart from the numbered runs of a
    // campaign.
    const std::string log = LogPath(UINT64_MAX);
    if (!Spawn(body, log, &c)) {
        *why = "fork failed";
        return false;
    }
    for (;;) {
        pollfd p{c.fd, POLLIN, 0};
        // The 100 ms timeout makes the loop come round to the limit check even when the child
        // sends nothing.
        const int ready = ::poll(&p, 1, 100);
        if (ready > 0 && Drain(c)) break;
        if (SteadyClock::now() - c.started > std::chrono::seconds(options.runLimitSeconds)) {
            Finish(c, true, why);
            return false;
        }
    }
    const End end = Finish(c, false, why);
    if (end == End::Reported) {
        *out = c.record;
        std::filesystem::remove(log);
        return true;
    }
    *why += "; output kept in " + log;
    return false;
}

bool Totals::Clean() const
{
    // A campaign in which no fault fired has tested nothing, so zero findings alone do not make it
    // clean.
    return hangs == 0 && leaks == 0 && crashes == 0 && violations == 0 && failures == 0 &&
           faults > 0;
}

Totals RunCampaign(const Campaign& campaign, const Options& options)
{
    Totals t;
    t.outcomeCounts.assign(campaign.outcomes.size(), 0);
    if (campaign.prepare) t.preparation = campaign.prepare(options);
    const uint64_t runs = options.runs != 0  ? options.runs
                          : campaign.planned ? campaign.planned()
                                             : campaign.defaultRuns;
    // `first` shifts the range without changing any seed: --first 7 --runs 1 gives end = 8 and
    // repeats run 7 exactly as numbered in a longer campaign.
    const uint64_t end = options.first + runs;
    std::vector<Child> active;
    uint64_t next = options.first;
    auto finding = [&](const Child& c, const std::string& what) {
        std::ostringstream s;
        s << campaign.name << " run " << c.run << " (seed " << options.seed << ", run seed 0x"
          << std::hex << c.seed << std::dec << "): " << what << " [repeat: --seed " << options.seed
          << " --first " << c.run << " --runs 1]";
        t.findings.push_back(s.str());
    };
    while (next < end || !active.empty()) {
        while (next < end && active.size() < size_t(options.jobs)) {
            Child c;
            c.run = next;
            c.seed = Mix(options.seed, next);
            const uint64_t run = next, seed = c.seed;
            // `run` and `seed` are captured by value, the rest by reference. That is enough
            // because the child runs the body on its own copy of this stack frame, before Spawn
            // returns.
            auto body = [&campaign, &options, run, seed](RunRecord* r) {
                r->run = run;
                r->seed = seed;
                campaign.run(options, run, seed, r);
            };
            // A failed fork is counted as a crash but not in `t.runs`, and the campaign moves on
            // to the next index.
            if (!Spawn(body, LogPath(next), &c)) {
                finding(c, "fork failed");
                ++t.crashes;
            } else {
                active.push_back(c);
            }
            ++next;
        }
        // Rebuilt on every pass so that fds[i] belongs to active[i]. New children join only before
        // this point.
        std::vector<pollfd> fds;
        for (const Child& c : active) fds.push_back({c.fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 100);
        // Walking backwards keeps the indices matched: erasing entry i shifts only the later ones,
        // which have been handled already.
        for (size_t i = active.size(); i-- > 0;) {
            Child& c = active[i];
            bool closed = false;
            // POLLHUP must be in the mask, since a child that dies without sending anything may
            // raise it alone; Drain then reads end of file.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) closed = Drain(c);
            const bool late =
                SteadyClock::now() - c.started > std::chrono::seconds(options.runLimitSeconds);
            if (!closed && !late) continue;
            std::string why;
            // A pipe that has closed wins over lateness: a run that ends in the same pass in which
            // its limit expires is judged by its report, not counted as hung.
            const End e = Finish(c, !closed, &why);
            ++t.runs;
            if (e == End::Hung) {
                ++t.hangs;
                finding(c, why + "; output kept in " + c.log);
            } else if (e == End::Crashed) {
                ++t.crashes;
                finding(c, why + "; output kept in " + c.log + "\n" + LogTail(c.log));
            } else {
                const RunRecord& r = c.record;
                t.faults += r.faults;
                if (r.faults == 0) ++t.runsWithoutFault;
                t.restarts += r.restarts;
                t.leaks += r.leaks;
                t.violations += r.violations;
                t.failures += r.failures;
                // Waits that ran out inside a run add to the same total as children killed by the
                // parent.
                t.hangs += r.hung;
                t.framesSent += r.framesSent;
                t.framesDelivered += r.framesDelivered;
                t.framesLost += r.framesLost;
                t.framesExplained += r.framesExplained;
                t.failedAllocations += r.failedAllocations;
                t.minAllocations = std::min(t.minAllocations, r.failedAllocations);
                t.maxAllocations = std::max(t.maxAllocations, r.failedAllocations);
                t.maxGapMs = std::max(t.maxGapMs, r.maxGapMs);
                t.reportedBad += r.reportedBad;
                t.slowGaps += r.slowGaps;
                // Only reported runs have an outcome, so these counts can add up to less than
                // `t.runs`.
                if (r.outcome < t.outcomeCounts.size()) ++t.outcomeCounts[r.outcome];
                const bool bad = r.leaks || r.violations || r.failures || r.hung;
                if (bad) {
                    finding(c, std::string(r.note) + "; output kept in " + c.log);
                } else {
                    std::filesystem::remove(c.log);
                }
                if (options.verbose) {
                    std::printf(
                        "%s run %llu: faults %llu restarts %llu lost %llu outcome %s\n",
                        campaign.name, (unsigned long long)r.run, (unsigned long long)r.faults,
                        (unsigned long long)r.restarts, (unsigned long long)r.framesLost,
                        r.outcome < campaign.outcomes.size() ? campaign.outcomes[r.outcome] : "?");
                }
            }
            active.erase(active.begin() + long(i));
        }
    }
    // The minimum still holds its starting value when no run reported; 0 is shown instead.
    if (t.minAllocations == UINT64_MAX) t.minAllocations = 0;
    return t;
}

std::string TableHeader()
{
    char line[400];
    // The column widths must match those in TableRow and the dashes below, which are each the
    // width plus two for the spaces around a cell.
    std::snprintf(line, sizeof line,
                  "| %-16s | %6s | %8s | %8s | %5s | %5s | %7s | %10s | %8s | %s |\n", "campaign",
                  "runs", "faults", "restarts", "hangs", "leaks", "crashes", "violations",
                  "failures", "frames lost (explained)");
    std::string s = line;
    s += "|------------------|--------|----------|----------|-------|-------|---------|------------"
         "|----------|"
         "-------------------------|\n";
    return s;
}

std::string TableRow(const Campaign& campaign, const Totals& t)
{
    char lost[64];
    // Both figures are joined first so that they can be padded as one cell, for example "12 (9)".
    // Two 20-digit numbers need 43 characters, which fits the buffer.
    std::snprintf(lost, sizeof lost, "%llu (%llu)", (unsigned long long)t.framesLost,
                  (unsigned long long)t.framesExplained);
    char line[400];
    std::snprintf(
        line, sizeof line,
        "| %-16s | %6llu | %8llu | %8llu | %5llu | %5llu | %7llu | %10llu | %8llu | %-23s |\n",
        campaign.name, (unsigned long long)t.runs, (unsigned long long)t.faults,
        (unsigned long long)t.restarts, (unsigned long long)t.hangs, (unsigned long long)t.leaks,
        (unsigned long long)t.crashes, (unsigned long long)t.violations,
        (unsigned long long)t.failures, lost);
    return line;
}

// Expects totals that RunCampaign made for this same campaign, because the outcome loop indexes
// `outcomeCounts` by the campaign's outcome names.
std::string Details(const Campaign& campaign, const Totals& t)
{
    std::ostringstream s;
    s << campaign.name << ": " << campaign.summary << "\n";
    s << "  outcomes:";
    for (size_t i = 0; i < campaign.outcomes.size(); ++i)
        s << (i ? ", " : " ") << campaign.outcomes[i] << " " << t.outcomeCounts[i];
    s << "\n";
    s << "  frames: sent " << t.framesSent << ", delivered " << t.framesDelivered << ", lost "
      << t.framesLost << " (" << t.framesExplained << " hit by a fault or at a start/stop edge)";
    if (t.maxGapMs) s << ", " << campaign.longestLabel << " " << t.maxGapMs << " ms";
    if (t.slowGaps) s << " (" << t.slowGaps << " run(s) waited longer than two watchdog periods)";
    s << ", reported by the driver as reads without a picture " << t.reportedBad;
    s << "\n";
    // The name is compared as a std::string because == on two C strings would compare their
    // addresses. The low-resources campaign prints this line even at zero; others only when
    // allocations failed.
    if (t.failedAllocations || campaign.name == std::string("low-resources")) {
        s << "  failed allocations: " << t.failedAllocations << " in all, per run "
          << t.minAllocations << " to " << t.maxAllocations << "\n";
    }
    s << "  runs in which no fault fired: " << t.runsWithoutFault << "\n";
    if (!t.preparation.empty()) s << "  " << t.preparation << "\n";
    // A crash finding also carries the tail of its log, so one entry can span several lines.
    for (const std::string& f : t.findings) s << "  FINDING " << f << "\n";
    return s.str();
}

}  // namespace campaigns
