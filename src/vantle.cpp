// vantle: draws text in one built-in TrueType font onto raster images.
//
// The module reads in the order the data flows, one concern a file: library
// state and failure text (here), image files in and out (files/), text
// layout and drawing on the canvas (text/), and the exported operations that
// tie them together (here). module.h holds what they share. Decoding and
// glyph rasterising are stb's, behind guards (codecs/decoder_guards.cpp);
// the PNG and JPEG codecs beside stb's (codecs/png/, codecs/jpeg/) give the
// pixels and bytes stb's would; outlines, blurs and quarter turns are made on
// coverage planes (text/coverage.cpp). Includes run one way: see README.md.
//
// All arithmetic on numbers that come from the caller (coordinates, sizes,
// pixel heights) is done in 64 bits or checked before it is narrowed.

#include "module.h"
#include "text/coverage.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include <strings.h>

namespace vantle_internal {

// ---------------------------------------------------------------------------
// Library state: failure text and the embedded font
//
// Every thread has its own failure text. The font is parsed once per process
// and only read after that, so any number of threads draw with it at once;
// s_font_ready says whether the calling side has asked for it since the last
// vantle_cleanup, which cannot pull the parse from under a running call.

thread_local char s_err[512];
thread_local int s_errno;

// The bytes are compiled in as an initialiser list, so no font file is opened at run time.
// stb_truetype keeps a pointer to them in s_font instead of copying them, so they must live as
// long as the process does, which static storage gives.
static const unsigned char s_font_data[] = {
#include "vantle_font.inc"
};

// Written once, inside the call_once in ensure_font_ready, and read without a lock after that. A
// second write while another thread draws would be a data race.
stbtt_fontinfo s_font;
// Atomic because any thread may set it through vantle_init or clear it through vantle_cleanup
// while others read it. It is 0 both before the first use and after a cleanup, so 0 does not mean
// that the font is unparsed.
std::atomic<int32_t> s_font_ready{0};

__attribute__((format(printf, 1, 2))) char *set_err(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(s_err, sizeof s_err, format, args);
    va_end(args);
    s_errno = 0;
    return s_err;
}

void clear_err()
{
    s_err[0] = '\0';
    s_errno = 0;
}

// The parse of the embedded font's constant bytes: its outcome is the same
// every time, so it is made once and answered from then on.
static const char *parse_font()
{
    // stb answers -1 when the bytes are not a font it knows or have no font at index 0. That must
    // be caught here, since the offset is used next as a position in the data.
    const int offset = stbtt_GetFontOffsetForIndex(s_font_data, 0);
    if (offset < 0)
        return "invalid embedded font offset";
    // stb answers 0 when a table it needs is absent or the character map is of no kind it can
    // read.
    if (!stbtt_InitFont(&s_font, s_font_data, offset))
        return "failed to initialize embedded font";
    return nullptr;
}

// Returns 1 when the font can be drawn with, else 0 with the failure text set. Callers test
// s_font_ready first, which spares them this call once the flag is up.
int ensure_font_ready()
{
    static std::once_flag parsed;
    static const char *failure;
    // Threads that arrive during the parse wait here until it is done, so all of them see a
    // complete s_font and the final value of failure. Later calls pass straight through.
    std::call_once(parsed, [] { failure = parse_font(); });
    if (failure) {
        // The parse runs on one thread, but failure text is per thread, so each caller copies the
        // stored reason into its own buffer. The flag stays 0, and so the next call comes here
        // again and gets the same answer.
        set_err("%s", failure);
        return 0;
    }
    s_font_ready = 1;
    return 1;
}

} // namespace vantle_internal

using namespace vantle_internal;

// ---------------------------------------------------------------------------
// Exported operations
//
// The four file operations are compositions of the image functions' steps:
// load, draw, save. Text reaches them byte by byte, and UTF-8 from the image
// functions; everything after that is shared.

namespace {

// The start of the operations on an existing image: check the arguments and
// make the font ready.
int check_operation(const char *input_path, const char *output_path, const char *text)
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
    return s_font_ready || ensure_font_ready();
}

// The texts of a streamed job, planned once the image's size is known, and
// for a new canvas its colour, which each band is filled with first.
struct streamed_texts {
    const vantle_text *const *texts;
    int count;
    std::unique_ptr<planned_text[]> plans;
    const rgb *background = nullptr;
};

int plan_texts(void *context, int32_t width, int32_t height)
{
    auto *s = static_cast<streamed_texts *>(context);
    s->plans.reset(new (std::nothrow) planned_text[static_cast<size_t>(s->count)]);
    if (!s->plans)
        return 0;
    for (int i = 0; i < s->count; ++i)
        if (!plan_text(*s->texts[i], width, height, &s->plans[i]))
            return 0;
    return 1;
}

int paint_texts(void *context, uint8_t *pixels, int32_t width, int32_t first, int32_t count)
{
    const auto *s = static_cast<const streamed_texts *>(context);
    const canvas_part band{{0, first, width, int64_t{first} + count}, pixels, static_cast<size_t>(width) * 4};
    if (const rgb *b = s->background)
        fill_part(band, 0, first, width, count, b->red, b->green, b->blue);
    for (int i = 0; i < s->count; ++i)
        if (!draw_planned(band, s->plans[i]))
            return 0;
    return 1;
}

// A file operation's one text, band by band where the files allow it; -1
// leaves the operation to the whole-image path, with no failure text.
int stream_one(const char *input_path, const char *output_path, const vantle_text &t, file_bytes *read)
{
    const vantle_text *texts[] = {&t};
    const int streamed = draw_streamed(input_path, output_path, texts, 1, read);
    if (streamed < 0)
        clear_err();
    return streamed;
}

// The end of every operation: the output path's extension chooses the format,
// else the fallback (the input's format, or PNG for a new canvas).
int save_canvas(const char *output_path, const rgba_image &img, image_format fallback)
{
    // The buffer stays owned by img; only a plain pointer is lent for the length of the call.
    return save_image(output_path, img.width, img.height, img.pixels.get(), format_from_path(output_path, fallback));
}

// Returns 0 so that callers can end with it directly. Functions that return a pointer use the
// comma operator to turn it into nullptr. For the getters of width, height and orientation the
// same 0 is the failure value.
int invalid_argument(const char *what)
{
    set_err("invalid argument: %s is NULL", what);
    return 0;
}

} // namespace

int vantle_internal::draw_streamed(const char *input_path, const char *output_path, const vantle_text *const *texts,
                                   int count, file_bytes *read)
{
    streamed_texts s{texts, count, nullptr};
    return stream_image(input_path, output_path, band_painter{plan_texts, paint_texts, &s}, read);
}

int vantle_internal::draw_streamed_canvas(const char *output_path, int32_t width, int32_t height, const rgb &background,
                                          const vantle_text *const *texts, int count)
{
    streamed_texts s{texts, count, nullptr, &background};
    return stream_canvas(output_path, width, height, band_painter{plan_texts, paint_texts, &s});
}

// What is done to an opened image before its pixels are decoded, in order:
// a text drawn (a copy of it, planned for the image's size) or, without
// one, a flatten onto `onto`.
struct deferred_step {
    std::unique_ptr<vantle_text> text;
    planned_text plan;
    rgb onto{};
};

// An opened image's file, held until its pixels are first needed, and the
// steps to take on them then (or on each band of a streamed write).
struct deferred_pixels {
    c_ptr<char> path;
    file_bytes file;
    std::unique_ptr<deferred_step[]> steps;
    int count = 0, room = 0;
};

// The caller's handle: a canvas, the format it was read from, what the file
// said about itself and which of that saving writes back.
// A frame of a GIF remembers the colour table it was drawn with, which
// writing it into an animation keeps. An opened image knows its size from
// the start and gets its pixels on first need, under `decoding`, which is
// why calls that only read it may still decode it.
struct vantle_image {
    mutable rgba_image canvas;
    image_format format;
    image_metadata meta;
    bool keep_icc = true;
    bool keep_exif = false;
    owned_bytes gif_palette;
    mutable deferred_pixels deferred;
    mutable std::mutex decoding;
};

