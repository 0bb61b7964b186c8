// Raw frames into pictures through the real image library (raw path, register
// writes through the request path to a register-file device): the size table,
// picture counting, what the library is handed (seen through its tracing
// hook), the Setting18 picture-buffer path, and the still picture property
// with its wait, time-out and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "driver/minidriver/minidriver.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/runtime.h"
#include "tests/driver/classlayer/registerfiledevice.h"

namespace lumacap::test {
namespace {

// Bytes of a raw-path frame as the framing stores it: the 4-byte header of its
// first packet, then the 2-byte frame header and the 640 x 480 samples.
constexpr ULONG kRawFrameBytes = 4 + 2 + 640 * 480;

// What the library was handed, per ImgLibProcessFrame.
struct ProcessCall {
    // The pointers are kept to compare addresses. The buffers behind them are reused by later
    // frames, so their contents do not belong to the recorded call.
    const UCHAR* raw;
    LONG rawLength;
    const ControlDescription* procAmp;
    const ControlDescription* cameraControl;
    const ControlDescription* custom;
    const UCHAR* picture;
    ULONG pictureBytes;
    LONG result;
};

// The library passes back the pointer given when the hook was set, here the fixture's calls_
// vector.
void RecordCall(PVOID hookContext, const ImgLibTraceEvent* event)
{
    // Taking just the return phase of the frame call gives one entry per frame, with its result
    // already known.
    if (event->Call != ImgLibTraceProcessFrame || event->Phase != ImgLibTraceReturn) return;
    static_cast<std::vector<ProcessCall>*>(hookContext)
        ->push_back({event->Raw, event->RawLength, event->ProcAmp, event->CameraControl,
                     event->Custom, event->Picture, event->PictureBytes, event->Result});
}

class RawFrameTest : public ::testing::Test {
protected:
    // Builds by hand the parts of the context that the frame path uses. The order counts: the
    // handle is created on the prepared device, the buffer sizes are asked with that handle, and
    // the still buffer is allocated with the size that came back.
    RawFrameTest() : bench_(sizeof(MinidriverContext))
    {
        ImgLibSetTraceHook(&RecordCall, &calls_);
        ctx_ = bench_.extension.Minidriver();
        ImageLibraryDevice* device = PrepareImageLibraryDevice(ctx_);
        ImgLibCreate(device, &ctx_->Library.Handle);
        ImgLibGetBufferSizes(device, &ctx_->Library.Handle, &ctx_->Library.RawFrameBufferSize,
                             &ctx_->Library.ImageBufferSize);
        ctx_->PictureBuffer = static_cast<PUCHAR>(
            ExAllocatePoolWithTag(NonPagedPool, PICTURE_BUFFER_SIZE, LUMACAP_POOL_TAG));
        ctx_->StillBuffer = static_cast<PUCHAR>(
            ExAllocatePoolWithTag(NonPagedPool, ctx_->Library.ImageBufferSize, LUMACAP_POOL_TAG));
        // A notification event stays signalled until it is reset; it starts unsignalled so that
        // the first wait really waits.
        KeInitializeEvent(&ctx_->StillReady, NotificationEvent, FALSE);
        raw_.assign(IMGLIB_RAW_BUFFER_SIZE, 0);
        out_.assign(IMGLIB_IMAGE_BUFFER_SIZE, 0);
    }
    // Both buffers are freed before the check for outstanding pool blocks, which would otherwise
    // report them. The null tests matter because one test frees the still buffer itself and clears
    // the pointer.
    ~RawFrameTest() override
    {
        ImgLibDestroy(&ctx_->Library.Device, &ctx_->Library.Handle);
        if (ctx_->PictureBuffer != nullptr)
            ExFreePoolWithTag(ctx_->PictureBuffer, LUMACAP_POOL_TAG);
        if (ctx_->StillBuffer != nullptr) ExFreePoolWithTag(ctx_->StillBuffer, LUMACAP_POOL_TAG);
        // The hook holds the address of calls_, so it has to be removed before that member is
        // destroyed.
        ImgLibSetTraceHook(nullptr, nullptr);
        EXPECT_TRUE(platform::kernel::WaitForIdle());
        EXPECT_TRUE(platform::pool::Outstanding(LUMACAP_POOL_TAG).empty());
    }

