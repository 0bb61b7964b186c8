// The host side of the stream class stand-in: what the system's kernel
// streaming clients and PnP manager do with a registered minidriver. The
// host creates a device above a lower device object, sends it device
// requests and stream requests, asks it for properties, events and data
// intersections, cancels requests and waits for their completion.
//
// Contexts: device requests and property requests are delivered at
// PASSIVE_LEVEL on the calling thread; HwCancelPacket and
// HwRequestTimeoutHandler are called at DISPATCH_LEVEL. The stand-in does not
// serialise requests (minidrivers of this system register with
// TurnOffSynchronization); completions may arrive on any thread.
//
// Behaviours chosen for the stand-in are listed in platform/streamclass/README.md.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/mutex.h"

#include "platform/streamclass/streamclass.h"

namespace platform::streamclass {

class Device;
class Stream;

// The HW_INITIALIZATION_DATA registered for `driver`, or nullptr.
const HW_INITIALIZATION_DATA* RegisteredAdapter(PDRIVER_OBJECT driver);
// Forgets the registration (driver unload).
void ForgetAdapter(PDRIVER_OBJECT driver);

// ---------------------------------------------------------------------------
// One request block with its extension, IRP and buffers, and its completion.
// ---------------------------------------------------------------------------
class Request {
public:
    enum class Kind { Device, StreamData, StreamControl };

    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    Kind kind() const { return kind_; }
    HW_STREAM_REQUEST_BLOCK* Srb() { return &srb_; }
    const HW_STREAM_REQUEST_BLOCK* Srb() const { return &srb_; }

    // Data requests: the stream header and the media-specific bytes after it
    // (the KS_FRAME_INFO of a capture pin; nullptr when the stream declares
    // fewer than sizeof(KS_FRAME_INFO) media-specific bytes).
    KSSTREAM_HEADER* Header();
    KS_FRAME_INFO* FrameInfo();

    // Called once, on the completing thread (possibly at DISPATCH_LEVEL), right
    // after the request is marked complete. Set it before sending.
    void SetCompletionCallback(std::function<void(Request&)> callback);

    bool Completed() const;
    // Blocks until the minidriver completes the request; returns its status.
    NTSTATUS Wait();
    // As Wait, bounded by real time (a safety net for tests); false if the
    // request is still outstanding afterwards.
    bool WaitFor(std::chrono::milliseconds realTimeout);
    NTSTATUS Status() const { return srb_.Status; }

private:
    friend class Device;
    friend class Stream;
    friend struct Registry;
    Request(Kind kind, Device* device, Stream* stream, SRB_COMMAND command);

    void MarkComplete();  // under no stand-in lock

    Kind kind_;
    Device* device_;
    Stream* stream_;
    HW_STREAM_REQUEST_BLOCK srb_{};
    std::vector<uint64_t> extension_;      // SRBExtension, 8-byte aligned
    std::vector<uint64_t> headerStorage_;  // KSSTREAM_HEADER + media specific
    PIRP irp_ = nullptr;
    bool ownsIrp_ = false;
    std::function<void(Request&)> callback_;

    mutable platform::Mutex mutex_;
    std::condition_variable done_;
    bool completed_ LC_GUARDED_BY(mutex_) = false;
    bool delivered_ = false;  // guarded by the device's request lock
};

using RequestPtr = std::shared_ptr<Request>;

// ---------------------------------------------------------------------------
// A master clock a client hands to a stream (SRB_INDICATE_MASTER_CLOCK).
// ---------------------------------------------------------------------------
class MasterClock {
public:
    // Runs from 0 at creation with the platform clock.
    MasterClock();
    ~MasterClock();
    MasterClock(const MasterClock&) = delete;
    MasterClock& operator=(const MasterClock&) = delete;

