// Image files: reading and decoding them (stb behind the guards), choosing
// formats, and writing them so that the kernel's protections apply and an
// existing file is replaced only once the new one is complete.
#include "module.h"
#include "codecs/decoder_guards.h"
#include "codecs/jpeg/jpeg_decoder.h"
#include "codecs/png/png_decoder.h"
#include "codecs/webp/webp_codec.h"
#include "files/band_threads.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

namespace vantle_internal {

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

image_format format_from_path(const char *path, image_format fallback, format_set formats)
{
    if (!path)
        return fallback;
    if (formats == IMAGE_FUNCTION_FORMATS && str_ends_with_nocase(path, ".webp"))
        return IMAGE_FORMAT_WEBP;
    if (str_ends_with_nocase(path, ".jpg") || str_ends_with_nocase(path, ".jpeg"))
        return IMAGE_FORMAT_JPEG;
    if (str_ends_with_nocase(path, ".png"))
        return IMAGE_FORMAT_PNG;
    if (str_ends_with_nocase(path, ".bmp"))
        return IMAGE_FORMAT_BMP;
    return fallback;
}

// Only JPEG, PNG, BMP and WebP are told by their bytes; every other file is
// named by its path, and the answer only picks the fallback output format.
// (A WebP file reaches here only through the image functions.)
image_format detect_format(const uint8_t *b, size_t n, const char *path)
{
    const image_format by_name = format_from_path(path, IMAGE_FORMAT_PNG);
    if (is_webp(b, n))
        return IMAGE_FORMAT_WEBP;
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

// An input file opened for reading, as far as its end was when opened.
struct input_file {
    fd_holder f;
    size_t size = 0;
    int error = 0; // of the read that failed
    bool failed = false;
};

// Opens the file and takes its length. The decoder takes the length as an
// int, so files of 2 GiB or more are refused before they are read.
static int open_input(const char *path, input_file *in)
{
    in->f = fd_holder(open(path, O_RDONLY | O_CLOEXEC));
    struct stat st;
    int why = in->f.fd < 0 || fstat(in->f.fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    const off_t end = why == 0 ? lseek(in->f.fd, 0, SEEK_END) : -1;
    why = end < 0 && why == 0 ? errno : why;
    if (end < 0) {
        set_err("cannot read file: %s", path);
        s_errno = why;
        return 0;
    }
    if (end == 0) {
        set_err("cannot read file: %s (empty file)", path);
        return 0;
    }
    if (end >= max_canvas_bytes) {
        set_err("cannot read file: %s (2 GiB or larger)", path);
        return 0;
    }
    in->size = static_cast<size_t>(end);
    return 1;
}

// n bytes of the file from offset on. A file found shorter than it was when
// opened fails as a failed read does.
static bool read_piece(input_file *in, uint64_t offset, uint8_t *to, size_t n)
{
    size_t got = 0;
    while (got < n && !in->failed) {
        const ssize_t r = pread(in->f.fd, to + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            in->error = r < 0 ? errno : 0;
            in->failed = true;
            break;
        }
        got += static_cast<size_t>(r);
    }
    return got == n;
}

static int read_failure(const char *path, const input_file &in)
{
    set_err("cannot read file: %s", path);
    s_errno = in.error;
    return 0;
}

// The whole of an opened file.
static int read_opened(const char *path, input_file *in, c_ptr<uint8_t> *data, size_t *size)
{
    c_ptr<uint8_t> buf(static_cast<uint8_t *>(std::malloc(in->size)));
    if (!buf) {
        set_err("cannot read file: %s (out of memory)", path);
        return 0;
    }
    if (!read_piece(in, 0, buf.get(), in->size))
        return read_failure(path, *in);
    *data = std::move(buf);
    *size = in->size;
    return 1;
}

// Reads the whole file, as far as its end was when it was opened.
int read_file(const char *path, c_ptr<uint8_t> *data, size_t *size)
{
    input_file in;
    return open_input(path, &in) && read_opened(path, &in, data, size);
}

// The decoder copies bytes of the file into some of its reasons (an unknown
// chunk's type): all but printable ASCII are shown as \xNN, so that a file
// cannot put control sequences into the caller's logs.
static const char *escape_reason(const char *reason, char (&out)[4 * 64])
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

// Our own decoders, for the files they take; null leaves the file to stb.
static uint8_t *decode_regular(const uint8_t *data, size_t size, int32_t *width, int32_t *height)
{
    if (uint8_t *pixels = jpeg_decode_regular(data, size, width, height))
        return pixels;
    return png_decode_regular(data, size, width, height);
}

// Where an index past the palette's end could be read, a copy of the file
// with the black palette put in (see decoder_guards.h), into *copy; answers
// the reason when that copy cannot be made, else null.
static const char *complete_palette(const uint8_t *data, size_t size, c_ptr<uint8_t> *copy)
{
    const size_t at = png_black_palette_offset(data, size);
    if (!at)
        return nullptr;
    if (size > INT_MAX - black_palette_bytes)
        return "image too large";
    copy->reset(png_insert_black_palette(data, size, at));
    return *copy ? nullptr : "outofmem";
}

static int decode_image(const char *path, const uint8_t *data, size_t size, rgba_image *out, format_set formats)
{
    if (const char *why = decode_refusal(data, size)) {
        set_err("cannot decode image %s (%s)", path, why);
        return 0;
    }
    int w = 0, h = 0, channels = 0;
    c_ptr<uint8_t> pixels;
    if (formats == IMAGE_FUNCTION_FORMATS && is_webp(data, size)) {
        const char *why = nullptr;
        pixels.reset(webp_decode(data, size, max_canvas_bytes, &w, &h, &why));
        if (!pixels) {
            set_err("cannot decode image %s (%s)", path, why);
            return 0;
        }
    } else if (is_pnm16(data, size)) {
        pixels.reset(decode_pnm16(data, size, &w, &h));
        if (!pixels) {
            set_err("cannot decode image %s (outofmem)", path);
            return 0;
        }
    } else if (pixels.reset(decode_regular(data, size, &w, &h)); !pixels) {
        c_ptr<uint8_t> completed;
        if (const char *why = complete_palette(data, size, &completed)) {
            set_err("cannot decode image %s (%s)", path, why);
            return 0;
        }
        const uint8_t *file = completed ? completed.get() : data;
        const size_t file_size = completed ? size + black_palette_bytes : size;
        // Held until the reason is copied out.
        static std::mutex shared_reason;
        std::unique_lock<std::mutex> turn(shared_reason, std::defer_lock);
        if (decode_writes_shared_reason(data, size))
            turn.lock();
        stbi_clear_failure_reason();
        pixels.reset(stbi_load_from_memory(file, static_cast<int>(file_size), &w, &h, &channels, 4));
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
static int read_file_metadata(const uint8_t *data, size_t size, image_metadata *meta)
{
    if (meta && !read_metadata(data, size, meta)) {
        set_err("out of memory reading the image's metadata");
        return 0;
    }
    return 1;
}

int load_image(const char *path, rgba_image *out, image_format *format, image_metadata *meta, file_bytes *read,
               format_set formats)
{
    // The bytes go once decoded, before the caller draws and saves.
    file_bytes file = read ? std::move(*read) : file_bytes{};
    if (!file.data && !read_file(path, &file.data, &file.size))
        return 0;
    const uint8_t *data = file.data.get();
    rgba_image img;
    if (!decode_image(path, data, file.size, &img, formats) || !read_file_metadata(data, file.size, meta))
        return 0;
    *format = detect_format(data, file.size, path);
    *out = std::move(img);
    clear_err();
    return 1;
}

static const uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

static bool is_png(const uint8_t *data, size_t size) { return size >= 8 && std::memcmp(data, png_signature, 8) == 0; }

// A file's bytes held in memory, read in pieces by the PNG decoder.
struct held_file {
    const uint8_t *data;
    size_t size;
};

static bool read_held_piece(void *context, uint64_t offset, uint8_t *to, size_t n)
{
    const auto *f = static_cast<const held_file *>(context);
    if (offset > f->size || n > f->size - offset)
        return false;
    std::memcpy(to, f->data + offset, n);
    return true;
}

// The decoder of held bytes that stream a band at a time: a JPEG's or a
// PNG's, the other left null; neither for a file the whole path must take.
struct held_decoder {
    held_file bytes;
    jpeg_rows_ptr jpeg = nullptr;
    png_rows_ptr png = nullptr;
    int32_t width = 0, height = 0;
    image_format format = IMAGE_FORMAT_JPEG;

    png_file png_source() { return {read_held_piece, bytes.size, &bytes}; }
    bool open()
    {
        if (decode_refusal(bytes.data, bytes.size))
            return false;
        if (is_png(bytes.data, bytes.size)) {
            format = IMAGE_FORMAT_PNG;
            png = png_rows_open(png_source(), &width, &height);
            return png != nullptr;
        }
        jpeg = jpeg_rows_open(bytes.data, bytes.size, &width, &height);
        return jpeg != nullptr;
    }
};

int open_image(const char *path, rgba_image *out, image_format *format, image_metadata *meta, file_bytes *held,
               format_set formats)
{
    file_bytes file;
    if (!read_file(path, &file.data, &file.size))
        return 0;
    const uint8_t *data = file.data.get();
    held_decoder decoder{{data, file.size}};
    if (!decoder.open())
        return load_image(path, out, format, meta, &file, formats);
    if (!read_file_metadata(data, file.size, meta))
        return 0;
    *out = {};
    out->width = decoder.width;
    out->height = decoder.height;
    *format = decoder.format;
    *held = std::move(file);
    return 1;
}

int decode_held(const char *path, const file_bytes &held, rgba_image *out)
{
    return decode_image(path, held.data.get(), held.size, out, IMAGE_FUNCTION_FORMATS);
}

// As load_image, for a file's bytes held by the caller, with the same limit.
int load_image_memory(const uint8_t *data, size_t size, rgba_image *out, image_format *format, image_metadata *meta,
                      format_set formats)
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
    if (!decode_image(name, data, size, &img, formats) || !read_file_metadata(data, size, meta))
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
    size_t written = 0;    // to the file already, before those in `data`
    bool seekable = true;  // false for a pipe or a terminal, written only in order
    bool failed = false;
    int error = 0; // errno of a failed write
};

constexpr size_t sink_block = 64 * 1024;

static bool grow_sink(byte_sink *sink, size_t needed)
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

static void fail_sink(byte_sink *sink, int error)
{
    sink->failed = true;
    sink->error = error;
}

// Writes to the file at its end, or at `at` over what is there.
static void write_all(byte_sink *sink, const void *bytes, size_t n, off_t at = -1)
{
    const auto *p = static_cast<const uint8_t *>(bytes);
    while (n > 0 && !sink->failed) {
        const ssize_t done = at < 0 ? write(sink->fd, p, n) : pwrite(sink->fd, p, n, at);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            fail_sink(sink, done < 0 ? errno : ENOSPC);
            return;
        }
        p += done;
        n -= static_cast<size_t>(done);
        if (at < 0)
            sink->written += static_cast<size_t>(done);
        else
            at += done;
    }
}

static void flush_sink(byte_sink *sink)
{
    write_all(sink, sink->data.get(), sink->used);
    sink->used = 0;
}

// A file gets whole blocks, at offsets that are multiples of the block: the
// kernel then caches it in fewer, larger pieces, which costs less to write
// and, once the file is replaced, to free.
static void put_in_blocks(byte_sink *sink, const uint8_t *bytes, size_t n)
{
    while (n > 0 && !sink->failed) {
        if (sink->used == 0 && n >= sink->capacity) {
            const size_t whole = n - n % sink->capacity;
            write_all(sink, bytes, whole);
            bytes += whole, n -= whole;
            continue;
        }
        const size_t part = std::min(n, sink->capacity - sink->used);
        std::memcpy(sink->data.get() + sink->used, bytes, part);
        sink->used += part;
        bytes += part, n -= part;
        if (sink->used == sink->capacity)
            flush_sink(sink);
    }
}

static void put_bytes(byte_sink *sink, const void *bytes, size_t n)
{
    if (sink->failed)
        return;
    if (sink->fd >= 0) {
        put_in_blocks(sink, static_cast<const uint8_t *>(bytes), n);
        return;
    }
    if (n > sink->capacity - sink->used && !grow_sink(sink, sink->used + n)) {
        sink->failed = true;
        return;
    }
    std::memcpy(sink->data.get() + sink->used, bytes, n);
    sink->used += n;
}

static void write_to_sink(void *context, void *data, int size)
{
    put_bytes(static_cast<byte_sink *>(context), data, static_cast<size_t>(size));
}

static void put_to_sink(void *context, const void *data, size_t size) { put_bytes(static_cast<byte_sink *>(context), data, size); }

// Writes over n bytes already put, from `offset` in the output.
static void patch_sink(byte_sink *sink, size_t offset, const void *bytes, size_t n)
{
    const auto *p = static_cast<const uint8_t *>(bytes);
    if (sink->failed)
        return;
    if (offset < sink->written) {
        const size_t in_file = std::min(n, sink->written - offset);
        write_all(sink, p, in_file, static_cast<off_t>(offset));
        p += in_file, n -= in_file, offset += in_file;
    }
    if (n > 0)
        std::memcpy(sink->data.get() + (offset - sink->written), p, n);
}

// Drops every byte put from `offset` on.
static void truncate_sink(byte_sink *sink, size_t offset)
{
    if (sink->failed)
        return;
    if (offset >= sink->written) {
        sink->used = offset - sink->written;
        return;
    }
    if (ftruncate(sink->fd, static_cast<off_t>(offset)) != 0 || lseek(sink->fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        fail_sink(sink, errno);
        return;
    }
    sink->written = offset;
    sink->used = 0;
}

// Hands a whole encoded file to the sink; an empty memory sink takes the
// block itself rather than a copy.
static void put_block(byte_sink *sink, c_ptr<uint8_t> block, size_t size)
{
    if (sink->fd < 0 && !sink->data) {
        sink->data = std::move(block);
        sink->used = sink->capacity = size;
        return;
    }
    put_bytes(sink, block.get(), size);
}

// A streamed job's rows: decoded a band at a time (or, without a decoder,
// made by the painter alone), painted and encoded before the next band.
// Abandoned when the decoder finds the file irregular after all, or the
// painter fails: the whole-image path does the job then.
struct streamed_rows {
    jpeg_rows *decoder;
    const band_painter *painter;
    png_rows *png = nullptr; // the decoder of a PNG, whose rows the writer asks for
    bool abandoned = false;
    const uint8_t *file = nullptr; // a JPEG's bytes, opened again for a second pass
    size_t file_size = 0;
    jpeg_rows_ptr reopened = nullptr;
    png_file png_source = {}; // where a PNG is opened again for one, when it can be
    png_rows_ptr png_reopened = nullptr;
};

// A canvas to encode, in a format, with the metadata segments or chunks to
// put in (null for none): the writers' very bytes with those inserted where
// the format keeps them, after the JPEG's JFIF header or the PNG's IHDR; the
// WebP writer places its chunks itself. A streamed job has rows in place of
// the pixels; a file made already (an animation) its bytes, put as they are.
struct encoding {
    int32_t width;
    int32_t height;
    const uint8_t *pixels;
    image_format format;
    const owned_bytes *metadata = nullptr;
    encode_settings settings = {};
    streamed_rows *stream = nullptr;
    const owned_bytes *made = nullptr;
};

constexpr size_t jpeg_metadata_at = 20; // SOI and the 16-byte APP0
constexpr size_t png_metadata_at = 33;  // the signature and IHDR

// Passes the writer's bytes on, inserting a block once `at` bytes have gone;
// the writer's offsets from `at` on are the sink's less the block's size.
struct splicing_sink {
    byte_sink *sink;
    const owned_bytes *insert;
    size_t at;
    size_t seen = 0;
    size_t inserted = 0;
};

static void put_spliced(void *context, const void *data, size_t size)
{
    auto *s = static_cast<splicing_sink *>(context);
    const auto *bytes = static_cast<const uint8_t *>(data);
    if (s->insert && s->seen + size >= s->at) {
        const size_t before = s->at - s->seen;
        put_bytes(s->sink, bytes, before);
        put_bytes(s->sink, s->insert->data, s->insert->size);
        s->inserted = s->insert->size;
        s->insert = nullptr;
        bytes += before, size -= before, s->seen += before;
    }
    put_bytes(s->sink, bytes, size);
    s->seen += size;
}

static size_t sink_offset(const splicing_sink *s, size_t offset) { return offset >= s->at ? offset + s->inserted : offset; }

static void patch_spliced(void *context, size_t offset, const void *data, size_t size)
{
    auto *s = static_cast<splicing_sink *>(context);
    patch_sink(s->sink, sink_offset(s, offset), data, size);
}

static void truncate_spliced(void *context, size_t offset)
{
    auto *s = static_cast<splicing_sink *>(context);
    truncate_sink(s->sink, sink_offset(s, offset));
}

// The rows of a band go to the writer once painted. Once the output has
// failed they are only decoded, so that a file found irregular later is
// still left to the whole-image path, which tells what is wrong with it.
struct band_writer {
    streamed_rows *rows;
    jpeg_stream *out;
    byte_sink *sink;
    int32_t width;
    bool paint_failed = false;

    bool paint(uint8_t *pixels, int32_t first, int32_t count)
    {
        const band_painter &painter = *rows->painter;
        paint_failed = paint_failed || !painter.paint(painter.context, pixels, width, first, count);
        return !paint_failed;
    }
    // A band the writer asks for, decoded first where there is a decoder.
    bool make(uint8_t *pixels, int32_t first, int32_t count);
};

// Rows a band: a few writer units, so that a band's overheads stay small
// beside its pixels and the band stays a small part of a large image; for a
// JPEG written as PNG, twice the tallest MCU, which the decoder needs.
constexpr int32_t band_units = 2;
constexpr int32_t png_band_rows = 16;
constexpr int32_t jpeg_to_png_band_rows = 64;

bool band_writer::make(uint8_t *pixels, int32_t first, int32_t count)
{
    const bool decoded = rows->png       ? png_rows_read(*rows->png, first, count, pixels)
                         : rows->decoder ? jpeg_rows_band(*rows->decoder, jpeg_to_png_band_rows, first, pixels)
                                         : true;
    return decoded && paint(pixels, first, count);
}

static void write_band(void *context, uint8_t *pixels, int32_t first, int32_t count)
{
    auto *b = static_cast<band_writer *>(context);
    if (!b->sink->failed && b->paint(pixels, first, count))
        jpeg_stream_band(*b->out, pixels, count);
}

static bool make_band(void *context, int32_t first, int32_t count, uint8_t *pixels)
{
    return static_cast<band_writer *>(context)->make(pixels, first, count);
}

// One pass over the rows: decoded (the decoder opened again for a second
// pass; a PNG's rows come twice only from bytes held) or made by the painter alone,
// each band painted and handed to the writer. A PNG's rows are decoded to the
// end even once the output has failed, as a JPEG's are.
static bool stream_pass(const encoding &e, band_writer &writer, int32_t band_rows, uint8_t *band, bool again)
{
    streamed_rows &rows = *e.stream;
    if (rows.decoder) {
        int32_t width = 0, height = 0;
        if (again && !(rows.reopened = jpeg_rows_open(rows.file, rows.file_size, &width, &height)))
            return false;
        if (again)
            rows.decoder = rows.reopened.get();
        return jpeg_rows_decode(*rows.decoder, row_bands{band_rows, band, write_band, &writer});
    }
    if (again && rows.png) {
        int32_t width = 0, height = 0;
        if (!rows.png_source.read || !(rows.png_reopened = png_rows_open(rows.png_source, &width, &height)))
            return false;
        rows.png = rows.png_reopened.get();
    }
    for (int32_t first = 0; first < e.height && (rows.png || !writer.sink->failed); first += band_rows) {
        const int32_t count = std::min(band_rows, e.height - first);
        if (!writer.make(band, first, count))
            return false;
        if (!writer.sink->failed)
            jpeg_stream_band(*writer.out, band, count);
    }
    return true;
}

static bool encode_streamed_jpeg(byte_sink *sink, const encoding &e, band_writer &writer)
{
    const owned_bytes *insert = e.metadata && e.metadata->size > 0 ? e.metadata : nullptr;
    splicing_sink spliced{sink, insert, jpeg_metadata_at};
    const jpeg_stream_ptr out = jpeg_stream_start(e.width, e.height, e.settings, put_spliced, &spliced);
    const int32_t band_rows = out ? band_units * jpeg_stream_unit(*out) : 0;
    // Compact tables count every band before writing one: those go on one
    // thread.
    const int threads = out && jpeg_stream_writes(*out) ? band_threads(e.width, e.height) : 1;
    const band_source source{band_rows, make_band, &writer};
    const int threaded = threads > 1 ? stream_bands_threaded(*out, e.stream->decoder, *e.stream->painter, source,
                                                             e.width, e.height, threads, sink->failed)
                                     : -1;
    if (threaded >= 0)
        return threaded == 1 && !jpeg_stream_end_pass(*out);
    const size_t band_bytes = static_cast<size_t>(e.width) * 4 * static_cast<size_t>(band_rows);
    c_ptr<uint8_t> band(out ? static_cast<uint8_t *>(std::malloc(band_bytes)) : nullptr);
    if (!band)
        return false;
    writer.out = out.get();
    for (bool again = false;; again = true) {
        if (!stream_pass(e, writer, band_rows, band.get(), again) || writer.paint_failed)
            return false;
        if (!jpeg_stream_end_pass(*out))
            return true;
    }
}

static bool encode_streamed(byte_sink *sink, const encoding &e)
{
    band_writer writer{e.stream, nullptr, sink, e.width};
    bool done;
    if (e.format == IMAGE_FORMAT_JPEG) {
        done = encode_streamed_jpeg(sink, e, writer);
    } else {
        splicing_sink spliced{sink, nullptr, png_metadata_at};
        const int32_t band_rows = e.stream->decoder ? jpeg_to_png_band_rows : png_band_rows;
        done = png_encode_bands(e.width, e.height, band_source{band_rows, make_band, &writer},
                                png_sink{put_spliced, patch_spliced, truncate_spliced, &spliced});
    }
    if (!done) {
        e.stream->abandoned = true;
        return false;
    }
    if (sink->fd >= 0)
        flush_sink(sink);
    return !sink->failed;
}

// Encodes the canvas into the sink; answers whether every byte got there.
static bool encode_image(byte_sink *sink, const encoding &e)
{
    if (e.stream)
        return encode_streamed(sink, e);
    if (e.made) {
        put_bytes(sink, e.made->data, e.made->size);
        if (sink->fd >= 0)
            flush_sink(sink);
        return !sink->failed;
    }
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
    case IMAGE_FORMAT_WEBP:
        written = webp_encode(e.width, e.height, e.pixels, e.settings, insert ? insert->data : nullptr,
                              insert ? insert->size : 0, put_to_sink, sink);
        break;
    default: {
        if (!e.settings.compact) {
            // The length of the image data goes in last, which a stream
            // cannot take: a PNG for one is made in memory first.
            byte_sink whole;
            byte_sink *to = sink->seekable ? sink : &whole;
            splicing_sink spliced{to, insert, png_metadata_at};
            written = png_encode(e.width, e.height, e.pixels, png_sink{put_spliced, patch_spliced, truncate_spliced, &spliced});
            if (to != sink) {
                written = written && !whole.failed;
                put_bytes(sink, whole.data.get(), whole.used);
            }
            break;
        }
        size_t size = 0;
        c_ptr<uint8_t> png(png_encode_compact(e.width, e.height, e.pixels, &size));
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

// Encodes the canvas into fd; answers whether every byte got there.
static bool encode_to_fd(int fd, const encoding &e)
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

static bool split_path(int at, const char *path, output_place *out)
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
static bool symlinks_protected()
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
static bool may_follow_link(int dir, const struct stat &link)
{
    struct stat d;
    if (fstat(dir, &d) != 0)
        return false;
    if (link.st_uid == geteuid() || (d.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH) || link.st_uid == d.st_uid)
        return true;
    return !symlinks_protected();
}

static bool resolve_output(const char *path, output_place *out)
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
static bool link_unnamed(int fd, const output_place &place, const char *name)
{
    if (linkat(fd, "", place.dir.fd, name, AT_EMPTY_PATH) == 0)
        return true;
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, proc, place.dir.fd, name, AT_SYMLINK_FOLLOW) == 0;
}

// A fresh name beside the target, for moving a complete file over it.
static void temp_name(char (&name)[40])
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
static bool take_over_attributes(int fd, const struct stat *old)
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
static bool write_replacing(const output_place &place, const struct stat *old, const encoding &e)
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

static bool is_stream(mode_t mode) { return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISSOCK(mode); }

// Pipes, character devices and sockets are written through in place, into
// the very file that fd opened; nothing else ever is. A reader that has gone
// makes the write fail with EPIPE; the SIGPIPE that comes with it would end
// the host program, so it is blocked meanwhile and, if the write raised it,
// taken from the pending set before the caller's mask comes back.
static bool write_through(int fd, const encoding &e)
{
    // What reaches a stream cannot be taken back if the job is abandoned.
    if (e.stream) {
        e.stream->abandoned = true;
        return false;
    }
    sigset_t pipe_only, saved, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &saved);
    sigpending(&pending);
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;

    byte_sink sink;
    sink.fd = fd;
    sink.seekable = false;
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
static opened_kind open_existing(int dir, const char *name, int follow, fd_holder *f, struct stat *st)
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
static int check_writable(int32_t width, int32_t height, image_format format)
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
    if (format == IMAGE_FORMAT_WEBP && (width > webp_max_side || height > webp_max_side)) {
        set_err("image too large to write as WebP: %dx%d pixels (at most %d a side)", width, height, webp_max_side);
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
static bool write_image_file(const char *path, const encoding &e)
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
               const owned_bytes *metadata, const encode_settings &settings)
{
    if (!check_writable(width, height, format))
        return 0;
    if (!write_image_file(path, {width, height, pixels, format, metadata, settings})) {
        const int why = errno; // the system's reason, for the caller to name
        set_err("failed to write image to %s", path);
        s_errno = why;
        errno = why;
        return 0;
    }
    return 1;
}

int save_file_bytes(const char *path, const owned_bytes &file)
{
    encoding e{0, 0, nullptr, IMAGE_FORMAT_PNG};
    e.made = &file;
    if (!write_image_file(path, e)) {
        const int why = errno;
        set_err("failed to write animation to %s", path);
        s_errno = why;
        errno = why;
        return 0;
    }
    return 1;
}

// The bytes save_image would write, in one block of memory for the caller.
int encode_image_memory(int32_t width, int32_t height, const uint8_t *pixels, image_format format, void **data,
                        size_t *size, const owned_bytes *metadata, const encode_settings &settings)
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

static int write_streamed(const char *output_path, encoding e, streamed_rows &&rows)
{
    e.stream = &rows;
    if (write_image_file(output_path, e))
        return 1;
    if (rows.abandoned)
        return -1;
    const int why = errno; // the system's reason, for the caller to name
    set_err("failed to write image to %s", output_path);
    s_errno = why;
    errno = why;
    return 0;
}

static bool read_input_piece(void *c, uint64_t offset, uint8_t *to, size_t n)
{
    return read_piece(static_cast<input_file *>(c), offset, to, n);
}

// A PNG read in pieces and written as PNG or JPEG; a file found not to be
// regular is left to the whole-image path, one that cannot be read fails as
// reading it whole would.
static int stream_png(const char *input_path, const char *output_path, const band_painter &painter, input_file *in)
{
    int32_t width = 0, height = 0;
    const png_rows_ptr decoder = png_rows_open(png_file{read_input_piece, in->size, in}, &width, &height);
    const image_format format = format_from_path(output_path, IMAGE_FORMAT_PNG);
    int done = -1;
    if (decoder && format != IMAGE_FORMAT_BMP && check_writable(width, height, format) &&
        painter.prepare(painter.context, width, height))
        done = write_streamed(output_path, {width, height, nullptr, format}, {nullptr, &painter, decoder.get()});
    return done < 0 && in->failed ? read_failure(input_path, *in) : done;
}

// A JPEG read in pieces and written as JPEG or PNG, as stream_png does (the
// writer's default settings never ask for the rows twice). The guards' walk
// over the whole file is not needed first: every file they refuse is one the
// decoder turns down when opened (a table of over 256 codes) or finds
// irregular by the scan's end at the latest (too few bytes for the blocks, a
// second scan), and the whole-image path then refuses it with the same reason.
static int stream_jpeg_file(const char *input_path, const char *output_path, const band_painter &painter,
                            input_file *in)
{
    int32_t width = 0, height = 0;
    const jpeg_file file{read_input_piece, in->size, in};
    const jpeg_rows_ptr decoder = jpeg_rows_open(file, &width, &height);
    const image_format format = format_from_path(output_path, IMAGE_FORMAT_JPEG);
    int done = -1;
    if (decoder && format != IMAGE_FORMAT_BMP && check_writable(width, height, format) &&
        painter.prepare(painter.context, width, height))
        done = write_streamed(output_path, {width, height, nullptr, format}, {decoder.get(), &painter});
    return done < 0 && in->failed ? read_failure(input_path, *in) : done;
}

// A JPEG drawn on and written as JPEG or PNG a band at a time, for the files
// whose segments the decoder proves regular, and a PNG that its decoder takes;
// every other job, and any the decoder gives up half-way, is left to the
// whole-image path with nothing written.
int stream_image(const char *input_path, const char *output_path, const band_painter &painter, file_bytes *read)
{
    input_file in;
    if (!open_input(input_path, &in))
        return -1;
    uint8_t head[8];
    const bool known = in.size >= 2 && read_piece(&in, 0, head, std::min<size_t>(in.size, 8));
    if (known && is_png(head, std::min<size_t>(in.size, 8)))
        return stream_png(input_path, output_path, painter, &in);
    if (known && head[0] == 0xFF && head[1] == 0xD8)
        return stream_jpeg_file(input_path, output_path, painter, &in);
    if (!in.failed)
        read_opened(input_path, &in, &read->data, &read->size);
    return -1;
}

int stream_held(const uint8_t *data, size_t size, const char *output_path, const band_painter &painter,
                const encode_settings &settings, const owned_bytes *metadata)
{
    held_decoder d{{data, size}};
    if (!d.open() || !check_writable(d.width, d.height, IMAGE_FORMAT_JPEG) ||
        !painter.prepare(painter.context, d.width, d.height))
        return -1;
    streamed_rows rows{d.jpeg.get(), &painter, d.png.get(), false, data, size};
    if (d.png)
        rows.png_source = d.png_source();
    return write_streamed(output_path, {d.width, d.height, nullptr, IMAGE_FORMAT_JPEG, metadata, settings},
                          std::move(rows));
}

int stream_canvas(const char *output_path, int32_t width, int32_t height, const band_painter &painter)
{
    const image_format format = format_from_path(output_path, IMAGE_FORMAT_PNG);
    if (format == IMAGE_FORMAT_BMP || !check_writable(width, height, format) || !painter.prepare(painter.context, width, height))
        return -1;
    return write_streamed(output_path, {width, height, nullptr, format}, {nullptr, &painter});
}

} // namespace vantle_internal
