// The host: the part of the system Windows plays for the driver. It loads a
// driver (creates its driver object and calls its DriverEntry), plugs a
// device in (a USB port serving a device model, the stream class device
// above it, the device's driver key in the registry) and starts and stops it
// through the stream class stand-in. On a started device it is the capture
// client: the published stream information, data intersections, pins opened
// with a format (host/capture.h: states, the read queue, frames), typed device
// properties, power states and surprise removal. Nothing here reaches into
// the driver except through the stream class and PnP stand-ins.
//
// Every call is made at PASSIVE_LEVEL on the caller's thread. At device
// removal and at driver unload the pool's leak report runs.
//
// Start to finish:
//   std::unique_ptr<Driver> driver;    Driver::Load(DriverEntry, {}, &driver);
//   std::unique_ptr<CameraDevice> cam; CameraDevice::Plug(*driver, model, options, &cam);
//   cam->Start();                      // INITIALIZE, GET_STREAM_INFO, INITIALIZATION_COMPLETE
//   ... cam->Description(), cam->Intersect(...), cam->OpenPin(...) (capture.h) ...
//   cam->Stop();                       // SRB_UNINITIALIZE_DEVICE (pins closed first)
//   cam.reset();                       // unplug; "device removal" leak report
//   driver.reset();                    // DriverUnload; "driver unload" leak report
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "host/capture.h"
#include "platform/streamclass/streamclasshost.h"
#include "platform/usb/hostcontroller.h"

