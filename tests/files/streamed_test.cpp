// Jobs drawn a band of rows at a time give the bytes of the whole canvas
// drawn at once, for every option and size, and leave the jobs they cannot
// finish to the whole-image path with nothing written.
#include "vantle.cpp"

#include "support.h"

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
};

TEST_F(Streamed, EveryOptionAndSizeGivesTheWholeCanvasBytes)
{
    ASSERT_EQ(vantle_init(), 1);
    for (const int quality : {92, 75}) // chroma whole and halved: decoder units of 8 and 16 rows
        for (const auto &size : sizes) {
            const std::string in = path("in.jpg");
            write_file(in, jpeg_of(size[0], size[1], photo(size[0], size[1]), quality));
            for (const texts_case &c : cases) {
                SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(size[0]) + "x" + std::to_string(size[1]) +
                             " at quality " + std::to_string(quality));
                whole(in, path("whole.jpg"), c.make());
                ASSERT_EQ(streamed(in, path("streamed.jpg"), c.make()), 1) << vantle_last_error();
                const bytes expected = read_file_bytes(path("whole.jpg"));
                ASSERT_FALSE(expected.empty());
                EXPECT_TRUE(read_file_bytes(path("streamed.jpg")) == expected);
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
    EXPECT_EQ(entries(), (std::vector<std::string>{"in.jpg", "out.jpg"}));
    // stb takes what the scan holds, as the whole-image path always did.
    rgba_image img;
    image_format format = IMAGE_FORMAT_PNG;
    const int loaded = load_image(in.c_str(), &img, &format);
    EXPECT_EQ(vantle_add(in.c_str(), path("new.jpg").c_str(), "x", 0, 0, 10, 1.0f, 0, 0, 0), loaded);
}

// Jobs the bands do not cover yet go the whole-image way: other formats in
// or out, and outputs that cannot take a write back (a stream).
TEST_F(Streamed, WhatDoesNotStreamIsLeftWithNothingWritten)
{
    const bytes rgba = photo(20, 20);
    write_file(path("in.png"), png_of(20, 20, rgba));
    write_file(path("in.jpg"), jpeg_of(20, 20, rgba));
    EXPECT_EQ(streamed(path("in.png"), path("out.jpg"), one(text("x", 10))), -1);
    EXPECT_EQ(streamed(path("in.jpg"), path("out.png"), one(text("x", 10))), -1);
    EXPECT_EQ(streamed(path("in.jpg"), "/dev/null", one(text("x", 10))), -1);
    EXPECT_EQ(streamed(path("missing.jpg"), path("out.jpg"), one(text("x", 10))), -1);
    EXPECT_EQ(entries(), (std::vector<std::string>{"in.jpg", "in.png"}));
    EXPECT_EQ(vantle_add(path("in.jpg").c_str(), "/dev/full", "x", 0, 0, 10, 1.0f, 0, 0, 0), 0);
    EXPECT_STREQ(vantle_last_error(), "failed to write image to /dev/full");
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
