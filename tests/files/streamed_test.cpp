// Jobs drawn a band of rows at a time give the bytes of the whole canvas
// drawn at once, for every option and size, and leave the jobs they cannot
// finish to the whole-image path with nothing written.
#include "vantle.cpp"

#include "files/band_threads.h"
#include "support.h"
#include "codecs/png/deflate.h"

#include <csignal>
#include <functional>
#include <memory>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

struct text_deleter {
    void operator()(vantle_text *t) const noexcept { vantle_text_free(t); }
};
using text_ptr = std::unique_ptr<vantle_text, text_deleter>;

// A named set of texts, made afresh for each job so that neither path
// reuses what the other laid out.
struct texts_case {
    const char *name;
    std::function<std::vector<text_ptr>()> make;
};

text_ptr text(const char *utf8, int pixel_height, const std::function<void(vantle_text *)> &set = {})
{
    text_ptr t(vantle_text_new(utf8, pixel_height));
    if (t && set)
        set(t.get());
    return t;
}

std::vector<text_ptr> one(text_ptr t)
{
    std::vector<text_ptr> v;
    v.push_back(std::move(t));
    return v;
}

const texts_case cases[] = {
    {"plain", [] { return one(text("Hello, band", 14, [](vantle_text *t) { vantle_text_set_placement(t, 0, 3, 5); })); }},
    {"off the edges", [] { return one(text("Wg", 40, [](vantle_text *t) { vantle_text_set_placement(t, 0, -9, -13); })); }},
    {"opacity", [] {
         return one(text("See through", 17, [](vantle_text *t) {
             vantle_text_set_color(t, 250, 20, 90, 0.45f);
             vantle_text_set_placement(t, VANTLE_BOTTOM_RIGHT, 2, 1);
         }));
     }},
    {"box", [] {
         return one(text("Boxed", 15, [](vantle_text *t) {
             vantle_text_set_box(t, 10, 20, 200, 0.6f, 4);
             vantle_text_set_placement(t, VANTLE_CENTER, 0, 0);
         }));
     }},
    {"outline", [] { return one(text("Outlined", 19, [](vantle_text *t) { vantle_text_set_outline(t, 2, 0, 0, 0); })); }},
    {"sharp shadow", [] {
         return one(text("Shadow", 18, [](vantle_text *t) { vantle_text_set_shadow(t, 3, 4, 0, 0, 0, 0, 0.7f); }));
     }},
    {"soft shadow and outline", [] {
         return one(text("Soft", 22, [](vantle_text *t) {
             vantle_text_set_shadow(t, -2, 5, 3, 10, 0, 0, 0.8f);
             vantle_text_set_outline(t, 1, 255, 255, 0);
             vantle_text_set_placement(t, VANTLE_BOTTOM_LEFT, 1, 2);
         }));
     }},
    {"quarter turns", [] {
         std::vector<text_ptr> v;
         for (int k = 1; k < 4; ++k)
             v.push_back(text("Turn", 16, [k](vantle_text *t) {
                 vantle_text_set_angle(t, 90.0f * static_cast<float>(k));
                 vantle_text_set_placement(t, k * 3 - 1, k, 2 * k);
                 vantle_text_set_box(t, 0, 90, 0, 0.5f, 2);
             }));
         return v;
     }},
    {"other angle", [] {
         return one(text("Angled", 20, [](vantle_text *t) {
             vantle_text_set_angle(t, 33.0f);
             vantle_text_set_shadow(t, 2, 2, 1, 0, 0, 0, 0.5f);
             vantle_text_set_placement(t, VANTLE_CENTER, 0, 0);
         }));
     }},
    {"tile", [] {
         return one(text("tile", 11, [](vantle_text *t) {
             vantle_text_set_tile(t, 5, 3);
             vantle_text_set_color(t, 255, 255, 255, 0.5f);
         }));
     }},
    {"turned tiles", [] {
         std::vector<text_ptr> v;
         for (const float angle : {90.0f, 270.0f, 20.0f})
             v.push_back(text("mark", 10, [angle](vantle_text *t) {
                 vantle_text_set_tile(t, 9, 4);
                 vantle_text_set_angle(t, angle);
                 vantle_text_set_outline(t, 1, 0, 0, 0);
             }));
         return v;
     }},
    {"wrap", [] {
         return one(text("a caption wrapped over lines", 13, [](vantle_text *t) {
             vantle_text_set_wrap(t, 45);
             vantle_text_set_spacing(t, 3, 1);
             vantle_text_set_placement(t, VANTLE_BOTTOM | VANTLE_ALIGN_RIGHT, 0, 4);
         }));
     }},
    {"fit", [] {
         return one(text("Fitted to a box", 60, [](vantle_text *t) {
             vantle_text_set_fit(t, 50, 20, 6);
             vantle_text_set_placement(t, VANTLE_TOP_RIGHT, 2, 2);
         }));
     }},
    {"several", [] {
         std::vector<text_ptr> v;
         v.push_back(text("", 1, [](vantle_text *t) { vantle_text_set_box(t, 0, 0, 0, 0.4f, 30); }));
         v.push_back(text("Caption one", 15, [](vantle_text *t) { vantle_text_set_placement(t, VANTLE_BOTTOM_LEFT, 4, 4); }));
         v.push_back(text("2027-01-02", 12, [](vantle_text *t) {
             vantle_text_set_outline(t, 1, 0, 0, 0);
             vantle_text_set_shadow(t, 2, 2, 2, 0, 0, 0, 0.6f);
             vantle_text_set_placement(t, VANTLE_BOTTOM_RIGHT, 4, 4);
         }));
         v.push_back(text("(c)", 9, [](vantle_text *t) {
             vantle_text_set_tile(t, 20, 20);
             vantle_text_set_angle(t, 90.0f);
             vantle_text_set_color(t, 255, 255, 255, 0.3f);
         }));
         return v;
     }},
};

// Sizes smaller than a band, of one band, and with every remainder of rows
// and columns against the decoder's and writer's units.
const int sizes[][2] = {{1, 1}, {5, 3}, {16, 16}, {33, 47}, {100, 70}, {61, 201}, {300, 37}};

