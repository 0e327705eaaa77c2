// Deflate with codes made for the data, for the compact PNG. Matches are
// found along hash chains (a match of 258 bytes ends a search) and, where the
// effort says, a row up, as hard as the caller's effort says, with one step of lazy evaluation: a match is given up
// for a literal when the next byte starts a longer one. A run (a match a
// pixel or less back) goes into the chains by its last 16 positions only:
// the run itself is found again from one pixel back, and what follows it from
// those. Every 16384 tokens make a block, coded with Huffman codes built for
// it (lengths limited as the format requires), with the standard's fixed
// codes, or stored, whichever takes fewest bits.
#include "deflate.h"
#include "codecs/writers.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr size_t window = 32768;
constexpr int hash_bits = 16;
constexpr size_t hashed_bytes = 4; // read to hash a position, whatever part of them counts
constexpr size_t block_tokens = 16384;
constexpr size_t run_tail = 16; // positions of a run that go into the chains

// A literal (distance 0) or a match of `length` bytes `distance` back.
struct token {
    uint16_t length;
    uint16_t distance;
};

// ---------------------------------------------------------------------------
// Matches

// Hash chains: the newest position of each hash, and for each position of
// the window the one before it with the same hash. The hash is of the first
// `shortest` bytes at a position (the mask keeps those of the four read).
// `row` is how far back the same place a row up is, where it is looked at too
// (0: nowhere).
struct chains {
    int32_t head[1 << hash_bits];
    int32_t previous[window];
    uint32_t mask;
    size_t shortest, row;
};

uint32_t hash_at(const chains &c, const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ((v & c.mask) * 2654435761u) >> (32 - hash_bits);
}

uint32_t load32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

struct match {
    size_t length = 0;
    size_t distance = 0;
};

// The longest match for the bytes at `at` among the positions on its chain,
// the nearest winning a tie.
match longest_match(const chains &c, const uint8_t *data, size_t data_len, size_t at, int tries_left)
{
    match best;
    if (at + hashed_bytes > data_len)
        return best;
    const size_t limit = std::min(max_match, data_len - at);
    int32_t candidate = c.head[hash_at(c, data + at)];
    for (int tries = 0; candidate >= 0 && tries < tries_left; ++tries) {
        const auto p = static_cast<size_t>(candidate);
        if (at - p > window)
            break;
        // Only a candidate that also matches one byte past `best` (and the
        // three before it, once there are three) can be longer.
        const bool may_be_longer = best.length < min_match
                                       ? data[p + best.length] == data[at + best.length]
                                       : load32(data + p + best.length - 3) == load32(data + at + best.length - 3);
        if (may_be_longer) {
            const size_t n = match_length(data + p, data + at, limit);
            if (n > best.length) {
                best = {n, at - p};
                if (n == limit)
                    break;
            }
        }
        candidate = c.previous[p % window];
    }
    // The same place a row up, which the chain may have passed by: in drawn
    // images what is under a stroke or an edge is mostly what was above it.
    if (c.row > 0 && c.row <= at && c.row <= window && best.length < limit) {
        const size_t n = match_length(data + at - c.row, data + at, limit);
        if (n > best.length)
            best = {n, c.row};
    }
    if (best.length < c.shortest)
        best = {};
    return best;
}

void insert(chains &c, const uint8_t *data, size_t data_len, size_t at)
{
    if (at + hashed_bytes > data_len)
        return;
    int32_t &h = c.head[hash_at(c, data + at)];
    c.previous[at % window] = h;
    h = static_cast<int32_t>(at);
}

// ---------------------------------------------------------------------------
// Codes

constexpr int literal_symbols = 286, distance_symbols = 30, length_symbols = 19;

// Each length's symbol (257..285) and extra bits; each distance's likewise.
struct symbol_tables {
    uint16_t length_symbol[max_match + 1];
    uint8_t length_extra[max_match + 1];
    uint16_t length_base[29];
    uint8_t distance_extra[distance_symbols];
    uint16_t distance_base[distance_symbols];

