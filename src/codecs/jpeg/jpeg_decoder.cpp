// The library's own JPEG decoder (see jpeg_decoder.h).
//
// It reads the file the way stb_image reads a regular one and computes every
// pixel with stb's arithmetic: the same dequantisation into 16-bit values,
// the SSE2 integer IDCT stb runs on x86-64 (16-bit sums and saturating packs
// included), the same upsampling filters and the same fixed-point colour
// conversion, on SSE2, AVX2 (two blocks, sixteen pixels at a time) or
// AVX-512 (four blocks, 32 pixels). Its speed comes from the parts whose
// results do not depend on the method: a 64-bit bit reader that takes eight
// bytes at a time, an 11-bit table that gives most AC coefficients' run and
// value, often two of them, in one look-up, a block of DC alone filled
// without an IDCT, and planes of two MCU rows, never cleared (every byte is
// written before it is read), turned into RGBA as they fill.
//
// "Regular" is strict: the segments in the order a baseline file has them,
// each whole and exact; one scan holding every component; restart markers
// exactly where the interval puts them; the scan ending in its last byte
// with EOI straight after. Anything else, including a Huffman code that
// takes bits past the end of its data, returns null and stb decodes the file
// from its first byte.
#include "jpeg_decoder.h"

#if defined(__x86_64__)
#include <emmintrin.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "jpeg_decoder_lanes.h"
#include "codecs/writers.h"

namespace {

// Bits the look-up takes at once: with 11, most coefficients of a photo
// come whole (code and value) from one entry, and the two AC tables of a
// colour photo take 16 KiB, half a common first-level data cache.
constexpr int lut_bits = 11;

// Where the k-th coefficient of the stream goes in a block stored row by row;
// past 63 (a run beyond the block, which is never regular) the last place,
// so that the decoder may write first and check after.
constexpr uint8_t dezigzag[64 + 16] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                       12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                       35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                       58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
                                       63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

// ---- Huffman tables --------------------------------------------------------

// A table as stb builds it (maxcode and delta decode the codes longer than
// the look-up), with a look-up of the next lut_bits bits. A look-up entry is
// zero for a code longer than lut_bits, else: bits 0-5 the bits it takes
// (so that a 64-bit shift by the entry itself skips them), 8-15 the symbol,
// and for an AC table whose symbol is complete within the look-up (it ends
// the block, or it is a coefficient whose value's bits fit too) the flag
// `complete`, with `end_of_block` or the value in bits 16-31.
constexpr uint32_t length_mask = 63, complete = 1u << 6, end_of_block = 1u << 7;

// An AC coefficient whose entry leaves room for the whole of the next symbol
// (a coefficient, or the block's end) takes that too in one look-up: its
// entry's length is then the two symbols', and `second` holds the next one,
// with bits 0-5 the first symbol's own length (to give back the second's
// bits when the first fills the block), `paired`, `second_ends` for the
// block's end, bits 12-15 the run and 16-31 the value. Zero where nothing is
// paired. A photo's coefficients are mostly short, so many look-ups take two.
constexpr uint32_t paired = 1u << 6, second_ends = 1u << 7;

struct huffman {
    uint32_t lut[1 << lut_bits];
    uint32_t second[1 << lut_bits];
    uint32_t maxcode[18];
    int32_t delta[17];
    uint8_t values[256];
    int count = 0;
    bool defined = false;
};

// The value of n extra bits, as JPEG extends them to a signed number.
// (A value with its top bit clear is negative; computed without a branch,
// which these bits would mispredict half the time.)
// Zero bits give zero.
inline int extend(uint32_t v, int n)
{
    const uint32_t size = 1u << n;
    const int negative = -static_cast<int>(v < size >> 1);
    return static_cast<int>(v) - (negative & static_cast<int>(size - 1));
}

// Fills h.second from the finished look-up, and lengthens the paired entries.
void pair_up(huffman &h)
{
    constexpr uint32_t all = (1u << lut_bits) - 1;
    uint8_t total[1 << lut_bits];
    for (uint32_t i = 0; i <= all; ++i) {
        const uint32_t e = h.lut[i];
        const auto first = static_cast<int>(e & length_mask);
        h.second[i] = 0;
        total[i] = static_cast<uint8_t>(first);
        if (!(e & complete) || (e & end_of_block) || first >= lut_bits)
            continue;
        // The bits after the first symbol, at the top: an entry no longer
        // than they are is decided by them alone.
        const uint32_t next = h.lut[i << first & all];
        const auto length = static_cast<int>(next & length_mask);
        if (!(next & complete) || first + length > lut_bits)
            continue;
        h.second[i] = static_cast<uint32_t>(first) | paired |
                      ((next & end_of_block) ? second_ends : (next & 0xFFFFF000u));
        total[i] = static_cast<uint8_t>(first + length);
    }
    for (uint32_t i = 0; i <= all; ++i)
        h.lut[i] = (h.lut[i] & ~length_mask) | total[i];
}

// Builds the table from the 16 code counts and the symbols; false where stb
// refuses the counts. The values fill the look-up, so they come first.
bool build_huffman(huffman &h, const uint8_t *counts, const uint8_t *symbols, bool ac)
{
    int total = 0;
    for (int i = 0; i < 16; ++i)
        total += counts[i];
    if (total > 256)
        return false;
    std::memcpy(h.values, symbols, static_cast<size_t>(total));
    uint16_t code_of[256];
    uint8_t length_of[256];
    uint32_t code = 0;
    int k = 0;
    for (int j = 1; j <= 16; ++j) {
        h.delta[j] = k - static_cast<int32_t>(code);
        for (int n = 0; n < counts[j - 1]; ++n) {
            code_of[k] = static_cast<uint16_t>(code++);
            length_of[k++] = static_cast<uint8_t>(j);
        }
        if (counts[j - 1] && code - 1 >= (1u << j))
            return false;
        h.maxcode[j] = code << (16 - j);
        code <<= 1;
    }
    h.maxcode[17] = 0xFFFFFFFF;
    h.count = total;
    std::memset(h.lut, 0, sizeof h.lut);
    for (int i = 0; i < total; ++i) {
        const int s = length_of[i];
        if (s > lut_bits)
            continue;
        const int free_bits = lut_bits - s;
        const uint32_t first = uint32_t{code_of[i]} << free_bits;
        const int symbol = h.values[i], magnitude = symbol & 15;
        for (uint32_t j = 0; j < (1u << free_bits); ++j) {
            uint32_t entry = static_cast<uint32_t>(s) | static_cast<uint32_t>(symbol) << 8;
            if (ac && magnitude == 0 && symbol != 0xF0) {
                entry |= complete | end_of_block; // stb ends a block at every such symbol
            } else if (ac && magnitude && s + magnitude <= lut_bits) {
                const int value = extend(j >> (free_bits - magnitude), magnitude);
                entry = static_cast<uint32_t>(s + magnitude) | static_cast<uint32_t>(symbol) << 8 | complete |
                        static_cast<uint32_t>(value) << 16;
            }
            h.lut[first + j] = entry;
        }
    }
    if (ac)
        pair_up(h);
    h.defined = true;
    return true;
}

// ---- The bit reader ----------------------------------------------------------

// The part of a file read in pieces that holds the scan's next bytes.
struct scan_window {
    jpeg_file file{};
    uint64_t next = 0;        // the file's offset of the byte after the window's last
    uint64_t readable = 0;    // the file's length, or where a read failed
    c_ptr<uint8_t> bytes;
    size_t capacity = 0;
};

// The entropy-coded bytes, most significant bit first, with stuffed zero
// bytes taken out. At a marker (or the end of the file) it stops and feeds
// zero bits, counting them, so that a decode which used any is told apart.
// The block decoder keeps buf, bits and p in registers and comes here only
// for the bytes near a marker, or near the end of the window of a file read
// in pieces.
struct bit_reader {
    const uint8_t *p, *end;
    scan_window *window = nullptr; // null when the whole file is in memory
    const uint8_t *clean = p; // before here no byte is 0xFF (no marker, no stuffing)
    uint64_t buf = 0;         // the next bits, from the top; below them only bits of the next byte or zeros
    int bits = 0;             // how many of buf's top bits are counted
    int padding = 0;          // how many of those are zeros fed past a marker
    bool at_marker = false;

