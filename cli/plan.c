/* From a request to its jobs, and every output of a run checked before the
 * first decode. */
#define _GNU_SOURCE /* O_PATH */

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

/* The job is copied, but what its pointers lead to is shared with the caller's. Without memory the
   process ends in out_of_memory, so the answer is always 1, which lets callers chain it after
   check_output with &&. */
int add_job(struct job_list *list, const struct job *j)
{
    struct job *grown = realloc(list->jobs, sizeof *grown * (list->count + 1));
    if (!grown)
        out_of_memory();
    list->jobs = grown;
    list->jobs[list->count++] = *j;
    return 1;
}

/* The output's format: --format, else its extension; refused without either.
 * draw (and so batch) writes GIFs too, and animations. --lossless is WebP's
 * alone. */
static int check_output(const struct job *j, int command)
{
    const int animations = command == CMD_DRAW;
    const char *format = j->format;
    if (!format && strcmp(j->output, "-") == 0)
        return usage_error("writing to standard output needs --format png, jpeg, bmp%s",
                           animations ? ", webp or gif" : " or webp"), 0;
    if (!format && !(format = output_format(j)) && animations)
        return usage_error("cannot tell what to write to %s: name it .png, .jpg, .jpeg, .bmp, .webp or .gif, "
                           "or give --format png, jpeg, bmp, webp or gif", j->output), 0;
    if (!format || (!animations && strcmp(format, "gif") == 0))
        return usage_error("cannot tell what to write to %s: name it .png, .jpg, .jpeg, .bmp or .webp, "
                           "or give --format png, jpeg, bmp or webp", j->output), 0;
    if (j->lossless && strcmp(format, "webp") != 0)
        return usage_error("--lossless is for WebP: %s is written as %s",
                           strcmp(j->output, "-") == 0 ? "standard output" : j->output, format), 0;
    return 1;
}

/* The output name of an input, from --output-dir or --output, named as the
 * binding names it, whole whatever its length: a name too long for the
 * system fails when written. NULL when memory runs out. */
static char *output_for(const struct request *r, const char *input)
{
    return vantle_output_name(input, r->output_dir ? r->output_dir : r->output_pattern, r->output_dir == NULL, r->format);
}

/* draw --in-place: every name is an input, replaced by its own drawing. What
 * a photo says of itself stays with it (its EXIF too, turned upright with its
 * pixels) unless --strip: these are the originals, not exports. */
static int plan_in_place(const struct request *r, struct job *j, struct job_list *list)
{
    if (r->positional_count == 0)
        return usage_error("draw --in-place needs at least one INPUT"), 0;
    j->photo.keep_exif = !r->photo.strip;
    for (int i = 0; i < r->positional_count; ++i) {
        if (strcmp(r->positional[i], "-") == 0)
            return usage_error("--in-place replaces files: standard input is none"), 0;
        j->input = r->positional[i];
        j->output = (char *)r->positional[i];
        if (!check_output(j, CMD_DRAW) || !add_job(list, j))
            return 0;
    }
    return 1;
}

