// Image metadata: reading the orientation, the ICC profile and the EXIF block
// of JPEG and PNG files, and writing the blocks back as segments or chunks.
//
// JPEG keeps EXIF in an APP1 segment after "Exif\0\0", and a profile in APP2
// segments after "ICC_PROFILE\0", each with its sequence number (from 1) and
// the count of segments, since one segment holds at most 65,519 bytes of it.
// PNG keeps them in eXIf and iCCP chunks (the profile deflated after its
// name). WebP keeps them in ICCP and EXIF chunks, which libwebp's demuxer
// finds. The orientation is tag 0x0112 of the EXIF block's first directory.
#include "metadata.h"
#include "codecs/webp/webp_codec.h"
#include "codecs/writers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <stb/stb_image.h>

// stb_image_write's deflate, compiled privately into the library.
extern "C" unsigned char *stbi_zlib_compress(unsigned char *data, int data_len, int *out_len, int quality);

namespace {

constexpr size_t icc_segment_room = 65519; // 65,535 less the length, the tag and two numbers
constexpr size_t exif_segment_room = 65527; // 65,535 less the length and "Exif\0\0"
const char icc_tag[] = "ICC_PROFILE"; // 12 bytes with its NUL
const char exif_tag[] = "Exif\0"; // 6 bytes with the second NUL

uint32_t be16(const uint8_t *p) { return uint32_t{p[0]} << 8 | p[1]; }
uint32_t be32(const uint8_t *p) { return be16(p) << 16 | be16(p + 2); }

// A byte range of the file.
struct span {
    const uint8_t *data = nullptr;
    size_t size = 0;
};

bool copy_into(owned_bytes *out, span s)
{
    if (!out->allocate(s.size))
        return false;
    std::memcpy(out->data, s.data, s.size);
    return true;
}

// The orientation in the first directory of an EXIF block (a TIFF header in
// either byte order), and where its value lies. False when the header or that
// directory is malformed; later directories are never followed.
bool read_orientation(image_metadata *meta)
{
    const uint8_t *t = meta->exif.data;
    const size_t n = meta->exif.size;
    if (n < 8)
        return false;
    const bool big = t[0] == 'M' && t[1] == 'M';
    if (!big && !(t[0] == 'I' && t[1] == 'I'))
        return false;
    auto u16 = [&](size_t at) { return big ? be16(t + at) : uint32_t{t[at]} | uint32_t{t[at + 1]} << 8; };
    auto u32 = [&](size_t at) { return big ? be32(t + at) : u16(at) | u16(at + 2) << 16; };
    if (u16(2) != 42)
        return false;
    const uint64_t directory = u32(4);
    if (directory < 8 || directory + 2 > n)
        return false;
    const uint64_t entries = u16(static_cast<size_t>(directory));
    if (directory + 2 + entries * 12 > n)
        return false;
    for (uint64_t e = 0; e < entries; ++e) {
        const size_t at = static_cast<size_t>(directory + 2 + e * 12);
        if (u16(at) != 0x0112)
            continue;
        const uint32_t value = u16(at + 8);
        if (u16(at + 2) == 3 && u32(at + 4) == 1 && value >= 1 && value <= 8) {
            meta->orientation = static_cast<int>(value);
            meta->orientation_at = at + 8;
            meta->exif_big_endian = big;
        }
        break;
    }
    return true;
}

// What a JPEG's DQT and SOF segments say of how it was written: its tables
// (in zigzag order, 16-bit ones too) and its components' sampling factors and
// tables, the first frame's alone.
struct jpeg_coding {
    uint16_t tables[4][64];
    bool defined[4] = {};
    int components = 0;          // 0 until a frame is read
    uint8_t factors[3], table[3]; // of the first three components
};

void read_tables(span s, jpeg_coding *c)
{
    for (size_t at = 0; at < s.size;) {
        const int precision = s.data[at] >> 4, id = s.data[at] & 15;
        const size_t length = precision ? 128 : 64;
        if (precision > 1 || id > 3 || s.size - at - 1 < length)
            return;
        for (size_t i = 0; i < 64; ++i)
            c->tables[id][i] = static_cast<uint16_t>(precision ? be16(s.data + at + 1 + 2 * i) : s.data[at + 1 + i]);
        c->defined[id] = true;
        at += 1 + length;
    }
}

void read_frame(span s, jpeg_coding *c)
{
    if (c->components != 0 || s.size < 6)
        return;
    const int n = s.data[5];
    if (n < 1 || s.size < 6 + 3 * static_cast<size_t>(n))
        return;
    for (int k = 0; k < n && k < 3; ++k) {
        c->factors[k] = s.data[6 + 3 * k + 1];
        c->table[k] = s.data[6 + 3 * k + 2];
        if ((c->factors[k] >> 4) < 1 || (c->factors[k] >> 4) > 4 || (c->factors[k] & 15) < 1 ||
            (c->factors[k] & 15) > 4 || c->table[k] > 3)
            return;
    }
    c->components = n;
}

// Chroma at luma's resolution, halved across, or (any other factors) halved
// both ways.
jpeg_sampling sampling_of(const jpeg_coding &c)
{
    if (c.components != 3 || c.factors[1] != c.factors[2])
        return JPEG_SAMPLING_420;
    const int across = c.factors[0] >> 4, down = c.factors[0] & 15;
    const int chroma_across = c.factors[1] >> 4, chroma_down = c.factors[1] & 15;
    if (across == chroma_across && down == chroma_down)
        return JPEG_SAMPLING_444;
    return across == 2 * chroma_across && down == chroma_down ? JPEG_SAMPLING_422 : JPEG_SAMPLING_420;
}

// Whether a table's every entry fits a baseline file's 8 bits and divides.
bool writable_again(const uint16_t (&table)[64])
{
    return std::all_of(table, table + 64, [](uint16_t v) { return v >= 1 && v <= 255; });
}

void read_coding(const jpeg_coding &c, image_metadata *out)
{
    if (c.components == 0 || !c.defined[c.table[0]])
        return;
    const bool chroma = c.components >= 3 && c.defined[c.table[1]];
    const uint16_t(&luma)[64] = c.tables[c.table[0]];
    out->jpeg_quality = jpeg_estimated_quality(luma, chroma ? c.tables[c.table[1]] : nullptr);
    out->jpeg_chroma = sampling_of(c);
    if (chroma && writable_again(luma) && writable_again(c.tables[c.table[1]])) {
        out->has_jpeg_tables = true;
        std::copy(luma, luma + 64, out->jpeg_own_tables.luma);
        std::copy(c.tables[c.table[1]], c.tables[c.table[1]] + 64, out->jpeg_own_tables.chroma);
    }
}

// The frames of every coding process: C0..CF but DHT (C4), JPG (C8) and DAC (CC).
bool is_frame(uint8_t marker) { return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC; }

bool read_jpeg(const uint8_t *d, size_t size, image_metadata *out)
{
    span exif, icc_parts[256];
    jpeg_coding coding;
    int icc_count = -1;
    bool icc_bad = false;
    size_t pos = 2;
    while (pos + 4 <= size && d[pos] == 0xFF) {
        const uint8_t marker = d[pos + 1];
        if (marker == 0xFF) { // fill byte
            ++pos;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) // the image data, or the end
            break;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos += 2;
            continue;
        }
        const size_t length = be16(d + pos + 2);
        if (length < 2 || length > size - pos - 2)
            break;
        const span payload{d + pos + 4, length - 2};
        if (marker == 0xE1 && !exif.data && payload.size >= 6 && std::memcmp(payload.data, exif_tag, 6) == 0) {
            exif = {payload.data + 6, payload.size - 6};
        } else if (marker == 0xE2 && payload.size >= 14 && std::memcmp(payload.data, icc_tag, 12) == 0) {
            const int seq = payload.data[12], count = payload.data[13];
            if (seq < 1 || seq > count || (icc_count >= 0 && count != icc_count) || icc_parts[seq].data)
                icc_bad = true;
            else
                icc_parts[seq] = {payload.data + 14, payload.size - 14};
            icc_count = count;
        } else if (marker == 0xDB) {
            read_tables(payload, &coding);
        } else if (is_frame(marker)) {
            read_frame(payload, &coding);
        }
        pos += 2 + length;
    }
    read_coding(coding, out);
    if (exif.data && exif.size <= max_metadata_bytes && !copy_into(&out->exif, exif))
        return false;
    if (icc_count < 1 || icc_bad)
        return true;
    size_t total = 0;
    for (int s = 1; s <= icc_count; ++s) {
        if (!icc_parts[s].data)
            return true; // a segment is missing
        total += icc_parts[s].size;
    }
    if (total > max_metadata_bytes)
        return true;
    if (!out->icc.allocate(total))
        return false;
    size_t at = 0;
    for (int s = 1; s <= icc_count; ++s) {
        std::memcpy(out->icc.data + at, icc_parts[s].data, icc_parts[s].size);
        at += icc_parts[s].size;
    }
    return true;
}

