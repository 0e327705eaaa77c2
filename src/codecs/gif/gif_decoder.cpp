// The GIF decoder. Every count and offset of the file is checked before it is
// used; the walk when opening refuses what the frame-by-frame decoding could
// not finish, so that a refusal comes before any frame is handed out, and
// decoding then needs to check only the LZW codes themselves.
#include "gif_decoder.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr int max_code_bits = 12;
constexpr int table_size = 1 << max_code_bits;

uint32_t le16(const uint8_t *p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }

// A frame as the walk finds it: its graphic control, its descriptor and where
// its LZW data starts.
struct frame_header {
    gif_frame_info info;
    int transparent = -1;
    bool interlaced = false;
    const uint8_t *palette = nullptr; // 256 entries (a smaller one is padded by the caller)
    size_t data_at = 0;               // the minimum code size, then the data's sub-blocks
};

// Passes over a run of sub-blocks from `at`; false when the file ends in it.
bool skip_sub_blocks(const gif_reader &r, size_t *at)
{
    while (*at < r.size) {
        const size_t n = r.data[(*at)++];
        if (n == 0)
            return true;
        if (n > r.size - *at)
            return false;
        *at += n;
    }
    return false;
}

const char *const truncated = "truncated GIF file";

// Reads the blocks from r->pos up to and including the next frame's image
// data, into *h; *found is false at the trailer or the file's end. With
// `local` (room for 256 entries) the frame's own palette is copied there.
const char *next_frame_header(gif_reader *r, frame_header *h, uint8_t *local, bool *found)
{
    *found = false;
    frame_header f;
    size_t at = r->pos;
    while (at < r->size) {
        const uint8_t kind = r->data[at++];
        if (kind == 0x3B) // the trailer
            break;
        if (kind == 0x21) {
            if (at >= r->size)
                return truncated;
            const uint8_t label = r->data[at++];
            const size_t body = at;
            if (!skip_sub_blocks(*r, &at))
                return truncated;
            if (label == 0xF9 && r->data[body] >= 4 && body + 5 <= r->size) { // graphic control
                const uint8_t *g = r->data + body + 1;
                f.info.disposal = g[0] >> 2 & 7;
                f.info.delay_ms = static_cast<int32_t>(le16(g + 1)) * 10;
                f.transparent = g[0] & 1 ? g[3] : -1;
            } else if (label == 0xFF && r->data[body] == 11 && body + 16 <= r->size &&
                       (std::memcmp(r->data + body + 1, "NETSCAPE2.0", 11) == 0 ||
                        std::memcmp(r->data + body + 1, "ANIMEXTS1.0", 11) == 0) &&
                       r->data[body + 12] >= 3 && r->data[body + 13] == 1) {
                r->loop_count = static_cast<int32_t>(le16(r->data + body + 14));
            }
            continue;
        }
        if (kind != 0x2C)
            return "corrupt GIF file: an unknown block";
        if (r->size - at < 9)
            return truncated;
        const uint8_t *d = r->data + at;
        f.info.left = static_cast<int32_t>(le16(d));
        f.info.top = static_cast<int32_t>(le16(d + 2));
        f.info.width = static_cast<int32_t>(le16(d + 4));
        f.info.height = static_cast<int32_t>(le16(d + 6));
        const uint8_t packed = d[8];
        at += 9;
        if (int64_t{f.info.left} + f.info.width > r->width || int64_t{f.info.top} + f.info.height > r->height)
            return "corrupt GIF file: a frame outside the logical screen";
        f.interlaced = packed & 0x40;
        if (packed & 0x80) {
            const size_t bytes = size_t{3} << ((packed & 7) + 1);
            if (bytes > r->size - at)
                return truncated;
            if (local) {
                std::memset(local, 0, 256 * 3);
                std::memcpy(local, r->data + at, bytes);
            }
            f.palette = local;
            at += bytes;
        } else if (r->has_global) {
            f.palette = r->global_palette;
        } else {
            return "corrupt GIF file: a frame without a palette";
        }
        if (at >= r->size)
            return truncated;
        const uint8_t min_code_size = r->data[at];
        if (min_code_size < 1 || min_code_size > 11)
            return "corrupt GIF file: an LZW minimum code size outside 1 to 11";
        f.data_at = at;
        ++at;
        if (!skip_sub_blocks(*r, &at))
            return truncated;
        r->pos = at;
        *h = f;
        *found = true;
        return nullptr;
    }
    r->pos = r->size;
    return nullptr;
}

