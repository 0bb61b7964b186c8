// The host against a trivial driver on the USB stand-in: DriverEntry is
// called with the driver object and service path, the device stack is built
// (port, class device above it, driver key), the start and stop requests
// arrive in order, the driver finds its key through its physical device
// object, and the leak reports run at removal and unload.
#include <gtest/gtest.h>

#include <cstring>

#include "host/host.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "platform/registry/registry.h"

namespace {

// The driver allocates under the host's own tag, which is what lets the leak reports count its
// block.
constexpr ULONG kTag = host::kDriverPoolTag;

// The driver ----------------------------------------------------------------

struct Context {
    PDEVICE_OBJECT physical;
    PVOID block;  // pool block held from start to stop
};

// What the driver callbacks saw, kept outside the device so that it can be checked after the
// device and driver are gone. leakOnStop goes the other way: a test sets it to change what the
// driver does.
struct Record {
    std::vector<SRB_COMMAND> commands;
    std::u16string registryPath;
    bool unloaded = false;
    bool leakOnStop = false;
    // Starts as a failure, so a driver that never tried the key cannot pass for one that
    // succeeded.
    NTSTATUS keyStatus = STATUS_UNSUCCESSFUL;
    PDEVICE_OBJECT classDevice = nullptr;
    PDEVICE_OBJECT physical = nullptr;
};
Record g;

// Handles each device request at once and completes it before returning. It logs the command
// first, so the tests can compare the exact order of requests.
VOID ReceivePacket(PHW_STREAM_REQUEST_BLOCK srb)
{
    auto ctx = static_cast<Context*>(srb->HwDeviceExtension);
    g.commands.push_back(srb->Command);
    NTSTATUS status = STATUS_SUCCESS;
    switch (srb->Command) {
        case SRB_INITIALIZE_DEVICE: {
            PPORT_CONFIGURATION_INFORMATION config = srb->CommandData.ConfigInfo;
            ctx->physical = config->PhysicalDeviceObject;
            g.physical = config->PhysicalDeviceObject;
            g.classDevice = config->ClassDeviceObject;
            // Held until SRB_UNINITIALIZE_DEVICE, so a device stopped properly leaves no block and
            // a leaking one leaves exactly this.
            ctx->block = ExAllocatePoolWithTag(NonPagedPool, 64, kTag);
            // Room for one stream entry, matching the NumberOfStreams given in
            // SRB_GET_STREAM_INFO.
            config->StreamDescriptorSize = sizeof(HW_STREAM_HEADER) + sizeof(HW_STREAM_INFORMATION);
            // Record something in the driver key, as the driver does at start.
            HANDLE key = nullptr;
            g.keyStatus =
                IoOpenDeviceRegistryKey(ctx->physical, PLUGPLAY_REGKEY_DRIVER, GENERIC_ALL, &key);
            if (NT_SUCCESS(g.keyStatus)) {
                UNICODE_STRING name;
                RtlInitUnicodeString(&name, u"BusSpeed");
                ULONG value = 2;
                // Overwrites the status of the open, so success at the end means that both the
                // open and the write worked.
                g.keyStatus = ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof(value));
                ZwClose(key);
            }
            break;
        }
        case SRB_GET_STREAM_INFO: {
            HW_STREAM_HEADER& header = srb->CommandData.StreamBuffer->StreamHeader;
            header.NumberOfStreams = 1;
            header.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
            srb->CommandData.StreamBuffer->StreamInfo.Name = &PINNAME_VIDEO_CAPTURE;
            break;
        }
        case SRB_UNINITIALIZE_DEVICE:
            // With leakOnStop set the block stays allocated, and clearing the pointer drops the
            // last reference to it, leaving it for the removal report to find.
            if (!g.leakOnStop) ExFreePoolWithTag(ctx->block, kTag);
            ctx->block = nullptr;
            break;
        case SRB_INITIALIZATION_COMPLETE:
        case SRB_SURPRISE_REMOVAL:
            break;
        default:
            status = STATUS_NOT_IMPLEMENTED;
            break;
    }
    srb->Status = status;
    StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
}

VOID Unload(PDRIVER_OBJECT)
{
    g.unloaded = true;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    // Length counts bytes, so it is divided by the character size. The text is copied because the
    // test reads it long after this call.
    g.registryPath.assign(registryPath->Buffer, registryPath->Length / sizeof(WCHAR));
    driver->DriverUnload = Unload;
    HW_INITIALIZATION_DATA data{};
    data.HwInitializationDataSize = sizeof(data);
    data.HwReceivePacket = ReceivePacket;
    // ReceivePacket casts the device extension to Context, so the extension must be at least this
    // large.
    data.DeviceExtensionSize = sizeof(Context);
    data.TurnOffSynchronization = TRUE;
    return StreamClassRegisterAdapter(driver, registryPath, &data);
}

// Fails without registering an adapter or setting an unload routine, which leaves Load nothing to
// keep.
NTSTATUS FailingDriverEntry(PDRIVER_OBJECT, PUNICODE_STRING)
{
    return STATUS_DEVICE_DATA_ERROR;
}

// The device --------------------------------------------------------------------

