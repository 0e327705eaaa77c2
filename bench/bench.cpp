// Where the time goes: the four operations on real files against the floor
// that stb itself needs to decode their input and encode their output, how
// the cost grows with canvas size and glyph count, and peak memory per job.
//
// The module is compiled into the benchmark with the library's own flags and
// the same private stb build, so the floors use exactly the library's stb.
#include "vantle.cpp"

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cinttypes>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>


namespace {

using byte_vector = std::vector<uint8_t>;

// Directory holding the run's inputs and outputs. It has to be set, by scratch_dir or from the
// command line, before at() first builds a path.
std::string g_dir;

std::string at(const std::string &name) { return g_dir + "/" + name; }

// Write callback for stb, which hands over the encoded file in pieces. `context` is the
// byte_vector to grow; pieces are added behind what it already holds, so a caller that reuses the
// vector clears it first.
void append_bytes(void *context, void *data, int size)
{
    auto *out = static_cast<byte_vector *>(context);
    out->insert(out->end(), static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
}

// Reads a whole file into memory. A file that can't be opened gives an empty vector, the same
// result as an empty file.
byte_vector slurp(const std::string &path)
{
    byte_vector b;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        std::fseek(f, 0, SEEK_END);
        b.resize(static_cast<size_t>(std::ftell(f)));
        std::rewind(f);
        // A short read drops everything, so a caller gets the complete file or nothing, not a
        // truncated image.
        if (std::fread(b.data(), 1, b.size(), f) != b.size())
            b.clear();
        std::fclose(f);
    }
    return b;
}

// Writes a whole file or ends the process: later measurements read these files back, and a missing
// or partial one would falsify them.
void spit(const std::string &path, const void *data, size_t size)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    // The close counts as part of the write, because buffered bytes may reach the file only then
    // and a full disk can show up that late.
    if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
        std::abort();
}

void spit(const std::string &path, const byte_vector &b) { spit(path, b.data(), b.size()); }

// A smooth gradient with seeded noise: compresses like a photograph would.
void make_inputs()
{
    const int w = 1920, h = 1080;
    byte_vector px(static_cast<size_t>(w) * h * 4);
    // The seed is fixed and the standard defines this generator's sequence, so each run measures
    // the same pixels.
    std::mt19937 noise(12345);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // One noise value is shared by the three colours, so it varies brightness and not hue.
            // The sums stay within a byte: at x = 1919 the gradient gives 1919 * 200 / 1920 = 199,
            // and with the largest noise, 23, that makes 222.
            uint8_t *p = &px[(static_cast<size_t>(y) * w + x) * 4];
            const unsigned n = noise() % 24;
            p[0] = static_cast<uint8_t>(x * 200 / w + n);
            p[1] = static_cast<uint8_t>(y * 200 / h + n);
            p[2] = static_cast<uint8_t>((x + y) * 100 / (w + h) + 60 + n);
            p[3] = 255;
        }
    byte_vector png, jpg;
    stbi_write_png_to_func(append_bytes, &png, w, h, 4, px.data(), w * 4);
    // Quality 92 is also what the floors encode with, so input and output JPEGs are of a kind.
    stbi_write_jpg_to_func(append_bytes, &jpg, w, h, 4, px.data(), 92);
    spit(at("in.png"), png);
    spit(at("in.jpg"), jpg);
    // At 90 and below the writer halves chroma both ways, as cameras do.
    byte_vector jpg420;
    stbi_write_jpg_to_func(append_bytes, &jpg420, w, h, 4, px.data(), 90);
    spit(at("in420.jpg"), jpg420);
}

// Text of `count` lines, 80 characters each, the same on every call.
std::string lines_of_80(int count)
{
    std::string text;
    for (int l = 0; l < count; ++l) {
        for (int i = 0; i < 80; ++i)
            text += static_cast<char>(' ' + 1 + (l * 7 + i * 13) % 94);
        // Line feeds go between lines, not after the last: 50 lines make 50 * 80 + 49 = 4049
        // bytes.
        if (l + 1 < count)
            text += '\n';
    }
    return text;
}

// A title, a subtitle and a footer on one photo: decoded once, encoded once.
int three_texts_one_handle()
{
    vantle_image *image = vantle_image_load(at("in.jpg").c_str());
    // The chain stops at the first step that fails, and control still reaches the free below, so
    // the handle is released on either path.
    const int ok = image && vantle_image_draw_text(image, "A title", 0, 40, 64, 1.0f, 255, 255, 255, VANTLE_TOP) &&
                   vantle_image_draw_text(image, "and its subtitle", 0, 120, 32, 1.0f, 255, 255, 255, VANTLE_TOP) &&
                   vantle_image_draw_text(image, "a footer", 20, 20, 24, 0.8f, 255, 255, 255, VANTLE_BOTTOM_RIGHT) &&
                   vantle_image_save(image, at("j6a.jpg").c_str());
    vantle_image_free(image);
    return ok;
}

// The same texts the way the file operations alone allow: through files.
int three_chained_adds()
{
    // Each step decodes the file that the step before encoded, so the job pays for three decodes
    // and three encodes, and the photo goes through JPEG loss three times. vantle_add takes no
    // anchor, so the positions are spelled out in pixels.
    return vantle_add(at("in.jpg").c_str(), at("j6b-1.jpg").c_str(), "A title", 860, 40, 64, 1.0f, 255, 255, 255) &&
           vantle_add(at("j6b-1.jpg").c_str(), at("j6b-2.jpg").c_str(), "and its subtitle", 800, 120, 32, 1.0f, 255, 255, 255) &&
           vantle_add(at("j6b-2.jpg").c_str(), at("j6b.jpg").c_str(), "a footer", 1800, 1030, 24, 0.8f, 255, 255, 255);
}

// J2 with the file in memory: bytes in, bytes out (kept once, for the floor).
int add_in_memory()
{
    // Read on the first call and kept for the life of the process, so later calls time no file
    // reading. In a peak measurement the job runs once, so these bytes count towards its peak, as
    // the budget column expects.
    static const byte_vector input = slurp(at("in.jpg"));
    // The first success writes j7.jpg, which floor_work and the summary table read back as the
    // job's output. Later calls touch no disk.
    static bool kept = false;
    vantle_image *image = vantle_image_load_memory(input.data(), input.size());
    void *data = nullptr;
    size_t size = 0;
    const int ok = image && vantle_image_draw_text(image, "Hello, world", 40, 40, 48, 1.0f, 255, 255, 255, VANTLE_TOP_LEFT) &&
                   vantle_image_encode(image, "jpeg", &data, &size);
    if (ok && !kept) { // written from the library's block: a copy would count in the job's peak
        spit(at("j7.jpg"), data, size);
        kept = true;
    }
    // `data` is still null here when a step before the encoding failed.
    vantle_free(data);
    vantle_image_free(image);
    return ok;
}

