// Device information: the EEPROM block and defect list read from the emulated
// camera in requests of at most 8 bytes paced 5 ms apart, the audio link,
// the defect slots, device type values, bus speed, firmware check, the code
// image download and the values published in the product key.
#include "emulator/eeprom.h"
#include "tests/driver/config/configbench.h"
#include "tests/system/systemrig.h"

namespace configtest {
namespace {

// The emulated camera behind the real register access.
class EmulatedCameraTest : public ::testing::Test {
protected:
    // The rig comes first because the store scope and the context need its lower device, and the
    // trace is cleared last so that it holds only the test's own requests. Before a second Plug,
    // call TearDown: otherwise the new rig is built while the old one and its store scope still
    // exist.
    void Plug(const emulator::CameraOptions& options)
    {
        rig_ = std::make_unique<systemtest::CameraRig>(options);
        store_ = std::make_unique<StoreScope>(rig_->host.LowerDevice());
        rig_->ctx->LowerDevice = rig_->host.LowerDevice();
        // CameraDeviceType is a global shared by all tests, so the speed must be set to match the
        // plugged camera each time.
        CameraDeviceType.BusSpeed =
            options.speed == usbsim::BusSpeed::High ? BUS_SPEED_HIGH : BUS_SPEED_FULL;
        rig_->camera.ClearTrace();
    }
    // The store scope was made from the rig's lower device, so it goes first. Calling this twice
    // does no harm, since resetting an empty pointer does nothing; tests that plug several cameras
    // rely on that.
    void TearDown() override
    {
        store_.reset();
        rig_.reset();
    }
    // Valid only between Plug and TearDown, as rig_ is null outside them.
    MinidriverContext* Ctx() { return rig_->ctx; }

    // interval is the position in bus time taken from the trace, used to check the pacing. At high
    // speed it counts microframes of 125 microseconds.
    struct EepromRead {
        uint16_t address, length;
        uint64_t interval;
    };
    // Picks the vendor requests with wValue 0x12 from the trace, in the order sent. wIndex carries
    // the EEPROM address and wLength the number of bytes.
    std::vector<EepromRead> EepromReads() const
    {
        std::vector<EepromRead> out;
        for (const auto& t : rig_->camera.Trace())
            if (t.kind == emulator::TraceEntry::Kind::Vendor && t.setup.wValue == 0x12)
                out.push_back({t.setup.wIndex, t.setup.wLength, t.interval});
        return out;
    }

