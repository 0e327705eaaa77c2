// Many threads calling every exported function at once get, call for call,
// what the same calls get on one thread: the same answers, the same failure
// texts and the same bytes written.
#include "vantle.h"

#include "support.h"

#include <atomic>
#include <numeric>
#include <random>
#include <thread>

namespace {

// Both vectors are filled in step, files[i] holding the bytes of contents[i]. The positions
// matter: 0 is a PNG that the fixture builds its variants from, 1 is the JPEG that the
// opened-photo test uses, and the last entry must stay the sideways photo, because run_call
// fetches it by size() - 1.
struct inputs {
    std::vector<std::string> files; // decodable, and two that fail with their chunk's name
    std::vector<bytes> contents;
};

// The strings mix one-, two- and three-byte UTF-8, line breaks and the pair C3 28, where 28 is not
// a continuation byte and so breaks the sequence.
const char *const texts[] = {"Hello", "AV To\nWAVE", "\xC3\xA9 \xC3\xBC \xC3\x9F \xE2\x82\xAC",
                             "\xE4\xB8\xAD\xE6\x96\x87", "\xC3\x28 invalid", "", "a longer line of text\nand a second"};
// The order counts: encode_random draws from all five entries, while the save calls in run_call
// draw with % 4 and so leave out the last.
const char *const formats[] = {"png", "JPEG", "webp", "bmp", "gif"};

// Answers, failure texts and output bytes of one call, in order.
struct outcome {
    std::string record;
    // Call this straight after the library call it reports on and on the same thread, since the
    // last error belongs to the thread and a later call may replace it. A success that returns 1
    // and leaves no error text adds "1|" and a newline.
    void answer(long long value)
    {
        record += std::to_string(value) + "|" + vantle_last_error() + "\n";
    }
    // The file is removed once read, because the serial and the threaded run of one call use the
    // same path and the second must not find what the first wrote.
    void file(const std::string &path)
    {
        const bytes b = read_file_bytes(path);
        record.append(b.begin(), b.end());
        std::remove(path.c_str());
    }
    // Takes ownership of a buffer the library allocated: the bytes are copied into the record,
    // then the buffer goes back through vantle_free, so the caller must not touch it afterwards.
    void block(void *data, size_t size)
    {
        record.append(static_cast<const char *>(data), size);
        vantle_free(data);
    }
};

// Draws with a random placement, size, opacity and colour; answers its rc.
int draw_random(vantle_image *image, std::mt19937 &rng)
{
    // The low four bits hold 0 to 8 and the next two bits hold 0 to 3, so draws of 5 and 2 give 5
    // | 2 << 4 = 0x25. The 0x77 passed once in sixteen has 7 in its upper part, which this
    // expression can't produce.
    const int placement = static_cast<int>(rng() % 9) | static_cast<int>(rng() % 4) << 4;
    // Offsets run from -10 to 29, so text may start outside the image, size from 0 to 39, and
    // opacity from 0.0 to 1.0 in tenths. The compiler picks the order in which these arguments
    // draw from rng, so a seed may stand for a different call in another build.
    return vantle_image_draw_text(image, texts[rng() % std::size(texts)], static_cast<int>(rng() % 40) - 10,
                                  static_cast<int>(rng() % 40) - 10, static_cast<int>(rng() % 40),
                                  static_cast<float>(rng() % 11) / 10.0f, static_cast<int>(rng() % 256),
                                  static_cast<int>(rng() % 256), static_cast<int>(rng() % 256),
                                  rng() % 16 == 0 ? 0x77 : placement);
}

void encode_random(const vantle_image *image, std::mt19937 &rng, outcome &o)
{
    // Both start empty and are handed to the record only when the encode reports success, so a
    // refused format or quality adds its answer and error text but no bytes.
    void *data = nullptr;
    size_t size = 0;
    const char *format = formats[rng() % std::size(formats)];
    // Two times in three a quality (101 is refused) and perhaps the compact
    // form, once of those with a chroma sampling (0: the image's own).
    const int subsamplings[] = {0, 444, 422, 420};
    const uint32_t way = rng() % 3;
    const int ok = way == 0   ? vantle_image_encode(image, format, &data, &size)
                   : way == 1 ? vantle_image_encode_with(image, format, static_cast<int>(rng() % 102),
                                                         static_cast<int>(rng() % 2), &data, &size)
                              : vantle_image_encode_sampled(image, format, static_cast<int>(rng() % 102),
                                                            subsamplings[rng() % 4], static_cast<int>(rng() % 2),
                                                            &data, &size);
    o.answer(ok);
    if (ok)
        o.block(data, size);
}

// One call of the mix: `seed` chooses what it does, `out` is its own output path.
std::string run_call(uint32_t seed, const inputs &in, const std::string &out)
{
    // The generator is local and seeded by the caller, and the inputs are const, so the call's
    // choices depend on the seed alone and not on which thread runs it or when. Anything drawn
    // from a shared generator here would make the two runs incomparable.
    std::mt19937 rng(seed);
    outcome o;
    // File and text are drawn before the switch even for cases that ignore them. Adding, removing
    // or moving a draw changes what every later draw of the same seed selects.
    const std::string &file = in.files[rng() % in.files.size()];
    const char *text = texts[rng() % std::size(texts)];
    switch (rng() % 8) {
    case 0: { // a file through a handle
        vantle_image *image = vantle_image_load(file.c_str());
        o.answer(image != nullptr);
        if (image) {
            o.answer(draw_random(image, rng));
            encode_random(image, rng, o);
        }
        // Reached with null as well when the load failed, so this relies on vantle_image_free
        // accepting null. The same holds for the other cases that free after their if block.
        vantle_image_free(image);
        break;
    }
    case 1: { // bytes in memory, filled, drawn twice, saved under a name
        const bytes &b = in.contents[rng() % in.contents.size()];
        vantle_image *image = vantle_image_load_memory(b.data(), b.size());
        o.answer(image != nullptr);
        if (image) {
            o.answer(vantle_image_fill(image, static_cast<int>(rng() % 50) - 5, 3, 20, 9, 10, 200, 30));
            o.answer(draw_random(image, rng));
            o.answer(draw_random(image, rng));
            // The output path ends in ".x", so the format has to come from the argument and not
            // from the file name. Quality here stays within 0 to 100, unlike in encode_random.
            const uint32_t way = rng() % 3;
            const int saved = way == 0   ? vantle_image_save_as(image, (out + ".x").c_str(), formats[rng() % 4])
                              : way == 1 ? vantle_image_save_with(image, (out + ".x").c_str(), formats[rng() % 4],
                                                                  static_cast<int>(rng() % 101), 1)
                                         : vantle_image_save_sampled(image, (out + ".x").c_str(), formats[rng() % 4],
                                                                     static_cast<int>(rng() % 101), 0, 1);
            o.answer(saved);
            if (saved)
                o.file(out + ".x");
        }
        vantle_image_free(image);
        break;
    }
    case 2: { // a new canvas, its text box and encoding; sizes may be refused
        // Width runs from -4 to 115 and height from -4 to 85, so zero and negative sizes are among
        // those tried.
        vantle_image *image =
            vantle_image_new(static_cast<int>(rng() % 120) - 4, static_cast<int>(rng() % 90) - 4, 30, 60, 90);
        o.answer(image != nullptr);
        if (image) {
            // Zeroed so that the numbers recorded below are defined even if a refused call leaves
            // them unwritten.
            int64_t left = 0, top = 0;
            int w = 0, h = 0;
            o.answer(vantle_image_text_box(image, text, 5, 5, 20, static_cast<int>(rng() % 9), &left, &top, &w, &h));
            // Folds the box into one number for comparison: left 5, top 5, w 40, h 20 gives
            // 5005420. The fields may run into each other, so it can't be split back into its
            // parts.
            o.answer(left * 1000000 + top * 1000 + w * 10 + h);
            o.answer(draw_random(image, rng));
            encode_random(image, rng, o);
        }
        vantle_image_free(image);
        break;
    }
    case 3: { // the four file operations
        const char *ext[] = {".png", ".jpg", ".bmp", ""};
        const std::string target = out + ext[rng() % 4];
        // The second string is not valid UTF-8: E9 opens a three-byte sequence, but the letter t
        // follows it.
        const char *plain = rng() % 2 ? "Text\nlines" : "\xE9t\xE9";
        int ok = 0;
        switch (rng() % 4) {
        case 0:
            ok = vantle_add(file.c_str(), target.c_str(), plain, 3, 4, 18, 0.6f, 255, 0, 0);
            break;
        case 1:
            ok = vantle_add_boxed(file.c_str(), target.c_str(), plain, 2, 2, 14, 0, 0, 0, 250, 250, 0, 3);
            break;
        case 2:
            ok = vantle_centered(file.c_str(), target.c_str(), plain, 22, 0, 0, 255);
            break;
        default:
            ok = vantle_create(target.c_str(), plain, static_cast<int>(rng() % 80), 40, 16, 1, 2, 3, 200, 200, 200);
            break;
        }
        o.answer(ok);
        if (ok)
            o.file(target);
        break;
    }
    case 4: { // measuring and the glyph query
        int w = 0, h = 0;
        o.answer(vantle_measure_text(text, static_cast<int>(rng() % 60), &w, &h));
        o.answer(w * 100000LL + h);
        size_t offset = 0;
        uint32_t cp = 0;
        o.answer(vantle_find_missing_glyph(text, rng() % 4, &offset, &cp));
        // Code points end at 0x10FFFF, below the factor 0x200000, so offset and code point never
        // overlap. Offset 2 with cp 0x4E2D gives 2 * 2097152 + 20013 = 4214317.
        o.answer(static_cast<long long>(offset) * 0x200000 + cp);
        break;
    }
    // Half of these calls drop the library's state while other threads may be in the middle of a
    // draw. The answer of vantle_init is recorded either way, so it must not depend on whether
    // another thread initialised first.
    case 5: // the font's lifecycle, while others draw
        if (rng() % 2)
            vantle_cleanup();
        o.answer(vantle_init());
        o.record += vantle_version();
        break;
    case 6: { // a photo: turned upright, flattened, its metadata written back, its pixels copied
        const bytes &b = in.contents[in.contents.size() - 1];
        vantle_image *image = vantle_image_load_memory(b.data(), b.size());
        o.answer(image != nullptr);
        if (image) {
            // These first answers (loaded, orientation, turned) form the run "1|, 6|, 1|" that the
            // test searches for at its end, so nothing may be recorded between them.
            o.answer(vantle_image_orientation(image));
            o.answer(vantle_image_orient(image));
            o.answer(vantle_image_keep_metadata(image, static_cast<int>(rng() % 2), static_cast<int>(rng() % 2)));
            if (rng() % 2)
                o.answer(vantle_image_flatten(image, 250, 250, 250));
            // The size is read after the turn, which swaps the sides of the 72 by 48 photo. Rows
            // are packed without padding, four bytes a pixel, so the stride is four times the
            // current width.
            vantle_image *copy = vantle_image_from_rgba(vantle_image_pixels(image), vantle_image_width(image),
                                                        vantle_image_height(image), 4 * static_cast<size_t>(vantle_image_width(image)));
            o.answer(copy != nullptr);
            o.answer(draw_random(copy, rng));
            encode_random(image, rng, o);
            encode_random(copy, rng, o);
            vantle_image_free(copy);
        }
        vantle_image_free(image);
        break;
    }
    default: { // failures on purpose
        vantle_image *image = vantle_image_load((file + ".missing").c_str());
        o.answer(image != nullptr);
        vantle_image *canvas = vantle_image_new(30, 20, 0, 0, 0);
        // The text is the first three bytes of a four-byte UTF-8 sequence, cut short before its
        // last byte.
        o.answer(vantle_image_draw_text(canvas, "\xF0\x9F\x98", 0, 0, 12, 1.0f, 9, 9, 9, 0));
        o.answer(vantle_image_save(canvas, (out + ".missing/x.png").c_str()));
        o.answer(vantle_add(file.c_str(), (out + ".png").c_str(), nullptr, 0, 0, 0, 1.0f, 0, 0, 0));
        vantle_image_free(canvas);
        break;
    }
    }
    return o.record;
}

// Builds its inputs through the library itself before each test, on the main thread, so that
// worker threads only read them.
class Threads : public ScratchDir {
protected:
    inputs in;

