// The GIF decoder: blocks read one frame at a time from bytes in memory, each
// offset checked against the end; LZW codes expanded into one row of palette
// indices at a time, which is drawn (clipped, interlaced rows put in place)
// straight onto the screen. Counting the frames steps over the same blocks
// by the same checks, but for the codes.
#include "codecs/gif/gif.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint64_t max_image_pixels = uint64_t{1} << 29; // 2 GiB of RGBA, as every image the library decodes
constexpr uint64_t small_screen = uint64_t{1} << 24;
constexpr uint64_t max_work = uint64_t{1} << 32;
constexpr uint64_t frame_cost = 4096; // a frame's own work, counted in pixels
constexpr int max_codes = 4096;

bool fail(gif_decoder &d, const char *text)
{
    d.error = text;
    return false;
}

__attribute__((format(printf, 2, 3))) bool failf(gif_decoder &d, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(d.error_text, sizeof d.error_text, format, args);
    va_end(args);
    d.error = d.error_text;
    return false;
}

size_t left(const gif_decoder &d) { return d.size - d.pos; }
uint32_t le16(const uint8_t *p) { return p[0] | uint32_t{p[1]} << 8; }

// The part of a frame's rectangle on the screen.
struct clip {
    int32_t x0, y0, x1, y1;
};

clip clipped(const gif_decoder &d, const gif_frame &f)
{
    const auto end = [](int64_t start, int64_t length, int32_t limit) {
        return static_cast<int32_t>(std::min<int64_t>(start + length, limit));
    };
    const int32_t x0 = std::min(f.x, d.width), y0 = std::min(f.y, d.height);
    return {x0, y0, end(f.x, f.width, d.width), end(f.y, f.height, d.height)};
}

size_t clip_bytes(const clip &c) { return size_t(c.x1 - c.x0) * size_t(c.y1 - c.y0) * 4; }

// Copies the clipped rectangle between the screen and a packed block.
void copy_rect(gif_decoder &d, const clip &c, uint8_t *block, bool to_screen)
{
    const size_t row = size_t(c.x1 - c.x0) * 4;
    for (int32_t y = c.y0; y < c.y1; ++y, block += row) {
        uint8_t *on_screen = d.screen + (size_t(y) * size_t(d.width) + size_t(c.x0)) * 4;
        std::memcpy(to_screen ? on_screen : block, to_screen ? block : on_screen, row);
    }
}

// What the last frame's disposal method leaves for the next.
void dispose(gif_decoder &d)
{
    const clip c = clipped(d, d.frame);
    if (d.frame.disposal == 2) {
        for (int32_t y = c.y0; y < c.y1; ++y)
            std::memset(d.screen + (size_t(y) * size_t(d.width) + size_t(c.x0)) * 4, 0, size_t(c.x1 - c.x0) * 4);
    } else if (d.frame.disposal == 3 && clip_bytes(c) > 0) {
        copy_rect(d, c, d.saved.get(), true);
    }
}

// Steps over sub-blocks up to their terminator; false when the data ends first.
bool skip_sub_blocks(gif_decoder &d)
{
    while (d.pos < d.size) {
        const size_t n = d.data[d.pos++];
        if (n == 0)
            return true;
        if (n > left(d))
            return false;
        d.pos += n;
    }
    return false;
}

// An extension from its label on: the graphic control extension sets the
// next frame's delay, disposal and transparency; the looping application
// extension the repeat count; the rest are stepped over.
bool read_extension(gif_decoder &d)
{
    if (left(d) < 2)
        return false;
    const uint32_t label = d.data[d.pos];
    const size_t first = d.data[d.pos + 1];
    const uint8_t *body = d.data + d.pos + 2;
    if (first > left(d) - 2)
        return false;
    if (label == 0xF9 && first == 4) {
        d.next.disposal = static_cast<uint8_t>((body[0] >> 2) & 7);
        d.next.delay = static_cast<uint16_t>(le16(body + 1));
        d.next.transparent = body[0] & 1 ? body[3] : -1;
    } else if (label == 0xFF && first == 11 &&
               (std::memcmp(body, "NETSCAPE2.0", 11) == 0 || std::memcmp(body, "ANIMEXTS1.0", 11) == 0)) {
        const size_t at = d.pos + 2 + 11;
        if (at < d.size && d.data[at] >= 3 && d.size - at > 3 && d.data[at + 1] == 1)
            d.loop_count = static_cast<int32_t>(le16(d.data + at + 2));
    } else if (label == 0x01) {
        d.next = gif_frame{}; // plain text, which is not drawn, takes the control extension before it
    }
    d.pos += 1;
    return skip_sub_blocks(d);
}