bytes noise_pixels(int w, int h)
{
    bytes px(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = noise(static_cast<uint32_t>(i), 7, 3);
    return px;
}

bytes photo(int w, int h)
{
    bytes px(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < 4; ++k)
                px[(static_cast<size_t>(y) * w + x) * 4 + k] =
                    k == 3 ? 255 : static_cast<uint8_t>((x * 3 + y * (k + 1)) / 2 + noise(x, y, k) / 8);
    return px;
}

// How a PNG input stores its samples: colour type and depth, and a tRNS
// chunk (a palette's alpha, or a grey or RGB key that some pixels have).
struct png_kind {
    int colour, depth;
    bool trns;
};

const png_kind png_kinds[] = {{0, 1, false}, {0, 2, false}, {0, 4, false},  {0, 8, true},  {0, 16, false},
                              {2, 8, false}, {2, 16, true}, {3, 1, false},  {3, 2, true},  {3, 4, false},
                              {3, 8, true},  {4, 8, false}, {4, 16, false}, {6, 8, false}, {6, 16, false}};

void put_be32(bytes &out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

void put_chunk(bytes &out, const char *type, const bytes &data)
{
    put_be32(out, static_cast<uint32_t>(data.size()));
    bytes typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    out.insert(out.end(), typed.begin(), typed.end());
    put_be32(out, png_crc32(0, typed.data(), typed.size()));
}

// A w x h PNG of that kind: samples that vary like a photo's, rows filtered
// by none, sub and up in turn, compressed as the compact writer compresses,
// the stream in two image data chunks with another chunk between them.
bytes png_input(int w, int h, const png_kind &k)
{
    const int channels = k.colour == 2 ? 3 : k.colour == 4 ? 2 : k.colour == 6 ? 4 : 1;
    const size_t row_bytes = (static_cast<size_t>(w) * channels * k.depth + 7) / 8;
    const size_t bpp = std::max<size_t>(1, static_cast<size_t>(channels * k.depth / 8));
    const int top = (1 << std::min(k.depth, 8)) - 1;
    bytes raw, above(row_bytes), row(row_bytes);
    for (int y = 0; y < h; ++y) {
        std::fill(row.begin(), row.end(), 0);
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                const int v = ((x * 5 + y * (c + 2)) / 3 + noise(x, y, c) / 16) % (top + 1);
                const size_t i = static_cast<size_t>(x) * channels + c;
                if (k.depth == 16) {
                    row[2 * i] = static_cast<uint8_t>(v), row[2 * i + 1] = noise(x, y, c + 4);
                } else if (k.depth == 8) {
                    row[i] = static_cast<uint8_t>(v);
                } else {
                    const size_t bit = i * static_cast<size_t>(k.depth);
                    row[bit / 8] = static_cast<uint8_t>(row[bit / 8] | v << (8 - k.depth - static_cast<int>(bit % 8)));
                }
            }
        const int filter = y % 3;
        raw.push_back(static_cast<uint8_t>(filter));
        for (size_t i = 0; i < row_bytes; ++i)
            raw.push_back(static_cast<uint8_t>(row[i] - (filter == 1 ? (i >= bpp ? row[i - bpp] : 0) : filter == 2 ? above[i] : 0)));
        above = row;
    }
    bytes z(zlib_dynamic_bound(raw.size()));
    z.resize(zlib_compress_dynamic(raw.data(), raw.size(), z.data(), photo_effort, row_bytes + 1));
    bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    bytes ihdr;
    put_be32(ihdr, static_cast<uint32_t>(w));
    put_be32(ihdr, static_cast<uint32_t>(h));
    ihdr.insert(ihdr.end(), {static_cast<uint8_t>(k.depth), static_cast<uint8_t>(k.colour), 0, 0, 0});
    put_chunk(file, "IHDR", ihdr);
    if (k.colour == 3) {
        bytes palette;
        for (int i = 0; i <= top; ++i)
            palette.insert(palette.end(), {static_cast<uint8_t>(i * 37), static_cast<uint8_t>(255 - i * 11), noise(i, 0, 9)});
        put_chunk(file, "PLTE", palette);
    }
    if (k.trns && k.colour == 3) {
        bytes alpha;
        for (int i = 0; i <= top / 2; ++i)
            alpha.push_back(static_cast<uint8_t>(i * 53));
        put_chunk(file, "tRNS", alpha);
    } else if (k.trns) { // the first pixel's colour is the key
        bytes key;
        for (int c = 0; c < channels; ++c) {
            const int v = (noise(0, 0, c) / 16) % (top + 1);
            const uint32_t sample = k.depth == 16 ? static_cast<uint32_t>(v << 8 | noise(0, 0, c + 4)) : static_cast<uint32_t>(v);
            key.insert(key.end(), {static_cast<uint8_t>(sample >> 8), static_cast<uint8_t>(sample)});
        }
        put_chunk(file, "tRNS", key);
    }
    const size_t half = z.size() / 2;
    put_chunk(file, "IDAT", bytes(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(half)));
    put_chunk(file, "tEXt", {'a', 0, 'b'});
    put_chunk(file, "IDAT", bytes(z.begin() + static_cast<std::ptrdiff_t>(half), z.end()));
    put_chunk(file, "IEND", {});
    return file;
}

class Streamed : public ScratchDir {
protected:
    // The whole-image path: the image loaded, every text drawn on it, saved.
    void whole(const std::string &in, const std::string &out, const std::vector<text_ptr> &texts)
    {
        rgba_image img;
        image_format format = IMAGE_FORMAT_PNG;
        ASSERT_EQ(load_image(in.c_str(), &img, &format), 1) << vantle_last_error();
        for (const text_ptr &t : texts)
            ASSERT_EQ(draw_text_object(&img, *t), 1) << vantle_last_error();
        ASSERT_EQ(save_image(out.c_str(), img.width, img.height, img.pixels.get(), format_from_path(out.c_str(), format)), 1);
    }

    int streamed(const std::string &in, const std::string &out, const std::vector<text_ptr> &texts)
    {
        std::vector<const vantle_text *> list;
        for (const text_ptr &t : texts)
            list.push_back(t.get());
        file_bytes read;
        return draw_streamed(in.c_str(), out.c_str(), list.data(), static_cast<int>(list.size()), &read);
    }

    // The case's texts drawn on `in` both ways, to `out` and to "whole-" `out`:
    // the same bytes.
    void expect_streamed_as_whole(const std::string &in, const std::string &out, const texts_case &c)
    {
        whole(in, path("whole-" + out), c.make());
        ASSERT_EQ(streamed(in, path(out), c.make()), 1) << vantle_last_error();
        const bytes expected = read_file_bytes(path("whole-" + out));
        ASSERT_FALSE(expected.empty());
        EXPECT_TRUE(read_file_bytes(path(out)) == expected);
    }
};

TEST_F(Streamed, EveryOptionAndSizeGivesTheWholeCanvasBytes)
{
    ASSERT_EQ(vantle_init(), 1);
    for (const int quality : {92, 75}) // chroma whole and halved: decoder units of 8 and 16 rows
        for (const auto &size : sizes) {
            const std::string in = path("in.jpg");
            write_file(in, jpeg_of(size[0], size[1], photo(size[0], size[1]), quality));
            for (const char *out : {"out.jpg", "out.png"})
                for (const texts_case &c : cases) {
                    SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(size[0]) + "x" + std::to_string(size[1]) +
                                 " at quality " + std::to_string(quality) + " to " + out);
                    expect_streamed_as_whole(in, out, c);
                }
        }
}

