// lumacap_campaigns: the fault campaigns of the whole driver stack.
//
//   lumacap_campaigns CAMPAIGN|all [--runs N] [--seed S] [--first R] [--jobs J]
//                     [--run-limit SECONDS] [--smoke] [--verbose] [--lumacap PATH]
//
// Prints one table row per campaign and the details under it (outcomes,
// frames, findings with the seed that repeats each). Exit 0 when every
// campaign is clean (faults fired; no hang, leak, crash, violation or failed
// check), 1 otherwise, 2 on a usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/campaigns/runner.h"

namespace {

std::vector<campaigns::Campaign> All()
{
    return {campaigns::RemovalCampaign(),       campaigns::PacketErrorCampaign(),
            campaigns::RequestErrorCampaign(),  campaigns::PowerCycleCampaign(),
            campaigns::VendorRequestCampaign(), campaigns::LowResourcesCampaign()};
}

int Usage(const char* why)
{
    std::fprintf(stderr, "lumacap_campaigns: %s\n", why);
    std::fprintf(stderr,
                 "usage: lumacap_campaigns CAMPAIGN|all [--runs N] [--seed S] [--first R] "
                 "[--jobs J] [--run-limit SECONDS] [--smoke] [--verbose] [--lumacap PATH]\n"
                 "campaigns:");
    for (const campaigns::Campaign& c : All()) std::fprintf(stderr, " %s", c.name);
    std::fprintf(stderr, "\n");
    return 2;
}

bool Number(const char* text, uint64_t* value)
{
    char* end = nullptr;
    if (text == nullptr || *text < '0' || *text > '9') return false;
    *value = std::strtoull(text, &end, 0);
    return *end == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return Usage("which campaign?");
    const std::string which = argv[1];
    campaigns::Options options;
    options.lumacap = LUMACAP_TOOL_PATH;
    bool smoke = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        uint64_t n = 0;
        if (a == "--smoke") {
            smoke = true;
            options.timingScale = 10;
        } else if (a == "--verbose") {
            options.verbose = true;
        } else if (a == "--lumacap" && v != nullptr) {
            options.lumacap = v;
            ++i;
        } else if (Number(v, &n) && (a == "--runs" || a == "--seed" || a == "--first" ||
                                     a == "--jobs" || a == "--run-limit")) {
            if (a == "--runs") options.runs = n;
            if (a == "--seed") options.seed = n;
            if (a == "--first") options.first = n;
            if (a == "--jobs") options.jobs = int(std::max<uint64_t>(1, n));
            if (a == "--run-limit") options.runLimitSeconds = int(std::max<uint64_t>(10, n));
            ++i;
        } else {
            return Usage(("unknown or incomplete option '" + a + "'").c_str());
        }
    }
    std::vector<campaigns::Campaign> chosen;
    for (const campaigns::Campaign& c : All()) {
        if (which == "all" || which == c.name) chosen.push_back(c);
    }
    if (chosen.empty()) return Usage(("no campaign '" + which + "'").c_str());

    std::string details;
    std::string table = campaigns::TableHeader();
    bool clean = true;
    for (const campaigns::Campaign& c : chosen) {
        campaigns::Options o = options;
        if (smoke && o.runs == 0) o.runs = c.smokeRuns;
        const campaigns::Totals t = campaigns::RunCampaign(c, o);
        table += campaigns::TableRow(c, t);
        details += campaigns::Details(c, t);
        clean = clean && t.Clean();
        if (t.faults == 0) details += "  FAILED: no fault fired in the whole campaign\n";
    }
    std::printf("seed %llu\n%s\n%s", (unsigned long long)options.seed, table.c_str(),
                details.c_str());
    return clean ? 0 : 1;
}
