// The compressed path against its peers, in one process so that the results
// are ratios:
//   decode     the compressed decoder of the active level (full, half) | libjpeg-turbo decoding a
//              640x480 baseline 4:2:2 JPEG of the same scene at quality 75
//              (tjDecompressToYUV2, tjDecompress2 to BGR)
//   writers    I420, RGB24 and YUY2 at every output size | libyuv I420ToRGB24,
//              I420ToYUY2 from 8-bit I420 planes
//   whole path ImgLibProcessFrame of one compressed frame into I420, RGB24 and
//              YUY2 at every output size, and 640x480 I420 at each vector
//              level
// The second peer decodes a q75 4:2:0 JPEG of the same scene (one chroma
// block pair per 16x16 instead of per 16x8), the peer of the table.
// On a shared machine run with --benchmark_repetitions=N and read the
// "_median" lines; bench/peers.sh prints the ratios to the peers.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/imagelib/compresseddecoder.h"
#include "driver/imagelib/imglib.h"
#include "driver/imagelib/imglibsimd.h"
#include "driver/imagelib/outputwriters.h"
#include "driver/imagelib/routines.h"
#include "tests/driver/imagelib/testencoder.h"

namespace {

// Quality 75 in the usual scaling is half the standard tables: Q = 32.
constexpr int kScale = 32;
constexpr int kJpegQuality = 75;

struct Scene {
    Scene()
    {
        rgb = testencoder::SyntheticSceneRgb(1);
        const auto planes = testencoder::PlanesFromRgb(rgb);
        frame = testencoder::EncodeBlocks(
            kScale, testencoder::QuantisePicture(kScale, planes.y, planes.u, planes.v));
        tjhandle compressor = tjInitCompress();
        unsigned char* data = nullptr;
        unsigned long size = 0;
        tjCompress2(compressor, rgb.data(), 640, 0, 480, TJPF_RGB, &data, &size, TJSAMP_422,
                    kJpegQuality, TJFLAG_ACCURATEDCT);
        jpeg.assign(data, data + size);
        tjFree(data);
        data = nullptr;
        size = 0;
        tjCompress2(compressor, rgb.data(), 640, 0, 480, TJPF_RGB, &data, &size, TJSAMP_420,
                    kJpegQuality, TJFLAG_ACCURATEDCT);
        jpeg420.assign(data, data + size);
        tjFree(data);
        tjDestroy(compressor);
    }
    std::vector<uint8_t> rgb, frame, jpeg, jpeg420;
};

const Scene& TheScene()
{
    static const Scene scene;
    return scene;
}

// A buffer whose first element sits on a 64-byte boundary, as the library's
// work area and the driver's picture buffers do, so that runs do not differ
// by where the allocator happened to put a vector.
template <typename T>
class Aligned64 {
public:
    Aligned64() = default;
    explicit Aligned64(size_t n, T fill = T()) { resize(n, fill); }
    void resize(size_t n, T fill = T())
    {
        storage_.assign(n + 64 / sizeof(T) + 1, fill);
        const auto address = reinterpret_cast<uintptr_t>(storage_.data());
        offset_ = ((64 - address % 64) % 64) / sizeof(T);
        size_ = n;
    }
    T* data() { return storage_.data() + offset_; }
    const T* data() const { return storage_.data() + offset_; }
    size_t size() const { return size_; }
    T& operator[](size_t i) { return data()[i]; }
    const T& operator[](size_t i) const { return data()[i]; }

private:
    std::vector<T> storage_;
    size_t offset_ = 0, size_ = 0;
};

// Planes on 64-byte boundaries, as the library's work area keeps them.
struct AlignedPlanes {
    alignas(64) SHORT y[640 * 480];
    alignas(64) SHORT u[320 * 240];
    alignas(64) SHORT v[320 * 240];
    alignas(64) SHORT scratch[COMPRESSED_DC_RECORD_ENTRIES];
};

const int kSizes[5][2] = {{640, 480}, {352, 288}, {320, 240}, {176, 144}, {160, 120}};

void SizeArgs(benchmark::internal::Benchmark* b)
{
    for (int i = 0; i < 5; ++i) b->Arg(i);
}

void DecodeBench(benchmark::State& state, CompressedDecodeSize size)
{
    const Scene& scene = TheScene();
    auto planes = std::make_unique<AlignedPlanes>();
    UCHAR tone[256];
    for (int i = 0; i < 256; ++i) tone[i] = static_cast<UCHAR>(i);
    FrameStatistics statistics{};
    // The decoder of the level ImgLibProcessFrame would use here.
    CompressedDecoderFn* decode = ImgLibRoutinesFor(ImgLibActiveSimdLevel())->DecodeCompressedFrame;
    for (auto _ : state) {
        const LONG ok =
            decode(size, planes->y, planes->u, planes->v, scene.frame.data(),
                   (ULONG)scene.frame.size(), &statistics, planes->scratch, 5, 20, tone);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    state.counters["coded_bytes"] = static_cast<double>(scene.frame.size());
}

void BM_Decode_Full(benchmark::State& state)
{
    DecodeBench(state, CompressedDecodeFullSize);
}
void BM_Decode_Half(benchmark::State& state)
{
    DecodeBench(state, CompressedDecodeHalfSize);
}
BENCHMARK(BM_Decode_Full)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode_Half)->Unit(benchmark::kMicrosecond);

void TurboJpegToYuv(benchmark::State& state, const std::vector<uint8_t>& jpeg)
{
    tjhandle decompressor = tjInitDecompress();
    std::vector<unsigned char> yuv(640 * 480 * 2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            tjDecompressToYUV2(decompressor, jpeg.data(), jpeg.size(), yuv.data(), 640, 1, 480, 0));
        benchmark::ClobberMemory();
    }
    tjDestroy(decompressor);
    state.counters["coded_bytes"] = static_cast<double>(jpeg.size());
}

