// Timers and DPCs on a frozen clock: expiry order, relative and absolute due
// times, periodic re-arming, cancellation, DPC queue order and context.
#include <mutex>
#include <vector>

#include "platform/kernel/io.h"
#include "support.h"

namespace {

using kerneltest::Eventually;
using kerneltest::Relative;
namespace clk = platform::clock;
// Ticks are the units of the system time: the first test adds 25 * kMs directly to a
// KeQuerySystemTime value.
constexpr clk::Ticks kMs = clk::kTicksPerMillisecond;

// Log of the DPCs that ran, written by the DPC routine and read by the test thread, hence the
// mutex.
struct Trace {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<KIRQL> irqls;
    // Both vectors grow under one lock, so equal indexes in order and irqls belong to the same DPC
    // run.
    void Add(int id)
    {
        std::lock_guard lock(mutex);
        order.push_back(id);
        irqls.push_back(KeGetCurrentIrql());
    }
    size_t Size()
    {
        std::lock_guard lock(mutex);
        return order.size();
    }
    // Returns a copy, so the caller can compare it after the lock is released.
    std::vector<int> Order()
    {
        std::lock_guard lock(mutex);
        return order;
    }
};

// A timer, its DPC and the id that DPC logs. The DPC's context is the address of this struct, so
// it must stay in place while either object is queued.
struct Tagged {
    KDPC dpc;
    KTIMER timer;
    Trace* trace;
    int id;
};

// Shared DPC routine: the context tells it which id to log and in which trace.
VOID Record(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* t = static_cast<Tagged*>(context);
    t->trace->Add(t->id);
}

class TimerTest : public ::testing::Test {
protected:
    // From here on time moves only when a test calls Advance, so due times can be checked exactly.
    void SetUp() override { clk::Freeze(); }
    void TearDown() override
    {
        clk::Resume();
        EXPECT_TRUE(platform::kernel::WaitForIdle());
        // The timers are locals of the test bodies and are gone by now, so one still armed would
        // point into a dead stack frame.
        EXPECT_EQ(platform::kernel::ArmedTimerCount(), 0u);
    }
    // Prepares t in place and hands its own address to the DPC; t must not be copied or moved
    // afterwards.
    void Make(Tagged& t, int id, TIMER_TYPE type = NotificationTimer)
    {
        t.trace = &trace_;
        t.id = id;
        KeInitializeDpc(&t.dpc, Record, &t);
        KeInitializeTimerEx(&t.timer, type);
    }
    // Advances the frozen clock and waits until `count` DPCs have run.
    void AdvanceUntil(clk::Ticks delta, size_t count)
    {
        // The DPCs run on another thread, so the log is polled. The count is the total since the
        // test began, not the number added by this step.
        clk::Advance(delta);
        ASSERT_TRUE(Eventually([&] { return trace_.Size() >= count; }));
        // Lets surplus DPCs finish as well, so an exact comparison after this call also catches
        // one expiry too many.
        ASSERT_TRUE(platform::kernel::WaitForIdle());
    }
    Trace trace_;
};

TEST_F(TimerTest, TimersExpireInDueOrderWithRelativeAndAbsoluteDueTimes)
{
    Tagged a, b, c, d;
    Make(a, 1);
    Make(b, 2);
    Make(c, 3);
    Make(d, 4);
    KeSetTimer(&a.timer, Relative(30 * kMs), &a.dpc);
    KeSetTimer(&b.timer, Relative(10 * kMs), &b.dpc);
    KeSetTimer(&c.timer, Relative(20 * kMs), &c.dpc);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LARGE_INTEGER absolute;
    // The clock is frozen, so no time passes between the query and the set: this is due exactly 25
    // ms from the start, between timers c and a.
    absolute.QuadPart = now.QuadPart + 25 * kMs;
    KeSetTimer(&d.timer, absolute, &d.dpc);
    EXPECT_EQ(platform::kernel::ArmedTimerCount(), 4u);

    // At 15 ms only b, due at 10, has expired.
    AdvanceUntil(15 * kMs, 1);
    EXPECT_EQ(trace_.Order(), (std::vector<int>{2}));
    EXPECT_TRUE(KeReadStateTimer(&b.timer));
    EXPECT_FALSE(KeReadStateTimer(&a.timer));
    // At 35 ms the due times 20, 25 and 30 have passed, which adds c, d and a in that order, not
    // in the order they were set.
    AdvanceUntil(20 * kMs, 4);
    EXPECT_EQ(trace_.Order(), (std::vector<int>{2, 3, 4, 1}));
    for (KIRQL irql : trace_.irqls) EXPECT_EQ(irql, DISPATCH_LEVEL);
}

TEST_F(TimerTest, PeriodicTimerRearmsUntilCancelled)
{
    Tagged t;
    Make(t, 7, SynchronizationTimer);
    // The first due time is in ticks but the period is in milliseconds, so both say 10 ms.
    KeSetTimerEx(&t.timer, Relative(10 * kMs), 10, &t.dpc);
    for (size_t n = 1; n <= 4; ++n) AdvanceUntil(10 * kMs, n);
    // Expiries came at 10, 20, 30 and 40 ms. The jump below goes to 75 ms, past 50, 60 and 70, and
    // must add just one.
    EXPECT_EQ(trace_.Size(), 4u);
    // A jump over several periods gives one expiry, not a burst.
    AdvanceUntil(35 * kMs, 5);
    // A periodic timer is still set after it expires, so the first cancel finds it and the second
    // does not.
    EXPECT_TRUE(KeCancelTimer(&t.timer));
    EXPECT_FALSE(KeCancelTimer(&t.timer));
    clk::Advance(100 * kMs);
    ASSERT_TRUE(platform::kernel::WaitForIdle());
    EXPECT_EQ(trace_.Size(), 5u);
}

TEST_F(TimerTest, CancelledOrResetTimersDoNotFireAtTheOldTime)
{
    Tagged a, b;
    Make(a, 1);
    Make(b, 2);
    KeSetTimer(&a.timer, Relative(10 * kMs), &a.dpc);
    KeSetTimer(&b.timer, Relative(10 * kMs), &b.dpc);
    EXPECT_TRUE(KeCancelTimer(&a.timer));
    EXPECT_TRUE(KeSetTimer(&b.timer, Relative(50 * kMs), &b.dpc)) << "TRUE: it was set already";
    // At 20 ms both original due times have passed, yet neither timer may have fired.
    clk::Advance(20 * kMs);
    ASSERT_TRUE(platform::kernel::WaitForIdle());
    EXPECT_EQ(trace_.Size(), 0u);
    // The clock reaches 60 ms, past the new due time of 50 for b; a stays cancelled.
    AdvanceUntil(40 * kMs, 1);
    EXPECT_EQ(trace_.Order(), (std::vector<int>{2}));
}

TEST_F(TimerTest, WaitsOnTimersAndTimeOutsFollowTheFrozenClock)
{
    KTIMER notification, synchronization;
    KeInitializeTimer(&notification);
    KeInitializeTimerEx(&synchronization, SynchronizationTimer);
    KeSetTimer(&notification, Relative(10 * kMs), nullptr);
    // With no DPC attached, expiry only signals the timer, which is what the waiter needs.
    KeSetTimer(&synchronization, Relative(10 * kMs), nullptr);
    // Stage of the waiter: 1 after both timer waits, 2 after the timed one. The plain timedOut is
    // read only after the join.
    std::atomic<int> done{0};
    NTSTATUS timedOut = 0;
    std::thread waiter([&] {
        EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, nullptr),
                  STATUS_SUCCESS);
        done = 1;
        LARGE_INTEGER second = Relative(clk::kTicksPerSecond);
        // The previous wait consumed the signal of this synchronization timer and nothing sets it
        // again, so only the time-out can end this wait.
        timedOut = KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &second);
        done = 2;
    });
    clk::Advance(10 * kMs);
    ASSERT_TRUE(Eventually([&] { return done.load() == 1; }));
    EXPECT_TRUE(KeReadStateTimer(&notification)) << "a notification timer stays signalled";
    EXPECT_FALSE(KeReadStateTimer(&synchronization)) << "the wait reset it";
    // The waiter's one-second time-out passes only when the clock does.
    clk::Advance(clk::kTicksPerSecond);
    ASSERT_TRUE(Eventually([&] { return done.load() == 2; }));
    waiter.join();
    EXPECT_EQ(timedOut, STATUS_TIMEOUT);
}

