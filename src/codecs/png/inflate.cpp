// Inflate for the PNG decoder (see inflate.h).
//
// Codes of up to 11 bits (10 for distances) come from one look-up each, the
// longer ones bit by bit from the code counts; eight bytes go into the bit
// buffer at a time, and copies of 8 or more bytes back go 8 bytes at a time.
// A length or distance leaves the buffer in one shift, its extra bits with
// it; their value is read from the bits as they were, so it is not on the
// chain from one code to the next.
// The stream's bytes are the same whatever the method; what makes this
// stb's inflate is what it accepts, which the checks below keep to the
// streams that both read alike.
#include "inflate.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codecs/writers.h"

namespace {

constexpr int lit_bits = 11, dist_bits = 10;

// A look-up entry: bits 0-5 the bits it takes with its extra bits (0: a
// code longer than the look-up), then what the symbol is: a literal (its
// byte in bits 8-15), or a symbol with no value (the end of the block, or
// with bit 8 set one the standard does not define), or a length or distance
// with its base in bits 8-23, its code's length in 24-27 and the count of
// its extra bits in 28-31.
constexpr uint32_t literal = 1u << 6, no_value = 1u << 7, undefined = no_value | 1u << 8;

struct table {
    uint32_t lut[1 << lit_bits];
    uint16_t count[16];   // codes of each length
    uint16_t symbol[320]; // symbols in code order
};

constexpr uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t dist_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// What a symbol means, as a look-up entry without its lengths.
uint32_t meaning(int symbol, bool distances)
{
    if (distances)
        return symbol < 30 ? uint32_t{dist_base[symbol]} << 8 | uint32_t{dist_extra[symbol]} << 28 : undefined;
    if (symbol < 256)
        return literal | static_cast<uint32_t>(symbol) << 8;
    if (symbol == 256)
        return no_value;
    // 286 and 287 have codes in the fixed table but no meaning.
    return symbol < 286 ? uint32_t{length_base[symbol - 257]} << 8 | uint32_t{length_extra[symbol - 257]} << 28
                        : undefined;
}

// The entry of a symbol whose code is len bits long.
uint32_t entry_of(int symbol, int len, bool distances)
{
    const uint32_t m = meaning(symbol, distances), extra = m >> 28;
    return m | static_cast<uint32_t>(len) << 24 | (static_cast<uint32_t>(len) + extra);
}

// The value of an entry's extra bits, from the buffer as it was before the
// entry's bits left it.
uint32_t extra_value(uint64_t before, uint32_t e)
{
    return static_cast<uint32_t>(before >> (e >> 24 & 15)) & ((1u << (e >> 28)) - 1);
}

// Builds the canonical code of the lengths; false for lengths that promise
// more codes than there are (stb refuses them too). Incomplete codes are
// taken, as stb takes them: only their missing codes are errors.
bool build(table &t, const uint8_t *lengths, int n, int lut, bool distances)
{
    std::memset(t.count, 0, sizeof t.count);
    for (int i = 0; i < n; ++i)
        ++t.count[lengths[i]];
    t.count[0] = 0;
    int left = 1;
    for (int len = 1; len < 16; ++len) {
        left = (left << 1) - t.count[len];
        if (left < 0)
            return false;
    }
    uint16_t offset[16];
    offset[1] = 0;
    for (int len = 1; len < 15; ++len)
        offset[len + 1] = static_cast<uint16_t>(offset[len] + t.count[len]);
    uint32_t next_code[16];
    uint32_t code = 0;
    for (int len = 1; len < 16; ++len) {
        code = (code + (len > 1 ? t.count[len - 1] : 0)) << (len > 1 ? 1 : 0);
        next_code[len] = code;
    }
    std::memset(t.lut, 0, sizeof(uint32_t) << lut);
    for (int s = 0; s < n; ++s) {
        const int len = lengths[s];
        if (!len)
            continue;
        t.symbol[offset[len]++] = static_cast<uint16_t>(s);
        const uint32_t c = next_code[len]++;
        if (len > lut)
            continue;
        uint32_t reversed = 0;
        for (int k = 0; k < len; ++k)
            reversed |= (c >> k & 1) << (len - 1 - k);
        const uint32_t entry = entry_of(s, len, distances);
        for (uint32_t j = reversed; j < (1u << lut); j += 1u << len)
            t.lut[j] = entry;
    }
    return true;
}

// Eight bytes into the bit buffer at once, where eight remain: the partial
// last byte's bits go in too, and come again with the next load.
inline bool refill_word(uint64_t &buf, int &count, const uint8_t *&p, const uint8_t *end)
{
    if (end - p < 8)
        return false;
    uint64_t w;
    std::memcpy(&w, p, 8);
    buf |= w << count;
    p += (63 - count) >> 3;
    count |= 56;
    return true;
}

struct bit_reader {
    const uint8_t *start, *p, *end;
    uint64_t buf = 0;
    int count = 0;    // bits in buf; below them only bits of the next byte or zeros
    int64_t past = 0; // zero bits fed past the end

