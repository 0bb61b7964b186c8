// The ASIC's compressed picture path, fast form: colour processing a row at a
// time in loops the compiler vectorises, the forward transform in 16-bit
// multiply-adds, quantisation by reciprocal multiplication and a 64-bit bit
// writer. It gives the same bytes as the plain form in
// compressedencoderreference.cpp (tests/emulator/encoder_test.cpp).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <tuple>
#include <vector>

#include "emulator/avx2.h"
#include "emulator/compressedcodes.h"
#include "emulator/compressedencoder.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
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

// The quantised coefficients of a block in zig-zag order (zz[i] for low
// position i) and the set of non-zero AC positions (bit i, i >= 1).
struct QuantisedBlock {
    alignas(32) int32_t zz[16];
    uint32_t nonZero;
};

// `steps` are per low-frequency position i (ascending zig-zag); order[i] is
// that coefficient's natural index in the 4x4 result.
void QuantiseBlockPlain(const int32_t* coef, const Step* steps, const uint8_t* order,
                        QuantisedBlock& q)
{
    q.nonZero = 0;
    for (int i = 0; i < 16; ++i) {
        q.zz[i] = Quantise(coef[order[i]], steps[i]);
        if (i > 0 && q.zz[i] != 0) q.nonZero |= 1u << i;
    }
}

void EmitBlock(BitWriter& w, const QuantisedBlock& q, int& predictor)
{
    const Tables& t = TheTables();
    const int dc = q.zz[0];
    const int diff = dc - predictor;
    predictor = dc;
    if (diff == 0) {
        w.Put(t.dc[0].bits, t.dc[0].length);
    } else {
        const uint32_t c = Category(diff);
        const uint32_t amp = uint32_t(diff) & ((1u << (c + 1)) - 1);
        w.Put(t.dc[c].bits << (c + 1) | amp, t.dc[c].length + c + 1);
    }
    // `next` is the zig-zag position the decoder stands at: the run of a
    // coefficient is the distance to it.
    int next = 1;
    for (uint32_t m = q.nonZero; m != 0; m &= m - 1) {
        const int i = __builtin_ctz(m);
        const int v = q.zz[i];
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

// The steps of one component for the vector quantiser, in the transform's
// natural 4x4 order: half step, ceil(2^21 / q) and the limit. (n * that) >> 21
// is floor(n / q) for n * q < 2^21; n = |c| + q / 2 stays below 1,300 and q
// below 490, and the product below 2^32.
struct VectorSteps {
    alignas(32) int32_t half[16], reciprocal[16], limit[16];
};

#if defined(__x86_64__) || defined(__i386__)
// Two blocks at once, one per 128-bit lane, each exactly as Transform.
__attribute__((target("avx2"))) void TransformPairAvx2(const int16_t* a, const int16_t* b,
                                                       int stride, int32_t* coefA, int32_t* coefB)
{
    const Tables& t = TheTables();
    __m256i basis[4];
    for (int u = 0; u < 4; ++u)
        basis[u] = _mm256_broadcastsi128_si256(
            _mm_load_si128(reinterpret_cast<const __m128i*>(t.basis[u])));
    const __m256i round = _mm256_set1_epi32(2048);
    __m256i rows[8];
    for (int y = 0; y < 8; ++y) {
        const __m256i r = _mm256_inserti128_si256(
            _mm256_castsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + y * stride))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + y * stride)), 1);
        const __m256i m0 = _mm256_madd_epi16(r, basis[0]), m1 = _mm256_madd_epi16(r, basis[1]);
        const __m256i m2 = _mm256_madd_epi16(r, basis[2]), m3 = _mm256_madd_epi16(r, basis[3]);
        const __m256i s01 =
            _mm256_add_epi32(_mm256_unpacklo_epi32(m0, m1), _mm256_unpackhi_epi32(m0, m1));
        const __m256i s23 =
            _mm256_add_epi32(_mm256_unpacklo_epi32(m2, m3), _mm256_unpackhi_epi32(m2, m3));
        const __m256i sum =
            _mm256_add_epi32(_mm256_unpacklo_epi64(s01, s23), _mm256_unpackhi_epi64(s01, s23));
        rows[y] = _mm256_srai_epi32(_mm256_add_epi32(sum, round), 12);
    }
    __m256i pairs[4];
    for (int k = 0; k < 4; ++k) {
        const __m256i packed = _mm256_packs_epi32(rows[2 * k], rows[2 * k + 1]);
        pairs[k] = _mm256_unpacklo_epi16(packed, _mm256_srli_si256(packed, 8));
    }
    for (int v = 0; v < 4; ++v) {
        __m256i acc = round;
        for (int k = 0; k < 4; ++k) {
            const uint32_t lo = uint16_t(t.basis[v][2 * k]);
            const uint32_t hi = uint16_t(t.basis[v][2 * k + 1]);
            acc = _mm256_add_epi32(
                acc, _mm256_madd_epi16(pairs[k], _mm256_set1_epi32(int(lo | hi << 16))));
        }
        acc = _mm256_srai_epi32(acc, 12);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(coefA + v * 4), _mm256_castsi256_si128(acc));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(coefB + v * 4),
                         _mm256_extracti128_si256(acc, 1));
    }
}

