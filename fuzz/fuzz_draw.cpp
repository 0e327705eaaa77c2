// Arbitrary parameters and texts for the four operations, the image
// functions and text objects, on a small image; a JPEG or PNG drawn a band
// at a time, into a JPEG or PNG, by the file operations or (a JPEG) as an
// opened photo, must give the bytes of its whole canvas drawn at once.
#include "vantle.h"
#include "module.h"

#include "fuzz_files.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace {

using namespace vantle_internal;

std::string contents(const std::string &path)
{
    std::string data;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        char block[4096];
        for (size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;)
            data.append(block, n);
        std::fclose(f);
    }
    return data;
}

// The whole-image path of a file operation: load, draw, save as the input's
// format unless the output's name says otherwise.
int whole_job(const std::string &in, const std::string &out, const std::function<int(rgba_image *)> &draw)
{
    rgba_image img;
    image_format format = IMAGE_FORMAT_PNG;
    return load_image(in.c_str(), &img, &format) && draw(&img) &&
           save_image(out.c_str(), img.width, img.height, img.pixels.get(), format_from_path(out.c_str(), format));
}

// A streamed job's outcome, output and failure text are those of the job
// done whole into another file.
void same_as_whole(int streamed, const std::string &streamed_output, const std::string &whole_output,
                   const std::function<int()> &whole_job)
{
    const std::string error = vantle_last_error();
    std::remove(whole_output.c_str());
    const int whole = whole_job();
    if (streamed != whole || (!whole && error != vantle_last_error()) ||
        (whole && contents(streamed_output) != contents(whole_output)))
        __builtin_trap();
}

// A streamed job's input and its two outputs, as the fuzzer chose them.
struct banded_job {
    const std::string &input, &streamed, &whole;
};

banded_job choose_job(const fuzz_files &files, uint8_t route)
{
    const std::string &input = route % 3 == 0 ? files.jpeg_input : route % 3 == 1 ? files.png_input : files.compact_png_input;
    const bool png = route / 3 % 2;
    return {input, png ? files.streamed_png : files.streamed, png ? files.whole_png : files.whole};
}

void same_as_whole(const banded_job &job, int streamed, const std::function<int(rgba_image *)> &draw)
{
    same_as_whole(streamed, job.streamed, job.whole, [&] { return whole_job(job.input, job.whole, draw); });
}

// The text drawn `count` times on the image, which is then written to `out`
// as the command writes a photo, with the choices the byte picks; frees it.
int photo_job(vantle_image *image, const vantle_text *t, int count, uint8_t choice, const std::string &out)
{
    const int compact = choice & 1 ? -1 : 0, quality = choice & 2 ? 30 + choice % 70 : 0;
    const int subsampling = compact && (choice & 4) ? VANTLE_SUBSAMPLING_444 : 0;
    int ok = image != nullptr;
    for (int i = 0; ok && i < count; ++i)
        ok = vantle_image_draw(image, t);
    ok = ok && (!(choice & 8) || vantle_image_flatten(image, 10, 20, 30)) &&
         vantle_image_write(image, out.c_str(), nullptr, quality, subsampling, compact, 0, (choice >> 4) & 3, 255, 255, 255);
    vantle_image_free(image);
    return ok;
}

// vantle_create made whole.
int whole_canvas_job(const std::string &out, const char *text, int32_t width, int32_t height, int32_t h, int32_t c1,
                     int32_t c2, int32_t c3, int32_t c4, int32_t c5, int32_t c6)
{
    clear_err();
    rgba_image img;
    return new_canvas(width, height, c4, c5, c6, &img) &&
           (!text || !*text || draw_text(&img, text, TEXT_BYTES, 0, 0, h, 1.0f, c1, c2, c3, VANTLE_CENTER)) &&
           save_image(out.c_str(), img.width, img.height, img.pixels.get(), format_from_path(out.c_str(), IMAGE_FORMAT_PNG));
}

struct reader {
    const uint8_t *data;
    size_t size;

