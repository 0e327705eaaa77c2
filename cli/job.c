/* One job: a decode (or a new canvas), its texts, and an encode. */
#include "vantle.h"
#include "cli.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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

/* Why a file cannot be read, in the system's words, or NULL. */
static const char *unreadable_because(const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return strerror(errno);
    struct stat st;
    const int dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    close(fd);
    return dir ? strerror(EISDIR) : NULL;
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

/* One warning line for a text that has characters the font lacks, naming
 * them once each, and one for a text wholly off the image. Answers whether
 * it warned. */
static int warn_about_text(const vantle_image *image, const struct text_options *t, int placement, const char *where)
{
    enum { shown_at_most = 32 };
    uint32_t seen[shown_at_most];
    size_t offset = 0, start = 0, length = strlen(t->text), distinct = 0;
    uint32_t cp = 0;
    char list[shown_at_most * 5 + 8] = "";
    size_t used = 0;
    while (start < length && vantle_find_missing_glyph(t->text, start, &offset, &cp) && cp != 0) {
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
        start = offset + 1;
    }
    list[used] = '\0';
    if (distinct)
        note("%swarning: %zu character%s no glyph and %s drawn as blank%s:%s%s", where, distinct,
             distinct == 1 ? " has" : "s have", distinct == 1 ? "is" : "are", distinct == 1 ? "" : "s", list,
             distinct > shown_at_most ? " ..." : "");
    int64_t left, top;
    int w, h;
    const int64_t iw = vantle_image_width(image), ih = vantle_image_height(image);
    const int outside = vantle_image_text_box(image, t->text, t->x, t->y, t->size, placement, &left, &top, &w, &h) &&
                        (left >= iw || top >= ih || left + w <= 0 || top + h <= 0);
    if (outside)
        note("%swarning: text \"%.40s\" lies entirely outside the %lldx%lld image", where, t->text, (long long)iw,
             (long long)ih);
    return distinct > 0 || outside;
}

static int clamp_to_int(int64_t v) { return v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : (int)v; }

/* Draws one text, on its box if it has one: the box is the text's box grown
 * by the padding on every side, and the text moves inwards by the padding
 * from the edges its gravity names. */
static int draw_one(vantle_image *image, const struct text_options *t, const char *where, int *warned)
{
    const int placement = t->gravity | t->align;
    struct text_options placed = *t;
    if (t->boxed) {
        const int column = t->gravity % 3, row = t->gravity / 3;
        placed.x = clamp_to_int((int64_t)t->x + (column != 1 ? t->padding : 0));
        placed.y = clamp_to_int((int64_t)t->y + (row != 1 ? t->padding : 0));
        int64_t left, top;
        int w, h;
        if (!vantle_image_text_box(image, t->text, placed.x, placed.y, t->size, placement, &left, &top, &w, &h))
            return 0;
        const int64_t iw = vantle_image_width(image), ih = vantle_image_height(image), p = t->padding;
        const int64_t x0 = left - p < 0 ? 0 : left - p, y0 = top - p < 0 ? 0 : top - p;
        const int64_t x1 = left + w + p > iw ? iw : left + w + p, y1 = top + h + p > ih ? ih : top + h + p;
        if (x1 > x0 && y1 > y0 &&
            !vantle_image_fill(image, (int)x0, (int)y0, (int)(x1 - x0), (int)(y1 - y0), t->box.r, t->box.g, t->box.b))
            return 0;
    }
    if (!vantle_image_draw_text(image, placed.text, placed.x, placed.y, t->size, t->opacity, t->color.r, t->color.g,
                                t->color.b, placement))
        return 0;
    *warned |= warn_about_text(image, &placed, placement, where);
    return 1;
}

static int has_transparency(vantle_image *image)
{
    const uint8_t *p = vantle_image_pixels(image);
    const size_t n = (size_t)vantle_image_width(image) * (size_t)vantle_image_height(image);
    for (size_t i = 0; i < n; ++i)
        if (p[i * 4 + 3] != 255)
            return 1;
    return 0;
}

/* A photo is drawn on upright and written back with its colour profile but
 * not its EXIF block (which may say where it was taken), unless the job says
 * otherwise; a JPEG, which has no transparency, gets transparent parts
 * flattened onto white rather than onto whatever colour lies under them. */
static int prepare_photo(vantle_image *image, const struct job *j)
{
    const struct photo_rules *rules = &j->photo;
    if (!rules->keep_orientation && !vantle_image_orient(image))
        return 0;
    return vantle_image_keep_metadata(image, !rules->strip, rules->keep_exif);
}

static int finish_photo(vantle_image *image, const struct job *j)
{
    const char *format = j->format ? j->format : format_of_path(j->output);
    if (j->photo.flatten)
        return vantle_image_flatten(image, j->background.r, j->background.g, j->background.b);
    if (format && strcmp(format, "jpeg") == 0 && has_transparency(image))
        return vantle_image_flatten(image, 255, 255, 255);
    return 1;
}

const char *job_name(const struct job *j) { return j->source != SOURCE_NEW ? j->input : j->output; }

/* Runs one job; on failure leaves the reason in `why`. */
int run_job(const struct job *j, const char *where, char *why, size_t why_size, int *warned)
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
            const char *reason = unreadable_because(j->input);
            snprintf(why, why_size, "%s%s%s", vantle_last_error(), reason ? ": " : "", reason ? reason : "");
            return 0;
        }
    }
    int ok = image != NULL && (j->source == SOURCE_NEW || prepare_photo(image, j));
    for (int i = 0; ok && i < j->text_count; ++i)
        ok = draw_one(image, &j->texts[i], where, warned);
    ok = ok && finish_photo(image, j);
    if (ok && strcmp(j->output, "-") == 0) {
        void *data = NULL;
        size_t size = 0;
        ok = vantle_image_encode_with(image, j->format, j->quality, j->compact, &data, &size);
        if (ok && (fwrite(data, 1, size, stdout) != size || fflush(stdout) != 0)) {
            snprintf(why, why_size, "cannot write standard output: %s", strerror(errno));
            vantle_free(data);
            vantle_image_free(image);
            return 0;
        }
        vantle_free(data);
    } else if (ok) {
        errno = 0;
        ok = vantle_image_save_with(image, j->output, j->format, j->quality, j->compact);
    }
    const char *system_reason = !ok && errno && strncmp(vantle_last_error(), "failed to write", 15) == 0 ? strerror(errno) : NULL;
    if (!ok)
        snprintf(why, why_size, "%s%s%s", vantle_last_error(), system_reason ? ": " : "", system_reason ? system_reason : "");
    vantle_image_free(image);
    if (ok && verbose)
        say("wrote %s", strcmp(j->output, "-") == 0 ? "standard output" : j->output);
    return ok;
}
