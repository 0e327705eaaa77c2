// Guards around stb's decoder.
//
// The decoder has faults that a hostile file can reach: Huffman tables with
// more than 256 codes overrun its arrays, a truncated run-length HDR scanline
// never ends, 16-bit PNM is converted past its buffer (and read in the wrong
// byte order), 16-bit PNGs near the size limit wrap a buffer size, and tiny
// files that claim huge images make it allocate and work for seconds. Before
// the decoder sees a file, these checks walk the file the way its decoder will
// and refuse what would reach a fault, what is shorter than the pixels its
// header claims, and what claims more pixels than its format can carry in the
// bytes it has. Every file they pass decodes exactly as before.
#include "decoder_guards.h"
#include "codecs/writers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t max_canvas_bytes = uint64_t{1} << 31; // the decoder's sizes are int

// Reads a file as the decoder's own reader does: zeros past the end, and
// at_eof() once every byte is consumed.
struct stream {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;

    bool at_eof() const { return pos >= size; }
    size_t left() const { return size - pos; }
    uint32_t get8() { return pos < size ? data[pos++] : 0; }
    uint32_t be16() { const uint32_t hi = get8(); return hi << 8 | get8(); }
    uint32_t be32() { const uint32_t hi = be16(); return hi << 16 | be16(); }
    uint32_t le16() { const uint32_t lo = get8(); return lo | get8() << 8; }
    uint32_t le32() { const uint32_t lo = le16(); return lo | le16() << 16; }
    void skip(uint64_t n) { pos = n >= left() ? size : pos + static_cast<size_t>(n); }
    bool starts_with(const char *magic) const
    {
        const size_t n = std::strlen(magic);
        return n <= size && std::memcmp(data, magic, n) == 0;
    }
};

const char *const too_short = "file shorter than its pixels";
const char *const too_many = "image larger than its data can hold";
constexpr uint64_t max_side = 1 << 24; // the decoder's own limit per side

// PNG: an image data chunk longer than the rest of the file makes the decoder
// allocate its full length before finding that out; and for 16-bit images
// whose canvas would reach 2 GiB its conversion buffer size wraps.
const char *png_refusal(stream s)
{
    s.skip(8);
    while (s.left() >= 8) {
        const uint32_t length = s.be32(), type = s.be32();
        if (type == 0x49484452 && length == 13) { // IHDR
            stream header = s;
            const uint64_t w = header.be32(), h = header.be32();
            if (w <= max_side && h <= max_side && w * h * 4 >= max_canvas_bytes)
                return "image too large";
        }
        if (type == 0x49444154 && length > s.left()) // IDAT
            return "outofdata";
        if (type == 0x49454E44) // IEND
            break;
        s.skip(uint64_t{length} + 4);
    }
    return nullptr;
}

// The decoder reads chunk after chunk, zeros past the end, until IEND; the
// first chunk type it does not know whose case bit says "critical" (type 0
// included, which is what it reads past the end) fails with the type copied
// into a static buffer. Any file that could get there answers true.
bool png_writes_shared_reason(stream s)
{
    s.skip(8);
    while (s.left() >= 8) {
        const uint32_t length = s.be32(), type = s.be32();
        if (type == 0x49454E44) // IEND
            return false;
        const bool known = type == 0x43674249 || type == 0x49484452 || type == 0x504C5445 || // CgBI IHDR PLTE
                           type == 0x74524E53 || type == 0x49444154;                          // tRNS IDAT
        if (!known && !(type & (1u << 29)))
            return true;
        s.skip(uint64_t{length} + 4);
    }
    return true;
}

// The offset of the first PLTE chunk of an indexed PNG, as the decoder
// reaches it after IHDR and before any image data; 0 for none.
size_t png_palette_offset(stream s)
{
    s.skip(8);
    for (bool first = true; s.left() >= 8; first = false) {
        const size_t at = s.pos;
        const uint32_t length = s.be32(), type = s.be32();
        stream header = s;
        header.skip(9);
        if (first && (type != 0x49484452 || header.get8() != 3)) // IHDR of colour type 3
            return 0;
        if (type == 0x504C5445) // PLTE
            return at;
        if (type == 0x49444154 || type == 0x49454E44) // IDAT IEND
            return 0;
        s.skip(uint64_t{length} + 4);
    }
    return 0;
}

