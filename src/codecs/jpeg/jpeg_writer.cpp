// JPEG writer: baseline, byte for byte what stb_image_write 1.16 writes for
// 4-component pixels at the same quality: stb's quantisation tables scaled
// by it, and chroma halved both ways at quality 90 and below; or, when
// asked, chroma at full resolution, halved across or halved both ways at any
// quality, with colour samples rounded to whole numbers (writers.h says
// why), and the caller's own quantisation tables in place of the quality's.
// The colour
// conversion, DCT and quantisation are the writer's float operations in its
// order, computed four (SSE2) or eight (AVX2) values at a time, or sixteen,
// two blocks side by side (AVX-512); the coefficients are coded with the
// same Huffman tables and bit order, or, when asked, with tables made for the
// image, which change the bytes but not one decoded pixel. Elsewhere than on
// x86-64 stb's own writer does the work.
#include "codecs/writers.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "jpeg_lanes.h"

#if defined(__x86_64__)
#include <emmintrin.h>

void jpeg_transform_block_avx2(const uint8_t *rgba, int32_t width, int32_t height, int64_t bx, int64_t by,
                               const float *reciprocals_y, const float *reciprocals_uv, bool whole, jpeg_block *out);
void jpeg_transform_halved_avx2(const uint8_t *rgba, int32_t width, int32_t height, int64_t bx, int64_t by,
                                const float *reciprocals_y, const float *reciprocals_uv, bool whole, jpeg_block *out);
void jpeg_transform_across_avx2(const uint8_t *rgba, int32_t width, int32_t height, int64_t bx, int64_t by,
                                const float *reciprocals_y, const float *reciprocals_uv, bool whole, jpeg_block *out);
void jpeg_transform_block_avx512(const uint8_t *rgba, int32_t width, int32_t height, int64_t bx, int64_t by,
                                 const float *reciprocals_y, const float *reciprocals_uv, bool whole, jpeg_block *out);
void jpeg_transform_across_avx512(const uint8_t *rgba, int32_t width, int32_t height, int64_t bx, int64_t by,
                                  const float *reciprocals_y, const float *reciprocals_uv, bool whole, jpeg_block *out);
void jpeg_transform_halved_avx512(const uint8_t *rgba, int32_t width, int32_t height, int64_t bx, int64_t by,
                                  const float *reciprocals_y, const float *reciprocals_uv, bool whole, jpeg_block *out);
#else
#include <stb/stb_image_write.h>
#endif

namespace {

const uint8_t luma_quantiser_base[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                         14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                         18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                         49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const uint8_t chroma_quantiser_base[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                           24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                           99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                           99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// A standard table's entry at a quality, 1..100, as the writer scales it.
int scaled_quantiser(uint8_t base, int quality)
{
    const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
    const int v = (base * scale + 50) / 100;
    return v < 1 ? 1 : v > 255 ? 255 : v;
}

#if defined(__x86_64__)

struct f4 {
    static constexpr int width = 4;
    __m128 v;

    f4() = default;
    explicit f4(__m128 x) : v(x) {}
    explicit f4(float x) : v(_mm_set1_ps(x)) {}

    static f4 load(const float *p) { return f4(_mm_loadu_ps(p)); }
    void store(float *p) const { _mm_storeu_ps(p, v); }
    friend f4 operator+(f4 a, f4 b) { return f4(_mm_add_ps(a.v, b.v)); }
    friend f4 operator-(f4 a, f4 b) { return f4(_mm_sub_ps(a.v, b.v)); }
    friend f4 operator*(f4 a, f4 b) { return f4(_mm_mul_ps(a.v, b.v)); }

    __m128i rounded() const
    {
        const __m128 half = _mm_or_ps(_mm_and_ps(v, _mm_set1_ps(-0.0f)), _mm_set1_ps(0.5f));
        return _mm_cvttps_epi32(_mm_add_ps(v, half));
    }
    static int32_t first(__m128i q) { return _mm_cvtsi128_si32(q); }

    // The bytes of each lane's pixel: red, green, blue (alpha is left).
    static void split_rgb(f4 px, f4 *r, f4 *g, f4 *b)
    {
        const __m128i p = _mm_castps_si128(px.v), byte = _mm_set1_epi32(0xFF);
        r->v = _mm_cvtepi32_ps(_mm_and_si128(p, byte));
        g->v = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(p, 8), byte));
        b->v = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(p, 16), byte));
    }

    // Each coefficient's magnitude category and bits, as put_value computes
    // them: the category is the exponent of the magnitude as a float (exact
    // below 2^24), and 2^category is that exponent put back. Answers the mask
    // of zero coefficients.
    static uint32_t categorize(__m128i q, int32_t *category, int32_t *bits)
    {
        const __m128i sign = _mm_srai_epi32(q, 31), magnitude = _mm_sub_epi32(_mm_xor_si128(q, sign), sign);
        const __m128i exponent = _mm_srli_epi32(_mm_castps_si128(_mm_cvtepi32_ps(magnitude)), 23);
        const __m128i cat = _mm_sub_epi32(exponent, _mm_set1_epi32(126));
        const __m128i power =
            _mm_cvttps_epi32(_mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(cat, _mm_set1_epi32(127)), 23)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(category), cat);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(bits),
                         _mm_and_si128(_mm_add_epi32(q, sign), _mm_sub_epi32(power, _mm_set1_epi32(1))));
        return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(q, _mm_setzero_si128()))));
    }

    // Four 4 x 4 transposes, each quarter moved to its mirror.
    static void transpose(f4 (&r)[8][2])
    {
        for (int b = 0; b < 8; b += 4)
            for (int j = 0; j < 2; ++j)
                _MM_TRANSPOSE4_PS(r[b][j].v, r[b + 1][j].v, r[b + 2][j].v, r[b + 3][j].v);
        for (int k = 0; k < 4; ++k)
            std::swap(r[k][1], r[k + 4][0]);
    }
};