    symbol_tables()
    {
        static const uint16_t lbase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        static const uint8_t lextra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        static const uint16_t dbase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                           193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
        static const uint8_t dextra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
        std::memcpy(length_base, lbase, sizeof lbase);
        std::memcpy(distance_base, dbase, sizeof dbase);
        std::memcpy(distance_extra, dextra, sizeof dextra);
        for (int s = 0; s < distance_symbols; ++s)
            for (uint32_t d = dbase[s]; d < (s + 1 < distance_symbols ? dbase[s + 1] : 32769u); ++d) {
                if (d <= 256)
                    near_symbol[d - 1] = static_cast<uint8_t>(s);
                far_symbol[(d - 1) >> 7] = static_cast<uint8_t>(s);
            }
        for (int s = 0; s < 29; ++s)
            for (size_t n = lbase[s]; n <= max_match && (s == 28 || n < lbase[s + 1]); ++n) {
                length_symbol[n] = static_cast<uint16_t>(257 + s);
                length_extra[n] = lextra[s];
            }
    }

    // Distances 1..256 by themselves, longer ones by their 128s (every
    // symbol past 256 spans a multiple of 128).
    uint8_t near_symbol[256], far_symbol[256];

    int distance_symbol(size_t d) const { return d <= 256 ? near_symbol[d - 1] : far_symbol[(d - 1) >> 7]; }
};

const symbol_tables &symbols()
{
    static const symbol_tables t;
    return t;
}

// Huffman code lengths for the n frequencies (at most literal_symbols), none
// longer than `limit`: the tree built from the two least frequent nodes up
// (the lower symbol first among equals); while it is too deep, every
// frequency is halved (kept above zero) and it is built again. At least two
// symbols get a code, as every decoder accepts. Its room is its own, on the
// stack: nothing here can fail.
void build_lengths(const uint32_t *frequency, int n, int limit, uint8_t *length)
{
    std::memset(length, 0, static_cast<size_t>(n));
    uint32_t f[literal_symbols];
    std::memcpy(f, frequency, sizeof *f * static_cast<size_t>(n));
    int used = 0;
    for (int s = 0; s < n; ++s)
        used += f[s] != 0;
    if (used < 2) {
        for (int s = 0; s < n && used < 2; ++s)
            if (f[s] == 0)
                f[s] = 1, ++used;
    }
    struct node {
        uint64_t weight;
        int id;
    };
    // Leaves have the symbols' ids, joined nodes those from n on.
    node leaves[literal_symbols], joined[literal_symbols];
    int parent[2 * literal_symbols], depth[2 * literal_symbols];
    for (;;) {
        size_t leaf_count = 0;
        for (int s = 0; s < n; ++s)
            if (f[s])
                leaves[leaf_count++] = {f[s], s};
        std::sort(leaves, leaves + leaf_count,
                  [](const node &a, const node &b) { return a.weight != b.weight ? a.weight < b.weight : a.id < b.id; });
        // Two queues: leaves by weight, and the joined nodes, which come out
        // in order of weight as they are made.
        size_t joined_count = 0, li = 0, ji = 0;
        int next_id = n;
        auto take = [&]() {
            if (ji < joined_count && (li == leaf_count || joined[ji].weight < leaves[li].weight))
                return joined[ji++];
            return leaves[li++];
        };
        while ((leaf_count - li) + (joined_count - ji) > 1) {
            const node a = take(), b = take();
            parent[a.id] = next_id;
            parent[b.id] = next_id;
            joined[joined_count++] = {a.weight + b.weight, next_id++};
        }
        const int root = next_id - 1;
        // Depths from the root down: a joined node's id is above its children's.
        depth[root] = 0;
        for (int id = root - 1; id >= n; --id)
            depth[id] = depth[parent[id]] + 1;
        int deepest = 0;
        for (size_t k = 0; k < leaf_count; ++k) {
            const int d = depth[parent[leaves[k].id]] + 1;
            length[leaves[k].id] = static_cast<uint8_t>(d);
            deepest = std::max(deepest, d);
        }
        if (deepest <= limit)
            return;
        for (int s = 0; s < n; ++s)
            if (f[s])
                f[s] = (f[s] >> 1) | 1;
    }
}

// Canonical codes for the lengths (RFC 1951, 3.2.2), bit-reversed for output.
void build_codes(const uint8_t *length, int n, uint16_t *code)
{
    uint16_t count[16] = {}, next[16] = {};
    for (int s = 0; s < n; ++s)
        ++count[length[s]];
    count[0] = 0;
    for (int bits = 1, c = 0; bits < 16; ++bits)
        next[bits] = static_cast<uint16_t>(c = (c + count[bits - 1]) << 1);
    for (int s = 0; s < n; ++s)
        code[s] = length[s] ? static_cast<uint16_t>(reverse_bits(next[length[s]]++, length[s])) : 0;
}

// ---------------------------------------------------------------------------
// Blocks

