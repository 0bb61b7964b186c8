// A minidriver context on the USB stand-in with the emulated camera behind
// it, for the tests of the device request handler, the property sets and the
// debug commands: the device extension is laid out and started as the stream
// class driver and the class layer leave it, and property requests are built
// by hand the way the stream class driver hands them over.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/config/registry.h"
#include "driver/minidriver/minidriver.h"
#include "emulator/camera.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/runtime.h"
#include "platform/registry/registry.h"
#include "tests/driver/classlayer/registerfiledevice.h"

namespace lumacap::test {

// The product key with its two debug subkeys, as the installation creates them.
inline constexpr char kProductKeysReg[] =
    "Windows Registry Editor Version 5.00\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DidOda\\V7300]\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DidOda\\V7300\\Debug]\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DidOda\\V7300\\Debug\\RegisterAddr]\r\n"
    "\"GetSingleRegister\"=dword:00008193\r\n"
    "\"SetSingleRegister\"=dword:00008194\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DidOda\\V7300\\Debug\\EEPROM]\r\n";

inline constexpr char16_t kEepromKey[] =
    u"\\REGISTRY\\MACHINE\\SOFTWARE\\DidOda\\V7300\\Debug\\EEPROM";

struct PropertyAnswer {
    NTSTATUS status;
    ULONG actual;
};

class CameraRequestTest : public ::testing::Test {
protected:
    explicit CameraRequestTest(emulator::CameraOptions options = DefaultOptions())
        : speed_(1000.0),
          camera_(std::make_unique<emulator::Camera>(options)),
          host_(std::make_unique<usbsim::HostController>(*camera_)),
          extension_(std::make_unique<TestDeviceExtension>(host_->LowerDevice(),
                                                           sizeof(MinidriverContext)))
    {
        platform::registry::Clear();
        EXPECT_TRUE(platform::registry::LoadRegText(kProductKeysReg));
        ctx_ = extension_->Minidriver();
        KeInitializeEvent(&ctx_->StillReady, NotificationEvent, FALSE);
        KeInitializeEvent(&ctx_->RemovalEvent, NotificationEvent, FALSE);
        ctx_->HighSpeed = 1;
        ctx_->NumberOfStreams = 1;
        ctx_->DevicePowerState = PowerDeviceD0;
        ctx_->Library.ImageBufferSize = IMGLIB_IMAGE_BUFFER_SIZE;
        ctx_->Library.RawFrameBufferSize = IMGLIB_RAW_BUFFER_SIZE;
        savedType_ = CameraDeviceType;
    }

    ~CameraRequestTest() override
    {
        CameraDeviceType = savedType_;
        EXPECT_TRUE(platform::kernel::WaitForIdle());
        EXPECT_TRUE(platform::pool::Outstanding(LUMACAP_POOL_TAG).empty());
    }

    static emulator::CameraOptions DefaultOptions()
    {
        emulator::CameraOptions options;
        options.buttonHoldMs = 600000;  // a press stays down for the whole test
        return options;
    }

    // One property request: the value buffer carries the KSPROPERTY header
    // and serves as the identifier part too, as kernel-streaming clients
    // send these sets. `valueLength` (default: the whole buffer) is what the
    // handler is told; the bytes past it are guard bytes.
    PropertyAnswer Property(BOOLEAN set, const GUID& propertySet, ULONG id,
                            std::vector<UCHAR>& value, ULONG valueLength = ~0u)
    {
        if (value.size() < sizeof(KSPROPERTY)) value.resize(sizeof(KSPROPERTY));
        KSPROPERTY header{};
        header.Set = propertySet;
        header.Id = id;
        header.Flags = set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET;
        std::memcpy(value.data(), &header, sizeof(header));
        STREAM_PROPERTY_DESCRIPTOR d{};
        d.Property = reinterpret_cast<PKSPROPERTY>(value.data());
        d.PropertyInfo = value.data();
        d.PropertyInputSize = static_cast<ULONG>(value.size());
        d.PropertyOutputSize = valueLength == ~0u ? static_cast<ULONG>(value.size()) : valueLength;
        PropertyAnswer answer{};
        answer.status = set ? SetDeviceProperty(ctx_, &d, &answer.actual)
                            : GetDeviceProperty(ctx_, &d, &answer.actual);
        return answer;
    }

    template <typename T>
    static T At(const std::vector<UCHAR>& value, size_t offset)
    {
        T v;
        std::memcpy(&v, value.data() + offset, sizeof(T));
        return v;
    }
    template <typename T>
    static void Put(std::vector<UCHAR>& value, size_t offset, T v)
    {
        std::memcpy(value.data() + offset, &v, sizeof(T));
    }

    static std::optional<uint32_t> EepromResult()
    {
        auto v = platform::registry::QueryValue(kEepromKey, u"Result");
        if (!v || v->data.size() != 4) return std::nullopt;
        uint32_t r;
        std::memcpy(&r, v->data.data(), 4);
        return r;
    }

    // Vendor requests the camera saw since the last ClearTrace, as
    // (wValue, wIndex, length).
    struct Sent {
        uint16_t command;
        uint16_t address;
        size_t length;
        bool operator==(const Sent&) const = default;
    };
    std::vector<Sent> VendorTrace(uint16_t command) const
    {
        std::vector<Sent> out;
        for (const emulator::TraceEntry& e : camera_->Trace()) {
            if (e.kind == emulator::TraceEntry::Kind::Vendor && e.setup.wValue == command) {
                out.push_back({e.setup.wValue, e.setup.wIndex, e.data.size()});
            }
        }
        return out;
    }

    platform::clock::ScopedSpeed speed_;
    std::unique_ptr<emulator::Camera> camera_;
    std::unique_ptr<usbsim::HostController> host_;
    std::unique_ptr<TestDeviceExtension> extension_;
    MinidriverContext* ctx_ = nullptr;
    DeviceTypeInfo savedType_{};
};

}  // namespace lumacap::test
