// Particles packed among others: their figure of merit read with the
// background their neighbours leave free, and the picker finding them as it
// finds sparse ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#define VORN_UNIT "tests/morvandel56_crowd"
#include "mrcfile.h"
#include "process2d_raw.h"
#include "cuda_fft.h"
#include "device_arrays_fixture.h"
#include "estimator_fixture.h"
#include "morvandel56.h"
#include "program_fixture.h"
#include "real_micrograph_fixture.h"

using namespace vorn_test;

namespace {

using Image = std::vector<float>;

struct Spot {
    int x, y;
};

// ---- the reading itself, on a map made to be counted by hand ----

// A figure of merit map of -1 with sharp peaks (0.05 at the middle one, 0.3 at
// the others) and a background map of 0 with discs of -1 (the radius) about
// the neighbours: the middle peak's figure rises by the share of its surround
// (box less its own disc) the discs cover, times the weight 1.
struct CountedMap {
    int n = 160;
    float radius = 10.0f, half = 26.0f;
    std::vector<Spot> neighbours;
    Image fom() const {
        Image m((size_t)n * n, -1.0f);
        m[(size_t)(n / 2) * n + n / 2] = 0.05f;
        for (const Spot& s : neighbours) m[(size_t)s.y * n + s.x] = 0.3f;
        return m;
    }
    bool in_disc(int x, int y, const Spot& s) const { return std::hypot(x - s.x, y - s.y) <= radius; }
    Image background() const {
        Image m((size_t)n * n, 0.0f);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                for (const Spot& s : neighbours)
                    if (in_disc(x, y, s)) m[(size_t)y * n + x] = -1.0f;
        return m;
    }
    // The share of the middle's surround the neighbours' discs cover, counted.
    double covered() const {
        const Spot c{n / 2, n / 2};
        double all = 0.0, under = 0.0;
        for (int y = c.y - (int)half; y <= c.y + (int)half; ++y)
            for (int x = c.x - (int)half; x <= c.x + (int)half; ++x) {
                if (in_disc(x, y, c)) continue;
                ++all;
                bool hit = false;
                for (const Spot& s : neighbours) hit = hit || in_disc(x, y, s);
                under += hit;
            }
        return under / all;
    }
    float middle_after() const {
        float *fom_d = to_device(fom()), *mic_d = to_device(background());
        const MorvandelCrowd crowd{radius, half, half, 0.15f, {1.0f}};
        morvandel_rescore_crowded(fom_d, nullptr, mic_d, n, n, crowd);
        const float v = to_host(fom_d, (size_t)n * n)[(size_t)(n / 2) * n + n / 2];
        cudaFree(fom_d);
        cudaFree(mic_d);
        return v;
    }
};

TEST(Crowd, APackedParticleGainsWhatItsNeighboursTookFromItsSurround) {
    const int c = 80;
    const struct {
        const char* what;
        std::vector<Spot> neighbours;
        bool raised;
    } cases[] = {
        {"packed on a square, 21 pixels apart",
         {{c - 21, c}, {c + 21, c}, {c, c - 21}, {c, c + 21}, {c - 21, c - 21}, {c + 21, c - 21}, {c - 21, c + 21},
          {c + 21, c + 21}},
         true},
        {"along a crowd's border: neighbours on one side", {{c - 21, c}, {c + 21, c}, {c, c + 21}, {c - 21, c + 21}, {c + 21, c + 21}}, true},
        {"alone", {}, false},
        {"beside one other", {{c + 21, c}}, false},
        {"two neighbours covering less than the surround's packed share", {{c + 25, c}, {c - 25, c}}, false},
        {"neighbours nearer than the reach of its own disc", {{c + 14, c}, {c - 14, c}, {c, c + 14}, {c, c - 14}}, false},
        // Discs covering more than the packed share, all to one side: the
        // dark side of a step beside a bright candidate, to its left and above.
        {"a row of discs to its left", {{c - 17, c - 18}, {c - 17, c - 6}, {c - 17, c + 6}, {c - 17, c + 18}}, false},
        {"a row of discs above it", {{c - 18, c - 17}, {c - 6, c - 17}, {c + 6, c - 17}, {c + 18, c - 17}}, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        CountedMap m;
        m.neighbours = k.neighbours;
        const float after = m.middle_after();
        if (k.raised) {
            ASSERT_GE(m.covered(), MORVANDEL_CROWD_COVER);
            EXPECT_NEAR(after, 0.05 + m.covered(), 1e-4);
        } else {
            EXPECT_EQ(after, 0.05f);
        }
    }
}

TEST(Crowd, OnlyPeaksChangeAndOnlyUpward) {
    CountedMap m;
    const int c = 80;
    for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i)
            if (i != 0 || j != 0) m.neighbours.push_back({c + 21 * i, c + 21 * j});
    const Image before = m.fom();
    float *fom_d = to_device(before), *mic_d = to_device(m.background());
    morvandel_rescore_crowded(fom_d, nullptr, mic_d, m.n, m.n, MorvandelCrowd{m.radius, m.half, m.half, 0.15f, {1.0f}});
    const Image after = to_host(fom_d, before.size());
    size_t changed = 0;
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_GE(after[i], before[i]);
        changed += after[i] != before[i];
    }
    EXPECT_GE(changed, 1u);
    EXPECT_LE(changed, 9u);
    cudaFree(fom_d);
    cudaFree(mic_d);
}

