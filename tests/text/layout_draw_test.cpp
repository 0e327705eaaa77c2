// Library state, text layout and drawing, tested on the module's own functions.
#include "vantle.cpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Exact layout values hold only for the reference font; with another one these
// tests say so and skip rather than pass.
class ReferenceFont : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!VANTLE_REFERENCE_FONT)
            GTEST_SKIP() << "the embedded font is not the reference Caladea-Regular.ttf 1.002, whose metrics these "
                            "values need; configure with -DVANTLE_FONT=path/to/it";
        ASSERT_EQ(vantle_init(), 1);
    }
};

rgba_image make_canvas(int32_t w, int32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
    rgba_image img;
    img.width = w;
    img.height = h;
    img.pixels.reset(static_cast<uint8_t *>(std::malloc(static_cast<size_t>(w) * h * 4)));
    for (int64_t i = 0; i < static_cast<int64_t>(w) * h; ++i) {
        uint8_t *p = img.pixels.get() + i * 4;
        p[0] = r, p[1] = g, p[2] = b, p[3] = a;
    }
    return img;
}

const uint8_t *pixel(const rgba_image &img, int x, int y) { return img.pixels.get() + (static_cast<size_t>(y) * img.width + x) * 4; }

std::vector<uint8_t> bytes_of(const rgba_image &img)
{
    return {img.pixels.get(), img.pixels.get() + static_cast<size_t>(img.width) * img.height * 4};
}

// A text laid out as the file operations lay it out.
std::unique_ptr<vantle_text> measured(const char *text, int32_t pixel_height)
{
    auto t = std::make_unique<vantle_text>();
    t->style.pixel_height = effective_pixel_height(pixel_height);
    EXPECT_TRUE(decode_text(text, TEXT_BYTES, pixel_height, t.get()) && ensure_laid_out(*t)) << s_err;
    return t;
}

// Draws a laid-out text's glyphs in white with the layout box at (x, y), each
// line aligned in it: 0 left, 1 centred, 2 right.
int draw_laid(rgba_image *img, const vantle_text &t, int64_t x, int64_t y, int align = 0)
{
    if (!rasterise_reaching(t, x, y, align, img->width, img->height))
        return 0;
    draw_glyphs(img, t, x, y, align, paint{255, 255, 255, 1.0f});
    return 1;
}

// Lays out and draws `text` as vantle_add does.
void draw_as_add(rgba_image *img, const char *text, int64_t x, int64_t y, int32_t pixel_height, float opacity, int r,
                 int g, int b)
{
    EXPECT_EQ(draw_text(img, text, TEXT_BYTES, x, y, pixel_height, opacity, r, g, b, VANTLE_TOP_LEFT), 1) << s_err;
}

// ---------------------------------------------------------------------------
// State and failure text

TEST(State, LastErrorIsEmptyAtLoad) { EXPECT_STREQ(vantle_last_error(), ""); }

TEST(State, InitParsesOnceAndClearsTheFailureText)
{
    set_err("stale");
    ASSERT_EQ(vantle_init(), 1);
    EXPECT_STREQ(vantle_last_error(), "");
    // A second init must not parse again: a marker left in the parsed state
    // survives it (and is taken out again for the tests after this one).
    const int glyphs = s_font.numGlyphs;
    s_font.numGlyphs = -7;
    EXPECT_EQ(vantle_init(), 1);
    EXPECT_EQ(s_font.numGlyphs, -7);
    s_font.numGlyphs = glyphs;
    EXPECT_STREQ(vantle_last_error(), "");
}

TEST(State, AfterCleanupTheNextCallFindsTheFontAsAParseWouldLeaveIt)
{
    const auto before = measured("AV\nTo", 32);
    set_err("stale");
    vantle_cleanup();
    EXPECT_EQ(s_font_ready, 0);
    EXPECT_STREQ(vantle_last_error(), "");
    vantle_cleanup();
    const auto after = measured("AV\nTo", 32);
    EXPECT_EQ(s_font_ready, 1);
    EXPECT_EQ(after->layout.width, before->layout.width);
    EXPECT_EQ(after->layout.height, before->layout.height);
    EXPECT_EQ(after->layout.ascent, before->layout.ascent);
}

