// A small stream class minidriver for the stand-in's tests: one stream, a few
// property sets and one device event, requests recorded as they arrive, read
// requests held until the test completes, cancels or times them out.
#pragma once

#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/streamclass/streamclasshost.h"

namespace fake {

// InitData registers these sizes and the callbacks check and fill the same number of bytes. Both
// must use the constants, or the callbacks would run past what was allocated.
constexpr ULONG kDeviceExtensionSize = 4096;
constexpr ULONG kPerRequestExtensionSize = 52;
constexpr ULONG kPerStreamExtensionSize = 300;
constexpr ULONG kMediaSpecific = sizeof(KS_FRAME_INFO);

inline constexpr GUID kCustomSet =
    LC_GUID(0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55);

// What Timeout does with an expired read: restart its counter and keep it queued, or take it off
// the queue and complete it with STATUS_IO_TIMEOUT.
enum class TimeoutAction { Reload, Complete };

struct PropertyCall {
    SRB_COMMAND command;
    // An index into deviceSets or streamSets, depending on whether `command` is a device or a
    // stream request.
    ULONG setIndex;
    ULONG id;
    ULONG inputSize;
    ULONG outputSize;
};

// The record shared by the callbacks and the test: switches that the test sets beforehand, and
// observations that it reads afterwards. The mutex covers the read queue, the device command list
// and the event, cancel and timeout records.
struct State {
    std::mutex mutex;
    std::vector<SRB_COMMAND> deviceCommands;
    bool extensionWasZero = false;
    bool streamExtensionWasZero = false;
    // Starts true and can only drop to false, so one bad request is remembered however many good
    // ones follow.
    bool everySrbExtensionZero = true;
    PORT_CONFIGURATION_INFORMATION config{};
    // Reads that have arrived and are not completed. A request leaves the queue before it is
    // completed, so only the path that removed it may complete it.
    std::deque<PHW_STREAM_REQUEST_BLOCK> pendingReads;
    ULONG readTimeout = 0;
    TimeoutAction timeoutAction = TimeoutAction::Reload;
    int timeoutCalls = 0;
    KIRQL timeoutIrql = PASSIVE_LEVEL;
    int cancelCalls = 0;
    KIRQL cancelIrql = PASSIVE_LEVEL;
    bool cancelSawIrpCancel = false;
    std::vector<PropertyCall> propertyCalls;
    // When set, closing the stream leaves the held reads in the queue instead of cancelling them.
    bool closeLeavesReads = false;
    int eventEnables = 0;
    int eventDisables = 0;
    int unknownCommands = 0;
    UCHAR lastUnknownMajor = 0xFF;
    UCHAR lastUnknownMinor = 0xFF;
    NTSTATUS unknownStatus = STATUS_NOT_IMPLEMENTED;
    DEVICE_POWER_STATE lastPower = PowerDeviceUnspecified;
    KSSTATE state = KSSTATE_STOP;
    HANDLE masterClock = nullptr;
    ULONGLONG clockTime = 0;
    ULONG streams = 1;
};

// One instance for the whole program, made on first use. Nothing in this header resets it, so what
// one test records is still there for the next.
inline State& S()
{
    static State state;
    return state;
}

inline bool AllZero(const void* p, size_t n)
{
    auto b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != 0) return false;
    }
    return true;
}

inline void NoteSrbExtension(PHW_STREAM_REQUEST_BLOCK srb)
{
    // The extension has to arrive zeroed for every request. Since it is then filled with 0x5A, a
    // block that is reused without being cleared fails this check next time.
    if (!AllZero(srb->SRBExtension, kPerRequestExtensionSize)) S().everySrbExtensionZero = false;
    // Write the whole area: an extension smaller than registered shows up
    // under AddressSanitizer.
    std::memset(srb->SRBExtension, 0x5A, kPerRequestExtensionSize);
}

// Tables -------------------------------------------------------------------

inline KSPROPERTY_ITEM Item(ULONG id, bool get, bool set, ULONG minProperty, ULONG minData)
{
    KSPROPERTY_ITEM item{};
    item.PropertyId = id;
    item.GetSupported = get;
    item.SetSupported = set;
    item.MinProperty = minProperty;
    item.MinData = minData;
    return item;
}

