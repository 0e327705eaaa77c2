// The JPEG decoder's integer kernels, written once for 128-bit, 256-bit and
// 512-bit registers and compiled once per instruction set (jpeg_decoder.cpp
// for SSE2, jpeg_decoder_avx2.cpp for AVX2, jpeg_decoder_avx512.cpp for
// AVX-512). They are stb_image's SSE2 kernels, operation for operation: every
// wider instruction used works within each 128-bit part, so a wider register
// is two or four SSE2 computations side by side (blocks of the IDCT; eight
// pixels of colour each).
// Nothing here has external linkage, so the compilations never meet.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace {

// stb's fixed-point constants: (int)(x * 4096 + 0.5), x a float.
constexpr int f2f(float x) { return static_cast<int>(static_cast<double>(x) * 4096 + 0.5); }

template <class V> struct wide {
    typename V::reg l, h;
    friend wide operator+(wide a, wide b) { return {V::add32(a.l, b.l), V::add32(a.h, b.h)}; }
    friend wide operator-(wide a, wide b) { return {V::sub32(a.l, b.l), V::sub32(a.h, b.h)}; }
};

template <class V> void rotate(wide<V> &out0, wide<V> &out1, typename V::reg x, typename V::reg y, typename V::reg c0,
                               typename V::reg c1)
{
    const auto lo = V::unpacklo16(x, y), hi = V::unpackhi16(x, y);
    out0 = {V::madd(lo, c0), V::madd(hi, c0)};
    out1 = {V::madd(lo, c1), V::madd(hi, c1)};
}

// in << 12, in 32 bits
template <class V> wide<V> widen(typename V::reg in)
{
    return {V::template srai32<4>(V::unpacklo16(V::zero(), in)), V::template srai32<4>(V::unpackhi16(V::zero(), in))};
}

template <int shift, class V>
void butterfly(typename V::reg &out0, typename V::reg &out1, wide<V> a, wide<V> b, typename V::reg bias)
{
    const wide<V> biased = {V::add32(a.l, bias), V::add32(a.h, bias)};
    const wide<V> sum = biased + b, dif = biased - b;
    out0 = V::packs32(V::template srai32<shift>(sum.l), V::template srai32<shift>(sum.h));
    out1 = V::packs32(V::template srai32<shift>(dif.l), V::template srai32<shift>(dif.h));
}

template <int shift, class V> void idct_pass(typename V::reg (&r)[8], typename V::reg bias)
{
    const auto rot0_0 = V::pair(f2f(0.5411961f), f2f(0.5411961f) + f2f(-1.847759065f));
    const auto rot0_1 = V::pair(f2f(0.5411961f) + f2f(0.765366865f), f2f(0.5411961f));
    const auto rot1_0 = V::pair(f2f(1.175875602f) + f2f(-0.899976223f), f2f(1.175875602f));
    const auto rot1_1 = V::pair(f2f(1.175875602f), f2f(1.175875602f) + f2f(-2.562915447f));
    const auto rot2_0 = V::pair(f2f(-1.961570560f) + f2f(0.298631336f), f2f(-1.961570560f));
    const auto rot2_1 = V::pair(f2f(-1.961570560f), f2f(-1.961570560f) + f2f(3.072711026f));
    const auto rot3_0 = V::pair(f2f(-0.390180644f) + f2f(2.053119869f), f2f(-0.390180644f));
    const auto rot3_1 = V::pair(f2f(-0.390180644f), f2f(-0.390180644f) + f2f(1.501321110f));

    wide<V> t2e, t3e, y0o, y2o, y1o, y3o, y4o, y5o;
    rotate<V>(t2e, t3e, r[2], r[6], rot0_0, rot0_1);
    const wide<V> t0e = widen<V>(V::add16(r[0], r[4])), t1e = widen<V>(V::sub16(r[0], r[4]));
    const wide<V> x0 = t0e + t3e, x3 = t0e - t3e, x1 = t1e + t2e, x2 = t1e - t2e;
    rotate<V>(y0o, y2o, r[7], r[3], rot2_0, rot2_1);
    rotate<V>(y1o, y3o, r[5], r[1], rot3_0, rot3_1);
    rotate<V>(y4o, y5o, V::add16(r[1], r[7]), V::add16(r[3], r[5]), rot1_0, rot1_1);
    const wide<V> x4 = y0o + y4o, x5 = y1o + y5o, x6 = y2o + y5o, x7 = y3o + y4o;
    butterfly<shift, V>(r[0], r[7], x0, x7, bias);
    butterfly<shift, V>(r[1], r[6], x1, x6, bias);
    butterfly<shift, V>(r[2], r[5], x2, x5, bias);
    butterfly<shift, V>(r[3], r[4], x3, x4, bias);
}

