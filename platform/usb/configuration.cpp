// Configuration and interface selection: the device's descriptors become
// pipes with handles, the interface information records are filled, and the
// periodic bandwidth of the selected alternate settings is held within the
// port's budget.
//
// The pipes are built from the device's own configuration descriptor (read
// from the model at selection time); the caller's copy only has to name the
// same configuration value.

#include <algorithm>
#include <cstring>

#include "platform/kernel/verifier.h"
#include "platform/usb/hostinternal.h"

// These checks pin TransferBufferLength to one offset across the listed URB layouts, so code that
// reaches it through one of them also works for the others. A layout change that moves the field
// stops the build.
static_assert(FIELD_OFFSET(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength) ==
              FIELD_OFFSET(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferBufferLength));
static_assert(FIELD_OFFSET(_URB_CONTROL_TRANSFER, TransferBufferLength) ==
              FIELD_OFFSET(_URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferLength));
static_assert(FIELD_OFFSET(_URB_CONTROL_TRANSFER, TransferBufferLength) ==
              FIELD_OFFSET(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferBufferLength));

namespace usbsim {

namespace {

// The endpoint list can be shorter than bNumEndpoints if the descriptor set ends early, so later
// code sizes records and builds pipes from endpoints.size().
struct AltSetting {
    USB_INTERFACE_DESCRIPTOR descriptor;
    std::vector<USB_ENDPOINT_DESCRIPTOR> endpoints;
};

// Every interface descriptor of the set with the endpoint descriptors that
// follow it. Malformed tails (bLength < 2, past the end) end the walk.
std::vector<AltSetting> ParseSettings(const std::vector<uint8_t>& config)
{
    std::vector<AltSetting> out;
    size_t total = config.size();
    if (total >= sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        // wTotalLength is little-endian in bytes 2 and 3: 0x20 and 0x01 give 288. The walk stops
        // at the smaller of this and the bytes actually present.
        USHORT declared = static_cast<USHORT>(config[2] | config[3] << 8);
        total = std::min<size_t>(total, declared);
    }
    size_t pos = 0;
    while (pos + 2 <= total) {
        uint8_t length = config[pos];
        uint8_t type = config[pos + 1];
        if (length < 2 || pos + length > total) break;
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            AltSetting s{};
            std::memcpy(&s.descriptor, &config[pos], sizeof(s.descriptor));
            // From here on endpoint descriptors attach to this entry until the next interface
            // descriptor. Other descriptor types in between are stepped over by length.
            out.push_back(s);
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE &&
                   length >= sizeof(USB_ENDPOINT_DESCRIPTOR) && !out.empty() &&
                   out.back().endpoints.size() < out.back().descriptor.bNumEndpoints) {
            // Reached only when an interface has been seen and still lacks endpoints. An endpoint
            // before the first interface, or beyond its bNumEndpoints, is dropped.
            USB_ENDPOINT_DESCRIPTOR e;
            std::memcpy(&e, &config[pos], sizeof(e));
            out.back().endpoints.push_back(e);
        }
        pos += length;
    }
    return out;
}

// The result points into settings, so that vector must outlive it and must not grow. Null means
// the device has no such pair of interface number and alternate setting.
const AltSetting* FindSetting(const std::vector<AltSetting>& settings, uint8_t number, uint8_t alt)
{
    for (const AltSetting& s : settings)
        if (s.descriptor.bInterfaceNumber == number && s.descriptor.bAlternateSetting == alt)
            return &s;
    return nullptr;
}

// Bits 0 to 10 hold the packet size, and at high speed bits 11 and 12 hold the extra transactions
// per microframe. For 0x1400 the size is 1024 with 2 extra, so the result is 3072 at high speed
// and 1024 otherwise.
ULONG BytesPerInterval(const USB_ENDPOINT_DESCRIPTOR& e, BusSpeed speed)
{
    ULONG size = e.wMaxPacketSize & 0x7FF;
    if (speed == BusSpeed::High) size *= 1 + ((e.wMaxPacketSize >> 11) & 3);
    return size;
}

// Only these two types reserve bandwidth; bulk and control endpoints are left out of the budget.
bool Periodic(const USB_ENDPOINT_DESCRIPTOR& e)
{
    UCHAR type = e.bmAttributes & USB_ENDPOINT_TYPE_MASK;
    return type == USB_ENDPOINT_TYPE_ISOCHRONOUS || type == USB_ENDPOINT_TYPE_INTERRUPT;
}

// Adds up the periodic endpoints as if each were served in every interval; bInterval does not
// lower the charge. A null setting costs nothing, so callers can pass a failed lookup straight in.
uint32_t Cost(const AltSetting* s, BusSpeed speed)
{
    if (s == nullptr) return 0;
    uint32_t sum = 0;
    for (const auto& e : s->endpoints)
        if (Periodic(e)) sum += BytesPerInterval(e, speed);
    return sum;
}

// Owns nothing: info points into the caller's URB and setting into the parsed list, so both must
// stay in place while the choice is used.
struct Choice {
    PUSBD_INTERFACE_INFORMATION info;
    const AltSetting* setting;
};

}  // namespace