// PNG inputs of every colour type and depth the decoder takes, to PNG and
// to JPEG.
TEST_F(Streamed, PngInputsOfEveryKindGiveTheWholeCanvasBytes)
{
    ASSERT_EQ(vantle_init(), 1);
    for (const png_kind &k : png_kinds)
        for (const auto &size : sizes) {
            const std::string in = path("in.png");
            write_file(in, png_input(size[0], size[1], k));
            for (const char *out : {"out.png", "out.jpg"})
                for (const texts_case &c : cases) {
                    SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(size[0]) + "x" + std::to_string(size[1]) +
                                 " of colour type " + std::to_string(k.colour) + " at " + std::to_string(k.depth) +
                                 (k.trns ? " bits with tRNS to " : " bits to ") + out);
                    expect_streamed_as_whole(in, out, c);
                }
        }
}

// New canvases, made a band at a time, as PNG and as JPEG.
TEST_F(Streamed, NewCanvasesGiveTheWholeCanvasBytes)
{
    ASSERT_EQ(vantle_init(), 1);
    const rgb background{20, 140, 250};
    for (const char *name : {"out.png", "out.jpg"})
        for (const auto &size : sizes)
            for (const texts_case &c : cases) {
                SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(size[0]) + "x" + std::to_string(size[1]) + " " + name);
                rgba_image img;
                ASSERT_EQ(new_canvas(size[0], size[1], background.red, background.green, background.blue, &img), 1);
                for (const text_ptr &t : c.make())
                    ASSERT_EQ(draw_text_object(&img, *t), 1) << vantle_last_error();
                const std::string whole = path(std::string("whole-") + name), streamed = path(name);
                ASSERT_EQ(save_image(whole.c_str(), img.width, img.height, img.pixels.get(),
                                     format_from_path(name, IMAGE_FORMAT_PNG)), 1);
                const std::vector<text_ptr> texts = c.make();
                std::vector<const vantle_text *> list;
                for (const text_ptr &t : texts)
                    list.push_back(t.get());
                ASSERT_EQ(draw_streamed_canvas(streamed.c_str(), size[0], size[1], background, list.data(),
                                               static_cast<int>(list.size())), 1) << vantle_last_error();
                EXPECT_TRUE(read_file_bytes(streamed) == read_file_bytes(whole));
            }
}

