// The automatic template's smaller sizes: a particle smaller than the given
// diameter reads as a particle, and noise reads no higher than at the full size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#define VORN_UNIT "tests/morvandel56_sizes"
#include "cuda_general.h"
#include "device_arrays_fixture.h"
#include "estimator_fixture.h"
#include "morvandel56.h"
#include "process2d_core.h"
#include "program_fixture.h"
#include "real_micrograph_fixture.h"

using namespace vorn_test;

namespace {

using Image = std::vector<float>;

constexpr float kRadius = 10.0f, kEdge = 0.05f;
constexpr int kSide = 4 * (int)kRadius + 1;

// The full size as the picker makes it: the soft disc inverted, less its mean.
Image full_template() {
    int nx = 0, ny = 0, nz = 0;
    float* t = create_template_data(nx, ny, nz, kRadius, kEdge);
    Image v(t, t + (size_t)nx * ny);
    free(t);
    cpu_2d_invert_inplace(v.data(), (unsigned)nx, (unsigned)ny);
    normalize_one_template(v.data(), nx, ny, 1, kRadius, kEdge);
    return v;
}

// Every smaller size, each kSide x kSide.
std::vector<Image> smaller_sizes() {
    std::vector<Image> sizes;
    int count = 0;
    float* s = morvandel_size_discs(kSide, kRadius, kEdge, 1, true, count);
    for (int k = 0; k < count; ++k) sizes.emplace_back(s + (size_t)kSide * kSide * k, s + (size_t)kSide * kSide * (k + 1));
    free(s);
    return sizes;
}

// The full size followed by every smaller size.
std::vector<Image> all_sizes() {
    std::vector<Image> sizes = smaller_sizes();
    sizes.insert(sizes.begin(), full_template());
    return sizes;
}

// White noise of deviation 1 over n x n pixels.
Image white_noise(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    Image mic((size_t)n * n);
    for (float& v : mic) v = noise(rng);
    return mic;
}

TEST(SizeDiscs, SmallerDarkDiscsCentredOnTheFullSizeEachOfMeanZeroWithinItsOwnSurround) {
    int count = 0;
    float* s = morvandel_size_discs(kSide, kRadius, kEdge, 1, true, count);
    ASSERT_EQ(count, MORVANDEL_SIZE_STEPS);
    EXPECT_NEAR(morvandel_size_fraction(MORVANDEL_SIZE_STEPS), MORVANDEL_SIZE_SMALLEST, 1e-6);
    const int c = kSide / 2;
    for (int k = 0; k < count; ++k) {
        SCOPED_TRACE(k);
        const float r = morvandel_size_fraction(k + 1) * kRadius;
        EXPECT_LT(r, k == 0 ? kRadius : morvandel_size_fraction(k) * kRadius);
        const int reach = (int)(MORVANDEL_SIZE_SURROUND * r);
        const float* t = s + (size_t)kSide * kSide * k;
        double sum = 0.0, energy = 0.0;
        float darkest = 0.0f;
        int dx = -1, dy = -1;
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x) {
                const float v = t[(size_t)y * kSide + x];
                sum += v;
                energy += (double)v * v;
                if (v < darkest) darkest = v, dx = x, dy = y;
                const bool in_box = std::abs(x - c) <= reach && std::abs(y - c) <= reach;
                if (!in_box) {
                    EXPECT_EQ(v, 0.0f) << x << "," << y;
                } else if (std::hypot(x - c, y - c) > r) {
                    EXPECT_GT(v, 0.0f) << x << "," << y;  // the background's level, beyond the disc
                }
            }
        EXPECT_NEAR(sum, 0.0, 1e-4);
        EXPECT_NEAR(energy, 1.0, 1e-5);
        EXPECT_EQ(dx, c);
        EXPECT_EQ(dy, c);
    }
    free(s);
}

TEST(SizeDiscs, SizesBelowTheLeastRadiusAreLeftOut) {
    const struct {
        float radius;
        int count;
    } cases[] = {{10.0f, 4}, {3.0f, 2}, {2.05f / MORVANDEL_SIZE_SMALLEST, 4}, {2.5f, 1}, {2.0f, 0}, {1.0f, 0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.radius);
        EXPECT_EQ(morvandel_size_count(k.radius), k.count);
        int count = -1;
        float* s = morvandel_size_discs(4 * (int)k.radius + 1, k.radius, kEdge, 1, true, count);
        EXPECT_EQ(count, k.count);
        free(s);
    }
}

// The figure of template t at every pixel of the micrograph (n x n), at one
// angle, read against the full size's box.
Image figure_map(const Image& mic, const Image& t, int n) {
    float *mic_d = to_device(mic), *mask_d = to_device(Image(mic.size(), 1.0f)), *t_d = to_device(t);
    float* cc_d = device_array(mic.size());
    EXPECT_EQ(morvandel_ccmax_by_one_template(mic_d, mask_d, cc_d, n, n, t_d, kSide, kSide,
                                              (float)(kSide * kSide), 0.0f, 5.0f, 5.0f),
              0);
    const Image cc = to_host(cc_d, mic.size());
    for (float* d : {mic_d, mask_d, t_d, cc_d}) cudaFree(d);
    return cc;
}

