// The library's own PNG decoder (see png_decoder.h).
//
// PNG is lossless, so any correct decoder gives the same samples; what makes
// these stb's pixels is how stb turns samples into RGBA, kept here exactly:
// 16-bit samples keep their high byte, grey below 8 bits is scaled to 0-255,
// a tRNS colour is compared (below 16 bits) through its low byte scaled as
// the samples are, and a palette gives its entries' alpha. What stb would
// refuse, or read in its own way (an interlaced image, a second palette),
// is left to it. One thing is ours: an index past the palette's end, for
// which stb reads memory it never wrote (so that two decodes of one file
// can differ), is opaque black.
#include "png_decoder.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "inflate.h"
#include "codecs/writers.h"

namespace {

uint32_t be32(const uint8_t *p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

constexpr uint32_t chunk(const char (&name)[5])
{
    return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 | uint32_t(uint8_t(name[2])) << 8 |
           uint8_t(name[3]);
}

struct png {
    uint32_t width = 0, height = 0;
    int depth = 0, color = 0, channels = 0; // channels: samples a pixel in the file
    uint8_t palette[256 * 4]; // entries past the palette's end are opaque black
    int palette_size = 0;
    bool has_key = false;       // a tRNS colour for grey or RGB
    uint16_t key[3] = {};       // compared in 16 bits at depth 16
    uint8_t key8[3] = {};       // and otherwise as stb keeps it
    const uint8_t *idat = nullptr; // the first image data chunk's bytes
    size_t idat_size = 0;          // all of them together
    int idat_count = 0;
};

// stb's scale of grey samples below 8 bits to 0-255.
constexpr uint8_t depth_scale[9] = {0, 0xFF, 0x55, 0, 0x11, 0, 0, 0, 0x01};

bool read_ihdr(png &p, const uint8_t *d, uint32_t length)
{
    if (length != 13)
        return false;
    p.width = be32(d);
    p.height = be32(d + 4);
    p.depth = d[8];
    p.color = d[9];
    if (d[10] || d[11] || d[12]) // compression, filter method, interlacing
        return false;
    if (!p.width || !p.height || p.width > (1u << 24) || p.height > (1u << 24))
        return false;
    const int d8 = p.depth;
    switch (p.color) {
    case 0: // grey
        if (d8 != 1 && d8 != 2 && d8 != 4 && d8 != 8 && d8 != 16)
            return false;
        p.channels = 1;
        break;
    case 3: // palette
        if (d8 != 1 && d8 != 2 && d8 != 4 && d8 != 8)
            return false;
        p.channels = 1;
        break;
    case 2:
    case 4:
    case 6:
        if (d8 != 8 && d8 != 16)
            return false;
        p.channels = p.color == 2 ? 3 : p.color == 4 ? 2 : 4;
        break;
    default:
        return false;
    }
    // stb's own limits (a palette counted as four samples), and the RGBA
    // canvas (of 16-bit samples before they are narrowed) in an int.
    const uint32_t samples = p.color == 3 ? 4 : static_cast<uint32_t>(p.channels);
    if ((1u << 30) / p.width / samples < p.height)
        return false;
    return uint64_t{p.width} * p.height * 4 * (p.depth == 16 ? 2 : 1) <= INT_MAX;
}

bool read_trns(png &p, const uint8_t *d, uint32_t length)
{
    if (p.color == 3) {
        if (!p.palette_size || length > static_cast<uint32_t>(p.palette_size))
            return false;
        for (uint32_t i = 0; i < length; ++i)
            p.palette[i * 4 + 3] = d[i];
        return true;
    }
    if ((p.color != 0 && p.color != 2) || length != static_cast<uint32_t>(p.channels) * 2)
        return false;
    p.has_key = true;
    for (int k = 0; k < p.channels; ++k) {
        p.key[k] = static_cast<uint16_t>(d[2 * k] << 8 | d[2 * k + 1]);
        p.key8[k] = static_cast<uint8_t>((p.key[k] & 255) * depth_scale[p.depth < 16 ? p.depth : 8]);
    }
    return true;
}

// What the chunks so far have given.
struct chunks_seen {
    bool header = false, palette = false, trns = false;
};

// One chunk before IEND, its data d (of `length` bytes, with its CRC after
// it in the file); false for anything stb would refuse or read in a way of
// its own. Image data chunks are only counted: d is not read for them.
bool read_chunk(png &p, chunks_seen &seen, uint32_t type, const uint8_t *d, uint32_t length)
{
    if (!seen.header && type != chunk("IHDR"))
        return false;
    if (type == chunk("IHDR")) {
        if (seen.header || !read_ihdr(p, d, length))
            return false;
        seen.header = true;
    } else if (type == chunk("PLTE")) {
        if (seen.palette || length > 256 * 3 || length % 3)
            return false;
        seen.palette = true;
        p.palette_size = static_cast<int>(length / 3);
        for (int i = 0; i < p.palette_size; ++i) {
            std::memcpy(p.palette + 4 * i, d + 3 * i, 3);
            p.palette[4 * i + 3] = 255;
        }
    } else if (type == chunk("tRNS")) {
        if (seen.trns || p.idat_count || !read_trns(p, d, length))
            return false;
        seen.trns = true;
    } else if (type == chunk("IDAT")) {
        if ((p.color == 3 && !p.palette_size) || length > INT_MAX - p.idat_size)
            return false;
        if (!p.idat_count++)
            p.idat = d;
        p.idat_size += length;
    } else if (!(type & (1u << 29))) { // critical and unknown (CgBI included)
        return false;
    }
    return true;
}

// Whether a chunk of `length` bytes at pos has its data and CRC in the file.
bool chunk_fits(uint64_t pos, uint64_t size, uint32_t length)
{
    return length <= size - pos - 8 && size - pos - 8 - length >= 4;
}

void clear_palette(png &p)
{
    for (int i = 0; i < 256; ++i)
        std::memcpy(p.palette + 4 * i, "\0\0\0\xff", 4);
}

const uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Walks the chunks to IEND; false for anything stb would refuse or read in
// a way of its own.
bool read_chunks(png &p, const uint8_t *data, size_t size)
{
    clear_palette(p);
    if (size < 8 || std::memcmp(data, png_signature, 8) != 0)
        return false;
    size_t pos = 8;
    chunks_seen seen;
    while (true) {
        if (size - pos < 8)
            return false;
        const uint32_t length = be32(data + pos), type = be32(data + pos + 4);
        if (type == chunk("IEND"))
            return seen.header && p.idat_count > 0;
        if (!chunk_fits(pos, size, length) || !read_chunk(p, seen, type, data + pos + 8, length))
            return false;
        pos += 12 + size_t{length};
    }
}

// The zlib stream: the image data chunks' bytes, in one block when there
// are several.
const uint8_t *zlib_stream(const png &p, const uint8_t *data, size_t size, c_ptr<uint8_t> &joined)
{
    if (p.idat_count == 1)
        return p.idat;
    joined.reset(static_cast<uint8_t *>(std::malloc(p.idat_size)));
    if (!joined)
        return nullptr;
    size_t at = 0;
    for (size_t pos = 8; at < p.idat_size;) {
        const uint32_t length = be32(data + pos), type = be32(data + pos + 4);
        if (type == chunk("IDAT")) {
            std::memcpy(joined.get() + at, data + pos + 8, length);
            at += length;
        }
        pos += 12 + size_t{length};
        if (pos > size)
            return nullptr;
    }
    return joined.get();
}

int paeth(int a, int b, int c)
{
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return a;
    return pb <= pc ? b : c;
}

#if defined(__x86_64__)
__m128i load4(const uint8_t *p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

void store4(uint8_t *p, __m128i v)
{
    const int32_t x = _mm_cvtsi128_si32(v);
    std::memcpy(p, &x, 4);
}

// The filters that look back a pixel, for pixels of 3 or 4 bytes: a pixel at
// a time in a register, the one before kept there. Each step reads and
// writes 4 bytes, so rows of 3-byte pixels need a byte of room after them.
void unfilter_pixels(int filter, const uint8_t *in, uint8_t *out, const uint8_t *above, size_t n, size_t bpp)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero, c = zero; // the pixel before, and the one above it
    if (filter == 1) {
        for (size_t i = 0; i < n; i += bpp) {
            a = _mm_add_epi8(load4(in + i), a);
            store4(out + i, a);
        }
    } else if (filter == 3) {
        // The pixels are carried complemented: (a + b) >> 1 is
        // ~avg(~a, ~b) with avg rounding up, so ~(x + ((a + b) >> 1)) is
        // avg(~a, ~b) - x, and the chain from pixel to pixel is two steps.
        const __m128i all_set = _mm_set1_epi8(-1);
        __m128i not_a = all_set;
        for (size_t i = 0; i < n; i += bpp) {
            const __m128i not_b = _mm_xor_si128(load4(above + i), all_set);
            not_a = _mm_sub_epi8(_mm_avg_epu8(not_a, not_b), load4(in + i));
            store4(out + i, _mm_xor_si128(not_a, all_set));
        }
    } else {
        for (size_t i = 0; i < n; i += bpp) {
            const __m128i b = _mm_unpacklo_epi8(load4(above + i), zero);
            const __m128i a16 = _mm_unpacklo_epi8(a, zero);
            const __m128i pa16 = _mm_sub_epi16(b, c), pb16 = _mm_sub_epi16(a16, c);
            const __m128i pa = _mm_max_epi16(pa16, _mm_sub_epi16(zero, pa16));
            const __m128i pb = _mm_max_epi16(pb16, _mm_sub_epi16(zero, pb16));
            const __m128i pc16 = _mm_add_epi16(pa16, pb16);
            const __m128i pc = _mm_max_epi16(pc16, _mm_sub_epi16(zero, pc16));
            const __m128i take_a = _mm_andnot_si128(_mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc)),
                                                    _mm_set1_epi16(-1));
            const __m128i take_b = _mm_andnot_si128(_mm_or_si128(take_a, _mm_cmpgt_epi16(pb, pc)), _mm_set1_epi16(-1));
            const __m128i pick = _mm_or_si128(_mm_or_si128(_mm_and_si128(take_a, a16), _mm_and_si128(take_b, b)),
                                              _mm_andnot_si128(_mm_or_si128(take_a, take_b), c));
            a = _mm_add_epi8(load4(in + i), _mm_packus_epi16(pick, zero));
            store4(out + i, a);
            c = b;
        }
    }
}

