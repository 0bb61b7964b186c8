// `lumacap convert` from the outside: exit statuses, the per-frame lines,
// the pictures written and the register log.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/driver/imagelib/testencoder.h"

namespace {

namespace fs = std::filesystem;

// Each test runs `lumacap convert` as a separate process in its own scratch folder and judges it
// by exit status, captured text and the files left behind. The ConvertCommand fixture writes the
// input frames there, and Run redirects both streams into files beside them. ReadText and Lines
// turn those files, the pictures and the register log back into values to compare. Status 2 marks
// refused arguments, 1 a failure over files or a run that writes no picture, and 0 a run that
// wrote at least one.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string, the same as an empty file, so tests that
// care about the difference also ask whether the file exists.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Splits at newlines and drops them. A final newline adds no empty line, so "a\nb\n" gives two
// lines and empty text gives none, which lets the tests compare line counts directly.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Gives each test an empty folder and removes it afterwards. Inputs, outputs and captured streams
// share that folder, so the names stdout and stderr are taken by Run.
class ConvertCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test name together keep tests that run at the same time in
        // different processes out of each other's folders.
        dir_ = fs::path(::testing::TempDir()) /
               ("lumacap_convert_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by an earlier process with the same id would bring stale pictures or logs
        // into the checks, so it is cleared before being created.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path Path(const std::string& name) const { return dir_ / name; }

    // Replaces any file of that name and returns its path. The stream closes on return, so the
    // bytes are in the file before the tool is started on it.
    fs::path WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        std::ofstream out(Path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return Path(name);
    }

    // The arguments reach the shell as they are, so callers quote their own paths. Each call
    // overwrites the captured streams of the call before, but the returned result holds its own
    // copies.
    RunResult Run(const std::string& arguments) const
    {
        const std::string command = std::string("'") + LUMACAP_BINARY + "' convert " + arguments +
                                    " >'" + Path("stdout").string() + "' 2>'" +
                                    Path("stderr").string() + "'";
        RunResult result;
        const int raw = std::system(command.c_str());
        // std::system returns an encoded wait status, not the exit code: on Linux an exit with 2
        // arrives as 512. Anything but a normal exit becomes -1, which no test expects.
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        result.out = ReadText(Path("stdout"));
        result.err = ReadText(Path("stderr"));
        return result;
    }

    // A valid compressed frame of a flat mid-grey picture.
    static std::vector<uint8_t> FlatCompressedFrame()
    {
        // All blocks are left at their initial value and are therefore alike, which is what makes
        // the picture flat.
        std::vector<testencoder::Block> blocks(testencoder::kBlocksPerFrame);
        return testencoder::EncodeBlocks(64, blocks);
    }

    // A compressed frame whose luma falls from the top row of blocks to the
    // bottom one, and whose chroma differs left to right: no two rows or
    // colour channels alike.
    static std::vector<uint8_t> GradientCompressedFrame()
    {
        std::vector<testencoder::Block> blocks(testencoder::kBlocksPerFrame);
        for (size_t i = 0; i < blocks.size(); ++i) {
            // Four blocks make a unit and 60 units make a row, so a row takes 240 blocks. Block
            // 245 is in row 1, unit 1, and is of kind 1, the right luma block.
            const int row = static_cast<int>(i / (60 * 4)), unit = static_cast<int>(i / 4 % 60);
            const int kind = static_cast<int>(i % 4);  // left luma, right luma, U, V
            // Only the first coefficient is set, so each block is flat in itself. Luma drops by 2
            // per row, from 40 to 38 and so on, while U climbs from -30 to 29 across a row and V
            // falls from 30 to -29.
            blocks[i].zz[0] =
                static_cast<int16_t>(kind < 2 ? 40 - 2 * row : (kind == 2 ? unit - 30 : 30 - unit));
        }
        return testencoder::EncodeBlocks(64, blocks);
    }

    fs::path dir_;
};

TEST_F(ConvertCommand, BadArgumentsExitWith2)
{
    const fs::path frame = WriteFile("f0", {1, 0, 0});
    // Both fragments begin with a space so that they can be appended to any case. The frame file
    // exists, so a refusal cannot be blamed on a missing input.
    const std::string f = " '" + frame.string() + "'";
    const std::string o = " -o '" + Path("out").string() + "'";
    const std::string good = "--bus full --format i420 --size 160x120";
    // Each case has one fault and is otherwise complete, so status 2 can come only from the fault
    // named beside it. A --control takes exactly eight values, each within 32 bits.
    const std::vector<std::string> cases = {
        "--format i420 --size 160x120" + o + f,                      // no --bus
        "--bus medium --format i420 --size 160x120" + o + f,         // bad bus
        "--bus full --format bgr --size 160x120" + o + f,            // bad format
        "--bus full --format i420 --size 160" + o + f,               // malformed size
        "--bus full --format i420 --size 0x120" + o + f,             // zero width
        "--bus full --format i420 --size 160x120x2" + o + f,         // trailing junk
        good + " --rate fast" + o + f,                               // non-numeric rate
        good + " --control Shine=1,0,0,0,10,1,5,5" + o + f,          // unknown control
        good + " --control Hue=1,0,0" + o + f,                       // too few values
        good + " --control Hue=1,0,0,0,10,1,5,5,9" + o + f,          // too many values
        good + " --control Hue=1,0,0,0,10,1,5,x" + o + f,            // not a number
        good + " --control Hue=1,0,0,0,10,1,5,99999999999" + o + f,  // beyond 32 bits
        good + " --control Hue" + o + f,                             // no '='
        good + o,                                                    // no frames
        good + f,                                                    // no -o
    };
    for (const std::string& arguments : cases) {
        const RunResult r = Run(arguments);
        EXPECT_EQ(r.status, 2) << arguments << "\n" << r.err;
        EXPECT_FALSE(r.err.empty()) << arguments;
        EXPECT_TRUE(r.out.empty()) << arguments << ": no frame was processed";
    }
}

TEST_F(ConvertCommand, UnreadableOrOversizedFrameExitsWith1)
{
    const std::string args =
        "--bus full --format i420 --size 160x120 -o '" + Path("out").string() + "' ";
    const fs::path good = WriteFile("good", FlatCompressedFrame());

    // The good frame comes first on purpose: a tool that opened files one at a time would already
    // have printed its result before it reached the missing one.
    RunResult r = Run(args + "'" + good.string() + "' '" + Path("missing").string() + "'");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("missing"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << "files are checked before any frame is converted";

    r = Run(args + "'" + dir_.string() + "'");
    EXPECT_EQ(r.status, 1) << "a directory is not a frame file";
    EXPECT_NE(r.err.find("cannot read"), std::string::npos) << r.err;

    // One byte over the 480000 limit, so together with the full-size file below this pins the
    // exact boundary.
    const fs::path big = WriteFile("big", std::vector<uint8_t>(480001, 2));
    r = Run(args + "'" + big.string() + "'");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("480000"), std::string::npos) << r.err;

    // Exactly the raw buffer's size is accepted, and dropped: not a frame.
    // No picture was written, which is a failure that says why.
    const fs::path full = WriteFile("full", std::vector<uint8_t>(480000, 0));
    r = Run(args + "'" + full.string() + "'");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "frame 0: result 0\n");
    EXPECT_NE(r.err.find("no picture was written: no frame is of the chosen path's kind"),
              std::string::npos)
        << r.err;
    // A run without a picture must not leave even an empty output file.
    EXPECT_FALSE(fs::exists(Path("out")));
}

