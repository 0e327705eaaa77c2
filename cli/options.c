/* Values and options: a command line read into a request.
 *
 * Each option says which commands take it; any other command refuses it.
 * Values are taken as they stand, even when they start with '-'. */
#include "vantle.h"
#include "cli.h"
#include "colours.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* Succeeds only when the whole of `s` is one base-10 number: "12px", "1.5" and an empty string are
   refused, while strtol itself lets a leading sign or white space through. On failure *out keeps
   its value. The cast to int relies on lo and hi both fitting in an int, so callers pass at most
   INT_MIN..INT_MAX. */
static int parse_int(const char *s, long lo, long hi, int *out)
{
    char *end;
    /* strtol sets errno on overflow but does not clear it on success, so a value left by an
       earlier call would make a good number look out of range. */
    errno = 0;
    const long v = strtol(s, &end, 10);
    /* `end == s` catches text with no digits at all, and `*end` catches anything left after them. */
    if (errno || end == s || *end || v < lo || v > hi)
        return 0;
    *out = (int)v;
    return 1;
}

/* Splits "A<sep>B" into A (copied into `first`) and B; answers 0 without
 * a separator, with an empty A or with one too long. */
static int split_pair(const char *s, char sep, char (*first)[32], const char **second)
{
    const char *mid = strchr(s, sep);
    /* A missing separator and an empty A both come out as length 0, so one test below refuses
       both. */
    const size_t n = mid ? (size_t)(mid - s) : 0;
    /* `sizeof *first` is the size of the caller's array, 32, which leaves room for 31 characters
       and the NUL. */
    if (n == 0 || n >= sizeof *first)
        return 0;
    memcpy(*first, s, n);
    (*first)[n] = '\0';
    *second = mid + 1;
    return 1;
}

/* "A<sep>B", each a whole number within lo..hi, nothing around them. */
static int parse_pair(const char *s, char sep, long lo, long hi, int *a, int *b)
{
    char first[32];
    const char *second;
    /* The split is at the first separator, so "1,2,3" leaves "2,3" for the second number, which
       parse_int refuses. *a may already be written when the second number fails, so a caller has
       to drop both on a 0. */
    return split_pair(s, sep, &first, &second) && parse_int(first, lo, hi, a) && parse_int(second, lo, hi, b);
}

/* A length: whole pixels within lo..hi, or a percentage from 0 to 1000 of
 * the image's side ("4%", "2.5%"; from -1000 where pixels may be negative). */
static int parse_length(const char *s, long lo, long hi, struct length *out)
{
    char *end;
    const float v = strtof(s, &end);
    /* The percent sign has to be the very last character: "4%" leaves `end` on the sign with the
       NUL behind it, while "4%x" falls through to parse_int and is refused there. */
    if (end != s && end[0] == '%' && end[1] == '\0') {
        /* Written as a negated range so that "nan%" is refused too, since every comparison with
           NaN is false. A negative `lo` is what opens the range below zero, as --offset does by
           passing INT_MIN. */
        if (!(v >= (lo < 0 ? -1000.0f : 0.0f) && v <= 1000.0f))
            return 0;
        *out = (struct length){0, v, 1};
        return 1;
    }
    /* Pixels are read afresh as an integer instead of rounding `v`, so "2.5" without a percent
       sign is an error, and large pixel counts don't lose digits in a float. */
    int pixels;
    if (!parse_int(s, lo, hi, &pixels))
        return 0;
    *out = (struct length){pixels, 0.0f, 0};
    return 1;
}

/* "A<sep>B" of two lengths. */
static int parse_length_pair(const char *s, char sep, long lo, long hi, struct length *a, struct length *b)
{
    char first[32];
    const char *second;
    return split_pair(s, sep, &first, &second) && parse_length(first, lo, hi, a) && parse_length(second, lo, hi, b);
}

/* A number from 0 to 1 with nothing after it; *out is written only on success. The negated range
   also turns NaN away, which a plain `v < 0 || v > 1` would let in. */
