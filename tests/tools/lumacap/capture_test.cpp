// `lumacap capture` from the outside, through the real driver on the emulated
// camera, with ffprobe and ffmpeg as the clients of every output. The
// delivered pictures are known through --dump-raw: its frames and
// session.json, replayed by `lumacap convert`, must give the delivered
// pictures byte for byte, and every output is compared with them (exactly,
// or within 40 dB PSNR for motion JPEG). Also: the USB trace's grammar, a
// camera removed mid-capture (exit 3, a complete file), and refused
// arguments (one clear line, nothing left behind).
//
// The platform clock runs at 4x real time (LUMACAP_CLOCK_SPEED) and every
// run uses --no-state.
// GCC 12 with the sanitizers' optimisation reports std::regex's own
// std::function members as maybe-uninitialized (a false positive in the
// library's headers, instantiated here).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A file that is absent or can't be opened reads as an empty string, not as an error, so a caller
// notices it only through a later comparison or an empty JsonValue.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> ReadBytes(const fs::path& path)
{
    const std::string s = ReadText(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Single quotes keep spaces and shell characters in a path literal. The string itself must hold no
// single quote, as nothing is escaped here.
std::string Quote(const std::string& s)
{
    return "'" + s + "'";
}

struct RunResult {
    // -1 stays in place for a command that did not exit normally; no expected exit code is
    // negative, so it can't pass for one.
    int status = -1;
    std::string out;
    std::string err;
};

// One picture format as delivered.
size_t PictureBytes(const std::string& format, int w, int h)
{
    // Widening w first keeps the product in size_t. 640x480 gives 460,800 bytes as i420, 320x240
    // gives 153,600 as yuy2, and any other name counts as three bytes per pixel, so 320x240 gives
    // 230,400.
    if (format == "i420") return size_t(w) * h * 3 / 2;
    if (format == "yuy2") return size_t(w) * h * 2;
    return size_t(w) * h * 3;
}

// Numbers after `"key": ` in a JSON text (the first occurrence after `from`).
std::string JsonValue(const std::string& json, const std::string& key, size_t from = 0)
{
    // The quotes, colon and space are part of the search, so a longer key that merely ends in
    // `key` doesn't match. A missing key yields an empty string, which std::stol would turn into
    // an exception.
    const size_t at = json.find("\"" + key + "\": ", from);
    if (at == std::string::npos) return {};
    // Two quotes, the colon and the space make the 4: for `frames` the value begins 10 characters
    // after the match. A quoted value is returned without its quotes and without handling escapes;
    // a bare one runs up to the next comma or closing bracket, so an array comes back cut short.
    size_t begin = at + key.size() + 4;
    size_t end = begin;
    if (json[begin] == '"') {
        end = json.find('"', begin + 1);
        return json.substr(begin + 1, end - begin - 1);
    }
    while (end < json.size() && json[end] != ',' && json[end] != '}' && json[end] != ']') ++end;
    return json.substr(begin, end - begin);
}

// Gives each test a folder of its own and runs the real binary through the shell, with stdout and
// stderr caught in files there. Expected pictures come from Replay, actual ones from the output
// file itself or from Probe and Decode.
class CaptureCommand : public ::testing::Test {
protected:
    // Set in the test process so that every child inherits it, whether started by std::system or
    // by fork and exec.
    static void SetUpTestSuite() { setenv("LUMACAP_CLOCK_SPEED", "4", 1); }

    void SetUp() override
    {
        // The process id keeps test processes that run side by side apart, the test name keeps
        // tests of one process apart. A parameterised test has a slash in its name, which is why
        // the folder is made with create_directories and not create_directory.
        dir_ = fs::path(::testing::TempDir()) /
               ("lumacap_capture_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path Path(const std::string& name) const { return dir_ / name; }

    RunResult Shell(const std::string& command)
    {
        RunResult r;
        // The redirections follow the whole command, so in `cd X && program` they apply to the
        // program alone. They are opened after the cd, which works because the paths don't depend
        // on the working directory when the temporary folder is absolute.
        const std::string full = command + " >" + Quote(Path("stdout").string()) + " 2>" +
                                 Quote(Path("stderr").string());
        const int raw = std::system(full.c_str());
        // std::system returns a wait status, not an exit code. A return of -1 from it fails
        // WIFEXITED as well and ends up as -1.
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = ReadText(Path("stdout"));
        r.err = ReadText(Path("stderr"));
        // Removed at once, so that the folder then holds only what the command itself wrote; the
        // test of refused arguments counts what is left there.
        fs::remove(Path("stdout"));
        fs::remove(Path("stderr"));
        return r;
    }
    RunResult Lumacap(const std::string& arguments)
    {
        // The global option comes first and the caller supplies the subcommand, so `arguments` may
        // begin with further global options such as --bus or --faults.
        return Shell(Quote(LUMACAP_BINARY) + " --no-state " + arguments);
    }

    // The pictures a --dump-raw folder replays to through `lumacap convert`,
    // in output order: the frames with a delivered index, by that index.
    std::vector<std::vector<uint8_t>> Replay(const fs::path& dump, const std::string& format, int w,
                                             int h)
    {
        // The command line for convert is rebuilt from what the session recorded, so the replay
        // runs with the capture's own bus, rate, packet size, level and controls.
        const std::string session = ReadText(dump / "session.json");
        // The controls go on the command line once and hold for all frames. A session that changed
        // controls or format midway could not be reproduced this way, so both change lists have to
        // be empty.
        EXPECT_NE(session.find("\"controlChanges\": []"), std::string::npos)
            << "this replay takes one set of controls";
        EXPECT_NE(session.find("\"setFormats\": []"), std::string::npos);
        std::string args = "convert --bus " + JsonValue(session, "bus") + " --format " + format +
                           " --size " + std::to_string(w) + "x" + std::to_string(h) + " --rate " +
                           JsonValue(session, "rate") + " --packet-size " +
                           JsonValue(session, "packetSize") + " --level " +
                           JsonValue(session, "level");
        if (JsonValue(session, "blank") == "true") args += " --blank";
        // The control arrays passed with the first frame.
        static const char* const kProcAmp[] = {"Brightness",  "Contrast",     "Hue",
                                               "Saturation",  "Sharpness",    "Gamma",
                                               "ColorEnable", "WhiteBalance", "BackLightComp"};
        static const char* const kCamera[] = {"Pan",      "Tilt", "Roll", "Zoom",
                                              "Exposure", "Iris", "Focus"};
        // Matches one control's entry, eight integers with no spaces between them; group 1 is the
        // list without its brackets, in the form --control takes.
        const std::regex entry(R"(\[(-?\d+(?:,-?\d+){7})\])");
        auto controls = [&](const std::string& set, size_t count, auto name) {
            const size_t at = session.find("\"" + set + "\": [[");
            EXPECT_NE(at, std::string::npos) << set;
            // The search starts at the outer bracket of the array. The pattern wants a digit or
            // minus sign after the bracket, so the first match is the first inner entry.
            auto it =
                std::sregex_iterator(session.begin() + at + set.size() + 4, session.end(), entry);
            // Entry i belongs to name i, so the name tables must keep the order of the session's
            // arrays. The iterator doesn't stop at the end of the array: a count above its length
            // would read on into the entries that follow.
            for (size_t i = 0; i < count; ++i, ++it) {
                args += " --control " + name(i) + "=" + (*it)[1].str();
            }
        };
        controls("videoprocamp", 9, [](size_t i) { return std::string(kProcAmp[i]); });
        controls("cameracontrol", 7, [](size_t i) { return std::string(kCamera[i]); });
        controls("custom", 20, [](size_t i) { return "Setting" + std::to_string(i); });

        // Frames in order; which replayed picture is which delivered one.
        const std::regex frame(
            R"re(\{"file": "(frame-\d+\.bin)", "result": ([01]), "delivered": (\d+|null)\})re");
        // Holds one slot for each picture convert is expected to write, in file order: the
        // delivered index, or -1 for a picture that was made but not delivered.
        std::vector<long> deliveredOf;  // per replayed picture
        std::string files;
        for (auto it = std::sregex_iterator(session.begin(), session.end(), frame);
             it != std::sregex_iterator(); ++it) {
            // Every recorded frame goes to convert, but only one with result 1 gets a slot.
            // Results 1, 0, 1 with delivered 0, null, 1 pass three files and leave the slots {0,
            // 1}, so two pictures are expected in the output.
            files += " " + Quote((dump / (*it)[1].str()).string());
            if ((*it)[2] == "1")
                deliveredOf.push_back((*it)[3] == "null" ? -1 : std::stol((*it)[3]));
        }
        const RunResult r = Lumacap(args + " -o " + Quote(Path("replay.raw").string()) + files);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<uint8_t> all = ReadBytes(Path("replay.raw"));
        const size_t n = PictureBytes(format, w, h);
        // Ties the slots to the bytes: if convert made more or fewer pictures than the capture
        // recorded, slot k would no longer describe picture k.
        EXPECT_EQ(all.size(), deliveredOf.size() * n);
        std::map<long, std::vector<uint8_t>> byIndex;
        // The second condition keeps the slice inside the data when the size check above has
        // failed, as EXPECT lets the function go on.
        for (size_t k = 0; k < deliveredOf.size() && (k + 1) * n <= all.size(); ++k) {
            if (deliveredOf[k] >= 0)
                byIndex[deliveredOf[k]].assign(all.begin() + k * n, all.begin() + (k + 1) * n);
        }
        std::vector<std::vector<uint8_t>> pictures;
        // The map yields its keys in ascending order, which turns file order into delivery order.
        for (auto& [index, picture] : byIndex) {
            // The number of pictures stored so far is the index the next one must have. Indices 0,
            // 1, 3 fail at the third, where 3 meets 2.
            EXPECT_EQ(index, long(pictures.size())) << "delivered indices have a gap";
            pictures.push_back(std::move(picture));
        }
        return pictures;
    }

    // ffprobe's answer for the first video stream: key=value lines.
    std::map<std::string, std::string> Probe(const fs::path& file, const std::string& extra = "")
    {
        // With -count_frames ffprobe reads the stream through and counts, so nb_read_frames is
        // what a client really gets and not a number copied from a header. `extra` stands before
        // the file name, where it can name the demuxer.
        const RunResult r =
            Shell("ffprobe -v error " + extra +
                  " -count_frames -select_streams v:0 -show_entries "
                  "stream=codec_name,width,height,pix_fmt,color_range,r_frame_rate,nb_read_frames "
                  "-of default=noprint_wrappers=1 " +
                  Quote(file.string()));
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::string> values;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            // Split at the first equals sign; lines without one are skipped. A key ffprobe didn't
            // print reads as an empty string through operator[], so a comparison with it fails
            // instead of crashing.
            const size_t eq = line.find('=');
            if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return values;
    }

    // Every frame of `file` decoded by ffmpeg into `pixFmt` raw pictures;
    // ffmpeg must report no error.
    std::vector<uint8_t> Decode(const fs::path& file, const std::string& pixFmt,
                                const std::string& input = "")
    {
        const fs::path out = Path("decoded.raw");
        // Options in `input` stand before -i and so apply to reading the file; those after it
        // describe the raw output.
        const RunResult r = Shell("ffmpeg -v error -y " + input + " -i " + Quote(file.string()) +
                                  " -f rawvideo -pix_fmt " + pixFmt + " " + Quote(out.string()));
        EXPECT_EQ(r.status, 0) << r.err;
        // At this log level ffmpeg stays silent unless something is wrong, so even damage it could
        // recover from, with exit code 0, shows up here.
        EXPECT_EQ(r.err, "") << "ffmpeg reported errors decoding " << file;
        std::vector<uint8_t> bytes = ReadBytes(out);
        // A later decode in the same test then can't pick up these pictures if its own ffmpeg run
        // writes nothing.
        fs::remove(out);
        return bytes;
    }

    fs::path dir_;
};

// The error is averaged over all n bytes together, whatever plane or colour they belong to. Every
// byte off by 2 gives a mean square of 4 and about 42.1 dB, which passes the limit of 40; off by 3
// gives 9 and about 38.6 dB, which doesn't.
double Psnr(const uint8_t* a, const uint8_t* b, size_t n)
{
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    // Equal pictures have no error to divide by; 99 stands in for infinity and lies above the
    // limit.
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

// RGB24 as delivered (bottom-up B,G,R) to upright R,G,B.
std::vector<uint8_t> Upright(const std::vector<uint8_t>& bgr, int w, int h)
{
    std::vector<uint8_t> rgb(bgr.size());
    for (int y = 0; y < h; ++y) {
        // Output row 0 comes from the last input row, 143 for a height of 144. Rows are taken as
        // exactly w * 3 bytes with no padding.
        const uint8_t* in = bgr.data() + size_t(h - 1 - y) * w * 3;
        uint8_t* out = rgb.data() + size_t(y) * w * 3;
        for (int x = 0; x < w; ++x) {
            // Swaps the outer two bytes of each pixel; green keeps its place.
            out[3 * x] = in[3 * x + 2];
            out[3 * x + 1] = in[3 * x + 1];
            out[3 * x + 2] = in[3 * x];
        }
    }
    return rgb;
}

// YUY2 as delivered to planar 4:2:2 (Y, U, V planes).
std::vector<uint8_t> Planar422(const std::vector<uint8_t>& yuy2, int w, int h)
{
    // Four input bytes Y, U, Y, V cover two pixels, so the chroma planes hold half as many bytes
    // as the luma plane. At 320x240 luma fills 0 to 76,799, U starts at 76,800 and V at 115,200,
    // 153,600 bytes in all.
    const size_t pixels = size_t(w) * h;
    std::vector<uint8_t> p(pixels * 2);
    for (size_t i = 0; i < pixels / 2; ++i) {
        p[2 * i] = yuy2[4 * i];
        p[pixels + i] = yuy2[4 * i + 1];
        p[2 * i + 1] = yuy2[4 * i + 2];
        p[pixels + pixels / 2 + i] = yuy2[4 * i + 3];
    }
    return p;
}

// One row of the table below: what to ask of the capture, what ffprobe must say about the result,
// and how its pixels are compared.
struct OutputCase {
    const char* name;
    const char* bus;
    const char* format;
    int width, height;
    const char* output;       // file name, or "pictures/" for a PNG folder
    const char* codec;        // ffprobe codec_name
    const char* probePixFmt;  // ffprobe pix_fmt
    // ffmpeg -pix_fmt the delivered pictures are compared in (full-range
    // YUV stays full range: yuvj420p for motion JPEG).
    const char* decodeAs;
    bool exact;  // equal bytes (else PSNR >= 40 dB)
};

class CaptureOutputs : public CaptureCommand, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(CaptureOutputs, ClientsReadTheDeliveredPictures)
{
    const OutputCase& c = GetParam();
    const int count = 10;
    const fs::path out = Path(c.output);
    const fs::path dump = Path("dump");
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    const RunResult r =
        Lumacap("--bus " + std::string(c.bus) + " capture --format " + c.format + " --size " +
                size + " --rate 30 --count " + std::to_string(count) + " -o " +
                Quote(out.string()) + " --dump-raw " + Quote(dump.string()) + " --json");
    // Stops here on failure, since the dump and output that the rest reads may then not exist.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(JsonValue(r.out, "frames"), std::to_string(count)) << r.out;
    EXPECT_EQ(JsonValue(r.out, "ending"), "complete");

    // The expected pictures come from the recorded raw frames by way of convert and not from the
    // output under test, so an error in writing the output can't hide in both sides.
    const std::vector<std::vector<uint8_t>> delivered = Replay(dump, c.format, c.width, c.height);
    ASSERT_EQ(delivered.size(), size_t(count));

    // A trailing slash marks a folder of numbered pictures. ffprobe and ffmpeg then need the file
    // name pattern and the image2 demuxer to read it as one stream.
    const bool folder = std::string(c.output).back() == '/';
    std::map<std::string, std::string> probe =
        Probe(folder ? out / "frame-%04d.png" : out, folder ? "-f image2" : "");
    EXPECT_EQ(probe["codec_name"], c.codec);
    EXPECT_EQ(probe["width"], std::to_string(c.width));
    EXPECT_EQ(probe["height"], std::to_string(c.height));
    EXPECT_EQ(probe["pix_fmt"], c.probePixFmt);
    EXPECT_EQ(probe["nb_read_frames"], std::to_string(count));
    // Separate PNG files carry no stream frame rate and no YUV range, so these two checks are for
    // the Y4M and AVI outputs.
    if (!folder) {
        EXPECT_EQ(probe["r_frame_rate"], "30/1");
        EXPECT_EQ(probe["color_range"], "pc") << "full-range YUV";
    }

    const std::vector<uint8_t> decoded =
        folder ? Decode(out / "frame-%04d.png", c.decodeAs, "-f image2") : Decode(out, c.decodeAs);
    // The picture size is taken from the decoded data. The division must leave no remainder, and
    // `n` must equal the expected size further down; together they show that exactly ten whole
    // pictures were decoded.
    const size_t n = decoded.size() / count;
    ASSERT_EQ(decoded.size(), n * count);
    for (int k = 0; k < count; ++k) {
        // I420 is already planar in the order ffmpeg writes and is compared as it stands; the
        // other two formats are rearranged into ffmpeg's layout first.
        std::vector<uint8_t> want = delivered[k];
        if (std::string(c.decodeAs) == "rgb24") want = Upright(want, c.width, c.height);
        if (std::string(c.decodeAs) == "yuv422p") want = Planar422(want, c.width, c.height);
        ASSERT_EQ(want.size(), n);
        if (c.exact) {
            EXPECT_TRUE(std::equal(want.begin(), want.end(), decoded.begin() + k * n))
                << "picture " << k;
        } else {
            // Motion JPEG is lossy, so closeness is required instead of equality, for each picture
            // by itself so that one bad picture can't vanish in an average.
            EXPECT_GE(Psnr(want.data(), decoded.data() + k * n, n), 40.0) << "picture " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, CaptureOutputs,
                         ::testing::Values(OutputCase{"Y4mI420", "high", "i420", 640, 480, "c.y4m",
                                                      "rawvideo", "yuv420p", "yuv420p", true},
                                           OutputCase{"Y4mYuy2", "full", "yuy2", 320, 240, "c.y4m",
                                                      "rawvideo", "yuv422p", "yuv422p", true},
                                           OutputCase{"AviI420", "high", "i420", 640, 480, "c.avi",
                                                      "mjpeg", "yuvj420p", "yuvj420p", false},
                                           OutputCase{"AviRgb24", "high", "rgb24", 352, 288,
                                                      "c.avi", "mjpeg", "yuvj420p", "rgb24", false},
                                           OutputCase{"PngFolderRgb24", "full", "rgb24", 176, 144,
                                                      "pictures/", "png", "rgb24", "rgb24", true}),
                         [](const ::testing::TestParamInfo<OutputCase>& info) {
                             // The name becomes part of the test's name, where googletest accepts
                             // only letters, digits and underscores and requires each to be
                             // unique.
                             return std::string(info.param.name);
                         });

TEST_F(CaptureCommand, RawOutputIsThePicturesAsDeliveredAndTheTraceKeepsItsGrammar)
{
    const fs::path out = Path("c.rgb");
    const fs::path dump = Path("dump");
    const fs::path trace = Path("usb.txt");
    const RunResult r =
        Lumacap("capture --format rgb24 --size 320x240 --count 6 -o " + Quote(out.string()) +
                " --dump-raw " + Quote(dump.string()) + " --usb-trace " + Quote(trace.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::vector<uint8_t>> delivered = Replay(dump, "rgb24", 320, 240);
    // A raw output has neither a header nor separators, so the file must be the delivered pictures
    // end to end: 6 times 230,400 bytes.
    std::vector<uint8_t> joined;
    for (const auto& p : delivered) joined.insert(joined.end(), p.begin(), p.end());
    EXPECT_EQ(ReadBytes(out), joined);
    EXPECT_EQ(delivered.size(), 6u);

    // regex_match takes the line as a whole, so trailing text fails too. A register write such as
    // `VENDOR OUT 13 8190 3c` fits the first alternative: direction, two hex digits, four hex
    // digits, then the data in byte pairs, or a dash in its place.
    const std::regex grammar(
        "(VENDOR (OUT|IN) [0-9a-f]{2} [0-9a-f]{4} (-|([0-9a-f]{2})+)( STALL| NO_ANSWER| "
        "STATUS=[0-9a-f]{8})?)|(SET_CONFIGURATION \\d+)|(SET_INTERFACE \\d+ \\d+)|"
        "(PIPE_ABORT [0-9a-f]{2})|(PIPE_RESET [0-9a-f]{2})|PORT_RESET|"
        "(# (PLUG|SRB_INITIALIZE_DEVICE|SRB_INITIALIZATION_COMPLETE|SRB_GET_STREAM_INFO|"
        "SRB_CLOSE_STREAM|SRB_UNINITIALIZE_DEVICE|UNPLUG))|(# SRB_OPEN_STREAM RGB24 320x240 \\d+)|"
        "(# KSSTATE_(STOP|ACQUIRE|PAUSE|RUN))|(# FRAME \\d+)");
    std::istringstream lines(ReadText(trace));
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_match(line, grammar)) << line;
        all.push_back(line);
    }
    // Has to be an ASSERT, because front() and back() below need lines to exist.
    ASSERT_GE(all.size(), 10u);
    EXPECT_EQ(all.front(), "# PLUG");
    EXPECT_EQ(all.back(), "# UNPLUG");
    // The order of the requests made of the driver, and the camera's work
    // between them: the bring-up talks to the camera, RUN selects a setting.
    auto at = [&](const std::string& what) {
        // Finds the first line equal to `what`. One that never occurs gives all.size(), which is
        // not less than any index, so a missing line on the left of a comparison below makes it
        // fail.
        return size_t(std::find(all.begin(), all.end(), what) - all.begin());
    };
    EXPECT_LT(at("# PLUG"), at("# SRB_INITIALIZE_DEVICE"));
    EXPECT_LT(at("# SRB_INITIALIZE_DEVICE"), at("SET_CONFIGURATION 1"));
    EXPECT_LT(at("# SRB_INITIALIZATION_COMPLETE"), at("# KSSTATE_RUN"));
    EXPECT_LT(at("# KSSTATE_RUN"), at("# FRAME 0"));
    EXPECT_LT(at("# FRAME 0"), at("# SRB_CLOSE_STREAM"));
    EXPECT_LT(at("# SRB_CLOSE_STREAM"), at("# SRB_UNINITIALIZE_DEVICE"));
    // rfind with position 0 tests only the start of the line, which makes it a prefix check.
    EXPECT_GT(std::count_if(all.begin(), all.end(),
                            [](const std::string& l) { return l.rfind("VENDOR OUT 13 ", 0) == 0; }),
              100)
        << "ASIC writes of the bring-up and the capture start";
}

// Capture start reloads the controls from the registry and picks setting-file
// sections from them: a --set value must be in the arrays of the very first
// frame and must have chosen the sections of the capture's own start (the
// flicker section writes ASIC register 0x8190; the installed default of
// Setting1 is 2, whose section writes 0x3c).
TEST_F(CaptureCommand, SetValuesAreInForceFromTheFirstFrame)
{
    const struct {
        const char* setting1;
        const char* sectionWrite;
    } cases[] = {{"0", "VENDOR OUT 13 8190 00"}, {"1", "VENDOR OUT 13 8190 32"}};
    for (const auto& c : cases) {
        // Both runs share the test's folder, so the setting is worked into each name to keep the
        // second from meeting the first one's files.
        const fs::path dump = Path(std::string("dump") + c.setting1);
        const fs::path trace = Path(std::string("trace") + c.setting1);
        const RunResult r =
            Lumacap("capture --format i420 --size 320x240 --count 3 -o " +
                    Quote(Path(std::string("c") + c.setting1 + ".yuv").string()) +
                    " --set Brightness=9 --set Setting1=" + c.setting1 + " --dump-raw " +
                    Quote(dump.string()) + " --usb-trace " + Quote(trace.string()));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string session = ReadText(dump / "session.json");
        const std::regex entries(
            R"(\[(-?\d+),(-?\d+),(-?\d+),(-?\d+),(-?\d+),(-?\d+),(-?\d+),(-?\d+)\])");
        auto current = [&](const std::string& set, size_t index) {
            const size_t at = session.find("\"" + set + "\": [[");
            auto it = std::sregex_iterator(session.begin() + at, session.end(), entries);
            // Steps to the entry at `index` within the named array. Its eighth number is the value
            // in force, so index 1 of `custom` is Setting1.
            std::advance(it, index);
            return (*it)[8].str();
        };
        EXPECT_EQ(current("videoprocamp", 0), "9");  // Brightness
        EXPECT_EQ(current("custom", 1), c.setting1);
        EXPECT_NE(session.find("\"controlChanges\": []"), std::string::npos);

        // The writes of the capture's own start: from its SRB_OPEN_STREAM
        // (the last one) to the first state change after it.
        const std::string text = ReadText(trace);
        // The last opening is searched for because the driver may have been opened before the
        // capture's own start; section writes from then must not count.
        const size_t open = text.rfind("# SRB_OPEN_STREAM");
        ASSERT_NE(open, std::string::npos);
        // The second argument is a length, hence the subtraction. Without a later state change the
        // length exceeds the text, and substr stops at the end.
        const std::string start = text.substr(open, text.find("# KSSTATE_", open) - open);
        // The newline makes the match end with the value, so a write that was logged with a STALL
        // or another suffix isn't accepted.
        EXPECT_NE(start.find(std::string(c.sectionWrite) + "\n"), std::string::npos)
            << "Setting1=" << c.setting1;
    }
}

TEST_F(CaptureCommand, CameraRemovedMidCaptureExitsThreeWithACompleteFile)
{
    // Both containers are tried, as each has its own way of being completed when a capture ends
    // early.
    for (const char* name : {"lost.y4m", "lost.avi"}) {
        const fs::path out = Path(name);
        const RunResult r = Lumacap(
            "--faults remove:after=12000 capture --format i420 --size "
            "640x480 --count 1000 --json -o " +
            Quote(out.string()));
        ASSERT_EQ(r.status, 3) << name << ": " << r.err;
        EXPECT_EQ(JsonValue(r.out, "ending"), "device-lost") << r.out;
        const long frames = std::stol(JsonValue(r.out, "frames"));
        // Above 0 and below the 1000 asked for, which shows that the removal fell within the
        // capture and not before its first picture or after its last.
        EXPECT_GT(frames, 0) << name;
        EXPECT_LT(frames, 1000) << name;
        std::map<std::string, std::string> probe = Probe(out);
        EXPECT_EQ(probe["nb_read_frames"], std::to_string(frames)) << name;
        // Each picture must decode to its full 460,800 bytes, so a last picture cut off by the
        // removal would show up here.
        EXPECT_EQ(Decode(out, "yuv420p").size(), size_t(frames) * 640 * 480 * 3 / 2) << name;
        EXPECT_NE(r.err.find("dropped off the bus"), std::string::npos) << r.err;
    }
}

TEST_F(CaptureCommand, CtrlCKeepsAndCompletesWhatWasCaptured)
{
    const fs::path out = Path("stopped.avi");
    const fs::path dump = Path("dump");
    // fork and exec give the process id of the program itself to send the signal to; the Shell
    // helper would give none and would block until the capture ended.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int o = open(Path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(Path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Standard output and error go to the same file names Shell uses, but here they stay until
        // TearDown, so the parent can read them after the exit.
        dup2(o, 1);
        dup2(e, 2);
        // The path appears twice, as the file to run and as argv[0]. The list is variadic, so its
        // end needs a null of pointer type.
        execl(LUMACAP_BINARY, LUMACAP_BINARY, "--no-state", "capture", "--format", "i420", "--size",
              "320x240", "--count", "100000", "--json", "-o", out.c_str(), "--dump-raw",
              dump.c_str(), static_cast<char*>(nullptr));
        // Reached only if exec fails. _exit keeps the child from running the test program's own
        // exit handlers; 127 then fails the exit code check below.
        _exit(127);
    }
    // Interrupted once frames are flowing (the dump shows them as they come).
    for (int i = 0; i < 3000 && !fs::exists(dump / "frame-0012.bin"); ++i) usleep(10000);
    // The wait gives up after 3000 steps of 10 ms, about 30 seconds. This is an EXPECT so that the
    // signal is still sent after a timeout and the child doesn't run on.
    EXPECT_TRUE(fs::exists(dump / "frame-0012.bin"));
    kill(child, SIGINT);
    int raw = 0;
    ASSERT_EQ(waitpid(child, &raw, 0), child);
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1) << ReadText(Path("stderr"));
    const std::string json = ReadText(Path("stdout"));
    EXPECT_EQ(JsonValue(json, "ending"), "interrupted") << json;
    const std::string frames = JsonValue(json, "frames");
    // An empty string would make std::stol throw, so the report is required first.
    ASSERT_FALSE(frames.empty()) << json;
    EXPECT_GT(std::stol(frames), 0);
    EXPECT_EQ(Probe(out)["nb_read_frames"], frames);
    // The dump is completed too: a session whose delivered pictures are the
    // output's (a loaded machine may restart the stream, so no replay here).
    const std::string session = ReadText(dump / "session.json");
    // Indices start at 0, so 40 pictures end with index 39. The closing brace is part of the
    // search to keep a shorter number from matching the start of a longer one; the last check then
    // makes sure that index 40 doesn't occur.
    EXPECT_NE(session.find("\"delivered\": " + std::to_string(std::stol(frames) - 1) + "}"),
              std::string::npos)
        << session.substr(0, 300);
    EXPECT_EQ(session.find("\"delivered\": " + frames + "}"), std::string::npos);
}

// --duration counts clock time from RUN: at most a second at 30 fps (less
// the start-up before the first frame; fewer on a slow, sanitised build),
// every picture presented within the second.
TEST_F(CaptureCommand, DurationTakesThePicturesOfThatTime)
{
    const fs::path out = Path("second.yuv");
    const RunResult r = Lumacap(
        "capture --format i420 --size 176x144 --rate 30 --duration 1 "
        "--json -o " +
        Quote(out.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    const long frames = std::stol(JsonValue(r.out, "frames"));
    EXPECT_GE(frames, 1);
    // One second at 30 per second holds 31 picture times if both ends count, 0/30 to 30/30.
    EXPECT_LE(frames, 31);
    EXPECT_EQ(fs::file_size(out), size_t(frames) * PictureBytes("i420", 176, 144));
    // Presentation times count in units of 100 ns, so 10,000,000 is one second; the comparison is
    // strict, as the end itself is outside.
    EXPECT_LT(std::stol(JsonValue(r.out, "lastPresentationTime")), 10000000);
}

// The device is suspended and resumed after 5 pictures; the capture goes on
// to its count with pictures of the same format.
TEST_F(CaptureCommand, SuspendAfterNSuspendsAndResumesAndTheCaptureGoesOn)
{
    const fs::path out = Path("suspended.yuv");
    const RunResult r =
        Lumacap("capture --format i420 --size 176x144 --count 12 --suspend-after 5 --json -o " +
                Quote(out.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(JsonValue(r.out, "frames"), "12") << r.out;
    EXPECT_EQ(JsonValue(r.out, "suspends"), "1") << r.out;
    // With 38,016 bytes per picture the file must be 456,192 bytes long. A picture of another
    // size, or one cut off by the suspend, would change that.
    EXPECT_EQ(fs::file_size(out), 12 * PictureBytes("i420", 176, 144));
    // Zero is refused as an argument, before the output file is created.
    const RunResult bad =
        Lumacap("capture --count 3 --suspend-after 0 -o " + Quote(Path("bad.yuv").string()));
    EXPECT_NE(bad.status, 0);
    EXPECT_FALSE(fs::exists(Path("bad.yuv")));
}

// The first pictures after the start are the library's black ones: a short
// capture says so, and --skip lets them pass so the output starts with the
// scene.
TEST_F(CaptureCommand, SkipLetsTheBlackPicturesAfterTheStartPass)
{
    const size_t luma = 176 * 144;
    const size_t bytes = PictureBytes("i420", 176, 144);
    // Counts the black pictures at the front and stops at the first that isn't. Only luma is
    // looked at, the first 25,344 bytes of each 38,016, and full-range black means that every one
    // of them is 0.
    auto blackPictures = [&](const std::vector<uint8_t>& all) {
        size_t n = 0;
        for (size_t at = 0; at + bytes <= all.size(); at += bytes, ++n) {
            if (std::any_of(all.begin() + at, all.begin() + at + luma, [](uint8_t v) { return v; }))
                break;
        }
        return n;
    };
    const RunResult plain = Lumacap("capture --format i420 --size 176x144 --rate 30 --count 3 -o " +
                                    Quote(Path("plain.yuv").string()));
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(blackPictures(ReadBytes(Path("plain.yuv"))), 3u);
    EXPECT_NE(plain.err.find("all 3 pictures are black"), std::string::npos) << plain.err;

    const RunResult skipped =
        Lumacap("capture --format i420 --size 176x144 --rate 30 --count 3 --skip 10 -o " +
                Quote(Path("skipped.yuv").string()));
    ASSERT_EQ(skipped.status, 0) << skipped.err;
    const std::vector<uint8_t> all = ReadBytes(Path("skipped.yuv"));
    // Skipped pictures don't count towards --count: three are still written after the ten that
    // passed.
    EXPECT_EQ(all.size(), 3 * bytes);
    EXPECT_EQ(blackPictures(all), 0u);
    EXPECT_NE(skipped.err.find("10 pictures let pass (--skip)"), std::string::npos) << skipped.err;
    EXPECT_EQ(skipped.err.find("are black"), std::string::npos) << skipped.err;
}

// A write that fails ends the capture with exit 1 and says why in one line.
TEST_F(CaptureCommand, AWriteErrorEndsTheCapture)
{
    // The device accepts being opened and then fails writes with "no space left", so the error
    // strikes during the capture and not when the output is created. The link supplies the .yuv
    // ending, and TearDown removes only the link.
    fs::create_symlink("/dev/full", Path("full.yuv"));
    const RunResult r = Lumacap("capture --format i420 --size 320x240 --count 5 --json -o " +
                                Quote(Path("full.yuv").string()));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(JsonValue(r.out, "ending"), "write-failed") << r.out;
    EXPECT_NE(r.err.find("lumacap capture: writing the output failed: No space left on device"),
              std::string::npos)
        << r.err;
}

TEST_F(CaptureCommand, BadArgumentsGiveOneClearLineAndLeaveNothing)
{
    fs::create_directories(Path("locked"));
    chmod(Path("locked").c_str(), 0555);
    // Permission bits don't hold root back, so the locked folder would not refuse the file and
    // that case is left out.
    const bool root = ::geteuid() == 0;
    // Status 2 goes with arguments that are refused as such, 1 with an output place that can't be
    // written.
    struct Case {
        std::string args;
        int status;
        const char* says;
    } cases[] = {
        {"--format i420 --size 800x600 --count 2 -o x.y4m", 2, "does not offer I420 at 800x600"},
        {"--format rgb24 --size 640x480 --count 2 -o x.y4m", 2, "Y4M holds YUV pictures only"},
        {"--format i420 --size 640x480 --count 2 -o x.rgb", 2, ".rgb holds RGB24"},
        {"--format i420 --size 640x480 --count 2 --duration 1 -o x.y4m", 2, "one of --count"},
        {"--format i420 --size 640x480 --rate 7 --count 2 -o x.y4m", 2, "--rate 7"},
        {"--format i420 --size 640x480 --count 2 --set Nonsense=1 -o x.y4m", 2,
         "unknown control 'Nonsense'"},
        {"--format i420 --size 640x480 --count 2 --set Brightness=100000 -o x.y4m", 2,
         "out of range"},
        {"--format i420 --size 640x480 --count 2 --skip -1 -o x.y4m", 2, "--skip must be"},
        {"--format i420 --size 640x480 --count 2 -o no/such/folder/x.y4m", 1, "no/such/folder"},
        {"--format i420 --size 640x480 --count 2 -o locked/x.avi", 1, "locked"},
        {"--format i420 --size 640x480 --count 2 -o /proc/x.avi", 1, "/proc"},
    };
    for (const Case& c : cases) {
        if (root && c.args.find("locked") != std::string::npos) continue;  // root writes anywhere
        // Run from inside the test's folder, so that the relative output names land where the
        // count below looks for them. The arguments go in unquoted, for the shell to split at
        // spaces.
        const RunResult r = Shell("cd " + Quote(dir_.string()) + " && " + Quote(LUMACAP_BINARY) +
                                  " --no-state capture " + c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        // Only the first line of the error output is judged: it must begin with the command's name
        // and contain the reason. Without a newline the whole text counts as the first line.
        const std::string first = r.err.substr(0, r.err.find('\n'));
        EXPECT_NE(first.find(c.says), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(first.rfind("lumacap capture: ", 0), 0u) << r.err;
        size_t left = 0;
        // The search is recursive, so a file in a subfolder or a newly made parent folder would
        // count as well; only the locked folder itself is expected.
        for (const auto& e : fs::recursive_directory_iterator(dir_)) {
            if (e.path().filename() != "locked") ++left;
        }
        EXPECT_EQ(left, 0u) << c.args;
    }
    // Gives the write permission back, which TearDown would need to delete anything inside the
    // folder.
    chmod(Path("locked").c_str(), 0755);
}

}  // namespace