// The file operations stream a JPEG to a JPEG and give what they gave.
TEST_F(Streamed, TheFileOperationsGiveTheWholeCanvasBytes)
{
    const std::string in = path("in.jpg");
    write_file(in, jpeg_of(61, 201, photo(61, 201)));
    auto whole_of = [&](const std::function<int(rgba_image *)> &draw) {
        rgba_image copy;
        image_format format = IMAGE_FORMAT_PNG;
        EXPECT_EQ(load_image(in.c_str(), &copy, &format), 1);
        EXPECT_EQ(draw(&copy), 1);
        void *data = nullptr;
        size_t size = 0;
        EXPECT_EQ(encode_image_memory(copy.width, copy.height, copy.pixels.get(), IMAGE_FORMAT_JPEG, &data, &size), 1);
        bytes b(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
        std::free(data);
        return b;
    };
    ASSERT_EQ(vantle_add(in.c_str(), path("add.jpg").c_str(), "Add me", -3, 190, 16, 0.7f, 200, 10, 10), 1);
    EXPECT_TRUE(read_file_bytes(path("add.jpg")) == whole_of([](rgba_image *i) {
                    return draw_text(i, "Add me", TEXT_BYTES, -3, 190, 16, 0.7f, 200, 10, 10, VANTLE_TOP_LEFT);
                }));
    ASSERT_EQ(vantle_centered(in.c_str(), path("centered.jpg").c_str(), "Mid", 30, 0, 0, 255), 1);
    EXPECT_TRUE(read_file_bytes(path("centered.jpg")) == whole_of([](rgba_image *i) {
                    return draw_text(i, "Mid", TEXT_BYTES, 0, 0, 30, 1.0f, 0, 0, 255, VANTLE_CENTER);
                }));
    for (const char *name : {"created.png", "created.jpg"}) {
        ASSERT_EQ(vantle_create(path(name).c_str(), "Two\nlines", 333, 97, 40, 250, 250, 0, 5, 6, 7), 1);
        rgba_image made;
        ASSERT_EQ(new_canvas(333, 97, 5, 6, 7, &made), 1);
        ASSERT_EQ(draw_text(&made, "Two\nlines", TEXT_BYTES, 0, 0, 40, 1.0f, 250, 250, 0, VANTLE_CENTER), 1);
        ASSERT_EQ(save_image(path("whole").c_str(), 333, 97, made.pixels.get(), format_from_path(name, IMAGE_FORMAT_PNG)), 1);
        EXPECT_TRUE(read_file_bytes(path(name)) == read_file_bytes(path("whole"))) << name;
    }
    ASSERT_EQ(vantle_add_boxed(in.c_str(), path("boxed.jpg").c_str(), "Boxed", 5, 100, 12, 255, 255, 255, 0, 0, 0, 3), 1);
    EXPECT_TRUE(read_file_bytes(path("boxed.jpg")) == whole_of([](rgba_image *i) {
                    vantle_text t;
                    t.style.pixel_height = 12;
                    t.style.colour = {255, 255, 255};
                    t.style.box_opacity = 1.0f;
                    t.style.padding = 3;
                    t.style.x = 5, t.style.y = 100;
                    return decode_text("Boxed", TEXT_BYTES, 12, &t) && draw_text_object(i, t);
                }));
}

// A large image's bands are made on several threads, with the bytes of the
// whole canvas, from a JPEG, from a PNG and on a new canvas; its rows end
// past a unit.
class StreamedOnThreads : public Streamed {
protected:
    static constexpr int width = 2048, height = 2050;

    void SetUp() override
    {
        Streamed::SetUp();
        if (band_threads(width, height) < 2)
            GTEST_SKIP() << "this process may run on one core: large images are made on one thread";
    }
};

TEST_F(StreamedOnThreads, GiveTheWholeCanvasBytes)
{
    ASSERT_EQ(vantle_init(), 1);
    const bytes px = photo(width, height);
    for (const int quality : {92, 75}) {
        const std::string in = path("in.jpg");
        write_file(in, jpeg_of(width, height, px, quality));
        for (const texts_case &c : cases) {
            if (std::string(c.name) != "several" && std::string(c.name) != "off the edges")
                continue;
            SCOPED_TRACE(std::string(c.name) + " at quality " + std::to_string(quality));
            whole(in, path("whole.jpg"), c.make());
            ASSERT_EQ(streamed(in, path("streamed.jpg"), c.make()), 1) << vantle_last_error();
            EXPECT_TRUE(read_file_bytes(path("streamed.jpg")) == read_file_bytes(path("whole.jpg")));
        }
    }
    // A PNG's rows, read in pieces on the thread that paints them.
    write_file(path("in.png"), png_of(width, height, px));
    for (const texts_case &c : cases) {
        if (std::string(c.name) != "several")
            continue;
        whole(path("in.png"), path("whole.jpg"), c.make());
        ASSERT_EQ(streamed(path("in.png"), path("streamed.jpg"), c.make()), 1) << vantle_last_error();
        EXPECT_TRUE(read_file_bytes(path("streamed.jpg")) == read_file_bytes(path("whole.jpg"))) << "from a PNG";
    }
    rgba_image made;
    ASSERT_EQ(new_canvas(width, height, 5, 6, 7, &made), 1);
    ASSERT_EQ(draw_text(&made, "Two\nlines", TEXT_BYTES, 0, 0, 400, 1.0f, 250, 250, 0, VANTLE_CENTER), 1);
    ASSERT_EQ(save_image(path("whole.jpg").c_str(), width, height, made.pixels.get(), IMAGE_FORMAT_JPEG), 1);
    ASSERT_EQ(vantle_create(path("created.jpg").c_str(), "Two\nlines", width, height, 400, 250, 250, 0, 5, 6, 7), 1);
    EXPECT_TRUE(read_file_bytes(path("created.jpg")) == read_file_bytes(path("whole.jpg")));
}

// A scan that goes wrong, near its end or half-way, gives the job up with
// nothing written while the threads have bands in hand.
TEST_F(StreamedOnThreads, AFileThatTurnsIrregularWritesNothing)
{
    const bytes file = jpeg_of(width, height, photo(width, height));
    for (const size_t cut_at : {file.size() - 400, file.size() / 2}) {
        bytes cut = file;
        cut.erase(cut.begin() + static_cast<ptrdiff_t>(cut_at), cut.end() - 2); // EOI kept
        write_file(path("in.jpg"), cut);
        EXPECT_EQ(streamed(path("in.jpg"), path("out.jpg"), one(text("x", 10))), -1) << cut_at;
        EXPECT_EQ(entries(), (std::vector<std::string>{"in.jpg"}));
    }
}

// A write cut short while the threads run fails the job as one thread does.
TEST_F(StreamedOnThreads, AWriteCutShortFailsAndLeavesNothing)
{
    write_file(path("in.jpg"), jpeg_of(width, height, photo(width, height)));
    const pid_t pid = fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{65536, 65536};
        setrlimit(RLIMIT_FSIZE, &limit);
        const int result = streamed(path("in.jpg"), path("out.jpg"), one(text("x", 10)));
        _exit(result == 0 && std::string(vantle_last_error()) == "failed to write image to " + path("out.jpg") ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(entries(), (std::vector<std::string>{"in.jpg"}));
}

// A file whose scan goes wrong after some rows: the streamed job is given up
// with nothing written, and the whole-image path reports the file as before.
TEST_F(Streamed, AFileThatTurnsIrregularHalfWayWritesNothing)
{
    bytes file = jpeg_of(64, 64, photo(64, 64));
    file.erase(file.end() - 40, file.end() - 2); // the scan ends early, EOI kept
    const std::string in = path("in.jpg");
    write_file(in, file);
    write_file(path("out.jpg"), {'o', 'l', 'd'});
    EXPECT_EQ(streamed(in, path("out.jpg"), one(text("x", 10))), -1);
    EXPECT_EQ(read_file_bytes(path("out.jpg")), (bytes{'o', 'l', 'd'}));
    EXPECT_EQ(streamed(in, path("new.jpg"), one(text("x", 10))), -1);
    EXPECT_EQ(streamed(in, path("new.png"), one(text("x", 10))), -1);
    EXPECT_EQ(entries(), (std::vector<std::string>{"in.jpg", "out.jpg"}));
    // stb takes what the scan holds, as the whole-image path always did.
    rgba_image img;
    image_format format = IMAGE_FORMAT_PNG;
    const int loaded = load_image(in.c_str(), &img, &format);
    EXPECT_EQ(vantle_add(in.c_str(), path("new.jpg").c_str(), "x", 0, 0, 10, 1.0f, 0, 0, 0), loaded);
}

// JPEGs the guards refuse only for what comes after their segments (a scan
// far too short for the blocks it claims, more scans after the first) are
// found out by the decoder, after some bands perhaps: nothing is written and
// the job fails with the refusal, as it always did.
TEST_F(Streamed, AJpegTheGuardsRefuseFailsWithTheirReasonLeavingNothing)
{
    ASSERT_EQ(vantle_init(), 1);
    const bytes good = jpeg_of(2000, 4000, photo(2000, 4000));
    size_t scan = 2;
    while (!(good[scan] == 0xFF && good[scan + 1] == 0xDA))
        scan += 2 + (size_t{good[scan + 2]} << 8 | good[scan + 3]);
    const size_t data = scan + 2 + (size_t{good[scan + 2]} << 8 | good[scan + 3]);
    bytes short_scan(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(data + 1500));
    short_scan.insert(short_scan.end(), {0xFF, 0xD9});
    bytes many_scans(good.begin(), good.end() - 2);
    const bytes header(good.begin() + static_cast<std::ptrdiff_t>(scan), good.begin() + static_cast<std::ptrdiff_t>(data));
    for (int i = 0; i < 501; ++i)
        many_scans.insert(many_scans.end(), header.begin(), header.end());
    many_scans.insert(many_scans.end(), {0xFF, 0xD9});
    const std::string in = path("in.jpg");
    for (const auto &[file, why] : {std::pair{&short_scan, "image larger than its data can hold"},
                                    std::pair{&many_scans, "more than 500 scans"}}) {
        SCOPED_TRACE(why);
        write_file(in, *file);
        for (const char *out : {"out.jpg", "out.png"}) {
            EXPECT_EQ(vantle_add(in.c_str(), path(out).c_str(), "x", 0, 0, 10, 1.0f, 0, 0, 0), 0);
            EXPECT_EQ(vantle_last_error(), "cannot decode image " + in + " (" + why + ")");
            EXPECT_EQ(entries(), (std::vector<std::string>{"in.jpg"}));
        }
    }
}

// PNGs that turn out irregular only after rows were written: a chunk stb
// reads in its own way between the image data chunks, a stream damaged
// half-way, no IEND. Each is given up with nothing written, and the file
// operation gives what the whole-image path makes of the file.
TEST_F(Streamed, APngThatTurnsIrregularHalfWayWritesNothing)
{
    const bytes good = png_input(61, 201, {6, 8, false});
    const auto chunk_named = [&](const char *type) {
        for (size_t pos = 8; pos + 12 <= good.size();) {
            const size_t length = size_t{good[pos]} << 24 | size_t{good[pos + 1]} << 16 | size_t{good[pos + 2]} << 8 | good[pos + 3];
            if (std::memcmp(&good[pos + 4], type, 4) == 0)
                return pos;
            pos += 12 + length;
        }
        return size_t{0};
    };
    const size_t between = chunk_named("tEXt"), end = chunk_named("IEND");
    ASSERT_GT(between, 0u);
    bytes trns_between = good; // the tEXt's type made tRNS (with its CRC), after the first image data
    std::memcpy(&trns_between[between + 4], "tRNS", 4);
    const uint32_t crc = png_crc32(0, &trns_between[between + 4], 4 + 3);
    for (int k = 0; k < 4; ++k)
        trns_between[between + 8 + 3 + static_cast<size_t>(k)] = static_cast<uint8_t>(crc >> (24 - 8 * k));
    bytes damaged = good; // a byte of the second half of the stream
    damaged[end - 40] ^= 0xFF;
    const bytes no_end(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(end));
    for (const bytes &file : {trns_between, damaged, no_end}) {
        const std::string in = path("in.png");
        write_file(in, file);
        EXPECT_EQ(streamed(in, path("out.png"), one(text("x", 10))), -1);
        EXPECT_EQ(streamed(in, path("out.jpg"), one(text("x", 10))), -1);
        EXPECT_EQ(entries(), (std::vector<std::string>{"in.png"}));
        rgba_image img;
        image_format format = IMAGE_FORMAT_PNG;
        const int loaded = load_image(in.c_str(), &img, &format);
        const std::string error = vantle_last_error();
        ASSERT_EQ(vantle_add(in.c_str(), path("out.png").c_str(), "x", 0, 0, 10, 1.0f, 0, 0, 0), loaded);
        if (!loaded)
            EXPECT_EQ(vantle_last_error(), error);
        std::remove(path("out.png").c_str());
    }
}

// A PNG or JPEG whose rows the PNG writer stores after trying to compress
// them (noise): it starts over, and the decoder reads the input again from
// its first row.
TEST_F(Streamed, APngWriterStartingOverReadsTheInputAgain)
{
    ASSERT_EQ(vantle_init(), 1);
    write_file(path("in.png"), png_of(300, 90, noise_pixels(300, 90)));
    write_file(path("in.jpg"), jpeg_of(300, 150, noise_pixels(300, 150), 100));
    for (const char *in : {"in.png", "in.jpg"}) {
        SCOPED_TRACE(in);
        whole(path(in), path("whole.png"), one(text("Noise", 20)));
        ASSERT_EQ(streamed(path(in), path("out.png"), one(text("Noise", 20))), 1) << vantle_last_error();
        const bytes out = read_file_bytes(path("out.png"));
        ASSERT_GT(out.size(), 44u);
        EXPECT_EQ(out[43] >> 1 & 3, 0) << "the test meant the writer to store the rows";
        EXPECT_TRUE(out == read_file_bytes(path("whole.png")));
    }
}

// The input read in pieces, a PNG or a JPEG: a file that shrinks after its
// first pieces were read fails the job as reading it whole fails, and leaves
// no file behind.
TEST_F(Streamed, AnInputThatShrinksWhileReadFailsAsAWholeReadDoes)
{
    write_file(path("in.png"), png_of(700, 300, noise_pixels(700, 300)));
    write_file(path("in.jpg"), jpeg_of(700, 300, noise_pixels(700, 300), 100));
    for (const char *name : {"in.png", "in.jpg"}) {
        SCOPED_TRACE(name);
        const std::string in = path(name);
        const bytes file = read_file_bytes(in);
        ASSERT_GT(file.size(), size_t{1} << 19) << "the test meant the file to be larger than a piece";
        // Preparing the texts comes after the segments or chunks are read,
        // before the rows.
        const band_painter painter{[](void *context, int32_t, int32_t) {
                                       return truncate(static_cast<const std::string *>(context)->c_str(), 100) == 0 ? 1 : 0;
                                   },
                                   [](void *, uint8_t *, int32_t, int32_t, int32_t) { return 1; },
                                   const_cast<std::string *>(&in)};
        file_bytes read;
        s_errno = EINVAL;
        EXPECT_EQ(stream_image(in.c_str(), path("out.png").c_str(), painter, &read), 0);
        EXPECT_EQ(vantle_last_error(), "cannot read file: " + in);
        EXPECT_EQ(vantle_last_errno(), 0);
        EXPECT_EQ(entries(), (std::vector<std::string>{"in.jpg", "in.png"}));
        write_file(in, file);
    }
}

// Jobs the bands do not cover yet go the whole-image way: other formats in
// or out, and outputs that cannot take a write back (a stream).
TEST_F(Streamed, WhatDoesNotStreamIsLeftWithNothingWritten)
{
    const bytes rgba = photo(20, 20);
    write_file(path("in.png"), png_of(20, 20, rgba));
    write_file(path("in.jpg"), jpeg_of(20, 20, rgba));
    EXPECT_EQ(streamed(path("in.png"), path("out.bmp"), one(text("x", 10))), -1);
    EXPECT_EQ(streamed(path("in.jpg"), path("out.bmp"), one(text("x", 10))), -1);
    EXPECT_EQ(streamed(path("in.jpg"), "/dev/null", one(text("x", 10))), -1);
    EXPECT_EQ(streamed(path("missing.jpg"), path("out.jpg"), one(text("x", 10))), -1);
    EXPECT_EQ(entries(), (std::vector<std::string>{"in.jpg", "in.png"}));
    EXPECT_EQ(vantle_add(path("in.jpg").c_str(), "/dev/full", "x", 0, 0, 10, 1.0f, 0, 0, 0), 0);
    EXPECT_STREQ(vantle_last_error(), "failed to write image to /dev/full");
}

// A write the system refuses gives the system's reason, as the whole-image
// path gives it: BMP, which is never streamed, shows what that is.
TEST_F(Streamed, AWriteRefusedGivesTheSystemsReason)
{
    write_file(path("in.jpg"), jpeg_of(64, 64, photo(64, 64)));
    write_file(path("in.png"), png_of(64, 64, photo(64, 64)));
    const std::string missing = path("no/out");
    for (const char *in : {"in.jpg", "in.png"})
        for (const char *ext : {".bmp", ".jpg", ".png"}) {
            SCOPED_TRACE(std::string(in) + " to " + ext);
            EXPECT_EQ(vantle_add(path(in).c_str(), (missing + ext).c_str(), "x", 1, 1, 12, 1.0f, 9, 9, 9), 0);
            EXPECT_EQ(vantle_last_errno(), ENOENT) << vantle_last_error();
        }
    for (const char *ext : {".bmp", ".jpg", ".png"}) {
        SCOPED_TRACE(std::string("new canvas to ") + ext);
        EXPECT_EQ(vantle_create((missing + ext).c_str(), "x", 40, 30, 12, 9, 9, 9, 1, 2, 3), 0);
        EXPECT_EQ(vantle_last_errno(), ENOENT) << vantle_last_error();
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"in.jpg", "in.png"}));
}