/* Turns a request into its jobs; answers 0 after a usage error. */
int plan_jobs(struct request *r, struct job_list *list)
{
    struct job j = {SOURCE_FILE, NULL, r->width, r->height, r->background, NULL, r->format, NULL, 0, r->photo, NULL, 0,
                    r->quality, r->subsampling, r->exact, r->lossless, r->in_place, r->skip_existing, r->fields,
                    r->first_frame};
    if (r->photo.strip && r->photo.keep_exif)
        return usage_error("give --strip or --keep-exif, not both"), 0;
    if (r->exact && (r->compact || r->subsampling))
        return usage_error("--exact writes the plain form: give it without --%s", r->compact ? "compact" : "subsampling"), 0;
    if (r->quality && r->lossless)
        return usage_error("give --quality or --lossless, not both"), 0;
    const int n = r->positional_count;
    switch (r->command) {
    case CMD_ADD:
    case CMD_BOXED:
    case CMD_CENTERED: {
        if (n != 3)
            return usage_error("%s takes INPUT OUTPUT TEXT", command_name(r->command)), 0;
        struct text_options *t = malloc(sizeof *t);
        if (!t)
            out_of_memory();
        *t = r->defaults;
        t->text = r->positional[2];
        if (r->command == CMD_BOXED) {
            t->boxed = 1;
            t->opacity = 1.0f;
        } else if (r->command == CMD_CENTERED) {
            t->gravity = VANTLE_CENTER;
            t->x.pixels = t->y.pixels = 0;
        }
        j.input = r->positional[0];
        j.output = (char *)r->positional[1];
        j.texts = t;
        j.text_count = 1;
        if (!check_output(&j, r->command))
            return free(t), 0;
        return add_job(list, &j);
    }
    case CMD_CREATE: {
        if (n != 1 && n != 2)
            return usage_error("create takes OUTPUT [TEXT]"), 0;
        j.source = SOURCE_NEW;
        j.output = (char *)r->positional[0];
        if (n == 2 && r->positional[1][0] != '\0') {
            struct text_options *t = malloc(sizeof *t);
            if (!t)
                out_of_memory();
            *t = r->defaults;
            t->text = r->positional[1];
            t->gravity = VANTLE_CENTER;
            t->x.pixels = t->y.pixels = 0;
            j.texts = t;
            j.text_count = 1;
        }
        if (!check_output(&j, r->command))
            return free(j.texts), 0;
        return add_job(list, &j);
    }
    default: /* draw */
        if (r->text_count == 0 && r->text_option)
            return usage_error("%s is an option of a text, and no --text follows it", r->text_option), 0;
        for (int i = 0; i < r->text_count; ++i) {
            struct text_options *t = &r->texts[i];
            if (r->fields && !check_fields(t->text))
                return 0;
            if (!t->offset_given)
                t->x.pixels = t->gravity % 3 == 1 ? 0 : 10, t->y.pixels = t->gravity / 3 == 1 ? 0 : 10;
        }
        j.texts = r->texts;
        j.text_count = r->text_count;
        if (r->output_dir && r->output_pattern)
            return usage_error("give --output-dir or --output, not both"), 0;
        if (r->in_place && !r->of_batch && !r->output_dir && !r->output_pattern)
            return plan_in_place(r, &j, list);
        if (!r->output_dir && !r->output_pattern) {
            if (r->jobs || r->shard_count > 1)
                return usage_error("--jobs and --shard are for many files: give --output-dir or --output"), 0;
            if (n != 2)
                return usage_error("draw takes INPUT OUTPUT (or --output-dir DIR or --output PATTERN, then INPUT...)"), 0;
            j.input = r->positional[0];
            j.output = (char *)r->positional[1];
            return check_output(&j, CMD_DRAW) && add_job(list, &j);
        }
        if (n == 0)
            return usage_error("draw --output-dir or --output needs at least one INPUT"), 0;
        for (int i = 0; i < n; ++i) {
            if (strcmp(r->positional[i], "-") == 0)
                return usage_error("standard input cannot be one of many inputs"), 0;
            j.input = r->positional[i];
            if (!(j.output = output_for(r, j.input)))
                out_of_memory();
            if (!check_output(&j, CMD_DRAW) || !add_job(list, &j))
                return 0;
        }
        return 1;
    }
}

/* Makes every missing folder on the way to path, as mkdir -p would. */
static int make_parents(const char *path)
{
    /* A copy, because the path is cut at each slash in turn. */
    char *dir = strdup(path);
    if (!dir)
        return errno = ENOMEM, 0;
    char *slash = strrchr(dir, '/');
    int ok = 1;
    /* A name without a slash lies in the current folder, and one directly under the root needs no
       folder made either. */
    if (slash && slash != dir) {
        *slash = '\0';
        /* Starts past the first character so that a leading '/' is not taken for an empty name.
           For "a/b/c.png" it makes "a", then "a/b". */
        for (char *p = dir + 1; ok; ++p)
            if (*p == '/' || *p == '\0') {
                const char c = *p;
                *p = '\0';
                /* A folder that exists already is no failure, and neither is one that another
                   process makes at the same moment. */
                ok = mkdir(dir, 0777) == 0 || errno == EEXIST;
                *p = c;
                if (!c)
                    break;
            }
        struct stat st;
        /* EEXIST is also the answer when a plain file has the name, so the last step is checked to
           be a folder; errno is set for the caller's message. */
        ok = ok && stat(dir, &st) == 0 && (S_ISDIR(st.st_mode) || (errno = ENOTDIR, 0));
    }
    free(dir);
    return ok;
}

