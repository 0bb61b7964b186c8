// Malformed requests through the stream class stand-in to the real driver:
// every published property set and item with short, exact, oversized and
// garbage buffers in both directions, with the pin stopped and running;
// identifiers outside the published tables; data intersections with hostile
// ranges; and request sequences out of order (requests before the device
// start, reads before RUN, RUN straight from STOP, states that do not exist,
// the stream opened twice, closed twice, written to). Every buffer is exactly
// as long as claimed, so under ASan a read past one faults. Each request must
// come back with a status (never STATUS_PENDING, never more bytes than the
// buffer), nothing may leak or break a verifier rule, and afterwards the
// device still streams.
#include <cstring>
#include <random>

#include "tests/system/driver_stack.h"

namespace drivertest {
namespace {

using platform::streamclass::PropertyResult;
using platform::streamclass::RequestPtr;

// A completed request's status: a value, not "still pending".
void ExpectAnswered(NTSTATUS status, const std::string& what)
{
    EXPECT_NE(status, STATUS_PENDING) << what;
}

void ExpectAnswered(const PropertyResult& r, ULONG dataLength, const std::string& what)
{
    ExpectAnswered(r.status, what);
    if (NT_SUCCESS(r.status)) {
        EXPECT_LE(r.bytesReturned, dataLength) << what;
    }
}

std::string Hex(ULONG v)
{
    char b[16];
    std::snprintf(b, sizeof(b), "0x%X", v);
    return b;
}

// Fills `bytes` with one of the garbage patterns.
void Fill(std::vector<uint8_t>& bytes, int pattern, std::mt19937& rng)
{
    for (uint8_t& b : bytes) {
        switch (pattern) {
            case 0:
                b = 0;
                break;
            case 1:
                b = 0xFF;
                break;
            default:
                b = static_cast<uint8_t>(rng());
                break;
        }
    }
}

class MalformedRequests : public ::testing::Test {
protected:
    MalformedRequests() : stack_(CameraAt(BusSpeed::High)) {}

    // Sends one property request of `flags` for set/id with identifier and
    // value buffers of the given sizes and pattern.
    PropertyResult Send(platform::streamclass::Stream* stream, ULONG flags, const GUID& set,
                        ULONG id, ULONG propertyLength, ULONG dataLength, int pattern)
    {
        std::vector<uint8_t> property(propertyLength);
        std::vector<uint8_t> data(dataLength);
        Fill(property, pattern, rng_);
        Fill(data, pattern, rng_);
        KSPROPERTY ks{};
        ks.Set = set;
        ks.Id = id;
        ks.Flags = flags;
        std::memcpy(property.data(), &ks, std::min<size_t>(sizeof(ks), property.size()));
        // The video capture sets repeat the identifier at the head of the value.
        if (pattern == 2 && data.size() >= sizeof(ks)) std::memcpy(data.data(), &ks, sizeof(ks));
        auto* p = reinterpret_cast<const KSPROPERTY*>(property.data());
        void* value = data.empty() ? nullptr : data.data();
        return stream != nullptr ? stream->Property(flags, p, propertyLength, value, dataLength)
                                 : stack_.device->StreamClass().DeviceProperty(
                                       flags, p, propertyLength, value, dataLength);
    }

    // Every item of `sets` in both directions with short, exact, oversized
    // and empty buffers and each garbage pattern (`patterns` of them).
    // Returns the requests that reached past the stand-in's checks.
    size_t Sweep(platform::streamclass::Stream* stream,
                 const std::vector<host::PropertySetDescription>& sets, int patterns)
    {
        size_t answered = 0;
        for (const host::PropertySetDescription& set : sets) {
            for (const host::PropertyItemDescription& item : set.items) {
                const ULONG minProperty = std::max<ULONG>(item.minProperty, sizeof(KSPROPERTY));
                const ULONG minData = item.minData;
                const ULONG propertyLengths[] = {sizeof(KSPROPERTY), minProperty, minProperty + 13,
                                                 4096};
                const ULONG dataLengths[] = {0,       1,           minData > 0 ? minData - 1 : 0,
                                             minData, minData + 3, minData + 4096};
                for (ULONG flags : {ULONG{KSPROPERTY_TYPE_GET}, ULONG{KSPROPERTY_TYPE_SET}}) {
                    for (ULONG pl : propertyLengths) {
                        for (ULONG dl : dataLengths) {
                            for (int pattern = 0; pattern < patterns; ++pattern) {
                                const std::string what =
                                    host::GuidText(set.set) + " id " + Hex(item.id) + " flags " +
                                    Hex(flags) + " lengths " + std::to_string(pl) + "/" +
                                    std::to_string(dl) + " pattern " + std::to_string(pattern);
                                PropertyResult r =
                                    Send(stream, flags, set.set, item.id, pl, dl, pattern);
                                ExpectAnswered(r, dl, what);
                                if (r.status != STATUS_NOT_FOUND) ++answered;
                            }
                        }
                    }
                }
            }
        }
        return answered;
    }