namespace host {

// The driver's entry point, as the system calls it.
using DriverEntryRoutine = NTSTATUS (*)(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// The pool tag of the driver's allocations; the device-removal leak report
// looks at these only (other components keep their own until they go).
constexpr ULONG kDriverPoolTag = 0x206D6457;  // 'Wdm '

struct DriverOptions {
    std::u16string name = u"\\Driver\\lumacap";
    std::u16string registryPath =
        u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\lumacap";
};

// A loaded driver. Unloading (destruction) calls DriverUnload if the driver
// set one, forgets its adapter registration, deletes the driver object and
// runs the "driver unload" leak report over every pool tag.
class Driver {
public:
    // Creates the driver object and calls `entry`; on failure nothing stays
    // loaded and the entry's status is returned.
    static NTSTATUS Load(DriverEntryRoutine entry, const DriverOptions& options,
                         std::unique_ptr<Driver>* driver);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    PDRIVER_OBJECT Object() const { return object_; }
    // Leak reports made at unload (blocks found); for tests.
    static size_t LastUnloadLeaks();

private:
    Driver() = default;
    PDRIVER_OBJECT object_ = nullptr;
    std::u16string registryPath_;
    int devices_ = 0;  // CameraDevices alive on this driver
    friend class CameraDevice;
};

struct DeviceOptions {
    // The device's software key as IoOpenDeviceRegistryKey(PLUGPLAY_REGKEY_DRIVER)
    // opens it: the first instance of the imaging class.
    std::u16string driverKeyPath =
        u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
        u"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000";
    usbsim::HostControllerOptions usb;
    // Called before each request the host makes of the driver (capture.h).
    MarkerHook markers;
};

// One device of a loaded driver on its own USB port. Destruction closes pins
// still open, stops the device if it is started (SRB_UNINITIALIZE_DEVICE),
// removes the stream class device, unplugs the port and, when it was the
// driver's last device, runs the "device removal" leak report over the
// driver's pool tag.
class CameraDevice {
public:
    // Plugs `model` (which must outlive the device) into a new port and builds
    // the device stack above it. Does not start the device.
    static NTSTATUS Plug(Driver& driver, usbsim::DeviceModel& model, const DeviceOptions& options,
                         std::unique_ptr<CameraDevice>* device);
    ~CameraDevice();
    CameraDevice(const CameraDevice&) = delete;
    CameraDevice& operator=(const CameraDevice&) = delete;

    // SRB_INITIALIZE_DEVICE, SRB_GET_STREAM_INFO, SRB_INITIALIZATION_COMPLETE,
    // up to the first failure; the published stream information is copied
    // into Description(). STATUS_INVALID_DEVICE_STATE when already started
    // or removed.
    NTSTATUS Start();
    // SRB_UNINITIALIZE_DEVICE (only if started), after closing open pins.
    NTSTATUS Stop();
    // The device drops off the bus: the port goes, then SRB_SURPRISE_REMOVAL
    // (once; a second call does nothing). Open pins stop sending reads; close
    // them afterwards as usual. A device that dropped off by itself (the
    // port no longer Connected(), e.g. an emulated removal) is handled the
    // same way: call this when the port is seen gone.
    NTSTATUS SurpriseRemove();
    bool Started() const { return started_; }
    bool Removed() const { return removed_; }

    // The stream information as published at the last SRB_GET_STREAM_INFO
    // (empty before Start).
    const DeviceDescription& Description() const { return description_; }
    // Sends SRB_GET_STREAM_INFO again (the driver rebuilds its ranges and
    // tables there) and copies the new description. References into the old
    // Description() are invalid afterwards.
    NTSTATUS RefreshStreamInfo();

    // SRB_GET_DATA_INTERSECTION for `stream` with the caller's range. The
    // size query (a zero-size format buffer) answers STATUS_BUFFER_OVERFLOW
    // and the size needed; Intersect makes the query and then the request
    // with a buffer of that size.
    PropertyResult IntersectionSize(ULONG stream, const DataRange& range);
    PropertyResult DataIntersection(ULONG stream, const DataRange& range, void* buffer,
                                    ULONG bufferSize);
    NTSTATUS Intersect(ULONG stream, const DataRange& range, VideoFormat* format);

    // SRB_OPEN_STREAM with `format`; on success *pin is the open pin (in
    // KSSTATE_STOP, with the device's master clock unless options say not).
    NTSTATUS OpenPin(ULONG stream, const VideoFormat& format, const PinOptions& options,
                     std::unique_ptr<Pin>* pin);

    // Device properties. Property is the raw form (identifier part and value
    // buffer apart). PropertyBuffer is the form of the video capture sets,
    // whose value buffer starts with the KSPROPERTY too: `buffer` (at least
    // 24 bytes) gets Set, Id and Flags written, its first `propertyLength`
    // bytes (all when 0) go as the identifier part and the whole of it as
    // the value buffer; on return it holds the value buffer as answered.
    PropertyResult Property(ULONG flags, const KSPROPERTY& property, ULONG propertyLength,
                            void* data, ULONG dataLength);
    PropertyResult PropertyBuffer(ULONG flags, const GUID& set, ULONG id,
                                  std::vector<uint8_t>& buffer, ULONG propertyLength = 0);

    // Typed properties; each returns the driver's status (and the stream
    // class's refusals: STATUS_NOT_FOUND for an unpublished or unsupported
    // item, and so on).
    PropertyResult GetVideoProcAmp(ULONG id, ControlValue* value);
    PropertyResult SetVideoProcAmp(ULONG id, LONG value, ULONG flags);
    PropertyResult GetCameraControl(ULONG id, ControlValue* value);
    PropertyResult SetCameraControl(ULONG id, LONG value, ULONG flags);
    PropertyResult GetCustomControl(ULONG id, ControlEntry* entry);
    PropertyResult SetCustomControl(ULONG id, const ControlEntry& entry);
    // A custom command: `buffer` as for PropertyBuffer (a size of 0 is made
    // 32, the least any command takes).
    PropertyResult CustomCommand(ULONG flags, ULONG id, std::vector<uint8_t>& buffer);
    // A property whose value size the driver tells (item published with a
    // larger MinData, or a variable answer): asks with an empty value buffer
    // first, then with the size answered. `buffer` as for PropertyBuffer,
    // resized to the answer.
    PropertyResult GetSized(const GUID& set, ULONG id, std::vector<uint8_t>& buffer,
                            ULONG propertyLength = 0);
    // VideoCompression (stream index 0).
    PropertyResult GetCompressionInfo(KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S* info);
    PropertyResult GetCompression(ULONG id,
                                  LONG* value);  // KEYFRAME_RATE, PFRAMES_PER_KEYFRAME, QUALITY
    PropertyResult SetQuality(LONG value);
    // VideoControl (stream index `stream`).
    PropertyResult GetVideoControlCaps(ULONG stream, ULONG* caps);
    PropertyResult GetVideoControlMode(ULONG stream, LONG* mode);
    PropertyResult SetVideoControlMode(ULONG stream, LONG mode);
    PropertyResult GetActualFrameRate(ULONG stream, ULONG rangeIndex, SIZE dimensions,
                                      KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S* rate);
    // The frame intervals offered at `dimensions` (KSMULTIPLE_ITEM answer).
    PropertyResult GetFrameRates(ULONG stream, ULONG rangeIndex, SIZE dimensions,
                                 std::vector<LONGLONG>* intervals);

    // A device set-power request (IRP_MN_SET_POWER, as the power manager
    // sends it down the whole stack), waited for; the driver's status.
    NTSTATUS SetPowerState(DEVICE_POWER_STATE state);
    // Device events of the published event sets (the still-button trigger).
    NTSTATUS EnableEvent(const GUID& set, ULONG id, platform::streamclass::EventPtr* entry);
    NTSTATUS DisableEvent(const platform::streamclass::EventPtr& entry);

    // The master clock the device's pins are given.
    platform::streamclass::MasterClock& Clock() { return clock_; }
    platform::streamclass::Device& StreamClass() { return *device_; }
    usbsim::HostController& Port() { return *port_; }
    void SetMarkerHook(MarkerHook hook);
    // Leak reports made at removal (blocks found); for tests.
    static size_t LastRemovalLeaks();

private:
    friend class Pin;
    CameraDevice() = default;
    void Mark(const Marker& marker) const;
    void CopyDescription();
    void Forget(Pin* pin);
    void CloseAllPins();

    Driver* driver_ = nullptr;
    std::unique_ptr<usbsim::HostController> port_;
    std::unique_ptr<platform::streamclass::Device> device_;
    platform::streamclass::MasterClock clock_;
    DeviceDescription description_;
    bool started_ = false;
    bool removed_ = false;
    mutable std::mutex markerMutex_;  // held while the marker hook runs
    mutable std::mutex mutex_;        // guards pins_ and markers_
    std::set<Pin*> pins_;
    MarkerHook markers_;
};

}  // namespace host
