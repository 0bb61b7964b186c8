// The pool: guarded blocks, per-tag and per-site accounting, the free checks
// and the leak report.
//
// Special pool. Built with AddressSanitizer, the guard zones of every block
// are poisoned, so the first stray byte before or after a block faults where
// it is touched. Without it, blocks of the tags chosen by the special pool
// setting get pages of their own with an inaccessible guard page right after
// the block's last byte (or, guarding the other side, right before its
// first), so a stray access faults there and then.
#include "platform/kernel/pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>

#if defined(__SANITIZE_ADDRESS__)
#define LC_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LC_POOL_ASAN 1
#endif
#endif
#ifdef LC_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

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

// Pages of a special pool block (mapping == nullptr for an ordinary block).
struct Pages {
    unsigned char* mapping = nullptr;
    size_t length = 0;         // bytes mapped, the guard page included
    bool guardBefore = false;  // the guard page precedes the block
};

struct LiveBlock {
    ULONG tag;
    SIZE_T size;
    POOL_TYPE type;
    std::string site;
    uint64_t serial;
    Pages pages;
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
    platform::pool::SpecialPoolSettings special;
    std::set<ULONG> specialTags;
    // Set while any tag goes to the special pool: the allocation path looks
    // at nothing else when it is clear.
    std::atomic<bool> specialOn{false};
    Pool();
};

// LUMACAP_SPECIAL_POOL: "*" for every tag, or tags separated by commas, each
// four characters ("Wdm ") or a number ("0x206D6457"). A trailing ":before"
// guards the start of the blocks instead of their end.
platform::pool::SpecialPoolSettings SettingsFromEnvironment()
{
    platform::pool::SpecialPoolSettings settings;
    const char* env = std::getenv("LUMACAP_SPECIAL_POOL");
    if (env == nullptr || *env == 0) return settings;
    std::string text = env;
    const std::string before = ":before";
    if (text.size() >= before.size() &&
        text.compare(text.size() - before.size(), before.size(), before) == 0) {
        settings.guardBefore = true;
        text.erase(text.size() - before.size());
    }
    std::stringstream items(text);
    std::string item;
    while (std::getline(items, item, ',')) {
        if (item == "*") {
            settings.allTags = true;
        } else if (item.size() > 2 && item[0] == '0' && (item[1] == 'x' || item[1] == 'X')) {
            settings.tags.push_back(static_cast<ULONG>(std::strtoul(item.c_str(), nullptr, 16)));
        } else if (!item.empty() && item.size() <= 4) {
            ULONG tag = 0;
            for (size_t i = 0; i < 4; ++i) {
                unsigned char c = i < item.size() ? static_cast<unsigned char>(item[i]) : ' ';
                tag |= ULONG{c} << (8 * i);
            }
            settings.tags.push_back(tag);
        }
    }
    return settings;
}

void ApplySpecialLocked(Pool& pool, const platform::pool::SpecialPoolSettings& settings)
{
    pool.special = settings;
    pool.specialTags = std::set<ULONG>(settings.tags.begin(), settings.tags.end());
    pool.specialOn = settings.allTags || !settings.tags.empty();
}

Pool::Pool()
{
    ApplySpecialLocked(*this, SettingsFromEnvironment());
}

Pool& ThePool()
{
    static Pool* pool = new Pool;  // outlives static destructors
    return *pool;
}

// AddressSanitizer's view of the guard zones: poisoned while the block lives,
// readable again for the checks at free.
void PoisonGuards([[maybe_unused]] unsigned char* base, [[maybe_unused]] SIZE_T size,
                  [[maybe_unused]] bool on)
{
#ifdef LC_POOL_ASAN
    unsigned char* back = base + kGuardSize + size;
    if (on) {
        ASAN_POISON_MEMORY_REGION(base, kGuardSize);
        ASAN_POISON_MEMORY_REGION(back, kGuardSize);
    } else {
        ASAN_UNPOISON_MEMORY_REGION(base, kGuardSize);
        ASAN_UNPOISON_MEMORY_REGION(back, kGuardSize);
    }
#endif
}

