// The --check analysis: does an input rely on anything the repacked frame
// does not carry? The frame keeps only the input's SOF0 segment and scan; it
// brings the fixed quantisation tables and relies on the standard Huffman
// tables, and it drops the DRI segment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace clipforge::tool {

// One warning per finding, in words, without the file name.
std::vector<std::string> CheckJpegTables(const std::vector<uint8_t>& jpeg);

}  // namespace clipforge::tool
