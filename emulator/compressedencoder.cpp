// The ASIC's compressed picture path, fast form: colour processing a row at a
// time in loops the compiler vectorises, the forward transform in 16-bit
// multiply-adds, quantisation by reciprocal multiplication and a 64-bit bit
// writer. It gives the same bytes as the plain form in
// compressedencoderreference.cpp (tests/emulator/encoder_test.cpp).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "emulator/compressedcodes.h"
#include "emulator/compressedencoder.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace emulator {
namespace {

constexpr int kW = 640, kH = 480;

// Bits of one symbol with its amplitude bits appended.
struct Code {
    uint32_t bits = 0;
    uint32_t length = 0;
};

struct Tables {
    Code dc[13];
    Code ac[256];
    // C(u)/2 x cos((2x+1)u pi/16) x 4096, rounded; [u][x] for u < 4.
    alignas(16) int16_t basis[4][8];
    // Zig-zag index and natural index of the 16 lowest frequencies, ascending
    // zig-zag order.
    uint8_t lowZig[16];
    uint8_t lowNatural[16];

    Tables()
    {
        Build(kDcCounts, nullptr, 13, dc);
        Build(kAcCounts, kAcSymbols, 162, ac);
        for (int u = 0; u < 4; ++u)
            for (int x = 0; x < 8; ++x) {
                const double c = (u == 0 ? std::sqrt(0.5) : 1.0) / 2.0;
                basis[u][x] =
                    int16_t(std::lround(4096.0 * c * std::cos((2 * x + 1) * u * M_PI / 16)));
            }
        int n = 0;
        for (int k = 0; k < 64; ++k)
            if ((kZigZag[k] & 7) < 4 && (kZigZag[k] >> 3) < 4) {
                lowZig[n] = uint8_t(k);
                lowNatural[n] = kZigZag[k];
                ++n;
            }
    }

    static void Build(const uint8_t* counts, const uint8_t* symbols, int total, Code* out)
    {
        uint32_t code = 0;
        int index = 0;
        for (int len = 1; len <= 16; ++len) {
            for (int i = 0; i < counts[len - 1] && index < total; ++i, ++index) {
                const int symbol = symbols ? symbols[index] : index;
                out[symbol] = {code, uint32_t(len)};
                ++code;
            }
            code <<= 1;
        }
    }
};

const Tables& TheTables()
{
    static const Tables tables;
    return tables;
}

// MSB-first bit writer. The stream's 16-bit big-endian words are the bytes of
// the bit stream in order, so whole 32-bit groups go out as four bytes. At
// most 59 bits are live in the accumulator (31 waiting + 28 of one symbol).
struct BitWriter {
    uint64_t acc = 0;
    int n = 0;
    uint8_t* p;

