// WebP through libwebp. The library's decoders check the bitstreams; what is
// read here of outside bytes, the RIFF chunks of a frame and the first bytes
// of a VP8 frame header, is checked offset by offset. Every buffer of pixels
// is ours, sized and allocated before libwebp writes into it, so the canvas
// limit holds whatever a file claims.
#include "webp_codec.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

namespace {

uint32_t le32(const uint8_t *p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

struct demux_deleter {
    void operator()(WebPDemuxer *d) const noexcept { WebPDemuxDelete(d); }
};
struct mux_deleter {
    void operator()(WebPMux *m) const noexcept { WebPMuxDelete(m); }
};

const char *status_reason(VP8StatusCode status)
{
    switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "outofmem";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "truncated WebP file";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported WebP feature";
    default: return "corrupt WebP file";
    }
}

// A boolean entropy decoder over the first partition of a VP8 frame; past
// the end it reads zeros, so a short header ends in zeros, never out of it.
struct bool_reader {
    const uint8_t *p;
    const uint8_t *end;
    uint32_t value = 0;
    uint32_t range = 255;
    int bits = 0;

    bool_reader(const uint8_t *begin, const uint8_t *stop) : p(begin), end(stop)
    {
        value = uint32_t{next()} << 8;
        value |= next();
    }
    uint8_t next() { return p < end ? *p++ : 0; }
    int flag(uint32_t probability = 128)
    {
        const uint32_t split = 1 + (((range - 1) * probability) >> 8);
        const uint32_t big_split = split << 8;
        int bit = 0;
        if (value >= big_split) {
            bit = 1;
            range -= split;
            value -= big_split;
        } else {
            range = split;
        }
        while (range < 128) {
            value <<= 1;
            range <<= 1;
            if (++bits == 8) {
                bits = 0;
                value |= next();
            }
        }
        return bit;
    }
    int literal(int n)
    {
        int v = 0;
        while (n-- > 0)
            v = v << 1 | flag();
        return v;
    }
    int signed_literal(int n)
    {
        const int v = literal(n);
        return flag() ? -v : v;
    }
};

// The inverse of the encoder's mapping of a quality q (0..1) to the
// compression c = 1 - quantiser / 127: c is the cube root of 2q/3 below
// q = 0.75 and of 2q - 1 above.
int quality_of_compression(double c)
{
    const double cubed = c * c * c;
    const double q = cubed < 0.5 ? cubed * 1.5 : (cubed + 1.0) / 2.0;
    const long quality = std::lround(q * 100.0);
    return quality < 1 ? 1 : quality > 100 ? 100 : static_cast<int>(quality);
}

double compression_of(int quantiser)
{
    const int q = quantiser < 0 ? 0 : quantiser > 126 ? 126 : quantiser; // 127 would be no compression left
    return 1.0 - q / 127.0;
}

// The image chunk of a frame's payload ("ALPH" may come before it).
bool find_chunk(const uint8_t *p, size_t size, const char *fourcc, const uint8_t **body, size_t *body_size)
{
    size_t at = 0;
    while (size - at >= 8) {
        const size_t length = le32(p + at + 4);
        if (length > size - at - 8)
            return false;
        if (std::memcmp(p + at, fourcc, 4) == 0) {
            *body = p + at + 8;
            *body_size = length;
            return true;
        }
        at += 8 + length + (length & 1);
        if (at > size)
            return false;
    }
    return false;
}

} // namespace

bool is_webp(const uint8_t *data, size_t size)
{
    return size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0;
}

