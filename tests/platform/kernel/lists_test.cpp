// Inline and interlocked lists and the interlocked operations.
#include "support.h"

namespace {

// Nodes live on the test's stack and the list links them through the embedded entry, so nothing is
// allocated or freed.
struct Item {
    LIST_ENTRY link;
    int value;
};

// Steps back from the embedded entry to its Item by the offset of link, so e must point into an
// Item. A list head or a null pointer would yield a meaningless address.
int ValueOf(PLIST_ENTRY e)
{
    return CONTAINING_RECORD(e, Item, link)->value;
}

TEST(Lists, InlineOperationsKeepOrderAndReportEmptiness)
{
    LIST_ENTRY head;
    InitializeListHead(&head);
    EXPECT_TRUE(IsListEmpty(&head));
    Item a{{}, 1}, b{{}, 2}, c{{}, 3};
    InsertTailList(&head, &a.link);
    InsertTailList(&head, &b.link);
    InsertHeadList(&head, &c.link);  // 3 1 2
    EXPECT_EQ(ValueOf(head.Flink), 3);
    EXPECT_EQ(ValueOf(head.Blink), 2);
    // Unlinking needs no head, because the entry's two neighbours are joined to each other. The
    // result is FALSE here since b and c are still linked.
    EXPECT_FALSE(RemoveEntryList(&a.link));  // 3 2 remain
    EXPECT_EQ(ValueOf(RemoveTailList(&head)), 2);
    EXPECT_EQ(ValueOf(RemoveHeadList(&head)), 3);
    EXPECT_TRUE(IsListEmpty(&head));
    // The entry can be reused without initialising it again, because insertion overwrites both of
    // its pointers.
    InsertTailList(&head, &a.link);
    EXPECT_TRUE(RemoveEntryList(&a.link)) << "TRUE when the list became empty";
}

TEST(Lists, InterlockedListsReturnThePreviousNeighbour)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    LIST_ENTRY head;
    InitializeListHead(&head);
    Item a{{}, 1}, b{{}, 2}, c{{}, 3};
    // With an empty list the neighbour would be the head itself, which is reported as null.
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &a.link, &lock), nullptr);
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &b.link, &lock), &a.link);
    // Head insertion returns the entry that used to be first, so the order is now 3 1 2.
    EXPECT_EQ(ExInterlockedInsertHeadList(&head, &c.link, &lock), &a.link);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "the caller's IRQL is restored";
    EXPECT_TRUE(KeTestSpinLock(&lock));
    EXPECT_EQ(ValueOf(ExInterlockedRemoveHeadList(&head, &lock)), 3);
    EXPECT_EQ(ValueOf(ExInterlockedRemoveHeadList(&head, &lock)), 1);
    EXPECT_EQ(ValueOf(ExInterlockedRemoveHeadList(&head, &lock)), 2);
    // An empty list gives null here, whereas the plain RemoveHeadList would hand back the head.
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);

    SINGLE_LIST_ENTRY stack{nullptr}, x, y;
    EXPECT_EQ(ExInterlockedPushEntryList(&stack, &x, &lock), nullptr);
    EXPECT_EQ(ExInterlockedPushEntryList(&stack, &y, &lock), &x);
    EXPECT_EQ(ExInterlockedPopEntryList(&stack, &lock), &y);
    EXPECT_EQ(ExInterlockedPopEntryList(&stack, &lock), &x);
    EXPECT_EQ(ExInterlockedPopEntryList(&stack, &lock), nullptr);
}

TEST(Interlocked, ResultsFollowTheKernelConventions)
{
    LONG volatile v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchange(&v, 9), 5);
    // Increment and decrement return the new value, but exchange and add return the old one: 9
    // comes back and 11 is stored.
    EXPECT_EQ(InterlockedExchangeAdd(&v, 2), 9);
    EXPECT_EQ(v, 11);
    // CompareExchange returns the initial value whether or not it swapped.
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 7), 11);
    EXPECT_EQ(v, 11);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 11), 11);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(InterlockedOr(&v, 6), 1);
    // The OR left 1 | 6 = 7, which is returned before 7 & 3 = 3 is stored.
    EXPECT_EQ(InterlockedAnd(&v, 3), 7);
    EXPECT_EQ(v, 3);
    LONG volatile gate = -1;  // a "nothing queued" gate as used by restart logic
    // Starting at -1 means only the first arrival sees 0; the next one sees 1.
    EXPECT_EQ(InterlockedIncrement(&gate), 0);
    EXPECT_EQ(InterlockedIncrement(&gate), 1);

    int target = 0;
    PVOID volatile p = nullptr;
    EXPECT_EQ(InterlockedExchangePointer(&p, &target), nullptr);
    int other = 0;
    // The new value comes before the comparand. &other does not match, so the null is not stored.
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, nullptr, &other), &target);
    EXPECT_EQ(p, &target);
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, nullptr, &target), &target);
    EXPECT_EQ(p, nullptr);
}

}  // namespace
