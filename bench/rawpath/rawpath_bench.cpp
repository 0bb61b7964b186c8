// One 640x480 raw Bayer frame through ImgLibProcessFrame to every output
// format and size, beside OpenCV doing comparable work single-threaded; the
// path's stages on their own at each vector level; and the whole path at
// each level. On a shared machine run with --benchmark_repetitions=N and
// read the "_median" lines; bench/peers.sh prints the ratios to the peers.
//
// Both sides start from a fresh copy of the mosaic every iteration (the
// library suppresses defects in place), so both pay the same 300 KB copy.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/imagelib/bayerreconstruction.h"
#include "driver/imagelib/imglib.h"
#include "driver/imagelib/imglibsimd.h"
#include "driver/imagelib/outputwriters.h"
#include "driver/imagelib/planefilters.h"

#if LC_BENCH_LIBYUV
#include <libyuv.h>
#endif

namespace {

constexpr int kW = 640, kH = 480;

// A smooth colourful scene with some texture, as B G / G R samples.
std::vector<UCHAR> MakeMosaic()
{
    std::vector<UCHAR> m(kW * kH);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            const double r = 128 + 100 * std::sin(x * 0.02) * std::cos(y * 0.015);
            const double g = 128 + 90 * std::sin((x + y) * 0.01) + 20 * std::sin(x * 0.7);
            const double b = 128 + 100 * std::cos(y * 0.025);
            const bool evenRow = (y & 1) == 0, evenColumn = (x & 1) == 0;
            const double v = evenRow ? (evenColumn ? b : g) : (evenColumn ? g : r);
            m[y * kW + x] = static_cast<UCHAR>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    }
    return m;
}

const std::vector<UCHAR>& Mosaic()
{
    static const std::vector<UCHAR> mosaic = MakeMosaic();
    return mosaic;
}

NTSTATUS DiscardAsic(ImageLibraryDevice*, USHORT, UCHAR)
{
    return STATUS_SUCCESS;
}
NTSTATUS DiscardSensor(ImageLibraryDevice*, UCHAR, UCHAR, USHORT)
{
    return STATUS_SUCCESS;
}
const ImageLibraryDeviceWriters kDiscard = {DiscardAsic, DiscardSensor};

struct Size {
    int w, h;
};
const Size kSizes[5] = {{640, 480}, {352, 288}, {320, 240}, {176, 144}, {160, 120}};

