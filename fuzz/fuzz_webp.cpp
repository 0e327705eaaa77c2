// Arbitrary bytes as a WebP file through the image functions: the decoder's
// limits, the container's chunks read back as metadata, the quality read from
// a lossy frame's header, and the file written again as it came, with its
// metadata; the same bytes as an animation, frame by frame; and through a
// file operation, which reads no WebP.
#include "vantle.h"
#include "codecs/webp/webp_codec.h"

#include "fuzz_files.h"

#include <webp/decode.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const fuzz_files files;
    static const std::string nowhere = files.dir + "/missing/out.png";
    files.write_input(data, size);
    if (vantle_add(files.input.c_str(), nowhere.c_str(), "Ag", 1, 1, 12, 1.0f, 0, 0, 0) && is_webp(data, size))
        __builtin_trap(); // the file operations never decode a WebP

    // Every header's quality is read, whatever the frame around it.
    if (size >= 20)
        static_cast<void>(webp_estimated_quality(data + 20, size - 20));

    // A huge canvas only costs time here: the limits are checked before
    // anything is allocated, which the tests show.
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data, size, &features) == VP8_STATUS_OK && int64_t{features.width} * features.height > 1 << 20)
        return 0;
    vantle_image *image = vantle_image_load_memory(data, size);
    if (image && int64_t{vantle_image_width(image)} * vantle_image_height(image) <= 65536) {
        vantle_image_keep_metadata(image, 1, 1);
        vantle_image_orient(image);
        for (const char *format : {"webp", "png"}) {
            void *out = nullptr;
            size_t out_size = 0;
            if (vantle_image_encode(image, format, &out, &out_size))
                vantle_free(out);
        }
    }
    vantle_image_free(image);

    vantle_animation *animation = vantle_animation_open_memory(data, size);
    int delay = 0;
    for (int frames = 0; animation && frames < 64; ++frames) {
        vantle_image *frame = vantle_animation_next(animation, &delay);
        if (!frame)
            break;
        vantle_image_free(frame);
    }
    vantle_animation_free(animation);
    return 0;
}
