// The device request handler's parts that need no stream class device: the
// data ranges built from the format descriptions, their frame intervals, the
// format match, the data intersection and the capture stream's control hook.
#include "tests/driver/minidriver/devicerequests_fixture.h"

namespace lumacap::test {
namespace {

// Checks how format descriptions become published data ranges and how a client's format is then
// judged against them. The fixture allocates the context's format tables and puts a known 320 x
// 240 rate list into a global table. A test loads the library's own formats or fills the tables by
// hand, then calls BuildDataRanges. Find picks a published range, and FormatFrom turns it into the
// format that goes to MatchFormat or the control hook, while GetDataIntersection gets an edited
// copy of the range itself. The ranges have to be built before these lookups, and the global rate
// entry is put back at the end.
class DeviceRequestsTest : public CameraRequestTest {
protected:
    DeviceRequestsTest()
    {
        AllocateFormatTables(ctx_);
        savedRates_ = HighSpeedFrameRates[0];
        // RateIndex counts from 0, so 1 selects 15 fps. The ends of the list matter as well: 30
        // and 5 fps are the limits the intersection test is clamped to.
        HighSpeedFrameRates[0] = {
            .DimenX = 320, .DimenY = 240, .RateCount = 3, .RateIndex = 1, .Rates = {30, 15, 5}};
    }
    ~DeviceRequestsTest() override
    {
        HighSpeedFrameRates[0] = savedRates_;
        FreeFormatTables(ctx_);
        // Only tests that went through LoadLibraryFormats have a handle here;
        // RangeCountIsBoundedAndNeverEmpty fills the tables itself and never creates the library.
        if (ctx_->Library.Handle != nullptr)
            ImgLibDestroy(&ctx_->Library.Device, &ctx_->Library.Handle);
    }

    // The library's own format list, through the configuration load.
    void LoadLibraryFormats()
    {
        ImgLibCreate(PrepareImageLibraryDevice(ctx_), &ctx_->Library.Handle);
        // A failed ASSERT leaves only this helper, not the test that called it. The calling test
        // goes on with unloaded tables and is stopped by its own check for 15 ranges.
        ASSERT_NE(ctx_->Library.Handle, nullptr);
        LoadFormatDescriptions(ctx_);
    }

    // The index is not checked: callers keep it below DataRangeCount, or ask for range 0 after a
    // build that should have returned 1.
    const KS_DATARANGE_VIDEO* Range(ULONG i) const
    {
        return reinterpret_cast<const KS_DATARANGE_VIDEO*>(DataRangeArray()[i]);
    }

    // A format as a client opens it: the published range's video header.
    static KS_DATAFORMAT_VIDEOINFOHEADER FormatFrom(const KS_DATARANGE_VIDEO& range)
    {
        KS_DATAFORMAT_VIDEOINFOHEADER f{};
        f.DataFormat = range.DataRange;
        // The copied header still carries the size of a whole range, 296 bytes. A format is just
        // the 64-byte KSDATAFORMAT and the 88-byte video header, 152 bytes together.
        f.DataFormat.FormatSize = sizeof(f);
        f.VideoInfoHeader = range.VideoInfoHeader;
        return f;
    }

    // Returns the first published range with this subformat and exact size, or nullptr if there is
    // none.
    const KS_DATARANGE_VIDEO* Find(const GUID& sub, LONG w, LONG h) const
    {
        for (ULONG i = 0; i < DataRangeCount(); ++i) {
            const KS_DATARANGE_VIDEO* r = Range(i);
            if (IsEqualGUID(r->DataRange.SubFormat, sub) &&
                r->VideoInfoHeader.bmiHeader.biWidth == w &&
                r->VideoInfoHeader.bmiHeader.biHeight == h) {
                return r;
            }
        }
        return nullptr;
    }