// Inflates a zlib stream of at most max_metadata_bytes, trying larger
// buffers only when a smaller one is too small.
bool inflate_limited(span z, owned_bytes *out)
{
    if (z.size > INT32_MAX)
        return true;
    for (size_t room = size_t{64} << 10; room <= max_metadata_bytes; room *= 16) {
        owned_bytes buffer;
        if (!buffer.allocate(room))
            return false;
        const int n = stbi_zlib_decode_buffer(reinterpret_cast<char *>(buffer.data), static_cast<int>(room),
                                              reinterpret_cast<const char *>(z.data), static_cast<int>(z.size));
        if (n >= 0) {
            buffer.size = static_cast<size_t>(n);
            *out = std::move(buffer);
            return true;
        }
    }
    return true; // corrupt, or larger than the limit
}

bool read_png(const uint8_t *d, size_t size, image_metadata *out)
{
    span exif, icc;
    for (size_t pos = 8; size - pos >= 12;) {
        const size_t length = be32(d + pos);
        const uint8_t *type = d + pos + 4;
        if (length > size - pos - 12 || std::memcmp(type, "IEND", 4) == 0)
            break;
        const span body{d + pos + 8, length};
        if (std::memcmp(type, "eXIf", 4) == 0 && !exif.data)
            exif = body;
        else if (std::memcmp(type, "iCCP", 4) == 0 && !icc.data)
            icc = body;
        pos += 12 + length;
    }
    if (exif.data && exif.size <= max_metadata_bytes && !copy_into(&out->exif, exif))
        return false;
    // A name of 1..79 bytes, its NUL, the compression method (0: deflate).
    const uint8_t *nul = icc.data ? static_cast<const uint8_t *>(std::memchr(icc.data, 0, std::min<size_t>(icc.size, 80))) : nullptr;
    if (!nul || nul == icc.data || static_cast<size_t>(nul - icc.data) + 2 > icc.size || nul[1] != 0)
        return true;
    const size_t skip = static_cast<size_t>(nul - icc.data) + 2;
    return inflate_limited({icc.data + skip, icc.size - skip}, &out->icc);
}

