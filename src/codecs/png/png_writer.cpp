// PNG writer: 8-bit RGBA, colour type 6, no interlace, one image data chunk,
// byte for byte what stb_image_write 1.16 writes at its default compression
// level (8). Its choices are kept exactly; only the work of finding them is
// done differently:
// - each row's filter is the one whose output bytes, read as signed, have the
//   smallest sum of magnitudes as a wrapping 32-bit int, the lower filter
//   number winning a tie;
// - the deflate stream is one block of fixed Huffman codes. Every position
//   that is hashed goes into a bucket of at most 16 earlier positions (when a
//   bucket is full its older half is dropped first); the match taken is the
//   longest of at least 3 bytes within 32767 bytes back, the newest winning a
//   tie; it is emitted as a literal instead when some position in the next
//   byte's bucket matches longer from there; positions inside a match are not
//   hashed. If the stream comes out longer than the data stored verbatim, it
//   is stored verbatim instead, in blocks of 32767 bytes.
// The compact form takes the fewest bytes a pixel that hold the image exactly
// (tRNS standing in for an alpha channel where one colour is transparent),
// leaves drawn rows unfiltered and filters the others by the same rule, and
// deflates with codes made for the data, as hard as the kind of data repays.
// Where it could come out larger than the exact form, it is the exact form.
#include "codecs/writers.h"
#include "deflate.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr size_t max_chunk = 0x7FFFFFFF;
constexpr size_t stored_block = 32767;
constexpr uint32_t hash_buckets = 16384;
constexpr uint32_t bucket_size = 16; // twice the compression level

// The filtered rows: a filter byte, then width x 4 bytes.
size_t filtered_size(int32_t width, int32_t height) { return (size_t{4} * static_cast<uint32_t>(width) + 1) * static_cast<uint32_t>(height); }

// The longest stream: a 2-byte header, the data in stored blocks of 5 bytes
// of header each, and the 4-byte checksum.
size_t max_stream_size(size_t data_len) { return 2 + data_len + (data_len + stored_block - 1) / stored_block * 5 + 4; }

// ---------------------------------------------------------------------------
// Checksums

struct crc_tables {
    uint32_t t[8][256];
    crc_tables()
    {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][n] = c;
        }
        for (uint32_t n = 0; n < 256; ++n)
            for (int k = 1; k < 8; ++k)
                t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    }
};

// CRC-32 eight bytes at a time (slicing by eight), from the running value c
// (complemented, as the checksum keeps it between bytes).
uint32_t crc32_bytes(uint32_t c, const uint8_t *p, size_t n)
{
    static const crc_tables tables;
    const auto &t = tables.t;
    for (; n >= 8; p += 8, n -= 8) {
        const uint32_t lo = c ^ (p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
            t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; n > 0; ++p, --n)
        c = (c >> 8) ^ t[0][(c ^ *p) & 0xFF];
    return c;
}

#if defined(__x86_64__)
__m128i load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

// x carried forward by the distance k stands for, and added to next.
__attribute__((target("pclmul"))) __m128i fold(__m128i x, __m128i k, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// The running value over the first n bytes (n a multiple of 16, at least 64)
// by carry-less multiplication: four 128-bit lanes are folded forward 512
// bits at a time, then into one, which is reduced to 32 bits (Barrett). The
// constants are powers of x modulo the polynomial, bit-reflected:
// x^(512+32), x^512 for the four-lane fold; x^(128+32), x^128 for one lane;
// x^64 to fold 64 bits; the polynomial and its Barrett quotient.
__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_folded(uint32_t c, const uint8_t *p, size_t n)
{
    const __m128i four = _mm_set_epi64x(0x1c6e41596, 0x154442bd4), one = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    for (p += 64, n -= 64; n >= 64; p += 64, n -= 64) {
        x0 = fold(x0, four, load(p));
        x1 = fold(x1, four, load(p + 16));
        x2 = fold(x2, four, load(p + 32));
        x3 = fold(x3, four, load(p + 48));
    }
    __m128i x = fold(fold(fold(x0, one, x1), one, x2), one, x3);
    for (; n >= 16; p += 16, n -= 16)
        x = fold(x, one, load(p));
    const __m128i low32 = _mm_setr_epi32(-1, 0, 0, 0);
    x = _mm_xor_si128(_mm_clmulepi64_si128(x, one, 0x10), _mm_srli_si128(x, 8));
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), _mm_set_epi64x(0, 0x163cd6124), 0x00),
                      _mm_srli_si128(x, 4));
    const __m128i poly = _mm_set_epi64x(0x1f7011641, 0x1db710641);
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}
#endif

} // namespace

uint32_t png_crc32(uint32_t crc, const uint8_t *p, size_t n)
{
    uint32_t c = ~crc;
#if defined(__x86_64__)
    static const bool folds = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    if (folds && n >= 64) {
        const size_t whole = n & ~size_t{15};
        c = crc32_folded(c, p, whole);
        p += whole;
        n -= whole;
    }
#endif
    return ~crc32_bytes(c, p, n);
}

namespace {

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// A chunk of `type` holding data, at p; answers the bytes it took.
size_t put_chunk(uint8_t *p, const char *type, const uint8_t *data, size_t n)
{
    put_be32(p, static_cast<uint32_t>(n));
    std::memcpy(p + 4, type, 4);
    if (n)
        std::memcpy(p + 8, data, n);
    put_be32(p + 8 + n, png_crc32(0, p + 4, n + 4));
    return n + 12;
}

constexpr size_t head_size = 8 + 25; // the signature and the header chunk

// The signature and the header chunk, head_size bytes at p.
void put_head(uint8_t *p, int32_t width, int32_t height, uint8_t depth, uint8_t colour_type)
{
    static const uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    std::memcpy(p, signature, 8);
    uint8_t header[13];
    put_be32(header, static_cast<uint32_t>(width));
    put_be32(header + 4, static_cast<uint32_t>(height));
    const uint8_t rest[5] = {depth, colour_type, 0, 0, 0}; // deflate, adaptive filters, no interlace
    std::memcpy(header + 8, rest, 5);
    put_chunk(p + 8, "IHDR", header, 13);
}

// The image data chunk around the zlen bytes of stream already at p + 8, and
// the end chunk after it; answers the bytes they take from p.
size_t close_image_data(uint8_t *p, size_t zlen)
{
    put_be32(p, static_cast<uint32_t>(zlen));
    std::memcpy(p + 4, "IDAT", 4);
    put_be32(p + 8 + zlen, png_crc32(0, p + 4, zlen + 4));
    return 12 + zlen + put_chunk(p + 12 + zlen, "IEND", nullptr, 0);
}

// The exact form's image data chunk, its data passed to the sink as it is
// made. Its length goes over the placeholder once the data is complete.
struct image_data_out {
    const png_sink &sink;
    size_t start;                  // where the data begins in the file
    size_t length = 0;             // of the data so far
    uint32_t crc = png_crc32(0, type, 4); // of the chunk's type and data so far
    static constexpr uint8_t type[4] = {'I', 'D', 'A', 'T'};

