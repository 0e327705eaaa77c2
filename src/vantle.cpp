// vantle: draws text in one built-in TrueType font onto raster images.
//
// The module reads in the order the data flows: library state and failure
// text, image files in and out, text layout, drawing on the canvas, and the
// exported operations that tie them together. Decoding, encoding and glyph
// rasterising are stb's; choosing formats, layout, blending and reporting
// failures are ours.
//
// All arithmetic on numbers that come from the caller (coordinates, sizes,
// pixel heights) is done in 64 bits or checked before it is narrowed.

#include "vantle.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <stb/stb_truetype.h>

namespace {

// ---------------------------------------------------------------------------
// Shared types

struct free_deleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
template <class T> using c_ptr = std::unique_ptr<T, free_deleter>;

struct file_closer {
    void operator()(FILE *f) const noexcept { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// width x height pixels of straight-alpha RGBA, rows top to bottom, no gap.
struct rgba_image {
    int32_t width = 0;
    int32_t height = 0;
    c_ptr<uint8_t> pixels;
};

enum image_format { IMAGE_FORMAT_JPEG = 1, IMAGE_FORMAT_PNG = 2, IMAGE_FORMAT_BMP = 3 };

// One laid-out line; `start` points into the caller's text.
struct text_line {
    const char *start;
    size_t length;
    int32_t width;
};

// The outputs of measure_text_box.
struct text_box {
    int32_t width = 0;
    int32_t height = 0;
    c_ptr<text_line> lines;
    int32_t line_count = 0;
    int32_t line_height = 0;
    int32_t ascent = 0;
};

// The writers take sizes as int, so a canvas must stay below 2 GiB.
constexpr int64_t max_canvas_bytes = INT64_C(1) << 31;

// Sizes are positive; their product fits 64 bits, times 4 it might not.
bool canvas_too_large(int32_t width, int32_t height) { return static_cast<int64_t>(width) * height >= max_canvas_bytes / 4; }

// ---------------------------------------------------------------------------
// Library state: failure text and the embedded font

char s_err[512];

const unsigned char s_font_data[] = {
#include "vantle_font.inc"
};

stbtt_fontinfo s_font;
int32_t s_font_ready = 0;

__attribute__((format(printf, 1, 2))) char *set_err(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(s_err, sizeof s_err, format, args);
    va_end(args);
    return s_err;
}

void clear_err() { s_err[0] = '\0'; }

int ensure_font_ready()
{
    const int offset = stbtt_GetFontOffsetForIndex(s_font_data, 0);
    if (offset < 0) {
        set_err("invalid embedded font offset");
        return 0;
    }
    if (!stbtt_InitFont(&s_font, s_font_data, offset)) {
        set_err("failed to initialize embedded font");
        return 0;
    }
    s_font_ready = 1;
    return 1;
}

// ---------------------------------------------------------------------------
// Image files: loading, format choice and saving

int str_ends_with_nocase(const char *text, const char *suffix)
{
    const size_t n = std::strlen(text), m = std::strlen(suffix);
    if (n < m)
        return 0;
    // Setting bit 0x20 folds ASCII letters to lower case; it is a byte rule,
    // not a locale one.
    for (size_t i = 0; i < m; ++i)
        if ((text[n - m + i] | 0x20) != (suffix[i] | 0x20))
            return 0;
    return 1;
}

image_format format_from_path(const char *path, image_format fallback)
{
    if (!path)
        return fallback;
    if (str_ends_with_nocase(path, ".jpg") || str_ends_with_nocase(path, ".jpeg"))
        return IMAGE_FORMAT_JPEG;
    if (str_ends_with_nocase(path, ".png"))
        return IMAGE_FORMAT_PNG;
    if (str_ends_with_nocase(path, ".bmp"))
        return IMAGE_FORMAT_BMP;
    return fallback;
}

// Only JPEG, PNG and BMP are told by their bytes; every other file is named
// by its path, and the answer only picks the fallback output format.
image_format detect_format(const uint8_t *b, size_t n, const char *path)
{
    const image_format by_name = format_from_path(path, IMAGE_FORMAT_PNG);
    if (n < 2)
        return by_name;
    if (b[0] == 0xFF)
        return b[1] == 0xD8 ? IMAGE_FORMAT_JPEG : by_name;
    if (n >= 8 && b[0] == 0x89)
        return b[1] == 'P' && b[2] == 'N' && b[3] == 'G' ? IMAGE_FORMAT_PNG : by_name;
    if (b[0] == 'B' && b[1] == 'M')
        return IMAGE_FORMAT_BMP;
    return by_name;
}

// Reads the whole file. The decoder takes the length as an int, so files of
// 2 GiB or more are refused before they are read.
int read_file(const char *path, c_ptr<uint8_t> *data, size_t *size)
{
    file_ptr f(std::fopen(path, "rb"));
    struct stat st;
    if (!f || fstat(fileno(f.get()), &st) != 0 || S_ISDIR(st.st_mode) ||
        std::fseek(f.get(), 0, SEEK_END) != 0) {
        set_err("cannot read file: %s", path);
        return 0;
    }
    const long end = std::ftell(f.get());
    if (end <= 0) {
        set_err("cannot read file: %s", path);
        return 0;
    }
    if (end >= max_canvas_bytes) {
        set_err("cannot read file: %s (2 GiB or larger)", path);
        return 0;
    }
    std::rewind(f.get());
    c_ptr<uint8_t> buf(static_cast<uint8_t *>(std::malloc(static_cast<size_t>(end))));
    if (!buf || std::fread(buf.get(), 1, static_cast<size_t>(end), f.get()) != static_cast<size_t>(end)) {
        set_err("cannot read file: %s", path);
        return 0;
    }
    *data = std::move(buf);
    *size = static_cast<size_t>(end);
    return 1;
}

int decode_image(const char *path, const uint8_t *data, size_t size, rgba_image *out)
{
    int w = 0, h = 0, channels = 0;
    uint8_t *pixels = stbi_load_from_memory(data, static_cast<int>(size), &w, &h, &channels, 4);
    if (!pixels) {
        set_err("cannot decode image %s (%s)", path, stbi_failure_reason());
        return 0;
    }
    out->width = w;
    out->height = h;
    out->pixels.reset(pixels);
    return 1;
}

int load_image(const char *path, rgba_image *out, image_format *format)
{
    c_ptr<uint8_t> data;
    size_t size = 0;
    if (!read_file(path, &data, &size))
        return 0;
    rgba_image img;
    if (!decode_image(path, data.get(), size, &img))
        return 0;
    *format = detect_format(data.get(), size, path);
    *out = std::move(img);
    clear_err();
    return 1;
}

// The writers hand the encoded bytes to a callback; this one appends them to
// a file and remembers the first failure (a full disk), which the writers
// themselves would not notice.
struct file_sink {
    FILE *file;
    bool failed;
};

void write_to_sink(void *context, void *data, int size)
{
    auto *sink = static_cast<file_sink *>(context);
    if (!sink->failed && std::fwrite(data, 1, static_cast<size_t>(size), sink->file) != static_cast<size_t>(size))
        sink->failed = true;
}

// Encodes the canvas into `f` and closes it; answers whether every byte
// reached the file.
bool encode_and_close(FILE *f, int32_t width, int32_t height, const uint8_t *pixels, image_format format)
{
    file_sink sink{f, false};
    int written;
    switch (format) {
    case IMAGE_FORMAT_JPEG:
        written = stbi_write_jpg_to_func(write_to_sink, &sink, width, height, 4, pixels, 92);
        break;
    case IMAGE_FORMAT_BMP:
        written = stbi_write_bmp_to_func(write_to_sink, &sink, width, height, 4, pixels);
        break;
    default:
        written = stbi_write_png_to_func(write_to_sink, &sink, width, height, 4, pixels, width * 4);
        break;
    }
    const bool closed = std::fclose(f) == 0;
    return written && !sink.failed && closed;
}

// Creates a fresh file beside `path` with the mode a plain create would get
// (0666 less the umask, applied by the kernel) and answers its descriptor.
int create_temp_beside(const char *path, c_ptr<char> *temp_path)
{
    const char *slash = std::strrchr(path, '/');
    const size_t dir_len = slash ? static_cast<size_t>(slash - path) + 1 : 0;
    const size_t cap = dir_len + 32;
    c_ptr<char> name(static_cast<char *>(std::malloc(cap)));
    if (!name)
        return -1;
    static unsigned counter;
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        const unsigned long tag = static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(getpid()) << 20) ^ ++counter;
        std::snprintf(name.get(), cap, "%.*s.vantle-%08lx.tmp", static_cast<int>(dir_len), path, tag & 0xffffffffUL);
        const int fd = open(name.get(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            *temp_path = std::move(name);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

// Writes a complete new file and moves it over `path`, so a failure at any
// point leaves what was at `path` untouched. A replaced file keeps its mode.
bool write_replacing(const char *path, const struct stat *old, int32_t width, int32_t height,
                     const uint8_t *pixels, image_format format)
{
    c_ptr<char> temp;
    const int fd = create_temp_beside(path, &temp);
    if (fd < 0)
        return false;
    FILE *f = (old == nullptr || fchmod(fd, old->st_mode & 07777) == 0) ? fdopen(fd, "wb") : nullptr;
    if (!f)
        close(fd);
    if (f && encode_and_close(f, width, height, pixels, format) && std::rename(temp.get(), path) == 0)
        return true;
    unlink(temp.get());
    return false;
}

// Devices, FIFOs and symbolic links are written through in place.
bool write_through(const char *path, int32_t width, int32_t height, const uint8_t *pixels, image_format format)
{
    FILE *f = std::fopen(path, "wb");
    return f && encode_and_close(f, width, height, pixels, format);
}

int save_image(const char *path, int32_t width, int32_t height, const uint8_t *pixels, image_format format)
{
    if (canvas_too_large(width, height)) {
        set_err("image too large to write: %dx%d pixels need 2 GiB or more", width, height);
        return 0;
    }
    struct stat st;
    bool ok;
    if (lstat(path, &st) != 0)
        ok = errno == ENOENT ? write_replacing(path, nullptr, width, height, pixels, format)
                             : write_through(path, width, height, pixels, format);
    else if (S_ISREG(st.st_mode))
        ok = write_replacing(path, &st, width, height, pixels, format);
    else
        ok = write_through(path, width, height, pixels, format);
    if (!ok) {
        set_err("failed to write image to %s", path);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Text layout

int32_t effective_pixel_height(int32_t pixel_height) { return pixel_height > 0 ? pixel_height : 24; }

float scale_for(int32_t pixel_height)
{
    return stbtt_ScaleForPixelHeight(&s_font, static_cast<float>(effective_pixel_height(pixel_height)));
}

// Bytes are code points as signed chars: 0x80..0xFF become -128..-1, which the
// font does not map, so they draw as glyph 0.
int codepoint(char byte) { return static_cast<signed char>(byte); }

// Moves the pen past byte i of a line: its advance, then its kerning with the
// next byte. Layout and drawing share it, so they step identically.
float advance_pen(float pen, const char *line, size_t i, size_t length, float scale)
{
    int advance = 0, bearing = 0;
    stbtt_GetCodepointHMetrics(&s_font, codepoint(line[i]), &advance, &bearing);
    pen = static_cast<float>(advance) * scale + pen;
    if (i + 1 < length)
        pen = static_cast<float>(stbtt_GetCodepointKernAdvance(&s_font, codepoint(line[i]), codepoint(line[i + 1]))) * scale + pen;
    return pen;
}

// Rounds up; answers false when the result does not fit an int32_t.
bool ceil_to_int32(float value, int32_t *out)
{
    const float up = std::ceil(value);
    if (!(up >= -2147483648.0f && up < 2147483648.0f))
        return false;
    *out = static_cast<int32_t>(up);
    return true;
}

int measure_text_box(const char *text, int32_t pixel_height, text_box *out)
{
    if (!s_font_ready && !ensure_font_ready())
        return 0;
    const int32_t height = effective_pixel_height(pixel_height);
    const float scale = scale_for(pixel_height);
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&s_font, &ascent, &descent, &gap);

    // The product is rounded to float before ceil, which makes some sizes
    // (7, 13, 14, 26..29, ...) one pixel taller than their pixel height.
    int32_t line_height = 0, ascent_px = 0;
    if (!ceil_to_int32(static_cast<float>(ascent - descent + gap) * scale, &line_height) ||
        !ceil_to_int32(static_cast<float>(ascent) * scale, &ascent_px)) {
        set_err("text too large to lay out at pixel height %d", pixel_height);
        return 0;
    }
    if (line_height <= 0)
        line_height = height;

    size_t count = 1;
    for (const char *p = text; (p = std::strchr(p, '\n')) != nullptr; ++p)
        ++count;
    if (count > static_cast<size_t>(INT32_MAX / line_height)) {
        set_err("text too large to lay out at pixel height %d", pixel_height);
        return 0;
    }

    c_ptr<text_line> lines(static_cast<text_line *>(std::calloc(count, sizeof(text_line))));
    if (!lines) {
        set_err("out of memory allocating line layout");
        return 0;
    }
    int32_t box_width = 0;
    const char *start = text;
    for (size_t n = 0; n < count; ++n) {
        const char *end = n + 1 < count ? std::strchr(start, '\n') : start + std::strlen(start);
        text_line &line = lines.get()[n];
        line.start = start;
        line.length = static_cast<size_t>(end - start);
        float pen = 0.0f;
        for (size_t i = 0; i < line.length; ++i)
            pen = advance_pen(pen, line.start, i, line.length, scale);
        if (!ceil_to_int32(pen, &line.width)) {
            set_err("text too large to lay out at pixel height %d", pixel_height);
            return 0;
        }
        if (line.width > box_width)
            box_width = line.width;
        start = end + 1;
    }

    out->width = box_width > 0 ? box_width : 1;
    out->height = static_cast<int32_t>(count) * line_height;
    out->lines = std::move(lines);
    out->line_count = static_cast<int32_t>(count);
    out->line_height = line_height;
    out->ascent = ascent_px;
    return 1;
}

// ---------------------------------------------------------------------------
// Drawing on the canvas

int clamp_component(int c) { return c < 0 ? 0 : c > 255 ? 255 : c; }

int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Paints an opaque rectangle, clipped to the canvas; nothing is blended.
void fill_rect(rgba_image *img, int64_t x, int64_t y, int64_t width, int64_t height, int red, int green, int blue)
{
    if (width <= 0 || height <= 0)
        return;
    const int64_t left = clamp64(x, 0, img->width), right = clamp64(x + width, 0, img->width);
    const int64_t top = clamp64(y, 0, img->height), bottom = clamp64(y + height, 0, img->height);
    const uint8_t colour[4] = {static_cast<uint8_t>(clamp_component(red)), static_cast<uint8_t>(clamp_component(green)),
                               static_cast<uint8_t>(clamp_component(blue)), 255};
    for (int64_t row = top; row < bottom; ++row) {
        uint8_t *p = img->pixels.get() + (row * img->width + left) * 4;
        for (int64_t col = left; col < right; ++col, p += 4)
            std::memcpy(p, colour, 4);
    }
}

// Truncates towards zero and clamps to a byte.
uint8_t to_byte(float v)
{
    if (!(v > 0.0f))
        return 0;
    return v >= 255.0f ? 255 : static_cast<uint8_t>(v);
}

// Straight-alpha source-over of the text colour at coverage v.
void blend_pixel(uint8_t *px, uint8_t v, float opacity, int red, int green, int blue)
{
    if (v == 0)
        return;
    const float s = (static_cast<float>(v) / 255.0f) * opacity;
    if (s <= 0.0f)
        return;
    const float R = px[0], G = px[1], B = px[2], d = static_cast<float>(px[3]) / 255.0f;
    const float k = 1.0f - s;
    const float o = d * k + s;
    if (!(o > 0.00001f))
        return;
    px[0] = to_byte((static_cast<float>(red) * s + R * d * k) / o + 0.5f);
    px[1] = to_byte((static_cast<float>(green) * s + G * d * k) / o + 0.5f);
    px[2] = to_byte((static_cast<float>(blue) * s + B * d * k) / o + 0.5f);
    px[3] = to_byte(o * 255.0f + 0.5f);
}

// Rasterises one glyph with its pen at (pen, baseline) and blends it in,
// clipped to the canvas.
void draw_glyph(rgba_image *img, int cp, float pen, int64_t baseline, float scale, float opacity, int red, int green,
                int blue)
{
    // stb converts the glyph's scaled box to int; at absurd sizes it would not fit.
    int bx0 = 0, by0 = 0, bx1 = 0, by1 = 0;
    if (!stbtt_GetCodepointBox(&s_font, cp, &bx0, &by0, &bx1, &by1))
        return;
    for (const int c : {bx0, by0, bx1, by1})
        if (!(std::fabs(static_cast<float>(c) * scale) < 2147483520.0f))
            return;

    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    stbtt_GetCodepointBitmapBox(&s_font, cp, scale, scale, &x0, &y0, &x1, &y1);
    const int64_t gw = static_cast<int64_t>(x1) - x0, gh = static_cast<int64_t>(y1) - y0;
    if (gw <= 0 || gh <= 0)
        return;
    const double left = static_cast<double>(std::floor(pen)) + x0;
    const int64_t top = baseline + y0;
    if (left >= img->width || left + static_cast<double>(gw) <= 0 || top >= img->height || top + gh <= 0)
        return;
    // The rasteriser sizes its scanlines and indexes the bitmap with int.
    if (gw > INT32_MAX / 2 || gw * gh > INT32_MAX)
        return;
    c_ptr<uint8_t> bitmap(static_cast<uint8_t *>(std::calloc(static_cast<size_t>(gw * gh), 1)));
    if (!bitmap)
        return;
    stbtt_MakeCodepointBitmap(&s_font, bitmap.get(), static_cast<int>(gw), static_cast<int>(gh), static_cast<int>(gw),
                              scale, scale, cp);

    const int64_t col0 = static_cast<int64_t>(left);
    const int64_t first_row = clamp64(-top, 0, gh), last_row = clamp64(img->height - top, 0, gh);
    const int64_t first_col = clamp64(-col0, 0, gw), last_col = clamp64(img->width - col0, 0, gw);
    for (int64_t r = first_row; r < last_row; ++r) {
        const uint8_t *coverage = bitmap.get() + r * gw;
        uint8_t *row = img->pixels.get() + ((top + r) * img->width + col0) * 4;
        for (int64_t c = first_col; c < last_col; ++c)
            blend_pixel(row + c * 4, coverage[c], opacity, red, green, blue);
    }
}

// Draws laid-out lines with the text box's top-left corner at (x, y). Glyphs
// land on whole pixels (the pen's fraction is kept from glyph to glyph) and
// are blended one at a time, so overlapping glyphs blend over each other.
void render_text_lines(rgba_image *img, const text_line *lines, int32_t line_count, int64_t x, int64_t y,
                       int32_t box_width, float opacity, int32_t pixel_height, int32_t line_height, int32_t ascent,
                       int red, int green, int blue, int center)
{
    const float scale = scale_for(pixel_height);
    if (opacity < 0.0f)
        opacity = 0.0f;
    if (opacity > 1.0f)
        opacity = 1.0f;
    red = clamp_component(red);
    green = clamp_component(green);
    blue = clamp_component(blue);
    if (line_count <= 0)
        return;
    int64_t baseline = y + ascent;
    for (int32_t n = 0; n < line_count; ++n, baseline += line_height) {
        const text_line &line = lines[n];
        float pen = static_cast<float>(x);
        if (center && line.width < box_width)
            pen += static_cast<float>(box_width - line.width) * 0.5f;
        for (size_t i = 0; i < line.length; ++i) {
            draw_glyph(img, codepoint(line.start[i]), pen, baseline, scale, opacity, red, green, blue);
            pen = advance_pen(pen, line.start, i, line.length, scale);
        }
    }
}

// ---------------------------------------------------------------------------
// Drawing operations

// The start of the operations on an existing image: check the arguments, make
// the font ready, load the image and lay the text out.
int load_and_measure(const char *input_path, const char *output_path, const char *text, int32_t pixel_height,
                     rgba_image *img, image_format *format, text_box *box)
{
    clear_err();
    if (!input_path || !output_path) {
        set_err("invalid argument: input or output path is NULL");
        return 0;
    }
    if (!text) {
        set_err("invalid argument: text is NULL");
        return 0;
    }
    if (!s_font_ready && !ensure_font_ready())
        return 0;
    return load_image(input_path, img, format) && measure_text_box(text, pixel_height, box);
}

// Centres a box of `inner` pixels in `outer`, truncating towards zero.
int64_t centred_start(int32_t outer, int32_t inner) { return (static_cast<int64_t>(outer) - inner) / 2; }

} // namespace

#pragma GCC visibility push(default)

extern "C" const char *vantle_last_error(void) { return s_err; }

extern "C" int vantle_init(void)
{
    clear_err();
    return s_font_ready ? 1 : ensure_font_ready();
}

extern "C" void vantle_cleanup(void)
{
    s_font_ready = 0;
    clear_err();
}

extern "C" int vantle_add(const char *input_path, const char *output_path, const char *text, int x, int y,
                          int pixel_height, float opacity, int red, int green, int blue)
{
    rgba_image img;
    image_format format = IMAGE_FORMAT_PNG;
    text_box box;
    if (!load_and_measure(input_path, output_path, text, pixel_height, &img, &format, &box))
        return 0;
    render_text_lines(&img, box.lines.get(), box.line_count, x, y, box.width, opacity, pixel_height, box.line_height,
                      box.ascent, red, green, blue, 0);
    box.lines.reset();
    return save_image(output_path, img.width, img.height, img.pixels.get(), format_from_path(output_path, format));
}

extern "C" int vantle_add_boxed(const char *input_path, const char *output_path, const char *text, int x, int y,
                                int pixel_height, int text_red, int text_green, int text_blue, int box_red,
                                int box_green, int box_blue, int padding)
{
    rgba_image img;
    image_format format = IMAGE_FORMAT_PNG;
    text_box box;
    if (!load_and_measure(input_path, output_path, text, pixel_height, &img, &format, &box))
        return 0;
    const int64_t p = padding > 0 ? padding : 0;
    fill_rect(&img, x, y, box.width + 2 * p, box.height + 2 * p, box_red, box_green, box_blue);
    render_text_lines(&img, box.lines.get(), box.line_count, x + p, y + p, box.width, 1.0f, pixel_height,
                      box.line_height, box.ascent, text_red, text_green, text_blue, 0);
    box.lines.reset();
    return save_image(output_path, img.width, img.height, img.pixels.get(), format_from_path(output_path, format));
}

extern "C" int vantle_centered(const char *input_path, const char *output_path, const char *text, int pixel_height,
                               int red, int green, int blue)
{
    rgba_image img;
    image_format format = IMAGE_FORMAT_PNG;
    text_box box;
    if (!load_and_measure(input_path, output_path, text, pixel_height, &img, &format, &box))
        return 0;
    render_text_lines(&img, box.lines.get(), box.line_count, centred_start(img.width, box.width),
                      centred_start(img.height, box.height), box.width, 1.0f, pixel_height, box.line_height,
                      box.ascent, red, green, blue, 1);
    box.lines.reset();
    return save_image(output_path, img.width, img.height, img.pixels.get(), format_from_path(output_path, format));
}

extern "C" int vantle_create(const char *output_path, const char *text, int width, int height, int pixel_height,
                             int text_red, int text_green, int text_blue, int background_red, int background_green,
                             int background_blue)
{
    clear_err();
    if (!output_path) {
        set_err("invalid argument: output path is NULL");
        return 0;
    }
    if (width <= 0 || height <= 0) {
        set_err("invalid dimensions: width and height must be > 0 (%dx%d)", width, height);
        return 0;
    }
    if (!s_font_ready && !ensure_font_ready())
        return 0;
    if (canvas_too_large(width, height)) {
        set_err("invalid dimensions: %dx%d pixels need 2 GiB or more", width, height);
        return 0;
    }
    rgba_image img;
    img.width = width;
    img.height = height;
    img.pixels.reset(static_cast<uint8_t *>(std::calloc(static_cast<size_t>(width) * height, 4)));
    if (!img.pixels) {
        set_err("failed to allocate image buffer (%dx%d)", width, height);
        return 0;
    }
    fill_rect(&img, 0, 0, width, height, background_red, background_green, background_blue);
    if (text && *text) {
        text_box box;
        if (!measure_text_box(text, pixel_height, &box))
            return 0;
        render_text_lines(&img, box.lines.get(), box.line_count, centred_start(width, box.width),
                          centred_start(height, box.height), box.width, 1.0f, pixel_height, box.line_height,
                          box.ascent, text_red, text_green, text_blue, 1);
    }
    return save_image(output_path, width, height, img.pixels.get(), format_from_path(output_path, IMAGE_FORMAT_PNG));
}

#pragma GCC visibility pop
