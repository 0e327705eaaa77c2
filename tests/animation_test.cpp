// Animations through the shared library: GIF frames composed by their
// disposals, palettes and transparency, delays and the loop count as the file
// gives them, and hostile files failing with the decoder's text, before the
// first frame or at the frame at fault.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "library.h"

#include <cstring>

namespace {

// One frame of a test GIF: its rectangle, palette, graphic control and
// indices, each coded after a clear code so every code has the minimum
// width (min_code_size + 1 bits).
struct gif_frame {
    int left = 0, top = 0, width = 0, height = 0;
    bytes indices;
    bytes local_palette; // RGB triples; empty: the global one
    int disposal = 0, delay_cs = 0, transparent = -1;
    int min_code_size = 2;
    bool interlaced = false;
    bytes lzw; // when not empty, the frame's LZW codes as they stand
};

bytes lzw_of(const gif_frame &f)
{
    bytes data;
    uint32_t acc = 0;
    int nbits = 0;
    const int width = f.min_code_size + 1;
    auto emit = [&](unsigned code) {
        acc |= code << nbits;
        nbits += width;
        while (nbits >= 8)
            data.push_back(static_cast<uint8_t>(acc)), acc >>= 8, nbits -= 8;
    };
    for (uint8_t i : f.indices)
        emit(1u << f.min_code_size), emit(i);
    emit((1u << f.min_code_size) + 1);
    if (nbits > 0)
        data.push_back(static_cast<uint8_t>(acc));
    return data;
}

// A palette's size field for n entries (n a power of two from 2 to 256).
uint8_t palette_bits(size_t entries)
{
    uint8_t bits = 0;
    while ((size_t{2} << bits) < entries)
        ++bits;
    return bits;
}

bytes gif_file(int w, int h, const bytes &global, const std::vector<gif_frame> &frames, int loops = -1)
{
    bytes b = {'G', 'I', 'F', '8', '9', 'a'};
    put16le(b, static_cast<unsigned>(w)), put16le(b, static_cast<unsigned>(h));
    b.push_back(global.empty() ? 0 : static_cast<uint8_t>(0x80 | palette_bits(global.size() / 3)));
    b.insert(b.end(), {0, 0});
    b.insert(b.end(), global.begin(), global.end());
    if (loops >= 0) {
        b.insert(b.end(), {0x21, 0xFF, 11});
        append(b, "NETSCAPE2.0");
        b.insert(b.end(), {3, 1});
        put16le(b, static_cast<unsigned>(loops));
        b.push_back(0);
    }
    for (const gif_frame &f : frames) {
        b.insert(b.end(), {0x21, 0xF9, 4, static_cast<uint8_t>(f.disposal << 2 | (f.transparent >= 0 ? 1 : 0))});
        put16le(b, static_cast<unsigned>(f.delay_cs));
        b.insert(b.end(), {static_cast<uint8_t>(f.transparent >= 0 ? f.transparent : 0), 0});
        b.push_back(0x2C);
        put16le(b, static_cast<unsigned>(f.left)), put16le(b, static_cast<unsigned>(f.top));
        put16le(b, static_cast<unsigned>(f.width)), put16le(b, static_cast<unsigned>(f.height));
        uint8_t packed = f.interlaced ? 0x40 : 0;
        if (!f.local_palette.empty())
            packed |= static_cast<uint8_t>(0x80 | palette_bits(f.local_palette.size() / 3));
        b.push_back(packed);
        b.insert(b.end(), f.local_palette.begin(), f.local_palette.end());
        b.push_back(static_cast<uint8_t>(f.min_code_size));
        const bytes data = f.lzw.empty() ? lzw_of(f) : f.lzw;
        put_sub_blocks(b, data);
    }
    b.push_back(0x3B);
    return b;
}

const bytes palette4 = {0, 0, 0, 200, 0, 0, 0, 200, 0, 0, 0, 200};

struct frame_out {
    bytes rgba;
    int delay = -1;
};

// Every frame, or as many as come before a failure (whose text is then set).
std::vector<frame_out> frames_of(vantle_animation *a)
{
    std::vector<frame_out> out;
    for (;;) {
        frame_out f;
        vantle_image *image = vantle_animation_next(a, &f.delay);
        if (!image)
            return out;
        const uint8_t *p = vantle_image_pixels(image);
        f.rgba.assign(p, p + static_cast<size_t>(vantle_image_width(image)) * vantle_image_height(image) * 4);
        vantle_image_free(image);
        out.push_back(f);
    }
}

// RGBA of the screen from one letter a pixel: '.' transparent, else a
// palette4 index.
bytes screen(const char *pixels)
{
    bytes out;
    for (const char *p = pixels; *p; ++p) {
        if (*p == '.') {
            out.insert(out.end(), {0, 0, 0, 0});
            continue;
        }
        const uint8_t *c = &palette4[static_cast<size_t>(*p - '0') * 3];
        out.insert(out.end(), {c[0], c[1], c[2], 255});
    }
    return out;
}

TEST(Animation, FramesAreComposedByTheirDisposals)
{
    std::vector<gif_frame> frames(5);
    frames[0] = {0, 0, 4, 2, bytes(8, 1)};
    frames[0].disposal = 1, frames[0].delay_cs = 7;
    frames[1] = {1, 0, 2, 2, bytes(4, 2)};
    frames[1].disposal = 3, frames[1].delay_cs = 0; // put back as it was before it
    frames[2] = {0, 0, 1, 1, {3}};
    frames[2].disposal = 2, frames[2].delay_cs = 12; // cleared to transparent
    frames[3] = {2, 0, 2, 2, {0, 3, 0, 3}};
    frames[3].transparent = 0; // index 0 leaves the screen as it is
    frames[4] = {0, 0, 4, 2, {2, 2, 2, 2, 2, 2, 2, 2}};
    frames[4].local_palette = {9, 8, 7, 6, 5, 4, 3, 2, 1, 90, 80, 70}; // its own, not the global one
    frames[4].interlaced = true;
    animation_ptr a = open_animation(gif_file(4, 2, palette4, frames, 5));
    ASSERT_TRUE(a) << vantle_last_error();
    vantle_animation_info info;
    ASSERT_EQ(vantle_animation_get_info(a.get(), &info), 1);
    EXPECT_EQ(info.width, 4);
    EXPECT_EQ(info.height, 2);
    EXPECT_EQ(info.frame_count, 5);
    EXPECT_EQ(info.loop_count, 5);
    const std::vector<frame_out> got = frames_of(a.get());
    EXPECT_STREQ(vantle_last_error(), "");
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].rgba, screen("11111111"));
    EXPECT_EQ(got[1].rgba, screen("12211221"));
    EXPECT_EQ(got[2].rgba, screen("31111111"));
    EXPECT_EQ(got[3].rgba, screen(".1131113"));
    bytes local(32);
    for (size_t i = 0; i < 8; ++i)
        local[i * 4] = 3, local[i * 4 + 1] = 2, local[i * 4 + 2] = 1, local[i * 4 + 3] = 255;
    EXPECT_EQ(got[4].rgba, local);
    const int delays[] = {70, 0, 120, 0, 0};
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].delay, delays[i]) << i;
    // After the last frame: nothing more, and no failure.
    int delay = 0;
    EXPECT_EQ(vantle_animation_next(a.get(), &delay), nullptr);
    EXPECT_STREQ(vantle_last_error(), "");
}

