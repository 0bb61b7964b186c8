// The clipforge command line: what it builds, what it says about each
// input, its exit statuses, --append, --check and the progress line.
#include <gtest/gtest.h>

#include "clipforge/clipforge.h"
#include "tests/clipforge/testsupport.h"

namespace {

using namespace cftest;

const std::string kCli = CLIPFORGE_CLI_PATH;

class CliTest : public WorkFolderTest {
protected:
    // The arguments go into a shell command unquoted, so one string can carry several options and
    // names, while a name with a space or a shell character in it would be split or interpreted.
    // Because of the &&, a failed cd gives a nonzero status instead of a run in the wrong folder.
    RunResult Cli(const std::string& args)
    {
        return RunCommand("cd " + Dir().string() + " && " + kCli + " " + args);
    }
    // Matches whole lines of standard output. The newline put in front lets the first line match
    // as well, and the one after the text keeps "a.jpg: added (frame 1)" from matching "a.jpg:
    // added (frame 12)".
    bool Says(const RunResult& r, const std::string& line)
    {
        return ("\n" + r.out).find("\n" + line + "\n") != std::string::npos;
    }
    // Failures are told on standard error.
    bool Complains(const RunResult& r, const std::string& line)
    {
        return ("\n" + r.err).find("\n" + line + "\n") != std::string::npos;
    }
    // Counts the direct entries only, files and folders alike, so a working folder left behind
    // adds one whatever it holds.
    size_t EntriesInDir()
    {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(Dir())) ++n;
        return n;
    }
};

