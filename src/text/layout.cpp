// Text layout: a text decoded once into characters with their font
// metrics, then laid out at a pixel height, broken into lines at line feeds
// (and at spaces, to keep within a width, when asked), each line's width
// measured exactly as drawing steps the pen. Fitting lays it out at the
// sizes a search picks.
#include "module.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vantle_internal {

int32_t effective_pixel_height(int32_t pixel_height) { return pixel_height > 0 ? pixel_height : 24; }

float scale_for(int32_t pixel_height)
{
    return stbtt_ScaleForPixelHeight(&s_font, static_cast<float>(effective_pixel_height(pixel_height)));
}

// Bytes are code points as signed chars: 0x80..0xFF become -128..-1, which the
// font does not map, so they draw as glyph 0.
int codepoint(char byte) { return static_cast<signed char>(byte); }

// The byte offset of the first sequence that is not well-formed UTF-8
// (overlong forms, surrogates, code points above U+10FFFF, truncation), or
// SIZE_MAX when there is none.
size_t invalid_utf8_offset(const char *text)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; s[i] != 0;) {
        const unsigned c = s[i];
        size_t n;
        unsigned lo = 0x80, hi = 0xBF; // the range of the second byte
        if (c < 0x80)
            n = 0;
        else if (c >= 0xC2 && c <= 0xDF)
            n = 1;
        else if (c >= 0xE0 && c <= 0xEF)
            n = 2, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        else if (c >= 0xF0 && c <= 0xF4)
            n = 3, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        else
            return i;
        for (size_t k = 1; k <= n; ++k) {
            const unsigned b = s[i + k]; // the terminator ends a truncated sequence here
            if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF))
                return i;
        }
        i += n + 1;
    }
    return SIZE_MAX;
}

// The code point at *text in the text's encoding, moving past it; UTF-8 has
// been checked.
int next_codepoint(const char **text, text_encoding encoding)
{
    const auto c = static_cast<unsigned char>(*(*text)++);
    if (encoding == TEXT_BYTES)
        return codepoint(static_cast<char>(c));
    if (c < 0x80)
        return c;
    const int continuation = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    int cp = c & (0x3F >> continuation);
    for (int k = 0; k < continuation; ++k)
        cp = cp << 6 | (static_cast<unsigned char>(*(*text)++) & 0x3F);
    return cp;
}

static int refuse_too_large(int32_t pixel_height)
{
    set_err("text too large to lay out at pixel height %d", pixel_height);
    return 0;
}

static int out_of_layout_memory()
{
    set_err("out of memory allocating line layout");
    return 0;
}

// Decodes the text into its characters and the distinct glyphs they use.
int decode_text(const char *text, text_encoding encoding, int32_t pixel_height, vantle_text *out)
{
    if (!s_font_ready && !ensure_font_ready())
        return 0;
    if (encoding == TEXT_UTF8) {
        const size_t bad = invalid_utf8_offset(text);
        if (bad != SIZE_MAX) {
            set_err("invalid UTF-8 in text at byte %zu", bad);
            return 0;
        }
    }
    size_t count = 0;
    for (const char *p = text; *p; ++p)
        count += encoding == TEXT_BYTES || (static_cast<unsigned char>(*p) & 0xC0) != 0x80;
    if (count >= INT32_MAX)
        return refuse_too_large(pixel_height);
    c_ptr<text_char> chars(static_cast<text_char *>(std::calloc(count ? count : 1, sizeof(text_char))));
    c_ptr<int32_t> slot_of(static_cast<int32_t *>(std::calloc(static_cast<size_t>(s_font.numGlyphs) + 1, sizeof(int32_t))));
    if (!chars || !slot_of)
        return out_of_layout_memory();
    int32_t slots = 0;
    int32_t previous_glyph = -1;
    for (size_t i = 0; i < count; ++i) {
        text_char &c = chars.get()[i];
        c.cp = next_codepoint(&text, encoding);
        c.glyph = -1;
        if (c.cp == '\n') {
            previous_glyph = -1;
            continue;
        }
        const int g = stbtt_FindGlyphIndex(&s_font, c.cp);
        int bearing = 0;
        stbtt_GetGlyphHMetrics(&s_font, g, &c.advance, &bearing);
        const auto at = static_cast<size_t>(g); // 0 (the blank glyph) for a character the font lacks
        if (!slot_of.get()[at])
            slot_of.get()[at] = ++slots;
        c.glyph = slot_of.get()[at] - 1;
        if (previous_glyph >= 0)
            chars.get()[i - 1].kern = stbtt_GetGlyphKernAdvance(&s_font, previous_glyph, g);
        previous_glyph = g;
    }
    std::unique_ptr<glyph_bitmap[]> glyphs(new (std::nothrow) glyph_bitmap[slots ? slots : 1]);
    if (!glyphs)
        return out_of_layout_memory();
    for (size_t at = 0; at < static_cast<size_t>(s_font.numGlyphs); ++at)
        if (slot_of.get()[at])
            glyphs[slot_of.get()[at] - 1].font_glyph = static_cast<int>(at);
    out->chars = std::move(chars);
    out->char_count = static_cast<int32_t>(count);
    out->glyphs = std::move(glyphs);
    out->glyph_count = slots;
    return 1;
}

