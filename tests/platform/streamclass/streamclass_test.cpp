// The stream class stand-in against a small fake minidriver: registration,
// device creation, request round trips, property validation, cancellation,
// time-outs, master clocks, events and the IRPs of the class device object.
#include <gtest/gtest.h>

#include <thread>

#include "platform/kernel/clock.h"
#include "platform/kernel/io.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "tests/platform/streamclass/fakeminidriver.h"

namespace {

using platform::streamclass::Device;
using platform::streamclass::EventPtr;
using platform::streamclass::MasterClock;
using platform::streamclass::PropertyResult;
using platform::streamclass::RequestPtr;
using platform::streamclass::Stream;
using namespace std::chrono_literals;

// Counts the PnP IRPs that get as far as the lower device. It is a global because a dispatch
// routine has no access to the fixture, so SetUp has to zero it before each test.
int g_lowerPnp = 0;
// Stands for a bus driver that handles no PnP request. The status goes into the IRP before
// IoCompleteRequest, since the IRP may be gone once that call returns; for the same reason the
// return value repeats the constant instead of reading the IRP.
NTSTATUS LowerPnp(PDEVICE_OBJECT, PIRP irp)
{
    ++g_lowerPnp;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_NOT_SUPPORTED;
}

// Builds a 320 by 240 YUY2 format. FormatSize covers the whole structure, so a caller can pass a
// pointer to the leading DataFormat member and the receiver still knows that the video header
// follows it.
KS_DATAFORMAT_VIDEOINFOHEADER VideoFormat()
{
    KS_DATAFORMAT_VIDEOINFOHEADER format{};
    format.DataFormat.FormatSize = sizeof(format);
    format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    format.DataFormat.SubFormat = MEDIASUBTYPE_YUY2;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    format.VideoInfoHeader.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
    format.VideoInfoHeader.bmiHeader.biWidth = 320;
    format.VideoInfoHeader.bmiHeader.biHeight = 240;
    return format;
}

// Puts a fresh device of the fakecam driver above a fakebus device for each test. Verifier
// violations are collected rather than left to the previous handler, so a test can demand an exact
// list of rules or an empty one. The device is created but not started; tests that need a
// description or a stream call Start or StartAndOpen themselves.
class StreamClassTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fake's state is one shared object, so it is destroyed and built again at the same
        // address. This clears the counters, recorded calls and chosen behaviours of the test
        // before. Nothing may use the state between these two lines.
        fake::S().~State();
        new (&fake::S()) fake::State();
        g_lowerPnp = 0;
        // Installed before any driver or device exists, so violations during setup are recorded
        // too. Only the rule name is kept, in order of arrival.
        previous_ = platform::verifier::SetViolationHandler(
            [this](const platform::verifier::Violation& v) { violations_.push_back(v.rule); });
        driver_ = platform::io::CreateDriverObject(u"\\Driver\\fakecam");
        lowerDriver_ = platform::io::CreateDriverObject(u"\\Driver\\fakebus");
        lowerDriver_->MajorFunction[IRP_MJ_PNP] = LowerPnp;
        ASSERT_EQ(IoCreateDevice(lowerDriver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower_),
                  STATUS_SUCCESS);
        HW_INITIALIZATION_DATA data = fake::InitData();
        // Registration has to come before Device::Create, which answers
        // STATUS_INVALID_DEVICE_REQUEST for a driver object that has no registered adapter.
        ASSERT_EQ(StreamClassRegisterAdapter(driver_, nullptr, &data), STATUS_SUCCESS);
        ASSERT_EQ(Device::Create(driver_, lower_, &device_), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        // Teardown runs from the top of the stack down: the stream before its device, the device
        // before its registration and the lower device it is attached to, and the driver objects
        // last. The leak check counts only once all of these are gone.
        stream_.reset();
        device_.reset();
        platform::streamclass::ForgetAdapter(driver_);
        IoDeleteDevice(lower_);
        platform::io::DeleteDriverObject(lowerDriver_);
        platform::io::DeleteDriverObject(driver_);
        // The stand-in frees every IRP and object it made.
        EXPECT_EQ(platform::pool::ReportLeaks("device removal"), 0u);
        // The handler captured this fixture, so it must be replaced before the fixture is
        // destroyed. Doing it last keeps it in place during the whole teardown.
        platform::verifier::SetViolationHandler(previous_);
    }

