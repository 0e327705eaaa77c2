// vantle: draws text in one built-in TrueType font onto raster images.
//
// The module reads in the order the data flows: library state and failure
// text, image files in and out, text layout, drawing on the canvas, and the
// exported operations that tie them together. Decoding and glyph rasterising
// are stb's, behind guards (decoder_guards.cpp); the PNG and JPEG encoders
// beside stb's (png_writer.cpp, jpeg_writer.cpp) write the bytes stb's would.
// Choosing formats, layout, blending and reporting failures are here.
//
// All arithmetic on numbers that come from the caller (coordinates, sizes,
// pixel heights) is done in 64 bits or checked before it is narrowed.

#include "vantle.h"
#include "decoder_guards.h"
#include "metadata.h"
#include "writers.h"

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
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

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

// One laid-out line; `start` points into the caller's text.
struct text_line {
    const char *start;
    size_t length;
    int32_t width;
};

// The outputs of measure_text_box.
struct text_box {
    int32_t width = 0;
    int32_t height = 0;
    c_ptr<text_line> lines;
    int32_t line_count = 0;
    int32_t line_height = 0;
    int32_t ascent = 0;
    text_encoding encoding = TEXT_BYTES;
};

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

// The code points of one line, in the text's encoding; UTF-8 has been checked.
struct codepoints {
    const char *next_byte;
    const char *end;
    text_encoding encoding;

    bool done() const { return next_byte >= end; }
    int next()
    {
        const auto c = static_cast<unsigned char>(*next_byte++);
        if (encoding == TEXT_BYTES)
            return codepoint(static_cast<char>(c));
        if (c < 0x80)
            return c;
        const int continuation = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
        int cp = c & (0x3F >> continuation);
        for (int k = 0; k < continuation; ++k)
            cp = cp << 6 | (static_cast<unsigned char>(*next_byte++) & 0x3F);
        return cp;
    }
};

// Moves the pen past code point cp: its advance, then its kerning with the
// next one when there is one. Layout and drawing share it, so they step
// identically.
float advance_pen(float pen, int cp, bool has_next, int next, float scale)
{
    int advance = 0, bearing = 0;
    stbtt_GetCodepointHMetrics(&s_font, cp, &advance, &bearing);
    pen = static_cast<float>(advance) * scale + pen;
    if (has_next)
        pen = static_cast<float>(stbtt_GetCodepointKernAdvance(&s_font, cp, next)) * scale + pen;
    return pen;
}

// Rounds up; answers false when the result does not fit an int32_t.
bool ceil_to_int32(float value, int32_t *out)
{
    const float up = std::ceil(value);
    if (!(up >= -2147483648.0f && up < 2147483648.0f))
        return false;
    *out = static_cast<int32_t>(up);
    return true;
}

