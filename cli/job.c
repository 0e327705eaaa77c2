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

/* Draws one text with everything its options ask for; with --fields, its
 * fields filled in from `fields` first. */
static int draw_one(vantle_image *image, const struct text_options *given, const char *fields, size_t fields_size,
                    struct warnings *w)
{
    struct text_options filled = *given;
    const struct text_options *t = given;
    char *own_text = NULL, missing[256];
    if (fields) {
        if (!(own_text = fill_fields(given->text, fields, fields_size, missing, sizeof missing)))
            out_of_memory();
        if (*missing)
            warn(w, "text \"%.40s\" names what the file does not say, drawn empty: %s", given->text, missing);
        filled.text = own_text;
        t = &filled;
    }
    vantle_text *text = make_text(t, vantle_image_width(image), vantle_image_height(image));
    if (!text || !vantle_image_draw(image, text)) {
        vantle_text_free(text);
        return 0;
    }
    warn_missing_glyphs(t->text, w);
    warn_outside(image, text, t, w);
    vantle_text_free(text);
    free(own_text);
    return 1;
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

/* Runs one job; on failure leaves the reason in `why`. */
int run_job(const struct job *j, char *why, size_t why_size, struct warnings *w)
{
    if (j->source == SOURCE_BAD)
        return snprintf(why, why_size, "%s", j->output), 0;
    vantle_image *image = NULL;
    if (j->source == SOURCE_NEW) {
        image = vantle_image_new(j->width, j->height, j->background.r, j->background.g, j->background.b);
    } else if (strcmp(j->input, "-") == 0) {
        unsigned char *data = NULL;
        size_t size = 0;
        if (!read_stdin(&data, &size)) {
            snprintf(why, why_size, "cannot read standard input: %s", strerror(errno));
            return 0;
        }
        image = vantle_image_load_memory(data, size);
        free(data);
    } else {
        image = vantle_image_load(j->input);
        if (!image) {
            const char *reason = vantle_last_errno() ? strerror(vantle_last_errno()) : NULL;
            snprintf(why, why_size, "%s%s%s", vantle_last_error(), reason ? ": " : "", reason ? reason : "");
            return 0;
        }
    }
    int ok = image != NULL && (j->source == SOURCE_NEW || prepare_photo(image, j));
    void *fields = NULL;
    size_t fields_size = 0;
    ok = ok && (!j->fields || vantle_image_fields(image, j->source == SOURCE_FILE && strcmp(j->input, "-") != 0 ? j->input : NULL,
                                                  &fields, &fields_size));
    for (int i = 0; ok && i < j->text_count; ++i)
        ok = draw_one(image, &j->texts[i], fields, fields_size, w);
    vantle_free(fields);
    ok = ok && finish_photo(image, j);
    if (ok && strcmp(j->output, "-") == 0) {
        void *data = NULL;
        size_t size = 0;
        ok = vantle_image_write_memory(image, j->format, j->quality, j->subsampling, j->exact ? 0 : -1, j->lossless,
                                       metadata_kept(&j->photo), 255, 255, 255, &data, &size);
        if (ok && (fwrite(data, 1, size, stdout) != size || fflush(stdout) != 0)) {
            snprintf(why, why_size, "cannot write standard output: %s", strerror(errno));
            vantle_free(data);
            vantle_image_free(image);
            return 0;
        }
        vantle_free(data);
    } else if (ok) {
        ok = vantle_image_write(image, j->output, j->format, j->quality, j->subsampling, j->exact ? 0 : -1, j->lossless,
                                metadata_kept(&j->photo), 255, 255, 255);
    }
    const char *system_reason = !ok && vantle_last_errno() ? strerror(vantle_last_errno()) : NULL;
    if (!ok)
        snprintf(why, why_size, "%s%s%s", vantle_last_error(), system_reason ? ": " : "", system_reason ? system_reason : "");
    vantle_image_free(image);
    if (ok && verbose)
        say("wrote %s", strcmp(j->output, "-") == 0 ? "standard output" : j->output);
    return ok;
}
