// The EEPROM image of a hostile device through the configuration store's
// reader: header addresses anywhere (past the image, past the 16-bit address
// space), any defect count and list, any name bytes. The device answers
// reads inside its image and stalls the rest, as the camera does. The reader
// either fills the information block and the defect list within their
// bounds or stops with a status; nothing is read past a buffer and nothing
// stays allocated.
//
// Input: a control byte (bus speed, the audio-link register's answer), then
// the image (up to 4,096 bytes; shorter images end where the input ends).
#include <cstring>
#include <mutex>
#include <vector>

#include "driver/config/registry.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "tests/driver/classlayer/registerfiledevice.h"

namespace {

class EepromDevice : public usbsim::DeviceModel {
public:
    usbsim::BusSpeed Speed() const override { return usbsim::BusSpeed::High; }
    std::vector<uint8_t> DeviceDescriptor() const override
    {
        return {18, 1, 0, 2, 0xFF, 0xFF, 0xFF, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 0, 0, 0, 1};
    }
    std::vector<uint8_t> ConfigurationDescriptor() const override
    {
        return {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0};
    }
    usbsim::TransferOutcome Control(const usbsim::SetupPacket& setup, uint8_t* data) override
    {
        const usbsim::TransferOutcome stall{usbsim::kUsbdStallPid, 0, false};
        const bool in = (setup.bmRequestType & 0x80) != 0;
        std::lock_guard<std::mutex> lock(mutex_);
        if (setup.bRequest != 4) return stall;
        switch (setup.wValue) {
            case 0x12:  // EEPROM read: inside the image only
                if (!in || setup.wLength < 1 || setup.wLength > 8 ||
                    size_t{setup.wIndex} + setup.wLength > image_.size())
                    return stall;
                std::memcpy(data, image_.data() + setup.wIndex, setup.wLength);
                return {usbsim::kUsbdSuccess, setup.wLength, false};
            case 0x14:  // ASIC register read
                if (!in || setup.wLength != 1) return stall;
                data[0] = asic_;
                return {usbsim::kUsbdSuccess, 1, false};
            case 0x13:  // ASIC register write
                if (in || setup.wLength != 1) return stall;
                asic_ = data[0];
                return {usbsim::kUsbdSuccess, 1, false};
            default:
                return stall;
        }
    }
    void Set(std::vector<uint8_t> image, uint8_t asic)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        image_ = std::move(image);
        asic_ = asic;
    }

private:
    std::mutex mutex_;
    std::vector<uint8_t> image_;
    uint8_t asic_ = 0;
};

struct Rig {
    platform::clock::ScopedSpeed fast{1000.0};
    EepromDevice model;
    usbsim::HostController host{model};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4097) return 0;
    static Rig* rig = new Rig;  // lives to the end of the process
    rig->model.Set(std::vector<uint8_t>(data + 1, data + size),
                   static_cast<uint8_t>(data[0] & 0xFC));
    CameraDeviceType.BusSpeed = (data[0] & 1) != 0 ? BUS_SPEED_HIGH : 1;
    {
        lumacap::test::TestDeviceExtension extension(rig->host.LowerDevice(),
                                                     sizeof(MinidriverContext));
        MinidriverContext* ctx = extension.Minidriver();
        ctx->LowerDevice = rig->host.LowerDevice();
        const NTSTATUS status = ReadEepromInfo(ctx);
        if (status == STATUS_PENDING) __builtin_trap();
        DetectAudioLink(ctx);
        if (ctx->Defects.Count > DEFECT_LIST_CAPACITY) __builtin_trap();
        bool terminated = false;
        for (ULONG i = 0; i < EEPROM_NAME_UNITS; ++i)
            terminated = terminated || ctx->Eeprom.Name[i] == 0;
        if (!terminated) __builtin_trap();
        if (ctx->Eeprom.AudioLink > 1) __builtin_trap();
    }
    if (!platform::pool::Outstanding(LUMACAP_POOL_TAG).empty()) __builtin_trap();
    return 0;
}
