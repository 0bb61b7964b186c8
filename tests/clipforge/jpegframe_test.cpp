// Repacking JPEG pictures into frames: marker search, the frame's bytes,
// the rounding, and the inputs that are refused.
#include <gtest/gtest.h>

#include "clipforge/clipforge.h"
#include "clipforge/jpegframe.h"
#include "tests/clipforge/testsupport.h"

namespace {

using namespace cftest;

// The frame a picture must become, built from its SOF0 segment and its bytes
// from SOS up to EOI.
Bytes ExpectedFrame(const Bytes& sofSegment, const Bytes& scan)
{
    Bytes f = {0xFF, 0xD8, 0xFF, 0xE0, 0x01, 0x0C, 'A',  'V',  'I',  '1',
               0,    0,    0,    0,    0x36, 0x46, 0x00, 0x00, 0x36, 0x45};
    f.insert(f.end(), 252, 0x20);
    f.insert(f.end(), {0xFF, 0xDB, 0x00, 0xC5});
    const Bytes dqt = ExpectedFixedDqtBody();
    f.insert(f.end(), dqt.begin(), dqt.end());
    f.insert(f.end(), sofSegment.begin(), sofSegment.end());
    f.insert(f.end(), scan.begin(), scan.end());
    f.insert(f.end(), {0xFF, 0xD9});
    while (f.size() % 4 != 0) f.push_back(0);
    return f;
}

// Splits a libjpeg-made picture (no thumbnail, ends with EOI) into its SOF0
// segment and its scan by walking its segments.
void SplitPicture(const Bytes& jpeg, Bytes* sof, Bytes* scan)
{
    size_t pos = 2;
    while (pos + 4 <= jpeg.size()) {
        const uint8_t code = jpeg[pos + 1];
        const size_t total = 2 + ((size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3]);
        if (code == 0xC0) sof->assign(jpeg.begin() + pos, jpeg.begin() + pos + total);
        if (code == 0xDA) {
            scan->assign(jpeg.begin() + pos, jpeg.end() - 2);
            return;
        }
        pos += total;
    }
    ADD_FAILURE() << "picture has no SOS";
}

// The one frame of a new file made from `jpeg`.
Bytes FrameOf(const WorkFolderTest& t, const std::string& path)
{
    if (EncodeAVI(nullptr, path.c_str(), 1) != CLIPFORGE_ADDED) {
        ADD_FAILURE() << "EncodeAVI did not add " << path;
        return {};
    }
    const AviView avi = ReadAvi("avi_test_2.avi");
    if (avi.index.size() != 1) {
        ADD_FAILURE() << "expected one frame";
        return {};
    }
    return FrameBytes(avi, 0);
}

TEST(FindMarker, FindsTheFirstMarkerWhollyInsideTheLength)
{
    const uint8_t data[] = {0x00, 0xFF, 0xFF, 0xD9, 0x12, 0xFF, 0xD9, 0xFF};
    struct Case {
        uint8_t code;
        size_t length;
        size_t expected;
    } cases[] = {
        {0xD9, sizeof data, 2},           // FF FF D9: the second FF is the marker's
        {0xD9, 4, 2},                     // code byte is the last byte inside
        {0xD9, 3, clipforge::kNoMarker},  // code byte just outside
        {0xFF, sizeof data, 1},
        {0xC0, sizeof data, clipforge::kNoMarker},
        {0xD9, 0, clipforge::kNoMarker},
        {0xD9, 1, clipforge::kNoMarker},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clipforge::FindMarker(data, c.code, c.length), c.expected)
            << "code " << int{c.code} << " length " << c.length;
    }
}

class JpegFrameTest : public WorkFolderTest {};

TEST_F(JpegFrameTest, FrameLengthIsRoundedUpToAMultipleOfFour)
{
    // sofLength 17: 17 + scan + 475 bytes, rounded up.
    struct Case {
        uint32_t scan;
        uint32_t frameSize;
    } cases[] = {{10000, 10492}, {10001, 10496}, {10002, 10496}, {10003, 10496},
                 {10004, 10496}, {10005, 10500}, {2, 496}};
    for (const Case& c : cases) {
        const Bytes jpeg = SyntheticJpeg(17, c.scan);
        const std::string path = Put("in.jpg", jpeg);
        const Bytes frame = FrameOf(*this, path);
        ASSERT_EQ(frame.size(), c.frameSize) << "scan " << c.scan;
        const Bytes sof(jpeg.begin() + 2, jpeg.begin() + 2 + 19);
        const Bytes scan(jpeg.begin() + 21, jpeg.end() - 2);
        EXPECT_EQ(frame, ExpectedFrame(sof, scan)) << "scan " << c.scan;
        EXPECT_EQ(ReadFileBytes(Avi()).size(), c.frameSize + 544u);
    }
}

