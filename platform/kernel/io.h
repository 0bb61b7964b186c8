// Platform-side helpers for the I/O manager role: the host (PnP manager)
// creates driver objects and calls DriverEntry; tests count IRPs in use.
#pragma once

#include <cstddef>

#include "platform/kernel/kernel.h"

namespace platform::io {

// A driver object as the system makes one before DriverEntry: every
// MajorFunction entry completes the IRP with STATUS_INVALID_DEVICE_REQUEST,
// a DriverExtension exists, DriverName is a copy of `name`. PASSIVE_LEVEL.
PDRIVER_OBJECT CreateDriverObject(const WCHAR* name);
// Frees it. Its devices must have been deleted ("driver-devices-remain" otherwise).
void DeleteDriverObject(PDRIVER_OBJECT driver);

// The dispatch routine CreateDriverObject installs everywhere.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// IRPs allocated and not yet freed (IoAllocateIrp, the builders, power IRPs).
size_t IrpsInUse();

// Device objects not yet freed (deleted devices with references count until
// their last reference goes).
size_t DevicesInUse();

}  // namespace platform::io
