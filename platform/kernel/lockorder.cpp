// Lock-order tracking: a graph of "held A while taking B" edges over the
// locks every thread takes, searched for a path back whenever a new edge
// appears. See lockorder.h for what counts as a lock.
#include "platform/kernel/lockorder.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>
#include <vector>

#include "platform/kernel/internal.h"
#include "platform/kernel/verifier.h"

namespace platform::kernel::lockorder {

namespace {

enum class State : unsigned char { Lock, Candidate, Signal };

struct Site {
    const char* routine = nullptr;
    const void* address = nullptr;  // return address into the caller
};

struct Edge {
    Site heldAt;   // where the lock held was taken
    Site takenAt;  // where the second one was taken meanwhile
};

struct Node {
    Kind kind = Kind::SpinLock;
    State state = State::Lock;
    std::map<uintptr_t, Edge> out;  // locks taken while this one was held
    std::set<uintptr_t> in;
};

struct Graph {
    std::mutex mutex;  // guards every field below; a leaf, never held while reporting
    std::map<uintptr_t, Node> nodes;
    std::set<std::pair<uintptr_t, uintptr_t>> reported;
};

Graph& TheGraph()
{
    static Graph* graph = new Graph;  // outlives static destructors
    return *graph;
}

// Bumped whenever a node is forgotten or turns into a signal, so that the
// per-thread memory of edges already recorded is dropped.
std::atomic<uint64_t> g_generation{0};

struct Held {
    const void* object;
    Kind kind;
    Site site;
    KIRQL oldIrql;
};

struct ThreadLocks {
    std::vector<Held> held;
    KIRQL baseIrql = PASSIVE_LEVEL;      // before the first spin lock held now was taken
    std::unordered_set<uint64_t> known;  // hashes of edges this thread recorded
    uint64_t generation = 0;
};

thread_local ThreadLocks t_locks;

uintptr_t Key(const void* p)
{
    return reinterpret_cast<uintptr_t>(p);
}

const char* KindName(Kind kind)
{
    switch (kind) {
        case Kind::SpinLock:
            return "spin lock";
        case Kind::Semaphore:
            return "semaphore";
        case Kind::Event:
            return "synchronization event";
        case Kind::Mutex:
            return "mutex";
    }
    return "lock";
}

std::string SiteText(const Site& site)
{
    return platform::kernel::detail::CallerOf(site.routine, site.address);
}

std::string ObjectText(Kind kind, uintptr_t object)
{
    char text[32];
    std::snprintf(text, sizeof text, "%#" PRIxPTR, object);
    return std::string(KindName(kind)) + " " + text;
}

struct Report {
    std::string caller;
    std::string detail;
};

Node& NodeLocked(Graph& g, const void* object, Kind kind)
{
    auto [it, inserted] = g.nodes.try_emplace(Key(object));
    if (inserted) {
        it->second.kind = kind;
        it->second.state =
            kind == Kind::SpinLock || kind == Kind::Mutex ? State::Lock : State::Candidate;
    }
    return it->second;
}

bool Active(const Graph& g, uintptr_t object)
{
    auto it = g.nodes.find(object);
    return it != g.nodes.end() && it->second.state == State::Lock;
}

// A path from `from` to `to` over edges between locks (not candidates);
// the nodes of the path, `from` first, in *path.
bool PathLocked(const Graph& g, uintptr_t from, uintptr_t to, std::vector<uintptr_t>* path)
{
    std::set<uintptr_t> seen;
    std::vector<std::pair<uintptr_t, std::vector<uintptr_t>>> stack{{from, {from}}};
    while (!stack.empty()) {
        auto [node, trail] = std::move(stack.back());
        stack.pop_back();
        if (node == to) {
            *path = std::move(trail);
            return true;
        }
        if (!seen.insert(node).second) continue;
        auto it = g.nodes.find(node);
        if (it == g.nodes.end() || it->second.state != State::Lock) continue;
        for (const auto& [next, edge] : it->second.out) {
            if (!Active(g, next) || seen.count(next)) continue;
            auto longer = trail;
            longer.push_back(next);
            stack.emplace_back(next, std::move(longer));
        }
    }
    return false;
}

// Checks the edge held -> taken (both locks) against the orders recorded so far.
void CheckLocked(Graph& g, uintptr_t held, uintptr_t taken, std::vector<Report>* reports)
{
    if (!Active(g, held) || !Active(g, taken)) return;
    std::vector<uintptr_t> path;
    if (!PathLocked(g, taken, held, &path)) return;
    auto pair = std::minmax(held, taken);
    if (!g.reported.insert(pair).second) return;
    const Node& heldNode = g.nodes.at(held);
    const Node& takenNode = g.nodes.at(taken);
    const Edge& now = heldNode.out.at(taken);
    std::string detail = "taking " + ObjectText(takenNode.kind, taken) + " at " +
                         SiteText(now.takenAt) + " while holding " +
                         ObjectText(heldNode.kind, held) + " taken at " + SiteText(now.heldAt) +
                         "; the opposite order was seen before:";
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        const Node& a = g.nodes.at(path[i]);
        const Edge& e = a.out.at(path[i + 1]);
        detail += " " + ObjectText(g.nodes.at(path[i + 1]).kind, path[i + 1]) + " taken at " +
                  SiteText(e.takenAt) + " while holding " + ObjectText(a.kind, path[i]) +
                  " taken at " + SiteText(e.heldAt) + ";";
    }
    detail += " two threads taking them in these orders can deadlock";
    reports->push_back({SiteText(now.takenAt), std::move(detail)});
}

void Deliver(const std::vector<Report>& reports)
{
    for (const Report& r : reports)
        platform::verifier::Fail("lock-order-inversion", r.caller.c_str(), r.detail);
}

uint64_t EdgeHash(const void* a, const void* b)
{
    return (static_cast<uint64_t>(Key(a)) * 0x9E3779B97F4A7C15ull) ^ static_cast<uint64_t>(Key(b));
}

// Records held -> object for every lock the thread holds.
void RecordOrders(const void* object, Kind kind, const Site& site)
{
    ThreadLocks& t = t_locks;
    if (t.held.empty()) return;
    uint64_t generation = g_generation.load(std::memory_order_acquire);
    if (t.generation != generation) {
        t.known.clear();
        t.generation = generation;
    }
    bool allKnown = true;
    for (const Held& h : t.held) {
        if (h.object != object && t.known.count(EdgeHash(h.object, object)) == 0) {
            allKnown = false;
            break;
        }
    }
    if (allKnown) return;
    std::vector<Report> reports;
    {
        Graph& g = TheGraph();
        std::lock_guard lock(g.mutex);
        Node& taken = NodeLocked(g, object, kind);
        if (taken.state == State::Signal) return;
        for (const Held& h : t.held) {
            if (h.object == object) continue;
            Node& held = NodeLocked(g, h.object, h.kind);
            if (held.state == State::Signal) continue;
            auto [edge, inserted] = held.out.try_emplace(Key(object), Edge{h.site, site});
            (void)edge;
            if (inserted) {
                g.nodes.at(Key(object)).in.insert(Key(h.object));
                CheckLocked(g, Key(h.object), Key(object), &reports);
            }
            t.known.insert(EdgeHash(h.object, object));
        }
    }
    Deliver(reports);
}

void Push(const void* object, Kind kind, const Site& site, KIRQL oldIrql)
{
    t_locks.held.push_back(Held{object, kind, site, oldIrql});
}

bool Pop(const void* object, Held* popped)
{
    auto& held = t_locks.held;
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        if (it->object == object) {
            *popped = *it;
            held.erase(std::next(it).base());
            return true;
        }
    }
    return false;
}

