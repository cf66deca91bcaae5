// Carbon or a saturated area over much of a micrograph: the ice's level is
// judged by what tells the ice from them, not by which covers more, and the
// picker finds the particles on the ice and none beyond it.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#define VORN_UNIT "tests/morvandel56_carbon"
#include "device_arrays_fixture.h"
#include "estimator_fixture.h"
#include "morvandel56.h"
#include "program_fixture.h"

using namespace vorn_test;

namespace {

using Image = std::vector<float>;

// Signed distance from (x, y) to the area beyond the ice, negative inside it.
using Beyond = std::function<double(double, double)>;

// Ice at 40 counts with noise deviation 2 on a ramp from -ramp to +ramp noise
// deviations along x, and the area beyond at level (in the ice's noise
// deviations) with noise times noise_share.
Image ice_and_beyond(int nx, int ny, const Beyond& beyond, double level, double noise_share, double ramp) {
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 2.0f);
    Image mic((size_t)nx * ny);
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            const float n = noise(rng);
            mic[(size_t)y * nx + x] =
                beyond(x, y) < 0.0 ? (float)(40.0 + 2.0 * level + noise_share * n)
                                   : (float)(40.0 + 2.0 * ramp * (2.0 * x / (nx - 1) - 1.0) + n);
        }
    return mic;
}

TEST(Ice, WhereMostLiesBeyondTheThresholdsTheBrighterLevelIsTheIceUnlessItReadsAsSaturated) {
    const int nx = 400, ny = 300;
    const auto right_of = [](double x0) { return [x0](double x, double) { return x0 - x; }; };
    // Carbon outside a hole whose centre lies just off the top edge.
    const Beyond hole = [](double x, double y) { return 220.0 - std::hypot(x - 200.0, y + 18.0); };
    const struct {
        const char* what;
        Beyond beyond;
        double level, noise_share;
        bool judged;  // else the level and unit are those of the plain search
        double ramp = 0.0;
    } cases[] = {
        {"carbon at -2 over the right 60%", right_of(160), -2.0, 1.0, true},
        {"carbon at -3 over the right 70%, its noise 0.83 of the ice's", right_of(120), -3.0, 0.83, true},
        {"carbon at -2 outside a hole, 58%", hole, -2.0, 1.0, true},
        {"a saturated right half", right_of(200), 5000.0, 1.0, true},
        {"a saturated top 60%", [](double, double y) { return y - 180.0; }, 5000.0, 1.0, true},
        {"carbon at -2 over the right 40%", right_of(240), -2.0, 1.0, true},
        {"a ramp of +-0.75 along x", [](double, double) { return 1.0; }, 0.0, 1.0, false, 0.75},
        {"a bright strip of +3 over 15%", [](double x, double) { return std::fabs(x - 300.0) - 30.0; }, 3.0, 1.0,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Image mic = ice_and_beyond(nx, ny, c.beyond, c.level, c.noise_share, c.ramp);
        float* d = to_device(mic);
        const MorvandelIce plain = morvandel_find_ice(d, nx, ny);
        const MorvandelIce found = morvandel_find_ice(d, nx, ny, -1.0f, 1.0f);
        if (c.judged) {
            EXPECT_NEAR(found.level, 40.0f, 0.1f);
            EXPECT_NEAR(found.noise, 2.0f, 0.06f);
            EXPECT_NEAR(morvandel_ice_median(d, nx, ny, found), 40.0f, 0.1f);
        } else {
            EXPECT_EQ(found.level, plain.level);
            EXPECT_EQ(found.noise, plain.noise);
            EXPECT_EQ(found.tiles, plain.tiles);
        }
        cudaFree(d);
    }
}

// A smooth texture of deviation texture noise deviations (2 counts each)
// added where beyond(x, y) < 0: normal noise through a box of 9 x 9 pixels
// twice over.
void add_texture(Image& mic, int nx, int ny, const Beyond& beyond, double texture) {
    std::mt19937 rng(17);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    Image grain((size_t)nx * ny), smooth((size_t)nx * ny, 0.0f);
    for (float& v : grain) v = noise(rng);
    for (int pass = 0; pass < 2; ++pass) {
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                double sum = 0.0;
                for (int k = -4; k <= 4; ++k) sum += grain[(size_t)y * nx + std::min(nx - 1, std::max(0, x + k))];
                smooth[(size_t)y * nx + x] = (float)(sum / 9.0);
            }
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                double sum = 0.0;
                for (int k = -4; k <= 4; ++k) sum += smooth[(size_t)std::min(ny - 1, std::max(0, y + k)) * nx + x];
                grain[(size_t)y * nx + x] = (float)(sum / 9.0);
            }
    }
    double sum2 = 0.0;
    for (float v : grain) sum2 += (double)v * v;
    const double scale = 2.0 * texture / std::sqrt(sum2 / (double)grain.size());
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x)
            if (beyond(x, y) < 0.0) mic[(size_t)y * nx + x] += (float)(scale * grain[(size_t)y * nx + x]);
}

