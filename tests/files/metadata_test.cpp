// Photos through the shared library: the EXIF orientation read from JPEG and
// PNG and turned upright, the colour profile and the EXIF block written back
// byte for byte where they belong, malformed metadata ignored, flattening,
// and pixels in and out.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "library.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <memory>
#include <random>
#include <thread>

namespace {

// Gives an empty pointer when the library refuses the file, so callers check it before use.
image_ptr load(const bytes &file) { return image_ptr(vantle_image_load_memory(file.data(), file.size())); }

// Takes a copy, so a result can still be compared after the image is turned or flattened. The
// image must not be null.
bytes pixels(vantle_image *image)
{
    const uint8_t *p = vantle_image_pixels(image);
    return bytes(p, p + static_cast<size_t>(vantle_image_width(image)) * vantle_image_height(image) * 4);
}

void put16(bytes &b, unsigned v, bool big)
{
    big ? put16be(b, v) : put16le(b, v);
}
// Builds the value from two halves, high half first for big-endian: 0x12345678 becomes 12 34 56
// 78, or 78 56 34 12 the other way.
void put32(bytes &b, uint32_t v, bool big)
{
    big ? (put16be(b, v >> 16), put16be(b, v & 0xFFFF)) : (put16le(b, v & 0xFFFF), put16le(b, v >> 16));
}

// An EXIF block: a TIFF header and a first directory of two entries, a Make
// and the Orientation.
bytes exif_block(unsigned orientation, bool big)
{
    bytes t;
    // The two letters declare the byte order of all the numbers that follow.
    append(t, big ? "MM" : "II");
    // The number 42, the directory's offset (8, right after this header) and its count of entries.
    // The first entry therefore starts at 10 and the second at 22, which the malformed cases below
    // rely on.
    put16(t, 42, big), put32(t, 8, big), put16(t, 2, big);
    // Make is text (type 2) of 3 bytes with its zero. A value of up to four bytes sits in the
    // entry itself, padded here to four.
    put16(t, 0x010F, big), put16(t, 2, big), put32(t, 3, big), append(t, "ab"), t.push_back(0), t.push_back(0);
    // Orientation is one 16-bit number (type 3), held in the first half of the value field in
    // either byte order.
    put16(t, 0x0112, big), put16(t, 3, big), put32(t, 1, big), put16(t, orientation, big), put16(t, 0, big);
    // No further directory follows; the block is 38 bytes long.
    put32(t, 0, big);
    return t;
}

// The CRC that PNG chunks end with, worked out bit by bit from the low end. It starts from all
// ones and is inverted at the end, so no input at all gives 0.
uint32_t crc32(const uint8_t *p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

// Wraps a body as a PNG chunk of length, type, body and CRC. The length counts the body alone.
bytes png_chunk(const char *type, const bytes &body)
{
    bytes c;
    put32be(c, static_cast<uint32_t>(body.size()));
    append(c, type);
    c.insert(c.end(), body.begin(), body.end());
    // The CRC covers the type and the body but not the length, hence the 4. It is computed before
    // put32be appends anything, so it does not cover itself.
    put32be(c, crc32(c.data() + 4, c.size() - 4));
    return c;
}

// The tests compare chunks built from this with the library's output byte for byte, so the
// compressor and its setting of 8 must give the same stream as the library does.
bytes deflated(const bytes &b)
{
    int n = 0;
    unsigned char *z = stbi_zlib_compress(const_cast<uint8_t *>(b.data()), static_cast<int>(b.size()), &n, 8);
    bytes out(z, z + n);
    // The compressor allocated the buffer, so it is released with the matching macro once copied.
    STBIW_FREE(z);
    return out;
}

// The body is a name of 11 letters, its zero byte at 11, the compression method 0 at 12, and the
// zlib stream from 13 on. The malformed cases change bytes at these places.
bytes iccp_chunk(const bytes &profile)
{
    bytes body;
    append(body, "ICC profile");
    body.push_back(0), body.push_back(0);
    const bytes z = deflated(profile);
    body.insert(body.end(), z.begin(), z.end());
    return png_chunk("iCCP", body);
}

bytes jpeg_segment(uint8_t marker, const std::string &tag, const bytes &body)
{
    bytes s;
    s.push_back(0xFF), s.push_back(marker);
    // The length counts its own two bytes, the tag and the body, but not the marker. It has 16
    // bits, so tag and body together may take at most 65533 bytes.
    put16be(s, static_cast<unsigned>(2 + tag.size() + body.size()));
    append(s, tag);
    s.insert(s.end(), body.begin(), body.end());
    return s;
}

// The profile in `count` APP2 segments of `room` bytes (the last may be
// shorter), numbered from 1, written in the given order.
bytes icc_segments(const bytes &profile, const std::vector<int> &order, int count, size_t room = 0)
{
    // Without a given room the profile is split evenly, rounding up: 3001 bytes in 3 parts gives
    // 1001, 1001 and 999.
    if (room == 0)
        room = (profile.size() + static_cast<size_t>(count) - 1) / static_cast<size_t>(count);
    bytes out;
    for (int seq : order) {
        // A number past the end is clamped to an empty part: segment 4 of a 3000-byte profile with
        // 1000 a segment starts at 3000 and carries nothing but its numbering.
        const size_t from = std::min(profile.size(), (static_cast<size_t>(seq) - 1) * room);
        bytes body = {static_cast<uint8_t>(seq), static_cast<uint8_t>(count)};
        body.insert(body.end(), profile.begin() + static_cast<long>(from),
                    profile.begin() + static_cast<long>(std::min(profile.size(), from + room)));
        // The tag's closing zero byte is added by hand, because building a string from the literal
        // stops before it.
        const bytes seg = jpeg_segment(0xE2, std::string("ICC_PROFILE") + '\0', body);
        out.insert(out.end(), seg.begin(), seg.end());
    }
    return out;
}

// The tag is six bytes with two zeros at its end, so its length is spelled out.
bytes exif_segment(const bytes &tiff) { return jpeg_segment(0xE1, std::string("Exif\0\0", 6), tiff); }

// Takes the file by value and so leaves the caller's copy alone. The tests use 20 for a JPEG,
// after its start marker and JFIF segment, and 33 for a PNG, after its signature and header chunk.
bytes inserted(bytes file, size_t at, const bytes &what)
{
    file.insert(file.begin() + static_cast<long>(at), what.begin(), what.end());
    return file;
}

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on each
// run and platform.
bytes random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 r(seed);
    bytes b(n);
    for (uint8_t &v : b)
        v = static_cast<uint8_t>(r());
    return b;
}

// An upright image of 3 x 2 distinct pixels A B C / D E F, and how each
// orientation stores it (worked by hand from the meaning of the EXIF values).
struct stored_form {
    // The size as stored, before turning: orientations 5 to 8 swap the sides, so their files are 2
    // x 3.
    int orientation, width, height;
    const char *letters;
};
// Take 6, stored as CF / BE / AD: a quarter turn clockwise reads the first column from the bottom
// up as A B C, and the second as D E F.
const stored_form stored_forms[] = {
    {1, 3, 2, "ABCDEF"}, {2, 3, 2, "CBAFED"}, {3, 3, 2, "FEDCBA"}, {4, 3, 2, "DEFABC"},
    {5, 2, 3, "ADBECF"}, {6, 2, 3, "CFBEAD"}, {7, 2, 3, "FCEBDA"}, {8, 2, 3, "DAEBFC"},
};

// One pixel for each letter, with colours that tell the letters apart: A is 0, 250, 195 and F is
// 200, 100, 210.
bytes letters_rgba(const char *letters)
{
    bytes px;
    for (const char *c = letters; *c; ++c)
        px.insert(px.end(), {static_cast<uint8_t>((*c - 'A') * 40), static_cast<uint8_t>(250 - (*c - 'A') * 30),
                             static_cast<uint8_t>(*c * 3), 255});
    return px;
}

// Loading reports the orientation and leaves the pixels as stored; turning them is a separate
// call, after which the image reports 1. Both byte orders are tried, since the tag must be read by
// the block's own.
TEST(Photos, EachOrientationTurnsTheImageUpright)
{
    const bytes upright = letters_rgba("ABCDEF");
    for (const stored_form &f : stored_forms)
        for (const bool big : {false, true}) {
            const std::string what = "orientation " + std::to_string(f.orientation) + (big ? " (MM)" : " (II)");
            const bytes stored = letters_rgba(f.letters);
            const bytes png = inserted(png_of(f.width, f.height, stored), 33, png_chunk("eXIf", exif_block(f.orientation, big)));
            image_ptr image = load(png);
            ASSERT_TRUE(image) << vantle_last_error();
            EXPECT_EQ(vantle_image_orientation(image.get()), f.orientation) << what;
            EXPECT_EQ(pixels(image.get()), stored) << what << ": loading turns nothing";
            ASSERT_EQ(vantle_image_orient(image.get()), 1);
            EXPECT_EQ(vantle_image_width(image.get()), 3) << what;
            EXPECT_EQ(vantle_image_height(image.get()), 2) << what;
            EXPECT_EQ(pixels(image.get()), upright) << what;
            EXPECT_EQ(vantle_image_orientation(image.get()), 1) << what;

            // The same from a JPEG's APP1 segment: the decoded pixels turned alike.
            const bytes jpeg = jpeg_of(f.width * 8, f.height * 8, bytes(static_cast<size_t>(f.width) * f.height * 256, 90));
            // A letter's place becomes an 8 x 8 block of flat colour, so the image is 24 x 16 once
            // upright. JPEG changes pixel values, so the size and the orientation are what is
            // checked.
            image_ptr from_jpeg = load(inserted(jpeg, 20, exif_segment(exif_block(f.orientation, big))));
            ASSERT_TRUE(from_jpeg);
            EXPECT_EQ(vantle_image_orientation(from_jpeg.get()), f.orientation) << what;
            ASSERT_EQ(vantle_image_orient(from_jpeg.get()), 1);
            EXPECT_EQ(vantle_image_width(from_jpeg.get()), 24) << what;
        }
}

// Written back, the profile follows the JFIF header (or IHDR) and the EXIF
// block comes only when asked for; everything else is today's bytes.
TEST(Photos, ProfileAndExifComeBackByteForByteWhereTheyBelong)
{
    const bytes px = pattern(20, 12);
    // The two blocks differ in the orientation value alone, so the second is what the first must
    // become once the image is turned.
    const bytes tiff = exif_block(6, true), upright_tiff = exif_block(1, true);
    // 150000 bytes need three segments, as two hold no more than 131038.
    for (const size_t profile_size : {size_t{1000}, size_t{150000}}) { // one APP2 segment, three
        const bytes profile = random_bytes(profile_size, static_cast<uint32_t>(profile_size));
        // 65519 is what one segment can carry: 65535 less 2 for the length, 12 for the tag and 2
        // for the numbering.
        const int parts = profile_size > 65519 ? 3 : 1;
        std::vector<int> order;
        for (int s = 1; s <= parts; ++s)
            order.push_back(s);
        // The large profile goes in as three even parts of 50000 bytes. The library is expected to
        // write 65519, 65519 and 18962, so it must join the profile and split it anew rather than
        // copy segments.
        const bytes jpeg_in = inserted(jpeg_of(20, 12, px), 20, [&] {
            bytes m = exif_segment(tiff), i = icc_segments(profile, order, parts);
            m.insert(m.end(), i.begin(), i.end());
            return m;
        }());
        const bytes png_in = inserted(png_of(20, 12, px), 33, [&] {
            bytes m = iccp_chunk(profile), e = png_chunk("eXIf", tiff);
            m.insert(m.end(), e.begin(), e.end());
            return m;
        }());
        // Both inputs are written in each format, so metadata read from a JPEG must also fit a
        // PNG, and the other way round.
        for (const bytes &in : {jpeg_in, png_in}) {
            image_ptr image = load(in);
            ASSERT_TRUE(image) << vantle_last_error();
            // With nothing kept, the output is the bare file that the expected metadata is then
            // inserted into.
            vantle_image_keep_metadata(image.get(), 0, 0);
            const bytes bare_jpeg = encoded(image.get(), "jpeg"), bare_png = encoded(image.get(), "png");
            const bytes bmp = encoded(image.get(), "bmp");
            vantle_image_keep_metadata(image.get(), 1, 0); // the default
            EXPECT_EQ(encoded(image.get(), "jpeg"), inserted(bare_jpeg, 20, icc_segments(profile, order, parts, 65519)));
            EXPECT_EQ(encoded(image.get(), "png"), inserted(bare_png, 33, iccp_chunk(profile)));
            // The BMP is the same whether or not the profile is kept.
            EXPECT_EQ(encoded(image.get(), "bmp"), bmp);
            vantle_image_keep_metadata(image.get(), 1, 1);
            // In a JPEG the EXIF segment comes before the profile; in a PNG the profile's chunk
            // comes before the EXIF one.
            bytes both = exif_segment(tiff), icc = icc_segments(profile, order, parts, 65519);
            both.insert(both.end(), icc.begin(), icc.end());
            EXPECT_EQ(encoded(image.get(), "jpeg"), inserted(bare_jpeg, 20, both));
            bytes chunks = iccp_chunk(profile), exif = png_chunk("eXIf", tiff);
            chunks.insert(chunks.end(), exif.begin(), exif.end());
            EXPECT_EQ(encoded(image.get(), "png"), inserted(bare_png, 33, chunks));
            // Turned upright, the EXIF block written back says so.
            ASSERT_EQ(vantle_image_orient(image.get()), 1);
            vantle_image_keep_metadata(image.get(), 0, 1);
            const bytes turned = encoded(image.get(), "jpeg");
            vantle_image_keep_metadata(image.get(), 0, 0);
            // The bare file is encoded again, because turning the image changed its pixels and
            // swapped its sides.
            EXPECT_EQ(turned, inserted(encoded(image.get(), "jpeg"), 20, exif_segment(upright_tiff)));
        }
    }
    // A new image, and one from a file without metadata, encode as before.
    image_ptr plain = load(png_of(20, 12, px));
    // Asking for metadata that the image does not have must add nothing.
    vantle_image_keep_metadata(plain.get(), 1, 1);
    EXPECT_EQ(encoded(plain.get(), "png"), [&] {
        image_ptr copy(vantle_image_from_rgba(px.data(), 20, 12, 80));
        return encoded(copy.get(), "png");
    }());
}

// Bad metadata must not stop the image from loading. The orientation falls back to 1 unless a
// usable value was found, and a block or profile that cannot be relied on is not written back.
TEST(Photos, MalformedMetadataLoadsAsNone)
{
    const bytes px = pattern(9, 7), jpeg = jpeg_of(9, 7, px), png = png_of(9, 7, px);
    const bytes profile = random_bytes(3000, 3);
    bytes short_ifd = exif_block(6, false);
    // The cut falls inside the first entry, which runs from 10 to 21, though the count still
    // promises two.
    short_ifd.resize(20);
    bytes far_ifd = exif_block(6, false);
    // The directory's offset, low byte first, becomes 0x7F0000F0, far past the 38 bytes of the
    // block.
    far_ifd[4] = 0xF0, far_ifd[7] = 0x7F;
    bytes many_entries = exif_block(6, true);
    // The count becomes 65535 entries, which would take 786420 bytes.
    many_entries[8] = 0xFF, many_entries[9] = 0xFF;
    bytes bad_magic = exif_block(6, false);
    bad_magic[2] = 43;
    bytes bad_type = exif_block(6, false);
    // Header, count, first entry and the tag of the second take 8 + 2 + 12 + 2 bytes, which leads
    // to the low byte of the orientation's type.
    bad_type[8 + 2 + 12 + 2] = 4; // LONG, not SHORT
    bytes looped = exif_block(6, false);
    // The last four bytes are the offset of the next directory, low byte first, so this makes it
    // 8.
    looped[looped.size() - 4] = 8; // the next directory is this one again: never followed
    // 17 MiB of zeros deflate to a small chunk, so the limit has to apply to the inflated size and
    // not to the size in the file.
    bytes zeros(size_t{17} << 20, 0); // inflates past the limit
    bytes bomb;
    append(bomb, "ICC profile");
    bomb.push_back(0), bomb.push_back(0);
    const bytes z = deflated(zeros);
    bomb.insert(bomb.end(), z.begin(), z.end());
    bytes bad_method = iccp_chunk(profile);
    bad_method[8 + 12] = 1;
    bytes corrupt_zlib = iccp_chunk(profile);
    corrupt_zlib[8 + 13] = 0x79; // a zlib header whose check fails
    // The length 4 counts itself and two letters, so a reader that compared six bytes of tag would
    // run on into the next segment.
    const bytes short_app1 = {0xFF, 0xE1, 0, 4, 'E', 'x'};

    const struct {
        const char *what;
        bytes file;
        int orientation;
        // True where a file written with both kinds of metadata asked for must equal one written
        // with neither. It is false where something usable remains, such as an EXIF block with an
        // odd orientation, and then the check is skipped.
        bool keeps_nothing;
    } rows[] = {
        {"truncated directory", inserted(jpeg, 20, exif_segment(short_ifd)), 1, true},
        {"directory past the end", inserted(jpeg, 20, exif_segment(far_ifd)), 1, true},
        {"entry count past the end", inserted(jpeg, 20, exif_segment(many_entries)), 1, true},
        {"not a TIFF header", inserted(png, 33, png_chunk("eXIf", bad_magic)), 1, true},
        {"orientation of the wrong type", inserted(png, 33, png_chunk("eXIf", bad_type)), 1, false},
        {"orientation 9", inserted(png, 33, png_chunk("eXIf", exif_block(9, true))), 1, false},
        {"orientation 0", inserted(png, 33, png_chunk("eXIf", exif_block(0, false))), 1, false},
        {"a directory pointing to itself", inserted(png, 33, png_chunk("eXIf", looped)), 6, false},
        {"ICC segments out of order", inserted(jpeg, 20, icc_segments(profile, {2, 1, 3}, 3)), 1, false},
        {"an ICC segment missing", inserted(jpeg, 20, icc_segments(profile, {1, 3}, 3)), 1, true},
        {"an ICC segment twice", inserted(jpeg, 20, icc_segments(profile, {1, 2, 2, 3}, 3)), 1, true},
        {"ICC segment 4 of 3", inserted(jpeg, 20, icc_segments(profile, {1, 2, 4}, 3)), 1, true},
        {"ICC counts that disagree",
         inserted(inserted(jpeg, 20, icc_segments(profile, {1}, 2)), 20, icc_segments(profile, {2}, 3)), 1, true},
        {"an iCCP that inflates past 16 MiB", inserted(png, 33, png_chunk("iCCP", bomb)), 1, true},
        {"an iCCP of another method", inserted(png, 33, bad_method), 1, true},
        {"an iCCP whose stream is corrupt", inserted(png, 33, corrupt_zlib), 1, true},
        {"an APP1 too short for its tag", inserted(jpeg, 20, short_app1), 1, true},
    };
    for (const auto &r : rows) {
        image_ptr image = load(r.file);
        ASSERT_TRUE(image) << r.what << ": " << vantle_last_error();
        EXPECT_EQ(vantle_image_orientation(image.get()), r.orientation) << r.what;
        if (r.keeps_nothing) {
            // The same image is encoded both ways, so a difference could come from the metadata
            // alone.
            vantle_image_keep_metadata(image.get(), 1, 1);
            const bytes kept = encoded(image.get(), "png");
            vantle_image_keep_metadata(image.get(), 0, 0);
            EXPECT_EQ(kept, encoded(image.get(), "png")) << r.what;
        }
    }
    // Out of order but complete, the profile is whole again.
    image_ptr shuffled = load(inserted(jpeg, 20, icc_segments(profile, {2, 1, 3}, 3)));
    // The expected chunk is built from the profile in its right order, so the segments must have
    // been sorted by number before joining.
    vantle_image_keep_metadata(shuffled.get(), 0, 0);
    const bytes bare = encoded(shuffled.get(), "png");
    vantle_image_keep_metadata(shuffled.get(), 1, 0);
    EXPECT_EQ(encoded(shuffled.get(), "png"), inserted(bare, 33, iccp_chunk(profile)));
}

TEST(Photos, FlatteningAndPixelsInAndOut)
{
    // Four pixels with alpha 255, 128, 0 and 1, covering both ends and values that must be mixed.
    const bytes rgba = {200, 100, 0, 255, 200, 100, 0, 128, 200, 100, 0, 0, 9, 9, 9, 1};
    image_ptr image(vantle_image_from_rgba(rgba.data(), 2, 2, 8));
    ASSERT_TRUE(image);
    EXPECT_EQ(pixels(image.get()), rgba);
    // The results are opaque. An alpha of 0 gives pure background, and 9 at alpha 1 gives (9 + 255
    // x 254) / 255 = 254.04, so 254.
    ASSERT_EQ(vantle_image_flatten(image.get(), 255, 255, 255), 1);
    // (c * a + 255 * (255 - a)) / 255, rounded: 200 at 128 gives 227.39 -> 227.
    EXPECT_EQ(pixels(image.get()), (bytes{200, 100, 0, 255, 227, 177, 127, 255, 255, 255, 255, 255, 254, 254, 254, 255}));
    vantle_image_pixels(image.get())[0] = 7; // the pixels are the image's own
    EXPECT_EQ(pixels(image.get())[0], 7);

    // Rows with a gap between them.
    const bytes padded = {1, 2, 3, 4, 99, 99, 5, 6, 7, 8, 99, 99};
    image_ptr from_padded(vantle_image_from_rgba(padded.data(), 1, 2, 6));
    ASSERT_TRUE(from_padded);
    EXPECT_EQ(pixels(from_padded.get()), (bytes{1, 2, 3, 4, 5, 6, 7, 8}));

    // Two pixels need 8 bytes a row, so a stride of 7 is one short.
    EXPECT_EQ(vantle_image_from_rgba(padded.data(), 2, 1, 7), nullptr);
    EXPECT_STREQ(vantle_last_error(), "invalid stride: 7 bytes for rows of 2 pixels (at least 4 a pixel)");
    // Null pointers and a zero side are refused with a null or 0 result instead of being followed.
    EXPECT_EQ(vantle_image_from_rgba(nullptr, 1, 1, 4), nullptr);
    EXPECT_EQ(vantle_image_from_rgba(padded.data(), 0, 1, 4), nullptr);
    EXPECT_EQ(vantle_image_pixels(nullptr), nullptr);
    EXPECT_EQ(vantle_image_orient(nullptr), 0);
    EXPECT_EQ(vantle_image_flatten(nullptr, 0, 0, 0), 0);
    EXPECT_EQ(vantle_image_keep_metadata(nullptr, 1, 1), 0);
}

// What the command and the binding write through: the metadata `keep` says
// whatever the image chose, JPEG flattened onto the background on a copy,
// and a name the library writes no format for refused with nothing written.
TEST(Photos, WritingAPhotoKeepsWhatItSaysAndFlattensOnlyForJpeg)
{
    const bytes px = pattern(20, 12);
    const bytes profile = random_bytes(1000, 7), tiff = exif_block(1, true);
    bytes meta = exif_segment(tiff), icc = icc_segments(profile, {1}, 1);
    meta.insert(meta.end(), icc.begin(), icc.end());
    image_ptr image = load(inserted(jpeg_of(20, 12, px), 20, meta));
    ASSERT_TRUE(image) << vantle_last_error();
    // Writes to memory and hands back a copy, freeing the library's buffer with its own
    // vantle_free. The plain form is asked for, so that the result can be held against encoded().
    auto written = [&](const char *format, int keep, int r, int g, int b) {
        void *data = nullptr;
        size_t size = 0;
        EXPECT_EQ(vantle_image_write_memory(image.get(), format, 0, 0, 0, 0, keep, r, g, b, &data, &size), 1) << vantle_last_error();
        bytes out(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
        vantle_free(data);
        return out;
    };
    for (const int keep : {0, int{VANTLE_KEEP_ICC}, int{VANTLE_KEEP_EXIF}, VANTLE_KEEP_ICC | VANTLE_KEEP_EXIF}) {
        // Sets the image's own choice to the opposite of `keep`, so a write that followed the
        // image would give other bytes. The choice is then set to agree, which makes encoded() the
        // expected result.
        vantle_image_keep_metadata(image.get(), !(keep & VANTLE_KEEP_ICC), !(keep & VANTLE_KEEP_EXIF));
        const bytes by_keep = written("jpeg", keep, 0, 0, 0);
        vantle_image_keep_metadata(image.get(), (keep & VANTLE_KEEP_ICC) != 0, (keep & VANTLE_KEEP_EXIF) != 0);
        EXPECT_EQ(by_keep, encoded(image.get(), "jpeg")) << keep;
        EXPECT_EQ(written("png", keep, 0, 0, 0), encoded(image.get(), "png")) << keep;
    }
    EXPECT_EQ(vantle_image_write_memory(image.get(), "png", 0, 0, 0, 0, 4, 0, 0, 0, nullptr, nullptr), 0);

    // Compact by default, as the sampled functions write a JPEG at its own
    // tables and chroma; the plain form names no sampling.
    vantle_image_keep_metadata(image.get(), 1, 0);
    // -1 leaves the form to the library, whose default is compact. The sampled function takes no
    // `keep`, so the image's own choice, set just above to the profile alone, has to match
    // VANTLE_KEEP_ICC.
    for (const int subsampling : {0, 444}) {
        void *data = nullptr, *sampled = nullptr;
        size_t size = 0, sampled_size = 0;
        ASSERT_EQ(vantle_image_write_memory(image.get(), "jpeg", 0, subsampling, -1, 0, VANTLE_KEEP_ICC, 0, 0, 0, &data, &size), 1);
        ASSERT_EQ(vantle_image_encode_sampled(image.get(), "jpeg", 0, subsampling, 1, &sampled, &sampled_size), 1);
        EXPECT_EQ(bytes(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size),
                  bytes(static_cast<uint8_t *>(sampled), static_cast<uint8_t *>(sampled) + sampled_size));
        vantle_free(data);
        vantle_free(sampled);
    }
    EXPECT_EQ(vantle_image_write(image.get(), "never.jpg", nullptr, 0, 420, 0, 0, VANTLE_KEEP_ICC, 0, 0, 0), 0);
    EXPECT_STREQ(vantle_last_error(), "subsampling is for compact files: compact 0 writes the plain form, not 420");

    const bytes rgba = {200, 100, 0, 255, 200, 100, 0, 128, 200, 100, 0, 0, 9, 9, 9, 1};
    // Two copies of the same pixels: one is written as it is, the other is flattened beforehand to
    // show what the JPEG should hold.
    image_ptr clear(vantle_image_from_rgba(rgba.data(), 2, 2, 8));
    image_ptr flat(vantle_image_from_rgba(rgba.data(), 2, 2, 8));
    ASSERT_EQ(vantle_image_flatten(flat.get(), 10, 200, 30), 1);
    for (const char *format : {"jpeg", "png", "bmp", "webp"}) {
        void *data = nullptr;
        size_t size = 0;
        ASSERT_EQ(vantle_image_write_memory(clear.get(), format, 0, 0, 0, 0, 0, 10, 200, 30, &data, &size), 1);
        const bytes out(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
        vantle_free(data);
        // PNG, BMP and WebP are expected from the unflattened image, so the background colour
        // passed in must have no effect on them.
        EXPECT_EQ(out, encoded(std::strcmp(format, "jpeg") == 0 ? flat.get() : clear.get(), format)) << format;
    }
    EXPECT_EQ(pixels(clear.get()), rgba); // the image itself is not flattened

    // mkdtemp replaces the X's in place, so the name has to be a writable array.
    char dir[] = "/tmp/vantle-write-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // In "a.png/b" the extension belongs to the directory, not to the file's name, so it does not
    // count.
    for (const char *name : {"x.gif", "x.tiff", "noext", "a.png/b"}) {
        const std::string path = std::string(dir) + "/" + name;
        EXPECT_EQ(vantle_image_write(clear.get(), path.c_str(), nullptr, 0, 0, 0, 0, 0, 255, 255, 255), 0);
        EXPECT_EQ(std::string(vantle_last_error()),
                  "cannot tell what to write to " + path + ": name it .png, .jpg, .jpeg, .bmp or .webp, or give the "
                  "format (png, jpeg, bmp or webp)");
        // Zero shows that the name was refused by the library itself: for "a.png/b", whose
        // directory does not exist, an attempt to open the file would have left a system error.
        EXPECT_EQ(vantle_last_errno(), 0);
        EXPECT_NE(access(path.c_str(), F_OK), 0) << name;
        EXPECT_EQ(vantle_format_of_path(path.c_str()), nullptr);
    }
    const std::string webp = std::string(dir) + "/x.webp";
    // A format given outright wins over the extension, so this writes a PNG under a .webp name.
    EXPECT_EQ(vantle_image_write(clear.get(), webp.c_str(), "png", 0, 0, 0, 0, 0, 255, 255, 255), 1);
    // rmdir removes empty directories only, so the one file written goes first.
    std::remove(webp.c_str());
    rmdir(dir);
    EXPECT_STREQ(vantle_format_of_path("a/b.JPG"), "jpeg");
    EXPECT_STREQ(vantle_format_of_path("b.Png"), "png");
    EXPECT_STREQ(vantle_format_of_path("c.bmp"), "bmp");
    EXPECT_STREQ(vantle_format_of_path("c.WebP"), "webp");
    EXPECT_EQ(vantle_format_of_path("d.jpg/e"), nullptr);
    EXPECT_EQ(vantle_image_write(nullptr, "x.png", nullptr, 0, 0, 0, 0, 0, 0, 0, 0), 0);
}

// The name and value pairs vantle_image_fields gives, as one text each.
std::vector<std::string> fields_of(const bytes &file, const char *path)
{
    image_ptr image = load(file);
    EXPECT_TRUE(image) << vantle_last_error();
    void *data = nullptr;
    size_t size = 0;
    EXPECT_EQ(vantle_image_fields(image.get(), path, &data, &size), 1) << vantle_last_error();
    std::vector<std::string> out;
    // The data is a run of zero-terminated texts, name then value. For "ext", "png" the name is at
    // 0 and the value at 4; p is moved to the value, and the loop's step then carries it past that
    // to 8, the next name or the end.
    for (const char *p = static_cast<const char *>(data), *end = p + size; p < end; p += std::strlen(p) + 1) {
        const char *value = p + std::strlen(p) + 1;
        out.push_back(std::string(p) + "=" + value);
        p = value;
    }
    vantle_free(data);
    return out;
}

// A TIFF block in big-endian order: a first directory of `entries` (tag,
// type, count, value or offset) and what follows it from offset `8 + 2 + 12
// * entries + 4` on.
bytes tiff_of(const std::vector<std::array<uint32_t, 4>> &entries, const bytes &after = {})
{
    bytes t;
    append(t, "MM");
    // The same header as in exif_block, always big-endian, with the count taken from the list.
    put16be(t, 42), put32(t, 8, true), put16be(t, static_cast<unsigned>(entries.size()));
    for (const auto &e : entries) {
        put16be(t, e[0]), put16be(t, e[1]), put32(t, e[2], true);
        // A single 16-bit value fills the first half of the field, so 6 is stored as 00 06 00 00.
        // Other entries use all four bytes, for an offset or for a value given whole.
        e[1] == 3 && e[2] == 1 ? (put16be(t, e[3]), put16be(t, 0)) : put32(t, e[3], true);
    }
    put32(t, 0, true);
    t.insert(t.end(), after.begin(), after.end());
    return t;
}

// Fields from the file's name, its upright size and each readable tag; a tag
// whose value lies outside the block, a type no caption shows, a pointer
// back to the first directory or a directory claiming more than the block
// holds is passed over, never read.
TEST(Photos, FieldsReadOnlyWhatTheBlockHolds)
{
    const bytes png = png_of(6, 4, pattern(6, 4));
    auto with = [&](const bytes &tiff) { return inserted(png, 33, png_chunk("eXIf", tiff)); };
    // For six entries this is 86, so the list passed to tiff_of below must keep six for the
    // offsets to hold.
    const uint32_t after = 8 + 2 + 12 * 6 + 4; // where the values past the directory start
    bytes values;
    append(values, "Maker");
    values.push_back(0);
    append(values, "Maker X1 ");
    values.push_back(0);
    // The maker's 6 bytes and the model's 10 come first, which puts the Exif directory at 102.
    const uint32_t exif_dir = after + static_cast<uint32_t>(values.size());
    // Two entries take 2 + 24 + 4 = 30 bytes, so their values start at 132: the date's 20 bytes
    // with its zero, then the fraction at 152.
    put16be(values, 2);
    put16be(values, 0x9003), put16be(values, 2), put32(values, 20, true), put32(values, exif_dir + 2 + 24 + 4, true);
    put16be(values, 0x829D), put16be(values, 5), put32(values, 1, true), put32(values, exif_dir + 2 + 24 + 4 + 20, true);
    put32(values, 0, true);
    append(values, "2026:05:04 03:02:01");
    values.push_back(0);
    // A fraction is a numerator and a denominator of 32 bits; the field gives it as 28/10, not
    // reduced.
    put32(values, 28, true), put32(values, 10, true);
    // Among the good entries are a text of 4000 bytes, which runs past the block, and an unknown
    // tag. Neither may appear in the fields, nor keep the entries after them from being read.
    const bytes good = tiff_of({{0x010F, 2, 6, after}, {0x0110, 2, 10, after + 6}, {0x0112, 3, 1, 6},
                                {0x0131, 2, 4000, after}, {0x9999, 2, 2, 0x41420000}, {0x8769, 4, 1, exif_dir}},
                               values);
    // Orientation 6 swaps the 6 x 4 image to 4 x 6. The model loses its trailing space, and the
    // camera is the model alone because that already begins with the maker.
    EXPECT_EQ(fields_of(with(good), "dir/a.b.png"),
              (std::vector<std::string>{"name=a.b.png", "stem=a.b", "ext=png", "width=4", "height=6",
                                        "date=2026-05-04", "time=03:02", "camera=Maker X1", "exif:Make=Maker",
                                        "exif:Model=Maker X1", "exif:Orientation=6",
                                        "exif:DateTimeOriginal=2026:05:04 03:02:01", "exif:FNumber=28/10"}));
    // In the third, 0x20000000 fractions of 8 bytes come to 2^32, which is 0 in 32 bits and would
    // look as if it fitted.
    const std::vector<bytes> hostile = {
        tiff_of({{0x010F, 2, 0xFFFFFFFF, 8}}),                       // a count past the block
        tiff_of({{0x010F, 2, 8, 0xFFFFFFF0}}),                       // an offset past it
        tiff_of({{0x010F, 5, 0x20000000, 8}}),                       // a count whose size wraps 32 bits
        tiff_of({{0x010F, 12, 1, 8}, {0x0112, 3, 1, 1}}),            // a type no caption shows
        tiff_of({{0x8769, 4, 1, 8}, {0x0112, 3, 1, 1}}),             // the Exif directory is the first one
        tiff_of({{0x8769, 4, 1, 0xFFFFFFF0}, {0x0112, 3, 1, 1}}),    // or lies past the block
    };
    for (const bytes &tiff : hostile) {
        // Without a path there are no name fields, so the width comes first and the height second.
        const auto fields = fields_of(with(tiff), nullptr);
        ASSERT_GE(fields.size(), 2u);
        EXPECT_EQ(fields[0], "width=6");
        // Past the size, just the sound orientation entry may show up, in the blocks that have
        // one; a value read from a bad entry would fail here.
        for (size_t i = 2; i < fields.size(); ++i)
            EXPECT_EQ(fields[i], "exif:Orientation=1");
    }
    bytes truncated = tiff_of({{0x010F, 2, 6, after}});
    truncated[11] = 200; // a directory of 200 entries in a block of one
    EXPECT_EQ(fields_of(with(truncated), nullptr), (std::vector<std::string>{"width=6", "height=4"}));
}

// The system's reason for a failed read or write, per thread beside the
// text; 0 for a failure that is not the system's.
TEST(Photos, TheLastErrnoIsTheSystemsReason)
{
    char dir[] = "/tmp/vantle-errno-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/file.png", empty = std::string(dir) + "/empty.png";
    image_ptr image(vantle_image_new(4, 4, 1, 2, 3));
    ASSERT_EQ(vantle_image_save(image.get(), file.c_str()), 1);
    // Opening for writing and closing at once leaves a file of no bytes.
    std::fclose(std::fopen(empty.c_str(), "wb"));
    const struct {
        std::string path;
        bool write;
        int code;
    } cases[] = {{std::string(dir) + "/missing.png", false, ENOENT}, {dir, false, EISDIR},
                 {file + "/x.png", false, ENOTDIR},                   {empty, false, 0},
                 {std::string(dir) + "/no/x.png", true, ENOENT},      {file + "/x.png", true, ENOTDIR}};
    for (const auto &c : cases) {
        if (c.write)
            EXPECT_EQ(vantle_image_write(image.get(), c.path.c_str(), nullptr, 0, 0, 0, 0, 0, 0, 0, 0), 0);
        else
            EXPECT_EQ(vantle_image_load(c.path.c_str()), nullptr);
        EXPECT_EQ(vantle_last_errno(), c.code) << c.path << ": " << vantle_last_error();
    }
    // /dev/full can be opened but takes no data. Its name has no extension, so the format is
    // given.
    EXPECT_EQ(vantle_image_save_as(image.get(), "/dev/full", "png"), 0);
    EXPECT_EQ(vantle_last_errno(), ENOSPC);
    // Starts at -1, so that a 0 afterwards must have come from the other thread, which has had no
    // failure of its own.
    int other_thread = -1;
    std::thread([&] { other_thread = vantle_last_errno(); }).join();
    EXPECT_EQ(other_thread, 0);
    // The call made in the other thread must not have cleared this thread's reason.
    EXPECT_EQ(vantle_last_errno(), ENOSPC);
    EXPECT_EQ(vantle_image_width(image.get()), 4); // a call that succeeds empties it
    EXPECT_EQ(vantle_last_errno(), 0);
    // Bytes in memory that are no image fail in decoding, with no system call to blame.
    EXPECT_EQ(vantle_image_load_memory("junk", 4), nullptr);
    EXPECT_EQ(vantle_last_errno(), 0);
    // The files go first, as the directory must be empty to be removed.
    std::remove(file.c_str());
    std::remove(empty.c_str());
    rmdir(dir);
}

} // namespace
