// The library's own JPEG decoder, beside stb's: for the files it proves
// regular (baseline Huffman, 8-bit, grey or three components in one scan,
// with or without restart intervals) it gives stb_image's very pixels, faster.
// Every other file, and any file in which it meets something it does not
// expect, is left to stb from the start, so refusals, failure texts and
// partly decoded files stay stb's.
#pragma once

#include <cstddef>
#include <cstdint>

// The RGBA pixels of the file in one malloc'd block, or null when the file
// is left to stb (memory running out included).
uint8_t *jpeg_decode_regular(const uint8_t *data, size_t size, int32_t *width, int32_t *height);

// The decoder's inverse DCT of one block of dequantised coefficients (stored
// row by row, 16-byte aligned) into 8 rows of 8 pixels, and the one value
// it gives for a block whose only coefficient is the DC value d, which the
// decoder fills without it. For the tests.
void jpeg_idct_block(uint8_t *out, int stride, const int16_t *data);
uint8_t jpeg_dc_only_value(int16_t d);