TEST(State, FailureTextIsCutAt511Characters)
{
    const std::string path(600, 'p');
    const char *text = set_err("cannot read file: %s", path.c_str());
    EXPECT_EQ(text, vantle_last_error());
    EXPECT_EQ(std::strlen(text), 511u);
    EXPECT_EQ(std::string(text), ("cannot read file: " + path).substr(0, 511));
}

TEST(State, FailureTextStaysUntilASuccessfulCall)
{
    EXPECT_EQ(vantle_create(nullptr, "x", 1, 1, 0, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_STREQ(vantle_last_error(), "invalid argument: output path is NULL");
    EXPECT_STREQ(vantle_last_error(), "invalid argument: output path is NULL");
    EXPECT_EQ(vantle_init(), 1);
    EXPECT_STREQ(vantle_last_error(), "");
}

// ---------------------------------------------------------------------------
// Layout

using Layout = ReferenceFont;

TEST_F(Layout, LineHeightAndAscentByPixelHeight)
{
    struct row { int32_t pixel_height, line_height, ascent; };
    const row rows[] = {{7, 8, 6},    {8, 8, 7},    {12, 12, 10}, {13, 14, 11}, {14, 15, 12},
                        {16, 16, 13}, {24, 24, 20}, {26, 27, 22}, {32, 32, 26}, {48, 48, 39},
                        {64, 64, 52}, {100, 100, 82}, {0, 24, 20}, {-5, 24, 20}};
    for (const row &r : rows) {
        const auto t = measured("", r.pixel_height);
        const text_layout &box = t->layout;
        EXPECT_EQ(box.line_height, r.line_height) << "pixel height " << r.pixel_height;
        EXPECT_EQ(box.ascent, r.ascent) << "pixel height " << r.pixel_height;
        EXPECT_EQ(box.width, 1);
        EXPECT_EQ(box.height, r.line_height);
    }
}

// float rounding of 1172 x scale puts these sizes one pixel above their height.
TEST_F(Layout, LineHeightExceedsPixelHeightExactlyWhereFloatRoundingSaysSo)
{
    const std::vector<int32_t> taller = {7, 13, 14, 26, 27, 28, 29, 52, 54, 56, 58, 104, 108, 112, 116};
    for (int32_t h = 1; h <= 116; ++h) {
        const bool is_taller = std::find(taller.begin(), taller.end(), h) != taller.end();
        if (h > 100 && !is_taller)
            continue;
        EXPECT_EQ(measured("", h)->layout.line_height, is_taller ? h + 1 : h) << "pixel height " << h;
    }
    EXPECT_EQ(measured("A\nB", 7)->layout.height, 16);
}

TEST_F(Layout, LinesWidthsAndBoxes)
{
    struct row {
        const char *text;
        int32_t pixel_height;
        std::vector<int32_t> widths;
        int32_t box_width, box_height;
    };
    const row rows[] = {
        {"", 32, {0}, 1, 32},
        {"A", 32, {18}, 18, 32},
        {"A", 100, {54}, 54, 100},
        {"A\n\nA", 32, {18, 0, 18}, 18, 96},
        {"A\n", 32, {18, 0}, 18, 64},
        {"\n", 0, {0, 0}, 1, 48},
        {"To", 100, {89}, 89, 100},   // kerned by -81 units; 96 without
        {"AV", 100, {100}, 100, 100}, // 105 without kerning
        {"AV", 32, {32}, 32, 32},
        {"A\nV", 32, {18, 17}, 18, 64}, // no kerning across a line feed
        {"\xE9", 32, {7}, 7, 32},       // a signed byte: glyph 0, 220 units
        {"\r", 32, {7}, 7, 32},         // an ordinary character, not a line end
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << '"' << r.text << "\" at " << r.pixel_height);
        const auto t = measured(r.text, r.pixel_height);
        const text_layout &box = t->layout;
        ASSERT_EQ(box.line_count, static_cast<int32_t>(r.widths.size()));
        for (size_t i = 0; i < r.widths.size(); ++i)
            EXPECT_EQ(box.lines.get()[i].width, r.widths[i]) << "line " << i;
        EXPECT_EQ(box.width, r.box_width);
        EXPECT_EQ(box.height, r.box_height);
    }
}

TEST_F(Layout, LinesAreTheTextsCharactersWithoutTheLineFeeds)
{
    const auto t = measured("ab\n\ncd\r\n", 20);
    ASSERT_EQ(t->layout.line_count, 4);
    const laid_line *l = t->layout.lines.get();
    const std::pair<int32_t, int32_t> want[] = {{0, 2}, {3, 3}, {4, 7}, {8, 8}};
    for (int n = 0; n < 4; ++n) {
        EXPECT_EQ(l[n].begin, want[n].first) << "line " << n;
        EXPECT_EQ(l[n].end, want[n].second) << "line " << n;
    }
}

TEST(LayoutLimits, SizesBeyondInt32FailAndNameThePixelHeight)
{
    const std::string many_lines(3000, '\n');
    struct row { const char *text; int32_t pixel_height; };
    const row rows[] = {
        {"A\nA", INT32_MAX},              // two lines of 2^31 - 1 pixels
        {"AAAA", 2000000000},              // one line wider than INT32_MAX
        {many_lines.c_str(), 1000000},     // 3001 lines of a million pixels
    };
    for (const row &r : rows) {
        vantle_text t;
        t.style.pixel_height = r.pixel_height;
        EXPECT_FALSE(decode_text(r.text, TEXT_BYTES, r.pixel_height, &t) && ensure_laid_out(t));
        EXPECT_EQ(std::string(s_err), "text too large to lay out at pixel height " + std::to_string(r.pixel_height));
        EXPECT_FALSE(t.laid_out);
    }
    EXPECT_EQ(measured("A", 2000000000)->layout.line_count, 1);
}

// ---------------------------------------------------------------------------
// Boxes

TEST(FillRect, ClipsToTheCanvasAndPaintsOpaque)
{
    rgba_image img = make_canvas(100, 4, 1, 2, 3, 0);
    fill_rect(&img, -10, 1, 20, 2, -20, 300, 128);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 100; ++x) {
            const bool inside = x < 10 && (y == 1 || y == 2);
            const std::vector<uint8_t> want = inside ? std::vector<uint8_t>{0, 255, 128, 255} : std::vector<uint8_t>{1, 2, 3, 0};
            ASSERT_EQ(std::vector<uint8_t>(pixel(img, x, y), pixel(img, x, y) + 4), want) << x << "," << y;
        }
}