TEST(Animation, AFrameWhoseDataEndsEarlyKeepsTheRestOfTheScreen)
{
    gif_frame full{0, 0, 3, 1, {1, 1, 1}}, cut{0, 0, 3, 1, {2}};
    animation_ptr a = open_animation(gif_file(3, 1, palette4, {full, cut}));
    ASSERT_TRUE(a) << vantle_last_error();
    const std::vector<frame_out> got = frames_of(a.get());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].rgba, screen("211"));

    // A still GIF is an animation of one frame, the image the loader gives.
    const bytes still = gif_file(3, 1, palette4, {full});
    animation_ptr one = open_animation(still);
    ASSERT_TRUE(one);
    const std::vector<frame_out> only = frames_of(one.get());
    ASSERT_EQ(only.size(), 1u);
    image_ptr image(vantle_image_load_memory(still.data(), still.size()));
    ASSERT_TRUE(image);
    EXPECT_EQ(bytes(vantle_image_pixels(image.get()), vantle_image_pixels(image.get()) + 12), only[0].rgba);
}

// Real LZW: codes of growing width, strings built on strings, the code that
// names the string being made, and a clear in the middle.
TEST(Animation, LzwCodesBuildTheirTable)
{
    // Indices 1 1 1 1 1 1 0 1 coded as 4 1 6 7 0 6 5 with 3-bit codes and the
    // table growing to 4 bits at code 8, then a clear and index 2.
    // 1 -> "1"; 6 (=next, KwK) -> "11", adds 6="11"; 7 (=next) -> "111",
    // adds 7="111"; 0 -> "0", adds 8="1110" (width 4); 6 -> "11", adds 9="01".
    std::vector<unsigned> codes = {4, 1, 6, 7, 0, 6, 4, 2, 5};
    std::vector<int> widths = {3, 3, 3, 3, 4, 4, 4, 3, 3};
    bytes data;
    uint32_t acc = 0;
    int nbits = 0;
    for (size_t i = 0; i < codes.size(); ++i) {
        acc |= codes[i] << nbits;
        nbits += widths[i];
        while (nbits >= 8)
            data.push_back(static_cast<uint8_t>(acc)), acc >>= 8, nbits -= 8;
    }
    data.push_back(static_cast<uint8_t>(acc));
    gif_frame f{0, 0, 10, 1, {}};
    f.lzw = data;
    animation_ptr a = open_animation(gif_file(10, 1, palette4, {f}));
    ASSERT_TRUE(a) << vantle_last_error();
    const std::vector<frame_out> got = frames_of(a.get());
    ASSERT_EQ(got.size(), 1u) << vantle_last_error();
    EXPECT_EQ(got[0].rgba, screen("1111110112"));
}