// One timed piece of work. `name` is also the key under which main finds the timings again, and
// some names are repeated there in full, so renaming a job means changing those too. `run` returns
// nonzero on success. A null `input` is taken elsewhere to mean a 1280x720 canvas, a given one a
// 1920x1080 photo.
struct job {
    const char *name;
    const char *input;  // nullptr for a new canvas
    const char *output;
    std::function<int()> run;
};

// The job list, built on first use. Benchmarks keep pointers to its elements, so it must not grow
// or be reordered after registration. The position of a job is also how peak_kib tells a child
// process which one to run.
std::vector<job> &jobs()
{
    // Static, so the J4 lambda can use it without a capture and building the text isn't part of
    // the timing.
    static const std::string fifty = lines_of_80(50);
    static std::vector<job> all = {
        {"J1 add, PNG", "in.png", "j1.png",
         [] { return vantle_add(at("in.png").c_str(), at("j1.png").c_str(), "Hello, world", 40, 40, 48, 1.0f, 255, 255, 255); }},
        {"J2 add, JPEG", "in.jpg", "j2.jpg",
         [] { return vantle_add(at("in.jpg").c_str(), at("j2.jpg").c_str(), "Hello, world", 40, 40, 48, 1.0f, 255, 255, 255); }},
        {"J3 create 1280x720", nullptr, "j3.png",
         [] { return vantle_create(at("j3.png").c_str(), "Two centred\nlines of text", 1280, 720, 64, 255, 255, 255, 20, 30, 60); }},
        {"J4 50 lines x 80", "in.png", "j4.png",
         [] { return vantle_add(at("in.png").c_str(), at("j4.png").c_str(), fifty.c_str(), 10, 10, 16, 1.0f, 255, 255, 255); }},
        {"J5a boxed", "in.png", "j5a.png",
         [] { return vantle_add_boxed(at("in.png").c_str(), at("j5a.png").c_str(), "Hello, world", 40, 40, 48, 0, 0, 0, 255, 255, 255, 12); }},
        {"J5b centered", "in.png", "j5b.png",
         [] { return vantle_centered(at("in.png").c_str(), at("j5b.png").c_str(), "Hello, world", 48, 255, 255, 255); }},
        {"J6a 3 texts, 1 handle", "in.jpg", "j6a.jpg", [] { return three_texts_one_handle(); }},
        {"J6b 3 chained adds", "in.jpg", "j6b.jpg", [] { return three_chained_adds(); }},
        {"J7 add, JPEG in memory", "in.jpg", "j7.jpg", [] { return add_in_memory(); }},
    };
    return all;
}

// Times the complete job as a caller would see it, file reading and writing included where the job
// does them.
void run_job(benchmark::State &state, const job *j)
{
    for (auto _ : state)
        if (!j->run())
            state.SkipWithError(vantle_last_error());
}

// stb alone: decode the job's input from memory and encode the canvas that the
// job wrote, in the job's output format. Made ready by running the job once.
struct floor_work {
    // `input` is the encoded source, empty for a new canvas. `out` receives each encoding and is
    // kept between calls to save its allocation.
    byte_vector input, out;
    c_ptr<uint8_t> canvas;
    int width = 0, height = 0;
    image_format format = IMAGE_FORMAT_PNG;

    // Reads the input, runs the job, then decodes the file it wrote to get the canvas to encode.
    // If the job fails, `canvas` stays null and ready() is false; once() may be called only when
    // it's true.
    explicit floor_work(const job &j) : input(j.input ? slurp(at(j.input)) : byte_vector())
    {
        if (!j.run())
            return;
        const byte_vector written = slurp(at(j.output));
        int c;
        // The last argument asks for four channels whatever the file holds; `c` receives the
        // file's own count and isn't used.
        canvas.reset(stbi_load_from_memory(written.data(), static_cast<int>(written.size()), &width, &height, &c, 4));
        format = format_from_path(j.output, IMAGE_FORMAT_PNG);
        // Room for twice the written size keeps the vector from growing, and copying, inside the
        // timed calls when stb's file is larger than the library's.
        out.reserve(written.size() * 2);
    }
    bool ready() const { return canvas != nullptr; }
    // One round of the floor, all in memory: no file is read or written here, so disk time shows
    // up in the job and not in its floor.
    void once()
    {
        // A new-canvas job has no input, so its floor is the encoding alone.
        if (!input.empty()) {
            int w, h, c;
            c_ptr<uint8_t> decoded(stbi_load_from_memory(input.data(), static_cast<int>(input.size()), &w, &h, &c, 4));
            // Keeps the compiler from treating the decoded pixels as unused and dropping work.
            benchmark::DoNotOptimize(decoded.get());
        }
        // Clearing keeps the capacity, so the reserve made in the constructor serves every round.
        out.clear();
        if (format == IMAGE_FORMAT_JPEG)
            stbi_write_jpg_to_func(append_bytes, &out, width, height, 4, canvas.get(), 92);
        else
            stbi_write_png_to_func(append_bytes, &out, width, height, 4, canvas.get(), width * 4);
        benchmark::DoNotOptimize(out.data());
    }
};

void run_floor(benchmark::State &state, const job *j)
{
    floor_work floor(*j);
    // An error set before the loop makes it run no iterations, so once() isn't reached without a
    // canvas.
    if (!floor.ready())
        state.SkipWithError(vantle_last_error());
    for (auto _ : state)
        floor.once();
}

// Decoding alone, from memory: the library's way (our decoders where they
// take the file, stb where they do not) against stb's.
void run_decode(benchmark::State &state, const char *file, bool library)
{
    // Read before the loop, so the disk has no part in the timing.
    const byte_vector input = slurp(at(file));
    for (auto _ : state) {
        int w, h, c;
        if (library) {
            // Declared inside the loop, like `decoded` in the other branch: each iteration
            // allocates its pixels and gives them up again, on both sides of the comparison.
            rgba_image img;
            image_format format;
            if (!load_image_memory(input.data(), input.size(), &img, &format, nullptr))
                state.SkipWithError(s_err);
            benchmark::DoNotOptimize(img.pixels.get());
        } else {
            c_ptr<uint8_t> decoded(stbi_load_from_memory(input.data(), static_cast<int>(input.size()), &w, &h, &c, 4));
            benchmark::DoNotOptimize(decoded.get());
        }
    }
}

