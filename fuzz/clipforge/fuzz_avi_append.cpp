// AVI files to append to: a valid picture is appended to the fuzzed file.
// Either the frame is added (1), or the file is refused (3) and left exactly
// as it was; nothing else may happen.
//
// Input: first byte even: the rest is the file as it is. First byte odd: the
// file is a valid two-frame AVI cut to the length in bytes 1-2 and patched
// with (offset high, offset low, value) triples, which reaches the checks
// far more often than random bytes do.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "clipforge/avilayout.h"
#include "clipforge/clipforge.h"
#include "fuzz/clipforge/fuzzfolder.h"

namespace {

std::vector<uint8_t> ReadAll(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const char* path, const uint8_t* data, size_t size)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// SOI, a one-component SOF0, SOS with a few scan bytes, EOI.
const uint8_t kPicture[] = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x08, 0x00,
                            0x08, 0x01, 0x01, 0x11, 0x00, 0xFF, 0xDA, 0x00, 0x08, 0x01,
                            0x01, 0x00, 0x00, 0x3F, 0x00, 0x12, 0x34, 0xFF, 0xD9};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) return 0;
    clipforge::fuzz::InPrivateFolder inFolder;
    static bool pictureWritten = false;
    if (!pictureWritten) {
        WriteAll("frame.jpg", kPicture, sizeof kPicture);
        pictureWritten = true;
    }
    static std::vector<uint8_t> base;
    if (base.empty()) {
        if (EncodeAVI(nullptr, "frame.jpg", 1) != CLIPFORGE_ADDED ||
            EncodeAVI(nullptr, "frame.jpg", 0) != CLIPFORGE_ADDED) {
            abort();
        }
        base = ReadAll(clipforge::kAviFileName);
    }
    std::vector<uint8_t> file;
    if (size == 0 || (data[0] & 1) == 0) {
        file.assign(data + (size ? 1 : 0), data + size);
    } else {
        file = base;
        if (size >= 3) file.resize(((size_t{data[1]} << 8) | data[2]) % (base.size() + 64));
        for (size_t i = 3; i + 3 <= size && !file.empty(); i += 3) {
            file[((size_t{data[i]} << 8) | data[i + 1]) % file.size()] = data[i + 2];
        }
    }
    WriteAll(clipforge::kAviFileName, file.data(), file.size());
    const int32_t r = EncodeAVI(nullptr, "frame.jpg", 0);
    const std::vector<uint8_t> after = ReadAll(clipforge::kAviFileName);
    if (r == CLIPFORGE_AVI_UNREADABLE) {
        if (after != file) abort();
    } else if (r != CLIPFORGE_ADDED) {
        abort();
    }
    return 0;
}
