// The handle table shared by every object kind that hands out HANDLEs.
#include "platform/kernel/handles.h"

#include <mutex>
#include <unordered_map>

#include "platform/kernel/ddi.h"
#include "platform/kernel/verifier.h"

namespace platform::handles {

namespace {

struct Entry {
    Kind kind;
    void* object;
    CloseFn close;
};

struct Table {
    std::mutex mutex;  // protects next and entries
    // Kernel handles have the top bit set and are multiples of 4; a handle
    // value is never reused within a process, so a stale handle stays invalid.
    uintptr_t next = (uintptr_t{1} << 63) | 4;
    std::unordered_map<uintptr_t, Entry> entries;
};

Table& TheTable()
{
    static Table* table = new Table;  // outlives static destructors
    return *table;
}

}  // namespace

HANDLE Create(Kind kind, void* object, CloseFn close)
{
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    uintptr_t value = table.next;
    table.next += 4;
    table.entries.emplace(value, Entry{kind, object, close});
    return reinterpret_cast<HANDLE>(value);
}

void* Lookup(HANDLE handle, Kind kind)
{
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(reinterpret_cast<uintptr_t>(handle));
    if (it == table.entries.end() || it->second.kind != kind) return nullptr;
    return it->second.object;
}

size_t OpenCount()
{
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    return table.entries.size();
}

}  // namespace platform::handles

NTSTATUS ZwClose(HANDLE Handle)
{
    LC_CHECK_DDI(ZwClose);
    using namespace platform::handles;
    Table& table = TheTable();
    Entry entry{};
    {
        std::lock_guard lock(table.mutex);
        auto it = table.entries.find(reinterpret_cast<uintptr_t>(Handle));
        if (it == table.entries.end()) return STATUS_INVALID_HANDLE;
        entry = it->second;
        table.entries.erase(it);
    }
    // The close routine runs without the table lock so it may open or close
    // other handles.
    if (entry.close != nullptr) entry.close(entry.object);
    return STATUS_SUCCESS;
}
