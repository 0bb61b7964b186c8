// The camera service interface query, end to end: a PnP request to the
// class's device object becomes SRB_UNKNOWN_DEVICE_COMMAND, which a minimal
// minidriver hands to the class layer after finding its context.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "driver/classlayer/servicetransfers.h"
#include "driver/classlayer/streams.h"
#include "platform/kernel/io.h"
#include "platform/streamclass/streamclasshost.h"
#include "tests/driver/classlayer/registerfiledevice.h"

namespace lumacap::test {
namespace {

// Room for the minidriver's own context, which SetUp adds to ClassDeviceContextSize when it states
// the extension size.
constexpr size_t kMinidriverBytes = 256;

// What the minimal minidriver saw of its last device request.
struct SeenRequest {
    MinidriverContext* ctx = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    // Starts as pending, so a request that never reached the minidriver can't be taken for one
    // that ended in success or refusal.
    NTSTATUS statusAfterClass = STATUS_PENDING;
    int count = 0;
};
// HwReceivePacket gets nothing but the request block, so what it saw goes into a global that SetUp
// clears for each test.
SeenRequest g_seen;

// HwReceivePacket: find the context, then let the class layer finish.
VOID ReceiveDeviceRequest(PHW_STREAM_REQUEST_BLOCK Srb)
{
    // The first call, with FALSE, yields the minidriver's context and the lower device. The
    // second, with TRUE, has the class layer finish the request, so a minidriver could do its own
    // work between the two.
    g_seen.ctx = ClassReceiveDeviceRequest(Srb, &g_seen.lower, FALSE);
    ++g_seen.count;
    ClassReceiveDeviceRequest(Srb, nullptr, TRUE);
    // Kept apart from the status the sender of the IRP gets, because the mismatch test checks what
    // the class layer itself answered.
    g_seen.statusAfterClass = Srb->Status;
}

VOID IgnoreRequest(PHW_STREAM_REQUEST_BLOCK) {}

// Registers the minimal minidriver as a stream class adapter and creates a device for it above the
// USB host controller, so that a test can send PnP requests from the top of the stack and look at
// both ends.
class ServiceInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_seen = {};
        driver_ = platform::io::CreateDriverObject(u"\\Driver\\contracttest");
        HW_INITIALIZATION_DATA data{};
        data.HwInitializationDataSize = sizeof(data);
        data.HwReceivePacket = ReceiveDeviceRequest;
        data.HwCancelPacket = IgnoreRequest;
        data.HwRequestTimeoutHandler = IgnoreRequest;
        // One extension holds both records, the class record first and the minidriver's context
        // behind it. A size without the first term would leave no room for the context at its
        // fixed offset.
        data.DeviceExtensionSize = static_cast<ULONG>(ClassDeviceContextSize + kMinidriverBytes);
        data.PerRequestExtensionSize = 64;
        data.BufferAlignment = 3;
        data.TurnOffSynchronization = TRUE;
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, u"\\REGISTRY\\MACHINE\\SYSTEM\\Services\\contracttest");
        ASSERT_EQ(StreamClassRegisterAdapter(driver_, &path, &data), STATUS_SUCCESS);
        ASSERT_EQ(platform::streamclass::Device::Create(driver_, host_.LowerDevice(), &device_),
                  STATUS_SUCCESS);
        auto* cls = static_cast<ClassDeviceContext*>(device_->HwDeviceExtension());
        // SetUp sends no start request of its own, so the lower device is recorded by hand. The
        // context test expects to get this same pointer back through g_seen.lower.
        cls->LowerDevice = host_.LowerDevice();
    }
    void TearDown() override
    {
        // Teardown runs against the order of creation: the device goes first because it was
        // created on driver_, and the driver object goes last.
        device_.reset();
        platform::streamclass::ForgetAdapter(driver_);
        platform::io::DeleteDriverObject(driver_);
    }

    struct QueryResult {
        NTSTATUS irpStatus;
    };

    // Sends IRP_MJ_PNP/minor to the class's device object with the given
    // query parameters, as another driver of the stack would.
    NTSTATUS QueryInterface(UCHAR minor, const GUID& type, USHORT size, USHORT version,
                            CameraServiceInterface* out)
    {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        // On completion the I/O manager copies the final status here, signals the event and frees
        // the IRP. The IRP must therefore not be touched after IoCallDriver, and the result is
        // read from this block.
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, device_->ClassDeviceObject(), nullptr,
                                                0, nullptr, &done, &iosb);
        EXPECT_NE(irp, nullptr);
        if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        // A PnP request starts out as not supported, so one that no driver answers comes back with
        // that status instead of an accidental success.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        // The called driver sees the next stack location as its current one, so the query
        // parameters have to go there.
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MinorFunction = minor;
        next->Parameters.QueryInterface.InterfaceType = &type;
        next->Parameters.QueryInterface.Size = size;
        next->Parameters.QueryInterface.Version = version;
        next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(out);
        next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
        // The event, the status block and the caller's GUID are used by address. Waiting for a
        // pending request keeps them valid until it is done.
        if (IoCallDriver(device_->ClassDeviceObject(), irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
        return iosb.Status;
    }

    // The order of these members matters: host_ is built on a reference to model_, so model_ has
    // to be constructed before it and destroyed after it.
    RegisterFileDevice model_;
    usbsim::HostController host_{model_};
    PDRIVER_OBJECT driver_ = nullptr;
    std::unique_ptr<platform::streamclass::Device> device_;
};

