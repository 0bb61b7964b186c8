// The pool: guarded blocks, per-tag and per-site accounting, the free checks
// and the leak report.
#include "platform/kernel/pool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "platform/kernel/ddi.h"
#include "platform/kernel/internal.h"
#include "platform/kernel/verifier.h"

namespace {

// Guard bytes on both sides of the caller's bytes. The front guard keeps the
// caller's pointer 16-byte aligned, as the pool's is.
constexpr size_t kGuardSize = 16;
constexpr unsigned char kGuardByte = 0xAB;
// New blocks are not zeroed, as in the kernel; a recognisable pattern makes a
// missing initialisation visible. Freed blocks are overwritten before release.
constexpr unsigned char kFreshByte = 0xC5;
constexpr unsigned char kFreedByte = 0xDF;
// Requests above this fail with NULL as an exhausted pool would (the stand-in
// does not try to satisfy absurd sizes, and size + guards cannot overflow).
constexpr SIZE_T kMaxRequest = SIZE_T{1} << 30;
// How many freed addresses are remembered to tell a double free from a bad one.
constexpr size_t kFreedMemory = 1 << 16;

struct LiveBlock {
    ULONG tag;
    SIZE_T size;
    POOL_TYPE type;
    std::string site;
    uint64_t serial;
};

struct FreedBlock {
    ULONG tag;
    std::string site;
};

struct Pool {
    std::mutex mutex;  // protects every field below
    uint64_t serial = 0;
    std::unordered_map<const void*, LiveBlock> live;
    std::unordered_map<const void*, FreedBlock> freed;
    std::deque<const void*> freedOrder;
    std::map<ULONG, platform::pool::Counters> byTag;
    std::map<std::string, platform::pool::Counters> bySite;
    struct InjectedFailure {
        uint64_t skip;   // allocations of the tag still to grant first
        uint64_t count;  // allocations still to refuse after them
    };
    std::map<ULONG, InjectedFailure> failuresToInject;
};

Pool& ThePool()
{
    static Pool* pool = new Pool;  // outlives static destructors
    return *pool;
}

std::string SiteText(const char* file, int line)
{
    std::string path = file ? file : "?";
#ifdef LC_SOURCE_ROOT
    const std::string root = LC_SOURCE_ROOT "/";
    if (path.compare(0, root.size(), root) == 0) path.erase(0, root.size());
#endif
    return path + ":" + std::to_string(line);
}

unsigned char* BaseOf(const void* user)
{
    return const_cast<unsigned char*>(static_cast<const unsigned char*>(user)) - kGuardSize;
}

bool GuardIntact(const unsigned char* p)
{
    for (size_t i = 0; i < kGuardSize; ++i) {
        if (p[i] != kGuardByte) return false;
    }
    return true;
}

void Forget(Pool& pool, const void* p, const LiveBlock& block)
{
    auto& tag = pool.byTag[block.tag];
    tag.frees++;
    tag.blocksInUse--;
    tag.bytesInUse -= static_cast<int64_t>(block.size);
    auto& site = pool.bySite[block.site];
    site.frees++;
    site.blocksInUse--;
    site.bytesInUse -= static_cast<int64_t>(block.size);
    if (pool.freedOrder.size() >= kFreedMemory) {
        pool.freed.erase(pool.freedOrder.front());
        pool.freedOrder.pop_front();
    }
    pool.freed[p] = FreedBlock{block.tag, block.site};
    pool.freedOrder.push_back(p);
}

void Release(const void* p, SIZE_T size)
{
    unsigned char* base = BaseOf(p);
    std::memset(base, kFreedByte, size + 2 * kGuardSize);
    std::free(base);
}

platform::pool::Counters Minus(const platform::pool::Counters& a, const platform::pool::Counters& b)
{
    platform::pool::Counters d;
    d.allocations = a.allocations - b.allocations;
    d.frees = a.frees - b.frees;
    d.bytesAllocated = a.bytesAllocated - b.bytesAllocated;
    d.blocksInUse = a.blocksInUse - b.blocksInUse;
    d.bytesInUse = a.bytesInUse - b.bytesInUse;
    return d;
}

template <typename Key>
void DiffMaps(const std::map<Key, platform::pool::Counters>& earlier,
              const std::map<Key, platform::pool::Counters>& later,
              std::map<Key, platform::pool::Counters>& out)
{
    static const platform::pool::Counters zero;
    for (const auto& [key, counters] : later) {
        auto it = earlier.find(key);
        platform::pool::Counters d = Minus(counters, it == earlier.end() ? zero : it->second);
        if (!(d == zero)) out[key] = d;
    }
}

}  // namespace