    // The bytes left in the window moved to its start and the file's next
    // ones read after them; a read that fails ends the data there.
    void slide()
    {
        scan_window &w = *window;
        const auto kept = static_cast<size_t>(end - p);
        std::memmove(w.bytes.get(), p, kept);
        const auto n = static_cast<size_t>(std::min<uint64_t>(w.capacity - kept, w.readable - w.next));
        const bool read = w.file.read(w.file.context, w.next, w.bytes.get() + kept, n);
        w.readable = read ? w.readable : w.next;
        w.next += read ? n : 0;
        p = clean = w.bytes.get();
        end = p + kept + (read ? n : 0);
    }
    // At least the next two bytes in the window, where the file has them: a
    // marker and stuffing are told by two.
    void need_two()
    {
        if (window && end - p < 2 && window->next < window->readable)
            slide();
    }

    // Leaves at most 63 bits counted, as the block decoder's shifts need.
    [[gnu::noinline]] void fill_bytewise()
    {
        while (bits <= 55) {
            uint64_t c = 0;
            need_two();
            if (!at_marker && p < end && (*p != 0xFF || (end - p >= 2 && p[1] == 0))) {
                c = *p;
                p += c == 0xFF ? 2 : 1;
            } else {
                at_marker = true;
                padding += 8;
            }
            buf |= c << (56 - bits);
            bits += 8;
        }
        if (!at_marker) {
            const void *ff = std::memchr(p, 0xFF, static_cast<size_t>(end - p));
            clean = ff ? static_cast<const uint8_t *>(ff) : end;
        }
    }
    bool overran() const { return bits < padding; }
    // The bits left of the last byte read, when they are all that is left.
    bool at_byte_end() const { return bits - padding < 8; }
};

// A symbol whose code is longer than the look-up, found in the next 16 bits
// as stb finds it, with its length; -1 for bits that are no code.
int decode_long(uint64_t buf, const huffman &h, int &length)
{
    const auto top16 = static_cast<uint32_t>(buf >> 48);
    int k = lut_bits + 1;
    while (top16 >= h.maxcode[k])
        ++k;
    if (k == 17)
        return -1;
    const int c = static_cast<int>(buf >> (64 - k)) + h.delta[k];
    if (c < 0 || c >= h.count)
        return -1;
    length = k;
    return h.values[c];
}

// ---- The frame ---------------------------------------------------------------

// A component's plane holds its latest rows only, in a ring of two MCU rows
// (two block rows for a component alone in its scan): rows are turned into
// RGBA as soon as the rows they need are decoded.
struct component {
    int id, h, v, tq, hd = 0, ha = 0;
    int x, y, w2, h2; // pixels the component covers, and its plane's size in full
    c_ptr<uint8_t> plane;
    int ring_rows = 0;
    int pred = 0;

