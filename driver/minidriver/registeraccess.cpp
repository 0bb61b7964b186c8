// Register access: the one path by which the minidriver, the configuration
// store and the image library reach the ASIC, the sensor behind it and the
// EEPROM. Every access is one vendor control request (bRequest 4, wValue the
// command, wIndex the address) sent through the class layer's VendorRequest.
//
// Everything here waits (the in-progress mark polls, the request is
// synchronous) and so runs at PASSIVE_LEVEL only: on the request path, in work
// items, and on the frame thread for the image library's writes.
#include "driver/minidriver/minidrivercontext.h"

namespace {

// Poll interval of the in-progress mark: 5 ms, relative, in 100 ns units.
constexpr LONGLONG kBusyPollInterval = -50000;

BOOLEAN IsVanishedStatus(NTSTATUS status)
{
    return status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_DEVICE_REMOVED;
}

// Waits until no other access is in progress and marks this one; the test and
// the marking are one interlocked step.
VOID AcquireAccessMark(MinidriverContext* ctx)
{
    PAGED_CODE();
    LARGE_INTEGER interval;
    interval.QuadPart = kBusyPollInterval;
    while (InterlockedCompareExchange(&ctx->RegisterAccessBusy, 1, 0) != 0) {
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
}

VOID ReleaseAccessMark(MinidriverContext* ctx)
{
    InterlockedExchange(&ctx->RegisterAccessBusy, 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// The primitive
// ---------------------------------------------------------------------------

NTSTATUS RegisterAccess(MinidriverContext* Context, BOOLEAN Write, UCHAR Command, ULONG Length,
                        USHORT Address, PUCHAR Data)
{
    PAGED_CODE();
    MinidriverContext* ctx = Context;
    NTSTATUS status;
    PUCHAR buffer = nullptr;
    ULONG transferred = Length;

    if (InterlockedCompareExchange(&ctx->DeviceGone, 0, 0) == 1) return STATUS_DEVICE_NOT_CONNECTED;

    AcquireAccessMark(ctx);

    // The request goes out of (and comes back into) a buffer of our own, so
    // callers may pass stack or paged memory. It starts zeroed: a device that
    // answers a read short must not hand pool garbage to the caller.
    buffer = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPool, Length == 0 ? 1 : Length, LUMACAP_POOL_TAG));
    if (buffer == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    RtlZeroMemory(buffer, Length == 0 ? 1 : Length);
    if (Write && Length != 0) RtlCopyMemory(buffer, Data, Length);

    status = VendorRequest(ctx, CAMERA_VENDOR_REQUEST, Command, Address, buffer, &transferred,
                           Write ? FALSE : TRUE);
    if (NT_SUCCESS(status) && !Write && Length != 0) RtlCopyMemory(Data, buffer, Length);

    if (IsVanishedStatus(status)) InterlockedExchange(&ctx->DeviceGone, 1);

    ExFreePoolWithTag(buffer, LUMACAP_POOL_TAG);
Exit:
    ReleaseAccessMark(ctx);
    return status;
}

// ---------------------------------------------------------------------------
// ASIC and sensor forms
// ---------------------------------------------------------------------------

NTSTATUS ReadAsicRegister(MinidriverContext* Context, USHORT Register, PUCHAR Value)
{
    PAGED_CODE();
    UCHAR value = 0;
    NTSTATUS status = RegisterAccess(Context, FALSE, CameraCommandReadAsic, 1, Register, &value);
    if (NT_SUCCESS(status)) *Value = value;
    return status;
}

NTSTATUS WriteAsicRegister(MinidriverContext* Context, USHORT Register, UCHAR Value)
{
    PAGED_CODE();
    return RegisterAccess(Context, TRUE, CameraCommandWriteAsic, 1, Register, &Value);
}

BOOLEAN DevicePresent(MinidriverContext* Context)
{
    PAGED_CODE();
    UCHAR value = 0;
    return NT_SUCCESS(ReadAsicRegister(Context, ASIC_REGISTER_CONTROL, &value)) ? TRUE : FALSE;
}

// The image library's writers. The library hands back the device pointer it
// was given at creation: the first member of the context's library block.

NTSTATUS WriteAsicRegister(ImageLibraryDevice* Device, USHORT Register, UCHAR Value)
{
    PAGED_CODE();
    return WriteAsicRegister(MinidriverContextFromLibrary(Device), Register, Value);
}

NTSTATUS WriteSensorRegister(ImageLibraryDevice* Device, UCHAR BusAddress, UCHAR Register,
                             USHORT Value)
{
    PAGED_CODE();
    // 16-bit value, most significant byte first.
    UCHAR bytes[2] = {static_cast<UCHAR>(Value >> 8), static_cast<UCHAR>(Value & 0xFF)};
    const USHORT index = static_cast<USHORT>((Register << 8) | BusAddress);
    return RegisterAccess(MinidriverContextFromLibrary(Device), TRUE, CameraCommandWriteSensor, 2,
                          index, bytes);
}

// ---------------------------------------------------------------------------
// The library's writer table
// ---------------------------------------------------------------------------

namespace {

const ImageLibraryDeviceWriters kRegisterWriters = {
    .WriteAsicRegister = &WriteAsicRegister,
    .WriteSensorRegister = &WriteSensorRegister,
};

}  // namespace

ImageLibraryDevice* PrepareImageLibraryDevice(MinidriverContext* Context)
{
    Context->Library.Device.Writers = &kRegisterWriters;
    return &Context->Library.Device;
}
