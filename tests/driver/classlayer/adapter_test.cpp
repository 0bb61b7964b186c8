// The adapter's device requests through the host: registration values, a
// device with hardware resources, the stream description and the still-button
// event, the power table, surprise removal and uninitialise.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "emulator/camera.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "tests/driver/classlayer/adapterfixture.h"
#include "tests/driver/classlayer/shapeddevice.h"

namespace lumacap::test {
namespace {

// Plugs emulated USB devices into a stream-class host and checks what the class layer answers to
// device requests. A typical test plugs a device, calls Start(), sends requests and compares the
// returned status with the class device context, the test minidriver's callback log and the number
// of bus submissions. Changes to Config() come before Plug() and Start(). Tests that need several
// configurations rebuild the fixture by hand inside their loop. OpenStreamTest also opens a
// capture pin on the emulated camera, which has to close before the device is torn down.
std::unique_ptr<ShapedDevice> OnePipeDevice()
{
    return std::make_unique<ShapedDevice>(
        std::vector<std::vector<EndpointShape>>{{IsoIn(1), BulkIn(2), BulkOut(3), InterruptIn(4)}});
}

int Count(const std::vector<TestCallback>& log, TestCallback callback)
{
    return static_cast<int>(std::count(log.begin(), log.end(), callback));
}

TEST_F(AdapterTest, RegistrationDescribesTheExtensionsAndRouting)
{
    const HW_INITIALIZATION_DATA* data =
        platform::streamclass::RegisteredAdapter(driver_->Object());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->HwReceivePacket, &TestMinidriverReceivePacket);
    EXPECT_EQ(data->HwCancelPacket, &ClassCancelPacket);
    EXPECT_EQ(data->HwRequestTimeoutHandler, &ClassRequestTimeout);
    EXPECT_EQ(data->HwInterrupt, nullptr);
    // Class layer and minidriver share one device extension, so its size is the sum of both
    // structures.
    EXPECT_EQ(data->DeviceExtensionSize, ClassDeviceContextSize + sizeof(TestMinidriverDevice));
    EXPECT_EQ(data->PerRequestExtensionSize, sizeof(FrameRequest) + 4);
    EXPECT_EQ(data->PerStreamExtensionSize, sizeof(StreamContext));
    EXPECT_EQ(data->BufferAlignment, 3u);
    // With synchronisation turned off the stream class does not serialise its calls, so the class
    // layer has to do its own locking.
    EXPECT_TRUE(data->TurnOffSynchronization);
    EXPECT_FALSE(data->BusMasterDMA);
}

TEST_F(AdapterTest, DeviceWithAccessRangesIsRefusedBeforeAnythingIsSent)
{
    Plug(OnePipeDevice());
    // One empty range is enough for the refusal. It is set after Plug() and before Start(), and
    // the last two checks show that neither the bus nor the minidriver's configuration was
    // reached.
    StreamClass().SetAccessRanges({ACCESS_RANGE{}});
    EXPECT_EQ(Start(), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(Submissions(), 0u);
    EXPECT_TRUE(Minidriver().ConfigureCalls().empty());
}

// A table of another version is not recorded; without a table nothing can be
// called, so the device does not start (and nothing reaches the bus).
TEST_F(AdapterTest, DeviceWithoutARegisteredTableDoesNotStart)
{
    Config().version = 0x100;
    Plug(OnePipeDevice());
    EXPECT_EQ(Start(), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Class()->Version, 0u);
    EXPECT_EQ(Submissions(), 0u);
}

TEST_F(AdapterTest, StartedDeviceIsMarkedAndItsClassObjectReady)
{
    Plug(OnePipeDevice());
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ClassDeviceContext* device = Class();
    EXPECT_EQ(device->Signature, CLASS_DEVICE_SIGNATURE);
    EXPECT_EQ(device->DeviceState, DeviceStateStarted);
    EXPECT_EQ(device->PowerState, PowerDeviceD0);
    EXPECT_EQ(device->LowerDevice, StreamClass().LowerDeviceObject());
    EXPECT_EQ(Minidriver().LastLowerDevice(), device->LowerDevice);
    EXPECT_EQ(Minidriver().LastContext(), Context());
    // The I/O manager refuses to open a device while DO_DEVICE_INITIALIZING is set, so the flag
    // has to be clear once the device has started. DO_DIRECT_IO has data buffers passed as MDLs.
    const ULONG flags = StreamClass().ClassDeviceObject()->Flags;
    EXPECT_NE(flags & DO_DIRECT_IO, 0u);
    EXPECT_EQ(flags & DO_DEVICE_INITIALIZING, 0u);
}

// ---------------------------------------------------------------------------
// Stream description and the still-button event
// ---------------------------------------------------------------------------

TEST_F(AdapterTest, StreamDescriptionPublishesPinsTopologyAndPropertySets)
{
    // A shared pipe: two streams.
    Config().pipeRoles = {0x0203};
    // One endpoint yields two streams: the count follows the roles given to the pipe, not the
    // number of pipes.
    Plug(std::make_unique<ShapedDevice>(std::vector<std::vector<EndpointShape>>{{IsoIn(1)}}));
    ASSERT_EQ(Start(), STATUS_SUCCESS);

    const HW_STREAM_HEADER* header = StreamClass().StreamHeader();
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->NumberOfStreams, 2u);
    EXPECT_EQ(header->SizeOfHwStreamInformation, sizeof(HW_STREAM_INFORMATION));
    ASSERT_NE(header->Topology, nullptr);
    ASSERT_EQ(header->Topology->CategoriesCount, 3u);
    const GUID second = PINNAME_VIDEO_STILL;  // the same value as the second category
    EXPECT_TRUE(IsEqualGUID(header->Topology->Categories[0], KSCATEGORY_VIDEO));
    EXPECT_TRUE(IsEqualGUID(header->Topology->Categories[1], second));
    EXPECT_TRUE(IsEqualGUID(header->Topology->Categories[2], KSCATEGORY_CAPTURE));
    EXPECT_EQ(header->Topology->TopologyNodesCount, 0u);
    EXPECT_EQ(header->Topology->TopologyConnectionsCount, 0u);

    // The pin order is fixed: stream 0 is capture and stream 1 is still, and each uses one GUID as
    // both category and name.
    const GUID* pins[2] = {&PINNAME_VIDEO_CAPTURE, &PINNAME_VIDEO_STILL};
    for (ULONG n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        const HW_STREAM_INFORMATION* info = StreamClass().StreamInformation(n);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->NumberOfPossibleInstances, 1u);
        EXPECT_EQ(info->DataFlow, KSPIN_DATAFLOW_OUT);
        EXPECT_TRUE(info->DataAccessible);
        EXPECT_TRUE(IsEqualGUID(*info->Category, *pins[n]));
        EXPECT_TRUE(IsEqualGUID(*info->Name, *pins[n]));
        EXPECT_EQ(info->NumberOfFormatArrayEntries, 1u) << "the minidriver's part stays";
        ASSERT_EQ(info->NumStreamPropArrayEntries, 2u);
        // The two sets hold one property each. The sizes below are literals instead of sizeof, so
        // a change in a structure's layout fails here rather than passing unseen.
        const KSPROPERTY_SET* sets = info->StreamPropertiesArray;
        EXPECT_TRUE(IsEqualGUID(*sets[0].Set, KSPROPSETID_Connection));
        ASSERT_EQ(sets[0].PropertiesCount, 1u);
        EXPECT_EQ(sets[0].PropertyItem[0].PropertyId,
                  ULONG{KSPROPERTY_CONNECTION_ALLOCATORFRAMING});
        EXPECT_TRUE(sets[0].PropertyItem[0].GetSupported);
        EXPECT_FALSE(sets[0].PropertyItem[0].SetSupported);
        EXPECT_EQ(sets[0].PropertyItem[0].MinProperty, 24u);
        EXPECT_EQ(sets[0].PropertyItem[0].MinData, 24u);
        EXPECT_EQ(sets[0].PropertyItem[0].SerializedSize, 4u);
        EXPECT_TRUE(IsEqualGUID(*sets[1].Set, PROPSETID_VIDCAP_DROPPEDFRAMES));
        ASSERT_EQ(sets[1].PropertiesCount, 1u);
        EXPECT_EQ(sets[1].PropertyItem[0].PropertyId, ULONG{KSPROPERTY_DROPPEDFRAMES_CURRENT});
        EXPECT_EQ(sets[1].PropertyItem[0].MinProperty, 48u);
        EXPECT_EQ(sets[1].PropertyItem[0].MinData, 48u);
        EXPECT_EQ(sets[1].PropertyItem[0].SerializedSize, 0u);
    }
}

