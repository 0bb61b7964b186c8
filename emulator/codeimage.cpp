// Building and checking the ASIC's code image (magic, version, CRC-32).
#include "emulator/codeimage.h"

#include "emulator/camera.h"

namespace emulator {

// Builds and checks code images: a 16-byte header, then a body whose length and CRC-32 the header
// holds. StandardCodeImage passes a generated body to BuildCodeImage, and CodeImageValid reads
// back the fields written there, so the layout must change in both together.
uint32_t Crc32(const uint8_t* data, size_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        // The negated low bit is a mask of all ones or zeros, so the polynomial is applied only
        // when a 1 is shifted out.
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

static void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    // Lowest byte first: 6000 (0x1770) is stored as 70 17 00 00.
    for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}

static uint32_t Get32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::vector<uint8_t> BuildCodeImage(const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> image(kCodeImageHeaderLength + body.size());
    image[0] = 'L';
    image[1] = 'C';
    image[2] = 'F';
    image[3] = 'W';
    image[4] = 0x00;
    image[5] = 0x01;
    image[6] = uint8_t(kCodeImageHeaderLength);
    image[7] = 0;
    Put32(image, 8, uint32_t(body.size()));
    Put32(image, 12, Crc32(body.data(), body.size()));
    std::copy(body.begin(), body.end(), image.begin() + kCodeImageHeaderLength);
    return image;
}

std::vector<uint8_t> StandardCodeImage(bool highSpeed)
{
    // 6,000 bytes of "code": a fixed pseudo-random sequence, different per
    // speed, beginning with the speed it was built for.
    std::vector<uint8_t> body(6000);
    uint32_t x = highSpeed ? 0x48535045u : 0x46535045u;
    body[0] = highSpeed ? 2 : 1;
    for (size_t i = 1; i < body.size(); ++i) {
        // Xorshift step: a non-zero state never becomes zero, so the seed must not be 0.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        body[i] = uint8_t(x);
    }
    return BuildCodeImage(body);
}

bool CodeImageValid(const uint8_t* image, size_t length)
{
    if (length < kCodeImageHeaderLength) return false;
    if (image[0] != 'L' || image[1] != 'C' || image[2] != 'F' || image[3] != 'W') return false;
    if (image[6] != kCodeImageHeaderLength || image[7] != 0) return false;
    uint32_t bodyLength = Get32(image + 8);
    if (bodyLength == 0 || bodyLength > kCodeMemorySize - kCodeImageHeaderLength) return false;
    // The buffer may be longer than the image: a 6000-byte body needs at least 6016 bytes. This
    // must precede the checksum, which reads bodyLength bytes.
    if (kCodeImageHeaderLength + size_t(bodyLength) > length) return false;
    return Crc32(image + kCodeImageHeaderLength, bodyLength) == Get32(image + 12);
}

}  // namespace emulator