// A write cut short (here by a file-size limit) fails the job as a whole
// write fails, and leaves no file behind.
TEST_F(Streamed, AWriteCutShortFailsAndLeavesNothing)
{
    write_file(path("in.jpg"), jpeg_of(512, 512, photo(512, 512)));
    const pid_t pid = fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        const int result = streamed(path("in.jpg"), path("out.jpg"), one(text("x", 10)));
        _exit(result == 0 && std::string(vantle_last_error()) == "failed to write image to " + path("out.jpg") ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(entries(), (std::vector<std::string>{"in.jpg"}));
}

} // namespace

namespace {

struct image_deleter {
    void operator()(vantle_image *i) const noexcept { vantle_image_free(i); }
};
using image_ptr = std::unique_ptr<vantle_image, image_deleter>;

bytes segment(uint8_t marker, const std::string &tag, const bytes &body)
{
    bytes s{0xFF, marker};
    put16be(s, static_cast<unsigned>(2 + tag.size() + body.size()));
    append(s, tag);
    s.insert(s.end(), body.begin(), body.end());
    return s;
}

// An EXIF block whose one entry is the orientation.
bytes orientation_tiff(unsigned orientation)
{
    bytes tiff;
    append(tiff, "MM");
    put16be(tiff, 42), put32be(tiff, 8), put16be(tiff, 1);
    put16be(tiff, 0x0112), put16be(tiff, 3), put32be(tiff, 1), put16be(tiff, orientation), put16be(tiff, 0);
    put32be(tiff, 0);
    return tiff;
}

bytes icc_profile()
{
    bytes profile;
    for (int i = 0; i < 300; ++i)
        profile.push_back(static_cast<uint8_t>(i * 7));
    return profile;
}

// A JPEG with an ICC profile and an EXIF block whose one entry is the
// orientation, after its JFIF header.
bytes photo_file(int w, int h, int quality, unsigned orientation)
{
    bytes icc_body{1, 1};
    const bytes profile = icc_profile();
    icc_body.insert(icc_body.end(), profile.begin(), profile.end());
    bytes meta = segment(0xE1, std::string("Exif\0\0", 6), orientation_tiff(orientation));
    const bytes icc = segment(0xE2, std::string("ICC_PROFILE") + '\0', icc_body);
    meta.insert(meta.end(), icc.begin(), icc.end());
    bytes file = jpeg_of(w, h, photo(w, h), quality);
    file.insert(file.begin() + 20, meta.begin(), meta.end());
    return file;
}

// png_input's PNG with an ICC profile and an EXIF block whose one entry is
// the orientation, after its header.
bytes png_photo_file(int w, int h, const png_kind &k, unsigned orientation)
{
    const bytes profile = icc_profile();
    bytes iccp{'p', 0, 0};
    bytes z(zlib_dynamic_bound(profile.size()));
    z.resize(zlib_compress_dynamic(profile.data(), profile.size(), z.data(), photo_effort, profile.size()));
    iccp.insert(iccp.end(), z.begin(), z.end());
    bytes meta;
    put_chunk(meta, "iCCP", iccp);
    put_chunk(meta, "eXIf", orientation_tiff(orientation));
    bytes file = png_input(w, h, k);
    file.insert(file.begin() + 33, meta.begin(), meta.end()); // after IHDR
    return file;
}

// How the command writes: vantle_image_write's choices, and a flatten onto a
// colour before (its --background) or none.
struct write_case {
    const char *name;
    int quality, subsampling, compact, keep;
    bool flatten;
};

const write_case writes[] = {
    {"the photo policy", 0, 0, -1, VANTLE_KEEP_ICC, false},
    {"exact", 0, 0, 0, VANTLE_KEEP_ICC, false},
    {"quality", 70, 0, -1, VANTLE_KEEP_ICC, false},
    {"exact quality", 85, 0, 0, 0, false},
    {"4:4:4", 0, VANTLE_SUBSAMPLING_444, -1, VANTLE_KEEP_ICC, false},
    {"4:2:2 at a quality", 60, VANTLE_SUBSAMPLING_422, 1, VANTLE_KEEP_ICC, false},
    {"4:2:0", 0, VANTLE_SUBSAMPLING_420, -1, VANTLE_KEEP_ICC, false},
    {"EXIF kept", 0, 0, -1, VANTLE_KEEP_ICC | VANTLE_KEEP_EXIF, false},
    {"stripped", 0, 0, -1, 0, false},
    {"flattened", 0, 0, -1, VANTLE_KEEP_ICC, true},
};

// The steps of the command's still jobs: orient, the texts, a flatten, the
// write.
int caption(vantle_image *image, const std::vector<text_ptr> &texts, const write_case &w, const std::string &out)
{
    if (!vantle_image_orient(image))
        return 0;
    for (const text_ptr &t : texts)
        if (!vantle_image_draw(image, t.get()))
            return 0;
    return (!w.flatten || vantle_image_flatten(image, 10, 200, 30)) &&
           vantle_image_write(image, out.c_str(), nullptr, w.quality, w.subsampling, w.compact, 0, w.keep, 255, 255, 255);
}

} // namespace