TEST(Animation, HostileFilesFailWithTheDecodersTextWhereItFindsThem)
{
    // What is wrong before the first frame refuses the file; what is wrong
    // further on fails the frame it is in, the frames before it given and
    // counted at open.
    gif_frame pixel{0, 0, 1, 1, {1}}, wide{0, 0, 2, 1, {1, 1}};
    bytes truncated = gif_file(2, 1, palette4, {wide, wide});
    truncated.resize(truncated.size() - 4);
    bytes unknown = gif_file(1, 1, palette4, {pixel});
    unknown.insert(unknown.end() - 1, 0x99);
    gif_frame big_code = pixel;
    big_code.min_code_size = 12;
    gif_frame past_table{0, 0, 2, 1, {}};
    past_table.lzw = {0x3C}; // clear (4), then code 7 while the table's next is 6
    const struct {
        const char *name;
        bytes file;
        int frame_count; // -1: refused at open
        size_t delivered;
        const char *why;
    } cases[] = {
        {"a PNG", png_of(1, 1, bytes(4, 9)), -1, 0, "not a GIF or WebP file"},
        {"a 65535x65535 screen", gif_file(65535, 65535, palette4, {pixel}), -1, 0, "image too large"},
        {"the second frame cut", truncated, 1, 1, "frame 2 truncated"},
        {"an unknown block after a frame", unknown, 1, 1, "unknown block 0x99 before frame 2"},
        {"min code size 12", gif_file(1, 1, palette4, {big_code}), 0, 0,
         "frame 1: LZW minimum code size 12 out of range (2 to 11)"},
        {"a code past the table", gif_file(2, 1, palette4, {wide, past_table}), 2, 1, "frame 2: LZW code past the table"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = std::string("cannot decode animation from memory (") + c.why + ")";
        animation_ptr a = open_animation(c.file);
        if (c.frame_count < 0) {
            EXPECT_FALSE(a);
            EXPECT_EQ(vantle_last_error(), text);
            continue;
        }
        ASSERT_TRUE(a) << vantle_last_error();
        vantle_animation_info info;
        ASSERT_EQ(vantle_animation_get_info(a.get(), &info), 1);
        EXPECT_EQ(info.frame_count, c.frame_count);
        EXPECT_EQ(frames_of(a.get()).size(), c.delivered);
        EXPECT_EQ(vantle_last_error(), text);
    }

    int delay = 0;
    EXPECT_EQ(vantle_animation_open(nullptr), nullptr);
    EXPECT_STREQ(vantle_last_error(), "invalid argument: path is NULL");
    EXPECT_EQ(vantle_animation_open("/nonexistent/a.gif"), nullptr);
    EXPECT_STREQ(vantle_last_error(), "cannot read file: /nonexistent/a.gif");
    EXPECT_EQ(vantle_animation_next(nullptr, &delay), nullptr);
    EXPECT_STREQ(vantle_last_error(), "invalid argument: animation is NULL");
    vantle_animation_free(nullptr);
}

} // namespace