__attribute__((target("avx2"))) void QuantiseBlockAvx2(const int32_t* coef, const VectorSteps& s,
                                                       const uint8_t* order, QuantisedBlock& q)
{
    alignas(32) int32_t natural[16];
    for (int h = 0; h < 2; ++h) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coef + 8 * h));
        const __m256i n =
            _mm256_add_epi32(_mm256_abs_epi32(c),
                             _mm256_load_si256(reinterpret_cast<const __m256i*>(s.half + 8 * h)));
        __m256i v = _mm256_srli_epi32(
            _mm256_mullo_epi32(
                n, _mm256_load_si256(reinterpret_cast<const __m256i*>(s.reciprocal + 8 * h))),
            21);
        v = _mm256_min_epi32(v,
                             _mm256_load_si256(reinterpret_cast<const __m256i*>(s.limit + 8 * h)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(natural + 8 * h), _mm256_sign_epi32(v, c));
    }
    for (int i = 0; i < 16; ++i) q.zz[i] = natural[order[i]];
    const __m256i zero = _mm256_setzero_si256();
    const uint32_t low = uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(
        _mm256_cmpeq_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(q.zz)), zero))));
    const uint32_t high = uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(
        _mm256_cmpeq_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(q.zz + 8)), zero))));
    q.nonZero = ~(low | high << 8) & 0xFFFEu;
}

#endif

std::atomic<bool> gVectors{ProcessorHasAvx2()};

// Bytes a row of units can take: per block at most a 21-bit DC symbol, 15 AC
// symbols of 27 bits, one run extension and the end of block (56 bytes),
// then the padding word and the marker.
constexpr size_t kMaxRowBytes = 160 * 56 + 4;
constexpr size_t kMaxFrameBytes = 3 + 60 * kMaxRowBytes;

}  // namespace

