// Pool accounting: counters per tag and site, snapshots and their
// differences, the outstanding list and the leak report.
#include <cstring>

#include "platform/kernel/pool.h"
#include "support.h"

namespace {

constexpr ULONG kTag = 0x74736554;       // 'Test'
constexpr ULONG kOtherTag = 0x32747354;  // 'Tst2'

TEST(Pool, CountsPerTagAndSiteAndDiffShowsOnlyChanges)
{
    // The counters also include what ran earlier in the process, so the test checks differences
    // between snapshots and not absolute totals.
    auto before = platform::pool::Take();
    PVOID a = ExAllocatePoolWithTag(NonPagedPool, 100, kTag);
    // This must stay directly above the allocation of b: the site is looked up by line, and a line
    // put between them would make the lookup miss.
    const int siteLine = __LINE__ + 1;
    PVOID b = ExAllocatePoolWithTag(PagedPool, 28, kTag);
    PVOID c = ExAllocatePoolWithTag(NonPagedPool, 7, kOtherTag);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    // Freed before the second snapshot, so this tag shows one allocation but no block in use.
    ExFreePoolWithTag(c, kOtherTag);
    auto middle = platform::pool::Take();
    auto diff = platform::pool::Diff(before, middle);

    ASSERT_EQ(diff.byTag.count(kTag), 1u);
    EXPECT_EQ(diff.byTag[kTag].allocations, 2u);
    EXPECT_EQ(diff.byTag[kTag].frees, 0u);
    // The requested sizes are counted without rounding or overhead: 100 + 28 = 128.
    EXPECT_EQ(diff.byTag[kTag].bytesAllocated, 128u);
    EXPECT_EQ(diff.byTag[kTag].blocksInUse, 2);
    EXPECT_EQ(diff.byTag[kTag].bytesInUse, 128);
    EXPECT_EQ(diff.byTag[kOtherTag].allocations, 1u);
    EXPECT_EQ(diff.byTag[kOtherTag].blocksInUse, 0);

    std::string site = "tests/platform/kernel/pool_test.cpp:" + std::to_string(siteLine);
    ASSERT_EQ(diff.bySite.count(site), 1u) << "sites are repository-relative file:line";
    EXPECT_EQ(diff.bySite[site].allocations, 1u);
    EXPECT_EQ(diff.bySite[site].bytesInUse, 28);

    ExFreePoolWithTag(a, kTag);
    ExFreePoolWithTag(b, kTag);
    auto after = platform::pool::Take();
    // Indexing a tag that is absent from a snapshot yields a zero entry, so this also works when
    // no earlier test used the tag.
    EXPECT_EQ(after.byTag[kTag].blocksInUse, before.byTag[kTag].blocksInUse);
    // Nothing between two snapshots: an empty difference.
    auto none = platform::pool::Diff(after, platform::pool::Take());
    // Entries whose counters did not change are dropped, even though both snapshots hold totals
    // for these tags.
    EXPECT_TRUE(none.byTag.empty());
    EXPECT_TRUE(none.bySite.empty());
}

TEST(Pool, BlocksAreUsableAlignedAndListedUntilFreed)
{
    auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 64, kTag));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    std::memset(p, 0x11, 64);  // the whole block is the caller's
    auto outstanding = platform::pool::Outstanding(kTag);
    // Exactly one entry requires that earlier tests freed all their blocks of this tag.
    ASSERT_EQ(outstanding.size(), 1u);
    EXPECT_EQ(outstanding[0].address, p);
    EXPECT_EQ(outstanding[0].size, 64u);
    EXPECT_EQ(outstanding[0].type, NonPagedPool);
    ExFreePoolWithTag(p, kTag);
    EXPECT_TRUE(platform::pool::Outstanding(kTag).empty());
    EXPECT_EQ(platform::pool::ReportLeaks("device removal", kTag), 0u);
}

TEST(Pool, AbsurdSizeFailsWithNull)
{
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, SIZE_T{1} << 40, kTag), nullptr);
    // Adding any overhead to SIZE_MAX would wrap round to a small size, so the request has to be
    // refused and not served with a tiny block.
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, SIZE_MAX, kTag), nullptr);
}

TEST(Pool, TagTextIsTheFourCharacters)
{
    // The lowest byte comes first: 0x57, 0x64, 0x6D, 0x20 read as W, d, m and a space.
    EXPECT_EQ(platform::pool::TagText(0x206D6457), "Wdm ");
    // Bytes 4, 3, 2 and 1 are control characters, and each is shown as a dot.
    EXPECT_EQ(platform::pool::TagText(0x01020304), "....");
}

}  // namespace
