/* The command's parts: what a command line says, its jobs, and the
 * functions by which the files of cli/ hand them on. */
#ifndef VANTLE_CLI_H
#define VANTLE_CLI_H

#include <stddef.h>

struct rgb {
    int r, g, b;
};


/* A length in pixels, or a share of the image's side given in percent. */
struct length {
    int pixels;
    float percent;
    int relative; /* percent applies */
};

struct text_options {
    const char *text;
    struct length size; /* of the image's shorter side */
    struct rgb color;
    float opacity;
    int gravity, align;
    struct length x, y; /* of the image's width and height */
    int boxed;
    struct rgb box;
    float box_opacity;
    int padding;
    int offset_given; /* else 10 pixels from an edge, 0 on a centred axis */
    struct length wrap, fit_width, fit_height; /* 0: none */
    int min_size;
    int line_spacing, letter_spacing;
    int outline;
    struct rgb outline_color;
    int shadowed, shadow_dx, shadow_dy, shadow_blur;
    struct rgb shadow_color;
    float shadow_opacity;
    float angle;
    int tiled, gap_x, gap_y;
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
    struct text_options *texts;
    int text_count;
    struct photo_rules photo;
    const char *file; /* the job file and its line, for a job of a batch */
    long line;
    /* How the output is written: a JPEG at the input's quality and chroma
     * (0) or as given, and compact unless `exact` asks for the plain writer;
     * a WebP as its input came (0) or at the quality given, or lossless. */
    int quality, subsampling, exact, lossless;
    int in_place, skip_existing; /* its own --in-place and --skip-existing, as a line or a row may give them */
    int fields;           /* --fields: texts name fields of the input */
    int first_frame;      /* --first-frame: an animation is read as its first frame alone */
};

struct job_list {
    struct job *jobs;
    size_t count;
};

enum command { CMD_DRAW = 1, CMD_ADD = 2, CMD_BOXED = 4, CMD_CENTERED = 8, CMD_CREATE = 16, CMD_BATCH = 32, CMD_MEASURE = 64 };

enum option_id {
    OPT_TEXT, OPT_SIZE, OPT_COLOR, OPT_OPACITY, OPT_GRAVITY, OPT_OFFSET, OPT_ALIGN, OPT_BOX, OPT_PADDING,
    OPT_WRAP, OPT_FIT, OPT_MIN_SIZE, OPT_LINE_SPACING, OPT_LETTER_SPACING, OPT_OUTLINE, OPT_OUTLINE_COLOR,
    OPT_SHADOW, OPT_SHADOW_BLUR, OPT_SHADOW_COLOR, OPT_SHADOW_OPACITY, OPT_BOX_OPACITY, OPT_ANGLE, OPT_TILE,
    OPT_LAST_TEXT_OPTION = OPT_TILE, OPT_JSON,
    OPT_X, OPT_Y, OPT_WIDTH, OPT_HEIGHT, OPT_BACKGROUND, OPT_FORMAT, OPT_OUTPUT_DIR, OPT_OUTPUT, OPT_JOBS,
    OPT_SHARD, OPT_VERBOSE, OPT_NO_ORIENT, OPT_STRIP, OPT_KEEP_EXIF, OPT_IN_PLACE, OPT_SKIP_EXISTING, OPT_CSV,
    OPT_QUALITY, OPT_SUBSAMPLING, OPT_COMPACT, OPT_EXACT, OPT_FIELDS, OPT_LOSSLESS,
    OPT_FIRST_FRAME
};

struct option_info {
    const char *name;
    enum option_id id;
    int commands;
    int takes_value;
};

/* What one command line says. */
struct request {
    int command;
    const char *positional[4096];
    int positional_count;
    struct text_options defaults;
    struct text_options *texts;
    int text_count;
    int width, height;
    struct rgb background;
    const char *format, *output_dir, *output_pattern;
    int jobs, shard_index, shard_count;
    struct photo_rules photo;
    int in_place, skip_existing, csv, fields, first_frame;
    int of_batch; /* a line of a job file or a row of a table: INPUT OUTPUT, whatever --in-place says */
    int quality, subsampling, compact, exact, lossless;
    int json;
    const char *text_option; /* a text's option given while there is no text yet */
};

/* messages.c: every line goes to standard error, control bytes escaped. */
extern int verbose;
__attribute__((format(printf, 1, 2))) void say(const char *format, ...);
__attribute__((format(printf, 1, 2))) void note(const char *format, ...);
__attribute__((format(printf, 1, 2))) int usage_error(const char *format, ...);
__attribute__((noreturn)) void out_of_memory(void);
extern char *usage_capture;
extern size_t usage_capture_size;

/* options.c: the option table, and a command line read into a request. */
extern const struct option_info options[];
extern const size_t option_count;
const char *command_name(int command);
void init_request(struct request *r, int command);
struct text_options text_defaults(void);
int parse_arguments(struct request *r, int argc, char **argv);

/* What one job warns of: lines without the file they concern, each ended by
 * a NUL, none twice. */
struct warnings {
    char text[2048];
    size_t used;
};

/* job.c: one job run in this process. */
const char *job_name(const struct job *j);
const char *output_format(const struct job *j);
int run_job(const struct job *j, char *why, size_t why_size, struct warnings *w);
int measure_text(const struct text_options *t, int json);

/* plan.c: a request's jobs, and every output checked before any work. */
int add_job(struct job_list *list, const struct job *j);
int plan_jobs(struct request *r, struct job_list *list);
int plan_outputs(const struct job_list *list, const size_t *chosen, size_t total, const struct request *r, char *skip);

/* batch.c: the jobs of a job file or of a CSV table. */
int plan_batch(const char *file, const struct request *batch, struct job_list *list);
int plan_csv(const char *file, const struct request *batch, struct job_list *list);

/* fields.c: texts that name fields of their input. check_fields answers 0
 * after a usage error for a brace or a name that is no field; fill_fields
 * gives a new text (NULL when memory runs out) with each field's value from
 * the library's name and value pairs, empty where the file has none, and
 * those names in `missing`. */
int check_fields(const char *text);
char *fill_fields(const char *text, const char *fields, size_t fields_size, char *missing, size_t missing_size);

/* workers.c: the chosen jobs run, on worker processes when there are many. */
int run_jobs(const struct job_list *list, const struct request *r, int many);

#endif