// The codes of one frame's LZW data, least significant bit first, across its
// sub-blocks; -1 once the data ends.
struct code_reader {
    const uint8_t *data;
    size_t at;
    size_t block_left = 0;
    bool ended = false;
    uint32_t bits = 0;
    int count = 0;

    int next_byte()
    {
        if (block_left == 0) {
            block_left = data[at++]; // the walk has checked every sub-block
            if (block_left == 0)
                return ended = true, -1;
        }
        --block_left;
        return data[at++];
    }
    int read(int width)
    {
        while (count < width) {
            if (ended)
                return -1;
            const int b = next_byte();
            if (b < 0)
                return -1;
            bits |= static_cast<uint32_t>(b) << count;
            count += 8;
        }
        const int code = static_cast<int>(bits & ((1u << width) - 1));
        bits >>= width;
        count -= width;
        return code;
    }
};

// Where the frame's pixels go, row by row (interlaced: every 8th row from 0,
// every 8th from 4, every 4th from 2, every 2nd from 1).
struct pixel_cursor {
    const frame_header &f;
    uint8_t *screen;
    int32_t screen_width;
    int32_t x = 0, y = 0;
    int pass = 0;
    bool full = false;

    void put(int index)
    {
        if (index != f.transparent) {
            // Codes of 9 bits and more reach past any palette: black.
            static const uint8_t black[3] = {0, 0, 0};
            uint8_t *p = screen + (static_cast<size_t>(f.info.top + y) * screen_width + static_cast<size_t>(f.info.left + x)) * 4;
            const uint8_t *c = index < 256 ? f.palette + index * 3 : black;
            p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
        }
        if (++x < f.info.width)
            return;
        x = 0;
        if (!f.interlaced) {
            full = ++y >= f.info.height;
            return;
        }
        static const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
        y += step[pass];
        while (y >= f.info.height && pass < 3)
            y = start[++pass];
        full = y >= f.info.height;
    }
};

// The string of every code so far: its last byte, the code before it and
// its first byte.
struct lzw_table {
    uint16_t prefix[table_size];
    uint8_t suffix[table_size];
    uint8_t first[table_size];
    uint8_t stack[table_size];
};

const char *decode_frame(gif_reader *r, const frame_header &f)
{
    if (f.info.width == 0 || f.info.height == 0)
        return nullptr;
    const int min_code_size = r->data[f.data_at];
    const int clear = 1 << min_code_size, end = clear + 1;
    auto table = std::unique_ptr<lzw_table, free_deleter>(static_cast<lzw_table *>(std::malloc(sizeof(lzw_table))));
    if (!table)
        return "outofmem";
    for (int c = 0; c < clear; ++c)
        table->suffix[c] = table->first[c] = static_cast<uint8_t>(c);
    code_reader codes{r->data, f.data_at + 1};
    pixel_cursor out{f, r->screen.get(), r->width};
    int width = min_code_size + 1, next = end + 1, previous = -1;
    while (!out.full) {
        const int code = codes.read(width);
        if (code < 0 || code == end)
            break;
        if (code == clear) {
            width = min_code_size + 1, next = end + 1, previous = -1;
            continue;
        }
        if (code > next || (code == next && previous < 0))
            return "corrupt GIF file: an LZW code past the table";
        int first;
        int depth = 0;
        if (code == next) { // the previous string and its own first byte
            first = table->first[previous];
            table->stack[depth++] = static_cast<uint8_t>(first);
        }
        for (int c = code == next ? previous : code; ; c = table->prefix[c]) {
            table->stack[depth++] = table->suffix[c];
            if (c < clear)
                break;
        }
        first = table->stack[depth - 1];
        while (depth > 0 && !out.full)
            out.put(table->stack[--depth]);
        if (previous >= 0 && next < table_size) {
            table->prefix[next] = static_cast<uint16_t>(previous);
            table->suffix[next] = static_cast<uint8_t>(first);
            table->first[next] = table->first[previous];
            if (++next == 1 << width && width < max_code_bits)
                ++width;
        }
        previous = code;
    }
    return nullptr;
}

