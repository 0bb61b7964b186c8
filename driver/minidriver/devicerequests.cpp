// The adapter's device request handler (HwReceivePacket) and the capture
// stream's request hooks.
//
// Every device request arrives here first, at PASSIVE_LEVEL and without
// serialisation by the stream class driver. The handler finds its context
// through the class layer, does the camera's part of the request and then
// either hands it to the class layer, which completes it, or completes it
// itself (properties, data intersection, initialization complete, and the
// opens it refuses).
//
// Format changes on an open stream: a proposal or a set of a format whose
// subformat or size differs from the open one is refused (STATUS_NO_MATCH).
// The open format fixes the library's output format and size and the buffer
// size the class layer checks every read against; both stay as opened, so a
// set can only change what neither depends on (the frame interval), and a
// proposal answers the question a set would answer without changing
// anything.
#include "driver/config/registry.h"
#include "driver/minidriver/minidriver.h"

namespace {

// Relative waits in 100 ns units.
constexpr LONGLONG kUninitializeSettle = -5000000;  // 500 ms
constexpr LONGLONG kRemovalWait = -50000000;        // 5 s

// ---------------------------------------------------------------------------
// Stream description
// ---------------------------------------------------------------------------

const KSPROPERTY_ITEM kConnectionItems[] = {
    {.PropertyId = KSPROPERTY_CONNECTION_ALLOCATORFRAMING,
     .GetSupported = TRUE,
     .MinProperty = sizeof(KSPROPERTY),
     .MinData = sizeof(KSALLOCATOR_FRAMING),
     .SetSupported = FALSE,
     .Values = nullptr,
     .RelationsCount = 0,
     .Relations = nullptr,
     .SupportHandler = nullptr,
     .SerializedSize = sizeof(ULONG)},
};

const KSPROPERTY_ITEM kDroppedFramesItems[] = {
    {.PropertyId = KSPROPERTY_DROPPEDFRAMES_CURRENT,
     .GetSupported = TRUE,
     .MinProperty = sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S),
     .MinData = sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S),
     .SetSupported = FALSE,
     .Values = nullptr,
     .RelationsCount = 0,
     .Relations = nullptr,
     .SupportHandler = nullptr,
     .SerializedSize = 0},
};

const KSPROPERTY_SET kStreamPropertySets[] = {
    {.Set = &KSPROPSETID_Connection,
     .PropertiesCount = 1,
     .PropertyItem = kConnectionItems,
     .FastIoCount = 0,
     .FastIoTable = nullptr},
    {.Set = &PROPSETID_VIDCAP_DROPPEDFRAMES,
     .PropertiesCount = 1,
     .PropertyItem = kDroppedFramesItems,
     .FastIoCount = 0,
     .FastIoTable = nullptr},
};

// KSMEDIUMSETID_Standard by value: the kernel headers' named GUID is an object
// of another module, and a copy of it here would need a static constructor,
// which no kernel runtime runs.
const KSPIN_MEDIUM kStandardMedium = {
    {{.Set = {0x4747B320, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}},
      .Id = 0,
      .Flags = 0}}};

