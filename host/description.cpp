// Copying what the driver published at SRB_GET_STREAM_INFO. The driver's
// tables are its own (global records it rebuilds at every SRB_GET_STREAM_INFO,
// gone at unload), so the host keeps copies of everything it reads later.
#include <algorithm>
#include <cstring>

#include "host/host.h"

namespace host {
namespace {

// Bounds for what a copy reads, so that a corrupt count or size in a
// published table cannot make the host read without end.
constexpr ULONG kMaxEntries = 4096;
// Applies to one members list or one data range at a time, not to a whole table; 1u << 20 is
// 1048576 bytes.
constexpr ULONG kMaxBytes = 1u << 20;

// Walks three nested tables: sets, the items of a set, and the member lists under an item's
// Values. A null pointer at one level leaves that level empty and keeps its parent, so sets and
// items stay in the driver's order and at the driver's indexes.
std::vector<PropertySetDescription> CopyPropertySets(const KSPROPERTY_SET* sets, ULONG count)
{
    std::vector<PropertySetDescription> out;
    if (sets == nullptr) return out;
    for (ULONG i = 0; i < std::min(count, kMaxEntries); ++i) {
        PropertySetDescription set;
        // A set without a GUID is still pushed with its items; its identifier is then whatever a
        // fresh PropertySetDescription starts with.
        if (sets[i].Set != nullptr) set.set = *sets[i].Set;
        for (ULONG j = 0;
             sets[i].PropertyItem != nullptr && j < std::min(sets[i].PropertiesCount, kMaxEntries);
             ++j) {
            const KSPROPERTY_ITEM& item = sets[i].PropertyItem[j];
            PropertyItemDescription d;
            d.id = item.PropertyId;
            // Only the BOOLEAN byte of each slot says anything (no handlers).
            d.get = item.GetSupported != 0;
            d.set = item.SetSupported != 0;
            d.minProperty = item.MinProperty;
            d.minData = item.MinData;
            d.serializedSize = item.SerializedSize;
            if (item.Values != nullptr && item.Values->MembersList != nullptr) {
                for (ULONG k = 0; k < std::min(item.Values->MembersListCount, kMaxEntries); ++k) {
                    const KSPROPERTY_MEMBERSLIST& list = item.Values->MembersList[k];
                    PropertyMembers members;
                    members.header = list.MembersHeader;
                    // The cast widens before the multiplication. In 32 bits a size of 65536 times
                    // a count of 65536 would wrap to 0 and pass the limit below.
                    uint64_t bytes =
                        uint64_t(list.MembersHeader.MembersSize) * list.MembersHeader.MembersCount;
                    // If the payload is missing or over the limit, the header is still stored,
                    // with members left empty. A header alone therefore proves nothing about the
                    // bytes, which is why Stepping and Default also test members.size().
                    if (list.Members != nullptr && bytes <= kMaxBytes) {
                        auto p = static_cast<const uint8_t*>(list.Members);
                        members.members.assign(p, p + bytes);
                    }
                    d.values.push_back(std::move(members));
                }
            }
            set.items.push_back(std::move(d));
        }
        out.push_back(std::move(set));
    }
    return out;
}

// Same walk as CopyPropertySets with one level less: a null EventItem gives a set with no items,
// not a missing set.
std::vector<EventSetDescription> CopyEventSets(const KSEVENT_SET* sets, ULONG count)
{
    std::vector<EventSetDescription> out;
    if (sets == nullptr) return out;
    for (ULONG i = 0; i < std::min(count, kMaxEntries); ++i) {
        EventSetDescription set;
        if (sets[i].Set != nullptr) set.set = *sets[i].Set;
        for (ULONG j = 0;
             sets[i].EventItem != nullptr && j < std::min(sets[i].EventsCount, kMaxEntries); ++j) {
            // Copied by value, then stripped of its three handler pointers, so the description
            // keeps no address in the driver's code that would dangle after unload.
            KSEVENT_ITEM item = sets[i].EventItem[j];
            item.AddHandler = nullptr;
            item.RemoveHandler = nullptr;
            item.SupportHandler = nullptr;
            set.items.push_back(item);
        }
        out.push_back(std::move(set));
    }
    return out;
}

// The range must not be null; CopyDescription tests each entry before calling. FormatSize decides
// how much is read, so the video fields behind the KSDATARANGE come along. With a FormatSize of 10
// only the 64 bytes of the KSDATARANGE are copied, and the copied header still shows the 10.
DataRange CopyRange(const KSDATARANGE* range)
{
    DataRange r;
    ULONG size = range->FormatSize;
    // A range always has its KSDATARANGE; a size that cannot be right is
    // copied as just that, which no accessor takes for a video range.
    if (size < sizeof(KSDATARANGE) || size > kMaxBytes) size = sizeof(KSDATARANGE);
    auto p = reinterpret_cast<const uint8_t*>(range);
    r.bytes.assign(p, p + size);
    return r;
}

}  // namespace

void CameraDevice::CopyDescription()
{
    // Cleared before anything can return, so that a missing stream header leaves an empty
    // description instead of the tables of an earlier request.
    description_ = DeviceDescription{};
    const HW_STREAM_HEADER* header = device_->StreamHeader();
    if (header == nullptr) return;
    if (header->Topology != nullptr && header->Topology->Categories != nullptr) {
        for (ULONG i = 0; i < std::min(header->Topology->CategoriesCount, kMaxEntries); ++i) {
            description_.categories.push_back(header->Topology->Categories[i]);
        }
    }
    description_.properties =
        CopyPropertySets(header->DevicePropertiesArray, header->NumDevPropArrayEntries);
    description_.events = CopyEventSets(header->DeviceEventsArray, header->NumDevEventArrayEntries);
    // The walk stops at the first index that has no stream information and skips none before it,
    // so streams[n].number equals n.
    for (ULONG n = 0; n < header->NumberOfStreams; ++n) {
        const HW_STREAM_INFORMATION* info = device_->StreamInformation(n);
        if (info == nullptr) break;
        StreamDescription s;
        s.number = n;
        s.possibleInstances = info->NumberOfPossibleInstances;
        s.dataFlow = info->DataFlow;
        s.dataAccessible = info->DataAccessible != 0;
        if (info->Category != nullptr) s.category = *info->Category;
        if (info->Name != nullptr) s.name = *info->Name;
        if (info->Mediums != nullptr) {
            for (ULONG i = 0; i < std::min(info->MediumsCount, kMaxEntries); ++i)
                s.mediums.push_back(info->Mediums[i]);
        }
        if (info->StreamFormatsArray != nullptr) {
            for (ULONG i = 0; i < std::min(info->NumberOfFormatArrayEntries, kMaxEntries); ++i) {
                // Null entries are dropped, which shifts what follows: for {A, null, B} the driver
                // knows B as index 2, but it becomes ranges[1]. An index into ranges is the
                // driver's format index only when the array has no null before it.
                if (info->StreamFormatsArray[i] != nullptr)
                    s.ranges.push_back(CopyRange(info->StreamFormatsArray[i]));
            }
        }
        s.properties =
            CopyPropertySets(info->StreamPropertiesArray, info->NumStreamPropArrayEntries);
        s.events = CopyEventSets(info->StreamEventsArray, info->NumStreamEventArrayEntries);
        s.bridgeStream = info->BridgeStream != 0;
        description_.streams.push_back(std::move(s));
    }
}

// ---------------------------------------------------------------------------
// Lookups
// ---------------------------------------------------------------------------

std::optional<KSPROPERTY_STEPPING_LONG> PropertyItemDescription::Stepping() const
{
    // The first list that passes all three tests wins, and only its first element is read.
    // MembersSize says how large an element claims to be, members.size() how many bytes were
    // really copied; both must cover the structure.
    for (const PropertyMembers& m : values) {
        if (m.header.MembersFlags == KSPROPERTY_MEMBER_STEPPEDRANGES &&
            m.header.MembersSize >= sizeof(KSPROPERTY_STEPPING_LONG) &&
            m.members.size() >= sizeof(KSPROPERTY_STEPPING_LONG)) {
            KSPROPERTY_STEPPING_LONG s;
            // The members are plain bytes with no promised alignment for the structure, so the
            // value is copied out and not read through a cast pointer.
            std::memcpy(&s, m.members.data(), sizeof(s));
            return s;
        }
    }
    return std::nullopt;
}

// Looks for a list that is flagged as the default and also holds plain values. Elements larger
// than a LONG are accepted, and their first four bytes are the result. An item that publishes no
// default gives nullopt, which keeps it apart from a default of 0.
std::optional<LONG> PropertyItemDescription::Default() const
{
    for (const PropertyMembers& m : values) {
        if ((m.header.Flags & KSPROPERTY_MEMBER_FLAG_DEFAULT) != 0 &&
            m.header.MembersFlags == KSPROPERTY_MEMBER_VALUES &&
            m.header.MembersSize >= sizeof(LONG) && m.members.size() >= sizeof(LONG)) {
            LONG v;
            std::memcpy(&v, m.members.data(), sizeof(v));
            return v;
        }
    }
    return std::nullopt;
}

// The first match wins if an id is listed twice. The pointer leads into items, so it dies when
// CopyDescription next replaces the description.
const PropertyItemDescription* PropertySetDescription::Find(ULONG id) const
{
    for (const PropertyItemDescription& item : items) {
        if (item.id == id) return &item;
    }
    return nullptr;
}

// Searches the device's own sets only; those of a stream are in StreamDescription::properties. The
// result is invalid after the next RefreshStreamInfo.
const PropertySetDescription* DeviceDescription::FindProperties(const GUID& set) const
{
    for (const PropertySetDescription& s : properties) {
        if (IsEqualGUID(s.set, set)) return &s;
    }
    return nullptr;
}

// Keeps the order of ranges but leaves out the ones DataRange::Video rejects, so positions here
// may differ from those in ranges. The pointers lead into each range's bytes and last only as long
// as those do.
std::vector<const KS_DATARANGE_VIDEO*> StreamDescription::VideoRanges() const
{
    std::vector<const KS_DATARANGE_VIDEO*> out;
    for (const DataRange& r : ranges) {
        if (const KS_DATARANGE_VIDEO* v = r.Video()) out.push_back(v);
    }
    return out;
}

}  // namespace host
