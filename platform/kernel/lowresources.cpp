// Low-resources simulation: the seeded draw, the settings from the
// environment and the report.
#include "platform/kernel/lowresources.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/kernel/internal.h"
#include "platform/kernel/pool.h"

namespace platform::lowresources {

namespace {

// Decides, request by request, whether to fail it as if resources had run out, and keeps the
// counts. One process-wide record holds the settings, the generator state and the report. The
// environment is read once, before the switch is first tested or changed, so explicit Enable and
// Disable calls come after it and win. Each request passes cheap checks without the lock, then the
// filters and a seeded draw under it, so the outcomes repeat for a seed as long as eligible
// requests arrive in the same order.
struct Simulation {
    std::mutex mutex;  // guards every field below
    Settings settings;
    std::set<ULONG> tags;
    uint64_t state = 0;  // the generator
    Report report;
    // Written only with the mutex held, but atomic because Enabled and the early test in
    // SimulateFailure read it without the lock.
    std::atomic<bool> on{false};
};

Simulation& TheSimulation()
{
    static Simulation* simulation = new Simulation;  // outlives static destructors
    return *simulation;
}

// Depth of InternalAllocation scopes on this thread. A count rather than a flag, so leaving an
// inner scope does not end the exemption of the outer one.
thread_local int t_internal = 0;

// splitmix64: small, fast, and the same sequence for the same seed everywhere.
uint64_t Next(uint64_t& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool KindOn(const Settings& s, Kind kind)
{
    switch (kind) {
        case Kind::Pool:
            return s.pool;
        case Kind::Irp:
            return s.irps;
        case Kind::WorkItem:
            return s.workItems;
        case Kind::Device:
            return s.devices;
        case Kind::ExtendedState:
            return s.extendedStates;
    }
    return false;
}

// The caller holds sim.mutex. State and report start afresh, so enabling the same settings again
// replays the same draws; a fraction of 0 leaves the simulation off.
void EnableLocked(Simulation& sim, const Settings& settings)
{
    sim.settings = settings;
    sim.tags = std::set<ULONG>(settings.tags.begin(), settings.tags.end());
    sim.state = settings.seed;
    sim.report = Report{};
    sim.on = settings.fraction > 0.0;
}

// Text starting with 0x is read as a hexadecimal value. Otherwise the first four characters are
// packed with the first in the lowest byte and short text padded with spaces: "Wdm" gives
// 0x206D6457.
ULONG TagFromText(const std::string& text)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        return static_cast<ULONG>(std::strtoul(text.c_str(), nullptr, 16));
    }
    ULONG tag = 0;
    for (size_t i = 0; i < 4; ++i) {
        unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
        tag |= ULONG{c} << (8 * i);
    }
    return tag;
}

void PrintAtExit()
{
    std::fprintf(stderr, "%s", ReportText().c_str());
}

// LUMACAP_LOW_RESOURCES, read once on first use.
void FromEnvironmentOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const char* env = std::getenv("LUMACAP_LOW_RESOURCES");
        if (env == nullptr || *env == 0) return;
        Settings settings;
        std::stringstream items(env);
        std::string item;
        bool first = true;
        while (std::getline(items, item, ',')) {
            // The fraction is recognised by position alone. Text that is not a number parses as 0,
            // which leaves the simulation off.
            if (first) {
                settings.fraction = std::strtod(item.c_str(), nullptr);
                first = false;
            } else if (item.rfind("seed=", 0) == 0) {
                // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal seeds.
                settings.seed = std::strtoull(item.c_str() + 5, nullptr, 0);
            } else if (item.rfind("tags=", 0) == 0) {
                std::stringstream tags(item.substr(5));
                std::string tag;
                while (std::getline(tags, tag, '|')) {
                    if (!tag.empty()) settings.tags.push_back(TagFromText(tag));
                }
            } else if (item.rfind("kinds=", 0) == 0) {
                // Bars at both ends let each search match a whole name: "pool|irp" becomes
                // "|pool|irp|". Kinds left out of the list are switched off.
                std::string kinds = "|" + item.substr(6) + "|";
                settings.pool = kinds.find("|pool|") != std::string::npos;
                settings.irps = kinds.find("|irp|") != std::string::npos;
                settings.workItems = kinds.find("|workitem|") != std::string::npos;
                settings.devices = kinds.find("|device|") != std::string::npos;
                settings.extendedStates = kinds.find("|xstate|") != std::string::npos;
            }
        }
        if (settings.fraction <= 0.0) return;
        Simulation& sim = TheSimulation();
        {
            std::lock_guard lock(sim.mutex);
            // Enable cannot be called here: it would enter the same call_once again from inside
            // it.
            EnableLocked(sim, settings);
        }
        std::atexit(PrintAtExit);
    });
}

}  // namespace

