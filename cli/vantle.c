/* vantle: draw text onto image files from the command line.
 *
 * A client of the library's public header and nothing more. Every command
 * becomes one or more jobs, each a decode, any number of texts and one
 * encode; many jobs run on worker processes, so that a job that takes its
 * process down takes no other job with it.
 *
 * Exit status: 0 success, 1 a file failed, 2 a usage error. Nothing is
 * printed on success unless -v is given; every message goes to standard
 * error. */

#define _GNU_SOURCE /* sched_getaffinity */

#include "vantle.h"
#include "colours.h"
#include "jobfile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* ------------------------------------------------------------------------
 * Help */

static const char overview[] =
    "usage: vantle COMMAND ARGUMENTS [OPTIONS]\n"
    "\n"
    "commands:\n"
    "  draw INPUT OUTPUT --text TEXT [TEXT OPTIONS] [--text ...]\n"
    "                     draw any number of texts with one decode and one encode\n"
    "  draw --output-dir DIR INPUT...  or  draw --output PATTERN INPUT...\n"
    "                     the same texts on many files, on every core\n"
    "  batch JOBFILE      one draw per line of JOBFILE, on every core\n"
    "  add INPUT OUTPUT TEXT         draw TEXT at --x, --y\n"
    "  boxed INPUT OUTPUT TEXT       draw TEXT on a --box coloured box\n"
    "  centered INPUT OUTPUT TEXT    draw TEXT centred on the image\n"
    "  create OUTPUT [TEXT]          a new --width x --height image of one --background colour\n"
    "  demo [DIRECTORY]              make a few example pictures (default: vantle-demo)\n"
    "  help [COMMAND]                this text, or one command's\n"
    "\n"
    "options for every command:\n"
    "  -v, --verbose      say what was written\n"
    "  --format FORMAT    png, jpeg or bmp, whatever the output's name\n"
    "  --version          the command's and the library's version\n"
    "\n"
    "INPUT may be - for standard input, OUTPUT - for standard output (with\n"
    "--format). An OUTPUT must end in .png, .jpg, .jpeg or .bmp, or --format must\n"
    "say what to write. TEXT is UTF-8; a line feed starts a new line. `--` ends the\n"
    "options; --name=value is --name value.\n"
    "\n"
    "exit status: 0 success, 1 a file failed, 2 a usage error\n"
    "\n"
    "examples:\n"
    "  vantle draw photo.jpg out.jpg --text 'A title' --size 64 --gravity top --offset 0,30 \\\n"
    "                                --text '(c) 2026' --gravity bottom-right --opacity 0.7\n"
    "  vantle draw --output-dir captioned --text 'Draft' --gravity center photos/*.jpg\n"
    "  vantle batch captions.txt --jobs 8\n"
    "  vantle help draw\n";

static const char help_draw[] =
    "usage: vantle draw INPUT OUTPUT [TEXT...]\n"
    "       vantle draw --output-dir DIR [TEXT...] INPUT...\n"
    "       vantle draw --output PATTERN [TEXT...] INPUT...\n"
    "\n"
    "Each --text TEXT starts a text; the options after it are that text's own.\n"
    "Options before the first --text are the defaults of every text.\n"
    "  --size PX            pixel height [24]\n"
    "  --color COLOUR       text colour [white]\n"
    "  --opacity F          0 to 1 [1]\n"
    "  --gravity WHERE      top-left, top, top-right, left, center, right,\n"
    "                       bottom-left, bottom or bottom-right [top-left]\n"
    "  --offset X,Y         pixels inwards from the gravity's edges [10 from an\n"
    "                       edge, 0 on a centred axis]\n"
    "  --align HOW          left, center or right: the lines in the text's box\n"
    "                       [the gravity's column]\n"
    "  --box COLOUR         an opaque box behind the text\n"
    "  --padding N          the box's margin around the text [8]\n"
    "\n"
    "Photos are drawn on upright (by their EXIF orientation) and written with\n"
    "their colour profile but without their EXIF block; a JPEG output gets any\n"
    "transparency flattened onto white.\n"
    "  --no-orient          leave the pixels as they are stored\n"
    "  --keep-exif          write the EXIF block back (its orientation upright)\n"
    "  --strip              write no profile and no EXIF\n"
    "  --background COLOUR  flatten transparency onto COLOUR, in any format\n"
    "\n"
    "Many files: --output-dir DIR writes each INPUT under its own name in DIR;\n"
    "--output PATTERN names each output from {dir}, {name}, {stem} and {ext} of\n"
    "its input, as in '{dir}/{stem}-captioned.{ext}'.\n"
    "  --jobs N             worker processes [the CPUs this process may use]\n"
    "  --shard I/N          only every N-th file, from the I-th (0 <= I < N)\n"
    "  --skip-existing      leave out files whose output is there already\n"
    "  --in-place           let outputs replace inputs (refused otherwise)\n"
    "Every output is checked before anything is drawn: missing folders are made,\n"
    "and two jobs writing one file, or a job writing over an input, are refused.\n"
    "\n"
    "COLOUR is R,G,B (each 0..255), #rgb, #rrggbb or a CSS colour name.\n";

static const char help_batch[] =
    "usage: vantle batch JOBFILE [--jobs N] [--shard I/N] [--skip-existing] [--in-place] [-v]\n"
    "       vantle batch --csv TABLE [...]\n"
    "\n"
    "Each line of JOBFILE holds the arguments of one `vantle draw`, split into\n"
    "words as a POSIX shell splits them (quotes and backslashes; no variables,\n"
    "globs or other expansions). Empty lines and lines starting with # are\n"
    "skipped. A word may be quoted $'...' with the escapes \\n \\t \\\\ \\' \\xHH, and a\n"
    "backslash at the end of a line joins the next. JOBFILE - is standard input.\n"
    "\n"
    "--csv reads TABLE as CSV (RFC 4180; a UTF-8 BOM is passed over) whose first\n"
    "row names the columns: input, output, text, and draw's options by their\n"
    "long names without dashes (size, gravity, color, ...). A row is a job; a bad\n"
    "row fails that job, with its line, and the rest go on.\n"
    "\n"
    "Every job runs, whatever fails; a progress line shows on a terminal, then a\n"
    "summary (on a terminal, with -v, or when something failed), and each failure\n"
    "with its reason. The exit status is 1 if any job failed. --shard I/N takes\n"
    "every N-th job from the I-th, so that N machines given I = 0 .. N-1 do each\n"
    "job exactly once.\n";

static const char help_add[] =
    "usage: vantle add INPUT OUTPUT TEXT [--x N] [--y N] [--size PX] [--color COLOUR] [--opacity F]\n"
    "\n"
    "Draws TEXT with its top-left corner at (--x, --y) [10, 10].\n";
static const char help_boxed[] =
    "usage: vantle boxed INPUT OUTPUT TEXT [--x N] [--y N] [--size PX] [--color COLOUR]\n"
    "                                      [--box COLOUR] [--padding N]\n"
    "\n"
    "Draws TEXT on an opaque box [black] whose top-left corner is at (--x, --y)\n"
    "[10, 10], --padding pixels [8] around the text.\n";
static const char help_centered[] =
    "usage: vantle centered INPUT OUTPUT TEXT [--size PX] [--color COLOUR]\n"
    "\n"
    "Draws TEXT centred on the image, each line centred on its own.\n";
static const char help_create[] =
    "usage: vantle create OUTPUT [TEXT] [--width N] [--height N] [--background COLOUR]\n"
    "                                   [--size PX] [--color COLOUR]\n"
    "\n"
    "Writes a new image [800 x 450] of one colour [32,48,80], with TEXT centred.\n";
static const char help_demo[] =
    "usage: vantle demo [DIRECTORY]\n"
    "\n"
    "Makes card.png, captioned.png, labelled.jpg and watermarked.bmp in\n"
    "DIRECTORY [vantle-demo].\n";