    // At least 56 bits.
    void refill()
    {
        if (refill_word(buf, count, p, end))
            return;
        while (count <= 55) {
            uint64_t c = 0;
            if (p < end)
                c = *p++;
            else
                past += 8;
            buf |= c << count;
            count += 8;
        }
    }
    void drop(int n)
    {
        buf >>= n;
        count -= n;
    }
    uint32_t take(int n)
    {
        const auto v = static_cast<uint32_t>(buf & ((uint64_t{1} << n) - 1));
        drop(n);
        return v;
    }
    // Whether a bit made up past the end has been taken.
    bool overran() const { return count < past; }
    // Bits of the data consumed, or -1 once any were made up.
    int64_t consumed() const { return overran() ? -1 : 8 * (p - start) - (count - past); }
};

// The entry of a code longer than the look-up, made like the look-up's; 0
// for bits that are no code. The buffer holds at least 15 bits.
[[gnu::noinline]] uint32_t decode_long(uint64_t buf, const table &t, bool distances)
{
    int code = 0, first = 0, index = 0;
    for (int len = 1; len < 16; ++len) {
        code |= static_cast<int>(buf >> (len - 1) & 1);
        const int n = t.count[len];
        if (code - first < n)
            return entry_of(t.symbol[index + code - first], len, distances);
        index += n;
        first = (first + n) << 1;
        code <<= 1;
    }
    return 0;
}

// A symbol's entry, the look-up's or decode_long's.
uint32_t decode(uint64_t buf, const table &t, int lut, bool distances)
{
    const uint32_t e = t.lut[buf & ((1u << lut) - 1)];
    return e ? e : decode_long(buf, t, distances);
}

// Copies a match whose distance and length (at least 3) are in bounds; the
// output has 8 bytes of room after its end for the 8-byte steps.
void copy(uint8_t *out, uint32_t length, uint32_t distance)
{
    const uint8_t *from = out - distance;
    if (distance >= 8) {
        uint32_t i = 0;
        do {
            std::memcpy(out + i, from + i, 8);
            i += 8;
        } while (i < length);
    } else if (distance == 1) {
        std::memset(out, *from, length);
    } else {
        for (uint32_t i = 0; i < length; ++i)
            out[i] = from[i];
    }
}

// A stored block: its bytes copied whole, the reader moved past them.
bool stored_block(bit_reader &b, uint8_t *&out, uint8_t *end)
{
    const int64_t at = b.consumed();
    if (at < 0)
        return false;
    const uint8_t *p = b.start + (at + 7) / 8;
    if (b.end - p < 4)
        return false;
    const size_t len = p[0] | p[1] << 8, nlen = p[2] | p[3] << 8;
    p += 4;
    if (nlen != (len ^ 0xFFFF) || static_cast<size_t>(b.end - p) < len || static_cast<size_t>(end - out) < len)
        return false;
    std::memcpy(out, p, len);
    out += len;
    b = bit_reader{b.start, p + len, b.end};
    return true;
}

// The literal/length and distance code lengths of a dynamic block, `total`
// of them, read with the code-length code `cl`, whose symbols (0-18) come
// out of its look-up as literals.
bool read_code_lengths(bit_reader &b, const table &cl, uint8_t *all, int total)
{
    for (int n = 0; n < total;) {
        b.refill();
        const uint32_t e = decode(b.buf, cl, lit_bits, false);
        if (!e)
            return false;
        b.drop(static_cast<int>(e & 63));
        const int c = static_cast<int>(e >> 8 & 255);
        if (c < 16) {
            all[n++] = static_cast<uint8_t>(c);
            continue;
        }
        int repeat;
        uint8_t fill = 0;
        if (c == 16) {
            if (n == 0)
                return false;
            repeat = static_cast<int>(b.take(2)) + 3;
            fill = all[n - 1];
        } else if (c == 17) {
            repeat = static_cast<int>(b.take(3)) + 3;
        } else {
            repeat = static_cast<int>(b.take(7)) + 11;
        }
        if (total - n < repeat)
            return false;
        std::memset(all + n, fill, static_cast<size_t>(repeat));
        n += repeat;
    }
    return true;
}

// A dynamic block's tables; the code-length code is built in `lit` first.
bool dynamic_tables(bit_reader &b, table &lit, table &dist)
{
    static constexpr uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    b.refill();
    const int hlit = static_cast<int>(b.take(5)) + 257, hdist = static_cast<int>(b.take(5)) + 1;
    const int hclen = static_cast<int>(b.take(4)) + 4;
    uint8_t lengths[19] = {};
    for (int i = 0; i < hclen; ++i) {
        if (i == 14)
            b.refill();
        lengths[order[i]] = static_cast<uint8_t>(b.take(3));
    }
    uint8_t all[288 + 32] = {};
    return build(lit, lengths, 19, lit_bits, false) && read_code_lengths(b, lit, all, hlit + hdist) &&
           build(lit, all, hlit, lit_bits, false) && build(dist, all + hlit, hdist, dist_bits, true);
}

bool fixed_tables(table &lit, table &dist)
{
    uint8_t lengths[288];
    std::memset(lengths, 8, 144);
    std::memset(lengths + 144, 9, 112);
    std::memset(lengths + 256, 7, 24);
    std::memset(lengths + 280, 8, 8);
    uint8_t distances[32];
    std::memset(distances, 5, 32);
    return build(lit, lengths, 288, lit_bits, false) && build(dist, distances, 32, dist_bits, true);
}

// How a run of a block's symbols ended: with a failure, at the block's
// end, or paused once the output reached the point asked.
enum run_end { RUN_FAILED, RUN_BLOCK_END, RUN_PAUSED };

struct inflater {
    bit_reader b;
    uint8_t *begin, *out, *end;
    // Where a run of symbols stops for the output to be taken: a run goes at
    // most 260 bytes past it (a literal and a match, or two literals).
    uint8_t *pause;
    table lit, dist;