static int parse_fraction(const char *s, float *out)
{
    char *end;
    const float v = strtof(s, &end);
    if (end == s || *end || !(v >= 0.0f && v <= 1.0f))
        return 0;
    *out = v;
    return 1;
}

/* The digit's value, 0 to 15, or -1 for a character that is no hexadecimal digit. */
static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    /* Setting bit 0x20 turns 'A'..'F' into 'a'..'f'. Digits are tested before this step because it
       would also turn the control bytes 0x10..0x19 into '0'..'9'. */
    c = (char)(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

/* Tries #rgb or #rrggbb, then R,G,B, then the table of names, and writes *out only once a form has
   matched in full. A bad digit in a # form of the right length ends the search at once. */
static int parse_colour(const char *s, struct rgb *out)
{
    const size_t n = strlen(s);
    if (s[0] == '#' && (n == 4 || n == 7)) {
        int d[6];
        /* The digits land in `d` one place down, since s[0] is the '#'; three or six of them are
           filled, matching the two lengths allowed above. */
        for (size_t i = 1; i < n; ++i)
            if ((d[i - 1] = hex_digit(s[i])) < 0)
                return 0;
        /* A short form repeats its digit: 'a' is 10, and 10 * 17 = 170 = 0xaa. In the long form
           "#1e90ff", the red is 1 * 16 + 14 = 30. */
        if (n == 4)
            *out = (struct rgb){d[0] * 17, d[1] * 17, d[2] * 17};
        else
            *out = (struct rgb){d[0] * 16 + d[1], d[2] * 16 + d[3], d[4] * 16 + d[5]};
        return 1;
    }
    int r, g, b;
    const char *comma = strchr(s, ',');
    /* The part after the first comma is read as a pair, so exactly three numbers pass. The length
       test keeps the first number to 7 characters, which with its NUL just fills `first`; without
       it the memcpy below could run past the array. */
    if (comma && parse_pair(comma + 1, ',', 0, 255, &g, &b) && comma - s < 8) {
        char first[8];
        memcpy(first, s, (size_t)(comma - s));
        first[comma - s] = '\0';
        if (parse_int(first, 0, 255, &r) && strchr("0123456789", s[n - 1])) {
            *out = (struct rgb){r, g, b};
            return 1;
        }
    }
    /* Names match without regard to case. */
    for (size_t i = 0; i < sizeof css_colours / sizeof css_colours[0]; ++i)
        if (strcasecmp(s, css_colours[i].name) == 0) {
            *out = (struct rgb){css_colours[i].r, css_colours[i].g, css_colours[i].b};
            return 1;
        }
    return 0;
}

/* The position in this list is the gravity's value, laid out as a grid of three rows: value % 3 is
   the column and value / 3 the row. plan_jobs relies on that to find the middle column and row;
   "top" is 1, so column 1 and row 0. Reordering the names would break both. */
static const char *const gravity_names[] = {"top-left", "top", "top-right", "left", "center",
                                            "right", "bottom-left", "bottom", "bottom-right"};

static int parse_gravity(const char *s, int *out)
{
    /* "centre" is a second spelling of entry 4. Unlike colour names, these must be in lower case. */
    for (int i = 0; i < 9; ++i)
        if (strcmp(s, gravity_names[i]) == 0 || (i == 4 && strcmp(s, "centre") == 0)) {
            *out = i;
            return 1;
        }
    return 0;
}

/* The value is computed from the name's place, so the centre and right constants must be two and
   three times VANTLE_ALIGN_LEFT, in the order of this list. */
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

/* "png", "jpeg", "bmp" or "webp" from a --format value, and "gif" too for
 * the commands that write animations. */
static const char *format_named(const char *s, int animations)
{
    /* Answers one lower-case spelling per format whatever the case typed, so check_output can
       compare formats with plain strcmp. The strings are literals, not to be freed. */
    if (animations && strcasecmp(s, "gif") == 0)
        return "gif";
    if (strcasecmp(s, "png") == 0)
        return "png";
    /* Both spellings become "jpeg". */
    if (strcasecmp(s, "jpeg") == 0 || strcasecmp(s, "jpg") == 0)
        return "jpeg";
    if (strcasecmp(s, "bmp") == 0)
        return "bmp";
    if (strcasecmp(s, "webp") == 0)
        return "webp";
    return NULL;
}

/* One row per spelling: the name, the option's id, the commands that take it as a mask of bits,
   and whether a value follows. Spellings such as --color and --colour share an id, so the apply
   functions need no second case. A new option needs a row here and a case in one of those
   functions. */
const struct option_info options[] = {
    {"--text", OPT_TEXT, CMD_DRAW, 1},
    {"--size", OPT_SIZE, CMD_DRAW | CMD_ADD | CMD_BOXED | CMD_CENTERED | CMD_CREATE | CMD_MEASURE, 1},
    {"--color", OPT_COLOR, CMD_DRAW | CMD_ADD | CMD_BOXED | CMD_CENTERED | CMD_CREATE, 1},
    {"--colour", OPT_COLOR, CMD_DRAW | CMD_ADD | CMD_BOXED | CMD_CENTERED | CMD_CREATE, 1},
    {"--opacity", OPT_OPACITY, CMD_DRAW | CMD_ADD, 1},
    {"--gravity", OPT_GRAVITY, CMD_DRAW, 1},
    {"--offset", OPT_OFFSET, CMD_DRAW, 1},
    {"--align", OPT_ALIGN, CMD_DRAW | CMD_MEASURE, 1},
    {"--box", OPT_BOX, CMD_DRAW | CMD_BOXED | CMD_MEASURE, 1},
    {"--padding", OPT_PADDING, CMD_DRAW | CMD_BOXED | CMD_MEASURE, 1},
    {"--wrap", OPT_WRAP, CMD_DRAW | CMD_MEASURE, 1},
    {"--fit", OPT_FIT, CMD_DRAW | CMD_MEASURE, 1},
    {"--min-size", OPT_MIN_SIZE, CMD_DRAW | CMD_MEASURE, 1},
    {"--line-spacing", OPT_LINE_SPACING, CMD_DRAW | CMD_MEASURE, 1},
    {"--letter-spacing", OPT_LETTER_SPACING, CMD_DRAW | CMD_MEASURE, 1},
    {"--outline", OPT_OUTLINE, CMD_DRAW | CMD_MEASURE, 1},
    {"--outline-color", OPT_OUTLINE_COLOR, CMD_DRAW, 1},
    {"--outline-colour", OPT_OUTLINE_COLOR, CMD_DRAW, 1},
    {"--shadow", OPT_SHADOW, CMD_DRAW | CMD_MEASURE, 1},
    {"--shadow-blur", OPT_SHADOW_BLUR, CMD_DRAW | CMD_MEASURE, 1},
    {"--shadow-color", OPT_SHADOW_COLOR, CMD_DRAW, 1},
    {"--shadow-colour", OPT_SHADOW_COLOR, CMD_DRAW, 1},
    {"--shadow-opacity", OPT_SHADOW_OPACITY, CMD_DRAW | CMD_MEASURE, 1},
    {"--box-opacity", OPT_BOX_OPACITY, CMD_DRAW | CMD_MEASURE, 1},
    {"--angle", OPT_ANGLE, CMD_DRAW | CMD_MEASURE, 1},
    {"--tile", OPT_TILE, CMD_DRAW, 1},
    {"--json", OPT_JSON, CMD_MEASURE, 0},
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
    {"--fields", OPT_FIELDS, CMD_DRAW | CMD_BATCH, 0},
    {"--first-frame", OPT_FIRST_FRAME, CMD_DRAW | CMD_BATCH, 0},
    {"--quality", OPT_QUALITY, CMD_DRAW | CMD_ADD | CMD_BOXED | CMD_CENTERED | CMD_CREATE, 1},
    {"--subsampling", OPT_SUBSAMPLING, CMD_DRAW | CMD_ADD | CMD_BOXED | CMD_CENTERED | CMD_CREATE, 1},
    {"--compact", OPT_COMPACT, CMD_DRAW | CMD_ADD | CMD_BOXED | CMD_CENTERED | CMD_CREATE, 0},
    {"--exact", OPT_EXACT, CMD_DRAW | CMD_ADD | CMD_BOXED | CMD_CENTERED | CMD_CREATE, 0},
    {"--lossless", OPT_LOSSLESS, CMD_DRAW | CMD_ADD | CMD_BOXED | CMD_CENTERED | CMD_CREATE, 0},
    {"--skip-existing", OPT_SKIP_EXISTING, CMD_DRAW | CMD_ADD | CMD_BOXED | CMD_CENTERED | CMD_CREATE | CMD_BATCH, 0},
    {"--format", OPT_FORMAT, CMD_DRAW | CMD_ADD | CMD_BOXED | CMD_CENTERED | CMD_CREATE | CMD_BATCH, 1},
    {"--output-dir", OPT_OUTPUT_DIR, CMD_DRAW, 1},
    {"--output", OPT_OUTPUT, CMD_DRAW, 1},
    {"--jobs", OPT_JOBS, CMD_DRAW | CMD_BATCH, 1},
    {"--shard", OPT_SHARD, CMD_DRAW | CMD_BATCH, 1},
    {"--verbose", OPT_VERBOSE, CMD_DRAW | CMD_ADD | CMD_BOXED | CMD_CENTERED | CMD_CREATE | CMD_BATCH | CMD_MEASURE, 0},
    {"-v", OPT_VERBOSE, CMD_DRAW | CMD_ADD | CMD_BOXED | CMD_CENTERED | CMD_CREATE | CMD_BATCH | CMD_MEASURE, 0},
};
/* A file that sees just a declaration of `options` without its length cannot take its sizeof,
   hence the count beside it. */
const size_t option_count = sizeof options / sizeof options[0];

/* The command's word for messages. It expects a single command bit; whatever has no case of its
   own is called "batch". */
const char *command_name(int command)
{
    switch (command) {
    case CMD_DRAW: return "draw";
    case CMD_ADD: return "add";
    case CMD_BOXED: return "boxed";
    case CMD_CENTERED: return "centered";
    case CMD_CREATE: return "create";
    case CMD_MEASURE: return "measure";
    default: return "batch";
    }
}

/* The text that the next per-text option applies to. */
static struct text_options *current_text(struct request *r)
{
    /* Before the first --text this is the defaults, which every later --text copies; after it, the
       latest text. With "--size 30 --text A --text B --size 40", A is drawn at 30 and B at 40. The
       pointer into `texts` holds only until the next --text, whose realloc may move the array. */
    return r->text_count > 0 ? &r->texts[r->text_count - 1] : &r->defaults;
}

/* A text's own option: what it says, its size, colour, place and lines; -1 for
 * an option of another kind. */
static int apply_text_option(struct request *r, const struct option_info *o, const char *value)
{
    struct text_options *t = current_text(r);
    int x;
    /* In this and the other apply functions 1 means applied, -1 means the option belongs to
       another group, and 0 means an error was reported: the comma operator drops the 2 that
       usage_error returns. */
    switch (o->id) {
    case OPT_TEXT: {
        /* After this call `t` may point into the old array, so this case must not use it. */
        struct text_options *grown = realloc(r->texts, sizeof *grown * (size_t)(r->text_count + 1));
        if (!grown)
            out_of_memory();
        r->texts = grown;
        /* The copy comes from the defaults, not from the text before, so one text's options do not
           leak into the next. `text` is set after it because the copy overwrites the whole struct.
           The string itself is not copied and must outlive the request. */
        r->texts[r->text_count] = r->defaults;
        r->texts[r->text_count++].text = value;
        return 1;
    }
    case OPT_SIZE:
        /* parse_length lets 0% through, so a relative size needs its own test for being above
           zero. */
        if (!parse_length(value, 1, 100000, &t->size) || (t->size.relative && !(t->size.percent > 0.0f)))
            return usage_error("--size must be a whole number from 1 to 100000 or a percentage of the image's height "
                               "(above 0%% up to 1000%%), not '%s'", value), 0;
        return 1;
    case OPT_COLOR:
        if (!parse_colour(value, &t->color))
            return usage_error("--color must be R,G,B (each 0..255), #rgb, #rrggbb or a CSS colour name, not '%s'", value), 0;
        return 1;
    case OPT_OPACITY:
    case OPT_SHADOW_OPACITY:
    case OPT_BOX_OPACITY:
        /* Three options share the range and the message; the id picks the field, and o->name shows
           the option as it was typed. */
        if (!parse_fraction(value, o->id == OPT_OPACITY ? &t->opacity : o->id == OPT_BOX_OPACITY ? &t->box_opacity
                                                                                                 : &t->shadow_opacity))
            return usage_error("%s must be a number from 0 to 1, not '%s'", o->name, value), 0;
        return 1;
    case OPT_GRAVITY:
        if (!parse_gravity(value, &t->gravity))
            return usage_error("--gravity must be top-left, top, top-right, left, center, right, bottom-left, "
                               "bottom or bottom-right, not '%s'", value), 0;
        return 1;
    case OPT_OFFSET:
        if (!parse_length_pair(value, ',', INT_MIN, INT_MAX, &t->x, &t->y))
            return usage_error("--offset must be X,Y in whole pixels (each within %d..%d) or percentages of the "
                               "image's width and height (-1000%% to 1000%%), not '%s'", INT_MIN, INT_MAX, value), 0;
        /* Records that the place was asked for. Without it plan_jobs would put its own margins, 10
           or 0 by gravity, over an explicit offset. */
        t->offset_given = 1;
        return 1;
    case OPT_ALIGN:
        if (!parse_align(value, &t->align))
            return usage_error("--align must be left, center or right, not '%s'", value), 0;
        return 1;
    case OPT_BOX:
        if (!parse_colour(value, &t->box))
            return usage_error("--box must be R,G,B (each 0..255), #rgb, #rrggbb or a CSS colour name, not '%s'", value), 0;
        /* A flag of its own, since black is both a valid colour and what an unset box holds. */
        t->boxed = 1;
        return 1;
    case OPT_PADDING:
        if (!parse_int(value, 0, 4096, &t->padding))
            return usage_error("--padding must be a whole number from 0 to 4096, not '%s'", value), 0;
        return 1;
    case OPT_X:
    case OPT_Y:
        /* Read into a local first because the field is a struct length; assigning the whole struct
           also resets its percentage and its relative mark. */
        if (!parse_int(value, INT_MIN, INT_MAX, &x))
            return usage_error("%s must be a whole number of pixels, not '%s'", o->name, value), 0;
        *(o->id == OPT_X ? &t->x : &t->y) = (struct length){x, 0.0f, 0};
        return 1;
    case OPT_WRAP:
        /* Zero is allowed and equals the unset value, so "--wrap 0" after a --text undoes a wrap
           set in the defaults. */
        if (!parse_length(value, 0, INT_MAX, &t->wrap))
            return usage_error("--wrap must be a width in whole pixels or a percentage of the image's width, not '%s'",
                               value), 0;
        return 1;
    case OPT_FIT:
        /* Each side is a length by its own, so "640x50%" is valid. As with --size, 0% passes
           parse_length and is refused here. */
        if (!parse_length_pair(value, 'x', 1, INT_MAX, &t->fit_width, &t->fit_height) ||
            (t->fit_width.relative && !(t->fit_width.percent > 0.0f)) ||
            (t->fit_height.relative && !(t->fit_height.percent > 0.0f)))
            return usage_error("--fit must be WxH, each in whole pixels of at least 1 or a percentage of the image's "
                               "side above 0%%, not '%s'", value), 0;
        return 1;
    case OPT_MIN_SIZE:
        if (!parse_int(value, 1, 100000, &t->min_size))
            return usage_error("--min-size must be a whole number from 1 to 100000, not '%s'", value), 0;
        return 1;
    case OPT_LINE_SPACING:
    case OPT_LETTER_SPACING:
        if (!parse_int(value, -4096, 4096, o->id == OPT_LINE_SPACING ? &t->line_spacing : &t->letter_spacing))
            return usage_error("%s must be a whole number of pixels from -4096 to 4096, not '%s'", o->name, value), 0;
        return 1;
    default:
        return -1;
    }
}

/* A text's outline, shadow, angle or tiling; -1 for an option of another kind. */
static int apply_effect_option(struct request *r, const struct option_info *o, const char *value)
{
    struct text_options *t = current_text(r);
    switch (o->id) {
    case OPT_OUTLINE:
        if (!parse_int(value, 0, 100, &t->outline))
            return usage_error("--outline must be a width in whole pixels from 0 to 100, not '%s'", value), 0;
        return 1;
    case OPT_OUTLINE_COLOR:
    case OPT_SHADOW_COLOR:
        if (!parse_colour(value, o->id == OPT_OUTLINE_COLOR ? &t->outline_color : &t->shadow_color))
            return usage_error("%s must be R,G,B (each 0..255), #rgb, #rrggbb or a CSS colour name, not '%s'", o->name,
                               value), 0;
        return 1;
    case OPT_SHADOW:
        if (!parse_pair(value, ',', -4096, 4096, &t->shadow_dx, &t->shadow_dy))
            return usage_error("--shadow must be DX,DY in whole pixels (each from -4096 to 4096), not '%s'", value), 0;
        /* The flag tells "0,0", a valid shadow, from no shadow given. The blur, colour and opacity
           options leave it alone. */
        t->shadowed = 1;
        return 1;
    case OPT_SHADOW_BLUR:
        if (!parse_int(value, 0, 255, &t->shadow_blur))
            return usage_error("--shadow-blur must be a radius in whole pixels from 0 to 255, not '%s'", value), 0;
        return 1;
    case OPT_ANGLE: {
        char *end;
        const float v = strtof(value, &end);
        /* The negated range refuses NaN and infinities as well as angles beyond 100 full turns
           either way. */
        if (end == value || *end || !(v >= -36000.0f && v <= 36000.0f))
            return usage_error("--angle must be a number of degrees from -36000 to 36000, not '%s'", value), 0;
        t->angle = v;
        return 1;
    }
    case OPT_TILE:
        if (!parse_pair(value, ',', 0, 65536, &t->gap_x, &t->gap_y))
            return usage_error("--tile must be GX,GY, the gaps between copies in whole pixels (each 0 to 65536), "
                               "not '%s'", value), 0;
        /* Gaps of 0,0 are valid, so the gaps alone could not tell whether tiling was asked for. */
        t->tiled = 1;
        return 1;
    default:
        return -1;
    }
}

/* How the image is made, treated and written; -1 for an option of another kind. */
static int apply_output_option(struct request *r, const struct option_info *o, const char *value)
{
    switch (o->id) {
    case OPT_WIDTH:
    case OPT_HEIGHT:
        if (!parse_int(value, 1, INT_MAX, o->id == OPT_WIDTH ? &r->width : &r->height))
            return usage_error("%s must be a whole number of at least 1, not '%s'", o->name, value), 0;
        return 1;
    case OPT_BACKGROUND:
        if (!parse_colour(value, &r->background))
            return usage_error("--background must be R,G,B (each 0..255), #rgb, #rrggbb or a CSS colour name, not '%s'", value), 0;
        /* init_request has already put a colour in `background`, so the colour cannot show that
           the option was given; this flag does. For create the colour is kept without asking for
           flattening. */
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
    case OPT_QUALITY:
        /* The range starts at 1, which leaves 0 to mean "not given"; plan_jobs relies on that when
           it refuses --quality together with --lossless. */
        if (!parse_int(value, 1, 100, &r->quality))
            return usage_error("--quality must be a whole number from 1 to 100, not '%s'", value), 0;
        return 1;
    case OPT_SUBSAMPLING:
        /* The names are matched before atoi sees them, so it converts just these three, each to
           the number it spells. */
        if (strcmp(value, "auto") == 0)
            r->subsampling = VANTLE_SUBSAMPLING_AUTO;
        else if (strcmp(value, "444") == 0 || strcmp(value, "422") == 0 || strcmp(value, "420") == 0)
            r->subsampling = atoi(value);
        else
            return usage_error("--subsampling must be 444, 422, 420 or auto, not '%s'", value), 0;
        return 1;
    case OPT_COMPACT:
        r->compact = 1;
        return 1;
    case OPT_EXACT:
        r->exact = 1;
        return 1;
    case OPT_LOSSLESS:
        r->lossless = 1;
        return 1;
    case OPT_FORMAT:
        /* The same mask decides whether "gif" is accepted and which list of formats the message
           shows, so the two must change together. */
        if (!(r->format = format_named(value, r->command & (CMD_DRAW | CMD_BATCH))))
            return usage_error("--format must be png, jpeg, bmp%s, not '%s'",
                               r->command & (CMD_DRAW | CMD_BATCH) ? ", webp or gif" : " or webp", value), 0;
        return 1;
    default:
        return -1;
    }
}

/* How the run goes: its jobs, their outputs, its messages; -1 for an option of
 * another kind. */
static int apply_run_option(struct request *r, const struct option_info *o, const char *value)
{
    int x, y;
    switch (o->id) {
    case OPT_JSON:
        r->json = 1;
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
    case OPT_FIELDS:
        r->fields = 1;
        return 1;
    case OPT_FIRST_FRAME:
        r->first_frame = 1;
        return 1;
    case OPT_OUTPUT_DIR:
        /* "--output-dir=" arrives here as an empty string, not as a missing value. */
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
        /* As with the quality, 0 stays free to mean "not given", which plan_jobs tests. */
        if (!parse_int(value, 1, 4096, &r->jobs))
            return usage_error("--jobs must be a whole number from 1 to 4096, not '%s'", value), 0;
        return 1;
    case OPT_SHARD:
        /* Shards count from 0: of four, "0/4" to "3/4" are valid and "4/4" is refused. The locals
           keep a refused pair out of the request. */
        if (!parse_pair(value, '/', 0, INT_MAX, &x, &y) || y < 1 || x >= y)
            return usage_error("--shard must be I/N with 0 <= I < N, not '%s'", value), 0;
        r->shard_index = x, r->shard_count = y;
        return 1;
    case OPT_VERBOSE:
        /* A global, not a field of the request, so it holds for the whole process once any request
           sets it. */
        verbose = 1;
        return 1;

    default:
        return -1;
    }
}

/* Applies one option; answers 0 after reporting a usage error. */
static int apply_option(struct request *r, const struct option_info *o, const char *value)
{
    /* Each group is asked in turn while the answer is -1. A 0 stops the chain, so an error is
       reported once and no later group sees the option. */
    int applied = apply_text_option(r, o, value);
    if (applied < 0)
        applied = apply_effect_option(r, o, value);
    if (applied < 0)
        applied = apply_output_option(r, o, value);
    if (applied < 0)
        applied = apply_run_option(r, o, value);
    return applied > 0;
}

/* 24 pixels, white, at (10, 10) from the top left; a box is opaque with 8
 * pixels of padding, an outline and a shadow black, the shadow 60% opaque. */
struct text_options text_defaults(void)
{
    struct text_options t;
    /* Clears everything not set below: no text, box, shadow, outline, tiling or angle, and black
       for the box, outline and shadow colours. */
    memset(&t, 0, sizeof t);
    t.size.pixels = 24;
    t.color = (struct rgb){255, 255, 255};
    t.opacity = 1.0f;
    t.gravity = VANTLE_TOP_LEFT;
    /* For draw, plan_jobs replaces this place by one that suits the gravity unless --offset was
       given; for centered and create it sets 0,0. */
    t.x.pixels = t.y.pixels = 10;
    t.box_opacity = 1.0f;
    t.padding = 8;
    t.shadow_opacity = 0.6f;
    return t;
}

/* Must run before parse_arguments, which appends to the positional arguments and texts and so
   needs their counts at zero and `texts` at NULL. */
void init_request(struct request *r, int command)
{
    /* This forgets a `texts` array from earlier use without freeing it. */
    memset(r, 0, sizeof *r);
    r->command = command;
    r->defaults = text_defaults();
    r->width = 800, r->height = 450;
    r->background = (struct rgb){32, 48, 80};
    /* One shard of index 0 is the whole run; plan_jobs takes a count above 1 as a request for
       sharding. */
    r->shard_count = 1;
}

/* Reads a command's arguments (after the command word); answers 0 after
 * reporting a usage error. */
int parse_arguments(struct request *r, int argc, char **argv)
{
    /* Set by "--", after which every argument is positional, even one such as "--size". */
    int options_end = 0;
    for (int i = 0; i < argc; ++i) {
        const char *a = argv[i];
        /* A lone "-" stands for standard input or output and is positional; so is an empty
           argument, whose first character is the NUL. */
        if (options_end || a[0] != '-' || strcmp(a, "-") == 0) {
            /* `positional` is a fixed array, so its size is checked before each store. */
            if (r->positional_count == (int)(sizeof r->positional / sizeof r->positional[0]))
                return usage_error("too many arguments"), 0;
            r->positional[r->positional_count++] = a;
            continue;
        }
        if (strcmp(a, "--") == 0) {
            options_end = 1;
            continue;
        }
        /* Only long options may carry "=value", split at the first '=': "--text=a=b" gives the
           value "a=b". "-v=1" is looked up whole and is unknown. */
        const char *eq = strncmp(a, "--", 2) == 0 ? strchr(a, '=') : NULL;
        const size_t name_length = eq ? (size_t)(eq - a) : strlen(a);
        const struct option_info *o = NULL;
        /* Names must match in length as well as in characters, so "--box" is not taken for
           "--box-opacity" and abbreviations are unknown options. */
        for (size_t k = 0; k < sizeof options / sizeof options[0]; ++k)
            if (strlen(options[k].name) == name_length && strncmp(options[k].name, a, name_length) == 0)
                o = &options[k];
        if (!o)
            return usage_error("unknown option %.*s", (int)name_length, a), 0;
        if (!(o->commands & r->command))
            return usage_error("%s does not apply to %s", o->name, command_name(r->command)), 0;
        const char *value = NULL;
        if (o->takes_value) {
            /* A separate value is the next argument whatever it looks like: "--text --size" sets
               the text "--size". The ++i keeps the loop from reading it again as an option. */
            if (eq)
                value = eq + 1;
            else if (i + 1 < argc)
                value = argv[++i];
            else
                return usage_error("%s needs a value", o->name), 0;
        } else if (eq) {
            return usage_error("%s takes no value", o->name), 0;
        }
        /* Remembers the first text option given before any --text, so that plan_jobs can refuse a
           draw in which no text ever follows to use it. The test is by id, so the ids up to
           OPT_LAST_TEXT_OPTION must be those of a text's options. measure is left out. */
        if (o->id <= OPT_LAST_TEXT_OPTION && o->id != OPT_TEXT && r->text_count == 0 && !r->text_option &&
            r->command != CMD_MEASURE)
            r->text_option = o->name;
        /* Reading stops at the first error, with the options before it already applied and `texts`
           possibly allocated. */
        if (!apply_option(r, o, value))
            return 0;
    }
    return 1;
}