void BM_Peer_TurboJpeg_ToYuv(benchmark::State& state)
{
    TurboJpegToYuv(state, TheScene().jpeg);
}
void BM_Peer_TurboJpeg420_ToYuv(benchmark::State& state)
{
    TurboJpegToYuv(state, TheScene().jpeg420);
}
BENCHMARK(BM_Peer_TurboJpeg_ToYuv)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Peer_TurboJpeg420_ToYuv)->Unit(benchmark::kMicrosecond);

void BM_Peer_TurboJpeg_ToBgr(benchmark::State& state)
{
    const Scene& scene = TheScene();
    tjhandle decompressor = tjInitDecompress();
    std::vector<unsigned char> bgr(640 * 480 * 3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tjDecompress2(decompressor, scene.jpeg.data(), scene.jpeg.size(),
                                               bgr.data(), 640, 0, 480, TJPF_BGR, 0));
        benchmark::ClobberMemory();
    }
    tjDestroy(decompressor);
}
BENCHMARK(BM_Peer_TurboJpeg_ToBgr)

    ->Unit(benchmark::kMicrosecond);

// Planes of a decoded scene at one output size (a crop of the full picture).
struct WriterInput {
    explicit WriterInput(int index) : w(kSizes[index][0]), h(kSizes[index][1])
    {
        const Scene& scene = TheScene();
        auto planes = std::make_unique<AlignedPlanes>();
        UCHAR tone[256];
        for (int i = 0; i < 256; ++i) tone[i] = static_cast<UCHAR>(i);
        FrameStatistics statistics{};
        DecodeCompressedFrame(CompressedDecodeFullSize, planes->y, planes->u, planes->v,
                              scene.frame.data(), (ULONG)scene.frame.size(), &statistics,
                              planes->scratch, 5, 32, tone);
        y.resize(w * h);
        u.resize(w * h / 4);
        v.resize(w * h / 4);
        for (int row = 0; row < h; ++row) {
            for (int x = 0; x < w; ++x)
                y[row * w + x] = static_cast<SHORT>(planes->y[row * 640 + x] - 24);
        }
        for (int row = 0; row < h / 2; ++row) {
            for (int x = 0; x < w / 2; ++x) {
                u[row * w / 2 + x] = planes->u[row * 320 + x];
                v[row * w / 2 + x] = planes->v[row * 320 + x];
            }
        }
        // The peers' 8-bit I420 input of the same picture.
        y8.resize(w * h);
        u8.resize(w * h / 4);
        v8.resize(w * h / 4);
        for (size_t i = 0; i < y.size(); ++i)
            y8[i] = static_cast<uint8_t>(std::clamp(y[i] + 24, 0, 255));
        for (size_t i = 0; i < u.size(); ++i) {
            u8[i] = static_cast<uint8_t>(std::clamp(u[i] + 128, 0, 255));
            v8[i] = static_cast<uint8_t>(std::clamp(v[i] + 128, 0, 255));
        }
        out.resize(w * h * 3);
    }
    int w, h;
    Aligned64<SHORT> y, u, v;
    Aligned64<uint8_t> y8, u8, v8, out;
};

void WriterBench(benchmark::State& state, LONG format)
{
    WriterInput in(static_cast<int>(state.range(0)));
    // The compressed path at orientation 0.
    PictureWriterFn* writer = SelectPictureWriter(2, format, 0);
    for (auto _ : state) {
        writer(in.out.data(), in.y.data(), in.u.data(), in.v.data(), in.w, in.h);
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::to_string(in.w) + "x" + std::to_string(in.h));
}

void BM_Write_I420(benchmark::State& state)
{
    WriterBench(state, 2);
}
void BM_Write_RGB24(benchmark::State& state)
{
    WriterBench(state, 1);
}
void BM_Write_YUY2(benchmark::State& state)
{
    WriterBench(state, 3);
}
BENCHMARK(BM_Write_I420)

    ->Apply(SizeArgs)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Write_RGB24)

    ->Apply(SizeArgs)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Write_YUY2)

    ->Apply(SizeArgs)
    ->Unit(benchmark::kMicrosecond);

