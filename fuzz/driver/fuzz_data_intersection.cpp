// Data intersections from outside: the caller's range (any bytes, or a
// published range with the input's bytes mixed into it), any stream number
// and any format buffer size, to the real driver. The range is exactly
// FormatSize bytes when it claims fewer than it has (at least a KSDATARANGE,
// as the class driver checks before it asks), the format buffer exactly its
// size; a success may not report more than the buffer holds, and a returned
// format may not claim more than was returned.
//
// Input: 4 bytes (stream selector, buffer size, mode and range choice), then
// the range bytes (raw mode) or the bytes mixed into a published range.
#include <cstring>
#include <vector>

#include "fuzz/driver/driverrig.h"

namespace {
volatile unsigned char g_sink;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4 || size > 8192) return 0;
    fuzzrig::DriverRig& rig = fuzzrig::DriverRig::Get();
    const ULONG streams[] = {0, 0, 0, 1, 2, 0xFFFFFFFF};
    const ULONG stream = streams[data[0] % 6];
    const ULONG bufferSize = (data[1] | (data[2] & 0x7F) << 8) % 4096;
    const bool mix = (data[2] & 0x80) == 0;
    const uint8_t choice = data[3];
    data += 4;
    size -= 4;

    std::vector<uint8_t> range;
    if (mix) {
        const auto& ranges = rig.device->Description().streams.at(0).ranges;
        range = ranges[choice % ranges.size()].bytes;
        // XOR the input over the range; past its end the input extends it.
        for (size_t i = 0; i < size; ++i) {
            if (i < range.size()) {
                range[i] ^= data[i];
            } else {
                range.push_back(data[i]);
            }
        }
    } else {
        range.assign(data, data + size);
    }
    if (range.size() < sizeof(KSDATARANGE)) range.resize(sizeof(KSDATARANGE));
    auto* ks = reinterpret_cast<KSDATARANGE*>(range.data());
    if (ks->FormatSize > range.size()) ks->FormatSize = static_cast<ULONG>(range.size());
    // A range shorter than it claims to be is cut to what it claims.
    if (ks->FormatSize >= sizeof(KSDATARANGE)) range.resize(ks->FormatSize);
    ks = reinterpret_cast<KSDATARANGE*>(range.data());

    std::vector<uint8_t> out(bufferSize);
    const platform::streamclass::PropertyResult r = rig.device->StreamClass().DataIntersection(
        stream, ks, out.empty() ? nullptr : out.data(), bufferSize);
    if (r.status == STATUS_PENDING) __builtin_trap();
    if (NT_SUCCESS(r.status)) {
        if (r.bytesReturned > bufferSize) __builtin_trap();
        if (r.bytesReturned >= sizeof(KSDATAFORMAT) &&
            reinterpret_cast<const KSDATAFORMAT*>(out.data())->FormatSize > r.bytesReturned)
            __builtin_trap();
    }
    for (uint8_t b : out) g_sink = b;
    return 0;
}
