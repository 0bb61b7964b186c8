// The session of a device command: the emulated camera, the registry state,
// the real driver through the host, and the orderly end of all of them.
#include "tools/lumacap/session.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "emulator/pngimage.h"
#include "emulator/scene.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "tools/lumacap/command.h"
#include "tools/lumacap/controlnames.h"

// The driver's entry point, as the system calls it when it loads the driver.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace lumacap {

namespace fs = std::filesystem;
using platform::clock::kTicksPerMillisecond;
using platform::clock::kTicksPerSecond;
using platform::clock::Ticks;

// The one set of options that WithSession opens its session from, so the parser has to have filled
// it before a command runs.
GlobalOptions& Globals()
{
    static GlobalOptions options;
    return options;
}

namespace {

// A finite number >= 0; the parser's error naming the option otherwise.
double NonNegative(const std::string& option, const std::string& text)
{
    // strtod sets errno only on failure, so it is cleared first; an old ERANGE would otherwise
    // reject a good number.
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // The end pointer catches trailing text ("1.5x" stops at x), ERANGE catches "1e999", and
    // isfinite catches "inf" and "nan", which strtod accepts.
    if (text.empty() || end == nullptr || *end != '\0' || errno == ERANGE || !std::isfinite(v) ||
        v < 0)
        throw CLI::ValidationError(option + " must be a finite number >= 0, not '" + text + "'");
    return v;
}

// Replaces an existing target and turns a failure into a SessionError that names the source.
void CopyFile(const fs::path& from, const fs::path& to)
{
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) throw SessionError("cannot copy " + from.string() + ": " + ec.message());
}

std::string Status(NTSTATUS status)
{
    return StatusName(status);
}

// The snapshot wiring as the installation records it (1 when absent).
int InstalledSnapshotPos()
{
    auto v = platform::registry::QueryValue(
        u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
        u"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000",
        u"SnapshotPos");
    // A missing or empty value counts as 1.
    if (!v || v->data.empty()) return 1;
    uint32_t n = 0;
    // The bytes are little-endian: 02 00 00 00 gives 2. Data shorter than four bytes leaves the
    // upper bits zero, and bytes past the fourth are ignored.
    for (size_t i = 0; i < v->data.size() && i < 4; ++i) n |= uint32_t(v->data[i]) << (8 * i);
    return static_cast<int>(n);
}

}  // namespace

// The callbacks keep a reference to o, so it must live until app has parsed the command line.
// Checks that need more than one option, or the list of scenes, are left to Session::Open.
void AddGlobalOptions(CLI::App& app, GlobalOptions& o)
{
    const char* group = "Emulated camera and state (before or after the command)";
    app.add_option("--bus", o.bus, "USB bus speed of the camera: high or full")
        ->check(CLI::IsMember({"high", "full"}))
        ->group(group);
    app.add_option("--scene", o.scene,
                   "built-in scene in front of the lens (orientation, colour-bars, gradient, grey, "
                   "checker, natural)")
        ->group(group);
    app.add_option("--image", o.image, "PNG picture in front of the lens instead of a scene")
        ->group(group);
    // NonNegative throws the parser's own error type, so a bad number is reported as a usage
    // mistake during parsing.
    app.add_option_function<std::string>(
           "--light", [&o](const std::string& v) { o.light = NonNegative("--light", v); },
           "scene illumination, 1.0 = an ordinary lit room")
        ->group(group);
    app.add_option_function<std::string>(
           "--cast",
           [&o](const std::string& v) {
               // Exactly three fields are needed: "1,0.9,0.8" sets red, green and blue in that
               // order, while "1,1" is refused.
               std::vector<std::string> parts = SplitFields(v, ',');
               if (parts.size() != 3)
                   throw CLI::ValidationError("--cast must be R,G,B, not '" + v + "'");
               for (int i = 0; i < 3; ++i) o.cast[i] = NonNegative("--cast", parts[i]);
           },
           "colour of the illuminant as R,G,B multipliers (1,1,1 = white)")
        ->group(group);
    app.add_option("--seed", o.seed, "seed of the sensor noise and the fault draws")
        ->check(StrictInteger())
        ->group(group);
    app.add_option("--faults", o.faults, "fault plan of the camera (see the fault plan below)")
        ->group(group);
    // A callback, so that pressButtonAt is assigned only when the option is given; Open tests
    // whether it holds a value before using it.
    app.add_option_function<uint64_t>(
           "--press-button-at", [&o](uint64_t frame) { o.pressButtonAt = frame; },
           "press the still button when this frame of the stream starts")
        ->check(StrictInteger())
        ->group(group);
    app.add_option("--state", o.state,
                   "registry state file (default $XDG_STATE_HOME/lumacap/registry.reg)")
        ->group(group);
    app.add_flag("--no-state", o.noState, "use the installed registry data and save nothing")
        ->group(group);
}