// The set's one walk gives at every pixel the best of the sizes' own maps.
TEST(SizeDiscs, TheSetsWalkIsTheBestOfEachSizesMap) {
    const int n = 96;
    const Image mic = white_noise(n, 9);
    const std::vector<Image> sizes = smaller_sizes();
    ASSERT_GT(sizes.size(), 1u);
    Image best((size_t)n * n, -INFINITY), set;
    for (const Image& t : sizes) {
        const Image map = figure_map(mic, t, n);
        for (size_t i = 0; i < best.size(); ++i) best[i] = std::max(best[i], map[i]);
        set.insert(set.end(), t.begin(), t.end());
    }
    float *mic_d = to_device(mic), *mask_d = to_device(Image(mic.size(), 1.0f)), *set_d = to_device(set);
    float* cc_d = device_array(mic.size());
    TemplateSpectra spectra;
    ASSERT_TRUE(morvandel_prepare_template_spectra(spectra, set_d, kSide, kSide, (int)sizes.size(), n, n, 0.0f, 5.0f,
                                                   5.0f));
    for (int pass = 0; pass < 2; ++pass) {  // the spectra made, then kept
        SCOPED_TRACE(pass);
        EXPECT_EQ(morvandel_ccmax_over_prepared_set(mic_d, mask_d, cc_d, spectra, (float)(kSide * kSide)), 0);
        const Image cc = to_host(cc_d, mic.size());
        for (size_t i = 0; i < cc.size(); ++i) ASSERT_NEAR(cc[i], best[i], 1e-5f) << i;
    }
    for (float* d : {mic_d, mask_d, set_d, cc_d}) cudaFree(d);
}

// White noise correlated with any template and read against a box of tn
// pixels spreads by 1/sqrt(tn) of the noise: the same at every size.
TEST(SizeDiscs, NoiseSpreadsAlikeAtEverySize) {
    const int n = 256;
    const Image mic = white_noise(n, 5);
    const double expected = 1.0 / kSide;
    for (const Image& t : all_sizes()) {
        const Image cc = figure_map(mic, t, n);
        double s2 = 0.0;
        for (float v : cc) s2 += (double)v * v;
        EXPECT_NEAR(std::sqrt(s2 / cc.size()), expected, 0.1 * expected);
    }
}

// Dark discs of the radius at the middle of an n x n map and, when packed,
// six more about it, 2.1 radii apart; background 0.
Image particles(int n, float radius, bool packed) {
    Image m((size_t)n * n, 0.0f);
    const float c = (float)(n / 2);
    std::vector<std::pair<float, float>> centres = {{c, c}};
    for (int k = 0; packed && k < 6; ++k)
        centres.push_back({c + 2.1f * radius * std::cos(k * 1.0471976f), c + 2.1f * radius * std::sin(k * 1.0471976f)});
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            for (const auto& p : centres)
                if (std::hypot(x - p.first, y - p.second) <= radius) m[(size_t)y * n + x] = -1.0f;
    return m;
}

// A particle of the diameter (the template reaches 1.3 times its radius), alone
// or packed, reads best at the full size: the smaller sizes leave its figure as
// it was.
TEST(SizeDiscs, AParticleOfTheDiameterReadsBestAtTheFullSize) {
    const int n = 128;
    const std::vector<Image> sizes = all_sizes();
    for (const bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "packed" : "alone");
        const Image mic = particles(n, kRadius / 1.3f, packed);
        std::vector<float> at_centre;
        for (const Image& t : sizes) at_centre.push_back(figure_map(mic, t, n)[(size_t)(n / 2) * n + n / 2]);
        ASSERT_GT(at_centre[0], 0.0f);
        for (size_t k = 1; k < at_centre.size(); ++k) EXPECT_LT(at_centre[k], at_centre[0]) << k;
    }
}

// ---- the program on the real micrograph ----

// Picks of the binned real micrograph at the diameter (A), at speed 2.
std::vector<ScoredPick> real_picks(const TempDir& dir, const char* diameter) {
    const RunResult r = run_program(
        "morvandel", {"--apixM", "2.6662", "--diameter", diameter, "--speed", "2", "real.mrc"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.out;
    return star_scored_picks(dir.file("real_morvandel.star"));
}

double nearest(const ScoredPick& p, const std::vector<ScoredPick>& others) {
    double d = 1e30;
    for (const ScoredPick& o : others) d = std::min(d, std::hypot(o.x - p.x, o.y - p.y));
    return d;
}

// The particles are about 100 A across. Picked with a diameter 20 % and 50 %
// larger, as a user's guess often is, the count stays within a band of that
// at their own diameter, the picks land on its picks, and the clear particles
// (figure 0.25 or more there, a box from the borders) are found.
TEST(SizesProgram, TheRealMicrographsCountHoldsAsTheDiameterGrows) {
    TempDir dir;
    if (!write_binned_real(dir.file("real.mrc"))) GTEST_SKIP() << "the real micrograph is not at hand";
    const std::vector<ScoredPick> own = real_picks(dir, "100");
    ASSERT_GT(own.size(), 200u);
    const double border = 0.5 * 150.0 * 1.33 / 2.6662, side = 1024.0, on = 0.4 * 100.0 / 2.6662;
    std::vector<ScoredPick> clear;
    for (const ScoredPick& p : own)
        if (p.fom >= 0.25 && p.x > border && p.y > border && p.x < side - border && p.y < side - border)
            clear.push_back(p);
    const struct {
        const char* diameter;
        double least_share, clear_found;
    } cases[] = {{"120", 0.6, 0.85}, {"150", 0.3, 0.6}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string("--diameter ") + k.diameter);
        const std::vector<ScoredPick> picks = real_picks(dir, k.diameter);
        EXPECT_GE(picks.size(), k.least_share * own.size());
        EXPECT_LE(picks.size(), own.size());
        size_t landed = 0, found = 0;
        for (const ScoredPick& p : picks) landed += nearest(p, own) <= on;
        for (const ScoredPick& c : clear) found += nearest(c, picks) <= on;
        EXPECT_GE(landed, 0.9 * picks.size()) << landed << " of " << picks.size();
        EXPECT_GE(found, k.clear_found * clear.size()) << found << " of " << clear.size();
    }
}

}  // namespace
