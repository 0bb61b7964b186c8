// The class layer's handling of device requests after the minidriver's part:
// device start and stop, the stream description, stream open and close,
// power changes, surprise removal, the service interface query; the
// still-button device event; and their completion.
//
// Device requests arrive at PASSIVE_LEVEL and are not serialised by the
// stream class driver (TurnOffSynchronization): each handler takes the locks
// of what it touches.
#include "driver/classlayer/streams.h"

namespace {

// ---------------------------------------------------------------------------
// Published tables
// ---------------------------------------------------------------------------

// {FB6C428A-0353-11D1-905F-0000C0CC16BA}, the filter's second category.
inline constexpr GUID kStillCategory = {
    0xFB6C428A, 0x0353, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};

// KSCATEGORY_VIDEO, the still category and KSCATEGORY_CAPTURE, by value: the
// kernel headers' named GUIDs are objects of another module, and a copy of
// one here would be made by a static constructor, which no kernel runtime
// runs.
const GUID kTopologyCategories[3] = {
    {0x6994AD05, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}},
    kStillCategory,
    {0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}}};

const KSTOPOLOGY kTopology = {
    .CategoriesCount = 3,
    .Categories = kTopologyCategories,
    .TopologyNodesCount = 0,
    .TopologyNodes = nullptr,
    .TopologyConnectionsCount = 0,
    .TopologyConnections = nullptr,
    .TopologyNodesNames = nullptr,
    .Reserved = 0,
};

// The two sets every stream publishes. No handlers: requests arrive as
// SRB_GET_STREAM_PROPERTY.
const KSPROPERTY_ITEM kConnectionProperties[1] = {{
    .PropertyId = KSPROPERTY_CONNECTION_ALLOCATORFRAMING,
    .GetSupported = TRUE,
    .MinProperty = sizeof(KSPROPERTY),
    .MinData = sizeof(KSALLOCATOR_FRAMING),
    .SetSupported = FALSE,
    .Values = nullptr,
    .RelationsCount = 0,
    .Relations = nullptr,
    .SupportHandler = nullptr,
    .SerializedSize = sizeof(ULONG),
}};

const KSPROPERTY_ITEM kDroppedFramesProperties[1] = {{
    .PropertyId = KSPROPERTY_DROPPEDFRAMES_CURRENT,
    .GetSupported = TRUE,
    .MinProperty = sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S),
    .MinData = sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S),
    .SetSupported = FALSE,
    .Values = nullptr,
    .RelationsCount = 0,
    .Relations = nullptr,
    .SupportHandler = nullptr,
    .SerializedSize = 0,
}};
static_assert(sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S) == 48);

const KSPROPERTY_SET kStreamPropertySets[2] = {
    {
        .Set = &KSPROPSETID_Connection,
        .PropertiesCount = 1,
        .PropertyItem = kConnectionProperties,
        .FastIoCount = 0,
        .FastIoTable = nullptr,
    },
    {
        .Set = &PROPSETID_VIDCAP_DROPPEDFRAMES,
        .PropertiesCount = 1,
        .PropertyItem = kDroppedFramesProperties,
        .FastIoCount = 0,
        .FastIoTable = nullptr,
    },
};

const KSEVENT_ITEM kStillEvents[1] = {{
    .EventId = KSEVENT_VIDCAPTOSTI_EXT_TRIGGER,
    .DataInput = 0,
    .ExtraEntryData = 0,
    .AddHandler = nullptr,
    .RemoveHandler = nullptr,
    .SupportHandler = nullptr,
}};

const KSEVENT_SET kDeviceEventSets[1] = {{
    .Set = &KSEVENTSETID_VIDCAPTOSTI,
    .EventsCount = 1,
    .EventItem = kStillEvents,
}};

// The stream class only reads the published tables; its records carry
// non-const pointers.
template <typename T>
T* Published(const T* table)
{
    return const_cast<T*>(table);
}