TEST_F(AdapterTest, StillEventSetIsPublishedOnlyWithDeviceEvents)
{
    // Both values carry SameStillFormat, so the DeviceEvents bit is the one difference between the
    // passes.
    for (ULONG flags : {ULONG{SameStillFormat}, ULONG{SameStillFormat | DeviceEvents}}) {
        SCOPED_TRACE(flags);
        // gtest has already run SetUp() once, and runs TearDown() once more after the body.
        // Tearing down first and setting up again keeps those calls paired and gives each flag
        // value a fresh fixture.
        TearDown();
        SetUp();
        Config().controlFlags = flags;
        Plug(OnePipeDevice());
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        const HW_STREAM_HEADER* header = StreamClass().StreamHeader();
        ASSERT_NE(header, nullptr);
        if ((flags & DeviceEvents) == 0) {
            EXPECT_EQ(header->NumDevEventArrayEntries, 0u);
            EXPECT_EQ(header->DeviceEventsArray, nullptr);
            EXPECT_EQ(header->DeviceEventRoutine, nullptr);
            platform::streamclass::EventPtr entry;
            // With no event set published the host has nothing to enable, so the request must
            // fail.
            EXPECT_NE(StreamClass().EnableEvent(KSEVENTSETID_VIDCAPTOSTI,
                                                KSEVENT_VIDCAPTOSTI_EXT_TRIGGER, &entry),
                      STATUS_SUCCESS);
            continue;
        }
        ASSERT_EQ(header->NumDevEventArrayEntries, 1u);
        ASSERT_NE(header->DeviceEventsArray, nullptr);
        EXPECT_TRUE(IsEqualGUID(*header->DeviceEventsArray[0].Set, KSEVENTSETID_VIDCAPTOSTI));
        ASSERT_EQ(header->DeviceEventsArray[0].EventsCount, 1u);
        EXPECT_EQ(header->DeviceEventsArray[0].EventItem[0].EventId,
                  ULONG{KSEVENT_VIDCAPTOSTI_EXT_TRIGGER});
        EXPECT_NE(header->DeviceEventRoutine, nullptr);

        // No entry enabled: nothing is sent (nothing to count either).
        SignalStillEvent(Class());
        platform::streamclass::EventPtr entry;
        ASSERT_EQ(StreamClass().EnableEvent(KSEVENTSETID_VIDCAPTOSTI,
                                            KSEVENT_VIDCAPTOSTI_EXT_TRIGGER, &entry),
                  STATUS_SUCCESS);
        // The count goes from 0 to 1 and back to 0 with the enable and the disable. Only the one
        // signal sent while it is 1 reaches the entry; the calls before and after add nothing.
        EXPECT_EQ(Class()->EventEnableCount, 1);
        EXPECT_EQ(entry->SignalCount(), 0u);
        SignalStillEvent(Class());
        EXPECT_EQ(entry->SignalCount(), 1u);
        ASSERT_EQ(StreamClass().DisableEvent(entry), STATUS_SUCCESS);
        EXPECT_EQ(Class()->EventEnableCount, 0);
        SignalStillEvent(Class());
        EXPECT_EQ(entry->SignalCount(), 1u) << "disabled: no more signals";
    }
}