TEST_F(CliTest, BuildsAFileAndSaysWhatHappenedToEachInput)
{
    // Pictures with the frame's own tables go in as they are, so the
    // command line and the library leave the same bytes.
    Put("a.jpg", MakeJpeg({.width = 48, .height = 32, .fixedTables = true}));
    // Its 32x32 size differs from the 48x32 of a.jpg, which is what brings up the warning about
    // unlike pictures below.
    Put("b.jpg", MakeJpeg({.width = 32, .height = 32, .components = 1, .fixedTables = true}));
    Put("c.jpg", MakeJpeg({.width = 40, .height = 24, .fixedTables = true, .noise = true}));
    Put("prog.jpg", MakeJpeg({.progressive = true}));
    // Counted before the run, so that out.avi is the one entry the run may add.
    const size_t files = EntriesInDir();

    // Two of the five inputs are refused, so the status is 1 although a file with three frames is
    // written. Frame numbers count the added pictures only: b.jpg is the fourth input but frame 2.
    const RunResult r = Cli("-o out.avi a.jpg missing.jpg prog.jpg b.jpg c.jpg");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Says(r, "a.jpg: added (frame 1)")) << r.out;
    EXPECT_TRUE(Complains(r, "missing.jpg: not added: missing file (it cannot be opened)"))
        << r.err;
    EXPECT_TRUE(Complains(r,
                          "prog.jpg: not added: a progressive JPEG; motion-JPEG frames are "
                          "baseline"))
        << r.err;
    EXPECT_TRUE(Says(r, "b.jpg: added (frame 2)")) << r.out;
    EXPECT_TRUE(Says(r, "c.jpg: added (frame 3)")) << r.out;
    EXPECT_EQ(r.err.find("clipforge: 5/5"), std::string::npos)
        << "no progress line when standard error is no terminal";
    // The three pictures that are added were all made with fixedTables, so none of them has to be
    // re-encoded.
    EXPECT_EQ(r.err.find("re-encoded"), std::string::npos) << "nothing to conform";
    EXPECT_NE(r.err.find("clipforge: warning: the pictures are 48x32, but out.avi says 320x240"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("clipforge: warning: b.jpg is 32x32, unlike the first picture (48x32)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadAvi(Dir() / "out.avi").index.size(), 3u);
    EXPECT_EQ(EntriesInDir(), files + 1) << "the working folder must be gone";

    // The one-pass build, one EncodeAVI call per picture, and the library
    // called directly all leave the same bytes.
    const RunResult perCall =
        Cli("--per-call -o percall.avi a.jpg missing.jpg prog.jpg b.jpg c.jpg");
    EXPECT_EQ(perCall.status, 1);
    // The expected text is that of the first run with the output's name exchanged. Only the first
    // "out.avi" (7 characters) is replaced, so the name must occur exactly once in each stream: on
    // standard output in the closing summary, on standard error in the size warning. If it were
    // absent, replace would throw.
    EXPECT_EQ(perCall.out, [&] {
        std::string s = r.out;
        s.replace(s.find("out.avi"), 7, "percall.avi");
        return s;
    }());
    EXPECT_EQ(perCall.err, [&] {
        std::string s = r.err;
        s.replace(s.find("out.avi"), 7, "percall.avi");
        return s;
    }());
    const Bytes batch = ReadFileBytes(Dir() / "out.avi");
    EXPECT_EQ(ReadFileBytes(Dir() / "percall.avi"), batch);
    // Only the first call passes 1. The later calls pass 0, and their frames follow in the same
    // file.
    ASSERT_EQ(EncodeAVI(nullptr, "a.jpg", 1), CLIPFORGE_ADDED);
    ASSERT_EQ(EncodeAVI(nullptr, "b.jpg", 0), CLIPFORGE_ADDED);
    ASSERT_EQ(EncodeAVI(nullptr, "c.jpg", 0), CLIPFORGE_ADDED);
    EXPECT_EQ(ReadFileBytes(Avi()), batch);

    // All inputs added: status 0. Relative paths are taken from where the
    // command runs.
    fs::create_directory(Dir() / "sub");
    const RunResult ok = RunCommand("cd " + (Dir() / "sub").string() + " && " + kCli +
                                    " -o ../ok.avi ../a.jpg ../b.jpg");
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    EXPECT_EQ(ReadAvi(Dir() / "ok.avi").index.size(), 2u);
}

// A list whose frames come to several megabytes is written and flushed to
// the disk in pieces while the run goes on: the same bytes as one EncodeAVI
// call per picture, for a new file and for an append.
TEST_F(CliTest, ALongListLeavesTheBytesOfOneCallPerPicture)
{
    const Bytes big = MakeJpeg({.width = 640, .height = 480, .fixedTables = true, .noise = true});
    Put("big.jpg", big);
    Put("small.jpg", MakeJpeg({.fixedTables = true, .seed = 3}));
    // The number of pictures follows from the size the encoder happened to give big.jpg. At 300000
    // bytes, 20971520 / 300000 is 69, and one more makes 70.
    const size_t pictures = (size_t{20} << 20) / big.size() + 1;  // over 20 MiB of frames
    std::string list;
    // Every seventh picture is the small one (i = 3, 10, 17 and so on), so the frames differ in
    // size and a fixed distance between them would give wrong offsets in the index.
    for (size_t i = 0; i < pictures; ++i) list += i % 7 == 3 ? " small.jpg" : " big.jpg";
    const RunResult made = Cli("-o long.avi" + list);
    ASSERT_EQ(made.status, 0) << made.err;
    const RunResult appended = Cli("--append long.avi" + list);
    ASSERT_EQ(appended.status, 0) << appended.err;
    // The list is given twice because long.avi was built from it once and then extended by it
    // once.
    const RunResult perCall = Cli("--per-call -o percall.avi" + list + list);
    ASSERT_EQ(perCall.status, 0) << perCall.err;
    EXPECT_EQ(ReadAvi(Dir() / "long.avi").index.size(), 2 * pictures);
    EXPECT_EQ(ReadFileBytes(Dir() / "long.avi"), ReadFileBytes(Dir() / "percall.avi"));
    // The four entries are big.jpg, small.jpg, long.avi and percall.avi.
    EXPECT_EQ(EntriesInDir(), 4u) << "the working folders must be gone";
}

TEST_F(CliTest, AppendsToAnExistingFile)
{
    Put("a.jpg", MakeJpeg({.width = 48, .height = 32, .fixedTables = true}));
    Put("b.jpg", MakeJpeg({.width = 56, .height = 40, .fixedTables = true, .seed = 3}));
    ASSERT_EQ(Cli("-o out.avi a.jpg").status, 0);
    // Numbering goes on from the frames already in the file: it holds one, so the new ones are 2
    // and 3.
    const RunResult r = Cli("--append out.avi b.jpg a.jpg");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Says(r, "b.jpg: added (frame 2)")) << r.out;
    EXPECT_TRUE(Says(r, "a.jpg: added (frame 3)")) << r.out;
    // The reference file gets the pictures in the order out.avi now holds them: a, then the
    // appended b and a.
    ASSERT_EQ(EncodeAVI(nullptr, "a.jpg", 1), CLIPFORGE_ADDED);
    ASSERT_EQ(EncodeAVI(nullptr, "b.jpg", 0), CLIPFORGE_ADDED);
    ASSERT_EQ(EncodeAVI(nullptr, "a.jpg", 0), CLIPFORGE_ADDED);
    EXPECT_EQ(ReadFileBytes(Dir() / "out.avi"), ReadFileBytes(Avi()));
    // A single picture goes through EncodeAVI itself.
    EXPECT_EQ(Cli("--append out.avi b.jpg").status, 0);
    EXPECT_EQ(ReadAvi(Dir() / "out.avi").index.size(), 4u);
}

TEST_F(CliTest, FailuresLeaveFilesAsTheyWere)
{
    Put("a.jpg", MakeJpeg({}));
    // Nothing to add: no file is written.
    RunResult r = Cli("-o none.avi missing.jpg");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(Dir() / "none.avi"));
    // A damaged file is reported for every input and left as it was.
    const Bytes junk(600, 0x5A);
    WriteFileBytes(Dir() / "junk.avi", junk);
    // One picture and two pictures are both tried, because a single picture is appended through
    // EncodeAVI and a longer list is not. Both ways must give the same message and leave the file
    // alone.
    for (const char* args : {"--append junk.avi a.jpg", "--append junk.avi a.jpg a.jpg"}) {
        r = Cli(args);
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_TRUE(Complains(r,
                              "a.jpg: not added: damaged AVI (the file cannot be appended to; "
                              "left as it was)"))
            << args << "\n"
            << r.err;
        EXPECT_EQ(ReadFileBytes(Dir() / "junk.avi"), junk);
    }
    // --append needs an existing file; it does not fall back to creating one.
    r = Cli("--append nothere.avi a.jpg");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(Dir() / "nothere.avi"));
}

