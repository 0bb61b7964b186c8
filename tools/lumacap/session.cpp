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

GlobalOptions& Globals()
{
    static GlobalOptions options;
    return options;
}

namespace {

// A finite number >= 0; the parser's error naming the option otherwise.
double NonNegative(const std::string& option, const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || end == nullptr || *end != '\0' || errno == ERANGE || !std::isfinite(v) ||
        v < 0)
        throw CLI::ValidationError(option + " must be a finite number >= 0, not '" + text + "'");
    return v;
}

// Unsigned decimal or 0x-prefixed hexadecimal, nothing else.
bool ParseUnsigned(const std::string& text, uint64_t* value)
{
    if (text.empty()) return false;
    int base = 10;
    size_t i = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    for (size_t k = i; k < text.size(); ++k) {
        if (base == 10 ? !std::isdigit(static_cast<unsigned char>(text[k]))
                       : !std::isxdigit(static_cast<unsigned char>(text[k])))
            return false;
    }
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str() + i, nullptr, base);
    if (errno == ERANGE) return false;
    *value = v;
    return true;
}

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    if (!text.empty() && text.back() == separator) parts.push_back("");
    return parts;
}

// A platform-clock duration: a number with s or ms.
bool ParseDuration(const std::string& text, Ticks* ticks)
{
    std::string number = text;
    double unit = 0;
    if (number.size() > 2 && number.compare(number.size() - 2, 2, "ms") == 0) {
        unit = static_cast<double>(kTicksPerMillisecond);
        number.resize(number.size() - 2);
    } else if (number.size() > 1 && number.back() == 's') {
        unit = static_cast<double>(kTicksPerSecond);
        number.pop_back();
    } else {
        return false;
    }
    char* end = nullptr;
    const double v = std::strtod(number.c_str(), &end);
    if (number.empty() || *end != '\0' || !std::isfinite(v) || v < 0 || v > 1e9) return false;
    *ticks = static_cast<Ticks>(v * unit);
    return true;
}

struct StatusWord {
    const char* name;
    usbsim::UsbdStatus status;
};
constexpr StatusWord kUsbStatuses[] = {
    {"xact", usbsim::kUsbdXactError},
    {"crc", usbsim::kUsbdCrc},
    {"stall", usbsim::kUsbdStallPid},
    {"not-responding", usbsim::kUsbdDevNotResponding},
    {"data-overrun", usbsim::kUsbdDataOverrun},
    {"buffer-overrun", usbsim::kUsbdBufferOverrun},
    {"not-accessed", usbsim::kUsbdIsoNotAccessedByHw},
};

bool ParseUsbStatus(const std::string& text, usbsim::UsbdStatus* status)
{
    for (const StatusWord& w : kUsbStatuses) {
        if (text == w.name) {
            *status = w.status;
            return true;
        }
    }
    return false;
}

// The first line of `text`'s message for a broken rule.
[[noreturn]] void BadRule(const std::string& rule, const std::string& why)
{
    throw UsageError("--faults: '" + rule + "': " + why);
}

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
    if (!v || v->data.empty()) return 1;
    uint32_t n = 0;
    for (size_t i = 0; i < v->data.size() && i < 4; ++i) n |= uint32_t(v->data[i]) << (8 * i);
    return static_cast<int>(n);
}

}  // namespace

const char* FaultSpecHelp()
{
    return "Fault plan of the emulated camera (--faults SPEC): rules separated by ',', each\n"
           "KIND[:KEY=VALUE]... with KIND one of\n"
           "  iso-error     video packets complete with an error status (with status=xact,\n"
           "                the default, the packet keeps its data; otherwise it is lost)\n"
           "  stall         the video pipe stalls until the driver resets it\n"
           "  vendor-error  vendor requests fail (status=stall by default) and move no data\n"
           "  vendor-hang   vendor requests are never answered\n"
           "  remove        the camera drops off the bus\n"
           "keys: after=N (events let through first, default 0), count=N (events hit,\n"
           "  0 = without end, default 1), p=P (probability 0..1, default 1),\n"
           "  status=xact|crc|stall|not-responding|data-overrun|buffer-overrun|not-accessed,\n"
           "  cmd=N and index=N (vendor rules: the request's command and address to match,\n"
           "  decimal or 0x hex); events are video packets, or vendor requests for vendor rules.\n"
           "remove takes one of at=T (platform-clock time after the start, e.g. 2s or\n"
           "  500ms), after=N (once N video packets went through) or request=N (once N\n"
           "  vendor requests were answered).\n"
           "Draws use --seed. Example: --faults iso-error:after=2000:count=0:p=0.01,remove:at=3s";
}

