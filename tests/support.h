// Helpers shared by the tests: a scratch directory, whole-file I/O, and small
// image files of every format the decoder reads, written byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

using bytes = std::vector<uint8_t>;

// A fresh directory per test, removed with everything in it afterwards.
class ScratchDir : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        char name[] = "/tmp/vantle-test-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override
    {
        for (const std::string &f : entries())
            std::remove((dir + "/" + f).c_str());
        rmdir(dir.c_str());
    }

    std::string path(const std::string &name) const { return dir + "/" + name; }

    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

inline void write_file(const std::string &path, const bytes &data)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!data.empty())
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    ASSERT_EQ(std::fclose(f), 0);
}

inline bytes read_file_bytes(const std::string &path)
{
    bytes data;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        int c;
        while ((c = std::fgetc(f)) != EOF)
            data.push_back(static_cast<uint8_t>(c));
        std::fclose(f);
    }
    return data;
}

struct decoded {
    int width = 0, height = 0;
    bytes rgba;
};

inline decoded decode(const bytes &file)
{
    decoded d;
    int channels = 0;
    uint8_t *p = stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &d.width, &d.height, &channels, 4);
    if (p) {
        d.rgba.assign(p, p + static_cast<size_t>(d.width) * d.height * 4);
        stbi_image_free(p);
    }
    return d;
}

// A w x h RGBA image whose pixels are a fixed function of their position.
inline bytes pattern(int w, int h, bool with_alpha = true)
{
    bytes px(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t *p = &px[(static_cast<size_t>(y) * w + x) * 4];
            p[0] = static_cast<uint8_t>(x * 37 + y * 11);
            p[1] = static_cast<uint8_t>(x * 5 + y * 53);
            p[2] = static_cast<uint8_t>(255 - x * 17);
            p[3] = with_alpha ? static_cast<uint8_t>(128 + x * 7 + y) : 255;
        }
    return px;
}

// A test canvas: a name and each byte as a function of its position.
struct canvas {
    const char *name;
    int width, height;
    std::function<uint8_t(int x, int y, int channel)> value;
};

inline bytes pixels_of(const canvas &c)
{
    bytes px(static_cast<size_t>(c.width) * c.height * 4);
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x)
            for (int k = 0; k < 4; ++k)
                px[(static_cast<size_t>(y) * c.width + x) * 4 + k] = c.value(x, y, k);
    return px;
}

// A hash of a position: noise that every run repeats.
inline uint8_t noise(uint32_t x, uint32_t y, uint32_t k, uint32_t seed = 1)
{
    uint32_t h = x * 0x9E3779B1u ^ y * 0x85EBCA77u ^ k * 0xC2B2AE3Du ^ seed * 0x27D4EB2Fu;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 13;
    return static_cast<uint8_t>(h >> 11);
}

