// The class layer with the test minidriver, loaded by the host as the system
// loads a driver, on one USB port serving a device model. The fixture checks
// at the end that the device left nothing of the driver's pool behind.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "driver/classlayer/streams.h"
#include "host/host.h"
#include "tests/driver/classlayer/testminidriver.h"

namespace lumacap::test {

class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestMinidriver::Instance().Reset();
        ASSERT_EQ(host::Driver::Load(TestMinidriverDriverEntry, {}, &driver_), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        if (device_ != nullptr) {
            device_.reset();
            EXPECT_EQ(host::CameraDevice::LastRemovalLeaks(), 0u) << "pool left at removal";
        }
        driver_.reset();
        model_.reset();
    }

    // Plugs `model` (kept by the fixture) and records every request the port
    // sees from then on.
    template <typename Model>
    Model& Plug(std::unique_ptr<Model> model)
    {
        Model& ref = *model;
        model_ = std::move(model);
        {
            std::lock_guard<std::mutex> lock(traceMutex_);
            trace_.clear();
        }
        EXPECT_EQ(host::CameraDevice::Plug(*driver_, ref, {}, &device_), STATUS_SUCCESS);
        device_->Port().SetTraceHook([this](const usbsim::TraceEvent& e) {
            std::lock_guard<std::mutex> lock(traceMutex_);
            trace_.push_back(e);
        });
        return ref;
    }

    NTSTATUS Start() { return device_->Start(); }

    ClassDeviceContext* Class()
    {
        return static_cast<ClassDeviceContext*>(device_->StreamClass().HwDeviceExtension());
    }
    MinidriverContext* Context() { return MinidriverContextOf(Class()); }
    TestMinidriver& Minidriver() { return TestMinidriver::Instance(); }
    TestMinidriverConfig& Config() { return TestMinidriver::Instance().Config(); }
    usbsim::HostController& Port() { return device_->Port(); }
    platform::streamclass::Device& StreamClass() { return device_->StreamClass(); }

    // Submissions of `function`, in order.
    std::vector<usbsim::TraceEvent> Submitted(USHORT function)
    {
        std::lock_guard<std::mutex> lock(traceMutex_);
        std::vector<usbsim::TraceEvent> out;
        for (const auto& e : trace_) {
            if (e.kind == usbsim::TraceEvent::Kind::Submit &&
                e.ioControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB && e.function == function) {
                out.push_back(e);
            }
        }
        return out;
    }
    size_t Submissions()
    {
        std::lock_guard<std::mutex> lock(traceMutex_);
        size_t n = 0;
        for (const auto& e : trace_) n += e.kind == usbsim::TraceEvent::Kind::Submit;
        return n;
    }

    std::unique_ptr<usbsim::DeviceModel> model_;
    std::unique_ptr<host::Driver> driver_;
    std::unique_ptr<host::CameraDevice> device_;
    std::mutex traceMutex_;
    std::vector<usbsim::TraceEvent> trace_;
};

}  // namespace lumacap::test