int copy_text(const vantle_text &from, vantle_text *to)
{
    const size_t chars = static_cast<size_t>(from.char_count), slots = static_cast<size_t>(from.glyph_count);
    c_ptr<text_char> copied(static_cast<text_char *>(std::calloc(chars ? chars : 1, sizeof(text_char))));
    std::unique_ptr<glyph_bitmap[]> glyphs(new (std::nothrow) glyph_bitmap[slots ? slots : 1]);
    if (!copied || !glyphs)
        return out_of_layout_memory();
    if (chars)
        std::memcpy(copied.get(), from.chars.get(), chars * sizeof(text_char));
    for (size_t i = 0; i < slots; ++i)
        glyphs[i].font_glyph = from.glyphs[i].font_glyph;
    to->style = from.style;
    to->chars = std::move(copied);
    to->char_count = from.char_count;
    to->glyphs = std::move(glyphs);
    to->glyph_count = from.glyph_count;
    return 1;
}

// Rounds up; answers false when the result does not fit an int32_t.
static bool ceil_to_int32(float value, int32_t *out)
{
    const float up = std::ceil(value);
    if (!(up >= -2147483648.0f && up < 2147483648.0f))
        return false;
    *out = static_cast<int32_t>(up);
    return true;
}

// Appends a line [begin, end) whose pen ended at `pen`.
static int add_line(text_layout *layout, int32_t *room, int32_t begin, int32_t end, float pen, int32_t pixel_height)
{
    if (layout->line_count == *room) {
        const int32_t more = *room == 0 ? 4 : *room < INT32_MAX / 2 ? *room * 2 : INT32_MAX;
        if (more == *room)
            return refuse_too_large(pixel_height);
        auto *grown = static_cast<laid_line *>(std::realloc(layout->lines.get(), static_cast<size_t>(more) * sizeof(laid_line)));
        if (!grown)
            return out_of_layout_memory();
        (void)layout->lines.release();
        layout->lines.reset(grown);
        *room = more;
    }
    laid_line &line = layout->lines.get()[layout->line_count++];
    line.begin = begin;
    line.end = end;
    if (!ceil_to_int32(pen, &line.width))
        return refuse_too_large(pixel_height);
    return 1;
}

// Breaks the paragraph [begin, end) (no line feed in it) into lines no wider
// than `width`, greedily: at the spaces between words (which are then not
// drawn), and between the characters of a word wider than the width alone.
static int wrap_paragraph(const vantle_text &t, int32_t begin, int32_t end, int32_t width, const pen_walk &fresh,
                   text_layout *layout, int32_t *room, int32_t pixel_height)
{
    const text_char *chars = t.chars.get();
    const int32_t lines_before = layout->line_count;
    int32_t line_begin = begin, line_end = begin;
    pen_walk line = fresh;
    auto fits = [width](const pen_walk &w) { return std::ceil(w.pen) <= static_cast<float>(width); };
    for (int32_t i = begin; i < end;) {
        int32_t word = i;
        while (word < end && chars[word].cp == ' ')
            ++word;
        int32_t next = word;
        while (next < end && chars[next].cp != ' ')
            ++next;
        pen_walk trial = line;
        for (int32_t c = i; c < next; ++c)
            trial.step(c);
        if (fits(trial)) {
            line = trial, line_end = next, i = next;
            continue;
        }
        if (line_end > line_begin) {
            // Break before the spaces; the word is tried again on a line of its own.
            if (!add_line(layout, room, line_begin, line_end, line.pen, pixel_height))
                return 0;
            line = fresh, line_begin = line_end = i = word;
            continue;
        }
        // Nothing on the line and still too wide: break between characters.
        for (int32_t c = i; c < next; ++c) {
            trial = line;
            trial.step(c);
            if (line_end > line_begin && !fits(trial)) {
                if (!add_line(layout, room, line_begin, line_end, line.pen, pixel_height))
                    return 0;
                line = fresh, line_begin = c;
                line.step(c);
            } else {
                line = trial;
            }
            line_end = c + 1;
        }
        i = next;
    }
    // The last line, or the paragraph's one empty line; spaces that ended it
    // at a break leave nothing to add.
    if (line_end > line_begin || layout->line_count == lines_before)
        return add_line(layout, room, line_begin, line_end, line.pen, pixel_height);
    return 1;
}