namespace {

// Composites straight-alpha pixels onto an opaque colour, rounded to nearest.
void flatten_part(const canvas_part &c, const rgb &onto)
{
    const int background[3] = {clamp_component(onto.red), clamp_component(onto.green), clamp_component(onto.blue)};
    for (int64_t y = c.part.top; y < c.part.bottom; ++y) {
        uint8_t *p = c.at(c.part.left, y);
        for (int64_t x = c.part.left; x < c.part.right; ++x, p += 4) {
            const int a = p[3];
            for (int k = 0; k < 3; ++k) // (v * 255 + 127) / 255
                p[k] = static_cast<uint8_t>((p[k] * a + background[k] * (255 - a) + 127) / 255);
            p[3] = 255;
        }
    }
}

void take_step(const canvas_part &c, const deferred_step &step)
{
    if (step.text)
        draw_planned(c, step.plan);
    else
        flatten_part(c, step.onto);
}

// Decodes an opened image's pixels and takes its steps on them, once; 0
// with the decoder's failure text when the file is bad after all.
int ready(const vantle_image &image)
{
    std::lock_guard<std::mutex> held(image.decoding);
    deferred_pixels &d = image.deferred;
    if (!d.file.data)
        return 1;
    rgba_image decoded;
    if (!decode_held(d.path.get(), d.file, &decoded))
        return 0;
    for (int i = 0; i < d.count; ++i)
        take_step(whole_canvas(&decoded), d.steps[i]);
    // Only the pixels: the size, the header's, is read without the lock.
    image.canvas.pixels = std::move(decoded.pixels);
    d = {};
    return 1;
}

bool pending(const vantle_image &image) { return image.deferred.file.data != nullptr; }

// Room for one more step; 0 when memory runs out.
int grow_steps(deferred_pixels *d)
{
    if (d->count < d->room)
        return 1;
    const int room = d->room ? d->room * 2 : 8;
    std::unique_ptr<deferred_step[]> grown(new (std::nothrow) deferred_step[static_cast<size_t>(room)]);
    if (!grown) {
        set_err("out of memory drawing on an opened image");
        return 0;
    }
    for (int i = 0; i < d->count; ++i)
        grown[i] = std::move(d->steps[i]);
    d->steps = std::move(grown);
    d->room = room;
    return 1;
}

// Draws the text on an opened image whose pixels are not decoded yet: a
// copy of it planned now, so that what drawing refuses is refused here.
int defer_draw(const vantle_image &image, const vantle_text &text)
{
    deferred_pixels &d = image.deferred;
    auto copy = std::unique_ptr<vantle_text>(new (std::nothrow) vantle_text);
    if (!copy) {
        set_err("out of memory drawing on an opened image");
        return 0;
    }
    planned_text plan;
    if (!copy_text(text, copy.get()) || !plan_text(*copy, image.canvas.width, image.canvas.height, &plan) ||
        !grow_steps(&d))
        return 0;
    d.steps[d.count].text = std::move(copy);
    d.steps[d.count++].plan = plan;
    return 1;
}

int defer_flatten(const vantle_image &image, const rgb &onto)
{
    deferred_pixels &d = image.deferred;
    if (!grow_steps(&d))
        return 0;
    d.steps[d.count].text = nullptr;
    d.steps[d.count++].onto = onto;
    return 1;
}

// Takes over the canvas and metadata by moving them, which leaves the caller's objects without
// their contents. If the handle cannot be allocated nothing has been moved, and the caller's
// locals release their own buffers.
vantle_image *new_handle(rgba_image *canvas, image_format format, image_metadata *meta = nullptr)
{
    auto *image = new (std::nothrow) vantle_image;
    if (!image) {
        set_err("out of memory allocating an image handle");
        return nullptr;
    }
    image->canvas = std::move(*canvas);
    image->format = format;
    // Without metadata the handle keeps the defaults of image_metadata, as for a new canvas or one
    // made from raw pixels.
    if (meta)
        image->meta = std::move(*meta);
    return image;
}

// The segments or chunks that saving the image as `format` writes back: by
// default what vantle_image_keep_metadata chose, else what `keep` says.
int metadata_to_write(const vantle_image &image, image_format format, owned_bytes *out, int keep = -1)
{
    const bool keep_icc = keep < 0 ? image.keep_icc : (keep & VANTLE_KEEP_ICC) != 0;
    const bool keep_exif = keep < 0 ? image.keep_exif : (keep & VANTLE_KEEP_EXIF) != 0;
    const owned_bytes *icc = keep_icc ? &image.meta.icc : nullptr;
    const owned_bytes *exif = keep_exif ? &image.meta.exif : nullptr;
    const char *why = nullptr;
    if (format == IMAGE_FORMAT_JPEG)
        why = jpeg_metadata_segments(icc, exif, out);
    else if (format == IMAGE_FORMAT_PNG)
        why = png_metadata_chunks(icc, exif, out);
    else if (format == IMAGE_FORMAT_WEBP)
        why = webp_metadata_chunks(icc, exif, out);
    if (why) {
        set_err("cannot write the image's metadata: %s", why);
        return 0;
    }
    return 1;
}

// "png", "jpeg", "jpg", "bmp" or "webp", in any case.
bool format_from_name(const char *name, image_format *out)
{
    const struct {
        const char *name;
        image_format format;
    } names[] = {{"png", IMAGE_FORMAT_PNG},
                 {"jpeg", IMAGE_FORMAT_JPEG},
                 {"jpg", IMAGE_FORMAT_JPEG},
                 {"bmp", IMAGE_FORMAT_BMP},
                 {"webp", IMAGE_FORMAT_WEBP}};
    for (const auto &n : names)
        if (std::strlen(name) == std::strlen(n.name) && str_ends_with_nocase(name, n.name)) {
            *out = n.format;
            return true;
        }
    return false;
}

// As format_from_name for a format a caller names: 0 with a failure text
// when it names none.
int named_format(const char *name, image_format *out)
{
    if (format_from_name(name, out))
        return 1;
    set_err("unknown image format: %.32s (png, jpeg, jpg, bmp or webp)", name);
    return 0;
}

// A format's name as vantle_format_of_path gives it, and the extension an
// output written in it is given.
const char *format_name(image_format format)
{
    switch (format) {
    case IMAGE_FORMAT_JPEG: return "jpeg";
    case IMAGE_FORMAT_PNG: return "png";
    case IMAGE_FORMAT_BMP: return "bmp";
    default: return "webp";
    }
}

const char *format_extension(image_format format) { return format == IMAGE_FORMAT_JPEG ? "jpg" : format_name(format); }

// What a call chooses of how an image is written, 0 for each default. Where
// `own` is set, as for the sampled and WebP functions and compact writes of
// vantle_image_write, the default is the image's own: a JPEG's quality,
// tables and chroma sampling, a WebP's losslessness or quality; else a JPEG
// gets the plain writer's quality 92 and the chroma that quality gives, and
// no sampling may be named.
struct write_choices {
    int quality = 0;
    int subsampling = 0;
    int compact = 0;
    int lossless = 0;
    bool own = false;
};

// Answers 0 with a failure text for a choice outside the ranges.
int check_choices(const write_choices &c)
{
    if (c.quality < 0 || c.quality > 100) {
        set_err("quality must be 0 (%s) or from 1 to 100, not %d", c.own ? "the image's own" : "the default, 92",
                c.quality);
        return 0;
    }
    if (c.compact != 0 && c.compact != 1) {
        set_err("compact must be 0 or 1, not %d", c.compact);
        return 0;
    }
    switch (c.subsampling) {
    case VANTLE_SUBSAMPLING_AUTO: case VANTLE_SUBSAMPLING_444: case VANTLE_SUBSAMPLING_422: case VANTLE_SUBSAMPLING_420:
        break;
    default:
        set_err("subsampling must be 0 (the image's own), 444, 422 or 420, not %d", c.subsampling);
        return 0;
    }
    if (!c.own && c.subsampling) {
        set_err("subsampling is for compact files: compact 0 writes the plain form, not %d", c.subsampling);
        return 0;
    }
    if (c.lossless != 0 && c.lossless != 1) {
        set_err("lossless must be 0 or 1, not %d", c.lossless);
        return 0;
    }
    if (c.lossless && c.quality) {
        set_err("a lossless WebP has no quality: give quality 0 with lossless, not %d", c.quality);
        return 0;
    }
    return 1;
}

constexpr int default_webp_quality = 90;

// A WebP goes as its file came, when it came from one: lossless stays
// lossless, lossy keeps the quality its data was made at (see
// image_metadata); every other image is lossy at 90. A quality or lossless
// asked for wins.
void webp_settings(const vantle_image &image, const write_choices &c, encode_settings *out)
{
    const bool as_it_came = c.quality == 0 && !c.lossless && image.format == IMAGE_FORMAT_WEBP;
    const int own_quality = as_it_came ? image.meta.webp_quality : 0;
    out->lossless = c.lossless || (as_it_came && image.meta.webp_lossless);
    out->quality = c.quality ? c.quality : own_quality ? own_quality : default_webp_quality;
}

// A JPEG with the image's own defaults: what its JPEG file was written with
// (its very tables where they can be written again, else the quality
// estimated from them), else quality 90 and chroma halved both ways; a
// quality or a sampling asked for wins.
void own_jpeg_settings(const vantle_image &image, const write_choices &c, encode_settings *out)
{
    const int own_quality = image.meta.jpeg_quality;
    out->quality = c.quality ? c.quality : own_quality ? own_quality : 90;
    if (c.quality == 0 && image.meta.has_jpeg_tables)
        out->tables = &image.meta.jpeg_own_tables;
    const jpeg_sampling own = image.meta.jpeg_chroma;
    switch (c.subsampling) {
    case VANTLE_SUBSAMPLING_444: out->sampling = JPEG_SAMPLING_444; break;
    case VANTLE_SUBSAMPLING_422: out->sampling = JPEG_SAMPLING_422; break;
    case VANTLE_SUBSAMPLING_420: out->sampling = JPEG_SAMPLING_420; break;
    default: out->sampling = own != JPEG_SAMPLING_BY_QUALITY ? own : JPEG_SAMPLING_420; break;
    }
}

// The settings of the image's write as `format` by the call's choices; 0
// with a failure text for a choice outside its range.
int settings_for(const vantle_image &image, image_format format, const write_choices &c, encode_settings *out)
{
    if (!check_choices(c))
        return 0;
    if (c.lossless && format != IMAGE_FORMAT_WEBP) {
        set_err("lossless is for WebP, not %s", format_name(format));
        return 0;
    }
    *out = {};
    out->compact = c.compact == 1;
    if (format == IMAGE_FORMAT_WEBP)
        webp_settings(image, c, out);
    else if (c.own)
        own_jpeg_settings(image, c, out);
    else if (c.quality)
        out->quality = c.quality;
    return 1;
}

// How one write goes: its format, the encoder's settings and the metadata
// segments or chunks it puts back.
struct write_plan {
    image_format format = IMAGE_FORMAT_PNG;
    encode_settings settings;
    owned_bytes metadata;
};

// The image's write as `format` by the call's choices, with the metadata
// `keep` says (below 0: what vantle_image_keep_metadata chose).
int plan_write(const vantle_image &image, image_format format, const write_choices &choices, int keep, write_plan *out)
{
    out->format = format;
    return settings_for(image, format, choices, &out->settings) &&
           metadata_to_write(image, format, &out->metadata, keep);
}

// Puts the canvas's size and `pixels` out as planned: to the file at `path`,
// or when path is null into one block at *data.
int put_planned(const write_plan &plan, const rgba_image &canvas, const uint8_t *pixels, const char *path, void **data,
                size_t *size)
{
    const int32_t w = canvas.width, h = canvas.height;
    return path ? save_image(path, w, h, pixels, plan.format, &plan.metadata, plan.settings)
                : encode_image_memory(w, h, pixels, plan.format, data, size, &plan.metadata, plan.settings);
}

// Writes the handle with its metadata as `format`, as the call chooses: to
// the file at `path`, or when path is null into one block at *data.
int write_handle(const vantle_image &image, image_format format, const write_choices &choices, const char *path,
                 void **data = nullptr, size_t *size = nullptr)
{
    write_plan plan;
    return plan_write(image, format, choices, -1, &plan) && ready(image) &&
           put_planned(plan, image.canvas, image.canvas.pixels.get(), path, data, size);
}

// The pixel (x, y) of an image upright in `orientation` (EXIF's 1..8: the
// stored rows as the camera read them): where it lies in the stored image of
// width w and height h.
void stored_position(int orientation, int64_t x, int64_t y, int64_t w, int64_t h, int64_t *sx, int64_t *sy)
{
    // The w and h here are those of the stored image, while x and y run over the upright one. Take
    // orientation 6 on a stored image of 4 by 3, upright 3 by 4: upright (0, 0) comes from stored
    // (0, 2), the bottom left corner, and upright (2, 3) from stored (3, 0), the top right. For 5
    // to 8, x picks the stored row and y the column.
    switch (orientation) {
    case 2: *sx = w - 1 - x, *sy = y; break;          // mirrored
    case 3: *sx = w - 1 - x, *sy = h - 1 - y; break;  // turned half round
    case 4: *sx = x, *sy = h - 1 - y; break;          // mirrored top to bottom
    case 5: *sx = y, *sy = x; break;                  // transposed
    case 6: *sx = y, *sy = h - 1 - x; break;          // to be turned clockwise
    case 7: *sx = w - 1 - y, *sy = h - 1 - x; break;  // transversed
    case 8: *sx = w - 1 - y, *sy = x; break;          // to be turned anticlockwise
    default: *sx = x, *sy = y; break;
    }
}

// The format a save names, else the path's, else the image's own.
int chosen_format(const vantle_image &image, const char *path, const char *name, image_format *out)
{
    if (name)
        return named_format(name, out);
    *out = format_from_path(path, image.format, IMAGE_FUNCTION_FORMATS);
    return 1;
}

// The format a path's extension names, when it names one the library writes.
bool path_format(const char *path, image_format *out)
{
    const char *slash = std::strrchr(path, '/'), *dot = std::strrchr(path, '.');
    return dot && (!slash || dot > slash) && format_from_name(dot + 1, out);
}

void flatten_onto(rgba_image *c, int red, int green, int blue)
{
    flatten_part(whole_canvas(c), {red, green, blue});
}

bool has_transparency(const rgba_image &c)
{
    const uint8_t *p = c.pixels.get();
    for (int64_t i = 0, n = static_cast<int64_t>(c.width) * c.height; i < n; ++i)
        if (p[i * 4 + 3] != 255)
            return true;
    return false;
}

// What a streamed write of an opened image does to each band: the image's
// steps, then for JPEG what is transparent flattened onto the background,
// as write_photo flattens a canvas with any transparency (where every pixel
// is opaque that changes none).
struct deferred_painter {
    const deferred_pixels *d;
    rgb background;
};

int same_size(void *, int32_t, int32_t) { return 1; }

bool opaque(const canvas_part &c)
{
    for (int64_t y = c.part.top; y < c.part.bottom; ++y) {
        const uint8_t *p = c.at(c.part.left, y);
        uint8_t all = 255;
        for (int64_t x = c.part.left; x < c.part.right; ++x, p += 4)
            all &= p[3];
        if (all != 255)
            return false;
    }
    return true;
}

int paint_steps(void *context, uint8_t *pixels, int32_t width, int32_t first, int32_t count)
{
    const auto *p = static_cast<const deferred_painter *>(context);
    const canvas_part band{{0, first, width, int64_t{first} + count}, pixels, static_cast<size_t>(width) * 4};
    for (int i = 0; i < p->d->count; ++i)
        take_step(band, p->d->steps[i]);
    if (!opaque(band))
        flatten_part(band, p->background);
    return 1;
}

// An opened image still undecoded, written as JPEG a band at a time where
// its file allows: as stream_held answers, -1 leaving it to the whole path.
int write_deferred(const vantle_image &image, const char *path, const write_plan &plan, const rgb &background)
{
    std::lock_guard<std::mutex> held(image.decoding);
    const deferred_pixels &d = image.deferred;
    if (!d.file.data)
        return -1;
    deferred_painter painter{&d, background};
    const int streamed = stream_held(d.file.data.get(), d.file.size, path, band_painter{same_size, paint_steps, &painter},
                                     plan.settings, &plan.metadata);
    if (streamed < 0)
        clear_err();
    return streamed;
}

// What vantle_image_write and vantle_image_write_memory do: the format named,
// else the path's (refused when neither says one), the choices, the metadata
// `keep` says and, for JPEG, which has no alpha, a copy of the pixels
// flattened onto the background when any is transparent.
int write_photo(const vantle_image &image, const char *path, const char *format, const write_choices &choices, int keep,
                rgb background, void **data, size_t *size)
{
    if (keep < 0 || keep > (VANTLE_KEEP_ICC | VANTLE_KEEP_EXIF)) {
        set_err("keep must be 0, VANTLE_KEEP_ICC, VANTLE_KEEP_EXIF or both, not %d", keep);
        return 0;
    }
    image_format chosen = IMAGE_FORMAT_PNG;
    if (format && !named_format(format, &chosen))
        return 0;
    if (!format && (!path || !path_format(path, &chosen))) {
        set_err("cannot tell what to write to %s: name it .png, .jpg, .jpeg, .bmp or .webp, or give the format "
                "(png, jpeg, bmp or webp)", path);
        return 0;
    }
    write_plan plan;
    if (!plan_write(image, chosen, choices, keep, &plan))
        return 0;
    if (path && chosen == IMAGE_FORMAT_JPEG)
        if (const int streamed = write_deferred(image, path, plan, background); streamed >= 0)
            return streamed;
    if (!ready(image))
        return 0;
    const rgba_image &c = image.canvas;
    if (chosen != IMAGE_FORMAT_JPEG || !has_transparency(c))
        return put_planned(plan, c, c.pixels.get(), path, data, size);
    rgba_image flattened;
    if (!new_canvas(c.width, c.height, 0, 0, 0, &flattened))
        return 0;
    std::memcpy(flattened.pixels.get(), c.pixels.get(), static_cast<size_t>(c.width) * static_cast<size_t>(c.height) * 4);
    flatten_onto(&flattened, background.red, background.green, background.blue);
    return put_planned(plan, c, flattened.pixels.get(), path, data, size);
}

// vantle_image_write's choices: compact by default (below 0) or when asked,
// 0 for the quality and the sampling then the image's own, as the sampled
// functions take them; with compact 0 the plain writer's, as
// vantle_image_save_with takes them.
write_choices photo_choices(int quality, int subsampling, int compact, int lossless)
{
    return {quality, subsampling, compact < 0 ? 1 : compact, lossless, compact != 0};
}

// The fields of a photo, as vantle_image_fields gives them: name and value
// pairs, each ended by a NUL, in a block that grows.
struct field_block {
    owned_bytes bytes;
    size_t used = 0;
    bool full = false; // memory ran out
};

bool add_field(field_block *b, const char *name, const char *value, size_t length)
{
    const size_t name_length = std::strlen(name), needed = b->used + name_length + length + 2;
    if (needed > b->bytes.size) {
        owned_bytes grown;
        if (!grown.allocate(std::max(needed, b->bytes.size * 2 + 256)))
            return b->full = true, false;
        if (b->used)
            std::memcpy(grown.data, b->bytes.data, b->used);
        b->bytes = std::move(grown);
    }
    std::memcpy(b->bytes.data + b->used, name, name_length + 1);
    std::memcpy(b->bytes.data + b->used + name_length + 1, value, length);
    b->bytes.data[needed - 1] = '\0';
    b->used = needed;
    return true;
}

bool add_text_field(field_block *b, const char *name, const char *value)
{
    return add_field(b, name, value, std::strlen(value));
}

// What the EXIF block says that the fields are made of.
struct exif_facts {
    field_block *block;
    char make[128] = "", model[128] = "", original[32] = "";
};

bool add_exif_field(void *context, const char *name, const char *value, size_t length)
{
    auto *facts = static_cast<exif_facts *>(context);
    const struct {
        const char *name;
        char *into;
        size_t room;
    } kept[] = {{"Make", facts->make, sizeof facts->make},
                {"Model", facts->model, sizeof facts->model},
                {"DateTimeOriginal", facts->original, sizeof facts->original}};
    for (const auto &k : kept)
        if (std::strcmp(name, k.name) == 0 && !*k.into)
            std::snprintf(k.into, k.room, "%.*s", static_cast<int>(length), value);
    char key[64];
    std::snprintf(key, sizeof key, "exif:%s", name);
    return add_field(facts->block, key, value, length);
}

// "2026:05:04 03:02:01" as its date and its hours and minutes.
bool split_timestamp(const char *stamp, char (&date)[11], char (&time)[6])
{
    static const char shape[] = "dddd:dd:dd dd:dd";
    for (size_t i = 0; i + 1 < sizeof shape; ++i)
        if (shape[i] == 'd' ? !(stamp[i] >= '0' && stamp[i] <= '9') : stamp[i] != shape[i])
            return false;
    std::snprintf(date, sizeof date, "%.4s-%.2s-%.2s", stamp, stamp + 5, stamp + 8);
    std::snprintf(time, sizeof time, "%.5s", stamp + 11);
    return true;
}

// The camera as a caption names it: the make and the model, the make left
// out when the model starts with it ("Canon Canon EOS R5" is "Canon EOS R5").
void camera_name(const char *make, const char *model, char (&out)[260])
{
    const size_t make_length = std::strlen(make);
    const bool repeated = make_length > 0 && strncasecmp(model, make, make_length) == 0;
    if (!*model || !*make || repeated)
        std::snprintf(out, sizeof out, "%s", *model ? model : make);
    else
        std::snprintf(out, sizeof out, "%s %s", make, model);
}

// The fields that come from a file's name: its name, its stem (the name
// without its extension) and its extension, as the command's output
// patterns take them apart.
bool add_name_fields(field_block *b, const char *path)
{
    const char *slash = std::strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    const char *dot = std::strrchr(name, '.');
    const bool has_ext = dot && dot != name;
    return add_text_field(b, "name", name) &&
           add_field(b, "stem", name, has_ext ? static_cast<size_t>(dot - name) : std::strlen(name)) &&
           add_text_field(b, "ext", has_ext ? dot + 1 : "");
}

// The parts of an input's name that an output is named from.
struct name_parts {
    const char *input, *name;
    size_t dir_length, stem_length;
    bool has_dir;
    const char *ext, *new_ext;
};

// Appends n bytes to out (when there is one) at *length, which grows.
void append_part(char *out, size_t *length, const char *part, size_t n)
{
    if (out)
        std::memcpy(out + *length, part, n);
    *length += n;
}

// One pass of naming an output: its length, and its bytes when out is given.
size_t name_output(const name_parts &in, const char *output, bool pattern, bool new_format, char *out)
{
    size_t n = 0;
    if (!pattern) {
        append_part(out, &n, output, std::strlen(output));
        append_part(out, &n, "/", 1);
        append_part(out, &n, in.name, new_format ? in.stem_length : std::strlen(in.name));
        if (new_format) {
            append_part(out, &n, ".", 1);
            append_part(out, &n, in.new_ext, std::strlen(in.new_ext));
        }
        return n;
    }
    for (const char *p = output; *p;) {
        if (std::strncmp(p, "{dir}", 5) == 0)
            append_part(out, &n, in.has_dir ? in.input : ".", in.has_dir ? in.dir_length : 1), p += 5;
        else if (std::strncmp(p, "{name}", 6) == 0)
            append_part(out, &n, in.name, std::strlen(in.name)), p += 6;
        else if (std::strncmp(p, "{stem}", 6) == 0)
            append_part(out, &n, in.name, in.stem_length), p += 6;
        else if (std::strncmp(p, "{ext}", 5) == 0)
            append_part(out, &n, in.new_ext, std::strlen(in.new_ext)), p += 5;
        else
            append_part(out, &n, p++, 1);
    }
    return n;
}

// Decodes and lays out a text set only by its pixel height.
int lay_out_plain(const char *utf8, int pixel_height, vantle_text *t)
{
    // The height goes into the style before the text is decoded and laid out, and the rest of the
    // style keeps its defaults. The && leaves the layout alone when decoding fails, so the failure
    // text is the decoder's.
    t->style.pixel_height = effective_pixel_height(pixel_height);
    return decode_text(utf8, TEXT_UTF8, pixel_height, t) && ensure_laid_out(*t);
}

// Checks a setter's arguments: a text and numbers in their ranges.
int check_range(const char *what, int value, int lo, int hi)
{
    // Both ends are included, so a range from 0 to 255 takes 0 and 255 themselves.
    if (value >= lo && value <= hi)
        return 1;
    set_err("%s must be from %d to %d, not %d", what, lo, hi, value);
    return 0;
}

// Stops at the first component out of range, so the failure text names the value of that one.
int check_colour(int red, int green, int blue)
{
    return check_range("a colour component", red, 0, 255) && check_range("a colour component", green, 0, 255) &&
           check_range("a colour component", blue, 0, 255);
}

int check_opacity(float opacity)
{
    // Written as a test for what is allowed, so that NaN, for which both comparisons are false, is
    // refused along with numbers out of range.
    if (opacity >= 0.0f && opacity <= 1.0f)
        return 1;
    set_err("opacity must be from 0 to 1, not %g", static_cast<double>(opacity));
    return 0;
}

// A setter's change: the layout and everything drawn from it are made again.
int changed(vantle_text *t)
{
    // Setters call this last, after every check has passed and the style is stored, so a refused
    // call leaves the text and its layout as they were. It returns 1 so that a setter can end with
    // it.
    t->laid_out = false;
    t->planes = {};
    return 1;
}

constexpr int max_offset = 4096;  // shadow offsets, spacing and padding, either way
// The largest gap vantle_text_set_tile takes in either direction; the smallest is 0, so tiles
// cannot be set to overlap through it.
constexpr int max_gap = 65536;

} // namespace