// A candidate whose own figure reaches the level stands as it is unless two
// neighbours in its box reach it too. Its one picked neighbour read by two
// candidates a few pixels apart (one particle: particles do not overlap)
// counts once, as when it is read by one: its figure is not raised either way.
TEST(Crowd, AParticleReadByTwoCandidatesCountsOnceAmongItsNeighbours) {
    const int n = 160, c = 80;
    const float radius = 10.0f, half = 26.0f;
    const Spot middle{c, c}, weak_dark{c - 21, c};
    const std::vector<Spot> weak = {{c, c - 21}, weak_dark, {c, c + 21}};  // strong enough to be neighbours, not picked
    const auto middle_after = [&](const std::vector<Spot>& picked) {
        Image fom((size_t)n * n, -1.0f), background((size_t)n * n, 0.0f);
        fom[(size_t)middle.y * n + middle.x] = 0.2f;
        for (const Spot& s : weak) fom[(size_t)s.y * n + s.x] = 0.13f;
        for (const Spot& s : picked) fom[(size_t)s.y * n + s.x] = 0.3f;
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                if (std::hypot(x - weak_dark.x, y - weak_dark.y) <= radius) background[(size_t)y * n + x] = -1.0f;
        float *fom_d = to_device(fom), *mic_d = to_device(background);
        morvandel_rescore_crowded(fom_d, nullptr, mic_d, n, n, MorvandelCrowd{radius, half, half, 0.15f, {1.0f}});
        const float v = to_host(fom_d, fom.size())[(size_t)middle.y * n + middle.x];
        cudaFree(fom_d);
        cudaFree(mic_d);
        return v;
    };
    const std::vector<Spot> once = {{c + 21, c}};
    for (int apart : {6, 8}) {
        SCOPED_TRACE(apart);
        for (const std::vector<Spot>& twice : {std::vector<Spot>{{c + 21, c}, {c + 21, c + apart}},
                                              std::vector<Spot>{{c + 21, c - apart}, {c + 21, c}},
                                              std::vector<Spot>{{c + 21, c}, {c + 17, c + apart}}}) {
            EXPECT_EQ(middle_after(twice), middle_after(once));
            EXPECT_EQ(middle_after(twice), 0.2f);
        }
    }
}