// HW_STREAM_HEADER.DeviceEventRoutine. Only counts the enabled entries.
NTSTATUS ClassDeviceEventRoutine(PHW_EVENT_DESCRIPTOR Descriptor)
{
    auto* device = reinterpret_cast<ClassDeviceContext*>(Descriptor->DeviceExtension);
    if (Descriptor->Enable) {
        InterlockedIncrement(&device->EventEnableCount);
    } else {
        InterlockedDecrement(&device->EventEnableCount);
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Device start and stop
// ---------------------------------------------------------------------------

NTSTATUS InitializeDevice(ClassDeviceContext* Device, PHW_STREAM_REQUEST_BLOCK Srb)
{
    PAGED_CODE();

    PPORT_CONFIGURATION_INFORMATION config = Srb->CommandData.ConfigInfo;
    // The camera is a USB device: it has no hardware resources of its own.
    if (config->NumberOfAccessRanges > 0) return STATUS_NO_SUCH_DEVICE;
    // Without a table every callback slot is empty; nothing can start.
    if (Device->Version != MINIDRIVER_INTERFACE_VERSION) return STATUS_INVALID_DEVICE_STATE;

    config->ClassDeviceObject->Flags |= DO_DIRECT_IO;
    config->ClassDeviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
    Device->LowerDevice = config->PhysicalDeviceObject;

    // Frame queue and its semaphore, control queues, the locks, restart gates
    // and open counts: ready before any stream can open.
    InitializeStreamDeviceState(Device);
    Device->Signature = CLASS_DEVICE_SIGNATURE;

    Device->NumberOfStreams = 1;
    Device->Streams[CAPTURE_STREAM] = Device->Streams[STILL_STREAM] = nullptr;
    Device->PowerState = PowerDeviceD0;
    WriteShared(&Device->DeviceState, DeviceStateStarting);

    NTSTATUS status = StartDevice(Device);
    if (!NT_SUCCESS(status)) {
        // Nothing more is sent to a device that did not start.
        WriteShared(&Device->DeviceState, DeviceStateGone);
        return status;
    }

    config->StreamDescriptorSize =
        Device->NumberOfStreams * sizeof(HW_STREAM_INFORMATION) + sizeof(HW_STREAM_HEADER);
    InterlockedExchange(&Device->SurpriseRemoved, 0);
    Device->EventEnableCount = 0;
    WriteShared(&Device->DeviceState, DeviceStateStarted);
    return status;
}

NTSTATUS UninitializeDevice(ClassDeviceContext* Device, PHW_STREAM_REQUEST_BLOCK)
{
    PAGED_CODE();

    // Before any SRB_INITIALIZE_DEVICE registered the callback table there is
    // nothing to release (and no callback to call).
    if (Device->Callbacks.Uninitialize == nullptr) return STATUS_INVALID_DEVICE_STATE;

    for (ULONG n = 0; n < Device->NumberOfStreams && n < 2; ++n) {
        StreamContext* stream = Device->Streams[n];
        if (stream != nullptr && stream->Streaming) StopStreaming(Device, stream);
    }

    // From here on no USB request is sent, the minidriver's included.
    WriteShared(&Device->DeviceState, DeviceStateGone);
    NTSTATUS status =
        Device->Callbacks.Uninitialize(Device->LowerDevice, MinidriverContextOf(Device));

    CancelAllPipeTransfers(Device, FALSE);
    FreeDeviceConfiguration(Device);
    PoolFlush(Device);
    return status;
}

// ---------------------------------------------------------------------------
// Stream description
// ---------------------------------------------------------------------------

NTSTATUS GetStreamInfo(ClassDeviceContext* Device, PHW_STREAM_REQUEST_BLOCK Srb)
{
    PAGED_CODE();

    PHW_STREAM_DESCRIPTOR descriptor = Srb->CommandData.StreamBuffer;
    HW_STREAM_HEADER& header = descriptor->StreamHeader;
    header.NumberOfStreams = Device->NumberOfStreams;
    header.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
    header.Topology = Published(&kTopology);
    if (Device->ControlFlags & DeviceEvents) {
        header.NumDevEventArrayEntries = 1;
        header.DeviceEventsArray = Published(kDeviceEventSets);
        header.DeviceEventRoutine = ClassDeviceEventRoutine;
    }

    // The stream records follow the header, one per stream.
    PHW_STREAM_INFORMATION info = &descriptor->StreamInfo;
    for (ULONG n = 0; n < Device->NumberOfStreams; ++n) {
        const GUID* pin = n == CAPTURE_STREAM ? &PINNAME_VIDEO_CAPTURE : &PINNAME_VIDEO_STILL;
        info[n].NumberOfPossibleInstances = 1;
        info[n].DataFlow = KSPIN_DATAFLOW_OUT;
        info[n].DataAccessible = TRUE;
        info[n].NumStreamPropArrayEntries = 2;
        info[n].StreamPropertiesArray = Published(kStreamPropertySets);
        info[n].Category = const_cast<GUID*>(pin);
        info[n].Name = const_cast<GUID*>(pin);
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Streams, power, removal, unknown commands
// ---------------------------------------------------------------------------

NTSTATUS OpenStreamRequest(ClassDeviceContext* Device, PHW_STREAM_REQUEST_BLOCK Srb)
{
    PAGED_CODE();
    return OpenStream(Device, Srb);
}

NTSTATUS CloseStreamRequest(ClassDeviceContext* Device, PHW_STREAM_REQUEST_BLOCK Srb)
{
    PAGED_CODE();
    return CloseStream(Device, Srb);
}

// The minidriver has done its part of the change first. Only the capture
// stream follows power changes; the still stream is left alone.
NTSTATUS ChangePowerState(ClassDeviceContext* Device, PHW_STREAM_REQUEST_BLOCK Srb)
{
    PAGED_CODE();

    const LONG requested = Srb->CommandData.DeviceState;
    const LONG current = Device->PowerState;
    if (requested == current) return STATUS_SUCCESS;
    if (ReadShared(&Device->DeviceState) == DeviceStateGone) {
        // Not started (or released): no stream to stop, no state to save or
        // restore, and the minidriver's callbacks may not be registered yet.
        Device->PowerState = requested;
        return STATUS_SUCCESS;
    }

    NTSTATUS status = STATUS_SUCCESS;
    MinidriverContext* ctx = MinidriverContextOf(Device);
    switch (requested) {
        case PowerDeviceD0:
            if (current == PowerDeviceD3) {
                status = Device->Callbacks.RestoreState(Device->LowerDevice, ctx);
                PowerUpCaptureStream(Device);
            }
            break;
        case PowerDeviceD1:
        case PowerDeviceD2:
            break;
        case PowerDeviceD3:
            // Only straight from D0: a device already in D1 or D2 has nothing
            // running that needs stopping or saving.
            if (current == PowerDeviceD0) {
                PowerDownCaptureStream(Device);
                Device->Callbacks.SaveState(Device->LowerDevice, ctx);
            }
            break;
        default:
            status = STATUS_INVALID_PARAMETER;
            break;
    }
    // Recorded even when invalid.
    Device->PowerState = requested;
    return status;
}

NTSTATUS SurpriseRemoval(ClassDeviceContext* Device, PHW_STREAM_REQUEST_BLOCK)
{
    PAGED_CODE();

    InterlockedExchange(&Device->SurpriseRemoved, 1);
    for (ULONG n = 0; n < 2; ++n) {
        StreamContext* stream = Device->Streams[n];
        if (stream != nullptr && stream->Streaming) StopStreaming(Device, stream);
    }
    return STATUS_SUCCESS;
}

NTSTATUS UnknownDeviceCommand(ClassDeviceContext* Device, PHW_STREAM_REQUEST_BLOCK Srb)
{
    PAGED_CODE();

    // Only PnP requests mean anything here: the service interface query.
    if (Srb->Irp != nullptr &&
        IoGetCurrentIrpStackLocation(Srb->Irp)->MajorFunction == IRP_MJ_PNP) {
        return QueryCameraServiceInterface(Device, Srb->Irp);
    }
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS PagingOutDriver(ClassDeviceContext*, PHW_STREAM_REQUEST_BLOCK)
{
    PAGED_CODE();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Dispatch table
// ---------------------------------------------------------------------------

typedef NTSTATUS DeviceRequestHandler(ClassDeviceContext* Device, PHW_STREAM_REQUEST_BLOCK Srb);

struct DeviceRequestEntry {
    SRB_COMMAND Command;
    DeviceRequestHandler* Handler;
};

// SRB_GET_DEVICE_PROPERTY, SRB_SET_DEVICE_PROPERTY, SRB_GET_DATA_INTERSECTION
// and SRB_INITIALIZATION_COMPLETE are the minidriver's and never come here;
// they, like every command not listed, complete with STATUS_NOT_IMPLEMENTED.
const DeviceRequestEntry kDeviceRequests[] = {
    {.Command = SRB_GET_STREAM_INFO, .Handler = GetStreamInfo},
    {.Command = SRB_OPEN_STREAM, .Handler = OpenStreamRequest},
    {.Command = SRB_CLOSE_STREAM, .Handler = CloseStreamRequest},
    {.Command = SRB_INITIALIZE_DEVICE, .Handler = InitializeDevice},
    {.Command = SRB_CHANGE_POWER_STATE, .Handler = ChangePowerState},
    {.Command = SRB_UNINITIALIZE_DEVICE, .Handler = UninitializeDevice},
    {.Command = SRB_UNKNOWN_DEVICE_COMMAND, .Handler = UnknownDeviceCommand},
    {.Command = SRB_PAGING_OUT_DRIVER, .Handler = PagingOutDriver},
    {.Command = SRB_SURPRISE_REMOVAL, .Handler = SurpriseRemoval},
};

}  // namespace

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

VOID DispatchDeviceRequest(ClassDeviceContext* Device, PHW_STREAM_REQUEST_BLOCK Srb)
{
    PAGED_CODE();

    NTSTATUS status = STATUS_NOT_IMPLEMENTED;
    for (const DeviceRequestEntry& entry : kDeviceRequests) {
        if (entry.Command == Srb->Command) {
            status = entry.Handler(Device, Srb);
            break;
        }
    }

    Srb->Status = status;
    StreamClassDeviceNotification(DeviceRequestComplete, Srb->HwDeviceExtension, Srb);
}

// Any IRQL up to DISPATCH_LEVEL.
VOID SignalStillEvent(ClassDeviceContext* Device)
{
    if (Device->EventEnableCount == 0) return;
    StreamClassDeviceNotification(SignalMultipleDeviceEvents, Device, &KSEVENTSETID_VIDCAPTOSTI,
                                  static_cast<ULONG>(KSEVENT_VIDCAPTOSTI_EXT_TRIGGER));
}