TEST_F(CliTest, UsageErrorsExitWithTwo)
{
    Put("a.jpg", MakeJpeg({}));
    // In turn: no arguments, no output, no inputs, both kinds of output at once, and an unknown
    // option. Status 2 sets these apart from status 1, which means that the command was understood
    // but something was not added.
    for (const char* args : {"", "a.jpg", "-o out.avi", "-o out.avi --append out.avi a.jpg",
                             "--bogus -o out.avi a.jpg"}) {
        EXPECT_EQ(Cli(args).status, 2) << "'" << args << "'";
    }
    EXPECT_FALSE(fs::exists(Dir() / "out.avi"));
    EXPECT_EQ(Cli("--help").status, 0);
}

TEST_F(CliTest, CheckWarnsAboutWhatTheFrameDoesNotKeep)
{
    // The pictures depart from the fixed tables in one respect each, so that a warning can be
    // traced to its cause: quality.jpg in the quantisation tables, optimised.jpg in the Huffman
    // tables, restart.jpg in the restart intervals.
    Put("fixed.jpg", MakeJpeg({.fixedTables = true}));
    Put("gray.jpg", MakeJpeg({.components = 1, .fixedTables = true}));
    Put("quality.jpg", MakeJpeg({.quality = 50}));
    Put("optimised.jpg", MakeJpeg({.fixedTables = true, .optimize = true}));
    Put("restart.jpg", MakeJpeg({.fixedTables = true, .restartInterval = 2}));
    // The embedded thumbnail is a whole JPEG of quality 30 with tables of its own. As no warning
    // may appear, the check must look at the picture's tables and not at those inside the EXIF
    // data.
    Put("exif.jpg", WithExifThumbnail(MakeJpeg({.fixedTables = true}), MakeJpeg({.quality = 30})));

    // With --size auto the file states the pictures' own size, so no size warning can spoil the
    // comparison with an empty text.
    const RunResult quiet = Cli("--check --size auto -o a.avi fixed.jpg gray.jpg exif.jpg");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "") << "pictures with the fixed and standard tables need no warning";

    const RunResult r = Cli("--check -o b.avi quality.jpg optimised.jpg restart.jpg");
    EXPECT_EQ(r.status, 0) << "warnings do not stop the frames from being added";
    const std::string& e = r.err;
    EXPECT_NE(e.find("warning: quality.jpg: its quantisation table 0 differs"), std::string::npos)
        << e;
    EXPECT_NE(e.find("warning: quality.jpg: its quantisation table 1 differs"), std::string::npos)
        << e;
    EXPECT_EQ(e.find("quality.jpg: its Huffman"), std::string::npos) << e;
    EXPECT_NE(e.find("warning: optimised.jpg: its Huffman table"), std::string::npos) << e;
    EXPECT_EQ(e.find("optimised.jpg: its quantisation"), std::string::npos) << e;
    EXPECT_NE(e.find("warning: restart.jpg: it uses restart intervals (every 2 MCUs)"),
              std::string::npos)
        << e;
    // Table warnings read "its ..." and the restart warning reads "it uses ...", so this fragment
    // can only match a complaint about tables.
    EXPECT_EQ(e.find("restart.jpg: its"), std::string::npos) << e;
    EXPECT_EQ(ReadAvi(Dir() / "b.avi").index.size(), 3u);
}

TEST_F(CliTest, ShowsProgressOnATerminalForLongLists)
{
    Put("a.jpg", MakeJpeg({.width = 16, .height = 16}));
    std::string args = "-o long.avi";
    for (int i = 0; i < 120; ++i) args += " a.jpg";
    // `script` gives the command a terminal; its output is the terminal's.
    const RunResult r = RunCommand("cd " + Dir().string() + " && script -qec '" + kCli + " " +
                                   args + " >list.txt' /dev/null");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("clipforge: 120/120 pictures"), std::string::npos) << r.out;
    EXPECT_EQ(ReadAvi(Dir() / "long.avi").index.size(), 120u);
    const Bytes list = ReadFileBytes(Dir() / "list.txt");
    // A progress line starts with "clipforge: " and a count, and the last count, 120/120, begins
    // with 1, so this fragment would find it in the list.
    EXPECT_EQ(std::string(list.begin(), list.end()).find("clipforge: 1"), std::string::npos)
        << "progress goes to the terminal only";
}

}  // namespace