int measure_text_box(const char *text, text_encoding encoding, int32_t pixel_height, text_box *out)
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
    const int32_t height = effective_pixel_height(pixel_height);
    const float scale = scale_for(pixel_height);
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&s_font, &ascent, &descent, &gap);
    auto too_large = [pixel_height] {
        set_err("text too large to lay out at pixel height %d", pixel_height);
        return 0;
    };

    // The product is rounded to float before ceil, which makes some sizes
    // (7, 13, 14, 26..29, ...) one pixel taller than their pixel height.
    int32_t line_height = 0, ascent_px = 0;
    if (!ceil_to_int32(static_cast<float>(ascent - descent + gap) * scale, &line_height) ||
        !ceil_to_int32(static_cast<float>(ascent) * scale, &ascent_px))
        return too_large();
    if (line_height <= 0)
        line_height = height;

    size_t count = 1;
    for (const char *p = text; (p = std::strchr(p, '\n')) != nullptr; ++p)
        ++count;
    if (count > static_cast<size_t>(INT32_MAX / line_height))
        return too_large();

    c_ptr<text_line> lines(static_cast<text_line *>(std::calloc(count, sizeof(text_line))));
    if (!lines) {
        set_err("out of memory allocating line layout");
        return 0;
    }
    int32_t box_width = 0;
    const char *start = text;
    for (size_t n = 0; n < count; ++n) {
        const char *end = n + 1 < count ? std::strchr(start, '\n') : start + std::strlen(start);
        text_line &line = lines.get()[n];
        line.start = start;
        line.length = static_cast<size_t>(end - start);
        float pen = 0.0f;
        codepoints cps{line.start, end, encoding};
        bool more = !cps.done();
        int cp = more ? cps.next() : 0;
        while (more) {
            more = !cps.done();
            const int next = more ? cps.next() : 0;
            pen = advance_pen(pen, cp, more, next, scale);
            cp = next;
        }
        if (!ceil_to_int32(pen, &line.width))
            return too_large();
        if (line.width > box_width)
            box_width = line.width;
        start = end + 1;
    }

    out->width = box_width > 0 ? box_width : 1;
    out->height = static_cast<int32_t>(count) * line_height;
    out->lines = std::move(lines);
    out->line_count = static_cast<int32_t>(count);
    out->line_height = line_height;
    out->ascent = ascent_px;
    out->encoding = encoding;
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

// Straight-alpha source-over of the text colour at coverage v.
void blend_pixel(uint8_t *px, uint8_t v, float opacity, int red, int green, int blue)
{
    if (v == 0)
        return;
    const float s = (static_cast<float>(v) / 255.0f) * opacity;
    if (s <= 0.0f)
        return;
    const float R = px[0], G = px[1], B = px[2], d = static_cast<float>(px[3]) / 255.0f;
    const float k = 1.0f - s;
    const float o = d * k + s;
    if (!(o > 0.00001f))
        return;
    px[0] = to_byte((static_cast<float>(red) * s + R * d * k) / o + 0.5f);
    px[1] = to_byte((static_cast<float>(green) * s + G * d * k) / o + 0.5f);
    px[2] = to_byte((static_cast<float>(blue) * s + B * d * k) / o + 0.5f);
    px[3] = to_byte(o * 255.0f + 0.5f);
}

// Rasterises one glyph with its pen at (pen, baseline) and blends it in,
// clipped to the canvas. Fails only when memory runs out.
int draw_glyph(rgba_image *img, int cp, float pen, int64_t baseline, float scale, float opacity, int red, int green,
               int blue)
{
    // stb converts the glyph's scaled box to int; at absurd sizes it would not fit.
    int bx0 = 0, by0 = 0, bx1 = 0, by1 = 0;
    if (!stbtt_GetCodepointBox(&s_font, cp, &bx0, &by0, &bx1, &by1))
        return 1;
    for (const int c : {bx0, by0, bx1, by1})
        if (!(std::fabs(static_cast<float>(c) * scale) < 2147483520.0f))
            return 1;

    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    stbtt_GetCodepointBitmapBox(&s_font, cp, scale, scale, &x0, &y0, &x1, &y1);
    const int64_t gw = static_cast<int64_t>(x1) - x0, gh = static_cast<int64_t>(y1) - y0;
    if (gw <= 0 || gh <= 0)
        return 1;
    const double left = static_cast<double>(std::floor(pen)) + x0;
    const int64_t top = baseline + y0;
    if (left >= img->width || left + static_cast<double>(gw) <= 0 || top >= img->height || top + gh <= 0)
        return 1;
    // The rasteriser sizes its scanlines and indexes the bitmap with int. Below
    // that limit a glyph is rasterised whole even when little of it shows, so
    // that it has the same pixels wherever it lands; its cost grows with its
    // area (a glyph of some 40,000 pixels needs a bitmap of over a gigabyte).
    if (gw > INT32_MAX / 2 || gw * gh > INT32_MAX)
        return 1;
    c_ptr<uint8_t> bitmap(static_cast<uint8_t *>(std::calloc(static_cast<size_t>(gw * gh), 1)));
    stbtt_allocation_failed = 0;
    if (bitmap)
        stbtt_MakeCodepointBitmap(&s_font, bitmap.get(), static_cast<int>(gw), static_cast<int>(gh),
                                  static_cast<int>(gw), scale, scale, cp);
    if (!bitmap || stbtt_allocation_failed) {
        set_err("failed to allocate glyph bitmap (%dx%d)", static_cast<int>(gw), static_cast<int>(gh));
        return 0;
    }

    const int64_t col0 = static_cast<int64_t>(left);
    const int64_t first_row = clamp64(-top, 0, gh), last_row = clamp64(img->height - top, 0, gh);
    const int64_t first_col = clamp64(-col0, 0, gw), last_col = clamp64(img->width - col0, 0, gw);
    for (int64_t r = first_row; r < last_row; ++r) {
        const uint8_t *coverage = bitmap.get() + r * gw;
        uint8_t *row = img->pixels.get() + ((top + r) * img->width + col0) * 4;
        for (int64_t c = first_col; c < last_col; ++c)
            blend_pixel(row + c * 4, coverage[c], opacity, red, green, blue);
    }
    return 1;
}

