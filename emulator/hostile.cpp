// The hostile camera: the ordinary camera's answers rewritten on the way out
// to carry one lie, and EEPROM images with header fields past the image.
#include "emulator/hostile.h"

#include <cstring>

#include "emulator/eeprom.h"

namespace emulator {
namespace {

// Each override asks the inner camera for its answer, alters that copy for the one chosen
// hostility and returns it, so the camera's own state never carries the lie. Simple lies overwrite
// bytes at fixed offsets, while those that drop or retype endpoints walk the whole configuration
// set through Rewrite. Video packets are produced by the camera first, then only their reported
// length is changed and counted under a lock. HostileEeprom works apart from the class: it
// redirects header addresses in a copy of the default image.
constexpr uint8_t kInterfaceType = 4;
constexpr uint8_t kEndpointType = 5;
constexpr uint32_t kExtraPacketBytes = 512;

// Low byte first, as USB descriptors and the EEPROM image both store 16-bit fields: 0x0FF8 at
// offset 4 becomes F8 0F. Both bytes must already exist in the vector.
void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x)
{
    v[at] = uint8_t(x);
    v[at + 1] = uint8_t(x >> 8);
}

// Rebuilds the set descriptor by descriptor: `keep` decides for each
// descriptor (with the interface number it belongs to) whether it stays and
// may rewrite it. wTotalLength is set to the new size afterwards.
template <typename Keep>
std::vector<uint8_t> Rewrite(const std::vector<uint8_t>& config, Keep keep)
{
    std::vector<uint8_t> out(config.begin(), config.begin() + 9);
    // Stays -1 until the first interface descriptor, so nothing ahead of it counts as interface 0.
    // It then carries over to the endpoints that follow, in every alternate setting.
    int interfaceNumber = -1;
    // A length below 2 ends the walk, since it could not cover the type byte and a zero would
    // never advance.
    for (size_t pos = 9; pos + 2 <= config.size() && config[pos] >= 2;) {
        std::vector<uint8_t> d(config.begin() + pos, config.begin() + pos + config[pos]);
        if (d[1] == kInterfaceType) interfaceNumber = d[2];
        if (keep(d, interfaceNumber)) out.insert(out.end(), d.begin(), d.end());
        // Steps by the source's length, because `keep` may have edited or rejected the copy.
        pos += config[pos];
    }
    Put16(out, 2, uint16_t(out.size()));
    return out;
}

}  // namespace

const char* HostilityName(Hostility h)
{
    switch (h) {
        case Hostility::None:
            return "none";
        case Hostility::TotalLengthPastData:
            return "total-length-past-data";
        case Hostility::TotalLengthHeaderOnly:
            return "total-length-header-only";
        case Hostility::InterfaceLengthPastEnd:
            return "interface-length-past-end";
        case Hostility::ZeroLengthEndpoint:
            return "zero-length-endpoint";
        case Hostility::NoEndpoints:
            return "no-endpoints";
        case Hostility::EndpointsMissing:
            return "endpoints-missing";
        case Hostility::VideoEndpointBulk:
            return "video-endpoint-bulk";
        case Hostility::VideoEndpointOut:
            return "video-endpoint-out";
        case Hostility::ShortDeviceDescriptor:
            return "short-device-descriptor";
        case Hostility::OversizedPackets:
            return "oversized-packets";
    }
    return "?";
}

// The base is constructed before camera_, so it may only bind the reference here and must not call
// through it.
HostileCamera::HostileCamera(const CameraOptions& options, Hostility hostility)
    : ForwardingModel(camera_), camera_(options), hostility_(hostility)
{
}

uint64_t HostileCamera::OversizedPacketsSent() const
{
    platform::MutexLock lock(mutex_);
    return oversized_;
}

std::vector<uint8_t> HostileCamera::DeviceDescriptor() const
{
    std::vector<uint8_t> d = camera_.DeviceDescriptor();
    // Only the data is cut; the bLength byte inside it keeps its value.
    if (hostility_ == Hostility::ShortDeviceDescriptor && d.size() > 8) d.resize(8);
    return d;
}

