// Drives the emulated camera directly through its device-model interface:
// vendor requests as the driver sends them and isochronous packets asked for
// (micro)frame by (micro)frame, without a host controller in between.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "emulator/camera.h"

namespace emutest {

using emulator::Camera;
using emulator::CameraOptions;
using usbsim::BusSpeed;

// A port whose bus time the test sets.
struct FakePort : usbsim::DevicePort {
    uint64_t now = 0;
    int removals = 0;
    uint64_t CurrentFrameNumber() const override { return now; }
    void RequestRemoval() override { ++removals; }
};

inline usbsim::TransferOutcome Vendor(Camera& cam, bool in, uint16_t command, uint16_t index,
                                      std::vector<uint8_t>& data)
{
    usbsim::SetupPacket s{uint8_t(in ? 0xC0 : 0x40), 4, command, index, uint16_t(data.size())};
    return cam.Control(s, data.data());
}

inline usbsim::UsbdStatus WriteAsic(Camera& cam, uint16_t address, uint8_t value)
{
    std::vector<uint8_t> d = {value};
    return Vendor(cam, false, 0x13, address, d).status;
}

inline int ReadAsic(Camera& cam, uint16_t address)
{
    std::vector<uint8_t> d(1);
    auto r = Vendor(cam, true, 0x14, address, d);
    return r.status == usbsim::kUsbdSuccess ? d[0] : -1;
}

inline usbsim::UsbdStatus WriteSensor(Camera& cam, uint8_t address, uint16_t value)
{
    std::vector<uint8_t> d = {uint8_t(value >> 8), uint8_t(value)};
    return Vendor(cam, false, 0x17, uint16_t(address << 8 | 0xBA), d).status;
}

// The part of the library's format programming the camera acts on.
inline void StartCapture(Camera& cam, bool compressed, uint8_t divider = 0, uint8_t alt = 1)
{
    cam.SetConfiguration(1);
    ASSERT_EQ(cam.SetInterface(0, alt), usbsim::kUsbdSuccess);
    WriteAsic(cam, 0x8100, 0x11);
    WriteAsic(cam, 0x806A, compressed ? 0x0F : 0x00);
    WriteAsic(cam, 0x8180, 0x09);
    WriteAsic(cam, 0x8181, divider);
}

struct Packet {
    uint64_t interval;
    usbsim::UsbdStatus status;
    std::vector<uint8_t> bytes;
};

// Asks for one packet per interval in [from, from + count).
inline std::vector<Packet> Stream(Camera& cam, uint64_t from, uint64_t count, uint32_t maxLength)
{
    std::vector<Packet> out;
    std::vector<uint8_t> buf(maxLength);
    for (uint64_t f = from; f < from + count; ++f) {
        auto r = cam.IsochronousIn(0x81, f, buf.data(), maxLength);
        out.push_back({f, r.status, std::vector<uint8_t>(buf.begin(), buf.begin() + r.length)});
    }
    return out;
}

// Frames as the class layer stores them minus the first 4 header bytes: each
// run of non-empty packets between zero-length ones, headers stripped. The
// run before the first zero-length packet is dropped (a framer hunts first).
inline std::vector<std::vector<uint8_t>> Frames(const std::vector<Packet>& packets)
{
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> cur;
    bool seenGap = false, collecting = false;
    for (const Packet& p : packets) {
        if (p.status != usbsim::kUsbdSuccess && p.status != usbsim::kUsbdXactError) continue;
        if (p.bytes.empty()) {
            if (collecting) frames.push_back(cur);
            cur.clear();
            collecting = false;
            seenGap = true;
            continue;
        }
        if (!seenGap) continue;
        collecting = true;
        cur.insert(cur.end(), p.bytes.begin() + 4, p.bytes.end());
    }
    return frames;
}

inline double Psnr(const std::vector<double>& a, const std::vector<double>& b)
{
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) se += (a[i] - b[i]) * (a[i] - b[i]);
    double mse = se / double(a.size());
    return mse <= 1e-12 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace emutest
