// What the estimator mends before its spectrum: outlier pixels and areas far
// from the micrograph's level, on small images with known answers, and the
// fits of simulated micrographs with defects added against their truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ctf.h"
#include "ctf_mend.h"
#include "cuda_fft.h"
#include "estimator_fixture.h"
#include "device_arrays_fixture.h"

using namespace vorn_test;

namespace {

// Level 100 with noise of deviation 10, and a ramp of slope per pixel across x.
std::vector<float> noisy_image(int nx, int ny, unsigned seed, float slope = 0.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 10.0f);
    std::vector<float> v((size_t)nx * ny);
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) v[(size_t)y * nx + x] = 100.0f + slope * ((float)x - nx / 2.0f) + noise(rng);
    return v;
}

// The plan found on a host image and the image it makes of it.
struct Mended {
    MicMend plan;
    std::vector<float> image;
    Mended(const std::vector<float>& in, int nx, int ny, float scale = 1.0f, float band_lo = 0.0f,
           float band_hi = 0.0f)
        : image(in) {
        float* d = to_device(in);
        hcuda_2d_mend_find(plan, d, nx, ny, band_lo, band_hi);
        hcuda_2d_mend_apply(plan, d, scale);
        image = to_host(d, in.size());
        cudaFree(d);
    }
};

TEST(Mend, OutliersAloneAndInClustersAreReplacedAndNothingElse) {
    const int nx = 200, ny = 150;  // cells cut at the right and lower edges
    std::vector<float> image = noisy_image(nx, ny, 11);
    const std::vector<float> clean = image;
    struct Spot {
        int x, y;
        float value;
    };
    const std::vector<Spot> outliers = {{5, 5, 3000},    {100, 60, 1500}, {101, 60, 1500},
                                        {100, 61, 1500}, {101, 61, 1500}, {0, 0, 2000},
                                        {199, 149, 500}, {120, 10, -300}, {197, 148, 800}};
    for (const Spot& s : outliers) image[(size_t)s.y * nx + s.x] = s.value;
    image[(size_t)100 * nx + 50] = 160.0f;  // 6 deviations: noise of a counting image, kept
    Mended m(image, nx, ny);
    EXPECT_NEAR(m.plan.noise, 10.0f, 0.5f);
    EXPECT_EQ(m.plan.outliers, outliers.size());
    EXPECT_TRUE(m.plan.fill_cells.empty());
    for (const Spot& s : outliers) EXPECT_NEAR(m.image[(size_t)s.y * nx + s.x], 100.0f, 3.0f) << s.x << "," << s.y;
    size_t changed = 0;
    for (size_t i = 0; i < image.size(); ++i) changed += m.image[i] != image[i];
    EXPECT_EQ(changed, outliers.size());
    EXPECT_EQ(m.image[(size_t)100 * nx + 50], 160.0f);
    // A clean image gets an empty plan and stays as it is, to the bit.
    Mended none(clean, nx, ny);
    EXPECT_TRUE(none.plan.empty());
    EXPECT_EQ(none.image, clean);
}

TEST(Mend, AreasFarFromTheLevelAreFilledAtTheLevelOfTheirSurroundings) {
    const int n = 320, cx = 160, cy = 160, r = 40;
    // A ramp of 6 deviations either side: no area, since the level follows it.
    const float slope = 60.0f / (n / 2.0f);
    std::vector<float> image = noisy_image(n, n, 12, slope);
    const std::vector<float> before = image;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            if (std::hypot(x - cx, y - cy) <= r) image[(size_t)y * n + x] *= 0.2f;  // contamination
    for (int y = 0; y < n; ++y) image[(size_t)y * n + 300] = 5000.0f;               // a hot column, an outlier each
    Mended m(image, n, n);
    EXPECT_EQ(m.plan.outliers, (size_t)n);
    const double disc = 100.0 * M_PI * r * r / (n * n);
    // The disc and its border, widened by the cells beside and fading over the next ones.
    const double reach = 100.0 * M_PI * std::pow(r + (MEND_AREA_WIDEN + MEND_AREA_TAPER + 1) * MEND_CELL, 2) / (n * n);
    EXPECT_GT(m.plan.filled_share(), disc);
    EXPECT_LT(m.plan.filled_share(), reach);
    double worst = 0.0;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const float v = m.image[(size_t)y * n + x], level = 100.0f + slope * ((float)x - n / 2.0f);
            const double d = std::hypot(x - cx, y - cy);
            // Within a cell of the disc every pixel is the level's fill: no edge is left.
            if (d <= r + MEND_CELL) worst = std::max(worst, (double)std::fabs(v - level));
            // Beyond the fill's reach the micrograph is as it was, to the bit.
            if (d > r + (MEND_AREA_WIDEN + MEND_AREA_TAPER + 2) * MEND_CELL * M_SQRT2 && x != 300) {
                ASSERT_EQ(v, before[(size_t)y * n + x]) << x << "," << y;
            }
        }
    EXPECT_LT(worst, 3.0);
}

// A specimen's structure over noise of deviation 10 at level 100: a pattern of
// period 40 by 56 pixels, which sets the cells' levels apart far beyond what
// the noise gives them.
std::vector<float> specimen_image(int n, unsigned seed, float amplitude = 8.0f) {
    std::vector<float> v = noisy_image(n, n, seed);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            v[(size_t)y * n + x] +=
                amplitude * std::sin(2.0f * (float)M_PI * x / 40.0f) * std::sin(2.0f * (float)M_PI * y / 56.0f);
    return v;
}

