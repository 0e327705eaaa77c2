/* Texts that name fields of their input: {name}, {date}, {exif:Model} ...
 * filled in from what the library reads of each file; {{ and }} are braces. */
#include "cli.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The next piece of a text from *p: plain text (*is_field 0) or a field's
 * name (*is_field 1), as a start and a length. Answers 0 at the end and -1 at
 * a brace that neither opens a field nor is doubled. */
static int next_piece(const char **p, const char **start, size_t *length, int *is_field)
{
    const char *s = *p;
    if (!*s)
        return 0;
    *is_field = 0;
    if ((s[0] == '{' && s[1] == '{') || (s[0] == '}' && s[1] == '}')) {
        *start = s, *length = 1, *p = s + 2;
        return 1;
    }
    if (s[0] == '{') {
        const size_t n = strcspn(s + 1, "{}");
        if (s[1 + n] != '}' || n == 0)
            return -1;
        *start = s + 1, *length = n, *p = s + n + 2, *is_field = 1;
        return 1;
    }
    if (s[0] == '}')
        return -1;
    *start = s, *length = strcspn(s, "{}"), *p = s + *length;
    return 1;
}

static int known_field(const char *name, size_t n)
{
    static const char *const names[] = {"name", "stem", "ext", "width", "height", "date", "time", "camera"};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
        if (strlen(names[i]) == n && strncmp(name, names[i], n) == 0)
            return 1;
    return n > 5 && strncmp(name, "exif:", 5) == 0;
}

int check_fields(const char *text)
{
    const char *p = text, *start;
    size_t n;
    int is_field, got;
    while ((got = next_piece(&p, &start, &n, &is_field)) > 0)
        if (is_field && !known_field(start, n))
            return usage_error("text \"%.40s\" names no field {%.*s}: the fields are {name}, {stem}, {ext}, {width}, "
                               "{height}, {date}, {time}, {camera} and {exif:TagName}", text, (int)n, start), 0;
    if (got < 0)
        return usage_error("text \"%.40s\" has a brace that opens no field: write {{ or }} for a brace", text), 0;
    return 1;
}

/* The value of field `name` (n bytes) in the pairs, or NULL. */
static const char *field_value(const char *fields, size_t size, const char *name, size_t n)
{
    for (const char *f = fields; f < fields + size;) {
        const char *value = f + strlen(f) + 1;
        if (strlen(f) == n && strncmp(f, name, n) == 0)
            return value;
        f = value + strlen(value) + 1;
    }
    return NULL;
}

char *fill_fields(const char *text, const char *fields, size_t fields_size, char *missing, size_t missing_size)
{
    size_t cap = strlen(text) + 64, used = 0, missed = 0;
    char *out = malloc(cap);
    const char *p = text, *start;
    size_t n;
    int is_field;
    missing[0] = '\0';
    while (out && next_piece(&p, &start, &n, &is_field) > 0) {
        const char *value = is_field ? field_value(fields, fields_size, start, n) : start;
        const size_t length = !is_field ? n : value ? strlen(value) : 0;
        if (is_field && !value && missed + n + 4 < missing_size) {
            missed += (size_t)snprintf(missing + missed, missing_size - missed, "%s{%.*s}", missed ? " " : "", (int)n,
                                       start);
        }
        if (used + length + 1 > cap) {
            cap = (used + length + 1) * 2;
            char *grown = realloc(out, cap);
            if (!grown)
                free(out);
            out = grown;
        }
        if (out && length)
            memcpy(out + used, value, length);
        used += length;
    }
    if (out)
        out[used] = '\0';
    return out;
}