// Drops the node and every edge to or from it (graph lock held).
void EraseLocked(Graph& g, std::map<uintptr_t, Node>::iterator it)
{
    uintptr_t key = it->first;
    for (uintptr_t from : it->second.in) {
        auto f = g.nodes.find(from);
        if (f != g.nodes.end()) f->second.out.erase(key);
    }
    for (const auto& [to, edge] : it->second.out) {
        auto n = g.nodes.find(to);
        if (n != g.nodes.end()) n->second.in.erase(key);
    }
    g.nodes.erase(it);
}

}  // namespace

void SpinLockAcquiring(const void* lock, const char* routine, const void* returnAddress)
{
    RecordOrders(lock, Kind::SpinLock, Site{routine, returnAddress});
}

void SpinLockTaken(const void* lock, const char* routine, const void* returnAddress, KIRQL oldIrql)
{
    bool first = std::none_of(t_locks.held.begin(), t_locks.held.end(),
                              [](const Held& h) { return h.kind == Kind::SpinLock; });
    if (first) t_locks.baseIrql = oldIrql;
    Push(lock, Kind::SpinLock, Site{routine, returnAddress}, oldIrql);
}

bool SpinLockReleased(const void* lock, KIRQL* oldIrql)
{
    Held popped{};
    if (!Pop(lock, &popped)) return false;
    if (oldIrql != nullptr) *oldIrql = popped.oldIrql;
    return true;
}