TEST_F(TimerTest, DpcsRunInQueueOrderHighImportanceFirst)
{
    Tagged t[4];
    for (int i = 0; i < 4; ++i) Make(t[i], i);
    KeSetImportanceDpc(&t[3].dpc, HighImportance);
    {
        // Holds the DPC thread until the scope ends, so inserts, removals and the count below see
        // a queue that does not drain meanwhile.
        kerneltest::DpcThreadHold hold;
        // The queue grows to 0, 1, 2, then 3 goes to the front because of its importance. Removing
        // 1 leaves 3, 0, 2.
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(KeInsertQueueDpc(&t[i].dpc, nullptr, nullptr));
        EXPECT_FALSE(KeInsertQueueDpc(&t[0].dpc, nullptr, nullptr)) << "already queued";
        EXPECT_TRUE(KeRemoveQueueDpc(&t[1].dpc));
        EXPECT_FALSE(KeRemoveQueueDpc(&t[1].dpc));
        EXPECT_EQ(platform::kernel::QueuedDpcCount(), 3u);
    }
    EXPECT_EQ(trace_.Order(), (std::vector<int>{3, 0, 2}));
}

// Shared between the test and its DPC, hence the atomics. The initial STATUS_PENDING shows whether
// the send ever stored a result.
struct AsyncSend {
    KDPC dpc;
    PDEVICE_OBJECT device;
    std::atomic<NTSTATUS> sent{STATUS_PENDING};
    std::atomic<bool> waitFailed{false};
};