// ---------------------------------------------------------------------------
// Power
// ---------------------------------------------------------------------------

TEST_F(AdapterTest, PowerTableOfTheAdapter)
{
    Plug(OnePipeDevice());
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const DEVICE_POWER_STATE D0 = PowerDeviceD0, D2 = PowerDeviceD2, D3 = PowerDeviceD3;
    // The rows run in order, and each starts from the state the row above left, so a row cannot be
    // moved or dropped alone. What matters is the pair of old and new state: D3 saves only when it
    // comes straight from D0, and D0 restores only when it comes from D3, even if nothing was
    // saved on the way down.
    struct Step {
        DEVICE_POWER_STATE state;
        NTSTATUS status;
        int saves, restores;  // calls made by this step
    } steps[] = {
        {D0, STATUS_SUCCESS, 0, 0},  // equal: nothing
        {D2, STATUS_SUCCESS, 0, 0},
        {D3, STATUS_SUCCESS, 0, 0},  // from D2: neither SaveState nor StopCapture
        {D0, STATUS_SUCCESS, 0, 1},  // from D3: RestoreState
        {D3, STATUS_SUCCESS, 1, 0},  // from D0: SaveState
        {D3, STATUS_SUCCESS, 0, 0},
        {PowerDeviceMaximum, STATUS_INVALID_PARAMETER, 0, 0},
        {D0, STATUS_SUCCESS, 0, 0},  // from the invalid value recorded: nothing
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "to " << int(s.state));
        // The log is copied before and after the step, so the differences below are what this step
        // added. For the fifth row, D0 to D3, the SaveState count grows by one and the
        // RestoreState count stays the same.
        const auto before = Minidriver().Log();
        EXPECT_EQ(StreamClass().ChangePowerState(s.state), s.status);
        const auto after = Minidriver().Log();
        EXPECT_EQ(Count(after, TestCallback::SaveState) - Count(before, TestCallback::SaveState),
                  s.saves);
        EXPECT_EQ(
            Count(after, TestCallback::RestoreState) - Count(before, TestCallback::RestoreState),
            s.restores);
        EXPECT_EQ(Count(after, TestCallback::StopCapture), 0) << "no stream is open";
        EXPECT_EQ(Class()->PowerState, s.state) << "recorded, even when invalid";
    }
}