    image_data_out(const png_sink &out, size_t data_at) : sink(out), start(data_at) {}

    void put(const uint8_t *p, size_t n)
    {
        crc = png_crc32(crc, p, n);
        length += n;
        sink.put(sink.context, p, n);
    }
    // Drops the data put so far, to put other data in its place.
    void restart()
    {
        sink.truncate(sink.context, start);
        length = 0;
        crc = png_crc32(0, type, 4);
    }
};

// ---------------------------------------------------------------------------
// Row filters

uint8_t paeth(int a, int b, int c)
{
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return static_cast<uint8_t>(a);
    return static_cast<uint8_t>(pb <= pc ? b : c);
}

uint64_t magnitude(uint8_t v) { return static_cast<uint64_t>(std::abs(static_cast<int>(static_cast<int8_t>(v)))); }

// The four filters other than none, for bytes [from, to) of row z with the
// row `up` above it (zeros above the first row) and nothing left of its first
// pixel of bpp bytes; each sum gains the magnitudes of its bytes read as
// signed.
void filter_bytes(const uint8_t *z, const uint8_t *up, size_t from, size_t to, size_t bpp, uint8_t *const out[4],
                  uint64_t sums[5])
{
    for (size_t i = from; i < to; ++i) {
        const int a = i >= bpp ? z[i - bpp] : 0, b = up[i], c = i >= bpp ? up[i - bpp] : 0;
        const uint8_t f[4] = {static_cast<uint8_t>(z[i] - a), static_cast<uint8_t>(z[i] - b),
                              static_cast<uint8_t>(z[i] - ((a + b) >> 1)), static_cast<uint8_t>(z[i] - paeth(a, b, c))};
        sums[0] += magnitude(z[i]);
        for (int k = 0; k < 4; ++k) {
            out[k][i] = f[k];
            sums[k + 1] += magnitude(f[k]);
        }
    }
}

#if defined(__SSE2__)
// Sixteen bytes at a time: the same filters, paeth's choice made in 16-bit
// lanes with the same comparisons.
__m128i paeth16(__m128i a, __m128i b, __m128i c)
{
    const __m128i zero = _mm_setzero_si128();
    auto pick = [](__m128i a8, __m128i b8, __m128i c8) {
        const __m128i pa = _mm_sub_epi16(b8, c8), pb = _mm_sub_epi16(a8, c8); // p - a and p - b
        const __m128i pc = _mm_add_epi16(pa, pb);                              // p - c
        auto abs16 = [](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); };
        const __m128i da = abs16(pa), db = abs16(pb), dc = abs16(pc);
        const __m128i take_a = _mm_andnot_si128(_mm_or_si128(_mm_cmpgt_epi16(da, db), _mm_cmpgt_epi16(da, dc)), _mm_set1_epi16(-1));
        const __m128i take_b = _mm_andnot_si128(_mm_cmpgt_epi16(db, dc), _mm_set1_epi16(-1));
        const __m128i b_or_c = _mm_or_si128(_mm_and_si128(take_b, b8), _mm_andnot_si128(take_b, c8));
        return _mm_or_si128(_mm_and_si128(take_a, a8), _mm_andnot_si128(take_a, b_or_c));
    };
    const __m128i lo = pick(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
    const __m128i hi = pick(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
    return _mm_packus_epi16(lo, hi);
}

// Adds the magnitudes of v's bytes, read as signed, to the two 64-bit lanes of sum.
__m128i add_magnitudes(__m128i sum, __m128i v)
{
    const __m128i zero = _mm_setzero_si128(), negative = _mm_cmpgt_epi8(zero, v);
    const __m128i magnitudes = _mm_sub_epi8(_mm_xor_si128(v, negative), negative); // -128 becomes 128
    return _mm_add_epi64(sum, _mm_sad_epu8(magnitudes, zero));
}

// Every filter reads the row as it is, not as filtered, so the bytes from the
// second pixel on go sixteen at a time whatever the pixel's size.
size_t filter_bytes_sse2(const uint8_t *z, const uint8_t *up, size_t n, size_t bpp, uint8_t *const out[4],
                         uint64_t sums[5])
{
    __m128i acc[5];
    for (__m128i &s : acc)
        s = _mm_setzero_si128();
    size_t i = bpp;
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(z + i));
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(z + i - bpp));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(up + i));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(up + i - bpp));
        const __m128i floor_avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
        const __m128i f[4] = {_mm_sub_epi8(x, a), _mm_sub_epi8(x, b), _mm_sub_epi8(x, floor_avg),
                              _mm_sub_epi8(x, paeth16(a, b, c))};
        acc[0] = add_magnitudes(acc[0], x);
        for (int k = 0; k < 4; ++k) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out[k] + i), f[k]);
            acc[k + 1] = add_magnitudes(acc[k + 1], f[k]);
        }
    }
    for (int k = 0; k < 5; ++k) {
        uint64_t lanes[2];
        _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), acc[k]);
        sums[k] += lanes[0] + lanes[1];
    }
    return i;
}
#endif

// Row z of n bytes (the row `up` above it) into `row`: a filter byte, then
// the bytes as filtered by the filter whose output has the smallest sum of
// magnitudes (wrapped to 32 bits), the lower filter number winning a tie.
// `trial` has room for four rows.
void filter_row(const uint8_t *z, const uint8_t *up, size_t n, size_t bpp, uint8_t *trial, uint8_t *row)
{
    uint8_t *const out[4] = {trial, trial + n, trial + 2 * n, trial + 3 * n};
    uint64_t sums[5] = {};
    const size_t first = std::min(bpp, n);
    filter_bytes(z, up, 0, first, bpp, out, sums);
    size_t done = first;
#if defined(__SSE2__)
    done = filter_bytes_sse2(z, up, n, bpp, out, sums);
#endif
    filter_bytes(z, up, done, n, bpp, out, sums);
    // The scores are compared as the reference encoder keeps them: in a
    // 32-bit int that wraps on rows of over about four million pixels.
    int best = 0;
    int32_t best_score = INT32_MAX;
    for (int k = 0; k < 5; ++k) {
        const auto score = static_cast<int32_t>(static_cast<uint32_t>(sums[k]));
        if (score < best_score)
            best_score = score, best = k;
    }
    row[0] = static_cast<uint8_t>(best);
    std::memcpy(row + 1, best == 0 ? z : out[best - 1], n);
}

