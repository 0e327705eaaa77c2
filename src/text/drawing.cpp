// Drawing: blending onto the canvas, the glyphs of a laid-out text, where a
// placement puts it, and a text's whole drawing (box, shadow, outline,
// glyphs; turned and tiled), made so that nothing can fail once the canvas
// is touched.
#include "module.h"
#include "coverage.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantle_internal {

// ---------------------------------------------------------------------------
// Blending, glyphs and placement

int clamp_component(int c) { return c < 0 ? 0 : c > 255 ? 255 : c; }

static int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

canvas_part whole_canvas(rgba_image *img)
{
    return {{0, 0, img->width, img->height}, img->pixels.get(), static_cast<size_t>(img->width) * 4};
}

// The columns [left, right) and rows [top, bottom) of a rectangle that lie in
// the part.
static rect64 clipped(const canvas_part &c, int64_t left, int64_t top, int64_t right, int64_t bottom)
{
    const rect64 &p = c.part;
    return {clamp64(left, p.left, p.right), clamp64(top, p.top, p.bottom), clamp64(right, p.left, p.right),
            clamp64(bottom, p.top, p.bottom)};
}

// Paints an opaque rectangle, clipped to the part; nothing is blended.
void fill_part(const canvas_part &c, int64_t x, int64_t y, int64_t width, int64_t height, int red, int green,
                      int blue)
{
    if (width <= 0 || height <= 0)
        return;
    const rect64 r = clipped(c, x, y, x + width, y + height);
    const uint8_t colour[4] = {static_cast<uint8_t>(clamp_component(red)), static_cast<uint8_t>(clamp_component(green)),
                               static_cast<uint8_t>(clamp_component(blue)), 255};
    for (int64_t row = r.top; row < r.bottom; ++row) {
        uint8_t *p = c.at(r.left, row);
        for (int64_t col = r.left; col < r.right; ++col, p += 4)
            std::memcpy(p, colour, 4);
    }
}

void fill_rect(rgba_image *img, int64_t x, int64_t y, int64_t width, int64_t height, int red, int green, int blue)
{
    fill_part(whole_canvas(img), x, y, width, height, red, green, blue);
}

// Truncates towards zero and clamps to a byte.
static uint8_t to_byte(float v)
{
    if (!(v > 0.0f))
        return 0;
    return static_cast<uint8_t>(v >= 255.0f ? 255.0f : v);
}

// Straight-alpha source-over of a colour at strength s (0..1].
static void blend_colour(uint8_t *px, float s, float red, float green, float blue)
{
    const float R = px[0], G = px[1], B = px[2], d = static_cast<float>(px[3]) / 255.0f;
    const float k = 1.0f - s;
    const float o = d * k + s;
    if (!(o > 0.00001f))
        return;
    px[0] = to_byte((red * s + R * d * k) / o + 0.5f);
    px[1] = to_byte((green * s + G * d * k) / o + 0.5f);
    px[2] = to_byte((blue * s + B * d * k) / o + 0.5f);
    px[3] = to_byte(o * 255.0f + 0.5f);
}

// The text colour at coverage v and the given opacity.
void blend_pixel(uint8_t *px, uint8_t v, float opacity, int red, int green, int blue)
{
    if (v == 0)
        return;
    const float s = (static_cast<float>(v) / 255.0f) * opacity;
    if (s <= 0.0f)
        return;
    blend_colour(px, s, static_cast<float>(red), static_cast<float>(green), static_cast<float>(blue));
}

// Blends n pixels at their coverages, as blend_pixel does one by one: four at
// a time the same single-precision operations round the same way. Full
// coverage at full opacity is the colour itself.
static void blend_row(uint8_t *px, const uint8_t *coverage, int64_t n, const paint &p)
{
    int64_t i = 0;
#if defined(__SSE2__)
    // b / 255.0f for every byte, the very quotients the division gives.
    static const auto fraction = [] {
        std::array<float, 256> f{};
        for (int b = 0; b < 256; ++b)
            f[static_cast<size_t>(b)] = static_cast<float>(b) / 255.0f;
        return f;
    }();
    const __m128 colour[3] = {_mm_set1_ps(static_cast<float>(p.red)), _mm_set1_ps(static_cast<float>(p.green)),
                              _mm_set1_ps(static_cast<float>(p.blue))};
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), full = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
    const __m128 opacity = _mm_set1_ps(p.opacity), least = _mm_set1_ps(0.00001f);
    for (; i + 4 <= n; i += 4) {
        uint32_t cover;
        std::memcpy(&cover, coverage + i, 4);
        if (cover == 0)
            continue;
        uint8_t *q = px + i * 4;
        if (cover == 0xFFFFFFFFu && p.opacity >= 1.0f) {
            for (int k = 0; k < 4; ++k)
                q[k * 4] = static_cast<uint8_t>(p.red), q[k * 4 + 1] = static_cast<uint8_t>(p.green),
                q[k * 4 + 2] = static_cast<uint8_t>(p.blue), q[k * 4 + 3] = 255;
            continue;
        }
        const uint8_t *v = coverage + i;
        const __m128 s = _mm_mul_ps(_mm_setr_ps(fraction[v[0]], fraction[v[1]], fraction[v[2]], fraction[v[3]]), opacity);
        __m128i pixels;
        std::memcpy(&pixels, q, 16);
        auto channel = [&](int c) {
            return _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(pixels, 8 * c), _mm_set1_epi32(0xFF)));
        };
        const __m128 d = _mm_setr_ps(fraction[q[3]], fraction[q[7]], fraction[q[11]], fraction[q[15]]);
        const __m128 k = _mm_sub_ps(one, s);
        const __m128 o = _mm_add_ps(_mm_mul_ps(d, k), s);
        const __m128 keep = _mm_or_ps(_mm_cmple_ps(s, zero), _mm_cmpngt_ps(o, least)); // also where o is NaN
        auto to_bytes = [&](__m128 x) { return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(x, zero), full)); };
        __m128i out = _mm_slli_epi32(to_bytes(_mm_add_ps(_mm_mul_ps(o, full), half)), 24);
        for (int c = 0; c < 3; ++c) {
            const __m128 mixed = _mm_add_ps(_mm_mul_ps(colour[c], s), _mm_mul_ps(_mm_mul_ps(channel(c), d), k));
            out = _mm_or_si128(out, _mm_slli_epi32(to_bytes(_mm_add_ps(_mm_div_ps(mixed, o), half)), 8 * c));
        }
        const __m128i kept = _mm_castps_si128(keep);
        out = _mm_or_si128(_mm_and_si128(kept, pixels), _mm_andnot_si128(kept, out));
        std::memcpy(q, &out, 16);
    }
