/* vantle: draw text onto image files from the command line.
 *
 * A client of the library's public header, nothing more: each subcommand is
 * one library call, and `demo` makes a few pictures with no input files. */

#include "vantle.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

/* Runs one subcommand per process and turns its outcome into the exit status: 0 for success, 1
   when a library call or the demo's directory fails, 2 for a bad command line. main fills a struct
   of defaults, parse_options overwrites it from the option words and packs the remaining words to
   the front of the same array, and main then picks the subcommand by its name and the number of
   those words. Options are parsed before the command name is looked at, so any command accepts
   every option and uses the ones it needs. */
static const char usage[] =
    "usage: vantle COMMAND ARGUMENTS [OPTIONS]\n"
    "\n"
    "  add      INPUT OUTPUT TEXT   draw TEXT at --x, --y with --opacity\n"
    "  boxed    INPUT OUTPUT TEXT   draw TEXT on a --box coloured box with --padding\n"
    "  centered INPUT OUTPUT TEXT   draw TEXT centred on the image\n"
    "  create   OUTPUT [TEXT]       write a new --width x --height image of one --background colour\n"
    "  demo     [DIRECTORY]         make a few example pictures (default: vantle-demo)\n"
    "\n"
    "options (defaults in brackets):\n"
    "  --x N, --y N           top-left corner of the text or box, in pixels [10, 10]\n"
    "  --size PX              pixel height of the text [24]\n"
    "  --color COLOUR         text colour [255,255,255]\n"
    "  --opacity F            0 to 1, for add [1]\n"
    "  --box COLOUR           box colour, for boxed [0,0,0]\n"
    "  --padding N            space around the text in the box, for boxed [8]\n"
    "  --width N, --height N  size of a new image, for create [800, 450]\n"
    "  --background COLOUR    colour of a new image, for create [32,48,80]\n"
    "\n"
    "COLOUR is R,G,B (each 0..255) or #rrggbb. The output's extension (.png, .jpg,\n"
    ".jpeg, .bmp) chooses its format. TEXT is drawn byte by byte; a line feed starts\n"
    "a new line (in bash: $'first\\nsecond').\n";

struct rgb {
    int r, g, b;
};

struct options {
    int x, y, size, padding, width, height;
    float opacity;
    struct rgb color, box, background;
};

/* Returns 1 so that a caller can print and leave in one statement, with the result going straight
   out as the exit status. */
static int fail(const char *what)
{
    fprintf(stderr, "vantle: %s\n", what);
    return 1;
}

static int parse_int(const char *s, int *out)
{
    char *end;
    /* strtol sets errno on overflow but does not clear it on success, so a stale value would
       reject a good number. */
    errno = 0;
    long v = strtol(s, &end, 10);
    /* end == s catches words with no digits, *end catches a tail as in "12px", and the int bounds
       matter where long is wider than int. */
    if (errno || end == s || *end || v < INT_MIN || v > INT_MAX)
        return 0;
    *out = (int)v;
    return 1;
}

/* Checks that the whole word is a number, not that it lies in 0 to 1: 1.5 goes on to the library
   unchanged. */
static int parse_float(const char *s, float *out)
{
    char *end;
    errno = 0;
    float v = strtof(s, &end);
    if (errno || end == s || *end)
        return 0;
    *out = v;
    return 1;
}

static int parse_colour(const char *s, struct rgb *out)
{
    unsigned r, g, b;
    int used = 0;
    /* used must be 6 because a field can match with one digit: "#12345g" still converts three
       fields but stops after 5 characters. "#ff8000" gives 255, 128, 0. */
    if (s[0] == '#' && strlen(s) == 7 && sscanf(s + 1, "%2x%2x%2x%n", &r, &g, &b, &used) == 3 && used == 6) {
        *out = (struct rgb){(int)r, (int)g, (int)b};
        return 1;
    }
    /* "1,2,3,4" converts three numbers but leaves s[used] at a comma, so it is refused. "-1" wraps
       to a huge unsigned value and fails the upper bound. */
    if (sscanf(s, "%u,%u,%u%n", &r, &g, &b, &used) == 3 && s[used] == '\0' && r < 256 && g < 256 && b < 256) {
        *out = (struct rgb){(int)r, (int)g, (int)b};
        return 1;
    }
    return 0;
}

/* Takes the options out of argv, leaving the positional arguments in order;
 * answers their count, or -1 after reporting a bad option. */
