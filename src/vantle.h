/* vantle: draw text onto raster images.
 *
 * Every drawing call reads an image file (or makes a new canvas), lays the
 * text out in the library's built-in font, draws it and writes PNG, JPEG or
 * BMP, chosen by the output path's extension (.png, .jpg/.jpeg, .bmp, in any
 * case); without a known extension the output takes the input's format, or
 * PNG for a new canvas.
 *
 * Calls answer 1 (or a pointer) on success and 0 (or NULL) on failure;
 * vantle_last_error() then gives the reason. Every call but vantle_last_error
 * empties it first.
 *
 * Threads: every function may be called from any number of threads at once.
 * The failure text is per thread: vantle_last_error() gives that of the
 * calling thread's last call. The font is parsed once per process and only
 * read after that. What a caller must not do is use one vantle_image from two
 * threads at once where either call changes it (fill, draw_text, free); calls
 * that only read it (width, height, text_box, save, encode) may share it.
 *
 * The four file operations take their text byte by byte (a byte of 0x80 or
 * more draws as the font's blank glyph); the image functions take UTF-8. In
 * both a line feed starts a new line. A pixel height of 0 or less means 24.
 * Colour components are clamped to 0..255 and the opacity to 0..1. x and y are
 * the top-left corner of the text (of the padded box for vantle_add_boxed), in
 * pixels of the image.
 */
#ifndef VANTLE_H
#define VANTLE_H

#include <stddef.h>
#include <stdint.h>

/* The one version of the project; the build, the pkg-config file and the
 * CMake package take theirs from these lines. */
#define VANTLE_VERSION_MAJOR 0
#define VANTLE_VERSION_MINOR 2
#define VANTLE_VERSION_PATCH 0
#define VANTLE_VERSION "0.2.0"

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version, "major.minor.patch", as it was built. */
const char *vantle_version(void);

/* The text of the last failure, or "" when the last call succeeded. The
 * buffer belongs to the library and is overwritten by the next call. */
const char *vantle_last_error(void);

/* The system's error code (an errno value such as ENOENT or ENOSPC) when the
 * last failure was the system refusing to read or write a file, else 0; per
 * thread, as the text is. */
int vantle_last_errno(void);

/* Parses the built-in font now rather than on the first drawing call. */
int vantle_init(void);

/* Empties the failure text. The parsed font stays (its parse is the same
 * every time), so this is safe while other threads draw; the next call that
 * needs the font finds it ready, exactly as a new parse would leave it. */
void vantle_cleanup(void);

/* Draws text at (x, y) with the given opacity. */
int vantle_add(const char *input_path, const char *output_path, const char *text,
               int x, int y, int pixel_height, float opacity,
               int red, int green, int blue);

/* Draws text on an opaque box that extends `padding` pixels around it. */
int vantle_add_boxed(const char *input_path, const char *output_path, const char *text,
                     int x, int y, int pixel_height,
                     int text_red, int text_green, int text_blue,
                     int box_red, int box_green, int box_blue, int padding);

/* Draws text centred on the image, each line centred on its own. */
int vantle_centered(const char *input_path, const char *output_path, const char *text,
                    int pixel_height, int red, int green, int blue);

/* Writes a new width x height image of one colour with the text centred on
 * it; text may be NULL for a plain image. */
int vantle_create(const char *output_path, const char *text, int width, int height,
                  int pixel_height, int text_red, int text_green, int text_blue,
                  int background_red, int background_green, int background_blue);

/* ------------------------------------------------------------------------
 * Images in memory: decode once, draw any number of texts, encode once.
 *
 * A vantle_image is an RGBA canvas owned by the caller, freed with
 * vantle_image_free. It remembers the format it was read from, which saving
 * falls back to when the path has no known extension (PNG for a new image).
 * A call that fails leaves the image as it was.
 *
 * The image functions read and write WebP too (lossy or lossless, with or
 * without alpha; of an animation, the first frame as shown), and a .webp
 * path names it; the four file operations above read and write the formats
 * they always have, and a .webp name is no known extension to them.
 */
typedef struct vantle_image vantle_image;

/* Reads and decodes an image file, as the file operations do, or a WebP. */
vantle_image *vantle_image_load(const char *path);