/* ------------------------------------------------------------------------
 * Messages */

static int verbose;

/* One line to standard error, written at once: workers share it, and a line
 * in pieces could be cut by another's. Control bytes in it (a file name with
 * a line feed or an escape sequence) are shown as \xNN, so that no name can
 * forge a line of the summary or reach the terminal. */
static void write_line(const char *prefix, const char *format, va_list args)
{
    char text[2048], line[4 * sizeof text + 16];
    vsnprintf(text, sizeof text, format, args);
    size_t n = (size_t)snprintf(line, sizeof line, "%s", prefix);
    for (const unsigned char *p = (const unsigned char *)text; *p; ++p)
        if (*p < 0x20 || *p == 0x7F)
            n += (size_t)snprintf(line + n, sizeof line - n, "\\x%02x", *p);
        else
            line[n++] = (char)*p;
    line[n++] = '\n';
    if (write(STDERR_FILENO, line, n) < 0) {
        /* nowhere left to say it */
    }
}

__attribute__((format(printf, 1, 2))) static void say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    write_line("vantle: ", format, args);
    va_end(args);
}

/* A line of a summary or a warning, without the command's name. */
__attribute__((format(printf, 1, 2))) static void note(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    write_line("", format, args);
    va_end(args);
}

/* Where usage errors go instead of standard error while a table's row is
 * read: a bad row is a failure of its job, not of the batch. */
static char *usage_capture;
static size_t usage_capture_size;

/* A usage error: the message, a pointer to help, and exit status 2. */
__attribute__((format(printf, 1, 2))) static int usage_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    if (usage_capture) {
        vsnprintf(usage_capture, usage_capture_size, format, args);
        va_end(args);
        return 2;
    }
    write_line("vantle: ", format, args);
    va_end(args);
    fputs("(see vantle help)\n", stderr);
    return 2;
}

/* ------------------------------------------------------------------------
 * Values */

struct rgb {
    int r, g, b;
};

static int parse_int(const char *s, long lo, long hi, int *out)
{
    char *end;
    errno = 0;
    const long v = strtol(s, &end, 10);
    if (errno || end == s || *end || v < lo || v > hi)
        return 0;
    *out = (int)v;
    return 1;
}