    uint8_t byte()
    {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
    uint32_t bits32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | byte();
        return v;
    }
    // Mostly small numbers and the edges of the int range, sometimes any.
    int32_t number()
    {
        static const int32_t edges[] = {INT_MIN, INT_MIN + 1, -1, 0, 1, INT_MAX - 1, INT_MAX};
        const uint8_t b = byte();
        if (b < 32)
            return edges[b % 7];
        if (b < 160)
            return b - 96;
        return static_cast<int32_t>(bits32());
    }
    // Pixel heights that rasterise in well under a second, and the extremes,
    // whose glyphs are too large to rasterise at all. (In between, a glyph is
    // rasterised whole, at a cost that grows with its area.)
    int32_t pixel_height()
    {
        static const int32_t extremes[] = {0, INT_MAX, INT_MIN, 2000000000, 3000, 1 << 30};
        const uint8_t b = byte();
        return b < 250 ? b - 5 : extremes[b - 250];
    }
    // Canvas sides: small, or ones that are refused or stay cheap.
    int32_t side()
    {
        static const int32_t extremes[] = {0, -1, INT_MIN, INT_MAX, 40000, 65536};
        const uint8_t b = byte();
        return b < 250 ? b % 64 + 1 : extremes[b - 250];
    }
    float opacity()
    {
        const uint32_t raw = bits32();
        float f;
        std::memcpy(&f, &raw, sizeof f);
        return f;
    }
};

// The image functions: texts (as UTF-8, often invalid) by every placement,
// a fill, measuring, the missing-glyph query and an encode.
void through_handle(vantle_image *image, reader &r, const std::string &text, int32_t x, int32_t y, int32_t h,
                    float opacity, int32_t c1, int32_t c2, int32_t c3)
{
    const int placement = static_cast<int>(r.byte() % 2 ? r.byte() : r.number());
    vantle_image_fill(image, r.number(), r.number(), r.number(), r.number(), c1, c2, c3);
    vantle_image_draw_text(image, text.c_str(), x, y, h, opacity, c1, c2, c3, placement);
    vantle_image_draw_text(image, text.c_str(), y, x, h, 1.0f, c3, c2, c1, placement ^ 0x20);
    int w = 0, th = 0;
    vantle_measure_text(text.c_str(), h, &w, &th);
    size_t offset = 0;
    uint32_t cp = 0;
    const size_t length = std::strlen(text.c_str()); // up to the first NUL
    for (size_t start = 0; vantle_find_missing_glyph(text.c_str(), start, &offset, &cp) && offset < length;)
        start = offset + 1;
    static const char *const formats[] = {"png", "JPEG", "bmp", "gif"};
    void *bytes = nullptr;
    size_t n = 0;
    if (vantle_image_encode(image, formats[r.byte() % 4], &bytes, &n))
        vantle_free(bytes);
    vantle_image_free(image);
}

