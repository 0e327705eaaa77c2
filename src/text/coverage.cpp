// Coverage planes: the outline band, the shadow's blur and quarter turns.
#include "coverage.h"
#include "codecs/writers.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Exact squared Euclidean distances from every pixel to the nearest covered
// one, capped at `cap`: a pass down each column, then the lower envelope of
// parabolas along each row (Felzenszwalb and Huttenlocher). `work` holds
// 3 * max(width, height) + 1 entries.
void squared_distances(const uint8_t *plane, int32_t width, int32_t height, int64_t cap, int64_t *out, int64_t *work)
{
    const int64_t far = cap;
    for (int32_t x = 0; x < width; ++x) {
        int64_t run = -1; // rows since the last covered pixel above, or -1 for none
        for (int32_t y = 0; y < height; ++y) {
            const size_t i = static_cast<size_t>(y) * width + x;
            run = plane[i] ? 0 : run < 0 ? -1 : run + 1;
            out[i] = run < 0 ? far : std::min(far, run * run);
        }
        run = -1;
        for (int32_t y = height - 1; y >= 0; --y) {
            const size_t i = static_cast<size_t>(y) * width + x;
            run = plane[i] ? 0 : run < 0 ? -1 : run + 1;
            if (run >= 0)
                out[i] = std::min(out[i], std::min(far, run * run));
        }
    }
    int64_t *f = work, *v = work + width;
    double *z = reinterpret_cast<double *>(work + 2 * static_cast<size_t>(width));
    for (int32_t y = 0; y < height; ++y) {
        int64_t *row = out + static_cast<size_t>(y) * width;
        std::memcpy(f, row, static_cast<size_t>(width) * sizeof *f);
        int32_t k = -1;
        for (int32_t q = 0; q < width; ++q) {
            if (f[q] >= far)
                continue;
            double s = -1e300;
            while (k >= 0) {
                const int64_t p = v[k];
                s = static_cast<double>((f[q] + int64_t{q} * q) - (f[p] + p * p)) / static_cast<double>(2 * (q - p));
                if (s > z[k])
                    break;
                --k;
            }
            if (k < 0)
                s = -1e300;
            ++k;
            v[k] = q;
            z[k] = s;
        }
        if (k < 0)
            continue; // nothing covered within reach of this row
        for (int32_t x = 0, j = 0; x < width; ++x) {
            while (j < k && z[j + 1] < x)
                ++j;
            const int64_t dx = x - v[j];
            row[x] = std::min(far, dx * dx + f[v[j]]);
        }
    }
}

struct offset {
    int32_t dx, dy;
    int64_t squared;
    double distance;
};

} // namespace

bool outline_plane(const uint8_t *plane, int32_t width, int32_t height, int32_t band, uint8_t *out)
{
    const size_t count = static_cast<size_t>(width) * height;
    std::memset(out, 0, count);
    if (band <= 0 || count == 0)
        return true;
    // Only covered pixels nearer than band + 1 can reach a pixel.
    const int32_t reach = band + 1;
    const int64_t cap = int64_t{reach} * reach;
    const size_t longest = static_cast<size_t>(std::max(width, height));
    c_ptr<int64_t> squared(static_cast<int64_t *>(std::malloc(count * sizeof(int64_t))));
    c_ptr<int64_t> work(static_cast<int64_t *>(std::malloc((3 * longest + 1) * sizeof(int64_t))));
    c_ptr<offset> offsets(static_cast<offset *>(std::malloc(static_cast<size_t>(2 * reach + 1) * (2 * reach + 1) * sizeof(offset))));
    c_ptr<int32_t> first(static_cast<int32_t *>(std::malloc(static_cast<size_t>(cap + 2) * sizeof(int32_t))));
    if (!squared || !work || !offsets || !first)
        return false;
    squared_distances(plane, width, height, cap, squared.get(), work.get());

    // Every offset nearer than the reach, nearest first; first[s] is the
    // first whose squared distance is s or more.
    int32_t n = 0;
    for (int32_t dy = -reach; dy <= reach; ++dy)
        for (int32_t dx = -reach; dx <= reach; ++dx) {
            const int64_t s = int64_t{dx} * dx + int64_t{dy} * dy;
            if (s < cap)
                offsets.get()[n++] = {dx, dy, s, std::sqrt(static_cast<double>(s))};
        }
    std::sort(offsets.get(), offsets.get() + n, [](const offset &a, const offset &b) {
        return a.squared != b.squared ? a.squared < b.squared : a.dy != b.dy ? a.dy < b.dy : a.dx < b.dx;
    });
    for (int64_t s = 0, i = 0; s <= cap + 1; ++s) {
        while (i < n && offsets.get()[i].squared < s)
            ++i;
        first.get()[s] = static_cast<int32_t>(i);
    }

    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const size_t i = static_cast<size_t>(y) * width + x;
            const int64_t m = squared.get()[i];
            if (m == 0) {
                out[i] = 255;
                continue;
            }
            if (m >= cap)
                continue;
            // The nearest covered pixel is sqrt(m) away; one more than 1 further
            // cannot do better, whatever the coverages.
            const int64_t root = static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(m))));
            const int64_t last = std::min(cap, m + 2 * root + 2);
            double best = 0.0;
            for (int32_t k = first.get()[m]; k < first.get()[last]; ++k) {
                const offset &o = offsets.get()[k];
                const int64_t qx = int64_t{x} + o.dx, qy = int64_t{y} + o.dy;
                if (qx < 0 || qy < 0 || qx >= width || qy >= height)
                    continue;
                const uint8_t c = plane[static_cast<size_t>(qy) * width + static_cast<size_t>(qx)];
                if (c)
                    best = std::max(best, c / 255.0 + band - o.distance);
            }
            out[i] = static_cast<uint8_t>(std::min(best, 1.0) * 255.0 + 0.5);
        }
    return true;
}