// A dark disc of diameter 36 and contrast -contrast noise deviations (2 counts each) about (cx, cy).
void add_disc(Image& mic, int nx, int ny, int cx, int cy, double contrast) {
    for (int y = std::max(0, cy - 20); y < std::min(ny, cy + 21); ++y)
        for (int x = std::max(0, cx - 20); x < std::min(nx, cx + 21); ++x)
            if (std::hypot(x - cx, y - cy) <= 18.0) mic[(size_t)y * nx + x] -= (float)(2.0 * contrast);
}

// Ice at 40 counts with noise deviation 2 and dark discs of diameter 36 (of
// contrast -contrast noise deviations) on a grid of 60 pixels wherever their
// centre lies 18 pixels or more inside the ice; beyond it the level (in noise
// deviations) with a smooth texture of deviation texture (ditto); the ice on
// a ramp from -ramp to +ramp noise deviations along x.
Image particles_on_ice(int nx, int ny, const Beyond& beyond, double level, double texture, double contrast = 1.0,
                       double ramp = 0.0) {
    Image mic = ice_and_beyond(nx, ny, beyond, level, 1.0, ramp);
    add_texture(mic, nx, ny, beyond, texture);
    for (int cy = 30; cy < ny; cy += 60)
        for (int cx = 30; cx < nx; cx += 60)
            if (beyond(cx, cy) >= 18.0) add_disc(mic, nx, ny, cx, cy, contrast);
    return mic;
}