    HANDLE Handle() const { return const_cast<MasterClock*>(this); }
    // Stream time in 100 ns units.
    LONGLONG StreamTime() const;
    // Pins the stream time to `time` (it no longer follows the platform clock);
    // tests use it to make time stand still or go backwards.
    void SetManualTime(LONGLONG time);
    uint64_t QueryCount() const;

private:
    friend struct Registry;
    mutable platform::Mutex mutex_;
    ULONGLONG start_;
    bool manual_ LC_GUARDED_BY(mutex_) = false;
    LONGLONG manualTime_ LC_GUARDED_BY(mutex_) = 0;
    mutable uint64_t queries_ LC_GUARDED_BY(mutex_) = 0;
};

// ---------------------------------------------------------------------------
// An enabled event entry (device or stream event).
// ---------------------------------------------------------------------------
class EventEntry {
public:
    const GUID& Set() const { return set_; }
    ULONG Id() const { return id_; }
    // Times the minidriver signalled this entry.
    uint64_t SignalCount() const;
    // Waits until SignalCount() exceeds `seen`; false after `realTimeout`.
    bool WaitForSignal(uint64_t seen, std::chrono::milliseconds realTimeout) const;

private:
    friend class Device;
    friend class Stream;
    friend struct Registry;
    void Signal();

    GUID set_{};
    ULONG id_ = 0;
    ULONG setIndex_ = 0;
    std::vector<uint64_t> entryStorage_;  // KSEVENT_ENTRY + ExtraEntryData
    KSEVENTDATA data_{};
    bool deleted_ = false;  // the minidriver sent DeleteDeviceEvent / DeleteStreamEvent
    mutable platform::Mutex mutex_;
    mutable std::condition_variable cv_;
    uint64_t signals_ LC_GUARDED_BY(mutex_) = 0;

public:
    PKSEVENT_ENTRY Entry() { return reinterpret_cast<PKSEVENT_ENTRY>(entryStorage_.data()); }
    bool Deleted() const;
};

using EventPtr = std::shared_ptr<EventEntry>;

// The enabled events of a device or of a stream, with the lock that guards
// the list (not the entries: each has its own).
struct EventList {
    platform::Mutex mutex;
    std::vector<EventPtr> entries LC_GUARDED_BY(mutex);
};

// Outcome of a property request: the status and ActualBytesTransferred.
struct PropertyResult {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG bytesReturned = 0;
};

// ---------------------------------------------------------------------------
// An open stream of a device.
// ---------------------------------------------------------------------------
class Stream {
public:
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    HW_STREAM_OBJECT* Object() { return &object_; }
    ULONG Number() const { return object_.StreamNumber; }
    Device& device() { return *device_; }
    const KSDATAFORMAT* OpenFormat() const;

    // A data request (SRB_READ_DATA by default) with one stream header of
    // Size sizeof(KSSTREAM_HEADER) + StreamHeaderMediaSpecific; the frame
    // information (if any) gets ExtendedHeaderSize = sizeof(KS_FRAME_INFO).
    RequestPtr NewDataRequest(SRB_COMMAND command = SRB_READ_DATA);
    RequestPtr NewControlRequest(SRB_COMMAND command);
    // Delivers through the stream object's ReceiveDataPacket / ReceiveControlPacket.
    void SendData(const RequestPtr& request);
    void SendControl(const RequestPtr& request);

    // A read of `extent` bytes into `buffer`, sent; complete it with Wait().
    RequestPtr Read(void* buffer, ULONG extent);

    // Synchronous control requests.
    NTSTATUS SetState(KSSTATE state);
    NTSTATUS GetState(KSSTATE* state);
    NTSTATUS IndicateMasterClock(HANDLE clock);

    // A stream property request validated against the stream's published
    // property sets (see Device::DeviceProperty).
    PropertyResult Property(ULONG flags, const KSPROPERTY* property, ULONG propertyLength,
                            void* data, ULONG dataLength);

    // Stream events of the stream's StreamEventsArray, through HwEventRoutine.
    NTSTATUS EnableEvent(const GUID& set, ULONG id, EventPtr* entry);
    NTSTATUS DisableEvent(const EventPtr& entry);