// The image's rows, filtered as the compressor reaches them: a filter byte,
// then width x 4 bytes each.
struct filtered_rows {
    const uint8_t *rgba;
    size_t n, height; // bytes a row unfiltered, and rows
    c_ptr<uint8_t> zeros, trial;
};

bool prepare_rows(filtered_rows &r, int32_t width, int32_t height, const uint8_t *rgba)
{
    r.rgba = rgba;
    r.n = size_t{4} * static_cast<uint32_t>(width);
    r.height = static_cast<uint32_t>(height);
    r.zeros.reset(static_cast<uint8_t *>(std::calloc(r.n, 1)));
    r.trial.reset(static_cast<uint8_t *>(std::malloc(4 * r.n)));
    return r.zeros && r.trial;
}

// As many whole rows as room takes, from the row that starts at byte `from`.
size_t fill_rows(void *context, size_t from, uint8_t *dst, size_t room)
{
    auto &r = *static_cast<filtered_rows *>(context);
    size_t made = 0;
    for (size_t y = from / (r.n + 1); y < r.height && room - made >= r.n + 1; ++y, made += r.n + 1) {
        const uint8_t *z = r.rgba + y * r.n, *up = y > 0 ? z - r.n : r.zeros.get();
        filter_row(z, up, r.n, 4, r.trial.get(), dst + made);
    }
    return made;
}

// ---------------------------------------------------------------------------
// Deflate

// The fixed Huffman code of each literal/length symbol, bit-reversed for output.
struct fixed_codes {
    uint16_t code[288];
    uint8_t bits[288];
    // A match length's symbol and extra bits as one code.
    uint32_t length_code[max_match + 1];
    uint8_t length_bits[max_match + 1];

    fixed_codes()
    {
        for (uint32_t s = 0; s < 288; ++s) {
            const int n = s <= 143 ? 8 : s <= 255 ? 9 : s <= 279 ? 7 : 8;
            const uint32_t c = s <= 143 ? 0x30 + s : s <= 255 ? 0x190 + s - 144 : s <= 279 ? s - 256 : 0xC0 + s - 280;
            code[s] = static_cast<uint16_t>(reverse_bits(c, n));
            bits[s] = static_cast<uint8_t>(n);
        }
        static const uint16_t base[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23,  27,
                                        31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 259};
        static const uint8_t extra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        for (uint32_t len = min_match, j = 0; len <= max_match; ++len) {
            while (len > base[j + 1] - 1u)
                ++j;
            const uint32_t s = 257 + j;
            length_code[len] = code[s] | (len - base[j]) << bits[s];
            length_bits[len] = static_cast<uint8_t>(bits[s] + extra[j]);
        }
    }
};

const fixed_codes &codes()
{
    static const fixed_codes c;
    return c;
}

// A distance of 1..32768 as its 5-bit code (bit-reversed) and extra bits.
void put_distance(deflate_bits &w, uint32_t d)
{
    const uint32_t v = d - 1;
    uint32_t symbol, extra_bits = 0, base = d;
    if (v < 4) {
        symbol = v;
    } else {
        const int top = 31 - __builtin_clz(v);
        extra_bits = static_cast<uint32_t>(top - 1);
        symbol = 2 * static_cast<uint32_t>(top) + ((v >> extra_bits) & 1);
        base = ((2 + (symbol & 1)) << extra_bits) + 1;
    }
    w.put(reverse_bits(symbol, 5) | (d - base) << 5, 5 + static_cast<int>(extra_bits));
}

// The first three bytes at p, which are all the hash reads.
uint32_t three_bytes(const uint8_t *p) { return p[0] | p[1] << 8 | static_cast<uint32_t>(p[2]) << 16; }

uint32_t zhash(uint32_t h)
{
    h ^= h << 3;
    h += h >> 5;
    h ^= h << 4;
    h += h >> 17;
    h ^= h << 25;
    h += h >> 6;
    return h & (hash_buckets - 1);
}

// Whether a candidate at `there` can match the bytes at `here` longer than
// the `best` bytes found (at least 2): only if it matches in every byte up
// to and with the one at `best`. The last four of them (the first three,
// while `best` is 2) are compared at once, which turns down most candidates
// before their match is measured; a search's choice is the same.
bool may_be_longer(const uint8_t *there, const uint8_t *here, size_t best)
{
    const size_t from = best < 3 ? 0 : best - 3;
    const uint32_t mask = best < 3 ? 0xFFFFFFu : 0xFFFFFFFFu;
    uint32_t a, b;
    std::memcpy(&a, there + from, 4);
    std::memcpy(&b, here + from, 4);
    return ((a ^ b) & mask) == 0;
}

// A match of `length` bytes with those at an earlier position `pos`.
struct match_at {
    size_t length, pos;
};

// Up to 16 positions, oldest first. Positions only grow, so a search newest
// first stops at the first one out of the window.
struct bucket {
    uint32_t count;
    uint32_t pos[bucket_size];
};

// The data to compress, made as the compressor reaches it: fill(context,
// from, dst, room) writes the bytes from offset `from` (0, or where an
// earlier fill stopped) to dst, as many whole units as room takes, and
// answers how many. Room is always at least a unit or what is left.
struct deflate_input {
    size_t length, unit;
    size_t (*fill)(void *context, size_t from, uint8_t *dst, size_t room);
    void *context;
};

// Bytes a search at i reads ahead of it: a match of up to max_match from
// i + 1, and the hash of the three bytes after a match from i.
constexpr size_t reach_ahead = max_match + 3;

// The part of the data a search can reach: from 32767 bytes before the
// position coded to reach_ahead bytes after it. Bytes keep their offsets in
// the data; the buffer holds those from `base` to `end`.
struct input_window {
    const deflate_input &in;
    c_ptr<uint8_t> bytes;
    size_t capacity, base = 0, end = 0;
    uint32_t checksum = 1; // of the bytes filled so far

