// The custom commands against the emulated camera: the debug register pair,
// the register batch, EEPROM range and image access with their "Result"
// values, the refusals of what the records cannot hold, the device identity,
// and the still-button latch with each wiring.
#include "tests/driver/minidriver/devicerequests_fixture.h"

namespace lumacap::test {
namespace {

// Builds request records byte by byte, sends them through the custom command property set, and
// compares the outcome in the reply, the driver context, the registry and the emulated camera. The
// fixture copies the 24-byte KSPROPERTY header over the front of the vector on every call, so
// payload starts at byte 24 and one vector can serve several calls. Storing and running a batch,
// or requesting and fetching an EEPROM range, are separate calls that share state in ctx_, so
// their order matters. The still-button tests repeat one sequence for three wirings.
class DebugCommandsTest : public CameraRequestTest {
protected:
    // The vector is both request and reply: the handler answers in place, and the vector's size is
    // the length it is told.
    PropertyAnswer Command(BOOLEAN set, ULONG id, std::vector<UCHAR>& value)
    {
        return Property(set, PROPSETID_CUSTOM_COMMANDS, id, value);
    }
};

TEST_F(DebugCommandsTest, SingleRegisterUsesTheAddressesInTheRegistry)
{
    std::vector<UCHAR> value(32, 0);
    value[24] = 0x5A;
    PropertyAnswer a = Command(TRUE, 51, value);  // SetSingleRegister = 0x8194
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.actual, 32u);
    EXPECT_EQ(camera_->PeekRegister(0x8194), 0x5A);

    // The get address is given a value other than the 0x5A at the set address, so reading the
    // wrong register of the pair would show.
    ASSERT_EQ(WriteAsicRegister(ctx_, 0x8193, 0x3C), STATUS_SUCCESS);
    value[24] = 0;
    a = Command(FALSE, 50, value);  // GetSingleRegister = 0x8193
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(value[24], 0x3C);
}

TEST_F(DebugCommandsTest, RegisterBatchStoresSwappedWordsAndRunsThem)
{
    std::vector<UCHAR> value(160, 0);
    value[24] = 1;     // store
    value[25] = 1;     // writes
    value[26] = 0x17;  // sensor register writes
    value[27] = 2;     // two entries
    value[28] = 2;     // of two bytes
    // Address words start at byte 30, one per entry. The high byte names the sensor register:
    // 0x09BA is checked as register 0x09 and 0x35BA as 0x35.
    Put<USHORT>(value, 30, 0x09BA);
    Put<USHORT>(value, 32, 0x35BA);
    const UCHAR bytes[] = {0x12, 0x34, 0x00, 0x40};
    std::memcpy(value.data() + 94, bytes, sizeof(bytes));
    ASSERT_EQ(Command(TRUE, 54, value).status, STATUS_SUCCESS);
    // Storing swaps the bytes within each two-byte value, so 12 34 is kept as 34 12.
    EXPECT_EQ(ctx_->DebugBatch.Values[0], 0x34);
    EXPECT_EQ(ctx_->DebugBatch.Values[1], 0x12);
    EXPECT_TRUE(VendorTrace(0x17).empty()) << "storing sends nothing";

    std::vector<UCHAR> run(160, 0);
    // A get runs the batch stored by the previous set. The buffer starts out zeroed, so the values
    // found at byte 94 afterwards come from the stored batch and are in its swapped order.
    PropertyAnswer a = Command(FALSE, 54, run);
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.actual, 160u);
    EXPECT_EQ(camera_->PeekSensorRegister(0x09), 0x3412) << "sent 0x34 0x12, high byte first";
    EXPECT_EQ(camera_->PeekSensorRegister(0x35), 0x4000);
    EXPECT_EQ(run[94], 0x34);
    EXPECT_EQ(run[95], 0x12);

    // A batch of reads hands back what the device answered.
    std::vector<UCHAR> reads(160, 0);
    ASSERT_EQ(WriteAsicRegister(ctx_, 0x8190, 0x11), STATUS_SUCCESS);
    ASSERT_EQ(WriteAsicRegister(ctx_, 0x8191, 0x22), STATUS_SUCCESS);
    reads[24] = 1;
    reads[25] = 0;
    reads[26] = 0x14;
    reads[27] = 2;
    // With one byte per entry the two answers lie side by side at bytes 94 and 95.
    reads[28] = 1;
    Put<USHORT>(reads, 30, 0x8190);
    Put<USHORT>(reads, 32, 0x8191);
    ASSERT_EQ(Command(TRUE, 54, reads).status, STATUS_SUCCESS);
    reads[24] = 0;  // set with store flag 0 runs it
    ASSERT_EQ(Command(TRUE, 54, reads).status, STATUS_SUCCESS);
    EXPECT_EQ(reads[94], 0x11);
    EXPECT_EQ(reads[95], 0x22);
}

