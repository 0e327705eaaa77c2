// Image files: reading, format detection and choice, and safe writing.
#include "vantle.cpp"

#include "support.h"

#include <csignal>
#include <cstring>
#include <thread>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

using ImageFiles = ScratchDir;

// Bundles load_image's status with its two outputs, so that a test can check the result, the
// pixels and the format of one load together.
struct load_result {
    int ok;
    rgba_image img;
    image_format format;
};

load_result load(const std::string &path)
{
    // A failed load_image leaves the format as it found it, so it gets a value here and is not
    // read uninitialised by a test that expects failure.
    load_result r{0, {}, static_cast<image_format>(0)};
    r.ok = load_image(path.c_str(), &r.img, &r.format);
    return r;
}

// Copies the pixels out as tightly packed RGBA. The image must hold width x height x 4 bytes; the
// cast comes first so that the product is worked out in size_t and not in int.
bytes pixels_of(const rgba_image &img)
{
    return {img.pixels.get(), img.pixels.get() + static_cast<size_t>(img.width) * img.height * 4};
}

// ---------------------------------------------------------------------------
// Reading every format

TEST_F(ImageFiles, EveryDecodableFormatArrivesAsRgba)
{
    // The opaque pattern serves the formats written here without alpha: it can match their decoded
    // pixels because its alpha bytes are 255.
    const bytes rgba = pattern(3, 2), opaque = pattern(3, 2, false);
    bytes rgb_samples, grey_samples, grey_rgba;
    // One step is one RGBA pixel, so the 24 bytes give 18 RGB samples and 6 grey ones. The grey
    // sample is the pixel's red, which a decoder must repeat into three channels with alpha 255.
    for (size_t i = 0; i < opaque.size(); i += 4) {
        rgb_samples.insert(rgb_samples.end(), {opaque[i], opaque[i + 1], opaque[i + 2]});
        grey_samples.push_back(opaque[i]);
        grey_rgba.insert(grey_rgba.end(), {opaque[i], opaque[i], opaque[i], 255});
    }
    // Four RGB colours: index 0 is black, 1 red, 2 green and 3 blue.
    const bytes palette = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    // The second frame is blue throughout, so a loader that went on to it, or drew it over the
    // first, would not match the expected pixels.
    const bytes frame1 = {0, 1, 2, 3, 2, 1}, frame2 = {3, 3, 3, 3, 3, 3};
    // The first frame looked up in the palette: 0, 1, 2, 3, 2, 1 becomes black, red, green, blue,
    // green, red.
    const bytes gif_rgba = {0, 0, 0, 255, 255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255};
    // RGBE (128, 128, 128, 129) is 1.0, which maps to 255; exponent 0 is black.
    const bytes rgbe = {128, 128, 128, 129, 0, 0, 0, 0, 128, 0, 0, 129, 0, 128, 0, 129, 0, 0, 128, 129, 0, 0, 0, 0};
    // The channels are either 0 or 1.0 (128 x 2^(129 - 136) = 1), and a gamma curve leaves both
    // where they are, so the expected bytes are exact.
    const bytes hdr_rgba = {255, 255, 255, 255, 0, 0, 0, 255, 255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 0, 0, 0, 255};
    std::vector<unsigned> p6(rgb_samples.begin(), rgb_samples.end()), p5(grey_samples.begin(), grey_samples.end());

    // The format is the one load_image reports, not the file's own: a TGA, PSD, PIC, PNM, GIF or
    // HDR file comes back as PNG.
    struct row { const char *name; bytes file; bytes want; image_format format; };
    const row rows[] = {
        {"a.png", png_of(3, 2, rgba), rgba, IMAGE_FORMAT_PNG},
        {"a.bmp", bmp_of(3, 2, rgba), rgba, IMAGE_FORMAT_BMP},
        {"a.tga", tga_of(3, 2, rgba), rgba, IMAGE_FORMAT_PNG},
        {"a.psd", psd_of(3, 2, opaque), opaque, IMAGE_FORMAT_PNG},
        {"a.pic", pic_of(3, 2, rgba), rgba, IMAGE_FORMAT_PNG},
        {"a.ppm", pnm_of(3, 2, 3, 255, p6), opaque, IMAGE_FORMAT_PNG},
        {"a.pgm", pnm_of(3, 2, 1, 255, p5), grey_rgba, IMAGE_FORMAT_PNG},
        {"a.gif", gif_of(3, 2, palette, {frame1, frame2}), gif_rgba, IMAGE_FORMAT_PNG}, // first frame only
        {"a.hdr", hdr_of(3, 2, rgbe), hdr_rgba, IMAGE_FORMAT_PNG},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        write_file(path(r.name), r.file);
        load_result got = load(path(r.name));
        // Stops at a failed load, because the checks below read pixels that would not be there.
        ASSERT_EQ(got.ok, 1) << s_err;
        EXPECT_EQ(got.img.width, 3);
        EXPECT_EQ(got.img.height, 2);
        EXPECT_EQ(pixels_of(got.img), r.want);
        EXPECT_EQ(got.format, r.format);
        EXPECT_STREQ(s_err, "");
    }

    // JPEG is lossy, so the colours are not compared; the format and the six alpha bytes (3, 7, up
    // to 23) are exact.
    write_file(path("a.jpg"), jpeg_of(3, 2, rgba));
    load_result jpeg = load(path("a.jpg"));
    ASSERT_EQ(jpeg.ok, 1) << s_err;
    EXPECT_EQ(jpeg.format, IMAGE_FORMAT_JPEG);
    for (size_t i = 3; i < 24; i += 4)
        EXPECT_EQ(jpeg.img.pixels.get()[i], 255);
}