// Particles whose correlation peaks stand 4 pixels off their centres, away
// from each other (a broad peak: 0.3 less 0.003 per squared pixel, on -1),
// their discs of -1 on a background of 0: beside a neighbour whose figure
// reaches the level, a particle's pick moves to its disc's centre, just above
// its own peak; alone, it keeps the correlation's peak.
TEST(Crowd, AParticleBesideAnotherIsPickedAtItsCentre) {
    const int n = 160;
    const float radius = 10.0f, half = 26.0f, shift = 4.0f;
    struct Particle {
        float x, y, dx, dy;  // its centre, and where its peak stands off it
    };
    const struct {
        const char* what;
        std::vector<Particle> particles;
        bool centred;
    } cases[] = {
        {"touching along x", {{69, 80, -shift, 0}, {91, 80, shift, 0}}, true},
        {"touching on a diagonal", {{72, 72, -3, -3}, {88, 88, 3, 3}}, true},
        {"alone", {{80, 80, shift, 0}}, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Image fom((size_t)n * n, -1.0f), background((size_t)n * n, 0.0f);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                for (const Particle& p : k.particles) {
                    const float d2 = (x - p.x - p.dx) * (x - p.x - p.dx) + (y - p.y - p.dy) * (y - p.y - p.dy);
                    fom[(size_t)y * n + x] = std::max(fom[(size_t)y * n + x], 0.3f - 0.003f * d2);
                    if (std::hypot(x - p.x, y - p.y) <= radius) background[(size_t)y * n + x] = -1.0f;
                }
        float *fom_d = to_device(fom), *mic_d = to_device(background);
        morvandel_rescore_crowded(fom_d, nullptr, mic_d, n, n, MorvandelCrowd{radius, half, half, 0.15f, {1.0f}});
        const Image after = to_host(fom_d, fom.size());
        cudaFree(fom_d);
        cudaFree(mic_d);
        for (const Particle& p : k.particles) {
            const size_t centre = (size_t)p.y * n + (size_t)p.x;
            const size_t peak = (size_t)(p.y + p.dy) * n + (size_t)(p.x + p.dx);
            if (k.centred) {
                EXPECT_EQ(after[centre], std::nextafter(0.3f, 1.0f));
                EXPECT_EQ(after[peak], 0.3f);
            } else {
                EXPECT_EQ(after, fom);
            }
        }
    }
}

// A particle (peak 0.25 at its centre) touching a stronger one 20 pixels
// away (two radii), their discs of -1 on a background of 0, in four
// directions. Where the stronger one's slope within the picks' least
// distance (16 pixels, 0.8 diameters) stands above the weaker's peak, the
// weaker's pick rises just above that slope, and the grid (cells of 11
// pixels, as that distance gives) then keeps both picks, where the slope's
// cell would drop it though the stronger one's own pick drops that cell. It
// does not rise where the slope belongs to a particle far stronger (more than
// 1.3 times its figure), nor where the stronger one's own peak stands within
// the least distance: two peaks that near are the grid's to choose between.
TEST(Crowd, AParticleBesideAStrongerOneIsPickedAboveItsSlope) {
    const int n = 160, g = 11;
    const float radius = 10.0f, half = 26.0f, weak = 0.25f;
    const struct {
        const char* what;
        float peak, fall, toward;  // the stronger one's peak, its fall per squared pixel, its shift toward the weaker
        bool lifted;
    } kinds[] = {
        {"a broad peak beside it", 0.30f, 0.0005f, 0.0f, true},
        {"a far stronger one", 0.45f, 0.002f, 0.0f, false},
        {"its peak within the least distance", 0.30f, 0.002f, 6.0f, false},
    };
    const Spot weaker{80, 80};
    const Spot directions[] = {{20, 0}, {0, -20}, {14, 14}, {-14, 14}};
    for (const auto& k : kinds)
        for (const Spot& d : directions) {
            SCOPED_TRACE(std::string(k.what) + ", the stronger one at +" + std::to_string(d.x) + "," + std::to_string(d.y));
            const Spot stronger{weaker.x + d.x, weaker.y + d.y};
            const float apart = std::hypot((float)d.x, (float)d.y);
            const float px = stronger.x - k.toward * d.x / apart, py = stronger.y - k.toward * d.y / apart;
            Image fom((size_t)n * n), background((size_t)n * n, 0.0f);
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) {
                    const float a2 = (float)((x - weaker.x) * (x - weaker.x) + (y - weaker.y) * (y - weaker.y));
                    const float b2 = (x - px) * (x - px) + (y - py) * (y - py);
                    fom[(size_t)y * n + x] = std::max(weak - 0.003f * a2, k.peak - k.fall * b2);
                    if (std::hypot(x - weaker.x, y - weaker.y) <= radius || std::hypot(x - stronger.x, y - stronger.y) <= radius)
                        background[(size_t)y * n + x] = -1.0f;
                }
            float slope = -1.0f;  // the highest figure beyond half a radius and within the least distance
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) {
                    const float r = std::hypot((float)(x - weaker.x), (float)(y - weaker.y));
                    if (r > 0.5f * radius && r <= 1.6f * radius) slope = std::max(slope, fom[(size_t)y * n + x]);
                }
            ASSERT_GT(slope, weak);
            float *fom_d = to_device(fom), *mic_d = to_device(background);
            morvandel_rescore_crowded(fom_d, nullptr, mic_d, n, n, MorvandelCrowd{radius, half, half, 0.15f, {1.0f}});
            const Image after = to_host(fom_d, fom.size());
            const size_t centre = (size_t)weaker.y * n + weaker.x;
            EXPECT_EQ(after[centre], std::nextafter(k.lifted ? slope : weak, 1.0f));
            if (k.lifted) {
                const int cells = (n + g - 1) / g;
                std::vector<unsigned> idx((size_t)cells * cells);
                std::vector<float> cellmax(idx.size()), cellpsi(idx.size(), 0.0f);
                float* psi_d = to_device(Image(fom.size(), 0.0f));
                gpu_find_filter_ccmax_psi_grids(fom_d, psi_d, idx.data(), cellmax.data(), cellpsi.data(), 0.1f, n, n, g);
                cudaFree(psi_d);
                const size_t peak = (size_t)std::lround(py) * n + (size_t)std::lround(px);
                EXPECT_EQ(std::count(idx.begin(), idx.end(), (unsigned)centre), 1);
                EXPECT_EQ(std::count(idx.begin(), idx.end(), (unsigned)peak), 1);
            }
            cudaFree(fom_d);
            cudaFree(mic_d);
        }
}

