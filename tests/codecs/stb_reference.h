// stb_image configured as the library configures it (every block it
// allocates starts zeroed), compiled into the including program alone with
// static linkage: the reference that the library's own decoders are held to.
#pragma once

#include <cstdlib>
#include <cstring>

namespace {
void *zeroed_realloc(void *p, size_t old_size, size_t new_size)
{
    auto *q = static_cast<unsigned char *>(std::realloc(p, new_size));
    if (q && new_size > old_size)
        std::memset(q + old_size, 0, new_size - old_size);
    return q;
}
} // namespace

#define STBI_MALLOC(size) calloc(1, (size))
#define STBI_REALLOC_SIZED(p, old_size, new_size) zeroed_realloc((p), (old_size), (new_size))
#define STBI_FREE(p) free(p)
#define STBI_NO_STDIO
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
