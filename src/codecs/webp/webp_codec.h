// WebP stills through libwebp: decoding within the library's limits, what a
// file says about itself (its colour profile and EXIF chunks, how its pixels
// were stored), and encoding, lossy or lossless, with those chunks put back.
#pragma once

#include "codecs/writers.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct WebPAnimDecoder;
struct WebPAnimEncoder;

// The format limits each side to 14 bits.
constexpr int32_t webp_max_side = 16383;

// Whether the bytes start as a WebP file: a RIFF container of type WEBP.
bool is_webp(const uint8_t *data, size_t size);

// Decodes a WebP file (of an animation, its first frame as shown) to RGBA
// rows of width x 4 bytes in one malloc'd block. Null with the reason in
// *why when the file is malformed, its canvas has max_canvas_bytes or more
// (an animation's, a third of that: libwebp composes it on two canvases
// more), or memory runs out.
uint8_t *webp_decode(const uint8_t *data, size_t size, int64_t max_canvas_bytes, int32_t *width, int32_t *height,
                     const char **why);

// What a WebP file says beside its pixels: its profile and EXIF payloads
// (pointers into the file, null when absent), and how its first frame was
// stored: losslessly, or lossy at about `quality` (1..100), read back from
// the quantiser its VP8 data was made with.
struct webp_facts {
    const uint8_t *icc = nullptr;
    size_t icc_size = 0;
    const uint8_t *exif = nullptr;
    size_t exif_size = 0;
    bool lossless = false;
    int quality = 0;
};

// False when the container cannot be read; *out is then untouched.
bool webp_read_facts(const uint8_t *data, size_t size, webp_facts *out);

// The quality, 1..100, that libwebp's encoder maps to a VP8 frame's
// quantisers, from the VP8 payload (within a point or two of the one it was
// given); 0 when the payload is no key frame.
int webp_estimated_quality(const uint8_t *vp8, size_t size);

// A WebP animation (or a still, as one frame) read frame by frame through
// libwebp's animation decoder, which composes each frame on a canvas of its
// own and keeps the one before it.
struct webp_anim_deleter {
    void operator()(WebPAnimDecoder *d) const noexcept;
};
struct webp_frames {
    std::unique_ptr<WebPAnimDecoder, webp_anim_deleter> decoder;
    int32_t width = 0, height = 0;
    uint32_t frame_count = 0;
    int32_t loop_count = 0; // 0: forever
    int32_t shown_until = 0; // the last frame's end, in milliseconds
};

// Opens the file, whose bytes must outlive *out; the reason it is refused
// (as webp_decode refuses, and more than max_frames frames), or null.
const char *webp_frames_open(const uint8_t *data, size_t size, int64_t max_canvas_bytes, uint32_t max_frames,
                             webp_frames *out);

// The next composed frame (width x height RGBA, valid until the next call)
// and its delay; *ended after the last frame.
const char *webp_frames_next(webp_frames *f, const uint8_t **rgba, int32_t *delay_ms, bool *ended);

// Writes the canvas as a WebP file: lossless with every pixel as given
// (transparent ones' colours too), or lossy at settings.quality; `chunks`
// (RIFF chunks, ICCP and EXIF, as webp_metadata_chunks makes them) go into
// an extended header. Sides must be at most webp_max_side. False when
// memory runs out (nothing was written then).
bool webp_encode(int32_t width, int32_t height, const uint8_t *rgba, const encode_settings &settings,
                 const uint8_t *chunks, size_t chunks_size, write_bytes put, void *context);

// A WebP animation written frame by frame through libwebp's animation
// encoder, which keeps each frame encoded (as the rectangle that changed
// where that is smaller) and the canvas before it, until the file is
// assembled. That encoder folds a frame no different from the one before
// into it, the delays added up, and writes an animation of one frame as a
// still image; each frame's delay, and whether its pixels repeat the ones
// before, are noted here so that the frames are put back as they came. (One
// frame alone may stay a still image, with no delay or loop count: libwebp's
// muxer writes one that covers the canvas no other way.)
struct webp_anim_encoder_deleter {
    void operator()(WebPAnimEncoder *e) const noexcept;
};
struct webp_frame_note {
    int32_t delay_ms;
    bool repeats; // the very pixels of the frame before
};
struct webp_animation_out {
    std::unique_ptr<WebPAnimEncoder, webp_anim_encoder_deleter> encoder;
    int32_t width = 0, height = 0, loop_count = 0;
    encode_settings settings;
    int64_t shown_until = 0; // the frames' time so far, in milliseconds
    c_ptr<webp_frame_note> notes;
    uint32_t frame_count = 0, notes_room = 0;
    uint64_t last_hash = 0;
};

// Starts an animation of width x height (each at most webp_max_side)
// repeated loop_count times (0: forever), lossless or lossy at
// settings.quality; the reason it cannot, or null.
const char *webp_animation_start(webp_animation_out *out, int32_t width, int32_t height, int32_t loop_count,
                                 const encode_settings &settings);
// Encodes the next frame (width x height RGBA), shown for delay_ms; the
// animation's time in all stays below 2^31 milliseconds.
const char *webp_animation_add(webp_animation_out *out, const uint8_t *rgba, int32_t delay_ms);
// Assembles the file, with `chunks` as for webp_encode, and puts it.
const char *webp_animation_finish(webp_animation_out *out, const uint8_t *chunks, size_t chunks_size, write_bytes put,
                                  void *context);
