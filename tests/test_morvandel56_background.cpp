// The picker's background: the steps' model (its small plateaus, its level
// where the blocks around a pixel step), the flank of a level beyond the ice
// thresholds and the smooth surface the thresholds are measured about, each
// on a small synthetic map whose truth is known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#define VORN_UNIT "tests/morvandel56_background"
#include "device_arrays_fixture.h"
#include "morvandel56.h"
#include "process2d_raw.h"

namespace {

using Image = std::vector<float>;

// White noise of deviation 1 on an n x n map plus a background.
Image noisy(int n, const std::function<double(int, int)>& background, unsigned seed = 4) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise;
    Image map((size_t)n * n);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) map[(size_t)y * n + x] = (float)(noise(rng) + background(x, y));
    return map;
}

Image flattened(const Image& map, int n, int f, float radius, const Image& weight = {}) {
    float* d = to_device(map);
    float* w = weight.empty() ? nullptr : to_device(weight);
    morvandel_flatten_steps(d, n, n, f, radius, w);
    Image got = to_host(d, map.size());
    cudaFree(d);
    if (w != nullptr) cudaFree(w);
    return got;
}

// The inside of a disc about (cx, cy) against a ring around it, on an n x n map.
double disc_contrast(const Image& m, int n, double cx, double cy, double radius) {
    double in = 0, ring = 0;
    int in_count = 0, ring_count = 0;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const double r = std::hypot(x - cx, y - cy);
            if (r < radius - 1) in += m[(size_t)y * n + x], ++in_count;
            else if (r > radius + 2 && r < radius + 6) ring += m[(size_t)y * n + x], ++ring_count;
        }
    return in / in_count - ring / ring_count;
}

TEST(Background, AStepThatSplitsABlockIsTakenOffWhereTheMapStepsNotWhereTheBlocksDo) {
    // 128 x 128 in blocks of 8, features up to 16 pixels taken off the model: a
    // step of 2 noise deviations whose line lies a quarter or three quarters
    // into a block, across x or y, bright or dark beyond it. The block it
    // splits takes one side's level, so a level linear between the blocks'
    // centres would step half a block from the line; the level the map is
    // taken down by (map - result, averaged along the line) steps where the
    // map does: the centroid of its rise lies within a pixel of the line.
    const int n = 128, f = 8;
    const struct {
        int line;  // first pixel beyond the step
        bool across_y;
        double step;
    } cases[] = {{66, false, 2.0}, {70, false, -2.0}, {66, true, -2.0}, {70, true, 2.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.line << (c.across_y ? " across y" : " across x") << ", step "
                                        << c.step);
        const auto across = [&](int x, int y) { return c.across_y ? y : x; };
        const Image map = noisy(n, [&](int x, int y) { return across(x, y) >= c.line ? c.step : 0.0; });
        const Image got = flattened(map, n, f, 16.0f);
        ASSERT_NE(got, map);
        // The level taken off, per position across the line, averaged along it.
        std::vector<double> level(n, 0.0);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) level[across(x, y)] += (map[(size_t)y * n + x] - got[(size_t)y * n + x]) / n;
        // Its rise within a block of the line, weighted by where it happens.
        double rise = 0, moment = 0;
        for (int p = c.line - f; p < c.line + f; ++p) {
            rise += level[p + 1] - level[p];
            moment += (level[p + 1] - level[p]) * (p + 0.5);
        }
        EXPECT_NEAR(rise, c.step, 0.25 * std::fabs(c.step));
        EXPECT_NEAR(moment / rise, c.line - 0.5, 1.0);
    }
}