#pragma GCC visibility push(default)

// The one call here that must not clear the failure text first. The pointer is to the calling
// thread's buffer: it has to be read on the thread that failed, and copied if it is to outlive
// that thread's next call.
extern "C" const char *vantle_last_error(void) { return s_err; }

extern "C" int vantle_last_errno(void) { return s_errno; }

extern "C" const char *vantle_version(void)
{
    clear_err();
    return VANTLE_VERSION;
}

extern "C" int vantle_init(void)
{
    clear_err();
    // The file operations make the same test on demand, so calling this first only brings the
    // parse, and any failure of it, forward.
    return s_font_ready ? 1 : ensure_font_ready();
}

extern "C" void vantle_cleanup(void)
{
    // Nothing is freed: the parsed font stays, and other threads may go on drawing with it. The
    // next operation that finds the flag at 0 goes through ensure_font_ready, which raises it
    // again without a second parse.
    s_font_ready = 0;
    clear_err();
}

extern "C" int vantle_add(const char *input_path, const char *output_path, const char *text, int x, int y,
                          int pixel_height, float opacity, int red, int green, int blue)
{
    if (!check_operation(input_path, output_path, text))
        return 0;
    file_bytes read;
    if (vantle_text t; plain_text(text, TEXT_BYTES, x, y, pixel_height, opacity, red, green, blue, VANTLE_TOP_LEFT, &t))
        if (const int streamed = stream_one(input_path, output_path, t, &read); streamed >= 0)
            return streamed;
    rgba_image img;
    image_format format = IMAGE_FORMAT_PNG;
    return load_image(input_path, &img, &format, nullptr, &read) &&
           draw_text(&img, text, TEXT_BYTES, x, y, pixel_height, opacity, red, green, blue, VANTLE_TOP_LEFT) &&
           save_canvas(output_path, img, format);
}

