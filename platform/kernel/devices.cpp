// Device and driver objects and device stacks.
//
// A device object, its private extension and the driver's zeroed device
// extension are one pool block (tag 'Devi'). Stack links (AttachedDevice,
// AttachedTo) change under one lock; IoCallDriver reads them without it, as
// drivers only attach and detach while no I/O can be in flight.
#include <atomic>
#include <cstring>
#include <new>

#include "platform/kernel/ddi.h"
#include "platform/kernel/internal.h"
#include "platform/kernel/io.h"
#include "platform/kernel/verifier.h"

using namespace platform::kernel::detail;
using platform::verifier::Fail;

namespace {

std::mutex& StackLock()
{
    static std::mutex* lock = new std::mutex;  // protects AttachedDevice / AttachedTo links
    return *lock;
}

// Counts device blocks, not undeleted devices: one that was deleted but is still referenced counts
// until FreeDevice runs.
std::atomic<size_t> g_devicesInUse{0};

// Rounds up to a multiple of 16: 17 becomes 32 and 16 stays 16.
constexpr size_t Align16(size_t n)
{
    return (n + 15) & ~size_t{15};
}
// Offset of the driver's extension within the block. Both parts are rounded up, so each part that
// follows starts at a multiple of 16 from the start of the block.
constexpr size_t kDeviceHeader = Align16(sizeof(DEVICE_OBJECT)) + Align16(sizeof(DEVOBJ_EXTENSION));

// Asks the object registry before any field of the device is read, so callers can test a pointer
// with this first and dereference it afterwards.
bool IsDevice(PDEVICE_OBJECT device)
{
    ObjectKind kind;
    return device != nullptr && LookupObject(device, &kind) && kind == ObjectKind::Device;
}

// Ends the device and both extensions together, since they share the one block. Nothing may read
// the device or its DeviceObjectExtension after this.
void FreeDevice(PDEVICE_OBJECT device)
{
    UnregisterObject(device);
    device->Type = 0;
    ExFreePoolWithTag(device, kDeviceTag);
    g_devicesInUse--;
}

// Follows the links upwards; a device with nothing attached is its own top. The caller holds
// StackLock, so the chain cannot change during the walk.
PDEVICE_OBJECT TopOf(PDEVICE_OBJECT device)
{
    while (device->AttachedDevice != nullptr) device = device->AttachedDevice;
    return device;
}

}  // namespace