#endif

// One row's filter undone from in into out, with the row above (zeros above
// the first); bpp bytes make the pixel that filters look back to. Out may
// be before in, over it: every byte is read before anything is written
// over it.
bool unfilter(int filter, const uint8_t *in, uint8_t *out, const uint8_t *above, size_t n, size_t bpp)
{
    if (filter > 4)
        return false;
    if (filter == 0) {
        std::memmove(out, in, n);
    } else if (filter == 2) {
        size_t i = 0;
#if defined(__x86_64__)
        for (; i + 16 <= n; i += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i),
                             _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i *>(above + i))));
#endif
        for (; i < n; ++i)
            out[i] = static_cast<uint8_t>(in[i] + above[i]);
#if defined(__x86_64__)
    } else if (bpp == 3 || bpp == 4) {
        unfilter_pixels(filter, in, out, above, n, bpp);
#endif
    } else if (filter == 1) {
        for (size_t i = 0; i < n; ++i)
            out[i] = static_cast<uint8_t>(in[i] + (i >= bpp ? out[i - bpp] : 0));
    } else if (filter == 3) {
        for (size_t i = 0; i < n; ++i)
            out[i] = static_cast<uint8_t>(in[i] + ((above[i] + (i >= bpp ? out[i - bpp] : 0)) >> 1));
    } else {
        for (size_t i = 0; i < n; ++i)
            out[i] = static_cast<uint8_t>(
                in[i] + (i >= bpp ? paeth(out[i - bpp], above[i], above[i - bpp]) : paeth(0, above[i], 0)));
    }
    return true;
}