uint8_t *webp_decode(const uint8_t *data, size_t size, int64_t max_canvas_bytes, int32_t *width, int32_t *height,
                     const char **why)
{
    WebPBitstreamFeatures features;
    const VP8StatusCode status = WebPGetFeatures(data, size, &features);
    if (status != VP8_STATUS_OK)
        return *why = status_reason(status), nullptr;
    // An extended file's canvas has 24 bits a side. An animation's first
    // frame is composed on two canvases of the animation decoder's own
    // before it is copied out, and all three must stay within the limit.
    const int64_t w = features.width, h = features.height, canvases = features.has_animation ? 3 : 1;
    if (w <= 0 || h <= 0)
        return *why = "empty image", nullptr;
    if (w * h * 4 * canvases >= max_canvas_bytes)
        return *why = "image too large", nullptr;
    const size_t bytes = static_cast<size_t>(w * h * 4);
    c_ptr<uint8_t> pixels(static_cast<uint8_t *>(std::malloc(bytes)));
    if (!pixels)
        return *why = "outofmem", nullptr;
    if (features.has_animation) {
        webp_frames frames;
        const uint8_t *first = nullptr;
        int32_t delay = 0;
        bool ended = false;
        if ((*why = webp_frames_open(data, size, max_canvas_bytes, UINT32_MAX, &frames)) ||
            (*why = webp_frames_next(&frames, &first, &delay, &ended)))
            return nullptr;
        if (ended)
            return *why = "corrupt WebP animation", nullptr;
        std::memcpy(pixels.get(), first, bytes);
    } else {
        WebPDecoderConfig config;
        if (!WebPInitDecoderConfig(&config))
            return *why = "unsupported WebP feature", nullptr;
        config.output.colorspace = MODE_RGBA;
        config.output.is_external_memory = 1;
        config.output.u.RGBA.rgba = pixels.get();
        config.output.u.RGBA.stride = static_cast<int>(w * 4);
        config.output.u.RGBA.size = bytes;
        const VP8StatusCode decoded = WebPDecode(data, size, &config);
        WebPFreeDecBuffer(&config.output);
        if (decoded != VP8_STATUS_OK)
            return *why = status_reason(decoded), nullptr;
    }
    *width = static_cast<int32_t>(w);
    *height = static_cast<int32_t>(h);
    return pixels.release();
}

// The encoder gives segment i the compression c^e(i), c the quality's own
// and e(i) = 1 - k x alpha(i), where the segments' alphas average 0 over the
// macroblocks: so the mean of the logarithms of the segments' compressions,
// weighted by their shares of the macroblocks, is log c. The shares are
// those the segment map's probabilities say.
int webp_estimated_quality(const uint8_t *vp8, size_t size)
{
    // A key frame: a 3-byte tag (bit 0 clear), the start code, two sizes.
    if (size < 10 || (vp8[0] & 1) != 0 || vp8[3] != 0x9D || vp8[4] != 0x01 || vp8[5] != 0x2A)
        return 0;
    const size_t first_partition = (uint32_t{vp8[0]} | uint32_t{vp8[1]} << 8 | uint32_t{vp8[2]} << 16) >> 5;
    bool_reader r(vp8 + 10, vp8 + 10 + std::min(first_partition, size - 10));
    r.literal(2); // colour space and clamping
    int segment_q[4] = {0, 0, 0, 0};
    double map[3] = {1.0, 1.0, 1.0}; // the tree's chances of a 0 at each node
    const bool segmented = r.flag();
    bool absolute = false;
    if (segmented) {
        const bool update_map = r.flag();
        if (r.flag()) { // segment data
            absolute = r.flag();
            for (int &q : segment_q)
                q = r.flag() ? r.signed_literal(7) : 0;
            for (int i = 0; i < 4; ++i)
                if (r.flag())
                    r.signed_literal(6); // loop filter strengths
        }
        if (update_map)
            for (double &p : map)
                if (r.flag())
                    p = r.literal(8) / 255.0;
    }
    r.literal(1 + 6 + 3); // filter type, level and sharpness
    if (r.flag() && r.flag()) // loop filter deltas, updated
        for (int i = 0; i < 8; ++i)
            if (r.flag())
                r.signed_literal(6);
    r.literal(2); // partitions
    const int base = r.literal(7);
    if (!segmented)
        return quality_of_compression(compression_of(base));
    const double share[4] = {map[0] * map[1], map[0] * (1 - map[1]), (1 - map[0]) * map[2], (1 - map[0]) * (1 - map[2])};
    double log_c = 0.0;
    for (int i = 0; i < 4; ++i)
        log_c += share[i] * std::log(compression_of(absolute ? segment_q[i] : base + segment_q[i]));
    return quality_of_compression(std::exp(log_c));
}

