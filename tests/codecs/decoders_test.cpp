// The library's own JPEG and PNG decoders against stb_image, which only this
// test compiles in, configured as the library configures it: they must give
// stb's very pixels for every file they take, and leave every file they do
// not prove regular to stb.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codecs/png/deflate.h"
#include "codecs/png/inflate.h"
#include "codecs/jpeg/jpeg_decoder.h"
#include "codecs/png/png_decoder.h"
#include "codecs/writers.h"

#include "stb_reference.h"

namespace {

using bytes = std::vector<uint8_t>;

// Elsewhere stb's JPEG kernels are others, and every JPEG goes to it.
#if defined(__x86_64__)
constexpr bool own_jpeg_decoder = true;
#else
constexpr bool own_jpeg_decoder = false;
#endif

struct decoded {
    bool ok = false;
    int width = 0, height = 0;
    bytes pixels;
};

decoded by_stb(const bytes &file)
{
    decoded d;
    int channels = 0;
    c_ptr<uint8_t> p(stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &d.width, &d.height, &channels, 4));
    if (p) {
        d.ok = true;
        d.pixels.assign(p.get(), p.get() + size_t(d.width) * size_t(d.height) * 4);
    }
    return d;
}

// The JPEG decoder for files that start as JPEGs do, else the PNG decoder.
decoded by_ours(const bytes &file, jpeg_path path = JPEG_PATH_AUTO)
{
    decoded d;
    const bool jpeg = file.size() >= 2 && file[0] == 0xFF && file[1] == 0xD8;
    c_ptr<uint8_t> p(jpeg ? jpeg_decode_regular(file.data(), file.size(), &d.width, &d.height, path)
                          : png_decode_regular(file.data(), file.size(), &d.width, &d.height));
    if (p) {
        d.ok = true;
        d.pixels.assign(p.get(), p.get() + size_t(d.width) * size_t(d.height) * 4);
    }
    return d;
}

// A file in memory read in pieces, as a file on disk is.
bool read_from(void *c, uint64_t offset, uint8_t *to, size_t n)
{
    const auto &f = *static_cast<const bytes *>(c);
    if (offset > f.size() || f.size() - offset < n)
        return false;
    std::memcpy(to, f.data() + offset, n);
    return true;
}

// The PNG decoder read in pieces from memory, `band` rows at a time, and
// (where `again`) its first band read a second time first, as a writer that
// starts over asks for it.
decoded by_rows(const bytes &file, int32_t band, bool again = false)
{
    const png_file in{read_from, file.size(), const_cast<bytes *>(&file)};
    decoded d;
    const png_rows_ptr rows = png_rows_open(in, &d.width, &d.height);
    if (!rows)
        return d;
    d.pixels.resize(size_t(d.width) * size_t(d.height) * 4);
    const size_t row = size_t(d.width) * 4;
    if (again && !png_rows_read(*rows, 0, std::min(band, d.height), d.pixels.data()))
        return d;
    for (int32_t first = 0; first < d.height; first += band)
        if (!png_rows_read(*rows, first, std::min(band, d.height - first), d.pixels.data() + size_t(first) * row))
            return d;
    d.ok = true;
    return d;
}

// The JPEG decoder's bands as a writer asks for them, 64 rows each, and
// (where `again`) the first asked for a second time first; from the file in
// memory, or (given a window) read in pieces, the scan through that window.
decoded by_bands(const bytes &file, bool again = false, size_t window = 0)
{
    decoded d;
    const jpeg_file in{read_from, file.size(), const_cast<bytes *>(&file)};
    const jpeg_rows_ptr rows = window ? jpeg_rows_open(in, &d.width, &d.height, JPEG_PATH_AUTO, window)
                                      : jpeg_rows_open(file.data(), file.size(), &d.width, &d.height);
    if (!rows)
        return d;
    const int32_t band = 64;
    d.pixels.resize(size_t(d.width) * size_t(d.height) * 4);
    const size_t row = size_t(d.width) * 4;
    if (again && !jpeg_rows_band(*rows, band, 0, d.pixels.data()))
        return d;
    for (int32_t first = 0; first < d.height; first += band)
        if (!jpeg_rows_band(*rows, band, first, d.pixels.data() + size_t(first) * row))
            return d;
    d.ok = true;
    return d;
}

