// The capture client's records: what a device published at start (streams,
// data ranges, property and event sets), video formats, completed frames,
// request markers, and the open pin with its state changes, read queue and
// stream properties. The device-level calls (start, intersection, opening a
// pin, device properties, power, removal) are host::CameraDevice in host.h.
//
// How a client captures:
//
//   CameraDevice* camera = ...;                       // plugged and started
//   const DeviceDescription& d = camera->Description();
//   const DataRange& range = d.streams[0].ranges[i];  // a published range
//   VideoFormat format;
//   camera->Intersect(0, range, &format);             // or VideoFormat::FromRange
//   std::unique_ptr<Pin> pin;
//   camera->OpenPin(0, format, {}, &pin);             // SRB_OPEN_STREAM
//   pin->StartReads({.depth = 4});                    // reads wait until the pin leaves STOP
//   pin->SetState(KSSTATE_RUN);                       // STOP -> ACQUIRE -> PAUSE -> RUN
//   Frame frame;
//   while (pin->NextFrame(&frame, kTicksPerSecond) == STATUS_SUCCESS) {
//       ... frame.status, frame.data, frame.frameInfo.PictureNumber ...
//       pin->Recycle(std::move(frame));               // optional: reuse the buffer
//   }
//   pin->SetState(KSSTATE_STOP);                      // RUN -> PAUSE -> ACQUIRE -> STOP
//   pin->Close();                                     // SRB_CLOSE_STREAM (also on destruction)
//
// Threads: every call is made at PASSIVE_LEVEL on the caller's thread and may
// block until the driver completes the request. A pin runs one delivery
// thread of its own, which receives completed reads, hands them to the frame
// callback or the NextFrame queue and sends the next read. Calls on one pin
// are not meant to be made from several threads at once, except NextFrame /
// Recycle from one consumer thread while another thread changes states.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/streamclass/streamclasshost.h"

namespace host {

class CameraDevice;

// ---------------------------------------------------------------------------
// Markers: one call just before each request the client makes of the driver
// ---------------------------------------------------------------------------

enum class MarkerKind {
    Plug,                    // before the device is plugged in (CameraDevice::Plug)
    InitializeDevice,        // SRB_INITIALIZE_DEVICE
    GetStreamInfo,           // SRB_GET_STREAM_INFO
    InitializationComplete,  // SRB_INITIALIZATION_COMPLETE
    DataIntersection,        // SRB_GET_DATA_INTERSECTION (stream)
    OpenStream,              // SRB_OPEN_STREAM (stream, format)
    SetState,                // SRB_SET_STREAM_STATE (stream, state)
    CloseStream,             // SRB_CLOSE_STREAM (stream)
    DeviceProperty,          // SRB_GET/SET_DEVICE_PROPERTY (set, id, get)
    StreamProperty,          // SRB_GET/SET_STREAM_PROPERTY (stream, set, id, get)
    PowerState,              // a device set-power request (power)
    SurpriseRemoval,         // SRB_SURPRISE_REMOVAL
    UninitializeDevice,      // SRB_UNINITIALIZE_DEVICE
    Unplug,                  // before the device's port goes
    Frame,                   // a completed read handed to the client (stream, frame)
};

struct Marker {
    MarkerKind kind = MarkerKind::Plug;
    ULONG stream = 0;
    KSSTATE state = KSSTATE_STOP;  // SetState: the state asked for
    // OpenStream: the format's subtype name (SubtypeName), size and frame interval.
    std::string subtype;
    LONG width = 0;
    LONG height = 0;
    LONGLONG avgTimePerFrame = 0;
    GUID set{};
    ULONG id = 0;
    bool get = true;
    DEVICE_POWER_STATE power = PowerDeviceUnspecified;
    uint64_t frame = 0;  // Frame: the pin's Frame::sequence
};

// Called on the thread making the request, before it is made (Frame: on the
// thread the frame is handed to, before the callback runs or NextFrame
// returns; frames taken after the pin's close are not marked). It must not
// call back into the device or pin.
using MarkerHook = std::function<void(const Marker&)>;

// The marker as one trace line: "# SRB_INITIALIZE_DEVICE",
// "# SRB_OPEN_STREAM I420 640x480 333333", "# KSSTATE_RUN", "# FRAME 12",
// "# PLUG", "# UNPLUG", "# SRB_CLOSE_STREAM", ... (no newline).
std::string MarkerText(const Marker& marker);

// ---------------------------------------------------------------------------
// Formats and data ranges
// ---------------------------------------------------------------------------

// "RGB24", "I420", "YUY2" for the camera's subtypes, else the GUID as
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string SubtypeName(const GUID& subtype);
std::string GuidText(const GUID& guid);

// One published data range, copied (FormatSize bytes) at start.
struct DataRange {
    std::vector<uint8_t> bytes;