// Each name is joined to a "decode/library/" or "decode/stb/" prefix, both to register the pair
// and to find its timings for the summary.
const struct {
    const char *name, *file;
} decodes[] = {
    {"JPEG q92, full chroma", "in.jpg"},
    {"JPEG q90, chroma halved", "in420.jpg"},
    {"PNG", "in.png"},
};

// Encoding alone, into memory: the canvas decoded from the file once, then
// written in the file's own format (JPEG at the library's quality, 92).
void run_encode(benchmark::State &state, const char *file, bool library)
{
    const byte_vector input = slurp(at(file));
    vantle_image *image = vantle_image_load_memory(input.data(), input.size());
    if (!image) {
        state.SkipWithError(vantle_last_error());
        return;
    }
    // Borrowed from the handle, so both sides encode the same pixels; it is valid until the free
    // at the end.
    const rgba_image &canvas = image->canvas;
    // The format follows from the file's extension, and both branches below use this one answer.
    const bool jpeg = format_from_path(file, IMAGE_FORMAT_PNG) == IMAGE_FORMAT_JPEG;
    byte_vector out;
    for (auto _ : state) {
        if (library) {
            // The library returns a new block each time and its release is timed too. stb's side
            // instead refills `out`, which keeps its capacity from one iteration to the next.
            void *data = nullptr;
            size_t size = 0;
            if (!vantle_image_encode(image, jpeg ? "jpeg" : "png", &data, &size))
                state.SkipWithError(vantle_last_error());
            benchmark::DoNotOptimize(data);
            vantle_free(data);
        } else {
            out.clear();
            if (jpeg)
                stbi_write_jpg_to_func(append_bytes, &out, canvas.width, canvas.height, 4, canvas.pixels.get(), 92);
            else
                stbi_write_png_to_func(append_bytes, &out, canvas.width, canvas.height, 4, canvas.pixels.get(),
                                       canvas.width * 4);
            benchmark::DoNotOptimize(out.data());
        }
    }
    vantle_image_free(image);
}

// Same naming scheme as `decodes`. The photo with halved chroma is left out, as the encoders here
// write at quality 92.
const struct {
    const char *name, *file;
} encodes[] = {
    {"JPEG q92, full chroma", "in.jpg"},
    {"PNG", "in.png"},
};

