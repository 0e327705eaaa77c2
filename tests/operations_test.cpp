// The exported operations, called through the shared library on real files.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "support.h"

#include "vantle.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>

namespace {

// The fixture gives each test a fresh in.png of 100 x 50 pixels in the single colour 20, 40, 60.
// Because the picture is flat, an output pixel that differs from solid(100, 50, 20, 40, 60) was
// put there by the call under test.
class Operations : public ScratchDir {
protected:
    std::string input;

    void SetUp() override
    {
        ScratchDir::SetUp();
        input = path("in.png");
        write_file(input, png_of(100, 50, solid(100, 50, 20, 40, 60)));
    }

    // Builds rows of RGBA pixels at alpha 255, w * h * 4 bytes in all, so the result can be
    // compared directly with the rgba of a decoded image or handed to png_of. The product is
    // computed in int, which suits small canvases.
    static bytes solid(int w, int h, uint8_t r, uint8_t g, uint8_t b)
    {
        bytes px;
        for (int i = 0; i < w * h; ++i)
            px.insert(px.end(), {r, g, b, 255});
        return px;
    }

    // Pixels are compared after decoding, so most tests here don't depend on how an encoder packs
    // them.
    decoded output(const std::string &name) { return decode(read_file_bytes(path(name))); }
};

// Operations whose expected pixels come from the reference font's metrics.
class ReferenceOperations : public Operations {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp at once, so Operations::SetUp writes no input, and
        // GoogleTest then leaves out the test body. TearDown is still called after a skip, so a
        // base class can't rely there on its SetUp having run.
        if (!VANTLE_REFERENCE_FONT)
            GTEST_SKIP() << "the embedded font is not the reference Caladea-Regular.ttf 1.002, whose metrics these "
                            "values need; configure with -DVANTLE_FONT=path/to/it";
        Operations::SetUp();
    }
};

// The bounding box of the pixels that differ from `background`.
struct rect { int left = INT_MAX, top = INT_MAX, right = -1, bottom = -1; };

// Both ends of the result are inclusive: a box 9 pixels wide starting at x = 7 gives right = 15.
// Alpha counts as a difference too. If nothing differs, the starting values remain (left INT_MAX,
// right -1). `background` must hold at least as many pixels as the image.
rect changed(const decoded &img, const bytes &background)
{
    rect r;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            // The cast widens y before the multiplication. In a 100 pixel wide image, pixel (7, 3)
            // starts at byte (3 * 100 + 7) * 4 = 1228.
            const size_t i = (static_cast<size_t>(y) * img.width + x) * 4;
            if (std::memcmp(&img.rgba[i], &background[i], 4) != 0)
                r.left = std::min(r.left, x), r.top = std::min(r.top, y), r.right = std::max(r.right, x),
                r.bottom = std::max(r.bottom, y);
        }
    return r;
}

TEST_F(Operations, NothingToDrawStillWritesTheImage)
{
    const bytes before = decode(read_file_bytes(input)).rgba;
    // Three ways to have nothing to draw: no text, zero opacity and an opacity that is not a
    // number. Each counts as success and must still produce an output file with the input's
    // pixels.
    ASSERT_EQ(vantle_add(input.c_str(), path("empty.png").c_str(), "", 5, 5, 32, 1.0f, 255, 255, 255), 1);
    ASSERT_EQ(vantle_add(input.c_str(), path("clear.png").c_str(), "Hello", 5, 5, 32, 0.0f, 255, 255, 255), 1);
    ASSERT_EQ(vantle_add(input.c_str(), path("nan.png").c_str(), "Hello", 5, 5, 32, NAN, 255, 255, 255), 1);
    EXPECT_EQ(output("empty.png").rgba, before);
    EXPECT_EQ(output("clear.png").rgba, before);
    EXPECT_EQ(output("nan.png").rgba, before);
    EXPECT_STREQ(vantle_last_error(), "");
}

