// Power IRPs requested by drivers (PoRequestPowerIrp) and the Po calls.
//
// The requested IRP gets one stack location more than the target stack
// needs; the top location is the stand-in's own and keeps the requester's
// callback, so the completion routine below it can call back and free the IRP.
#include "platform/kernel/ddi.h"
#include "platform/kernel/internal.h"
#include "platform/kernel/verifier.h"

using namespace platform::kernel::detail;

namespace {

NTSTATUS PowerIrpCompleted(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(Irp);
    auto callback = reinterpret_cast<PREQUEST_POWER_COMPLETE>(own->Parameters.Others.Argument1);
    PVOID context = own->Parameters.Others.Argument2;
    POWER_STATE state;
    state.DeviceState = static_cast<DEVICE_POWER_STATE>(
        reinterpret_cast<ULONG_PTR>(own->Parameters.Others.Argument3));
    UCHAR minor = own->MinorFunction;
    IO_STATUS_BLOCK status = Irp->IoStatus;
    if (callback != nullptr) callback(own->DeviceObject, minor, state, context, &status);
    IoFreeIrp(Irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp)
{
    LC_CHECK_DDI(PoRequestPowerIrp);
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER &&
        MinorFunction != IRP_MN_WAIT_WAKE) {
        return STATUS_INVALID_PARAMETER_2;
    }
    if (DeviceObject == nullptr) return STATUS_INVALID_PARAMETER_1;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    PIRP irp = AllocateIrpFor(static_cast<CCHAR>(top->StackSize + 1), "PoRequestPowerIrp",
                              __builtin_return_address(0));
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(irp);
    own->MinorFunction = MinorFunction;
    own->DeviceObject = DeviceObject;
    own->Parameters.Others.Argument1 = reinterpret_cast<PVOID>(CompletionFunction);
    own->Parameters.Others.Argument2 = Context;
    own->Parameters.Others.Argument3 =
        reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(PowerState.DeviceState));

    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = MinorFunction;
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        next->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        next->Parameters.Power.SystemContext = 0;
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State = PowerState;
        next->Parameters.Power.ShutdownType = PowerActionNone;
    }
    // Power IRPs start out as not handled, so a stack that ignores them fails them.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoSetCompletionRoutine(irp, PowerIrpCompleted, nullptr, TRUE, TRUE, TRUE);
    if (Irp != nullptr) *Irp = irp;
    PoCallDriver(top, irp);
    ObDereferenceObject(top);
    return STATUS_PENDING;
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    LC_CHECK_DDI(PoCallDriver);
    return IoCallDriver(DeviceObject, Irp);
}

VOID PoStartNextPowerIrp(PIRP Irp)
{
    LC_CHECK_DDI(PoStartNextPowerIrp);
    if (Irp != nullptr) TrackPowerIrpStarted(Irp);
}
