// Power-state changes and USB selective suspend.
//
// After IdleTimeoutSeconds without use (and only with NBSelectiveSuspend 1)
// the idle timer's DPC queues a work item that sends the hub an idle
// notification. When the hub calls the idle callback the device is asked
// into D2 through the whole stack (the stream class turns that into
// SRB_CHANGE_POWER_STATE, which reaches the class layer as D3). A wake-up
// (stream open, idle notice, retry timer) asks for wait-wake and then D0 from
// a work item; D0 after D3 brings the device up again.
//
// IRQL: the DPCs and the idle completion run at DISPATCH_LEVEL and only set
// flags, set or cancel timers, cancel the idle IRP and queue work items.
// Power IRPs, the idle IRP submission and registry writes happen at
// PASSIVE_LEVEL (request path, work items, the hub's idle callback).
//
// Every wait of a power transition is bounded: a power IRP is waited for
// through a pool record shared with its completion (the later of the two
// frees it), so a completion that comes after the waiter gave up touches
// nothing that is gone; the idle IRP and queued work items are waited for at
// uninitialize, bounded too, before the device extension can go.
#include "driver/config/registry.h"
#include "driver/minidriver/minidriver.h"
#include "platform/usb/usb.h"

namespace {

constexpr LONGLONG kTicksPerSecond = 10000000;
// A power IRP that has not completed after this long is no longer waited for
// (its record stays valid for the completion).
constexpr LONGLONG kPowerIrpWait = -60 * kTicksPerSecond;
// The idle notification and queued work at uninitialize and removal.
constexpr LONGLONG kPowerWorkWait = -5 * kTicksPerSecond;

// One power IRP requested with PoRequestPowerIrp and waited for. Refs: the
// waiter and the completion; the one that drops it to 0 frees the record.
struct PowerIrpWait {
    KEVENT Done;
    volatile LONG Refs;
    NTSTATUS Status;
};

// A queued power work item: its IO_WORKITEM and what it does.
enum PowerWorkKind : ULONG { SubmitIdleWork = 1, WakeWork = 2 };
struct PowerWork {
    PIO_WORKITEM Item;
    MinidriverContext* Context;
    ULONG Kind;
};

LONG Read(volatile LONG* Value)
{
    return InterlockedCompareExchange(Value, 0, 0);
}

// DeviceStatus in the context, and in the product key when the caller runs
// at PASSIVE_LEVEL (the registry cannot be written from a DPC or a
// completion routine; those callers only arm the timers of a device that has
// already been reported idle).
VOID ReportIdle(MinidriverContext* ctx)
{
    InterlockedExchange(&ctx->DeviceStatus, 1);
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) SetDeviceStatus(1);
}

VOID PowerWorkBegin(MinidriverContext* ctx)
{
    if (InterlockedIncrement(&ctx->PowerWorkCount) == 1) KeClearEvent(&ctx->PowerWorkIdle);
}

VOID PowerWorkEnd(MinidriverContext* ctx)
{
    if (InterlockedDecrement(&ctx->PowerWorkCount) == 0) {
        KeSetEvent(&ctx->PowerWorkIdle, IO_NO_INCREMENT, FALSE);
    }
}

VOID PowerIrpDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                  PVOID Context, PIO_STATUS_BLOCK IoStatus)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    auto* wait = static_cast<PowerIrpWait*>(Context);
    wait->Status = IoStatus->Status;
    KeSetEvent(&wait->Done, IO_NO_INCREMENT, FALSE);
    if (InterlockedDecrement(&wait->Refs) == 0) ExFreePoolWithTag(wait, LUMACAP_POOL_TAG);
}

// Requests a power IRP for the device's stack and waits for it, at most
// kPowerIrpWait. STATUS_TIMEOUT when it did not come back in time.
NTSTATUS RequestPowerAndWait(MinidriverContext* ctx, UCHAR MinorFunction, POWER_STATE State)
{
    PAGED_CODE();
    auto* wait = static_cast<PowerIrpWait*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(PowerIrpWait), LUMACAP_POOL_TAG));
    if (wait == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    KeInitializeEvent(&wait->Done, NotificationEvent, FALSE);
    wait->Refs = 2;
    wait->Status = STATUS_PENDING;

    NTSTATUS status =
        PoRequestPowerIrp(ctx->LowerDevice, MinorFunction, State, PowerIrpDone, wait, nullptr);
    if (status != STATUS_PENDING) {
        // Not sent: the completion never runs.
        ExFreePoolWithTag(wait, LUMACAP_POOL_TAG);
        return status;
    }
    LARGE_INTEGER timeout;
    timeout.QuadPart = kPowerIrpWait;
    status = KeWaitForSingleObject(&wait->Done, Executive, KernelMode, FALSE, &timeout);
    if (status != STATUS_TIMEOUT) status = wait->Status;
    if (status == STATUS_TIMEOUT) {
        DbgPrint("lumacap: power IRP (minor %u) not completed in time\n",
                 static_cast<unsigned>(MinorFunction));
    }
    if (InterlockedDecrement(&wait->Refs) == 0) ExFreePoolWithTag(wait, LUMACAP_POOL_TAG);
    return status;
}