TEST_F(AdapterTest, RestoreStateResultIsThePowerUpStatus)
{
    // The two failures have different statuses, so the one returned shows which callback it came
    // from. The D3 step must come first, as RestoreState runs only on the way up from D3.
    Config().results[static_cast<int>(TestCallback::RestoreState)] = STATUS_DEVICE_NOT_READY;
    Config().results[static_cast<int>(TestCallback::SaveState)] = STATUS_UNSUCCESSFUL;
    Plug(OnePipeDevice());
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(StreamClass().ChangePowerState(PowerDeviceD3), STATUS_SUCCESS) << "ignored";
    EXPECT_EQ(StreamClass().ChangePowerState(PowerDeviceD0), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(Class()->PowerState, PowerDeviceD0);
}

// ---------------------------------------------------------------------------
// Removal and uninitialise
// ---------------------------------------------------------------------------

TEST_F(AdapterTest, SurpriseRemovalMarksTheDeviceAndSucceeds)
{
    Plug(OnePipeDevice());
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(Class()->SurpriseRemoved, 0);
    EXPECT_EQ(device_->SurpriseRemove(), STATUS_SUCCESS);
    EXPECT_EQ(Class()->SurpriseRemoved, 1);
    // Stopping afterwards still releases everything (checked at tear-down).
    EXPECT_EQ(device_->Stop(), STATUS_SUCCESS);
}

TEST_F(AdapterTest, UninitializeMarksTheDeviceGoneFirstAndFreesTheConfiguration)
{
    struct Case {
        NTSTATUS uninitialize;
    } cases[] = {{STATUS_SUCCESS}, {STATUS_UNSUCCESSFUL}};
    // Both results must lead to the same release of memory, so that a failing minidriver callback
    // cannot leak the configuration. Each case starts from a new fixture.
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        // The vendor request made inside the callback probes the order of events: it is expected
        // to fail without reaching the bus, which needs the device to be marked gone before the
        // minidriver is called.
        Config().vendorRequestInUninitialize = true;
        Config().results[static_cast<int>(TestCallback::Uninitialize)] = c.uninitialize;
        Plug(OnePipeDevice());
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        const size_t sent = Submissions();

        EXPECT_EQ(device_->Stop(), c.uninitialize) << "the minidriver's status";
        EXPECT_EQ(Minidriver().Calls(TestCallback::Uninitialize), 1);
        EXPECT_EQ(Minidriver().UninitializeVendorStatus(), STATUS_DEVICE_DATA_ERROR);
        EXPECT_EQ(Submissions(), sent) << "nothing reached the bus after the device was gone";
        EXPECT_EQ(Class()->DeviceState, DeviceStateGone);
        // The context is still readable after Stop(), so the pointers to freed memory must be null
        // in it and not dangle.
        EXPECT_EQ(Class()->PipeTable, nullptr);
        EXPECT_EQ(Class()->DeviceDescriptor, nullptr);
        EXPECT_EQ(Class()->InterfaceInfo, nullptr);
        EXPECT_TRUE(platform::pool::Outstanding(LUMACAP_POOL_TAG).empty());
    }
}