// The i-th sample of a row at depth below 8, most significant bits first.
int small_sample(const uint8_t *row, uint32_t i, int depth)
{
    const uint32_t bit = i * static_cast<uint32_t>(depth);
    return row[bit >> 3] >> (8 - depth - (bit & 7)) & ((1 << depth) - 1);
}

// One unfiltered row as RGBA, as stb gives it.
void to_rgba(const png &p, const uint8_t *row, uint8_t *out)
{
    const uint32_t w = p.width;
    if (p.color == 3) {
        for (uint32_t i = 0; i < w; ++i, out += 4) {
            const int index = p.depth == 8 ? row[i] : small_sample(row, i, p.depth);
            std::memcpy(out, p.palette + 4 * index, 4);
        }
        return;
    }
    if (p.depth == 8) {
        // A byte a sample, the common case, without the choices of the
        // general loop below.
        const int n = p.channels; // 1 to 3: RGBA at 8 bits needs no turning
        for (uint32_t i = 0; i < w; ++i, row += n) {
            uint8_t *o = out + 4 * size_t{i};
            o[0] = row[0];
            o[1] = row[n == 3 ? 1 : 0];
            o[2] = row[n == 3 ? 2 : 0];
            o[3] = n == 2 ? row[1] : 255;
            if (p.has_key && o[0] == p.key8[0] && (n < 3 || (o[1] == p.key8[1] && o[2] == p.key8[2])))
                o[3] = 0;
        }
        return;
    }
    const int step = p.depth == 16 ? 2 : 1; // the high byte first
    const uint8_t *s = row;
    for (uint32_t i = 0; i < w; ++i, out += 4) {
        uint8_t v[4] = {};
        uint16_t wide[3] = {};
        for (int k = 0; k < p.channels && k < 4; ++k, s += step) {
            if (p.depth < 8) {
                v[k] = static_cast<uint8_t>(small_sample(row, i, p.depth) * depth_scale[p.depth]);
            } else {
                v[k] = s[0];
                if (k < 3)
                    wide[k] = static_cast<uint16_t>(step == 2 ? s[0] << 8 | s[1] : s[0]);
            }
        }
        if (p.channels <= 2) { // grey, with its alpha
            out[0] = out[1] = out[2] = v[0];
            out[3] = p.channels == 2 ? v[1] : 255;
            if (p.has_key && (p.depth == 16 ? wide[0] == p.key[0] : v[0] == p.key8[0]))
                out[3] = 0;
        } else {
            std::memcpy(out, v, 3);
            out[3] = p.channels == 4 ? v[3] : 255;
            if (p.has_key && (p.depth == 16 ? wide[0] == p.key[0] && wide[1] == p.key[1] && wide[2] == p.key[2]
                                            : v[0] == p.key8[0] && v[1] == p.key8[1] && v[2] == p.key8[2]))
                out[3] = 0;
        }
    }
}

} // namespace

