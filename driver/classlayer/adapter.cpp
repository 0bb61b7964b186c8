// Registration of the adapter with the stream class driver at DriverEntry.
#include "driver/classlayer/streams.h"

// PASSIVE_LEVEL, DriverEntry.
NTSTATUS RegisterClassAdapter(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                              ULONG MinidriverContextSize, ULONG MinidriverRequestSize,
                              PHW_RECEIVE_DEVICE_SRB ReceivePacket)
{
    PAGED_CODE();

    HW_INITIALIZATION_DATA data;
    RtlZeroMemory(&data, sizeof(data));
    data.HwInitializationDataSize = sizeof(HW_INITIALIZATION_DATA);
    data.HwInterrupt = nullptr;
    data.HwReceivePacket = ReceivePacket;
    data.HwCancelPacket = ClassCancelPacket;
    data.HwRequestTimeoutHandler = ClassRequestTimeout;
    // The minidriver's context starts at the padded offset of
    // MinidriverContextOf, so the extension covers the padding too.
    data.DeviceExtensionSize = static_cast<ULONG>(ClassDeviceContextSize) + MinidriverContextSize;
    data.PerRequestExtensionSize = sizeof(FrameRequest) + MinidriverRequestSize;
    data.PerStreamExtensionSize = sizeof(StreamContext);
    data.FilterInstanceExtensionSize = 0;
    data.BusMasterDMA = FALSE;
    data.Dma24BitAddresses = FALSE;
    data.BufferAlignment = 3;
    // Requests are not serialised by the class driver: every shared structure
    // of the class layer carries its own lock.
    data.TurnOffSynchronization = TRUE;
    data.DmaBufferSize = 0;
    data.NumNameExtensions = 0;
    data.NameExtensionArray = nullptr;

    return StreamClassRegisterAdapter(DriverObject, RegistryPath, &data);
}