    explicit BitWriter(uint8_t* out) : p(out) {}
    void Put(uint32_t bits, uint32_t count)
    {
        acc = (acc << count) | bits;
        n += int(count);
        if (n >= 32) {
            n -= 32;
            const uint32_t w = uint32_t(acc >> n);
            p[0] = uint8_t(w >> 24);
            p[1] = uint8_t(w >> 16);
            p[2] = uint8_t(w >> 8);
            p[3] = uint8_t(w);
            p += 4;
        }
    }
    // 1 bits up to the next whole word, then everything out.
    void Finish()
    {
        if (n & 15) Put((1u << (16 - (n & 15))) - 1, uint32_t(16 - (n & 15)));
        while (n >= 8) {
            n -= 8;
            *p++ = uint8_t(acc >> n);
        }
    }
};

// Category c (c + 1 amplitude bits) of a non-zero value: the smallest c >= 1
// with -2^c <= v < 2^c.
inline uint32_t Category(int v)
{
    const uint32_t m = uint32_t(v < 0 ? ~v : v);
    return m < 2 ? 1 : uint32_t(32 - __builtin_clz(m));
}

// Rounded quotient |c| / q with the sign of c, clamped to +-limit, by a
// reciprocal: (n * ceil(2^32 / q)) >> 32 is floor(n / q) for n * q < 2^32,
// which holds for every coefficient of samples in -128..127.
struct Step {
    uint32_t half;
    uint64_t reciprocal;
    int limit;
};

inline int Quantise(int32_t c, const Step& s)
{
    const uint32_t n = uint32_t(c >= 0 ? c : -c) + s.half;
    int v = int((n * s.reciprocal) >> 32);
    v = std::min(v, s.limit);
    return c >= 0 ? v : -v;
}

// The 4x4 lowest frequencies of an 8x8 block (stride `stride`), in natural
// order [v * 4 + u]: rows first, each rounded to 12 fraction bits, then
// columns, exactly as the plain form.
void Transform(const int16_t* s, int stride, int32_t* coef)
{
    const Tables& t = TheTables();
#if defined(__SSE2__)
    const __m128i b0 = _mm_load_si128(reinterpret_cast<const __m128i*>(t.basis[0]));
    const __m128i b1 = _mm_load_si128(reinterpret_cast<const __m128i*>(t.basis[1]));
    const __m128i b2 = _mm_load_si128(reinterpret_cast<const __m128i*>(t.basis[2]));
    const __m128i b3 = _mm_load_si128(reinterpret_cast<const __m128i*>(t.basis[3]));
    const __m128i round = _mm_set1_epi32(2048);
    __m128i rows[8];  // four int32 lanes: u = 0..3
    for (int y = 0; y < 8; ++y) {
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + y * stride));
        const __m128i m0 = _mm_madd_epi16(r, b0), m1 = _mm_madd_epi16(r, b1);
        const __m128i m2 = _mm_madd_epi16(r, b2), m3 = _mm_madd_epi16(r, b3);
        // Horizontal sums of m0..m3 into lanes 0..3.
        const __m128i s01 = _mm_add_epi32(_mm_unpacklo_epi32(m0, m1), _mm_unpackhi_epi32(m0, m1));
        const __m128i s23 = _mm_add_epi32(_mm_unpacklo_epi32(m2, m3), _mm_unpackhi_epi32(m2, m3));
        const __m128i sum =
            _mm_add_epi32(_mm_unpacklo_epi64(s01, s23), _mm_unpackhi_epi64(s01, s23));
        rows[y] = _mm_srai_epi32(_mm_add_epi32(sum, round), 12);
    }
    // Columns: pairs of rows interleaved per lane, [row y, row y+1] x u, times
    // [basis[v][y], basis[v][y+1]]. Row values stay within +-600 here, so the
    // 16-bit packing is exact.
    __m128i pairs[4];
    for (int k = 0; k < 4; ++k) {
        const __m128i packed = _mm_packs_epi32(rows[2 * k], rows[2 * k + 1]);
        pairs[k] = _mm_unpacklo_epi16(packed, _mm_srli_si128(packed, 8));
    }
    for (int v = 0; v < 4; ++v) {
        __m128i acc = round;
        for (int k = 0; k < 4; ++k) {
            const uint32_t lo = uint16_t(t.basis[v][2 * k]);
            const uint32_t hi = uint16_t(t.basis[v][2 * k + 1]);
            acc = _mm_add_epi32(acc, _mm_madd_epi16(pairs[k], _mm_set1_epi32(int(lo | hi << 16))));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(coef + v * 4), _mm_srai_epi32(acc, 12));
    }
#else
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
            coef[v * 4 + u] = (acc + 2048) >> 12;
        }
#endif
}

// `steps` and `order` are per low-frequency position i (ascending zig-zag):
// order[i] is the coefficient's natural index in the 4x4 result.
void EncodeBlock(BitWriter& w, const int32_t* coef, const Step* steps, const uint8_t* order,
                 int& predictor)
{
    const Tables& t = TheTables();
    const int dc = Quantise(coef[0], steps[0]);
    const int diff = dc - predictor;
    predictor = dc;
    if (diff == 0) {
        w.Put(t.dc[0].bits, t.dc[0].length);
    } else {
        const uint32_t c = Category(diff);
        const uint32_t amp = uint32_t(diff) & ((1u << (c + 1)) - 1);
        w.Put(t.dc[c].bits << (c + 1) | amp, t.dc[c].length + c + 1);
    }
    int next = 1;
    for (int i = 1; i < 16; ++i) {
        const int v = Quantise(coef[order[i]], steps[i]);
        if (v == 0) continue;
        const int k = t.lowZig[i];
        int run = k - next;
        while (run > 15) {
            w.Put(t.ac[0xF0].bits, t.ac[0xF0].length);
            run -= 16;
        }
        const uint32_t c = Category(v);
        const Code& code = t.ac[(run << 4) | int(c)];
        const uint32_t amp = uint32_t(v) & ((1u << (c + 1)) - 1);
        w.Put(code.bits << (c + 1) | amp, code.length + c + 1);
        next = k + 1;
    }
    w.Put(t.ac[0x00].bits, t.ac[0x00].length);  // end of block
}