// The rows fix the order of the rules: a JPEG, PNG or BMP signature wins over the name, then a
// known extension decides, and PNG is left for the rest. A lone 0xFF is too short for a JPEG
// signature, so "one.jpg" is JPEG by its name and "one" is PNG by default.
TEST_F(ImageFiles, FormatIsToldByLeadingBytesThenByName)
{
    const bytes jpeg = jpeg_of(2, 2, pattern(2, 2)), png = png_of(2, 2, pattern(2, 2));
    // A GIF has no output format of its own here, so its signature settles nothing and the name
    // decides.
    const bytes gif = gif_of(2, 1, bytes(12, 0), {{1, 2}});
    struct row { const char *name; bytes data; image_format want; };
    const row rows[] = {
        {"photo.png", jpeg, IMAGE_FORMAT_JPEG},
        {"pic.jpg", png, IMAGE_FORMAT_PNG},
        {"anim.gif", gif, IMAGE_FORMAT_PNG},
        {"anim.bmp", gif, IMAGE_FORMAT_BMP},
        {"short.bmp", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}, IMAGE_FORMAT_BMP}, // 7 bytes: not a PNG signature
        {"ff.jpeg", {0xFF, 0x00, 0x00}, IMAGE_FORMAT_JPEG},
        {"bm.png", {'B', 'M'}, IMAGE_FORMAT_BMP},
        {"one.jpg", {0xFF}, IMAGE_FORMAT_JPEG},
        {"one", {0xFF}, IMAGE_FORMAT_PNG},
    };
    for (const row &r : rows)
        EXPECT_EQ(detect_format(r.data.data(), r.data.size(), r.name), r.want) << r.name;

    // Loading follows the same rule: the contents are decoded as the GIF they are, while the
    // reported format comes from the .bmp name.
    write_file(path("anim.bmp"), gif);
    load_result got = load(path("anim.bmp"));
    ASSERT_EQ(got.ok, 1) << s_err;
    EXPECT_EQ(got.format, IMAGE_FORMAT_BMP);

    // A TGA whose first byte (its id length) is 0xFF is no JPEG: its name decides.
    bytes tga = tga_of(2, 2, pattern(2, 2));
    // The id field follows the 18-byte TGA header, so a length of 255 needs 255 bytes put in at
    // offset 18. Without them the decoder would skip pixel data as if it were the id.
    tga[0] = 0xFF;
    tga.insert(tga.begin() + 18, 255, 'i');
    // .tga is not an output extension, so that name falls through to PNG. The equal pixels show
    // that the id was skipped whole.
    for (const auto &[name, want] : {std::pair{"ff.bmp", IMAGE_FORMAT_BMP}, std::pair{"ff.tga", IMAGE_FORMAT_PNG}}) {
        write_file(path(name), tga);
        got = load(path(name));
        ASSERT_EQ(got.ok, 1) << s_err;
        EXPECT_EQ(got.format, want) << name;
        EXPECT_EQ(pixels_of(got.img), pattern(2, 2)) << name;
    }
}

