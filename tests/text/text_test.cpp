// Texts made once and drawn anywhere: each option's meaning on small
// canvases, through the shared library.
#include "library.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Lets unique_ptr own a library handle: the text is released when text_ptr goes out of scope, also
// when a failed ASSERT returns early from a test. unique_ptr does not call the deleter for a null
// pointer.
struct text_deleter {
    void operator()(vantle_text *t) const { vantle_text_free(t); }
};
using text_ptr = std::unique_ptr<vantle_text, text_deleter>;

// Creation is checked with EXPECT, not ASSERT, because gtest's ASSERT macros return without a
// value and so only compile in functions returning void. After a failure the caller therefore
// still gets a null text_ptr, with the library's message already in the test log.
text_ptr text_of(const char *utf8, int pixel_height)
{
    text_ptr t(vantle_text_new(utf8, pixel_height));
    EXPECT_TRUE(t) << vantle_last_error();
    return t;
}

image_ptr canvas(int w, int h, int r = 0, int g = 0, int b = 0)
{
    image_ptr image(vantle_image_new(w, h, r, g, b));
    EXPECT_TRUE(image) << vantle_last_error();
    return image;
}

// A canvas of random opaque and translucent pixels.
image_ptr noise(int w, int h, unsigned seed)
{
    std::mt19937 random(seed);
    // The cast widens before the multiplication, so the byte count is computed in size_t rather
    // than int.
    std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
    // Each step keeps the low eight bits of one generator output. Equal size and seed give equal
    // bytes, which is what lets a test call noise twice and treat the results as two copies of one
    // canvas. Alpha is random too, so blending over translucent pixels is exercised.
    for (auto &v : rgba)
        v = static_cast<uint8_t>(random());
    image_ptr image(vantle_image_from_rgba(rgba.data(), w, h, static_cast<size_t>(w) * 4));
    EXPECT_TRUE(image);
    return image;
}

// Returns a copy, so a snapshot taken before a draw stays as it was when the image changes
// afterwards. The length is width times height times 4, which reads the rows as tightly packed
// RGBA.
bytes pixels_of(vantle_image *image)
{
    const uint8_t *p = vantle_image_pixels(image);
    return {p, p + static_cast<size_t>(vantle_image_width(image)) * vantle_image_height(image) * 4};
}

// The struct starts zeroed, so a failed measurement is reported here and the caller goes on with
// defined values instead of indeterminate ones.
vantle_text_metrics metrics_of(const vantle_text *t)
{
    vantle_text_metrics m{};
    EXPECT_EQ(vantle_text_measure(t, &m), 1) << vantle_last_error();
    return m;
}

// Tests derive their wrap widths from this instead of writing pixel counts down, so the
// expectations follow whatever glyph widths the font has. The height is measured but dropped.
int width_of(const char *utf8, int pixel_height)
{
    int w = 0, h = 0;
    EXPECT_EQ(vantle_measure_text(utf8, pixel_height, &w, &h), 1);
    return w;
}

// A half-open rectangle: right and bottom lie one past the last pixel, so right - left is the
// width. The defaults are an inverted, empty box, which makes the first min and max in changed()
// take that pixel's coordinates. Don't subtract the sides of an empty box, as INT_MIN - INT_MAX
// overflows.
struct box {
    int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;
    bool operator==(const box &) const = default;
};

// gtest finds this operator when an EXPECT_EQ on two boxes fails and prints the coordinates
// instead of raw bytes.
std::ostream &operator<<(std::ostream &out, const box &b)
{
    return out << "[" << b.left << ", " << b.top << ") .. (" << b.right << ", " << b.bottom << ")";
}

// The box of the pixels that differ between two images of one size.
box changed(vantle_image *before, vantle_image *after)
{
    // The loop below runs over the length of a and indexes b with the same offsets, so both images
    // must have the same dimensions; nothing here checks it.
    const bytes a = pixels_of(before), b = pixels_of(after);
    const int w = vantle_image_width(before);
    box out;
    for (size_t i = 0; i < a.size(); i += 4)
        if (std::memcmp(&a[i], &b[i], 4) != 0) {
            // Turns a byte offset back into coordinates. With w = 120 and i = 976 the pixel number
            // is 244, giving x = 244 % 120 = 4 and y = 244 / 120 = 2.
            const int x = static_cast<int>(i / 4 % w), y = static_cast<int>(i / 4 / w);
            // The + 1 makes right and bottom exclusive: a single changed pixel at (4, 2) yields
            // [4, 2) .. (5, 3), a box one pixel wide and high.
            out = {std::min(out.left, x), std::min(out.top, y), std::max(out.right, x + 1), std::max(out.bottom, y + 1)};
        }
    return out;
}

// The image turned a quarter anticlockwise `turns` times.
image_ptr turned(vantle_image *image, int turns)
{
    const int w = vantle_image_width(image), h = vantle_image_height(image);
    // An odd number of quarter turns swaps width and height. The mapping below knows turns 1 to 3
    // and copies straight for anything else, so callers must pass 0 to 3.
    const int tw = turns % 2 ? h : w, th = turns % 2 ? w : h;
    const uint8_t *p = vantle_image_pixels(image);
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Finds where source pixel (x, y) lands. For one turn of a 90x70 image the top right
            // pixel (89, 0) goes to tx = 0, ty = 90 - 1 - 89 = 0, the top left corner, which is
            // what an anticlockwise turn does.
            int tx = x, ty = y;
            if (turns == 1)
                tx = y, ty = w - 1 - x;
            else if (turns == 2)
                tx = w - 1 - x, ty = h - 1 - y;
            else if (turns == 3)
                tx = h - 1 - y, ty = x;
            // The target row is scaled by the turned width tw and the source row by w; mixing them
            // up would shear any image that is not square.
            std::memcpy(&out[(static_cast<size_t>(ty) * tw + tx) * 4], p + (static_cast<size_t>(y) * w + x) * 4, 4);
        }
    return image_ptr(vantle_image_from_rgba(out.data(), tw, th, static_cast<size_t>(tw) * 4));
}

class Text : public ::testing::Test {
protected:
    // The library is initialised before each test of this fixture. A fatal failure in SetUp makes
    // gtest skip the test body, so no test draws with a library that did not start.
    void SetUp() override { ASSERT_EQ(vantle_init(), 1); }
};