TEST_F(TimerTest, ADpcMaySendAnIrpButNotWaitForIt)
{
    kerneltest::Recorder recorder;
    PDRIVER_OBJECT driver = platform::io::CreateDriverObject(u"\\Driver\\Async");
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [](PDEVICE_OBJECT,
                                                               PIRP irp) -> NTSTATUS {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        // The status is a constant because the completion routine has already freed the IRP, which
        // must not be read here.
        return STATUS_SUCCESS;
    };
    AsyncSend send;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &send.device),
              STATUS_SUCCESS);
    KeInitializeDpc(
        &send.dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* s = static_cast<AsyncSend*>(context);
            // The IRP needs as many stack locations as the device asks for.
            PIRP irp = IoAllocateIrp(s->device->StackSize, FALSE);
            // IoCallDriver moves on to the next location, so the major function has to be put
            // there.
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
            IoSetCompletionRoutine(
                irp,
                [](PDEVICE_OBJECT, PIRP irp, PVOID) -> NTSTATUS {
                    IoFreeIrp(irp);
                    // Stops completion processing at this point; otherwise the I/O manager would
                    // go on to use the IRP just freed.
                    return STATUS_MORE_PROCESSING_REQUIRED;
                },
                nullptr, TRUE, TRUE, TRUE);
            s->sent = IoCallDriver(s->device, irp);
            // A synchronous request would wait here: refused at DISPATCH_LEVEL.
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            LARGE_INTEGER fiveSeconds = Relative(5 * clk::kTicksPerSecond);
            s->waitFailed = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE,
                                                  &fiveSeconds) == STATUS_TIMEOUT;
        },
        &send);
    KeInsertQueueDpc(&send.dpc, nullptr, nullptr);
    // The DPC uses the local send and its device, so it must be finished before results are read
    // and the device is deleted.
    ASSERT_TRUE(platform::kernel::WaitForIdle());
    EXPECT_EQ(send.sent.load(), STATUS_SUCCESS);
    EXPECT_EQ(recorder.Count("wait-at-dispatch"), 1u);
    EXPECT_EQ(recorder.Total(), 1u) << "the send itself is allowed";
    IoDeleteDevice(send.device);
    platform::io::DeleteDriverObject(driver);
}

TEST_F(TimerTest, ShutdownStopsTheThreadsAndTheyStartAgain)
{
    Tagged a, b;
    Make(a, 1);
    Make(b, 2);
    // The clock stands still, so this timer stays armed until Shutdown removes it.
    KeSetTimer(&a.timer, Relative(clk::kTicksPerSecond), &a.dpc);
    platform::kernel::Shutdown();
    EXPECT_EQ(platform::kernel::ArmedTimerCount(), 0u) << "timers are cancelled";
    // Queuing after the shutdown must bring the DPC thread back; the trace then holds only id 2,
    // none from the cancelled timer.
    KeInsertQueueDpc(&b.dpc, nullptr, nullptr);
    ASSERT_TRUE(platform::kernel::WaitForIdle());
    EXPECT_EQ(trace_.Order(), (std::vector<int>{2}));
}

}  // namespace