// Rows of an uncompressed BMP are padded to four bytes, but the last one need
// not be: such a file is whole.
TEST_F(ImageFiles, ABmpWhoseLastRowIsNotPaddedDecodes)
{
    const int w = 1, h = 2; // 24-bit rows of 3 bytes, padded to 4
    bytes b = {'B', 'M'};
    // Writes the low byte first, as BMP wants: 54 becomes 54, 0, 0, 0.
    auto put32 = [&b](uint32_t v) { for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k))); };
    auto put16 = [&b](uint32_t v) { b.push_back(static_cast<uint8_t>(v)), b.push_back(static_cast<uint8_t>(v >> 8)); };
    // With the two letters this makes the 14-byte file header: a file size of 61, a reserved
    // field, and pixels starting at offset 54.
    put32(14 + 40 + 4 + 3), put32(0), put32(14 + 40);
    // The 40-byte info header: one plane, 24 bits, no compression and 7 bytes of pixels (4 for the
    // padded row, 3 for the last). The positive height means that rows are stored bottom up.
    put32(40), put32(w), put32(h), put16(1), put16(24), put32(0), put32(7), put32(0), put32(0), put32(0), put32(0);
    b.insert(b.end(), {30, 20, 10, 0}); // the bottom row, BGR and padding
    b.insert(b.end(), {60, 50, 40});    // the top row, without its padding
    write_file(path("short.bmp"), b);
    const load_result got = load(path("short.bmp"));
    ASSERT_EQ(got.ok, 1) << s_err;
    // The row stored last comes out first, and BGR turns into RGB: 60, 50, 40 is read as 40, 50,
    // 60 with alpha 255.
    EXPECT_EQ(pixels_of(got.img), (bytes{40, 50, 60, 255, 10, 20, 30, 255}));
}

// A failure must return 0, name the path and the reason, and leave both outputs as they were.
// Files that cannot be read and files that cannot be decoded have different wordings.
TEST_F(ImageFiles, UnreadableAndUndecodableFiles)
{
    write_file(path("empty.png"), {});
    write_file(path("one.png"), {0x89});
    // Half of the file still has its signature, so the decoder takes it for a PNG and then runs
    // out of data, rather than finding an unknown type.
    write_file(path("cut.png"), [] { bytes p = png_of(64, 64, pattern(64, 64)); p.resize(p.size() / 2); return p; }());
    write_file(path("text.png"), {'h', 'e', 'l', 'l', 'o'});
    struct row { std::string path, want; };
    const row rows[] = {
        {path("missing.png"), "cannot read file: " + path("missing.png")},
        {path("empty.png"), "cannot read file: " + path("empty.png") + " (empty file)"},
        {dir, "cannot read file: " + dir},
        {path("one.png"), "cannot decode image " + path("one.png") + " (unknown image type)"},
        {path("text.png"), "cannot decode image " + path("text.png") + " (unknown image type)"},
        {path("cut.png"), "cannot decode image " + path("cut.png") + " (outofdata)"},
    };
    for (const row &r : rows) {
        rgba_image img;
        // None of these paths would yield BMP, so finding it still there afterwards shows that the
        // failed load did not write the format.
        image_format format = IMAGE_FORMAT_BMP;
        EXPECT_EQ(load_image(r.path.c_str(), &img, &format), 0);
        EXPECT_EQ(std::string(s_err), r.want);
        EXPECT_FALSE(img.pixels);
        EXPECT_EQ(format, IMAGE_FORMAT_BMP);
    }
}