// With only colour and placement set a text draws what draw_text draws.
TEST_F(Text, ColourAndPlacementAloneDrawWhatDrawTextDraws)
{
    // The strings cover the empty text, a line feed, multi-byte UTF-8 and a blank line between two
    // others.
    const char *const texts[] = {"", "A", "Hello, World", "To AV\nWa.", "caf\xC3\xA9 \xE2\x82\xAC\n\nx"};
    const int placements[] = {VANTLE_TOP_LEFT, VANTLE_CENTER, VANTLE_BOTTOM_RIGHT | VANTLE_ALIGN_CENTER, VANTLE_RIGHT};
    // The fixed seed makes each run try the same positions, sizes and opacities, so a failure can
    // be reproduced.
    std::mt19937 random(7);
    for (const char *s : texts)
        for (const int placement : placements) {
            // Positions run from -20 to 39 on a 90x70 canvas, so some draws are pushed partly past
            // an edge and clipping has to agree between the two calls as well.
            const int x = static_cast<int>(random() % 60) - 20, y = static_cast<int>(random() % 60) - 20;
            const int px = 8 + static_cast<int>(random() % 30);
            // Opacity moves in hundredths from 0.00 to 1.00, both ends included, so fully
            // invisible and fully opaque text can both occur.
            const float opacity = static_cast<float>(random() % 101) / 100.0f;
            // Both canvases come from the same seed and start out identical; any difference
            // afterwards comes from the drawing.
            image_ptr a = noise(90, 70, 3), b = noise(90, 70, 3);
            ASSERT_EQ(vantle_image_draw_text(a.get(), s, x, y, px, opacity, 10, 200, 30, placement), 1);
            text_ptr t = text_of(s, px);
            ASSERT_EQ(vantle_text_set_color(t.get(), 10, 200, 30, opacity), 1);
            ASSERT_EQ(vantle_text_set_placement(t.get(), placement, x, y), 1);
            ASSERT_EQ(vantle_image_draw(b.get(), t.get()), 1) << vantle_last_error();
            EXPECT_EQ(pixels_of(a.get()), pixels_of(b.get())) << s << " placement " << placement;
        }
}

TEST_F(Text, DefaultsAreWhiteOpaqueAtTheTopLeft)
{
    // The reference image spells out the defaults as explicit arguments: position 0, 0, opacity 1,
    // white, top left. The text object drawn on b has nothing set but its string and size.
    image_ptr a = noise(40, 30, 1), b = noise(40, 30, 1);
    ASSERT_EQ(vantle_image_draw_text(a.get(), "Hi", 0, 0, 20, 1.0f, 255, 255, 255, VANTLE_TOP_LEFT), 1);
    text_ptr t = text_of("Hi", 20);
    ASSERT_EQ(vantle_image_draw(b.get(), t.get()), 1);
    EXPECT_EQ(pixels_of(a.get()), pixels_of(b.get()));
    const vantle_text_metrics m = metrics_of(t.get());
    int w = 0, h = 0;
    ASSERT_EQ(vantle_measure_text("Hi", 20, &w, &h), 1);
    EXPECT_EQ(m.width, w);
    EXPECT_EQ(m.height, h);
    EXPECT_EQ(m.pixel_height, 20);
    EXPECT_EQ(m.fits, 1);
    EXPECT_EQ(m.lines, 1);
}

// A refused value names its range and leaves the text as it was.
TEST_F(Text, OutOfRangeValuesAreRefusedWithTheirRangeAndChangeNothing)
{
    text_ptr t = text_of("Abc", 20);
    // Drawn before any refused call. The same text is drawn again at the end, and equal pixels
    // show that no rejected value was partly stored.
    image_ptr before = canvas(40, 30);
    ASSERT_EQ(vantle_image_draw(before.get(), t.get()), 1);
    vantle_text *p = t.get();
    // Building this array runs each call in order, before the loop starts, so the last error has
    // been overwritten many times by then. The loop therefore compares only the statuses and uses
    // the message as a label for a failing row.
    const struct {
        int status;
        const char *error;
    } rows[] = {
        {vantle_text_set_color(p, 256, 0, 0, 1.0f), "a colour component must be from 0 to 255, not 256"},
        {vantle_text_set_color(p, 0, 0, 0, NAN), "opacity must be from 0 to 1, not nan"},
        {vantle_text_set_color(p, 0, 0, 0, 1.5f), "opacity must be from 0 to 1, not 1.5"},
        {vantle_text_set_placement(p, 9, 0, 0), "invalid placement: 9 (a gravity 0..8, or-ed with an alignment 0x10, 0x20 or 0x30)"},
        {vantle_text_set_wrap(p, -1), "the wrap width must be from 0 to 2147483647, not -1"},
        {vantle_text_set_fit(p, 10, 0, 0), "fitting needs a width and a height, or 0 and 0 for none, not 10x0"},
        {vantle_text_set_fit(p, 10, 10, 21), "the smallest pixel height must be from 0 to 20, not 21"},
        {vantle_text_set_fit(p, -10, 10, 1), "the fitting width must be from 0 to 2147483647, not -10"},
        {vantle_text_set_spacing(p, 5000, 0), "line spacing must be from -4096 to 4096, not 5000"},
        {vantle_text_set_spacing(p, 0, INT_MIN), "letter spacing must be from -4096 to 4096, not -2147483648"},
        {vantle_text_set_outline(p, 101, 0, 0, 0), "the outline width must be from 0 to 100, not 101"},
        {vantle_text_set_shadow(p, 1, 1, -1, 0, 0, 0, 1.0f), "the shadow blur must be from 0 to 255, not -1"},
        {vantle_text_set_shadow(p, 9999, 1, 0, 0, 0, 0, 1.0f), "a shadow offset must be from -4096 to 4096, not 9999"},
        {vantle_text_set_box(p, 0, 0, 0, 1.0f, -1), "the padding must be from 0 to 4096, not -1"},
        {vantle_text_set_angle(p, INFINITY), "the angle must be a finite number of degrees, not inf"},
        {vantle_text_set_angle(p, NAN), "the angle must be a finite number of degrees, not nan"},
        {vantle_text_set_tile(p, -1, 0), "a tile gap must be from 0 to 65536, not -1"},
        {vantle_text_set_tile(p, 0, 65537), "a tile gap must be from 0 to 65536, not 65537"},
        {vantle_text_set_color(nullptr, 0, 0, 0, 1.0f), "invalid argument: text is NULL"},
        {vantle_text_measure(p, nullptr), "invalid argument: metrics is NULL"},
        {vantle_image_draw(nullptr, p), "invalid argument: image is NULL"},
        {vantle_image_draw(before.get(), nullptr), "invalid argument: text is NULL"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(r.status, 0) << r.error;
    // Each call leaves its own text: checked one at a time.
    const std::pair<std::function<int()>, const char *> some[] = {
        {[&] { return vantle_text_set_wrap(p, -1); }, "the wrap width must be from 0 to 2147483647, not -1"},
        {[&] { return vantle_text_set_color(p, 0, -1, 0, 1.0f); }, "a colour component must be from 0 to 255, not -1"},
        {[&] { return vantle_text_set_angle(p, NAN); }, "the angle must be a finite number of degrees, not nan"},
        {[&] { return vantle_text_set_fit(p, 1, 1, 21); }, "the smallest pixel height must be from 0 to 20, not 21"},
    };
    for (const auto &[call, error] : some) {
        EXPECT_EQ(call(), 0);
        EXPECT_STREQ(vantle_last_error(), error);
    }
    image_ptr after = canvas(40, 30);
    ASSERT_EQ(vantle_image_draw(after.get(), t.get()), 1);
    EXPECT_EQ(pixels_of(before.get()), pixels_of(after.get()));
    EXPECT_FALSE(vantle_text_new(nullptr, 10));
    EXPECT_STREQ(vantle_last_error(), "invalid argument: text is NULL");
    // 0xC3 opens a two-byte UTF-8 sequence, but the string ends right after it. The offset in the
    // expected message counts from zero: 'a' is byte 0 and the incomplete sequence starts at byte
    // 1.
    EXPECT_FALSE(vantle_text_new("a\xC3", 10));
    EXPECT_STREQ(vantle_last_error(), "invalid UTF-8 in text at byte 1");
    // There is no result to compare here; the test needs only that the call returns.
    vantle_text_free(nullptr);
}

// Wrapping: the pixels of the text with its line breaks written in.
TEST_F(Text, WrappingBreaksAtSpacesAndInsideWordsTooWide)
{
    const int px = 20;
    // The widths at which wrapping must change its mind: two_words just holds "aaa aaa", and
    // two_words - 1 is one pixel too narrow, which must push each word onto its own line.
    const int two_words = width_of("aaa aaa", px), one_word = width_of("aaa", px);
    // Each row pairs a text and a wrap width with the same text as it should come out, its breaks
    // written as line feeds. The second form is drawn without wrapping and serves as the
    // reference.
    struct row {
        const char *text;
        int width;
        const char *lines;
    } rows[] = {
        {"aaa aaa aaa", two_words, "aaa aaa\naaa"},
        {"aaa aaa aaa", two_words - 1, "aaa\naaa\naaa"},
        {"aaa    aaa", one_word, "aaa\naaa"},            // the spaces at the break are not drawn
        {"aaa aaa  ", two_words, "aaa aaa"},            // nor those that end the text past the width
        {"aaa aaa\naaa aaa", two_words, "aaa aaa\naaa aaa"}, // line feeds still break
        {"aaaaaaaaa", one_word, "aaa\naaa\naaa"},       // a word wider than the width alone
        {"x aaaaaa y", one_word, "x\naaa\naaa\ny"},
        {"", 5, ""},
        {"aaa", 1, "a\na\na"},                           // one character a line at least
        {"  aaa", width_of("  aaa", px), "  aaa"},       // leading spaces are the line's
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.text) + " at " + std::to_string(r.width));
        text_ptr wrapped = text_of(r.text, px), written = text_of(r.lines, px);
        ASSERT_EQ(vantle_text_set_wrap(wrapped.get(), r.width), 1);
        image_ptr a = canvas(160, 120), b = canvas(160, 120);
        ASSERT_EQ(vantle_image_draw(a.get(), wrapped.get()), 1);
        ASSERT_EQ(vantle_image_draw(b.get(), written.get()), 1);
        EXPECT_EQ(pixels_of(a.get()), pixels_of(b.get()));
        // Comparing metrics as well as pixels catches a wrong line count or size that the picture
        // would not show, such as trailing spaces still counted in the width.
        const vantle_text_metrics m = metrics_of(wrapped.get()), n = metrics_of(written.get());
        EXPECT_EQ(m.lines, n.lines);
        EXPECT_EQ(m.width, n.width);
        EXPECT_EQ(m.height, n.height);
        // The row with width 1 is left out because a line takes at least one character even when
        // that character is wider than the limit, so the measured width may exceed it there.
        if (r.width > 1) {
            EXPECT_LE(m.width, r.width);
        }
    }
}

