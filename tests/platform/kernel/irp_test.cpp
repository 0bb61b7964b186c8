// IRPs through a three-device stack of a tiny test driver: completion order,
// STATUS_MORE_PROCESSING_REQUIRED, pending propagation, cancellation, the
// request builders and power IRPs, and the IRP verifier rules.
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pool.h"
#include "support.h"

namespace {

using kerneltest::Recorder;

// With METHOD_BUFFERED the I/O manager copies the input into one system buffer and copies the
// reply back out of that same buffer, so Dispatch can reverse the bytes in place without touching
// the caller's memory.
constexpr ULONG kIoctlReverse =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
// METHOD_NEITHER brings no system buffer. The sender passes a pointer to its ULONG in Argument1
// instead, and Dispatch writes through it directly.
constexpr ULONG kIoctlSetFlag =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_NEITHER, FILE_ANY_ACCESS);
const GUID kInterfaceGuid = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

// Forward hands the IRP to the device below, Complete finishes it at this device, and Pend parks
// it in Behaviour::pending until a test or a cancel routine completes it.
enum class Mode { Forward, Complete, Pend };

// Script and record of one test device. It lives in the device extension, so MakeDevice constructs
// it with placement new and whoever deletes the device must run the destructor first. The pointers
// in it own nothing.
struct Behaviour {
    int id = 0;
    Mode mode = Mode::Complete;
    // Final status for requests that Dispatch has no special service for. For kIoctlReverse it is
    // only a switch: STATUS_BUFFER_OVERFLOW makes the reply claim 1000 bytes, while the IRP still
    // completes with STATUS_SUCCESS.
    NTSTATUS status = STATUS_SUCCESS;
    bool setCompletion = false;
    // Read in two places that must agree: Completion returns it, and Dispatch marks the IRP
    // pending up front when it is STATUS_MORE_PROCESSING_REQUIRED.
    NTSTATUS completionResult = STATUS_SUCCESS;
    PDRIVER_CANCEL cancelRoutine = nullptr;
    bool raiseAndReturn = false;  // a faulty dispatch routine
    PDEVICE_OBJECT self = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    // Set by Mode::Pend and reset only by CancelPending. After a test completes the IRP by hand
    // the old pointer is still here and must not be used.
    PIRP pending = nullptr;
    std::vector<std::string>* log = nullptr;
    // These record the last IRP only; a later request to the same device overwrites them.
    UCHAR lastMajor = 0xFF, lastMinor = 0xFF;
    POWER_STATE lastPowerState{};
    POWER_STATE_TYPE lastPowerType{};
    SYSTEM_POWER_STATE lastWakeState{};
};

// Valid only for devices from MakeDevice, and only until their Behaviour is destroyed; the cast
// itself checks nothing.
Behaviour& Of(PDEVICE_OBJECT device)
{
    return *static_cast<Behaviour*>(device->DeviceExtension);
}

// The context is the Behaviour of the driver that registered the routine, so comparing its self
// pointer with the device argument shows whether the routine was called for the right stack
// location. The log entry carries a suffix for a wrong device and for a pending IRP.
NTSTATUS Completion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto& b = *static_cast<Behaviour*>(context);
    b.log->push_back("complete:" + std::to_string(b.id) +
                     (device == b.self ? "" : ":wrong-device") +
                     (irp->PendingReturned ? ":pending" : ""));
    // PendingReturned tells what the location below reported. Marking the IRP again copies that
    // into this driver's own location, so the next routine above sees it too; without this the
    // chain would break here. When the routine keeps the IRP, Dispatch has already marked it
    // before forwarding.
    if (irp->PendingReturned && b.completionResult != STATUS_MORE_PROCESSING_REQUIRED) {
        IoMarkIrpPending(irp);
    }
    return b.completionResult;
}

