/* Decoding and encoding through the shared library itself, as a program
 * linked to it gets them: for each file, the best of RUNS times of
 * vantle_image_load_memory and of vantle_image_encode (in the file's own
 * format) of the canvas it gives. The benchmark compiles the module in, and
 * there the code lands at other addresses; for comparing two builds of the
 * library, run this against each, interleaved, on one pinned core.
 *   vantle_codec_times RUNS FILE...                                          */
#define _POSIX_C_SOURCE 200809L /* clock_gettime */

#include <vantle.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static unsigned char *slurp(const char *path, size_t *size)
{
    FILE *f = fopen(path, "rb");
    unsigned char *data = NULL;
    long n = -1;
    if (f && fseek(f, 0, SEEK_END) == 0 && (n = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
        data = malloc(n > 0 ? (size_t)n : 1);
        if (data && fread(data, 1, (size_t)n, f) != (size_t)n) {
            free(data);
            data = NULL;
        }
    }
    if (f)
        fclose(f);
    *size = (size_t)n;
    return data;
}

int main(int argc, char **argv)
{
    const int runs = argc >= 3 ? atoi(argv[1]) : 0;
    if (runs <= 0) {
        fprintf(stderr, "usage: %s RUNS FILE...\n", argv[0]);
        return 2;
    }
    for (int k = 2; k < argc; ++k) {
        size_t size;
        unsigned char *data = slurp(argv[k], &size);
        vantle_image *image = data ? vantle_image_load_memory(data, size) : NULL;
        if (!image) {
            fprintf(stderr, "%s: %s\n", argv[k], data ? vantle_last_error() : "cannot read");
            free(data);
            return 1;
        }
        const char *dot = strrchr(argv[k], '.');
        const char *format = dot && (strcmp(dot, ".jpg") == 0 || strcmp(dot, ".jpeg") == 0) ? "jpeg" : "png";
        double decode = 1e9, encode = 1e9;
        for (int r = 0; r < runs; ++r) {
            const double t0 = now();
            vantle_image_free(vantle_image_load_memory(data, size));
            const double t1 = now();
            void *out = NULL;
            size_t out_size = 0;
            if (!vantle_image_encode(image, format, &out, &out_size)) {
                fprintf(stderr, "%s: %s\n", argv[k], vantle_last_error());
                return 1;
            }
            const double t2 = now();
            vantle_free(out);
            decode = t1 - t0 < decode ? t1 - t0 : decode;
            encode = t2 - t1 < encode ? t2 - t1 : encode;
        }
        printf("%-40s decode %8.3f ms   encode %8.3f ms\n", argv[k], decode * 1e3, encode * 1e3);
        vantle_image_free(image);
        free(data);
    }
    return 0;
}