    explicit input_window(const deflate_input &input) : in(input)
    {
        // Room to keep the 32768 bytes behind a position and those ahead of
        // it, and still take two units more.
        capacity = std::min(in.length, std::max(size_t{256} * 1024, 32768 + reach_ahead + 2 * in.unit));
        bytes.reset(static_cast<uint8_t *>(std::malloc(std::max(capacity, size_t{1}))));
    }
    const uint8_t *at(size_t p) const { return bytes.get() + (p - base); }

    // Brings in the bytes up to reach_ahead after i, or to the data's end.
    bool reach(size_t i)
    {
        const size_t wanted = std::min(in.length, i + reach_ahead);
        while (end < wanted) {
            if (capacity - (end - base) < std::min(in.unit, in.length - end)) {
                // Full, which the capacity allows only once i is past 32768.
                const size_t keep = i - 32768;
                std::memmove(bytes.get(), at(keep), end - keep);
                base = keep;
            }
            uint8_t *to = bytes.get() + (end - base);
            const size_t got = in.fill(in.context, end, to, capacity - (end - base));
            if (got == 0)
                return false;
            checksum = adler32(checksum, to, got);
            end += got;
        }
        return true;
    }
};

// The data stored verbatim after the stream's 2-byte header, in blocks of
// stored_block bytes.
bool put_stored(const deflate_input &in, input_window &win, image_data_out &out)
{
    size_t left = 0; // in the block begun
    for (size_t from = 0; from < in.length;) {
        const size_t got = in.fill(in.context, from, win.bytes.get(), win.capacity);
        if (got == 0)
            return false;
        for (size_t k = 0; k < got;) {
            if (left == 0) {
                left = std::min(in.length - from - k, stored_block);
                const auto b16 = static_cast<uint32_t>(left);
                const uint8_t head[5] = {in.length - from - k == left ? uint8_t{1} : uint8_t{0}, static_cast<uint8_t>(b16),
                                         static_cast<uint8_t>(b16 >> 8), static_cast<uint8_t>(~b16),
                                         static_cast<uint8_t>(~b16 >> 8)};
                out.put(head, 5);
            }
            const size_t take = std::min(got - k, left);
            out.put(win.bytes.get() + k, take);
            k += take;
            left -= take;
        }
        from += got;
    }
    return true;
}

constexpr uint8_t zlib_header[2] = {0x78, 0x5E}; // deflate, 32 KB window

// Ends a stream whose data has all gone out: stored blocks instead where
// they are shorter, then the checksum, complete now that the whole data went
// through the window.
bool finish_stream(const deflate_input &in, input_window &win, image_data_out &out)
{
    const size_t data_len = in.length;
    uint8_t checksum[4];
    put_be32(checksum, win.checksum);
    if (out.length > data_len + 2 + (data_len + stored_block - 1) / stored_block * 5) {
        out.restart();
        out.put(zlib_header, 2);
        if (!put_stored(in, win, out))
            return false;
    }
    out.put(checksum, 4);
    return true;
}

// Compresses the input into out, checksum included; false when memory runs
// out.
bool zlib_compress(const deflate_input &in, image_data_out &out)
{
    const size_t data_len = in.length;
    c_ptr<bucket> buckets(static_cast<bucket *>(std::calloc(hash_buckets, sizeof(bucket))));
    input_window win(in);
    // The stream goes out whenever the window takes more data: until then it
    // codes at most the window's bytes and one match past them, at 9 bits a
    // byte at most, and the bit writer stores 8 bytes ahead.
    c_ptr<uint8_t> block(static_cast<uint8_t *>(std::malloc((win.capacity + max_match) / 8 * 9 + 64)));
    if (!buckets || !block || !win.bytes || !win.reach(0))
        return false;
    // The window's place in the data, in locals, which the stream's byte
    // stores cannot be taken to change.
    const uint8_t *held = win.bytes.get();
    size_t base = win.base, filled = win.end;
    auto byte_at = [&held, &base](size_t p) { return held + (p - base); };
    const fixed_codes &fc = codes();
    uint8_t *const start = block.get();
    std::memcpy(start, zlib_header, 2);
    deflate_bits w{start + 2};
    // The bits of a byte not yet complete stay in the writer.
    auto pass_on = [&w, &out, start] {
        out.put(start, static_cast<size_t>(w.out - start));
        w.out = start;
    };
    w.put(1, 1); // the final block
    w.put(1, 2); // fixed Huffman codes

    // The longest match newest first from bucket b for the bytes at `at`,
    // among positions after `after`: the first of the longest is the newest,
    // and positions only grow, so the first one out of the window ends it.
    // Answers the longest that is longer than `best`, or `best`.
    auto longest = [&byte_at](const bucket &b, size_t at, int64_t after, size_t limit, match_at best) {
        const uint8_t *here = byte_at(at);
        for (uint32_t j = b.count; j-- > 0;) {
            const size_t p = b.pos[j];
            if (static_cast<int64_t>(p) <= after)
                break;
            // Only a candidate that also matches up to `best` can be longer.
            const uint8_t *there = byte_at(p);
            if (!may_be_longer(there, here, best.length))
                continue;
            const size_t d = match_length(there, here, limit);
            if (d > best.length) {
                best = {d, p};
                if (d == limit)
                    break;
            }
        }
        return best;
    };

    size_t i = 0;
    uint32_t h = data_len > 3 ? zhash(three_bytes(byte_at(0))) : 0;
    // The search at i + 1 that the lazy step at i did already.
    bool known = false;
    match_at known_best{0, 0};
    while (i + 3 < data_len) {
        if (i + reach_ahead > filled && filled < data_len) {
            pass_on();
            if (!win.reach(i))
                return false;
            base = win.base;
            filled = win.end;
        }
        // The next byte's bucket is wanted by the lazy step or the next
        // search; fetching it early hides most of its cache miss.
        const uint32_t next_h = i + 4 < data_len ? zhash(three_bytes(byte_at(i + 1))) : 0;
        __builtin_prefetch(&buckets.get()[next_h]);
        bucket &b = buckets.get()[h];
        const size_t limit = std::min(data_len - i, max_match);
        match_at best{min_match - 1, 0};
        if (known) {
            best = known_best;
            known = false;
        } else {
            best = longest(b, i, static_cast<int64_t>(i) - 32768, limit, best);
        }
        if (b.count == bucket_size) {
            std::memcpy(b.pos, b.pos + bucket_size / 2, sizeof b.pos / 2);
            b.count = bucket_size / 2;
        }
        b.pos[b.count++] = static_cast<uint32_t>(i);

        // Lazy matching: a longer match from the next byte makes this one a
        // literal. That search is the next position's own (its bucket is
        // complete and its window the same), so it is kept for it.
        bool matched = best.length >= min_match;
        // So is the bucket after the match, which comes next unless the lazy
        // step turns the match down.
        const uint32_t after_h = matched && i + best.length + 3 < data_len ? zhash(three_bytes(byte_at(i + best.length))) : 0;
        __builtin_prefetch(&buckets.get()[after_h]);
        const size_t next_limit = std::min(data_len - i - 1, max_match);
        if (matched && best.length < next_limit) {
            known_best = longest(buckets.get()[next_h], i + 1, static_cast<int64_t>(i) - 32767, next_limit, best);
            known = known_best.length > best.length;
            matched = !known;
        }
        if (matched) {
            w.put(fc.length_code[best.length], fc.length_bits[best.length]);
            put_distance(w, static_cast<uint32_t>(i - best.pos));
            i += best.length;
            h = after_h;
        } else {
            const uint8_t literal = *byte_at(i);
            w.put(fc.code[literal], fc.bits[literal]);
            ++i;
            h = next_h;
        }
    }
    for (; i < data_len; ++i)
        w.put(fc.code[*byte_at(i)], fc.bits[*byte_at(i)]);
    w.put(fc.code[256], fc.bits[256]);
    w.finish();
    pass_on();
    return finish_stream(in, win, out);
}

