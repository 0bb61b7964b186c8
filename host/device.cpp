// Plugging, starting, stopping and removing a device: the PnP manager's part;
// the set-power request: the power manager's; intersections and pin opens:
// the kernel-streaming client's.
#include <atomic>

#include "host/host.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "platform/registry/registry.h"

namespace host {
namespace {
// Result of the latest device removal report. It is a global because the report runs inside the
// destructor, when the device can no longer be asked; a later report overwrites it.
std::atomic<size_t> g_removalLeaks{0};

// Intersection answers larger than this are not believed.
constexpr ULONG kMaxFormatSize = 1u << 16;

Marker MarkerOf(MarkerKind kind)
{
    Marker m;
    m.kind = kind;
    return m;
}
}  // namespace

// Builds from the bottom up: the port, the registry key on its lower device, then the stream class
// device on top. *device is set only at the end; on failure the half-built object is destroyed
// here, and its destructor takes the port down.
NTSTATUS CameraDevice::Plug(Driver& driver, usbsim::DeviceModel& model,
                            const DeviceOptions& options, std::unique_ptr<CameraDevice>* device)
{
    platform::verifier::RequirePassive("host::CameraDevice::Plug");
    if (device == nullptr) return STATUS_INVALID_PARAMETER;
    std::unique_ptr<CameraDevice> d(new CameraDevice());
    d->driver_ = &driver;
    d->markers_ = options.markers;
    d->Mark(MarkerOf(MarkerKind::Plug));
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
    // Counted only once Create has succeeded. The destructor takes the count back under its
    // device_ test, and Driver::~Driver reports a count that is not zero.
    driver.devices_++;
    *device = std::move(d);
    return STATUS_SUCCESS;
}

// Takes the stack down from the top: pins, device, port. Closing pins and stopping need device_,
// and device_ was created on the port's lower device, so the port must go last. The Driver has to
// outlive this object, since its device count is used here.
CameraDevice::~CameraDevice()
{
    if (device_ != nullptr) {
        CloseAllPins();
        if (started_) Stop();
        platform::registry::SetDeviceKey(device_->ClassDeviceObject(), u"");
        device_.reset();
        driver_->devices_--;
    }
    if (port_ != nullptr) {
        // The test keeps a device that SurpriseRemove already took off its port from being
        // announced as unplugged a second time.
        if (port_->Connected()) Mark(MarkerOf(MarkerKind::Unplug));
        platform::registry::SetDeviceKey(port_->LowerDevice(), u"");
        port_.reset();
    }
    // While another device is plugged, its live allocations carry the same pool tag and would be
    // counted as leaks, so the report waits for the last one.
    if (driver_ != nullptr && driver_->devices_ == 0) {
        g_removalLeaks = platform::pool::ReportLeaks("device removal", kDriverPoolTag);
    }
}

// Takes mutex_ but not markerMutex_, so the hook can be replaced while one is running, even from
// inside it. The running call finishes with the old hook.
void CameraDevice::SetMarkerHook(MarkerHook hook)
{
    std::lock_guard<std::mutex> lock(mutex_);
    markers_ = std::move(hook);
}

// Takes markerMutex_ first and mutex_ second, and copies the hook so that mutex_ is free while it
// runs. The hook must not call anything that marks again on the same device, such as Start or
// OpenPin: markerMutex_ is not recursive and the thread would block on itself.
void CameraDevice::Mark(const Marker& marker) const
{
    // Held while the hook runs, so that markers from several threads (a
    // pin's delivery thread, the caller's) come out whole and in order.
    std::lock_guard<std::mutex> lock(markerMutex_);
    MarkerHook hook;
    {
        std::lock_guard<std::mutex> pins(mutex_);
        hook = markers_;
    }
    if (hook) hook(marker);
}

// ---------------------------------------------------------------------------
// Start and stop
// ---------------------------------------------------------------------------

NTSTATUS CameraDevice::Start()
{
    // Stop clears started_ but not removed_, so a stopped device can be started again and a
    // removed one cannot.
    if (started_ || removed_) return STATUS_INVALID_DEVICE_STATE;
    Mark(MarkerOf(MarkerKind::InitializeDevice));
    NTSTATUS status = device_->Initialize();
    // Once SRB_INITIALIZE_DEVICE has succeeded the device needs
    // SRB_UNINITIALIZE_DEVICE to stop, even if a later step failed.
    started_ = device_->Initialized();
    if (!NT_SUCCESS(status)) return status;
    status = RefreshStreamInfo();
    if (!NT_SUCCESS(status)) return status;
    Mark(MarkerOf(MarkerKind::InitializationComplete));
    return device_->InitializationComplete();
}

NTSTATUS CameraDevice::RefreshStreamInfo()
{
    Mark(MarkerOf(MarkerKind::GetStreamInfo));
    NTSTATUS status = device_->GetStreamInfo();
    // Copied whatever the status was, so that Description() matches what device_ holds now and not
    // the tables of an earlier request.
    CopyDescription();
    return status;
}

NTSTATUS CameraDevice::Stop()
{
    CloseAllPins();
    if (!started_) return STATUS_SUCCESS;
    // Cleared before the request goes out, so a failing Uninitialize is not sent again by a second
    // Stop or by the destructor.
    started_ = false;
    Mark(MarkerOf(MarkerKind::UninitializeDevice));
    return device_->Uninitialize();
}

// Leaves started_ alone: a later Stop or the destructor still closes the pins and sends the
// uninitialize request to a device that was started.
NTSTATUS CameraDevice::SurpriseRemove()
{
    // The system sends the removal once per device.
    if (removed_) return STATUS_SUCCESS;
    removed_ = true;
    std::vector<Pin*> pins;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pins.assign(pins_.begin(), pins_.end());
    }
    // Before the driver hears of it: the reads it cancels now must not be
    // sent again.
    for (Pin* pin : pins) pin->DeviceGone();
    if (port_->Connected()) Mark(MarkerOf(MarkerKind::Unplug));
    port_->Remove();
    Mark(MarkerOf(MarkerKind::SurpriseRemoval));
    return device_->SurpriseRemoval();
}

