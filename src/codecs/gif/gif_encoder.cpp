// The GIF encoder. Each frame is stored as the rectangle in which it differs
// from what a decoder shows before it, with a local colour table of its
// colours there (or a median cut of them), and LZW codes that start with a
// clear code and clear again whenever the table fills.
#include "codecs/gif/gif.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint64_t max_image_pixels = uint64_t{1} << 29;
constexpr int max_codes = 4096;
constexpr uint32_t transparent_pixel = 0;
constexpr int cell_bits = 6; // per channel, in the quantiser's histogram
constexpr uint32_t cell_count = 1u << (3 * cell_bits);

bool fail(gif_encoder &e, const char *text)
{
    e.error = text;
    return false;
}

uint32_t load(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A pixel as the file can hold it: alpha below 128 transparent (all zero),
// any other opaque.
uint32_t normalised(const uint8_t *p)
{
    if (p[3] < 128)
        return transparent_pixel;
    const uint8_t q[4] = {p[0], p[1], p[2], 255};
    return load(q);
}

uint8_t red(uint32_t c) { return static_cast<uint8_t>(c); }
uint8_t green(uint32_t c) { return static_cast<uint8_t>(c >> 8); }
uint8_t blue(uint32_t c) { return static_cast<uint8_t>(c >> 16); }

// Bytes gathered and handed to the sink a block at a time.
struct byte_out {
    gif_encoder &e;
    uint8_t buffer[4096];
    size_t n = 0;

    explicit byte_out(gif_encoder &to) : e(to) {}
    void flush()
    {
        if (n)
            e.put(e.context, buffer, n);
        n = 0;
    }
    void byte(uint32_t b)
    {
        if (n == sizeof buffer)
            flush();
        buffer[n++] = static_cast<uint8_t>(b);
    }
    void le16(uint32_t v) { byte(v & 255), byte(v >> 8); }
    void bytes(const void *p, size_t count)
    {
        for (size_t i = 0; i < count; ++i)
            byte(static_cast<const uint8_t *>(p)[i]);
    }
};

// Codes packed least significant bit first into sub-blocks of 255 bytes.
struct code_out {
    byte_out &out;
    uint8_t block[255];
    int n = 0;
    uint64_t bits = 0;
    int count = 0;

    explicit code_out(byte_out &to) : out(to) {}
    void code(uint32_t c, int width)
    {
        bits |= uint64_t{c} << count;
        count += width;
        while (count >= 8) {
            put(static_cast<uint8_t>(bits));
            bits >>= 8;
            count -= 8;
        }
    }
    void put(uint8_t b)
    {
        block[n++] = b;
        if (n == 255)
            flush_block();
    }
    void flush_block()
    {
        out.byte(static_cast<uint32_t>(n));
        out.bytes(block, static_cast<size_t>(n));
        n = 0;
    }
    void finish()
    {
        if (count > 0)
            put(static_cast<uint8_t>(bits));
        if (n > 0)
            flush_block();
        out.byte(0);
    }
};

// The LZW table's strings, a prefix code and a byte each, in an open hash.
struct lzw_hash {
    static constexpr uint32_t slots = 8192;
    uint32_t keys[slots]; // key + 1; 0 is empty
    uint16_t codes[slots];

    void clear() { std::memset(keys, 0, sizeof keys); }
    static uint32_t slot(uint32_t key) { return (key * 2654435761u) >> 19; }
    int find(uint32_t key) const
    {
        for (uint32_t s = slot(key);; s = (s + 1) & (slots - 1)) {
            if (keys[s] == 0)
                return -1;
            if (keys[s] == key + 1)
                return codes[s];
        }
    }
    void add(uint32_t key, uint32_t code)
    {
        uint32_t s = slot(key);
        while (keys[s] != 0)
            s = (s + 1) & (slots - 1);
        keys[s] = key + 1;
        codes[s] = static_cast<uint16_t>(code);
    }
};

bool lzw_encode(gif_encoder &e, byte_out &out, const uint8_t *indices, size_t n, int min_code_size)
{
    c_ptr<lzw_hash> table(static_cast<lzw_hash *>(std::malloc(sizeof(lzw_hash))));
    if (!table)
        return fail(e, "out of memory");
    table->clear();
    out.byte(static_cast<uint32_t>(min_code_size));
    code_out codes(out);
    const uint32_t clear = 1u << min_code_size;
    uint32_t next = clear + 2;
    int width = min_code_size + 1;
    codes.code(clear, width);
    uint32_t prefix = indices[0];
    // After each code but the last, the decoder's table gains the entry
    // the encoder adds now; its codes widen as the table reaches a power of 2.
    const auto step = [&](bool more, uint32_t key) {
        if (next < max_codes) {
            if (more)
                table->add(key, next);
            if (++next > 1u << width && width < 12)
                ++width;
        } else if (more) {
            codes.code(clear, width);
            table->clear();
            next = clear + 2;
            width = min_code_size + 1;
        }
    };
    for (size_t i = 1; i < n; ++i) {
        const uint32_t key = prefix << 8 | indices[i];
        const int found = table->find(key);
        if (found >= 0) {
            prefix = static_cast<uint32_t>(found);
            continue;
        }
        codes.code(prefix, width);
        step(true, key);
        prefix = indices[i];
    }
    codes.code(prefix, width);
    step(false, 0);
    codes.code(clear + 1, width);
    codes.finish();
    return true;
}

// The smallest rectangle holding every pixel for which `differs(i)` holds.
struct rect {
    int32_t x0, y0, x1, y1; // empty when x0 >= x1
    bool empty() const { return x0 >= x1; }
    size_t area() const { return empty() ? 0 : size_t(x1 - x0) * size_t(y1 - y0); }
};

template <class F> rect bounds(const gif_encoder &e, F differs)
{
    rect r{e.width, e.height, 0, 0};
    for (int32_t y = 0; y < e.height; ++y) {
        const size_t row = size_t(y) * size_t(e.width);
        int32_t x = 0;
        while (x < e.width && !differs(row + size_t(x)))
            ++x;
        if (x == e.width)
            continue;
        int32_t last = e.width - 1;
        while (!differs(row + size_t(last)))
            --last;
        r.x0 = std::min(r.x0, x), r.x1 = std::max(r.x1, last + 1);
        r.y0 = std::min(r.y0, y), r.y1 = y + 1;
    }
    return r;
}

rect united(rect a, rect b)
{
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// Colours to palette indices in an open hash of `slots` entries (a power of
// 2), keys being opaque pixels (never 0).
struct colour_map {
    uint32_t *keys;
    uint32_t *values;
    size_t slots;

    size_t slot(uint32_t c) const { return (c * 2654435761u) & (slots - 1); }
    uint32_t *find(uint32_t c) const
    {
        for (size_t s = slot(c);; s = (s + 1) & (slots - 1))
            if (keys[s] == c || keys[s] == 0)
                return keys[s] == c ? &values[s] : nullptr;
    }
    void add(uint32_t c, uint32_t v)
    {
        size_t s = slot(c);
        while (keys[s] != 0)
            s = (s + 1) & (slots - 1);
        keys[s] = c, values[s] = v;
    }
    void clear() { std::memset(keys, 0, slots * sizeof *keys); }
};

// A frame's colour table: RGB entries, and the transparent one's index (-1
// for none).
struct palette {
    uint8_t rgb[256 * 3];
    int32_t size = 0;
    int32_t transparent = -1;

    void add(uint32_t c)
    {
        rgb[size * 3] = red(c), rgb[size * 3 + 1] = green(c), rgb[size * 3 + 2] = blue(c);
        ++size;
    }
};

// The pixel of the pending frame that the stored rectangle holds at i, or
// transparent_pixel where it keeps what is shown (or shows nothing).
// With unchanged pixels transparent, the rectangle's pixels are read from
// e.view, where they were put once, row after row.
struct frame_view {
    const gif_encoder &e;
    rect r;
    bool keep_unchanged;

    uint32_t at(size_t i) const
    {
        const uint32_t want = load(e.pending.get() + i * 4);
        return keep_unchanged && want == load(e.shown.get() + i * 4) ? transparent_pixel : want;
    }
    void keep() const
    {
        uint32_t *out = e.view.get();
        for (int32_t y = r.y0; y < r.y1; ++y)
            for (int32_t x = r.x0; x < r.x1; ++x)
                *out++ = at(size_t(y) * size_t(e.width) + size_t(x));
    }
    template <class F> void each(F f) const
    {
        if (keep_unchanged) {
            const uint32_t *kept = e.view.get();
            for (size_t i = 0, n = r.area(); i < n; ++i)
                f(kept[i]);
            return;
        }
        for (int32_t y = r.y0; y < r.y1; ++y)
            for (int32_t x = r.x0; x < r.x1; ++x)
                f(at(size_t(y) * size_t(e.width) + size_t(x)));
    }
    // These two only with unchanged pixels transparent: every pixel and its
    // place, and those of a rectangle within r.
    template <class F> void each_at(F f) const
    {
        const uint32_t *kept = e.view.get();
        for (int32_t y = r.y0; y < r.y1; ++y)
            for (int32_t x = r.x0; x < r.x1; ++x)
                f(x, y, *kept++);
    }
    template <class F> void each_in(const rect &within, F f) const
    {
        for (int32_t y = within.y0; y < within.y1; ++y) {
            const uint32_t *kept = e.view.get() + size_t(y - r.y0) * size_t(r.x1 - r.x0) + size_t(within.x0 - r.x0);
            for (int32_t x = within.x0; x < within.x1; ++x)
                f(*kept++);
        }
    }
};

// The exact table of the view's colours, if they fit 256 entries with a
// transparent one where needed; the map then gives each colour's index.
// *too_many tells a view of more than 256 colours.
bool exact_palette(const frame_view &v, colour_map &map, palette &p, bool *too_many)
{
    map.clear();
    bool transparent = false, fits = true;
    uint32_t last = transparent_pixel;
    v.each([&](uint32_t c) {
        if (c == transparent_pixel) {
            transparent = true;
            return;
        }
        if (c == last || !fits)
            return;
        last = c;
        if (!map.find(c)) {
            if (p.size == 256) {
                fits = false;
                return;
            }
            map.add(c, static_cast<uint32_t>(p.size));
            p.add(c);
        }
    });
    *too_many = !fits;
    if (!fits || (transparent && p.size == 256)) {
        p.size = 0;
        return false;
    }
    if (transparent) {
        p.transparent = p.size;
        p.add(0);
    }
    return true;
}

uint32_t cell_of(uint32_t c)
{
    constexpr int drop = 8 - cell_bits;
    return uint32_t{red(c)} >> drop | (uint32_t{green(c)} >> drop) << cell_bits |
           (uint32_t{blue(c)} >> drop) << (2 * cell_bits);
}

// A cell's channel value at its middle.
int cell_channel(uint32_t cell, int channel)
{
    constexpr uint32_t mask = (1u << cell_bits) - 1;
    return int((cell >> (channel * cell_bits)) & mask) << (8 - cell_bits) | (1 << (7 - cell_bits));
}

// A box of the median cut: cells [begin, end) of the list, their pixels, and
// the channel along which they spread most, and how far.
struct box {
    uint32_t begin, end;
    uint64_t pixels;
    int channel, spread;
};

box make_box(const uint32_t *counts, const uint32_t *cells, uint32_t begin, uint32_t end)
{
    box b{begin, end, 0, 0, -1};
    int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
    for (uint32_t i = begin; i < end; ++i) {
        b.pixels += counts[cells[i]];
        for (int ch = 0; ch < 3; ++ch)
            lo[ch] = std::min(lo[ch], cell_channel(cells[i], ch)), hi[ch] = std::max(hi[ch], cell_channel(cells[i], ch));
    }
    for (int ch = 0; ch < 3; ++ch)
        if (hi[ch] - lo[ch] > b.spread)
            b.channel = ch, b.spread = hi[ch] - lo[ch];
    return b;
}

// Median cut over the histogram's cells into at most `slots` boxes, each
// box's count-weighted mean added to the palette: again and again the box
// whose spread times its pixels is largest is split at its median pixel.
void median_cut(const uint32_t *counts, uint32_t *cells, uint32_t n, int32_t slots, palette &p)
{
    if (n == 0 || slots == 0)
        return;
    box boxes[256];
    int32_t count = 0;
    boxes[count++] = make_box(counts, cells, 0, n);
    while (count < slots) {
        int32_t pick = -1;
        uint64_t best = 0;
        for (int32_t i = 0; i < count; ++i) {
            const uint64_t score = uint64_t(boxes[i].spread) * boxes[i].pixels;
            if (boxes[i].end - boxes[i].begin >= 2 && (pick < 0 || score > best))
                pick = i, best = score;
        }
        if (pick < 0)
            break;
        const box b = boxes[pick];
        const int ch = b.channel;
        std::sort(cells + b.begin, cells + b.end, [ch](uint32_t l, uint32_t r) {
            const int a = cell_channel(l, ch), c = cell_channel(r, ch);
            return a != c ? a < c : l < r;
        });
        uint64_t seen = 0;
        uint32_t cut = b.begin + 1;
        for (uint32_t i = b.begin; i + 1 < b.end; ++i) {
            seen += counts[cells[i]];
            cut = i + 1;
            if (seen * 2 >= b.pixels)
                break;
        }
        boxes[pick] = make_box(counts, cells, b.begin, cut);
        boxes[count++] = make_box(counts, cells, cut, b.end);
    }
    for (int32_t i = 0; i < count; ++i) {
        uint64_t sum[3] = {0, 0, 0};
        for (uint32_t j = boxes[i].begin; j < boxes[i].end; ++j)
            for (int ch = 0; ch < 3; ++ch)
                sum[ch] += uint64_t(cell_channel(cells[j], ch)) * counts[cells[j]];
        const uint64_t w = std::max<uint64_t>(boxes[i].pixels, 1);
        const uint8_t c[4] = {static_cast<uint8_t>((sum[0] + w / 2) / w), static_cast<uint8_t>((sum[1] + w / 2) / w),
                              static_cast<uint8_t>((sum[2] + w / 2) / w), 255};
        p.add(load(c));
    }
}

int32_t nearest(const palette &p, int32_t from, int r, int g, int b)
{
    int32_t best = 0;
    int best_distance = 1 << 30;
    for (int32_t i = from; i < p.size; ++i) {
        if (i == p.transparent)
            continue;
        const int dr = p.rgb[i * 3] - r, dg = p.rgb[i * 3 + 1] - g, db = p.rgb[i * 3 + 2] - b;
        const int distance = dr * dr + dg * dg + db * db;
        if (distance < best_distance)
            best = i, best_distance = distance;
    }
    return best;
}

// A colour's entry in the map while a table is made: its index in the
// table, or not yet there, or one of the colours a table made now may hold
// exactly.
constexpr uint32_t not_exact = uint32_t(-1);
constexpr uint32_t candidate = uint32_t(-2);

// The hint's colours (each once) and how a frame uses them: the box of the
// colours the hint lacks, as a caption drawn on a frame of the hint's
// colours adds, and how often each hint colour is used outside that box.
// Those used outside are ordered by what drawing their pixels in the
// nearest other one of them would cost, the dearest first.
struct hint_use {
    uint32_t colour[256];
    int32_t count = 0;
    rect fresh;
    uint64_t outside[256] = {};
    uint64_t cost[256] = {};
    int32_t order[256];
    int32_t shown = 0;
};

int distance(uint32_t a, uint32_t b)
{
    const int dr = red(a) - red(b), dg = green(a) - green(b), db = blue(a) - blue(b);
    return dr * dr + dg * dg + db * db;
}

// Reads each pixel's colour in the map once: the box and each hint colour's
// uses in all, then its uses inside the box.
void find_hint_use(const gif_encoder &e, const frame_view &v, colour_map &map, hint_use &u)
{
    for (int32_t i = 0; i < e.hint_size; ++i) {
        const uint8_t *h = e.hint.get() + i * 3;
        const uint8_t c[4] = {h[0], h[1], h[2], 255};
        if (!map.find(load(c)))
            map.add(load(c), uint32_t(u.count)), u.colour[u.count++] = load(c);
    }
    u.fresh = {e.width, e.height, 0, 0};
    v.each_at([&](int32_t x, int32_t y, uint32_t c) {
        if (c == transparent_pixel)
            return;
        if (const uint32_t *hinted = map.find(c))
            ++u.outside[*hinted];
        else
            u.fresh = united(u.fresh, {x, y, x + 1, y + 1});
    });
    v.each_in(u.fresh, [&](uint32_t c) {
        const uint32_t *hinted = c == transparent_pixel ? nullptr : map.find(c);
        if (hinted)
            --u.outside[*hinted];
    });
    for (int32_t i = 0; i < u.count; ++i)
        if (u.outside[i])
            u.order[u.shown++] = i;
    for (int32_t k = 0; k < u.shown; ++k) {
        int closest = 3 * 255 * 255 + 1;
        for (int32_t m = 0; m < u.shown; ++m)
            if (m != k)
                closest = std::min(closest, distance(u.colour[u.order[k]], u.colour[u.order[m]]));
        u.cost[u.order[k]] = u.outside[u.order[k]] * uint64_t(closest);
    }
    std::stable_sort(u.order, u.order + u.shown, [&u](int32_t l, int32_t r) { return u.cost[l] > u.cost[r]; });
}

// Each used cell's nearest entry.
void map_cells(const uint32_t *cells, uint32_t n, const palette &p, uint8_t *cell_index)
{
    for (uint32_t i = 0; i < n; ++i)
        cell_index[cells[i]] = static_cast<uint8_t>(
            nearest(p, 0, cell_channel(cells[i], 0), cell_channel(cells[i], 1), cell_channel(cells[i], 2)));
}

// Moves the entries from `first` on to the means of the cells nearest them
// (the entries before, exact colours, stay), twice over, and maps the cells
// again: a median cut splits boxes by their spread alone, and its means
// drift from where the pixels are.
void refine(const uint32_t *counts, const uint32_t *cells, uint32_t n, int32_t first, palette &p, uint8_t *cell_index)
{
    for (int round = 0; round < 2; ++round) {
        uint64_t sum[256][3] = {}, weight[256] = {};
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t to = cell_index[cells[i]];
            weight[to] += counts[cells[i]];
            for (int ch = 0; ch < 3; ++ch)
                sum[to][ch] += uint64_t(cell_channel(cells[i], ch)) * counts[cells[i]];
        }
        for (int32_t e = first; e < p.size; ++e)
            if (weight[e])
                for (int ch = 0; ch < 3; ++ch)
                    p.rgb[e * 3 + ch] = static_cast<uint8_t>((sum[e][ch] + weight[e] / 2) / weight[e]);
        map_cells(cells, n, p, cell_index);
    }
}

// A table of the `keep` hint colours most used outside the box, exactly,
// and the frame's other colours: exactly where they fit the rest of the
// table, else a median cut of them into it.
// Answers the cells of the colours that were cut, and the first entry made
// for them (none when every colour fitted).
struct cut_cells {
    const uint32_t *cells;
    uint32_t n;
    int32_t first;
};

cut_cells make_table(const frame_view &v, const hint_use &u, int32_t keep, int32_t slots, colour_map &map,
                     uint32_t *counts, uint8_t *cell_index, palette &p)
{
    p = palette{};
    for (size_t s = 0; s < map.slots; ++s)
        map.values[s] = not_exact;
    for (int32_t k = 0; k < keep; ++k) {
        *map.find(u.colour[u.order[k]]) = static_cast<uint32_t>(p.size);
        p.add(u.colour[u.order[k]]);
    }
    const int32_t room = slots - keep;
    int32_t others = 0;
    std::memset(counts, 0, cell_count * sizeof *counts);
    v.each([&](uint32_t c) {
        if (c == transparent_pixel)
            return;
        uint32_t *found = map.find(c);
        if (found && *found < 256)
            return;
        ++counts[cell_of(c)];
        if (found && *found == candidate)
            return;
        if (others++ >= room)
            return;
        if (found)
            *found = candidate;
        else
            map.add(c, candidate);
    });
    const bool exact = others <= room;
    for (size_t s = 0; s < map.slots; ++s)
        if (map.keys[s] != 0 && map.values[s] == candidate) {
            map.values[s] = exact ? static_cast<uint32_t>(p.size) : not_exact;
            if (exact)
                p.add(map.keys[s]);
        }
    uint32_t *cells = counts + cell_count; // the used cells, listed after the counts
    uint32_t n = 0;
    for (uint32_t cell = 0; cell < cell_count; ++cell)
        if (counts[cell])
            cells[n++] = cell;
    const int32_t first = p.size;
    if (!exact)
        median_cut(counts, cells, n, room, p);
    map_cells(cells, n, p, cell_index);
    return {cells, exact ? 0 : n, first};
}

// Whether the table draws the box within 30.5 dB of the frame (half a
// point to spare over the 30 it is held to).
bool box_drawn_closely(const frame_view &v, const hint_use &u, const colour_map &map, const uint8_t *cell_index,
                       const palette &p)
{
    uint64_t error = 0;
    const uint64_t samples = uint64_t(u.fresh.area()) * 3;
    v.each_in(u.fresh, [&](uint32_t c) {
        if (c == transparent_pixel)
            return;
        const uint32_t *found = map.find(c);
        const uint32_t i = found && *found < 256 ? *found : cell_index[cell_of(c)];
        const uint8_t drawn[4] = {p.rgb[i * 3], p.rgb[i * 3 + 1], p.rgb[i * 3 + 2], 255};
        error += uint64_t(distance(load(drawn), c));
    });
    // 10 log10(255^2 / (error / samples)) >= 30.5, as 255^2 x samples >= error x 10^3.05
    return double(255 * 255) * double(samples) >= double(error) * 1122.018;
}

// More colours than a table holds. The hint's colours that the frame uses
// away from the colours it lacks (a caption's, say) are kept exactly, so
// that those pixels keep their colours; the rest of the table takes the
// other colours, exactly where they fit, else by median cut, refined where
// the box of the lacking colours is drawn worse than 30.5 dB. Where it still
// is, the hint colours that cost least give up their entries, eight at a
// time and up to 64, their pixels drawn in the nearest colours left. The
// map gives the exact colours' indices; `cell_index` every other colour's
// by its histogram cell.
void quantised_palette(const gif_encoder &e, const frame_view &v, colour_map &map, uint32_t *counts,
                       uint8_t *cell_index, palette &p)
{
    map.clear();
    bool transparent = false;
    v.each([&](uint32_t c) { transparent |= c == transparent_pixel; });
    const int32_t slots = transparent ? 255 : 256;
    hint_use u;
    find_hint_use(e, v, map, u);
    int32_t keep = std::min(u.shown, slots);
    for (;;) {
        const cut_cells cut = make_table(v, u, keep, slots, map, counts, cell_index, p);
        if (u.fresh.empty() || box_drawn_closely(v, u, map, cell_index, p))
            break;
        if (cut.n > 0) {
            refine(counts, cut.cells, cut.n, cut.first, p, cell_index);
            if (box_drawn_closely(v, u, map, cell_index, p))
                break;
        }
        if (keep == 0 || slots - keep >= 64)
            break;
        keep = std::max(keep - 8, 0);
    }
    if (transparent) {
        p.transparent = p.size;
        p.add(0);
    }
}

// The rectangle the pending frame stores, and its disposal method: where
// the next frame makes pixels transparent that this one leaves opaque, this
// one clears its rectangle when done, and so reaches over those pixels.
struct frame_plan {
    rect r;
    int disposal;
};

frame_plan plan_frame(const gif_encoder &e, const uint8_t *next)
{
    const uint8_t *pending = e.pending.get(), *shown = e.shown.get();
    const rect clears = next ? bounds(e, [&](size_t i) { return next[i * 4 + 3] < 128 && pending[i * 4 + 3] != 0; })
                             : rect{0, 0, 0, 0};
    rect r = e.first ? rect{0, 0, e.width, e.height}
                     : bounds(e, [&](size_t i) { return load(pending + i * 4) != load(shown + i * 4); });
    r = united(r, clears);
    if (r.empty())
        r = {0, 0, 1, 1}; // a frame with nothing new still carries its delay
    return {r, clears.empty() ? 1 : 2};
}

// The frame's colour table and each stored pixel's index in it, into
// e.indices: exact with unchanged pixels transparent, else exact with them
// drawn, else quantised with them transparent.
void index_frame(gif_encoder &e, frame_view &v, int disposal, palette &p)
{
    colour_map map{e.table.get(), e.table.get() + 1024, 1024};
    v.keep();
    bool too_many = false;
    bool exact = exact_palette(v, map, p, &too_many);
    if (!exact && !too_many) { // 256 colours and transparency: drawn, they may fit
        v.keep_unchanged = false;
        exact = exact_palette(v, map, p, &too_many);
    }
    uint32_t *counts = e.table.get() + 2048;
    uint8_t *cell_index = reinterpret_cast<uint8_t *>(counts + 2 * cell_count);
    if (!exact) {
        v.keep_unchanged = true;
        quantised_palette(e, v, map, counts, cell_index, p);
    }
    // A frame cleared to the background names a transparent entry where there
    // is room, whether it draws one or not: some readers clear to it, and
    // to the background colour (opaque) without it.
    if (disposal == 2 && p.transparent < 0 && p.size < 256) {
        p.transparent = p.size;
        p.add(0);
    }
    uint8_t *indices = e.indices.get();
    v.each([&](uint32_t c) {
        uint32_t index;
        if (c == transparent_pixel) {
            index = static_cast<uint32_t>(p.transparent);
        } else {
            const uint32_t *found = map.find(c);
            index = found && *found != uint32_t(-1) ? *found : cell_index[cell_of(c)];
        }
        *indices++ = static_cast<uint8_t>(index);
    });
}

// The control extension, the descriptor, the colour table and the codes.
bool write_frame(gif_encoder &e, const frame_plan &plan, const palette &p)
{
    const rect &r = plan.r;
    int bits = 1;
    while ((1 << bits) < p.size)
        ++bits;
    byte_out out(e);
    out.bytes("\x21\xF9\x04", 3);
    out.byte(uint32_t(plan.disposal << 2) | (p.transparent >= 0 ? 1 : 0));
    out.le16(e.pending_delay);
    out.byte(p.transparent >= 0 ? uint32_t(p.transparent) : 0);
    out.byte(0);
    out.byte(0x2C);
    out.le16(uint32_t(r.x0)), out.le16(uint32_t(r.y0)), out.le16(uint32_t(r.x1 - r.x0)), out.le16(uint32_t(r.y1 - r.y0));
    out.byte(0x80 | uint32_t(bits - 1));
    out.bytes(p.rgb, size_t(p.size) * 3);
    for (int32_t i = p.size; i < 1 << bits; ++i)
        out.bytes("\0\0\0", 3);
    if (!lzw_encode(e, out, e.indices.get(), r.area(), std::max(2, bits)))
        return false;
    out.flush();
    return true;
}

// What a decoder shows next: the frame drawn, then disposed of.
void show_frame(gif_encoder &e, const frame_plan &plan, const palette &p)
{
    const rect &r = plan.r;
    const uint8_t *index = e.indices.get();
    for (int32_t y = r.y0; y < r.y1; ++y) {
        uint8_t *s = e.shown.get() + (size_t(y) * size_t(e.width) + size_t(r.x0)) * 4;
        for (int32_t x = r.x0; x < r.x1; ++x, ++index, s += 4) {
            if (plan.disposal == 2)
                std::memset(s, 0, 4);
            else if (*index != p.transparent)
                s[0] = p.rgb[*index * 3], s[1] = p.rgb[*index * 3 + 1], s[2] = p.rgb[*index * 3 + 2], s[3] = 255;
        }
    }
}

bool write_pending(gif_encoder &e, const uint8_t *next)
{
    const frame_plan plan = plan_frame(e, next);
    frame_view v{e, plan.r, true};
    palette p;
    index_frame(e, v, plan.disposal, p);
    if (!write_frame(e, plan, p))
        return false;
    show_frame(e, plan, p);
    e.first = false;
    return true;
}

} // namespace

