// Animations read frame by frame: the file's bytes held, its frames composed
// one at a time by the GIF decoder or libwebp's, each handed out as a canvas
// of its own.
#include "module.h"

#include <cstring>

namespace vantle_internal {

// The most frames a WebP animation may have; libwebp's demuxer sets no bound.
constexpr uint32_t max_webp_frames = 65535;

static bool starts_as_gif(const uint8_t *data, size_t size)
{
    return size >= 6 && (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0);
}

static int refuse_animation(const char *name, const char *why)
{
    set_err("cannot decode animation %s (%s)", name, why);
    return 0;
}

int open_animation(const char *name, c_ptr<uint8_t> file, size_t size, animation_reader *out)
{
    out->webp = is_webp(file.get(), size);
    if (!out->webp && !starts_as_gif(file.get(), size))
        return refuse_animation(name, "not a GIF or WebP file");
    out->name.reset(strdup(name));
    if (!out->name)
        return refuse_animation(name, "outofmem");
    out->file = std::move(file);
    out->size = size;
    if (out->webp) {
        if (const char *why = webp_frames_open(out->file.get(), size, max_canvas_bytes, max_webp_frames, &out->frames))
            return refuse_animation(name, why);
        out->width = out->frames.width, out->height = out->frames.height;
        out->frame_count = out->frames.frame_count, out->loop_count = out->frames.loop_count;
        webp_read_facts(out->file.get(), size, &out->facts);
        return 1;
    }
    if (!gif_open(out->gif, out->file.get(), size))
        return refuse_animation(name, out->gif.error);
    out->width = out->gif.width, out->height = out->gif.height;
    out->frame_count = static_cast<uint32_t>(gif_count_frames(out->gif));
    out->loop_count = out->gif.loop_count;
    return 1;
}

int next_animation_frame(animation_reader *r, rgba_image *out, int32_t *delay_ms, bool *ended)
{
    const uint8_t *composed = nullptr;
    int32_t delay = 0;
    const char *why = nullptr;
    if (r->webp) {
        why = webp_frames_next(&r->frames, &composed, &delay, ended);
    } else {
        *ended = !gif_next_frame(r->gif) && !r->gif.error;
        why = r->gif.error;
        composed = r->gif.screen;
        delay = int32_t{r->gif.frame.delay} * 10;
    }
    if (why)
        return refuse_animation(r->name.get(), why);
    if (*ended)
        return 1;
    const size_t bytes = static_cast<size_t>(r->width) * static_cast<size_t>(r->height) * 4;
    rgba_image frame;
    frame.pixels.reset(static_cast<uint8_t *>(std::malloc(bytes)));
    if (!frame.pixels) {
        set_err("failed to allocate image buffer (%dx%d)", r->width, r->height);
        return 0;
    }
    std::memcpy(frame.pixels.get(), composed, bytes);
    frame.width = r->width;
    frame.height = r->height;
    *out = std::move(frame);
    *delay_ms = delay;
    return 1;
}

} // namespace vantle_internal