ParsedFaults ParseFaults(const std::string& text, uint32_t seed)
{
    ParsedFaults out;
    out.plan.seed = seed;
    if (text.empty()) return out;
    for (const std::string& rule : Split(text, ',')) {
        if (rule.empty()) BadRule(rule, "empty rule");
        std::vector<std::string> parts = Split(rule, ':');
        const std::string kind = parts[0];
        emulator::FaultRule r;
        bool vendor = false;
        if (kind == "iso-error") {
            r.kind = emulator::FaultKind::IsoPacketStatus;
        } else if (kind == "stall") {
            r.kind = emulator::FaultKind::PipeStall;
        } else if (kind == "vendor-error") {
            r.kind = emulator::FaultKind::VendorRequestStatus;
            r.status = usbsim::kUsbdStallPid;
            vendor = true;
        } else if (kind == "vendor-hang") {
            r.kind = emulator::FaultKind::VendorRequestNeverCompletes;
            vendor = true;
        } else if (kind == "remove") {
            r.kind = emulator::FaultKind::Removal;
        } else {
            BadRule(rule, "unknown kind '" + kind + "'");
        }
        bool timed = false;
        int removalAnchors = 0;
        for (size_t i = 1; i < parts.size(); ++i) {
            const size_t eq = parts[i].find('=');
            if (eq == std::string::npos) BadRule(rule, "'" + parts[i] + "' is not KEY=VALUE");
            const std::string key = parts[i].substr(0, eq);
            const std::string value = parts[i].substr(eq + 1);
            uint64_t n = 0;
            if (key == "after" || key == "count" || key == "request") {
                if (!ParseUnsigned(value, &n)) BadRule(rule, key + " must be a whole number");
                if (key == "count") {
                    if (r.kind == emulator::FaultKind::Removal)
                        BadRule(rule, "remove takes no count");
                    r.count = n;
                } else {
                    if (key == "request" && r.kind != emulator::FaultKind::Removal)
                        BadRule(rule, "request= is for remove only");
                    r.after = n;
                    if (key == "request") r.onVendorRequest = true;
                    if (r.kind == emulator::FaultKind::Removal) ++removalAnchors;
                }
            } else if (key == "p") {
                char* end = nullptr;
                const double p = std::strtod(value.c_str(), &end);
                if (value.empty() || *end != '\0' || !(p >= 0 && p <= 1))
                    BadRule(rule, "p must be a number from 0 to 1");
                r.probability = p;
            } else if (key == "status") {
                if (r.kind != emulator::FaultKind::IsoPacketStatus &&
                    r.kind != emulator::FaultKind::VendorRequestStatus)
                    BadRule(rule, "status= is for iso-error and vendor-error");
                if (!ParseUsbStatus(value, &r.status))
                    BadRule(rule, "unknown status '" + value + "'");
            } else if (key == "cmd" || key == "index") {
                if (!vendor) BadRule(rule, key + "= is for vendor rules");
                if (!ParseUnsigned(value, &n) || n > 0xFFFF)
                    BadRule(rule, key + " must be a number from 0 to 0xffff");
                (key == "cmd" ? r.command : r.address) = static_cast<int>(n);
            } else if (key == "at") {
                if (r.kind != emulator::FaultKind::Removal) BadRule(rule, "at= is for remove only");
                Ticks t = 0;
                if (!ParseDuration(value, &t))
                    BadRule(rule, "at must be a time such as 2s or 500ms");
                out.removeAt = t;
                timed = true;
                ++removalAnchors;
            } else {
                BadRule(rule, "unknown key '" + key + "'");
            }
        }
        if (r.kind == emulator::FaultKind::Removal) {
            if (removalAnchors != 1)
                BadRule(rule, "remove needs exactly one of at=, after=, request=");
            r.count = 1;
        }
        if (!timed) out.plan.rules.push_back(r);
    }
    return out;
}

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
    app.add_option_function<std::string>(
           "--light", [&o](const std::string& v) { o.light = NonNegative("--light", v); },
           "scene illumination, 1.0 = an ordinary lit room")
        ->group(group);
    app.add_option_function<std::string>(
           "--cast",
           [&o](const std::string& v) {
               std::vector<std::string> parts = Split(v, ',');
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
    if (env != nullptr && env[0] != '\0') return env;
    return LUMACAP_DATA_DIR;
}

Session::~Session()
{
    if (open_) Close(kExitFailure);
}

void Session::Open(const GlobalOptions& globals, const SessionOptions& options)
{
    globals_ = globals;
    const GlobalOptions& g = globals_;

    // Everything the options say is checked before anything is loaded.
    emulator::CameraOptions camera;
    if (g.bus != "high" && g.bus != "full") throw UsageError("--bus must be high or full");
    camera.speed = g.bus == "high" ? usbsim::BusSpeed::High : usbsim::BusSpeed::Full;
    if (!g.scene.empty() && !g.image.empty())
        throw UsageError("--scene and --image exclude each other");
    if (!g.scene.empty()) {
        const auto& names = emulator::SceneNames();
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
    ParsedFaults faults = ParseFaults(g.faults, g.seed);
    camera.faults = faults.plan;
    removeAt_ = faults.removeAt;

    const fs::path data = DataDirectory();
    const fs::path installed = data / "lumacap.reg";
    if (!g.noState) statePath_ = g.state.empty() ? DefaultStatePath() : fs::path(g.state);

    // The registry: the state of earlier runs, or the installed data.
    platform::registry::Clear();
    std::error_code ec;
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
    camera.snapshotPos = InstalledSnapshotPos();
    if (options.adjustCamera) options.adjustCamera(camera);

    try {
        // The Windows system root the driver reads its setting texts and
        // code images from.
        std::string templ = (fs::temp_directory_path() / "lumacap-root-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr)
            throw SessionError("cannot make a temporary folder: " +
                               std::string(std::strerror(errno)));
        systemRoot_ = templ;
        fs::create_directories(systemRoot_ / "System");
        fs::create_directories(systemRoot_ / "system32" / "drivers");
        for (const char* text : {"S10H1201.csr", "S10F1201.csr"})
            CopyFile(data / text, systemRoot_ / "System" / text);
        for (const char* code : {"C10H1201.bin", "C10F1201.bin"})
            CopyFile(data / code, systemRoot_ / "system32" / "drivers" / code);
        platform::files::SetSystemRoot(systemRoot_.string());

        camera_ = std::make_unique<emulator::Camera>(camera);
        if (g.pressButtonAt) camera_->PressButtonAtFrame(*g.pressButtonAt);

        NTSTATUS status = host::Driver::Load(DriverEntry, {}, &driver_);
        if (!NT_SUCCESS(status)) throw SessionError("the driver did not load: " + Status(status));
        host::DeviceOptions device;
        device.markers = options.markers;
        usbsim::DeviceModel* model = options.model ? options.model(*camera_) : camera_.get();
        status = host::CameraDevice::Plug(*driver_, *model, device, &device_);
        if (!NT_SUCCESS(status))
            throw SessionError("the camera could not be plugged in: " + Status(status));
        if (removeAt_) {
            const Ticks deadline = platform::clock::Now() + *removeAt_;
            removalTimer_ = std::thread([this, deadline] {
                std::unique_lock<std::mutex> lock(timerMutex_);
                if (!platform::clock::WaitUntil(lock, timerCv_, deadline,
                                                [this] { return stopTimer_.load(); }))
                    camera_->Remove();
            });
        }
        status = device_->Start();
        if (!NT_SUCCESS(status)) {
            if (CheckLost()) throw DeviceLostError("the camera dropped off the bus while starting");
            throw SessionError("the camera did not start: " + Status(status));
        }
    } catch (...) {
        Teardown();
        platform::registry::Clear();
        throw;
    }
    open_ = true;
}

bool Session::CheckLost()
{
    if (!lost_ && device_ != nullptr && !device_->Port().Connected()) {
        lost_ = true;
        device_->SurpriseRemove();
    }
    return lost_;
}

void Session::Teardown()
{
    if (removalTimer_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(timerMutex_);
            stopTimer_ = true;
        }
        timerCv_.notify_all();
        removalTimer_.join();
    }
    if (device_ != nullptr) {
        CheckLost();
        if (device_->Started() && !device_->Removed()) device_->Stop();
        device_.reset();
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
    camera_.reset();
    platform::files::SetSystemRoot("");
    if (!systemRoot_.empty()) {
        std::error_code ec;
        fs::remove_all(systemRoot_, ec);
        systemRoot_.clear();
    }
}

bool Session::SaveState(std::string* error)
{
    std::error_code ec;
    const fs::path folder = statePath_.parent_path();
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

int Session::Close(int status, bool announceLoss)
{
    if (!open_) return status;
    open_ = false;
    Teardown();
    int result = lost_ ? kExitDeviceLost : status;
    if (lost_ && announceLoss) std::fprintf(stderr, "lumacap: the camera dropped off the bus\n");
    if (!statePath_.empty()) {
        std::string error;
        if (!SaveState(&error)) {
            std::fprintf(stderr, "lumacap: %s\n", error.c_str());
            if (result == kExitOk) result = kExitFailure;
        }
    }
    platform::registry::Clear();
    return result;
}

int WithSession(const std::function<int(Session&)>& body, const SessionOptions& options)
{
    Session session;
    session.Open(Globals(), options);
    int status = kExitFailure;
    try {
        status = body(session);
    } catch (const DeviceLostError&) {
        session.Close(kExitDeviceLost, false);
        throw;
    } catch (const std::exception& e) {
        const bool lost = session.CheckLost();
        session.Close(kExitFailure, !lost);
        if (lost) throw DeviceLostError(std::string("the camera dropped off the bus: ") + e.what());
        throw;
    }
    return session.Close(status);
}

}  // namespace lumacap