uint8_t *png_decode_regular(const uint8_t *data, size_t size, int32_t *width, int32_t *height)
{
    png p;
    if (!read_chunks(p, data, size))
        return nullptr;
    c_ptr<uint8_t> joined;
    const uint8_t *stream = zlib_stream(p, data, size, joined);
    if (!stream)
        return nullptr;
    const size_t row_bytes = (size_t{p.width} * static_cast<size_t>(p.channels) * static_cast<size_t>(p.depth) + 7) / 8;
    const size_t bpp = std::max<size_t>(1, static_cast<size_t>(p.channels * p.depth / 8));
    const size_t raw_size = (row_bytes + 1) * p.height, w4 = size_t{p.width} * 4, canvas = w4 * p.height;
    // RGBA at 8 bits is unfiltered straight into the canvas; the rest into
    // two rows (with room after them), then turned into RGBA.
    const bool direct = p.color == 6 && p.depth == 8;
    // The inflated rows need no memory of their own where they fit the
    // canvas: at its end when they are no longer (each RGBA row then ends
    // before the next inflated row begins), at its start for RGBA (a byte
    // longer a row, each row unfiltered forward into the bytes before it).
    const bool at_end = raw_size <= canvas, apart = !at_end && !direct;
    c_ptr<uint8_t> out(static_cast<uint8_t *>(std::malloc((at_end || apart ? canvas : raw_size) + 8)));
    c_ptr<uint8_t> own_raw(apart ? static_cast<uint8_t *>(std::malloc(raw_size + 8)) : nullptr);
    c_ptr<uint8_t> rows(static_cast<uint8_t *>(std::calloc(3, row_bytes + 16)));
    uint8_t *raw = apart ? own_raw.get() : out.get() + (at_end ? canvas - raw_size : 0);
    if (!out || !raw || !rows || !inflate_regular(stream, p.idat_size, raw, raw_size))
        return nullptr;
    joined.reset();
    const uint8_t *above = rows.get() + 2 * (row_bytes + 16); // zeros
    for (uint32_t y = 0; y < p.height; ++y) {
        const uint8_t *in = raw + y * (row_bytes + 1);
        uint8_t *row = direct ? out.get() + y * w4 : rows.get() + (y & 1) * (row_bytes + 16);
        if (!unfilter(in[0], in + 1, row, above, row_bytes, bpp))
            return nullptr;
        if (!direct)
            to_rgba(p, row, out.get() + y * w4);
        above = row;
    }
    *width = static_cast<int32_t>(p.width);
    *height = static_cast<int32_t>(p.height);
    return out.release();
}

