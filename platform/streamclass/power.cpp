// Power IRPs at the class's device object: a device set-power request
// becomes SRB_CHANGE_POWER_STATE for the minidriver before it goes down the
// stack; every other power IRP goes down unchanged.
#include "platform/kernel/verifier.h"
#include "platform/streamclass/registry.h"

namespace platform::streamclass {
namespace {

// Set-power requests that arrive above PASSIVE_LEVEL (a power request made
// from a completion routine) are handled from a system work item, since the
// minidriver handles device requests at PASSIVE_LEVEL.
struct DeferredPower {
    WORK_QUEUE_ITEM item;
    Device* device;
    PIRP irp;
};

}  // namespace

NTSTATUS Device::DispatchSetPower(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
    NTSTATUS status = ChangePowerState(state);
    if (!NT_SUCCESS(status)) {
        irp->IoStatus.Status = status;
        PoStartNextPowerIrp(irp);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    POWER_STATE power;
    power.DeviceState = state;
    PoSetPowerState(fdo_, DevicePowerState, power);
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(lower_, irp);
}

NTSTATUS ClassPowerDispatch(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    Device* device = *static_cast<Device**>(deviceObject->DeviceExtension);
    if (device == nullptr) {
        irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
        PoStartNextPowerIrp(irp);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_NO_SUCH_DEVICE;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER &&
        stack->Parameters.Power.Type == DevicePowerState) {
        if (KeGetCurrentIrql() == PASSIVE_LEVEL) return device->DispatchSetPower(irp);
        auto deferred = new DeferredPower{};
        deferred->device = device;
        deferred->irp = irp;
        IoMarkIrpPending(irp);
        ExInitializeWorkItem(
            &deferred->item,
            [](PVOID parameter) {
                auto record = static_cast<DeferredPower*>(parameter);
                record->device->DispatchSetPower(record->irp);
                delete record;
            },
            deferred);
        ExQueueWorkItem(&deferred->item, DelayedWorkQueue);
        return STATUS_PENDING;
    }
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(device->LowerDeviceObject(), irp);
}

}  // namespace platform::streamclass