TEST(Background, ASoftStepLeavesNoLineAlongItWhereverItCrossesTheBlocks) {
    // 512 x 512 in blocks of 4, features up to 16 pixels taken off the model:
    // a soft step of 2 noise deviations (a logistic rise over some 4 pixels)
    // across x, across y or along the diagonal, its line anywhere within a
    // block. What is left along the line (the map less its level, averaged
    // over the pixels at each distance from the line) stays near 0 on both
    // sides: a level that missed the step's profile leaves a dark or bright
    // line there, which the band-pass turns into particle-sized blobs.
    const int n = 512, f = 4;
    const struct {
        double line;  // where the step rises, in pixels across it
        double nx, ny;  // the normal of its line
        double step;
    } cases[] = {{256.0, 1, 0, 2.0}, {258.5, 0, 1, 2.0}, {259.7, 0, 1, -2.0}, {362.0, 0.7071, 0.7071, 2.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.line << " normal " << c.nx << "," << c.ny << ", step "
                                        << c.step);
        const auto across = [&](int x, int y) { return x * c.nx + y * c.ny - c.line; };
        const Image map = noisy(n, [&](int x, int y) { return c.step / (1.0 + std::exp(-across(x, y))); });
        const Image got = flattened(map, n, f, 16.0f);
        ASSERT_NE(got, map);
        const int reach = 3 * f;
        std::vector<double> sum(2 * reach + 1, 0.0), count(2 * reach + 1, 0.0);
        for (int y = f; y < n - f; ++y)
            for (int x = f; x < n - f; ++x) {
                const int d = (int)std::lround(across(x, y));
                if (std::abs(d) > reach) continue;
                sum[(size_t)(d + reach)] += got[(size_t)y * n + x], count[(size_t)(d + reach)] += 1.0;
            }
        double worst = 0.0;
        for (size_t k = 0; k < sum.size(); ++k)
            if (count[k] > 0.0) worst = std::max(worst, std::fabs(sum[k] / count[k]));
        EXPECT_LT(worst, 0.08 * std::fabs(c.step));
    }
}

TEST(Background, AFeatureAsWideAsTheModelsScaleKeepsItsContrastBesideAStep) {
    // 128 x 128 in blocks of 4, features up to 16 pixels taken off the model,
    // a step of 2 noise deviations beyond x = 64 and a dark disc of contrast 2
    // as wide as that scale on the near side. The model lags over it, leaving
    // a few small plateaus there; they join the large one about them rather
    // than follow the disc, so that it keeps its contrast against the pixels
    // around it.
    const int n = 128;
    for (const double radius : {16.0, 18.0}) {
        SCOPED_TRACE(testing::Message() << "disc of radius " << radius);
        const auto disc = [&](int x, int y) { return std::hypot(x - 32.0, y - 64.0); };
        const Image map = noisy(n, [&](int x, int y) { return (x >= 64 ? 2.0 : 0.0) - (disc(x, y) < radius ? 2.0 : 0.0); });
        const Image got = flattened(map, n, 4, 16.0f);
        ASSERT_NE(got, map);
        EXPECT_NEAR(disc_contrast(got, n, 32.0, 64.0, radius), disc_contrast(map, n, 32.0, 64.0, radius), 0.25);
    }
}

TEST(Background, ADiscOnAStepsLineKeepsMostOfItsContrast) {
    // As above, the disc centred on the step's line. Where the map steps, the
    // level follows the map, so a disc there loses some contrast; read along
    // the line over more than the disc's width, the level follows the step
    // rather than the disc. The disc's half on the bright side reads at the
    // dark side's level, as the blocks there take it, and keeps little of its
    // contrast; the half on the dark side keeps it all: not quite half in all,
    // against the level of the pixels about it.
    const int n = 128;
    for (const double radius : {16.0, 18.0}) {
        SCOPED_TRACE(testing::Message() << "disc of radius " << radius);
        const auto disc = [&](int x, int y) { return std::hypot(x - 64.0, y - 64.0); };
        const Image map = noisy(n, [&](int x, int y) { return (x >= 64 ? 2.0 : 0.0) - (disc(x, y) < radius ? 2.0 : 0.0); });
        const Image got = flattened(map, n, 4, 16.0f);
        EXPECT_GT(-disc_contrast(got, n, 64.0, 64.0, radius), -0.45 * disc_contrast(map, n, 64.0, 64.0, radius));
    }
}

