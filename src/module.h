// The module's shared types and what its files offer each other: library
// state (vantle.cpp), image files (image_files.cpp), text layout
// (layout.cpp) and drawing (drawing.cpp). Nothing here is exported: the
// library's visibility is hidden by default and vantle.map names its exports.
#pragma once

#include "vantle.h"
#include "files/metadata.h"
#include "codecs/gif/gif.h"
#include "codecs/webp/webp_codec.h"
#include "codecs/writers.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include <stb/stb_truetype.h>

// Set by the rasteriser's allocator, one flag per thread.
extern "C" __thread int stbtt_allocation_failed;

// Forgets the decoder's failure reason on this thread.
extern "C" void stbi_clear_failure_reason(void);

namespace vantle_internal {

// width x height pixels of straight-alpha RGBA, rows top to bottom, no gap.
struct rgba_image {
    int32_t width = 0;
    int32_t height = 0;
    c_ptr<uint8_t> pixels;
};

enum image_format { IMAGE_FORMAT_JPEG = 1, IMAGE_FORMAT_PNG = 2, IMAGE_FORMAT_BMP = 3, IMAGE_FORMAT_WEBP = 4 };

// What a load reads and a path names: the formats of the four file
// operations, which stay as they always were, or those and WebP, for the
// image functions.
enum format_set { FILE_OPERATION_FORMATS, IMAGE_FUNCTION_FORMATS };

// How a text's bytes map to code points: one each (the file operations), or
// UTF-8 (the image functions).
enum text_encoding { TEXT_BYTES, TEXT_UTF8 };

// One character of a text: its code point, its glyph in the text's table
// (-1 for a line feed) and, in font units, its advance and its kerning with
// the next character when that is on the same line of the text.
struct text_char {
    int32_t cp;
    int32_t glyph;
    int32_t advance;
    int32_t kern;
};

// A half-open rectangle; empty when right <= left or bottom <= top.
struct rect64 {
    int64_t left, top, right, bottom;