TEST_F(JpegFrameTest, RealPicturesKeepOnlyFrameHeaderAndScan)
{
    const TestJpegRecipe recipes[] = {
        {.width = 64, .height = 48},
        {.width = 33, .height = 17, .components = 1, .quality = 90},
        {.width = 80, .height = 64, .optimize = true, .noise = true},
        {.width = 48, .height = 48, .fixedTables = true, .seed = 4},
    };
    for (const TestJpegRecipe& recipe : recipes) {
        const Bytes jpeg = MakeJpeg(recipe);
        Bytes sof, scan;
        SplitPicture(jpeg, &sof, &scan);
        const Bytes frame = FrameOf(*this, Put("in.jpg", jpeg));
        EXPECT_EQ(frame, ExpectedFrame(sof, scan)) << recipe.width << "x" << recipe.height;
        // Its own tables and JFIF segment make no difference.
        const Bytes bare =
            WithoutSegments(WithoutSegments(WithoutSegments(jpeg, 0xDB), 0xC4), 0xE0);
        ASSERT_LT(bare.size(), jpeg.size());
        EXPECT_EQ(FrameOf(*this, Put("bare.jpg", bare)), frame);
    }
}

TEST_F(JpegFrameTest, TheTestPicturesReallyUseTheFixedTables)
{
    // Guards the helper every decode comparison relies on: its DQT body must
    // be the fixed tables byte for byte.
    const Bytes jpeg = MakeJpeg({.fixedTables = true});
    const Bytes dqt = ExpectedFixedDqtBody();
    Bytes found;
    size_t pos = 2;
    while (pos + 4 <= jpeg.size() && jpeg[pos + 1] != 0xDA) {
        const size_t total = 2 + ((size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3]);
        if (jpeg[pos + 1] == 0xDB)
            found.insert(found.end(), jpeg.begin() + pos + 4, jpeg.begin() + pos + total);
        pos += total;
    }
    // libjpeg writes only the tables its components use (0 and 1).
    EXPECT_EQ(found, Bytes(dqt.begin(), dqt.begin() + 130));
}

TEST_F(JpegFrameTest, RefusedInputsLeaveTheAviFileAsItWas)
{
    const Bytes good = MakeJpeg({});
    const std::string goodPath = Put("good.jpg", good);
    ASSERT_EQ(EncodeAVI(nullptr, goodPath.c_str(), 1), CLIPFORGE_ADDED);
    const Bytes before = ReadFileBytes(Avi());

    Bytes noEoi(good.begin(), good.end() - 2);
    Bytes eoiInComment = InsertBeforeSos(good, {0xFF, 0xFE, 0x00, 0x06, 'x', 0xFF, 0xD9, 'y'});
    Bytes sofPastTheEnd = {0xFF, 0xD8, 0xFF, 0xC0, 0xFF, 0xF0, 0x08, 0xFF, 0xDA, 0x00, 0xFF, 0xD9};
    struct Case {
        const char* name;
        Bytes bytes;
        int32_t result;
    } cases[] = {
        {"progressive", MakeJpeg({.progressive = true}), CLIPFORGE_NOT_BASELINE},
        {"EOI inside a COM segment before SOS", eoiInComment, CLIPFORGE_NOT_BASELINE},
        {"no EOI", noEoi, CLIPFORGE_NOT_BASELINE},
        {"empty file", {}, CLIPFORGE_NOT_BASELINE},
        {"SOF0 segment longer than the file", sofPastTheEnd, CLIPFORGE_NOT_BASELINE},
        {"no SOS",
         {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x04, 0x08, 0x10, 0x55, 0xFF, 0xD9},
         CLIPFORGE_NOT_BASELINE},
    };
    for (const Case& c : cases) {
        const std::string path = Put("bad.jpg", c.bytes);
        for (int32_t first : {0, 1}) {
            EXPECT_EQ(EncodeAVI(nullptr, path.c_str(), first), c.result) << c.name;
            EXPECT_EQ(ReadFileBytes(Avi()), before) << c.name;
        }
    }
    EXPECT_EQ(EncodeAVI(nullptr, (Dir() / "missing.jpg").c_str(), 0), CLIPFORGE_JPEG_NOT_OPENED);
    EXPECT_EQ(EncodeAVI(nullptr, (Dir() / "missing.jpg").c_str(), 1), CLIPFORGE_JPEG_NOT_OPENED);
    EXPECT_EQ(ReadFileBytes(Avi()), before);
}

