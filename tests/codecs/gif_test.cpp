// The GIF codec: its first frames against stb_image's (which only this test
// compiles in) and every frame against Pillow's, on files Pillow and
// ImageMagick write when the test runs; its own files read back by itself and
// by Pillow; and crafted files, each refused or bounded with its text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "codecs/gif/gif.h"

#include "stb_reference.h"

namespace {

using bytes = std::vector<uint8_t>;

// A path that cannot be opened gives an empty vector, not an error: the iterator of a failed
// stream already equals the end iterator. Callers notice through the sizes they compare.
bytes read_all(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Serves both ways: the tests fill one in as input for encode(), and decode() returns one as its
// result. It is built by position, as in {40, 24, 0, {}, {}, {}, ""}, so the order of the members
// matters, and a new one belongs at the end or every such list must change.
struct animation {
    int32_t width = 0, height = 0, loop_count = -1;
    std::vector<bytes> frames;
    std::vector<uint16_t> delays;
    std::vector<gif_frame> info;
    std::string error; // "" when it ended cleanly
    int32_t counted = 0;    // the frames counted at open
    bool count_kept = true; // and the same counted after each frame
};

// Runs a whole file through the decoder: open, count, then frame after frame until the decoder
// stops. A file refused at open returns with no frames, a count of 0 and count_kept still true,
// which the table of crafted files relies on.
animation decode(const bytes &file)
{
    animation a;
    gif_decoder d;
    if (!gif_open(d, file.data(), file.size())) {
        a.error = d.error;
        return a;
    }
    a.width = d.width, a.height = d.height;
    a.counted = gif_count_frames(d);
    // The loop ends alike at the end of the file and at a failure; d.error, read afterwards, tells
    // the two apart. Frames delivered before a failure are kept.
    while (gif_next_frame(d)) {
        // Counting between frames also checks that gif_count_frames() leaves the decoder's place
        // alone, since the next gif_next_frame() must carry on as if it had not been called.
        a.count_kept &= gif_count_frames(d) == a.counted;
        // The pixels are copied, four bytes each, so that every frame outlasts the decoder's later
        // writes to its screen.
        a.frames.emplace_back(d.screen, d.screen + size_t(d.width) * size_t(d.height) * 4);
        a.delays.push_back(d.frame.delay);
        a.info.push_back(d.frame);
    }
    // Read after the last frame rather than at open, so a loop count met on the way through the
    // blocks is included.
    a.loop_count = d.loop_count;
    a.error = d.error ? d.error : "";
    return a;
}

// Asks stb_image for four channels whatever the file holds, so the result lines up byte for byte
// with the decoder's RGBA screen. A file stb_image refuses gives an empty vector, which no decoded
// frame equals.
bytes stb_first_frame(const bytes &file)
{
    int w = 0, h = 0, channels = 0;
    c_ptr<uint8_t> p(stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &w, &h, &channels, 4));
    return p ? bytes(p.get(), p.get() + size_t(w) * size_t(h) * 4) : bytes();
}

// Equal where both are opaque, and transparent at the same pixels (Pillow
// keeps a colour under transparent ones).
::testing::AssertionResult same_frame(const bytes &ours, const bytes &theirs)
{
    if (ours.size() != theirs.size())
        return ::testing::AssertionFailure() << "sizes " << ours.size() << " and " << theirs.size();
    for (size_t i = 0; i < ours.size(); i += 4) {
        // Both alphas must be 0 for the colours to be ignored. If one pixel is clear and the other
        // is not, the comparison of all four bytes below fails on the alpha.
        const bool clear = ours[i + 3] == 0 && theirs[i + 3] == 0;
        if (!clear && !std::equal(&ours[i], &ours[i] + 4, &theirs[i]))
            return ::testing::AssertionFailure() << "pixel " << i / 4 << " differs";
    }
    return ::testing::AssertionSuccess();
}

const char *const python = "/usr/bin/python3";

std::string corpus_script() { return std::string(GIF_TEST_DIR) + "/gif_corpus.py"; }

// Pillow's frames of a file, or none where Pillow cannot be run.
std::vector<bytes> pillow_frames(const bytes &file, int32_t width, int32_t height)
{
    // mkdtemp() writes the name it chose over the X's, so this has to be a writable array and not
    // a pointer to a literal. A directory of its own keeps test processes running side by side
    // apart.
    char dir[] = "/tmp/vantle-gif-XXXXXX";
    if (!mkdtemp(dir))
        return {};
    const std::string in = std::string(dir) + "/in.gif", out = std::string(dir) + "/out.rgba";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the script is started to read it.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(file.data()),
                                              static_cast<std::streamsize>(file.size()));
    const std::string command = std::string(python) + " " + corpus_script() + " --frames " + in + " " + out;
    std::vector<bytes> frames;
    // When the script fails the list stays empty, and the caller's check on the number of frames
    // reports it.
    if (std::system(command.c_str()) == 0) {
        const bytes all = read_all(out);
        // The script's output is cut into frames of this many bytes with no header between them.
        // Width and height must be above 0: with a size of 0 the loop below would not advance.
        const size_t size = size_t(width) * size_t(height) * 4;
        for (size_t at = 0; at + size <= all.size(); at += size)
            frames.emplace_back(all.begin() + static_cast<ptrdiff_t>(at), all.begin() + static_cast<ptrdiff_t>(at + size));
    }
    // Reached whether or not the script succeeded, so no directory is left behind in either case.
    std::filesystem::remove_all(dir);
    return frames;
}

