// Life of the stand-in's own threads: the DPC thread (which also expires
// timers) and the worker threads of the system work queues. They start on
// first use and are stopped at process exit; tests that run many cases in one
// process use WaitForIdle between cases and Shutdown when they want a clean
// slate (the threads start again on next use).
#pragma once

#include "platform/kernel/clock.h"

namespace platform::kernel {

// Waits (up to `realTimeoutMs` of real time) until no DPC is queued or
// running and no work item is queued or running. Armed timers do not count.
// Returns false on time-out. PASSIVE_LEVEL, not from a DPC or work item.
bool WaitForIdle(int realTimeoutMs = 10'000);

// Cancels every armed timer, drops queued DPCs and work items, and stops and
// joins the DPC and worker threads (waiting up to `realTimeoutMs` for
// running routines to return; threads still busy after that are detached).
// Also runs at process exit.
void Shutdown(int realTimeoutMs = 5'000);

// Counts for tests.
size_t ArmedTimerCount();
size_t QueuedDpcCount();
size_t QueuedWorkItemCount();

}  // namespace platform::kernel