bool gif_encode_start(gif_encoder &e, int32_t width, int32_t height, int32_t loop_count, write_bytes put,
                      void *context)
{
    e = gif_encoder{};
    if (width < 1 || height < 1 || width > 65535 || height > 65535)
        return fail(e, "a GIF's sides are 1 to 65535 pixels");
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    if (pixels >= max_image_pixels)
        return fail(e, "image too large");
    if (loop_count < -1 || loop_count > 65535)
        return fail(e, "loop count out of range (-1 to 65535)");
    e.width = width, e.height = height, e.put = put, e.context = context;
    e.shown.reset(static_cast<uint8_t *>(std::calloc(pixels, 4)));
    e.pending.reset(static_cast<uint8_t *>(std::malloc(pixels * 4)));
    e.indices.reset(static_cast<uint8_t *>(std::malloc(pixels)));
    e.view.reset(static_cast<uint32_t *>(std::malloc(pixels * 4)));
    // Two 1024-slot colour maps, then the histogram's counts, its list of
    // used cells and each cell's index.
    e.table.reset(static_cast<uint32_t *>(std::malloc((2048 + 2 * cell_count) * 4 + cell_count)));
    e.hint.reset(static_cast<uint8_t *>(std::malloc(256 * 3)));
    if (!e.shown || !e.pending || !e.indices || !e.view || !e.table || !e.hint)
        return fail(e, "out of memory");
    byte_out out(e);
    out.bytes("GIF89a", 6);
    out.le16(uint32_t(width)), out.le16(uint32_t(height));
    out.bytes("\0\0\0", 3); // no global colour table, background 0, no aspect ratio
    if (loop_count >= 0) {
        out.bytes("\x21\xFF\x0BNETSCAPE2.0\x03\x01", 16);
        out.le16(uint32_t(loop_count));
        out.byte(0);
    }
    out.flush();
    return true;
}

bool gif_encode_frame(gif_encoder &e, const uint8_t *rgba, uint16_t delay, const uint8_t *hint, int32_t hint_size)
{
    if (e.error)
        return false;
    if (e.has_pending && !write_pending(e, rgba))
        return false;
    const size_t pixels = size_t(e.width) * size_t(e.height);
    uint8_t *pending = e.pending.get();
    for (size_t i = 0; i < pixels; ++i) {
        const uint32_t c = normalised(rgba + i * 4);
        std::memcpy(pending + i * 4, &c, 4);
    }
    e.hint_size = hint ? std::clamp(hint_size, 0, 256) : 0;
    if (e.hint_size)
        std::memcpy(e.hint.get(), hint, size_t(e.hint_size) * 3);
    e.pending_delay = delay;
    e.has_pending = true;
    return true;
}

bool gif_encode_finish(gif_encoder &e)
{
    if (e.error)
        return false;
    if (!e.has_pending)
        return fail(e, "an animation needs a frame");
    if (!write_pending(e, nullptr))
        return false;
    e.has_pending = false;
    byte_out out(e);
    out.byte(0x3B);
    out.flush();
    return true;
}