// Worked out afresh from the stored descriptor and the selected alternate settings, so there is no
// running total to keep in step. It takes no lock itself; SelectInterface calls it with mu held.
uint32_t HostController::Impl::BandwidthInUse() const
{
    if (configurationValue == 0) return 0;
    std::vector<AltSetting> settings = ParseSettings(configDescriptor);
    uint32_t sum = 0;
    for (auto [number, alt] : alternateSettings)
        sum += Cost(FindSetting(settings, number, alt), speed);
    return sum;
}

namespace {

// Makes the pipes of `setting` (mu held) and fills `info` with them; the
// caller's MaximumTransferSize per pipe is kept when it set one.
void BuildPipes(HostController::Impl& s, const AltSetting& setting,
                PUSBD_INTERFACE_INFORMATION info) LC_REQUIRES(s.mu)
{
    // Saved before NumberOfPipes is overwritten below, because it tells which pipe entries the
    // caller filled in.
    ULONG callerPipes = info->NumberOfPipes;
    const UCHAR number = setting.descriptor.bInterfaceNumber;
    info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(setting.endpoints.size()));
    info->AlternateSetting = setting.descriptor.bAlternateSetting;
    info->Class = setting.descriptor.bInterfaceClass;
    info->SubClass = setting.descriptor.bInterfaceSubClass;
    info->Protocol = setting.descriptor.bInterfaceProtocol;
    info->Reserved = 0;
    auto& ih = s.interfaceHandles[number];
    // Handles are values from a counter that moves by 0x10, not addresses of objects. A new
    // selection gets new values, so a handle from a retired pipe does not match its replacement.
    s.nextHandle += 0x10;
    ih = reinterpret_cast<USBD_INTERFACE_HANDLE>(s.nextHandle);
    info->InterfaceHandle = ih;
    info->NumberOfPipes = static_cast<ULONG>(setting.endpoints.size());
    for (size_t j = 0; j < setting.endpoints.size(); ++j) {
        const USB_ENDPOINT_DESCRIPTOR& e = setting.endpoints[j];
        PUSBD_PIPE_INFORMATION out = &info->Pipes[0] + j;
        // If the caller described one pipe and the setting has three, only the first entry's size
        // is read. The other two get the default, as does a size of zero.
        ULONG requested = j < callerPipes ? out->MaximumTransferSize : 0;
        auto pipe = std::make_unique<Pipe>();
        s.nextHandle += 0x10;
        pipe->handle = reinterpret_cast<USBD_PIPE_HANDLE>(s.nextHandle);
        pipe->interfaceNumber = number;
        pipe->endpointAddress = e.bEndpointAddress;
        pipe->type = static_cast<USBD_PIPE_TYPE>(e.bmAttributes & USB_ENDPOINT_TYPE_MASK);
        pipe->maximumPacketSize = static_cast<USHORT>(e.wMaxPacketSize & 0x7FF);
        pipe->bytesPerInterval = BytesPerInterval(e, s.speed);
        pipe->interval = e.bInterval;
        pipe->maximumTransferSize = requested != 0 ? requested : USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        // A high-bandwidth isochronous endpoint at high speed reports its bytes
        // per microframe (transactions x size), as the Windows stack does.
        out->MaximumPacketSize = pipe->type == UsbdPipeTypeIsochronous && s.speed == BusSpeed::High
                                     ? static_cast<USHORT>(pipe->bytesPerInterval)
                                     : pipe->maximumPacketSize;
        out->EndpointAddress = pipe->endpointAddress;
        out->Interval = pipe->interval;
        out->PipeType = pipe->type;
        out->PipeHandle = pipe->handle;
        out->MaximumTransferSize = pipe->maximumTransferSize;
        // The map holds a plain pointer while the pipes list owns the object. The object is
        // allocated on its own, so it stays put when the list grows.
        s.livePipes[pipe->handle] = pipe.get();
        s.pipes.push_back(std::move(pipe));
    }
}

