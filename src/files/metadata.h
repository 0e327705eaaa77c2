// What an image file says about itself beside its pixels: the orientation its
// camera recorded, its colour profile and its EXIF block, and for a JPEG or
// a WebP how it was written (a JPEG's quality and chroma sampling, a WebP's
// quality or losslessness); and the same blocks as JPEG segments, PNG chunks
// or WebP chunks for writing them back.
//
// The parser reads outside bytes: every offset and count is checked before it
// is used, and what is malformed or too large is left out, so a file with bad
// metadata loads as one with none. Pixels never depend on any of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "codecs/writers.h"

// No profile or EXIF block larger than this is read or written.
constexpr size_t max_metadata_bytes = size_t{16} << 20;

// A malloc'd block of bytes, freed with its holder.
struct owned_bytes {
    uint8_t *data = nullptr;
    size_t size = 0;

    owned_bytes() = default;
    owned_bytes(owned_bytes &&other) noexcept : data(std::exchange(other.data, nullptr)), size(std::exchange(other.size, 0)) {}
    owned_bytes &operator=(owned_bytes &&other) noexcept
    {
        std::swap(data, other.data);
        std::swap(size, other.size);
        return *this;
    }
    ~owned_bytes() { std::free(data); }
    bool allocate(size_t n)
    {
        std::free(data);
        data = static_cast<uint8_t *>(std::malloc(n > 0 ? n : 1));
        size = data ? n : 0;
        return data != nullptr;
    }
};

struct image_metadata {
    int orientation = 1;        // the EXIF Orientation, 1..8; 1 when there is none
    size_t orientation_at = 0;  // where its value lies in exif, 0 when nowhere
    bool exif_big_endian = false;
    owned_bytes icc;            // the ICC profile
    owned_bytes exif;           // the EXIF block: a TIFF header and what follows
    // A JPEG's quality as estimated from its quantisation tables, 1..100, and
    // its chroma sampling (4:2:0 for a grey file or one of four components);
    // 0 and by-quality for other files, and for a JPEG whose frame or luma
    // table is missing or malformed. Its luma and chroma tables themselves
    // where a baseline file can carry them again (entries 1..255).
    int jpeg_quality = 0;
    jpeg_sampling jpeg_chroma = JPEG_SAMPLING_BY_QUALITY;
    bool has_jpeg_tables = false;
    jpeg_tables jpeg_own_tables{};
    // How a WebP file's pixels were stored: losslessly, or lossy at about
    // this quality (1..100); 0 for every other file.
    bool webp_lossless = false;
    int webp_quality = 0;
};

// Reads the metadata of a whole JPEG, PNG or WebP file (other formats carry
// none).
// False only when memory runs out.
bool read_metadata(const uint8_t *data, size_t size, image_metadata *out);

// Called with each tag of the EXIF block's first directory and of its Exif
// directory that has a standard name (GPS and maker notes are never read), in
// the order they are stored: its name and its value as text of `length`
// bytes, printable ASCII only. False stops the walk (memory ran out).
using exif_field_sink = bool (*)(void *context, const char *name, const char *value, size_t length);

// Walks the tags; false only when the sink said so. A malformed directory or
// tag is passed over.
bool read_exif_fields(const owned_bytes &exif, exif_field_sink put, void *context);

// Sets the EXIF block's orientation to 1 (upright), where it has one.
void set_exif_upright(image_metadata *meta);

// The JPEG segments that carry the blocks (null for none): an APP1 Exif
// segment, then the profile in APP2 ICC_PROFILE segments. Answers the reason
// when they cannot be made, else null.
const char *jpeg_metadata_segments(const owned_bytes *icc, const owned_bytes *exif, owned_bytes *out);

// The PNG chunks that carry them: iCCP (the profile deflated), then eXIf.
const char *png_metadata_chunks(const owned_bytes *icc, const owned_bytes *exif, owned_bytes *out);

// The WebP chunks that carry them: ICCP, then EXIF, each padded to an even
// length, for the WebP writer to put into its extended header.
const char *webp_metadata_chunks(const owned_bytes *icc, const owned_bytes *exif, owned_bytes *out);