TEST_F(Operations, TextIsDrawnAtItsPositionWithItsColour)
{
    ASSERT_EQ(vantle_add(input.c_str(), path("a.png").c_str(), "Hi", 10, 10, 24, 1.0f, 250, 250, 250), 1) << vantle_last_error();
    const decoded out = output("a.png");
    const rect r = changed(out, solid(100, 50, 20, 40, 60));
    // The embedded font may be any, so the ink is only bounded: it starts no further left or up
    // than (10, 10) and ends above row 34, one pixel height of 24 below the start.
    EXPECT_GE(r.left, 10);
    EXPECT_GE(r.top, 10);
    EXPECT_LT(r.bottom, 10 + 24);
    EXPECT_GT(r.right, r.left);
    // The edges of glyphs are blended with the background, so one pixel at full coverage is enough
    // to show that the requested colour is reached.
    bool full = false;
    for (size_t i = 0; i < out.rgba.size(); i += 4)
        full |= out.rgba[i] == 250 && out.rgba[i + 1] == 250 && out.rgba[i + 3] == 255;
    EXPECT_TRUE(full);
}

TEST_F(ReferenceOperations, BoxedTextFillsThePaddedBox)
{
    struct row { const char *text; int padding; rect want; };
    // Edges are inclusive. The first box is 1 + 2 * 4 = 9 wide and 32 + 2 * 4 = 40 high, so from
    // (7, 3) it ends at (15, 42). The second, 18 x 32 without padding, ends at (24, 34).
    const row rows[] = {
        {"", 4, {7, 3, 15, 42}},   // a 1 x 32 text box plus 4 on each side: 9 x 40
        {"A", -3, {7, 3, 24, 34}}, // negative padding is none: exactly the 18 x 32 text box
    };
    for (const row &r : rows) {
        ASSERT_EQ(vantle_add_boxed(input.c_str(), path("box.png").c_str(), r.text, 7, 3, 32, 0, 0, 0, 255, 0, 0, r.padding), 1);
        const rect got = changed(output("box.png"), solid(100, 50, 20, 40, 60));
        // rect has no comparison of its own; as vectors, a mismatch prints all four edges.
        EXPECT_EQ(std::vector<int>({got.left, got.top, got.right, got.bottom}),
                  std::vector<int>({r.want.left, r.want.top, r.want.right, r.want.bottom}))
            << '"' << r.text << '"';
    }
}

TEST_F(ReferenceOperations, CentredTextStartsAtTheTruncatedHalf)
{
    // "A" at 100 is a 54 x 100 box: (100 - 54) / 2 = 23; (50 - 100) / 2 = -25 and (51 - 100) / 2 = -24.
    struct row { int height, x, y; };
    // Height 51 is the telling case: -49 / 2 truncates to -24, while rounding down would give -25.
    // At height 50 the division is exact, so both roundings agree.
    for (const row r : {row{50, 23, -25}, row{51, 23, -24}}) {
        // This replaces the fixture's input, since path("in.png") is the same file as `input`. The
        // plain vantle_add at the worked-out position then serves as the yardstick for
        // vantle_centered.
        write_file(path("in.png"), png_of(100, r.height, solid(100, r.height, 9, 9, 9)));
        ASSERT_EQ(vantle_centered(input.c_str(), path("c.png").c_str(), "A", 100, 255, 255, 255), 1);
        ASSERT_EQ(vantle_add(input.c_str(), path("a.png").c_str(), "A", r.x, r.y, 100, 1.0f, 255, 255, 255), 1);
        EXPECT_EQ(output("c.png").rgba, output("a.png").rgba) << "height " << r.height;
    }
}

