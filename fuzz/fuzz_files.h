// Scratch files for the fuzz targets: an input path, and an output path that
// is a link to /dev/null, so nothing piles up and the output is still encoded;
// with an image, a JPEG and two PNGs (RGBA, and the compact writer's form)
// of several bands too, and two outputs each is drawn into, one a band at a
// time and one whole, to be compared.
#pragma once

#include "vantle.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

struct fuzz_files {
    std::string dir, input, output, jpeg_input, png_input, compact_png_input, streamed, whole, streamed_png, whole_png;

    explicit fuzz_files(bool with_image = false)
    {
        char name[] = "/tmp/vantle-fuzz-XXXXXX";
        if (!mkdtemp(name))
            std::abort();
        dir = name;
        input = dir + "/in.png";
        output = dir + "/out.bmp";
        if (symlink("/dev/null", output.c_str()) != 0)
            std::abort();
        jpeg_input = dir + "/in.jpg";
        png_input = dir + "/bands.png";
        compact_png_input = dir + "/compact.png";
        streamed = dir + "/streamed.jpg";
        whole = dir + "/whole.jpg";
        streamed_png = dir + "/streamed.png";
        whole_png = dir + "/whole.png";
        if (with_image && (!vantle_create(input.c_str(), "seed", 37, 23, 12, 255, 255, 255, 10, 20, 30) ||
                           !vantle_create(jpeg_input.c_str(), "seed", 45, 53, 17, 255, 255, 255, 10, 120, 30) ||
                           !vantle_create(png_input.c_str(), "seed", 45, 53, 17, 255, 255, 255, 10, 120, 30) ||
                           !save_compact(png_input, compact_png_input)))
            std::abort();
    }

    static bool save_compact(const std::string &from, const std::string &to)
    {
        vantle_image *image = vantle_image_load(from.c_str());
        const bool saved = image && vantle_image_save_with(image, to.c_str(), "png", 90, 1);
        vantle_image_free(image);
        return saved;
    }

    void write_input(const uint8_t *data, size_t size) const
    {
        FILE *f = std::fopen(input.c_str(), "wb");
        if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
            std::abort();
    }
};
