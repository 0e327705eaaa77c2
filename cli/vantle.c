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

#include "vantle.h"
#include "cli.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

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
    "  draw --in-place INPUT...      each input replaced by its own drawing\n"
    "  batch JOBFILE      one draw per line of JOBFILE, on every core\n"
    "  add INPUT OUTPUT TEXT         draw TEXT at --x, --y\n"
    "  boxed INPUT OUTPUT TEXT       draw TEXT on a --box coloured box\n"
    "  centered INPUT OUTPUT TEXT    draw TEXT centred on the image\n"
    "  create OUTPUT [TEXT]          a new --width x --height image of one --background colour\n"
    "  measure TEXT [TEXT OPTIONS]   print the size and ink box drawing TEXT gives\n"
    "  demo [DIRECTORY]              make a few example pictures (default: vantle-demo)\n"
    "  help [COMMAND]                this text, or one command's\n"
    "\n"
    "options for every command:\n"
    "  -v, --verbose      say what was written\n"
    "  --format FORMAT    png, jpeg, bmp or webp, whatever the output's name\n"
    "  --version          the command's and the library's version\n"
    "\n"
    "INPUT may be - for standard input, OUTPUT - for standard output (with\n"
    "--format). An OUTPUT must end in .png, .jpg, .jpeg, .bmp or .webp, or --format\n"
    "must say what to write. TEXT is UTF-8; a line feed starts a new line. `--`\n"
    "ends the options; --name=value is --name value.\n"
    "\n"
    "exit status: 0 success, 1 a file failed, 2 a usage error\n"
    "\n"
    "examples:\n"
    "  vantle draw photo.jpg out.jpg --text 'A title' --size 64 --gravity top --offset 0,30 \\\n"
    "                                --text '(c) 2026' --gravity bottom-right --opacity 0.7\n"
    "  vantle draw --output-dir captioned --text 'Draft' --gravity center photos/*.jpg\n"
    "  vantle batch captions.txt --jobs 8\n"
    "  vantle help draw\n";

/* Printed by fputs and not used as a printf format, so percent signs in lines such as "--size 4%"
   stand as they are. The defaults in square brackets are plain words with no link to the values
   the program uses, so a default changed in the code has to be changed here as well. */
static const char help_draw[] =
    "usage: vantle draw INPUT OUTPUT [TEXT...]\n"
    "       vantle draw --output-dir DIR [TEXT...] INPUT...\n"
    "       vantle draw --output PATTERN [TEXT...] INPUT...\n"
    "       vantle draw --in-place [TEXT...] INPUT...\n"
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
    "  --box COLOUR         a box behind the text\n"
    "  --box-opacity F      the box's own opacity, 0 to 1 [1]\n"
    "  --padding N          the box's margin around the text, 0 to 4096 [8]\n"
    "  --wrap W             break lines at spaces to keep within W pixels\n"
    "  --fit WxH            the largest size up to --size that fits WxH, wrapped\n"
    "  --min-size PX        fitting's smallest size [1]\n"
    "  --line-spacing N     extra pixels on every line's height [0]\n"
    "  --letter-spacing N   extra pixels after every character but a line's last [0]\n"
    "  --outline W          a band W pixels wide around the glyphs, 0 to 100\n"
    "  --outline-color C    its colour [black]\n"
    "  --shadow DX,DY       a shadow moved by DX,DY\n"
    "  --shadow-blur R      its blur radius, 0 (sharp) to 255 [0]\n"
    "  --shadow-color C     its colour [black]\n"
    "  --shadow-opacity F   its opacity [0.6]\n"
    "  --angle DEG          turn the text anticlockwise about its centre\n"
    "  --tile GX,GY         repeat it over the image, GX,GY pixels apart\n"
    "--size, --offset, --wrap and --fit take percentages of the image's sides\n"
    "too (--size 4%, --offset 2%,3%, --fit 90%x20%), so one line suits every\n"
    "resolution: --size of the shorter side, the others of their own axis. A\n"
    "text partly or wholly off the image warns; each warning is said once a run,\n"
    "with the first file that gave it and how many others did.\n"
    "\n";