PVOID ExAllocatePoolWithTagAt(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag,
                              const char* File, int Line)
{
    LC_CHECK_DDI(ExAllocatePoolWithTag);
    std::string site = SiteText(File, Line);
    if (PoolType == PagedPool && KeGetCurrentIrql() > APC_LEVEL) {
        // Paged memory may not be resident; touching it at DISPATCH_LEVEL
        // would page-fault where no page fault can be served.
        platform::verifier::Fail("paged-pool-at-dispatch", site.c_str(),
                                 "ExAllocatePoolWithTag(PagedPool) at DISPATCH_LEVEL or above");
    }
    if (PoolType != NonPagedPool && PoolType != PagedPool) return nullptr;
    if (NumberOfBytes > kMaxRequest) return nullptr;
    {
        // Injected exhaustion: the caller sees what a full pool gives, NULL.
        Pool& pool = ThePool();
        std::lock_guard lock(pool.mutex);
        auto it = pool.failuresToInject.find(Tag);
        if (it != pool.failuresToInject.end()) {
            if (it->second.skip > 0) {
                --it->second.skip;
            } else {
                if (--it->second.count == 0) pool.failuresToInject.erase(it);
                return nullptr;
            }
        }
    }

    auto* base = static_cast<unsigned char*>(std::malloc(NumberOfBytes + 2 * kGuardSize));
    if (base == nullptr) return nullptr;
    std::memset(base, kGuardByte, kGuardSize);
    std::memset(base + kGuardSize, kFreshByte, NumberOfBytes);
    std::memset(base + kGuardSize + NumberOfBytes, kGuardByte, kGuardSize);
    void* user = base + kGuardSize;

    Pool& pool = ThePool();
    std::lock_guard lock(pool.mutex);
    pool.freed.erase(user);  // the address is live again; the stale deque entry is harmless
    auto& tag = pool.byTag[Tag];
    tag.allocations++;
    tag.bytesAllocated += NumberOfBytes;
    tag.blocksInUse++;
    tag.bytesInUse += static_cast<int64_t>(NumberOfBytes);
    auto& bySite = pool.bySite[site];
    bySite.allocations++;
    bySite.bytesAllocated += NumberOfBytes;
    bySite.blocksInUse++;
    bySite.bytesInUse += static_cast<int64_t>(NumberOfBytes);
    pool.live.emplace(user, LiveBlock{Tag, NumberOfBytes, PoolType, std::move(site), ++pool.serial});
    return user;
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    LC_CHECK_DDI(ExFreePoolWithTag);
    // Violations are reported after the pool lock is dropped: the handler may throw.
    std::string rule, caller = "ExFreePoolWithTag", detail;
    // Timers, DPCs and work items still queued inside the block would be
    // touched by the system after the free: take them out and report it.
    SIZE_T liveSize = 0;
    std::string liveSite;
    bool paged = false;
    {
        Pool& pool = ThePool();
        std::lock_guard lock(pool.mutex);
        auto it = pool.live.find(P);
        if (it != pool.live.end() && it->second.tag == Tag) {
            liveSize = it->second.size;
            liveSite = it->second.site;
            paged = it->second.type == PagedPool;
        }
    }
    if (paged && KeGetCurrentIrql() > APC_LEVEL) {
        // Freeing touches the block's pool header, which is pageable too.
        platform::verifier::Fail("paged-pool-at-dispatch",
                                 platform::kernel::detail::CallerOf("ExFreePoolWithTag",
                                                                    __builtin_return_address(0))
                                     .c_str(),
                                 "ExFreePoolWithTag of a PagedPool block (allocated at " +
                                     liveSite + ") at " +
                                     platform::kernel::detail::IrqlName(KeGetCurrentIrql()));
    }
    if (liveSize != 0) {
        std::string active = platform::kernel::detail::ReleaseActiveObjectsIn(P, liveSize);
        if (!active.empty()) {
            platform::verifier::Fail("pool-free-active-object", liveSite.c_str(),
                                     "freeing a block that still holds:" + active);
        }
    }
    {
        Pool& pool = ThePool();
        std::lock_guard lock(pool.mutex);
        auto it = pool.live.find(P);
        if (it == pool.live.end()) {
            std::ostringstream text;
            auto freed = pool.freed.find(P);
            if (freed != pool.freed.end()) {
                rule = "pool-double-free";
                text << "block " << P << " (tag '" << platform::pool::TagText(freed->second.tag)
                     << "', allocated at " << freed->second.site << ") was already freed";
            } else {
                rule = "pool-bad-free";
                text << "address " << P << " was not allocated from the pool";
            }
            detail = text.str();
        } else {
            LiveBlock& block = it->second;
            unsigned char* base = BaseOf(P);
            bool front = GuardIntact(base);
            bool back = GuardIntact(base + kGuardSize + block.size);
            if (block.tag != Tag) {
                rule = "pool-wrong-tag";
                std::ostringstream text;
                text << "block " << P << " allocated at " << block.site << " with tag '"
                     << platform::pool::TagText(block.tag) << "' freed with tag '"
                     << platform::pool::TagText(Tag) << "'";
                detail = text.str();
                caller = block.site;
                // The block stays allocated: the caller's free was refused.
            } else {
                if (!front || !back) {
                    rule = "pool-overrun";
                    std::ostringstream text;
                    text << "block " << P << " of " << block.size << " bytes, tag '"
                         << platform::pool::TagText(block.tag) << "', "
                         << (back ? "guard bytes before the block" : "guard bytes after the block")
                         << " overwritten";
                    detail = text.str();
                    caller = block.site;
                }
                SIZE_T size = block.size;
                Forget(pool, P, block);
                pool.live.erase(it);
                Release(P, size);
            }
        }
    }
    if (!rule.empty()) platform::verifier::Fail(rule.c_str(), caller.c_str(), detail);
}

