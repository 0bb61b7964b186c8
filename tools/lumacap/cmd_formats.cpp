// `lumacap formats [--json]`: the video data ranges the capture pin
// publishes (SRB_GET_STREAM_INFO), in published order, each with the frame
// intervals the driver offers at its size (KSPROPERTY_VIDEOCONTROL_FRAME_RATES).
// Every number is read from the driver; none is recomputed here.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/lumacap/command.h"
#include "tools/lumacap/devicejson.h"
#include "tools/lumacap/session.h"

namespace lumacap {
namespace {

// Reads the driver's video formats through a session and prints them as JSON or as a readable
// table. The runner returned by SetupFormats gathers everything first and checks for a lost device
// before printing, so a lost device gives an exit code and no list. The table relies on two small
// formatters, one of which turns intervals in 100 ns units into rates: 333333 becomes 30.000, and
// zero or less becomes a question mark.
std::string Fps(LONGLONG interval)
{
    if (interval <= 0) return "?";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", 10'000'000.0 / static_cast<double>(interval));
    return text;
}

// Shows the code as a number and as four characters, lowest byte first: 0x32595559 gives 844715353
// 'YUY2'.
std::string Compression(DWORD c)
{
    if (c == KS_BI_RGB) return "0 (RGB)";
    std::string s = std::to_string(c) + " '";
    for (int i = 0; i < 4; ++i) {
        const char ch = static_cast<char>((c >> (8 * i)) & 0xFF);
        // Unprintable bytes become dots. Bytes from 0x80 up fail one of the two tests whether char
        // is signed or not.
        s += ch >= 0x20 && ch < 0x7F ? ch : '.';
    }
    return s + "'";
}

// Grouped by subtype as published, one line per size, a second line with
// its frame intervals.
void PrintTable(const std::vector<FormatEntry>& formats)
{
    std::printf("Capture pin %u: %zu video formats\n", kCaptureStream, formats.size());
    std::string subtype;
    for (const FormatEntry& f : formats) {
        const KS_DATARANGE_VIDEO& r = f.range;
        const KS_BITMAPINFOHEADER& b = r.VideoInfoHeader.bmiHeader;
        // A heading is printed whenever the subtype changes, so entries of one subtype must be
        // adjacent to share it. Its bit depth and compression come from the group's first entry.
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
    // The flag is written during parsing, after this function returns, so the runner shares
    // ownership of it.
    auto json = std::make_shared<bool>(false);
    sub.add_flag("--json", *json, "print the formats as a JSON array");
    return [json] {
        return WithSession([&](Session& session) {
            const std::vector<FormatEntry> formats = GatherFormats(session.Device());
            if (session.CheckLost()) return kExitDeviceLost;
            if (*json)
                std::fputs(FormatsJson(formats).c_str(), stdout);
            else
                PrintTable(formats);
            // Output is buffered, so a failed write may surface only at this flush; checking it
            // keeps a truncated list from being reported as success.
            return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
        });
    };
}

LUMACAP_COMMAND(formatsCommand, "formats",
                "List the published video formats with their sizes and frame intervals",
                SetupFormats);

}  // namespace
}  // namespace lumacap