void transform_block_sse2(const uint8_t *rgba, int32_t width, int32_t height, int64_t bx, int64_t by,
                          const float *reciprocals_y, const float *reciprocals_uv, bool whole, jpeg_block *out)
{
    transform_block_with<f4>(rgba, width, height, bx, by, reciprocals_y, reciprocals_uv, whole, out);
}

void transform_across_sse2(const uint8_t *rgba, int32_t width, int32_t height, int64_t bx, int64_t by,
                           const float *reciprocals_y, const float *reciprocals_uv, bool whole, jpeg_block *out)
{
    transform_across_with<f4>(rgba, width, height, bx, by, reciprocals_y, reciprocals_uv, whole, out);
}

void transform_halved_sse2(const uint8_t *rgba, int32_t width, int32_t height, int64_t bx, int64_t by,
                           const float *reciprocals_y, const float *reciprocals_uv, bool whole, jpeg_block *out)
{
    transform_halved_with<f4>(rgba, width, height, bx, by, reciprocals_y, reciprocals_uv, whole, out);
}

// ---------------------------------------------------------------------------
// Tables

// The example tables of the JPEG standard: code counts per length 1..16, then
// the values in code order.
const uint8_t dc_luma_counts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const uint8_t dc_chroma_counts[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const uint8_t dc_values[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t ac_luma_counts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const uint8_t ac_luma_values[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14,
    0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09,
    0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a,
    0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65,
    0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88,
    0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9,
    0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea,
    0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const uint8_t ac_chroma_counts[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const uint8_t ac_chroma_values[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22, 0x32,
    0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16,
    0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39,
    0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86,
    0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
    0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8,
    0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9,
    0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// The DCT's scale factors per row and column.
const float aan_scale[8] = {1.0f * 2.828427125f,         1.387039845f * 2.828427125f, 1.306562965f * 2.828427125f,
                            1.175875602f * 2.828427125f, 1.0f * 2.828427125f,         0.785694958f * 2.828427125f,
                            0.541196100f * 2.828427125f, 0.275899379f * 2.828427125f};

// Each symbol's code already shifted past the extra bits that follow it (as
// many as the symbol's low four bits say: a DC symbol is the category
// itself, an AC symbol a run and a category), and its length with them.
struct huffman_code {
    struct entry {
        uint32_t code, length;
    } of[256];
};

// A Huffman table as a DHT segment states it: code counts per length 1..16,
// then the values in code order.
struct dht_table {
    uint8_t counts[16];
    uint8_t values[256];
    int value_count;
};

// Canonical codes: each length's codes follow the previous length's, shifted
// one bit left.
void build_code(huffman_code &h, const uint8_t counts[16], const uint8_t *values)
{
    std::memset(&h, 0, sizeof h);
    uint32_t code = 0;
    for (int length = 1, k = 0; length <= 16; ++length, code <<= 1)
        for (int n = 0; n < counts[length - 1]; ++n, ++k, ++code) {
            const int extra = values[k] & 15;
            h.of[values[k]] = {code << extra, static_cast<uint32_t>(length + extra)};
        }
}

dht_table table_of(const uint8_t counts[16], const uint8_t *values)
{
    dht_table s{};
    std::memcpy(s.counts, counts, 16);
    for (int i = 0; i < 16; ++i)
        s.value_count += counts[i];
    std::memcpy(s.values, values, static_cast<size_t>(s.value_count));
    return s;
}

// The four tables in the order the writer uses them: DC and AC of luma, DC
// and AC of chroma.
struct huffman_set {
    dht_table tables[4];
    huffman_code code[4];

    void build()
    {
        for (int k = 0; k < 4; ++k)
            build_code(code[k], tables[k].counts, tables[k].values);
    }
};

const huffman_set &standard_tables()
{
    static const huffman_set set = [] {
        huffman_set s;
        s.tables[0] = table_of(dc_luma_counts, dc_values);
        s.tables[1] = table_of(ac_luma_counts, ac_luma_values);
        s.tables[2] = table_of(dc_chroma_counts, dc_values);
        s.tables[3] = table_of(ac_chroma_counts, ac_chroma_values);
        s.build();
        return s;
    }();
    return set;
}

// The quantisers of one quality, 1..100, scaled as the writer scales them,
// or the caller's own tables.
struct quantisers {
    uint8_t luma[64], chroma[64]; // in zigzag order, as written
    alignas(32) float luma_reciprocals[64];
    alignas(32) float chroma_reciprocals[64];

    explicit quantisers(int quality)
    {
        for (int i = 0; i < 64; ++i) {
            luma[zigzag[i]] = static_cast<uint8_t>(scaled_quantiser(luma_quantiser_base[i], quality));
            chroma[zigzag[i]] = static_cast<uint8_t>(scaled_quantiser(chroma_quantiser_base[i], quality));
        }
        take_reciprocals();
    }
    explicit quantisers(const jpeg_tables &own)
    {
        std::memcpy(luma, own.luma, 64);
        std::memcpy(chroma, own.chroma, 64);
        take_reciprocals();
    }
    void take_reciprocals()
    {
        for (int row = 0, k = 0; row < 8; ++row)
            for (int col = 0; col < 8; ++col, ++k) {
                luma_reciprocals[k] = 1 / (luma[zigzag[k]] * aan_scale[row] * aan_scale[col]);
                chroma_reciprocals[k] = 1 / (chroma[zigzag[k]] * aan_scale[row] * aan_scale[col]);
            }
    }
};

// Code lengths for symbols of the given frequencies, at most 16 bits, none of
// all ones: the procedure of the JPEG standard's annex K.2, with a reserved
// symbol 256 of frequency one that takes the all-ones code and is dropped.
dht_table optimal_table(const uint32_t frequency[256])
{
    uint64_t freq[257];
    int size[257], next[257];
    for (int i = 0; i < 256; ++i)
        freq[i] = frequency[i];
    freq[256] = 1;
    for (int i = 0; i < 257; ++i)
        size[i] = 0, next[i] = -1;
    // The symbols still in the running, in increasing order.
    int live[257], live_count = 0;
    for (int i = 0; i < 257; ++i)
        if (freq[i])
            live[live_count++] = i;
    for (;;) {
        // The two least frequent, the larger symbol first among equals.
        int v1 = -1, v2 = -1;
        for (int k = 0; k < live_count; ++k)
            if (v1 < 0 || freq[live[k]] <= freq[v1])
                v1 = live[k];
        for (int k = 0; k < live_count; ++k)
            if (live[k] != v1 && (v2 < 0 || freq[live[k]] <= freq[v2]))
                v2 = live[k];
        if (v2 < 0)
            break;
        live_count = static_cast<int>(std::remove(live, live + live_count, v2) - live);
        freq[v1] += freq[v2];
        freq[v2] = 0;
        for (++size[v1]; next[v1] >= 0; ++size[v1])
            v1 = next[v1];
        next[v1] = v2;
        for (++size[v2]; next[v2] >= 0; ++size[v2])
            v2 = next[v2];
    }
    int bits[258] = {};
    for (int i = 0; i < 257; ++i)
        if (size[i])
            ++bits[size[i]];
    // Codes longer than 16 bits: a pair of them becomes one code a bit
    // shorter and a shorter code splits in two.
    for (int i = 257; i > 16; --i)
        while (bits[i] > 0) {
            int j = i - 2;
            while (bits[j] == 0)
                --j;
            bits[i] -= 2;
            ++bits[i - 1];
            bits[j + 1] += 2;
            --bits[j];
        }
    int longest = 16;
    while (bits[longest] == 0)
        --longest;
    --bits[longest]; // the reserved symbol's code
    dht_table s{};
    for (int i = 0; i < 16; ++i)
        s.counts[i] = static_cast<uint8_t>(bits[i + 1]);
    // The values in code order: by their length before the limit, then by value.
    for (int v = 0; v < 256; ++v)
        if (size[v])
            s.values[s.value_count++] = static_cast<uint8_t>(v);
    std::stable_sort(s.values, s.values + s.value_count, [&](uint8_t a, uint8_t b) { return size[a] < size[b]; });
    return s;
}

// ---------------------------------------------------------------------------
// Output

// Bytes gather in a block that goes to the caller's function when nearly full.
struct byte_out {
    write_bytes put;
    void *context;
    uint8_t *buffer;
    size_t used = 0;

    static constexpr size_t capacity = 64 * 1024;
    static constexpr size_t block_room = 4096; // more than six coded blocks can take, stuffing included

    void flush()
    {
        if (used > 0)
            put(context, buffer, used);
        used = 0;
    }
    void bytes(const void *data, size_t n)
    {
        if (n > capacity - used)
            flush();
        std::memcpy(buffer + used, data, n);
        used += n;
    }
    void byte(uint8_t b) { bytes(&b, 1); }
};

// Bits go out most significant first; every 0xFF byte of coded data is
// followed by a 0x00. They gather 64 at a time, so that the test for a full
// word, which no predictor can follow, fails half as often as with 32.
struct bit_writer {
    byte_out &out;
    uint64_t bits = 0; // the low 64 - room bits are waiting
    int room = 64;

    void put(uint32_t code, int n) // n at most 32
    {
        if (n < room) {
            bits = bits << n | code;
            room -= n;
            return;
        }
        // The code's top bits fill the word; the rest start the next.
        const int rest = n - room;
        emit(bits << room | uint64_t{code} >> rest);
        bits = code;
        room = 64 - rest;
    }
    void emit(uint64_t word)
    {
        uint8_t *p = out.buffer + out.used;
        // Without a 0xFF byte (a zero byte in ~word) the eight go out at once.
        if ((((~word) - 0x0101010101010101u) & word & 0x8080808080808080u) == 0) {
            const uint64_t big_endian = __builtin_bswap64(word);
            std::memcpy(p, &big_endian, 8);
            out.used += 8;
            return;
        }
        for (int shift = 56; shift >= 0; shift -= 8) {
            const auto b = static_cast<uint8_t>(word >> shift);
            *p++ = b;
            if (b == 0xFF)
                *p++ = 0;
        }
        out.used = static_cast<size_t>(p - out.buffer);
    }
    // Fills the last byte with one bits; a partial byte after them is dropped.
    void finish()
    {
        put(0x7F, 7);
        for (int count = 64 - room; count >= 8; count -= 8) {
            const auto b = static_cast<uint8_t>(bits >> (count - 8));
            out.byte(b);
            if (b == 0xFF)
                out.byte(0);
        }
    }
};

// For each byte of a 64-bit mask over a block in row order, the same bits
// moved to their zigzag positions.
struct zigzag_masks {
    uint64_t bits[8][256];
    zigzag_masks()
    {
        for (int k = 0; k < 8; ++k)
            for (int b = 0; b < 256; ++b) {
                uint64_t m = 0;
                for (int j = 0; j < 8; ++j)
                    if (b >> j & 1)
                        m |= uint64_t{1} << zigzag[8 * k + j];
                bits[k][b] = m;
            }
    }
};

// The row-order index of each zigzag position.
struct unzigzag_table {
    uint8_t index[64];
    unzigzag_table()
    {
        for (int i = 0; i < 64; ++i)
            index[zigzag[i]] = static_cast<uint8_t>(i);
    }
};

// A DC difference as the format codes it: its category (0 for no difference,
// whose code has no bits) and that many bits, negative values as their
// one's complement.
struct dc_symbol {
    uint32_t category, bits;
};

dc_symbol dc_symbol_of(int32_t diff)
{
    const uint32_t magnitude = static_cast<uint32_t>(diff < 0 ? -diff : diff);
    const auto category = static_cast<uint32_t>(std::bit_width(magnitude));
    return {category, static_cast<uint32_t>(diff < 0 ? diff - 1 : diff) & ((1u << category) - 1)};
}

// Walks block c of a unit (in row order; it is sent in zigzag order) as the
// writer codes it, handing each Huffman symbol with the extra bits after it
// (as many as its low four bits say) to `emit(ac, symbol, bits)`, and
// answers its DC value.
template <class Emit> int32_t walk_block(const jpeg_block &block, int c, int32_t previous_dc, Emit &&emit)
{
    static const zigzag_masks to_zigzag;
    static const unzigzag_table from_zigzag;
    const dc_symbol dc = dc_symbol_of(block.dc[c] - previous_dc);
    emit(false, dc.category, dc.bits);

    const uint64_t nonzero_rows = ~block.zero[c];
    uint64_t nonzero = 0;
    for (int k = 0; k < 8; ++k)
        nonzero |= to_zigzag.bits[k][nonzero_rows >> (8 * k) & 0xFF];
    nonzero &= ~uint64_t{1}; // the DC coefficient is coded above

    int last = 0;
    while (nonzero != 0) {
        const int i = __builtin_ctzll(nonzero);
        nonzero &= nonzero - 1;
        int zeros = i - last - 1;
        for (; zeros >= 16; zeros -= 16)
            emit(true, 0xF0u, 0u);
        const int n = from_zigzag.index[i], cat = block.category[c][n];
        emit(true, static_cast<uint32_t>(zeros) << 4 | static_cast<uint32_t>(cat),
             static_cast<uint32_t>(block.bits[c][n]));
        last = i;
    }
    if (last != 63)
        emit(true, 0x00u, 0u);
    return block.dc[c];
}

int32_t code_block(bit_writer &w, const jpeg_block &block, int c, int32_t previous_dc, const huffman_code &dc,
                   const huffman_code &ac)
{
    return walk_block(block, c, previous_dc, [&](bool is_ac, uint32_t symbol, uint32_t bits) {
        const huffman_code::entry &e = (is_ac ? ac : dc).of[symbol];
        w.put(e.code | bits, static_cast<int>(e.length));
    });
}

void write_headers(byte_out &out, int32_t width, int32_t height, jpeg_sampling sampling, const quantisers &q,
                   const huffman_set &huffman)
{
    static const uint8_t start[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1,
                                    0,    0,    1,    0,    1, 0,    0,   0xFF, 0xDB, 0, 0x84, 0};
    out.bytes(start, sizeof start);
    out.bytes(q.luma, 64);
    out.byte(1);
    out.bytes(q.chroma, 64);
    int dht_length = 2;
    for (const dht_table &s : huffman.tables)
        dht_length += 1 + 16 + s.value_count;
    // Luma's sampling factors, across and down; chroma's are 1 and 1.
    const uint8_t luma_factors = sampling == JPEG_SAMPLING_420 ? 0x22 : sampling == JPEG_SAMPLING_422 ? 0x21 : 0x11;
    const uint8_t frame[] = {0xFF, 0xC0, 0, 0x11, 8, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
                             static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width), 3, 1,
                             luma_factors, 0, 2, 0x11, 1, 3, 0x11, 1, 0xFF, 0xC4,
                             static_cast<uint8_t>(dht_length >> 8), static_cast<uint8_t>(dht_length)};
    out.bytes(frame, sizeof frame);
    static const uint8_t classes[4] = {0x00, 0x10, 0x01, 0x11};
    for (int k = 0; k < 4; ++k) {
        out.byte(classes[k]);
        out.bytes(huffman.tables[k].counts, 16);
        out.bytes(huffman.tables[k].values, static_cast<size_t>(huffman.tables[k].value_count));
    }
    static const uint8_t scan[] = {0xFF, 0xDA, 0, 0xC, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 0x3F, 0};
    out.bytes(scan, sizeof scan);
}

using transform_fn = void (*)(const uint8_t *, int32_t, int32_t, int64_t, int64_t, const float *, const float *, bool,
                              jpeg_block *);

// How a canvas is cut into units and each unit into blocks.
struct unit_plan {
    transform_fn transform;
    int across, down; // pixels per unit
    int blocks;       // blocks per unit
    bool whole;       // colour samples rounded to whole numbers
    int64_t columns, rows;

    // Which table pair (0 luma, 1 chroma) and DC predictor block k uses.
    int component(int k) const { return k < blocks - 2 ? 0 : k - (blocks - 3); }
};

unit_plan plan_units(int32_t width, int32_t height, jpeg_sampling sampling, bool whole, jpeg_path path)
{
    // The kernels of each path: full chroma, halved across, halved both ways.
    static const transform_fn kernels[3][3] = {
        {transform_block_sse2, transform_across_sse2, transform_halved_sse2},
        {jpeg_transform_block_avx2, jpeg_transform_across_avx2, jpeg_transform_halved_avx2},
        {jpeg_transform_block_avx512, jpeg_transform_across_avx512, jpeg_transform_halved_avx512},
    };
    path = jpeg_chosen_path(path);
    const int halving = sampling == JPEG_SAMPLING_420 ? 2 : sampling == JPEG_SAMPLING_422 ? 1 : 0;
    unit_plan p{};
    p.transform = kernels[path == JPEG_PATH_AVX512 ? 2 : path == JPEG_PATH_AVX2 ? 1 : 0][halving];
    p.across = halving > 0 ? 16 : 8;
    p.down = halving > 1 ? 16 : 8;
    p.blocks = halving == 2 ? 6 : halving == 1 ? 4 : 3;
    p.whole = whole;
    p.columns = (width + p.across - 1) / p.across;
    p.rows = (height + p.down - 1) / p.down;
    return p;
}

// Room for `wanted` symbols, keeping those already kept.
bool resize_symbols(jpeg_band_symbols &s, size_t wanted)
{
    if (wanted > SIZE_MAX / sizeof(uint32_t))
        return false;
    auto *grown = static_cast<uint32_t *>(std::realloc(s.kept.get(), wanted * sizeof(uint32_t)));
    if (!grown)
        return false;
    static_cast<void>(s.kept.release());
    s.kept.reset(grown);
    s.capacity = wanted;
    return true;
}

// Tables made for the image: every unit transformed and walked once, each
// symbol counted and kept with the bits after it (16 bits and the symbol's
// table: the bits of a baseline value stay within 11), to be written with the
// new tables after.
struct counted_symbols : jpeg_band_symbols {
    huffman_set huffman;

    // Room first for `first` symbols, then twice as many each time.
    bool grow(size_t first) { return resize(capacity ? capacity * 2 : first); }
    bool resize(size_t wanted) { return resize_symbols(*this, wanted); }
};


// The chroma sampling the settings ask for: by the quality (halved both ways
// at 90 and below, as stb halves it) unless named.
jpeg_sampling sampling_of(const encode_settings &settings)
{
    if (settings.sampling != JPEG_SAMPLING_BY_QUALITY)
        return settings.sampling;
    return settings.quality <= 90 ? JPEG_SAMPLING_420 : JPEG_SAMPLING_444;
}

quantisers quantisers_of(const encode_settings &settings)
{
    return settings.tables ? quantisers(*settings.tables) : quantisers(settings.quality);
}

// A sampling named by the caller is the writer's own way, not stb's: the
// colour samples are whole numbers, as the format's are.
unit_plan plan_of(int32_t width, int32_t height, const encode_settings &settings, jpeg_path path)
{
    return plan_units(width, height, sampling_of(settings), settings.sampling != JPEG_SAMPLING_BY_QUALITY, path);
}

bool count_symbols(const uint8_t *rgba, int32_t width, int32_t height, const unit_plan &p, const quantisers &q,
                   counted_symbols &counted)
{
    uint32_t frequency[4][256] = {};
    int32_t dc[3] = {0, 0, 0};
    jpeg_block block;
    for (int64_t y = 0; y < height; y += p.down)
        for (int64_t x = 0; x < width; x += p.across) {
            p.transform(rgba, width, height, x, y, q.luma_reciprocals, q.chroma_reciprocals, p.whole, &block);
            // A block has at most 64 symbols and 3 runs of 16 zeros.
            if (counted.capacity - counted.count < static_cast<size_t>(p.blocks) * 67 &&
                !counted.grow(static_cast<size_t>(p.columns) * static_cast<size_t>(p.rows) * static_cast<size_t>(p.blocks) * 16 + 1024))
                return false;
            uint32_t *out = counted.kept.get() + counted.count;
            for (int k = 0; k < p.blocks; ++k) {
                const int c = p.component(k), table = c == 0 ? 0 : 2;
                dc[c] = walk_block(block, k, dc[c], [&](bool is_ac, uint32_t symbol, uint32_t bits) {
                    const uint32_t t = static_cast<uint32_t>(table) + is_ac;
                    ++frequency[t][symbol];
                    *out++ = t << 24 | symbol << 16 | bits;
                });
            }
            counted.count = static_cast<size_t>(out - counted.kept.get());
        }
    for (int k = 0; k < 4; ++k)
        counted.huffman.tables[k] = optimal_table(frequency[k]);
    counted.huffman.build();
    return true;
}

// The kept symbols coded with the image's tables.
void write_symbols(bit_writer &w, byte_out &out, const counted_symbols &counted)
{
    const uint32_t *s = counted.kept.get();
    for (size_t i = 0; i < counted.count; ++i) {
        if ((i & 255) == 0 && out.used > byte_out::capacity - byte_out::block_room)
            out.flush();
        const uint32_t v = s[i];
        const huffman_code::entry &e = counted.huffman.code[v >> 24].of[v >> 16 & 255];
        w.put(e.code | (v & 0xFFFF), static_cast<int>(e.length));
    }
}

#else

struct stb_trampoline {
    write_bytes put;
    void *context;
};

void to_caller(void *context, void *data, int size)
{
    auto *t = static_cast<stb_trampoline *>(context);
    t->put(t->context, data, static_cast<size_t>(size));
}

#endif

} // namespace

bool jpeg_has_avx2()
{
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// The kernels need F, VL, DQ and BW. The first cores that had those (server
// cores up to 2019) lower the whole core's clock while they run 512-bit work
// and for a while after; VBMI2 came with the cores that barely do.
bool jpeg_has_avx512()
{
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi2");
#else
    return false;
#endif
}

jpeg_path jpeg_chosen_path(jpeg_path path)
{
    if (path != JPEG_PATH_AUTO)
        return path;
    return jpeg_has_avx512() ? JPEG_PATH_AVX512 : jpeg_has_avx2() ? JPEG_PATH_AVX2 : JPEG_PATH_SSE2;
}

bool jpeg_encode(int32_t width, int32_t height, const uint8_t *rgba, const encode_settings &settings, write_bytes put,
                 void *context, jpeg_path path)
{
#if defined(__x86_64__)
    const jpeg_sampling sampling = sampling_of(settings);
    std::unique_ptr<uint8_t, free_deleter> buffer(static_cast<uint8_t *>(std::malloc(byte_out::capacity)));
    if (!buffer)
        return false;
    const quantisers q = quantisers_of(settings);
    const unit_plan p = plan_of(width, height, settings, path);
    counted_symbols counted;
    if (settings.compact && !count_symbols(rgba, width, height, p, q, counted))
        return false;
    const huffman_set &huffman = settings.compact ? counted.huffman : standard_tables();
    byte_out out{put, context, buffer.get()};
    write_headers(out, width, height, sampling, q, huffman);
    bit_writer w{out};
    if (settings.compact) {
        write_symbols(w, out, counted);
    } else {
        int32_t dc[3] = {0, 0, 0};
        jpeg_block block;
        for (int64_t y = 0; y < height; y += p.down)
            for (int64_t x = 0; x < width; x += p.across) {
                p.transform(rgba, width, height, x, y, q.luma_reciprocals, q.chroma_reciprocals, p.whole, &block);
                if (out.used > byte_out::capacity - byte_out::block_room)
                    out.flush();
                for (int k = 0; k < p.blocks; ++k) {
                    const int c = p.component(k);
                    dc[c] = code_block(w, block, k, dc[c], huffman.code[c == 0 ? 0 : 2], huffman.code[c == 0 ? 1 : 3]);
                }
            }
    }
    w.finish();
    static const uint8_t end[] = {0xFF, 0xD9};
    out.bytes(end, sizeof end);
    out.flush();
    return true;
#else
    // stb's writer has no tables of the image's own and samples chroma by the
    // quality: the file is its bytes.
    static_cast<void>(path);
    stb_trampoline t{put, context};
    return stbi_write_jpg_to_func(to_caller, &t, width, height, 4, rgba, settings.quality) != 0;
#endif
}

int jpeg_estimated_quality(const uint16_t luma[64], const uint16_t *chroma)
{
    int best = 100;
    int64_t nearest = INT64_MAX;
    for (int quality = 100; quality >= 1; --quality) {
        int64_t distance = 0;
        for (int i = 0; i < 64; ++i) {
            distance += std::abs(luma[zigzag[i]] - scaled_quantiser(luma_quantiser_base[i], quality));
            if (chroma)
                distance += std::abs(chroma[zigzag[i]] - scaled_quantiser(chroma_quantiser_base[i], quality));
        }
        if (distance < nearest)
            nearest = distance, best = quality;
    }
    return best;
}

#if defined(__x86_64__)
// With compact tables the rows are first walked for the tables made for the
// image, each symbol kept as jpeg_encode keeps them while they fit
// `keep_limit` bytes, and then written with those tables: from the kept
// symbols, or, when they did not fit, from the rows coming a second time.
struct jpeg_stream {
    c_ptr<uint8_t> buffer;
    quantisers q;
    unit_plan p;
    byte_out out;
    bit_writer w{out};
    int32_t width;
    int32_t height;
    jpeg_sampling sampling;
    int32_t dc[3] = {0, 0, 0};
    bool counting = false;
    bool keeping = false;
    uint32_t frequency[4][256] = {};
    counted_symbols counted;
    const huffman_set *huffman = &standard_tables();

    jpeg_stream(c_ptr<uint8_t> b, const quantisers &tables, const unit_plan &plan, write_bytes put, void *context,
                int32_t image_width, int32_t image_height, jpeg_sampling chroma)
        : buffer(std::move(b)), q(tables), p(plan), out{put, context, buffer.get()}, width(image_width),
          height(image_height), sampling(chroma)
    {
    }
};

// Symbols kept at most (8 million): a small part of a large canvas, and room
// for a photo's (a 1920x1080 JPEG of 730 KB has 1.3 million, a 4000x3000 one
// of 3 MB 5.1 million). The block starts as jpeg_encode's and doubles, so
// that a run of photos reuses the blocks the allocator kept.
constexpr size_t keep_limit = size_t{32} << 20;

// Every block has at least two symbols, its DC difference and the end of
// its run: an image with more blocks than half the symbols kept could never
// be kept, and is written from a second pass from the start.
static size_t fewest_symbols(const unit_plan &p)
{
    return 2 * static_cast<size_t>(p.columns) * static_cast<size_t>(p.rows) * static_cast<size_t>(p.blocks);
}

static size_t first_room(const unit_plan &p) { return fewest_symbols(p) * 8 + 1024; }

jpeg_stream_ptr jpeg_stream_start(int32_t width, int32_t height, const encode_settings &settings, write_bytes put,
                                  void *context, jpeg_path path)
{
    const jpeg_sampling sampling = sampling_of(settings);
    c_ptr<uint8_t> buffer(static_cast<uint8_t *>(std::malloc(byte_out::capacity)));
    if (!buffer)
        return nullptr;
    const quantisers q = quantisers_of(settings);
    jpeg_stream_ptr s(new (std::nothrow) jpeg_stream(std::move(buffer), q, plan_of(width, height, settings, path), put,
                                                     context, width, height, sampling));
    if (!s)
        return nullptr;
    s->counting = settings.compact;
    if (!s->counting)
        write_headers(s->out, width, height, sampling, s->q, *s->huffman);
    else if (fewest_symbols(s->p) <= keep_limit / sizeof(uint32_t))
        s->keeping = s->counted.grow(std::min(first_room(s->p), keep_limit / sizeof(uint32_t)));
    return s;
}

int jpeg_stream_unit(const jpeg_stream &s) { return s.p.down; }

// Counts (and while they fit, keeps) the symbols of one unit's blocks.
static void count_unit(jpeg_stream &s, const jpeg_block &block)
{
    const unit_plan &p = s.p;
    counted_symbols &counted = s.counted;
    if (s.keeping && counted.capacity - counted.count < static_cast<size_t>(p.blocks) * 67 &&
        (counted.capacity >= keep_limit / sizeof(uint32_t) ||
         !counted.resize(std::min(counted.capacity * 2, keep_limit / sizeof(uint32_t))))) {
        counted = {};
        s.keeping = false;
    }
    uint32_t *out = s.keeping ? counted.kept.get() + counted.count : nullptr;
    for (int k = 0; k < p.blocks; ++k) {
        const int c = p.component(k), table = c == 0 ? 0 : 2;
        s.dc[c] = walk_block(block, k, s.dc[c], [&](bool is_ac, uint32_t symbol, uint32_t bits) {
            const uint32_t t = static_cast<uint32_t>(table) + is_ac;
            ++s.frequency[t][symbol];
            if (out)
                *out++ = t << 24 | symbol << 16 | bits;
        });
    }
    if (out)
        counted.count = static_cast<size_t>(out - counted.kept.get());
}

// A band's rows are the image's rows from a unit's top on, and the last band
// ends where the image ends: the units at its foot repeat its last row as
// they repeat the image's.
void jpeg_stream_band(jpeg_stream &s, const uint8_t *rgba, int32_t rows)
{
    const huffman_set &huffman = *s.huffman;
    const unit_plan &p = s.p;
    jpeg_block block;
    for (int64_t y = 0; y < rows; y += p.down)
        for (int64_t x = 0; x < s.width; x += p.across) {
            p.transform(rgba, s.width, rows, x, y, s.q.luma_reciprocals, s.q.chroma_reciprocals, p.whole, &block);
            if (s.counting) {
                count_unit(s, block);
                continue;
            }
            if (s.out.used > byte_out::capacity - byte_out::block_room)
                s.out.flush();
            for (int k = 0; k < p.blocks; ++k) {
                const int c = p.component(k);
                s.dc[c] = code_block(s.w, block, k, s.dc[c], huffman.code[c == 0 ? 0 : 2], huffman.code[c == 0 ? 1 : 3]);
            }
        }
}

// A symbol coded: its code and bits above their length (at most 16 + 11
// bits, and 5 bits of length).
uint32_t coded_symbol(const huffman_code &h, uint32_t symbol, uint32_t bits)
{
    const huffman_code::entry &e = h.of[symbol];
    return (e.code | bits) << 5 | e.length;
}

bool jpeg_stream_writes(const jpeg_stream &s) { return !s.counting; }

// A band's symbols coded with the pass's tables, each block's DC value
// against the block before in the band; the first block of each component
// gets its difference from the band before once that is known.
bool jpeg_stream_symbols(const jpeg_stream &s, const uint8_t *rgba, int32_t rows, jpeg_band_symbols &out)
{
    const huffman_set &huffman = *s.huffman;
    const unit_plan &p = s.p;
    out.count = 0;
    int32_t dc[3] = {0, 0, 0};
    jpeg_block block;
    for (int64_t y = 0; y < rows; y += p.down)
        for (int64_t x = 0; x < s.width; x += p.across) {
            p.transform(rgba, s.width, rows, x, y, s.q.luma_reciprocals, s.q.chroma_reciprocals, p.whole, &block);
            // A block has at most 64 symbols and 3 runs of 16 zeros.
            const size_t band_room = static_cast<size_t>(p.columns) * static_cast<size_t>(p.blocks) * 16 + 1024;
            if (out.capacity - out.count < static_cast<size_t>(p.blocks) * 67 &&
                !resize_symbols(out, out.capacity ? out.capacity * 2 : band_room))
                return false;
            uint32_t *kept = out.kept.get() + out.count;
            for (int k = 0; k < p.blocks; ++k) {
                const int c = p.component(k);
                if (y == 0 && x == 0 && (c != 0 || k == 0)) {
                    out.first_dc_at[c] = static_cast<size_t>(kept - out.kept.get());
                    out.first_dc[c] = block.dc[k];
                }
                const huffman_code &dc_code = huffman.code[c == 0 ? 0 : 2], &ac_code = huffman.code[c == 0 ? 1 : 3];
                dc[c] = walk_block(block, k, dc[c], [&](bool is_ac, uint32_t symbol, uint32_t bits) {
                    *kept++ = coded_symbol(is_ac ? ac_code : dc_code, symbol, bits);
                });
            }
            out.count = static_cast<size_t>(kept - out.kept.get());
        }
    std::copy(dc, dc + 3, out.last_dc);
    return true;
}

void jpeg_stream_put(jpeg_stream &s, jpeg_band_symbols &symbols)
{
    const huffman_set &huffman = *s.huffman;
    uint32_t *kept = symbols.kept.get();
    for (int c = 0; symbols.count > 0 && c < 3; ++c) {
        const dc_symbol dc = dc_symbol_of(symbols.first_dc[c] - s.dc[c]);
        kept[symbols.first_dc_at[c]] = coded_symbol(huffman.code[c == 0 ? 0 : 2], dc.category, dc.bits);
        s.dc[c] = symbols.last_dc[c];
    }
    for (size_t i = 0; i < symbols.count; ++i) {
        if ((i & 255) == 0 && s.out.used > byte_out::capacity - byte_out::block_room)
            s.out.flush();
        s.w.put(kept[i] >> 5, static_cast<int>(kept[i] & 31));
    }
}

static void finish(jpeg_stream &s)
{
    s.w.finish();
    static const uint8_t end[] = {0xFF, 0xD9};
    s.out.bytes(end, sizeof end);
    s.out.flush();
}

bool jpeg_stream_end_pass(jpeg_stream &s)
{
    if (!s.counting) {
        finish(s);
        return false;
    }
    huffman_set &own = s.counted.huffman;
    for (int k = 0; k < 4; ++k)
        own.tables[k] = optimal_table(s.frequency[k]);
    own.build();
    write_headers(s.out, s.width, s.height, s.sampling, s.q, own);
    s.counting = false;
    if (s.keeping) {
        write_symbols(s.w, s.out, s.counted);
        finish(s);
        return false;
    }
    s.huffman = &own;
    s.dc[0] = s.dc[1] = s.dc[2] = 0;
    return true;
}
#else
// stb's writer takes the whole canvas: nothing streams.
struct jpeg_stream {};
jpeg_stream_ptr jpeg_stream_start(int32_t, int32_t, const encode_settings &, write_bytes, void *, jpeg_path) { return nullptr; }
int jpeg_stream_unit(const jpeg_stream &) { return 8; }
bool jpeg_stream_end_pass(jpeg_stream &) { return false; }
void jpeg_stream_band(jpeg_stream &, const uint8_t *, int32_t) {}
bool jpeg_stream_writes(const jpeg_stream &) { return false; }
bool jpeg_stream_symbols(const jpeg_stream &, const uint8_t *, int32_t, jpeg_band_symbols &) { return false; }
void jpeg_stream_put(jpeg_stream &, jpeg_band_symbols &) {}
#endif

void jpeg_stream_deleter::operator()(jpeg_stream *s) const noexcept { delete s; }