// ---------------------------------------------------------------------------
// The compact form

// How the compact form stores pixels.
struct png_form {
    uint8_t colour_type; // 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
    uint8_t depth;       // bits a sample (an index, for a palette)
    uint32_t palette[256]; // RGBA as read from memory, the transparent ones first
    int colours;
    int transparent; // how many of the palette are not opaque
    // Grey or RGB with tRNS: every pixel not opaque is this one colour, fully
    // transparent, and no opaque pixel has its grey level or RGB.
    bool keyed;
    uint32_t key;
};

// The image's distinct colours, while there are at most 256, in a table of
// 512 slots keyed by the pixel's four bytes.
struct colour_set {
    uint32_t key[512];
    int16_t index[512];
    int count = 0;

    colour_set() { std::memset(index, 0xFF, sizeof index); }
    static uint32_t slot_of(uint32_t c) { return (c * 2654435761u) >> 23; }
    // The slot holding c, or the empty slot where it would go.
    uint32_t find(uint32_t c) const
    {
        uint32_t s = slot_of(c);
        while (index[s] >= 0 && key[s] != c)
            s = (s + 1) & 511;
        return s;
    }
    // False once a 257th colour is seen.
    bool add(uint32_t c)
    {
        const uint32_t s = find(c);
        if (index[s] >= 0)
            return true;
        if (count == 256)
            return false;
        key[s] = c;
        index[s] = static_cast<int16_t>(count++);
        return true;
    }
};

uint32_t pixel_at(const uint8_t *rgba, size_t i)
{
    uint32_t c;
    std::memcpy(&c, rgba + i * 4, 4);
    return c;
}

// The fewest bits (1, 2, 4 or 8) at which every grey level of the set is a
// whole step: at depth d a level v is stored as v / (255 / (2^d - 1)).
int grey_depth(const colour_set &set)
{
    for (int d : {1, 2, 4}) {
        const int step = 255 / ((1 << d) - 1);
        bool fits = true;
        for (int s = 0; s < 512 && fits; ++s)
            fits = set.index[s] < 0 || (set.key[s] & 0xFF) % step == 0;
        if (fits)
            return d;
    }
    return 8;
}

// The forms the image can take without a palette and, when it has at most
// 256 colours, with one at the fewest bits an index.
struct png_forms {
    png_form direct, palette;
    bool has_palette;
};

// Whether an image whose pixels not opaque are all `key` (alpha 0) keeps
// them apart by colour alone: no opaque pixel has the key's grey level or RGB.
bool key_stands_apart(const uint8_t *rgba, size_t n, uint32_t key)
{
    for (size_t i = 0; i < n; ++i) {
        const uint32_t c = pixel_at(rgba, i);
        if (c != key && (c & 0xFFFFFF) == (key & 0xFFFFFF))
            return false;
    }
    return true;
}

png_forms forms_of(int32_t width, int32_t height, const uint8_t *rgba, colour_set &set)
{
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    bool opaque = true, grey = true, few = true;
    // Whether the pixels not opaque are all one, fully transparent, colour.
    bool keyed = true;
    uint32_t key = 0;
    // Runs of one colour, common in drawn images, are looked at once.
    uint32_t last = n > 0 ? ~pixel_at(rgba, 0) : 0;
    uint64_t pair = uint64_t{last} * 0x100000001u; // the last colour twice
    for (size_t i = 0; i < n; ++i) {
        // Four pixels at a time through a run.
        uint64_t two[2];
        for (; i + 4 <= n; i += 4) {
            std::memcpy(two, rgba + i * 4, 16);
            if ((two[0] ^ pair) | (two[1] ^ pair))
                break;
        }
        if (i == n)
            break;
        const uint32_t c = pixel_at(rgba, i);
        if (c == last)
            continue;
        last = c;
        pair = uint64_t{c} * 0x100000001u;
        const uint32_t r = c & 0xFF, g = c >> 8 & 0xFF, b = c >> 16 & 0xFF, a = c >> 24;
        if (a != 255) {
            keyed = keyed && a == 0 && (opaque || c == key);
            key = c;
            opaque = false;
        }
        grey = grey && r == g && g == b;
        few = few && set.add(c);
        if (!opaque && !keyed && !grey && !few)
            break;
    }
    keyed = !opaque && keyed && key_stands_apart(rgba, n, key);
    png_forms forms{};
    png_form &d = forms.direct;
    const bool one_alpha = opaque || keyed; // no alpha channel needed
    d.colour_type = one_alpha ? (grey ? 0 : 2) : (grey ? 4 : 6);
    d.keyed = keyed;
    d.key = key;
    // A grey image without alpha has at most 256 levels and the key, all in
    // the set unless that made 257.
    d.depth = static_cast<uint8_t>(one_alpha && grey && few ? grey_depth(set) : 8);
    forms.has_palette = few;
    if (few) {
        png_form &p = forms.palette;
        p.colour_type = 3;
        p.depth = static_cast<uint8_t>(set.count <= 2 ? 1 : set.count <= 4 ? 2 : set.count <= 16 ? 4 : 8);
        for (int s = 0; s < 512; ++s)
            if (set.index[s] >= 0)
                p.palette[p.colours++] = set.key[s];
        // Transparent entries first, so that tRNS can stop at the last of them.
        std::sort(p.palette, p.palette + p.colours, [](uint32_t a, uint32_t b) {
            const bool ao = a >> 24 == 255, bo = b >> 24 == 255;
            return ao != bo ? bo : a < b;
        });
        for (int k = 0; k < p.colours; ++k) {
            set.index[set.find(p.palette[k])] = static_cast<int16_t>(k);
            p.transparent += p.palette[k] >> 24 != 255;
        }
    }
    return forms;
}

