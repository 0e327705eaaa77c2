// Scratch files for the fuzz targets: an input path, and an output path that
// is a link to /dev/null, so nothing piles up and the output is still encoded;
// with an image, a JPEG of several bands too and two outputs it is drawn
// into, one a band at a time and one whole, to be compared.
#pragma once

#include "vantle.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

struct fuzz_files {
    std::string dir, input, output, jpeg_input, streamed, whole, streamed_png, whole_png;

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
        streamed = dir + "/streamed.jpg";
        whole = dir + "/whole.jpg";
        streamed_png = dir + "/streamed.png";
        whole_png = dir + "/whole.png";
        if (with_image && (!vantle_create(input.c_str(), "seed", 37, 23, 12, 255, 255, 255, 10, 20, 30) ||
                           !vantle_create(jpeg_input.c_str(), "seed", 45, 53, 17, 255, 255, 255, 10, 120, 30)))
            std::abort();
    }

    void write_input(const uint8_t *data, size_t size) const
    {
        FILE *f = std::fopen(input.c_str(), "wb");
        if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
            std::abort();
    }
};
