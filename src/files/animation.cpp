// Animations read frame by frame: the file's bytes held, its frames composed
// one at a time by the GIF decoder or libwebp's, each handed out as a canvas
// of its own. And written frame by frame, by the GIF encoder or libwebp's,
// into a file made in memory and put in place once it is complete.
#include "module.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vantle_internal {

// The most frames a WebP animation may have; libwebp's demuxer sets no bound.
constexpr uint32_t max_webp_frames = 65535;

// The size is tested first so that memcmp never reads past a file shorter than the six-byte
// signature; such a file is simply no GIF.
static bool starts_as_gif(const uint8_t *data, size_t size)
{
    return size >= 6 && (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0);
}

// Sets the error text and gives 0, the failure value of the functions here, so that a caller can
// refuse in a single return statement.
static int refuse_animation(const char *name, const char *why)
{
    set_err("cannot decode animation %s (%s)", name, why);
    return 0;
}

// Tells the two formats apart by their first bytes, not by the name, which serves only for
// messages. The file is taken by value, so its bytes are freed on a refusal too, at the latest
// with the reader. Gives 1 when the reader is ready for next_animation_frame, else 0 with the
// error set.
int open_animation(const char *name, c_ptr<uint8_t> file, size_t size, animation_reader *out)
{
    out->webp = is_webp(file.get(), size);
    if (!out->webp && !starts_as_gif(file.get(), size))
        return refuse_animation(name, "not a GIF or WebP file");
    out->name.reset(strdup(name));
    if (!out->name)
        return refuse_animation(name, "outofmem");
    // The reader must own the bytes before a decoder opens them: webp_frames_open needs them to
    // outlive its frames, and the facts point into them. Moving the holder leaves the block at its
    // address.
    out->file = std::move(file);
    out->size = size;
    if (out->webp) {
        if (const char *why = webp_frames_open(out->file.get(), size, max_canvas_bytes, max_webp_frames, &out->frames))
            return refuse_animation(name, why);
        out->width = out->frames.width, out->height = out->frames.height;
        out->frame_count = out->frames.frame_count, out->loop_count = out->frames.loop_count;
        // The result can be ignored: on failure the facts keep their defaults, null pointers, and
        // like_chunks then finds nothing to carry over.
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

// Gives 1 both for a frame and for the end, so a caller must look at *ended before using the other
// outputs, which are set only when a frame is handed out. The palette comes back empty for a WebP,
// and for a GIF frame whose palette has no entries.
int next_animation_frame(animation_reader *r, rgba_image *out, int32_t *delay_ms, owned_bytes *palette, bool *ended)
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
        // GIF delays count hundredths of a second: 7 becomes 70 ms.
        delay = int32_t{r->gif.frame.delay} * 10;
    }
    // An error is looked at before *ended, so that a broken file is not taken for one that
    // finished.
    if (why)
        return refuse_animation(r->name.get(), why);
    if (*ended)
        return 1;
    // Both sides are widened before multiplying, so the product is computed in size_t and not in
    // int32_t.
    const size_t bytes = static_cast<size_t>(r->width) * static_cast<size_t>(r->height) * 4;
    rgba_image frame;
    frame.pixels.reset(static_cast<uint8_t *>(std::malloc(bytes)));
    if (!frame.pixels) {
        set_err("failed to allocate image buffer (%dx%d)", r->width, r->height);
        return 0;
    }
    // The composed canvas belongs to the decoder, and libwebp's is valid only until the next call,
    // so the caller gets a copy.
    std::memcpy(frame.pixels.get(), composed, bytes);
    frame.width = r->width;
    frame.height = r->height;
    // The colours are held locally until nothing can fail any more; if their allocation fails, the
    // frame's pixels are freed and the outputs stay as they were.
    owned_bytes colours;
    const size_t colours_size = r->webp ? 0 : static_cast<size_t>(r->gif.frame.palette_size) * 3;
    if (colours_size) {
        if (!colours.allocate(colours_size)) {
            set_err("failed to allocate image buffer (%dx%d)", r->width, r->height);
            return 0;
        }
        std::memcpy(colours.data, r->gif.frame.palette, colours_size);
    }
    *out = std::move(frame);
    *palette = std::move(colours);
    *delay_ms = delay;
    return 1;
}

