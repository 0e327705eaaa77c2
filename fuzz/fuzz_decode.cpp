// Arbitrary bytes as a JPEG or PNG, decoded through the library (its own
// decoders where they take the file, stb where they do not) and by stb
// alone, which only this target compiles in, configured as the library
// configures it: the same pixels, or the same failure text. Files the
// library's guards refuse before any decoder sees them are the guards'
// business, not this comparison's; so are those for which stb reads memory
// it never wrote (a palette index past the palette), told by two decodes
// over stacks filled differently; other formats are fuzz_load's. A PNG read
// in pieces, a band of rows at a time, and a JPEG's bands asked for one by
// one, must give what the whole decoders give, or be refused where they are.
#include "vantle.h"

#include "codecs/decoder_guards.h"
#include "codecs/jpeg/jpeg_decoder.h"
#include "codecs/png/png_decoder.h"
#include "codecs/writers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codecs/stb_reference.h"

namespace {

// Fills the stack below the caller's frame, where the next call's frames go.
[[gnu::noinline]] void fill_stack(uint8_t fill)
{
    volatile uint8_t area[64 * 1024];
    for (auto &b : area)
        b = fill;
}

// stb's decode, on a stack left filled with the byte given.
[[gnu::noinline]] uint8_t *reference_decode(const uint8_t *data, size_t size, int *w, int *h, uint8_t fill)
{
    fill_stack(fill);
    int channels = 0;
    stbi__g_failure_reason = nullptr; // as the library forgets an earlier failure's
    return stbi_load_from_memory(data, static_cast<int>(size), w, h, &channels, 4);
}

// Whether the decode reads memory it never wrote.
[[gnu::noinline]] bool reads_stale_memory(const uint8_t *data, size_t size, const uint8_t *pixels, int w, int h)
{
    int w2 = 0, h2 = 0;
    c_ptr<uint8_t> again(reference_decode(data, size, &w2, &h2, 0xA5));
    return !again || std::memcmp(again.get(), pixels, size_t(w) * size_t(h) * 4) != 0;
}

// A file in memory read in pieces, as a file on disk is.
struct memory {
    const uint8_t *data;
    size_t size;
};

bool read_from(void *c, uint64_t offset, uint8_t *to, size_t n)
{
    const auto *f = static_cast<const memory *>(c);
    if (offset > f->size || f->size - offset < n)
        return false;
    std::memcpy(to, f->data + offset, n);
    return true;
}

// The PNG decoder read in pieces against the whole one, in bands of a few
// rows, the first band read twice.
void same_rows_as_whole(const uint8_t *data, size_t size)
{
    memory m{data, size};
    const png_file file{read_from, size, &m};
    int32_t w = 0, h = 0, rows_w = 0, rows_h = 0;
    c_ptr<uint8_t> whole(png_decode_regular(data, size, &w, &h));
    const png_rows_ptr rows = png_rows_open(file, &rows_w, &rows_h);
    if (!rows) {
        if (whole)
            std::abort();
        return;
    }
    const size_t line = size_t(rows_w) * 4;
    c_ptr<uint8_t> pixels(static_cast<uint8_t *>(std::malloc(line * size_t(rows_h))));
    if (!pixels)
        return;
    const int32_t band = 7;
    bool ok = png_rows_read(*rows, 0, std::min(band, rows_h), pixels.get());
    for (int32_t first = 0; ok && first < rows_h; first += band)
        ok = png_rows_read(*rows, first, std::min(band, rows_h - first), pixels.get() + size_t(first) * line);
    if (ok != (whole != nullptr) || (ok && (w != rows_w || h != rows_h || std::memcmp(whole.get(), pixels.get(), line * size_t(h)) != 0)))
        std::abort();
}

// The JPEG decoder's bands of 64 rows, the first asked for twice, against
// its whole decode; from memory, or read in pieces through a window of a few
// bytes, which the size of the file chooses.
void same_bands_as_whole(const uint8_t *data, size_t size)
{
    int32_t w = 0, h = 0, bands_w = 0, bands_h = 0;
    c_ptr<uint8_t> whole(jpeg_decode_regular(data, size, &w, &h));
    memory m{data, size};
    const size_t window = size % 3 == 0 ? 0 : 2 + size % 61;
    const jpeg_rows_ptr rows = window ? jpeg_rows_open(jpeg_file{read_from, size, &m}, &bands_w, &bands_h, JPEG_PATH_AUTO, window)
                                      : jpeg_rows_open(data, size, &bands_w, &bands_h);
    if (!rows) {
        if (whole)
            std::abort();
        return;
    }
    const size_t line = size_t(bands_w) * 4;
    c_ptr<uint8_t> pixels(static_cast<uint8_t *>(std::malloc(line * size_t(bands_h))));
    if (!pixels)
        return;
    bool ok = jpeg_rows_band(*rows, 64, 0, pixels.get());
    for (int32_t first = 0; ok && first < bands_h; first += 64)
        ok = jpeg_rows_band(*rows, 64, first, pixels.get() + size_t(first) * line);
    if (ok != (whole != nullptr) || (ok && std::memcmp(whole.get(), pixels.get(), line * size_t(h)) != 0))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const bool jpeg = size >= 2 && data[0] == 0xFF && data[1] == 0xD8;
    const bool png = size >= 8 && std::memcmp(data, png_signature, 8) == 0;
    if (png)
        same_rows_as_whole(data, size);
    if (jpeg)
        same_bands_as_whole(data, size);
    if ((!jpeg && !png) || decode_refusal(data, size))
        return 0;
    vantle_image *image = vantle_image_load_memory(data, size);
    const std::string library_error = image ? "" : vantle_last_error();
    int w = 0, h = 0;
    c_ptr<uint8_t> reference(reference_decode(data, size, &w, &h, 0x00));
    if (image) {
        if (!reference || vantle_image_width(image) != w || vantle_image_height(image) != h ||
            (std::memcmp(vantle_image_pixels(image), reference.get(), size_t(w) * size_t(h) * 4) != 0 &&
             !reads_stale_memory(data, size, reference.get(), w, h)))
            std::abort();
    } else if (reference) {
        // Only running out of memory (or an empty image) may fail a file stb decodes.
        if (w > 0 && h > 0 && library_error.find("outofmem") == std::string::npos &&
            library_error.find("out of memory") == std::string::npos)
            std::abort();
    } else {
        const char *why = stbi_failure_reason();
        bool printable = why && *why;
        for (const char *p = why; printable && *p; ++p)
            printable = *p >= 0x20 && *p < 0x7F;
        if (printable && library_error != std::string("cannot decode image from memory (") + why + ")")
            std::abort();
    }
    vantle_image_free(image);
    return 0;
}