    uint8_t *row(int r) const { return plane.get() + size_t(r % ring_rows) * size_t(w2); }
};

struct frame {
    int width = 0, height = 0, n = 0;
    component comp[3];
    int hmax = 1, vmax = 1, mcu_x = 0, mcu_y = 0;
    int order[3] = {0, 1, 2};
    int restart = 0;
    bool jfif = false;
    int adobe_transform = -1;
    int rgb_ids = 0;
    uint16_t dequant[4][64];
    bool dequant_defined[4] = {};
    huffman dc[4], ac[4];
};

int be16(const uint8_t *p) { return p[0] << 8 | p[1]; }

bool read_dqt(frame &f, const uint8_t *s, int length)
{
    while (length > 0) {
        const int p = s[0] >> 4, t = s[0] & 15;
        const int need = p ? 129 : 65;
        if (p > 1 || t > 3 || length < need)
            return false;
        for (int i = 0; i < 64; ++i)
            f.dequant[t][dezigzag[i]] = static_cast<uint16_t>(p ? be16(s + 1 + 2 * i) : s[1 + i]);
        f.dequant_defined[t] = true;
        s += need;
        length -= need;
    }
    return length == 0;
}

bool read_dht(frame &f, const uint8_t *s, int length)
{
    while (length > 0) {
        if (length < 17)
            return false;
        const int tc = s[0] >> 4, th = s[0] & 15;
        if (tc > 1 || th > 3)
            return false;
        int total = 0;
        for (int i = 0; i < 16; ++i)
            total += s[1 + i];
        if (length < 17 + total || !build_huffman(tc ? f.ac[th] : f.dc[th], s + 1, s + 17, tc != 0))
            return false;
        s += 17 + total;
        length -= 17 + total;
    }
    return length == 0;
}

void read_app(frame &f, int marker, const uint8_t *s, int length)
{
    if (marker == 0xE0 && length >= 5 && std::memcmp(s, "JFIF", 5) == 0)
        f.jfif = true;
    if (marker == 0xEE && length >= 12 && std::memcmp(s, "Adobe", 6) == 0)
        f.adobe_transform = s[11];
}

// Sizes are checked against stb's int limits: a file stb would refuse as
// too large is left to it.
bool read_sof(frame &f, const uint8_t *s, int length)
{
    if (length < 6 || s[0] != 8)
        return false;
    f.height = be16(s + 1);
    f.width = be16(s + 3);
    f.n = s[5];
    if (!f.width || !f.height || (f.n != 1 && f.n != 3) || length != 6 + 3 * f.n)
        return false;
    if (int64_t{f.width} * f.height * 4 + 1 > INT_MAX)
        return false;
    for (int i = 0; i < f.n; ++i) {
        component &c = f.comp[i];
        const uint8_t *d = s + 6 + 3 * i;
        c.id = d[0];
        c.h = d[1] >> 4;
        c.v = d[1] & 15;
        c.tq = d[2];
        if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4 || c.tq > 3)
            return false;
        for (int j = 0; j < i; ++j)
            if (f.comp[j].id == c.id)
                return false;
        if (f.n == 3 && c.id == "RGB"[i])
            ++f.rgb_ids;
        f.hmax = std::max(f.hmax, c.h);
        f.vmax = std::max(f.vmax, c.v);
    }
    f.mcu_x = (f.width + f.hmax * 8 - 1) / (f.hmax * 8);
    f.mcu_y = (f.height + f.vmax * 8 - 1) / (f.vmax * 8);
    for (int i = 0; i < f.n; ++i) {
        component &c = f.comp[i];
        if (f.hmax % c.h || f.vmax % c.v)
            return false;
        c.x = (f.width * c.h + f.hmax - 1) / f.hmax;
        c.y = (f.height * c.v + f.vmax - 1) / f.vmax;
        c.w2 = f.mcu_x * c.h * 8;
        c.h2 = f.mcu_y * c.v * 8;
        if (int64_t{c.w2} * c.h2 + 15 > INT_MAX)
            return false;
    }
    return true;
}

bool read_sos(frame &f, const uint8_t *s, int length)
{
    const int n = length ? s[0] : 0;
    if (n != f.n || length != 4 + 2 * n)
        return false;
    bool used[3] = {};
    for (int i = 0; i < n; ++i) {
        int which = 0;
        while (which < f.n && f.comp[which].id != s[1 + 2 * i])
            ++which;
        if (which == f.n || used[which])
            return false;
        used[which] = true;
        component &c = f.comp[which];
        c.hd = s[2 + 2 * i] >> 4;
        c.ha = s[2 + 2 * i] & 15;
        if (c.hd > 3 || c.ha > 3 || !f.dc[c.hd].defined || !f.ac[c.ha].defined || !f.dequant_defined[c.tq])
            return false;
        f.order[i] = which;
    }
    const uint8_t *spectral = s + 1 + 2 * n;
    return spectral[0] == 0 && spectral[2] == 0;
}

// Where the segments are read from: the whole file in memory, or a file read
// in pieces, a segment at a time into `piece`.
struct segment_source {
    const uint8_t *data; // null for a file read in pieces
    const jpeg_file *file;
    uint64_t size;
    c_ptr<uint8_t> piece; // room for a segment's header or its longest body

    // The n bytes from offset, until the next call; null past the end or
    // where the read fails.
    const uint8_t *at(uint64_t offset, size_t n)
    {
        if (offset > size || size - offset < n)
            return nullptr;
        if (data)
            return data + offset;
        return file->read(file->context, offset, piece.get(), n) ? piece.get() : nullptr;
    }
};
constexpr size_t longest_segment = 65535;

// Reads the segments up to the scan; answers where its entropy-coded data
// starts, or 0 for a file that is not regular.
size_t read_segments(frame &f, segment_source &file)
{
    const uint8_t *soi = file.size < 4 ? nullptr : file.at(0, 2);
    if (!soi || soi[0] != 0xFF || soi[1] != 0xD8)
        return 0;
    uint64_t pos = 2;
    bool have_frame = false;
    while (true) {
        const uint8_t *head = file.at(pos, 4);
        if (!head || head[0] != 0xFF)
            return 0;
        const int marker = head[1];
        const int length = be16(head + 2);
        if (length < 2 || static_cast<uint64_t>(length) > file.size - pos - 2)
            return 0;
        const int n = length - 2;
        const uint8_t *s = file.at(pos + 4, static_cast<size_t>(n));
        if (!s)
            return 0;
        pos += 2 + static_cast<uint64_t>(length);
        if (marker == 0xC0 || marker == 0xC1) {
            if (have_frame || !read_sof(f, s, n))
                return 0;
            have_frame = true;
        } else if (marker == 0xDB) {
            if (!read_dqt(f, s, n))
                return 0;
        } else if (marker == 0xC4) {
            if (!read_dht(f, s, n))
                return 0;
        } else if (marker == 0xDD) {
            if (n != 2)
                return 0;
            f.restart = be16(s);
        } else if ((marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE) {
            read_app(f, marker, s, n);
        } else if (marker == 0xDA) {
            if (!have_frame || !read_sos(f, s, n))
                return 0;
            return static_cast<size_t>(pos);
        } else {
            return 0;
        }
    }
}

// ---- The IDCT ------------------------------------------------------------------

// SSE2 registers for the kernels of jpeg_decoder_lanes.h.
struct sse2 {
    using reg = __m128i;
    static reg zero() { return _mm_setzero_si128(); }
    static reg set16(short v) { return _mm_set1_epi16(v); }
    static reg set32(int v) { return _mm_set1_epi32(v); }
    static reg pair(int x, int y)
    {
        const auto a = static_cast<short>(x), b = static_cast<short>(y);
        return _mm_setr_epi16(a, b, a, b, a, b, a, b);
    }
    static reg add16(reg a, reg b) { return _mm_add_epi16(a, b); }
    static reg sub16(reg a, reg b) { return _mm_sub_epi16(a, b); }
    static reg add32(reg a, reg b) { return _mm_add_epi32(a, b); }
    static reg sub32(reg a, reg b) { return _mm_sub_epi32(a, b); }
    static reg madd(reg a, reg b) { return _mm_madd_epi16(a, b); }
    static reg mulhi16(reg a, reg b) { return _mm_mulhi_epi16(a, b); }
    template <int n> static reg srai16(reg a) { return _mm_srai_epi16(a, n); }
    template <int n> static reg srli16(reg a) { return _mm_srli_epi16(a, n); }
    template <int n> static reg srai32(reg a) { return _mm_srai_epi32(a, n); }
    static reg packs32(reg a, reg b) { return _mm_packs_epi32(a, b); }
    static reg packus16(reg a, reg b) { return _mm_packus_epi16(a, b); }
    static reg unpacklo8(reg a, reg b) { return _mm_unpacklo_epi8(a, b); }
    static reg unpackhi8(reg a, reg b) { return _mm_unpackhi_epi8(a, b); }
    static reg unpacklo16(reg a, reg b) { return _mm_unpacklo_epi16(a, b); }
    static reg unpackhi16(reg a, reg b) { return _mm_unpackhi_epi16(a, b); }
};

void idct_block(uint8_t *out, int stride, const int16_t *data)
{
    __m128i r[8], p[4];
    for (int i = 0; i < 8; ++i)
        r[i] = _mm_load_si128(reinterpret_cast<const __m128i *>(data + 8 * i));
    idct<sse2>(r, p);
    store_rows(out, stride, p);
}

} // namespace

