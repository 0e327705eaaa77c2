// The JPEG writer's block arithmetic on two blocks at once: sixteen float
// lanes, the first block in lanes 0-7 and the second in lanes 8-15, each
// lane through the same float operations as one of eight. This file alone is
// compiled for AVX-512 (F, VL, DQ and BW; no FMA: contraction is off
// everywhere), and its functions are only called where the CPU has those.
#include "avx512_intrinsics.h"
#include "jpeg_lanes.h"
#include "jpeg_lanes_f8.h"

namespace {

struct f16 {
    __m512 v;

    f16() = default;
    explicit f16(__m512 x) : v(x) {}
    explicit f16(float x) : v(_mm512_set1_ps(x)) {}

    // Eight values of each block.
    static f16 load(const float *a, const float *b)
    {
        return f16(_mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(a)), _mm256_loadu_ps(b), 1));
    }
    friend f16 operator+(f16 a, f16 b) { return f16(_mm512_add_ps(a.v, b.v)); }
    friend f16 operator-(f16 a, f16 b) { return f16(_mm512_sub_ps(a.v, b.v)); }
    friend f16 operator*(f16 a, f16 b) { return f16(_mm512_mul_ps(a.v, b.v)); }
};

// Both blocks' 8 x 8 transposes, as f8::transpose does each: the same
// in-lane steps, then each half's 128-bit quarters paired across rows.
void transpose(f16 (&r)[8])
{
    __m512 t[8], u[8];
    for (int k = 0; k < 8; k += 2) {
        t[k] = _mm512_unpacklo_ps(r[k].v, r[k + 1].v);
        t[k + 1] = _mm512_unpackhi_ps(r[k].v, r[k + 1].v);
    }
    for (int k = 0; k < 8; k += 4) {
        u[k] = _mm512_shuffle_ps(t[k], t[k + 2], _MM_SHUFFLE(1, 0, 1, 0));
        u[k + 1] = _mm512_shuffle_ps(t[k], t[k + 2], _MM_SHUFFLE(3, 2, 3, 2));
        u[k + 2] = _mm512_shuffle_ps(t[k + 1], t[k + 3], _MM_SHUFFLE(1, 0, 1, 0));
        u[k + 3] = _mm512_shuffle_ps(t[k + 1], t[k + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    // Lanes of the first operand are 0-15, of the second 16-31.
    const __m512i low = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
    const __m512i high = _mm512_setr_epi32(4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
    for (int k = 0; k < 4; ++k) {
        r[k].v = _mm512_permutex2var_ps(u[k], low, u[k + 4]);
        r[k + 4].v = _mm512_permutex2var_ps(u[k], high, u[k + 4]);
    }
}

// load_planes sixteen lanes at a time: two rows of pixels a register, and
// two columns of each plane (16 floats in a row, as a transposed plane holds
// them) out of a register.
void load_planes_wide(const uint8_t *rgba, int32_t width, int32_t height, int64_t bx, int64_t by, bool whole,
                      float planes[3][64])
{
    // Rows 2i and 2i + 1 in px[i]: pixel (r, c) in lane (r & 1) * 8 + c.
    __m512i px[4];
    if (bx + 8 <= width && by + 8 <= height) {
        const uint8_t *corner = rgba + (by * width + bx) * 4;
        const auto row = [&](int64_t r) {
            return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(corner + r * width * 4));
        };
        for (int i = 0; i < 4; ++i)
            px[i] = _mm512_inserti64x4(_mm512_castsi256_si512(row(2 * i)), row(2 * i + 1), 1);
        // The rows of the unit eight on, which the hardware's prefetcher,
        // following eight rows at once, fetches too late.
        if (bx + 72 <= width)
            for (int64_t r = 0; r < 8; ++r)
                _mm_prefetch(reinterpret_cast<const char *>(corner + r * width * 4 + 256), _MM_HINT_T0);
    } else {
        // Past the right and bottom edges the block repeats the last column and row.
        alignas(64) uint32_t edge[8][8];
        for (int64_t r = 0; r < 8; ++r) {
            const int64_t y = by + r < height ? by + r : height - 1;
            for (int64_t x = 0; x < 8; ++x)
                std::memcpy(&edge[r][x], rgba + (y * width + (bx + x < width ? bx + x : width - 1)) * 4, 4);
        }
        for (int i = 0; i < 4; ++i)
            px[i] = _mm512_load_si512(edge[2 * i]);
    }
    // Rows 0-3 and 4-7 of columns 0-3 and 4-7, each in lanes c * 4 + r ...
    const __m512i quarter_low = _mm512_setr_epi32(0, 8, 16, 24, 1, 9, 17, 25, 2, 10, 18, 26, 3, 11, 19, 27);
    const __m512i quarter_high = _mm512_setr_epi32(4, 12, 20, 28, 5, 13, 21, 29, 6, 14, 22, 30, 7, 15, 23, 31);
    const __m512i top_low = _mm512_permutex2var_epi32(px[0], quarter_low, px[1]);
    const __m512i top_high = _mm512_permutex2var_epi32(px[0], quarter_high, px[1]);
    const __m512i bottom_low = _mm512_permutex2var_epi32(px[2], quarter_low, px[3]);
    const __m512i bottom_high = _mm512_permutex2var_epi32(px[2], quarter_high, px[3]);
    // ... then two columns, rows 0-7, in lanes (c & 1) * 8 + r.
    const __m512i columns_even = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
    const __m512i columns_odd = _mm512_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
    const __m512i columns[4] = {_mm512_permutex2var_epi32(top_low, columns_even, bottom_low),
                                _mm512_permutex2var_epi32(top_low, columns_odd, bottom_low),
                                _mm512_permutex2var_epi32(top_high, columns_even, bottom_high),
                                _mm512_permutex2var_epi32(top_high, columns_odd, bottom_high)};
    const __m512i byte = _mm512_set1_epi32(0xFF);
    for (int j = 0; j < 4; ++j) {
        const f16 r(_mm512_cvtepi32_ps(_mm512_and_si512(columns[j], byte)));
        const f16 g(_mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(columns[j], 8), byte)));
        const f16 b(_mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(columns[j], 16), byte)));
        const f16 y = f16(0.29900f) * r + f16(0.58700f) * g + f16(0.11400f) * b - f16(128.0f);
        const f16 u = f16(-0.16874f) * r - f16(0.33126f) * g + f16(0.50000f) * b;
        const f16 v = f16(0.50000f) * r - f16(0.41869f) * g - f16(0.08131f) * b;
        _mm512_storeu_ps(planes[0] + 16 * j, (whole ? to_whole(y) : y).v);
        _mm512_storeu_ps(planes[1] + 16 * j, (whole ? to_whole(u) : u).v);
        _mm512_storeu_ps(planes[2] + 16 * j, (whole ? to_whole(v) : v).v);
    }
}

