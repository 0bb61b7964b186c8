// Every writer the library can pick (plain, 16-byte rows, AVX2) against the
// plain writer, byte for byte: every format and geometry, the pipeline's
// sizes and widths around the vector steps, samples in the working range,
// over all of 16 bits, and at the edges of the range the 16-bit RGB form
// takes.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "driver/imagelib/imglibsimd.h"
#include "driver/imagelib/outputwriters.h"

namespace {

struct Planes {
    Planes(int w, int h) : w(w), h(h), y(w * h), u(w * h / 4), v(w * h / 4) {}
    int w, h;
    std::vector<SHORT> y, u, v;
};

std::vector<uint8_t> Write(PictureWriterFn* writer, const Planes& p, LONG format)
{
    const size_t size = PictureByteCount(format, p.w, p.h);
    std::vector<uint8_t> buffer(size + 64, 0xA5);
    writer(buffer.data(), p.y.data(), p.u.data(), p.v.data(), p.w, p.h);
    for (size_t i = size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xA5) << "guard " << i;
    buffer.resize(size);
    return buffer;
}

TEST(WriterEquivalence, EveryLevelGivesThePlainBytes)
{
    std::mt19937 rng(8086);
    std::uniform_int_distribution<int> full(-32768, 32767), working(-300, 560);
    const SHORT edges[] = {-4097, -4096, 4095, 4096, -24, 231, -128, 127, 0, 255};
    const int sizes[][2] = {{640, 480}, {352, 288}, {176, 144}, {160, 120}, {2, 2},  {30, 10},
                            {34, 4},    {62, 2},    {64, 6},    {66, 2},    {96, 4}, {98, 2}};
    const ImgLibSimdLevel saved = ImgLibActiveSimdLevel();
    int compared = 0;
    for (const auto& size : sizes) {
        // Fill 3, the working range alone, keeps every row within the range
        // of the 16-bit RGB form, which fill 0's stray extremes leave to the
        // plain arithmetic on most rows.
        for (int fill = 0; fill < 4; ++fill) {
            Planes p(size[0], size[1]);
            auto sample = [&]() -> SHORT {
                if (fill == 0)
                    return static_cast<SHORT>(rng() % 16 == 0 ? full(rng) : working(rng));
                if (fill == 1) return static_cast<SHORT>(full(rng));
                if (fill == 3) return static_cast<SHORT>(working(rng));
                return edges[rng() % 10];
            };
            for (auto& s : p.y) s = sample();
            const int centre = (fill == 0 || fill == 3) ? 130 : 0;
            for (auto& s : p.u) s = static_cast<SHORT>(sample() - centre);
            for (auto& s : p.v) s = static_cast<SHORT>(sample() - centre);
            for (LONG format = 1; format <= 3; ++format) {
                for (int g = 0; g < 4; ++g) {
                    const PictureGeometry geometry = static_cast<PictureGeometry>(g);
                    const auto plain =
                        Write(ReferencePictureWriterFor(format, geometry), p, format);
                    for (int level = ImgLibSimdScalar; level <= ImgLibSimdAvx2; ++level) {
                        if (!ImgLibSimdLevelSupported(static_cast<ImgLibSimdLevel>(level)))
                            continue;
                        ImgLibForceSimdLevel(static_cast<ImgLibSimdLevel>(level));
                        const auto picked = Write(PictureWriterFor(format, geometry), p, format);
                        ++compared;
                        ASSERT_EQ(picked, plain)
                            << "level " << level << " " << p.w << "x" << p.h << " format " << format
                            << " geometry " << g << " fill " << fill;
                    }
                }
            }
        }
    }
    ImgLibForceSimdLevel(saved);
    EXPECT_GT(compared, 0);
    if (ImgLibSimdLevelSupported(ImgLibSimdAvx2)) {
        EXPECT_NE(VectorPictureWriterFor(ImgLibSimdAvx2, 1, PictureGeometryNormal), nullptr);
    }
}

// The band writers the raw path runs, at every level: the picture written
// band by band (bands of one, three and sixteen chroma rows, the last one
// shorter) is the plain whole-picture writer's, for every format and
// geometry, so a flipped band lands where the whole writer puts its rows.
TEST(WriterEquivalence, BandsGiveThePlainPicture)
{
    std::mt19937 rng(6502);
    std::uniform_int_distribution<int> full(-32768, 32767), working(-300, 560);
    const int sizes[][2] = {{640, 480}, {176, 144}, {34, 10}, {2, 2}};
    const ImgLibSimdLevel saved = ImgLibActiveSimdLevel();
    int compared = 0;
    for (const auto& size : sizes) {
        Planes p(size[0], size[1]);
        // Mostly rows the vector forms take whole, and some (one stray
        // extreme) they leave to the plain arithmetic.
        auto sample = [&] {
            return static_cast<SHORT>(rng() % 4096 == 0 ? full(rng) : working(rng));
        };
        for (auto& s : p.y) s = sample();
        for (auto& s : p.u) s = static_cast<SHORT>(sample() - 130);
        for (auto& s : p.v) s = static_cast<SHORT>(sample() - 130);
        for (LONG format = 1; format <= 3; ++format) {
            for (int g = 0; g < 4; ++g) {
                const PictureGeometry geometry = static_cast<PictureGeometry>(g);
                const auto plain = Write(ReferencePictureWriterFor(format, geometry), p, format);
                for (int level = ImgLibSimdScalar; level <= ImgLibSimdAvx2; ++level) {
                    if (!ImgLibSimdLevelSupported(static_cast<ImgLibSimdLevel>(level))) continue;
                    PictureRowsWriterFn* writer = PictureRowsWriterAtLevel(level, format, geometry);
                    ASSERT_NE(writer, nullptr);
                    for (LONG band : {1, 3, 16}) {
                        const size_t bytes = PictureByteCount(format, p.w, p.h);
                        std::vector<uint8_t> banded(bytes, 0xA5);
                        for (LONG first = 0; first < p.h / 2; first += band) {
                            const LONG end = first + band < p.h / 2 ? first + band : p.h / 2;
                            writer(banded.data(), p.y.data(), p.u.data(), p.v.data(), p.w, p.h,
                                   first, end);
                        }
                        ++compared;
                        ASSERT_EQ(banded, plain)
                            << "level " << level << " " << p.w << "x" << p.h << " format " << format
                            << " geometry " << g << " band " << band;
                    }
                }
            }
        }
    }
    ImgLibForceSimdLevel(saved);
    EXPECT_GT(compared, 100);
    EXPECT_EQ(PictureRowsWriterAtLevel(ImgLibSimdScalar, 4, PictureGeometryNormal), nullptr);
}

}  // namespace