    void SetUp() override
    {
        ScratchDir::SetUp();
        vantle_image *image = vantle_image_new(72, 48, 240, 240, 240);
        ASSERT_NE(image, nullptr);
        vantle_image_fill(image, 10, 10, 30, 20, 20, 90, 200);
        vantle_image_draw_text(image, "Fx", 4, 4, 20, 0.5f, 200, 0, 0, VANTLE_CENTER);
        // The order of this list fixes the indices of the first four inputs; the lossless WebP,
        // the two failing PNGs and the photo follow as 4, 5 and 6, and 7.
        for (const char *format : {"png", "jpeg", "bmp", "webp"}) {
            void *data = nullptr;
            size_t size = 0;
            ASSERT_EQ(vantle_image_encode(image, format, &data, &size), 1);
            in.contents.emplace_back(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
            vantle_free(data);
        }
        void *lossless = nullptr;
        size_t lossless_size = 0;
        ASSERT_EQ(vantle_image_encode_webp(image, 0, 1, &lossless, &lossless_size), 1);
        in.contents.emplace_back(static_cast<uint8_t *>(lossless), static_cast<uint8_t *>(lossless) + lossless_size);
        vantle_free(lossless);
        vantle_image_free(image);
        // PNGs with an unknown critical chunk after the header: each fails with
        // its own chunk type in the reason.
        for (const char *type : {"Qabc", "Zxyz"}) {
            bytes b = in.contents[0];
            // A complete chunk without data: length 0, four type letters, and a CRC field of
            // zeros. It goes in at byte 33, since the PNG signature takes 8 bytes and the IHDR
            // chunk 25 (length 4, type 4, data 13, CRC 4).
            const bytes chunk = {0, 0, 0, 0, uint8_t(type[0]), uint8_t(type[1]), uint8_t(type[2]), uint8_t(type[3]),
                                 0, 0, 0, 0};
            b.insert(b.begin() + 33, chunk.begin(), chunk.end());
            in.contents.push_back(b);
        }
        // Last, a photo stored sideways (EXIF orientation 6) with a colour profile.
        bytes photo = in.contents[0];
        // The length 26 is the 8-byte TIFF header plus an 18-byte directory: entry count 2, one
        // entry of 12, next-directory offset 4. "II" makes the numbers little-endian, so 0x12, 1
        // reads as tag 0x0112. Changing the entry means changing the length too.
        const bytes meta = {0, 0, 0, 26, 'e', 'X', 'I', 'f',                      // length, type
                            'I', 'I', 42, 0, 8, 0, 0, 0,                          // TIFF header
                            1, 0, 0x12, 1, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, // Orientation 6
                            0, 0, 0, 0};                                          // CRC, unchecked
        photo.insert(photo.begin() + 33, meta.begin(), meta.end());
        in.contents.push_back(photo);
        for (size_t i = 0; i < in.contents.size(); ++i) {
            in.files.push_back(path("in" + std::to_string(i)));
            write_file(in.files.back(), in.contents[i]);
        }
    }
};

TEST_F(Threads, EveryCallGivesOnManyThreadsWhatItGivesOnOne)
{
    // hardware_concurrency may return 0 when the count is unknown, and then 8 threads are used.
    // With 16 hardware threads the pool has 32 and makes 3200 calls.
    const int threads = static_cast<int>(std::max(8u, 2 * std::thread::hardware_concurrency()));
    const size_t calls = static_cast<size_t>(threads) * 100;
    std::vector<uint32_t> seeds(calls);
    // A fixed seed gives the same list of call seeds on each run, so a reported seed can be
    // replayed.
    std::mt19937 rng(20261223);
    for (uint32_t &s : seeds)
        s = rng();
    auto out = [&](size_t i) { return path("out" + std::to_string(i)); };

    // Sized before the pool starts, so each thread writes to its own elements without a lock and
    // no reallocation moves them.
    std::vector<std::string> alone(calls), together(calls);
    for (size_t i = 0; i < calls; ++i)
        alone[i] = run_call(seeds[i], in, out(i));

    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            // fetch_add hands each index to exactly one thread, which keeps output paths apart.
            // Each thread overshoots once before it stops, so 8 threads on 800 calls leave the
            // counter at 808.
            for (size_t i; (i = next.fetch_add(1)) < calls;)
                together[i] = run_call(seeds[i], in, out(i));
        });
    for (std::thread &t : pool)
        t.join();