extern "C" int vantle_add_boxed(const char *input_path, const char *output_path, const char *text, int x, int y,
                                int pixel_height, int text_red, int text_green, int text_blue, int box_red,
                                int box_green, int box_blue, int padding)
{
    rgba_image img;
    image_format format = IMAGE_FORMAT_PNG;
    vantle_text t;
    t.style.pixel_height = effective_pixel_height(pixel_height);
    t.style.colour = {text_red, text_green, text_blue};
    t.style.box_colour = {box_red, box_green, box_blue};
    t.style.box_opacity = 1.0f;
    t.style.padding = padding > 0 ? padding : 0;
    t.style.x = x, t.style.y = y;
    if (!check_operation(input_path, output_path, text))
        return 0;
    const int decoded = decode_text(text, TEXT_BYTES, pixel_height, &t);
    file_bytes read;
    if (decoded)
        if (const int streamed = stream_one(input_path, output_path, t, &read); streamed >= 0)
            return streamed;
    clear_err();
    return load_image(input_path, &img, &format, nullptr, &read) &&
           (decoded || decode_text(text, TEXT_BYTES, pixel_height, &t)) && draw_text_object(&img, t) &&
           save_canvas(output_path, img, format);
}

extern "C" int vantle_centered(const char *input_path, const char *output_path, const char *text, int pixel_height,
                               int red, int green, int blue)
{
    if (!check_operation(input_path, output_path, text))
        return 0;
    file_bytes read;
    if (vantle_text t; plain_text(text, TEXT_BYTES, 0, 0, pixel_height, 1.0f, red, green, blue, VANTLE_CENTER, &t))
        if (const int streamed = stream_one(input_path, output_path, t, &read); streamed >= 0)
            return streamed;
    rgba_image img;
    image_format format = IMAGE_FORMAT_PNG;
    return load_image(input_path, &img, &format, nullptr, &read) &&
           draw_text(&img, text, TEXT_BYTES, 0, 0, pixel_height, 1.0f, red, green, blue, VANTLE_CENTER) &&
           save_canvas(output_path, img, format);
}