// These two do nothing and exist for their addresses, by which a test sees that the caller's own
// entries were not replaced.
VOID CallerReference(PVOID) {}
VOID CallerDereference(PVOID) {}

CameraServiceInterface Prefilled()
{
    CameraServiceInterface s;
    // The fill gives every byte a known non-zero value, so an entry that the query wrote, or
    // failed to write, stands out.
    std::memset(&s, 0xCD, sizeof(s));
    s.Context = &s;
    s.InterfaceReference = CallerReference;
    s.InterfaceDereference = CallerDereference;
    return s;
}

TEST_F(ServiceInterfaceTest, DeviceRequestFindsTheContextAtItsFixedOffset)
{
    CameraServiceInterface service = Prefilled();
    // The status of the query is ignored on purpose, since this test is only about how the request
    // finds its context.
    QueryInterface(IRP_MN_QUERY_INTERFACE, CAMERA_SERVICE_INTERFACE_GUID, 72, 0x200, &service);
    ASSERT_EQ(g_seen.count, 1);
    EXPECT_EQ(g_seen.ctx,
              MinidriverContextOf(static_cast<ClassDeviceContext*>(device_->HwDeviceExtension())));
    EXPECT_EQ(g_seen.lower, host_.LowerDevice());
}

TEST_F(ServiceInterfaceTest, MatchingQueryFillsTheInterface)
{
    CameraServiceInterface service = Prefilled();
    // Size 72 and version 0x200 are written as literals, so a change to the interface's layout or
    // version constant would make this query fail.
    EXPECT_EQ(
        QueryInterface(IRP_MN_QUERY_INTERFACE, CAMERA_SERVICE_INTERFACE_GUID, 72, 0x200, &service),
        STATUS_SUCCESS);
    EXPECT_EQ(g_seen.statusAfterClass, STATUS_SUCCESS);
    EXPECT_EQ(service.Size, 72);
    EXPECT_EQ(service.Version, 0x200);
    EXPECT_EQ(service.Context, &service) << "the caller's three fields stay";
    EXPECT_EQ(service.InterfaceReference, &CallerReference);
    EXPECT_EQ(service.InterfaceDereference, &CallerDereference);
    // Every entry is the class layer's own.
    EXPECT_EQ(service.ChangeVideoFormat, &ChangeVideoFormat);
    EXPECT_EQ(service.SetVideoPipeActive, &SetVideoPipeActive);
    EXPECT_EQ(service.EventPipeRead, &EventPipeRead);
    EXPECT_EQ(service.PipeTransfer, &PipeTransfer);
    EXPECT_EQ(service.CancelPipeTransfer, &CancelPipeTransfer);
}