    platform::clock::ScopedSpeed fast_{1000.0};
    // Members are destroyed in reverse order, so store_ goes before rig_ and the clock scope goes
    // last, even if TearDown did not run.
    std::unique_ptr<systemtest::CameraRig> rig_;
    std::unique_ptr<StoreScope> store_;
};

emulator::CameraOptions WithEeprom(std::vector<uint8_t> image,
                                   usbsim::BusSpeed speed = usbsim::BusSpeed::High)
{
    emulator::CameraOptions o;
    o.speed = speed;
    o.eeprom = std::move(image);
    return o;
}

TEST_F(EmulatedCameraTest, InformationBlockAndDefectsComeInPacedRequestsOfEightBytes)
{
    emulator::EepromLayout layout;
    Plug(WithEeprom(emulator::BuildEeprom(layout)));
    ASSERT_EQ(ReadEepromInfo(Ctx()), STATUS_SUCCESS);
    const EepromInfo& info = Ctx()->Eeprom;
    EXPECT_EQ(info.Valid, 1);
    EXPECT_EQ(info.IdVendor, 0x3E27);
    EXPECT_EQ(info.IdProduct, 0x7300);
    // The comparison builds a string up to the first zero, so Name must be terminated.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info.Name)), layout.name);
    EXPECT_EQ(info.InterfaceCount, 3);
    const std::vector<uint8_t> image = rig_->camera.EepromContents();
    // Block is a copy of the 18 bytes that start 20 bytes after the beginning of the device
    // descriptor.
    EXPECT_EQ(std::vector<uint8_t>(info.Block, info.Block + 18),
              std::vector<uint8_t>(image.begin() + emulator::kEepromDeviceDescriptor + 20,
                                   image.begin() + emulator::kEepromDeviceDescriptor + 38));
    EXPECT_EQ(std::vector<ULONG>(Ctx()->Defects.Positions,
                                 Ctx()->Defects.Positions + Ctx()->Defects.Count),
              std::vector<ULONG>(layout.defects.begin(), layout.defects.end()));

    const auto reads = EepromReads();
    ASSERT_FALSE(reads.empty());
    // 5 ms between requests: 40 microframes at high speed.
    for (size_t i = 0; i < reads.size(); ++i) {
        EXPECT_GE(reads[i].length, 1);
        EXPECT_LE(reads[i].length, 8);
        if (i > 0) {
            EXPECT_GE(reads[i].interval - reads[i - 1].interval, 40u) << "request " << i;
        }
    }
    // The 24 bytes of the header make three full requests, at 0, 8 and 16.
    EXPECT_EQ(reads[0].address, 0);
    EXPECT_EQ(reads[1].address, 8);
    EXPECT_EQ(reads[2].address, 16);

    // Must follow ReadEepromInfo, because the decision rests on the interface count read there.
    // The result goes both into AudioLink and into bit 0x04 of register 0x8140.
    DetectAudioLink(Ctx());
    EXPECT_EQ(info.AudioLink, 1);
    EXPECT_EQ(rig_->camera.PeekRegister(0x8140) & 0x04, 0x04);
}

TEST_F(EmulatedCameraTest, AudioLinkFollowsSignatureAndInterfaceCount)
{
    struct Case {
        const char* what;
        bool signature, audio;
        usbsim::BusSpeed speed;
        UCHAR interfaces, link;
    };
    const Case cases[] = {
        {"three interfaces", true, true, usbsim::BusSpeed::Full, 3, 1},
        {"no audio interfaces", true, false, usbsim::BusSpeed::High, 1, 0},
        {"no signature", false, true, usbsim::BusSpeed::High, 0, 0},
    };
    for (const Case& c : cases) {
        emulator::EepromLayout layout;
        layout.signature = c.signature;
        layout.audioInterfaces = c.audio;
        Plug(WithEeprom(emulator::BuildEeprom(layout), c.speed));
        rig_->Asic(0x8140, 0x04);  // a link left on from before
        // 7 is a marker: without the signature the read must end before the defect list and leave
        // the number alone.
        Ctx()->Defects.Count = 7;
        ASSERT_EQ(ReadEepromInfo(Ctx()), STATUS_SUCCESS) << c.what;
        DetectAudioLink(Ctx());
        EXPECT_EQ(Ctx()->Eeprom.InterfaceCount, c.interfaces) << c.what;
        EXPECT_EQ(Ctx()->Eeprom.AudioLink, c.link) << c.what;
        // The bit was set before the call, so in the cases without a link it has to be cleared,
        // not merely left unset.
        EXPECT_EQ(rig_->camera.PeekRegister(0x8140) & 0x04, c.link ? 0x04 : 0) << c.what;
        if (!c.signature) {
            EXPECT_EQ(EepromReads().size(), 3u) << "only the 24-byte header is read";
            EXPECT_EQ(Ctx()->Defects.Count, 7u) << "defect list unchanged";
        }
        TearDown();
    }
}

TEST_F(EmulatedCameraTest, DefectListsOutsideOneToTwoHundredFiftySixAreNotRead)
{
    // 0 and 257 are the nearest values outside the range; 300 lies further out.
    for (uint32_t count : {0u, 257u, 300u}) {
        emulator::EepromLayout layout;
        std::vector<uint8_t> image = emulator::BuildEeprom(layout);
        const uint16_t at = layout.defectListAddress;
        // The count takes four bytes, low byte first: 257 is stored as 1, 1, 0, 0.
        for (int i = 0; i < 4; ++i) image[at + i] = uint8_t(count >> (8 * i));
        Plug(WithEeprom(image));
        Ctx()->Defects.Count = 0;
        ASSERT_EQ(ReadEepromInfo(Ctx()), STATUS_SUCCESS);
        EXPECT_EQ(Ctx()->Defects.Count, 0u) << count;
        // The positions follow the count directly, so a last read at the count's own address means
        // that none of them was requested.
        EXPECT_EQ(EepromReads().back().address, at) << count << ": the count was the last read";
        TearDown();
    }
}

TEST_F(EmulatedCameraTest, DefectListCrossingAPageIsReadPerPage)
{
    // 30 positions of three bytes make 90 bytes. They start at 0x01F4, 12 bytes before the page
    // boundary at 0x0200, and leave 78 for the next page.
    Plug(WithEeprom(emulator::PageCrossingEeprom(30)));
    ASSERT_EQ(ReadEepromInfo(Ctx()), STATUS_SUCCESS);
    ASSERT_EQ(Ctx()->Defects.Count, 30u);
    const auto facts = emulator::ParseEeprom(rig_->camera.EepromContents());
    EXPECT_EQ(std::vector<ULONG>(Ctx()->Defects.Positions, Ctx()->Defects.Positions + 30),
              std::vector<ULONG>(facts.defects.begin(), facts.defects.end()));

    // 12 bytes at 0x01F4, then 78 bytes from 0x0200, each in requests of 8.
    std::vector<std::pair<uint16_t, uint16_t>> tail;
    // The filter drops the header, descriptor and count reads, leaving only the positions.
    for (const auto& r : EepromReads())
        if (r.address >= 0x01F4 && r.address < 0x0250) tail.push_back({r.address, r.length});
    std::vector<std::pair<uint16_t, uint16_t>> expected = {{0x01F4, 8}, {0x01FC, 4}};
    // Nine requests of 8 bytes cover 0x0200 to 0x0247, and the remaining 78 - 72 = 6 bytes follow
    // at 0x0248.
    for (uint16_t a = 0x0200; a < 0x0248; a += 8) expected.push_back({a, 8});
    expected.push_back({0x0248, 6});
    EXPECT_EQ(tail, expected);
}

// Missing files must not stop the bring-up: the device type is still read, the EEPROM too, and
// later calls that depend on the files succeed without doing anything.
TEST_F(EmulatedCameraTest, BringUpWithoutSettingFilesLeavesTheDeviceUsable)
{
    Plug(WithEeprom(emulator::DefaultEeprom()));
    SetDeviceDword("", "CamSensorVendor", 1);
    SetDeviceDword("", "CamMajorType", 2);
    SetDeviceDword("", "CamAudioSupport", 1);
    SystemRoot empty;  // no System\ or system32\drivers\ files at all
    RunConfigurationBringUp(Ctx());

    EXPECT_EQ(CameraDeviceType.CamMajorType, 2u);
    EXPECT_EQ(CameraSettingFiles.CodeImage, nullptr);
    EXPECT_EQ(CameraSettingFiles.Sections, nullptr);
    EXPECT_EQ(Ctx()->Eeprom.Valid, 1) << "the EEPROM is read all the same";
    EXPECT_EQ(Ctx()->Eeprom.AudioLink, 1);
    EXPECT_FALSE(rig_->camera.FirmwareRunning());
    for (const auto& t : rig_->camera.Trace())
        EXPECT_NE(t.setup.wValue, 0x15) << "no image to send: nothing sent";

    // Cleared so that the empty trace below speaks for the section calls alone, not for the
    // bring-up.
    rig_->camera.ClearTrace();
    for (const char* section : {"DSP_INIT", "LIB_DSP_INIT", "AC_LINK", "AP_ON"})
        EXPECT_EQ(ApplySection(Ctx(), section), STATUS_SUCCESS) << section;
    EXPECT_EQ(ApplyPictureSettingSections(Ctx(), TRUE), STATUS_SUCCESS);
    EXPECT_TRUE(rig_->camera.Trace().empty());
    // The registers stay reachable.
    rig_->Asic(0x8190, 0x3C);
    EXPECT_EQ(rig_->ReadAsic(0x8190), 0x3C);
}

// ---------------------------------------------------------------------------
// Against the register-file device (every request logged, faults by rule)
// ---------------------------------------------------------------------------

class DeviceInfoTest : public ConfigTest {
protected:
    // Writes one byte per request through the driver's own register access, so these requests
    // reach the model's log as well; clear it before checking what a test sent. A failed assertion
    // here leaves only the helper, and the test goes on.
    void Eeprom(uint16_t address, const std::vector<uint8_t>& bytes)
    {
        for (size_t i = 0; i < bytes.size(); ++i) {
            UCHAR b = bytes[i];
            ASSERT_EQ(
                RegisterAccess(ctx_, TRUE, CameraCommandWriteEeprom, 1, USHORT(address + i), &b),
                STATUS_SUCCESS);
        }
    }
    // Replaces the current fault rule. Download requests (0x15) and the start request (0x10) are
    // reported as complete with their full length, and others pass on to the model. failAt is
    // captured by value because the rule outlives this call.
    void AcceptFirmwareRequests(std::optional<uint16_t> failAt = std::nullopt)
    {
        bench_.model.SetFault(
            [failAt](const usbsim::SetupPacket& s) -> std::optional<usbsim::TransferOutcome> {
                // Checked before the general rule below, which would otherwise accept the chunk
                // that is meant to fail.
                if (s.wValue == 0x15 && failAt && s.wIndex == *failAt)
                    return usbsim::TransferOutcome{usbsim::kUsbdStallPid, 0, false};
                if (s.wValue == 0x15 || s.wValue == 0x10)
                    return usbsim::TransferOutcome{usbsim::kUsbdSuccess, s.wLength, false};
                return std::nullopt;
            });
    }
};

// The steps are visible in what survives: the ids and the interface count come before the name,
// the defect list after it. A stalled name therefore leaves the first two filled in and the defect
// count at 0.
TEST_F(DeviceInfoTest, AFailedEepromReadKeepsWhatCameBeforeAndReadsNothingAfter)
{
    // The header holds the addresses of the parts written below, low byte first: 0x40 for the
    // device descriptor, 0x80 for the name, 0xA0 for the configuration header and 0x0200 for the
    // defect list.
    std::vector<uint8_t> header = {0x03, 0x56, 0xAA, 0x55, 0x40, 0, 0, 0, 0, 0, 0x00, 0x02,
                                   0x80, 0,    0xA0, 0,    0xB0, 0, 0, 0, 0, 0, 0,    0};
    Eeprom(0, header);
    std::vector<uint8_t> descriptor(18, 0);
    // Bytes 8 to 11 of a USB device descriptor are the vendor and product ids, low byte first,
    // giving 0x3E27 and 0x7300.
    descriptor[8] = 0x27, descriptor[9] = 0x3E, descriptor[10] = 0x00, descriptor[11] = 0x73;
    Eeprom(0x40, descriptor);
    // The fifth byte of a configuration descriptor is its number of interfaces, 3 here.
    Eeprom(0xA0, {9, 2, 0, 0, 3});
    // A count of four bytes, then two positions of three bytes each: 1 and 2.
    Eeprom(0x200, {2, 0, 0, 0, 1, 0, 0, 2, 0, 0});
    ctx_->Defects.Count = 0;
    CameraDeviceType.BusSpeed = BUS_SPEED_HIGH;  // the configuration header at 0xA0
    // The name string at 0x80 cannot be read.
    bench_.model.SetFault(
        [](const usbsim::SetupPacket& s) -> std::optional<usbsim::TransferOutcome> {
            if (s.wValue == 0x12 && s.wIndex >= 0x80 && s.wIndex < 0xA0)
                return usbsim::TransferOutcome{usbsim::kUsbdStallPid, 0, false};
            return std::nullopt;
        });
    // Drops the EEPROM writes made while setting up.
    bench_.model.ClearLog();
    EXPECT_FALSE(NT_SUCCESS(ReadEepromInfo(ctx_)));
    EXPECT_EQ(ctx_->Eeprom.Valid, 1);
    EXPECT_EQ(ctx_->Eeprom.IdVendor, 0x3E27);
    EXPECT_EQ(ctx_->Eeprom.InterfaceCount, 3);
    EXPECT_EQ(ctx_->Eeprom.Name[0], 0);
    EXPECT_EQ(ctx_->Defects.Count, 0u);
    EXPECT_EQ(Requests(0x12).back().wIndex, 0x80) << "nothing read after the failure";

    bench_.model.SetFault(nullptr);
    EXPECT_EQ(ReadEepromInfo(ctx_), STATUS_SUCCESS);
    EXPECT_EQ(ctx_->Defects.Count, 2u);
    EXPECT_EQ(ctx_->Defects.Positions[1], 2u);

    // A failed defect read leaves the list as it was.
    bench_.model.SetFault(
        [](const usbsim::SetupPacket& s) -> std::optional<usbsim::TransferOutcome> {
            // 0x204 is the first address behind the four-byte count, so the count is read and the
            // positions fail.
            if (s.wValue == 0x12 && s.wIndex == 0x204)
                return usbsim::TransferOutcome{usbsim::kUsbdStallPid, 0, false};
            return std::nullopt;
        });
    // 99 is not in the EEPROM, so it would be replaced if the failed read touched the list.
    ctx_->Defects.Positions[1] = 99;
    EXPECT_FALSE(NT_SUCCESS(ReadEepromInfo(ctx_)));
    EXPECT_EQ(ctx_->Defects.Positions[1], 99u);
}

TEST_F(DeviceInfoTest, EepromRangesPastTheLastAddressAreRefused)
{
    UCHAR buffer[16];
    // 0xFFF8 + 16 is 0x10008, past the end at 0x10000. The range is checked before the first
    // request, so not even the 8 bytes that exist are read.
    EXPECT_EQ(ReadEeprom(ctx_, 0xFFF8, 16, buffer), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ReadEeprom(ctx_, 0x10000, 1, buffer), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Requests(0x12).empty());
    // The last byte read is 0xFFFF, so the range just fits.
    EXPECT_EQ(ReadEeprom(ctx_, 0xFFF8, 8, buffer), STATUS_SUCCESS);
}

TEST_F(DeviceInfoTest, DefectSlotsProgramTheFirstSixtyFourPositions)
{
    ctx_->Defects.Count = 100;
    for (ULONG i = 0; i < 100; ++i) ctx_->Defects.Positions[i] = i * 3000;
    // The last pixel of a 640 by 480 picture, row 479 and column 639. With the offsets of 3 and 2
    // this gives row 482 (0x1E2) and column 641 (0x281), which need more than eight bits each.
    ctx_->Defects.Positions[0] = 640 * 480 - 1;
    ProgramDefectList(ctx_);
    auto writes = Requests(0x13);
    // 64 slots of three bytes, one byte per request. The other 36 positions are dropped.
    ASSERT_EQ(writes.size(), 192u);
    // All bytes go to the same register, so their order alone decides the slot they belong to.
    for (const auto& w : writes) EXPECT_EQ(w.wIndex, 0x8068);
    // The first byte of a slot collects the high bits: 0x08 for the row's 0x1 and 0x02 for the
    // column's 0x2. The low bytes of row and column follow.
    EXPECT_EQ(writes[0].data[0], 0x0A);
    EXPECT_EQ(writes[1].data[0], 0xE2);
    EXPECT_EQ(writes[2].data[0], 0x81);
    // Slot 63: position 189,000 = row 295 + 3, column 200 + 2.
    EXPECT_EQ(writes[189].data[0], 0x08);
    EXPECT_EQ(writes[190].data[0], 298 & 0xFF);
    EXPECT_EQ(writes[191].data[0], 202);

    bench_.model.ClearLog();
    // Positions 1 to 99 still hold old numbers, so the zeros below show that Count decides which
    // slots are in use. All 64 slots are written again, which wipes the entries of the longer
    // list.
    ctx_->Defects.Count = 1;
    ProgramDefectList(ctx_);
    writes = Requests(0x13);
    ASSERT_EQ(writes.size(), 192u);
    for (size_t i = 3; i < 192; ++i) EXPECT_EQ(writes[i].data[0], 0) << "unused slot byte " << i;
}

TEST_F(DeviceInfoTest, DeviceTypeValuesKeepTheirFieldWhenMissing)
{
    // 9 differs from every value stored below, so a field that was not read can be told from one
    // that was.
    CameraDeviceType = {9, 9, 9, 9, 0, 2};
    SetDeviceDword("", "CamSensorVendor", 1);
    // One byte of binary data is accepted in place of a DWORD.
    SetDeviceValue("", "CamMajorType", REG_BINARY, {2});
    SetDeviceDword("", "CamAudioSupport", 1);
    ReadDeviceTypeInfo(ctx_->LowerDevice);
    EXPECT_EQ(CameraDeviceType.CamSensorVendor, 1u);
    EXPECT_EQ(CameraDeviceType.CamMajorType, 2u);
    EXPECT_EQ(CameraDeviceType.CamSubType, 9u) << "missing: unchanged";
    EXPECT_EQ(CameraDeviceType.CamAudioSupport, 1u);
    // Unlike the other fields, SnapshotPos does not keep its old content when its value is
    // missing.
    EXPECT_EQ(CameraDeviceType.SnapshotPos, 1u) << "absent SnapshotPos is mode 1";
    SetDeviceDword("", "SnapshotPos", 2);
    ReadDeviceTypeInfo(ctx_->LowerDevice);
    EXPECT_EQ(CameraDeviceType.SnapshotPos, 2u);

    platform::registry::SetDeviceKey(ctx_->LowerDevice, u"");
    // 0 differs from the default 1, so this also shows that the default is not applied when the
    // key itself cannot be opened.
    CameraDeviceType.SnapshotPos = 0;
    ReadDeviceTypeInfo(ctx_->LowerDevice);
    EXPECT_EQ(CameraDeviceType.SnapshotPos, 0u) << "no driver key: nothing changes";
    platform::registry::SetDeviceKey(ctx_->LowerDevice, kDriverKey);
}

TEST_F(DeviceInfoTest, BusSpeedAndFirmwareProbes)
{
    struct Case {
        std::optional<uint8_t> reg8140;  // nullopt: the read fails
        ULONG speed;
    };
    // Register 0x8140 with 0x40 gives full speed and with 0x04 high speed. A failed read must
    // still store a speed, both in the global and in the registry.
    for (Case c : {Case{0x40, BUS_SPEED_FULL}, Case{0x04, BUS_SPEED_HIGH}, Case{std::nullopt, 2}}) {
        bench_.model.SetFault(nullptr);
        if (c.reg8140) {
            bench_.model.SetAsic(0x8140, *c.reg8140);
        } else {
            bench_.model.SetFault(
                [](const usbsim::SetupPacket& s) -> std::optional<usbsim::TransferOutcome> {
                    if (s.wValue == 0x14)
                        return usbsim::TransferOutcome{usbsim::kUsbdStallPid, 0, false};
                    return std::nullopt;
                });
        }
        EXPECT_EQ(ProbeBusSpeed(ctx_), c.speed);
        EXPECT_EQ(CameraDeviceType.BusSpeed, c.speed);
        EXPECT_EQ(DeviceValue("", "BusSpeed")->data,
                  (std::vector<uint8_t>{uint8_t(c.speed), 0, 0, 0}));
        // Relevant for the third case only, where the stall of register reads is still in force.
        EXPECT_FALSE(FirmwarePresent(ctx_) && !c.reg8140) << "a failed read counts as absent";
    }
    bench_.model.SetFault(nullptr);
    // Only bit 0x10 counts: 0x10 has it alone, and 0xEF has all the others without it.
    bench_.model.SetAsic(0x8170, 0x10);
    EXPECT_TRUE(FirmwarePresent(ctx_));
    bench_.model.SetAsic(0x8170, 0xEF);
    EXPECT_FALSE(FirmwarePresent(ctx_));
}

TEST_F(DeviceInfoTest, CodeImageGoesInChunksOfAThousandThenTheStart)
{
    struct Case {
        ULONG size;
        std::vector<std::pair<uint16_t, uint16_t>> chunks;  // offset, length
    };
    // 2000 is a multiple of the chunk size and must not produce an empty third chunk.
    const Case cases[] = {
        {2500, {{0, 1000}, {1000, 1000}, {2000, 500}}},
        {2000, {{0, 1000}, {1000, 1000}}},
        {1, {{0, 1}}},
        {65536, {}},  // filled below
    };
    AcceptFirmwareRequests();
    for (Case c : cases) {
        if (c.size == 65536) {
            // 65536 = 65 * 1000 + 536 makes 66 chunks, the last at offset 65000. The offsets
            // therefore still fit the 16 bits of wIndex.
            for (ULONG off = 0; off < 65536; off += 1000)
                c.chunks.push_back({uint16_t(off), uint16_t(std::min<ULONG>(1000, 65536 - off))});
        }
        std::vector<UCHAR> image(c.size);
        // The pattern repeats after 256 bytes, which does not divide 1000, so neighbouring chunks
        // start with different bytes and a chunk taken from the wrong place would show.
        for (size_t i = 0; i < image.size(); ++i) image[i] = UCHAR(i * 13);
        SettingFiles files = {};
        // The structure only points into image, which must live until the download returns.
        files.CodeImage = image.data();
        files.CodeSize = c.size;
        bench_.model.ClearLog();
        EXPECT_EQ(DownloadCodeImage(ctx_, &files), STATUS_SUCCESS) << c.size;
        const auto log = bench_.model.Log();
        // One more than the chunks, for the start request, which has to come last.
        ASSERT_EQ(log.size(), c.chunks.size() + 1) << c.size;
        std::vector<UCHAR> sent;
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            EXPECT_EQ(log[i].wValue, 0x15);
            EXPECT_EQ(log[i].wIndex, c.chunks[i].first) << c.size << " chunk " << i;
            EXPECT_EQ(log[i].data.size(), c.chunks[i].second) << c.size << " chunk " << i;
            sent.insert(sent.end(), log[i].data.begin(), log[i].data.end());
        }
        EXPECT_EQ(sent, image);
        EXPECT_EQ(log.back().wValue, 0x10);
        EXPECT_EQ(log.back().wIndex, 0);
        EXPECT_EQ(log.back().data, std::vector<uint8_t>{0});
    }

