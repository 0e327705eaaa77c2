// Arbitrary bytes as an animation, GIF or WebP, each frame captioned and
// written again as a GIF and as a WebP (lossless, lossy, or as it came, by
// the input's length), both read back: as many frames as went in, with their
// delays (a GIF's to the nearest hundredth of a second), the loop count, and
// a lossless WebP's every pixel as drawn.
#include "vantle.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

uint64_t hash(const uint8_t *p, size_t n)
{
    uint64_t h = 1469598103934665603u;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 1099511628211u;
    return h;
}

uint64_t hash_of(vantle_image *image)
{
    return hash(vantle_image_pixels(image), size_t(vantle_image_width(image)) * size_t(vantle_image_height(image)) * 4);
}

vantle_text *new_caption()
{
    vantle_text *t = vantle_text_new("Fz 9", 11);
    if (!t || !vantle_text_set_placement(t, VANTLE_BOTTOM, 0, 1) || !vantle_text_set_outline(t, 1, 0, 0, 0))
        std::abort();
    return t;
}

struct drawn_frame {
    int delay;
    uint64_t pixels;
};

std::vector<uint8_t> finished(vantle_animation_writer *w)
{
    void *data = nullptr;
    size_t size = 0;
    if (!vantle_animation_writer_finish(w, &data, &size))
        std::abort();
    std::vector<uint8_t> out(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
    vantle_free(data);
    vantle_animation_writer_free(w);
    return out;
}

// Reads the file back against the frames that went in.
// A WebP of one frame may be a still image, with neither delay nor loop
// count.
void check(const std::vector<uint8_t> &file, const std::vector<drawn_frame> &frames, int loop_count, bool gif,
           bool exact)
{
    vantle_animation *a = vantle_animation_open_memory(file.data(), file.size());
    vantle_animation_info info;
    const bool may_be_still = !gif && frames.size() == 1;
    if (!a || !vantle_animation_get_info(a, &info) || info.frame_count != int(frames.size()) ||
        (info.loop_count != loop_count && !(may_be_still && info.loop_count == 1)))
        std::abort();
    for (const drawn_frame &want : frames) {
        int delay = -1;
        vantle_image *image = vantle_animation_next(a, &delay);
        if (!image)
            std::abort();
        const int want_delay = gif ? std::min((want.delay + 5) / 10, 65535) * 10 : want.delay;
        if ((delay != want_delay && !(may_be_still && delay == 0)) || (exact && hash_of(image) != want.pixels))
            std::abort();
        vantle_image_free(image);
    }
    int delay = 0;
    if (vantle_animation_next(a, &delay) || vantle_last_error()[0] != '\0')
        std::abort();
    vantle_animation_free(a);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static vantle_text *const caption = new_caption();
    vantle_animation *a = vantle_animation_open_memory(data, size);
    vantle_animation_info info;
    if (!a || !vantle_animation_get_info(a, &info) || int64_t{info.width} * info.height > 1 << 16) {
        vantle_animation_free(a);
        return 0;
    }
    // 0: as the input came; 1: lossless; 2: lossy.
    const int webp_way = int(size % 3);
    const bool exact = webp_way == 1 || (webp_way == 0 && info.lossless);
    vantle_animation_writer *gif =
        vantle_animation_writer_new(nullptr, "gif", info.width, info.height, info.loop_count, a, 0, 0, 0);
    const bool webp_fits = info.width <= 16383 && info.height <= 16383;
    vantle_animation_writer *webp =
        webp_fits ? vantle_animation_writer_new(nullptr, "webp", info.width, info.height, info.loop_count, a,
                                                webp_way == 2 ? 60 : 0, webp_way == 1, VANTLE_KEEP_ICC | VANTLE_KEEP_EXIF)
                  : nullptr;
    if (!gif || (webp_fits && !webp))
        std::abort();
    std::vector<drawn_frame> frames;
    int delay = 0;
    while (frames.size() < 16) {
        vantle_image *frame = vantle_animation_next(a, &delay);
        if (!frame)
            break;
        if (!vantle_image_draw(frame, caption) || !vantle_animation_writer_add(gif, frame, delay) ||
            (webp && !vantle_animation_writer_add(webp, frame, delay)))
            std::abort();
        frames.push_back({delay, hash_of(frame)});
        vantle_image_free(frame);
    }
    vantle_animation_free(a);
    if (frames.empty()) {
        vantle_animation_writer_free(gif);
        vantle_animation_writer_free(webp);
        return 0;
    }
    check(finished(gif), frames, info.loop_count, true, false);
    if (webp)
        check(finished(webp), frames, info.loop_count < 0 ? 1 : info.loop_count, false, exact);
    return 0;
}
