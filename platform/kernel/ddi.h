// The IRQL limits of the stand-ins' routines, in one table: each routine a
// driver calls by its Windows name (kernel, registry, files, USB library,
// stream class) has a row with the highest IRQL it may be called at and
// whether its code is pageable. Every such routine starts with
// LC_CHECK_DDI(Name), which compares the caller's IRQL with the row (one
// indexed load and one compare) and reports "irql-not-passive" (a
// PASSIVE_LEVEL-only routine) or "irql-too-high" naming the routine and its
// caller. Routines callable at any IRQL (interlocked operations, list
// macros, KeGetCurrentIrql, the time queries, DPC queuing, KeRaiseIrql,
// KeLowerIrql, KeStallExecutionProcessor, DbgPrint) have no row.
//
// Routines with a lowest IRQL as well (the ...AtDpcLevel spin lock variants)
// check that part themselves ("spinlock-wrong-irql"); waits with a time-out
// other than zero check their own APC_LEVEL limit ("wait-at-dispatch").
#pragma once

#include <cstddef>

#include "platform/kernel/ntbase.h"

// X(name, highest IRQL, pageable)
#define LC_DDI_TABLE(X)                                                  \
    X(ExAllocatePoolWithTag, DISPATCH_LEVEL, false)                      \
    X(ExFreePoolWithTag, DISPATCH_LEVEL, false)                          \
    X(ExQueueWorkItem, DISPATCH_LEVEL, false)                            \
    X(ExInterlockedInsertHeadList, DISPATCH_LEVEL, false)                \
    X(ExInterlockedInsertTailList, DISPATCH_LEVEL, false)                \
    X(ExInterlockedRemoveHeadList, DISPATCH_LEVEL, false)                \
    X(ExInterlockedPushEntryList, DISPATCH_LEVEL, false)                 \
    X(ExInterlockedPopEntryList, DISPATCH_LEVEL, false)                  \
    X(KeAcquireSpinLock, DISPATCH_LEVEL, false)                          \
    X(KeReleaseSpinLock, DISPATCH_LEVEL, false)                          \
    X(KeAcquireSpinLockAtDpcLevel, DISPATCH_LEVEL, false)                \
    X(KeReleaseSpinLockFromDpcLevel, DISPATCH_LEVEL, false)              \
    X(KeAcquireInStackQueuedSpinLock, DISPATCH_LEVEL, false)             \
    X(KeReleaseInStackQueuedSpinLock, DISPATCH_LEVEL, false)             \
    X(KeAcquireInStackQueuedSpinLockAtDpcLevel, DISPATCH_LEVEL, false)   \
    X(KeReleaseInStackQueuedSpinLockFromDpcLevel, DISPATCH_LEVEL, false) \
    X(KeRaiseIrqlToDpcLevel, DISPATCH_LEVEL, false)                      \
    X(KeTestSpinLock, DISPATCH_LEVEL, false)                             \
    X(KeSetEvent, DISPATCH_LEVEL, false)                                 \
    X(KeResetEvent, DISPATCH_LEVEL, false)                               \
    X(KeClearEvent, DISPATCH_LEVEL, false)                               \
    X(KeReadStateEvent, DISPATCH_LEVEL, false)                           \
    X(KeReleaseSemaphore, DISPATCH_LEVEL, false)                         \
    X(KeReadStateSemaphore, DISPATCH_LEVEL, false)                       \
    X(KeReleaseMutex, DISPATCH_LEVEL, false)                             \
    X(KeReadStateMutex, DISPATCH_LEVEL, false)                           \
    X(KeWaitForSingleObject, DISPATCH_LEVEL, false)                      \
    X(KeWaitForMultipleObjects, DISPATCH_LEVEL, false)                   \
    X(KeDelayExecutionThread, DISPATCH_LEVEL, false)                     \
    X(KeInitializeTimer, DISPATCH_LEVEL, false)                          \
    X(KeInitializeTimerEx, DISPATCH_LEVEL, false)                        \
    X(KeSetTimer, DISPATCH_LEVEL, false)                                 \
    X(KeSetTimerEx, DISPATCH_LEVEL, false)                               \
    X(KeCancelTimer, DISPATCH_LEVEL, false)                              \
    X(KeReadStateTimer, DISPATCH_LEVEL, false)                           \
    X(KeFlushQueuedDpcs, PASSIVE_LEVEL, true)                            \
    X(KeSaveExtendedProcessorState, DISPATCH_LEVEL, false)               \
    X(KeRestoreExtendedProcessorState, DISPATCH_LEVEL, false)            \
    X(KeGetCurrentThread, DISPATCH_LEVEL, false)                         \
    X(PsGetCurrentThread, DISPATCH_LEVEL, false)                         \
    X(KeSetPriorityThread, PASSIVE_LEVEL, false)                         \
    X(KeQueryPriorityThread, DISPATCH_LEVEL, false)                      \
    X(PsCreateSystemThread, PASSIVE_LEVEL, true)                         \
    X(PsTerminateSystemThread, PASSIVE_LEVEL, true)                      \
    X(ObReferenceObjectByHandle, PASSIVE_LEVEL, true)                    \
    X(ObReferenceObject, DISPATCH_LEVEL, false)                          \
    X(ObDereferenceObject, DISPATCH_LEVEL, false)                        \
    X(ZwClose, PASSIVE_LEVEL, true)                                      \
    X(IoCreateDevice, PASSIVE_LEVEL, true)                               \
    X(IoDeleteDevice, PASSIVE_LEVEL, true)                               \
    X(IoAttachDeviceToDeviceStack, DISPATCH_LEVEL, false)                \
    X(IoDetachDevice, PASSIVE_LEVEL, true)                               \
    X(IoGetAttachedDevice, DISPATCH_LEVEL, false)                        \
    X(IoGetAttachedDeviceReference, DISPATCH_LEVEL, false)               \
    X(IoGetLowerDeviceObject, DISPATCH_LEVEL, false)                     \
    X(IoAllocateIrp, DISPATCH_LEVEL, false)                              \
    X(IoInitializeIrp, DISPATCH_LEVEL, false)                            \
    X(IoFreeIrp, DISPATCH_LEVEL, false)                                  \
    X(IoReuseIrp, DISPATCH_LEVEL, false)                                 \
    X(IoSetCompletionRoutineEx, DISPATCH_LEVEL, false)                   \
    X(IoCallDriver, DISPATCH_LEVEL, false)                               \
    X(IoCompleteRequest, DISPATCH_LEVEL, false)                          \
    X(IoCancelIrp, DISPATCH_LEVEL, false)                                \
    X(IoAcquireCancelSpinLock, DISPATCH_LEVEL, false)                    \
    X(IoReleaseCancelSpinLock, DISPATCH_LEVEL, false)                    \
    X(IoBuildDeviceIoControlRequest, PASSIVE_LEVEL, true)                \
    X(IoBuildSynchronousFsdRequest, APC_LEVEL, true)                     \
    X(IoAllocateWorkItem, DISPATCH_LEVEL, false)                         \
    X(IoQueueWorkItem, DISPATCH_LEVEL, false)                            \
    X(IoFreeWorkItem, DISPATCH_LEVEL, false)                             \
    X(PoRequestPowerIrp, DISPATCH_LEVEL, false)                          \
    X(PoCallDriver, DISPATCH_LEVEL, false)                               \
    X(PoStartNextPowerIrp, DISPATCH_LEVEL, false)                        \
    X(PoSetPowerState, DISPATCH_LEVEL, false)                            \
    X(IoOpenDeviceRegistryKey, PASSIVE_LEVEL, true)                      \
    X(ZwOpenKey, PASSIVE_LEVEL, true)                                    \
    X(ZwCreateKey, PASSIVE_LEVEL, true)                                  \
    X(ZwQueryValueKey, PASSIVE_LEVEL, true)                              \
    X(ZwSetValueKey, PASSIVE_LEVEL, true)                                \
    X(ZwDeleteValueKey, PASSIVE_LEVEL, true)                             \
    X(ZwDeleteKey, PASSIVE_LEVEL, true)                                  \
    X(ZwEnumerateKey, PASSIVE_LEVEL, true)                               \
    X(ZwEnumerateValueKey, PASSIVE_LEVEL, true)                          \
    X(ZwCreateFile, PASSIVE_LEVEL, true)                                 \
    X(ZwQueryInformationFile, PASSIVE_LEVEL, true)                       \
    X(ZwReadFile, PASSIVE_LEVEL, true)                                   \
    X(USBD_CreateConfigurationRequestEx, PASSIVE_LEVEL, true)            \
    X(USBD_ParseConfigurationDescriptorEx, DISPATCH_LEVEL, false)        \
    X(USBD_ParseDescriptors, DISPATCH_LEVEL, false)                      \
    X(StreamClassRegisterAdapter, PASSIVE_LEVEL, true)                   \
    X(StreamClassDeviceNotification, DISPATCH_LEVEL, false)              \
    X(StreamClassStreamNotification, DISPATCH_LEVEL, false)              \
    X(StreamClassQueryMasterClockSync, DISPATCH_LEVEL, false)

namespace platform::verifier {

enum class Ddi : unsigned short {
#define LC_DDI_ENUM(name, irql, pageable) name,
    LC_DDI_TABLE(LC_DDI_ENUM)
#undef LC_DDI_ENUM
        Count
};

struct DdiRule {
    const char* name;
    KIRQL highestIrql;
    bool pageable;  // its code may be paged out: never above APC_LEVEL
};

extern const DdiRule kDdiRules[static_cast<size_t>(Ddi::Count)];

// Reports the violation of `ddi`'s row for a caller at the current IRQL.
[[gnu::cold]] void ReportDdiIrql(Ddi ddi, const void* returnAddress);

inline void CheckDdi(Ddi ddi, const void* returnAddress)
{
    if (KeGetCurrentIrql() > kDdiRules[static_cast<size_t>(ddi)].highestIrql) {
        ReportDdiIrql(ddi, returnAddress);
    }
}

}  // namespace platform::verifier

// First statement of a stand-in routine that has a row above.
#define LC_CHECK_DDI(name) \
    ::platform::verifier::CheckDdi(::platform::verifier::Ddi::name, __builtin_return_address(0))
