/* Large images through the shared library: each job run in a fresh process
 * on one core, on two and on every core this process may use, its wall time
 * and peak resident size reported; beside them libvips (its command, when
 * installed) copying the same inputs, with a worker thread a core, or its own
 * choice on every core. The inputs are made in DIR on the first run (a few
 * hundred megabytes of canvas while they are made; never committed) and kept
 * there for the next.
 *   vantle_big_images DIR */
#define _GNU_SOURCE
#include "vantle.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static char g_dir[3072];

static const char *at(const char *name)
{
    static char path[4][4096];
    static int next;
    char *p = path[next++ % 4];
    snprintf(p, sizeof path[0], "%s/%s", g_dir, name);
    return p;
}

/* A smooth gradient with a little noise (and, with alpha, a varying alpha):
 * compresses as a large photograph or scan would. */
static int make_input(const char *name, int w, int h, int with_alpha)
{
    struct stat st;
    if (stat(at(name), &st) == 0)
        return 1;
    vantle_image *image = vantle_image_new(w, h, 0, 0, 0);
    if (!image)
        return 0;
    unsigned char *px = vantle_image_pixels(image);
    unsigned noise = 12345;
    for (long y = 0; y < h; ++y)
        for (long x = 0; x < w; ++x) {
            unsigned char *p = px + (y * w + x) * 4;
            noise = noise * 1103515245u + 12345u;
            const unsigned n = (noise >> 16) % 3;
            p[0] = (unsigned char)(x * 200 / w + n);
            p[1] = (unsigned char)(y * 200 / h + n);
            p[2] = (unsigned char)((x + y) * 100 / (w + h) + 60 + n);
            p[3] = with_alpha ? (unsigned char)(128 + x * 127 / w) : 255;
        }
    const int ok = vantle_image_save(image, at(name));
    vantle_image_free(image);
    return ok;
}

static int add_big_jpeg(void)
{
    return vantle_add(at("big.jpg"), at("out-add.jpg"), "A caption on a large scan", 200, 200, 400, 0.9f, 255, 255, 255);
}

static int create_big_jpeg(void)
{
    return vantle_create(at("out-create.jpg"), "A large card", 20000, 15000, 1200, 255, 255, 255, 20, 30, 60);
}

static int create_big_png(void)
{
    return vantle_create(at("out-create.png"), "A large card", 10000, 8000, 800, 255, 255, 255, 20, 30, 60);
}

static int add_big_png(void)
{
    return vantle_add(at("big.png"), at("out-add.png"), "A caption on a large PNG", 100, 100, 300, 0.9f, 255, 255, 255);
}

/* The command's draw: the photo opened, two captions, an outlined and
 * shadowed date, a see-through bar and a turned tiled mark, written as JPEG
 * with the photo policy (the input's tables, compact) or exactly. */
static int draw_big(const char *input, int compact)
{
    vantle_image *image = vantle_image_open(at(input));
    vantle_text *texts[5] = {vantle_text_new("A caption on a large scan", 400), vantle_text_new("Second caption", 300),
                             vantle_text_new("2027-01-02", 250), vantle_text_new("", 1), vantle_text_new("mark", 120)};
    int ok = image != NULL;
    for (int i = 0; i < 5; ++i)
        ok = ok && texts[i];
    ok = ok && vantle_text_set_placement(texts[0], VANTLE_BOTTOM_LEFT, 200, 200) &&
         vantle_text_set_placement(texts[1], VANTLE_TOP_LEFT, 200, 200) &&
         vantle_text_set_placement(texts[2], VANTLE_BOTTOM_RIGHT, 200, 200) &&
         vantle_text_set_outline(texts[2], 4, 0, 0, 0) && vantle_text_set_shadow(texts[2], 6, 6, 0, 0, 0, 0, 0.6f) &&
         vantle_text_set_placement(texts[3], VANTLE_BOTTOM, 0, 0) && vantle_text_set_box(texts[3], 0, 0, 0, 0.4f, 400) &&
         vantle_text_set_angle(texts[4], 90.0f) && vantle_text_set_tile(texts[4], 2000, 2000) &&
         vantle_text_set_color(texts[4], 255, 255, 255, 0.2f);
    for (int i = 0; ok && i < 5; ++i)
        ok = vantle_image_draw(image, texts[i]);
    ok = ok && vantle_image_write(image, at("out-draw.jpg"), NULL, 0, 0, compact ? -1 : 0, 0, VANTLE_KEEP_ICC, 255, 255, 255);
    for (int i = 0; i < 5; ++i)
        vantle_text_free(texts[i]);
    vantle_image_free(image);
    return ok;
}

static int draw_big_jpeg_compact(void) { return draw_big("big.jpg", 1); }
static int draw_big_jpeg_exact(void) { return draw_big("big.jpg", 0); }
static int draw_big_png(void) { return draw_big("big.png", 1); }