// Asks by exit status whether Python can import PIL, with the import's error message hidden. Where
// it cannot, the encoder test still makes its other comparisons.
bool pillow_at_hand() { return std::system((std::string(python) + " -c 'import PIL' 2>/dev/null").c_str()) == 0; }

// Walks the corpus directory, where each .gif sits beside an .rgba file holding all of Pillow's
// frames end to end. The first frame has to equal stb_image's in every byte, while Pillow's are
// compared through same_frame(), which forgives colours under transparent pixels.
TEST(GifDecoder, FirstFramesAreStbsAndEveryFrameAsPeersComposeIt)
{
    const char *dir = std::getenv("GIF_CORPUS");
    if (!dir)
        GTEST_SKIP() << "GIF_CORPUS is not set";
    int files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".gif")
            continue;
        SCOPED_TRACE(entry.path().filename().string());
        ++files;
        const bytes file = read_all(entry.path());
        const animation a = decode(file);
        ASSERT_EQ(a.error, "");
        ASSERT_FALSE(a.frames.empty());
        EXPECT_EQ(a.frames[0], stb_first_frame(file));
        const bytes pillow = read_all(std::filesystem::path(entry.path()).replace_extension(".rgba"));
        const size_t size = a.frames[0].size();
        // Checks the number of frames and keeps the slices below inside the buffer. It has to be
        // an ASSERT, since going on with a short file would read past its end.
        ASSERT_EQ(pillow.size(), size * a.frames.size());
        for (size_t i = 0; i < a.frames.size(); ++i)
            EXPECT_TRUE(same_frame(a.frames[i], bytes(pillow.begin() + static_cast<ptrdiff_t>(i * size),
                                                      pillow.begin() + static_cast<ptrdiff_t>((i + 1) * size))))
                << "frame " << i + 1;
    }
    // Without this an empty or wrong directory would pass, as the loop would have compared
    // nothing.
    EXPECT_GT(files, 10);
}

