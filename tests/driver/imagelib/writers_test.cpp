// Output writers: sample mapping, geometry, writer selection, and the fast
// writers against the plain ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "driver/imagelib/outputwriters.h"

namespace {

// Checks how 16-bit luma and chroma planes become picture bytes in three formats and four
// geometries. Each test that looks at pixels fills a Planes, runs a writer over it through Write,
// and compares the returned bytes with worked constants or with the reference writer's output. The
// selection test covers the step before that, where path, format and orientation decide the
// geometry. PictureByteCount sizes the buffers, so a wrong count there would upset the pixel tests
// as well.
struct Planes {
    // Chroma has one sample per 2x2 block of luma, so width and height must both be even.
    Planes(int w, int h, SHORT luma = 0, SHORT u = 0, SHORT v = 0)
        : w(w), h(h), y(w * h, luma), u(w * h / 4, u), v(w * h / 4, v)
    {
    }
    int w, h;
    std::vector<SHORT> y, u, v;
};

// Writes into a buffer with guard bytes behind the picture.
std::vector<uint8_t> Write(PictureWriterFn* writer, const Planes& p, LONG format)
{
    const size_t size = PictureByteCount(format, p.w, p.h);
    // The 64 extra bytes catch a writer that stores whole vectors past the end of the last row.
    std::vector<uint8_t> buffer(size + 64, 0xA5);
    writer(buffer.data(), p.y.data(), p.u.data(), p.v.data(), p.w, p.h);
    // EXPECT is needed here because ASSERT returns without a value, which a function returning a
    // vector can't do.
    for (size_t i = size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xA5) << "guard " << i;
    buffer.resize(size);
    return buffer;
}

TEST(OutputWriters, SampleMappingEdgeCases)
{
    struct Case {
        SHORT y, u, v;
        uint8_t b, g, r;     // format 1
        uint8_t yb, ub, vb;  // formats 2 and 3
    };
    // Luma gets + 24 and chroma bytes + 128, clamped to 0..255. For {100, -200, 200} green is 100
    // - (75800 >> 10) + 24 = 50, while blue falls below 0 and red passes 255. The rows at the ends
    // of 16 bits need products such as 1815 * 32767, which only fit in 32 bits.
    const Case cases[] = {
        {0, 0, 0, 24, 24, 24, 24, 128, 128},
        {250, 0, 0, 255, 255, 255, 255, 128, 128},
        {100, -200, 200, 0, 50, 255, 124, 0, 255},
        {-30, 0, 0, 0, 0, 0, 0, 128, 128},
        {100, 50, -40, 100 + ((1815 * 50) >> 10) + 24, 100 - ((352 * 50 - 731 * 40) >> 10) + 24,
         100 + ((1436 * -40) >> 10) + 24, 124, 178, 88},
        {32767, 32767, -32768, 255, 255, 0, 255, 255, 0},
        {-32768, -32768, 32767, 0, 0, 255, 0, 0, 255},
    };
    for (const Case& c : cases) {
        // All pixels are equal, so one set of expected bytes holds for all four geometries.
        Planes p(4, 2, c.y, c.u, c.v);
        for (int geometry = 0; geometry < 4; ++geometry) {
            for (auto writerFor : {PictureWriterFor, ReferencePictureWriterFor}) {
                const auto rgb = Write(writerFor(1, (PictureGeometry)geometry), p, 1);
                for (size_t i = 0; i < rgb.size(); i += 3) {
                    ASSERT_EQ(rgb[i], c.b) << c.y << "," << c.u << "," << c.v;
                    ASSERT_EQ(rgb[i + 1], c.g);
                    ASSERT_EQ(rgb[i + 2], c.r);
                }
                const auto i420 = Write(writerFor(2, (PictureGeometry)geometry), p, 2);
                for (int i = 0; i < 8; ++i) ASSERT_EQ(i420[i], c.yb);
                EXPECT_EQ(i420[8], c.ub);
                EXPECT_EQ(i420[9], c.ub);
                EXPECT_EQ(i420[10], c.vb);
                EXPECT_EQ(i420[11], c.vb);
                const auto yuy2 = Write(writerFor(3, (PictureGeometry)geometry), p, 3);
                for (size_t i = 0; i < yuy2.size(); i += 4) {
                    ASSERT_EQ(yuy2[i], c.yb);
                    ASSERT_EQ(yuy2[i + 1], c.ub);
                    ASSERT_EQ(yuy2[i + 2], c.yb);
                    ASSERT_EQ(yuy2[i + 3], c.vb);
                }
            }
        }
    }
}

TEST(OutputWriters, GeometryOfAFourByFourPicture)
{
    // Luma value 10 * row + column; chroma (i, j) -> U 2i + j, V -(2i + j).
    Planes p(4, 4);
    for (int row = 0; row < 4; ++row) {
        for (int x = 0; x < 4; ++x) p.y[row * 4 + x] = static_cast<SHORT>(10 * row + x);
    }
    for (int i = 0; i < 4; ++i) {
        p.u[i] = static_cast<SHORT>(i);
        // Opposite signs tell the planes apart: sample 3 becomes 131 in U and 125 in V, so
        // exchanged planes would show.
        p.v[i] = static_cast<SHORT>(-i);
    }
    for (auto writerFor : {PictureWriterFor, ReferencePictureWriterFor}) {
        // Turn: first buffer row = last plane row reversed.
        const auto i420 = Write(writerFor(2, PictureGeometryTurn), p, 2);
        const std::vector<uint8_t> expectedY = {57, 56, 55, 54, 47, 46, 45, 44,
                                                37, 36, 35, 34, 27, 26, 25, 24};
        EXPECT_EQ(std::vector<uint8_t>(i420.begin(), i420.begin() + 16), expectedY);
        EXPECT_EQ(std::vector<uint8_t>(i420.begin() + 16, i420.begin() + 20),
                  (std::vector<uint8_t>{131, 130, 129, 128}));
        EXPECT_EQ(std::vector<uint8_t>(i420.begin() + 20, i420.end()),
                  (std::vector<uint8_t>{125, 126, 127, 128}));

        // Mirror in the packed format keeps Y0 U Y1 V and swaps the luma pair.
        const auto yuy2 = Write(writerFor(3, PictureGeometryMirror), p, 3);
        // The pair at the right edge comes first: luma 3 and 2 give 27 and 26, with chroma column
        // 1 as 129 and 127. The second row repeats these chroma bytes because two luma rows share
        // one chroma row.
        const std::vector<uint8_t> firstRow = {27, 129, 26, 127, 25, 128, 24, 128};
        EXPECT_EQ(std::vector<uint8_t>(yuy2.begin(), yuy2.begin() + 8), firstRow);
        const std::vector<uint8_t> secondRow = {37, 129, 36, 127, 35, 128, 34, 128};
        EXPECT_EQ(std::vector<uint8_t>(yuy2.begin() + 8, yuy2.begin() + 16), secondRow);

        // Flip in RGB: the first buffer row is the last plane row.
        const auto rgb = Write(writerFor(1, PictureGeometryFlip), p, 1);
        // Plane row 3 starts with Y 30 and takes chroma sample 2, U 2 and V -2. The shifts round
        // toward minus infinity, so green is 30 + 1 + 24 = 55 and red is 30 - 3 + 24 = 51.
        EXPECT_EQ(rgb[0], std::clamp(30 + ((1815 * 2) >> 10) + 24, 0, 255));
        EXPECT_EQ(rgb[1], 30 - ((352 * 2 - 731 * 2) >> 10) + 24);
        EXPECT_EQ(rgb[2], 30 + ((1436 * -2) >> 10) + 24);
        EXPECT_EQ(rgb[3 * 4 * 3 + 9], 24 + 3 + ((1815 * 1) >> 10));  // last row, last pixel: Y 3
    }
}

TEST(OutputWriters, SelectionPerPathFormatAndOrientation)
{
    const PictureGeometry sameRows[4] = {PictureGeometryNormal, PictureGeometryMirror,
                                         PictureGeometryFlip, PictureGeometryTurn};
    // The same four orientations with the vertical direction reversed: normal trades places with
    // flip, and mirror with turn. Path 2 uses this table for formats 2 and 3, path 1 for format 1.
    const PictureGeometry swappedRows[4] = {PictureGeometryFlip, PictureGeometryTurn,
                                            PictureGeometryNormal, PictureGeometryMirror};
    for (LONG orientation = 0; orientation < 4; ++orientation) {
        PictureGeometry g;
        ASSERT_TRUE(SelectPictureGeometry(2, 1, orientation, &g));
        EXPECT_EQ(g, sameRows[orientation]);
        for (LONG format : {2, 3}) {
            ASSERT_TRUE(SelectPictureGeometry(2, format, orientation, &g));
            EXPECT_EQ(g, swappedRows[orientation]);
            ASSERT_TRUE(SelectPictureGeometry(1, format, orientation, &g));
            EXPECT_EQ(g, sameRows[orientation]);
            EXPECT_EQ(SelectPictureWriter(2, format, orientation),
                      PictureWriterFor(format, swappedRows[orientation]));
        }
        ASSERT_TRUE(SelectPictureGeometry(1, 1, orientation, &g));
        EXPECT_EQ(g, swappedRows[orientation]);
    }
    PictureGeometry g;
    // Orientations outside 0..3 and formats outside 1..3 are refused; the writer lookup answers
    // the same cases with a null pointer.
    EXPECT_FALSE(SelectPictureGeometry(2, 2, 4, &g));
    EXPECT_FALSE(SelectPictureGeometry(2, 2, -1, &g));
    EXPECT_FALSE(SelectPictureGeometry(1, 4, 0, &g));
    EXPECT_FALSE(SelectPictureGeometry(1, 0, 0, &g));
    EXPECT_EQ(SelectPictureWriter(2, 5, 0), nullptr);
    EXPECT_EQ(SelectPictureWriter(2, 1, 7), nullptr);
}

TEST(OutputWriters, OrientationZeroPutsTheFirstRowWherePathAndFormatSay)
{
    Planes p(8, 4, 0);
    for (int x = 0; x < 8; ++x) p.y[x] = 100;  // only the first plane row is bright
    auto firstByteRow = [&](LONG path, LONG format) {
        const auto out = Write(SelectPictureWriter(path, format, 0), p, format);
        const size_t rowBytes = format == 1 ? 24 : (format == 2 ? 8 : 16);
        // A bright sample is 100 + 24 = 124 and a dark one 24. With zero chroma the blue byte of
        // format 1 has the luma value too, so one test serves all three formats.
        const bool first = out[0] == 124;
        const bool last = out[3 * rowBytes] == 124;
        // Exactly one end may be bright; a row that landed in the middle or was written twice
        // fails here.
        EXPECT_NE(first, last);
        return first;
    };
    EXPECT_TRUE(firstByteRow(2, 1));
    EXPECT_FALSE(firstByteRow(2, 2));
    EXPECT_FALSE(firstByteRow(2, 3));
    EXPECT_FALSE(firstByteRow(1, 1));
    EXPECT_TRUE(firstByteRow(1, 2));
    EXPECT_TRUE(firstByteRow(1, 3));
}

TEST(OutputWriters, PictureSizes)
{
    EXPECT_EQ(PictureByteCount(3, 160, 120), 38400u);
    EXPECT_EQ(PictureByteCount(1, 640, 480), 921600u);
    EXPECT_EQ(PictureByteCount(2, 352, 288), 152064u);
    EXPECT_EQ(PictureByteCount(4, 640, 480), 0u);
    Planes p(160, 120, 5);
    const auto yuy2 = Write(PictureWriterFor(3, PictureGeometryNormal), p, 3);
    EXPECT_EQ(yuy2.size(), 38400u);
    EXPECT_EQ(yuy2[319], 128);  // every row is 320 bytes: V of the last pair
    EXPECT_EQ(yuy2[320], 29);   // Y0 of the next row
}

TEST(OutputWriters, FastMatchesPlainForEveryFormatGeometryAndSize)
{
    std::mt19937 random(99);
    std::uniform_int_distribution<int> any(-32768, 32767), near(-300, 560);
    // Widths 18 and 34 leave two pixels over after steps of 16, 2x2 is the smallest picture with
    // whole chroma samples, and 656 goes beyond the 640 of the largest common size.
    const int sizes[][2] = {{640, 480}, {352, 288}, {320, 240}, {176, 144}, {160, 120},
                            {18, 6},    {2, 2},     {34, 4},    {656, 2}};
    for (const auto& size : sizes) {
        Planes p(size[0], size[1]);
        // Mostly the working range, with some values at the ends of 16 bits.
        auto fill = [&](std::vector<SHORT>& plane, int offset) {
            for (auto& s : plane) {
                // The offset belongs to the near branch alone. Taken from a full-range value as
                // well, it could pass -32768 and wrap in the cast.
                s = static_cast<SHORT>(random() % 16 == 0 ? any(random) : near(random) - offset);
            }
        };
        fill(p.y, 0);
        // An offset of 130 centres the chroma range on zero, -430..430, while luma stays at
        // -300..560.
        fill(p.u, 130);
        fill(p.v, 130);
        for (LONG format = 1; format <= 3; ++format) {
            for (int geometry = 0; geometry < 4; ++geometry) {
                const auto fast =
                    Write(PictureWriterFor(format, (PictureGeometry)geometry), p, format);
                const auto plain =
                    Write(ReferencePictureWriterFor(format, (PictureGeometry)geometry), p, format);
                ASSERT_EQ(fast, plain) << size[0] << "x" << size[1] << " format " << format
                                       << " geometry " << geometry;
            }
        }
    }
}

}  // namespace