    // The block's symbols. The reader's state and the output position live
    // in locals here: the output's byte stores could alias them in memory.
    run_end codes()
    {
        uint64_t buf = b.buf;
        int count = b.count;
        const uint8_t *p = b.p;
        uint8_t *o = out;
        // False once a bit made up past the input's end has been decoded:
        // no regular stream gets there, and one that decodes such zeros as
        // symbols would otherwise run on to the end of the output.
        const auto refill = [&] {
            if (refill_word(buf, count, p, b.end))
                return true;
            b.buf = buf;
            b.count = count;
            b.p = p;
            b.refill();
            buf = b.buf;
            count = b.count;
            p = b.p;
            return !b.overran();
        };
        const auto drop = [&](int n) {
            buf >>= n;
            count -= n;
        };
        const auto peek = [this](uint64_t bits) { return lit.lut[bits & ((1u << lit_bits) - 1)]; };
        const auto finish = [&](run_end how) {
            b.buf = buf;
            b.count = count;
            b.p = p;
            out = o;
            return how;
        };
        // Each turn starts with at least 56 bits in hand and e the look-up's
        // entry for them, taken before the refill where the bits it reads
        // were in hand already: the next code's look-up need not wait for it.
        if (!refill())
            return finish(RUN_FAILED);
        uint32_t e = peek(buf);
        while (true) {
            if (o >= pause)
                return finish(RUN_PAUSED);
            // Up to two literals a refill (15 bits each at most), then
            // whatever comes; after a literal, a refill for its length and
            // distance (at most 15 + 5 + 15 + 13 bits).
            uint64_t before = 0; // the buffer before e's bits left it
            int n = 0;
            for (; n < 2; ++n) {
                before = buf;
                if (!e && !(e = decode_long(buf, lit, false)))
                    return finish(RUN_FAILED);
                drop(static_cast<int>(e & 63));
                if (!(e & literal))
                    break;
                if (o == end)
                    return finish(RUN_FAILED);
                *o++ = static_cast<uint8_t>(e >> 8);
                e = peek(buf);
            }
            if (n == 2) {
                if (!refill())
                    return finish(RUN_FAILED);
                continue;
            }
            if (e & no_value)
                return finish((e & undefined) != undefined ? RUN_BLOCK_END : RUN_FAILED);
            const uint32_t length = (e >> 8 & 0xFFFF) + extra_value(before, e);
            if (n && !refill())
                return finish(RUN_FAILED);
            before = buf;
            const uint32_t d = decode(buf, dist, dist_bits, true);
            if (!d || (d & no_value))
                return finish(RUN_FAILED);
            drop(static_cast<int>(d & 63));
            const uint32_t distance = (d >> 8 & 0xFFFF) + extra_value(before, d);
            if (distance > static_cast<size_t>(o - begin) || length > static_cast<size_t>(end - o))
                return finish(RUN_FAILED);
            const bool peeked = count >= lit_bits;
            e = peek(buf);
            if (!refill())
                return finish(RUN_FAILED);
            if (!peeked)
                e = peek(buf);
            copy(o, length, distance);
            o += length;
        }
    }
};

} // namespace

