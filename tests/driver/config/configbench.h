// Fixtures of the configuration store tests: an empty registry with the
// device's driver key recorded for the device object, the driver-wide
// records reset, the clock running fast (EEPROM pauses, "D" commands and the
// firmware start wait take clock time only), and either the register-file
// device (every vendor request logged) or the emulated camera behind the real
// register access.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver/config/registry.h"
#include "platform/files/files.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/runtime.h"
#include "platform/registry/registry.h"
#include "tests/driver/classlayer/registerfiledevice.h"

namespace configtest {

// The installation's driver key (data/lumacap.reg uses the same).
inline const std::u16string kDriverKey =
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
    u"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000";
inline const std::string kDriverKeyReg =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
    "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000";

inline std::u16string Wide(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

inline std::string HexList(const std::vector<uint8_t>& bytes)
{
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof(buf), "%02x", bytes[i]);
        if (i) out += ",";
        out += buf;
    }
    return out;
}

// Merges `.reg` lines (after the header) into the store; fails the test when
// they do not load.
inline void LoadReg(const std::string& body)
{
    auto r = platform::registry::LoadRegText("Windows Registry Editor Version 5.00\r\n\r\n" + body);
    ASSERT_TRUE(r.ok) << r.message << " line " << r.line << "\n" << body;
}

// A value of any type under the driver key (subkey relative, "" for the key).
inline void SetDeviceValue(const std::string& subkey, const std::string& name, uint32_t type,
                           const std::vector<uint8_t>& bytes)
{
    char typeText[16];
    std::snprintf(typeText, sizeof(typeText), "%x", type);
    LoadReg("[" + kDriverKeyReg + (subkey.empty() ? "" : "\\" + subkey) + "]\r\n\"" + name +
            "\"=hex(" + typeText + "):" + HexList(bytes) + "\r\n");
}

inline void SetDeviceDword(const std::string& subkey, const std::string& name, uint32_t value)
{
    SetDeviceValue(
        subkey, name, REG_DWORD,
        {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)});
}

inline std::optional<platform::registry::Value> DeviceValue(const std::string& subkey,
                                                            const std::string& name)
{
    return platform::registry::QueryValue(
        kDriverKey + (subkey.empty() ? u"" : u"\\" + Wide(subkey)), Wide(name));
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Registry, driver-wide records and pool checks shared by both benches.
class StoreScope {
public:
    explicit StoreScope(PDEVICE_OBJECT device) : device_(device)
    {
        platform::registry::Clear();
        platform::registry::SetDeviceKey(device_, kDriverKey);
        LoadReg("[" + kDriverKeyReg + "]\r\n");
        ClearSettingFiles();
        CameraDeviceType = {};
        std::memset(HighSpeedFrameRates, 0, sizeof(HighSpeedFrameRates));
        std::memset(FullSpeedFrameRates, 0, sizeof(FullSpeedFrameRates));
    }
    ~StoreScope()
    {
        ClearSettingFiles();
        platform::files::SetSystemRoot("");
        platform::registry::SetDeviceKey(device_, u"");
        platform::registry::Clear();
        EXPECT_TRUE(platform::kernel::WaitForIdle());
        EXPECT_TRUE(platform::pool::Outstanding(LUMACAP_POOL_TAG).empty())
            << "pool left allocated by the configuration store";
    }

private:
    PDEVICE_OBJECT device_;
};

// The register-file device: every vendor request logged.
class ConfigTest : public ::testing::Test {
protected:
    ConfigTest() : bench_(sizeof(MinidriverContext)), store_(bench_.host.LowerDevice())
    {
        ctx_ = bench_.extension.Minidriver();
        ctx_->LowerDevice = bench_.host.LowerDevice();
    }

    // Vendor requests of command `code` in the log.
    std::vector<lumacap::test::VendorAccess> Requests(uint16_t code) const
    {
        std::vector<lumacap::test::VendorAccess> out;
        for (const auto& a : bench_.model.Log())
            if (a.wValue == code) out.push_back(a);
        return out;
    }

    platform::clock::ScopedSpeed fast_{1000.0};
    lumacap::test::RegisterFileBench bench_;
    StoreScope store_;
    MinidriverContext* ctx_ = nullptr;
};

// A system root folder holding copies of the given files at their Windows
// places (System\ for setting texts, system32\drivers\ for code images).
class SystemRoot {
public:
    SystemRoot()
    {
        static int counter = 0;
        root_ = std::filesystem::temp_directory_path() /
                ("lumacap-config-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(root_ / "System");
        std::filesystem::create_directories(root_ / "system32" / "drivers");
        platform::files::SetSystemRoot(root_.string());
    }
    ~SystemRoot()
    {
        platform::files::SetSystemRoot("");
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    void Text(const std::string& name, const std::string& bytes)
    {
        std::ofstream(root_ / "System" / name, std::ios::binary) << bytes;
    }
    void Code(const std::string& name, const std::string& bytes)
    {
        std::ofstream(root_ / "system32" / "drivers" / name, std::ios::binary) << bytes;
    }
    std::filesystem::path Path() const { return root_; }

private:
    std::filesystem::path root_;
};

// The text of a setting file with CR LF line ends.
inline std::string CrLf(std::initializer_list<const char*> lines)
{
    std::string out;
    for (const char* l : lines) out += std::string(l) + "\r\n";
    return out;
}

}  // namespace configtest
