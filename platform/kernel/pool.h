// Pool accounting for tests and the host: counters per tag and per allocation
// site, snapshots and their differences, the list of blocks still allocated,
// and the leak report the host makes at device removal and driver unload.
//
// Every block carries a header (tag, size, site) and guard bytes after the
// caller's bytes. The verifier checks the guard bytes when the block is freed
// ("pool-overrun"), refuses a second free ("pool-double-free"), a free of a
// pointer the pool never handed out ("pool-bad-free") and a free with another
// tag ("pool-wrong-tag"), and a paged allocation at DISPATCH_LEVEL or above
// ("paged-pool-at-dispatch").
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/kernel/ntbase.h"

namespace platform::pool {

// Counters of one tag or one allocation site. `allocations` and `frees` only
// grow; `bytesInUse` and `blocksInUse` follow what is currently allocated.
struct Counters {
    uint64_t allocations = 0;
    uint64_t frees = 0;
    uint64_t bytesAllocated = 0;  // total bytes ever requested
    int64_t blocksInUse = 0;
    int64_t bytesInUse = 0;

    bool operator==(const Counters&) const = default;
};

// The counters of every tag and every site ("file:line") at one moment.
struct Snapshot {
    std::map<ULONG, Counters> byTag;
    std::map<std::string, Counters> bySite;
};

Snapshot Take();

// later - earlier, field by field; tags and sites whose counters did not
// change are left out, so an empty result means nothing was allocated or freed.
Snapshot Diff(const Snapshot& earlier, const Snapshot& later);

// One block still allocated.
struct Block {
    const void* address;
    ULONG tag;
    SIZE_T size;
    POOL_TYPE type;
    std::string site;  // "file:line" of the allocation
    uint64_t serial;   // allocation order, process-wide
};

// Blocks still allocated, oldest first; with a tag, only those of that tag.
std::vector<Block> Outstanding();
std::vector<Block> Outstanding(ULONG tag);

// Fails with rule "pool-leak" naming `event` ("device removal", "driver
// unload") and listing every block still allocated, grouped per tag with its
// allocation sites, if there is any. Returns the number of blocks found.
size_t ReportLeaks(const char* event);
size_t ReportLeaks(const char* event, ULONG tag);

// Tag as four characters, as pool tags are printed ('Wdm ').
std::string TagText(ULONG tag);

// Special pool. In a build with AddressSanitizer the guard zones of every
// block are poisoned, so the first stray byte on either side faults at once
// (GuardZonesPoisoned() is true and the setting below changes nothing).
// Otherwise the blocks of the chosen tags are placed on pages of their own
// next to an inaccessible guard page: by default the block's last byte is the
// last byte before the guard page (such blocks are then aligned only as their
// size allows), with guardBefore the guard page comes right before the block's
// first byte (16-byte aligned). The bytes on the other side are checked at
// free ("pool-overrun"). The setting starts from LUMACAP_SPECIAL_POOL ("*", or
// tags such as "Wdm ,IrBf" or "0x206D6457", with ":before" at the end for
// the other side); a test may replace it. Blocks keep the placement they were
// made with.
struct SpecialPoolSettings {
    bool allTags = false;
    std::vector<ULONG> tags;
    bool guardBefore = false;
};
void SetSpecialPool(const SpecialPoolSettings& settings);
SpecialPoolSettings GetSpecialPool();
bool GuardZonesPoisoned();

// For tests of out-of-memory paths: after `skip` more allocations with `tag`
// have been granted, the next `count` return NULL (count 0 cancels).
// Counters do not see the refused requests.
void FailNextAllocations(ULONG tag, uint64_t count, uint64_t skip = 0);

// For tests that expect a leak: frees every outstanding block (of `tag`)
// without checks, so the next case starts from an empty pool. Counters keep
// counting (the blocks count as freed).
void ReleaseOutstandingForTest();
void ReleaseOutstandingForTest(ULONG tag);

}  // namespace platform::pool