// Stream 0 (capture) and stream 1 (still). The format array and its count
// are filled in per request; the still stream has no formats and is
// published only when the class layer reports two streams.
const HW_STREAM_INFORMATION kStreamTemplates[2] = {
    {.NumberOfPossibleInstances = 1,
     .DataFlow = KSPIN_DATAFLOW_OUT,
     .DataAccessible = TRUE,
     .NumberOfFormatArrayEntries = 0,
     .StreamFormatsArray = nullptr,
     .ClassReserved = {},
     .NumStreamPropArrayEntries = 2,
     .StreamPropertiesArray = const_cast<PKSPROPERTY_SET>(kStreamPropertySets),
     .NumStreamEventArrayEntries = 0,
     .StreamEventsArray = nullptr,
     .Category = const_cast<GUID*>(&PINNAME_VIDEO_CAPTURE),
     .Name = const_cast<GUID*>(&PINNAME_VIDEO_CAPTURE),
     .MediumsCount = 1,
     .Mediums = &kStandardMedium,
     .BridgeStream = FALSE,
     .Reserved = {}},
    {.NumberOfPossibleInstances = 1,
     .DataFlow = KSPIN_DATAFLOW_OUT,
     .DataAccessible = TRUE,
     .NumberOfFormatArrayEntries = 0,
     .StreamFormatsArray = nullptr,
     .ClassReserved = {},
     .NumStreamPropArrayEntries = 2,
     .StreamPropertiesArray = const_cast<PKSPROPERTY_SET>(kStreamPropertySets),
     .NumStreamEventArrayEntries = 0,
     .StreamEventsArray = nullptr,
     .Category = const_cast<GUID*>(&PINNAME_VIDEO_STILL),
     .Name = const_cast<GUID*>(&PINNAME_VIDEO_STILL),
     .MediumsCount = 1,
     .Mediums = &kStandardMedium,
     .BridgeStream = FALSE,
     .Reserved = {}},
};

VOID CompleteDeviceRequest(PHW_STREAM_REQUEST_BLOCK Srb, NTSTATUS Status)
{
    Srb->Status = Status;
    StreamClassDeviceNotification(DeviceRequestComplete, Srb->HwDeviceExtension, Srb);
}

VOID HandOver(PHW_STREAM_REQUEST_BLOCK Srb)
{
    ClassReceiveDeviceRequest(Srb, nullptr, TRUE);
}

VOID Delay(LONGLONG Relative)
{
    PAGED_CODE();
    LARGE_INTEGER interval;
    interval.QuadPart = Relative;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// ---------------------------------------------------------------------------
// The requests
// ---------------------------------------------------------------------------

VOID GetStreamInfo(MinidriverContext* ctx, PHW_STREAM_REQUEST_BLOCK Srb)
{
    PAGED_CODE();
    PHW_STREAM_DESCRIPTOR descriptor = Srb->CommandData.StreamBuffer;
    const ULONG ranges = BuildDataRanges(ctx);

    ULONG streams = ctx->NumberOfStreams;
    if (streams < 1) streams = 1;
    if (streams > 2) streams = 2;

    HW_STREAM_HEADER& header = descriptor->StreamHeader;
    header.NumberOfStreams = streams;
    header.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
    header.NumDevPropArrayEntries = DEVICE_PROPERTY_SET_COUNT;
    header.DevicePropertiesArray = DevicePropertySets();

    PHW_STREAM_INFORMATION info = &descriptor->StreamInfo;
    for (ULONG i = 0; i < streams; ++i) info[i] = kStreamTemplates[i];
    info[0].NumberOfFormatArrayEntries = ranges;
    info[0].StreamFormatsArray = DataRangeArray();

    PublishStreamInfoValues(ctx->HighSpeed);
    RefreshPropertyTables(ctx);
    HandOver(Srb);
}

VOID OpenStream(MinidriverContext* ctx, PHW_STREAM_REQUEST_BLOCK Srb)
{
    PAGED_CODE();
    InterlockedExchange(&ctx->CaptureOpen, 1);
    ctx->ForceManualPending = 1;
    SetMinidriverStreamHooks(Srb->StreamObject, &ReceiveStreamData, &ReceiveStreamControl);

    if (InterlockedCompareExchange(&ctx->DeviceGone, 0, 0) == 1) {
        // No stream results, so no close will clear the flag.
        InterlockedExchange(&ctx->CaptureOpen, 0);
        CompleteDeviceRequest(Srb, STATUS_DEVICE_NOT_CONNECTED);
        return;
    }
    const KSDATAFORMAT* format = Srb->CommandData.OpenFormat;
    if (!MatchFormat(format, Srb->StreamObject->StreamNumber, ctx, TRUE)) {
        InterlockedExchange(&ctx->CaptureOpen, 0);
        CompleteDeviceRequest(Srb, STATUS_INVALID_PARAMETER);
        return;
    }

    // MatchFormat checked that the format carries a video info header.
    const auto* video = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format);
    const KS_BITMAPINFOHEADER& bmi = video->VideoInfoHeader.bmiHeader;
    ctx->AverageFrameSize = bmi.biSizeImage;
    ctx->FrameWidth = bmi.biWidth;
    ctx->FrameHeight = bmi.biHeight;
    ctx->ResolutionIndex = ResolutionIndexFromSize(bmi.biWidth, bmi.biHeight);

    if (ctx->NBSelectiveSuspend == 1 && InterlockedCompareExchange(&ctx->DeviceGone, 0, 0) == 0 &&
        InterlockedCompareExchange(&ctx->Suspended, 0, 0) == 1) {
        RequestWake(ctx);
    }
    CancelPowerTimers(ctx);

    HandOver(Srb);  // prepares the stream: AllocateBandwidth, StartCapture
    ctx->CaptureOpenByte = 1;
}