bool LastSpinLock(const void* lock, KIRQL* irql)
{
    const ThreadLocks& t = t_locks;
    bool found = false;
    for (const Held& h : t.held) {
        if (h.kind != Kind::SpinLock) continue;
        if (h.object != lock) return false;
        found = true;
    }
    if (found) *irql = t.baseIrql;
    return found;
}

void ThreadEnded()
{
    t_locks.held.clear();
    t_locks.known.clear();
}

void WaitStarting(const void* object, Kind kind, const char* routine, const void* returnAddress)
{
    RecordOrders(object, kind, Site{routine, returnAddress});
}

void WaitSatisfied(const void* object, Kind kind, const char* routine, const void* returnAddress)
{
    for (const Held& h : t_locks.held) {
        if (h.object == object) return;  // a candidate taken again (a signal in a loop)
    }
    {
        Graph& g = TheGraph();
        std::lock_guard lock(g.mutex);
        if (NodeLocked(g, object, kind).state == State::Signal) return;
    }
    Push(object, kind, Site{routine, returnAddress}, PASSIVE_LEVEL);
}

void Released(const void* object, const char* routine, const void* returnAddress)
{
    (void)routine;
    (void)returnAddress;
    Held popped{};
    bool held = Pop(object, &popped);
    std::vector<Report> reports;
    {
        Graph& g = TheGraph();
        std::lock_guard lock(g.mutex);
        auto it = g.nodes.find(Key(object));
        if (it == g.nodes.end()) {
            if (held) return;  // taken while nothing else was held: no order to confirm
            // Released by a thread that never took it: a signal from now on.
            Node& node = g.nodes[Key(object)];
            node.state = State::Signal;
            return;
        }
        Node& node = it->second;
        if (node.state == State::Signal) return;
        if (!held) {
            // Set or released by someone not holding it: a signal, and the
            // orders recorded with it meant nothing.
            std::map<uintptr_t, Edge> out = std::move(node.out);
            std::set<uintptr_t> in = std::move(node.in);
            node.out.clear();
            node.in.clear();
            node.state = State::Signal;
            for (uintptr_t from : in) {
                auto f = g.nodes.find(from);
                if (f != g.nodes.end()) f->second.out.erase(Key(object));
            }
            for (const auto& [to, edge] : out) {
                auto n = g.nodes.find(to);
                if (n != g.nodes.end()) n->second.in.erase(Key(object));
            }
            g_generation.fetch_add(1, std::memory_order_acq_rel);
            return;
        }
        if (node.state == State::Candidate) {
            // Taken and released by the same thread: a lock. The orders kept
            // aside for it are checked now.
            node.state = State::Lock;
            for (uintptr_t from : std::vector<uintptr_t>(node.in.begin(), node.in.end())) {
                CheckLocked(g, from, Key(object), &reports);
            }
            for (const auto& entry :
                 std::vector<std::pair<uintptr_t, Edge>>(node.out.begin(), node.out.end())) {
                CheckLocked(g, Key(object), entry.first, &reports);
            }
        }
    }
    Deliver(reports);
}

void Forget(const void* object)
{
    Graph& g = TheGraph();
    std::lock_guard lock(g.mutex);
    auto it = g.nodes.find(Key(object));
    if (it == g.nodes.end()) return;
    EraseLocked(g, it);
    g_generation.fetch_add(1, std::memory_order_acq_rel);
}

void ForgetRange(uintptr_t begin, uintptr_t end)
{
    Graph& g = TheGraph();
    std::lock_guard lock(g.mutex);
    bool any = false;
    for (auto it = g.nodes.lower_bound(begin); it != g.nodes.end() && it->first < end;) {
        auto next = std::next(it);
        EraseLocked(g, it);
        it = next;
        any = true;
    }
    if (any) g_generation.fetch_add(1, std::memory_order_acq_rel);
}

std::string HeldLocksText()
{
    std::string text;
    Graph& g = TheGraph();
    std::lock_guard lock(g.mutex);
    for (const Held& h : t_locks.held) {
        if (h.kind != Kind::SpinLock) {
            auto it = g.nodes.find(Key(h.object));
            if (it == g.nodes.end() || it->second.state != State::Lock) continue;
        }
        text += (text.empty() ? "" : "; ") + ObjectText(h.kind, Key(h.object)) + " taken at " +
                SiteText(h.site);
    }
    return text;
}

}  // namespace platform::kernel::lockorder