/* "A<sep>B", each a whole number within lo..hi, nothing around them. */
static int parse_pair(const char *s, char sep, long lo, long hi, int *a, int *b)
{
    const char *mid = strchr(s, sep);
    if (!mid || mid == s)
        return 0;
    char first[32];
    const size_t n = (size_t)(mid - s);
    if (n >= sizeof first)
        return 0;
    memcpy(first, s, n);
    first[n] = '\0';
    return parse_int(first, lo, hi, a) && parse_int(mid + 1, lo, hi, b);
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = (char)(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

static int parse_colour(const char *s, struct rgb *out)
{
    const size_t n = strlen(s);
    if (s[0] == '#' && (n == 4 || n == 7)) {
        int d[6];
        for (size_t i = 1; i < n; ++i)
            if ((d[i - 1] = hex_digit(s[i])) < 0)
                return 0;
        if (n == 4)
            *out = (struct rgb){d[0] * 17, d[1] * 17, d[2] * 17};
        else
            *out = (struct rgb){d[0] * 16 + d[1], d[2] * 16 + d[3], d[4] * 16 + d[5]};
        return 1;
    }
    int r, g, b;
    const char *comma = strchr(s, ',');
    if (comma && parse_pair(comma + 1, ',', 0, 255, &g, &b) && comma - s < 8) {
        char first[8];
        memcpy(first, s, (size_t)(comma - s));
        first[comma - s] = '\0';
        if (parse_int(first, 0, 255, &r) && strchr("0123456789", s[n - 1])) {
            *out = (struct rgb){r, g, b};
            return 1;
        }
    }
    for (size_t i = 0; i < sizeof css_colours / sizeof css_colours[0]; ++i)
        if (strcasecmp(s, css_colours[i].name) == 0) {
            *out = (struct rgb){css_colours[i].r, css_colours[i].g, css_colours[i].b};
            return 1;
        }
    return 0;
}

static const char *const gravity_names[] = {"top-left", "top", "top-right", "left", "center",
                                            "right", "bottom-left", "bottom", "bottom-right"};

static int parse_gravity(const char *s, int *out)
{
    for (int i = 0; i < 9; ++i)
        if (strcmp(s, gravity_names[i]) == 0 || (i == 4 && strcmp(s, "centre") == 0)) {
            *out = i;
            return 1;
        }
    return 0;
}

static int parse_align(const char *s, int *out)
{
    static const char *const names[] = {"left", "center", "right"};
    for (int i = 0; i < 3; ++i)
        if (strcmp(s, names[i]) == 0 || (i == 1 && strcmp(s, "centre") == 0)) {
            *out = VANTLE_ALIGN_LEFT * (i + 1);
            return 1;
        }
    return 0;
}

/* "png", "jpeg" or "bmp" from a --format value or an output's extension. */
static const char *format_named(const char *s)
{
    if (strcasecmp(s, "png") == 0)
        return "png";
    if (strcasecmp(s, "jpeg") == 0 || strcasecmp(s, "jpg") == 0)
        return "jpeg";
    if (strcasecmp(s, "bmp") == 0)
        return "bmp";
    return NULL;
}

static const char *format_of_path(const char *path)
{
    const char *slash = strrchr(path, '/'), *dot = strrchr(path, '.');
    return dot && (!slash || dot > slash) ? format_named(dot + 1) : NULL;
}

/* ------------------------------------------------------------------------
 * Jobs */

struct text_spec {
    const char *text;
    int size;
    struct rgb color;
    float opacity;
    int gravity, align, x, y;
    int boxed;
    struct rgb box;
    int padding;
    int offset_given; /* else 10 pixels from an edge, 0 on a centred axis */
};

enum source { SOURCE_FILE, SOURCE_NEW, SOURCE_BAD /* a row of a table that says no job: `output` says why */ };

/* What becomes of a photo's own metadata and transparency. */
struct photo_rules {
    int keep_orientation; /* --no-orient: the pixels as stored */
    int strip;            /* --strip: no profile, no EXIF */
    int keep_exif;        /* --keep-exif */
    int flatten;          /* --background given: flattened onto it in any format */
};

struct job {
    enum source source;
    const char *input;  /* SOURCE_FILE; "-" is standard input */
    int width, height;  /* SOURCE_NEW */
    struct rgb background;
    char *output;       /* "-" is standard output */
    const char *format; /* NULL: by the output's extension */
    struct text_spec *texts;
    int text_count;
    struct photo_rules photo;
    const char *file; /* the job file and its line, for a job of a batch */
    long line;
};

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
static int warn_about_text(const vantle_image *image, const struct text_spec *t, int placement, const char *where)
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
static int draw_one(vantle_image *image, const struct text_spec *t, const char *where, int *warned)
{
    const int placement = t->gravity | t->align;
    struct text_spec placed = *t;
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

static const char *job_name(const struct job *j) { return j->source != SOURCE_NEW ? j->input : j->output; }

/* Runs one job; on failure leaves the reason in `why`. */
static int run_job(const struct job *j, const char *where, char *why, size_t why_size, int *warned)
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
        ok = vantle_image_encode(image, j->format, &data, &size);
        if (ok && (fwrite(data, 1, size, stdout) != size || fflush(stdout) != 0)) {
            snprintf(why, why_size, "cannot write standard output: %s", strerror(errno));
            vantle_free(data);
            vantle_image_free(image);
            return 0;
        }
        vantle_free(data);
    } else if (ok) {
        errno = 0;
        ok = vantle_image_save_as(image, j->output, j->format);
    }
    const char *system_reason = !ok && errno && strncmp(vantle_last_error(), "failed to write", 15) == 0 ? strerror(errno) : NULL;
    if (!ok)
        snprintf(why, why_size, "%s%s%s", vantle_last_error(), system_reason ? ": " : "", system_reason ? system_reason : "");
    vantle_image_free(image);
    if (ok && verbose)
        say("wrote %s", strcmp(j->output, "-") == 0 ? "standard output" : j->output);
    return ok;
}

/* ------------------------------------------------------------------------
 * Options
 *
 * Each option says which commands take it; any other command refuses it.
 * Values are taken as they stand, even when they start with '-'. */

enum command { CMD_DRAW = 1, CMD_ADD = 2, CMD_BOXED = 4, CMD_CENTERED = 8, CMD_CREATE = 16, CMD_BATCH = 32 };

enum option_id {
    OPT_TEXT, OPT_SIZE, OPT_COLOR, OPT_OPACITY, OPT_GRAVITY, OPT_OFFSET, OPT_ALIGN, OPT_BOX, OPT_PADDING,
    OPT_X, OPT_Y, OPT_WIDTH, OPT_HEIGHT, OPT_BACKGROUND, OPT_FORMAT, OPT_OUTPUT_DIR, OPT_OUTPUT, OPT_JOBS,
    OPT_SHARD, OPT_VERBOSE, OPT_NO_ORIENT, OPT_STRIP, OPT_KEEP_EXIF, OPT_IN_PLACE, OPT_SKIP_EXISTING, OPT_CSV
};

struct option_info {
    const char *name;
    enum option_id id;
    int commands;
    int takes_value;
};

static const struct option_info options[] = {
    {"--text", OPT_TEXT, CMD_DRAW, 1},
    {"--size", OPT_SIZE, CMD_DRAW | CMD_ADD | CMD_BOXED | CMD_CENTERED | CMD_CREATE, 1},
    {"--color", OPT_COLOR, CMD_DRAW | CMD_ADD | CMD_BOXED | CMD_CENTERED | CMD_CREATE, 1},
    {"--colour", OPT_COLOR, CMD_DRAW | CMD_ADD | CMD_BOXED | CMD_CENTERED | CMD_CREATE, 1},
    {"--opacity", OPT_OPACITY, CMD_DRAW | CMD_ADD, 1},
    {"--gravity", OPT_GRAVITY, CMD_DRAW, 1},
    {"--offset", OPT_OFFSET, CMD_DRAW, 1},
    {"--align", OPT_ALIGN, CMD_DRAW, 1},
    {"--box", OPT_BOX, CMD_DRAW | CMD_BOXED, 1},
    {"--padding", OPT_PADDING, CMD_DRAW | CMD_BOXED, 1},
    {"--x", OPT_X, CMD_ADD | CMD_BOXED, 1},
    {"--y", OPT_Y, CMD_ADD | CMD_BOXED, 1},
    {"--width", OPT_WIDTH, CMD_CREATE, 1},
    {"--height", OPT_HEIGHT, CMD_CREATE, 1},
    {"--background", OPT_BACKGROUND, CMD_DRAW | CMD_ADD | CMD_BOXED | CMD_CENTERED | CMD_CREATE, 1},
    {"--no-orient", OPT_NO_ORIENT, CMD_DRAW | CMD_ADD | CMD_BOXED | CMD_CENTERED, 0},
    {"--strip", OPT_STRIP, CMD_DRAW | CMD_ADD | CMD_BOXED | CMD_CENTERED, 0},
    {"--keep-exif", OPT_KEEP_EXIF, CMD_DRAW | CMD_ADD | CMD_BOXED | CMD_CENTERED, 0},
    {"--in-place", OPT_IN_PLACE, CMD_DRAW | CMD_ADD | CMD_BOXED | CMD_CENTERED | CMD_BATCH, 0},
    {"--csv", OPT_CSV, CMD_BATCH, 0},
    {"--skip-existing", OPT_SKIP_EXISTING, CMD_DRAW | CMD_ADD | CMD_BOXED | CMD_CENTERED | CMD_CREATE | CMD_BATCH, 0},
    {"--format", OPT_FORMAT, CMD_DRAW | CMD_ADD | CMD_BOXED | CMD_CENTERED | CMD_CREATE | CMD_BATCH, 1},
    {"--output-dir", OPT_OUTPUT_DIR, CMD_DRAW, 1},
    {"--output", OPT_OUTPUT, CMD_DRAW, 1},
    {"--jobs", OPT_JOBS, CMD_DRAW | CMD_BATCH, 1},
    {"--shard", OPT_SHARD, CMD_DRAW | CMD_BATCH, 1},
    {"--verbose", OPT_VERBOSE, CMD_DRAW | CMD_ADD | CMD_BOXED | CMD_CENTERED | CMD_CREATE | CMD_BATCH, 0},
    {"-v", OPT_VERBOSE, CMD_DRAW | CMD_ADD | CMD_BOXED | CMD_CENTERED | CMD_CREATE | CMD_BATCH, 0},
};

/* What one command line says. */
struct request {
    int command;
    const char *positional[4096];
    int positional_count;
    struct text_spec defaults;
    struct text_spec *texts;
    int text_count;
    int width, height;
    struct rgb background;
    const char *format, *output_dir, *output_pattern;
    int jobs, shard_index, shard_count;
    struct photo_rules photo;
    int in_place, skip_existing, csv;
    const char *text_option; /* a text's option given while there is no text yet */
};

static const char *command_name(int command)
{
    switch (command) {
    case CMD_DRAW: return "draw";
    case CMD_ADD: return "add";
    case CMD_BOXED: return "boxed";
    case CMD_CENTERED: return "centered";
    case CMD_CREATE: return "create";
    default: return "batch";
    }
}

/* The text that the next per-text option applies to. */
static struct text_spec *current_text(struct request *r)
{
    return r->text_count > 0 ? &r->texts[r->text_count - 1] : &r->defaults;
}

/* Applies one option; answers 0 after reporting a usage error. */
static int apply_option(struct request *r, const struct option_info *o, const char *value)
{
    struct text_spec *t = current_text(r);
    int x, y;
    switch (o->id) {
    case OPT_TEXT: {
        struct text_spec *grown = realloc(r->texts, sizeof *grown * (size_t)(r->text_count + 1));
        if (!grown)
            return usage_error("out of memory"), 0;
        r->texts = grown;
        r->texts[r->text_count] = r->defaults;
        r->texts[r->text_count++].text = value;
        return 1;
    }
    case OPT_SIZE:
        if (!parse_int(value, 1, 100000, &t->size))
            return usage_error("--size must be a whole number from 1 to 100000, not '%s'", value), 0;
        return 1;
    case OPT_COLOR:
        if (!parse_colour(value, &t->color))
            return usage_error("--color must be R,G,B (each 0..255), #rgb, #rrggbb or a CSS colour name, not '%s'", value), 0;
        return 1;
    case OPT_OPACITY: {
        char *end;
        const float v = strtof(value, &end);
        if (end == value || *end || !(v >= 0.0f && v <= 1.0f))
            return usage_error("--opacity must be a number from 0 to 1, not '%s'", value), 0;
        t->opacity = v;
        return 1;
    }
    case OPT_GRAVITY:
        if (!parse_gravity(value, &t->gravity))
            return usage_error("--gravity must be top-left, top, top-right, left, center, right, bottom-left, "
                               "bottom or bottom-right, not '%s'", value), 0;
        return 1;
    case OPT_OFFSET:
        if (!parse_pair(value, ',', INT_MIN, INT_MAX, &x, &y))
            return usage_error("--offset must be X,Y in whole pixels (each within %d..%d), not '%s'", INT_MIN, INT_MAX,
                               value), 0;
        t->x = x, t->y = y, t->offset_given = 1;
        return 1;
    case OPT_ALIGN:
        if (!parse_align(value, &t->align))
            return usage_error("--align must be left, center or right, not '%s'", value), 0;
        return 1;
    case OPT_BOX:
        if (!parse_colour(value, &t->box))
            return usage_error("--box must be R,G,B (each 0..255), #rgb, #rrggbb or a CSS colour name, not '%s'", value), 0;
        t->boxed = 1;
        return 1;
    case OPT_PADDING:
        if (!parse_int(value, 0, 100000, &t->padding))
            return usage_error("--padding must be a whole number from 0 to 100000, not '%s'", value), 0;
        return 1;
    case OPT_X:
        if (!parse_int(value, INT_MIN, INT_MAX, &t->x))
            return usage_error("--x must be a whole number of pixels, not '%s'", value), 0;
        return 1;
    case OPT_Y:
        if (!parse_int(value, INT_MIN, INT_MAX, &t->y))
            return usage_error("--y must be a whole number of pixels, not '%s'", value), 0;
        return 1;
    case OPT_WIDTH:
    case OPT_HEIGHT:
        if (!parse_int(value, 1, INT_MAX, o->id == OPT_WIDTH ? &r->width : &r->height))
            return usage_error("%s must be a whole number of at least 1, not '%s'", o->name, value), 0;
        return 1;
    case OPT_BACKGROUND:
        if (!parse_colour(value, &r->background))
            return usage_error("--background must be R,G,B (each 0..255), #rgb, #rrggbb or a CSS colour name, not '%s'", value), 0;
        r->photo.flatten = r->command != CMD_CREATE;
        return 1;
    case OPT_NO_ORIENT:
        r->photo.keep_orientation = 1;
        return 1;
    case OPT_STRIP:
        r->photo.strip = 1;
        return 1;
    case OPT_KEEP_EXIF:
        r->photo.keep_exif = 1;
        return 1;
    case OPT_IN_PLACE:
        r->in_place = 1;
        return 1;
    case OPT_SKIP_EXISTING:
        r->skip_existing = 1;
        return 1;
    case OPT_CSV:
        r->csv = 1;
        return 1;
    case OPT_FORMAT:
        if (!(r->format = format_named(value)))
            return usage_error("--format must be png, jpeg or bmp, not '%s'", value), 0;
        return 1;
    case OPT_OUTPUT_DIR:
        if (!*value)
            return usage_error("--output-dir must name a folder, not be empty"), 0;
        r->output_dir = value;
        return 1;
    case OPT_OUTPUT:
        if (!*value)
            return usage_error("--output must be a pattern such as '{dir}/{stem}-x.{ext}', not empty"), 0;
        r->output_pattern = value;
        return 1;
    case OPT_JOBS:
        if (!parse_int(value, 1, 4096, &r->jobs))
            return usage_error("--jobs must be a whole number from 1 to 4096, not '%s'", value), 0;
        return 1;
    case OPT_SHARD:
        if (!parse_pair(value, '/', 0, INT_MAX, &x, &y) || y < 1 || x >= y)
            return usage_error("--shard must be I/N with 0 <= I < N, not '%s'", value), 0;
        r->shard_index = x, r->shard_count = y;
        return 1;
    case OPT_VERBOSE:
        verbose = 1;
        return 1;
    }
    return 0;
}

static void init_request(struct request *r, int command)
{
    memset(r, 0, sizeof *r);
    r->command = command;
    /* The shorthands keep their defaults: 24 pixels, white, at (10, 10). */
    r->defaults = (struct text_spec){NULL, 24, {255, 255, 255}, 1.0f, VANTLE_TOP_LEFT, 0, 10, 10, 0, {0, 0, 0}, 8, 0};
    r->width = 800, r->height = 450;
    r->background = (struct rgb){32, 48, 80};
    r->shard_count = 1;
}

/* Reads a command's arguments (after the command word); answers 0 after
 * reporting a usage error. */
static int parse_arguments(struct request *r, int argc, char **argv)
{
    int options_end = 0;
    for (int i = 0; i < argc; ++i) {
        const char *a = argv[i];
        if (options_end || a[0] != '-' || strcmp(a, "-") == 0) {
            if (r->positional_count == (int)(sizeof r->positional / sizeof r->positional[0]))
                return usage_error("too many arguments"), 0;
            r->positional[r->positional_count++] = a;
            continue;
        }
        if (strcmp(a, "--") == 0) {
            options_end = 1;
            continue;
        }
        const char *eq = strncmp(a, "--", 2) == 0 ? strchr(a, '=') : NULL;
        const size_t name_length = eq ? (size_t)(eq - a) : strlen(a);
        const struct option_info *o = NULL;
        for (size_t k = 0; k < sizeof options / sizeof options[0]; ++k)
            if (strlen(options[k].name) == name_length && strncmp(options[k].name, a, name_length) == 0)
                o = &options[k];
        if (!o)
            return usage_error("unknown option %.*s", (int)name_length, a), 0;
        if (!(o->commands & r->command))
            return usage_error("%s does not apply to %s", o->name, command_name(r->command)), 0;
        const char *value = NULL;
        if (o->takes_value) {
            if (eq)
                value = eq + 1;
            else if (i + 1 < argc)
                value = argv[++i];
            else
                return usage_error("%s needs a value", o->name), 0;
        } else if (eq) {
            return usage_error("%s takes no value", o->name), 0;
        }
        if (o->id <= OPT_PADDING && o->id != OPT_TEXT && r->text_count == 0 && !r->text_option)
            r->text_option = o->name;
        if (!apply_option(r, o, value))
            return 0;
    }
    return 1;
}

/* ------------------------------------------------------------------------
 * From a request to jobs */

struct job_list {
    struct job *jobs;
    size_t count;
};

static int add_job(struct job_list *list, const struct job *j)
{
    struct job *grown = realloc(list->jobs, sizeof *grown * (list->count + 1));
    if (!grown)
        return 0;
    list->jobs = grown;
    list->jobs[list->count++] = *j;
    return 1;
}

/* The output's format: --format, else its extension; refused without either. */
static int check_output(const char *output, const char *format)
{
    if (format)
        return 1;
    if (strcmp(output, "-") == 0)
        return usage_error("writing to standard output needs --format png, jpeg or bmp"), 0;
    if (!format_of_path(output))
        return usage_error("cannot tell what to write to %s: name it .png, .jpg, .jpeg or .bmp, "
                           "or give --format png, jpeg or bmp", output), 0;
    return 1;
}

/* The output for one input of many: in --output-dir, or from --output. */
/* Appends n bytes to out (when there is one) at *length, which grows. */
static void append_part(char *out, size_t *length, const char *part, size_t n)
{
    if (out)
        memcpy(out + *length, part, n);
    *length += n;
}

/* The output name of an input, from --output-dir or --output, whole
 * whatever its length: a name too long for the system fails when written. */
static char *output_for(const struct request *r, const char *input)
{
    const char *slash = strrchr(input, '/');
    const char *name = slash ? slash + 1 : input;
    const char *dot = strrchr(name, '.');
    const size_t dir_length = slash ? (size_t)(slash - input) : 0, stem_length = dot && dot != name ? (size_t)(dot - name) : strlen(name);
    const char *ext = dot && dot != name ? dot + 1 : "";
    const char *new_ext = r->format ? (strcmp(r->format, "jpeg") == 0 ? "jpg" : r->format) : ext;
    char *out = NULL;
    for (int pass = 0; pass < 2; ++pass) {
        size_t n = 0;
        if (r->output_dir) {
            append_part(out, &n, r->output_dir, strlen(r->output_dir));
            append_part(out, &n, "/", 1);
            append_part(out, &n, name, r->format ? stem_length : strlen(name));
            if (r->format) {
                append_part(out, &n, ".", 1);
                append_part(out, &n, new_ext, strlen(new_ext));
            }
        } else {
            for (const char *p = r->output_pattern; *p;) {
                if (strncmp(p, "{dir}", 5) == 0)
                    append_part(out, &n, slash ? input : ".", slash ? dir_length : 1), p += 5;
                else if (strncmp(p, "{name}", 6) == 0)
                    append_part(out, &n, name, strlen(name)), p += 6;
                else if (strncmp(p, "{stem}", 6) == 0)
                    append_part(out, &n, name, stem_length), p += 6;
                else if (strncmp(p, "{ext}", 5) == 0)
                    append_part(out, &n, new_ext, strlen(new_ext)), p += 5;
                else
                    append_part(out, &n, p++, 1);
            }
        }
        if (out) {
            out[n] = '\0';
            break;
        }
        if (!(out = malloc(n + 1)))
            return NULL;
    }
    return out;
}

static int check_texts(const struct request *r)
{
    for (int i = 0; i < r->text_count; ++i)
        if (r->texts[i].boxed && r->texts[i].opacity < 1.0f)
            return usage_error("a boxed text is drawn opaque: --opacity does not apply with --box"), 0;
    return 1;
}

/* Turns a request into its jobs; answers 0 after a usage error. */
static int plan_jobs(struct request *r, struct job_list *list)
{
    struct job j = {SOURCE_FILE, NULL, r->width, r->height, r->background, NULL, r->format, NULL, 0, r->photo, NULL, 0};
    if (r->photo.strip && r->photo.keep_exif)
        return usage_error("give --strip or --keep-exif, not both"), 0;
    const int n = r->positional_count;
    switch (r->command) {
    case CMD_ADD:
    case CMD_BOXED:
    case CMD_CENTERED: {
        if (n != 3)
            return usage_error("%s takes INPUT OUTPUT TEXT", command_name(r->command)), 0;
        struct text_spec *t = malloc(sizeof *t);
        if (!t)
            return 0;
        *t = r->defaults;
        t->text = r->positional[2];
        if (r->command == CMD_BOXED) {
            t->boxed = 1;
            t->opacity = 1.0f;
        } else if (r->command == CMD_CENTERED) {
            t->gravity = VANTLE_CENTER;
            t->x = t->y = 0;
        }
        j.input = r->positional[0];
        j.output = (char *)r->positional[1];
        j.texts = t;
        j.text_count = 1;
        return check_output(j.output, j.format) && add_job(list, &j);
    }
    case CMD_CREATE: {
        if (n != 1 && n != 2)
            return usage_error("create takes OUTPUT [TEXT]"), 0;
        j.source = SOURCE_NEW;
        j.output = (char *)r->positional[0];
        if (n == 2 && r->positional[1][0] != '\0') {
            struct text_spec *t = malloc(sizeof *t);
            if (!t)
                return 0;
            *t = r->defaults;
            t->text = r->positional[1];
            t->gravity = VANTLE_CENTER;
            t->x = t->y = 0;
            j.texts = t;
            j.text_count = 1;
        }
        return check_output(j.output, j.format) && add_job(list, &j);
    }
    default: /* draw */
        if (r->text_count == 0 && r->text_option)
            return usage_error("%s is an option of a text, and no --text follows it", r->text_option), 0;
        if (!check_texts(r))
            return 0;
        for (int i = 0; i < r->text_count; ++i) {
            struct text_spec *t = &r->texts[i];
            if (!t->offset_given)
                t->x = t->gravity % 3 == 1 ? 0 : 10, t->y = t->gravity / 3 == 1 ? 0 : 10;
        }
        j.texts = r->texts;
        j.text_count = r->text_count;
        if (r->output_dir && r->output_pattern)
            return usage_error("give --output-dir or --output, not both"), 0;
        if (!r->output_dir && !r->output_pattern) {
            if (r->jobs || r->shard_count > 1)
                return usage_error("--jobs and --shard are for many files: give --output-dir or --output"), 0;
            if (n != 2)
                return usage_error("draw takes INPUT OUTPUT (or --output-dir DIR or --output PATTERN, then INPUT...)"), 0;
            j.input = r->positional[0];
            j.output = (char *)r->positional[1];
            return check_output(j.output, j.format) && add_job(list, &j);
        }
        if (n == 0)
            return usage_error("draw --output-dir or --output needs at least one INPUT"), 0;
        for (int i = 0; i < n; ++i) {
            if (strcmp(r->positional[i], "-") == 0)
                return usage_error("standard input cannot be one of many inputs"), 0;
            j.input = r->positional[i];
            j.output = output_for(r, j.input);
            if (!j.output || !check_output(j.output, j.format) || !add_job(list, &j))
                return 0;
        }
        return 1;
    }
}

/* ------------------------------------------------------------------------
 * Batch files: one draw per line, split into words as a shell would. */

/* Splits `line` in place into words; answers their count, or -1 for an
 * unfinished quote. */
/* A job file's jobs, or a usage error naming the line. */
/* A whole job file as one NUL-terminated text, or 0 after saying why; a NUL
 * byte in it is refused with its line. Answers an exit status. */
static int read_job_file(const char *file, char **out)
{
    FILE *f = strcmp(file, "-") == 0 ? stdin : fopen(file, "r");
    char *text = NULL;
    size_t size = 0, cap = 0;
    for (size_t n = 1; f && n > 0;) {
        if (size + 65536 + 1 > cap) {
            char *grown = realloc(text, cap = cap * 2 + 65536 + 1);
            if (!grown)
                return free(text), say("out of memory reading %s", file), 1;
            text = grown;
        }
        size += n = fread(text + size, 1, cap - size - 1, f);
    }
    if (!f || ferror(f)) {
        say("cannot read %s: %s", file, strerror(errno));
        free(text);
        return 2;
    }
    if (f != stdin)
        fclose(f);
    text[size] = '\0';
    const char *nul = memchr(text, '\0', size);
    if (nul) {
        long line = 1;
        for (const char *p = text; p < nul; ++p)
            line += *p == '\n';
        free(text);
        return usage_error("%s:%ld: a NUL byte, which no word can hold", file, line);
    }
    *out = text;
    return 0;
}

static int plan_batch(const char *file, const struct request *batch, struct job_list *list)
{
    char *text = NULL;
    const int read_status = read_job_file(file, &text);
    if (read_status)
        return read_status;
    char **words = NULL;
    size_t words_cap = 0, pos = 0;
    long lines = 0, line = 0;
    int status = 0, n;
    const char *why = NULL;
    while (status == 0 && (n = next_job(text, &pos, &lines, &line, &words, &words_cap, &why)) != 0) {
        if (n < 0) {
            status = usage_error("%s:%ld: %s", file, line ? line : lines + 1, why);
            break;
        }
        const int skip = strcmp(words[0], "draw") == 0;
        struct request *r = malloc(sizeof *r);
        if (!r) {
            status = 1;
            break;
        }
        init_request(r, CMD_DRAW);
        r->format = batch->format;
        const size_t before = list->count;
        if (!parse_arguments(r, n - skip, words + skip) || !plan_jobs(r, list)) {
            say("in %s, line %ld", file, line);
            status = 2;
        }
        for (size_t k = before; k < list->count; ++k)
            list->jobs[k].file = file, list->jobs[k].line = line;
        /* The jobs keep pointers into the text and own their texts; the
         * request itself is not needed again. */
        free(r);
    }
    free(words);
    if (status != 0)
        free(text);
    return status;
}

/* A table's jobs: its header names the columns (input, output, text, and the
 * options of draw by their long names without dashes: size, gravity, color,
 * ...; a flag such as strip is on when its cell is neither empty nor 0), and
 * each row is one job. A row that says no job is a failure of that job,
 * reported with its line. */
static int plan_csv(const char *file, const struct request *batch, struct job_list *list)
{
    char *text = NULL;
    const int read_status = read_job_file(file, &text);
    if (read_status)
        return read_status;
    char **fields = NULL, **header = NULL;
    size_t fields_cap = 0, pos = 0;
    long lines = 0, line = 0;
    const char *why = NULL;
    int columns = next_record(text, &pos, &lines, &line, &fields, &fields_cap, &why), status = 0;
    if (columns <= 0)
        status = usage_error("%s:%ld: %s", file, lines + 1, columns == 0 ? "no header naming the columns" : why);
    const struct option_info **column_option = calloc(columns > 0 ? (size_t)columns : 1, sizeof *column_option);
    header = status == 0 ? malloc(sizeof *header * (size_t)columns) : NULL;
    if (status == 0 && (!column_option || !header))
        status = (say("out of memory"), 1);
    for (int c = 0; status == 0 && c < columns; ++c) {
        header[c] = fields[c];
        if (!strcmp(header[c], "input") || !strcmp(header[c], "output") || !strcmp(header[c], "text"))
            continue;
        for (size_t k = 0; k < sizeof options / sizeof options[0]; ++k)
            if (options[k].name[1] == '-' && !strcmp(options[k].name + 2, header[c]) && (options[k].commands & CMD_DRAW) &&
                options[k].id != OPT_TEXT && options[k].id != OPT_OUTPUT_DIR && options[k].id != OPT_OUTPUT &&
                options[k].id != OPT_JOBS && options[k].id != OPT_SHARD)
                column_option[c] = &options[k];
        if (!column_option[c])
            status = usage_error("%s:%ld: no column can be called '%s' (input, output, text, or an option of draw)", file,
                                 line, header[c]);
    }
    int n;
    while (status == 0 && (n = next_record(text, &pos, &lines, &line, &fields, &fields_cap, &why)) != 0) {
        char reason[1024] = "";
        struct request *r = NULL;
        const char *input = NULL;
        if (n < 0) {
            status = usage_error("%s:%ld: %s", file, line, why);
            break;
        }
        const char **args = malloc(sizeof *args * (2 * (size_t)columns + 8));
        r = malloc(sizeof *r);
        if (!args || !r) {
            free(args), free(r);
            status = (say("out of memory"), 1);
            break;
        }
        int argc = 0;
        const char *output = NULL, *caption = NULL;
        for (int c = 0; c < columns && c < n; ++c) {
            if (!strcmp(header[c], "input"))
                input = fields[c];
            else if (!strcmp(header[c], "output"))
                output = fields[c];
            else if (!strcmp(header[c], "text"))
                caption = fields[c];
        }
        args[argc++] = input ? input : "";
        args[argc++] = output ? output : "";
        if (caption && *caption)
            args[argc++] = "--text", args[argc++] = caption;
        for (int c = 0; c < columns && c < n; ++c) {
            const struct option_info *o = column_option[c];
            if (!o || !*fields[c] || (!o->takes_value && !strcmp(fields[c], "0")))
                continue;
            args[argc++] = o->name;
            if (o->takes_value)
                args[argc++] = fields[c];
        }
        init_request(r, CMD_DRAW);
        r->format = batch->format;
        usage_capture = reason, usage_capture_size = sizeof reason;
        const size_t before = list->count;
        int planned = n == columns ? 1 : (usage_error("%d fields where the header has %d", n, columns), 0);
        planned = planned && (!input || !*input ? (usage_error("no input"), 0) : 1);
        planned = planned && parse_arguments(r, argc, (char **)args) && plan_jobs(r, list);
        usage_capture = NULL;
        if (!planned) {
            list->count = before;
            char *said = malloc(strlen(file) + strlen(reason) + 32);
            struct job bad = {SOURCE_BAD, input && *input ? input : "(no input)", 0, 0, {0, 0, 0}, said, NULL, NULL, 0,
                              {0, 0, 0, 0}, file, line};
            if (said)
                sprintf(said, "%s:%ld: %s", file, line, reason);
            if (!said || !add_job(list, &bad)) {
                status = (say("out of memory"), 1);
            }
        }
        for (size_t k = before; k < list->count; ++k)
            list->jobs[k].file = file, list->jobs[k].line = line;
        free(args);
        free(r);
    }
    free(fields);
    free(header);
    free(column_option);
    if (status != 0)
        free(text);
    return status;
}

/* ------------------------------------------------------------------------
 * Running jobs: in this process for one, on worker processes for many. */

struct result {
    int32_t index;
    int16_t ok;
    int16_t warned;
    char why[1016]; /* a result fits one atomic pipe write */
};

static volatile sig_atomic_t interrupted;

static void on_interrupt(int sig)
{
    (void)sig;
    interrupted = 1;
}

static double now_seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void worker(const struct job_list *list, int tasks, int results)
{
    signal(SIGINT, SIG_DFL);
    int32_t index;
    while (read(tasks, &index, sizeof index) == (ssize_t)sizeof index) {
        struct result r;
        memset(&r, 0, sizeof r);
        r.index = index;
        char where[512];
        const struct job *j = &list->jobs[index];
        if (j->file)
            snprintf(where, sizeof where, "%s (%s:%ld): ", job_name(j), j->file, j->line);
        else
            snprintf(where, sizeof where, "%s: ", job_name(j));
        int warned = 0;
        r.ok = (int16_t)run_job(&list->jobs[index], where, r.why, sizeof r.why, &warned);
        r.warned = (int16_t)warned;
        if (write(results, &r, sizeof r) != (ssize_t)sizeof r)
            _exit(1);
    }
    _exit(0);
}

static void show_progress(size_t done, size_t total, double started)
{
    const double elapsed = now_seconds() - started, rate = elapsed > 0 ? (double)done / elapsed : 0;
    const double left = rate > 0 ? (double)(total - done) / rate : 0;
    fprintf(stderr, "\r\033[K%zu/%zu done, %.1f files/s, %d:%02d left", done, total, rate, (int)left / 60,
            (int)left % 60);
}

/* The CPUs this process may run on (its affinity mask, which a container, a
 * scheduler or taskset may have narrowed), not the machine's count. */
static int usable_cpus(void)
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? (int)online : 1;
}