    // Identifiers outside the published tables and flags that are no
    // direction: refused, whatever the buffers.
    void Outside(platform::streamclass::Stream* stream,
                 const std::vector<host::PropertySetDescription>& sets)
    {
        const GUID unknown =
            LC_GUID(0x01234567, 0x89AB, 0xCDEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF);
        for (ULONG flags : {ULONG{KSPROPERTY_TYPE_GET}, ULONG{KSPROPERTY_TYPE_SET}}) {
            EXPECT_FALSE(NT_SUCCESS(Send(stream, flags, unknown, 0, 24, 64, 2).status));
        }
        for (const host::PropertySetDescription& set : sets) {
            ULONG top = 0;
            for (const auto& item : set.items) top = std::max(top, item.id);
            for (ULONG id : {top + 1, ULONG{0x7FFFFFFF}, ULONG{0xFFFFFFFF}}) {
                for (ULONG flags : {ULONG{KSPROPERTY_TYPE_GET}, ULONG{KSPROPERTY_TYPE_SET}}) {
                    PropertyResult r = Send(stream, flags, set.set, id, 64, 4096, 2);
                    EXPECT_FALSE(NT_SUCCESS(r.status)) << host::GuidText(set.set) << " " << id;
                }
            }
            for (ULONG flags :
                 {ULONG{0}, ULONG{KSPROPERTY_TYPE_BASICSUPPORT},
                  ULONG{KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET}, ULONG{0xFFFFFFFF}}) {
                PropertyResult r = Send(stream, flags, set.set, set.items.front().id, 64, 4096, 2);
                EXPECT_FALSE(NT_SUCCESS(r.status)) << host::GuidText(set.set) << " " << flags;
            }
        }
    }

    // The device still gives frames.
    void ExpectStreams()
    {
        const host::DataRange* range = stack_.Range("I420", 320, 240);
        ASSERT_NE(range, nullptr);
        ASSERT_EQ(stack_.Run(*range), STATUS_SUCCESS);
        std::vector<host::Frame> frames = stack_.Take(3);
        ASSERT_EQ(frames.size(), 3u);
        for (const host::Frame& f : frames) EXPECT_EQ(f.status, STATUS_SUCCESS);
        stack_.Close();
    }

    platform::streamclass::Device& Class() { return stack_.device->StreamClass(); }

    std::vector<uint8_t> OpenFormatOf(const host::DataRange& range)
    {
        return host::VideoFormat::FromRange(*range.Video()).Bytes();
    }

