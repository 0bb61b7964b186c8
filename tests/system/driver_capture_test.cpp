// The capture callbacks of the real driver on a started device, called
// directly where the edge needs it and through the capture client where it
// does not: the alternate-setting search and its failures, the request the
// image library gets at capture start (the packet size of the setting really
// selected, the bandwidth level from the compression step, the path that
// follows from them), a frame interval of 0, a second start that needs no
// second bring-up, and the frame-rate bookkeeping at capture stop.
#include <cstring>

#include "driver/config/registry.h"
#include "tests/system/driver_stack.h"

namespace drivertest {
namespace {

// Fails every select-interface request for the alternate settings in `failing`.
usbsim::HostController::SubmitFilter FailSettings(std::vector<UCHAR> failing)
{
    return [failing](const URB& urb) -> std::optional<USBD_STATUS> {
        if (urb.UrbHeader.Function != URB_FUNCTION_SELECT_INTERFACE) return std::nullopt;
        const UCHAR alternate = urb.UrbSelectInterface.Interface.AlternateSetting;
        for (UCHAR f : failing)
            if (f == alternate) return USBD_STATUS_STALL_PID;
        return std::nullopt;
    };
}

class DriverCapture : public ::testing::Test {
protected:
    DriverCapture() : stack_(CameraAt(BusSpeed::High)) { ctx_ = stack_.Context(); }

    KS_DATAFORMAT_VIDEOINFOHEADER OpenFormat(LONGLONG interval)
    {
        KS_DATAFORMAT_VIDEOINFOHEADER format{};
        format.DataFormat.FormatSize = sizeof(format);
        format.VideoInfoHeader.AvgTimePerFrame = interval;
        return format;
    }

    // ASIC register writes of `value` to `reg` seen by the camera so far.
    size_t Writes(USHORT reg, UCHAR value) const
    {
        size_t n = 0;
        for (const emulator::TraceEntry& e : stack_.camera.Trace())
            if (e.kind == emulator::TraceEntry::Kind::Vendor &&
                e.setup.wValue == emulator::kCmdAsicWrite && e.setup.wIndex == reg &&
                e.data.size() == 1 && e.data[0] == value)
                ++n;
        return n;
    }