extern "C" int vantle_create(const char *output_path, const char *text, int width, int height, int pixel_height,
                             int text_red, int text_green, int text_blue, int background_red, int background_green,
                             int background_blue)
{
    clear_err();
    if (!output_path)
        return invalid_argument("output path");
    if (width > 0 && height > 0 && !canvas_too_large(width, height) && (s_font_ready || ensure_font_ready())) {
        vantle_text t;
        const vantle_text *texts[] = {&t};
        const int count = text && *text ? 1 : 0;
        const rgb background{background_red, background_green, background_blue};
        if (count == 0 ||
            plain_text(text, TEXT_BYTES, 0, 0, pixel_height, 1.0f, text_red, text_green, text_blue, VANTLE_CENTER, &t))
            if (const int streamed = draw_streamed_canvas(output_path, width, height, background, texts, count); streamed >= 0)
                return streamed;
        clear_err();
    }
    rgba_image img;
    if (!new_canvas(width, height, background_red, background_green, background_blue, &img) ||
        (!s_font_ready && !ensure_font_ready()))
        return 0;
    if (text && *text &&
        !draw_text(&img, text, TEXT_BYTES, 0, 0, pixel_height, 1.0f, text_red, text_green, text_blue, VANTLE_CENTER))
        return 0;
    return save_canvas(output_path, img, IMAGE_FORMAT_PNG);
}

extern "C" vantle_image *vantle_image_load(const char *path)
{
    clear_err();
    if (!path)
        return invalid_argument("path"), nullptr;
    rgba_image canvas;
    image_format format = IMAGE_FORMAT_PNG;
    image_metadata meta;
    return load_image(path, &canvas, &format, &meta, nullptr, IMAGE_FUNCTION_FORMATS)
               ? new_handle(&canvas, format, &meta)
               : nullptr;
}

extern "C" vantle_image *vantle_image_open(const char *path)
{
    clear_err();
    if (!path)
        return invalid_argument("path"), nullptr;
    rgba_image canvas;
    image_format format = IMAGE_FORMAT_PNG;
    image_metadata meta;
    file_bytes held;
    c_ptr<char> name(strdup(path));
    if (!name) {
        set_err("cannot read file: %s (out of memory)", path);
        return nullptr;
    }
    if (!open_image(path, &canvas, &format, &meta, &held, IMAGE_FUNCTION_FORMATS))
        return nullptr;
    vantle_image *image = new_handle(&canvas, format, &meta);
    if (image && held.data) {
        image->deferred.path = std::move(name);
        image->deferred.file = std::move(held);
    }
    return image;
}

extern "C" vantle_image *vantle_image_load_memory(const void *data, size_t size)
{
    clear_err();
    if (!data)
        return invalid_argument("data"), nullptr;
    rgba_image canvas;
    image_format format = IMAGE_FORMAT_PNG;
    image_metadata meta;
    return load_image_memory(static_cast<const uint8_t *>(data), size, &canvas, &format, &meta, IMAGE_FUNCTION_FORMATS)
               ? new_handle(&canvas, format, &meta)
               : nullptr;
}

extern "C" vantle_image *vantle_image_new(int width, int height, int red, int green, int blue)
{
    clear_err();
    rgba_image canvas;
    // The new handle has default metadata and falls back to PNG when a save path names no format.
    return new_canvas(width, height, red, green, blue, &canvas) ? new_handle(&canvas, IMAGE_FORMAT_PNG) : nullptr;
}

extern "C" int vantle_image_width(const vantle_image *image)
{
    clear_err();
    return image ? image->canvas.width : invalid_argument("image");
}

extern "C" int vantle_image_height(const vantle_image *image)
{
    clear_err();
    return image ? image->canvas.height : invalid_argument("image");
}

extern "C" int vantle_image_fill(vantle_image *image, int x, int y, int width, int height, int red, int green,
                                 int blue)
{
    clear_err();
    if (!image)
        return invalid_argument("image");
    if (!ready(*image))
        return 0;
    fill_rect(&image->canvas, x, y, width, height, red, green, blue);
    return 1;
}

extern "C" int vantle_image_draw_text(vantle_image *image, const char *utf8, int x, int y, int pixel_height,
                                      float opacity, int red, int green, int blue, int placement)
{
    clear_err();
    if (!image)
        return invalid_argument("image");
    if (!utf8)
        return invalid_argument("text");
    return ready(*image) &&
           draw_text(&image->canvas, utf8, TEXT_UTF8, x, y, pixel_height, opacity, red, green, blue, placement);
}

extern "C" int vantle_measure_text(const char *utf8, int pixel_height, int *width, int *height)
{
    clear_err();
    if (!utf8)
        return invalid_argument("text");
    if (!width || !height)
        return invalid_argument("width or height");
    vantle_text t;
    // Both outputs are written only after the layout has succeeded, so on failure the caller's
    // variables keep their values.
    if (!lay_out_plain(utf8, pixel_height, &t))
        return 0;
    *width = t.layout.width;
    *height = t.layout.height;
    return 1;
}

extern "C" int vantle_find_missing_glyph(const char *utf8, size_t start, size_t *offset, uint32_t *codepoint)
{
    clear_err();
    if (!utf8)
        return invalid_argument("text");
    if (!offset || !codepoint)
        return invalid_argument("offset or codepoint");
    // The whole text is checked before the walk, even the part ahead of start, so the loop below
    // steps through well-formed characters only. SIZE_MAX stands for "no bad byte", a value no
    // real offset can have.
    const size_t length = std::strlen(utf8), bad = invalid_utf8_offset(utf8);
    if (bad != SIZE_MAX) {
        set_err("invalid UTF-8 in text at byte %zu", bad);
        return 0;
    }
    if (!s_font_ready && !ensure_font_ready())
        return 0;
    // A start inside a character moves on to the next one.
    while (start < length && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80)
        ++start;
    // A start beyond the end is held to the length. The loop then finds the terminator at once and
    // the call answers that nothing is missing.
    for (const char *next = utf8 + std::min(start, length); *next;) {
        // The position is kept before next_codepoint moves past the character, because the offset
        // reported is that of its first byte.
        const char *at = next;
        const int cp = next_codepoint(&next, TEXT_UTF8);
        // Glyph 0 is TrueType's "missing" glyph, so it means the font has none for this character.
        // A newline breaks the line and is not drawn, so it is passed over.
        if (cp != '\n' && stbtt_FindGlyphIndex(&s_font, cp) == 0) {
            *offset = static_cast<size_t>(at - utf8);
            *codepoint = static_cast<uint32_t>(cp);
            // Finding one and finding none both return 1; the caller tells them apart by the
            // codepoint, which is 0 only when none was found. To go on searching, pass the offset
            // plus 1 as start: inside a longer character it moves on to the next one.
            return 1;
        }
    }
    *offset = length;
    *codepoint = 0;
    return 1;
}

extern "C" int vantle_image_save(const vantle_image *image, const char *path)
{
    clear_err();
    if (!image)
        return invalid_argument("image");
    if (!path)
        return invalid_argument("path");
    return write_handle(*image, format_from_path(path, image->format, IMAGE_FUNCTION_FORMATS), {}, path);
}

extern "C" int vantle_image_save_as(const vantle_image *image, const char *path, const char *format)
{
    // The zeros ask for the defaults, quality 92 and compact off. The argument checks and the
    // clearing of the failure text are left to the function called.
    return vantle_image_save_with(image, path, format, 0, 0);
}

extern "C" int vantle_image_save_with(const vantle_image *image, const char *path, const char *format, int quality,
                                      int compact)
{
    clear_err();
    if (!image)
        return invalid_argument("image");
    if (!path)
        return invalid_argument("path");
    image_format chosen = IMAGE_FORMAT_PNG;
    return chosen_format(*image, path, format, &chosen) &&
           write_handle(*image, chosen, {.quality = quality, .compact = compact}, path);
}

extern "C" int vantle_image_save_sampled(const vantle_image *image, const char *path, const char *format, int quality,
                                         int subsampling, int compact)
{
    clear_err();
    if (!image)
        return invalid_argument("image");
    if (!path)
        return invalid_argument("path");
    image_format chosen = IMAGE_FORMAT_PNG;
    const write_choices choices{.quality = quality, .subsampling = subsampling, .compact = compact, .own = true};
    return chosen_format(*image, path, format, &chosen) && write_handle(*image, chosen, choices, path);
}