// Lays the decoded text out at a pixel height with the text's wrap width and
// spacing.
int lay_out(const vantle_text &t, int32_t pixel_height, text_layout *out)
{
    const text_style &s = t.style;
    const float scale = scale_for(pixel_height);
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&s_font, &ascent, &descent, &gap);

    // The product is rounded to float before ceil, which makes some sizes
    // (7, 13, 14, 26..29, ...) one pixel taller than their pixel height.
    text_layout layout;
    if (!ceil_to_int32(static_cast<float>(ascent - descent + gap) * scale, &layout.line_height) ||
        !ceil_to_int32(static_cast<float>(ascent) * scale, &layout.ascent))
        return refuse_too_large(pixel_height);
    if (layout.line_height <= 0)
        layout.line_height = effective_pixel_height(pixel_height);
    layout.pitch = std::max(0, layout.line_height + s.line_spacing);
    layout.pixel_height = effective_pixel_height(pixel_height);
    layout.scale = scale;

    int32_t room = 0;
    const pen_walk fresh{t.chars.get(), scale, static_cast<float>(s.letter_spacing)};
    for (int32_t begin = 0;;) {
        int32_t end = begin;
        while (end < t.char_count && t.chars.get()[end].cp != '\n')
            ++end;
        if (s.wrap > 0) {
            if (!wrap_paragraph(t, begin, end, s.wrap, fresh, &layout, &room, pixel_height))
                return 0;
        } else {
            pen_walk line = fresh;
            for (int32_t c = begin; c < end; ++c)
                line.step(c);
            if (!add_line(&layout, &room, begin, end, line.pen, pixel_height))
                return 0;
        }
        if (end == t.char_count)
            break;
        begin = end + 1;
    }
    int32_t widest = 0;
    for (int32_t n = 0; n < layout.line_count; ++n)
        widest = std::max(widest, layout.lines.get()[n].width);
    const int64_t height = int64_t{layout.line_count} * layout.pitch;
    if (height > INT32_MAX || int64_t{layout.line_count} * layout.line_height > INT32_MAX)
        return refuse_too_large(pixel_height);
    layout.width = widest > 0 ? widest : 1;
    layout.height = height > 0 ? static_cast<int32_t>(height) : 1;
    *out = std::move(layout);
    return 1;
}

// The padding around the layout box: only a box has it.
int64_t padding_of(const text_style &s) { return s.box_opacity > 0.0f ? s.padding : 0; }

// Whether the text laid out at this height fits the fitting box.
static int fits_at(const vantle_text &t, int32_t pixel_height, bool *fits)
{
    text_layout layout;
    if (!lay_out(t, pixel_height, &layout))
        return 0;
    const int64_t pad = 2 * int64_t{padding_of(t.style)};
    *fits = layout.width + pad <= t.style.fit_width && layout.height + pad <= t.style.fit_height;
    return 1;
}

// The largest pixel height from the minimum to the text's own whose layout
// fits the fitting box. The size of the box grows with the pixel height all
// but everywhere; a binary search finds where it stops fitting, then the few
// sizes above are tried too, as rounding can let one of them fit again.
int fitted_pixel_height(const vantle_text &t, int32_t *chosen, bool *fits)
{
    const int32_t lowest = t.style.min_pixel_height, highest = t.style.pixel_height;
    bool ok = false;
    if (!fits_at(t, highest, &ok))
        return 0;
    if (ok) {
        *chosen = highest, *fits = true;
        return 1;
    }
    if (!fits_at(t, lowest, &ok))
        return 0;
    if (!ok) {
        *chosen = lowest, *fits = false;
        return 1;
    }
    int32_t good = lowest, bad = highest; // good fits, bad does not
    for (;;) {
        while (bad - good > 1) {
            const int32_t mid = good + (bad - good) / 2;
            if (!fits_at(t, mid, &ok))
                return 0;
            (ok ? good : bad) = mid;
        }
        // Past the first size that does not fit, the next few may fit again:
        // the search goes on above the largest of them that does.
        constexpr int32_t neighbours = 4;
        int32_t again = 0;
        for (int32_t h = bad + 1; h < highest && h <= bad + neighbours; ++h) {
            if (!fits_at(t, h, &ok))
                return 0;
            if (ok)
                again = h;
        }
        if (!again)
            break;
        good = again, bad = highest;
    }
    *chosen = good, *fits = true;
    return 1;
}

} // namespace vantle_internal