// A text object with fuzzed options (some refused), measured and drawn twice:
// the second draw must give what the first gave on a copy of the canvas.
void through_text(const banded_job &job, vantle_image *image, reader &r, const std::string &text)
{
    vantle_text *t = vantle_text_new(text.substr(0, 200).c_str(), r.byte() % 72 - 4);
    if (!t) {
        vantle_image_free(image);
        return;
    }
    for (int n = r.byte() % 8; n > 0; --n) {
        auto small = [&] { return static_cast<int>(r.byte()) - 64; };
        switch (r.byte() % 10) {
        case 0: vantle_text_set_color(t, r.number(), r.byte(), r.byte(), r.opacity()); break;
        case 1: vantle_text_set_placement(t, r.byte() % 2 ? r.byte() : r.number(), r.number(), r.number()); break;
        case 2: vantle_text_set_wrap(t, r.byte() % 2 ? small() : r.number()); break;
        case 3: vantle_text_set_fit(t, small(), small(), r.byte() % 80); break;
        case 4: vantle_text_set_spacing(t, small(), small()); break;
        case 5: vantle_text_set_outline(t, small() / 8, r.byte(), r.byte(), r.byte()); break;
        case 6: vantle_text_set_shadow(t, small(), small(), small() / 8, 0, 0, 0, r.opacity()); break;
        case 7: vantle_text_set_box(t, r.byte(), r.byte(), r.byte(), r.opacity(), small()); break;
        case 8: {
            const uint32_t raw = r.bits32();
            float angle;
            std::memcpy(&angle, &raw, sizeof angle);
            vantle_text_set_angle(t, r.byte() % 2 ? angle : static_cast<float>(r.byte() % 8) * 45.0f);
            break;
        }
        default: vantle_text_set_tile(t, small(), small()); break;
        }
    }
    vantle_text_metrics m;
    vantle_text_measure(t, &m);
    const int w = vantle_image_width(image), h = vantle_image_height(image);
    vantle_image *copy = vantle_image_from_rgba(vantle_image_pixels(image), w, h, static_cast<size_t>(w) * 4);
    const int drawn = vantle_image_draw(image, t);
    if (copy && drawn && vantle_image_draw(copy, t) &&
        std::memcmp(vantle_image_pixels(image), vantle_image_pixels(copy), static_cast<size_t>(w) * h * 4) != 0)
        __builtin_trap(); // a text must draw the same every time
    const vantle_text *texts[] = {t, t};
    const int count = 1 + r.byte() % 2;
    file_bytes read;
    const int streamed = draw_streamed(job.input.c_str(), job.streamed.c_str(), texts, count, &read);
    if (streamed >= 0)
        same_as_whole(job, streamed, [&](rgba_image *img) {
            return draw_text_object(img, *t) && (count == 1 || draw_text_object(img, *t));
        });
    // The command's route: the photo opened, drawn on and written by the
    // photo rules (a band at a time), against the photo loaded whole.
    const uint8_t choice = r.byte();
    const int opened = photo_job(vantle_image_open(job.input.c_str()), t, count, choice, job.streamed);
    same_as_whole(opened, job.streamed, job.whole,
                  [&] { return photo_job(vantle_image_load(job.input.c_str()), t, count, choice, job.whole); });
    vantle_image_free(copy);
    vantle_text_free(t);
    vantle_image_free(image);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const fuzz_files files(true);
    reader r{data, size};
    // The first byte's remainder chooses the operation; the rest of it the
    // input and output of the banded job.
    const uint8_t first = r.byte(), op = first % 7;
    const banded_job job = choose_job(files, first / 7);
    const int32_t x = r.number(), y = r.number(), h = r.pixel_height(), c1 = r.number(), c2 = r.number(),
                  c3 = r.number(), c4 = r.number(), c5 = r.number(), c6 = r.number(), pad = r.number();
    const int32_t width = r.side(), height = r.side();
    const float opacity = r.opacity();
    const std::string text(reinterpret_cast<const char *>(r.data), r.size);
    const char *in = files.input.c_str(), *out = files.output.c_str();
    const char *banded = job.input.c_str(), *streamed = job.streamed.c_str();
    switch (op) {
    case 0:
        vantle_add(in, out, text.c_str(), x, y, h, opacity, c1, c2, c3);
        same_as_whole(job, vantle_add(banded, streamed, text.c_str(), x, y, h, opacity, c1, c2, c3), [&](rgba_image *img) {
            return draw_text(img, text.c_str(), TEXT_BYTES, x, y, h, opacity, c1, c2, c3, VANTLE_TOP_LEFT);
        });
        break;
    case 1:
        vantle_add_boxed(in, out, text.c_str(), x, y, h, c1, c2, c3, c4, c5, c6, pad);
        same_as_whole(job, vantle_add_boxed(banded, streamed, text.c_str(), x, y, h, c1, c2, c3, c4, c5, c6, pad),
                      [&](rgba_image *img) {
                          vantle_text t;
                          t.style.pixel_height = effective_pixel_height(h);
                          t.style.colour = {c1, c2, c3};
                          t.style.box_colour = {c4, c5, c6};
                          t.style.box_opacity = 1.0f;
                          t.style.padding = pad > 0 ? pad : 0;
                          t.style.x = x, t.style.y = y;
                          return decode_text(text.c_str(), TEXT_BYTES, h, &t) && draw_text_object(img, t);
                      });
        break;
    case 2:
        vantle_centered(in, out, text.c_str(), h, c1, c2, c3);
        same_as_whole(job, vantle_centered(banded, streamed, text.c_str(), h, c1, c2, c3), [&](rgba_image *img) {
            return draw_text(img, text.c_str(), TEXT_BYTES, 0, 0, h, 1.0f, c1, c2, c3, VANTLE_CENTER);
        });
        break;
    case 3:
    {
        const char *words = (x & 1) ? nullptr : text.c_str();
        vantle_create(out, words, width, height, h, c1, c2, c3, c4, c5, c6);
        const bool png = y & 1;
        const std::string &to = png ? files.streamed_png : files.streamed, &whole = png ? files.whole_png : files.whole;
        same_as_whole(vantle_create(to.c_str(), words, width, height, h, c1, c2, c3, c4, c5, c6), to, whole,
                      [&] { return whole_canvas_job(whole, words, width, height, h, c1, c2, c3, c4, c5, c6); });
        break;
    }
    case 4:
        if (vantle_image *image = vantle_image_load(in))
            through_handle(image, r, text, x, y, h, opacity, c1, c2, c3);
        break;
    case 5:
        if (vantle_image *image = vantle_image_new(width, height, c4, c5, c6))
            through_handle(image, r, text, x, y, h, opacity, c1, c2, c3);
        break;
    default:
        if (vantle_image *image = vantle_image_new(width, height, c4, c5, c6))
            through_text(job, image, r, text);
        break;
    }
    return 0;
}