// The encoder's output callback: context is the bytes vector whose address was given to
// gif_encode_start(), and each piece is added at its end, so the file is the pieces in the order
// of the calls.
void append(void *context, const void *data, size_t size)
{
    auto *out = static_cast<bytes *>(context);
    out->insert(out->end(), static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
}

// Encodes every frame of an animation into memory. There must be a delay for each frame, as both
// are read by the same index. hint_size counts colours, not bytes: 8 goes with an array of 24. The
// checks are EXPECTs, so after a failure the bytes written so far are still returned.
bytes encode(const animation &a, const uint8_t *hint = nullptr, int32_t hint_size = 0)
{
    bytes file;
    gif_encoder e;
    EXPECT_TRUE(gif_encode_start(e, a.width, a.height, a.loop_count, append, &file)) << e.error;
    for (size_t i = 0; i < a.frames.size(); ++i)
        EXPECT_TRUE(gif_encode_frame(e, a.frames[i].data(), a.delays[i], hint, hint_size)) << e.error;
    EXPECT_TRUE(gif_encode_finish(e)) << e.error;
    return file;
}

// Writes the lowest byte first, so a colour literal reads as alpha, blue, green, red from the
// left: 0xFF0000FF is opaque red and is stored as 255, 0, 0, 255. The position is not checked
// against the frame.
void put(bytes &frame, int32_t width, int32_t x, int32_t y, uint32_t rgba)
{
    for (int i = 0; i < 4; ++i)
        frame[(size_t(y) * size_t(width) + size_t(x)) * 4 + size_t(i)] = static_cast<uint8_t>(rgba >> (8 * i));
}

// Shapes moving over a transparent field that they leave behind, in a few
// colours; frames that repeat; a single pixel.
std::vector<animation> few_colour_animations()
{
    std::vector<animation> all;
    animation moving{40, 24, 0, {}, {}, {}, ""};
    for (int i = 0; i < 6; ++i) {
        bytes f(40 * 24 * 4, 0);
        // The shape is 9 columns wide and moves 5, so each step covers 4 old columns again and
        // turns 5 back to transparent. Adding 0x30 carries out of the red byte: for i = 1, 0xFF +
        // 0x30 is 0x12F, which is red 47 and green 1.
        for (int y = 2; y < 10; ++y)
            for (int x = i * 5; x < i * 5 + 9; ++x)
                put(f, 40, x, y, 0xFF0000FFu + uint32_t(i) * 0x30);
        for (int x = 0; x < 40; ++x)
            put(f, 40, x, 20, i % 2 ? 0xFF00FF00u : 0xFFFFFFFFu);
        moving.frames.push_back(f);
        moving.delays.push_back(static_cast<uint16_t>(i * 7));
    }
    all.push_back(moving);
    animation repeated{9, 5, 4, {}, {}, {}, ""};
    bytes still(9 * 5 * 4);
    // Alpha is 255 throughout. The other bytes take one of seven values from 0 to 240: i = 1 gives
    // 37 % 7 * 40 = 80. The pattern depends on the pixel's number modulo 7, so the picture has
    // seven colours.
    for (size_t i = 0; i < still.size(); ++i)
        still[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(i * 37 % 7 * 40);
    repeated.frames = {still, still, still};
    // Includes both ends of the 16-bit delay field, 0 and 65535, on frames whose pixels do not
    // change.
    repeated.delays = {0, 0, 65535};
    all.push_back(repeated);
    // The loop count of -1 has to come back as -1, unlike the 0 of the moving shapes.
    all.push_back({1, 1, -1, {bytes{10, 20, 30, 255}}, {3}, {}, ""});
    // An opaque frame, then one with a hole in it.
    animation holed{6, 4, 0, {bytes(6 * 4 * 4), bytes(6 * 4 * 4)}, {5, 5}, {}, ""};
    for (int i = 0; i < 6 * 4; ++i)
        put(holed.frames[0], 6, i % 6, i / 6, 0xFFC8C8C8u), put(holed.frames[1], 6, i % 6, i / 6, 0xFFC8C8C8u);
    // Drawing a transparent index in a GIF leaves the old pixel in place, so this hole cannot be
    // made by painting over frame 1. The encoder has to have the earlier pixel cleared first.
    put(holed.frames[1], 6, 2, 1, 0);
    all.push_back(holed);
    // 256 colours and no transparency: the whole table, exactly.
    animation full{16, 16, 1, {bytes(16 * 16 * 4)}, {10}, {}, ""};
    // Red is 3 * i modulo 256, and as 3 is odd all 256 values differ, so no two pixels share a
    // colour. For i = 255 the product is 0x10100FD, one bit past the colour bytes, and the OR with
    // an alpha that is already 255 absorbs it.
    for (int i = 0; i < 256; ++i)
        put(full.frames[0], 16, i % 16, i / 16, 0xFF000000u | uint32_t(i) * 0x010203u);
    all.push_back(full);
    return all;
}

TEST(GifEncoder, FramesOfFewColoursComeBackExactlyWithTheirDelaysAndLoopCount)
{
    // Asked once, before the loop, because each call starts a process.
    const bool pillow = pillow_at_hand();
    for (const animation &a : few_colour_animations()) {
        SCOPED_TRACE(std::to_string(a.width) + "x" + std::to_string(a.height));
        const bytes file = encode(a);
        EXPECT_EQ(file, encode(a)); // the same frames, the same bytes
        const animation back = decode(file);
        EXPECT_EQ(back.error, "");
        EXPECT_EQ(back.frames, a.frames);
        EXPECT_EQ(back.delays, a.delays);
        EXPECT_EQ(back.loop_count, a.loop_count);
        EXPECT_EQ(stb_first_frame(file), a.frames[0]);
        if (pillow) {
            const std::vector<bytes> theirs = pillow_frames(file, a.width, a.height);
            // pillow_frames() returns nothing when the script fails, so this also catches a run
            // that went wrong before any pixel is compared.
            ASSERT_EQ(theirs.size(), a.frames.size());
            for (size_t i = 0; i < theirs.size(); ++i)
                EXPECT_TRUE(same_frame(theirs[i], a.frames[i])) << "Pillow's frame " << i + 1;
        }
    }
}

TEST(GifEncoder, OnlyTheChangedRectangleIsStored)
{
    const animation a = few_colour_animations()[0];
    const animation back = decode(encode(a));
    ASSERT_EQ(back.info.size(), a.frames.size());
    // Frame 2 moves the shape 5 pixels right and recolours the line: its
    // rectangle spans both shapes' columns and the rows from shape to line.
    const gif_frame &f = back.info[1];
    EXPECT_EQ(f.x, 0);
    EXPECT_EQ(f.y, 2);
    EXPECT_EQ(f.width, 40);
    EXPECT_EQ(f.height, 19);
    // The repeated still stores one transparent pixel for each repeat.
    const animation repeats = decode(encode(few_colour_animations()[1]));
    EXPECT_EQ(repeats.info[1].width * repeats.info[1].height, 1);
    EXPECT_EQ(repeats.info[2].width * repeats.info[2].height, 1);
}

// The peak signal-to-noise ratio of the colour bytes in decibels, with alpha left out. Both
// buffers must have the same size, as b is read by a's indices. Equal buffers give 99 instead of a
// division by zero.
double psnr(const bytes &a, const bytes &b)
{
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (i % 4 != 3)
            sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]), ++n;
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

// With more colours than one table holds, the result can only be close, except for the hinted
// colours, which must survive exactly. The border is drawn from those and then compared byte for
// byte, while the whole frame is held to a noise bound.
TEST(GifEncoder, FramesOfManyColoursAreQuantisedKeepingTheHintsColours)
{
    // A smooth field of about 3000 colours, with a border in eight hint colours.
    animation a{64, 48, 0, {}, {}, {}, ""};
    const uint8_t hint[8 * 3] = {0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 99, 199, 7, 7, 7, 250, 1, 2};
    for (int t = 0; t < 3; ++t) {
        bytes f(64 * 48 * 4);
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x) {
                // The border steps through the eight hint colours along its diagonals, and t
                // shifts them by one a frame, so the border changes from frame to frame too.
                const uint8_t *h = hint + ((x + y + t) % 8) * 3;
                const bool border = x < 2 || y < 2 || x > 61 || y > 45;
                // None of these wrap: the largest values are 63 * 4 + 2 = 254, 47 * 5 = 235 and 63
                // + 94 + 40 = 197. The field therefore stays smooth, with no sudden edges.
                const uint8_t px[4] = {border ? h[0] : uint8_t(x * 4 + t), border ? h[1] : uint8_t(y * 5),
                                       border ? h[2] : uint8_t(x + y * 2 + 20 * t), 255};
                std::memcpy(&f[(size_t(y) * 64 + size_t(x)) * 4], px, 4);
            }
        a.frames.push_back(f);
        a.delays.push_back(5);
    }
    const bytes file = encode(a, hint, 8);
    EXPECT_EQ(file, encode(a, hint, 8));
    const animation back = decode(file);
    ASSERT_EQ(back.frames.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // 30 dB allows a mean square error of 255 * 255 / 1000, about 65, or some 8 levels a
        // channel.
        EXPECT_GT(psnr(back.frames[i], a.frames[i]), 30.0) << "frame " << i + 1;
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x)
                if (x < 2 || y < 2 || x > 61 || y > 45) {
                    const size_t at = (size_t(y) * 64 + size_t(x)) * 4;
                    ASSERT_TRUE(std::equal(&a.frames[i][at], &a.frames[i][at] + 4, &back.frames[i][at]))
                        << "frame " << i + 1 << " at " << x << "," << y;
                }
    }
}