    VerifierWatch watch_;
    // Garbage sets reach the EEPROM and register debug commands: their
    // paced vendor requests take clock time only.
    platform::clock::ScopedSpeed fast_{kStreamingSpeed};
    Installation installation_;
    DriverStack stack_;
    std::mt19937 rng_{19};
};

TEST_F(MalformedRequests, EveryDevicePropertyItemWithHostileBuffersIsAnsweredWithAStatus)
{
    ASSERT_TRUE(stack_.started);
    const auto& sets = stack_.device->Description().properties;
    ASSERT_FALSE(sets.empty());
    EXPECT_GT(Sweep(nullptr, sets, 3), 0u) << "some requests reach the driver";
    Outside(nullptr, sets);
    ExpectStreams();
}

TEST_F(MalformedRequests, EveryStreamPropertyItemStoppedAndRunningIsAnsweredWithAStatus)
{
    ASSERT_TRUE(stack_.started);
    const host::DataRange* range = stack_.Range("I420", 320, 240);
    ASSERT_NE(range, nullptr);
    const auto& sets = stack_.device->Description().streams[0].properties;
    ASSERT_FALSE(sets.empty());

    std::unique_ptr<host::Pin> pin;
    ASSERT_EQ(stack_.device->OpenPin(0, host::VideoFormat::FromRange(*range->Video()), {}, &pin),
              STATUS_SUCCESS);
    EXPECT_GT(Sweep(&pin->StreamClass(), sets, 3), 0u);
    Outside(&pin->StreamClass(), sets);

    // Running, with reads completing beside the requests; the device
    // properties too, while frames flow.
    ASSERT_EQ(pin->StartReads({.depth = 4}), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_GT(Sweep(&pin->StreamClass(), sets, 1), 0u);
    EXPECT_GT(Sweep(nullptr, stack_.device->Description().properties, 1), 0u);
    EXPECT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
    pin.reset();
    ExpectStreams();
}

TEST_F(MalformedRequests, HostileDataRangesAreIntersectedOrRefusedWithinTheirBytes)
{
    ASSERT_TRUE(stack_.started);
    ASSERT_FALSE(stack_.Ranges().empty());
    const host::DataRange& published = *stack_.Ranges().front();

    // Mutations of a published video range; each gives the range's bytes.
    using Mutation = std::function<void(std::vector<uint8_t>&)>;
    auto video = [](std::vector<uint8_t>& b) {
        return reinterpret_cast<KS_DATARANGE_VIDEO*>(b.data());
    };
    const std::vector<std::pair<const char*, Mutation>> mutations = {
        {"as published", [](std::vector<uint8_t>&) {}},
        {"FormatSize 0",
         [](std::vector<uint8_t>& b) { reinterpret_cast<KSDATARANGE*>(b.data())->FormatSize = 0; }},
        {"only a KSDATARANGE",
         [](std::vector<uint8_t>& b) {
             b.resize(sizeof(KSDATARANGE));
             reinterpret_cast<KSDATARANGE*>(b.data())->FormatSize = sizeof(KSDATARANGE);
         }},
        {"one byte short of a video range",
         [](std::vector<uint8_t>& b) {
             b.resize(sizeof(KS_DATARANGE_VIDEO) - 1);
             reinterpret_cast<KSDATARANGE*>(b.data())->FormatSize = ULONG(b.size());
         }},
        {"4 KB longer",
         [](std::vector<uint8_t>& b) {
             b.resize(b.size() + 4096, 0xA5);
             reinterpret_cast<KSDATARANGE*>(b.data())->FormatSize = ULONG(b.size());
         }},
        {"null (wildcard) subtype",
         [](std::vector<uint8_t>& b) {
             reinterpret_cast<KSDATARANGE*>(b.data())->SubFormat = GUID{};
         }},
        {"zero size",
         [video](std::vector<uint8_t>& b) {
             video(b)->VideoInfoHeader.bmiHeader.biWidth = 0;
             video(b)->VideoInfoHeader.bmiHeader.biHeight = 0;
         }},
        {"negative size",
         [video](std::vector<uint8_t>& b) {
             video(b)->VideoInfoHeader.bmiHeader.biWidth = -640;
             video(b)->VideoInfoHeader.bmiHeader.biHeight = INT32_MIN;
         }},
        {"huge size",
         [video](std::vector<uint8_t>& b) {
             video(b)->VideoInfoHeader.bmiHeader.biWidth = INT32_MAX;
             video(b)->VideoInfoHeader.bmiHeader.biHeight = INT32_MAX;
         }},
        {"biSize huge",
         [video](std::vector<uint8_t>& b) {
             video(b)->VideoInfoHeader.bmiHeader.biSize = 0xFFFFFFF0u;
         }},
        {"biSize 0",
         [video](std::vector<uint8_t>& b) { video(b)->VideoInfoHeader.bmiHeader.biSize = 0; }},
        {"intervals reversed and negative",
         [video](std::vector<uint8_t>& b) {
             video(b)->ConfigCaps.MinFrameInterval = INT64_MAX;
             video(b)->ConfigCaps.MaxFrameInterval = -1;
             video(b)->VideoInfoHeader.AvgTimePerFrame = INT64_MIN;
         }},
        {"interval 0",
         [video](std::vector<uint8_t>& b) {
             video(b)->VideoInfoHeader.AvgTimePerFrame = 0;
             video(b)->ConfigCaps.MinFrameInterval = 0;
             video(b)->ConfigCaps.MaxFrameInterval = 0;
         }},
        {"garbage caps",
         [](std::vector<uint8_t>& b) {
             for (size_t i = sizeof(KSDATARANGE); i < b.size(); ++i) b[i] = uint8_t(i * 37 + 11);
         }},
    };

    for (const auto& [name, mutate] : mutations) {
        std::vector<uint8_t> range = published.bytes;
        mutate(range);
        const auto* ks = reinterpret_cast<const KSDATARANGE*>(range.data());
        for (ULONG stream : {ULONG{0}, ULONG{1}, ULONG{2}, ULONG{99}, ULONG{0xFFFFFFFF}}) {
            // The size query first, then buffers around the size it answers.
            PropertyResult query = Class().DataIntersection(stream, ks, nullptr, 0);
            ExpectAnswered(query.status, name);
            const ULONG need = query.status == STATUS_BUFFER_OVERFLOW ? query.bytesReturned : 0;
            EXPECT_LE(need, 1u << 16) << name << ": a size the range cannot justify";
            std::vector<ULONG> sizes = {1, sizeof(KSDATAFORMAT), 4096};
            if (need > 1) sizes.insert(sizes.end(), {need - 1, need});
            for (ULONG size : sizes) {
                std::vector<uint8_t> out(size, 0xCC);
                PropertyResult r = Class().DataIntersection(stream, ks, out.data(), size);
                const std::string what = std::string(name) + " stream " + std::to_string(stream) +
                                         " buffer " + std::to_string(size);
                ExpectAnswered(r, size, what);
                if (NT_SUCCESS(r.status) && r.bytesReturned >= sizeof(KSDATAFORMAT)) {
                    EXPECT_LE(reinterpret_cast<const KSDATAFORMAT*>(out.data())->FormatSize,
                              r.bytesReturned)
                        << what;
                }
                if (size < need) {
                    EXPECT_FALSE(NT_SUCCESS(r.status)) << what;
                }
            }
        }
    }
    ExpectStreams();
}

TEST_F(MalformedRequests, RequestsOutOfOrderAreRefusedOrHarmless)
{
    ASSERT_TRUE(stack_.started);
    const host::DataRange* range = stack_.Range("I420", 320, 240);
    ASSERT_NE(range, nullptr);
    const std::vector<uint8_t> format = OpenFormatOf(*range);
    const auto* open = reinterpret_cast<const KSDATAFORMAT*>(format.data());
    const ULONG extent = host::VideoFormat::FromRange(*range->Video()).ImageSize();

    // Streams that do not exist, and open formats that do not fit.
    for (ULONG number : {ULONG{2}, ULONG{99}, ULONG{0xFFFFFFFF}}) {
        std::unique_ptr<platform::streamclass::Stream> s;
        EXPECT_FALSE(NT_SUCCESS(Class().OpenStream(number, open, &s))) << number;
    }
    {
        std::vector<uint8_t> bad = format;
        reinterpret_cast<KSDATAFORMAT*>(bad.data())->FormatSize = sizeof(KSDATAFORMAT);
        bad.resize(sizeof(KSDATAFORMAT));
        std::unique_ptr<platform::streamclass::Stream> s;
        EXPECT_FALSE(
            NT_SUCCESS(Class().OpenStream(0, reinterpret_cast<KSDATAFORMAT*>(bad.data()), &s)))
            << "a video open format without its video info header";
        bad = format;
        auto* f = reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(bad.data());
        f->VideoInfoHeader.bmiHeader.biWidth = 1234;
        f->VideoInfoHeader.bmiHeader.biSizeImage = 7;
        EXPECT_FALSE(NT_SUCCESS(Class().OpenStream(0, &f->DataFormat, &s))) << "unpublished size";
    }

    std::unique_ptr<platform::streamclass::Stream> stream;
    ASSERT_EQ(Class().OpenStream(0, open, &stream), STATUS_SUCCESS);
    {
        std::unique_ptr<platform::streamclass::Stream> second;
        EXPECT_FALSE(NT_SUCCESS(Class().OpenStream(0, open, &second))) << "one instance";
    }

    // A read before RUN: it waits or comes back, and the close returns it.
    std::vector<uint8_t> early(extent);
    RequestPtr before = stream->Read(early.data(), extent);
    // States that do not exist, a write on a capture pin, commands nobody knows.
    for (ULONG state : {ULONG{4}, ULONG{7}, ULONG{0xFFFFFFFF}}) {
        ExpectAnswered(stream->SetState(static_cast<KSSTATE>(state)), "state " + Hex(state));
    }
    KSSTATE now = KSSTATE_RUN;
    ExpectAnswered(stream->GetState(&now), "get state");
    EXPECT_EQ(now, KSSTATE_STOP) << "a state that does not exist is not taken";
    {
        std::vector<uint8_t> data(extent, 0x5A);
        RequestPtr write = stream->NewDataRequest(SRB_WRITE_DATA);
        write->Header()->Data = data.data();
        write->Header()->FrameExtent = extent;
        write->Header()->DataUsed = extent;
        stream->SendData(write);
        ExpectAnswered(write->Wait(), "write");
        EXPECT_FALSE(NT_SUCCESS(write->Status())) << "a capture pin takes no data";
    }
    for (SRB_COMMAND command : {SRB_UNKNOWN_STREAM_COMMAND, static_cast<SRB_COMMAND>(0x7F)}) {
        RequestPtr r = stream->NewControlRequest(command);
        stream->SendControl(r);
        ExpectAnswered(r->Wait(), "stream command " + Hex(command));
    }

    // RUN straight from STOP, reads of no and one byte beside good ones.
    NTSTATUS run = stream->SetState(KSSTATE_RUN);
    ExpectAnswered(run, "RUN from STOP");
    std::vector<uint8_t> one(1);
    RequestPtr empty = stream->Read(nullptr, 0);
    RequestPtr tiny = stream->Read(one.data(), 1);
    std::vector<std::vector<uint8_t>> buffers(3, std::vector<uint8_t>(extent));
    std::vector<RequestPtr> reads;
    for (auto& b : buffers) reads.push_back(stream->Read(b.data(), extent));
    if (NT_SUCCESS(run)) {
        for (const RequestPtr& r : reads) {
            EXPECT_EQ(r->Wait(), STATUS_SUCCESS);
            EXPECT_LE(r->Header()->DataUsed, extent);
        }
    }
    EXPECT_EQ(stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    for (const RequestPtr& r : {before, empty, tiny}) {
        ExpectAnswered(r->Wait(), "early, empty and tiny reads");
        EXPECT_LE(r->Header()->DataUsed, r->Header()->FrameExtent);
    }
    for (const RequestPtr& r : reads) ExpectAnswered(r->Wait(), "reads");

    // Closed, then closed again behind the stand-in's back, and asked for
    // its state: refused or harmless, never a second release.
    EXPECT_EQ(Class().CloseStream(*stream), STATUS_SUCCESS);
    RequestPtr again = Class().NewDeviceRequest(SRB_CLOSE_STREAM);
    again->Srb()->StreamObject = stream->Object();
    ExpectAnswered(Class().Call(again), "second close");
    stream.reset();
    ExpectStreams();
}

// Requests before the device start and after its stop: the driver answers
// them without a device behind it.
TEST(MalformedRequestsUnstarted, RequestsBeforeStartAndAfterStopAreRefused)
{
    VerifierWatch watch;
    platform::clock::ScopedSpeed fast{kStreamingSpeed};
    Installation installation;
    emulator::Camera camera(CameraAt(BusSpeed::High));
    std::unique_ptr<host::Driver> driver;
    ASSERT_EQ(host::Driver::Load(DriverEntry, {}, &driver), STATUS_SUCCESS);
    std::unique_ptr<host::CameraDevice> device;
    ASSERT_EQ(host::CameraDevice::Plug(*driver, camera, {}, &device), STATUS_SUCCESS);
    platform::streamclass::Device& cls = device->StreamClass();

    KS_DATAFORMAT_VIDEOINFOHEADER format{};
    format.DataFormat.FormatSize = sizeof(format);
    auto unstarted = [&](const char* when) {
        std::unique_ptr<platform::streamclass::Stream> s;
        EXPECT_FALSE(NT_SUCCESS(cls.OpenStream(0, &format.DataFormat, &s))) << when;
        KS_DATARANGE_VIDEO range{};
        range.DataRange.FormatSize = sizeof(range);
        PropertyResult r = cls.DataIntersection(0, &range.DataRange, nullptr, 0);
        EXPECT_NE(r.status, STATUS_PENDING) << when;
        EXPECT_FALSE(NT_SUCCESS(r.status)) << when;
        ExpectAnswered(cls.ChangePowerState(PowerDeviceD3), when);
        ExpectAnswered(cls.ChangePowerState(PowerDeviceD0), when);
    };
    unstarted("before the start");
    ExpectAnswered(cls.Uninitialize(), "uninitialise before the start");

    ASSERT_EQ(device->Start(), STATUS_SUCCESS);
    ASSERT_EQ(device->Stop(), STATUS_SUCCESS);
    unstarted("after the stop");
    ExpectAnswered(cls.Uninitialize(), "second uninitialise");

    device.reset();
    EXPECT_EQ(host::CameraDevice::LastRemovalLeaks(), 0u);
    driver.reset();
    EXPECT_EQ(host::Driver::LastUnloadLeaks(), 0u);
}

}  // namespace
}  // namespace drivertest