bool SetCompressedEncoderVectors(bool enabled)
{
    return gVectors.exchange(enabled && ProcessorHasAvx2());
}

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
    const bool vectors = gVectors.load(std::memory_order_relaxed);
    VectorSteps lumaVector, chromaVector;
    for (int i = 0; i < 16; ++i) {
        const int n = order[i];
        for (auto [table, steps, vs] : {std::tuple{kLumaQuant, lumaSteps, &lumaVector},
                                        std::tuple{kChromaQuant, chromaSteps, &chromaVector}}) {
            const uint32_t step =
                uint32_t(std::max(1, (quantiser * table[kZigZag[t.lowZig[i]]] + 32) >> 6));
            vs->half[n] = int32_t(steps[i].half);
            vs->reciprocal[n] = int32_t(((1u << 21) + step - 1) / step);
            vs->limit[n] = steps[i].limit;
        }
    }

    static thread_local std::vector<uint8_t> buffer;
    buffer.resize(kMaxFrameBytes);
    uint8_t* p = buffer.data();
    *p++ = 2;
    *p++ = quantiser;
    *p++ = frameCounter;
    alignas(32) int32_t coef[4][16];
    QuantisedBlock q[4];
    for (int r = 0; r < 60; ++r) {
        BitWriter w(p);
        int py = 0, pu = 0, pv = 0;
        const int16_t* yRow = y + size_t(r) * 8 * kW;
        const int16_t* uRow = u + size_t(r) * 8 * (kW / 2);
        const int16_t* vRow = v + size_t(r) * 8 * (kW / 2);
        for (int unit = 0; unit < 40; ++unit) {
            const int16_t* left = yRow + unit * 16;
            if (vectors) {
#if defined(__x86_64__) || defined(__i386__)
                TransformPairAvx2(left, left + 8, kW, coef[0], coef[1]);
                TransformPairAvx2(uRow + unit * 8, vRow + unit * 8, kW / 2, coef[2], coef[3]);
                QuantiseBlockAvx2(coef[0], lumaVector, order, q[0]);
                QuantiseBlockAvx2(coef[1], lumaVector, order, q[1]);
                QuantiseBlockAvx2(coef[2], chromaVector, order, q[2]);
                QuantiseBlockAvx2(coef[3], chromaVector, order, q[3]);
#endif
            } else {
                Transform(left, kW, coef[0]);
                Transform(left + 8, kW, coef[1]);
                Transform(uRow + unit * 8, kW / 2, coef[2]);
                Transform(vRow + unit * 8, kW / 2, coef[3]);
                QuantiseBlockPlain(coef[0], lumaSteps, order, q[0]);
                QuantiseBlockPlain(coef[1], lumaSteps, order, q[1]);
                QuantiseBlockPlain(coef[2], chromaSteps, order, q[2]);
                QuantiseBlockPlain(coef[3], chromaSteps, order, q[3]);
            }
            EmitBlock(w, q[0], py);
            EmitBlock(w, q[1], py);
            EmitBlock(w, q[2], pu);
            EmitBlock(w, q[3], pv);
        }
        w.Finish();
        p = w.p;
        *p++ = 0xFF;
        *p++ = uint8_t(0xD0 + (r & 7));
    }
    out.assign(buffer.data(), p);
}

