// The still picture property's answer (custom command 34) as the driver
// lays it out in the value buffer, shared by `lumacap still` and
// `lumacap serve`.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumacap {

constexpr unsigned long kStillPictureCommand = 34;

// Byte offsets in the value buffer.
constexpr size_t kStillStatus = 24;
constexpr size_t kStillImageType = 25;
constexpr size_t kStillHeight = 28;
constexpr size_t kStillWidth = 32;
constexpr size_t kStillLength = 36;
constexpr size_t kStillPicture = 40;

// Image types: the format of the capture the picture was taken from.
constexpr uint8_t kImageTypeRgb24 = 0;
constexpr uint8_t kImageTypeI420 = 4;
constexpr uint8_t kImageTypeYuy2 = 5;

// The answer's status byte in words.
inline const char* StillStatusText(uint8_t status)
{
    switch (status) {
        case 0:
            return "copied";
        case 1:
            return "no picture came within the driver's wait";
        case 2:
            return "another still picture is being taken";
        case 3:
            return "the driver has no picture buffer";
        case 4:
            return "the capture is not running";
        default:
            return "unknown still status";
    }
}

}  // namespace lumacap
