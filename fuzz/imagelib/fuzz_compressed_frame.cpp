// Feeds arbitrary bytes to the compressed frame decoder as a frame (the first
// input byte picks size, hue and saturation). The fast decoder must give the
// same result, planes, DC record and statistics as the plain one, and neither
// may read outside the frame (the input is copied to an exact-size block).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/imagelib/compresseddecoder.h"

namespace {

// The raw frame buffer of the library holds at most this much.
constexpr size_t kMaxFrame = 480000;

struct Output {
    std::vector<SHORT> y = std::vector<SHORT>(640 * 480, 0);
    std::vector<SHORT> u = std::vector<SHORT>(320 * 240, 0);
    std::vector<SHORT> v = std::vector<SHORT>(320 * 240, 0);
    std::vector<SHORT> scratch = std::vector<SHORT>(COMPRESSED_DC_RECORD_ENTRIES, 0);
    FrameStatistics statistics{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > kMaxFrame + 1) return 0;
    const uint8_t control = data[0];
    const size_t length = size - 1;
    std::unique_ptr<UCHAR[]> frame(new UCHAR[length ? length : 1]);
    if (length) std::memcpy(frame.get(), data + 1, length);

    const CompressedDecodeSize decodeSize =
        (control & 1) ? CompressedDecodeHalfSize : CompressedDecodeFullSize;
    const LONG hue = (control >> 1) & 15;
    const LONG saturation = (control & 0x20) ? 40000 : (control >> 6) * 16;
    UCHAR tone[256];
    for (int i = 0; i < 256; ++i) tone[i] = static_cast<UCHAR>(255 - i);

    static Output fast, plain;
    const LONG a = DecodeCompressedFrame(decodeSize, fast.y.data(), fast.u.data(), fast.v.data(),
                                         frame.get(), (ULONG)length, &fast.statistics,
                                         fast.scratch.data(), hue, saturation, tone);
    const LONG b = DecodeCompressedFrameReference(
        decodeSize, plain.y.data(), plain.u.data(), plain.v.data(), frame.get(), (ULONG)length,
        &plain.statistics, plain.scratch.data(), hue, saturation, tone);
    if (a != b || fast.y != plain.y || fast.u != plain.u || fast.v != plain.v ||
        fast.scratch != plain.scratch ||
        std::memcmp(&fast.statistics, &plain.statistics, sizeof fast.statistics) != 0) {
        std::abort();
    }
    return 0;
}