bool is_bmp(stream s)
{
    if (s.get8() != 'B' || s.get8() != 'M')
        return false;
    s.skip(12);
    const uint32_t header = s.le32();
    return header == 12 || header == 40 || header == 56 || header == 108 || header == 124;
}

// Uncompressed BMP rows are 4-byte aligned; the last one needs no padding.
// The decoder reads any depth of 16 bits or more other than 16 and 24 as 32.
const char *bmp_refusal(stream s)
{
    s.skip(14);
    const uint32_t header = s.le32();
    const uint64_t w = header == 12 ? s.le16() : s.le32();
    const int64_t signed_h = header == 12 ? static_cast<int64_t>(s.le16()) : static_cast<int32_t>(s.le32());
    const uint64_t h = static_cast<uint64_t>(signed_h < 0 ? -signed_h : signed_h);
    s.le16();
    const uint32_t bpp = s.le16();
    const auto compression = static_cast<int32_t>(header == 12 ? 0 : s.le32()); // signed, as the decoder reads it
    if (compression == 1 || compression == 2 || compression >= 4 || w > max_side || h > max_side || h == 0)
        return nullptr;
    uint64_t row_bytes;
    if (bpp == 1 || bpp == 4 || bpp == 8)
        row_bytes = (w * bpp + 7) / 8;
    else if (bpp >= 16)
        row_bytes = w * (bpp == 16 ? 2 : bpp == 24 ? 3 : 4);
    else
        return nullptr;
    const uint64_t padded = bpp == 16 || bpp == 24 || bpp < 16 ? (row_bytes + 3) / 4 * 4 : row_bytes;
    return 14 + header + padded * (h - 1) + row_bytes > s.size ? too_short : nullptr;
}

// GIF: the decoder allocates three canvases of the screen's size before it
// reads a frame. The n-th LZW code yields at most n pixels and never more than
// 4096, and codes widen to 12 bits as the table fills: the first 4096 codes
// (over 5 KB) give at most 8.4 million pixels and each later byte under 2731.
// So the first frame's data bounds the pixels the file can carry.
const char *gif_refusal(stream s)
{
    s.skip(6);
    const uint64_t screen = uint64_t{s.le16()} * s.le16();
    const uint32_t flags = s.get8();
    s.skip(2);
    if (flags & 0x80)
        s.skip(3u << ((flags & 7) + 1));
    auto sub_blocks = [&s] {
        uint64_t bytes = 0;
        for (uint32_t n; (n = s.get8()) != 0; s.skip(n))
            bytes += std::min<uint64_t>(n, s.left());
        return bytes;
    };
    for (;;) {
        const uint32_t block = s.at_eof() ? 0 : s.get8();
        if (block == 0x21) { // extension: label, then sub-blocks
            s.get8();
            sub_blocks();
        } else if (block == 0x2C) { // the first frame
            s.skip(4);
            const uint64_t frame = uint64_t{s.le16()} * s.le16();
            const uint32_t frame_flags = s.get8();
            if (frame_flags & 0x80)
                s.skip(3u << ((frame_flags & 7) + 1));
            s.get8();
            const uint64_t capacity = sub_blocks() * 4096 + (uint64_t{1} << 24);
            return std::max(screen, frame) > capacity ? too_many : nullptr;
        } else {
            return "no image data";
        }
    }
}