// The right columns from x0 either thinned (the specimen at a fifth of the
// counts) or replaced by white noise at that level (no specimen): the first is
// kept, brought to the level and scale of the rest with its edge filled, the
// second filled whole; either way the level part is left as it was.
TEST(Mend, AnAreaIsKeptWhereItCarriesTheSpecimenAndFilledWhereItDoesNot) {
    const int n = 384, x0 = 160;
    const float f = 0.2f;
    const std::vector<float> clean = specimen_image(n, 31);
    std::mt19937 rng(32);
    std::normal_distribution<float> white(100.0f * f, 10.0f * std::sqrt(f));
    for (const bool specimen : {true, false}) {
        SCOPED_TRACE(specimen ? "thinned" : "white noise");
        std::vector<float> image = clean;
        for (int y = 0; y < n; ++y)
            for (int x = x0; x < n; ++x)
                image[(size_t)y * n + x] = specimen ? f * clean[(size_t)y * n + x] : white(rng);
        Mended m(image, n, n);
        const double area = 100.0 * (n - x0) / n;
        // Inner pixels of the area, beyond the filled edge and its fade.
        const int inner = x0 + (MEND_AREA_WIDEN + MEND_AREA_TAPER + 2) * MEND_CELL;
        double sum = 0, sum2 = 0, cross = 0, own2 = 0;
        size_t count = 0;
        for (int y = 0; y < n; ++y)
            for (int x = inner; x < n; ++x) {
                const float v = m.image[(size_t)y * n + x], c = clean[(size_t)y * n + x];
                sum += v, sum2 += (double)v * v, cross += (double)(v - 100.0f) * (c - 100.0f);
                own2 += (double)(c - 100.0f) * (c - 100.0f);
                ++count;
            }
        const double mean = sum / count, deviation = std::sqrt(sum2 / count - mean * mean);
        EXPECT_NEAR(mean, 100.0, 1.0);
        if (specimen) {
            EXPECT_GT(m.plan.kept_share(), area - 2 * (MEND_AREA_WIDEN + MEND_AREA_TAPER) * 100.0 * MEND_CELL / n);
            EXPECT_LT(m.plan.filled_share(), 2 * (MEND_AREA_WIDEN + 1) * 100.0 * MEND_CELL / n);
            // The noise at the level part's scale, the specimen's pattern at full
            // strength but for what the cells' own levels take of it.
            EXPECT_NEAR(deviation, 10.0, 1.5);
            EXPECT_GT(cross / std::sqrt(own2 * (sum2 - 2 * 100.0 * sum + 1e4 * count)), 0.7);
        } else {
            EXPECT_EQ(m.plan.kept, 0.0);
            EXPECT_GT(m.plan.filled_share(), area);
            EXPECT_LT(deviation, 0.5);
        }
        // Beyond the fill's reach the level part is as it was, to the bit.
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < x0 - (MEND_AREA_WIDEN + MEND_AREA_TAPER + 2) * MEND_CELL; ++x)
                ASSERT_EQ(m.image[(size_t)y * n + x], image[(size_t)y * n + x]) << x << "," << y;
    }
}

// Rings in the band (plane waves of one spatial frequency, every direction,
// random phases) of the given deviation, added where inside(x, y) holds.
void add_rings(std::vector<float>& v, int n, float deviation, unsigned seed,
               const std::function<bool(int, int)>& inside) {
    constexpr int kWaves = 48;
    constexpr float kFrequency = 0.15f;  // cycles per pixel
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> turn(0.0f, 2.0f * (float)M_PI);
    float kx[kWaves], ky[kWaves], phase[kWaves];
    for (int w = 0; w < kWaves; ++w) {
        const float t = turn(rng);
        kx[w] = 2.0f * (float)M_PI * kFrequency * std::cos(t), ky[w] = 2.0f * (float)M_PI * kFrequency * std::sin(t);
        phase[w] = turn(rng);
    }
    const float a = deviation * std::sqrt(2.0f / kWaves);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            if (inside(x, y))
                for (int w = 0; w < kWaves; ++w) v[(size_t)y * n + x] += a * std::cos(kx[w] * x + ky[w] * y + phase[w]);
}

// The cases of an area with a relief of its own beside the specimen's ice:
// without the specimen, or carrying its rings; with the fit band or without.
struct UnsureAreaCase {
    const char* what;
    bool rings, band, filled;
};
constexpr UnsureAreaCase kUnsureAreaCases[] = {
    {"no rings, the band set", false, true, true},
    {"the specimen's rings, the band set", true, true, false},
    {"no rings, no band", false, false, false},
};

// The ice with an area painted in under its relief: the specimen at 40% of
// its counts where it carries the rings, a flat 40 with the noise otherwise.
template <class Inside>
std::vector<float> with_area(const std::vector<float>& ice, const std::vector<float>& relief, int n, bool rings,
                             Inside inside, std::normal_distribution<float>& noise, std::mt19937& rng) {
    std::vector<float> image = ice;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            if (!inside(x, y)) continue;
            float& v = image[(size_t)y * n + x];
            v = (rings ? 0.4f * v : 40.0f + noise(rng)) + relief[(size_t)y * n + x];
        }
    return image;
}

