// The library's own encoders, beside the stb build: each writes the very bytes
// of stb_image_write's encoder for the same 8-bit RGBA canvas (rows of
// width x 4 bytes, no gap), with sizes in size_t and every allocation checked.
#pragma once

#include <cstddef>
#include <cstdint>

// Whether a width x height canvas always fits a PNG: the writer stores the
// whole compressed stream in one chunk, which the format caps at 2^31 - 1
// bytes, and a stream can be as long as the filtered rows stored verbatim.
bool png_fits(int32_t width, int32_t height);

// The PNG file in one malloc'd block of *size bytes, or null when memory runs
// out. The canvas must pass png_fits.
uint8_t *png_encode(int32_t width, int32_t height, const uint8_t *rgba, size_t *size);