bytes read_all(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::filesystem::path> corpus()
{
    const char *dir = std::getenv("DECODER_CORPUS");
    std::vector<std::filesystem::path> files;
    if (dir)
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Where ours decodes a file, stb must decode it to the same pixels.
void expect_same_where_taken(const bytes &file, const std::string &what)
{
    const decoded ours = by_ours(file);
    if (!ours.ok)
        return;
    const decoded stb = by_stb(file);
    ASSERT_TRUE(stb.ok) << what << ": taken by ours, refused by stb (" << stbi_failure_reason() << ")";
    ASSERT_EQ(ours.width, stb.width) << what;
    ASSERT_EQ(ours.height, stb.height) << what;
    ASSERT_TRUE(ours.pixels == stb.pixels) << what << ": other pixels than stb's";
}

#if defined(__x86_64__) // the transforms are the x86-64 kernels
TEST(JpegIdct, ABlockOfDcAloneIsFilledWithTheTransformsOwnValue)
{
    alignas(16) int16_t block[64] = {};
    uint8_t out[64];
    for (int d = -32768; d <= 32767; ++d) {
        block[0] = static_cast<int16_t>(d);
        jpeg_idct_block(out, 8, block);
        for (uint8_t v : out)
            ASSERT_EQ(v, jpeg_dc_only_value(static_cast<int16_t>(d))) << "DC " << d;
    }
}

// Any coefficients at all, the 16-bit sums that wrap included: two blocks
// at once with AVX2, and four with AVX-512, give what each gives alone.
TEST(JpegIdct, BlocksTransformedTogetherGiveWhatEachGivesAlone)
{
    if (!jpeg_has_avx2())
        GTEST_SKIP() << "no AVX2 here";
    std::mt19937 random(7);
    alignas(64) int16_t blocks[4][64];
    for (int round = 0; round < 20000; ++round) {
        // Small values, as files have them, and any value at all.
        const int range = round % 2 ? 65536 : 512;
        for (auto &block : blocks)
            for (int16_t &v : block)
                v = static_cast<int16_t>(static_cast<int>(random() % range) - range / 2);
        uint8_t alone[4][64], pairs[4][64], four[4][64];
        for (int k = 0; k < 4; ++k)
            jpeg_idct_block(alone[k], 8, blocks[k]);
        jpeg_idct_pair_avx2(pairs[0], 8, blocks[0], pairs[1], 8, blocks[1]);
        jpeg_idct_pair_avx2(pairs[2], 8, blocks[2], pairs[3], 8, blocks[3]);
        ASSERT_EQ(std::memcmp(pairs, alone, sizeof pairs), 0) << "round " << round;
        if (!jpeg_has_avx512())
            continue;
        uint8_t *const out[4] = {four[0], four[1], four[2], four[3]};
        const int stride[4] = {8, 8, 8, 8};
        jpeg_idct_four_avx512(out, stride, blocks[0]);
        ASSERT_EQ(std::memcmp(four, alone, sizeof four), 0) << "round " << round << " (AVX-512)";
    }
}

#endif

// Files of other encoders: JPEGs over qualities, samplings, restart
// intervals and sizes; PNGs of every type, depth and filter (see
// decoder_corpus.py).
TEST(Decoders, GiveStbsPixelsForEveryFileOfOtherEncoders)
{
    const auto files = corpus();
    ASSERT_FALSE(files.empty()) << "no files in DECODER_CORPUS";
    for (const auto &path : files) {
        const std::string name = path.filename().string();
        const bytes file = read_all(path);
        const decoded stb = by_stb(file);
        ASSERT_TRUE(stb.ok) << name;
        for (jpeg_path kernels : {JPEG_PATH_SSE2, JPEG_PATH_AVX2, JPEG_PATH_AVX512}) {
            const bool here = kernels == JPEG_PATH_AVX2 ? jpeg_has_avx2() : kernels == JPEG_PATH_AVX512 ? jpeg_has_avx512() : true;
            if (kernels != JPEG_PATH_SSE2 && (!here || path.extension() != ".jpg"))
                continue;
            const decoded ours = by_ours(file, kernels);
            const std::string what = name + (kernels == JPEG_PATH_AVX512 ? " (AVX-512)"
                                             : kernels == JPEG_PATH_AVX2 ? " (AVX2)"
                                                                         : " (SSE2)");
            if (name.rfind("stb-", 0) == 0 || (!own_jpeg_decoder && path.extension() == ".jpg")) {
                EXPECT_FALSE(ours.ok) << what << " should be left to stb";
                continue;
            }
            ASSERT_TRUE(ours.ok) << what << " was left to stb";
            if (name.rfind("own-", 0) == 0)
                continue;
            ASSERT_EQ(ours.width, stb.width) << what;
            ASSERT_EQ(ours.height, stb.height) << what;
            ASSERT_TRUE(ours.pixels == stb.pixels) << what << ": other pixels than stb's";
        }
    }
}

// Every cut and every changed byte of a few files: ours either leaves the
// result to stb or gives exactly what stb gives.
TEST(Decoders, DamagedFilesGiveStbsPixelsOrGoToStb)
{
    const auto files = corpus();
    int damaged = 0;
    for (const auto &path : files) {
        const std::string name = path.filename().string();
        if (name != "pillow-q50-420.jpg" && name != "cjpeg-33x17-restart1B.jpg" &&
            name != "cjpeg-33x17-grey-restart2B.jpg" && name != "pillow-grey-w9-h12.jpg" &&
            name != "png-c2-d8-17x5.png" && name != "png-c3-d4-alpha.png" && name != "png-split-97.png" &&
            name != "png-zlib-stored.png")
            continue;
        ++damaged;
        const bytes file = read_all(path);
        for (size_t cut = 0; cut < file.size(); ++cut)
            expect_same_where_taken(bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut)),
                                    name + " cut at " + std::to_string(cut));
        for (size_t at = 0; at < file.size(); ++at)
            for (uint8_t flip : {0x01, 0x80, 0xFF}) {
                bytes changed = file;
                changed[at] ^= flip;
                expect_same_where_taken(changed, name + " byte " + std::to_string(at) + " ^ " + std::to_string(flip));
            }
    }
    EXPECT_EQ(damaged, 8) << "the damaged files' originals are missing from DECODER_CORPUS";
}