static int parse_options(int argc, char **argv, struct options *o)
{
    /* n never passes i, so packing in place cannot overwrite a word still to be read: "a.png --x 5
       b.png hi" leaves a.png, b.png, hi and returns 3. */
    int n = 0;
    for (int i = 0; i < argc; ++i) {
        const char *a = argv[i];
        /* A lone "--" is kept as a positional argument and does not end the options; so are words
           with a single dash. */
        if (strncmp(a, "--", 2) != 0 || strcmp(a, "--") == 0) {
            argv[n++] = argv[i];
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "vantle: %s needs a value\n", a);
            return -1;
        }
        /* The next word is taken whatever it looks like, which lets "--x -5" work. A repeated
           option overwrites the earlier value. */
        const char *v = argv[++i];
        int ok;
        if (!strcmp(a, "--x")) ok = parse_int(v, &o->x);
        else if (!strcmp(a, "--y")) ok = parse_int(v, &o->y);
        else if (!strcmp(a, "--size")) ok = parse_int(v, &o->size);
        else if (!strcmp(a, "--padding")) ok = parse_int(v, &o->padding);
        else if (!strcmp(a, "--width")) ok = parse_int(v, &o->width);
        else if (!strcmp(a, "--height")) ok = parse_int(v, &o->height);
        else if (!strcmp(a, "--opacity")) ok = parse_float(v, &o->opacity);
        else if (!strcmp(a, "--color")) ok = parse_colour(v, &o->color);
        else if (!strcmp(a, "--box")) ok = parse_colour(v, &o->box);
        else if (!strcmp(a, "--background")) ok = parse_colour(v, &o->background);
        else {
            fprintf(stderr, "vantle: unknown option %s\n%s", a, usage);
            return -1;
        }
        if (!ok) {
            fprintf(stderr, "vantle: bad value for %s: %s\n", a, v);
            return -1;
        }
    }
    return n;
}

static int report(int ok, const char *output)
{
    if (!ok)
        return fail(vantle_last_error());
    printf("wrote %s\n", output);
    return 0;
}

static int run_demo(const char *dir)
{
    /* An existing directory is accepted so the demo can be run again; missing parents are not
       created. */
    if (mkdir(dir, 0777) != 0 && errno != EEXIST) {
        perror(dir);
        return 1;
    }
    char card[4096], caption[4096], label[4096], mark[4096];
    if (snprintf(card, sizeof card, "%s/card.png", dir) >= (int)sizeof card)
        return fail("directory name too long");
    snprintf(caption, sizeof caption, "%s/captioned.png", dir);
    snprintf(label, sizeof label, "%s/labelled.jpg", dir);
    snprintf(mark, sizeof mark, "%s/watermarked.bmp", dir);

    /* Each call reads the picture the one before it wrote, so the order matters. The || chain
       stops at the first failure, leaving that call's message for vantle_last_error. */
    if (!vantle_create(card, "vantle\ntext on images, pixel for pixel", 800, 450, 56, 250, 244, 228, 32, 48, 80) ||
        !vantle_add(card, caption, "A caption at (24, 396), 80% opaque", 24, 396, 30, 0.8f, 255, 214, 120) ||
        !vantle_add_boxed(caption, label, "NEW", 640, 24, 40, 32, 48, 80, 255, 214, 120, 12) ||
        !vantle_centered(label, mark, "\n\n\n\ndraft", 60, 96, 112, 150))
        return fail(vantle_last_error());
    printf("wrote %s, %s, %s and %s\n", card, caption, label, mark);
    return 0;
}

int main(int argc, char **argv)
{
    /* Values go by position and must follow the field order of struct options; the usage text
       repeats them as the defaults. */
    struct options o = {10, 10, 24, 8, 800, 450, 1.0f, {255, 255, 255}, {0, 0, 0}, {32, 48, 80}};
    /* argc is tested first, so argv[1] is compared only when there is one. */
    if (argc < 2 || !strcmp(argv[1], "-h") || !strcmp(argv[1], "--help")) {
        fputs(usage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    const char *command = argv[1];
    char **args = argv + 2;
    const int n = parse_options(argc - 2, args, &o);
    if (n < 0)
        return 2;

    if (!strcmp(command, "add") && n == 3)
        return report(vantle_add(args[0], args[1], args[2], o.x, o.y, o.size, o.opacity, o.color.r, o.color.g,
                                 o.color.b), args[1]);
    if (!strcmp(command, "boxed") && n == 3)
        return report(vantle_add_boxed(args[0], args[1], args[2], o.x, o.y, o.size, o.color.r, o.color.g, o.color.b,
                                       o.box.r, o.box.g, o.box.b, o.padding), args[1]);
    if (!strcmp(command, "centered") && n == 3)
        return report(vantle_centered(args[0], args[1], args[2], o.size, o.color.r, o.color.g, o.color.b), args[1]);
    /* n decides whether there is a text, not args[1]: after "create out.png --width 100" that slot
       still holds "--width". */
    if (!strcmp(command, "create") && (n == 1 || n == 2))
        return report(vantle_create(args[0], n == 2 ? args[1] : NULL, o.width, o.height, o.size, o.color.r,
                                    o.color.g, o.color.b, o.background.r, o.background.g, o.background.b), args[0]);
    if (!strcmp(command, "demo") && n <= 1)
        return run_demo(n == 1 ? args[0] : "vantle-demo");
    /* A known command with the wrong number of arguments also ends up here. */
    fprintf(stderr, "vantle: wrong command or arguments\n%s", usage);
    return 2;
}