/* The libvips copies: the same pixels decoded and encoded again, the JPEG
 * at the quality and chroma the library's JPEG job writes (92, chroma whole). */
struct copy {
    const char *input, *output;
};
static const struct copy vips_jpeg = {"big.jpg", "out-vips.jpg[Q=92,subsample_mode=off]"};
static const struct copy vips_png = {"big.png", "out-vips.png"};
static const struct copy *g_copy;

static int vips_copy(void)
{
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0)
        dup2(null, STDOUT_FILENO);
    execlp("vips", "vips", "copy", at(g_copy->input), at(g_copy->output), (char *)NULL);
    return 0;
}

static int have_command(const char *name)
{
    char probe[256];
    snprintf(probe, sizeof probe, "command -v %s >/dev/null 2>&1", name);
    return system(probe) == 0;
}

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* Runs a job in a fresh process on `cores` of the allowed cores (all of them
 * for 0): the one the scheduler gave the child, likely among the least busy,
 * and those after it. Answers its seconds and peak MiB, or 0 when it failed. */
static int measure(int (*run)(void), int cores, const cpu_set_t *allowed, double *seconds, double *peak)
{
    const double start = now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (cores > 0) {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (int c = sched_getcpu(), n = 0; n < cores; c = (c + 1) % CPU_SETSIZE)
                if (CPU_ISSET(c, allowed))
                    CPU_SET(c, &some), ++n;
            sched_setaffinity(0, sizeof some, &some);
            char threads[16];
            snprintf(threads, sizeof threads, "%d", cores);
            setenv("VIPS_CONCURRENCY", threads, 1);
        }
        _exit(run() ? 0 : 1);
    }
    int status = 0;
    struct rusage usage;
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 0;
    *seconds = now() - start;
    *peak = (double)usage.ru_maxrss / 1024.0;
    return 1;
}

int main(int argc, char **argv)
{
    if (argc != 2 || strlen(argv[1]) >= sizeof g_dir) {
        fprintf(stderr, "usage: vantle_big_images DIR\n");
        return 2;
    }
    snprintf(g_dir, sizeof g_dir, "%s", argv[1]);
    if (!make_input("big.jpg", 20000, 15000, 0) || !make_input("big.png", 10000, 8000, 1)) {
        fprintf(stderr, "vantle_big_images: cannot make the inputs: %s\n", vantle_last_error());
        return 1;
    }
    const struct {
        const char *name;
        int (*run)(void);
        const struct copy *copy;
    } jobs[] = {
        {"add, 20000x15000 JPEG to JPEG", add_big_jpeg, NULL},
        {"create 20000x15000 JPEG", create_big_jpeg, NULL},
        {"create 10000x8000 PNG", create_big_png, NULL},
        {"add, 10000x8000 PNG with alpha to PNG", add_big_png, NULL},
        {"draw five texts, 20000x15000 JPEG", draw_big_jpeg_compact, NULL},
        {"the same, --exact", draw_big_jpeg_exact, NULL},
        {"draw five texts, 10000x8000 PNG with alpha to JPEG", draw_big_png, NULL},
        {"libvips copy, 20000x15000 JPEG", vips_copy, &vips_jpeg},
        {"libvips copy, 10000x8000 PNG with alpha", vips_copy, &vips_png},
    };
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        CPU_ZERO(&allowed);
        CPU_SET(sched_getcpu(), &allowed);
    }
    const int all = CPU_COUNT(&allowed);
    const int cores[] = {1, 2, all};
    const int columns = all > 2 ? 3 : all;
    printf("%-40s", "job (a fresh process each)");
    for (int k = 0; k < columns; ++k) {
        char heading[32];
        snprintf(heading, sizeof heading, "%d core%s", cores[k], cores[k] > 1 ? "s" : "");
        printf(" %21s", heading);
    }
    printf("\n%-40s", "");
    for (int k = 0; k < columns; ++k)
        printf(" %10s %10s", "seconds", "peak MiB");
    printf("\n");
    const int have_vips = have_command("vips");
    for (size_t i = 0; i < sizeof jobs / sizeof jobs[0]; ++i) {
        if (jobs[i].copy && !have_vips)
            continue;
        g_copy = jobs[i].copy;
        printf("%-40s", jobs[i].name);
        for (int k = 0; k < columns; ++k) {
            double seconds = 0, peak = 0;
            if (measure(jobs[i].run, k == columns - 1 && k > 1 ? 0 : cores[k], &allowed, &seconds, &peak))
                printf(" %10.2f %10.1f", seconds, peak);
            else
                printf(" %21s", "failed");
            fflush(stdout);
        }
        printf("\n");
    }
    return 0;
}
