// GIF animations, frame by frame: each frame's LZW data decoded and drawn
// onto the logical screen through its palette and transparency, after the
// previous frame is disposed of as it asked. The file is walked once when
// opened (its frames counted and its loop count found, no pixel decoded) and
// then frame by frame; the reader holds the composed screen and, for a frame
// that asks to be undone, the screen from before it.
//
// Strict limits, each refused with a reason: a screen of max_canvas_bytes or
// more, more than gif_max_frames frames, a minimum code size above 11, an LZW
// code past the table, a frame reaching outside the screen or without a
// palette, and a file that ends inside a frame. A frame whose data ends
// before its last pixel keeps the screen's pixels there.
#pragma once

#include "codecs/writers.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t gif_max_frames = 65535;

struct gif_frame_info {
    int32_t delay_ms = 0; // as the file says: hundredths of a second, times 10
    int32_t left = 0, top = 0, width = 0, height = 0;
    int disposal = 0; // 0 or 1 keep, 2 clear to transparent, 3 restore what was before
};

struct gif_reader {
    const uint8_t *data = nullptr;
    size_t size = 0;
    size_t pos = 0; // the next block
    int32_t width = 0, height = 0;
    uint32_t frame_count = 0;
    int32_t loop_count = -1; // -1: no loop extension (shown once); 0: forever
    uint8_t global_palette[256 * 3] = {};
    bool has_global = false;
    uint32_t frames_read = 0;
    c_ptr<uint8_t> screen;
    c_ptr<uint8_t> before; // the screen before the last frame, when it asked to be undone
    gif_frame_info last;   // the frame drawn last, whose disposal comes first
};

// Whether the bytes start as a GIF file.
bool is_gif(const uint8_t *data, size_t size);

// Reads the header and walks the file; the bytes must outlive the reader.
// Answers the reason it is refused, or null.
const char *gif_open(const uint8_t *data, size_t size, int64_t max_canvas_bytes, gif_reader *r);

// Composes the next frame onto the screen (r->screen, width x height RGBA,
// transparent before the first frame). Answers the reason it fails, or null;
// *ended is set, and the screen left as it was, when no frame is left.
const char *gif_next_frame(gif_reader *r, gif_frame_info *info, bool *ended);
