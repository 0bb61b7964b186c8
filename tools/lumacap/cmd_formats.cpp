// `lumacap formats [--json]`: the video data ranges the capture pin
// publishes (SRB_GET_STREAM_INFO), in published order, each with the frame
// intervals the driver offers at its size (KSPROPERTY_VIDEOCONTROL_FRAME_RATES).
// Every number is read from the driver; none is recomputed here.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/lumacap/command.h"
#include "tools/lumacap/controlnames.h"
#include "tools/lumacap/session.h"

namespace lumacap {
namespace {

constexpr ULONG kCaptureStream = 0;

struct Format {
    size_t index;  // in the stream's published range array
    std::string subtype;
    KS_DATARANGE_VIDEO range;
    std::vector<LONGLONG> intervals;  // empty when the driver has none for the size
};

std::vector<Format> Gather(host::CameraDevice& device)
{
    std::vector<Format> formats;
    const host::DeviceDescription& d = device.Description();
    if (d.streams.empty()) return formats;
    const std::vector<host::DataRange>& ranges = d.streams[kCaptureStream].ranges;
    for (size_t i = 0; i < ranges.size(); ++i) {
        const KS_DATARANGE_VIDEO* video = ranges[i].Video();
        if (video == nullptr) continue;
        Format f{i, ranges[i].Subtype(), *video, {}};
        const KS_BITMAPINFOHEADER& b = video->VideoInfoHeader.bmiHeader;
        std::vector<LONGLONG> intervals;
        if (NT_SUCCESS(device
                           .GetFrameRates(kCaptureStream, static_cast<ULONG>(i),
                                          {b.biWidth, b.biHeight}, &intervals)
                           .status))
            f.intervals = std::move(intervals);
        formats.push_back(std::move(f));
    }
    return formats;
}

void PrintJson(const std::vector<Format>& formats)
{
    std::string out = "[";
    for (size_t n = 0; n < formats.size(); ++n) {
        const Format& f = formats[n];
        const KS_DATARANGE_VIDEO& r = f.range;
        const KS_BITMAPINFOHEADER& b = r.VideoInfoHeader.bmiHeader;
        out += n ? ",\n  " : "\n  ";
        out += "{\"index\": " + std::to_string(f.index);
        out += ", \"subtype\": " + JsonString(f.subtype);
        out += ", \"width\": " + std::to_string(b.biWidth);
        out += ", \"height\": " + std::to_string(b.biHeight);
        out += ", \"sampleSize\": " + std::to_string(r.DataRange.SampleSize);
        out += ", \"biSizeImage\": " + std::to_string(b.biSizeImage);
        out += ", \"biBitCount\": " + std::to_string(b.biBitCount);
        out += ", \"biCompression\": " + std::to_string(b.biCompression);
        out += ", \"minBitsPerSecond\": " + std::to_string(r.ConfigCaps.MinBitsPerSecond);
        out += ", \"maxBitsPerSecond\": " + std::to_string(r.ConfigCaps.MaxBitsPerSecond);
        out += ", \"dwBitRate\": " + std::to_string(r.VideoInfoHeader.dwBitRate);
        out += ", \"avgTimePerFrame\": " + std::to_string(r.VideoInfoHeader.AvgTimePerFrame);
        out += ", \"minFrameInterval\": " + std::to_string(r.ConfigCaps.MinFrameInterval);
        out += ", \"maxFrameInterval\": " + std::to_string(r.ConfigCaps.MaxFrameInterval);
        out += ", \"frameIntervals\": [";
        for (size_t k = 0; k < f.intervals.size(); ++k)
            out += (k ? ", " : "") + std::to_string(f.intervals[k]);
        out += "]}";
    }
    out += formats.empty() ? "]\n" : "\n]\n";
    std::fputs(out.c_str(), stdout);
}

std::string Fps(LONGLONG interval)
{
    if (interval <= 0) return "?";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", 10'000'000.0 / static_cast<double>(interval));
    return text;
}

std::string Compression(DWORD c)
{
    if (c == KS_BI_RGB) return "0 (RGB)";
    std::string s = std::to_string(c) + " '";
    for (int i = 0; i < 4; ++i) {
        const char ch = static_cast<char>((c >> (8 * i)) & 0xFF);
        s += ch >= 0x20 && ch < 0x7F ? ch : '.';
    }
    return s + "'";
}

// Grouped by subtype as published, one line per size, a second line with
// its frame intervals.
void PrintTable(const std::vector<Format>& formats)
{
    std::printf("Capture pin %u: %zu video formats\n", kCaptureStream, formats.size());
    std::string subtype;
    for (const Format& f : formats) {
        const KS_DATARANGE_VIDEO& r = f.range;
        const KS_BITMAPINFOHEADER& b = r.VideoInfoHeader.bmiHeader;
        if (f.subtype != subtype) {
            subtype = f.subtype;
            std::printf("\n%s: %u bits per pixel, biCompression %s\n", subtype.c_str(),
                        b.biBitCount, Compression(b.biCompression).c_str());
        }
        const std::string size = std::to_string(b.biWidth) + "x" + std::to_string(b.biHeight);
        std::printf("  [%2zu] %-8s %8u bytes   default %s fps (%lld)   intervals %lld..%lld\n",
                    f.index, size.c_str(), b.biSizeImage,
                    Fps(r.VideoInfoHeader.AvgTimePerFrame).c_str(),
                    static_cast<long long>(r.VideoInfoHeader.AvgTimePerFrame),
                    static_cast<long long>(r.ConfigCaps.MinFrameInterval),
                    static_cast<long long>(r.ConfigCaps.MaxFrameInterval));
        std::string rates;
        for (LONGLONG interval : f.intervals)
            rates +=
                (rates.empty() ? "" : ", ") + Fps(interval) + " (" + std::to_string(interval) + ")";
        std::printf("       frame rates: %s\n", rates.empty() ? "none offered" : rates.c_str());
    }
}

CommandRunner SetupFormats(CLI::App& sub)
{
    auto json = std::make_shared<bool>(false);
    sub.add_flag("--json", *json, "print the formats as a JSON array");
    return [json] {
        return WithSession([&](Session& session) {
            const std::vector<Format> formats = Gather(session.Device());
            if (session.CheckLost()) return kExitDeviceLost;
            if (*json)
                PrintJson(formats);
            else
                PrintTable(formats);
            return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
        });
    };
}

LUMACAP_COMMAND(formatsCommand, "formats",
                "List the published video formats with their sizes and frame intervals",
                SetupFormats);

}  // namespace
}  // namespace lumacap
