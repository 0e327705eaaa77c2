// Animations read frame by frame: the file's bytes held, its frames composed
// one at a time by the GIF decoder, each handed out as a canvas of its own.
#include "module.h"

#include <cstring>

namespace vantle_internal {

static int refuse_animation(const char *name, const char *why)
{
    set_err("cannot decode animation %s (%s)", name, why);
    return 0;
}

int open_animation(const char *name, c_ptr<uint8_t> file, size_t size, animation_reader *out)
{
    if (!is_gif(file.get(), size))
        return refuse_animation(name, "not a GIF file");
    out->name.reset(strdup(name));
    if (!out->name)
        return refuse_animation(name, "outofmem");
    out->file = std::move(file);
    out->size = size;
    if (const char *why = gif_open(out->file.get(), size, max_canvas_bytes, &out->gif))
        return refuse_animation(name, why);
    return 1;
}

int next_animation_frame(animation_reader *r, rgba_image *out, int32_t *delay_ms, bool *ended)
{
    gif_frame_info info;
    if (const char *why = gif_next_frame(&r->gif, &info, ended))
        return refuse_animation(r->name.get(), why);
    if (*ended)
        return 1;
    const size_t bytes = static_cast<size_t>(r->gif.width) * static_cast<size_t>(r->gif.height) * 4;
    rgba_image frame;
    frame.pixels.reset(static_cast<uint8_t *>(std::malloc(bytes)));
    if (!frame.pixels) {
        set_err("failed to allocate image buffer (%dx%d)", r->gif.width, r->gif.height);
        return 0;
    }
    std::memcpy(frame.pixels.get(), r->gif.screen.get(), bytes);
    frame.width = r->gif.width;
    frame.height = r->gif.height;
    *out = std::move(frame);
    *delay_ms = info.delay_ms;
    return 1;
}

} // namespace vantle_internal