/* As vantle_image_load, but the pixels of a JPEG whose segments the
 * library's own decoder proves regular (baseline, one scan), or of a PNG it
 * proves regular (any colour type and standard depth, not interlaced), are
 * decoded only when first needed: the size, orientation, metadata and
 * fields come from the file's header. Drawing (vantle_image_draw) and flattening are
 * remembered, in order, rather than done (orienting at orientation 1
 * changes nothing); vantle_image_write to a JPEG file then decodes, draws and
 * encodes a band of rows at a time (what is transparent flattened onto the
 * background there), never holding the whole canvas, with the very bytes
 * the loaded image would give. Writing a PNG is not streamed: the compact
 * PNG writer needs every row before it writes one. Any call that needs the
 * pixels (fill, draw_text, pixels, orienting another orientation, writing
 * another format or into memory, the save and encode calls) decodes them
 * first and takes the remembered steps; a file whose data turns out bad
 * fails that call, or the write, with the text vantle_image_load would
 * have given. Every other file is loaded as vantle_image_load loads it.
 * The file is read whole once, when opened. The decoding happens once, under
 * the image's own lock, so calls that only read an image may still share it. */
vantle_image *vantle_image_open(const char *path);

/* Decodes an image held in memory (size bytes at data, less than 2 GiB). */
vantle_image *vantle_image_load_memory(const void *data, size_t size);

/* A new opaque width x height image of one colour. */
vantle_image *vantle_image_new(int width, int height, int red, int green, int blue);

int vantle_image_width(const vantle_image *image);  /* 0 for NULL */
int vantle_image_height(const vantle_image *image); /* 0 for NULL */

/* Paints an opaque rectangle, clipped to the image. */
int vantle_image_fill(vantle_image *image, int x, int y, int width, int height, int red, int green, int blue);

/* Where vantle_image_draw_text puts the text box: a gravity, optionally or-ed
 * with a line alignment. (x, y) is the box's offset inwards from the edges the
 * gravity names: for the right column the box's right edge is x pixels left of
 * the image's right edge, for the middle column the box is centred and then
 * moved x pixels right (y likewise). Without an alignment each line follows
 * the gravity's column. */
enum {
    VANTLE_TOP_LEFT = 0,
    VANTLE_TOP = 1,
    VANTLE_TOP_RIGHT = 2,
    VANTLE_LEFT = 3,
    VANTLE_CENTER = 4,
    VANTLE_RIGHT = 5,
    VANTLE_BOTTOM_LEFT = 6,
    VANTLE_BOTTOM = 7,
    VANTLE_BOTTOM_RIGHT = 8,
    VANTLE_ALIGN_LEFT = 0x10,
    VANTLE_ALIGN_CENTER = 0x20,
    VANTLE_ALIGN_RIGHT = 0x30
};

/* Draws UTF-8 text. Invalid UTF-8 is refused and nothing is drawn; a
 * character the font lacks is drawn as its blank glyph (see
 * vantle_find_missing_glyph). */
int vantle_image_draw_text(vantle_image *image, const char *utf8, int x, int y, int pixel_height,
                           float opacity, int red, int green, int blue, int placement);

/* The size of the text box that drawing uses: the widest line by the number
 * of lines times the line height. */
int vantle_measure_text(const char *utf8, int pixel_height, int *width, int *height);

/* Finds the first character at or after byte `start` of the UTF-8 text that
 * the font has no glyph for: *offset is its byte offset and *codepoint its
 * code point, or *offset is the text's length and *codepoint 0 when there is
 * none. Line feeds are not drawn and so never missing. */
int vantle_find_missing_glyph(const char *utf8, size_t start, size_t *offset, uint32_t *codepoint);

/* Writes the image to a file as the file operations do: the format follows
 * the path's extension, and an existing file is replaced only once the new
 * one is complete. */
int vantle_image_save(const vantle_image *image, const char *path);

/* As vantle_image_save, in the format named as for vantle_image_encode
 * whatever the path's extension; a NULL format is vantle_image_save. */
int vantle_image_save_as(const vantle_image *image, const char *path, const char *format);

/* Where vantle_image_draw_text would put the text box: its top-left corner
 * in image pixels (which may lie far outside the image) and its size. */
int vantle_image_text_box(const vantle_image *image, const char *utf8, int x, int y, int pixel_height,
                          int placement, int64_t *left, int64_t *top, int *width, int *height);