TEST_F(ConvertCommand, PrintsResultsAndWritesConvertedPictures)
{
    const fs::path good = WriteFile("good", FlatCompressedFrame());
    const fs::path raw = WriteFile("raw", std::vector<uint8_t>(307202, 1));
    const std::string frames =
        "'" + good.string() + "' '" + raw.string() + "' '" + good.string() + "'";
    const RunResult r =
        Run("--bus full --format yuy2 --size 176x144 -o '" + Path("out").string() + "' " + frames);
    // One dropped frame among good ones does not fail the run; only a run with no picture at all
    // does.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "frame 0: result 1\nframe 1: result 0\nframe 2: result 1\n");
    EXPECT_NE(r.err.find("frame 1"), std::string::npos)
        << "a raw frame on the compressed path is warned about";

    const std::string out = ReadText(Path("out"));
    // YUY2 takes two bytes per pixel, so a picture is 176 * 144 * 2 = 50688 bytes. The file holds
    // two pictures, as the dropped frame adds nothing.
    ASSERT_EQ(out.size(), 2u * 176 * 144 * 2);
    // A flat grey picture: every luma byte equal, every chroma byte neutral.
    for (size_t i = 0; i < out.size(); i += 2) {
        ASSERT_EQ(out[i], out[0]) << i;
        ASSERT_EQ(static_cast<uint8_t>(out[i + 1]), 0x80) << i;
    }
    EXPECT_GE(static_cast<uint8_t>(out[0]), 24) << "converted luma carries the writers' offset";
}