VOID CloseStream(MinidriverContext* ctx, PHW_STREAM_REQUEST_BLOCK Srb)
{
    PAGED_CODE();
    InterlockedExchange(&ctx->CaptureOpen, 0);
    ProgramOutputSwitch(ctx, 0);
    HandOver(Srb);
    ctx->CaptureOpenByte = 0;
}

// DeviceBringUp with its guard; DspReady once done.
VOID BringUp(MinidriverContext* ctx)
{
    PAGED_CODE();
    InterlockedExchange(&ctx->BringUpBusy, 1);
    DeviceBringUp(ctx);
    InterlockedExchange(&ctx->BringUpBusy, 0);
    InterlockedExchange(&ctx->DspReady, 1);
}

VOID InitializeDevice(MinidriverContext* ctx, PHW_STREAM_REQUEST_BLOCK Srb)
{
    PAGED_CODE();
    // Fresh device state. The format tables, the library handle and the
    // saved interface are owned memory: they are null on a first start and
    // freed (and nulled) by Uninitialize, so they are left as they are.
    ctx->HighSpeedFormatCount = FORMAT_TABLE_ENTRIES;
    ctx->FullSpeedFormatCount = FORMAT_TABLE_ENTRIES;
    InterlockedExchange(&ctx->Suspended, 0);
    InterlockedExchange(&ctx->Closing, 0);
    InterlockedExchange(&ctx->DeviceStatus, 0);
    ctx->NBSelectiveSuspend = 0;
    ctx->ResetPortEnable = 0;
    InterlockedExchange(&ctx->RegisterAccessBusy, 0);
    InterlockedExchange(&ctx->DeviceGone, 0);
    InterlockedExchange(&ctx->SurpriseRemovedFlag, 0);
    InitializePowerState(ctx);
    ctx->ClassDeviceObject = Srb->CommandData.ConfigInfo != nullptr
                                 ? Srb->CommandData.ConfigInfo->ClassDeviceObject
                                 : nullptr;

    RegisterCameraCallbacks(ctx);
    HandOver(Srb);  // device start: Configure, configuration, Initialize; completed

    ctx->HighSpeed = ProbeBusSpeed(ctx) == BUS_SPEED_HIGH ? 1 : 0;

    ctx->CaptureOpenByte = 0;
    InterlockedExchange(&ctx->FirstPacketSeen, 0);
    InterlockedExchange(&ctx->StillRequest, 0);
    InterlockedExchange(&ctx->StillBusy, 0);
    KeInitializeEvent(&ctx->StillReady, NotificationEvent, FALSE);
    KeInitializeEvent(&ctx->RemovalEvent, NotificationEvent, FALSE);

    // A start that failed before Initialize created the library has failed
    // the request, and no stop request will follow it: nothing is brought
    // up, so nothing is loaded that only a stop would release.
    if (ctx->Library.Handle == nullptr) return;
    BringUp(ctx);
}