bool webp_read_facts(const uint8_t *data, size_t size, webp_facts *out)
{
    const WebPData whole{data, size};
    std::unique_ptr<WebPDemuxer, demux_deleter> demux(WebPDemux(&whole));
    if (!demux)
        return false;
    webp_facts facts;
    WebPChunkIterator chunk;
    if (WebPDemuxGetChunk(demux.get(), "ICCP", 1, &chunk)) {
        facts.icc = chunk.chunk.bytes;
        facts.icc_size = chunk.chunk.size;
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    if (WebPDemuxGetChunk(demux.get(), "EXIF", 1, &chunk)) {
        facts.exif = chunk.chunk.bytes;
        facts.exif_size = chunk.chunk.size;
        // Some writers keep JPEG's "Exif\0\0" before the TIFF header.
        if (facts.exif_size >= 6 && std::memcmp(facts.exif, "Exif\0\0", 6) == 0)
            facts.exif += 6, facts.exif_size -= 6;
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    WebPIterator frame;
    if (WebPDemuxGetFrame(demux.get(), 1, &frame)) {
        const uint8_t *vp8 = nullptr;
        size_t vp8_size = 0;
        if (find_chunk(frame.fragment.bytes, frame.fragment.size, "VP8 ", &vp8, &vp8_size))
            facts.quality = webp_estimated_quality(vp8, vp8_size);
        else
            facts.lossless = find_chunk(frame.fragment.bytes, frame.fragment.size, "VP8L", &vp8, &vp8_size);
        WebPDemuxReleaseIterator(&frame);
    }
    *out = facts;
    return true;
}

void webp_anim_deleter::operator()(WebPAnimDecoder *d) const noexcept { WebPAnimDecoderDelete(d); }

const char *webp_frames_open(const uint8_t *data, size_t size, int64_t max_canvas_bytes, uint32_t max_frames,
                             webp_frames *out)
{
    WebPBitstreamFeatures features;
    const VP8StatusCode status = WebPGetFeatures(data, size, &features);
    if (status != VP8_STATUS_OK)
        return status_reason(status);
    // The decoder's two canvases and the caller's copy of a frame.
    const int64_t w = features.width, h = features.height;
    if (w <= 0 || h <= 0)
        return "empty image";
    if (w * h * 4 * 3 >= max_canvas_bytes)
        return "image too large";
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options))
        return "unsupported WebP feature";
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    const WebPData whole{data, size};
    out->decoder.reset(WebPAnimDecoderNew(&whole, &options));
    WebPAnimInfo info;
    if (!out->decoder || !WebPAnimDecoderGetInfo(out->decoder.get(), &info))
        return "corrupt WebP animation";
    if (info.frame_count > max_frames)
        return "more than 65,535 frames";
    out->width = static_cast<int32_t>(info.canvas_width);
    out->height = static_cast<int32_t>(info.canvas_height);
    out->frame_count = info.frame_count;
    out->loop_count = static_cast<int32_t>(info.loop_count);
    return nullptr;
}

const char *webp_frames_next(webp_frames *f, const uint8_t **rgba, int32_t *delay_ms, bool *ended)
{
    *ended = !WebPAnimDecoderHasMoreFrames(f->decoder.get());
    if (*ended)
        return nullptr;
    uint8_t *frame = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(f->decoder.get(), &frame, &timestamp))
        return "corrupt WebP animation";
    *rgba = frame;
    *delay_ms = timestamp - f->shown_until;
    f->shown_until = timestamp;
    return nullptr;
}

namespace {

struct picture_holder {
    WebPPicture picture;
    WebPMemoryWriter writer;
    picture_holder() { WebPMemoryWriterInit(&writer); }
    ~picture_holder()
    {
        WebPPictureFree(&picture);
        WebPMemoryWriterClear(&writer);
    }
};

struct webp_data_holder {
    WebPData data;
    webp_data_holder() { WebPDataInit(&data); }
    ~webp_data_holder() { WebPDataClear(&data); }
};

// Adds our own chunks (whole RIFF chunks, made by the library) to the mux.
bool add_chunks(WebPMux *mux, const uint8_t *chunks, size_t size)
{
    for (size_t at = 0; size - at >= 8;) {
        const size_t length = le32(chunks + at + 4);
        if (length > size - at - 8)
            return false;
        char fourcc[5] = {};
        std::memcpy(fourcc, chunks + at, 4);
        const WebPData body{chunks + at + 8, length};
        if (WebPMuxSetChunk(mux, fourcc, &body, 0) != WEBP_MUX_OK)
            return false;
        at += 8 + length + (length & 1);
    }
    return true;
}

} // namespace