// An opened photo, drawn on and written as the command writes it, gives the
// loaded photo's bytes for every text and write option; its pixels are never
// decoded whole, unless its orientation needs them turned first.
TEST_F(Streamed, OpenedPhotosWriteTheLoadedPhotosBytes)
{
    ASSERT_EQ(vantle_init(), 1);
    const int opened_sizes[][2] = {{5, 3}, {33, 47}, {61, 201}};
    for (const unsigned orientation : {1u, 6u})
        for (const int quality : {92, 75})
            for (const auto &size : opened_sizes) {
                const std::string in = path("in.jpg");
                write_file(in, photo_file(size[0], size[1], quality, orientation));
                for (const texts_case &c : cases)
                    for (const write_case &w : writes) {
                        SCOPED_TRACE(std::string(c.name) + ", " + w.name + " on " + std::to_string(size[0]) + "x" +
                                     std::to_string(size[1]) + " at quality " + std::to_string(quality) +
                                     ", orientation " + std::to_string(orientation));
                        image_ptr loaded(vantle_image_load(in.c_str())), opened(vantle_image_open(in.c_str()));
                        ASSERT_TRUE(loaded && opened) << vantle_last_error();
                        ASSERT_EQ(caption(loaded.get(), c.make(), w, path("whole.jpg")), 1) << vantle_last_error();
                        ASSERT_EQ(caption(opened.get(), c.make(), w, path("opened.jpg")), 1) << vantle_last_error();
                        EXPECT_EQ(opened->canvas.pixels != nullptr, orientation != 1);
                        EXPECT_TRUE(read_file_bytes(path("opened.jpg")) == read_file_bytes(path("whole.jpg")));
                    }
            }
}

