// The real driver on a hostile camera: descriptors with lying lengths,
// endpoints missing or of the wrong type, packets longer than the packet
// size, EEPROM header fields pointing past the image. For each the driver
// either refuses the device with a status and a line saying why, or starts
// and survives (streams, or refuses the stream with a status); nothing
// hangs, leaks or breaks a verifier rule, and under ASan nothing is read
// past a buffer.
#include "emulator/hostile.h"
#include "platform/kernel/debugsink.h"
#include "tests/system/driver_stack.h"

namespace drivertest {
namespace {

using emulator::EepromLie;
using emulator::Hostility;

// What the driver does with the hostile camera.
enum class Outcome {
    Refused,        // the device start fails with a status and a logged reason
    StreamRefused,  // the device starts; opening or running the capture pin fails
    Streams,        // good frames come
    Survives,       // the stream runs; its frames are lost (none good), it stops cleanly
    BulkStream,     // no isochronous video pipe: the stream runs on the bulk pipe, which
                    // carries no frames here, and stops cleanly
};

struct Loaded {
    std::unique_ptr<host::Driver> driver;
    std::unique_ptr<host::CameraDevice> device;
};

// Opens the first I420 range and runs it; returns the run's status and
// counts the good frames among the next `want` completions (and, when
// `dropped` is given, the frames the driver counted as dropped).
NTSTATUS RunAndCount(host::CameraDevice& device, size_t want, size_t* good,
                     LONGLONG* dropped = nullptr)
{
    *good = 0;
    if (device.Description().streams.empty()) return STATUS_NOT_FOUND;
    const host::DataRange* range = nullptr;
    for (const host::DataRange& r : device.Description().streams[0].ranges)
        if (r.Video() != nullptr && r.Subtype() == "I420") {
            range = &r;
            break;
        }
    if (range == nullptr) return STATUS_NOT_FOUND;
    std::unique_ptr<host::Pin> pin;
    NTSTATUS status = device.OpenPin(0, host::VideoFormat::FromRange(*range->Video()), {}, &pin);
    if (!NT_SUCCESS(status)) return status;
    status = pin->StartReads({.depth = 4});
    if (NT_SUCCESS(status)) status = pin->SetState(KSSTATE_RUN);
    if (NT_SUCCESS(status)) {
        for (size_t i = 0; i < want; ++i) {
            host::Frame f;
            if (pin->NextFrame(&f, 2 * kTicksPerSecond) != STATUS_SUCCESS) break;
            if (f.status == STATUS_SUCCESS && !f.data.empty()) ++*good;
        }
        KSPROPERTY_DROPPEDFRAMES_CURRENT_S frames{};
        if (dropped != nullptr && NT_SUCCESS(pin->DroppedFrames(&frames).status)) {
            *dropped = frames.DropCount;
        }
    }
    EXPECT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
    return status;
}

std::string Logged()
{
    std::string text;
    for (const std::string& line : platform::debug::Lines())
        if (line.rfind("lumacap:", 0) == 0) text += line + "\n";
    return text;
}

class HostileDevice : public ::testing::Test {
protected:
    HostileDevice()
    {
        platform::debug::Clear();
        platform::debug::Capture(true);
    }
    ~HostileDevice() override { platform::debug::Capture(false); }

    // Loads the driver and plugs `model`; the start's status.
    NTSTATUS Plug(usbsim::DeviceModel& model, Loaded* out)
    {
        EXPECT_EQ(host::Driver::Load(DriverEntry, {}, &out->driver), STATUS_SUCCESS);
        if (out->driver == nullptr) return STATUS_UNSUCCESSFUL;
        EXPECT_EQ(host::CameraDevice::Plug(*out->driver, model, {}, &out->device), STATUS_SUCCESS);
        if (out->device == nullptr) return STATUS_UNSUCCESSFUL;
        return out->device->Start();
    }
    void Unplug(Loaded* loaded)
    {
        if (loaded->device != nullptr && loaded->device->Started()) {
            EXPECT_EQ(loaded->device->Stop(), STATUS_SUCCESS);
        }
        loaded->device.reset();
        EXPECT_EQ(host::CameraDevice::LastRemovalLeaks(), 0u);
        loaded->driver.reset();
        EXPECT_EQ(host::Driver::LastUnloadLeaks(), 0u);
    }