// The file read in pieces: a window of its bytes, read on as the chunks and
// the image data are reached, and where the chunks stand. Everything
// png_decode_regular checks is checked, the chunks after the image data as
// they come, so that a file it would leave to stb fails here too, at the
// latest when its last row has been read.
struct png_rows {
    png_file file;
    png p;                // as the chunks before the first image data left it
    chunks_seen seen;
    uint64_t first_data = 0; // the first image data chunk's offset
    size_t row_bytes = 0, bpp = 0;
    c_ptr<uint8_t> bytes; // of the file, from bytes_at on
    uint64_t bytes_at = 0;
    size_t bytes_held = 0;
    c_ptr<uint8_t> rows; // two rows and a row of zeros, with room after each
    // Where the image data stands; set afresh from the fields above when the
    // rows are read from the first again.
    png at;
    chunks_seen at_seen;
    uint64_t pos = 0;    // the next chunk's offset
    uint32_t data_left = 0; // in the image data chunk being read
    uint64_t data_pos = 0;
    bool ended = false;  // IEND reached
    inflate_stream_ptr stream;
    int32_t next = 0;    // the next row
    const uint8_t *above = nullptr;

    bool start_data();
    const uint8_t *file_bytes(uint64_t offset, size_t n);
    bool next_data_chunk();
    ptrdiff_t more(uint8_t *to, size_t room);
    bool row(uint8_t *rgba);
};

void png_rows_deleter::operator()(png_rows *d) const noexcept { delete d; }

namespace {

constexpr size_t file_window = 256 * 1024;

} // namespace

// n bytes (at most the window) of the file from offset on, read if they are
// not held; null when the file ends before them or cannot be read.
const uint8_t *png_rows::file_bytes(uint64_t offset, size_t n)
{
    if (offset < bytes_at || offset + n > bytes_at + bytes_held) {
        if (offset > file.size || file.size - offset < n)
            return nullptr;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(file_window, file.size - offset));
        if (!file.read(file.context, offset, bytes.get(), take))
            return nullptr;
        bytes_at = offset;
        bytes_held = take;
    }
    return bytes.get() + (offset - bytes_at);
}

// Walks on to the next image data chunk, or to IEND, checking the chunks on
// the way as read_chunks does.
bool png_rows::next_data_chunk()
{
    while (true) {
        const uint8_t *h = file_bytes(pos, 8);
        if (!h)
            return false;
        const uint32_t length = be32(h), type = be32(h + 4);
        if (type == chunk("IEND")) {
            ended = true;
            return true;
        }
        if (!chunk_fits(pos, file.size, length))
            return false;
        // The chunks that need their data are short, or refused.
        const bool needs_data = type == chunk("IHDR") || type == chunk("PLTE") || type == chunk("tRNS");
        const uint8_t *d = needs_data && length <= 1024 ? file_bytes(pos + 8, length) : nullptr;
        if ((needs_data && !d) || !read_chunk(at, at_seen, type, d, length))
            return false;
        const uint64_t here = pos;
        pos += 12 + uint64_t{length};
        if (type == chunk("IDAT")) {
            data_pos = here + 8;
            data_left = length;
            return true;
        }
    }
}