// PSD: raw planes hold one byte (or two) per pixel each; a run-length pair of
// bytes yields at most 128.
const char *psd_refusal(stream s)
{
    s.skip(4);
    if (s.be16() != 1)
        return nullptr;
    s.skip(6);
    const uint64_t channels = s.be16(), h = s.be32(), w = s.be32(), depth = s.be16();
    if (s.be16() != 3 || channels > 16 || h > max_side || w > max_side || (depth != 8 && depth != 16))
        return nullptr;
    for (int section = 0; section < 3; ++section)
        s.skip(s.be32());
    const uint32_t compression = s.be16();
    // Channels the file lacks are filled in, so a file with none still makes
    // the decoder fill the whole canvas.
    if (channels == 0)
        return w * h > 0 ? too_many : nullptr;
    const uint64_t samples = std::min<uint64_t>(channels, 4) * w * h;
    if (compression == 0)
        return samples * (depth / 8) > s.left() ? too_short : nullptr;
    if (compression == 1) {
        s.skip(h * channels * 2); // per-row byte counts, which the decoder ignores
        return samples > uint64_t{s.left()} * 64 ? too_many : nullptr;
    }
    return nullptr;
}

// PIC: the longest run, a mixed run-length packet, takes four bytes (a flag, a
// 16-bit count, a value) for at most 65535 pixels; the decoder fills the whole
// canvas before reading any.
const char *pic_refusal(stream s)
{
    s.skip(92);
    const uint64_t pixels = uint64_t{s.be16()} * s.be16();
    s.skip(8);
    return pixels > uint64_t{s.left()} * 16384 ? too_many : nullptr;
}

// JPEG markers as the decoder reads them: 0xFF fill bytes are skipped, and
// anything but 0xFF where a marker should be is "no marker" (0xFF).
uint32_t jpeg_marker(stream &s)
{
    uint32_t x = s.get8();
    if (x != 0xFF)
        return 0xFF;
    while (x == 0xFF)
        x = s.get8();
    return x;
}

bool is_jpeg(stream s) { return jpeg_marker(s) == 0xD8; }

enum walk { walk_on, walk_stop, walk_refuse };