size_t PageSize()
{
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// A block on pages of its own, ending at (or starting after) a guard page.
// The rest of its data pages is filled with guard bytes, checked at free.
[[maybe_unused]] void* AllocateOnPages(SIZE_T size, bool guardBefore, Pages* pages)
{
    const size_t page = PageSize();
    size_t dataPages = std::max<size_t>(1, (size + page - 1) / page);
    size_t length = (dataPages + 1) * page;
    void* mapping =
        mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    auto* bytes = static_cast<unsigned char*>(mapping);
    unsigned char* guard = guardBefore ? bytes : bytes + dataPages * page;
    if (mprotect(guard, page, PROT_NONE) != 0) {
        munmap(mapping, length);
        return nullptr;
    }
    unsigned char* data = guardBefore ? bytes + page : bytes;
    unsigned char* user = guardBefore ? data : guard - size;
    std::memset(data, kGuardByte, dataPages * page);
    std::memset(user, kFreshByte, size);
    *pages = Pages{bytes, length, guardBefore};
    return user;
}

// The data pages' bytes outside the block, which only a stray write changes.
bool SlackIntact(const void* user, SIZE_T size, const Pages& pages)
{
    const size_t page = PageSize();
    const unsigned char* data = pages.guardBefore ? pages.mapping + page : pages.mapping;
    const unsigned char* end = data + (pages.length - page);
    const unsigned char* first = static_cast<const unsigned char*>(user);
    for (const unsigned char* p = data; p < first; ++p) {
        if (*p != kGuardByte) return false;
    }
    for (const unsigned char* p = first + size; p < end; ++p) {
        if (*p != kGuardByte) return false;
    }
    return true;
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

void Release(const void* p, SIZE_T size, const Pages& pages)
{
    if (pages.mapping != nullptr) {
        munmap(pages.mapping, pages.length);
        return;
    }
    unsigned char* base = BaseOf(p);
    PoisonGuards(base, size, false);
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

PVOID ExAllocatePoolWithTagAt(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag, const char* File,
                              int Line)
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
    if (platform::kernel::detail::SimulateFailure(platform::lowresources::Kind::Pool, Tag,
                                                  site.c_str(), nullptr, nullptr)) {
        return nullptr;
    }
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

    Pool& pool = ThePool();
    Pages pages;
    void* user = nullptr;
#ifndef LC_POOL_ASAN
    if (pool.specialOn.load(std::memory_order_relaxed)) {
        bool special = false;
        bool guardBefore = false;
        {
            std::lock_guard lock(pool.mutex);
            special = pool.special.allTags || pool.specialTags.count(Tag) != 0;
            guardBefore = pool.special.guardBefore;
        }
        if (special) {
            user = AllocateOnPages(NumberOfBytes, guardBefore, &pages);
            if (user == nullptr) return nullptr;
        }
    }
#endif
    if (user == nullptr) {
        auto* base = static_cast<unsigned char*>(std::malloc(NumberOfBytes + 2 * kGuardSize));
        if (base == nullptr) return nullptr;
        std::memset(base, kGuardByte, kGuardSize);
        std::memset(base + kGuardSize, kFreshByte, NumberOfBytes);
        std::memset(base + kGuardSize + NumberOfBytes, kGuardByte, kGuardSize);
        PoisonGuards(base, NumberOfBytes, true);
        user = base + kGuardSize;
    }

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
    pool.live.emplace(
        user, LiveBlock{Tag, NumberOfBytes, PoolType, std::move(site), ++pool.serial, pages});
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
        platform::verifier::Fail(
            "paged-pool-at-dispatch",
            platform::kernel::detail::CallerOf("ExFreePoolWithTag", __builtin_return_address(0))
                .c_str(),
            "ExFreePoolWithTag of a PagedPool block (allocated at " + liveSite + ") at " +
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
            bool front = true, back = true;
            if (block.pages.mapping != nullptr) {
                // The guard page stops any stray access on its side; the
                // slack on the other side is checked here.
                bool intact = SlackIntact(P, block.size, block.pages);
                (block.pages.guardBefore ? back : front) = intact;
            } else {
                unsigned char* base = BaseOf(P);
                PoisonGuards(base, block.size, false);
                front = GuardIntact(base);
                back = GuardIntact(base + kGuardSize + block.size);
                if (block.tag != Tag) PoisonGuards(base, block.size, true);  // the block stays
            }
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
                Pages pages = block.pages;
                Forget(pool, P, block);
                pool.live.erase(it);
                Release(P, size, pages);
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
        Pages pages = it->second.pages;
        Forget(pool, p, it->second);
        it = pool.live.erase(it);
        Release(p, size, pages);
    }
}

}  // namespace

std::vector<Block> Outstanding()
{
    return Collect(false, 0);
}
std::vector<Block> Outstanding(ULONG tag)
{
    return Collect(true, tag);
}
size_t ReportLeaks(const char* event)
{
    return Report(event, false, 0);
}
size_t ReportLeaks(const char* event, ULONG tag)
{
    return Report(event, true, tag);
}
void ReleaseOutstandingForTest()
{
    ReleaseAll(false, 0);
}
void ReleaseOutstandingForTest(ULONG tag)
{
    ReleaseAll(true, tag);
}

void SetSpecialPool(const SpecialPoolSettings& settings)
{
    Pool& pool = ThePool();
    std::lock_guard lock(pool.mutex);
    ApplySpecialLocked(pool, settings);
}

SpecialPoolSettings GetSpecialPool()
{
    Pool& pool = ThePool();
    std::lock_guard lock(pool.mutex);
    return pool.special;
}

bool GuardZonesPoisoned()
{
#ifdef LC_POOL_ASAN
    return true;
#else
    return false;
#endif
}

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