static int run_many(const struct job_list *list, const size_t *chosen, size_t total, size_t skipped, int jobs)
{
    size_t with_warnings = 0;
    int tasks[2], results[2];
    if (pipe(tasks) != 0 || pipe(results) != 0) {
        say("cannot start workers: %s", strerror(errno));
        return 1;
    }
    if ((size_t)jobs > total)
        jobs = (int)total;
    pid_t *pids = calloc((size_t)jobs, sizeof *pids);
    char *reported = calloc(list->count ? list->count : 1, 1); /* by job index */
    struct result *failures = NULL;
    size_t failed = 0, written = 0, done = 0, sent = 0;
    if (!pids || !reported) {
        say("out of memory");
        return 1;
    }
    fflush(NULL);
    /* pids holds only workers that started: a failed fork leaves no -1
     * behind for kill() to take as "every process". */
    int started_workers = 0;
    for (int w = 0; w < jobs; ++w) {
        const pid_t pid = fork();
        if (pid < 0) {
            say("cannot start worker %d of %d: %s", w + 1, jobs, strerror(errno));
            break;
        }
        if (pid == 0) {
            close(tasks[1]);
            close(results[0]);
            worker(list, tasks[0], results[1]);
        }
        pids[started_workers++] = pid;
    }
    jobs = started_workers;
    close(tasks[0]);
    close(results[1]);
    if (verbose)
        say("%d worker%s", jobs, jobs == 1 ? "" : "s");

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    signal(SIGPIPE, SIG_IGN);

    const int progress = isatty(STDERR_FILENO);
    const double started = now_seconds();
    /* Two tasks per worker wait in the pipe, so none is ever idle. */
    for (; sent < total && sent < (size_t)jobs * 2; ++sent) {
        const int32_t index = (int32_t)chosen[sent];
        if (write(tasks[1], &index, sizeof index) != (ssize_t)sizeof index)
            break;
    }
    if (sent == total)
        close(tasks[1]);
    while (done < total && !interrupted) {
        struct result r;
        const ssize_t n = read(results[0], &r, sizeof r);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != (ssize_t)sizeof r)
            break; /* every worker is gone */
        if (r.index < 0 || (size_t)r.index >= list->count || reported[r.index])
            continue; /* not a job of this run, or one already counted */
        reported[r.index] = 1;
        ++done;
        with_warnings += r.warned != 0;
        if (r.ok) {
            ++written;
        } else {
            struct result *grown = realloc(failures, sizeof *grown * (failed + 1));
            if (grown) {
                failures = grown;
                failures[failed] = r;
            }
            ++failed;
        }
        if (sent < total) {
            const int32_t index = (int32_t)chosen[sent++];
            if (write(tasks[1], &index, sizeof index) != (ssize_t)sizeof index)
                break;
            if (sent == total)
                close(tasks[1]);
        }
        if (progress)
            show_progress(done, total, started);
    }
    if (sent < total || interrupted)
        close(tasks[1]);
    if (interrupted)
        for (int w = 0; w < jobs; ++w)
            kill(pids[w], SIGINT);
    for (int w = 0; w < jobs; ++w)
        waitpid(pids[w], NULL, 0);
    close(results[0]);
    if (progress && done > 0)
        fputc('\n', stderr);

    const size_t not_done = total - done;
    char extras[96] = "";
    if (skipped)
        snprintf(extras, sizeof extras, ", %zu skipped", skipped);
    if (with_warnings)
        snprintf(extras + strlen(extras), sizeof extras - strlen(extras), ", %zu with warnings", with_warnings);
    if (interrupted)
        say("interrupted: %zu written, %zu failed, %zu not done%s", written, failed, not_done, extras);
    else if (not_done)
        note("%zu written, %zu failed, %zu not done (%s)%s", written, failed, not_done,
             jobs == 0 ? "no worker started" : "a worker ended", extras);
    else if (failed || verbose || progress)
        note("%zu written, %zu failed%s", written, failed, extras);
    for (size_t k = 0; k < failed && failures; ++k) {
        const struct job *j = &list->jobs[failures[k].index];
        note("failed: %s: %s", j->input ? j->input : j->output, failures[k].why);
    }
    free(failures);
    free(reported);
    free(pids);
    if (interrupted)
        return 130;
    return failed || not_done ? 1 : 0;
}

