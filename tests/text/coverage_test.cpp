// The coverage planes' operations against their definitions computed the
// slow way.
#include "text/coverage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using plane = std::vector<uint8_t>;

// Sparse shapes with soft edges: a few blobs of random coverage.
plane shape(int w, int h, unsigned seed)
{
    std::mt19937 random(seed);
    plane p(static_cast<size_t>(w) * h, 0);
    for (int blob = 0; blob < 3; ++blob) {
        // The three draws happen in this order and the generator's sequence is fixed by its seed,
        // so a seed names one plane on every run. The radius is 1 to 5.
        const int cx = static_cast<int>(random() % w), cy = static_cast<int>(random() % h), r = 1 + static_cast<int>(random() % 5);
        // Each blob is a square clipped to the plane. A later blob overwrites an earlier one, and
        // its random values can be 0, so blobs may have holes.
        for (int y = std::max(0, cy - r); y < std::min(h, cy + r + 1); ++y)
            for (int x = std::max(0, cx - r); x < std::min(w, cx + r + 1); ++x)
                p[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(random() % 3 ? 255 : random() % 256);
    }
    return p;
}

TEST(Coverage, TheOutlineIsTheBestOfEveryCoveredPixelNearby)
{
    for (unsigned seed = 0; seed < 40; ++seed) {
        // The three periods differ, so 40 seeds mix widths 9 to 31, heights 7 to 23 and bands 1 to
        // 7.
        const int w = 9 + static_cast<int>(seed % 23), h = 7 + static_cast<int>(seed % 17), band = 1 + static_cast<int>(seed % 7);
        const plane in = shape(w, h, seed);
        plane out(in.size());
        ASSERT_TRUE(outline_plane(in.data(), w, h, band, out.data()));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Starting at 0 keeps pixels out of reach empty. Uncovered pixels are skipped
                // below, since otherwise the band alone would give them an outline. Full coverage
                // at offset (1, 2) with band 2 gives 1 + 2 - 2.236 = 0.764, stored as 195.
                double best = 0.0;
                for (int qy = 0; qy < h; ++qy)
                    for (int qx = 0; qx < w; ++qx)
                        if (const uint8_t c = in[static_cast<size_t>(qy) * w + qx])
                            best = std::max(best, c / 255.0 + band - std::sqrt(double((x - qx) * (x - qx) + (y - qy) * (y - qy))));
                const auto want = static_cast<uint8_t>(std::min(best, 1.0) * 255.0 + 0.5);
                ASSERT_EQ(out[static_cast<size_t>(y) * w + x], want) << "seed " << seed << " at " << x << "," << y;
            }
    }
}

// One box pass of radius r along a line, rounded, with zeros outside.
std::vector<int> box(const std::vector<int> &line, int r)
{
    std::vector<int> out(line.size());
    const int n = static_cast<int>(line.size());
    for (int i = 0; i < n; ++i) {
        int sum = 0;
        for (int j = i - r; j <= i + r; ++j)
            sum += j >= 0 && j < n ? line[static_cast<size_t>(j)] : 0;
        // Adding r rounds to nearest; the odd divisor leaves no ties. With r = 1 a sum of 4 gives
        // 1 and 5 gives 2. The divisor stays whole at the ends, so lines fade there.
        out[static_cast<size_t>(i)] = (sum + r) / (2 * r + 1);
    }
    return out;
}

TEST(Coverage, TheBlurIsThreeRoundedBoxPassesEachWay)
{
    for (const int radius : {1, 2, 3, 5, 8}) {
        const int w = 31, h = 23;
        plane p = shape(w, h, static_cast<unsigned>(radius));
        // Copied out before the blur, which overwrites p in place.
        std::vector<std::vector<int>> want(h, std::vector<int>(w));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                want[y][x] = p[static_cast<size_t>(y) * w + x];
        // The three radii add up to the whole: 8 splits into 3, 3, 2 and 1 into 1, 0, 0. A zero
        // radius would change nothing.
        for (const int r : {(radius + 2) / 3, (radius + 1) / 3, radius / 3}) {
            if (r == 0)
                continue;
            // Every pass rounds, so the order of rows and columns can affect the exact values
            // compared below.
            for (auto &row : want)
                row = box(row, r);
            for (int x = 0; x < w; ++x) {
                std::vector<int> column(h);
                for (int y = 0; y < h; ++y)
                    column[y] = want[y][x];
                column = box(column, r);
                for (int y = 0; y < h; ++y)
                    want[y][x] = column[y];
            }
        }
        ASSERT_TRUE(blur_plane(p.data(), w, h, radius));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                ASSERT_EQ(p[static_cast<size_t>(y) * w + x], want[y][x]) << "radius " << radius << " at " << x << "," << y;
    }
}

TEST(Coverage, QuarterTurnsMovePixelsAnticlockwise)
{
    // Unequal sides and distinct values expose a swapped dimension or stride.
    const int w = 5, h = 3;
    plane in(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<uint8_t>(i);
    plane once(in.size()), four(in);
    // The turned block is 3 wide and 5 high, hence the output stride h.
    turn_block(in.data(), w, h, w, 1, 1, once.data(), h);
    EXPECT_EQ(once[0], in[w - 1]);                      // the top right corner comes to the top left
    EXPECT_EQ(once[static_cast<size_t>(w - 1) * h], in[0]); // the top left to the bottom left
    for (int k = 0; k < 4; ++k) {
        plane next(in.size());
        // Odd turns start from the 3 x 5 block, so sizes and strides alternate.
        const bool wide = k % 2 == 0;
        turn_block(four.data(), wide ? w : h, wide ? h : w, wide ? w : h, 1, 1, next.data(), wide ? h : w);
        four.swap(next);
    }
    EXPECT_EQ(four, in);
    plane half(in.size());
    turn_block(in.data(), w, h, w, 1, 2, half.data(), w);
    // A half turn sends index i to 14 - i, which is the plane reversed.
    plane reversed = in;
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(half, reversed);
}

} // namespace