// dct_quantize for blocks a and b of the unit, from their transposed planes
// and with their quantisers' reciprocals.
void dct_quantize_pair(const float *ta, const float *tb, const float *ra, const float *rb, jpeg_block *out, int a,
                       int b)
{
    f16 d[8];
    for (int k = 0; k < 8; ++k)
        d[k] = f16::load(ta + k * 8, tb + k * 8);
    dct8(d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
    transpose(d);
    dct8(d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
    uint64_t zero_a = 0, zero_b = 0;
    for (int k = 0; k < 8; ++k) {
        const __m512 v = _mm512_mul_ps(d[k].v, f16::load(ra + k * 8, rb + k * 8).v);
        const __m512 half = _mm512_or_ps(_mm512_and_ps(v, _mm512_set1_ps(-0.0f)), _mm512_set1_ps(0.5f));
        const __m512i q = _mm512_cvttps_epi32(_mm512_add_ps(v, half));
        if (k == 0) {
            out->dc[a] = _mm_cvtsi128_si32(_mm512_castsi512_si128(q));
            out->dc[b] = _mm_cvtsi128_si32(_mm512_extracti32x4_epi32(q, 2));
        }
        // As f8::categorize.
        const __m512i sign = _mm512_srai_epi32(q, 31);
        const __m512i exponent = _mm512_srli_epi32(_mm512_castps_si512(_mm512_cvtepi32_ps(_mm512_abs_epi32(q))), 23);
        const __m512i cat = _mm512_sub_epi32(exponent, _mm512_set1_epi32(126));
        const __m512i mask = _mm512_sub_epi32(_mm512_sllv_epi32(_mm512_set1_epi32(1), cat), _mm512_set1_epi32(1));
        const __m512i bits = _mm512_and_si512(_mm512_add_epi32(q, sign), mask);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out->category[a] + k * 8), _mm512_castsi512_si256(cat));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out->category[b] + k * 8), _mm512_extracti32x8_epi32(cat, 1));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out->bits[a] + k * 8), _mm512_castsi512_si256(bits));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out->bits[b] + k * 8), _mm512_extracti32x8_epi32(bits, 1));
        const uint32_t zeros = _mm512_cmpeq_epi32_mask(q, _mm512_setzero_si512());
        zero_a |= uint64_t{zeros & 0xFF} << (8 * k);
        zero_b |= uint64_t{zeros >> 8} << (8 * k);
    }
    out->zero[a] = zero_a;
    out->zero[b] = zero_b;
}

} // namespace