/* The folder of path, read from folder `at` and opened only to look into,
 * and the name in it. */
static int open_folder_of(int at, const char *path, int *dir, char **name)
{
    const char *slash = strrchr(path, '/');
    char *folder = slash ? strndup(path, slash == path ? 1 : (size_t)(slash - path)) : strdup(".");
    *name = strdup(slash ? slash + 1 : path);
    *dir = folder && *name ? openat(at, folder, O_PATH | O_DIRECTORY | O_CLOEXEC) : (errno = ENOMEM, -1);
    free(folder);
    if (*dir >= 0)
        return 1;
    free(*name);
    return 0;
}

/* The kernel's rule for following a link: in a sticky, world-writable folder
 * (as the system's temporary folder is) only a link of the caller or of the
 * folder's owner, while fs.protected_symlinks is on (unknown counts as on). */
static int may_follow(int dir, const struct stat *link)
{
    struct stat d;
    if (fstat(dir, &d) != 0)
        return 0;
    if (link->st_uid == geteuid() || (d.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH) || link->st_uid == d.st_uid)
        return 1;
    char value = '1';
    const int fd = open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && read(fd, &value, 1) != 1)
        value = '1';
    if (fd >= 0)
        close(fd);
    return value == '0';
}

/* Follows the links on *name in *dir as the write follows them, each target
 * read from its link's folder, up to the kernel's limit of 40: *dir and *name
 * become where the chain ends, a file that may not be there yet. Answers 0
 * where the write would fail (a link it may not follow, a loop, a target in
 * a folder that is not there). */
static int follow_links(int *dir, char **name)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (fstatat(*dir, *name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
            return 1;
        char target[PATH_MAX];
        const ssize_t n = may_follow(*dir, &st) ? readlinkat(*dir, *name, target, sizeof target - 1) : -1;
        if (n <= 0)
            return 0;
        target[n] = '\0';
        int next;
        char *next_name;
        if (!open_folder_of(target[0] == '/' ? AT_FDCWD : *dir, target, &next, &next_name))
            return 0;
        close(*dir), free(*name);
        *dir = next, *name = next_name;
        if (!**name)
            return 0; /* a folder, which the write refuses */
    }
    return 0;
}

/* Where an output lands, to tell two names for one file apart: a folder, by
 * its device and inode, and the name in it once the links on it are
 * followed. A name the write cannot follow through stands for itself, as its
 * write fails. */
struct place {
    dev_t dev;
    ino_t ino;
    char *name; /* NULL for a job that writes no file */
    size_t job;
};

static int landing_place(const char *output, struct place *out)
{
    int dir;
    char *name;
    if (!open_folder_of(AT_FDCWD, output, &dir, &name))
        return 0;
    if (!follow_links(&dir, &name)) {
        close(dir), free(name);
        if (!open_folder_of(AT_FDCWD, output, &dir, &name))
            return 0;
    }
    struct stat st;
    const int found = fstat(dir, &st) == 0;
    close(dir);
    if (!found)
        return free(name), 0;
    out->dev = st.st_dev, out->ino = st.st_ino, out->name = name;
    return 1;
}

/* Jobs that write no file (standard output, a bad row) sort first. */
static int compare_places(const struct place *x, const struct place *y)
{
    if (!x->name || !y->name)
        return (x->name != NULL) - (y->name != NULL);
    if (x->dev != y->dev)
        return x->dev < y->dev ? -1 : 1;
    if (x->ino != y->ino)
        return x->ino < y->ino ? -1 : 1;
    return strcmp(x->name, y->name);
}