    bool empty() const { return right <= left || bottom <= top; }
    int64_t width() const { return empty() ? 0 : right - left; }
    int64_t height() const { return empty() ? 0 : bottom - top; }
};

constexpr rect64 no_rect{INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN};

inline rect64 joined(const rect64 &a, const rect64 &b)
{
    if (b.empty())
        return a;
    if (a.empty())
        return b;
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

inline rect64 moved(const rect64 &r, int64_t dx, int64_t dy) { return r.empty() ? r : rect64{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy}; }

// One glyph of a text at the layout's scale: its bitmap's offset from the pen
// and the baseline and its size, the bitmap once rasterised, and the box of
// its covered pixels within it.
struct glyph_bitmap {
    int font_glyph = 0;
    bool drawable = false;
    int32_t x0 = 0, y0 = 0, width = 0, height = 0;
    c_ptr<uint8_t> pixels;
    rect64 ink = no_rect;
};

// One laid-out line: characters [begin, end) of the text.
struct laid_line {
    int32_t begin, end;
    int32_t width;
};

// A text laid out at one pixel height. The layout box is the widest line by
// the lines' total height; lines are `pitch` pixels apart.
struct text_layout {
    int32_t pixel_height = 0;
    float scale = 0.0f;
    int32_t line_height = 0;
    int32_t ascent = 0;
    int32_t pitch = 0;
    c_ptr<laid_line> lines;
    int32_t line_count = 0;
    int32_t width = 0;
    int32_t height = 0;
};

struct rgb {
    int red, green, blue;
};

// How a text is set and drawn. Colours and opacities are kept as given and
// clamped when drawn.
struct text_style {
    int32_t pixel_height = 24;
    rgb colour{255, 255, 255};
    float opacity = 1.0f;
    int placement = 0;
    int64_t x = 0, y = 0;
    int32_t wrap = 0;
    int32_t fit_width = 0, fit_height = 0, min_pixel_height = 1;
    int32_t line_spacing = 0, letter_spacing = 0;
    int32_t outline = 0;
    rgb outline_colour{0, 0, 0};
    int32_t shadow_dx = 0, shadow_dy = 0, shadow_blur = 0;
    rgb shadow_colour{0, 0, 0};
    float shadow_opacity = 0.0f;
    rgb box_colour{0, 0, 0};
    float box_opacity = 0.0f;
    int64_t padding = 0;
    double angle = 0.0; // degrees anticlockwise, 0 <= angle < 360
    bool tile = false;
    int32_t gap_x = 0, gap_y = 0;
};

// A coverage plane over `frame`, a rectangle relative to the placed
// rectangle's corner; no pixels when the frame is empty.
struct plane {
    rect64 frame = no_rect;
    c_ptr<uint8_t> cover;
};

// What the effects draw from: the text's coverage, its outline band and its
// shadow, upright; for an angle other than quarter turns all of them and the
// box turned, on one frame.
struct text_planes {
    bool made = false;
    plane text, outline, shadow, box;
};

// The upright placed rectangle, and the placed rectangle as turned.
struct text_geometry {
    int64_t upright_width, upright_height;
    int64_t width, height;
    int turns;
    double cosine, sine;
};

// The copies a drawing makes: where the placement puts it, and with tiling
// every copy on its grid whose ink reaches into the canvas.
struct copies {
    int64_t x, y;           // the placed corner of the first copy
    int64_t step_x, step_y; // the grid, 0 without tiling
    int64_t columns, rows;
};

// A text's drawing made ready for a canvas of one size: its copies, where
// their pixels lie (when tiled or quarter-turned) and, for quarter turns, the
// region of the canvas turned back under it. Drawing it onto any part of the
// canvas touches nothing of the text, which must outlive the plan.
struct planned_text {
    const vantle_text *text = nullptr;
    text_geometry g{};
    copies c{};
    rect64 ink = no_rect;
    rect64 region = no_rect;
};

} // namespace vantle_internal

// A text and how it is set. The characters and the style are the caller's;
// the layout, the glyph bitmaps and the planes are made on first use under
// `lock` and only read after that, so any number of threads draw one text.
// The last plan made is kept too, for the canvas size it was made for: the
// frames of an animation, drawn one after another, share it.
struct vantle_text {
    vantle_internal::text_style style;
    c_ptr<vantle_internal::text_char> chars;
    int32_t char_count = 0;
    std::unique_ptr<vantle_internal::glyph_bitmap[]> glyphs;
    int32_t glyph_count = 0;
    mutable std::mutex lock;
    mutable bool laid_out = false;
    mutable bool fits = true;
    mutable vantle_internal::text_layout layout;
    mutable vantle_internal::text_planes planes;
    mutable vantle_internal::planned_text plan; // none while plan.text is null
    mutable int32_t plan_width = 0, plan_height = 0;
};

namespace vantle_internal {

// The writers take sizes as int, so a canvas must stay below 2 GiB.
constexpr int64_t max_canvas_bytes = INT64_C(1) << 31;

// Sizes are positive; their product fits 64 bits, times 4 it might not.
inline bool canvas_too_large(int32_t width, int32_t height) { return static_cast<int64_t>(width) * height >= max_canvas_bytes / 4; }

// ---------------------------------------------------------------------------
// Library state (vantle.cpp)

// The calling thread's failure text, and the system's error code when the
// system refused what failed (0 otherwise): set after set_err, which clears it.
extern thread_local char s_err[512];
extern thread_local int s_errno;
// The embedded font, parsed once; s_font_ready says whether the caller has
// asked for it since the last vantle_cleanup.
extern stbtt_fontinfo s_font;
extern std::atomic<int32_t> s_font_ready;

__attribute__((format(printf, 1, 2))) char *set_err(const char *format, ...);
void clear_err();
int ensure_font_ready();

// ---------------------------------------------------------------------------
// Image files (image_files.cpp)

int str_ends_with_nocase(const char *text, const char *suffix);
image_format format_from_path(const char *path, image_format fallback, format_set formats = FILE_OPERATION_FORMATS);
image_format detect_format(const uint8_t *b, size_t n, const char *path);
// A file's bytes as read whole.
struct file_bytes {
    c_ptr<uint8_t> data;
    size_t size = 0;
};

// Loads the image at path: from the bytes already read, when `read` holds
// them, which it takes.
int load_image(const char *path, rgba_image *out, image_format *format, image_metadata *meta = nullptr,
               file_bytes *read = nullptr, format_set formats = FILE_OPERATION_FORMATS);
int load_image_memory(const uint8_t *data, size_t size, rgba_image *out, image_format *format, image_metadata *meta,
                      format_set formats = FILE_OPERATION_FORMATS);
// As load_image, but a JPEG or PNG that stream_held can take is only opened:
// *out gets its size and no pixels, and `held` its bytes, for decode_held or
// stream_held later.
int open_image(const char *path, rgba_image *out, image_format *format, image_metadata *meta, file_bytes *held,
               format_set formats);
// The pixels of an opened file, with load_image's failure texts.
int decode_held(const char *path, const file_bytes &held, rgba_image *out);
int save_image(const char *path, int32_t width, int32_t height, const uint8_t *pixels, image_format format,
               const owned_bytes *metadata = nullptr, const encode_settings &settings = {});
int encode_image_memory(int32_t width, int32_t height, const uint8_t *pixels, image_format format, void **data,
                        size_t *size, const owned_bytes *metadata = nullptr, const encode_settings &settings = {});
// Writes a file made whole in memory as save_image writes an image: put in
// place complete or not at all.
int save_file_bytes(const char *path, const owned_bytes &file);
// The whole file, refused at 2 GiB or more.
int read_file(const char *path, c_ptr<uint8_t> *data, size_t *size);

// ---------------------------------------------------------------------------
// Animations (animation.cpp)

// An animation being read: its file's bytes, named for failure texts, what
// it is, and the GIF or WebP decoder's state over them.
struct animation_reader {
    c_ptr<char> name;
    c_ptr<uint8_t> file;
    size_t size = 0;
    bool webp = false;
    int32_t width = 0, height = 0;
    uint32_t frame_count = 0;
    int32_t loop_count = -1; // 0: forever; -1: the file says nothing
    webp_facts facts;        // a WebP's: pointers into file
    gif_decoder gif;
    webp_frames frames;
};

int open_animation(const char *name, c_ptr<uint8_t> file, size_t size, animation_reader *out);
// The next composed frame as a canvas of its own, its delay and, for a GIF,
// the colour table it was drawn with (RGB triples); *ended, and nothing
// else, after the last.
int next_animation_frame(animation_reader *r, rgba_image *out, int32_t *delay_ms, owned_bytes *palette, bool *ended);

// A file made as it is written: grown in memory, put in place at the end.
struct made_bytes {
    c_ptr<uint8_t> data;
    size_t used = 0, capacity = 0;
    const char *failed = nullptr; // why it could not grow
};

// An animation being written: GIF by the library's encoder, WebP by
// libwebp's, into `out`, then to `path` (null: handed to the caller). After
// a failure it takes nothing more.
struct animation_writer {
    c_ptr<char> path;
    bool webp = false;
    int32_t width = 0, height = 0;
    uint32_t frame_count = 0;
    bool failed = false, finished = false;
    made_bytes out;
    gif_encoder gif;
    webp_animation_out anim;
    owned_bytes chunks; // a WebP's ICCP and EXIF
};

// How an animation is written: its format, size and loop count (-1: none),
// a WebP's settings, and the metadata `like` gives it (null: none) as keep
// (VANTLE_KEEP_*) says.
struct animation_plan {
    bool webp = false;
    int32_t width = 0, height = 0, loop_count = -1;
    encode_settings settings;
    const animation_reader *like = nullptr;
    int keep = 0;
};

// The most frames an animation written may have, as one read.
constexpr uint32_t max_animation_frames = 65535;

int start_animation(const char *path, const animation_plan &plan, animation_writer *out);
// Encodes the next frame (the writer's size), with the GIF colour table it
// was read with as the quantiser's hint (null or empty: none).
int add_animation_frame(animation_writer *w, const rgba_image &frame, const owned_bytes *palette, int32_t delay_ms);
// Ends the file: puts it at the path, or hands the block to *data.
int finish_animation(animation_writer *w, void **data, size_t *size);

// What a streamed job does to the image between decoder and writer: made
// ready for the image's size before a byte is written, then painting each
// band of rows [first, first + count), `width` pixels each, in turn. Either
// answers 0 to leave the job to the whole-image path.
struct band_painter {
    int (*prepare)(void *context, int32_t width, int32_t height);
    int (*paint)(void *context, uint8_t *pixels, int32_t width, int32_t first, int32_t count);
    void *context;
};

// Decodes the input, paints and writes the output a band of rows at a time,
// with the bytes that loading, painting the whole canvas and saving would
// give. Answers 1 when written; 0 when the write failed (with the failure
// text save_image would give); -1, with nothing written, for a job that does
// not stream or was given up half-way: the whole-image path does it then,
// from the bytes of the input, which `read` holds once they are read.
int stream_image(const char *input_path, const char *output_path, const band_painter &painter, file_bytes *read);
// As stream_image, for a JPEG or PNG file's bytes held by the caller (who
// keeps them until the call returns), written as JPEG with the settings and
// metadata segments given.
int stream_held(const uint8_t *data, size_t size, const char *output_path, const band_painter &painter,
                const encode_settings &settings, const owned_bytes *metadata);
// As stream_image, for a new canvas whose every row the painter makes,
// written in the format the output's name says, else as PNG.
int stream_canvas(const char *output_path, int32_t width, int32_t height, const band_painter &painter);

// ---------------------------------------------------------------------------
// Text layout (layout.cpp)

// The pen along a run of characters of one line: after each character's
// advance, then (when another follows on the line) its kerning with that one
// and the letter spacing. Layout and drawing step it alike.
struct pen_walk {
    const text_char *chars;
    float scale;
    float letter_spacing;
    float pen = 0.0f;
    int32_t last = -1; // the run's last character, -1 while it is empty

