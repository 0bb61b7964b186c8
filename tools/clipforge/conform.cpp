// Rewrites an input picture so that its repacked motion-JPEG frame decodes
// as the picture does (see conform.h), with libjpeg-turbo's libjpeg API.
#include "tools/clipforge/conform.h"

// clang-format off
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
// clang-format on

#include <cstring>

#include "clipforge/jpegframe.h"
#include "tools/clipforge/jpegcheck.h"

namespace clipforge::tool {
namespace {

// Position in natural (row-major) order of the k-th coefficient in zigzag
// order, as a DQT segment lists them.
constexpr int kZigzagToNatural[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

constexpr int kFixedTableCount = 3;

// Fixed table `id` in natural order.
void FixedTableNatural(int id, unsigned int out[64])
{
    const uint8_t* zigzag = clipforge::kFixedQuantTables + id * 65 + 1;
    for (int k = 0; k < 64; ++k) out[kZigzagToNatural[k]] = zigzag[k];
}

// libjpeg reports errors by calling error_exit, which must not return: it
// jumps back to the set-up point of the conversion that failed.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

void OnError(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

void OnMessage(j_common_ptr, int) {}  // warnings about corrupt data are not ours to print

// Everything a conversion touches lives here, in memory that stays valid
// (and is read back reliably) after a longjmp.
struct Work {
    ErrorManager err{};
    jpeg_decompress_struct in{};
    jpeg_compress_struct out{};
    bool inCreated = false;
    bool outCreated = false;
    unsigned char* outBuffer = nullptr;
    unsigned long outSize = 0;
    JSAMPLE* row = nullptr;

    Work()
    {
        in.err = jpeg_std_error(&err.pub);
        out.err = &err.pub;
        err.pub.error_exit = OnError;
        err.pub.emit_message = OnMessage;
    }
    ~Work()
    {
        if (outCreated) jpeg_destroy_compress(&out);
        if (inCreated) jpeg_destroy_decompress(&in);
        std::free(outBuffer);
        std::free(row);
    }
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
};

enum class Plan { kAsIs, kLossless, kReencode, kRefuse };

struct Decision {
    Plan plan = Plan::kAsIs;
    const char* reason = "";
};

// Called after jpeg_read_header succeeded.
Decision Decide(const jpeg_decompress_struct& in, const JpegFindings& findings)
{
    if (in.progressive_mode) {
        return {Plan::kRefuse, "a progressive JPEG; motion-JPEG frames are baseline"};
    }
    if (in.data_precision != 8) {
        return {Plan::kRefuse, "not an 8-bit JPEG; motion-JPEG frames carry 8-bit samples"};
    }
    if (in.jpeg_color_space == JCS_CMYK || in.jpeg_color_space == JCS_YCCK) {
        return {Plan::kRefuse, "a CMYK JPEG; motion-JPEG frames are YCbCr or grey"};
    }
    const bool grey = in.jpeg_color_space == JCS_GRAYSCALE && in.num_components == 1;
    const bool ycc = in.jpeg_color_space == JCS_YCbCr && in.num_components == 3;
    const bool rgb = in.jpeg_color_space == JCS_RGB && in.num_components == 3;
    if (!grey && !ycc && !rgb) {
        return {Plan::kRefuse, "a JPEG in a colour space motion-JPEG frames cannot carry"};
    }
    if (rgb) return {Plan::kReencode, ""};  // decoders of the frame take it for YCbCr

    for (int ci = 0; ci < in.num_components; ++ci) {
        const int id = in.comp_info[ci].quant_tbl_no;
        const JQUANT_TBL* own = in.quant_tbl_ptrs[id];
        if (id >= kFixedTableCount || own == nullptr) return {Plan::kReencode, ""};
        unsigned int fixed[64];
        FixedTableNatural(id, fixed);
        for (int k = 0; k < 64; ++k) {
            if (own->quantval[k] != fixed[k]) return {Plan::kReencode, ""};
        }
    }
    const bool standardCoding = !in.arith_code && findings.complete && findings.sofMarker == 0xC0 &&
                                findings.huffDiffer.empty();
    if (!standardCoding || in.restart_interval != 0 || findings.restartInterval != 0) {
        return {Plan::kLossless, ""};
    }
    return {Plan::kAsIs, ""};
}

bool Lossless(Work& w)
{
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&w.in);
    jpeg_create_compress(&w.out);
    w.outCreated = true;
    // Copies the frame header (sizes, sampling, quantisation tables and their
    // assignment) and installs the defaults: the standard Huffman tables, no
    // restart intervals, no optimised coding.
    jpeg_copy_critical_parameters(&w.in, &w.out);
    w.out.optimize_coding = FALSE;
    w.out.restart_interval = 0;
    w.out.restart_in_rows = 0;
    jpeg_mem_dest(&w.out, &w.outBuffer, &w.outSize);
    jpeg_write_coefficients(&w.out, coefficients);
    jpeg_finish_compress(&w.out);
    jpeg_finish_decompress(&w.in);
    return true;
}

bool Reencode(Work& w)
{
    const bool grey = w.in.jpeg_color_space == JCS_GRAYSCALE;
    const bool ycc = w.in.jpeg_color_space == JCS_YCbCr;
    // A grey or YCbCr picture moves as its sample planes, at their own
    // sampling: no colour conversion and no chroma resampling, so the only
    // change is the new quantisation. Anything else goes through RGB.
    const bool planes = grey || ycc;
    w.in.out_color_space = grey ? JCS_GRAYSCALE : (ycc ? JCS_YCbCr : JCS_RGB);
    w.in.raw_data_out = planes ? TRUE : FALSE;
    jpeg_start_decompress(&w.in);

    jpeg_create_compress(&w.out);
    w.outCreated = true;
    w.out.image_width = w.in.image_width;
    w.out.image_height = w.in.image_height;
    w.out.input_components = w.in.num_components;
    w.out.in_color_space = w.in.out_color_space;
    jpeg_set_defaults(&w.out);
    jpeg_set_colorspace(&w.out, grey ? JCS_GRAYSCALE : JCS_YCbCr);
    if (planes) {
        for (int ci = 0; ci < w.in.num_components; ++ci) {
            w.out.comp_info[ci].h_samp_factor = w.in.comp_info[ci].h_samp_factor;
            w.out.comp_info[ci].v_samp_factor = w.in.comp_info[ci].v_samp_factor;
        }
        w.out.raw_data_in = TRUE;
    }
    for (int id = 0; id < kFixedTableCount; ++id) {
        unsigned int natural[64];
        FixedTableNatural(id, natural);
        jpeg_add_quant_table(&w.out, id, natural, 100, TRUE);
    }
    w.out.optimize_coding = FALSE;
    jpeg_mem_dest(&w.out, &w.outBuffer, &w.outSize);
    jpeg_start_compress(&w.out, TRUE);

    if (!planes) {
        const size_t stride = size_t{w.in.output_width} * w.in.output_components;
        w.row = static_cast<JSAMPLE*>(std::malloc(stride));
        if (w.row == nullptr) return false;
        JSAMPROW rows[1] = {w.row};
        while (w.in.output_scanline < w.in.output_height) {
            jpeg_read_scanlines(&w.in, rows, 1);
            jpeg_write_scanlines(&w.out, rows, 1);
        }
    } else {
        // One band of DCT block rows of every component at a time: v_samp
        // block rows of each, as wide as its blocks.
        const int bandRows = w.in.max_v_samp_factor * DCTSIZE;
        const int n = w.in.num_components;
        JSAMPARRAY componentRows[MAX_COMPONENTS];
        size_t total = 0;
        for (int ci = 0; ci < n; ++ci) {
            const size_t width = size_t{w.in.comp_info[ci].width_in_blocks} * DCTSIZE;
            const size_t widthOut = size_t{w.out.comp_info[ci].width_in_blocks} * DCTSIZE;
            total += (width > widthOut ? width : widthOut) *
                     static_cast<size_t>(w.in.comp_info[ci].v_samp_factor * DCTSIZE);
        }
        const size_t pointers = static_cast<size_t>(n) * bandRows;
        w.row = static_cast<JSAMPLE*>(std::malloc(total + pointers * sizeof(JSAMPROW)));
        if (w.row == nullptr) return false;
        JSAMPROW* rowPointers = reinterpret_cast<JSAMPROW*>(w.row + total);
        JSAMPLE* next = w.row;
        for (int ci = 0; ci < n; ++ci) {
            const size_t width = size_t{w.in.comp_info[ci].width_in_blocks} * DCTSIZE;
            const size_t widthOut = size_t{w.out.comp_info[ci].width_in_blocks} * DCTSIZE;
            const size_t stride = width > widthOut ? width : widthOut;
            componentRows[ci] = rowPointers + static_cast<size_t>(ci) * bandRows;
            const int rows = w.in.comp_info[ci].v_samp_factor * DCTSIZE;
            for (int r = 0; r < bandRows; ++r) {
                componentRows[ci][r] = next + stride * static_cast<size_t>(r < rows ? r : rows - 1);
            }
            next += stride * static_cast<size_t>(rows);
        }
        while (w.in.output_scanline < w.in.output_height) {
            if (jpeg_read_raw_data(&w.in, componentRows, bandRows) == 0) return false;
            jpeg_write_raw_data(&w.out, componentRows, bandRows);
        }
    }
    jpeg_finish_compress(&w.out);
    jpeg_finish_decompress(&w.in);
    return true;
}

}  // namespace

Conformed ConformJpeg(const std::vector<uint8_t>& input)
{
    Conformed result;
    if (input.empty()) return result;
    const JpegFindings findings = AnalyseJpegTables(input);

    Work w;
    // Decision is written before any call that can jump back, and read only
    // on the path that did not jump.
    Decision decision;
    if (setjmp(w.err.jump) != 0) {
        // libjpeg could not read the input (or, rarely, rewrite it): leave the
        // judgement to the library, which refuses what is not a baseline JPEG.
        result.kind = ConformKind::kAsIs;
        return result;
    }
    jpeg_create_decompress(&w.in);
    w.inCreated = true;
    jpeg_mem_src(&w.in, input.data(), static_cast<unsigned long>(input.size()));
    if (jpeg_read_header(&w.in, TRUE) != JPEG_HEADER_OK) return result;
    decision = Decide(w.in, findings);
    switch (decision.plan) {
        case Plan::kAsIs:
            return result;
        case Plan::kRefuse:
            result.kind = ConformKind::kRefused;
            result.reason = decision.reason;
            return result;
        case Plan::kLossless:
            if (!Lossless(w)) return result;
            result.kind = ConformKind::kLossless;
            break;
        case Plan::kReencode:
            if (!Reencode(w)) return result;
            result.kind = ConformKind::kReencoded;
            break;
    }
    result.jpeg.assign(w.outBuffer, w.outBuffer + w.outSize);
    return result;
}

}  // namespace clipforge::tool