void BM_Peer_Libyuv_I420ToRGB24(benchmark::State& state)
{
    WriterInput in(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        libyuv::I420ToRGB24(in.y8.data(), in.w, in.u8.data(), in.w / 2, in.v8.data(), in.w / 2,
                            in.out.data(), in.w * 3, in.w, in.h);
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::to_string(in.w) + "x" + std::to_string(in.h));
}

void BM_Peer_Libyuv_I420ToYUY2(benchmark::State& state)
{
    WriterInput in(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        libyuv::I420ToYUY2(in.y8.data(), in.w, in.u8.data(), in.w / 2, in.v8.data(), in.w / 2,
                           in.out.data(), in.w * 2, in.w, in.h);
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::to_string(in.w) + "x" + std::to_string(in.h));
}
BENCHMARK(BM_Peer_Libyuv_I420ToRGB24)

    ->Apply(SizeArgs)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Peer_Libyuv_I420ToYUY2)

    ->Apply(SizeArgs)
    ->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Whole path through the facade.
// ---------------------------------------------------------------------------

NTSTATUS IgnoreAsicWrite(ImageLibraryDevice*, USHORT, UCHAR)
{
    return 0;
}
NTSTATUS IgnoreSensorWrite(ImageLibraryDevice*, UCHAR, UCHAR, USHORT)
{
    return 0;
}
const ImageLibraryDeviceWriters kIgnoreWriters = {IgnoreAsicWrite, IgnoreSensorWrite};

void ProcessFrameBench(benchmark::State& state, LONG format, int index)
{
    const Scene& scene = TheScene();
    ImageLibraryDevice device = {&kIgnoreWriters};
    ImageLibraryHandle* handle = nullptr;
    ImgLibCreate(&device, &handle);
    const LibraryFormatRequest request = {2,    format, kSizes[index][0], kSizes[index][1], 30,
                                          3072, 50};
    ImgLibSetFormat(&device, &handle, &request);
    std::vector<ControlDescription> procAmp(ImgLibProcAmpCount), camera(ImgLibCameraControlCount),
        custom(ImgLibCustomCount);  // all disabled: the intake takes nothing
    Aligned64<UCHAR> raw(IMGLIB_RAW_BUFFER_SIZE - 4, 0xFF), picture(IMGLIB_IMAGE_BUFFER_SIZE);
    auto once = [&] {
        // The library fills the head of the raw buffer with 0xFF after every
        // compressed frame, so the frame is put back each time (a 25 KB copy).
        std::memcpy(raw.data(), scene.frame.data(), scene.frame.size());
        return ImgLibProcessFrame(&device, &handle, picture.data(), raw.data(),
                                  (LONG)scene.frame.size(), procAmp.data(), camera.data(),
                                  custom.data(), 0);
    };
    for (int i = 0; i < 10; ++i) once();  // past the blank frames of the format change
    for (auto _ : state) {
        benchmark::DoNotOptimize(once());
        benchmark::ClobberMemory();
    }
    ImgLibDestroy(&device, &handle);
    state.SetLabel(std::to_string(kSizes[index][0]) + "x" + std::to_string(kSizes[index][1]));
}

void BM_ProcessFrame_I420(benchmark::State& state)
{
    ProcessFrameBench(state, 2, static_cast<int>(state.range(0)));
}
void BM_ProcessFrame_RGB24(benchmark::State& state)
{
    ProcessFrameBench(state, 1, static_cast<int>(state.range(0)));
}
void BM_ProcessFrame_YUY2(benchmark::State& state)
{
    ProcessFrameBench(state, 3, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_ProcessFrame_I420)

    ->Apply(SizeArgs)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessFrame_RGB24)

    ->Apply(SizeArgs)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessFrame_YUY2)

    ->Apply(SizeArgs)
    ->Unit(benchmark::kMicrosecond);

// 640x480 to I420 at each vector level (0 plain, 1 16-byte vectors, 2 AVX2):
// what a processor without AVX2 or without vectors would see.
void BM_ProcessFrame_I420_640x480AtLevel(benchmark::State& state)
{
    const ImgLibSimdLevel level = static_cast<ImgLibSimdLevel>(state.range(0));
    const ImgLibSimdLevel saved = ImgLibForceSimdLevel(level);
    if (ImgLibSimdLevelSupported(level)) {
        ProcessFrameBench(state, 2, 0);
    } else {
        state.SkipWithError("level not supported here");
    }
    ImgLibForceSimdLevel(saved);
}
BENCHMARK(BM_ProcessFrame_I420_640x480AtLevel)

    ->DenseRange(ImgLibSimdScalar, ImgLibSimdAvx2)
    ->ArgName("level")
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