    // To where character i starts.
    void reach()
    {
        if (last < 0)
            return;
        pen = static_cast<float>(chars[last].kern) * scale + pen;
        if (letter_spacing != 0.0f)
            pen = pen + letter_spacing;
    }
    // Past character i.
    void pass(int32_t i)
    {
        pen = static_cast<float>(chars[i].advance) * scale + pen;
        last = i;
    }
    void step(int32_t i) { reach(), pass(i); }
};

int32_t effective_pixel_height(int32_t pixel_height);
float scale_for(int32_t pixel_height);
int codepoint(char byte);
size_t invalid_utf8_offset(const char *text);
int next_codepoint(const char **text, text_encoding encoding);
int decode_text(const char *text, text_encoding encoding, int32_t pixel_height, vantle_text *out);
// A text set as `from` is, to be laid out and drawn on its own.
int copy_text(const vantle_text &from, vantle_text *to);
int lay_out(const vantle_text &t, int32_t pixel_height, text_layout *out);
int64_t padding_of(const text_style &s);
int fitted_pixel_height(const vantle_text &t, int32_t *chosen, bool *fits);

// ---------------------------------------------------------------------------
// Drawing (drawing.cpp)

// A colour as drawn: components clamped to bytes, opacity to 0..1.
struct paint {
    int red, green, blue;
    float opacity;
};

// A placement split into its gravity's column and row and the lines'
// alignment (each 0 start, 1 middle, 2 end).
struct placement_parts {
    int column;
    int row;
    int align;
};

// A part of a canvas held in memory: the pixels of `part` (within the
// canvas) from its top-left one, rows `stride` bytes apart.
// Drawing onto a part changes its pixels as drawing onto the whole canvas
// would, and no others.
struct canvas_part {
    rect64 part = no_rect;
    uint8_t *pixels = nullptr;
    size_t stride = 0;

