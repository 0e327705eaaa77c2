// The library's own JPEG decoder, beside stb's: for the files it proves
// regular (baseline Huffman, 8-bit, grey or three components in one scan,
// with or without restart intervals) it gives stb_image's very pixels, faster.
// Every other file, and any file in which it meets something it does not
// expect, is left to stb from the start, so refusals, failure texts and
// partly decoded files stay stb's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codecs/writers.h"

// The RGBA pixels of the file in one malloc'd block, or null when the file
// is left to stb (memory running out included). The path chooses the
// instructions as for the writer; all give the same pixels.
uint8_t *jpeg_decode_regular(const uint8_t *data, size_t size, int32_t *width, int32_t *height,
                             jpeg_path path = JPEG_PATH_AUTO);

// The same pixels a band of rows at a time, for a file whose segments up to
// the scan are regular: the decoder reads them when opened (null when the
// file is left to stb, memory running out included) and then decodes the
// scan, handing on each band as it is complete; `take` may point the bands'
// pixels at other room for the next band, which goes where they point when
// it begins. Decoding answers false when the scan turns out not to be
// regular, after some bands, perhaps: whatever was made of them is to be
// thrown away and the file left to stb.
struct jpeg_rows;
struct jpeg_rows_deleter {
    void operator()(jpeg_rows *d) const noexcept;
};
using jpeg_rows_ptr = std::unique_ptr<jpeg_rows, jpeg_rows_deleter>;

jpeg_rows_ptr jpeg_rows_open(const uint8_t *data, size_t size, int32_t *width, int32_t *height,
                             jpeg_path path = JPEG_PATH_AUTO);

// Where the decoder reads a file in pieces: `read` puts the n bytes from
// `offset` at `to`, false when it cannot (the file shorter than `size`, its
// length when opened, or a failed read; the reader keeps why). The decoder
// keeps a copy; the context must last as long as the decoder.
struct jpeg_file {
    bool (*read)(void *context, uint64_t offset, uint8_t *to, size_t n);
    uint64_t size;
    void *context;
};
// The default window is the most the decoder holds of the scan at a time.
constexpr size_t jpeg_scan_window = 128 * 1024;

// As above, for a file read in pieces: its segments as the decoder walks
// them, its scan through a window of `window` bytes (tests make it small).
// A read that fails is met as the end of the file, so that decoding answers
// false.
jpeg_rows_ptr jpeg_rows_open(const jpeg_file &file, int32_t *width, int32_t *height, jpeg_path path = JPEG_PATH_AUTO,
                             size_t window = jpeg_scan_window);
bool jpeg_rows_decode(jpeg_rows &decoder, const row_bands &bands);
// The same bands as asked for, for a writer that takes its rows rather than
// being given them: the band of `rows` rows from `first` on (0, or the row
// after the band given last) into pixels, the scan decoded as far as it
// needs; false as jpeg_rows_decode would be, at the latest with the last
// band. Each band but the last has `rows` rows, at least 64 (twice the
// tallest MCU).
bool jpeg_rows_band(jpeg_rows &decoder, int32_t rows, int32_t first, uint8_t *pixels);

// The decoder's inverse DCT of one block of dequantised coefficients (stored
// row by row, 16-byte aligned) into 8 rows of 8 pixels, and the one value
// it gives for a block whose only coefficient is the DC value d, which the
// decoder fills without it. For the tests.
void jpeg_idct_block(uint8_t *out, int stride, const int16_t *data);
uint8_t jpeg_dc_only_value(int16_t d);

// The AVX2 kernels (jpeg_decoder_avx2.cpp), for the decoder alone: the IDCT
// of two blocks at once; YCbCr to RGBA sixteen pixels at a time; and chroma
// doubled both ways sixteen source pixels at a time, from the start of a row
// of w > 1 while a pixel follows, t1 carrying the last one's vertical sum.
// The last two answer how many pixels they did, a multiple of 16.
void jpeg_idct_pair_avx2(uint8_t *out0, int stride0, const int16_t *data0, uint8_t *out1, int stride1,
                         const int16_t *data1);
int jpeg_ycbcr_to_rgba_avx2(uint8_t *out, const uint8_t *y, const uint8_t *cb, const uint8_t *cr, int count);
int jpeg_upsample_hv2_avx2(uint8_t *out, const uint8_t *in_near, const uint8_t *in_far, int w, int &t1);

// The AVX-512 kernels (jpeg_decoder_avx512.cpp): the IDCT of four blocks at
// once (their coefficients one after the other, 64-byte aligned), and YCbCr
// to RGBA 32 pixels at a time, answering how many it did.
void jpeg_idct_four_avx512(uint8_t *const out[4], const int stride[4], const int16_t *data);
int jpeg_ycbcr_to_rgba_avx512(uint8_t *out, const uint8_t *y, const uint8_t *cb, const uint8_t *cr, int count);