IO_WORKITEM_ROUTINE PowerWorkRoutine;

// Queues a power work item (any IRQL up to DISPATCH_LEVEL). FALSE when it
// could not be allocated: the attempt ends and the device stays as it is.
BOOLEAN QueuePowerWork(MinidriverContext* ctx, ULONG Kind)
{
    auto* work = static_cast<PowerWork*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(PowerWork), LUMACAP_POOL_TAG));
    if (work == nullptr) return FALSE;
    work->Item = IoAllocateWorkItem(ctx->LowerDevice);
    if (work->Item == nullptr) {
        ExFreePoolWithTag(work, LUMACAP_POOL_TAG);
        return FALSE;
    }
    work->Context = ctx;
    work->Kind = Kind;
    PowerWorkBegin(ctx);
    IoQueueWorkItem(work->Item, PowerWorkRoutine, DelayedWorkQueue, work);
    return TRUE;
}

// Frees the idle IRP when this caller is the second of the completion and a
// canceller that took it.
VOID IdleIrpHandoff(MinidriverContext* ctx, PIRP Irp)
{
    if (InterlockedIncrement(&ctx->IdleIrpHandoff) == 2) IoFreeIrp(Irp);
}

IO_COMPLETION_ROUTINE IdleNotificationComplete;

NTSTATUS IdleNotificationComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* ctx = static_cast<MinidriverContext*>(Context);
    const NTSTATUS status = Irp->IoStatus.Status;

    if (!NT_SUCCESS(status) && status != STATUS_NOT_SUPPORTED &&
        status != STATUS_POWER_STATE_INVALID && ctx->RequestedPowerState == PowerDeviceD2 &&
        Read(&ctx->Transition) == 0 && Read(&ctx->DeviceGone) == 0 &&
        ctx->NBSelectiveSuspend == 1) {
        ArmRetryTimer(ctx, ctx->RetryTimeoutSeconds);
    }

    PVOID record = InterlockedExchangePointer(&ctx->IdleCallbackRecord, nullptr);
    if (record != nullptr) ExFreePoolWithTag(record, LUMACAP_POOL_TAG);
    PIRP owned = static_cast<PIRP>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&ctx->IdleIrp), nullptr));
    if (owned != nullptr) {
        IoFreeIrp(owned);
    } else {
        IdleIrpHandoff(ctx, Irp);  // a canceller took it
    }
    KeSetEvent(&ctx->RemovalEvent, IO_NO_INCREMENT, FALSE);
    PowerWorkEnd(ctx);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The hub's idle callback, PASSIVE_LEVEL on a thread of the USB stack: the
// device may suspend now. D2 is asked for through the whole stack; the device
// counts as suspended once that request was made, whether or not it came back
// within the bound (a later D0 request queues behind it).
VOID IdleCallback(PVOID Context)
{
    PAGED_CODE();
    auto* ctx = static_cast<MinidriverContext*>(Context);
    POWER_STATE state;
    state.DeviceState = PowerDeviceD2;
    const NTSTATUS status = RequestPowerAndWait(ctx, IRP_MN_SET_POWER, state);
    if (status == STATUS_INSUFFICIENT_RESOURCES) return;  // never sent: still in D0
    InterlockedExchange(&ctx->Suspended, 1);
    InterlockedExchange(&ctx->IdleRequestPending, 0);
}

