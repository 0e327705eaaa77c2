/* Built outside the tree against an installed vantle, with pkg-config. */
#include <vantle.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    if (!vantle_create(argv[1], "from C", 120, 40, 20, 255, 255, 255, 0, 0, 0)) {
        fprintf(stderr, "%s\n", vantle_last_error());
        return 1;
    }
    FILE *f = fopen(argv[1], "rb");
    unsigned char magic[8] = {0};
    const size_t n = f ? fread(magic, 1, sizeof magic, f) : 0;
    if (f)
        fclose(f);
    /* A file that would not open leaves n at 0 and so fails here too. The strcmp needs an empty
       error string, not a null one, after a successful call. */
    return n == 8 && memcmp(magic, "\x89PNG\r\n\x1a\n", 8) == 0 && strcmp(vantle_last_error(), "") == 0 ? 0 : 1;
}