// Room for the fixed code's 288 literal/length symbols: its last two are
// never sent but take their place among the codes.
struct block_codes {
    uint8_t literal_length[288], distance_length[distance_symbols];
    uint16_t literal_code[288], distance_code[distance_symbols];
};

struct length_run {
    uint8_t symbol, extra;
};

// The n code lengths of both alphabets as one sequence, into runs (at most
// n of them), coded as the standard's symbols 16 (repeat the last 3..6
// times), 17 (3..10 zeros) and 18 (11..138 zeros); answers how many.
int run_lengths(const uint8_t *lengths, int n, length_run *runs)
{
    int count = 0;
    for (int i = 0; i < n;) {
        const uint8_t v = lengths[i];
        int run = 1;
        while (i + run < n && lengths[i + run] == v)
            ++run;
        i += run;
        if (v == 0) {
            for (; run >= 11; run -= std::min(run, 138))
                runs[count++] = {18, static_cast<uint8_t>(std::min(run, 138) - 11)};
            if (run >= 3)
                runs[count++] = {17, static_cast<uint8_t>(run - 3)}, run = 0;
        } else {
            runs[count++] = {v, 0};
            --run;
            for (; run >= 3; run -= std::min(run, 6))
                runs[count++] = {16, static_cast<uint8_t>(std::min(run, 6) - 3)};
        }
        for (; run > 0; --run)
            runs[count++] = {v, 0};
    }
    return count;
}

const uint8_t length_order[length_symbols] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
const uint8_t run_extra_bits[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};

// How a block of tokens is coded: its own codes with their header, or the
// fixed ones.
struct block_plan {
    block_codes own, fixed;
    length_run runs[literal_symbols + distance_symbols];
    int run_count;
    uint8_t run_length[length_symbols];
    uint16_t run_code[length_symbols];
    int literals, distances, run_symbols;
    uint64_t own_bits, fixed_bits;
};

void plan_block(const token *tokens, size_t count, block_plan &p)
{
    const symbol_tables &t = symbols();
    uint32_t lf[literal_symbols] = {}, df[distance_symbols] = {};
    uint64_t extra = 0;
    for (size_t i = 0; i < count; ++i) {
        const token &k = tokens[i];
        if (k.distance == 0) {
            ++lf[k.length];
        } else {
            ++lf[t.length_symbol[k.length]];
            const int ds = t.distance_symbol(k.distance);
            ++df[ds];
            extra += t.length_extra[k.length] + t.distance_extra[ds];
        }
    }
    lf[256] = 1;
    build_lengths(lf, literal_symbols, 15, p.own.literal_length);
    build_lengths(df, distance_symbols, 15, p.own.distance_length);
    build_codes(p.own.literal_length, literal_symbols, p.own.literal_code);
    build_codes(p.own.distance_length, distance_symbols, p.own.distance_code);

    p.literals = literal_symbols;
    while (p.literals > 257 && p.own.literal_length[p.literals - 1] == 0)
        --p.literals;
    p.distances = distance_symbols;
    while (p.distances > 1 && p.own.distance_length[p.distances - 1] == 0)
        --p.distances;
    uint8_t lengths[literal_symbols + distance_symbols];
    std::memcpy(lengths, p.own.literal_length, static_cast<size_t>(p.literals));
    std::memcpy(lengths + p.literals, p.own.distance_length, static_cast<size_t>(p.distances));
    p.run_count = run_lengths(lengths, p.literals + p.distances, p.runs);
    uint32_t rf[length_symbols] = {};
    for (int k = 0; k < p.run_count; ++k)
        ++rf[p.runs[k].symbol];
    build_lengths(rf, length_symbols, 7, p.run_length);
    build_codes(p.run_length, length_symbols, p.run_code);
    p.run_symbols = length_symbols;
    while (p.run_symbols > 4 && p.run_length[length_order[p.run_symbols - 1]] == 0)
        --p.run_symbols;

    for (int s = 0; s < 288; ++s)
        p.fixed.literal_length[s] = static_cast<uint8_t>(s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8);
    std::memset(p.fixed.distance_length, 5, sizeof p.fixed.distance_length);
    build_codes(p.fixed.literal_length, 288, p.fixed.literal_code);
    build_codes(p.fixed.distance_length, distance_symbols, p.fixed.distance_code);

    p.own_bits = 5 + 5 + 4 + 3 * static_cast<uint64_t>(p.run_symbols) + extra;
    for (int k = 0; k < p.run_count; ++k)
        p.own_bits += p.run_length[p.runs[k].symbol] + run_extra_bits[p.runs[k].symbol];
    p.fixed_bits = extra;
    for (int s = 0; s < literal_symbols; ++s) {
        p.own_bits += static_cast<uint64_t>(lf[s]) * p.own.literal_length[s];
        p.fixed_bits += static_cast<uint64_t>(lf[s]) * p.fixed.literal_length[s];
    }
    for (int s = 0; s < distance_symbols; ++s) {
        p.own_bits += static_cast<uint64_t>(df[s]) * p.own.distance_length[s];
        p.fixed_bits += static_cast<uint64_t>(df[s]) * 5;
    }
}

