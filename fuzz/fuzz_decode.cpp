// Arbitrary bytes as a JPEG or PNG, decoded through the library (its own
// decoders where they take the file, stb where they do not) and by stb
// alone, which only this target compiles in, configured as the library
// configures it: the same pixels, or the same failure text. Files the
// library's guards refuse before any decoder sees them are the guards'
// business, not this comparison's; so are those for which stb reads memory
// it never wrote (a palette index past the palette), told by two decodes
// over stacks filled differently; other formats are fuzz_load's.
#include "vantle.h"

#include "codecs/decoder_guards.h"
#include "codecs/writers.h"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const bool jpeg = size >= 2 && data[0] == 0xFF && data[1] == 0xD8;
    const bool png = size >= 8 && std::memcmp(data, png_signature, 8) == 0;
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
