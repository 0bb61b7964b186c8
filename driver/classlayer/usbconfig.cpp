// Device start: the device and configuration descriptors, the minidriver's
// Configure, the configuration selection, the pipe table and the assignment
// of pipes to streams, Initialize, and the bus speed probe that sets the
// driver-wide transfer geometry.
//
// Everything here runs at PASSIVE_LEVEL on the SRB_INITIALIZE_DEVICE path
// (and SRB_UNINITIALIZE_DEVICE for the release); no stream is open, so the
// configuration fields are written without a lock.
#include "driver/classlayer/streams.h"

namespace {

// Submissions of the device descriptor request. A port reset goes between
// two attempts, never after the last one: nine resets at most.
constexpr ULONG kDescriptorAttempts = 10;

// First read of the configuration descriptor; a longer configuration is read
// again with its wTotalLength.
constexpr ULONG kFirstConfigurationRead = 64;

// The speed probe: the ASIC's bus status register, bit 6 set at full speed.
constexpr UCHAR kVendorRequestCode = 4;
constexpr USHORT kReadRegisterCommand = 0x0014;
constexpr USHORT kBusStatusRegister = 0x8140;
constexpr UCHAR kFullSpeedBit = 0x40;

constexpr ULONG kDescriptorRequestBytes = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);

PVOID AllocateNonPaged(SIZE_T Bytes)
{
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, Bytes, LUMACAP_POOL_TAG);
    if (block != nullptr) RtlZeroMemory(block, Bytes);
    return block;
}

// One GET_DESCRIPTOR_FROM_DEVICE into Buffer. *Received (when not null)
// gets the bytes the device sent. PASSIVE_LEVEL.
NTSTATUS ReadDescriptor(ClassDeviceContext* Device, PURB Urb, UCHAR Type, PVOID Buffer, ULONG Bytes,
                        PULONG Received)
{
    PAGED_CODE();

    RtlZeroMemory(Urb, kDescriptorRequestBytes);
    _URB_CONTROL_DESCRIPTOR_REQUEST& request = Urb->UrbControlDescriptorRequest;
    request.Hdr.Length = static_cast<USHORT>(kDescriptorRequestBytes);
    request.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    request.DescriptorType = Type;
    request.Index = 0;
    request.LanguageId = 0;
    request.TransferBufferLength = Bytes;
    request.TransferBuffer = Buffer;
    request.TransferBufferMDL = nullptr;
    request.UrbLink = nullptr;

    NTSTATUS status = SubmitRequestSync(Device, Urb);
    if (NT_SUCCESS(status) && USBD_ERROR(request.Hdr.Status)) status = STATUS_UNSUCCESSFUL;
    if (Received != nullptr) {
        // Never more than the buffer, whatever the stack reports.
        const ULONG moved = NT_SUCCESS(status) ? request.TransferBufferLength : 0;
        *Received = moved < Bytes ? moved : Bytes;
    }
    return status;
}

// The 18-byte device descriptor, up to ten attempts with a port reset
// between two of them. PASSIVE_LEVEL.
NTSTATUS ReadDeviceDescriptor(ClassDeviceContext* Device, PURB Urb)
{
    PAGED_CODE();

    auto* descriptor =
        static_cast<PUSB_DEVICE_DESCRIPTOR>(AllocateNonPaged(sizeof(USB_DEVICE_DESCRIPTOR)));
    if (descriptor == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (ULONG attempt = 0; attempt < kDescriptorAttempts; ++attempt) {
        if (attempt > 0) ResetUsbPort(Device->LowerDevice);
        status = ReadDescriptor(Device, Urb, USB_DEVICE_DESCRIPTOR_TYPE, descriptor,
                                sizeof(USB_DEVICE_DESCRIPTOR), nullptr);
        if (NT_SUCCESS(status)) break;
    }

    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(descriptor, LUMACAP_POOL_TAG);
        return status;
    }
    Device->DeviceDescriptor = descriptor;
    return STATUS_SUCCESS;
}