// Fitting picks a size that fits where the next one up does not.
TEST_F(Text, FittingChoosesTheLargestSizeThatFits)
{
    const char *caption = "A caption long enough to need wrapping at most sizes, with a fewwordsthatarelong.";
    for (const int wrap : {0, 300})
        for (const int padding : {0, 7})
            for (const int box_h : {40, 90, 200, 1000}) {
                SCOPED_TRACE("wrap " + std::to_string(wrap) + " padding " + std::to_string(padding) + " height " +
                             std::to_string(box_h));
                // The same options go on the fitted text and on each unfitted text it is compared
                // with; if they differed, the sizes would not be comparable. With padding 0 no box
                // is set at all.
                auto set = [&](vantle_text *t) {
                    vantle_text_set_wrap(t, wrap);
                    if (padding)
                        vantle_text_set_box(t, 0, 0, 0, 0.5f, padding);
                };
                // 120 is the text's own size and so the upper bound of the search; fitting only
                // ever shrinks from here, down to the minimum of 4 given to vantle_text_set_fit.
                text_ptr fitted = text_of(caption, 120);
                set(fitted.get());
                ASSERT_EQ(vantle_text_set_fit(fitted.get(), 320, box_h, 4), 1);
                const vantle_text_metrics m = metrics_of(fitted.get());
                // Measures an ordinary text of the given size without fitting. This is the
                // independent yardstick: the test can ask how large the caption would be at any
                // size without relying on the search it is testing.
                auto at = [&](int px) {
                    text_ptr t = text_of(caption, px);
                    set(t.get());
                    return metrics_of(t.get());
                };
                const vantle_text_metrics same = at(m.pixel_height);
                EXPECT_EQ(m.width, same.width);
                EXPECT_EQ(m.height, same.height);
                if (m.fits) {
                    EXPECT_LE(m.width, 320);
                    EXPECT_LE(m.height, box_h);
                    // Tries each larger size up to 120, not just the next one, because with
                    // wrapping a bigger size need not measure larger in both directions. If the
                    // chosen size is already 120 the loop does not run.
                    for (int px = m.pixel_height + 1; px <= 120; ++px) {
                        const vantle_text_metrics up = at(px);
                        EXPECT_TRUE(up.width > 320 || up.height > box_h) << "size " << px << " fits too";
                    }
                } else {
                    // When nothing fits, the result must be the minimum size, with fits reporting
                    // the failure, rather than an error.
                    EXPECT_EQ(m.pixel_height, 4);
                }
            }
    // Large enough already: the text's own size.
    text_ptr small = text_of("ok", 30);
    // The fitting box is far larger than the text needs, yet the size must stay 30: fitting does
    // not enlarge.
    ASSERT_EQ(vantle_text_set_fit(small.get(), 500, 500, 0), 1);
    EXPECT_EQ(metrics_of(small.get()).pixel_height, 30);
    // Exactly large enough, padding and all: the text's own size still.
    for (const int padding : {0, 3}) {
        text_ptr exact = text_of("Fit me", 30);
        ASSERT_EQ(vantle_text_set_box(exact.get(), 0, 0, 0, 0.5f, padding), 1);
        // Measured before fitting is set, padding included, and then used as the fitting box
        // itself. This pins the comparison as inclusive: a text exactly as large as its box fits,
        // and an off-by-one would shrink it to 29 or less.
        const vantle_text_metrics own = metrics_of(exact.get());
        ASSERT_EQ(vantle_text_set_fit(exact.get(), own.width, own.height, 0), 1);
        const vantle_text_metrics fitted = metrics_of(exact.get());
        EXPECT_EQ(fitted.pixel_height, 30) << "padding " << padding;
        EXPECT_EQ(fitted.fits, 1);
    }
    // Not even the minimum.
    text_ptr big = text_of("far too long for the box", 30);
    // Even at the minimum of 10 the text cannot get into 20x5, so fits must be 0 and the size must
    // stop at 10.
    ASSERT_EQ(vantle_text_set_fit(big.get(), 20, 5, 10), 1);
    const vantle_text_metrics m = metrics_of(big.get());
    EXPECT_EQ(m.fits, 0);
    EXPECT_EQ(m.pixel_height, 10);
}