TEST(Background, AStepThatTurnsACornerIsTakenOffToItsCorner) {
    // 512 x 512 in blocks of 4, features up to 64 pixels taken off the model
    // (a picker's scale: three particle diameters of some 40 pixels): a
    // quadrant 2 noise deviations brighter or darker than the rest, its
    // corner inside the map, facing each way. The model rounds a corner (its
    // total variation is cheaper so); the corner it cuts would stay as a
    // particle-sized blob at the step's height. What is left within a
    // particle's radius of the corner, on either side, stays near 0.
    const int n = 256, f = 4;
    const double radius = 20.0;
    const struct {
        int cx, cy, sx, sy;  // the corner, and the quadrant's side of it along x and y
        double step;
    } cases[] = {{118, 122, 1, 1, 2.0}, {141, 118, -1, 1, -2.0}, {122, 137, 1, -1, -2.0}, {137, 141, -1, -1, 2.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "corner " << c.cx << "," << c.cy << " facing " << c.sx << "," << c.sy
                                        << ", step " << c.step);
        const auto inside = [&](int x, int y) { return (x - c.cx) * c.sx >= 0 && (y - c.cy) * c.sy >= 0; };
        const Image map = noisy(n, [&](int x, int y) { return inside(x, y) ? c.step : 0.0; });
        const Image got = flattened(map, n, f, 64.0f);
        ASSERT_NE(got, map);
        double sum[2] = {0, 0}, count[2] = {0, 0};
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                if (std::hypot(x - c.cx, y - c.cy) < radius) {
                    sum[inside(x, y)] += got[(size_t)y * n + x], count[inside(x, y)] += 1.0;
                }
        EXPECT_NEAR(sum[1] / count[1], 0.0, 0.15 * std::fabs(c.step)) << "the quadrant's side";
        EXPECT_NEAR(sum[0] / count[0], 0.0, 0.15 * std::fabs(c.step)) << "the other side";
    }
}

TEST(Background, AStepsLevelIsReadFromWhatIsKeptNotFromWhatIsLeftOut) {
    // 128 x 128 in blocks of 4: a step of 2 noise deviations beyond x = 64,
    // and a saturated strip (+50) over y < 40 that is left out (weight 0).
    // Along the step's line, the pixels beside the strip would read it among
    // their samples; read from the kept pixels alone, the step is taken off
    // there as elsewhere.
    const int n = 128;
    const Image map = noisy(n, [&](int x, int y) { return (x >= 64 ? 2.0 : 0.0) + (y < 40 ? 50.0 : 0.0); });
    Image weight(map.size(), 1.0f);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < n; ++x) weight[(size_t)y * n + x] = 0.0f;
    const Image got = flattened(map, n, 4, 16.0f, weight);
    ASSERT_NE(got, map);
    double sum = 0.0;  // over the band beside the strip
    for (int y = 40; y < 48; ++y)
        for (int x = 56; x < 72; ++x) sum += got[(size_t)y * n + x];
    EXPECT_NEAR(sum / 128.0, 0.0, 0.3);
}