inline KSPROPERTY_ITEM procAmpItems[] = {Item(0, true, true, 24, 40), Item(1, true, false, 32, 40)};
inline KSPROPERTY_ITEM customItems[] = {Item(5, true, false, 24, 0)};
// The counts must match the array lengths. The order matters too, because PropertySetID is an
// index into this table: 0 for the video set and 1 for the custom set.
inline KSPROPERTY_SET deviceSets[] = {
    {&PROPSETID_VIDCAP_VIDEOPROCAMP, 2, procAmpItems, 0, nullptr},
    {&kCustomSet, 1, customItems, 0, nullptr},
};
inline KSPROPERTY_ITEM connectionItems[] = {
    Item(KSPROPERTY_CONNECTION_ALLOCATORFRAMING, true, false, 24, 24)};
inline KSPROPERTY_SET streamSets[] = {
    {&KSPROPSETID_Connection, 1, connectionItems, 0, nullptr},
};
inline KSEVENT_ITEM stillItems[] = {
    {KSEVENT_VIDCAPTOSTI_EXT_TRIGGER, 0, 8, nullptr, nullptr, nullptr}};
inline KSEVENT_SET eventSets[] = {{&KSEVENTSETID_VIDCAPTOSTI, 1, stillItems}};
inline KSTOPOLOGY topology = {};

// Callbacks ----------------------------------------------------------------

inline NTSTATUS DeviceEvent(PHW_EVENT_DESCRIPTOR descriptor)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    (descriptor->Enable ? S().eventEnables : S().eventDisables) += 1;
    return STATUS_SUCCESS;
}

