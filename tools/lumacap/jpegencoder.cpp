// Encoding delivered pictures with the motion-JPEG frame's own tables (see
// jpegencoder.h), with libjpeg-turbo's libjpeg API.
#include "tools/lumacap/jpegencoder.h"

// clang-format off
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
// clang-format on

#include <algorithm>

#include "clipforge/jpegframe.h"

namespace lumacap {
namespace {

// Position in natural (row-major) order of the k-th coefficient in zigzag
// order, as a DQT segment lists them.
constexpr int kZigzagToNatural[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

void FixedTableNatural(int id, unsigned int out[64])
{
    const uint8_t* zigzag = clipforge::kFixedQuantTables + id * 65 + 1;
    for (int k = 0; k < 64; ++k) out[kZigzagToNatural[k]] = zigzag[k];
}

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void OnError(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

void OnMessage(j_common_ptr, int) {}

}  // namespace

// The compressor lives across pictures (its tables and buffers are set up
// once); only what a picture needs changes per call.
struct JpegEncoder::State {
    ErrorManager err{};
    jpeg_compress_struct c{};
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    std::vector<uint8_t> planes;  // YUY2 separated into Y, Cb, Cr
    std::vector<uint8_t> row;     // one upright RGB24 row
};

JpegEncoder::JpegEncoder() : state_(new State)
{
    state_->c.err = jpeg_std_error(&state_->err.pub);
    state_->err.pub.error_exit = OnError;
    state_->err.pub.emit_message = OnMessage;
    jpeg_create_compress(&state_->c);
}

JpegEncoder::~JpegEncoder()
{
    jpeg_destroy_compress(&state_->c);
    std::free(state_->out);
    delete state_;
}

namespace {

// The whole encoding of one picture; libjpeg errors jump out of it.
void Compress(JpegEncoder::State& s, const PictureGeometry& g, const uint8_t* picture)
{
    jpeg_compress_struct& c = s.c;
    const bool rgb = g.format == PictureFormat::Rgb24;
    c.image_width = JDIMENSION(g.width);
    c.image_height = JDIMENSION(g.height);
    c.input_components = 3;
    c.in_color_space = rgb ? JCS_EXT_BGR : JCS_YCbCr;
    jpeg_set_defaults(&c);  // standard Huffman tables, Y 2x2 and chroma 1x1
    jpeg_set_colorspace(&c, JCS_YCbCr);
    c.comp_info[0].h_samp_factor = 2;
    c.comp_info[0].v_samp_factor = g.format == PictureFormat::Yuy2 ? 1 : 2;
    for (int ci = 1; ci < 3; ++ci) {
        c.comp_info[ci].h_samp_factor = 1;
        c.comp_info[ci].v_samp_factor = 1;
    }
    for (int id = 0; id < 2; ++id) {
        unsigned int natural[64];
        FixedTableNatural(id, natural);
        jpeg_add_quant_table(&c, id, natural, 100, TRUE);
    }
    c.comp_info[0].quant_tbl_no = 0;
    c.comp_info[1].quant_tbl_no = 1;
    c.comp_info[2].quant_tbl_no = 1;
    c.optimize_coding = FALSE;
    c.restart_interval = 0;
    c.raw_data_in = rgb ? FALSE : TRUE;
    c.dct_method = JDCT_ISLOW;
    c.write_JFIF_header = FALSE;
    // A fresh memory destination per picture (libjpeg grows it as needed).
    std::free(s.out);
    s.out = nullptr;
    s.outSize = 0;
    jpeg_mem_dest(&c, &s.out, &s.outSize);
    jpeg_start_compress(&c, TRUE);

    const size_t w = size_t(g.width);
    const size_t h = size_t(g.height);
    if (rgb) {
        // Rows bottom-up in the picture: the top row is the last one.
        while (c.next_scanline < c.image_height) {
            JSAMPROW row = const_cast<JSAMPROW>(picture + (h - 1 - c.next_scanline) * w * 3);
            jpeg_write_scanlines(&c, &row, 1);
        }
    } else {
        const uint8_t* y = picture;
        const uint8_t* cb = nullptr;
        const uint8_t* cr = nullptr;
        size_t chromaWidth = w / 2;
        size_t chromaRows = h / 2;
        if (g.format == PictureFormat::I420) {
            cb = y + w * h;
            cr = cb + chromaWidth * chromaRows;
        } else {
            chromaRows = h;
            s.planes.resize(w * h * 2);
            uint8_t* py = s.planes.data();
            uint8_t* pu = py + w * h;
            uint8_t* pv = pu + w * h / 2;
            for (size_t i = 0; i < w * h / 2; ++i) {
                py[2 * i] = picture[4 * i];
                pu[i] = picture[4 * i + 1];
                py[2 * i + 1] = picture[4 * i + 2];
                pv[i] = picture[4 * i + 3];
            }
            y = py;
            cb = pu;
            cr = pv;
        }
        // One band of block rows at a time; rows past the picture's bottom
        // repeat its last row (the encoder needs whole bands).
        const int lumaBand = c.comp_info[0].v_samp_factor * DCTSIZE;
        const int chromaBand = DCTSIZE;
        JSAMPROW yRows[2 * DCTSIZE], cbRows[DCTSIZE], crRows[DCTSIZE];
        JSAMPARRAY planes[3] = {yRows, cbRows, crRows};
        const size_t chromaStep = g.format == PictureFormat::I420 ? 2 : 1;
        while (c.next_scanline < c.image_height) {
            const size_t top = c.next_scanline;
            for (int r = 0; r < lumaBand; ++r) {
                yRows[r] = const_cast<JSAMPROW>(y + std::min(top + r, h - 1) * w);
            }
            for (int r = 0; r < chromaBand; ++r) {
                const size_t cr0 = std::min(top / chromaStep + r, chromaRows - 1);
                cbRows[r] = const_cast<JSAMPROW>(cb + cr0 * chromaWidth);
                crRows[r] = const_cast<JSAMPROW>(cr + cr0 * chromaWidth);
            }
            jpeg_write_raw_data(&c, planes, JDIMENSION(lumaBand));
        }
    }
    jpeg_finish_compress(&c);
}

// The set-up point the error handler jumps back to. Nothing here lives
// across the jump but the arguments.
bool CompressOrFail(JpegEncoder::State& s, const PictureGeometry& g, const uint8_t* picture)
{
    if (setjmp(s.err.jump) != 0) {
        jpeg_abort_compress(&s.c);
        return false;
    }
    Compress(s, g, picture);
    return true;
}

}  // namespace

bool JpegEncoder::Encode(const PictureGeometry& g, const uint8_t* picture,
                         std::vector<uint8_t>* jpeg, std::string* error)
{
    if (!CompressOrFail(*state_, g, picture)) {
        *error = std::string("JPEG encoding failed: ") + state_->err.message;
        return false;
    }
    jpeg->assign(state_->out, state_->out + state_->outSize);
    return true;
}

}  // namespace lumacap