TEST(Background, AGradientBesideAnEdgeIsTakenOffWholeNotInTerraces) {
    // 512 x 512 in blocks of 4, features up to 64 pixels taken off the model
    // (three particle diameters of some 40 pixels): a gradient of +-2 noise
    // deviations beside carbon (-6) that is left out (weight 0), in several
    // directions. The fill of what is left out holds the kept area's level,
    // so a gradient left in the map meets it in a step that changes along
    // the edge; the steps' model, where the edge reads as a step, cuts a
    // gradient into terraces whose edges read as rows of particles. What is
    // left of the kept area, over 16 x 16 tiles clear of the edge, stays
    // near 0.
    const int n = 512, f = 4;
    const double m = n - 1.0;
    const struct {
        const char* name;
        double ux, uy;  // the gradient's direction
        bool rows;  // the edge across y (the bottom beyond it), else across x
        int edge = 307;  // the carbon beyond column (or row) edge
    } cases[] = {{"along the edge's line", 0, 1, false},
                 {"across the edge's line", 1, 0, false},
                 {"along the diagonal, carbon at the bottom", 1, 1, true},
                 {"along -x, carbon at the bottom", -1, 0, true},
                 {"along -y", 0, -1, false},
                 // The kept strip narrower than two of the search's squares
                 // clear of the edge: the surface is read along it alone.
                 {"along the edge's line, a narrow strip", 0, 1, false, 180},
                 {"along -x, a narrow strip at the top", -1, 0, true, 180}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int edge = c.edge;
        const auto beyond = [&](int x, int y) { return (c.rows ? y : x) >= edge; };
        const auto gradient = [&](int x, int y) {
            const double lo = std::min(0.0, c.ux) + std::min(0.0, c.uy), hi = std::max(0.0, c.ux) + std::max(0.0, c.uy);
            return 2.0 * (2.0 * ((c.ux * x + c.uy * y) / m - lo) / (hi - lo) - 1.0);
        };
        const Image map = noisy(n, [&](int x, int y) { return gradient(x, y) + (beyond(x, y) ? -6.0 : 0.0); });
        Image weight(map.size(), 1.0f);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                if (beyond(x, y)) weight[(size_t)y * n + x] = 0.0f;
        const Image got = flattened(map, n, f, 64.0f, weight);
        double worst = 0.0;
        for (int ty = 0; ty + 16 <= n; ty += 16)
            for (int tx = 0; tx + 16 <= n; tx += 16) {
                const int near = c.rows ? ty : tx;
                if (near + 16 > edge - 8 && near < edge + 8) continue;  // the edge's line
                if (beyond(tx, ty)) continue;
                double sum = 0.0;
                for (int y = ty; y < ty + 16; ++y)
                    for (int x = tx; x < tx + 16; ++x) sum += got[(size_t)y * n + x];
                worst = std::max(worst, std::fabs(sum / 256.0));
            }
        EXPECT_LT(worst, 0.3);
    }
}

TEST(LeftOut, TheFlankReachesTheMiddleBetweenALevelAndTheIceAboutItNotTheMapsZero) {
    // A local average across a straight edge, 64 x 48, the level in rows 12 to
    // 35 only: the ice at b up to x = 20, rising linearly to the level h at x =
    // 41 (the middle at x = 30.5), h beyond; thresholds -1 and 1, reach 8.
    // The ice about the level (mostly the rows beside it) is not at 0, as on a
    // gradient: the flank is marked from x = 31, the middle between b and h,
    // not between 0 and h (x = 34 or 28).
    const int nx = 64, ny = 48, reach = 8;
    const struct {
        double b, h;
    } cases[] = {{-0.5, 1.5}, {0.5, -1.5}, {0.3, 1.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "ice " << c.b << ", level " << c.h);
        const auto in_level = [](int y) { return y >= 12 && y < 36; };
        const auto at = [&](int x, int y) {
            return !in_level(y) || x <= 20 ? c.b : x >= 41 ? c.h : c.b + (c.h - c.b) * (x - 20) / 21.0;
        };
        Image ave((size_t)nx * ny), beyond((size_t)nx * ny);
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                ave[(size_t)y * nx + x] = (float)at(x, y);
                beyond[(size_t)y * nx + x] = std::fabs(at(x, y)) > 1.0 ? 1.0f : 0.0f;
            }
        float *ave_d = to_device(ave), *beyond_d = to_device(beyond);
        morvandel_mark_flanks(beyond_d, ave_d, nx, ny, -1.0f, 1.0f, reach);
        const Image got = to_host(beyond_d, beyond.size());
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                EXPECT_EQ(got[(size_t)y * nx + x], in_level(y) && x >= 31 ? 1.0f : 0.0f) << x << "," << y;
        for (float* p : {ave_d, beyond_d}) cudaFree(p);
    }
}