inline void CompleteStream(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status)
{
    // The status is stored before the notification, which hands the request back. The block must
    // not be touched after that.
    srb->Status = status;
    StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

inline VOID ReceiveData(PHW_STREAM_REQUEST_BLOCK srb)
{
    NoteSrbExtension(srb);
    if (srb->Command != SRB_READ_DATA) {
        CompleteStream(srb, STATUS_NOT_IMPLEMENTED);
        return;
    }
    std::lock_guard<std::mutex> lock(S().mutex);
    // TimeoutOriginal keeps the starting value, from which Timeout can reload the counter.
    srb->TimeoutCounter = srb->TimeoutOriginal = S().readTimeout;
    // The read is not completed here. It stays queued until TakeRead, Cancel, Timeout or a stream
    // close removes it.
    S().pendingReads.push_back(srb);
}

inline VOID ReceiveControl(PHW_STREAM_REQUEST_BLOCK srb)
{
    NoteSrbExtension(srb);
    NTSTATUS status = STATUS_SUCCESS;
    switch (srb->Command) {
        case SRB_SET_STREAM_STATE:
            S().state = srb->CommandData.StreamState;
            break;
        case SRB_GET_STREAM_STATE:
            srb->CommandData.StreamState = S().state;
            srb->ActualBytesTransferred = sizeof(KSSTATE);
            break;
        case SRB_INDICATE_MASTER_CLOCK: {
            S().masterClock = srb->CommandData.MasterClockHandle;
            // A null handle means that there is no master clock, and there is nothing to query
            // then.
            if (S().masterClock != nullptr) {
                HW_TIME_CONTEXT time{};
                time.HwDeviceExtension = srb->HwDeviceExtension;
                time.HwStreamObject = srb->StreamObject;
                time.Function = TIME_GET_STREAM_TIME;
                // This form of the query fills in the time before it returns, so the result can be
                // read straight away.
                StreamClassQueryMasterClockSync(S().masterClock, &time);
                S().clockTime = time.Time;
            }
            break;
        }
        case SRB_GET_STREAM_PROPERTY: {
            PSTREAM_PROPERTY_DESCRIPTOR p = srb->CommandData.PropertyInfo;
            S().propertyCalls.push_back({srb->Command, p->PropertySetID, p->Property->Id,
                                         p->PropertyInputSize, p->PropertyOutputSize});
            auto framing = static_cast<KSALLOCATOR_FRAMING*>(p->PropertyInfo);
            *framing = {};
            framing->Frames = 5;
            srb->ActualBytesTransferred = sizeof(KSALLOCATOR_FRAMING);
            break;
        }
        default:
            status = STATUS_NOT_IMPLEMENTED;
            break;
    }
    // Control requests are all completed before the callback returns, the unsupported ones with
    // STATUS_NOT_IMPLEMENTED.
    CompleteStream(srb, status);
}

inline void FillStreamInfo(PHW_STREAM_REQUEST_BLOCK srb)
{
    // The buffer must hold the header and one entry per stream. That size was announced during
    // SRB_INITIALIZE_DEVICE from the same `streams` value, so a test must not raise it in between.
    HW_STREAM_HEADER& header = srb->CommandData.StreamBuffer->StreamHeader;
    header.NumberOfStreams = S().streams;
    header.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
    header.NumDevPropArrayEntries = 2;
    header.DevicePropertiesArray = deviceSets;
    header.NumDevEventArrayEntries = 1;
    header.DeviceEventsArray = eventSets;
    header.DeviceEventRoutine = DeviceEvent;
    header.Topology = &topology;
    HW_STREAM_INFORMATION* info = &srb->CommandData.StreamBuffer->StreamInfo;
    for (ULONG i = 0; i < S().streams; ++i) {
        info[i].NumberOfPossibleInstances = 1;
        info[i].DataFlow = KSPIN_DATAFLOW_OUT;
        info[i].NumStreamPropArrayEntries = 1;
        info[i].StreamPropertiesArray = streamSets;
        info[i].Name = &PINNAME_VIDEO_CAPTURE;
    }
}

inline VOID ReceiveDevice(PHW_STREAM_REQUEST_BLOCK srb)
{
    NoteSrbExtension(srb);
    NTSTATUS status = STATUS_SUCCESS;
    {
        // The lock is released before the switch because SRB_CLOSE_STREAM takes the same mutex
        // again, and a std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> lock(S().mutex);
        S().deviceCommands.push_back(srb->Command);
    }
    switch (srb->Command) {
        case SRB_INITIALIZE_DEVICE:
            // Checked first and then overwritten, because the fill would hide whether the memory
            // arrived zeroed.
            S().extensionWasZero = AllZero(srb->HwDeviceExtension, kDeviceExtensionSize);
            std::memset(srb->HwDeviceExtension, 0xEE, kDeviceExtensionSize);
            // Copied before the descriptor size is written, so the record shows the configuration
            // as it was handed in.
            S().config = *srb->CommandData.ConfigInfo;
            // With one stream this is one header plus one information entry.
            srb->CommandData.ConfigInfo->StreamDescriptorSize =
                sizeof(HW_STREAM_HEADER) + S().streams * sizeof(HW_STREAM_INFORMATION);
            // Gives tests a way to make initialization fail: a configuration with an access range
            // is turned down.
            if (srb->CommandData.ConfigInfo->NumberOfAccessRanges > 0)
                status = STATUS_NO_SUCH_DEVICE;
            break;
        case SRB_GET_STREAM_INFO:
            FillStreamInfo(srb);
            break;
        case SRB_OPEN_STREAM:
            S().streamExtensionWasZero =
                AllZero(srb->StreamObject->HwStreamExtension, kPerStreamExtensionSize);
            std::memset(srb->StreamObject->HwStreamExtension, 0x77, kPerStreamExtensionSize);
            // Set at open, these route the stream's data and control requests to the two functions
            // above.
            srb->StreamObject->ReceiveDataPacket = ReceiveData;
            srb->StreamObject->ReceiveControlPacket = ReceiveControl;
            srb->StreamObject->StreamHeaderMediaSpecific = kMediaSpecific;
            break;
        case SRB_CLOSE_STREAM: {
            std::deque<PHW_STREAM_REQUEST_BLOCK> reads;
            {
                std::lock_guard<std::mutex> lock(S().mutex);
                // The queue is emptied under the lock and the reads are completed after it is
                // released, so the mutex is free while the notifications run.
                if (!S().closeLeavesReads) reads.swap(S().pendingReads);
            }
            for (auto read : reads) CompleteStream(read, STATUS_CANCELLED);
            break;
        }
        case SRB_GET_DEVICE_PROPERTY:
        case SRB_SET_DEVICE_PROPERTY: {
            PSTREAM_PROPERTY_DESCRIPTOR p = srb->CommandData.PropertyInfo;
            S().propertyCalls.push_back({srb->Command, p->PropertySetID, p->Property->Id,
                                         p->PropertyInputSize, p->PropertyOutputSize});
            // The 40 bytes match the minimum in procAmpItems. A get with a smaller output still
            // succeeds, but it leaves the buffer and the byte count alone.
            if (srb->Command == SRB_GET_DEVICE_PROPERTY && p->PropertyOutputSize >= 40) {
                static_cast<KSPROPERTY_VIDEOPROCAMP_S*>(p->PropertyInfo)->Value = 77;
                srb->ActualBytesTransferred = 40;
            }
            break;
        }
        case SRB_CHANGE_POWER_STATE:
            S().lastPower = srb->CommandData.DeviceState;
            break;
        case SRB_UNKNOWN_DEVICE_COMMAND: {
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(srb->Irp);
            S().unknownCommands++;
            S().lastUnknownMajor = stack->MajorFunction;
            S().lastUnknownMinor = stack->MinorFunction;
            // The test picks the status, so it can see how an unknown request fares with different
            // answers.
            status = S().unknownStatus;
            break;
        }
        case SRB_INITIALIZATION_COMPLETE:
        case SRB_UNINITIALIZE_DEVICE:
        case SRB_SURPRISE_REMOVAL:
            break;
        default:
            status = STATUS_NOT_IMPLEMENTED;
            break;
    }
    srb->Status = status;
    StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
}

// Completes the read only if it was still queued. A request already taken by TakeRead is counted
// here but left to its taker, which prevents a second completion.
inline VOID Cancel(PHW_STREAM_REQUEST_BLOCK srb)
{
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        S().cancelCalls++;
        S().cancelIrql = KeGetCurrentIrql();
        S().cancelSawIrpCancel = srb->Irp != nullptr && srb->Irp->Cancel;
        for (auto it = S().pendingReads.begin(); it != S().pendingReads.end(); ++it) {
            if (*it == srb) {
                S().pendingReads.erase(it);
                found = true;
                break;
            }
        }
    }
    // Done after the lock is released, as the notification leaves this code while the mutex could
    // be needed again.
    if (found) CompleteStream(srb, STATUS_CANCELLED);
}

