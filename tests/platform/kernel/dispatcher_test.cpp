// Events, semaphores, spin locks and waits across threads.
#include <thread>
#include <vector>

#include "platform/kernel/irql.h"
#include "support.h"

namespace {

using kerneltest::Eventually;
using kerneltest::FastClockTest;
using kerneltest::Relative;
namespace clk = platform::clock;

using DispatcherTest = FastClockTest;

// The set needs no rendezvous with the waiters: a notification event stays signalled, so a thread
// that starts waiting only after KeSetEvent passes as well. KeSetEvent and KeResetEvent both
// return the state before the call, which gives 0 for the set and 1 for the reset.
TEST_F(DispatcherTest, NotificationEventReleasesEveryWaiterAndStaysSignalled)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr),
                      STATUS_SUCCESS);
            ++released;
        });
    }
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(released.load(), 3);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(KeResetEvent(&event), 1);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(DispatcherTest, SynchronizationEventReleasesOneWaiterPerSet)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            ++released;
        });
    }
    for (int expected = 1; expected <= 3; ++expected) {
        // Each round waits until one thread has passed and the signal is gone before the next set.
        // Two sets with no wait between them would count as one, and with three sets for three
        // waiters one thread would then block for good and hang the join.
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        ASSERT_TRUE(Eventually([&] { return released.load() >= expected; }));
        // The release consumed the signal; no second waiter may pass on it.
        ASSERT_TRUE(Eventually([&] { return KeReadStateEvent(&event) == 0; }));
        EXPECT_EQ(released.load(), expected);
    }
    for (auto& t : waiters) t.join();
    // Set with nobody waiting: the next wait passes once, the one after times out.
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, SemaphoreCountsReleasesAndWaits)
{
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 0, 0x7FFFFFFF);
    constexpr int kItems = 200;
    std::atomic<int> consumed{0};
    std::thread consumer([&] {
        for (int i = 0; i < kItems; ++i) {
            KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, nullptr);
            ++consumed;
        }
    });
    for (int i = 0; i < kItems; ++i) {
        platform::irql::ScopedIrql dispatch(DISPATCH_LEVEL);  // producers run in completion context
        KeReleaseSemaphore(&semaphore, SEMAPHORE_INCREMENT, 1, FALSE);
    }
    // Joined before the count is read: 200 releases less 200 waits leave 0, while a consumer still
    // running could show a higher count.
    consumer.join();
    EXPECT_EQ(consumed.load(), kItems);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 0);

    KSEMAPHORE limited;
    KeInitializeSemaphore(&limited, 1, 3);
    // The count goes from 1 to 3, which is exactly the limit, and the call returns the count
    // before it, 1. The three waits below use it up and the fourth times out.
    EXPECT_EQ(KeReleaseSemaphore(&limited, 0, 2, FALSE), 1);
    LARGE_INTEGER zero{};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(KeWaitForSingleObject(&limited, Executive, KernelMode, FALSE, &zero),
                  STATUS_SUCCESS);
    }
    EXPECT_EQ(KeWaitForSingleObject(&limited, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, WaitTimeOutsRelativeAndAbsoluteInClockTime)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    clk::Ticks start = clk::Now();
    LARGE_INTEGER relative = Relative(2 * clk::kTicksPerSecond);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &relative),
              STATUS_TIMEOUT);
    EXPECT_GE(clk::Now() - start, 2 * clk::kTicksPerSecond);

    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LARGE_INTEGER absolute;
    // A positive timeout is a point in system time, in 100 ns units counted from 1601, while a
    // negative one is an interval. One second past now must therefore end after about a second of
    // clock time.
    absolute.QuadPart = now.QuadPart + clk::kTicksPerSecond;
    start = clk::Now();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &absolute),
              STATUS_TIMEOUT);
    LARGE_INTEGER after;
    KeQuerySystemTime(&after);
    EXPECT_GE(after.QuadPart, absolute.QuadPart);
    EXPECT_LT(clk::Now() - start, 30 * clk::kTicksPerSecond) << "absolute, not relative to 1601";
}

TEST_F(DispatcherTest, WaitForMultipleObjectsAnyAndAll)
{
    KEVENT a, b;
    KeInitializeEvent(&a, NotificationEvent, FALSE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);
    // Positions matter: STATUS_WAIT_1 below means objects[1], which is b. That wait also resets b,
    // because b is a synchronization event.
    PVOID objects[2] = {&a, &b};
    LARGE_INTEGER zero{};
    EXPECT_EQ(
        KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
        STATUS_TIMEOUT);
    KeSetEvent(&b, 0, FALSE);
    EXPECT_EQ(
        KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
        STATUS_WAIT_1);
    KeSetEvent(&a, 0, FALSE);
    EXPECT_EQ(
        KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
        STATUS_TIMEOUT)
        << "b was consumed by the WaitAny";
    std::thread setter([&] { KeSetEvent(&b, 0, FALSE); });
    // It does not matter whether the set or the wait comes first, since b stays signalled until a
    // wait takes it. Once both are signalled the wait resets b and leaves a, as the two reads
    // below confirm.
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr,
                                       nullptr),
              STATUS_WAIT_0);
    setter.join();
    EXPECT_EQ(KeReadStateEvent(&b), 0);
    EXPECT_EQ(KeReadStateEvent(&a), 1);
}

TEST_F(DispatcherTest, SpinLockExcludesOtherThreads)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0;  // deliberately plain: only the spin lock protects it
    std::atomic<bool> badIrql{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
                if (KeGetCurrentIrql() != DISPATCH_LEVEL) badIrql = true;
                ++counter;
                KeReleaseSpinLock(&lock, old);
                if (KeGetCurrentIrql() != PASSIVE_LEVEL) badIrql = true;
            }
        });
    }
    for (auto& t : threads) t.join();
    // Four threads times 5000 rounds make 20000. An increment lost to two threads being inside the
    // lock at once would leave the count lower.
    EXPECT_EQ(counter, 20000);
    EXPECT_FALSE(badIrql.load());
}

TEST_F(DispatcherTest, InterlockedListCarriesEveryItemOnce)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    LIST_ENTRY head;
    InitializeListHead(&head);
    constexpr int kPerProducer = 2000;
    // Sized once and never grown, because the list links point into these elements and a
    // reallocation would leave them dangling.
    std::vector<LIST_ENTRY> entries(2 * kPerProducer);
    std::vector<std::thread> producers;
    for (int p = 0; p < 2; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                // Producer 1 at i = 5 links element 2005, so the two threads work on separate
                // halves and no entry is inserted twice.
                ExInterlockedInsertTailList(&head, &entries[p * kPerProducer + i], &lock);
            }
        });
    }
    std::vector<int> seen(entries.size(), 0);
    int received = 0;
    // Removes while the producers still insert, so an empty list only means that nothing has
    // arrived yet. A lost entry keeps this loop running for ever; one delivered twice ends it
    // early and leaves another slot of seen at 0.
    while (received < static_cast<int>(entries.size())) {
        PLIST_ENTRY e = ExInterlockedRemoveHeadList(&head, &lock);
        if (e == nullptr) {
            std::this_thread::yield();
            continue;
        }
        seen[e - entries.data()]++;
        received++;
    }
    for (auto& t : producers) t.join();
    for (int count : seen) ASSERT_EQ(count, 1);
}

}  // namespace