TEST_F(ConvertCommand, BlankFlagBlanksTheFirstFrames)
{
    // These four bytes are no valid frame, so any result of 1 below is due to blanking and not to
    // conversion.
    const fs::path rejected = WriteFile("rejected", {1, 0, 0, 0});
    std::string frames;
    for (int i = 0; i < 8; ++i) frames += " '" + rejected.string() + "'";
    // A repeatable option right before the frames must not swallow them.
    const RunResult r = Run("--bus full --format i420 --size 160x120 --rate 30 --blank -o '" +
                            Path("out").string() + "' --control Hue=1,0,0,0,10,1,5,5" + frames);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 8u);
    // At 30 frames per second the first seven frames count as pictures although their data is bad;
    // the eighth is treated normally again and dropped.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(lines[i], "frame " + std::to_string(i) + ": result 1");
    EXPECT_EQ(lines[7], "frame 7: result 0");

    const std::string out = ReadText(Path("out"));
    // An I420 picture of 160x120 has 19200 luma bytes and two chroma planes of 4800, 28800 in all.
    // The offsets below are the first and last luma byte and the first chroma byte of each
    // picture.
    ASSERT_EQ(out.size(), 7u * 28800);
    for (size_t p = 0; p < 7; ++p) {
        EXPECT_EQ(out[p * 28800], 0);
        EXPECT_EQ(out[p * 28800 + 19199], 0);
        EXPECT_EQ(static_cast<uint8_t>(out[p * 28800 + 19200]), 0x80);
    }
}

TEST_F(ConvertCommand, RegisterLogListsEveryWriteInOrder)
{
    const fs::path rejected = WriteFile("rejected", {1, 0, 0, 0});
    // The last of the eight values given for Setting0 is 2, and that is the preset whose gains
    // appear in the expected log. The rate of 15 decides the exposure lines at the end.
    const RunResult r = Run(
        "--bus full --format rgb24 --size 320x240 --rate 15 "
        "--control Setting0=1,0,0,0,3,1,0,2 --register-log '" +
        Path("log").string() + "' -o '" + Path("out").string() + "' '" + rejected.string() + "'");
    // The frame is dropped, so the run fails, but the log of what the
    // library did is kept.
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("no picture was written"), std::string::npos) << r.err;
    const std::vector<std::string> log = Lines(ReadText(Path("log")));
    // 312 format writes, then the first frame: gain restore, the tungsten
    // preset's gains, exposure programming.
    ASSERT_EQ(log.size(), 312u + 3 + 3 + 6);
    EXPECT_EQ(log[0], "A 8100 11");
    EXPECT_EQ(log[8], "A 0FE2 35");
    EXPECT_EQ(log[75], "S 0D 0001");
    EXPECT_EQ(log[84], "S 09 0080");
    EXPECT_EQ(log[303], "A 8044 28");
    EXPECT_EQ(log[311], "A 804C 38");
    // Everything after the 312 format writes belongs to the first frame and is compared as a
    // whole, so a missing, extra or reordered write fails.
    const std::vector<std::string> frame(log.begin() + 312, log.end());
    // The log prints values in hexadecimal: gain 66 shows as 42, 132 as 84, 51 as 33 and 105 as
    // 69.
    const std::vector<std::string> expected = {
        "A 8014 42", "A 8015 40", "A 8016 84",  // restore 66, 64, 132
        "A 8014 33", "A 8015 40", "A 8016 69",  // preset 2: 51, 64, 105
        "A 8180 09", "A 8181 02", "S F0 0000",
        "S 09 002B", "S F0 0000", "S 35 0020",  // 15 fps, index 10
    };
    EXPECT_EQ(frame, expected);
}