TEST_F(ImageFiles, FilesOf2GiBOrMoreAreRefusedBeforeReading)
{
    const std::string big = path("big.png");
    FILE *f = std::fopen(big.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // 2^31 bytes is the first size past the largest int, 2147483647. INT64_C keeps the shift
    // itself from overflowing an int.
    ASSERT_EQ(ftruncate(fileno(f), INT64_C(1) << 31), 0); // sparse: costs no disk
    std::fclose(f);
    load_result got = load(big);
    EXPECT_EQ(got.ok, 0);
    EXPECT_EQ(std::string(s_err), "cannot read file: " + big + " (2 GiB or larger)");
}

// Address-space limits do not combine with the sanitizers' shadow memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
// A constant tested at run time, so the test below is still compiled in a sanitized build and
// merely skipped there.
constexpr bool sanitized = false;
#endif

// The file is under the 2 GiB limit, so it gets past the size check, but its contents cannot fit
// in the address space allowed. The failure must then be reported as lack of memory and must not
// end the process.
TEST_F(ImageFiles, AFileTooLargeForTheMemoryLeftIsRefusedSayingSo)
{
    if (sanitized)
        GTEST_SKIP() << "address-space limits cannot be combined with the sanitizers, which reserve more";
    const std::string big = path("big.png");
    FILE *f = std::fopen(big.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), INT64_C(1) << 30), 0); // sparse: costs no disk
    std::fclose(f);
    // The limit is set in a child process, since it would otherwise starve the tests that follow
    // in this one.
    const pid_t pid = fork();
    if (pid == 0) {
        // 512 MiB, half the size of the file, as both the soft and the hard limit.
        const rlimit limit{512u << 20, 512u << 20};
        setrlimit(RLIMIT_AS, &limit);
        const bool refused = vantle_image_load(big.c_str()) == nullptr &&
                             std::string(vantle_last_error()) == "cannot read file: " + big + " (out of memory)";
        // _exit ends the child at once: it must neither run the parent's exit handlers nor flush a
        // second copy of its buffered output, nor carry on with the test.
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status, so this must hold before the status is looked
    // at.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------------------
// Choosing the output format

TEST(FormatChoice, ExtensionsInAnyCase)
{
    struct row { const char *path; image_format fallback, want; };
    // The last extension counts, and ".png" is one while "png" is not. Where an extension is
    // recognised the fallback differs from the wanted format, so returning the fallback by mistake
    // would show.
    const row rows[] = {
        {"OUT.JPEG", IMAGE_FORMAT_PNG, IMAGE_FORMAT_JPEG}, {"x.Jpg", IMAGE_FORMAT_PNG, IMAGE_FORMAT_JPEG},
        {"a.jpg.png", IMAGE_FORMAT_JPEG, IMAGE_FORMAT_PNG}, {"x.BMP", IMAGE_FORMAT_PNG, IMAGE_FORMAT_BMP},
        {"noext", IMAGE_FORMAT_BMP, IMAGE_FORMAT_BMP},      {"out.dat", IMAGE_FORMAT_JPEG, IMAGE_FORMAT_JPEG},
        {".png", IMAGE_FORMAT_JPEG, IMAGE_FORMAT_PNG},      {"png", IMAGE_FORMAT_JPEG, IMAGE_FORMAT_JPEG},
        {"x.gif", IMAGE_FORMAT_BMP, IMAGE_FORMAT_BMP},      {nullptr, IMAGE_FORMAT_JPEG, IMAGE_FORMAT_JPEG},
    };
    for (const row &r : rows)
        EXPECT_EQ(format_from_path(r.path, r.fallback), r.want) << (r.path ? r.path : "(null)");
    // The fold is a byte rule, not a letter rule: '\x0e' | 0x20 == '.'.
    EXPECT_EQ(str_ends_with_nocase("a\x0ePnG", ".png"), 1);
    EXPECT_EQ(str_ends_with_nocase("", ""), 1);
    // A text shorter than the suffix does not match, even though it equals the suffix's end.
    EXPECT_EQ(str_ends_with_nocase("g", "png"), 0);
}

// ---------------------------------------------------------------------------
// Writing

uint32_t le32(const bytes &b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24; }

TEST_F(ImageFiles, EachOutputFormatByItsBytes)
{
    const bytes rgba = pattern(5, 3);
    ASSERT_EQ(save_image(path("o.png").c_str(), 5, 3, rgba.data(), IMAGE_FORMAT_PNG), 1);
    ASSERT_EQ(save_image(path("o.jpg").c_str(), 5, 3, rgba.data(), IMAGE_FORMAT_JPEG), 1);
    ASSERT_EQ(save_image(path("o.bmp").c_str(), 5, 3, rgba.data(), IMAGE_FORMAT_BMP), 1);

    // The offsets follow from the PNG layout: 8 bytes of signature, 8 of chunk length and type,
    // then the header's width at 16, height at 20 and bit depth at 24. The header chunk ends with
    // its CRC at byte 32.
    const bytes png = read_file_bytes(path("o.png"));
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png[24], 8);  // bit depth
    EXPECT_EQ(png[25], 6);  // colour type: RGBA
    EXPECT_EQ(png[28], 0);  // not interlaced
    EXPECT_EQ(decode(png).rgba, rgba);

    const bytes jpg = read_file_bytes(path("o.jpg"));
    ASSERT_GT(jpg.size(), 4u);
    EXPECT_EQ(jpg[0], 0xFF);
    EXPECT_EQ(jpg[1], 0xD8);
    int w, h, channels;
    ASSERT_EQ(stbi_info_from_memory(jpg.data(), static_cast<int>(jpg.size()), &w, &h, &channels), 1);
    EXPECT_EQ(channels, 3); // no alpha stored
    const decoded back = decode(jpg);
    for (size_t i = 3; i < back.rgba.size(); i += 4)
        EXPECT_EQ(back.rgba[i], 255);
    // Quality 92: each quantiser is (base x 16 + 50) / 100, at least 1; the
    // tables' first entries in zigzag order come from 16, 11, 12, 14 (luma)
    // and 17, 18, 18 (chroma).
    ASSERT_EQ(jpg[20], 0xFF);
    // The two bytes of the start marker and the 18 of the JFIF segment put this marker at 20. Its
    // length and the table's id follow, so the first entries begin at 25.
    ASSERT_EQ(jpg[21], 0xDB); // the quantisation tables
    // 16 gives (256 + 50) / 100 = 3, while 11, 12 and 14 give 226, 242 and 274 over 100, each cut
    // down to 2.
    EXPECT_EQ(bytes(jpg.begin() + 25, jpg.begin() + 29), (bytes{3, 2, 2, 2}));
    EXPECT_EQ(jpg[25 + 64], 1);                                      // then the chroma table
    // 17 gives 322 / 100 and 18 gives 338 / 100, both cut down to 3.
    EXPECT_EQ(bytes(jpg.begin() + 90, jpg.begin() + 93), (bytes{3, 3, 3}));
    // The frame: baseline, three components, none subsampled.
    const size_t frame = 25 + 64 + 1 + 64;
    EXPECT_EQ(bytes(jpg.begin() + frame, jpg.begin() + frame + 2), (bytes{0xFF, 0xC0}));
    // Marker, length, precision, height and width take 2 + 2 + 1 + 2 + 2 bytes, which puts the
    // component count at 9.
    EXPECT_EQ(jpg[frame + 9], 3);
    // A component takes three bytes, and its sampling factors are the second; 0x11 is 1 x 1, so
    // chroma is kept at full size.
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(jpg[frame + 11 + 3 * c], 0x11) << "component " << c;

    const bytes bmp = read_file_bytes(path("o.bmp"));
    // The alpha mask read below ends at byte 69.
    ASSERT_GT(bmp.size(), 70u);
    EXPECT_EQ(le32(bmp, 14), 108u);        // version-4 info header
    EXPECT_EQ(bmp[28], 32);                // bits per pixel
    EXPECT_EQ(le32(bmp, 66), 0xFF000000u); // alpha mask
    EXPECT_EQ(decode(bmp).rgba, rgba);

    // Just the three outputs remain, with no temporary file beside them.
    EXPECT_EQ(entries(), (std::vector<std::string>{"o.bmp", "o.jpg", "o.png"}));
}