// stb reads the missing entries from memory it never wrote; ours are black.
TEST(PngDecoder, GivesOpaqueBlackForIndicesPastThePalette)
{
    const bytes file = read_all(std::filesystem::path(std::getenv("DECODER_CORPUS")) / "own-png-index-past-palette.png");
    const decoded ours = by_ours(file);
    ASSERT_TRUE(ours.ok);
    const uint32_t first = 0xFF1E140A, second = 0xFF3264C8, black = 0xFF000000; // RGBA, little-endian
    int blacks = 0;
    for (size_t i = 0; i < ours.pixels.size(); i += 4) {
        uint32_t px;
        std::memcpy(&px, &ours.pixels[i], 4);
        ASSERT_TRUE(px == first || px == second || px == black) << "pixel " << i / 4;
        blacks += px == black;
    }
    EXPECT_GT(blacks, 0);
}

// The file's chunks (length, type, data and CRC each), after its signature.
std::vector<bytes> png_chunks(const bytes &file)
{
    std::vector<bytes> chunks;
    for (size_t pos = 8; pos + 12 <= file.size();) {
        const size_t length = size_t{file[pos]} << 24 | size_t{file[pos + 1]} << 16 | size_t{file[pos + 2]} << 8 | file[pos + 3];
        chunks.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(pos),
                            file.begin() + static_cast<std::ptrdiff_t>(pos + 12 + length));
        pos += 12 + length;
    }
    return chunks;
}

// PNG files stb refuses, which ours must leave to it.
TEST(PngDecoder, LeavesFilesStbRefusesToIt)
{
    const auto dir = std::filesystem::path(std::getenv("DECODER_CORPUS"));
    // The transparency after the image data rather than before.
    auto trns_after_idat = [&](const char *name) {
        const bytes file = read_all(dir / name);
        std::vector<bytes> chunks = png_chunks(file);
        const auto is = [](const char *type) { return [type](const bytes &c) { return std::memcmp(&c[4], type, 4) == 0; }; };
        const auto trns = std::find_if(chunks.begin(), chunks.end(), is("tRNS"));
        EXPECT_NE(trns, chunks.end()) << name;
        if (trns == chunks.end())
            return bytes{};
        const bytes moved = *trns;
        chunks.erase(trns);
        chunks.insert(std::find_if(chunks.begin(), chunks.end(), is("IDAT")) + 1, moved);
        bytes out(file.begin(), file.begin() + 8);
        for (const bytes &c : chunks)
            out.insert(out.end(), c.begin(), c.end());
        return out;
    };
    const struct {
        const char *what;
        bytes file;
    } cases[] = {
        {"a palette's tRNS after IDAT", trns_after_idat("png-c3-d8-alpha.png")},
        {"a grey key's tRNS after IDAT", trns_after_idat("png-c0-d8-key.png")},
    };
    for (const auto &c : cases) {
        ASSERT_FALSE(by_stb(c.file).ok) << c.what << ": the test meant a file stb refuses";
        EXPECT_FALSE(by_ours(c.file).ok) << c.what;
    }
}