TEST_F(Operations, CreateMakesASolidCanvasWithCentredText)
{
    // A null text is accepted here and means the same as an empty one, unlike in the drawing
    // calls, which refuse null.
    ASSERT_EQ(vantle_create(path("plain.png").c_str(), nullptr, 7, 5, 0, 0, 0, 0, 10, 20, 30), 1);
    ASSERT_EQ(vantle_create(path("empty.png").c_str(), "", 7, 5, 0, 0, 0, 0, 10, 20, 30), 1);
    EXPECT_EQ(output("plain.png").rgba, solid(7, 5, 10, 20, 30));
    EXPECT_EQ(output("empty.png").rgba, solid(7, 5, 10, 20, 30));

    // The background colour -5, 0, 999 is clamped to 0, 0, 255 channel by channel rather than
    // wrapped, which is why the next line compares against pure blue.
    ASSERT_EQ(vantle_create(path("card.png").c_str(), "Mm\nx", 120, 90, 30, 255, 255, 255, -5, 0, 999), 1);
    const rect r = changed(output("card.png"), solid(120, 90, 0, 0, 255));
    // left + right is twice the middle of the ink; exact centring on 120 columns gives 119. A
    // difference of 6 therefore allows the middle to be about 3 pixels off.
    EXPECT_LE(std::abs((r.left + r.right) - 120), 6); // centred horizontally within a few pixels of ink
    EXPECT_GT(r.top, 10);
    EXPECT_LT(r.bottom, 80);
}

TEST_F(Operations, OutputFormatFollowsTheExtensionThenTheInput)
{
    const std::string jpeg_in = path("photo.png"); // JPEG bytes under a PNG name
    write_file(jpeg_in, jpeg_of(8, 8, pattern(8, 8)));
    const bytes gif = gif_of(2, 1, bytes(12, 0), {{1, 2}});
    write_file(path("x.gif"), gif);
    // The same GIF bytes under two names show the fallback when the output has no extension. JPEG
    // content decides over the name photo.png, but GIF content does not choose a still format:
    // y.bmp leads to BMP and x.gif ends at PNG.
    write_file(path("y.bmp"), gif);
    // An unknown extension with no input to consult gives PNG, and the upper-case OUT.JPG is
    // recognised as JPEG.
    ASSERT_EQ(vantle_create(path("out.dat").c_str(), "", 4, 4, 0, 0, 0, 0, 1, 2, 3), 1);
    ASSERT_EQ(vantle_create(path("OUT.JPG").c_str(), "", 4, 4, 0, 0, 0, 0, 1, 2, 3), 1);
    ASSERT_EQ(vantle_create(path("x.bmp").c_str(), "", 4, 4, 0, 0, 0, 0, 1, 2, 3), 1);
    ASSERT_EQ(vantle_add(jpeg_in.c_str(), path("from-jpeg").c_str(), "", 0, 0, 0, 1.0f, 0, 0, 0), 1);
    ASSERT_EQ(vantle_add(path("x.gif").c_str(), path("from-gif").c_str(), "", 0, 0, 0, 1.0f, 0, 0, 0), 1);
    ASSERT_EQ(vantle_add(path("y.bmp").c_str(), path("from-gif-named-bmp").c_str(), "", 0, 0, 0, 1.0f, 0, 0, 0), 1);
    ASSERT_EQ(vantle_add(input.c_str(), path("to.bmp").c_str(), "", 0, 0, 0, 1.0f, 0, 0, 0), 1);

    auto magic = [&](const char *name) {
        const bytes b = read_file_bytes(path(name));
        // A file shorter than two bytes yields an empty string, so the comparison fails instead of
        // reading past the end.
        return b.size() < 2 ? std::string() : std::string(b.begin(), b.begin() + 2);
    };
    EXPECT_EQ(magic("out.dat"), "\x89P");
    EXPECT_EQ(magic("OUT.JPG"), "\xFF\xD8");
    EXPECT_EQ(magic("x.bmp"), "BM");
    EXPECT_EQ(magic("from-jpeg"), "\xFF\xD8");
    EXPECT_EQ(magic("from-gif"), "\x89P");
    EXPECT_EQ(magic("from-gif-named-bmp"), "BM");
    EXPECT_EQ(magic("to.bmp"), "BM");
}

TEST_F(Operations, TheInputCanBeTheOutput)
{
    ASSERT_EQ(vantle_add_boxed(input.c_str(), input.c_str(), "Hi", 0, 0, 20, 0, 0, 0, 255, 255, 255, 2), 1);
    const decoded out = decode(read_file_bytes(input));
    ASSERT_EQ(out.width, 100);
    // The input's red is 20 and the box's is 255, so this pixel proves the file was really
    // replaced.
    EXPECT_EQ(out.rgba[0], 255); // the box's corner
    // The directory listing also shows that no temporary file stays behind.
    EXPECT_EQ(entries(), std::vector<std::string>{"in.png"});
}