// Samples a pixel has in the form.
size_t samples(const png_form &f) { return f.colour_type == 2 ? 3 : f.colour_type == 4 ? 2 : f.colour_type == 6 ? 4 : 1; }

// Bytes a row takes in the form.
size_t row_bytes(const png_form &f, int32_t width) { return (static_cast<size_t>(width) * samples(f) * f.depth + 7) / 8; }

// A pixel's palette index, the last one remembered for runs of one colour.
struct index_of {
    const colour_set &set;
    uint32_t colour = 0;
    int index = -1;

    int operator()(uint32_t c)
    {
        if (index < 0 || c != colour)
            colour = c, index = set.index[set.find(c)];
        return index;
    }
};

// Row y of the image in the form, into out.
void pack_row(const png_form &f, const colour_set &set, int32_t width, const uint8_t *row, uint8_t *out)
{
    index_of palette_index{set};
    if (f.depth < 8) {
        std::memset(out, 0, row_bytes(f, width));
        const int scale = f.colour_type == 0 ? 255 / ((1 << f.depth) - 1) : 1;
        for (int32_t x = 0; x < width; ++x) {
            const uint32_t c = pixel_at(row, static_cast<size_t>(x));
            const int v = f.colour_type == 3 ? palette_index(c) : static_cast<int>(c & 0xFF) / scale;
            const size_t bit = static_cast<size_t>(x) * f.depth;
            out[bit / 8] = static_cast<uint8_t>(out[bit / 8] | v << (8 - f.depth - static_cast<int>(bit % 8)));
        }
        return;
    }
    // One loop a colour type: the choice made once a row, not once a pixel.
    const auto each = [width, row](auto put) {
        for (int32_t x = 0; x < width; ++x)
            put(row + static_cast<size_t>(x) * 4);
    };
    switch (f.colour_type) {
    case 0: each([&out](const uint8_t *p) { *out++ = p[0]; }); break;
    case 2: each([&out](const uint8_t *p) { out[0] = p[0], out[1] = p[1], out[2] = p[2], out += 3; }); break;
    case 3: each([&](const uint8_t *p) { *out++ = static_cast<uint8_t>(palette_index(pixel_at(p, 0))); }); break;
    case 4: each([&out](const uint8_t *p) { out[0] = p[0], out[1] = p[3], out += 2; }); break;
    default: std::memcpy(out, row, static_cast<size_t>(width) * 4); break;
    }
}


// The filtered rows as the compressor takes them.
struct row_filler {
    size_t (*fill)(void *context, size_t from, uint8_t *dst, size_t room);
    void *context;
};

// The exact form's file: the head, the image data chunk's length (for now 0)
// and type, the stream, then the chunk's CRC and the end chunk.
bool write_exact_form(int32_t width, int32_t height, const row_filler &rows, const png_sink &out)
{
    uint8_t head[head_size + 8] = {};
    put_head(head, width, height, 8, 6); // 8 bits, RGBA
    std::memcpy(head + head_size + 4, image_data_out::type, 4);
    out.put(out.context, head, sizeof head);
    image_data_out data(out, sizeof head);
    if (!zlib_compress({filtered_size(width, height), 4 * static_cast<size_t>(width) + 1, rows.fill, rows.context}, data))
        return false;
    uint8_t tail[4 + 12];
    put_be32(tail, data.crc);
    put_chunk(tail + 4, "IEND", nullptr, 0);
    out.put(out.context, tail, sizeof tail);
    uint8_t length[4];
    put_be32(length, static_cast<uint32_t>(data.length));
    out.patch(out.context, head_size, length, 4);
    return true;
}

// The rows of a band source as the filters reach them: the band that holds
// them, and the last row of the band before it, for the filters of the
// band's first row. A band that cannot be made ends the data.
struct banded_rows {
    const band_source &source;
    filtered_rows filters; // its zeros and trial rows
    c_ptr<uint8_t> band, previous;
    int32_t first = 0, count = 0;
    bool failed = false;

    // Makes the band that holds row y current.
    bool reach(int32_t y)
    {
        if (y >= first && y < first + count)
            return true;
        if (y == first + count && count > 0)
            std::memcpy(previous.get(), band.get() + static_cast<size_t>(count - 1) * filters.n, filters.n);
        first = y / source.rows * source.rows;
        count = std::min(source.rows, static_cast<int32_t>(filters.height) - first);
        failed = !source.make(source.context, first, count, band.get());
        return !failed;
    }
};

size_t fill_banded(void *context, size_t from, uint8_t *dst, size_t room)
{
    auto &b = *static_cast<banded_rows *>(context);
    const size_t n = b.filters.n;
    size_t made = 0;
    for (size_t y = from / (n + 1); !b.failed && y < b.filters.height && room - made >= n + 1; ++y, made += n + 1) {
        if (!b.reach(static_cast<int32_t>(y)))
            break;
        const uint8_t *z = b.band.get() + (y - static_cast<size_t>(b.first)) * n;
        const uint8_t *up = y == 0 ? b.filters.zeros.get() : y == static_cast<size_t>(b.first) ? b.previous.get() : z - n;
        filter_row(z, up, n, 4, b.filters.trial.get(), dst + made);
    }
    return made;
}

} // namespace

bool png_fits(int32_t width, int32_t height)
{
    return width > 0 && height > 0 && max_stream_size(filtered_size(width, height)) <= max_chunk;
}

bool png_encode(int32_t width, int32_t height, const uint8_t *rgba, const png_sink &out)
{
    filtered_rows rows;
    return prepare_rows(rows, width, height, rgba) && write_exact_form(width, height, {fill_rows, &rows}, out);
}