// The PNG decoder read in pieces takes the files the whole one takes, with
// their pixels, whatever the bands, and refuses the others by their last
// row: every PNG of the corpus, and every cut and changed byte of a few.
TEST(PngRows, TakeWhatTheWholeDecoderTakesWithItsPixels)
{
    const auto files = corpus();
    const auto expect_same = [](const bytes &file, const std::string &what, int32_t band, bool again) {
        const decoded whole = by_ours(file), rows = by_rows(file, band, again);
        ASSERT_EQ(rows.ok, whole.ok) << what;
        if (whole.ok) {
            ASSERT_EQ(rows.width, whole.width) << what;
            ASSERT_EQ(rows.height, whole.height) << what;
            ASSERT_TRUE(rows.pixels == whole.pixels) << what << ": other pixels than the whole decoder's";
        }
    };
    int damaged = 0;
    for (const auto &path : files) {
        if (path.extension() != ".png")
            continue;
        const std::string name = path.filename().string();
        const bytes file = read_all(path);
        for (const int32_t band : {1, 16, 37})
            for (const bool again : {false, true})
                expect_same(file, name + " in bands of " + std::to_string(band) + (again ? ", started again" : ""), band,
                            again);
        if (name != "png-c2-d8-17x5.png" && name != "png-c3-d4-alpha.png" && name != "png-split-97.png" &&
            name != "png-zlib-stored.png")
            continue;
        ++damaged;
        for (size_t cut = 0; cut < file.size(); ++cut)
            expect_same(bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut)),
                        name + " cut at " + std::to_string(cut), 2, false);
        for (size_t at = 0; at < file.size(); ++at)
            for (uint8_t flip : {0x01, 0x80, 0xFF}) {
                bytes changed = file;
                changed[at] ^= flip;
                expect_same(changed, name + " byte " + std::to_string(at) + " ^ " + std::to_string(flip), 2, false);
            }
    }
    EXPECT_EQ(damaged, 4) << "the damaged files' originals are missing from DECODER_CORPUS";
    // Image data that ends before the stream's checksum does, or just after.
    const bytes file = read_all(std::filesystem::path(std::getenv("DECODER_CORPUS")) / "png-c2-d8-17x5.png");
    for (size_t cut = 0; cut <= 4; ++cut) {
        bytes out(file.begin(), file.begin() + 8);
        for (bytes c : png_chunks(file)) {
            if (std::memcmp(&c[4], "IDAT", 4) == 0) {
                c.erase(c.end() - 4 - static_cast<std::ptrdiff_t>(cut), c.end());
                const uint32_t length = static_cast<uint32_t>(c.size() - 8), crc = png_crc32(0, c.data() + 4, c.size() - 4);
                for (int k = 0; k < 4; ++k) {
                    c[static_cast<size_t>(k)] = static_cast<uint8_t>(length >> (24 - 8 * k));
                    c.push_back(static_cast<uint8_t>(crc >> (24 - 8 * k)));
                }
            }
            out.insert(out.end(), c.begin(), c.end());
        }
        ASSERT_EQ(by_ours(out).ok, cut == 0) << "the test meant the whole decoder to refuse a cut checksum";
        expect_same(out, "the checksum cut by " + std::to_string(cut), 2, false);
    }
}