bytes fields_of(const vantle_image *image, const char *path)
{
    void *data = nullptr;
    size_t size = 0;
    if (!vantle_image_fields(image, path, &data, &size))
        return {};
    bytes b(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
    vantle_free(data);
    return b;
}

// An opened PNG, drawn on and written as the command writes it, gives the
// loaded PNG's bytes and fields; written as JPEG its pixels are never
// decoded whole (transparency flattened band by band), unless its
// orientation needs them turned first. As PNG it is decoded, the compact
// writer needing every row before it writes one.
TEST_F(Streamed, OpenedPngsWriteTheLoadedPngsBytes)
{
    ASSERT_EQ(vantle_init(), 1);
    const png_kind kinds[] = {{0, 8, true}, {2, 16, false}, {3, 4, true}, {6, 8, false}};
    const int opened_sizes[][2] = {{5, 3}, {61, 201}};
    for (const unsigned orientation : {1u, 6u})
        for (const png_kind &k : kinds)
            for (const auto &size : opened_sizes) {
                const std::string in = path("in.png");
                write_file(in, png_photo_file(size[0], size[1], k, orientation));
                {
                    image_ptr loaded(vantle_image_load(in.c_str())), opened(vantle_image_open(in.c_str()));
                    ASSERT_TRUE(loaded && opened) << vantle_last_error();
                    ASSERT_EQ(opened->canvas.pixels, nullptr);
                    EXPECT_EQ(vantle_image_orientation(opened.get()), static_cast<int>(orientation));
                    const bytes fields = fields_of(loaded.get(), in.c_str());
                    EXPECT_FALSE(fields.empty());
                    EXPECT_TRUE(fields_of(opened.get(), in.c_str()) == fields);
                    EXPECT_EQ(opened->canvas.pixels, nullptr);
                }
                for (const char *ext : {".jpg", ".png"})
                    for (const texts_case &c : cases)
                        for (const write_case &w : writes) {
                            SCOPED_TRACE(std::string(c.name) + ", " + w.name + " on " + std::to_string(size[0]) + "x" +
                                         std::to_string(size[1]) + " of colour type " + std::to_string(k.colour) +
                                         " at " + std::to_string(k.depth) + ", orientation " +
                                         std::to_string(orientation) + " to " + ext);
                            image_ptr loaded(vantle_image_load(in.c_str())), opened(vantle_image_open(in.c_str()));
                            ASSERT_TRUE(loaded && opened) << vantle_last_error();
                            ASSERT_EQ(caption(loaded.get(), c.make(), w, path(std::string("whole") + ext)), 1)
                                << vantle_last_error();
                            ASSERT_EQ(caption(opened.get(), c.make(), w, path(std::string("opened") + ext)), 1)
                                << vantle_last_error();
                            EXPECT_EQ(opened->canvas.pixels != nullptr, orientation != 1 || ext[1] == 'p');
                            EXPECT_TRUE(read_file_bytes(path(std::string("opened") + ext)) ==
                                        read_file_bytes(path(std::string("whole") + ext)));
                        }
            }
}

// What needs an opened image's pixels decodes them then, with the steps
// remembered so far taken first; other outputs write what a loaded image
// would.
TEST_F(Streamed, OpenedImagesDecodeWhenThePixelsAreNeeded)
{
    ASSERT_EQ(vantle_init(), 1);
    const std::string in = path("in.jpg");
    write_file(in, photo_file(40, 30, 80, 1));
    const std::vector<text_ptr> texts = one(text("Mid", 14, [](vantle_text *t) { vantle_text_set_box(t, 0, 0, 200, 0.5f, 2); }));
    image_ptr loaded(vantle_image_load(in.c_str())), opened(vantle_image_open(in.c_str()));
    ASSERT_TRUE(loaded && opened);
    EXPECT_EQ(vantle_image_width(opened.get()), 40);
    EXPECT_EQ(vantle_image_height(opened.get()), 30);
    ASSERT_EQ(vantle_image_draw(loaded.get(), texts[0].get()), 1);
    ASSERT_EQ(vantle_image_draw(opened.get(), texts[0].get()), 1);
    EXPECT_EQ(opened->canvas.pixels, nullptr);
    for (const char *name : {"out.png", "out.bmp", "out.webp"}) {
        ASSERT_EQ(vantle_image_write(opened.get(), path(name).c_str(), nullptr, 0, 0, -1, 0, VANTLE_KEEP_ICC, 255, 255, 255), 1);
        ASSERT_EQ(vantle_image_write(loaded.get(), path("whole").c_str(), name + 4, 0, 0, -1, 0, VANTLE_KEEP_ICC, 255, 255, 255), 1);
        EXPECT_TRUE(read_file_bytes(path(name)) == read_file_bytes(path("whole"))) << name;
    }
    const bytes expected(vantle_image_pixels(loaded.get()), vantle_image_pixels(loaded.get()) + 40 * 30 * 4);
    const uint8_t *p = vantle_image_pixels(opened.get());
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(bytes(p, p + 40 * 30 * 4) == expected);
    // A BMP is loaded at once, as vantle_image_load loads it.
    ASSERT_EQ(vantle_image_write(loaded.get(), path("in.bmp").c_str(), nullptr, 0, 0, -1, 0, 0, 255, 255, 255), 1);
    image_ptr bmp(vantle_image_open(path("in.bmp").c_str()));
    ASSERT_TRUE(bmp);
    EXPECT_NE(bmp->canvas.pixels, nullptr);
    EXPECT_EQ(vantle_image_open(path("missing.jpg").c_str()), nullptr);
    EXPECT_EQ(std::string(vantle_last_error()), "cannot read file: " + path("missing.jpg"));
}

// A file whose scan goes wrong after its header opens, and fails the write
// (or the first call that needs its pixels) as loading it would have.
TEST_F(Streamed, AnOpenedFileBadAfterItsHeaderFailsAsLoadingWould)
{
    ASSERT_EQ(vantle_init(), 1);
    bytes file = photo_file(64, 64, 90, 1);
    file.resize(file.size() / 2);
    const std::string in = path("in.jpg");
    write_file(in, file);
    image_ptr loaded(vantle_image_load(in.c_str()));
    const std::string load_error = vantle_last_error();
    image_ptr opened(vantle_image_open(in.c_str()));
    ASSERT_TRUE(opened) << vantle_last_error();
    const int written = vantle_image_write(opened.get(), path("out.jpg").c_str(), nullptr, 0, 0, -1, 0, 0, 255, 255, 255);
    EXPECT_EQ(written, loaded ? 1 : 0);
    if (!loaded)
        EXPECT_EQ(vantle_last_error(), load_error);
    EXPECT_EQ(entries().size(), loaded ? 2u : 1u);
}

// A photo with more symbols than the writer keeps while it makes its tables
// (noise at quality 100: over 10 million) is written from its rows decoded
// a second time, with the same bytes; a PNG's as well.
TEST_F(Streamed, APhotoTooRichToKeepIsWrittenFromASecondPass)
{
    ASSERT_EQ(vantle_init(), 1);
    const int side = 2048;
    bytes px(static_cast<size_t>(side) * side * 4);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            for (int k = 0; k < 4; ++k)
                px[(static_cast<size_t>(y) * side + x) * 4 + k] = k == 3 ? 255 : noise(x, y, k);
    write_file(path("in.jpg"), jpeg_of(side, side, px, 100));
    write_file(path("in.png"), png_of(side, side, px));
    const write_case w{"compact", 0, VANTLE_SUBSAMPLING_444, -1, 0, false};
    for (const char *in : {"in.jpg", "in.png"})
        for (const texts_case *c : {&cases[0], &cases[std::size(cases) - 1]}) {
            SCOPED_TRACE(std::string(c->name) + " from " + in);
            image_ptr loaded(vantle_image_load(path(in).c_str())), opened(vantle_image_open(path(in).c_str()));
            ASSERT_TRUE(loaded && opened);
            ASSERT_EQ(caption(loaded.get(), c->make(), w, path("whole.jpg")), 1) << vantle_last_error();
            ASSERT_EQ(caption(opened.get(), c->make(), w, path("opened.jpg")), 1) << vantle_last_error();
            EXPECT_EQ(opened->canvas.pixels, nullptr);
            EXPECT_TRUE(read_file_bytes(path("opened.jpg")) == read_file_bytes(path("whole.jpg")));
        }
}