// ---- the program on packed particles ----

// 1024 x 1024 at 2 A per pixel: discs of 160 A (80 pixels, contrast 3 on
// noise 1, as 1.5 at 1 A per pixel gives a particle) seen through the CTF of 300 kV, Cs 2.7 mm, 1.8 um underfocus and
// amplitude contrast 0.07, on a square lattice of the pitch (in diameters),
// each moved by up to jitter diameters along x and y.
const int kSide = 1024;
const double kApix = 2.0, kDiameter = 80.0;

std::vector<Centre> lattice(double pitch, double jitter) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-jitter * kDiameter, jitter * kDiameter);
    const double step = pitch * kDiameter;
    const int count = (int)std::floor((kSide - 2.0 * kDiameter) / step) + 1;
    const double first = 0.5 * (kSide - (count - 1) * step);
    std::vector<Centre> cs;
    for (int j = 0; j < count; ++j)
        for (int i = 0; i < count; ++i) cs.push_back({first + i * step + u(rng), first + j * step + u(rng)});
    return cs;
}

bool inside(const Centre& c) { return c.x >= kDiameter && c.y >= kDiameter && c.x <= kSide - kDiameter && c.y <= kSide - kDiameter; }

// Hexagonal packing of the pitch (in diameters) about the middle, its rows
// turned by the angle (degrees), a diameter from the borders.
std::vector<Centre> hexagonal(double pitch, double turn) {
    const double step = pitch * kDiameter, row = step * std::sqrt(3.0) / 2.0, a = turn * 3.14159265358979 / 180.0;
    std::vector<Centre> cs;
    for (int j = -12; j <= 12; ++j)
        for (int i = -12; i <= 12; ++i) {
            const double u = (i + 0.5 * (j & 1)) * step, v = j * row;
            const Centre c{0.5 * kSide + std::cos(a) * u - std::sin(a) * v, 0.5 * kSide + std::sin(a) * u + std::cos(a) * v};
            if (inside(c)) cs.push_back(c);
        }
    return cs;
}