    // Brings the device to the point where stream 0 is open. The ASSERT macros need a function
    // returning void, which is why the stream is handed over in stream_ and not as a result.
    void StartAndOpen()
    {
        ASSERT_EQ(device_->Start(), STATUS_SUCCESS);
        KS_DATAFORMAT_VIDEOINFOHEADER format = VideoFormat();
        ASSERT_EQ(device_->OpenStream(0, &format.DataFormat, &stream_), STATUS_SUCCESS);
    }

    // The close request needs the live Stream object, so stream_ is released only after the device
    // has closed it.
    void CloseStream()
    {
        ASSERT_EQ(device_->CloseStream(*stream_), STATUS_SUCCESS);
        stream_.reset();
    }

    // Sends one device property request in which the property and the data share a buffer, as they
    // do for this structure. The two lengths are passed on unchanged so that tests can lie about
    // them. The 64 extra bytes leave room for this: the structure takes 40, so the largest length
    // tried, 100, stays within the 104 bytes present.
    PropertyResult ProcAmp(ULONG flags, ULONG id, ULONG propertyLength, ULONG dataLength,
                           const GUID& set = PROPSETID_VIDCAP_VIDEOPROCAMP)
    {
        struct {
            KSPROPERTY_VIDEOPROCAMP_S s;
            unsigned char extra[64];
        } value{};
        value.s.Property.Set = set;
        value.s.Property.Id = id;
        value.s.Property.Flags = flags;
        return device_->DeviceProperty(flags, &value.s.Property, propertyLength, &value,
                                       dataLength);
    }

    platform::verifier::ViolationHandler previous_;
    std::vector<std::string> violations_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDRIVER_OBJECT lowerDriver_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    // Declared before stream_, so that the reverse order of member destruction also lets the
    // stream go first.
    std::unique_ptr<Device> device_;
    std::unique_ptr<Stream> stream_;
};

// ---------------------------------------------------------------------------
// Registration and creation
// ---------------------------------------------------------------------------

TEST_F(StreamClassTest, RegistrationKeepsACopyAndRefusesBadData)
{
    // Each bad registration starts from a fresh valid record and spoils one field, so the status
    // can only come from that field. Here the stated size is 8 bytes short, which is refused as a
    // revision mismatch.
    HW_INITIALIZATION_DATA data = fake::InitData();
    data.HwInitializationDataSize = sizeof(data) - 8;
    EXPECT_EQ(StreamClassRegisterAdapter(driver_, nullptr, &data), STATUS_REVISION_MISMATCH);
    data = fake::InitData();
    data.HwReceivePacket = nullptr;
    EXPECT_EQ(StreamClassRegisterAdapter(driver_, nullptr, &data), STATUS_INVALID_PARAMETER);

    // The refused registrations left the first one in place, and it is a copy.
    const HW_INITIALIZATION_DATA* kept = platform::streamclass::RegisteredAdapter(driver_);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->HwReceivePacket, &fake::ReceiveDevice);
    EXPECT_EQ(kept->DeviceExtensionSize, fake::kDeviceExtensionSize);
    EXPECT_EQ(driver_->MajorFunction[IRP_MJ_PNP] != nullptr, true);

    PDRIVER_OBJECT other = platform::io::CreateDriverObject(u"\\Driver\\unregistered");
    std::unique_ptr<Device> none;
    // The lower device is a good one here; only the missing registration makes creation fail, and
    // the output pointer must stay empty.
    EXPECT_EQ(Device::Create(other, lower_, &none), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(none, nullptr);
    platform::io::DeleteDriverObject(other);
}

TEST_F(StreamClassTest, DeviceSitsAboveTheLowerDeviceWithAZeroedExtension)
{
    // IoGetAttachedDevice returns the top of the stack, so equality proves that creation attached
    // the class device object above the lower device.
    EXPECT_EQ(IoGetAttachedDevice(lower_), device_->ClassDeviceObject());
    ASSERT_EQ(device_->Initialize(), STATUS_SUCCESS);
    EXPECT_TRUE(fake::S().extensionWasZero);
    const PORT_CONFIGURATION_INFORMATION& config = fake::S().config;
    EXPECT_EQ(config.HwDeviceExtension, device_->HwDeviceExtension());
    EXPECT_EQ(config.ClassDeviceObject, device_->ClassDeviceObject());
    EXPECT_EQ(config.PhysicalDeviceObject, lower_);
    EXPECT_EQ(config.NumberOfAccessRanges, 0u);
    // The announced size has room for the header and exactly one stream record. GetStreamInfo is
    // later held to this size.
    EXPECT_EQ(device_->ConfigInfo().StreamDescriptorSize,
              sizeof(HW_STREAM_HEADER) + sizeof(HW_STREAM_INFORMATION));
    EXPECT_TRUE(fake::S().everySrbExtensionZero);
}