inline VOID Timeout(PHW_STREAM_REQUEST_BLOCK srb)
{
    bool complete = false;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        S().timeoutCalls++;
        S().timeoutIrql = KeGetCurrentIrql();
        if (S().timeoutAction == TimeoutAction::Reload) {
            // Without the reload the counter would stay expired. The request remains in the queue
            // and can time out again.
            srb->TimeoutCounter = srb->TimeoutOriginal;
        } else {
            for (auto it = S().pendingReads.begin(); it != S().pendingReads.end(); ++it) {
                if (*it == srb) {
                    S().pendingReads.erase(it);
                    // Set only when the read was found, so one that another path has already
                    // removed is not completed twice.
                    complete = true;
                    break;
                }
            }
        }
    }
    if (complete) CompleteStream(srb, STATUS_IO_TIMEOUT);
}

inline HW_INITIALIZATION_DATA InitData()
{
    HW_INITIALIZATION_DATA data{};
    data.HwInitializationDataSize = sizeof(HW_INITIALIZATION_DATA);
    data.HwReceivePacket = ReceiveDevice;
    data.HwCancelPacket = Cancel;
    data.HwRequestTimeoutHandler = Timeout;
    data.DeviceExtensionSize = kDeviceExtensionSize;
    data.PerRequestExtensionSize = kPerRequestExtensionSize;
    data.PerStreamExtensionSize = kPerStreamExtensionSize;
    // With this set, the stream class does not serialize calls into the minidriver, so callbacks
    // may overlap. That is why State carries a mutex.
    data.TurnOffSynchronization = TRUE;
    return data;
}

// Takes the oldest held read request off the queue.
inline PHW_STREAM_REQUEST_BLOCK TakeRead()
{
    std::lock_guard<std::mutex> lock(S().mutex);
    // Null tells the caller that no read is waiting. Otherwise the caller takes over the request
    // and has to complete it, since Cancel and Timeout no longer find it.
    if (S().pendingReads.empty()) return nullptr;
    PHW_STREAM_REQUEST_BLOCK srb = S().pendingReads.front();
    S().pendingReads.pop_front();
    return srb;
}

}  // namespace fake