// Reads blocks up to the next frame's descriptor; the trailer, or the data
// ending between blocks, ends the animation.
bool read_to_frame(gif_decoder &d)
{
    while (d.pos < d.size) {
        const uint32_t block = d.data[d.pos++];
        if (block == 0x2C) {
            --d.pos;
            return true;
        }
        if (block == 0x3B)
            break;
        if (block != 0x21)
            return failf(d, "unknown block 0x%02x before frame %d", block, d.frame_count + 1);
        if (!read_extension(d))
            return failf(d, "truncated in an extension before frame %d", d.frame_count + 1);
    }
    d.ended = true;
    return false;
}

// Transmission order to frame rows: interlaced frames send every 8th row
// from 0, every 8th from 4, every 4th from 2, then every 2nd from 1.
int32_t frame_row(int32_t r, int32_t h, bool interlaced)
{
    if (!interlaced)
        return r;
    const int32_t pass1 = (h + 7) / 8, pass2 = (h + 3) / 8, pass3 = (h + 1) / 4;
    if (r < pass1)
        return r * 8;
    if ((r -= pass1) < pass2)
        return 4 + r * 8;
    if ((r -= pass2) < pass3)
        return 2 + r * 4;
    return 1 + (r - pass3) * 2;
}

// The first `count` indices of a row onto the screen: the transparent index,
// and indices past the colour table (as stb_image reads them), leave what is
// there.
void draw_row(gif_decoder &d, const uint8_t *indices, int32_t count, int32_t r)
{
    const gif_frame &f = d.frame;
    const int64_t y = int64_t{f.y} + frame_row(r, f.height, f.interlaced);
    if (y >= d.height || f.x >= d.width)
        return;
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(count, int64_t{d.width} - f.x));
    uint8_t *out = d.screen + (size_t(y) * size_t(d.width) + size_t(f.x)) * 4;
    for (int32_t i = 0; i < n; ++i, out += 4) {
        const int32_t index = indices[i];
        if (index == f.transparent || index >= f.palette_size)
            continue;
        const uint8_t *rgb = f.palette + index * 3;
        out[0] = rgb[0], out[1] = rgb[1], out[2] = rgb[2], out[3] = 255;
    }
}

// The LZW code table and the string of the code being expanded.
struct lzw_table {
    uint16_t prefix[max_codes];
    uint16_t length[max_codes];
    uint8_t suffix[max_codes];
    uint8_t first[max_codes];
    uint8_t string[max_codes];
};

// The image data's sub-blocks as a stream of bits, least significant first.
struct bit_reader {
    gif_decoder &d;
    size_t block_left = 0;
    uint32_t bits = 0;
    int count = 0;
    bool ended = false, truncated = false;

    // The next code of `width` bits; false at the terminator or the end of data.
    bool code(int width, uint32_t &out)
    {
        while (count < width) {
            if (block_left == 0) {
                if (d.pos >= d.size)
                    return truncated = true, false;
                block_left = d.data[d.pos++];
                if (block_left == 0)
                    return ended = true, false;
                if (block_left > left(d))
                    return truncated = true, false;
            }
            bits |= uint32_t{d.data[d.pos++]} << count;
            count += 8;
            --block_left;
        }
        out = bits & ((1u << width) - 1);
        bits >>= width;
        count -= width;
        return true;
    }
};

