// Built outside the tree against an installed vantle, with find_package.
#include <vantle.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const std::string out = std::string(argv[1]);
    // The || stops at the first failure, so the message printed belongs to the call that failed.
    if (!vantle_create(out.c_str(), "from C++", 120, 40, 20, 255, 255, 255, 0, 0, 0) ||
        !vantle_add_boxed(out.c_str(), out.c_str(), "boxed", 2, 2, 12, 0, 0, 0, 255, 255, 0, 2)) {
        std::fprintf(stderr, "%s\n", vantle_last_error());
        return 1;
    }
    std::ifstream f(out, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A file that did not open gives an empty string, which compare at position 0 accepts and
    // finds unequal, so the exit is 1.
    return data.compare(0, 2, "BM") == 0 ? 0 : 1;
}
