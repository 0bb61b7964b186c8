// A system thread routine written as driver code is (built without
// exceptions): it raises its priority, signals that it runs, waits for a
// stop request and ends with PsTerminateSystemThread.
#include "driverthread.h"

namespace {

VOID DriverThreadBody(PVOID context)
{
    auto* t = static_cast<DriverThread*>(context);
    t->previousPriority = KeSetPriorityThread(KeGetCurrentThread(), 16);
    t->self = KeGetCurrentThread();
    t->irql = KeGetCurrentIrql();
    KeSetEvent(&t->started, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&t->stop, Executive, KernelMode, FALSE, nullptr);
    t->reachedEnd = 1;
    PsTerminateSystemThread(STATUS_SUCCESS);
    t->afterTerminate = 1;  // never runs
}

}  // namespace

NTSTATUS StartDriverThread(DriverThread* t)
{
    KeInitializeEvent(&t->started, NotificationEvent, FALSE);
    KeInitializeEvent(&t->stop, SynchronizationEvent, FALSE);
    HANDLE handle;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                           DriverThreadBody, t);
    if (!NT_SUCCESS(status)) return status;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                       reinterpret_cast<PVOID*>(&t->object), nullptr);
    ZwClose(handle);
    return status;
}

VOID StopDriverThread(DriverThread* t)
{
    KeSetEvent(&t->stop, IO_NO_INCREMENT, TRUE);
    KeWaitForSingleObject(t->object, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(t->object);
    t->object = nullptr;
}
