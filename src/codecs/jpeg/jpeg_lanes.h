// The JPEG writer's per-block arithmetic, written once for any width of
// float lanes and compiled once per instruction set (jpeg_writer.cpp for
// SSE2, jpeg_avx2.cpp for AVX2, jpeg_avx512.cpp for AVX-512). Every value
// goes through exactly the float operations of stb_image_write's writer, in
// the same order; only several values are computed at once. Nothing here has
// external linkage, so the compilations never meet.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

// The blocks of one coding unit, quantised, in row order, as what coding each
// coefficient takes: its magnitude category, its bits, and a mask of the
// coefficients that are zero; and each block's DC value, which the next block
// of its component is coded against. With full-resolution chroma a unit is
// one 8 x 8 block each of Y, U and V; with chroma halved across it is 16 x 8
// pixels: two Y blocks (left, right), then U and V; with chroma halved both
// ways it is 16 x 16 pixels: four Y blocks (left to right, top to bottom),
// then U and V.
struct jpeg_block {
    int32_t dc[6];
    alignas(32) int32_t category[6][64];
    alignas(32) int32_t bits[6][64];
    uint64_t zero[6];
};

namespace {

// The order in which the coefficients of an 8 x 8 block are written.
constexpr uint8_t zigzag[64] = {0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42,
                                3,  8,  12, 17, 25, 30, 41, 43, 9,  11, 18, 24, 31, 40, 44, 53,
                                10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38, 46, 51, 55, 60,
                                21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63};

// The one-dimensional forward DCT of eight values, as the writer computes it;
// inlined always, as a call would take its values through memory.
template <class V> [[gnu::always_inline]] inline void dct8(V &d0, V &d1, V &d2, V &d3, V &d4, V &d5, V &d6, V &d7)
{
    const V tmp0 = d0 + d7, tmp7 = d0 - d7, tmp1 = d1 + d6, tmp6 = d1 - d6;
    const V tmp2 = d2 + d5, tmp5 = d2 - d5, tmp3 = d3 + d4, tmp4 = d3 - d4;

    // Even part
    V tmp10 = tmp0 + tmp3, tmp11 = tmp1 + tmp2;
    const V tmp13 = tmp0 - tmp3, tmp12 = tmp1 - tmp2;
    d0 = tmp10 + tmp11;
    d4 = tmp10 - tmp11;
    const V z1 = (tmp12 + tmp13) * V(0.707106781f);
    d2 = tmp13 + z1;
    d6 = tmp13 - z1;

    // Odd part
    tmp10 = tmp4 + tmp5;
    tmp11 = tmp5 + tmp6;
    const V tmp12o = tmp6 + tmp7;
    const V z5 = (tmp10 - tmp12o) * V(0.382683433f);
    const V z2 = tmp10 * V(0.541196100f) + z5;
    const V z4 = tmp12o * V(1.306562965f) + z5;
    const V z3 = tmp11 * V(0.707106781f);
    const V z11 = tmp7 + z3, z13 = tmp7 - z3;
    d5 = z13 + z2;
    d3 = z13 - z2;
    d1 = z11 + z4;
    d7 = z11 - z4;
}

// An 8 x 8 block of floats in registers: row k is r[k], 8 / V::width
// vectors of V::width columns each.
template <class V> struct float_rows {
    static constexpr int per_row = 8 / V::width;
    V r[8][per_row];
};

// The writer's two passes over a block given transposed (t[x * 8 + y] is
// row y, column x): rows first, done as the transposed block's columns, then
// the columns, the block ending the right way round; then each value divided
// by its quantiser (as a multiplication by its reciprocal) and rounded half
// away from zero, adding 0.5 with the value's sign: the same integers as the
// writer's branch on the sign. The result, in row order and categorised for
// coding, is block c of the unit.
template <class V> void dct_quantize(const float *t, const float *reciprocals, jpeg_block *out, int c)
{
    constexpr int per_row = float_rows<V>::per_row;
    // Loaded straight into the first pass: a loop that only copied the
    // plane into the block would become a copy through memory, in halves
    // that 256-bit loads then wait on.
    float_rows<V> b;
    for (int j = 0; j < per_row; ++j) {
        V d[8];
        for (int k = 0; k < 8; ++k)
            d[k] = V::load(t + k * 8 + j * V::width);
        dct8(d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
        for (int k = 0; k < 8; ++k)
            b.r[k][j] = d[k];
    }
    V::transpose(b.r);
    for (int j = 0; j < per_row; ++j)
        dct8(b.r[0][j], b.r[1][j], b.r[2][j], b.r[3][j], b.r[4][j], b.r[5][j], b.r[6][j], b.r[7][j]);
    uint64_t zero = 0;
    for (int k = 0; k < 8; ++k)
        for (int j = 0; j < per_row; ++j) {
            const int i = k * 8 + j * V::width;
            const auto q = (b.r[k][j] * V::load(reciprocals + i)).rounded();
            if (i == 0)
                out->dc[c] = V::first(q);
            zero |= uint64_t{V::categorize(q, out->category[c] + i, out->bits[c] + i)} << i;
        }
    out->zero[c] = zero;
}

// A value rounded to the nearest whole number, ties to even, by the float
// additions alone (exact for magnitudes below 2^22), so that every width of
// lanes rounds alike.
template <class V> [[gnu::always_inline]] inline V to_whole(V v) { return v + V(12582912.0f) - V(12582912.0f); }

// Y, U and V of the 8 x 8 pixels whose top-left one is (bx, by), each plane
// transposed (t[x * 8 + y] is row y, column x), alpha ignored; each value a
// whole number, as the format's samples are, when `whole` asks. Past the
// canvas's right and bottom edges the block repeats the last column and row.
template <class V>
void load_planes(const uint8_t *rgba, int32_t width, int32_t height, int64_t bx, int64_t by, bool whole,
                 float planes[3][64])
{
    constexpr int per_row = float_rows<V>::per_row;
    // The pixels as 32-bit lanes, which vector loads and moves carry whole
    // whatever they hold; transposed, row k is column k.
    float_rows<V> px;
    const auto load_row = [&](int64_t row, const uint8_t *from) {
        for (int j = 0; j < per_row; ++j)
            px.r[row][j] = V::load(reinterpret_cast<const float *>(from) + j * V::width);
    };
    if (bx + 8 <= width && by + 8 <= height) {
        // All but the last column and row of blocks: no edge to test per row.
        const uint8_t *corner = rgba + (by * width + bx) * 4;
        for (int64_t row = 0; row < 8; ++row)
            load_row(row, corner + row * width * 4);
    } else {
        for (int64_t row = 0; row < 8; ++row) {
            const int64_t y = by + row < height ? by + row : height - 1;
            alignas(32) uint32_t edge[8];
            const uint8_t *from = rgba + (y * width + bx) * 4;
            if (bx + 8 > width) {
                for (int64_t x = 0; x < 8; ++x)
                    std::memcpy(edge + x, rgba + (y * width + (bx + x < width ? bx + x : width - 1)) * 4, 4);
                from = reinterpret_cast<const uint8_t *>(edge);
            }
            load_row(row, from);
        }
    }
    V::transpose(px.r);
    for (int k = 0; k < 8; ++k)
        for (int j = 0; j < per_row; ++j) {
            V r, g, b;
            V::split_rgb(px.r[k][j], &r, &g, &b);
            const int i = k * 8 + j * V::width;
            const V y = V(0.29900f) * r + V(0.58700f) * g + V(0.11400f) * b - V(128.0f);
            const V u = V(-0.16874f) * r - V(0.33126f) * g + V(0.50000f) * b;
            const V v = V(0.50000f) * r - V(0.41869f) * g - V(0.08131f) * b;
            (whole ? to_whole(y) : y).store(planes[0] + i);
            (whole ? to_whole(u) : u).store(planes[1] + i);
            (whole ? to_whole(v) : v).store(planes[2] + i);
        }
}

// The unit of full-resolution chroma whose top-left pixel is (bx, by).
template <class V>
void transform_block_with(const uint8_t *rgba, int32_t width, int32_t height, int64_t bx, int64_t by,
                          const float *reciprocals_y, const float *reciprocals_uv, bool whole, jpeg_block *out)
{
    alignas(32) float planes[3][64];
    load_planes<V>(rgba, width, height, bx, by, whole, planes);
    for (int c = 0; c < 3; ++c)
        dct_quantize<V>(planes[c], c == 0 ? reciprocals_y : reciprocals_uv, out, c);
}

// The chroma planes of a 16 x 16 unit (its four quarters' planes, each
// transposed) halved both ways. Each value is the mean of four, summed along
// the upper row and then the lower, as the writer sums them; rounded to a
// whole number when `whole` asks, ties (frequent in a mean of whole numbers)
// upwards, which keeps a photo written again nearer its pixels than ties to
// even.
inline void halve_chroma(const float (&planes)[4][3][64], bool whole, float (&halved)[2][64])
{
    for (int c = 0; c < 2; ++c)
        for (int x = 0; x < 8; ++x)
            for (int y = 0; y < 8; ++y) {
                // Pixel (2x, 2y) of the unit lies in quarter q at column x0, row y0.
                const float(*quarter)[64] = planes[(x >> 2) + 2 * (y >> 2)];
                const int x0 = 2 * x & 7, y0 = 2 * y & 7;
                const float *p = quarter[c + 1];
                const float mean =
                    (p[x0 * 8 + y0] + p[(x0 + 1) * 8 + y0] + p[x0 * 8 + y0 + 1] + p[(x0 + 1) * 8 + y0 + 1]) * 0.25f;
                halved[c][x * 8 + y] = whole ? std::floor(mean + 0.5f) : mean;
            }
}

// The 16 x 16 unit of halved chroma whose top-left pixel is (bx, by).
template <class V>
void transform_halved_with(const uint8_t *rgba, int32_t width, int32_t height, int64_t bx, int64_t by,
                           const float *reciprocals_y, const float *reciprocals_uv, bool whole, jpeg_block *out)
{
    alignas(32) float planes[4][3][64], halved[2][64];
    for (int q = 0; q < 4; ++q) {
        load_planes<V>(rgba, width, height, bx + 8 * (q & 1), by + 8 * (q >> 1), whole, planes[q]);
        dct_quantize<V>(planes[q][0], reciprocals_y, out, q);
    }
    halve_chroma(planes, whole, halved);
    dct_quantize<V>(halved[0], reciprocals_uv, out, 4);
    dct_quantize<V>(halved[1], reciprocals_uv, out, 5);
}

// The chroma planes of a 16 x 8 unit (its two halves' planes, each
// transposed) halved across: each value the mean of the two side by side,
// rounded to a whole number, ties upwards, when `whole` asks.
inline void halve_chroma_across(const float (&planes)[2][3][64], bool whole, float (&halved)[2][64])
{
    for (int c = 0; c < 2; ++c)
        for (int x = 0; x < 8; ++x) {
            const float *p = planes[x >> 2][c + 1] + (2 * x & 7) * 8;
            for (int y = 0; y < 8; ++y) {
                const float mean = (p[y] + p[8 + y]) * 0.5f;
                halved[c][x * 8 + y] = whole ? std::floor(mean + 0.5f) : mean;
            }
        }
}

// The 16 x 8 unit of chroma halved across whose top-left pixel is (bx, by).
template <class V>
void transform_across_with(const uint8_t *rgba, int32_t width, int32_t height, int64_t bx, int64_t by,
                           const float *reciprocals_y, const float *reciprocals_uv, bool whole, jpeg_block *out)
{
    alignas(32) float planes[2][3][64], halved[2][64];
    for (int h = 0; h < 2; ++h) {
        load_planes<V>(rgba, width, height, bx + 8 * h, by, whole, planes[h]);
        dct_quantize<V>(planes[h][0], reciprocals_y, out, h);
    }
    halve_chroma_across(planes, whole, halved);
    dct_quantize<V>(halved[0], reciprocals_uv, out, 2);
    dct_quantize<V>(halved[1], reciprocals_uv, out, 3);
}

} // namespace