    VerifierWatch watch_;
    platform::clock::ScopedSpeed fast_{kStreamingSpeed};
    Installation installation_;
    LibraryRecorder recorder_;
    DriverStack stack_;
    MinidriverContext* ctx_ = nullptr;
};

TEST_F(DriverCapture, BandwidthTakesTheFirstSettingThatCanBeSelected)
{
    ASSERT_TRUE(stack_.started);
    KS_DATAFORMAT_VIDEOINFOHEADER format = OpenFormat(333333);
    auto* open = reinterpret_cast<PKSDATAFORMAT>(&format);
    ULONG raw = 0;

    stack_.device->Port().SetSubmitFilter(FailSettings({1, 2}));
    EXPECT_EQ(AllocateBandwidth(nullptr, ctx_, &raw, open, 0), STATUS_SUCCESS);
    EXPECT_EQ(raw, 480000u);
    EXPECT_EQ(stack_.camera.AlternateSetting(), 3);
    EXPECT_EQ(ctx_->SavedInterface->AlternateSetting, 3);
    EXPECT_EQ(ctx_->AvgTimePerFrame, 333333);
    EXPECT_EQ(FreeBandwidth(nullptr, ctx_, 0), STATUS_SUCCESS);
    EXPECT_EQ(stack_.camera.AlternateSetting(), 0);

    stack_.device->Port().SetSubmitFilter(FailSettings({1, 2, 3}));
    EXPECT_EQ(AllocateBandwidth(nullptr, ctx_, &raw, open, 0), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(raw, 0u);
    EXPECT_EQ(stack_.camera.AlternateSetting(), 0);
    stack_.device->Port().SetSubmitFilter(nullptr);

    // The still stream takes no bandwidth of its own; with AllotBandWidth 1
    // neither stream selects or releases anything here.
    stack_.camera.ClearTrace();
    EXPECT_EQ(AllocateBandwidth(nullptr, ctx_, &raw, open, 1), STATUS_SUCCESS);
    EXPECT_EQ(raw, 480000u);
    ctx_->AllotBandWidth = 1;
    EXPECT_EQ(AllocateBandwidth(nullptr, ctx_, &raw, open, 0), STATUS_SUCCESS);
    EXPECT_EQ(raw, 480000u);
    EXPECT_EQ(FreeBandwidth(nullptr, ctx_, 0), STATUS_SUCCESS);
    EXPECT_EQ(StartCapture(nullptr, ctx_, 0), STATUS_SUCCESS);
    for (const emulator::TraceEntry& e : stack_.camera.Trace())
        EXPECT_NE(e.kind, emulator::TraceEntry::Kind::SetInterface);
    ctx_->AllotBandWidth = 0;
}

TEST_F(DriverCapture, LibraryGetsTheSelectedPacketSizeAndTheLevelOfTheCompressionStep)
{
    ASSERT_TRUE(stack_.started);
    KS_DATAFORMAT_VIDEOINFOHEADER format = OpenFormat(666666);
    ULONG raw = 0;
    ASSERT_EQ(AllocateBandwidth(nullptr, ctx_, &raw, reinterpret_cast<PKSDATAFORMAT>(&format), 0),
              STATUS_SUCCESS);
    ctx_->FormatId = FormatIdRgb24HighSpeed;
    ctx_->ResolutionIndex = 8;
    ctx_->FrameWidth = 1280;
    ctx_->FrameHeight = 1024;

    // Setting 1 cannot be had: the library must hear of setting 2's packets.
    stack_.device->Port().SetSubmitFilter(FailSettings({1}));
    ASSERT_EQ(StartCapture(nullptr, ctx_, 0), STATUS_SUCCESS);
    stack_.device->Port().SetSubmitFilter(nullptr);
    ASSERT_EQ(stack_.camera.AlternateSetting(), 2);
    std::vector<LibraryFormatRequest> formats = recorder_.Formats();
    ASSERT_FALSE(formats.empty());
    const LibraryFormatRequest& r = formats.back();
    EXPECT_EQ(r.BusSpeed, 2);
    EXPECT_EQ(r.OutputFormat, IMGLIB_FORMAT_RGB24);
    EXPECT_EQ(r.Width, 1280);
    EXPECT_EQ(r.Height, 1024);
    EXPECT_EQ(r.FrameRate, 15);
    EXPECT_EQ(r.PacketSize, LONG(emulator::VideoPacketSize(BusSpeed::High, 2)));
    EXPECT_EQ(r.BandwidthLevel, 100);
    EXPECT_EQ(ctx_->Library.Handle->Context->Path, IMGLIB_PATH_RAW);
    EXPECT_EQ(StopCapture(nullptr, ctx_, 0), STATUS_SUCCESS);
    EXPECT_EQ(stack_.camera.AlternateSetting(), 0);

    // No setting at all: packet size 0 and the failure reported.
    stack_.device->Port().SetSubmitFilter(FailSettings({1, 2, 3}));
    EXPECT_EQ(StartCapture(nullptr, ctx_, 0), STATUS_INSUFFICIENT_RESOURCES);
    stack_.device->Port().SetSubmitFilter(nullptr);
    EXPECT_EQ(recorder_.Formats().back().PacketSize, 0);
    EXPECT_EQ(StopCapture(nullptr, ctx_, 0), STATUS_SUCCESS);

    // A lower quality step at high speed: level 80, compressed path.
    ASSERT_EQ(stack_.device->SetQuality(8000).status, STATUS_SUCCESS);
    ASSERT_EQ(StartCapture(nullptr, ctx_, 0), STATUS_SUCCESS);
    EXPECT_EQ(recorder_.Formats().back().BandwidthLevel, 80);
    EXPECT_EQ(ctx_->Library.Handle->Context->Path, IMGLIB_PATH_COMPRESSED);
    EXPECT_EQ(StopCapture(nullptr, ctx_, 0), STATUS_SUCCESS);

    // Other streams have nothing to start or stop.
    stack_.camera.ClearTrace();
    const size_t before = recorder_.Formats().size();
    EXPECT_EQ(StartCapture(nullptr, ctx_, 1), STATUS_SUCCESS);
    EXPECT_EQ(StopCapture(nullptr, ctx_, 1), STATUS_SUCCESS);
    EXPECT_EQ(recorder_.Formats().size(), before);
    EXPECT_TRUE(stack_.camera.Trace().empty());
}

TEST_F(DriverCapture, SecondStartNeedsNoSecondBringUpAndAZeroIntervalDividesNothing)
{
    ASSERT_TRUE(stack_.started);
    KS_DATAFORMAT_VIDEOINFOHEADER format = OpenFormat(0);
    ULONG raw = 0;
    ASSERT_EQ(AllocateBandwidth(nullptr, ctx_, &raw, reinterpret_cast<PKSDATAFORMAT>(&format), 0),
              STATUS_SUCCESS);
    EXPECT_EQ(ctx_->AvgTimePerFrame, 0);
    ctx_->FormatId = FormatIdI420HighSpeed;
    ctx_->ResolutionIndex = 2;

    // The device as after a power-down: the first start brings it up (the
    // library's device initialisation writes 0x04 to 0xFFF), the second not.
    InterlockedExchange(&ctx_->DspReady, 0);
    stack_.camera.ClearTrace();
    ASSERT_EQ(StartCapture(nullptr, ctx_, 0), STATUS_SUCCESS);
    EXPECT_EQ(Writes(0xFFF, 0x04), 1u);
    EXPECT_EQ(ctx_->DspReady, 1);
    ASSERT_EQ(StartCapture(nullptr, ctx_, 0), STATUS_SUCCESS);
    EXPECT_EQ(Writes(0xFFF, 0x04), 1u);
    // No rate named: the library runs its default.
    EXPECT_EQ(recorder_.Formats().back().FrameRate, 0);
    EXPECT_EQ(ctx_->Library.Handle->Context->RequestedRate, 30);

    // Stopping with no rate leaves every selection as it was.
    FrameRateDescription before[FRAME_RATE_ENTRIES];
    std::memcpy(before, HighSpeedFrameRates, sizeof(before));
    EXPECT_EQ(StopCapture(nullptr, ctx_, 0), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(before, HighSpeedFrameRates, sizeof(before)), 0);
}

TEST_F(DriverCapture, StopAtFifteenMakesFifteenTheCurrentRateOfEverySizeOfferingIt)
{
    ASSERT_TRUE(stack_.started);
    const host::DataRange* range = stack_.Range("I420", 640, 480);
    ASSERT_NE(range, nullptr);
    ASSERT_EQ(stack_.Run(*range, 666666), STATUS_SUCCESS);
    ASSERT_FALSE(stack_.Take(2).empty());
    stack_.Close();

    for (const FrameRateDescription& d : HighSpeedFrameRates) {
        if (d.DimenX == 0 || d.DimenY == 0 || d.RateCount == 0) continue;
        bool offers = false;
        for (ULONG k = 0; k < d.RateCount; ++k) offers |= d.Rates[k] == 15;
        if (offers) {
            EXPECT_EQ(d.Rates[d.RateIndex], 15) << d.DimenX << "x" << d.DimenY;
        }
    }
    ASSERT_EQ(stack_.device->RefreshStreamInfo(), STATUS_SUCCESS);
    for (const host::DataRange* r : stack_.Ranges()) {
        EXPECT_EQ(r->Video()->VideoInfoHeader.AvgTimePerFrame, 666666)
            << r->Subtype() << " " << r->Video()->VideoInfoHeader.bmiHeader.biWidth;
    }
}

}  // namespace
}  // namespace drivertest