template <class V> void interleave16(typename V::reg &a, typename V::reg &b)
{
    const auto t = a;
    a = V::unpacklo16(a, b);
    b = V::unpackhi16(t, b);
}

template <class V> void interleave8(typename V::reg &a, typename V::reg &b)
{
    const auto t = a;
    a = V::unpacklo8(a, b);
    b = V::unpackhi8(t, b);
}

// The IDCT of the rows r (each register: one row of 8 coefficients per
// block), leaving in p the pixel rows 0 and 1, 4 and 5, 2 and 3, 6 and 7 of
// each block, 8 bytes each.
template <class V> void idct(typename V::reg (&r)[8], typename V::reg (&p)[4])
{
    idct_pass<10, V>(r, V::set32(512));
    interleave16<V>(r[0], r[4]);
    interleave16<V>(r[1], r[5]);
    interleave16<V>(r[2], r[6]);
    interleave16<V>(r[3], r[7]);
    interleave16<V>(r[0], r[2]);
    interleave16<V>(r[1], r[3]);
    interleave16<V>(r[4], r[6]);
    interleave16<V>(r[5], r[7]);
    interleave16<V>(r[0], r[1]);
    interleave16<V>(r[2], r[3]);
    interleave16<V>(r[4], r[5]);
    interleave16<V>(r[6], r[7]);
    idct_pass<17, V>(r, V::set32(65536 + (128 << 17)));
    p[0] = V::packus16(r[0], r[1]);
    p[1] = V::packus16(r[2], r[3]);
    p[2] = V::packus16(r[4], r[5]);
    p[3] = V::packus16(r[6], r[7]);
    interleave8<V>(p[0], p[2]);
    interleave8<V>(p[1], p[3]);
    interleave8<V>(p[0], p[1]);
    interleave8<V>(p[2], p[3]);
    interleave8<V>(p[0], p[2]);
    interleave8<V>(p[1], p[3]);
}

// One block's pixels as idct leaves them in a 128-bit part of p: rows 0 and
// 1, 4 and 5, 2 and 3, 6 and 7, 8 bytes each.
inline void store_rows(uint8_t *out, int stride, const __m128i (&p)[4])
{
    const __m128i rows[4] = {p[0], p[2], p[1], p[3]};
    for (int i = 0; i < 4; ++i) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + (2 * i) * stride), rows[i]);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + (2 * i + 1) * stride), _mm_unpackhi_epi64(rows[i], rows[i]));
    }
}

// stb's YCbCr to RGBA for the pixels of one register: y, cb and cr as 16-bit
// lanes of y * 256 + 128, (cb - 128) * 256 and (cr - 128) * 256. Answers the
// pixels as pairs of registers of RGBA bytes: o0 and o1 hold pixels 0-3 and
// 4-7 of each 128-bit half.
template <class V> void ycbcr_to_rgba(typename V::reg yw, typename V::reg cbw, typename V::reg crw, typename V::reg &o0,
                                      typename V::reg &o1)
{
    const auto cr_const0 = V::set16(static_cast<short>(1.40200f * 4096.0f + 0.5f));
    const auto cr_const1 = V::set16(static_cast<short>(-static_cast<short>(0.71414f * 4096.0f + 0.5f)));
    const auto cb_const0 = V::set16(static_cast<short>(-static_cast<short>(0.34414f * 4096.0f + 0.5f)));
    const auto cb_const1 = V::set16(static_cast<short>(1.77200f * 4096.0f + 0.5f));
    const auto yws = V::template srli16<4>(yw);
    const auto rws = V::add16(V::mulhi16(cr_const0, crw), yws);
    const auto gwt = V::add16(V::mulhi16(cb_const0, cbw), yws);
    const auto bws = V::add16(yws, V::mulhi16(cbw, cb_const1));
    const auto gws = V::add16(gwt, V::mulhi16(crw, cr_const1));
    const auto brb = V::packus16(V::template srai16<4>(rws), V::template srai16<4>(bws));
    const auto gxb = V::packus16(V::template srai16<4>(gws), V::set16(255));
    const auto t0 = V::unpacklo8(brb, gxb), t1 = V::unpackhi8(brb, gxb);
    o0 = V::unpacklo16(t0, t1);
    o1 = V::unpackhi16(t0, t1);
}

} // namespace
