// vantle: draws text in one built-in TrueType font onto raster images.
//
// The module reads in the order the data flows: library state and failure
// text, image files in and out, text layout, drawing on the canvas, and the
// exported operations that tie them together. Decoding and glyph rasterising
// are stb's, behind guards (decoder_guards.cpp); the PNG and JPEG encoders
// beside stb's (png_writer.cpp, jpeg_writer.cpp) write the bytes stb's would;
// outlines, blurs and quarter turns are made on coverage planes
// (coverage.cpp). Choosing formats, layout, blending and reporting failures
// are here.
//
// All arithmetic on numbers that come from the caller (coordinates, sizes,
// pixel heights) is done in 64 bits or checked before it is narrowed.

#include "vantle.h"
#include "decoder_guards.h"
#include "metadata.h"
#include "writers.h"
#include "coverage.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <stb/stb_truetype.h>

// Set by the rasteriser's allocator, one flag per thread.
extern "C" __thread int stbtt_allocation_failed;

namespace {

// ---------------------------------------------------------------------------
// Shared types


struct file_closer {
    void operator()(FILE *f) const noexcept { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// width x height pixels of straight-alpha RGBA, rows top to bottom, no gap.
struct rgba_image {
    int32_t width = 0;
    int32_t height = 0;
    c_ptr<uint8_t> pixels;
};

enum image_format { IMAGE_FORMAT_JPEG = 1, IMAGE_FORMAT_PNG = 2, IMAGE_FORMAT_BMP = 3 };

// How a text's bytes map to code points: one each (the file operations), or
// UTF-8 (the image functions).
enum text_encoding { TEXT_BYTES, TEXT_UTF8 };

// One character of a text: its code point, its glyph in the text's table
// (-1 for a line feed) and, in font units, its advance and its kerning with
// the next character when that is on the same line of the text.
struct text_char {
    int32_t cp;
    int32_t glyph;
    int32_t advance;
    int32_t kern;
};

// A half-open rectangle; empty when right <= left or bottom <= top.
struct rect64 {
    int64_t left, top, right, bottom;

    bool empty() const { return right <= left || bottom <= top; }
    int64_t width() const { return empty() ? 0 : right - left; }
    int64_t height() const { return empty() ? 0 : bottom - top; }
};

constexpr rect64 no_rect{INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN};

rect64 joined(const rect64 &a, const rect64 &b)
{
    if (b.empty())
        return a;
    if (a.empty())
        return b;
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

rect64 moved(const rect64 &r, int64_t dx, int64_t dy) { return r.empty() ? r : rect64{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy}; }

// One glyph of a text at the layout's scale: its bitmap's offset from the pen
// and the baseline and its size, the bitmap once rasterised, and the box of
// its covered pixels within it.
struct glyph_bitmap {
    int font_glyph = 0;
    bool drawable = false;
    int32_t x0 = 0, y0 = 0, width = 0, height = 0;
    c_ptr<uint8_t> pixels;
    rect64 ink = no_rect;
};

// One laid-out line: characters [begin, end) of the text.
struct laid_line {
    int32_t begin, end;
    int32_t width;
};

// A text laid out at one pixel height. The layout box is the widest line by
// the lines' total height; lines are `pitch` pixels apart.
struct text_layout {
    int32_t pixel_height = 0;
    float scale = 0.0f;
    int32_t line_height = 0;
    int32_t ascent = 0;
    int32_t pitch = 0;
    c_ptr<laid_line> lines;
    int32_t line_count = 0;
    int32_t width = 0;
    int32_t height = 0;
};

struct rgb {
    int red, green, blue;
};

// How a text is set and drawn. Colours and opacities are kept as given and
// clamped when drawn.
struct text_style {
    int32_t pixel_height = 24;
    rgb colour{255, 255, 255};
    float opacity = 1.0f;
    int placement = 0;
    int64_t x = 0, y = 0;
    int32_t wrap = 0;
    int32_t fit_width = 0, fit_height = 0, min_pixel_height = 1;
    int32_t line_spacing = 0, letter_spacing = 0;
    int32_t outline = 0;
    rgb outline_colour{0, 0, 0};
    int32_t shadow_dx = 0, shadow_dy = 0, shadow_blur = 0;
    rgb shadow_colour{0, 0, 0};
    float shadow_opacity = 0.0f;
    rgb box_colour{0, 0, 0};
    float box_opacity = 0.0f;
    int64_t padding = 0;
    double angle = 0.0; // degrees anticlockwise, 0 <= angle < 360
    bool tile = false;
    int32_t gap_x = 0, gap_y = 0;
};

// A coverage plane over `frame`, a rectangle relative to the placed
// rectangle's corner; no pixels when the frame is empty.
struct plane {
    rect64 frame = no_rect;
    c_ptr<uint8_t> cover;
};

// What the effects draw from: the text's coverage, its outline band and its
// shadow, upright; for an angle other than quarter turns all of them and the
// box turned, on one frame.
struct text_planes {
    bool made = false;
    plane text, outline, shadow, box;
};

} // namespace

// A text and how it is set. The characters and the style are the caller's;
// the layout, the glyph bitmaps and the planes are made on first use under
// `lock` and only read after that, so any number of threads draw one text.
struct vantle_text {
    text_style style;
    c_ptr<text_char> chars;
    int32_t char_count = 0;
    std::unique_ptr<glyph_bitmap[]> glyphs;
    int32_t glyph_count = 0;
    mutable std::mutex lock;
    mutable bool laid_out = false;
    mutable bool fits = true;
    mutable text_layout layout;
    mutable text_planes planes;
};

namespace {

// The writers take sizes as int, so a canvas must stay below 2 GiB.
constexpr int64_t max_canvas_bytes = INT64_C(1) << 31;

// Sizes are positive; their product fits 64 bits, times 4 it might not.
bool canvas_too_large(int32_t width, int32_t height) { return static_cast<int64_t>(width) * height >= max_canvas_bytes / 4; }

// ---------------------------------------------------------------------------
// Library state: failure text and the embedded font
//
// Every thread has its own failure text. The font is parsed once per process
// and only read after that, so any number of threads draw with it at once;
// s_font_ready says whether the calling side has asked for it since the last
// vantle_cleanup, which cannot pull the parse from under a running call.

thread_local char s_err[512];

const unsigned char s_font_data[] = {
#include "vantle_font.inc"
};

stbtt_fontinfo s_font;
std::atomic<int32_t> s_font_ready{0};

__attribute__((format(printf, 1, 2))) char *set_err(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(s_err, sizeof s_err, format, args);
    va_end(args);
    return s_err;
}

void clear_err() { s_err[0] = '\0'; }

// The parse of the embedded font's constant bytes: its outcome is the same
// every time, so it is made once and answered from then on.
const char *parse_font()
{
    const int offset = stbtt_GetFontOffsetForIndex(s_font_data, 0);
    if (offset < 0)
        return "invalid embedded font offset";
    if (!stbtt_InitFont(&s_font, s_font_data, offset))
        return "failed to initialize embedded font";
    return nullptr;
}

int ensure_font_ready()
{
    static std::once_flag parsed;
    static const char *failure;
    std::call_once(parsed, [] { failure = parse_font(); });
    if (failure) {
        set_err("%s", failure);
        return 0;
    }
    s_font_ready = 1;
    return 1;
}

// ---------------------------------------------------------------------------
// Image files: loading, format choice and saving

int str_ends_with_nocase(const char *text, const char *suffix)
{
    const size_t n = std::strlen(text), m = std::strlen(suffix);
    if (n < m)
        return 0;
    // Setting bit 0x20 folds ASCII letters to lower case; it is a byte rule,
    // not a locale one.
    for (size_t i = 0; i < m; ++i)
        if ((text[n - m + i] | 0x20) != (suffix[i] | 0x20))
            return 0;
    return 1;
}

image_format format_from_path(const char *path, image_format fallback)
{
    if (!path)
        return fallback;
    if (str_ends_with_nocase(path, ".jpg") || str_ends_with_nocase(path, ".jpeg"))
        return IMAGE_FORMAT_JPEG;
    if (str_ends_with_nocase(path, ".png"))
        return IMAGE_FORMAT_PNG;
    if (str_ends_with_nocase(path, ".bmp"))
        return IMAGE_FORMAT_BMP;
    return fallback;
}

// Only JPEG, PNG and BMP are told by their bytes; every other file is named
// by its path, and the answer only picks the fallback output format.
image_format detect_format(const uint8_t *b, size_t n, const char *path)
{
    const image_format by_name = format_from_path(path, IMAGE_FORMAT_PNG);
    if (n < 2)
        return by_name;
    if (b[0] == 0xFF)
        return b[1] == 0xD8 ? IMAGE_FORMAT_JPEG : by_name;
    if (n >= 8 && b[0] == 0x89)
        return b[1] == 'P' && b[2] == 'N' && b[3] == 'G' ? IMAGE_FORMAT_PNG : by_name;
    if (b[0] == 'B' && b[1] == 'M')
        return IMAGE_FORMAT_BMP;
    return by_name;
}

// Reads the whole file. The decoder takes the length as an int, so files of
// 2 GiB or more are refused before they are read.
int read_file(const char *path, c_ptr<uint8_t> *data, size_t *size)
{
    file_ptr f(std::fopen(path, "rb"));
    struct stat st;
    if (!f || fstat(fileno(f.get()), &st) != 0 || S_ISDIR(st.st_mode) ||
        std::fseek(f.get(), 0, SEEK_END) != 0) {
        set_err("cannot read file: %s", path);
        return 0;
    }
    const long end = std::ftell(f.get());
    if (end <= 0) {
        set_err("cannot read file: %s", path);
        return 0;
    }
    if (end >= max_canvas_bytes) {
        set_err("cannot read file: %s (2 GiB or larger)", path);
        return 0;
    }
    std::rewind(f.get());
    c_ptr<uint8_t> buf(static_cast<uint8_t *>(std::malloc(static_cast<size_t>(end))));
    if (!buf || std::fread(buf.get(), 1, static_cast<size_t>(end), f.get()) != static_cast<size_t>(end)) {
        set_err("cannot read file: %s", path);
        return 0;
    }
    *data = std::move(buf);
    *size = static_cast<size_t>(end);
    return 1;
}

// The decoder copies bytes of the file into some of its reasons (an unknown
// chunk's type): all but printable ASCII are shown as \xNN, so that a file
// cannot put control sequences into the caller's logs.
const char *escape_reason(const char *reason, char (&out)[4 * 64])
{
    size_t n = 0;
    for (const char *p = reason; *p && n + 5 < sizeof out; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c < 0x7F)
            out[n++] = static_cast<char>(c);
        else
            n += static_cast<size_t>(std::snprintf(out + n, sizeof out - n, "\\x%02x", c));
    }
    out[n] = '\0';
    return out;
}

int decode_image(const char *path, const uint8_t *data, size_t size, rgba_image *out)
{
    if (const char *why = decode_refusal(data, size)) {
        set_err("cannot decode image %s (%s)", path, why);
        return 0;
    }
    int w = 0, h = 0, channels = 0;
    c_ptr<uint8_t> pixels;
    if (is_pnm16(data, size)) {
        pixels.reset(decode_pnm16(data, size, &w, &h));
        if (!pixels) {
            set_err("cannot decode image %s (outofmem)", path);
            return 0;
        }
    } else {
        // Held until the reason is copied out.
        static std::mutex shared_reason;
        std::unique_lock<std::mutex> turn(shared_reason, std::defer_lock);
        if (decode_writes_shared_reason(data, size))
            turn.lock();
        pixels.reset(stbi_load_from_memory(data, static_cast<int>(size), &w, &h, &channels, 4));
        if (!pixels) {
            const char *why = stbi_failure_reason();
            char escaped[4 * 64];
            set_err("cannot decode image %s (%s)", path, why && *why ? escape_reason(why, escaped) : "unknown error");
            return 0;
        }
    }
    if (w <= 0 || h <= 0) {
        set_err("cannot decode image %s (empty image)", path);
        return 0;
    }
    out->width = w;
    out->height = h;
    out->pixels = std::move(pixels);
    return 1;
}

// What the file says about itself, for the image functions (the file
// operations pass null and never look).
int read_file_metadata(const uint8_t *data, size_t size, image_metadata *meta)
{
    if (meta && !read_metadata(data, size, meta)) {
        set_err("out of memory reading the image's metadata");
        return 0;
    }
    return 1;
}

int load_image(const char *path, rgba_image *out, image_format *format, image_metadata *meta = nullptr)
{
    c_ptr<uint8_t> data;
    size_t size = 0;
    if (!read_file(path, &data, &size))
        return 0;
    rgba_image img;
    if (!decode_image(path, data.get(), size, &img) || !read_file_metadata(data.get(), size, meta))
        return 0;
    *format = detect_format(data.get(), size, path);
    *out = std::move(img);
    clear_err();
    return 1;
}

// As load_image, for a file's bytes held by the caller, with the same limit.
int load_image_memory(const uint8_t *data, size_t size, rgba_image *out, image_format *format, image_metadata *meta)
{
    const char *const name = "from memory";
    if (size == 0) {
        set_err("cannot decode image %s (no data)", name);
        return 0;
    }
    if (size >= static_cast<uint64_t>(max_canvas_bytes)) {
        set_err("cannot decode image %s (2 GiB or larger)", name);
        return 0;
    }
    rgba_image img;
    if (!decode_image(name, data, size, &img) || !read_file_metadata(data, size, meta))
        return 0;
    *format = detect_format(data, size, nullptr);
    *out = std::move(img);
    return 1;
}

// The writers hand the encoded bytes to a callback, the JPEG writer one byte
// at a time. A sink gathers them, into blocks for a file or into one growing
// block of memory, and remembers the first failure (a full disk, no memory),
// which the writers themselves would not notice.
struct byte_sink {
    int fd = -1; // -1: the bytes stay in `data`
    c_ptr<uint8_t> data;
    size_t used = 0;
    size_t capacity = 0;
    bool failed = false;
    int error = 0; // errno of a failed write
};

constexpr size_t sink_block = 64 * 1024;

bool grow_sink(byte_sink *sink, size_t needed)
{
    size_t capacity = std::max(sink->capacity, sink_block);
    while (capacity < needed) {
        if (capacity > SIZE_MAX / 2)
            return false;
        capacity *= 2;
    }
    auto *grown = static_cast<uint8_t *>(std::realloc(sink->data.get(), capacity));
    if (!grown)
        return false;
    static_cast<void>(sink->data.release());
    sink->data.reset(grown);
    sink->capacity = capacity;
    return true;
}

void write_all(byte_sink *sink, const void *bytes, size_t n)
{
    const auto *p = static_cast<const uint8_t *>(bytes);
    while (n > 0 && !sink->failed) {
        const ssize_t done = write(sink->fd, p, n);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            sink->failed = true;
            sink->error = done < 0 ? errno : ENOSPC;
            return;
        }
        p += done;
        n -= static_cast<size_t>(done);
    }
}

void flush_sink(byte_sink *sink)
{
    write_all(sink, sink->data.get(), sink->used);
    sink->used = 0;
}

void put_bytes(byte_sink *sink, const void *bytes, size_t n)
{
    if (sink->failed)
        return;
    if (sink->fd >= 0) {
        if (n > sink->capacity - sink->used)
            flush_sink(sink);
        if (n >= sink->capacity) {
            write_all(sink, bytes, n);
            return;
        }
    } else if (n > sink->capacity - sink->used && !grow_sink(sink, sink->used + n)) {
        sink->failed = true;
        return;
    }
    std::memcpy(sink->data.get() + sink->used, bytes, n);
    sink->used += n;
}

void write_to_sink(void *context, void *data, int size)
{
    put_bytes(static_cast<byte_sink *>(context), data, static_cast<size_t>(size));
}

void put_to_sink(void *context, const void *data, size_t size) { put_bytes(static_cast<byte_sink *>(context), data, size); }

// Hands a whole encoded file to the sink; an empty memory sink takes the
// block itself rather than a copy.
void put_block(byte_sink *sink, c_ptr<uint8_t> block, size_t size)
{
    if (sink->fd < 0 && !sink->data) {
        sink->data = std::move(block);
        sink->used = sink->capacity = size;
        return;
    }
    put_bytes(sink, block.get(), size);
}

// A canvas to encode, in a format, with the metadata segments or chunks to
// put in (null for none): the writers' very bytes with those inserted where
// the format keeps them, after the JPEG's JFIF header or the PNG's IHDR.
struct encoding {
    int32_t width;
    int32_t height;
    const uint8_t *pixels;
    image_format format;
    const owned_bytes *metadata = nullptr;
    encode_settings settings = {};
};

constexpr size_t jpeg_metadata_at = 20; // SOI and the 16-byte APP0
constexpr size_t png_metadata_at = 33;  // the signature and IHDR

// Passes the writer's bytes on, inserting a block once `at` bytes have gone.
struct splicing_sink {
    byte_sink *sink;
    const owned_bytes *insert;
    size_t at;
    size_t seen = 0;
};

void put_spliced(void *context, const void *data, size_t size)
{
    auto *s = static_cast<splicing_sink *>(context);
    const auto *bytes = static_cast<const uint8_t *>(data);
    if (s->insert && s->seen + size >= s->at) {
        const size_t before = s->at - s->seen;
        put_bytes(s->sink, bytes, before);
        put_bytes(s->sink, s->insert->data, s->insert->size);
        s->insert = nullptr;
        bytes += before, size -= before, s->seen += before;
    }
    put_bytes(s->sink, bytes, size);
    s->seen += size;
}

// Encodes the canvas into the sink; answers whether every byte got there.
bool encode_image(byte_sink *sink, const encoding &e)
{
    const owned_bytes *insert = e.metadata && e.metadata->size > 0 ? e.metadata : nullptr;
    int written;
    switch (e.format) {
    case IMAGE_FORMAT_JPEG: {
        splicing_sink spliced{sink, insert, jpeg_metadata_at};
        written = insert ? jpeg_encode(e.width, e.height, e.pixels, e.settings, put_spliced, &spliced)
                         : jpeg_encode(e.width, e.height, e.pixels, e.settings, put_to_sink, sink);
        break;
    }
    case IMAGE_FORMAT_BMP:
        written = stbi_write_bmp_to_func(write_to_sink, sink, e.width, e.height, 4, e.pixels);
        break;
    default: {
        size_t size = 0;
        c_ptr<uint8_t> png(e.settings.compact ? png_encode_compact(e.width, e.height, e.pixels, &size)
                                              : png_encode(e.width, e.height, e.pixels, &size));
        written = png != nullptr;
        if (png && insert) {
            splicing_sink spliced{sink, insert, png_metadata_at};
            put_spliced(&spliced, png.get(), size);
        } else if (png) {
            put_block(sink, std::move(png), size);
        }
        break;
    }
    }
    if (sink->fd >= 0)
        flush_sink(sink);
    return written && !sink->failed;
}

// A file descriptor closed when its holder goes.
struct fd_holder {
    int fd = -1;
    fd_holder() = default;
    explicit fd_holder(int f) : fd(f) {}
    fd_holder(fd_holder &&other) noexcept : fd(std::exchange(other.fd, -1)) {}
    fd_holder &operator=(fd_holder &&other) noexcept
    {
        if (this != &other) {
            if (fd >= 0)
                close(fd);
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    ~fd_holder()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Encodes the canvas into fd; answers whether every byte got there.
bool encode_to_fd(int fd, const encoding &e)
{
    byte_sink sink;
    sink.fd = fd;
    return grow_sink(&sink, sink_block) && encode_image(&sink, e);
}

// Where a path leads once every symbolic link on its last component has been
// followed: a directory and a name in it. Everything after works relative to
// that directory, so a path that a plain create accepts is never too long.
struct output_place {
    fd_holder dir;
    c_ptr<char> name;
};

bool split_path(int at, const char *path, output_place *out)
{
    const char *slash = std::strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    if (*name == '\0')
        return false; // a directory, which a plain create refuses too
    c_ptr<char> dir(static_cast<char *>(std::malloc(slash ? static_cast<size_t>(slash - path) + 2 : 2)));
    c_ptr<char> base(strdup(name));
    if (!dir || !base)
        return false;
    if (!slash)
        std::strcpy(dir.get(), ".");
    else if (slash == path)
        std::strcpy(dir.get(), "/");
    else
        std::snprintf(dir.get(), static_cast<size_t>(slash - path) + 1, "%s", path);
    const int fd = openat(at, dir.get(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    output_place place;
    place.dir.fd = fd;
    place.name = std::move(base);
    *out = std::move(place);
    return true;
}

// Whether the kernel's fs.protected_symlinks is on; unknown counts as on.
bool symlinks_protected()
{
    char value = '1';
    fd_holder f(open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC));
    if (f.fd >= 0 && read(f.fd, &value, 1) != 1)
        value = '1';
    return value != '0';
}

// The kernel's rule for following a link: in a sticky, world-writable
// directory (as the system's temporary folder is) only links that the caller
// or the directory's owner owns are followed, so a link planted there by
// another user leads nowhere.
bool may_follow_link(int dir, const struct stat &link)
{
    struct stat d;
    if (fstat(dir, &d) != 0)
        return false;
    if (link.st_uid == geteuid() || (d.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH) || link.st_uid == d.st_uid)
        return true;
    return !symlinks_protected();
}

bool resolve_output(const char *path, output_place *out)
{
    if (!split_path(AT_FDCWD, path, out))
        return false;
    for (int hops = 0; hops < 40; ++hops) { // the kernel's own limit on links followed
        struct stat st;
        if (fstatat(out->dir.fd, out->name.get(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
            return true;
        if (!may_follow_link(out->dir.fd, st)) {
            errno = EACCES;
            return false;
        }
        char target[PATH_MAX];
        const ssize_t n = readlinkat(out->dir.fd, out->name.get(), target, sizeof target - 1);
        if (n <= 0)
            return false;
        target[n] = '\0';
        output_place next;
        if (!split_path(target[0] == '/' ? AT_FDCWD : out->dir.fd, target, &next))
            return false;
        *out = std::move(next);
    }
    errno = ELOOP;
    return false;
}

// Gives an unnamed file (O_TMPFILE) a name in the directory.
bool link_unnamed(int fd, const output_place &place, const char *name)
{
    if (linkat(fd, "", place.dir.fd, name, AT_EMPTY_PATH) == 0)
        return true;
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, proc, place.dir.fd, name, AT_SYMLINK_FOLLOW) == 0;
}

// A fresh name beside the target, for moving a complete file over it.
void temp_name(char (&name)[40])
{
    static std::atomic<unsigned> counter;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const unsigned long tag = static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(getpid()) << 20) ^ ++counter;
    std::snprintf(name, sizeof name, ".vantle-%08lx.tmp", tag & 0xffffffffUL);
}

// Makes the new file's owner, group and mode those of the file it replaces:
// the owner only where the caller may set it, and before the mode, since a
// change of owner clears set-user-ID bits.
bool take_over_attributes(int fd, const struct stat *old)
{
    if (!old)
        return true;
    const bool owner_kept = fchown(fd, old->st_uid, old->st_gid) == 0 || fchown(fd, static_cast<uid_t>(-1), old->st_gid) == 0;
    static_cast<void>(owner_kept); // else they stay the caller's, silently
    return fchmod(fd, old->st_mode & 07777) == 0;
}

// Writes a complete new file and only then gives it the target's name, so a
// failure or a crash at any point leaves what was there untouched and no
// file behind. The new file is created unnamed where the file system allows
// it, else under a temporary name beside the target.
bool write_replacing(const output_place &place, const struct stat *old, const encoding &e)
{
    fd_holder unnamed(openat(place.dir.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (unnamed.fd >= 0) {
        if (!take_over_attributes(unnamed.fd, old) || !encode_to_fd(unnamed.fd, e))
            return false;
        if (!old && link_unnamed(unnamed.fd, place, place.name.get()))
            return true;
        char temp[40];
        temp_name(temp);
        if (link_unnamed(unnamed.fd, place, temp)) {
            if (renameat(place.dir.fd, temp, place.dir.fd, place.name.get()) == 0)
                return true;
            unlinkat(place.dir.fd, temp, 0);
            return false;
        }
        // Naming it failed (no /proc, say): write it again under a name.
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        char temp[40];
        temp_name(temp);
        fd_holder named(openat(place.dir.fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (named.fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        if (take_over_attributes(named.fd, old) && encode_to_fd(named.fd, e) &&
            close(std::exchange(named.fd, -1)) == 0 && renameat(place.dir.fd, temp, place.dir.fd, place.name.get()) == 0)
            return true;
        unlinkat(place.dir.fd, temp, 0);
        return false;
    }
    return false;
}

bool is_stream(mode_t mode) { return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISSOCK(mode); }

// Pipes, character devices and sockets are written through in place, into
// the very file that fd opened; nothing else ever is. A reader that has gone
// makes the write fail with EPIPE; the SIGPIPE that comes with it would end
// the host program, so it is blocked meanwhile and, if the write raised it,
// taken from the pending set before the caller's mask comes back.
bool write_through(int fd, const encoding &e)
{
    sigset_t pipe_only, saved, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &saved);
    sigpending(&pending);
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;

    byte_sink sink;
    sink.fd = fd;
    const bool ok = grow_sink(&sink, sink_block) && encode_image(&sink, e);

    if (sink.error == EPIPE && !already_pending) {
        const struct timespec no_wait = {0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return ok;
}

// What an open for writing found where a name led.
enum opened_kind { OPENED_FAILED, OPENED_STREAM, OPENED_REGULAR };

// Opens an existing name for writing the way a plain open(O_WRONLY|O_CREAT)
// would, so the kernel applies every rule it has (permissions, read-only file
// systems, files being run, its protections of files in sticky folders), but
// truncating nothing; *st is what was really opened.
opened_kind open_existing(int dir, const char *name, int follow, fd_holder *f, struct stat *st)
{
    const int flags = O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC | follow;
    // Without a reader a pipe refuses a non-blocking open; then it is waited
    // for, as a plain open waits.
    f->fd = openat(dir, name, flags | O_NONBLOCK, 0666);
    if (f->fd < 0 && errno == ENXIO)
        f->fd = openat(dir, name, flags, 0666);
    if (f->fd < 0 || fstat(f->fd, st) != 0)
        return OPENED_FAILED;
    if (S_ISREG(st->st_mode))
        return OPENED_REGULAR;
    if (!is_stream(st->st_mode) || fcntl(f->fd, F_SETFL, fcntl(f->fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        errno = EINVAL; // a block device, say: neither replaced nor written into
        return OPENED_FAILED;
    }
    return OPENED_STREAM;
}

// Whether the encoder for `format` can take the canvas: the formats' own
// limits, checked before anything is written.
int check_writable(int32_t width, int32_t height, image_format format)
{
    if (canvas_too_large(width, height)) {
        set_err("image too large to write: %dx%d pixels need 2 GiB or more", width, height);
        return 0;
    }
    if (format == IMAGE_FORMAT_PNG && !png_fits(width, height)) {
        set_err("image too large to write as PNG: %dx%d pixels could need an image data chunk of 2 GiB or more", width,
                height);
        return 0;
    }
    // A JPEG frame holds each side in 16 bits.
    if (format == IMAGE_FORMAT_JPEG && (width > 65535 || height > 65535)) {
        set_err("image too large to write as JPEG: %dx%d pixels (at most 65535 a side)", width, height);
        return 0;
    }
    return 1;
}


// Writes the canvas to path. What the path leads to decides how: pipes and
// character devices, also behind links the kernel alone can follow
// (/dev/stdout), are written through; a regular file is replaced whole at the
// place its links lead to, and a missing one created there. The decision is
// taken on the file actually opened, so a name swapped meanwhile never turns
// a replacement into a write in place.
bool write_image_file(const char *path, const encoding &e)
{
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        fd_holder f;
        const opened_kind kind = open_existing(AT_FDCWD, path, 0, &f, &st);
        if (kind != OPENED_REGULAR)
            return kind == OPENED_STREAM && write_through(f.fd, e);
        // A regular file by now: replaced below, as any other.
    }
    output_place place;
    if (!resolve_output(path, &place))
        return false;
    if (fstatat(place.dir.fd, place.name.get(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT && write_replacing(place, nullptr, e);
    fd_holder f;
    const opened_kind kind = open_existing(place.dir.fd, place.name.get(), O_NOFOLLOW, &f, &st);
    if (kind == OPENED_STREAM)
        return write_through(f.fd, e);
    return kind == OPENED_REGULAR && write_replacing(place, &st, e);
}

int save_image(const char *path, int32_t width, int32_t height, const uint8_t *pixels, image_format format,
               const owned_bytes *metadata = nullptr, const encode_settings &settings = {})
{
    if (!check_writable(width, height, format))
        return 0;
    if (!write_image_file(path, {width, height, pixels, format, metadata, settings})) {
        const int why = errno; // the system's reason, for the caller to name
        set_err("failed to write image to %s", path);
        errno = why;
        return 0;
    }
    return 1;
}

// The bytes save_image would write, in one block of memory for the caller.
int encode_image_memory(int32_t width, int32_t height, const uint8_t *pixels, image_format format, void **data,
                        size_t *size, const owned_bytes *metadata = nullptr, const encode_settings &settings = {})
{
    if (!check_writable(width, height, format))
        return 0;
    byte_sink sink;
    if (!encode_image(&sink, {width, height, pixels, format, metadata, settings})) {
        set_err("failed to encode image (out of memory)");
        return 0;
    }
    *data = sink.data.release();
    *size = sink.used;
    return 1;
}

// ---------------------------------------------------------------------------
// Text layout
//
// A text is decoded once into characters with their font metrics, then laid
// out at a pixel height: broken into lines at line feeds (and at spaces, to
// keep within a width, when asked), each line's width measured exactly as
// drawing steps the pen. Fitting lays it out at the sizes a search picks.

int32_t effective_pixel_height(int32_t pixel_height) { return pixel_height > 0 ? pixel_height : 24; }

float scale_for(int32_t pixel_height)
{
    return stbtt_ScaleForPixelHeight(&s_font, static_cast<float>(effective_pixel_height(pixel_height)));
}

// Bytes are code points as signed chars: 0x80..0xFF become -128..-1, which the
// font does not map, so they draw as glyph 0.
int codepoint(char byte) { return static_cast<signed char>(byte); }

// The byte offset of the first sequence that is not well-formed UTF-8
// (overlong forms, surrogates, code points above U+10FFFF, truncation), or
// SIZE_MAX when there is none.
size_t invalid_utf8_offset(const char *text)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; s[i] != 0;) {
        const unsigned c = s[i];
        size_t n;
        unsigned lo = 0x80, hi = 0xBF; // the range of the second byte
        if (c < 0x80)
            n = 0;
        else if (c >= 0xC2 && c <= 0xDF)
            n = 1;
        else if (c >= 0xE0 && c <= 0xEF)
            n = 2, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        else if (c >= 0xF0 && c <= 0xF4)
            n = 3, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        else
            return i;
        for (size_t k = 1; k <= n; ++k) {
            const unsigned b = s[i + k]; // the terminator ends a truncated sequence here
            if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF))
                return i;
        }
        i += n + 1;
    }
    return SIZE_MAX;
}

// The code point at *text in the text's encoding, moving past it; UTF-8 has
// been checked.
int next_codepoint(const char **text, text_encoding encoding)
{
    const auto c = static_cast<unsigned char>(*(*text)++);
    if (encoding == TEXT_BYTES)
        return codepoint(static_cast<char>(c));
    if (c < 0x80)
        return c;
    const int continuation = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    int cp = c & (0x3F >> continuation);
    for (int k = 0; k < continuation; ++k)
        cp = cp << 6 | (static_cast<unsigned char>(*(*text)++) & 0x3F);
    return cp;
}

int refuse_too_large(int32_t pixel_height)
{
    set_err("text too large to lay out at pixel height %d", pixel_height);
    return 0;
}

int out_of_layout_memory()
{
    set_err("out of memory allocating line layout");
    return 0;
}

// Decodes the text into its characters and the distinct glyphs they use.
int decode_text(const char *text, text_encoding encoding, int32_t pixel_height, vantle_text *out)
{
    if (!s_font_ready && !ensure_font_ready())
        return 0;
    if (encoding == TEXT_UTF8) {
        const size_t bad = invalid_utf8_offset(text);
        if (bad != SIZE_MAX) {
            set_err("invalid UTF-8 in text at byte %zu", bad);
            return 0;
        }
    }
    size_t count = 0;
    for (const char *p = text; *p; ++p)
        count += encoding == TEXT_BYTES || (static_cast<unsigned char>(*p) & 0xC0) != 0x80;
    if (count >= INT32_MAX)
        return refuse_too_large(pixel_height);
    c_ptr<text_char> chars(static_cast<text_char *>(std::calloc(count ? count : 1, sizeof(text_char))));
    c_ptr<int32_t> slot_of(static_cast<int32_t *>(std::calloc(static_cast<size_t>(s_font.numGlyphs) + 1, sizeof(int32_t))));
    if (!chars || !slot_of)
        return out_of_layout_memory();
    int32_t slots = 0;
    int32_t previous_glyph = -1;
    for (size_t i = 0; i < count; ++i) {
        text_char &c = chars.get()[i];
        c.cp = next_codepoint(&text, encoding);
        c.glyph = -1;
        if (c.cp == '\n') {
            previous_glyph = -1;
            continue;
        }
        const int g = stbtt_FindGlyphIndex(&s_font, c.cp);
        int bearing = 0;
        stbtt_GetGlyphHMetrics(&s_font, g, &c.advance, &bearing);
        const auto at = static_cast<size_t>(g); // 0 (the blank glyph) for a character the font lacks
        if (!slot_of.get()[at])
            slot_of.get()[at] = ++slots;
        c.glyph = slot_of.get()[at] - 1;
        if (previous_glyph >= 0)
            chars.get()[i - 1].kern = stbtt_GetGlyphKernAdvance(&s_font, previous_glyph, g);
        previous_glyph = g;
    }
    std::unique_ptr<glyph_bitmap[]> glyphs(new (std::nothrow) glyph_bitmap[slots ? slots : 1]);
    if (!glyphs)
        return out_of_layout_memory();
    for (size_t at = 0; at < static_cast<size_t>(s_font.numGlyphs); ++at)
        if (slot_of.get()[at])
            glyphs[slot_of.get()[at] - 1].font_glyph = static_cast<int>(at);
    out->chars = std::move(chars);
    out->char_count = static_cast<int32_t>(count);
    out->glyphs = std::move(glyphs);
    out->glyph_count = slots;
    return 1;
}

// The pen along a run of characters of one line: after each character's
// advance, then (when another follows on the line) its kerning with that one
// and the letter spacing. Layout and drawing step it alike.
struct pen_walk {
    const text_char *chars;
    float scale;
    float letter_spacing;
    float pen = 0.0f;
    int32_t last = -1; // the run's last character, -1 while it is empty

    // To where character i starts.
    void reach()
    {
        if (last < 0)
            return;
        pen = static_cast<float>(chars[last].kern) * scale + pen;
        if (letter_spacing != 0.0f)
            pen = pen + letter_spacing;
    }
    // Past character i.
    void pass(int32_t i)
    {
        pen = static_cast<float>(chars[i].advance) * scale + pen;
        last = i;
    }
    void step(int32_t i) { reach(), pass(i); }
};

// Rounds up; answers false when the result does not fit an int32_t.
bool ceil_to_int32(float value, int32_t *out)
{
    const float up = std::ceil(value);
    if (!(up >= -2147483648.0f && up < 2147483648.0f))
        return false;
    *out = static_cast<int32_t>(up);
    return true;
}

// Appends a line [begin, end) whose pen ended at `pen`.
int add_line(text_layout *layout, int32_t *room, int32_t begin, int32_t end, float pen, int32_t pixel_height)
{
    if (layout->line_count == *room) {
        const int32_t more = *room == 0 ? 4 : *room < INT32_MAX / 2 ? *room * 2 : INT32_MAX;
        if (more == *room)
            return refuse_too_large(pixel_height);
        auto *grown = static_cast<laid_line *>(std::realloc(layout->lines.get(), static_cast<size_t>(more) * sizeof(laid_line)));
        if (!grown)
            return out_of_layout_memory();
        (void)layout->lines.release();
        layout->lines.reset(grown);
        *room = more;
    }
    laid_line &line = layout->lines.get()[layout->line_count++];
    line.begin = begin;
    line.end = end;
    if (!ceil_to_int32(pen, &line.width))
        return refuse_too_large(pixel_height);
    return 1;
}

// Breaks the paragraph [begin, end) (no line feed in it) into lines no wider
// than `width`, greedily: at the spaces between words (which are then not
// drawn), and between the characters of a word wider than the width alone.
int wrap_paragraph(const vantle_text &t, int32_t begin, int32_t end, int32_t width, const pen_walk &fresh,
                   text_layout *layout, int32_t *room, int32_t pixel_height)
{
    const text_char *chars = t.chars.get();
    const int32_t lines_before = layout->line_count;
    int32_t line_begin = begin, line_end = begin;
    pen_walk line = fresh;
    auto fits = [width](const pen_walk &w) { return std::ceil(w.pen) <= static_cast<float>(width); };
    for (int32_t i = begin; i < end;) {
        int32_t word = i;
        while (word < end && chars[word].cp == ' ')
            ++word;
        int32_t next = word;
        while (next < end && chars[next].cp != ' ')
            ++next;
        pen_walk trial = line;
        for (int32_t c = i; c < next; ++c)
            trial.step(c);
        if (fits(trial)) {
            line = trial, line_end = next, i = next;
            continue;
        }
        if (line_end > line_begin) {
            // Break before the spaces; the word is tried again on a line of its own.
            if (!add_line(layout, room, line_begin, line_end, line.pen, pixel_height))
                return 0;
            line = fresh, line_begin = line_end = i = word;
            continue;
        }
        // Nothing on the line and still too wide: break between characters.
        for (int32_t c = i; c < next; ++c) {
            trial = line;
            trial.step(c);
            if (line_end > line_begin && !fits(trial)) {
                if (!add_line(layout, room, line_begin, line_end, line.pen, pixel_height))
                    return 0;
                line = fresh, line_begin = c;
                line.step(c);
            } else {
                line = trial;
            }
            line_end = c + 1;
        }
        i = next;
    }
    // The last line, or the paragraph's one empty line; spaces that ended it
    // at a break leave nothing to add.
    if (line_end > line_begin || layout->line_count == lines_before)
        return add_line(layout, room, line_begin, line_end, line.pen, pixel_height);
    return 1;
}

// Lays the decoded text out at a pixel height with the text's wrap width and
// spacing.
int lay_out(const vantle_text &t, int32_t pixel_height, text_layout *out)
{
    const text_style &s = t.style;
    const float scale = scale_for(pixel_height);
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&s_font, &ascent, &descent, &gap);

    // The product is rounded to float before ceil, which makes some sizes
    // (7, 13, 14, 26..29, ...) one pixel taller than their pixel height.
    text_layout layout;
    if (!ceil_to_int32(static_cast<float>(ascent - descent + gap) * scale, &layout.line_height) ||
        !ceil_to_int32(static_cast<float>(ascent) * scale, &layout.ascent))
        return refuse_too_large(pixel_height);
    if (layout.line_height <= 0)
        layout.line_height = effective_pixel_height(pixel_height);
    layout.pitch = std::max(0, layout.line_height + s.line_spacing);
    layout.pixel_height = effective_pixel_height(pixel_height);
    layout.scale = scale;

    int32_t room = 0;
    const pen_walk fresh{t.chars.get(), scale, static_cast<float>(s.letter_spacing)};
    for (int32_t begin = 0;;) {
        int32_t end = begin;
        while (end < t.char_count && t.chars.get()[end].cp != '\n')
            ++end;
        if (s.wrap > 0) {
            if (!wrap_paragraph(t, begin, end, s.wrap, fresh, &layout, &room, pixel_height))
                return 0;
        } else {
            pen_walk line = fresh;
            for (int32_t c = begin; c < end; ++c)
                line.step(c);
            if (!add_line(&layout, &room, begin, end, line.pen, pixel_height))
                return 0;
        }
        if (end == t.char_count)
            break;
        begin = end + 1;
    }
    int32_t widest = 0;
    for (int32_t n = 0; n < layout.line_count; ++n)
        widest = std::max(widest, layout.lines.get()[n].width);
    const int64_t height = int64_t{layout.line_count} * layout.pitch;
    if (height > INT32_MAX || int64_t{layout.line_count} * layout.line_height > INT32_MAX)
        return refuse_too_large(pixel_height);
    layout.width = widest > 0 ? widest : 1;
    layout.height = height > 0 ? static_cast<int32_t>(height) : 1;
    *out = std::move(layout);
    return 1;
}

// The padding around the layout box: only a box has it.
int64_t padding_of(const text_style &s) { return s.box_opacity > 0.0f ? s.padding : 0; }

// Whether the text laid out at this height fits the fitting box.
int fits_at(const vantle_text &t, int32_t pixel_height, bool *fits)
{
    text_layout layout;
    if (!lay_out(t, pixel_height, &layout))
        return 0;
    const int64_t pad = 2 * int64_t{padding_of(t.style)};
    *fits = layout.width + pad <= t.style.fit_width && layout.height + pad <= t.style.fit_height;
    return 1;
}

// The largest pixel height from the minimum to the text's own whose layout
// fits the fitting box. The size of the box grows with the pixel height all
// but everywhere; a binary search finds where it stops fitting, then the few
// sizes above are tried too, as rounding can let one of them fit again.
int fitted_pixel_height(const vantle_text &t, int32_t *chosen, bool *fits)
{
    const int32_t lowest = t.style.min_pixel_height, highest = t.style.pixel_height;
    bool ok = false;
    if (!fits_at(t, highest, &ok))
        return 0;
    if (ok) {
        *chosen = highest, *fits = true;
        return 1;
    }
    if (!fits_at(t, lowest, &ok))
        return 0;
    if (!ok) {
        *chosen = lowest, *fits = false;
        return 1;
    }
    int32_t good = lowest, bad = highest; // good fits, bad does not
    for (;;) {
        while (bad - good > 1) {
            const int32_t mid = good + (bad - good) / 2;
            if (!fits_at(t, mid, &ok))
                return 0;
            (ok ? good : bad) = mid;
        }
        constexpr int32_t neighbours = 4;
        int32_t better = 0;
        for (int32_t h = bad + 1; h < highest && h <= bad + neighbours; ++h) {
            if (!fits_at(t, h, &ok))
                return 0;
            if (ok)
                better = h;
        }
        if (!better)
            break;
        good = better;
        bad = better + 1;
        if (bad >= highest)
            break;
        if (!fits_at(t, bad, &ok))
            return 0;
        if (ok) { // unlikely: keep searching upwards from here
            good = bad;
            bad = highest;
        }
    }
    *chosen = good, *fits = true;
    return 1;
}

// ---------------------------------------------------------------------------
// Drawing on the canvas

int clamp_component(int c) { return c < 0 ? 0 : c > 255 ? 255 : c; }

int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Paints an opaque rectangle, clipped to the canvas; nothing is blended.
void fill_rect(rgba_image *img, int64_t x, int64_t y, int64_t width, int64_t height, int red, int green, int blue)
{
    if (width <= 0 || height <= 0)
        return;
    const int64_t left = clamp64(x, 0, img->width), right = clamp64(x + width, 0, img->width);
    const int64_t top = clamp64(y, 0, img->height), bottom = clamp64(y + height, 0, img->height);
    const uint8_t colour[4] = {static_cast<uint8_t>(clamp_component(red)), static_cast<uint8_t>(clamp_component(green)),
                               static_cast<uint8_t>(clamp_component(blue)), 255};
    for (int64_t row = top; row < bottom; ++row) {
        uint8_t *p = img->pixels.get() + (row * img->width + left) * 4;
        for (int64_t col = left; col < right; ++col, p += 4)
            std::memcpy(p, colour, 4);
    }
}

// Truncates towards zero and clamps to a byte.
uint8_t to_byte(float v)
{
    if (!(v > 0.0f))
        return 0;
    return static_cast<uint8_t>(v >= 255.0f ? 255.0f : v);
}

// Straight-alpha source-over of a colour at strength s (0..1].
void blend_colour(uint8_t *px, float s, float red, float green, float blue)
{
    const float R = px[0], G = px[1], B = px[2], d = static_cast<float>(px[3]) / 255.0f;
    const float k = 1.0f - s;
    const float o = d * k + s;
    if (!(o > 0.00001f))
        return;
    px[0] = to_byte((red * s + R * d * k) / o + 0.5f);
    px[1] = to_byte((green * s + G * d * k) / o + 0.5f);
    px[2] = to_byte((blue * s + B * d * k) / o + 0.5f);
    px[3] = to_byte(o * 255.0f + 0.5f);
}

// A colour as drawn: components clamped to bytes, opacity to 0..1.
struct paint {
    int red, green, blue;
    float opacity;
};

// The text colour at coverage v and the given opacity.
void blend_pixel(uint8_t *px, uint8_t v, float opacity, int red, int green, int blue)
{
    if (v == 0)
        return;
    const float s = (static_cast<float>(v) / 255.0f) * opacity;
    if (s <= 0.0f)
        return;
    blend_colour(px, s, static_cast<float>(red), static_cast<float>(green), static_cast<float>(blue));
}


// Blends n pixels at their coverages, as blend_pixel does one by one: four at
// a time the same single-precision operations round the same way. Full
// coverage at full opacity is the colour itself.
void blend_row(uint8_t *px, const uint8_t *coverage, int64_t n, const paint &p)
{
    int64_t i = 0;
#if defined(__SSE2__)
    // b / 255.0f for every byte, the very quotients the division gives.
    static const auto fraction = [] {
        std::array<float, 256> f{};
        for (int b = 0; b < 256; ++b)
            f[static_cast<size_t>(b)] = static_cast<float>(b) / 255.0f;
        return f;
    }();
    const __m128 colour[3] = {_mm_set1_ps(static_cast<float>(p.red)), _mm_set1_ps(static_cast<float>(p.green)),
                              _mm_set1_ps(static_cast<float>(p.blue))};
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), full = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
    const __m128 opacity = _mm_set1_ps(p.opacity), least = _mm_set1_ps(0.00001f);
    for (; i + 4 <= n; i += 4) {
        uint32_t cover;
        std::memcpy(&cover, coverage + i, 4);
        if (cover == 0)
            continue;
        uint8_t *q = px + i * 4;
        if (cover == 0xFFFFFFFFu && p.opacity >= 1.0f) {
            for (int k = 0; k < 4; ++k)
                q[k * 4] = static_cast<uint8_t>(p.red), q[k * 4 + 1] = static_cast<uint8_t>(p.green),
                q[k * 4 + 2] = static_cast<uint8_t>(p.blue), q[k * 4 + 3] = 255;
            continue;
        }
        const uint8_t *v = coverage + i;
        const __m128 s = _mm_mul_ps(_mm_setr_ps(fraction[v[0]], fraction[v[1]], fraction[v[2]], fraction[v[3]]), opacity);
        __m128i pixels;
        std::memcpy(&pixels, q, 16);
        auto channel = [&](int c) {
            return _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(pixels, 8 * c), _mm_set1_epi32(0xFF)));
        };
        const __m128 d = _mm_setr_ps(fraction[q[3]], fraction[q[7]], fraction[q[11]], fraction[q[15]]);
        const __m128 k = _mm_sub_ps(one, s);
        const __m128 o = _mm_add_ps(_mm_mul_ps(d, k), s);
        const __m128 keep = _mm_or_ps(_mm_cmple_ps(s, zero), _mm_cmpngt_ps(o, least)); // also where o is NaN
        auto to_bytes = [&](__m128 x) { return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(x, zero), full)); };
        __m128i out = _mm_slli_epi32(to_bytes(_mm_add_ps(_mm_mul_ps(o, full), half)), 24);
        for (int c = 0; c < 3; ++c) {
            const __m128 mixed = _mm_add_ps(_mm_mul_ps(colour[c], s), _mm_mul_ps(_mm_mul_ps(channel(c), d), k));
            out = _mm_or_si128(out, _mm_slli_epi32(to_bytes(_mm_add_ps(_mm_div_ps(mixed, o), half)), 8 * c));
        }
        const __m128i kept = _mm_castps_si128(keep);
        out = _mm_or_si128(_mm_and_si128(kept, pixels), _mm_andnot_si128(kept, out));
        std::memcpy(q, &out, 16);
    }
#endif
    for (; i < n; ++i)
        blend_pixel(px + i * 4, coverage[i], p.opacity, p.red, p.green, p.blue);
}

paint paint_of(const rgb &c, float opacity)
{
    return {clamp_component(c.red), clamp_component(c.green), clamp_component(c.blue),
            opacity < 0.0f ? 0.0f : opacity > 1.0f ? 1.0f : opacity};
}

// Blends a rectangle of one colour, clipped to the canvas.
void blend_rect(rgba_image *img, const rect64 &r, const paint &p)
{
    if (p.opacity >= 1.0f) {
        fill_rect(img, r.left, r.top, r.right - r.left, r.bottom - r.top, p.red, p.green, p.blue);
        return;
    }
    const int64_t left = clamp64(r.left, 0, img->width), right = clamp64(r.right, 0, img->width);
    for (int64_t row = clamp64(r.top, 0, img->height); row < clamp64(r.bottom, 0, img->height); ++row)
        for (int64_t col = left; col < right; ++col)
            blend_pixel(img->pixels.get() + (row * img->width + col) * 4, 255, p.opacity, p.red, p.green, p.blue);
}

// The glyph boxes at the layout's scale. A glyph stays undrawable when it
// has no outline, when stb could not convert its scaled box to int, and when
// the rasteriser, which sizes its scanlines and indexes the bitmap with int,
// could not make it.
void measure_glyphs(const vantle_text &t)
{
    const float scale = t.layout.scale;
    for (int32_t i = 0; i < t.glyph_count; ++i) {
        glyph_bitmap &g = t.glyphs[i];
        g.pixels.reset();
        g.drawable = false;
        int bx0 = 0, by0 = 0, bx1 = 0, by1 = 0;
        if (!stbtt_GetGlyphBox(&s_font, g.font_glyph, &bx0, &by0, &bx1, &by1))
            continue;
        bool fits_int = true;
        for (const int c : {bx0, by0, bx1, by1})
            fits_int = fits_int && std::fabs(static_cast<float>(c) * scale) < 2147483520.0f;
        if (!fits_int)
            continue;
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        stbtt_GetGlyphBitmapBox(&s_font, g.font_glyph, scale, scale, &x0, &y0, &x1, &y1);
        const int64_t gw = int64_t{x1} - x0, gh = int64_t{y1} - y0;
        if (gw <= 0 || gh <= 0 || gw > INT32_MAX / 2 || gw * gh > INT32_MAX)
            continue;
        g.x0 = x0, g.y0 = y0, g.width = static_cast<int32_t>(gw), g.height = static_cast<int32_t>(gh);
        g.drawable = true;
    }
}

// Rasterises a glyph whole (so that it has the same pixels wherever it
// lands; the cost grows with its area: a glyph of some 40,000 pixels needs a
// bitmap of over a gigabyte) and finds the box of its covered pixels.
int rasterise_glyph(glyph_bitmap &g, float scale)
{
    if (g.pixels || !g.drawable)
        return 1;
    c_ptr<uint8_t> bitmap(static_cast<uint8_t *>(std::calloc(static_cast<size_t>(g.width) * g.height, 1)));
    stbtt_allocation_failed = 0;
    if (bitmap)
        stbtt_MakeGlyphBitmap(&s_font, bitmap.get(), g.width, g.height, g.width, scale, scale, g.font_glyph);
    if (!bitmap || stbtt_allocation_failed) {
        set_err("failed to allocate glyph bitmap (%dx%d)", g.width, g.height);
        return 0;
    }
    g.ink = {INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN};
    for (int32_t r = 0; r < g.height; ++r)
        for (int32_t c = 0; c < g.width; ++c)
            if (bitmap.get()[static_cast<size_t>(r) * g.width + c])
                g.ink = {std::min<int64_t>(g.ink.left, c), std::min<int64_t>(g.ink.top, r),
                         std::max<int64_t>(g.ink.right, c + 1), std::max<int64_t>(g.ink.bottom, r + 1)};
    g.pixels = std::move(bitmap);
    return 1;
}

int rasterise_all_glyphs(const vantle_text &t)
{
    for (int32_t i = 0; i < t.glyph_count; ++i)
        if (!rasterise_glyph(t.glyphs[i], t.layout.scale))
            return 0;
    return 1;
}

// Calls visit(glyph, left, top) for every drawable glyph of the laid-out
// lines with the layout box's top-left corner at (x, y): left and top are
// the glyph bitmap's corner. Each line is aligned in the box (0 left, 1
// centred, 2 right); glyphs land on whole pixels, the pen's fraction kept
// from glyph to glyph.
template <class Visit> void for_each_glyph(const vantle_text &t, int64_t x, int64_t y, int align, Visit &&visit)
{
    const text_layout &l = t.layout;
    int64_t baseline = y + l.ascent;
    for (int32_t n = 0; n < l.line_count; ++n, baseline += l.pitch) {
        const laid_line &line = l.lines.get()[n];
        pen_walk walk{t.chars.get(), l.scale, static_cast<float>(t.style.letter_spacing)};
        walk.pen = static_cast<float>(x);
        if (align != 0 && line.width < l.width)
            walk.pen += static_cast<float>(l.width - line.width) * (align == 1 ? 0.5f : 1.0f);
        for (int32_t i = line.begin; i < line.end; ++i) {
            walk.reach();
            const int32_t glyph = t.chars.get()[i].glyph;
            glyph_bitmap &g = t.glyphs[glyph];
            if (g.drawable)
                visit(g, static_cast<double>(std::floor(walk.pen)) + g.x0, baseline + g.y0);
            walk.pass(i);
        }
    }
}

// Whether a glyph with its corner at (left, top) reaches into a canvas.
bool glyph_reaches(const glyph_bitmap &g, double left, int64_t top, int32_t width, int32_t height)
{
    return !(left >= width || left + g.width <= 0 || top >= height || top + g.height <= 0);
}

// Rasterises the glyphs that reach into a width x height canvas with the
// layout box at (x, y).
int rasterise_reaching(const vantle_text &t, int64_t x, int64_t y, int align, int32_t width, int32_t height)
{
    int ok = 1;
    for_each_glyph(t, x, y, align, [&](glyph_bitmap &g, double left, int64_t top) {
        if (ok && glyph_reaches(g, left, top, width, height))
            ok = rasterise_glyph(g, t.layout.scale);
    });
    return ok;
}

// Blends each glyph in turn (so overlapping glyphs blend over each other),
// clipped to the canvas; those reaching it are rasterised.
void draw_glyphs(rgba_image *img, const vantle_text &t, int64_t x, int64_t y, int align, const paint &p)
{
    for_each_glyph(t, x, y, align, [&](const glyph_bitmap &g, double left, int64_t top) {
        if (!glyph_reaches(g, left, top, img->width, img->height))
            return;
        const int64_t col0 = static_cast<int64_t>(left), gw = g.width, gh = g.height;
        const int64_t first_row = clamp64(-top, 0, gh), last_row = clamp64(img->height - top, 0, gh);
        const int64_t first_col = clamp64(-col0, 0, gw), last_col = clamp64(img->width - col0, 0, gw);
        for (int64_t r = first_row; r < last_row; ++r)
            blend_row(img->pixels.get() + ((top + r) * img->width + col0 + first_col) * 4,
                      g.pixels.get() + r * gw + first_col, last_col - first_col, p);
    });
}

// Centres a box of `inner` pixels in `outer`, truncating towards zero.
int64_t centred_start(int32_t outer, int64_t inner) { return (static_cast<int64_t>(outer) - inner) / 2; }

// A placement is a gravity (0..8, a 3 x 3 grid read row by row) or-ed with an
// optional line alignment (1..3 in bits 4 and 5). Answers false for any other
// value.
struct placement_parts {
    int column; // 0 left, 1 middle, 2 right
    int row;    // 0 top, 1 middle, 2 bottom
    int align;  // of each line in the box: 0 left, 1 centre, 2 right
};

bool split_placement(int placement, placement_parts *out)
{
    const int gravity = placement & 0x0F, alignment = placement >> 4;
    if (placement < 0 || gravity > VANTLE_BOTTOM_RIGHT || alignment > 3)
        return false;
    out->column = gravity % 3;
    out->row = gravity / 3;
    out->align = alignment == 0 ? out->column : alignment - 1;
    return true;
}

int refuse_placement(int placement)
{
    set_err("invalid placement: %d (a gravity 0..8, or-ed with an alignment 0x10, 0x20 or 0x30)", placement);
    return 0;
}

// The start of a box of `inner` pixels in `outer`, `offset` pixels inwards
// from the edge that `side` names (0 start, 1 middle, 2 end).
int64_t place_along(int32_t outer, int64_t inner, int64_t offset, int side)
{
    if (side == 0)
        return offset;
    if (side == 1)
        return centred_start(outer, inner) + offset;
    return static_cast<int64_t>(outer) - inner - offset;
}

// ---------------------------------------------------------------------------
// A text's whole drawing: box, shadow, outline and glyphs, turned and tiled
//
// The placed rectangle is the layout box, or the padded box when there is a
// box; turned, the box around it turned. Quarter turns turn pixels: the
// canvas under the drawing is turned back, the drawing made upright on it and
// the result turned again. Other angles sample the upright planes (and the
// box) bilinearly onto a turned frame, once per text, and blend that.

// Coverage planes are limited so that a small text can never ask for
// gigabytes: 2^26 pixels a plane.
constexpr int64_t max_plane_pixels = INT64_C(1) << 26;

bool has_box(const text_style &s) { return s.box_opacity > 0.0f; }
bool has_shadow(const text_style &s) { return s.shadow_opacity > 0.0f; }

// 0..3 for a whole number of quarter turns, -1 for any other angle.
int quarter_turns(double angle)
{
    for (int k = 0; k < 4; ++k)
        if (angle == 90.0 * k)
            return k;
    return -1;
}

// The upright placed rectangle, and the placed rectangle as turned.
struct text_geometry {
    int64_t upright_width, upright_height;
    int64_t width, height;
    int turns;
    double cosine, sine;
};

text_geometry geometry_of(const vantle_text &t)
{
    const text_style &s = t.style;
    const int64_t pad = 2 * padding_of(s);
    text_geometry g{t.layout.width + pad, t.layout.height + pad, 0, 0, quarter_turns(s.angle), 1.0, 0.0};
    if (g.turns >= 0) {
        g.width = g.turns % 2 ? g.upright_height : g.upright_width;
        g.height = g.turns % 2 ? g.upright_width : g.upright_height;
        return g;
    }
    const double radians = s.angle * (3.14159265358979323846 / 180.0);
    g.cosine = std::cos(radians), g.sine = std::sin(radians);
    const double w = static_cast<double>(g.upright_width), h = static_cast<double>(g.upright_height);
    // A hair less than exact, so that rounding never adds a pixel.
    g.width = static_cast<int64_t>(std::ceil(w * std::fabs(g.cosine) + h * std::fabs(g.sine) - 1e-6));
    g.height = static_cast<int64_t>(std::ceil(w * std::fabs(g.sine) + h * std::fabs(g.cosine) - 1e-6));
    return g;
}

// Whether drawing needs the planes: the outline and a soft shadow are made
// on them, and other angles turn them.
bool needs_planes(const vantle_text &t, const text_geometry &g)
{
    const text_style &s = t.style;
    return g.turns < 0 || s.outline > 0 || (has_shadow(s) && s.shadow_blur > 0);
}

// Where the glyphs' pixels lie with the layout box at (x, y); the glyphs
// are rasterised.
rect64 glyph_ink(const vantle_text &t, int64_t x, int64_t y, int align, bool bitmaps)
{
    rect64 ink = no_rect;
    for_each_glyph(t, x, y, align, [&](const glyph_bitmap &g, double left, int64_t top) {
        const auto col = static_cast<int64_t>(left);
        ink = joined(ink, bitmaps ? rect64{col, top, col + g.width, top + g.height} : moved(g.ink, col, top));
    });
    return ink;
}

rect64 covered_part(const plane &p)
{
    rect64 ink = no_rect;
    const int64_t w = p.frame.width();
    for (int64_t r = 0; p.cover && r < p.frame.height(); ++r)
        for (int64_t c = 0; c < w; ++c)
            if (p.cover.get()[r * w + c])
                ink = joined(ink, {p.frame.left + c, p.frame.top + r, p.frame.left + c + 1, p.frame.top + r + 1});
    return ink;
}

int refuse_plane(const rect64 &frame)
{
    set_err("text too large to draw with an outline, a soft shadow or an angle: %lldx%lld pixels (at most %lld)",
            static_cast<long long>(frame.width()), static_cast<long long>(frame.height()),
            static_cast<long long>(max_plane_pixels));
    return 0;
}

// An empty plane over `frame`.
int new_plane(const rect64 &frame, plane *out)
{
    out->frame = frame;
    if (frame.empty())
        return 1;
    if (frame.width() > max_plane_pixels || frame.height() > max_plane_pixels ||
        frame.width() * frame.height() > max_plane_pixels)
        return refuse_plane(frame);
    out->cover.reset(static_cast<uint8_t *>(std::calloc(static_cast<size_t>(frame.width() * frame.height()), 1)));
    if (!out->cover) {
        set_err("out of memory allocating a %lldx%lld coverage plane", static_cast<long long>(frame.width()),
                static_cast<long long>(frame.height()));
        return 0;
    }
    return 1;
}

int out_of_plane_memory()
{
    set_err("out of memory making a text's outline or shadow");
    return 0;
}

// The coverage at (x, y) relative to the placed corner; 0 outside.
uint8_t cover_at(const plane &p, int64_t x, int64_t y)
{
    if (!p.cover || x < p.frame.left || y < p.frame.top || x >= p.frame.right || y >= p.frame.bottom)
        return 0;
    return p.cover.get()[(y - p.frame.top) * p.frame.width() + (x - p.frame.left)];
}

// The alignment of lines that the text's placement asks for; the placement
// has been checked.
int align_of(const vantle_text &t)
{
    placement_parts where{};
    split_placement(t.style.placement, &where);
    return where.align;
}

// The glyphs' coverage as one plane, with `margin` empty pixels around:
// where glyphs overlap their coverages combine as blending them would.
int text_plane(const vantle_text &t, int64_t margin, plane *out)
{
    const int64_t inset = padding_of(t.style);
    const int align = align_of(t);
    const rect64 reach = glyph_ink(t, inset, inset, align, true);
    if (!new_plane(reach.empty() ? reach : rect64{reach.left - margin, reach.top - margin, reach.right + margin, reach.bottom + margin}, out))
        return 0;
    const int64_t w = out->frame.width();
    for_each_glyph(t, inset, inset, align, [&](const glyph_bitmap &g, double left, int64_t top) {
        const int64_t col = static_cast<int64_t>(left) - out->frame.left, row = top - out->frame.top;
        for (int64_t r = 0; r < g.height; ++r)
            for (int64_t c = 0; c < g.width; ++c) {
                uint8_t &to = out->cover.get()[(row + r) * w + col + c];
                const int v = g.pixels.get()[r * g.width + c];
                to = static_cast<uint8_t>(to + v - (to * v + 127) / 255);
            }
    });
    return 1;
}

// The point (x, y) of the upright drawing (relative to its corner) where
// the turned drawing's point (u, v) comes from.
struct turn_map {
    double cosine, sine;
    double upright_cx, upright_cy, turned_cx, turned_cy;

    void from_turned(double u, double v, double *x, double *y) const
    {
        const double du = u - turned_cx, dv = v - turned_cy;
        *x = du * cosine - dv * sine + upright_cx;
        *y = du * sine + dv * cosine + upright_cy;
    }
    void to_turned(double x, double y, double *u, double *v) const
    {
        const double dx = x - upright_cx, dy = y - upright_cy;
        *u = dx * cosine + dy * sine + turned_cx;
        *v = -dx * sine + dy * cosine + turned_cy;
    }
};

// Bilinear coverage at the upright point (x, y), from values at pixel centres.
template <class At> float sample(At &&at, double x, double y)
{
    const double fx = x - 0.5, fy = y - 0.5;
    const double x0 = std::floor(fx), y0 = std::floor(fy);
    const auto ix = static_cast<int64_t>(x0), iy = static_cast<int64_t>(y0);
    const auto tx = static_cast<float>(fx - x0), ty = static_cast<float>(fy - y0);
    const float top = static_cast<float>(at(ix, iy)) * (1.0f - tx) + static_cast<float>(at(ix + 1, iy)) * tx;
    const float bottom = static_cast<float>(at(ix, iy + 1)) * (1.0f - tx) + static_cast<float>(at(ix + 1, iy + 1)) * tx;
    return top * (1.0f - ty) + bottom * ty;
}

uint8_t rounded_cover(float v) { return static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, v)) + 0.5f); }

// Turns the upright planes (and the box, sampled from its rectangle) onto one
// frame around the turned placed rectangle.
int turn_planes(const vantle_text &t, const text_geometry &g, text_planes *p)
{
    const turn_map map{g.cosine, g.sine, static_cast<double>(g.upright_width) / 2, static_cast<double>(g.upright_height) / 2,
                       static_cast<double>(g.width) / 2, static_cast<double>(g.height) / 2};
    const rect64 box = has_box(t.style) ? rect64{0, 0, g.upright_width, g.upright_height} : no_rect;
    double lo_u = 1e300, lo_v = 1e300, hi_u = -1e300, hi_v = -1e300;
    for (const rect64 &r : {p->text.frame, p->shadow.frame, box}) {
        if (r.empty())
            continue;
        for (const int64_t x : {r.left, r.right})
            for (const int64_t y : {r.top, r.bottom}) {
                double u = 0, v = 0;
                map.to_turned(static_cast<double>(x), static_cast<double>(y), &u, &v);
                lo_u = std::min(lo_u, u), hi_u = std::max(hi_u, u), lo_v = std::min(lo_v, v), hi_v = std::max(hi_v, v);
            }
    }
    text_planes turned;
    turned.made = true;
    if (lo_u > hi_u) {
        *p = std::move(turned);
        return 1;
    }
    if (!(hi_u - lo_u < 1e12 && hi_v - lo_v < 1e12))
        return refuse_plane({0, 0, INT64_MAX / 2, INT64_MAX / 2});
    const rect64 frame{static_cast<int64_t>(std::floor(lo_u)) - 1, static_cast<int64_t>(std::floor(lo_v)) - 1,
                       static_cast<int64_t>(std::ceil(hi_u)) + 1, static_cast<int64_t>(std::ceil(hi_v)) + 1};
    if (!new_plane(frame, &turned.text) || !new_plane(frame, &turned.shadow) ||
        (t.style.outline > 0 && !new_plane(frame, &turned.outline)) || (!box.empty() && !new_plane(frame, &turned.box)))
        return 0;
    auto from = [](const plane &q) { return [&q](int64_t x, int64_t y) { return cover_at(q, x, y); }; };
    auto in_box = [&box](int64_t x, int64_t y) -> uint8_t {
        return x >= box.left && x < box.right && y >= box.top && y < box.bottom ? 255 : 0;
    };
    const int64_t w = frame.width();
    for (int64_t r = 0; r < frame.height(); ++r)
        for (int64_t c = 0; c < w; ++c) {
            double x = 0, y = 0;
            map.from_turned(static_cast<double>(frame.left + c) + 0.5, static_cast<double>(frame.top + r) + 0.5, &x, &y);
            const size_t at = static_cast<size_t>(r * w + c);
            turned.text.cover.get()[at] = rounded_cover(sample(from(p->text), x, y));
            turned.shadow.cover.get()[at] = rounded_cover(sample(from(p->shadow), x, y));
            if (turned.outline.cover)
                turned.outline.cover.get()[at] = rounded_cover(sample(from(p->outline), x, y));
            if (turned.box.cover)
                turned.box.cover.get()[at] = rounded_cover(sample(in_box, x, y));
        }
    *p = std::move(turned);
    return 1;
}

// Makes the planes the text's drawing needs: all its glyphs are rasterised.
int make_planes(const vantle_text &t, const text_geometry &g)
{
    if (t.planes.made)
        return 1;
    const text_style &s = t.style;
    text_planes p;
    if (!rasterise_all_glyphs(t) || !text_plane(t, s.outline, &p.text))
        return 0;
    if (s.outline > 0) {
        if (!new_plane(p.text.frame, &p.outline))
            return 0;
        if (p.outline.cover && !outline_plane(p.text.cover.get(), static_cast<int32_t>(p.text.frame.width()),
                                              static_cast<int32_t>(p.text.frame.height()), s.outline, p.outline.cover.get()))
            return out_of_plane_memory();
    }
    // The shadow is the text's coverage with its outline, moved and blurred.
    const plane &source = s.outline > 0 ? p.outline : p.text;
    if (has_shadow(s) && (s.shadow_blur > 0 || s.outline > 0 || g.turns < 0) && !source.frame.empty()) {
        const int64_t b = s.shadow_blur;
        const rect64 at = moved(source.frame, s.shadow_dx, s.shadow_dy);
        if (!new_plane({at.left - b, at.top - b, at.right + b, at.bottom + b}, &p.shadow))
            return 0;
        const int64_t sw = source.frame.width(), w = p.shadow.frame.width();
        for (int64_t r = 0; r < source.frame.height(); ++r)
            std::memcpy(p.shadow.cover.get() + (r + b) * w + b, source.cover.get() + r * sw, static_cast<size_t>(sw));
        if (!blur_plane(p.shadow.cover.get(), static_cast<int32_t>(w), static_cast<int32_t>(p.shadow.frame.height()),
                        s.shadow_blur))
            return out_of_plane_memory();
    }
    p.made = true;
    if (g.turns < 0 && !turn_planes(t, g, &p))
        return 0;
    t.planes = std::move(p);
    return 1;
}

// Blends a plane of one colour with its frame's origin at (x, y).
void blend_plane(rgba_image *img, const plane &p, int64_t x, int64_t y, const paint &colour)
{
    const rect64 at = moved(p.frame, x, y);
    const int64_t w = p.frame.width(), left = clamp64(at.left, 0, img->width), right = clamp64(at.right, 0, img->width);
    for (int64_t row = clamp64(at.top, 0, img->height); p.cover && row < clamp64(at.bottom, 0, img->height); ++row)
        blend_row(img->pixels.get() + (row * img->width + left) * 4, p.cover.get() + (row - at.top) * w + left - at.left,
                  right - left, colour);
}

// Blends the text with its outline under it as one layer: where the text
// covers a pixel fully it is the text's colour alone.
void blend_outlined(rgba_image *img, const plane &text, const plane &outline, int64_t x, int64_t y, const paint &colour,
                    const paint &band)
{
    const rect64 at = moved(outline.frame, x, y);
    const int64_t w = outline.frame.width();
    for (int64_t row = clamp64(at.top, 0, img->height); outline.cover && row < clamp64(at.bottom, 0, img->height); ++row)
        for (int64_t col = clamp64(at.left, 0, img->width); col < clamp64(at.right, 0, img->width); ++col) {
            const size_t i = static_cast<size_t>((row - at.top) * w + col - at.left);
            const float tc = static_cast<float>(text.cover.get()[i]) / 255.0f, oc = static_cast<float>(outline.cover.get()[i]) / 255.0f;
            const float under = oc * (1.0f - tc), a = tc + under;
            if (!(a > 0.0f))
                continue;
            uint8_t *px = img->pixels.get() + (row * img->width + col) * 4;
            if (under == 0.0f)
                blend_pixel(px, text.cover.get()[i], colour.opacity, colour.red, colour.green, colour.blue);
            else
                blend_colour(px, a * colour.opacity, (static_cast<float>(colour.red) * tc + static_cast<float>(band.red) * under) / a,
                             (static_cast<float>(colour.green) * tc + static_cast<float>(band.green) * under) / a,
                             (static_cast<float>(colour.blue) * tc + static_cast<float>(band.blue) * under) / a);
        }
}

// Draws the text upright with its placed rectangle's corner at (x, y): box,
// then shadow, then the text with its outline.
void draw_upright(rgba_image *img, const vantle_text &t, int64_t x, int64_t y, const text_geometry &g)
{
    const text_style &s = t.style;
    const int64_t inset = padding_of(s);
    const int align = align_of(t);
    const paint colour = paint_of(s.colour, s.opacity);
    if (has_box(s))
        blend_rect(img, {x, y, x + g.upright_width, y + g.upright_height}, paint_of(s.box_colour, s.box_opacity));
    if (has_shadow(s)) {
        const paint shadow = paint_of(s.shadow_colour, s.shadow_opacity);
        if (t.planes.shadow.cover)
            blend_plane(img, t.planes.shadow, x, y, shadow);
        else if (!(t.planes.made && s.outline > 0))
            draw_glyphs(img, t, x + inset + s.shadow_dx, y + inset + s.shadow_dy, align, shadow);
    }
    if (s.outline > 0)
        blend_outlined(img, t.planes.text, t.planes.outline, x, y, colour, paint_of(s.outline_colour, 1.0f));
    else
        draw_glyphs(img, t, x + inset, y + inset, align, colour);
}

// Draws the turned planes with the placed rectangle's corner at (x, y).
void draw_turned_planes(rgba_image *img, const vantle_text &t, int64_t x, int64_t y)
{
    const text_style &s = t.style;
    const text_planes &p = t.planes;
    if (p.box.cover)
        blend_plane(img, p.box, x, y, paint_of(s.box_colour, s.box_opacity));
    if (has_shadow(s))
        blend_plane(img, p.shadow, x, y, paint_of(s.shadow_colour, s.shadow_opacity));
    if (s.outline > 0)
        blend_outlined(img, p.text, p.outline, x, y, paint_of(s.colour, s.opacity), paint_of(s.outline_colour, 1.0f));
    else
        blend_plane(img, p.text, x, y, paint_of(s.colour, s.opacity));
}

// Where the upright drawing's pixels lie, relative to its corner: the box,
// the shadow and the text with its outline. The glyphs are rasterised.
rect64 upright_ink(const vantle_text &t)
{
    const text_style &s = t.style;
    const int64_t inset = padding_of(s);
    const text_geometry g = geometry_of(t);
    rect64 ink = has_box(s) ? rect64{0, 0, g.upright_width, g.upright_height} : no_rect;
    const rect64 glyphs = glyph_ink(t, inset, inset, align_of(t), false);
    ink = joined(ink, s.outline > 0 ? covered_part(t.planes.outline) : glyphs);
    if (has_shadow(s))
        ink = joined(ink, t.planes.shadow.cover ? covered_part(t.planes.shadow)
                                                : moved(s.outline > 0 ? covered_part(t.planes.outline) : glyphs,
                                                        s.shadow_dx, s.shadow_dy));
    return ink;
}

// A rectangle of an upright w x h block as it lies once the block is turned.
rect64 turned_rect(const rect64 &r, int turns, int64_t w, int64_t h)
{
    if (r.empty())
        return r;
    switch (turns) {
    case 1: return {r.top, w - r.right, r.bottom, w - r.left};
    case 2: return {w - r.right, h - r.bottom, w - r.left, h - r.top};
    case 3: return {h - r.bottom, r.left, h - r.top, r.right};
    default: return r;
    }
}

// Where the drawing's pixels lie relative to the placed rectangle's corner.
rect64 ink_of(const vantle_text &t, const text_geometry &g)
{
    if (g.turns < 0) {
        const text_planes &p = t.planes;
        return joined(joined(covered_part(p.box), covered_part(p.shadow)),
                      covered_part(t.style.outline > 0 ? p.outline : p.text));
    }
    return turned_rect(upright_ink(t), g.turns, g.upright_width, g.upright_height);
}

// The copies a drawing makes: where the placement puts it, and with tiling
// every copy on its grid whose ink reaches into the canvas.
struct copies {
    int64_t x, y;          // the placed corner of the first copy
    int64_t step_x, step_y; // the grid, 0 without tiling
    int64_t columns, rows;
};

// The first and the number of grid positions k (corner + k * step) at which
// [corner + lo, corner + hi) meets [0, size).
void copies_along(int64_t corner, int64_t lo, int64_t hi, int64_t size, int64_t step, int64_t *first, int64_t *count)
{
    auto floor_div = [](int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
    // corner + k * step + hi > 0 and corner + k * step + lo < size
    const int64_t from = floor_div(-(corner + hi), step) + 1, to = floor_div(size - 1 - (corner + lo), step);
    *first = from;
    *count = to >= from ? to - from + 1 : 0;
}

copies copies_of(const vantle_text &t, const text_geometry &g, const rect64 &ink, int32_t width, int32_t height)
{
    const text_style &s = t.style;
    placement_parts where{};
    split_placement(s.placement, &where);
    copies c{place_along(width, g.width, s.x, where.column), place_along(height, g.height, s.y, where.row), 0, 0, 1, 1};
    if (!s.tile || ink.empty())
        return c;
    c.step_x = g.width + s.gap_x, c.step_y = g.height + s.gap_y;
    int64_t first_x = 0, first_y = 0;
    copies_along(c.x, ink.left, ink.right, width, c.step_x, &first_x, &c.columns);
    copies_along(c.y, ink.top, ink.bottom, height, c.step_y, &first_y, &c.rows);
    c.x += first_x * c.step_x, c.y += first_y * c.step_y;
    return c;
}

// Where the upright corner of a copy at (x, y) lies on the canvas turned back
// under a region of the canvas: the region's own size is w x h.
void upright_corner(int turns, int64_t x, int64_t y, const rect64 &region, const text_geometry &g, int64_t *ux,
                    int64_t *uy)
{
    const int64_t a = x - region.left, b = y - region.top;
    switch (turns) {
    case 1: *ux = region.height() - b - g.upright_width, *uy = a; break;
    case 2: *ux = region.width() - a - g.upright_width, *uy = region.height() - b - g.upright_height; break;
    case 3: *ux = b, *uy = region.width() - a - g.upright_height; break;
    default: *ux = a, *uy = b; break;
    }
}

template <class Each> void for_each_copy(const copies &c, Each &&each)
{
    for (int64_t j = 0; j < c.rows; ++j)
        for (int64_t i = 0; i < c.columns; ++i)
            each(c.x + i * c.step_x, c.y + j * c.step_y);
}

// Lays the text out (fitted, when asked) and sizes its glyphs, once.
int ensure_laid_out(const vantle_text &t)
{
    if (t.laid_out)
        return 1;
    int32_t pixel_height = t.style.pixel_height;
    bool fits = true;
    if ((t.style.fit_width > 0 || t.style.fit_height > 0) && !fitted_pixel_height(t, &pixel_height, &fits))
        return 0;
    text_layout layout;
    if (!lay_out(t, pixel_height, &layout))
        return 0;
    t.layout = std::move(layout);
    t.fits = fits;
    t.planes = {};
    measure_glyphs(t);
    t.laid_out = true;
    return 1;
}

// Draws a text: everything that can fail (layout, glyphs, planes, the copy of
// a turned region) is done first, so a failure leaves the canvas as it was.
int draw_text_object(rgba_image *img, const vantle_text &t)
{
    placement_parts where;
    if (!split_placement(t.style.placement, &where))
        return refuse_placement(t.style.placement);
    std::unique_lock<std::mutex> held(t.lock);
    if (!ensure_laid_out(t))
        return 0;
    const text_geometry g = geometry_of(t);
    const text_style &s = t.style;
    if (needs_planes(t, g) && !make_planes(t, g))
        return 0;
    const bool everywhere = s.tile || g.turns > 0;
    if (everywhere && !rasterise_all_glyphs(t))
        return 0;
    const rect64 ink = everywhere ? ink_of(t, g) : no_rect;
    const copies c = copies_of(t, g, ink, img->width, img->height);
    if (!everywhere) {
        const int64_t inset = padding_of(s);
        if (!rasterise_reaching(t, c.x + inset, c.y + inset, where.align, img->width, img->height) ||
            (has_shadow(s) && !rasterise_reaching(t, c.x + inset + s.shadow_dx, c.y + inset + s.shadow_dy, where.align,
                                                  img->width, img->height)))
            return 0;
    }
    if (g.turns <= 0) {
        held.unlock();
        for_each_copy(c, [&](int64_t x, int64_t y) {
            if (g.turns == 0)
                draw_upright(img, t, x, y, g);
            else
                draw_turned_planes(img, t, x, y);
        });
        return 1;
    }
    // Quarter turns: the part of the canvas the drawing reaches, turned back.
    const rect64 whole{0, 0, img->width, img->height};
    const rect64 reach = moved(ink, c.x, c.y);
    const rect64 region = s.tile ? whole
                                 : rect64{clamp64(reach.left, 0, img->width), clamp64(reach.top, 0, img->height),
                                          clamp64(reach.right, 0, img->width), clamp64(reach.bottom, 0, img->height)};
    held.unlock();
    if (region.empty())
        return 1;
    rgba_image upright;
    upright.width = static_cast<int32_t>(g.turns % 2 ? region.height() : region.width());
    upright.height = static_cast<int32_t>(g.turns % 2 ? region.width() : region.height());
    upright.pixels.reset(static_cast<uint8_t *>(std::malloc(static_cast<size_t>(region.width() * region.height()) * 4)));
    if (!upright.pixels) {
        set_err("out of memory turning a %lldx%lld part of the image", static_cast<long long>(region.width()),
                static_cast<long long>(region.height()));
        return 0;
    }
    const size_t stride = static_cast<size_t>(img->width) * 4;
    uint8_t *corner = img->pixels.get() + static_cast<size_t>(region.top) * stride + static_cast<size_t>(region.left) * 4;
    turn_block(corner, static_cast<int32_t>(region.width()), static_cast<int32_t>(region.height()), stride, 4,
               (4 - g.turns) % 4, upright.pixels.get(), static_cast<size_t>(upright.width) * 4);
    for_each_copy(c, [&](int64_t x, int64_t y) {
        int64_t ux = 0, uy = 0;
        upright_corner(g.turns, x, y, region, g, &ux, &uy);
        draw_upright(&upright, t, ux, uy, g);
    });
    turn_block(upright.pixels.get(), upright.width, upright.height, static_cast<size_t>(upright.width) * 4, 4, g.turns,
               corner, stride);
    return 1;
}

// The text's metrics: its layout, its placed rectangle and its ink.
int measure_text_object(const vantle_text &t, vantle_text_metrics *m)
{
    placement_parts where;
    if (!split_placement(t.style.placement, &where))
        return refuse_placement(t.style.placement);
    std::lock_guard<std::mutex> held(t.lock);
    if (!ensure_laid_out(t))
        return 0;
    const text_geometry g = geometry_of(t);
    if ((needs_planes(t, g) && !make_planes(t, g)) || !rasterise_all_glyphs(t))
        return 0;
    const rect64 ink = ink_of(t, g);
    if (g.width > INT32_MAX || g.height > INT32_MAX) {
        set_err("text too large to measure: %lldx%lld pixels", static_cast<long long>(g.width), static_cast<long long>(g.height));
        return 0;
    }
    m->pixel_height = t.layout.pixel_height;
    m->fits = t.fits;
    m->lines = t.layout.line_count;
    m->width = static_cast<int>(g.width);
    m->height = static_cast<int>(g.height);
    const rect64 box = ink.empty() ? rect64{0, 0, 0, 0} : ink;
    m->ink_left = static_cast<int>(box.left), m->ink_top = static_cast<int>(box.top);
    m->ink_right = static_cast<int>(box.right), m->ink_bottom = static_cast<int>(box.bottom);
    return 1;
}

// Lays text out and draws it: the one way the file operations and
// vantle_image_draw_text reach a canvas.
int draw_text(rgba_image *img, const char *text, text_encoding encoding, int64_t x, int64_t y, int32_t pixel_height,
              float opacity, int red, int green, int blue, int placement)
{
    vantle_text t;
    t.style.pixel_height = effective_pixel_height(pixel_height);
    t.style.colour = {red, green, blue};
    t.style.opacity = opacity;
    t.style.placement = placement;
    t.style.x = x, t.style.y = y;
    return decode_text(text, encoding, pixel_height, &t) && draw_text_object(img, t);
}

// A new opaque canvas of one colour.
int new_canvas(int32_t width, int32_t height, int red, int green, int blue, rgba_image *out)
{
    if (width <= 0 || height <= 0) {
        set_err("invalid dimensions: width and height must be > 0 (%dx%d)", width, height);
        return 0;
    }
    if (canvas_too_large(width, height)) {
        set_err("invalid dimensions: %dx%d pixels need 2 GiB or more", width, height);
        return 0;
    }
    rgba_image img;
    img.width = width;
    img.height = height;
    img.pixels.reset(static_cast<uint8_t *>(std::malloc(static_cast<size_t>(width) * static_cast<size_t>(height) * 4)));
    if (!img.pixels) {
        set_err("failed to allocate image buffer (%dx%d)", width, height);
        return 0;
    }
    fill_rect(&img, 0, 0, width, height, red, green, blue);
    *out = std::move(img);
    return 1;
}

// ---------------------------------------------------------------------------
// Exported operations
//
// The four file operations are compositions of the image functions' steps:
// load, draw, save. Text reaches them byte by byte, and UTF-8 from the image
// functions; everything after that is shared.

// The start of the operations on an existing image: check the arguments, make
// the font ready and load the image.
int check_and_load(const char *input_path, const char *output_path, const char *text, rgba_image *img,
                   image_format *format)
{
    clear_err();
    if (!input_path || !output_path) {
        set_err("invalid argument: input or output path is NULL");
        return 0;
    }
    if (!text) {
        set_err("invalid argument: text is NULL");
        return 0;
    }
    if (!s_font_ready && !ensure_font_ready())
        return 0;
    return load_image(input_path, img, format);
}

// The end of every operation: the output path's extension chooses the format,
// else the fallback (the input's format, or PNG for a new canvas).
int save_canvas(const char *output_path, const rgba_image &img, image_format fallback)
{
    return save_image(output_path, img.width, img.height, img.pixels.get(), format_from_path(output_path, fallback));
}

int invalid_argument(const char *what)
{
    set_err("invalid argument: %s is NULL", what);
    return 0;
}

} // namespace

// The caller's handle: a canvas and the format it was read from.
// The caller's handle: a canvas, the format it was read from, what the file
// said about itself and which of that saving writes back.
struct vantle_image {
    rgba_image canvas;
    image_format format;
    image_metadata meta;
    bool keep_icc = true;
    bool keep_exif = false;
};

namespace {

vantle_image *new_handle(rgba_image *canvas, image_format format, image_metadata *meta = nullptr)
{
    auto *image = new (std::nothrow) vantle_image;
    if (!image) {
        set_err("out of memory allocating an image handle");
        return nullptr;
    }
    image->canvas = std::move(*canvas);
    image->format = format;
    if (meta)
        image->meta = std::move(*meta);
    return image;
}

// The segments or chunks that saving the image as `format` writes back.
int metadata_to_write(const vantle_image &image, image_format format, owned_bytes *out)
{
    const owned_bytes *icc = image.keep_icc ? &image.meta.icc : nullptr;
    const owned_bytes *exif = image.keep_exif ? &image.meta.exif : nullptr;
    const char *why = nullptr;
    if (format == IMAGE_FORMAT_JPEG)
        why = jpeg_metadata_segments(icc, exif, out);
    else if (format == IMAGE_FORMAT_PNG)
        why = png_metadata_chunks(icc, exif, out);
    if (why) {
        set_err("cannot write the image's metadata: %s", why);
        return 0;
    }
    return 1;
}

// What a caller may choose of how an image is written: 0 for either is the
// default. Answers 0 with a failure text for a choice outside the ranges.
int settings_from(int quality, int compact, encode_settings *out)
{
    if (quality < 0 || quality > 100) {
        set_err("quality must be 0 (the default, 92) or from 1 to 100, not %d", quality);
        return 0;
    }
    if (compact != 0 && compact != 1) {
        set_err("compact must be 0 or 1, not %d", compact);
        return 0;
    }
    out->quality = quality ? quality : 92;
    out->compact = compact == 1;
    return 1;
}

// Saves the handle with its metadata, as `format` (the path's, else the
// image's own when null).
int save_handle(const vantle_image &image, const char *path, const image_format *format, const encode_settings &settings = {})
{
    const image_format chosen = format ? *format : format_from_path(path, image.format);
    owned_bytes metadata;
    const rgba_image &c = image.canvas;
    return metadata_to_write(image, chosen, &metadata) &&
           save_image(path, c.width, c.height, c.pixels.get(), chosen, &metadata, settings);
}

// The pixel (x, y) of an image upright in `orientation` (EXIF's 1..8: the
// stored rows as the camera read them): where it lies in the stored image of
// width w and height h.
void stored_position(int orientation, int64_t x, int64_t y, int64_t w, int64_t h, int64_t *sx, int64_t *sy)
{
    switch (orientation) {
    case 2: *sx = w - 1 - x, *sy = y; break;          // mirrored
    case 3: *sx = w - 1 - x, *sy = h - 1 - y; break;  // turned half round
    case 4: *sx = x, *sy = h - 1 - y; break;          // mirrored top to bottom
    case 5: *sx = y, *sy = x; break;                  // transposed
    case 6: *sx = y, *sy = h - 1 - x; break;          // to be turned clockwise
    case 7: *sx = w - 1 - y, *sy = h - 1 - x; break;  // transversed
    case 8: *sx = w - 1 - y, *sy = x; break;          // to be turned anticlockwise
    default: *sx = x, *sy = y; break;
    }
}

// "png", "jpeg", "jpg" or "bmp", in any case.
bool format_from_name(const char *name, image_format *out)
{
    const struct {
        const char *name;
        image_format format;
    } names[] = {{"png", IMAGE_FORMAT_PNG}, {"jpeg", IMAGE_FORMAT_JPEG}, {"jpg", IMAGE_FORMAT_JPEG}, {"bmp", IMAGE_FORMAT_BMP}};
    for (const auto &n : names)
        if (std::strlen(name) == std::strlen(n.name) && str_ends_with_nocase(name, n.name)) {
            *out = n.format;
            return true;
        }
    return false;
}

// Decodes and lays out a text set only by its pixel height.
int lay_out_plain(const char *utf8, int pixel_height, vantle_text *t)
{
    t->style.pixel_height = effective_pixel_height(pixel_height);
    return decode_text(utf8, TEXT_UTF8, pixel_height, t) && ensure_laid_out(*t);
}

// Checks a setter's arguments: a text and numbers in their ranges.
int check_range(const char *what, int value, int lo, int hi)
{
    if (value >= lo && value <= hi)
        return 1;
    set_err("%s must be from %d to %d, not %d", what, lo, hi, value);
    return 0;
}

int check_colour(int red, int green, int blue)
{
    return check_range("a colour component", red, 0, 255) && check_range("a colour component", green, 0, 255) &&
           check_range("a colour component", blue, 0, 255);
}

int check_opacity(float opacity)
{
    if (opacity >= 0.0f && opacity <= 1.0f)
        return 1;
    set_err("opacity must be from 0 to 1, not %g", static_cast<double>(opacity));
    return 0;
}

// A setter's change: the layout and everything drawn from it are made again.
int changed(vantle_text *t)
{
    t->laid_out = false;
    t->planes = {};
    return 1;
}

constexpr int max_offset = 4096;  // shadow offsets, spacing and padding, either way
constexpr int max_gap = 65536;

} // namespace

#pragma GCC visibility push(default)

extern "C" const char *vantle_last_error(void) { return s_err; }

extern "C" const char *vantle_version(void)
{
    clear_err();
    return VANTLE_VERSION;
}

extern "C" int vantle_init(void)
{
    clear_err();
    return s_font_ready ? 1 : ensure_font_ready();
}

extern "C" void vantle_cleanup(void)
{
    s_font_ready = 0;
    clear_err();
}

extern "C" int vantle_add(const char *input_path, const char *output_path, const char *text, int x, int y,
                          int pixel_height, float opacity, int red, int green, int blue)
{
    rgba_image img;
    image_format format = IMAGE_FORMAT_PNG;
    return check_and_load(input_path, output_path, text, &img, &format) &&
           draw_text(&img, text, TEXT_BYTES, x, y, pixel_height, opacity, red, green, blue, VANTLE_TOP_LEFT) &&
           save_canvas(output_path, img, format);
}

extern "C" int vantle_add_boxed(const char *input_path, const char *output_path, const char *text, int x, int y,
                                int pixel_height, int text_red, int text_green, int text_blue, int box_red,
                                int box_green, int box_blue, int padding)
{
    rgba_image img;
    image_format format = IMAGE_FORMAT_PNG;
    vantle_text t;
    t.style.pixel_height = effective_pixel_height(pixel_height);
    t.style.colour = {text_red, text_green, text_blue};
    t.style.box_colour = {box_red, box_green, box_blue};
    t.style.box_opacity = 1.0f;
    t.style.padding = padding > 0 ? padding : 0;
    t.style.x = x, t.style.y = y;
    return check_and_load(input_path, output_path, text, &img, &format) &&
           decode_text(text, TEXT_BYTES, pixel_height, &t) && draw_text_object(&img, t) &&
           save_canvas(output_path, img, format);
}

extern "C" int vantle_centered(const char *input_path, const char *output_path, const char *text, int pixel_height,
                               int red, int green, int blue)
{
    rgba_image img;
    image_format format = IMAGE_FORMAT_PNG;
    return check_and_load(input_path, output_path, text, &img, &format) &&
           draw_text(&img, text, TEXT_BYTES, 0, 0, pixel_height, 1.0f, red, green, blue, VANTLE_CENTER) &&
           save_canvas(output_path, img, format);
}

extern "C" int vantle_create(const char *output_path, const char *text, int width, int height, int pixel_height,
                             int text_red, int text_green, int text_blue, int background_red, int background_green,
                             int background_blue)
{
    clear_err();
    if (!output_path)
        return invalid_argument("output path");
    rgba_image img;
    if (!new_canvas(width, height, background_red, background_green, background_blue, &img) ||
        (!s_font_ready && !ensure_font_ready()))
        return 0;
    if (text && *text &&
        !draw_text(&img, text, TEXT_BYTES, 0, 0, pixel_height, 1.0f, text_red, text_green, text_blue, VANTLE_CENTER))
        return 0;
    return save_canvas(output_path, img, IMAGE_FORMAT_PNG);
}

extern "C" vantle_image *vantle_image_load(const char *path)
{
    clear_err();
    if (!path)
        return invalid_argument("path"), nullptr;
    rgba_image canvas;
    image_format format = IMAGE_FORMAT_PNG;
    image_metadata meta;
    return load_image(path, &canvas, &format, &meta) ? new_handle(&canvas, format, &meta) : nullptr;
}

extern "C" vantle_image *vantle_image_load_memory(const void *data, size_t size)
{
    clear_err();
    if (!data)
        return invalid_argument("data"), nullptr;
    rgba_image canvas;
    image_format format = IMAGE_FORMAT_PNG;
    image_metadata meta;
    return load_image_memory(static_cast<const uint8_t *>(data), size, &canvas, &format, &meta)
               ? new_handle(&canvas, format, &meta)
               : nullptr;
}

extern "C" vantle_image *vantle_image_new(int width, int height, int red, int green, int blue)
{
    clear_err();
    rgba_image canvas;
    return new_canvas(width, height, red, green, blue, &canvas) ? new_handle(&canvas, IMAGE_FORMAT_PNG) : nullptr;
}

extern "C" int vantle_image_width(const vantle_image *image)
{
    clear_err();
    return image ? image->canvas.width : invalid_argument("image");
}

extern "C" int vantle_image_height(const vantle_image *image)
{
    clear_err();
    return image ? image->canvas.height : invalid_argument("image");
}

extern "C" int vantle_image_fill(vantle_image *image, int x, int y, int width, int height, int red, int green,
                                 int blue)
{
    clear_err();
    if (!image)
        return invalid_argument("image");
    fill_rect(&image->canvas, x, y, width, height, red, green, blue);
    return 1;
}

extern "C" int vantle_image_draw_text(vantle_image *image, const char *utf8, int x, int y, int pixel_height,
                                      float opacity, int red, int green, int blue, int placement)
{
    clear_err();
    if (!image)
        return invalid_argument("image");
    if (!utf8)
        return invalid_argument("text");
    return draw_text(&image->canvas, utf8, TEXT_UTF8, x, y, pixel_height, opacity, red, green, blue, placement);
}

extern "C" int vantle_measure_text(const char *utf8, int pixel_height, int *width, int *height)
{
    clear_err();
    if (!utf8)
        return invalid_argument("text");
    if (!width || !height)
        return invalid_argument("width or height");
    vantle_text t;
    if (!lay_out_plain(utf8, pixel_height, &t))
        return 0;
    *width = t.layout.width;
    *height = t.layout.height;
    return 1;
}

extern "C" int vantle_find_missing_glyph(const char *utf8, size_t start, size_t *offset, uint32_t *codepoint)
{
    clear_err();
    if (!utf8)
        return invalid_argument("text");
    if (!offset || !codepoint)
        return invalid_argument("offset or codepoint");
    const size_t length = std::strlen(utf8), bad = invalid_utf8_offset(utf8);
    if (bad != SIZE_MAX) {
        set_err("invalid UTF-8 in text at byte %zu", bad);
        return 0;
    }
    if (!s_font_ready && !ensure_font_ready())
        return 0;
    // A start inside a character moves on to the next one.
    while (start < length && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80)
        ++start;
    for (const char *next = utf8 + std::min(start, length); *next;) {
        const char *at = next;
        const int cp = next_codepoint(&next, TEXT_UTF8);
        if (cp != '\n' && stbtt_FindGlyphIndex(&s_font, cp) == 0) {
            *offset = static_cast<size_t>(at - utf8);
            *codepoint = static_cast<uint32_t>(cp);
            return 1;
        }
    }
    *offset = length;
    *codepoint = 0;
    return 1;
}

extern "C" int vantle_image_save(const vantle_image *image, const char *path)
{
    clear_err();
    if (!image)
        return invalid_argument("image");
    if (!path)
        return invalid_argument("path");
    return save_handle(*image, path, nullptr);
}

extern "C" int vantle_image_save_as(const vantle_image *image, const char *path, const char *format)
{
    return vantle_image_save_with(image, path, format, 0, 0);
}

extern "C" int vantle_image_save_with(const vantle_image *image, const char *path, const char *format, int quality,
                                      int compact)
{
    clear_err();
    if (!image)
        return invalid_argument("image");
    if (!path)
        return invalid_argument("path");
    encode_settings settings;
    if (!settings_from(quality, compact, &settings))
        return 0;
    if (!format)
        return save_handle(*image, path, nullptr, settings);
    image_format chosen = IMAGE_FORMAT_PNG;
    if (!format_from_name(format, &chosen)) {
        set_err("unknown image format: %.32s (png, jpeg, jpg or bmp)", format);
        return 0;
    }
    return save_handle(*image, path, &chosen, settings);
}

extern "C" int vantle_image_text_box(const vantle_image *image, const char *utf8, int x, int y, int pixel_height,
                                     int placement, int64_t *left, int64_t *top, int *width, int *height)
{
    clear_err();
    if (!image)
        return invalid_argument("image");
    if (!utf8)
        return invalid_argument("text");
    if (!left || !top || !width || !height)
        return invalid_argument("left, top, width or height");
    placement_parts where;
    if (!split_placement(placement, &where))
        return refuse_placement(placement);
    vantle_text t;
    if (!lay_out_plain(utf8, pixel_height, &t))
        return 0;
    *left = place_along(image->canvas.width, t.layout.width, x, where.column);
    *top = place_along(image->canvas.height, t.layout.height, y, where.row);
    *width = t.layout.width;
    *height = t.layout.height;
    return 1;
}

extern "C" int vantle_image_encode(const vantle_image *image, const char *format, void **data, size_t *size)
{
    return vantle_image_encode_with(image, format, 0, 0, data, size);
}

extern "C" int vantle_image_encode_with(const vantle_image *image, const char *format, int quality, int compact,
                                        void **data, size_t *size)
{
    clear_err();
    if (!image)
        return invalid_argument("image");
    if (!format)
        return invalid_argument("format");
    if (!data || !size)
        return invalid_argument("data or size");
    encode_settings settings;
    if (!settings_from(quality, compact, &settings))
        return 0;
    image_format chosen = IMAGE_FORMAT_PNG;
    if (!format_from_name(format, &chosen)) {
        set_err("unknown image format: %.32s (png, jpeg, jpg or bmp)", format);
        return 0;
    }
    const rgba_image &c = image->canvas;
    owned_bytes metadata;
    return metadata_to_write(*image, chosen, &metadata) &&
           encode_image_memory(c.width, c.height, c.pixels.get(), chosen, data, size, &metadata, settings);
}

extern "C" int vantle_image_orientation(const vantle_image *image)
{
    clear_err();
    return image ? image->meta.orientation : invalid_argument("image");
}

extern "C" int vantle_image_orient(vantle_image *image)
{
    clear_err();
    if (!image)
        return invalid_argument("image");
    const int orientation = image->meta.orientation;
    if (orientation == 1)
        return 1;
    rgba_image &c = image->canvas;
    const bool turned = orientation >= 5;
    rgba_image upright;
    upright.width = turned ? c.height : c.width;
    upright.height = turned ? c.width : c.height;
    upright.pixels.reset(static_cast<uint8_t *>(std::malloc(static_cast<size_t>(c.width) * static_cast<size_t>(c.height) * 4)));
    if (!upright.pixels) {
        set_err("failed to allocate image buffer (%dx%d)", upright.width, upright.height);
        return 0;
    }
    for (int64_t y = 0; y < upright.height; ++y) {
        uint8_t *row = upright.pixels.get() + y * upright.width * 4;
        for (int64_t x = 0; x < upright.width; ++x) {
            int64_t sx = 0, sy = 0;
            stored_position(orientation, x, y, c.width, c.height, &sx, &sy);
            std::memcpy(row + x * 4, c.pixels.get() + (sy * c.width + sx) * 4, 4);
        }
    }
    c = std::move(upright);
    image->meta.orientation = 1;
    set_exif_upright(&image->meta);
    return 1;
}

extern "C" int vantle_image_flatten(vantle_image *image, int red, int green, int blue)
{
    clear_err();
    if (!image)
        return invalid_argument("image");
    const int background[3] = {clamp_component(red), clamp_component(green), clamp_component(blue)};
    rgba_image &c = image->canvas;
    uint8_t *p = c.pixels.get();
    for (int64_t i = 0, n = static_cast<int64_t>(c.width) * c.height; i < n; ++i, p += 4) {
        const int a = p[3];
        for (int k = 0; k < 3; ++k) // rounded to nearest: (v * 255 + 127) / 255
            p[k] = static_cast<uint8_t>((p[k] * a + background[k] * (255 - a) + 127) / 255);
        p[3] = 255;
    }
    return 1;
}

extern "C" int vantle_image_keep_metadata(vantle_image *image, int icc, int exif)
{
    clear_err();
    if (!image)
        return invalid_argument("image");
    image->keep_icc = icc != 0;
    image->keep_exif = exif != 0;
    return 1;
}

extern "C" uint8_t *vantle_image_pixels(vantle_image *image)
{
    clear_err();
    if (!image)
        return invalid_argument("image"), nullptr;
    return image->canvas.pixels.get();
}

extern "C" vantle_image *vantle_image_from_rgba(const void *rgba, int width, int height, size_t stride)
{
    clear_err();
    if (!rgba)
        return invalid_argument("rgba"), nullptr;
    if (width > 0 && stride < static_cast<size_t>(width) * 4) {
        set_err("invalid stride: %zu bytes for rows of %d pixels (at least 4 a pixel)", stride, width);
        return nullptr;
    }
    rgba_image canvas;
    if (!new_canvas(width, height, 0, 0, 0, &canvas))
        return nullptr;
    const size_t row = static_cast<size_t>(width) * 4;
    for (size_t y = 0; y < static_cast<size_t>(height); ++y)
        std::memcpy(canvas.pixels.get() + y * row, static_cast<const uint8_t *>(rgba) + y * stride, row);
    return new_handle(&canvas, IMAGE_FORMAT_PNG);
}

extern "C" void vantle_free(void *data) { std::free(data); }

extern "C" void vantle_image_free(vantle_image *image) { delete image; }

extern "C" vantle_text *vantle_text_new(const char *utf8, int pixel_height)
{
    clear_err();
    if (!utf8)
        return invalid_argument("text"), nullptr;
    std::unique_ptr<vantle_text> t(new (std::nothrow) vantle_text);
    if (!t)
        return set_err("out of memory allocating a text"), nullptr;
    t->style.pixel_height = effective_pixel_height(pixel_height);
    return decode_text(utf8, TEXT_UTF8, pixel_height, t.get()) ? t.release() : nullptr;
}

extern "C" void vantle_text_free(vantle_text *text) { delete text; }

extern "C" int vantle_text_set_color(vantle_text *text, int red, int green, int blue, float opacity)
{
    clear_err();
    if (!text)
        return invalid_argument("text");
    if (!check_colour(red, green, blue) || !check_opacity(opacity))
        return 0;
    text->style.colour = {red, green, blue};
    text->style.opacity = opacity;
    return changed(text);
}

extern "C" int vantle_text_set_placement(vantle_text *text, int placement, int x, int y)
{
    clear_err();
    if (!text)
        return invalid_argument("text");
    placement_parts where;
    if (!split_placement(placement, &where))
        return refuse_placement(placement);
    text->style.placement = placement;
    text->style.x = x, text->style.y = y;
    return changed(text);
}

extern "C" int vantle_text_set_wrap(vantle_text *text, int width)
{
    clear_err();
    if (!text)
        return invalid_argument("text");
    if (!check_range("the wrap width", width, 0, INT_MAX))
        return 0;
    text->style.wrap = width;
    return changed(text);
}

extern "C" int vantle_text_set_fit(vantle_text *text, int width, int height, int min_pixel_height)
{
    clear_err();
    if (!text)
        return invalid_argument("text");
    if (!check_range("the fitting width", width, 0, INT_MAX) || !check_range("the fitting height", height, 0, INT_MAX) ||
        !check_range("the smallest pixel height", min_pixel_height, 0, text->style.pixel_height))
        return 0;
    if ((width == 0) != (height == 0)) {
        set_err("fitting needs a width and a height, or 0 and 0 for none, not %dx%d", width, height);
        return 0;
    }
    text->style.fit_width = width, text->style.fit_height = height;
    text->style.min_pixel_height = min_pixel_height > 0 ? min_pixel_height : 1;
    return changed(text);
}

extern "C" int vantle_text_set_spacing(vantle_text *text, int line_spacing, int letter_spacing)
{
    clear_err();
    if (!text)
        return invalid_argument("text");
    if (!check_range("line spacing", line_spacing, -max_offset, max_offset) ||
        !check_range("letter spacing", letter_spacing, -max_offset, max_offset))
        return 0;
    text->style.line_spacing = line_spacing, text->style.letter_spacing = letter_spacing;
    return changed(text);
}

extern "C" int vantle_text_set_outline(vantle_text *text, int width, int red, int green, int blue)
{
    clear_err();
    if (!text)
        return invalid_argument("text");
    if (!check_range("the outline width", width, 0, max_outline) || !check_colour(red, green, blue))
        return 0;
    text->style.outline = width;
    text->style.outline_colour = {red, green, blue};
    return changed(text);
}

extern "C" int vantle_text_set_shadow(vantle_text *text, int dx, int dy, int blur, int red, int green, int blue,
                                      float opacity)
{
    clear_err();
    if (!text)
        return invalid_argument("text");
    if (!check_range("a shadow offset", dx, -max_offset, max_offset) ||
        !check_range("a shadow offset", dy, -max_offset, max_offset) || !check_range("the shadow blur", blur, 0, max_blur) ||
        !check_colour(red, green, blue) || !check_opacity(opacity))
        return 0;
    text->style.shadow_dx = dx, text->style.shadow_dy = dy, text->style.shadow_blur = blur;
    text->style.shadow_colour = {red, green, blue};
    text->style.shadow_opacity = opacity;
    return changed(text);
}

extern "C" int vantle_text_set_box(vantle_text *text, int red, int green, int blue, float opacity, int padding)
{
    clear_err();
    if (!text)
        return invalid_argument("text");
    if (!check_colour(red, green, blue) || !check_opacity(opacity) || !check_range("the padding", padding, 0, max_offset))
        return 0;
    text->style.box_colour = {red, green, blue};
    text->style.box_opacity = opacity;
    text->style.padding = padding;
    return changed(text);
}

extern "C" int vantle_text_set_angle(vantle_text *text, float degrees)
{
    clear_err();
    if (!text)
        return invalid_argument("text");
    if (!std::isfinite(degrees)) {
        set_err("the angle must be a finite number of degrees, not %g", static_cast<double>(degrees));
        return 0;
    }
    double angle = std::fmod(static_cast<double>(degrees), 360.0);
    if (angle < 0.0)
        angle += 360.0;
    text->style.angle = angle < 360.0 ? angle : 0.0;
    return changed(text);
}

extern "C" int vantle_text_set_tile(vantle_text *text, int gap_x, int gap_y)
{
    clear_err();
    if (!text)
        return invalid_argument("text");
    if (!check_range("a tile gap", gap_x, 0, max_gap) || !check_range("a tile gap", gap_y, 0, max_gap))
        return 0;
    text->style.tile = true;
    text->style.gap_x = gap_x, text->style.gap_y = gap_y;
    return changed(text);
}

extern "C" int vantle_text_measure(const vantle_text *text, vantle_text_metrics *metrics)
{
    clear_err();
    if (!text)
        return invalid_argument("text");
    if (!metrics)
        return invalid_argument("metrics");
    return measure_text_object(*text, metrics);
}

extern "C" int vantle_image_draw(vantle_image *image, const vantle_text *text)
{
    clear_err();
    if (!image)
        return invalid_argument("image");
    if (!text)
        return invalid_argument("text");
    return draw_text_object(&image->canvas, *text);
}

#pragma GCC visibility pop