TEST(FillRect, EmptyAndWildRectangles)
{
    struct row { int64_t x, y, w, h; bool paints_all; };
    const row rows[] = {
        {0, 0, 0, 4, false},
        {0, 0, 4, -1, false},
        {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, false},
        {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, false},
        {INT32_MIN, INT32_MIN, INT64_C(1) << 33, INT64_C(1) << 33, true},
        {-1, -1, INT64_C(4294967294) + 2, INT64_C(4294967294) + 2, true},
    };
    for (const row &r : rows) {
        rgba_image img = make_canvas(4, 4, 0, 0, 0, 0);
        fill_rect(&img, r.x, r.y, r.w, r.h, 9, 9, 9);
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(img.pixels.get()[i * 4 + 3], r.paints_all ? 255 : 0) << r.x << " " << r.w;
    }
}

// ---------------------------------------------------------------------------
// Blending

TEST(Blend, StraightAlphaSourceOver)
{
    struct row { uint8_t v; float opacity; std::vector<uint8_t> before; int r, g, b; std::vector<uint8_t> after; };
    const row rows[] = {
        {255, 1.0f, {10, 20, 30, 255}, 200, 100, 50, {200, 100, 50, 255}},  // full coverage: the colour
        {128, 1.0f, {0, 0, 0, 255}, 255, 255, 255, {128, 128, 128, 255}},   // half coverage on black
        {77, 1.0f, {90, 80, 70, 0}, 200, 100, 50, {200, 100, 50, 77}},      // transparent: colour, alpha v
        {255, 0.5f, {0, 0, 0, 255}, 255, 0, 0, {128, 0, 0, 255}},
        {255, 0.0f, {1, 2, 3, 4}, 255, 255, 255, {1, 2, 3, 4}},
        {0, 1.0f, {1, 2, 3, 4}, 255, 255, 255, {1, 2, 3, 4}},
        {255, std::nanf(""), {1, 2, 3, 4}, 255, 255, 255, {1, 2, 3, 4}},
        // Partial coverage over partial alpha, where R x d x k must be (R x d) x k:
        // R x (d x k) would give 163.
        {4, 1.0f, {170, 170, 170, 68}, 37, 37, 37, {162, 162, 162, 71}},
    };
    for (const row &r : rows) {
        std::vector<uint8_t> px = r.before;
        blend_pixel(px.data(), r.v, r.opacity, r.r, r.g, r.b);
        EXPECT_EQ(px, r.after) << "v " << int(r.v) << " opacity " << r.opacity;
    }
}

