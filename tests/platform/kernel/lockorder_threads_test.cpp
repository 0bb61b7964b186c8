// Lock orders are recorded across threads: a DPC taking two spin locks in
// the opposite order of a worker thread is reported, though the two never
// ran at the same time.
#include <atomic>
#include <thread>

#include "support.h"

namespace lockorderthreads {

struct Pair {
    KSPIN_LOCK stream;
    KSPIN_LOCK queue;
    KDPC dpc;
    std::atomic<bool> ran{false};
};

VOID QueueThenStreamDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* p = static_cast<Pair*>(context);
    KeAcquireSpinLockAtDpcLevel(&p->queue);
    KeAcquireSpinLockAtDpcLevel(&p->stream);
    KeReleaseSpinLockFromDpcLevel(&p->stream);
    KeReleaseSpinLockFromDpcLevel(&p->queue);
    p->ran = true;
}

[[gnu::noinline]] void StreamThenQueue(Pair* p)
{
    KIRQL a, b;
    KeAcquireSpinLock(&p->stream, &a);
    KeAcquireSpinLock(&p->queue, &b);
    KeReleaseSpinLock(&p->queue, b);
    KeReleaseSpinLock(&p->stream, a);
}

}  // namespace lockorderthreads

namespace {

TEST(LockOrderThreads, OppositeOrdersOnTwoThreadsAreReportedWithoutADeadlock)
{
    kerneltest::Recorder recorder;
    lockorderthreads::Pair pair;
    KeInitializeSpinLock(&pair.stream);
    KeInitializeSpinLock(&pair.queue);
    std::thread(lockorderthreads::StreamThenQueue, &pair).join();
    EXPECT_EQ(recorder.Total(), 0u);
    KeInitializeDpc(&pair.dpc, lockorderthreads::QueueThenStreamDpc, &pair);
    KeInsertQueueDpc(&pair.dpc, nullptr, nullptr);
    ASSERT_TRUE(kerneltest::Eventually([&] { return pair.ran.load(); }));
    ASSERT_TRUE(platform::kernel::WaitForIdle());
    ASSERT_EQ(recorder.Count("lock-order-inversion"), 1u);
    auto v = recorder.All()[0];
    EXPECT_NE(v.caller.find("lockorderthreads::QueueThenStreamDpc"), std::string::npos) << v.caller;
    EXPECT_NE(v.detail.find("lockorderthreads::StreamThenQueue"), std::string::npos) << v.detail;
}

}  // namespace
