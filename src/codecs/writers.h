// The library's own encoders, beside the stb build: each writes the very bytes
// of stb_image_write's encoder for the same 8-bit RGBA canvas (rows of
// width x 4 bytes, no gap), with sizes in size_t and every allocation checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

// A block from malloc, freed with its holder.
struct free_deleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
template <class T> using c_ptr = std::unique_ptr<T, free_deleter>;

// Whether a width x height canvas always fits a PNG: the writer stores the
// whole compressed stream in one chunk, which the format caps at 2^31 - 1
// bytes, and a stream can be as long as the filtered rows stored verbatim.
bool png_fits(int32_t width, int32_t height);

// The CRC-32 that ends a PNG chunk, of n bytes that follow those whose CRC is
// crc (0 before any).
uint32_t png_crc32(uint32_t crc, const uint8_t *p, size_t n);

// Where a decoder hands an image's RGBA rows, a band at a time: `pixels` has
// room for `rows` rows of width x 4 bytes, and `take` gets them as `count`
// rows from row `first` on, every band but the last `rows` rows high.
struct row_bands {
    int32_t rows;
    uint8_t *pixels;
    void (*take)(void *context, uint8_t *pixels, int32_t first, int32_t count);
    void *context;
};

// Where an encoder's bytes go, a block at a time.
using write_bytes = void (*)(void *context, const void *data, size_t size);

// Where the PNG writer's bytes go, in order, as it makes them. Two things are
// known only once the image data is complete: its length, which `patch`
// writes over bytes already put (at an offset from the file's start), and
// whether it is shorter stored than compressed, when `truncate` drops every
// byte from an offset on, to be put again.
struct png_sink {
    write_bytes put;
    void (*patch)(void *context, size_t offset, const void *data, size_t size);
    void (*truncate)(void *context, size_t offset);
    void *context;
};

// Writes the canvas as a PNG; false when memory runs out (the sink may then
// hold part of the file). The canvas must pass png_fits.
bool png_encode(int32_t width, int32_t height, const uint8_t *rgba, const png_sink &out);

// Where a writer takes an image's rows when it is never whole in memory:
// `make` puts rows [first, first + count) into `pixels` (room for `rows`
// rows of width x 4 bytes), false when it cannot. The writer asks for the
// bands in order, and from the first again when it starts over.
struct band_source {
    int32_t rows;
    bool (*make)(void *context, int32_t first, int32_t count, uint8_t *pixels);
    void *context;
};

// png_encode's bytes, the rows made a band at a time: the writer holds one
// band and the row above it. False when memory runs out or a band cannot be
// made (the sink may then hold part of the file).
bool png_encode_bands(int32_t width, int32_t height, const band_source &rows, const png_sink &out);

// The same pixels as the smallest PNG this writer makes: grey, grey and alpha,
// RGB, RGBA or a palette (with tRNS where it has transparency), at the fewest
// bits a sample that hold them exactly, rows filtered as png_encode filters
// them (palettes, depths below 8 and drawn rows unfiltered), never larger than
// png_encode's file. The canvas must pass png_fits.
uint8_t *png_encode_compact(int32_t width, int32_t height, const uint8_t *rgba, size_t *size);

// Which instructions the JPEG writer and decoder compute with; the automatic
// choice is the widest the CPU has. All give the same bytes and pixels.
enum jpeg_path { JPEG_PATH_AUTO, JPEG_PATH_SSE2, JPEG_PATH_AVX2, JPEG_PATH_AVX512 };

bool jpeg_has_avx2();
bool jpeg_has_avx512();
// The path itself, or for JPEG_PATH_AUTO the widest this CPU has.
jpeg_path jpeg_chosen_path(jpeg_path path);