// Takes the pipes of `number` (or all, for -1) out of service (mu held);
// their outstanding requests are collected for completion as cancelled.
void RetirePipes(HostController::Impl& s, int number, std::vector<std::unique_ptr<Request>>& out)
    LC_REQUIRES(s.mu)
{
    for (auto it = s.livePipes.begin(); it != s.livePipes.end();) {
        Pipe& p = *it->second;
        if (number == -1 || p.interfaceNumber == number) {
            // Requests are only gathered here. The callers complete them after releasing mu, since
            // completion can lead back into the controller.
            s.CollectPipe(p, STATUS_CANCELLED, USBD_STATUS_CANCELED, out);
            // The pipe leaves the handle map but stays in the pipes list, because the bus thread
            // may still be using it for a request it is serving with mu released.
            p.live = false;
            it = s.livePipes.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

// The checks down to the bandwidth test change no controller state, so a request refused there
// leaves the current pipes and handles working. Then the model is switched with mu released, and
// last the pipes are replaced under mu.
NTSTATUS HostController::Impl::SelectConfiguration(PIRP irp, PURB urb, uint64_t seq)
{
    platform::verifier::RequirePassive("URB_FUNCTION_SELECT_CONFIGURATION");
    auto& sc = urb->UrbSelectConfiguration;
    const ULONG headerBytes = FIELD_OFFSET(_URB_SELECT_CONFIGURATION, Interface);
    if (urb->UrbHeader.Length < headerBytes)
        return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PARAMETER);

    std::vector<std::unique_ptr<Request>> cancelled;
    // A null descriptor asks for the unconfigured state: the pipes are retired, the handle is
    // cleared, and a value of 0 makes BandwidthInUse report nothing.
    if (sc.ConfigurationDescriptor == nullptr) {
        {
            platform::MutexLock lk(mu);
            RetirePipes(*this, -1, cancelled);
            configurationValue = 0;
            configurationHandle = nullptr;
            alternateSettings.clear();
        }
        CompleteCollected(cancelled, STATUS_CANCELLED, USBD_STATUS_CANCELED);
        model.SetConfiguration(0);
        return SucceedUrb(irp, urb, seq);
    }

    std::vector<uint8_t> config = model.ConfigurationDescriptor();
    if (config.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return FailUrb(irp, urb, seq, USBD_STATUS_DEV_NOT_RESPONDING);
    USB_CONFIGURATION_DESCRIPTOR device;
    std::memcpy(&device, config.data(), sizeof(device));
    if (sc.ConfigurationDescriptor->bConfigurationValue != device.bConfigurationValue)
        return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR);
    std::vector<AltSetting> settings = ParseSettings(config);

    // The interface records follow the header back to back, one per interface.
    std::vector<Choice> choices;
    ULONG offset = headerBytes;
    UCHAR* base = reinterpret_cast<UCHAR*>(urb);
    for (UCHAR k = 0; k < device.bNumInterfaces; ++k) {
        // The fixed part of a record must fit before its interface number and length are read. A
        // URB with fewer records than the device has interfaces simply ends the loop.
        if (offset + GET_USBD_INTERFACE_SIZE(0) > urb->UrbHeader.Length) break;
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(base + offset);
        const AltSetting* setting =
            FindSetting(settings, info->InterfaceNumber, info->AlternateSetting);
        if (setting == nullptr) return FailUrb(irp, urb, seq, USBD_STATUS_INTERFACE_NOT_FOUND);
        ULONG need = GET_USBD_INTERFACE_SIZE(setting->endpoints.size());
        // BuildPipes writes one entry per endpoint of the device's setting, so a record sized for
        // two pipes is refused if the setting has three. The test also ensures that Length moves
        // the offset forward.
        if (info->Length < need || offset + need > urb->UrbHeader.Length)
            return FailUrb(irp, urb, seq, USBD_STATUS_BUFFER_TOO_SMALL);
        choices.push_back({info, setting});
        offset += info->Length;
    }
    if (choices.empty()) return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PARAMETER);

    uint32_t cost = 0;
    // Only the new settings are counted, since this selection replaces the old configuration
    // entirely.
    for (const Choice& c : choices) cost += Cost(c.setting, speed);
    uint32_t budget;
    {
        platform::MutexLock lk(mu);
        budget = periodicBudget;
    }
    if (cost > budget) return FailUrb(irp, urb, seq, USBD_STATUS_NO_BANDWIDTH);

    model.SetConfiguration(device.bConfigurationValue);
    for (const Choice& c : choices) {
        // Setting a configuration already puts each interface in alternate setting 0, so only
        // other settings need a request to the device.
        if (c.setting->descriptor.bAlternateSetting == 0) continue;
        UsbdStatus st = model.SetInterface(c.setting->descriptor.bInterfaceNumber,
                                           c.setting->descriptor.bAlternateSetting);
        if (USBD_ERROR(st)) return FailUrb(irp, urb, seq, st);
    }

    {
        platform::MutexLock lk(mu);
        // The old pipes go before new ones are built; the other way round, the new ones would be
        // retired too. Both happen under one hold of mu, so a submission sees either the old set
        // or the new one.
        RetirePipes(*this, -1, cancelled);
        // Keeps the descriptor for SelectInterface and BandwidthInUse, which parse it again
        // instead of asking the model.
        configDescriptor = config;
        configurationValue = device.bConfigurationValue;
        nextHandle += 0x10;
        configurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(nextHandle);
        alternateSettings.clear();
        for (const Choice& c : choices) {
            alternateSettings[c.setting->descriptor.bInterfaceNumber] =
                c.setting->descriptor.bAlternateSetting;
            BuildPipes(*this, *c.setting, c.info);
        }
        sc.ConfigurationHandle = configurationHandle;
    }
    CompleteCollected(cancelled, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    return SucceedUrb(irp, urb, seq);
}

// Replaces the pipes of one interface and leaves the others running. Picking the setting that is
// already selected also retires its pipes and issues new handles.
NTSTATUS HostController::Impl::SelectInterface(PIRP irp, PURB urb, uint64_t seq)
{
    platform::verifier::RequirePassive("URB_FUNCTION_SELECT_INTERFACE");
    auto& si = urb->UrbSelectInterface;
    const ULONG headerBytes = FIELD_OFFSET(_URB_SELECT_INTERFACE, Interface);
    if (urb->UrbHeader.Length < headerBytes + GET_USBD_INTERFACE_SIZE(0))
        return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PARAMETER);
    PUSBD_INTERFACE_INFORMATION info = &si.Interface;
    const UCHAR number = info->InterfaceNumber;
    const UCHAR alt = info->AlternateSetting;

    // Declared outside the locked block because setting points into it and is used after mu is
    // released.
    std::vector<AltSetting> settings;
    const AltSetting* setting = nullptr;
    // Refusals are noted under mu and acted on after it is released, so FailUrb runs without the
    // lock.
    USBD_STATUS refusal = USBD_STATUS_SUCCESS;
    {
        platform::MutexLock lk(mu);
        // Each configuration selection issues a new handle, so a request that carries an earlier
        // one is refused.
        if (configurationValue == 0 || si.ConfigurationHandle != configurationHandle) {
            refusal = USBD_STATUS_INVALID_PARAMETER;
        } else {
            settings = ParseSettings(configDescriptor);
            setting = FindSetting(settings, number, alt);
            if (setting == nullptr) {
                refusal = USBD_STATUS_INTERFACE_NOT_FOUND;
            } else {
                ULONG need = GET_USBD_INTERFACE_SIZE(setting->endpoints.size());
                auto current = alternateSettings.find(number);
                // The total includes the interface's present setting, which is taken out before
                // the new one is added. With 3072 in use, 1024 of it from the old setting, and a
                // new cost of 2048, the sum tested against the budget is 4096.
                uint32_t inUse = BandwidthInUse();
                uint32_t old = current == alternateSettings.end()
                                   ? 0
                                   : Cost(FindSetting(settings, number, current->second), speed);
                if (info->Length < need || headerBytes + need > urb->UrbHeader.Length)
                    refusal = USBD_STATUS_BUFFER_TOO_SMALL;
                else if (inUse - old + Cost(setting, speed) > periodicBudget)
                    refusal = USBD_STATUS_NO_BANDWIDTH;  // the current setting stays selected
            }
        }
    }
    if (refusal != USBD_STATUS_SUCCESS) return FailUrb(irp, urb, seq, refusal);

    // The device is asked before any pipe is touched, so an error from it leaves the old setting
    // and its transfers in place.
    UsbdStatus st = model.SetInterface(number, alt);
    if (USBD_ERROR(st)) return FailUrb(irp, urb, seq, st);

    std::vector<std::unique_ptr<Request>> cancelled;
    {
        platform::MutexLock lk(mu);
        RetirePipes(*this, number, cancelled);
        alternateSettings[number] = alt;
        BuildPipes(*this, *setting, info);
    }
    CompleteCollected(cancelled, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    return SucceedUrb(irp, urb, seq);
}

// Repeats the current selection to the model only; pipes, handles and queued requests stay as they
// are. The values are copied under mu so the model can be called without it.
void HostController::Impl::RestoreDeviceConfiguration()
{
    uint8_t value;
    std::map<uint8_t, uint8_t> alts;
    {
        platform::MutexLock lk(mu);
        value = configurationValue;
        alts = alternateSettings;
    }
    // Zero means no configuration is selected, so there is nothing to send.
    if (value == 0) return;
    model.SetConfiguration(value);
    for (auto [number, alt] : alts)
        if (alt != 0) model.SetInterface(number, alt);
}

}  // namespace usbsim
