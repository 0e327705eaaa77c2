/* Arbitrary bytes as a job file and as a CSV table, through the command's
 * readers: every word and field they give lies within the text, and reading
 * ends. */
#include "../cli/jobfile.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static void read_all(const uint8_t *data, size_t size,
                     int (*next)(char *, size_t *, long *, long *, char ***, size_t *, const char **))
{
    /* The command refuses a file with a NUL byte before it reads it. */
    const uint8_t *nul = memchr(data, 0, size);
    const size_t n = nul ? (size_t)(nul - data) : size;
    char *text = malloc(n + 1);
    if (!text)
        return;
    memcpy(text, data, n);
    text[n] = '\0';
    char **words = NULL;
    size_t cap = 0, pos = 0;
    long lines = 0, line = 0;
    const char *why = NULL;
    for (int count; (count = next(text, &pos, &lines, &line, &words, &cap, &why)) > 0;) {
        if (pos > n)
            abort();
        for (int i = 0; i < count; ++i)
            if (words[i] < text || words[i] + strlen(words[i]) > text + n)
                abort();
    }
    free(words);
    free(text);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    read_all(data, size, next_job);
    read_all(data, size, next_record);
    return 0;
}