#endif
    for (; i < n; ++i)
        blend_pixel(px + i * 4, coverage[i], p.opacity, p.red, p.green, p.blue);
}

static paint paint_of(const rgb &c, float opacity)
{
    return {clamp_component(c.red), clamp_component(c.green), clamp_component(c.blue),
            opacity < 0.0f ? 0.0f : opacity > 1.0f ? 1.0f : opacity};
}

// Blends a rectangle of one colour, clipped to the part.
static void blend_rect(const canvas_part &c, const rect64 &r, const paint &p)
{
    if (p.opacity >= 1.0f) {
        fill_part(c, r.left, r.top, r.right - r.left, r.bottom - r.top, p.red, p.green, p.blue);
        return;
    }
    const rect64 in = clipped(c, r.left, r.top, r.right, r.bottom);
    for (int64_t row = in.top; row < in.bottom; ++row)
        for (int64_t col = in.left; col < in.right; ++col)
            blend_pixel(c.at(col, row), 255, p.opacity, p.red, p.green, p.blue);
}

// Glyphs of up to this many pixels are rasterised to find the box of their
// covered pixels; a larger one is taken to cover its whole box (a pixel more
// on a side at most), so that measuring a text, or drawing it where it lies
// off the canvas, never makes a bitmap of hundreds of megabytes.
constexpr int64_t max_inked_glyph_pixels = INT64_C(1) << 20;

static bool inked_by_box(const glyph_bitmap &g) { return int64_t{g.width} * g.height > max_inked_glyph_pixels; }

// The glyph boxes at the layout's scale. A glyph stays undrawable when it
// has no outline, when stb could not convert its scaled box to int, and when
// the rasteriser, which sizes its scanlines and indexes the bitmap with int,
// could not make it.
static void measure_glyphs(const vantle_text &t)
{
    const float scale = t.layout.scale;
    for (int32_t i = 0; i < t.glyph_count; ++i) {
        glyph_bitmap &g = t.glyphs[i];
        g.pixels.reset();
        g.ink = no_rect;
        g.drawable = false;
        int bx0 = 0, by0 = 0, bx1 = 0, by1 = 0;
        if (!stbtt_GetGlyphBox(&s_font, g.font_glyph, &bx0, &by0, &bx1, &by1))
            continue;
        bool fits_int = true;
        for (const int c : {bx0, by0, bx1, by1})
            fits_int = fits_int && std::fabs(static_cast<float>(c) * scale) < 2147483520.0f;
        if (!fits_int)
            continue;
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        stbtt_GetGlyphBitmapBox(&s_font, g.font_glyph, scale, scale, &x0, &y0, &x1, &y1);
        const int64_t gw = int64_t{x1} - x0, gh = int64_t{y1} - y0;
        if (gw <= 0 || gh <= 0 || gw > INT32_MAX / 2 || gw * gh > INT32_MAX)
            continue;
        g.x0 = x0, g.y0 = y0, g.width = static_cast<int32_t>(gw), g.height = static_cast<int32_t>(gh);
        g.drawable = true;
        if (inked_by_box(g))
            g.ink = {0, 0, g.width, g.height};
    }
}

// Rasterises a glyph whole (so that it has the same pixels wherever it
// lands; the cost grows with its area: a glyph of some 40,000 pixels needs a
// bitmap of over a gigabyte) and, unless it is too large, finds the box of
// its covered pixels.
static int rasterise_glyph(glyph_bitmap &g, float scale)
{
    if (g.pixels || !g.drawable)
        return 1;
    c_ptr<uint8_t> bitmap(static_cast<uint8_t *>(std::calloc(static_cast<size_t>(g.width) * g.height, 1)));
    stbtt_allocation_failed = 0;
    if (bitmap)
        stbtt_MakeGlyphBitmap(&s_font, bitmap.get(), g.width, g.height, g.width, scale, scale, g.font_glyph);
    if (!bitmap || stbtt_allocation_failed) {
        set_err("failed to allocate glyph bitmap (%dx%d)", g.width, g.height);
        return 0;
    }
    for (int32_t r = 0; r < g.height && !inked_by_box(g); ++r)
        for (int32_t c = 0; c < g.width; ++c)
            if (bitmap.get()[static_cast<size_t>(r) * g.width + c])
                g.ink = {std::min<int64_t>(g.ink.left, c), std::min<int64_t>(g.ink.top, r),
                         std::max<int64_t>(g.ink.right, c + 1), std::max<int64_t>(g.ink.bottom, r + 1)};
    g.pixels = std::move(bitmap);
    return 1;
}

static int rasterise_all_glyphs(const vantle_text &t)
{
    for (int32_t i = 0; i < t.glyph_count; ++i)
        if (!rasterise_glyph(t.glyphs[i], t.layout.scale))
            return 0;
    return 1;
}

// Finds where every glyph's pixels lie; only glyphs small enough are
// rasterised for it.
static int find_glyph_ink(const vantle_text &t)
{
    for (int32_t i = 0; i < t.glyph_count; ++i)
        if (!inked_by_box(t.glyphs[i]) && !rasterise_glyph(t.glyphs[i], t.layout.scale))
            return 0;
    return 1;
}

// Calls visit(glyph, left, top) for every drawable glyph of the laid-out
// lines with the layout box's top-left corner at (x, y): left and top are
// the glyph bitmap's corner. Each line is aligned in the box (0 left, 1
// centred, 2 right); glyphs land on whole pixels, the pen's fraction kept
// from glyph to glyph.
template <class Visit> static void for_each_glyph(const vantle_text &t, int64_t x, int64_t y, int align, Visit &&visit)
{
    const text_layout &l = t.layout;
    int64_t baseline = y + l.ascent;
    for (int32_t n = 0; n < l.line_count; ++n, baseline += l.pitch) {
        const laid_line &line = l.lines.get()[n];
        pen_walk walk{t.chars.get(), l.scale, static_cast<float>(t.style.letter_spacing)};
        walk.pen = static_cast<float>(x);
        if (align != 0 && line.width < l.width)
            walk.pen += static_cast<float>(l.width - line.width) * (align == 1 ? 0.5f : 1.0f);
        for (int32_t i = line.begin; i < line.end; ++i) {
            walk.reach();
            const int32_t glyph = t.chars.get()[i].glyph;
            glyph_bitmap &g = t.glyphs[glyph];
            if (g.drawable)
                visit(g, static_cast<double>(std::floor(walk.pen)) + g.x0, baseline + g.y0);
            walk.pass(i);
        }
    }
}