// Creates square canvases of growing side, with the same short text on each, so the cost that
// grows is that of the pixels.
void run_create(benchmark::State &state)
{
    const int side = static_cast<int>(state.range(0));
    for (auto _ : state)
        if (!vantle_create(at("grow.png").c_str(), "Growth", side, side, 32, 255, 255, 255, 20, 30, 60))
            state.SkipWithError(vantle_last_error());
    // The two flags together turn the count into time per pixel: pixels times iterations over
    // time, then inverted. A 1024x1024 canvas made in 10 ms reads about 9.5 ns. A figure that
    // stays level across sizes means the cost grows linearly.
    state.counters["per_pixel"] = benchmark::Counter(static_cast<double>(side) * side,
                                                     benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Layout and drawing alone, on an in-memory canvas tall enough for every
// line: glyphs in lines of 80 at 16 pixels.
void run_text(benchmark::State &state)
{
    const int glyphs = static_cast<int>(state.range(0));
    // Rounds up: 1 glyph needs 1 line, 80 still 1, and 100 need 2.
    const int lines = (glyphs + 79) / 80;
    std::string text = lines_of_80(lines);
    // Cuts the last line short. For 100 glyphs the text starts as 161 bytes and is cut to 100 + 99
    // / 80 = 101: a full line, its line feed and 20 more. Using glyphs - 1 keeps 80 glyphs at
    // exactly 80 bytes, with no line feed at the end.
    text.resize(static_cast<size_t>(glyphs + (glyphs - 1) / 80)); // `glyphs` printable bytes and the line feeds between
    rgba_image img;
    img.width = 800;
    // 16 pixels a line and 16 to spare, since drawing starts 4 pixels down. The largest case,
    // 100000 glyphs, has 1250 lines and a canvas 20016 pixels high.
    img.height = lines * 16 + 16;
    // The canvas starts zeroed and isn't cleared between iterations, so from the second on the
    // text is drawn over itself. Clearing it would add a cost per pixel to a figure meant per
    // glyph.
    img.pixels.reset(static_cast<uint8_t *>(std::calloc(static_cast<size_t>(img.width) * img.height, 4)));
    for (auto _ : state)
        if (!draw_text(&img, text.c_str(), TEXT_BYTES, 4, 4, 16, 1.0f, 255, 255, 255, VANTLE_TOP_LEFT))
            state.SkipWithError(s_err);
    // Counts printable glyphs only; the line feeds aren't in the divisor.
    state.counters["per_glyph"] = benchmark::Counter(glyphs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// What loading a photo through the image functions adds to decoding it:
// reading its metadata (none in this one, so the walk to its image data).
void run_metadata(benchmark::State &state)
{
    const byte_vector jpeg = slurp(at("in.jpg"));
    for (auto _ : state) {
        // A new object each time, so every iteration starts from the same state and nothing read
        // before carries over.
        image_metadata meta;
        if (!read_metadata(jpeg.data(), jpeg.size(), &meta))
            state.SkipWithError("out of memory");
        benchmark::DoNotOptimize(meta.orientation);
    }
}

// Collects each benchmark's mean time per iteration for the summary table.
class collecting_reporter : public benchmark::ConsoleReporter {
public:
    // Seconds per iteration, keyed by the name given at registration without the suffixes the
    // library adds for arguments or minimum time. Growth benchmarks share one key across sizes, so
    // the last size stays there. Looking up a name that didn't run inserts 0, which main treats as
    // "not measured".
    std::map<std::string, double> seconds;

    // Asks for aligned columns and nothing more, which leaves colour codes out of the output.
    collecting_reporter() : ConsoleReporter(OO_Tabular) {}

    // Called as results come in. With repetitions the single runs are stored first and the median,
    // which arrives after them, replaces them. The adjusted time is in the benchmark's own unit,
    // so 12.5 ms is divided by 1000 and stored as 0.0125.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // The median of repetitions when there are any, else the one run.
        for (const Run &r : runs)
            if (!r.error_occurred && (r.run_type == Run::RT_Iteration || r.aggregate_name == "median"))
                seconds[r.run_name.function_name] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
        // The usual console table is still printed; the map is only gathered on the way.
        ConsoleReporter::ReportRuns(runs);
    }
};

// Reads one memory figure of this process, in KiB. `field` includes its colon, as in "VmRSS:", so
// it matches the whole name. strtol skips the padding and stops at the unit: "VmRSS:   5124 kB"
// gives 5124. The result is -1 if the file can't be opened or has no such line.
long status_kib(const char *field)
{
    FILE *f = std::fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (f && std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, std::strlen(field)) == 0)
            kib = std::strtol(line + std::strlen(field), nullptr, 10);
    if (f)
        std::fclose(f);
    return kib;
}

// Peak resident memory that one run of the job (or of its floor) adds,
// measured in a fresh process: this program, started again for that alone.
long peak_kib(const char *what, size_t index)
{
    // readlink adds no terminator. The zeroed buffer and the one byte held back make the path a
    // proper string.
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return -1;
    // Gives the child the directory this process already filled, so the job finds its inputs
    // there. main recognises these arguments by their number and the first word.
    const std::string command = std::string(self) + " " + what + " " + std::to_string(index) + " " + g_dir;
    // A process's peak doesn't go down again, so after the benchmarks this one could no longer
    // show what a single job needs. The child prints one number on its standard output.
    FILE *p = popen(command.c_str(), "r");
    long kib = -1;
    // A child that fails prints nothing, so no number is read and the result is -1.
    if (p && std::fscanf(p, "%ld", &kib) != 1)
        kib = -1;
    if (p)
        pclose(p);
    return kib;
}

// stb alone doing the job's file work once: the input read and decoded (or a
// new solid canvas), then encoded in the output format.
void floor_once(const job &j)
{
    // The size of J3's canvas, the job without an input; decoding replaces it for the others.
    int w = 1280, h = 720, c;
    c_ptr<uint8_t> canvas;
    if (j.input) {
        // Lives in this block only, so the encoded input is released before the encoding starts
        // and the two don't add up in the peak.
        const byte_vector input = slurp(at(j.input));
        canvas.reset(stbi_load_from_memory(input.data(), static_cast<int>(input.size()), &w, &h, &c, 4));
    } else {
        canvas.reset(static_cast<uint8_t *>(std::calloc(static_cast<size_t>(w) * h, 4)));
        // Writing every byte makes the canvas resident. Fresh zeroed memory might not be counted
        // until it's touched, and the floor's peak would come out too low.
        std::memset(canvas.get(), 60, static_cast<size_t>(w) * h * 4);
    }
    byte_vector out;
    if (format_from_path(j.output, IMAGE_FORMAT_PNG) == IMAGE_FORMAT_JPEG)
        stbi_write_jpg_to_func(append_bytes, &out, w, h, 4, canvas.get(), 92);
    else
        stbi_write_png_to_func(append_bytes, &out, w, h, 4, canvas.get(), w * 4);
    benchmark::DoNotOptimize(out.data());
}

// The child's side of peak_kib: runs one job or its floor and prints the KiB it added. On failure
// it prints nothing and returns 1.
int print_peak(const char *what, size_t index)
{
    // Taken before anything else, so the program's own starting size is subtracted and the job
    // list, built just below, counts with the work.
    const long before = status_kib("VmRSS:");
    if (index >= jobs().size())
        return 1;
    if (std::strcmp(what, "--peak-floor") == 0)
        floor_once(jobs()[index]);
    else if (!jobs()[index].run())
        return 1;
    // The high-water mark and not the current size, because the work has freed its memory by now.
    std::printf("%ld\n", status_kib("VmHWM:") - before);
    return 0;
}

// J10: captioning 1920x1080 JPEGs in memory (decode, one text, encode) on
// several threads of one process, beside the same work on as many processes.
// Each worker captions the same number of photos, so a linear scaling keeps
// the wall time of one.
struct scaling_run {
    // Wall time of all workers together; 0 from the children of on_processes, which the parent
    // times itself. The struct crosses a pipe as raw bytes, so it must hold plain values and no
    // pointers.
    double seconds;
    // Peak memory added, averaged over the workers.
    double mib_per_worker;
};

// Seconds from an arbitrary start, so only differences mean anything. The clock is monotonic:
// setting the system time can't shorten or stretch a measurement.
double now_seconds()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One worker's share: `count` rounds of decode, draw and encode. Threads run this at the same time
// on one `jpeg`, which they only read; each round has its own handle and output block. A failure
// aborts, since a rate over fewer photos would look like a real one.
void caption_photos(const byte_vector &jpeg, int count)
{
    for (int i = 0; i < count; ++i) {
        vantle_image *image = vantle_image_load_memory(jpeg.data(), jpeg.size());
        void *data = nullptr;
        size_t size = 0;
        if (!image || !vantle_image_draw_text(image, "A caption of forty characters, or about", 0, 40, 48, 1.0f, 255,
                                              255, 255, VANTLE_BOTTOM) ||
            !vantle_image_encode(image, "jpeg", &data, &size))
            std::abort();
        vantle_free(data);
        vantle_image_free(image);
    }
}

// Runs `work` in a child process and hands back what it wrote to the pipe.
template <class F> scaling_run in_child(F work)
{
    // ends[0] is the parent's reading end, ends[1] the child's writing end.
    int ends[2];
    if (pipe(ends) != 0)
        std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
        // A process of its own gives each measurement its own peak, not hidden by a larger one
        // reached earlier here.
        const scaling_run r = work();
        if (write(ends[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r))
            _exit(1);
        // _exit skips the exit handlers and doesn't flush stdio. A normal exit would print again
        // any table rows still buffered when the process was forked.
        _exit(0);
    }
    // The parent has to give up its copy of the writing end: while it is open, read() can't see
    // the end of the pipe if the child dies without an answer.
    close(ends[1]);
    scaling_run r{};
    // Reading blocks until the child has finished its work, so this is also the wait. The few
    // bytes of the struct go through the pipe in one piece; anything shorter means the child
    // failed.
    if (pid < 0 || read(ends[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r))
        std::abort();
    close(ends[0]);
    // Collects the finished child, which would otherwise remain as a zombie for the rest of the
    // run.
    waitpid(pid, nullptr, 0);
    return r;
}

scaling_run on_threads(const byte_vector &jpeg, int workers, int each)
{
    // The threads run in a child so that their common peak starts from a fresh process, as it does
    // for the workers of on_processes.
    return in_child([&] {
        const long before = status_kib("VmRSS:");
        const double start = now_seconds();
        std::vector<std::thread> pool;
        for (int t = 0; t < workers; ++t)
            pool.emplace_back([&] { caption_photos(jpeg, each); });
        for (std::thread &t : pool)
            t.join();
        // Braces evaluate from left to right, so the clock is read before /proc is parsed. The
        // peak belongs to the whole process and is shared out: 163840 KiB added by 4 threads is 40
        // MiB each.
        return scaling_run{now_seconds() - start, static_cast<double>(status_kib("VmHWM:") - before) / 1024.0 / workers};
    });
}

// in_child blocks until its child is done, so each child gets a thread here to wait for it;
// otherwise they would run one after another.
scaling_run on_processes(const byte_vector &jpeg, int workers, int each)
{
    const double start = now_seconds();
    std::vector<std::thread> waiting;
    // Sized before the threads start and never resized, so each can write its own element without
    // a lock.
    std::vector<double> mib(static_cast<size_t>(workers));
    // `w` is captured by value because the loop changes it while the threads are starting.
    for (int w = 0; w < workers; ++w)
        waiting.emplace_back([&, w] {
            mib[static_cast<size_t>(w)] = in_child([&] {
                const long before = status_kib("VmRSS:");
                caption_photos(jpeg, each);
                return scaling_run{0, static_cast<double>(status_kib("VmHWM:") - before) / 1024.0};
            }).mib_per_worker;
        });
    for (std::thread &t : waiting)
        t.join();
    double sum = 0;
    for (double m : mib)
        sum += m;
    // The wall time covers the start of the processes as well as their work, and ends with the
    // slowest of them.
    return scaling_run{now_seconds() - start, sum / workers};
}

int print_scaling(int each)
{
    const byte_vector jpeg = slurp(at("in.jpg"));
    // Keeps the counts that the machine has processors for and ends with the processor count
    // itself: 6 gives 1, 2, 4, 6, while 8 gives 1, 2, 4, 8 without repeating the last.
    std::vector<int> counts = {1, 2, 4, 8};
    const int cpus = static_cast<int>(std::thread::hardware_concurrency());
    counts.erase(std::remove_if(counts.begin(), counts.end(), [&](int n) { return n > cpus; }), counts.end());
    if (counts.back() != cpus)
        counts.push_back(cpus);
    std::printf("J10: %d photos per worker, 1920x1080 JPEG in memory: decode, one text, encode\n", each);
    std::printf("%-8s %14s %10s %12s   %14s %10s %12s\n", "workers", "threads img/s", "of linear", "MiB/thread",
                "procs img/s", "of linear", "MiB/process");
    // Rates of a single worker, the base for "of linear". The count 1 comes first in the list, so
    // they are set before a later row divides by them.
    double thread_one = 0, process_one = 0;
    for (int n : counts) {
        // The threads finish before the processes start, so the two don't compete for processors.
        const scaling_run t = on_threads(jpeg, n, each), p = on_processes(jpeg, n, each);
        // Photos per second over all workers. 4 workers with 20 photos each in 2 s make 40; if one
        // alone reaches 12, the "of linear" column shows 40 / 48 = 0.83.
        const double t_rate = n * each / t.seconds, p_rate = n * each / p.seconds;
        if (n == 1)
            thread_one = t_rate, process_one = p_rate;
        std::printf("%-8d %14.1f %10.2f %12.1f   %14.1f %10.2f %12.1f\n", n, t_rate, t_rate / (n * thread_one),
                    t.mib_per_worker, p_rate, p_rate / (n * process_one), p.mib_per_worker);
    }
    return 0;
}

} // namespace

// Sizes: the bytes and the median time of each way of writing three canvases
// (J1's photo, J3's card, the demo's card), exact and compact, with the
// canvases written out as PNG for other tools to be measured on.
double median_ms(const std::function<void()> &f, int runs)
{
    // Each run is timed separately and the middle one returned, so a few slow outliers don't move
    // the result as they would a mean. For an even number it takes the upper of the two middle
    // ones, the third of 4.
    std::vector<double> t;
    for (int k = 0; k < runs; ++k) {
        const auto start = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Each job against its floor, a run of each in turn: where the machine's
// speed drifts, the two of a pair move alike, so their ratio is steadier than
// that of two timings made apart. Prints each job's fastest run, its floor's,
// and the median and quartiles of the pairs' ratios.
int print_paired(int rounds)
{
    using clock = std::chrono::steady_clock;
    const auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("%-22s %10s %10s %8s %17s\n", "job", "job ms", "floor ms", "ratio", "quartiles");
    // Reports the job and gives the exit status to return.
    const auto failed = [](const job &j) {
        std::fprintf(stderr, "%s: %s\n", j.name, vantle_last_error());
        return 1;
    };
    for (const job &j : jobs()) {
        // Building the floor runs the job once, and the call to once() below runs the floor once,
        // so neither side's first, colder run is among the timed pairs.
        floor_work floor(j);
        if (!floor.ready())
            return failed(j);
        floor.once();
        std::vector<double> ratios;
        // Larger than any real timing, so the first round replaces both.
        double fastest_job = 1e30, fastest_floor = 1e30;
        for (int r = 0; r < rounds; ++r) {
            const auto start = clock::now();
            if (!j.run())
                return failed(j);
            // One reading ends the job and starts the floor, so the two of a pair follow directly
            // on each other.
            const auto between = clock::now();
            floor.once();
            const double job_ms = ms(between - start), floor_ms = ms(clock::now() - between);
            ratios.push_back(job_ms / floor_ms);
            fastest_job = std::min(fastest_job, job_ms);
            fastest_floor = std::min(fastest_floor, floor_ms);
        }
        // Sorted to read the quartiles by position: of 31 ratios, those at 7, 15 and 23. With a
        // single round all three are the same one.
        std::sort(ratios.begin(), ratios.end());
        const size_t n = ratios.size();
        std::printf("%-22s %10.2f %10.2f %8.3f    %.3f to %.3f\n", j.name, fastest_job, fastest_floor, ratios[n / 2],
                    ratios[n / 4], ratios[(3 * n) / 4]);
    }
    return 0;
}

// A screenshot of a file manager, made as one would be: flat panels, rules a
// pixel wide, and rows of small anti-aliased text in a few colours.
vantle_image *make_screenshot()
{
    const int w = 1440, h = 900;
    vantle_image *s = vantle_image_new(w, h, 246, 246, 247);
    if (!s)
        return nullptr;
    // Each step runs only if those before it succeeded, here and below, so a single check at the
    // end covers the drawing. The side panel is h - 60 = 840 high: from the 34-pixel title bar
    // down to 874, where the 26-pixel status bar begins.
    bool ok = vantle_image_fill(s, 0, 0, w, 34, 43, 45, 50) &&
              vantle_image_draw_text(s, "Files - /home/work/projects", 0, 9, 15, 1.0f, 235, 235, 235, VANTLE_TOP) &&
              vantle_image_fill(s, 0, 34, 250, h - 60, 228, 232, 238) && vantle_image_fill(s, 250, 34, 1, h - 60, 200, 204, 210) &&
              vantle_image_fill(s, 0, h - 26, w, 26, 236, 236, 238) && vantle_image_fill(s, 0, h - 27, w, 1, 200, 204, 210) &&
              vantle_image_draw_text(s, "128 items, 3 selected (4.2 MB)", 12, 6, 12, 1.0f, 90, 90, 96, VANTLE_BOTTOM_LEFT);
    static const char *places[] = {"Home", "Desktop", "Documents", "Downloads", "Music", "Pictures", "Videos",
                                   "Projects", "Trash", "Network", "Server A", "Backup disk"};
    for (int i = 0; i < 12 && ok; ++i) {
        const int y = 50 + i * 28;
        // Entry 7 is the highlighted one: a blue bar behind it, with a white icon and text in
        // place of grey.
        const bool current = i == 7;
        if (current)
            ok = vantle_image_fill(s, 8, y - 5, 234, 26, 53, 132, 228);
        const int shade = current ? 255 : 50;
        ok = ok && vantle_image_fill(s, 18, y + 1, 14, 12, current ? 255 : 120, current ? 255 : 140, current ? 255 : 170) &&
             vantle_image_draw_text(s, places[i], 42, y, 13, 1.0f, shade, shade, shade + (current ? 0 : 6), VANTLE_TOP_LEFT);
    }
    // A table: a header, rows in alternate shades, a rule under each.
    const int left = 251, top = 34;
    ok = ok && vantle_image_fill(s, left, top, w - left, 28, 238, 239, 242) && vantle_image_fill(s, left, top + 28, w - left, 1, 190, 194, 200);
    static const char *heads[] = {"Name", "Size", "Type", "Modified"};
    // Where the text of each column starts: 263, 811, 951 and 1151.
    const int columns[] = {left + 12, left + 560, left + 700, left + 900};
    // The first column has no divider, as the side panel's rule already stands to its left.
    for (int c = 0; c < 4 && ok; ++c)
        ok = vantle_image_draw_text(s, heads[c], columns[c], top + 7, 13, 1.0f, 60, 60, 66, VANTLE_TOP_LEFT) &&
             (c == 0 || vantle_image_fill(s, columns[c] - 12, top + 4, 1, 20, 200, 204, 210));
    static const char *kinds[] = {"C++ source", "Header", "PNG image", "Text", "Folder", "Shell script"};
    // 30 rows of 27 pixels starting at 63 end at 873, exactly where the rule above the status bar
    // was drawn. More or taller rows would paint over it.
    for (int r = 0; r < 30 && ok; ++r) {
        const int y = top + 29 + r * 27;
        const bool selected = r == 4 || r == 5 || r == 11;
        const int bg = selected ? 0 : r % 2 ? 250 : 255;
        ok = selected ? vantle_image_fill(s, left, y, w - left, 26, 204, 224, 250) : vantle_image_fill(s, left, y, w - left, 26, bg, bg, bg);
        ok = ok && vantle_image_fill(s, left, y + 26, w - left, 1, 232, 232, 236);
        char name[64], size[32], when[32];
        // The cells are computed from the row number alone, so the picture, and with it the sizes
        // reported, is the same in every run. Row 4 reads "module_04.txt" and "149.4 kB".
        std::snprintf(name, sizeof name, "%s_%02d.%s", r % 3 ? "module" : "notes", r, r % 2 ? "cpp" : "txt");
        std::snprintf(size, sizeof size, "%d.%d kB", (r * 37) % 200 + 1, r % 10);
        std::snprintf(when, sizeof when, "2026-%02d-%02d %02d:%02d", r % 12 + 1, r % 28 + 1, (r * 7) % 24, (r * 13) % 60);
        // Points into this row's buffers, so it must be used before the next row fills them again.
        const char *cells[] = {name, size, kinds[r % 6], when};
        for (int c = 0; c < 4 && ok; ++c)
            ok = vantle_image_draw_text(s, cells[c], columns[c], y + 6, 13, 1.0f, 30, 30, 36, VANTLE_TOP_LEFT);
    }
    // On failure the half-drawn image is released here; on success the caller owns it and has to
    // free it.
    if (!ok) {
        vantle_image_free(s);
        return nullptr;
    }
    return s;
}

// Expects in.png to be there already, made by make_inputs, and adds the other three canvases
// itself before measuring.
int print_sizes(const char *out_dir, int runs)
{
    if (!vantle_init())
        return 1;
    // J3's canvas, and the demo's card as the command draws it.
    if (!vantle_create(at("j3.png").c_str(), "Two centred\nlines of text", 1280, 720, 64, 255, 255, 255, 20, 30, 60) ||
        !vantle_create(at("card.png").c_str(), "vantle\ntext on images, pixel for pixel", 800, 450, 56, 250, 244, 228, 32,
                       48, 80))
        return 1;
    vantle_image *screen = make_screenshot();
    // The result is kept so that the image can be freed before failure is dealt with.
    const int saved = screen && vantle_image_save(screen, at("screen.png").c_str());
    vantle_image_free(screen);
    if (!saved)
        return 1;
    const struct {
        const char *name, *file;
    } canvases[] = {{"J1 photo 1920x1080", "in.png"}, {"J3 card 1280x720", "j3.png"}, {"demo card 800x450", "card.png"},
                    {"screenshot 1440x900", "screen.png"}};
    std::printf("%-20s %-16s %12s %10s\n", "canvas", "written as", "bytes", "ms");
    for (const auto &c : canvases) {
        vantle_image *image = vantle_image_load(at(c.file).c_str());
        if (!image)
            return 1;
        // Written once per canvas, under the same file name and outside the timings.
        if (out_dir)
            vantle_image_save_with(image, (std::string(out_dir) + "/" + c.file).c_str(), "png", 0, 0);
        // Quality 0 leaves the choice to the library, hence its use for the rows labelled q92.
        // Each format and quality comes twice, without and with the compact flag.
        const struct {
            const char *label, *format;
            int quality, compact;
        } ways[] = {{"PNG", "png", 0, 0}, {"PNG compact", "png", 0, 1}, {"JPEG q92", "jpeg", 0, 0},
                    {"JPEG q92 compact", "jpeg", 0, 1}, {"JPEG q75", "jpeg", 75, 0}, {"JPEG q75 compact", "jpeg", 75, 1}};
        // The plain encode call, without options, is listed for its size alone; its time column
        // holds a dash.
        void *plain = nullptr;
        size_t plain_size = 0;
        if (!vantle_image_encode(image, "png", &plain, &plain_size))
            return 1;
        vantle_free(plain);
        std::printf("%-20s %-16s %12zu %10s\n", c.name, "PNG default", plain_size, "-");
        for (const auto &w : ways) {
            size_t size = 0;
            // The lambda can't hand an error out through median_ms, so a failed encoding aborts.
            // `size` keeps the value of the last run, and releasing the block is part of the time.
            const double ms = median_ms([&] {
                void *data = nullptr;
                if (!vantle_image_encode_with(image, w.format, w.quality, w.compact, &data, &size))
                    std::abort();
                vantle_free(data);
            }, runs);
            std::printf("%-20s %-16s %12zu %10.2f\n", c.name, w.label, size, ms);
        }
        vantle_image_free(image);
    }
    return 0;
}

// J8: one 40-character caption on 100 in-memory 1920x1080 canvases, through
// one text object, a new one per canvas, and the same through Pillow when
// it is there. J9: fitting a 200-character caption into 600x200 with
// wrapping, from a fresh text each time.
int print_texts(int runs)
{
    if (!vantle_init())
        return 1;
    const char *caption = "A caption of forty characters, give or t";
    const int draws = 100, size = 48;
    // Ten canvases stand in for a hundred, used in turn: at 8.3 MB each, a hundred would take some
    // 830 MB. They aren't cleared, so captions pile up on them, which is alike for both ways
    // compared.
    std::vector<vantle_image *> canvases;
    for (int i = 0; i < 10; ++i)
        canvases.push_back(vantle_image_new(1920, 1080, 40 + i, 60, 90));
    // Both ways use the same settings, so what differs is how often a text object is made and set
    // up.
    auto set = [&](vantle_text *t) {
        vantle_text_set_color(t, 255, 255, 255, 1.0f);
        vantle_text_set_placement(t, VANTLE_BOTTOM, 0, 40);
    };
    vantle_text *reused = vantle_text_new(caption, size);
    set(reused);
    // The object is made before the clock starts; dividing by the draws gives the time of one.
    const double once = median_ms([&] {
        for (int i = 0; i < draws; ++i)
            vantle_image_draw(canvases[static_cast<size_t>(i) % canvases.size()], reused);
    }, runs) / draws;
    // Here making, setting up and freeing the object are timed with every draw.
    const double each = median_ms([&] {
        for (int i = 0; i < draws; ++i) {
            vantle_text *t = vantle_text_new(caption, size);
            set(t);
            vantle_image_draw(canvases[static_cast<size_t>(i) % canvases.size()], t);
            vantle_text_free(t);
        }
    }, runs) / draws;
    vantle_text_free(reused);
    for (vantle_image *c : canvases)
        vantle_image_free(c);

    // The phrase has 21 characters, so ten of them make 210, then cut to exactly 200.
    std::string caption_200;
    while (caption_200.size() < 200)
        caption_200 += "a caption that wraps ";
    caption_200.resize(200);
    // Measuring is the last step and nothing is drawn, so this times the text's own work. Each
    // round starts from a new object, so no earlier result can be reused.
    const double fit = median_ms([&] {
        for (int i = 0; i < 10; ++i) {
            vantle_text *t = vantle_text_new(caption_200.c_str(), 120);
            vantle_text_set_wrap(t, 600);
            vantle_text_set_fit(t, 600, 200, 6);
            vantle_text_metrics m;
            vantle_text_measure(t, &m);
            vantle_text_free(t);
        }
    }, runs) / 10;

    std::printf("J8: a 40-character caption at %d px on 1920x1080 canvases, ms per draw\n", size);
    std::printf("  %-34s %8.3f\n  %-34s %8.3f\n  %-34s %8.1fx\n", "one text object, drawn 100 times", once,
                "a new text object per canvas", each, "reuse speed-up", each / once);
    std::printf("J9: fitting a 200-character caption into 600x200, wrapped: %.3f ms\n", fit);
    return 0;
}

// A fresh directory for the run's files, removed with them at the end.
struct scratch_dir {
    // mkdtemp replaces the X's in place, so this must be a writable array, and it must be declared
    // before `made`, whose initialiser passes it on.
    char path[32] = "/tmp/vantle-bench-XXXXXX";
    bool made = mkdtemp(path) != nullptr;

    // On failure g_dir is left alone. Whoever creates one checks `made` before using at().
    scratch_dir()
    {
        if (made)
            g_dir = path;
    }
    ~scratch_dir()
    {
        // With an error code the removal reports instead of throwing, and an exception leaving a
        // destructor would end the program.
        std::error_code ignored;
        if (made)
            std::filesystem::remove_all(path, ignored);
    }
    // A copy would delete the directory while the other object still counts on it.
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
};

int main(int argc, char **argv)
{
    // This mode reads and writes no files, so it needs no directory.
    if (argc >= 2 && std::strcmp(argv[1], "--texts") == 0)
        return print_texts(argc >= 3 ? std::atoi(argv[2]) : 11);
    if (argc >= 2 && std::strcmp(argv[1], "--j10") == 0) {
        const scratch_dir dir;
        if (!dir.made)
            return 1;
        make_inputs();
        return print_scaling(argc >= 3 ? std::atoi(argv[2]) : 20);
    }
    if (argc >= 2 && std::strcmp(argv[1], "--paired") == 0) {
        const scratch_dir dir;
        if (!dir.made)
            return 1;
        make_inputs();
        // At least one round, since the quartiles are read from a list that must not be empty.
        return print_paired(argc >= 3 ? std::max(1, std::atoi(argv[2])) : 31);
    }
    if (argc >= 2 && std::strcmp(argv[1], "--sizes") == 0) { // --sizes [RUNS [DIR for the canvases as PNG]]
        const scratch_dir dir;
        if (!dir.made)
            return 1;
        make_inputs();
        return print_sizes(argc >= 4 ? argv[3] : nullptr, argc >= 3 ? std::atoi(argv[2]) : 11);
    }
    // The child started by peak_kib. It makes no scratch_dir: the directory belongs to the parent,
    // which still needs it after this process ends.
    if (argc == 4 && (std::strcmp(argv[1], "--peak-job") == 0 || std::strcmp(argv[1], "--peak-floor") == 0)) {
        g_dir = argv[3];
        return print_peak(argv[1], std::strtoul(argv[2], nullptr, 10));
    }
    // The directory is the caller's and is left in place with the files.
    if (argc == 3 && std::strcmp(argv[1], "--make-inputs") == 0) { // the photos for the command's benchmark
        g_dir = argv[2];
        make_inputs();
        return 0;
    }
    // Lives until main returns, because the tables at the end and the child processes still read
    // files from it.
    const scratch_dir dir;
    if (!dir.made)
        return 1;
    make_inputs();
    if (!vantle_init())
        return 1;

    // A loop by reference over the static list, so the address handed over stays valid while the
    // benchmarks run.
    for (const job &j : jobs()) {
        benchmark::RegisterBenchmark((std::string("job/") + j.name).c_str(), run_job, &j)->Unit(benchmark::kMillisecond)->MinTime(1.0);
        benchmark::RegisterBenchmark((std::string("floor/") + j.name).c_str(), run_floor, &j)->Unit(benchmark::kMillisecond)->MinTime(1.0);
    }
    for (const auto &d : decodes) {
        benchmark::RegisterBenchmark((std::string("decode/library/") + d.name).c_str(), run_decode, d.file, true)
            ->Unit(benchmark::kMillisecond)->MinTime(1.0);
        benchmark::RegisterBenchmark((std::string("decode/stb/") + d.name).c_str(), run_decode, d.file, false)
            ->Unit(benchmark::kMillisecond)->MinTime(1.0);
    }
    for (const auto &e : encodes) {
        benchmark::RegisterBenchmark((std::string("encode/library/") + e.name).c_str(), run_encode, e.file, true)
            ->Unit(benchmark::kMillisecond)->MinTime(1.0);
        benchmark::RegisterBenchmark((std::string("encode/stb/") + e.name).c_str(), run_encode, e.file, false)
            ->Unit(benchmark::kMillisecond)->MinTime(1.0);
    }
    // Sides of 256, 512, 1024, 2048 and 4096: the pixels grow fourfold from one step to the next.
    benchmark::RegisterBenchmark("growth/create", run_create)->RangeMultiplier(2)->Range(256, 4096)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("metadata/read, 1920x1080 JPEG", run_metadata)->Unit(benchmark::kMicrosecond);
    // From 1 to 100000 glyphs in steps of ten.
    benchmark::RegisterBenchmark("growth/text", run_text)->RangeMultiplier(10)->Range(1, 100000)->Unit(benchmark::kMicrosecond);

    // Reads the library's own flags, such as a filter, which is why the tables below have to cope
    // with benchmarks that didn't run.
    benchmark::Initialize(&argc, argv);
    collecting_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-22s %10s %10s %8s   %9s %11s %11s\n", "job", "job ms", "floor ms", "ratio", "peak MiB",
                "floor peak", "budget MiB");
    for (size_t n = 0; n < jobs().size(); ++n) {
        const job &j = jobs()[n];
        // Keys must be put together exactly as at registration. A missing one reads as 0 and the
        // job is skipped, which also saves starting its two child processes.
        const double t = reporter.seconds[std::string("job/") + j.name], f = reporter.seconds[std::string("floor/") + j.name];
        if (t <= 0 || f <= 0)
            continue; // filtered out
        const double input = j.input ? static_cast<double>(slurp(at(j.input)).size()) : 0.0;
        const double output = static_cast<double>(slurp(at(j.output)).size());
        int w = 1920, h = 1080;
        if (!j.input)
            w = 1280, h = 720;
        // In MiB. A 1920x1080 canvas takes 8294400 bytes, or 7.9 MiB, to which the two files and
        // the 1 MiB allowance are added. The factor 4.0 makes the sum floating point.
        const double budget = (input + output + w * h * 4.0) / (1 << 20) + 1.0;
        // The children run here, after the benchmarks have ended, so they don't disturb the
        // timings. A failed one returns -1, which prints as -0.0.
        std::printf("%-22s %10.2f %10.2f %8.3f   %9.1f %11.1f %11.1f\n", j.name, t * 1e3, f * 1e3, f > 0 ? t / f : 0.0,
                    static_cast<double>(peak_kib("--peak-job", n)) / 1024.0,
                    static_cast<double>(peak_kib("--peak-floor", n)) / 1024.0, budget);
    }
    // A line is printed only when both halves of a pair ran; a filter may have left one out.
    for (const auto &d : decodes) {
        const double ours = reporter.seconds[std::string("decode/library/") + d.name],
                     stb = reporter.seconds[std::string("decode/stb/") + d.name];
        if (ours > 0 && stb > 0)
            std::printf("decode %-24s library %7.2f ms, stb %7.2f ms: %.3fx\n", d.name, ours * 1e3, stb * 1e3, ours / stb);
    }
    for (const auto &e : encodes) {
        const double ours = reporter.seconds[std::string("encode/library/") + e.name],
                     stb = reporter.seconds[std::string("encode/stb/") + e.name];
        if (ours > 0 && stb > 0)
            std::printf("encode %-24s library %7.2f ms, stb %7.2f ms: %.3fx\n", e.name, ours * 1e3, stb * 1e3, ours / stb);
    }
    // These keys repeat job names from jobs() letter for letter. If one no longer matches, it
    // reads as 0 and the line below is silently left out.
    const double one_add = reporter.seconds["job/J2 add, JPEG"], handle = reporter.seconds["job/J6a 3 texts, 1 handle"],
                 chained = reporter.seconds["job/J6b 3 chained adds"];
    if (one_add > 0 && handle > 0 && chained > 0)
        std::printf("\nthree texts on a 1920x1080 JPEG, against one add (J2): one handle %.3fx, three chained adds %.3fx\n",
                    handle / one_add, chained / one_add);
    std::printf("(peak: resident memory one run adds; floor peak: the same for stb alone;\n"
                " budget: input file + canvas + encoded output + 1 MiB)\n");
    return 0;
}