TEST_F(StreamClassTest, AccessRangesReachTheMinidriver)
{
    // The ranges must be set before Initialize, which passes them on in the configuration. The
    // request fails in this test, yet the fake has already recorded the count and the pointer, and
    // those are what is checked.
    device_->SetAccessRanges({ACCESS_RANGE{}});
    EXPECT_EQ(device_->Initialize(), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(fake::S().config.NumberOfAccessRanges, 1u);
    EXPECT_NE(fake::S().config.AccessRanges, nullptr);
}

TEST_F(StreamClassTest, StartSendsTheThreeRequestsInOrderAndKeepsTheDescription)
{
    ASSERT_EQ(device_->Start(), STATUS_SUCCESS);
    // The order matters: the description can only be fetched after initialization has announced
    // its size, and completion is reported last.
    EXPECT_EQ(fake::S().deviceCommands,
              (std::vector<SRB_COMMAND>{SRB_INITIALIZE_DEVICE, SRB_GET_STREAM_INFO,
                                        SRB_INITIALIZATION_COMPLETE}));
    ASSERT_NE(device_->StreamHeader(), nullptr);
    EXPECT_EQ(device_->StreamHeader()->NumberOfStreams, 1u);
    ASSERT_NE(device_->StreamInformation(0), nullptr);
    // Compares addresses, not GUID values: the kept description still points at the GUID that the
    // minidriver named. Index 1 is one past the single stream and gives null.
    EXPECT_EQ(device_->StreamInformation(0)->Name, &PINNAME_VIDEO_CAPTURE);
    EXPECT_EQ(device_->StreamInformation(1), nullptr);
    EXPECT_EQ(device_->OutstandingCount(), 0u);
    EXPECT_TRUE(violations_.empty());
}

TEST_F(StreamClassTest, StreamDescriptionLargerThanAnnouncedIsAViolation)
{
    // Initialize runs while the fake still has one stream, so the announced size is for one.
    // Raising the count only afterwards makes the fill larger than the announcement, and the
    // description is then dropped altogether.
    ASSERT_EQ(device_->Initialize(), STATUS_SUCCESS);
    fake::S().streams = 2;  // fills two stream records into room for one
    EXPECT_NE(device_->GetStreamInfo(), STATUS_SUCCESS);
    EXPECT_EQ(violations_, std::vector<std::string>{"stream-descriptor-overrun"});
    EXPECT_EQ(device_->StreamHeader(), nullptr);
}

// ---------------------------------------------------------------------------
// Streams and completions
// ---------------------------------------------------------------------------

TEST_F(StreamClassTest, StreamRoundTrip)
{
    StartAndOpen();
    EXPECT_TRUE(fake::S().streamExtensionWasZero);
    EXPECT_EQ(stream_->Object()->HwDeviceExtension, device_->HwDeviceExtension());

    EXPECT_EQ(stream_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // Starts at a value other than the expected one, so a GetState that succeeds without writing
    // the state would be noticed.
    KSSTATE state = KSSTATE_STOP;
    EXPECT_EQ(stream_->GetState(&state), STATUS_SUCCESS);
    EXPECT_EQ(state, KSSTATE_RUN);

    std::vector<uint8_t> buffer(1000);
    RequestPtr read = stream_->Read(buffer.data(), 1000);
    EXPECT_FALSE(read->Completed());
    EXPECT_EQ(read->Srb()->Flags, ULONG(SRB_HW_FLAGS_DATA_TRANSFER | SRB_HW_FLAGS_STREAM_REQUEST));
    // The frame information follows the stream header directly, so the header's Size is the sum of
    // both structures while ExtendedHeaderSize counts the second one alone.
    EXPECT_EQ(read->Header()->Size, sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO));
    ASSERT_NE(read->FrameInfo(), nullptr);
    EXPECT_EQ(read->FrameInfo()->ExtendedHeaderSize, sizeof(KS_FRAME_INFO));
    EXPECT_EQ(read->Header()->FrameExtent, 1000u);

    PHW_STREAM_REQUEST_BLOCK srb = fake::TakeRead();
    ASSERT_EQ(srb, read->Srb());
    // The minidriver reports the length through the SRB's buffer array, and the caller must find
    // the same 321 in the request's own header.
    srb->CommandData.DataBufferArray->DataUsed = 321;
    fake::CompleteStream(srb, STATUS_SUCCESS);
    EXPECT_TRUE(read->Completed());
    EXPECT_EQ(read->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(read->Header()->DataUsed, 321u);
    EXPECT_TRUE(fake::S().everySrbExtensionZero);
    CloseStream();
    EXPECT_TRUE(violations_.empty());
}

TEST_F(StreamClassTest, CompletionFromAnotherThreadWakesTheWaiter)
{
    StartAndOpen();
    std::vector<uint8_t> buffer(64);
    std::atomic<int> callbacks{0};
    // Built by hand instead of with Read, which would send it at once. The callback has to be in
    // place before SendData, because the other thread may complete the request immediately after
    // it.
    RequestPtr read = stream_->NewDataRequest();
    read->Header()->Data = buffer.data();
    read->Header()->FrameExtent = 64;
    read->SetCompletionCallback([&](platform::streamclass::Request& r) {
        EXPECT_TRUE(r.Completed());
        callbacks++;
    });
    stream_->SendData(read);
    std::thread completer([] {
        PHW_STREAM_REQUEST_BLOCK srb = nullptr;
        while ((srb = fake::TakeRead()) == nullptr) std::this_thread::yield();
        fake::CompleteStream(srb, STATUS_DEVICE_DATA_ERROR);
    });
    EXPECT_EQ(read->Wait(), STATUS_DEVICE_DATA_ERROR);
    // Joining first means CompleteStream has returned in the other thread, so the callback count
    // is final whether Wait woke before or after the callback ran.
    completer.join();
    EXPECT_EQ(callbacks.load(), 1);
    CloseStream();
}

TEST_F(StreamClassTest, DoubleAndMisroutedCompletionsAreViolations)
{
    StartAndOpen();
    std::vector<uint8_t> buffer(64);
    RequestPtr read = stream_->Read(buffer.data(), 64);
    PHW_STREAM_REQUEST_BLOCK srb = fake::TakeRead();
    ASSERT_NE(srb, nullptr);

    // A stream request completed as a device request.
    StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
    // The misrouted call is reported and otherwise ignored. The request stays outstanding, so the
    // correct completion that follows is still accepted, and only the repeat of it adds a second
    // violation.
    EXPECT_EQ(violations_, std::vector<std::string>{"srb-wrong-completion"});
    EXPECT_FALSE(read->Completed());

    fake::CompleteStream(srb, STATUS_SUCCESS);
    fake::CompleteStream(srb, STATUS_SUCCESS);
    EXPECT_EQ(violations_,
              (std::vector<std::string>{"srb-wrong-completion", "srb-not-outstanding"}));
    CloseStream();
}

TEST_F(StreamClassTest, RequestsLeftAtCloseAreAViolation)
{
    StartAndOpen();
    // Makes the fake keep its queued reads on close instead of completing them. The close itself
    // still succeeds; the request left over shows up only as a violation.
    fake::S().closeLeavesReads = true;
    std::vector<uint8_t> buffer(64);
    RequestPtr read = stream_->Read(buffer.data(), 64);
    EXPECT_EQ(device_->CloseStream(*stream_), STATUS_SUCCESS);
    EXPECT_EQ(violations_, std::vector<std::string>{"srb-outstanding-at-close"});
    // Complete it so the device can go.
    fake::CompleteStream(fake::TakeRead(), STATUS_CANCELLED);
    EXPECT_TRUE(read->Completed());
}

// ---------------------------------------------------------------------------
// Property validation
// ---------------------------------------------------------------------------

TEST_F(StreamClassTest, DevicePropertiesAreCheckedAgainstThePublishedTables)
{
    ASSERT_EQ(device_->Start(), STATUS_SUCCESS);
    const GUID unknownSet = LC_GUID(0x99999999, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    // One request and its expected outcome. The last field tells a refusal by the class layer from
    // an answer by the minidriver: a refused request must never show up in propertyCalls.
    struct Case {
        const char* name;
        ULONG flags;
        GUID set;
        ULONG id;
        ULONG propertyLength;
        ULONG dataLength;
        NTSTATUS status;
        ULONG bytes;
        bool reachesMinidriver;
    };
    // Rows come in pairs around a limit: 39 and 40 bytes of data, 31 and 32 bytes for an item with
    // a larger MinProperty, 23 and 24 bytes for KSPROPERTY itself. Empty data for an item that
    // needs 40 is a size query, answered with STATUS_BUFFER_OVERFLOW and the 40 bytes needed, but
    // an item with MinData 0 goes through to the minidriver.
    const Case cases[] = {
        {"valid get", KSPROPERTY_TYPE_GET, PROPSETID_VIDCAP_VIDEOPROCAMP, 0, 24, 40, STATUS_SUCCESS,
         40, true},
        {"valid set", KSPROPERTY_TYPE_SET, PROPSETID_VIDCAP_VIDEOPROCAMP, 0, 40, 40, STATUS_SUCCESS,
         0, true},
        {"larger buffer", KSPROPERTY_TYPE_GET, PROPSETID_VIDCAP_VIDEOPROCAMP, 0, 24, 100,
         STATUS_SUCCESS, 40, true},
        {"data one short", KSPROPERTY_TYPE_GET, PROPSETID_VIDCAP_VIDEOPROCAMP, 0, 24, 39,
         STATUS_BUFFER_TOO_SMALL, 0, false},
        {"size query", KSPROPERTY_TYPE_GET, PROPSETID_VIDCAP_VIDEOPROCAMP, 0, 24, 0,
         STATUS_BUFFER_OVERFLOW, 40, false},
        {"property below MinProperty", KSPROPERTY_TYPE_GET, PROPSETID_VIDCAP_VIDEOPROCAMP, 1, 31,
         40, STATUS_INVALID_PARAMETER, 0, false},
        {"property at MinProperty", KSPROPERTY_TYPE_GET, PROPSETID_VIDCAP_VIDEOPROCAMP, 1, 32, 40,
         STATUS_SUCCESS, 40, true},
        {"shorter than KSPROPERTY", KSPROPERTY_TYPE_GET, PROPSETID_VIDCAP_VIDEOPROCAMP, 0, 23, 40,
         STATUS_INVALID_BUFFER_SIZE, 0, false},
        {"set of a get-only item", KSPROPERTY_TYPE_SET, PROPSETID_VIDCAP_VIDEOPROCAMP, 1, 40, 40,
         STATUS_NOT_FOUND, 0, false},
        {"unknown id", KSPROPERTY_TYPE_GET, PROPSETID_VIDCAP_VIDEOPROCAMP, 9, 40, 40,
         STATUS_NOT_FOUND, 0, false},
        {"unknown set", KSPROPERTY_TYPE_GET, unknownSet, 0, 40, 40, STATUS_NOT_FOUND, 0, false},
        {"stream set on the device", KSPROPERTY_TYPE_GET, KSPROPSETID_Connection, 3, 40, 40,
         STATUS_NOT_FOUND, 0, false},
        {"basic support", KSPROPERTY_TYPE_BASICSUPPORT, PROPSETID_VIDCAP_VIDEOPROCAMP, 0, 40, 40,
         STATUS_NOT_SUPPORTED, 0, false},
        {"MinData 0 passes an empty buffer", KSPROPERTY_TYPE_GET, fake::kCustomSet, 5, 24, 0,
         STATUS_SUCCESS, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = fake::S().propertyCalls.size();
        PropertyResult result = ProcAmp(c.flags, c.id, c.propertyLength, c.dataLength, c.set);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.bytesReturned, c.bytes);
        // Must stop the test on a mismatch, because back() below would otherwise read an older
        // row's call or an empty vector.
        ASSERT_EQ(fake::S().propertyCalls.size(), before + (c.reachesMinidriver ? 1 : 0));
        if (c.reachesMinidriver) {
            const fake::PropertyCall& call = fake::S().propertyCalls.back();
            EXPECT_EQ(call.command, c.flags == KSPROPERTY_TYPE_GET ? SRB_GET_DEVICE_PROPERTY
                                                                   : SRB_SET_DEVICE_PROPERTY);
            // The index is the set's position in the minidriver's table, where the custom set
            // comes second.
            EXPECT_EQ(call.setIndex, IsEqualGUID(c.set, fake::kCustomSet) ? 1u : 0u);
            EXPECT_EQ(call.id, c.id);
            EXPECT_EQ(call.inputSize, c.propertyLength);
            // The minidriver sees the caller's full length, not the minimum: the row with 100
            // bytes passes 100, although only 40 come back.
            EXPECT_EQ(call.outputSize, c.dataLength);
        }
    }
    EXPECT_TRUE(violations_.empty());
}

TEST_F(StreamClassTest, PropertiesBeforeTheDescriptionAreRefused)
{
    // SetUp creates the device without starting it, so there are no property tables to check
    // against and the request is refused before the minidriver sees it.
    EXPECT_EQ(ProcAmp(KSPROPERTY_TYPE_GET, 0, 24, 40).status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(fake::S().propertyCalls.empty());
}

TEST_F(StreamClassTest, StreamPropertiesUseTheStreamTables)
{
    StartAndOpen();
    KSPROPERTY property{};
    property.Set = KSPROPSETID_Connection;
    property.Id = KSPROPERTY_CONNECTION_ALLOCATORFRAMING;
    property.Flags = KSPROPERTY_TYPE_GET;
    KSALLOCATOR_FRAMING framing{};
    PropertyResult ok = stream_->Property(KSPROPERTY_TYPE_GET, &property, sizeof(property),
                                          &framing, sizeof(framing));
    EXPECT_EQ(ok.status, STATUS_SUCCESS);
    EXPECT_EQ(ok.bytesReturned, sizeof(framing));
    EXPECT_EQ(framing.Frames, 5u);
    ASSERT_EQ(fake::S().propertyCalls.size(), 1u);
    EXPECT_EQ(fake::S().propertyCalls[0].command, SRB_GET_STREAM_PROPERTY);

    // KSALLOCATOR_FRAMING takes 24 bytes, so 23 is one short. This request and the next are both
    // refused early, which is why the call count stays at 1.
    EXPECT_EQ(
        stream_->Property(KSPROPERTY_TYPE_GET, &property, sizeof(property), &framing, 23).status,
        STATUS_BUFFER_TOO_SMALL);
    property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;  // a device set
    EXPECT_EQ(
        stream_->Property(KSPROPERTY_TYPE_GET, &property, sizeof(property), &framing, 24).status,
        STATUS_NOT_FOUND);
    EXPECT_EQ(fake::S().propertyCalls.size(), 1u);
    CloseStream();
}

// ---------------------------------------------------------------------------
// Cancellation and time-outs
// ---------------------------------------------------------------------------

TEST_F(StreamClassTest, CancelCallsHwCancelPacketAtDispatchLevel)
{
    StartAndOpen();
    std::vector<uint8_t> buffer(64);
    RequestPtr read = stream_->Read(buffer.data(), 64);
    EXPECT_TRUE(device_->Cancel(read));
    EXPECT_EQ(fake::S().cancelCalls, 1);
    EXPECT_EQ(fake::S().cancelIrql, DISPATCH_LEVEL);
    // The IRP must already be marked as cancelled when the minidriver's cancel routine looks at
    // it. The routine runs at DISPATCH_LEVEL, and Cancel has to restore the caller's level before
    // it returns.
    EXPECT_TRUE(fake::S().cancelSawIrpCancel);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    ASSERT_TRUE(read->Completed());
    EXPECT_EQ(read->Status(), STATUS_CANCELLED);
    // A completed request is not offered again.
    EXPECT_FALSE(device_->Cancel(read));
    EXPECT_EQ(fake::S().cancelCalls, 1);
    CloseStream();
}

// Freezes the platform clock for the test and lets it run again afterwards.
struct FrozenClock {
    FrozenClock() { platform::clock::Freeze(); }
    // Done in a destructor because a failed ASSERT returns from the test early. It also runs
    // before TearDown, so the device is removed with the clock moving again.
    ~FrozenClock() { platform::clock::Resume(); }
};

// Polls for up to 5000 sleeps of a millisecond each. The sleeps use real time, so the limit also
// works while the platform clock is frozen. The count is read once more at the end, so a tick
// during the last sleep still counts.
bool WaitForTicks(const Device& device, uint64_t ticks)
{
    for (int i = 0; i < 5000 && device.TicksRun() < ticks; ++i) std::this_thread::sleep_for(1ms);
    return device.TicksRun() >= ticks;
}

TEST_F(StreamClassTest, TimeoutHandlerRunsAfterTheCountedSeconds)
{
    FrozenClock frozen;
    // A device made while frozen ticks on the frozen clock.
    device_.reset();
    ASSERT_EQ(Device::Create(driver_, lower_, &device_), STATUS_SUCCESS);
    StartAndOpen();
    // The fake takes the timeout from here as each read arrives, so it is set before the first
    // read and changed to 0 before the second.
    fake::S().readTimeout = 3;
    fake::S().timeoutAction = fake::TimeoutAction::Complete;
    std::vector<uint8_t> buffer(64);
    RequestPtr read = stream_->Read(buffer.data(), 64);
    fake::S().readTimeout = 0;
    RequestPtr never = stream_->Read(buffer.data(), 64);  // counter 0: never times out

    // Advances one second at a time and waits for each tick, so the counter can be checked between
    // steps: 3 becomes 2, then 1, still without a handler call. The third second brings it to 0
    // and the handler completes the read.
    platform::clock::Advance(platform::clock::kTicksPerSecond);
    ASSERT_TRUE(WaitForTicks(*device_, 1));
    platform::clock::Advance(platform::clock::kTicksPerSecond);
    ASSERT_TRUE(WaitForTicks(*device_, 2));
    EXPECT_EQ(fake::S().timeoutCalls, 0);
    EXPECT_EQ(read->Srb()->TimeoutCounter, 1u);

    platform::clock::Advance(platform::clock::kTicksPerSecond);
    ASSERT_TRUE(read->WaitFor(5s));
    EXPECT_EQ(read->Status(), STATUS_IO_TIMEOUT);
    EXPECT_EQ(fake::S().timeoutCalls, 1);
    EXPECT_EQ(fake::S().timeoutIrql, DISPATCH_LEVEL);

    // Jumping ten seconds at once must still give one tick per second, 3 + 10 = 13. Neither the
    // finished read nor the one with counter 0 may cause another handler call.
    platform::clock::Advance(10 * platform::clock::kTicksPerSecond);
    ASSERT_TRUE(WaitForTicks(*device_, 13));
    EXPECT_EQ(fake::S().timeoutCalls, 1);
    EXPECT_FALSE(never->Completed());
    CloseStream();
    EXPECT_EQ(never->Status(), STATUS_CANCELLED);
}

TEST_F(StreamClassTest, ReloadedCounterTimesOutAgainOnTheFastClock)
{
    platform::clock::ScopedSpeed fast(2000.0);  // a platform second is half a real millisecond
    StartAndOpen();
    fake::S().readTimeout = 2;
    std::vector<uint8_t> buffer(64);
    RequestPtr read = stream_->Read(buffer.data(), 64);
    // A counter of 2 runs out after about one real millisecond at this speed. The clock keeps
    // running between the loop and the check, so the count can only be tested as a minimum.
    for (int i = 0; i < 5000 && device_->TimeoutHandlerCalls() < 3; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_GE(device_->TimeoutHandlerCalls(), 3u);
    EXPECT_FALSE(read->Completed());  // the fake reloads the counter every time
    CloseStream();
    EXPECT_EQ(read->Status(), STATUS_CANCELLED);
}

// ---------------------------------------------------------------------------
// Master clock
// ---------------------------------------------------------------------------

TEST_F(StreamClassTest, MasterClockQueryGivesTheClockTime)
{
    StartAndOpen();
    MasterClock clock;
    // Set before the handle is indicated, because the fake queries the clock while it handles that
    // request; this is the single query counted below.
    clock.SetManualTime(123456789);
    EXPECT_EQ(stream_->IndicateMasterClock(clock.Handle()), STATUS_SUCCESS);
    EXPECT_EQ(fake::S().masterClock, clock.Handle());
    EXPECT_EQ(fake::S().clockTime, 123456789u);
    EXPECT_EQ(clock.QueryCount(), 1u);

    HW_TIME_CONTEXT time{};
    time.Function = TIME_GET_STREAM_TIME;
    clock.SetManualTime(100);  // time going backwards is the clock's business
    StreamClassQueryMasterClockSync(clock.Handle(), &time);
    EXPECT_EQ(time.Time, 100u);

    // Only the address matters: it belongs to no master clock, so the query must be reported as a
    // violation.
    int stale = 0;
    StreamClassQueryMasterClockSync(&stale, &time);
    EXPECT_EQ(violations_, std::vector<std::string>{"master-clock-unknown"});
    CloseStream();
}

TEST_F(StreamClassTest, MasterClockFollowsThePlatformClock)
{
    FrozenClock frozen;
    MasterClock clock;
    // With the clock frozen, time moves only through Advance, so the difference can be compared
    // exactly.
    LONGLONG start = clock.StreamTime();
    platform::clock::Advance(333333);
    EXPECT_EQ(clock.StreamTime() - start, 333333);
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

TEST_F(StreamClassTest, DeviceEventsAreEnabledSignalledAndDisabled)
{
    ASSERT_EQ(device_->Start(), STATUS_SUCCESS);
    EventPtr entry;
    // Id 1 is not in the minidriver's event table. The refusal happens before the minidriver is
    // asked, as the single enable counted below confirms.
    EXPECT_EQ(device_->EnableEvent(KSEVENTSETID_VIDCAPTOSTI, 1, &entry), STATUS_NOT_FOUND);
    ASSERT_EQ(
        device_->EnableEvent(KSEVENTSETID_VIDCAPTOSTI, KSEVENT_VIDCAPTOSTI_EXT_TRIGGER, &entry),
        STATUS_SUCCESS);
    EXPECT_EQ(fake::S().eventEnables, 1);

    // The notification takes variable arguments, which are not converted to a parameter type, so
    // the event id is cast to ULONG explicitly.
    StreamClassDeviceNotification(SignalMultipleDeviceEvents, device_->HwDeviceExtension(),
                                  &KSEVENTSETID_VIDCAPTOSTI, ULONG(1));
    EXPECT_EQ(entry->SignalCount(), 0u);  // another id
    StreamClassDeviceNotification(SignalMultipleDeviceEvents, device_->HwDeviceExtension(),
                                  &KSEVENTSETID_VIDCAPTOSTI,
                                  ULONG(KSEVENT_VIDCAPTOSTI_EXT_TRIGGER));
    EXPECT_EQ(entry->SignalCount(), 1u);
    // Signals this one entry directly instead of matching by set and id, which brings its count to
    // 2.
    StreamClassDeviceNotification(SignalDeviceEvent, device_->HwDeviceExtension(), entry->Entry());
    EXPECT_TRUE(entry->WaitForSignal(1, 1s));

    EXPECT_EQ(device_->DisableEvent(entry), STATUS_SUCCESS);
    EXPECT_EQ(fake::S().eventDisables, 1);
    StreamClassDeviceNotification(SignalMultipleDeviceEvents, device_->HwDeviceExtension(),
                                  &KSEVENTSETID_VIDCAPTOSTI,
                                  ULONG(KSEVENT_VIDCAPTOSTI_EXT_TRIGGER));
    // The entry is still held here, so its count can be read after the disable; the last signal
    // must not have reached it.
    EXPECT_EQ(entry->SignalCount(), 2u);
    EXPECT_TRUE(violations_.empty());
}

// ---------------------------------------------------------------------------
// IRPs at the class device object
// ---------------------------------------------------------------------------

TEST_F(StreamClassTest, PnpIrpsReachTheMinidriverAndUnhandledOnesGoDown)
{
    ASSERT_EQ(device_->Start(), STATUS_SUCCESS);
    // The order of the answers matters because g_lowerPnp is not reset between rounds: the handled
    // IRP must leave it at 0, and the unhandled one then raises it to 1.
    for (NTSTATUS answer : {STATUS_SUCCESS, STATUS_NOT_IMPLEMENTED}) {
        fake::S().unknownStatus = answer;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, device_->ClassDeviceObject(), nullptr,
                                                0, nullptr, &done, &iosb);
        ASSERT_NE(irp, nullptr);
        // A PnP IRP starts out as not supported, so a driver that does not know it can pass it on
        // with the status untouched.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        // The next stack location is the one the called driver will see as its own, so the minor
        // function has to be written there before IoCallDriver.
        IoGetNextIrpStackLocation(irp)->MinorFunction = IRP_MN_QUERY_INTERFACE;
        NTSTATUS status = IoCallDriver(device_->ClassDeviceObject(), irp);
        // The IRP must not be touched after the call, since completion frees it. The result is
        // read from iosb, which is certain to be filled only once the event is set if the request
        // was pending.
        if (status == STATUS_PENDING)
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(fake::S().lastUnknownMajor, IRP_MJ_PNP);
        EXPECT_EQ(fake::S().lastUnknownMinor, IRP_MN_QUERY_INTERFACE);
        if (answer == STATUS_SUCCESS) {
            EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
            EXPECT_EQ(g_lowerPnp, 0);
        } else {
            EXPECT_EQ(iosb.Status, STATUS_NOT_SUPPORTED);  // the lower device's answer
            EXPECT_EQ(g_lowerPnp, 1);
        }
    }
    EXPECT_EQ(fake::S().unknownCommands, 2);
}

TEST_F(StreamClassTest, DeviceRequestsOfTheStopAndPowerPath)
{
    ASSERT_EQ(device_->Start(), STATUS_SUCCESS);
    EXPECT_EQ(device_->ChangePowerState(PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(fake::S().lastPower, PowerDeviceD3);
    // The minidriver's refusal comes back to the caller unchanged and does not stop the requests
    // that follow.
    EXPECT_EQ(device_->NotifyIdleState(TRUE), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(device_->SurpriseRemoval(), STATUS_SUCCESS);
    EXPECT_EQ(device_->Uninitialize(), STATUS_SUCCESS);
    EXPECT_EQ(fake::S().deviceCommands.back(), SRB_UNINITIALIZE_DEVICE);
    EXPECT_EQ(device_->ReadyForNextDeviceRequestCount(), 0u);
}

}  // namespace
