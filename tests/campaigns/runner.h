// The campaign runner: every run of a campaign in a process of its own
// (forked, up to --jobs at a time), so that a crash or a hang ends that run
// alone and is counted with the run's number and seed. A run reports its
// figures through a pipe as one RunRecord; the parent adds them up and
// prints one table row per campaign.
//
// A run that has not reported within the real-time limit is a hang: the
// parent kills it and names its seed. Runs also bound every wait of their
// own on the platform clock, so a stream that stops shows as a failed check
// long before the limit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace campaigns {

struct Options {
    uint64_t runs = 0;   // 0: the campaign's own default
    uint64_t seed = 1;   // base seed; run r draws from Mix(seed, r)
    uint64_t first = 0;  // first run index (repeat one run: --first R --runs 1)
    int jobs = 4;
    int runLimitSeconds = 120;  // real time per run before it counts as hung
    bool verbose = false;
    // Multiplies the campaigns' timing bounds (waits for pictures, the
    // request limit's slack). The smoke runs of the test command use 10: on
    // a loaded CI machine the fast clock outruns a slow build, and there
    // they check the machinery, the faults firing and the zero counts.
    int timingScale = 1;
    std::string lumacap;  // the tool, for whole capture sessions
};

// What one run found. Plain data: it crosses a pipe.
struct RunRecord {
    uint64_t run = 0;
    uint64_t seed = 0;
    uint64_t faults = 0;      // faults that actually fired (counted by the camera or the stand-in)
    uint64_t restarts = 0;    // stream restarts seen (video pipe aborts outside stop and close)
    uint64_t leaks = 0;       // pool blocks left at device removal or driver unload
    uint64_t violations = 0;  // verifier rules broken (leak reports counted under leaks)
    uint64_t failures = 0;    // checks of the campaign that failed
    uint64_t hung = 0;        // a wait of the run itself ran out (the run reports it)
    uint64_t framesSent = 0;  // frames the camera completed while the reads waited
    uint64_t framesDelivered = 0;  // good pictures the client received
    uint64_t framesLost = 0;
    uint64_t framesExplained = 0;  // lost frames a fault hit (or that fell at an edge)
    uint64_t failedAllocations = 0;
    uint64_t maxGapMs = 0;  // longest wait for a picture (platform clock)
    uint64_t slowGaps = 0;  // waits for a picture longer than two watchdog periods
    // Reads the driver completed without a picture (cancelled: the library
    // made none; success without data: a bad or cut frame): its own report
    // of frames lost. (Its KS drop count stays 0 by design.)
    uint64_t reportedBad = 0;
    uint64_t values[8] = {};  // campaign-specific figures (calibration counts)
    uint32_t outcome = 0;     // index into the campaign's outcome names
    char note[512] = {};      // the first failed check or violation
};

struct Campaign {
    const char* name;
    const char* summary;
    uint64_t defaultRuns;
    uint64_t smokeRuns;
    std::vector<const char*> outcomes;
    // What RunRecord::maxGapMs measures in this campaign.
    const char* longestLabel = "longest wait for a picture";
    // Prepares the campaign in the parent before any run: may run children
    // of its own (calibration); its text is printed under the table.
    std::function<std::string(const Options&)> prepare;
    // Runs when --runs is not given, asked after the preparation (null: defaultRuns).
    std::function<uint64_t()> planned;
    std::function<void(const Options&, uint64_t run, uint64_t seed, RunRecord* out)> run;
};

// A 64-bit mix of the base seed and the run index (splitmix64).
uint64_t Mix(uint64_t seed, uint64_t run);

// Runs `body` in a forked child and returns what it wrote to the record
// (false when the child crashed or hung; `why` says which).
bool RunInChild(const Options& options, const std::function<void(RunRecord*)>& body, RunRecord* out,
                std::string* why);

// Totals of a whole campaign.
struct Totals {
    uint64_t runs = 0, faults = 0, restarts = 0, hangs = 0, leaks = 0, crashes = 0, violations = 0,
             failures = 0;
    uint64_t framesSent = 0, framesDelivered = 0, framesLost = 0, framesExplained = 0;
    uint64_t failedAllocations = 0, minAllocations = UINT64_MAX, maxAllocations = 0;
    uint64_t maxGapMs = 0, slowGaps = 0;
    uint64_t reportedBad = 0;
    uint64_t runsWithoutFault = 0;
    std::vector<uint64_t> outcomeCounts;
    std::vector<std::string> findings;  // one line per bad run, with its seed
    std::string preparation;
    bool Clean() const;
};

Totals RunCampaign(const Campaign& campaign, const Options& options);

// Every campaign, in table order (defined by the campaign files).
Campaign RemovalCampaign();
Campaign PacketErrorCampaign();
Campaign RequestErrorCampaign();
Campaign PowerCycleCampaign();
Campaign VendorRequestCampaign();
Campaign LowResourcesCampaign();

// The table: a header line and one row per campaign.
std::string TableHeader();
std::string TableRow(const Campaign& campaign, const Totals& totals);
std::string Details(const Campaign& campaign, const Totals& totals);

}  // namespace campaigns