void RunRawPath(benchmark::State& state, int format, Size size)
{
    ImageLibraryDevice device{&kDiscard};
    ImageLibraryHandle* handle = nullptr;
    ImgLibCreate(&device, &handle);
    const LibraryFormatRequest request = {2, format, size.w, size.h, 30, 3072, 100};
    ImgLibSetFormat(&device, &handle, &request);

    std::vector<ControlDescription> procAmp(9), camera(7), custom(20);
    camera[4].AutoFg = 1;
    procAmp[7].AutoFg = 1;
    alignas(64) static UCHAR raw[IMGLIB_RAW_BUFFER_SIZE];
    alignas(64) static UCHAR picture[IMGLIB_IMAGE_BUFFER_SIZE];
    auto load = [&] {
        raw[0] = raw[1] = 0;
        std::memcpy(raw + 2, Mosaic().data(), kW * kH);
    };
    LONG result = 0;
    for (int i = 0; i < 20; ++i) {  // past the blank frames after a format change
        load();
        result = ImgLibProcessFrame(&device, &handle, picture, raw, 307202, procAmp.data(),
                                    camera.data(), custom.data(), 0);
    }
    if (result != 1) state.SkipWithError("the raw path did not convert the frame");
    for (auto _ : state) {
        load();
        result = ImgLibProcessFrame(&device, &handle, picture, raw, 307202, procAmp.data(),
                                    camera.data(), custom.data(), 0);
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    ImgLibDestroy(&device, &handle);
}

void BM_LibraryRawPath(benchmark::State& state)
{
    RunRawPath(state, static_cast<int>(state.range(0)), kSizes[state.range(1)]);
}

// The OpenCV code whose mosaic matches B G / G R (blue at even row and
// column): chosen by demosaicing a pure-red test pattern, so a mismatch in
// OpenCV's naming cannot silently benchmark the wrong layout.
int MatchingBayerCode()
{
    static const int code = [] {
        cv::Mat mosaic(kH, kW, CV_8UC1, cv::Scalar(0));
        for (int y = 1; y < kH; y += 2)
            for (int x = 1; x < kW; x += 2) mosaic.at<UCHAR>(y, x) = 200;  // R sites only
        const int candidates[4] = {cv::COLOR_BayerRG2BGR_EA, cv::COLOR_BayerBG2BGR_EA,
                                   cv::COLOR_BayerGR2BGR_EA, cv::COLOR_BayerGB2BGR_EA};
        for (int c : candidates) {
            cv::Mat bgr;
            cv::cvtColor(mosaic, bgr, c);
            const cv::Vec3b centre = bgr.at<cv::Vec3b>(kH / 2, kW / 2);
            if (centre[2] > 150 && centre[0] < 50) return c;
        }
        return -1;
    }();
    return code;
}

void BM_OpenCvRawPipeline(benchmark::State& state)
{
    cv::setNumThreads(1);
    const int code = MatchingBayerCode();
    if (code < 0) {
        state.SkipWithError("no OpenCV Bayer code matches the B G / G R mosaic");
        return;
    }
    cv::Mat mosaic(kH, kW, CV_8UC1);
    cv::Mat source(kH, kW, CV_8UC1, const_cast<UCHAR*>(Mosaic().data()));
    cv::Mat bgr, mixed, yuv;
    const cv::Matx33f matrix(1.25f, -0.125f, -0.125f, -0.25f, 1.5f, -0.25f, -0.375f, -0.375f,
                             1.75f);
    cv::Mat lut(1, 256, CV_8UC1);
    for (int i = 0; i < 256; ++i)
        lut.at<UCHAR>(i) = static_cast<UCHAR>(255 * std::pow(i / 255.0, 0.8));
    const cv::Mat sharpen =
        (cv::Mat_<float>(3, 3) << 0, -0.25f, 0, -0.25f, 2, -0.25f, 0, -0.25f, 0);
    // Outside the loop, so that OpenCV reuses its buffers as the library does.
    cv::Mat yMapped, ySharp, uBlur, vBlur;
    for (auto _ : state) {
        source.copyTo(mosaic);
        cv::cvtColor(mosaic, bgr, code);
        cv::transform(bgr, mixed, matrix);
        cv::cvtColor(mixed, yuv, cv::COLOR_BGR2YUV_I420);
        cv::Mat y = yuv.rowRange(0, kH);
        cv::Mat u(kH / 2, kW / 2, CV_8UC1, yuv.ptr(kH));
        cv::Mat v(kH / 2, kW / 2, CV_8UC1, yuv.ptr(kH) + kW * kH / 4);
        cv::LUT(y, lut, yMapped);
        cv::filter2D(yMapped, ySharp, -1, sharpen);
        cv::blur(u, uBlur, cv::Size(3, 3));
        cv::blur(v, vBlur, cv::Size(3, 3));
        benchmark::DoNotOptimize(ySharp.data);
        benchmark::DoNotOptimize(vBlur.data);
    }
}

// ---------------------------------------------------------------------------
// The raw path's stages at 640x480, one vector level each (0 plain, 1 16-byte
// vectors, 2 AVX2), to see where the time of the whole path goes.
// ---------------------------------------------------------------------------

// Forces the level for one benchmark and restores the library's choice.
struct ForcedLevel {
    explicit ForcedLevel(benchmark::State& state)
        : level(static_cast<ImgLibSimdLevel>(state.range(0))), saved(ImgLibForceSimdLevel(level))
    {
        if (!ImgLibSimdLevelSupported(level)) state.SkipWithError("level not supported here");
    }
    ~ForcedLevel() { ImgLibForceSimdLevel(saved); }
    ImgLibSimdLevel level, saved;
};

void LevelArgs(benchmark::internal::Benchmark* b)
{
    for (int level = ImgLibSimdScalar; level <= ImgLibSimdAvx2; ++level) b->Arg(level);
    b->ArgName("level");
}

const UCHAR* IdentityTone()
{
    static UCHAR tone[256];
    for (int i = 0; i < 256; ++i) tone[i] = static_cast<UCHAR>(i);
    return tone;
}

const signed char kMatrix[9] = {40, -4, -4, -8, 48, -8, -12, -12, 56};

// 640x480 luma and 320x240 chroma planes, 64-byte aligned as in the work area.
struct StagePlanes {
    alignas(64) SHORT y[kW * kH];
    alignas(64) SHORT u[kW * kH / 4];
    alignas(64) SHORT v[kW * kH / 4];
    alignas(64) SHORT out[kW * kH];
};

void BM_Stage_SuppressDefects(benchmark::State& state)
{
    const ForcedLevel forced(state);
    std::vector<UCHAR> mosaic(Mosaic());
    for (auto _ : state) {
        std::memcpy(mosaic.data(), Mosaic().data(), mosaic.size());
        SuppressDefects(mosaic.data(), kW, kH, 20, 60);
        benchmark::ClobberMemory();
    }
}

void BM_Stage_ReconstructFull(benchmark::State& state)
{
    const ForcedLevel forced(state);
    auto planes = std::make_unique<StagePlanes>();
    FrameStatistics statistics{};
    for (auto _ : state) {
        ReconstructFull(planes->y, planes->u, planes->v, Mosaic().data(), kW, kH, &statistics, 5,
                        20, IdentityTone(), kMatrix, 66, 132);
        benchmark::ClobberMemory();
    }
}

void BM_Stage_ReconstructBinned(benchmark::State& state)
{
    const ForcedLevel forced(state);
    auto planes = std::make_unique<StagePlanes>();
    FrameStatistics statistics{};
    for (auto _ : state) {
        ReconstructBinned(planes->y, planes->u, planes->v, Mosaic().data(), kW, kH, &statistics, 5,
                          20, IdentityTone(), kMatrix, 66, 132);
        benchmark::ClobberMemory();
    }
}

void BM_Stage_SharpenAxialDiagonal(benchmark::State& state)
{
    const ForcedLevel forced(state);
    auto planes = std::make_unique<StagePlanes>();
    FrameStatistics statistics{};
    ReconstructFull(planes->y, planes->u, planes->v, Mosaic().data(), kW, kH, &statistics, 5, 20,
                    IdentityTone(), kMatrix, 66, 132);
    for (auto _ : state) {
        SharpenLuma(planes->y, planes->out, kW, kH, 42, 2, SharpenAxialDiagonal);
        benchmark::ClobberMemory();
    }
}

void BM_Stage_SmoothChroma(benchmark::State& state)
{
    const ForcedLevel forced(state);
    auto planes = std::make_unique<StagePlanes>();
    FrameStatistics statistics{};
    ReconstructFull(planes->y, planes->u, planes->v, Mosaic().data(), kW, kH, &statistics, 5, 20,
                    IdentityTone(), kMatrix, 66, 132);
    for (auto _ : state) {
        SmoothChroma(planes->u, planes->out, kW / 2, kH / 2, 32);
        SmoothChroma(planes->v, planes->out + kW * kH / 4, kW / 2, kH / 2, 32);
        benchmark::ClobberMemory();
    }
}

// The whole path, 640x480 to I420, at each level: what a processor without
// AVX2 (level 1) or without vectors (level 0) would see.
void BM_LibraryRawPathI420AtLevel(benchmark::State& state)
{
    const ForcedLevel forced(state);
    RunRawPath(state, 2, kSizes[0]);
}

BENCHMARK(BM_LibraryRawPathI420AtLevel)

    ->Apply(LevelArgs)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stage_SuppressDefects)

    ->Apply(LevelArgs)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stage_ReconstructFull)

    ->Apply(LevelArgs)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stage_ReconstructBinned)

    ->Apply(LevelArgs)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stage_SharpenAxialDiagonal)

    ->Apply(LevelArgs)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stage_SmoothChroma)

    ->Apply(LevelArgs)
    ->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// The writers as the raw path runs them: 640x480 planes from the mosaic,