    // Without an image the call succeeds and sends nothing, not even the start request.
    SettingFiles none = {};
    bench_.model.ClearLog();
    EXPECT_EQ(DownloadCodeImage(ctx_, &none), STATUS_SUCCESS);
    EXPECT_TRUE(bench_.model.Log().empty());

    // A failed chunk ends the download without the start request.
    AcceptFirmwareRequests(1000);
    // 2500 bytes would be three chunks. The second, at offset 1000, fails, so the log ends with
    // two requests: the third chunk is not sent either.
    std::vector<UCHAR> image(2500, 0x5A);
    SettingFiles files = {};
    files.CodeImage = image.data();
    files.CodeSize = 2500;
    bench_.model.ClearLog();
    EXPECT_FALSE(NT_SUCCESS(DownloadCodeImage(ctx_, &files)));
    EXPECT_EQ(bench_.model.Log().size(), 2u);
    EXPECT_TRUE(Requests(0x10).empty());
}

TEST_F(DeviceInfoTest, PublishedStatusAndVersionValues)
{
    // Called while the product key does not exist. Both calls must pass without creating it.
    SetDeviceStatus(1);
    PublishVersionValues();
    EXPECT_FALSE(platform::registry::KeyExists(u"\\REGISTRY\\MACHINE\\SOFTWARE\\DidOda\\V7300"))
        << "the product key is never created";

    LoadReg("[HKEY_LOCAL_MACHINE\\SOFTWARE\\DidOda\\V7300]\r\n");
    // A missing value comes back as the single byte 0xFF, so a comparison fails with a readable
    // message and nothing empty is dereferenced.
    const auto product = [](const char16_t* name) {
        auto v = platform::registry::QueryValue(PRODUCT_KEY_PATH, name);
        return v ? v->data : std::vector<uint8_t>{0xFF};
    };
    SetDeviceStatus(1);
    EXPECT_EQ(product(u"DeviceStatus"), (std::vector<uint8_t>{1, 0, 0, 0}));
    // Written a second time to show that an existing value is replaced.
    SetDeviceStatus(0);
    EXPECT_EQ(product(u"DeviceStatus"), (std::vector<uint8_t>{0, 0, 0, 0}));
    PublishStreamInfoValues(TRUE);
    EXPECT_EQ(product(u"ConditionFlg"), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(product(u"UsbVersion"), (std::vector<uint8_t>{2, 0, 0, 0}));
    PublishStreamInfoValues(FALSE);
    EXPECT_EQ(product(u"UsbVersion"), (std::vector<uint8_t>{1, 0, 0, 0}));
    PublishVersionValues();
    // The two versions share their first three bytes but differ in length: four bytes for the
    // firmware, five for the driver.
    EXPECT_EQ(product(u"FirmwareVersion"), (std::vector<uint8_t>{0x01, 0x2E, 0x00, 0x00}));
    EXPECT_EQ(product(u"DriverVersion"), (std::vector<uint8_t>{0x01, 0x2E, 0x00, 0x03, 0x61}));
}

}  // namespace
}  // namespace configtest