// Crafted files: a header and global table, then blocks; LZW codes packed
// at the widths a decoder reads them.
struct gif_builder {
    bytes b;

    // The table has 2^table_bits entries, and 0 leaves it out along with its flag. Its bytes are i
    // * 50 modulo 256, which gives the colours the tests expect: entry 1 is 150, 200, 250; entry 2
    // is 300, 350, 400, wrapped to 44, 94, 144; entry 3 wraps to 194, 244, 38.
    gif_builder(uint32_t w, uint32_t h, int table_bits = 2, uint8_t background = 0)
    {
        b = {'G', 'I', 'F', '8', '9', 'a'};
        le16(w), le16(h);
        b.insert(b.end(), {uint8_t(table_bits ? 0x80 | (table_bits - 1) : 0), background, 0});
        for (int i = 0; i < (table_bits ? 3 << table_bits : 0); ++i)
            b.push_back(static_cast<uint8_t>(i * 50));
    }
    void le16(uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
    // Adds a graphic control extension, which in a GIF applies to the next frame, so it must be
    // called just before the frame it is for. A negative transparent index leaves the transparency
    // flag off.
    gif_builder &control(int disposal, uint16_t delay, int transparent = -1)
    {
        b.insert(b.end(), {0x21, 0xF9, 4, uint8_t(disposal << 2 | (transparent >= 0))});
        le16(delay);
        b.insert(b.end(), {uint8_t(transparent < 0 ? 0 : transparent), 0});
        return *this;
    }
    // A frame whose data is the codes given (the clear code first included).
    gif_builder &frame(uint32_t x, uint32_t y, uint32_t w, uint32_t h, const std::vector<uint32_t> &codes,
                       int min_code_size = 2)
    {
        b.push_back(0x2C);
        le16(x), le16(y), le16(w), le16(h);
        // The 0 says there is no local colour table and no interlacing, so a frame depends on the
        // global table. Built with table_bits 0, it has none at all.
        b.insert(b.end(), {0, uint8_t(min_code_size)});
        bytes data;
        uint64_t bits = 0;
        int count = 0, width = min_code_size + 1;
        // The first free table entry, after the clear and end codes: for a minimum code size of 2
        // those are 4 and 5, and this is 6.
        uint32_t next = (1u << min_code_size) + 2;
        bool have_old = false;
        for (uint32_t c : codes) {
            // Codes are packed from the lowest bit up. Whole bytes are taken out after each code,
            // so at most 7 bits wait for the next.
            bits |= uint64_t{c} << count, count += width;
            for (; count >= 8; count -= 8, bits >>= 8)
                data.push_back(static_cast<uint8_t>(bits));
            // Follows the decoder's table to know when codes widen. The first code after a clear
            // adds no entry, and each later one adds one, through the ++next inside the condition.
            // For 4, 1, 1, 1 at size 2, next goes 6, 7, 8; reaching 8 = 1 << 3 makes the following
            // codes 4 bits wide. Width stops at 12 and the table at 4096 entries.
            if (c == 1u << min_code_size) {
                width = min_code_size + 1, next = (1u << min_code_size) + 2, have_old = false;
            } else if (have_old && next < 4096 && ++next == 1u << width && width < 12) {
                ++width;
            } else {
                have_old = true;
            }
        }
        if (count > 0)
            data.push_back(static_cast<uint8_t>(bits));
        // A GIF's data goes in sub-blocks of at most 255 bytes, each after its length; the zero
        // length added below ends them.
        for (size_t at = 0; at < data.size(); at += 255) {
            const size_t n = std::min<size_t>(255, data.size() - at);
            b.push_back(static_cast<uint8_t>(n));
            b.insert(b.end(), data.begin() + static_cast<ptrdiff_t>(at), data.begin() + static_cast<ptrdiff_t>(at + n));
        }
        b.push_back(0);
        return *this;
    }
    bytes end()
    {
        b.push_back(0x3B);
        return b;
    }
};

// The codes of a frame that is all `index`: a clear code, the index once a
// pixel, the end code.
std::vector<uint32_t> solid(uint32_t index, uint32_t pixels)
{
    std::vector<uint32_t> codes(pixels + 2, index);
    codes.front() = 4, codes.back() = 5;
    return codes;
}

TEST(GifDecoder, CraftedFilesAreRefusedOrBoundedWithTheirTexts)
{
    struct hostile {
        const char *name;
        bytes file;
        size_t frames_before; // delivered before the failure
        int32_t counted;      // counted at open: those, and a frame whose LZW codes are at fault
        const char *text;
    };
    // Each frame's codes take 74 bits, so 10 data bytes. Dropping the last 6 bytes of the file
    // removes the trailer, the terminator and 4 data bytes; dropping 15 removes all the data, its
    // length, the code size and the last byte of the descriptor.
    const bytes two_frames = gif_builder(4, 4).frame(0, 0, 4, 4, {4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 5})
                                 .frame(0, 0, 4, 4, {4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 5})
                                 .end();
    // In the LZW cases, 7 is refused because after the clear code and one index the next free
    // entry is 6, and 6 is refused because no string precedes it. Both frames are whole as blocks,
    // so they are counted though they cannot be decoded.
    const std::vector<hostile> cases = {
        {"not a GIF", bytes{'G', 'I', 'F', '8', '8', 'a', 0, 0}, 0, 0, "not a GIF"},
        {"header cut", bytes(two_frames.begin(), two_frames.begin() + 10), 0, 0, "truncated in its header"},
        {"code past the table", gif_builder(4, 4).frame(0, 0, 4, 4, {4, 1, 7, 5}).end(), 0, 1,
         "frame 1: LZW code past the table"},
        {"a string before any", gif_builder(4, 4).frame(0, 0, 4, 4, {4, 6, 5}).end(), 0, 1,
         "frame 1: LZW code past the table"},
        {"minimum code size 12", gif_builder(4, 4).frame(0, 0, 4, 4, {4096, 4097}, 12).end(), 0, 0,
         "frame 1: LZW minimum code size 12 out of range (2 to 11)"},
        {"screen of 65535 x 65535", gif_builder(65535, 65535).frame(0, 0, 1, 1, {4, 1, 5}).end(), 0, 0,
         "image too large"},
        {"screen of 8192 x 8192 from a few bytes", gif_builder(8192, 8192).frame(0, 0, 1, 1, {4, 1, 5}).end(), 0, 0,
         "image larger than its data can hold"},
        {"empty screen", gif_builder(0, 7).frame(0, 0, 1, 1, {4, 1, 5}).end(), 0, 0, "empty image"},
        {"frame of 65535 x 65535", gif_builder(4, 4).frame(0, 0, 65535, 65535, {4, 1, 5}).end(), 0, 0,
         "frame 1 too large"},
        {"no colour table", gif_builder(4, 4, 0).frame(0, 0, 4, 4, {4, 1, 5}).end(), 0, 0, "frame 1 has no colour table"},
        {"no frame", gif_builder(4, 4).end(), 0, 0, "no image data"},
        {"second frame's data cut", bytes(two_frames.begin(), two_frames.end() - 6), 1, 1, "frame 2 truncated"},
        {"second frame's descriptor cut", bytes(two_frames.begin(), two_frames.end() - 15), 1, 1, "frame 2 truncated"},
        {"an extension cut", [] {
             // One pixel's code for a 4 x 4 frame is still delivered as a frame, which is why one
             // comes before the failure. The extension then promises 9 bytes and holds 2.
             bytes b = gif_builder(4, 4).frame(0, 0, 4, 4, {4, 1, 5}).b;
             b.insert(b.end(), {0x21, 0xFE, 9, 'c', 'o'});
             return b;
         }(), 1, 1, "truncated in an extension before frame 2"},
        {"unknown block", [] {
             bytes b = gif_builder(4, 4).frame(0, 0, 4, 4, {4, 1, 5}).b;
             b.push_back(0x99);
             return b;
         }(), 1, 1, "unknown block 0x99 before frame 2"},
    };
    for (const hostile &h : cases) {
        SCOPED_TRACE(h.name);
        const animation a = decode(h.file);
        EXPECT_EQ(a.frames.size(), h.frames_before);
        EXPECT_EQ(a.counted, h.counted);
        EXPECT_TRUE(a.count_kept);
        EXPECT_EQ(a.error, h.text);
    }
    // Cut anywhere, a file fails with a text or ends between blocks.
    for (size_t n = 0; n < two_frames.size(); ++n) {
        const animation a = decode(bytes(two_frames.begin(), two_frames.begin() + static_cast<ptrdiff_t>(n)));
        EXPECT_TRUE(!a.error.empty() || a.frames.size() >= 1) << n;
        // Here the count must match exactly, because a cut is visible from the block structure
        // without decoding any codes.
        EXPECT_EQ(size_t(a.counted), a.frames.size()) << n;
    }
}

TEST(GifDecoder, FramesReachingPastTheScreenAreClipped)
{
    // The first frame's codes cover its full 4 x 4 rectangle, though just columns 2 to 3 and rows
    // 1 to 2 fall on the screen. The decoder has to consume the clipped pixels as well to keep the
    // rest in place.
    const bytes file = gif_builder(4, 3).frame(2, 1, 4, 4, solid(1, 16)).frame(9, 9, 2, 2, solid(2, 4)).end();
    const animation a = decode(file);
    ASSERT_EQ(a.error, "");
    ASSERT_EQ(a.frames.size(), 2u);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            const uint8_t *p = &a.frames[0][size_t(y * 4 + x) * 4];
            EXPECT_EQ(p[3], x >= 2 && y >= 1 ? 255 : 0) << x << "," << y;
            if (p[3])
                EXPECT_EQ(p[0], 150); // entry 1 of the table: 150, 200, 250
        }
    EXPECT_EQ(a.frames[1], a.frames[0]); // wholly outside, it draws nothing
}