// Each spaced text is compared with something built without spacing: separate draws at computed
// rows for lines, and the unspaced text's metrics and ink box for letters.
TEST_F(Text, SpacingMovesLinesAndLettersByExactPixels)
{
    const int px = 24;
    // Line spacing: the second line exactly that many rows lower.
    for (const int k : {7, -5}) {
        text_ptr two = text_of("Ag\nAg", px);
        ASSERT_EQ(vantle_text_set_spacing(two.get(), k, 0), 1);
        image_ptr a = canvas(80, 100);
        ASSERT_EQ(vantle_image_draw(a.get(), two.get()), 1);
        int w = 0, line = 0;
        // line receives the height of a single line, which is the normal distance from one line to
        // the next.
        ASSERT_EQ(vantle_measure_text("Ag", px, &w, &line), 1);
        image_ptr b = canvas(80, 100);
        ASSERT_EQ(vantle_image_draw_text(b.get(), "Ag", 0, 0, px, 1.0f, 255, 255, 255, VANTLE_TOP_LEFT), 1);
        ASSERT_EQ(vantle_image_draw_text(b.get(), "Ag", 0, line + k, px, 1.0f, 255, 255, 255, VANTLE_TOP_LEFT), 1);
        EXPECT_EQ(pixels_of(a.get()), pixels_of(b.get())) << k;
        // The spacing counts after the last line too, hence twice (line + k) rather than 2 * line
        // + k. With a line height of 30 and k = 7 the height would be 74, not 67.
        EXPECT_EQ(metrics_of(two.get()).height, 2 * (line + k));
    }
    // Letter spacing: every character but a line's last moves the pen on.
    for (const int k : {3, 10, -2}) {
        // The longest line decides the width. "IIII" has four letters and three gaps, so k = 10
        // widens the text by 30, while the two-letter line gains only 10 and must not count.
        text_ptr spaced = text_of("IIII\nII", px), plain = text_of("IIII\nII", px);
        ASSERT_EQ(vantle_text_set_spacing(spaced.get(), 0, k), 1);
        EXPECT_EQ(metrics_of(spaced.get()).width, metrics_of(plain.get()).width + 3 * k) << k;
        // Drawn, the third I of three sits 2k further right, and no wider.
        image_ptr blank = canvas(120, 60), a = canvas(120, 60), c = canvas(120, 60);
        text_ptr spread = text_of("III", px);
        ASSERT_EQ(vantle_text_set_spacing(spread.get(), 0, k), 1);
        ASSERT_EQ(vantle_image_draw(a.get(), spread.get()), 1);
        // The temporary text lives until the end of the full expression, so the pointer passed to
        // the draw stays valid throughout the call.
        ASSERT_EQ(vantle_image_draw(c.get(), text_of("III", px).get()), 1);
        const box wide = changed(blank.get(), a.get()), tight = changed(blank.get(), c.get());
        // Two gaps lie before the third letter, so its right edge moves by 2k, or 4 pixels to the
        // left for k = -2. The left edge must not move, since no spacing goes before the first
        // letter.
        EXPECT_EQ(wide.right - tight.right, 2 * k) << k;
        EXPECT_EQ(wide.left, tight.left);
    }
}

// The outline: a band of the given width outside the glyphs, with round
// corners, that leaves every fully covered pixel as the plain text has it.
TEST_F(Text, TheOutlineIsARoundBandThatLeavesFullCoverageAlone)
{
    for (const int w : {1, 3, 6}) {
        SCOPED_TRACE("width " + std::to_string(w));
        image_ptr base = canvas(120, 90, 20, 40, 60), plain = canvas(120, 90, 20, 40, 60),
                  lined = canvas(120, 90, 20, 40, 60);
        text_ptr t = text_of(".o", 60);
        ASSERT_EQ(vantle_text_set_placement(t.get(), VANTLE_CENTER, 0, 0), 1);
        // The opacity below 1 matters: if the outline were blended beneath the glyphs, its red
        // would show through at 0.8 and the comparison of fully covered pixels would fail.
        ASSERT_EQ(vantle_text_set_color(t.get(), 250, 250, 250, 0.8f), 1);
        ASSERT_EQ(vantle_image_draw(plain.get(), t.get()), 1);
        ASSERT_EQ(vantle_text_set_outline(t.get(), w, 255, 0, 0), 1);
        ASSERT_EQ(vantle_image_draw(lined.get(), t.get()), 1);
        const box glyphs = changed(base.get(), plain.get()), band = changed(base.get(), lined.get());
        // The band must reach exactly w pixels beyond the ink on each side. The extra parentheses
        // keep the commas in the braces from being read as macro arguments.
        EXPECT_EQ(band, (box{glyphs.left - w, glyphs.top - w, glyphs.right + w, glyphs.bottom + w}));
        // A square band would reach the corner of its box; a round one not.
        const uint8_t *p = vantle_image_pixels(lined.get()), *o = vantle_image_pixels(base.get());
        // Byte offset of the band's top left pixel, using the canvas width of 120 as the row
        // length. That pixel must still equal the base image.
        const size_t corner = (static_cast<size_t>(band.top) * 120 + band.left) * 4;
        if (w > 1) {
            EXPECT_EQ(std::memcmp(p + corner, o + corner, 4), 0);
        }
        // Where the glyph covers a pixel fully it is as without the outline.
        text_ptr opaque = text_of(".o", 60);
        ASSERT_EQ(vantle_text_set_placement(opaque.get(), VANTLE_CENTER, 0, 0), 1);
        image_ptr solid = canvas(120, 90);
        ASSERT_EQ(vantle_image_draw(solid.get(), opaque.get()), 1); // white on black: 255 where fully covered
        const uint8_t *s = vantle_image_pixels(solid.get()), *q = vantle_image_pixels(plain.get());
        int full = 0;
        for (size_t i = 0; i < 120 * 90 * 4; i += 4)
            if (s[i] == 255) {
                ++full;
                EXPECT_EQ(std::memcmp(p + i, q + i, 4), 0) << "pixel " << i / 4;
            }
        // Keeps the loop from passing without having compared anything: there must be more than
        // 100 fully covered pixels.
        EXPECT_GT(full, 100);
    }
}

