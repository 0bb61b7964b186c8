// Device start through the host and the USB stand-in: descriptor retries
// with port resets, the two configuration reads, pipe roles and streams, the
// speed probe, failures of Configure and Initialize, and the requests of a
// started device (alternate settings, pipes, frame number, port).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "emulator/camera.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "tests/driver/classlayer/adapterfixture.h"
#include "tests/driver/classlayer/shapeddevice.h"

namespace lumacap::test {
namespace {

using usbsim::BusSpeed;

// The single inner list is one alternate setting. Its four endpoints are what make the
// configuration 46 bytes long and the pipe count 4 in the tests that use this shape, so adding or
// removing one changes those expected numbers.
std::unique_ptr<ShapedDevice> CameraShaped(BusSpeed speed = BusSpeed::High)
{
    // The camera's pipe order: isochronous video, bulk status, bulk command,
    // interrupt.
    return std::make_unique<ShapedDevice>(
        std::vector<std::vector<EndpointShape>>{{IsoIn(1), BulkIn(2), BulkOut(3), InterruptIn(4)}},
        speed);
}

// Picks out reads of the device descriptor alone. The configuration is read with the same URB
// function, so without the type check an injected failure would also hit that later read and upset
// the attempt count.
bool IsDeviceDescriptorRequest(const URB& urb)
{
    // The function is tested first because URB is a union: the descriptor request member has
    // meaning only once the header says that this is such a request.
    return urb.UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE &&
           urb.UrbControlDescriptorRequest.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE;
}

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

TEST_F(AdapterTest, DeviceDescriptorIsRetriedWithAPortResetBetweenAttempts)
{
    // Resets happen between attempts, so their number is one less than the number of attempts.
    // Nine failures mean a tenth attempt that succeeds, with nine resets before it.
    struct Case {
        int failures;
        NTSTATUS start;
        uint32_t resets;
    } cases[] = {
        {0, STATUS_SUCCESS, 0},
        {9, STATUS_SUCCESS, 9},
        // Ten failures end the start; no reset follows the last attempt.
        {10, usbsim::NtStatusFromUsbd(USBD_STATUS_DEV_NOT_RESPONDING), 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.failures << " failures");
        // Each case needs a fresh driver and device, so the fixture is cycled by hand. TearDown
        // accepts the state before anything is plugged, checks the previous case for leaked pool,
        // and SetUp then resets the minidriver, whose call counts are compared with exact numbers
        // below.
        TearDown();
        SetUp();
        Plug(CameraShaped());
        // The port keeps the filter after this iteration ends, and after the last case until the
        // fixture's own TearDown. The filter therefore shares ownership of the counter and holds
        // its own copy of the case instead of referring to locals.
        auto failed = std::make_shared<std::atomic<int>>(0);
        Port().SetSubmitFilter([failed, c](const URB& urb) -> std::optional<USBD_STATUS> {
            // The counter moves only for device descriptor requests, because && stops before
            // fetch_add for others. It yields the value before the increment: with 9 failures the
            // values 0 to 8 fail and the tenth request, seeing 9, goes through.
            if (IsDeviceDescriptorRequest(urb) && failed->fetch_add(1) < c.failures) {
                return USBD_STATUS_DEV_NOT_RESPONDING;
            }
            return std::nullopt;
        });

        EXPECT_EQ(Start(), c.start);
        EXPECT_EQ(Port().PortResetCount(), c.resets);
        // This function code covers both the device and the configuration descriptor, so the count
        // mixes the two kinds. For nine failures it is 9 failed reads, 1 good device read and 1
        // configuration read, 11 in all. The configuration takes one read because its 46 bytes fit
        // in the first request of 64.
        const size_t requests = Submitted(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE).size();
        if (NT_SUCCESS(c.start)) {
            EXPECT_EQ(Minidriver().Calls(TestCallback::Initialize), 1);
            ASSERT_NE(Class()->DeviceDescriptor, nullptr);
            EXPECT_EQ(Class()->DeviceDescriptor->idVendor, 0x1234);
            EXPECT_EQ(requests, static_cast<size_t>(c.failures) + 2) << "device + configuration";
        } else {
            EXPECT_EQ(requests, 10u) << "ten attempts, nothing more";
            EXPECT_EQ(Minidriver().Calls(TestCallback::Initialize), 0);
            // Configure only once, with null arguments, to release.
            const auto calls = Minidriver().ConfigureCalls();
            // Fatal on purpose, since the next line indexes the first call.
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_TRUE(calls[0].nullArguments);
            EXPECT_EQ(Class()->DeviceDescriptor, nullptr);
        }
    }
}

TEST_F(AdapterTest, LongConfigurationIsReadAgainWithItsTotalLength)
{
    // The expected reads are the requested buffer lengths in order. The first is 64 bytes whatever
    // the device holds; a second follows only when the total length reported by the first answer
    // is larger, and it asks for exactly that total, here 200.
    struct Case {
        uint16_t totalLength;  // 0: just the descriptors (9 + 9 + 4 x 7 = 46 bytes)
        std::vector<ULONG> reads;
    } cases[] = {
        {200, {64, 200}},
        {0, {64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.totalLength);
        TearDown();
        SetUp();
        ShapedDevice& model = Plug(CameraShaped());
        // The length has to be in place before Start, which is what reads the descriptors.
        model.SetTotalLength(c.totalLength);
        ASSERT_EQ(Start(), STATUS_SUCCESS);

        std::vector<ULONG> reads;
        for (const auto& e : Submitted(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE)) {
            // Device descriptor reads are told apart by their length alone, 18 bytes. That works
            // because no configuration read expected here has that length.
            if (e.length != sizeof(USB_DEVICE_DESCRIPTOR)) reads.push_back(e.length);
        }
        EXPECT_EQ(reads, c.reads);
        const auto calls = Minidriver().ConfigureCalls();
        ASSERT_EQ(calls.size(), 1u);
        // The minidriver must be given the full length: 200 after the second read, or the plain 46
        // bytes when no length was set. The bytes beyond the real descriptors must not add pipes,
        // so the count stays 4 in both cases.
        EXPECT_EQ(calls[0].totalLength, c.totalLength != 0 ? c.totalLength : 46);
        EXPECT_EQ(calls[0].pipeCount, 4u);
    }
}

// A device whose second answer claims a longer configuration than its first:
// the second read, sized by the first answer, holds a descriptor that says it
// runs past the buffer.
class GrowingConfiguration : public ShapedDevice {
public:
    using ShapedDevice::ShapedDevice;
    // The first call returns the base descriptor unchanged and later calls return it with 100
    // bytes more. What counts is the number of calls, so calling this from anywhere else before
    // the start would use up the short answer and change what the test exercises.
    std::vector<uint8_t> ConfigurationDescriptor() const override
    {
        std::vector<uint8_t> d = ShapedDevice::ConfigurationDescriptor();
        if (answers_.fetch_add(1) == 0) return d;
        // Taken before anything is appended, so the addition is exactly 100 bytes including its
        // own two header bytes. An 80-byte base becomes 180.
        const size_t longer = d.size() + 100;
        // The added block is a well-formed descriptor: its first byte gives its length, 100, the
        // second its type, and the resize fills the other 98 bytes with zeros. A walk that trusted
        // the new total would step into it.
        d.push_back(100);
        d.push_back(0x41);
        d.resize(longer, 0);
        // The total length field is little-endian at offsets 2 and 3. For 180 these become 0xB4
        // and 0x00, so the descriptor claims more than an 80-byte buffer can hold.
        d[2] = static_cast<uint8_t>(longer & 0xFF);
        d[3] = static_cast<uint8_t>(longer >> 8);
        return d;
    }

private:
    // Mutable because the counting happens inside a const override.
    mutable std::atomic<int> answers_{0};
};

TEST_F(AdapterTest, ConfigurationIsNeverWalkedPastTheBytesReceived)
{
    auto model = std::make_unique<GrowingConfiguration>(
        std::vector<std::vector<EndpointShape>>{{IsoIn(1), BulkIn(2), BulkOut(3), InterruptIn(4)}});
    // A total of 46 would be satisfied by the first read and the longer second answer would never
    // be asked for.
    model->SetTotalLength(80);  // more than the first read of 64
    Plug(std::move(model));
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const auto calls = Minidriver().ConfigureCalls();
    ASSERT_EQ(calls.size(), 1u);
    // The first answer says 80, so the second buffer is 80 bytes; the second answer says 180. The
    // minidriver must see the total lowered to what arrived, with the four real pipes still found.
    EXPECT_EQ(calls[0].totalLength, 80) << "cut to the 80 bytes the buffer received";
    EXPECT_EQ(calls[0].pipeCount, 4u);
}

// ---------------------------------------------------------------------------
// Pipe roles
// ---------------------------------------------------------------------------

TEST_F(AdapterTest, PipeRolesDecideStreamsAndPipes)
{
    // In the pipe columns -1 means that no pipe was assigned. The stream columns are compared only
    // when their pipe is not -1, so the -1 in them is just filler. The streams column is the count
    // the device context ends with, also when the start is refused: in the second case the capture
    // pipe adds one and the shared IN pipe two, and the resulting three is rejected.
    struct Case {
        const char* name;
        std::vector<EndpointShape> pipes;
        std::vector<USHORT> roles;
        NTSTATUS start;
        LONG isoPipe, isoStream, bulkPipe, bulkStream, companion;
        UCHAR shared;
        ULONG streams;
    } cases[] = {
        {"capture pipe, the other ignored",
         {IsoIn(1), BulkIn(2)},
         {0x0101, 0x0800},
         STATUS_SUCCESS,
         0,
         0,
         -1,
         -1,
         -1,
         0,
         1},
        {"a shared IN pipe besides a capture pipe makes three",
         {IsoIn(1), BulkIn(2), BulkIn(3)},
         {0x0101, 0x0800, 0x0203},
         STATUS_INVALID_PARAMETER,
         0,
         0,
         2,
         0,
         -1,
         1,
         3},
        {"the same shared pipe OUT is not a video pipe",
         {IsoIn(1), BulkIn(2), BulkOut(3)},
         {0x0101, 0x0800, 0x0203},
         STATUS_SUCCESS,
         0,
         0,
         -1,
         -1,
         -1,
         0,
         1},
        {"the camera's own roles",
         {IsoIn(1), BulkIn(2), BulkOut(3), InterruptIn(4)},
         {0x0101, 0x0800, 0x0203, 0x0800},
         STATUS_SUCCESS,
         0,
         0,
         -1,
         -1,
         -1,
         0,
         1},
        {"one shared pipe serves both streams",
         {IsoIn(1)},
         {0x0203},
         STATUS_SUCCESS,
         0,
         0,
         -1,
         -1,
         -1,
         1,
         2},
        {"still stream on a bulk pipe",
         {IsoIn(1), BulkIn(2)},
         {0x0101, 0x0102},
         STATUS_SUCCESS,
         0,
         0,
         1,
         1,
         -1,
         0,
         2},
        {"companion pipe",
         {IsoIn(1), InterruptIn(2)},
         {0x0101, 0x0401},
         STATUS_SUCCESS,
         0,
         0,
         -1,
         -1,
         1,
         0,
         1},
        // Both count, though the later pipe took the earlier one's place.
        {"a later pipe overrides an earlier one",
         {IsoIn(1), IsoIn(2)},
         {0x0101, 0x0101},
         STATUS_SUCCESS,
         1,
         0,
         -1,
         -1,
         -1,
         0,
         2},
        {"no video pipe",
         {IsoIn(1), BulkIn(2)},
         {0x0800, 0x0000},
         STATUS_INVALID_PARAMETER,
         -1,
         -1,
         -1,
         -1,
         -1,
         0,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // SetUp resets the minidriver, so the roles go in after it, and before Start, which uses
        // them.
        Config().pipeRoles = c.roles;
        Plug(std::make_unique<ShapedDevice>(std::vector<std::vector<EndpointShape>>{c.pipes}));
        // A failing start releases the pipe table but leaves the assignment
        // it made.
        EXPECT_EQ(Start(), c.start);
        ClassDeviceContext* device = Class();
        EXPECT_EQ(device->NumberOfStreams, c.streams);
        EXPECT_EQ(device->IsoPipe, c.isoPipe);
        // Without an isochronous pipe the stream index has no defined expectation and is left out
        // of the comparison.
        if (c.isoPipe != -1) {
            EXPECT_EQ(device->IsoStream, c.isoStream);
        }
        EXPECT_EQ(device->BulkPipe, c.bulkPipe);
        if (c.bulkPipe != -1) {
            EXPECT_EQ(device->BulkStream, c.bulkStream);
        }
        EXPECT_EQ(device->CompanionPipe, c.companion);
        EXPECT_EQ(device->SharedPipe, c.shared);
        if (NT_SUCCESS(c.start)) {
            // Fatal, because the loop below indexes the pipe table up to this count.
            ASSERT_EQ(device->PipeCount, c.pipes.size());
            for (size_t j = 0; j < c.pipes.size(); ++j) {
                EXPECT_EQ(device->PipeTable[j].Role, c.roles[j]) << j;
                EXPECT_EQ(device->PipeTable[j].Type, c.pipes[j].attributes) << j;
                // Bit 7 of an endpoint address is the direction: 0x81 gives 1 for IN, 0x03 gives 0
                // for OUT.
                EXPECT_EQ(device->PipeTable[j].DirectionIn, c.pipes[j].address >> 7) << j;
            }
            // The stream description covers exactly the streams the roles made.
            EXPECT_EQ(StreamClass().ConfigInfo().StreamDescriptorSize,
                      c.streams * sizeof(HW_STREAM_INFORMATION) + sizeof(HW_STREAM_HEADER));
            ASSERT_NE(StreamClass().StreamHeader(), nullptr);
            EXPECT_EQ(StreamClass().StreamHeader()->NumberOfStreams, c.streams);
            // Streams are numbered from 0, so index 1 exists only when the roles made two. A start
            // that succeeds in this table has one or two.
            EXPECT_EQ(StreamClass().StreamInformation(1) != nullptr, c.streams == 2);
        } else {
            // The roles are judged before Initialize is called, so a refused assignment must never
            // reach it.
            EXPECT_EQ(Minidriver().Calls(TestCallback::Initialize), 0);
            EXPECT_EQ(device->PipeTable, nullptr);
            EXPECT_EQ(device->InterfaceInfo, nullptr);
            // The last Configure call is the release call, whatever came before it.
            EXPECT_TRUE(Minidriver().ConfigureCalls().back().nullArguments);
        }
    }
}

// ---------------------------------------------------------------------------
// Speed probe
// ---------------------------------------------------------------------------

TEST_F(AdapterTest, SpeedProbeSetsTheTransferGeometry)
{
    // Bit 6 of the status byte means full speed when set. 0x40 sets only that bit and gives 32
    // packets and 2 transfers; 0xBF sets all the others and still gives 256 and 4.
    struct Case {
        std::optional<uint8_t> busStatus;  // nullopt: the probe fails
        BOOLEAN highSpeed;
        ULONG packets, transfers;
    } cases[] = {
        {0x40, FALSE, 32, 2},
        {0x00, TRUE, 256, 4},
        {0xBF, TRUE, 256, 4},  // only bit 6 counts
        // A failed probe leaves the full-speed geometry; the start stands.
        {std::nullopt, FALSE, 32, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.busStatus ? int(*c.busStatus) : -1);
        TearDown();
        SetUp();
        ShapedDevice& model = Plug(CameraShaped());
        model.SetBusStatus(c.busStatus);
        // The opposite geometry first, so a probe that changes nothing shows.
        SetTransferGeometry(c.highSpeed ? FALSE : TRUE);
        EXPECT_EQ(Start(), STATUS_SUCCESS);
        EXPECT_EQ(model.BusStatusReads(), 1u);
        // The geometry lives in globals and not in the device context, so values from one case
        // carry over into the next unless they are overwritten. That is why each case is primed
        // with the opposite setting.
        EXPECT_EQ(HighSpeedMode, c.highSpeed);
        EXPECT_EQ(PacketsPerTransfer, c.packets);
        EXPECT_EQ(TransfersPerStream, c.transfers);
    }
}

TEST_F(AdapterTest, SpeedProbeRunsAfterAFailedStartToo)
{
    // Results are indexed by callback. Only Initialize is made to fail, so the start gets through
    // descriptors and configuration first.
    Config().results[static_cast<int>(TestCallback::Initialize)] = STATUS_DEVICE_NOT_READY;
    ShapedDevice& model = Plug(CameraShaped());
    model.SetBusStatus(0x40);
    // High speed is set beforehand, so the 32 packets checked at the end can only come from the
    // probe having run.
    SetTransferGeometry(TRUE);
    // The start reports the callback's own status; the probe that succeeds afterwards must not
    // replace it.
    EXPECT_EQ(Start(), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(model.BusStatusReads(), 1u);
    EXPECT_EQ(PacketsPerTransfer, 32u);
}

// ---------------------------------------------------------------------------
// Failures of the minidriver's callbacks
// ---------------------------------------------------------------------------

TEST_F(AdapterTest, FailedConfigureOrInitializeEndsTheStartAndReleases)
{
    // The selection count shows how far the start got. Configure runs before the
    // select-configuration request, so its failure leaves 0 sent; Initialize runs after it, so 1
    // was sent.
    struct Case {
        TestCallback failing;
        size_t selections;  // select-configuration requests sent
    } cases[] = {
        {TestCallback::Configure, 0},
        {TestCallback::Initialize, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.failing));
        TearDown();
        SetUp();
        Config().results[static_cast<int>(c.failing)] = STATUS_NOT_SUPPORTED;
        Plug(CameraShaped());
        EXPECT_EQ(Start(), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(Submitted(URB_FUNCTION_SELECT_CONFIGURATION).size(), c.selections);
        const auto calls = Minidriver().ConfigureCalls();
        // Two calls are expected: the real one, which is given the descriptors, and the release
        // call with null arguments. The release comes even when Configure itself was the callback
        // that failed.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_FALSE(calls[0].nullArguments);
        EXPECT_EQ(calls[0].idVendor, 0x1234);
        EXPECT_TRUE(calls[1].nullArguments) << "the release call follows the failure";
        EXPECT_EQ(Class()->PipeTable, nullptr);
        EXPECT_EQ(Class()->DeviceDescriptor, nullptr);
        EXPECT_EQ(Class()->InterfaceInfo, nullptr);
        EXPECT_FALSE(device_->Started());
        // Nothing of the driver's pool survives a failed start.
        EXPECT_TRUE(platform::pool::Outstanding(LUMACAP_POOL_TAG).empty());
    }
}

TEST_F(AdapterTest, ConfigureChangesReachTheSelection)
{
    // The minidriver writes this size into the pipes during Configure. Finding it in the interface
    // information after the start shows that the edit was made before the selection and survived
    // it.
    Config().maximumTransferSize = 0x18000;
    Plug(CameraShaped());
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    PUSBD_INTERFACE_INFORMATION info = Class()->InterfaceInfo;
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->NumberOfPipes, 4u);
    for (ULONG j = 0; j < 4; ++j) {
        // Pipes is declared with a single element and the others follow it in memory, so they are
        // reached by pointer arithmetic from the first.
        EXPECT_EQ((&info->Pipes[0] + j)->MaximumTransferSize, 0x18000u) << j;
        // Handles are filled in by the select-configuration request, so a non-null one shows that
        // the selection covered this pipe.
        EXPECT_NE((&info->Pipes[0] + j)->PipeHandle, nullptr) << j;
    }
    EXPECT_NE(Class()->ConfigurationHandle, nullptr);
    EXPECT_EQ(Port().CurrentConfigurationValue(), 1);
}

// ---------------------------------------------------------------------------
// Alternate settings
// ---------------------------------------------------------------------------

// The minidriver's interface copy as a pool block of exactly its Length
// bytes: a write past it is caught by the pool's guard bytes when it is
// freed.
struct CallerInterface {
    // The two sizes are independent: bytes is what is really allocated and copied, while pipesRoom
    // is only what the header claims. The source must have at least that many readable bytes, and
    // the value must fit in the 16-bit Length.
    explicit CallerInterface(const USBD_INTERFACE_INFORMATION* from, ULONG bytes, ULONG pipesRoom)
    {
        info = static_cast<PUSBD_INTERFACE_INFORMATION>(
            ExAllocatePoolWithTag(NonPagedPool, bytes, LUMACAP_POOL_TAG));
        std::memcpy(info, from, bytes);
        // Set after the copy, which brought over the source's own Length and pipe count.
        info->Length = static_cast<USHORT>(bytes);
        info->NumberOfPipes = pipesRoom;
    }
    ~CallerInterface() { ExFreePoolWithTag(info, LUMACAP_POOL_TAG); }
    PUSBD_INTERFACE_INFORMATION info;
};

TEST_F(AdapterTest, SelectAlternateSettingNeverWritesPastTheCallersCopy)
{
    // Violations are collected here so that the test can check for them after the caller's copy
    // has been freed.
    std::vector<platform::verifier::Violation> violations;
    auto previous = platform::verifier::SetViolationHandler(
        [&](const platform::verifier::Violation& v) { violations.push_back(v); });

    // Setting 0 has two pipes, setting 1 four.
    Config().pipeRoles = {0x0101, 0x0800};
    Plug(std::make_unique<ShapedDevice>(std::vector<std::vector<EndpointShape>>{
        {IsoIn(1, 0), BulkIn(2)}, {IsoIn(1, 1024), BulkIn(2), BulkOut(3), InterruptIn(4)}}));
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const ULONG twoPipes = GET_USBD_INTERFACE_SIZE(2);
    // Confirms the starting point: the device's own storage has room for two pipes only, so
    // selecting a setting with four forces it to grow.
    ASSERT_EQ(Class()->InterfaceInfo->Length, twoPipes);

    {
        // The caller makes room for four pipes in the request but its copy
        // holds two.
        CallerInterface caller(Class()->InterfaceInfo, twoPipes, 4);
        // The wanted setting travels in the structure itself, which serves as both input and
        // output of the call.
        caller.info->AlternateSetting = 1;
        ASSERT_EQ(SelectAlternateSetting(Context(), caller.info), STATUS_SUCCESS);
        EXPECT_EQ(Port().CurrentAlternateSetting(0), std::optional<uint8_t>(1));

        // The device's copy took the whole new setting (grown storage) ...
        PUSBD_INTERFACE_INFORMATION mine = Class()->InterfaceInfo;
        EXPECT_EQ(mine->Length, GET_USBD_INTERFACE_SIZE(4));
        EXPECT_EQ(mine->NumberOfPipes, 4u);
        // 0x84 is the interrupt IN endpoint 4, which exists only in setting 1, so the fourth entry
        // was really filled in.
        EXPECT_EQ((&mine->Pipes[0] + 3)->EndpointAddress, 0x84);
        // ... the caller's what fits, and says so.
        EXPECT_EQ(caller.info->Length, twoPipes);
        // The claim of four pipes is lowered to the two that the caller's Length can hold.
        EXPECT_EQ(caller.info->NumberOfPipes, 2u);
        EXPECT_EQ(caller.info->AlternateSetting, 1);
        EXPECT_EQ(caller.info->Pipes[0].PipeHandle, mine->Pipes[0].PipeHandle);
        // Setting 0 has a packet size of 0 for this pipe, so 1024 can only come from the new
        // setting.
        EXPECT_EQ(caller.info->Pipes[0].MaximumPacketSize, 1024);
        // The pipe table stays as started.
        EXPECT_EQ(Class()->PipeCount, 2u);
    }
    // Checked after the block above has closed, since freeing the caller's copy is what tests the
    // guard bytes. The message after the macro is evaluated only on failure, so front() is never
    // called on an empty list.
    EXPECT_TRUE(violations.empty()) << violations.front().rule << ": " << violations.front().detail;
    // The handler refers to the local vector and must be replaced before that vector goes out of
    // scope.
    platform::verifier::SetViolationHandler(previous);
}

TEST_F(AdapterTest, HighBandwidthPipesReportBytesPerMicroframe)
{
    // At high speed an isochronous endpoint can carry up to three transactions per microframe, and
    // the reported size is their sum: 3 x 1024 = 3072 and 2 x 1024 = 2048. Full speed has one
    // packet per frame, so the size is reported as it is.
    struct Case {
        BusSpeed speed;
        uint8_t alt;
        USHORT maximumPacketSize;
    } cases[] = {
        {BusSpeed::High, 1, 3072}, {BusSpeed::High, 2, 2048}, {BusSpeed::High, 3, 1024},
        {BusSpeed::Full, 1, 1023}, {BusSpeed::Full, 3, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.speed == BusSpeed::High ? "high" : "full") << " alt " << int(c.alt));
        TearDown();
        SetUp();
        emulator::CameraOptions options;
        options.speed = c.speed;
        auto& camera = Plug(std::make_unique<emulator::Camera>(options));
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        const ULONG bytes = Class()->InterfaceInfo->Length;
        // 64-bit elements give the alignment that the structure's handles need, which a plain byte
        // vector does not promise. The extra element covers the remainder of the division: 100
        // bytes take 13 elements, or 104 bytes.
        std::vector<uint64_t> storage(bytes / 8 + 1);
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(storage.data());
        std::memcpy(info, Class()->InterfaceInfo, bytes);
        info->AlternateSetting = c.alt;
        ASSERT_EQ(SelectAlternateSetting(Context(), info), STATUS_SUCCESS);
        EXPECT_EQ(camera.AlternateSetting(), c.alt);
        EXPECT_EQ(info->Pipes[0].MaximumPacketSize, c.maximumPacketSize);
        // The result must reach both copies, the caller's and the one in the device context, and
        // the handles must agree.
        EXPECT_EQ(Class()->InterfaceInfo->Pipes[0].MaximumPacketSize, c.maximumPacketSize);
        EXPECT_EQ(info->Pipes[0].PipeHandle, Class()->InterfaceInfo->Pipes[0].PipeHandle);
    }
}

// ---------------------------------------------------------------------------
// Pipe, frame-number and port requests
// ---------------------------------------------------------------------------

TEST_F(AdapterTest, PipeRequestsGoToTheVideoPipeThenTheCompanion)
{
    Config().pipeRoles = {0x0101, 0x0401};
    Plug(std::make_unique<ShapedDevice>(
        std::vector<std::vector<EndpointShape>>{{IsoIn(1), InterruptIn(2)}}));
    ASSERT_EQ(Start(), STATUS_SUCCESS);

    // The context is built by hand with only the two pipe numbers set, so no stream has to be
    // opened. They are pipe numbers from the device context, which the requests must turn into the
    // endpoints 0x81 and 0x82.
    StreamContext stream{};
    stream.VideoPipe = Class()->IsoPipe;
    stream.CompanionPipe = Class()->CompanionPipe;
    struct Case {
        BOOLEAN abort;
        USHORT function;
    } cases[] = {
        {TRUE, URB_FUNCTION_ABORT_PIPE},
        {FALSE, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PipeRequest(Class(), &stream, c.abort), STATUS_SUCCESS);
        const auto sent = Submitted(c.function);
        // The two cases use different URB functions, so each count starts at zero and is exactly
        // one request per pipe.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].endpointAddress, 0x81);
        EXPECT_EQ(sent[1].endpointAddress, 0x82);
    }
    // Without a companion only the video pipe is touched.
    stream.CompanionPipe = NO_PIPE;
    EXPECT_EQ(AbortPipe(Class(), Class()->InterfaceInfo->Pipes[0].PipeHandle), STATUS_SUCCESS);
    EXPECT_EQ(PipeRequest(Class(), &stream, TRUE), STATUS_SUCCESS);
    // Two aborts came from the loop, one from the direct call by handle and one from the stream
    // without a companion. A request sent for the missing companion would make it five.
    EXPECT_EQ(Submitted(URB_FUNCTION_ABORT_PIPE).size(), 4u);
}

TEST_F(AdapterTest, PortAndFrameNumberRequests)
{
    // Frozen, so the frame number cannot move between the two reads.
    struct Frozen {
        Frozen() { platform::clock::Freeze(); }
        // Resuming in a destructor restarts the clock even when a fatal assertion leaves the test
        // early; otherwise later tests would run with it stopped.
        ~Frozen() { platform::clock::Resume(); }
    } frozen;
    Plug(CameraShaped());
    ASSERT_EQ(Start(), STATUS_SUCCESS);

    EXPECT_EQ(GetCurrentFrameNumber(Class()), Port().DriverFrameNumber());
    // Starts with all bits set, so a call that reports success without writing the status fails
    // the comparison.
    ULONG status = 0xFFFFFFFF;
    ASSERT_EQ(GetPortStatus(Class(), &status), STATUS_SUCCESS);
    EXPECT_EQ(status, ULONG{USBD_PORT_ENABLED | USBD_PORT_CONNECTED});

    // Clears the enabled bit first, so that the enable request has a visible effect.
    Port().DisablePort();
    ASSERT_EQ(GetPortStatus(Class(), &status), STATUS_SUCCESS);
    EXPECT_EQ(status & USBD_PORT_ENABLED, 0u);
    EXPECT_EQ(EnablePort(Class()), STATUS_SUCCESS);
    EXPECT_EQ(Port().PortEnableCount(), 1u);
    EXPECT_TRUE(Port().PortEnabled());

    // Takes the lower device object and not the class context, so it has no device state to look
    // at.
    EXPECT_EQ(ResetUsbPort(Port().LowerDevice()), STATUS_SUCCESS);
    EXPECT_EQ(Port().PortResetCount(), 1u);

    // A device that is gone gets no port status or enable request; a port
    // reset is sent whatever the state (device start needs it).
    Class()->DeviceState = DeviceStateGone;
    EXPECT_EQ(GetPortStatus(Class(), &status), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(EnablePort(Class()), STATUS_DEVICE_DATA_ERROR);
    // A frame number has no status to return, so a device that is gone yields 0.
    EXPECT_EQ(GetCurrentFrameNumber(Class()), 0u);
    // Still one, from the earlier call: the refused enable was turned down before any request
    // reached the port.
    EXPECT_EQ(Port().PortEnableCount(), 1u);
    EXPECT_EQ(ResetUsbPort(Port().LowerDevice()), STATUS_SUCCESS);
    EXPECT_EQ(Port().PortResetCount(), 2u);
    // Puts the state back by hand, so that TearDown removes a started device.
    Class()->DeviceState = DeviceStateStarted;
}

}  // namespace
}  // namespace lumacap::test