// The power state change's part before the class layer: the device is
// brought up again on the way from D3 to D0; on the way down the Setting19
// output goes off, the device is reported idle, and every state below D0
// becomes D3 for the class layer (which stops the capture and saves the
// state). Selective suspend: the timers stop on the way down, and D0 arms
// the idle timer again when the device is not in use (power.cpp).
VOID ChangePowerState(MinidriverContext* ctx, PHW_STREAM_REQUEST_BLOCK Srb)
{
    PAGED_CODE();
    const DEVICE_POWER_STATE state = Srb->CommandData.DeviceState;
    ctx->RequestedPowerState = state;

    if (state == PowerDeviceD0) {
        if (ctx->DevicePowerState == PowerDeviceD3) {
            if (ctx->NBSelectiveSuspend == 1 && ctx->ResetPortEnable == 1) {
                ResetUsbPort(ctx->LowerDevice);
            }
            BringUp(ctx);
        }
        InterlockedExchange(&ctx->DevicePowerState, PowerDeviceD0);
        PowerUpCheckIdle(ctx);
        if (ctx->AllotBandWidth == 1) InterlockedExchange(&ctx->BandwidthReselect, 1);
    } else if (state == PowerDeviceD1 || state == PowerDeviceD2 || state == PowerDeviceD3) {
        ProgramOutputSwitch(ctx, 0);
        InterlockedExchange(&ctx->DeviceStatus, 1);
        SetDeviceStatus(1);
        CancelPowerTimers(ctx);
        if (state == PowerDeviceD3 && InterlockedCompareExchange(&ctx->Suspended, 0, 0) == 1) {
            CancelIdle(ctx);
        }
        if (ctx->DevicePowerState == PowerDeviceD0) {
            Srb->CommandData.DeviceState = PowerDeviceD3;
            InterlockedExchange(&ctx->DspReady, 0);
            InterlockedExchange(&ctx->BringUpBusy, 0);
        }
        InterlockedExchange(&ctx->DevicePowerState, PowerDeviceD3);
    }
    HandOver(Srb);
}

// Asks the device stack for the camera service interface; keeps a copy when
// it came with its pipe switch entry.
BOOLEAN QueryServiceInterface(MinidriverContext* ctx)
{
    PAGED_CODE();
    CameraServiceInterface service = {};
    KEVENT done;
    IO_STATUS_BLOCK ioStatus = {};
    PDEVICE_OBJECT top = nullptr;
    PIRP irp = nullptr;
    NTSTATUS status;
    BOOLEAN present = FALSE;

    if (ctx->ClassDeviceObject == nullptr) goto Exit;
    top = IoGetAttachedDeviceReference(ctx->ClassDeviceObject);
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &done, &ioStatus);
    if (irp == nullptr) goto Exit;

    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    {
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MajorFunction = IRP_MJ_PNP;
        stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
        stack->Parameters.QueryInterface.InterfaceType = &CAMERA_SERVICE_INTERFACE_GUID;
        stack->Parameters.QueryInterface.Size = CAMERA_SERVICE_INTERFACE_SIZE;
        stack->Parameters.QueryInterface.Version = CAMERA_SERVICE_INTERFACE_VERSION;
        stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&service);
        stack->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    }
    status = IoCallDriver(top, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    if (NT_SUCCESS(status) && service.SetVideoPipeActive != nullptr) {
        ctx->ServiceInterface = service;
        present = TRUE;
    }

Exit:
    if (top != nullptr) ObDereferenceObject(top);
    InterlockedExchange(&ctx->ServiceInterfacePresent, present ? 1 : 0);
    return present;
}