/* Past the length a C compiler must take in one string: in two parts. */
static const char help_draw_files[] =
    "Photos are drawn on upright (by their EXIF orientation) and written with\n"
    "their colour profile but without their EXIF block; a JPEG output gets any\n"
    "transparency flattened onto white.\n"
    "  --no-orient          leave the pixels as they are stored\n"
    "  --keep-exif          write the EXIF block back (its orientation upright)\n"
    "  --strip              write no profile and no EXIF\n"
    "  --background COLOUR  flatten transparency onto COLOUR, in any format\n"
    "\n"
    "  --fields             texts name fields of their input: {name}, {stem}, {ext},\n"
    "                       {width}, {height} (upright), {date} and {time} (taken),\n"
    "                       {camera}, {exif:TagName}; {{ and }} are braces. A field\n"
    "                       the file lacks is drawn empty, with a warning\n"
    "\n"
    "Files are written compact: a JPEG with Huffman tables made for the image, a\n"
    "PNG in the fewest bits a pixel that hold it. A JPEG input's quality and chroma\n"
    "sampling are kept; other inputs give quality 90 with chroma halved both ways.\n"
    "A WebP input written as WebP goes as it came (lossless, or lossy at its own\n"
    "quality); other inputs give lossy WebP at 90. The format is --format's, else\n"
    "the extension's: .png, .jpg or .jpeg, .bmp, .webp, .gif.\n"
    "  --quality Q          JPEG or WebP quality, 1 to 100 [the input's own, or 90]\n"
    "  --subsampling S      JPEG chroma: 444 (full), 422 (halved across), 420\n"
    "                       (halved both ways) or auto [auto: the input's, or 420]\n"
    "  --lossless           WebP: every pixel kept exactly\n"
    "  --exact              the plain writer's bytes: standard Huffman tables, an\n"
    "                       8-bit RGBA PNG, quality 92 unless --quality says (and\n"
    "                       chroma halved at 90 and below)\n"
    "\n"
    "An animated GIF or WebP written as .gif or .webp is captioned on every frame\n"
    "(texts made once for its screen), its frames, delays, loop count and\n"
    "transparency kept, one frame in memory at a time. Written as .png, .jpg or\n"
    ".bmp it gives its first frame, with a warning. Other inputs as .gif make a GIF\n"
    "of one frame.\n"
    "  --first-frame        read an animation as its first frame alone\n"
    "\n"
    "Many files: --output-dir DIR writes each INPUT under its own name in DIR;\n"
    "--output PATTERN names each output from {dir}, {name}, {stem} and {ext} of\n"
    "its input, as in '{dir}/{stem}-captioned.{ext}'.\n"
    "  --jobs N             worker processes [the CPUs this process may use]\n"
    "  --shard I/N          only every N-th file, from the I-th (0 <= I < N)\n"
    "  --skip-existing      leave out files whose output is there already\n"
    "  --in-place           let outputs replace inputs (refused otherwise); with\n"
    "                       no --output-dir or --output, every name is an input,\n"
    "                       replaced by its drawing with its EXIF kept (upright)\n"
    "                       unless --strip\n"
    "Every output is checked before anything is drawn: missing folders are made,\n"
    "and two jobs writing one file, or a job writing over an input, are refused.\n"
    "\n"
    "COLOUR is R,G,B (each 0..255), #rgb, #rrggbb or a CSS colour name.\n";

/* TEXT is a bare argument here, without --text: main wants exactly one positional and puts it into
   the request's default text, so the options beside it apply to it directly. */
static const char help_measure[] =
    "usage: vantle measure TEXT [--size PX] [--wrap W] [--fit WxH] [--min-size PX] [--box C] [--padding N]\n"
    "                           [--line-spacing N] [--letter-spacing N] [--outline W] [--shadow DX,DY]\n"
    "                           [--shadow-blur R] [--angle DEG] [--align HOW] [--json]\n"
    "\n"
    "Prints what drawing TEXT would give, one name=value line each (or one JSON\n"
    "object with --json): pixel_height (the size used, after fitting), fits (0,\n"
    "false in JSON, when even the smallest size does not), lines, width and\n"
    "height of the placed box, and ink_left, ink_top, ink_right, ink_bottom: the\n"
    "pixels drawing changes, relative to the box's corner. Sizes are in pixels:\n"
    "there is no image.\n";

/* Backslashes are doubled for the C compiler: \\n in this string reaches the reader as \n, which
   is what a job file must contain. TABLE is the same single positional as JOBFILE, and --csv just
   decides which planner main gives it to. */