void BuildSteps(const uint8_t* table, uint8_t quantiser, Step* steps)
{
    const Tables& t = TheTables();
    for (int i = 0; i < 16; ++i) {
        const uint32_t q =
            uint32_t(std::max(1, (quantiser * table[kZigZag[t.lowZig[i]]] + 32) >> 6));
        // The decoder multiplies in 16 bits: value x step stays within range.
        steps[i] = {q / 2, ((uint64_t(1) << 32) + q - 1) / q, std::min(1023, int(32767 / q))};
    }
}

// Bytes a row of units can take: per block at most a 21-bit DC symbol, 15 AC
// symbols of 27 bits, one run extension and the end of block (56 bytes),
// then the padding word and the marker.
constexpr size_t kMaxRowBytes = 160 * 56 + 4;
constexpr size_t kMaxFrameBytes = 3 + 60 * kMaxRowBytes;

}  // namespace

void EncodePlanes(const int16_t* y, const int16_t* u, const int16_t* v, uint8_t quantiser,
                  uint8_t frameCounter, std::vector<uint8_t>& out)
{
    const Tables& t = TheTables();
    Step lumaSteps[16], chromaSteps[16];
    BuildSteps(kLumaQuant, quantiser, lumaSteps);
    BuildSteps(kChromaQuant, quantiser, chromaSteps);
    // Natural index of each low position in the 4x4 transform result.
    uint8_t order[16];
    for (int i = 0; i < 16; ++i)
        order[i] = uint8_t((t.lowNatural[i] >> 3) * 4 + (t.lowNatural[i] & 7));

    static thread_local std::vector<uint8_t> buffer;
    buffer.resize(kMaxFrameBytes);
    uint8_t* p = buffer.data();
    *p++ = 2;
    *p++ = quantiser;
    *p++ = frameCounter;
    alignas(16) int32_t coef[16];
    for (int r = 0; r < 60; ++r) {
        BitWriter w(p);
        int py = 0, pu = 0, pv = 0;
        const int16_t* yRow = y + size_t(r) * 8 * kW;
        const int16_t* uRow = u + size_t(r) * 8 * (kW / 2);
        const int16_t* vRow = v + size_t(r) * 8 * (kW / 2);
        for (int unit = 0; unit < 40; ++unit) {
            Transform(yRow + unit * 16, kW, coef);
            EncodeBlock(w, coef, lumaSteps, order, py);
            Transform(yRow + unit * 16 + 8, kW, coef);
            EncodeBlock(w, coef, lumaSteps, order, py);
            Transform(uRow + unit * 8, kW / 2, coef);
            EncodeBlock(w, coef, chromaSteps, order, pu);
            Transform(vRow + unit * 8, kW / 2, coef);
            EncodeBlock(w, coef, chromaSteps, order, pv);
        }
        w.Finish();
        p = w.p;
        *p++ = 0xFF;
        *p++ = uint8_t(0xD0 + (r & 7));
    }
    out.assign(buffer.data(), p);
}