TEST(GifDecoder, DisposalMethodsComposeAsBrowsersDo)
{
    // A full frame of 1, then a 2x2 frame of 2 at 1,1 disposed of by each
    // method, then a 1x1 frame of 3 at 0,0 that shows what was left.
    const uint8_t one[4] = {150, 200, 250, 255}, two[4] = {44, 94, 144, 255};
    for (int disposal : {1, 2, 3}) {
        SCOPED_TRACE(disposal);
        const bytes file = gif_builder(3, 3).frame(0, 0, 3, 3, solid(1, 9)).control(disposal, 0)
                               .frame(1, 1, 2, 2, solid(2, 4)).frame(0, 0, 1, 1, {4, 3, 5}).end();
        const animation a = decode(file);
        ASSERT_EQ(a.error, "");
        ASSERT_EQ(a.frames.size(), 3u);
        const uint8_t *left = &a.frames[2][(1 * 3 + 1) * 4];
        const uint8_t clear[4] = {0, 0, 0, 0};
        // Pixel 1,1 lies inside the second frame and outside the third, so it shows the disposal
        // alone: 1 keeps the frame, 2 clears to transparent and not to the background entry, 3
        // brings back the first frame's pixel.
        const uint8_t *want = disposal == 1 ? two : disposal == 2 ? clear : one;
        EXPECT_TRUE(std::equal(left, left + 4, want));
        const uint8_t three[4] = {194, 244, 38, 255};
        EXPECT_TRUE(std::equal(&a.frames[2][0], &a.frames[2][4], three));
    }
}