    // Every difference is counted, but only the first five are printed.
    size_t differ = 0;
    for (size_t i = 0; i < calls; ++i)
        if (together[i] != alone[i] && ++differ <= 5)
            ADD_FAILURE() << "call " << i << " (seed " << seeds[i] << ") differs on " << threads << " threads";
    EXPECT_EQ(differ, 0u);
    // The mix did reach each unknown chunk's own reason.
    const std::string all = std::accumulate(alone.begin(), alone.end(), std::string());
    // Searching the serial records is enough, since the threaded ones were just compared with
    // them. Without these checks the comparison could pass on a mix that never reached the failing
    // files.
    EXPECT_NE(all.find("(Qabc PNG chunk not known)"), std::string::npos);
    EXPECT_NE(all.find("(Zxyz PNG chunk not known)"), std::string::npos);
    EXPECT_NE(all.find("1|\n6|\n1|\n"), std::string::npos); // the photo loaded, sideways, and was turned
}

// A few texts with every option, made afresh for each run so that the threads
// race to lay them out and rasterise their glyphs.
std::vector<vantle_text *> shared_texts()
{
    // The caller owns the returned texts and must free each one. The setters act on t.back(), so
    // every group has to follow its own push_back.
    std::vector<vantle_text *> t;
    t.push_back(vantle_text_new("Shared by every thread", 20));
    t.push_back(vantle_text_new("wrapped, outlined and\nshadowed \xC3\xA9t\xC3\xA9", 18));
    vantle_text_set_wrap(t.back(), 70);
    vantle_text_set_outline(t.back(), 2, 0, 0, 0);
    vantle_text_set_shadow(t.back(), 2, 3, 3, 20, 20, 20, 0.6f);
    t.push_back(vantle_text_new("turned and tiled", 14));
    vantle_text_set_angle(t.back(), 30.0f);
    vantle_text_set_tile(t.back(), 6, 4);
    vantle_text_set_box(t.back(), 200, 0, 0, 0.3f, 2);
    t.push_back(vantle_text_new("fitted on a quarter turn", 40));
    vantle_text_set_fit(t.back(), 60, 40, 6);
    vantle_text_set_wrap(t.back(), 60);
    vantle_text_set_angle(t.back(), 90.0f);
    vantle_text_set_placement(t.back(), VANTLE_CENTER, 0, 0);
    return t;
}

