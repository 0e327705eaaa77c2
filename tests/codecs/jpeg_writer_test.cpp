// The JPEG writer against stb_image_write's own, compiled privately into this
// test: the same bytes on both instruction paths, for canvases chosen for
// their edges.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "support.h"

#include "codecs/writers.h"

#include <functional>
#include <random>

namespace {

bytes ours(int w, int h, const bytes &rgba, jpeg_path path, encode_settings settings = {})
{
    bytes out;
    auto put = [](void *context, const void *data, size_t size) {
        auto *o = static_cast<bytes *>(context);
        o->insert(o->end(), static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
    };
    EXPECT_TRUE(jpeg_encode(w, h, rgba.data(), settings, put, &out, path));
    return out;
}

// The pixels stb decodes from a file; none when it cannot.
bytes pixels_from(const bytes &file) { return decode(file).rgba; }

std::vector<jpeg_path> paths()
{
    std::vector<jpeg_path> p = {JPEG_PATH_SSE2};
    if (jpeg_has_avx2())
        p.push_back(JPEG_PATH_AVX2);
    if (jpeg_has_avx512())
        p.push_back(JPEG_PATH_AVX512);
    return p;
}

const char *name_of(jpeg_path path)
{
    return path == JPEG_PATH_AVX512 ? " (AVX-512)" : path == JPEG_PATH_AVX2 ? " (AVX2)" : " (SSE2)";
}



// Seeds of noise blocks, found by search, each with a luma coefficient whose
// quantised value changes when that coefficient's reciprocal is one bit
// smaller (the first of each pair) or larger: coefficient k in natural order
// at 2k and 2k + 1. A canvas of these blocks tells every reciprocal from its
// neighbours.
const uint32_t decisive_seeds[128] = {
    81012, 798961, 132334, 508436, 35983, 300388, 368474, 453262, 114118, 628660, 1176263, 806490, 707843, 1796990,
    692327, 1325675, 438445, 1024121, 774799, 218283, 25207, 559280, 419175, 1701079, 807464, 466999, 2494902, 3829393,
    2708426, 1969573, 1396332, 6288749, 202942, 10883, 512464, 238240, 635829, 877946, 145173, 2655311, 665148, 521940,
    2507307, 311087, 427098, 20602, 2775317, 993445, 144477, 78291, 216503, 1842741, 1571894, 64636, 4594285, 241807,
    196889, 143766, 205879, 11620237, 3203783, 2535322, 279549, 615418, 176635, 292544, 3220321, 4057692, 582227,
    1353015, 586735, 1587711, 452603, 113235, 11633916, 1904389, 655458, 14725984, 1148383, 4056224, 953696, 273649,
    923009, 195626, 1524112, 213177, 3624392, 141007, 3053074, 861762, 731173, 987322, 2030617, 1117257, 2890440,
    1550082, 4742076, 2267026, 8220496, 5127171, 1706414, 3799097, 6344866, 788222, 6735807, 7919711, 6815591, 7419155,
    3081196, 7211192, 1773809, 10443471, 1990069, 75182, 9858111, 887586, 1856465, 1340905, 664144, 8209425, 7057279,
    2754289, 1581457, 1322572, 12273495, 15217460, 9863563, 2112245,
};

TEST(JpegWriter, WritesStbsBytesOnEveryPath)
{
    const canvas canvases[] = {
        {"1x1", 1, 1, [](int, int, int k) { return static_cast<uint8_t>(60 * k + 5); }},
        {"7x9: partial blocks both ways", 7, 9, [](int x, int y, int k) { return noise(x, y, k); }},
        {"8x8: one whole block", 8, 8, [](int x, int y, int k) { return static_cast<uint8_t>(x * 30 + y * 3 * k); }},
        {"17x33", 17, 33, [](int x, int y, int k) { return static_cast<uint8_t>((x ^ y) * 8 + k); }},
        {"solid", 64, 48, [](int, int, int k) { return static_cast<uint8_t>(k == 3 ? 255 : 200 - 50 * k); }},
        {"black and white: the extremes", 40, 24, [](int x, int y, int) { return static_cast<uint8_t>((x / 3 + y / 5) % 2 ? 255 : 0); }},
        {"gradient", 256, 64, [](int x, int y, int k) { return static_cast<uint8_t>(k == 0 ? x : k == 1 ? y * 4 : 255 - x); }},
        {"noise: long runs of large coefficients", 96, 80, [](int x, int y, int k) { return noise(x, y, k); }},
        {"blocks where each luma reciprocal's last bit decides", 128 * 8, 8,
         [](int x, int y, int k) { return noise(static_cast<uint32_t>(x % 8), static_cast<uint32_t>(y), static_cast<uint32_t>(k), decisive_seeds[x / 8]); }},
        {"photo-like 1920x1080", 1920, 1080,
         [](int x, int y, int k) { return static_cast<uint8_t>(x * 200 / 1920 + y * 50 * k / 1080 + noise(x, y, k) % 24); }},
    };
    for (const canvas &c : canvases) {
        const bytes px = pixels_of(c), want = jpeg_of(c.width, c.height, px);
        for (jpeg_path path : paths())
            EXPECT_EQ(ours(c.width, c.height, px, path), want) << c.name << name_of(path);
    }
}

TEST(JpegWriter, AlphaIsIgnored)
{
    bytes opaque = pattern(23, 17, false), clear = opaque;
    for (size_t i = 3; i < clear.size(); i += 4)
        clear[i] = static_cast<uint8_t>(i * 7);
    for (jpeg_path path : paths())
        EXPECT_EQ(ours(23, 17, clear, path), ours(23, 17, opaque, path));
    EXPECT_EQ(ours(23, 17, clear, JPEG_PATH_SSE2), jpeg_of(23, 17, opaque));
}

TEST(JpegWriter, RandomCanvasesGiveStbsBytes)
{
    std::mt19937 random(92);
    for (int round = 0; round < 80; ++round) {
        const int w = std::uniform_int_distribution<int>(1, 70)(random), h = std::uniform_int_distribution<int>(1, 50)(random);
        const int spread = std::uniform_int_distribution<int>(1, 256)(random);
        bytes px(static_cast<size_t>(w) * h * 4);
        const int base = std::uniform_int_distribution<int>(0, 255)(random);
        for (uint8_t &b : px)
            b = static_cast<uint8_t>(base + static_cast<int>(random() % static_cast<unsigned>(spread)));
        const bytes want = jpeg_of(w, h, px);
        for (jpeg_path path : paths())
            ASSERT_EQ(ours(w, h, px, path), want) << w << "x" << h << " spread " << spread;
    }
}

// Every quality has its own tables, and 90 and below halve the chroma, which
// codes 16 x 16 units: sizes of every remainder modulo 16 both ways meet each
// edge case of the unit.
TEST(JpegWriter, EveryQualityGivesStbsBytes)
{
    std::mt19937 random(7);
    for (int quality : {1, 10, 50, 75, 90, 91, 100})
        for (int r = 0; r < 16; ++r) {
            const int w = 16 * std::uniform_int_distribution<int>(0, 3)(random) + r + 1;
            const int h = 16 * std::uniform_int_distribution<int>(0, 3)(random) + (r * 7 + 3) % 16 + 1;
            bytes px(static_cast<size_t>(w) * h * 4);
            const unsigned spread = std::uniform_int_distribution<unsigned>(8, 256)(random);
            for (size_t i = 0; i < px.size(); ++i)
                px[i] = static_cast<uint8_t>((i / 4 % static_cast<size_t>(w)) * 3 + random() % spread);
            const bytes want = jpeg_of(w, h, px, quality);
            for (jpeg_path path : paths())
                ASSERT_EQ(ours(w, h, px, path, {quality, false}), want)
                    << w << "x" << h << " at quality " << quality << name_of(path);
        }
}

// Chroma sampled as asked at any quality: every path gives the same bytes,
// the frame says the sampling, and stb decodes the file to pixels near the
// canvas. Sizes of every remainder modulo 16 meet each edge of the units.
TEST(JpegWriter, ChromaSampledAsAskedOnEveryPath)
{
    const struct {
        jpeg_sampling sampling;
        uint8_t luma_factors;
        const char *name;
    } samplings[] = {{JPEG_SAMPLING_444, 0x11, "4:4:4"}, {JPEG_SAMPLING_422, 0x21, "4:2:2"}, {JPEG_SAMPLING_420, 0x22, "4:2:0"}};
    std::mt19937 random(422);
    for (const auto &s : samplings)
        for (int quality : {10, 75, 90, 91, 100})
            for (int r = 0; r < 16; ++r) {
                const int w = 16 * std::uniform_int_distribution<int>(0, 3)(random) + r + 1;
                const int h = 16 * std::uniform_int_distribution<int>(0, 3)(random) + (r * 5 + 2) % 16 + 1;
                bytes px(static_cast<size_t>(w) * h * 4);
                for (size_t i = 0; i < px.size(); ++i)
                    px[i] = static_cast<uint8_t>(i / 4 % static_cast<size_t>(w) * 180 / static_cast<size_t>(w) +
                                                 i % 4 * 30 + random() % 16);
                for (bool compact : {false, true}) {
                    const bytes want = ours(w, h, px, JPEG_PATH_SSE2, {quality, compact, s.sampling});
                    for (jpeg_path path : paths())
                        ASSERT_EQ(ours(w, h, px, path, {quality, compact, s.sampling}), want)
                            << w << "x" << h << " " << s.name << " at quality " << quality << name_of(path);
                    // The frame: SOI, APP0 and DQT come first, then SOF0's
                    // header and the first component's id and factors.
                    ASSERT_GT(want.size(), 170u);
                    ASSERT_EQ(want[155], 0xC0);
                    EXPECT_EQ(want[165], s.luma_factors) << s.name;
                    if (quality >= 90) {
                        const bytes back = pixels_from(want);
                        ASSERT_EQ(back.size(), px.size());
                        double error = 0;
                        for (size_t i = 0; i < px.size(); ++i)
                            if (i % 4 != 3)
                                error += (back[i] - px[i]) * (back[i] - px[i]);
                        EXPECT_LT(error / static_cast<double>(px.size() / 4 * 3), 60.0)
                            << w << "x" << h << " " << s.name << " at quality " << quality;
                    }
                }
            }
}

// Tables of the caller's own take the quality's place: a quality's own
// tables give that quality's bytes, and any others are written as given and
// quantise alike on every path.
TEST(JpegWriter, OwnTablesAreWrittenAndQuantiseOnEveryPath)
{
    const bytes px = pattern(37, 29, false);
    for (int quality : {20, 75, 95}) {
        const bytes file = ours(37, 29, px, JPEG_PATH_SSE2, {quality, true, JPEG_SAMPLING_420});
        jpeg_tables own;
        std::copy(file.begin() + 25, file.begin() + 89, own.luma);
        std::copy(file.begin() + 90, file.begin() + 154, own.chroma);
        for (jpeg_path path : paths())
            EXPECT_EQ(ours(37, 29, px, path, {50, true, JPEG_SAMPLING_420, &own}), file) << quality << name_of(path);
    }
    jpeg_tables odd;
    for (int i = 0; i < 64; ++i)
        odd.luma[i] = static_cast<uint8_t>(1 + i * 3), odd.chroma[i] = static_cast<uint8_t>(255 - i);
    const bytes file = ours(37, 29, px, JPEG_PATH_SSE2, {50, false, JPEG_SAMPLING_444, &odd});
    EXPECT_EQ(bytes(file.begin() + 25, file.begin() + 89), bytes(odd.luma, odd.luma + 64));
    EXPECT_EQ(bytes(file.begin() + 90, file.begin() + 154), bytes(odd.chroma, odd.chroma + 64));
    EXPECT_FALSE(pixels_from(file).empty());
    for (jpeg_path path : paths())
        EXPECT_EQ(ours(37, 29, px, path, {50, false, JPEG_SAMPLING_444, &odd}), file) << name_of(path);
}

// The estimate gives back the quality of every file written with the standard
// tables, read from the file's own DQT segment.
TEST(JpegWriter, QualityEstimatedFromTheTables)
{
    const bytes px = pattern(16, 16, false);
    for (int quality = 1; quality <= 100; ++quality) {
        const bytes file = ours(16, 16, px, JPEG_PATH_SSE2, {quality, false});
        uint16_t luma[64], chroma[64];
        for (int i = 0; i < 64; ++i)
            luma[i] = file[25 + i], chroma[i] = file[90 + i];
        EXPECT_EQ(jpeg_estimated_quality(luma, chroma), quality);
        EXPECT_EQ(jpeg_estimated_quality(luma, nullptr), quality) << "luma alone";
    }
}

// Tables made for the image change the bytes, never the pixels; and they are
// smaller for a photo.
TEST(JpegWriter, TablesOfTheImageDecodeToTheSamePixels)
{
    const canvas canvases[] = {
        {"1x1", 1, 1, [](int, int, int k) { return static_cast<uint8_t>(60 * k + 5); }},
        {"solid", 64, 48, [](int, int, int k) { return static_cast<uint8_t>(200 - 50 * k); }},
        {"noise", 96, 80, [](int x, int y, int k) { return noise(x, y, k); }},
        {"photo-like", 640, 360,
         [](int x, int y, int k) { return static_cast<uint8_t>(x * 200 / 640 + y * 50 * k / 360 + noise(x, y, k) % 24); }},
    };
    for (const canvas &c : canvases)
        for (int quality : {10, 75, 90, 92, 100}) {
            const bytes px = pixels_of(c), plain = jpeg_of(c.width, c.height, px, quality);
            for (jpeg_path path : paths()) {
                const bytes compact = ours(c.width, c.height, px, path, {quality, true});
                ASSERT_FALSE(pixels_from(plain).empty());
                EXPECT_EQ(pixels_from(compact), pixels_from(plain)) << c.name << " at quality " << quality;
                if (c.width > 100)
                    EXPECT_LT(compact.size(), plain.size()) << c.name << " at quality " << quality;
            }
        }
}

// The standard's way of limiting code lengths to 16 bits, driven hard:
// frequencies that double make a code as deep as there are symbols.
TEST(JpegWriter, TablesOfTheImageKeepCodesWithin16Bits)
{
    bytes px(static_cast<size_t>(256) * 256 * 4);
    std::mt19937 random(3);
    // Each block's values scaled by a power of two: categories of every size
    // in frequencies far apart.
    for (int by = 0; by < 32; ++by)
        for (int bx = 0; bx < 32; ++bx)
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x)
                    for (int k = 0; k < 4; ++k) {
                        const int level = (bx + by) % 9;
                        px[((static_cast<size_t>(by) * 8 + y) * 256 + bx * 8 + x) * 4 + k] =
                            static_cast<uint8_t>(128 + (static_cast<int>(random() % 256) - 128) * (1 << level) / 256);
                    }
    for (int quality : {50, 100}) {
        const bytes compact = ours(256, 256, px, JPEG_PATH_SSE2, {quality, true});
        const bytes plain = pixels_from(jpeg_of(256, 256, px, quality));
        ASSERT_FALSE(plain.empty());
        EXPECT_EQ(pixels_from(compact), plain) << "quality " << quality;
        for (jpeg_path path : paths())
            EXPECT_EQ(ours(256, 256, px, path, {quality, true}), compact) << "quality " << quality << name_of(path);
    }
}

// Bands turned into symbols apart, in any order, and coded in order give the
// bytes of the whole canvas written at once: the DC differences across the
// bands' edges included, here large and of both signs (bands alternately
// dark and light), on every sampling and path.
TEST(JpegWriter, BandsTurnedApartGiveTheWholeCanvasBytes)
{
    auto put = [](void *context, const void *data, size_t size) {
        auto *o = static_cast<bytes *>(context);
        o->insert(o->end(), static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
    };
    std::mt19937 random(38);
    for (const jpeg_sampling sampling : {JPEG_SAMPLING_BY_QUALITY, JPEG_SAMPLING_444, JPEG_SAMPLING_422, JPEG_SAMPLING_420})
        for (const int quality : {10, 92, 100})
            for (const int units : {1, 2, 3})
                for (const jpeg_path path : paths()) {
                    const int w = std::uniform_int_distribution<int>(1, 70)(random);
                    const int h = std::uniform_int_distribution<int>(1, 120)(random);
                    bytes px(static_cast<size_t>(w) * h * 4);
                    for (size_t i = 0; i < px.size(); ++i)
                        px[i] = static_cast<uint8_t>((i / 4 / static_cast<size_t>(w) / 8 % 2 ? 230 : 10) + random() % 24);
                    const encode_settings settings{quality, false, sampling};
                    bytes out;
                    const jpeg_stream_ptr s = jpeg_stream_start(w, h, settings, put, &out, path);
                    ASSERT_TRUE(s && jpeg_stream_writes(*s));
                    const int rows = units * jpeg_stream_unit(*s);
                    std::vector<jpeg_band_symbols> bands(static_cast<size_t>((h + rows - 1) / rows));
                    for (size_t b = bands.size(); b-- > 0;) {
                        const int first = static_cast<int>(b) * rows;
                        ASSERT_TRUE(jpeg_stream_symbols(*s, px.data() + static_cast<size_t>(first) * w * 4,
                                                        std::min(rows, h - first), bands[b]));
                    }
                    for (jpeg_band_symbols &band : bands)
                        jpeg_stream_put(*s, band);
                    ASSERT_FALSE(jpeg_stream_end_pass(*s));
                    ASSERT_EQ(out, ours(w, h, px, path, settings))
                        << w << "x" << h << " at quality " << quality << ", sampling " << sampling << ", bands of "
                        << rows << " rows" << name_of(path);
                }
}

TEST(JpegWriter, AutomaticChoiceIsOneOfThePaths)
{
    const bytes px = pattern(33, 20);
    EXPECT_EQ(ours(33, 20, px, JPEG_PATH_AUTO), ours(33, 20, px, paths().back()));
    if (!jpeg_has_avx512())
        GTEST_SKIP() << "this CPU has no AVX-512: only " << (jpeg_has_avx2() ? "SSE2 and AVX2" : "SSE2")
                     << " were compared";
}

} // namespace