/* Makes every missing folder on the way to path, as mkdir -p would. */
static int make_parents(const char *path)
{
    char *dir = strdup(path);
    if (!dir)
        return errno = ENOMEM, 0;
    char *slash = strrchr(dir, '/');
    int ok = 1;
    if (slash && slash != dir) {
        *slash = '\0';
        for (char *p = dir + 1; ok; ++p)
            if (*p == '/' || *p == '\0') {
                const char c = *p;
                *p = '\0';
                ok = mkdir(dir, 0777) == 0 || errno == EEXIST;
                *p = c;
                if (!c)
                    break;
            }
        struct stat st;
        ok = ok && stat(dir, &st) == 0 && (S_ISDIR(st.st_mode) || (errno = ENOTDIR, 0));
    }
    free(dir);
    return ok;
}

/* Where an output lands, to tell two names for one file apart: the file a
 * name leads to once its folder's and its own links are resolved. */
static char *landing_place(const char *output)
{
    char *whole = realpath(output, NULL);
    if (whole)
        return whole;
    const char *slash = strrchr(output, '/');
    char *dir = slash ? strndup(output, slash == output ? 1 : (size_t)(slash - output)) : strdup(".");
    char *real = dir ? realpath(dir, NULL) : NULL;
    const char *name = slash ? slash + 1 : output;
    char *place = real ? malloc(strlen(real) + strlen(name) + 2) : NULL;
    if (place)
        sprintf(place, "%s/%s", real, name);
    free(dir);
    free(real);
    return place;
}