VOID InitializationComplete(MinidriverContext* ctx, PHW_STREAM_REQUEST_BLOCK Srb)
{
    PAGED_CODE();
    const BOOLEAN haveInterface = QueryServiceInterface(ctx);

    ctx->CaptureRunning = 0;
    InterlockedExchange(&ctx->DevicePowerState, PowerDeviceD0);
    ctx->RequestedPowerState = PowerDeviceD0;

    PublishVersionValues();
    ClearSnapshotLatch(ctx);

    InterlockedExchange(&ctx->Suspended, 0);
    NTSTATUS status = STATUS_SUCCESS;
    if (ctx->AllotBandWidth == 1 && haveInterface && ctx->SavedInterface != nullptr) {
        status = SelectBandwidth(ctx);
    }
    CompleteDeviceRequest(Srb, status);

    InterlockedExchange(&ctx->DeviceStatus, 0);
    SetDeviceStatus(0);
    if (ctx->NBSelectiveSuspend == 1 && InterlockedCompareExchange(&ctx->IdleNotified, 0, 0) == 0) {
        ArmIdleTimer(ctx, ctx->IdleTimeoutSeconds);  // DeviceStatus 1
    }
}

VOID UninitializeDevice(MinidriverContext* ctx, PHW_STREAM_REQUEST_BLOCK Srb)
{
    PAGED_CODE();
    if (ctx->AllotBandWidth == 1 && ctx->SavedInterface != nullptr) {
        ReleaseBandwidth(ctx);  // alternate setting 0 while the device still answers
    }
    InterlockedExchange(&ctx->Closing, 1);
    // Timers, DPCs, the idle notification and queued power work end here,
    // before the device extension they use can go.
    StopPowerManagement(ctx, TRUE);
    HandOver(Srb);  // stops what runs, calls Uninitialize
    ctx->CaptureOpenByte = 0;
    Delay(kUninitializeSettle);
}

VOID SurpriseRemoval(MinidriverContext* ctx, PHW_STREAM_REQUEST_BLOCK Srb)
{
    PAGED_CODE();
    InterlockedExchange(&ctx->DeviceGone, 1);
    InterlockedExchange(&ctx->SurpriseRemovedFlag, 1);
    CancelPowerTimers(ctx);
    if (InterlockedCompareExchange(&ctx->Suspended, 0, 0) == 1) {
        KeClearEvent(&ctx->RemovalEvent);
        // No idle IRP left: its completion has set the event already.
        const BOOLEAN outstanding =
            ReadPointerAcquire(reinterpret_cast<PVOID volatile*>(&ctx->IdleIrp)) != nullptr;
        CancelIdle(ctx);
        if (outstanding) {
            LARGE_INTEGER timeout;
            timeout.QuadPart = kRemovalWait;
            KeWaitForSingleObject(&ctx->RemovalEvent, Executive, KernelMode, FALSE, &timeout);
        }
    }
    HandOver(Srb);
}

VOID DeviceProperty(MinidriverContext* ctx, PHW_STREAM_REQUEST_BLOCK Srb, BOOLEAN Set)
{
    PAGED_CODE();
    ULONG actual = 0;
    const NTSTATUS status = Set ? SetDeviceProperty(ctx, Srb->CommandData.PropertyInfo, &actual)
                                : GetDeviceProperty(ctx, Srb->CommandData.PropertyInfo, &actual);
    Srb->ActualBytesTransferred = actual;
    CompleteDeviceRequest(Srb, status);
}

VOID DataIntersection(MinidriverContext* ctx, PHW_STREAM_REQUEST_BLOCK Srb)
{
    PAGED_CODE();
    ULONG actual = 0;
    const NTSTATUS status = GetDataIntersection(ctx, Srb->CommandData.IntersectInfo, &actual);
    Srb->ActualBytesTransferred = actual;
    CompleteDeviceRequest(Srb, status);
}

// ---------------------------------------------------------------------------
// Stream control
// ---------------------------------------------------------------------------

