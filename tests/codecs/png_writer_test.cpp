// The PNG writer against stb_image_write's own, compiled privately into this
// test: the same bytes for canvases chosen to reach every branch of the filter
// choice and the deflate stream, and the size rule at its edges.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "support.h"

#include "codecs/png/png_writer.cpp"
#include "codecs/png/deflate.cpp"

#include <functional>
#include <new>
#include <random>
#include <set>

namespace {

// Allocations through the throwing operator new while counted (from 0; -1
// stops counting). Without exceptions, such an allocation that fails ends
// the program.
int throwing_news = -1;

} // namespace

void *operator new(std::size_t n)
{
    if (throwing_news >= 0)
        ++throwing_news;
    if (void *p = std::malloc(n ? n : 1))
        return p;
    std::abort();
}
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

bytes stb_png(int w, int h, const bytes &rgba)
{
    int len = 0;
    unsigned char *png = stbi_write_png_to_mem(rgba.data(), w * 4, w, h, 4, &len);
    bytes out(png, png + len);
    STBIW_FREE(png);
    return out;
}

// Bytes as a file holds them: put at the end, patched in place, cut back.
png_sink sink_into(bytes &out)
{
    return {[](void *c, const void *p, size_t n) {
                auto *b = static_cast<bytes *>(c);
                b->insert(b->end(), static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
            },
            [](void *c, size_t at, const void *p, size_t n) {
                auto *b = static_cast<bytes *>(c);
                ASSERT_LE(at + n, b->size());
                std::memcpy(b->data() + at, p, n);
            },
            [](void *c, size_t at) {
                auto *b = static_cast<bytes *>(c);
                ASSERT_LE(at, b->size());
                b->resize(at);
            },
            &out};
}

bytes our_png(int w, int h, const bytes &rgba)
{
    bytes out;
    EXPECT_TRUE(png_encode(w, h, rgba.data(), sink_into(out)));
    return out;
}

// The filter each row gets.
std::vector<int> filters_of(int w, int h, const bytes &rgba)
{
    bytes filtered(filtered_size(w, h));
    filtered_rows rows;
    EXPECT_TRUE(prepare_rows(rows, w, h, rgba.data()));
    EXPECT_EQ(fill_rows(&rows, 0, filtered.data(), filtered.size()), filtered.size());
    std::vector<int> types;
    for (int y = 0; y < h; ++y)
        types.push_back(filtered[static_cast<size_t>(y) * (static_cast<size_t>(w) * 4 + 1)]);
    return types;
}



// Each row a value that one filter predicts best.
std::vector<canvas> canvases()
{
    static std::vector<std::vector<int>> averaged; // (left + up) / 2 plus a little noise, built row by row
    averaged.assign(48, std::vector<int>(48 * 4));
    for (int y = 0; y < 48; ++y)
        for (int i = 0; i < 48 * 4; ++i) {
            const int left = i >= 4 ? averaged[y][i - 4] : 0, up = y > 0 ? averaged[y - 1][i] : 0;
            averaged[y][i] = (y == 0 || i < 4) ? noise(i, y, 0) : (left + up) / 2 + (noise(i, y, 1) & 1);
        }
    return {
        {"1x1", 1, 1, [](int, int, int k) { return static_cast<uint8_t>(40 * k + 7); }},
        {"one row", 300, 1, [](int x, int, int k) { return noise(x, 0, k); }},
        {"one column", 1, 300, [](int, int y, int k) { return static_cast<uint8_t>(y * (k + 1)); }},
        {"solid: runs longer than 258", 300, 200, [](int, int, int k) { return static_cast<uint8_t>(k == 3 ? 255 : 90 + k); }},
        {"gradient", 256, 128, [](int x, int y, int k) { return static_cast<uint8_t>(k == 3 ? 255 : x + y * k); }},
        {"noise: stored blocks", 256, 256, [](int x, int y, int k) { return noise(x, y, k); }},
        {"small noise: no filter wins", 64, 64, [](int x, int y, int k) { return static_cast<uint8_t>(noise(x, y, k) % 3 - 1); }},
        {"ramps: sub wins", 64, 64, [](int x, int y, int) { return static_cast<uint8_t>(x * 3 + 128 * (y % 2)); }},
        {"repeated rows: up wins", 64, 64, [](int x, int, int k) { return noise(x, 0, k); }},
        {"averages: avg wins", 48, 48, [](int x, int y, int k) { return static_cast<uint8_t>(averaged[y][x * 4 + k]); }},
        {"f(x) + g(y): paeth wins", 64, 64, [](int x, int y, int k) { return static_cast<uint8_t>(noise(x, 0, k) % 64 + noise(0, y, k) % 64); }},
        {"binary noise: buckets overflow", 200, 100, [](int x, int y, int k) { return static_cast<uint8_t>(noise(x, y, k) & 1); }},
        {"rows beyond the window", 9000, 3, [](int x, int, int k) { return noise(x, 0, k); }},
        {"runs beside a wide window", 9000, 4, [](int x, int y, int k) { return static_cast<uint8_t>((x / 37 + y) % 5 * 50 + k); }},
        {"partial alpha", 37, 23, [](int x, int y, int k) { return static_cast<uint8_t>(k == 3 ? x * 7 : y * 11 + k); }},
        {"photo-like", 640, 480, [](int x, int y, int k) { return static_cast<uint8_t>(x * 200 / 640 + y * k / 8 + noise(x, y, k) % 24); }},
        // Each filter's score passes 2^31 and wraps, as the reference's int does.
        {"a row whose scores wrap", 5577880, 1, [](int, int, int k) { return static_cast<uint8_t>(k == 3 ? 255 : 128); }},
    };
}

TEST(PngWriter, WritesStbsBytesForEveryKindOfCanvas)
{
    std::set<int> winners;
    for (const canvas &c : canvases()) {
        const bytes px = pixels_of(c);
        const bytes ours = our_png(c.width, c.height, px);
        EXPECT_EQ(ours, stb_png(c.width, c.height, px)) << c.name;
        EXPECT_EQ(decode(ours).rgba, px) << c.name;
        for (int f : filters_of(c.width, c.height, px))
            winners.insert(f);
    }
    EXPECT_EQ(winners, (std::set<int>{0, 1, 2, 3, 4}));
}

// Rows made a band at a time, of every height against the image's, give the
// bytes of the whole canvas; a canvas stored verbatim asks for its bands from
// the first again, and a band that cannot be made fails the write.
TEST(PngWriter, BandsGiveTheWholeCanvasBytes)
{
    struct source {
        const bytes &px;
        int width;
        int32_t next = 0;
        int restarts = 0;
        int32_t fail_at = -1;
    };
    auto make = [](void *context, int32_t first, int32_t count, uint8_t *pixels) {
        auto *s = static_cast<source *>(context);
        if (first == s->fail_at)
            return false;
        if (first != s->next) {
            EXPECT_EQ(first, 0);
            ++s->restarts;
        }
        s->next = first + count;
        const size_t row = static_cast<size_t>(s->width) * 4;
        std::memcpy(pixels, s->px.data() + static_cast<size_t>(first) * row, static_cast<size_t>(count) * row);
        return true;
    };
    int restarted = 0;
    for (const canvas &c : canvases()) {
        if (static_cast<int64_t>(c.width) * c.height > 1000000)
            continue;
        const bytes px = pixels_of(c);
        const bytes whole = our_png(c.width, c.height, px);
        for (const int32_t rows : {1, 7, 16, 1000}) {
            source s{px, c.width};
            bytes out;
            ASSERT_TRUE(png_encode_bands(c.width, c.height, band_source{rows, make, &s}, sink_into(out))) << c.name;
            EXPECT_EQ(out, whole) << c.name << " in bands of " << rows;
            EXPECT_LE(s.restarts, 1) << c.name;
            restarted += s.restarts;
        }
    }
    EXPECT_GT(restarted, 0);
    const bytes px = pixels_of(canvases()[4]);
    source failing{px, 256};
    failing.fail_at = 64;
    bytes out;
    EXPECT_FALSE(png_encode_bands(256, 128, band_source{16, make, &failing}, sink_into(out)));
}

TEST(PngWriter, EachFilterWinsWhereItPredictsBest)
{
    const std::vector<canvas> all = canvases();
    auto rows_after_first = [&](const char *name) {
        for (const canvas &c : all)
            if (std::string(c.name) == name) {
                std::vector<int> f = filters_of(c.width, c.height, pixels_of(c));
                return std::set<int>(f.begin() + 1, f.end());
            }
        return std::set<int>();
    };
    EXPECT_EQ(rows_after_first("small noise: no filter wins"), std::set<int>{0});
    EXPECT_EQ(rows_after_first("ramps: sub wins"), std::set<int>{1});
    EXPECT_EQ(rows_after_first("repeated rows: up wins"), std::set<int>{2});
    EXPECT_TRUE(rows_after_first("averages: avg wins").count(3));
    EXPECT_TRUE(rows_after_first("f(x) + g(y): paeth wins").count(4));
    // Below the first row of a solid canvas up and paeth both give zeros: the lower, up, wins.
    EXPECT_EQ(rows_after_first("solid: runs longer than 258"), std::set<int>{2});
}

TEST(PngWriter, RandomCanvasesGiveStbsBytes)
{
    std::mt19937 random(7);
    for (int round = 0; round < 60; ++round) {
        const int w = std::uniform_int_distribution<int>(1, 90)(random), h = std::uniform_int_distribution<int>(1, 60)(random);
        const int levels = std::uniform_int_distribution<int>(1, 256)(random);
        bytes px(static_cast<size_t>(w) * h * 4);
        for (uint8_t &b : px)
            b = static_cast<uint8_t>(random() % levels);
        ASSERT_EQ(our_png(w, h, px), stb_png(w, h, px)) << w << "x" << h << " with " << levels << " levels";
    }
}

// The deflate stream alone, on data made to reach its edges: a repeat at the
// farthest distance the window holds and one byte beyond it, and a stream
// exactly as long as the data stored verbatim (which keeps the compressed one).
TEST(PngWriter, DeflateAtTheWindowsEdgeAndTheStoredTie)
{
    auto stb_deflate = [](const bytes &data) {
        int len = 0;
        unsigned char *z = stbi_zlib_compress(const_cast<uint8_t *>(data.data()), static_cast<int>(data.size()), &len, 8);
        bytes out(z, z + len);
        STBIW_FREE(z);
        return out;
    };
    auto our_deflate = [](const bytes &data) {
        bytes out;
        const png_sink sink = sink_into(out);
        image_data_out stream(sink, 0);
        // A unit of one byte: the window may ask for any number of bytes.
        auto fill = [](void *context, size_t from, uint8_t *dst, size_t room) {
            const bytes &d = *static_cast<const bytes *>(context);
            const size_t n = std::min(room, d.size() - from);
            std::memcpy(dst, d.data() + from, n);
            return n;
        };
        EXPECT_TRUE(zlib_compress({data.size(), 1, fill, const_cast<bytes *>(&data)}, stream));
        return out;
    };
    // Noise of bytes below 144 (8-bit codes, so the stream beats the stored
    // blocks), with a 12-byte marker at 0 and at `distance`.
    auto marked = [](size_t distance) {
        bytes b(distance + 400);
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = noise(static_cast<uint32_t>(i), 5, 0) % 128;
        for (size_t i = 0; i < 12; ++i)
            b[i] = b[distance + i] = static_cast<uint8_t>(128 + i);
        return b;
    };
    std::vector<size_t> sizes;
    for (size_t distance : {32767, 32768}) {
        const bytes data = marked(distance);
        EXPECT_EQ(our_deflate(data), stb_deflate(data)) << "distance " << distance;
        sizes.push_back(stb_deflate(data).size() - distance);
    }
    EXPECT_LT(sizes[0], sizes[1]); // the marker was matched at 32767, not at 32768
    // The same from the lazy step: the byte before the marker's second copy
    // and the marker's first two bytes repeat a few hundred bytes back, a
    // 3-byte match that the marker one byte on would beat, were it in reach.
    for (size_t distance : {32767, 32768}) {
        bytes data = marked(distance);
        const uint8_t lead[3] = {200, 128, 129};
        std::memcpy(&data[distance - 1], lead, 3);
        std::memcpy(&data[distance - 700], lead, 3);
        EXPECT_EQ(our_deflate(data), stb_deflate(data)) << "distance " << distance << ", from the lazy step";
    }
    // A megabyte passes through the compressor's window as it moves, every
    // byte repeating the one 32767 before it, the farthest the window holds.
    bytes far(size_t{1} << 20);
    for (size_t i = 0; i < far.size(); ++i)
        far[i] = i < 32767 ? noise(static_cast<uint32_t>(i), 5, 0) % 128 : far[i - 32767];
    EXPECT_EQ(our_deflate(far), stb_deflate(far));
    // Bytes of 144 or more cost 9 bits; a leading run of zeros costs little.
    // Somewhere as the run grows the stream is as long as the stored blocks.
    bool tie = false;
    for (size_t run = 0; run < 3000 && !tie; ++run) {
        bytes data(run, 0);
        for (uint32_t i = 0; i < 1000; ++i)
            data.push_back(static_cast<uint8_t>(144 + noise(i, 9, 1) % 112));
        const bytes z = stb_deflate(data);
        const bool compressed = (z[2] & 0x06) == 0x02;
        tie = compressed && z.size() == data.size() + 2 + (data.size() + 32766) / 32767 * 5 + 4;
        ASSERT_EQ(our_deflate(data), z) << "a run of " << run;
    }
    EXPECT_TRUE(tie);
}

// The one limit: the longest stream, the filtered rows stored verbatim, must
// fit one chunk of 2^31 - 1 bytes.
TEST(PngWriter, TheSizeRuleAtItsEdges)
{
    struct row { int32_t w, h; bool fits; };
    const row rows[] = {
        {1, 1, true},
        {1, 429431199, true}, {1, 429431200, false},
        {23169, 23168, true}, {23169, 23169, false},
        {23168, 23168, true}, {23170, 23170, false},
        {65535, 8190, true}, {65535, 8191, false},
        {16384, 32767, false},
        {INT32_MAX, INT32_MAX, false}, {0, 5, false}, {5, -1, false},
    };
    for (const row &r : rows)
        EXPECT_EQ(png_fits(r.w, r.h), r.fits) << r.w << "x" << r.h;
    // The arithmetic at the largest canvas the library accepts does not wrap.
    EXPECT_EQ(filtered_size(INT32_MAX, INT32_MAX), (size_t{4} * INT32_MAX + 1) * INT32_MAX);
}

// The compact form of each kind of image: the colour type and depth it should
// take (a palette only where it makes the smaller file, tRNS for one
// transparent colour), and the very pixels back through stb. Chunk CRCs and
// the stream's checksum are stb's to check when it decodes.
TEST(PngWriter, CompactFormsHoldTheSamePixels)
{
    struct row {
        canvas image;
        int colour_type, depth;
    };
    const uint8_t shades[4] = {0, 85, 170, 255};
    const row rows[] = {
        {{"photo-like", 320, 180, [](int x, int y, int k) { return static_cast<uint8_t>(k == 3 ? 255 : x * 200 / 320 + y * 50 * k / 180 + noise(x, y, k) % 24); }}, 2, 8},
        {{"flat card with a caption", 400, 120, [](int x, int y, int k) { return static_cast<uint8_t>(k == 3 ? 255 : (x / 9 + y / 13) % 7 == 0 ? 250 : 40 + 20 * k); }}, 3, 1},
        {{"grey photo", 200, 100, [](int x, int y, int k) { return static_cast<uint8_t>(k == 3 ? 255 : noise(x, y, 0)); }}, 0, 8},
        {{"four grey shades", 64, 40, [&](int x, int y, int k) { return k == 3 ? uint8_t{255} : shades[(x + y) % 4]; }}, 0, 2},
        {{"black and white", 77, 33, [](int x, int y, int k) { return static_cast<uint8_t>(k == 3 || (x ^ y) & 4 ? 255 : 0); }}, 0, 1},
        {{"four colours", 60, 40, [](int x, int y, int k) { static const uint8_t c[4][3] = {{250, 20, 20}, {20, 250, 20}, {20, 20, 250}, {240, 240, 30}}; return k == 3 ? uint8_t{255} : c[(x / 6 + y / 5) % 4][k]; }}, 3, 2},
        {{"two colours", 50, 30, [](int x, int, int k) { return static_cast<uint8_t>(k == 3 ? 255 : x % 3 ? 30 * k : 200); }}, 3, 1},
        {{"200 colours, some transparent", 100, 60, [](int x, int y, int k) { const int c = noise(x, y, 0) % 200; return static_cast<uint8_t>(k == 3 ? (c < 50 ? c * 5 : 255) : c + 13 * k); }}, 3, 8},
        {{"gradient", 256, 16, [](int x, int, int k) { return static_cast<uint8_t>(k == 3 ? 255 : k == 0 ? x : 255 - x); }}, 2, 8},
        {{"grey and alpha", 40, 40, [](int x, int y, int k) { return static_cast<uint8_t>(k == 3 ? noise(x, y, 3) : noise(x, y, 0)); }}, 4, 8},
        {{"noise", 96, 80, [](int x, int y, int k) { return noise(x, y, k); }}, 6, 8},
        {{"1x1", 1, 1, [](int, int, int k) { return static_cast<uint8_t>(40 * k + 7); }}, 6, 8},
        {{"one row", 300, 1, [](int x, int, int k) { return noise(x, 0, k); }}, 6, 8},
        {{"one column", 1, 300, [](int, int y, int k) { return k == 3 ? uint8_t{255} : noise(0, y, k); }}, 2, 8},
        // One fully transparent colour that no opaque pixel shares: grey or RGB with tRNS.
        {{"a photo on a transparent ground", 120, 80, [](int x, int y, int k) { const bool ground = (x / 10 + y / 10) % 3 == 0; return static_cast<uint8_t>(ground ? 0 : k == 3 ? 255 : 1 + noise(x, y, k) % 250); }}, 2, 8},
        {{"grey levels on a transparent ground", 64, 48, [](int x, int y, int k) { const bool ground = x < 8; return static_cast<uint8_t>(ground ? (k == 3 ? 0 : 7) : k == 3 ? 255 : 8 + (x * 3 + y) % 240); }}, 0, 8},
        {{"four grey shades and a transparent one", 64, 40, [&](int x, int y, int k) { return static_cast<uint8_t>(x % 5 == 0 ? (k == 3 ? 0 : 85) : k == 3 ? 255 : shades[(x + y) % 3 == 0 ? 0 : 2 + (x + y) % 2]); }}, 0, 2},
        // The transparent colour's RGB is also opaque somewhere, or it is half transparent: alpha stays.
        {{"the ground's colour opaque too", 120, 80, [](int x, int y, int k) { const bool ground = (x / 10 + y / 10) % 3 == 0; return static_cast<uint8_t>(ground ? (k == 3 && y >= 40 ? 255 : 0) : k == 3 ? 255 : 1 + noise(x, y, k) % 250); }}, 6, 8},
        {{"a half transparent ground", 120, 80, [](int x, int y, int k) { const bool ground = (x / 10 + y / 10) % 3 == 0; return static_cast<uint8_t>(ground ? (k == 3 ? 128 : 0) : k == 3 ? 255 : 1 + noise(x, y, k) % 250); }}, 6, 8},
        {{"16 colours, an odd width", 13, 9, [](int x, int y, int k) { return static_cast<uint8_t>(k == 3 ? 255 : (noise(x, y, 0) % 16) * 16 + k); }}, 3, 4},
    };
    for (const row &r : rows) {
        const bytes px = pixels_of(r.image);
        size_t size = 0;
        uint8_t *png = png_encode_compact(r.image.width, r.image.height, px.data(), &size);
        ASSERT_NE(png, nullptr);
        const bytes file(png, png + size);
        std::free(png);
        EXPECT_EQ(file[24], r.depth) << r.image.name;
        EXPECT_EQ(file[25], r.colour_type) << r.image.name;
        const decoded d = decode(file);
        EXPECT_EQ(d.width, r.image.width) << r.image.name;
        EXPECT_EQ(d.rgba, px) << r.image.name;
        EXPECT_LE(file.size(), our_png(r.image.width, r.image.height, px).size()) << r.image.name;
    }
}

// When memory runs out the compact form fails with the library's text: none
// of its allocations may be one that ends the program instead.
TEST(PngWriter, TheCompactFormMakesNoAllocationThatCannotFail)
{
    const canvas images[] = {
        {"photo-like, several blocks", 300, 200, [](int x, int y, int k) { return static_cast<uint8_t>(k == 3 ? 255 : x + y * k + noise(x, y, k) % 24); }},
        {"a palette", 120, 80, [](int x, int y, int k) { return static_cast<uint8_t>(k == 3 ? 255 : (x / 9 + y / 13) % 7 * 30 + k); }},
    };
    for (const canvas &c : images) {
        const bytes px = pixels_of(c);
        size_t size = 0;
        throwing_news = 0;
        uint8_t *png = png_encode_compact(c.width, c.height, px.data(), &size);
        const int news = throwing_news;
        throwing_news = -1;
        ASSERT_NE(png, nullptr) << c.name;
        std::free(png);
        EXPECT_EQ(news, 0) << c.name;
    }
}

// The compact form is never larger than the exact one and holds the same
// pixels: the structured canvases above, and random ones of every shape and
// number of levels (small canvases with few levels are where the compact
// form's tables once cost more than they saved).
TEST(PngWriter, CompactIsNeverLargerThanExact)
{
    auto check = [](const std::string &name, int w, int h, const bytes &px) {
        size_t size = 0;
        uint8_t *png = png_encode_compact(w, h, px.data(), &size);
        ASSERT_NE(png, nullptr) << name;
        const bytes file(png, png + size);
        std::free(png);
        EXPECT_LE(file.size(), our_png(w, h, px).size()) << name;
        EXPECT_EQ(decode(file).rgba, px) << name;
    };
    for (const canvas &c : canvases())
        if (static_cast<int64_t>(c.width) * c.height <= 1 << 20)
            check(c.name, c.width, c.height, pixels_of(c));
    // Rows whose pixels come in pairs, as drawn ones do, but which the row
    // above foretells only through a filter: a shade brighter each row, or
    // each eighth row. Too large for the exact form to be made as a check.
    const canvas foretold[] = {
        {"pairs a shade brighter each row", 600, 500, [](int x, int y, int k) { return static_cast<uint8_t>(k == 3 ? 255 : noise(x / 2, 0, k) % 200 + y); }},
        {"pairs brighter each eighth row", 600, 500, [](int x, int y, int k) { return static_cast<uint8_t>(k == 3 ? 255 : noise(x / 2, 0, k) % 200 + y / 8); }},
    };
    for (const canvas &c : foretold) {
        ASSERT_GT(filtered_size(c.width, c.height), checked_against_exact) << c.name;
        check(c.name, c.width, c.height, pixels_of(c));
    }
    std::mt19937 random(37);
    for (int round = 0; round < 400; ++round) {
        const int w = std::uniform_int_distribution<int>(1, 80)(random), h = std::uniform_int_distribution<int>(1, 40)(random);
        const int levels = std::uniform_int_distribution<int>(1, 256)(random);
        const bool opaque = round % 2, repeat_left = round % 3 == 0;
        bytes px(static_cast<size_t>(w) * h * 4);
        for (size_t i = 0; i < px.size(); ++i)
            px[i] = opaque && i % 4 == 3 ? 255 : repeat_left && i >= 4 && random() % 4 ? px[i - 4] : static_cast<uint8_t>(random() % levels);
        check(std::to_string(w) + "x" + std::to_string(h) + " with " + std::to_string(levels) + " levels", w, h, px);
    }
}

// The compact form's deflate on its own, read back by stb's inflate: empty and
// one-byte data, noise (stored blocks, runs of them past 65535 bytes), runs
// and repeats at the window's far end, and several blocks of tokens.
TEST(PngWriter, CompactDeflateGivesTheDataBack)
{
    std::mt19937 random(11);
    auto data_of = [&](int kind, size_t n) {
        bytes d(n);
        for (size_t i = 0; i < n; ++i)
            d[i] = kind == 0   ? static_cast<uint8_t>(random())
                   : kind == 1 ? static_cast<uint8_t>(i / 1000)
                   : kind == 2 ? (i >= 32768 ? d[i - 32768] : static_cast<uint8_t>(random()))
                               : static_cast<uint8_t>(random() % 4 + (i / 5000) * 8);
        return d;
    };
    // Each effort, with rows of one byte, of a few, and longer than the window.
    const deflate_effort efforts[] = {photo_effort, drawn_effort, index_effort};
    const size_t rows[] = {1, 7, 1000, 40000};
    for (size_t e = 0; e < 3; ++e)
        for (int kind = 0; kind < 4; ++kind)
            for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{300}, size_t{70000}, size_t{200000}}) {
                const deflate_effort &effort = efforts[e];
                const size_t row = rows[(e + static_cast<size_t>(kind)) % 4];
                const bytes d = data_of(kind, n);
                bytes out(zlib_dynamic_bound(n));
                const size_t len = zlib_compress_dynamic(d.data(), n, out.data(), effort, row);
                const std::string what = "kind " + std::to_string(kind) + ", " + std::to_string(n) + " bytes, shortest match " +
                                         std::to_string(effort.shortest) + ", chains of " + std::to_string(effort.chain) +
                                         ", rows of " + std::to_string(row);
                ASSERT_GT(len, 0u);
                ASSERT_LE(len + 8, out.size()) << what;
                int got_len = 0;
                char *got = stbi_zlib_decode_malloc(reinterpret_cast<const char *>(out.data()), static_cast<int>(len), &got_len);
                ASSERT_NE(got, nullptr) << what;
                EXPECT_EQ(bytes(got, got + got_len), d) << what;
                STBI_FREE(got);
                if (kind == 0 && n > 1000)
                    EXPECT_LE(len, n + n / 8000 + 16) << "noise is stored, in few blocks";
            }
    // Two hashed strings (4 bytes) of one hash that share only their first
    // byte, as X Y X in a block of exactly 12 bytes: the search from the second
    // X meets Y first, a match of one byte, then X at the very start, where
    // nothing may be read before the data (the sanitizers see it).
    bool found = false;
    std::unique_ptr<chains> four(new chains);
    four->mask = 0xFFFFFFFF;
    const uint8_t x4[4] = {1, 2, 3, 4};
    for (uint32_t w = 0; !found && w < (1u << 24); ++w) {
        const uint8_t y4[4] = {1, static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16)};
        if (y4[1] == x4[1] || hash_at(*four, x4) != hash_at(*four, y4))
            continue;
        found = true;
        std::unique_ptr<uint8_t[]> d(new uint8_t[12]);
        for (int k = 0; k < 4; ++k)
            d[k] = d[8 + k] = x4[k], d[4 + k] = y4[k];
        bytes out(zlib_dynamic_bound(12));
        const size_t len = zlib_compress_dynamic(d.get(), 12, out.data(), photo_effort, 0);
        int got_len = 0;
        char *got = stbi_zlib_decode_malloc(reinterpret_cast<const char *>(out.data()), static_cast<int>(len), &got_len);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(bytes(got, got + got_len), bytes(d.get(), d.get() + 12));
        STBI_FREE(got);
    }
    EXPECT_TRUE(found) << "no pair of strings with one hash was found to test";
    // Short data of few letters, each in a block of its own size, so that the
    // sanitizers see any read before or past it: early candidates that match
    // one or two bytes, matches that end at the last byte.
    for (int round = 0; round < 500; ++round) {
        const size_t n = 3 + random() % 60;
        const unsigned letters = 2 + random() % 3;
        std::unique_ptr<uint8_t[]> d(new uint8_t[n]);
        for (size_t i = 0; i < n; ++i)
            d[i] = static_cast<uint8_t>(random() % letters);
        for (const deflate_effort &effort : efforts) {
            bytes out(zlib_dynamic_bound(n));
            const size_t len = zlib_compress_dynamic(d.get(), n, out.data(), effort, 1 + round % 9);
            int got_len = 0;
            char *got = stbi_zlib_decode_malloc(reinterpret_cast<const char *>(out.data()), static_cast<int>(len), &got_len);
            ASSERT_NE(got, nullptr) << "round " << round << ", shortest match " << effort.shortest;
            EXPECT_EQ(bytes(got, got + got_len), bytes(d.get(), d.get() + n)) << "round " << round;
            STBI_FREE(got);
        }
    }
}

} // namespace
