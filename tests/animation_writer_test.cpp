// Animations written through the shared library: frame counts, delays, loop
// counts and transparency kept through GIF and WebP; a captioned GIF keeping
// the pixels away from its caption and the caption near its exact drawing;
// a lossless WebP staying exact; and a failed or abandoned write leaving
// nothing behind.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "library.h"

#include <cmath>
#include <cstring>

namespace {

// Lets a unique_ptr release a caption through the library's own vantle_text_free, so a test that
// stops early at an ASSERT still frees it.
struct text_deleter {
    void operator()(vantle_text *t) const { vantle_text_free(t); }
};
using text_ptr = std::unique_ptr<vantle_text, text_deleter>;

// One picture as tightly packed RGBA, four bytes a pixel, with its delay in milliseconds. The size
// is not stored, so whoever uses a frame must carry its width and height along.
struct frame {
    bytes rgba;
    int delay = 0;
};

// What reading a file gave: `info` as the reader reports it, and `frames` as they were really
// decoded. The tests check the two separately, so a wrong frame count in `info` shows even where
// every frame decodes.
struct animation {
    vantle_animation_info info{};
    std::vector<frame> frames;
};

image_ptr image_of(const bytes &rgba, int w, int h)
{
    // The last argument is the bytes from one row to the next. Rows are packed, so 8 pixels make
    // 32 bytes, and `rgba` must hold w * h * 4 bytes.
    return image_ptr(vantle_image_from_rgba(rgba.data(), w, h, static_cast<size_t>(w) * 4));
}

bytes pixels(vantle_image *image)
{
    const uint8_t *p = vantle_image_pixels(image);
    // Copies the pixels out so that they outlive the image. The cast comes first to make the whole
    // product size_t; a 160x90 image gives 57,600 bytes.
    return bytes(p, p + static_cast<size_t>(vantle_image_width(image)) * vantle_image_height(image) * 4);
}

// Each frame of `input` drawn with the caption and added to the writer; the
// drawn frames' pixels in `drawn`.
void caption_every_frame(vantle_animation *input, const vantle_text *caption, vantle_animation_writer *writer,
                         std::vector<bytes> *drawn)
{
    for (int delay = 0;;) {
        image_ptr f(vantle_animation_next(input, &delay));
        // Null ends the loop both at the last frame and on a frame that fails to decode; the two
        // are not told apart here.
        if (!f)
            break;
        ASSERT_EQ(vantle_image_draw(f.get(), caption), 1) << vantle_last_error();
        // Copied after the drawing and before the add, so `drawn` holds exactly what the writer
        // was handed, before any palette or lossy coding touches it.
        drawn->push_back(pixels(f.get()));
        ASSERT_EQ(vantle_animation_writer_add(writer, f.get(), delay), 1) << vantle_last_error();
    }
}

// Every frame of a file, as read back.
animation read_back(const bytes &file)
{
    animation out;
    animation_ptr a = open_animation(file);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one. Hence the return by hand just below.
    EXPECT_TRUE(a) << vantle_last_error();
    if (!a)
        return out;
    EXPECT_EQ(vantle_animation_get_info(a.get(), &out.info), 1);
    for (;;) {
        frame f;
        image_ptr image(vantle_animation_next(a.get(), &f.delay));
        if (!image)
            break;
        f.rgba = pixels(image.get());
        out.frames.push_back(f);
    }
    // The loop above stops on null for the end and for an error alike; an empty error text is what
    // shows that the file was read to its end.
    EXPECT_STREQ(vantle_last_error(), "");
    return out;
}

bytes finished(vantle_animation_writer *w)
{
    // Null and 0 to start with, so a finish that fails without setting them gives an empty vector
    // rather than a copy from a wild pointer.
    void *data = nullptr;
    size_t size = 0;
    EXPECT_EQ(vantle_animation_writer_finish(w, &data, &size), 1) << vantle_last_error();
    bytes out(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
    // The block belongs to the caller once finish hands it over, and goes back through the
    // library's vantle_free after the copy.
    vantle_free(data);
    return out;
}

// The frames written into memory as `format`.
bytes written(const char *format, int w, int h, const std::vector<frame> &frames, int loop_count, int quality = 0,
              int lossless = 0)
{
    // A null path means writing into memory, which makes `format` compulsory. No source animation
    // is given, so quality and lossless are just what the caller passes.
    writer_ptr writer(vantle_animation_writer_new(nullptr, format, w, h, loop_count, nullptr, quality, lossless, 0));
    EXPECT_TRUE(writer) << vantle_last_error();
    if (!writer)
        return {};
    for (const frame &f : frames) {
        image_ptr image = image_of(f.rgba, w, h);
        EXPECT_EQ(vantle_animation_writer_add(writer.get(), image.get(), f.delay), 1) << vantle_last_error();
    }
    return finished(writer.get());
}

// Frames of a few colours, a transparent corner, and one changing square.
std::vector<frame> few_colour_frames(int w, int h, const std::vector<int> &delays)
{
    std::vector<frame> frames;
    for (size_t i = 0; i < delays.size(); ++i) {
        bytes rgba(static_cast<size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t *p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
                // The square is 4 pixels wide and steps right by its own width each frame,
                // wrapping after w / 4 steps. At w = 24 frame 1 covers x 4 to 7, and six frames
                // differ; at w = 8 frame 2 looks like frame 0 again. A width under 4 would divide
                // by zero.
                const bool square = x / 4 == static_cast<int>(i) % (w / 4) && y < 4;
                // At most six opaque colours come out: four quarters of background and two shades
                // of square, far below a GIF table's 256. Alpha is 0 for the six pixels where x +
                // y < 3, but they keep a colour underneath, which lets the tests see whether a
                // format preserves it.
                const uint8_t c[4] = {static_cast<uint8_t>(square ? 250 : x < w / 2 ? 20 : 200),
                                      static_cast<uint8_t>(square ? 240 : 90), static_cast<uint8_t>(y < h / 2 ? 30 : 160),
                                      static_cast<uint8_t>(x + y < 3 ? 0 : 255)};
                std::memcpy(p, c, 4);
            }
        frames.push_back({rgba, delays[i]});
    }
    return frames;
}

// The pixels as seen: colours of transparent ones as 0, 0, 0, 0.
bytes seen(bytes rgba)
{
    // `rgba` is the function's own copy, so the caller's frame keeps its hidden colours for the
    // lossless comparisons.
    for (size_t p = 0; p < rgba.size(); p += 4)
        if (rgba[p + 3] == 0)
            std::memset(&rgba[p], 0, 4);
    return rgba;
}

// Peak signal-to-noise ratio in decibels over one rectangle, for red, green and blue; alpha is
// ignored. `w` is the width of the whole image, while right and bottom are exclusive. The
// rectangle must not be empty, or the mean divides by zero.
double psnr(const bytes &a, const bytes &b, int w, int left, int top, int right, int bottom)
{
    double error = 0;
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x)
            for (int k = 0; k < 3; ++k) {
                // Both bytes are promoted to int before the subtraction, so a negative difference
                // does not wrap.
                const double d = a[(static_cast<size_t>(y) * w + x) * 4 + k] - b[(static_cast<size_t>(y) * w + x) * 4 + k];
                error += d * d;
            }
    const double mse = error / (3.0 * (right - left) * (bottom - top));
    // Identical pixels would divide by zero, so they get 99, above every threshold used here. For
    // scale, a mean squared error of 65 gives about 30 dB and one of 650 about 20 dB.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST(AnimationWriter, FramesDelaysAndLoopCountComeBack)
{
    const int w = 24, h = 12;
    // Every delay is a multiple of 10 because a GIF counts in hundredths of a second. The last,
    // 655350, is 65535 hundredths, the most its 16-bit field holds.
    const std::vector<frame> frames = few_colour_frames(w, h, {0, 10, 70, 120, 655350});
    const struct {
        const char *format;
        int lossless;
        // The count asked for and the count expected back. They differ in one case: a WebP
        // animation's header has a loop count and no way to say "none", so -1 comes back as one
        // play, while a GIF can leave its loop extension out and give -1.
        int loop_count, read_loop_count;
    } cases[] = {
        {"gif", 0, -1, -1}, {"GIF", 0, 0, 0}, {"gif", 0, 3, 3},
        {"webp", 1, -1, 1}, {"webp", 1, 0, 0}, {"WebP", 0, 7, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.format) + " loop " + std::to_string(c.loop_count));
        const animation got = read_back(written(c.format, w, h, frames, c.loop_count, 0, c.lossless));
        EXPECT_EQ(got.info.width, w);
        EXPECT_EQ(got.info.height, h);
        EXPECT_EQ(got.info.frame_count, 5);
        EXPECT_EQ(got.info.loop_count, c.read_loop_count);
        EXPECT_STREQ(got.info.format, c.format[0] == 'g' || c.format[0] == 'G' ? "gif" : "webp");
        ASSERT_EQ(got.frames.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(got.frames[i].delay, frames[i].delay) << i;
            // A few colours go through a GIF exactly (transparent pixels as
            // 0, 0, 0, 0), and every pixel through a lossless WebP.
            const bytes want = c.lossless ? frames[i].rgba : seen(frames[i].rgba);
            // The capital W picks out the "WebP" row, the lossy one, whose pixels cannot be
            // compared exactly. The spelling in the table therefore matters here, besides showing
            // that format names are taken in either case.
            if (c.format[0] != 'W')
                EXPECT_EQ(got.frames[i].rgba, want) << i;
            // The top left pixel is transparent in every source frame, and must stay so even
            // through the lossy WebP.
            EXPECT_EQ(got.frames[i].rgba[3], 0) << i;
        }
    }
}

TEST(AnimationWriter, RepeatedFramesAndLoneFramesStayFramesOfTheirOwn)
{
    // Frames that repeat the one before, with delays of 0 among them, and an
    // animation of one frame.
    const int w = 16, h = 8;
    const std::vector<frame> two = few_colour_frames(w, h, {0, 0});
    // The same picture but for the square, which stands at x 0 to 3 in `a` and 4 to 7 in `b`. Both
    // have a delay of 0.
    const frame a = two[0], b = two[1];
    // The first list shows a, a, b, b, b, a, a: a writer that merged equal neighbours would give
    // back 3 frames instead of 7, and would lose the separate delays.
    const std::vector<std::vector<frame>> animations = {
        {a, {a.rgba, 10}, {b.rgba, 0}, {b.rgba, 0}, {b.rgba, 30}, {a.rgba, 20}, {a.rgba, 0}},
        {{a.rgba, 0}, {a.rgba, 0}, {b.rgba, 40}},
        {{b.rgba, 70}},
    };
    const struct {
        const char *format;
        int quality, lossless;
    } ways[] = {{"gif", 0, 0}, {"webp", 0, 1}, {"webp", 80, 0}};
    for (const auto &way : ways)
        for (const std::vector<frame> &frames : animations) {
            SCOPED_TRACE(std::string(way.format) + (way.lossless ? " lossless, " : ", ") +
                         std::to_string(frames.size()) + " frames");
            const animation got = read_back(written(way.format, w, h, frames, 2, way.quality, way.lossless));
            // This WebP of one frame, covering the canvas, is a still image,
            // with no delay or loop count.
            const bool still = frames.size() == 1 && way.format[0] == 'w';
            EXPECT_EQ(got.info.frame_count, static_cast<int>(frames.size()));
            EXPECT_EQ(got.info.loop_count, still ? 1 : 2);
            ASSERT_EQ(got.frames.size(), frames.size());
            for (size_t i = 0; i < frames.size(); ++i) {
                EXPECT_EQ(got.frames[i].delay, still ? 0 : frames[i].delay) << i;
                // Each way has its own measure: lossless must keep even the colours under
                // transparent pixels, lossy must come within 20 dB of the frame as seen, and a GIF
                // must match once transparent pixels are zeroed.
                if (way.lossless)
                    EXPECT_EQ(got.frames[i].rgba, frames[i].rgba) << i;
                else if (way.quality)
                    EXPECT_GE(psnr(seen(got.frames[i].rgba), seen(frames[i].rgba), w, 0, 0, w, h), 20.0) << i;
                else
                    EXPECT_EQ(got.frames[i].rgba, seen(frames[i].rgba)) << i;
            }
        }
}

TEST(AnimationWriter, GifDelaysRoundToHundredths)
{
    const std::vector<frame> frames = few_colour_frames(8, 4, {14, 15, 1, 655349, 16777215});
    const animation got = read_back(written("gif", 8, 4, frames, -1));
    ASSERT_EQ(got.frames.size(), 5u);
    // 14 rounds down to 10, 15 up to 20, and 1 down to 0. 655349 rounds to 65535 hundredths, the
    // most a GIF holds, and 16777215, the longest delay the writer accepts, is cut to that same
    // limit.
    const int want[] = {10, 20, 0, 655350, 655350};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(got.frames[i].delay, want[i]) << i;
}

// An image of 256 colours, as a GIF of a smooth picture has them: a 16 x 16
// grid of blocks over the image, each of its own colour, shifted by `seed`.
bytes many_colours(int w, int h, uint32_t seed)
{
    bytes rgba(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The block number 0 to 15 across the image, moved on by `seed` and wrapped by the
            // mask. At w = 160 blocks are 10 pixels wide, and with seed 5 the pixels x 0 to 9 get
            // column 5. Both sides must be at least 16 for all 256 blocks to appear.
            const uint32_t column = (static_cast<uint32_t>(x * 16 / w) + seed) & 15;
            const uint32_t row = static_cast<uint32_t>(y * 16 / h);
            uint8_t *p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
            // Red alone tells the column (5 to 245) and green alone the row (10 to 235), so no two
            // blocks share a colour.
            p[0] = static_cast<uint8_t>(column * 16 + 5), p[1] = static_cast<uint8_t>(row * 15 + 10);
            // The unsigned subtraction cannot wrap: its smallest value is 200 - 90 - 75 = 35.
            p[2] = static_cast<uint8_t>(200 - column * 6 - row * 5), p[3] = 255;
        }
    return rgba;
}

TEST(AnimationWriter, CaptionedGifKeepsThePixelsAwayFromTheCaption)
{
    // A GIF whose frames use all 256 colours of their tables, captioned in
    // white with an antialiased black outline: colours the tables lack.
    const int w = 160, h = 90;
    std::vector<frame> source;
    for (uint32_t i = 0; i < 3; ++i)
        source.push_back({many_colours(w, h, i * 5), 50});
    // The frames hold exactly 256 opaque colours, so this first GIF must reproduce them exactly.
    // The rest of the test depends on that, since it finds the caption by comparing the drawn
    // frames with `source` rather than with the decoded file.
    const bytes file = written("gif", w, h, source, 0);
    animation_ptr input = open_animation(file);
    ASSERT_TRUE(input) << vantle_last_error();
    text_ptr caption(vantle_text_new("Caption 42", 22));
    ASSERT_TRUE(caption);
    ASSERT_EQ(vantle_text_set_placement(caption.get(), VANTLE_BOTTOM, 0, 4), 1);
    ASSERT_EQ(vantle_text_set_outline(caption.get(), 2, 0, 0, 0), 1);

    // The input is passed as the animation this one is made from. It is declared before the
    // writer, so the writer is freed first.
    writer_ptr writer(vantle_animation_writer_new(nullptr, "gif", w, h, 0, input.get(), 0, 0, 0));
    ASSERT_TRUE(writer) << vantle_last_error();
    std::vector<bytes> drawn;
    caption_every_frame(input.get(), caption.get(), writer.get(), &drawn);
    // An ASSERT that fails inside the helper returns from the helper alone. Without this check the
    // test would carry on with a half-written animation.
    ASSERT_FALSE(HasFatalFailure());
    const animation got = read_back(finished(writer.get()));
    ASSERT_EQ(got.frames.size(), source.size());
    for (size_t i = 0; i < source.size(); ++i) {
        SCOPED_TRACE(i);
        // The caption's rectangle: where the drawing changed the frame.
        int left = w, top = h, right = 0, bottom = 0;
        // The rectangle starts inside out (left = w, right = 0) and grows with each changed pixel.
        // One change at (30, 70) alone would give 30 to 31 by 70 to 71, right and bottom being
        // exclusive.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const size_t at = (static_cast<size_t>(y) * w + x) * 4;
                if (std::memcmp(&drawn[i][at], &source[i].rgba[at], 4) != 0)
                    left = std::min(left, x), top = std::min(top, y), right = std::max(right, x + 1),
                    bottom = std::max(bottom, y + 1);
            }
        // If the caption changed nothing, left is still 160 and right 0. Stopping here also keeps
        // psnr from getting an empty rectangle.
        ASSERT_LT(left, right);
        size_t moved = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const size_t at = (static_cast<size_t>(y) * w + x) * 4;
                const bool away = x < left || x >= right || y < top || y >= bottom;
                // Counts pixels outside the rectangle that differ from the source at all. Inside
                // it, even pixels the caption left alone are judged only by the PSNR below.
                moved += away && std::memcmp(&got.frames[i].rgba[at], &source[i].rgba[at], 4) != 0;
            }
        EXPECT_EQ(moved, 0u);
        EXPECT_GE(psnr(got.frames[i].rgba, drawn[i], w, left, top, right, bottom), 30.0);
    }
}