// A PNG's bytes leave the writer in blocks, its image data's length goes in
// after them, and a stream longer than the data stored verbatim is cut back
// and stored instead (the noise is large enough that more of the longer
// stream than the stored form takes is in the file by then). Into a file,
// through a pipe, into memory, and with a chunk of metadata inserted after
// the header, the bytes are the reference encoder's.
TEST_F(ImageFiles, APngIsTheSameBytesWhereverItGoes)
{
    struct canvas {
        const char *name;
        int w, h;
        bytes rgba;
    };
    bytes noise(900 * 900 * 4), smooth = pattern(640, 480);
    // The local vector hides the function of the same name, hence the leading colons.
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = ::noise(static_cast<uint32_t>(i), 0, 0);
    for (size_t i = 0; i < smooth.size(); ++i)
        smooth[i] = static_cast<uint8_t>(smooth[i] + (::noise(static_cast<uint32_t>(i), 1, 0) & 7)); // a little grain
    const canvas canvases[] = {{"compressed", 640, 480, smooth}, {"stored", 900, 900, noise}};
    // A whole chunk ready for insertion: the length 5 counts the key, its zero byte and the value,
    // but not the four letters of the type. The text's own length, 9, is given because a zero byte
    // inside it would otherwise end the string early.
    const bytes text = [] {
        bytes chunk;
        put32be(chunk, 5);
        for (char c : std::string("tEXtkey\0v", 9))
            chunk.push_back(static_cast<uint8_t>(c));
        put32be(chunk, 0x12345678); // no reader checks it here
        return chunk;
    }();
    owned_bytes metadata;
    ASSERT_TRUE(metadata.allocate(text.size()));
    std::memcpy(metadata.data, text.data(), text.size());

    for (const canvas &c : canvases) {
        const bytes want = png_of(c.w, c.h, c.rgba);
        ASSERT_GT(want.size(), size_t{128} * 1024) << c.name; // more than one block
        // Stored data is a little larger than the pixels, since filter bytes and block headers are
        // added to them. That should be true of the noise alone.
        EXPECT_EQ(want.size() > c.rgba.size(), c.w == 900) << c.name; // stored, or not
        bytes with_text = want;
        // The signature takes 8 bytes and the header chunk 25, so metadata goes in at 33.
        with_text.insert(with_text.begin() + 33, text.begin(), text.end());

        ASSERT_EQ(save_image(path("a.png").c_str(), c.w, c.h, c.rgba.data(), IMAGE_FORMAT_PNG), 1) << s_err;
        EXPECT_EQ(read_file_bytes(path("a.png")), want) << c.name;
        ASSERT_EQ(save_image(path("b.png").c_str(), c.w, c.h, c.rgba.data(), IMAGE_FORMAT_PNG, &metadata), 1) << s_err;
        EXPECT_EQ(read_file_bytes(path("b.png")), with_text) << c.name;

        void *data = nullptr;
        size_t size = 0;
        ASSERT_EQ(encode_image_memory(c.w, c.h, c.rgba.data(), IMAGE_FORMAT_PNG, &data, &size, &metadata), 1);
        EXPECT_EQ(bytes(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size), with_text) << c.name;
        std::free(data);

        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        bytes piped;
        // The reader must run while the image is written: a pipe holds a limited amount, and a
        // file this large would block the writer for good if nobody emptied it.
        std::thread reader([&] {
            uint8_t buf[4096];
            for (ssize_t n; (n = read(ends[0], buf, sizeof buf)) > 0;)
                piped.insert(piped.end(), buf, buf + n);
        });
        // Gives the pipe a path that save_image can open. A pipe cannot be wound back to fill in a
        // length, yet the bytes must come out the same.
        const std::string target = "/proc/self/fd/" + std::to_string(ends[1]);
        EXPECT_EQ(save_image(target.c_str(), c.w, c.h, c.rgba.data(), IMAGE_FORMAT_PNG), 1) << s_err;
        // The reader sees the end of the data once the write end is closed, so joining it before
        // this would hang.
        close(ends[1]);
        reader.join();
        close(ends[0]);
        EXPECT_EQ(piped, want) << c.name;
    }
}