// Expands the frame's codes into rows; stops once every pixel is drawn.
bool decode_pixels(gif_decoder &d, int min_code_size, lzw_table &t)
{
    const gif_frame &f = d.frame;
    const int32_t frame_number = d.frame_count + 1;
    const uint32_t clear = 1u << min_code_size;
    for (uint32_t c = 0; c < clear; ++c)
        t.prefix[c] = 0, t.length[c] = 1, t.suffix[c] = t.first[c] = static_cast<uint8_t>(c);
    uint32_t next = clear + 2, old = max_codes;
    int width = min_code_size + 1;
    int32_t column = 0, row = 0;
    uint8_t *indices = d.row.get();
    bit_reader in{d};
    uint32_t code;
    while (row < f.height && in.code(width, code)) {
        if (code == clear) {
            next = clear + 2, width = min_code_size + 1, old = max_codes;
            continue;
        }
        if (code == clear + 1)
            break;
        if (code > next || (old == max_codes && code > clear))
            return failf(d, "frame %d: LZW code past the table", frame_number);
        if (old != max_codes && next < max_codes) {
            t.prefix[next] = static_cast<uint16_t>(old);
            t.length[next] = static_cast<uint16_t>(t.length[old] + 1);
            t.first[next] = t.first[old];
            t.suffix[next] = code == next ? t.first[old] : t.first[code];
            if (++next == 1u << width && width < 12)
                ++width;
        }
        old = code;
        const uint32_t length = t.length[code];
        for (uint32_t i = length, c = code; i-- > 0; c = t.prefix[c])
            t.string[i] = t.suffix[c];
        for (uint32_t i = 0; i < length && row < f.height;) {
            const uint32_t n = std::min<uint32_t>(length - i, static_cast<uint32_t>(f.width - column));
            std::memcpy(indices + column, t.string + i, n);
            i += n;
            if ((column += static_cast<int32_t>(n)) == f.width) {
                draw_row(d, indices, f.width, row++);
                column = 0;
            }
        }
    }
    if (in.truncated)
        return failf(d, "frame %d truncated", frame_number);
    if (column > 0) // data that ends early draws what it has
        draw_row(d, indices, column, row);
    d.pos += in.block_left; // the rest of the data past the frame's last pixel
    if (!in.ended && !skip_sub_blocks(d))
        return failf(d, "frame %d truncated", frame_number);
    return true;
}

// A frame's descriptor and colour table, up to and including its LZW
// minimum code size, checked and counted against the limits.
bool read_frame_header(gif_decoder &d, gif_frame &f, int &min_code_size)
{
    const int32_t number = d.frame_count + 1;
    if (left(d) < 10)
        return failf(d, "frame %d truncated", number);
    const uint8_t *p = d.data + d.pos;
    f = d.next;
    d.next = gif_frame{};
    f.x = static_cast<int32_t>(le16(p + 1)), f.y = static_cast<int32_t>(le16(p + 3));
    f.width = static_cast<int32_t>(le16(p + 5)), f.height = static_cast<int32_t>(le16(p + 7));
    f.interlaced = p[9] & 0x40;
    d.pos += 10;
    const uint64_t area = uint64_t(f.width) * uint64_t(f.height);
    if (area >= max_image_pixels)
        return failf(d, "frame %d too large", number);
    d.work += uint64_t(d.width) * uint64_t(d.height) + area + frame_cost;
    if (d.work > max_work)
        return failf(d, "animation too long: its frames pass 2^32 pixels of work at frame %d", number);
    if (p[9] & 0x80) {
        f.palette_size = 2 << (p[9] & 7);
        if (left(d) < size_t(f.palette_size) * 3)
            return failf(d, "frame %d truncated", number);
        f.palette = d.data + d.pos;
        d.pos += size_t(f.palette_size) * 3;
    } else if (d.global_palette) {
        f.palette = d.global_palette, f.palette_size = d.global_size;
    } else {
        return failf(d, "frame %d has no colour table", number);
    }
    if (left(d) < 1)
        return failf(d, "frame %d truncated", number);
    min_code_size = d.data[d.pos++];
    if (min_code_size < 2 || min_code_size > 11)
        return failf(d, "frame %d: LZW minimum code size %d out of range (2 to 11)", number, min_code_size);
    return true;
}