struct named_place {
    char *place;
    size_t job;
};

/* Jobs that write no file (standard output, a bad row) sort first. */
static int by_place(const void *a, const void *b)
{
    const char *x = ((const struct named_place *)a)->place, *y = ((const struct named_place *)b)->place;
    return !x || !y ? (x != NULL) - (y != NULL) : strcmp(x, y);
}

struct file_id {
    dev_t dev;
    ino_t ino;
};

static int by_id(const void *a, const void *b)
{
    const struct file_id *x = a, *y = b;
    return x->dev != y->dev ? (x->dev < y->dev ? -1 : 1) : x->ino != y->ino ? (x->ino < y->ino ? -1 : 1) : 0;
}


/* Every output of the run, before anything is decoded: its folder made;
 * refused (exit 2) when two jobs would write one file, when one would write
 * over an input of the run (unless --in-place), or when standard input or
 * output would be shared by many jobs; with --skip-existing marked to skip
 * when it is there already. Answers an exit status, 0 to go on. */
static int plan_outputs(const struct job_list *list, const size_t *chosen, size_t total, const struct request *r,
                        char *skip)
{
    const size_t n = list->count;
    for (size_t i = 0; i < n && n > 1; ++i)
        if (list->jobs[i].source == SOURCE_BAD)
            continue;
        else if (strcmp(list->jobs[i].output, "-") == 0 ||
            (list->jobs[i].source == SOURCE_FILE && strcmp(list->jobs[i].input, "-") == 0))
            return usage_error("standard input and output are for one job, not for %zu", n);
    for (size_t k = 0; k < total; ++k) {
        const char *output = list->jobs[chosen[k]].output;
        if (list->jobs[chosen[k]].source != SOURCE_BAD && strcmp(output, "-") != 0 && !make_parents(output)) {
            say("cannot make the folder for %s: %s", output, strerror(errno));
            return 1;
        }
    }
    struct named_place *places = calloc(n ? n : 1, sizeof *places);
    struct file_id *inputs = calloc(n ? n : 1, sizeof *inputs);
    int status = places && inputs ? 0 : (say("out of memory"), 1);
    size_t input_count = 0;
    for (size_t i = 0; i < n && status == 0; ++i) {
        const struct job *j = &list->jobs[i];
        struct stat st;
        if (j->source == SOURCE_FILE && stat(j->input, &st) == 0)
            inputs[input_count++] = (struct file_id){st.st_dev, st.st_ino};
        places[i].job = i;
        if (j->source != SOURCE_BAD && strcmp(j->output, "-") != 0 && !(places[i].place = landing_place(j->output))) {
            say("cannot write %s: %s", j->output, strerror(errno));
            status = 1;
        }
    }
    if (status == 0) {
        qsort(places, n, sizeof *places, by_place);
        for (size_t i = 1; i < n && status == 0; ++i)
            if (places[i].place && places[i - 1].place && strcmp(places[i].place, places[i - 1].place) == 0)
                status = usage_error("%s would be written twice: by the jobs of %s and of %s", list->jobs[places[i].job].output,
                                     job_name(&list->jobs[places[i - 1].job]), job_name(&list->jobs[places[i].job]));
        qsort(inputs, input_count, sizeof *inputs, by_id);
        for (size_t i = 0; i < n && status == 0; ++i) {
            struct stat st;
            if (list->jobs[i].source != SOURCE_BAD && strcmp(list->jobs[i].output, "-") != 0 &&
                stat(list->jobs[i].output, &st) == 0) {
                const struct file_id key = {st.st_dev, st.st_ino};
                if (!r->in_place && bsearch(&key, inputs, input_count, sizeof *inputs, by_id))
                    status = usage_error("%s is an input of this run: give --in-place to replace inputs",
                                         list->jobs[i].output);
                else if (S_ISFIFO(st.st_mode) && n > 1)
                    status = usage_error("%s is a pipe, which would hold up all %zu jobs until read: name a file",
                                         list->jobs[i].output, n);
            }
        }
    }
    for (size_t k = 0; k < total && status == 0 && r->skip_existing; ++k) {
        struct stat st;
        skip[k] = list->jobs[chosen[k]].source != SOURCE_BAD && strcmp(list->jobs[chosen[k]].output, "-") != 0 &&
                  lstat(list->jobs[chosen[k]].output, &st) == 0;
    }
    for (size_t i = 0; places && i < n; ++i)
        free(places[i].place);
    free(places);
    free(inputs);
    return status;
}

