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
#include <memory>

// Inflates the zlib stream in [in, in + in_size) into exactly out_size bytes
// at out, which has 8 bytes of room past out_size that may be written.
bool inflate_regular(const uint8_t *in, size_t in_size, uint8_t *out, size_t out_size);

// The same, a part at a time, for a stream read in pieces: the same streams
// taken, the same bytes out, with only 32 KiB of output behind the part
// asked for and a few hundred KiB of input in memory.
struct inflate_stream;
struct inflate_stream_deleter {
    void operator()(inflate_stream *s) const noexcept;
};
using inflate_stream_ptr = std::unique_ptr<inflate_stream, inflate_stream_deleter>;

// Where the stream's bytes come from: `more` puts up to `room` of the next
// ones at `to` and answers how many, 0 once there are no more, or -1 when
// they cannot be had (the source keeps why).
struct inflate_source {
    ptrdiff_t (*more)(void *context, uint8_t *to, size_t room);
    void *context;
};

// A stream of out_size bytes whose parts are at most `keep` bytes; null for
// a bad header, or when memory runs out.
inflate_stream_ptr inflate_stream_open(size_t out_size, size_t keep, const inflate_source &source);
// The next n bytes (at most `keep`), valid until the next call; null where
// inflate_regular would refuse the stream, or the source fails.
const uint8_t *inflate_stream_next(inflate_stream &s, size_t n);
// Once all out_size bytes were taken: whether the stream ends as
// inflate_regular would take it, read to the end of the source.
bool inflate_stream_finish(inflate_stream &s);
