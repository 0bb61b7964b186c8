// Low-resources simulation: a seeded random share of the requests for
// memory and objects fails as if the system had run out: pool allocations
// (all tags, or the tags chosen), IRP creation (IoAllocateIrp, the request
// builders, PoRequestPowerIrp), I/O work items (IoAllocateWorkItem),
// device objects (IoCreateDevice) and saves of the extended processor state
// (KeSaveExtendedProcessorState). The stand-in's own records and the
// verifier's bookkeeping never fail: an IRP's or device's memory counts as
// that object's creation, not as a pool allocation.
//
// Off by default. LUMACAP_LOW_RESOURCES switches it on for a whole run:
//   "<fraction>[,seed=<n>][,tags=<tag>|<tag>...][,kinds=pool|irp|workitem|device|xstate]"
// e.g. "0.05" or "0.2,seed=7,tags=Wdm ,kinds=pool|irp"; the report is
// printed to standard error at exit. Tests call Enable / Disable / Report.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/kernel/ntbase.h"

namespace platform::lowresources {

enum class Kind { Pool, Irp, WorkItem, Device, ExtendedState };

struct Settings {
    uint64_t seed = 1;
    double fraction = 0.0;    // of the eligible requests, 0..1
    std::vector<ULONG> tags;  // pool tags to fail; empty: every tag
    bool pool = true;
    bool irps = true;
    bool workItems = true;
    bool devices = true;
    bool extendedStates = true;
};

// Replaces the settings and restarts the sequence and the counts.
void Enable(const Settings& settings);
void Disable();
bool Enabled();

struct Counts {
    uint64_t eligible = 0;  // requests that could have been failed
    uint64_t failed = 0;
};

struct Report {
    std::map<Kind, Counts> byKind;
    // "<kind> at <site>" -> requests failed there; the site is the pool
    // allocation's file:line, or the routine and its caller.
    std::map<std::string, uint64_t> failedBySite;
    uint64_t failed = 0;
};
Report Take();
// "low-resources simulation (seed s, fraction f): n of m failed" and one
// line per site.
std::string ReportText();

const char* KindName(Kind kind);

}  // namespace platform::lowresources
