// The driver's entry point: registers the adapter with the stream class
// driver through the class layer, with the sizes of the minidriver's device
// context and per-request area and its device request handler.
#include "driver/minidriver/minidriver.h"

// PASSIVE_LEVEL, once, when the system loads the driver.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    PAGED_CODE();
    return RegisterClassAdapter(DriverObject, RegistryPath, sizeof(MinidriverContext),
                                MINIDRIVER_REQUEST_AREA_SIZE, &ReceiveDeviceRequest);
}