// A sharp shadow is the same text drawn at the offset in the shadow's colour.
TEST_F(Text, ASharpShadowIsTheTextDrawnAtTheOffset)
{
    for (const int outline : {0, 2}) {
        image_ptr a = noise(100, 60, 5), b = noise(100, 60, 5);
        text_ptr t = text_of("Shade\nme", 22);
        ASSERT_EQ(vantle_text_set_placement(t.get(), VANTLE_TOP_LEFT, 9, 4), 1);
        ASSERT_EQ(vantle_text_set_color(t.get(), 250, 240, 10, 0.9f), 1);
        // The outline is part of the shape that casts the shadow, so the reference below gives the
        // shadow text the same outline width, in the shadow's colour.
        ASSERT_EQ(vantle_text_set_outline(t.get(), outline, 0, 0, 200), 1);
        ASSERT_EQ(vantle_text_set_shadow(t.get(), 3, -2, 0, 0, 90, 0, 0.6f), 1);
        ASSERT_EQ(vantle_image_draw(a.get(), t.get()), 1);

        text_ptr shadow = text_of("Shade\nme", 22), over = text_of("Shade\nme", 22);
        // The text's place plus the shadow offset: 9 + 3 = 12 and 4 - 2 = 2.
        ASSERT_EQ(vantle_text_set_placement(shadow.get(), VANTLE_TOP_LEFT, 12, 2), 1);
        // The shadow's own opacity of 0.6 is used as it is, not multiplied by the text's 0.9.
        ASSERT_EQ(vantle_text_set_color(shadow.get(), 0, 90, 0, 0.6f), 1);
        ASSERT_EQ(vantle_text_set_outline(shadow.get(), outline, 0, 90, 0), 1);
        ASSERT_EQ(vantle_text_set_placement(over.get(), VANTLE_TOP_LEFT, 9, 4), 1);
        ASSERT_EQ(vantle_text_set_color(over.get(), 250, 240, 10, 0.9f), 1);
        ASSERT_EQ(vantle_text_set_outline(over.get(), outline, 0, 0, 200), 1);
        // The shadow has to go first: the text is blended over it, and the other order would
        // darken the glyphs where the two overlap.
        ASSERT_EQ(vantle_image_draw(b.get(), shadow.get()), 1);
        ASSERT_EQ(vantle_image_draw(b.get(), over.get()), 1);
        EXPECT_EQ(pixels_of(a.get()), pixels_of(b.get())) << "outline " << outline;
    }
}

// A fixture of its own because this test works on files, and gtest requires the tests of one suite
// to share one fixture class.
class TextFiles : public ScratchDir {};

// vantle_add_boxed is a text with an opaque box, its padded box at (x, y).
TEST_F(TextFiles, AnOpaqueBoxIsTheBoxOfAddBoxed)
{
    image_ptr start = noise(70, 50, 9);
    const std::string in = path("in.png"), out = path("out.png");
    ASSERT_EQ(vantle_image_save(start.get(), in.c_str()), 1);
    for (const int padding : {0, 4}) {
        ASSERT_EQ(vantle_add_boxed(in.c_str(), out.c_str(), "Boxed\nin", 5, 3, 18, 1, 2, 3, 200, 100, 50, padding), 1);
        // Loaded afresh in each round, so both sides start from the same saved file and the box
        // drawn for padding 0 is not still there for padding 4.
        image_ptr image(vantle_image_load(in.c_str()));
        text_ptr t = text_of("Boxed\nin", 18);
        ASSERT_EQ(vantle_text_set_color(t.get(), 1, 2, 3, 1.0f), 1);
        ASSERT_EQ(vantle_text_set_box(t.get(), 200, 100, 50, 1.0f, padding), 1);
        ASSERT_EQ(vantle_text_set_placement(t.get(), VANTLE_TOP_LEFT, 5, 3), 1);
        ASSERT_EQ(vantle_image_draw(image.get(), t.get()), 1);
        // Compares the encoded files byte for byte, so the PNG written by vantle_add_boxed must
        // match in its encoding as well as in its pixels.
        EXPECT_EQ(read_file_bytes(out), encoded(image.get(), "png")) << "padding " << padding;
        int w = 0, h = 0;
        ASSERT_EQ(vantle_measure_text("Boxed\nin", 18, &w, &h), 1);
        const vantle_text_metrics m = metrics_of(t.get());
        // Padding is added on both sides: with padding 4 the box is 8 pixels wider and higher than
        // the bare text.
        EXPECT_EQ(m.width, w + 2 * padding);
        EXPECT_EQ(m.height, h + 2 * padding);
    }
}

// A see-through box blends its colour where no glyph is.
TEST_F(Text, ASeeThroughBoxBlendsUnderTheText)
{
    image_ptr image = canvas(60, 40, 100, 100, 100);
    text_ptr t = text_of("i", 20);
    ASSERT_EQ(vantle_text_set_box(t.get(), 0, 0, 200, 0.5f, 6), 1);
    ASSERT_EQ(vantle_image_draw(image.get(), t.get()), 1);
    const uint8_t *p = vantle_image_pixels(image.get());
    // The first pixel lies inside the 6 pixels of padding, so only the box touches it. Half of 100
    // plus half of 0 gives 50 for red and green, and half of 100 plus half of 200 gives 150 for
    // blue.
    EXPECT_EQ(bytes(p, p + 4), (bytes{50, 50, 150, 255}));           // inside the padding
    EXPECT_EQ(bytes(p + 59 * 4, p + 60 * 4), (bytes{100, 100, 100, 255})); // outside the box
}

// Padding belongs to the box: with none drawn, it moves nothing.
TEST_F(Text, PaddingWithoutABoxChangesNothing)
{
    image_ptr plain = canvas(60, 40, 100, 100, 100), padded = canvas(60, 40, 100, 100, 100);
    text_ptr a = text_of("pad", 20), b = text_of("pad", 20);
    // An opacity of 0 means no box. If the padding of 9 still counted, the text would shift by 9
    // pixels and the metrics would grow by 18.
    ASSERT_EQ(vantle_text_set_box(b.get(), 0, 0, 200, 0.0f, 9), 1);
    ASSERT_EQ(vantle_image_draw(plain.get(), a.get()), 1);
    ASSERT_EQ(vantle_image_draw(padded.get(), b.get()), 1);
    EXPECT_EQ(pixels_of(padded.get()), pixels_of(plain.get()));
    const vantle_text_metrics m = metrics_of(a.get()), n = metrics_of(b.get());
    EXPECT_EQ(n.width, m.width);
    EXPECT_EQ(n.height, m.height);
}