// Whether a glyph with its corner at (left, top) reaches into a rectangle.
static bool glyph_reaches(const glyph_bitmap &g, double left, int64_t top, const rect64 &r)
{
    return !(left >= static_cast<double>(r.right) || left + g.width <= static_cast<double>(r.left) || top >= r.bottom ||
             top + g.height <= r.top);
}

static bool glyph_reaches(const glyph_bitmap &g, double left, int64_t top, int32_t width, int32_t height)
{
    return glyph_reaches(g, left, top, rect64{0, 0, width, height});
}

// Rasterises the glyphs that reach into a width x height canvas with the
// layout box at (x, y).
int rasterise_reaching(const vantle_text &t, int64_t x, int64_t y, int align, int32_t width, int32_t height)
{
    int ok = 1;
    for_each_glyph(t, x, y, align, [&](glyph_bitmap &g, double left, int64_t top) {
        if (ok && glyph_reaches(g, left, top, width, height))
            ok = rasterise_glyph(g, t.layout.scale);
    });
    return ok;
}

// Blends each glyph in turn (so overlapping glyphs blend over each other),
// clipped to the part; those reaching it are rasterised.
static void draw_glyphs(const canvas_part &c, const vantle_text &t, int64_t x, int64_t y, int align, const paint &p)
{
    const rect64 &part = c.part;
    for_each_glyph(t, x, y, align, [&](const glyph_bitmap &g, double left, int64_t top) {
        if (!glyph_reaches(g, left, top, part))
            return;
        const int64_t col0 = static_cast<int64_t>(left), gw = g.width, gh = g.height;
        const int64_t first_row = clamp64(part.top - top, 0, gh), last_row = clamp64(part.bottom - top, 0, gh);
        const int64_t first_col = clamp64(part.left - col0, 0, gw), last_col = clamp64(part.right - col0, 0, gw);
        for (int64_t r = first_row; r < last_row; ++r)
            blend_row(c.at(col0 + first_col, top + r), g.pixels.get() + r * gw + first_col, last_col - first_col, p);
    });
}

void draw_glyphs(rgba_image *img, const vantle_text &t, int64_t x, int64_t y, int align, const paint &p)
{
    draw_glyphs(whole_canvas(img), t, x, y, align, p);
}

// Centres a box of `inner` pixels in `outer`, truncating towards zero.
static int64_t centred_start(int32_t outer, int64_t inner) { return (static_cast<int64_t>(outer) - inner) / 2; }

// A placement is a gravity (0..8, a 3 x 3 grid read row by row) or-ed with an
// optional line alignment (1..3 in bits 4 and 5). Answers false for any other
// value.
bool split_placement(int placement, placement_parts *out)
{
    const int gravity = placement & 0x0F, alignment = placement >> 4;
    if (placement < 0 || gravity > VANTLE_BOTTOM_RIGHT || alignment > 3)
        return false;
    out->column = gravity % 3;
    out->row = gravity / 3;
    out->align = alignment == 0 ? out->column : alignment - 1;
    return true;
}

int refuse_placement(int placement)
{
    set_err("invalid placement: %d (a gravity 0..8, or-ed with an alignment 0x10, 0x20 or 0x30)", placement);
    return 0;
}

// The start of a box of `inner` pixels in `outer`, `offset` pixels inwards
// from the edge that `side` names (0 start, 1 middle, 2 end).
int64_t place_along(int32_t outer, int64_t inner, int64_t offset, int side)
{
    if (side == 0)
        return offset;
    if (side == 1)
        return centred_start(outer, inner) + offset;
    return static_cast<int64_t>(outer) - inner - offset;
}

// ---------------------------------------------------------------------------
// A text's whole drawing: box, shadow, outline and glyphs, turned and tiled
//
// The placed rectangle is the layout box, or the padded box when there is a
// box; turned, the box around it turned. Quarter turns turn pixels: the
// canvas under the drawing is turned back, the drawing made upright on it and
// the result turned again. Other angles sample the upright planes (and the
// box) bilinearly onto a turned frame, once per text, and blend that.

// Coverage planes are limited so that a small text can never ask for
// gigabytes: 2^26 pixels a plane.
constexpr int64_t max_plane_pixels = INT64_C(1) << 26;

static bool has_box(const text_style &s) { return s.box_opacity > 0.0f; }
static bool has_shadow(const text_style &s) { return s.shadow_opacity > 0.0f; }

// 0..3 for a whole number of quarter turns, -1 for any other angle.
static int quarter_turns(double angle)
{
    for (int k = 0; k < 4; ++k)
        if (angle == 90.0 * k)
            return k;
    return -1;
}

static text_geometry geometry_of(const vantle_text &t)
{
    const text_style &s = t.style;
    const int64_t pad = 2 * padding_of(s);
    text_geometry g{t.layout.width + pad, t.layout.height + pad, 0, 0, quarter_turns(s.angle), 1.0, 0.0};
    if (g.turns >= 0) {
        g.width = g.turns % 2 ? g.upright_height : g.upright_width;
        g.height = g.turns % 2 ? g.upright_width : g.upright_height;
        return g;
    }
    const double radians = s.angle * (3.14159265358979323846 / 180.0);
    g.cosine = std::cos(radians), g.sine = std::sin(radians);
    const double w = static_cast<double>(g.upright_width), h = static_cast<double>(g.upright_height);
    // A hair less than exact, so that rounding never adds a pixel.
    g.width = static_cast<int64_t>(std::ceil(w * std::fabs(g.cosine) + h * std::fabs(g.sine) - 1e-6));
    g.height = static_cast<int64_t>(std::ceil(w * std::fabs(g.sine) + h * std::fabs(g.cosine) - 1e-6));
    return g;
}

// Whether drawing needs the planes: the outline and a soft shadow are made
// on them, and other angles turn them.
static bool needs_planes(const vantle_text &t, const text_geometry &g)
{
    const text_style &s = t.style;
    return g.turns < 0 || s.outline > 0 || (has_shadow(s) && s.shadow_blur > 0);
}