static int run_jobs(const struct job_list *list, const struct request *r, int many)
{
    size_t *chosen = malloc(sizeof *chosen * (list->count ? list->count : 1)), total = 0;
    char *skip = calloc(list->count ? list->count : 1, 1);
    if (!chosen || !skip)
        return free(chosen), free(skip), say("out of memory"), 1;
    for (size_t i = 0; i < list->count; ++i)
        if ((int)(i % (size_t)r->shard_count) == r->shard_index)
            chosen[total++] = i;
    int status = plan_outputs(list, chosen, total, r, skip);
    size_t skipped = 0, kept = 0;
    for (size_t k = 0; k < total; ++k) {
        if (skip[k] && verbose)
            say("skipped %s: it exists", list->jobs[chosen[k]].output);
        if (skip[k])
            ++skipped;
        else
            chosen[kept++] = chosen[k];
    }
    char why[1024];
    int warned = 0;
    for (size_t k = 0; status == 0 && !many && k < kept; ++k)
        if (!run_job(&list->jobs[chosen[k]], "", why, sizeof why, &warned)) {
            say("%s", why);
            status = 1;
        }
    if (status == 0 && many && kept > 0)
        status = run_many(list, chosen, kept, skipped, r->jobs ? r->jobs : usable_cpus());
    else if (status == 0 && many && (verbose || isatty(STDERR_FILENO)))
        note("0 written, 0 failed, %zu skipped", skipped);
    free(chosen);
    free(skip);
    return status;
}

