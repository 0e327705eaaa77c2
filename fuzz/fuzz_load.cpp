// Arbitrary bytes as an input image, through the exported operations. The
// output goes to a directory that does not exist, so the decoded image is
// drawn on but not encoded: the encoders get their fuzzing from fuzz_draw.
// The same bytes through the image functions read the file's metadata and
// the fields of its EXIF block, turn the image upright and write the metadata
// back, on small images.
#include "vantle.h"

#include "fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const fuzz_files files;
    static const std::string nowhere = files.dir + "/missing/out.png";
    files.write_input(data, size);
    vantle_add(files.input.c_str(), nowhere.c_str(), "Ag", 1, 1, 12, 1.0f, 0, 0, 0);

    vantle_image *image = vantle_image_load_memory(data, size);
    if (image && static_cast<int64_t>(vantle_image_width(image)) * vantle_image_height(image) <= 4096) {
        vantle_image_keep_metadata(image, 1, 1);
        void *fields = nullptr;
        size_t fields_size = 0;
        if (vantle_image_fields(image, "a/b.jpg", &fields, &fields_size))
            vantle_free(fields);
        vantle_image_orient(image);
        for (const char *format : {"jpeg", "png"}) {
            void *out = nullptr;
            size_t out_size = 0;
            if (vantle_image_encode(image, format, &out, &out_size))
                vantle_free(out);
        }
    }
    vantle_image_free(image);
    return 0;
}