TEST(AnimationWriter, LosslessWebpStaysLosslessAndExact)
{
    const int w = 40, h = 30;
    std::vector<frame> source;
    for (uint32_t i = 0; i < 3; ++i) {
        bytes rgba = many_colours(w, h, i);
        // The first pixel's alpha is 255, 205 and 155 in the three frames, so partial transparency
        // is covered as well.
        rgba[3] = 255 - static_cast<uint8_t>(i * 50); // some alpha too
        source.push_back({rgba, 40});
    }
    const bytes lossless = written("webp", w, h, source, 0, 0, 1);
    const bytes lossy = written("webp", w, h, source, 0, 70);
    text_ptr caption(vantle_text_new("exact", 12));
    ASSERT_TRUE(caption);
    ASSERT_EQ(vantle_text_set_outline(caption.get(), 1, 0, 0, 0), 1);
    for (const bytes *file : {&lossless, &lossy}) {
        // Told apart by address, not by content: the loop runs over pointers to the two files.
        const bool exact = file == &lossless;
        SCOPED_TRACE(exact ? "lossless" : "lossy");
        animation_ptr input = open_animation(*file);
        ASSERT_TRUE(input) << vantle_last_error();
        vantle_animation_info info;
        ASSERT_EQ(vantle_animation_get_info(input.get(), &info), 1);
        EXPECT_EQ(info.lossless, exact ? 1 : 0);
        // Quality and lossless are both 0, so this call asks for no particular coding. Whether the
        // output is lossless must follow from `input`, which the check of got.info.lossless below
        // confirms for both files.
        writer_ptr writer(vantle_animation_writer_new(nullptr, "webp", w, h, 0, input.get(), 0, 0, 0));
        ASSERT_TRUE(writer) << vantle_last_error();
        std::vector<bytes> drawn;
        caption_every_frame(input.get(), caption.get(), writer.get(), &drawn);
        ASSERT_FALSE(HasFatalFailure());
        const animation got = read_back(finished(writer.get()));
        EXPECT_EQ(got.info.lossless, exact ? 1 : 0);
        ASSERT_EQ(got.frames.size(), drawn.size());
        for (size_t i = 0; i < drawn.size(); ++i) {
            // `drawn` comes from the decoded input, so for the lossy file this measures the loss
            // of the second encoding alone, not of both.
            if (exact)
                EXPECT_EQ(got.frames[i].rgba, drawn[i]) << i;
            else
                EXPECT_GE(psnr(got.frames[i].rgba, drawn[i], w, 0, 0, w, h), 20.0) << i;
        }
    }
}