namespace platform::kernel::detail {

LONG_PTR ReferenceDevice(PDEVICE_OBJECT device)
{
    return InterlockedIncrement(&device->ReferenceCount);
}

// A live device normally sits at count 0, so reaching 0 frees it only once IoDeleteDevice has set
// DeletePending. Dropping below 0 is reported and the count is put back, which leaves later
// reference pairs balanced.
LONG_PTR DereferenceDevice(PDEVICE_OBJECT device)
{
    LONG left = InterlockedDecrement(&device->ReferenceCount);
    if (left < 0) {
        InterlockedIncrement(&device->ReferenceCount);
        Fail("ob-bad-object", "ObDereferenceObject",
             "dropping a device reference that was never taken");
        return 0;
    }
    if (left == 0 && device->DeviceObjectExtension->DeletePending) FreeDevice(device);
    return left;
}

}  // namespace platform::kernel::detail

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                        PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                        ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject)
{
    LC_CHECK_DDI(IoCreateDevice);
    if (DriverObject == nullptr || DeviceObject == nullptr) return STATUS_INVALID_PARAMETER;
    *DeviceObject = nullptr;
    size_t total = kDeviceHeader + DeviceExtensionSize;
    if (SimulateFailure(platform::lowresources::Kind::Device, 0, nullptr, "IoCreateDevice",
                        __builtin_return_address(0))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    unsigned char* memory;
    {
        InternalAllocation own;
        memory =
            static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, total, kDeviceTag));
    }
    if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Clears the driver's extension too, which the two constructions below do not touch.
    std::memset(memory, 0, total);
    auto* device = new (memory) DEVICE_OBJECT{};
    auto* extension = new (memory + Align16(sizeof(DEVICE_OBJECT))) DEVOBJ_EXTENSION{};
    extension->Type = 13;
    extension->Size = sizeof(DEVOBJ_EXTENSION);
    extension->DeviceObject = device;
    extension->PowerState = PowerDeviceD0;
    extension->SystemPowerState = PowerSystemWorking;
    device->Type = kIoTypeDevice;
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    // DO_DEVICE_INITIALIZING stays set on return; under the Windows driver model a driver clears
    // it itself once a device made in its AddDevice routine is ready.
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    device->Characteristics = DeviceCharacteristics;
    // Null when no extension was asked for, instead of a pointer just past the end of the block.
    device->DeviceExtension = DeviceExtensionSize != 0 ? memory + kDeviceHeader : nullptr;
    device->DeviceType = DeviceType;
    device->StackSize = 1;
    device->DeviceObjectExtension = extension;
    RegisterObject(device, ObjectKind::Device);
    g_devicesInUse++;
    {
        std::lock_guard lock(StackLock());
        // Pushed at the head, so the driver's list runs from the newest device to the oldest. The
        // device is completely filled in before it becomes reachable here.
        device->NextDevice = DriverObject->DeviceObject;
        DriverObject->DeviceObject = device;
    }
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    LC_CHECK_DDI(IoDeleteDevice);
    std::string caller = LC_CALLER("IoDeleteDevice");
    // IsDevice must come first: the short-circuit keeps DeletePending from being read through a
    // pointer that is not a registered device.
    if (!IsDevice(DeviceObject) || DeviceObject->DeviceObjectExtension->DeletePending) {
        Fail("bad-object", caller.c_str(), "not a device object, or deleted already");
        return;
    }
    // An empty rule means there is nothing to report. Otherwise the violation is reported and, if
    // Fail returns, the deletion goes on.
    IoReport held = TrackDeviceDeleted(DeviceObject);
    if (!held.rule.empty()) Fail(held.rule.c_str(), caller.c_str(), held.detail);
    bool attached;
    {
        std::lock_guard lock(StackLock());
        attached = DeviceObject->AttachedDevice != nullptr ||
                   DeviceObject->DeviceObjectExtension->AttachedTo != nullptr;
        // Walks the links rather than the devices, so removing the first device of the list needs
        // no special case.
        PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject;
        while (*link != nullptr && *link != DeviceObject) link = &(*link)->NextDevice;
        if (*link == DeviceObject) *link = DeviceObject->NextDevice;
        DeviceObject->NextDevice = nullptr;
    }
    if (attached) {
        // Taken out of its stack first, so the stand-in stays consistent
        // whatever the violation handler does.
        std::lock_guard lock(StackLock());
        // Joins the neighbours: with U above and L below this device, U's AttachedTo becomes L and
        // L's AttachedDevice becomes U. Either one may be null at an end of the stack.
        PDEVICE_OBJECT upper = DeviceObject->AttachedDevice;
        PDEVICE_OBJECT lower = DeviceObject->DeviceObjectExtension->AttachedTo;
        if (upper != nullptr) upper->DeviceObjectExtension->AttachedTo = lower;
        if (lower != nullptr) lower->AttachedDevice = upper;
        DeviceObject->AttachedDevice = nullptr;
        DeviceObject->DeviceObjectExtension->AttachedTo = nullptr;
    }
    DeviceObject->DeviceObjectExtension->DeletePending = TRUE;
    // Exchanging 0 for 0 is an atomic read. With references outstanding nothing is freed here; the
    // DereferenceDevice that brings the count to 0 sees DeletePending and frees the block.
    if (InterlockedCompareExchange(&DeviceObject->ReferenceCount, 0, 0) == 0)
        FreeDevice(DeviceObject);
    if (attached) {
        // Uses only the caller text built at the start, because the device may already be freed.
        Fail("device-delete-attached", caller.c_str(),
             "deleting a device that is still in a device stack (IoDetachDevice first)");
    }
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice)
{
    LC_CHECK_DDI(IoAttachDeviceToDeviceStack);
    if (SourceDevice == nullptr || TargetDevice == nullptr) return nullptr;
    std::lock_guard lock(StackLock());
    // Attaches to the top of the stack, not to the device passed in: if B is already on A,
    // attaching C to A puts C on B and returns B. The driver sends its requests to the returned
    // device.
    PDEVICE_OBJECT top = TopOf(TargetDevice);
    if (top->DeviceObjectExtension->DeletePending) return nullptr;
    top->AttachedDevice = SourceDevice;
    SourceDevice->DeviceObjectExtension->AttachedTo = top;
    // An IRP needs one stack location per device it passes through, so a third device on two
    // others gets 3.
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    // The stricter alignment is carried up, so that the top of the stack shows what the devices
    // below need.
    if (top->AlignmentRequirement > SourceDevice->AlignmentRequirement) {
        SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    }
    return top;
}

