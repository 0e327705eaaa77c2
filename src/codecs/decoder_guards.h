// Guards around stb's decoder: files that would reach its known faults, or
// that claim more pixels than their bytes can hold, are refused before it
// sees them; the one kind it reads wrongly is decoded here instead, and the
// palette it leaves unwritten is given before it reads the file.
#pragma once

#include <cstddef>
#include <cstdint>

// The reason to refuse a file before decoding, or null. The formats are told
// apart in the decoder's own order.
const char *decode_refusal(const uint8_t *data, size_t size);

// Whether decoding the file may reach the one failure reason the decoder
// builds in shared memory (it names an unknown critical PNG chunk there), so
// that decodes of such files on several threads must take turns.
bool decode_writes_shared_reason(const uint8_t *data, size_t size);

// The decoder keeps a PNG's palette in memory it never clears, so an index
// past the palette's end reads whatever was there before. A palette of 256
// opaque black entries (a chunk of black_palette_bytes) put just before the
// file's first PLTE gives such indices opaque black; the real palette then
// overwrites its own entries, and every check the decoder makes of it (its
// length, its place, a tRNS chunk's length against it) sees the same counts.
constexpr size_t black_palette_bytes = 12 + 3 * 256;

// Where that palette goes in the file: the offset of its first PLTE chunk,
// when it is an indexed PNG the decoder will read a palette for; else 0.
size_t png_black_palette_offset(const uint8_t *data, size_t size);

// The file with the black palette put in at `at`, in one malloc'd block of
// size + black_palette_bytes, or null when memory runs out.
uint8_t *png_insert_black_palette(const uint8_t *data, size_t size, size_t at);

// Whether the file is raw PNM with 16-bit samples, which the decoder gets
// wrong (and decode_pnm16 decodes).
bool is_pnm16(const uint8_t *data, size_t size);

// The RGBA pixels of a 16-bit PNM that decode_refusal let through, in one
// malloc'd block, or null when memory runs out.
uint8_t *decode_pnm16(const uint8_t *data, size_t size, int32_t *width, int32_t *height);