// Where the glyphs' pixels lie with the layout box at (x, y); the glyphs
// are rasterised.
static rect64 glyph_ink(const vantle_text &t, int64_t x, int64_t y, int align, bool bitmaps)
{
    rect64 ink = no_rect;
    for_each_glyph(t, x, y, align, [&](const glyph_bitmap &g, double left, int64_t top) {
        const auto col = static_cast<int64_t>(left);
        ink = joined(ink, bitmaps ? rect64{col, top, col + g.width, top + g.height} : moved(g.ink, col, top));
    });
    return ink;
}

static rect64 covered_part(const plane &p)
{
    rect64 ink = no_rect;
    const int64_t w = p.frame.width();
    for (int64_t r = 0; p.cover && r < p.frame.height(); ++r)
        for (int64_t c = 0; c < w; ++c)
            if (p.cover.get()[r * w + c])
                ink = joined(ink, {p.frame.left + c, p.frame.top + r, p.frame.left + c + 1, p.frame.top + r + 1});
    return ink;
}

static int refuse_plane(const rect64 &frame)
{
    set_err("text too large to draw with an outline, a soft shadow or an angle: %lldx%lld pixels (at most %lld)",
            static_cast<long long>(frame.width()), static_cast<long long>(frame.height()),
            static_cast<long long>(max_plane_pixels));
    return 0;
}

// An empty plane over `frame`.
static int new_plane(const rect64 &frame, plane *out)
{
    out->frame = frame;
    if (frame.empty())
        return 1;
    if (frame.width() > max_plane_pixels || frame.height() > max_plane_pixels ||
        frame.width() * frame.height() > max_plane_pixels)
        return refuse_plane(frame);
    out->cover.reset(static_cast<uint8_t *>(std::calloc(static_cast<size_t>(frame.width() * frame.height()), 1)));
    if (!out->cover) {
        set_err("out of memory allocating a %lldx%lld coverage plane", static_cast<long long>(frame.width()),
                static_cast<long long>(frame.height()));
        return 0;
    }
    return 1;
}

static int out_of_plane_memory()
{
    set_err("out of memory making a text's outline or shadow");
    return 0;
}

// The coverage at (x, y) relative to the placed corner; 0 outside.
static uint8_t cover_at(const plane &p, int64_t x, int64_t y)
{
    if (!p.cover || x < p.frame.left || y < p.frame.top || x >= p.frame.right || y >= p.frame.bottom)
        return 0;
    return p.cover.get()[(y - p.frame.top) * p.frame.width() + (x - p.frame.left)];
}

// The alignment of lines that the text's placement asks for; the placement
// has been checked.
static int align_of(const vantle_text &t)
{
    placement_parts where{};
    split_placement(t.style.placement, &where);
    return where.align;
}

// The glyphs' coverage as one plane, with `margin` empty pixels around:
// where glyphs overlap their coverages combine as blending them would. The
// glyphs are rasterised once the plane is known to be within its limit.
static int text_plane(const vantle_text &t, int64_t margin, plane *out)
{
    const int64_t inset = padding_of(t.style);
    const int align = align_of(t);
    const rect64 reach = glyph_ink(t, inset, inset, align, true);
    if (!new_plane(reach.empty() ? reach : rect64{reach.left - margin, reach.top - margin, reach.right + margin, reach.bottom + margin}, out) ||
        !rasterise_all_glyphs(t))
        return 0;
    const int64_t w = out->frame.width();
    for_each_glyph(t, inset, inset, align, [&](const glyph_bitmap &g, double left, int64_t top) {
        const int64_t col = static_cast<int64_t>(left) - out->frame.left, row = top - out->frame.top;
        for (int64_t r = 0; r < g.height; ++r)
            for (int64_t c = 0; c < g.width; ++c) {
                uint8_t &to = out->cover.get()[(row + r) * w + col + c];
                const int v = g.pixels.get()[r * g.width + c];
                to = static_cast<uint8_t>(to + v - (to * v + 127) / 255);
            }
    });
    return 1;
}

// The point (x, y) of the upright drawing (relative to its corner) where
// the turned drawing's point (u, v) comes from.
struct turn_map {
    double cosine, sine;
    double upright_cx, upright_cy, turned_cx, turned_cy;

    void from_turned(double u, double v, double *x, double *y) const
    {
        const double du = u - turned_cx, dv = v - turned_cy;
        *x = du * cosine - dv * sine + upright_cx;
        *y = du * sine + dv * cosine + upright_cy;
    }
    void to_turned(double x, double y, double *u, double *v) const
    {
        const double dx = x - upright_cx, dy = y - upright_cy;
        *u = dx * cosine + dy * sine + turned_cx;
        *v = -dx * sine + dy * cosine + turned_cy;
    }
};

// Bilinear coverage at the upright point (x, y), from values at pixel centres.
template <class At> static float sample(At &&at, double x, double y)
{
    const double fx = x - 0.5, fy = y - 0.5;
    const double x0 = std::floor(fx), y0 = std::floor(fy);
    const auto ix = static_cast<int64_t>(x0), iy = static_cast<int64_t>(y0);
    const auto tx = static_cast<float>(fx - x0), ty = static_cast<float>(fy - y0);
    const float top = static_cast<float>(at(ix, iy)) * (1.0f - tx) + static_cast<float>(at(ix + 1, iy)) * tx;
    const float bottom = static_cast<float>(at(ix, iy + 1)) * (1.0f - tx) + static_cast<float>(at(ix + 1, iy + 1)) * tx;
    return top * (1.0f - ty) + bottom * ty;
}

static uint8_t rounded_cover(float v) { return static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, v)) + 0.5f); }