// ---------------------------------------------------------------------------
// Drawing text

using Drawing = ReferenceFont;

TEST_F(Drawing, GlyphOfAAt32LandsInItsPixelBox)
{
    int x0, y0, x1, y1;
    const float scale = scale_for(32);
    stbtt_GetCodepointBitmapBox(&s_font, 'A', scale, scale, &x0, &y0, &x1, &y1);
    EXPECT_EQ(std::vector<int>({x0, y0, x1, y1}), std::vector<int>({0, -19, 17, 0}));

    // White on opaque black at opacity 1 leaves the coverage itself in each channel.
    rgba_image img = make_canvas(60, 60, 0, 0, 0, 255);
    draw_as_add(&img, "A", 10, 10, 32, 1.0f, 255, 255, 255);
    std::vector<uint8_t> coverage(17 * 19);
    stbtt_MakeCodepointBitmap(&s_font, coverage.data(), 17, 19, 17, scale, scale, 'A');
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 60; ++x) {
            const bool in_box = x >= 10 && x <= 26 && y >= 17 && y <= 35; // baseline 36 = 10 + ascent 26
            const uint8_t want = in_box ? coverage[(y - 17) * 17 + (x - 10)] : 0;
            ASSERT_EQ(pixel(img, x, y)[0], want) << x << "," << y;
            ASSERT_EQ(pixel(img, x, y)[3], 255);
        }
}

TEST_F(Drawing, EachLineSitsOneLineHeightBelowTheLast)
{
    const auto t = measured("A", 20);
    const text_layout &box = t->layout;
    EXPECT_EQ(box.line_height, 20); // not one of the heights whose line is a pixel taller
    rgba_image together = make_canvas(40, 90, 0, 0, 0, 255), apart = make_canvas(40, 90, 0, 0, 0, 255);
    draw_as_add(&together, "A\nA\nA", 10, 5, 20, 1.0f, 255, 255, 255);
    for (int n = 0; n < 3; ++n)
        draw_as_add(&apart, "A", 10, 5 + n * box.line_height, 20, 1.0f, 255, 255, 255);
    EXPECT_EQ(bytes_of(together), bytes_of(apart));
}