static int refuse_writing(const char *why)
{
    set_err("cannot write animation (%s)", why);
    return 0;
}

// Grows the file by doubling, up to 2 GiB (as a file read may be).
static void put_made(void *context, const void *data, size_t size)
{
    // The sink returns nothing, so a failure is kept in m->failed. Later blocks are then dropped,
    // and add_animation_frame and finish_animation read the reason after the encoder returns.
    auto *m = static_cast<made_bytes *>(context);
    if (m->failed)
        return;
    const uint64_t limit = static_cast<uint64_t>(max_canvas_bytes);
    if (uint64_t{m->used} + size >= limit) {
        m->failed = "a file of 2 GiB or more";
        return;
    }
    // Compared by subtraction, as used never exceeds capacity. With 65536 bytes of room, 60000
    // used and 100000 to come, one doubling leaves 71072 free, too few, and the second, to 262144,
    // is enough. Cutting the result to the limit still leaves room, since used + size was found to
    // be below it.
    if (size > m->capacity - m->used) {
        uint64_t capacity = std::max<uint64_t>(m->capacity, 64 * 1024);
        while (capacity - m->used < size)
            capacity *= 2;
        capacity = std::min(capacity, limit);
        auto *grown = static_cast<uint8_t *>(std::realloc(m->data.get(), static_cast<size_t>(capacity)));
        if (!grown) {
            m->failed = "out of memory";
            return;
        }
        // realloc has already dealt with the old block, so the holder must let go of it without
        // freeing it. When realloc fails, the holder still owns the old one.
        static_cast<void>(m->data.release());
        m->data.reset(grown);
        m->capacity = static_cast<size_t>(capacity);
    }
    std::memcpy(m->data.get() + m->used, data, size);
    m->used += size;
}

// The ICCP and EXIF chunks of the animation being written again, as keep
// says: copied, since it need not outlive the writer.
static const char *like_chunks(const animation_plan &plan, owned_bytes *out)
{
    const animation_reader *like = plan.like;
    if (!like || !like->webp)
        return nullptr;
    owned_bytes icc, exif;
    const webp_facts &f = like->facts;
    // A payload above max_metadata_bytes is left out without an error; the animation is written
    // without it.
    const bool keep_icc = (plan.keep & VANTLE_KEEP_ICC) && f.icc && f.icc_size <= max_metadata_bytes;
    const bool keep_exif = (plan.keep & VANTLE_KEEP_EXIF) && f.exif && f.exif_size <= max_metadata_bytes;
    if ((keep_icc && !icc.allocate(f.icc_size)) || (keep_exif && !exif.allocate(f.exif_size)))
        return "out of memory";
    if (keep_icc)
        std::memcpy(icc.data, f.icc, f.icc_size);
    if (keep_exif)
        std::memcpy(exif.data, f.exif, f.exif_size);
    return webp_metadata_chunks(keep_icc ? &icc : nullptr, keep_exif ? &exif : nullptr, out);
}