// Erasing a pin that is not in the set does nothing, so forgetting one twice is harmless.
void CameraDevice::Forget(Pin* pin)
{
    std::lock_guard<std::mutex> lock(mutex_);
    pins_.erase(pin);
}

void CameraDevice::CloseAllPins()
{
    std::vector<Pin*> pins;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pins.assign(pins_.begin(), pins_.end());
    }
    // Works on a copy with mutex_ released. A pin that calls Forget while it closes takes that
    // mutex and erases itself from pins_, which would deadlock or break a loop over the set
    // itself.
    for (Pin* pin : pins) pin->Close();
}

size_t CameraDevice::LastRemovalLeaks()
{
    return g_removalLeaks.load();
}

// ---------------------------------------------------------------------------
// Intersection and pins
// ---------------------------------------------------------------------------

PropertyResult CameraDevice::DataIntersection(ULONG stream, const DataRange& range, void* buffer,
                                              ULONG bufferSize)
{
    // Range() reads the bytes as a KSDATARANGE, so a shorter buffer is refused before the marker
    // is sent or the driver asked.
    if (range.bytes.size() < sizeof(KSDATARANGE)) return {STATUS_INVALID_PARAMETER, 0};
    Marker m = MarkerOf(MarkerKind::DataIntersection);
    m.stream = stream;
    Mark(m);
    return device_->DataIntersection(stream, &range.Range(), buffer, bufferSize);
}

PropertyResult CameraDevice::IntersectionSize(ULONG stream, const DataRange& range)
{
    return DataIntersection(stream, range, nullptr, 0);
}