namespace {

// The black-corrected mosaic, one byte a sample (max(0, sample - black) fits),
// rows of kStride bytes: byte 640 of each row repeats byte 638, so that the
// last pixel of a row, whose window starts at column 638, comes out of the
// same formula as every odd pixel; the rest of the row is slack for 16-byte
// loads.
constexpr int kStride = 672;

struct ColourSettings {
    int g0, g1, g2;
    int m[9];
    int lumaGain, lumaOffset, saturation;
};

// One picture row: E and O are the window's even and odd mosaic rows. Pixel
// x takes blue E[x], red O[x | 1] and greens E[x | 1] + O[x] for even x,
// blue E[x + 1] and greens E[x] + O[x + 1] for odd x.
void ColourRowPlain(const uint8_t* E, const uint8_t* O, const ColourSettings& c, int16_t* yo,
                    uint8_t* lo, int16_t* uo, int16_t* vo)
{
    int Us[kW], Vs[kW];
    for (int x = 0; x < kW; ++x) {
        const int even = (x & 1) ? x + 1 : x;
        const int R = O[x | 1], G = E[x | 1] + O[even], B = E[even];
        const int r = (R * c.g0) >> 6, g = ((G >> 1) * c.g1) >> 6, b = (B * c.g2) >> 6;
        const int rr = std::clamp((c.m[0] * r + c.m[1] * g + c.m[2] * b) >> 5, 0, 255);
        const int gg = std::clamp((c.m[3] * r + c.m[4] * g + c.m[5] * b) >> 5, 0, 255);
        const int bb = std::clamp((c.m[6] * r + c.m[7] * g + c.m[8] * b) >> 5, 0, 255);
        const int Y = (77 * rr + 150 * gg + 29 * bb) >> 8;
        const int U = ((bb - Y) * 144) >> 8;
        const int V = ((rr - Y) * 183) >> 8;
        const int Yo = std::clamp((((Y - 128) * c.lumaGain) >> 6) + 128 + c.lumaOffset, 0, 255);
        yo[x] = int16_t(Yo - 128);
        if (lo) lo[x] = uint8_t(Yo);
        Us[x] = (U * c.saturation) >> 6;
        Vs[x] = (V * c.saturation) >> 6;
    }
    for (int x = 0; x < kW / 2; ++x) {
        uo[x] = int16_t(std::clamp((Us[2 * x] + Us[2 * x + 1]) / 2, -128, 127));
        vo[x] = int16_t(std::clamp((Vs[2 * x] + Vs[2 * x + 1]) / 2, -128, 127));
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The same row sixteen pixels at a time in 16-bit lanes. Every intermediate
// fits its lane: gained samples are at most 1016 (unsigned products up to
// 65025), the weighted luma sum at most 65280 (unsigned), (B - Y) x 144 and
// (R - Y) x 183 stay within +-32757 because Y holds part of B and R, and the
// luma and saturation products within +-32640; only the colour matrix needs
// 32-bit sums (multiply-adds of pairs).
__attribute__((target("avx2"))) void ColourRowAvx2(const uint8_t* E, const uint8_t* O,
                                                   const ColourSettings& c, int16_t* yo,
                                                   uint8_t* lo, int16_t* uo, int16_t* vo)
{
    // Per 128-bit lane, pixel i of eight: the byte of the even column of its
    // window (i even: i, odd: i + 1) and of the odd column (i | 1), widened.
    const __m256i evenColumn =
        _mm256_setr_epi8(0, -1, 2, -1, 2, -1, 4, -1, 4, -1, 6, -1, 6, -1, 8, -1, 0, -1, 2, -1, 2,
                         -1, 4, -1, 4, -1, 6, -1, 6, -1, 8, -1);
    const __m256i oddColumn =
        _mm256_setr_epi8(1, -1, 1, -1, 3, -1, 3, -1, 5, -1, 5, -1, 7, -1, 7, -1, 1, -1, 1, -1, 3,
                         -1, 3, -1, 5, -1, 5, -1, 7, -1, 7, -1);
    const __m256i g0 = _mm256_set1_epi16(int16_t(c.g0)), g1 = _mm256_set1_epi16(int16_t(c.g1)),
                  g2 = _mm256_set1_epi16(int16_t(c.g2));
    // Matrix coefficients as (first, second) 16-bit pairs for multiply-adds.
    auto pair = [](int a, int b) {
        return int(uint32_t(uint16_t(a)) | uint32_t(uint16_t(b)) << 16);
    };
    const __m256i mr[3] = {_mm256_set1_epi32(pair(c.m[0], c.m[1])),
                           _mm256_set1_epi32(pair(c.m[3], c.m[4])),
                           _mm256_set1_epi32(pair(c.m[6], c.m[7]))};
    const __m256i mb[3] = {_mm256_set1_epi32(pair(c.m[2], 0)), _mm256_set1_epi32(pair(c.m[5], 0)),
                           _mm256_set1_epi32(pair(c.m[8], 0))};
    const __m256i zero = _mm256_setzero_si256(), top = _mm256_set1_epi16(255);
    const __m256i k77 = _mm256_set1_epi16(77), k150 = _mm256_set1_epi16(150),
                  k29 = _mm256_set1_epi16(29);
    const __m256i k144 = _mm256_set1_epi16(144), k183 = _mm256_set1_epi16(183);
    const __m256i k128 = _mm256_set1_epi16(128), lumaGain = _mm256_set1_epi16(int16_t(c.lumaGain));
    const __m256i lumaAdd = _mm256_set1_epi16(int16_t(128 + c.lumaOffset));
    const __m256i saturation = _mm256_set1_epi16(int16_t(c.saturation));
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i chromaLow = _mm256_set1_epi16(-128), chromaHigh = _mm256_set1_epi16(127);
    for (int x = 0; x < kW; x += 16) {
        const __m256i e = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(E + x))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(E + x + 8)), 1);
        const __m256i o = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(O + x))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(O + x + 8)), 1);
        const __m256i R = _mm256_shuffle_epi8(o, oddColumn);
        const __m256i B = _mm256_shuffle_epi8(e, evenColumn);
        const __m256i G = _mm256_srli_epi16(
            _mm256_add_epi16(_mm256_shuffle_epi8(e, oddColumn), _mm256_shuffle_epi8(o, evenColumn)),
            1);
        const __m256i r = _mm256_srli_epi16(_mm256_mullo_epi16(R, g0), 6);
        const __m256i g = _mm256_srli_epi16(_mm256_mullo_epi16(G, g1), 6);
        const __m256i b = _mm256_srli_epi16(_mm256_mullo_epi16(B, g2), 6);
        const __m256i rgLow = _mm256_unpacklo_epi16(r, g), rgHigh = _mm256_unpackhi_epi16(r, g);
        const __m256i bLow = _mm256_unpacklo_epi16(b, zero), bHigh = _mm256_unpackhi_epi16(b, zero);
        __m256i rgb[3];
        for (int k = 0; k < 3; ++k) {
            const __m256i low = _mm256_srai_epi32(
                _mm256_add_epi32(_mm256_madd_epi16(rgLow, mr[k]), _mm256_madd_epi16(bLow, mb[k])),
                5);
            const __m256i high = _mm256_srai_epi32(
                _mm256_add_epi32(_mm256_madd_epi16(rgHigh, mr[k]), _mm256_madd_epi16(bHigh, mb[k])),
                5);
            rgb[k] = _mm256_min_epi16(_mm256_max_epi16(_mm256_packs_epi32(low, high), zero), top);
        }
        const __m256i Y = _mm256_srli_epi16(
            _mm256_add_epi16(
                _mm256_add_epi16(_mm256_mullo_epi16(rgb[0], k77), _mm256_mullo_epi16(rgb[1], k150)),
                _mm256_mullo_epi16(rgb[2], k29)),
            8);
        const __m256i U =
            _mm256_srai_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(rgb[2], Y), k144), 8);
        const __m256i V =
            _mm256_srai_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(rgb[0], Y), k183), 8);
        const __m256i Yo = _mm256_min_epi16(
            _mm256_max_epi16(
                _mm256_add_epi16(
                    _mm256_srai_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(Y, k128), lumaGain), 6),
                    lumaAdd),
                zero),
            top);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(yo + x), _mm256_sub_epi16(Yo, k128));
        if (lo) {
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(lo + x),
                _mm_packus_epi16(_mm256_castsi256_si128(Yo), _mm256_extracti128_si256(Yo, 1)));
        }
        // Neighbouring pixels summed, halved towards zero, clamped.
        const __m256i Us =
            _mm256_madd_epi16(_mm256_srai_epi16(_mm256_mullo_epi16(U, saturation), 6), ones);
        const __m256i Vs =
            _mm256_madd_epi16(_mm256_srai_epi16(_mm256_mullo_epi16(V, saturation), 6), ones);
        const __m256i Uh = _mm256_srai_epi32(_mm256_add_epi32(Us, _mm256_srli_epi32(Us, 31)), 1);
        const __m256i Vh = _mm256_srai_epi32(_mm256_add_epi32(Vs, _mm256_srli_epi32(Vs, 31)), 1);
        // packs gives U0-3 V0-3 | U4-7 V4-7; the permute puts U first.
        const __m256i uv = _mm256_permute4x64_epi64(
            _mm256_min_epi16(_mm256_max_epi16(_mm256_packs_epi32(Uh, Vh), chromaLow), chromaHigh),
            _MM_SHUFFLE(3, 1, 2, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(uo + x / 2), _mm256_castsi256_si128(uv));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(vo + x / 2), _mm256_extracti128_si256(uv, 1));
    }
}
#else
void ColourRowAvx2(const uint8_t* E, const uint8_t* O, const ColourSettings& c, int16_t* yo,
                   uint8_t* lo, int16_t* uo, int16_t* vo)
{
    ColourRowPlain(E, O, c, yo, lo, uo, vo);
}
#endif

}  // namespace