// A dark disc with a relief of its own far beyond the specimen's structure
// (lumps of 15 over noise of 6), as thick contamination has, beside the
// specimen's ice with rings in the fit band. Its relief is no evidence of the
// specimen: with the band, a disc without the rings is filled and the ice
// around it kept as it was; one that carries them (the specimen at 40% of the
// counts under the relief) is kept, brought to the level. Without the band
// nothing tells, and the disc is kept: the smaller change.
TEST(Mend, AContaminationIsJudgedByItsRingsNotByItsRelief) {
    const int n = 512, cx = 330, cy = 200, r = 150;
    const float lo = 0.05f, hi = 0.3f;
    const auto in_disc = [&](int x, int y) { return std::hypot(x - cx, y - cy) <= r; };
    std::vector<float> ice = specimen_image(n, 61);
    add_rings(ice, n, 6.0f, 62, [](int, int) { return true; });
    std::mt19937 rng(63);
    std::normal_distribution<float> noise(0.0f, 6.0f);
    std::uniform_real_distribution<float> place(-1.0f, 1.0f);
    std::vector<float> relief((size_t)n * n, 0.0f);
    for (int k = 0; k < 30; ++k) {
        const float bx = cx + r * place(rng), by = cy + r * place(rng), a = 15.0f * place(rng);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                relief[(size_t)y * n + x] += a * std::exp(-(std::pow(x - bx, 2) + std::pow(y - by, 2)) / 1800.0f);
    }
    const double disc = 100.0 * M_PI * r * r / (n * n);
    for (const UnsureAreaCase& c : kUnsureAreaCases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> image = with_area(ice, relief, n, c.rings, in_disc, noise, rng);
        Mended m(image, n, n, 1.0f, c.band ? lo : 0.0f, c.band ? hi : 0.0f);
        // The disc's inner pixels: the level's fill, or the disc's own, at the ice's scale.
        double sum = 0, sum2 = 0, count = 0;
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                if (std::hypot(x - cx, y - cy) < r - (MEND_AREA_WIDEN + MEND_AREA_TAPER + 1) * MEND_CELL) {
                    const double v = m.image[(size_t)y * n + x];
                    sum += v, sum2 += v * v, ++count;
                }
        const double mean = sum / count, deviation = std::sqrt(sum2 / count - mean * mean);
        EXPECT_NEAR(mean, 100.0, 3.0);
        if (c.filled) {
            EXPECT_GT(m.plan.filled_share(), disc);
            EXPECT_EQ(m.plan.kept, 0.0);
            EXPECT_LT(deviation, 3.0);
        } else {
            EXPECT_GT(m.plan.kept_share(), 0.25 * disc);
            EXPECT_GT(deviation, 8.0);
        }
        // The ice beyond the fill's reach is as it was, to the bit.
        const double reach = r + (MEND_AREA_WIDEN + MEND_AREA_TAPER + 2) * MEND_CELL * M_SQRT2;
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                if (std::hypot(x - cx, y - cy) > reach) {
                    ASSERT_EQ(m.image[(size_t)y * n + x], image[(size_t)y * n + x]) << x << "," << y;
                }
    }
}

// A dark bar with a relief of its own, too narrow for a tile of the ring test
// to lie within it, beside the specimen's ice with rings in the fit band: its
// relief is unlike the specimen's and its own rings cannot be read, so it
// would be kept unsure. The whole spectrum's rings decide: a bar without them
// dims them and is filled, the line saying so; one that carries them (the
// specimen at 40% of the counts under the relief) is kept, the smaller
// change; without the band nothing tells, and it is kept.
TEST(Mend, AnAreaKeptUnsureIsFilledWhereTheWholeSpectrumShowsMoreRingsWithoutIt) {
    const int n = 512, x0 = 300, width = 140;
    const float lo = 0.05f, hi = 0.3f;
    const auto in_bar = [&](int x, int) { return x >= x0 && x < x0 + width; };
    std::vector<float> ice = specimen_image(n, 71);
    add_rings(ice, n, 6.0f, 72, [](int, int) { return true; });
    std::mt19937 rng(73);
    std::normal_distribution<float> noise(0.0f, 6.0f);
    std::uniform_real_distribution<float> place(0.0f, 1.0f), sign(-1.0f, 1.0f);
    std::vector<float> relief((size_t)n * n, 0.0f);
    for (int k = 0; k < 40; ++k) {
        const float bx = x0 + width * place(rng), by = n * place(rng), a = 15.0f * sign(rng);
        for (int y = 0; y < n; ++y)
            for (int x = x0; x < x0 + width; ++x)
                relief[(size_t)y * n + x] += a * std::exp(-(std::pow(x - bx, 2) + std::pow(y - by, 2)) / 800.0f);
    }
    for (const UnsureAreaCase& c : kUnsureAreaCases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> image = with_area(ice, relief, n, c.rings, in_bar, noise, rng);
        Mended m(image, n, n, 1.0f, c.band ? lo : 0.0f, c.band ? hi : 0.0f);
        const double bar = 100.0 * width / n;
        if (c.filled) {
            EXPECT_GT(m.plan.checked_share(), 0.5 * bar);
            EXPECT_GT(m.plan.filled_share(), bar);
            EXPECT_EQ(m.plan.kept, 0.0);
            EXPECT_EQ(m.plan.unsure, 0.0);
        } else {
            EXPECT_EQ(m.plan.checked, 0.0);
            EXPECT_GT(m.plan.kept_share(), 0.25 * bar);
        }
        // The ice beyond the fill's reach is as it was, to the bit.
        const int reach = (MEND_AREA_WIDEN + MEND_AREA_TAPER + 2) * MEND_CELL;
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                if (x < x0 - reach || x >= x0 + width + reach) {
                    ASSERT_EQ(m.image[(size_t)y * n + x], image[(size_t)y * n + x]) << x << "," << y;
                }
    }
}

// The top rows of the specimen's ice with rings in the fit band at a share of
// its counts, over most of the image: thinned count by count (the specimen at
// that share of the dose, with the shot noise of its counts: its rings weaker
// against its noise than the rest's) or scaled (a bar that lets that share
// through: its rings as strong). Either carries rings, so the specimen test
// keeps it; the whole spectrum decides. Thinned, the image shows fewer rings
// with it kept than filled: it is filled, the line saying so, or, where the
// difference is short of half the reference's rings (at 0.3 of the dose), kept
// but counted toward the share from which a fit is not trusted. Scaled,
// filling it would show no more of them: it stays kept, and sure.
//
// What the mend does with it: filled by the check, kept but counted toward
// the share from which a fit is not trusted (unsure), or kept and sure.
enum class LargeAreaOutcome { filled, filled_or_counted, kept };
struct LargeAreaCase {
    const char* what;
    float share;
    bool thinned;
    LargeAreaOutcome outcome;
};
constexpr LargeAreaCase kLargeAreaCases[] = {
    {"thinned to 0.3", 0.3f, true, LargeAreaOutcome::filled_or_counted},
    {"thinned to 0.2", 0.2f, true, LargeAreaOutcome::filled},
    {"scaled to 0.1", 0.1f, false, LargeAreaOutcome::kept},
    {"scaled to 0.3", 0.3f, false, LargeAreaOutcome::kept},
};

