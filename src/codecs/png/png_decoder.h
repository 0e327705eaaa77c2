// The library's own PNG decoder, beside stb's: for the files it proves
// regular (every colour type at its standard depths, not interlaced, chunks
// whole and in order, a zlib stream with nothing odd in it) it gives
// stb_image's very pixels, faster. Every other file is left to stb from the
// start, so refusals, failure texts and partly decoded files stay stb's.
#pragma once

#include <cstddef>
#include <cstdint>

// The RGBA pixels of the file in one malloc'd block, or null when the file
// is left to stb (memory running out included).
uint8_t *png_decode_regular(const uint8_t *data, size_t size, int32_t *width, int32_t *height);