    FrameRateDescription savedRates_{};
};

TEST_F(DeviceRequestsTest, LibraryFormatListPublishesFifteenRanges)
{
    LoadLibraryFormats();
    ASSERT_EQ(BuildDataRanges(ctx_), 15u);
    ASSERT_EQ(DataRangeCount(), 15u);

    const KS_DATARANGE_VIDEO* i420 = Find(MEDIASUBTYPE_I420, 176, 144);
    ASSERT_NE(i420, nullptr);
    EXPECT_EQ(i420->DataRange.FormatSize, 296u);
    // I420 takes 12 bits per pixel: 176 * 144 * 12 / 8 = 38,016 bytes.
    EXPECT_EQ(i420->DataRange.SampleSize, 38016u);
    EXPECT_EQ(i420->VideoInfoHeader.bmiHeader.biSizeImage, 38016u);
    // 38,016 bytes * 8 bits * 30 fps = 9,123,840. The minimum on the next line is the same image
    // at 1 fps, 304,128 bits.
    EXPECT_EQ(i420->ConfigCaps.MaxBitsPerSecond, 9123840);
    EXPECT_EQ(i420->ConfigCaps.MinBitsPerSecond, 1188 * 256);  // 3,686,400 / 307,200 * 144 * 176
    EXPECT_EQ(i420->VideoInfoHeader.bmiHeader.biBitCount, 12);
    EXPECT_EQ(i420->VideoInfoHeader.bmiHeader.biCompression, KsFourCC('I', '4', '2', '0'));
    EXPECT_EQ(i420->ConfigCaps.MaxOutputSize.cx, 176);
    // Intervals count units of 100 ns: 333,333 is 30 fps, and 10,000,000 is one second, or 1 fps.
    EXPECT_EQ(i420->ConfigCaps.MinFrameInterval, 333333);
    EXPECT_EQ(i420->ConfigCaps.MaxFrameInterval, 10000000);
    EXPECT_EQ(i420->VideoInfoHeader.AvgTimePerFrame, 333333) << "no rate list for this size";

    const KS_DATARANGE_VIDEO* rgb = Find(MEDIASUBTYPE_RGB24, 640, 480);
    ASSERT_NE(rgb, nullptr);
    // 640 * 480 * 3 = 921,600 bytes per image, times 30 frames gives 27,648,000.
    EXPECT_EQ(rgb->VideoInfoHeader.dwBitRate, 27648000u);
    EXPECT_EQ(rgb->DataRange.SampleSize, 921600u);

    // The 320 x 240 rate list selects 15 fps for every format of that size.
    for (const GUID* sub : {&MEDIASUBTYPE_RGB24, &MEDIASUBTYPE_I420, &MEDIASUBTYPE_YUY2}) {
        const KS_DATARANGE_VIDEO* r = Find(*sub, 320, 240);
        ASSERT_NE(r, nullptr);
        // 10,000,000 / 15 = 666,666.67, cut to a whole number.
        EXPECT_EQ(r->VideoInfoHeader.AvgTimePerFrame, 666666);
    }
}

TEST_F(DeviceRequestsTest, RangeCountIsBoundedAndNeverEmpty)
{
    // The cases share one context and rebuild the list each time, so the expected counts also show
    // that a build replaces the previous ranges instead of adding to them.
    struct Case {
        const char* name;
        ULONG formatId;
        ULONG sizes;
        UCHAR size8;  // every width and height, in units of 8 pixels
        ULONG expected;
    };
    for (const Case& c :
         {Case{"no usable entry", 7, 3, 20, 1}, Case{"sizes of 0", 1, 3, 0, 1},
          Case{"200 sizes each", 3, 200, 10, 50}, Case{"ten sizes each", 2, 10, 10, 50}}) {
        for (ULONG e = 0; e < FORMAT_TABLE_ENTRIES; ++e) {
            FormatDescription& d = ctx_->HighSpeedFormats[e];
            // Every entry gets the same contents, so no untouched entry can supply a usable format
            // and hide the fallback. With 200 sizes claimed, one entry alone would exceed the
            // expected 50.
            d.FormatID = c.formatId;
            d.FormatNum = c.sizes;
            for (ULONG& s : d.FormatSize) s = c.size8;
        }
        EXPECT_EQ(BuildDataRanges(ctx_), c.expected) << c.name;
        // A count of 1 marks the two cases with nothing usable, where the single range has to be
        // the RGB24 640 x 480 default.
        if (c.expected == 1) {
            const KS_DATARANGE_VIDEO* r = Range(0);
            EXPECT_TRUE(IsEqualGUID(r->DataRange.SubFormat, MEDIASUBTYPE_RGB24)) << c.name;
            EXPECT_EQ(r->VideoInfoHeader.bmiHeader.biWidth, 640) << c.name;
            EXPECT_EQ(r->VideoInfoHeader.bmiHeader.biHeight, 480) << c.name;
        }
    }

    // The fixture's destructor frees the tables again, so FreeFormatTables has to accept a context
    // that no longer has them.
    FreeFormatTables(ctx_);
    EXPECT_EQ(BuildDataRanges(ctx_), 0u) << "no table for the speed: no range";
}

TEST_F(DeviceRequestsTest, FormatMatchSetsTheFormatIdForTheBusSpeed)
{
    LoadLibraryFormats();
    ASSERT_EQ(BuildDataRanges(ctx_), 15u);
    const KS_DATARANGE_VIDEO* yuy2 = Find(MEDIASUBTYPE_YUY2, 320, 240);
    ASSERT_NE(yuy2, nullptr);
    KS_DATAFORMAT_VIDEOINFOHEADER format = FormatFrom(*yuy2);
    EXPECT_EQ(format.VideoInfoHeader.bmiHeader.biSizeImage, 153600u);

    ASSERT_TRUE(MatchFormat(&format.DataFormat, 0, ctx_, TRUE));
    EXPECT_EQ(ctx_->FormatId, 29);
    EXPECT_EQ(ctx_->MaxRawFrameBytes, IMGLIB_RAW_BUFFER_SIZE);
    // The same format has a different id in each speed's table: 29 at high speed, 20 here. The
    // flag stays 0 for the rest of this test, so the rejections below are judged at the lower
    // speed.
    ctx_->HighSpeed = 0;
    ASSERT_TRUE(MatchFormat(&format.DataFormat, 1, ctx_, TRUE));
    EXPECT_EQ(ctx_->FormatId, 20);

    // Cleared first, because the id left by the committed match would look the same as a wrongly
    // written one.
    ctx_->FormatId = 0;
    EXPECT_TRUE(MatchFormat(&format.DataFormat, 0, ctx_, FALSE));
    EXPECT_EQ(ctx_->FormatId, 0) << "a match without commit changes nothing";

    // Each case changes one thing in a format that is known to match, so a rejection can be traced
    // to that field or to the stream number.
    struct Case {
        const char* name;
        void (*spoil)(KS_DATAFORMAT_VIDEOINFOHEADER&);
        ULONG stream;
    };
    for (const Case& c :
         {Case{"stream 2", [](KS_DATAFORMAT_VIDEOINFOHEADER&) {}, 2},
          Case{"image size",
               [](KS_DATAFORMAT_VIDEOINFOHEADER& f) { f.VideoInfoHeader.bmiHeader.biSizeImage++; },
               0},
          Case{"width",
               [](KS_DATAFORMAT_VIDEOINFOHEADER& f) { f.VideoInfoHeader.bmiHeader.biWidth = 321; },
               0},
          Case{"subformat",
               [](KS_DATAFORMAT_VIDEOINFOHEADER& f) {
                   f.DataFormat.SubFormat = KSDATAFORMAT_TYPE_VIDEO;
               },
               0},
          Case{"no video header",
               [](KS_DATAFORMAT_VIDEOINFOHEADER& f) {
                   // The video header is still in memory, but a FormatSize of 64 says that the
                   // format ends before it.
                   f.DataFormat.FormatSize = sizeof(KSDATAFORMAT);
               },
               0}}) {
        KS_DATAFORMAT_VIDEOINFOHEADER f = format;
        c.spoil(f);
        EXPECT_FALSE(MatchFormat(&f.DataFormat, c.stream, ctx_, TRUE)) << c.name;
    }
}

TEST_F(DeviceRequestsTest, IntersectionSizesClampsAndWritesTheFormat)
{
    LoadLibraryFormats();
    ASSERT_EQ(BuildDataRanges(ctx_), 15u);
    // A copy, so that the edits below do not reach the published range. The request points at this
    // copy, and later changes to it take effect without setting up the request again.
    KS_DATARANGE_VIDEO caller = *Find(MEDIASUBTYPE_YUY2, 320, 240);
    caller.VideoInfoHeader.AvgTimePerFrame = 100;  // faster than the list allows

    STREAM_DATA_INTERSECT_INFO info{};
    info.StreamNumber = 0;
    info.DataRange = &caller.DataRange;
    ULONG actual = 0;
    // The buffer size is still 0, which makes this a size query: the answer is an overflow status
    // together with the 152 bytes needed.
    EXPECT_EQ(GetDataIntersection(ctx_, &info, &actual), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(actual, 152u);

    // Eight bytes more than the format needs, all preset to 0xEE, so a write past byte 151 shows
    // up.
    std::vector<UCHAR> out(152 + 8, 0xEE);
    info.DataFormatBuffer = out.data();
    info.SizeOfDataFormatBuffer = 151;
    EXPECT_EQ(GetDataIntersection(ctx_, &info, &actual), STATUS_BUFFER_TOO_SMALL);
    // One byte short is refused before anything is written; a partly filled format would break
    // this comparison.
    EXPECT_EQ(out, std::vector<UCHAR>(160, 0xEE));

    info.SizeOfDataFormatBuffer = 152;
    ASSERT_EQ(GetDataIntersection(ctx_, &info, &actual), STATUS_SUCCESS);
    EXPECT_EQ(actual, 152u);
    KS_DATAFORMAT_VIDEOINFOHEADER chosen;
    std::memcpy(&chosen, out.data(), sizeof(chosen));
    EXPECT_EQ(chosen.DataFormat.FormatSize, 152u);
    EXPECT_TRUE(IsEqualGUID(chosen.DataFormat.SubFormat, MEDIASUBTYPE_YUY2));
    EXPECT_EQ(chosen.VideoInfoHeader.AvgTimePerFrame, 333333) << "clamped to 30 fps";
    EXPECT_EQ(chosen.VideoInfoHeader.bmiHeader.biSizeImage, 153600u);
    EXPECT_EQ(chosen.DataFormat.SampleSize, 153600u);
    // The clamped interval is stored in the context as well as in the returned format.
    EXPECT_EQ(ctx_->AvgTimePerFrame, 333333);
    EXPECT_EQ(out[152], 0xEE) << "nothing past the format";

    caller.VideoInfoHeader.AvgTimePerFrame = 50000000;  // slower than 5 fps
    ASSERT_EQ(GetDataIntersection(ctx_, &info, &actual), STATUS_SUCCESS);
    std::memcpy(&chosen, out.data(), sizeof(chosen));
    // The request for 5 seconds per frame is cut to the slowest listed rate: 10,000,000 / 5 =
    // 2,000,000.
    EXPECT_EQ(chosen.VideoInfoHeader.AvgTimePerFrame, 2000000);

    // With the capture stream open the open format's interval wins.
    ctx_->CaptureOpen = 1;
    // 10 fps is not in the rate list and the caller still asks for 50,000,000, so this value can
    // only come from the context.
    ctx_->AvgTimePerFrame = 1000000;
    ASSERT_EQ(GetDataIntersection(ctx_, &info, &actual), STATUS_SUCCESS);
    std::memcpy(&chosen, out.data(), sizeof(chosen));
    EXPECT_EQ(chosen.VideoInfoHeader.AvgTimePerFrame, 1000000);

    // A bitmap header claiming more bytes than the caller's range holds is no
    // match: it would be copied out from past the range.
    caller.VideoInfoHeader.bmiHeader.biSize = 200;
    // The bitmap header starts 256 bytes into the 296-byte range, so 200 bytes from there would
    // end at 456.
    EXPECT_EQ(GetDataIntersection(ctx_, &info, &actual), STATUS_NO_MATCH);
    caller.VideoInfoHeader.bmiHeader.biSize = 40;
    // With the header size valid again, the width alone causes the refusal: no published range is
    // 300 wide.
    caller.VideoInfoHeader.bmiHeader.biWidth = 300;
    EXPECT_EQ(GetDataIntersection(ctx_, &info, &actual), STATUS_NO_MATCH);
}

TEST_F(DeviceRequestsTest, StreamControlHookRunsPausesAndGuardsTheOpenFormat)
{
    LoadLibraryFormats();
    ASSERT_EQ(BuildDataRanges(ctx_), 15u);
    CameraDeviceType.SnapshotPos = 1;
    KS_DATAFORMAT_VIDEOINFOHEADER open = FormatFrom(*Find(MEDIASUBTYPE_YUY2, 320, 240));
    // Commits format id 29, which the proposals and sets further down must leave alone.
    ASSERT_TRUE(MatchFormat(&open.DataFormat, 0, ctx_, TRUE));
    ctx_->FrameWidth = 320;
    ctx_->FrameHeight = 240;
    ctx_->AverageFrameSize = 153600;
    ctx_->CaptureOpen = 1;

    HW_STREAM_REQUEST_BLOCK srb{};
    // Preset so that a status written by the hook can be told from one it left alone. The return
    // value tells who finishes the request: TRUE means the hook has answered it.
    srb.Status = STATUS_PENDING;
    srb.Command = SRB_SET_STREAM_STATE;
    srb.CommandData.StreamState = KSSTATE_RUN;
    // A nonzero count makes the reset at RUN visible.
    ctx_->PictureNumber = 41;
    camera_->PressButton();
    EXPECT_FALSE(HandleStreamControl(&srb, ctx_)) << "the class layer performs the transition";
    EXPECT_EQ(ctx_->PictureNumber, 0u);
    EXPECT_EQ(ctx_->CaptureRunning, 1);
    EXPECT_EQ(camera_->PeekRegister(0x0FFC), 0) << "still-button latch cleared at RUN";
    srb.CommandData.StreamState = KSSTATE_PAUSE;
    EXPECT_FALSE(HandleStreamControl(&srb, ctx_));
    EXPECT_EQ(ctx_->CaptureRunning, 0);

    srb.Command = SRB_GET_DATA_FORMAT;
    EXPECT_TRUE(HandleStreamControl(&srb, ctx_));
    EXPECT_EQ(srb.Status, STATUS_NOT_IMPLEMENTED);

    // Dropped frames.
    ctx_->PictureNumber = 7;
    KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
    dropped.Property.Set = PROPSETID_VIDCAP_DROPPEDFRAMES;
    dropped.Property.Id = KSPROPERTY_DROPPEDFRAMES_CURRENT;
    STREAM_PROPERTY_DESCRIPTOR d{};
    d.Property = &dropped.Property;
    d.PropertyInputSize = sizeof(dropped);
    d.PropertyInfo = &dropped;
    d.PropertyOutputSize = sizeof(dropped);
    srb.Command = SRB_GET_STREAM_PROPERTY;
    srb.CommandData.PropertyInfo = &d;
    EXPECT_TRUE(HandleStreamControl(&srb, ctx_));
    EXPECT_EQ(srb.Status, STATUS_SUCCESS);
    // The 24-byte KSPROPERTY, two 8-byte counters and the 4-byte frame size padded to 8 make 48.
    EXPECT_EQ(srb.ActualBytesTransferred, 48u);
    EXPECT_EQ(dropped.PictureNumber, 7);
    EXPECT_EQ(dropped.DropCount, 0);
    EXPECT_EQ(dropped.AverageFrameSize, 153600u);

    // Proposals and sets: the open format's subformat and size stay.
    struct Case {
        const char* name;
        SRB_COMMAND command;
        const KS_DATARANGE_VIDEO* range;
        NTSTATUS status;
    };
    // The refused formats are published ranges themselves, so MatchFormat alone would accept them.
    // They fail because they differ from the open format.
    const Case cases[] = {
        {"propose the open format", SRB_PROPOSE_DATA_FORMAT, Find(MEDIASUBTYPE_YUY2, 320, 240),
         STATUS_SUCCESS},
        {"propose another subformat", SRB_PROPOSE_DATA_FORMAT, Find(MEDIASUBTYPE_I420, 320, 240),
         STATUS_NO_MATCH},
        {"set another subformat", SRB_SET_DATA_FORMAT, Find(MEDIASUBTYPE_RGB24, 320, 240),
         STATUS_NO_MATCH},
        {"set another size", SRB_SET_DATA_FORMAT, Find(MEDIASUBTYPE_YUY2, 640, 480),
         STATUS_NO_MATCH},
        {"set the open format", SRB_SET_DATA_FORMAT, Find(MEDIASUBTYPE_YUY2, 320, 240),
         STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.range, nullptr) << c.name;
        KS_DATAFORMAT_VIDEOINFOHEADER f = FormatFrom(*c.range);
        srb.Command = c.command;
        srb.CommandData.OpenFormat = &f.DataFormat;
        srb.Status = STATUS_PENDING;
        EXPECT_TRUE(HandleStreamControl(&srb, ctx_)) << c.name;
        EXPECT_EQ(srb.Status, c.status) << c.name;
        // Checked after every case: neither a refused set nor a mere proposal may replace the open
        // format's id.
        EXPECT_EQ(ctx_->FormatId, 29) << c.name;
    }
    KS_DATAFORMAT_VIDEOINFOHEADER unknown = FormatFrom(*Find(MEDIASUBTYPE_YUY2, 320, 240));
    unknown.VideoInfoHeader.bmiHeader.biHeight = 100;
    // The command is still SRB_SET_DATA_FORMAT from the last case, and the status still holds its
    // success, so the refusal below must be newly written.
    srb.CommandData.OpenFormat = &unknown.DataFormat;
    EXPECT_TRUE(HandleStreamControl(&srb, ctx_));
    EXPECT_EQ(srb.Status, STATUS_NO_MATCH);

    srb.Command = SRB_READ_DATA;
    EXPECT_FALSE(HandleStreamControl(&srb, ctx_));
}

}  // namespace
}  // namespace lumacap::test
