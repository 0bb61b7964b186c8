// Conforming an input picture to what a motion-JPEG frame gives its decoder.
//
// A repacked frame carries the fixed quantisation tables and relies on the
// standard Huffman tables; it keeps no DRI segment. An input that uses other
// tables would be repacked into a frame that decodes as garbage, so the
// command line rewrites it first:
//   - only its Huffman tables, restart intervals or coding (arithmetic,
//     extended sequential) differ: rewritten losslessly from its DCT
//     coefficients with the standard tables (the pixels stay identical);
//   - its quantisation tables differ: decoded and encoded again with the
//     fixed tables (lossy);
//   - progressive, not 8-bit, or not grey / YCbCr: refused with the reason.
// Inputs libjpeg cannot read are passed on as they are, for the library to
// judge.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace clipforge::tool {

enum class ConformKind {
    kAsIs,       // already conforms, or not readable as a JPEG: use the input's own bytes
    kLossless,   // rewritten losslessly: `jpeg` holds the new picture
    kReencoded,  // encoded again with the fixed tables: `jpeg` holds the new picture
    kRefused,    // cannot be conformed: `reason` says why
};

struct Conformed {
    ConformKind kind = ConformKind::kAsIs;
    std::vector<uint8_t> jpeg;
    std::string reason;
};

Conformed ConformJpeg(const std::vector<uint8_t>& input);

}  // namespace clipforge::tool