// A stream of 29 bytes whose missing bits, read as zeros, decode as symbols
// without end (found by the fuzzer in a PNG of 47 x 4128771 pixels): the
// inflater stops where the input does, and writes nothing far beyond.
TEST(Inflate, StopsWhereTheInputEndsEvenIfItsZerosWouldDecode)
{
    const bytes stream = {0x78, 0x5e, 0x65, 0x58, 0x2e, 0x66, 0x10, 0x51, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x64,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x42, 0x04, 0xc6, 0xca, 0x19, 0x42, 0x78};
    bytes out(size_t{1} << 24, 0xAB);
    EXPECT_FALSE(inflate_regular(stream.data(), stream.size(), out.data(), out.size() - 8));
    size_t written = out.size();
    while (written > 0 && out[written - 1] == 0xAB)
        --written;
    EXPECT_LT(written, size_t{4096});
}

// Canonical codes of the lengths, bit-reversed: a Huffman code goes out first
// bit first.
std::vector<uint32_t> canonical(const std::vector<int> &lengths)
{
    int count[16] = {};
    for (int l : lengths)
        ++count[l];
    count[0] = 0;
    uint32_t next[16] = {}, code = 0;
    for (int l = 1; l < 16; ++l)
        next[l] = code = (code + static_cast<uint32_t>(count[l - 1])) << 1;
    std::vector<uint32_t> codes(lengths.size());
    for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s])
            codes[s] = reverse_bits(next[lengths[s]]++, lengths[s]);
    return codes;
}