// Takes the lower device, the one IoAttachDeviceToDeviceStack returned, and cuts the link to
// whatever sits directly on it. With nothing attached it changes nothing. StackSize and
// AlignmentRequirement of the detached device keep their values.
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    LC_CHECK_DDI(IoDetachDevice);
    std::lock_guard lock(StackLock());
    PDEVICE_OBJECT upper = TargetDevice->AttachedDevice;
    if (upper != nullptr) upper->DeviceObjectExtension->AttachedTo = nullptr;
    TargetDevice->AttachedDevice = nullptr;
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject)
{
    LC_CHECK_DDI(IoGetAttachedDevice);
    std::lock_guard lock(StackLock());
    return TopOf(DeviceObject);
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    LC_CHECK_DDI(IoGetAttachedDeviceReference);
    std::lock_guard lock(StackLock());
    PDEVICE_OBJECT top = TopOf(DeviceObject);
    // Counted while StackLock is still held, so the device is still the top when the reference is
    // taken. The caller must drop it with ObDereferenceObject.
    ReferenceDevice(top);
    return top;
}

PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject)
{
    LC_CHECK_DDI(IoGetLowerDeviceObject);
    std::lock_guard lock(StackLock());
    PDEVICE_OBJECT lower = DeviceObject->DeviceObjectExtension->AttachedTo;
    // The bottom device has nothing below it and yields null without a reference; otherwise the
    // caller owns one and must drop it.
    if (lower != nullptr) ReferenceDevice(lower);
    return lower;
}

// Only records the state and returns the one it replaces; no IRP is sent. The first call for a
// device returns what IoCreateDevice stored, D0 or the working state.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State)
{
    LC_CHECK_DDI(PoSetPowerState);
    PDEVOBJ_EXTENSION extension = DeviceObject->DeviceObjectExtension;
    POWER_STATE previous;
    std::lock_guard lock(StackLock());
    if (Type == DevicePowerState) {
        previous.DeviceState = extension->PowerState;
        extension->PowerState = State.DeviceState;
    } else {
        previous.SystemState = extension->SystemPowerState;
        extension->SystemPowerState = State.SystemState;
    }
    return previous;
}

// ---------------------------------------------------------------------------
// Driver objects (the host's side)
// ---------------------------------------------------------------------------

namespace {

// `driver` must stay the first member: DeleteDriverObject casts the driver pointer back to the
// record. `name` owns the characters that DriverName points to, so it must not change while the
// driver exists.
struct DriverRecord {
    DRIVER_OBJECT driver;
    DRIVER_EXTENSION extension;
    std::u16string name;
};

}  // namespace

namespace platform::io {

NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // Returns the constant rather than reading the IRP, which may be gone once it is completed.
    return STATUS_INVALID_DEVICE_REQUEST;
}

PDRIVER_OBJECT CreateDriverObject(const WCHAR* name)
{
    platform::verifier::RequirePassive("platform::io::CreateDriverObject");
    auto* record = new DriverRecord{};
    record->name = name ? name : u"";
    PDRIVER_OBJECT driver = &record->driver;
    driver->Type = kIoTypeDriver;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = &record->extension;
    record->extension.DriverObject = driver;
    driver->DriverName.Buffer = record->name.data();
    // Lengths are in bytes without a terminator: a three-character name gives 6.
    driver->DriverName.Length = static_cast<USHORT>(record->name.size() * sizeof(WCHAR));
    driver->DriverName.MaximumLength = driver->DriverName.Length;
    // Every entry gets a handler that completes the request, so a major function the driver leaves
    // unset fails cleanly instead of calling through null.
    for (auto& entry : driver->MajorFunction) entry = InvalidDeviceRequest;
    return driver;
}

void DeleteDriverObject(PDRIVER_OBJECT driver)
{
    if (driver == nullptr) return;
    if (driver->DeviceObject != nullptr) {
        // The record is kept in this case, because the remaining devices still point to it and
        // IoDeleteDevice unlinks through that pointer.
        Fail("driver-devices-remain", "platform::io::DeleteDriverObject",
             "the driver still has device objects (IoDeleteDevice them at unload)");
        return;
    }
    delete reinterpret_cast<DriverRecord*>(driver);
}

size_t DevicesInUse()
{
    return g_devicesInUse.load();
}

}  // namespace platform::io
