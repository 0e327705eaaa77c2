// Arbitrary bytes as a GIF animation through the exported functions: the
// walk when it is opened, then every frame composed (as many as a small
// screen allows in little time) and drawn on.
#include "vantle.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vantle_animation *animation = vantle_animation_open_memory(data, size);
    vantle_animation_info info;
    if (animation && vantle_animation_get_info(animation, &info) && int64_t{info.width} * info.height <= 1 << 16) {
        int delay = 0;
        for (int frames = 0; frames < 256; ++frames) {
            vantle_image *frame = vantle_animation_next(animation, &delay);
            if (!frame)
                break;
            vantle_image_draw_text(frame, "Ag", 0, 0, 8, 1.0f, 255, 255, 255, VANTLE_TOP_LEFT);
            vantle_image_free(frame);
        }
    }
    vantle_animation_free(animation);
    return 0;
}
