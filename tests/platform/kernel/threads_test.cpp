// System threads: context, priority, the thread object and its references,
// waiting for a thread's end, PsTerminateSystemThread from driver code.
#include "driverthread.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/pool.h"
#include "support.h"

namespace {

using kerneltest::FastClockTest;
using ThreadTest = FastClockTest;
// The tests ask the pool for blocks with this tag to learn whether thread objects are still
// allocated.
constexpr ULONG kThreadTag = 0x65726854;  // 'Thre'

TEST_F(ThreadTest, DriverThreadRunsAtPassiveAndEndsWithTerminate)
{
    // Counted before the thread exists, so handles already open elsewhere cancel out and only one
    // left behind by the start would show.
    size_t handles = platform::handles::OpenCount();
    DriverThread t;
    ASSERT_EQ(StartDriverThread(&t), STATUS_SUCCESS);
    EXPECT_EQ(platform::handles::OpenCount(), handles) << "the handle was closed";
    // The fields below are read only after this wait, once the new thread has got as far as
    // signalling started.
    KeWaitForSingleObject(&t.started, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(t.irql, PASSIVE_LEVEL);
    EXPECT_EQ(t.self, t.object) << "KeGetCurrentThread is the referenced object";
    EXPECT_EQ(t.previousPriority, 8);
    EXPECT_EQ(KeQueryPriorityThread(t.object), 16);
    // A zero time-out turns the wait into a poll: it gives STATUS_TIMEOUT at once and does not
    // block on the running thread.
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(t.object, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT)
        << "not signalled while running";
    StopDriverThread(&t);
    EXPECT_EQ(t.reachedEnd, 1);
    // Code behind the terminate call must not run, so this stays 0 although reachedEnd is 1.
    EXPECT_EQ(t.afterTerminate, 0);
    // Freed with the thread's own last reference, just after it signalled.
    EXPECT_TRUE(
        kerneltest::Eventually([] { return platform::pool::Outstanding(kThreadTag).empty(); }));
}

TEST_F(ThreadTest, ThreadObjectOutlivesItsThreadWhileReferenced)
{
    HANDLE handle;
    // A lambda passed as a plain function pointer cannot capture, so the counter has to be static.
    static std::atomic<int> ran{0};
    ASSERT_EQ(
        PsCreateSystemThread(
            &handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) { ran++; }, nullptr),
        STATUS_SUCCESS);
    PVOID object = nullptr;
    ASSERT_EQ(
        ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr),
        STATUS_SUCCESS);
    // The routine simply returns, without PsTerminateSystemThread; that must also signal the
    // object and leave STATUS_SUCCESS as its exit status.
    EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(static_cast<PKTHREAD>(object)->ExitStatus, STATUS_SUCCESS);
    // Closing the handle gives up the handle's reference only; the pointer taken above still holds
    // the object.
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_TRUE(
        kerneltest::Eventually([] { return platform::pool::Outstanding(kThreadTag).size() <= 1; }));
    EXPECT_EQ(platform::pool::Outstanding(kThreadTag).size(), 1u) << "still referenced";
    // Signalled stays signalled: a second wait passes at once.
    EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // Gives up the last reference, after which the tag's list can become empty.
    ObDereferenceObject(object);
    EXPECT_TRUE(
        kerneltest::Eventually([] { return platform::pool::Outstanding(kThreadTag).empty(); }));
}

TEST_F(ThreadTest, ReferenceByHandleChecksTheHandle)
{
    // Starts as a non-null value, so the nullptr check below proves that a failed call clears the
    // output.
    PVOID object = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(0x40), THREAD_ALL_ACCESS,
                                        *PsThreadType, KernelMode, &object, nullptr),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(object, nullptr);
    static int dummy;
    // An open handle of another kind must give a different status from a number that is not open
    // at all.
    HANDLE key = platform::handles::Create(platform::handles::Kind::Key, &dummy, nullptr);
    EXPECT_EQ(ObReferenceObjectByHandle(key, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object,
                                        nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    ZwClose(key);
}

TEST_F(ThreadTest, ForeignThreadsHaveAThreadObjectToo)
{
    PKTHREAD mine = KeGetCurrentThread();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(KeGetCurrentThread(), mine);
    PKTHREAD other = nullptr;
    // The pointer is later compared as an address only, since its thread has ended by then.
    std::thread t([&] { other = KeGetCurrentThread(); });
    t.join();
    EXPECT_NE(other, mine);
    // Each call returns the priority it replaces. Getting 9 from the second one proves the first
    // took effect, and the test thread has its old priority back.
    KPRIORITY old = KeSetPriorityThread(mine, 9);
    EXPECT_EQ(KeSetPriorityThread(mine, old), 9);
}

}  // namespace

namespace lockholdingthread {

// Takes the request lock and ends without giving it back.
VOID TakeAndTerminate(PVOID context)
{
    // The context is the semaphore; this wait takes its count from 1 to 0.
    KeWaitForSingleObject(context, Executive, KernelMode, FALSE, nullptr);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

}  // namespace lockholdingthread

namespace {

TEST_F(ThreadTest, ASystemThreadEndingWithALockHeldFailsNamingTheLock)
{
    // The violation arises on the system thread, so the test reads it from the recorder
    // afterwards.
    kerneltest::Recorder recorder;
    KSEMAPHORE request;
    KeInitializeSemaphore(&request, 1, 1);
    // Used as a lock once: taken and released by the same thread.
    KeWaitForSingleObject(&request, Executive, KernelMode, FALSE, nullptr);
    // The count is 1 again, so the new thread's wait passes at once.
    KeReleaseSemaphore(&request, IO_NO_INCREMENT, 1, FALSE);
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   lockholdingthread::TakeAndTerminate, &request),
              STATUS_SUCCESS);
    PVOID thread = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                        &thread, nullptr),
              STATUS_SUCCESS);
    ZwClose(handle);
    // The thread must have ended before the recorder is read, or the violation might not be there
    // yet.
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    ASSERT_EQ(recorder.Count("thread-terminated-holding-lock"), 1u);
    auto v = recorder.All()[0];
    EXPECT_EQ(v.caller, "system thread routine");
    EXPECT_NE(v.detail.find("semaphore"), std::string::npos) << v.detail;
    EXPECT_NE(v.detail.find("lockholdingthread::TakeAndTerminate"), std::string::npos) << v.detail;
    EXPECT_EQ(KeReadStateSemaphore(&request), 0) << "nobody can take it any more";
    KeReleaseSemaphore(&request, IO_NO_INCREMENT, 1, FALSE);
}

}  // namespace