inline void append_to(void *context, void *data, int size)
{
    auto *out = static_cast<bytes *>(context);
    out->insert(out->end(), static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
}

inline bytes png_of(int w, int h, const bytes &rgba)
{
    bytes out;
    stbi_write_png_to_func(append_to, &out, w, h, 4, rgba.data(), w * 4);
    return out;
}
inline bytes jpeg_of(int w, int h, const bytes &rgba, int quality = 92)
{
    bytes out;
    stbi_write_jpg_to_func(append_to, &out, w, h, 4, rgba.data(), quality);
    return out;
}
inline bytes bmp_of(int w, int h, const bytes &rgba)
{
    bytes out;
    stbi_write_bmp_to_func(append_to, &out, w, h, 4, rgba.data());
    return out;
}

inline void put16be(bytes &b, unsigned v) { b.push_back(static_cast<uint8_t>(v >> 8)), b.push_back(static_cast<uint8_t>(v)); }
inline void put16le(bytes &b, unsigned v) { b.push_back(static_cast<uint8_t>(v)), b.push_back(static_cast<uint8_t>(v >> 8)); }
inline void put32be(bytes &b, uint32_t v) { put16be(b, v >> 16), put16be(b, v & 0xFFFF); }
inline void append(bytes &b, const std::string &s) { b.insert(b.end(), s.begin(), s.end()); }

// Raw PNM: P5 (grey) or P6 (colour), one or two bytes per sample, big-endian.
inline bytes pnm_of(int w, int h, int channels, int maxval, const std::vector<unsigned> &samples)
{
    bytes b;
    append(b, (channels == 1 ? "P5\n" : "P6\n") + std::to_string(w) + " " + std::to_string(h) + "\n" +
                  std::to_string(maxval) + "\n");
    for (unsigned s : samples)
        maxval > 255 ? put16be(b, s) : b.push_back(static_cast<uint8_t>(s));
    return b;
}

// Uncompressed true-colour TGA, top-left origin, BGR(A) pixels.
inline bytes tga_of(int w, int h, const bytes &rgba)
{
    bytes b = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    put16le(b, w), put16le(b, h);
    b.push_back(32), b.push_back(0x28); // 32 bits, 8 alpha bits, top-left
    for (size_t i = 0; i < rgba.size(); i += 4)
        b.insert(b.end(), {rgba[i + 2], rgba[i + 1], rgba[i], rgba[i + 3]});
    return b;
}

// Raw (uncompressed) 8-bit RGB PSD: channel planes one after the other.
inline bytes psd_of(int w, int h, const bytes &rgba)
{
    bytes b;
    append(b, "8BPS");
    put16be(b, 1);
    b.insert(b.end(), 6, 0);
    put16be(b, 3);
    put32be(b, static_cast<uint32_t>(h)), put32be(b, static_cast<uint32_t>(w));
    put16be(b, 8), put16be(b, 3);
    put32be(b, 0), put32be(b, 0), put32be(b, 0); // colour mode data, resources, layers
    put16be(b, 0);                               // raw
    for (int c = 0; c < 3; ++c)
        for (size_t i = 0; i < rgba.size(); i += 4)
            b.push_back(rgba[i + c]);
    return b;
}

// Softimage PIC with one uncompressed RGBA packet.
inline bytes pic_of(int w, int h, const bytes &rgba)
{
    bytes b = {0x53, 0x80, 0xF6, 0x34};
    b.insert(b.end(), 84, 0);
    append(b, "PICT");
    put16be(b, w), put16be(b, h);
    b.insert(b.end(), 8, 0);               // ratio, fields, pad
    b.insert(b.end(), {0, 8, 0, 0xF0});     // last packet, 8 bits, uncompressed, R G B A
    b.insert(b.end(), rgba.begin(), rgba.end());
    return b;
}

// Radiance HDR, flat (not run-length) scanlines of RGBE pixels.
inline bytes hdr_of(int w, int h, const bytes &rgbe)
{
    bytes b;
    append(b, "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(h) + " +X " + std::to_string(w) + "\n");
    b.insert(b.end(), rgbe.begin(), rgbe.end());
    return b;
}

// A GIF's data as sub-blocks of at most 255 bytes, then the empty one that ends them.
inline void put_sub_blocks(bytes &b, const bytes &data)
{
    for (size_t at = 0; at < data.size(); at += 255) {
        const size_t n = std::min<size_t>(255, data.size() - at);
        b.push_back(static_cast<uint8_t>(n));
        b.insert(b.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
    }
    b.push_back(0);
}

// GIF with a 4-colour global palette and one frame per index list. Each index
// is preceded by a clear code, which keeps every code 3 bits wide.
inline bytes gif_of(int w, int h, const bytes &palette_rgb, const std::vector<bytes> &frames)
{
    bytes b;
    append(b, "GIF89a");
    put16le(b, w), put16le(b, h);
    b.insert(b.end(), {0x81, 0, 0}); // global palette of 4 entries
    b.insert(b.end(), palette_rgb.begin(), palette_rgb.end());
    for (const bytes &indices : frames) {
        b.push_back(0x2C);
        put16le(b, 0), put16le(b, 0), put16le(b, w), put16le(b, h);
        b.push_back(0);
        b.push_back(2); // minimum code size
        bytes data;
        uint32_t acc = 0;
        int nbits = 0;
        auto emit = [&](unsigned code) {
            acc |= code << nbits;
            nbits += 3;
            while (nbits >= 8)
                data.push_back(static_cast<uint8_t>(acc)), acc >>= 8, nbits -= 8;
        };
        for (uint8_t i : indices)
            emit(4), emit(i);
        emit(5);
        if (nbits > 0)
            data.push_back(static_cast<uint8_t>(acc));
        put_sub_blocks(b, data);
    }
    b.push_back(0x3B);
    return b;
}
