// Files made to reach the decoder's known faults, each refused (or, for
// 16-bit PNM, decoded correctly) quickly and cleanly; and valid files of the
// same formats, which must still decode.
#include "vantle.cpp"
#include "codecs/decoder_guards.h"
#include "codecs/png/deflate.h"

#include "support.h"

namespace {

class HostileFiles : public ScratchDir {
protected:
    // Loads `file`; answers "" when it decoded, else the failure's reason.
    std::string reason(const bytes &file, rgba_image *img = nullptr)
    {
        write_file(path("f"), file);
        rgba_image local;
        image_format format;
        if (load_image(path("f").c_str(), img ? img : &local, &format))
            return "";
        const std::string prefix = "cannot decode image " + path("f") + " (";
        const std::string text = s_err;
        EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
        return text.substr(prefix.size(), text.size() - prefix.size() - 1);
    }
};

bytes png_chunk(const char *type, const bytes &body)
{
    bytes c;
    put32be(c, static_cast<uint32_t>(body.size()));
    append(c, type);
    c.insert(c.end(), body.begin(), body.end());
    put32be(c, 0); // the decoder does not check CRCs
    return c;
}

bytes png_header(uint32_t w, uint32_t h, uint8_t depth, uint8_t colour)
{
    bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, ihdr;
    put32be(ihdr, w), put32be(ihdr, h);
    ihdr.insert(ihdr.end(), {depth, colour, 0, 0, 0});
    const bytes chunk = png_chunk("IHDR", ihdr);
    b.insert(b.end(), chunk.begin(), chunk.end());
    return b;
}

// A baseline JPEG header up to its frame: SOI, then the given segments, then SOF0.
bytes jpeg_with(const bytes &before_frame, uint16_t w, uint16_t h, const bytes &after_frame = {})
{
    bytes b = before_frame;
    b.insert(b.begin(), {0xFF, 0xD8});
    b.insert(b.end(), {0xFF, 0xC0, 0, 11, 8});
    put16be(b, h), put16be(b, w);
    b.insert(b.end(), {1, 1, 0x11, 0});
    b.insert(b.end(), after_frame.begin(), after_frame.end());
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

bytes dht(uint8_t table, int codes)
{
    bytes b = {0xFF, 0xC4};
    put16be(b, static_cast<unsigned>(2 + 17 + codes));
    b.push_back(table);
    for (int i = 0; i < 16; ++i)
        b.push_back(static_cast<uint8_t>(i < 15 ? codes / 15 : codes - 15 * (codes / 15)));
    b.insert(b.end(), static_cast<size_t>(codes), 0);
    return b;
}

TEST_F(HostileFiles, HuffmanTablesOfMoreThan256CodesAreRefusedWhereverTheyAre)
{
    const std::string bad = "Huffman table with more than 256 codes";
    EXPECT_EQ(reason(jpeg_with(dht(0x00, 257), 8, 8)), bad);
    EXPECT_EQ(reason(jpeg_with(dht(0x13, 300), 8, 8)), bad);
    // Between scans, where a progressive file puts them: after a scan header and its data.
    bytes scan = {0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0, 0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD0, 0x78};
    const bytes late = dht(0x10, 257);
    scan.insert(scan.end(), late.begin(), late.end());
    EXPECT_EQ(reason(jpeg_with(dht(0x00, 12), 8, 8, scan)), bad);
    // Stray bytes between segments before the frame are stepped over by the
    // decoder, and so by the check.
    bytes stray = dht(0x00, 12);
    stray.insert(stray.end(), {0x00, 0x11});
    stray.insert(stray.end(), late.begin(), late.end());
    EXPECT_EQ(reason(jpeg_with(stray, 8, 8)), bad);
    // A table of exactly 256 codes is the decoder's business, not a refusal.
    EXPECT_NE(reason(jpeg_with(dht(0x00, 256), 8, 8)), bad);
}

// A progressive grey 8 x 8 JPEG of 1 + ac_scans scans: the DC scan, then
// scans of the whole band that each end the block at once (one bit a scan,
// as an end-of-band run takes a few bits for thousands of blocks).
bytes progressive_jpeg(int ac_scans)
{
    bytes b = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
    b.insert(b.end(), 64, 1);
    b.insert(b.end(), {0xFF, 0xC2, 0, 11, 8, 0, 8, 0, 8, 1, 1, 0x11, 0});
    for (uint8_t table : {0x00, 0x10}) { // one code of one bit, for symbol 0: a DC difference of 0, the band's end
        b.insert(b.end(), {0xFF, 0xC4, 0, 20, table, 1});
        b.insert(b.end(), 16, 0);
    }
    auto scan = [&b](uint8_t first, uint8_t last) { b.insert(b.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0, first, last, 0, 0x7F}); };
    scan(0, 0);
    for (int k = 0; k < ac_scans; ++k)
        scan(1, 63);
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

// The decoder walks every block of the image in every scan: a large image of
// thousands of scans that hold a few bytes each would take it many seconds.
TEST_F(HostileFiles, JpegsOfMoreScansThanEncodersWriteAreRefused)
{
    rgba_image img;
    ASSERT_EQ(reason(progressive_jpeg(499), &img), "");
    EXPECT_EQ(bytes(img.pixels.get(), img.pixels.get() + 4), (bytes{128, 128, 128, 255}));
    EXPECT_EQ(reason(progressive_jpeg(500)), "more than 500 scans");
    EXPECT_EQ(reason(progressive_jpeg(16000)), "more than 500 scans");
}

// An indexed 8 x 8 PNG at 8 bits whose pixel (x, y) is index x + 8y, its
// image data one stored deflate block; Adam7-interlaced if asked.
struct indexed_png {
    bytes palette, trns;
    bool interlaced = false;
    bool second_palette = false; // the palette given twice
    bool checksum = true;        // false: the stream ends without its checksum
};

bytes indexed_png_file(const indexed_png &p)
{
    bytes raw;
    struct pass { int x0, y0, dx, dy; };
    const pass whole[] = {{0, 0, 1, 1}};
    const pass adam7[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const pass &q : p.interlaced ? std::vector<pass>(adam7, adam7 + 7) : std::vector<pass>(whole, whole + 1))
        for (int y = q.y0; y < 8; y += q.dy) {
            raw.push_back(0); // no filter
            for (int x = q.x0; x < 8; x += q.dx)
                raw.push_back(static_cast<uint8_t>(x + 8 * y));
        }
    bytes z = {0x78, 0x01, 1, static_cast<uint8_t>(raw.size()), 0, static_cast<uint8_t>(~raw.size()), 0xFF};
    z.insert(z.end(), raw.begin(), raw.end());
    if (p.checksum)
        put32be(z, adler32(1, raw.data(), raw.size()));
    bytes b = png_header(8, 8, 8, 3);
    b[28] = p.interlaced;
    for (const bytes &chunk : {png_chunk("PLTE", p.palette), p.second_palette ? png_chunk("PLTE", p.palette) : bytes{},
                               p.trns.empty() ? bytes{} : png_chunk("tRNS", p.trns), png_chunk("IDAT", z), png_chunk("IEND", {})})
        b.insert(b.end(), chunk.begin(), chunk.end());
    return b;
}

// stb keeps the palette in memory it never clears: an index past the
// palette's end would read what an earlier decode left there. Here it is
// opaque black, whichever decoder takes the file and whatever came before.
TEST_F(HostileFiles, PaletteIndicesPastTheEndAreOpaqueBlackInEveryDecoder)
{
    // Every entry of a full palette, some colour half transparent: what a
    // decode of it leaves behind would show.
    indexed_png full;
    full.interlaced = true;
    for (int i = 0; i < 256; ++i)
        full.palette.insert(full.palette.end(), {201, 202, 203});
    full.trns.assign(256, 77);
    const bytes dirty = indexed_png_file(full);

    const bytes two = {10, 20, 30, 200, 100, 50};
    indexed_png interlaced{two}, twice{two}, no_checksum{two};
    interlaced.interlaced = true;
    twice.second_palette = true;
    no_checksum.checksum = false;
    const struct {
        const char *what;
        bytes file;
    } files[] = {
        {"own decoder", indexed_png_file(indexed_png{two})},
        {"interlaced", indexed_png_file(interlaced)},
        {"a second palette", indexed_png_file(twice)},
        {"a stream without its checksum", indexed_png_file(no_checksum)},
    };
    for (bool after_dirty : {false, true})
        for (const auto &f : files) {
            SCOPED_TRACE(std::string(f.what) + (after_dirty ? ", after a full palette" : ""));
            if (after_dirty) {
                vantle_image *before = vantle_image_load_memory(dirty.data(), dirty.size());
                ASSERT_NE(before, nullptr) << vantle_last_error();
                EXPECT_EQ(vantle_image_pixels(before)[3], 77);
                vantle_image_free(before);
            }
            vantle_image *image = vantle_image_load_memory(f.file.data(), f.file.size());
            ASSERT_NE(image, nullptr) << vantle_last_error();
            const uint8_t *px = vantle_image_pixels(image);
            bytes want;
            for (int i = 0; i < 64; ++i)
                want.insert(want.end(), {i < 2 ? two[3 * i] : uint8_t{0}, i < 2 ? two[3 * i + 1] : uint8_t{0},
                                         i < 2 ? two[3 * i + 2] : uint8_t{0}, 255});
            EXPECT_EQ(bytes(px, px + 64 * 4), want);
            vantle_image_free(image);
        }
    // The black entries are not the file's palette: transparency for more
    // entries than the file's palette has is refused as before.
    indexed_png long_trns{two, bytes(3, 0)};
    long_trns.interlaced = true;
    EXPECT_EQ(reason(indexed_png_file(long_trns)), "bad tRNS len");
}

TEST_F(HostileFiles, TruncatedRunLengthHdrIsRefusedAndAWholeOneDecodes)
{
    const std::string header = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 8\n";
    bytes whole;
    append(whole, header);
    for (int row = 0; row < 2; ++row) {
        whole.insert(whole.end(), {2, 2, 0, 8});
        whole.insert(whole.end(), {128 + 8, 128, 128 + 8, 64, 128 + 8, 0, 128 + 8, 129}); // four runs of 8
    }
    rgba_image img;
    ASSERT_EQ(reason(whole, &img), "");
    EXPECT_EQ(img.pixels.get()[0], 255); // 128 x 2^(129-136) = 1.0
    for (size_t cut : {whole.size() - 1, whole.size() - 2, header.size() + 6, header.size() + 4}) {
        bytes truncated(whole.begin(), whole.begin() + static_cast<long>(cut));
        EXPECT_EQ(reason(truncated), "truncated run-length data") << "cut at " << cut;
    }
    bytes flat_short;
    append(flat_short, "#?RGBE\nFORMAT=32-bit_rle_rgbe\n\n-Y 3 +X 3\n");
    flat_short.insert(flat_short.end(), 4 * 9 - 1, 128);
    EXPECT_EQ(reason(flat_short), "file shorter than its pixels");
}

TEST_F(HostileFiles, SixteenBitPnmDecodesBigEndianAndShortFilesAreRefused)
{
    rgba_image grey, colour;
    ASSERT_EQ(reason(pnm_of(2, 1, 1, 65535, {0x1234, 0xFF01}), &grey), "");
    EXPECT_EQ(bytes(grey.pixels.get(), grey.pixels.get() + 8), (bytes{0x12, 0x12, 0x12, 255, 0xFF, 0xFF, 0xFF, 255}));
    ASSERT_EQ(reason(pnm_of(1, 2, 3, 1000, {0x0102, 0x0304, 0x0506, 0xA0B0, 0xC0D0, 0xE0F0}), &colour), "");
    EXPECT_EQ(bytes(colour.pixels.get(), colour.pixels.get() + 8), (bytes{1, 3, 5, 255, 0xA0, 0xC0, 0xE0, 255}));

    bytes short16 = pnm_of(4, 4, 3, 65535, std::vector<unsigned>(48, 7));
    short16.pop_back();
    EXPECT_EQ(reason(short16), "file shorter than its pixels");
    bytes short8 = pnm_of(4, 4, 1, 255, std::vector<unsigned>(16, 7));
    short8.pop_back();
    EXPECT_EQ(reason(short8), "file shorter than its pixels");
}

TEST_F(HostileFiles, SixteenBitPngsNear2GiBAreRefusedBeforeDecoding)
{
    bytes png = png_header(32768, 16384, 16, 0);
    const bytes idat = png_chunk("IDAT", {0x78, 0x9C, 0x03, 0x00}), end = png_chunk("IEND", {});
    png.insert(png.end(), idat.begin(), idat.end());
    png.insert(png.end(), end.begin(), end.end());
    EXPECT_EQ(reason(png), "image too large");
}

// Only files that may fail with an unknown critical chunk's name take turns
// to decode; a well-formed PNG never does.
TEST(SharedReason, TakenOnlyByPngsThatMayNameAnUnknownCriticalChunk)
{
    const bytes valid = png_of(3, 2, pattern(3, 2)), end = png_chunk("IEND", {});
    auto with_chunk_after_header = [&](const char *type, uint32_t length = 0) {
        bytes b = valid, c = png_chunk(type, {});
        c[0] = static_cast<uint8_t>(length >> 24), c[3] = static_cast<uint8_t>(length);
        b.insert(b.begin() + 33, c.begin(), c.end());
        return b;
    };
    bytes no_end = valid;
    no_end.resize(no_end.size() - end.size());
    const struct {
        const char *what;
        bytes file;
        bool shared;
    } rows[] = {
        {"well-formed", valid, false},
        {"unknown ancillary chunk", with_chunk_after_header("qabc"), false},
        {"unknown critical chunk", with_chunk_after_header("Qabc"), true},
        {"critical chunk after IEND", [&] { bytes b = valid; append(b, "\0\0\0\0Qabc"); return b; }(), false},
        {"no IEND: zeros read past the end", no_end, true},
        {"a chunk running past the end", with_chunk_after_header("tEXt", 0x7F0000FF), true},
        {"not a PNG", jpeg_of(3, 2, pattern(3, 2)), false},
    };
    for (const auto &r : rows)
        EXPECT_EQ(decode_writes_shared_reason(r.file.data(), r.file.size()), r.shared) << r.what;
}

TEST_F(HostileFiles, ShortUncompressedFilesAreRefused)
{
    bytes tga = tga_of(64, 64, pattern(64, 64));
    tga.resize(28);
    EXPECT_EQ(reason(tga), "file shorter than its pixels");
    bytes bmp = bmp_of(16, 16, pattern(16, 16));
    bmp.pop_back();
    EXPECT_EQ(reason(bmp), "file shorter than its pixels");
    // The decoder reads the compression field as signed (so 0xFFFFFFFF passes
    // as uncompressed) and any depth above 24 bits as 32.
    bytes claim = bmp_of(5, 3, pattern(5, 3));
    claim[22] = 0x03, claim[23] = 0x00, claim[24] = 0x80, claim[25] = 0x00; // 8,388,611 rows
    claim[30] = claim[31] = claim[32] = claim[33] = 0xFF;
    EXPECT_EQ(reason(claim), "file shorter than its pixels");
    claim[28] = 48;
    EXPECT_EQ(reason(claim), "file shorter than its pixels");
    bytes psd = psd_of(16, 16, pattern(16, 16, false));
    psd.pop_back();
    EXPECT_EQ(reason(psd), "file shorter than its pixels");
}

TEST_F(HostileFiles, TinyFilesClaimingHugeImagesAreRefused)
{
    const bytes gif_screen_only = {'G', 'I', 'F', '8', '9', 'a', 0x82, 0x5A, 0x82, 0x5A, 0, 0, 0};
    EXPECT_EQ(reason(gif_screen_only), "no image data");
    bytes gif_small_frame = gif_of(2, 1, bytes(12, 0), {{1, 2}});
    gif_small_frame[6] = 0x82, gif_small_frame[7] = 0x5A, gif_small_frame[8] = 0x82, gif_small_frame[9] = 0x5A;
    EXPECT_EQ(reason(gif_small_frame), "image larger than its data can hold");

    bytes psd = psd_of(1, 1, pattern(1, 1));
    psd[14] = 0x00, psd[15] = 0xFF, psd[16] = 0xC0, psd[17] = 0x00; // height 16,760,832
    psd[39] = 1;                                                    // run-length compressed
    EXPECT_EQ(reason(psd), "image larger than its data can hold");

    psd = psd_of(1, 1, pattern(1, 1));
    psd[13] = 0;                                                    // no channels at all
    psd[14] = 0x00, psd[15] = 0x40, psd[16] = 0x00, psd[17] = 0x00; // 4,194,304 rows
    EXPECT_EQ(reason(psd), "image larger than its data can hold");

    bytes png = png_header(100, 100, 8, 6), idat;
    put32be(idat, 0x7FFFFFF0);
    append(idat, "IDAT");
    idat.insert(idat.end(), 16, 0);
    png.insert(png.end(), idat.begin(), idat.end());
    EXPECT_EQ(reason(png), "outofdata");

    EXPECT_EQ(reason(jpeg_with(dht(0x00, 12), 20000, 20000)), "image larger than its data can hold");

    bytes tga = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 32, 0x28, 0xFF, 1, 2, 3, 4};
    EXPECT_EQ(reason(tga), "image larger than its data can hold");

    bytes pic = pic_of(1, 1, {1, 2, 3, 4});
    pic[92] = 0xFF, pic[93] = 0xFF, pic[94] = 0xFF, pic[95] = 0xFF;
    EXPECT_EQ(reason(pic), "image larger than its data can hold");
}

TEST_F(HostileFiles, DecoderAllocationsStartZeroed)
{
    // A run-length TGA that stops early leaves the rest of its pixels as the
    // decoder's buffer held them. Dirty the heap first so stale bytes would show.
    for (int i = 0; i < 8; ++i) {
        void *p = std::malloc(64 * 64 * 4);
        std::memset(p, 0xAB, 64 * 64 * 4);
        std::free(p);
    }
    bytes tga = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 64, 0, 32, 0x28};
    tga.insert(tga.end(), {0x80 | 3, 9, 9, 9, 9}); // one run of 4 pixels, then nothing
    tga.insert(tga.end(), 40, 0);                   // room for the size bound, decoded as raw pixels
    rgba_image img;
    ASSERT_EQ(reason(tga, &img), "");
    bool stale = false;
    for (size_t i = 0; i < 64 * 64 * 4; ++i)
        stale |= img.pixels.get()[i] == 0xAB;
    EXPECT_FALSE(stale);
}

TEST_F(HostileFiles, EmptyImagesAreRefused)
{
    EXPECT_EQ(reason(pnm_of(0, 5, 1, 255, {})), "empty image");
}

TEST_F(HostileFiles, LargeValidImagesStillDecode)
{
    bytes solid(static_cast<size_t>(2048) * 1024 * 4, 200);
    rgba_image img;
    EXPECT_EQ(reason(png_of(2048, 1024, solid), &img), "");
    EXPECT_EQ(img.width, 2048);
    EXPECT_EQ(reason(jpeg_of(2048, 1024, solid)), "");
    EXPECT_EQ(reason(bmp_of(2048, 1024, solid)), "");
}

} // namespace