TEST_F(Operations, FailuresAreReportedInOrderAndWriteNothing)
{
    // The lambdas below capture by reference, so these strings and the pointers into them must
    // live until the loop has run.
    const std::string out = path("out.png"), none = path("none.png"), nodir = path("no/dir.png");
    const char *in = input.c_str(), *o = out.c_str();
    struct row { std::function<int()> call; std::string want; };
    // Rows with two faults pin which is reported first: a null path wins over a null text. The
    // size limit is met exactly by 32768 * 16384 * 4 = 2147483648 bytes, or 2 GiB, and the INT_MAX
    // row checks that the product doesn't wrap into an acceptable size.
    const row rows[] = {
        {[&] { return vantle_add(nullptr, o, "x", 0, 0, 0, 1, 0, 0, 0); }, "invalid argument: input or output path is NULL"},
        {[&] { return vantle_add(in, nullptr, nullptr, 0, 0, 0, 1, 0, 0, 0); }, "invalid argument: input or output path is NULL"},
        {[&] { return vantle_add(in, o, nullptr, 0, 0, 0, 1, 0, 0, 0); }, "invalid argument: text is NULL"},
        {[&] { return vantle_add_boxed(in, o, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0); }, "invalid argument: text is NULL"},
        {[&] { return vantle_centered(in, o, nullptr, 0, 0, 0, 0); }, "invalid argument: text is NULL"},
        {[&] { return vantle_centered(nullptr, nullptr, "x", 0, 0, 0, 0); }, "invalid argument: input or output path is NULL"},
        {[&] { return vantle_create(nullptr, "x", 1, 1, 0, 0, 0, 0, 0, 0, 0); }, "invalid argument: output path is NULL"},
        {[&] { return vantle_create(o, "x", 0, 10, 0, 0, 0, 0, 0, 0, 0); }, "invalid dimensions: width and height must be > 0 (0x10)"},
        {[&] { return vantle_create(o, "x", 5, INT_MIN, 0, 0, 0, 0, 0, 0, 0); }, "invalid dimensions: width and height must be > 0 (5x-2147483648)"},
        {[&] { return vantle_create(o, "x", 32768, 16384, 0, 0, 0, 0, 0, 0, 0); }, "invalid dimensions: 32768x16384 pixels need 2 GiB or more"},
        {[&] { return vantle_create(o, "x", INT_MAX, INT_MAX, 0, 0, 0, 0, 0, 0, 0); }, "invalid dimensions: 2147483647x2147483647 pixels need 2 GiB or more"},
        {[&] { return vantle_add(none.c_str(), o, "x", 0, 0, 0, 1, 0, 0, 0); }, "cannot read file: " + none},
        {[&] { return vantle_create(o, "A\nA", 10, 10, INT_MAX, 0, 0, 0, 0, 0, 0); }, "text too large to lay out at pixel height 2147483647"},
        {[&] { return vantle_add(in, nodir.c_str(), "x", 0, 0, 0, 1, 0, 0, 0); }, "failed to write image to " + nodir},
    };
    for (const row &r : rows) {
        // The calls are stored and made one at a time because each message has to be read before
        // the next call replaces it.
        EXPECT_EQ(r.call(), 0) << r.want;
        EXPECT_EQ(std::string(vantle_last_error()), r.want);
    }
    // One check after all the rows is enough: a partial out.png or a created folder `no` from any
    // of them would still be listed.
    EXPECT_EQ(entries(), std::vector<std::string>{"in.png"});
}