TEST(Ice, TheIceIsWhereTheParticlesLieWhateverItsShareOrBrightness) {
    const int nx = 600, ny = 480;
    const auto disc = [](double x0, double y0, double r) {
        return [=](double x, double y) { return r - std::hypot(x - x0, y - y0); };
    };
    const Beyond nowhere = [](double, double) { return 1e9; };
    const struct {
        const char* what;
        Beyond beyond;
        double level, texture = 0.0, contrast = 1.0;
        bool bare = false;  // a part near the thresholds where the ice's particles would show and none do
        double ramp = 0.0;
    } cases[] = {
        {"carbon at -2 over a band of 30% through the middle", [](double, double y) { return std::fabs(y - 240.0) - 72.0; },
         -2.0},
        {"an upright band at -3 off the middle", [](double x, double) { return std::fabs(x - 200.0) - 90.0; }, -3.0},
        {"a bright area without particles over the right 40%", [](double x, double) { return 360.0 - x; }, 2.0},
        {"a bright area without particles over the top 20%", [](double, double y) { return y - 96.0; }, 2.0},
        {"carbon brighter by 2 outside a hole of half the area", disc(300.0, 240.0, 214.0), 2.0},
        {"carbon at -2 outside a hole of 15%", disc(300.0, 240.0, 117.0), -2.0},
        {"carbon brighter by 3 outside a quarter disc of 15% in a corner", disc(600.0, 480.0, 234.0), 3.0},
        {"carbon at -1.5 over the right 70% with a texture", [](double x, double) { return 180.0 - x; }, -1.5, 0.3},
        {"carbon at -1 over the left 30% with a texture", [](double x, double) { return x - 180.0; }, -1.0, 0.3},
        // Particles weaker than the noise (0.3 of its deviation, a fifth of
        // it at each pixel of the binned micrograph's disc) still tell the
        // ice, where the tiles' levels would take the carbon about a small hole.
        {"weak particles in a hole of 15% amid carbon at -2", disc(300.0, 240.0, 117.0), -2.0, 0.0, 0.3},
        {"weak particles in a corner of 15% amid carbon brighter by 3", disc(600.0, 480.0, 234.0), 3.0, 0.0, 0.3},
        // Carbon near a threshold, which the thresholds would keep (a change
        // of the ice's thickness), where the ice's particles at their density
        // would make a dozen signs or more and make none.
        {"carbon at -1 over the right 60% without particles", [](double x, double) { return 240.0 - x; }, -1.0, 0.0,
         1.0, true},
        {"thinner ice at +0.8 over the top 40% without particles", [](double, double y) { return y - 192.0; }, 0.8,
         0.0, 1.0, true},
        // A ramp about as wide as the thresholds, particles from end to end:
        // one area, whose level stays the micrograph's, either way up (the
        // particles' densest level lies off its middle).
        {"particles on a ramp of -+1.2 along x", nowhere, 0.0, 0.0, 1.0, false, -1.2},
        {"particles on a ramp of +-1.3 along x", nowhere, 0.0, 0.0, 1.0, false, 1.3},
        {"particles on a ramp of -+1.3 along x", nowhere, 0.0, 0.0, 1.0, false, -1.3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Image mic = particles_on_ice(nx, ny, c.beyond, c.level, c.texture, c.contrast, c.ramp);
        float* d = to_device(mic);
        const MorvandelIce found = morvandel_find_ice(d, nx, ny, -1.0f, 1.0f, 36.0f);
        if (c.ramp != 0.0) {
            const MorvandelIce plain = morvandel_find_ice(d, nx, ny);
            EXPECT_EQ(found.level, plain.level);
            EXPECT_EQ(found.tiles, plain.tiles);
        }
        // The ice's level lies within half a noise deviation of the ice's
        // (its particles, over a quarter of it, lower its median and widen
        // its spread a little), well inside the thresholds.
        EXPECT_NEAR(found.level, 40.0f, 1.0f);
        EXPECT_NEAR(found.noise, 2.0f, 0.3f);
        EXPECT_NEAR(morvandel_ice_median(d, nx, ny, found), 40.0f, 1.0f);
        // A textured part, or a bare one, is left out beyond 0.58 of the way
        // from the ice's level to its own, within the thresholds; else
        // nothing moves them.
        const double bound = 0.58 * c.level + (40.0 - found.level) / found.noise;
        const bool bounded = c.texture > 0.0 || c.bare;
        if (bounded && c.level < 0.0) EXPECT_NEAR(found.textured_below, bound, 0.25);
        else EXPECT_EQ(found.textured_below, -INFINITY);
        if (bounded && c.level > 0.0) EXPECT_NEAR(found.textured_above, bound, 0.25);
        else EXPECT_EQ(found.textured_above, INFINITY);
        cudaFree(d);
    }
}

// A few particles (fewer than a count of signs alone would trust) tell the
// ice where they are clear and the micrograph's other signs are the noise's
// or a texture's at another level; noise, weak particles and a texture do
// not, and leave the choice to the tiles' levels (as without any sign: the
// diameter 0).
TEST(Ice, AFewClearParticlesAloneTellTheIceAndNoiseOrATextureDoNot) {
    const int nx = 600, ny = 480;
    // Carbon outside a hole of 10% in the middle (radius 96), or outside a
    // quarter disc of 12% about the corner (600, 480).
    const Beyond hole = [](double x, double y) { return 96.0 - std::hypot(x - 300.0, y - 240.0); };
    const Beyond corner = [](double x, double y) { return 210.0 - std::hypot(x - 600.0, y - 480.0); };
    const std::vector<std::pair<int, int>> two = {{262, 240}, {338, 232}}, one = {{530, 410}};
    const struct {
        const char* what;
        Beyond beyond;
        double level;
        std::vector<std::pair<int, int>> particles;
        double contrast = 1.0, texture = 0.0;
        bool tells = true;
    } cases[] = {
        {"two particles in a hole of 10% amid carbon at -2", hole, -2.0, two},
        {"two particles in a hole of 10% amid carbon brighter by 2", hole, 2.0, two},
        {"one particle in a corner of 12% amid carbon at -1.5", corner, -1.5, one},
        {"one particle in a corner of 12% amid carbon brighter by 3", corner, 3.0, one},
        // The texture makes bright and dark discs alike, at the carbon's level.
        {"two particles in a hole of 10% amid textured carbon at -2", hole, -2.0, two, 1.0, 0.35},
        {"a bare hole of 10% amid carbon at -2", hole, -2.0, {}, 1.0, 0.0, false},
        {"two weak particles in a hole of 10% amid carbon at -2", hole, -2.0, two, 0.3, 0.0, false},
        {"a bare hole of 10% amid textured carbon at -2", hole, -2.0, {}, 1.0, 0.35, false},
        {"a bare corner of 12% amid textured carbon brighter by 1.5", corner, 1.5, {}, 1.0, 0.35, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image mic = ice_and_beyond(nx, ny, c.beyond, c.level, 1.0, 0.0);
        add_texture(mic, nx, ny, c.beyond, c.texture);
        for (const auto& p : c.particles) add_disc(mic, nx, ny, p.first, p.second, c.contrast);
        float* d = to_device(mic);
        const MorvandelIce found = morvandel_find_ice(d, nx, ny, -1.0f, 1.0f, 36.0f);
        if (c.tells) {
            EXPECT_NEAR(found.level, 40.0f, 0.5f);
            EXPECT_NEAR(found.noise, 2.0f, 0.2f);
        } else {
            const MorvandelIce by_levels = morvandel_find_ice(d, nx, ny, -1.0f, 1.0f, 0.0f);
            EXPECT_EQ(found.level, by_levels.level);
            EXPECT_EQ(found.tiles, by_levels.tiles);
        }
        cudaFree(d);
    }
}

TEST(Ice, TwoLevelsOfTheIceBesideCarbonAreNoGradient) {
    // Carbon at -2 over the right 60%, the ice with its particles on a ramp
    // of +-0.5 along x and, over the top half (carbon too), a step of +0.7
    // or +0.9: the lower ice's tiles lie between the micrograph's level (in
    // the carbon, the larger part) and the particles' densest level, as a
    // gradient's would, but the tiles follow no smooth surface. The ice's
    // level lies on the ice (the upper ice's or between the two), not in the
    // carbon, whichever way the step runs.
    const int nx = 600, ny = 480;
    const Beyond carbon = [](double x, double) { return x - 240.0; };
    for (const double level : {-1.3, -1.5, -2.0})
    for (const double step : {0.7, 0.9}) {
        for (const bool top : {true, false}) {
            SCOPED_TRACE(testing::Message() << "carbon " << level << ", step " << step << (top ? " over the top" : " over the bottom"));
            Image mic = particles_on_ice(nx, ny, carbon, level, 0.0, 1.0, 0.5);
            for (int y = 0; y < ny; ++y)
                if ((y < ny / 2) == top)
                    for (int x = 0; x < nx; ++x) mic[(size_t)y * nx + x] += (float)(2.0 * step);
            float* d = to_device(mic);
            const MorvandelIce found = morvandel_find_ice(d, nx, ny, -1.0f, 1.0f, 36.0f);
            // The ice lies from 40 - 1 (the ramp's low end) to 40 + 2 step
            // (the upper ice), the carbon at 36 to 36 + 2 step.
            EXPECT_GT(found.level, 39.0f);
            EXPECT_LT(found.level, 40.0f + 2.0f * step + 0.5f);
            cudaFree(d);
        }
    }
}

TEST(Ice, DarkDiscsOfTheParticlesSizeAreSignsAndEdgesOrBrightDiscsAreNot) {
    const int nx = 600, ny = 480;
    // Particles on the left half, carbon at -3 over the right half: its edge
    // darkens one side of a surround only.
    const Image mic = particles_on_ice(nx, ny, [](double x, double) { return 300.0 - x; }, -3.0, 0.0);
    float* d = to_device(mic);
    const MorvandelIce plain = morvandel_find_ice(d, nx, ny);
    const std::vector<MorvandelParticleSign> signs = morvandel_particle_signs(d, nx, ny, 36.0f, plain);
    int dark = 0;
    for (const MorvandelParticleSign& s : signs) {
        if (!s.dark) continue;
        ++dark;
        // At a particle's centre (within the binning), on the ice, the surround at its level.
        const double gx = 30.0 + 60.0 * std::round((s.x - 30.0) / 60.0), gy = 30.0 + 60.0 * std::round((s.y - 30.0) / 60.0);
        EXPECT_LE(std::hypot(s.x - gx, s.y - gy), 6.0) << s.x << "," << s.y;
        EXPECT_LT(s.x, 300.0 - 18.0);
        EXPECT_NEAR(s.background * plain.noise + plain.level, 40.0f, 1.0f);
    }
    // Every particle, 5 x 8.
    EXPECT_EQ(dark, 40);
    EXPECT_TRUE(morvandel_particle_signs(d, nx, ny, 0.0f, plain).empty());
    cudaFree(d);
}

// ---- the program on carbon and saturated areas ----

// 768 x 768 at 4 A per pixel, particles of 160 A (40 pixels, contrast 1) on a
// grid of 96 pixels wherever their centre lies on the ice; noise 1 on 10.
const int kSide = 768;

std::vector<Centre> centres_on_ice(const Beyond& beyond) {
    std::vector<Centre> cs;
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i) {
            const Centre c{48.3 + 96 * i, 48.6 + 96 * j};
            if (beyond(c.x, c.y) >= 0.0) cs.push_back(c);
        }
    return cs;
}

// With a background (noise deviations at (x, y)) under it all.
using Background = std::function<double(double, double)>;
// The particles are on the grid's points on the ice, or at the centres given.
void write_carbon_scene(const std::string& name, const Beyond& beyond, double level,
                        const Background& background = [](double, double) { return 0.0; },
                        const std::vector<Centre>* centres = nullptr) {
    std::mt19937 rng(9);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    Image mic((size_t)kSide * kSide);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            mic[(size_t)y * kSide + x] = 10.0f + noise(rng) + (float)(level / (1.0 + std::exp(beyond(x, y) / 1.5))) +
                                         (float)background(x, y);
    for (const Centre& c : centres != nullptr ? *centres : centres_on_ice(beyond))
        for (int y = (int)c.y - 24; y <= (int)c.y + 24; ++y)
            for (int x = (int)c.x - 24; x <= (int)c.x + 24; ++x)
                if (x >= 0 && y >= 0 && x < kSide && y < kSide)
                    mic[(size_t)y * kSide + x] -= (float)(1.0 / (1.0 + std::exp(std::hypot(x - c.x, y - c.y) - 20.0)));
    mrcf_write_xyz_data(name.c_str(), mic.data(), kSide, kSide, 1);
}

// The picker over the scenes' micrographs (name.mrc) in dir, at 4 A per
// pixel, for particles of 160 A, at the speed.
RunResult pick_scenes(const std::string& dir, const std::vector<std::string>& names, const char* speed) {
    std::vector<std::string> words = {"--apixM", "4", "--diameter", "160", "--speed", speed};
    for (const std::string& n : names) words.push_back(n + ".mrc");
    return run_program("morvandel", words, dir);
}

// Each scene written by write(scene, its file), then the picker over them all
// at speeds 0 and 2, and check(scene, the run, its picks) for each.
template <class Scenes, class Write, class Check>
void pick_each_scene_at_two_speeds(const TempDir& dir, const Scenes& scenes, Write write, Check check) {
    std::vector<std::string> names;
    for (const auto& s : scenes) {
        write(s, dir.file(std::string(s.name) + ".mrc"));
        names.push_back(s.name);
    }
    for (const char* speed : {"0", "2"}) {
        SCOPED_TRACE(std::string("--speed ") + speed);
        const RunResult r = pick_scenes(dir.path, names, speed);
        ASSERT_EQ(r.status, 0) << r.out;
        for (const auto& s : scenes) {
            SCOPED_TRACE(s.name);
            check(s, r, star_pick_centres(dir.file(std::string(s.name) + "_morvandel.star")));
        }
    }
}

// Whether a pick lies within 8 pixels (a fifth of the diameter) of c.
bool picked(const std::vector<Centre>& picks, const Centre& c) {
    for (const Centre& k : picks)
        if (std::hypot(k.x - c.x, k.y - c.y) <= 8.0) return true;
    return false;
}

TEST(CarbonProgram, ParticlesOnTheIceAreFoundAndNonePickedBeyondWhateverCoversMoreOrIsBrighter) {
    TempDir dir;
    const struct {
        const char* name;
        Beyond beyond;
        double level;
    } scenes[] = {
        {"carbon_right", [](double x, double) { return 307.0 - x; }, -2.0},
        {"carbon_top", [](double, double y) { return y - 537.0; }, -3.0},
        {"hole", [](double x, double y) { return 422.0 - std::hypot(x - 384.0, y + 35.0); }, -2.0},
        {"saturated_right", [](double x, double) { return 384.0 - x; }, 1e4},
        {"saturated_corner", [](double x, double y) { return std::max(346.0 - x, 346.0 - y); }, 1e4},
        // Neither the larger nor the brighter part is the ice: the one with the particles is.
        {"band_through_the_middle", [](double, double y) { return std::fabs(y - 384.0) - 115.0; }, -2.0},
        {"bright_area_without_particles", [](double x, double) { return 538.0 - x; }, 2.0},
        {"carbon_brighter_than_the_ice", [](double x, double y) { return 306.0 - std::hypot(x - 384.0, y - 384.0); }, 2.0},
        {"hole_of_15_percent", [](double x, double y) { return 168.0 - std::hypot(x - 384.0, y - 384.0); }, -2.0},
        {"bright_carbon_over_85_percent", [](double x, double y) { return 336.0 - std::hypot(x - 768.0, y - 768.0); },
         3.0},
    };
    using Scene = decltype(scenes[0]);
    pick_each_scene_at_two_speeds(
        dir, scenes, [](Scene s, const std::string& file) { write_carbon_scene(file, s.beyond, s.level); },
        [](Scene s, const RunResult& r, const std::vector<Centre>& picks) {
            // Every particle a diameter or more inside the ice has its pick.
            for (const Centre& c : centres_on_ice(s.beyond)) {
                if (s.beyond(c.x, c.y) >= 40.0) {
                    EXPECT_TRUE(picked(picks, c)) << "particle at " << c.x << "," << c.y << " missed\n" << r.out;
                }
            }
            for (const Centre& k : picks) EXPECT_GE(s.beyond(k.x, k.y), 0.0) << "pick beyond the ice at " << k.x << "," << k.y;
        });
}

TEST(CarbonProgram, AParticleOrTwoInASmallHoleAreFoundAndNonePickedOnTheCarbon) {
    // A hole of a tenth of the micrograph amid carbon darker or brighter by
    // 2, and a quarter disc of 12% in a corner amid carbon at -1.5, holding
    // two particles and one.
    TempDir dir;
    const Beyond hole = [](double x, double y) { return 137.0 - std::hypot(x - 384.0, y - 384.0); };
    const Beyond corner = [](double x, double y) { return 300.0 - std::hypot(x, y); };
    const std::vector<Centre> two = {{344.3, 384.6}, {424.3, 390.6}}, one = {{110.3, 120.6}};
    const struct {
        const char* name;
        Beyond beyond;
        double level;
        const std::vector<Centre>& particles;
    } scenes[] = {
        {"two_in_a_hole_of_10_percent", hole, -2.0, two},
        {"two_in_a_hole_of_10_percent_amid_brighter_carbon", hole, 2.0, two},
        {"one_in_a_corner_of_12_percent", corner, -1.5, one},
    };
    using Scene = decltype(scenes[0]);
    pick_each_scene_at_two_speeds(
        dir, scenes,
        [](Scene s, const std::string& file) {
            write_carbon_scene(file, s.beyond, s.level, [](double, double) { return 0.0; }, &s.particles);
        },
        [](Scene s, const RunResult& r, const std::vector<Centre>& picks) {
            for (const Centre& c : s.particles)
                EXPECT_TRUE(picked(picks, c)) << "particle at " << c.x << "," << c.y << " missed\n" << r.out;
            for (const Centre& k : picks) EXPECT_GE(s.beyond(k.x, k.y), 0.0) << "pick beyond the ice at " << k.x << "," << k.y;
        });
}

TEST(CarbonProgram, AGradientWhoseEndsReachTheThresholdsLeavesNothingOut) {
    // Particles over the whole micrograph on a smooth background whose ends
    // lie beyond the thresholds once the particles lower the local average:
    // one area, every particle found, nothing left out, at any direction.
    TempDir dir;
    const double m = kSide - 1.0;
    const Beyond nowhere = [](double, double) { return 1e9; };
    const struct {
        const char* name;
        Background background;
    } scenes[] = {
        {"ramp_along_x", [=](double x, double) { return 1.3 * (2.0 * x / m - 1.0); }},
        {"ramp_along_minus_y", [=](double, double y) { return 1.2 * (1.0 - 2.0 * y / m); }},
        {"ramp_along_the_diagonal", [=](double x, double y) { return 1.3 * ((x + y) / m - 1.0); }},
        {"dome", [=](double x, double y) {
             const double u = x / m - 0.5, v = y / m - 0.5;
             return 1.2 * (1.0 - 4.0 * (u * u + v * v));
         }},
    };
    using Scene = decltype(scenes[0]);
    pick_each_scene_at_two_speeds(
        dir, scenes,
        [&](Scene s, const std::string& file) { write_carbon_scene(file, nowhere, 0.0, s.background); },
        [&](Scene s, const RunResult& r, const std::vector<Centre>& picks) {
            EXPECT_NE(r.out.find(std::string("Picks of ") + s.name + ".mrc written to " + s.name +
                                 "_morvandel.star; 0.0% of its area left out"),
                      std::string::npos)
                << r.out;
            for (const Centre& c : centres_on_ice(nowhere))
                EXPECT_TRUE(picked(picks, c)) << "particle at " << c.x << "," << c.y << " missed";
        });
}

}  // namespace