TEST_F(DebugCommandsTest, BatchesAndEepromOperationsBeyondTheirRecordsAreRefused)
{
    // One oversized request: `fill` writes its payload into a zeroed record of `size` bytes. In
    // the batch record, address words fill bytes 30 to 93, room for 32 entries, and values fill 94
    // to 159, room for 66 bytes. In the EEPROM records data starts at byte 25 and the LONG fields
    // at 4124.
    struct Case {
        const char* name;
        ULONG id;
        size_t size;
        std::function<void(std::vector<UCHAR>&)> fill;
    };
    const Case cases[] = {
        {"33 entries", 54, 160,
         [](std::vector<UCHAR>& v) { v[24] = 1, v[26] = 0x13, v[27] = 33, v[28] = 1; }},
        {"67 value bytes", 54, 160,
         [](std::vector<UCHAR>& v) {
             // 17 entries are within the 32 allowed, so only the value bytes are too many: 17 * 4
             // = 68 against 66.
             v[24] = 1, v[26] = 0x13, v[27] = 17, v[28] = 4;  // 68 bytes
         }},
        {"range write of 4097", 55, 4136,
         [](std::vector<UCHAR>& v) {
             v[24] = 1;
             Put<LONG>(v, 4124, 0);
             Put<LONG>(v, 4128, 4097);
         }},
        {"range read request of -1", 55, 4136,
         [](std::vector<UCHAR>& v) {
             v[24] = 2;
             Put<LONG>(v, 4124, 0);
             // A signed length checked only against an upper limit would let -1 through.
             Put<LONG>(v, 4128, -1);
         }},
        {"range at 4105", 55, 4136,
         [](std::vector<UCHAR>& v) {
             v[24] = 1;
             // The length of 1 is acceptable, so the refusal has to come from the start address.
             Put<LONG>(v, 4124, 4105);
             Put<LONG>(v, 4128, 1);
         }},
        {"image of 4097", 53, 4128,
         [](std::vector<UCHAR>& v) {
             v[24] = 1;
             Put<LONG>(v, 4124, 4097);
         }},
    };
    const auto batchBefore = ctx_->DebugBatch;
    for (const Case& c : cases) {
        std::vector<UCHAR> value(c.size, 0);
        c.fill(value);
        // Result is reset for each case, so a 1 seen afterwards was written by this refusal and
        // not left by the one before.
        WriteProductDword(PRODUCT_DEBUG_EEPROM_KEY_PATH, u"Result", 0);
        EXPECT_EQ(Command(TRUE, c.id, value).status, STATUS_INVALID_PARAMETER) << c.name;
        if (c.id != 54) {
            EXPECT_EQ(EepromResult(), 1u) << c.name;
        }
    }
    EXPECT_EQ(std::memcmp(&batchBefore, &ctx_->DebugBatch, sizeof(batchBefore)), 0)
        << "a refused batch is not stored";
    // The refused read request must not leave a pending read behind for a later get to serve.
    EXPECT_EQ(ctx_->PendingEepromRead.Pending, 0);
    EXPECT_TRUE(VendorTrace(0x11).empty() && VendorTrace(0x12).empty() &&
                VendorTrace(0x13).empty());

    // The largest batch that fits is taken: 32 entries of 2 bytes.
    std::vector<UCHAR> full(160, 0);
    // 32 entries use up the address words, and 32 * 2 = 64 value bytes stay within 66.
    full[24] = 1, full[26] = 0x13, full[27] = 32, full[28] = 2;
    EXPECT_EQ(Command(TRUE, 54, full).status, STATUS_SUCCESS);
}