// Asks for the size, then for the format. *format changes only on success, because FromBytes
// assigns nothing until its checks have passed.
NTSTATUS CameraDevice::Intersect(ULONG stream, const DataRange& range, VideoFormat* format)
{
    if (format == nullptr) return STATUS_INVALID_PARAMETER;
    PropertyResult size = IntersectionSize(stream, range);
    // STATUS_BUFFER_OVERFLOW is a warning code that NT_SUCCESS rejects, so it is compared by
    // value. Plain success on a zero-size buffer yields no size to work with and becomes a data
    // error; other failures are passed on.
    if (size.status != STATUS_BUFFER_OVERFLOW)
        return NT_SUCCESS(size.status) ? STATUS_DEVICE_DATA_ERROR : size.status;
    if (size.bytesReturned < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) ||
        size.bytesReturned > kMaxFormatSize) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    // Elements of uint64_t give the driver an 8-byte aligned buffer. The count rounds up: 153
    // bytes need (153 + 7) / 8 = 20 elements, or 160 bytes, while the request still states 153.
    std::vector<uint64_t> storage((size.bytesReturned + 7) / 8, 0);
    PropertyResult answer = DataIntersection(stream, range, storage.data(), size.bytesReturned);
    if (!NT_SUCCESS(answer.status)) return answer.status;
    // A format that does not hold together (its FormatSize or bitmap header
    // past what was returned) is the driver's error, not a format.
    if (!VideoFormat::FromBytes(storage.data(), answer.bytesReturned, format))
        return STATUS_DEVICE_DATA_ERROR;
    return STATUS_SUCCESS;
}

NTSTATUS CameraDevice::OpenPin(ULONG stream, const VideoFormat& format, const PinOptions& options,
                               std::unique_ptr<Pin>* pin)
{
    if (pin == nullptr || format.Empty()) return STATUS_INVALID_PARAMETER;
    if (!started_) return STATUS_INVALID_DEVICE_STATE;
    Marker m = MarkerOf(MarkerKind::OpenStream);
    m.stream = stream;
    m.subtype = format.Subtype();
    m.width = format.Width();
    m.height = format.Height();
    m.avgTimePerFrame = format.AvgTimePerFrame();
    Mark(m);
    std::unique_ptr<platform::streamclass::Stream> s;
    NTSTATUS status = device_->OpenStream(stream, format.Format(), &s);
    if (!NT_SUCCESS(status)) return status;
    std::unique_ptr<Pin> p(new Pin(this, stream, format, std::move(s)));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pins_.insert(p.get());
    }
    // Checked after the pin is in pins_. SurpriseRemove sets removed_ before it copies the set, so
    // a removal that missed this pin is noticed here, and a later one finds it in the set.
    if (removed_) p->DeviceGone();
    if (options.masterClock) {
        status = p->SetMasterClock(&clock_);
        if (!NT_SUCCESS(status)) {
            // The stream is already open in the driver and the pin is listed in pins_, so a failed
            // clock closes it before the error is returned.
            p->Close();
            return status;
        }
    }
    *pin = std::move(p);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Power and events
// ---------------------------------------------------------------------------

namespace {
// Lives on the stack of SetPowerState, which therefore must not return between an accepted request
// and its completion.
struct PowerWait {
    KEVENT done;
    NTSTATUS status;
};

VOID PowerComplete(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus)
{
    auto wait = static_cast<PowerWait*>(context);
    // The status is stored before the event is set, because the waiter may wake at once, return
    // and take this structure with it.
    wait->status = ioStatus->Status;
    KeSetEvent(&wait->done, IO_NO_INCREMENT, FALSE);
}
}  // namespace

NTSTATUS CameraDevice::SetPowerState(DEVICE_POWER_STATE state)
{
    platform::verifier::RequirePassive("host::CameraDevice::SetPowerState");
    Marker m = MarkerOf(MarkerKind::PowerState);
    m.power = state;
    Mark(m);
    PowerWait wait{};
    KeInitializeEvent(&wait.done, NotificationEvent, FALSE);
    POWER_STATE power;
    power.DeviceState = state;
    NTSTATUS status = PoRequestPowerIrp(device_->ClassDeviceObject(), IRP_MN_SET_POWER, power,
                                        PowerComplete, &wait, nullptr);
    // A refused request never reaches PowerComplete, so waiting would not end. An accepted one
    // returns STATUS_PENDING, which NT_SUCCESS takes as success.
    if (!NT_SUCCESS(status)) return status;
    KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, nullptr);
    return wait.status;
}

// Passed straight to the stream class device. Neither this nor DisableEvent sends a marker, so a
// marker log does not show events.
NTSTATUS CameraDevice::EnableEvent(const GUID& set, ULONG id,
                                   platform::streamclass::EventPtr* entry)
{
    return device_->EnableEvent(set, id, entry);
}

NTSTATUS CameraDevice::DisableEvent(const platform::streamclass::EventPtr& entry)
{
    return device_->DisableEvent(entry);
}

}  // namespace host
