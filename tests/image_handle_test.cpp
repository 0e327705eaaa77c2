// The image functions, through the shared library: the file operations are
// their compositions, UTF-8, placement by gravity, measuring, memory in and out.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "library.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>

#include <unistd.h>

namespace {

// Gives the tests a scratch folder, an initialised library and two helpers: canvas makes an owned
// image, pixels_of reads one back. The handle's pixels are reached through vantle_image functions
// here, so comparisons go through an encoded PNG. PNG is lossless, so equal decoded bytes mean
// equal pixels.
class ImageHandle : public ScratchDir {
protected:
    void SetUp() override
    {
        // This override replaces the base set-up, so it has to call it by hand. A failed ASSERT in
        // SetUp makes GoogleTest skip the test body, so no test runs on a library that did not
        // initialise.
        ScratchDir::SetUp();
        ASSERT_EQ(vantle_init(), 1);
    }

    // The canvas's pixels, read back through the PNG encoder.
    static bytes pixels_of(const vantle_image *image) { return decode(encoded(image, "png")).rgba; }

    // Makes a canvas of one plain colour whose three channels differ, so that a swap of channels
    // would change the pixels. The size is not checked here: where vantle_image_new fails, the
    // holder is empty, so callers pass positive sizes.
    static image_ptr canvas(int w, int h) { return image_ptr(vantle_image_new(w, h, 30, 60, 90)); }
};

// Inputs of several formats, each with its own name.
std::vector<std::pair<std::string, bytes>> inputs()
{
    // Odd sides, 61 by 37, leave a remainder wherever something is halved or padded. The GIF is
    // built from a palette instead: four RGB colours, and one frame of 40 index bytes, one for
    // each pixel of 8 by 5, which pick colour 1 (250, 10, 10).
    const bytes px = pattern(61, 37);
    return {{"in.png", png_of(61, 37, px)},
            {"in.jpg", jpeg_of(61, 37, px)},
            {"in.bmp", bmp_of(61, 37, px)},
            {"in.tga", tga_of(61, 37, px)},
            {"in.gif", gif_of(8, 5, {0, 0, 0, 250, 10, 10, 10, 250, 10, 10, 10, 250}, {bytes(40, 1)})}};
}

// Runs a file operation and then the same steps on a handle, and wants identical files. The handle
// is loaded again or newly made before each composition, since drawing changes it, and both output
// files are overwritten as the rounds go on.
TEST_F(ImageHandle, TheFileOperationsAreItsCompositionsByteForByte)
{
    // The fixed seed repeats the same cases from run to run with one standard library. A different
    // library may map the generator's numbers to ranges differently, and an extra draw anywhere
    // shifts the cases that follow it.
    std::mt19937 random(20261222);
    // Both bounds are included, so any(0, 6) reaches seven entries and any(0, 4) five. The bounds
    // used below must follow the lengths of texts, opacities and edges when those arrays change.
    auto any = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    const int edges[] = {INT_MIN, -100000, 0, 100000, INT_MAX};
    // About one coordinate in ten is an extreme value; the rest lie on or near the image, from -40
    // to 80, so that text is often cut by an edge but still visible.
    auto coordinate = [&] { return any(0, 9) == 0 ? edges[any(0, 4)] : any(-40, 80); };
    // These texts stay within ASCII. The file operations read bytes where the handle functions
    // read UTF-8, so a letter such as é would make the two files differ, as a later test shows.
    const char *const texts[] = {"", "A", "Hello, World", "To AV\nWa.", "two\n\nlines\n", "x\r\ty", "~!@#$%^&*()_+{}|"};
    const float opacities[] = {1.0f, 0.5f, 0.0f, -1.0f, 2.0f, NAN, 0.37f};

    for (const auto &[name, file] : inputs()) {
        const std::string in = path(name);
        write_file(in, file);
        for (int round = 0; round < 12; ++round) {
            const char *text = texts[any(0, 6)];
            // The ranges go past the useful ones on purpose: colours below 0 and above 255, pixel
            // heights and paddings below 0. Whatever one route does with such a value, the other
            // has to do as well.
            const int x = coordinate(), y = coordinate(), px = any(-3, 40), r = any(-50, 300), g = any(-50, 300),
                      b = any(-50, 300), padding = any(-5, 12);
            const float opacity = opacities[any(0, 6)];
            const std::string op = path("op"), handle = path("handle"); // no extension: the input's format
            SCOPED_TRACE(name + " \"" + text + "\" x=" + std::to_string(x) + " y=" + std::to_string(y) +
                         " px=" + std::to_string(px));

            ASSERT_EQ(vantle_add(in.c_str(), op.c_str(), text, x, y, px, opacity, r, g, b), 1) << vantle_last_error();
            image_ptr image(vantle_image_load(in.c_str()));
            ASSERT_TRUE(image) << vantle_last_error();
            ASSERT_EQ(vantle_image_draw_text(image.get(), text, x, y, px, opacity, r, g, b, VANTLE_TOP_LEFT), 1);
            ASSERT_EQ(vantle_image_save(image.get(), handle.c_str()), 1);
            EXPECT_EQ(read_file_bytes(op), read_file_bytes(handle)) << "add";

            // The boxed composition adds the padding to x and y in plain int here, which would
            // overflow at INT_MAX. The extremes are therefore left out, while -100000 and 100000
            // still pass, being far inside a quarter of the int range.
            if (x > INT_MIN / 4 && x < INT_MAX / 4 && y > INT_MIN / 4 && y < INT_MAX / 4) {
                ASSERT_EQ(vantle_add_boxed(in.c_str(), op.c_str(), text, x, y, px, r, g, b, b, r, g, padding), 1);
                // The handle still carries the text drawn for the add case, so it is loaded afresh
                // before the box is painted.
                image.reset(vantle_image_load(in.c_str()));
                int w = 0, h = 0;
                ASSERT_EQ(vantle_measure_text(text, px, &w, &h), 1);
                // A negative padding counts as none. With padding 4 and a text box of 30 by 12,
                // the fill is 38 by 20 at (x, y) and the text starts at (x + 4, y + 4); with
                // padding -5 the fill is exactly 30 by 12 and the text starts at (x, y).
                const int p = std::max(padding, 0);
                // The fill has to come before the text, which it would otherwise cover. Its colour
                // is the same three numbers in another order, b, r, g, so that text and box
                // colours taken for one another would show.
                ASSERT_EQ(vantle_image_fill(image.get(), x, y, w + 2 * p, h + 2 * p, b, r, g), 1);
                ASSERT_EQ(vantle_image_draw_text(image.get(), text, x + p, y + p, px, 1.0f, r, g, b, VANTLE_TOP_LEFT), 1);
                ASSERT_EQ(vantle_image_save(image.get(), handle.c_str()), 1);
                EXPECT_EQ(read_file_bytes(op), read_file_bytes(handle)) << "boxed";
            }

            ASSERT_EQ(vantle_centered(in.c_str(), op.c_str(), text, px, r, g, b), 1);
            image.reset(vantle_image_load(in.c_str()));
            ASSERT_EQ(vantle_image_draw_text(image.get(), text, 0, 0, px, 1.0f, r, g, b, VANTLE_CENTER), 1);
            ASSERT_EQ(vantle_image_save(image.get(), handle.c_str()), 1);
            EXPECT_EQ(read_file_bytes(op), read_file_bytes(handle)) << "centered";

            const int w = any(1, 90), h = any(1, 60);
            ASSERT_EQ(vantle_create(op.c_str(), text, w, h, px, r, g, b, g, b, r), 1);
            image.reset(vantle_image_new(w, h, g, b, r));
            // An empty text is expected to leave the created file a bare canvas, so nothing is
            // drawn on the handle in that case.
            if (*text)
                ASSERT_EQ(vantle_image_draw_text(image.get(), text, 0, 0, px, 1.0f, r, g, b, VANTLE_CENTER), 1);
            ASSERT_EQ(vantle_image_save(image.get(), handle.c_str()), 1);
            EXPECT_EQ(read_file_bytes(op), read_file_bytes(handle)) << "create";
        }
    }
}

// Encodes from the handle loaded from memory but saves from the one loaded from the file. One
// comparison of bytes thus covers two promises: both ways of loading give the same image, and both
// ways of writing give the same bytes.
TEST_F(ImageHandle, EncodeGivesTheBytesSaveWritesAndMemoryLoadsAsTheFile)
{
    for (const auto &[name, file] : inputs()) {
        write_file(path(name), file);
        image_ptr from_file(vantle_image_load(path(name).c_str()));
        image_ptr from_memory(vantle_image_load_memory(file.data(), file.size()));
        ASSERT_TRUE(from_file && from_memory) << name << ": " << vantle_last_error();
        EXPECT_EQ(vantle_image_width(from_memory.get()), vantle_image_width(from_file.get()));
        EXPECT_EQ(vantle_image_height(from_memory.get()), vantle_image_height(from_file.get()));
        // The name serves both as the format argument and as the file's extension, so "BMP" also
        // tries upper case in each of the two places.
        for (const char *format : {"png", "jpeg", "jpg", "BMP"}) {
            void *data = nullptr;
            size_t size = 0;
            ASSERT_EQ(vantle_image_encode(from_memory.get(), format, &data, &size), 1) << vantle_last_error();
            // The buffer handed out belongs to the caller and goes back through vantle_free, so
            // its bytes are copied first. Within this loop the local name hides the encoded()
            // helper that pixels_of uses.
            const bytes encoded(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
            vantle_free(data);
            const std::string saved = path(std::string("saved.") + format);
            ASSERT_EQ(vantle_image_save(from_file.get(), saved.c_str()), 1);
            EXPECT_EQ(encoded, read_file_bytes(saved)) << name << " as " << format;
        }
    }
    // Without an extension, memory input keeps its detected format; a new image is PNG.
    const bytes jpeg = jpeg_of(8, 8, pattern(8, 8));
    // The first byte tells the formats apart: a JPEG file starts with 0xFF and a PNG file with
    // 0x89. One handle variable serves both cases; reset frees the JPEG image before the new
    // canvas is saved.
    image_ptr image(vantle_image_load_memory(jpeg.data(), jpeg.size()));
    ASSERT_EQ(vantle_image_save(image.get(), path("plain").c_str()), 1);
    EXPECT_EQ(read_file_bytes(path("plain"))[0], 0xFF);
    image.reset(vantle_image_new(3, 2, 1, 2, 3));
    ASSERT_EQ(vantle_image_save(image.get(), path("fresh").c_str()), 1);
    EXPECT_EQ(read_file_bytes(path("fresh"))[0], 0x89);
}

TEST_F(ImageHandle, MemoryInputHasTheFileLimitsAndRefusals)
{
    const bytes small = png_of(2, 2, pattern(2, 2));
    // The buffer is far shorter than the 2^31 bytes claimed for it, so the size must be refused
    // before the data is read. The shift is made in size_t because 2^31 does not fit in an int.
    EXPECT_EQ(vantle_image_load_memory(small.data(), size_t{1} << 31), nullptr);
    EXPECT_STREQ(vantle_last_error(), "cannot decode image from memory (2 GiB or larger)");
    EXPECT_EQ(vantle_image_load_memory(small.data(), 0), nullptr);
    EXPECT_STREQ(vantle_last_error(), "cannot decode image from memory (no data)");
    const bytes junk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
    EXPECT_EQ(vantle_image_load_memory(junk.data(), junk.size()), nullptr);
    EXPECT_STREQ(vantle_last_error(), "cannot decode image from memory (unknown image type)");
    // The header speaks of 200 by 200, or 40,000 pixels, while the pattern supplies 16. The input
    // has to be refused for its length before the missing pixels are read.
    const bytes tga = tga_of(200, 200, pattern(4, 4)); // claims more pixels than it holds
    EXPECT_EQ(vantle_image_load_memory(tga.data(), tga.size()), nullptr);
    EXPECT_STREQ(vantle_last_error(), "cannot decode image from memory (file shorter than its pixels)");
}

TEST_F(ImageHandle, NullArgumentsAndBadValuesFailWithAText)
{
    image_ptr image = canvas(4, 4);
    void *data = nullptr;
    size_t size = 0, offset = 0;
    uint32_t cp = 0;
    int w = 0;
    // Each call is kept in a lambda so that it runs just before its message is compared. Run while
    // the table was being built, the calls would overwrite one another's error text. The ! covers
    // both kinds of failure answer, a null pointer and a zero.
    struct row { std::function<bool()> failed; const char *want; };
    const row rows[] = {
        {[&] { return !vantle_image_load(nullptr); }, "invalid argument: path is NULL"},
        {[&] { return !vantle_image_load_memory(nullptr, 4); }, "invalid argument: data is NULL"},
        {[&] { return !vantle_image_new(0, 5, 0, 0, 0); }, "invalid dimensions: width and height must be > 0 (0x5)"},
        {[&] { return !vantle_image_new(INT_MAX, INT_MAX, 0, 0, 0); }, "invalid dimensions: 2147483647x2147483647 pixels need 2 GiB or more"},
        {[&] { return !vantle_image_width(nullptr); }, "invalid argument: image is NULL"},
        {[&] { return !vantle_image_height(nullptr); }, "invalid argument: image is NULL"},
        {[&] { return !vantle_image_fill(nullptr, 0, 0, 1, 1, 0, 0, 0); }, "invalid argument: image is NULL"},
        {[&] { return !vantle_image_draw_text(nullptr, "x", 0, 0, 0, 1, 0, 0, 0, 0); }, "invalid argument: image is NULL"},
        {[&] { return !vantle_image_draw_text(image.get(), nullptr, 0, 0, 0, 1, 0, 0, 0, 0); }, "invalid argument: text is NULL"},
        {[&] { return !vantle_measure_text(nullptr, 0, &w, &w); }, "invalid argument: text is NULL"},
        {[&] { return !vantle_measure_text("x", 0, nullptr, &w); }, "invalid argument: width or height is NULL"},
        {[&] { return !vantle_find_missing_glyph(nullptr, 0, &offset, &cp); }, "invalid argument: text is NULL"},
        {[&] { return !vantle_find_missing_glyph("x", 0, &offset, nullptr); }, "invalid argument: offset or codepoint is NULL"},
        {[&] { return !vantle_image_save(nullptr, "x.png"); }, "invalid argument: image is NULL"},
        {[&] { return !vantle_image_save(image.get(), nullptr); }, "invalid argument: path is NULL"},
        {[&] { return !vantle_image_encode(nullptr, "png", &data, &size); }, "invalid argument: image is NULL"},
        {[&] { return !vantle_image_encode(image.get(), nullptr, &data, &size); }, "invalid argument: format is NULL"},
        {[&] { return !vantle_image_encode(image.get(), "png", nullptr, &size); }, "invalid argument: data or size is NULL"},
        {[&] { return !vantle_image_encode(image.get(), "gif", &data, &size); }, "unknown image format: gif (png, jpeg, jpg, bmp or webp)"},
        {[&] { return !vantle_image_encode(image.get(), "pngx", &data, &size); }, "unknown image format: pngx (png, jpeg, jpg, bmp or webp)"},
    };
    for (const row &r : rows) {
        EXPECT_TRUE(r.failed()) << r.want;
        EXPECT_STREQ(vantle_last_error(), r.want);
    }
    // Neither call gives an answer to check; passing here means that freeing null does nothing
    // harmful.
    vantle_image_free(nullptr);
    vantle_free(nullptr);
    EXPECT_EQ(vantle_image_width(image.get()), 4); // and a success empties the text
    EXPECT_STREQ(vantle_last_error(), "");
}

TEST_F(ImageHandle, VersionIsTheProjectsOne)
{
    // The library's answer is compared with two macros, so a version changed in one place but not
    // in the other fails here.
    EXPECT_STREQ(vantle_version(), VANTLE_VERSION);
    EXPECT_STREQ(vantle_version(), VANTLE_PROJECT_VERSION);
}

// ---------------------------------------------------------------------------
// UTF-8

TEST_F(ImageHandle, AccentedLettersEuroAndQuotesAreDrawnWithTheirGlyphs)
{
    const image_ptr blank = canvas(40, 40);
    const bytes background = pixels_of(blank.get());
    // Draws a text on a fresh canvas and returns its pixels. GoogleTest's ASSERT macros need a
    // function that returns void, so a failure in here is reported with EXPECT and the pixels are
    // returned all the same.
    auto drawn = [&](const char *text) {
        image_ptr image = canvas(40, 40);
        EXPECT_EQ(vantle_image_draw_text(image.get(), text, 5, 2, 28, 1.0f, 255, 255, 255, 0), 1) << vantle_last_error();
        return pixels_of(image.get());
    };
    // Serves as the picture of "no such glyph". A letter that really has a glyph must differ from
    // it as well as from the bare background; comparing with the background alone would let a
    // wrongly drawn glyph 0 pass.
    const bytes missing = drawn("\xE4\xB8\xAD"); // U+4E2D, which the font lacks: glyph 0
    for (const char *text : {"\xC3\xA9", "\xC3\xBC", "\xC3\x9F", "\xE2\x82\xAC", "\xE2\x80\x9C", "\xE2\x80\x9D", "\xE2\x80\x99"}) {
        // Both start at 1, a value that neither expected answer has, so a call that left them
        // untouched would be noticed. When nothing is missing, the offset is the text's length in
        // bytes, 2 for é and 3 for the euro sign, and the code point is 0.
        size_t offset = 1;
        uint32_t cp = 1;
        ASSERT_EQ(vantle_find_missing_glyph(text, 0, &offset, &cp), 1);
        EXPECT_EQ(offset, std::strlen(text)) << text;
        EXPECT_EQ(cp, 0u);
        const bytes got = drawn(text);
        EXPECT_NE(got, background) << text;
        EXPECT_NE(got, missing) << text;
    }
    // Other missing characters draw the same glyph 0.
    EXPECT_EQ(drawn("\xE4\xB8\xAE"), missing);
    // ASCII is the same through bytes and UTF-8; é is one glyph in UTF-8, two blanks as bytes.
    ASSERT_EQ(vantle_create(path("a.png").c_str(), "caf\xC3\xA9", 80, 40, 20, 0, 0, 0, 255, 255, 255), 1);
    // Size, colours and centring match the vantle_create call above, so the pictures can differ
    // only through the reading of the two bytes C3 A9.
    image_ptr image(vantle_image_new(80, 40, 255, 255, 255));
    ASSERT_EQ(vantle_image_draw_text(image.get(), "caf\xC3\xA9", 0, 0, 20, 1.0f, 0, 0, 0, VANTLE_CENTER), 1);
    EXPECT_NE(decode(read_file_bytes(path("a.png"))).rgba, pixels_of(image.get()));
}

TEST_F(ImageHandle, TheMissingGlyphQueryNamesEachLackingCharacter)
{
    // The literal is split after \xAD because a hex escape takes in all hex digits that follow,
    // and the b would become part of it. By bytes: a at 0, U+4E2D at 1 to 3, b at 4, the line feed
    // at 5, U+1F600 at 6 to 9, and the length is 10.
    const char *text = "a\xE4\xB8\xAD" "b\n\xF0\x9F\x98\x80"; // a, U+4E2D, b, line feed, U+1F600
    size_t offset = 0;
    uint32_t cp = 0;
    ASSERT_EQ(vantle_find_missing_glyph(text, 0, &offset, &cp), 1);
    EXPECT_EQ(offset, 1u);
    EXPECT_EQ(cp, 0x4E2Du);
    // The search starts at byte 2, a continuation byte of U+4E2D. It must not report that
    // character again or call the text invalid, but go on over b and the line feed to byte 6.
    ASSERT_EQ(vantle_find_missing_glyph(text, offset + 1, &offset, &cp), 1); // from inside the character
    EXPECT_EQ(offset, 6u);
    EXPECT_EQ(cp, 0x1F600u);
    // A start at the end of the text, or past it as with 500 below, is no error: the answer is the
    // length, 10, with code point 0.
    ASSERT_EQ(vantle_find_missing_glyph(text, 10, &offset, &cp), 1);
    EXPECT_EQ(offset, 10u);
    EXPECT_EQ(cp, 0u);
    ASSERT_EQ(vantle_find_missing_glyph(text, 500, &offset, &cp), 1);
    EXPECT_EQ(offset, 10u);
    EXPECT_EQ(vantle_find_missing_glyph("ok\xC3", 0, &offset, &cp), 0);
    EXPECT_STREQ(vantle_last_error(), "invalid UTF-8 in text at byte 2");
}

TEST_F(ImageHandle, InvalidUtf8IsRefusedAtItsOffsetAndDrawsNothing)
{
    // The offset is where the malformed sequence begins, not the byte that breaks it: "\xE2\x82
    // euro" goes wrong at byte 2, the space, but is reported at 0. Good characters before it count
    // in bytes, so "\xC3\xA9\xC3\x28" is reported at 2.
    struct row { const char *text; size_t offset; };
    const row rows[] = {
        {"\x80", 0},                  // a lone continuation byte
        {"ab\xC0\xAF", 2},            // overlong '/'
        {"\xC1\xBF", 0},              // overlong
        {"x\xE0\x80\xAF", 1},         // overlong three-byte form
        {"\xE0\x9F\xBF", 0},          // the last overlong three-byte form
        {"\xC0", 0},                  // a lead byte that is always overlong, alone
        {"\xC0\x80", 0},              // overlong NUL
        {"\xF0\x8F\xBF\xBF", 0},      // overlong four-byte form
        {"ok \xED\xA0\x80", 3},       // a surrogate
        {"\xED\xBF\xBF", 0},          // a surrogate
        {"\xF4\x90\x80\x80", 0},      // above U+10FFFF
        {"\xF5\x80\x80\x80", 0},      // no such lead byte
        {"\xFF", 0},
        {"caf\xC3", 3},               // truncated at the end
        {"\xE2\x82 euro", 0},         // truncated before a space
        {"A\n\xF0\x9F\x98", 2},       // truncated four-byte form
        {"\xC3\xA9\xC3\x28", 2},      // a good character, then a bad continuation
        {"\xE2\x82\xC0", 0},          // a third byte that is no continuation
        {"\xF0\x9F\x98\xC0", 0},      // a fourth byte that is no continuation
    };
    image_ptr image = canvas(30, 30);
    // One canvas takes the refused texts in turn and is compared once after the loop. Texts such
    // as "caf\xC3" begin with good letters, so a draw that checked the text only as it went would
    // leave marks. The comparison must stay ahead of the well-formed texts, which may draw.
    const bytes before = pixels_of(image.get());
    for (const row &r : rows) {
        const std::string want = "invalid UTF-8 in text at byte " + std::to_string(r.offset);
        EXPECT_EQ(vantle_image_draw_text(image.get(), r.text, 0, 0, 20, 1.0f, 255, 0, 0, 0), 0) << want;
        EXPECT_EQ(vantle_last_error(), want);
        int w = 0, h = 0;
        EXPECT_EQ(vantle_measure_text(r.text, 20, &w, &h), 0);
        EXPECT_EQ(vantle_last_error(), want);
    }
    EXPECT_EQ(pixels_of(image.get()), before);
    // The largest code points and the edges around the surrogates are well formed.
    for (const char *text : {"\xF4\x8F\xBF\xBF", "\xED\x9F\xBF", "\xEE\x80\x80", "\xC2\x80", "\xEF\xBF\xBF", "\xE0\xA0\x80",
                             "\xF0\x90\x80\x80"})
        EXPECT_EQ(vantle_image_draw_text(image.get(), text, 0, 0, 20, 1.0f, 255, 0, 0, 0), 1) << vantle_last_error();
}

// ---------------------------------------------------------------------------
// Placement and measuring

TEST_F(ImageHandle, MeasuringGivesTheTextBoxThatDrawingUses)
{
    int w = 0, h = 0, line = 0;
    ASSERT_EQ(vantle_measure_text("", 20, &w, &line), 1);
    EXPECT_EQ(w, 1); // an empty text still has a box one pixel wide and one line high
    EXPECT_GT(line, 0);
    // The blank line counts in the height, giving three lines, and the width is that of the
    // longest line. The width is therefore compared below with the same line measured alone.
    ASSERT_EQ(vantle_measure_text("a\n\nwide line", 20, &w, &h), 1);
    EXPECT_EQ(h, 3 * line);
    int wide = 0;
    ASSERT_EQ(vantle_measure_text("wide line", 20, &wide, &h), 1);
    EXPECT_EQ(w, wide);
    // Two lines of this height cannot be added up in an int, so the layout is refused with a text
    // instead of giving a wrapped size.
    EXPECT_EQ(vantle_measure_text("A\nA", INT_MAX, &w, &h), 0);
    EXPECT_STREQ(vantle_last_error(), "text too large to lay out at pixel height 2147483647");
}

// Each gravity puts the box where an explicit top-left position would: the
// expected positions are worked out here from the canvas and box sizes.
TEST_F(ImageHandle, EachGravityPlacesTheBoxInwardsFromItsEdges)
{
    const char *text = "Wg";
    int w = 0, h = 0;
    ASSERT_EQ(vantle_measure_text(text, 16, &w, &h), 1);
    // The last two sizes in the loop are taken from the box itself, so they stay smaller than it
    // whatever the font measures. With w - 7 and h - 5 the space left over is negative and odd,
    // with w - 8 and h - 4 negative and even.
    struct size { int width, height; };
    // Even and odd canvases, and ones smaller than the text box.
    for (const size s : {size{60, 40}, size{61, 41}, size{w - 7, h - 5}, size{w - 8, h - 4}}) {
        const int x = 3, y = 2;
        // (W - w) / 2 truncates towards zero, also when it is negative.
        const int mid_x = (s.width - w) / 2 + x, mid_y = (s.height - h) / 2 + y;
        // The offsets push inwards from whichever edge the text is held to, so they are subtracted
        // on the right and at the bottom. On a canvas 60 wide with a box of 25 and x of 3, the
        // left edges are 3, 17 + 3 = 20 and 60 - 25 - 3 = 32.
        const int want_x[3] = {x, mid_x, s.width - w - x}, want_y[3] = {y, mid_y, s.height - h - y};
        // The gravities run row by row from 0 to 8, which lets the remainder by 3 pick the column
        // and the quotient the row. Gravity 5 gives column 2 and row 1: the right edge, half-way
        // down. Renumbering the constants would break this lookup.
        for (int gravity = VANTLE_TOP_LEFT; gravity <= VANTLE_BOTTOM_RIGHT; ++gravity) {
            SCOPED_TRACE("gravity " + std::to_string(gravity) + " on " + std::to_string(s.width) + "x" +
                         std::to_string(s.height));
            image_ptr placed = canvas(s.width, s.height), explicit_ = canvas(s.width, s.height);
            ASSERT_EQ(vantle_image_draw_text(placed.get(), text, x, y, 16, 1.0f, 255, 255, 255, gravity), 1);
            ASSERT_EQ(vantle_image_draw_text(explicit_.get(), text, want_x[gravity % 3], want_y[gravity / 3], 16, 1.0f,
                                             255, 255, 255, VANTLE_TOP_LEFT),
                      1);
            EXPECT_EQ(pixels_of(placed.get()), pixels_of(explicit_.get()));
        }
    }
    // A negative half is truncated towards zero: -3.5 starts at -3, not -4.
    image_ptr centred = canvas(w - 7, h), at_minus_3 = canvas(w - 7, h), at_minus_4 = canvas(w - 7, h);
    vantle_image_draw_text(centred.get(), text, 0, 0, 16, 1.0f, 255, 255, 255, VANTLE_CENTER);
    vantle_image_draw_text(at_minus_3.get(), text, -3, 0, 16, 1.0f, 255, 255, 255, VANTLE_TOP_LEFT);
    vantle_image_draw_text(at_minus_4.get(), text, -4, 0, 16, 1.0f, 255, 255, 255, VANTLE_TOP_LEFT);
    EXPECT_EQ(pixels_of(centred.get()), pixels_of(at_minus_3.get()));
    EXPECT_NE(pixels_of(centred.get()), pixels_of(at_minus_4.get()));
}

// Lines follow the gravity's column unless an alignment is given. Each line
// drawn alone, at the start worked out here, gives the same pixels.
TEST_F(ImageHandle, LinesAlignToTheColumnOrToTheGivenAlignment)
{
    // The centred case needs a whole-pixel start: a short line whose width
    // differs from the long one's by an even number.
    const std::string top = "Wide line";
    int box_w = 0, short_w = 0, line_h = 0;
    ASSERT_EQ(vantle_measure_text(top.c_str(), 16, &box_w, &line_h), 1);
    std::string bottom;
    // Widths depend on the font, so the short line is searched for instead of fixed. The loop
    // stops as soon as one fits, which leaves short_w holding that candidate's width for the gap
    // below. If none fits, bottom stays empty and the test fails there.
    for (const char *candidate : {"ab", "abc", "a", "ax", "abx"}) {
        ASSERT_EQ(vantle_measure_text(candidate, 16, &short_w, &line_h), 1);
        if ((box_w - short_w) % 2 == 0) {
            bottom = candidate;
            break;
        }
    }
    ASSERT_FALSE(bottom.empty());
    const std::string text = top + "\n" + bottom;
    const int gap = box_w - short_w;
    const int W = 120, H = 50, x = 4, y = 3;
    // The top line is the longest, so it starts where the box does; only the bottom line moves.
    // With a box of 60 and a short line of 20 the gap is 40: centred on 120 with x of 4 the lines
    // start at 34 and 54, and held to the right at 56 and 96, both ending at 116.
    struct row { int placement; int box_left; int bottom_left; };
    const row rows[] = {
        {VANTLE_TOP_LEFT, x, x},
        {VANTLE_TOP, (W - box_w) / 2 + x, (W - box_w) / 2 + x + gap / 2},
        {VANTLE_TOP_RIGHT, W - box_w - x, W - box_w - x + gap},
        {VANTLE_TOP_LEFT | VANTLE_ALIGN_RIGHT, x, x + gap},
        {VANTLE_TOP_RIGHT | VANTLE_ALIGN_LEFT, W - box_w - x, W - box_w - x},
        {VANTLE_TOP_LEFT | VANTLE_ALIGN_CENTER, x, x + gap / 2},
        {VANTLE_TOP_RIGHT | VANTLE_ALIGN_CENTER, W - box_w - x, W - box_w - x + gap / 2},
    };
    for (const row &r : rows) {
        image_ptr placed = canvas(W, H), by_line = canvas(W, H);
        ASSERT_EQ(vantle_image_draw_text(placed.get(), text.c_str(), x, y, 16, 1.0f, 255, 255, 0, r.placement), 1);
        vantle_image_draw_text(by_line.get(), top.c_str(), r.box_left, y, 16, 1.0f, 255, 255, 0, VANTLE_TOP_LEFT);
        vantle_image_draw_text(by_line.get(), bottom.c_str(), r.bottom_left, y + line_h, 16, 1.0f, 255, 255, 0, VANTLE_TOP_LEFT);
        EXPECT_EQ(pixels_of(placed.get()), pixels_of(by_line.get())) << "placement " << r.placement;
    }
}

TEST_F(ImageHandle, TheTextBoxIsWhereDrawingPutsIt)
{
    image_ptr image = canvas(61, 40);
    int w = 0, h = 0;
    ASSERT_EQ(vantle_measure_text("Wg\nx", 16, &w, &h), 1);
    // The positions are 64-bit because of the last row: an offset of INT_MIN from the right edge,
    // with a box 20 wide, puts the left side at 61 - 20 + 2147483648 = 2147483689, beyond an int.
    // Its expected values are widened before the subtraction for the same reason.
    struct row { int placement, x, y; int64_t left, top; };
    const row rows[] = {
        {VANTLE_TOP_LEFT, 3, 2, 3, 2},
        {VANTLE_CENTER | VANTLE_ALIGN_RIGHT, 3, -2, (61 - w) / 2 + 3, (40 - h) / 2 - 2},
        {VANTLE_BOTTOM_RIGHT, 3, 2, 61 - w - 3, 40 - h - 2},
        // Column and row differ, so neither can stand in for the other.
        {VANTLE_TOP_RIGHT, 3, 2, 61 - w - 3, 2},
        {VANTLE_BOTTOM_LEFT, 3, 2, 3, 40 - h - 2},
        {VANTLE_LEFT, 5, 1, 5, (40 - h) / 2 + 1},
        {VANTLE_TOP | VANTLE_ALIGN_LEFT, 5, 1, (61 - w) / 2 + 5, 1},
        {VANTLE_RIGHT, 5, 1, 61 - w - 5, (40 - h) / 2 + 1},
        {VANTLE_BOTTOM, 5, 1, (61 - w) / 2 + 5, 40 - h - 1},
        {VANTLE_BOTTOM_RIGHT, INT_MIN, INT_MIN, int64_t{61} - w - INT_MIN, int64_t{40} - h - INT_MIN},
    };
    for (const row &r : rows) {
        int64_t left = 0, top = 0;
        int bw = 0, bh = 0;
        ASSERT_EQ(vantle_image_text_box(image.get(), "Wg\nx", r.x, r.y, 16, r.placement, &left, &top, &bw, &bh), 1);
        EXPECT_EQ(std::vector<int64_t>({left, top, bw, bh}), std::vector<int64_t>({r.left, r.top, w, h}))
            << "placement " << r.placement;
    }
    int64_t left = 0, top = 0;
    // Placement 9 is one past the last gravity, and the next call passes a truncated character.
    // The query must refuse what drawing refuses, or a caller could be given a box for text that
    // cannot be drawn.
    EXPECT_EQ(vantle_image_text_box(image.get(), "x", 0, 0, 16, 9, &left, &top, &w, &h), 0);
    EXPECT_EQ(vantle_image_text_box(image.get(), "\xC3", 0, 0, 16, 0, &left, &top, &w, &h), 0);
    EXPECT_STREQ(vantle_last_error(), "invalid UTF-8 in text at byte 0");
}

TEST_F(ImageHandle, SaveAsWritesTheNamedFormatWhateverTheExtension)
{
    image_ptr image = canvas(9, 5);
    for (const char *format : {"png", "JPEG", "bmp", "webp"}) {
        void *data = nullptr;
        size_t size = 0;
        ASSERT_EQ(vantle_image_encode(image.get(), format, &data, &size), 1);
        const bytes want(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
        vantle_free(data);
        // The name ends in .gif, which is not among the formats that can be written, so success
        // here shows that the format argument decides. The file is replaced on each turn, and a
        // leftover from the turn before would not match.
        ASSERT_EQ(vantle_image_save_as(image.get(), path("out.gif").c_str(), format), 1) << vantle_last_error();
        EXPECT_EQ(read_file_bytes(path("out.gif")), want) << format;
    }
    // With a null format the path's extension decides again; a BMP file starts with the letter B.
    ASSERT_EQ(vantle_image_save_as(image.get(), path("plain.bmp").c_str(), nullptr), 1);
    EXPECT_EQ(read_file_bytes(path("plain.bmp"))[0], 'B');
    // Only the exact names, in any case.
    for (const char *format : {"tiff", "xpng", "pngx", "jpe", "jpegs", "xjpg", "bm", "bmpp", "", "png ", "webpx", "web"}) {
        // Most of these names are near misses, with a letter too many or too few at either end, so
        // a comparison that looked only at a prefix or a suffix would let some through.
        EXPECT_EQ(vantle_image_save_as(image.get(), path("x.png").c_str(), format), 0) << format;
        EXPECT_EQ(vantle_last_error(), std::string("unknown image format: ") + format + " (png, jpeg, jpg, bmp or webp)");
        void *data = nullptr;
        size_t size = 0;
        EXPECT_EQ(vantle_image_encode(image.get(), format, &data, &size), 0) << format;
    }
    for (const char *format : {"PNG", "Jpg", "jPeG", "BMP", "WebP"})
        EXPECT_EQ(vantle_image_save_as(image.get(), path("x.out").c_str(), format), 1) << format;
    // The three are out.gif, plain.bmp and x.out. That x.png is not among them shows that the
    // refused saves created no file.
    EXPECT_EQ(entries().size(), 3u);
}

// Quality and compact: 0, 0 is the plain writer's bytes; each quality is the
// reference writer's; compact files decode to the pixels of the plain ones,
// keep the image's metadata and are smaller; BMP ignores both; other values
// are refused with a text.
TEST_F(ImageHandle, QualityAndCompactChooseSmallerFilesOfTheSamePixels)
{
    // The picture is a ramp over 160 columns with a little noise, which leaves a compact writer
    // something to save. The colours reach at most 159 + 15 = 174 and so do not wrap in a byte,
    // and alpha is 255 throughout.
    bytes px(static_cast<size_t>(160) * 90 * 4);
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(i / 4 % 160 + noise(static_cast<uint32_t>(i), 0, 0) % 16);
    image_ptr image(vantle_image_from_rgba(px.data(), 160, 90, 160 * 4));
    ASSERT_TRUE(image);
    auto encode = [&](const char *format, int quality, int compact) {
        void *data = nullptr;
        size_t size = 0;
        EXPECT_EQ(vantle_image_encode_with(image.get(), format, quality, compact, &data, &size), 1) << vantle_last_error();
        const bytes out(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
        vantle_free(data);
        return out;
    };
    for (const char *format : {"png", "jpeg", "bmp"}) {
        void *data = nullptr;
        size_t size = 0;
        ASSERT_EQ(vantle_image_encode(image.get(), format, &data, &size), 1);
        const bytes plain(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
        vantle_free(data);
        EXPECT_EQ(encode(format, 0, 0), plain) << format;
        // Quality 92 names the default outright, so it must match 0. For PNG and BMP the same line
        // shows that the quality changes nothing.
        EXPECT_EQ(encode(format, 92, 0), plain) << format;
        const bytes compact = encode(format, 0, 1);
        // Compact may change the bytes but not the picture. For JPEG this means the same decoded
        // pixels as the plain file, not merely similar ones.
        EXPECT_EQ(decode(compact).rgba, decode(plain).rgba) << format;
        if (std::strcmp(format, "bmp") == 0)
            EXPECT_EQ(compact, plain);
        else
            EXPECT_LT(compact.size(), plain.size()) << format;
    }
    // The values cover both ends of the range, and 90 and 91 lie on either side of the point where
    // stb_image_write stops halving the chroma, so a wrong choice of sampling there would show.
    for (int quality : {1, 50, 90, 91, 100})
        EXPECT_EQ(encode("jpeg", quality, 0), jpeg_of(160, 90, px, quality)) << quality;
    EXPECT_EQ(decode(encode("jpeg", 60, 1)).rgba, decode(jpeg_of(160, 90, px, 60)).rgba);
    EXPECT_EQ(encode("png", 30, 0), encode("png", 0, 0));
    EXPECT_EQ(encode("bmp", 30, 1), encode("bmp", 0, 0));

    // save_with: the format from the path when NULL, the same bytes as encode_with.
    ASSERT_EQ(vantle_image_save_with(image.get(), path("small.jpg").c_str(), nullptr, 70, 1), 1) << vantle_last_error();
    EXPECT_EQ(read_file_bytes(path("small.jpg")), encode("jpeg", 70, 1));
    ASSERT_EQ(vantle_image_save_with(image.get(), path("small.out").c_str(), "png", 0, 1), 1) << vantle_last_error();
    EXPECT_EQ(read_file_bytes(path("small.out")), encode("png", 0, 1));

    // Each row has one bad value, so it is clear which message is due. The format is PNG, which
    // has no use for the quality, and the value must be refused even so.
    const struct {
        int quality, compact;
        const char *error;
    } refused[] = {{-1, 0, "quality must be 0 (the default, 92) or from 1 to 100, not -1"},
                   {101, 0, "quality must be 0 (the default, 92) or from 1 to 100, not 101"},
                   {INT_MIN, 0, "quality must be 0 (the default, 92) or from 1 to 100, not -2147483648"},
                   {0, 2, "compact must be 0 or 1, not 2"},
                   {0, -1, "compact must be 0 or 1, not -1"}};
    for (const auto &r : refused) {
        void *data = nullptr;
        size_t size = 0;
        EXPECT_EQ(vantle_image_encode_with(image.get(), "png", r.quality, r.compact, &data, &size), 0);
        EXPECT_STREQ(vantle_last_error(), r.error);
        EXPECT_EQ(vantle_image_save_with(image.get(), path("no.png").c_str(), nullptr, r.quality, r.compact), 0);
        EXPECT_STREQ(vantle_last_error(), r.error);
    }
    EXPECT_EQ(access(path("no.png").c_str(), F_OK), -1);
}

// The sampled functions: a sampling at any quality, with the reference
// writer's tables, and 0 for the image's own way: the quality and chroma its
// JPEG file was written with, else quality 90 with chroma halved both ways.
TEST_F(ImageHandle, SampledFunctionsKeepWhatTheJpegWasWrittenWith)
{
    // The ramp rises by 2 a column and by 20 a channel, up to 190 + 40 + 15 = 245. Staying below
    // 256 keeps sharp wrap-around edges out of the picture, which would spoil the error limit used
    // below.
    bytes px(static_cast<size_t>(96) * 64 * 4);
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(i / 4 % 96 * 2 + i % 4 * 20 + noise(static_cast<uint32_t>(i), 0, 0) % 16);
    image_ptr image(vantle_image_from_rgba(px.data(), 96, 64, 96 * 4));
    ASSERT_TRUE(image);
    auto encode = [](const vantle_image *from, const char *format, int quality, int subsampling, int compact) {
        void *data = nullptr;
        size_t size = 0;
        EXPECT_EQ(vantle_image_encode_sampled(from, format, quality, subsampling, compact, &data, &size), 1)
            << vantle_last_error();
        const bytes out(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
        vantle_free(data);
        return out;
    };
    auto encode_with = [&](const char *format, int compact) {
        void *data = nullptr;
        size_t size = 0;
        EXPECT_EQ(vantle_image_encode_with(image.get(), format, 0, compact, &data, &size), 1);
        const bytes out(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
        vantle_free(data);
        return out;
    };
    // The reference writer's tables at the quality (the DQT segment after
    // SOI and APP0), and the sampling in the frame (luma's factors).
    const struct {
        int quality, subsampling;
        // The high four bits are the horizontal factor and the low four the vertical one: 0x22
        // goes with chroma halved both ways, 0x21 with chroma halved across only, and 0x11 with
        // chroma at full size.
        uint8_t luma_factors;
    } sampled[] = {{92, 444, 0x11}, {75, 420, 0x22}, {60, 422, 0x21}, {95, 420, 0x22}};
    for (const auto &c : sampled) {
        const bytes file = encode(image.get(), "jpeg", c.quality, c.subsampling, 0), stb = jpeg_of(96, 64, px, c.quality);
        ASSERT_GT(file.size(), 166u);
        // SOI takes 2 bytes, APP0 18 and the segment with two tables 134, so the first 154 bytes
        // end just before the frame header. In that header luma's factors come after the marker,
        // length, precision, height, width, component count and component number, 11 bytes in all,
        // hence index 165.
        EXPECT_EQ(bytes(file.begin(), file.begin() + 154), bytes(stb.begin(), stb.begin() + 154)) << c.quality;
        EXPECT_EQ(file[165], c.luma_factors) << c.subsampling;
        const bytes back = decode(file).rgba;
        ASSERT_EQ(back.size(), px.size());
        double error = 0;
        for (size_t i = 0; i < px.size(); ++i)
            error += (back[i] - px[i]) * (back[i] - px[i]);
        // This is a mean squared error, so 30 allows about 5.5 levels of typical deviation. It
        // catches a file whose header is right but whose pixels are not, for instance through
        // misplaced chroma. Alpha counts in the mean as well, with no error of its own.
        EXPECT_LT(error / static_cast<double>(px.size()), 30.0) << c.quality << " " << c.subsampling;
    }
    for (int compact : {0, 1}) {
        // This image came from raw pixels and has no JPEG settings to keep, so the two zeros must
        // stand for 90 and 420. For PNG and BMP they must give what encode_with gives at its
        // default.
        EXPECT_EQ(encode(image.get(), "jpeg", 0, 0, compact), encode(image.get(), "jpeg", 90, 420, compact));
        EXPECT_EQ(encode(image.get(), "png", 0, 0, compact), encode_with("png", compact));
        EXPECT_EQ(encode(image.get(), "bmp", 0, 0, compact), encode_with("bmp", compact));
    }

    const struct {
        int quality, subsampling;
    } written[] = {{40, 444}, {75, 422}, {85, 420}, {95, 420}, {100, 444}, {97, 422}};
    for (const auto &w : written) {
        const bytes file = encode(image.get(), "jpeg", w.quality, w.subsampling, 1);
        image_ptr loaded(vantle_image_load_memory(file.data(), file.size()));
        ASSERT_TRUE(loaded);
        // The result is compared with a second encoding of the loaded image, not with the file it
        // came from, since decoding a JPEG and encoding it again need not restore the same bytes.
        EXPECT_EQ(encode(loaded.get(), "jpeg", 0, 0, 1), encode(loaded.get(), "jpeg", w.quality, w.subsampling, 1))
            << w.quality << " " << w.subsampling;
        // The two zeros are settled apart from each other: a given sampling must leave the quality
        // the image's own, and a given quality must leave the sampling its own.
        EXPECT_EQ(encode(loaded.get(), "jpeg", 0, 444, 0), encode(loaded.get(), "jpeg", w.quality, 444, 0));
        EXPECT_EQ(encode(loaded.get(), "jpeg", 60, 0, 0), encode(loaded.get(), "jpeg", 60, w.subsampling, 0));
        // Saving writes what encoding gives.
        ASSERT_EQ(vantle_image_save_sampled(loaded.get(), path("again.jpg").c_str(), nullptr, 0, 0, 1), 1);
        EXPECT_EQ(read_file_bytes(path("again.jpg")), encode(loaded.get(), "jpeg", 0, 0, 1));
    }

    const struct {
        int quality, subsampling, compact;
        const char *error;
    } refused[] = {{-1, 0, 0, "quality must be 0 (the image's own) or from 1 to 100, not -1"},
                   {101, 420, 1, "quality must be 0 (the image's own) or from 1 to 100, not 101"},
                   {0, 411, 0, "subsampling must be 0 (the image's own), 444, 422 or 420, not 411"},
                   {90, -1, 0, "subsampling must be 0 (the image's own), 444, 422 or 420, not -1"},
                   {0, 0, 2, "compact must be 0 or 1, not 2"}};
    for (const auto &r : refused) {
        void *data = nullptr;
        size_t size = 0;
        EXPECT_EQ(vantle_image_encode_sampled(image.get(), "jpeg", r.quality, r.subsampling, r.compact, &data, &size), 0);
        EXPECT_STREQ(vantle_last_error(), r.error);
        EXPECT_EQ(vantle_image_save_sampled(image.get(), path("no.jpg").c_str(), nullptr, r.quality, r.subsampling,
                                            r.compact),
                  0);
        EXPECT_STREQ(vantle_last_error(), r.error);
    }
    EXPECT_EQ(access(path("no.jpg").c_str(), F_OK), -1);
}

TEST_F(ImageHandle, OtherPlacementsAreRefusedAndDrawNothing)
{
    image_ptr image = canvas(20, 20);
    const bytes before = pixels_of(image.get());
    // A valid value is a gravity from 0 to 8 with an optional alignment in the bits 0x10 and 0x20.
    // So 9 and 15 fail by the gravity, 0x19 does too although its alignment is good, and 0x40 and
    // 0x100 set bits beyond both.
    for (const int placement : {-1, 9, 15, 0x40, 0x19, 0x100, INT_MIN, INT_MAX}) {
        EXPECT_EQ(vantle_image_draw_text(image.get(), "Hi", 0, 0, 12, 1.0f, 255, 0, 0, placement), 0);
        EXPECT_EQ(std::string(vantle_last_error()),
                  "invalid placement: " + std::to_string(placement) +
                      " (a gravity 0..8, or-ed with an alignment 0x10, 0x20 or 0x30)");
    }
    EXPECT_EQ(pixels_of(image.get()), before);
    // Shows that the refusals are not too wide: the last gravity joined with an alignment is still
    // accepted.
    EXPECT_EQ(vantle_image_draw_text(image.get(), "Hi", 0, 0, 12, 1.0f, 255, 0, 0, VANTLE_BOTTOM_RIGHT | VANTLE_ALIGN_LEFT), 1);
}

TEST_F(ImageHandle, WildNumbersAreHarmlessAndFillIsClipped)
{
    image_ptr image = canvas(9, 7);
    // The 25 pairs put the extremes into position, size, colour and opacity together, so sums such
    // as INT_MAX + INT_MAX would arise in careless clipping. Only success is checked in the loops:
    // a call that lands wholly outside the canvas has still succeeded.
    const int values[] = {INT_MIN, -1, 0, 1, INT_MAX};
    for (const int v : values)
        for (const int w : values) {
            EXPECT_EQ(vantle_image_fill(image.get(), v, w, w, v, v, w, 0), 1);
            for (int placement = 0; placement <= VANTLE_BOTTOM_RIGHT; ++placement)
                EXPECT_EQ(vantle_image_draw_text(image.get(), "W\nx", v, w, 12, static_cast<float>(w), v, w, v,
                                                 placement | VANTLE_ALIGN_RIGHT),
                          1);
        }
    // A single line at this height must be accepted and not refused as too large, unlike the two
    // lines at INT_MAX in the measuring test.
    EXPECT_EQ(vantle_image_draw_text(image.get(), "A", 0, 0, 2000000000, 1.0f, 1, 2, 3, VANTLE_CENTER), 1);

    image.reset(vantle_image_new(6, 4, 0, 0, 0));
    // Clipping cuts columns 4 to 103 down to 4 and 5, and rows -1 to 1 down to 0 and 1. The colour
    // is brought into range channel by channel: 255 stays, 300 becomes 255 and -9 becomes 0.
    ASSERT_EQ(vantle_image_fill(image.get(), 4, -1, 100, 3, 255, 300, -9), 1);
    const bytes px = pixels_of(image.get());
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) {
            // Four bytes a pixel, row after row: the pixel at x = 4, y = 1 is number 10 and starts
            // at byte 40.
            const uint8_t *p = &px[static_cast<size_t>(y * 6 + x) * 4];
            const bool inside = x >= 4 && y < 2;
            EXPECT_EQ(std::vector<int>(p, p + 4), inside ? std::vector<int>({255, 255, 0, 255}) : std::vector<int>({0, 0, 0, 255}))
                << x << "," << y;
        }
}

} // namespace
