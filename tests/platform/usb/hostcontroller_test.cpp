// The host controller: control and vendor requests, configuration and
// interface selection with pipe handles and the bandwidth budget, bulk and
// interrupt transfers, abort, reset, cancellation, removal, the port IOCTLs
// and the idle notification.
#include "tests/platform/usb/usbtestsupport.h"

namespace {

using usbsim::BusSpeed;
using usbsim::UsbdStatus;
using usbtest::HostFixture;
using usbtest::Sent;
using usbtest::UrbBuffer;

// Fixture for the host controller tests. Each test calls Start itself, and the helpers build a URB
// on their own stack, submit it and hand back both the NTSTATUS and, on request, the USBD status.
// They depend on the request being finished when SubmitWait returns, since the URB disappears with
// the helper's frame.
class UsbHost : public HostFixture {
protected:
    void SetUp() override { platform::clock::SetSpeed(20); }
    // The base teardown runs while the clock is still fast. Speed 1 is restored afterwards because
    // the setting belongs to the process and would carry over into the next test.
    void TearDown() override
    {
        HostFixture::TearDown();
        platform::clock::SetSpeed(1);
    }

    // A vendor device request as the driver builds it (136 bytes).
    NTSTATUS Vendor(bool in, USHORT value, USHORT index, void* buffer, ULONG* length,
                    USBD_STATUS* usbd = nullptr)
    {
        // Zeroed first, so that fields the build macro does not set have a known value.
        _URB_CONTROL_VENDOR_OR_CLASS_REQUEST v{};
        // The macros and SubmitWait take the general PURB. The cast works because the specific URB
        // structures start with the same header.
        PURB urb = reinterpret_cast<PURB>(&v);
        // Request code 4 serves both directions; the transfer flag decides whether the device is
        // read or written. The 0 before it is the reserved-bits argument.
        UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(v),
                              in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT, 0, 4,
                              value, index, buffer, nullptr, *length, nullptr);
        // length works both ways: it gives the buffer size going in and is overwritten with the
        // transferred count, on failure as well. A caller that reuses the variable has to set it
        // again first.
        NTSTATUS s = SubmitWait(urb);
        *length = v.TransferBufferLength;
        if (usbd != nullptr) *usbd = v.Hdr.Status;
        return s;
    }

    // Same pattern as Vendor for a pipe transfer. The flags go through unchanged, so the caller
    // chooses the direction and whether a short packet counts as success.
    NTSTATUS Bulk(USBD_PIPE_HANDLE pipe, void* buffer, ULONG* length, ULONG flags,
                  USBD_STATUS* usbd = nullptr)
    {
        _URB_BULK_OR_INTERRUPT_TRANSFER b{};
        PURB urb = reinterpret_cast<PURB>(&b);
        UsbBuildInterruptOrBulkTransferRequest(urb, sizeof(b), pipe, buffer, nullptr, *length,
                                               flags, nullptr);
        NTSTATUS s = SubmitWait(urb);
        *length = b.TransferBufferLength;
        if (usbd != nullptr) *usbd = b.Hdr.Status;
        return s;
    }

    // Returns the status the request completed with, not the one the submission returned, so a
    // request that first went pending is judged by its final result. Pass status for the IOCTL
    // that reports a value.
    NTSTATUS PortIoctl(ULONG code, ULONG* status = nullptr)
    {
        Sent s = Internal(code, status);
        EXPECT_TRUE(s.completion->Wait());
        return s.completion->status;
    }
};