// sharpened and smoothed band by band (32 rows) and each band written while
// it is in cache. Only the writer calls are timed (manual time), so the
// figure is the writer's share of the path; BM_Writer_WholePlanes is the
// same writer over whole planes that are not in cache the way the pipeline
// leaves them (each call reads 768 KB of 16-bit samples). The libyuv peers
// convert 8-bit I420 of the same picture (460 KB of input), as in
// bench_imagelib.
// ---------------------------------------------------------------------------

struct WriterPlanes {
    WriterPlanes()
    {
        FrameStatistics statistics{};
        ReconstructFull(a->y, a->u, a->v, Mosaic().data(), kW, kH, &statistics, 5, 20,
                        IdentityTone(), kMatrix, 66, 132);
        for (int i = 0; i < kW * kH; ++i)
            y8[i] = static_cast<UCHAR>(std::clamp(a->y[i] + 24, 0, 255));
        for (int i = 0; i < kW * kH / 4; ++i) {
            u8[i] = static_cast<UCHAR>(std::clamp(a->u[i] + 128, 0, 255));
            v8[i] = static_cast<UCHAR>(std::clamp(a->v[i] + 128, 0, 255));
        }
    }
    std::unique_ptr<StagePlanes> a = std::make_unique<StagePlanes>();
    std::unique_ptr<StagePlanes> b = std::make_unique<StagePlanes>();
    std::vector<UCHAR> y8 = std::vector<UCHAR>(kW * kH), u8 = std::vector<UCHAR>(kW * kH / 4),
                       v8 = std::vector<UCHAR>(kW * kH / 4);
    std::vector<UCHAR> out = std::vector<UCHAR>(kW * kH * 3);
};