    const KSDATARANGE& Range() const { return *reinterpret_cast<const KSDATARANGE*>(bytes.data()); }
    // The range as a video range, or nullptr when it is shorter than one or
    // its specifier is not KSDATAFORMAT_SPECIFIER_VIDEOINFO.
    const KS_DATARANGE_VIDEO* Video() const;
    std::string Subtype() const { return SubtypeName(Range().SubFormat); }
};

// A KS_DATAFORMAT_VIDEOINFOHEADER (plus the bitmap header's extra bytes when
// biSize is above 40), as opened or returned by an intersection.
class VideoFormat {
public:
    VideoFormat() = default;
    // From the bytes of a format (FormatSize of them); false when they do not
    // hold a whole video-info format.
    static bool FromBytes(const void* bytes, size_t size, VideoFormat* format);
    // The format a client builds from a video range without asking the
    // driver: the range's KSDATAFORMAT with FormatSize 112 + biSize, then the
    // range's video info header; avgTimePerFrame replaces the range's when
    // non-zero.
    static VideoFormat FromRange(const KS_DATARANGE_VIDEO& range, LONGLONG avgTimePerFrame = 0);

    bool Empty() const { return bytes_.empty(); }
    const KSDATAFORMAT* Format() const
    {
        return reinterpret_cast<const KSDATAFORMAT*>(bytes_.data());
    }
    const KS_VIDEOINFOHEADER& VideoInfo() const;
    KS_VIDEOINFOHEADER& MutableVideoInfo();
    const std::vector<uint8_t>& Bytes() const { return bytes_; }

    std::string Subtype() const { return SubtypeName(Format()->SubFormat); }
    LONG Width() const { return VideoInfo().bmiHeader.biWidth; }
    LONG Height() const { return VideoInfo().bmiHeader.biHeight; }
    ULONG ImageSize() const { return VideoInfo().bmiHeader.biSizeImage; }
    LONGLONG AvgTimePerFrame() const { return VideoInfo().AvgTimePerFrame; }

private:
    std::vector<uint8_t> bytes_;
};

// ---------------------------------------------------------------------------
// What the device published (SRB_GET_STREAM_INFO), copied at start
// ---------------------------------------------------------------------------

// One members list of a property's value description (stepped ranges, a
// default value ...), with its member bytes.
struct PropertyMembers {
    KSPROPERTY_MEMBERSHEADER header{};
    std::vector<uint8_t> members;  // MembersSize x MembersCount bytes
};

struct PropertyItemDescription {
    ULONG id = 0;
    bool get = false;
    bool set = false;
    ULONG minProperty = 0;
    ULONG minData = 0;
    ULONG serializedSize = 0;
    std::vector<PropertyMembers> values;

    // The first stepped range, and the default value, of a VT_I4 item.
    std::optional<KSPROPERTY_STEPPING_LONG> Stepping() const;
    std::optional<LONG> Default() const;
};

struct PropertySetDescription {
    GUID set{};
    std::vector<PropertyItemDescription> items;
    const PropertyItemDescription* Find(ULONG id) const;
};

struct EventSetDescription {
    GUID set{};
    std::vector<KSEVENT_ITEM> items;  // handlers cleared
};

struct StreamDescription {
    ULONG number = 0;
    ULONG possibleInstances = 0;
    KSPIN_DATAFLOW dataFlow = KSPIN_DATAFLOW_OUT;
    bool dataAccessible = false;
    GUID category{};
    GUID name{};
    std::vector<KSPIN_MEDIUM> mediums;
    std::vector<DataRange> ranges;  // published order
    std::vector<PropertySetDescription> properties;
    std::vector<EventSetDescription> events;
    bool bridgeStream = false;

    // The video ranges, in published order (ranges that are not video ranges
    // are left out).
    std::vector<const KS_DATARANGE_VIDEO*> VideoRanges() const;
};

struct DeviceDescription {
    std::vector<GUID> categories;  // topology categories
    std::vector<PropertySetDescription> properties;
    std::vector<EventSetDescription> events;
    std::vector<StreamDescription> streams;

