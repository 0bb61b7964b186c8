// Descriptor walking and the select-configuration request builder: the USBD
// library calls a client driver makes on descriptors it has read from the
// device. Descriptor data is device data: every length is checked against the
// configuration's wTotalLength before it is followed.

#include <cstring>

#include "platform/kernel/ddi.h"
#include "platform/usb/usb.h"

namespace {

// The bounds of a configuration descriptor set: [begin, end).
struct DescriptorRange {
    const UCHAR* begin;
    const UCHAR* end;
};

// The size comes from the descriptor itself, so the buffer must really hold wTotalLength bytes. A
// smaller value than the configuration descriptor is raised to that size, which keeps the header
// within the range.
DescriptorRange RangeOf(PUSB_CONFIGURATION_DESCRIPTOR config)
{
    const UCHAR* begin = reinterpret_cast<const UCHAR*>(config);
    ULONG total = config->wTotalLength;
    if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR)) total = sizeof(USB_CONFIGURATION_DESCRIPTOR);
    return {begin, begin + total};
}

// Next descriptor header at `p`, or null when the rest of the range cannot
// hold a well-formed descriptor.
const USB_COMMON_DESCRIPTOR* DescriptorAt(const DescriptorRange& range, const UCHAR* p)
{
    // Also the normal end of a walk, when the last step lands exactly on the end. A caller's start
    // position outside the range stops here too.
    if (p < range.begin || p >= range.end) return nullptr;
    // The two header bytes must fit before bLength may be read.
    if (range.end - p < static_cast<ptrdiff_t>(sizeof(USB_COMMON_DESCRIPTOR))) return nullptr;
    const auto* d = reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(p);
    // A zero length would keep the callers' loops on the same descriptor for ever.
    if (d->bLength < sizeof(USB_COMMON_DESCRIPTOR)) return nullptr;
    // With 5 bytes left and a bLength of 7 the walk ends here, so callers can read bLength bytes
    // from any result.
    if (range.end - p < d->bLength) return nullptr;
    return d;
}

// -1 accepts any value. It cannot clash with a real one, because a UCHAR widens to 0 to 255.
bool Matches(LONG wanted, UCHAR actual)
{
    return wanted == -1 || wanted == actual;
}

}  // namespace

// The descriptor at StartPosition is itself a candidate. To find the next match, pass the address
// just past the previous one; passing the match again returns it again.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                             PVOID StartPosition, LONG DescriptorType)
{
    LC_CHECK_DDI(USBD_ParseDescriptors);
    if (DescriptorBuffer == nullptr) return nullptr;
    DescriptorRange range{static_cast<const UCHAR*>(DescriptorBuffer),
                          static_cast<const UCHAR*>(DescriptorBuffer) + TotalLength};
    const UCHAR* p = StartPosition ? static_cast<const UCHAR*>(StartPosition) : range.begin;
    while (const USB_COMMON_DESCRIPTOR* d = DescriptorAt(range, p)) {
        if (d->bDescriptorType == DescriptorType) return const_cast<PUSB_COMMON_DESCRIPTOR>(d);
        p += d->bLength;
    }
    return nullptr;
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol)
{
    LC_CHECK_DDI(USBD_ParseConfigurationDescriptorEx);
    if (ConfigurationDescriptor == nullptr) return nullptr;
    DescriptorRange range = RangeOf(ConfigurationDescriptor);
    const UCHAR* p = StartPosition ? static_cast<const UCHAR*>(StartPosition) : range.begin;
    while (const USB_COMMON_DESCRIPTOR* d = DescriptorAt(range, p)) {
        // The length is checked before the cast because the fields compared below lie beyond the
        // common header. A shorter interface descriptor is stepped over.
        if (d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE &&
            d->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto* i = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(const_cast<UCHAR*>(p));
            if (Matches(InterfaceNumber, i->bInterfaceNumber) &&
                Matches(AlternateSetting, i->bAlternateSetting) &&
                Matches(InterfaceClass, i->bInterfaceClass) &&
                Matches(InterfaceSubClass, i->bInterfaceSubClass) &&
                Matches(InterfaceProtocol, i->bInterfaceProtocol))
                return i;
        }
        p += d->bLength;
    }
    return nullptr;
}

// Walks the list twice, first to size the URB and then to fill it, so the list must not change in
// between and must end with a null InterfaceDescriptor. The pool block passes to the caller. Each
// entry's Interface points into that block and is valid only as long as it is.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList)
{
    LC_CHECK_DDI(USBD_CreateConfigurationRequestEx);
    if (ConfigurationDescriptor == nullptr || InterfaceList == nullptr) return nullptr;

    ULONG interfaces = 0;
    // Starts at the offset of Interface rather than the structure's size, because the first record
    // overlays the embedded one and would otherwise be counted twice.
    ULONG size = FIELD_OFFSET(_URB_SELECT_CONFIGURATION, Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor != nullptr; ++e) {
        size += GET_USBD_INTERFACE_SIZE(e->InterfaceDescriptor->bNumEndpoints);
        ++interfaces;
    }
    if (interfaces == 0) return nullptr;
    // Hdr.Length is 16 bits; 255 interfaces of 255 pipes cannot be described.
    if (size > 0xFFFF) return nullptr;
    // The structure embeds room for one pipe, so a single interface without endpoints adds up to
    // less than its size.
    if (size < sizeof(_URB_SELECT_CONFIGURATION)) size = sizeof(_URB_SELECT_CONFIGURATION);

    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, USBD_REQUEST_POOL_TAG));
    if (urb == nullptr) return nullptr;
    // The handles and other fields that selection fills in start out as zero.
    std::memset(urb, 0, size);

    UCHAR* cursor = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor != nullptr; ++e) {
        const USB_INTERFACE_DESCRIPTOR* d = e->InterfaceDescriptor;
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
        info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(d->bNumEndpoints));
        info->InterfaceNumber = d->bInterfaceNumber;
        info->AlternateSetting = d->bAlternateSetting;
        info->NumberOfPipes = d->bNumEndpoints;
        for (ULONG j = 0; j < d->bNumEndpoints; ++j) {
            info->Pipes[j].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            info->Pipes[j].PipeFlags = 0;
        }
        e->Interface = info;
        // Records lie back to back, each found by adding the Length before it. SelectConfiguration
        // steps through them the same way.
        cursor += info->Length;
    }
    UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), ConfigurationDescriptor);
    return urb;
}
