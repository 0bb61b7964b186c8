// The clipforge command line never loses what the user owns and never calls
// a failure a success: inputs conformed so every frame decodes as its
// picture, outputs that are inputs, links, folders or special files, signals
// and killed runs, full files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <thread>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include "clipforge/avilayout.h"
#include "clipforge/clipforge.h"
#include "tests/clipforge/testsupport.h"

namespace {

using namespace cftest;

const std::string kCli = CLIPFORGE_CLI_PATH;

// A CMYK picture, as print workflows make them.
Bytes MakeCmykJpeg()
{
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // With a null buffer and a size of zero, jpeg_mem_dest allocates the memory itself and leaves
    // it to the caller to free.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = 16;
    c.image_height = 16;
    c.input_components = 4;
    c.in_color_space = JCS_CMYK;
    // The defaults depend on in_color_space, so that has to be set first. For CMYK input they keep
    // CMYK in the file too, with no conversion to YCCK.
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, TRUE);
    // One row of 16 pixels with 4 samples each, written again for every scanline. The loop ends
    // because jpeg_write_scanlines advances next_scanline.
    std::vector<JSAMPLE> row(16 * 4, 100);
    while (c.next_scanline < c.image_height) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    // The buffer and its size are final only after jpeg_finish_compress, and the copy must be made
    // before the free below. Destroying the compressor does not release this buffer.
    Bytes out(buffer, buffer + size);
    jpeg_destroy_compress(&c);
    free(buffer);
    return out;
}

// Peak signal-to-noise ratio in dB over all samples; higher means closer. The 35 dB asked for
// below corresponds to a mean squared error of about 20.6, or some 4.5 levels out of 255.
// Identical pictures would divide by zero and get 99 instead. Different sizes are recorded as a
// failure, and the loop then stops at the shorter of the two.
double Psnr(const Picture& a, const Picture& b)
{
    EXPECT_EQ(a.pixels.size(), b.pixels.size());
    double sum = 0;
    for (size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); ++i) {
        const double d = double(a.pixels[i]) - double(b.pixels[i]);
        sum += d * d;
    }
    const double mse = sum / double(a.pixels.size());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

class CliTrustTest : public WorkFolderTest {
protected:
    RunResult Cli(const std::string& args)
    {
        return RunCommand("cd " + Dir().string() + " && " + kCli + " " + args);
    }
    // Every file below the folder with its bytes (links as their targets'
    // names), to show that a run changed nothing it was not asked to.
    std::map<std::string, std::string> Snapshot()
    {
        // Keyed by the path relative to the folder and kept sorted, so two snapshots compare equal
        // whatever order the folder is walked in.
        std::map<std::string, std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(Dir())) {
            const std::string rel = fs::relative(e.path(), Dir()).string();
            // Links are asked about first, because is_regular_file follows a link and would record
            // the target's bytes under the link's name. A link replaced by a copy of its target
            // would then go unnoticed.
            if (e.is_symlink()) {
                files[rel] = "-> " + fs::read_symlink(e.path()).string();
            } else if (e.is_regular_file()) {
                const Bytes b = ReadFileBytes(e.path());
                files[rel] = std::string(b.begin(), b.end());
            } else {
                // Special files are noted by kind only. Opening a FIFO for reading would block for
                // want of a writer.
                files[rel] = e.is_directory() ? "<folder>" : "<special>";
            }
        }
        return files;
    }
    size_t WorkFolders()
    {
        // A work folder is known by its name alone; rfind with position 0 matches only at the
        // start of the name.
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(Dir())) {
            if (e.path().filename().string().rfind(".clipforge-", 0) == 0) ++n;
        }
        return n;
    }
};