// Work item: the idle notification goes to the hub.
VOID SubmitIdleNotification(MinidriverContext* ctx)
{
    PAGED_CODE();
    PIRP irp = nullptr;
    PUSB_IDLE_CALLBACK_INFO info = nullptr;
    if (Read(&ctx->Closing) == 1 || Read(&ctx->DeviceGone) == 1) goto Failed;
    info = static_cast<PUSB_IDLE_CALLBACK_INFO>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(USB_IDLE_CALLBACK_INFO), LUMACAP_POOL_TAG));
    if (info == nullptr) goto Failed;
    info->IdleCallback = IdleCallback;
    info->IdleContext = ctx;

    irp = IoAllocateIrp(ctx->LowerDevice->StackSize, FALSE);
    if (irp == nullptr) goto Failed;
    {
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode =
            IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
        next->Parameters.DeviceIoControl.Type3InputBuffer = info;
        next->Parameters.DeviceIoControl.InputBufferLength = sizeof(USB_IDLE_CALLBACK_INFO);
    }
    IoSetCompletionRoutine(irp, IdleNotificationComplete, ctx, TRUE, TRUE, TRUE);

    KeClearEvent(&ctx->RemovalEvent);
    InterlockedExchange(&ctx->IdleIrpHandoff, 0);
    InterlockedExchangePointer(&ctx->IdleCallbackRecord, info);
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&ctx->IdleIrp), irp);
    PowerWorkBegin(ctx);  // ended by the completion
    IoCallDriver(ctx->LowerDevice, irp);
    // A stop that began meanwhile may have found no IRP to cancel.
    if (Read(&ctx->Closing) == 1) CancelIdle(ctx);
    return;

Failed:
    if (info != nullptr) ExFreePoolWithTag(info, LUMACAP_POOL_TAG);
    InterlockedExchange(&ctx->IdleRequestPending, 0);  // stays in D0
}

// Work item: wait-wake, then D0 through the whole stack; the idle timer is
// armed again after a wake-up the retry timer caused.
VOID Wake(MinidriverContext* ctx)
{
    PAGED_CODE();
    POWER_STATE state;
    state.SystemState = PowerSystemWorking;
    RequestPowerAndWait(ctx, IRP_MN_WAIT_WAKE, state);
    state.DeviceState = PowerDeviceD0;
    RequestPowerAndWait(ctx, IRP_MN_SET_POWER, state);

    InterlockedExchange(&ctx->Suspended, 0);
    InterlockedExchange(&ctx->Transition, 0);
    if (Read(&ctx->RetryFired) == 1 && Read(&ctx->IdleNotified) == 0) {
        InterlockedExchange(&ctx->RetryFired, 0);
        ArmIdleTimer(ctx, ctx->IdleTimeoutSeconds);
    }
}

VOID PowerWorkRoutine(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* work = static_cast<PowerWork*>(Context);
    MinidriverContext* ctx = work->Context;
    if (work->Kind == SubmitIdleWork) {
        SubmitIdleNotification(ctx);
    } else {
        Wake(ctx);
    }
    IoFreeWorkItem(work->Item);
    ExFreePoolWithTag(work, LUMACAP_POOL_TAG);
    PowerWorkEnd(ctx);
}

KDEFERRED_ROUTINE IdleTimerExpired;
KDEFERRED_ROUTINE SuspendTimerExpired;

VOID IdleTimerExpired(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                      PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    auto* ctx = static_cast<MinidriverContext*>(DeferredContext);
    RequestIdle(ctx);
    InterlockedExchange(&ctx->IdleArmed, 0);
}

VOID SuspendTimerExpired(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                         PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    auto* ctx = static_cast<MinidriverContext*>(DeferredContext);
    InterlockedExchange(&ctx->RetryFired, 1);
    RequestWake(ctx);
    InterlockedExchange(&ctx->SuspendArmed, 0);
}

VOID ArmTimer(MinidriverContext* ctx, PKTIMER Timer, PKDPC Dpc, volatile LONG* Armed, LONG Seconds)
{
    if (ctx->NBSelectiveSuspend != 1 || Read(&ctx->PowerTimersReady) == 0) return;
    KeCancelTimer(Timer);
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(Seconds) * kTicksPerSecond;
    InterlockedExchange(Armed, 1);
    KeSetTimer(Timer, due, Dpc);
    ReportIdle(ctx);
}

}  // namespace

VOID InitializePowerState(MinidriverContext* ctx)
{
    PAGED_CODE();
    if (Read(&ctx->PowerTimersReady) == 0) {
        KeInitializeTimerEx(&ctx->IdleTimer, SynchronizationTimer);
        KeInitializeDpc(&ctx->IdleDpc, IdleTimerExpired, ctx);
        KeInitializeTimerEx(&ctx->SuspendTimer, SynchronizationTimer);
        KeInitializeDpc(&ctx->SuspendDpc, SuspendTimerExpired, ctx);
        KeInitializeEvent(&ctx->PowerWorkIdle, NotificationEvent, TRUE);
        InterlockedExchange(&ctx->PowerWorkCount, 0);
        InterlockedExchange(&ctx->PowerTimersReady, 1);
    }
    ctx->IdleTimeoutSeconds = 90;
    ctx->RetryTimeoutSeconds = 90;
    InterlockedExchange(&ctx->IdleArmed, 0);
    InterlockedExchange(&ctx->SuspendArmed, 0);
    InterlockedExchange(&ctx->IdleRequestPending, 0);
    InterlockedExchange(&ctx->Transition, 0);
    InterlockedExchange(&ctx->RetryFired, 0);
    InterlockedExchange(&ctx->IdleNotified, 0);
}