namespace {

// One box pass of radius r along `count` values `step` apart, from `in` to
// `out`; outside counts as 0, and each mean is rounded to nearest.
void box_pass(const uint8_t *in, uint8_t *out, int32_t count, size_t step, int32_t r)
{
    const uint32_t n = 2 * static_cast<uint32_t>(r) + 1;
    uint32_t sum = 0;
    for (int32_t i = 0; i < std::min(r, count); ++i)
        sum += in[static_cast<size_t>(i) * step];
    for (int32_t i = 0; i < count; ++i) {
        if (i + r < count)
            sum += in[static_cast<size_t>(i + r) * step];
        out[static_cast<size_t>(i) * step] = static_cast<uint8_t>((sum + n / 2) / n);
        if (i - r >= 0)
            sum -= in[static_cast<size_t>(i - r) * step];
    }
}

} // namespace

bool blur_plane(uint8_t *plane, int32_t width, int32_t height, int32_t radius)
{
    if (radius <= 0 || width <= 0 || height <= 0)
        return true;
    const size_t count = static_cast<size_t>(width) * height;
    c_ptr<uint8_t> copy(static_cast<uint8_t *>(std::malloc(count)));
    if (!copy)
        return false;
    const int32_t radii[3] = {(radius + 2) / 3, (radius + 1) / 3, radius / 3};
    for (const int32_t r : radii) {
        if (r == 0)
            continue;
        std::memcpy(copy.get(), plane, count);
        for (int32_t y = 0; y < height; ++y)
            box_pass(copy.get() + static_cast<size_t>(y) * width, plane + static_cast<size_t>(y) * width, width, 1, r);
        std::memcpy(copy.get(), plane, count);
        for (int32_t x = 0; x < width; ++x)
            box_pass(copy.get() + x, plane + x, height, static_cast<size_t>(width), r);
    }
    return true;
}

void turn_block(const uint8_t *block, int32_t width, int32_t height, size_t stride, size_t pixel, int turns,
                uint8_t *out, size_t out_stride)
{
    const int32_t out_width = turns % 2 ? height : width, out_height = turns % 2 ? width : height;
    for (int32_t y = 0; y < out_height; ++y)
        for (int32_t x = 0; x < out_width; ++x) {
            // The source pixel that lands at (x, y).
            int32_t sx = x, sy = y;
            if (turns == 1)
                sx = width - 1 - y, sy = x;
            else if (turns == 2)
                sx = width - 1 - x, sy = height - 1 - y;
            else if (turns == 3)
                sx = y, sy = height - 1 - x;
            std::memcpy(out + static_cast<size_t>(y) * out_stride + static_cast<size_t>(x) * pixel,
                        block + static_cast<size_t>(sy) * stride + static_cast<size_t>(sx) * pixel, pixel);
        }
}
