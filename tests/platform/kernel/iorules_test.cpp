// The I/O rules on what drivers do with IRPs: what a dispatch routine
// returns against what it did, IRPs freed while held, the PnP and power IRP
// rules. A one- or two-device stack whose dispatch routine each test writes.
#include <functional>
#include <string>

#include "platform/kernel/io.h"
#include "support.h"

namespace {

using kerneltest::Recorder;
using Dispatcher = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

// The plain function pointers in MajorFunction cannot carry captures, so the routines live in
// globals and Trampoline forwards to them. SetUp assigns g_upper anew for each test but not
// g_lower: a test that sends an IRP down must set it first.
Dispatcher g_upper, g_lower;
PDEVICE_OBJECT g_upperDevice = nullptr;

NTSTATUS Trampoline(PDEVICE_OBJECT device, PIRP irp)
{
    // Both devices belong to one driver object and so share its dispatch table; the device pointer
    // tells which of the two was called.
    return device == g_upperDevice ? g_upper(device, irp) : g_lower(device, irp);
}

NTSTATUS KeepIrp(PDEVICE_OBJECT, PIRP, PVOID)
{
    // Stops completion at this routine, so the IRP stays with the test, which can still read its
    // status and has to free it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the parameter rather than irp->IoStatus.Status, since the IRP may be gone once
    // IoCompleteRequest has returned.
    return status;
}

class IoRules : public ::testing::Test {
protected:
    void SetUp() override
    {
        driver_ = platform::io::CreateDriverObject(u"\\Driver\\IoRules");
        for (auto& entry : driver_->MajorFunction) entry = Trampoline;
        ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower_),
                  STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper_),
                  STATUS_SUCCESS);
        IoAttachDeviceToDeviceStack(upper_, lower_);
        g_upperDevice = upper_;
        // By default the upper driver passes everything down untouched.
        g_upper = [this](PDEVICE_OBJECT, PIRP irp) {
            // Done while the current stack location is still this driver's, so before the skip.
            // Without it a power IRP would report power-irp-start-next-missing for the upper
            // driver as well.
            if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER)
                PoStartNextPowerIrp(irp);
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(lower_, irp);
        };
        irpsBefore_ = platform::io::IrpsInUse();
    }
    void TearDown() override
    {
        // A test that has detached and deleted the lower device itself sets lower_ to nullptr, and
        // these steps are then left out.
        if (lower_ != nullptr) IoDetachDevice(lower_);
        IoDeleteDevice(upper_);
        if (lower_ != nullptr) IoDeleteDevice(lower_);
        platform::io::DeleteDriverObject(driver_);
        EXPECT_EQ(platform::io::IrpsInUse(), irpsBefore_) << "IRP leaked";
    }
    // An IRP this test owns, sent to the top of the stack.
    PIRP Owned(UCHAR major = IRP_MJ_INTERNAL_DEVICE_CONTROL, UCHAR minor = 0)
    {
        // The stack size of the top device covers both drivers. The IRP is filled in through its
        // next location, because IoCallDriver makes that one current for the upper driver.
        PIRP irp = IoAllocateIrp(upper_->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = major;
        next->MinorFunction = minor;
        IoSetCompletionRoutine(irp, KeepIrp, nullptr, TRUE, TRUE, TRUE);
        return irp;
    }
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr, upper_ = nullptr;
    size_t irpsBefore_ = 0;
};

struct ReturnCase {
    const char* name;
    const char* rule;    // nullptr: a correct driver
    bool completeLater;  // the IRP is still held after the call; the test completes it
    Dispatcher lower;
};

