// Shared internals of the kernel stand-in (not for use outside platform/kernel).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/kernel/clock.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/lowresources.h"

namespace platform::kernel::detail {

// The dispatcher lock: guards the signal state of every dispatcher object,
// the timer queue and the DPC queue. Never held while driver code runs.
std::mutex& DispatcherLock();
// Notified whenever a dispatcher object becomes signalled.
std::condition_variable& WaitersCv();
// Notified when the DPC queue or the timer queue changes.
std::condition_variable& DpcCv();

// "Routine (called from symbol+0xoffset)" for verifier messages.
std::string CallerOf(const char* routine, const void* returnAddress);
#define LC_CALLER(routine) \
    ::platform::kernel::detail::CallerOf(routine, __builtin_return_address(0))

const char* IrqlName(KIRQL irql);

// Spin locks the calling thread holds (any kind, including the cancel lock).
int SpinLocksHeld();
// Takes / drops a spin lock without IRQL changes or checks beyond recursion
// (interlocked lists, the cancel lock paths). AcquireRaw returns false, having
// reported "spinlock-recursive", when the caller already holds the lock.
// `oldIrql` is the IRQL the caller's matching release should restore.
bool AcquireRaw(PKSPIN_LOCK lock, const char* routine, const void* returnAddress,
                KIRQL oldIrql = DISPATCH_LEVEL);
void ReleaseRaw(PKSPIN_LOCK lock);
bool HeldByCaller(PKSPIN_LOCK lock);

// After a callout (DPC, work item, completion or dispatch routine, system
// thread) returns: fails with "irql-not-restored" when the IRQL is not
// `expected` or a spin lock is still held, and repairs the IRQL.
void CheckCalloutReturn(KIRQL expected, int spinLocksBefore, const char* what);

// Called by the pool before a block is freed: removes armed timers, queued
// DPCs and queued work items that lie inside [address, address + size) and
// describes them ("" if there were none).
std::string ReleaseActiveObjectsIn(const void* address, size_t size);
std::string ReleaseTimersIn(uintptr_t begin, uintptr_t end);  // dispatcher lock held
std::string ReleaseDpcsIn(uintptr_t begin, uintptr_t end);    // dispatcher lock held
std::string ReleaseWorkItemsIn(uintptr_t begin, uintptr_t end);

// I/O verification (iotracking.cpp). Each IRP has a record from
// IoInitializeIrp to IoFreeIrp: which stack locations drivers hold (sent by
// IoCallDriver and not yet completed back), with what major function and
// device, whether PoStartNextPowerIrp was called there, and the IoCallDriver
// calls still in progress for it. Reports are returned as text to the
// caller, which fails them after the tracking lock is dropped.
struct IoReport {
    std::string rule;  // empty: nothing to report
    std::string caller;
    std::string detail;
};
void TrackIrpInitialized(PIRP irp);
// IoFreeIrp: a report when the IRP must not be freed (the free is refused).
IoReport TrackIrpFree(PIRP irp);
// IoCallDriver, before the move to the next location: registers the call
// and returns its id (reports go to *report). What the dispatch routine
// returns is checked against what it did with the IRP when both are known:
// at TrackCallReturned if the location was completed by then, else when the
// completion walk passes the location.
uint64_t TrackCallStarting(PIRP irp, PDEVICE_OBJECT device, PDRIVER_DISPATCH dispatch,
                           IoReport* report);
IoReport TrackCallReturned(PIRP irp, uint64_t call, NTSTATUS status);
void TrackCallUnwound(PIRP irp, uint64_t call);
// A power IRP freed after its completion (so a second completion is caught
// without reading the freed IRP).
bool TrackIsFreedPowerIrp(PIRP irp);
void TrackPowerIrpStarted(PIRP irp);
// IoCompleteRequest, before the walk: the completing driver's obligations.
IoReport TrackCompletionStarting(PIRP irp);
// During the walk, for each location popped (before its routine runs); a
// report concerns a call that returned STATUS_PENDING earlier.
IoReport TrackLocationCompleted(PIRP irp, PIO_STACK_LOCATION location, UCHAR control,
                                NTSTATUS status);
// Power IRPs a device still holds when it is deleted.
IoReport TrackDeviceDeleted(PDEVICE_OBJECT device);

// Timer queue, run by the DPC thread with the dispatcher lock held.
platform::clock::Ticks NextTimerDueLocked();
void ExpireTimersLocked(platform::clock::Ticks now);
void ClearTimersLocked();
size_t ArmedTimersLocked();
// Queues a DPC with the dispatcher lock held; false if already queued.
bool QueueDpcLocked(PRKDPC dpc, PVOID argument1, PVOID argument2);
void EnsureDpcThread();

// Dispatcher object kinds by header type.
bool IsWaitableType(UCHAR type);

// Object manager registry for reference-counted objects.
enum class ObjectKind { Thread, Device };
void RegisterObject(void* object, ObjectKind kind);
void UnregisterObject(void* object);
bool LookupObject(void* object, ObjectKind* kind);
LONG_PTR ReferenceDevice(PDEVICE_OBJECT device);
LONG_PTR DereferenceDevice(PDEVICE_OBJECT device);
LONG_PTR ReferenceThread(PKTHREAD thread);
LONG_PTR DereferenceThread(PKTHREAD thread);

// Work queues.
bool WorkQueuesIdle();
void ShutdownWorkQueues(int realTimeoutMs);
size_t QueuedWorkItems();

// Low-resources simulation (lowresources.cpp): true when this request is to
// fail. `site` names a pool allocation; otherwise the routine and the return
// address name it. While an InternalAllocation lives on the thread, pool
// allocations are the stand-in's own (an object's memory) and never fail.
bool SimulateFailure(platform::lowresources::Kind kind, ULONG tag, const char* site,
                     const char* routine, const void* returnAddress);
// IoAllocateIrp for the routine named (the builders, power IRPs).
PIRP AllocateIrpFor(CCHAR StackSize, const char* routine, const void* returnAddress);
struct InternalAllocation {
    InternalAllocation();
    ~InternalAllocation();
    InternalAllocation(const InternalAllocation&) = delete;
    InternalAllocation& operator=(const InternalAllocation&) = delete;
};

constexpr ULONG kIrpTag = 0x20707249;         // 'Irp '
constexpr ULONG kIrpBufferTag = 0x66427249;   // 'IrBf'
constexpr ULONG kIoWorkItemTag = 0x6B576F49;  // 'IoWk'
constexpr ULONG kDeviceTag = 0x69766544;      // 'Devi'
constexpr ULONG kThreadTag = 0x65726854;      // 'Thre'

constexpr CSHORT kIoTypeIrp = 6;
constexpr CSHORT kIoTypeDevice = 3;
constexpr CSHORT kIoTypeDriver = 4;
constexpr UCHAR kDpcObject = 19;

// IRP.PlatformFlags bits.
constexpr ULONG kIrpBuilt = 0x1;  // made by a builder: freed by the stand-in at completion

}  // namespace platform::kernel::detail
