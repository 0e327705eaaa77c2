// Guards around stb's decoder: files that would reach its known faults, or
// that claim more pixels than their bytes can hold, are refused before it
// sees them; the one kind it reads wrongly is decoded here instead.
#pragma once

#include <cstddef>
#include <cstdint>

// The reason to refuse a file before decoding, or null. The formats are told
// apart in the decoder's own order.
const char *decode_refusal(const uint8_t *data, size_t size);

// Whether decoding the file may reach the one failure reason the decoder
// builds in shared memory (it names an unknown critical PNG chunk there), so
// that decodes of such files on several threads must take turns.
bool decode_writes_shared_reason(const uint8_t *data, size_t size);

// Whether the file is raw PNM with 16-bit samples, which the decoder gets
// wrong (and decode_pnm16 decodes).
bool is_pnm16(const uint8_t *data, size_t size);

// The RGBA pixels of a 16-bit PNM that decode_refusal let through, in one
// malloc'd block, or null when memory runs out.
uint8_t *decode_pnm16(const uint8_t *data, size_t size, int32_t *width, int32_t *height);