/* Encodes the image as "png", "jpeg" (or "jpg"), "bmp" or "webp", in any
 * case: the very bytes vantle_image_save would write, in one block that the
 * caller releases with vantle_free. */
int vantle_image_encode(const vantle_image *image, const char *format, void **data, size_t *size);

/* Smaller files when asked, as vantle_image_encode and vantle_image_save_as
 * with two choices more (format NULL in save_with: from the path, as
 * vantle_image_save chooses).
 *   quality  JPEG: 0 is the default (92), 1..100 the quality, with chroma
 *            halved both ways at 90 and below. WebP: as for
 *            vantle_image_encode_webp with lossless 0.
 *   compact  0 or 1. A JPEG gets Huffman tables made for the image: a
 *            smaller file that decodes to the very pixels of the same
 *            quality without. A PNG gets the smallest colour type and depth
 *            that holds the pixels exactly (grey, grey and alpha, RGB, RGBA
 *            or a palette) and a filter chosen per row.
 * BMP ignores both, as PNG ignores quality and WebP compact. With both 0 the
 * bytes are those
 * of vantle_image_encode and vantle_image_save_as. */
int vantle_image_encode_with(const vantle_image *image, const char *format, int quality, int compact, void **data,
                             size_t *size);
int vantle_image_save_with(const vantle_image *image, const char *path, const char *format, int quality, int compact);

/* A JPEG's chroma sampling, for the two functions below. */
enum {
    VANTLE_SUBSAMPLING_AUTO = 0,  /* the image's own */
    VANTLE_SUBSAMPLING_444 = 444, /* full resolution */
    VANTLE_SUBSAMPLING_422 = 422, /* halved across */
    VANTLE_SUBSAMPLING_420 = 420  /* halved both ways */
};

/* As vantle_image_encode_with and vantle_image_save_with, with the JPEG's
 * chroma sampling a choice of its own, and 0 asking for the image's own way:
 *   quality      JPEG only: 1..100 (the standard tables scaled by it), or 0:
 *                the quantisation tables of the JPEG file the image was read
 *                from, written again as they were; where they cannot be (a
 *                grey file's one table, entries beyond 8 bits) the standard
 *                tables at the quality estimated from them (the quality
 *                whose standard tables, scaled, lie nearest them: the very
 *                quality of a file written with them); 90 for any other
 *                image.
 *   subsampling  JPEG only: 444, 422 or 420 at any quality, or 0: the JPEG
 *                file's own (full or halved across as it was, any other
 *                halving and a grey file halved both ways), and 420 for any
 *                other image.
 *   compact      as for vantle_image_encode_with.
 * A WebP is written as by vantle_image_encode_webp with lossless 0.
 * So a photo re-saved with 0, 0, 1 comes out near its own size. Elsewhere
 * than on x86-64 a JPEG is stb's bytes at the quality (for 0 the estimated
 * one), its chroma following the quality as in vantle_image_encode_with. */
int vantle_image_encode_sampled(const vantle_image *image, const char *format, int quality, int subsampling,
                                int compact, void **data, size_t *size);
int vantle_image_save_sampled(const vantle_image *image, const char *path, const char *format, int quality,
                              int subsampling, int compact);

/* WebP, lossy or lossless. quality 1..100 writes lossy data at that
 * quality; lossless 1 (with quality 0) writes every pixel exactly, the
 * colours of transparent ones too. With both 0 an image read from a WebP goes
 * as it came: lossless stays lossless, and lossy data is written at the
 * quality it was made at (read back from its quantisers: within a few points
 * of the quality libwebp's encoder was given); every other image is lossy at
 * 90. The ICC profile and EXIF block go into the file's extended header as
 * for JPEG and PNG (see vantle_image_keep_metadata). */
int vantle_image_encode_webp(const vantle_image *image, int quality, int lossless, void **data, size_t *size);
int vantle_image_save_webp(const vantle_image *image, const char *path, int quality, int lossless);

/* Releases a block from vantle_image_encode; NULL does nothing. */
void vantle_free(void *data);

/* Releases an image; NULL does nothing. */
void vantle_image_free(vantle_image *image);

