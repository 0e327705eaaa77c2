// Arbitrary bytes as an input image, through the exported operations.
#include "vantle.h"

#include "fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const fuzz_files files;
    files.write_input(data, size);
    vantle_add(files.input.c_str(), files.output.c_str(), "", 0, 0, 0, 1.0f, 0, 0, 0);
    return 0;
}