    uint8_t *at(int64_t col, int64_t row) const
    {
        return pixels + static_cast<size_t>(row - part.top) * stride + static_cast<size_t>(col - part.left) * 4;
    }
};

int clamp_component(int c);
canvas_part whole_canvas(rgba_image *img);
void fill_part(const canvas_part &c, int64_t x, int64_t y, int64_t width, int64_t height, int red, int green, int blue);
void fill_rect(rgba_image *img, int64_t x, int64_t y, int64_t width, int64_t height, int red, int green, int blue);
void blend_pixel(uint8_t *px, uint8_t v, float opacity, int red, int green, int blue);
bool split_placement(int placement, placement_parts *out);
int refuse_placement(int placement);
int64_t place_along(int32_t outer, int64_t inner, int64_t offset, int side);
int rasterise_reaching(const vantle_text &t, int64_t x, int64_t y, int align, int32_t width, int32_t height);
void draw_glyphs(rgba_image *img, const vantle_text &t, int64_t x, int64_t y, int align, const paint &p);
int ensure_laid_out(const vantle_text &t);
int plan_text(const vantle_text &t, int32_t width, int32_t height, planned_text *out);
int draw_planned(const canvas_part &c, const planned_text &p);
int draw_text_object(rgba_image *img, const vantle_text &t);
int measure_text_object(const vantle_text &t, vantle_text_metrics *m);
int draw_text(rgba_image *img, const char *text, text_encoding encoding, int64_t x, int64_t y, int32_t pixel_height,
              float opacity, int red, int green, int blue, int placement);
// The text draw_text draws, set and decoded.
int plain_text(const char *text, text_encoding encoding, int64_t x, int64_t y, int32_t pixel_height, float opacity,
               int red, int green, int blue, int placement, vantle_text *out);
int new_canvas(int32_t width, int32_t height, int red, int green, int blue, rgba_image *out);

// ---------------------------------------------------------------------------
// File operations (vantle.cpp)

// Draws the texts, in order, onto the input file's image into the output
// file a band of rows at a time, where the files allow it: as stream_image
// answers.
int draw_streamed(const char *input_path, const char *output_path, const vantle_text *const *texts, int count,
                  file_bytes *read);
// As draw_streamed, onto a new canvas of one colour, as stream_canvas answers.
int draw_streamed_canvas(const char *output_path, int32_t width, int32_t height, const rgb &background,
                         const vantle_text *const *texts, int count);

} // namespace vantle_internal