bool read_frame(gif_decoder &d)
{
    const int32_t number = d.frame_count + 1;
    gif_frame f;
    int min_code_size = 0;
    if (!read_frame_header(d, f, min_code_size))
        return false;
    d.frame = f;
    const clip c = clipped(d, f);
    if (f.disposal == 3 && clip_bytes(c) > 0) {
        if (d.saved_size < clip_bytes(c)) {
            d.saved.reset(static_cast<uint8_t *>(std::malloc(clip_bytes(c))));
            d.saved_size = d.saved ? clip_bytes(c) : 0;
            if (!d.saved)
                return fail(d, "out of memory");
        }
        copy_rect(d, c, d.saved.get(), false);
    }
    if (f.width == 0 || f.height == 0) {
        if (!skip_sub_blocks(d))
            return failf(d, "frame %d truncated", number);
    } else {
        c_ptr<lzw_table> table(static_cast<lzw_table *>(std::malloc(sizeof(lzw_table))));
        if (!table)
            return fail(d, "out of memory");
        if (!decode_pixels(d, min_code_size, *table))
            return false;
    }
    ++d.frame_count;
    return true;
}

// Steps over a frame as read_frame reads it, but for its LZW codes.
bool skip_frame(gif_decoder &d)
{
    gif_frame f;
    int min_code_size = 0;
    if (!read_frame_header(d, f, min_code_size))
        return false;
    if (!skip_sub_blocks(d))
        return failf(d, "frame %d truncated", d.frame_count + 1);
    ++d.frame_count;
    return true;
}

} // namespace

bool gif_open(gif_decoder &d, const uint8_t *data, size_t size)
{
    d = gif_decoder{};
    d.data = data, d.size = size;
    if (size < 6 || (std::memcmp(data, "GIF87a", 6) != 0 && std::memcmp(data, "GIF89a", 6) != 0))
        return fail(d, "not a GIF");
    if (size < 13)
        return fail(d, "truncated in its header");
    d.width = static_cast<int32_t>(le16(data + 6)), d.height = static_cast<int32_t>(le16(data + 8));
    const uint32_t flags = data[10];
    d.pos = 13;
    if (flags & 0x80) {
        d.global_size = 2 << (flags & 7);
        if (left(d) < size_t(d.global_size) * 3)
            return fail(d, "truncated in its colour table");
        d.global_palette = data + d.pos;
        d.pos += size_t(d.global_size) * 3;
    }
    const uint64_t pixels = uint64_t(d.width) * uint64_t(d.height);
    if (pixels == 0)
        return fail(d, "empty image");
    if (pixels >= max_image_pixels)
        return fail(d, "image too large");
    if (pixels > small_screen + uint64_t{size} * 4096)
        return fail(d, "image larger than its data can hold");
    d.screen_block.reset(static_cast<uint8_t *>(std::calloc(pixels, 4)));
    d.row.reset(static_cast<uint8_t *>(std::malloc(65536)));
    if (!d.screen_block || !d.row)
        return fail(d, "out of memory");
    d.screen = d.screen_block.get();
    if (!read_to_frame(d))
        return d.error ? false : fail(d, "no image data");
    return true;
}

bool gif_next_frame(gif_decoder &d)
{
    if (d.error || d.ended)
        return false;
    if (d.frame_count > 0) {
        dispose(d);
        if (!read_to_frame(d))
            return false;
    }
    return read_frame(d);
}

int32_t gif_count_frames(const gif_decoder &d)
{
    if (d.error || d.ended)
        return d.frame_count;
    gif_decoder walk;
    walk.width = d.width, walk.height = d.height;
    walk.data = d.data, walk.size = d.size, walk.pos = d.pos;
    walk.global_palette = d.global_palette, walk.global_size = d.global_size;
    walk.work = d.work, walk.next = d.next, walk.frame_count = d.frame_count;
    bool more = walk.frame_count == 0 || read_to_frame(walk);
    while (more && skip_frame(walk))
        more = read_to_frame(walk);
    return walk.frame_count;
}