TEST_F(JpegFrameTest, ExifThumbnailMarkersAreNotThePicturesOwn)
{
    const Bytes picture = MakeJpeg({.width = 96, .height = 64, .seed = 7});
    const Bytes thumbnail = MakeJpeg({.width = 16, .height = 16, .components = 1, .seed = 9});
    const Bytes withExif = WithExifThumbnail(picture, thumbnail);
    const Bytes frame = FrameOf(*this, Put("exif.jpg", withExif));
    EXPECT_EQ(frame, FrameOf(*this, Put("plain.jpg", picture)));
    Picture decoded;
    ASSERT_TRUE(DecodeJpeg(frame.data(), frame.size(), &decoded));
    EXPECT_EQ(decoded.width, 96);
    EXPECT_EQ(decoded.height, 64);
}

TEST_F(JpegFrameTest, PicturesLargerThan64KiBBecomeWholeFrames)
{
    const Bytes big = MakeJpeg({.width = 640, .height = 480, .fixedTables = true, .noise = true});
    ASSERT_GT(big.size(), 65536u * 4) << "the picture must be large enough to matter";
    Bytes sof, scan;
    SplitPicture(big, &sof, &scan);
    const Bytes frame = FrameOf(*this, Put("big.jpg", big));
    ASSERT_GT(frame.size(), 65535u);
    EXPECT_EQ(frame, ExpectedFrame(sof, scan));
    Picture fromFrame, fromInput;
    ASSERT_TRUE(DecodeJpeg(frame.data(), frame.size(), &fromFrame));
    ASSERT_TRUE(DecodeJpeg(big.data(), big.size(), &fromInput));
    EXPECT_TRUE(fromFrame == fromInput);
}

TEST_F(JpegFrameTest, BytesLeftFromALongerEarlierFileAreNeverSearched)
{
    const Bytes big = MakeJpeg({.width = 320, .height = 240, .noise = true, .seed = 3});
    const Bytes small = MakeJpeg({.width = 16, .height = 16, .seed = 5});
    ASSERT_EQ(EncodeAVI(nullptr, Put("big.jpg", big).c_str(), 1), CLIPFORGE_ADDED);
    const Bytes before = ReadFileBytes(Avi());
    // The start of a picture with its EOI cut off: the process-wide buffer
    // still holds the big picture's EOI further on.
    const Bytes cut(small.begin(), small.end() - 2);
    EXPECT_EQ(EncodeAVI(nullptr, Put("cut.jpg", cut).c_str(), 0), CLIPFORGE_NOT_BASELINE);
    EXPECT_EQ(ReadFileBytes(Avi()), before);
    // And a whole short picture gives exactly its own frame.
    ASSERT_EQ(EncodeAVI(nullptr, Put("small.jpg", small).c_str(), 0), CLIPFORGE_ADDED);
    Bytes sof, scan;
    SplitPicture(small, &sof, &scan);
    const AviView avi = ReadAvi(Avi());
    ASSERT_EQ(avi.index.size(), 2u);
    EXPECT_EQ(FrameBytes(avi, 1), ExpectedFrame(sof, scan));
}

TEST(ScanJpeg, SkipsOnlyTheApplicationSegmentsRightAfterSoi)
{
    // An APP1 holding FF C0 / FF DA / FF D9 is skipped; the picture's own
    // markers after it are found.
    Bytes d = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x08, 0xFF, 0xC0, 0xFF, 0xDA, 0xFF, 0xD9};
    const Bytes rest = SyntheticJpeg(11, 40);
    d.insert(d.end(), rest.begin() + 2, rest.end());
    clipforge::JpegLayout layout;
    ASSERT_TRUE(clipforge::ScanJpeg(d.data(), d.size(), &layout));
    EXPECT_EQ(layout.sofPos, 12u);
    EXPECT_EQ(layout.sofLength, 11u);
    EXPECT_EQ(layout.scanLength, 40u);
    EXPECT_EQ(layout.eoiPos, d.size() - 2);
    // An APPn length that runs past the data leaves nothing to search.
    Bytes runaway = {0xFF, 0xD8, 0xFF, 0xE0, 0x40, 0x00};
    runaway.insert(runaway.end(), rest.begin() + 2, rest.end());
    EXPECT_FALSE(clipforge::ScanJpeg(runaway.data(), runaway.size(), &layout));
    // Without SOI nothing is skipped: the markers inside the APP1 bytes are
    // taken, and that SOF0's "length" (FF DA) runs past the data.
    const Bytes noSoi(d.begin() + 2, d.end());
    EXPECT_FALSE(clipforge::ScanJpeg(noSoi.data(), noSoi.size(), &layout));
}

}  // namespace