void put_tokens(deflate_bits &w, const token *tokens, size_t count, const block_codes &c)
{
    const symbol_tables &t = symbols();
    for (size_t i = 0; i < count; ++i) {
        const token &k = tokens[i];
        if (k.distance == 0) {
            w.put(c.literal_code[k.length], c.literal_length[k.length]);
            continue;
        }
        const int ls = t.length_symbol[k.length], ds = t.distance_symbol(k.distance);
        w.put(c.literal_code[ls], c.literal_length[ls]);
        w.put(static_cast<uint32_t>(k.length - t.length_base[ls - 257]), t.length_extra[k.length]);
        w.put(c.distance_code[ds], c.distance_length[ds]);
        w.put(static_cast<uint32_t>(k.distance - t.distance_base[ds]), t.distance_extra[ds]);
    }
    w.put(c.literal_code[256], c.literal_length[256]);
}

// The bytes the tokens stand for, stored in blocks of at most 65535 bytes.
void put_stored(deflate_bits &w, const uint8_t *bytes, size_t n, bool last)
{
    do {
        const size_t part = std::min<size_t>(n, 65535);
        w.put(last && part == n ? 1 : 0, 1);
        w.put(0, 2);
        w.finish();
        const auto len = static_cast<uint32_t>(part);
        const uint8_t head[4] = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(~len),
                                 static_cast<uint8_t>(~len >> 8)};
        std::memcpy(w.out, head, 4);
        if (part)
            std::memcpy(w.out + 4, bytes, part);
        w.out += 4 + part;
        bytes += part;
        n -= part;
    } while (n > 0);
}

// Bytes whose blocks came out shortest stored, kept back so that runs of such
// blocks go out as few stored blocks of 65535 bytes.
struct stored_run {
    const uint8_t *from = nullptr;
    size_t n = 0;

    void flush(deflate_bits &w, bool last)
    {
        if (from)
            put_stored(w, from, n, last);
        from = nullptr, n = 0;
    }
};

// One block of tokens standing for n bytes, coded the shortest way; answers
// the codes it took, or none when it was stored.
const block_codes *put_block(deflate_bits &w, const token *tokens, size_t count, const uint8_t *bytes, size_t n,
                             bool last, block_plan &p, stored_run &stored)
{
    plan_block(tokens, count, p);
    const uint64_t stored_bits = 3 + 7 + 32 * (n / 65535 + 1) + 8 * static_cast<uint64_t>(n);
    if (stored_bits < p.own_bits && stored_bits < p.fixed_bits) {
        if (!stored.from)
            stored.from = bytes;
        stored.n += n;
        if (last)
            stored.flush(w, true);
        return nullptr;
    }
    stored.flush(w, false);
    w.put(last ? 1 : 0, 1);
    if (p.fixed_bits <= p.own_bits) {
        w.put(1, 2);
        put_tokens(w, tokens, count, p.fixed);
        return &p.fixed;
    }
    w.put(2, 2);
    w.put(static_cast<uint32_t>(p.literals - 257), 5);
    w.put(static_cast<uint32_t>(p.distances - 1), 5);
    w.put(static_cast<uint32_t>(p.run_symbols - 4), 4);
    for (int k = 0; k < p.run_symbols; ++k)
        w.put(p.run_length[length_order[k]], 3);
    for (int k = 0; k < p.run_count; ++k) {
        const length_run &r = p.runs[k];
        w.put(p.run_code[r.symbol], p.run_length[r.symbol]);
        w.put(r.extra, run_extra_bits[r.symbol]);
    }
    put_tokens(w, tokens, count, p.own);
    return &p.own;
}

} // namespace