// Aggregates of 2 to 5 touching particles (1.0 to 1.02 diameters apart, each
// touching one placed before it), one on each site of a 3 x 3 grid over the
// micrograph, every centre within 1.05 diameters of its site.
std::vector<Centre> aggregates() {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> turn(0.0, 2.0 * 3.14159265358979), touch(1.0, 1.02);
    const int sizes[] = {2, 3, 4, 5, 2, 3, 4, 5, 3};
    std::vector<Centre> cs;
    for (int k = 0; k < 9; ++k) {
        const Centre site{kSide * (2 * (k % 3) + 1) / 6.0, kSide * (2 * (k / 3) + 1) / 6.0};
        std::vector<Centre> a{site};
        while ((int)a.size() < sizes[k]) {
            const Centre from = a[std::uniform_int_distribution<size_t>(0, a.size() - 1)(rng)];
            const double t = turn(rng), d = touch(rng) * kDiameter;
            const Centre c{from.x + d * std::cos(t), from.y + d * std::sin(t)};
            bool room = std::hypot(c.x - site.x, c.y - site.y) <= 1.05 * kDiameter;
            for (const Centre& o : a) room = room && std::hypot(c.x - o.x, c.y - o.y) >= kDiameter;
            if (room) a.push_back(c);
        }
        cs.insert(cs.end(), a.begin(), a.end());
    }
    return cs;
}

double electron_wavelength(double volts) { return 12.2643 / std::sqrt(volts * (1.0 + 0.978466e-6 * volts)); }

double ctf_at(double k) {
    const double pi = 3.14159265358979323846, lambda = electron_wavelength(300e3), defocus = 18000.0, cs = 2.7e7;
    const double chi = pi * lambda * k * k * (defocus - 0.5 * cs * lambda * lambda * k * k);
    return std::sqrt(1.0 - 0.07 * 0.07) * std::sin(chi) + 0.07 * std::cos(chi);
}

void write_packed_scene(const std::string& name, const std::vector<Centre>& centres) {
    Image dens((size_t)kSide * kSide, 0.0f);
    const double r = 0.5 * kDiameter;
    for (const Centre& c : centres)
        for (int y = (int)(c.y - r - 4); y <= (int)(c.y + r + 4); ++y)
            for (int x = (int)(c.x - r - 4); x <= (int)(c.x + r + 4); ++x)
                if (x >= 0 && y >= 0 && x < kSide && y < kSide)
                    dens[(size_t)y * kSide + x] -= (float)(3.0 / (1.0 + std::exp((std::hypot(x - c.x, y - c.y) - r) / 0.75)));
    const unsigned nh = kSide / 2 + 1;
    std::vector<float2> spectrum((size_t)nh * kSide);
    gpu_2d_fft_r2c(dens.data(), spectrum.data(), kSide, kSide);
    for (unsigned y = 0; y < (unsigned)kSide; ++y)
        for (unsigned x = 0; x < nh; ++x) {
            const double ky = (y < kSide / 2u ? (double)y : (double)y - kSide) / kSide;
            const float t = (float)ctf_at(std::hypot((double)x / kSide, ky) / kApix);
            spectrum[(size_t)y * nh + x].x *= t;
            spectrum[(size_t)y * nh + x].y *= t;
        }
    gpu_2d_fft_c2r(spectrum.data(), dens.data(), kSide, kSide);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    for (float& v : dens) v = 10.0f + v + noise(rng);
    mrcf_write_xyz_data(name.c_str(), dens.data(), kSide, kSide, 1);
}

TEST(CrowdProgram, PackedParticlesAreFoundAsSparseOnesAreWithNoPickBetween) {
    TempDir dir;
    // A packed particle's pick stands at its centre, read from its darkest
    // disc: the correlation's peak is pushed off it, away from its neighbours.
    const struct {
        const char* name;
        std::vector<Centre> truth;
        bool packed;
    } scenes[] = {{"touching", lattice(1.05, 0.0), true},
                  {"jittered", lattice(1.15, 0.05), true},
                  {"touching_jittered", lattice(1.05, 15.0 / 160.0), true},
                  {"sparse", lattice(2.2, 0.0), false},
                  {"hexagonal_turned", hexagonal(1.05, 17.0), true},
                  {"aggregates", aggregates(), true}};
    for (const auto& s : scenes) write_packed_scene(dir.file(std::string(s.name) + ".mrc"), s.truth);
    for (const char* speed : {"0", "2", "4"}) {
        SCOPED_TRACE(std::string("--speed ") + speed);
        std::vector<std::string> words = {"--apixM", "2", "--diameter", "160", "--speed", speed};
        for (const auto& s : scenes) words.push_back(std::string(s.name) + ".mrc");
        const RunResult r = run_program("morvandel", words, dir.path);
        ASSERT_EQ(r.status, 0) << r.out;
        for (const auto& s : scenes) {
            SCOPED_TRACE(s.name);
            const std::vector<Centre>& truth = s.truth;
            const std::vector<Centre> picks = star_pick_centres(dir.file(std::string(s.name) + "_morvandel.star"));
            size_t found = 0, stray = 0;
            std::vector<double> offsets;  // of the particles found
            for (const Centre& c : truth) {
                double nearest = 1e9;
                for (const Centre& k : picks) nearest = std::min(nearest, std::hypot(k.x - c.x, k.y - c.y));
                if (nearest <= 0.25 * kDiameter) ++found, offsets.push_back(nearest);
            }
            for (const Centre& k : picks) {
                double nearest = 1e9;
                for (const Centre& c : truth) nearest = std::min(nearest, std::hypot(k.x - c.x, k.y - c.y));
                stray += nearest > 0.5 * kDiameter;
            }
            EXPECT_GE(found, 0.95 * truth.size()) << found << " of " << truth.size() << " found";
            EXPECT_EQ(stray, 0u);
            if (s.packed && !offsets.empty()) {
                std::nth_element(offsets.begin(), offsets.begin() + offsets.size() / 2, offsets.end());
                EXPECT_LE(offsets[offsets.size() / 2], 0.075 * kDiameter) << "the median offset of the picks";
            }
        }
    }
}

