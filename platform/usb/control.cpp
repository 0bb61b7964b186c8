// Control transfers on the default pipe: descriptor reads and the standard
// requests the stack answers itself from the model's descriptors, and the
// vendor and class requests the model answers (DeviceModel::Control). They
// are served in the submitting thread; a model that does not answer leaves
// the request pending until it is cancelled, the port is reset or the
// device goes.

#include <algorithm>
#include <cstring>

#include "platform/usb/hostinternal.h"

namespace usbsim {

namespace {

constexpr uint8_t kTypeMask = 0x60;
constexpr uint8_t kTypeStandard = 0x00;

// Common view of the three URB layouts that reach Control. transferBufferLength points into the
// caller's URB, so writing through it is what reports the byte count back to the driver.
struct ControlFields {
    ULONG* transferBufferLength;
    PVOID buffer;
    SetupPacket setup;
};

}  // namespace

NTSTATUS HostController::Impl::Control(PIRP irp, PURB urb, uint64_t seq)
{
    if (urb->UrbHeader.Length < sizeof(_URB_CONTROL_TRANSFER))
        return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PARAMETER);

    ControlFields f{};
    USHORT function = urb->UrbHeader.Function;
    if (function == URB_FUNCTION_CONTROL_TRANSFER) {
        auto& c = urb->UrbControlTransfer;
        f.transferBufferLength = &c.TransferBufferLength;
        f.buffer = c.TransferBuffer;
        std::memcpy(&f.setup, c.SetupPacket, sizeof(f.setup));
    } else if (function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
        auto& d = urb->UrbControlDescriptorRequest;
        f.transferBufferLength = &d.TransferBufferLength;
        f.buffer = d.TransferBuffer;
        // GET_DESCRIPTOR packs the type in the high byte of wValue and the index in the low byte:
        // type 3, index 2 gives 0x0302. The buffer length is capped at 0xFFFF before the cast, so
        // a 0x10000-byte buffer asks for 0xFFFF bytes and not for 0.
        f.setup =
            SetupPacket{0x80, USB_REQUEST_GET_DESCRIPTOR,
                        static_cast<uint16_t>(d.DescriptorType << 8 | d.Index), d.LanguageId,
                        static_cast<uint16_t>(std::min<ULONG>(d.TransferBufferLength, 0xFFFF))};
    } else {
        auto& v = urb->UrbControlVendorClassRequest;
        // wLength has 16 bits. Without this check a length of 0x10000 would be cast to 0 and the
        // data stage would vanish.
        if (v.TransferBufferLength > 0xFFFF)
            return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PARAMETER);
        // Type bits of bmRequestType: 0x20 for class, 0x40 for vendor. CLASS_OTHER is tested by
        // itself because its function code does not follow directly on the other three class
        // codes.
        uint8_t type =
            (function >= URB_FUNCTION_CLASS_DEVICE && function <= URB_FUNCTION_CLASS_ENDPOINT) ||
                    function == URB_FUNCTION_CLASS_OTHER
                ? 0x20
                : 0x40;
        uint8_t recipient = 0;
        switch (function) {
            case URB_FUNCTION_VENDOR_INTERFACE:
            case URB_FUNCTION_CLASS_INTERFACE:
                recipient = 1;
                break;
            case URB_FUNCTION_VENDOR_ENDPOINT:
            case URB_FUNCTION_CLASS_ENDPOINT:
                recipient = 2;
                break;
            case URB_FUNCTION_VENDOR_OTHER:
            case URB_FUNCTION_CLASS_OTHER:
                recipient = 3;
                break;
            default:
                break;
        }
        f.transferBufferLength = &v.TransferBufferLength;
        f.buffer = v.TransferBuffer;
        // A class request to an interface with the IN flag gives 0x80 | 0x20 | 1 = 0xA1. The
        // driver's reserved bits are masked to the low five, so they can touch the recipient field
        // but not type or direction.
        f.setup = SetupPacket{
            static_cast<uint8_t>(((v.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? 0x80 : 0) |
                                 type | recipient | (v.RequestTypeReservedBits & 0x1F)),
            v.Request, v.Value, v.Index, static_cast<uint16_t>(v.TransferBufferLength)};
    }

    // The data stage never goes beyond the caller's buffer, whatever wLength says.
    ULONG room = *f.transferBufferLength;
    // Without a buffer wLength drops to 0, which keeps reply from copying through a null pointer.
    if (f.buffer == nullptr) room = 0;
    if (f.setup.wLength > room) f.setup.wLength = static_cast<uint16_t>(room);
    const bool in = (f.setup.bmRequestType & 0x80) != 0;
    uint8_t* data = static_cast<uint8_t*>(f.buffer);

