// How many 640x480 frames per second the emulated camera renders and encodes
// in each mode (one frame per iteration), so that it never limits the stack
// benchmarks. The peer for the compressed mode is libjpeg-turbo compressing
// the same picture as a 4:2:2 baseline JPEG at a comparable quality;
// BM_CompressedEncode is the encoder alone, without the sensor's exposure.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include "emulator/camera.h"
#include "emulator/compressedencoder.h"

namespace {

emulator::Camera* Camera(bool compressed, double noise)
{
    emulator::CameraOptions o;
    o.scene = "natural";
    o.firmwareRunning = true;
    o.noiseStrength = noise;
    auto* cam = new emulator::Camera(o);
    uint8_t v = compressed ? 0x0F : 0x00;
    usbsim::SetupPacket s{0x40, 4, 0x13, 0x806A, 1};
    cam->Control(s, &v);
    return cam;
}

void BM_RawFrame(benchmark::State& state)
{
    std::unique_ptr<emulator::Camera> cam(Camera(false, 1.0));
    for (auto _ : state) benchmark::DoNotOptimize(cam->RenderFrame());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawFrame)->Unit(benchmark::kMillisecond);

void BM_CompressedFrame(benchmark::State& state)
{
    std::unique_ptr<emulator::Camera> cam(Camera(true, 1.0));
    size_t bytes = 0;
    for (auto _ : state) bytes = cam->RenderFrame().size();
    state.SetItemsProcessed(state.iterations());
    state.counters["frame_bytes"] = double(bytes);
}
BENCHMARK(BM_CompressedFrame)->Unit(benchmark::kMillisecond);

// The ASIC's compressed path alone (colour processing, transform, entropy
// coding) on the sensor's mosaic, without the sensor's exposure: the work the
// peer below does.
void BM_CompressedEncode(benchmark::State& state)
{
    std::unique_ptr<emulator::Camera> cam(Camera(false, 1.0));
    const std::vector<uint8_t> raw = cam->RenderFrame();
    const emulator::AsicProcessing processing;
    std::vector<uint8_t> out, luma;
    for (auto _ : state) {
        emulator::EncodeCompressedFrame(raw.data() + 2, processing, 0, out, &luma);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["frame_bytes"] = double(out.size());
}
BENCHMARK(BM_CompressedEncode)->Unit(benchmark::kMillisecond);

void BM_PeerTurboJpeg422(benchmark::State& state)
{
    std::unique_ptr<emulator::Camera> cam(Camera(true, 1.0));
    cam->RenderFrame();
    auto luma = cam->LastProcessedLuma();
    std::vector<uint8_t> rgb(640 * 480 * 3);
    for (size_t i = 0; i < luma.size(); ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = luma[i];
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    for (auto _ : state) {
        tjCompress2(tj, rgb.data(), 640, 0, 480, TJPF_RGB, &out, &size, TJSAMP_422, 50, 0);
        benchmark::DoNotOptimize(out);
    }
    tjFree(out);
    tjDestroy(tj);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerTurboJpeg422)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