/* ------------------------------------------------------------------------
 * Photos: what a JPEG, PNG or WebP file says about itself.
 *
 * A loaded image remembers the EXIF orientation its file recorded, its ICC
 * colour profile (JPEG APP2 segments, PNG iCCP, WebP ICCP) and its EXIF block
 * (JPEG APP1, PNG eXIf, WebP EXIF), up to 16 MiB each; metadata that is
 * malformed or larger is ignored, and the pixels never depend on it. Saving
 * and encoding as JPEG, PNG or WebP write the profile back and leave the
 * EXIF block out (it can hold where a photo was taken) unless
 * vantle_image_keep_metadata says otherwise; BMP carries neither. Nothing
 * else in the file changes: an image without metadata, and every new one,
 * encodes exactly as before. The four file operations read, keep and turn
 * nothing.
 */

/* The EXIF orientation as read, 1..8; 1 when the file has none. */
int vantle_image_orientation(const vantle_image *image);

/* Turns and mirrors the pixels so that the image is upright; its orientation
 * becomes 1, in the EXIF block written back too. */
int vantle_image_orient(vantle_image *image);

/* Composites the image onto an opaque colour: every pixel becomes opaque,
 * (c * a + background * (255 - a)) / 255 rounded to nearest. */
int vantle_image_flatten(vantle_image *image, int red, int green, int blue);

/* What saving and encoding write back: the ICC profile (1, the default) and
 * the EXIF block (0, the default), each 0 or 1. */
int vantle_image_keep_metadata(vantle_image *image, int icc, int exif);

/* Writing a photo as every front door of the project writes one (the
 * command and the Python binding call these). The format is the one named
 * ("png", "jpeg"/"jpg", "bmp" or "webp", any case), else the path's
 * extension; a path whose extension names none of those, with no format, is
 * refused and nothing is written. `keep` says what of the file's own metadata
 * goes back: VANTLE_KEEP_ICC, VANTLE_KEEP_EXIF, both or 0, whatever
 * vantle_image_keep_metadata said. JPEG, which has no alpha, gets
 * transparent pixels composited onto the background colour as
 * vantle_image_flatten would; PNG, BMP and WebP keep them. How it is written:
 *   compact      below 0 (the project's default) or 1: the compact form,
 *                quality and subsampling as for vantle_image_save_sampled,
 *                so 0 for both keeps a JPEG's own tables and chroma; 0: the
 *                plain writer's bytes, quality as for vantle_image_save_with
 *                (0 is 92, chroma halved at 90 and below) and subsampling 0.
 *   lossless     0 or 1, WebP only: as for vantle_image_save_webp, which a
 *                WebP is written as whatever compact says (quality 0 and
 *                lossless 0: as a WebP input came, else lossy at 90).
 * The image itself does not change. */
enum { VANTLE_KEEP_ICC = 1, VANTLE_KEEP_EXIF = 2 };

int vantle_image_write(const vantle_image *image, const char *path, const char *format, int quality, int subsampling,
                       int compact, int lossless, int keep, int red, int green, int blue);

/* As vantle_image_write, into one block released with vantle_free. */
int vantle_image_write_memory(const vantle_image *image, const char *format, int quality, int subsampling,
                              int compact, int lossless, int keep, int red, int green, int blue, void **data,
                              size_t *size);

/* What a caption may name of a photo: name and value pairs, each a
 * NUL-terminated text, one after another in one block of *size bytes that the
 * caller releases with vantle_free. In this order, each only when the photo
 * has it: "name", "stem" and "ext" of `path` (none when path is NULL; stem is
 * the name without its extension), "width" and "height" upright, "date"
 * (EXIF DateTimeOriginal as YYYY-MM-DD) and "time" (HH:MM), "camera" (Make
 * and Model, the make left out when the model starts with it), then
 * "exif:TagName" for each tag of the EXIF block's first directory and its
 * Exif directory that has a standard name (never GPS), as text: ASCII up to
 * its NUL, numbers separated by spaces, rationals as N/D; anything but
 * printable ASCII shows as '?'. */
int vantle_image_fields(const vantle_image *image, const char *path, void **data, size_t *size);

/* The output of `input` in a run over many files, as the command names it:
 * with pattern 0, `output` is a folder and the output the input's name in it
 * (its stem and the extension of `format` when one is given, "jpg" for
 * JPEG; `format` may also be "gif"); with pattern 1, `output` is a pattern whose {dir} (the input's
 * folder, "." for none), {name}, {stem} and {ext} (the format's when given)
 * are the input's. A text released with vantle_free; NULL for an unknown
 * format or when memory runs out. */
