// The automatic template's smaller sizes: a particle smaller than the given
// diameter reads as a particle, and noise reads no higher than at the full size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <tuple>
#include <utility>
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

// The set's one walk gives at every pixel the best of the sizes' own maps,
// and the size that gives it.
TEST(SizeDiscs, TheSetsWalkIsTheBestOfEachSizesMap) {
    const int n = 96;
    const Image mic = white_noise(n, 9);
    const std::vector<Image> sizes = smaller_sizes();
    ASSERT_GT(sizes.size(), 1u);
    Image best((size_t)n * n, -INFINITY), by((size_t)n * n, -1.0f), second((size_t)n * n, -INFINITY), set;
    for (size_t k = 0; k < sizes.size(); ++k) {
        const Image map = figure_map(mic, sizes[k], n);
        for (size_t i = 0; i < best.size(); ++i) {
            if (best[i] < map[i]) second[i] = best[i], best[i] = map[i], by[i] = (float)k;
            else second[i] = std::max(second[i], map[i]);
        }
        set.insert(set.end(), sizes[k].begin(), sizes[k].end());
    }
    float *mic_d = to_device(mic), *mask_d = to_device(Image(mic.size(), 1.0f)), *set_d = to_device(set);
    float *cc_d = device_array(mic.size()), *which_d = device_array(mic.size());
    TemplateSpectra spectra;
    ASSERT_TRUE(morvandel_prepare_template_spectra(spectra, set_d, kSide, kSide, (int)sizes.size(), n, n, 0.0f, 5.0f,
                                                   5.0f));
    for (int pass = 0; pass < 2; ++pass) {  // the spectra made, then kept
        SCOPED_TRACE(pass);
        EXPECT_EQ(morvandel_ccmax_over_prepared_set(mic_d, mask_d, cc_d, spectra, (float)(kSide * kSide),
                                                    pass == 0 ? nullptr : which_d),
                  0);
        const Image cc = to_host(cc_d, mic.size());
        for (size_t i = 0; i < cc.size(); ++i) ASSERT_NEAR(cc[i], best[i], 1e-5f) << i;
    }
    ASSERT_EQ(spectra.angles, 1);
    const Image which = to_host(which_d, mic.size());
    size_t told = 0;
    for (size_t i = 0; i < which.size(); ++i) {
        if (best[i] - second[i] < 1e-4f) continue;  // too close to tell apart at single precision
        ASSERT_EQ(which[i], by[i]) << i;
        ++told;
    }
    EXPECT_GT(told, which.size() / 2);
    for (float* d : {mic_d, mask_d, set_d, cc_d, which_d}) cudaFree(d);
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

// ---- where the smaller sizes raise the figures ----

// The full size's map rising toward its far corner (one peak there), the
// smaller sizes' reading below it everywhere but at the peaks set, one turn
// per size; the particle diameter of the full size, map pixels.
constexpr int kRaiseSide = 48;
constexpr float kRaiseDiameter = 20.0f;
struct RaiseScene {
    const size_t n = (size_t)kRaiseSide * kRaiseSide;
    Image best = Image(n), smaller = Image(n, -1.0f), which = Image(n, 0.0f);
    RaiseScene() {
        for (int y = 0; y < kRaiseSide; ++y)
            for (int x = 0; x < kRaiseSide; ++x) best[at(x, y)] = 1e-4f * (float)(x + y);
    }
    static size_t at(int x, int y) { return (size_t)y * kRaiseSide + x; }
    // A smaller size's (from 1) reading at (x, y).
    void small(int x, int y, float figure, int size) { smaller[at(x, y)] = figure, which[at(x, y)] = (float)(size - 1); }
    struct Raised {
        Image out, with_own, by_size;
    };
    Raised raise() const {
        float *best_d = to_device(best), *smaller_d = to_device(smaller), *which_d = to_device(which);
        float *out_d = device_array(n), *own_d = device_array(n), *by_d = device_array(n);
        hcuda_raise_peaks_by_sizes(out_d, own_d, by_d, best_d, smaller_d, which_d, 1.0f, kRaiseDiameter, kRaiseSide,
                                   kRaiseSide);
        Raised r{to_host(out_d, n), to_host(own_d, n), to_host(by_d, n)};
        for (float* d : {best_d, smaller_d, which_d, out_d, own_d, by_d}) cudaFree(d);
        return r;
    }
};

// The reach within which a smaller size's own peak must read best: the
// diameter of that size's particle.
float size_reach(int size) { return kRaiseDiameter * morvandel_size_fraction(size); }

// A smaller size's own peak, where the full size does not peak, takes that
// size's figure in the picked map alone (the grid's map keeps the full
// size's), unless within the diameter of its particle a smaller size reads
// higher (or as high, earlier) or the full size within the margin of it, it
// reads less than the margin over the full size, or a full-size peak beside
// it takes its reading. Two peaks of a size just beyond each other's reach
// both stand; just within, the better one.
TEST(RaiseBySizes, ASmallerSizesOwnPeakStandsWhereNoSizeReadsBetterWithinItsParticlesDiameter) {
    const struct {
        const char* what;
        std::vector<std::tuple<int, int, float, int>> peaks;  // x, y, figure, size
        std::vector<std::pair<int, int>> stand;               // the peaks that take their figure
        std::vector<std::tuple<int, int, float>> full = {};   // x, y, figure of the full size set too
    } cases[] = {
        {"alone", {{12, 12, 0.5f, 2}}, {{12, 12}}},
        {"two of size 2 beyond its reach", {{8, 12, 0.5f, 2}, {8 + (int)size_reach(2) + 1, 12, 0.4f, 2}},
         {{8, 12}, {8 + (int)size_reach(2) + 1, 12}}},
        {"two of size 2 within its reach", {{8, 12, 0.5f, 2}, {8 + (int)size_reach(2) - 1, 12, 0.4f, 2}}, {{8, 12}}},
        {"the weaker first", {{8, 12, 0.4f, 2}, {8, 12 + (int)size_reach(2) - 1, 0.5f, 2}},
         {{8, 12 + (int)size_reach(2) - 1}}},
        {"two of size 4 as far apart", {{8, 12, 0.5f, 4}, {8 + (int)size_reach(2) - 1, 12, 0.4f, 4}},
         {{8, 12}, {8 + (int)size_reach(2) - 1, 12}}},
        {"a larger size reads higher nearby", {{20, 20, 0.5f, 4}, {20, 20 + (int)size_reach(4) - 1, 0.6f, 1}},
         {{20, 20 + (int)size_reach(4) - 1}}},
        {"equal, side by side", {{12, 12, 0.5f, 2}, {13, 12, 0.5f, 2}}, {{12, 12}}},
        {"the full size within the margin nearby", {{20, 20, 0.5f, 2}}, {}, {{20, 30, 0.47f}}},
        {"the full size below the margin nearby", {{20, 20, 0.5f, 2}}, {{20, 20}}, {{20, 30, 0.44f}}},
        {"the full size within the margin beyond the reach", {{20, 20, 0.5f, 4}}, {{20, 20}}, {{20, 32, 0.47f}}},
        {"below the margin", {{12, 12, 1.05f * 24e-4f, 2}}, {}},
        {"beside the full size's peak", {{kRaiseSide - 2, kRaiseSide - 1, 0.5f, 2}}, {}},
        {"below the level a particle is read from", {{12, 12, 0.95f * MORVANDEL_SIZE_OWN_PEAK_LEVEL, 2}}, {}},
        {"at that level", {{12, 12, MORVANDEL_SIZE_OWN_PEAK_LEVEL, 2}}, {{12, 12}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        RaiseScene scene;
        for (const auto& [x, y, f, size] : k.peaks) scene.small(x, y, f, size);
        for (const auto& [x, y, f] : k.full) scene.best[RaiseScene::at(x, y)] = f;
        const RaiseScene::Raised r = scene.raise();
        const size_t corner = RaiseScene::at(kRaiseSide - 1, kRaiseSide - 1);
        size_t raised = 0;
        for (size_t i = 0; i < scene.n; ++i) {
            if (i == corner) continue;
            EXPECT_EQ(r.out[i], scene.best[i]) << i;
            if (r.with_own[i] != scene.best[i]) ++raised;
        }
        EXPECT_EQ(raised, k.stand.size());
        for (const auto& [x, y] : k.stand) {
            const size_t i = RaiseScene::at(x, y);
            EXPECT_EQ(r.with_own[i], scene.smaller[i]) << x << "," << y;
            EXPECT_EQ(r.by_size[i], scene.which[i] + 1.0f) << x << "," << y;
        }
    }
}

// Reading every size against a smaller box scales all figures alike: the maps
// raised once and rescaled are those raised from the scaled readings, so own
// peaks below the level a particle is read from that the scale lifts to it
// stand, and those it leaves below do not. Checked against the raise of the
// scaled readings, with a full-size peak, own peaks below, at and above the
// level, and one within another's reach.
TEST(RaiseBySizes, RescalingTheRaisedMapsEqualsRaisingTheScaledReadings) {
    const float level = MORVANDEL_SIZE_OWN_PEAK_LEVEL;
    for (const float factor : {1.0f, 1.25f, 1.8f}) {
        SCOPED_TRACE(factor);
        RaiseScene scene;
        scene.small(8, 8, 0.9f * level, 2);                                     // lifted from 1.11x on
        scene.small(30, 8, 0.5f * level, 4);                                    // below at every factor
        scene.small(8, 30, 1.2f * level, 3);                                    // stands at every factor
        scene.small(8, 30 + (int)size_reach(3) - 1, 0.95f * level, 3);         // within the reach of a better one
        scene.small(kRaiseSide - 2, kRaiseSide - 1, 0.9f * level, 1);          // beside the full size's peak
        RaiseScene scaled = scene;
        for (size_t i = 0; i < scene.n; ++i) scaled.best[i] *= factor, scaled.smaller[i] *= factor;
        const RaiseScene::Raised want = scaled.raise();

        float *best_d = to_device(scene.best), *smaller_d = to_device(scene.smaller), *which_d = to_device(scene.which);
        float *out_d = device_array(scene.n), *own_d = device_array(scene.n), *by_d = device_array(scene.n);
        hcuda_raise_peaks_by_sizes(out_d, own_d, by_d, best_d, smaller_d, which_d, 1.0f, kRaiseDiameter, kRaiseSide,
                                   kRaiseSide);
        hcuda_rescale_raised_by_sizes(out_d, own_d, by_d, best_d, smaller_d, which_d, 1.0f, kRaiseDiameter,
                                      kRaiseSide, kRaiseSide, factor);
        const Image out = to_host(out_d, scene.n), own = to_host(own_d, scene.n), by = to_host(by_d, scene.n);
        for (float* d : {best_d, smaller_d, which_d, out_d, own_d, by_d}) cudaFree(d);
        size_t stand = 0;
        for (size_t i = 0; i < scene.n; ++i) {
            EXPECT_NEAR(out[i], want.out[i], 1e-6f * factor) << i;
            EXPECT_NEAR(own[i], want.with_own[i], 1e-6f * factor) << i;
            EXPECT_EQ(by[i], want.by_size[i]) << i;
            stand += want.by_size[i] != 0.0f && want.with_own[i] != want.out[i];
        }
        EXPECT_EQ(stand, factor * 0.9f >= 1.0f ? 2u : 1u);
    }
}

// Where the full size peaks, the best smaller reading of its 3 x 3 raises it
// in both maps, its size told where it reads the margin over the full size;
// a smaller reading beside the peak does not stand on its own.
TEST(RaiseBySizes, AFullSizePeakTakesTheBestSmallerReadingBesideIt) {
    const size_t corner = RaiseScene::at(kRaiseSide - 1, kRaiseSide - 1);
    const struct {
        float figure;
        float by_size;
    } cases[] = {{0.5f, 3.0f}, {1.05f * 94e-4f, 0.0f}, {0.5f * 94e-4f, 0.0f}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.figure);
        RaiseScene scene;
        scene.small(kRaiseSide - 2, kRaiseSide - 2, k.figure, 3);
        const RaiseScene::Raised r = scene.raise();
        const float expected = std::max(k.figure, scene.best[corner]);
        EXPECT_FLOAT_EQ(r.out[corner], expected);
        EXPECT_FLOAT_EQ(r.with_own[corner], expected);
        EXPECT_EQ(r.by_size[corner], k.by_size);
        const size_t beside = RaiseScene::at(kRaiseSide - 2, kRaiseSide - 2);
        EXPECT_EQ(r.with_own[beside], scene.best[beside]);
        EXPECT_EQ(r.by_size[beside], 0.0f);
    }
}

// ---- the picks a smaller size reads best ----

// A map of nx x ny of figure 0 and reach 1 (the full size), all kept; peaks
// set in it by (x, y, figure, reach).
constexpr int kSceneSide = 64;
struct ReachScene {
    const size_t n = (size_t)kSceneSide * kSceneSide;
    Image fom = Image(n, 0.0f), reach = Image(n, 1.0f), kept, psi = Image(n, 7.0f);
    unsigned at(int x, int y) const { return (unsigned)(y * kSceneSide + x); }
    void peak(int x, int y, float f, float r) { fom[at(x, y)] = f, reach[at(x, y)] = r; }
    MorvandelReachMap map() const {
        return {fom.data(), reach.data(), kept.empty() ? nullptr : kept.data(), psi.data(), kSceneSide, kSceneSide};
    }
};

constexpr float kMinDist = 20.0f, kLeastReach = 0.5f, kCutoff = 0.15f;
constexpr int kGridSide = 14;  // the grid's cells at kMinDist

// The picks added to those given (map pixels), as (x, y) in the order added.
std::vector<std::pair<int, int>> added(const ReachScene& s, std::vector<unsigned> given,
                                      const std::vector<unsigned>& excluded = {}) {
    MorvandelPickList picks{given, Image(given.size(), 1.0f), Image(given.size(), 0.0f)};
    morvandel_add_smaller_picks(picks, s.map(), kMinDist, kLeastReach, kCutoff, kGridSide, excluded);
    EXPECT_EQ(picks.fom.size(), picks.idx.size());
    EXPECT_EQ(picks.psi.size(), picks.idx.size());
    std::vector<std::pair<int, int>> out;
    for (size_t k = given.size(); k < picks.idx.size(); ++k) {
        EXPECT_EQ(picks.fom[k], s.fom[picks.idx[k]]);
        EXPECT_EQ(picks.psi[k], 7.0f);
        out.push_back({(int)(picks.idx[k] % kSceneSide), (int)(picks.idx[k] / kSceneSide)});
    }
    return out;
}

using Added = std::vector<std::pair<int, int>>;

// Peaks a smaller size reads best are kept apart by the minimum distance
// scaled as their size, the larger reach of two deciding; the grid's picks
// stay and keep others at their own reach; only peaks of a smaller size, at
// least the cutoff, on kept pixels and away from excluded positions join.
TEST(SmallerPicks, APeakASmallerSizeReadsBestIsKeptApartByItsOwnDistance) {
    const struct {
        const char* name;
        std::vector<std::tuple<int, int, float, float>> peaks;  // x, y, figure, reach
        std::vector<std::pair<int, int>> given, excluded, left_out;
        Added expected;
    } cases[] = {
        // 12 apart: within the full distance (20), beyond 0.5 x 20.
        {"two packed small particles", {{20, 30, 0.3f, 0.5f}, {32, 30, 0.25f, 0.5f}}, {}, {}, {}, {{20, 30}, {32, 30}}},
        {"closer than their distance", {{20, 30, 0.3f, 0.5f}, {29, 30, 0.25f, 0.5f}}, {}, {}, {}, {{20, 30}}},
        {"the larger reach decides", {{20, 30, 0.3f, 0.7f}, {32, 30, 0.25f, 0.5f}}, {}, {}, {}, {{20, 30}}},
        {"the better one first", {{20, 30, 0.2f, 0.5f}, {29, 30, 0.25f, 0.5f}}, {}, {}, {}, {{29, 30}}},
        {"a full size peak is the grid's", {{20, 30, 0.3f, 1.0f}}, {}, {}, {}, {}},
        {"below the cutoff", {{20, 30, 0.149f, 0.5f}, {40, 30, 0.15f, 0.5f}}, {}, {}, {}, {{40, 30}}},
        {"a grid pick of the full size keeps its distance",
         {{20, 30, 0.3f, 1.0f}, {36, 30, 0.5f, 0.5f}}, {{20, 30}}, {}, {}, {}},
        {"a grid pick of a smaller size keeps its own",
         {{20, 30, 0.3f, 0.5f}, {32, 30, 0.5f, 0.5f}}, {{20, 30}}, {}, {}, {{32, 30}}},
        {"a grid pick is not added twice", {{20, 30, 0.3f, 0.5f}}, {{20, 30}}, {}, {}, {}},
        {"near an excluded position", {{20, 30, 0.3f, 0.5f}, {50, 30, 0.3f, 0.5f}}, {}, {{30, 30}}, {}, {{50, 30}}},
        {"on a pixel left out", {{20, 30, 0.3f, 0.5f}, {50, 30, 0.3f, 0.5f}}, {}, {}, {{20, 30}}, {{50, 30}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReachScene s;
        for (const auto& [x, y, f, r] : c.peaks) s.peak(x, y, f, r);
        if (!c.left_out.empty()) s.kept.assign(s.fom.size(), 1.0f);
        for (const auto& [x, y] : c.left_out) s.kept[s.at(x, y)] = 0.0f;
        std::vector<unsigned> given, excluded;
        for (const auto& [x, y] : c.given) given.push_back(s.at(x, y));
        given.push_back(0u);  // a cell without a pick
        for (const auto& [x, y] : c.excluded) excluded.push_back(s.at(x, y));
        EXPECT_EQ(added(s, given, excluded), c.expected);
    }
}

// The grid's picks that reach the level a particle is taken to have stay and
// keep out every smaller size's peak within the larger of their reaches;
// those below it (a low cutoff lets them in) are taken with the peaks from
// the best down, giving way to a better one. So a pick whose figure reaches
// a cutoff is the same whatever lower picks a lower cutoff lets in.
TEST(SmallerPicks, GridPicksBelowTheLevelGiveWayToBetterPeaksAndThoseAboveItStay) {
    const struct {
        const char* name;
        std::vector<std::tuple<int, int, float>> grid;  // x, y, figure (of the full size's reach)
        float peak, cutoff;                             // the smaller size's peak at (36, 30)
        std::vector<std::pair<int, int>> kept;          // the grid's picks left
        Added expected;
    } cases[] = {
        {"a grid pick at the level within reach", {{20, 30, MORVANDEL_SIZE_GRID_LEVEL}}, 0.5f, kCutoff, {{20, 30}}, {}},
        {"a grid pick below the level, a better peak", {{20, 30, 0.1f}}, 0.5f, 0.05f, {}, {{36, 30}}},
        {"a grid pick below the level, a weaker peak", {{20, 30, 0.1f}}, 0.08f, 0.05f, {{20, 30}}, {}},
        {"a grid pick below the level beyond reach", {{14, 30, 0.1f}}, 0.5f, 0.05f, {{14, 30}}, {{36, 30}}},
        {"grid picks below the level beside each other", {{10, 50, 0.1f}, {18, 50, 0.12f}}, 0.5f, 0.05f,
         {{10, 50}, {18, 50}}, {{36, 30}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReachScene s;
        s.peak(36, 30, c.peak, 0.5f);
        MorvandelPickList picks;
        for (const auto& [x, y, f] : c.grid) {
            s.fom[s.at(x, y)] = f;
            picks.idx.push_back(s.at(x, y)), picks.fom.push_back(f), picks.psi.push_back(7.0f);
        }
        morvandel_add_smaller_picks(picks, s.map(), kMinDist, kLeastReach, c.cutoff, kGridSide, {});
        std::vector<std::pair<int, int>> kept;
        for (size_t k = 0; k < c.grid.size(); ++k)
            if (picks.idx[k] != 0) kept.push_back({(int)(picks.idx[k] % kSceneSide), (int)(picks.idx[k] / kSceneSide)});
        EXPECT_EQ(kept, c.kept);
        Added added;
        for (size_t k = c.grid.size(); k < picks.idx.size(); ++k)
            added.push_back({(int)(picks.idx[k] % kSceneSide), (int)(picks.idx[k] / kSceneSide)});
        EXPECT_EQ(added, c.expected);
    }
}

// A row of small particles 0.4 minimum distances apart (closer than their
// own 0.5), of figures falling from either end: from the best down every
// other one is kept. Equal figures go by pixel index.
TEST(SmallerPicks, FromTheBestDownEveryOtherOfARowIsKept) {
    for (const bool from_left : {true, false}) {
        SCOPED_TRACE(from_left ? "best at the left" : "best at the right");
        ReachScene s;
        Added expected;
        for (int k = 0; k < 5; ++k) {
            const int x = 6 + 8 * k;
            s.peak(x, 30, 0.3f - 0.01f * (from_left ? k : 4 - k), 0.5f);
            if (k % 2 == 0) expected.push_back({x, 30});
        }
        if (!from_left) std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(added(s, {}), expected);
    }
    ReachScene s;  // equal figures: the first in row order wins
    s.peak(20, 30, 0.3f, 0.5f), s.peak(28, 30, 0.3f, 0.5f), s.peak(24, 40, 0.3f, 0.5f);
    EXPECT_EQ(added(s, {}), (Added{{20, 30}, {24, 40}}));
}

// ---- the program on packed particles smaller than the diameter ----

constexpr int kPackedSide = 512;
constexpr double kPackedRadius = 15.0;  // pixels of 2 A: particles of 60 A

// Dark discs of kPackedRadius (depth 1) packed hexagonally 1.1 diameters apart,
// rows along x, in white noise of deviation 1; their centres.
std::vector<std::pair<double, double>> write_packed_small(const std::string& name) {
    const double step = 1.1 * 2.0 * kPackedRadius, margin = 40.0;
    std::vector<std::pair<double, double>> centres;
    for (int row = 0; margin + row * step * 0.866 < kPackedSide - margin; ++row)
        for (double x = margin + (row % 2 ? step / 2 : 0.0); x < kPackedSide - margin; x += step)
            centres.push_back({x, margin + row * step * 0.866});
    Image mic = white_noise(kPackedSide, 3);
    for (int y = 0; y < kPackedSide; ++y)
        for (int x = 0; x < kPackedSide; ++x)
            for (const auto& [cx, cy] : centres)
                if (std::hypot(x - cx, y - cy) <= kPackedRadius) mic[(size_t)y * kPackedSide + x] -= 1.0f;
    EXPECT_EQ(mrcf_write_xyz_data(name.c_str(), mic.data(), kPackedSide, kPackedSide, 1), 0);
    return centres;
}

std::vector<ScoredPick> packed_picks(const TempDir& dir, std::vector<std::string> options) {
    for (const char* o : {"--apixM", "2", "--diameter", "90", "packed.mrc"}) options.push_back(o);
    const RunResult r = run_program("morvandel", options, dir.path);
    EXPECT_EQ(r.status, 0) << r.out;
    return star_scored_picks(dir.file("packed_morvandel.star"));
}

// Particles packed 1.1 of their diameters apart, picked with a diameter 1.5
// times theirs: most are found where the minimum distance follows from the
// diameter, at every speed, each pick on a particle. A minimum distance given
// holds for every pick: those picks are the grid's alone, all among the others.
TEST(SizesProgram, PackedParticlesSmallerThanTheDiameterAreKeptApartByTheirOwnDistance) {
    TempDir dir;
    const std::vector<std::pair<double, double>> centres = write_packed_small(dir.file("packed.mrc"));
    const auto on_particle = [&](const ScoredPick& p, double within) {
        for (const auto& [cx, cy] : centres)
            if (std::hypot(p.x - cx, p.y - cy) <= within) return true;
        return false;
    };
    const auto found = [&](const std::vector<ScoredPick>& picks) {
        size_t n = 0;
        for (const auto& [cx, cy] : centres)
            for (const ScoredPick& p : picks)
                if (std::hypot(p.x - cx, p.y - cy) <= 0.4 * kPackedRadius) {
                    ++n;
                    break;
                }
        return n;
    };
    for (const char* speed : {"0", "2", "4"}) {
        SCOPED_TRACE(std::string("--speed ") + speed);
        const std::vector<ScoredPick> picks = packed_picks(dir, {"--speed", speed});
        EXPECT_GE(found(picks), 0.55 * centres.size());
        for (const ScoredPick& p : picks) EXPECT_TRUE(on_particle(p, kPackedRadius)) << p.x << "," << p.y;
        const std::vector<ScoredPick> given = packed_picks(dir, {"--speed", speed, "--min_dist", "72"});
        EXPECT_LT(found(given), 0.4 * centres.size());
        for (const ScoredPick& g : given) {
            bool among = false;
            for (const ScoredPick& p : picks) among = among || (p.x == g.x && p.y == g.y && p.fom == g.fom);
            EXPECT_TRUE(among) << g.x << "," << g.y;
        }
    }
}

// ---- the particles' size, read from the clear peaks ----

// Peaks of a known figure and size on a flat map: the median size ratio of
// those that reach the clear level, are peaks, lie inside the border and are
// kept; 1 where too few do.
TEST(ParticleSize, TheMedianSizeOfTheClearPeaksOrTheFullSizeWhereTooFew) {
    constexpr int kSizeSide = 64, kStep = 6;
    const float clear = MORVANDEL_SIZE_CLEAR_LEVEL, f3 = morvandel_size_fraction(3);
    const struct {
        const char* what;
        int by3, by0;        // peaks read best at size 3 and at the full size
        float figure;        // each peak's figure
        bool plateau_pair;   // each size-3 peak has an equal neighbour (still a peak: none higher)
        bool left_out;       // the size-3 peaks lie where nothing is kept
        bool on_border;      // the size-3 peaks lie on the map's border row
        float ratio;
    } cases[] = {
        {"most at size 3", 7, 4, clear, false, false, false, f3},
        {"most at the full size", 4, 7, clear, false, false, false, 1.0f},
        {"too few clear", 6, 3, clear, false, false, false, 1.0f},
        {"below the clear level", 12, 0, 0.99f * clear, false, false, false, 1.0f},
        {"equal neighbours are peaks", 7, 4, clear, true, false, false, f3},
        {"left out", 7, 4, clear, false, true, false, 1.0f},
        {"on the border", 7, 4, clear, false, false, true, 1.0f},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const size_t n = (size_t)kSizeSide * kSizeSide;
        std::vector<float> fom(n, 0.01f), by_size(n, 0.0f), kept(n, 1.0f);
        int placed = 0;
        for (int j = 0; j < k.by3 + k.by0; ++j, ++placed) {
            const bool small = j < k.by3;
            const int x = 3 + (placed % 10) * kStep, y = small && k.on_border ? 0 : 3 + (placed / 10) * kStep;
            const size_t i = (size_t)y * kSizeSide + x;
            fom[i] = k.figure, by_size[i] = small ? 3.0f : 0.0f;
            if (small && k.plateau_pair) fom[i + 1] = k.figure, by_size[i + 1] = 3.0f;
            if (small && k.left_out) kept[i] = 0.0f;
        }
        EXPECT_FLOAT_EQ(morvandel_particle_size_ratio(fom.data(), by_size.data(), kept.data(), kSizeSide, kSizeSide),
                        k.ratio);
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
// (figure 0.25 or more there, a box from the borders) are found: packed
// closer than the minimum distance of the diameter given, those a smaller
// disc reads best are kept apart by the distance of that disc, those on
// which the larger disc does not peak are read where the smaller one does,
// and all are read against the box of the particles' size the clear ones
// show, not that of the diameter given.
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
    } cases[] = {{"120", 0.75, 0.925}, {"140", 0.7, 0.88}, {"150", 0.65, 0.9}};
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
