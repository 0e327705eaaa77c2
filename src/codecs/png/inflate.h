// Inflate for the PNG decoder: a zlib stream into a buffer of known size,
// for streams that are regular in every way. Every stream it takes, stb's
// inflate takes too, with the same bytes out; it refuses (and the decoder
// leaves the file to stb) anything else: a bad header, a code that is not
// in its table, a distance before the start, a length or distance symbol
// the standard does not define, output more or less than expected, and a
// stream that ends less than 4 bytes (its checksum) before its data does,
// where stb reads past the data.
#pragma once

#include <cstddef>
#include <cstdint>

// Inflates the zlib stream in [in, in + in_size) into exactly out_size bytes
// at out, which has 8 bytes of room past out_size that may be written.
bool inflate_regular(const uint8_t *in, size_t in_size, uint8_t *out, size_t out_size);