VOID ArmIdleTimer(MinidriverContext* ctx, LONG Seconds)
{
    ArmTimer(ctx, &ctx->IdleTimer, &ctx->IdleDpc, &ctx->IdleArmed, Seconds);
}

VOID ArmRetryTimer(MinidriverContext* ctx, LONG Seconds)
{
    ArmTimer(ctx, &ctx->SuspendTimer, &ctx->SuspendDpc, &ctx->SuspendArmed, Seconds);
}

VOID CancelPowerTimers(MinidriverContext* ctx)
{
    if (Read(&ctx->PowerTimersReady) == 0) return;
    KeCancelTimer(&ctx->IdleTimer);
    InterlockedExchange(&ctx->IdleArmed, 0);
    KeCancelTimer(&ctx->SuspendTimer);
    InterlockedExchange(&ctx->SuspendArmed, 0);
}

VOID RequestIdle(MinidriverContext* ctx)
{
    if (Read(&ctx->Suspended) == 1 || Read(&ctx->IdleNotified) == 1) return;
    InterlockedExchange(&ctx->IdleRequestPending, 1);
    if (!QueuePowerWork(ctx, SubmitIdleWork)) InterlockedExchange(&ctx->IdleRequestPending, 0);
}

VOID CancelIdle(MinidriverContext* ctx)
{
    PIRP irp = static_cast<PIRP>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&ctx->IdleIrp), nullptr));
    if (irp != nullptr) {
        IoCancelIrp(irp);
        IdleIrpHandoff(ctx, irp);
    }
    InterlockedExchange(&ctx->Transition, 0);
    InterlockedExchange(&ctx->IdleRequestPending, 0);
    InterlockedExchange(&ctx->Suspended, 0);
}

VOID RequestWake(MinidriverContext* ctx)
{
    if (Read(&ctx->Transition) == 1) return;
    const LONG suspended = Read(&ctx->Suspended);
    const LONG pending = Read(&ctx->IdleRequestPending);
    if (suspended == 0 && pending == 0) return;
    InterlockedExchange(&ctx->Transition, 1);
    if (suspended == 0) {
        CancelIdle(ctx);
        return;
    }
    if (!QueuePowerWork(ctx, WakeWork)) InterlockedExchange(&ctx->Transition, 0);
}

VOID NotifyIdleState(MinidriverContext* ctx)
{
    PAGED_CODE();
    const LONG notified = 1 - Read(&ctx->IdleNotified);
    InterlockedExchange(&ctx->IdleNotified, notified);
    if (ctx->NBSelectiveSuspend != 1) return;
    if (notified == 1) {
        CancelPowerTimers(ctx);
        RequestWake(ctx);
    } else if (Read(&ctx->Closing) == 0) {
        ReportIdle(ctx);
        ArmIdleTimer(ctx, ctx->IdleTimeoutSeconds);
    }
}

VOID PowerUpCheckIdle(MinidriverContext* ctx)
{
    PAGED_CODE();
    if (ctx->NBSelectiveSuspend == 1 && Read(&ctx->Transition) == 0 &&
        Read(&ctx->CaptureOpen) == 0 && Read(&ctx->IdleNotified) == 0) {
        ReportIdle(ctx);
        ArmIdleTimer(ctx, ctx->IdleTimeoutSeconds);
    }
}

VOID StopPowerManagement(MinidriverContext* ctx, BOOLEAN CancelNotification)
{
    PAGED_CODE();
    CancelPowerTimers(ctx);
    if (Read(&ctx->PowerTimersReady) == 0) return;
    KeFlushQueuedDpcs();  // a DPC that already fired has queued its work
    if (CancelNotification) CancelIdle(ctx);
    LARGE_INTEGER timeout;
    timeout.QuadPart = kPowerWorkWait;
    if (KeWaitForSingleObject(&ctx->PowerWorkIdle, Executive, KernelMode, FALSE, &timeout) ==
        STATUS_TIMEOUT) {
        DbgPrint("lumacap: power work still outstanding at stop\n");
    }
}