// One segment other than a frame or scan header, read as the decoder reads it.
// walk_stop means the decoder fails here on its own.
walk jpeg_segment(stream &s, uint32_t marker)
{
    if (marker == 0xC4) { // Huffman tables: their code counts are summed into 256-entry arrays
        int64_t length = static_cast<int64_t>(s.be16()) - 2;
        while (length > 0) {
            const uint32_t q = s.get8();
            if ((q >> 4) > 1 || (q & 15) > 3)
                return walk_stop;
            uint32_t codes = 0;
            for (int i = 0; i < 16; ++i)
                codes += s.get8();
            if (codes > 256)
                return walk_refuse;
            s.skip(codes);
            length -= 17 + static_cast<int64_t>(codes);
        }
        return length == 0 ? walk_on : walk_stop;
    }
    if (marker == 0xDB || marker == 0xDD || (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE) {
        const uint32_t length = s.be16();
        if (length < 2)
            return walk_stop;
        s.skip(length - 2);
        return walk_on;
    }
    return walk_stop;
}

// Entropy-coded data ends at the first marker other than a restart; answers
// that marker with the position after it (or end of file).
uint32_t after_entropy_data(stream &s)
{
    while (!s.at_eof()) {
        // Straight to the next 0xFF: only it can start a marker.
        const void *ff = std::memchr(s.data + s.pos, 0xFF, s.left());
        if (!ff) {
            s.pos = s.size;
            break;
        }
        s.pos = static_cast<size_t>(static_cast<const uint8_t *>(ff) - s.data) + 1;
        uint32_t c = s.get8();
        while (c == 0xFF)
            c = s.get8();
        if (c != 0 && (c < 0xD0 || c > 0xD7))
            return c;
    }
    return 0xD9;
}

// Encoders write a few scans, a progressive file ten or so; even a scan for
// each coefficient of three components and one refinement of each stays
// under 500. The decoder walks every block of the image in each scan however
// few bytes the scan takes, so thousands of scans of end-of-band runs would
// hold it for many seconds.
constexpr int max_scans = 500;

// Walks every segment the decoder will read. In each scan that codes DC, every
// 8 x 8 block takes at least one bit and a block covers at most 8 x 32 pixels
// of the image, so a file whose scans hold N bytes carries at most 2048 N
// pixels (4096 N leaves a margin). Without that much data the decoder would
// still run over the whole claimed image.
const char *jpeg_refusal(stream s)
{
    const char *const bad_table = "Huffman table with more than 256 codes";
    const char *const too_many_scans = "more than 500 scans";
    jpeg_marker(s);
    uint32_t m = jpeg_marker(s);
    while (m != 0xC0 && m != 0xC1 && m != 0xC2) {
        const walk w = jpeg_segment(s, m);
        if (w != walk_on)
            return w == walk_refuse ? bad_table : nullptr;
        // Before the frame header, the decoder steps over stray bytes.
        m = jpeg_marker(s);
        while (m == 0xFF) {
            if (s.at_eof())
                return nullptr;
            m = jpeg_marker(s);
        }
    }
    const size_t frame = s.pos;
    const uint32_t frame_length = s.be16();
    s.get8();
    const uint64_t height = s.be16(), width = s.be16();
    s.pos = frame;
    s.skip(frame_length);
    uint64_t entropy_bytes = 0;
    int scans = 0;
    for (m = jpeg_marker(s); m != 0xD9 && !s.at_eof();) {
        walk w = walk_on;
        if (m == 0xDA) {
            if (++scans > max_scans)
                return too_many_scans;
            s.skip(s.be16() - 2);
            const size_t start = s.pos;
            m = after_entropy_data(s);
            entropy_bytes += s.pos - start;
            continue;
        }
        if (m == 0xDC)
            s.skip(4);
        else
            w = jpeg_segment(s, m);
        if (w == walk_refuse)
            return bad_table;
        if (w == walk_stop)
            break;
        m = jpeg_marker(s);
    }
    return width * height > entropy_bytes * 4096 ? too_many : nullptr;
}

// Raw PNM (P5 grey, P6 colour): the header as the decoder parses it.
struct pnm_header {
    int32_t width = 0, height = 0, channels = 0, max_value = 0;
    size_t data_offset = 0;
};

bool is_pnm(stream s)
{
    const uint32_t p = s.get8(), t = s.get8();
    return p == 'P' && (t == '5' || t == '6');
}

pnm_header read_pnm_header(stream s)
{
    pnm_header p;
    s.get8();
    p.channels = s.get8() == '6' ? 3 : 1;
    char c = static_cast<char>(s.get8());
    auto skip_space = [&] {
        for (;;) {
            while (!s.at_eof() && (c == ' ' || (c >= '\t' && c <= '\r')))
                c = static_cast<char>(s.get8());
            if (s.at_eof() || c != '#')
                return;
            while (!s.at_eof() && c != '\n' && c != '\r')
                c = static_cast<char>(s.get8());
        }
    };
    // Wraps like the decoder's int arithmetic (it is built with -fwrapv).
    auto integer = [&] {
        uint32_t v = 0;
        while (!s.at_eof() && c >= '0' && c <= '9') {
            v = v * 10 + static_cast<uint32_t>(c - '0');
            c = static_cast<char>(s.get8());
        }
        return static_cast<int32_t>(v);
    };
    skip_space();
    p.width = integer();
    skip_space();
    p.height = integer();
    skip_space();
    p.max_value = integer();
    p.data_offset = s.pos;
    return p;
}

int64_t pnm_data_bytes(const pnm_header &p) { return int64_t{p.width} * p.height * p.channels * (p.max_value > 255 ? 2 : 1); }

bool pnm_in_range(const pnm_header &p) { return p.width > 0 && p.height > 0 && p.width <= int32_t{max_side} && p.height <= int32_t{max_side} && p.max_value <= 65535; }

const char *pnm_refusal(stream s)
{
    const pnm_header p = read_pnm_header(s);
    if (!pnm_in_range(p))
        return nullptr;
    return pnm_data_bytes(p) > static_cast<int64_t>(s.size - std::min(s.size, p.data_offset)) ? too_short : nullptr;
}

// Reads a header line as the decoder does, cut at 1023 characters.
void hdr_token(stream &s, char (&buffer)[1024])
{
    size_t n = 0;
    char c = static_cast<char>(s.get8());
    while (!s.at_eof() && c != '\n') {
        buffer[n++] = c;
        if (n == sizeof buffer - 1) {
            while (!s.at_eof() && s.get8() != '\n') {
            }
            break;
        }
        c = static_cast<char>(s.get8());
    }
    buffer[n] = '\0';
}

// HDR: every scanline the decoder will read must be in the file; a truncated
// run-length scanline would keep it reading zeros forever.
const char *hdr_refusal(stream s)
{
    const char *const truncated = "truncated run-length data";
    char token[1024];
    hdr_token(s, token);
    bool valid = false;
    for (hdr_token(s, token); token[0] != '\0'; hdr_token(s, token))
        valid |= std::strcmp(token, "FORMAT=32-bit_rle_rgbe") == 0;
    hdr_token(s, token);
    if (!valid || std::strncmp(token, "-Y ", 3) != 0)
        return nullptr;
    char *end = token + 3;
    const auto h = static_cast<int32_t>(std::strtol(end, &end, 10));
    while (*end == ' ')
        ++end;
    if (std::strncmp(end, "+X ", 3) != 0)
        return nullptr;
    const auto w = static_cast<int32_t>(std::strtol(end + 3, nullptr, 10));
    if (w <= 0 || h <= 0 || w > int32_t{max_side} || h > int32_t{max_side} || int64_t{w} * h * 16 > INT32_MAX)
        return nullptr;
    const uint64_t flat_bytes = uint64_t{4} * static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    if (w < 8 || w >= 32768)
        return flat_bytes > s.left() ? too_short : nullptr;
    for (int32_t row = 0; row < h; ++row) {
        const size_t line = s.pos;
        const uint32_t c1 = s.get8(), c2 = s.get8(), hi = s.get8();
        if (c1 != 2 || c2 != 2 || (hi & 0x80)) { // not run-length: the decoder reads flat pixels from here
            s.pos = line;
            return flat_bytes > s.left() ? too_short : nullptr;
        }
        if ((hi << 8 | s.get8()) != static_cast<uint32_t>(w))
            return nullptr;
        for (int channel = 0; channel < 4; ++channel)
            for (int32_t x = 0; x < w;) {
                if (s.at_eof())
                    return truncated;
                uint32_t count = s.get8();
                const bool run = count > 128; // a run repeats one byte; a dump copies count bytes
                if (run)
                    count -= 128;
                if (count > static_cast<uint32_t>(w - x))
                    return nullptr;
                if (run ? s.at_eof() : count > s.left())
                    return truncated;
                s.skip(run ? 1 : count);
                x += static_cast<int32_t>(count);
            }
    }
    return nullptr;
}

// The decoder's test for TGA, which it tries last.
bool is_tga(stream s)
{
    s.get8();
    const uint32_t colour_map = s.get8(), type = s.get8();
    if (colour_map > 1)
        return false;
    if (colour_map == 1) {
        if (type != 1 && type != 9)
            return false;
        s.skip(4);
        const uint32_t bits = s.get8();
        if (bits != 8 && bits != 15 && bits != 16 && bits != 24 && bits != 32)
            return false;
        s.skip(4);
    } else {
        if (type != 2 && type != 3 && type != 10 && type != 11)
            return false;
        s.skip(9);
    }
    if (s.le16() < 1 || s.le16() < 1)
        return false;
    const uint32_t bpp = s.get8();
    if (colour_map == 1 && bpp != 8 && bpp != 16)
        return false;
    return bpp == 8 || bpp == 15 || bpp == 16 || bpp == 24 || bpp == 32;
}

// TGA: raw pixels take their full size; a run-length packet of 1 + pixel bytes
// yields at most 128.
const char *tga_refusal(stream s)
{
    const uint64_t id_length = s.get8(), indexed = s.get8(), type = s.get8();
    const uint64_t palette_start = s.le16(), palette_length = s.le16(), palette_bits = s.get8();
    s.skip(4);
    const uint64_t pixels = uint64_t{s.le16()} * s.le16(), bpp = s.get8();
    const uint64_t header = 18 + id_length + (indexed ? palette_start + palette_length * ((palette_bits + 7) / 8) : 0);
    const uint64_t data = s.size > header ? s.size - header : 0;
    if (type < 8)
        return pixels * ((bpp + 7) / 8) > data ? too_short : nullptr;
    return pixels > data * 128 ? too_many : nullptr;
}

} // namespace

