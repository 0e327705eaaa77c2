// Arbitrary bytes through the GIF decoder, every frame it composes through
// the encoder, and the encoder's file through the decoder again: the same
// frames, with their delays and loop count, and the same pixels for every
// frame of at most 255 colours. The first frame is held to stb_image's,
// which only this target compiles in, where both decode the file and stb's
// known departures (a background colour painted under the first frame, and
// files whose control blocks it reads its own way) cannot arise. The frames
// counted at open are those decoded, but where a frame's LZW codes fail.
#include "codecs/gif/gif.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/stb_reference.h"

namespace {

void append(void *context, const void *data, size_t size)
{
    auto *out = static_cast<std::vector<uint8_t> *>(context);
    out->insert(out->end(), static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
}

uint64_t hash(const uint8_t *p, size_t n)
{
    uint64_t h = 1469598103934665603u;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 1099511628211u;
    return h;
}

// At most 255 opaque colours: the encoder must keep the frame exactly.
bool few_colours(const uint8_t *rgba, size_t pixels)
{
    std::vector<uint32_t> seen;
    for (size_t i = 0; i < pixels; ++i) {
        if (rgba[i * 4 + 3] == 0)
            continue;
        uint32_t c;
        std::memcpy(&c, rgba + i * 4, 4);
        bool known = false;
        for (uint32_t s : seen)
            known |= s == c;
        if (!known) {
            if (seen.size() == 255)
                return false;
            seen.push_back(c);
        }
    }
    return true;
}

// Whether stb reads the file's control blocks as the format does: not where
// a background index is set, a control extension is not 4 bytes long, or a
// plain text block might follow one (looked for anywhere, to be sure).
bool stb_comparable(const uint8_t *data, size_t size)
{
    if (size < 13 || data[11] != 0)
        return false;
    for (size_t i = 13; i + 2 < size; ++i)
        if (data[i] == 0x21 && (data[i + 1] == 0x01 || (data[i + 1] == 0xF9 && data[i + 2] != 4)))
            return false;
    return true;
}

struct frame_record {
    uint16_t delay;
    bool exact;
    uint64_t pixels;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    gif_decoder d;
    if (!gif_open(d, data, size))
        return 0;
    const size_t pixels = size_t(d.width) * size_t(d.height);
    // Re-encoding touches every pixel of every frame: small screens only.
    const bool reencode = pixels <= (1u << 16);
    const int32_t loop_count = d.loop_count;
    const int32_t counted = gif_count_frames(d);
    std::vector<uint8_t> file;
    gif_encoder e;
    if (reencode && !gif_encode_start(e, d.width, d.height, loop_count, append, &file))
        std::abort();
    std::vector<frame_record> frames;
    while (gif_next_frame(d) && frames.size() < 64) {
        if (d.frame_count == 1 && stb_comparable(data, size)) {
            int w = 0, h = 0, channels = 0;
            c_ptr<uint8_t> stb(stbi_load_from_memory(data, static_cast<int>(size), &w, &h, &channels, 4));
            if (stb && (w != d.width || h != d.height || std::memcmp(stb.get(), d.screen, pixels * 4) != 0))
                std::abort();
        }
        if (!reencode)
            continue;
        if (!gif_encode_frame(e, d.screen, d.frame.delay, d.frame.palette, d.frame.palette_size))
            std::abort();
        frames.push_back({d.frame.delay, few_colours(d.screen, pixels), hash(d.screen, pixels * 4)});
    }
    const bool lzw_fault = d.error && std::strstr(d.error, "LZW code past the table");
    if ((d.ended || d.error) && counted != d.frame_count && !(lzw_fault && counted > d.frame_count))
        std::abort();
    if (!reencode || frames.empty())
        return 0;
    if (!gif_encode_finish(e))
        std::abort();
    gif_decoder again;
    if (!gif_open(again, file.data(), file.size()) || again.loop_count != loop_count)
        std::abort();
    for (const frame_record &f : frames) {
        if (!gif_next_frame(again) || again.frame.delay != f.delay ||
            (f.exact && hash(again.screen, pixels * 4) != f.pixels))
            std::abort();
    }
    if (gif_next_frame(again) || again.error)
        std::abort();
    return 0;
}