TEST_F(DebugCommandsTest, EepromRangeWriteIsChunkedAtEightByteBoundaries)
{
    std::vector<UCHAR> value(4136, 0);
    value[24] = 1;
    for (int i = 0; i < 20; ++i) value[25 + i] = static_cast<UCHAR>(0xA0 + i);
    // Bytes 5 to 24 are written. The first chunk takes 3 bytes to reach address 8, two full chunks
    // follow, and one byte is left at 24: 3 + 8 + 8 + 1 = 20.
    Put<LONG>(value, 4124, 5);
    Put<LONG>(value, 4128, 20);
    camera_->ClearTrace();
    PropertyAnswer a = Command(TRUE, 55, value);
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.actual, 4136u);
    EXPECT_EQ(VendorTrace(0x11),
              (std::vector<Sent>{{0x11, 5, 3}, {0x11, 8, 8}, {0x11, 16, 8}, {0x11, 24, 1}}));
    const std::vector<uint8_t> eeprom = camera_->EepromContents();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(eeprom[5 + i], 0xA0 + i) << i;
    EXPECT_EQ(EepromResult(), 0u);

    // Get without a pending read: E_FAIL and "Result" 1.
    std::vector<UCHAR> read(4136, 0);
    a = Command(FALSE, 55, read);
    EXPECT_EQ(a.status, static_cast<NTSTATUS>(0x80004005L));
    EXPECT_EQ(EepromResult(), 1u);

    // A read request, then the get that serves it (same chunking).
    read[24] = 2;
    Put<LONG>(read, 4124, 5);
    Put<LONG>(read, 4128, 20);
    // The set only records address and length in PendingEepromRead; the following get does the
    // reading and clears the record.
    ASSERT_EQ(Command(TRUE, 55, read).status, STATUS_SUCCESS);
    EXPECT_EQ(ctx_->PendingEepromRead.Pending, 1);
    // Zeroed so that the final comparison can only match on bytes the get delivered.
    std::fill(read.begin() + 25, read.begin() + 45, 0);
    camera_->ClearTrace();
    ASSERT_EQ(Command(FALSE, 55, read).status, STATUS_SUCCESS);
    EXPECT_EQ(VendorTrace(0x12),
              (std::vector<Sent>{{0x12, 5, 3}, {0x12, 8, 8}, {0x12, 16, 8}, {0x12, 24, 1}}));
    EXPECT_TRUE(std::equal(read.begin() + 25, read.begin() + 45, value.begin() + 25));
    EXPECT_EQ(ctx_->PendingEepromRead.Pending, 0);
    EXPECT_EQ(EepromResult(), 0u);
}

TEST_F(DebugCommandsTest, EepromImageWritesAndVerifies)
{
    std::vector<UCHAR> value(4128, 0);
    value[24] = 1;
    for (int i = 0; i < 20; ++i) value[25 + i] = static_cast<UCHAR>(i * 7);
    // An image has a length but no start address and goes to address 0, so 20 bytes split into 8 +
    // 8 + 4.
    Put<LONG>(value, 4124, 20);
    camera_->ClearTrace();
    PropertyAnswer a = Command(TRUE, 53, value);
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.actual, 4128u);
    EXPECT_EQ(VendorTrace(0x11), (std::vector<Sent>{{0x11, 0, 8}, {0x11, 8, 8}, {0x11, 16, 4}}));
    EXPECT_EQ(EepromResult(), 0u);

    value[24] = 2;
    EXPECT_EQ(Command(TRUE, 53, value).status, STATUS_SUCCESS);
    EXPECT_EQ(EepromResult(), 0u) << "the image reads back as written";

    // The changed byte is the last of the 20, in the short third chunk, so a comparison that
    // covered only full chunks would miss it.
    value[25 + 19] ^= 0xFF;
    EXPECT_EQ(Command(TRUE, 53, value).status, STATUS_SUCCESS)
        << "a mismatch is no request failure";
    EXPECT_EQ(EepromResult(), 1u);

    value[24] = 9;  // neither write nor verify
    camera_->ClearTrace();
    EXPECT_EQ(Command(TRUE, 53, value).status, STATUS_SUCCESS);
    EXPECT_EQ(EepromResult(), 1u);
    EXPECT_TRUE(VendorTrace(0x11).empty() && VendorTrace(0x12).empty());
}