bool inflate_regular(const uint8_t *in, size_t in_size, uint8_t *out, size_t out_size)
{
    if (in_size < 2)
        return false;
    const unsigned cmf = in[0], flg = in[1];
    if ((cmf * 256 + flg) % 31 != 0 || (flg & 32) || (cmf & 15) != 8)
        return false;
    // The output's room past its end holds the pause, never reached.
    inflater z{bit_reader{in, in + 2, in + in_size}, out, out, out + out_size, out + out_size + 1, {}, {}};
    bool final = false;
    while (!final) {
        z.b.refill();
        final = z.b.take(1);
        const uint32_t type = z.b.take(2);
        const bool ok = type == 0   ? stored_block(z.b, z.out, z.end)
                        : type == 1 ? fixed_tables(z.lit, z.dist) && z.codes() == RUN_BLOCK_END
                        : type == 2 ? dynamic_tables(z.b, z.lit, z.dist) && z.codes() == RUN_BLOCK_END
                                    : false;
        if (!ok)
            return false;
    }
    // stb stops with an error when it decodes a symbol with its input spent
    // and fewer than 16 bits in hand: a stream with its 4-byte checksum
    // after it never comes near.
    const int64_t at = z.b.consumed();
    return z.out == z.end && at >= 0 && static_cast<int64_t>(in_size) - (at + 7) / 8 >= 4;
}

namespace {

// Output a run of symbols makes before it pauses, and input it may take for
// that: 16 bits a byte at most (a match's 48 bits for its 3 bytes or more,
// 15 for a literal), with room for a block's header and the end of a run.
constexpr size_t run_bytes = 64 * 1024;
constexpr size_t input_margin = 2 * (run_bytes + 512) + 4096;
constexpr size_t input_capacity = 4 * run_bytes + input_margin;
constexpr size_t history = 32768; // the farthest a match reaches back

} // namespace