bool webp_encode(int32_t width, int32_t height, const uint8_t *rgba, const encode_settings &settings,
                 const uint8_t *chunks, size_t chunks_size, write_bytes put, void *context)
{
    WebPConfig config;
    if (!WebPConfigInit(&config))
        return false;
    // Lossless keeps the default effort; quality is only lossy's.
    config.lossless = settings.lossless ? 1 : 0;
    config.exact = settings.lossless ? 1 : 0;
    if (!settings.lossless)
        config.quality = static_cast<float>(settings.quality);
    picture_holder h;
    if (!WebPPictureInit(&h.picture))
        return false;
    h.picture.use_argb = 1;
    h.picture.width = width;
    h.picture.height = height;
    h.picture.writer = WebPMemoryWrite;
    h.picture.custom_ptr = &h.writer;
    if (!WebPPictureImportRGBA(&h.picture, rgba, width * 4) || !WebPEncode(&config, &h.picture))
        return false;
    if (chunks_size == 0) {
        put(context, h.writer.mem, h.writer.size);
        return true;
    }
    const WebPData image{h.writer.mem, h.writer.size};
    std::unique_ptr<WebPMux, mux_deleter> mux(WebPMuxCreate(&image, 0));
    webp_data_holder assembled;
    if (!mux || !add_chunks(mux.get(), chunks, chunks_size) || WebPMuxAssemble(mux.get(), &assembled.data) != WEBP_MUX_OK)
        return false;
    put(context, assembled.data.bytes, assembled.data.size);
    return true;
}

void webp_anim_encoder_deleter::operator()(WebPAnimEncoder *e) const noexcept { WebPAnimEncoderDelete(e); }

const char *webp_animation_start(webp_animation_out *out, int32_t width, int32_t height, int32_t loop_count,
                                 const encode_settings &settings)
{
    WebPAnimEncoderOptions options;
    if (!WebPAnimEncoderOptionsInit(&options))
        return "unsupported WebP feature";
    options.anim_params.loop_count = loop_count;
    out->encoder.reset(WebPAnimEncoderNew(width, height, &options));
    if (!out->encoder)
        return "out of memory";
    out->width = width, out->height = height, out->loop_count = loop_count;
    out->settings = settings;
    return nullptr;
}

namespace {

// A hash of a frame's pixels, to tell a frame that repeats the one before.
uint64_t pixels_hash(const uint8_t *rgba, size_t size)
{
    uint64_t h = 0x9E3779B97F4A7C15u ^ size;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t v;
        std::memcpy(&v, rgba + i, 8);
        h = (h ^ v) * 0xFF51AFD7ED558CCDu;
        h ^= h >> 32;
    }
    for (; i < size; ++i)
        h = (h ^ rgba[i]) * 0x100000001B3u;
    return h;
}

bool note_frame(webp_animation_out *out, int32_t delay_ms, uint64_t hash)
{
    if (out->frame_count == out->notes_room) {
        const uint32_t room = std::max<uint32_t>(64, out->notes_room * 2);
        auto *grown = static_cast<webp_frame_note *>(std::realloc(out->notes.get(), room * sizeof(webp_frame_note)));
        if (!grown)
            return false;
        static_cast<void>(out->notes.release());
        out->notes.reset(grown);
        out->notes_room = room;
    }
    out->notes.get()[out->frame_count++] = {delay_ms, out->frame_count > 0 && hash == out->last_hash};
    out->last_hash = hash;
    return true;
}

} // namespace

const char *webp_animation_add(webp_animation_out *out, const uint8_t *rgba, int32_t delay_ms)
{
    if (out->shown_until + delay_ms > INT32_MAX)
        return "animation too long (2^31 milliseconds or more)";
    WebPConfig config;
    if (!WebPConfigInit(&config))
        return "unsupported WebP feature";
    config.lossless = out->settings.lossless ? 1 : 0;
    config.exact = out->settings.lossless ? 1 : 0;
    if (!out->settings.lossless)
        config.quality = static_cast<float>(out->settings.quality);
    picture_holder h;
    if (!WebPPictureInit(&h.picture))
        return "unsupported WebP feature";
    h.picture.use_argb = 1;
    h.picture.width = out->width;
    h.picture.height = out->height;
    const size_t bytes = static_cast<size_t>(out->width) * static_cast<size_t>(out->height) * 4;
    if (!WebPPictureImportRGBA(&h.picture, rgba, out->width * 4) ||
        !WebPAnimEncoderAdd(out->encoder.get(), &h.picture, static_cast<int>(out->shown_until), &config) ||
        !note_frame(out, delay_ms, pixels_hash(rgba, bytes)))
        return "out of memory";
    out->shown_until += delay_ms;
    return nullptr;
}

