/* The stb implementations, compiled into the library privately: every symbol
 * here is hidden, so a host program's own stb neither clashes with ours nor
 * changes its settings. */

#include <stdlib.h>
#include <string.h>

/* Every block the decoder allocates starts zeroed, grown parts included, so
 * no decoded image can carry stale heap memory. */
static void *zeroed_realloc(void *p, size_t old_size, size_t new_size)
{
    unsigned char *q = (unsigned char *)realloc(p, new_size);
    if (q && new_size > old_size)
        memset(q + old_size, 0, new_size - old_size);
    return q;
}

#define STBI_MALLOC(size) calloc(1, (size))
#define STBI_REALLOC_SIZED(p, old_size, new_size) zeroed_realloc((p), (old_size), (new_size))
#define STBI_FREE(p) free(p)
#define STBI_NO_STDIO
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

/* The decoder's failure reason must be per thread: the library decodes on
 * any number of threads at once. */
#ifndef STBI_THREAD_LOCAL
#error "stb_image keeps its failure reason in shared memory with this compiler"
#endif

/* Some failures set no reason (a deflate block of the reserved type, for
 * one): without this, the reason of an earlier failure on the thread would
 * be given for them. */
void stbi_clear_failure_reason(void) { stbi__g_failure_reason = 0; }

#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

/* The rasteriser draws a glyph blank when an allocation fails and says
 * nothing; the library clears this before each glyph and asks after it, on
 * the thread that draws. */
__thread int stbtt_allocation_failed;

static void *checked_malloc(size_t size)
{
    void *p = malloc(size);
    if (!p)
        stbtt_allocation_failed = 1;
    return p;
}

#define STBTT_malloc(size, user) ((void)(user), checked_malloc(size))
#define STBTT_free(p, user) ((void)(user), free(p))
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>
