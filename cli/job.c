/* One job: a decode (or a new canvas), its texts, and an encode. */
#include "vantle.h"
#include "cli.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int read_stdin(unsigned char **data, size_t *size)
{
    size_t cap = 1 << 16, n = 0;
    unsigned char *buf = malloc(cap);
    for (;;) {
        if (!buf)
            return 0;
        const size_t got = fread(buf + n, 1, cap - n, stdin);
        n += got;
        if (got == 0)
            break;
        if (n == cap) {
            if (cap >= ((size_t)1 << 31)) {
                free(buf);
                errno = EFBIG;
                return 0;
            }
            unsigned char *grown = realloc(buf, cap * 2);
            if (!grown)
                free(buf);
            buf = grown;
            cap *= 2;
        }
    }
    if (ferror(stdin)) {
        free(buf);
        return 0;
    }
    *data = buf;
    *size = n;
    return 1;
}

/* Appends code point cp to s as UTF-8. */
static size_t put_utf8(char *s, uint32_t cp)
{
    if (cp < 0x80)
        return s[0] = (char)cp, 1;
    if (cp < 0x800)
        return s[0] = (char)(0xC0 | cp >> 6), s[1] = (char)(0x80 | (cp & 0x3F)), 2;
    if (cp < 0x10000)
        return s[0] = (char)(0xE0 | cp >> 12), s[1] = (char)(0x80 | (cp >> 6 & 0x3F)), s[2] = (char)(0x80 | (cp & 0x3F)), 3;
    s[0] = (char)(0xF0 | cp >> 18), s[1] = (char)(0x80 | (cp >> 12 & 0x3F));
    s[2] = (char)(0x80 | (cp >> 6 & 0x3F)), s[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
}

/* The code point of the UTF-8 character at *text (which the library has
 * checked) when the font lacks it, else 0; moves past the character. The
 * library is asked about the character alone: asked about the rest of the
 * text each time, it would read all of it again for every missing one. */
static uint32_t next_missing(const char **text)
{
    const unsigned char lead = (unsigned char)**text;
    const size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    char one[5] = "";
    for (size_t k = 0; k < n && **text; ++k)
        one[k] = *(*text)++;
    size_t offset = 0;
    uint32_t cp = 0;
    return vantle_find_missing_glyph(one, 0, &offset, &cp) ? cp : 0;
}

/* Adds a line to the job's warnings unless it is there already; a line that
 * no longer fits is left out (a job's first warnings are its telling ones). */
__attribute__((format(printf, 2, 3))) static void warn(struct warnings *w, const char *format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    const size_t n = strlen(line);
    for (const char *p = w->text; p < w->text + w->used; p += strlen(p) + 1)
        if (strcmp(p, line) == 0)
            return;
    if (w->used + n + 1 > sizeof w->text)
        return;
    memcpy(w->text + w->used, line, n + 1);
    w->used += n + 1;
}

/* One warning for a text that has characters the font lacks, naming them
 * once each. */
static void warn_missing_glyphs(const char *text, struct warnings *w)
{
    enum { shown_at_most = 32 };
    uint32_t seen[shown_at_most];
    size_t distinct = 0;
    char list[shown_at_most * 5 + 8] = "";
    size_t used = 0;
    while (*text) {
        const uint32_t cp = next_missing(&text);
        if (cp == 0)
            continue;
        int known = 0;
        for (size_t k = 0; k < distinct && k < shown_at_most; ++k)
            known |= seen[k] == cp;
        if (!known) {
            if (distinct < shown_at_most) {
                seen[distinct] = cp;
                list[used++] = ' ';
                used += put_utf8(list + used, cp);
            }
            ++distinct;
        }
    }
    list[used] = '\0';
    if (distinct)
        warn(w, "%zu character%s no glyph and %s drawn as blank%s:%s%s", distinct, distinct == 1 ? " has" : "s have",
             distinct == 1 ? "is" : "are", distinct == 1 ? "" : "s", list, distinct > shown_at_most ? " ..." : "");
}

/* A length in pixels of a side of `side` pixels, rounded to nearest. */
static int pixels_of(struct length l, int side)
{
    if (!l.relative)
        return l.pixels;
    const double v = (double)side * l.percent / 100.0;
    return v >= 0 ? (v + 0.5 < INT_MAX ? (int)(v + 0.5) : INT_MAX) : (v - 0.5 > INT_MIN ? (int)(v - 0.5) : INT_MIN);
}

/* The text object for a text's options on a width x height image (0 x 0 when
 * there is none, and then no length may be a percentage). NULL with the
 * library's reason when it refuses something. */
static vantle_text *make_text(const struct text_options *t, int width, int height)
{
    int size = pixels_of(t->size, width < height ? width : height);
    if (size < 1)
        size = 1;
    vantle_text *text = vantle_text_new(t->text, size);
    int fit_w = pixels_of(t->fit_width, width), fit_h = pixels_of(t->fit_height, height);
    if (t->fit_width.pixels || t->fit_width.relative) {
        fit_w = fit_w < 1 ? 1 : fit_w;
        fit_h = fit_h < 1 ? 1 : fit_h;
    }
    const int min = t->min_size < size ? t->min_size : size;
    const int ok = text && vantle_text_set_color(text, t->color.r, t->color.g, t->color.b, t->opacity) &&
                   vantle_text_set_placement(text, t->gravity | t->align, pixels_of(t->x, width), pixels_of(t->y, height)) &&
                   vantle_text_set_wrap(text, pixels_of(t->wrap, width)) && vantle_text_set_fit(text, fit_w, fit_h, min) &&
                   vantle_text_set_spacing(text, t->line_spacing, t->letter_spacing) &&
                   vantle_text_set_outline(text, t->outline, t->outline_color.r, t->outline_color.g, t->outline_color.b) &&
                   (!t->shadowed || vantle_text_set_shadow(text, t->shadow_dx, t->shadow_dy, t->shadow_blur, t->shadow_color.r,
                                                          t->shadow_color.g, t->shadow_color.b, t->shadow_opacity)) &&
                   (!t->boxed || vantle_text_set_box(text, t->box.r, t->box.g, t->box.b, t->box_opacity,
                                                     t->padding)) &&
                   vantle_text_set_angle(text, t->angle) && (!t->tiled || vantle_text_set_tile(text, t->gap_x, t->gap_y));
    if (!ok) {
        vantle_text_free(text);
        return NULL;
    }
    return text;
}

/* Where the placement puts a box of `inner` pixels along a side of `outer`,
 * as the library places it: `offset` inwards from the edge `side` names (0
 * start, 1 middle, 2 end). */
static int64_t placed_start(int64_t outer, int64_t inner, int64_t offset, int side)
{
    return side == 0 ? offset : side == 1 ? (outer - inner) / 2 + offset : outer - inner - offset;
}

/* A warning for a text whose ink lies wholly or partly off the image (a tiled
 * text covers the image by design). */
static void warn_outside(const vantle_image *image, const vantle_text *text, const struct text_options *t,
                         struct warnings *w)
{
    vantle_text_metrics m;
    if (t->tiled || !vantle_text_measure(text, &m) || m.ink_right <= m.ink_left)
        return;
    const int64_t iw = vantle_image_width(image), ih = vantle_image_height(image);
    const int64_t left = placed_start(iw, m.width, pixels_of(t->x, (int)iw), t->gravity % 3) + m.ink_left;
    const int64_t top = placed_start(ih, m.height, pixels_of(t->y, (int)ih), t->gravity / 3) + m.ink_top;
    const int64_t right = left + (m.ink_right - m.ink_left), bottom = top + (m.ink_bottom - m.ink_top);
    const int wholly = left >= iw || top >= ih || right <= 0 || bottom <= 0;
    if (!wholly && left >= 0 && top >= 0 && right <= iw && bottom <= ih)
        return;
    warn(w, "text \"%.40s\" lies %s outside the %lldx%lld image", t->text, wholly ? "entirely" : "partly", (long long)iw,
         (long long)ih);
}

/* A text of the job made for an image, and the text it says with --fields
 * filled in (NULL: the options' own). */
struct made_text {
    vantle_text *text;
    char *filled;
};

/* Makes each text of the job for a width x height image (an animation's
 * screen, which every frame shares), with --fields from `fields`. Answers 0
 * with the library's reason. */
static int make_texts(const struct job *j, int width, int height, const char *fields, size_t fields_size,
                      struct made_text *made, struct warnings *w)
{
    for (int i = 0; i < j->text_count; ++i) {
        struct text_options filled = j->texts[i];
        if (fields) {
            char missing[256];
            if (!(made[i].filled = fill_fields(filled.text, fields, fields_size, missing, sizeof missing)))
                out_of_memory();
            if (*missing)
                warn(w, "text \"%.40s\" names what the file does not say, drawn empty: %s", filled.text, missing);
            filled.text = made[i].filled;
        }
        if (!(made[i].text = make_text(&filled, width, height)))
            return 0;
    }
    return 1;
}

/* Draws the texts in turn; after the first drawing of each, what it warns
 * of: characters the font lacks, ink off the image. */
static int draw_texts(vantle_image *image, const struct job *j, const struct made_text *made, int first,
                      struct warnings *w)
{
    for (int i = 0; i < j->text_count; ++i) {
        if (!vantle_image_draw(image, made[i].text))
            return 0;
        if (first) {
            warn_missing_glyphs(made[i].filled ? made[i].filled : j->texts[i].text, w);
            warn_outside(image, made[i].text, &j->texts[i], w);
        }
    }
    return 1;
}

static void free_texts(struct made_text *made, int count)
{
    for (int i = 0; made && i < count; ++i) {
        vantle_text_free(made[i].text);
        free(made[i].filled);
    }
    free(made);
}

/* The texts of the job for this image, made with its fields when --fields
 * asks; 0 with the library's reason, *made still to be freed either way. */
static int prepare_texts(const struct job *j, const vantle_image *image, const char *path, struct made_text **made,
                         struct warnings *w)
{
    if (!(*made = calloc((size_t)j->text_count + 1, sizeof **made)))
        out_of_memory();
    void *fields = NULL;
    size_t fields_size = 0;
    const int ok = (!j->fields || vantle_image_fields(image, path, &fields, &fields_size)) &&
                   make_texts(j, vantle_image_width(image), vantle_image_height(image), fields, fields_size, *made, w);
    vantle_free(fields);
    return ok;
}

/* `vantle measure`: the metrics of a text as its options set it, one
 * name=value line each, or one JSON object. */
int measure_text(const struct text_options *t, int json)
{
    const struct length *lengths[] = {&t->size, &t->wrap, &t->fit_width, &t->fit_height};
    for (size_t i = 0; i < sizeof lengths / sizeof lengths[0]; ++i)
        if (lengths[i]->relative)
            return usage_error("measure has no image: give sizes in pixels, not percentages"), 2;
    vantle_text *text = make_text(t, 0, 0);
    vantle_text_metrics m;
    if (!text || !vantle_text_measure(text, &m)) {
        say("%s", vantle_last_error());
        vantle_text_free(text);
        return 1;
    }
    vantle_text_free(text);
    const struct {
        const char *name;
        int value;
        int boolean; /* true or false in JSON */
    } fields[] = {{"pixel_height", m.pixel_height, 0}, {"fits", m.fits, 1},           {"lines", m.lines, 0},
                  {"width", m.width, 0},               {"height", m.height, 0},       {"ink_left", m.ink_left, 0},
                  {"ink_top", m.ink_top, 0},           {"ink_right", m.ink_right, 0}, {"ink_bottom", m.ink_bottom, 0}};
    const size_t n = sizeof fields / sizeof fields[0];
    for (size_t i = 0; i < n; ++i)
        if (json && fields[i].boolean)
            printf("%s\"%s\": %s%s", i == 0 ? "{" : "", fields[i].name, fields[i].value ? "true" : "false",
                   i + 1 < n ? ", " : "}\n");
        else if (json)
            printf("%s\"%s\": %d%s", i == 0 ? "{" : "", fields[i].name, fields[i].value, i + 1 < n ? ", " : "}\n");
        else
            printf("%s=%d\n", fields[i].name, fields[i].value);
    return fflush(stdout) == 0 ? 0 : 1;
}

/* A photo is drawn on upright and written back with its colour profile but
 * not its EXIF block (which may say where it was taken), unless the job says
 * otherwise; the library flattens what a JPEG cannot hold onto white, and
 * --background flattens onto its colour in any format. */
static int prepare_photo(vantle_image *image, const struct job *j)
{
    return j->photo.keep_orientation || vantle_image_orient(image);
}

static int finish_photo(vantle_image *image, const struct job *j)
{
    return !j->photo.flatten || vantle_image_flatten(image, j->background.r, j->background.g, j->background.b);
}

static int metadata_kept(const struct photo_rules *rules)
{
    return (rules->strip ? 0 : VANTLE_KEEP_ICC) | (rules->keep_exif ? VANTLE_KEEP_EXIF : 0);
}

const char *job_name(const struct job *j) { return j->source != SOURCE_NEW ? j->input : j->output; }

/* --format, else the output's extension, as the library names formats; NULL
 * for a name it writes nothing as. */
const char *output_format(const struct job *j)
{
    if (j->format)
        return j->format;
    const char *format = vantle_format_of_path(j->output);
    return format ? format : vantle_animation_format_of_path(j->output);
}

/* The job's failure: the library's text, and the system's reason when it
 * has one. Answers 0. */
static int failed(char *why, size_t why_size)
{
    const char *reason = vantle_last_errno() ? strerror(vantle_last_errno()) : NULL;
    snprintf(why, why_size, "%s%s%s", vantle_last_error(), reason ? ": " : "", reason ? reason : "");
    return 0;
}

static int write_stdout(const void *data, size_t size, char *why, size_t why_size)
{
    if (fwrite(data, 1, size, stdout) == size && fflush(stdout) == 0)
        return 1;
    snprintf(why, why_size, "cannot write standard output: %s", strerror(errno));
    return 0;
}

/* Ends an animation: to its file, or to standard output for "-". */
static int finish_animation(vantle_animation_writer *out, const struct job *j, char *why, size_t why_size)
{
    if (strcmp(j->output, "-") != 0)
        return vantle_animation_writer_finish(out, NULL, NULL) || failed(why, why_size);
    void *data = NULL;
    size_t size = 0;
    if (!vantle_animation_writer_finish(out, &data, &size))
        return failed(why, why_size);
    const int ok = write_stdout(data, size, why, why_size);
    vantle_free(data);
    return ok;
}

static vantle_animation_writer *new_writer(const struct job *j, const char *format, int width, int height,
                                           int loop_count, const vantle_animation *like)
{
    return vantle_animation_writer_new(strcmp(j->output, "-") == 0 ? NULL : j->output, format, width, height,
                                       loop_count, like, j->quality, j->lossless, metadata_kept(&j->photo));
}

/* An animation captioned frame by frame: the texts made once for its screen,
 * each frame drawn, written and let go before the next is composed. */
static int caption_frames(const struct job *j, vantle_animation *animation, const char *format, char *why,
                          size_t why_size, struct warnings *w)
{
    vantle_animation_info info;
    if (!vantle_animation_get_info(animation, &info))
        return failed(why, why_size);
    vantle_animation_writer *out = new_writer(j, format, info.width, info.height, info.loop_count, animation);
    struct made_text *made = NULL;
    int ok = out != NULL, delay = 0;
    for (int k = 0; ok; ++k) {
        vantle_image *frame = vantle_animation_next(animation, &delay);
        if (!frame) {
            ok = *vantle_last_error() == '\0';
            break;
        }
        ok = (k > 0 || prepare_texts(j, frame, strcmp(j->input, "-") != 0 ? j->input : NULL, &made, w)) &&
             draw_texts(frame, j, made, k == 0, w) && finish_photo(frame, j) &&
             vantle_animation_writer_add(out, frame, delay);
        vantle_image_free(frame);
    }
    ok = ok ? finish_animation(out, j, why, why_size) : failed(why, why_size);
    vantle_animation_writer_free(out);
    free_texts(made, j->text_count);
    return ok;
}

/* The frames the job reads of its input: 1 with --first-frame or for an
 * image, else as the library counts them (a file that does not open as an
 * animation is read as an image, which says what is wrong with it). From
 * standard input the animation is opened from its bytes, and kept. */
static int frames_to_read(const struct job *j, const unsigned char *data, size_t size, vantle_animation **animation)
{
    if (j->source != SOURCE_FILE || j->first_frame)
        return 1;
    if (!data) {
        const int frames = vantle_file_frame_count(j->input);
        return frames > 1 ? frames : 1;
    }
    vantle_animation_info info;
    if (!(*animation = vantle_animation_open_memory(data, size)) || !vantle_animation_get_info(*animation, &info))
        return 1;
    return info.frame_count > 1 ? info.frame_count : 1;
}

/* An image written as the job asks: a GIF as an animation of this one
 * frame, every other format as the command writes photos. */
static int write_image(const vantle_image *image, const struct job *j, const char *format, char *why, size_t why_size)
{
    if (vantle_writes_animation(1, format)) {
        vantle_animation_writer *out = new_writer(j, format, vantle_image_width(image), vantle_image_height(image), -1,
                                                  NULL);
        const int ok = out && vantle_animation_writer_add(out, image, 0) ? finish_animation(out, j, why, why_size)
                                                                          : failed(why, why_size);
        vantle_animation_writer_free(out);
        return ok;
    }
    if (strcmp(j->output, "-") != 0)
        return vantle_image_write(image, j->output, j->format, j->quality, j->subsampling, j->exact ? 0 : -1,
                                  j->lossless, metadata_kept(&j->photo), 255, 255, 255) || failed(why, why_size);
    void *data = NULL;
    size_t size = 0;
    if (!vantle_image_write_memory(image, j->format, j->quality, j->subsampling, j->exact ? 0 : -1, j->lossless,
                                   metadata_kept(&j->photo), 255, 255, 255, &data, &size))
        return failed(why, why_size);
    const int ok = write_stdout(data, size, why, why_size);
    vantle_free(data);
    return ok;
}

/* One image drawn on: a new canvas, a still file, or an animation's first
 * frame as the image functions read it. */
static int caption_image(const struct job *j, const unsigned char *data, size_t size, const char *format, char *why,
                         size_t why_size, struct warnings *w)
{
    vantle_image *image = j->source == SOURCE_NEW ? vantle_image_new(j->width, j->height, j->background.r,
                                                                     j->background.g, j->background.b)
                          : data ? vantle_image_load_memory(data, size)
                                 : vantle_image_open(j->input);
    const char *path = j->source == SOURCE_FILE && strcmp(j->input, "-") != 0 ? j->input : NULL;
    struct made_text *made = NULL;
    int ok = image != NULL && (j->source == SOURCE_NEW || prepare_photo(image, j)) &&
             prepare_texts(j, image, path, &made, w) && draw_texts(image, j, made, 1, w) && finish_photo(image, j);
    ok = ok ? write_image(image, j, format, why, why_size) : failed(why, why_size);
    free_texts(made, j->text_count);
    vantle_image_free(image);
    return ok;
}

/* Runs one job; on failure leaves the reason in `why`. An animation to a GIF
 * or WebP is captioned on every frame; to another format it gives its first
 * frame, with a warning unless --first-frame asks for just that. */
int run_job(const struct job *j, char *why, size_t why_size, struct warnings *w)
{
    if (j->source == SOURCE_BAD)
        return snprintf(why, why_size, "%s", j->output), 0;
    unsigned char *data = NULL;
    size_t size = 0;
    if (j->source == SOURCE_FILE && strcmp(j->input, "-") == 0 && !read_stdin(&data, &size)) {
        snprintf(why, why_size, "cannot read standard input: %s", strerror(errno));
        return 0;
    }
    const char *format = output_format(j);
    vantle_animation *animation = NULL;
    const int frames = frames_to_read(j, data, size, &animation);
    /* A GIF or WebP of one frame to a GIF goes frame by frame too, so that a
     * fault after its first frame fails the job rather than being dropped. */
    const int animated = !j->first_frame && j->source == SOURCE_FILE && vantle_writes_animation(frames, format);
    if (animated && !animation && !data)
        animation = vantle_animation_open(j->input);
    int ok;
    if (animated && (animation || frames > 1)) {
        ok = animation ? caption_frames(j, animation, format, why, why_size, w) : failed(why, why_size);
    } else {
        if (frames > 1)
            warn(w, "an animation gives its first frame to a %s file: name the output .gif or .webp to caption "
                    "every frame, or give --first-frame", format);
        ok = caption_image(j, data, size, format, why, why_size, w);
    }
    vantle_animation_free(animation);
    free(data);
    if (ok && verbose)
        say("wrote %s", strcmp(j->output, "-") == 0 ? "standard output" : j->output);
    return ok;
}
