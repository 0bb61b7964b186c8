// Property and event requests: the class checks a request against the
// property and event tables the minidriver published in its stream
// description before the minidriver sees it.
//
// Refusals, in the order they are checked:
//   no stream description yet                      STATUS_INVALID_DEVICE_STATE
//   identifier part shorter than a KSPROPERTY      STATUS_INVALID_BUFFER_SIZE
//   value buffer length without a buffer           STATUS_INVALID_PARAMETER
//   Flags neither exactly GET nor exactly SET      STATUS_NOT_SUPPORTED
//   unknown set, unknown id, direction unsupported STATUS_NOT_FOUND
//   identifier part shorter than MinProperty       STATUS_INVALID_PARAMETER
//   empty value buffer while MinData > 0           STATUS_BUFFER_OVERFLOW, MinData returned (size
//   query) value buffer shorter than MinData              STATUS_BUFFER_TOO_SMALL
#include "platform/kernel/verifier.h"
#include "platform/streamclass/registry.h"

namespace platform::streamclass {
namespace {

// Checks property and event requests against the tables in the minidriver's stream header or
// stream information, then passes the accepted ones on. A null stream selects the device's tables,
// routine and event list throughout; otherwise the stream's are used. Properties travel as a
// request block that is delivered and waited for, while events call the minidriver's event routine
// directly. An event entry is listed before the routine enables it and unlisted before the routine
// disables it, and the notification code searches those same lists.
struct SetMatch {
    ULONG index = 0;
    // Null means that the lookup failed; index has meaning only when this is set.
    const KSPROPERTY_ITEM* item = nullptr;
    bool setFound = false;
};

// Searches only the first set with a matching GUID. If the id is missing there, the lookup ends,
// even when a later set repeats the GUID.
SetMatch FindProperty(const KSPROPERTY_SET* sets, ULONG count, const GUID& set, ULONG id)
{
    SetMatch match;
    if (sets == nullptr) return match;
    for (ULONG i = 0; i < count; ++i) {
        if (sets[i].Set == nullptr || !IsEqualGUID(*sets[i].Set, set)) continue;
        match.setFound = true;
        match.index = i;
        for (ULONG j = 0; j < sets[i].PropertiesCount && sets[i].PropertyItem != nullptr; ++j) {
            if (sets[i].PropertyItem[j].PropertyId == id) {
                match.item = &sets[i].PropertyItem[j];
                return match;
            }
        }
        return match;
    }
    return match;
}

// A direction is supported when the BOOLEAN of its slot is non-zero. Only
// that byte is read: minidrivers of the stream class store TRUE or FALSE
// there (possibly in a table on the stack, whose other slot bytes are then
// indeterminate) and give no handlers.
bool Supported(const KSPROPERTY_ITEM& item, bool get)
{
    return (get ? item.GetSupported : item.SetSupported) != 0;
}

}  // namespace

PropertyResult Device::DeviceProperty(ULONG flags, const KSPROPERTY* property, ULONG propertyLength,
                                      void* data, ULONG dataLength)
{
    return PropertyRequest(nullptr, flags, property, propertyLength, data, dataLength);
}

PropertyResult Device::PropertyRequest(Stream* stream, ULONG flags, const KSPROPERTY* property,
                                       ULONG propertyLength, void* data, ULONG dataLength)
{
    const HW_STREAM_HEADER* header = StreamHeader();
    const HW_STREAM_INFORMATION* info =
        stream != nullptr ? StreamInformation(stream->Number()) : nullptr;
    // Both descriptions must exist for a stream request, since the lookup below reads info; a
    // device request needs the header alone.
    if (header == nullptr || (stream != nullptr && info == nullptr))
        return {STATUS_INVALID_DEVICE_STATE, 0};
    if (property == nullptr || propertyLength < sizeof(KSPROPERTY))
        return {STATUS_INVALID_BUFFER_SIZE, 0};
    if (data == nullptr && dataLength != 0) return {STATUS_INVALID_PARAMETER, 0};
    // The comparison is for equality, so GET or SET combined with another flag bit is refused too.
    if (flags != KSPROPERTY_TYPE_GET && flags != KSPROPERTY_TYPE_SET)
        return {STATUS_NOT_SUPPORTED, 0};
    bool get = flags == KSPROPERTY_TYPE_GET;

    SetMatch match =
        stream != nullptr
            ? FindProperty(info->StreamPropertiesArray, info->NumStreamPropArrayEntries,
                           property->Set, property->Id)
            : FindProperty(header->DevicePropertiesArray, header->NumDevPropArrayEntries,
                           property->Set, property->Id);
    if (match.item == nullptr || !Supported(*match.item, get)) return {STATUS_NOT_FOUND, 0};
    if (propertyLength < match.item->MinProperty) return {STATUS_INVALID_PARAMETER, 0};
    // With MinData = 8, a length of 0 returns the overflow status and 8, a length of 4 is too
    // small and returns 0 bytes, and 8 goes through. With MinData = 0, an empty buffer passes both
    // tests. The rule is the same for GET and SET.
    if (match.item->MinData != 0 && dataLength == 0)
        return {STATUS_BUFFER_OVERFLOW, match.item->MinData};
    if (dataLength < match.item->MinData) return {STATUS_BUFFER_TOO_SMALL, 0};

    // The descriptor lives on this stack frame and the request keeps only its address, so this
    // function must not return before Wait() does.
    STREAM_PROPERTY_DESCRIPTOR descriptor{};
    descriptor.Property = const_cast<PKSPROPERTY>(property);
    // This is the position of the set in the table, not the property id: a match in the third set
    // gives 2.
    descriptor.PropertySetID = match.index;
    descriptor.PropertyInfo = data;
    // The input size describes the identifier part and the output size the value buffer, in both
    // directions; for a SET, the value being written is therefore measured by PropertyOutputSize.
    descriptor.PropertyInputSize = propertyLength;
    descriptor.PropertyOutputSize = dataLength;

    SRB_COMMAND command = stream != nullptr
                              ? (get ? SRB_GET_STREAM_PROPERTY : SRB_SET_STREAM_PROPERTY)
                              : (get ? SRB_GET_DEVICE_PROPERTY : SRB_SET_DEVICE_PROPERTY);
    RequestPtr request =
        stream != nullptr ? stream->NewControlRequest(command) : NewDeviceRequest(command);
    request->srb_.CommandData.PropertyInfo = &descriptor;
    Deliver(request);
    PropertyResult result;
    result.status = request->Wait();
    result.bytesReturned = request->srb_.ActualBytesTransferred;
    // A successful request may not claim more bytes than the buffer holds, for example 20 for a
    // buffer of 16. The overrun is reported, but the result still goes back unchanged.
    if (NT_SUCCESS(result.status) && result.bytesReturned > dataLength) {
        platform::verifier::Fail("property-overrun", "platform::streamclass property request",
                                 "ActualBytesTransferred " + std::to_string(result.bytesReturned) +
                                     " exceeds the value buffer of " + std::to_string(dataLength) +
                                     " bytes");
    }
    return result;
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

NTSTATUS Device::EnableEvent(const GUID& set, ULONG id, EventPtr* entry)
{
    return EnableEventIn(nullptr, set, id, entry);
}

NTSTATUS Device::DisableEvent(const EventPtr& entry)
{
    return DisableEventIn(nullptr, entry);
}

// Builds an entry, lists it and then asks the minidriver to enable it. *out is written only on
// success, so the caller's pointer keeps its old value on failure.
NTSTATUS Device::EnableEventIn(Stream* stream, const GUID& set, ULONG id, EventPtr* out)
{
    platform::verifier::RequirePassive("platform::streamclass::EnableEvent");
    const HW_STREAM_HEADER* header = StreamHeader();
    const HW_STREAM_INFORMATION* info =
        stream != nullptr ? StreamInformation(stream->Number()) : nullptr;
    if (header == nullptr || (stream != nullptr && info == nullptr) || out == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    const KSEVENT_SET* sets =
        stream != nullptr ? info->StreamEventsArray : header->DeviceEventsArray;
    ULONG count =
        stream != nullptr ? info->NumStreamEventArrayEntries : header->NumDevEventArrayEntries;
    PHW_EVENT_ROUTINE routine =
        stream != nullptr ? stream->Object()->HwEventRoutine : header->DeviceEventRoutine;

    const KSEVENT_ITEM* item = nullptr;
    ULONG index = 0;
    // Unlike FindProperty, this search carries on into later sets with the same GUID until the id
    // is found.
    for (ULONG i = 0; sets != nullptr && i < count && item == nullptr; ++i) {
        if (sets[i].Set == nullptr || !IsEqualGUID(*sets[i].Set, set)) continue;
        for (ULONG j = 0; j < sets[i].EventsCount && sets[i].EventItem != nullptr; ++j) {
            if (sets[i].EventItem[j].EventId == id) {
                item = &sets[i].EventItem[j];
                index = i;
                break;
            }
        }
    }
    if (item == nullptr) return STATUS_NOT_FOUND;

    auto entry = std::shared_ptr<EventEntry>(new EventEntry());
    entry->set_ = set;
    entry->id_ = id;
    entry->setIndex_ = index;
    // Rounds the entry plus the minidriver's extra bytes up to whole 8-byte units and zeroes them:
    // a total of 100 bytes gives 107 / 8 = 13 units, or 104 bytes.
    entry->entryStorage_.assign((sizeof(KSEVENT_ENTRY) + item->ExtraEntryData + 7) / 8, 0);
    entry->data_.NotificationType = KSEVENTF_EVENT_HANDLE;
    PKSEVENT_ENTRY ks = entry->Entry();
    // Links the list node to itself, so unlinking it is harmless even if the minidriver never put
    // it on a list.
    InitializeListHead(&ks->ListEntry);
    // Set and EventData point into the EventEntry, which must therefore outlive the minidriver's
    // use of ks.
    ks->Set = &entry->set_;
    ks->EventId = id;
    ks->EventData = &entry->data_;

    EventList& events = stream != nullptr ? stream->events_ : events_;
    {
        // Listed before the routine runs: a minidriver may signal at once.
        platform::MutexLock lock(events.mutex);
        events.entries.push_back(entry);
    }
    // The list lock is already released, because a signal raised inside the routine takes it
    // again. Without a routine the event is simply enabled on the class side.
    if (routine != nullptr) {
        HW_EVENT_DESCRIPTOR descriptor{};
        descriptor.Enable = TRUE;
        descriptor.EventEntry = ks;
        descriptor.EventData = &entry->data_;
        if (stream != nullptr) {
            descriptor.StreamObject = stream->Object();
        } else {
            descriptor.DeviceExtension = extension_;
        }
        descriptor.EnableEventSetIndex = index;
        NTSTATUS status = routine(&descriptor);
        if (!NT_SUCCESS(status)) {
            platform::MutexLock lock(events.mutex);
            // Undoes the listing after a refusal. Nothing happens if the minidriver has already
            // deleted the entry through a notification.
            std::erase(events.entries, entry);
            return status;
        }
    }
    *out = entry;
    return STATUS_SUCCESS;
}

NTSTATUS Device::DisableEventIn(Stream* stream, const EventPtr& entry)
{
    platform::verifier::RequirePassive("platform::streamclass::DisableEvent");
    EventList& events = stream != nullptr ? stream->events_ : events_;
    {
        platform::MutexLock lock(events.mutex);
        auto it = std::find(events.entries.begin(), events.entries.end(), entry);
        // An entry that was disabled before, deleted by the minidriver or listed elsewhere ends
        // here, and the routine is not called.
        if (it == events.entries.end()) return STATUS_NOT_FOUND;
        events.entries.erase(it);
    }
    const HW_STREAM_HEADER* header = StreamHeader();
    // A missing header is tolerated for a device event: the entry is already unlisted, and the
    // null routine leads to success.
    PHW_EVENT_ROUTINE routine = stream != nullptr
                                    ? stream->Object()->HwEventRoutine
                                    : (header != nullptr ? header->DeviceEventRoutine : nullptr);
    if (routine == nullptr) return STATUS_SUCCESS;
    HW_EVENT_DESCRIPTOR descriptor{};
    descriptor.Enable = FALSE;
    descriptor.EventEntry = entry->Entry();
    descriptor.EventData = &entry->data_;
    if (stream != nullptr) {
        descriptor.StreamObject = stream->Object();
    } else {
        descriptor.DeviceExtension = extension_;
    }
    // Uses the set index saved at enable time, so the tables need not be searched again.
    descriptor.EnableEventSetIndex = entry->setIndex_;
    // The entry stays off the list whatever status the routine returns, so a second call gives
    // STATUS_NOT_FOUND.
    return routine(&descriptor);
}

}  // namespace platform::streamclass