void EncodeCompressedFrame(const uint8_t* bayer, const AsicProcessing& p, uint8_t frameCounter,
                           std::vector<uint8_t>& out, std::vector<uint8_t>* luma)
{
    static thread_local std::vector<uint8_t> s;
    static thread_local std::vector<int16_t> ys, us, vs;
    s.resize(size_t(kStride) * kH);
    ys.resize(size_t(kW) * kH);
    us.resize(size_t(kW / 2) * kH);
    vs.resize(size_t(kW / 2) * kH);
    if (luma) luma->resize(size_t(kW) * kH);

    // Black level: even rows are B G, odd rows G R.
    for (int yy = 0; yy < kH; ++yy) {
        const uint8_t* in = bayer + size_t(yy) * kW;
        uint8_t* o = &s[size_t(yy) * kStride];
        const int even = (yy & 1) ? p.black[1] : p.black[2];
        const int odd = (yy & 1) ? p.black[0] : p.black[1];
        for (int x = 0; x < kW; x += 2) {
            o[x] = uint8_t(std::max(0, in[x] - even));
            o[x + 1] = uint8_t(std::max(0, in[x + 1] - odd));
        }
    }
    // Defects in order: a later correction may read an earlier one.
    for (auto [row, col] : p.corrections) {
        if (row < 0 || row >= kH || col < 0 || col >= kW) continue;
        const int l = col >= 2 ? col - 2 : col + 2, rr = col + 2 < kW ? col + 2 : col - 2;
        uint8_t* r = &s[size_t(row) * kStride];
        r[col] = uint8_t((r[l] + r[rr] + 1) / 2);
    }
    for (int yy = 0; yy < kH; ++yy) s[size_t(yy) * kStride + kW] = s[size_t(yy) * kStride + kW - 2];

    ColourSettings c{p.gain[0], p.gain[1], p.gain[2], {}, p.lumaGain, p.lumaOffset, p.saturation};
    for (int i = 0; i < 9; ++i) c.m[i] = p.matrix[i];
    const bool avx2 = gVectors.load(std::memory_order_relaxed);
    for (int yy = 0; yy < kH; ++yy) {
        // The window of row yy starts at row min(yy, H - 2).
        const int y0 = yy < kH - 1 ? yy : yy - 1;
        const uint8_t* E = &s[size_t(y0 + (y0 & 1)) * kStride];
        const uint8_t* O = &s[size_t(y0 + 1 - (y0 & 1)) * kStride];
        // Stream order: bottom row first.
        const int outRow = kH - 1 - yy;
        int16_t* yo = &ys[size_t(outRow) * kW];
        uint8_t* lo = luma ? luma->data() + size_t(yy) * kW : nullptr;
        int16_t* uo = &us[size_t(outRow) * (kW / 2)];
        int16_t* vo = &vs[size_t(outRow) * (kW / 2)];
        if (avx2) {
            ColourRowAvx2(E, O, c, yo, lo, uo, vo);
        } else {
            ColourRowPlain(E, O, c, yo, lo, uo, vo);
        }
    }
    EncodePlanes(ys.data(), us.data(), vs.data(), p.quantiser, frameCounter, out);
}

}  // namespace emulator