TEST_F(ImageFiles, WriteFailuresAreReportedAndLeaveNothingBehind)
{
    const bytes rgba = pattern(4, 4);
    const std::string nodir = path("no/such/dir.png");
    // The first target cannot be opened; /dev/full opens but fails on writing, so both stages are
    // covered.
    const char *targets[] = {nodir.c_str(), "/dev/full"};
    for (const char *target : targets) {
        EXPECT_EQ(save_image(target, 4, 4, rgba.data(), IMAGE_FORMAT_PNG), 0);
        EXPECT_EQ(std::string(s_err), std::string("failed to write image to ") + target);
    }
    // 32768 x 16384 x 4 is exactly 2^31 bytes, the first size refused.
    EXPECT_EQ(save_image(path("huge.png").c_str(), 32768, 16384, rgba.data(), IMAGE_FORMAT_PNG), 0);
    EXPECT_STREQ(s_err, "image too large to write: 32768x16384 pixels need 2 GiB or more");
    // Checked before a byte is read, so a small buffer stands for the canvas.
    EXPECT_EQ(save_image(path("wide.jpg").c_str(), 65536, 1, rgba.data(), IMAGE_FORMAT_JPEG), 0);
    EXPECT_STREQ(s_err, "image too large to write as JPEG: 65536x1 pixels (at most 65535 a side)");
    // 23170 x 23170 x 4 is 2147395600, which is 88048 under 2 GiB, so the general limit lets it
    // pass. A filter byte for each row and the headers of stored blocks could still carry the PNG
    // data over.
    EXPECT_EQ(save_image(path("tall.png").c_str(), 23170, 23170, rgba.data(), IMAGE_FORMAT_PNG), 0);
    EXPECT_STREQ(s_err, "image too large to write as PNG: 23170x23170 pixels could need an image data chunk of 2 GiB or more");
    EXPECT_TRUE(entries().empty());
}