// The text sits `padding` pixels inside its box: with the box in the
// background's colour, a boxed text is the same text drawn there.
TEST_F(Operations, BoxedTextSitsPaddingInsideItsBox)
{
    struct row { int x, y, padding, text_x, text_y; };
    // The text position is the box position plus the padding: 7 + 5 = 12 and 3 + 5 = 8. A padding
    // of -4 counts as 0 and leaves (7, 3). The last row starts left of the image, so clipping has
    // to agree as well.
    for (const row r : {row{7, 3, 5, 12, 8}, row{7, 3, -4, 7, 3}, row{-6, 20, 0, -6, 20}}) {
        ASSERT_EQ(vantle_add_boxed(input.c_str(), path("boxed.png").c_str(), "Ag\nx", r.x, r.y, 18, 250, 250, 0, 20, 40, 60,
                                   r.padding),
                  1);
        ASSERT_EQ(vantle_add(input.c_str(), path("plain.png").c_str(), "Ag\nx", r.text_x, r.text_y, 18, 1.0f, 250, 250, 0), 1);
        EXPECT_EQ(output("boxed.png").rgba, output("plain.png").rgba) << "padding " << r.padding;
    }
}

TEST_F(Operations, ASuccessfulCallEmptiesAnEarlierFailureText)
{
    EXPECT_EQ(vantle_add(path("missing.png").c_str(), path("o.png").c_str(), "x", 0, 0, 0, 1, 0, 0, 0), 0);
    // Without this check the final one could pass even if failures never set a text.
    ASSERT_STRNE(vantle_last_error(), "");
    EXPECT_EQ(vantle_create(path("o.png").c_str(), "x", 4, 4, 0, 0, 0, 0, 0, 0, 0), 1);
    EXPECT_STREQ(vantle_last_error(), "");
}

TEST_F(Operations, WildNumbersAreHarmless)
{
    const std::string out = path("wild.png");
    const int values[] = {INT_MIN, -1, 0, 1, INT_MAX};
    // Five values in each of two roles make 25 pairs, which put the extremes into positions,
    // colours, padding and opacity. The text also holds a byte that is not valid UTF-8. Here only
    // success is asked for; the pixels are checked further down.
    for (const int v : values)
        for (const int w : values) {
            EXPECT_EQ(vantle_add_boxed(input.c_str(), out.c_str(), "Wild\n\xff", v, w, 12, v, w, 0, w, v, 0, v), 1);
            EXPECT_EQ(vantle_add_boxed(input.c_str(), out.c_str(), "", w, v, 12, 0, 0, 0, 0, 0, 0, INT_MAX), 1);
            EXPECT_EQ(vantle_add(input.c_str(), out.c_str(), "x", v, w, 16, static_cast<float>(w), v, v, v), 1);
        }
    for (const float opacity : {INFINITY, -INFINITY, NAN, 1e-30f})
        EXPECT_EQ(vantle_add(input.c_str(), out.c_str(), "Hi", 1, 1, 16, opacity, 255, 255, 255), 1);
    // A box far larger than the image is centred at a negative start.
    EXPECT_EQ(vantle_centered(input.c_str(), out.c_str(), "A", 2000000000, 1, 2, 3), 1) << vantle_last_error();
    EXPECT_EQ(vantle_create(out.c_str(), "A", 1, 1, 2000000000, 1, 2, 3, 4, 5, 6), 1) << vantle_last_error();

    // And what they write: text and boxes far outside change nothing; a
    // padding that covers everything paints everything; a glyph too large
    // to rasterise is not drawn.
    const bytes before = decode(read_file_bytes(input)).rgba;
    // Every call from here on overwrites the same wild.png, so each result is decoded before the
    // next call. The input is never written, which keeps `before` valid throughout.
    ASSERT_EQ(vantle_add(input.c_str(), out.c_str(), "Far", INT_MAX, INT_MAX, 16, 1.0f, 255, 0, 0), 1);
    EXPECT_EQ(output("wild.png").rgba, before);
    ASSERT_EQ(vantle_add_boxed(input.c_str(), out.c_str(), "Far", INT_MIN, INT_MIN, 16, 0, 0, 0, 255, 0, 0, 0), 1);
    EXPECT_EQ(output("wild.png").rgba, before);
    ASSERT_EQ(vantle_add_boxed(input.c_str(), out.c_str(), "", 0, 0, 16, 0, 0, 0, 255, 0, 0, INT_MAX), 1);
    EXPECT_EQ(output("wild.png").rgba, solid(100, 50, 255, 0, 0));
    ASSERT_EQ(vantle_centered(input.c_str(), out.c_str(), "A", 2000000000, 255, 255, 255), 1);
    EXPECT_EQ(output("wild.png").rgba, before);
    ASSERT_EQ(vantle_create(out.c_str(), "A", 2, 1, 2000000000, 1, 2, 3, 4, 5, 6), 1);
    EXPECT_EQ(output("wild.png").rgba, solid(2, 1, 4, 5, 6));
}