char *vantle_output_name(const char *input, const char *output, int pattern, const char *format);

/* "png", "jpeg", "bmp" or "webp" for a path whose extension names a format
 * the library writes (.png, .jpg, .jpeg, .bmp, .webp, any case), else NULL. */
const char *vantle_format_of_path(const char *path);

/* How every front door (the command's draw and batch, the binding's
 * helpers) writes an input: as an animation, frame by frame through
 * vantle_animation_writer, or as one image through vantle_image_write, an
 * animation by its first frame.
 *
 * vantle_animation_format_of_path: "gif" or "webp" for a path whose
 * extension names a format animations are written in (.gif, .webp, any
 * case), else NULL.
 *
 * vantle_file_frame_count: the frames of the file at path, none decoded:
 * a GIF's or WebP's as vantle_animation_open counts them, and 1 for any
 * other file, of which only the first bytes are read; 0 with the reason
 * when a GIF or WebP cannot be opened as an animation.
 *
 * vantle_writes_animation: 1 when an input of frame_count frames is written
 * to `format` as an animation: to "gif" always (an image as one frame), to
 * "webp" from more than one frame; else 0, and it is written as an image. */
const char *vantle_animation_format_of_path(const char *path);
int vantle_file_frame_count(const char *path);
int vantle_writes_animation(int frame_count, const char *format);

/* The pixels: RGBA rows of 4 * width bytes each, top to bottom, no gap; valid
 * until the image is oriented or freed. NULL for NULL. */
uint8_t *vantle_image_pixels(vantle_image *image);

/* A new image holding a copy of width x height RGBA pixels whose rows start
 * `stride` bytes apart (at least 4 * width). */
vantle_image *vantle_image_from_rgba(const void *rgba, int width, int height, size_t stride);

/* ------------------------------------------------------------------------
 * Texts: a UTF-8 text and how it is set, made once and drawn on any number
 * of images.
 *
 * Setters may be called in any order and again; each refuses a value outside
 * its range (with a failure text naming the range) and leaves the text as it
 * was. The layout is made when it is first needed and kept until a setter
 * changes the text. Drawing never changes a text, so one text may be drawn on
 * many images from many threads at once; what must not happen is a setter
 * running while another thread draws or measures the same text.
 *
 * The placed rectangle is what the placement puts where gravity and offset
 * say: the layout box (the widest line by the lines' total height, as
 * vantle_measure_text gives it), or the padded box when there is a box;
 * turned, the box around that rectangle turned. Drawing goes box, shadow,
 * outline, text. With only colour and placement set it is
 * vantle_image_draw_text.
 */
typedef struct vantle_text vantle_text;

/* A text at a pixel height (0 or less: 24): white, opaque, top-left at
 * (0, 0), no wrapping, fitting, spacing, outline, shadow, box, angle or
 * tiling. Invalid UTF-8 is refused. */
vantle_text *vantle_text_new(const char *utf8, int pixel_height);

/* Releases a text; NULL does nothing. */
void vantle_text_free(vantle_text *text);

/* Colour components 0..255, opacity 0..1. */
int vantle_text_set_color(vantle_text *text, int red, int green, int blue, float opacity);

/* As vantle_image_draw_text takes them. */
int vantle_text_set_placement(vantle_text *text, int placement, int x, int y);

/* Breaks lines greedily at spaces so that none is wider than `width`
 * pixels; the spaces at a break are not drawn, a word wider than the width
 * alone is broken between characters, and line feeds still break. 0: no
 * wrapping. */
int vantle_text_set_wrap(vantle_text *text, int width);

/* Sets the text at the largest pixel height from min_pixel_height (0: 1) to
 * its own whose placed rectangle, upright, fits width x height, wrapped and
 * spaced at that height; when even the minimum does not, at the minimum.
 * 0, 0: off. */
int vantle_text_set_fit(vantle_text *text, int width, int height, int min_pixel_height);

/* Extra pixels, -4096..4096: line_spacing on every line's height (which
 * never goes below 0), letter_spacing after every character but a line's
 * last. */
int vantle_text_set_spacing(vantle_text *text, int line_spacing, int letter_spacing);

/* A band `width` pixels (0..100; 0: none) around the glyphs, antialiased with
 * round corners, in its colour at the text's opacity, under the glyphs. */
int vantle_text_set_outline(vantle_text *text, int width, int red, int green, int blue);