/* ------------------------------------------------------------------------
 * The demo pictures */

static int run_demo(const char *dir)
{
    if (mkdir(dir, 0777) != 0 && errno != EEXIST) {
        say("cannot make %s: %s", dir, strerror(errno));
        return 1;
    }
    char card[4096], caption[4096], label[4096], mark[4096];
    if (snprintf(card, sizeof card, "%s/card.png", dir) >= (int)sizeof card)
        return usage_error("directory name too long"), 2;
    snprintf(caption, sizeof caption, "%s/captioned.png", dir);
    snprintf(label, sizeof label, "%s/labelled.jpg", dir);
    snprintf(mark, sizeof mark, "%s/watermarked.bmp", dir);

    const struct text_spec base = {NULL, 24, {250, 244, 228}, 1.0f, VANTLE_TOP_LEFT, 0, 0, 0, 0, {0, 0, 0}, 0, 1};
    struct text_spec title = base, line = base, tag = base, draft = base;
    title.text = "vantle\ntext on images, pixel for pixel", title.size = 56, title.gravity = VANTLE_CENTER;
    line.text = "A caption, bottom left, 80% opaque", line.size = 30, line.opacity = 0.8f, line.color = (struct rgb){255, 214, 120};
    line.gravity = VANTLE_BOTTOM_LEFT, line.x = line.y = 24;
    tag.text = "NEW", tag.size = 40, tag.color = (struct rgb){32, 48, 80}, tag.gravity = VANTLE_TOP_RIGHT;
    tag.x = tag.y = 24, tag.boxed = 1, tag.box = (struct rgb){255, 214, 120}, tag.padding = 12;
    draft.text = "draft", draft.size = 60, draft.color = (struct rgb){96, 112, 150}, draft.gravity = VANTLE_BOTTOM;
    draft.y = 90, draft.opacity = 0.9f;
    const struct job steps[] = {
        {SOURCE_NEW, NULL, 800, 450, {32, 48, 80}, card, NULL, &title, 1, {0, 0, 0, 0}, NULL, 0},
        {SOURCE_FILE, card, 0, 0, {0, 0, 0}, caption, NULL, &line, 1, {0, 0, 0, 0}, NULL, 0},
        {SOURCE_FILE, caption, 0, 0, {0, 0, 0}, label, NULL, &tag, 1, {0, 0, 0, 0}, NULL, 0},
        {SOURCE_FILE, label, 0, 0, {0, 0, 0}, mark, NULL, &draft, 1, {0, 0, 0, 0}, NULL, 0},
    };
    char why[1024];
    int warned = 0;
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i)
        if (!run_job(&steps[i], "", why, sizeof why, &warned)) {
            say("%s", why);
            return 1;
        }
    if (verbose)
        say("wrote %s, %s, %s and %s", card, caption, label, mark);
    return 0;
}

/* ------------------------------------------------------------------------ */

static const char *help_for(const char *command)
{
    static const struct {
        const char *name, *text;
    } helps[] = {{"draw", help_draw}, {"batch", help_batch}, {"add", help_add}, {"boxed", help_boxed},
                 {"centered", help_centered}, {"create", help_create}, {"demo", help_demo}};
    for (size_t i = 0; i < sizeof helps / sizeof helps[0]; ++i)
        if (strcmp(command, helps[i].name) == 0)
            return helps[i].text;
    return NULL;
}

int main(int argc, char **argv)
{
    /* A file-size limit or a reader gone makes that write fail, with its
     * reason, instead of ending the process and every job left in it. */
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    while (argc > 1 && (!strcmp(argv[1], "-v") || !strcmp(argv[1], "--verbose"))) {
        verbose = 1;
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    if (argc < 2)
        return fputs(overview, stderr), 2;
    const char *command = argv[1];
    if (!strcmp(command, "--help") || !strcmp(command, "-h") || (!strcmp(command, "help") && argc == 2))
        return fputs(overview, stdout), 0;
    if (!strcmp(command, "--version")) {
        printf("vantle %s (library %s)\n", VANTLE_VERSION, vantle_version());
        return 0;
    }
    if (!strcmp(command, "help")) {
        const char *text = help_for(argv[2]);
        if (!text)
            return usage_error("no command %s", argv[2]);
        return fputs(text, stdout), 0;
    }
    if (!strcmp(command, "demo")) {
        for (int i = 2; i < argc; ++i)
            if (!strcmp(argv[i], "-v") || !strcmp(argv[i], "--verbose"))
                verbose = 1;
            else if (argv[i][0] == '-')
                return usage_error("%s does not apply to demo", argv[i]);
        const char *dir = "vantle-demo";
        for (int i = 2; i < argc; ++i)
            if (argv[i][0] != '-')
                dir = argv[i];
        return run_demo(dir);
    }
    static const struct {
        const char *name;
        int id;
    } commands[] = {{"draw", CMD_DRAW}, {"add", CMD_ADD}, {"boxed", CMD_BOXED}, {"centered", CMD_CENTERED},
                    {"create", CMD_CREATE}, {"batch", CMD_BATCH}};
    int id = 0;
    for (size_t i = 0; i < sizeof commands / sizeof commands[0]; ++i)
        if (!strcmp(command, commands[i].name))
            id = commands[i].id;
    if (!id)
        return usage_error("unknown command %s", command);
    if (!vantle_init()) {
        say("%s", vantle_last_error());
        return 1;
    }

    static struct request r;
    init_request(&r, id);
    if (!parse_arguments(&r, argc - 2, argv + 2))
        return 2;
    struct job_list list = {NULL, 0};
    if (id == CMD_BATCH) {
        if (r.positional_count != 1)
            return usage_error("batch takes one JOBFILE (or --csv TABLE)");
        const int status = r.csv ? plan_csv(r.positional[0], &r, &list) : plan_batch(r.positional[0], &r, &list);
        if (status)
            return status;
        return run_jobs(&list, &r, 1);
    }
    if (!plan_jobs(&r, &list))
        return 2;
    return run_jobs(&list, &r, r.output_dir || r.output_pattern);
}