TEST_F(UsbHost, DescriptorRequestsAnswerFromTheModelWithinTheCallersBuffer)
{
    Start(BusSpeed::Full);
    // Taken from the model so that the table follows its descriptors. The rows assume a set of at
    // least 64 and at most 1000 bytes: 64 then fills the buffer exactly, and 1000 returns just the
    // set.
    const size_t total = model->ConfigurationDescriptor().size();
    struct Case {
        UCHAR type;
        ULONG bufferLength;
        NTSTATUS status;
        ULONG moved;
    } cases[] = {
        {USB_DEVICE_DESCRIPTOR_TYPE, 18, STATUS_SUCCESS, 18},
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, 64, STATUS_SUCCESS, 64},  // first read of a long set
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, 1000, STATUS_SUCCESS, static_cast<ULONG>(total)},
        {USB_STRING_DESCRIPTOR_TYPE, 64, STATUS_UNSUCCESSFUL,
         0},  // the model has no strings: stall
    };
    for (const Case& k : cases) {
        // Sixteen guard bytes follow the length the request declares. For the 18-byte read,
        // indexes 18 to 33 must still hold 0xAB afterwards.
        std::vector<uint8_t> buffer(k.bufferLength + 16, 0xAB);
        _URB_CONTROL_DESCRIPTOR_REQUEST d{};
        PURB urb = reinterpret_cast<PURB>(&d);
        UsbBuildGetDescriptorRequest(urb, sizeof(d), k.type, 0, 0, buffer.data(), nullptr,
                                     k.bufferLength, nullptr);
        EXPECT_EQ(SubmitWait(urb), k.status) << int(k.type);
        // The reported length is the smaller of the buffer and the descriptor set, and 0 after the
        // stall.
        EXPECT_EQ(d.TransferBufferLength, k.moved) << int(k.type);
        for (size_t i = k.bufferLength; i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], 0xAB) << "written past the buffer";
        }
        if (k.type == USB_DEVICE_DESCRIPTOR_TYPE) {
            // Byte 8 of a device descriptor is the low byte of idVendor, which shows that real
            // content arrived and not just a length.
            EXPECT_EQ(buffer[8], 0x34);
        }
    }
}