    VerifierWatch watch_;
    platform::clock::ScopedSpeed fast_{kStreamingSpeed};
    Installation installation_;
};

TEST_F(HostileDevice, LyingDescriptorsAreRefusedOrSurvived)
{
    struct Case {
        Hostility hostility;
        Outcome outcome;
        const char* why;  // in the driver's log line when refused
    };
    const Case cases[] = {
        {Hostility::None, Outcome::Streams, ""},
        // The length is cut to the bytes that came.
        {Hostility::TotalLengthPastData, Outcome::Streams, ""},
        {Hostility::TotalLengthHeaderOnly, Outcome::Refused, "no interface 0"},
        {Hostility::InterfaceLengthPastEnd, Outcome::Refused, "no interface 0"},
        // The set ends at the broken descriptor: setting 0 with one pipe,
        // no setting with bandwidth behind it.
        {Hostility::ZeroLengthEndpoint, Outcome::StreamRefused, ""},
        {Hostility::NoEndpoints, Outcome::Refused, "no pipe to stream from"},
        {Hostility::EndpointsMissing, Outcome::BulkStream, ""},
        {Hostility::VideoEndpointBulk, Outcome::BulkStream, ""},
        {Hostility::VideoEndpointOut, Outcome::Refused, "no pipe to stream from"},
        {Hostility::ShortDeviceDescriptor, Outcome::Streams, ""},
        {Hostility::OversizedPackets, Outcome::Survives, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(emulator::HostilityName(c.hostility));
        platform::debug::Clear();
        emulator::HostileCamera model(CameraAt(BusSpeed::High), c.hostility);
        Loaded loaded;
        const NTSTATUS start = Plug(model, &loaded);
        if (c.outcome == Outcome::Refused) {
            EXPECT_FALSE(NT_SUCCESS(start)) << std::hex << start;
            EXPECT_NE(Logged().find(c.why), std::string::npos) << Logged();
        } else {
            ASSERT_EQ(start, STATUS_SUCCESS) << Logged();
            // The pipe table holds only the pipes the stack gave, whatever
            // the descriptor promised.
            const auto* cls =
                static_cast<ClassDeviceContext*>(loaded.device->StreamClass().HwDeviceExtension());
            ASSERT_NE(cls->InterfaceInfo, nullptr);
            EXPECT_EQ(cls->PipeCount, cls->InterfaceInfo->NumberOfPipes);
            EXPECT_GE(cls->InterfaceInfoBytes, GET_USBD_INTERFACE_SIZE(cls->PipeCount));
            size_t good = 0;
            LONGLONG dropped = -1;
            const NTSTATUS run = RunAndCount(*loaded.device, 6, &good, &dropped);
            switch (c.outcome) {
                case Outcome::StreamRefused:
                    EXPECT_FALSE(NT_SUCCESS(run)) << std::hex << run;
                    break;
                case Outcome::Streams:
                    EXPECT_EQ(run, STATUS_SUCCESS);
                    EXPECT_EQ(good, 6u);
                    break;
                case Outcome::BulkStream:
                    EXPECT_EQ(run, STATUS_SUCCESS);
                    EXPECT_EQ(good, 0u);
                    EXPECT_EQ(cls->BulkStream, 0) << "the capture stream is the bulk one";
                    break;
                case Outcome::Survives:
                    EXPECT_EQ(run, STATUS_SUCCESS);
                    EXPECT_EQ(good, 0u);
                    EXPECT_GT(model.OversizedPacketsSent(), 0u);
                    // Every packet failed (babble): no frame ever ended, so
                    // none counts as dropped either.
                    EXPECT_EQ(dropped, 0);
                    break;
                default:
                    break;
            }
        }
        Unplug(&loaded);
    }
}

TEST_F(HostileDevice, EepromFieldsPastTheImageLeaveTheInformationIncompleteAndSayWhy)
{
    struct Case {
        EepromLie lie;
        bool identified;  // idVendor and idProduct read
        bool named;       // the name string read
    };
    const Case cases[] = {
        {EepromLie::DeviceDescriptorPastImage, false, false},
        {EepromLie::ConfigurationPastImage, true, false},
        {EepromLie::StringPastAddressSpace, true, false},
        {EepromLie::DefectListPastImage, true, true},
        {EepromLie::DefectCountPastImage, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(emulator::EepromLieName(c.lie));
        platform::debug::Clear();
        emulator::CameraOptions options = CameraAt(BusSpeed::High);
        options.eeprom = emulator::HostileEeprom(c.lie);
        emulator::HostileCamera model(options, Hostility::None);
        Loaded loaded;
        ASSERT_EQ(Plug(model, &loaded), STATUS_SUCCESS);
        const MinidriverContext* ctx = MinidriverContextOf(
            static_cast<ClassDeviceContext*>(loaded.device->StreamClass().HwDeviceExtension()));
        EXPECT_EQ(ctx->Eeprom.Valid, 1);
        EXPECT_EQ(ctx->Eeprom.IdVendor != 0, c.identified);
        EXPECT_EQ(ctx->Eeprom.Name[0] != 0, c.named);
        EXPECT_EQ(ctx->Defects.Count, 0u) << "no list from outside the image";
        EXPECT_NE(Logged().find("EEPROM information incomplete"), std::string::npos) << Logged();
        // The device still streams.
        size_t good = 0;
        EXPECT_EQ(RunAndCount(*loaded.device, 3, &good), STATUS_SUCCESS);
        EXPECT_EQ(good, 3u);
        Unplug(&loaded);
    }
}

}  // namespace
}  // namespace drivertest