class AnimationFiles : public ScratchDir {};

TEST_F(AnimationFiles, AFailedOrAbandonedWriteLeavesNothing)
{
    const std::vector<frame> frames = few_colour_frames(8, 4, {10, 20});
    const std::string target = path("out.gif");
    image_ptr one = image_of(frames[0].rgba, 8, 4);
    // 64 bytes of opaque white: a valid image in itself, wrong only in not matching the 8x4
    // canvas.
    image_ptr other_size = image_of(bytes(4 * 4 * 4, 255), 4, 4);

    // Freed unfinished, after frames: no file, and no temporary one.
    writer_ptr w(vantle_animation_writer_new(target.c_str(), nullptr, 8, 4, 0, nullptr, 0, 0, 0));
    ASSERT_TRUE(w) << vantle_last_error();
    ASSERT_EQ(vantle_animation_writer_add(w.get(), one.get(), 10), 1);
    w.reset();
    EXPECT_TRUE(entries().empty());

    // A file already there stays as it was through a failed write.
    write_file(target, {'o', 'l', 'd'});
    w.reset(vantle_animation_writer_new(target.c_str(), "gif", 8, 4, 0, nullptr, 0, 0, 0));
    ASSERT_TRUE(w);
    EXPECT_EQ(vantle_animation_writer_add(w.get(), other_size.get(), 10), 0);
    EXPECT_STREQ(vantle_last_error(), "cannot write animation (a frame of 4x4, not 8x4)");
    // This frame has the right size, and is refused all the same: once a frame has failed, the
    // writer stays failed, and finish below fails too.
    EXPECT_EQ(vantle_animation_writer_add(w.get(), one.get(), 10), 0);
    EXPECT_STREQ(vantle_last_error(), "cannot write animation (the writer failed before)");
    EXPECT_EQ(vantle_animation_writer_finish(w.get(), nullptr, nullptr), 0);
    // Freed before the file is read, so that whatever the writer does on its way out is covered by
    // the comparison.
    w.reset();
    EXPECT_EQ(read_file_bytes(target), (bytes{'o', 'l', 'd'}));

    // No frame at all.
    w.reset(vantle_animation_writer_new(target.c_str(), "gif", 8, 4, 0, nullptr, 0, 0, 0));
    ASSERT_TRUE(w);
    // Null for data and size is fine for a writer with a path, as the successful finish further
    // down shows; the refusal here is for the lack of frames.
    EXPECT_EQ(vantle_animation_writer_finish(w.get(), nullptr, nullptr), 0);
    EXPECT_STREQ(vantle_last_error(), "cannot write animation (an animation needs a frame)");
    w.reset();
    EXPECT_EQ(entries(), std::vector<std::string>{"out.gif"});

    // A folder that is not there fails at the end, with the system's reason.
    const std::string nowhere = path("missing/out.webp");
    w.reset(vantle_animation_writer_new(nowhere.c_str(), nullptr, 8, 4, 0, nullptr, 0, 0, 0));
    // Creating the writer and adding a frame both succeed although the folder does not exist; the
    // path's trouble comes out at finish.
    ASSERT_TRUE(w);
    ASSERT_EQ(vantle_animation_writer_add(w.get(), one.get(), 10), 1);
    EXPECT_EQ(vantle_animation_writer_finish(w.get(), nullptr, nullptr), 0);
    EXPECT_EQ(vantle_last_error(), "failed to write animation to " + nowhere);
    EXPECT_EQ(vantle_last_errno(), ENOENT);

    // A finished one replaces the old file whole, and takes no more frames.
    w.reset(vantle_animation_writer_new(target.c_str(), nullptr, 8, 4, 0, nullptr, 0, 0, 0));
    ASSERT_TRUE(w);
    for (const frame &f : frames) {
        image_ptr image = image_of(f.rgba, 8, 4);
        ASSERT_EQ(vantle_animation_writer_add(w.get(), image.get(), f.delay), 1);
    }
    ASSERT_EQ(vantle_animation_writer_finish(w.get(), nullptr, nullptr), 1) << vantle_last_error();
    EXPECT_EQ(vantle_animation_writer_add(w.get(), one.get(), 10), 0);
    EXPECT_STREQ(vantle_last_error(), "cannot write animation (the writer has finished)");
    // Two frames, not three: the one refused after finish did not reach the file.
    EXPECT_EQ(read_back(read_file_bytes(target)).frames.size(), 2u);
    EXPECT_EQ(entries(), std::vector<std::string>{"out.gif"});
}

