// Registration of the minidriver's callback table and the device request
// entry through which the minidriver finds its context.
#include "driver/classlayer/classcontext.h"

// PASSIVE_LEVEL, SRB_INITIALIZE_DEVICE, before the class layer starts the
// device: nothing calls through the table yet, so it is written unlocked.
ULONG RegisterMinidriver(MinidriverContext* Context, const MinidriverCallbackTable* Table,
                         ULONG Version, ULONG ControlFlagsValue)
{
    PAGED_CODE();

    if (Version == MINIDRIVER_INTERFACE_VERSION && Table != nullptr) {
        ClassDeviceContext* device = ClassDeviceContextOf(Context);
        device->Callbacks = *Table;
        device->Version = Version;
        device->ControlFlags = ControlFlagsValue;
    }
    return MINIDRIVER_INTERFACE_VERSION;
}

// Any device request the stream class driver delivers (PASSIVE_LEVEL).
MinidriverContext* ClassReceiveDeviceRequest(PHW_STREAM_REQUEST_BLOCK Srb,
                                             PDEVICE_OBJECT* LowerDeviceOut, BOOLEAN Process)
{
    auto* device = static_cast<ClassDeviceContext*>(Srb->HwDeviceExtension);
    if (LowerDeviceOut != nullptr) *LowerDeviceOut = device->LowerDevice;
    if (Process) DispatchDeviceRequest(device, Srb);
    return MinidriverContextOf(device);
}