// The stream's state between the parts asked of it. The output lives in a
// window that keeps the 32 KiB a match can reach back and the bytes not yet
// taken; bytes leave its front as it fills. The input is bought in from the
// source in large pieces, with enough of it in hand before each run of
// symbols that the bit reader never reaches the end of what is in hand
// before the end of the stream's data: it then sees what inflate_regular
// sees, and stops where it would.
struct inflate_stream {
    inflate_source source{};
    size_t out_size = 0;
    uint64_t dropped = 0; // output bytes gone from the window's front
    size_t taken = 0;     // the window's bytes handed on
    size_t window_size = 0;
    c_ptr<uint8_t> window, input;
    uint64_t input_base = 0; // the stream offset of input[0]
    uint64_t input_total = 0;
    bool input_done = false; // the source has given all it has
    inflater z{};
    enum { BETWEEN, CODES, STORED, DONE } state = BETWEEN;
    size_t stored_left = 0;
    bool final = false;

    bool start(size_t keep);
    bool top_up();
    bool stored_start();
    bool stored_step();
    bool step();
    bool make_room();
    uint64_t consumed_bits() const { return 8 * input_base + static_cast<uint64_t>(z.b.consumed()); }
};

void inflate_stream_deleter::operator()(inflate_stream *s) const noexcept { delete s; }

// Keeps the unread input and drops the bits made up past what was in hand
// (none of which were taken: the margin sees to it), then reads on.
bool inflate_stream::top_up()
{
    bit_reader &b = z.b;
    if (input_done || static_cast<size_t>(b.end - b.p) >= input_margin)
        return true;
    if (b.overran())
        return false;
    // The 8 bytes before the position stay: the bits in hand are theirs.
    const size_t at = static_cast<size_t>(b.p - input.get()), behind = std::min<size_t>(8, at);
    const size_t shift = at - behind, have_before = static_cast<size_t>(b.end - input.get()) - shift;
    std::memmove(input.get(), input.get() + shift, have_before);
    input_base += shift;
    if (b.past) {
        b.count -= static_cast<int>(b.past);
        b.buf &= b.count > 0 ? ~uint64_t{0} >> (64 - b.count) : 0;
        b.past = 0;
    }
    size_t have = have_before;
    while (have < input_capacity && !input_done) {
        const ptrdiff_t got = source.more(source.context, input.get() + have, input_capacity - have);
        if (got < 0)
            return false;
        input_done = got == 0;
        have += static_cast<size_t>(got);
        input_total += static_cast<uint64_t>(got);
    }
    b.start = input.get();
    b.p = input.get() + behind;
    b.end = input.get() + have;
    return true;
}

bool inflate_stream::start(size_t keep)
{
    window_size = history + keep + run_bytes + 512;
    window.reset(static_cast<uint8_t *>(std::malloc(window_size + 8)));
    input.reset(static_cast<uint8_t *>(std::malloc(input_capacity)));
    if (!window || !input)
        return false;
    z.b = bit_reader{input.get(), input.get(), input.get()};
    z.begin = z.out = window.get();
    z.end = window.get() + std::min(window_size, out_size);
    if (!top_up() || z.b.end - z.b.p < 2)
        return false;
    const unsigned cmf = z.b.p[0], flg = z.b.p[1];
    if ((cmf * 256 + flg) % 31 != 0 || (flg & 32) || (cmf & 15) != 8)
        return false;
    z.b = bit_reader{input.get(), input.get() + 2, z.b.end};
    return true;
}

// A stored block's head, as stored_block reads it.
bool inflate_stream::stored_start()
{
    if (z.b.overran())
        return false;
    const uint64_t at = (consumed_bits() + 7) / 8;
    const uint8_t *p = input.get() + (at - input_base);
    if (z.b.end - p < 4)
        return false;
    const size_t len = p[0] | p[1] << 8, nlen = p[2] | p[3] << 8;
    if (nlen != (len ^ 0xFFFF) || out_size - dropped - static_cast<size_t>(z.out - window.get()) < len)
        return false;
    z.b = bit_reader{z.b.start, p + 4, z.b.end};
    stored_left = len;
    state = len ? STORED : BETWEEN;
    return true;
}