// Entered with the cancel spin lock held, as the I/O manager calls every cancel routine. It has to
// release the lock and complete the IRP itself.
VOID CancelPending(PDEVICE_OBJECT device, PIRP irp)
{
    Behaviour& b = Of(device);
    b.log->push_back("cancel:" + std::to_string(b.id));
    b.pending = nullptr;
    // The lock goes before the completion, because IoCompleteRequest runs the completion routines
    // of the drivers above and they must not run under this system-wide lock. CancelIrql holds the
    // IRQL from before the lock was taken.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Neither releases the lock nor completes the IRP, so the IRP is still left for the test to
// finish.
VOID CancelKeepingTheLock(PDEVICE_OBJECT, PIRP) {}

// Serves every major function of all the test devices; the device's Behaviour decides what
// happens. Whoever gets the IRP next may free it, so nothing reads it after it was completed or
// passed down.
NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    Behaviour& b = Of(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    b.lastMajor = stack->MajorFunction;
    b.lastMinor = stack->MinorFunction;
    if (stack->MajorFunction == IRP_MJ_POWER) {
        b.lastPowerState = stack->Parameters.Power.State;
        b.lastPowerType = stack->Parameters.Power.Type;
        // Parameters is a union, so this value means something only for IRP_MN_WAIT_WAKE, just as
        // the two fields above matter only for set and query requests.
        b.lastWakeState = stack->Parameters.WaitWake.PowerState;
        // Has to run while the current stack location is still this driver's, which means before
        // the IRP is skipped, forwarded or completed below.
        PoStartNextPowerIrp(irp);
    }
    if (b.log) b.log->push_back("dispatch:" + std::to_string(b.id));
    if (b.raiseAndReturn) {
        // Completes the IRP as it should, then returns at DISPATCH_LEVEL.
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        return STATUS_SUCCESS;
    }
    switch (b.mode) {
        case Mode::Forward:
            if (b.setCompletion && b.completionResult == STATUS_MORE_PROCESSING_REQUIRED) {
                // Its completion routine keeps the IRP for this driver to finish
                // later, so the IRP is pending here whatever the lower driver does.
                IoMarkIrpPending(irp);
                // The copy comes before IoSetCompletionRoutine: both write the next location, and
                // copying clears its control flags, which would wipe a routine set earlier.
                IoCopyCurrentIrpStackLocationToNext(irp);
                IoSetCompletionRoutine(irp, Completion, &b, TRUE, TRUE, TRUE);
                if (stack->MajorFunction == IRP_MJ_POWER)
                    PoCallDriver(b.lower, irp);
                else
                    IoCallDriver(b.lower, irp);
                // A driver that marked the IRP pending must return STATUS_PENDING, so the lower
                // driver's result is dropped even if it finished at once.
                return STATUS_PENDING;
            }
            // Here the lower driver's status is returned unchanged. That is consistent because
            // Completion repeats the pending mark whenever the lower driver pended.
            if (b.setCompletion) {
                IoCopyCurrentIrpStackLocationToNext(irp);
                IoSetCompletionRoutine(irp, Completion, &b, TRUE, TRUE, TRUE);
            } else {
                // Skipping lets the lower driver use this same stack location. There is then no
                // slot for a completion routine of this driver, and a pending mark made below
                // lands in the shared location, so nothing needs to be propagated.
                IoSkipCurrentIrpStackLocation(irp);
            }
            return stack->MajorFunction == IRP_MJ_POWER ? PoCallDriver(b.lower, irp)
                                                        : IoCallDriver(b.lower, irp);
        case Mode::Pend:
            // The mark and the STATUS_PENDING return belong together; one without the other
            // misleads the caller about who finishes the IRP.
            IoMarkIrpPending(irp);
            // Without a routine, IoCancelIrp can only set the Cancel flag and the IRP stays
            // parked.
            if (b.cancelRoutine) IoSetCancelRoutine(irp, b.cancelRoutine);
            b.pending = irp;
            return STATUS_PENDING;
        case Mode::Complete:
            break;
    }
    // Complete: the small services the builder tests use.
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
        stack->Parameters.DeviceIoControl.IoControlCode == kIoctlReverse) {
        auto* data = static_cast<unsigned char*>(irp->AssociatedIrp.SystemBuffer);
        ULONG n = stack->Parameters.DeviceIoControl.InputBufferLength;
        // For n = 5 there are two swaps, 0 with 4 and 1 with 3, and the middle byte stays. For n =
        // 0 the loop does not run, so a null buffer is not touched.
        for (ULONG i = 0; i < n / 2; ++i) std::swap(data[i], data[n - 1 - i]);
        irp->IoStatus.Information = b.status == STATUS_BUFFER_OVERFLOW ? 1000 : n;
        irp->IoStatus.Status = STATUS_SUCCESS;
    } else if (stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
               stack->Parameters.DeviceIoControl.IoControlCode == kIoctlSetFlag) {
        *static_cast<ULONG*>(stack->Parameters.Others.Argument1) = 1;
        irp->IoStatus.Status = STATUS_SUCCESS;
    } else if (stack->MajorFunction == IRP_MJ_PNP &&
               stack->MinorFunction == IRP_MN_QUERY_INTERFACE) {
        auto& q = stack->Parameters.QueryInterface;
        // On an unknown GUID or too small a size the status stays as the sender set it, which is
        // how a PnP IRP reports that nobody handled it.
        if (IsEqualGUID(*q.InterfaceType, kInterfaceGuid) && q.Size >= sizeof(INTERFACE)) {
            q.Interface->Size = q.Size;
            q.Interface->Version = q.Version;
            // Naming the answering device lets a test see which level of the stack handled the
            // query.
            q.Interface->Context = device;
            irp->IoStatus.Status = STATUS_SUCCESS;
        }
    } else {
        irp->IoStatus.Status = b.status;
    }
    // Read before completing, because the IRP may already be freed when IoCompleteRequest returns.
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Builds a fresh stack for each test: upper (id 3) over middle (2) over lower (1). By default the
// top two forward with a completion routine and the lowest completes with success; a test changes
// the Behaviour of a device before it sends anything.
class IrpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        irpsBefore_ = platform::io::IrpsInUse();
        driver_ = platform::io::CreateDriverObject(u"\\Driver\\KernelTest");
        for (auto& entry : driver_->MajorFunction) entry = Dispatch;
        lower_ = MakeDevice(1);
        middle_ = MakeDevice(2);
        upper_ = MakeDevice(3);
        EXPECT_EQ(IoAttachDeviceToDeviceStack(middle_, lower_), lower_);
        // IoAttachDeviceToDeviceStack returns the device that was on top until now. Naming lower_
        // as the target still puts upper_ above middle_.
        EXPECT_EQ(IoAttachDeviceToDeviceStack(upper_, lower_), middle_) << "attaches to the top";
        Of(middle_).lower = lower_;
        Of(upper_).lower = middle_;
        Of(middle_).mode = Of(upper_).mode = Mode::Forward;
        Of(middle_).setCompletion = Of(upper_).setCompletion = true;
    }
    void TearDown() override
    {
        // IoDetachDevice takes the device below and removes the one attached to it, so this line
        // frees upper_ and the next one frees middle_. Deleting a device that is still attached is
        // a verifier violation.
        IoDetachDevice(middle_);
        IoDetachDevice(lower_);
        for (PDEVICE_OBJECT d : {upper_, middle_, lower_}) {
            // The extension goes away with the device, so the destructor has to run first.
            Of(d).~Behaviour();
            IoDeleteDevice(d);
        }
        // Comes after the loop, since a driver object that still has devices cannot be deleted.
        platform::io::DeleteDriverObject(driver_);
        EXPECT_EQ(platform::io::IrpsInUse(), irpsBefore_) << "IRP leaked";
    }

    PDEVICE_OBJECT MakeDevice(int id)
    {
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDevice(driver_, sizeof(Behaviour), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                 &device),
                  STATUS_SUCCESS);
        // The extension is raw zeroed memory; placement new gives the members their default
        // values, such as Mode::Complete.
        auto* b = new (device->DeviceExtension) Behaviour;
        b->id = id;
        b->self = device;
        b->log = &log_;
        // IoCreateDevice sets this flag, and a driver that creates devices outside DriverEntry has
        // to clear it itself before the device can be attached to.
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        return device;
    }

    // An IRP the test owns, sent to the top of the stack with the test's
    // completion routine, which returns STATUS_MORE_PROCESSING_REQUIRED.
    PIRP SendOwned(UCHAR major = IRP_MJ_INTERNAL_DEVICE_CONTROL)
    {
        // StackSize gives one location for each device, 3 for the full stack, and none for the
        // sender. The test must free the returned IRP with IoFreeIrp.
        PIRP irp = IoAllocateIrp(upper_->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = major;
        IoSetCompletionRoutine(irp, OwnerCompletion, this, TRUE, TRUE, TRUE);
        lastCallStatus_ = IoCallDriver(upper_, irp);
        return irp;
    }
    // The device must be null because the sender has no stack location of its own. Keeping the IRP
    // here is what lets tests look at it, complete it again or reuse it after the call.
    static NTSTATUS OwnerCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
    {
        auto* self = static_cast<IrpTest*>(context);
        self->log_.push_back(std::string("owner") + (device == nullptr ? "" : ":wrong-device"));
        self->ownerStatus_ = irp->IoStatus.Status;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    size_t irpsBefore_ = 0;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr, middle_ = nullptr, upper_ = nullptr;
    std::vector<std::string> log_;
    NTSTATUS lastCallStatus_ = 0;
    // Starts at 0, the same value as STATUS_SUCCESS, so only the "owner" log entry proves a
    // successful completion.
    NTSTATUS ownerStatus_ = 0;
};

using Log = std::vector<std::string>;

TEST_F(IrpTest, StackSizesFollowAttachment)
{
    EXPECT_EQ(lower_->StackSize, 1);
    EXPECT_EQ(middle_->StackSize, 2);
    EXPECT_EQ(upper_->StackSize, 3);
    EXPECT_EQ(lower_->AttachedDevice, middle_);
    EXPECT_EQ(IoGetAttachedDevice(lower_), upper_);
    PDEVICE_OBJECT below = IoGetLowerDeviceObject(upper_);
    EXPECT_EQ(below, middle_);
    // IoGetLowerDeviceObject returns a referenced device, and the caller has to give the reference
    // back.
    ObDereferenceObject(below);
    EXPECT_EQ(driver_->DeviceObject, upper_) << "newest device first in the driver's list";
}

TEST_F(IrpTest, CompletionRoutinesRunInnermostFirstWithTheirOwnDevice)
{
    PIRP irp = SendOwned();
    EXPECT_EQ(lastCallStatus_, STATUS_SUCCESS);
    // There is no "complete:1" because the lowest device finishes the IRP and sets no routine.
    EXPECT_EQ(log_,
              (Log{"dispatch:3", "dispatch:2", "dispatch:1", "complete:2", "complete:3", "owner"}));
    // With 3 locations a fully completed IRP stands at 4, one past the last.
    EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
    IoFreeIrp(irp);
}

TEST_F(IrpTest, MoreProcessingRequiredStopsCompletionUntilCompletedAgain)
{
    Of(middle_).completionResult = STATUS_MORE_PROCESSING_REQUIRED;
    PIRP irp = SendOwned();
    EXPECT_EQ(log_, (Log{"dispatch:3", "dispatch:2", "dispatch:1", "complete:2"}));
    // The middle driver owns the IRP again; it finishes it later.
    irp->IoStatus.Status = STATUS_DEVICE_DATA_ERROR;
    // Completion resumes above the middle driver, so its own routine does not run a second time.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(log_.back(), "owner");
    // The lower device never pended. The suffix comes from the middle driver, which marked its
    // location pending before it forwarded the IRP.
    EXPECT_EQ(log_[log_.size() - 2], "complete:3:pending");
    EXPECT_EQ(lastCallStatus_, STATUS_PENDING);
    EXPECT_EQ(ownerStatus_, STATUS_DEVICE_DATA_ERROR);
    IoFreeIrp(irp);
}

TEST_F(IrpTest, PendingIsPropagatedToTheRoutinesAbove)
{
    Of(lower_).mode = Mode::Pend;
    PIRP irp = SendOwned();
    EXPECT_EQ(lastCallStatus_, STATUS_PENDING);
    ASSERT_EQ(Of(lower_).pending, irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Only the lowest device pended. Device 3 sees it because the routine of device 2 marked the
    // IRP again.
    EXPECT_EQ(log_, (Log{"dispatch:3", "dispatch:2", "dispatch:1", "complete:2:pending",
                         "complete:3:pending", "owner"}));
    IoFreeIrp(irp);
}

TEST_F(IrpTest, InvokeFlagsSelectWhichOutcomesCallTheRoutine)
{
    struct Case {
        BOOLEAN onSuccess, onError;
        NTSTATUS status;
        bool called;
    };
    const Case cases[] = {
        {TRUE, FALSE, STATUS_SUCCESS, true},
        {TRUE, FALSE, STATUS_UNSUCCESSFUL, false},
        {FALSE, TRUE, STATUS_UNSUCCESSFUL, true},
        {FALSE, TRUE, STATUS_SUCCESS, false},
    };
    // The IRP goes straight to lower_, so one location is enough and the routine under test is the
    // only one.
    for (const Case& c : cases) {
        Of(lower_).status = c.status;
        PIRP irp = IoAllocateIrp(lower_->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        int calls = 0;
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT, PIRP, PVOID n) -> NTSTATUS {
                ++*static_cast<int*>(n);
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            &calls, c.onSuccess, c.onError, FALSE);
        Recorder recorder;
        // Two of the cases cause a violation on purpose. Counting it instead of throwing lets
        // IoCallDriver return, so the checks and the free below still run.
        recorder.SetThrowing(false);
        IoCallDriver(lower_, irp);
        EXPECT_EQ(calls, c.called ? 1 : 0);
        // Without a routine to stop it, the IRP reaches the top unowned.
        EXPECT_EQ(recorder.Count("irp-complete-no-owner"), c.called ? 0u : 1u);
        IoFreeIrp(irp);
    }
}

TEST_F(IrpTest, CancelRunsTheCancelRoutineWithTheCancelLock)
{
    Of(lower_).mode = Mode::Pend;
    Of(lower_).cancelRoutine = CancelPending;
    PIRP irp = SendOwned();
    ASSERT_EQ(lastCallStatus_, STATUS_PENDING);
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_TRUE(irp->Cancel);
    // Taking the cancel lock raised the IRQL; being back at PASSIVE_LEVEL shows that CancelPending
    // released it with the saved value.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(ownerStatus_, STATUS_CANCELLED);
    EXPECT_EQ(log_, (Log{"dispatch:3", "dispatch:2", "dispatch:1", "cancel:1", "complete:2:pending",
                         "complete:3:pending", "owner"}));
    IoFreeIrp(irp);
}

TEST_F(IrpTest, CancelWithoutACancelRoutineOnlyMarksTheIrp)
{
    Of(lower_).mode = Mode::Pend;
    PIRP irp = SendOwned();
    // FALSE means that no cancel routine was called. The IRP still belongs to the lower device, so
    // the test has to complete it.
    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_TRUE(irp->Cancel);
    EXPECT_EQ(ownerStatus_, 0) << "not completed by the cancel";
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Of(lower_).pending, IO_NO_INCREMENT);
    EXPECT_EQ(log_.back(), "owner");
    IoFreeIrp(irp);
}

TEST_F(IrpTest, ReuseMakesAnIrpSendableAgain)
{
    PIRP irp = SendOwned();
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
    log_.clear();
    // IoReuseIrp resets the stack locations, so the major function and the completion routine must
    // be set again before the second send.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, OwnerCompletion, this, TRUE, TRUE, TRUE);
    IoCallDriver(upper_, irp);
    EXPECT_EQ(log_.back(), "owner");
    IoFreeIrp(irp);
}

// ---------------------------------------------------------------------------
// Builders
// ---------------------------------------------------------------------------

TEST_F(IrpTest, DeviceIoControlRequestRoundTripSignalsTheEventAndFreesTheIrp)
{
    Of(upper_).mode = Mode::Complete;
    unsigned char input[5] = {1, 2, 3, 4, 5};
    unsigned char output[8];
    std::memset(output, 0xEE, sizeof output);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // The I/O manager frees an IRP from this builder when it completes, so the test must not call
    // IoFreeIrp. The event and the status block must stay alive until then. The output length is
    // given as 5 although the array has 8 bytes; the 0xEE filler shows any write past it.
    PIRP irp = IoBuildDeviceIoControlRequest(kIoctlReverse, upper_, input, sizeof input, output, 5,
                                             FALSE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->MajorFunction, IRP_MJ_DEVICE_CONTROL);
    NTSTATUS status = IoCallDriver(upper_, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 5u);
    const unsigned char expected[8] = {5, 4, 3, 2, 1, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(std::memcmp(output, expected, sizeof output), 0);
    EXPECT_TRUE(platform::pool::Outstanding(0x66427249).empty()) << "system buffer freed";
}

TEST_F(IrpTest, BufferedOutputIsNeverCopiedPastTheCallersBuffer)
{
    Of(upper_).mode = Mode::Complete;
    Of(upper_).status = STATUS_BUFFER_OVERFLOW;  // the test driver then claims 1000 bytes
    unsigned char input[4] = {1, 2, 3, 4};
    unsigned char output[8];
    std::memset(output, 0xEE, sizeof output);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(kIoctlReverse, upper_, input, 4, output, 4, FALSE,
                                             &event, &iosb);
    IoCallDriver(upper_, irp);
    // The status block reports the driver's claim as it is, while the copy stops at the 4 bytes
    // the caller offered.
    EXPECT_EQ(iosb.Information, 1000u);
    const unsigned char expected[8] = {4, 3, 2, 1, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(std::memcmp(output, expected, sizeof output), 0);
}

TEST_F(IrpTest, InternalRequestCompletedLaterStillReachesTheCaller)
{
    Of(lower_).mode = Mode::Pend;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    iosb.Status = STATUS_PENDING;
    ULONG flag = 0;
    // TRUE selects IRP_MJ_INTERNAL_DEVICE_CONTROL instead of the ordinary device control request.
    PIRP irp = IoBuildDeviceIoControlRequest(kIoctlSetFlag, upper_, nullptr, 0, nullptr, 0, TRUE,
                                             &event, &iosb);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    EXPECT_EQ(next->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    next->Parameters.Others.Argument1 = &flag;
    EXPECT_EQ(next->Parameters.DeviceIoControl.IoControlCode, kIoctlSetFlag)
        << "Argument1 and the control code do not overlap";
    EXPECT_EQ(IoCallDriver(upper_, irp), STATUS_PENDING);
    // A zero timeout turns the wait into a poll: STATUS_TIMEOUT means the event is not signalled
    // yet.
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    // The lower device finishes it (as a bus thread would).
    PIRP pending = Of(lower_).pending;
    *static_cast<ULONG*>(IoGetCurrentIrpStackLocation(pending)->Parameters.Others.Argument1) = 1;
    // An error status is used so the test also shows that a failure still signals the event and
    // reaches the status block.
    pending->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
    IoCompleteRequest(pending, IO_NO_INCREMENT);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(flag, 1u);
}

TEST_F(IrpTest, SynchronousFsdRequestCarriesAQueryInterface)
{
    Of(upper_).mode = Mode::Forward;
    // upper_ only skips its location, so middle_ receives the query parameters unchanged.
    Of(upper_).setCompletion = false;
    Of(middle_).mode = Mode::Complete;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, upper_, nullptr, 0, nullptr, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    // PnP requests start as not supported, so a success at the end proves that a driver answered.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    INTERFACE iface{};
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &kInterfaceGuid;
    next->Parameters.QueryInterface.Size = sizeof iface;
    next->Parameters.QueryInterface.Version = 0x200;
    next->Parameters.QueryInterface.Interface = &iface;
    NTSTATUS status = IoCallDriver(upper_, irp);
    if (status == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iface.Version, 0x200);
    EXPECT_EQ(iface.Context, middle_);
    EXPECT_EQ(Of(middle_).lastMajor, IRP_MJ_PNP);
    // The builder does not accept a create request and returns null, so there is no IRP to free.
    EXPECT_EQ(
        IoBuildSynchronousFsdRequest(IRP_MJ_CREATE, upper_, nullptr, 0, nullptr, &event, &iosb),
        nullptr);
}

// ---------------------------------------------------------------------------
// Power
// ---------------------------------------------------------------------------

struct PowerResult {
    int calls = 0;
    PDEVICE_OBJECT device = nullptr;
    UCHAR minor = 0xFF;
    POWER_STATE state{};
    NTSTATUS status = 0;
};

// Stores its arguments in the PowerResult passed as context, so the test can check them after the
// request is over.
VOID PowerDone(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context,
               PIO_STATUS_BLOCK status)
{
    auto* r = static_cast<PowerResult*>(context);
    r->calls++;
    r->device = device;
    r->minor = minor;
    r->state = state;
    r->status = status->Status;
}

TEST_F(IrpTest, PowerIrpGoesToTheTopAndCallsBack)
{
    // Both upper devices now skip their locations, so the power IRP reaches lower_ with its
    // parameters intact.
    Of(upper_).setCompletion = Of(middle_).setCompletion = false;
    PowerResult result;
    POWER_STATE d2;
    d2.DeviceState = PowerDeviceD2;
    PIRP irp = nullptr;
    // The result is STATUS_PENDING even though the callback has already run by the time the call
    // returns. The IRP may be gone then, so the pointer is only compared with null.
    EXPECT_EQ(PoRequestPowerIrp(lower_, IRP_MN_SET_POWER, d2, PowerDone, &result, &irp),
              STATUS_PENDING);
    EXPECT_NE(irp, nullptr);
    EXPECT_EQ(Of(upper_).lastMajor, IRP_MJ_POWER) << "sent to the top of the stack";
    EXPECT_EQ(Of(lower_).lastMinor, IRP_MN_SET_POWER);
    EXPECT_EQ(Of(lower_).lastPowerType, DevicePowerState);
    EXPECT_EQ(Of(lower_).lastPowerState.DeviceState, PowerDeviceD2);
    EXPECT_EQ(result.calls, 1);
    // The callback gets the device named in the request, not the top device the IRP was sent to.
    EXPECT_EQ(result.device, lower_);
    EXPECT_EQ(result.minor, IRP_MN_SET_POWER);
    EXPECT_EQ(result.state.DeviceState, PowerDeviceD2);
    EXPECT_EQ(result.status, STATUS_SUCCESS);

    POWER_STATE working;
    working.SystemState = PowerSystemWorking;
    PowerResult wake;
    EXPECT_EQ(PoRequestPowerIrp(lower_, IRP_MN_WAIT_WAKE, working, PowerDone, &wake, nullptr),
              STATUS_PENDING);
    EXPECT_EQ(Of(lower_).lastWakeState, PowerSystemWorking);
    EXPECT_EQ(wake.calls, 1);
    // A power sequence IRP cannot be requested this way; the minor code, the second parameter, is
    // refused.
    EXPECT_EQ(PoRequestPowerIrp(lower_, IRP_MN_POWER_SEQUENCE, working, PowerDone, &wake, nullptr),
              STATUS_INVALID_PARAMETER_2);

    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    // PoSetPowerState returns the state recorded before: D0 first, then the D3 set by this line.
    // The D2 request above did not change the record, since no driver reported it.
    EXPECT_EQ(PoSetPowerState(lower_, DevicePowerState, d3).DeviceState, PowerDeviceD0);
    EXPECT_EQ(PoSetPowerState(lower_, DevicePowerState, d2).DeviceState, PowerDeviceD3);
}

TEST_F(IrpTest, UnhandledPowerIrpFailsAsNotSupported)
{
    Of(upper_).setCompletion = Of(middle_).setCompletion = false;
    // The lowest driver completes without touching the status.
    driver_->MajorFunction[IRP_MJ_POWER] = [](PDEVICE_OBJECT d, PIRP irp) -> NTSTATUS {
        // The table entry serves all three devices. Those that forward take the usual path, so
        // only lower_ reaches the code below.
        if (Of(d).mode == Mode::Forward) return Dispatch(d, irp);
        PoStartNextPowerIrp(irp);
        // Passes on the status the IRP arrived with, which is how an unhandled power request shows
        // up as STATUS_NOT_SUPPORTED.
        NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    };
    PowerResult result;
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    PoRequestPowerIrp(lower_, IRP_MN_QUERY_POWER, d0, PowerDone, &result, nullptr);
    EXPECT_EQ(result.status, STATUS_NOT_SUPPORTED);
}

// ---------------------------------------------------------------------------
// IRP verifier rules
// ---------------------------------------------------------------------------

TEST_F(IrpTest, CompletingTwiceFails)
{
    Recorder recorder;
    // OwnerCompletion kept the IRP, so it is still allocated and the second completion acts on
    // live memory.
    PIRP irp = SendOwned();
    EXPECT_VIOLATION(recorder, "irp-double-complete", IoCompleteRequest(irp, IO_NO_INCREMENT));
    IoFreeIrp(irp);
}

TEST_F(IrpTest, AnUnownedIrpCompletingToTheTopFails)
{
    Recorder recorder;
    PIRP irp = IoAllocateIrp(upper_->StackSize, FALSE);
    // No completion routine is set for the sender, so nothing stops the IRP when it passes the top
    // of the stack.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    EXPECT_VIOLATION(recorder, "irp-complete-no-owner", IoCallDriver(upper_, irp));
    IoFreeIrp(irp);
}

TEST_F(IrpTest, CompletingWithTheCancelRoutineSetFails)
{
    Recorder recorder;
    Of(lower_).mode = Mode::Pend;
    Of(lower_).cancelRoutine = CancelPending;
    PIRP irp = SendOwned();
    irp->IoStatus.Status = STATUS_SUCCESS;
    // A driver has to clear its cancel routine before it completes an IRP; otherwise a cancel
    // could still call the routine on a finished request.
    EXPECT_VIOLATION(recorder, "irp-complete-cancel-routine",
                     IoCompleteRequest(irp, IO_NO_INCREMENT));
    IoFreeIrp(irp);
}

TEST_F(IrpTest, CompletingWithStatusPendingFails)
{
    Recorder recorder;
    recorder.SetThrowing(false);
    // STATUS_PENDING is only a return value of a dispatch routine, never a final status in the
    // IRP.
    Of(lower_).status = STATUS_PENDING;
    PIRP irp = SendOwned();
    EXPECT_EQ(recorder.Count("irp-complete-pending"), 1u);
    IoFreeIrp(irp);
}

TEST_F(IrpTest, TooFewStackLocationsFail)
{
    Recorder recorder;
    // One location serves upper_ alone; forwarding to middle_ already needs a second.
    PIRP irp = IoAllocateIrp(1, FALSE);  // the stack needs 3
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    recorder.SetThrowing(false);
    IoCallDriver(upper_, irp);
    EXPECT_EQ(recorder.Count("irp-stack-overflow"), 1u);
    IoFreeIrp(irp);
}

TEST_F(IrpTest, ACancelRoutineKeepingTheCancelLockFails)
{
    Recorder recorder;
    Of(lower_).mode = Mode::Pend;
    Of(lower_).cancelRoutine = CancelKeepingTheLock;
    PIRP irp = SendOwned();
    EXPECT_VIOLATION(recorder, "cancel-lock-not-released", IoCancelIrp(irp));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // The cancel lock is usable again.
    KIRQL irql;
    // This would hang if the lock were still held, so reaching the next line is itself part of the
    // check.
    IoAcquireCancelSpinLock(&irql);
    IoReleaseCancelSpinLock(irql);
    // IoCancelIrp took the cancel routine out of the IRP before calling it, so completing by hand
    // does not break the cancel-routine rule.
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    IoFreeIrp(irp);
}

TEST_F(IrpTest, ADispatchRoutineReturningAtRaisedIrqlFails)
{
    Recorder recorder;
    Of(upper_).raiseAndReturn = true;
    PIRP irp = IoAllocateIrp(upper_->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    // The dispatch routine completes the IRP before it returns at the wrong IRQL, so the owner's
    // routine is needed to keep it alive for IoFreeIrp.
    IoSetCompletionRoutine(irp, OwnerCompletion, this, TRUE, TRUE, TRUE);
    EXPECT_VIOLATION(recorder, "irql-not-restored", IoCallDriver(upper_, irp));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "repaired";
    IoFreeIrp(irp);
}

TEST_F(IrpTest, DeletingADeviceStillInAStackFails)
{
    Recorder recorder;
    PDEVICE_OBJECT extra = MakeDevice(4);
    IoAttachDeviceToDeviceStack(extra, lower_);
    // TearDown does not know this fourth device, so the test destroys its Behaviour here, before
    // the delete releases the extension.
    Of(extra).~Behaviour();
    EXPECT_VIOLATION(recorder, "device-delete-attached", IoDeleteDevice(extra));
    // It was taken out of the stack and deleted; the stack is as before.
    EXPECT_EQ(upper_->AttachedDevice, nullptr);
    EXPECT_EQ(IoGetAttachedDevice(lower_), upper_);
}

TEST(Devices, DriverObjectWithDevicesLeftCannotBeDeleted)
{
    Recorder recorder;
    PDRIVER_OBJECT driver = platform::io::CreateDriverObject(u"\\Driver\\Leftover");
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoCreateDevice(driver, 16, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    auto* ext = static_cast<unsigned char*>(device->DeviceExtension);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(ext[i], 0) << "device extensions start zeroed";
    // The refused delete leaves the driver object usable, so the test can remove the device and
    // then delete the driver properly.
    EXPECT_VIOLATION(recorder, "driver-devices-remain", platform::io::DeleteDriverObject(driver));
    size_t devices = platform::io::DevicesInUse();
    IoDeleteDevice(device);
    EXPECT_EQ(platform::io::DevicesInUse(), devices - 1);
    platform::io::DeleteDriverObject(driver);
}

TEST(Devices, DefaultDispatchRefusesTheRequest)
{
    // No MajorFunction entry is filled in, so the request meets the default handler of a new
    // driver object. The refusal must show both in the return value and in the status block.
    PDRIVER_OBJECT driver = platform::io::CreateDriverObject(u"\\Driver\\Empty");
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(kIoctlReverse, device, nullptr, 0, nullptr, 0, FALSE,
                                             &event, &iosb);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
    IoDeleteDevice(device);
    platform::io::DeleteDriverObject(driver);
}

}  // namespace