    const PropertySetDescription* FindProperties(const GUID& set) const;
};

// ---------------------------------------------------------------------------
// Property values
// ---------------------------------------------------------------------------

// Outcome of a property request: the driver's status and ActualBytesTransferred.
using PropertyResult = platform::streamclass::PropertyResult;

// VideoProcAmp and CameraControl values (KSPROPERTY_VIDEOPROCAMP_S and
// KSPROPERTY_CAMERACONTROL_S share the layout).
struct ControlValue {
    LONG value = 0;
    ULONG flags = 0;
    ULONG capabilities = 0;
};

// A custom control entry: Enable, AutoFg, AutoCb, MinVal, MaxVal, SDelta,
// Defaul, CurVal.
struct ControlEntry {
    LONG values[8] = {};
    LONG& Enable() { return values[0]; }
    LONG& Flags() { return values[1]; }
    LONG& Current() { return values[7]; }
};

// The custom property sets.
inline constexpr GUID kCustomControlSet =
    LC_GUID(0xA7974C56, 0xA77E, 0x4B90, 0x8C, 0xBF, 0x1C, 0x71, 0xEC, 0x30, 0x10, 0x00);
inline constexpr GUID kCustomCommandSet =
    LC_GUID(0xEB9639A2, 0x9773, 0x4AF4, 0xAF, 0x2B, 0x30, 0x32, 0xDC, 0x22, 0x10, 0x00);

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------

struct Frame {
    NTSTATUS status = STATUS_PENDING;  // the read request's status
    ULONG stream = 0;
    uint64_t sequence = 0;      // completed reads handed out by this pin, from 0
    KSSTREAM_HEADER header{};   // as completed; Data is cleared
    bool hasFrameInfo = false;  // the stream declares a KS_FRAME_INFO per header
    KS_FRAME_INFO frameInfo{};
    std::vector<uint8_t> data;  // DataUsed bytes (at most the read's extent)

    LONGLONG PictureNumber() const { return frameInfo.PictureNumber; }
    LONGLONG DropCount() const { return frameInfo.DropCount; }
    LONGLONG PresentationTime() const { return header.PresentationTime.Time; }
    bool TimeValid() const
    {
        return (header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID) != 0;
    }
};

// Called on the pin's delivery thread (PASSIVE_LEVEL) for each completed
// read, in completion order. It may call Recycle but no other pin call.
using FrameCallback = std::function<void(Frame& frame)>;

struct ReadQueueOptions {
    // Reads kept outstanding. 0: the allocator framing's Frames, or 4 when
    // the stream does not answer it.
    ULONG depth = 0;
    // Bytes per read. 0: biSizeImage of the open format.
    ULONG bufferSize = 0;
    // Completed frames waiting for NextFrame beyond which reads are held
    // back until the consumer takes some (0: no limit). The driver then has
    // fewer reads and counts the frames it cannot deliver as dropped, as with
    // any client that falls behind; memory stays bounded.
    ULONG maxWaiting = 32;
};

struct PinOptions {
    // Give the pin the device's master clock (SRB_INDICATE_MASTER_CLOCK)
    // right after the open, as a graph with a clock does.
    bool masterClock = true;
};

// ---------------------------------------------------------------------------
// An open pin (stream)
// ---------------------------------------------------------------------------

class Pin {
public:
    // Closes the pin if it is still open.
    ~Pin();
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

    ULONG Number() const { return number_; }
    const VideoFormat& Format() const { return format_; }
    bool Open() const;
    // The state the pin last reached (a transition that failed is not reached).
    KSSTATE State() const;

    // Walks to `target` one state at a time (STOP, ACQUIRE, PAUSE, RUN, and
    // back the same way), one SRB_SET_STREAM_STATE per step. Returns the
    // first failing step's status (the pin stays in the state before it), or
    // STATUS_SUCCESS.
    NTSTATUS SetState(KSSTATE target);
    // SRB_GET_STREAM_STATE: the driver's view (STATUS_NO_DATA_DETECTED in PAUSE).
    NTSTATUS GetState(KSSTATE* state);
    // SRB_INDICATE_MASTER_CLOCK with `clock` (nullptr detaches).
    NTSTATUS SetMasterClock(platform::streamclass::MasterClock* clock);

    // The read queue. StartReads makes `depth` reads of `bufferSize` bytes;
    // they are sent whenever the pin is out of KSSTATE_STOP (a read sent in
    // STOP would come back at once, empty) and each completed read is sent
    // again, on a buffer of its own, as soon as its frame is queued for the
    // client (while fewer than maxWaiting frames wait). A read that fails with a status
    // other than STATUS_CANCELLED is handed out and not sent again, so a
    // driver refusing reads does not make the queue spin. After a surprise
    // removal nothing is sent again. STATUS_INVALID_DEVICE_STATE if the
    // queue runs already or the pin is closed; STATUS_INVALID_PARAMETER for
    // a zero buffer size.
    NTSTATUS StartReads(const ReadQueueOptions& options = {});
    // Stops sending, cancels every outstanding read (HwCancelPacket) and
    // waits for them to come back (handed out as usual). Frames not yet
    // taken stay available to NextFrame.
    void StopReads();
    // Reads sent and not yet completed.
    size_t ReadsOutstanding() const;