TEST(LeftOut, TheFlankOfATexturedLevelReachesTheEdgesLineNotShortOfIt) {
    // A local average across a straight edge, 160 x 40: the ice at 0 up to x
    // = 20, falling linearly to the level h at x = 40 (the edge's line at x =
    // 30), beyond it h with a texture of deviation about t (a sine pattern,
    // as many above the level as below). The level is left out beyond -0.58
    // (a textured level's bound) and 1. Its flank reaches the middle between
    // the ice and the level itself (the line), not that between the ice and
    // its most extreme average (h - t), which lay beyond the line and kept a
    // strip of the level along it.
    const int nx = 160, ny = 40, reach = 8;
    for (const double t : {0.2, 0.3}) {
        SCOPED_TRACE(testing::Message() << "texture " << t);
        const double h = -1.0;
        const auto at = [&](int x, int y) {
            if (x <= 20) return 0.0;
            if (x < 40) return h * (x - 20) / 20.0;
            return h + t * std::sqrt(2.0) * std::sin(0.9 * x + 2.3 * y);
        };
        Image ave((size_t)nx * ny), beyond((size_t)nx * ny);
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                ave[(size_t)y * nx + x] = (float)at(x, y);
                beyond[(size_t)y * nx + x] = at(x, y) < -0.58 || at(x, y) > 1.0 ? 1.0f : 0.0f;
            }
        float *ave_d = to_device(ave), *beyond_d = to_device(beyond);
        morvandel_mark_flanks(beyond_d, ave_d, nx, ny, -0.58f, 1.0f, reach);
        const Image got = to_host(beyond_d, beyond.size());
        for (int y = 0; y < ny; ++y) {
            int first = nx;  // the first marked pixel of the row, all marked beyond it
            for (int x = nx - 1; x >= 0 && got[(size_t)y * nx + x] != 0.0f; --x) first = x;
            EXPECT_GE(first, 29) << "row " << y;
            EXPECT_LE(first, 31) << "row " << y;
            for (int x = 0; x < first; ++x) EXPECT_EQ(got[(size_t)y * nx + x], 0.0f) << x << "," << y;
        }
        for (float* p : {ave_d, beyond_d}) cudaFree(p);
    }
}

// A local average as the ice search reads it, n x n: a background, dips of
// particles (discs of radius 6 at -0.4, every 24 pixels) and a little noise.
Image local_average(int n, const std::function<double(int, int)>& background) {
    std::mt19937 rng(9);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    Image ave((size_t)n * n);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const int dx = x % 24 - 12, dy = y % 24 - 12;
            const double dip = dx * dx + dy * dy < 36 ? -0.4 : 0.0;
            ave[(size_t)y * n + x] = (float)(background(x, y) + dip + noise(rng));
        }
    return ave;
}

// A soft step of height h from 0 to 1 over 10 pixels about at (a local
// average's edge).
double soft_step(double p, double at, double h) { return h * std::min(1.0, std::max(0.0, (p - at) / 10.0 + 0.5)); }

// Whether the ice search's surface through an n x n local average over
// background, at thresholds lave_min and lave_max, is found as taken says
// (an empty taken: not found) and takes off that, no more, no less.
void expect_surface_takes(int n, const std::function<double(int, int)>& background,
                          const std::function<double(int, int)>& taken, float lave_min, float lave_max) {
    const Image ave = local_average(n, background);
    float* ave_d = to_device(ave);
    const MorvandelSurface s = morvandel_level_surface(ave_d, n, n, lave_min, lave_max);
    EXPECT_EQ(s.found, (bool)taken);
    if (s.found && taken) {
        hcuda_2d_add_surface(ave_d, n, n, s, -1.0f);
        const Image left = to_host(ave_d, ave.size());
        double worst = 0.0;  // of what is taken off less the surface
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const size_t i = (size_t)y * n + x;
                worst = std::max(worst, std::fabs(left[i] - (ave[i] - taken(x, y))));
            }
        EXPECT_LT(worst, 0.06);
    }
    cudaFree(ave_d);
}