TEST(Mend, ALargeAreaKeptIsFilledWhereTheWholeSpectrumShowsMoreRingsWithoutIt) {
    const int n = 512, rows = 360;  // 70% of the image
    const float lo = 0.05f, hi = 0.3f;
    std::vector<float> ice = specimen_image(n, 81);
    add_rings(ice, n, 6.0f, 82, [](int, int) { return true; });
    const double area = 100.0 * rows / n;
    for (const LargeAreaCase& c : kLargeAreaCases) {
        SCOPED_TRACE(c.what);
        std::mt19937 rng(83);
        // Thinning keeps the share f of the counts: f times the value, with the
        // variance f (1 - f) of the 100 counts added.
        std::normal_distribution<float> thinning(0.0f, 10.0f * std::sqrt(c.share * (1.0f - c.share)));
        std::vector<float> image = ice;
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < n; ++x) {
                float& v = image[(size_t)y * n + x];
                v = c.share * v + (c.thinned ? thinning(rng) : 0.0f);
            }
        Mended m(image, n, n, 1.0f, lo, hi);
        const double edge = 2 * (MEND_AREA_WIDEN + MEND_AREA_TAPER) * 100.0 * MEND_CELL / n;
        switch (c.outcome) {
        case LargeAreaOutcome::filled:
            EXPECT_GT(m.plan.checked_share(), area - edge);
            EXPECT_GT(m.plan.left_out_share(), area);
            EXPECT_EQ(m.plan.kept, 0.0);
            break;
        case LargeAreaOutcome::filled_or_counted:
            EXPECT_GT(m.plan.checked_share() + m.plan.unsure_share(), area - edge);
            EXPECT_GT(m.plan.doubtful_share(), area);
            break;
        case LargeAreaOutcome::kept:
            EXPECT_EQ(m.plan.checked, 0.0);
            EXPECT_GT(m.plan.kept_share(), area - edge);
            EXPECT_EQ(m.plan.unsure, 0.0);
            EXPECT_LT(m.plan.doubtful_share(), 100.0 - area + edge);
            break;
        }
    }
}

// A disc a little brighter than the level, within its bound: where it holds
// shot noise alone at its counts (a hole of vacuum) it is filled; where it
// carries the specimen, and where the counts only ramp, nothing is mended.
TEST(Mend, AFlatBrightHoleNearTheLevelIsFilledAndTheSpecimenNot) {
    const int n = 384, cx = 200, cy = 180, r = 90;
    const float times = 1.35f;  // 3.5 noise deviations above the level
    const std::vector<float> clean = specimen_image(n, 51, 5.0f);  // as strong as on the simulated micrographs
    std::mt19937 rng(52);
    std::normal_distribution<float> shot(100.0f * times, 10.0f * std::sqrt(times));
    const auto in_hole = [&](int x, int y) { return std::hypot(x - cx, y - cy) <= r; };
    for (const char* what : {"vacuum", "specimen", "ramp"}) {
        SCOPED_TRACE(what);
        std::vector<float> image = clean;
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                float& v = image[(size_t)y * n + x];
                if (what[0] == 'r')
                    v *= 1.0f + 0.3f * (2.0f * x / (n - 1) - 1.0f);
                else if (in_hole(x, y))
                    v = what[0] == 'v' ? shot(rng) : v * times;
            }
        Mended m(image, n, n);
        if (what[0] != 'v') {
            EXPECT_TRUE(m.plan.empty());
            continue;
        }
        EXPECT_GT(m.plan.filled_share(), 100.0 * M_PI * r * r / (n * n));
        double worst = 0.0;
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                if (in_hole(x, y)) worst = std::max(worst, (double)std::fabs(m.image[(size_t)y * n + x] - 100.0f));
        EXPECT_LT(worst, 5.0);
    }
}

// A disc of the specimen brighter than the level by a little less than the
// areas' bound, whose structure lifts some of its cells past it, in patches:
// it is one area, kept and brought to the level, with no fill scattered over
// it; without the specimen's structure (shot noise alone at its counts, a hole
// of vacuum), it is filled whole.
TEST(Mend, ABrightDiscThatPassesTheBoundInPatchesIsOneArea) {
    const int n = 512, cx = 280, cy = 250, r = 130;
    const float times = 1.39f;                        // 3.9 noise deviations above the level
    const std::vector<float> clean = specimen_image(n, 91);
    std::mt19937 rng(92);
    std::normal_distribution<float> shot(100.0f * times, 10.0f * std::sqrt(times));
    const auto in_disc = [&](int x, int y) { return std::hypot(x - cx, y - cy) <= r; };
    const double disc = 100.0 * M_PI * r * r / (n * n);
    for (const bool specimen : {true, false}) {
        SCOPED_TRACE(specimen ? "specimen" : "vacuum");
        std::vector<float> image = clean;
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                if (in_disc(x, y)) image[(size_t)y * n + x] = specimen ? times * image[(size_t)y * n + x] : shot(rng);
        Mended m(image, n, n);
        if (!specimen) {
            EXPECT_GT(m.plan.filled_share(), disc);
            continue;
        }
        EXPECT_GT(m.plan.kept_share(), 0.25 * disc);
        ASSERT_EQ(m.plan.fill_weight.size(), (size_t)m.plan.cx * m.plan.cy);
        // No fill within the disc, beyond its edge's reach.
        const double inner = r - (MEND_AREA_WIDEN + MEND_AREA_TAPER + 2) * MEND_CELL * M_SQRT2;
        for (int j = 0; j < m.plan.cy; ++j)
            for (int i = 0; i < m.plan.cx; ++i)
                if (std::hypot((i + 0.5) * MEND_CELL - cx, (j + 0.5) * MEND_CELL - cy) < inner) {
                    ASSERT_EQ(m.plan.fill_weight[(size_t)j * m.plan.cx + i], 0.0f) << i << "," << j;
                }
    }
}

