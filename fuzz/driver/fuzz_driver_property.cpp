// Property requests from outside through the stream class stand-in to the
// real driver: any published device or stream set, any item of it (or an id
// outside the table), any flags, identifier parts and value buffers of any
// length and content. The buffers are exactly as long as claimed, so a read
// or write past one faults under ASan; a success may not report more bytes
// than the value buffer holds.
//
// Input: 8 bytes of selectors and lengths, then the identifier part's bytes
// after its KSPROPERTY and the value buffer's bytes.
#include <cstring>
#include <vector>

#include "fuzz/driver/driverrig.h"

namespace {
volatile unsigned char g_sink;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8 || size > 16384) return 0;
    fuzzrig::DriverRig& rig = fuzzrig::DriverRig::Get();
    const bool onStream = (data[0] & 1) != 0;
    const std::vector<host::PropertySetDescription>& sets =
        onStream ? rig.device->Description().streams.at(0).properties
                 : rig.device->Description().properties;
    if (sets.empty()) return 0;
    const host::PropertySetDescription& set = sets[(data[0] >> 1) % sets.size()];
    ULONG id = set.items.empty() ? data[1] : set.items[data[1] % set.items.size()].id;
    if ((data[2] & 0x20) != 0) id = data[1] | (ULONG{data[3]} << 8);  // outside the table too
    ULONG flags = (data[2] & 1) != 0 ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET;
    if ((data[2] & 0x80) != 0) flags = data[3] | (static_cast<ULONG>(data[2] & 0x0E) << 8);
    const ULONG propertyLength = sizeof(KSPROPERTY) + ((data[4] | data[5] << 8) % 512);
    const ULONG dataLength = (data[6] | data[7] << 8) % 8200;
    const bool repeatIdentifier = (data[2] & 0x40) == 0;
    data += 8;
    size -= 8;

    std::vector<uint8_t> property(propertyLength);
    std::vector<uint8_t> value(dataLength);
    size_t at = 0;
    for (size_t i = sizeof(KSPROPERTY); i < property.size() && at < size; ++i)
        property[i] = data[at++];
    for (size_t i = 0; i < value.size() && at < size; ++i) value[i] = data[at++];
    KSPROPERTY ks{};
    ks.Set = set.set;
    ks.Id = id;
    ks.Flags = flags;
    std::memcpy(property.data(), &ks, sizeof(ks));
    // The video capture sets repeat the identifier at the head of the value.
    if (repeatIdentifier && value.size() >= sizeof(ks)) std::memcpy(value.data(), &ks, sizeof(ks));

    const auto* p = reinterpret_cast<const KSPROPERTY*>(property.data());
    void* v = value.empty() ? nullptr : value.data();
    const platform::streamclass::PropertyResult r =
        onStream
            ? rig.pin->StreamClass().Property(flags, p, propertyLength, v, dataLength)
            : rig.device->StreamClass().DeviceProperty(flags, p, propertyLength, v, dataLength);
    if (r.status == STATUS_PENDING) __builtin_trap();
    if (NT_SUCCESS(r.status) && r.bytesReturned > dataLength) __builtin_trap();
    for (uint8_t b : value) g_sink = b;
    return 0;
}