// Each line is centred on its own: a narrower line by an odd number of
// pixels starts on a half pixel, and a single glyph lands on its floor.
TEST_F(Drawing, CentredLinesStartEachAtTheirOwnHalf)
{
    const int a_width = measured("A", 32)->layout.width;
    for (const char *wide : {"AV", "AAA", "Wide", "VAVA"}) {
        const int d = measured(wide, 32)->layout.width - a_width;
        if (d % 2 == 0)
            continue;
        const std::string text = std::string(wide) + "\nA";
        const auto t = measured(text.c_str(), 32);
        const text_layout &box = t->layout;
        rgba_image together = make_canvas(120, 80, 0, 0, 0, 255), apart = make_canvas(120, 80, 0, 0, 0, 255);
        draw_laid(&together, *t, 10, 4, 1);
        draw_as_add(&apart, wide, 10, 4, 32, 1.0f, 255, 255, 255);
        draw_as_add(&apart, "A", 10 + d / 2, 4 + box.line_height, 32, 1.0f, 255, 255, 255); // floor(10 + d / 2)
        EXPECT_EQ(bytes_of(together), bytes_of(apart)) << wide;
        return;
    }
    FAIL() << "no line of odd width difference among the candidates";
}

TEST_F(Drawing, OpacityIsClampedAndColoursToo)
{
    rgba_image base = make_canvas(40, 40, 30, 60, 90, 255);
    rgba_image none = make_canvas(40, 40, 30, 60, 90, 255);
    draw_as_add(&none, "Hi", 2, 2, 24, -1.0f, 0, 0, 0);
    EXPECT_EQ(bytes_of(none), bytes_of(base));

    rgba_image two = make_canvas(40, 40, 30, 60, 90, 255), one = make_canvas(40, 40, 30, 60, 90, 255);
    draw_as_add(&two, "Hi", 2, 2, 24, 2.0f, -20, 300, 7);
    draw_as_add(&one, "Hi", 2, 2, 24, 1.0f, 0, 255, 7);
    EXPECT_EQ(bytes_of(two), bytes_of(one));
    EXPECT_NE(bytes_of(one), bytes_of(base));
}

TEST_F(Drawing, CentringStartsNarrowLinesOnAHalfPixel)
{
    const auto t = measured("A", 32);
    const laid_line line = t->layout.lines.get()[0];
    auto draw = [&](int64_t x, int32_t box_width, int center) {
        rgba_image img = make_canvas(60, 40, 0, 0, 0, 255);
        t->layout.width = box_width; // the box of a wider line elsewhere
        draw_laid(&img, *t, x, 0, center);
        return bytes_of(img);
    };
    EXPECT_EQ(draw(10, line.width, 1), draw(10, line.width, 0));      // as wide as the box: starts at x
    EXPECT_EQ(draw(10, line.width + 5, 1), draw(12, line.width, 0));  // floor(10 + 2.5) = 12
    EXPECT_NE(draw(10, line.width + 5, 1), draw(10, line.width, 0));
}

TEST_F(Drawing, TextPartlyOutsideIsClipped)
{
    rgba_image whole = make_canvas(80, 80, 0, 0, 0, 255);
    draw_as_add(&whole, "Wg\nqA", 20, 20, 32, 1.0f, 255, 255, 255);
    rgba_image part = make_canvas(30, 30, 0, 0, 0, 255);
    draw_as_add(&part, "Wg\nqA", -7, -9, 32, 1.0f, 255, 255, 255);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 30; ++x)
            ASSERT_EQ(pixel(part, x, y)[0], pixel(whole, x + 27, y + 29)[0]) << x << "," << y;
}