// What drawing text i on a fresh canvas gives: its pixels and metrics.
std::string drawn(const vantle_text *text, int i)
{
    // The width changes with i, so one text is drawn on canvases of different sizes. The byte
    // count taken below must use the same 80 + i, for example 83 * 60 * 4 = 19920 for i = 3.
    vantle_image *image = vantle_image_new(80 + i, 60, 40, 80, 120);
    std::string out = std::to_string(vantle_image_draw(image, text));
    vantle_text_metrics m{};
    out += std::to_string(vantle_text_measure(text, &m)) + "," + std::to_string(m.pixel_height) + "," +
           std::to_string(m.ink_right) + "|";
    out.append(reinterpret_cast<const char *>(vantle_image_pixels(image)), static_cast<size_t>(80 + i) * 60 * 4);
    vantle_image_free(image);
    return out;
}

TEST(ThreadsText, OneTextDrawnByManyThreadsAtOnceGivesWhatItGivesOnOne)
{
    const std::vector<vantle_text *> serial = shared_texts();
    const size_t draws = 64;
    std::vector<std::string> alone(draws), together(draws);
    // Four texts and seven widths share no factor, so the first 28 draws cover every pairing, and
    // 64 draws repeat each at least twice.
    for (size_t i = 0; i < draws; ++i)
        alone[i] = drawn(serial[i % serial.size()], static_cast<int>(i % 7));
    for (int round = 0; round < 4; ++round) {
        // New texts each round, because those of an earlier round have already been drawn and
        // would no longer make the threads meet on a first use.
        const std::vector<vantle_text *> shared = shared_texts();
        std::atomic<size_t> next{0};
        std::vector<std::thread> pool;
        for (int t = 0; t < 8; ++t)
            pool.emplace_back([&] {
                for (size_t i; (i = next.fetch_add(1)) < draws;)
                    together[i] = drawn(shared[i % shared.size()], static_cast<int>(i % 7));
            });
        for (std::thread &t : pool)
            t.join();
        // The strings are compared to a bool first, so a failure prints the draw and round instead
        // of thousands of raw pixel bytes.
        for (size_t i = 0; i < draws; ++i)
            EXPECT_EQ(together[i] == alone[i], true) << "draw " << i << " in round " << round;
        for (vantle_text *t : shared)
            vantle_text_free(t);
    }
    for (vantle_text *t : serial)
        vantle_text_free(t);
}