// What the previous frame asked to leave behind it.
void dispose(gif_reader *r, size_t screen_bytes)
{
    const gif_frame_info &f = r->last;
    if (f.disposal == 3 && r->before) {
        std::memcpy(r->screen.get(), r->before.get(), screen_bytes);
    } else if (f.disposal == 2) {
        for (int32_t y = f.top; y < f.top + f.height; ++y)
            std::memset(r->screen.get() + (static_cast<size_t>(y) * r->width + f.left) * 4, 0, static_cast<size_t>(f.width) * 4);
    }
}

} // namespace

bool is_gif(const uint8_t *data, size_t size)
{
    return size >= 6 && (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0);
}

const char *gif_open(const uint8_t *data, size_t size, int64_t max_canvas_bytes, gif_reader *r)
{
    if (!is_gif(data, size))
        return "not a GIF file";
    if (size < 13)
        return truncated;
    r->data = data;
    r->size = size;
    r->width = static_cast<int32_t>(le16(data + 6));
    r->height = static_cast<int32_t>(le16(data + 8));
    if (r->width == 0 || r->height == 0)
        return "empty image";
    if (int64_t{r->width} * r->height * 4 >= max_canvas_bytes)
        return "image too large";
    r->pos = 13;
    if (data[10] & 0x80) {
        const size_t bytes = size_t{3} << ((data[10] & 7) + 1);
        if (bytes > size - 13)
            return truncated;
        std::memcpy(r->global_palette, data + 13, bytes);
        r->has_global = true;
        r->pos += bytes;
    }
    const size_t first_block = r->pos;
    frame_header h;
    for (bool found = true; found;) {
        if (const char *why = next_frame_header(r, &h, nullptr, &found))
            return why;
        if (found && ++r->frame_count > gif_max_frames)
            return "more than 65,535 frames";
    }
    if (r->frame_count == 0)
        return "a GIF file without frames";
    const size_t screen_bytes = static_cast<size_t>(r->width) * static_cast<size_t>(r->height) * 4;
    r->screen.reset(static_cast<uint8_t *>(std::calloc(screen_bytes, 1)));
    if (!r->screen)
        return "outofmem";
    r->pos = first_block;
    return nullptr;
}

const char *gif_next_frame(gif_reader *r, gif_frame_info *info, bool *ended)
{
    *ended = false;
    uint8_t local[256 * 3];
    frame_header h;
    bool found = false;
    const size_t at = r->pos;
    if (const char *why = next_frame_header(r, &h, local, &found))
        return why;
    if (!found || r->frames_read == r->frame_count) {
        *ended = true;
        return nullptr;
    }
    const size_t screen_bytes = static_cast<size_t>(r->width) * static_cast<size_t>(r->height) * 4;
    if (r->frames_read > 0)
        dispose(r, screen_bytes);
    if (h.info.disposal == 3) {
        if (!r->before)
            r->before.reset(static_cast<uint8_t *>(std::malloc(screen_bytes)));
        if (!r->before) {
            r->pos = at;
            return "outofmem";
        }
        std::memcpy(r->before.get(), r->screen.get(), screen_bytes);
    }
    if (const char *why = decode_frame(r, h))
        return why;
    r->last = h.info;
    ++r->frames_read;
    *info = h.info;
    return nullptr;
}
