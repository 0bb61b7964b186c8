// The camera as the device commands meet it: one Session makes the emulated
// camera from the global options, loads the registry state, loads the real
// driver (its DriverEntry), plugs and starts the device through host/ and
// offers the started host::CameraDevice. Closing stops the device, unplugs
// it, unloads the driver and saves the registry state atomically.
//
// Usage in a command's runner:
//
//   lumacap::Session session;
//   session.Open();                         // throws UsageError / SessionError
//   host::CameraDevice& device = session.Device();
//   ... requests ...
//   if (session.CheckLost()) return kExitDeviceLost;
//   return session.Close(kExitOk);          // the status to exit with
//
// Device loss: when the emulated camera drops off the bus (a --faults
// removal) CheckLost() tells the device (SurpriseRemove) and reports it;
// Close() then returns kExitDeviceLost whatever the command's own status.
//
// Threads: a session is used from the command's thread; the removal timer of
// a "remove:at=" fault runs on a thread of the session's own.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "emulator/camera.h"
#include "host/host.h"
#include "platform/kernel/clock.h"
#include "tools/lumacap/faultplan.h"

namespace lumacap {

// The device dropped off the bus during the command.
constexpr int kExitDeviceLost = 3;

// The global options: accepted before or after the subcommand.
struct GlobalOptions {
    std::string bus = "high";                   // "high" | "full"
    std::string scene;                          // built-in scene name; empty: the camera's default
    std::string image;                          // a PNG in front of the lens (replaces the scene)
    double light = 1.0;                         // scene illumination, 1.0 = an ordinary lit room
    std::array<double, 3> cast{1.0, 1.0, 1.0};  // illuminant colour, R,G,B multipliers
    uint32_t seed = 1;                          // sensor noise and fault draws
    std::string faults;                         // fault plan text (FaultPlanHelp())
    std::optional<uint64_t> pressButtonAt;      // still button press when this frame starts
    std::string state;                          // registry state file; empty: DefaultStatePath()
    bool noState = false;                       // the installed data, nothing saved
};

// The process's global options, filled by main's parse.
GlobalOptions& Globals();
// Adds the global options to `app` (main calls it for the top level and for
// every subcommand, so they are accepted on either side of the name).
void AddGlobalOptions(CLI::App& app, GlobalOptions& options);

// $XDG_STATE_HOME/lumacap/registry.reg ($HOME/.local/state when
// XDG_STATE_HOME is unset or not absolute).
std::filesystem::path DefaultStatePath();
// The installed data folder (lumacap.reg, setting texts, code images):
// $LUMACAP_DATA_DIR when set, else the folder the build was made with.
std::filesystem::path DataDirectory();

// A session could not be set up or a request of the host failed; the
// message is one line for the user. main exits 1 on it.
struct SessionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The device dropped off the bus while a command could not go on; main
// exits kExitDeviceLost on it.
struct DeviceLostError : SessionError {
    using SessionError::SessionError;
};

struct SessionOptions {
    // Called before each request the host makes of the driver ("# PLUG",
    // "# SRB_INITIALIZE_DEVICE", ...; host::MarkerText formats them).
    host::MarkerHook markers;
    // Camera options the command wants beyond the global ones (applied to
    // the options made from them before the camera is built).
    std::function<void(emulator::CameraOptions&)> adjustCamera;
    // The device model to plug in front of the camera (a tap that forwards
    // every call to it); unset: the camera itself. The model must outlive
    // the session.
    std::function<usbsim::DeviceModel*(emulator::Camera&)> model;
};

class Session {
public:
    Session() = default;
    // Closes what is still open, saving the state (as Close does).
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Makes the camera from `globals`, loads the registry (state file or the
    // installed data), loads the driver, plugs and starts the device. Throws
    // UsageError for options that do not make a camera, SessionError for the
    // rest; nothing stays loaded after a throw, and nothing is saved.
    void Open(const GlobalOptions& globals = Globals(), const SessionOptions& options = {});

    host::CameraDevice& Device() { return *device_; }
    emulator::Camera& Camera() { return *camera_; }
    const GlobalOptions& Options() const { return globals_; }
    bool HighSpeed() const { return globals_.bus == "high"; }

    // True when the camera has dropped off the bus (the device is then told
    // once, with SurpriseRemove). Cheap; commands call it after a failed
    // request and in their loops.
    bool CheckLost();
    bool Lost() const { return lost_; }

    // Stops the device, unplugs it, unloads the driver and saves the state
    // (unless --no-state). Returns the status to exit with: kExitDeviceLost
    // when the device was lost, kExitFailure when the save failed (with a
    // message), else `status`. A lost device is announced on standard error
    // unless `announceLoss` is false (the caller reports it itself). A second
    // call returns `status` and does nothing.
    int Close(int status, bool announceLoss = true);

    // The state file in use (empty with --no-state).
    const std::filesystem::path& StatePath() const { return statePath_; }

private:
    void Teardown();
    bool SaveState(std::string* error);

    GlobalOptions globals_;
    std::filesystem::path statePath_;
    std::filesystem::path systemRoot_;  // temporary Windows system root
    std::unique_ptr<emulator::Camera> camera_;
    std::unique_ptr<host::Driver> driver_;
    std::unique_ptr<host::CameraDevice> device_;
    std::optional<platform::clock::Ticks> removeAt_;
    std::thread removalTimer_;
    std::mutex timerMutex_;
    std::condition_variable timerCv_;
    std::atomic<bool> stopTimer_{false};
    bool open_ = false;
    bool lost_ = false;
};

// Opens a session with the global options, runs `body` and closes the
// session; returns Close's status. An exception from `body` closes the
// session first (a DeviceLostError takes the place of any other exception
// when the camera has gone).
int WithSession(const std::function<int(Session&)>& body, const SessionOptions& options = {});

}  // namespace lumacap
