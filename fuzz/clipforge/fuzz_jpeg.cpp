// JPEG inputs: the marker scan and frame building on the bytes, then the
// same bytes as a file through EncodeAVI, creating and then appending.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "clipforge/avilayout.h"
#include "clipforge/clipforge.h"
#include "clipforge/jpegframe.h"
#include "fuzz/clipforge/fuzzfolder.h"

// Any broken expectation aborts the process, which the fuzzer records as a crash; a picture that
// is merely refused ends the run normally.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) return 0;
    clipforge::fuzz::InPrivateFolder inFolder;

    clipforge::JpegLayout layout;
    if (clipforge::ScanJpeg(data, size, &layout)) {
        const std::vector<uint8_t> frame = clipforge::BuildJpegFrame(data, layout);
        if (frame.size() != layout.paddedLength || frame.size() % 4 != 0) abort();
        // XORing the frame reads each of its bytes, and the volatile sink keeps the compiler from
        // dropping those reads.
        uint8_t sum = 0;
        for (uint8_t b : frame) sum = static_cast<uint8_t>(sum ^ b);
        volatile uint8_t sink = sum;
        (void)sink;
    }

    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before EncodeAVI opens it.
    std::ofstream("in.jpg", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    const int32_t created = EncodeAVI(nullptr, "in.jpg", 1);
    if (created != CLIPFORGE_ADDED && created != CLIPFORGE_NOT_BASELINE) abort();
    // A picture accepted once must be accepted again, so here even CLIPFORGE_NOT_BASELINE aborts.
    if (created == CLIPFORGE_ADDED) {
        if (EncodeAVI(nullptr, "in.jpg", 0) != CLIPFORGE_ADDED) abort();
    }
    return 0;
}
