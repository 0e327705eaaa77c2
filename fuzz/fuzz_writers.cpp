// Our encoders against stb_image_write's own on arbitrary sizes and pixels:
// any difference in the bytes is a finding. One encoder a run, chosen by the
// input, on canvases small enough for thousands of runs a second.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

#include "writers.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    // Sides up to 64 x 32: any shape of partial blocks and rows (rows longer
    // than the deflate window are the unit tests' business). The first byte
    // chooses the encoder: PNG, or JPEG on one of its instruction paths.
    const int encoder = data[0] % 3, width = (data[1] & 63) + 1, height = (data[2] & 31) + 1;
    data += 3;
    size -= 3;
    // The pixels repeat the rest of the input, so short inputs still make
    // long matches and long inputs noise.
    std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = data[i % size];

    if (encoder == 0) {
        int stb_len = 0;
        unsigned char *stb = stbi_write_png_to_mem(rgba.data(), width * 4, width, height, 4, &stb_len);
        size_t our_len = 0;
        uint8_t *ours = png_encode(width, height, rgba.data(), &our_len);
        if (!stb || !ours || our_len != static_cast<size_t>(stb_len) || std::memcmp(stb, ours, our_len) != 0)
            std::abort();
        STBIW_FREE(stb);
        std::free(ours);
        return 0;
    }
    const jpeg_path path = encoder == 1 || !jpeg_has_avx2() ? JPEG_PATH_SSE2 : JPEG_PATH_AVX2;
    std::vector<uint8_t> want, got;
    auto append = [](void *context, void *bytes, int n) {
        auto *v = static_cast<std::vector<uint8_t> *>(context);
        v->insert(v->end(), static_cast<uint8_t *>(bytes), static_cast<uint8_t *>(bytes) + n);
    };
    auto put = [](void *context, const void *bytes, size_t n) {
        auto *v = static_cast<std::vector<uint8_t> *>(context);
        v->insert(v->end(), static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + n);
    };
    stbi_write_jpg_to_func(append, &want, width, height, 4, rgba.data(), 92);
    if (!jpeg_encode(width, height, rgba.data(), encode_settings{}, put, &got, path) || got != want)
        std::abort();
    return 0;
}