TEST(AnimationWriter, ArgumentsOutsideTheirRangesAreRefused)
{
    // Each row breaks one rule and keeps to the others, so the exact message shows which check
    // refused it. The 16384 row passes the general limit of 65535 and fails on WebP's lower one.
    const struct {
        const char *path, *format;
        int width, height, loop_count, quality, lossless, keep;
        const char *why;
    } cases[] = {
        {nullptr, nullptr, 8, 8, 0, 0, 0, 0,
         "invalid argument: an animation into memory needs its format (gif or webp)"},
        {nullptr, "png", 8, 8, 0, 0, 0, 0, "unknown animation format: png (gif or webp)"},
        {"/tmp/a.png", nullptr, 8, 8, 0, 0, 0, 0,
         "cannot tell what to write to /tmp/a.png: name it .gif or .webp, or give the format (gif or webp)"},
        {nullptr, "gif", 0, 8, 0, 0, 0, 0, "an animation's sides are 1 to 65535 pixels, not 0x8"},
        {nullptr, "gif", 8, 65536, 0, 0, 0, 0, "an animation's sides are 1 to 65535 pixels, not 8x65536"},
        {nullptr, "webp", 16384, 8, 0, 0, 0, 0, "cannot write animation (a WebP's sides are at most 16383 pixels)"},
        {nullptr, "gif", 8, 8, -2, 0, 0, 0, "loop count must be -1 (none), 0 (for ever) or up to 65535, not -2"},
        {nullptr, "gif", 8, 8, 65536, 0, 0, 0, "loop count must be -1 (none), 0 (for ever) or up to 65535, not 65536"},
        {nullptr, "webp", 8, 8, 0, 101, 0, 0, "quality must be 0 (the animation's own) or from 1 to 100, not 101"},
        {nullptr, "gif", 8, 8, 0, 0, 1, 0, "lossless is for WebP, not gif"},
        {nullptr, "webp", 8, 8, 0, 0, 2, 0, "lossless must be 0 or 1, not 2"},
        {nullptr, "webp", 8, 8, 0, 50, 1, 0, "a lossless WebP has no quality: give quality 0 with lossless, not 50"},
        {nullptr, "webp", 8, 8, 0, 0, 0, 4, "keep must be 0, VANTLE_KEEP_ICC, VANTLE_KEEP_EXIF or both, not 4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(vantle_animation_writer_new(c.path, c.format, c.width, c.height, c.loop_count, nullptr, c.quality,
                                              c.lossless, c.keep),
                  nullptr);
        EXPECT_STREQ(vantle_last_error(), c.why);
    }
    writer_ptr w(vantle_animation_writer_new(nullptr, "gif", 8, 4, 0, nullptr, 0, 0, 0));
    ASSERT_TRUE(w);
    image_ptr image = image_of(bytes(8 * 4 * 4, 255), 8, 4);
    EXPECT_EQ(vantle_animation_writer_add(w.get(), image.get(), -1), 0);
    EXPECT_STREQ(vantle_last_error(), "a frame's delay must be 0 to 16777215 milliseconds, not -1");
    EXPECT_EQ(vantle_animation_writer_add(w.get(), nullptr, 0), 0);
    EXPECT_STREQ(vantle_last_error(), "invalid argument: frame is NULL");
    // A writer into memory has nowhere else to put its result, so it needs both pointers, unlike
    // the writers with a path above.
    EXPECT_EQ(vantle_animation_writer_finish(w.get(), nullptr, nullptr), 0);
    EXPECT_STREQ(vantle_last_error(), "invalid argument: data or size is NULL");
    EXPECT_EQ(vantle_animation_writer_add(nullptr, image.get(), 0), 0);
    EXPECT_STREQ(vantle_last_error(), "invalid argument: writer is NULL");
    vantle_animation_writer_free(nullptr);

    // As many frames as an animation read may have, and not one more.
    writer_ptr many(vantle_animation_writer_new(nullptr, "gif", 1, 1, 0, nullptr, 0, 0, 0));
    ASSERT_TRUE(many);
    // A single pixel keeps 65,535 adds cheap. The frames are all equal with a delay of 0, so the
    // limit must count frames as added, repeats included.
    image_ptr pixel = image_of({9, 9, 9, 255}, 1, 1);
    // ASSERT stops at the first failure, where EXPECT could report tens of thousands.
    for (int i = 0; i < 65535; ++i)
        ASSERT_EQ(vantle_animation_writer_add(many.get(), pixel.get(), 0), 1) << i << ": " << vantle_last_error();
    EXPECT_EQ(vantle_animation_writer_add(many.get(), pixel.get(), 0), 0);
    EXPECT_STREQ(vantle_last_error(), "cannot write animation (more than 65,535 frames)");
}

} // namespace
