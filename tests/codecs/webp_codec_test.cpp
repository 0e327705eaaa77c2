// The WebP codec's reading of a lossy file's quality: libwebp's encoder at
// every quality, read back within a few points; and short or damaged VP8
// headers, which answer 0 or some quality, never more.
#include "codecs/webp/webp_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <webp/encode.h>

namespace {

using bytes = std::vector<uint8_t>;

// A photo-like canvas: smooth gradients with some texture.
bytes photo(int w, int h)
{
    bytes px(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t *p = &px[(static_cast<size_t>(y) * w + x) * 4];
            p[0] = static_cast<uint8_t>(x * 2 + (x * y % 7) * 3);
            p[1] = static_cast<uint8_t>(y * 3 + (x ^ y) % 11);
            p[2] = static_cast<uint8_t>(128 + (x - y) / 2);
            p[3] = 255;
        }
    return px;
}

bytes lossy(const bytes &px, int w, int h, int quality)
{
    uint8_t *out = nullptr;
    const size_t n = WebPEncodeRGBA(px.data(), w, h, w * 4, static_cast<float>(quality), &out);
    bytes file(out, out + n);
    WebPFree(out);
    return file;
}

TEST(WebPCodec, ALossyFilesQualityIsReadBackWithinAFewPoints)
{
    const bytes px = photo(128, 96);
    for (int quality = 5; quality <= 100; quality += 5) {
        const bytes file = lossy(px, 128, 96, quality);
        webp_facts facts;
        ASSERT_TRUE(webp_read_facts(file.data(), file.size(), &facts));
        EXPECT_FALSE(facts.lossless);
        EXPECT_NEAR(facts.quality, quality, 3) << "quality " << quality;
    }
}

TEST(WebPCodec, DamagedHeadersGiveZeroOrAQuality)
{
    const bytes file = lossy(photo(32, 32), 32, 32, 60);
    const uint8_t *vp8 = file.data() + 20; // after RIFF, WEBP and the chunk's header
    const size_t size = file.size() - 20;
    EXPECT_NEAR(webp_estimated_quality(vp8, size), 60, 3);
    for (size_t cut = 0; cut < 10; ++cut)
        EXPECT_EQ(webp_estimated_quality(vp8, cut), 0) << cut;
    for (size_t cut = 10; cut < 24; ++cut) {
        const int q = webp_estimated_quality(vp8, cut);
        EXPECT_TRUE(q >= 1 && q <= 100) << cut;
    }
    bytes inter(vp8, vp8 + size);
    inter[0] |= 1; // not a key frame
    EXPECT_EQ(webp_estimated_quality(inter.data(), inter.size()), 0);
}

} // namespace