// Quarter turns give the upright drawing's pixels turned, nothing resampled.
TEST_F(Text, QuarterTurnsAreTheUprightDrawingTurned)
{
    // The canvas is not square and x differs from y, so swapping width with height or x with y
    // anywhere shows up as a difference.
    const int W = 90, H = 70, x = 7, y = 11;
    for (const bool effects : {false, true})
        for (const int turns : {1, 2, 3}) {
            SCOPED_TRACE("turns " + std::to_string(turns) + (effects ? " with effects" : ""));
            // Builds the same text for any angle, so the upright and turned versions differ in
            // angle and placement only. The second pass adds outline, soft shadow and a
            // translucent box, which must turn along with the glyphs.
            auto make = [&](float angle) {
                text_ptr t = text_of("Turn\nme!", 19);
                vantle_text_set_color(t.get(), 240, 200, 10, 0.8f);
                if (effects) {
                    vantle_text_set_outline(t.get(), 2, 0, 0, 90);
                    vantle_text_set_shadow(t.get(), 3, 2, 2, 0, 0, 0, 0.7f);
                    vantle_text_set_box(t.get(), 30, 130, 30, 0.5f, 3);
                }
                vantle_text_set_angle(t.get(), angle);
                return t;
            };
            text_ptr upright = make(0.0f);
            const vantle_text_metrics m = metrics_of(upright.get());
            ASSERT_EQ(vantle_text_set_placement(upright.get(), VANTLE_TOP_LEFT, x, y), 1);
            image_ptr a = noise(W, H, 11);
            // b must be made before anything is drawn on a. It is the untouched background,
            // already turned; the turned text is drawn onto it, and only then is it compared with
            // the finished upright picture after turning.
            image_ptr b = turned(a.get(), turns);
            ASSERT_EQ(vantle_image_draw(a.get(), upright.get()), 1);
            // Where the upright rectangle lands once the canvas is turned.
            const int at[4][2] = {{x, y}, {y, W - x - m.width}, {W - x - m.width, H - y - m.height}, {H - y - m.height, x}};
            text_ptr t = make(90.0f * turns);
            // Picks the turned rectangle's top left corner. For one turn, an upright rectangle at
            // (7, 11) that is 50 wide lands at (11, 90 - 7 - 50) = (11, 33) on the turned canvas.
            ASSERT_EQ(vantle_text_set_placement(t.get(), VANTLE_TOP_LEFT, at[turns][0], at[turns][1]), 1);
            ASSERT_EQ(vantle_image_draw(b.get(), t.get()), 1);
            EXPECT_EQ(pixels_of(turned(a.get(), turns).get()), pixels_of(b.get()));
            const vantle_text_metrics n = metrics_of(t.get());
            EXPECT_EQ(n.width, turns % 2 ? m.height : m.width);
            EXPECT_EQ(n.height, turns % 2 ? m.width : m.height);
        }
    // Angles are taken modulo a full turn.
    text_ptr a = text_of("x", 20), b = text_of("x", 20);
    // -270 + 360 and 450 - 360 are both 90, so the two drawings must be equal.
    vantle_text_set_angle(a.get(), -270.0f);
    vantle_text_set_angle(b.get(), 450.0f);
    image_ptr one = canvas(30, 30), two = canvas(30, 30);
    vantle_image_draw(one.get(), a.get());
    vantle_image_draw(two.get(), b.get());
    EXPECT_EQ(pixels_of(one.get()), pixels_of(two.get()));
}

// Other angles: the turned box of the placed rectangle, drawn once.
TEST_F(Text, OtherAnglesTurnTheCoverageAboutTheCentre)
{
    text_ptr t = text_of("Diagonal", 30);
    // Measured before the angle is set, because afterwards the metrics describe the turned box and
    // the flat size is needed for the formula below.
    const vantle_text_metrics flat = metrics_of(t.get());
    ASSERT_EQ(vantle_text_set_angle(t.get(), 30.0f), 1);
    const vantle_text_metrics m = metrics_of(t.get());
    const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
    // The bounding box of a turned rectangle, rounded up to whole pixels. A flat size of 100x40 at
    // 30 degrees gives 86.6 + 20 = 106.6, so 107 wide, and 50 + 34.6 = 84.6, so 85 high. Taking
    // off 1e-6 keeps rounding noise from pushing an exact integer up by one.
    EXPECT_EQ(m.width, static_cast<int>(std::ceil(flat.width * c + flat.height * s - 1e-6)));
    EXPECT_EQ(m.height, static_cast<int>(std::ceil(flat.width * s + flat.height * c - 1e-6)));
    // Drawn twice over the same spot, it is the same as once at full opacity:
    // one blend per pixel, no seams where glyphs meet.
    ASSERT_EQ(vantle_text_set_placement(t.get(), VANTLE_CENTER, 0, 0), 1);
    image_ptr once = canvas(200, 150), twice = canvas(200, 150);
    ASSERT_EQ(vantle_image_draw(once.get(), t.get()), 1);
    ASSERT_EQ(vantle_image_draw(twice.get(), t.get()), 1);
    ASSERT_EQ(vantle_image_draw(twice.get(), t.get()), 1);
    const bytes p = pixels_of(once.get()), q = pixels_of(twice.get());
    int ink = 0;
    for (size_t i = 0; i < p.size(); i += 4) {
        ink += p[i] != 0;
        // White is blended over black, so a second pass can only keep a pixel or brighten it.
        EXPECT_GE(q[i], p[i]);
    }
    EXPECT_GT(ink, 300);
    // The glyphs' middle is upper left of the centre for an anticlockwise turn
    // of a line that is wider than tall: the first letter sits lower left.
    const box drawn = changed(canvas(200, 150).get(), once.get());
    EXPECT_LT(drawn.right - drawn.left, m.width + 1);
    EXPECT_LT(drawn.bottom - drawn.top, m.height + 1);
    // Anticlockwise, the line climbs to the right: the ink of its left third
    // lies lower than that of its right third.
    auto mean_row = [&](int from, int to) {
        double rows = 0, count = 0;
        for (int y = drawn.top; y < drawn.bottom; ++y)
            for (int x = from; x < to; ++x)
                if (p[(static_cast<size_t>(y) * 200 + x) * 4] != 0)
                    rows += y, ++count;
        return rows / count;
    };
    const int third = (drawn.right - drawn.left) / 3;
    // Rows count downwards, so a larger mean is lower on the canvas. The margin of 10 rows demands
    // a clear slope, not a chance difference between letter shapes.
    EXPECT_GT(mean_row(drawn.left, drawn.left + third), mean_row(drawn.right - third, drawn.right) + 10.0);
}