int start_animation(const char *path, const animation_plan &plan, animation_writer *out)
{
    // The path is copied, then tested for a failed strdup. Without a path, finish_animation hands
    // the bytes to the caller instead of saving them.
    if (path && !(out->path.reset(strdup(path)), out->path))
        return refuse_writing("out of memory");
    out->webp = plan.webp;
    out->width = plan.width, out->height = plan.height;
    if (canvas_too_large(plan.width, plan.height))
        return refuse_writing("a frame of 2 GiB or more");
    if (!plan.webp) {
        // The later GIF calls name no sink, so the encoder goes on using this one: the writer must
        // stay at its address until it is finished. The WebP encoder gets its sink only in
        // finish_animation.
        if (!gif_encode_start(out->gif, plan.width, plan.height, plan.loop_count, put_made, &out->out))
            return refuse_writing(out->gif.error);
        return 1;
    }
    if (plan.width > webp_max_side || plan.height > webp_max_side)
        return refuse_writing("a WebP's sides are at most 16383 pixels");
    if (const char *why = like_chunks(plan, &out->chunks))
        return refuse_writing(why);
    // A WebP has no "no count": played once is a count of 1.
    const int32_t loops = plan.loop_count < 0 ? 1 : plan.loop_count;
    if (const char *why = webp_animation_start(&out->anim, plan.width, plan.height, loops, plan.settings))
        return refuse_writing(why);
    return 1;
}

// Marks the writer failed, which takes nothing more.
static int writer_failed(animation_writer *w, const char *why)
{
    w->failed = true;
    return refuse_writing(why);
}

// Gives 1 while the writer still takes calls. Failing and finishing are both final.
static int check_open(const animation_writer *w)
{
    if (w->failed || w->finished)
        return refuse_writing(w->failed ? "the writer failed before" : "the writer has finished");
    return 1;
}

int add_animation_frame(animation_writer *w, const rgba_image &frame, const owned_bytes *palette, int32_t delay_ms)
{
    if (!check_open(w))
        return 0;
    if (frame.width != w->width || frame.height != w->height) {
        w->failed = true;
        set_err("cannot write animation (a frame of %dx%d, not %dx%d)", frame.width, frame.height, w->width, w->height);
        return 0;
    }
    if (w->frame_count == max_animation_frames)
        return writer_failed(w, "more than 65,535 frames");
    const char *why = nullptr;
    if (w->webp) {
        why = webp_animation_add(&w->anim, frame.pixels.get(), delay_ms);
    } else {
        // Milliseconds are rounded to the nearest hundredth and capped at what 16 bits hold: 33 ms
        // is stored as 3, 35 ms as 4, and 4 ms as 0.
        const auto hundredths = static_cast<uint16_t>(std::min((delay_ms + 5) / 10, 65535));
        // The palette next_animation_frame gave is passed on as a hint, three bytes a colour, so
        // 768 bytes are 256 colours. Null or empty means no hint.
        const bool hinted = palette && palette->size > 0;
        if (!gif_encode_frame(w->gif, frame.pixels.get(), hundredths, hinted ? palette->data : nullptr,
                              hinted ? static_cast<int32_t>(palette->size / 3) : 0))
            why = w->gif.error;
    }
    // The encoder's own reason comes first; failing that, the sink's, which the encoder cannot
    // have seen.
    if (why || (why = w->out.failed))
        return writer_failed(w, why);
    ++w->frame_count;
    return 1;
}

int finish_animation(animation_writer *w, void **data, size_t *size)
{
    if (!check_open(w))
        return 0;
    if (w->frame_count == 0)
        return writer_failed(w, "an animation needs a frame");
    const char *why = nullptr;
    if (w->webp)
        why = webp_animation_finish(&w->anim, w->chunks.data, w->chunks.size, put_made, &w->out);
    else if (!gif_encode_finish(w->gif))
        why = w->gif.error;
    if (why || (why = w->out.failed))
        return writer_failed(w, why);
    // Set before the file is saved, so a failed save cannot be tried again with this writer. The
    // encoders are let go here too, as the complete file is already in w->out.
    w->finished = true;
    w->anim = webp_animation_out{};
    w->gif = gif_encoder{};
    owned_bytes file;
    // The block passes to a local owner, which frees it after saving; without a path it goes on to
    // the caller, who must free it.
    file.data = w->out.data.release();
    file.size = w->out.used;
    w->out = made_bytes{};
    if (w->path)
        return save_file_bytes(w->path.get(), file);
    *data = std::exchange(file.data, nullptr);
    *size = file.size;
    return 1;
}

} // namespace vantle_internal