bool inflate_stream::stored_step()
{
    bit_reader &b = z.b;
    const size_t n = std::min({stored_left, static_cast<size_t>(b.end - b.p), static_cast<size_t>(z.pause - z.out)});
    if (n == 0)
        return false; // the stream's data ends in the block
    std::memcpy(z.out, b.p, n);
    z.out += n;
    stored_left -= n;
    b = bit_reader{b.start, b.p + n, b.end};
    if (!stored_left)
        state = BETWEEN;
    return true;
}

// One step: a block's head, a run of its symbols, or a piece of a stored
// block, with the input topped up first.
bool inflate_stream::step()
{
    if (!top_up())
        return false;
    // A run goes up to run_bytes past the output's position, less where the
    // end of the output is nearer: then to that end, with no pause before it.
    const size_t to_end = static_cast<size_t>(z.end - z.out);
    z.pause = to_end <= run_bytes ? z.end + 1 : z.out + run_bytes;
    switch (state) {
    case BETWEEN: {
        if (final) {
            state = DONE;
            return true;
        }
        z.b.refill();
        final = z.b.take(1);
        const uint32_t type = z.b.take(2);
        if (type == 0)
            return stored_start();
        state = CODES;
        return type == 1 ? fixed_tables(z.lit, z.dist) : type == 2 && dynamic_tables(z.b, z.lit, z.dist);
    }
    case CODES: {
        const run_end how = z.codes();
        if (how == RUN_BLOCK_END)
            state = BETWEEN;
        return how != RUN_FAILED;
    }
    case STORED:
        return stored_step();
    case DONE:
        return false;
    }
    return false;
}

// Room for a run: the window's bytes before both the reach of a match and
// the first not handed on go.
bool inflate_stream::make_room()
{
    const size_t used = static_cast<size_t>(z.out - window.get());
    if (window_size - used >= run_bytes + 300)
        return true;
    const size_t drop = std::min(taken, used > history ? used - history : 0);
    std::memmove(window.get(), window.get() + drop, used - drop);
    z.out -= drop;
    taken -= drop;
    dropped += drop;
    z.end = window.get() + std::min<uint64_t>(window_size, out_size - dropped);
    return window_size - (used - drop) >= run_bytes + 300;
}

inflate_stream_ptr inflate_stream_open(size_t out_size, size_t keep, const inflate_source &source)
{
    inflate_stream_ptr s(new (std::nothrow) inflate_stream);
    if (!s)
        return nullptr;
    s->source = source;
    s->out_size = out_size;
    if (!s->start(keep))
        return nullptr;
    return s;
}

const uint8_t *inflate_stream_next(inflate_stream &s, size_t n)
{
    while (static_cast<size_t>(s.z.out - s.window.get()) - s.taken < n)
        if (!s.make_room() || !s.step())
            return nullptr;
    const uint8_t *at = s.window.get() + s.taken;
    s.taken += n;
    return at;
}

bool inflate_stream_finish(inflate_stream &s)
{
    if (s.dropped + s.taken != s.out_size)
        return false;
    while (s.state != inflate_stream::DONE)
        if (!s.step())
            return false;
    // The stream's data to its end, for its length.
    uint8_t scrap[4096];
    for (ptrdiff_t got = 1; !s.input_done && got > 0;) {
        got = s.source.more(s.source.context, scrap, sizeof scrap);
        if (got < 0)
            return false;
        s.input_done = got == 0;
        s.input_total += static_cast<uint64_t>(got);
    }
    if (s.z.b.overran())
        return false;
    const uint64_t used = (s.consumed_bits() + 7) / 8;
    return used <= s.input_total && s.input_total - used >= 4;
}