// Turns the upright planes (and the box, sampled from its rectangle) onto one
// frame around the turned placed rectangle.
static int turn_planes(const vantle_text &t, const text_geometry &g, text_planes *p)
{
    const turn_map map{g.cosine, g.sine, static_cast<double>(g.upright_width) / 2, static_cast<double>(g.upright_height) / 2,
                       static_cast<double>(g.width) / 2, static_cast<double>(g.height) / 2};
    const rect64 box = has_box(t.style) ? rect64{0, 0, g.upright_width, g.upright_height} : no_rect;
    double lo_u = 1e300, lo_v = 1e300, hi_u = -1e300, hi_v = -1e300;
    for (const rect64 &r : {p->text.frame, p->shadow.frame, box}) {
        if (r.empty())
            continue;
        for (const int64_t x : {r.left, r.right})
            for (const int64_t y : {r.top, r.bottom}) {
                double u = 0, v = 0;
                map.to_turned(static_cast<double>(x), static_cast<double>(y), &u, &v);
                lo_u = std::min(lo_u, u), hi_u = std::max(hi_u, u), lo_v = std::min(lo_v, v), hi_v = std::max(hi_v, v);
            }
    }
    text_planes turned;
    turned.made = true;
    if (lo_u > hi_u) {
        *p = std::move(turned);
        return 1;
    }
    // The corners are those of planes within their limit and of a box within
    // 2^32 pixels, so the frame converts to int64_t safely; new_plane checks its size.
    const rect64 frame{static_cast<int64_t>(std::floor(lo_u)) - 1, static_cast<int64_t>(std::floor(lo_v)) - 1,
                       static_cast<int64_t>(std::ceil(hi_u)) + 1, static_cast<int64_t>(std::ceil(hi_v)) + 1};
    if (!new_plane(frame, &turned.text) || !new_plane(frame, &turned.shadow) ||
        (t.style.outline > 0 && !new_plane(frame, &turned.outline)) || (!box.empty() && !new_plane(frame, &turned.box)))
        return 0;
    auto from = [](const plane &q) { return [&q](int64_t x, int64_t y) { return cover_at(q, x, y); }; };
    auto in_box = [&box](int64_t x, int64_t y) -> uint8_t {
        return x >= box.left && x < box.right && y >= box.top && y < box.bottom ? 255 : 0;
    };
    const int64_t w = frame.width();
    for (int64_t r = 0; r < frame.height(); ++r)
        for (int64_t c = 0; c < w; ++c) {
            double x = 0, y = 0;
            map.from_turned(static_cast<double>(frame.left + c) + 0.5, static_cast<double>(frame.top + r) + 0.5, &x, &y);
            const size_t at = static_cast<size_t>(r * w + c);
            turned.text.cover.get()[at] = rounded_cover(sample(from(p->text), x, y));
            turned.shadow.cover.get()[at] = rounded_cover(sample(from(p->shadow), x, y));
            if (turned.outline.cover)
                turned.outline.cover.get()[at] = rounded_cover(sample(from(p->outline), x, y));
            if (turned.box.cover)
                turned.box.cover.get()[at] = rounded_cover(sample(in_box, x, y));
        }
    *p = std::move(turned);
    return 1;
}

// Makes the planes the text's drawing needs: all its glyphs are rasterised.
static int make_planes(const vantle_text &t, const text_geometry &g)
{
    if (t.planes.made)
        return 1;
    const text_style &s = t.style;
    text_planes p;
    if (!text_plane(t, s.outline, &p.text))
        return 0;
    if (s.outline > 0) {
        if (!new_plane(p.text.frame, &p.outline))
            return 0;
        if (p.outline.cover && !outline_plane(p.text.cover.get(), static_cast<int32_t>(p.text.frame.width()),
                                              static_cast<int32_t>(p.text.frame.height()), s.outline, p.outline.cover.get()))
            return out_of_plane_memory();
    }
    // The shadow is the text's coverage with its outline, moved and blurred.
    const plane &source = s.outline > 0 ? p.outline : p.text;
    if (has_shadow(s) && (s.shadow_blur > 0 || s.outline > 0 || g.turns < 0) && !source.frame.empty()) {
        const int64_t b = s.shadow_blur;
        const rect64 at = moved(source.frame, s.shadow_dx, s.shadow_dy);
        if (!new_plane({at.left - b, at.top - b, at.right + b, at.bottom + b}, &p.shadow))
            return 0;
        const int64_t sw = source.frame.width(), w = p.shadow.frame.width();
        for (int64_t r = 0; r < source.frame.height(); ++r)
            std::memcpy(p.shadow.cover.get() + (r + b) * w + b, source.cover.get() + r * sw, static_cast<size_t>(sw));
        if (!blur_plane(p.shadow.cover.get(), static_cast<int32_t>(w), static_cast<int32_t>(p.shadow.frame.height()),
                        s.shadow_blur))
            return out_of_plane_memory();
    }
    p.made = true;
    if (g.turns < 0 && !turn_planes(t, g, &p))
        return 0;
    t.planes = std::move(p);
    return 1;
}

// Blends a plane of one colour with its frame's origin at (x, y).
static void blend_plane(const canvas_part &c, const plane &p, int64_t x, int64_t y, const paint &colour)
{
    const rect64 at = moved(p.frame, x, y);
    const rect64 in = clipped(c, at.left, at.top, at.right, at.bottom);
    const int64_t w = p.frame.width();
    for (int64_t row = in.top; p.cover && row < in.bottom; ++row)
        blend_row(c.at(in.left, row), p.cover.get() + (row - at.top) * w + in.left - at.left, in.right - in.left, colour);
}

// Blends the text with its outline under it as one layer: where the text
// covers a pixel fully it is the text's colour alone.
static void blend_outlined(const canvas_part &c, const plane &text, const plane &outline, int64_t x, int64_t y,
                           const paint &colour, const paint &band)
{
    const rect64 at = moved(outline.frame, x, y);
    const rect64 in = clipped(c, at.left, at.top, at.right, at.bottom);
    const int64_t w = outline.frame.width();
    for (int64_t row = in.top; outline.cover && row < in.bottom; ++row)
        for (int64_t col = in.left; col < in.right; ++col) {
            const size_t i = static_cast<size_t>((row - at.top) * w + col - at.left);
            const float tc = static_cast<float>(text.cover.get()[i]) / 255.0f, oc = static_cast<float>(outline.cover.get()[i]) / 255.0f;
            const float under = oc * (1.0f - tc), a = tc + under;
            if (!(a > 0.0f))
                continue;
            uint8_t *px = c.at(col, row);
            if (under == 0.0f)
                blend_pixel(px, text.cover.get()[i], colour.opacity, colour.red, colour.green, colour.blue);
            else
                blend_colour(px, a * colour.opacity, (static_cast<float>(colour.red) * tc + static_cast<float>(band.red) * under) / a,
                             (static_cast<float>(colour.green) * tc + static_cast<float>(band.green) * under) / a,
                             (static_cast<float>(colour.blue) * tc + static_cast<float>(band.blue) * under) / a);
        }
}