TEST_F(CliTrustTest, InputsAreConformedSoEveryFrameDecodesAsItsPicture)
{
    struct Case {
        const char* name;
        Bytes jpeg;
        bool lossless;  // identical pixels expected; otherwise PSNR >= 35 dB
    };
    // These cases account for the counts expected below. The camera, fine and grey pictures have
    // quantisation tables of their own and are re-encoded (3). The optimised and restart ones
    // differ only in how the data is coded and are rewritten without loss (2). The fixed one goes
    // in as it is and is in neither count.
    const std::vector<Case> cases = {
        {"camera.jpg", MakeJpeg({.width = 320, .height = 240, .quality = 50, .noise = true}),
         false},
        {"fixed.jpg", MakeJpeg({.width = 64, .height = 48, .fixedTables = true}), true},
        {"optimised.jpg",
         MakeJpeg({.width = 64, .height = 48, .fixedTables = true, .optimize = true}), true},
        {"restart.jpg",
         MakeJpeg({.width = 48, .height = 32, .fixedTables = true, .restartInterval = 1}), true},
        {"fine.jpg", MakeJpeg({.width = 40, .height = 40, .quality = 95, .optimize = true}), false},
        {"grey.jpg", MakeJpeg({.width = 32, .height = 24, .components = 1, .quality = 60}), false},
    };
    std::string args = "-o out.avi";
    // The arguments are in the order of the cases, so frame i belongs to cases[i] when the two are
    // compared.
    for (const auto& c : cases) {
        Put(c.name, c.jpeg);
        args += std::string(" ") + c.name;
    }
    const RunResult r = Cli(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("clipforge: 3 pictures re-encoded with the motion-JPEG quantisation "
                         "tables (lossy"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("clipforge: 2 pictures rewritten losslessly"), std::string::npos) << r.err;

    const AviView avi = ReadAvi(Dir() / "out.avi");
    ASSERT_EQ(avi.index.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        Picture fromFrame, fromPicture;
        const Bytes frame = FrameBytes(avi, i);
        // The picture in the frame is compared with the input's own decoding, not with the pixels
        // it was made from, so the loss of the first encoding does not count.
        ASSERT_TRUE(DecodeJpeg(frame.data(), frame.size(), &fromFrame)) << cases[i].name;
        ASSERT_TRUE(DecodeJpeg(cases[i].jpeg.data(), cases[i].jpeg.size(), &fromPicture));
        if (cases[i].lossless) {
            EXPECT_TRUE(fromFrame == fromPicture) << cases[i].name;
        } else {
            EXPECT_GE(Psnr(fromFrame, fromPicture), 35.0) << cases[i].name;
        }
    }
    RequireTool("ffmpeg");
    // With -v error ffmpeg prints nothing but errors, so an empty standard error means that it
    // decoded the video without complaint. The framecrc output has one line for each decoded
    // frame.
    const RunResult decoded = RunCommand("ffmpeg -nostdin -v error -i " +
                                         (Dir() / "out.avi").string() + " -map 0:v -f framecrc -");
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.err, "") << "ffmpeg reported decoding errors";
    size_t frames = 0;
    // Frame lines begin with the stream number, here 0, and a comma, while header lines begin with
    // "#". The header comes first, so even the first frame line has a newline before it.
    for (size_t at = decoded.out.find("\n0,"); at != std::string::npos;
         at = decoded.out.find("\n0,", at + 1)) {
        ++frames;
    }
    EXPECT_EQ(frames, cases.size());

    // --as-is repacks the pictures untouched: the bytes the library leaves.
    ASSERT_EQ(Cli("--as-is -o asis.avi camera.jpg grey.jpg").status, 0);
    // A plain run re-encodes both of these pictures. The equal bytes show that --as-is leaves that
    // step out, as EncodeAVI does.
    ASSERT_EQ(EncodeAVI(nullptr, "camera.jpg", 1), CLIPFORGE_ADDED);
    ASSERT_EQ(EncodeAVI(nullptr, "grey.jpg", 0), CLIPFORGE_ADDED);
    EXPECT_EQ(ReadFileBytes(Dir() / "asis.avi"), ReadFileBytes(Avi()));
}