static const char help_batch[] =
    "usage: vantle batch JOBFILE [--jobs N] [--shard I/N] [--skip-existing] [--in-place] [--fields]\n"
    "                    [--first-frame] [-v]\n"
    "       vantle batch --csv TABLE [...]\n"
    "\n"
    "Each line of JOBFILE holds the arguments of one `vantle draw`, split into\n"
    "words as a POSIX shell splits them (quotes and backslashes; no variables,\n"
    "globs or other expansions). Empty lines and lines starting with # are\n"
    "skipped. A word may be quoted $'...' with the escapes \\n \\t \\\\ \\' \\xHH, and a\n"
    "backslash at the end of a line joins the next. JOBFILE - is standard input.\n"
    "A line may give --skip-existing and --in-place for its own jobs; --jobs and\n"
    "--shard divide the whole batch and are refused in a line.\n"
    "\n"
    "--csv reads TABLE as CSV (RFC 4180; a UTF-8 BOM is passed over) whose first\n"
    "row names the columns, each once: input, output, text, and draw's options by\n"
    "their long names without the leading -- (size, gravity, box-opacity,\n"
    "skip-existing, ...). A row is a job; a bad row fails that job, with its line,\n"
    "and the rest go on. With --fields, the texts of every line or row name fields\n"
    "of their input, as draw's --fields.\n"
    "\n"
    "Every job runs, whatever fails; a progress line shows on a terminal, then a\n"
    "summary (on a terminal, with -v, or when something failed), and each failure\n"
    "with its reason. The exit status is 1 if any job failed. --shard I/N takes\n"
    "every N-th job from the I-th, so that N machines given I = 0 .. N-1 do each\n"
    "job exactly once.\n";

/* The shorthands add, boxed, centered and create have no code of their own in main. They differ
   from draw by the id given to init_request and then share its parsing, planning and running. */
static const char help_add[] =
    "usage: vantle add INPUT OUTPUT TEXT [--x N] [--y N] [--size PX] [--color COLOUR] [--opacity F]\n"
    "\n"
    "Draws TEXT with its top-left corner at (--x, --y) [10, 10]. Each shorthand\n"
    "also takes draw's photo options, --quality, --subsampling, --lossless and\n"
    "--exact.\n";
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
/* The 800 x 450 size and the colour 32,48,80 are written out again in the first job of run_demo,
   so changing the defaults of create leaves the demo's card as it was. */
static const char help_create[] =
    "usage: vantle create OUTPUT [TEXT] [--width N] [--height N] [--background COLOUR]\n"
    "                                   [--size PX] [--color COLOUR]\n"
    "\n"
    "Writes a new image [800 x 450] of one colour [32,48,80], with TEXT centred.\n";
/* The four file names repeat the ones run_demo builds, and the default directory repeats the one
   in main and in the general help; keep them all in step. */
static const char help_demo[] =
    "usage: vantle demo [DIRECTORY]\n"
    "\n"
    "Makes card.png, captioned.png, labelled.jpg and watermarked.bmp in\n"
    "DIRECTORY [vantle-demo].\n";

/* ------------------------------------------------------------------------
 * The demo pictures */