    // Notification counts (ReadyForNextStreamDataRequest / ...ControlRequest).
    uint64_t ReadyForNextDataCount() const { return readyData_.load(); }
    uint64_t ReadyForNextControlCount() const { return readyControl_.load(); }

private:
    friend class Device;
    friend struct Registry;
    Stream(Device* device, ULONG number, const KSDATAFORMAT* format);

    Device* device_;
    HW_STREAM_OBJECT object_{};
    std::vector<uint64_t> extension_;  // HwStreamExtension
    std::vector<uint64_t> format_;     // copy of the open format, kept while open
    bool open_ = false;
    std::atomic<uint64_t> readyData_{0};
    std::atomic<uint64_t> readyControl_{0};
    EventList events_;
};

// ---------------------------------------------------------------------------
// A device of a registered adapter: the class's functional device object on
// top of a lower device object, and the minidriver's device extension.
// ---------------------------------------------------------------------------
class Device {
public:
    // Creates the functional device object for `driver` (which must have
    // registered an adapter), attaches it above `lowerDevice` and allocates
    // the zeroed device extension of DeviceExtensionSize bytes. Starts the
    // per-second time-out tick. STATUS_INVALID_DEVICE_REQUEST without a
    // registration. PASSIVE_LEVEL.
    static NTSTATUS Create(PDRIVER_OBJECT driver, PDEVICE_OBJECT lowerDevice,
                           std::unique_ptr<Device>* device);
    // Stops the tick, detaches and deletes the device object and frees the
    // extension. Requests still outstanding are a verifier failure
    // ("srb-outstanding-at-removal"). Close streams and uninitialise first.
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    PDEVICE_OBJECT ClassDeviceObject() const { return fdo_; }
    PDEVICE_OBJECT LowerDeviceObject() const { return lower_; }
    PVOID HwDeviceExtension() const { return extension_; }
    const HW_INITIALIZATION_DATA& Registration() const { return init_; }
    PORT_CONFIGURATION_INFORMATION& ConfigInfo() { return config_; }

    // Access ranges handed to SRB_INITIALIZE_DEVICE (none by default).
    void SetAccessRanges(std::vector<ACCESS_RANGE> ranges);

    // A device request with a zeroed SRB (Status preset to STATUS_PENDING),
    // a zeroed SRBExtension of PerRequestExtensionSize bytes and an IRP.
    RequestPtr NewDeviceRequest(SRB_COMMAND command);
    // Delivers it through HwReceivePacket on the calling thread (PASSIVE_LEVEL).
    void Send(const RequestPtr& request);
    // Send and Wait.
    NTSTATUS Call(const RequestPtr& request);

    // The start sequence, one request each; each returns the request's status.
    NTSTATUS Initialize();              // SRB_INITIALIZE_DEVICE with ConfigInfo()
    NTSTATUS GetStreamInfo();           // SRB_GET_STREAM_INFO into StreamDescriptorSize bytes
    NTSTATUS InitializationComplete();  // SRB_INITIALIZATION_COMPLETE
    NTSTATUS Start();                   // the three above, up to the first failure
    NTSTATUS Uninitialize();            // SRB_UNINITIALIZE_DEVICE
    // SRB_INITIALIZE_DEVICE succeeded and no SRB_UNINITIALIZE_DEVICE was sent since.
    bool Initialized() const { return initialized_; }
    NTSTATUS ChangePowerState(DEVICE_POWER_STATE state);
    NTSTATUS SurpriseRemoval();
    NTSTATUS NotifyIdleState(BOOLEAN idle);

    // The stream description returned by the last successful GetStreamInfo,
    // or nullptr; StreamInformation(n) is nullptr for n >= NumberOfStreams.
    const HW_STREAM_HEADER* StreamHeader() const;
    const HW_STREAM_INFORMATION* StreamInformation(ULONG stream) const;

    // SRB_OPEN_STREAM with a copy of `format` (FormatSize bytes, kept while
    // the stream is open). On success *stream receives the open stream.
    NTSTATUS OpenStream(ULONG number, const KSDATAFORMAT* format, std::unique_ptr<Stream>* stream);
    // SRB_CLOSE_STREAM. Requests of the stream still outstanding afterwards
    // are a verifier failure ("srb-outstanding-at-close").
    NTSTATUS CloseStream(Stream& stream);