TEST_F(CliTrustTest, PicturesThatCannotBeConformedAreRefusedWithTheReason)
{
    Put("ok.jpg", MakeJpeg({.fixedTables = true}));
    Put("prog.jpg", MakeJpeg({.progressive = true}));
    Put("cmyk.jpg", MakeCmykJpeg());
    // The good picture stands between two refused ones, so a refusal must neither end the run nor
    // spoil the frame that is added. The status is still 1.
    const RunResult r = Cli("-o out.avi prog.jpg ok.jpg cmyk.jpg");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("prog.jpg: not added: a progressive JPEG"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cmyk.jpg: not added: a CMYK JPEG"), std::string::npos) << r.err;
    EXPECT_EQ(ReadAvi(Dir() / "out.avi").index.size(), 1u);
}

// Each case: what is in the folder, the arguments, the status, a fragment of
// what is said, and which files may change (everything else must not).
TEST_F(CliTrustTest, NothingTheUserOwnsIsLostOrReplaced)
{
    const Bytes picture = MakeJpeg({.width = 32, .height = 32, .fixedTables = true});
    struct Case {
        const char* what;
        // Runs after a.jpg and b.jpg have been written and before the first snapshot, so whatever
        // it creates counts as the user's property.
        std::function<void(const fs::path&)> setUp;
        const char* args;
        int status;
        const char* says;  // on standard error, or standard output for status 0
        // Files named here are left out of the comparison, whether they existed before or are made
        // by the run.
        std::vector<std::string> mayChange;
    };
    // Builds a file of one frame, the starting point for the frame counts expected below, and
    // leaves p.jpg beside it. The snapshot is taken later, so p.jpg is protected as well.
    auto makeAvi = [&](const fs::path& at) {
        WriteFileBytes(at.parent_path() / "p.jpg", picture);
        ASSERT_EQ(RunCommand("cd " + at.parent_path().string() + " && " + kCli + " -o " +
                             at.filename().string() + " p.jpg")
                      .status,
                  0);
    };
    const std::vector<Case> cases = {
        {"output is an input",
         [](const fs::path&) {},
         "-o a.jpg a.jpg b.jpg",
         1,
         "a.jpg is also an input (a.jpg); it is not written over",
         {}},
        {"output is an input by another name",
         [](const fs::path& d) { fs::create_symlink("b.jpg", d / "alias.jpg"); },
         "-o alias.jpg a.jpg b.jpg",
         1,
         "is also an input (b.jpg)",
         {}},
        {"output is a folder",
         [](const fs::path& d) { fs::create_directory(d / "sub"); },
         "-o sub a.jpg",
         1,
         "sub is a folder, not a regular file; it is not replaced",
         {}},
        {"output is a FIFO",
         [](const fs::path& d) { mkfifo((d / "f.avi").c_str(), 0600); },
         "-o f.avi a.jpg",
         1,
         "f.avi is a FIFO, not a regular file",
         {}},
        {"output is a link: written through it",
         [&](const fs::path& d) {
             // The target already has one frame. The run reports 2 frames with 2 added, so the old
             // content was replaced and not extended.
             makeAvi(d / "real.avi");
             fs::create_symlink("real.avi", d / "link.avi");
         },
         "-o link.avi a.jpg b.jpg",
         0,
         "link.avi: 2 frames (2 added)",
         {"real.avi"}},
        {"append through a link",
         [&](const fs::path& d) {
             // Here the old frame stays: one frame and one added make 2.
             makeAvi(d / "real.avi");
             fs::create_symlink("real.avi", d / "link.avi");
         },
         "--append link.avi a.jpg",
         0,
         "link.avi: 2 frames (1 added)",
         {"real.avi"}},
        {"a FIFO among the inputs is refused, not read",
         [](const fs::path& d) { mkfifo((d / "pipe").c_str(), 0600); },
         "-o x.avi pipe a.jpg",
         1,
         "pipe: not added: not a regular file",
         {"x.avi"}},
        {"a folder among the inputs",
         [](const fs::path& d) { fs::create_directory(d / "pics"); },
         "-o x.avi pics a.jpg",
         1,
         "pics: not added: a folder, not a JPEG file",
         {"x.avi"}},
        {"a file whose frame count is at its limit",
         [&](const fs::path& d) {
             makeAvi(d / "full.avi");
             Bytes b = ReadFileBytes(d / "full.avi");
             // Sets all four bytes of the frame count in the header, which gives 4294967295, the
             // largest value they can hold. One more frame would wrap it to 0.
             for (int k = 0; k < 4; ++k) b[clipforge::kAvihTotalFramesAt + k] = 0xFF;
             WriteFileBytes(d / "full.avi", b);
         },
         "--append full.avi a.jpg",
         1,
         "the file is full or damaged and is left as it was",
         {}},
        {"a folder that does not exist",
         [](const fs::path&) {},
         "-o nowhere/x.avi a.jpg",
         1,
         "cannot write in the folder",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty folder, since names such as x.avi are used more than
        // once. remove_all takes away a link itself and not its target.
        for (const auto& e : fs::directory_iterator(Dir())) fs::remove_all(e.path());
        Put("a.jpg", picture);
        Put("b.jpg", MakeJpeg({.width = 16, .height = 16, .fixedTables = true, .seed = 2}));
        c.setUp(Dir());
        // Taken after the set-up and right before the run, so every difference found later is the
        // run's doing.
        auto before = Snapshot();
        const RunResult r = Cli(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // A run that adds everything reports on standard output; refusals are told on standard
        // error.
        const std::string& said = c.status == 0 ? r.out : r.err;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        auto after = Snapshot();
        // The name is erased from both snapshots. Erasing one that is absent does nothing, which
        // is the case for x.avi in the first, as the run creates it.
        for (const auto& name : c.mayChange) {
            before.erase(name);
            after.erase(name);
        }
        EXPECT_EQ(after, before);
        EXPECT_EQ(WorkFolders(), 0u);
    }
}

// Inputs are judged one by one as they are read, so OUT may turn out to be an
// input late in the list: the run still writes nothing, says nothing of the
// other pictures, and names OUT as it was given.
TEST_F(CliTrustTest, AnOutputFoundAmongTheInputsStopsEveryKindOfRun)
{
    struct Case {
        const char* args;
        const char* says;
    };
    // In all but one of the cases the clashing input comes last, after a picture that is fine by
    // itself. The cases go through the option combinations because each must stop before it writes
    // or reports anything.
    const std::vector<Case> cases = {
        {"-o b.jpg a.jpg b.jpg", "clipforge: b.jpg is also an input (b.jpg)"},
        {"-o ./b.jpg a.jpg b.jpg", "clipforge: ./b.jpg is also an input (b.jpg)"},
        {"--as-is -o b.jpg a.jpg b.jpg", "clipforge: b.jpg is also an input (b.jpg)"},
        {"--per-call -o b.jpg a.jpg b.jpg", "clipforge: b.jpg is also an input (b.jpg)"},
        {"--check -o b.jpg a.jpg b.jpg", "clipforge: b.jpg is also an input (b.jpg)"},
        {"--size auto -o b.jpg a.jpg b.jpg", "clipforge: b.jpg is also an input (b.jpg)"},
        {"-o b.jpg a.jpg same.jpg", "clipforge: b.jpg is also an input (same.jpg)"},
        {"--append clip.avi a.jpg clip.avi", "clipforge: clip.avi is also an input (clip.avi)"},
        {"--append clip.avi --as-is a.jpg a.jpg clip.avi",
         "clipforge: clip.avi is also an input (clip.avi)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        for (const auto& e : fs::directory_iterator(Dir())) fs::remove_all(e.path());
        // Tables of their own: --check has something to say about them.
        Put("a.jpg", MakeJpeg({.width = 16, .height = 16, .quality = 60}));
        Put("b.jpg", MakeJpeg({.width = 16, .height = 16, .fixedTables = true, .seed = 2}));
        // A hard link is a second name for the same file and no symbolic link that could be
        // resolved, so comparing paths would not reveal that same.jpg is the output b.jpg.
        fs::create_hard_link(Dir() / "b.jpg", Dir() / "same.jpg");
        ASSERT_EQ(Cli("-o clip.avi b.jpg").status, 0);
        const auto before = Snapshot();
        const RunResult r = Cli(c.args);
        EXPECT_EQ(r.status, 1);
        // The whole text is compared, not a fragment, so a warning, a progress line or a word
        // about a.jpg would fail the test.
        EXPECT_EQ(r.err, std::string(c.says) + "; it is not written over\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(Snapshot(), before);
        EXPECT_EQ(WorkFolders(), 0u);
    }
}

// What an input is, is judged on the file opened; one that cannot be opened
// is asked about by its name only then.
TEST_F(CliTrustTest, InputsThatAreNotPicturesAreNamedForWhatTheyAre)
{
    Put("a.jpg", MakeJpeg({.width = 320, .height = 240, .fixedTables = true}));
    // The link exists but its target does not, so opening it fails, and it must be reported just
    // like a name that is not there at all.
    fs::create_symlink("gone.jpg", Dir() / "dangling.jpg");
    fs::create_directory(Dir() / "pics");
    const fs::path socketPath = Dir() / "sock";
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path has to fit into the small fixed array of the address. Strictly smaller leaves room
    // for the closing zero; a longer path would be cut short by snprintf and bind a different
    // name.
    ASSERT_LT(socketPath.string().size(), sizeof addr.sun_path);
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    // Binding is what creates the socket's entry in the folder; nothing needs to listen on it.
    ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    // The list runs, the one-call-per-picture run and the unconformed run must all judge inputs
    // alike, word for word and in the order given.
    for (const char* mode : {"", "--per-call ", "--as-is "}) {
        SCOPED_TRACE(mode);
        const RunResult r =
            Cli(std::string(mode) + "-o x.avi sock dangling.jpg missing.jpg /dev/null pics a.jpg");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "sock: not added: not a regular file (a device, FIFO or socket is not read)\n"
                  "dangling.jpg: not added: missing file (it cannot be opened)\n"
                  "missing.jpg: not added: missing file (it cannot be opened)\n"
                  "/dev/null: not added: not a regular file (a device, FIFO or socket is not "
                  "read)\n"
                  "pics: not added: a folder, not a JPEG file\n");
        EXPECT_EQ(r.out, "a.jpg: added (frame 1)\nx.avi: 1 frames (1 added)\n");
        EXPECT_EQ(ReadAvi(Dir() / "x.avi").index.size(), 1u);
        // Removed so that the next mode has to create the file itself and its frame cannot be
        // mistaken for this one's.
        fs::remove(Dir() / "x.avi");
    }
    close(sock);
}

TEST_F(CliTrustTest, ReplacingAFileKeepsItsModeAndItsLinks)
{
    Put("a.jpg", MakeJpeg({.fixedTables = true}));
    ASSERT_EQ(Cli("-o private.avi a.jpg").status, 0);
    // Only the owner may read the file from here on. If a replacement were made with default
    // permissions, a private file would become readable to others.
    chmod((Dir() / "private.avi").c_str(), 0600);
    fs::create_symlink("private.avi", Dir() / "link.avi");
    // The first command replaces the content with two frames and the second adds one, which makes
    // the 3 expected below. Both are given the link, so both ways of writing have to keep it.
    ASSERT_EQ(Cli("-o link.avi a.jpg a.jpg").status, 0);
    ASSERT_EQ(Cli("--append link.avi a.jpg").status, 0);
    EXPECT_TRUE(fs::is_symlink(Dir() / "link.avi"));
    EXPECT_EQ(ReadAvi(Dir() / "private.avi").index.size(), 3u);
    struct stat st;
    ASSERT_EQ(stat((Dir() / "private.avi").c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type, which st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(CliTrustTest, WorkFoldersOfKilledRunsAreRemovedAndLiveOnesKept)
{
    Put("a.jpg", MakeJpeg({.fixedTables = true}));
    auto makeWorkFolder = [&](const std::string& name) {
        fs::create_directory(Dir() / name);
        WriteFileBytes(Dir() / name / "avi_test_2.avi", Bytes(1000, 1));
        WriteFileBytes(Dir() / name / "lock", {});
        // An old lock: the run that made it started long ago.
        const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
        fs::last_write_time(Dir() / name / "lock", old);
        // The folder's time is set last, because creating the files inside it has just renewed it.
        fs::last_write_time(Dir() / name, old);
    };
    makeWorkFolder(".clipforge-dead01");
    makeWorkFolder(".clipforge-live01");
    // A run still going holds its lock.
    const int fd = open((Dir() / ".clipforge-live01" / "lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    // An ordinary run in the same folder does the cleaning; no special option is needed.
    ASSERT_EQ(Cli("-o out.avi a.jpg").status, 0);
    EXPECT_FALSE(fs::exists(Dir() / ".clipforge-dead01"));
    EXPECT_TRUE(fs::exists(Dir() / ".clipforge-live01" / "avi_test_2.avi"));
    close(fd);
}

TEST_F(CliTrustTest, ASignalRemovesTheWorkFolderAndWritesNothing)
{
    // Pictures that need re-encoding keep the run busy long enough to be
    // stopped in the middle.
    Put("a.jpg", MakeJpeg({.width = 640, .height = 480, .quality = 90, .noise = true}));
    const std::string args = [] {
        std::string s;
        for (int i = 0; i < 400; ++i) s += " a.jpg";
        return s;
    }();
    // Both signals are tried, the usual request to terminate and the one sent by Ctrl-C. The
    // second round also relies on the first having left no work folder.
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child leaves with _exit on failure, so that it does not go on to run the
            // parent's tests or exit handlers.
            if (chdir(Dir().c_str()) != 0) _exit(127);
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
            // The exec in the command makes the program take the place of the shell. The process
            // number in child is then the program's own, and the signal reaches it and not a shell
            // in front of it.
            execl("/bin/sh", "sh", "-c", ("exec " + kCli + " -o out.avi" + args).c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // Wait (bounded) until the run has made its work folder.
        for (int i = 0; i < 5000 && WorkFolders() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(WorkFolders(), 1u);
        kill(child, sig);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The program must end by the signal itself and not by an ordinary exit after cleaning up,
        // so that whoever started it can see that it was interrupted.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_EQ(WorkFolders(), 0u);
        EXPECT_FALSE(fs::exists(Dir() / "out.avi"));
    }
}

TEST_F(CliTrustTest, AFileCanSayWhatItsPicturesAre)
{
    RequireTool("ffprobe");
    Put("a.jpg", MakeJpeg({.width = 176, .height = 144, .fixedTables = true}));
    Put("b.jpg", MakeJpeg({.width = 176, .height = 144, .fixedTables = true, .seed = 4}));
    const RunResult r = Cli("--size auto --fps 30 --no-audio -o own.avi a.jpg b.jpg");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    // ffprobe prints one line for each stream. The single video line expected below therefore also
    // shows that --no-audio left the sound stream out.
    const RunResult probe = RunCommand(
        "ffprobe -v error -show_entries stream=codec_type,width,height,r_frame_rate -of csv=p=0 " +
        (Dir() / "own.avi").string());
    EXPECT_EQ(probe.out, "video,176,144,30/1\n") << probe.err;
    // A single picture takes the one-pass writer too, since EncodeAVI only
    // makes the default header; an append keeps what the file says.
    ASSERT_EQ(Cli("--size 176x144 --fps 12.5 -o one.avi a.jpg").status, 0);
    const RunResult one = RunCommand(
        "ffprobe -v error -show_entries stream=codec_type,width,height,r_frame_rate -of csv=p=0 " +
        (Dir() / "one.avi").string());
    // The rate of 12.5 is kept exactly, as the fraction 25/2. The audio stream is there because
    // --no-audio was not given; it has no size, so only its type and an empty rate are printed.
    EXPECT_EQ(one.out, "video,176,144,25/2\naudio,0/0\n") << one.err;
    ASSERT_EQ(Cli("--append own.avi b.jpg").status, 0);
    EXPECT_EQ(ReadAvi(Dir() / "own.avi").index.size(), 3u);
    // An existing file already states its rate, so asking for another one while appending is a
    // usage error and not silently ignored.
    EXPECT_EQ(Cli("--fps 30 --append own.avi b.jpg").status, 2);
    // One call per picture goes through EncodeAVI, which makes the default header only, so the
    // option cannot be honoured.
    EXPECT_EQ(Cli("--per-call --no-audio -o x.avi a.jpg").status, 2);
    // A rate of zero, a negative rate, a width of zero and a size that is no number are refused as
    // usage errors before any file is made.
    for (const char* bad : {"--fps 0", "--fps -3", "--size 0x10", "--size big"}) {
        EXPECT_EQ(Cli(std::string(bad) + " -o x.avi a.jpg").status, 2) << bad;
    }
    EXPECT_FALSE(fs::exists(Dir() / "x.avi"));
}

TEST_F(CliTrustTest, VersionIsPrinted)
{
    const RunResult r = Cli("--version");
    EXPECT_EQ(r.status, 0);
    // Finding the text at position 0 means that the output starts with it; the version after it is
    // left open, so a new release does not break the test.
    EXPECT_EQ(r.out.rfind("clipforge ", 0), 0u) << r.out;
}

}  // namespace