extern "C" int vantle_image_save_webp(const vantle_image *image, const char *path, int quality, int lossless)
{
    clear_err();
    if (!image)
        return invalid_argument("image");
    if (!path)
        return invalid_argument("path");
    return write_handle(*image, IMAGE_FORMAT_WEBP, {.quality = quality, .lossless = lossless, .own = true}, path);
}

extern "C" int vantle_image_text_box(const vantle_image *image, const char *utf8, int x, int y, int pixel_height,
                                     int placement, int64_t *left, int64_t *top, int *width, int *height)
{
    clear_err();
    if (!image)
        return invalid_argument("image");
    if (!utf8)
        return invalid_argument("text");
    if (!left || !top || !width || !height)
        return invalid_argument("left, top, width or height");
    placement_parts where;
    // The placement is checked before the text is laid out, so a bad one costs no layout. It
    // splits into a column and a row, which place the text separately across the width and down
    // the height.
    if (!split_placement(placement, &where))
        return refuse_placement(placement);
    vantle_text t;
    if (!lay_out_plain(utf8, pixel_height, &t))
        return 0;
    *left = place_along(image->canvas.width, t.layout.width, x, where.column);
    *top = place_along(image->canvas.height, t.layout.height, y, where.row);
    *width = t.layout.width;
    *height = t.layout.height;
    return 1;
}

extern "C" int vantle_image_encode(const vantle_image *image, const char *format, void **data, size_t *size)
{
    return vantle_image_encode_with(image, format, 0, 0, data, size);
}

extern "C" int vantle_image_encode_with(const vantle_image *image, const char *format, int quality, int compact,
                                        void **data, size_t *size)
{
    clear_err();
    if (!image)
        return invalid_argument("image");
    if (!format)
        return invalid_argument("format");
    if (!data || !size)
        return invalid_argument("data or size");
    image_format chosen = IMAGE_FORMAT_PNG;
    return named_format(format, &chosen) &&
           write_handle(*image, chosen, {.quality = quality, .compact = compact}, nullptr, data, size);
}

extern "C" int vantle_image_encode_sampled(const vantle_image *image, const char *format, int quality, int subsampling,
                                           int compact, void **data, size_t *size)
{
    clear_err();
    if (!image)
        return invalid_argument("image");
    if (!format)
        return invalid_argument("format");
    if (!data || !size)
        return invalid_argument("data or size");
    image_format chosen = IMAGE_FORMAT_PNG;
    const write_choices choices{.quality = quality, .subsampling = subsampling, .compact = compact, .own = true};
    return named_format(format, &chosen) && write_handle(*image, chosen, choices, nullptr, data, size);
}

extern "C" int vantle_image_encode_webp(const vantle_image *image, int quality, int lossless, void **data, size_t *size)
{
    clear_err();
    if (!image)
        return invalid_argument("image");
    if (!data || !size)
        return invalid_argument("data or size");
    return write_handle(*image, IMAGE_FORMAT_WEBP, {.quality = quality, .lossless = lossless, .own = true}, nullptr,
                        data, size);
}

extern "C" char *vantle_output_name(const char *input, const char *output, int pattern, const char *format)
{
    clear_err();
    if (!input || !output)
        return invalid_argument("input or output"), nullptr;
    if (pattern != 0 && pattern != 1)
        return set_err("pattern must be 0 or 1, not %d", pattern), nullptr;
    image_format chosen = IMAGE_FORMAT_PNG;
    const bool gif = format && strcasecmp(format, "gif") == 0;
    if (format && !gif && !named_format(format, &chosen))
        return nullptr;
    const char *slash = std::strrchr(input, '/');
    const char *name = slash ? slash + 1 : input, *dot = std::strrchr(name, '.');
    const bool has_ext = dot && dot != name;
    name_parts in{input, name, slash ? static_cast<size_t>(slash - input) : 0,
                  has_ext ? static_cast<size_t>(dot - name) : std::strlen(name), slash != nullptr,
                  has_ext ? dot + 1 : "", nullptr};
    in.new_ext = gif ? "gif" : format ? format_extension(chosen) : in.ext;
    const size_t n = name_output(in, output, pattern == 1, format != nullptr, nullptr);
    char *out = static_cast<char *>(std::malloc(n + 1));
    if (!out)
        return set_err("out of memory naming an output"), nullptr;
    name_output(in, output, pattern == 1, format != nullptr, out);
    out[n] = '\0';
    return out;
}

extern "C" const char *vantle_format_of_path(const char *path)
{
    clear_err();
    if (!path)
        return invalid_argument("path"), nullptr;
    image_format format = IMAGE_FORMAT_PNG;
    return path_format(path, &format) ? format_name(format) : nullptr;
}

extern "C" const char *vantle_animation_format_of_path(const char *path)
{
    clear_err();
    if (!path)
        return invalid_argument("path"), nullptr;
    const char *slash = std::strrchr(path, '/'), *dot = std::strrchr(path, '.');
    if (!dot || (slash && dot < slash))
        return nullptr;
    return strcasecmp(dot + 1, "gif") == 0 ? "gif" : strcasecmp(dot + 1, "webp") == 0 ? "webp" : nullptr;
}

namespace {

// Whether a file's first bytes are a GIF's or a WebP's, the only files with
// frames; a file that cannot be read is left to the reading that follows.
bool may_have_frames(const char *path)
{
    uint8_t head[16] = {};
    std::FILE *f = std::fopen(path, "rb");
    if (!f)
        return true;
    const size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    return is_webp(head, n) || (n >= 6 && (std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0));
}

} // namespace

extern "C" int vantle_file_frame_count(const char *path)
{
    clear_err();
    if (!path)
        return invalid_argument("path");
    if (!may_have_frames(path))
        return 1;
    c_ptr<uint8_t> file;
    size_t size = 0;
    animation_reader reader;
    if (!read_file(path, &file, &size) || !open_animation(path, std::move(file), size, &reader))
        return 0;
    return static_cast<int>(reader.frame_count);
}

extern "C" int vantle_writes_animation(int frame_count, const char *format)
{
    clear_err();
    if (!format)
        return invalid_argument("format");
    return strcasecmp(format, "gif") == 0 || (strcasecmp(format, "webp") == 0 && frame_count > 1);
}

extern "C" int vantle_image_write(const vantle_image *image, const char *path, const char *format, int quality,
                                  int subsampling, int compact, int lossless, int keep, int red, int green, int blue)
{
    clear_err();
    if (!image)
        return invalid_argument("image");
    if (!path)
        return invalid_argument("path");
    return write_photo(*image, path, format, photo_choices(quality, subsampling, compact, lossless), keep,
                       {red, green, blue}, nullptr, nullptr);
}

extern "C" int vantle_image_write_memory(const vantle_image *image, const char *format, int quality, int subsampling,
                                         int compact, int lossless, int keep, int red, int green, int blue, void **data,
                                         size_t *size)
{
    clear_err();
    if (!image)
        return invalid_argument("image");
    if (!format)
        return invalid_argument("format");
    if (!data || !size)
        return invalid_argument("data or size");
    return write_photo(*image, nullptr, format, photo_choices(quality, subsampling, compact, lossless), keep,
                       {red, green, blue}, data, size);
}

extern "C" int vantle_image_fields(const vantle_image *image, const char *path, void **data, size_t *size)
{
    clear_err();
    if (!image)
        return invalid_argument("image");
    if (!data || !size)
        return invalid_argument("data or size");
    // The tags first, for the facts the fields before them are made of.
    field_block tags, block;
    exif_facts facts{&tags};
    bool ok = !image->meta.exif.data || read_exif_fields(image->meta.exif, add_exif_field, &facts);
    const rgba_image &c = image->canvas;
    const bool sideways = image->meta.orientation >= 5; // not turned yet: upright, its sides trade places
    char width[16], height[16], date[11], time[6], camera[260];
    std::snprintf(width, sizeof width, "%d", sideways ? c.height : c.width);
    std::snprintf(height, sizeof height, "%d", sideways ? c.width : c.height);
    camera_name(facts.make, facts.model, camera);
    ok = ok && (!path || add_name_fields(&block, path)) && add_text_field(&block, "width", width) &&
         add_text_field(&block, "height", height);
    if (ok && split_timestamp(facts.original, date, time))
        ok = add_text_field(&block, "date", date) && add_text_field(&block, "time", time);
    ok = ok && (!*camera || add_text_field(&block, "camera", camera));
    for (size_t at = 0; ok && at < tags.used;) {
        const char *name = reinterpret_cast<const char *>(tags.bytes.data + at);
        const char *value = name + std::strlen(name) + 1;
        ok = add_text_field(&block, name, value);
        at = static_cast<size_t>(value - name) + std::strlen(value) + 1 + at;
    }
    if (!ok || tags.full) {
        set_err("out of memory reading the image's fields");
        return 0;
    }
    *size = block.used;
    *data = std::exchange(block.bytes.data, nullptr);
    return 1;
}

extern "C" int vantle_image_orientation(const vantle_image *image)
{
    clear_err();
    // Answers 0 for a null image, which cannot be mistaken for an orientation, as those run from 1
    // to 8.
    return image ? image->meta.orientation : invalid_argument("image");
}