// Draws laid-out lines with the text box's top-left corner at (x, y), each
// line aligned in the box: 0 left, 1 centred, 2 right. Glyphs land on whole
// pixels (the pen's fraction is kept from glyph to glyph) and are blended one
// at a time, so overlapping glyphs blend over each other.
int render_text_lines(rgba_image *img, const text_line *lines, int32_t line_count, text_encoding encoding, int64_t x,
                      int64_t y, int32_t box_width, float opacity, int32_t pixel_height, int32_t line_height,
                      int32_t ascent, int red, int green, int blue, int align)
{
    const float scale = scale_for(pixel_height);
    if (opacity < 0.0f)
        opacity = 0.0f;
    if (opacity > 1.0f)
        opacity = 1.0f;
    red = clamp_component(red);
    green = clamp_component(green);
    blue = clamp_component(blue);
    if (line_count <= 0)
        return 1;
    int64_t baseline = y + ascent;
    for (int32_t n = 0; n < line_count; ++n, baseline += line_height) {
        const text_line &line = lines[n];
        float pen = static_cast<float>(x);
        if (align != 0 && line.width < box_width)
            pen += static_cast<float>(box_width - line.width) * (align == 1 ? 0.5f : 1.0f);
        codepoints cps{line.start, line.start + line.length, encoding};
        bool more = !cps.done();
        int cp = more ? cps.next() : 0;
        while (more) {
            if (!draw_glyph(img, cp, pen, baseline, scale, opacity, red, green, blue))
                return 0;
            more = !cps.done();
            const int next = more ? cps.next() : 0;
            pen = advance_pen(pen, cp, more, next, scale);
            cp = next;
        }
    }
    return 1;
}

// Centres a box of `inner` pixels in `outer`, truncating towards zero.
int64_t centred_start(int32_t outer, int32_t inner) { return (static_cast<int64_t>(outer) - inner) / 2; }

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
int64_t place_along(int32_t outer, int32_t inner, int64_t offset, int side)
{
    if (side == 0)
        return offset;
    if (side == 1)
        return centred_start(outer, inner) + offset;
    return static_cast<int64_t>(outer) - inner - offset;
}