const char *decode_refusal(const uint8_t *data, size_t size)
{
    const stream s{data, size};
    if (s.starts_with("\x89PNG\r\n\x1a\n"))
        return png_refusal(s);
    if (is_bmp(s))
        return bmp_refusal(s);
    if (s.starts_with("GIF87a") || s.starts_with("GIF89a"))
        return gif_refusal(s);
    if (s.starts_with("8BPS"))
        return psd_refusal(s);
    if (s.starts_with("\x53\x80\xF6\x34") && size >= 92 && std::memcmp(data + 88, "PICT", 4) == 0)
        return pic_refusal(s);
    if (is_jpeg(s))
        return jpeg_refusal(s);
    if (is_pnm(s))
        return pnm_refusal(s);
    if (s.starts_with("#?RADIANCE\n") || s.starts_with("#?RGBE\n"))
        return hdr_refusal(s);
    if (is_tga(s))
        return tga_refusal(s);
    return nullptr;
}

size_t png_black_palette_offset(const uint8_t *data, size_t size)
{
    const stream s{data, size};
    return s.starts_with("\x89PNG\r\n\x1a\n") ? png_palette_offset(s) : 0;
}

uint8_t *png_insert_black_palette(const uint8_t *data, size_t size, size_t at)
{
    auto *out = static_cast<uint8_t *>(std::malloc(size + black_palette_bytes));
    if (!out)
        return nullptr;
    std::memcpy(out, data, at);
    uint8_t *chunk = out + at;
    static const uint8_t head[8] = {0, 0, 3, 0, 'P', 'L', 'T', 'E'}; // 768 bytes: 256 entries
    std::memcpy(chunk, head, 8);
    std::memset(chunk + 8, 0, 768);
    const uint32_t crc = png_crc32(0, chunk + 4, 4 + 768);
    for (int k = 0; k < 4; ++k)
        chunk[8 + 768 + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
    std::memcpy(out + at + black_palette_bytes, data + at, size - at);
    return out;
}

bool decode_writes_shared_reason(const uint8_t *data, size_t size)
{
    const stream s{data, size};
    return s.starts_with("\x89PNG\r\n\x1a\n") && png_writes_shared_reason(s);
}

bool is_pnm16(const uint8_t *data, size_t size)
{
    const stream s{data, size};
    if (!is_pnm(s))
        return false;
    const pnm_header p = read_pnm_header(s);
    return p.max_value > 255 && pnm_in_range(p);
}

// Big-endian samples, reduced to their high byte as the decoder reduces every
// other 16-bit source; the file's size has been checked by pnm_refusal.
uint8_t *decode_pnm16(const uint8_t *data, size_t size, int32_t *width, int32_t *height)
{
    const pnm_header p = read_pnm_header(stream{data, size});
    *width = p.width;
    *height = p.height;
    const size_t pixels = static_cast<size_t>(p.width) * static_cast<size_t>(p.height);
    auto *out = static_cast<uint8_t *>(std::malloc(pixels * 4));
    if (!out)
        return nullptr;
    const uint8_t *in = data + p.data_offset;
    for (size_t i = 0; i < pixels; ++i, in += 2 * p.channels) {
        uint8_t *px = out + i * 4;
        px[0] = in[0];
        px[1] = p.channels == 3 ? in[2] : in[0];
        px[2] = p.channels == 3 ? in[4] : in[0];
        px[3] = 255;
    }
    return out;
}