TEST_F(Drawing, LargeGlyphsKeepTheirPixelsWhereverTheyAreClipped)
{
    // 'A' at 16000 pixels is over 8000 pixels square; a small canvas over the
    // edge of its stroke sees exactly the glyph's own coverage.
    const int32_t height = 16000;
    const float scale = scale_for(height);
    int x0, y0, x1, y1;
    stbtt_GetCodepointBitmapBox(&s_font, 'A', scale, scale, &x0, &y0, &x1, &y1);
    const int gw = x1 - x0, gh = y1 - y0;
    std::vector<uint8_t> whole(static_cast<size_t>(gw) * gh);
    stbtt_MakeCodepointBitmap(&s_font, whole.data(), gw, gh, gw, scale, scale, 'A');

    // Put the canvas over the left edge of the left stroke, half way down.
    const int gy = gh / 2;
    int gx = 0;
    while (gx < gw && whole[static_cast<size_t>(gy) * gw + gx] == 0)
        ++gx;
    rgba_image img = make_canvas(64, 48, 0, 0, 0, 255);
    const int64_t glyph_left = -(gx - 32), glyph_top = -(gy - 24);
    draw_as_add(&img, "A", glyph_left - x0, glyph_top - y0 - measured("A", height)->layout.ascent, height, 1.0f, 255, 255, 255);
    int partial = 0;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            const int want = whole[static_cast<size_t>(y + gy - 24) * gw + (x + gx - 32)];
            ASSERT_EQ(pixel(img, x, y)[0], want) << x << "," << y;
            partial += want > 0 && want < 255;
        }
    EXPECT_GT(partial, 20); // the window crosses the stroke's anti-aliased edge
}

// A large glyph's bitmap is made only where the glyph lands on the canvas:
// measuring takes its box, and a drawing off the canvas needs none.
TEST_F(Drawing, LargeGlyphsAreRasterisedOnlyWhereTheyLand)
{
    using text_ptr = std::unique_ptr<vantle_text, decltype(&vantle_text_free)>;
    auto bitmaps = [](const vantle_text &t) {
        int made = 0;
        for (int32_t i = 0; i < t.glyph_count; ++i)
            made += t.glyphs[i].pixels != nullptr;
        return made;
    };
    text_ptr t(vantle_text_new("hello world", 4000), vantle_text_free);
    vantle_text_metrics m{};
    ASSERT_EQ(vantle_text_measure(t.get(), &m), 1);
    EXPECT_EQ(bitmaps(*t), 0);
    EXPECT_GT(m.ink_right - m.ink_left, 10000);

    rgba_image img = make_canvas(300, 300, 0, 0, 0, 255);
    const std::vector<uint8_t> blank = bytes_of(img);
    // Tiled with the widest gaps, the canvas lies in a gap between copies.
    for (const bool tiled : {false, true})
        for (const float angle : {0.0f, 90.0f}) {
            text_ptr off(vantle_text_new("hello world", 4000), vantle_text_free);
            ASSERT_EQ(vantle_text_set_angle(off.get(), angle), 1);
            ASSERT_EQ(vantle_text_set_placement(off.get(), VANTLE_TOP_LEFT, 100000, 0), 1);
            if (tiled)
                ASSERT_EQ(vantle_text_set_tile(off.get(), 65536, 65536), 1);
            ASSERT_EQ(draw_text_object(&img, *off), 1) << s_err;
            ASSERT_EQ(vantle_text_measure(off.get(), &m), 1);
            EXPECT_EQ(bitmaps(*off), 0) << "angle " << angle << (tiled ? ", tiled" : "");
        }
    EXPECT_EQ(bytes_of(img), blank);
    // One character a line, the first glyph's box at the canvas's corner:
    // only that glyph reaches the canvas, tiled too.
    for (const bool tiled : {false, true}) {
        rgba_image canvas = make_canvas(300, 300, 0, 0, 0, 255);
        text_ptr wrapped(vantle_text_new("hello world", 4000), vantle_text_free);
        ASSERT_EQ(vantle_text_set_wrap(wrapped.get(), 1), 1);
        ASSERT_EQ(vantle_text_measure(wrapped.get(), &m), 1);
        const glyph_bitmap &h = wrapped->glyphs[wrapped->chars.get()[0].glyph];
        ASSERT_EQ(vantle_text_set_placement(wrapped.get(), VANTLE_TOP_LEFT, -h.x0, -(wrapped->layout.ascent + h.y0)), 1);
        if (tiled)
            ASSERT_EQ(vantle_text_set_tile(wrapped.get(), 65536, 65536), 1);
        ASSERT_EQ(draw_text_object(&canvas, *wrapped), 1) << s_err;
        ASSERT_EQ(vantle_text_measure(wrapped.get(), &m), 1);
        EXPECT_EQ(bitmaps(*wrapped), 1) << (tiled ? "tiled" : "");
        EXPECT_NE(bytes_of(canvas), blank);
    }
    // An outline too large for its plane is refused before any bitmap is made.
    text_ptr outlined(vantle_text_new("hello world", 8000), vantle_text_free);
    ASSERT_EQ(vantle_text_set_outline(outlined.get(), 10, 0, 0, 0), 1);
    EXPECT_EQ(draw_text_object(&img, *outlined), 0);
    EXPECT_EQ(bitmaps(*outlined), 0);
}