    // Answers from the stack's own bytes, cut to wLength: an 18-byte descriptor asked for with
    // wLength 8 returns 8 bytes and still succeeds. Completing goes through Trace, which takes mu.
    auto reply = [&](const std::vector<uint8_t>& bytes) {
        ULONG n = std::min<ULONG>(static_cast<ULONG>(bytes.size()), f.setup.wLength);
        if (n > 0) std::memcpy(data, bytes.data(), n);
        *f.transferBufferLength = n;
        return SucceedUrb(irp, urb, seq);
    };

    if ((f.setup.bmRequestType & kTypeMask) == kTypeStandard) {
        switch (f.setup.bRequest) {
            case USB_REQUEST_GET_DESCRIPTOR: {
                uint8_t type = static_cast<uint8_t>(f.setup.wValue >> 8);
                uint8_t index = static_cast<uint8_t>(f.setup.wValue & 0xFF);
                std::vector<uint8_t> bytes;
                if (type == USB_DEVICE_DESCRIPTOR_TYPE) {
                    bytes = model.DeviceDescriptor();
                    if (bytes.empty())
                        return FailUrb(irp, urb, seq, USBD_STATUS_DEV_NOT_RESPONDING);
                } else if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index == 0) {
                    // Only configuration index 0 exists here. Another index leaves bytes empty and
                    // ends in the stall below, whereas an empty descriptor for index 0 counts as a
                    // device that does not respond.
                    bytes = model.ConfigurationDescriptor();
                    if (bytes.empty())
                        return FailUrb(irp, urb, seq, USBD_STATUS_DEV_NOT_RESPONDING);
                } else if (type == USB_STRING_DESCRIPTOR_TYPE) {
                    bytes = model.StringDescriptor(index, f.setup.wIndex);
                }
                // Common exit for an unknown descriptor type, a nonzero configuration index and a
                // string the model does not have.
                if (bytes.empty()) {
                    *f.transferBufferLength = 0;
                    return FailUrb(irp, urb, seq, USBD_STATUS_STALL_PID);
                }
                return reply(bytes);
            }
            case USB_REQUEST_GET_CONFIGURATION: {
                platform::MutexLock lk(mu);
                std::vector<uint8_t> bytes{configurationValue};
                return reply(bytes);
            }
            case USB_REQUEST_GET_INTERFACE: {
                std::vector<uint8_t> bytes;
                {
                    // The setting is copied out and the lock dropped at the end of this scope,
                    // before the request is completed. An interface that is not in the map leaves
                    // bytes empty and stalls.
                    platform::MutexLock lk(mu);
                    auto it = alternateSettings.find(static_cast<uint8_t>(f.setup.wIndex));
                    if (it != alternateSettings.end()) bytes.push_back(it->second);
                }
                if (bytes.empty()) return FailUrb(irp, urb, seq, USBD_STATUS_STALL_PID);
                return reply(bytes);
            }
            case USB_REQUEST_SET_CONFIGURATION:
            case USB_REQUEST_SET_INTERFACE:
            case USB_REQUEST_SET_ADDRESS:
                // The stack owns these: a driver selects configurations and
                // interfaces with their URBs, so that pipe handles stay true.
                *f.transferBufferLength = 0;
                return FailUrb(irp, urb, seq, USBD_STATUS_INVALID_PARAMETER);
            default:
                break;  // GET_STATUS, features...: the device answers
        }
    }

    // Called without mu, so the model may call back into the controller from here.
    TransferOutcome o = model.Control(f.setup, data);
    if (o.neverCompletes) {
        auto req = std::make_unique<Request>();
        req->irp = irp;
        req->urb = urb;
        req->kind = RequestKind::Control;
        req->sequence = seq;
        // A hung control request has no way back to the model: EndpointReady clears the flag only
        // for bulk and interrupt transfers.
        req->hung = true;
        platform::MutexLock lk(mu);
        // A returned request means the IRP was cancelled while it was being queued. The lock is
        // released first because Finish traces, and Trace takes mu. STATUS_PENDING is still the
        // answer, since the IRP has been marked pending.
        if (std::unique_ptr<Request> cancelled = Enqueue(std::move(req))) {
            lk.Unlock();
            *f.transferBufferLength = 0;
            Finish(std::move(cancelled), STATUS_CANCELLED, USBD_STATUS_CANCELED);
        }
        return STATUS_PENDING;
    }
    // For IN the model's length counts, capped at wLength: 64 reported against a wLength of 8
    // gives 8. For OUT the model's length is ignored; success means all of wLength moved, failure
    // means nothing did.
    ULONG moved = in ? std::min<ULONG>(o.length, f.setup.wLength)
                     : (USBD_SUCCESS(o.status) ? f.setup.wLength : 0);
    *f.transferBufferLength = moved;
    if (USBD_ERROR(o.status)) return FailUrb(irp, urb, seq, o.status);
    return SucceedUrb(irp, urb, seq);
}

}  // namespace usbsim
