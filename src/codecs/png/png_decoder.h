// The library's own PNG decoder, beside stb's: for the files it proves
// regular (every colour type at its standard depths, not interlaced, chunks
// whole and in order, a zlib stream with nothing odd in it) it gives
// stb_image's very pixels, faster. Every other file is left to stb from the
// start, so refusals, failure texts and partly decoded files stay stb's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// The RGBA pixels of the file in one malloc'd block, or null when the file
// is left to stb (memory running out included).
uint8_t *png_decode_regular(const uint8_t *data, size_t size, int32_t *width, int32_t *height);

// Where the decoder reads a file in pieces: `read` puts the n bytes from
// `offset` at `to`, false when it cannot (the file shorter than `size`, its
// length when opened, or a failed read; the reader keeps why).
struct png_file {
    bool (*read)(void *context, uint64_t offset, uint8_t *to, size_t n);
    uint64_t size;
    void *context;
};

// The same pixels a band of rows at a time, from a file read in pieces, for
// the files png_decode_regular takes: opening reads the chunks up to the
// image data (null when the file is left to stb, memory running out
// included); reading gives the next rows as RGBA, or the first again. False
// where png_decode_regular would leave the file to stb after all, found
// before the last row is given or with it, or when the file cannot be read:
// whatever was made of the rows before is to be thrown away then.
struct png_rows;
struct png_rows_deleter {
    void operator()(png_rows *d) const noexcept;
};
using png_rows_ptr = std::unique_ptr<png_rows, png_rows_deleter>;

png_rows_ptr png_rows_open(const png_file &file, int32_t *width, int32_t *height);
// Rows [first, first + count) into pixels (rows of width x 4 bytes): first
// is the row after those given last, or 0.
bool png_rows_read(png_rows &d, int32_t first, int32_t count, uint8_t *pixels);