bool png_encode_bands(int32_t width, int32_t height, const band_source &rows, const png_sink &out)
{
    banded_rows b{rows, {}, nullptr, nullptr};
    if (rows.rows <= 0 || !prepare_rows(b.filters, width, height, nullptr))
        return false;
    b.band.reset(static_cast<uint8_t *>(std::malloc(b.filters.n * static_cast<size_t>(rows.rows))));
    b.previous.reset(static_cast<uint8_t *>(std::malloc(b.filters.n)));
    return b.band && b.previous && write_exact_form(width, height, {fill_banded, &b}, out) && !b.failed;
}

namespace {

// What a row's pixels leave unpredicted: left as they are, those equal to
// neither the pixel left of them nor the one above (when that row too went
// out as it is: only then are its bytes the same); filtered by up, those
// whose difference from the pixel above is not the left pixel's.
struct row_misses {
    int32_t repeats = 0; // pixels equal to the one left of them
    int32_t plain = 0, up = 0;

    void add(uint32_t c, uint32_t left, uint32_t above, uint32_t above_left, bool above_plain)
    {
        repeats += c == left;
        plain += c != left && (c != above || !above_plain);
        // Bytewise, c - above == left - above_left is c + above_left == left + above.
        auto add_bytes = [](uint32_t a, uint32_t b) { return ((a & 0x7F7F7F7Fu) + (b & 0x7F7F7F7Fu)) ^ ((a ^ b) & 0x80808080u); };
        up += add_bytes(c, above_left) != add_bytes(left, above);
    }
};

row_misses misses_of(const uint8_t *row, const uint8_t *above, bool above_plain, int32_t width)
{
    row_misses m;
    int32_t x = 1;
#if defined(__SSE2__)
    // Four pixels at a time: each comparison a lane mask of -1 or 0, taken
    // from a count a lane.
    const auto at = [](const uint8_t *p, int32_t i) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + static_cast<size_t>(i) * 4)); };
    const __m128i all = _mm_set1_epi32(-1), counts_above = above_plain ? all : _mm_setzero_si128();
    __m128i repeats = _mm_setzero_si128(), plain = repeats, up = repeats;
    for (; x + 4 <= width; x += 4) {
        const __m128i c = at(row, x), l = at(row, x - 1), u = at(above, x), ul = at(above, x - 1);
        const __m128i same_left = _mm_cmpeq_epi32(c, l), same_above = _mm_and_si128(_mm_cmpeq_epi32(c, u), counts_above);
        const __m128i same_step = _mm_cmpeq_epi32(_mm_sub_epi8(c, u), _mm_sub_epi8(l, ul));
        repeats = _mm_sub_epi32(repeats, same_left);
        plain = _mm_sub_epi32(plain, _mm_andnot_si128(_mm_or_si128(same_left, same_above), all));
        up = _mm_sub_epi32(up, _mm_andnot_si128(same_step, all));
    }
    const auto total = [](__m128i v) {
        int32_t lanes[4];
        _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), v);
        return lanes[0] + lanes[1] + lanes[2] + lanes[3];
    };
    m.repeats = total(repeats), m.plain = total(plain), m.up = total(up);
#endif
    for (; x < width; ++x)
        m.add(pixel_at(row, static_cast<size_t>(x)), pixel_at(row, static_cast<size_t>(x) - 1), pixel_at(above, static_cast<size_t>(x)),
              pixel_at(above, static_cast<size_t>(x) - 1), above_plain);
    return m;
}

// Whether a row is drawn rather than photographed, and best left as it is: at
// least half its pixels repeat the one left of them, and the row above
// predicts no more of it through the up filter than it does as it is. Flat
// areas and text compress best as they are, where the same glyph on the same
// ground is the same bytes wherever it is; a filter makes them depend on the
// row above, which pays only where that row foretells this one.
bool drawn_row(const uint8_t *row, const uint8_t *above, bool above_plain, int32_t width)
{
    const row_misses m = misses_of(row, above, above_plain, width);
    return width > 1 && m.repeats >= width / 2 && m.plain <= m.up;
}

// The image's rows in form f, each after its filter byte: palettes and depths
// below 8 unfiltered, drawn rows too, the others filtered by filter_row.
// Answers how many rows went unfiltered, or -1 when memory runs out.
int64_t put_rows(int32_t width, int32_t height, const uint8_t *rgba, const png_form &f, const colour_set &set,
                 uint8_t *filtered)
{
    const size_t line = row_bytes(f, width);
    const bool filters = f.colour_type != 3 && f.depth == 8;
    // This row packed and the one above, and four candidates.
    c_ptr<uint8_t> work(static_cast<uint8_t *>(std::calloc(6 * line + 1, 1)));
    if (!work)
        return -1;
    uint8_t *row = work.get(), *up = row + line, *scratch = up + line;
    // Above the first row, a row of zeros: four bytes a pixel for drawn_row.
    c_ptr<uint8_t> zeros(static_cast<uint8_t *>(std::calloc(static_cast<size_t>(width), 4)));
    if (!zeros)
        return -1;
    int64_t unfiltered = 0;
    for (int32_t y = 0; y < height; ++y) {
        const size_t stride = static_cast<size_t>(width) * 4;
        const uint8_t *pixels = rgba + static_cast<size_t>(y) * stride, *above = y > 0 ? pixels - stride : zeros.get();
        pack_row(f, set, width, pixels, row);
        uint8_t *out = filtered + static_cast<size_t>(y) * (line + 1);
        if (filters && !drawn_row(pixels, above, y > 0 && out[-1 - static_cast<ptrdiff_t>(line)] == 0, width)) {
            filter_row(row, up, line, samples(f), scratch, out);
        } else {
            out[0] = 0;
            std::memcpy(out + 1, row, line);
            ++unfiltered;
        }
        std::swap(row, up);
    }
    return unfiltered;
}

// The tRNS chunk of a keyed grey or RGB form at p: the key's samples as
// 16-bit values, grey at the form's depth; answers the bytes it took.
size_t put_key(uint8_t *p, const png_form &f)
{
    const uint8_t r = f.key & 0xFF, g = f.key >> 8 & 0xFF, b = f.key >> 16 & 0xFF;
    if (f.colour_type == 0) {
        const uint8_t level = static_cast<uint8_t>(r / (255 / ((1 << f.depth) - 1)));
        const uint8_t grey[2] = {0, level};
        return put_chunk(p, "tRNS", grey, 2);
    }
    const uint8_t rgb[6] = {0, r, 0, g, 0, b};
    return put_chunk(p, "tRNS", rgb, 6);
}