void EncodeCompressedFrame(const uint8_t* bayer, const AsicProcessing& p, uint8_t frameCounter,
                           std::vector<uint8_t>& out, std::vector<uint8_t>* luma)
{
    static thread_local std::vector<int16_t> s, ys, us, vs;
    s.resize(size_t(kW) * kH);
    ys.resize(size_t(kW) * kH);
    us.resize(size_t(kW / 2) * kH);
    vs.resize(size_t(kW / 2) * kH);
    if (luma) luma->resize(size_t(kW) * kH);

    // Black level: even rows are B G, odd rows G R.
    for (int yy = 0; yy < kH; ++yy) {
        const uint8_t* in = bayer + size_t(yy) * kW;
        int16_t* o = &s[size_t(yy) * kW];
        const int even = (yy & 1) ? p.black[1] : p.black[2];
        const int odd = (yy & 1) ? p.black[0] : p.black[1];
        for (int x = 0; x < kW; x += 2) {
            o[x] = int16_t(std::max(0, in[x] - even));
            o[x + 1] = int16_t(std::max(0, in[x + 1] - odd));
        }
    }
    // Defects in order: a later correction may read an earlier one.
    for (auto [row, col] : p.corrections) {
        if (row < 0 || row >= kH || col < 0 || col >= kW) continue;
        const int l = col >= 2 ? col - 2 : col + 2, rr = col + 2 < kW ? col + 2 : col - 2;
        s[size_t(row) * kW + col] =
            int16_t((s[size_t(row) * kW + l] + s[size_t(row) * kW + rr] + 1) / 2);
    }

    const int g0 = p.gain[0], g1 = p.gain[1], g2 = p.gain[2];
    const int m0 = p.matrix[0], m1 = p.matrix[1], m2 = p.matrix[2], m3 = p.matrix[3],
              m4 = p.matrix[4], m5 = p.matrix[5], m6 = p.matrix[6], m7 = p.matrix[7],
              m8 = p.matrix[8];
    const int lumaGain = p.lumaGain, lumaOffset = p.lumaOffset, saturation = p.saturation;
    alignas(32) int32_t R[kW], G[kW], B[kW], Ys[kW], Us[kW], Vs[kW];
    for (int yy = 0; yy < kH; ++yy) {
        // Pixel (yy, x) takes its colour from the 2x2 window that starts at
        // (min(yy, H-2), min(x, W-2)): one blue (even row, even column), one
        // red (odd, odd) and two greens.
        const int y0 = yy < kH - 1 ? yy : yy - 1;
        const int16_t* E = &s[size_t(y0 & ~1) * kW];
        const int16_t* O = E + kW;
        if (y0 & 1) {
            // Window rows y0 (odd) and y0 + 1 (even).
            O = &s[size_t(y0) * kW];
            E = O + kW;
        }
        for (int x = 0; x < kW - 2; x += 2) {
            R[x] = O[x + 1];
            R[x + 1] = O[x + 1];
            B[x] = E[x];
            B[x + 1] = E[x + 2];
            G[x] = E[x + 1] + O[x];
            G[x + 1] = E[x + 1] + O[x + 2];
        }
        R[kW - 2] = R[kW - 1] = O[kW - 1];
        B[kW - 2] = B[kW - 1] = E[kW - 2];
        G[kW - 2] = G[kW - 1] = E[kW - 1] + O[kW - 2];
        for (int x = 0; x < kW; ++x) {
            const int r = (R[x] * g0) >> 6, g = ((G[x] >> 1) * g1) >> 6, b = (B[x] * g2) >> 6;
            const int rr = std::clamp((m0 * r + m1 * g + m2 * b) >> 5, 0, 255);
            const int gg = std::clamp((m3 * r + m4 * g + m5 * b) >> 5, 0, 255);
            const int bb = std::clamp((m6 * r + m7 * g + m8 * b) >> 5, 0, 255);
            const int Y = (77 * rr + 150 * gg + 29 * bb) >> 8;
            const int U = ((bb - Y) * 144) >> 8;
            const int V = ((rr - Y) * 183) >> 8;
            Ys[x] = std::clamp((((Y - 128) * lumaGain) >> 6) + 128 + lumaOffset, 0, 255);
            Us[x] = (U * saturation) >> 6;
            Vs[x] = (V * saturation) >> 6;
        }
        // Stream order: bottom row first.
        const int outRow = kH - 1 - yy;
        int16_t* yo = &ys[size_t(outRow) * kW];
        for (int x = 0; x < kW; ++x) yo[x] = int16_t(Ys[x] - 128);
        if (luma) {
            uint8_t* lo = luma->data() + size_t(yy) * kW;
            for (int x = 0; x < kW; ++x) lo[x] = uint8_t(Ys[x]);
        }
        int16_t* uo = &us[size_t(outRow) * (kW / 2)];
        int16_t* vo = &vs[size_t(outRow) * (kW / 2)];
        for (int x = 0; x < kW / 2; ++x) {
            uo[x] = int16_t(std::clamp((Us[2 * x] + Us[2 * x + 1]) / 2, -128, 127));
            vo[x] = int16_t(std::clamp((Vs[2 * x] + Vs[2 * x + 1]) / 2, -128, 127));
        }
    }
    EncodePlanes(ys.data(), us.data(), vs.data(), p.quantiser, frameCounter, out);
}

}  // namespace emulator