// The same calls give the same bytes on every build and machine: these digests
// pin the layout, the blending and the encoders' output.
TEST_F(ReferenceOperations, OutputBytesAreStable)
{
    // Folds each byte in by XOR and then multiplies, with unsigned arithmetic wrapping at 64 bits.
    // The digests in `want` depend on both constants, so changing either means renewing all four.
    auto fnv1a = [](const bytes &b) {
        uint64_t h = 1469598103934665603u;
        for (uint8_t c : b)
            h = (h ^ c) * 1099511628211u;
        return h;
    };
    const std::string card = path("card.png");
    // The steps form a chain: a.png is drawn on card.png, and b.jpg and c.bmp both start from
    // a.png. A change in an early step thus usually shows in the later digests too, and the first
    // one that differs is the place to look. Together the outputs cover the PNG, JPEG and BMP
    // encoders.
    ASSERT_EQ(vantle_create(card.c_str(), "Vantle\ncards & captions", 240, 90, 26, 250, 240, 220, 30, 40, 70), 1);
    ASSERT_EQ(vantle_add(card.c_str(), path("a.png").c_str(), "To AV, Wa.", 4, 60, 19, 0.6f, 255, 200, 0), 1);
    ASSERT_EQ(vantle_add_boxed(path("a.png").c_str(), path("b.jpg").c_str(), "boxed", 150, 5, 13, 0, 0, 0, 255, 255, 255, 3), 1);
    ASSERT_EQ(vantle_centered(path("a.png").c_str(), path("c.bmp").c_str(), "mid\nline", 33, 200, 0, 0), 1);
    const std::vector<uint64_t> got = {fnv1a(read_file_bytes(card)), fnv1a(read_file_bytes(path("a.png"))),
                                       fnv1a(read_file_bytes(path("b.jpg"))), fnv1a(read_file_bytes(path("c.bmp")))};
    // Same order as `got`: card, a, b, c. An intended change to layout, blending or encoding needs
    // new values here.
    const std::vector<uint64_t> want = {0xad488b1a4b693f17u, 0x32d8b7b0d7f1e14cu, 0x8e490293368e15f3u,
                                        0xf19138a2f578d8a1u};
    EXPECT_EQ(got, want);
}

} // namespace

// How a run over many files names each output, for the command and the
// binding alike: a folder keeps the name (the format's extension when one is
// given), a pattern takes the input's parts, and what is not a part is text.
TEST(OutputNames, AFolderKeepsTheNameAndAPatternTakesTheInputsParts)
{
    // With pattern 0, only the last extension is replaced (a.tar.png becomes a.tar.jpg), and a
    // leading dot does not begin one, so .hidden gains .bmp. With pattern 1, {dir} is "." for a
    // bare name and empty for a file in the root, which turns /a.jpg into /x/a. A name without an
    // extension leaves {ext} empty, hence "noext.".
    const struct {
        const char *input, *output;
        int pattern;
        const char *format, *expected;
    } cases[] = {
        {"photos/a.jpg", "out", 0, nullptr, "out/a.jpg"},
        {"photos/a.jpg", "out", 0, "png", "out/a.png"},
        {"a.tar.png", "out", 0, "JPEG", "out/a.tar.jpg"},
        {".hidden", "out", 0, "bmp", "out/.hidden.bmp"},
        {"photos/a.jpg", "out", 0, "webp", "out/a.webp"},
        {"photos/a.jpg", "{dir}/{stem}-small.{ext}", 1, nullptr, "photos/a-small.jpg"},
        {"a.jpg", "{dir}/{name}.{ext}", 1, "png", "./a.jpg.png"},
        {"/a.jpg", "{dir}/x/{stem}", 1, nullptr, "/x/a"},
        {"p/noext", "{stem}.{ext}|{dir|{unknown}", 1, nullptr, "noext.|{dir|{unknown}"},
        {"clips/a.webp", "out", 0, "GIF", "out/a.gif"},
    };
    for (const auto &c : cases) {
        // The returned string belongs to the caller and goes back through vantle_free, after the
        // comparison has used it.
        char *name = vantle_output_name(c.input, c.output, c.pattern, c.format);
        ASSERT_NE(name, nullptr) << vantle_last_error();
        EXPECT_STREQ(name, c.expected) << c.input << " " << c.output;
        vantle_free(name);
    }
    // A refused argument gives null instead of a name, so callers have to test the pointer before
    // using it.
    EXPECT_EQ(vantle_output_name("a.jpg", "out", 0, "tiff"), nullptr);
    EXPECT_STREQ(vantle_last_error(), "unknown image format: tiff (png, jpeg, jpg, bmp or webp)");
    EXPECT_EQ(vantle_output_name("a.jpg", "out", 2, nullptr), nullptr);
    EXPECT_STREQ(vantle_last_error(), "pattern must be 0 or 1, not 2");
    EXPECT_EQ(vantle_output_name(nullptr, "out", 0, nullptr), nullptr);
}

