// `lumacap controls`, `get` and `set` against the driver asked directly:
// the 36 entries in set order with the published ranges and the answers of
// a get, the get contract with its statuses, a set read back by the next
// run (the state file carries it), flags kept when none are given, and
// refused arguments that change nothing.
#include "tests/tools/lumacap/toolrun.h"

#include <cstring>

namespace tooltest {
namespace {

// Compares what separate lumacap processes print with a device driven directly in this process, or
// with the known installed values. SetGuid links the two sides by turning the set name in the JSON
// into the property set to look up, and a name it does not recognise means the custom set. Tests
// that need the installed values pass --no-state, while those that follow a change across runs
// give each run the same --state file. Every test has its own home folder, so no state passes
// between tests.
const GUID& SetGuid(const std::string& set)
{
    if (set == "cameracontrol") return PROPSETID_VIDCAP_CAMERACONTROL;
    if (set == "videoprocamp") return PROPSETID_VIDCAP_VIDEOPROCAMP;
    return host::kCustomControlSet;
}

TEST(LumacapControls, JsonIsWhatTheDriverPublishesInSetOrder)
{
    TempDir home;
    const RunResult r = Lumacap("controls --json --no-state", home.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const json controls = r.Json();
    ASSERT_TRUE(controls.is_array());
    // The loop below indexes this array by position, so a wrong count has to stop the test here.
    ASSERT_EQ(controls.size(), 36u);

    // The expected order fixes the positions: 0 to 6 are camera controls, 7 to 15 video controls
    // and 16 to 35 the custom settings.
    std::vector<std::pair<std::string, std::string>> names;  // set, name in order
    for (const char* n : {"Pan", "Tilt", "Roll", "Zoom", "Exposure", "Iris", "Focus"})
        names.emplace_back("cameracontrol", n);
    for (const char* n : {"Brightness", "Contrast", "Hue", "Saturation", "Sharpness", "Gamma",
                          "ColorEnable", "WhiteBalance", "BackLightComp"})
        names.emplace_back("videoprocamp", n);
    for (int i = 0; i < 20; ++i) names.emplace_back("custom", "Setting" + std::to_string(i));

    // The reference device lives in this process and is separate from the one the tool used, so
    // equal answers rest on both starting from the same installed data.
    DirectDevice direct(usbsim::BusSpeed::High);
    ASSERT_TRUE(direct.started);
    host::CameraDevice& device = *direct.device;
    int disabled = 0;
    for (size_t k = 0; k < names.size(); ++k) {
        const json& c = controls[k];
        SCOPED_TRACE(names[k].second);
        // Ids restart at 0 in each set, so the position minus the start of its set gives the id: k
        // = 7 is Brightness with id 0, and k = 20 is Setting4 with id 4.
        const ULONG id = names[k].first == "custom"         ? ULONG(k - 16)
                         : names[k].first == "videoprocamp" ? ULONG(k - 7)
                                                            : ULONG(k);
        EXPECT_EQ(c["set"], names[k].first);
        EXPECT_EQ(c["name"], names[k].second);
        EXPECT_EQ(c["id"], id);
        const host::PropertyItemDescription* item =
            device.Description().FindProperties(SetGuid(names[k].first))->Find(id);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(c["canGet"], item->get);
        EXPECT_EQ(c["canSet"], item->set);
        // The range is published even for a control that cannot be read, so these checks come
        // before the get and cover disabled controls too.
        const auto stepping = item->Stepping();
        ASSERT_TRUE(stepping.has_value());
        EXPECT_EQ(c["min"], stepping->Bounds.SignedMinimum);
        EXPECT_EQ(c["max"], stepping->Bounds.SignedMaximum);
        EXPECT_EQ(c["delta"], stepping->SteppingDelta);
        EXPECT_EQ(c["default"], *item->Default());

        // Both kinds of answer are brought into the layout of a custom entry: 0 is enable, 1 the
        // flags, 2 the capabilities and 7 the current value. The slots between are not compared,
        // as the range was checked above.
        LONG entry[8] = {};
        host::PropertyResult got{};
        if (names[k].first == "custom") {
            host::ControlEntry e;
            got = device.GetCustomControl(id, &e);
            std::memcpy(entry, e.values, sizeof entry);
        } else {
            host::ControlValue v;
            got = names[k].first == "cameracontrol" ? device.GetCameraControl(id, &v)
                                                    : device.GetVideoProcAmp(id, &v);
            // The two standard sets return no enable field, so a control counts as enabled when it
            // can be read or set.
            entry[0] = item->get || item->set ? 1 : 0;
            entry[1] = LONG(v.flags);
            entry[2] = LONG(v.capabilities);
            entry[7] = v.value;
        }
        // The direct get decides which form the JSON must have: real values after a success, nulls
        // after a failure.
        if (NT_SUCCESS(got.status)) {
            EXPECT_EQ(c["enable"], entry[0]);
            EXPECT_EQ(c["autoFg"], entry[1]);
            EXPECT_EQ(c["autoCb"], entry[2]);
            EXPECT_EQ(c["current"], entry[7]);
        } else {
            // A disabled item: nothing read, nothing made up.
            ++disabled;
            EXPECT_FALSE(item->get);
            EXPECT_TRUE(c["autoFg"].is_null() && c["autoCb"].is_null() && c["current"].is_null());
            if (names[k].first == "custom")
                EXPECT_TRUE(c["enable"].is_null());
            else
                EXPECT_EQ(c["enable"], 0);
        }
    }
    // The installed data disables some controls (Pan, Setting4 ...).
    EXPECT_GT(disabled, 0);
    // Together the two bounds prove that both branches above ran at least once; without them a
    // driver that failed every get could pass unnoticed.
    EXPECT_LT(disabled, 36);
}

TEST(LumacapGet, JsonCarriesValueFlagsCapabilitiesAndStatus)
{
    TempDir home;
    const RunResult r =
        Lumacap("get Brightness Setting0 quality Pan --json --no-state", home.path());
    // One unreadable control fails the run, but the JSON still has to carry the answers for the
    // other three.
    EXPECT_EQ(r.status, 1) << "Pan cannot be read: the run fails";
    const json got = r.Json();
    // The installed values.
    EXPECT_EQ(
        got["Brightness"],
        json({{"value", 5}, {"flags", 2}, {"capabilities", 2}, {"status", "STATUS_SUCCESS"}}));
    EXPECT_EQ(got["Setting0"]["entry"], json({1, 2, 2, 0, 3, 1, 0, 0}));
    EXPECT_EQ(got["Setting0"]["value"], 0);
    EXPECT_EQ(got["quality"]["value"], 10000);
    EXPECT_EQ(got["quality"]["status"], "STATUS_SUCCESS");
    EXPECT_TRUE(got["Pan"]["value"].is_null());
    EXPECT_NE(got["Pan"]["status"], "STATUS_SUCCESS");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // check.
    EXPECT_EQ(got["Pan"]["status"].get<std::string>().rfind("STATUS_", 0), 0u);
}

TEST(LumacapSet, ReadBackInTheNextRunWithTheFlagsKept)
{
    TempDir home;
    // Both runs name the same state file, which is the only link between the two processes.
    const std::string state = " --state " + Quote((home / "registry.reg").string());
    // WhiteBalance is automatic as installed: a value alone keeps it so.
    RunResult r = Lumacap(
        "set Brightness=7 WhiteBalance=3000 Setting3=2 Exposure=12,manual" + state, home.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // There is one line for each assignment, in the order of the arguments and not in set order.
    EXPECT_EQ(r.out,
              "Brightness: STATUS_SUCCESS\nWhiteBalance: STATUS_SUCCESS\nSetting3: STATUS_SUCCESS\n"
              "Exposure: STATUS_SUCCESS\n");
    r = Lumacap("get Brightness WhiteBalance Setting3 Exposure --json" + state, home.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const json got = r.Json();
    EXPECT_EQ(got["Brightness"]["value"], 7);
    EXPECT_EQ(got["Brightness"]["flags"], 2);
    EXPECT_EQ(got["WhiteBalance"]["value"], 3000);
    EXPECT_EQ(got["WhiteBalance"]["flags"], KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO);
    // Only the last of the eight numbers differs from the installed entries' pattern: it is the
    // current value, here the 2 just set.
    EXPECT_EQ(got["Setting3"]["entry"], json({1, 2, 2, 0, 3, 1, 0, 2}));
    EXPECT_EQ(got["Exposure"]["value"], 12);
    // Exposure is the one assignment with a flags part, so its flags come from the argument
    // instead of being kept.
    EXPECT_EQ(got["Exposure"]["flags"], KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL);
}

// One refused command line. Status 2 is for arguments that cannot be understood, 1 for well-formed
// ones the camera cannot take, such as Contrast=11 with a range of 0 to 10. The message is a
// fragment looked for in the first line of standard error.
struct BadSet {
    const char* arguments;
    int status;
    const char* message;
};

TEST(LumacapSet, RefusedArgumentsSayWhyAndChangeNothing)
{
    // Most set cases lead with a valid Brightness=7. A tool that applied assignments one by one
    // would leave 7 behind before it met the bad argument, so all of them must be checked before
    // the first is applied.
    const BadSet cases[] = {
        {"set Brightness=7 Frobnicate=1", 2, "unknown control 'Frobnicate'"},
        {"set Brightness=7 Contrast=11", 1, "Contrast=11 is out of range 0..10"},
        {"set Brightness=7 Contrast=x", 2, "'x' in 'Contrast=x' is not a 32-bit integer"},
        {"set Brightness=7 Contrast=4,sideways", 2, "is not a flags number, auto or manual"},
        {"set Brightness=7 Pan=1", 1, "Pan cannot be set on this camera"},
        {"set Brightness=7 --frobnicate", 2, "--frobnicate"},
        {"set", 2, "SETTING is required"},
        {"get Brightness Frobnicate", 2, "unknown control 'Frobnicate'"},
    };
    TempDir home;
    const std::string state = " --state " + Quote((home / "registry.reg").string());
    // The starting value 3 differs from the installed 5 and from the attempted 7, so reading it
    // back tells a refused set from an applied one and from a lost state file.
    ASSERT_EQ(Lumacap("set Brightness=3" + state, home.path()).status, 0);
    for (const BadSet& c : cases) {
        SCOPED_TRACE(c.arguments);
        const RunResult r = Lumacap(c.arguments + state, home.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        // Standard output stays empty because a refusal comes before any assignment reports its
        // status.
        EXPECT_EQ(r.out, "");
        const std::vector<std::string> lines = r.ErrLines();
        // The next check reads the first line, so an empty list must end the test.
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines[0].find(c.message), std::string::npos) << r.err;
        // The message, and for a usage error the pointer to --help.
        EXPECT_LE(lines.size(), 2u) << r.err;
        // The first assignment was good, but nothing was set.
        const RunResult after = Lumacap("get Brightness --json" + state, home.path());
        ASSERT_EQ(after.status, 0) << after.err;
        EXPECT_EQ(after.Json()["Brightness"]["value"], 3);
    }
}

TEST(LumacapSet, QualityGoesToVideoCompression)
{
    TempDir home;
    // 7000 is no step of the installed data: the driver refuses it.
    RunResult r = Lumacap("set quality=7000 --no-state", home.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "quality: STATUS_INVALID_PARAMETER\n");
    r = Lumacap("set quality=10000 --no-state", home.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "quality: STATUS_SUCCESS\n");
}

}  // namespace
}  // namespace tooltest