TEST_F(AdapterTest, UnhandledDeviceCommandsCompleteNotImplemented)
{
    Plug(OnePipeDevice());
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    for (SRB_COMMAND command :
         {SRB_OPEN_DEVICE_INSTANCE, SRB_DEVICE_METHOD, SRB_NOTIFY_IDLE_STATE}) {
        auto request = StreamClass().NewDeviceRequest(command);
        EXPECT_EQ(StreamClass().Call(request), STATUS_NOT_IMPLEMENTED) << command;
    }
    auto paging = StreamClass().NewDeviceRequest(SRB_PAGING_OUT_DRIVER);
    EXPECT_EQ(StreamClass().Call(paging), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// With an open capture stream on the emulated camera
// ---------------------------------------------------------------------------

class OpenStreamTest : public AdapterTest {
protected:
    // Brings a test to an open capture stream that is not running yet. The ASSERT macros return
    // from this helper alone and need it to return void. pin_ stays null when an earlier step
    // fails, which TearDown() allows for.
    void OpenCapture()
    {
        Config().alternateSetting = 3;
        Plug(std::make_unique<emulator::Camera>());
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        ASSERT_EQ(
            device_->OpenPin(0, host::VideoFormat::FromRange(TestMinidriverDataRange()), {}, &pin_),
            STATUS_SUCCESS);
        ASSERT_NE(Class()->Streams[0], nullptr);
    }
    // Waits until the driver holds `count` reads of the capture stream: the
    // pin sends them from its own thread once it leaves STOP, and a busy
    // machine can keep that thread off the CPU past the next request. The
    // limit is real time, so a driver that never queues them fails here.
    bool ReadsQueued(size_t count)
    {
        StreamContext* stream = Class()->Streams[0];
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            size_t queued = 0;
            KIRQL oldIrql;
            // The pin's thread changes the queue, so it is counted under PendingLock. The list is
            // circular and ends when the walk is back at the head; an empty queue points to itself
            // and counts 0. The lock is released before the sleep so that the driver can add
            // reads.
            KeAcquireSpinLock(&stream->PendingLock, &oldIrql);
            for (PLIST_ENTRY e = stream->PendingQueue.Flink; e != &stream->PendingQueue;
                 e = e->Flink) {
                ++queued;
            }
            KeReleaseSpinLock(&stream->PendingLock, oldIrql);
            if (queued >= count) return true;
            // The count is tested before the limit, so reads that arrive during the last sleep
            // still pass.
            if (std::chrono::steady_clock::now() >= limit) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    void TearDown() override
    {
        // The pin closes while the driver and device still exist; the base tear-down then takes
        // those away. Close() is skipped when no pin was opened.
        if (pin_ != nullptr) pin_->Close();
        pin_.reset();
        AdapterTest::TearDown();
    }
    std::unique_ptr<host::Pin> pin_;
};

TEST_F(OpenStreamTest, PowerDownStopsCaptureOnlyStraightFromD0)
{
    OpenCapture();
    const DEVICE_POWER_STATE D0 = PowerDeviceD0, D2 = PowerDeviceD2, D3 = PowerDeviceD3;
    // These rows depend on their order too. With an open stream, going down from D0 stops the
    // capture before the state is saved, while coming up from D3 restores the state first, then
    // stops and starts the capture.
    struct Step {
        DEVICE_POWER_STATE state;
        std::vector<TestCallback> calls;  // what the step adds to the minidriver's log
    } steps[] = {
        {D0, {}},
        {D2, {}},
        {D3, {}},  // from D2: neither StopCapture nor SaveState
        // Up from D3: RestoreState, then the open stream's capture is set up
        // again; it was not streaming, so no transfer starts.
        {D0, {TestCallback::RestoreState, TestCallback::StopCapture, TestCallback::StartCapture}},
        {D3, {TestCallback::StopCapture, TestCallback::SaveState}},
        {D0, {TestCallback::RestoreState, TestCallback::StopCapture, TestCallback::StartCapture}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "to " << int(s.state));
        const size_t before = Minidriver().Log().size();
        EXPECT_EQ(StreamClass().ChangePowerState(s.state), STATUS_SUCCESS);
        const auto log = Minidriver().Log();
        EXPECT_EQ(std::vector<TestCallback>(log.begin() + before, log.end()), s.calls);
        EXPECT_EQ(Class()->Streams[0]->Streaming, 0);
    }
    // The last three rows each stop the capture once, so stream 0 is listed three times.
    EXPECT_EQ(Minidriver().StreamNumbers(TestCallback::StopCapture), std::vector<ULONG>(3, 0));
}

TEST_F(OpenStreamTest, SurpriseRemovalWhileStreamingStopsTheStream)
{
    // Clock time is sped up for this test, while the wait limits use the real clock.
    platform::clock::ScopedSpeed fast(20.0);
    OpenCapture();
    ASSERT_EQ(pin_->StartReads({.depth = 3}), STATUS_SUCCESS);
    ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    StreamContext* stream = Class()->Streams[0];
    ASSERT_EQ(stream->Streaming, 1);
    // The removal has to find reads in the queue, or there would be nothing to cancel.
    ASSERT_TRUE(ReadsQueued(3));

    EXPECT_EQ(device_->SurpriseRemove(), STATUS_SUCCESS);
    EXPECT_EQ(Class()->SurpriseRemoved, 1);
    EXPECT_EQ(stream->Streaming, 0) << "stopped before the request completed";
    // Every read comes back (cancelled); none hangs. Bounded in real time:
    // how much clock time the returns take depends on the machine's load.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pin_->ReadsOutstanding() != 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Running out of time ends the loop without an error, so the result is checked here.
    EXPECT_EQ(pin_->ReadsOutstanding(), 0u);
}

TEST_F(OpenStreamTest, PowerCycleResumesARunningStream)
{
    platform::clock::ScopedSpeed fast(20.0);
    OpenCapture();
    ASSERT_EQ(pin_->StartReads({.depth = 2}), STATUS_SUCCESS);
    ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    StreamContext* stream = Class()->Streams[0];
    ASSERT_EQ(stream->Streaming, 1);
    ASSERT_TRUE(ReadsQueued(2));

    EXPECT_EQ(StreamClass().ChangePowerState(PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(stream->Streaming, 0) << "the pipe is paused on the way down";
    EXPECT_EQ(Minidriver().StreamNumbers(TestCallback::StopCapture), std::vector<ULONG>{0});
    // Unlike removal, power-down gives no read back to the caller.
    EXPECT_EQ(pin_->ReadsOutstanding(), 2u) << "paused: the reads stay queued";

    EXPECT_EQ(StreamClass().ChangePowerState(PowerDeviceD0), STATUS_SUCCESS);
    // A stream that was open but idle stays at 0 after the same cycle, as
    // PowerDownStopsCaptureOnlyStraightFromD0 checks.
    EXPECT_EQ(stream->Streaming, 1) << "it ran before, so it runs again";
    EXPECT_EQ(Minidriver().Calls(TestCallback::RestoreState), 1);
    ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

}  // namespace
}  // namespace lumacap::test