// What the IDCT above gives for a block whose only coefficient is its DC
// value d: both passes reduce to one constant (the first to d * 4,
// saturated).
uint8_t jpeg_dc_only_value(int16_t d)
{
    const int first = std::clamp(d * 4, -32768, 32767);
    return static_cast<uint8_t>(std::clamp((first * 4096 + 65536 + (128 << 17)) >> 17, 0, 255));
}

void jpeg_idct_block(uint8_t *out, int stride, const int16_t *data) { idct_block(out, stride, data); }

namespace {

// ---- Upsampling and colour ---------------------------------------------------------

// stb's filters, each giving one row of a component at the image's width
// (in_near the nearer source row, in_far the other).
using resample_row = const uint8_t *(*)(uint8_t *out, const uint8_t *in_near, const uint8_t *in_far, int w, int hs);

const uint8_t *row_as_is(uint8_t *, const uint8_t *in_near, const uint8_t *, int, int) { return in_near; }

const uint8_t *row_v2(uint8_t *out, const uint8_t *in_near, const uint8_t *in_far, int w, int)
{
    for (int i = 0; i < w; ++i)
        out[i] = static_cast<uint8_t>((3 * in_near[i] + in_far[i] + 2) >> 2);
    return out;
}

const uint8_t *row_h2(uint8_t *out, const uint8_t *in, const uint8_t *, int w, int)
{
    if (w == 1) {
        out[0] = out[1] = in[0];
        return out;
    }
    out[0] = in[0];
    out[1] = static_cast<uint8_t>((in[0] * 3 + in[1] + 2) >> 2);
    int i = 1;
    for (; i < w - 1; ++i) {
        const int n = 3 * in[i] + 2;
        out[i * 2] = static_cast<uint8_t>((n + in[i - 1]) >> 2);
        out[i * 2 + 1] = static_cast<uint8_t>((n + in[i + 1]) >> 2);
    }
    out[i * 2] = static_cast<uint8_t>((in[w - 2] * 3 + in[w - 1] + 2) >> 2);
    out[i * 2 + 1] = in[w - 1];
    return out;
}

// Sixteen pixels at a time with AVX2 first where the CPU has it; every
// pixel has the same formula whichever loop computes it.
const uint8_t *hv2(uint8_t *out, const uint8_t *in_near, const uint8_t *in_far, int w, bool avx2)
{
    if (w == 1) {
        out[0] = out[1] = static_cast<uint8_t>((3 * in_near[0] + in_far[0] + 2) >> 2);
        return out;
    }
    int t1 = 3 * in_near[0] + in_far[0];
    int i = avx2 ? jpeg_upsample_hv2_avx2(out, in_near, in_far, w, t1) : 0;
    const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi16(8);
    for (; i < ((w - 1) & ~7); i += 8) {
        const __m128i farw = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(in_far + i)), zero);
        const __m128i nearw = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(in_near + i)), zero);
        const __m128i curr = _mm_add_epi16(_mm_slli_epi16(nearw, 2), _mm_sub_epi16(farw, nearw));
        const __m128i prev = _mm_insert_epi16(_mm_slli_si128(curr, 2), t1, 0);
        const __m128i next = _mm_insert_epi16(_mm_srli_si128(curr, 2), 3 * in_near[i + 8] + in_far[i + 8], 7);
        const __m128i curb = _mm_add_epi16(_mm_slli_epi16(curr, 2), bias);
        const __m128i even = _mm_add_epi16(_mm_sub_epi16(prev, curr), curb);
        const __m128i odd = _mm_add_epi16(_mm_sub_epi16(next, curr), curb);
        const __m128i lo = _mm_srli_epi16(_mm_unpacklo_epi16(even, odd), 4);
        const __m128i hi = _mm_srli_epi16(_mm_unpackhi_epi16(even, odd), 4);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i * 2), _mm_packus_epi16(lo, hi));
        t1 = 3 * in_near[i + 7] + in_far[i + 7];
    }
    int t0 = t1;
    t1 = 3 * in_near[i] + in_far[i];
    out[i * 2] = static_cast<uint8_t>((3 * t1 + t0 + 8) >> 4);
    for (++i; i < w; ++i) {
        t0 = t1;
        t1 = 3 * in_near[i] + in_far[i];
        out[i * 2 - 1] = static_cast<uint8_t>((3 * t0 + t1 + 8) >> 4);
        out[i * 2] = static_cast<uint8_t>((3 * t1 + t0 + 8) >> 4);
    }
    out[w * 2 - 1] = static_cast<uint8_t>((t1 + 2) >> 2);
    return out;
}

const uint8_t *row_hv2(uint8_t *out, const uint8_t *in_near, const uint8_t *in_far, int w, int)
{
    return hv2(out, in_near, in_far, w, false);
}