TEST_F(DebugCommandsTest, IdentityAndSmallCommands)
{
    // The reply is compared below with the EEPROM block held in the context, so that information
    // is read first.
    ASSERT_EQ(ReadEepromInfo(ctx_), STATUS_SUCCESS);
    std::vector<UCHAR> identity(176, 0);
    PropertyAnswer a = Command(FALSE, 60, identity);
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.actual, 176u);
    EXPECT_EQ(At<USHORT>(identity, 24), 0x3E27);
    EXPECT_EQ(At<USHORT>(identity, 26), 0x7300);
    // The name is zero-terminated UTF-16 from byte 28, and the string constructor stops at the
    // terminator.
    const std::u16string name(reinterpret_cast<const char16_t*>(identity.data() + 28));
    EXPECT_EQ(name, u"V7300 Camera");
    EXPECT_EQ(std::memcmp(identity.data() + 156, ctx_->Eeprom.Block, 18), 0);

    std::vector<UCHAR> value(32, 0);
    a = Command(FALSE, 52, value);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(value[24], 2);
    a = Command(TRUE, 35, value);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.actual, 32u);
    a = Command(FALSE, 61, value);
    EXPECT_EQ(At<ULONG>(value, 24), IMGLIB_IMAGE_BUFFER_SIZE);

    // No stream runs here; command 56 is expected to report these context fields as they stand.
    ctx_->CaptureRunning = 1;
    ctx_->FrameWidth = 320;
    ctx_->FrameHeight = 240;
    a = Command(FALSE, 56, value);
    EXPECT_EQ(value[24], 1);
    EXPECT_EQ(At<USHORT>(value, 26), 320);
    EXPECT_EQ(At<USHORT>(value, 28), 240);

    EXPECT_EQ(Command(FALSE, 57, value).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Command(TRUE, 52, value).status, STATUS_NOT_SUPPORTED) << "52 is get only";
    EXPECT_EQ(Command(FALSE, 51, value).status, STATUS_NOT_SUPPORTED) << "51 is set only";
}

// The still button with each wiring the installation can name.
class StillButtonTest : public CameraRequestTest, public ::testing::WithParamInterface<int> {
protected:
    StillButtonTest() : CameraRequestTest(Options(GetParam())) {}
    // Static because it is called to build the base class argument, before the object exists.
    static emulator::CameraOptions Options(int wiring)
    {
        emulator::CameraOptions options = DefaultOptions();
        options.snapshotPos = wiring;
        return options;
    }
    UCHAR Ask()
    {
        // The 0xEE fill makes an answer of 0 distinguishable from a byte the handler left alone.
        std::vector<UCHAR> value(32, 0xEE);
        PropertyAnswer a = Property(FALSE, PROPSETID_CUSTOM_COMMANDS, 32, value);
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.actual, 32u);
        return value[24];
    }
};

TEST_P(StillButtonTest, APressIsReportedOnceWithTheStreamState)
{
    // The driver's wiring setting has to agree with the one the camera was built with. It is a
    // global, which the fixture's destructor restores.
    CameraDeviceType.SnapshotPos = static_cast<ULONG>(GetParam());
    ctx_->DspReady = 1;
    EXPECT_EQ(Ask(), 0) << "nothing pressed";

    camera_->PressButton();
    EXPECT_EQ(Ask(), 11) << "pressed while no capture stream is open";
    // The button is still held down here, so a driver that looked only at the level would report
    // it again.
    EXPECT_EQ(Ask(), 0) << "the same press is not reported twice";
    if (GetParam() == 1) {
        EXPECT_EQ(camera_->PeekRegister(0x0FFC), 0) << "latch cleared";
    }

    ctx_->CaptureOpen = 1;
    if (GetParam() != 1) {
        // The level wirings report the next change from up to down.
        ctx_->StillButtonState = 0;
    }
    camera_->PressButton();
    EXPECT_EQ(Ask(), 1) << "pressed while the capture stream is open";

    ctx_->DevicePowerState = PowerDeviceD3;
    // Rearmed so that the 0 below is due to the power state and not to a missing change of level.
    ctx_->StillButtonState = 0;
    camera_->PressButton();
    EXPECT_EQ(Ask(), 0) << "never pressed in D3";

    // Cleared before power returns to D0, so the last question tests this flag alone.
    ctx_->DspReady = 0;
    ctx_->DevicePowerState = PowerDeviceD0;
    EXPECT_EQ(Ask(), 0) << "before the bring-up";
}

INSTANTIATE_TEST_SUITE_P(Wirings, StillButtonTest, ::testing::Values(0, 1, 2));

}  // namespace
}  // namespace lumacap::test
