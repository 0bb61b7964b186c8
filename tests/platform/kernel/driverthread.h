// The driver-style thread of threads_test.cpp.
#pragma once

#include "platform/kernel/kernel.h"

struct DriverThread {
    KEVENT started;
    KEVENT stop;
    PKTHREAD object = nullptr;
    PKTHREAD self = nullptr;
    KPRIORITY previousPriority = 0;
    KIRQL irql = 0xFF;
    volatile LONG reachedEnd = 0;
    volatile LONG afterTerminate = 0;
};

NTSTATUS StartDriverThread(DriverThread* t);
// Call only after StartDriverThread succeeded: it waits on object until the thread ends, then
// drops that reference and nulls the pointer.
VOID StopDriverThread(DriverThread* t);
