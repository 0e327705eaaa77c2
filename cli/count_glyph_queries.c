/* Loaded into the command with LD_PRELOAD by test_command.sh: counts the
 * bytes of text the command hands vantle_find_missing_glyph (each call reads
 * all of them) and writes the total to the file $VANTLE_QUERY_BYTES at exit,
 * so that the test sees how much of a text the missing-glyph warning reads. */
#define _GNU_SOURCE
#include "vantle.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned long long s_bytes;

int vantle_find_missing_glyph(const char *utf8, size_t start, size_t *offset, uint32_t *codepoint)
{
    int (*real)(const char *, size_t, size_t *, uint32_t *) =
        (int (*)(const char *, size_t, size_t *, uint32_t *))dlsym(RTLD_NEXT, "vantle_find_missing_glyph");
    if (utf8)
        __atomic_fetch_add(&s_bytes, strlen(utf8), __ATOMIC_RELAXED);
    return real(utf8, start, offset, codepoint);
}

__attribute__((destructor)) static void report(void)
{
    const char *path = getenv("VANTLE_QUERY_BYTES");
    FILE *out = path ? fopen(path, "w") : NULL;
    if (!out)
        return;
    fprintf(out, "%llu\n", s_bytes);
    fclose(out);
}