// Sparse particles at random, 1.1 to about 3 diameters apart, picked with a
// diameter up to half as large again as theirs: a disc larger than the
// particle is darkest off its centre, while the correlation peaks at it, so
// the picks stand on the particles' centres whatever the diameter given.
std::vector<Centre> sparse_at_random() {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(kDiameter, kSide - kDiameter);
    std::vector<Centre> cs;
    for (int tries = 0; tries < 2000 && cs.size() < 24; ++tries) {
        const Centre c{u(rng), u(rng)};
        bool room = true;
        for (const Centre& o : cs) room = room && std::hypot(c.x - o.x, c.y - o.y) >= 1.1 * kDiameter;
        if (room) cs.push_back(c);
    }
    return cs;
}

TEST(CrowdProgram, SparseParticlesArePickedAtTheirCentresWithADiameterTooLarge) {
    TempDir dir;
    const std::vector<Centre> truth = sparse_at_random();
    write_packed_scene(dir.file("sparse.mrc"), truth);
    for (const char* diameter : {"160", "200", "224", "240"})
        for (const char* speed : {"0", "2"}) {
            SCOPED_TRACE(std::string("--diameter ") + diameter + " --speed " + speed);
            const RunResult r =
                run_program("morvandel", {"--apixM", "2", "--diameter", diameter, "--speed", speed, "sparse.mrc"}, dir.path);
            ASSERT_EQ(r.status, 0) << r.out;
            const std::vector<Centre> picks = star_pick_centres(dir.file("sparse_morvandel.star"));
            size_t on_centre = 0;
            double farthest = 0.0;
            for (const Centre& k : picks) {
                double nearest = 1e9;
                for (const Centre& c : truth) nearest = std::min(nearest, std::hypot(k.x - c.x, k.y - c.y));
                on_centre += nearest <= 0.25 * kDiameter;
                farthest = std::max(farthest, nearest);
            }
            EXPECT_GE(picks.size(), 0.75 * truth.size());
            EXPECT_GE(on_centre, 0.9 * picks.size()) << "picks within a quarter diameter of a particle's centre";
            EXPECT_LE(farthest, 0.3 * kDiameter) << "the farthest pick from a particle's centre";
        }
}