    // An RGB24 640 x 480 stream on the raw path (high speed, level 100), past
    // the black pictures that follow a format change.
    void OpenRgb640()
    {
        // The format is stated twice, in the context for the driver and in the request for the
        // library. The two have to agree, since the driver works out the picture size from its own
        // fields.
        ctx_->FormatId = FormatIdRgb24HighSpeed;
        ctx_->ResolutionIndex = 0;
        ctx_->FrameWidth = 640;
        ctx_->FrameHeight = 480;
        const LibraryFormatRequest request = {.BusSpeed = 2,
                                              .OutputFormat = IMGLIB_FORMAT_RGB24,
                                              .Width = 640,
                                              .Height = 480,
                                              .FrameRate = 30,
                                              .PacketSize = 3072,
                                              .BandwidthLevel = 100};
        ASSERT_EQ(ImgLibSetFormat(&ctx_->Library.Device, &ctx_->Library.Handle, &request), 1);
        // Seven frames use up the black pictures. The recorded calls are then dropped so that
        // tests count from zero, but PictureNumber keeps counting, so tests compare it with a
        // value read beforehand.
        for (int i = 0; i < 7; ++i) ASSERT_EQ(Process(), STATUS_SUCCESS);
        calls_.clear();
    }

    // A raw frame whose samples form a horizontal ramp offset by `seed`.
    void FillFrame(int seed)
    {
        // Bytes 4 and 5 are the frame header behind the 4-byte packet header, and the samples
        // start at 6. With seed 7, the sample at x = 30, y = 10 is 10 + 2 + 7 = 19.
        raw_[4] = 0x01;
        raw_[5] = static_cast<UCHAR>(seed);
        for (ULONG y = 0; y < 480; ++y)
            for (ULONG x = 0; x < 640; ++x)
                raw_[6 + y * 640 + x] = UCHAR((x / 3 + y / 5 + seed) & 0xFF);
    }

    // Sends one frame through the driver. The raw buffer is filled completely whatever rawBytes
    // says; rawBytes is just the length claimed, which lets a test claim too little or too much.
    // Without a buffer of its own, a caller gets out_.
    NTSTATUS Process(ULONG rawBytes = kRawFrameBytes, PVOID out = nullptr, ULONG outSize = 0)
    {
        // A new seed for each call makes successive frames differ, so a picture left over from an
        // earlier frame can be noticed.
        FillFrame(seed_++);
        if (out == nullptr) {
            out = out_.data();
            outSize = ULONG(out_.size());
        }
        // Starts at the raw length, so a later 0 or picture size shows that the driver wrote it.
        dataUsed_ = rawBytes;
        return ProcessRawVideoFrame(bench_.host.LowerDevice(), ctx_, nullptr, out, outSize,
                                    raw_.data(), ULONG(raw_.size()), 1, &dataUsed_, rawBytes, 0);
    }

    std::vector<UCHAR> StillValue() const
    {
        return std::vector<UCHAR>(StillPictureValueSize(ctx_), 0xCC);
    }

    // Runs GetStillPicture on its own thread; returns once it waits (or, so
    // that a failure cannot hang the test, once it returned).
    std::thread StartStillRequest(std::vector<UCHAR>* value, NTSTATUS* status, ULONG* actual)
    {
        // Has to be cleared before the thread starts; a true left by an earlier request would end
        // the loop below at once.
        stillDone_ = false;
        // The thread writes through the caller's pointers, so value, status and actual have to
        // outlive it, and the results are read after the join.
        std::thread t([=, this] {
            *status = GetStillPicture(ctx_, value->data(), ULONG(value->size()), actual);
            stillDone_ = true;
        });
        // Exchanging 0 for 0 changes nothing and serves as an atomic read. Once the flag is seen
        // set, the next frame finds the request pending.
        while (InterlockedCompareExchange(&ctx_->StillRequest, 0, 0) == 0 && !stillDone_)
            std::this_thread::yield();
        return t;
    }

