// Walks the table of IRQL limits: every routine with a row is called one
// level above its limit and must report the rule of that row, naming itself
// and its caller. The check is the first thing each routine does, and the
// recorder throws from it, so the arguments are never looked at.
#include <functional>
#include <map>
#include <string>

#include "platform/files/files.h"
#include "platform/kernel/ddi.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pool.h"
#include "platform/registry/registry.h"
#include "platform/streamclass/streamclass.h"
#include "platform/usb/usb.h"
#include "support.h"

namespace {

using kerneltest::Recorder;
using kerneltest::ViolationError;
using platform::verifier::kDdiRules;

// One call per row, with whatever arguments compile.
const std::map<std::string, std::function<void()>>& Probes()
{
    // The keys must equal the row names in kDdiRules letter for letter, since the table test looks
    // probes up by that name. A new row needs an entry here, or both the size check and the lookup
    // fail. Building the map only stores the lambdas; no kernel routine is called until a test
    // invokes one.
    static const std::map<std::string, std::function<void()>> probes = {
        {"ExAllocatePoolWithTag", [] { ExAllocatePoolWithTag(NonPagedPool, 8, 0x74736554); }},
        {"ExFreePoolWithTag", [] { ExFreePoolWithTag(nullptr, 0); }},
        {"ExQueueWorkItem", [] { ExQueueWorkItem(nullptr, DelayedWorkQueue); }},
        {"ExInterlockedInsertHeadList",
         [] { ExInterlockedInsertHeadList(nullptr, nullptr, nullptr); }},
        {"ExInterlockedInsertTailList",
         [] { ExInterlockedInsertTailList(nullptr, nullptr, nullptr); }},
        {"ExInterlockedRemoveHeadList", [] { ExInterlockedRemoveHeadList(nullptr, nullptr); }},
        {"ExInterlockedPushEntryList",
         [] { ExInterlockedPushEntryList(nullptr, nullptr, nullptr); }},
        {"ExInterlockedPopEntryList", [] { ExInterlockedPopEntryList(nullptr, nullptr); }},
        {"KeAcquireSpinLock", [] { KeAcquireSpinLock(nullptr, nullptr); }},
        {"KeReleaseSpinLock", [] { KeReleaseSpinLock(nullptr, PASSIVE_LEVEL); }},
        {"KeAcquireSpinLockAtDpcLevel", [] { KeAcquireSpinLockAtDpcLevel(nullptr); }},
        {"KeReleaseSpinLockFromDpcLevel", [] { KeReleaseSpinLockFromDpcLevel(nullptr); }},
        {"KeAcquireInStackQueuedSpinLock",
         [] { KeAcquireInStackQueuedSpinLock(nullptr, nullptr); }},
        {"KeReleaseInStackQueuedSpinLock", [] { KeReleaseInStackQueuedSpinLock(nullptr); }},
        {"KeAcquireInStackQueuedSpinLockAtDpcLevel",
         [] { KeAcquireInStackQueuedSpinLockAtDpcLevel(nullptr, nullptr); }},
        {"KeReleaseInStackQueuedSpinLockFromDpcLevel",
         [] { KeReleaseInStackQueuedSpinLockFromDpcLevel(nullptr); }},
        {"KeRaiseIrqlToDpcLevel", [] { KeRaiseIrqlToDpcLevel(); }},
        {"KeTestSpinLock", [] { KeTestSpinLock(nullptr); }},
        {"KeSetEvent", [] { KeSetEvent(nullptr, 0, FALSE); }},
        {"KeResetEvent", [] { KeResetEvent(nullptr); }},
        {"KeClearEvent", [] { KeClearEvent(nullptr); }},
        {"KeReadStateEvent", [] { KeReadStateEvent(nullptr); }},
        {"KeReleaseSemaphore", [] { KeReleaseSemaphore(nullptr, 0, 1, FALSE); }},
        {"KeReadStateSemaphore", [] { KeReadStateSemaphore(nullptr); }},
        {"KeReleaseMutex", [] { KeReleaseMutex(nullptr, FALSE); }},
        {"KeReadStateMutex", [] { KeReadStateMutex(nullptr); }},
        {"KeWaitForSingleObject",
         [] { KeWaitForSingleObject(nullptr, Executive, KernelMode, FALSE, nullptr); }},
        {"KeWaitForMultipleObjects",
         [] {
             KeWaitForMultipleObjects(0, nullptr, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                      nullptr);
         }},
        {"KeDelayExecutionThread", [] { KeDelayExecutionThread(KernelMode, FALSE, nullptr); }},
        {"KeInitializeTimer", [] { KeInitializeTimer(nullptr); }},
        {"KeInitializeTimerEx", [] { KeInitializeTimerEx(nullptr, NotificationTimer); }},
        {"KeSetTimer", [] { KeSetTimer(nullptr, LARGE_INTEGER{}, nullptr); }},
        {"KeSetTimerEx", [] { KeSetTimerEx(nullptr, LARGE_INTEGER{}, 0, nullptr); }},
        {"KeCancelTimer", [] { KeCancelTimer(nullptr); }},
        {"KeReadStateTimer", [] { KeReadStateTimer(nullptr); }},
        {"KeFlushQueuedDpcs", [] { KeFlushQueuedDpcs(); }},
        {"KeSaveExtendedProcessorState",
         [] {
             XSTATE_SAVE save;
             KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save);
         }},
        {"KeRestoreExtendedProcessorState", [] { KeRestoreExtendedProcessorState(nullptr); }},
        {"KeGetCurrentThread", [] { KeGetCurrentThread(); }},
        {"PsGetCurrentThread", [] { PsGetCurrentThread(); }},
        {"KeSetPriorityThread", [] { KeSetPriorityThread(nullptr, 8); }},
        {"KeQueryPriorityThread", [] { KeQueryPriorityThread(nullptr); }},
        {"PsCreateSystemThread",
         [] { PsCreateSystemThread(nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr); }},
        {"PsTerminateSystemThread", [] { PsTerminateSystemThread(STATUS_SUCCESS); }},
        {"ObReferenceObjectByHandle",
         [] { ObReferenceObjectByHandle(nullptr, 0, nullptr, KernelMode, nullptr, nullptr); }},
        {"ObReferenceObject", [] { ObReferenceObject(nullptr); }},
        {"ObDereferenceObject", [] { ObDereferenceObject(nullptr); }},
        {"ZwClose", [] { ZwClose(nullptr); }},
        {"IoCreateDevice",
         [] { IoCreateDevice(nullptr, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, nullptr); }},
        {"IoDeleteDevice", [] { IoDeleteDevice(nullptr); }},
        {"IoAttachDeviceToDeviceStack", [] { IoAttachDeviceToDeviceStack(nullptr, nullptr); }},
        {"IoDetachDevice", [] { IoDetachDevice(nullptr); }},
        {"IoGetAttachedDevice", [] { IoGetAttachedDevice(nullptr); }},
        {"IoGetAttachedDeviceReference", [] { IoGetAttachedDeviceReference(nullptr); }},
        {"IoGetLowerDeviceObject", [] { IoGetLowerDeviceObject(nullptr); }},
        {"IoAllocateIrp", [] { IoAllocateIrp(1, FALSE); }},
        {"IoInitializeIrp", [] { IoInitializeIrp(nullptr, 0, 0); }},
        {"IoFreeIrp", [] { IoFreeIrp(nullptr); }},
        {"IoReuseIrp", [] { IoReuseIrp(nullptr, STATUS_SUCCESS); }},
        {"IoSetCompletionRoutineEx",
         [] { IoSetCompletionRoutineEx(nullptr, nullptr, nullptr, nullptr, TRUE, TRUE, TRUE); }},
        {"IoCallDriver", [] { IoCallDriver(nullptr, nullptr); }},
        {"IoCompleteRequest", [] { IoCompleteRequest(nullptr, IO_NO_INCREMENT); }},
        {"IoCancelIrp", [] { IoCancelIrp(nullptr); }},
        {"IoAcquireCancelSpinLock", [] { IoAcquireCancelSpinLock(nullptr); }},
        {"IoReleaseCancelSpinLock", [] { IoReleaseCancelSpinLock(PASSIVE_LEVEL); }},
        {"IoBuildDeviceIoControlRequest",
         [] {
             IoBuildDeviceIoControlRequest(0, nullptr, nullptr, 0, nullptr, 0, FALSE, nullptr,
                                           nullptr);
         }},
        {"IoBuildSynchronousFsdRequest",
         [] {
             IoBuildSynchronousFsdRequest(IRP_MJ_READ, nullptr, nullptr, 0, nullptr, nullptr,
                                          nullptr);
         }},
        {"IoAllocateWorkItem", [] { IoAllocateWorkItem(nullptr); }},
        {"IoQueueWorkItem", [] { IoQueueWorkItem(nullptr, nullptr, DelayedWorkQueue, nullptr); }},
        {"IoFreeWorkItem", [] { IoFreeWorkItem(nullptr); }},
        {"PoRequestPowerIrp",
         [] {
             PoRequestPowerIrp(nullptr, IRP_MN_SET_POWER, POWER_STATE{}, nullptr, nullptr, nullptr);
         }},
        {"PoCallDriver", [] { PoCallDriver(nullptr, nullptr); }},
        {"PoStartNextPowerIrp", [] { PoStartNextPowerIrp(nullptr); }},
        {"PoSetPowerState", [] { PoSetPowerState(nullptr, DevicePowerState, POWER_STATE{}); }},
        {"IoOpenDeviceRegistryKey", [] { IoOpenDeviceRegistryKey(nullptr, 0, 0, nullptr); }},
        {"ZwOpenKey", [] { ZwOpenKey(nullptr, 0, nullptr); }},
        {"ZwCreateKey", [] { ZwCreateKey(nullptr, 0, nullptr, 0, nullptr, 0, nullptr); }},
        {"ZwQueryValueKey",
         [] {
             ZwQueryValueKey(nullptr, nullptr, KeyValuePartialInformation, nullptr, 0, nullptr);
         }},
        {"ZwSetValueKey", [] { ZwSetValueKey(nullptr, nullptr, 0, 0, nullptr, 0); }},
        {"ZwDeleteValueKey", [] { ZwDeleteValueKey(nullptr, nullptr); }},
        {"ZwDeleteKey", [] { ZwDeleteKey(nullptr); }},
        {"ZwEnumerateKey",
         [] { ZwEnumerateKey(nullptr, 0, KeyBasicInformation, nullptr, 0, nullptr); }},
        {"ZwEnumerateValueKey",
         [] { ZwEnumerateValueKey(nullptr, 0, KeyValuePartialInformation, nullptr, 0, nullptr); }},
        {"ZwCreateFile",
         [] { ZwCreateFile(nullptr, 0, nullptr, nullptr, nullptr, 0, 0, 0, 0, nullptr, 0); }},
        {"ZwQueryInformationFile",
         [] { ZwQueryInformationFile(nullptr, nullptr, nullptr, 0, FileStandardInformation); }},
        {"ZwReadFile",
         [] {
             ZwReadFile(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
         }},
        {"USBD_CreateConfigurationRequestEx",
         [] { USBD_CreateConfigurationRequestEx(nullptr, nullptr); }},
        {"USBD_ParseConfigurationDescriptorEx",
         [] { USBD_ParseConfigurationDescriptorEx(nullptr, nullptr, -1, -1, -1, -1, -1); }},
        {"USBD_ParseDescriptors", [] { USBD_ParseDescriptors(nullptr, 0, nullptr, -1); }},
        {"StreamClassRegisterAdapter",
         [] { StreamClassRegisterAdapter(nullptr, nullptr, nullptr); }},
        {"StreamClassDeviceNotification",
         [] { StreamClassDeviceNotification(ReadyForNextDeviceRequest, nullptr); }},
        {"StreamClassStreamNotification",
         [] { StreamClassStreamNotification(ReadyForNextStreamDataRequest, nullptr); }},
        {"StreamClassQueryMasterClockSync",
         [] { StreamClassQueryMasterClockSync(nullptr, nullptr); }},
    };
    return probes;
}

// Drives each row through its probe: raise, call, catch, compare rule, caller and detail, then
// drop the IRQL again before the next row. The scoped trace ties a failed expectation to its row,
// so one run can report several bad rows together. Only a row without a probe ends the test early.
TEST(DdiIrqlTable, EveryRowFiresOneLevelAboveItsLimitNamingTheRoutineAndItsCaller)
{
    const auto& probes = Probes();
    size_t rows = static_cast<size_t>(platform::verifier::Ddi::Count);
    // Equal sizes plus the successful lookup of each row below leave no probe without a row. The
    // sizes alone would miss a renamed routine, where one stale key offsets one missing key and
    // the counts still agree.
    EXPECT_EQ(probes.size(), rows) << "every row has a probe and every probe a row";
    for (size_t i = 0; i < rows; ++i) {
        const auto& row = kDdiRules[i];
        SCOPED_TRACE(row.name);
        // A pageable routine can never be allowed above APC_LEVEL.
        EXPECT_TRUE(!row.pageable || row.highestIrql <= APC_LEVEL);
        auto probe = probes.find(row.name);
        // An assert and not an expectation, because the code below dereferences the iterator, and
        // end() has no element to call.
        ASSERT_NE(probe, probes.end()) << "no probe for " << row.name;
        Recorder recorder;
        bool thrown = false;
        {
            // The sum is an int and is cast back to KIRQL. A PASSIVE_LEVEL limit (0) is tried at
            // 1, which is APC_LEVEL, and a DISPATCH_LEVEL limit (2) at 3. The inner block restores
            // the old level before the last expectation runs and the recorder is destroyed.
            platform::irql::ScopedIrql above(static_cast<KIRQL>(row.highestIrql + 1));
            try {
                probe->second();
            } catch (const ViolationError& e) {
                thrown = true;
                // The limit picks the rule name: a row limited to PASSIVE_LEVEL has to report
                // irql-not-passive, and a row with a higher limit irql-too-high. A routine allowed
                // up to APC_LEVEL, for example, is run at 2 and must give irql-too-high.
                EXPECT_EQ(e.violation.rule,
                          row.highestIrql == PASSIVE_LEVEL ? "irql-not-passive" : "irql-too-high");
                // With position 0, rfind can match only at the start, so this is a prefix test. It
                // does not tell a routine from a longer name that begins the same way: a violation
                // naming KeSetTimerEx would also satisfy the KeSetTimer row.
                EXPECT_EQ(e.violation.caller.rfind(row.name, 0), 0u) << e.violation.caller;
                // The caller is this test's lambda (the routine's own caller).
                EXPECT_NE(e.violation.caller.find("called from"), std::string::npos)
                    << e.violation.caller;
                EXPECT_NE(e.violation.detail.find("called at"), std::string::npos);
            }
        }
        // The expectations on the violation sit in the catch block, so a probe that returns
        // without throwing would check nothing. This flag turns that silence into a failure.
        EXPECT_TRUE(thrown) << row.name << " did not check its IRQL first";
    }
}

// Makes seven calls at HIGH_LEVEL with a recorder that only counts, then checks that each was
// reported under the rule of its limit. Unlike in the table test the arguments have to be real,
// since with nothing thrown the routines go on past their check.
TEST(DdiIrqlTable, LimitsHoldAtHighLevelForRoutinesOnceSilent)
{
    // The routines a probe of the former verifier found silent at HIGH_LEVEL.
    Recorder recorder;
    // With a throwing recorder the first call, KeResetEvent, would leave the block and the other
    // six would never be made.
    recorder.SetThrowing(false);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KTIMER timer;
    KeInitializeTimer(&timer);
    // Declared outside the raised block so that the pointer outlives it: the free at the end has
    // to wait for the lower IRQL, or it would be a violation of its own.
    PVOID block = nullptr;
    {
        platform::irql::ScopedIrql high(HIGH_LEVEL);
        KeResetEvent(&event);
        KeClearEvent(&event);
        KeCancelTimer(&timer);
        KeInitializeTimer(&timer);
        block = ExAllocatePoolWithTag(NonPagedPool, 8, 0x74736554);
        // Two checks in one statement: KeGetCurrentThread runs first, as the argument, and reports
        // irql-too-high; KeSetPriorityThread is limited to PASSIVE_LEVEL and gives the single
        // irql-not-passive.
        KeSetPriorityThread(KeGetCurrentThread(), 8);
    }
    // Six and one make up the seven calls: KeResetEvent, KeClearEvent, KeCancelTimer,
    // KeInitializeTimer, ExAllocatePoolWithTag and KeGetCurrentThread here, KeSetPriorityThread on
    // the next line. Adding a checked call to the block means raising one of these numbers.
    EXPECT_EQ(recorder.Count("irql-too-high"), 6u);  // KeGetCurrentThread is one of them
    EXPECT_EQ(recorder.Count("irql-not-passive"), 1u);
    ExFreePoolWithTag(block, 0x74736554);
}

// Two blocks of the same size and tag, one paged and one not, show that the pool type alone
// decides whether a free at DISPATCH_LEVEL is refused. The nonpaged free passes, so the limit of
// ExFreePoolWithTag itself is not exceeded and this rule comes on top of the table.
TEST(DdiIrqlTable, FreeingPagedPoolAtDispatchFailsNamingTheAllocationSite)
{
    Recorder recorder;
    PVOID paged = ExAllocatePoolWithTag(PagedPool, 16, 0x74736554);
    PVOID nonPaged = ExAllocatePoolWithTag(NonPagedPool, 16, 0x74736554);
    {
        platform::irql::ScopedIrql dispatch(DISPATCH_LEVEL);
        ExFreePoolWithTag(nonPaged, 0x74736554);  // fine at DISPATCH_LEVEL
        // The violation is thrown before the block is released, so paged is still allocated and is
        // freed properly at the end of the test.
        EXPECT_VIOLATION(recorder, "paged-pool-at-dispatch", ExFreePoolWithTag(paged, 0x74736554));
    }
    auto v = recorder.All().back();
    EXPECT_EQ(v.caller.rfind("ExFreePoolWithTag", 0), 0u) << v.caller;
    // The caller names the free, while the detail names the place of the allocation. The text
    // looked for is this file's own name, so renaming the file breaks the expectation.
    EXPECT_NE(v.detail.find("ddi_irql_test.cpp:"), std::string::npos) << v.detail;
    ExFreePoolWithTag(paged, 0x74736554);
    // Covers both blocks, and also anything the other tests here left under the same tag. The
    // HIGH_LEVEL test frees its block, and the allocation probe of the table test throws before it
    // allocates.
    EXPECT_TRUE(platform::pool::Outstanding(0x74736554).empty());
}

}  // namespace
