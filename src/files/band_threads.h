// A large streamed JPEG made on several threads, with the bytes one thread
// makes: one thread decodes (or fills) and paints the bands in order, any
// thread turns a painted band into its symbols, and the caller's thread codes
// them into the stream in order, so that the output's writes and failures
// stay the caller's. A few bands are in memory at once, two a thread.
#pragma once

#include "codecs/jpeg/jpeg_decoder.h"
#include "codecs/writers.h"
#include "module.h"

#include <cstdint>

namespace vantle_internal {

// How many threads a width x height JPEG's bands are made on: one for any but
// a large image, and where the process may run on one core alone.
int band_threads(int32_t width, int32_t height);

// Codes the image into `out` a band of `band_rows` rows at a time on
// `threads` threads, with jpeg_stream_band's bytes: the JPEG decoder's rows
// painted by the painter, or, without a decoder, the rows the source makes
// (decoded and painted, or painted alone). Answers 1 when every band went
// in; 0 when the file turned out irregular, painting failed or memory ran
// out; -1 when no thread could start, with nothing done. Once
// `output_failed` (the caller's, read on its thread alone) is set, the bands
// are still decoded, as with one thread, so that an irregular file is found.
int stream_bands_threaded(jpeg_stream &out, jpeg_rows *decoder, const band_painter &painter, const band_source &source,
                          int32_t width, int32_t height, int threads, const bool &output_failed);

} // namespace vantle_internal