// Holes of vacuum over 35 to 40% of the image, 1.2 to 1.6 times as bright as
// the specimen's ice (shot noise at their counts): neither taken for the level
// nor left, whatever their place; the ice beyond the fill's reach is as it was.
TEST(Mend, ALargeHoleOfVacuumIsFilledAndTheIceKept) {
    const int n = 512;
    struct Case {
        int cx, cy, r;
        float times;
    } cases[] = {{256, 256, 170, 1.2f}, {256, 256, 182, 1.6f}, {150, 330, 170, 1.4f}, {330, 180, 182, 3.0f}};
    const std::vector<float> clean = specimen_image(n, 71, 5.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "radius " << c.r << " at " << c.times << " times");
        std::mt19937 rng(72);
        std::normal_distribution<float> shot(100.0f * c.times, 10.0f * std::sqrt(c.times));
        std::vector<float> image = clean;
        const auto distance = [&](int x, int y) { return std::hypot(x - c.cx, y - c.cy); };
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                if (distance(x, y) <= c.r) image[(size_t)y * n + x] = shot(rng);
        Mended m(image, n, n);
        EXPECT_NEAR(m.plan.level, 100.0f, 2.0f);
        EXPECT_GT(m.plan.filled_share(), 100.0 * M_PI * c.r * c.r / (n * n));
        EXPECT_EQ(m.plan.kept, 0.0);
        const double reach = c.r + (MEND_AREA_WIDEN + MEND_AREA_TAPER + 2) * MEND_CELL * M_SQRT2;
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                if (distance(x, y) > reach) {
                    ASSERT_EQ(m.image[(size_t)y * n + x], image[(size_t)y * n + x]) << x << "," << y;
                }
    }
}

// Exact zeros hold no data: whatever share of the image they take, they are
// filled and counted, and the data's level and noise are their own.
TEST(Mend, CellsWithoutDataAreFilledAndCounted) {
    const int n = 320;
    for (const int keep : {96, 160, 224}) {  // the data's corner: 9%, 25%, 49% of the image
        SCOPED_TRACE(keep);
        std::vector<float> image = specimen_image(n, 41);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                if (x >= keep || y >= keep) image[(size_t)y * n + x] = 0.0f;
        Mended m(image, n, n);
        EXPECT_NEAR(m.plan.noise, 10.0f, 1.5f);
        const double zeros = 100.0 * (1.0 - (double)keep * keep / ((double)n * n));
        EXPECT_GT(m.plan.left_out_share(), zeros);
        EXPECT_LT(m.plan.left_out_share(),
                  zeros + 100.0 * 2 * (MEND_AREA_WIDEN + MEND_AREA_TAPER) * MEND_CELL * keep / (n * n));
        // The zeros beside the data take its level.
        EXPECT_NEAR(m.image[(size_t)(keep / 2) * n + keep + 40], 100.0f, 10.0f);
    }
}

// Exact zeros but for a few hot pixels: their cells' noise cannot be
// measured, yet the cells without data are still filled and counted, so that
// nearly all of the image is left out and the estimator gives no fit.
TEST(Mend, ZerosButAFewHotPixelsAreLeftOutWhole) {
    const int n = 1024;
    struct Case {
        const char* what;
        int count;
        float value;
    } cases[] = {{"one pixel at 1e4", 1, 1e4f}, {"ten pixels at 1000", 10, 1000.0f}};
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> image((size_t)n * n, 0.0f);
        for (int k = 0; k < c.count; ++k) image[(size_t)(61 * k + 300) * n + 67 * k + 200] = c.value;
        Mended m(image, n, n);
        EXPECT_GT(m.plan.left_out_share(), 99.0);
        write_mrc(dir.file("zeros.mrc"), image, n);
        CommandLine cmd({"--apix", "1.0", "--ctfstar", "none", dir.file("zeros.mrc")});
        VORN_A a;
        testing::internal::CaptureStdout();
        a.vorn_run_all(cmd.argc(), cmd.argv.data());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("Final Values"), std::string::npos) << out;
        EXPECT_NE(out.find("0 done, 0 skipped as already done, 1 failed"), std::string::npos) << out;
    }
}

TEST(Mend, FramesMendedAsTheirShareOfTheSumAddUpToTheMendedSum) {
    const int n = 256, frames = 4;
    std::vector<float> sum((size_t)n * n, 0.0f);
    std::vector<std::vector<float>> f;
    for (int k = 0; k < frames; ++k) {
        f.push_back(noisy_image(n, n, 20u + (unsigned)k));
        for (float& v : f.back()) v *= 0.25f;
        // A dark bar and a hot pixel in one frame only: both outliers of the sum.
        for (int y = 0; y < n; ++y)
            for (int x = 200; x < n; ++x) f.back()[(size_t)y * n + x] *= 0.1f;
        if (k == 2) f.back()[(size_t)30 * n + 40] = 4000.0f;
        for (size_t i = 0; i < sum.size(); ++i) sum[i] += f.back()[i];
    }
    Mended whole(sum, n, n);
    // The hot pixel, and the bar's edge where a cell holds both levels.
    ASSERT_GE(whole.plan.outliers, 1u);
    EXPECT_NEAR(whole.image[(size_t)30 * n + 40], 100.0f, 3.0f);
    ASSERT_FALSE(whole.plan.fill_cells.empty());
    std::vector<float> added((size_t)n * n, 0.0f);
    for (int k = 0; k < frames; ++k) {
        float* d = to_device(f[(size_t)k]);
        hcuda_2d_mend_apply(whole.plan, d, 1.0f / frames);
        const std::vector<float> frame = to_host(d, added.size());
        cudaFree(d);
        for (size_t i = 0; i < added.size(); ++i) added[i] += frame[i];
    }
    for (size_t i = 0; i < added.size(); ++i)
        ASSERT_NEAR(added[i], whole.image[i], 1e-3f * std::fabs(whole.image[i]) + 1e-3f) << i;
}

}  // namespace