// The standard names of the tags a caption may ask for: those of the first
// directory (IFD0) and of the Exif directory it points to.
struct tag_name {
    uint16_t tag;
    const char *name;
};

constexpr tag_name ifd0_tags[] = {
    {0x0100, "ImageWidth"}, {0x0101, "ImageLength"}, {0x0102, "BitsPerSample"}, {0x0103, "Compression"},
    {0x0106, "PhotometricInterpretation"}, {0x010E, "ImageDescription"}, {0x010F, "Make"}, {0x0110, "Model"},
    {0x0112, "Orientation"}, {0x0115, "SamplesPerPixel"}, {0x011A, "XResolution"}, {0x011B, "YResolution"},
    {0x0128, "ResolutionUnit"}, {0x0131, "Software"}, {0x0132, "DateTime"}, {0x013B, "Artist"},
    {0x013E, "WhitePoint"}, {0x013F, "PrimaryChromaticities"}, {0x0211, "YCbCrCoefficients"},
    {0x0213, "YCbCrPositioning"}, {0x0214, "ReferenceBlackWhite"}, {0x8298, "Copyright"},
};

constexpr tag_name exif_ifd_tags[] = {
    {0x829A, "ExposureTime"}, {0x829D, "FNumber"}, {0x8822, "ExposureProgram"}, {0x8824, "SpectralSensitivity"},
    {0x8827, "ISOSpeedRatings"}, {0x8830, "SensitivityType"}, {0x8832, "RecommendedExposureIndex"},
    {0x9000, "ExifVersion"}, {0x9003, "DateTimeOriginal"}, {0x9004, "DateTimeDigitized"}, {0x9010, "OffsetTime"},
    {0x9011, "OffsetTimeOriginal"}, {0x9012, "OffsetTimeDigitized"}, {0x9102, "CompressedBitsPerPixel"},
    {0x9201, "ShutterSpeedValue"}, {0x9202, "ApertureValue"}, {0x9203, "BrightnessValue"},
    {0x9204, "ExposureBiasValue"}, {0x9205, "MaxApertureValue"}, {0x9206, "SubjectDistance"},
    {0x9207, "MeteringMode"}, {0x9208, "LightSource"}, {0x9209, "Flash"}, {0x920A, "FocalLength"},
    {0x9214, "SubjectArea"}, {0x9286, "UserComment"}, {0x9290, "SubSecTime"}, {0x9291, "SubSecTimeOriginal"},
    {0x9292, "SubSecTimeDigitized"}, {0xA000, "FlashpixVersion"}, {0xA001, "ColorSpace"},
    {0xA002, "PixelXDimension"}, {0xA003, "PixelYDimension"}, {0xA20E, "FocalPlaneXResolution"},
    {0xA20F, "FocalPlaneYResolution"}, {0xA210, "FocalPlaneResolutionUnit"}, {0xA215, "ExposureIndex"},
    {0xA217, "SensingMethod"}, {0xA401, "CustomRendered"}, {0xA402, "ExposureMode"}, {0xA403, "WhiteBalance"},
    {0xA404, "DigitalZoomRatio"}, {0xA405, "FocalLengthIn35mmFilm"}, {0xA406, "SceneCaptureType"},
    {0xA407, "GainControl"}, {0xA408, "Contrast"}, {0xA409, "Saturation"}, {0xA40A, "Sharpness"},
    {0xA40C, "SubjectDistanceRange"}, {0xA420, "ImageUniqueID"}, {0xA430, "CameraOwnerName"},
    {0xA431, "BodySerialNumber"}, {0xA432, "LensSpecification"}, {0xA433, "LensMake"}, {0xA434, "LensModel"},
    {0xA435, "LensSerialNumber"},
};