// Tiling repeats the drawing on its grid over the whole image.
TEST_F(Text, TilesRepeatWithThePlacedRectanglePlusTheGaps)
{
    for (const float angle : {0.0f, 90.0f, 30.0f}) {
        SCOPED_TRACE("angle " + std::to_string(angle));
        text_ptr t = text_of("tile", 16);
        ASSERT_EQ(vantle_text_set_angle(t.get(), angle), 1);
        // The upright case has no outline while the 90 and 30 degree cases have one, so the grid
        // is tested both for bare glyphs and for text with effects.
        ASSERT_EQ(vantle_text_set_outline(t.get(), angle == 0.0f ? 0 : 1, 200, 0, 0), 1);
        ASSERT_EQ(vantle_text_set_placement(t.get(), VANTLE_CENTER, 3, -2), 1);
        ASSERT_EQ(vantle_text_set_tile(t.get(), 5, 9), 1);
        const vantle_text_metrics m = metrics_of(t.get());
        // The period of the grid is the placed rectangle, measured after turning, plus the gap in
        // each direction.
        const int px = m.width + 5, py = m.height + 9;
        image_ptr image = canvas(173, 141);
        ASSERT_EQ(vantle_image_draw(image.get(), t.get()), 1);
        const bytes p = pixels_of(image.get());
        // Compares each pixel with the one a full period to the right and the one a full period
        // below. The bounds keep both partners inside the 173x141 image.
        for (int y = 0; y + py < 141; ++y)
            for (int x = 0; x + px < 173; ++x) {
                const size_t a = (static_cast<size_t>(y) * 173 + x) * 4;
                // ASSERT stops at the first mismatch; a wrong period would otherwise report
                // thousands of pixels.
                ASSERT_EQ(std::memcmp(&p[a], &p[a + static_cast<size_t>(px) * 4], 4), 0) << x << "," << y;
                ASSERT_EQ(std::memcmp(&p[a], &p[a + static_cast<size_t>(py) * 173 * 4], 4), 0) << x << "," << y;
            }
        // Ink everywhere: every cell of the grid has some.
        int cells_with_ink = 0, cells = 0;
        // Counts only cells that lie wholly inside the image. With a period of 40x30 that would be
        // columns at 0, 40, 80 and 120 and rows at 0, 30, 60 and 90, so 16 cells. A window of one
        // full period holds a whole copy, possibly split, and so must contain ink.
        for (int cy = 0; cy + py <= 141; cy += py)
            for (int cx = 0; cx + px <= 173; cx += px) {
                ++cells;
                bool any = false;
                for (int y = cy; y < cy + py; ++y)
                    for (int x = cx; x < cx + px; ++x)
                        any = any || p[(static_cast<size_t>(y) * 173 + x) * 4] != 0;
                cells_with_ink += any;
            }
        EXPECT_EQ(cells_with_ink, cells);
    }
}

TEST_F(Text, ATextDrawnAgainDrawsAsANewOneWouldWhateverTheSizeAndSettingsBetween)
{
    // Drawn on canvases of two sizes in turn, set again between, the text
    // draws each time what the same text made afresh draws.
    const auto setup = [](vantle_text *t, int placement) {
        ASSERT_EQ(vantle_text_set_placement(t, placement, 4, 2), 1);
        ASSERT_EQ(vantle_text_set_outline(t, 1, 0, 0, 200), 1);
        ASSERT_EQ(vantle_text_set_tile(t, 7, 3), 1);
        ASSERT_EQ(vantle_text_set_angle(t, 90.0f), 1);
    };
    text_ptr t = text_of("again", 14);
    setup(t.get(), VANTLE_CENTER);
    // The order is the point: the size changes and changes back with the settings untouched, then
    // the placement changes at the same size, then the size again. Anything the text kept from an
    // earlier draw and failed to renew would show in one of these steps.
    const struct {
        int w, h, placement;
    } draws[] = {{90, 60, VANTLE_CENTER}, {61, 47, VANTLE_CENTER}, {90, 60, VANTLE_CENTER},
                 {90, 60, VANTLE_BOTTOM_RIGHT}, {61, 47, VANTLE_BOTTOM_RIGHT}};
    int placement = VANTLE_CENTER;
    for (const auto &d : draws) {
        SCOPED_TRACE(std::to_string(d.w) + "x" + std::to_string(d.h) + " placement " + std::to_string(d.placement));
        // The settings are applied again only when the placement changes, so the other rounds draw
        // with an object nobody has touched since its last draw.
        if (d.placement != placement)
            setup(t.get(), placement = d.placement);
        text_ptr fresh = text_of("again", 14);
        setup(fresh.get(), d.placement);
        image_ptr a = noise(d.w, d.h, 5), b = noise(d.w, d.h, 5);
        ASSERT_EQ(vantle_image_draw(a.get(), t.get()), 1);
        ASSERT_EQ(vantle_image_draw(b.get(), fresh.get()), 1);
        EXPECT_EQ(pixels_of(a.get()), pixels_of(b.get()));
    }
}

// Copies blend one over another, so how deep they may lie over a pixel is
// limited: at the limit the drawing is made, past it refused with the numbers.
TEST_F(Text, TilesLyingTooDeepAreRefusedWithTheirNumbers)
{
    text_ptr t = text_of("x", 8);
    // A tiny text with a huge outline and blur has ink far larger than its placed rectangle, so
    // neighbouring copies overlap many times even with gaps of zero or more.
    ASSERT_EQ(vantle_text_set_outline(t.get(), 100, 0, 0, 200), 1);
    ASSERT_EQ(vantle_text_set_shadow(t.get(), 1, 1, 255, 0, 0, 0, 1.0f), 1);
    const vantle_text_metrics m = metrics_of(t.get());
    const int ink_w = m.ink_right - m.ink_left, ink_h = m.ink_bottom - m.ink_top;
    // Eight copies deep each way is the limit.
    const int step_x = (ink_w + 7) / 8, step_y = (ink_h + 7) / 8;
    // Copies advance by the metrics plus the gap, so a wanted step is turned into a gap by
    // subtracting m.width or m.height. The rows are 8 x 8 = 64 deep and allowed, one pixel closer
    // across for 9 x 8 = 72, and gaps of 1, where the depth is the ink divided by the step,
    // rounded up, in each direction.
    struct row {
        int gap_x, gap_y;
        long long deep; // 0: drawn
    } rows[] = {
        {step_x - m.width, step_y - m.height, 0},
        {step_x - m.width - 1, step_y - m.height, 9 * 8},
        {1, 1, static_cast<long long>((ink_w + m.width) / (m.width + 1)) * ((ink_h + m.height) / (m.height + 1))},
    };
    for (const row &r : rows) {
        SCOPED_TRACE("gaps " + std::to_string(r.gap_x) + "," + std::to_string(r.gap_y));
        ASSERT_EQ(vantle_text_set_tile(t.get(), r.gap_x, r.gap_y), 1);
        image_ptr image = noise(40, 30, 5);
        // Kept so that a refused draw can be shown to leave the image untouched, with no copies
        // blended before the error.
        const bytes before = pixels_of(image.get());
        if (r.deep == 0) {
            EXPECT_EQ(vantle_image_draw(image.get(), t.get()), 1) << vantle_last_error();
            EXPECT_NE(pixels_of(image.get()), before);
            continue;
        }
        EXPECT_EQ(vantle_image_draw(image.get(), t.get()), 0);
        // The message is rebuilt from the measured values, so it checks that the reported distance
        // is the step (metrics plus gap) and not the bare gap.
        const std::string want = "tiled text too dense: copies " + std::to_string(m.width + r.gap_x) + "x" +
                                 std::to_string(m.height + r.gap_y) + " pixels apart with ink of " + std::to_string(ink_w) +
                                 "x" + std::to_string(ink_h) + " pixels lie up to " + std::to_string(r.deep) +
                                 " deep (at most 64); widen the gaps or lessen the outline, the shadow's offset or its blur";
        EXPECT_EQ(vantle_last_error(), want);
        EXPECT_EQ(pixels_of(image.get()), before);
    }
}

