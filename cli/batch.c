/* Batches: the jobs of a job file, a draw a line, or of a CSV table, a job
 * a row. */
#include "cli.h"
#include "jobfile.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A whole job file as one NUL-terminated text, or 0 after saying why; a NUL
 * byte in it is refused with its line. Answers an exit status. */
static int read_job_file(const char *file, char **out)
{
    FILE *f = strcmp(file, "-") == 0 ? stdin : fopen(file, "r");
    char *text = NULL;
    size_t size = 0, cap = 0;
    for (size_t n = 1; f && n > 0;) {
        /* Each pass leaves room for at least 65536 bytes and the terminator: cap goes 0, 65537,
           196611, 458759. An empty file passes here once too, so text is allocated before the
           terminator is written. */
        if (size + 65536 + 1 > cap) {
            char *grown = realloc(text, cap = cap * 2 + 65536 + 1);
            if (!grown)
                return free(text), say("out of memory reading %s", file), 1;
            text = grown;
        }
        /* The read stops one byte short of cap, which keeps a place for the terminator. A count of
           0 ends the loop at the end of input or on an error, and ferror tells the two apart. */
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
    /* Only the bytes read are searched, not the terminator just added. The parsers take NUL as the
       end of the text, so one inside would silently drop the jobs after it. */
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

/* A line's --jobs or --shard would divide the one run among workers or
 * machines differently from every other line and from the batch's own: the
 * batch takes them, a line refuses them. Answers 0 after a usage error. */
static int whole_batch_options_absent(const struct request *line)
{
    const char *given = line->jobs ? "--jobs" : line->shard_count > 1 ? "--shard" : NULL;
    if (given)
        usage_error("%s is an option of the whole batch: give it to vantle batch, not in a line", given);
    return !given;
}

int plan_batch(const char *file, const struct request *batch, struct job_list *list)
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
        r->fields = batch->fields;
        r->first_frame = batch->first_frame;
        r->of_batch = 1;
        const size_t before = list->count;
        if (!parse_arguments(r, n - skip, words + skip) || !whole_batch_options_absent(r) || !plan_jobs(r, list)) {
            say("in %s, line %ld", file, line);
            status = 2;
            if (list->count == before)
                free(r->texts); /* no job holds them */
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

/* Refuses column c when an earlier one names the same column, or the same
 * option by another spelling (color, colour): a row would take the last and
 * leave the other unread. Every name is known by now, so few columns come
 * before one repeats. Answers an exit status. */
static int check_column_once(const char *file, long line, char *const *header,
                             const struct option_info *const *column_option, int c)
{
    for (int k = 0; k < c; ++k)
        if (!strcmp(header[k], header[c]))
            return usage_error("%s:%ld: two columns are called '%s'", file, line, header[c]);
        else if (column_option[k] && column_option[c] && column_option[k]->id == column_option[c]->id)
            return usage_error("%s:%ld: the columns '%s' and '%s' are one option", file, line, header[k], header[c]);
    return 0;
}

/* A table's jobs: its header names the columns (input, output, text, and the
 * options of draw by their long names without dashes: size, gravity, color,
 * ...; a flag such as strip is on when its cell is neither empty nor 0), and
 * each row is one job. A row that says no job is a failure of that job,
 * reported with its line. */
int plan_csv(const char *file, const struct request *batch, struct job_list *list)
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
        for (size_t k = 0; k < option_count; ++k)
            if (options[k].name[1] == '-' && !strcmp(options[k].name + 2, header[c]) && (options[k].commands & CMD_DRAW) &&
                options[k].id != OPT_TEXT && options[k].id != OPT_OUTPUT_DIR && options[k].id != OPT_OUTPUT &&
                options[k].id != OPT_JOBS && options[k].id != OPT_SHARD)
                column_option[c] = &options[k];
        if (!column_option[c])
            status = usage_error("%s:%ld: no column can be called '%s' (input, output, text, or an option of draw)", file,
                                 line, header[c]);
    }
    for (int c = 0; status == 0 && c < columns; ++c)
        status = check_column_once(file, line, header, column_option, c);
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
        r->fields = batch->fields;
        r->first_frame = batch->first_frame;
        r->of_batch = 1;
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
                              {0, 0, 0, 0}, file, line, 0, 0, 0, 0, 0, 0, 0, 0};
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