// Draws the text upright with its placed rectangle's corner at (x, y): box,
// then shadow, then the text with its outline.
static void draw_upright(const canvas_part &img, const vantle_text &t, int64_t x, int64_t y, const text_geometry &g)
{
    const text_style &s = t.style;
    const int64_t inset = padding_of(s);
    const int align = align_of(t);
    const paint colour = paint_of(s.colour, s.opacity);
    if (has_box(s))
        blend_rect(img, {x, y, x + g.upright_width, y + g.upright_height}, paint_of(s.box_colour, s.box_opacity));
    if (has_shadow(s)) {
        const paint shadow = paint_of(s.shadow_colour, s.shadow_opacity);
        if (t.planes.shadow.cover)
            blend_plane(img, t.planes.shadow, x, y, shadow);
        else if (!(t.planes.made && s.outline > 0))
            draw_glyphs(img, t, x + inset + s.shadow_dx, y + inset + s.shadow_dy, align, shadow);
    }
    if (s.outline > 0)
        blend_outlined(img, t.planes.text, t.planes.outline, x, y, colour, paint_of(s.outline_colour, 1.0f));
    else
        draw_glyphs(img, t, x + inset, y + inset, align, colour);
}

// Draws the turned planes with the placed rectangle's corner at (x, y).
static void draw_turned_planes(const canvas_part &img, const vantle_text &t, int64_t x, int64_t y)
{
    const text_style &s = t.style;
    const text_planes &p = t.planes;
    if (p.box.cover)
        blend_plane(img, p.box, x, y, paint_of(s.box_colour, s.box_opacity));
    if (has_shadow(s))
        blend_plane(img, p.shadow, x, y, paint_of(s.shadow_colour, s.shadow_opacity));
    if (s.outline > 0)
        blend_outlined(img, p.text, p.outline, x, y, paint_of(s.colour, s.opacity), paint_of(s.outline_colour, 1.0f));
    else
        blend_plane(img, p.text, x, y, paint_of(s.colour, s.opacity));
}

// Where the upright drawing's pixels lie, relative to its corner: the box,
// the shadow and the text with its outline. The glyphs are rasterised.
static rect64 upright_ink(const vantle_text &t)
{
    const text_style &s = t.style;
    const int64_t inset = padding_of(s);
    const text_geometry g = geometry_of(t);
    rect64 ink = has_box(s) ? rect64{0, 0, g.upright_width, g.upright_height} : no_rect;
    const rect64 glyphs = glyph_ink(t, inset, inset, align_of(t), false);
    ink = joined(ink, s.outline > 0 ? covered_part(t.planes.outline) : glyphs);
    if (has_shadow(s))
        ink = joined(ink, t.planes.shadow.cover ? covered_part(t.planes.shadow)
                                                : moved(s.outline > 0 ? covered_part(t.planes.outline) : glyphs,
                                                        s.shadow_dx, s.shadow_dy));
    return ink;
}

// A rectangle of an upright w x h block as it lies once the block is turned.
static rect64 turned_rect(const rect64 &r, int turns, int64_t w, int64_t h)
{
    if (r.empty())
        return r;
    switch (turns) {
    case 1: return {r.top, w - r.right, r.bottom, w - r.left};
    case 2: return {w - r.right, h - r.bottom, w - r.left, h - r.top};
    case 3: return {h - r.bottom, r.left, h - r.top, r.right};
    default: return r;
    }
}

// Where the drawing's pixels lie relative to the placed rectangle's corner.
static rect64 ink_of(const vantle_text &t, const text_geometry &g)
{
    if (g.turns < 0) {
        const text_planes &p = t.planes;
        return joined(joined(covered_part(p.box), covered_part(p.shadow)),
                      covered_part(t.style.outline > 0 ? p.outline : p.text));
    }
    return turned_rect(upright_ink(t), g.turns, g.upright_width, g.upright_height);
}