// The open format differs from Format in what fixes the picture and the
// buffers: subformat, width, height or image size.
BOOLEAN ChangesPicture(MinidriverContext* ctx, const KSDATAFORMAT* Format)
{
    const auto* video = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(Format);
    const KS_BITMAPINFOHEADER& bmi = video->VideoInfoHeader.bmiHeader;
    const LONG formatId = FormatIdFromSubFormat(Format->SubFormat, ctx->HighSpeed);
    return formatId != ctx->FormatId || bmi.biWidth != ctx->FrameWidth ||
           bmi.biHeight != ctx->FrameHeight || bmi.biSizeImage != ctx->AverageFrameSize;
}

NTSTATUS ProposeOrSetFormat(MinidriverContext* ctx, PHW_STREAM_REQUEST_BLOCK Srb, BOOLEAN Set)
{
    const KSDATAFORMAT* format = Srb->CommandData.OpenFormat;
    const ULONG stream = Srb->StreamObject != nullptr ? Srb->StreamObject->StreamNumber : 0;
    if (!MatchFormat(format, stream, ctx, FALSE)) return STATUS_NO_MATCH;
    if (ChangesPicture(ctx, format)) return STATUS_NO_MATCH;
    if (!Set) return STATUS_SUCCESS;

    if (InterlockedCompareExchange(&ctx->ServiceInterfacePresent, 0, 0) != 0 &&
        ctx->ServiceInterface.ChangeVideoFormat != nullptr) {
        if (ctx->ServiceInterface.ChangeVideoFormat(ctx, Srb)) {
            const auto* video = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format);
            ctx->ChangedFormatWidth = static_cast<USHORT>(video->VideoInfoHeader.bmiHeader.biWidth);
            ctx->ChangedFormatHeight =
                static_cast<USHORT>(video->VideoInfoHeader.bmiHeader.biHeight);
            return STATUS_SUCCESS;
        }
        return Srb->Status;  // the class layer's reason
    }
    return STATUS_SUCCESS;
}

VOID DroppedFrames(MinidriverContext* ctx, PHW_STREAM_REQUEST_BLOCK Srb)
{
    PSTREAM_PROPERTY_DESCRIPTOR descriptor = Srb->CommandData.PropertyInfo;
    Srb->Status = STATUS_SUCCESS;
    if (descriptor == nullptr || descriptor->Property == nullptr ||
        descriptor->Property->Id != KSPROPERTY_DROPPEDFRAMES_CURRENT) {
        return;  // other ids of the set: nothing, success
    }
    if (descriptor->PropertyInfo == nullptr ||
        descriptor->PropertyOutputSize < sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S)) {
        Srb->Status = STATUS_BUFFER_TOO_SMALL;
        return;
    }
    auto* value = static_cast<PKSPROPERTY_DROPPEDFRAMES_CURRENT_S>(descriptor->PropertyInfo);
    value->PictureNumber = static_cast<LONGLONG>(ctx->PictureNumber);
    value->DropCount = 0;
    value->AverageFrameSize = ctx->AverageFrameSize;
    Srb->ActualBytesTransferred = sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S);
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