TEST_F(UsbHost, VendorRequestsRoundTripThroughTheModel)
{
    Start(BusSpeed::High);
    uint8_t out[3] = {0x11, 0x22, 0x33};
    ULONG length = 3;
    // Writes three bytes with value 0x10; the read below uses value 0x14 with the same index and
    // gets them back.
    ASSERT_EQ(Vendor(false, 0x10, 0x8140, out, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 3u);
    uint8_t in[4] = {};
    length = 4;
    // Starts at a value other than success (0), so the check below proves that the status was
    // written.
    USBD_STATUS usbd = -1;
    ASSERT_EQ(Vendor(true, 0x14, 0x8140, in, &length, &usbd), STATUS_SUCCESS);
    EXPECT_EQ(usbd, USBD_STATUS_SUCCESS);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(in[0], 0x11);
    EXPECT_EQ(in[2], 0x33);
    // Three bytes were written but four are read, so the last one is the model's own filler and
    // not an echo.
    EXPECT_EQ(in[3], 0xEE);
    {
        // The model's records are guarded by its mutex, so tests take it to read the records or to
        // queue replies.
        std::lock_guard<std::mutex> lk(model->mu);
        ASSERT_EQ(model->setups.size(), 2u);
        EXPECT_EQ(model->setups[0].bmRequestType, 0x40);  // vendor, device, host to device
        // 0xC0 is 0x40 with the direction bit 0x80 set, that is, device to host.
        EXPECT_EQ(model->setups[1].bmRequestType, 0xC0);
        EXPECT_EQ(model->setups[1].wValue, 0x14);
        EXPECT_EQ(model->setups[1].wIndex, 0x8140);
        EXPECT_EQ(model->setups[1].wLength, 4);
    }
    // A short answer reports the bytes the device sent.
    model->controlReplyLength = 1;
    length = 4;
    ASSERT_EQ(Vendor(true, 0x14, 0x8140, in, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 1u);
    // Another request code stalls: the failure reaches both statuses.
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST v{};
    // Built by hand because Vendor fixes the request code at 4, and this one needs 9.
    UsbBuildVendorRequest(reinterpret_cast<PURB>(&v), URB_FUNCTION_VENDOR_DEVICE, sizeof(v),
                          USBD_TRANSFER_DIRECTION_IN, 0, 9, 0, 0, in, nullptr, 1, nullptr);
    EXPECT_EQ(SubmitWait(reinterpret_cast<PURB>(&v)), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(v.Hdr.Status, USBD_STATUS_STALL_PID);
}

TEST_F(UsbHost, SelectConfigurationAndInterfaceFillPipeHandles)
{
    Start(BusSpeed::High);
    Configure();
    EXPECT_EQ(host->CurrentConfigurationValue(), 1);
    PUSBD_INTERFACE_INFORMATION info = Interface();
    ASSERT_EQ(info->NumberOfPipes, 4u);
    EXPECT_NE(info->InterfaceHandle, nullptr);
    EXPECT_EQ(info->Class, 0xFF);
    // Expected values in the order the pipes are reported. The isochronous endpoint has packet
    // size 0 in setting 0, so it exists as a pipe but takes no bandwidth.
    const USBD_PIPE_TYPE types[4] = {UsbdPipeTypeIsochronous, UsbdPipeTypeBulk, UsbdPipeTypeBulk,
                                     UsbdPipeTypeInterrupt};
    const UCHAR addresses[4] = {0x81, 0x82, 0x02, 0x83};
    const USHORT sizes[4] = {0, 512, 512, 8};
    std::vector<USBD_PIPE_HANDLE> handles;
    for (ULONG j = 0; j < 4; ++j) {
        // Pipes is declared with a single element although the structure carries four, hence the
        // pointer arithmetic in place of a plain index.
        const USBD_PIPE_INFORMATION& p = *(&info->Pipes[0] + j);
        EXPECT_EQ(p.PipeType, types[j]);
        EXPECT_EQ(p.EndpointAddress, addresses[j]);
        EXPECT_EQ(p.MaximumPacketSize, sizes[j]);
        EXPECT_NE(p.PipeHandle, nullptr);
        // Compares with the handles collected so far, which makes the four pairwise different.
        for (auto h : handles) EXPECT_NE(h, p.PipeHandle);
        handles.push_back(p.PipeHandle);
    }
    EXPECT_EQ(info->Pipes[0].MaximumTransferSize, 0x18000u);  // the driver's choice is kept
    EXPECT_EQ((&info->Pipes[0] + 1)->MaximumTransferSize,
              ULONG{USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE});
    // 0 for the isochronous pipe plus 8 for the interrupt pipe. The two 512-byte bulk pipes do not
    // count, as bulk is not periodic.
    EXPECT_EQ(host->PeriodicBandwidthInUse(), 8u);  // the interrupt pipe of setting 0

    // Fetched before the switch, because PipeOf afterwards yields the new setting's handle. The
    // old one is needed for the comparison and for the stale transfer at the end.
    USBD_PIPE_HANDLE oldBulk = PipeOf(0x82);
    ASSERT_EQ(SelectAlt(2), STATUS_SUCCESS);
    EXPECT_EQ(host->CurrentAlternateSetting(0), std::optional<uint8_t>(2));
    EXPECT_EQ(Interface()->AlternateSetting, 2);
    EXPECT_EQ(Interface()->Pipes[0].MaximumPacketSize, 1023);
    // The new setting's cost replaces the earlier 8 and is not added to it: 1023 + 8 = 1031.
    EXPECT_EQ(host->PeriodicBandwidthInUse(), 1023u + 8u);
    EXPECT_NE(PipeOf(0x82), oldBulk);
    {
        std::lock_guard<std::mutex> lk(model->mu);
        ASSERT_FALSE(model->interfaces.empty());
        // The pair is interface number, then alternate setting: the model itself saw the switch,
        // not just the host's bookkeeping.
        EXPECT_EQ(model->interfaces.back(), (std::pair<uint8_t, uint8_t>(0, 2)));
        EXPECT_EQ(model->configurations.back(), 1);
    }
    // A handle of the replaced setting is no longer a pipe.
    uint8_t buffer[8];
    ULONG length = 8;
    // Starts as success, so the invalid-handle status has to come from the refused request.
    USBD_STATUS usbd = 0;
    EXPECT_EQ(
        Bulk(oldBulk, buffer, &length, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, &usbd),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(usbd, USBD_STATUS_INVALID_PIPE_HANDLE);
}

TEST_F(UsbHost, BandwidthBudgetRefusesASettingThatDoesNotFit)
{
    usbsim::HostControllerOptions options;
    // Lies between the two settings under test: setting 1 needs 520 and setting 3 needs 3080.
    options.periodicBudget = 2048;
    Start(BusSpeed::High, options);
    Configure();
    ASSERT_EQ(SelectAlt(1), STATUS_SUCCESS);  // 512 + 8 fits
    // Kept across the refused switch, to show below that this very handle still names a pipe.
    USBD_PIPE_HANDLE iso = PipeOf(0x81);
    USBD_STATUS usbd = 0;
    EXPECT_EQ(SelectAlt(3, &usbd), STATUS_INSUFFICIENT_RESOURCES);  // 3 x 1024 + 8 does not
    EXPECT_EQ(usbd, USBD_STATUS_NO_BANDWIDTH);
    // The setting in effect stays, with its pipes.
    EXPECT_EQ(host->CurrentAlternateSetting(0), std::optional<uint8_t>(1));
    EXPECT_EQ(host->PeriodicBandwidthInUse(), 520u);
    // A pipe request on a replaced handle would be refused, so success here means that the failed
    // selection did not rebuild the pipes.
    EXPECT_EQ(PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, iso), STATUS_SUCCESS);
    // A larger budget lets it through; the old setting's cost is given back.
    host->SetPeriodicBudget(3080);
    // The budget of 3080 matches setting 3 exactly. It fits only if the 520 of setting 1 is
    // released before the check, since 520 + 3080 = 3600 would exceed it; a cost equal to the
    // budget is accepted.
    EXPECT_EQ(SelectAlt(3), STATUS_SUCCESS);
    EXPECT_EQ(host->PeriodicBandwidthInUse(), 3072u + 8u);
    // Three 1024-byte transactions per microframe: the pipe reports their sum.
    EXPECT_EQ(Interface()->Pipes[0].MaximumPacketSize, 3072);
}

TEST_F(UsbHost, BulkShortPacketsAndStallsFollowTheTransferFlags)
{
    Start(BusSpeed::Full);
    Configure();
    USBD_PIPE_HANDLE in = PipeOf(0x82);
    // Queues one reply for the bulk IN endpoint. Replies are used up in order, one per transfer in
    // this test, so the order of the queue calls is the order the reads see.
    auto queue = [&](std::vector<uint8_t> data, UsbdStatus status = usbsim::kUsbdSuccess) {
        std::lock_guard<std::mutex> lk(model->mu);
        model->bulkReplies[0x82].push_back({std::move(data), status});
    };
    std::vector<uint8_t> buffer(64, 0);
    struct Case {
        ULONG flags;
        NTSTATUS status;
        USBD_STATUS usbd;
    } cases[] = {
        {USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
        {USBD_TRANSFER_DIRECTION_IN, STATUS_UNSUCCESSFUL, USBD_STATUS_ERROR_SHORT_TRANSFER},
    };
    // Both cases get five bytes for a 64-byte read; the short-transfer flag alone decides between
    // success and failure. The data and the length of 5 are delivered either way.
    for (const Case& k : cases) {
        queue({1, 2, 3, 4, 5});
        ULONG length = 64;
        USBD_STATUS usbd = -1;
        EXPECT_EQ(Bulk(in, buffer.data(), &length, k.flags, &usbd), k.status);
        EXPECT_EQ(usbd, k.usbd);
        EXPECT_EQ(length, 5u);
        EXPECT_EQ(buffer[4], 5);
    }
    // A stall halts the pipe until it is reset.
    queue({}, usbsim::kUsbdStallPid);
    // Waits behind the stall. The read on the halted pipe must not consume it: it fails with
    // ENDPOINT_HALTED, and the 9 is still there for the first read after the reset.
    queue({9});
    ULONG length = 64;
    USBD_STATUS usbd = 0;
    EXPECT_EQ(Bulk(in, buffer.data(), &length, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                   &usbd),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(usbd, USBD_STATUS_STALL_PID);
    length = 64;
    EXPECT_EQ(Bulk(in, buffer.data(), &length, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                   &usbd),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(usbd, USBD_STATUS_ENDPOINT_HALTED);
    // Clears the halt in the host and also reaches the device, which the model's reset list
    // confirms below with a single entry for 0x82.
    ASSERT_EQ(PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, in), STATUS_SUCCESS);
    length = 64;
    EXPECT_EQ(Bulk(in, buffer.data(), &length, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                   &usbd),
              STATUS_SUCCESS);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(buffer[0], 9);
    {
        std::lock_guard<std::mutex> lk(model->mu);
        EXPECT_EQ(model->reset, std::vector<uint8_t>{0x82});
    }
    // Larger than the pipe's MaximumTransferSize: refused before it reaches the device.
    std::vector<uint8_t> big(USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE + 1);
    length = static_cast<ULONG>(big.size());
    EXPECT_EQ(Bulk(in, big.data(), &length, USBD_TRANSFER_DIRECTION_IN, &usbd),
              STATUS_INVALID_PARAMETER);
}

TEST_F(UsbHost, AbortCompletesOutstandingRequestsAsCancelledInOrder)
{
    Start(BusSpeed::Full);
    Configure();
    USBD_PIPE_HANDLE irq = PipeOf(0x83);
    // Both URBs and their buffers stay in use by the host until completion, so they have to
    // outlive the abort below.
    _URB_BULK_OR_INTERRUPT_TRANSFER a{}, b{};
    uint8_t ba[8], bb[8];
    UsbBuildInterruptOrBulkTransferRequest(reinterpret_cast<PURB>(&a), sizeof(a), irq, ba, nullptr,
                                           8, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                                           nullptr);
    UsbBuildInterruptOrBulkTransferRequest(reinterpret_cast<PURB>(&b), sizeof(b), irq, bb, nullptr,
                                           8, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                                           nullptr);
    Sent sa = Submit(reinterpret_cast<PURB>(&a));
    Sent sb = Submit(reinterpret_cast<PURB>(&b));
    EXPECT_EQ(sa.returned, STATUS_PENDING);
    // Lets the bus work through both submissions first. Without it, the check that nothing has
    // completed could pass merely because the bus had not got that far.
    ASSERT_TRUE(host->WaitForBusIdle());
    EXPECT_FALSE(sa.completion->done);  // the device has nothing to send
    EXPECT_EQ(host->PendingRequestCount(), 2u);
    EXPECT_EQ(PipeRequest(URB_FUNCTION_ABORT_PIPE, irq), STATUS_SUCCESS);
    // Looks at the flags without waiting, because the abort promises that the requests have
    // completed by the time it returns.
    ASSERT_TRUE(sa.completion->done && sb.completion->done);  // before the abort returned
    EXPECT_EQ(sa.completion->status, STATUS_CANCELLED);
    EXPECT_EQ(a.Hdr.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(b.Hdr.Status, USBD_STATUS_CANCELED);
    // The order numbers show that the requests were completed in the order they were submitted.
    EXPECT_LT(sa.completion->order, sb.completion->order);
    EXPECT_EQ(a.TransferBufferLength, 0u);
    EXPECT_EQ(host->PendingRequestCount(), 0u);
    std::lock_guard<std::mutex> lk(model->mu);
    EXPECT_EQ(model->aborted, std::vector<uint8_t>{0x83});
}

TEST_F(UsbHost, DataArrivingLaterCompletesAWaitingInterruptRead)
{
    Start(BusSpeed::Full);
    Configure();
    _URB_BULK_OR_INTERRUPT_TRANSFER a{};
    uint8_t data[8] = {};
    UsbBuildInterruptOrBulkTransferRequest(
        reinterpret_cast<PURB>(&a), sizeof(a), PipeOf(0x83), data, nullptr, 8,
        USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    Sent s = Submit(reinterpret_cast<PURB>(&a));
    // Makes sure the read has already found the endpoint empty, so that the completion below comes
    // from EndpointReady and not from the first attempt.
    ASSERT_TRUE(host->WaitForBusIdle());
    EXPECT_FALSE(s.completion->done);
    {
        std::lock_guard<std::mutex> lk(model->mu);
        model->bulkReplies[0x83].push_back({{0x01}, usbsim::kUsbdSuccess});
    }
    // Comes after the reply is queued: the notification makes the host ask again, and it must find
    // the data then. The driver does not resubmit anything.
    model->port->EndpointReady(0x83);
    ASSERT_TRUE(s.completion->Wait());
    EXPECT_EQ(s.completion->status, STATUS_SUCCESS);
    EXPECT_EQ(a.TransferBufferLength, 1u);
    EXPECT_EQ(data[0], 0x01);
}

TEST_F(UsbHost, CancellingARequestTheDeviceNeverAnswers)
{
    Start(BusSpeed::High);
    // Set before the submission, so the request is certain to stay pending until it is cancelled.
    model->controlNeverCompletes = true;
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST v{};
    uint8_t byte = 0;
    UsbBuildVendorRequest(reinterpret_cast<PURB>(&v), URB_FUNCTION_VENDOR_DEVICE, sizeof(v),
                          USBD_TRANSFER_DIRECTION_IN, 0, 4, 0x14, 0x8140, &byte, nullptr, 1,
                          nullptr);
    Sent s = Submit(reinterpret_cast<PURB>(&v));
    EXPECT_EQ(s.returned, STATUS_PENDING);
    EXPECT_FALSE(s.completion->done);
    EXPECT_EQ(host->PendingRequestCount(), 1u);
    // IoCancelIrp returns TRUE if it found a cancel routine to call, so this also checks that a
    // pending control request can be cancelled.
    EXPECT_TRUE(IoCancelIrp(s.irp));
    ASSERT_TRUE(s.completion->Wait());
    EXPECT_EQ(s.completion->status, STATUS_CANCELLED);
    EXPECT_EQ(v.Hdr.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(v.TransferBufferLength, 0u);
    EXPECT_EQ(host->PendingRequestCount(), 0u);
}

TEST_F(UsbHost, RemovalFailsPendingAndLaterRequests)
{
    Start(BusSpeed::Full);
    Configure();
    ASSERT_EQ(SelectAlt(1), STATUS_SUCCESS);
    _URB_BULK_OR_INTERRUPT_TRANSFER a{};
    uint8_t data[8];
    UsbBuildInterruptOrBulkTransferRequest(
        reinterpret_cast<PURB>(&a), sizeof(a), PipeOf(0x83), data, nullptr, 8,
        USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    // The clock stands still, so the isochronous transfer is still pending
    // when the device goes, however slowly this test runs (under
    // ThreadSanitizer its 32 frames could pass before the removal).
    platform::clock::Freeze();
    // Resumes the clock on leaving the scope, including when a failed ASSERT returns early.
    // TearDown of this fixture sets the speed but does not resume a frozen clock.
    struct ResumeClock {
        ~ResumeClock() { platform::clock::Resume(); }
    } resumeClock;
    Sent pendingRead = Submit(reinterpret_cast<PURB>(&a));
    // 32 packets of 512 bytes, started as soon as possible: at full speed that is 32 frames of one
    // millisecond.
    usbtest::IsoTransfer iso(PipeOf(0x81), 32, 512, true, 0);
    Sent pendingIso = Submit(iso.urb.get());
    model->port->RequestRemoval();  // the device drops off by itself
    // Both waits must end although the clock is frozen, so removal has to complete the requests
    // itself and not leave them to a later frame.
    ASSERT_TRUE(pendingRead.completion->Wait());
    ASSERT_TRUE(pendingIso.completion->Wait());
    EXPECT_EQ(pendingRead.completion->status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(pendingIso.completion->status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(iso.T().Hdr.Status, USBD_STATUS_DEVICE_GONE);
    uint8_t byte;
    ULONG length = 1;
    USBD_STATUS usbd = 0;
    // A request made after the removal gets the same pair of statuses as one that was pending when
    // it happened.
    EXPECT_EQ(Vendor(true, 0x14, 0x8140, &byte, &length, &usbd), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(usbd, USBD_STATUS_DEVICE_GONE);
    // Starts nonzero, so the 0 below must have been written by the query. Asking for the port
    // status still succeeds without a device, while resetting the port does not.
    ULONG status = 0xFF;
    EXPECT_EQ(PortIoctl(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status), STATUS_SUCCESS);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(PortIoctl(IOCTL_INTERNAL_USB_RESET_PORT), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(host->PendingRequestCount(), 0u);
}

TEST_F(UsbHost, PortStatusEnableAndResetRestoreTheConfiguration)
{
    Start(BusSpeed::High);
    Configure();
    // A setting other than the default 0, so that a reset which lost the selection would be
    // noticed.
    ASSERT_EQ(SelectAlt(2), STATUS_SUCCESS);
    ULONG status = 0;
    ASSERT_EQ(PortIoctl(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status), STATUS_SUCCESS);
    EXPECT_EQ(status, ULONG{USBD_PORT_CONNECTED | USBD_PORT_ENABLED});

    host->DisablePort();
    ASSERT_EQ(PortIoctl(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status), STATUS_SUCCESS);
    // Disabling clears the enabled bit only; the device still counts as connected. That is why the
    // request below fails with STATUS_UNSUCCESSFUL and not as it does after a removal.
    EXPECT_EQ(status, ULONG{USBD_PORT_CONNECTED});
    uint8_t byte;
    ULONG length = 1;
    EXPECT_EQ(Vendor(true, 0x14, 0x8140, &byte, &length), STATUS_UNSUCCESSFUL);
    FrameNumber();  // the host controller itself still answers (checked inside)
    ASSERT_EQ(PortIoctl(IOCTL_INTERNAL_USB_ENABLE_PORT), STATUS_SUCCESS);
    EXPECT_EQ(host->PortEnableCount(), 1u);
    ASSERT_EQ(PortIoctl(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status), STATUS_SUCCESS);
    EXPECT_EQ(status, ULONG{USBD_PORT_CONNECTED | USBD_PORT_ENABLED});
    length = 1;
    EXPECT_EQ(Vendor(true, 0x14, 0x8140, &byte, &length), STATUS_SUCCESS);

    // Fetched before the reset and used after it, without asking for the handle again.
    USBD_PIPE_HANDLE bulk = PipeOf(0x82);
    // Disabled once more, so that PortEnabled below shows the reset itself enabling the port.
    host->DisablePort();
    ASSERT_EQ(PortIoctl(IOCTL_INTERNAL_USB_RESET_PORT), STATUS_SUCCESS);
    EXPECT_EQ(host->PortResetCount(), 1u);
    // The host's counter and the model's must agree: the reset has to reach the device.
    EXPECT_EQ(model->portResets.load(), 1);
    EXPECT_TRUE(host->PortEnabled());
    {
        // The stack puts the device back into the configuration and setting it had.
        std::lock_guard<std::mutex> lk(model->mu);
        EXPECT_EQ(model->configurations.back(), 1);
        EXPECT_EQ(model->interfaces.back(), (std::pair<uint8_t, uint8_t>(0, 2)));
    }
    // Pipe handles survive the reset.
    {
        std::lock_guard<std::mutex> lk(model->mu);
        model->bulkReplies[0x82].push_back({{7, 7}, usbsim::kUsbdSuccess});
    }
    uint8_t data[512];
    length = 512;
    _URB_BULK_OR_INTERRUPT_TRANSFER b{};
    UsbBuildInterruptOrBulkTransferRequest(
        reinterpret_cast<PURB>(&b), sizeof(b), bulk, data, nullptr, length,
        USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    // Two bytes arrive for a 512-byte read, and the short-transfer flag makes that a success.
    EXPECT_EQ(SubmitWait(reinterpret_cast<PURB>(&b)), STATUS_SUCCESS);
    EXPECT_EQ(b.TransferBufferLength, 2u);
}

TEST_F(UsbHost, SubmitFilterInjectsFailuresAndTraceSeesEveryRequest)
{
    Start(BusSpeed::Full);
    // The hook captures this mutex and the event list by reference and may run on another thread,
    // so both are locked on each access.
    std::mutex m;
    std::vector<usbsim::TraceEvent> events;
    host->SetTraceHook([&](const usbsim::TraceEvent& e) {
        std::lock_guard<std::mutex> lk(m);
        events.push_back(e);
    });
    int failures = 2;
    // A returned status fails the request with that value, while nullopt lets it go on to the
    // device. The count applies to descriptor requests alone, so the first two fail and the third
    // gets through.
    host->SetSubmitFilter([&](const URB& urb) -> std::optional<USBD_STATUS> {
        if (urb.UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE && failures > 0) {
            --failures;
            return USBD_STATUS_DEV_NOT_RESPONDING;
        }
        return std::nullopt;
    });
    uint8_t buffer[18];
    NTSTATUS results[3];
    for (NTSTATUS& r : results) {
        _URB_CONTROL_DESCRIPTOR_REQUEST d{};
        UsbBuildGetDescriptorRequest(reinterpret_cast<PURB>(&d), sizeof(d),
                                     USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer, nullptr, 18,
                                     nullptr);
        r = SubmitWait(reinterpret_cast<PURB>(&d));
    }
    EXPECT_EQ(results[0], STATUS_UNSUCCESSFUL);
    EXPECT_EQ(results[1], STATUS_UNSUCCESSFUL);
    EXPECT_EQ(results[2], STATUS_SUCCESS);
    std::lock_guard<std::mutex> lk(m);
    // Three requests with two events apiece, injected failures included. The requests run one
    // after another, so the pairs sit at 0/1, 2/3 and 4/5.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].kind, usbsim::TraceEvent::Kind::Submit);
    // In a descriptor request wValue holds the type in the high byte and the index in the low
    // byte, here 1 << 8 = 0x100.
    EXPECT_EQ(events[0].setup.wValue, USB_DEVICE_DESCRIPTOR_TYPE << 8);
    EXPECT_EQ(events[1].kind, usbsim::TraceEvent::Kind::Complete);
    // The sequence number ties a completion to its submission.
    EXPECT_EQ(events[1].sequence, events[0].sequence);
    EXPECT_EQ(events[1].usbdStatus, USBD_STATUS_DEV_NOT_RESPONDING);
    EXPECT_EQ(events[5].status, STATUS_SUCCESS);
    EXPECT_EQ(events[5].length, 18u);
}

// --- Idle notification ---

struct IdleProbe {
    // Atomic because the callback writes these fields on another thread while the test reads them.
    std::atomic<int> calls{0};
    // No IRQL is negative, so -1 means that the callback has not run.
    std::atomic<int> irql{-1};
    std::atomic<bool> otherThread{false};
    // Records the thread that constructs the probe, which therefore has to be the test's own.
    std::thread::id tester = std::this_thread::get_id();
};

VOID IdleCallback(PVOID context)
{
    auto* p = static_cast<IdleProbe*>(context);
    p->irql = KeGetCurrentIrql();
    p->otherThread = std::this_thread::get_id() != p->tester;
    // Incremented last, so a reader that sees the new count also sees the IRQL and thread results
    // stored before it.
    p->calls++;
}

TEST_F(UsbHost, IdleNotificationCallsBackAndStaysPendingUntilResumeOrCancel)
{
    usbsim::HostControllerOptions options;
    // In this mode the test decides with TriggerIdle when the device goes idle, so the check for
    // zero calls does not depend on timing.
    options.idleMode = usbsim::IdleMode::Manual;
    Start(BusSpeed::High, options);
    IdleProbe probe;
    USB_IDLE_CALLBACK_INFO info{IdleCallback, &probe};
    Sent first =
        Internal(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info, sizeof(info));
    EXPECT_EQ(first.returned, STATUS_PENDING);
    EXPECT_TRUE(host->IdleNotificationPending());
    // One notification at a time.
    Sent second =
        Internal(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info, sizeof(info));
    ASSERT_TRUE(second.completion->Wait());
    // The refusal applies to the second request alone; the first stays pending and is the one that
    // gets the callback.
    EXPECT_EQ(second.completion->status, STATUS_DEVICE_BUSY);

    EXPECT_EQ(probe.calls.load(), 0);
    ASSERT_TRUE(host->TriggerIdle());
    // Polls in steps of a millisecond, up to 500 times, since the callback runs on another thread.
    // If it does not come, the loop ends and the checks below fail instead of hanging the test.
    for (int i = 0; i < 500 && !host->IdleCallbackCalled(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(probe.calls.load(), 1);
    EXPECT_EQ(probe.irql.load(), PASSIVE_LEVEL);
    EXPECT_TRUE(probe.otherThread.load());
    EXPECT_FALSE(first.completion->done);  // still pending after the callback
    // Resuming, not the callback, is what completes the notification, and it does so with success.
    host->ResumeFromIdle();
    ASSERT_TRUE(first.completion->Wait());
    EXPECT_EQ(first.completion->status, STATUS_SUCCESS);

    // A notification the driver takes back completes as cancelled.
    Sent third =
        Internal(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info, sizeof(info));
    // Accepted again because the first notification has completed; the slot is free for a new one.
    EXPECT_EQ(third.returned, STATUS_PENDING);
    IoCancelIrp(third.irp);
    ASSERT_TRUE(third.completion->Wait());
    EXPECT_EQ(third.completion->status, STATUS_CANCELLED);
    EXPECT_FALSE(host->IdleNotificationPending());

    // Changed on the running host, after the cancelled notification has left nothing pending. The
    // mode is consulted at submission, so the fourth request is turned down instead of waiting.
    host->SetIdleMode(usbsim::IdleMode::NotSupported);
    Sent fourth =
        Internal(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info, sizeof(info));
    ASSERT_TRUE(fourth.completion->Wait());
    EXPECT_EQ(fourth.completion->status, STATUS_NOT_SUPPORTED);
}

}  // namespace