// How a JPEG's chroma is sampled: as stb's writer chooses by the quality
// (halved both ways at 90 and below, else full), or as named: full, halved
// across (4:2:2), halved both ways (4:2:0). A named sampling is the writer's
// own way rather than stb's: each colour sample, halved ones too, is made a
// whole number, as a decoder's samples are, so that a photo decoded and
// written again at its own quality lands on nearly the coefficients it had.
enum jpeg_sampling { JPEG_SAMPLING_BY_QUALITY, JPEG_SAMPLING_444, JPEG_SAMPLING_422, JPEG_SAMPLING_420 };

// A JPEG's quantisation tables, each entry 1..255, in zigzag order.
struct jpeg_tables {
    uint8_t luma[64], chroma[64];
};

// How an image is written when the caller chooses: the JPEG quality, 1..100,
// whether the file is made as small as the writer can without changing a
// decoded pixel (Huffman tables made for the image in a JPEG; the smallest
// colour type and per-row filters in a PNG), the JPEG's chroma sampling, and
// tables of the caller's own in place of the quality's (a JPEG's that is
// written again). The defaults are stb's bytes. A WebP is lossy at `quality`
// unless `lossless`.
struct encode_settings {
    int quality = 92;
    bool compact = false;
    jpeg_sampling sampling = JPEG_SAMPLING_BY_QUALITY;
    const jpeg_tables *tables = nullptr;
    bool lossless = false;
};

// The quality whose standard tables, scaled as the writer scales them, lie
// nearest a JPEG's own (in zigzag order; chroma null for a grey file), by the
// sum of the entries' differences: the very quality for a file written with
// them, the highest of the nearest where several are as near.
int jpeg_estimated_quality(const uint16_t luma[64], const uint16_t *chroma);

// Writes the canvas as a baseline JPEG; false when memory runs out (nothing
// was written then).
bool jpeg_encode(int32_t width, int32_t height, const uint8_t *rgba, const encode_settings &settings, write_bytes put,
                 void *context, jpeg_path path = JPEG_PATH_AUTO);

// The bytes jpeg_encode writes, made a band of rows at a time, so that the
// canvas need never be whole. Starting writes the headers (null, with
// nothing written, when memory runs out and where stb's writer does the
// work); each band then holds the next rows, a whole number of units but for
// the last, which ends with the image; ending the pass after the last band
// writes the end. Compact tables need every row before the first byte: the
// first pass only walks the rows, and ending it writes the file when the
// image's symbols could be kept, else answers true, and the rows are to come
// a second time, to be written.
struct jpeg_stream;
struct jpeg_stream_deleter {
    void operator()(jpeg_stream *s) const noexcept;
};
using jpeg_stream_ptr = std::unique_ptr<jpeg_stream, jpeg_stream_deleter>;

jpeg_stream_ptr jpeg_stream_start(int32_t width, int32_t height, const encode_settings &settings, write_bytes put,
                                  void *context, jpeg_path path = JPEG_PATH_AUTO);
// The rows of a unit: 8, or 16 with chroma halved.
int jpeg_stream_unit(const jpeg_stream &s);
void jpeg_stream_band(jpeg_stream &s, const uint8_t *rgba, int32_t rows);
bool jpeg_stream_end_pass(jpeg_stream &s);
// A band's work in two steps, for bands made on several threads, in a pass
// that writes as it goes (not the counting pass of compact tables): its units
// transformed into their Huffman codes, which reads the stream's settings
// alone (false when memory runs out), and those codes put into the stream,
// band after band in order, giving jpeg_stream_band's bytes. The first DC
// difference of each component is settled when the band is put, from the
// band before.
bool jpeg_stream_writes(const jpeg_stream &s);
struct jpeg_band_symbols {
    c_ptr<uint32_t> kept;
    size_t count = 0, capacity = 0;
    size_t first_dc_at[3] = {};
    int32_t first_dc[3] = {}, last_dc[3] = {};
};
bool jpeg_stream_symbols(const jpeg_stream &s, const uint8_t *rgba, int32_t rows, jpeg_band_symbols &out);
void jpeg_stream_put(jpeg_stream &s, jpeg_band_symbols &symbols);
