// Shared pieces of the lumacap device-command tests: running the built
// binary with standard output and standard error apart, in an environment
// of the test's own (a private XDG_STATE_HOME and HOME, the platform clock
// fast), and the real driver on the emulated camera in this process, for
// what the driver publishes when asked directly through the host.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "emulator/camera.h"
#include "host/host.h"
#include "platform/files/files.h"
#include "platform/kernel/clock.h"
#include "platform/registry/registry.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace tooltest {

namespace fs = std::filesystem;
using nlohmann::json;

// Platform-clock speed of the tool's runs (the still's and the device's
// waits are timed on it).
constexpr const char* kToolClockSpeed = "4";

inline std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string Quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A private folder for the test, removed at the end.
class TempDir {
public:
    TempDir()
    {
        static std::atomic<int> n{0};
        path_ = fs::path(::testing::TempDir()) /
                ("lumacap-tool-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
    json Json() const
    {
        try {
            return json::parse(out);
        } catch (const json::exception& e) {
            ADD_FAILURE() << "not JSON: " << e.what() << "\n" << out;
            return json();
        }
    }
    // The lines written to standard error.
    std::vector<std::string> ErrLines() const
    {
        std::vector<std::string> lines;
        size_t from = 0;
        while (from < err.size()) {
            size_t nl = err.find('\n', from);
            if (nl == std::string::npos) nl = err.size();
            lines.push_back(err.substr(from, nl - from));
            from = nl + 1;
        }
        return lines;
    }
};

// Runs lumacap with `arguments` (shell words) with XDG_STATE_HOME and HOME
// inside `home`, so that no run touches the user's own state.
inline RunResult Lumacap(const std::string& arguments, const fs::path& home)
{
    const fs::path out = home / ".stdout";
    const fs::path err = home / ".stderr";
    const std::string command = "cd " + Quote(home.string()) +
                                " && env XDG_STATE_HOME=" + Quote((home / "state").string()) +
                                " HOME=" + Quote(home.string()) +
                                " LUMACAP_CLOCK_SPEED=" + kToolClockSpeed + " " +
                                Quote(LUMACAP_BINARY) + " " + arguments + " >" +
                                Quote(out.string()) + " 2>" + Quote(err.string());
    RunResult r;
    const int raw = std::system(command.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = ReadText(out);
    r.err = ReadText(err);
    fs::remove(out);
    fs::remove(err);
    return r;
}

// The installation in this process: the registry content and a system root
// with the setting texts and code images.
class Installation {
public:
    Installation()
    {
        platform::registry::Clear();
        auto r = platform::registry::LoadRegFile("data/lumacap.reg");
        EXPECT_TRUE(r.ok) << r.message;
        fs::create_directories(root_.path() / "System");
        fs::create_directories(root_.path() / "system32" / "drivers");
        for (const char* text : {"S10H1201.csr", "S10F1201.csr"})
            fs::copy_file(fs::path("data") / text, root_ / "System" / text);
        for (const char* code : {"C10H1201.bin", "C10F1201.bin"})
            fs::copy_file(fs::path("data") / code, root_.path() / "system32" / "drivers" / code);
        platform::files::SetSystemRoot(root_.path().string());
    }
    ~Installation()
    {
        platform::files::SetSystemRoot("");
        platform::registry::Clear();
    }

private:
    TempDir root_;
};

// The real driver with one emulated camera, started, in this process.
class DirectDevice {
public:
    explicit DirectDevice(usbsim::BusSpeed speed) : fast_(10), camera_(Options(speed))
    {
        EXPECT_EQ(host::Driver::Load(DriverEntry, {}, &driver_), STATUS_SUCCESS);
        if (driver_ == nullptr) return;
        EXPECT_EQ(host::CameraDevice::Plug(*driver_, camera_, {}, &device), STATUS_SUCCESS);
        if (device == nullptr) return;
        started = device->Start() == STATUS_SUCCESS;
        EXPECT_TRUE(started);
    }
    ~DirectDevice()
    {
        device.reset();
        driver_.reset();
    }

    std::unique_ptr<host::CameraDevice> device;
    bool started = false;

private:
    static emulator::CameraOptions Options(usbsim::BusSpeed speed)
    {
        emulator::CameraOptions o;
        o.speed = speed;
        return o;
    }
    Installation installation_;
    platform::clock::ScopedSpeed fast_;
    emulator::Camera camera_;
    std::unique_ptr<host::Driver> driver_;
};

}  // namespace tooltest