// An opened photo drawn on once and then only read by many threads at once:
// written band by band to files, encoded (which decodes it, once) and
// measured, each gives what the photo loaded whole gives.
TEST_F(Threads, AnOpenedPhotoSharedByReadersGivesWhatALoadedOneGives)
{
    const std::vector<vantle_text *> texts = shared_texts();
    const std::string jpeg = in.files[1];
    // Draws all the texts in order and returns the same image, so the loaded and the opened photo
    // get identical drawing before they are compared.
    auto drawn_on = [&](vantle_image *image) {
        for (vantle_text *t : texts)
            EXPECT_EQ(vantle_image_draw(image, t), 1) << vantle_last_error();
        return image;
    };
    vantle_image *loaded = drawn_on(vantle_image_load(jpeg.c_str()));
    ASSERT_EQ(vantle_image_write(loaded, path("whole.jpg").c_str(), nullptr, 0, 0, -1, 0, 0, 255, 255, 255), 1);
    void *data = nullptr;
    size_t size = 0;
    ASSERT_EQ(vantle_image_encode(loaded, "png", &data, &size), 1);
    const bytes file = read_file_bytes(path("whole.jpg")), png(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
    vantle_free(data);
    for (int round = 0; round < 4; ++round) {
        // Opened afresh each round, so the threads race again for its first decoding. Drawing is
        // finished here, before the pool starts; from then on the image is only read.
        vantle_image *opened = drawn_on(vantle_image_open(jpeg.c_str()));
        std::atomic<int> wrong{0};
        std::vector<std::thread> pool;
        // t is captured by value because the loop changes it while threads already run. Odd
        // threads encode to PNG and even ones write a JPEG to their own path, four of each.
        for (int t = 0; t < 8; ++t)
            pool.emplace_back([&, t] {
                const std::string out = path("opened" + std::to_string(t) + ".jpg");
                void *d = nullptr;
                size_t n = 0;
                // The && stops at a failed call, so d and n are read only after a successful
                // encode, and the output file only after a successful write.
                const bool written = t % 2 ? vantle_image_encode(opened, "png", &d, &n) == 1 && bytes(static_cast<uint8_t *>(d), static_cast<uint8_t *>(d) + n) == png
                                           : vantle_image_write(opened, out.c_str(), nullptr, 0, 0, -1, 0, 0, 255, 255, 255) == 1 &&
                                                 read_file_bytes(out) == file;
                // On the writing threads d is still null here, so this relies on vantle_free
                // accepting null.
                vantle_free(d);
                // Workers add to an atomic count, and the expectation is checked once on the main
                // thread after the join.
                wrong += !written || vantle_image_width(opened) != vantle_image_width(loaded);
            });
        for (std::thread &t : pool)
            t.join();
        EXPECT_EQ(wrong, 0) << "round " << round;
        vantle_image_free(opened);
    }
    vantle_image_free(loaded);
    for (vantle_text *t : texts)
        vantle_text_free(t);
}

TEST(ThreadsFailureText, IsEachThreadsOwn)
{
    ASSERT_EQ(vantle_image_load("/nonexistent/a.png"), nullptr);
    std::string seen_there;
    // Joined at once, so the two threads never overlap and seen_there can be read without a lock.
    // The new thread reads its error text before its own failing load, which shows that it starts
    // empty; the last check shows that its failure did not replace the main thread's text.
    std::thread([&] {
        seen_there = vantle_last_error();
        vantle_image_free(vantle_image_load("/nonexistent/b.png"));
    }).join();
    EXPECT_EQ(seen_there, "");
    EXPECT_STREQ(vantle_last_error(), "cannot read file: /nonexistent/a.png");
}

} // namespace