static int run_demo(const char *dir)
{
    /* A directory that is already there is accepted, so the demo can be run again over its own
       pictures. mkdir makes one level: for "a/b" with no "a" it fails, and the demo stops before
       drawing anything. */
    if (mkdir(dir, 0777) != 0 && errno != EEXIST) {
        say("cannot make %s: %s", dir, strerror(errno));
        return 1;
    }
    char card[4096], caption[4096], label[4096], mark[4096];
    /* snprintf returns the length it wanted to write, so 4096 or more means the path did not fit
       with its ending null. The comma drops the result of usage_error and makes 2 the return
       value. */
    if (snprintf(card, sizeof card, "%s/card.png", dir) >= (int)sizeof card)
        return usage_error("directory name too long"), 2;
    snprintf(caption, sizeof caption, "%s/captioned.png", dir);
    snprintf(label, sizeof label, "%s/labelled.jpg", dir);
    snprintf(mark, sizeof mark, "%s/watermarked.bmp", dir);

    /* Settings shared by the four texts. The offset is set to zero and marked as given, because
       the usual default is 10 pixels from an edge and not 0. */
    struct text_options base = text_defaults();
    base.color = (struct rgb){250, 244, 228};
    base.x.pixels = base.y.pixels = 0;
    base.offset_given = 1;
    /* These are copies by value, so base has to be complete before this line: a later change to it
       would reach none of the four, and a change to one text does not touch the others. */
    struct text_options title = base, line = base, tag = base, draft = base;
    /* The line feed makes two lines, centred as a block. The colour and the zero offset stay as
       base set them. */
    title.text = "vantle\ntext on images, pixel for pixel", title.size.pixels = 56, title.gravity = VANTLE_CENTER;
    /* The wording states the opacity, so 0.8f and "80%" have to change together. */
    line.text = "A caption, bottom left, 80% opaque", line.size.pixels = 30, line.opacity = 0.8f,
    line.color = (struct rgb){255, 214, 120};
    /* Offsets run inwards from the edges the gravity names: 24 pixels right of the left edge and
       24 up from the bottom, which is row 426 of a picture 450 high. */
    line.gravity = VANTLE_BOTTOM_LEFT, line.x.pixels = line.y.pixels = 24;
    /* The letters take the card's background colour, 32,48,80, and the box takes the caption's
       255,214,120. If either of those changes, change it here too. */
    tag.text = "NEW", tag.size.pixels = 40, tag.color = (struct rgb){32, 48, 80}, tag.gravity = VANTLE_TOP_RIGHT;
    tag.x.pixels = tag.y.pixels = 24, tag.boxed = 1, tag.box = (struct rgb){255, 214, 120}, tag.padding = 12;
    /* Bottom gravity centres the text across the picture, so x stays 0 and y alone lifts it: 90
       pixels up from row 450 is row 360, which keeps it above the caption. */
    draft.text = "draft", draft.size.pixels = 60, draft.color = (struct rgb){96, 112, 150}, draft.gravity = VANTLE_BOTTOM;
    draft.y.pixels = 90, draft.opacity = 0.9f;
    /* A chain: the output of each job is the input of the next, so the order matters and the texts
       pile up. The card has one text and watermarked.bmp has all four; it also carries the JPEG
       losses of labelled.jpg, which it is read from. Size and background are filled in for the new
       image alone, the others being files. The values are positional, so a field added to or moved
       within struct job must be matched in all four rows. */
    const struct job steps[] = {
        {SOURCE_NEW, NULL, 800, 450, {32, 48, 80}, card, NULL, &title, 1, {0, 0, 0, 0}, NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {SOURCE_FILE, card, 0, 0, {0, 0, 0}, caption, NULL, &line, 1, {0, 0, 0, 0}, NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {SOURCE_FILE, caption, 0, 0, {0, 0, 0}, label, NULL, &tag, 1, {0, 0, 0, 0}, NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {SOURCE_FILE, label, 0, 0, {0, 0, 0}, mark, NULL, &draft, 1, {0, 0, 0, 0}, NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    char why[1024];
    struct warnings warned = {"", 0};
    /* Run one after another in this process, not through run_jobs, because each job needs the file
       the one before it wrote. The first failure ends the demo; pictures already made stay in the
       directory. */
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i)
        if (!run_job(&steps[i], why, sizeof why, &warned)) {
            /* The reason goes through "%s" because it may hold a file name, and a percent sign in
               that must not be read as a format. */
            say("%s", why);
            return 1;
        }
    if (verbose)
        say("wrote %s, %s, %s and %s", card, caption, label, mark);
    return 0;
}

/* ------------------------------------------------------------------------ */

/* A command's help, printed; 0 for no such command. */
static int print_help(const char *command)
{
    /* The help of draw comes in two pieces; the rest have an empty second piece, not a null one,
       because fputs is called on both without a test. A new command needs a row here as well as
       its place in main. */
    static const struct {
        const char *name, *text, *more;
    } helps[] = {{"draw", help_draw, help_draw_files}, {"batch", help_batch, ""}, {"add", help_add, ""},
                 {"boxed", help_boxed, ""}, {"centered", help_centered, ""}, {"create", help_create, ""},
                 {"demo", help_demo, ""}, {"measure", help_measure, ""}};
    for (size_t i = 0; i < sizeof helps / sizeof helps[0]; ++i)
        if (strcmp(command, helps[i].name) == 0)
            return fputs(helps[i].text, stdout), fputs(helps[i].more, stdout), 1;
    /* Nothing has been printed at this point, so the caller can report the unknown name as a usage
       error. */
    return 0;
}

/* Settles help, --version and demo first, since they need no request. Other names are turned into
   an id, then the arguments are parsed into a request, the request is planned into a job list and
   the list is run. The status of whichever step ends the run becomes the exit status. */
int main(int argc, char **argv)
{
    /* A file-size limit or a reader gone makes that write fail, with its
     * reason, instead of ending the process and every job left in it. */
    signal(SIGXFSZ, SIG_IGN);
    /* Ignored signals stay ignored in child processes, so setting both here, before any job is
       run, covers the workers too. */
    signal(SIGPIPE, SIG_IGN);
    /* Takes -v off the front so that the command is found at argv[1]. The program name is copied
       over the option and argv moves up by one: "vantle -v draw a b" becomes "vantle draw a b",
       with argc going from 5 to 4. A -v after the command is left for that command's own parsing. */
    while (argc > 1 && (!strcmp(argv[1], "-v") || !strcmp(argv[1], "--verbose"))) {
        verbose = 1;
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    /* "vantle -v" alone ends here too, as argc has dropped to 1. Without a command the help is an
       error message, on standard error with status 2; when asked for, just below, it goes to
       standard output with status 0. */
    if (argc < 2)
        return fputs(overview, stderr), 2;
    const char *command = argv[1];
    if (!strcmp(command, "--help") || !strcmp(command, "-h") || (!strcmp(command, "help") && argc == 2))
        return fputs(overview, stdout), 0;
    /* The first version is fixed when the command is compiled, the second is asked of the library
       at run time, so the two can differ when the library is replaced separately. */
    if (!strcmp(command, "--version")) {
        printf("vantle %s (library %s)\n", VANTLE_VERSION, vantle_version());
        return 0;
    }
    /* argv[2] exists here: "help" with nothing after it was answered above. Words after the
       command's name are ignored. */
    if (!strcmp(command, "help")) {
        if (!print_help(argv[2]))
            return usage_error("no command %s", argv[2]);
        return 0;
    }
    /* demo reads its own arguments and does not go through parse_arguments. The first pass refuses
       unknown options before any directory is made; the second picks the name. */
    if (!strcmp(command, "demo")) {
        for (int i = 2; i < argc; ++i)
            if (!strcmp(argv[i], "-v") || !strcmp(argv[i], "--verbose"))
                verbose = 1;
            else if (argv[i][0] == '-')
                return usage_error("%s does not apply to demo", argv[i]);
        const char *dir = "vantle-demo";
        /* If several names are given, the last one is used: "demo a b" writes to b. A word
           starting with a dash was refused or taken as -v above, so such a directory has to be
           written as ./-name. */
        for (int i = 2; i < argc; ++i)
            if (argv[i][0] != '-')
                dir = argv[i];
        return run_demo(dir);
    }
    /* help and demo are missing from this table because they have returned by now. The id 0 stands
       for "not found" below, so no CMD_ value may be 0. */
    static const struct {
        const char *name;
        int id;
    } commands[] = {{"draw", CMD_DRAW},       {"add", CMD_ADD},       {"boxed", CMD_BOXED}, {"centered", CMD_CENTERED},
                    {"create", CMD_CREATE}, {"batch", CMD_BATCH}, {"measure", CMD_MEASURE}};
    int id = 0;
    for (size_t i = 0; i < sizeof commands / sizeof commands[0]; ++i)
        if (!strcmp(command, commands[i].name))
            id = commands[i].id;
    if (!id)
        return usage_error("unknown command %s", command);
    /* A library that cannot start is not the user's mistake in typing, so this gives status 1 and
       not the 2 of a usage error. */
    if (!vantle_init()) {
        say("%s", vantle_last_error());
        return 1;
    }

    /* Static storage keeps the request off the stack and alive until the process ends.
       init_request has to come before parsing, which changes the values it set, and it takes the
       id so that the request is set up for this command. */
    static struct request r;
    init_request(&r, id);
    /* Skips the program name and the command: "vantle draw a.png b.png" has argc 4 and passes on
       two words. Nothing is printed here on failure, only the status is set. */
    if (!parse_arguments(&r, argc - 2, argv + 2))
        return 2;
    /* Measuring makes no job and opens no image, so it returns before any planning. The count is
       checked before positional[0] is read. */
    if (id == CMD_MEASURE) {
        if (r.positional_count != 1)
            return usage_error("measure takes one TEXT");
        r.defaults.text = r.positional[0];
        return measure_text(&r.defaults, r.json);
    }
    struct job_list list = {NULL, 0};
    if (id == CMD_BATCH) {
        if (r.positional_count != 1)
            return usage_error("batch takes one JOBFILE (or --csv TABLE)");
        /* The two batch planners return 0 on success and otherwise the exit status itself, the
           opposite of plan_jobs below, which returns 0 on failure. Mixing up the two conventions
           would run a list that was not planned. */
        const int status = r.csv ? plan_csv(r.positional[0], &r, &list) : plan_batch(r.positional[0], &r, &list);
        if (status)
            return status;
        /* The last argument is 1 for a batch even if the list holds a single job. */
        return run_jobs(&list, &r, 1);
    }
    if (!plan_jobs(&r, &list))
        return 2;
    /* The last argument is 1 for the forms of draw that take many files: with --output-dir or
       --output even for one input, with --in-place from two jobs up. "draw a.png b.png" and "draw
       --in-place a.png" pass 0. list.count means something only after plan_jobs has filled the
       list, so this test cannot move above it. */
    return run_jobs(&list, &r, r.output_dir || r.output_pattern || (r.in_place && list.count > 1));
}

