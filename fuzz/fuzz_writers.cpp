// Our encoders against stb_image_write's own on arbitrary sizes, pixels and
// qualities: any difference in the bytes is a finding; and the compact forms,
// which must decode (with stb_image) to the very pixels of the plain ones, a
// compact PNG being never larger than the plain one.
// One encoder a run, chosen by the input, on canvases small enough for
// thousands of runs a second.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_STDIO
#include <stb/stb_image.h>

#include "codecs/writers.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    // Sides up to 64 x 32: any shape of partial blocks and rows (rows longer
    // than the deflate window are the unit tests' business). The first byte
    // chooses the encoder: PNG, JPEG on SSE2 or on a wider path, a compact
    // PNG, or a compact JPEG on a wider path; where the CPU has them, the
    // second byte's bit 6 chooses AVX-512 over AVX2. The third byte's top two
    // bits name the JPEG's chroma sampling (0: by the quality, as stb's writer
    // chooses; a named one has no stb reference, and the SSE2 path's bytes
    // stand in), and the first byte's quotient by 5, when odd, has the
    // tables made of the pixels rather than of the quality. The fourth byte
    // is the JPEG quality.
    const int encoder = data[0] % 5, width = (data[1] & 63) + 1, height = (data[2] & 31) + 1;
    const int quality = data[3] % 100 + 1;
    const auto sampling = static_cast<jpeg_sampling>(data[2] >> 6);
    const bool widest = data[1] & 64, own_tables = data[0] / 5 % 2;
    data += 4;
    size -= 4;
    // The pixels repeat the rest of the input, so short inputs still make
    // long matches and long inputs noise.
    std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = data[i % size];
    jpeg_tables own;
    for (size_t i = 0; i < 64; ++i) {
        own.luma[i] = static_cast<uint8_t>(rgba[i % rgba.size()] | 1);
        own.chroma[i] = static_cast<uint8_t>(rgba[(i + 64) % rgba.size()] | 1);
    }
    const jpeg_tables *tables = sampling != JPEG_SAMPLING_BY_QUALITY && own_tables ? &own : nullptr;

    // The pixels stb decodes from a file, or none.
    auto pixels_of = [](const uint8_t *file, size_t n) {
        int w = 0, h = 0, channels = 0;
        stbi_uc *p = stbi_load_from_memory(file, static_cast<int>(n), &w, &h, &channels, 4);
        std::vector<uint8_t> px;
        if (p)
            px.assign(p, p + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
        stbi_image_free(p);
        return px;
    };
    if (encoder == 3) {
        // The exact form's bytes are stb's, which the PNG encoder is checked against.
        int exact_len = 0;
        unsigned char *exact = stbi_write_png_to_mem(rgba.data(), width * 4, width, height, 4, &exact_len);
        size_t len = 0;
        uint8_t *png = png_encode_compact(width, height, rgba.data(), &len);
        if (!exact || !png || pixels_of(png, len) != rgba || len > static_cast<size_t>(exact_len))
            std::abort();
        STBIW_FREE(exact);
        std::free(png);
        return 0;
    }
    if (encoder == 0) {
        int stb_len = 0;
        unsigned char *stb = stbi_write_png_to_mem(rgba.data(), width * 4, width, height, 4, &stb_len);
        std::vector<uint8_t> ours;
        const png_sink sink{
            [](void *c, const void *p, size_t n) {
                auto *v = static_cast<std::vector<uint8_t> *>(c);
                v->insert(v->end(), static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
            },
            [](void *c, size_t at, const void *p, size_t n) {
                auto *v = static_cast<std::vector<uint8_t> *>(c);
                if (at + n > v->size())
                    std::abort();
                std::memcpy(v->data() + at, p, n);
            },
            [](void *c, size_t at) {
                auto *v = static_cast<std::vector<uint8_t> *>(c);
                if (at > v->size())
                    std::abort();
                v->resize(at);
            },
            &ours};
        if (!stb || !png_encode(width, height, rgba.data(), sink) || ours.size() != static_cast<size_t>(stb_len) ||
            std::memcmp(stb, ours.data(), ours.size()) != 0)
            std::abort();
        STBIW_FREE(stb);
        return 0;
    }
    jpeg_path path = JPEG_PATH_SSE2;
    if (encoder != 1 && jpeg_has_avx2())
        path = widest && jpeg_has_avx512() ? JPEG_PATH_AVX512 : JPEG_PATH_AVX2;
    std::vector<uint8_t> want, got;
    auto append = [](void *context, void *bytes, int n) {
        auto *v = static_cast<std::vector<uint8_t> *>(context);
        v->insert(v->end(), static_cast<uint8_t *>(bytes), static_cast<uint8_t *>(bytes) + n);
    };
    auto put = [](void *context, const void *bytes, size_t n) {
        auto *v = static_cast<std::vector<uint8_t> *>(context);
        v->insert(v->end(), static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + n);
    };
    if (sampling == JPEG_SAMPLING_BY_QUALITY)
        stbi_write_jpg_to_func(append, &want, width, height, 4, rgba.data(), quality);
    else if (!jpeg_encode(width, height, rgba.data(), encode_settings{quality, false, sampling, tables}, put, &want,
                          JPEG_PATH_SSE2))
        std::abort();
    if (encoder == 4) {
        if (!jpeg_encode(width, height, rgba.data(), encode_settings{quality, true, sampling, tables}, put, &got, path) ||
            pixels_of(got.data(), got.size()) != pixels_of(want.data(), want.size()))
            std::abort();
        return 0;
    }
    if (!jpeg_encode(width, height, rgba.data(), encode_settings{quality, false, sampling, tables}, put, &got, path) ||
        got != want)
        std::abort();
    return 0;
}