// Pipe indexes and stream numbers from the roles Configure wrote.
NTSTATUS AssignStreamsAndPipes(ClassDeviceContext* Device)
{
    PAGED_CODE();

    Device->IsoPipe = Device->BulkPipe = Device->CompanionPipe = NO_PIPE;
    Device->IsoStream = Device->BulkStream = NO_PIPE;
    Device->SharedPipe = 0;
    ULONG count = 0;

    for (ULONG j = 0; j < Device->PipeCount; ++j) {
        const PipeEntry& pipe = Device->PipeTable[j];
        if (pipe.Role & PipeRoleIgnore) continue;
        const ULONG flags = pipe.Role & PipeRoleFlagMask;
        const ULONG association = pipe.Role & PipeRoleStreamMask;
        const bool periodic =
            pipe.Type == UsbdPipeTypeIsochronous || pipe.Type == UsbdPipeTypeInterrupt;
        const bool bulk = pipe.Type == UsbdPipeTypeBulk;

        if (flags & PipeRoleData) {
            if (association == (PipeRoleCaptureStream | PipeRoleStillStream) || !pipe.DirectionIn)
                continue;
            const LONG stream =
                (association & PipeRoleCaptureStream) ? CAPTURE_STREAM : STILL_STREAM;
            if (periodic) {
                Device->IsoPipe = static_cast<LONG>(j);
                Device->IsoStream = stream;
                count += 1;
            } else if (bulk) {
                Device->BulkPipe = static_cast<LONG>(j);
                Device->BulkStream = stream;
                count += 1;
            }
        } else if (flags & PipeRoleSharedData) {
            if ((association & (PipeRoleCaptureStream | PipeRoleStillStream)) == 0 ||
                !pipe.DirectionIn)
                continue;
            if (periodic) {
                Device->IsoPipe = static_cast<LONG>(j);
                Device->IsoStream = CAPTURE_STREAM;
            } else if (bulk) {
                Device->BulkPipe = static_cast<LONG>(j);
                Device->BulkStream = CAPTURE_STREAM;
            } else {
                continue;
            }
            Device->SharedPipe = 1;
            count += 2;
        } else if (flags & PipeRoleCompanion) {
            if (periodic && pipe.DirectionIn) Device->CompanionPipe = static_cast<LONG>(j);
        }
    }

    if (count > 0) Device->NumberOfStreams = count;
    if ((Device->IsoPipe == NO_PIPE && Device->BulkPipe == NO_PIPE) || count > 2) {
        DbgPrint("lumacap: configuration refused: no pipe to stream from (%u pipes, %u streams)\n",
                 static_cast<unsigned>(Device->PipeCount), static_cast<unsigned>(count));
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// Selects the configuration with every interface in its first setting,
// handing interface 0 to Configure first, and keeps interface 0's pipes.
NTSTATUS SelectConfiguration(ClassDeviceContext* Device, PUSB_CONFIGURATION_DESCRIPTOR Config)
{
    PAGED_CODE();

    NTSTATUS status;
    MinidriverContext* ctx = MinidriverContextOf(Device);
    const ULONG interfaces = Config->bNumInterfaces;
    PURB urb = nullptr;
    PUSHORT roles = nullptr;
    PUSBD_INTERFACE_INFORMATION iface = nullptr;
    ULONG pipeCount = 0;

    auto* list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(ExAllocatePoolWithTag(
        PagedPool, (SIZE_T{interfaces} + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY), LUMACAP_POOL_TAG));
    if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(list, (SIZE_T{interfaces} + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY));
    for (ULONG i = 0; i < interfaces; ++i) {
        list[i].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(
            Config, Config, static_cast<LONG>(i), -1, -1, -1, -1);
        // A configuration that lacks interface i ends the list there.
        if (list[i].InterfaceDescriptor == nullptr) break;
    }
    if (list[0].InterfaceDescriptor == nullptr) {
        // Without interface 0 there is nothing to configure or stream from.
        DbgPrint("lumacap: configuration refused: no interface 0 in its %u bytes\n",
                 static_cast<unsigned>(Config->wTotalLength));
        ExFreePoolWithTag(list, LUMACAP_POOL_TAG);
        return STATUS_INVALID_PARAMETER;
    }

    urb = USBD_CreateConfigurationRequestEx(Config, list);
    if (urb == nullptr) {
        ExFreePoolWithTag(list, LUMACAP_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    iface = list[0].Interface;
    pipeCount = iface->NumberOfPipes;
    // At least one word, so an interface without pipes still gets a block.
    roles = static_cast<PUSHORT>(ExAllocatePoolWithTag(
        PagedPool, (pipeCount != 0 ? pipeCount : 1) * sizeof(USHORT), LUMACAP_POOL_TAG));
    if (roles == nullptr) {
        ExFreePoolWithTag(list, LUMACAP_POOL_TAG);
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    RtlZeroMemory(roles, (pipeCount != 0 ? pipeCount : 1) * sizeof(USHORT));
    status = Device->Callbacks.Configure(Device->LowerDevice, ctx, iface, Config, pipeCount, roles,
                                         Device->DeviceDescriptor);
    ExFreePoolWithTag(list, LUMACAP_POOL_TAG);
    if (!NT_SUCCESS(status)) goto Exit;

    status = SubmitRequestSync(Device, urb);
    if (NT_SUCCESS(status) && USBD_ERROR(urb->UrbHeader.Status)) status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) goto Exit;

    // The stack fills the interface record with the pipes the device really
    // has, which may be fewer than its descriptor's bNumEndpoints promised:
    // only those pipes exist, and only they are in the record kept below.
    if (iface->NumberOfPipes < pipeCount) pipeCount = iface->NumberOfPipes;
    if (iface->Length < GET_USBD_INTERFACE_SIZE(pipeCount)) {
        pipeCount =
            iface->Length < GET_USBD_INTERFACE_SIZE(0)
                ? 0
                : (iface->Length - GET_USBD_INTERFACE_SIZE(0)) / sizeof(USBD_PIPE_INFORMATION);
    }

    Device->PipeTable = static_cast<PipeEntry*>(
        AllocateNonPaged((pipeCount != 0 ? pipeCount : 1) * sizeof(PipeEntry)));
    if (Device->PipeTable == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    Device->PipeCount = pipeCount;
    for (ULONG j = 0; j < pipeCount; ++j) {
        const USBD_PIPE_INFORMATION& info = *(&iface->Pipes[0] + j);
        PipeEntry& pipe = Device->PipeTable[j];
        pipe.Type = static_cast<UCHAR>(info.PipeType & 3);
        pipe.DirectionIn = USB_ENDPOINT_DIRECTION_IN(info.EndpointAddress) ? 1 : 0;
        pipe.MaximumPacketSize = info.MaximumPacketSize;
        pipe.Role = roles[j];
        KeInitializeSpinLock(&pipe.Lock);
        InitializeListHead(&pipe.Active);
        InitializeListHead(&pipe.Deferred);
    }
    status = AssignStreamsAndPipes(Device);

    Device->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    Device->InterfaceInfo =
        static_cast<PUSBD_INTERFACE_INFORMATION>(AllocateNonPaged(iface->Length));
    if (Device->InterfaceInfo == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    RtlCopyMemory(Device->InterfaceInfo, iface, iface->Length);
    Device->InterfaceInfoBytes = iface->Length;

Exit:
    if (roles != nullptr) ExFreePoolWithTag(roles, LUMACAP_POOL_TAG);
    ExFreePoolWithTag(urb, USBD_REQUEST_POOL_TAG);
    return status;
}

// The configuration descriptor (read twice when it is longer than the first
// read), the selection and Initialize. PASSIVE_LEVEL.
NTSTATUS ConfigureDevice(ClassDeviceContext* Device, PURB Urb)
{
    PAGED_CODE();

    ULONG bytes = kFirstConfigurationRead;
    ULONG received = 0;
    auto* config = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(AllocateNonPaged(bytes));
    if (config == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

    NTSTATUS status =
        ReadDescriptor(Device, Urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, config, bytes, &received);
    if (received > 0 && config->wTotalLength > bytes) {
        bytes = config->wTotalLength;
        ExFreePoolWithTag(config, LUMACAP_POOL_TAG);
        config = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(AllocateNonPaged(bytes));
        if (config == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        status = ReadDescriptor(Device, Urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, config, bytes,
                                &received);
    }

    if (NT_SUCCESS(status) && received < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        DbgPrint("lumacap: configuration descriptor refused: %u bytes received\n",
                 static_cast<unsigned>(received));
        status = STATUS_DEVICE_DATA_ERROR;
    }
    if (NT_SUCCESS(status)) {
        // The descriptor walks are bounded by wTotalLength: never let it claim
        // more than the buffer received.
        if (config->wTotalLength > received) config->wTotalLength = static_cast<USHORT>(received);
        status = SelectConfiguration(Device, config);
        if (NT_SUCCESS(status)) {
            status = Device->Callbacks.Initialize(Device->LowerDevice, MinidriverContextOf(Device));
        }
    }

    ExFreePoolWithTag(config, LUMACAP_POOL_TAG);
    ResetBufferPool(Device);
    return status;
}

// Reads the bus status byte and sets the transfer geometry. A probe that
// fails leaves the full-speed geometry (32 packets, 2 transfers): the
// shorter transfers of the two, never scheduled past what a full-speed bus
// can carry.
VOID ProbeBusSpeed(ClassDeviceContext* Device)
{
    PAGED_CODE();

    UCHAR busStatus = 0;
    ULONG length = 1;
    NTSTATUS status =
        VendorRequest(MinidriverContextOf(Device), kVendorRequestCode, kReadRegisterCommand,
                      kBusStatusRegister, &busStatus, &length, TRUE);
    if (NT_SUCCESS(status) && length == 1) {
        SetTransferGeometry((busStatus & kFullSpeedBit) == 0 ? TRUE : FALSE);
    } else {
        SetTransferGeometry(FALSE);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Device start and the release of its configuration
// ---------------------------------------------------------------------------

VOID FreeDeviceConfiguration(ClassDeviceContext* Device)
{
    PAGED_CODE();

    if (Device->PipeTable != nullptr) ExFreePoolWithTag(Device->PipeTable, LUMACAP_POOL_TAG);
    if (Device->DeviceDescriptor != nullptr) {
        ExFreePoolWithTag(Device->DeviceDescriptor, LUMACAP_POOL_TAG);
    }
    if (Device->InterfaceInfo != nullptr) {
        ExFreePoolWithTag(Device->InterfaceInfo, LUMACAP_POOL_TAG);
    }
    Device->PipeTable = nullptr;
    Device->PipeCount = 0;
    Device->DeviceDescriptor = nullptr;
    Device->InterfaceInfo = nullptr;
    Device->InterfaceInfoBytes = 0;
}

NTSTATUS StartDevice(ClassDeviceContext* Device)
{
    PAGED_CODE();

    InitializeRequestSemaphores(Device);

    NTSTATUS status;
    auto* urb = static_cast<PURB>(AllocateNonPaged(kDescriptorRequestBytes));
    if (urb == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        status = ReadDeviceDescriptor(Device, urb);
        if (NT_SUCCESS(status)) status = ConfigureDevice(Device, urb);
        ExFreePoolWithTag(urb, LUMACAP_POOL_TAG);
    }

    if (status == STATUS_SUCCESS) {
        Device->OpenCount[CAPTURE_STREAM] = Device->OpenCount[STILL_STREAM] = 0;
        Device->RestartGate[CAPTURE_STREAM] = -1;
        Device->RestartGate[STILL_STREAM] = -1;
    } else {
        FreeDeviceConfiguration(Device);
        // Lets the minidriver release what it set up for this configuration.
        Device->Callbacks.Configure(Device->LowerDevice, MinidriverContextOf(Device), nullptr,
                                    nullptr, 0, nullptr, nullptr);
    }

    ProbeBusSpeed(Device);
    return status;
}
