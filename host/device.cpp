// Plugging, starting, stopping and removing a device: the PnP manager's part.
#include <atomic>

#include "host/host.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "platform/registry/registry.h"

namespace host {
namespace {
std::atomic<size_t> g_removalLeaks{0};
}  // namespace

NTSTATUS CameraDevice::Plug(Driver& driver, usbsim::DeviceModel& model, const DeviceOptions& options,
                            std::unique_ptr<CameraDevice>* device)
{
    platform::verifier::RequirePassive("host::CameraDevice::Plug");
    if (device == nullptr) return STATUS_INVALID_PARAMETER;
    std::unique_ptr<CameraDevice> d(new CameraDevice());
    d->driver_ = &driver;
    d->port_ = std::make_unique<usbsim::HostController>(model, options.usb);
    PDEVICE_OBJECT pdo = d->port_->LowerDevice();
    // The driver opens its key through the physical device object; the class
    // device object gets the same key.
    platform::registry::SetDeviceKey(pdo, options.driverKeyPath);
    NTSTATUS status = platform::streamclass::Device::Create(driver.Object(), pdo, &d->device_);
    if (!NT_SUCCESS(status)) {
        platform::registry::SetDeviceKey(pdo, u"");
        return status;
    }
    platform::registry::SetDeviceKey(d->device_->ClassDeviceObject(), options.driverKeyPath);
    driver.devices_++;
    *device = std::move(d);
    return STATUS_SUCCESS;
}

CameraDevice::~CameraDevice()
{
    if (device_ != nullptr) {
        if (started_) Stop();
        platform::registry::SetDeviceKey(device_->ClassDeviceObject(), u"");
        device_.reset();
        driver_->devices_--;
    }
    if (port_ != nullptr) {
        platform::registry::SetDeviceKey(port_->LowerDevice(), u"");
        port_.reset();
    }
    if (driver_ != nullptr && driver_->devices_ == 0) {
        g_removalLeaks = platform::pool::ReportLeaks("device removal", kDriverPoolTag);
    }
}

NTSTATUS CameraDevice::Start()
{
    NTSTATUS status = device_->Start();
    // Once SRB_INITIALIZE_DEVICE has succeeded the device needs
    // SRB_UNINITIALIZE_DEVICE to stop, even if a later step failed.
    started_ = device_->Initialized();
    return status;
}

NTSTATUS CameraDevice::Stop()
{
    if (!started_) return STATUS_SUCCESS;
    started_ = false;
    return device_->Uninitialize();
}

NTSTATUS CameraDevice::SurpriseRemove()
{
    port_->Remove();
    return device_->SurpriseRemoval();
}

size_t CameraDevice::LastRemovalLeaks() { return g_removalLeaks.load(); }

}  // namespace host