// Each case: arguments, status, a fragment of standard error; nothing the
// user had is changed by a failed run (OUT and the log keep their bytes).
TEST_F(ConvertCommand, FailuresSayWhyAndLeaveEarlierOutputsAlone)
{
    const fs::path good = WriteFile("good", FlatCompressedFrame());
    const fs::path empty = WriteFile("empty", {});
    // Known bytes stand in both places before the first run, so a tool that opened or truncated
    // its outputs early would be caught. No case may change them, which is why the loop can go on
    // without rewriting them.
    WriteFile("out", {'o', 'l', 'd'});
    WriteFile("log", {'l', 'o', 'g'});
    const std::string g = " '" + good.string() + "'";
    const std::string o = " -o '" + Path("out").string() + "'";
    const std::string base = "--bus full --format i420 --size 160x120";
    struct Case {
        std::string args;
        int status;
        const char* says;
    };
    // Cases with status 2 are settled by the arguments alone; those with status 1 need the frames
    // or the folders to be looked at. The case at high speed with level 100 uses the same frame
    // that converts at full speed, so only the chosen path makes it fail.
    const std::vector<Case> cases = {
        {"--bus full --format i420 --size 641x480" + o + g, 2, "the library makes 640x480"},
        {base + " --rate 25" + o + g, 2, "give 30, 20 (which runs at 15), 15 or 10"},
        {base + " --rate ' 30'" + o + g, 2, "is not an integer"},
        {base + " --rate +30" + o + g, 2, "is not an integer"},
        {base + " --level 0" + o + g, 2, "--level 0: from 1 to 100"},
        {base + " --packet-size 1024" + o + g, 2, "from 1 to 1023 bytes at full speed"},
        {"--bus high --format i420 --size 160x120 --packet-size 4000" + o + g, 2,
         "from 1 to 3072 bytes at high speed"},
        {base + " -o '" + Path("x.png").string() + "'" + g, 2, "PNG pictures are written from"},
        {base + o + " '" + empty.string() + "'", 1, "no picture was written: no frame is of"},
        {"--bus high --format i420 --size 160x120 --level 100" + o + g, 1,
         "no picture was written: no frame is of the chosen path's kind (not a raw frame"},
        {base + " --register-log '" + Path("nodir/log").string() + "'" + o + g, 1,
         "cannot write in the folder"},
        {base + " -o '" + Path("nodir/out").string() + "'" + g, 1, "cannot write in the folder"},
        {base + " --register-log '" + Path("log").string() + "'" + o + g + " '" +
             Path("missing").string() + "'",
         1, "cannot read frame file"},
    };
    for (const Case& c : cases) {
        const RunResult r = Run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << "\n" << r.err;
        // Checked after every case, so the first run that damages a file is named by its
        // arguments.
        EXPECT_EQ(ReadText(Path("out")), "old") << c.args;
        EXPECT_EQ(ReadText(Path("log")), "log") << c.args;
        // Temporary files are recognised by a leading dot. The iterator does not return the
        // entries . and .., so these cannot trip the check.
        for (const auto& e : fs::directory_iterator(dir_)) {
            EXPECT_NE(e.path().filename().string()[0], '.') << "temporary file left: " << e.path();
        }
    }
}