const uint8_t *row_hv2_avx2(uint8_t *out, const uint8_t *in_near, const uint8_t *in_far, int w, int)
{
    return hv2(out, in_near, in_far, w, true);
}

const uint8_t *row_nearest(uint8_t *out, const uint8_t *in, const uint8_t *, int w, int hs)
{
    for (int i = 0; i < w; ++i)
        for (int j = 0; j < hs; ++j)
            out[i * hs + j] = in[i];
    return out;
}

// stb's fixed-point YCbCr to RGBA: 32 pixels at a time with AVX-512 where
// the kernels are those, sixteen with AVX2, eight with SSE2, then the scalar
// form (which they equal).
void ycbcr_to_rgba(uint8_t *out, const uint8_t *y, const uint8_t *cb, const uint8_t *cr, int count, jpeg_path kernels)
{
    int i = kernels == JPEG_PATH_AVX512 ? jpeg_ycbcr_to_rgba_avx512(out, y, cb, cr, count) : 0;
    if (kernels != JPEG_PATH_SSE2)
        i += jpeg_ycbcr_to_rgba_avx2(out + 4 * i, y + i, cb + i, cr + i, count - i);
    out += 4 * i;
    const __m128i signflip = _mm_set1_epi8(-0x80), y_bias = _mm_set1_epi8(static_cast<char>(128));
    for (; i + 7 < count; i += 8) {
        const __m128i y_bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(y + i));
        const __m128i cr_bytes = _mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(cr + i)), signflip);
        const __m128i cb_bytes = _mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(cb + i)), signflip);
        __m128i o0, o1;
        ycbcr_to_rgba<sse2>(_mm_unpacklo_epi8(y_bias, y_bytes), _mm_unpacklo_epi8(_mm_setzero_si128(), cb_bytes),
                            _mm_unpacklo_epi8(_mm_setzero_si128(), cr_bytes), o0, o1);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), o0);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16), o1);
        out += 32;
    }
    const int cr_r = static_cast<int>(1.40200f * 4096.0f + 0.5f) << 8;
    const int cr_g = static_cast<int>(0.71414f * 4096.0f + 0.5f) << 8;
    const int cb_g = static_cast<int>(0.34414f * 4096.0f + 0.5f) << 8;
    const int cb_b = static_cast<int>(1.77200f * 4096.0f + 0.5f) << 8;
    for (; i < count; ++i) {
        const int y_fixed = (y[i] << 20) + (1 << 19);
        const int vr = cr[i] - 128, vb = cb[i] - 128;
        const int r = (y_fixed + vr * cr_r) >> 20;
        const int g = (y_fixed + vr * -cr_g + static_cast<int>(static_cast<unsigned>(vb * -cb_g) & 0xFFFF0000u)) >> 20;
        const int b = (y_fixed + vb * cb_b) >> 20;
        out[0] = static_cast<uint8_t>(std::clamp(r, 0, 255));
        out[1] = static_cast<uint8_t>(std::clamp(g, 0, 255));
        out[2] = static_cast<uint8_t>(std::clamp(b, 0, 255));
        out[3] = 255;
        out += 4;
    }
}

// How one component is brought to the image's size, as stb steps through
// it: rows row0 and row1 of the component feed the next output row.
struct resampler {
    resample_row resample;
    int row0 = 0, row1 = 0;
    int hs, vs, w_lores, ystep;
    c_ptr<uint8_t> linebuf;
};

// Turns the decoded rows into the image's RGBA rows, as far as they go, into
// a band of rows handed on whenever it is full.
struct converter {
    const frame &f;
    const row_bands &bands;
    jpeg_path kernels; // never JPEG_PATH_AUTO
    bool is_rgb = false;
    resampler res[3];
    int next = 0;  // the next output row
    int first = 0; // the band's first row

    void hand_band()
    {
        if (next > first)
            bands.take(bands.context, bands.pixels, first, next - first);
        first = next;
    }

    bool start()
    {
        is_rgb = f.n == 3 && (f.rgb_ids == 3 || (f.adobe_transform == 0 && !f.jfif));
        for (int k = 0; k < f.n; ++k) {
            resampler &r = res[k];
            const component &c = f.comp[k];
            r.linebuf.reset(static_cast<uint8_t *>(std::malloc(static_cast<size_t>(f.width) + 3)));
            if (!r.linebuf)
                return false;
            r.hs = f.hmax / c.h;
            r.vs = f.vmax / c.v;
            r.ystep = r.vs >> 1;
            r.w_lores = (f.width + r.hs - 1) / r.hs;
            r.resample = r.hs == 1 && r.vs == 1   ? row_as_is
                         : r.hs == 1 && r.vs == 2 ? row_v2
                         : r.hs == 2 && r.vs == 1 ? row_h2
                         : r.hs == 2 && r.vs == 2 ? (kernels != JPEG_PATH_SSE2 ? row_hv2_avx2 : row_hv2)
                                                  : row_nearest;
        }
        return true;
    }

    // The output rows whose component rows are all among the first
    // decoded[k] rows of each component.
    void emit(const int (&decoded)[3])
    {
        const size_t width = static_cast<size_t>(f.width);
        for (; next < f.height; ++next) {
            for (int k = 0; k < f.n; ++k)
                if (res[k].row1 >= decoded[k])
                    return;
            if (next - first == bands.rows)
                hand_band();
            uint8_t *out = bands.pixels + 4 * width * static_cast<size_t>(next - first);
            const uint8_t *row[3];
            for (int k = 0; k < f.n; ++k) {
                resampler &r = res[k];
                const component &c = f.comp[k];
                const bool y_bot = r.ystep >= (r.vs >> 1);
                row[k] = r.resample(r.linebuf.get(), c.row(y_bot ? r.row1 : r.row0), c.row(y_bot ? r.row0 : r.row1),
                                    r.w_lores, r.hs);
                if (++r.ystep >= r.vs) {
                    r.ystep = 0;
                    r.row0 = r.row1;
                    if (r.row1 + 1 < c.y)
                        ++r.row1;
                }
            }
            if (f.n == 1) {
                for (size_t i = 0; i < width; ++i, out += 4) {
                    out[0] = out[1] = out[2] = row[0][i];
                    out[3] = 255;
                }
            } else if (is_rgb) {
                for (size_t i = 0; i < width; ++i, out += 4) {
                    out[0] = row[0][i];
                    out[1] = row[1][i];
                    out[2] = row[2][i];
                    out[3] = 255;
                }
            } else {
                ycbcr_to_rgba(out, row[0], row[1], row[2], f.width, kernels);
            }
        }
    }
};