const char* KindName(Kind kind)
{
    switch (kind) {
        case Kind::Pool:
            return "pool allocation";
        case Kind::Irp:
            return "IRP";
        case Kind::WorkItem:
            return "I/O work item";
        case Kind::Device:
            return "device object";
        case Kind::ExtendedState:
            return "extended state save";
    }
    return "?";
}

void Enable(const Settings& settings)
{
    // Must come first; otherwise a later first use would read the environment and overwrite these
    // settings.
    FromEnvironmentOnce();
    Simulation& sim = TheSimulation();
    std::lock_guard lock(sim.mutex);
    EnableLocked(sim, settings);
}

void Disable()
{
    FromEnvironmentOnce();
    Simulation& sim = TheSimulation();
    std::lock_guard lock(sim.mutex);
    // Settings and counts stay, so Take and ReportText still describe the run until the next
    // Enable.
    sim.on = false;
}

bool Enabled()
{
    FromEnvironmentOnce();
    return TheSimulation().on.load();
}

// Returns a copy and resets nothing.
Report Take()
{
    Simulation& sim = TheSimulation();
    std::lock_guard lock(sim.mutex);
    return sim.report;
}

std::string ReportText()
{
    Simulation& sim = TheSimulation();
    std::lock_guard lock(sim.mutex);
    std::ostringstream text;
    uint64_t eligible = 0;
    for (const auto& [kind, counts] : sim.report.byKind) eligible += counts.eligible;
    text << "low-resources simulation (seed " << sim.settings.seed << ", fraction "
         << sim.settings.fraction << "): " << sim.report.failed << " of " << eligible
         << " requests failed\n";
    for (const auto& [kind, counts] : sim.report.byKind) {
        text << "  " << KindName(kind) << ": " << counts.failed << " of " << counts.eligible
             << "\n";
    }
    for (const auto& [site, count] : sim.report.failedBySite)
        text << "    " << site << ": " << count << "\n";
    return text.str();
}

}  // namespace platform::lowresources

namespace platform::kernel::detail {

using platform::lowresources::Kind;

InternalAllocation::InternalAllocation()
{
    ++platform::lowresources::t_internal;
}
InternalAllocation::~InternalAllocation()
{
    --platform::lowresources::t_internal;
}

// Returns true when the caller must fail the request. Requests filtered out before the draw are
// not counted and do not advance the generator, so they leave the sequence for eligible ones
// unchanged.
bool SimulateFailure(Kind kind, ULONG tag, const char* site, const char* routine,
                     const void* returnAddress)
{
    using namespace platform::lowresources;
    FromEnvironmentOnce();
    Simulation& sim = TheSimulation();
    // A relaxed read is enough, as the switch is tested again under the mutex.
    if (!sim.on.load(std::memory_order_relaxed)) return false;
    if (kind == Kind::Pool && t_internal > 0) return false;  // an object's own memory
    bool fail;
    {
        std::lock_guard lock(sim.mutex);
        if (!sim.on || !KindOn(sim.settings, kind)) return false;
        // The tag filter applies to pool requests only; an empty set lets every tag through.
        if (kind == Kind::Pool && !sim.tags.empty() && sim.tags.count(tag) == 0) return false;
        Counts& counts = sim.report.byKind[kind];
        counts.eligible++;
        // 53 bits of the draw as a fraction in [0, 1).
        double draw = static_cast<double>(Next(sim.state) >> 11) / 9007199254740992.0;
        // The draw stays below 1, so a fraction of 1 fails every eligible request; with 0.2, a
        // draw of 0.15 fails and one of 0.2 passes.
        fail = draw < sim.settings.fraction;
        if (fail) {
            counts.failed++;
            sim.report.failed++;
        }
    }
    if (!fail) return false;
    // Where, named outside the lock (the caller's name needs a symbol look-up).
    std::string where = std::string(KindName(kind)) + " at " +
                        (site != nullptr ? std::string(site) : CallerOf(routine, returnAddress));
    std::lock_guard lock(sim.mutex);
    sim.report.failedBySite[where]++;
    return true;
}

}  // namespace platform::kernel::detail