TEST_F(ServiceInterfaceTest, MismatchedQueriesAreRefusedAndLeaveTheStructureAlone)
{
    const GUID otherType = {
        0x2BCB75C0, 0xB27F, 0x11D1, {0xBA, 0x41, 0x00, 0xA0, 0xC9, 0x0D, 0x2B, 0x06}};
    struct Case {
        const char* name;
        UCHAR minor;
        const GUID* type;
        USHORT size;
        USHORT version;
        // What the class layer leaves in the request block, which the loop compares instead of the
        // IRP status returned by QueryInterface.
        NTSTATUS classStatus;
    };
    // Each case departs from a valid query in exactly one respect, so the refusal can only come
    // from that. A wrong size, version or type gives STATUS_NOT_SUPPORTED, while another minor
    // function gives STATUS_NOT_IMPLEMENTED even with valid query parameters.
    const Case cases[] = {
        {"size 48", IRP_MN_QUERY_INTERFACE, &CAMERA_SERVICE_INTERFACE_GUID, 48, 0x200,
         STATUS_NOT_SUPPORTED},
        {"version 0x100", IRP_MN_QUERY_INTERFACE, &CAMERA_SERVICE_INTERFACE_GUID, 72, 0x100,
         STATUS_NOT_SUPPORTED},
        {"another interface", IRP_MN_QUERY_INTERFACE, &otherType, 72, 0x200, STATUS_NOT_SUPPORTED},
        {"another minor function", IRP_MN_QUERY_CAPABILITIES, &CAMERA_SERVICE_INTERFACE_GUID, 72,
         0x200, STATUS_NOT_IMPLEMENTED},
    };
    for (const Case& c : cases) {
        // Without this reset, a request that got lost would leave the previous case's status
        // behind, and that could match.
        g_seen = {};
        CameraServiceInterface service = Prefilled();
        const CameraServiceInterface before = service;
        QueryInterface(c.minor, *c.type, c.size, c.version, &service);
        EXPECT_EQ(g_seen.statusAfterClass, c.classStatus) << c.name;
        // Comparing the whole structure also catches a query that fills some entries before it
        // refuses.
        EXPECT_EQ(std::memcmp(&service, &before, sizeof(service)), 0) << c.name;
    }
}

TEST_F(ServiceInterfaceTest, UnknownDeviceCommandWithoutPnpRequestIsNotImplemented)
{
    platform::streamclass::RequestPtr request =
        device_->NewDeviceRequest(SRB_UNKNOWN_DEVICE_COMMAND);
    ASSERT_NE(request->Srb()->Irp, nullptr);
    // A query-interface shaped request that is not a PnP request.
    CameraServiceInterface service = Prefilled();
    const CameraServiceInterface before = service;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(request->Srb()->Irp);
    // Only the major function is wrong; the minor function, type, size and version would all be
    // accepted in a PnP request. The class layer therefore has to check the major function before
    // it trusts the rest.
    stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    stack->Parameters.QueryInterface.InterfaceType = &CAMERA_SERVICE_INTERFACE_GUID;
    stack->Parameters.QueryInterface.Size = 72;
    stack->Parameters.QueryInterface.Version = 0x200;
    stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&service);
    EXPECT_EQ(device_->Call(request), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(std::memcmp(&service, &before, sizeof(service)), 0);

    // A command the class layer does accept, to show that the refusal above is not its answer to
    // every device request.
    EXPECT_EQ(device_->Call(device_->NewDeviceRequest(SRB_PAGING_OUT_DRIVER)), STATUS_SUCCESS);
}

}  // namespace
}  // namespace lumacap::test
