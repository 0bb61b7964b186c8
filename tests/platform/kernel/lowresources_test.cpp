// Low-resources simulation: a seeded share of pool allocations and object
// creations fails, the same ones for the same seed; the stand-in's own
// records never do; the report counts the failures per kind and site.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/kernel/lowresources.h"
#include "platform/kernel/pool.h"
#include "support.h"

namespace {

namespace lr = platform::lowresources;

constexpr ULONG kTag = 0x776F4C52;    // 'RLow'
constexpr ULONG kOther = 0x72687441;  // 'Athr'

class LowResources : public ::testing::Test {
protected:
    // Runs even when an ASSERT leaves a test early, so simulated failures cannot leak into the
    // tests that follow.
    void TearDown() override { lr::Disable(); }
    static long Failures(const std::vector<bool>& pattern)
    {
        return std::count(pattern.begin(), pattern.end(), true);
    }
    // Which of `n` allocations of `tag` failed.
    static std::vector<bool> Pattern(int n, ULONG tag = kTag)
    {
        std::vector<bool> failed;
        // Each block is freed before the next request, so a null comes from the simulation and not
        // from memory running out. The single call also gives all these requests one site, which
        // the report test relies on.
        for (int i = 0; i < n; ++i) {
            PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, tag);
            failed.push_back(p == nullptr);
            if (p != nullptr) ExFreePoolWithTag(p, tag);
        }
        return failed;
    }
};

TEST_F(LowResources, ASeededFractionOfPoolAllocationsFailsTheSameWayEachTime)
{
    lr::Settings settings;
    settings.seed = 42;
    // About 2000 * 0.25 = 500 failures are expected. The bounds of 400 and 600 leave roughly five
    // standard deviations on either side, so another generator or seed should still pass.
    settings.fraction = 0.25;
    lr::Enable(settings);
    std::vector<bool> first = Pattern(2000);
    lr::Report report = lr::Take();
    uint64_t failed = static_cast<uint64_t>(Failures(first));
    EXPECT_GT(failed, 400u);
    EXPECT_LT(failed, 600u);
    EXPECT_EQ(report.failed, failed);
    EXPECT_EQ(report.byKind[lr::Kind::Pool].eligible, 2000u);
    EXPECT_EQ(report.byKind[lr::Kind::Pool].failed, failed);
    // Every failure happened at the one allocation site in Pattern.
    ASSERT_EQ(report.failedBySite.size(), 1u);
    // The match stops before the line number, so edits higher up in the file do not break it.
    EXPECT_NE(report.failedBySite.begin()->first.find(
                  "pool allocation at tests/platform/kernel/lowresources_test.cpp:"),
              std::string::npos)
        << report.failedBySite.begin()->first;
    EXPECT_EQ(report.failedBySite.begin()->second, failed);
    EXPECT_NE(lr::ReportText().find(std::to_string(failed) + " of 2000 requests failed"),
              std::string::npos)
        << lr::ReportText();

    lr::Enable(settings);  // the same seed again
    // Equality holds only if enabling restarts the sequence from the seed; a sequence that merely
    // carried on would give a different pattern.
    EXPECT_EQ(Pattern(2000), first);
    settings.seed = 43;
    lr::Enable(settings);
    EXPECT_NE(Pattern(2000), first);
    lr::Disable();
    EXPECT_EQ(Failures(Pattern(100)), 0);
}

TEST_F(LowResources, ChosenTagsOnlyAndNeverTheStandInsOwnRecords)
{
    lr::Settings settings;
    // A fraction of 1.0 fails every eligible request, so the outcome does not depend on the seed.
    settings.fraction = 1.0;
    settings.tags = {kTag};
    settings.irps = settings.workItems = settings.devices = false;
    lr::Enable(settings);
    EXPECT_EQ(Failures(Pattern(10, kOther)), 0);
    EXPECT_EQ(Failures(Pattern(10, kTag)), 10);
    // Every tag, but objects are not pool allocations: an IRP still comes.
    settings.tags.clear();
    lr::Enable(settings);
    PIRP irp = IoAllocateIrp(2, FALSE);
    ASSERT_NE(irp, nullptr);
    IoFreeIrp(irp);
    // Eligible counts the requests considered, not just those that failed. It must be read before
    // the next Pattern call, which adds three, and zero also shows that the ten requests from the
    // earlier round were cleared by enabling again.
    EXPECT_EQ(lr::Take().byKind[lr::Kind::Pool].eligible, 0u)
        << "the IRP's memory was not a candidate";
    EXPECT_EQ(Failures(Pattern(3, kOther)), 3);
}

TEST_F(LowResources, IrpWorkItemAndDeviceCreationFailAndAreReportedWithTheirCallers)
{
    // The driver and the first device are created before the simulation starts, since device
    // creation would otherwise fail and leave the later calls without a target.
    PDRIVER_OBJECT driver = platform::io::CreateDriverObject(u"\\Driver\\LowResources");
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    lr::Settings settings;
    settings.fraction = 1.0;
    settings.pool = false;
    lr::Enable(settings);
    EXPECT_EQ(IoAllocateIrp(1, FALSE), nullptr);
    EXPECT_EQ(
        IoBuildDeviceIoControlRequest(0, device, nullptr, 0, nullptr, 0, TRUE, nullptr, nullptr),
        nullptr);
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    // This call reports failure through its status, unlike the two above, which return a null IRP.
    EXPECT_EQ(PoRequestPowerIrp(device, IRP_MN_SET_POWER, d0, nullptr, nullptr, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(IoAllocateWorkItem(device), nullptr);
    PDEVICE_OBJECT second = nullptr;
    EXPECT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &second),
              STATUS_INSUFFICIENT_RESOURCES);
    // The output pointer still holds its initial null, so a failed creation leaves no device to
    // delete.
    EXPECT_EQ(second, nullptr);
    PVOID pool = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);  // the pool kind is off
    EXPECT_NE(pool, nullptr);
    ExFreePoolWithTag(pool, kTag);
    lr::Report report = lr::Take();
    // The three are IoAllocateIrp, IoBuildDeviceIoControlRequest and PoRequestPowerIrp. With one
    // work item and one device the total is 3 + 1 + 1 = 5.
    EXPECT_EQ(report.byKind[lr::Kind::Irp].failed, 3u);
    EXPECT_EQ(report.byKind[lr::Kind::WorkItem].failed, 1u);
    EXPECT_EQ(report.byKind[lr::Kind::Device].failed, 1u);
    EXPECT_EQ(report.failed, 5u);
    std::string text = lr::ReportText();
    // Each text names the creating routine, which keeps the three IRP failures apart although they
    // share one kind. It ends before the caller's name, so that part is not checked.
    for (const char* where : {"IRP at IoAllocateIrp (called from ",
                              "IRP at IoBuildDeviceIoControlRequest (called from ",
                              "IRP at PoRequestPowerIrp (called from ",
                              "I/O work item at IoAllocateWorkItem (called from ",
                              "device object at IoCreateDevice (called from "}) {
        EXPECT_NE(text.find(where), std::string::npos) << where << "\n" << text;
    }
    // The simulation is switched off before cleanup, and the device is deleted before the driver
    // object that owns it.
    lr::Disable();
    IoDeleteDevice(device);
    platform::io::DeleteDriverObject(driver);
}

}  // namespace