TEST(Surface, ASmoothBackgroundIsTakenOffAndAnEdgeBetweenTwoLevelsIsNot) {
    // Thresholds -1 and 1. A smooth background (a ramp in any direction, a
    // dome) is found whatever its range and taken off: what the surface
    // leaves of the map is the dips and the noise alone. Two levels beyond
    // the thresholds from each other on one smooth background (carbon beside
    // the ice, on a ramp or not) are found too: the surface is taken off
    // about the part the thresholds keep (the ice, at 0), the carbon's keeps
    // its offset. An edge between two levels closer than that (weak
    // carbon at a threshold, a ramp meeting a step) is no smooth surface.
    const int n = 256;
    const double m = n - 1.0;
    using Level = std::function<double(int, int)>;
    const Level none;
    const auto ramp_x = [=](int x, int) { return 1.2 * (2.0 * x / m - 1.0); };
    const auto ramp_minus_y = [=](int, int y) { return 1.0 - 2.0 * y / m; };
    const auto flat = [](int, int) { return 0.0; };
    const struct {
        const char* name;
        Level background, taken;  // the map's background, and what the surface takes off (none: not found)
    } cases[] = {
        {"a ramp of +-1.2 along x", ramp_x, ramp_x},
        {"a ramp of +-1 along -y", ramp_minus_y, ramp_minus_y},
        {"a ramp of +-1.3 along the anti-diagonal", [=](int x, int y) { return 1.3 * (x - y) / m; },
         [=](int x, int y) { return 1.3 * (x - y) / m; }},
        {"a dome from -1 at the corners to +1", [=](int x, int y) {
             const double u = x / m - 0.5, v = y / m - 0.5;
             return 1.0 - 4.0 * (u * u + v * v);
         }, [=](int x, int y) {
             const double u = x / m - 0.5, v = y / m - 0.5;
             return 1.0 - 4.0 * (u * u + v * v);
         }},
        {"flat", flat, flat},
        {"carbon at -2 over the right 40%", [=](int x, int) { return soft_step(x, 0.6 * n, -2.0); }, flat},
        {"carbon at -2 over the right 40% on a ramp of +-1 along -y",
         [=](int x, int y) { return soft_step(x, 0.6 * n, -2.0) + ramp_minus_y(x, y); }, ramp_minus_y},
        {"a hole of 15% amid carbon at -2.5", [=](int x, int y) {
             return soft_step(std::hypot(x - 0.5 * n, y - 0.5 * n), 0.2185 * n, -2.5);
         }, flat},
        {"carbon at +1 over the bottom half", [=](int, int y) { return soft_step(y, 0.5 * n, 1.0); }, none},
        {"carbon at -1 over the right 30% on a ramp of +-0.8 along y",
         [=](int x, int y) { return soft_step(x, 0.7 * n, -1.0) + 0.8 * (2.0 * y / m - 1.0); }, none},
        {"a ramp of +-0.5 along x meeting a step of +0.6", [=](int x, int) {
             return 0.5 * (2.0 * x / m - 1.0) + soft_step(x, 0.879 * n, 0.6);
         }, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_surface_takes(n, c.background, c.taken, -1.0f, 1.0f);
    }
}

TEST(Surface, TwoLevelsAreFlattenedAboutThePartNearerTheThresholdsMiddleWhereverTheMapIsCentred) {
    // The map centred midway between two halves (the micrograph's median,
    // where the particles' level lies close to it) and a threshold set
    // between them from the bare half's level: the ice at -0.52, weak carbon
    // at +0.48, the bound at 0.1 (or all mirrored). The carbon lies nearer
    // the map's 0, but the ice nearer the thresholds' middle (-0.45): the
    // surface is taken off about the ice, on a ramp or not, and takes it to
    // that middle (what it takes off is the ice's background less the
    // middle). Where neither part lies nearer the middle, nothing tells
    // which to flatten about, and no surface is taken off.
    const int n = 256;
    const double m = n - 1.0;
    using Level = std::function<double(int, int)>;
    const Level none;
    const auto ramp_x = [=](int x, int) { return 0.6 * (2.0 * x / m - 1.0); };
    const auto constant = [](double v) { return [=](int, int) { return v; }; };
    const auto halves = [=](double top, double bottom) {
        return [=](int, int y) { return top + soft_step(y, 0.5 * n, bottom - top); };
    };
    const struct {
        const char* name;
        Level background, taken;
        float lave_min, lave_max;
    } cases[] = {
        {"the ice above weak carbon, the bound between", halves(-0.52, 0.48), constant(-0.07), -1.0f, 0.1f},
        {"the same on a ramp along the edge",
         [=](int x, int y) { return halves(-0.52, 0.48)(x, y) + ramp_x(x, y); },
         [=](int x, int y) { return ramp_x(x, y) - 0.07; }, -1.0f, 0.1f},
        {"mirrored: the ice bright above darker carbon", halves(0.52, -0.48), constant(0.07), -0.1f, 1.0f},
        {"the ice below weak carbon", halves(0.48, -0.52), constant(-0.07), -1.0f, 0.1f},
        {"the two parts as near the middle", halves(-0.8, 0.8), none, -1.0f, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_surface_takes(n, c.background, c.taken, c.lave_min, c.lave_max);
    }
}

TEST(Surface, AGradientReachingTheThresholdsIsKeptWholeAndCarbonBesideOneIsStillLeftOut) {
    // White noise of deviation 1 on 512 x 512 with dark discs of radius 10
    // (-0.6) every 32 pixels, as the ice search reads it at its default
    // thresholds and windows. A ramp along x beyond the thresholds at both
    // ends is one area: nothing is left out. Carbon at -2 over the right 40%
    // beside a ramp still is, and the ice beside it is not, even where the
    // ramp runs along the edge over both and its ends reach the thresholds.
    const int n = 512;
    Tessoranth_Para p{};
    tessoranth_init_parameters(1, p);
    p.write_rejected_box = 0;
    const struct {
        const char* name;
        double ramp, ramp_y, carbon;  // ramps along x and y
        double ice = 0.0;  // the ice's level about the map's
        float lave_max = 1.0f;
    } cases[] = {{"a ramp of +-1.3", 1.3, 0.0, 0.0},
                 {"a ramp of -+1.2", -1.2, 0.0, 0.0},
                 {"carbon beside a ramp of +-0.5", 0.5, 0.0, -2.0},
                 {"carbon beside a ramp of +-1.2 along y, both on it", 0.0, 1.2, -2.0},
                 // The map centred between the ice and weak carbon at +1
                 // above it, the upper threshold between the two (as a bare
                 // part's level sets it): the carbon lies nearer the map's 0.
                 {"weak carbon beside a ramp of +-0.4 along y, the map centred between", 0.0, 0.4, 1.0, -0.52, 0.1f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p.lave_max = c.lave_max;
        const double carbon_from = 0.6 * n;
        Image mic = noisy(n, [&](int x, int y) {
            const int dx = x % 32 - 16, dy = y % 32 - 16;
            const double disc = x < carbon_from - 16 && dx * dx + dy * dy < 100 ? -0.6 : 0.0;
            return c.ice + c.ramp * (2.0 * x / (n - 1.0) - 1.0) + c.ramp_y * (2.0 * y / (n - 1.0) - 1.0) + disc +
                   (x >= carbon_from ? c.carbon : 0.0);
        });
        float* mic_d = to_device(mic);
        float* beyond_d = device_array(mic.size());
        unsigned* idx_d = to_device(std::vector<unsigned>((size_t)n * n, 0));
        LocalStatsWork work;
        hcuda_2d_ice_detect(mic_d, n, n, make_int2(0, 0), idx_d, "m.mrc", p, work, beyond_d);
        const Image beyond = to_host(beyond_d, mic.size());
        size_t ice = 0, ice_out = 0, carbon = 0, carbon_out = 0;
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const bool out = beyond[(size_t)y * n + x] != 0.0f;
                if (c.carbon != 0.0 && x >= carbon_from + 40) ++carbon, carbon_out += out ? 1 : 0;
                if (x < carbon_from - 60 || c.carbon == 0.0) ++ice, ice_out += out ? 1 : 0;
            }
        EXPECT_EQ(ice_out, 0u) << "of " << ice;
        if (c.carbon != 0.0) {
            EXPECT_EQ(carbon_out, carbon);
        }
        cudaFree(mic_d);
        cudaFree(beyond_d);
        cudaFree(idx_d);
    }
    tessoranth_free_parameters(p);
}

}  // namespace