fs::path DefaultStatePath()
{
    const char* xdg = std::getenv("XDG_STATE_HOME");
    fs::path base;
    // A relative XDG_STATE_HOME is passed over as if unset, since the result would depend on the
    // working directory. With HOME=/home/u the path becomes
    // /home/u/.local/state/lumacap/registry.reg.
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/')
            throw SessionError("neither XDG_STATE_HOME nor HOME is set: give --state FILE");
        base = fs::path(home) / ".local" / "state";
    }
    return base / "lumacap" / "registry.reg";
}

fs::path DataDirectory()
{
    const char* env = std::getenv("LUMACAP_DATA_DIR");
    // An empty variable counts as unset and falls back to the folder fixed at build time.
    if (env != nullptr && env[0] != '\0') return env;
    return LUMACAP_DATA_DIR;
}

Session::~Session()
{
    // Reached when the owner leaves without calling Close, for example through an exception that
    // WithSession does not catch. A failed Open leaves open_ false and has already cleaned up.
    if (open_) Close(kExitFailure);
}

// Brings the session up in dependency order: options, registry, system root, camera, driver,
// device, start. It either completes and sets open_, or throws with its partial work undone.
// Nothing is written to the state file here; that is left to Close.
void Session::Open(const GlobalOptions& globals, const SessionOptions& options)
{
    // The session keeps its own copy, so later changes to the caller's options do not reach it.
    globals_ = globals;
    const GlobalOptions& g = globals_;

    // Everything the options say is checked before anything is loaded.
    emulator::CameraOptions camera;
    // Checked again here because the options may come from a caller other than the command-line
    // parser.
    if (g.bus != "high" && g.bus != "full") throw UsageError("--bus must be high or full");
    camera.speed = g.bus == "high" ? usbsim::BusSpeed::High : usbsim::BusSpeed::Full;
    if (!g.scene.empty() && !g.image.empty())
        throw UsageError("--scene and --image exclude each other");
    if (!g.scene.empty()) {
        const auto& names = emulator::SceneNames();
        // The scene is checked against the emulator's own list, which also supplies the names in
        // the error text.
        if (std::find(names.begin(), names.end(), g.scene) == names.end()) {
            std::string list;
            for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
            throw UsageError("unknown scene '" + g.scene + "' (scenes: " + list + ")");
        }
        camera.scene = g.scene;
    }
    if (!g.image.empty()) {
        auto image = std::make_shared<emulator::Image>();
        std::string error;
        if (!emulator::ReadPng(g.image, *image, error))
            throw UsageError("--image " + g.image + ": " + error);
        camera.image = std::move(image);
    }
    camera.light = g.light;
    camera.castRed = g.cast[0];
    camera.castGreen = g.cast[1];
    camera.castBlue = g.cast[2];
    camera.noiseSeed = g.seed;
    // The seed serves the fault draws as well as the sensor noise. The removal time is kept apart
    // from the plan, because a timer thread of the session carries it out.
    ParsedFaults faults = ParseFaults(g.faults, g.seed);
    camera.faults = faults.plan;
    removeAt_ = faults.removeAt;

    const fs::path data = DataDirectory();
    const fs::path installed = data / "lumacap.reg";
    // An empty statePath_ stands for --no-state from here on: the installed data is loaded, and
    // Close saves nothing.
    if (!g.noState) statePath_ = g.state.empty() ? DefaultStatePath() : fs::path(g.state);

    // The registry: the state of earlier runs, or the installed data.
    platform::registry::Clear();
    std::error_code ec;
    // On a first run the state file does not exist yet, so the installed data is read; Close then
    // creates the file at statePath_.
    const bool haveState = !statePath_.empty() && fs::exists(statePath_, ec);
    const fs::path source = haveState ? statePath_ : installed;
    platform::registry::Result loaded = platform::registry::LoadRegFile(source.string());
    if (!loaded.ok) {
        platform::registry::Clear();
        std::string where = source.string();
        if (loaded.line != 0) where += ":" + std::to_string(loaded.line);
        throw SessionError("cannot load the registry from " + where + ": " + loaded.message +
                           (haveState ? " (fix or move the file, or run with --no-state)" : ""));
    }
    // Read from the registry just loaded, so this has to come after LoadRegFile.
    camera.snapshotPos = InstalledSnapshotPos();
    // The camera's request trace is read only through the markers hook
    // (--usb-trace); kept without a reader it grows with every frame.
    camera.recordTrace = static_cast<bool>(options.markers);
    // Runs last, so the hook can override anything set above, before the camera is built.
    if (options.adjustCamera) options.adjustCamera(camera);

    // From here on resources exist that need undoing; an exception from any step goes through
    // Teardown, which skips what was not yet made.
    try {
        // The Windows system root the driver reads its setting texts and
        // code images from.
        std::string templ = (fs::temp_directory_path() / "lumacap-root-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable string.
        if (::mkdtemp(templ.data()) == nullptr)
            throw SessionError("cannot make a temporary folder: " +
                               std::string(std::strerror(errno)));
        // Set only once the folder exists, because Teardown deletes whatever systemRoot_ names.
        systemRoot_ = templ;
        fs::create_directories(systemRoot_ / "System");
        fs::create_directories(systemRoot_ / "system32" / "drivers");
        for (const char* text : {"S10H1201.csr", "S10F1201.csr"})
            CopyFile(data / text, systemRoot_ / "System" / text);
        for (const char* code : {"C10H1201.bin", "C10F1201.bin"})
            CopyFile(data / code, systemRoot_ / "system32" / "drivers" / code);
        // Must precede loading the driver and starting the device, which look for their files
        // under this root.
        platform::files::SetSystemRoot(systemRoot_.string());

        camera_ = std::make_unique<emulator::Camera>(camera);
        if (g.pressButtonAt) camera_->PressButtonAtFrame(*g.pressButtonAt);

        NTSTATUS status = host::Driver::Load(DriverEntry, {}, &driver_);
        if (!NT_SUCCESS(status)) throw SessionError("the driver did not load: " + Status(status));
        host::DeviceOptions device;
        device.markers = options.markers;
        // The hook may put another model in front of the camera. The session still owns camera_,
        // and the button and the removal timer act on it directly.
        usbsim::DeviceModel* model = options.model ? options.model(*camera_) : camera_.get();
        status = host::CameraDevice::Plug(*driver_, *model, device, &device_);
        if (!NT_SUCCESS(status))
            throw SessionError("the camera could not be plugged in: " + Status(status));
        if (removeAt_) {
            // The time runs from the plug-in, before Start, so a short delay can drop the camera
            // while the driver is still starting it.
            const Ticks deadline = platform::clock::Now() + *removeAt_;
            removalTimer_ = std::thread([this, deadline] {
                std::unique_lock<std::mutex> lock(timerMutex_);
                // The wait ends early only when Teardown sets stopTimer_; otherwise the deadline
                // has passed and the camera is removed.
                if (!platform::clock::WaitUntil(lock, timerCv_, deadline,
                                                [this] { return stopTimer_.load(); }))
                    camera_->Remove();
            });
        }
        status = device_->Start();
        if (!NT_SUCCESS(status)) {
            // A failed start may just be the result of the removal, so the bus is asked first and
            // the loss gets its own error type.
            if (CheckLost()) throw DeviceLostError("the camera dropped off the bus while starting");
            throw SessionError("the camera did not start: " + Status(status));
        }
    } catch (...) {
        // open_ is still false, so the destructor will not run Close and the state file stays as
        // it was.
        Teardown();
        platform::registry::Clear();
        throw;
    }
    open_ = true;
}

// Notices a drop by asking the port, and tells the driver once through SurpriseRemove. The answer
// latches in lost_, so it stays true after device_ is gone, which Close relies on.
bool Session::CheckLost()
{
    if (!lost_ && device_ != nullptr && !device_->Port().Connected()) {
        lost_ = true;
        device_->SurpriseRemove();
    }
    return lost_;
}

// Takes the session down in the reverse order of Open. Each part is tested first, so it also works
// on a session that was only partly opened.
void Session::Teardown()
{
    // The timer thread uses camera_, so it must be finished before anything is destroyed.
    if (removalTimer_.joinable()) {
        {
            // Setting the flag under the mutex keeps the wake-up from falling between the thread's
            // test of the flag and its wait.
            std::lock_guard<std::mutex> lock(timerMutex_);
            stopTimer_ = true;
        }
        timerCv_.notify_all();
        removalTimer_.join();
    }
    if (device_ != nullptr) {
        // A drop nobody has noticed yet is handled here, so that a device already gone is not sent
        // an ordinary Stop.
        CheckLost();
        if (device_->Started() && !device_->Removed()) device_->Stop();
        device_.reset();
        // The count is read after the reset, because the removal happens in the device's
        // destruction.
        if (const size_t leaks = host::CameraDevice::LastRemovalLeaks())
            std::fprintf(stderr, "lumacap: warning: the driver kept %zu pool blocks at removal\n",
                         leaks);
    }
    if (driver_ != nullptr) {
        driver_.reset();
        if (const size_t leaks = host::Driver::LastUnloadLeaks())
            std::fprintf(stderr, "lumacap: warning: %zu pool blocks were left at driver unload\n",
                         leaks);
    }
    // The camera goes after the device and the driver, since the device was plugged in with a
    // reference to the model.
    camera_.reset();
    platform::files::SetSystemRoot("");
    if (!systemRoot_.empty()) {
        std::error_code ec;
        // A folder that cannot be deleted is left behind without an error; the command's result
        // does not depend on it.
        fs::remove_all(systemRoot_, ec);
        systemRoot_.clear();
    }
}

bool Session::SaveState(std::string* error)
{
    std::error_code ec;
    const fs::path folder = statePath_.parent_path();
    // A bare file name such as "my.reg" has no parent folder, and an existing folder keeps its
    // permissions. Only a folder made here is set to owner access.
    if (!folder.empty() && !fs::is_directory(folder, ec)) {
        fs::create_directories(folder, ec);
        if (ec) {
            *error = "cannot make " + folder.string() + ": " + ec.message();
            return false;
        }
        fs::permissions(folder, fs::perms::owner_all, ec);
    }
    platform::registry::Result saved = platform::registry::SaveRegFile(statePath_.string());
    if (!saved.ok) {
        *error = "cannot save the registry state to " + statePath_.string() + ": " + saved.message;
        return false;
    }
    return true;
}

// Ends the session and works out the exit status. The state is saved whatever status comes in, so
// settings changed before a failure are kept too.
int Session::Close(int status, bool announceLoss)
{
    // A second call does nothing and returns the status it was given, so the destructor may follow
    // an explicit Close.
    if (!open_) return status;
    open_ = false;
    Teardown();
    // Read after Teardown, which may be the first to notice the drop. A lost camera overrides even
    // a successful status.
    int result = lost_ ? kExitDeviceLost : status;
    if (lost_ && announceLoss) std::fprintf(stderr, "lumacap: the camera dropped off the bus\n");
    if (!statePath_.empty()) {
        std::string error;
        if (!SaveState(&error)) {
            std::fprintf(stderr, "lumacap: %s\n", error.c_str());
            // A failed save turns success into failure but leaves a more specific status, such as
            // the lost device, as it is.
            if (result == kExitOk) result = kExitFailure;
        }
    }
    // The registry is shared by the whole process, so it is emptied only after saving, and nothing
    // carries over into a later session.
    platform::registry::Clear();
    return result;
}

// Runs body in an open session and closes it on every way out, so that the driver is unloaded and
// the state saved even when body throws.
int WithSession(const std::function<int(Session&)>& body, const SessionOptions& options)
{
    Session session;
    // Outside the try block: a failing Open has already undone its work and its error goes
    // straight to the caller.
    session.Open(Globals(), options);
    int status = kExitFailure;
    try {
        status = body(session);
    } catch (const DeviceLostError&) {
        // The exception passed on already reports the loss, so Close does not print it as well.
        session.Close(kExitDeviceLost, false);
        throw;
    } catch (const std::exception& e) {
        // Asked before Close, because an ordinary error from body may only be a symptom of the
        // drop. If so, the error is rethrown as DeviceLostError with its text kept; if not, Close
        // may still announce a drop found during teardown.
        const bool lost = session.CheckLost();
        session.Close(kExitFailure, !lost);
        if (lost) throw DeviceLostError(std::string("the camera dropped off the bus: ") + e.what());
        throw;
    }
    return session.Close(status);
}

}  // namespace lumacap