constexpr uint16_t exif_ifd_pointer = 0x8769;

// A TIFF structure in one byte order; every read is of a range checked first.
struct tiff_reader {
    const uint8_t *t;
    size_t n;
    bool big;

    uint32_t u16(size_t at) const { return big ? be16(t + at) : uint32_t{t[at]} | uint32_t{t[at + 1]} << 8; }
    uint32_t u32(size_t at) const { return big ? be32(t + at) : u16(at) | u16(at + 2) << 16; }
};

// A value's text: ASCII up to its NUL, numbers (at most 16) separated by
// spaces, rationals as N/D (N when D is 1); anything but printable ASCII
// becomes '?'. Empty when the type is not one a caption can show.
size_t value_text(const tiff_reader &r, uint32_t type, uint64_t count, size_t at, char *out, size_t room)
{
    size_t used = 0;
    auto put = [&](const char *text, size_t length) {
        for (size_t i = 0; i < length && used + 1 < room; ++i)
            out[used++] = text[i] >= 0x20 && text[i] < 0x7F ? text[i] : '?';
    };
    if (type == 2 || type == 7) { // ASCII, or UNDEFINED bytes that are text (a version, a comment)
        const char *text = reinterpret_cast<const char *>(r.t + at);
        size_t length = static_cast<size_t>(count);
        if (type == 7 && length >= 8 && std::memcmp(text, "ASCII\0\0\0", 8) == 0)
            text += 8, length -= 8;
        else if (type == 7 && !std::all_of(text, text + length, [](char c) { return c >= 0x20 && c < 0x7F; }))
            return 0;
        length = static_cast<size_t>(std::find(text, text + length, '\0') - text);
        while (length > 0 && text[length - 1] == ' ')
            --length;
        put(text, length);
        return used;
    }
    static const uint8_t sizes[] = {0, 1, 0, 2, 4, 8, 1, 0, 2, 4, 8};
    if (type >= sizeof sizes || sizes[type] == 0)
        return 0;
    for (uint64_t i = 0; i < count && i < 16; ++i) {
        const size_t v = at + static_cast<size_t>(i) * sizes[type];
        char number[48];
        int length = 0;
        switch (type) {
        case 1: length = std::snprintf(number, sizeof number, "%u", unsigned{r.t[v]}); break;
        case 6: length = std::snprintf(number, sizeof number, "%d", int{static_cast<int8_t>(r.t[v])}); break;
        case 3: length = std::snprintf(number, sizeof number, "%u", r.u16(v)); break;
        case 8: length = std::snprintf(number, sizeof number, "%d", int{static_cast<int16_t>(r.u16(v))}); break;
        case 4: length = std::snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(r.u32(v))); break;
        case 9: length = std::snprintf(number, sizeof number, "%ld", long{static_cast<int32_t>(r.u32(v))}); break;
        case 5:
        case 10: {
            const uint32_t a = r.u32(v), b = r.u32(v + 4);
            const long long na = type == 10 ? static_cast<int32_t>(a) : static_cast<long long>(a);
            const long long nb = type == 10 ? static_cast<int32_t>(b) : static_cast<long long>(b);
            length = nb == 1 ? std::snprintf(number, sizeof number, "%lld", na)
                             : std::snprintf(number, sizeof number, "%lld/%lld", na, nb);
            break;
        }
        }
        if (i > 0)
            put(" ", 1);
        put(number, static_cast<size_t>(length));
    }
    return used;
}

