// Deflate for the PNG writers: the bit writer and checksum both streams use,
// and the compact form's stream, with Huffman codes made for the data (the
// exact form's fixed-code stream, which matches the reference byte for byte,
// is the PNG writer's own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The shortest and longest match a deflate stream can say.
constexpr size_t min_match = 3;
constexpr size_t max_match = 258;

// The length of the common prefix of a and b, at most `limit`.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "match_length reads words little-endian");
inline size_t match_length(const uint8_t *a, const uint8_t *b, size_t limit)
{
    size_t n = 0;
    while (n + 8 <= limit) {
        uint64_t x, y;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        if (x != y)
            return n + static_cast<size_t>(__builtin_ctzll(x ^ y) >> 3); // little-endian: the first byte is the lowest
        n += 8;
    }
    while (n < limit && a[n] == b[n])
        ++n;
    return n;
}

// Bits go out least significant first; the output has 8 bytes of room past
// the stream's end.
struct deflate_bits {
    uint8_t *out;
    uint64_t bits = 0;
    int count = 0;

    void put(uint32_t code, int n)
    {
        bits |= static_cast<uint64_t>(code) << count;
        count += n;
        // Whole bytes go out without a branch: eight are stored, and the
        // pointer moves past those that are complete.
        std::memcpy(out, &bits, 8);
        out += count >> 3;
        bits >>= count & ~7;
        count &= 7;
    }
    void finish()
    {
        for (; count > 0; count -= 8, bits >>= 8)
            *out++ = static_cast<uint8_t>(bits);
        count = 0;
    }
};

inline uint32_t reverse_bits(uint32_t code, int n)
{
    uint32_t r = 0;
    for (int k = 0; k < n; ++k, code >>= 1)
        r = r << 1 | (code & 1);
    return r;
}

// Adler-32, as a zlib stream ends, of what `adler` was taken over and then n
// bytes more; it is 1 over no bytes.
uint32_t adler32(uint32_t adler, const uint8_t *p, size_t n);

// The most bytes zlib_compress_dynamic writes for data_len bytes of data,
// 8 bytes of the bit writer's room past the stream's end included.
size_t zlib_dynamic_bound(size_t data_len);

// How hard the compact deflate looks for matches, by the kind of data.
struct deflate_effort {
    size_t shortest;   // the shortest match taken, 3 or 4 bytes: the hash is of as many
    int chain;         // earlier positions tried a search
    size_t lazy_below; // only a shorter match gets a lazy look
    size_t good;       // after a match this long the lazy look tries a quarter of the chain
    bool row_above;    // each search looks a row up as well
};

// Filtered photographs: a 3-byte match there is mostly noise that costs more
// than its literals, and short chains of 4-byte candidates find nearly all
// that deep chains of 3-byte ones do; a longer match found deep in the chain
// by the lazy look is seldom worth its literal.
constexpr deflate_effort photo_effort{4, 7, 32, 5, false};
// Unfiltered RGB rows of drawn images: a pixel repeating a near one is a
// 3-byte match that pays, and what is under a stroke or an edge is mostly
// what was above it.
constexpr deflate_effort drawn_effort{3, 7, 32, 5, true};
// Palettes and grey levels: a byte a pixel or less, a quarter of the RGBA
// data or less, so chains four times as long and a lazy look at every match;
// drawn, like most images that take a palette.
constexpr deflate_effort index_effort{4, 32, max_match + 1, 32, true};

// A zlib stream (RFC 1950) of the data into out, which has room for
// zlib_dynamic_bound(data_len) bytes: matches found along hash chains (and
// `row` bytes back, where the effort says) with one step of lazy evaluation,
// as hard as `effort` says, each block of tokens coded with Huffman codes made
// for it, the standard's fixed codes or stored, whichever is shortest.
// Answers the stream's length, checksum included, or 0 when memory runs out.
size_t zlib_compress_dynamic(const uint8_t *data, size_t data_len, uint8_t *out, const deflate_effort &effort,
                             size_t row);