// Whether an input is written as an animation or as an image, which the
// command and the binding ask alike: GIF outputs always, WebP outputs of
// inputs with frames, counted without decoding (and only GIFs and WebPs read
// whole for it).
class FrontDoors : public ScratchDir {};

TEST_F(FrontDoors, AnimationsGoFrameByFrameToGifAndToWebpFromMoreThanOneFrame)
{
    // Four RGB entries: black, red, green and blue. The frames passed to gif_of are lists of
    // indices into them, four for each 2 x 2 frame.
    const bytes palette = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    write_file(path("three.gif"), gif_of(2, 2, palette, {{0, 1, 2, 3}, {1, 1, 1, 1}, {2, 2, 2, 2}}));
    write_file(path("one.gif"), gif_of(2, 2, palette, {{0, 1, 2, 3}}));
    write_file(path("still.png"), png_of(2, 2, bytes(16, 200)));
    // The GIF signature followed by a single byte: enough to be taken for a GIF, too short to be
    // counted.
    write_file(path("cut.gif"), {'G', 'I', 'F', '8', '9', 'a', 2});
    const struct {
        const char *file;
        int frames;
    } files[] = {{"three.gif", 3}, {"one.gif", 1}, {"still.png", 1}};
    for (const auto &f : files)
        EXPECT_EQ(vantle_file_frame_count(path(f.file).c_str()), f.frames) << f.file;
    // 0 stands for failure, both for the cut file and for a missing one; a still image counts as
    // 1.
    EXPECT_EQ(vantle_file_frame_count(path("cut.gif").c_str()), 0);
    EXPECT_NE(std::string(vantle_last_error()).find("cannot decode animation"), std::string::npos);
    EXPECT_EQ(vantle_file_frame_count(path("missing.png").c_str()), 0);

    const struct {
        int frames;
        const char *format;
        // One frame separates the formats: {1, "GIF"} is still an animation, while {1, "webp"} is
        // an image and needs at least a second frame. The case of the format name doesn't matter,
        // and a null format answers 0.
        int animation;
    } cases[] = {{3, "gif", 1}, {1, "GIF", 1}, {3, "webp", 1}, {1, "webp", 0}, {3, "png", 0}, {3, "jpeg", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(vantle_writes_animation(c.frames, c.format), c.animation) << c.frames << " " << c.format;
    EXPECT_EQ(vantle_writes_animation(3, nullptr), 0);

    const struct {
        const char *path, *format;
    } paths[] = {{"a.gif", "gif"}, {"dir.x/A.GIF", "gif"}, {"a.webp", "webp"}, {"a.png", nullptr},
                 {"gif", nullptr}, {"a.gif/b", nullptr}};
    for (const auto &p : paths) {
        const char *got = vantle_animation_format_of_path(p.path);
        // A null result is compared as "(none)", which can't match a real format name and reads
        // clearly in a failure message.
        EXPECT_STREQ(got ? got : "(none)", p.format ? p.format : "(none)") << p.path;
    }
}