// Particles packed in a crowd, or touching in aggregates, picked with a
// diameter a quarter to half as large again as theirs. The disc of the
// diameter is darkest between touching particles, not on them, and the discs
// of their neighbours, read as large as the diameter, cover all the
// background between packed particles; read at the particles' own size, each
// gets one pick on its centre and none falls between them. Touching particles
// closer than the picks' least distance, which follows from the diameter,
// keep one pick of two.
TEST(CrowdProgram, PackedParticlesPickedWithADiameterTooLargeArePickedAtTheirCentres) {
    TempDir dir;
    const struct {
        const char* name;
        std::vector<Centre> truth;
        const char* diameter;
        double least_found;
    } scenes[] = {{"hexagonal", hexagonal(1.1, 17.0), "200", 0.7},
                  {"jittered", lattice(1.1, 0.05), "200", 0.7},
                  {"aggregates", aggregates(), "200", 0.5},
                  {"aggregates", aggregates(), "240", 0.3}};
    for (const auto& s : scenes) write_packed_scene(dir.file(std::string(s.name) + ".mrc"), s.truth);
    for (const auto& s : scenes)
        for (const char* speed : {"0", "2"}) {
            SCOPED_TRACE(std::string(s.name) + " --diameter " + s.diameter + " --speed " + speed);
            const RunResult r = run_program(
                "morvandel", {"--apixM", "2", "--diameter", s.diameter, "--speed", speed, std::string(s.name) + ".mrc"},
                dir.path);
            ASSERT_EQ(r.status, 0) << r.out;
            const std::vector<Centre> picks = star_pick_centres(dir.file(std::string(s.name) + "_morvandel.star"));
            size_t found = 0;
            for (const Centre& c : s.truth) {
                double nearest = 1e9;
                for (const Centre& q : picks) nearest = std::min(nearest, std::hypot(q.x - c.x, q.y - c.y));
                found += nearest <= 0.25 * kDiameter;
            }
            for (const Centre& q : picks) {
                double nearest = 1e9;
                for (const Centre& c : s.truth) nearest = std::min(nearest, std::hypot(q.x - c.x, q.y - c.y));
                EXPECT_LE(nearest, 0.25 * kDiameter) << "a pick at " << q.x << "," << q.y << " off every particle's centre";
            }
            EXPECT_GE(found, s.least_found * s.truth.size()) << found << " of " << s.truth.size() << " found";
        }
}

// ---- a figure does not depend on the cutoff ----

// The picks a run writes at a low cutoff that reach the default one are those
// the default run writes, at the same places with the same figures: the
// packed particles' reading depends on the map alone.
TEST(CrowdProgram, AFigureAboveTheCutoffDoesNotDependOnTheCutoff) {
    TempDir dir;
    const double default_cutoff = 0.15;
    struct Scene {
        std::string name;
        std::vector<std::string> options;
    };
    std::vector<Scene> scenes = {{"touching", {"--apixM", "2", "--diameter", "160"}},
                                 {"jittered", {"--apixM", "2", "--diameter", "160"}},
                                 {"sparse", {"--apixM", "2", "--diameter", "160"}}};
    write_packed_scene(dir.file("touching.mrc"), lattice(1.05, 0.0));
    write_packed_scene(dir.file("jittered.mrc"), lattice(1.05, 0.094));
    write_packed_scene(dir.file("sparse.mrc"), lattice(2.2, 0.1));
    if (write_binned_real(dir.file("real.mrc"))) scenes.push_back({"real", {"--apixM", "2.6662", "--diameter", "120"}});
    for (const Scene& s : scenes) {
        SCOPED_TRACE(s.name);
        std::vector<std::vector<ScoredPick>> runs;
        for (const char* cutoff : {"0.15", "0.05"}) {
            std::vector<std::string> words = s.options;
            for (const char* w : {"--speed", "2", "--cc_cutoff", cutoff}) words.push_back(w);
            words.push_back(s.name + ".mrc");
            const RunResult r = run_program("morvandel", words, dir.path);
            ASSERT_EQ(r.status, 0) << r.out;
            runs.push_back(star_scored_picks(dir.file(s.name + "_morvandel.star")));
        }
        // A figure is written to three decimals: one written as the cutoff may
        // lie just below it, and is left out of both runs.
        const auto above = [&](const std::vector<ScoredPick>& picks) {
            std::vector<ScoredPick> kept;
            for (const ScoredPick& p : picks)
                if (p.fom >= default_cutoff + 0.0005) kept.push_back(p);
            return kept;
        };
        const std::vector<ScoredPick> high = above(runs[1]), standard = above(runs[0]);
        ASSERT_FALSE(standard.empty());
        ASSERT_EQ(high.size(), standard.size());
        for (size_t k = 0; k < high.size(); ++k) {
            EXPECT_EQ(high[k].x, standard[k].x);
            EXPECT_EQ(high[k].y, standard[k].y);
            EXPECT_EQ(high[k].fom, standard[k].fom);
        }
    }
}

}  // namespace