class TinyModel : public usbsim::DeviceModel {
public:
    usbsim::BusSpeed Speed() const override { return usbsim::BusSpeed::High; }
    std::vector<uint8_t> DeviceDescriptor() const override
    {
        return {18,   1,    0x00, 0x02, 0xFF, 0xFF, 0xFF, 64, 0x34,
                0x12, 0x78, 0x56, 0x00, 0x01, 0,    0,    0,  1};
    }
    std::vector<uint8_t> ConfigurationDescriptor() const override
    {
        return {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0};
    }
    usbsim::TransferOutcome Control(const usbsim::SetupPacket&, uint8_t*) override
    {
        // Each control request is stalled and returns no bytes. The driver above sends no USB
        // transfers, so the model needs only its speed and descriptors.
        return {usbsim::kUsbdStallPid, 0, false};
    }
};

// The driver key's full path. The first test reads BusSpeed from here directly, which proves that
// the handle opened through the physical device object led to this key.
const std::u16string kKey =
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-"
    u"08002BE2092F}\\0000";

// Gives each test a fresh record and an empty registry, and collects the names of broken verifier
// rules in place of the usual handler.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g = Record{};
        platform::registry::Clear();
        // The handler captures this fixture, so TearDown has to put the previous one back before
        // the fixture is destroyed.
        previous_ = platform::verifier::SetViolationHandler(
            [this](const platform::verifier::Violation& v) { violations_.push_back(v.rule); });
    }
    void TearDown() override
    {
        // Frees what a test leaked on purpose or by failing halfway, so the next test's leak
        // counts start from zero.
        platform::pool::ReleaseOutstandingForTest(kTag);
        platform::verifier::SetViolationHandler(previous_);
    }
    platform::verifier::ViolationHandler previous_;
    std::vector<std::string> violations_;
    TinyModel model_;
};

TEST_F(HostTest, StartsAndStopsATrivialDriverOnTheUsbStandIn)
{
    std::unique_ptr<host::Driver> driver;
    ASSERT_EQ(host::Driver::Load(DriverEntry, {}, &driver), STATUS_SUCCESS);
    EXPECT_EQ(g.registryPath, host::DriverOptions{}.registryPath);
    {
        std::unique_ptr<host::CameraDevice> device;
        ASSERT_EQ(host::CameraDevice::Plug(*driver, model_, {}, &device), STATUS_SUCCESS);
        ASSERT_EQ(device->Start(), STATUS_SUCCESS);
        EXPECT_TRUE(device->Started());
        // The whole list is compared, so a repeated, extra or reordered request fails the test as
        // well.
        EXPECT_EQ(g.commands, (std::vector<SRB_COMMAND>{SRB_INITIALIZE_DEVICE, SRB_GET_STREAM_INFO,
                                                        SRB_INITIALIZATION_COMPLETE}));

        // The stack: the port's device object below, the class device above it.
        EXPECT_EQ(g.physical, device->Port().LowerDevice());
        EXPECT_EQ(g.classDevice, device->StreamClass().ClassDeviceObject());
        EXPECT_EQ(IoGetAttachedDevice(device->Port().LowerDevice()), g.classDevice);

        // The driver key reached through the physical device object.
        EXPECT_EQ(g.keyStatus, STATUS_SUCCESS);
        auto value = platform::registry::QueryValue(kKey, u"BusSpeed");
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->type, ULONG(REG_DWORD));
        // The DWORD 2 as four bytes, lowest first.
        EXPECT_EQ(value->data, (std::vector<uint8_t>{2, 0, 0, 0}));

        ASSERT_NE(device->StreamClass().StreamInformation(0), nullptr);
        EXPECT_EQ(device->Stop(), STATUS_SUCCESS);
        EXPECT_EQ(g.commands.back(), SRB_UNINITIALIZE_DEVICE);
    }
    // Read after the inner scope has destroyed the device, since the count belongs to removal. The
    // device must also go before the driver it was plugged into.
    EXPECT_EQ(host::CameraDevice::LastRemovalLeaks(), 0u);
    driver.reset();
    EXPECT_TRUE(g.unloaded);
    EXPECT_EQ(host::Driver::LastUnloadLeaks(), 0u);
    EXPECT_TRUE(violations_.empty());
}

TEST_F(HostTest, RemovalStopsAStartedDeviceAndReportsWhatItLeft)
{
    std::unique_ptr<host::Driver> driver;
    ASSERT_EQ(host::Driver::Load(DriverEntry, {}, &driver), STATUS_SUCCESS);
    // Set after loading but before the device stops, the only moment at which the driver looks at
    // it.
    g.leakOnStop = true;
    {
        std::unique_ptr<host::CameraDevice> device;
        ASSERT_EQ(host::CameraDevice::Plug(*driver, model_, {}, &device), STATUS_SUCCESS);
        ASSERT_EQ(device->Start(), STATUS_SUCCESS);
    }  // removed while started
    // Stop was never called, so this request can only have come from destroying the started
    // device.
    EXPECT_EQ(g.commands.back(), SRB_UNINITIALIZE_DEVICE);
    // One leak is the single 64-byte block from start, and the verifier reports it once under its
    // rule name.
    EXPECT_EQ(host::CameraDevice::LastRemovalLeaks(), 1u);
    EXPECT_EQ(violations_, std::vector<std::string>{"pool-leak"});
    // The block was already counted at removal. Freeing it now keeps it out of the unload count
    // checked below.
    platform::pool::ReleaseOutstandingForTest(kTag);
    driver.reset();
    EXPECT_EQ(host::Driver::LastUnloadLeaks(), 0u);
}

TEST_F(HostTest, FailedDriverEntryLoadsNothing)
{
    std::unique_ptr<host::Driver> driver;
    // The driver's own error code must come back unchanged, and the output pointer must stay null.
    EXPECT_EQ(host::Driver::Load(FailingDriverEntry, {}, &driver), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(driver, nullptr);
}

}  // namespace
