/* libgd's PNG at its highest level (9), for the size table beside the other
 * peers: gd_png IN.png OUT.png. libgd keeps alpha only when told to, so it is
 * told to wherever the input has any. */
#include <gd.h>
#include <stdio.h>

static int has_alpha(gdImagePtr im)
{
    for (int y = 0; y < gdImageSY(im); ++y)
        for (int x = 0; x < gdImageSX(im); ++x)
            if (gdTrueColorGetAlpha(gdImageGetTrueColorPixel(im, x, y)) != gdAlphaOpaque)
                return 1;
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    FILE *in = fopen(argv[1], "rb");
    gdImagePtr im = in ? gdImageCreateFromPng(in) : NULL;
    if (in)
        fclose(in);
    FILE *out = im ? fopen(argv[2], "wb") : NULL;
    if (!out)
        return 1;
    gdImageSaveAlpha(im, has_alpha(im));
    gdImagePngEx(im, out, 9);
    gdImageDestroy(im);
    return fclose(out) == 0 ? 0 : 1;
}