/* The text's coverage (outline included) moved by (dx, dy) (-4096..4096),
 * blurred by `blur` pixels (0..255; 0: sharp), drawn under the text in its
 * colour at its opacity (0: none). */
int vantle_text_set_shadow(vantle_text *text, int dx, int dy, int blur, int red, int green, int blue, float opacity);

/* A rectangle `padding` pixels (0..4096) around the layout box, blended at
 * its opacity (0: none) under the shadow and the text; at opacity 1 it is
 * vantle_add_boxed's box. */
int vantle_text_set_box(vantle_text *text, int red, int green, int blue, float opacity, int padding);

/* Turns the whole drawing anticlockwise about the placed rectangle's centre.
 * Quarter turns move pixels exactly; other angles resample the coverage. */
int vantle_text_set_angle(vantle_text *text, float degrees);

/* Repeats the drawing over the whole image on a grid of (placed width +
 * gap_x) x (placed height + gap_y), gaps 0..65536, one copy where the
 * placement puts it. Drawing refuses copies whose ink would lie more than
 * 64 deep over a pixel, or whose glyphs, blended one by one, would lie
 * more than 64 deep over the room from copy to copy (lines set far closer
 * than their height). */
int vantle_text_set_tile(vantle_text *text, int gap_x, int gap_y);

typedef struct vantle_text_metrics {
    int pixel_height;  /* the size used: the text's, or the one fitting chose */
    int fits;          /* 0 when fitting was asked and even the minimum does not fit */
    int lines;         /* after wrapping */
    int width, height; /* the placed rectangle */
    /* The pixels drawing changes, half-open, relative to the placed
     * rectangle's top-left corner: box, shadow, outline and rotation
     * included (all 0 when nothing is drawn). A glyph of over 2^20 pixels
     * counts as its whole box, at most a pixel more on a side. */
    int ink_left, ink_top, ink_right, ink_bottom;
} vantle_text_metrics;

int vantle_text_measure(const vantle_text *text, vantle_text_metrics *metrics);

/* Draws the text; a call that fails leaves the image as it was. */
int vantle_image_draw(vantle_image *image, const vantle_text *text);

/* ------------------------------------------------------------------------
 * Animations, frame by frame: a GIF or a WebP read one composed frame at a
 * time, each a new vantle_image to draw on and save as any other. Only the
 * composed screen and, for a frame that asks to be undone, the screen before
 * it are held, however many frames the file has.
 *
 * A WebP is composed by libwebp, within the limits of WebP images and at
 * most 65,535 frames. A GIF's frames are drawn onto the logical screen
 * (transparent before the first), clipped to it, by their own or the global
 * palette, with their transparency, after the one before is disposed of as
 * it asked: kept, cleared to transparent, or put back as it was. Refused
 * when opened: a screen of 2 GiB or more, or more than its file can
 * describe, and a file without a frame or with a fault before its first. A
 * fault further on fails the frame it is in, the frames before it handed
 * out: a frame without a palette, an LZW minimum code size outside 2 to 11,
 * an LZW code past the table, an unknown block, a file that ends inside a
 * frame, and frames whose work (each one's screen and rectangle) passes 2^32
 * pixels in all. A frame whose data ends before its last pixel keeps what
 * the screen had there. The frame count is found when opening, no pixel
 * decoded: the frames before the file's end or its first fault, but for a
 * fault in a frame's LZW codes, found only as the frame is decoded. A still
 * GIF or WebP is an animation of one frame.
 */
typedef struct vantle_animation vantle_animation;

vantle_animation *vantle_animation_open(const char *path);
vantle_animation *vantle_animation_open_memory(const void *data, size_t size);

typedef struct vantle_animation_info {
    int width, height; /* the logical screen */
    int frame_count;
    int loop_count;     /* as the file says: 0 forever, -1 when it says nothing */
    const char *format; /* "gif" or "webp", the library's own text */
    int lossless;       /* 1 for a WebP whose first frame is lossless, else 0 */
} vantle_animation_info;

int vantle_animation_get_info(const vantle_animation *animation, vantle_animation_info *info);

/* The next frame, composed, as a new image the caller frees, and its delay
 * in milliseconds as the file gives it (0 included). After the last frame
 * NULL with an empty failure text; on failure NULL with the reason. */
vantle_image *vantle_animation_next(vantle_animation *animation, int *delay_ms);

