// Cost of building a motion-JPEG AVI of N frames from N JPEG files:
//   BM_EncodeAVI    one EncodeAVI call per picture, in this process (every
//                   append rewrites the whole index, so the cost per frame
//                   grows with the frame count);
//   BM_CommandLine  the clipforge program with --as-is, whole process (one
//                   pass);
//   BM_CommandLineConform  the same without --as-is: the pictures are
//                   re-encoded with the motion-JPEG tables;
//   BM_FfmpegCopy   ffmpeg -f image2 -c:v copy muxing the same files, whole
//                   process: the peer.
// CLIPFORGE_CLI names another clipforge program to run instead of this
// build's. The per_frame counter is seconds per frame. The 10,000-frame EncodeAVI
// case takes seconds and runs only with CLIPFORGE_BENCH_FULL=1 set.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "clipforge/clipforge.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> MakePicture(int width, int height, uint32_t seed)
{
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = static_cast<uint8_t>(x + seed * 13);
            p[1] = static_cast<uint8_t>(y * 2 + seed);
            p[2] = static_cast<uint8_t>((x ^ y) + seed * 7);
        }
    }
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 80, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = &rgb[static_cast<size_t>(cinfo.next_scanline) * width * 3];
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<uint8_t> jpeg(out, out + outSize);
    free(out);
    return jpeg;
}

// A folder holding f00000.jpg ... for `frames` pictures (320 x 240, eight
// different pictures in turn, hard links after the first eight).
class Corpus {
public:
    static const Corpus& Get(int frames)
    {
        static std::map<int, Corpus> corpora;
        auto it = corpora.find(frames);
        if (it == corpora.end()) it = corpora.emplace(frames, Corpus(frames)).first;
        return it->second;
    }
    const fs::path& Dir() const { return dir_; }
    const std::vector<std::string>& Paths() const { return paths_; }

    Corpus(Corpus&&) = default;
    ~Corpus()
    {
        if (!dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }

private:
    explicit Corpus(int frames)
    {
        std::string templ = (fs::temp_directory_path() / "clipforge-bench-XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) std::abort();
        dir_ = templ;
        for (int i = 0; i < frames; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%05d.jpg", i);
            const fs::path p = dir_ / name;
            if (i < 8) {
                const auto jpeg = MakePicture(320, 240, static_cast<uint32_t>(i));
                std::ofstream(p, std::ios::binary)
                    .write(reinterpret_cast<const char*>(jpeg.data()),
                           static_cast<std::streamsize>(jpeg.size()));
            } else {
                fs::create_hard_link(paths_[static_cast<size_t>(i % 8)], p);
            }
            paths_.push_back(p.string());
        }
    }

    fs::path dir_;
    std::vector<std::string> paths_;
};

void PerFrame(benchmark::State& state, int frames)
{
    state.SetItemsProcessed(state.iterations() * frames);
    state.counters["per_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * frames,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_EncodeAVI(benchmark::State& state)
{
    const int frames = static_cast<int>(state.range(0));
    if (frames > 1000 && getenv("CLIPFORGE_BENCH_FULL") == nullptr) {
        state.SkipWithError("set CLIPFORGE_BENCH_FULL=1 for the 10,000-frame EncodeAVI case");
        return;
    }
    const Corpus& corpus = Corpus::Get(frames);
    const fs::path saved = fs::current_path();
    fs::current_path(corpus.Dir());
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        fs::remove(corpus.Dir() / "avi_test_2.avi", ec);
        state.ResumeTiming();
        for (int i = 0; i < frames; ++i) {
            if (EncodeAVI(nullptr, corpus.Paths()[static_cast<size_t>(i)].c_str(), i == 0) !=
                CLIPFORGE_ADDED) {
                state.SkipWithError("EncodeAVI failed");
                break;
            }
        }
    }
    fs::current_path(saved);
    PerFrame(state, frames);
}

// Runs `command` once per iteration; the output file of the previous
// iteration is removed untimed, so that neither program pays for freeing it.
void RunWhole(benchmark::State& state, const std::string& command, const fs::path& output,
              int frames)
{
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        fs::remove(output, ec);
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError(("failed: " + command).c_str());
            break;
        }
    }
    PerFrame(state, frames);
}

// The program measured: this build's, or CLIPFORGE_CLI (another build's, to
// compare two versions in one run).
std::string Cli()
{
    const char* other = getenv("CLIPFORGE_CLI");
    return other != nullptr && *other != '\0' ? other : CLIPFORGE_CLI_PATH;
}

// --as-is: the pictures are packed as they are, the work ffmpeg's copy does.
void BM_CommandLine(benchmark::State& state)
{
    const int frames = static_cast<int>(state.range(0));
    const Corpus& corpus = Corpus::Get(frames);
    RunWhole(
        state,
        "cd " + corpus.Dir().string() + " && " + Cli() + " --as-is -o cli.avi f*.jpg >/dev/null",
        corpus.Dir() / "cli.avi", frames);
}

// The default run: every picture whose tables differ from the motion-JPEG
// ones is re-encoded (these pictures are), so this measures the re-encoding.
void BM_CommandLineConform(benchmark::State& state)
{
    const int frames = static_cast<int>(state.range(0));
    const Corpus& corpus = Corpus::Get(frames);
    RunWhole(state,
             "cd " + corpus.Dir().string() + " && " + Cli() + " -o cli.avi f*.jpg >/dev/null",
             corpus.Dir() / "cli.avi", frames);
}

void BM_FfmpegCopy(benchmark::State& state)
{
    const int frames = static_cast<int>(state.range(0));
    if (std::system("command -v ffmpeg >/dev/null") != 0) {
        state.SkipWithError("ffmpeg is not installed (scripts/deps.sh installs it)");
        return;
    }
    const Corpus& corpus = Corpus::Get(frames);
    RunWhole(state,
             "cd " + corpus.Dir().string() +
                 " && ffmpeg -nostdin -v error -y -f image2 -framerate 10 -i f%05d.jpg "
                 "-c:v copy ffmpeg.avi",
             corpus.Dir() / "ffmpeg.avi", frames);
}

BENCHMARK(BM_EncodeAVI)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandLine)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CommandLineConform)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FfmpegCopy)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