// The image as a PNG in form f.
uint8_t *png_encode_form(int32_t width, int32_t height, const uint8_t *rgba, const png_form &f, const colour_set &set,
                         size_t *size)
{
    const size_t line = row_bytes(f, width), data_len = (line + 1) * static_cast<size_t>(height);
    c_ptr<uint8_t> filtered(static_cast<uint8_t *>(std::malloc(data_len)));
    if (!filtered)
        return nullptr;
    const int64_t unfiltered = put_rows(width, height, rgba, f, set, filtered.get());
    if (unfiltered < 0)
        return nullptr;
    const bool indices = f.colour_type == 3 || (f.colour_type == 0 && f.depth < 8);
    const bool drawn = f.colour_type == 2 && unfiltered * 2 >= height; // most of its RGB rows
    const deflate_effort &effort = indices ? index_effort : drawn ? drawn_effort : photo_effort;

    const size_t tables = f.colour_type == 3 ? 12 + 3 * 256 + 12 + 256 : f.keyed ? 12 + 6 : 0;
    const size_t room = zlib_dynamic_bound(data_len);
    c_ptr<uint8_t> png(static_cast<uint8_t *>(std::malloc(head_size + tables + 8 + room + 4 + 12)));
    if (!png)
        return nullptr;
    uint8_t *p = png.get();
    put_head(p, width, height, f.depth, f.colour_type);
    size_t at = head_size;
    if (f.colour_type == 3) {
        uint8_t plte[3 * 256], trns[256];
        for (int k = 0; k < f.colours; ++k) {
            plte[3 * k] = f.palette[k] & 0xFF;
            plte[3 * k + 1] = f.palette[k] >> 8 & 0xFF;
            plte[3 * k + 2] = f.palette[k] >> 16 & 0xFF;
            trns[k] = static_cast<uint8_t>(f.palette[k] >> 24 & 0xFF);
        }
        at += put_chunk(p + at, "PLTE", plte, 3 * static_cast<size_t>(f.colours));
        if (f.transparent)
            at += put_chunk(p + at, "tRNS", trns, static_cast<size_t>(f.transparent));
    }
    if (f.keyed)
        at += put_key(p + at, f);
    const size_t zlen = zlib_compress_dynamic(filtered.get(), data_len, p + at + 8, effort, line + 1);
    if (zlen == 0)
        return nullptr;
    *size = at + close_image_data(p + at, zlen);
    return png.release();
}

// Unfiltered indices compress worse than filtered samples on smooth images,
// so an image that could take a palette is written both ways and the smaller
// kept; unless the palette form takes under a bit for every four pixels, as
// drawn cards do, which the form without a palette has not been seen to beat.
uint8_t *png_encode_smallest_form(int32_t width, int32_t height, const uint8_t *rgba, size_t *size)
{
    std::unique_ptr<colour_set> set(new (std::nothrow) colour_set);
    if (!set)
        return nullptr;
    const png_forms forms = forms_of(width, height, rgba, *set);
    c_ptr<uint8_t> palette;
    size_t palette_size = 0;
    if (forms.has_palette) {
        palette.reset(png_encode_form(width, height, rgba, forms.palette, *set, &palette_size));
        const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
        if (palette && uint64_t{palette_size} * 8 * 4 < pixels) {
            *size = palette_size;
            return palette.release();
        }
    }
    c_ptr<uint8_t> direct(png_encode_form(width, height, rgba, forms.direct, *set, size));
    if (palette && (!direct || palette_size < *size)) {
        *size = palette_size;
        return palette.release();
    }
    return direct.release();
}

// The fewest bytes the exact form can take: its chunks around a stream of
// one fixed-code block whose first byte is a literal (8 bits) and every other
// token a match of 258 bytes (13 bits, the cheapest a byte can be had).
uint64_t exact_form_floor(int32_t width, int32_t height)
{
    const uint64_t data = filtered_size(width, height);
    const uint64_t bits = 3 + 8 + 13 * ((data - 1 + max_match - 1) / max_match) + 7;
    return head_size + 12 + 2 + (bits + 7) / 8 + 4 + 12;
}

// The exact form in memory, grown as the writer puts it.
struct memory_png {
    c_ptr<uint8_t> bytes;
    size_t used = 0, room = 0;
    bool failed = false;
};

png_sink into_memory(memory_png &m)
{
    return {[](void *c, const void *p, size_t n) {
                auto &to = *static_cast<memory_png *>(c);
                if (to.failed || n == 0)
                    return;
                if (to.room - to.used < n) {
                    const size_t room = std::max(to.used + n, to.room * 2);
                    auto *grown = static_cast<uint8_t *>(std::realloc(to.bytes.get(), room));
                    if (!grown) {
                        to.failed = true;
                        return;
                    }
                    (void)to.bytes.release();
                    to.bytes.reset(grown);
                    to.room = room;
                }
                std::memcpy(to.bytes.get() + to.used, p, n);
                to.used += n;
            },
            [](void *c, size_t at, const void *p, size_t n) {
                auto &to = *static_cast<memory_png *>(c);
                if (!to.failed && at + n <= to.used)
                    std::memcpy(to.bytes.get() + at, p, n);
            },
            [](void *c, size_t at) {
                auto &to = *static_cast<memory_png *>(c);
                to.used = std::min(to.used, at);
            },
            &m};
}

// Canvases of up to this many bytes of filtered rows are written in the
// exact form as well whenever the compact one is not sure to be smaller: on
// them the two forms' overheads are of a size with the data, where the exact
// form can come out ahead. On larger ones the compact form's codes made for
// the data and its fewer bytes a pixel have not been seen to lose.
constexpr uint64_t checked_against_exact = uint64_t{1} << 20;

} // namespace

uint8_t *png_encode_compact(int32_t width, int32_t height, const uint8_t *rgba, size_t *size)
{
    c_ptr<uint8_t> compact(png_encode_smallest_form(width, height, rgba, size));
    if (!compact || *size <= exact_form_floor(width, height) || filtered_size(width, height) > checked_against_exact)
        return compact.release();
    memory_png exact;
    if (!png_encode(width, height, rgba, into_memory(exact)) || exact.failed)
        return nullptr;
    if (exact.used < *size) {
        *size = exact.used;
        return exact.bytes.release();
    }
    return compact.release();
}