// The canvas rows that a text box's glyphs can reach, with the box's top at
// `top`: from the highest any glyph rises above the first baseline to the
// lowest any falls below the last, by the font's bounding box, which holds
// every glyph's. Answers them clipped to the canvas, maybe none.
void rows_reached(const rgba_image &img, const text_box &box, int64_t top, int32_t pixel_height, int64_t *first,
                  int64_t *end)
{
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    stbtt_GetFontBoundingBox(&s_font, &x0, &y0, &x1, &y1);
    const double scale = scale_for(pixel_height);
    const double first_baseline = static_cast<double>(top) + box.ascent;
    const double last_baseline = first_baseline + static_cast<double>(box.line_count - 1) * box.line_height;
    const double from = std::floor(first_baseline - y1 * scale) - 1, to = std::ceil(last_baseline - y0 * scale) + 1;
    *first = static_cast<int64_t>(std::clamp(from, 0.0, static_cast<double>(img.height)));
    *end = static_cast<int64_t>(std::clamp(to, 0.0, static_cast<double>(img.height)));
}

// Draws a measured text box where the placement puts it. A glyph that cannot
// be allocated part of the way fails the call with the canvas as it was: the
// rows the text can reach are kept aside first and put back then.
int draw_measured_text(rgba_image *img, const text_box &box, int64_t x, int64_t y, int32_t pixel_height, float opacity,
                       int red, int green, int blue, int placement)
{
    placement_parts where;
    if (!split_placement(placement, &where))
        return refuse_placement(placement);
    const int64_t left = place_along(img->width, box.width, x, where.column);
    const int64_t top = place_along(img->height, box.height, y, where.row);
    int64_t first = 0, end = 0;
    rows_reached(*img, box, top, pixel_height, &first, &end);
    const size_t row_bytes = static_cast<size_t>(img->width) * 4, kept_bytes = row_bytes * static_cast<size_t>(end - first);
    uint8_t *const rows = img->pixels.get() + static_cast<size_t>(first) * row_bytes;
    c_ptr<uint8_t> kept(static_cast<uint8_t *>(std::malloc(kept_bytes > 0 ? kept_bytes : 1)));
    if (!kept) {
        set_err("failed to allocate a copy of %lld rows", static_cast<long long>(end - first));
        return 0;
    }
    std::memcpy(kept.get(), rows, kept_bytes);
    if (render_text_lines(img, box.lines.get(), box.line_count, box.encoding, left, top, box.width, opacity,
                          pixel_height, box.line_height, box.ascent, red, green, blue, where.align))
        return 1;
    std::memcpy(rows, kept.get(), kept_bytes);
    return 0;
}

// Lays text out and draws it: the one way text reaches a canvas.
int draw_text(rgba_image *img, const char *text, text_encoding encoding, int64_t x, int64_t y, int32_t pixel_height,
              float opacity, int red, int green, int blue, int placement)
{
    text_box box;
    return measure_text_box(text, encoding, pixel_height, &box) &&
           draw_measured_text(img, box, x, y, pixel_height, opacity, red, green, blue, placement);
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
    text_box box;
    if (!check_and_load(input_path, output_path, text, &img, &format) ||
        !measure_text_box(text, TEXT_BYTES, pixel_height, &box))
        return 0;
    const int64_t p = padding > 0 ? padding : 0;
    fill_rect(&img, x, y, box.width + 2 * p, box.height + 2 * p, box_red, box_green, box_blue);
    return draw_measured_text(&img, box, x + p, y + p, pixel_height, 1.0f, text_red, text_green, text_blue,
                              VANTLE_TOP_LEFT) &&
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
    text_box box;
    if (!measure_text_box(utf8, TEXT_UTF8, pixel_height, &box))
        return 0;
    *width = box.width;
    *height = box.height;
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
    codepoints cps{utf8 + std::min(start, length), utf8 + length, TEXT_UTF8};
    while (!cps.done()) {
        const char *at = cps.next_byte;
        const int cp = cps.next();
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
    text_box box;
    if (!measure_text_box(utf8, TEXT_UTF8, pixel_height, &box))
        return 0;
    *left = place_along(image->canvas.width, box.width, x, where.column);
    *top = place_along(image->canvas.height, box.height, y, where.row);
    *width = box.width;
    *height = box.height;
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

#pragma GCC visibility pop