// Each case sends one IRP through the default upper routine to the lower routine under test,
// completes it if it is still held, then compares the reported rules. The verdict depends on three
// things together: whether the IRP was marked pending, whether it was completed and what was
// returned.
TEST_F(IoRules, WhatADispatchRoutineReturnsMustMatchWhatItDid)
{
    const ReturnCase cases[] = {
        {"completes and returns its status", nullptr, false,
         [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_DEVICE_BUSY); }},
        {"marks pending, returns STATUS_PENDING", nullptr, true,
         [](PDEVICE_OBJECT, PIRP irp) {
             IoMarkIrpPending(irp);
             return STATUS_PENDING;
         }},
        {"marks pending, completes, returns STATUS_PENDING", nullptr, false,
         [](PDEVICE_OBJECT, PIRP irp) {
             IoMarkIrpPending(irp);
             Complete(irp, STATUS_SUCCESS);
             return STATUS_PENDING;
         }},
        {"returns STATUS_PENDING unmarked, completed later", "irp-pending-not-marked", true,
         [](PDEVICE_OBJECT, PIRP) { return STATUS_PENDING; }},
        {"completes, returns STATUS_PENDING unmarked", "irp-pending-not-marked", false,
         [](PDEVICE_OBJECT, PIRP irp) {
             Complete(irp, STATUS_SUCCESS);
             return STATUS_PENDING;
         }},
        {"marks pending, completes, returns its status", "irp-marked-pending-not-returned", false,
         [](PDEVICE_OBJECT, PIRP irp) {
             IoMarkIrpPending(irp);
             return Complete(irp, STATUS_SUCCESS);
         }},
        {"marks pending, returns success", "irp-marked-pending-not-returned", true,
         [](PDEVICE_OBJECT, PIRP irp) {
             IoMarkIrpPending(irp);
             return STATUS_SUCCESS;
         }},
        {"completes with one status, returns another", "irp-status-mismatch", false,
         [](PDEVICE_OBJECT, PIRP irp) {
             Complete(irp, STATUS_SUCCESS);
             return STATUS_UNSUCCESSFUL;
         }},
        {"neither completes nor pends", "irp-not-completed-or-pending", true,
         [](PDEVICE_OBJECT, PIRP) { return STATUS_SUCCESS; }},
    };
    for (const ReturnCase& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        recorder.SetThrowing(false);
        g_lower = c.lower;
        PIRP irp = Owned();
        IoCallDriver(upper_, irp);
        // Ends the IRP so that the IoFreeIrp below does not free one that is still held, which is
        // a violation of its own.
        if (c.completeLater) Complete(irp, STATUS_SUCCESS);
        auto all = recorder.All();
        if (c.rule == nullptr) {
            // The message is evaluated only when the expectation fails, so all[0] is not read from
            // an empty list.
            EXPECT_TRUE(all.empty()) << all[0].rule << ": " << all[0].detail;
        } else {
            // The lower driver broke the rule; the upper one, skipping its
            // location, passed the same result up and is named too.
            ASSERT_FALSE(all.empty());
            for (const auto& v : all) {
                EXPECT_EQ(v.rule, c.rule) << v.detail;
                EXPECT_EQ(v.caller.rfind("dispatch routine of \\Driver\\IoRules", 0), 0u)
                    << v.caller;
            }
        }
        IoFreeIrp(irp);
    }
}

TEST_F(IoRules, AnIrpADriverStillHoldsCannotBeFreed)
{
    Recorder recorder;
    g_lower = [](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        return STATUS_PENDING;
    };
    PIRP irp = Owned();
    EXPECT_EQ(IoCallDriver(upper_, irp), STATUS_PENDING);
    EXPECT_VIOLATION(recorder, "irp-freed-outstanding", IoFreeIrp(irp));
    EXPECT_NE(recorder.All().back().caller.find("IoFreeIrp"), std::string::npos);
    // Queued with a cancel routine: freeing it would leave IoCancelIrp a dangling IRP.
    IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP i) {
        IoReleaseCancelSpinLock(i->CancelIrql);
        Complete(i, STATUS_CANCELLED);
    });
    // The IRP is still pending as well, yet the rule reported is the cancellable one: it takes
    // precedence over irp-freed-outstanding.
    EXPECT_VIOLATION(recorder, "irp-freed-cancellable", IoFreeIrp(irp));
    EXPECT_EQ(recorder.All().back().caller.rfind("IoFreeIrp (called from ", 0), 0u);
    EXPECT_EQ(platform::io::IrpsInUse(), irpsBefore_ + 1) << "both frees were refused";
    // Returns TRUE because a cancel routine was set. That routine is entered with the cancel spin
    // lock held, releases it and completes the IRP; KeepIrp then leaves the IRP with the test, so
    // the status can be read and the free is accepted.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
    IoFreeIrp(irp);
}

