// Arbitrary bytes as an input image, through the exported operations. The
// output goes to a directory that does not exist, so the decoded image is
// drawn on but not encoded: the encoders get their fuzzing from fuzz_draw.
#include "vantle.h"

#include "fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const fuzz_files files;
    static const std::string nowhere = files.dir + "/missing/out.png";
    files.write_input(data, size);
    vantle_add(files.input.c_str(), nowhere.c_str(), "Ag", 1, 1, 12, 1.0f, 0, 0, 0);
    return 0;
}