namespace {

struct frame_holder {
    WebPMuxFrameInfo info{};
    ~frame_holder() { WebPDataClear(&info.bitstream); }
};

// Which frames the encoder kept, as the first of the run of frames it
// folded into each: frames start at the time their run does, and where
// several frames start at once (delays of 0) the ones that do not repeat the
// frame before come first. Null when the kept frames' durations do not
// match the noted frames'.
const char *kept_frames(const webp_animation_out &out, const int32_t *durations, uint32_t kept, bool *starts)
{
    const webp_frame_note *notes = out.notes.get();
    int64_t run_time = 0, frame_time = 0;
    uint32_t k = 0, j = 0;
    while (j < out.frame_count) {
        // The frames that start at frame_time, and the runs that do.
        uint32_t end = j;
        while (end < out.frame_count && (end == j || notes[end - 1].delay_ms == 0))
            ++end;
        uint32_t runs = 0;
        while (k < kept && run_time == frame_time)
            run_time += durations[k++], ++runs;
        if (run_time < frame_time || runs > end - j || (j == 0 && runs == 0))
            return "the animation encoder's frames do not add up";
        for (uint32_t i = j; i < end; ++i)
            starts[i] = false;
        for (int pass = 0; pass < 2; ++pass)
            for (uint32_t i = j; i < end && runs > 0; ++i)
                if (!starts[i] && (pass == 1 || !notes[i].repeats))
                    starts[i] = true, --runs;
        for (uint32_t i = j; i < end; ++i)
            frame_time += notes[i].delay_ms;
        j = end;
    }
    return k == kept && run_time == frame_time ? nullptr : "the animation encoder's frames do not add up";
}

// A frame that leaves the canvas as it is: fully transparent, blended, of
// the size of the frame it follows, so that disposing of it disposes of
// that one's rectangle.
bool still_frame(int width, int height, webp_data_holder *out)
{
    WebPConfig config;
    picture_holder h;
    if (!WebPConfigInit(&config) || !WebPPictureInit(&h.picture))
        return false;
    config.lossless = 1;
    h.picture.use_argb = 1;
    h.picture.width = width;
    h.picture.height = height;
    h.picture.writer = WebPMemoryWrite;
    h.picture.custom_ptr = &h.writer;
    if (!WebPPictureAlloc(&h.picture))
        return false;
    std::memset(h.picture.argb, 0, static_cast<size_t>(h.picture.argb_stride) * static_cast<size_t>(height) * 4);
    if (!WebPEncode(&config, &h.picture))
        return false;
    WebPDataClear(&out->data);
    out->data.bytes = h.writer.mem;
    out->data.size = h.writer.size;
    h.writer.mem = nullptr, h.writer.size = 0;
    return true;
}

// The file with a frame for every frame added, when the encoder folded
// frames together (*needed then): each run it folded into one frame is that
// frame, shown for the first one's delay and kept, then still frames over it
// for the others', the last disposed of as the folded frame was.
const char *unfolded(const webp_animation_out &out, const WebPData &made, webp_data_holder *result, bool *needed)
{
    std::unique_ptr<WebPMux, mux_deleter> in(WebPMuxCreate(&made, 0));
    int kept = 1;
    uint32_t flags = 0;
    if (!in || WebPMuxGetFeatures(in.get(), &flags) != WEBP_MUX_OK)
        return "out of memory";
    const bool animated = (flags & ANIMATION_FLAG) != 0;
    if (animated && WebPMuxNumChunks(in.get(), WEBP_CHUNK_ANMF, &kept) != WEBP_MUX_OK)
        return "out of memory";
    const uint32_t count = out.frame_count;
    // One frame alone may be a still image: libwebp's muxer writes one that
    // covers the canvas so.
    *needed = animated ? static_cast<uint32_t>(kept) != count : count > 1;
    if (!*needed)
        return nullptr;
    c_ptr<int32_t> durations(static_cast<int32_t *>(std::malloc(static_cast<size_t>(kept) * sizeof(int32_t))));
    c_ptr<bool> starts(static_cast<bool *>(std::malloc(count)));
    if (!durations || !starts)
        return "out of memory";
    for (int i = 0; i < kept; ++i) {
        frame_holder f;
        if (WebPMuxGetFrame(in.get(), static_cast<uint32_t>(i + 1), &f.info) != WEBP_MUX_OK)
            return "out of memory";
        durations.get()[i] = animated ? f.info.duration : static_cast<int32_t>(out.shown_until);
    }
    if (const char *why = kept_frames(out, durations.get(), static_cast<uint32_t>(kept), starts.get()))
        return why;
    std::unique_ptr<WebPMux, mux_deleter> mux(WebPMuxNew());
    const WebPMuxAnimParams params{0, out.loop_count};
    if (!mux || WebPMuxSetCanvasSize(mux.get(), out.width, out.height) != WEBP_MUX_OK ||
        WebPMuxSetAnimationParams(mux.get(), &params) != WEBP_MUX_OK)
        return "out of memory";
    frame_holder folded;
    webp_data_holder still;
    int still_width = 0, still_height = 0;
    WebPMuxAnimDispose dispose = WEBP_MUX_DISPOSE_NONE;
    uint32_t next_kept = 1;
    for (uint32_t j = 0; j < count; ++j) {
        const bool last_of_run = j + 1 == count || starts.get()[j + 1];
        WebPMuxFrameInfo f;
        if (starts.get()[j]) {
            WebPDataClear(&folded.info.bitstream);
            folded.info = {};
            WebPBitstreamFeatures features;
            if (WebPMuxGetFrame(in.get(), next_kept++, &folded.info) != WEBP_MUX_OK)
                return "out of memory";
            if (WebPGetFeatures(folded.info.bitstream.bytes, folded.info.bitstream.size, &features) != VP8_STATUS_OK)
                return "corrupt WebP animation";
            if (!animated) // a still image's frame covers the canvas
                folded.info.x_offset = folded.info.y_offset = 0, folded.info.blend_method = WEBP_MUX_NO_BLEND,
                folded.info.dispose_method = WEBP_MUX_DISPOSE_NONE;
            dispose = folded.info.dispose_method;
            if (!last_of_run && (features.width != still_width || features.height != still_height)) {
                if (!still_frame(features.width, features.height, &still))
                    return "out of memory";
                still_width = features.width, still_height = features.height;
            }
            f = folded.info;
        } else {
            f = folded.info;
            f.bitstream = still.data;
            f.blend_method = WEBP_MUX_BLEND;
        }
        f.id = WEBP_CHUNK_ANMF;
        f.duration = out.notes.get()[j].delay_ms;
        f.dispose_method = last_of_run ? dispose : WEBP_MUX_DISPOSE_NONE;
        if (WebPMuxPushFrame(mux.get(), &f, 1) != WEBP_MUX_OK)
            return "out of memory";
    }
    return WebPMuxAssemble(mux.get(), &result->data) == WEBP_MUX_OK ? nullptr : "out of memory";
}

} // namespace

const char *webp_animation_finish(webp_animation_out *out, const uint8_t *chunks, size_t chunks_size, write_bytes put,
                                  void *context)
{
    webp_data_holder made;
    if (!WebPAnimEncoderAdd(out->encoder.get(), nullptr, static_cast<int>(out->shown_until), nullptr) ||
        !WebPAnimEncoderAssemble(out->encoder.get(), &made.data))
        return "out of memory";
    out->encoder.reset();
    webp_data_holder rebuilt;
    bool was_folded = false;
    if (const char *why = unfolded(*out, made.data, &rebuilt, &was_folded))
        return why;
    const WebPData &whole = was_folded ? rebuilt.data : made.data;
    if (chunks_size == 0) {
        put(context, whole.bytes, whole.size);
        return nullptr;
    }
    std::unique_ptr<WebPMux, mux_deleter> mux(WebPMuxCreate(&whole, 0));
    webp_data_holder assembled;
    if (!mux || !add_chunks(mux.get(), chunks, chunks_size) || WebPMuxAssemble(mux.get(), &assembled.data) != WEBP_MUX_OK)
        return "out of memory";
    put(context, assembled.data.bytes, assembled.data.size);
    return nullptr;
}