TEST_F(ImageFiles, AFailedWriteLeavesTheOldFileUntouched)
{
    const std::string target = path("keep.png");
    write_file(target, {'o', 'l', 'd'});
    // A file size limit makes the writer fail part of the way through.
    std::signal(SIGXFSZ, SIG_IGN);
    // Going over this limit would kill the process by default; with the signal ignored, the write
    // fails with an error instead.
    const rlimit limit{4096, 4096};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    // Noise hardly compresses, so each of the three encoders has far more than 4096 bytes to
    // write.
    bytes noise(256 * 256 * 4);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    for (const image_format format : {IMAGE_FORMAT_PNG, IMAGE_FORMAT_JPEG, IMAGE_FORMAT_BMP}) {
        EXPECT_EQ(save_image(target.c_str(), 256, 256, noise.data(), format), 0);
        EXPECT_EQ(read_file_bytes(target), (bytes{'o', 'l', 'd'}));
        // The unfinished output must be gone as well, not just kept apart from the old file.
        EXPECT_EQ(entries(), std::vector<std::string>{"keep.png"});
    }
}

TEST_F(ImageFiles, ReplacedFilesKeepTheirModeAndNewOnesFollowTheUmask)
{
    const bytes rgba = pattern(2, 2);
    const std::string old_file = path("old.png"), new_file = path("new.png");
    write_file(old_file, {1});
    // The umask below would take the read bit for others away, leaving 0600, so 0604 survives only
    // if the old mode is carried over.
    ASSERT_EQ(chmod(old_file.c_str(), 0604), 0);
    const mode_t saved = umask(027);
    ASSERT_EQ(save_image(old_file.c_str(), 2, 2, rgba.data(), IMAGE_FORMAT_PNG), 1);
    ASSERT_EQ(save_image(new_file.c_str(), 2, 2, rgba.data(), IMAGE_FORMAT_PNG), 1);
    // The umask belongs to the whole process, so it is put back before the checks.
    umask(saved);
    struct stat st;
    ASSERT_EQ(stat(old_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    ASSERT_EQ(stat(new_file.c_str(), &st), 0);
    // 0666 without the bits of 027 is 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(decode(read_file_bytes(old_file)).rgba, rgba);
}

TEST_F(ImageFiles, SymbolicLinksAreWrittenThrough)
{
    const bytes rgba = pattern(2, 2);
    write_file(path("real.png"), {1});
    // The link's target is relative, so it is resolved from the directory that holds the link.
    ASSERT_EQ(symlink("real.png", path("link.png").c_str()), 0);
    ASSERT_EQ(save_image(path("link.png").c_str(), 2, 2, rgba.data(), IMAGE_FORMAT_PNG), 1);
    struct stat st;
    // lstat looks at the link itself. A writer that renamed its output onto the link's name would
    // have left a plain file there.
    ASSERT_EQ(lstat(path("link.png").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(decode(read_file_bytes(path("real.png"))).rgba, rgba);
    // A device has to be written to in place and cannot be swapped for a new file.
    EXPECT_EQ(save_image("/dev/null", 2, 2, rgba.data(), IMAGE_FORMAT_JPEG), 1);
}

} // namespace
