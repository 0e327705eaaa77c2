// <immintrin.h> for the files compiled for AVX-512 (jpeg_avx512.cpp,
// jpeg_decoder_avx512.cpp). g++ 12 warns inside its own AVX-512 header,
// whose intrinsics start from deliberately undefined registers.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