    // Next completed read, waiting at most `timeout` of platform-clock time
    // (platform::clock::kForever: no limit). STATUS_SUCCESS with *frame
    // filled; STATUS_TIMEOUT; STATUS_NO_MORE_ENTRIES when no read is
    // outstanding or waiting to be sent and none is queued for taking (the
    // queue is stopped, every read failed, or the device is gone). Not
    // available while a frame callback is set (STATUS_INVALID_DEVICE_STATE).
    NTSTATUS NextFrame(Frame* frame, platform::clock::Ticks timeout);
    // The callback form: completed reads go to `callback` on the delivery
    // thread instead of the NextFrame queue; nullptr returns to the queue.
    void SetFrameCallback(FrameCallback callback);
    // Gives a taken frame's buffer back for the next read (optional).
    void Recycle(Frame&& frame);
    // Completed reads handed out so far.
    uint64_t FramesDelivered() const;

    // A stream property request (validated against the stream's published
    // sets by the stream class): `property` is the identifier part, `data`
    // the value buffer.
    PropertyResult Property(ULONG flags, const KSPROPERTY& property, ULONG propertyLength,
                            void* data, ULONG dataLength);
    // KSPROPERTY_CONNECTION_ALLOCATORFRAMING.
    PropertyResult AllocatorFraming(KSALLOCATOR_FRAMING* framing);
    // KSPROPERTY_DROPPEDFRAMES_CURRENT.
    PropertyResult DroppedFrames(KSPROPERTY_DROPPEDFRAMES_CURRENT_S* dropped);

    // Walks to KSSTATE_STOP, stops the read queue (cancels what is still
    // outstanding and waits for it), lets the frame callback take what has
    // completed, and sends SRB_CLOSE_STREAM. Returns its status;
    // STATUS_INVALID_DEVICE_STATE if already closed. Afterwards no callback
    // runs and no marker is made; frames not yet taken stay for NextFrame.
    // Not from the frame callback.
    NTSTATUS Close();

    // The stand-in's stream, for tests that need a raw request.
    platform::streamclass::Stream& StreamClass() { return *stream_; }

private:
    friend class CameraDevice;
    struct Slot;
    struct CompletionSink;
    Pin(CameraDevice* device, ULONG number, VideoFormat format,
        std::unique_ptr<platform::streamclass::Stream> stream);

    void Mark(const Marker& marker) const;
    void Send(Slot* slot);
    void Completed(Slot* slot);
    void DeliveryLoop();
    Frame TakeFrame(Slot* slot);      // under mutex_
    void DeviceGone();                // surprise removal: nothing is sent again
    NTSTATUS WalkTo(KSSTATE target);  // under closeMutex_
    void StopReadsLocked();           // under closeMutex_
    bool MayResend() const;           // under mutex_
    bool NothingMoreLocked() const;   // under mutex_

    CameraDevice* device_;
    ULONG number_;
    VideoFormat format_;
    std::unique_ptr<platform::streamclass::Stream> stream_;

    std::mutex closeMutex_;     // serialises SetState, Close and StopReads
    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable cv_;
    bool open_ = true;
    bool removed_ = false;
    KSSTATE state_ = KSSTATE_STOP;      // reached
    KSSTATE sendState_ = KSSTATE_STOP;  // reads are sent while this is not STOP
    bool queueRunning_ = false;
    ULONG bufferSize_ = 0;
    ULONG maxWaiting_ = 0;
    bool stopThread_ = false;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<Slot*> parked_;                // not outstanding, waiting to be sent
    std::deque<Slot*> completed_;              // completed, not yet handed out
    std::deque<Frame> ready_;                  // handed out to the NextFrame queue
    std::vector<std::vector<uint8_t>> spare_;  // recycled buffers
    size_t outstanding_ = 0;
    size_t sending_ = 0;  // reads being handed to the driver by the delivery thread
    size_t marking_ = 0;  // NextFrame callers inside the marker hook
    uint64_t delivered_ = 0;
    FrameCallback callback_;
    bool inCallback_ = false;
    std::thread thread_;
    std::thread::id threadId_;
    // What read completions call into; outlives the pin while a driver
    // still holds one of its reads.
    std::shared_ptr<CompletionSink> sink_;
};

}  // namespace host
