// For the tests that link the library: images, animations and their writers
// freed with their holders, and the bytes an image encodes to.
#pragma once

#include "support.h"
#include "vantle.h"

#include <memory>

struct image_deleter {
    void operator()(vantle_image *image) const { vantle_image_free(image); }
};
using image_ptr = std::unique_ptr<vantle_image, image_deleter>;

struct animation_deleter {
    void operator()(vantle_animation *a) const { vantle_animation_free(a); }
};
using animation_ptr = std::unique_ptr<vantle_animation, animation_deleter>;

struct writer_deleter {
    void operator()(vantle_animation_writer *w) const { vantle_animation_writer_free(w); }
};
using writer_ptr = std::unique_ptr<vantle_animation_writer, writer_deleter>;

// An animation read from bytes in memory; null when the library refuses it.
inline animation_ptr open_animation(const bytes &file)
{
    return animation_ptr(vantle_animation_open_memory(file.data(), file.size()));
}

// What vantle_image_encode_with gives (vantle_image_encode itself when both
// choices are 0), expecting it to succeed.
inline bytes encoded(const vantle_image *image, const char *format, int quality = 0, int compact = 0)
{
    void *data = nullptr;
    size_t size = 0;
    const int ok = quality == 0 && compact == 0 ? vantle_image_encode(image, format, &data, &size)
                                                : vantle_image_encode_with(image, format, quality, compact, &data, &size);
    EXPECT_EQ(ok, 1) << vantle_last_error();
    bytes out(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
    vantle_free(data);
    return out;
}