void BM_Writer_InRawPathBands(benchmark::State& state)
{
    WriterPlanes p;
    const LONG format = static_cast<LONG>(state.range(0));
    PictureGeometry geometry;
    SelectPictureGeometry(1, format, 0, &geometry);  // the raw path at orientation 0
    PictureRowsWriterFn* writer =
        PictureRowsWriterAtLevel(ImgLibActiveSimdLevel(), format, geometry);
    SHORT* bu = p.b->out;  // set B's chroma beside its luma
    SHORT* bv = p.b->out + kW * kH / 4;
    for (auto _ : state) {
        std::chrono::steady_clock::duration writing{};
        for (LONG first = 0; first < kH; first += 32) {
            const LONG end = std::min<LONG>(first + 32, kH);
            SharpenLumaRows(p.a->y, p.b->y, kW, kH, first, end, 42, 2, SharpenAxialDiagonal);
            SmoothChromaRows(p.a->u, bu, kW / 2, kH / 2, first / 2, end / 2, 32);
            SmoothChromaRows(p.a->v, bv, kW / 2, kH / 2, first / 2, end / 2, 32);
            const auto start = std::chrono::steady_clock::now();
            writer(p.out.data(), p.b->y, bu, bv, kW, kH, first / 2, end / 2);
            writing += std::chrono::steady_clock::now() - start;
        }
        benchmark::ClobberMemory();
        state.SetIterationTime(std::chrono::duration<double>(writing).count());
    }
}

void BM_Writer_WholePlanes(benchmark::State& state)
{
    WriterPlanes p;
    const LONG format = static_cast<LONG>(state.range(0));
    PictureWriterFn* writer = SelectPictureWriter(1, format, 0);
    for (auto _ : state) {
        writer(p.out.data(), p.a->y, p.a->u, p.a->v, kW, kH);
        benchmark::ClobberMemory();
    }
}

#if LC_BENCH_LIBYUV
void BM_Peer_Libyuv_FromI420(benchmark::State& state)
{
    WriterPlanes p;
    const LONG format = static_cast<LONG>(state.range(0));
    for (auto _ : state) {
        if (format == 1) {
            libyuv::I420ToRGB24(p.y8.data(), kW, p.u8.data(), kW / 2, p.v8.data(), kW / 2,
                                p.out.data(), kW * 3, kW, kH);
        } else {
            libyuv::I420ToYUY2(p.y8.data(), kW, p.u8.data(), kW / 2, p.v8.data(), kW / 2,
                               p.out.data(), kW * 2, kW, kH);
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Peer_Libyuv_FromI420)
    ->ArgName("format")
    ->Arg(1)
    ->Arg(3)
    ->Unit(benchmark::kMicrosecond);
#endif

BENCHMARK(BM_Writer_InRawPathBands)
    ->ArgName("format")
    ->Arg(1)
    ->Arg(3)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Writer_WholePlanes)->ArgName("format")->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);

void LibraryArgs(benchmark::internal::Benchmark* b)
{
    for (int format = 1; format <= 3; ++format)
        for (int size = 0; size < 5; ++size) b->Args({format, size});
    b->ArgNames({"format", "size"});
}

BENCHMARK(BM_LibraryRawPath)

    ->Apply(LibraryArgs)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenCvRawPipeline)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