extern "C" int vantle_image_orient(vantle_image *image)
{
    clear_err();
    if (!image)
        return invalid_argument("image");
    const int orientation = image->meta.orientation;
    if (orientation == 1)
        return 1;
    if (!ready(*image))
        return 0;
    rgba_image &c = image->canvas;
    const bool turned = orientation >= 5;
    rgba_image upright;
    upright.width = turned ? c.height : c.width;
    upright.height = turned ? c.width : c.height;
    upright.pixels.reset(static_cast<uint8_t *>(std::malloc(static_cast<size_t>(c.width) * static_cast<size_t>(c.height) * 4)));
    if (!upright.pixels) {
        set_err("failed to allocate image buffer (%dx%d)", upright.width, upright.height);
        return 0;
    }
    for (int64_t y = 0; y < upright.height; ++y) {
        uint8_t *row = upright.pixels.get() + y * upright.width * 4;
        for (int64_t x = 0; x < upright.width; ++x) {
            int64_t sx = 0, sy = 0;
            stored_position(orientation, x, y, c.width, c.height, &sx, &sy);
            std::memcpy(row + x * 4, c.pixels.get() + (sy * c.width + sx) * 4, 4);
        }
    }
    c = std::move(upright);
    image->meta.orientation = 1;
    set_exif_upright(&image->meta);
    return 1;
}

extern "C" int vantle_image_flatten(vantle_image *image, int red, int green, int blue)
{
    clear_err();
    if (!image)
        return invalid_argument("image");
    {
        std::lock_guard<std::mutex> held(image->decoding);
        if (pending(*image))
            return defer_flatten(*image, {red, green, blue});
    }
    flatten_onto(&image->canvas, red, green, blue);
    return 1;
}

extern "C" int vantle_image_keep_metadata(vantle_image *image, int icc, int exif)
{
    clear_err();
    if (!image)
        return invalid_argument("image");
    // Any value but 0 counts as yes. This affects later saves and encodes only; the image's
    // metadata itself is not changed.
    image->keep_icc = icc != 0;
    image->keep_exif = exif != 0;
    return 1;
}

extern "C" uint8_t *vantle_image_pixels(vantle_image *image)
{
    clear_err();
    if (!image)
        return invalid_argument("image"), nullptr;
    return ready(*image) ? image->canvas.pixels.get() : nullptr;
}

extern "C" vantle_image *vantle_image_from_rgba(const void *rgba, int width, int height, size_t stride)
{
    clear_err();
    if (!rgba)
        return invalid_argument("rgba"), nullptr;
    // A row of 10 pixels needs a stride of at least 40 bytes; less would make rows overlap. The
    // test of width comes first because a negative one would turn into a huge number when cast.
    // Such widths are left to new_canvas.
    if (width > 0 && stride < static_cast<size_t>(width) * 4) {
        set_err("invalid stride: %zu bytes for rows of %d pixels (at least 4 a pixel)", stride, width);
        return nullptr;
    }
    rgba_image canvas;
    if (!new_canvas(width, height, 0, 0, 0, &canvas))
        return nullptr;
    // The casts wait until new_canvas has accepted the dimensions.
    const size_t row = static_cast<size_t>(width) * 4;
    // Only the pixels of each row are copied, not the padding after them. The last row therefore
    // needs no padding: 10 by 3 pixels at a stride of 48 read 2 * 48 + 40 = 136 bytes. The
    // caller's memory is not referred to afterwards.
    for (size_t y = 0; y < static_cast<size_t>(height); ++y)
        std::memcpy(canvas.pixels.get() + y * row, static_cast<const uint8_t *>(rgba) + y * stride, row);
    return new_handle(&canvas, IMAGE_FORMAT_PNG);
}

// For blocks from malloc only. Handles and texts are made with new and have their own functions,
// and the pixels of an image belong to its handle. Null is allowed, as it is for the two delete
// functions.
extern "C" void vantle_free(void *data) { std::free(data); }

extern "C" void vantle_image_free(vantle_image *image) { delete image; }

extern "C" vantle_text *vantle_text_new(const char *utf8, int pixel_height)
{
    clear_err();
    if (!utf8)
        return invalid_argument("text"), nullptr;
    // The unique_ptr deletes the half-made text if decoding fails. On success release hands it to
    // the caller, who must pass it to vantle_text_free.
    std::unique_ptr<vantle_text> t(new (std::nothrow) vantle_text);
    if (!t)
        return set_err("out of memory allocating a text"), nullptr;
    t->style.pixel_height = effective_pixel_height(pixel_height);
    return decode_text(utf8, TEXT_UTF8, pixel_height, t.get()) ? t.release() : nullptr;
}

extern "C" void vantle_text_free(vantle_text *text) { delete text; }

extern "C" int vantle_text_set_color(vantle_text *text, int red, int green, int blue, float opacity)
{
    clear_err();
    if (!text)
        return invalid_argument("text");
    // Everything is checked before anything is stored, so a refused call never leaves a new colour
    // with the old opacity.
    if (!check_colour(red, green, blue) || !check_opacity(opacity))
        return 0;
    text->style.colour = {red, green, blue};
    text->style.opacity = opacity;
    return changed(text);
}

extern "C" int vantle_text_set_placement(vantle_text *text, int placement, int x, int y)
{
    clear_err();
    if (!text)
        return invalid_argument("text");
    // The parts are only wanted to learn whether the placement is valid; the style keeps the value
    // as it was given.
    placement_parts where;
    if (!split_placement(placement, &where))
        return refuse_placement(placement);
    text->style.placement = placement;
    text->style.x = x, text->style.y = y;
    return changed(text);
}

extern "C" int vantle_text_set_wrap(vantle_text *text, int width)
{
    clear_err();
    if (!text)
        return invalid_argument("text");
    if (!check_range("the wrap width", width, 0, INT_MAX))
        return 0;
    text->style.wrap = width;
    return changed(text);
}

extern "C" int vantle_text_set_fit(vantle_text *text, int width, int height, int min_pixel_height)
{
    clear_err();
    if (!text)
        return invalid_argument("text");
    // The smallest height may not exceed the text's own pixel height, so a text of 40 pixels takes
    // 0 to 40.
    if (!check_range("the fitting width", width, 0, INT_MAX) || !check_range("the fitting height", height, 0, INT_MAX) ||
        !check_range("the smallest pixel height", min_pixel_height, 0, text->style.pixel_height))
        return 0;
    // Exactly one side being 0 is refused: 200x0 fails, while 200x50 and 0x0 pass.
    if ((width == 0) != (height == 0)) {
        set_err("fitting needs a width and a height, or 0 and 0 for none, not %dx%d", width, height);
        return 0;
    }
    text->style.fit_width = width, text->style.fit_height = height;
    // A smallest height of 0 is stored as 1, so fitting has no height of 0 as its lower limit.
    text->style.min_pixel_height = min_pixel_height > 0 ? min_pixel_height : 1;
    return changed(text);
}

extern "C" int vantle_text_set_spacing(vantle_text *text, int line_spacing, int letter_spacing)
{
    clear_err();
    if (!text)
        return invalid_argument("text");
    // Negative values are allowed for both, down to -4096, which draws lines or letters closer
    // together.
    if (!check_range("line spacing", line_spacing, -max_offset, max_offset) ||
        !check_range("letter spacing", letter_spacing, -max_offset, max_offset))
        return 0;
    text->style.line_spacing = line_spacing, text->style.letter_spacing = letter_spacing;
    return changed(text);
}

extern "C" int vantle_text_set_outline(vantle_text *text, int width, int red, int green, int blue)
{
    clear_err();
    if (!text)
        return invalid_argument("text");
    if (!check_range("the outline width", width, 0, max_outline) || !check_colour(red, green, blue))
        return 0;
    text->style.outline = width;
    text->style.outline_colour = {red, green, blue};
    return changed(text);
}

extern "C" int vantle_text_set_shadow(vantle_text *text, int dx, int dy, int blur, int red, int green, int blue,
                                      float opacity)
{
    clear_err();
    if (!text)
        return invalid_argument("text");
    // The offsets may go either way, but the blur starts at 0. All seven numbers are checked
    // before the first is stored, so the old shadow survives a refused call whole.
    if (!check_range("a shadow offset", dx, -max_offset, max_offset) ||
        !check_range("a shadow offset", dy, -max_offset, max_offset) || !check_range("the shadow blur", blur, 0, max_blur) ||
        !check_colour(red, green, blue) || !check_opacity(opacity))
        return 0;
    text->style.shadow_dx = dx, text->style.shadow_dy = dy, text->style.shadow_blur = blur;
    text->style.shadow_colour = {red, green, blue};
    text->style.shadow_opacity = opacity;
    return changed(text);
}

extern "C" int vantle_text_set_box(vantle_text *text, int red, int green, int blue, float opacity, int padding)
{
    clear_err();
    if (!text)
        return invalid_argument("text");
    if (!check_colour(red, green, blue) || !check_opacity(opacity) || !check_range("the padding", padding, 0, max_offset))
        return 0;
    text->style.box_colour = {red, green, blue};
    text->style.box_opacity = opacity;
    text->style.padding = padding;
    return changed(text);
}