    RegisterFileBench bench_;
    MinidriverContext* ctx_ = nullptr;
    std::vector<ProcessCall> calls_;
    std::vector<UCHAR> raw_;
    std::vector<UCHAR> out_;
    ULONG dataUsed_ = 0;
    int seed_ = 0;
    // Atomic because the request thread sets it while the test thread polls it.
    std::atomic<bool> stillDone_{false};
};

TEST(PictureSizeTable, SizesByFormatAndResolution)
{
    MinidriverContext ctx{};
    struct Case {
        LONG formatId, index, width, height;
        ULONG bytes;
    };
    // Sizes are width x height x bytes per pixel: id 19 at 640 x 480 gives 307200 x 3 = 921600, id
    // 18 takes 1.5 bytes and gives 460800, and id 20 at 352 x 288 takes 2 and gives 202752. Index
    // 10 reads the size from the context, so 1000 x 500 x 2 = 1000000; the lower indexes work with
    // 0 x 0 there. Unknown ids, indexes outside the table and negative sizes give 0.
    for (const Case& c :
         {Case{19, 0, 0, 0, 921600}, Case{18, 0, 0, 0, 460800}, Case{20, 1, 0, 0, 202752},
          Case{28, 3, 0, 0, 76032}, Case{27, 8, 0, 0, 1966080}, Case{29, 9, 0, 0, 2048000},
          Case{27, 9, 0, 0, 0},  // 1280 x 800 exists only packed 4:2:2
          Case{29, 10, 1000, 500, 1000000}, Case{18, 10, 100, 10, 1500},
          Case{19, 10, 100, 10, 3000}, Case{18, 5, 0, 0, 0},  // full speed has no 1024 x 768
          Case{20, 8, 0, 0, 0}, Case{30, 0, 0, 0, 0}, Case{31, 2, 0, 0, 0}, Case{21, 0, 0, 0, 0},
          Case{29, 11, 0, 0, 0}, Case{29, -1, 0, 0, 0}, Case{29, 10, -8, 8, 0}}) {
        ctx.FrameWidth = c.width;
        ctx.FrameHeight = c.height;
        EXPECT_EQ(PictureSize(&ctx, c.formatId, c.index), c.bytes)
            << c.formatId << " at " << c.index;
    }
    EXPECT_EQ(ResolutionIndexFromSize(1280, 1024), 8);
    EXPECT_EQ(ResolutionIndexFromSize(160, 120), 4);
    // The lookup by size is not the exact reverse of the size table: index 9 stands for 1280 x 800
    // above, yet that size maps to no index of its own here.
    EXPECT_EQ(ResolutionIndexFromSize(1280, 800), RESOLUTION_INDEX_OTHER);
    EXPECT_EQ(ResolutionIndexFromSize(640, 481), RESOLUTION_INDEX_OTHER);
    EXPECT_EQ(LibraryFormatCode(28), IMGLIB_FORMAT_RGB24);
    EXPECT_EQ(LibraryFormatCode(18), IMGLIB_FORMAT_I420);
    EXPECT_EQ(LibraryFormatCode(29), IMGLIB_FORMAT_YUY2);
    // 10,000,000 / 333333 is a little over 30 and is cut to 30. An interval of 0 gives a rate of 0
    // and no division by zero.
    EXPECT_EQ(FrameRateFromInterval(333333), 30);
    EXPECT_EQ(FrameRateFromInterval(666666), 15);
    EXPECT_EQ(FrameRateFromInterval(0), 0);
}

TEST_F(RawFrameTest, PictureOrDropEachCountedAndTheLibraryGetsTheFrameWithoutItsHeader)
{
    OpenRgb640();
    const ULONGLONG before = ctx_->PictureNumber;

    ASSERT_EQ(Process(), STATUS_SUCCESS);
    EXPECT_EQ(dataUsed_, 921600u);
    ASSERT_EQ(calls_.size(), 1u);
    // The 4-byte packet header is skipped but the 2-byte frame header is passed on, so the length
    // is 307206 - 4 = 307202.
    EXPECT_EQ(calls_[0].raw, raw_.data() + 4);
    EXPECT_EQ(calls_[0].rawLength, LONG(kRawFrameBytes - 4));
    // The library is given the context's own control arrays, not copies.
    EXPECT_EQ(calls_[0].procAmp, ctx_->ProcAmpControls);
    EXPECT_EQ(calls_[0].cameraControl, ctx_->CameraControls);
    EXPECT_EQ(calls_[0].custom, ctx_->CustomControls);
    EXPECT_EQ(calls_[0].picture, out_.data());
    EXPECT_EQ(calls_[0].pictureBytes, 921600u);

    // One sample short: the library rejects it.
    EXPECT_EQ(Process(kRawFrameBytes - 1), STATUS_CANCELLED);
    EXPECT_EQ(dataUsed_, 0u);
    ASSERT_EQ(calls_.size(), 2u);
    EXPECT_EQ(calls_[1].result, 0);
    // The rejected frame counts as well: one picture and one drop make two.
    EXPECT_EQ(ctx_->PictureNumber, before + 2);
}

TEST_F(RawFrameTest, FramesThatCannotBeProcessedSafelyAreDroppedBeforeTheLibrary)
{
    OpenRgb640();
    // 640 x 480 x 1.5 bytes, half of what the RGB24 stream needs. The fill value shows whether
    // anything was written.
    std::vector<UCHAR> small(460800, 0x5A);
    struct Case {
        const char* what;
        std::function<NTSTATUS()> run;
    };
    // Three bytes are fewer than the packet header alone, and the last case claims one byte more
    // than the raw buffer holds.
    const Case cases[] = {
        // A client buffer sized for another format (I420) would be overrun.
        {"buffer too small",
         [&] { return Process(kRawFrameBytes, small.data(), ULONG(small.size())); }},
        {"no header", [&] { return Process(3); }},
        {"more bytes than the buffer", [&] { return Process(ULONG(raw_.size()) + 1); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.run(), STATUS_CANCELLED) << c.what;
        EXPECT_EQ(dataUsed_, 0u) << c.what;
    }
    // These drops differ from a frame one sample short, which does reach the library and is
    // rejected there.
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(std::count(small.begin(), small.end(), 0x5A), ptrdiff_t(small.size()));

    // A reserved format id has no size: nothing reported.
    ctx_->FormatId = FormatIdReserved6;
    EXPECT_EQ(Process(), STATUS_CANCELLED);
    EXPECT_TRUE(calls_.empty());

    // The dropped-bulk-frame notice carries nothing.
    EXPECT_EQ(
        ProcessRawVideoFrame(nullptr, ctx_, nullptr, nullptr, 0, nullptr, 0, 0, nullptr, 0, 0),
        STATUS_SUCCESS);
}

TEST_F(RawFrameTest, Setting18KeepsThePictureInPictureBufferAndTheStillComesFromThere)
{
    platform::clock::ScopedSpeed realTime(1.0);  // the 5 s wait outlasts the frame
    OpenRgb640();
    ctx_->CustomControls[18].Enable = 1;
    // Without a running capture the still request would be answered at once and not wait for the
    // frame.
    ctx_->CaptureRunning = 1;
    // Filled after the stream is opened, because the opening frames write their pictures into
    // out_.
    std::fill(out_.begin(), out_.end(), UCHAR(0xAB));

    std::vector<UCHAR> value = StillValue();
    NTSTATUS status = STATUS_PENDING;
    ULONG actual = 0;
    // The request has to be pending before the frame is processed, since the frame is what
    // completes it.
    std::thread waiter = StartStillRequest(&value, &status, &actual);
    ASSERT_EQ(Process(), STATUS_SUCCESS);
    waiter.join();

    // The full picture size is reported even though the client's buffer was not written.
    EXPECT_EQ(dataUsed_, 921600u);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].picture, ctx_->PictureBuffer);
    EXPECT_EQ(std::count(out_.begin(), out_.end(), 0xAB), ptrdiff_t(out_.size()))
        << "the client's buffer is not written";

    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(value[STILL_VALUE_STATUS], StillPictureCopied);
    LONG length = 0;
    // Copied bytewise because the field lies in a byte vector and need not be aligned for a LONG.
    std::memcpy(&length, &value[STILL_VALUE_LENGTH], 4);
    ASSERT_EQ(length, 921600);
    EXPECT_EQ(std::memcmp(&value[STILL_VALUE_PICTURE], ctx_->PictureBuffer, 921600), 0)
        << "the still is the picture the library wrote";
}

TEST_F(RawFrameTest, StillPictureOfTheNextFrameWithItsRecord)
{
    platform::clock::ScopedSpeed realTime(1.0);  // the 5 s wait outlasts the frame
    OpenRgb640();
    ctx_->CaptureRunning = 1;
    ctx_->CustomControls[3].Enable = 1;
    ctx_->CustomControls[3].CurVal = 2;

    std::vector<UCHAR> value = StillValue();
    NTSTATUS status = STATUS_PENDING;
    ULONG actual = 0;
    std::thread waiter = StartStillRequest(&value, &status, &actual);
    ASSERT_EQ(Process(), STATUS_SUCCESS);
    waiter.join();

    ASSERT_EQ(status, STATUS_SUCCESS);
    // The answer has the full value size whatever the picture takes; its real length, 921600, is
    // in the record.
    EXPECT_EQ(actual, IMGLIB_IMAGE_BUFFER_SIZE + 40u);
    EXPECT_EQ(value[STILL_VALUE_STATUS], StillPictureCopied);
    EXPECT_EQ(value[STILL_VALUE_IMAGE_TYPE], 0);
    EXPECT_EQ(value[STILL_VALUE_RESOLUTION], 102);
    LONG height = 0, width = 0, length = 0;
    std::memcpy(&height, &value[STILL_VALUE_HEIGHT], 4);
    std::memcpy(&width, &value[STILL_VALUE_WIDTH], 4);
    std::memcpy(&length, &value[STILL_VALUE_LENGTH], 4);
    EXPECT_EQ(height, 480);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(length, 921600);
    EXPECT_EQ(std::memcmp(&value[STILL_VALUE_PICTURE], out_.data(), 921600), 0);
    // Both flags are back at 0, so a later frame copies nothing and a later request is not turned
    // away as busy.
    EXPECT_EQ(ctx_->StillRequest, 0);
    EXPECT_EQ(ctx_->StillBusy, 0);

    // The next frame is not copied again.
    std::memset(ctx_->StillBuffer, 0, 16);
    ASSERT_EQ(Process(), STATUS_SUCCESS);
    // The bytes zeroed above would have been overwritten by a new copy.
    EXPECT_EQ(ctx_->StillBuffer[0], 0);
}

TEST_F(RawFrameTest, StillPictureTimesOutAndRefusesWhatItCannotServe)
{
    platform::clock::ScopedSpeed fast(2000.0);  // the 5 s wait takes 2.5 ms
    // No stream is opened here: the time-out and the refusals need no picture.
    std::vector<UCHAR> value = StillValue();
    ULONG actual = 0;

    // Not running.
    EXPECT_EQ(GetStillPicture(ctx_, value.data(), ULONG(value.size()), &actual), STATUS_SUCCESS);
    // A refusal is reported in the status byte of the value while the call itself succeeds. The
    // time-out below also returns its own status.
    EXPECT_EQ(value[STILL_VALUE_STATUS], StillPictureNotRunning);
    EXPECT_EQ(actual, IMGLIB_IMAGE_BUFFER_SIZE + 40u);

    // No frame within 5 s; a second request meanwhile is refused at once.
    // The clock stands still until the second request was answered, so the
    // first cannot time out before it is seen waiting.
    ctx_->CaptureRunning = 1;
    platform::clock::Freeze();
    // Read while the clock stands still, so the first request's wait cannot begin before this
    // moment.
    const platform::clock::Ticks started = platform::clock::Now();
    NTSTATUS status = STATUS_PENDING;
    std::vector<UCHAR> second = StillValue();
    std::thread waiter = StartStillRequest(&value, &status, &actual);
    EXPECT_EQ(GetStillPicture(ctx_, second.data(), ULONG(second.size()), &actual), STATUS_SUCCESS);
    EXPECT_EQ(second[STILL_VALUE_STATUS], StillPictureBusy);
    // Has to come before the join: with the clock stopped the 5 s would not pass and the waiting
    // thread would not end.
    platform::clock::Resume();
    waiter.join();
    EXPECT_EQ(status, STATUS_TIMEOUT);
    EXPECT_EQ(value[STILL_VALUE_STATUS], StillPictureTimedOut);
    // Measured on the emulated clock, where the full 5000 ms pass although little real time does.
    EXPECT_GE(platform::clock::Now() - started, 5000 * platform::clock::kTicksPerMillisecond);
    // The time-out path has to clear both flags too, or the next request would be answered as
    // busy.
    EXPECT_EQ(ctx_->StillRequest, 0);
    EXPECT_EQ(ctx_->StillBusy, 0);

    // No still buffer.
    ExFreePoolWithTag(ctx_->StillBuffer, LUMACAP_POOL_TAG);
    // Cleared so that the driver sees the buffer as missing and the destructor does not free it
    // again. Capture is still marked as running, so the missing buffer is the reason for the
    // refusal.
    ctx_->StillBuffer = nullptr;
    EXPECT_EQ(GetStillPicture(ctx_, value.data(), ULONG(value.size()), &actual), STATUS_SUCCESS);
    EXPECT_EQ(value[STILL_VALUE_STATUS], StillPictureNoBuffer);
    // This early way out gives up the busy mark as well.
    EXPECT_EQ(ctx_->StillBusy, 0);
}

}  // namespace
}  // namespace lumacap::test
