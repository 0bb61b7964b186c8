// The plain form of the ASIC's compressed picture path: colour processing,
// defect correction and the block encoder, one pixel and one coefficient at a
// time. It defines the stream; the fast form in compressedencoder.cpp must
// give the same bytes (tests/emulator/encoder_test.cpp compares them).
#include "emulator/compressedcodes.h"
#include "emulator/compressedencoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace emulator {
namespace {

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
                basis[u][x] =
                    int32_t(std::lround(4096.0 * c * std::cos((2 * x + 1) * u * M_PI / 16)));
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

void EncodePlanesReference(const int16_t* y, const int16_t* u, const int16_t* v, uint8_t quantiser,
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

void EncodeCompressedFrameReference(const uint8_t* bayer, const AsicProcessing& p,
                                    uint8_t frameCounter, std::vector<uint8_t>& out,
                                    std::vector<uint8_t>* luma)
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
        s[size_t(row) * W + col] =
            int16_t((s[size_t(row) * W + l] + s[size_t(row) * W + rr] + 1) / 2);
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
                if (c == 1)
                    g += *q[k];
                else
                    rgb[c] = *q[k];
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
    EncodePlanesReference(ys.data(), us.data(), vs.data(), p.quantiser, frameCounter, out);
}

}  // namespace emulator
