// The JPEG decoder's kernels on 256-bit registers. This file alone is
// compiled for AVX2, and its functions are only called where the CPU has it.
#include <immintrin.h>

#include "jpeg_decoder.h"
#include "jpeg_decoder_lanes.h"

namespace {

// Adapts 256-bit instructions to the operation names that the shared IDCT and colour templates
// call through their V parameter, and wraps those templates for use on memory. The IDCT and colour
// functions arrange their input so that each 128-bit half is a separate computation, run the
// template, then put the halves back in memory order. The upsampler uses no template and carries
// neighbours across the halves itself. No state outlives a call: the two row functions return the
// index where the caller has to go on, and the upsampler also hands over t1.
struct avx2 {
    using reg = __m256i;
    static reg zero() { return _mm256_setzero_si256(); }
    static reg set16(short v) { return _mm256_set1_epi16(v); }
    static reg set32(int v) { return _mm256_set1_epi32(v); }
    // Puts x in the low and y in the high 16 bits of each lane, matching the order unpacklo16(x,
    // y) gives madd. Without the mask a negative x would overwrite y: pair(-1, 2) is 0x0002FFFF.
    static reg pair(int x, int y) { return _mm256_set1_epi32(static_cast<int>((static_cast<uint32_t>(y) << 16) | (static_cast<uint32_t>(x) & 0xFFFF))); }
    static reg add16(reg a, reg b) { return _mm256_add_epi16(a, b); }
    static reg sub16(reg a, reg b) { return _mm256_sub_epi16(a, b); }
    static reg add32(reg a, reg b) { return _mm256_add_epi32(a, b); }
    static reg sub32(reg a, reg b) { return _mm256_sub_epi32(a, b); }
    static reg madd(reg a, reg b) { return _mm256_madd_epi16(a, b); }
    static reg mulhi16(reg a, reg b) { return _mm256_mulhi_epi16(a, b); }
    template <int n> static reg srai16(reg a) { return _mm256_srai_epi16(a, n); }
    template <int n> static reg srli16(reg a) { return _mm256_srli_epi16(a, n); }
    template <int n> static reg srai32(reg a) { return _mm256_srai_epi32(a, n); }
    static reg packs32(reg a, reg b) { return _mm256_packs_epi32(a, b); }
    static reg packus16(reg a, reg b) { return _mm256_packus_epi16(a, b); }
    static reg unpacklo8(reg a, reg b) { return _mm256_unpacklo_epi8(a, b); }
    static reg unpackhi8(reg a, reg b) { return _mm256_unpackhi_epi8(a, b); }
    static reg unpacklo16(reg a, reg b) { return _mm256_unpacklo_epi16(a, b); }
    static reg unpackhi16(reg a, reg b) { return _mm256_unpackhi_epi16(a, b); }
};

} // namespace

void jpeg_idct_pair_avx2(uint8_t *out0, int stride0, const int16_t *data0, uint8_t *out1, int stride1,
                         const int16_t *data1)
{
    __m256i r[8], p[4];
    // Row i of block 0 goes in the low half and of block 1 in the high half. The loads require
    // 16-byte alignment.
    for (int i = 0; i < 8; ++i)
        r[i] = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(data0 + 8 * i))),
            _mm_load_si128(reinterpret_cast<const __m128i *>(data1 + 8 * i)), 1);
    idct<avx2>(r, p);
    store_rows(out0, stride0, {_mm256_castsi256_si128(p[0]), _mm256_castsi256_si128(p[1]), _mm256_castsi256_si128(p[2]),
                               _mm256_castsi256_si128(p[3])});
    store_rows(out1, stride1, {_mm256_extracti128_si256(p[0], 1), _mm256_extracti128_si256(p[1], 1),
                               _mm256_extracti128_si256(p[2], 1), _mm256_extracti128_si256(p[3], 1)});
}

int jpeg_ycbcr_to_rgba_avx2(uint8_t *out, const uint8_t *y, const uint8_t *cb, const uint8_t *cr, int count)
{
    const __m128i signflip = _mm_set1_epi8(-0x80);
    const __m256i y_low = _mm256_set1_epi16(128);
    int i = 0;
    // Only full groups of 16 are done, so no load passes the end of a plane: a count of 40 returns
    // 32.
    for (; i + 15 < count; i += 16) {
        const __m128i y_bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(y + i));
        const __m128i cb_bytes = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(cb + i)), signflip);
        const __m128i cr_bytes = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(cr + i)), signflip);
        // As stb's byte interleaves make them: y * 256 + 128, (c - 128) * 256.
        const __m256i yw = _mm256_or_si256(_mm256_slli_epi16(_mm256_cvtepu8_epi16(y_bytes), 8), y_low);
        // The flipped byte lands in the top of its lane and so reads as signed: 100 becomes 228,
        // then 0xE400, which is -28 * 256.
        const __m256i cbw = _mm256_slli_epi16(_mm256_cvtepu8_epi16(cb_bytes), 8);
        const __m256i crw = _mm256_slli_epi16(_mm256_cvtepu8_epi16(cr_bytes), 8);
        __m256i o0, o1;
        ycbcr_to_rgba<avx2>(yw, cbw, crw, o0, o1);
        // o0 holds pixels 0-3 and 8-11, o1 holds 4-7 and 12-15, so the low halves are stored
        // first, then the high ones.
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * i), _mm256_permute2x128_si256(o0, o1, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * i + 32), _mm256_permute2x128_si256(o0, o1, 0x31));
    }
    return i;
}

int jpeg_upsample_hv2_avx2(uint8_t *out, const uint8_t *in_near, const uint8_t *in_far, int w, int &t1)
{
    const __m256i bias = _mm256_set1_epi16(8);
    int i = 0;
    // The last lane needs pixel i + 16 as its neighbour, hence the strict bound: a width of 16
    // does nothing, 17 one pass.
    for (; i + 16 < w; i += 16) {
        const __m256i farw = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in_far + i)));
        const __m256i nearw = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in_near + i)));
        // This is 3 * near + far, at most 1020, so the sums below fit 16 bits.
        const __m256i curr = _mm256_add_epi16(_mm256_slli_epi16(nearw, 2), _mm256_sub_epi16(farw, nearw));
        // The row one pixel later and one earlier, across the halves.
        const __m256i prev = _mm256_insert_epi16(
            _mm256_alignr_epi8(curr, _mm256_permute2x128_si256(curr, curr, 0x08), 14), static_cast<short>(t1), 0);
        const __m256i next = _mm256_insert_epi16(_mm256_alignr_epi8(_mm256_permute2x128_si256(curr, curr, 0x81), curr, 2),
                                                 static_cast<short>(3 * in_near[i + 16] + in_far[i + 16]), 15);
        const __m256i curb = _mm256_add_epi16(_mm256_slli_epi16(curr, 2), bias);
        // Gives 3 * curr + prev + 8: for curr 360 and prev 400 that is 1488, and 93 after the
        // shift by 4.
        const __m256i even = _mm256_add_epi16(_mm256_sub_epi16(prev, curr), curb);
        const __m256i odd = _mm256_add_epi16(_mm256_sub_epi16(next, curr), curb);
        const __m256i lo = _mm256_srli_epi16(_mm256_unpacklo_epi16(even, odd), 4);
        const __m256i hi = _mm256_srli_epi16(_mm256_unpackhi_epi16(even, odd), 4);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i * 2), _mm256_packus_epi16(lo, hi));
        // Saved for lane 0 of the next pass, or for the caller's pixel i.
        t1 = 3 * in_near[i + 15] + in_far[i + 15];
    }
    return i;
}