// The tags of the directory at `offset` that `names` knows, to the sink;
// where it points to an Exif directory is left in *exif_at.
bool walk_directory(const tiff_reader &r, uint64_t offset, const tag_name *names, size_t name_count,
                    exif_field_sink put, void *context, uint64_t *exif_at)
{
    if (offset < 8 || offset + 2 > r.n)
        return true;
    const uint64_t entries = r.u16(static_cast<size_t>(offset));
    if (offset + 2 + entries * 12 > r.n)
        return true;
    static const uint8_t sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    for (uint64_t e = 0; e < entries; ++e) {
        const size_t at = static_cast<size_t>(offset + 2 + e * 12);
        const uint32_t tag = r.u16(at), type = r.u16(at + 2);
        const uint64_t count = r.u32(at + 4);
        if (type >= sizeof sizes || sizes[type] == 0)
            continue;
        const uint64_t bytes = count * sizes[type];
        const uint64_t value_at = bytes <= 4 ? at + 8 : r.u32(at + 8);
        if (value_at + bytes > r.n)
            continue;
        if (exif_at && tag == exif_ifd_pointer && type == 4 && count == 1) {
            *exif_at = r.u32(at + 8);
            continue;
        }
        const tag_name *known = std::find_if(names, names + name_count, [&](const tag_name &k) { return k.tag == tag; });
        if (known == names + name_count)
            continue;
        char text[1024];
        const size_t length = value_text(r, type, count, static_cast<size_t>(value_at), text, sizeof text);
        if (length > 0 && !put(context, known->name, text, length))
            return false;
    }
    return true;
}

bool read_webp(const uint8_t *d, size_t size, image_metadata *out)
{
    webp_facts facts;
    if (!webp_read_facts(d, size, &facts))
        return true;
    out->webp_lossless = facts.lossless;
    out->webp_quality = facts.quality;
    if (facts.exif && facts.exif_size <= max_metadata_bytes && !copy_into(&out->exif, {facts.exif, facts.exif_size}))
        return false;
    return !facts.icc || facts.icc_size > max_metadata_bytes || copy_into(&out->icc, {facts.icc, facts.icc_size});
}

void put_le32(uint8_t *p, size_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Appends a RIFF chunk of `type`, padded to an even length; `at` moves on.
void put_riff_chunk(uint8_t *out, size_t *at, const char *type, const owned_bytes &body)
{
    uint8_t *c = out + *at;
    std::memcpy(c, type, 4);
    put_le32(c + 4, body.size);
    std::memcpy(c + 8, body.data, body.size);
    if (body.size & 1)
        c[8 + body.size] = 0;
    *at += 8 + body.size + (body.size & 1);
}

void put_be16(uint8_t *p, size_t v) { p[0] = static_cast<uint8_t>(v >> 8), p[1] = static_cast<uint8_t>(v); }
void put_be32(uint8_t *p, size_t v) { put_be16(p, v >> 16), put_be16(p + 2, v & 0xFFFF); }

// Appends a chunk of `type` whose body is head then tail; `at` moves on.
void put_chunk(uint8_t *out, size_t *at, const char *type, span head, span tail)
{
    uint8_t *c = out + *at;
    put_be32(c, head.size + tail.size);
    std::memcpy(c + 4, type, 4);
    if (head.size)
        std::memcpy(c + 8, head.data, head.size);
    if (tail.size)
        std::memcpy(c + 8 + head.size, tail.data, tail.size);
    put_be32(c + 8 + head.size + tail.size, png_crc32(0, c + 4, 4 + head.size + tail.size));
    *at += 12 + head.size + tail.size;
}

} // namespace

bool read_metadata(const uint8_t *data, size_t size, image_metadata *out)
{
    image_metadata meta;
    bool ok = true;
    if (size >= 4 && data[0] == 0xFF && data[1] == 0xD8)
        ok = read_jpeg(data, size, &meta);
    else if (size >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0)
        ok = read_png(data, size, &meta);
    else if (is_webp(data, size))
        ok = read_webp(data, size, &meta);
    if (!ok)
        return false;
    if (meta.exif.data && !read_orientation(&meta))
        meta.exif = owned_bytes();
    *out = std::move(meta);
    return true;
}

