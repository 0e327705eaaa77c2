// The JPEG decoder's kernels on 512-bit registers: four SSE2 computations
// side by side (four blocks of the IDCT; 32 pixels of colour). This file
// alone is compiled for AVX-512 (F, VL, DQ and BW), and its functions are
// only called where the CPU has those.
#include "avx512_intrinsics.h"
#include "jpeg_decoder.h"
#include "jpeg_decoder_lanes.h"

namespace {

// Adapts 512-bit instructions to the operation names that the shared IDCT and colour templates
// expect, and wraps those templates for use on memory. Both entry points spread their input over
// the four 128-bit quarters, which the templates never mix, and afterwards gather the results: the
// IDCT by writing each quarter to its own block, the colour conversion by permuting quarters into
// pixel order. Neither keeps state between calls.
struct avx512 {
    using reg = __m512i;
    static reg zero() { return _mm512_setzero_si512(); }
    static reg set16(short v) { return _mm512_set1_epi16(v); }
    static reg set32(int v) { return _mm512_set1_epi32(v); }
    // The mask keeps the sign bits of a negative x out of y's half.
    static reg pair(int x, int y) { return _mm512_set1_epi32(static_cast<int>((static_cast<uint32_t>(y) << 16) | (static_cast<uint32_t>(x) & 0xFFFF))); }
    static reg add16(reg a, reg b) { return _mm512_add_epi16(a, b); }
    static reg sub16(reg a, reg b) { return _mm512_sub_epi16(a, b); }
    static reg add32(reg a, reg b) { return _mm512_add_epi32(a, b); }
    static reg sub32(reg a, reg b) { return _mm512_sub_epi32(a, b); }
    static reg madd(reg a, reg b) { return _mm512_madd_epi16(a, b); }
    static reg mulhi16(reg a, reg b) { return _mm512_mulhi_epi16(a, b); }
    template <int n> static reg srai16(reg a) { return _mm512_srai_epi16(a, n); }
    // The shift has to be logical: ycbcr_to_rgba applies it to y * 256 + 128, which from y = 128
    // up has the top bit set and would turn negative in an arithmetic shift.
    template <int n> static reg srli16(reg a) { return _mm512_srli_epi16(a, n); }
    template <int n> static reg srai32(reg a) { return _mm512_srai_epi32(a, n); }
    static reg packs32(reg a, reg b) { return _mm512_packs_epi32(a, b); }
    static reg packus16(reg a, reg b) { return _mm512_packus_epi16(a, b); }
    static reg unpacklo8(reg a, reg b) { return _mm512_unpacklo_epi8(a, b); }
    static reg unpackhi8(reg a, reg b) { return _mm512_unpackhi_epi8(a, b); }
    static reg unpacklo16(reg a, reg b) { return _mm512_unpacklo_epi16(a, b); }
    static reg unpackhi16(reg a, reg b) { return _mm512_unpackhi_epi16(a, b); }
};

// The lane is a template argument because the instruction takes it as an immediate.
template <int lane> __m128i quarter(__m512i v) { return _mm512_extracti32x4_epi32(v, lane); }

} // namespace

void jpeg_idct_four_avx512(uint8_t *const out[4], const int stride[4], const int16_t *data)
{
    // Row i of block j in the register's quarter j.
    __m512i r[8], p[4];
    // Blocks are 64 coefficients apart, so row 2 of block 3 starts at data + 208.
    const auto row = [&](int j, int i) { return _mm_load_si128(reinterpret_cast<const __m128i *>(data + 64 * j + 8 * i)); };
    for (int i = 0; i < 8; ++i)
        r[i] = _mm512_inserti32x4(
            _mm512_inserti32x4(_mm512_inserti32x4(_mm512_castsi128_si512(row(0, i)), row(1, i), 1), row(2, i), 2),
            row(3, i), 3);
    idct<avx512>(r, p);
    // Each block has its own destination and stride, so the four need not be neighbours or share a
    // plane.
    store_rows(out[0], stride[0], {quarter<0>(p[0]), quarter<0>(p[1]), quarter<0>(p[2]), quarter<0>(p[3])});
    store_rows(out[1], stride[1], {quarter<1>(p[0]), quarter<1>(p[1]), quarter<1>(p[2]), quarter<1>(p[3])});
    store_rows(out[2], stride[2], {quarter<2>(p[0]), quarter<2>(p[1]), quarter<2>(p[2]), quarter<2>(p[3])});
    store_rows(out[3], stride[3], {quarter<3>(p[0]), quarter<3>(p[1]), quarter<3>(p[2]), quarter<3>(p[3])});
}

int jpeg_ycbcr_to_rgba_avx512(uint8_t *out, const uint8_t *y, const uint8_t *cb, const uint8_t *cr, int count)
{
    const __m256i signflip = _mm256_set1_epi8(-0x80);
    // After the template's shift by 4 this 128 is 8, half of the final division by 16, and so
    // rounds: y = 200 gives 51328, then 3208, then 200 when chroma is neutral.
    const __m512i y_low = _mm512_set1_epi16(128);
    // Pixels 0-3 and 4-7 of each quarter's eight, in the order they are stored.
    const __m512i first = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
    // Indices from 8 up choose from o1. This takes quarters 2 and 3 of both registers, pixels
    // 16-31, as the one above takes quarters 0 and 1.
    const __m512i second = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
    int i = 0;
    // A remainder below 32 is left to the caller: a count of 70 returns 64.
    for (; i + 31 < count; i += 32) {
        const __m256i y_bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(y + i));
        const __m256i cb_bytes = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(cb + i)), signflip);
        const __m256i cr_bytes = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(cr + i)), signflip);
        // As stb's byte interleaves make them: y * 256 + 128, (c - 128) * 256.
        const __m512i yw = _mm512_or_si512(_mm512_slli_epi16(_mm512_cvtepu8_epi16(y_bytes), 8), y_low);
        const __m512i cbw = _mm512_slli_epi16(_mm512_cvtepu8_epi16(cb_bytes), 8);
        const __m512i crw = _mm512_slli_epi16(_mm512_cvtepu8_epi16(cr_bytes), 8);
        __m512i o0, o1;
        ycbcr_to_rgba<avx512>(yw, cbw, crw, o0, o1);
        _mm512_storeu_si512(out + 4 * i, _mm512_permutex2var_epi64(o0, first, o1));
        _mm512_storeu_si512(out + 4 * i + 64, _mm512_permutex2var_epi64(o0, second, o1));
    }
    return i;
}