namespace {

// Defects added to a crop of a simulated micrograph, sizes in pixels.
using Defect = std::function<void(std::vector<float>&, int)>;

Defect hot_pixels(int count, float times, int cluster) {
    return [=](std::vector<float>& v, int n) {
        double mean = 0;
        for (float x : v) mean += x;
        mean /= (double)v.size();
        std::mt19937 rng(77);
        std::uniform_int_distribution<int> at(1, n - 1 - cluster);
        for (int k = 0; k < count; ++k) {
            const int x = at(rng), y = at(rng);
            for (int dy = 0; dy < cluster; ++dy)
                for (int dx = 0; dx < cluster; ++dx) v[(size_t)(y + dy) * n + x + dx] = (float)(times * mean);
        }
    };
}

// The counts times level where inside(x, y) holds.
Defect dark(std::function<bool(int, int)> inside, float level) {
    return [=](std::vector<float>& v, int n) {
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                if (inside(x, y)) v[(size_t)y * n + x] *= level;
    };
}

struct Fit {
    double u = 0, v = 0;
    std::string out;
};

// The estimator's fit of one micrograph (nz frames of n x n) with a fixed seed.
Fit fit_file(const std::string& file, std::vector<std::string> options, long seed = 7);

Fit fit(const TempDir& dir, const std::string& name, const std::vector<float>& image, int n, int nz,
        std::vector<std::string> options, long seed = 7) {
    write_mrc(dir.file(name), image, n, nz);
    return fit_file(dir.file(name), std::move(options), seed);
}

// The estimator's fit of a micrograph file with a fixed seed.
Fit fit_file(const std::string& file, std::vector<std::string> options, long seed) {
    options.push_back(file);
    CommandLine cmd(std::move(options));
    VORN_A a;
    a.ref_seed = seed;
    testing::internal::CaptureStdout();
    a.vorn_run_all(cmd.argc(), cmd.argv.data());
    Fit f;
    f.out = testing::internal::GetCapturedStdout();
    const size_t at = f.out.rfind("  Final Values");
    if (at != std::string::npos) std::sscanf(f.out.c_str() + f.out.rfind('\n', at) + 1, "%lf %lf", &f.u, &f.v);
    if (f.u < f.v) std::swap(f.u, f.v);
    return f;
}

double worst(const Fit& f, double u, double v) { return std::max(std::fabs(f.u - u), std::fabs(f.v - v)); }

constexpr int kCrop = 1024;
const std::vector<std::string> kOptions = {"--apix", "1.0",    "--kV",  "300",       "--cs", "2.7",       "--ac",
                                           "0.1",    "--defH", "60000", "--boxsize", "512",  "--ctfstar", "none"};

}  // namespace

// Hot pixels alone and in clusters, dark discs, a dark band and a shape that is
// not round: each fit stays with the truth and with the clean micrograph's.
TEST(MendedFit, DefectsCostTheFitNothing) {
    SKIP_WITHOUT_SIM_DATA();
    TempDir dir;
    // The astigmatic micrograph takes the shapes alone, to keep the test short.
    struct Case {
        const char* what;
        Defect add;
        bool astigmatic_too;
    } cases[] = {
        {"500 hot pixels at 50 times the mean", hot_pixels(500, 50, 1), false},
        {"80 clusters of 3 x 3 at 30 times", hot_pixels(80, 30, 3), true},
        {"a disc of radius 125 at 10%", dark([](int x, int y) { return std::hypot(x - 300, y - 400) < 125; }, 0.1f),
         true},
        {"a band of 100 rows at 20%", dark([](int, int y) { return std::abs(y - 512) < 50; }, 0.2f), false},
        {"a five-armed star at 15%",
         dark(
             [](int x, int y) {
                 const double t = std::atan2(y - 520.0, x - 560.0);
                 return std::hypot(x - 560, y - 520) < 150 * (1 + 0.35 * std::sin(5 * t));
             },
             0.15f),
         true},
    };
    for (const char* sim : {"sim01_df8000.mrc", "sim06_astig.mrc"}) {
        SCOPED_TRACE(sim);
        const SimTruth& t = *std::find_if(sim_micrographs().begin(), sim_micrographs().end(),
                                          [&](const SimTruth& s) { return std::string(s.file) == sim; });
        const std::vector<float> clean = sim_crop(sim, kCrop);
        const Fit base = fit(dir, "clean.mrc", clean, kCrop, 1, kOptions);
        ASSERT_LT(worst(base, t.def_u, t.def_v), 100.0) << base.out;
        EXPECT_EQ(base.out.find("leaves out"), std::string::npos);  // nothing to mend, nothing said
        for (const Case& c : cases) {
            if (std::string(sim) == "sim06_astig.mrc" && !c.astigmatic_too) continue;
            SCOPED_TRACE(c.what);
            std::vector<float> image = clean;
            c.add(image, kCrop);
            const Fit f = fit(dir, "defect.mrc", image, kCrop, 1, kOptions);
            EXPECT_LT(worst(f, t.def_u, t.def_v), 150.0);
            EXPECT_LT(worst(f, base.u, base.v), 100.0);
            EXPECT_NE(f.out.find("The spectrum of " + dir.file("defect.mrc") + " leaves out "), std::string::npos);
        }
    }
}

// Most of the micrograph at a tenth of the counts, the specimen still in it
// (a bar or thick ice across the columns, or across the rows): its rings are
// kept, brought to the level of the rest, and the fit holds.
TEST(MendedFit, ADarkAreaThatCarriesTheSpecimenKeepsItsRings) {
    SKIP_WITHOUT_SIM_DATA();
    TempDir dir;
    const SimTruth& t = sim_micrographs()[6];
    ASSERT_EQ(std::string(t.file), "sim07_200kV.mrc");
    std::vector<std::string> options = kOptions;
    options[1] = t.apix, options[3] = t.kv, options[5] = t.cs, options[7] = t.ac;
    const std::vector<float> clean = sim_crop(t.file, kCrop);
    const std::pair<const char*, Defect> areas[] = {
        {"the right 70% of the columns", dark([](int x, int) { return x >= kCrop - 717; }, 0.1f)},
        {"the top 75% of the rows", dark([](int, int y) { return y < 768; }, 0.1f)},
    };
    for (const auto& [what, add] : areas) {
        SCOPED_TRACE(what);
        std::vector<float> image = clean;
        add(image, kCrop);
        const Fit f = fit(dir, "thick.mrc", image, kCrop, 1, options);
        EXPECT_LT(worst(f, t.def_u, t.def_v), 100.0) << f.out;
        EXPECT_NE(f.out.find("with the specimen brought to its level"), std::string::npos);
        EXPECT_EQ(f.out.find("cannot be trusted"), std::string::npos);
    }
}