std::vector<uint8_t> HostileCamera::ConfigurationDescriptor() const
{
    std::vector<uint8_t> c = camera_.ConfigurationDescriptor();
    switch (hostility_) {
        case Hostility::TotalLengthPastData:
            Put16(c, 2, 0xFFFF);
            break;
        case Hostility::TotalLengthHeaderOnly:
            // The full set is still returned; only the field claims that it ends after the header.
            Put16(c, 2, 9);
            break;
        case Hostility::InterfaceLengthPastEnd:
            // Offset 9 is the bLength of the first descriptor after the configuration header; 255
            // bytes from there reach offset 264.
            c[9] = 0xFF;
            break;
        case Hostility::ZeroLengthEndpoint:
            // The second endpoint of setting 0: 9 + 9 + 7.
            c[25] = 0;
            break;
        case Hostility::NoEndpoints:
            c = Rewrite(c, [](std::vector<uint8_t>& d, int number) {
                if (number != 0) return true;
                // Zeroes bNumEndpoints as well, so the count agrees with the endpoints being
                // dropped.
                if (d[1] == kInterfaceType) d[4] = 0;
                return d[1] != kEndpointType;
            });
            break;
        case Hostility::EndpointsMissing:
            c = Rewrite(c, [](std::vector<uint8_t>& d, int number) {
                // The interface descriptor's endpoint count is left alone, so it no longer matches
                // what follows.
                return number != 0 || d[1] != kEndpointType ||
                       (d[2] != kVideoEndpoint && d[2] != kCommandEndpoint);
            });
            break;
        case Hostility::VideoEndpointBulk:
        case Hostility::VideoEndpointOut: {
            const bool bulk = hostility_ == Hostility::VideoEndpointBulk;
            // Nothing is dropped here: Rewrite serves to find the video endpoint in every
            // alternate setting of interface 0.
            c = Rewrite(c, [bulk](std::vector<uint8_t>& d, int number) {
                if (number == 0 && d[1] == kEndpointType && d[2] == kVideoEndpoint) {
                    if (bulk) {
                        d[3] = 0x02;
                        d[4] = 0x00;  // 512 bytes
                        d[5] = 0x02;
                    } else {
                        // Bit 7 of an endpoint address is the direction, so clearing it gives OUT
                        // with the same endpoint number.
                        d[2] = kVideoEndpoint & 0x7F;
                    }
                }
                return true;
            });
            break;
        }
        default:
            break;
    }
    return c;
}

usbsim::TransferOutcome HostileCamera::IsochronousIn(uint8_t endpoint, uint64_t interval,
                                                     uint8_t* buffer, uint32_t maxLength)
{
    usbsim::TransferOutcome o = camera_.IsochronousIn(endpoint, interval, buffer, maxLength);
    if (hostility_ == Hostility::OversizedPackets && endpoint == kVideoEndpoint &&
        !o.neverCompletes && maxLength > 0) {
        // Only `maxLength` bytes were written: the lie is in the length alone.
        o.length = maxLength + kExtraPacketBytes;
        // Taken after the camera's call has returned, so this lock is not held while the camera
        // works.
        platform::MutexLock lock(mutex_);
        ++oversized_;
    }
    return o;
}

const char* EepromLieName(EepromLie lie)
{
    switch (lie) {
        case EepromLie::DeviceDescriptorPastImage:
            return "device-descriptor-past-image";
        case EepromLie::DefectListPastImage:
            return "defect-list-past-image";
        case EepromLie::DefectCountPastImage:
            return "defect-count-past-image";
        case EepromLie::StringPastAddressSpace:
            return "string-past-address-space";
        case EepromLie::ConfigurationPastImage:
            return "configuration-past-image";
    }
    return "?";
}

std::vector<uint8_t> HostileEeprom(EepromLie lie)
{
    std::vector<uint8_t> image = DefaultEeprom();
    switch (lie) {
        case EepromLie::DeviceDescriptorPastImage:
            Put16(image, 4, 0x0FF8);
            break;
        case EepromLie::DefectListPastImage:
            Put16(image, 10, 0x0FF0);
            // The list starts with a 4-byte count, low byte first. Of the 3-byte entries after it,
            // only four fit in the 12 bytes left before 0x1000.
            image[0x0FF0] = 0x00;
            image[0x0FF1] = 0x01;  // 256 entries, 768 bytes from 0x0FF4
            image[0x0FF2] = image[0x0FF3] = 0x00;
            break;
        case EepromLie::DefectCountPastImage:
            Put16(image, 10, 0x0FFE);
            // These are the image's last two bytes, so only the low half of the count, reading 1,
            // can be stored.
            image[0x0FFE] = 0x01;
            image[0x0FFF] = 0x00;
            break;
        case EepromLie::StringPastAddressSpace:
            // Thirty bytes from here end at 0x1000E, which an address held in 16 bits would wrap
            // to 0x000E.
            Put16(image, 12, 0xFFF0);
            break;
        case EepromLie::ConfigurationPastImage:
            // Both configuration addresses are moved, so the lie holds whichever one is read.
            Put16(image, 14, 0xF000);
            Put16(image, 16, 0xF000);
            break;
    }
    return image;
}

}  // namespace emulator
