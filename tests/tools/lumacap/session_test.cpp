// The session under every device command: the registry state file (made
// from the installed data on first use, carrying a control into the next
// run, untouched with --no-state, a broken one refused), the global options
// on either side of the command, the fault plan's text form, and device
// loss as exit status 3 with nothing half-written.
#include "tests/tools/lumacap/toolrun.h"

namespace tooltest {
namespace {

// Drives the tool through whole runs, each with a temporary home folder, and looks at exit status,
// output and the files left behind. Where state matters, several runs share one home, so a value
// can pass from one to the next only through a file. Brightness serves as the probe: one run sets
// it and a later one reads it back through this helper, which gives -1 when the JSON has no such
// control. The remaining tests cover option parsing and the removal of the device in the middle of
// a run.
int BrightnessIn(const RunResult& r)
{
    const json got = r.Json();
    return got.contains("Brightness") ? got["Brightness"]["value"].get<int>() : -1;
}

TEST(LumacapState, DefaultStateFileCarriesAControlIntoTheNextRun)
{
    TempDir home;
    const fs::path state = home / "state" / "lumacap" / "registry.reg";
    // Makes sure that the file found later was made by the run below.
    ASSERT_FALSE(fs::exists(state));
    // The installed brightness is 5, as the --no-state test shows, so reading back 8 proves that
    // the value came through the file.
    ASSERT_EQ(Lumacap("set Brightness=8", home.path()).status, 0);
    ASSERT_TRUE(fs::exists(state)) << "made at the first run's end";
    EXPECT_NE(ReadText(state).find("Windows Registry Editor Version 5.00"), std::string::npos);
    EXPECT_EQ(BrightnessIn(Lumacap("get Brightness --json", home.path())), 8);
    // No temporary file is left beside it.
    size_t files = 0;
    // Adds 1 for each regular file directly in the folder, so a temporary file left by the save
    // would make the count 2.
    for (const auto& e : fs::directory_iterator(state.parent_path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST(LumacapState, NoStateUsesTheInstalledDataAndSavesNothing)
{
    TempDir home;
    const fs::path own = home / "own.reg";
    const std::string withOwn = " --state " + Quote(own.string());
    // Three different values tell the sources apart: 9 is in the given file, 2 is set by the run
    // that must not save, and 5 is the installed value. Reading 5 and then 9 below shows that the
    // 2 reached neither place.
    ASSERT_EQ(Lumacap("set Brightness=9" + withOwn, home.path()).status, 0);
    const std::string before = ReadText(own);

    ASSERT_EQ(Lumacap("set Brightness=2 --no-state" + withOwn, home.path()).status, 0);
    EXPECT_EQ(BrightnessIn(Lumacap("get Brightness --json --no-state", home.path())), 5);
    EXPECT_EQ(ReadText(own), before) << "the state file given beside --no-state is not touched";
    // The first run did save, but to the path it was given, so this also shows that --state
    // replaces the default place instead of adding to it.
    EXPECT_FALSE(fs::exists(home / "state")) << "nothing saved at the default place";
    EXPECT_EQ(BrightnessIn(Lumacap("get Brightness --json" + withOwn, home.path())), 9);
}

TEST(LumacapState, ABrokenStateFileIsRefusedAndKept)
{
    TempDir home;
    const fs::path own = home / "broken.reg";
    {
        // The inner block closes the stream, which puts the text on disk before it is read back
        // and before the tool opens it.
        std::ofstream out(own);
        // The first line is a valid header, so the refusal has to come from the body: the key
        // lacks its closing bracket and the value has no known form.
        out << "Windows Registry Editor Version "
               "5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\n\"x\"=bogus\n";
    }
    const std::string before = ReadText(own);
    const RunResult r = Lumacap("info --state " + Quote(own.string()), home.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The single line has to do two jobs, checked below: name the file and point to --no-state as
    // the way to run without it.
    ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find(own.string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--no-state"), std::string::npos) << r.err;
    EXPECT_EQ(ReadText(own), before);
}

TEST(LumacapGlobals, AcceptedBeforeOrAfterTheCommand)
{
    TempDir home;
    // Covers options before, after and on both sides of the command, and both spellings, "--bus
    // full" and "--bus=full". Full speed is used because it is not the default, so an option that
    // was ignored would show up as "high".
    for (const char* arguments :
         {"--bus full --no-state info --json", "info --json --bus full --no-state",
          "--no-state info --bus=full --json"}) {
        const RunResult r = Lumacap(arguments, home.path());
        ASSERT_EQ(r.status, 0) << arguments << ": " << r.err;
        EXPECT_EQ(r.Json()["bus"], "full") << arguments;
    }
    EXPECT_EQ(Lumacap("info --json --no-state", home.path()).Json()["bus"], "high");
}

struct BadGlobal {
    const char* arguments;
    // A fragment looked for in the first stderr line, not the complete message.
    const char* message;
};

TEST(LumacapGlobals, BadValuesAreUsageErrors)
{
    // The order of the checks shows in the two remove cases with at and after: "at=3" has no unit
    // and fails as a time before the two settings are weighed against each other, while "at=3s"
    // parses and so reaches the rule that they exclude each other.
    const BadGlobal cases[] = {
        {"--bus medium", "--bus"},
        {"--scene moon", "unknown scene 'moon'"},
        {"--scene grey --image x.png", "exclude each other"},
        {"--image missing.png", "--image missing.png"},
        {"--light -1", "--light must be a finite number >= 0"},
        {"--cast 1,1", "--cast must be R,G,B"},
        {"--seed 1x", "not an integer"},
        {"--faults sparks", "unknown kind 'sparks'"},
        {"--faults iso-error:after=x", "after must be a whole number"},
        {"--faults iso-error:p=2", "p must be a number from 0 to 1"},
        {"--faults iso-error:status=purple", "unknown status 'purple'"},
        {"--faults stall:cmd=0x13", "cmd= is for vendor rules"},
        {"--faults remove", "remove needs exactly one of"},
        {"--faults remove:at=3:after=2", "at must be a time"},
        {"--faults remove:at=3s:after=2", "remove needs exactly one of"},
        {"--faults iso-error,,stall", "empty rule"},
    };
    TempDir home;
    for (const BadGlobal& c : cases) {
        SCOPED_TRACE(c.arguments);
        const RunResult r = Lumacap(std::string("info --no-state ") + c.arguments, home.path());
        // Status 2 marks a usage error; a run that starts from valid arguments and then fails
        // gives 1, as with the broken state file.
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
        ASSERT_FALSE(r.ErrLines().empty());
        EXPECT_NE(r.ErrLines()[0].find(c.message), std::string::npos) << r.err;
    }
    // Well-formed plans that leave the start alone run through.
    for (const char* plan : {"iso-error:after=2000:count=0:p=0.01:status=crc",
                             "vendor-error:cmd=0x14:index=0x8175:after=1000,stall:after=5000"}) {
        // The second plan also covers the list form: a comma separates rules, and colons separate
        // the settings within a rule.
        const RunResult r = Lumacap(std::string("info --no-state --faults ") + plan, home.path());
        EXPECT_EQ(r.status, 0) << plan << ": " << r.err;
    }
}

TEST(LumacapDeviceLoss, RemovalGivesExitThreeAndLeavesNothingHalfWritten)
{
    TempDir home;
    // The camera goes during the start (its third vendor request).
    RunResult r = Lumacap("info --no-state --faults remove:request=3", home.path());
    EXPECT_EQ(r.status, 3) << r.err;
    // Empty output shows that no part of the report was printed before the device went.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("dropped off the bus"), std::string::npos) << r.err;

    // The camera goes while the still waits for its pictures: the picture
    // is not written, the registry state of the run is saved as usual.
    const fs::path out = home / "still.png";
    const fs::path own = home / "own.reg";
    // This run gets a state file instead of --no-state, because the saving of state after a loss
    // is part of what is checked.
    r = Lumacap("still -o " + Quote(out.string()) + " --state " + Quote(own.string()) +
                    " --settle 1000 --faults remove:at=500ms",
                home.path());
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.ErrLines().size(), 1u) << r.err;
    EXPECT_FALSE(fs::exists(out));
    // Searches for "still" anywhere in the name, so a temporary file named after the output is
    // caught as well as the picture itself.
    for (const auto& e : fs::directory_iterator(home.path()))
        EXPECT_EQ(e.path().filename().string().find("still"), std::string::npos) << e.path();
    // The file did not exist before this run, so finding it means that the state was saved
    // although the run failed.
    EXPECT_TRUE(fs::exists(own));
}

}  // namespace
}  // namespace tooltest
