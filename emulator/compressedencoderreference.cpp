// The ASIC's compressed picture path: colour processing, defect correction, block encoder.
#include "emulator/compressedencoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace emulator {
namespace {

// ---------------------------------------------------------------------------
// Tables: the JPEG standard's example quantisation tables (natural order),
// zig-zag order, and the luminance DC and AC code counts and symbols.
// ---------------------------------------------------------------------------

const uint8_t kLumaQuant[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const uint8_t kChromaQuant[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
const uint8_t kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// DC: the standard luminance counts plus one 10-bit code (not used here).
const uint8_t kDcCounts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0};
const uint8_t kAcCounts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const uint8_t kAcSymbols[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

struct Code {
    uint16_t bits = 0;
    uint8_t length = 0;
};

struct CodeTables {
    Code dc[13];
    Code ac[256];
    // Fixed-point forward transform basis: 4 frequencies x 8 positions,
    // C(u)/2 x cos((2x+1)u pi/16) scaled by 4096.
    int32_t basis[4][8];
    // Zig-zag index of the 16 low-frequency coefficients, ascending.
    uint8_t lowZig[16];
    uint8_t lowNatural[16];

    CodeTables()
    {
        Build(kDcCounts, nullptr, 13, dc);
        Build(kAcCounts, kAcSymbols, 162, ac);
        for (int u = 0; u < 4; ++u)
            for (int x = 0; x < 8; ++x) {
                double c = (u == 0 ? std::sqrt(0.5) : 1.0) / 2.0;
                basis[u][x] = int32_t(std::lround(4096.0 * c * std::cos((2 * x + 1) * u * M_PI / 16)));
            }
        int n = 0;
        for (int k = 0; k < 64; ++k)
            if ((kZigZag[k] & 7) < 4 && (kZigZag[k] >> 3) < 4) {
                lowZig[n] = uint8_t(k);
                lowNatural[n] = kZigZag[k];
                ++n;
            }
    }

    // Canonical codes from the counts per length; symbols in order (DC: 0..).
    static void Build(const uint8_t* counts, const uint8_t* symbols, int total, Code* out)
    {
        uint16_t code = 0;
        int index = 0;
        for (int len = 1; len <= 16; ++len) {
            for (int i = 0; i < counts[len - 1] && index < total; ++i, ++index) {
                int symbol = symbols ? symbols[index] : index;
                out[symbol] = {code, uint8_t(len)};
                ++code;
            }
            code <<= 1;
        }
    }
};

const CodeTables& Tables()
{
    static const CodeTables tables;
    return tables;
}

// MSB-first writer into 16-bit big-endian words.
class BitWriter {
public:
    explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
    void Put(uint32_t bits, int count)
    {
        acc_ = (acc_ << count) | (bits & ((1u << count) - 1));
        n_ += count;
        while (n_ >= 16) {
            n_ -= 16;
            uint16_t w = uint16_t(acc_ >> n_);
            out_.push_back(uint8_t(w >> 8));
            out_.push_back(uint8_t(w));
        }
    }
    // 1 bits up to the next whole word.
    void Pad()
    {
        if (n_ > 0) Put(0xFFFF, 16 - n_);
    }

private:
    std::vector<uint8_t>& out_;
    uint64_t acc_ = 0;
    int n_ = 0;
};

// Smallest c >= 1 with -2^c <= v < 2^c (c + 1 amplitude bits); 0 for 0.
int Category(int v)
{
    if (v == 0) return 0;
    int c = 1;
    while (v < -(1 << c) || v >= (1 << c)) ++c;
    return c;
}

void PutValue(BitWriter& w, const Code& code, int value, int category)
{
    w.Put(code.bits, code.length);
    if (category > 0) w.Put(uint32_t(value) & ((1u << (category + 1)) - 1), category + 1);
}

// Forward transform of an 8x8 block of samples (stride `stride`), the 4x4
// lowest frequencies, into natural-order coefficients [v * 8 + u].
void Transform(const int16_t* s, int stride, int32_t* coef)
{
    const CodeTables& t = Tables();
    int32_t rows[8][4];
    for (int y = 0; y < 8; ++y) {
        const int16_t* r = s + y * stride;
        for (int u = 0; u < 4; ++u) {
            int32_t acc = 0;
            for (int x = 0; x < 8; ++x) acc += t.basis[u][x] * r[x];
            rows[y][u] = (acc + 2048) >> 12;
        }
    }
    for (int v = 0; v < 4; ++v)
        for (int u = 0; u < 4; ++u) {
            int32_t acc = 0;
            for (int y = 0; y < 8; ++y) acc += t.basis[v][y] * rows[y][u];
            coef[v * 8 + u] = (acc + 2048) >> 12;
        }
}

int Quantise(int32_t c, int q, int limit)
{
    int v = c >= 0 ? (c + q / 2) / q : -((-c + q / 2) / q);
    // The decoder multiplies in 16 bits: keep value x step within range.
    int maxByProduct = 32767 / q;
    limit = std::min(limit, maxByProduct);
    return std::clamp(v, -limit, limit);
}

void EncodeBlock(BitWriter& w, const int32_t* coef, const uint16_t* steps, int& predictor)
{
    const CodeTables& t = Tables();
    int dc = Quantise(coef[0], steps[0], 1023);
    int diff = dc - predictor;
    predictor = dc;
    int cat = Category(diff);
    PutValue(w, t.dc[cat], diff, cat);
    // `next` is the zig-zag position the decoder stands at: the run of a
    // coefficient is the distance to it.
    int next = 1;
    for (int i = 1; i < 16; ++i) {
        int k = t.lowZig[i];
        int v = Quantise(coef[t.lowNatural[i]], steps[k], 1023);
        if (v == 0) continue;
        int run = k - next;
        while (run > 15) {
            w.Put(t.ac[0xF0].bits, t.ac[0xF0].length);
            run -= 16;
        }
        int c = Category(v);
        PutValue(w, t.ac[(run << 4) | c], v, c);
        next = k + 1;
    }
    w.Put(t.ac[0x00].bits, t.ac[0x00].length);  // end of block
}

}  // namespace

void EncodePlanes(const int16_t* y, const int16_t* u, const int16_t* v, uint8_t quantiser,
                  uint8_t frameCounter, std::vector<uint8_t>& out)
{
    uint16_t lumaSteps[64], chromaSteps[64];
    for (int k = 0; k < 64; ++k) {
        lumaSteps[k] = uint16_t(std::max(1, (quantiser * kLumaQuant[kZigZag[k]] + 32) >> 6));
        chromaSteps[k] = uint16_t(std::max(1, (quantiser * kChromaQuant[kZigZag[k]] + 32) >> 6));
    }
    out.clear();
    out.reserve(64 * 1024);
    out.push_back(2);
    out.push_back(quantiser);
    out.push_back(frameCounter);
    int32_t coef[64];
    for (int r = 0; r < 60; ++r) {
        BitWriter w(out);
        int py = 0, pu = 0, pv = 0;
        for (int unit = 0; unit < 40; ++unit) {
            for (int b = 0; b < 2; ++b) {
                Transform(y + size_t(r) * 8 * 640 + unit * 16 + b * 8, 640, coef);
                EncodeBlock(w, coef, lumaSteps, py);
            }
            Transform(u + size_t(r) * 8 * 320 + unit * 8, 320, coef);
            EncodeBlock(w, coef, chromaSteps, pu);
            Transform(v + size_t(r) * 8 * 320 + unit * 8, 320, coef);
            EncodeBlock(w, coef, chromaSteps, pv);
        }
        w.Pad();
        out.push_back(0xFF);
        out.push_back(uint8_t(0xD0 + (r & 7)));
    }
}

void EncodeCompressedFrame(const uint8_t* bayer, const AsicProcessing& p, uint8_t frameCounter,
                           std::vector<uint8_t>& out, std::vector<uint8_t>* luma)
{
    constexpr int W = 640, H = 480;
    // Black level and defect correction on a copy of the samples.
    static thread_local std::vector<int16_t> s, ys, us, vs;
    s.resize(size_t(W) * H);
    for (int yy = 0; yy < H; ++yy)
        for (int x = 0; x < W; ++x) {
            int c = (yy & 1) ? ((x & 1) ? 0 : 1) : ((x & 1) ? 1 : 2);
            s[size_t(yy) * W + x] = int16_t(std::max(0, bayer[size_t(yy) * W + x] - p.black[c]));
        }
    for (auto [row, col] : p.corrections) {
        if (row < 0 || row >= H || col < 0 || col >= W) continue;
        int l = col >= 2 ? col - 2 : col + 2, rr = col + 2 < W ? col + 2 : col - 2;
        s[size_t(row) * W + col] = int16_t((s[size_t(row) * W + l] + s[size_t(row) * W + rr] + 1) / 2);
    }
    // Colour: every 2x2 window holds one red, two green and one blue sample,
    // so pixel (y, x) takes its colour from the window that starts there.
    ys.resize(size_t(W) * H);
    us.resize(size_t(W / 2) * H);
    vs.resize(size_t(W / 2) * H);
    if (luma) luma->resize(size_t(W) * H);
    int m[9];
    for (int i = 0; i < 9; ++i) m[i] = p.matrix[i];
    for (int yy = 0; yy < H; ++yy) {
        int y0 = yy < H - 1 ? yy : yy - 1;
        // Stream order: bottom row first.
        int outRow = H - 1 - yy;
        int uAcc = 0, vAcc = 0;
        for (int x = 0; x < W; ++x) {
            int x0 = x < W - 1 ? x : x - 1;
            const int16_t* a = &s[size_t(y0) * W + x0];
            const int16_t* b = a + W;
            int rgb[3] = {0, 0, 0};
            int g = 0;
            const int16_t* q[4] = {a, a + 1, b, b + 1};
            int ys0 = y0 & 1, xs0 = x0 & 1;
            for (int k = 0; k < 4; ++k) {
                int yy2 = ys0 ^ (k >> 1), xx2 = xs0 ^ (k & 1);
                int c = yy2 ? (xx2 ? 0 : 1) : (xx2 ? 1 : 2);
                if (c == 1) g += *q[k];
                else rgb[c] = *q[k];
            }
            rgb[1] = g / 2;
            for (int c = 0; c < 3; ++c) rgb[c] = (rgb[c] * p.gain[c]) >> 6;
            int R = std::clamp((m[0] * rgb[0] + m[1] * rgb[1] + m[2] * rgb[2]) >> 5, 0, 255);
            int G = std::clamp((m[3] * rgb[0] + m[4] * rgb[1] + m[5] * rgb[2]) >> 5, 0, 255);
            int B = std::clamp((m[6] * rgb[0] + m[7] * rgb[1] + m[8] * rgb[2]) >> 5, 0, 255);
            int Y = (77 * R + 150 * G + 29 * B) >> 8;
            int U = ((B - Y) * 144) >> 8;
            int V = ((R - Y) * 183) >> 8;
            Y = std::clamp((((Y - 128) * p.lumaGain) >> 6) + 128 + p.lumaOffset, 0, 255);
            U = (U * p.saturation) >> 6;
            V = (V * p.saturation) >> 6;
            if (luma) (*luma)[size_t(yy) * W + x] = uint8_t(Y);
            ys[size_t(outRow) * W + x] = int16_t(Y - 128);
            uAcc += U;
            vAcc += V;
            if (x & 1) {
                us[size_t(outRow) * (W / 2) + x / 2] = int16_t(std::clamp(uAcc / 2, -128, 127));
                vs[size_t(outRow) * (W / 2) + x / 2] = int16_t(std::clamp(vAcc / 2, -128, 127));
                uAcc = vAcc = 0;
            }
        }
    }
    EncodePlanes(ys.data(), us.data(), vs.data(), p.quantiser, frameCounter, out);
}

}  // namespace emulator