// The astigmatic micrograph with its top 75% thinned count by count to 30% of
// the dose (the specimen's rings there weaker against its shot noise than the
// rest's): kept and brought to the level it cost the fit up to 2,000 A with
// nothing said. It is filled, or kept but counted, so that the fit holds or
// the run says it cannot be trusted.
TEST(MendedFit, AThinnedAreaOverMostOfTheMicrographIsFilledOrWarned) {
    SKIP_WITHOUT_SIM_DATA();
    TempDir dir;
    const SimTruth& t = sim_micrographs()[5];
    ASSERT_EQ(std::string(t.file), "sim06_astig.mrc");
    std::vector<float> image = sim_crop(t.file, kCrop);
    std::mt19937 rng(17);
    for (int y = 0; y < kCrop * 3 / 4; ++y)
        for (int x = 0; x < kCrop; ++x) {
            float& v = image[(size_t)y * kCrop + x];
            v = (float)std::binomial_distribution<int>(std::max(0, (int)std::lround(v)), 0.3)(rng);
        }
    const Fit f = fit(dir, "thinned.mrc", image, kCrop, 1, kOptions);
    const bool warned = f.out.find("its fit cannot be trusted") != std::string::npos;
    EXPECT_TRUE(warned || worst(f, t.def_u, t.def_v) < 150.0) << f.out;
}

// The whole 200 kV micrograph with its right 80% at 30% of the counts, from a
// seed whose first refinement starts across the true astigmatism and runs out
// of cycles with 137 A of it left: the pass from 45 degrees on finds it.
TEST(MendedFit, AFirstPassThatLosesMostOfItsAstigmatismIsRunAgain) {
    SKIP_WITHOUT_SIM_DATA();
    TempDir dir;
    const SimTruth& t = sim_micrographs()[6];
    const int n = 2048;
    std::vector<std::string> options = kOptions;
    options[1] = t.apix, options[3] = t.kv, options[5] = t.cs, options[7] = t.ac;
    options.erase(options.begin() + 10, options.begin() + 12);  // the default box
    std::vector<float> image = sim_crop(t.file, n);
    for (int y = 0; y < n; ++y)
        for (int x = n - 1638; x < n; ++x) image[(size_t)y * n + x] = (float)(image[(size_t)y * n + x] * 0.3);
    const Fit f = fit(dir, "bar.mrc", image, n, 1, options, 56);
    EXPECT_LT(worst(f, t.def_u, t.def_v), 100.0) << f.out;
}

// A strip of the specimen beside a bar without it (shot noise at a tenth of the
// counts), too narrow to fit: the run says so and gives no fit, and fails.
TEST(MendedFit, TooLittleOfTheSpecimenLeftGivesNoFit) {
    SKIP_WITHOUT_SIM_DATA();
    TempDir dir;
    std::vector<float> image = sim_crop("sim01_df8000.mrc", kCrop);
    std::mt19937 rng(5);
    std::poisson_distribution<int> shot(4.0);
    for (int y = 0; y < kCrop; ++y)
        for (int x = kCrop / 10; x < kCrop; ++x) image[(size_t)y * kCrop + x] = (float)shot(rng);
    const Fit f = fit(dir, "bar.mrc", image, kCrop, 1, kOptions);
    EXPECT_EQ(f.u, 0.0) << f.out;
    EXPECT_NE(f.out.find("its fit cannot be trusted"), std::string::npos);
    EXPECT_NE(f.out.find("cannot give a fit: only"), std::string::npos);
    EXPECT_NE(f.out.find("0 done, 0 skipped as already done, 1 failed"), std::string::npos);
}

// A clean micrograph is fitted from its own pixels: its ".pow" is the log of its
// grid amplitude sum to the bit, and nothing is said of a mend.
TEST(MendedFit, ACleanMicrographsPowIsItsOwnGridSpectrum) {
    SKIP_WITHOUT_SIM_DATA();
    TempDir dir;
    const int n = 512, box = 256, nh = box / 2 + 1;
    const std::vector<float> clean = sim_crop("sim03_df25000.mrc", n);
    std::vector<std::string> options = kOptions;
    options[11] = std::to_string(box);  // --boxsize
    const Fit f = fit(dir, "clean.mrc", clean, n, 1, options);
    EXPECT_EQ(f.out.find("leaves out"), std::string::npos);
    float* d = to_device(clean);
    float *amp = device_array((size_t)nh * box), *log = device_array((size_t)nh * box),
          *sub = device_array((size_t)nh * box), *full = device_array((size_t)box * box);
    hcuda_2d_gridfft_r2c_amp_ave_log_subbg3(d, amp, log, sub, n, n, box, box, box / 2, box / 12);
    hcuda_2d_fftA_half2full(full, log, box, box);
    std::vector<float> expected = to_host(full, (size_t)box * box);
    for (float* p : {d, amp, log, sub, full}) cudaFree(p);
    float* pow = mrcf_get_data_all(dir.file("clean.pow").c_str());
    ASSERT_NE(pow, nullptr);
    const int c = (box / 2) * box + box / 2 - 1;  // zero frequency, replaced in the file
    expected[c] = pow[c];
    EXPECT_EQ(std::vector<float>(pow, pow + box * box), expected);
    std::free(pow);
}

