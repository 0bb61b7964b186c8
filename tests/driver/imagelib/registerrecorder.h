// A device handle for library tests that records every register write, in
// order, instead of sending it anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/imagelib/imglib.h"

namespace imglibtest {

struct RegisterWriteRecord {
    bool Sensor;  // false: ASIC register
    uint16_t Register;
    uint16_t Value;

    bool operator==(const RegisterWriteRecord&) const = default;
};

inline RegisterWriteRecord Asic(uint16_t reg, uint16_t value)
{
    return {false, reg, value};
}
inline RegisterWriteRecord Sensor(uint16_t reg, uint16_t value)
{
    return {true, reg, value};
}

std::string ToString(const RegisterWriteRecord& write);

// Embeds the library's device handle first, so the writers find the recorder
// from the pointer the library hands back.
struct RegisterRecorder {
    ImageLibraryDevice Device;
    std::vector<RegisterWriteRecord> Writes;
    std::vector<uint8_t> SensorBusAddresses;

    RegisterRecorder();
    RegisterRecorder(const RegisterRecorder&) = delete;
    RegisterRecorder& operator=(const RegisterRecorder&) = delete;

    ImageLibraryDevice* device() { return &Device; }
};

// A created library handle over a recorder, destroyed at the end of the scope.
struct LibraryUnderTest {
    RegisterRecorder Recorder;
    ImageLibraryHandle* Handle = nullptr;

    LibraryUnderTest();
    ~LibraryUnderTest();
    ImageLibraryContext* context() const;

    // ImgLibSetFormat with the seven request values; the writes it made are
    // then in Recorder.Writes (cleared first).
    long SetFormat(int busSpeed, int format, int width, int height, int rate = 30,
                   int packetSize = 3072, int level = 100);
};

// The three control arrays, all zero.
struct ControlArrays {
    ControlDescription ProcAmp[ImgLibProcAmpCount] = {};
    ControlDescription CameraControl[ImgLibCameraControlCount] = {};
    ControlDescription Custom[ImgLibCustomCount] = {};
};

}  // namespace imglibtest