/* Releases an animation; NULL does nothing. */
void vantle_animation_free(vantle_animation *animation);

/* ------------------------------------------------------------------------
 * Animations written frame by frame, as GIF or animated WebP: each frame is
 * encoded as it is added, so only the frame before it is held (beside the
 * file being made and, for WebP, libwebp's encoded frames), never the whole
 * animation as pixels.
 *
 * To a path the file is written as vantle_image_save writes one: whole or
 * not at all. Until vantle_animation_writer_finish has succeeded nothing is
 * at the path (an existing file stays as it was) and no temporary file is
 * left behind, whether a call failed or the writer was freed unfinished.
 * A writer is used from one thread at a time; any number work at once.
 */
typedef struct vantle_animation_writer vantle_animation_writer;

/* A writer of width x height frames (each side 1..65535 for GIF, 1..16383
 * for WebP) to the file at `path`, or into memory when path is NULL.
 *   format      "gif" or "webp" in any case; NULL takes the path's extension
 *               (.gif or .webp, any case), and is refused with no path or
 *               another extension.
 *   loop_count  0 repeats for ever, n > 0 is written as the format's count n,
 *               -1 writes none: a GIF without a repeat block, a WebP that
 *               plays once (count 1). An animation's own is
 *               vantle_animation_info's loop_count, so it passes straight on.
 *   like        NULL, or the animation being written again, which a WebP
 *               follows where the caller leaves it to (quality 0 and
 *               lossless 0): a lossless WebP stays lossless, a lossy one
 *               keeps about its quality (as vantle_image_encode_webp reads
 *               it back). Its ICC profile and EXIF block go into a WebP as
 *               `keep` says. It need not outlive the writer. (A GIF's
 *               colour tables come with its frames: see
 *               vantle_animation_writer_add.)
 *   quality     WebP only: 1..100 writes lossy frames at that quality; 0 is
 *               like's way, else lossy at 90. A GIF ignores it.
 *   lossless    0 or 1, WebP only (refused for GIF): every pixel exactly,
 *               with quality 0.
 *   keep        VANTLE_KEEP_ICC, VANTLE_KEEP_EXIF, both or 0: what of like's
 *               metadata a WebP carries (a GIF carries none).
 * NULL with the reason on a bad argument. Nothing is written before the
 * first frame is added. */
vantle_animation_writer *vantle_animation_writer_new(const char *path, const char *format, int width, int height,
                                                     int loop_count, const vantle_animation *like, int quality,
                                                     int lossless, int keep);

/* Encodes the next frame, an image of the writer's size (drawn on or not),
 * shown for delay_ms milliseconds (0..16777215, as a WebP holds them; a GIF
 * keeps hundredths of a second, rounded to the nearest, at most 655350 ms,
 * so a delay vantle_animation_next gave comes back as it was). Pixels of
 * alpha below 128 are transparent in a GIF (and every other one opaque); a
 * WebP keeps alpha as it is. A GIF frame of at most 256 colours (255 with
 * transparency) is written exactly. One of more is quantised: a frame that
 * vantle_animation_next gave remembers its GIF colour table, and the colours
 * of that table it uses away from the colours the table lacks (a caption
 * drawn on it) keep their entries, so that those pixels keep their colours;
 * the other colours take the entries left, exactly where they fit, else
 * quantised so that their box stays within 30 dB of the frame, which only
 * where even that cannot be (all 256 colours used all over the frame) takes
 * entries of the colours that cost least. Only the rectangle that changed is
 * stored. At most 65,535 frames. On failure the writer can only be freed. A
 * WebP of one frame may be a still image, with neither delay nor loop count
 * (libwebp writes one so where it covers the canvas). */
int vantle_animation_writer_add(vantle_animation_writer *writer, const vantle_image *frame, int delay_ms);

/* Ends the animation, which needs a frame at least: to the path, the file
 * is put in place; into memory, *data and *size (both required then, else
 * ignored and may be NULL) get one block released with vantle_free. The
 * writer is then done, added to no more, and still to be freed. */
int vantle_animation_writer_finish(vantle_animation_writer *writer, void **data, size_t *size);

/* Releases a writer; one not finished leaves nothing at its path. NULL does
 * nothing. */
void vantle_animation_writer_free(vantle_animation_writer *writer);

#ifdef __cplusplus
}
#endif

#endif