// A movie's outliers and areas are found on the sum of its frames, whose few
// counts each could not tell them, and mended in every frame: both ways of
// averaging the frames fit as the single image does.
TEST(MendedFit, MovieFramesAreMendedFromTheirSum) {
    SKIP_WITHOUT_SIM_DATA();
    TempDir dir;
    const int frames = 4;
    std::vector<float> sum = sim_crop("sim01_df8000.mrc", kCrop);
    dark([](int x, int y) { return std::hypot(x - 300, y - 400) < 125; }, 0.1f)(sum, kCrop);
    std::vector<float> movie;
    for (int k = 0; k < frames; ++k) {
        std::vector<float> frame = sum;
        for (float& v : frame) v /= frames;
        if (k == 1) hot_pixels(500, 200, 1)(frame, kCrop);  // 50 times the sum's mean, in one frame
        movie.insert(movie.end(), frame.begin(), frame.end());
    }
    for (const char* type : {"0", "1"}) {
        SCOPED_TRACE(type);
        std::vector<std::string> options = kOptions;
        options.insert(options.end(), {"--mdef_ave_type", type});
        const Fit f = fit(dir, "movie.mrcs", movie, kCrop, frames, options);
        EXPECT_LT(worst(f, 8000, 7500), 150.0) << f.out;
        EXPECT_NE(f.out.find("leaves out"), std::string::npos);
    }
}

// The local spectra around particles are taken from the mended micrograph.
TEST(MendedFit, LocalRefinementSeesTheMendedMicrograph) {
    SKIP_WITHOUT_SIM_DATA();
    TempDir dir;
    std::vector<float> image = sim_crop("sim01_df8000.mrc", kCrop);
    hot_pixels(80, 30, 3)(image, kCrop);
    std::vector<std::string> options = kOptions;
    options.insert(options.end(), {"--do_local_refine", "--local_boxtype", "3", "--local_autogrid_X", "2",
                                   "--local_autogrid_Y", "2", "--local_boxsize", "256", "--local_radius", "256"});
    const Fit f = fit(dir, "local.mrc", image, kCrop, 1, options);
    int lines = 0;
    for (size_t at = f.out.find("Local Values"); at != std::string::npos; at = f.out.find("Local Values", at + 1)) {
        double x, y, u, v;
        ASSERT_EQ(std::sscanf(f.out.c_str() + f.out.rfind('\n', at) + 1, "%lf%lf%lf%lf", &x, &y, &u, &v), 4);
        EXPECT_NEAR((u + v) / 2, 7750, 150) << x << "," << y;
        ++lines;
    }
    EXPECT_GT(lines, 0);
}

// The real micrograph's dark contamination (rows 0-346, columns 517-958, about
// 13 noise deviations deep, its relief 50 times the specimen's) in crops where
// it covers a quarter of the area: the ice beside it is never filled to keep
// it, and the fit stays within 6% of the reference fits of those crops. Where
// it covers half of the crop, the fit is within 10% of the reference or the
// run says it cannot be trusted.
TEST(MendedFit, ARealContaminationIsFilledAndTheIceBesideItKept) {
    const char* file = "Ucsf_stack_1142_DW.mrc";
    SKIP_WITHOUT_REAL_MICROGRAPH(file);
    TempDir dir;
    const std::vector<std::string> options = {"--apix", "4.0",  "--kV",   "300",  "--cs",   "2.7",   "--ac",
                                              "0.1",    "--resL", "50",   "--resH", "9",    "--defL", "5000",
                                              "--defH", "50000",  "--ctfstar", "none"};
    struct Case {
        const char* what;
        int x0, y0, w, h;
        const char* box;
        double reference, tolerance, blob;  // mean defocus (A), its share, the blob's share of the crop (%)
        bool may_warn, transposed;
    } cases[] = {
        {"rows 0-511", 0, 0, 959, 512, "512", 7341, 0.06, 26, false, false},
        {"columns 447-958", 447, 0, 512, 927, "512", 6838, 0.06, 27, false, false},
        // Small tiles see the blob's own relief the most, if it is kept; the
        // mean defocus does not depend on the crop's turn.
        {"columns 447-958, box 256", 447, 0, 512, 927, "256", 6838, 0.06, 27, false, false},
        {"columns 447-958 transposed, box 256", 447, 0, 512, 927, "256", 6838, 0.06, 27, false, true},
        {"rows 0-511 and columns 447-958", 447, 0, 512, 512, "512", 7063, 0.10, 48, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = dir.file("crop.mrc");
        std::vector<float> crop = real_crop(file, c.x0, c.y0, c.w, c.h);
        int w = c.w, h = c.h;
        if (c.transposed) {
            std::vector<float> turned(crop.size());
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) turned[(size_t)x * h + y] = crop[(size_t)y * w + x];
            crop.swap(turned);
            std::swap(w, h);
        }
        mrcf_write_xyz_data(name.c_str(), crop.data(), w, h, 1);
        std::vector<std::string> with_box(options);
        with_box.insert(with_box.end(), {"--boxsize", c.box});
        const Fit f = fit_file(name, with_box);
        // The blob is filled, or kept where its rings show neither way; the ice
        // beside it is kept but for the edge.
        const std::string unsure_clause = "of them with no sign that they add to its rings, ";
        const size_t at = f.out.find(" leaves out "), unsure_at = f.out.find(unsure_clause);
        ASSERT_NE(at, std::string::npos) << f.out;
        const double left_out = std::atof(f.out.c_str() + at + 12),
                     unsure = unsure_at == std::string::npos
                                  ? 0.0
                                  : std::atof(f.out.c_str() + unsure_at + unsure_clause.size());
        EXPECT_GT(left_out + unsure, c.blob);
        EXPECT_LT(left_out, c.blob + 15.0);
        if (c.may_warn && f.out.find("its fit cannot be trusted") != std::string::npos) continue;
        EXPECT_NEAR((f.u + f.v) / 2, c.reference, c.tolerance * c.reference) << f.out;
    }
}
