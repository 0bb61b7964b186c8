// Interlocked list operations: each runs with the list's spin lock held at
// DISPATCH_LEVEL (or the caller's higher IRQL) and restores the caller's IRQL.
#include "platform/kernel/ddi.h"
#include "platform/kernel/internal.h"
#include "platform/kernel/irql.h"

using namespace platform::kernel::detail;

namespace {

// Performs list operations under a caller-supplied spin lock, using a scope guard that raises the
// IRQL and takes the lock on construction and undoes both on destruction. Each routine builds the
// guard before touching the list, so its result is read and the links are changed in one hold.
// Early returns pass through the same cleanup.
class ListLock {
public:
    ListLock(PKSPIN_LOCK lock, const char* routine, const void* ret)
        : lock_(lock),
          irql_(KeGetCurrentIrql() < DISPATCH_LEVEL ? DISPATCH_LEVEL : KeGetCurrentIrql())
    {
        acquired_ = AcquireRaw(lock_, routine, ret);
    }
    ~ListLock()
    {
        if (acquired_) ReleaseRaw(lock_);
    }

private:
    PKSPIN_LOCK lock_;
    // Stays false when AcquireRaw finds the lock already held by this caller, so the destructor
    // leaves that outer hold in place.
    bool acquired_ = false;
    // Initialised before the constructor body and destroyed after the destructor body, so the IRQL
    // is raised before the lock is taken and restored after its release.
    platform::irql::ScopedIrql irql_;
};

}  // namespace

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                        PKSPIN_LOCK Lock)
{
    LC_CHECK_DDI(ExInterlockedInsertTailList);
    ListLock guard(Lock, "ExInterlockedInsertTailList", __builtin_return_address(0));
    // Must be read before the insertion, which makes Blink the new entry. Adding C to A, B returns
    // B; adding to an empty list returns null.
    PLIST_ENTRY last = IsListEmpty(ListHead) ? nullptr : ListHead->Blink;
    InsertTailList(ListHead, ListEntry);
    return last;
}

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                        PKSPIN_LOCK Lock)
{
    LC_CHECK_DDI(ExInterlockedInsertHeadList);
    ListLock guard(Lock, "ExInterlockedInsertHeadList", __builtin_return_address(0));
    PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : ListHead->Flink;
    InsertHeadList(ListHead, ListEntry);
    return first;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock)
{
    LC_CHECK_DDI(ExInterlockedRemoveHeadList);
    ListLock guard(Lock, "ExInterlockedRemoveHeadList", __builtin_return_address(0));
    // On an empty list Flink points back to the head, so without this test the head itself would
    // be returned as an entry.
    if (IsListEmpty(ListHead)) return nullptr;
    return RemoveHeadList(ListHead);
}

PSINGLE_LIST_ENTRY ExInterlockedPushEntryList(PSINGLE_LIST_ENTRY ListHead,
                                              PSINGLE_LIST_ENTRY ListEntry, PKSPIN_LOCK Lock)
{
    LC_CHECK_DDI(ExInterlockedPushEntryList);
    ListLock guard(Lock, "ExInterlockedPushEntryList", __builtin_return_address(0));
    // No empty test is needed: a singly linked list ends in null, so an empty one yields null
    // here.
    PSINGLE_LIST_ENTRY first = ListHead->Next;
    PushEntryList(ListHead, ListEntry);
    return first;
}

PSINGLE_LIST_ENTRY ExInterlockedPopEntryList(PSINGLE_LIST_ENTRY ListHead, PKSPIN_LOCK Lock)
{
    LC_CHECK_DDI(ExInterlockedPopEntryList);
    ListLock guard(Lock, "ExInterlockedPopEntryList", __builtin_return_address(0));
    return PopEntryList(ListHead);
}