// Lines set closer than their height lie over each other, and a copy drawn
// without planes blends each of their glyphs: how deep they lie over the room
// between copies is limited too. With an outline the copies blend one plane
// made once, and untiled the text is blended once.
TEST_F(Text, TiledGlyphsLyingTooDeepAreRefused)
{
    std::string piled;
    for (int k = 0; k < 200; ++k)
        piled += "WWWW\n";
    // One builder for the three cases. The line spacing of -24 takes the whole pixel height off
    // each line's advance, so the 200 rows of letters pile up almost on top of one another.
    auto piled_text = [&](int outline, bool tiled) {
        text_ptr t = text_of(piled.c_str(), 24);
        EXPECT_EQ(vantle_text_set_spacing(t.get(), -24, 0), 1);
        EXPECT_EQ(vantle_text_set_outline(t.get(), outline, 0, 0, 0), 1);
        if (tiled)
            EXPECT_EQ(vantle_text_set_tile(t.get(), 0, 13), 1);
        return t;
    };
    image_ptr image = noise(200, 100, 5);
    const bytes before = pixels_of(image.get());
    EXPECT_EQ(vantle_image_draw(image.get(), piled_text(0, true).get()), 0);
    // rfind with position 0 can only match at the start, so this tests for a prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(std::string(vantle_last_error()).rfind("tiled text too dense: its glyphs lie ", 0), 0u) << vantle_last_error();
    EXPECT_EQ(pixels_of(image.get()), before);
    // The two neighbours of the refused case, with the same piled lines: tiled with an outline,
    // and without outline but untiled. Both must draw.
    for (const auto &[outline, tiled] : {std::pair{1, true}, std::pair{0, false}}) {
        EXPECT_EQ(vantle_image_draw(image.get(), piled_text(outline, tiled).get()), 1) << vantle_last_error();
        EXPECT_NE(pixels_of(image.get()), before);
    }
}

// The ink box is exactly where drawing changes pixels: white everything on
// black, for a table of option sets.
TEST_F(Text, TheInkBoxIsWhatDrawingChanges)
{
    // One row per set of options: the wrap width, the line and letter spacing, the outline width,
    // the shadow's offset and blur, the padding, and last the box's opacity and the angle. A zero
    // leaves that option without effect.
    struct options {
        const char *name;
        int wrap, line, letter, outline, dx, dy, blur, padding;
        float box, angle;
    } rows[] = {
        {"plain", 0, 0, 0, 0, 0, 0, 0, 0, 0.0f, 0.0f},
        {"wrapped", 60, 0, 0, 0, 0, 0, 0, 0, 0.0f, 0.0f},
        {"spaced", 0, 9, 4, 0, 0, 0, 0, 0, 0.0f, 0.0f},
        {"tight", 0, -6, -3, 0, 0, 0, 0, 0, 0.0f, 0.0f},
        {"outline", 0, 0, 0, 4, 0, 0, 0, 0, 0.0f, 0.0f},
        {"shadow", 0, 0, 0, 0, 7, 9, 0, 0, 0.0f, 0.0f},
        {"shadow up-left", 0, 0, 0, 0, -12, -8, 0, 0, 0.0f, 0.0f},
        {"soft shadow", 0, 0, 0, 0, 4, 4, 5, 0, 0.0f, 0.0f},
        {"outlined shadow", 0, 0, 0, 2, 3, 3, 0, 0, 0.0f, 0.0f},
        {"box", 0, 0, 0, 0, 0, 0, 0, 5, 1.0f, 0.0f},
        {"see-through box", 0, 0, 0, 0, 0, 0, 0, 2, 0.4f, 0.0f},
        {"turned 90", 0, 0, 0, 2, 4, 0, 0, 0, 0.0f, 90.0f},
        {"turned 270", 0, 0, 0, 0, 0, 0, 0, 3, 1.0f, 270.0f},
        {"turned 30", 0, 0, 0, 0, 0, 0, 0, 0, 0.0f, 30.0f},
        {"turned 200 with all", 50, 2, 1, 2, 5, -5, 3, 4, 0.7f, 200.0f},
        {"turned 45 boxed", 0, 0, 0, 0, 0, 0, 0, 4, 1.0f, 45.0f},
    };
    for (const options &o : rows) {
        SCOPED_TRACE(o.name);
        text_ptr t = text_of("Ink: Wg,\nfjy \xC3\x89t\xC3\xA9", 26);
        ASSERT_EQ(vantle_text_set_wrap(t.get(), o.wrap), 1);
        ASSERT_EQ(vantle_text_set_spacing(t.get(), o.line, o.letter), 1);
        ASSERT_EQ(vantle_text_set_outline(t.get(), o.outline, 255, 255, 255), 1);
        if (o.dx || o.dy || o.blur)
            ASSERT_EQ(vantle_text_set_shadow(t.get(), o.dx, o.dy, o.blur, 255, 255, 255, 1.0f), 1);
        ASSERT_EQ(vantle_text_set_box(t.get(), 255, 255, 255, o.box, o.padding), 1);
        ASSERT_EQ(vantle_text_set_angle(t.get(), o.angle), 1);
        // Outlines and shadows reach beyond the placed rectangle, to the left and top as well. The
        // margin keeps them on the canvas; clipped ink would make the changed box smaller than the
        // reported one.
        const int margin = 60;
        ASSERT_EQ(vantle_text_set_placement(t.get(), VANTLE_TOP_LEFT, margin, margin), 1);
        const vantle_text_metrics m = metrics_of(t.get());
        image_ptr before = canvas(m.width + 2 * margin, m.height + 2 * margin), after = canvas(m.width + 2 * margin, m.height + 2 * margin);
        ASSERT_EQ(vantle_image_draw(after.get(), t.get()), 1);
        const box drawn = changed(before.get(), after.get());
        // The ink box is relative to the top left corner of the placed rectangle, so the margin is
        // added to compare it with canvas coordinates. Ink at -12 is expected at column 48.
        EXPECT_EQ(drawn, (box{m.ink_left + margin, m.ink_top + margin, m.ink_right + margin, m.ink_bottom + margin}));
    }
    // Nothing drawn: an empty ink box.
    const vantle_text_metrics m = metrics_of(text_of("  ", 20).get());
    EXPECT_EQ(m.ink_right - m.ink_left, 0);
}

// Limits: a small text never asks for a huge allocation.
TEST_F(Text, HugeEffectsOnAHugeTextAreRefusedWithTheLimit)
{
    // Twenty wide letters at 3000 pixels, combined with an outline, exceed what the library will
    // draw this way. The canvas is only 50x50, so the refusal comes from the size of the text, not
    // of the image.
    text_ptr t = text_of("WWWWWWWWWWWWWWWWWWWW", 3000);
    ASSERT_EQ(vantle_text_set_outline(t.get(), 100, 0, 0, 0), 1);
    image_ptr image = canvas(50, 50, 1, 2, 3);
    const bytes before = pixels_of(image.get());
    EXPECT_EQ(vantle_image_draw(image.get(), t.get()), 0);
    EXPECT_NE(std::string(vantle_last_error()).find("text too large to draw with an outline, a soft shadow or an angle"),
              std::string::npos)
        << vantle_last_error();
    // The refusal must come before any pixel is written.
    EXPECT_EQ(pixels_of(image.get()), before);
}

} // namespace
