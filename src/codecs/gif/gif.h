// The library's GIF codec: a decoder that composes an animation's frames one
// at a time onto its logical screen, and an encoder that writes whole-screen
// frames one at a time. The decoder holds the screen and, while a frame is to
// be restored to what was under it, that part of it; the encoder the screen a
// decoder would show, the frame waiting to be written and a byte a pixel for
// its indices. Neither shares state: any number work at once, each on one
// thread at a time.
//
// Decoding, over a file's bytes in memory (which must outlive the decoder):
//
//     gif_decoder d;
//     if (!gif_open(d, data, size)) fail(d.error);
//     while (gif_next_frame(d)) use(d.screen, d.width, d.height, d.frame);
//     if (d.error) fail(d.error);      // else the animation ended cleanly
//
// d.screen is width x height RGBA (rows of width x 4 bytes) after the frame
// has been drawn over what the earlier frames' disposal methods left, as a
// browser shows it: transparent (0, 0, 0, 0) where nothing has been drawn,
// frames clipped to the screen. It is valid until the next call. d.loop_count
// is the animation's repeat count (-1 without one, 0 for ever) as far as the
// file has been read: it normally comes before the first frame. d.frame tells
// how the frame was written (delay in hundredths of a second, 0 kept as
// written; disposal; transparent index; its rectangle and colour table, which
// the encoder takes as a hint). The first frame's screen is stb_image's first
// frame, but where stb paints the pixels a first frame leaves undrawn with
// the background colour (a background index above 0): they stay transparent.
// Restoring "previous" after the first frame restores the empty screen, as
// browsers do (Pillow and ImageMagick keep the first frame there), and
// disposing of a frame to the background clears its rectangle.
//
// On a fault gif_next_frame answers false with d.error set, a short text that
// names the frame ("frame 3 truncated"); the frames delivered before it were
// whole and stand. Data ending between blocks ends the animation as its
// trailer would. The limits: a screen and each frame's rectangle under 2^29
// pixels (2 GiB of RGBA, as every image the library decodes), a screen's
// pixels past 2^24 at most 4096 for each byte of the file (as the guards
// before stb bound it), and the frames' work in all (each frame's screen and
// rectangle pixels plus 4096) at most 2^32 pixels, which bounds both long
// animations and many tiny frames. LZW minimum code sizes are 2 to 11. The
// texts name no file: the caller puts them in its own message.
//
// gif_count_frames(d) tells, without decoding a pixel, how many frames d
// delivers in all: it walks the rest of the file as decoding does, every
// length checked and the limits counted, up to the trailer or the first
// fault found there. Only a fault inside a frame's LZW codes (a code past
// the table) lies beyond it: decoding then fails at that frame, short of the
// count.
//
// Encoding, to a byte sink:
//
//     gif_encoder e;
//     if (!gif_encode_start(e, width, height, loop_count, put, context)) fail(e.error);
//     for each frame: if (!gif_encode_frame(e, rgba, delay, hint, hint_size)) fail(e.error);
//     if (!gif_encode_finish(e)) fail(e.error);
//
// Each frame is the whole screen as RGBA, alpha below 128 transparent (its
// colour then dropped) and every other alpha opaque. A frame is written one
// call late (its disposal method depends on the next), so `rgba` may be
// reused at once. A frame of at most 256 opaque colours (255 if it has
// transparent pixels) decodes to exactly its pixels; one of more is quantised
// by median cut, the colours of the hint palette (RGB triples, e.g. d.frame's
// palette) that the frame uses kept exactly where they fit. Only the
// rectangle that changed is stored, unchanged pixels in it transparent where
// the palette has room. The disposal methods written are the encoder's own
// (keep, or clear where the next frame turns pixels transparent): any series
// of them gives the same screens. The same frames give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/writers.h"

struct gif_frame {
    int32_t x = 0, y = 0, width = 0, height = 0; // as written; may reach past the screen
    uint16_t delay = 0;                          // hundredths of a second
    uint8_t disposal = 0;                        // 0 and 1 keep, 2 clears, 3 restores; 4..7 keep
    int32_t transparent = -1;                    // palette index, or -1
    bool interlaced = false;
    const uint8_t *palette = nullptr; // RGB triples: the local colour table, else the global one
    int32_t palette_size = 0;
};

struct gif_decoder {
    int32_t width = 0, height = 0;
    int32_t loop_count = -1;
    uint8_t *screen = nullptr; // width x height x 4, owned
    gif_frame frame;
    int32_t frame_count = 0; // frames delivered so far
    const char *error = nullptr;

    // Internal state.
    const uint8_t *data = nullptr;
    size_t size = 0, pos = 0;
    const uint8_t *global_palette = nullptr;
    int32_t global_size = 0;
    c_ptr<uint8_t> screen_block, saved, row;
    size_t saved_size = 0;
    uint64_t work = 0;
    gif_frame next; // what the graphic control extension says of the coming frame
    bool ended = false;
    char error_text[96] = {};
};

bool gif_open(gif_decoder &d, const uint8_t *data, size_t size);
bool gif_next_frame(gif_decoder &d);
int32_t gif_count_frames(const gif_decoder &d);

struct gif_encoder {
    int32_t width = 0, height = 0;
    const char *error = nullptr;

    // Internal state: the screen a decoder shows before the pending frame,
    // and the pending frame.
    write_bytes put = nullptr;
    void *context = nullptr;
    c_ptr<uint8_t> shown, pending, indices;
    c_ptr<uint32_t> view; // the stored rectangle's pixels, unchanged ones transparent
    c_ptr<uint32_t> table; // colour tables and counts, reused from frame to frame
    size_t table_slots = 0;
    c_ptr<uint8_t> hint;
    int32_t hint_size = 0;
    uint16_t pending_delay = 0;
    bool has_pending = false, first = true;
};

bool gif_encode_start(gif_encoder &e, int32_t width, int32_t height, int32_t loop_count, write_bytes put,
                      void *context);
bool gif_encode_frame(gif_encoder &e, const uint8_t *rgba, uint16_t delay, const uint8_t *hint = nullptr,
                      int32_t hint_size = 0);
bool gif_encode_finish(gif_encoder &e);