// Adler-32 in runs of at most 5552 bytes, the most before s2 could pass 2^32.
uint32_t adler32(uint32_t adler, const uint8_t *p, size_t n)
{
    constexpr size_t run = 5552;
    uint64_t s1 = adler & 0xFFFF, s2 = adler >> 16;
    while (n > 0) {
        size_t block = std::min(n, run);
        n -= block;
#if defined(__SSE2__)
        // Sixteen bytes at a time: s1 gains their sum, s2 sixteen times s1
        // before them plus their sum weighted 16, 15, ..., 1.
        const __m128i zero = _mm_setzero_si128();
        const __m128i weights_lo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9), weights_hi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
        __m128i sums = zero, prefix = zero, weighted = zero;
        const size_t blocks = block / 16;
        for (size_t k = 0; k < blocks; ++k, p += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            prefix = _mm_add_epi32(prefix, sums);
            sums = _mm_add_epi32(sums, _mm_sad_epu8(v, zero));
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weights_lo));
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weights_hi));
        }
        auto total = [](__m128i v) {
            uint32_t lanes[4];
            _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), v);
            return uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
        };
        s2 += 16 * (blocks * s1 + total(prefix)) + total(weighted);
        s1 += total(sums);
        block -= blocks * 16;
#endif
        for (; block > 0; --block, ++p) {
            s1 += *p;
            s2 += s1;
        }
        s1 %= 65521;
        s2 %= 65521;
    }
    return static_cast<uint32_t>(s2 << 16 | s1);
}

size_t zlib_dynamic_bound(size_t data_len)
{
    // Each block is at most its bytes stored: 5 bytes a part of 65535, and a
    // part more for each run of stored blocks, which blocks coded otherwise
    // (each standing for at least block_tokens bytes) separate.
    return 2 + data_len + 5 * (data_len / 65535 + data_len / block_tokens + 2) + 4 + 8;
}

size_t zlib_compress_dynamic(const uint8_t *data, size_t data_len, uint8_t *out, const deflate_effort &effort, size_t row)
{
    c_ptr<chains> c(static_cast<chains *>(std::malloc(sizeof(chains))));
    c_ptr<token> tokens(static_cast<token *>(std::malloc(block_tokens * sizeof(token))));
    std::unique_ptr<block_plan> plan(new (std::nothrow) block_plan);
    if (!c || !tokens || !plan)
        return 0;
    std::memset(c->head, 0xFF, sizeof c->head);
    c->shortest = effort.shortest;
    c->mask = effort.shortest == 3 ? 0xFFFFFF : 0xFFFFFFFF;
    c->row = effort.row_above ? row : 0;
    out[0] = 0x78; // deflate, 32 KB window
    out[1] = 0xDA; // the most compression
    deflate_bits w{out + 2};

    size_t count = 0, block_start = 0, i = 0;
    bool finished = false;
    stored_run stored;
    auto emit = [&](token k, size_t bytes) {
        tokens.get()[count++] = k;
        i += bytes;
        if (count == block_tokens) {
            finished = i == data_len;
            put_block(w, tokens.get(), count, data + block_start, i - block_start, finished, *plan, stored);
            count = 0;
            block_start = i;
        }
    };
    // The search at i + 1 that the lazy step at i did already; nothing is
    // added to the chains between the two.
    match pending;
    bool known = false;
    while (i < data_len) {
        const match m = known ? pending : longest_match(*c, data, data_len, i, effort.chain);
        known = false;
        insert(*c, data, data_len, i);
        if (m.length >= min_match && m.length < effort.lazy_below && i + 1 < data_len) {
            pending = longest_match(*c, data, data_len, i + 1, m.length >= effort.good ? effort.chain / 4 : effort.chain);
            known = true;
            if (pending.length > m.length) {
                emit({data[i], 0}, 1);
                continue;
            }
        }
        if (m.length < min_match) {
            emit({data[i], 0}, 1);
            continue;
        }
        known = false;
        // A run (a match a pixel or less back) goes into the chains by its
        // last positions only, where what follows it can be matched from.
        const size_t from = m.distance <= 4 && m.length > run_tail + 1 ? m.length - run_tail : 1;
        for (size_t k = from; k < m.length; ++k)
            insert(*c, data, data_len, i + k);
        emit({static_cast<uint16_t>(m.length), static_cast<uint16_t>(m.distance)}, m.length);
    }
    if (!finished)
        put_block(w, tokens.get(), count, data + block_start, i - block_start, true, *plan, stored);
    w.finish();
    const auto len = static_cast<size_t>(w.out - out);
    const uint32_t a = adler32(1, data, data_len);
    const uint8_t tail[4] = {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                             static_cast<uint8_t>(a)};
    std::memcpy(out + len, tail, 4);
    return len + 4;
}