TEST(GifDecoder, WhatTheFirstFrameLeavesIsTransparent)
{
    // Restoring what was before the first frame restores the empty screen.
    const bytes restored = gif_builder(2, 1).control(3, 0).frame(0, 0, 2, 1, solid(1, 2)).frame(0, 0, 1, 1, {4, 2, 5}).end();
    const animation a = decode(restored);
    ASSERT_EQ(a.frames.size(), 2u);
    EXPECT_EQ(a.frames[1], (bytes{44, 94, 144, 255, 0, 0, 0, 0}));
    // Pixels the first frame does not draw stay transparent, though the
    // screen names a background colour (stb paints them with it, its red
    // and blue swapped).
    const bytes partial = gif_builder(2, 1, 2, 1).frame(0, 0, 1, 1, {4, 2, 5}).end();
    // at() throws if decoding gave no frame, where an index would read past the end.
    EXPECT_EQ(decode(partial).frames.at(0), (bytes{44, 94, 144, 255, 0, 0, 0, 0}));
    EXPECT_EQ(stb_first_frame(partial), (bytes{44, 94, 144, 255, 250, 200, 150, 255}));
}

TEST(GifDecoder, ManyFramesAreBoundedByTheirWorkAndZeroDelaysKept)
{
    // 65535 one-pixel frames: on a 16 x 16 screen they all decode; on a
    // 256 x 256 one the work passes its bound before the last.
    for (uint32_t side : {16u, 256u}) {
        gif_builder g(side, side);
        // The indices run 0 to 3 in turn, so neighbouring frames differ.
        for (int i = 0; i < 65535; ++i)
            g.control(1, 0).frame(0, 0, 1, 1, {4, uint32_t(i % 4), 5});
        gif_decoder d;
        const bytes file = g.end();
        ASSERT_TRUE(gif_open(d, file.data(), file.size())) << d.error;
        const int32_t counted = gif_count_frames(d); // the bound found without decoding
        int32_t counted_halfway = -1;
        bool zero_delays = true;
        while (gif_next_frame(d)) {
            zero_delays &= d.frame.delay == 0;
            // Asked partway through, the count must still be the total for the file and not the
            // frames left.
            if (d.frame_count == 30000)
                counted_halfway = gif_count_frames(d);
        }
        EXPECT_TRUE(zero_delays);
        EXPECT_EQ(counted, d.frame_count);
        EXPECT_EQ(counted_halfway, d.frame_count);
        if (side == 16) {
            EXPECT_EQ(d.error, nullptr);
            EXPECT_EQ(d.frame_count, 65535);
        } else {
            // 65535 frames of 256 x 256 pixels come to 2^32 - 65536, under the bound, so stopping
            // at frame 61681 means a frame is charged more than its screen's pixels: about 69632
            // on average.
            EXPECT_STREQ(d.error, "animation too long: its frames pass 2^32 pixels of work at frame 61681");
            EXPECT_EQ(d.frame_count, 61680);
        }
    }
}

TEST(GifEncoder, RefusesWhatAFileCannotHold)
{
    bytes sink;
    // One encoder is used for every call, so a refused start must leave it fit to be started
    // again.
    gif_encoder e;
    EXPECT_FALSE(gif_encode_start(e, 65536, 1, -1, append, &sink));
    EXPECT_STREQ(e.error, "a GIF's sides are 1 to 65535 pixels");
    // Each side fits a GIF's 16-bit field; it is the 900 million pixels together that are refused.
    EXPECT_FALSE(gif_encode_start(e, 30000, 30000, -1, append, &sink));
    EXPECT_STREQ(e.error, "image too large");
    EXPECT_FALSE(gif_encode_start(e, 4, 4, 65536, append, &sink));
    EXPECT_STREQ(e.error, "loop count out of range (-1 to 65535)");
    ASSERT_TRUE(gif_encode_start(e, 4, 4, -1, append, &sink));
    // The start succeeded, so the refusal comes from finishing with no frame encoded.
    EXPECT_FALSE(gif_encode_finish(e));
    EXPECT_STREQ(e.error, "an animation needs a frame");
}

} // namespace