// The first and the number of grid positions k (corner + k * step) at which
// [corner + lo, corner + hi) meets [0, size).
static void copies_along(int64_t corner, int64_t lo, int64_t hi, int64_t size, int64_t step, int64_t *first, int64_t *count)
{
    auto floor_div = [](int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
    // corner + k * step + hi > 0 and corner + k * step + lo < size
    const int64_t from = floor_div(-(corner + hi), step) + 1, to = floor_div(size - 1 - (corner + lo), step);
    *first = from;
    *count = to >= from ? to - from + 1 : 0;
}

static copies copies_of(const vantle_text &t, const text_geometry &g, const rect64 &ink, int32_t width, int32_t height)
{
    const text_style &s = t.style;
    placement_parts where{};
    split_placement(s.placement, &where);
    copies c{place_along(width, g.width, s.x, where.column), place_along(height, g.height, s.y, where.row), 0, 0, 1, 1};
    if (!s.tile || ink.empty())
        return c;
    c.step_x = g.width + s.gap_x, c.step_y = g.height + s.gap_y;
    int64_t first_x = 0, first_y = 0;
    copies_along(c.x, ink.left, ink.right, width, c.step_x, &first_x, &c.columns);
    copies_along(c.y, ink.top, ink.bottom, height, c.step_y, &first_y, &c.rows);
    c.x += first_x * c.step_x, c.y += first_y * c.step_y;
    return c;
}

// Copies are drawn one after another, each blended over those before with
// the canvas rounded to bytes between them, so overlapping copies cannot be
// combined into one plane per period with the same pixels. The work of a
// tiled drawing is bounded by the image's area instead by how deep copies
// may lie over one pixel.
constexpr int64_t max_copies_deep = 64;

// How many copies at most lie over one pixel: as many along each axis as
// grid positions fit in the ink's width or height.
static int64_t copies_deep(const copies &c, const rect64 &ink)
{
    if (ink.empty() || c.step_x <= 0 || c.step_y <= 0)
        return 1;
    return ((ink.width() + c.step_x - 1) / c.step_x) * ((ink.height() + c.step_y - 1) / c.step_y);
}

static int refuse_dense_tiling(const copies &c, const rect64 &ink)
{
    set_err("tiled text too dense: copies %lldx%lld pixels apart with ink of %lldx%lld pixels lie up to %lld deep "
            "(at most %lld); widen the gaps or lessen the outline, the shadow's offset or its blur",
            static_cast<long long>(c.step_x), static_cast<long long>(c.step_y), static_cast<long long>(ink.width()),
            static_cast<long long>(ink.height()), static_cast<long long>(copies_deep(c, ink)),
            static_cast<long long>(max_copies_deep));
    return 0;
}

// A copy drawn without planes blends its glyphs one by one, however many of
// them overlap (lines set closer than their height lie over each other): its
// work is their pixels (twice, with a sharp shadow) and its characters, and
// every pixel of the canvas costs that work over the room between copies.
static int64_t glyphs_deep(const vantle_text &t, const copies &c)
{
    int64_t work = 0;
    for_each_glyph(t, 0, 0, align_of(t), [&](const glyph_bitmap &g, double, int64_t) { work += int64_t{g.width} * g.height; });
    if (has_shadow(t.style) && !t.planes.shadow.cover)
        work *= 2;
    for (int32_t n = 0; n < t.layout.line_count; ++n)
        work += t.layout.lines.get()[n].end - t.layout.lines.get()[n].begin;
    const int64_t room = c.step_x * c.step_y;
    return (work + room - 1) / room;
}

static int refuse_piled_glyphs(const vantle_text &t, const copies &c)
{
    set_err("tiled text too dense: its glyphs lie %lld deep over the %lldx%lld pixels from copy to copy (at most %lld); "
            "widen the gaps or space its lines and letters further apart",
            static_cast<long long>(glyphs_deep(t, c)), static_cast<long long>(c.step_x), static_cast<long long>(c.step_y),
            static_cast<long long>(max_copies_deep));
    return 0;
}

// Where the upright corner of a copy at (x, y) lies on the canvas turned back
// under a region of the canvas: the region's own size is w x h.
static void upright_corner(int turns, int64_t x, int64_t y, const rect64 &region, const text_geometry &g, int64_t *ux,
                    int64_t *uy)
{
    const int64_t a = x - region.left, b = y - region.top;
    switch (turns) {
    case 1: *ux = region.height() - b - g.upright_width, *uy = a; break;
    case 2: *ux = region.width() - a - g.upright_width, *uy = region.height() - b - g.upright_height; break;
    case 3: *ux = b, *uy = region.width() - a - g.upright_height; break;
    default: *ux = a, *uy = b; break;
    }
}

template <class Each> static void for_each_copy(const copies &c, Each &&each)
{
    for (int64_t j = 0; j < c.rows; ++j)
        for (int64_t i = 0; i < c.columns; ++i)
            each(c.x + i * c.step_x, c.y + j * c.step_y);
}

// Lays the text out (fitted, when asked) and sizes its glyphs, once.
int ensure_laid_out(const vantle_text &t)
{
    if (t.laid_out)
        return 1;
    int32_t pixel_height = t.style.pixel_height;
    bool fits = true;
    if ((t.style.fit_width > 0 || t.style.fit_height > 0) && !fitted_pixel_height(t, &pixel_height, &fits))
        return 0;
    text_layout layout;
    if (!lay_out(t, pixel_height, &layout))
        return 0;
    t.layout = std::move(layout);
    t.fits = fits;
    t.planes = {};
    t.plan = {};
    measure_glyphs(t);
    t.laid_out = true;
    return 1;
}

// Draws a text: everything that can fail (layout, glyphs, planes, the copy of
// a turned region) is done first, so a failure leaves the canvas as it was.
// Lays the text out and makes the planes its drawing needs, under its lock.
static int prepare(const vantle_text &t, text_geometry *g)
{
    if (!ensure_laid_out(t))
        return 0;
    *g = geometry_of(t);
    return !needs_planes(t, *g) || make_planes(t, *g);
}

// Rasterises the glyphs that the upright drawing with its corner at (x, y)
// puts on a width x height canvas: the text's and the sharp shadow's.
static int rasterise_upright_reaching(const vantle_text &t, int64_t x, int64_t y, int32_t width, int32_t height)
{
    const text_style &s = t.style;
    const int64_t inset = padding_of(s);
    const int align = align_of(t);
    return rasterise_reaching(t, x + inset, y + inset, align, width, height) &&
           (!has_shadow(s) || rasterise_reaching(t, x + inset + s.shadow_dx, y + inset + s.shadow_dy, align, width, height));
}

// Rasterises the glyphs that some copy puts on the canvas, each copy drawn
// upright on `region` of the canvas turned back (the whole canvas, upright):
// a tiled text's glyphs that land nowhere need no bitmap either.
static int rasterise_copies_reaching(const vantle_text &t, const copies &c, const text_geometry &g, const rect64 &region)
{
    const auto width = static_cast<int32_t>(g.turns % 2 ? region.height() : region.width());
    const auto height = static_cast<int32_t>(g.turns % 2 ? region.width() : region.height());
    int ok = 1;
    for_each_copy(c, [&](int64_t x, int64_t y) {
        int64_t ux = 0, uy = 0;
        upright_corner(g.turns, x, y, region, g, &ux, &uy);
        ok = ok && rasterise_upright_reaching(t, ux, uy, width, height);
    });
    return ok;
}

// Everything that can fail before the canvas is touched (layout, glyphs,
// planes) is done here, under the text's lock.
int plan_text(const vantle_text &t, int32_t width, int32_t height, planned_text *out)
{
    placement_parts where;
    if (!split_placement(t.style.placement, &where))
        return refuse_placement(t.style.placement);
    std::lock_guard<std::mutex> held(t.lock);
    if (t.laid_out && t.plan.text && t.plan_width == width && t.plan_height == height) {
        *out = t.plan;
        return 1;
    }
    planned_text p;
    p.text = &t;
    if (!prepare(t, &p.g))
        return 0;
    const text_geometry &g = p.g;
    const text_style &s = t.style;
    const bool everywhere = s.tile || g.turns > 0;
    if (everywhere && !find_glyph_ink(t))
        return 0;
    p.ink = everywhere ? ink_of(t, g) : no_rect;
    p.c = copies_of(t, g, p.ink, width, height);
    if (copies_deep(p.c, p.ink) > max_copies_deep)
        return refuse_dense_tiling(p.c, p.ink);
    if (s.tile && g.turns >= 0 && s.outline == 0 && p.c.step_x > 0 && p.c.step_y > 0 &&
        glyphs_deep(t, p.c) > max_copies_deep)
        return refuse_piled_glyphs(t, p.c);
    // Quarter turns: the part of the canvas the drawing reaches, turned back.
    const rect64 reach = moved(p.ink, p.c.x, p.c.y);
    p.region = s.tile || g.turns <= 0 ? rect64{0, 0, width, height}
                                      : rect64{clamp64(reach.left, 0, width), clamp64(reach.top, 0, height),
                                               clamp64(reach.right, 0, width), clamp64(reach.bottom, 0, height)};
    if (g.turns >= 0 && !p.region.empty() && !rasterise_copies_reaching(t, p.c, g, p.region))
        return 0;
    t.plan = p;
    t.plan_width = width, t.plan_height = height;
    *out = p;
    return 1;
}

// Whether a tiled copy at (x, y) leaves the part untouched.
static bool misses(const planned_text &p, int64_t x, int64_t y, const rect64 &part)
{
    const rect64 at = moved(p.ink, x, y);
    return p.text->style.tile && (at.right <= part.left || at.left >= part.right || at.bottom <= part.top || at.top >= part.bottom);
}

// Quarter turns: the part of the canvas the drawing reaches within `c`,
// turned back, drawn upright and turned again.
static int draw_quarter_turned(const canvas_part &c, const planned_text &p)
{
    const vantle_text &t = *p.text;
    const text_geometry &g = p.g;
    const rect64 &region = p.region;
    const rect64 held = {std::max(region.left, c.part.left), std::max(region.top, c.part.top),
                         std::min(region.right, c.part.right), std::min(region.bottom, c.part.bottom)};
    if (held.empty())
        return 1;
    const rect64 in_region = moved(held, -region.left, -region.top);
    const int back = (4 - g.turns) % 4;
    canvas_part upright;
    upright.part = turned_rect(in_region, back, region.width(), region.height());
    upright.stride = static_cast<size_t>(upright.part.width()) * 4;
    c_ptr<uint8_t> pixels(static_cast<uint8_t *>(std::malloc(static_cast<size_t>(held.width() * held.height()) * 4)));
    if (!pixels) {
        set_err("out of memory turning a %lldx%lld part of the image", static_cast<long long>(held.width()),
                static_cast<long long>(held.height()));
        return 0;
    }
    upright.pixels = pixels.get();
    uint8_t *corner = c.at(held.left, held.top);
    turn_block(corner, static_cast<int32_t>(held.width()), static_cast<int32_t>(held.height()), c.stride, 4, back,
               upright.pixels, upright.stride);
    for_each_copy(p.c, [&](int64_t x, int64_t y) {
        if (misses(p, x, y, held))
            return;
        int64_t ux = 0, uy = 0;
        upright_corner(g.turns, x, y, region, g, &ux, &uy);
        draw_upright(upright, t, ux, uy, g);
    });
    turn_block(upright.pixels, static_cast<int32_t>(upright.part.width()), static_cast<int32_t>(upright.part.height()),
               upright.stride, 4, g.turns, corner, c.stride);
    return 1;
}

int draw_planned(const canvas_part &c, const planned_text &p)
{
    if (p.g.turns > 0)
        return draw_quarter_turned(c, p);
    for_each_copy(p.c, [&](int64_t x, int64_t y) {
        if (misses(p, x, y, c.part))
            return;
        if (p.g.turns == 0)
            draw_upright(c, *p.text, x, y, p.g);
        else
            draw_turned_planes(c, *p.text, x, y);
    });
    return 1;
}

int draw_text_object(rgba_image *img, const vantle_text &t)
{
    planned_text p;
    return plan_text(t, img->width, img->height, &p) && draw_planned(whole_canvas(img), p);
}

// The text's metrics: its layout, its placed rectangle and its ink.
int measure_text_object(const vantle_text &t, vantle_text_metrics *m)
{
    placement_parts where;
    if (!split_placement(t.style.placement, &where))
        return refuse_placement(t.style.placement);
    std::lock_guard<std::mutex> held(t.lock);
    text_geometry g;
    if (!prepare(t, &g) || !find_glyph_ink(t))
        return 0;
    const rect64 ink = ink_of(t, g);
    if (g.width > INT32_MAX || g.height > INT32_MAX) {
        set_err("text too large to measure: %lldx%lld pixels", static_cast<long long>(g.width), static_cast<long long>(g.height));
        return 0;
    }
    m->pixel_height = t.layout.pixel_height;
    m->fits = t.fits;
    m->lines = t.layout.line_count;
    m->width = static_cast<int>(g.width);
    m->height = static_cast<int>(g.height);
    const rect64 box = ink.empty() ? rect64{0, 0, 0, 0} : ink;
    m->ink_left = static_cast<int>(box.left), m->ink_top = static_cast<int>(box.top);
    m->ink_right = static_cast<int>(box.right), m->ink_bottom = static_cast<int>(box.bottom);
    return 1;
}

// Lays text out and draws it: the one way the file operations and
// vantle_image_draw_text reach a canvas.
int draw_text(rgba_image *img, const char *text, text_encoding encoding, int64_t x, int64_t y, int32_t pixel_height,
              float opacity, int red, int green, int blue, int placement)
{
    vantle_text t;
    return plain_text(text, encoding, x, y, pixel_height, opacity, red, green, blue, placement, &t) &&
           draw_text_object(img, t);
}

int plain_text(const char *text, text_encoding encoding, int64_t x, int64_t y, int32_t pixel_height, float opacity,
               int red, int green, int blue, int placement, vantle_text *out)
{
    out->style.pixel_height = effective_pixel_height(pixel_height);
    out->style.colour = {red, green, blue};
    out->style.opacity = opacity;
    out->style.placement = placement;
    out->style.x = x, out->style.y = y;
    return decode_text(text, encoding, pixel_height, out);
}

// A new opaque canvas of one colour.
int new_canvas(int32_t width, int32_t height, int red, int green, int blue, rgba_image *out)
{
    if (width <= 0 || height <= 0) {
        set_err("invalid dimensions: width and height must be > 0 (%dx%d)", width, height);
        return 0;
    }
    if (canvas_too_large(width, height)) {
        set_err("invalid dimensions: %dx%d pixels need 2 GiB or more", width, height);
        return 0;
    }
    rgba_image img;
    img.width = width;
    img.height = height;
    img.pixels.reset(static_cast<uint8_t *>(std::malloc(static_cast<size_t>(width) * static_cast<size_t>(height) * 4)));
    if (!img.pixels) {
        set_err("failed to allocate image buffer (%dx%d)", width, height);
        return 0;
    }
    fill_rect(&img, 0, 0, width, height, red, green, blue);
    *out = std::move(img);
    return 1;
}

} // namespace vantle_internal
