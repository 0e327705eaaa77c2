/* Reading job files.
 *
 * A job file holds one job's words a line, split as a POSIX shell splits a
 * command line but with nothing expanded; a CSV table (RFC 4180) holds one
 * job a row. Both readers take outside bytes: every word or field is bounded
 * by the text it comes from, and each grows its array of pointers as it
 * goes, so memory follows the file. */
#include "jobfile.h"

#include <stdlib.h>
#include <string.h>

static int hex_value(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

/* Makes room for one more pointer (and the one after it). */
static int grow_words(char ***words, size_t *cap, size_t count)
{
    if (count + 1 < *cap)
        return 1;
    char **grown = realloc(*words, sizeof *grown * (*cap * 2 + 16));
    if (!grown)
        return 0;
    *words = grown, *cap = *cap * 2 + 16;
    return 1;
}

/* The value of $'...' escape \c at *in (past the backslash), moving *in on;
 * -1 for \x00, which would end the word. */
static int ansi_escape(char **in)
{
    const char c = *(*in)++;
    switch (c) {
    case 'n': return '\n';
    case 't': return '\t';
    case 'r': return '\r';
    case 'a': return '\a';
    case 'b': return '\b';
    case 'e': return 27;
    case 'f': return '\f';
    case 'v': return '\v';
    case '\\': case '\'': case '"': case '?': return c;
    case 'x': {
        int v = 0, digits = 0;
        while (digits < 2 && hex_value(**in) >= 0)
            v = v * 16 + hex_value(*(*in)++), ++digits;
        return digits == 0 ? -2 : v == 0 ? -1 : v;
    }
    default: return -2; /* not an escape: the backslash stays, as a shell keeps it */
    }
}

/* The words of the next job in a job file's text, from *pos to the next line
 * feed that is not quoted or escaped: split as a POSIX shell splits a command
 * line, with '...', "...", $'...' (escapes \n \t \\ \' \xHH and the others
 * shells share), backslashes, a backslash-newline joining two lines, and #
 * comments; nothing is expanded. Words are unquoted in place (none is longer
 * than its source). Answers their number, 0 at the end of the text, or -1 with
 * *why; *line is the line the job starts on and *lines counts line feeds. */
int next_job(char *text, size_t *pos, long *lines, long *line, char ***words, size_t *cap, const char **why)
{
    char *in = text + *pos, *out = in;
    int count = 0;
    for (;;) {
        while (*in == ' ' || *in == '\t' || *in == '\r' || (in[0] == '\\' && in[1] == '\n')) {
            if (*in == '\\')
                ++in, ++*lines;
            ++in;
        }
        if (*in == '#')
            while (*in && *in != '\n')
                ++in;
        if (*in == '\0' || (*in == '\n' && count > 0)) {
            *lines += *in == '\n';
            *pos = (size_t)(in - text) + (*in == '\n');
            return count;
        }
        if (*in == '\n') { /* an empty line */
            ++*lines, ++in, out = in;
            continue;
        }
        if (count == 0)
            *line = *lines + 1;
        if (!grow_words(words, cap, (size_t)count))
            return *why = "out of memory", -1;
        (*words)[count++] = out;
        while (*in && *in != ' ' && *in != '\t' && *in != '\r' && *in != '\n') {
            if (*in == '\'') {
                for (++in; *in != '\''; ++in) {
                    if (!*in)
                        return *why = "an unfinished quote", -1;
                    *lines += *in == '\n';
                    *out++ = *in;
                }
                ++in;
            } else if (in[0] == '$' && in[1] == '\'') {
                for (in += 2; *in != '\'';) {
                    if (!*in)
                        return *why = "an unfinished quote", -1;
                    if (*in != '\\') {
                        *lines += *in == '\n';
                        *out++ = *in++;
                        continue;
                    }
                    char *escape = ++in;
                    const int v = ansi_escape(&in);
                    if (v == -1)
                        return *why = "\\x00 in $'...', which would end the word there", -1;
                    if (v == -2) /* not an escape: the backslash stays */
                        *out++ = '\\', in = escape;
                    else
                        *out++ = (char)v;
                }
                ++in;
            } else if (*in == '"') {
                for (++in; *in != '"'; ++in) {
                    if (!*in)
                        return *why = "an unfinished quote", -1;
                    if (in[0] == '\\' && in[1] == '\n') {
                        ++in, ++*lines;
                        continue;
                    }
                    if (*in == '\\' && in[1] && strchr("\"\\$`", in[1]))
                        ++in;
                    *lines += *in == '\n';
                    *out++ = *in;
                }
                ++in;
            } else if (*in == '\\') {
                if (in[1] == '\0')
                    return *why = "a backslash at the end of the file", -1;
                if (in[1] == '\n')
                    ++*lines;
                else
                    *out++ = in[1];
                in += 2;
            } else {
                *out++ = *in++;
            }
        }
        const char end = *in;
        *out++ = '\0'; /* may be where `end` was */
        if (end == '\0' || end == '\n') {
            *lines += end == '\n';
            *pos = (size_t)(in - text) + (end == '\n');
            return count;
        }
        ++in;
    }
}


/* RFC 4180: fields split by commas and records by CRLF or LF; a field in
 * double quotes may hold commas, line breaks and doubled quotes. A UTF-8 byte
 * order mark before the first record is passed over; empty lines are. */
int next_record(char *text, size_t *pos, long *lines, long *line, char ***fields, size_t *cap, const char **why)
{
    char *in = text + *pos;
    if (*pos == 0 && strncmp(in, "\xEF\xBB\xBF", 3) == 0)
        in += 3;
    while (*in == '\n' || (in[0] == '\r' && in[1] == '\n'))
        in += *in == '\r' ? 2 : 1, ++*lines;
    if (!*in) {
        *pos = (size_t)(in - text);
        return 0;
    }
    *line = *lines + 1;
    int count = 0;
    for (;;) {
        if (!grow_words(fields, cap, (size_t)count))
            return *why = "out of memory", -1;
        char *out = in;
        (*fields)[count++] = out;
        if (*in == '"') {
            for (++in;; ++in) {
                if (!*in)
                    return *why = "an unfinished quote", -1;
                if (*in == '"' && in[1] != '"')
                    break;
                if (*in == '"')
                    ++in; /* a doubled quote */
                *lines += *in == '\n';
                *out++ = *in;
            }
            ++in;
            if (*in && *in != ',' && *in != '\n' && !(in[0] == '\r' && in[1] == '\n'))
                return *why = "text after a closing quote", -1;
        } else {
            while (*in && *in != ',' && *in != '\n' && !(in[0] == '\r' && in[1] == '\n')) {
                if (*in == '"')
                    return *why = "a quote inside an unquoted field", -1;
                *out++ = *in++;
            }
        }
        const char end = *in;
        if (end == '\r')
            ++in;
        const char after = *in;
        *out = '\0'; /* no further than the separator */
        if (end == ',') {
            ++in;
            continue;
        }
        *lines += after == '\n';
        *pos = (size_t)(in - text) + (after == '\n');
        return count;
    }
}
