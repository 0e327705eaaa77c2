// The JPEG writer's block arithmetic eight lanes at a time. This file alone is
// compiled for AVX2 (no FMA: contraction is off everywhere), and its functions
// are only called where the CPU has AVX2.
#include "jpeg_lanes.h"
#include "jpeg_lanes_f8.h"

void jpeg_transform_block_avx2(const uint8_t *rgba, int32_t width, int32_t height, int64_t bx, int64_t by,
                               const float *reciprocals_y, const float *reciprocals_uv, bool whole, jpeg_block *out)
{
    transform_block_with<f8>(rgba, width, height, bx, by, reciprocals_y, reciprocals_uv, whole, out);
}

void jpeg_transform_halved_avx2(const uint8_t *rgba, int32_t width, int32_t height, int64_t bx, int64_t by,
                                const float *reciprocals_y, const float *reciprocals_uv, bool whole, jpeg_block *out)
{
    transform_halved_with<f8>(rgba, width, height, bx, by, reciprocals_y, reciprocals_uv, whole, out);
}

void jpeg_transform_across_avx2(const uint8_t *rgba, int32_t width, int32_t height, int64_t bx, int64_t by,
                                const float *reciprocals_y, const float *reciprocals_uv, bool whole, jpeg_block *out)
{
    transform_across_with<f8>(rgba, width, height, bx, by, reciprocals_y, reciprocals_uv, whole, out);
}