// PASSIVE_LEVEL: every device request of the adapter.
VOID ReceiveDeviceRequest(PHW_STREAM_REQUEST_BLOCK Srb)
{
    PAGED_CODE();

    MinidriverContext* ctx = ClassReceiveDeviceRequest(Srb, nullptr, FALSE);

    switch (Srb->Command) {
        case SRB_GET_STREAM_INFO:
            GetStreamInfo(ctx, Srb);
            break;
        case SRB_OPEN_STREAM:
            OpenStream(ctx, Srb);
            break;
        case SRB_CLOSE_STREAM:
            CloseStream(ctx, Srb);
            break;
        case SRB_GET_DEVICE_PROPERTY:
            DeviceProperty(ctx, Srb, FALSE);
            break;
        case SRB_SET_DEVICE_PROPERTY:
            DeviceProperty(ctx, Srb, TRUE);
            break;
        case SRB_INITIALIZE_DEVICE:
            InitializeDevice(ctx, Srb);
            break;
        case SRB_UNINITIALIZE_DEVICE:
            UninitializeDevice(ctx, Srb);
            break;
        case SRB_GET_DATA_INTERSECTION:
            DataIntersection(ctx, Srb);
            break;
        case SRB_INITIALIZATION_COMPLETE:
            InitializationComplete(ctx, Srb);
            break;
        case SRB_SURPRISE_REMOVAL:
            SurpriseRemoval(ctx, Srb);
            break;
        case SRB_CHANGE_POWER_STATE:
            ChangePowerState(ctx, Srb);
            break;
        case SRB_NOTIFY_IDLE_STATE:
            NotifyIdleState(ctx);
            HandOver(Srb);
            break;
        default:  // idle notices and the rest: the class layer's
            HandOver(Srb);
            break;
    }
}

// Any IRQL the stream class driver delivers at: leaves every data request to
// the class layer.
VOID ReceiveStreamData(PHW_STREAM_REQUEST_BLOCK Srb, MinidriverContext* Context, PUCHAR Handled)
{
    UNREFERENCED_PARAMETER(Srb);
    UNREFERENCED_PARAMETER(Context);
    *Handled = 0;
}

BOOLEAN HandleStreamControl(PHW_STREAM_REQUEST_BLOCK Srb, MinidriverContext* Context)
{
    MinidriverContext* ctx = Context;

    switch (Srb->Command) {
        case SRB_SET_STREAM_STATE:
            switch (Srb->CommandData.StreamState) {
                case KSSTATE_RUN:
                    InterlockedExchange(&ctx->FirstPacketSeen, 0);
                    ctx->CaptureRunning = 1;
                    ctx->PictureNumber = 0;
                    ctx->DropCount = 0;
                    ClearSnapshotLatch(ctx);
                    break;
                case KSSTATE_PAUSE:
                case KSSTATE_STOP:
                    ctx->CaptureRunning = 0;
                    break;
                default:  // KSSTATE_ACQUIRE
                    break;
            }
            return FALSE;  // the class layer performs the transition

        case SRB_GET_STREAM_PROPERTY: {
            PSTREAM_PROPERTY_DESCRIPTOR descriptor = Srb->CommandData.PropertyInfo;
            if (descriptor == nullptr || descriptor->Property == nullptr ||
                descriptor->PropertyInputSize < sizeof(KSPROPERTY) ||
                !IsEqualGUID(descriptor->Property->Set, PROPSETID_VIDCAP_DROPPEDFRAMES)) {
                return FALSE;
            }
            Srb->Status = STATUS_SUCCESS;
            DroppedFrames(ctx, Srb);
            return TRUE;
        }

        case SRB_PROPOSE_DATA_FORMAT:
            Srb->Status = ProposeOrSetFormat(ctx, Srb, FALSE);
            return TRUE;
        case SRB_SET_DATA_FORMAT:
            Srb->Status = ProposeOrSetFormat(ctx, Srb, TRUE);
            return TRUE;
        case SRB_GET_DATA_FORMAT:
            Srb->Status = STATUS_NOT_IMPLEMENTED;
            return TRUE;

        default:
            return FALSE;
    }
}

// As the stream class driver delivers the request; PASSIVE_LEVEL for the
// state changes (the RUN transition clears the still-button latch).
VOID ReceiveStreamControl(PHW_STREAM_REQUEST_BLOCK Srb, MinidriverContext* Context, PUCHAR Handled)
{
    const BOOLEAN handled = HandleStreamControl(Srb, Context);
    *Handled = handled ? 1 : 0;
    if (handled) StreamClassStreamNotification(StreamRequestComplete, Srb->StreamObject, Srb);
}
