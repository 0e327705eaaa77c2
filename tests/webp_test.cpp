// WebP through the image functions, checked with libwebp's own decoder and
// demuxer: lossless pixels exact, lossy files written as they came, the
// profile kept and EXIF left out unless asked, limits and refusals; and the
// file operations, which read and write exactly what they did before.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "library.h"

#include <cstring>

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

namespace {

// Each test gets a scratch directory from the base class, so the base SetUp has to come first, and
// then the library is initialised. A failed assertion in SetUp keeps the test body from running,
// so no test runs on a library that did not start.
class WebP : public ScratchDir {
protected:
    void SetUp() override
    {
        ScratchDir::SetUp();
        ASSERT_EQ(vantle_init(), 1);
    }
};

// The stride given is w * 4, rows with no padding between them, so px has to hold at least w * h *
// 4 bytes.
image_ptr from_rgba(const bytes &px, int w, int h) { return image_ptr(vantle_image_from_rgba(px.data(), w, h, static_cast<size_t>(w) * 4)); }

// A refused file comes back as an empty image_ptr. Tests that go on to use the image assert on it
// first, and print vantle_last_error() for the reason.
image_ptr load(const bytes &file) { return image_ptr(vantle_image_load_memory(file.data(), file.size())); }

// The reference encoding the other writers are compared with. Quality 0 with lossless 0 means the
// image's own way, quality 0 with lossless 1 forces lossless. It uses EXPECT because gtest's
// ASSERT macros need a function returning void; data and size start as null and 0, so that a
// failed call leaving them alone yields empty bytes.
bytes webp_of(const vantle_image *image, int quality, int lossless)
{
    void *data = nullptr;
    size_t size = 0;
    EXPECT_EQ(vantle_image_encode_webp(image, quality, lossless, &data, &size), 1) << vantle_last_error();
    bytes out(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
    vantle_free(data);
    return out;
}

// Returns a copy, so a snapshot taken before drawing or freeing the image stays as it was. The
// width is widened before multiplying, which keeps the product out of int arithmetic.
bytes pixels(vantle_image *image)
{
    const uint8_t *p = vantle_image_pixels(image);
    return bytes(p, p + static_cast<size_t>(vantle_image_width(image)) * vantle_image_height(image) * 4);
}

// libwebp's decoding of a file, RGBA.
bytes webp_pixels(const bytes &file, int *w = nullptr, int *h = nullptr)
{
    int width = 0, height = 0;
    // Going through libwebp directly keeps the check independent of the library's own loader. On
    // failure the decoder returns null and the result stays empty, which no comparison with real
    // pixels can match.
    uint8_t *p = WebPDecodeRGBA(file.data(), file.size(), &width, &height);
    bytes out;
    if (p)
        out.assign(p, p + static_cast<size_t>(width) * height * 4);
    WebPFree(p);
    // Both sizes are stored on the strength of w alone, so a caller passing w must pass h as well.
    if (w)
        *w = width, *h = height;
    return out;
}

// The payload of the file's chunk `fourcc`, or nothing.
bytes chunk_of(const bytes &file, const char *fourcc)
{
    const WebPData whole{file.data(), file.size()};
    // The demuxer refers to the bytes of `file` without copying them, so `file` must outlive it.
    // For data it cannot parse completely it returns null, and the result is empty.
    WebPDemuxer *demux = WebPDemux(&whole);
    bytes out;
    WebPChunkIterator it;
    // The 1 asks for the first chunk of that name. A missing chunk and one with an empty payload
    // both give empty bytes. The payload is copied out before the iterator and then the demuxer
    // are released, as it points into the file.
    if (demux && WebPDemuxGetChunk(demux, fourcc, 1, &it)) {
        out.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
        WebPDemuxReleaseChunkIterator(&it);
    }
    WebPDemuxDelete(demux);
    return out;
}

// A plain byte search over the whole file, not a walk through its chunks. Names must be given in
// full: "VP8 " with its space is the lossy chunk, as against "VP8L" and "VP8X".
bool contains(const bytes &file, const char *what) { return std::search(file.begin(), file.end(), what, what + std::strlen(what)) != file.end(); }

// Pixels of every alpha, with colours under the transparent ones.
bytes with_clear_pixels(int w, int h)
{
    bytes px = pattern(w, h);
    // A step of 40 bytes is every tenth pixel: pixels 0, 10, 20 and so on get alpha 0 and keep
    // their red, green and blue.
    for (size_t i = 0; i < px.size(); i += 40)
        px[i + 3] = 0;
    return px;
}

// A lossless WebP in: its pixels exact, transparent ones' colours too; written
// back lossless unless a quality is asked; drawn on, the file out holds the
// very pixels drawn.
TEST_F(WebP, LosslessStaysLosslessWithEveryPixel)
{
    const bytes px = with_clear_pixels(61, 37);
    image_ptr source = from_rgba(px, 61, 37);
    const bytes file = webp_of(source.get(), 0, 1);
    // This compares the colours beneath alpha 0 too. libwebp's encoder may change those unless
    // told to be exact, so the test fails if that setting is lost.
    EXPECT_EQ(webp_pixels(file), px);
    EXPECT_TRUE(contains(file, "VP8L"));

    image_ptr image = load(file);
    ASSERT_TRUE(image) << vantle_last_error();
    EXPECT_EQ(pixels(image.get()), px);
    ASSERT_EQ(vantle_image_draw_text(image.get(), "Ag", 3, 2, 20, 0.6f, 250, 20, 20, VANTLE_TOP_LEFT), 1);
    const bytes drawn = pixels(image.get());
    // Without this, text that drew nothing would let the checks below pass on the untouched
    // picture.
    ASSERT_NE(drawn, px);
    // The image remembers that it came from a lossless file: neither leaving the quality out nor
    // giving quality 0 without the lossless flag may turn it lossy, even after drawing.
    for (const bytes &again : {encoded(image.get(), "webp"), webp_of(image.get(), 0, 0)}) {
        EXPECT_TRUE(contains(again, "VP8L"));
        EXPECT_EQ(webp_pixels(again), drawn);
    }
    ASSERT_EQ(vantle_image_save(image.get(), path("plain").c_str()), 1); // no extension: as it came
    EXPECT_EQ(webp_pixels(read_file_bytes(path("plain"))), drawn);
    EXPECT_TRUE(contains(webp_of(image.get(), 80, 0), "VP8 "));
}

// Lossy data goes out at the quality it came with, within a few points; a
// file of any other format as WebP is lossy at 90; a quality asked for wins.
TEST_F(WebP, LossyGoesOutAtAboutItsOwnQuality)
{
    bytes px(static_cast<size_t>(96) * 64 * 4);
    // Builds noise in blocks of 3 by 3 pixels, opaque throughout. A row is 96 * 4 = 384 bytes, so
    // byte 1162 is pixel 290, at x = 2 and y = 3: block (0, 1), channel 2. The detail makes files
    // of different quality differ, which the byte comparisons below rely on.
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(noise(static_cast<uint32_t>(i / 4 % 96 / 3), static_cast<uint32_t>(i / 384 / 3), i % 4) / 2 + 60);
    image_ptr png = from_rgba(px, 96, 64);
    EXPECT_EQ(encoded(png.get(), "webp"), webp_of(png.get(), 90, 0));
    EXPECT_EQ(encoded(png.get(), "webp", 70), webp_of(png.get(), 70, 0));
    EXPECT_FALSE(contains(encoded(png.get(), "webp"), "ALPH")); // opaque: no alpha
    // The extension is matched without regard to case.
    ASSERT_EQ(vantle_image_save(png.get(), path("a.WEBP").c_str()), 1);
    EXPECT_EQ(read_file_bytes(path("a.WEBP")), webp_of(png.get(), 90, 0));

    for (const int quality : {20, 50, 75, 95}) {
        image_ptr image = load(webp_of(png.get(), quality, 0));
        ASSERT_TRUE(image) << vantle_last_error();
        const bytes again = encoded(image.get(), "webp");
        bool near = false;
        // The quality the library picked is not asked for directly but found by trial: the same
        // decoded pixels are encoded at each quality from 3 below to 3 above, and one result must
        // equal the file byte for byte. For 95 that is 92 to 98, so the whole window stays within
        // 1 to 100.
        for (int q = quality - 3; q <= quality + 3; ++q)
            near |= again == webp_of(image.get(), q, 0);
        EXPECT_TRUE(near) << "quality " << quality;
        EXPECT_EQ(encoded(image.get(), "webp", 40), webp_of(image.get(), 40, 0));
    }
}

// Every function that writes a WebP writes it the one way, whatever it is
// told of JPEG's chroma and of compactness: a WebP as it came, lossy or
// lossless, any other image lossy at 90, a quality given lossy at that.
TEST_F(WebP, EveryWriterWritesTheOneFile)
{
    image_ptr png = from_rgba(with_clear_pixels(40, 30), 40, 30);
    image_ptr lossy = load(webp_of(png.get(), 60, 0));
    image_ptr lossless = load(webp_of(png.get(), 0, 1));
    ASSERT_TRUE(lossy && lossless) << vantle_last_error();
    // Three kinds of source, each at its own quality (0) and at a given one (70). For the lossless
    // source the two differ most: 0 has to give a lossless file and 70 a lossy one.
    for (const vantle_image *image : {png.get(), lossy.get(), lossless.get()})
        for (const int quality : {0, 70}) {
            // All the writers below are held to these exact bytes, so a setting that leaks into
            // the encoder from any one of them shows up as a difference.
            const bytes want = webp_of(image, quality, 0);
            EXPECT_EQ(encoded(image, "webp", quality, 1), want);
            for (const int subsampling : {0, 444}) {
                void *data = nullptr;
                size_t size = 0;
                ASSERT_EQ(vantle_image_encode_sampled(image, "WebP", quality, subsampling, 1, &data, &size), 1);
                EXPECT_EQ(bytes(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size), want);
                vantle_free(data);
            }
            // With no format given, the name's extension decides. The next two calls use names
            // without an extension, where the format argument, or the function itself, makes the
            // file a WebP.
            ASSERT_EQ(vantle_image_save_with(image, path("with.webp").c_str(), nullptr, quality, 0), 1);
            EXPECT_EQ(read_file_bytes(path("with.webp")), want);
            ASSERT_EQ(vantle_image_save_sampled(image, path("sampled").c_str(), "webp", quality, 420, 0), 1);
            EXPECT_EQ(read_file_bytes(path("sampled")), want);
            ASSERT_EQ(vantle_image_save_webp(image, path("webp").c_str(), quality, 0), 1);
            EXPECT_EQ(read_file_bytes(path("webp")), want);
            for (const int compact : {-1, 0}) {
                void *data = nullptr;
                size_t size = 0;
                // None of these images carries a profile, so asking to keep it must leave the file
                // unchanged.
                ASSERT_EQ(vantle_image_write_memory(image, "webp", quality, 0, compact, 0, VANTLE_KEEP_ICC, 0, 0, 0,
                                                    &data, &size), 1);
                EXPECT_EQ(bytes(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size), want);
                vantle_free(data);
                ASSERT_EQ(vantle_image_write(image, path("photo.webp").c_str(), nullptr, quality, 0, compact, 0,
                                             VANTLE_KEEP_ICC, 0, 0, 0), 1);
                EXPECT_EQ(read_file_bytes(path("photo.webp")), want);
            }
        }
    // Equality alone would also hold if all writers shared one mistake, so the kind of the
    // reference files is checked by itself: lossless stays lossless, raw pixels become lossy.
    EXPECT_TRUE(contains(webp_of(lossless.get(), 0, 0), "VP8L"));
    EXPECT_TRUE(contains(webp_of(png.get(), 0, 0), "VP8 "));
    // Here the lossless flag is 1, which overrides the lossy default for an image that came from
    // raw pixels.
    ASSERT_EQ(vantle_image_write(png.get(), path("lossless.webp").c_str(), nullptr, 0, 0, -1, 1, 0, 0, 0, 0), 1);
    EXPECT_EQ(read_file_bytes(path("lossless.webp")), webp_of(png.get(), 0, 1));
}

TEST_F(WebP, LossyKeepsTransparency)
{
    const bytes px = pattern(40, 30);
    image_ptr image = from_rgba(px, 40, 30);
    const bytes file = webp_of(image.get(), 95, 0);
    EXPECT_TRUE(contains(file, "ALPH"));
    const bytes back = webp_pixels(file);
    // Fatal, because the loop below indexes `back` by the size of `px`, and a failed decode would
    // have left it empty.
    ASSERT_EQ(back.size(), px.size());
    int worst = 0;
    // Starts at 3 and steps by 4, so it looks at alpha alone; the colours are expected to change
    // in a lossy file. The bytes are promoted to int before subtracting, so a negative difference
    // does not wrap.
    for (size_t i = 3; i < px.size(); i += 4)
        worst = std::max(worst, std::abs(back[i] - px[i]));
    EXPECT_LE(worst, 2); // alpha is stored losslessly at this quality
}

// An EXIF block with one entry, the orientation.
bytes exif_with_orientation(int orientation)
{
    // Two of these blocks differ in a single byte, the orientation, so tests can compare whole
    // blocks to see that just this value was changed.
    return {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 1, 3, 0, 1, 0, 0, 0, static_cast<uint8_t>(orientation), 0, 0, 0, 0, 0, 0, 0};
}

// Adds both chunks to a finished WebP, still or animated, without encoding its pixels again.
// Assembling also writes the extended VP8X header these chunks need.
bytes with_chunks(const bytes &image, const bytes &icc, const bytes &exif)
{
    const WebPData bare{image.data(), image.size()};
    // The last argument, 1 here and in the chunk calls, makes the mux keep copies, so it does not
    // depend on the caller's buffers. The assembled file is memory of its own, copied into `file`
    // before WebPDataClear frees it.
    WebPMux *mux = WebPMuxCreate(&bare, 1);
    const WebPData i{icc.data(), icc.size()}, e{exif.data(), exif.size()};
    EXPECT_EQ(WebPMuxSetChunk(mux, "ICCP", &i, 1), WEBP_MUX_OK);
    EXPECT_EQ(WebPMuxSetChunk(mux, "EXIF", &e, 1), WEBP_MUX_OK);
    WebPData out;
    WebPDataInit(&out);
    EXPECT_EQ(WebPMuxAssemble(mux, &out), WEBP_MUX_OK);
    bytes file(out.bytes, out.bytes + out.size);
    WebPDataClear(&out);
    WebPMuxDelete(mux);
    return file;
}

// The profile goes back into every WebP, JPEG and PNG written; the EXIF
// block only when asked (its orientation upright once turned); with neither,
// the file is the plain one.
TEST_F(WebP, TheProfileIsKeptAndExifOnlyWhenAsked)
{
    const bytes px = pattern(9, 6, false);
    image_ptr plain = from_rgba(px, 9, 6);
    bytes profile(301); // odd: the chunk is padded
    // The values wrap at 256, so byte 37 is 259 - 256 = 3. They make up no valid ICC profile;
    // finding them again unchanged shows that the block is carried as plain bytes.
    for (size_t i = 0; i < profile.size(); ++i)
        profile[i] = static_cast<uint8_t>(i * 7);
    const bytes file = with_chunks(webp_of(plain.get(), 0, 1), profile, exif_with_orientation(6));
    image_ptr image = load(file);
    ASSERT_TRUE(image) << vantle_last_error();
    // Loading reports the orientation but does not apply it: the pixels compared below are still
    // in the stored order.
    EXPECT_EQ(vantle_image_orientation(image.get()), 6);

    // Nothing has been said about metadata yet, so this is the default: profile kept, EXIF
    // dropped.
    const bytes kept = encoded(image.get(), "webp");
    EXPECT_EQ(chunk_of(kept, "ICCP"), profile);
    EXPECT_TRUE(chunk_of(kept, "EXIF").empty());
    EXPECT_EQ(webp_pixels(kept), px);
    EXPECT_TRUE(contains(encoded(image.get(), "png"), "iCCP"));
    EXPECT_TRUE(contains(encoded(image.get(), "jpeg"), "ICC_PROFILE"));

    ASSERT_EQ(vantle_image_keep_metadata(image.get(), 1, 1), 1);
    EXPECT_EQ(chunk_of(encoded(image.get(), "webp"), "EXIF"), exif_with_orientation(6));
    // Once the pixels are turned the tag has to become 1, or a viewer honouring it would turn the
    // picture a second time.
    ASSERT_EQ(vantle_image_orient(image.get()), 1);
    EXPECT_EQ(chunk_of(encoded(image.get(), "webp"), "EXIF"), exif_with_orientation(1));

    ASSERT_EQ(vantle_image_keep_metadata(image.get(), 0, 0), 1);
    const bytes bare = encoded(image.get(), "webp");
    // Without metadata the extended header has no purpose here, and the file must be the simple
    // form.
    EXPECT_FALSE(contains(bare, "VP8X"));
    EXPECT_EQ(bare, webp_of(image.get(), 0, 1));

    // A JPEG's profile goes into the WebP written from it.
    bytes jpeg = jpeg_of(9, 6, px);
    bytes app2 = {0xFF, 0xE2};
    // The length field counts itself but not the marker: 2 for itself, 14 for the identifier with
    // its zero byte and the two numbers after it, and 301 of profile, 317 in all.
    put16be(app2, static_cast<unsigned>(2 + 14 + profile.size()));
    app2.insert(app2.end(), {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1});
    app2.insert(app2.end(), profile.begin(), profile.end());
    // The new segment must go in on a segment boundary. Offset 20 is the end of the start marker
    // (2 bytes) and a JFIF segment without thumbnail (18), so jpeg_of has to begin its files that
    // way.
    jpeg.insert(jpeg.begin() + 20, app2.begin(), app2.end());
    image_ptr photo = load(jpeg);
    ASSERT_TRUE(photo) << vantle_last_error();
    EXPECT_EQ(chunk_of(encoded(photo.get(), "webp"), "ICCP"), profile);

    // Some writers keep JPEG's "Exif\0\0" before the TIFF header; it is read
    // past, and not written back.
    bytes prefixed = {'E', 'x', 'i', 'f', 0, 0};
    const bytes tiff = exif_with_orientation(8);
    prefixed.insert(prefixed.end(), tiff.begin(), tiff.end());
    image_ptr tagged = load(with_chunks(webp_of(plain.get(), 0, 1), profile, prefixed));
    ASSERT_TRUE(tagged);
    EXPECT_EQ(vantle_image_orientation(tagged.get()), 8);
    ASSERT_EQ(vantle_image_keep_metadata(tagged.get(), 1, 1), 1);
    // The block written equals the one without the prefix, so comparing with `tiff` and not
    // `prefixed` is deliberate.
    EXPECT_EQ(chunk_of(encoded(tagged.get(), "webp"), "EXIF"), tiff);
}

// Hostile and impossible files and images: refused with a text, nothing
// written.
TEST_F(WebP, RefusalsSayWhyAndWriteNothing)
{
    image_ptr image = from_rgba(pattern(8, 8), 8, 8);
    const bytes good = webp_of(image.get(), 0, 1);
    void *data = nullptr;
    size_t size = 0;
    // Each bad choice goes through the general writer, the WebP encoder and the WebP save, and all
    // three must refuse it with the same text.
    const struct {
        int quality, lossless;
        const char *want;
    } choices[] = {{50, 1, "a lossless WebP has no quality: give quality 0 with lossless, not 50"},
                   {0, 2, "lossless must be 0 or 1, not 2"},
                   {101, 0, "quality must be 0 (the image's own) or from 1 to 100, not 101"}};
    EXPECT_EQ(vantle_image_write(image.get(), path("x.png").c_str(), nullptr, 0, 0, -1, 1, 0, 0, 0, 0), 0);
    EXPECT_STREQ(vantle_last_error(), "lossless is for WebP, not png");
    for (const auto &c : choices) {
        EXPECT_EQ(vantle_image_write_memory(image.get(), "webp", c.quality, 0, -1, c.lossless, 0, 0, 0, 0, &data,
                                            &size), 0);
        EXPECT_STREQ(vantle_last_error(), c.want);
        EXPECT_EQ(vantle_image_encode_webp(image.get(), c.quality, c.lossless, &data, &size), 0);
        EXPECT_STREQ(vantle_last_error(), c.want);
        EXPECT_EQ(vantle_image_save_webp(image.get(), path("x.webp").c_str(), c.quality, c.lossless), 0);
        EXPECT_STREQ(vantle_last_error(), c.want);
    }
    EXPECT_EQ(vantle_image_encode_webp(nullptr, 0, 0, &data, &size), 0);
    EXPECT_STREQ(vantle_last_error(), "invalid argument: image is NULL");
    EXPECT_EQ(vantle_image_encode_webp(image.get(), 0, 0, nullptr, &size), 0);
    EXPECT_STREQ(vantle_last_error(), "invalid argument: data or size is NULL");
    EXPECT_EQ(vantle_image_save_webp(image.get(), nullptr, 0, 0), 0);
    EXPECT_STREQ(vantle_last_error(), "invalid argument: path is NULL");
    // One pixel more than the format allows. Creating such an image works; it is the writing that
    // is refused.
    image_ptr wide(vantle_image_new(16384, 1, 0, 0, 0));
    EXPECT_EQ(vantle_image_save(wide.get(), path("wide.webp").c_str()), 0);
    EXPECT_STREQ(vantle_last_error(), "image too large to write as WebP: 16384x1 pixels (at most 16383 a side)");

    // An animation's extended header whose canvas, 65536 x 16384, would take
    // 4 GiB, and nothing after it.
    bytes huge = {'R', 'I', 'F', 'F', 22, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0,
                  2, 0, 0, 0, 0xFF, 0xFF, 0, 0xFF, 0x3F, 0};
    // 16384 x 16384: 1 GiB, but three of them for an animation.
    bytes big_animation = huge;
    // Bytes 24 to 26 hold the canvas width less one, lowest byte first: 0xFF, 0xFF, 0 is 65535, so
    // 65536 wide, and 0xFF, 0x3F, 0 is 16383, so 16384. The height in the next three bytes stays
    // at 16384.
    big_animation[24] = 0xFF, big_animation[25] = 0x3F, big_animation[26] = 0;
    const bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    bytes corrupt = good;
    // The first 30 bytes stay, so the file is still recognised as a WebP and the failure comes
    // from its image data. XOR with a nonzero value changes each byte it touches.
    for (size_t i = 30; i < corrupt.size(); ++i)
        corrupt[i] ^= 0x5A;
    const struct {
        const char *name;
        bytes file;
    } files[] = {{"huge", huge}, {"truncated", truncated}, {"corrupt", corrupt}, {"header only", bytes(good.begin(), good.begin() + 12)}};
    for (const auto &f : files) {
        EXPECT_FALSE(load(f.file)) << f.name;
        // rfind with position 0 can match at the start alone, which makes this a prefix test; the
        // reason in the brackets may vary from file to file.
        EXPECT_EQ(std::string(vantle_last_error()).rfind("cannot decode image from memory (", 0), 0u) << vantle_last_error();
        write_file(path("in.webp"), f.file);
        EXPECT_FALSE(image_ptr(vantle_image_load(path("in.webp").c_str()))) << f.name;
    }
    // For these two the exact reason matters: the size must be refused from the header, by the
    // image loader and the animation reader alike.
    for (const bytes &file : {huge, big_animation}) {
        EXPECT_FALSE(load(file));
        EXPECT_STREQ(vantle_last_error(), "cannot decode image from memory (image too large)");
        EXPECT_EQ(vantle_animation_open_memory(file.data(), file.size()), nullptr);
        EXPECT_STREQ(vantle_last_error(), "cannot decode animation from memory (image too large)");
    }
    // The sole file is the one the test wrote itself. Refused saves to x.png, x.webp and wide.webp
    // must leave neither an output nor a leftover behind.
    EXPECT_EQ(entries(), std::vector<std::string>{"in.webp"});
}

// Frames of distinct colours, as libwebp's animation encoder writes them.
bytes webp_animation(int w, int h, const std::vector<int> &delays, int loops, bool lossless)
{
    // libwebp's encoder takes the time at which each frame starts, not how long it lasts, so `at`
    // sums up the delays: 40, 80, 120 put the frames at 0, 40 and 120. A loop count of 0 means
    // endless.
    WebPAnimEncoderOptions options;
    EXPECT_TRUE(WebPAnimEncoderOptionsInit(&options));
    options.anim_params.loop_count = loops;
    WebPAnimEncoder *encoder = WebPAnimEncoderNew(w, h, &options);
    WebPConfig config;
    EXPECT_TRUE(WebPConfigInit(&config));
    config.lossless = lossless;
    int at = 0;
    for (size_t i = 0; i < delays.size(); ++i) {
        bytes px = pattern(w, h);
        // Shifts the red byte by 60 per frame, wrapping at 256. The frames must differ, as the
        // encoder may merge equal neighbours into one and the frame count would be off.
        for (size_t k = 0; k < px.size(); k += 4)
            px[k] = static_cast<uint8_t>(px[k] + 60 * i);
        WebPPicture picture;
        EXPECT_TRUE(WebPPictureInit(&picture));
        // use_argb has to be set before the import, since it decides which buffer is filled, and
        // lossless coding works from the ARGB one.
        picture.use_argb = 1, picture.width = w, picture.height = h;
        EXPECT_TRUE(WebPPictureImportRGBA(&picture, px.data(), w * 4));
        EXPECT_TRUE(WebPAnimEncoderAdd(encoder, &picture, at, &config));
        WebPPictureFree(&picture);
        at += delays[i];
    }
    // The closing call without a picture gives the end time, 240 for the delays above; the last
    // frame's delay follows from it.
    EXPECT_TRUE(WebPAnimEncoderAdd(encoder, nullptr, at, nullptr));
    WebPData out;
    WebPDataInit(&out);
    EXPECT_TRUE(WebPAnimEncoderAssemble(encoder, &out));
    bytes file(out.bytes, out.bytes + out.size);
    WebPDataClear(&out);
    WebPAnimEncoderDelete(encoder);
    return file;
}

// An animated WebP read frame by frame: its frames as libwebp composes them,
// their delays and the loop count; loaded as an image, its first frame.
TEST_F(WebP, AnimationsAreReadFrameByFrame)
{
    const std::vector<int> delays = {40, 80, 120};
    const bytes file = webp_animation(12, 8, delays, 2, true);
    vantle_animation *animation = vantle_animation_open_memory(file.data(), file.size());
    ASSERT_NE(animation, nullptr) << vantle_last_error();
    vantle_animation_info info;
    ASSERT_EQ(vantle_animation_get_info(animation, &info), 1);
    EXPECT_EQ(info.width, 12);
    EXPECT_EQ(info.height, 8);
    EXPECT_EQ(info.frame_count, 3);
    EXPECT_EQ(info.loop_count, 2);
    std::vector<bytes> frames;
    int delay = 0;
    // A null frame ends the loop both at the end of the animation and on an error; the empty error
    // text checked after it tells the two apart. Each frame belongs to the caller and is freed
    // here.
    while (vantle_image *frame = vantle_animation_next(animation, &delay)) {
        EXPECT_EQ(delay, delays[frames.size()]);
        frames.push_back(pixels(frame));
        vantle_image_free(frame);
    }
    EXPECT_STREQ(vantle_last_error(), "");
    vantle_animation_free(animation);
    ASSERT_EQ(frames.size(), 3u);
    for (size_t i = 0; i < frames.size(); ++i) {
        // Repeats the formula of webp_animation, so the two must be changed together.
        bytes px = pattern(12, 8);
        for (size_t k = 0; k < px.size(); k += 4)
            px[k] = static_cast<uint8_t>(px[k] + 60 * i);
        EXPECT_EQ(frames[i], px) << i; // lossless, and every frame whole
    }
    image_ptr first = load(file);
    ASSERT_TRUE(first) << vantle_last_error();
    EXPECT_EQ(pixels(first.get()), frames[0]);
}

// An animation written again as WebP carries the profile of the one it
// follows, and its EXIF block only when asked.
TEST_F(WebP, AnAnimationWrittenAgainKeepsItsProfileAndItsExifOnlyWhenAsked)
{
    bytes profile(301);
    for (size_t i = 0; i < profile.size(); ++i)
        profile[i] = static_cast<uint8_t>(i * 7);
    const bytes exif = exif_with_orientation(1);
    const bytes file = with_chunks(webp_animation(12, 8, {40, 80}, 0, true), profile, exif);
    // int{} gives the values the single type a braced list in a for loop needs.
    for (const int keep : {0, int{VANTLE_KEEP_ICC}, VANTLE_KEEP_ICC | VANTLE_KEEP_EXIF}) {
        SCOPED_TRACE(keep);
        vantle_animation *in = vantle_animation_open_memory(file.data(), file.size());
        ASSERT_NE(in, nullptr) << vantle_last_error();
        // With no path the result is handed back in memory by the finish call. `in` is the
        // animation whose metadata the new one follows, and `keep` selects what is taken over.
        vantle_animation_writer *w = vantle_animation_writer_new(nullptr, "webp", 12, 8, 0, in, 0, 0, keep);
        ASSERT_NE(w, nullptr) << vantle_last_error();
        int delay = 0;
        while (vantle_image *frame = vantle_animation_next(in, &delay)) {
            EXPECT_EQ(vantle_animation_writer_add(w, frame, delay), 1) << vantle_last_error();
            vantle_image_free(frame);
        }
        // The source is freed before finishing, so the writer may not depend on it at that point.
        // Likewise the writer is freed before `data` is read: the finished bytes belong to the
        // caller.
        vantle_animation_free(in);
        void *data = nullptr;
        size_t size = 0;
        ASSERT_EQ(vantle_animation_writer_finish(w, &data, &size), 1) << vantle_last_error();
        vantle_animation_writer_free(w);
        const bytes out(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
        vantle_free(data);
        EXPECT_EQ(chunk_of(out, "ICCP"), keep & VANTLE_KEEP_ICC ? profile : bytes{});
        EXPECT_EQ(chunk_of(out, "EXIF"), keep & VANTLE_KEEP_EXIF ? exif : bytes{});
        vantle_animation *back = vantle_animation_open_memory(out.data(), out.size());
        ASSERT_NE(back, nullptr) << vantle_last_error();
        vantle_animation_info info;
        ASSERT_EQ(vantle_animation_get_info(back, &info), 1);
        EXPECT_EQ(info.frame_count, 2);
        // Losslessness is carried over from the source as well, whatever metadata is kept.
        EXPECT_EQ(info.lossless, 1);
        vantle_animation_free(back);
    }
}

// The four file operations read no WebP, and a .webp or .gif output is a
// name without a known extension to them: the input's format, or PNG.
TEST_F(WebP, TheFileOperationsKeepTheirFormats)
{
    image_ptr image = from_rgba(pattern(30, 20, false), 30, 20);
    write_file(path("in.webp"), webp_of(image.get(), 0, 1));
    EXPECT_EQ(vantle_add(path("in.webp").c_str(), path("out.png").c_str(), "x", 1, 1, 12, 1, 0, 0, 0), 0);
    EXPECT_EQ(vantle_last_error(), "cannot decode image " + path("in.webp") + " (unknown image type)");

    write_file(path("in.jpg"), jpeg_of(30, 20, pattern(30, 20, false)));
    for (const char *name : {"out.webp", "out.gif", "out.WebP"}) {
        // An output without an extension takes the input's format, here JPEG, and serves as the
        // reference. A .webp or .gif name must give the very same bytes.
        ASSERT_EQ(vantle_add(path("in.jpg").c_str(), path("plain").c_str(), "Ag", 2, 2, 14, 1, 9, 9, 9), 1);
        ASSERT_EQ(vantle_add(path("in.jpg").c_str(), path(name).c_str(), "Ag", 2, 2, 14, 1, 9, 9, 9), 1);
        EXPECT_EQ(read_file_bytes(path(name)), read_file_bytes(path("plain"))) << name;
        // There is no input to take a format from here, so the reference is a PNG. This overwrites
        // the file of the same name from above, which is why that one is compared first.
        ASSERT_EQ(vantle_create(path("new.png").c_str(), "Ag", 20, 10, 8, 1, 2, 3, 4, 5, 6), 1);
        ASSERT_EQ(vantle_create(path(name).c_str(), "Ag", 20, 10, 8, 1, 2, 3, 4, 5, 6), 1);
        EXPECT_EQ(read_file_bytes(path(name)), read_file_bytes(path("new.png"))) << name;
    }
}

} // namespace
