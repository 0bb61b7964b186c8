// Loading and unloading a driver: the I/O manager's part.
#include <atomic>

#include "host/host.h"
#include "platform/kernel/io.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"

namespace host {
namespace {
// Result of the latest unload report, kept outside Driver because the destructor writes it; shared
// by every driver loaded in the process.
std::atomic<size_t> g_unloadLeaks{0};
}  // namespace

NTSTATUS Driver::Load(DriverEntryRoutine entry, const DriverOptions& options,
                      std::unique_ptr<Driver>* driver)
{
    platform::verifier::RequirePassive("host::Driver::Load");
    if (entry == nullptr || driver == nullptr) return STATUS_INVALID_PARAMETER;
    std::unique_ptr<Driver> d(new Driver());
    d->registryPath_ = options.registryPath;
    d->object_ = platform::io::CreateDriverObject(options.name.c_str());
    if (d->object_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    UNICODE_STRING path;
    // Only points at the characters, without copying them. They belong to registryPath_, so the
    // path stays readable for as long as the Driver lives.
    RtlInitUnicodeString(&path, d->registryPath_.c_str());
    NTSTATUS status = entry(d->object_, &path);
    // Returning destroys d, so a failed load still goes through the rest of the destructor: the
    // adapter is forgotten, the driver object deleted and the leak report run.
    if (!NT_SUCCESS(status)) {
        // A failed DriverEntry is not unloaded through DriverUnload.
        d->object_->DriverUnload = nullptr;
        return status;
    }
    *driver = std::move(d);
    return status;
}

// DriverUnload needs the driver object and so runs before it is deleted. The leak report comes
// last, when the driver has had its chance to free everything.
Driver::~Driver()
{
    if (object_ == nullptr) return;
    if (devices_ != 0) {
        platform::verifier::Fail("driver-devices-remain", "host::Driver::~Driver",
                                 std::to_string(devices_) + " device(s) still plugged at unload");
    }
    if (object_->DriverUnload != nullptr) object_->DriverUnload(object_);
    platform::streamclass::ForgetAdapter(object_);
    platform::io::DeleteDriverObject(object_);
    g_unloadLeaks = platform::pool::ReportLeaks("driver unload");
}

size_t Driver::LastUnloadLeaks()
{
    return g_unloadLeaks.load();
}

}  // namespace host