// ---- The scan ------------------------------------------------------------------

// The reader's state while a block is decoded, in locals the compiler keeps
// in registers; put back into the reader when the block is done.
struct block_bits {
    bit_reader &reader;
    uint64_t buf = reader.buf;
    int bits = reader.bits;
    const uint8_t *p = reader.p;
    const uint8_t *clean = reader.clean;

    // Tops the bits up to at least 56 before every symbol or three, whether or
    // not it is needed: a test of the count would mispredict every few symbols.
    void refill()
    {
        if (clean - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            buf |= __builtin_bswap64(w) >> bits;
            p += (63 - bits) >> 3;
            bits |= 56;
            return;
        }
        reader.buf = buf;
        reader.bits = bits;
        reader.p = p;
        reader.fill_bytewise();
        buf = reader.buf;
        bits = reader.bits;
        p = reader.p;
        clean = reader.clean;
    }
    void skip(int n)
    {
        buf <<= n;
        bits -= n;
    }
    int receive_extend(int n) // n from 0 to 16
    {
        const auto v = static_cast<uint32_t>(buf >> 1 >> (63 - n));
        skip(n);
        return extend(v, n);
    }
    // A symbol's look-up entry, or for a long code one made like it (without a value).
    uint32_t entry(const huffman &h) const
    {
        const uint32_t e = h.lut[buf >> (64 - lut_bits)];
        if (e)
            return e;
        int length = 0;
        const int symbol = decode_long(buf, h, length);
        return symbol < 0 ? 0 : static_cast<uint32_t>(length) | static_cast<uint32_t>(symbol) << 8;
    }
    // False when bits made up past the data were taken.
    bool done()
    {
        reader.buf = buf;
        reader.bits = bits;
        reader.p = p;
        return !reader.overran();
    }
};

enum class ac_step { go_on, block_done, irregular };

// One AC symbol, written at k and after; quick when it came whole from the
// look-up, so that it took at most lut_bits bits.
[[gnu::always_inline]] inline ac_step ac_symbol(block_bits &s, const huffman &ac, const uint16_t *dq, int16_t *data,
                                                int &k, bool &quick)
{
    const auto index = static_cast<uint32_t>(s.buf >> (64 - lut_bits));
    uint32_t e = ac.lut[index];
    quick = e & complete;
    if (quick) {
        const uint32_t next = ac.second[index];
        const uint64_t whole = s.buf;
        const int had = s.bits;
        s.skip(static_cast<int>(e & length_mask));
        if (e & end_of_block)
            return ac_step::block_done;
        k += static_cast<int>(e >> 12 & 15);
        int z = dezigzag[k];
        data[z] = static_cast<int16_t>((static_cast<int32_t>(e) >> 16) * dq[z]);
        if (++k >= 64) {
            // The block is full: a paired symbol is the next block's.
            if (next & paired) {
                s.buf = whole << (next & length_mask);
                s.bits = had - static_cast<int>(next & length_mask);
            }
            return k == 64 ? ac_step::block_done : ac_step::irregular;
        }
        if (next & second_ends)
            return ac_step::block_done;
        // Unpaired, this writes a zero where no coefficient is yet and
        // leaves k as it is.
        k += static_cast<int>(next >> 12 & 15);
        z = dezigzag[k];
        data[z] = static_cast<int16_t>((static_cast<int32_t>(next) >> 16) * dq[z]);
        k += static_cast<int>(next >> 6 & 1);
        return k < 64 ? ac_step::go_on : k == 64 ? ac_step::block_done : ac_step::irregular;
    }
    if (!e && !(e = s.entry(ac)))
        return ac_step::irregular;
    s.skip(static_cast<int>(e & length_mask));
    const int rs = static_cast<int>(e >> 8 & 255), size = rs & 15;
    if (size == 0) {
        // stb ends the block at any symbol of no magnitude but a run of
        // 16 zeros, and at a run that reaches the end.
        if (rs != 0xF0)
            return ac_step::block_done;
        k += 16;
        return k < 64 ? ac_step::go_on : ac_step::block_done;
    }
    k += rs >> 4;
    const int z = dezigzag[k];
    data[z] = static_cast<int16_t>(s.receive_extend(size) * dq[z]);
    return ++k < 64 ? ac_step::go_on : k == 64 ? ac_step::block_done : ac_step::irregular;
}

// One block's coefficients, dequantised into data (all zeros on entry) as
// stb stores them; false for anything a regular stream does not hold. Sets
// has_ac when any coefficient but the DC one was written. Kept out of the
// scan's loop, whose variables would otherwise take the registers this one
// needs (5% faster).
[[gnu::noinline]] bool decode_block(bit_reader &reader, const huffman &dc, const huffman &ac, const uint16_t *dq,
                                    int &pred, int16_t *data, bool &has_ac)
{
    block_bits s{reader};
    s.refill();
    const uint32_t e = s.entry(dc);
    const int t = static_cast<int>(e >> 8 & 255);
    if (!e || t > 15)
        return false;
    s.skip(static_cast<int>(e & length_mask));
    const int value = pred + s.receive_extend(t);
    if (value < -32767 || value > 32767) // no regular DC is near; the product below stays in int
        return false;
    pred = value;
    data[0] = static_cast<int16_t>(value * dq[0]);
    // A refill leaves at least 56 bits: enough for two quick symbols and
    // then any symbol (at most 16 bits of code and 15 of value).
    int k = 1;
    ac_step st = ac_step::go_on;
    while (st == ac_step::go_on) {
        s.refill();
        bool quick = false;
        st = ac_symbol(s, ac, dq, data, k, quick);
        if (st == ac_step::go_on && quick) {
            st = ac_symbol(s, ac, dq, data, k, quick);
            if (st == ac_step::go_on && quick)
                st = ac_symbol(s, ac, dq, data, k, quick);
        }
    }
    if (st == ac_step::irregular)
        return false;
    has_ac = k > 1;
    return s.done();
}

// Blocks waiting for their IDCT: with AVX-512 four are transformed at once,
// with AVX2 two. Each block's coefficients are zeroed once they are used,
// for the next.
struct idct_queue {
    alignas(64) int16_t data[4][64] = {};
    uint8_t *out[4] = {};
    int stride[4] = {};
    int waiting = 0;
    jpeg_path kernels;

