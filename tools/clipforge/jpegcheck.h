// The --check analysis: does an input rely on anything the repacked frame
// does not carry? The frame keeps only the input's SOF0 segment and scan; it
// brings the fixed quantisation tables and relies on the standard Huffman
// tables, and it drops the DRI segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace clipforge::tool {

// What an input relies on that its repacked frame would not give a decoder.
struct JpegFindings {
    bool complete = false;         // its segments could be followed to the scan
    std::vector<int> quantDiffer;  // quantisation table ids (of the frame header) that differ
    std::vector<std::string> huffDiffer;  // "DC 0", "AC 1" ...: the scan's tables that differ
    int restartInterval = 0;              // DRI, which the frame does not carry
    int sofMarker = 0;                    // the frame header's marker code; 0xC0 is baseline
    int width = 0;                        // from the frame header; 0 when none was found
    int height = 0;
    bool Conforms() const
    {
        return complete && sofMarker == 0xC0 && quantDiffer.empty() && huffDiffer.empty() &&
               restartInterval == 0;
    }
};

JpegFindings AnalyseJpegTables(const std::vector<uint8_t>& jpeg);

// The width and height AnalyseJpegTables finds, without comparing tables.
std::pair<int, int> JpegPictureSize(const uint8_t* jpeg, size_t length);

// One warning per finding, in words, without the file name.
std::vector<std::string> CheckJpegTables(const std::vector<uint8_t>& jpeg);

}  // namespace clipforge::tool