// A stream of one block with codes of its own: 'A' 1 bit, the end of the
// block 2, 'B'.. 3 to 14, and lengths 227-257 (symbol 284, 5 extra bits) 15;
// distance 1 1 bit, then 2 to 14 bits, and 24577-32768 (symbol 29, 13 extra
// bits) 15. After the literals, each match takes 48 bits; `ending` literals
// come before the last one and an 11-bit literal after it. Answers the stream
// and what it stands for.
std::pair<bytes, bytes> long_code_stream(int ending)
{
    std::vector<int> lit(286, 0), dist(30, 0);
    lit['A'] = 1;
    lit[256] = 2;
    for (int k = 0; k < 12; ++k)
        lit['B' + k] = 3 + k;
    lit[284] = lit[285] = 15;
    dist[0] = 1;
    for (int k = 1; k <= 13; ++k)
        dist[static_cast<size_t>(k)] = 1 + k;
    dist[28] = dist[29] = 15;
    const auto lit_codes = canonical(lit), dist_codes = canonical(dist);

    bytes stream(size_t{1} << 16); // room to spare: the stream takes about 8 KB
    deflate_bits w{stream.data()};
    w.put(0x78, 8);
    w.put(0x01, 8);
    w.put(1, 1); // the last block
    w.put(2, 2); // codes of its own
    w.put(286 - 257, 5);
    w.put(30 - 1, 5);
    w.put(19 - 4, 4);
    // The code-length code: symbols 0-12 4 bits, 13-18 5 bits, sent in the
    // standard's order.
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::vector<int> cl(19);
    for (int s = 0; s < 19; ++s)
        cl[static_cast<size_t>(s)] = s <= 12 ? 4 : 5;
    for (int s : order)
        w.put(static_cast<uint32_t>(cl[static_cast<size_t>(s)]), 3);
    const auto cl_codes = canonical(cl);
    std::vector<int> all(lit);
    all.insert(all.end(), dist.begin(), dist.end());
    for (int l : all)
        w.put(cl_codes[static_cast<size_t>(l)], cl[static_cast<size_t>(l)]);

    bytes data;
    const auto literal = [&](int c) {
        w.put(lit_codes[static_cast<size_t>(c)], lit[static_cast<size_t>(c)]);
        data.push_back(static_cast<uint8_t>(c));
    };
    std::mt19937 rng(7);
    for (int k = 0; k < 33000; ++k)
        literal(k % 40 ? 'A' : 'B' + static_cast<int>(rng() % 12));
    const int matches = 100;
    for (int k = 0; k < matches; ++k) {
        for (int a = 0; a < (k + 1 == matches ? ending : k % 9); ++a)
            literal('A');
        const uint32_t extra_length = rng() % 31, extra_distance = rng() % 8192;
        const size_t length = 227 + extra_length, distance = 24577 + extra_distance;
        w.put(lit_codes[284], 15);
        w.put(extra_length, 5);
        w.put(dist_codes[29], 15);
        w.put(extra_distance, 13);
        for (size_t i = 0; i < length; ++i)
            data.push_back(data[data.size() - distance]);
    }
    literal('B' + 8); // 11 bits, the most the look-up reads
    w.put(lit_codes[256], 2);
    w.finish();
    stream.resize(static_cast<size_t>(w.out - stream.data()));
    const uint32_t a = adler32(1, data.data(), data.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        stream.push_back(static_cast<uint8_t>(a >> shift));
    return {stream, data};
}

// Matches that spend almost all the bits a refill gives, at every offset in
// the bit buffer and near the input's end, where the buffer is filled byte
// by byte and fewer bits may be in hand after a match than a look-up reads.
TEST(Inflate, TakesMatchesThatSpendAlmostAllTheBitsInHand)
{
    for (int ending = 0; ending < 24; ++ending) {
        const auto [stream, data] = long_code_stream(ending);
        bytes stb(data.size());
        ASSERT_EQ(stbi_zlib_decode_buffer(reinterpret_cast<char *>(stb.data()), static_cast<int>(stb.size()),
                                          reinterpret_cast<const char *>(stream.data()), static_cast<int>(stream.size())),
                  static_cast<int>(data.size()));
        ASSERT_TRUE(stb == data) << "the stream is not what the test meant";
        bytes ours(data.size() + 8);
        ASSERT_TRUE(inflate_regular(stream.data(), stream.size(), ours.data(), data.size())) << ending;
        ours.resize(data.size());
        EXPECT_TRUE(ours == data) << ending;
    }
}

// The same streams a part at a time, their bytes coming a few at a time:
// matches reach back across the window's moves to the farthest distance,
// and the stream's end is checked as the whole inflater checks it.
TEST(Inflate, APartAtATimeGivesTheWholeStreamsBytes)
{
    struct pieces {
        const bytes *stream;
        size_t at = 0;
    };
    const auto more = [](void *c, uint8_t *to, size_t room) {
        auto &p = *static_cast<pieces *>(c);
        const size_t n = std::min({room, size_t{3}, p.stream->size() - p.at});
        std::memcpy(to, p.stream->data() + p.at, n);
        p.at += n;
        return static_cast<ptrdiff_t>(n);
    };
    for (int ending = 0; ending < 24; ending += 5) {
        const auto [stream, data] = long_code_stream(ending);
        for (const size_t part : {size_t{1}, size_t{1000}, data.size() / 7}) {
            pieces source{&stream};
            const inflate_stream_ptr s = inflate_stream_open(data.size(), part, {more, &source});
            ASSERT_TRUE(s);
            bytes got;
            while (got.size() < data.size()) {
                const size_t n = std::min(part, data.size() - got.size());
                const uint8_t *p = inflate_stream_next(*s, n);
                ASSERT_NE(p, nullptr) << ending << " " << part << " at " << got.size();
                got.insert(got.end(), p, p + n);
                if (got.size() == part)
                    EXPECT_EQ(got.size() == data.size(), inflate_stream_finish(*s)) << "finished early";
            }
            EXPECT_TRUE(got == data) << ending << " " << part;
            EXPECT_TRUE(inflate_stream_finish(*s)) << ending << " " << part;
        }
    }
    // A stream whose output is longer than asked is refused, as whole.
    const auto [stream, data] = long_code_stream(0);
    pieces source{&stream};
    const inflate_stream_ptr s = inflate_stream_open(data.size() - 1, 4096, {more, &source});
    ASSERT_TRUE(s);
    const uint8_t *p = nullptr;
    for (size_t left = data.size() - 1; left > 0; left -= std::min<size_t>(left, 4096))
        p = inflate_stream_next(*s, std::min<size_t>(left, 4096));
    EXPECT_FALSE(p && inflate_stream_finish(*s));
}

// The JPEG decoder's bands asked for one by one take what the whole decoder
// takes, with its pixels: every JPEG of the corpus (every sampling, MCUs up
// to 32 rows high, restart intervals), and every cut and changed byte of two;
// from memory, and read in pieces through windows of a few bytes (so that
// markers, stuffing and restarts fall across their ends) and of the usual size.
TEST(JpegRows, BandsAskedForGiveTheWholeDecodersPixels)
{
    if (!own_jpeg_decoder)
        GTEST_SKIP() << "every JPEG goes to stb here";
    const auto expect_same = [](const bytes &file, const std::string &what, bool again) {
        const decoded whole = by_ours(file);
        for (const size_t window : {size_t{0}, size_t{2}, size_t{9}, size_t{100}, jpeg_scan_window}) {
            const decoded bands = by_bands(file, again, window);
            ASSERT_EQ(bands.ok, whole.ok) << what << ", window " << window;
            if (whole.ok)
                ASSERT_TRUE(bands.pixels == whole.pixels)
                    << what << ", window " << window << ": other pixels than the whole decoder's";
        }
    };
    int damaged = 0;
    for (const auto &path : corpus()) {
        if (path.extension() != ".jpg")
            continue;
        const std::string name = path.filename().string();
        const bytes file = read_all(path);
        expect_same(file, name, false);
        expect_same(file, name + ", started again", true);
        if (name != "pillow-q50-420.jpg" && name != "cjpeg-33x17-restart1B.jpg")
            continue;
        ++damaged;
        for (size_t cut = 0; cut < file.size(); ++cut)
            expect_same(bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut)), name + " cut at " + std::to_string(cut), false);
        for (size_t at = 0; at < file.size(); ++at) {
            bytes changed = file;
            changed[at] ^= 0x80;
            expect_same(changed, name + " byte " + std::to_string(at) + " ^ 0x80", false);
        }
    }
    EXPECT_EQ(damaged, 2) << "the damaged files' originals are missing from DECODER_CORPUS";
}