/* One place's jobs in the order of the run, so the first two are named. */
static int by_place(const void *a, const void *b)
{
    const struct place *x = a, *y = b;
    const int order = compare_places(x, y);
    return order ? order : (x->job > y->job) - (x->job < y->job);
}

/* Device and inode together identify a file whatever name, link or hard link led to it. */
struct file_id {
    dev_t dev;
    ino_t ino;
};

static int by_id(const void *a, const void *b)
{
    const struct file_id *x = a, *y = b;
    /* Compares instead of subtracting, as a difference of these types may not fit an int. qsort
       and bsearch below must use this same order. */
    return x->dev != y->dev ? (x->dev < y->dev ? -1 : 1) : x->ino != y->ino ? (x->ino < y->ino ? -1 : 1) : 0;
}


/* Every output of the run, before anything is decoded: its folder made;
 * refused (exit 2) when two jobs would write one file, when one would write
 * over an input of the run (unless the run or the job says --in-place), or
 * when standard input or output would be shared by many jobs; marked to skip
 * when it is there already and the run or the job says --skip-existing.
 * Answers an exit status, 0 to go on. */
int plan_outputs(const struct job_list *list, const size_t *chosen, size_t total, const struct request *r,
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
    struct place *places = calloc(n ? n : 1, sizeof *places);
    struct file_id *inputs = calloc(n ? n : 1, sizeof *inputs);
    char *ours = calloc(n ? n : 1, 1);
    int status = places && inputs && ours ? 0 : (say("out of memory"), 1);
    for (size_t k = 0; k < total && status == 0; ++k)
        ours[chosen[k]] = 1;
    size_t input_count = 0;
    for (size_t i = 0; i < n && status == 0; ++i) {
        const struct job *j = &list->jobs[i];
        struct stat st;
        if (j->source == SOURCE_FILE && stat(j->input, &st) == 0)
            inputs[input_count++] = (struct file_id){st.st_dev, st.st_ino};
        places[i].job = i;
        if (j->source == SOURCE_BAD || strcmp(j->output, "-") == 0 || landing_place(j->output, &places[i]))
            continue;
        /* Another shard's job, whose folder that shard makes, stands for its
         * name as given. */
        if (ours[i] || !(places[i].name = strdup(j->output))) {
            say("cannot write %s: %s", j->output, strerror(errno));
            status = 1;
        }
    }
    if (status == 0) {
        qsort(places, n, sizeof *places, by_place);
        for (size_t i = 1; i < n && status == 0; ++i)
            if (places[i].name && places[i - 1].name && compare_places(&places[i], &places[i - 1]) == 0)
                status = usage_error("%s would be written twice: by the jobs of %s and of %s", list->jobs[places[i].job].output,
                                     job_name(&list->jobs[places[i - 1].job]), job_name(&list->jobs[places[i].job]));
        qsort(inputs, input_count, sizeof *inputs, by_id);
        for (size_t i = 0; i < n && status == 0; ++i) {
            struct stat st;
            if (list->jobs[i].source != SOURCE_BAD && strcmp(list->jobs[i].output, "-") != 0 &&
                stat(list->jobs[i].output, &st) == 0) {
                const struct file_id key = {st.st_dev, st.st_ino};
                if (!r->in_place && !list->jobs[i].in_place && bsearch(&key, inputs, input_count, sizeof *inputs, by_id))
                    status = usage_error("%s is an input of this run: give --in-place to replace inputs",
                                         list->jobs[i].output);
                else if (S_ISFIFO(st.st_mode) && n > 1)
                    status = usage_error("%s is a pipe, which would hold up all %zu jobs until read: name a file",
                                         list->jobs[i].output, n);
            }
        }
    }
    for (size_t k = 0; k < total && status == 0; ++k) {
        const struct job *j = &list->jobs[chosen[k]];
        struct stat st;
        skip[k] = (r->skip_existing || j->skip_existing) && j->source != SOURCE_BAD && strcmp(j->output, "-") != 0 &&
                  lstat(j->output, &st) == 0;
    }
    for (size_t i = 0; places && i < n; ++i)
        free(places[i].name);
    free(places);
    free(inputs);
    free(ours);
    return status;
}