void jpeg_transform_block_avx512(const uint8_t *rgba, int32_t width, int32_t height, int64_t bx, int64_t by,
                                 const float *reciprocals_y, const float *reciprocals_uv, bool whole, jpeg_block *out)
{
    alignas(32) float planes[3][64];
    load_planes_wide(rgba, width, height, bx, by, whole, planes);
    dct_quantize_pair(planes[0], planes[1], reciprocals_y, reciprocals_uv, out, 0, 1);
    dct_quantize<f8>(planes[2], reciprocals_uv, out, 2);
}

void jpeg_transform_halved_avx512(const uint8_t *rgba, int32_t width, int32_t height, int64_t bx, int64_t by,
                                  const float *reciprocals_y, const float *reciprocals_uv, bool whole, jpeg_block *out)
{
    alignas(32) float planes[4][3][64], halved[2][64];
    for (int q = 0; q < 4; ++q)
        load_planes_wide(rgba, width, height, bx + 8 * (q & 1), by + 8 * (q >> 1), whole, planes[q]);
    dct_quantize_pair(planes[0][0], planes[1][0], reciprocals_y, reciprocals_y, out, 0, 1);
    dct_quantize_pair(planes[2][0], planes[3][0], reciprocals_y, reciprocals_y, out, 2, 3);
    halve_chroma(planes, whole, halved);
    dct_quantize_pair(halved[0], halved[1], reciprocals_uv, reciprocals_uv, out, 4, 5);
}

void jpeg_transform_across_avx512(const uint8_t *rgba, int32_t width, int32_t height, int64_t bx, int64_t by,
                                  const float *reciprocals_y, const float *reciprocals_uv, bool whole, jpeg_block *out)
{
    alignas(32) float planes[2][3][64], halved[2][64];
    for (int h = 0; h < 2; ++h)
        load_planes_wide(rgba, width, height, bx + 8 * h, by, whole, planes[h]);
    dct_quantize_pair(planes[0][0], planes[1][0], reciprocals_y, reciprocals_y, out, 0, 1);
    halve_chroma_across(planes, whole, halved);
    dct_quantize_pair(halved[0], halved[1], reciprocals_uv, reciprocals_uv, out, 2, 3);
}