// JPEG streams stb reads in its own way, each of which ours must leave to it.
TEST(JpegDecoder, LeavesIrregularStreamsToStb)
{
    if (!own_jpeg_decoder)
        GTEST_SKIP() << "every JPEG goes to stb here";
    const bytes plain = read_all(std::filesystem::path(std::getenv("DECODER_CORPUS")) / "pillow-q50-420.jpg");
    const bytes restarts = read_all(std::filesystem::path(std::getenv("DECODER_CORPUS")) / "cjpeg-33x17-restart1B.jpg");
    ASSERT_TRUE(by_ours(plain).ok);
    ASSERT_TRUE(by_ours(restarts).ok);
    const size_t eoi = plain.size() - 2;
    auto before_eoi = [&](bytes insert) {
        bytes b = plain;
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(eoi), insert.begin(), insert.end());
        return b;
    };
    auto first_restart = [&] {
        for (size_t i = 0; i + 1 < restarts.size(); ++i)
            if (restarts[i] == 0xFF && (restarts[i + 1] & 0xF8) == 0xD0)
                return i;
        return restarts.size();
    };
    const size_t rst = first_restart();
    ASSERT_LT(rst, restarts.size());
    bytes no_restart = restarts;
    no_restart.erase(no_restart.begin() + static_cast<std::ptrdiff_t>(rst),
                     no_restart.begin() + static_cast<std::ptrdiff_t>(rst) + 2);
    bytes fill_before_restart = restarts;
    fill_before_restart.insert(fill_before_restart.begin() + static_cast<std::ptrdiff_t>(rst), 0xFF);
    bytes fill_before_soi = plain;
    fill_before_soi.insert(fill_before_soi.begin(), 0xFF);
    // A table of a code at each length up to 15, then three of 16 bits where
    // two are left: stb refuses it ("bad code lengths"), used or not.
    bytes overfull_table = plain;
    bytes dht = {0xFF, 0xC4, 0, 2 + 17 + 18, 0x13};
    dht.insert(dht.end(), 15, 1);
    dht.push_back(3);
    for (uint8_t symbol = 0; symbol < 18; ++symbol)
        dht.push_back(symbol);
    overfull_table.insert(overfull_table.begin() + 2, dht.begin(), dht.end());
    const struct {
        const char *what;
        bytes file;
    } cases[] = {
        {"no EOI", bytes(plain.begin(), plain.end() - 2)},
        {"a stray byte before EOI", before_eoi({0x00})},
        {"a comment after the scan", before_eoi({0xFF, 0xFE, 0x00, 0x03, 'x'})},
        {"fill bytes before EOI", before_eoi({0xFF})},
        {"a restart marker missing", no_restart},
        {"fill before a restart marker", fill_before_restart},
        {"fill before SOI", fill_before_soi},
        {"a Huffman table over-full at its longest codes", overfull_table},
    };
    for (const auto &c : cases)
        EXPECT_FALSE(by_ours(c.file).ok) << c.what;
}

} // namespace