TEST_F(IoRules, PnpIrpsStartAsNotSupportedAndRemovalCannotFail)
{
    Recorder recorder;
    g_lower = [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, irp->IoStatus.Status); };
    PIRP irp = Owned(IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES);
    irp->IoStatus.Status = STATUS_SUCCESS;
    // Thrown in IoCallDriver before the IRP reaches a driver, so it can be freed without having
    // been completed.
    EXPECT_VIOLATION(recorder, "pnp-irp-status-not-preset", IoCallDriver(upper_, irp));
    EXPECT_NE(recorder.All().back().detail.find("minor function 9"), std::string::npos);
    EXPECT_EQ(recorder.All().back().caller.rfind("IoCallDriver (called from ", 0), 0u);
    IoFreeIrp(irp);

    // Preset correctly, nothing to report; a removal failing is.
    for (UCHAR minor : {UCHAR{IRP_MN_QUERY_CAPABILITIES}, UCHAR{IRP_MN_REMOVE_DEVICE},
                        UCHAR{IRP_MN_SURPRISE_REMOVAL}}) {
        irp = Owned(IRP_MJ_PNP, minor);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        // The query may end as STATUS_NOT_SUPPORTED. The lower routine completes a removal with
        // the same preset status, and there the failure is reported at completion. The query has
        // to stay first in the list: the total of 1 counts only the violation from above.
        if (minor == IRP_MN_QUERY_CAPABILITIES) {
            IoCallDriver(upper_, irp);
            EXPECT_EQ(recorder.Total(), 1u);
        } else {
            EXPECT_VIOLATION(recorder, "pnp-irp-must-succeed", IoCallDriver(upper_, irp));
            EXPECT_EQ(recorder.All().back().caller.rfind("IoCompleteRequest (called from ", 0), 0u);
        }
        IoFreeIrp(irp);
    }
}

TEST_F(IoRules, EveryDriverStartsTheNextPowerIrpBeforeGivingItUp)
{
    Recorder recorder;
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    // The lowest driver completes without PoStartNextPowerIrp.
    g_lower = [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); };
    // The request enters at the top of the stack, so the upper routine sees it first, starts the
    // next power IRP and passes it down. That leaves only the lower driver breaking the rule.
    EXPECT_VIOLATION(recorder, "power-irp-start-next-missing",
                     PoRequestPowerIrp(lower_, IRP_MN_SET_POWER, d3, nullptr, nullptr, nullptr));
    EXPECT_NE(recorder.All().back().detail.find("completed"), std::string::npos);
    EXPECT_EQ(recorder.All().back().caller.rfind("IoCompleteRequest (called from ", 0), 0u);
    // The upper one passes it down without.
    g_lower = [](PDEVICE_OBJECT, PIRP irp) {
        PoStartNextPowerIrp(irp);
        return Complete(irp, STATUS_SUCCESS);
    };
    g_upper = [this](PDEVICE_OBJECT, PIRP irp) {
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(lower_, irp);
    };
    recorder.SetThrowing(false);
    PoRequestPowerIrp(lower_, IRP_MN_SET_POWER, d3, nullptr, nullptr, nullptr);
    // One from the first half and one for the upper driver here: the recorder is shared by both
    // halves.
    EXPECT_EQ(recorder.Count("power-irp-start-next-missing"), 2u);
    EXPECT_NE(recorder.All().back().detail.find("passed on"), std::string::npos);
    EXPECT_EQ(recorder.All().back().caller.rfind("IoCallDriver (called from ", 0), 0u);
}

TEST_F(IoRules, APowerIrpCompletedTwiceOrNeverIsReported)
{
    Recorder recorder;
    PIRP held = nullptr;
    g_lower = [&held](PDEVICE_OBJECT, PIRP irp) {
        PoStartNextPowerIrp(irp);
        // Keeps the pointer beyond the dispatch call, since the test passes PoRequestPowerIrp no
        // place to return the IRP.
        held = irp;
        IoMarkIrpPending(irp);
        return STATUS_PENDING;
    };
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    int callbacks = 0;
    auto done = [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
        ++*static_cast<int*>(context);
    };
    ASSERT_EQ(PoRequestPowerIrp(lower_, IRP_MN_SET_POWER, d0, done, &callbacks, nullptr),
              STATUS_PENDING);
    ASSERT_NE(held, nullptr);
    // Never completed: the device goes while it still holds the IRP (the
    // recorder throws before the device is deleted).
    IoDetachDevice(lower_);
    EXPECT_VIOLATION(recorder, "power-irp-not-completed", IoDeleteDevice(lower_));
    EXPECT_EQ(recorder.All().back().caller.rfind("IoDeleteDevice (called from ", 0), 0u);
    // Completed once (the stand-in frees it after the callback), then again.
    Complete(held, STATUS_SUCCESS);
    EXPECT_EQ(callbacks, 1);
    IoDeleteDevice(lower_);  // holding nothing now
    lower_ = nullptr;
    EXPECT_EQ(recorder.Total(), 1u);
    EXPECT_VIOLATION(recorder, "power-irp-double-complete",
                     IoCompleteRequest(held, IO_NO_INCREMENT));
    EXPECT_EQ(recorder.All().back().caller.rfind("IoCompleteRequest (called from ", 0), 0u);
    // Still 1: the refused second completion did not run the callback again.
    EXPECT_EQ(callbacks, 1);
}

}  // namespace
