// Coverage planes: one byte a pixel, 0 (nothing) to 255 (all), rows of
// `width` bytes top to bottom. Drawing builds a text's outline and soft
// shadow on them, and turns them, before blending them into a canvas. The
// sizes are the caller's, checked before it allocates.
#pragma once

#include <cstddef>
#include <cstdint>

// The widest outline and the largest blur radius, in pixels.
constexpr int32_t max_outline = 100;
constexpr int32_t max_blur = 255;

// The band of `band` pixels around the shape `plane` covers, antialiased,
// into `out` (same size): a pixel is covered by max(c + band - d), clamped to
// 0..1, over the covered pixels of the shape (c their coverage, d the
// distance between the pixels' centres), so corners are round and every
// pixel of the shape itself is fully covered. false when memory runs out.
bool outline_plane(const uint8_t *plane, int32_t width, int32_t height, int32_t band, uint8_t *out);

// Blurs the plane in place by three box passes each way, whose radii add up
// to `radius`: an approximation of a Gaussian that spreads coverage at most
// `radius` pixels, in integers so that it is the same everywhere. Outside the
// plane counts as empty. false when memory runs out.
bool blur_plane(uint8_t *plane, int32_t width, int32_t height, int32_t radius);

// Copies a width x height block of `pixel`-byte pixels (rows `stride` bytes
// apart) turned a quarter anticlockwise `turns` times (0..3) into `out`, with
// rows `out_stride` bytes apart: height x width for an odd number of turns.
void turn_block(const uint8_t *block, int32_t width, int32_t height, size_t stride, size_t pixel, int turns,
                uint8_t *out, size_t out_stride);