TEST_F(ConvertCommand, StandardStreamsAndUprightPngs)
{
    const fs::path good = WriteFile("good", FlatCompressedFrame());
    // A frame on standard input, the pictures on standard output; the
    // per-frame lines move to standard error.
    const std::string command = std::string("'") + LUMACAP_BINARY +
                                "' convert --bus full --format yuy2 --size 176x144 -o - - <'" +
                                good.string() + "' >'" + Path("pictures").string() + "' 2>'" +
                                Path("stderr").string() + "'";
    // Comparing the raw wait status with 0 is enough, as it is 0 only for a normal exit with
    // status 0.
    ASSERT_EQ(std::system(command.c_str()), 0) << ReadText(Path("stderr"));
    EXPECT_EQ(ReadText(Path("pictures")).size(), 176u * 144 * 2);
    EXPECT_NE(ReadText(Path("stderr")).find("frame 0: result 1"), std::string::npos);

    // RGB24 arrives bottom-up BGR; a PNG is written upright, one per picture.
    const fs::path gradient = WriteFile("gradient", GradientCompressedFrame());
    // Two frames go to one PNG name: the first picture keeps p.png and the second becomes
    // p-0001.png.
    const RunResult r =
        Run("--bus full --format rgb24 --size 176x144 -o '" + Path("p.png").string() + "' '" +
            gradient.string() + "' '" + good.string() + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    // The gradient is converted again into plain RGB24 bytes, which serve as the reference for the
    // decoded PNG.
    const RunResult raw = Run("--bus full --format rgb24 --size 176x144 -o '" +
                              Path("p.rgb").string() + "' '" + gradient.string() + "'");
    ASSERT_EQ(raw.status, 0) << raw.err;
    const std::string bgr = ReadText(Path("p.rgb"));
    ASSERT_TRUE(fs::exists(Path("p.png")));
    ASSERT_TRUE(fs::exists(Path("p-0001.png")));
    // ffmpeg reads the PNG back as top-down RGB rows.
    const std::string decode = "ffmpeg -nostdin -v error -i '" + Path("p.png").string() +
                               "' -f rawvideo -pix_fmt rgb24 - >'" + Path("png.rgb").string() + "'";
    // This step needs ffmpeg on the path; without it the test fails here.
    ASSERT_EQ(std::system(decode.c_str()), 0);
    const std::string rgb = ReadText(Path("png.rgb"));
    ASSERT_EQ(rgb.size(), bgr.size());
    // The first and last rows must differ, or a picture written upside down would still pass the
    // comparison below.
    ASSERT_NE(bgr.substr(0, 176 * 3), bgr.substr(143 * 176 * 3, 176 * 3)) << "rows must differ";
    // Bytes 300 and 302 are blue and red of pixel 100 in the first row; if they were equal,
    // swapped channels could go unnoticed.
    ASSERT_NE(bgr[3 * 100], bgr[3 * 100 + 2]) << "blue and red must differ";
    const size_t stride = 176 * 3;
    for (size_t y = 0; y < 144; ++y) {
        for (size_t x = 0; x < 176; ++x) {
            // Row y of the PNG is row 143 - y of the raw picture. For the top left pixel, up is 0
            // and down is 143 * 528 = 75504, so the PNG's red byte 0 must equal raw byte 75506.
            const size_t up = y * stride + 3 * x, down = (143 - y) * stride + 3 * x;
            ASSERT_EQ(rgb[up + 0], bgr[down + 2]) << x << "," << y;
            ASSERT_EQ(rgb[up + 1], bgr[down + 1]);
            ASSERT_EQ(rgb[up + 2], bgr[down + 0]);
        }
    }
}

}  // namespace