    int16_t *next() { return data[waiting]; }
    void push(uint8_t *o, int s)
    {
        out[waiting] = o;
        stride[waiting] = s;
        if (++waiting == (kernels == JPEG_PATH_AVX512 ? 4 : 2))
            flush();
    }
    void flush()
    {
        int done = 0;
        if (waiting == 4) { // only an AVX-512 queue holds four
            jpeg_idct_four_avx512(out, stride, data[0]);
            done = 4;
        }
        for (; done + 1 < waiting && kernels != JPEG_PATH_SSE2; done += 2)
            jpeg_idct_pair_avx2(out[done], stride[done], data[done], out[done + 1], stride[done + 1], data[done + 1]);
        for (; done < waiting; ++done)
            idct_block(out[done], stride[done], data[done]);
        for (int i = 0; i < waiting; ++i)
            for (int j = 0; j < 64; j += 8)
                _mm_store_si128(reinterpret_cast<__m128i *>(data[i] + j), _mm_setzero_si128());
        waiting = 0;
    }
};

// A block of component c decoded into its plane at out.
bool decode_into_plane(bit_reader &b, frame &f, component &c, uint8_t *out, idct_queue &q)
{
    bool has_ac;
    int16_t *data = q.next();
    if (!decode_block(b, f.dc[c.hd], f.ac[c.ha], f.dequant[c.tq], c.pred, data, has_ac))
        return false;
    if (has_ac) {
        q.push(out, c.w2);
    } else {
        const uint64_t row = jpeg_dc_only_value(data[0]) * uint64_t{0x0101010101010101};
        for (int y = 0; y < 8; ++y)
            std::memcpy(out + size_t(y) * size_t(c.w2), &row, 8);
        data[0] = 0;
    }
    return true;
}

// After an interval the stream must hold a restart marker right after the
// interval's last byte; the decoder then starts afresh.
bool take_restart(bit_reader &b, frame &f)
{
    b.need_two();
    if (!b.at_byte_end() || b.end - b.p < 2 || b.p[0] != 0xFF || (b.p[1] & 0xF8) != 0xD0)
        return false;
    b = bit_reader{b.p + 2, b.end, b.window};
    for (component &c : f.comp)
        c.pred = 0;
    return true;
}

// Decodes the scan's MCUs (for one component, its blocks in rows, each its own
// MCU), turning each row of them into RGBA as it goes, and answers the
// reader's position at its end.
// A scan between its rows of MCUs: where the reader is and what is left,
// so that it can be decoded a row at a time.
struct scan_walk {
    // The blocks of one MCU in stream order: for one component, its own
    // blocks in rows, each its own MCU.
    struct unit {
        component *c;
        int dx, dy;
    } units[3 * 16];
    int count = 0;
    bool single = false;
    int rows = 0, cols = 0, my = 0;
    int64_t left = 0;
    int todo = 0;
    idct_queue q{};
    bit_reader b;

    scan_walk(frame &f, const bit_reader &start, jpeg_path kernels) : b{start}
    {
        q.kernels = kernels;
        single = f.n == 1;
        for (int k = 0; k < f.n; ++k) {
            component &c = f.comp[f.order[k]];
            for (int y = 0; y < (single ? 1 : c.v); ++y)
                for (int x = 0; x < (single ? 1 : c.h); ++x)
                    units[count++] = {&c, x, y};
        }
        rows = single ? (f.comp[0].y + 7) / 8 : f.mcu_y;
        cols = single ? (f.comp[0].x + 7) / 8 : f.mcu_x;
        left = int64_t{rows} * cols;
        todo = f.restart;
    }

    // The next row of MCUs, its RGBA rows emitted.
    bool row(frame &f, converter &rgba)
    {
        // Where each block of the MCU row starts, found once for the row.
        uint8_t *row_of[3 * 16];
        int step[3 * 16];
        for (int u = 0; u < count; ++u) {
            const unit &n = units[u];
            const int h = single ? 1 : n.c->h, v = single ? 1 : n.c->v;
            row_of[u] = n.c->row((my * v + n.dy) * 8) + size_t(n.dx) * 8;
            step[u] = 8 * h;
        }
        for (int mx = 0; mx < cols; ++mx) {
            for (int u = 0; u < count; ++u)
                if (!decode_into_plane(b, f, *units[u].c, row_of[u] + size_t(mx) * size_t(step[u]), q))
                    return false;
            // The last interval ends at EOI, not at a restart marker.
            if (--left > 0 && f.restart && --todo == 0) {
                if (!take_restart(b, f))
                    return false;
                todo = f.restart;
            }
        }
        q.flush();
        int decoded[3] = {};
        for (int k = 0; k < f.n; ++k)
            decoded[k] = (my + 1) * 8 * (single ? 1 : f.comp[k].v);
        rgba.emit(decoded);
        ++my;
        return true;
    }

    // After the last row: the rows left emitted, and whether the scan ends
    // on a byte with the file's end marker straight after, as a regular one
    // does.
    bool finish(converter &rgba)
    {
        const int all[3] = {INT_MAX, INT_MAX, INT_MAX};
        rgba.emit(all);
        b.need_two();
        return b.at_byte_end() && b.end - b.p >= 2 && b.p[0] == 0xFF && b.p[1] == 0xD9;
    }
};

bool decode_scan(frame &f, const bit_reader &start, converter &rgba)
{
    scan_walk walk(f, start, rgba.kernels);
    while (walk.my < walk.rows)
        if (!walk.row(f, rgba))
            return false;
    return walk.finish(rgba);
}

} // namespace

// What asking for bands keeps between them: the band being filled, where
// the band asked for goes, the converter and where the scan is.
struct asked_bands {
    row_bands bands;
    c_ptr<uint8_t> band;
    uint8_t *to = nullptr;
    size_t row_bytes = 0;
    int32_t next = 0; // the first row of the band asked for next
    bool handed = false, finished = false;
    bool twice = false; // two bands handed in one step: too few rows asked
    std::unique_ptr<converter> rgba;
    std::unique_ptr<scan_walk> walk;
};

struct jpeg_rows {
    frame f;
    const uint8_t *data; // the whole file, or null for one read in pieces
    size_t size;
    size_t scan;
    jpeg_path kernels;
    asked_bands asked;
    scan_window window;