bool read_exif_fields(const owned_bytes &exif, exif_field_sink put, void *context)
{
    const tiff_reader r{exif.data, exif.size, exif.size >= 2 && exif.data[0] == 'M'};
    if (r.n < 8 || r.u16(2) != 42)
        return true;
    uint64_t exif_at = 0;
    if (!walk_directory(r, r.u32(4), ifd0_tags, std::size(ifd0_tags), put, context, &exif_at))
        return false;
    return exif_at == 0 || exif_at == r.u32(4) ||
           walk_directory(r, exif_at, exif_ifd_tags, std::size(exif_ifd_tags), put, context, nullptr);
}

void set_exif_upright(image_metadata *meta)
{
    if (meta->orientation_at == 0)
        return;
    uint8_t *v = meta->exif.data + meta->orientation_at;
    v[0] = meta->exif_big_endian ? 0 : 1;
    v[1] = meta->exif_big_endian ? 1 : 0;
}

const char *jpeg_metadata_segments(const owned_bytes *icc, const owned_bytes *exif, owned_bytes *out)
{
    const bool with_exif = exif && exif->size > 0, with_icc = icc && icc->size > 0;
    if (with_exif && exif->size > exif_segment_room)
        return "EXIF block too large for a JPEG segment";
    const size_t parts = with_icc ? (icc->size + icc_segment_room - 1) / icc_segment_room : 0;
    if (parts > 255)
        return "ICC profile too large for JPEG";
    const size_t total = (with_exif ? 4 + 6 + exif->size : 0) + (with_icc ? parts * (4 + 14) + icc->size : 0);
    if (!out->allocate(total))
        return "out of memory";
    uint8_t *p = out->data;
    if (with_exif) {
        p[0] = 0xFF, p[1] = 0xE1;
        put_be16(p + 2, 2 + 6 + exif->size);
        std::memcpy(p + 4, exif_tag, 6);
        std::memcpy(p + 10, exif->data, exif->size);
        p += 10 + exif->size;
    }
    for (size_t s = 0; s < parts; ++s) {
        const size_t n = std::min(icc_segment_room, icc->size - s * icc_segment_room);
        p[0] = 0xFF, p[1] = 0xE2;
        put_be16(p + 2, 2 + 14 + n);
        std::memcpy(p + 4, icc_tag, 12);
        p[16] = static_cast<uint8_t>(s + 1);
        p[17] = static_cast<uint8_t>(parts);
        std::memcpy(p + 18, icc->data + s * icc_segment_room, n);
        p += 18 + n;
    }
    return nullptr;
}

const char *png_metadata_chunks(const owned_bytes *icc, const owned_bytes *exif, owned_bytes *out)
{
    const bool with_exif = exif && exif->size > 0, with_icc = icc && icc->size > 0;
    static const uint8_t name[] = "ICC profile\0"; // the name, its NUL, and the terminator as the method: deflate
    int z_size = 0;
    unsigned char *z = nullptr;
    if (with_icc && !(z = stbi_zlib_compress(icc->data, static_cast<int>(icc->size), &z_size, 8)))
        return "out of memory";
    owned_bytes compressed;
    compressed.data = z;
    compressed.size = static_cast<size_t>(z_size);
    const size_t total = (with_icc ? 12 + sizeof name + compressed.size : 0) + (with_exif ? 12 + exif->size : 0);
    if (!out->allocate(total))
        return "out of memory";
    size_t at = 0;
    if (with_icc)
        put_chunk(out->data, &at, "iCCP", {name, sizeof name}, {compressed.data, compressed.size});
    if (with_exif)
        put_chunk(out->data, &at, "eXIf", {exif->data, exif->size}, {});
    return nullptr;
}

const char *webp_metadata_chunks(const owned_bytes *icc, const owned_bytes *exif, owned_bytes *out)
{
    const bool with_exif = exif && exif->size > 0, with_icc = icc && icc->size > 0;
    const auto room = [](const owned_bytes &b) { return 8 + b.size + (b.size & 1); };
    if (!out->allocate((with_icc ? room(*icc) : 0) + (with_exif ? room(*exif) : 0)))
        return "out of memory";
    size_t at = 0;
    if (with_icc)
        put_riff_chunk(out->data, &at, "ICCP", *icc);
    if (with_exif)
        put_riff_chunk(out->data, &at, "EXIF", *exif);
    return nullptr;
}