// Wherever a text lands, even billions of pixels away, the canvas shows the
// window of it that lies there: the same pixels as the text drawn close by on
// a canvas large enough, shifted; nothing where it lies off the canvas or its
// glyphs are too large to rasterise. A rectangle fills exactly its clipped part.
TEST(DrawingLimits, WildPositionsAndSizesStayDefined)
{
    ASSERT_EQ(vantle_init(), 1);
    const int64_t positions[] = {INT32_MIN, -100000, -260, -30, -12, -5, 0, 3, 100000, INT32_MAX,
                                 static_cast<int64_t>(INT32_MAX) * 2, static_cast<int64_t>(INT32_MIN) * 2};
    const int32_t heights[] = {INT32_MIN, -1, 1, 5, 300, 5000000, 2000000000};
    using bytes = std::vector<uint8_t>;
    int drawn = 0;
    for (const int32_t h : heights) {
        vantle_text t;
        t.style.pixel_height = effective_pixel_height(h);
        if (!decode_text("Ag\n|", TEXT_BYTES, h, &t) || !ensure_laid_out(t))
            continue;
        const text_layout &box = t.layout;
        const bool close_by = box.width < 4000 && box.height < 4000;
        const int64_t margin = 64;
        rgba_image reference = make_canvas(close_by ? box.width + 2 * margin : 1, close_by ? box.height + 2 * margin : 1, 0, 0, 0, 0);
        if (close_by)
            draw_laid(&reference, t, margin, margin);
        for (const int64_t x : positions)
            for (const int64_t y : positions) {
                rgba_image img = make_canvas(16, 16, 0, 0, 0, 0);
                EXPECT_EQ(draw_laid(&img, t, x, y), 1);
                const int64_t fill_w = box.width + static_cast<int64_t>(INT32_MAX) * 2, fill_h = box.height;
                bytes text_only(img.pixels.get(), img.pixels.get() + 16 * 16 * 4);
                fill_rect(&img, x, y, fill_w, fill_h, 1, 2, 3);
                for (int64_t r = 0; r < 16; ++r)
                    for (int64_t c = 0; c < 16; ++c) {
                        const size_t at = static_cast<size_t>(r * 16 + c) * 4;
                        bytes text(4, 0);
                        const int64_t rx = c - x + margin, ry = r - y + margin;
                        if (close_by && rx >= 0 && ry >= 0 && rx < reference.width && ry < reference.height)
                            text.assign(reference.pixels.get() + (ry * reference.width + rx) * 4,
                                        reference.pixels.get() + (ry * reference.width + rx) * 4 + 4);
                        const bool filled = c >= x && c < x + fill_w && r >= y && r < y + fill_h;
                        ASSERT_EQ(bytes(text_only.begin() + at, text_only.begin() + at + 4), text)
                            << "height " << h << " at " << x << "," << y << ": pixel " << c << "," << r;
                        const bytes want = filled ? bytes{1, 2, 3, 255} : text;
                        ASSERT_EQ(bytes(img.pixels.get() + at, img.pixels.get() + at + 4), want)
                            << "filled at " << x << "," << y << ": pixel " << c << "," << r;
                    }
                drawn += text_only != bytes(16 * 16 * 4, 0);
            }
    }
    EXPECT_GT(drawn, 0); // some placements did put ink on the canvas
}

} // namespace
