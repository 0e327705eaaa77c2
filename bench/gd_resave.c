/* libgd as a peer in the size table: reads a JPEG or PNG and writes it
 * again, a JPEG at the quality given, a PNG at compression level 9.
 *   gd_resave INPUT OUTPUT QUALITY      (the formats by the names' endings) */
#include <gd.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int is_png(const char *path)
{
    const size_t n = strlen(path);
    return n >= 4 && strcmp(path + n - 4, ".png") == 0;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: gd_resave INPUT OUTPUT QUALITY\n");
        return 2;
    }
    FILE *in = fopen(argv[1], "rb");
    if (!in) {
        perror(argv[1]);
        return 1;
    }
    gdImagePtr image = is_png(argv[1]) ? gdImageCreateFromPng(in) : gdImageCreateFromJpeg(in);
    fclose(in);
    if (!image) {
        fprintf(stderr, "%s: libgd cannot read it\n", argv[1]);
        return 1;
    }
    FILE *out = fopen(argv[2], "wb");
    if (!out) {
        perror(argv[2]);
        gdImageDestroy(image);
        return 1;
    }
    if (is_png(argv[2]))
        gdImagePngEx(image, out, 9);
    else
        gdImageJpeg(image, out, atoi(argv[3]));
    gdImageDestroy(image);
    return fclose(out) == 0 ? 0 : 1;
}
