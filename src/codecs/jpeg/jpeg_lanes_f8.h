// Eight float lanes in a 256-bit register, for the JPEG writer's block
// arithmetic (jpeg_lanes.h). Included only by files compiled for AVX2 or
// more, whose functions are only called where the CPU has those.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace {

// Does float arithmetic on eight values at once and turns the results into the integers the
// entropy coder needs. Pixels enter as raw 32-bit lanes and split_rgb makes colour floats of them;
// the operators and transpose serve the passes over a block; rounded gives integers, which
// categorize reduces to category, extra bits and a zero mask. It keeps no state beyond the
// register, and loads and stores need no alignment. The unnamed namespace gives each including
// file its own copy.
struct f8 {
    static constexpr int width = 8;
    __m256 v;

    f8() = default;
    explicit f8(__m256 x) : v(x) {}
    explicit f8(float x) : v(_mm256_set1_ps(x)) {}

    static f8 load(const float *p) { return f8(_mm256_loadu_ps(p)); }
    void store(float *p) const { _mm256_storeu_ps(p, v); }
    friend f8 operator+(f8 a, f8 b) { return f8(_mm256_add_ps(a.v, b.v)); }
    friend f8 operator-(f8 a, f8 b) { return f8(_mm256_sub_ps(a.v, b.v)); }
    friend f8 operator*(f8 a, f8 b) { return f8(_mm256_mul_ps(a.v, b.v)); }

    __m256i rounded() const
    {
        // Half takes the sign of v, so the truncation below rounds ties away from zero: -2.5
        // becomes -3.0, then -3.
        const __m256 half = _mm256_or_ps(_mm256_and_ps(v, _mm256_set1_ps(-0.0f)), _mm256_set1_ps(0.5f));
        return _mm256_cvttps_epi32(_mm256_add_ps(v, half));
    }
    static int32_t first(__m256i q) { return _mm256_cvtsi256_si32(q); }

    // The bytes of each lane's pixel: red, green, blue (alpha is left).
    static void split_rgb(f8 px, f8 *r, f8 *g, f8 *b)
    {
        // The cast keeps the bits as they are; red is the lowest byte.
        const __m256i p = _mm256_castps_si256(px.v), byte = _mm256_set1_epi32(0xFF);
        r->v = _mm256_cvtepi32_ps(_mm256_and_si256(p, byte));
        g->v = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(p, 8), byte));
        b->v = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(p, 16), byte));
    }

    // As the SSE2 lanes compute them, eight at a time.
    static uint32_t categorize(__m256i q, int32_t *category, int32_t *bits)
    {
        const __m256i sign = _mm256_srai_epi32(q, 31);
        const __m256i exponent = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(_mm256_abs_epi32(q))), 23);
        // For q = -5, the magnitude 5.0f has exponent 129, so the category is 3, the mask 7 and
        // the bits -6 & 7 = 2. A zero lane gets category -126, so callers must skip it by the
        // returned mask.
        const __m256i cat = _mm256_sub_epi32(exponent, _mm256_set1_epi32(126));
        const __m256i mask = _mm256_sub_epi32(_mm256_sllv_epi32(_mm256_set1_epi32(1), cat), _mm256_set1_epi32(1));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(category), cat);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(bits), _mm256_and_si256(_mm256_add_epi32(q, sign), mask));
        return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(q, _mm256_setzero_si256()))));
    }

    static void transpose(f8 (&rows)[8][1])
    {
        __m256 r[8], t[8], u[8];
        for (int k = 0; k < 8; ++k)
            r[k] = rows[k][0].v;
        for (int k = 0; k < 8; k += 2) {
            t[k] = _mm256_unpacklo_ps(r[k], r[k + 1]);
            t[k + 1] = _mm256_unpackhi_ps(r[k], r[k + 1]);
        }
        // Unpack and shuffle stay within 128-bit halves: u[k] now holds column k of four rows low
        // and column k + 4 high, which the last loop joins across halves.
        for (int k = 0; k < 8; k += 4) {
            u[k] = _mm256_shuffle_ps(t[k], t[k + 2], _MM_SHUFFLE(1, 0, 1, 0));
            u[k + 1] = _mm256_shuffle_ps(t[k], t[k + 2], _MM_SHUFFLE(3, 2, 3, 2));
            u[k + 2] = _mm256_shuffle_ps(t[k + 1], t[k + 3], _MM_SHUFFLE(1, 0, 1, 0));
            u[k + 3] = _mm256_shuffle_ps(t[k + 1], t[k + 3], _MM_SHUFFLE(3, 2, 3, 2));
        }
        for (int k = 0; k < 4; ++k) {
            rows[k][0].v = _mm256_permute2f128_ps(u[k], u[k + 4], 0x20);
            rows[k + 4][0].v = _mm256_permute2f128_ps(u[k], u[k + 4], 0x31);
        }
    }
};

} // namespace
