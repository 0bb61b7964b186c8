// The device and configuration descriptors of a hostile device, through the
// class layer's device start (descriptor reads, the configuration walk, the
// minidriver's Configure, the selection, the pipe table and the stream
// assignment) and then every alternate setting of interface 0. The USB
// stand-in serves the descriptors as a device would (wTotalLength lies
// included). A start either fails with a status or leaves a pipe table that
// fits the interface record the stack filled; nothing is read past a
// descriptor, and a failed or released start leaves nothing allocated.
//
// Input: a control byte (device descriptor length, mode), then the device
// descriptor's bytes and the configuration (raw, or XORed into the
// emulated camera's own configuration).
#include <cstring>
#include <mutex>
#include <vector>

#include "driver/minidriver/minidriver.h"
#include "emulator/descriptors.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "tests/driver/classlayer/registerfiledevice.h"

namespace {

// Serves whatever descriptors the input gave; vendor requests succeed with
// zeros (the bus status byte reads as high speed).
class FuzzDevice : public usbsim::DeviceModel {
public:
    usbsim::BusSpeed Speed() const override { return usbsim::BusSpeed::High; }
    std::vector<uint8_t> DeviceDescriptor() const override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return device_;
    }
    std::vector<uint8_t> ConfigurationDescriptor() const override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return config_;
    }
    usbsim::TransferOutcome Control(const usbsim::SetupPacket& setup, uint8_t* data) override
    {
        const bool in = (setup.bmRequestType & 0x80) != 0;
        if (in && setup.wLength > 0) std::memset(data, 0, setup.wLength);
        return {usbsim::kUsbdSuccess, setup.wLength, false};
    }
    void Set(std::vector<uint8_t> device, std::vector<uint8_t> config)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        device_ = std::move(device);
        config_ = std::move(config);
    }

private:
    mutable std::mutex mutex_;
    std::vector<uint8_t> device_, config_;
};

// A new port for every input: the stand-in keeps every pipe it ever made
// (handles stay valid), so one port for the whole process would slow down
// and grow with every selection.
struct Rig {
    platform::clock::ScopedSpeed fast{1000.0};
    FuzzDevice model;
};

NTSTATUS InitializeNothing(PDEVICE_OBJECT, MinidriverContext*)
{
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096) return 0;
    static Rig* rig = new Rig;  // lives to the end of the process
    const size_t deviceBytes = std::min<size_t>(data[0] % 19 + 1, size - 1);
    const bool mix = (data[0] & 0x80) == 0;
    std::vector<uint8_t> device(data + 1, data + 1 + deviceBytes);
    if (mix && device.size() >= 2) {
        device[0] ^= 18;
        device[1] ^= 1;
    }
    std::vector<uint8_t> config;
    const uint8_t* rest = data + 1 + deviceBytes;
    const size_t restSize = size - 1 - deviceBytes;
    if (mix) {
        config =
            emulator::BuildConfigurationDescriptor(usbsim::BusSpeed::High, (data[0] & 0x40) != 0);
        for (size_t i = 0; i < restSize; ++i) {
            if (i < config.size()) {
                config[i] ^= rest[i];
            } else {
                config.push_back(rest[i]);
            }
        }
    } else {
        config.assign(rest, rest + restSize);
    }
    rig->model.Set(std::move(device), std::move(config));

    {
        usbsim::HostController host(rig->model);
        lumacap::test::TestDeviceExtension extension(host.LowerDevice(), sizeof(MinidriverContext));
        ClassDeviceContext* cls = extension.Class();
        MinidriverContext* ctx = extension.Minidriver();
        ctx->LowerDevice = host.LowerDevice();
        cls->Callbacks.Configure = &Configure;
        cls->Callbacks.Initialize = &InitializeNothing;
        const NTSTATUS status = StartDevice(cls);
        if (NT_SUCCESS(status)) {
            if (cls->InterfaceInfo == nullptr) __builtin_trap();
            if (cls->PipeCount > cls->InterfaceInfo->NumberOfPipes) __builtin_trap();
            if (cls->InterfaceInfoBytes < GET_USBD_INTERFACE_SIZE(cls->PipeCount)) __builtin_trap();
            if (ctx->SavedInterface != nullptr) {
                for (UCHAR alt : {1, 2, 3, 0}) {
                    ctx->SavedInterface->AlternateSetting = alt;
                    SelectAlternateSetting(ctx, ctx->SavedInterface);
                }
            }
            FreeDeviceConfiguration(cls);
            cls->Callbacks.Configure(cls->LowerDevice, ctx, nullptr, nullptr, 0, nullptr, nullptr);
        }
    }
    if (!platform::pool::Outstanding(LUMACAP_POOL_TAG).empty()) __builtin_trap();
    return 0;
}