ptrdiff_t png_rows::more(uint8_t *to, size_t room)
{
    size_t got = 0;
    while (got < room) {
        if (!data_left) {
            if (ended)
                break;
            if (!next_data_chunk())
                return -1;
            continue;
        }
        const size_t n = std::min({room - got, size_t{data_left}, file_window});
        const uint8_t *d = file_bytes(data_pos, n);
        if (!d)
            return -1;
        std::memcpy(to + got, d, n);
        got += n;
        data_pos += n;
        data_left -= static_cast<uint32_t>(n);
    }
    return static_cast<ptrdiff_t>(got);
}

// Reads from the first image data chunk on.
bool png_rows::start_data()
{
    at = p;
    at_seen = seen;
    pos = first_data;
    data_left = 0;
    ended = false;
    next = 0;
    above = rows.get() + 2 * (row_bytes + 16);
    stream.reset();
    const size_t raw_size = (row_bytes + 1) * p.height;
    const auto more = [](void *c, uint8_t *to, size_t room) { return static_cast<png_rows *>(c)->more(to, room); };
    const inflate_source source{more, this};
    stream = inflate_stream_open(raw_size, row_bytes + 1, source);
    return stream != nullptr;
}

bool png_rows::row(uint8_t *rgba)
{
    const uint8_t *in = inflate_stream_next(*stream, row_bytes + 1);
    uint8_t *out = rows.get() + static_cast<size_t>(next & 1) * (row_bytes + 16);
    if (!in || !unfilter(in[0], in + 1, out, above, row_bytes, bpp))
        return false;
    if (p.color == 6 && p.depth == 8)
        std::memcpy(rgba, out, row_bytes);
    else
        to_rgba(p, out, rgba);
    above = out;
    ++next;
    return true;
}

png_rows_ptr png_rows_open(const png_file &file, int32_t *width, int32_t *height)
{
    png_rows_ptr d(new (std::nothrow) png_rows);
    if (!d)
        return nullptr;
    d->file = file;
    d->bytes.reset(static_cast<uint8_t *>(std::malloc(file_window)));
    const uint8_t *sig = d->bytes ? d->file_bytes(0, 8) : nullptr;
    if (!sig || std::memcmp(sig, png_signature, 8) != 0)
        return nullptr;
    // The chunks before the image data, as read_chunks reads them.
    png &p = d->p;
    clear_palette(p);
    d->at = p;
    d->pos = 8;
    if (!d->next_data_chunk() || d->ended)
        return nullptr;
    p = d->at;
    p.idat_count = 0;
    p.idat_size = 0;
    d->seen = d->at_seen;
    d->first_data = d->data_pos - 8;
    d->row_bytes = (size_t{p.width} * static_cast<size_t>(p.channels) * static_cast<size_t>(p.depth) + 7) / 8;
    d->bpp = std::max<size_t>(1, static_cast<size_t>(p.channels * p.depth / 8));
    d->rows.reset(static_cast<uint8_t *>(std::calloc(3, d->row_bytes + 16)));
    if (!d->rows || !d->start_data())
        return nullptr;
    *width = static_cast<int32_t>(p.width);
    *height = static_cast<int32_t>(p.height);
    return d;
}

bool png_rows_read(png_rows &d, int32_t first, int32_t count, uint8_t *pixels)
{
    if (first != d.next && (first != 0 || !d.start_data()))
        return false;
    const size_t w4 = size_t{d.p.width} * 4;
    for (int32_t y = 0; y < count; ++y)
        if (!d.row(pixels + static_cast<size_t>(y) * w4))
            return false;
    return d.next < static_cast<int32_t>(d.p.height) || inflate_stream_finish(*d.stream);
}