extern "C" int vantle_text_set_angle(vantle_text *text, float degrees)
{
    clear_err();
    if (!text)
        return invalid_argument("text");
    // Infinity and NaN have to be stopped here, because fmod would give NaN for them and the
    // comparisons below would not catch it as an error.
    if (!std::isfinite(degrees)) {
        set_err("the angle must be a finite number of degrees, not %g", static_cast<double>(degrees));
        return 0;
    }
    // Brings the angle into the range from 0 up to but not including 360. fmod keeps the sign, so
    // 450 gives 90 at once, while -90 stays -90 and becomes 270 with the addition.
    double angle = std::fmod(static_cast<double>(degrees), 360.0);
    if (angle < 0.0)
        angle += 360.0;
    // A tiny negative angle, such as -1e-20, rounds to exactly 360 when 360 is added, so that
    // result is stored as 0 to keep the range.
    text->style.angle = angle < 360.0 ? angle : 0.0;
    return changed(text);
}

extern "C" int vantle_text_set_tile(vantle_text *text, int gap_x, int gap_y)
{
    clear_err();
    if (!text)
        return invalid_argument("text");
    if (!check_range("a tile gap", gap_x, 0, max_gap) || !check_range("a tile gap", gap_y, 0, max_gap))
        return 0;
    // The call itself turns tiling on, so gaps of 0 and 0 mean tiles that touch, not tiling
    // switched off.
    text->style.tile = true;
    text->style.gap_x = gap_x, text->style.gap_y = gap_y;
    return changed(text);
}

extern "C" int vantle_text_measure(const vantle_text *text, vantle_text_metrics *metrics)
{
    clear_err();
    if (!text)
        return invalid_argument("text");
    if (!metrics)
        return invalid_argument("metrics");
    return measure_text_object(*text, metrics);
}

extern "C" int vantle_image_draw(vantle_image *image, const vantle_text *text)
{
    clear_err();
    if (!image)
        return invalid_argument("image");
    if (!text)
        return invalid_argument("text");
    {
        std::lock_guard<std::mutex> held(image->decoding);
        if (pending(*image))
            return defer_draw(*image, *text);
    }
    return draw_text_object(&image->canvas, *text);
}

// The caller's animation: a reader over its file's bytes.
struct vantle_animation {
    animation_reader reader;
};

namespace {

vantle_animation *new_animation(const char *name, c_ptr<uint8_t> file, size_t size)
{
    std::unique_ptr<vantle_animation> a(new (std::nothrow) vantle_animation);
    if (!a) {
        set_err("out of memory allocating an animation");
        return nullptr;
    }
    return open_animation(name, std::move(file), size, &a->reader) ? a.release() : nullptr;
}

} // namespace

extern "C" vantle_animation *vantle_animation_open(const char *path)
{
    clear_err();
    if (!path)
        return invalid_argument("path"), nullptr;
    c_ptr<uint8_t> file;
    size_t size = 0;
    return read_file(path, &file, &size) ? new_animation(path, std::move(file), size) : nullptr;
}

extern "C" vantle_animation *vantle_animation_open_memory(const void *data, size_t size)
{
    clear_err();
    if (!data)
        return invalid_argument("data"), nullptr;
    if (size == 0 || size >= static_cast<uint64_t>(max_canvas_bytes)) {
        set_err("cannot decode animation from memory (%s)", size == 0 ? "no data" : "2 GiB or larger");
        return nullptr;
    }
    c_ptr<uint8_t> copy(static_cast<uint8_t *>(std::malloc(size)));
    if (!copy) {
        set_err("cannot decode animation from memory (outofmem)");
        return nullptr;
    }
    std::memcpy(copy.get(), data, size);
    return new_animation("from memory", std::move(copy), size);
}

extern "C" int vantle_animation_get_info(const vantle_animation *animation, vantle_animation_info *info)
{
    clear_err();
    if (!animation)
        return invalid_argument("animation");
    if (!info)
        return invalid_argument("info");
    const animation_reader &r = animation->reader;
    *info = {r.width, r.height, static_cast<int>(r.frame_count), r.loop_count, r.webp ? "webp" : "gif", r.facts.lossless ? 1 : 0};
    return 1;
}

extern "C" vantle_image *vantle_animation_next(vantle_animation *animation, int *delay_ms)
{
    clear_err();
    if (!animation)
        return invalid_argument("animation"), nullptr;
    rgba_image frame;
    int32_t delay = 0;
    owned_bytes palette;
    bool ended = false;
    if (!next_animation_frame(&animation->reader, &frame, &delay, &palette, &ended) || ended)
        return nullptr;
    vantle_image *image = new_handle(&frame, IMAGE_FORMAT_PNG);
    if (!image)
        return nullptr;
    image->gif_palette = std::move(palette);
    if (delay_ms)
        *delay_ms = delay;
    return image;
}

extern "C" void vantle_animation_free(vantle_animation *animation) { delete animation; }

// The caller's writer of an animation.
struct vantle_animation_writer {
    animation_writer writer;
};

namespace {

constexpr int max_frame_delay_ms = 16777215; // a WebP frame's 24 bits

// "gif" or "webp" as named, else as the path's extension says.
int animation_format(const char *path, const char *format, bool *webp)
{
    const char *name = format;
    if (!name && path) {
        const char *slash = std::strrchr(path, '/'), *dot = std::strrchr(path, '.');
        name = dot && (!slash || dot > slash) ? dot + 1 : "";
    }
    if (!name) {
        set_err("invalid argument: an animation into memory needs its format (gif or webp)");
        return 0;
    }
    const bool gif = std::strlen(name) == 3 && str_ends_with_nocase(name, "gif");
    *webp = std::strlen(name) == 4 && str_ends_with_nocase(name, "webp");
    if (gif || *webp)
        return 1;
    if (format)
        set_err("unknown animation format: %.32s (gif or webp)", format);
    else
        set_err("cannot tell what to write to %s: name it .gif or .webp, or give the format (gif or webp)", path);
    return 0;
}

// An animated WebP's settings: as like came when it is a WebP and neither
// quality nor lossless is asked for, else lossless or lossy at the quality
// asked for, or at 90.
encode_settings animation_settings(const animation_reader *like, int quality, int lossless)
{
    encode_settings out;
    const bool as_it_came = quality == 0 && !lossless && like && like->webp;
    out.lossless = lossless || (as_it_came && like->facts.lossless);
    out.quality = quality ? quality : as_it_came && like->facts.quality ? like->facts.quality : default_webp_quality;
    return out;
}

int check_animation_plan(const animation_plan &p, int quality, int lossless)
{
    if (p.width < 1 || p.height < 1 || p.width > 65535 || p.height > 65535) {
        set_err("an animation's sides are 1 to 65535 pixels, not %dx%d", p.width, p.height);
        return 0;
    }
    if (p.loop_count < -1 || p.loop_count > 65535) {
        set_err("loop count must be -1 (none), 0 (for ever) or up to 65535, not %d", p.loop_count);
        return 0;
    }
    if (quality < 0 || quality > 100) {
        set_err("quality must be 0 (the animation's own) or from 1 to 100, not %d", quality);
        return 0;
    }
    if (lossless != 0 && lossless != 1) {
        set_err("lossless must be 0 or 1, not %d", lossless);
        return 0;
    }
    if (lossless && !p.webp) {
        set_err("lossless is for WebP, not gif");
        return 0;
    }
    if (lossless && quality) {
        set_err("a lossless WebP has no quality: give quality 0 with lossless, not %d", quality);
        return 0;
    }
    if (p.keep < 0 || p.keep > (VANTLE_KEEP_ICC | VANTLE_KEEP_EXIF)) {
        set_err("keep must be 0, VANTLE_KEEP_ICC, VANTLE_KEEP_EXIF or both, not %d", p.keep);
        return 0;
    }
    return 1;
}

} // namespace

extern "C" vantle_animation_writer *vantle_animation_writer_new(const char *path, const char *format, int width,
                                                                int height, int loop_count, const vantle_animation *like,
                                                                int quality, int lossless, int keep)
{
    clear_err();
    animation_plan plan;
    if (!animation_format(path, format, &plan.webp))
        return nullptr;
    plan.width = width, plan.height = height, plan.loop_count = loop_count;
    plan.like = like ? &like->reader : nullptr;
    plan.keep = keep;
    if (!check_animation_plan(plan, quality, lossless))
        return nullptr;
    plan.settings = animation_settings(plan.like, quality, lossless);
    std::unique_ptr<vantle_animation_writer> w(new (std::nothrow) vantle_animation_writer);
    if (!w) {
        set_err("out of memory allocating an animation writer");
        return nullptr;
    }
    return start_animation(path, plan, &w->writer) ? w.release() : nullptr;
}

extern "C" int vantle_animation_writer_add(vantle_animation_writer *writer, const vantle_image *frame, int delay_ms)
{
    clear_err();
    if (!writer)
        return invalid_argument("writer");
    if (!frame)
        return invalid_argument("frame");
    if (delay_ms < 0 || delay_ms > max_frame_delay_ms) {
        set_err("a frame's delay must be 0 to %d milliseconds, not %d", max_frame_delay_ms, delay_ms);
        return 0;
    }
    return ready(*frame) && add_animation_frame(&writer->writer, frame->canvas, &frame->gif_palette, delay_ms);
}

extern "C" int vantle_animation_writer_finish(vantle_animation_writer *writer, void **data, size_t *size)
{
    clear_err();
    if (!writer)
        return invalid_argument("writer");
    if (!writer->writer.path && (!data || !size))
        return invalid_argument("data or size");
    return finish_animation(&writer->writer, data, size);
}

extern "C" void vantle_animation_writer_free(vantle_animation_writer *writer) { delete writer; }

#pragma GCC visibility pop
