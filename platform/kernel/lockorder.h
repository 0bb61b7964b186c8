// Lock-order tracking (deadlock detection) for the kernel stand-in.
//
// What counts as a lock:
// - every spin lock (KSPIN_LOCK: the Ke... spin lock calls, in-stack queued
//   spin locks, the cancel spin lock, the locks of the ExInterlocked lists)
//   and every mutex (KMUTEX);
// - a semaphore whose limit is 1, and a synchronization event, once it has
//   been used as one: a thread's wait on it was satisfied (it "took" it) and
//   the same thread later released it (KeReleaseSemaphore, KeSetEvent) while
//   holding it. Until then it is a candidate; the first release or set by a
//   thread that does not hold it makes it a signal for good, and it is
//   never tracked again. Notification events, timers, threads and counting
//   semaphores (limit above 1) are signals, never locks.
//
// Each time a thread takes (or, for waits, starts waiting to take) a lock B
// while it holds a lock A, the order A before B is recorded with both
// acquisition sites. When B before A (directly or through other locks) was
// recorded earlier, the verifier reports "lock-order-inversion" at once,
// naming both acquisitions of both orders, whether or not the two threads
// ever met in a deadlock. Orders involving a candidate are kept aside and
// checked when it turns out to be a lock. Zero time-out waits (which cannot
// block) record no order. Each inversion is reported once.
//
// A lock's orders are forgotten when it is initialised again or when the
// pool block holding it is freed, so a new lock at an old address starts
// clean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/kernel/ntbase.h"

namespace platform::kernel::lockorder {

enum class Kind : unsigned char { SpinLock, Semaphore, Event, Mutex };

// A spin lock is about to be taken (before spinning); then it is held.
void SpinLockAcquiring(const void* lock, const char* routine, const void* returnAddress);
void SpinLockTaken(const void* lock, const char* routine, const void* returnAddress, KIRQL oldIrql);
// Returns true and the IRQL recorded at its acquisition if the calling
// thread holds it.
bool SpinLockReleased(const void* lock, KIRQL* oldIrql);
// True if `lock` is the only spin lock the calling thread holds; *irql is
// then the IRQL the thread was at before the first of its current spin
// locks raised it (locks may be released out of order, passing the old
// IRQLs crosswise, so only the last release must restore that one).
bool LastSpinLock(const void* lock, KIRQL* irql);

// A wait that may block is about to wait on a lock-like object.
void WaitStarting(const void* object, Kind kind, const char* routine, const void* returnAddress);
// A wait on it was satisfied.
void WaitSatisfied(const void* object, Kind kind, const char* routine, const void* returnAddress);
// KeReleaseSemaphore / KeSetEvent on a lock-like object.
void Released(const void* object, const char* routine, const void* returnAddress);

// The object is (re)initialised, or the memory [begin, end) freed.
void Forget(const void* object);
void ForgetRange(uintptr_t begin, uintptr_t end);

// Locks the calling thread holds that are known to be locks (spin locks,
// and candidates confirmed as locks), as text; "" if none.
std::string HeldLocksText();
// Forgets what the calling thread holds (it is ending).
void ThreadEnded();

}  // namespace platform::kernel::lockorder
