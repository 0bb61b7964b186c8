// Walks an input's segments up to its first SOS and compares the tables its
// frame header and scan use with what the repacked frame gives a decoder.
#include "tools/clipforge/jpegcheck.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <array>
#include <cstring>
#include <map>
#include <utility>

#include "clipforge/jpegframe.h"

namespace clipforge::tool {
namespace {

// Parse walks a JPEG's segments once and gathers the tables, restart interval and frame header
// values into a Tables record. AnalyseJpegTables compares that record with the fixed quantisation
// tables and with the Huffman tables libjpeg installs, and CheckJpegTables turns the findings into
// sentences. JpegPictureSize takes the same walk but keeps no tables. A later definition of a
// table id replaces an earlier one, so what gets compared is the state at the first SOS. The
// reference Huffman tables are the only data shared between calls.
struct HuffTable {
    std::array<uint8_t, 16> counts{};
    std::vector<uint8_t> values;
    bool operator==(const HuffTable&) const = default;
};

struct Tables {
    // An id is in at most one of quant and quantSixteenBit: each new definition erases the other
    // entry.
    std::map<int, std::vector<uint8_t>> quant;      // id -> 64 values (zigzag), 8-bit tables only
    std::map<int, bool> quantSixteenBit;            // id -> precision 1
    std::map<std::pair<int, int>, HuffTable> huff;  // (class, id) -> table
    int restartInterval = 0;
    int sofMarker = 0;  // the frame header's marker code (0xC0 for baseline)
    int width = 0;
    int height = 0;
    // One entry per component of an SOF0 header, so an id shared by two components appears twice.
    std::vector<int> frameQuantIds;
    std::vector<std::pair<int, int>> scanHuffIds;  // (dc id, ac id) per scan component
    bool complete = false;                         // reached SOS without running off the data
};

uint32_t Be16(const uint8_t* p)
{
    return (uint32_t{p[0]} << 8) | p[1];
}

// The segments up to the first SOS. Without `keepTables` the tables are
// checked as they are walked but not kept (the size is all that is wanted).
Tables Parse(const uint8_t* d, size_t size, bool keepTables)
{
    // Every early return hands back what was gathered so far with complete still false, so callers
    // must test complete before they rely on the tables.
    Tables t;
    if (size < 4 || d[0] != 0xFF || d[1] != 0xD8) return t;
    size_t pos = 2;
    while (pos + 4 <= size) {
        if (d[pos] != 0xFF) return t;
        const uint8_t code = d[pos + 1];
        if (code == 0xFF) {  // fill byte before a marker
            ++pos;
            continue;
        }
        const uint32_t len = Be16(&d[pos + 2]);
        // The length counts its own two bytes, hence the minimum of 2. This check keeps body[0] to
        // body[n - 1] inside the data; a length of 67 gives n = 65, exactly one 8-bit quantisation
        // table.
        if (len < 2 || pos + 2 + len > size) return t;
        const uint8_t* body = &d[pos + 4];
        const size_t n = len - 2;
        switch (code) {
            case 0xDB: {  // DQT: one or more tables
                size_t i = 0;
                while (i < n) {
                    const int pq = body[i] >> 4, tq = body[i] & 15;
                    const size_t bytes = pq ? 128 : 64;
                    // A segment with n = 130 holds two 8-bit tables, at i = 0 and i = 65; the
                    // second ends exactly at n and passes.
                    if (i + 1 + bytes > n) return t;
                    if (keepTables && pq) {
                        t.quantSixteenBit[tq] = true;
                        t.quant.erase(tq);
                    } else if (keepTables) {
                        t.quantSixteenBit.erase(tq);
                        t.quant[tq].assign(body + i + 1, body + i + 1 + 64);
                    }
                    i += 1 + bytes;
                }
                break;
            }
            case 0xC4: {  // DHT: one or more tables
                size_t i = 0;
                while (i < n) {
                    // Each table starts with a class and id byte and 16 counts, then as many
                    // values as the counts add up to. With 12 values it takes 17 + 12 = 29 bytes,
                    // so the next one starts at i + 29.
                    if (i + 17 > n) return t;
                    HuffTable h;
                    size_t total = 0;
                    for (int k = 0; k < 16; ++k) {
                        h.counts[k] = body[i + 1 + k];
                        total += h.counts[k];
                    }
                    if (i + 17 + total > n) return t;
                    if (keepTables) {
                        h.values.assign(body + i + 17, body + i + 17 + total);
                        // The high four bits are the class (0 DC, 1 AC) and the low four the id:
                        // 0x11 is stored under {1, 1}.
                        t.huff[{body[i] >> 4, body[i] & 15}] = std::move(h);
                    }
                    i += 17 + total;
                }
                break;
            }
            case 0xDD:  // DRI
                if (n >= 2) t.restartInterval = static_cast<int>(Be16(body));
                break;
            // C4, C8 and CC are absent from this list because they are not frame headers. No
            // quantisation ids are collected here, so quantDiffer stays empty for these frames and
            // sofMarker is what tells them apart.
            case 0xC1:
            case 0xC2:
            case 0xC3:
            case 0xC5:
            case 0xC6:
            case 0xC7:
            case 0xC9:
            case 0xCA:
            case 0xCB:
            case 0xCD:
            case 0xCE:
            case 0xCF:
                t.sofMarker = code;  // not baseline: the repacked frame would not carry it
                if (n >= 5) {
                    t.height = static_cast<int>(Be16(body + 1));
                    t.width = static_cast<int>(Be16(body + 3));
                }
                break;
            case 0xC0:  // SOF0
                t.sofMarker = code;
                if (n >= 5) {
                    t.height = static_cast<int>(Be16(body + 1));
                    t.width = static_cast<int>(Be16(body + 3));
                }
                if (n >= 6) {
                    const size_t comps = body[5];
                    // Component entries are three bytes from body[6], the table id last. For three
                    // components the last id is at body[14], so n must be at least 15; a shorter
                    // segment yields fewer ids.
                    for (size_t c = 0; c < comps && 6 + 3 * c + 2 < n; ++c) {
                        t.frameQuantIds.push_back(body[6 + 3 * c + 2]);
                    }
                }
                break;
            case 0xDA: {  // SOS: the tables in force now are the ones that matter
                if (n >= 1) {
                    const size_t comps = body[0];
                    for (size_t c = 0; c < comps && 1 + 2 * c + 1 < n; ++c) {
                        // Entries are two bytes, the second holding both table ids: 0x11 means DC
                        // table 1 and AC table 1.
                        const uint8_t sel = body[1 + 2 * c + 1];
                        t.scanHuffIds.push_back({sel >> 4, sel & 15});
                    }
                }
                t.complete = true;
                return t;
            }
            default:
                break;
        }
        pos += 2 + len;
    }
    return t;
}

// The standard Huffman tables, as libjpeg installs them for an encoder.
std::map<std::pair<int, int>, HuffTable> StandardHuffmanTables()
{
    std::map<std::pair<int, int>, HuffTable> out;
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    // libjpeg needs the error manager in place before jpeg_create_compress, and the input colour
    // space before jpeg_set_defaults, which derives its settings from it.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    cinfo.in_color_space = JCS_RGB;
    cinfo.input_components = 3;
    jpeg_set_defaults(&cinfo);
    auto take = [&out](int cls, int id, const JHUFF_TBL* tbl) {
        if (tbl == nullptr) return;
        HuffTable h;
        size_t total = 0;
        for (int k = 0; k < 16; ++k) {
            // libjpeg leaves bits[0] unused and keeps the count of k-bit codes in bits[k], so the
            // index shifts by one.
            h.counts[k] = tbl->bits[k + 1];
            total += h.counts[k];
        }
        h.values.assign(tbl->huffval, tbl->huffval + total);
        out[{cls, id}] = std::move(h);
    };
    for (int id = 0; id < 2; ++id) {
        take(0, id, cinfo.dc_huff_tbl_ptrs[id]);
        take(1, id, cinfo.ac_huff_tbl_ptrs[id]);
    }
    jpeg_destroy_compress(&cinfo);
    return out;
}

}  // namespace

// The size survives an incomplete walk as long as a frame header was passed; otherwise it is 0 x
// 0.
std::pair<int, int> JpegPictureSize(const uint8_t* jpeg, size_t length)
{
    const Tables t = Parse(jpeg, length, false);
    return {t.width, t.height};
}

JpegFindings AnalyseJpegTables(const std::vector<uint8_t>& jpeg)
{
    JpegFindings f;
    const Tables t = Parse(jpeg.data(), jpeg.size(), true);
    f.width = t.width;
    f.height = t.height;
    // An incomplete walk reports only the size; the restart interval and marker stay 0 even if
    // they were seen.
    if (!t.complete) return f;
    f.complete = true;

    std::map<int, bool> reported;
    for (int id : t.frameQuantIds) {
        if (reported[id]) continue;
        bool differs = false;
        if (t.quantSixteenBit.count(id)) {
            differs = true;
        } else if (auto it = t.quant.find(id); it != t.quant.end()) {
            // Testing id > 2 first keeps the pointer within the three fixed tables. Each takes 65
            // bytes with its values after the first, so table 1's values start at 66. Both sides
            // are in zigzag order and compare directly.
            differs = id > 2 || std::memcmp(it->second.data(),
                                            clipforge::kFixedQuantTables + id * 65 + 1, 64) != 0;
        }
        if (differs) {
            reported[id] = true;
            f.quantDiffer.push_back(id);
        }
    }

    // Built on the first call that gets this far and only read afterwards.
    static const auto standard = StandardHuffmanTables();
    std::map<std::pair<int, int>, bool> huffReported;
    for (const auto& [dc, ac] : t.scanHuffIds) {
        for (const auto& key : {std::pair<int, int>{0, dc}, std::pair<int, int>{1, ac}}) {
            const auto own = t.huff.find(key);
            if (own == t.huff.end() || huffReported[key]) continue;  // the standard one is used
            const auto reference = standard.find(key);
            // The reference has ids 0 and 1 only, so a table the input defines under another id
            // counts as differing whatever it holds.
            if (reference == standard.end() || !(reference->second == own->second)) {
                huffReported[key] = true;
                f.huffDiffer.push_back((key.first == 0 ? "DC " : "AC ") +
                                       std::to_string(key.second));
            }
        }
    }
    f.restartInterval = t.restartInterval;
    f.sofMarker = t.sofMarker;
    return f;
}

std::vector<std::string> CheckJpegTables(const std::vector<uint8_t>& jpeg)
{
    std::vector<std::string> warnings;
    const JpegFindings f = AnalyseJpegTables(jpeg);
    // With no tables compared, this is the only warning given.
    if (!f.complete) {
        warnings.push_back(
            "its segments could not be followed to the scan, so its tables "
            "were not checked");
        return warnings;
    }
    constexpr const char* kConsequence = "; the frame will not decode as the picture does";
    for (int id : f.quantDiffer) {
        warnings.push_back("its quantisation table " + std::to_string(id) +
                           " differs from the fixed tables the frame carries" + kConsequence);
    }
    for (const auto& name : f.huffDiffer) {
        warnings.push_back("its Huffman table " + name +
                           " differs from the standard tables the frame relies on" + kConsequence);
    }
    if (f.restartInterval != 0) {
        warnings.push_back("it uses restart intervals (every " + std::to_string(f.restartInterval) +
                           " MCUs) and its DRI segment is not carried into the frame" +
                           kConsequence);
    }
    return warnings;
}

}  // namespace clipforge::tool