    // SRB_GET_DATA_INTERSECTION for `stream` with the caller's range.
    PropertyResult DataIntersection(ULONG stream, const KSDATARANGE* range, void* formatBuffer,
                                    ULONG formatBufferSize);

    // A device property request (flags KSPROPERTY_TYPE_GET or _SET), checked
    // against the published DevicePropertiesArray before the minidriver sees
    // it; `property` is the identifier part (propertyLength bytes, at least a
    // KSPROPERTY), `data` the value buffer. See README.md for the refusals.
    PropertyResult DeviceProperty(ULONG flags, const KSPROPERTY* property, ULONG propertyLength,
                                  void* data, ULONG dataLength);

    // Device events of the published DeviceEventsArray, through DeviceEventRoutine.
    NTSTATUS EnableEvent(const GUID& set, ULONG id, EventPtr* entry);
    NTSTATUS DisableEvent(const EventPtr& entry);

    // Calls HwCancelPacket for an outstanding request at DISPATCH_LEVEL (its
    // IRP's Cancel flag set first). False if the request is not outstanding.
    bool Cancel(const RequestPtr& request);

    // Requests sent and not yet completed.
    size_t OutstandingCount() const;
    // Notification counts.
    uint64_t ReadyForNextDeviceRequestCount() const { return readyDevice_.load(); }
    // Times HwRequestTimeoutHandler was called.
    uint64_t TimeoutHandlerCalls() const { return timeoutCalls_.load(); }
    // Time-out ticks run so far (one per platform-clock second).
    uint64_t TicksRun() const { return ticks_.load(); }

private:
    friend class Stream;
    friend class Request;
    friend struct Registry;
    Device() = default;

    void Deliver(const RequestPtr& request);
    void Retire(Request* request);  // completion: remove from the outstanding table
    RequestPtr NewRequest(Request::Kind kind, Stream* stream, SRB_COMMAND command,
                          bool allocateIrp = true);
    PropertyResult PropertyRequest(Stream* stream, ULONG flags, const KSPROPERTY* property,
                                   ULONG propertyLength, void* data, ULONG dataLength);
    NTSTATUS EnableEventIn(Stream* stream, const GUID& set, ULONG id, EventPtr* entry);
    NTSTATUS DisableEventIn(Stream* stream, const EventPtr& entry);
    void TickLoop(platform::clock::Ticks firstTick);
    void Tick();
    NTSTATUS DispatchPnp(PIRP irp);
    NTSTATUS DispatchSetPower(PIRP irp);
    friend NTSTATUS ClassPnpDispatch(PDEVICE_OBJECT deviceObject, PIRP irp);
    friend NTSTATUS ClassPowerDispatch(PDEVICE_OBJECT deviceObject, PIRP irp);

    HW_INITIALIZATION_DATA init_{};
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    PVOID extension_ = nullptr;
    PORT_CONFIGURATION_INFORMATION config_{};
    std::vector<ACCESS_RANGE> accessRanges_;
    std::vector<uint64_t> descriptor_;  // stream description buffer (+ guard)
    ULONG descriptorSize_ = 0;
    bool haveStreamInfo_ = false;
    bool initialized_ = false;

    mutable platform::Mutex requestMutex_;  // also guards Request::delivered_
    std::map<HW_STREAM_REQUEST_BLOCK*, RequestPtr> outstanding_ LC_GUARDED_BY(requestMutex_);

    EventList events_;

    std::atomic<uint64_t> readyDevice_{0};
    std::atomic<uint64_t> timeoutCalls_{0};
    std::atomic<uint64_t> ticks_{0};

    platform::Mutex tickMutex_;
    std::condition_variable tickCv_;
    bool tickStop_ LC_GUARDED_BY(tickMutex_) = false;
    std::thread ticker_;
};

}  // namespace platform::streamclass