namespace platform::pool {

std::string TagText(ULONG tag)
{
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text.push_back(c >= 0x20 && c < 0x7F ? c : '.');
    }
    return text;
}

Snapshot Take()
{
    Pool& pool = ThePool();
    std::lock_guard lock(pool.mutex);
    return Snapshot{pool.byTag, pool.bySite};
}

Snapshot Diff(const Snapshot& earlier, const Snapshot& later)
{
    Snapshot d;
    DiffMaps(earlier.byTag, later.byTag, d.byTag);
    DiffMaps(earlier.bySite, later.bySite, d.bySite);
    return d;
}

namespace {

std::vector<Block> Collect(bool filter, ULONG tag)
{
    Pool& pool = ThePool();
    std::vector<Block> blocks;
    {
        std::lock_guard lock(pool.mutex);
        for (const auto& [p, block] : pool.live) {
            if (filter && block.tag != tag) continue;
            blocks.push_back(Block{p, block.tag, block.size, block.type, block.site, block.serial});
        }
    }
    std::sort(blocks.begin(), blocks.end(),
              [](const Block& a, const Block& b) { return a.serial < b.serial; });
    return blocks;
}

size_t Report(const char* event, bool filter, ULONG tag)
{
    std::vector<Block> blocks = Collect(filter, tag);
    if (blocks.empty()) return 0;
    // Per tag, then per site: count and bytes.
    std::map<ULONG, std::map<std::string, std::pair<size_t, SIZE_T>>> grouped;
    for (const Block& b : blocks) {
        auto& entry = grouped[b.tag][b.site];
        entry.first++;
        entry.second += b.size;
    }
    std::ostringstream text;
    text << blocks.size() << " block(s) still allocated at " << (event ? event : "?") << ":";
    for (const auto& [t, sites] : grouped) {
        text << "\n  tag '" << TagText(t) << "':";
        for (const auto& [site, entry] : sites) {
            text << "\n    " << site << ": " << entry.first << " block(s), " << entry.second
                 << " bytes";
        }
    }
    platform::verifier::Fail("pool-leak", event ? event : "?", text.str());
    return blocks.size();
}

void ReleaseAll(bool filter, ULONG tag)
{
    Pool& pool = ThePool();
    std::lock_guard lock(pool.mutex);
    for (auto it = pool.live.begin(); it != pool.live.end();) {
        if (filter && it->second.tag != tag) {
            ++it;
            continue;
        }
        const void* p = it->first;
        SIZE_T size = it->second.size;
        Forget(pool, p, it->second);
        it = pool.live.erase(it);
        Release(p, size);
    }
}

}  // namespace

std::vector<Block> Outstanding() { return Collect(false, 0); }
std::vector<Block> Outstanding(ULONG tag) { return Collect(true, tag); }
size_t ReportLeaks(const char* event) { return Report(event, false, 0); }
size_t ReportLeaks(const char* event, ULONG tag) { return Report(event, true, tag); }
void ReleaseOutstandingForTest() { ReleaseAll(false, 0); }
void ReleaseOutstandingForTest(ULONG tag) { ReleaseAll(true, tag); }

void FailNextAllocations(ULONG tag, uint64_t count, uint64_t skip)
{
    Pool& pool = ThePool();
    std::lock_guard lock(pool.mutex);
    if (count == 0) {
        pool.failuresToInject.erase(tag);
    } else {
        pool.failuresToInject[tag] = {skip, count};
    }
}

}  // namespace platform::pool