    // A reader at the scan's first byte.
    bit_reader scan_start()
    {
        if (data)
            return bit_reader{data + scan, data + size};
        window.next = scan;
        window.readable = window.file.size;
        return bit_reader{window.bytes.get(), window.bytes.get(), &window};
    }
};

void jpeg_rows_deleter::operator()(jpeg_rows *d) const noexcept { delete d; }

namespace {

jpeg_rows_ptr open_rows(segment_source &file, scan_window window, int32_t *width, int32_t *height, jpeg_path path)
{
    jpeg_rows_ptr d(new (std::nothrow) jpeg_rows);
    if (!d || !(d->scan = read_segments(d->f, file)))
        return nullptr;
    d->data = file.data;
    d->size = static_cast<size_t>(file.size);
    d->kernels = jpeg_chosen_path(path);
    d->window = std::move(window);
    *width = d->f.width;
    *height = d->f.height;
    return d;
}

} // namespace

jpeg_rows_ptr jpeg_rows_open(const uint8_t *data, size_t size, int32_t *width, int32_t *height, jpeg_path path)
{
    segment_source file{data, nullptr, size, nullptr};
    return open_rows(file, {}, width, height, path);
}

jpeg_rows_ptr jpeg_rows_open(const jpeg_file &file, int32_t *width, int32_t *height, jpeg_path path, size_t window)
{
    segment_source segments{nullptr, &file, file.size, c_ptr<uint8_t>(static_cast<uint8_t *>(std::malloc(longest_segment)))};
    scan_window scan;
    scan.file = file;
    scan.capacity = std::max<size_t>(window, 2);
    scan.bytes.reset(static_cast<uint8_t *>(std::malloc(scan.capacity)));
    if (!segments.piece || !scan.bytes)
        return nullptr;
    return open_rows(segments, std::move(scan), width, height, path);
}

namespace {

// The component planes, for a scan decoded from its start.
bool start_planes(frame &f)
{
    for (int i = 0; i < f.n; ++i) {
        component &c = f.comp[i];
        c.pred = 0; // the scan may be decoded again
        c.ring_rows = 2 * 8 * (f.n == 1 ? 1 : c.v);
        c.plane.reset(static_cast<uint8_t *>(std::malloc(size_t(c.w2) * size_t(c.ring_rows))));
        if (!c.plane)
            return false;
    }
    return true;
}

// A band handed by the converter goes where the band asked for goes.
void copy_asked(void *context, uint8_t *pixels, int32_t, int32_t count)
{
    auto &a = *static_cast<asked_bands *>(context);
    a.twice = a.twice || a.handed;
    if (!a.handed)
        std::memcpy(a.to, pixels, size_t(count) * a.row_bytes);
    a.handed = true;
}

} // namespace

bool jpeg_rows_decode(jpeg_rows &d, const row_bands &bands)
{
    frame &f = d.f;
    if (!start_planes(f))
        return false;
    converter rgba{f, bands, d.kernels, false, {}, 0, 0};
    if (!rgba.start())
        return false;
    if (!decode_scan(f, d.scan_start(), rgba))
        return false;
    rgba.hand_band();
    return true;
}

bool jpeg_rows_band(jpeg_rows &d, int32_t rows, int32_t first, uint8_t *pixels)
{
    asked_bands &a = d.asked;
    frame &f = d.f;
    if (first == 0) {
        a.walk.reset();
        a.rgba.reset();
        a.band.reset(static_cast<uint8_t *>(std::malloc(size_t(f.width) * 4 * size_t(rows))));
        a.bands = row_bands{rows, a.band.get(), copy_asked, &a};
        a.row_bytes = size_t(f.width) * 4;
        a.next = 0;
        a.finished = false;
        if (!a.band || !start_planes(f))
            return false;
        a.rgba.reset(new (std::nothrow) converter{f, a.bands, d.kernels, false, {}, 0, 0});
        if (!a.rgba || !a.rgba->start())
            return false;
        a.walk.reset(new (std::nothrow) scan_walk(f, d.scan_start(), d.kernels));
        if (!a.walk)
            return false;
    }
    if (!a.walk || first != a.next || rows != a.bands.rows)
        return false;
    a.to = pixels;
    a.handed = false;
    while (!a.handed && a.walk->my < a.walk->rows)
        if (!a.walk->row(f, *a.rgba))
            return false;
    // After the last row of MCUs the rows left are emitted (which may hand
    // the band asked for) and the scan and the file must end; the band left
    // then is the last.
    if (!a.handed && !a.finished) {
        a.finished = true;
        if (!a.walk->finish(*a.rgba))
            return false;
    }
    if (!a.handed)
        a.rgba->hand_band();
    a.next = first + rows;
    return a.handed && !a.twice;
}

uint8_t *jpeg_decode_regular(const uint8_t *data, size_t size, int32_t *width, int32_t *height, jpeg_path path)
{
    int32_t w = 0, h = 0;
    const jpeg_rows_ptr d = jpeg_rows_open(data, size, &w, &h, path);
    if (!d)
        return nullptr;
    c_ptr<uint8_t> output(static_cast<uint8_t *>(std::malloc(4 * size_t(w) * size_t(h))));
    const row_bands whole{h, output.get(), [](void *, uint8_t *, int32_t, int32_t) {}, nullptr};
    if (!output || !jpeg_rows_decode(*d, whole))
        return nullptr;
    *width = w;
    *height = h;
    return output.release();
}
#else
// Elsewhere stb computes with other kernels than the ones above: every file
// is left to it.
uint8_t *jpeg_decode_regular(const uint8_t *, size_t, int32_t *, int32_t *, jpeg_path) { return nullptr; }
struct jpeg_rows {};
void jpeg_rows_deleter::operator()(jpeg_rows *d) const noexcept { delete d; }
jpeg_rows_ptr jpeg_rows_open(const uint8_t *, size_t, int32_t *, int32_t *, jpeg_path) { return nullptr; }
jpeg_rows_ptr jpeg_rows_open(const jpeg_file &, int32_t *, int32_t *, jpeg_path, size_t) { return nullptr; }
bool jpeg_rows_decode(jpeg_rows &, const row_bands &) { return false; }
bool jpeg_rows_band(jpeg_rows &, int32_t, int32_t, uint8_t *) { return false; }
#endif
