// Property request buffers from outside: identifier part and value buffer of
// any length and content, checked by the stream class stand-in against the
// published tables before a minidriver sees them. The buffers are exactly as
// long as claimed, so a size let through wrongly shows up as an overrun.
#include <cstring>
#include <vector>

#include "platform/kernel/verifier.h"
#include "tests/platform/streamclass/fakeminidriver.h"

namespace {

struct Fixture {
    PDRIVER_OBJECT driver = platform::io::CreateDriverObject(u"\\Driver\\fuzzcam");
    PDRIVER_OBJECT bus = platform::io::CreateDriverObject(u"\\Driver\\fuzzbus");
    PDEVICE_OBJECT lower = nullptr;
    std::unique_ptr<platform::streamclass::Device> device;
    std::unique_ptr<platform::streamclass::Stream> stream;

    Fixture()
    {
        IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower);
        HW_INITIALIZATION_DATA data = fake::InitData();
        StreamClassRegisterAdapter(driver, nullptr, &data);
        platform::streamclass::Device::Create(driver, lower, &device);
        device->Start();
        KSDATAFORMAT format{};
        format.FormatSize = sizeof(format);
        device->OpenStream(0, &format, &stream);
    }
};

// Reads the whole identifier part and value buffer the stand-in hands over.
volatile unsigned char g_sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture fixture;
    if (size < 8 || size > 8192) return 0;
    const uint8_t selector = data[0];
    const ULONG flags = (data[1] & 3) == 0 ? KSPROPERTY_TYPE_BASICSUPPORT : data[1] & 3;
    const ULONG propertyLength = data[2] | (data[3] & 1) << 8;
    const ULONG dataLength = data[4] | (data[5] & 1) << 8;
    data += 8;
    size -= 8;

    std::vector<uint8_t> property(propertyLength);
    std::vector<uint8_t> value(dataLength);
    for (size_t i = 0; i < property.size() && i < size; ++i) property[i] = data[i];
    for (size_t i = 0; i < value.size() && propertyLength + i < size; ++i)
        value[i] = data[propertyLength + i];
    // Aim most inputs at published sets so the checks past the set lookup run.
    if (propertyLength >= sizeof(KSPROPERTY) && (selector & 0xC0) != 0xC0) {
        const GUID* sets[] = {&PROPSETID_VIDCAP_VIDEOPROCAMP, &fake::kCustomSet,
                              &KSPROPSETID_Connection};
        std::memcpy(property.data(), sets[selector % 3], sizeof(GUID));
        ULONG id = selector & 7;
        std::memcpy(property.data() + 16, &id, sizeof(id));
    }
    // Shorter than a KSPROPERTY is refused before the stand-in reads it.
    const KSPROPERTY* ks = reinterpret_cast<const KSPROPERTY*>(property.data());
    platform::streamclass::PropertyResult result =
        (selector & 0x20) != 0
            ? fixture.stream->Property(flags, ks, propertyLength,
                                       value.empty() ? nullptr : value.data(), dataLength)
            : fixture.device->DeviceProperty(flags, ks, propertyLength,
                                             value.empty() ? nullptr : value.data(), dataLength);
    for (const fake::PropertyCall& call : fake::S().propertyCalls) {
        if (call.inputSize != propertyLength || call.outputSize != dataLength) __builtin_trap();
    }
    fake::S().propertyCalls.clear();
    for (uint8_t b : value) g_sink = b;
    g_sink = static_cast<unsigned char>(result.status);
    return 0;
}
