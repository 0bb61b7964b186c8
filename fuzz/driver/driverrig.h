// The real driver on the emulated camera, loaded and started once per fuzz
// process: the installation's registry content and files (from the source
// tree), DriverEntry through the host, the camera plugged and started, and
// the capture pin open in KSSTATE_STOP for the stream-level requests. Kept
// alive to the end of the process (never torn down: the fuzzer exits with
// it), so every input meets a started device.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "driver/minidriver/minidriver.h"
#include "emulator/camera.h"
#include "host/host.h"
#include "platform/files/files.h"
#include "platform/kernel/clock.h"
#include "platform/registry/registry.h"

namespace fuzzrig {

struct DriverRig {
    // The clock runs fast: EEPROM pauses and register polls cost clock time only.
    platform::clock::ScopedSpeed fast{1000.0};
    emulator::Camera camera{[] {
        emulator::CameraOptions o;
        o.speed = usbsim::BusSpeed::High;
        return o;
    }()};
    std::unique_ptr<host::Driver> driver;
    std::unique_ptr<host::CameraDevice> device;
    std::unique_ptr<host::Pin> pin;

    DriverRig()
    {
        namespace fs = std::filesystem;
        const fs::path source = LUMACAP_SOURCE_DIR;
        platform::registry::Clear();
        if (!platform::registry::LoadRegFile((source / "data" / "lumacap.reg").string()).ok)
            __builtin_trap();
        const fs::path root =
            fs::temp_directory_path() / ("lumacap-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(root / "System");
        fs::create_directories(root / "system32" / "drivers");
        for (const char* text : {"S10H1201.csr", "S10F1201.csr"})
            fs::copy_file(source / "data" / text, root / "System" / text,
                          fs::copy_options::overwrite_existing);
        for (const char* code : {"C10H1201.bin", "C10F1201.bin"})
            fs::copy_file(source / "data" / code, root / "system32" / "drivers" / code,
                          fs::copy_options::overwrite_existing);
        platform::files::SetSystemRoot(root.string());
        if (host::Driver::Load(DriverEntry, {}, &driver) != STATUS_SUCCESS) __builtin_trap();
        if (host::CameraDevice::Plug(*driver, camera, {}, &device) != STATUS_SUCCESS)
            __builtin_trap();
        if (device->Start() != STATUS_SUCCESS) __builtin_trap();
        fs::remove_all(root);  // everything is loaded
        for (const host::DataRange& r : device->Description().streams.at(0).ranges) {
            if (r.Video() == nullptr) continue;
            if (device->OpenPin(0, host::VideoFormat::FromRange(*r.Video()), {}, &pin) !=
                STATUS_SUCCESS)
                __builtin_trap();
            break;
        }
        if (pin == nullptr) __builtin_trap();
    }

    static DriverRig& Get()
    {
        static DriverRig* rig = new DriverRig;  // never destroyed, see above
        return *rig;
    }
};

}  // namespace fuzzrig
