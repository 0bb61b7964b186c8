// The host: the part of the system Windows plays for the driver. It loads a
// driver (creates its driver object and calls its DriverEntry), plugs a
// device in (a USB port serving a device model, the stream class device
// above it, the device's driver key in the registry) and starts and stops it
// through the stream class stand-in. The capture API (data ranges, pins,
// states, frames, typed properties) builds on CameraDevice::StreamClass().
//
// Every call is made at PASSIVE_LEVEL on the caller's thread. At device
// removal and at driver unload the pool's leak report runs.
#pragma once

#include <memory>
#include <string>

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
    std::u16string registryPath = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\lumacap";
};

// A loaded driver. Unloading (destruction) calls DriverUnload if the driver
// set one, forgets its adapter registration, deletes the driver object and
// runs the "driver unload" leak report over every pool tag.
class Driver {
public:
    // Creates the driver object and calls `entry`; on failure nothing stays
    // loaded and the entry's status is returned.
    static NTSTATUS Load(DriverEntryRoutine entry, const DriverOptions& options, std::unique_ptr<Driver>* driver);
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
};

// One device of a loaded driver on its own USB port. Destruction stops the
// device if it is started (SRB_UNINITIALIZE_DEVICE), removes the stream class
// device, unplugs the port and, when it was the driver's last device, runs the
// "device removal" leak report over the driver's pool tag.
class CameraDevice {
public:
    // Plugs `model` (which must outlive the device) into a new port and builds
    // the device stack above it. Does not start the device.
    static NTSTATUS Plug(Driver& driver, usbsim::DeviceModel& model, const DeviceOptions& options,
                         std::unique_ptr<CameraDevice>* device);
    ~CameraDevice();
    CameraDevice(const CameraDevice&) = delete;
    CameraDevice& operator=(const CameraDevice&) = delete;

    // SRB_INITIALIZE_DEVICE, SRB_GET_STREAM_INFO, SRB_INITIALIZATION_COMPLETE.
    NTSTATUS Start();
    // SRB_UNINITIALIZE_DEVICE (only if started).
    NTSTATUS Stop();
    // The device drops off the bus: SRB_SURPRISE_REMOVAL, then the port goes.
    NTSTATUS SurpriseRemove();
    bool Started() const { return started_; }

    platform::streamclass::Device& StreamClass() { return *device_; }
    usbsim::HostController& Port() { return *port_; }
    // Leak reports made at removal (blocks found); for tests.
    static size_t LastRemovalLeaks();

private:
    CameraDevice() = default;
    Driver* driver_ = nullptr;
    std::unique_ptr<usbsim::HostController> port_;
    std::unique_ptr<platform::streamclass::Device> device_;
    bool started_ = false;
};

}  // namespace host
