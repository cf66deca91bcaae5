// Areas that must not yield picks: cells whose local statistics show ice,
// aggregation or contamination, cells holding the centres of excluded boxes,
// the mask built from them, and the file of rejected areas.
#define VORN_UNIT "src/morvandel56"
#include "morvandel56.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "cuda_general.h"
#include "curve_fit.h"
#include "gpu_buffers.h"
#include "gpu_launch.h"
#include "math_utils_gpu.h"
#include "process2d_raw.h"
#include "robust_stats.h"
#include "str_utils.h"

namespace {

void write_maps_and_rejected(const char* name, const Tessoranth_Para& para, const float* ave_d, const float* sigma_d,
                             const std::vector<unsigned>& idx, const std::vector<float>& cellave,
                             const std::vector<float>& cellsigma, int nx, int ny, int2 origin, int e) {
    char out[VORN_NAME_LEN];
    if (para.write_rejected_box) {
        mrcf_set_outname_by_suffix(out, name, MORVANDEL_REJECTED_BOX_SUFFIX);
        output_ice_coord(out, idx.data(), cellave.data(), cellsigma.data(), nx, ny, origin, e, para.shrink, 0);
        mrcf_set_outname_by_suffix(out, name, MORVANDEL_REJECTED_STAR_SUFFIX);
        output_ice_coord(out, idx.data(), cellave.data(), cellsigma.data(), nx, ny, origin, e, para.shrink, 1);
    }
    const float apix = para.apixM * (float)para.shrink;
    if (para.write_bg_mic) morvandel_write_map(name, MORVANDEL_BG_SUFFIX, ave_d, nx, ny, apix);
    if (para.write_lsigma_mic) morvandel_write_map(name, MORVANDEL_LSIGMA_SUFFIX, sigma_d, nx, ny, apix);
}

// Up to MORVANDEL_SPREAD_SAMPLE pixels evenly spread over n: every step-th,
// step odd so that successive rows are sampled in other columns.
size_t spread_step(size_t n) {
    size_t step = n > MORVANDEL_SPREAD_SAMPLE ? (n + MORVANDEL_SPREAD_SAMPLE - 1) / MORVANDEL_SPREAD_SAMPLE : 1;
    if (step > 1 && step % 2 == 0) ++step;
    return step;
}
std::vector<double> spread_sample(const float* image, size_t n) {
    const size_t step = spread_step(n);
    std::vector<double> sample;
    sample.reserve(n / step + 1);
    for (size_t i = 0; i < n; i += step) sample.push_back(image[i]);
    return sample;
}

__global__ void cuda_gather_every(float* out, const float* in, size_t step, size_t count) {
    const size_t i = (size_t)blockIdx.x * blockDim.x + threadIdx.x;
    if (i < count) out[i] = in[i * step];
}

// Beside each pixel the sample reads, its difference from the next pixel of
// its row (from the one before it at the row's end).
__global__ void cuda_gather_every_step(float* out, const float* in, size_t step, size_t count, int nx) {
    const size_t i = (size_t)blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= count) return;
    const size_t p = i * step;
    const size_t q = (int)(p % (size_t)nx) + 1 < nx ? p + 1 : nx > 1 ? p - 1 : p;
    out[i] = in[q] - in[p];
}

}  // namespace

// ---- the scale of the map the ice search is handed ----

float morvandel_median(const float* image, size_t n) {
    if (n == 0) return 0.0f;
    std::vector<double> sample = spread_sample(image, n);
    return (float)median_in_place(sample);
}

// The deviation of the pixels within kClip deviations of their centre, found
// again from the pixels it keeps (the centre their mean) until they stay the
// same, and divided by the deviation a normal distribution keeps within kClip
// deviations of its centre. It starts from the median and from the median
// absolute deviation (scaled to a normal distribution's deviation), so that
// neither a few pixels far out (hot pixels) nor a minority of dense
// contamination widen it; where more than half the pixels are one value it
// starts from the plain deviation.
float morvandel_noise_deviation(const float* image, size_t n) {
    if (n == 0) return 0.0f;
    constexpr double kClip = 3.5;
    const double normal_pdf = std::exp(-0.5 * kClip * kClip) / 2.5066282746310002;  // sqrt(2 pi)
    const double kept_deviation = std::sqrt(1.0 - 2.0 * kClip * normal_pdf / std::erf(kClip / std::sqrt(2.0)));
    std::vector<double> sample = spread_sample(image, n);
    double centre = median_in_place(sample);
    size_t kept = 0;
    // The mean and deviation of the pixels within bound of the centre.
    const auto within = [&](double bound, double& mean) {
        double sum = 0, sum2 = 0;
        kept = 0;
        for (double v : sample)
            if (std::fabs(v - centre) <= bound) sum += v, sum2 += v * v, ++kept;
        mean = sum / (double)kept;
        return std::sqrt(std::max(0.0, sum2 / (double)kept - mean * mean));
    };
    double plain_mean = 0.0;
    const double plain = within(INFINITY, plain_mean);
    std::vector<double> spread(sample.size());
    for (size_t i = 0; i < sample.size(); ++i) spread[i] = std::fabs(sample[i] - centre);
    double s = kMadToDeviation * median_in_place(spread);
    if (!(s > 0.0)) s = plain;
    for (int round = 0; round < 100 && s > 0.0 && std::isfinite(s); ++round) {
        const size_t was = kept;
        double mean = 0.0;
        const double next = within(kClip * s, mean) / kept_deviation;
        if (!(next > 0.0)) return (float)plain;  // the pixels within the bound are one value
        const bool same = kept == was && mean == centre;
        s = next;
        centre = mean;
        if (same) break;
    }
    return (float)s;
}

std::vector<float> morvandel_spread_sample(const float* image_d, size_t n) {
    if (n == 0) return {};
    const size_t step = spread_step(n), count = (n - 1) / step + 1;
    float* gathered = device_buffer<float>(GPU_SITE, count);
    gpu_launch_1d<cuda_gather_every>(GPU_SITE, count, gathered, image_d, step, count);
    std::vector<float> sample(count);
    copy_to_host(GPU_SITE, sample.data(), (const float*)gathered, count);
    device_release(GPU_SITE, gathered);
    return sample;
}

void morvandel_ice_map(float* ice_d, const float* mic_d, size_t n, float to_noise) {
    const std::vector<float> sample = morvandel_spread_sample(mic_d, n);
    const float centre = morvandel_median(sample.data(), sample.size());
    hcuda_multi_add(ice_d, mic_d, n, to_noise, -centre * to_noise);
}

void morvandel_ice_map(float* ice_d, const float* mic_d, int nx, int ny, float to_noise, const MorvandelIce& ice) {
    const size_t n = (size_t)nx * ny;
    const float centre = morvandel_ice_median(mic_d, nx, ny, ice);
    hcuda_multi_add(ice_d, mic_d, n, to_noise, -centre * to_noise);
}

// ---- where the ice is ----

namespace {

// Tiles across (and down) the micrograph for the ice's level: at most 8, with
// at least 256 pixels of the sample in each.
int ice_tiles_across(size_t sample) {
    int t = (int)std::sqrt((double)sample / 256.0);
    return std::max(1, std::min(8, t));
}

// The tile of a pixel of an nx x ny image.
int tile_of(size_t pixel, int nx, int ny, int tx, int ty) {
    const long long x = (long long)(pixel % (size_t)nx), y = (long long)(pixel / (size_t)nx);
    return (int)(y * ty / ny) * tx + (int)(x * tx / nx);
}

// The pixels of a sample (every step-th of an nx x ny image) that lie on the ice's tiles.
std::vector<float> on_ice(const std::vector<float>& sample, size_t step, int nx, int ny, const MorvandelIce& ice) {
    if (ice.everywhere()) return sample;
    std::vector<float> kept;
    for (size_t i = 0; i < sample.size(); ++i)
        if (ice.tiles[(size_t)tile_of(i * step, nx, ny, ice.tx, ice.ty)] != 0) kept.push_back(sample[i]);
    return kept;
}

}  // namespace

bool MorvandelIce::everywhere() const { return std::count(tiles.begin(), tiles.end(), 0) == 0; }

MorvandelIce morvandel_find_ice(const float* image_d, int nx, int ny) {
    MorvandelIce ice;
    const size_t n = (size_t)nx * ny;
    if (n == 0) return ice;
    const std::vector<float> sample = morvandel_spread_sample(image_d, n);
    const size_t step = spread_step(n), count = sample.size();
    float* gathered = device_buffer<float>(GPU_SITE, count);
    gpu_launch_1d<cuda_gather_every_step>(GPU_SITE, count, gathered, image_d, step, count, nx);
    std::vector<float> steps(count);
    copy_to_host(GPU_SITE, steps.data(), (const float*)gathered, count);
    device_release(GPU_SITE, gathered);

    // Each tile's spread of the steps from pixel to pixel: the noise, which a
    // level (a bar, a step of the background, a particle) leaves as it is.
    ice.tx = ice.ty = ice_tiles_across(count);
    const int tiles = ice.tx * ice.ty;
    std::vector<std::vector<double>> of_tile((size_t)tiles);
    for (size_t i = 0; i < count; ++i) of_tile[(size_t)tile_of(i * step, nx, ny, ice.tx, ice.ty)].push_back(steps[i]);
    std::vector<double> spread((size_t)tiles, 0.0);
    for (int t = 0; t < tiles; ++t) {
        std::vector<double>& d = of_tile[(size_t)t];
        if (d.empty()) continue;
        spread[(size_t)t] = median_absolute_deviation(d);
    }
    // The ice is where the noise is that of the noisiest tiles (but the few
    // noisiest, which may hold an edge): a grid bar, a blank border or thick
    // carbon lets fewer electrons through, with less noise.
    std::vector<double> ranked = spread;
    std::sort(ranked.begin(), ranked.end(), std::greater<double>());
    const double noisiest = ranked[(size_t)std::min(tiles - 1, tiles / 32)];
    ice.tiles.assign((size_t)tiles, 1);
    for (int t = 0; t < tiles; ++t)
        if (spread[(size_t)t] < MORVANDEL_ICE_NOISE_SHARE * noisiest) ice.tiles[(size_t)t] = 0;
    const std::vector<float> kept = on_ice(sample, step, nx, ny, ice);
    ice.level = morvandel_median(kept.data(), kept.size());
    // The noise of the ice, tile by tile: a level that changes across the
    // micrograph (a carbon edge, contamination below or beyond the thresholds,
    // a gradient) widens only the deviation of the few tiles it crosses.
    std::vector<std::vector<float>> values((size_t)tiles);
    for (size_t i = 0; i < count; ++i) values[(size_t)tile_of(i * step, nx, ny, ice.tx, ice.ty)].push_back(sample[i]);
    std::vector<double> noise;
    for (int t = 0; t < tiles; ++t)
        if (ice.tiles[(size_t)t] != 0 && !values[(size_t)t].empty())
            noise.push_back(morvandel_noise_deviation(values[(size_t)t].data(), values[(size_t)t].size()));
    ice.noise = noise.empty() ? 0.0f : (float)median_in_place(noise);
    return ice;
}

namespace {

// ---- smooth surfaces through levels ----

// Blocks across (and down) the local average's map whose medians the
// background's surface is fitted to, with at least 64 pixels of the sample in each.
int surface_blocks_across(size_t sample) {
    int b = (int)std::sqrt((double)sample / 64.0);
    return std::max(1, std::min(MORVANDEL_SURFACE_BLOCKS, b));
}

// The terms of the surface at (u, v), each from -1 to 1 across the map.
template <class T>
__host__ __device__ void surface_terms(T u, T v, T* t) {
    t[0] = 1, t[1] = u, t[2] = v;
    t[3] = u * u, t[4] = u * v, t[5] = v * v;
}

// Where pixel (or block) p of n lies across the map, from -1 to 1.
template <class T>
__host__ __device__ T across(T p, T n) {
    return 2 * (p + (T)0.5) / n - 1;
}

// The least-squares surface c through levels at places (u, v), of the terms
// in used (a bit per term; the others 0) and, where part is given, an offset
// c[kMorvandelSurfaceTerms] over the places of part 1 (those of part -1 take
// no part); the farthest level of those fitted from it, infinite where it
// cannot be solved.
double surface_through(const std::vector<double>& level, const std::vector<double2>& place,
                       double c[kMorvandelSurfaceTerms + 1], const std::vector<int>& part = {},
                       unsigned used = kMorvandelSurfaceAllTerms) {
    constexpr int most = kMorvandelSurfaceTerms + 1;
    int term[most], m = 0;  // the terms fitted
    for (int i = 0; i < kMorvandelSurfaceTerms; ++i)
        if (used & (1u << i)) term[m++] = i;
    if (!part.empty()) term[m++] = kMorvandelSurfaceTerms;
    double a[most * most] = {}, rhs[most] = {}, fitted[most] = {};
    std::vector<double> terms(level.size() * most, 0.0);
    for (size_t k = 0; k < level.size(); ++k) {
        if (!part.empty() && part[k] < 0) continue;
        double* t = &terms[k * most];
        surface_terms(place[k].x, place[k].y, t);
        t[kMorvandelSurfaceTerms] = part.empty() ? 0.0 : (double)part[k];
        for (int i = 0; i < m; ++i) {
            rhs[i] += t[term[i]] * level[k];
            for (int j = 0; j < m; ++j) a[i * m + j] += t[term[i]] * t[term[j]];
        }
    }
    smp_gauss_solve(m, a, fitted, rhs);
    for (int i = 0; i < most; ++i) c[i] = 0.0;
    for (int i = 0; i < m; ++i) c[term[i]] = fitted[i];
    double worst = 0.0;
    for (size_t k = 0; k < level.size(); ++k) {
        if (!part.empty() && part[k] < 0) continue;
        double at = 0.0;
        for (int i = 0; i < most; ++i) at += c[i] * terms[k * most + (size_t)i];
        if (!std::isfinite(at)) return INFINITY;
        worst = std::max(worst, std::fabs(level[k] - at));
    }
    return worst;
}

// The ice's tiles cut in two along each axis, whose levels tell the areas of a
// micrograph apart more finely.
constexpr int kFineCuts = 2;
// The least share of the ice's fine tiles that a level must hold to be taken
// for the ice's: bright contamination or a bright edge holds less.
constexpr double kIceShareOfLevels = 1.0 / 6.0;
// How far above the darkest such level, in noise deviations, an area can lie
// and still be ice: beyond it, it reads as a saturated area of the detector.
constexpr float kSaturatedAbove = 20.0f;

// A level of the fine tiles: their median level and the tiles within reach of it.
struct LevelGroup {
    float level = 0.0f;  // noise deviations about the micrograph's level
    std::vector<int> tiles;
};

// The tiles' levels d (each tile's index in at) grouped about their densest
// values, largest first: the tile with the most others within width of its
// level takes every tile left within reach of its own.
std::vector<LevelGroup> level_groups(const std::vector<float>& d, const std::vector<int>& at, float width,
                                     float reach) {
    std::vector<LevelGroup> groups;
    std::vector<bool> taken(d.size(), false);
    for (;;) {
        int densest = -1, most = 0;
        for (size_t i = 0; i < d.size(); ++i) {
            if (taken[i]) continue;
            int near = 0;
            for (size_t j = 0; j < d.size(); ++j) near += !taken[j] && std::fabs(d[j] - d[i]) <= width ? 1 : 0;
            if (near > most) most = near, densest = (int)i;
        }
        if (densest < 0) return groups;
        LevelGroup g;
        std::vector<float> levels;
        for (size_t j = 0; j < d.size(); ++j)
            if (!taken[j] && std::fabs(d[j] - d[(size_t)densest]) <= reach) {
                taken[j] = true;
                g.tiles.push_back(at[j]);
                levels.push_back(d[j]);
            }
        g.level = median_in_place(levels);
        groups.push_back(g);
    }
}

// Of the groups holding at least kIceShareOfLevels of the tiles, the
// brightest that does not read as saturated; null when none holds as much.
const LevelGroup* brightest_ice_level(const std::vector<LevelGroup>& groups, size_t tiles) {
    const LevelGroup* darkest = nullptr;
    std::vector<const LevelGroup*> large;
    for (const LevelGroup& g : groups)
        if ((double)g.tiles.size() >= kIceShareOfLevels * (double)tiles) {
            large.push_back(&g);
            if (darkest == nullptr || g.level < darkest->level) darkest = &g;
        }
    const LevelGroup* ice = nullptr;
    for (const LevelGroup* g : large)
        if (g->level - darkest->level <= kSaturatedAbove && (ice == nullptr || g->level > ice->level)) ice = g;
    return ice;
}

// The tiles whose level d lies in the middle third between the level found
// (0) and level, per unit of level. A gradient or a curved background spreads
// its tiles evenly there; two areas have but the tiles across their border.
double density_between(const std::vector<float>& d, float level) {
    const float lo = std::min(0.0f, level), hi = std::max(0.0f, level), third = (hi - lo) / 3.0f;
    size_t between = 0;
    for (float v : d) between += v > lo + third && v < hi - third ? 1 : 0;
    return (double)between / third;
}

// A quarter of count tiles over a level's width (twice reach): the density
// below which the tiles between two levels tell two areas apart.
double even_density(size_t count, float reach) { return 0.25 * (double)count / (2.0 * reach); }

// Whether a group's level stands apart from the level found (0): the tiles
// between the two are less dense than a quarter of the group's over its
// width. A gradient is one area, whose level stays.
bool apart(const std::vector<float>& d, const LevelGroup& g, float reach) {
    return density_between(d, g.level) < even_density(g.tiles.size(), reach);
}

// Whether the tiles' levels d run evenly from the level found (0) to level:
// the tiles between the two are at least a quarter as dense as those within
// reach of either end.
bool gradient_to(const std::vector<float>& d, float level, float reach) {
    size_t at_found = 0, at_level = 0;
    for (float v : d) {
        at_found += std::fabs(v) <= reach ? 1 : 0;
        at_level += std::fabs(v - level) <= reach ? 1 : 0;
    }
    return std::fabs(level) / 3.0f > 0.0f &&
           density_between(d, level) >= even_density(std::max(at_found, at_level), reach);
}

// How far, in spans of the thresholds, the fine tiles' levels may lie from
// the smooth surface through them for a gradient: the noise and the particles
// move a tile's median by a few tenths of a noise deviation.
constexpr double kSmoothTiles = 0.2;

// Whether the levels d of the fine tiles at (of fx x fy) follow one smooth
// surface: a gradient, not two levels (a step of the ice's thickness beside
// carbon) whose tiles happen to fill the levels between.
bool smooth_levels(const std::vector<float>& d, const std::vector<int>& at, int fx, int fy, float span) {
    const std::vector<double> level(d.begin(), d.end());
    std::vector<double2> place;
    for (int t : at) place.push_back(make_double2(across((double)(t % fx), (double)fx), across((double)(t / fx), (double)fy)));
    double c[kMorvandelSurfaceTerms + 1] = {};
    return surface_through(level, place, c) <= kSmoothTiles * span;
}

// Whether the group lies within the thresholds about level.
bool ice_kept(const LevelGroup& g, float level, float lave_min, float lave_max) {
    return g.level - level > lave_min && g.level - level < lave_max;
}

// The least distance of a large group's level (a sixth of the tiles or more)
// about level to the nearer threshold.
float clearance(const std::vector<LevelGroup>& groups, size_t tiles, float level, float lave_min, float lave_max) {
    float least = INFINITY;
    for (const LevelGroup& g : groups)
        if ((double)g.tiles.size() >= kIceShareOfLevels * (double)tiles)
            least = std::min(least, std::min(std::fabs(g.level - level - lave_min), std::fabs(g.level - level - lave_max)));
    return least;
}

// The fewest dark signs beyond the bright ones, about one level, that tell
// the ice, and the most bright signs there per dark one: particles make dark
// discs alone, a texture or the noise as many bright ones as dark.
constexpr int kLeastSigns = 3;
constexpr int kDarkPerBright = 4;
// How far from the ice's level toward a textured part's the ice search leaves
// it out: far enough that a few particles close together, which lower the
// local average, stay.
constexpr float kTexturedShare = 0.58f;

// Whether so many dark signs and bright ones read as particles.
bool reads_as_particles(int dark, int bright) { return dark - bright >= kLeastSigns && dark >= kDarkPerBright * bright; }

// Whether the signs whose surround lies within reach of level read as particles.
bool particles_at(const std::vector<MorvandelParticleSign>& signs, float level, float reach) {
    int dark = 0, bright = 0;
    for (const MorvandelParticleSign& s : signs)
        if (std::fabs(s.background - level) <= reach) (s.dark ? dark : bright) += 1;
    return reads_as_particles(dark, bright);
}

// Whether every sign of a group is dark and clear.
bool clear_and_dark(const std::vector<MorvandelParticleSign>& signs, const LevelGroup& g) {
    for (int i : g.tiles)
        if (!signs[(size_t)i].dark || !signs[(size_t)i].clear) return false;
    return !g.tiles.empty();
}

// Whether a group's clear dark signs read as the noise's or a texture's:
// none, or fewer than kDarkPerBright per bright sign.
bool no_clear_particles(const std::vector<MorvandelParticleSign>& signs, const LevelGroup& g) {
    int clear_dark = 0, bright = 0;
    for (int i : g.tiles) {
        const MorvandelParticleSign& s = signs[(size_t)i];
        clear_dark += s.dark && s.clear ? 1 : 0;
        bright += s.dark ? 0 : 1;
    }
    return clear_dark == 0 || clear_dark < kDarkPerBright * bright;
}

// The one group of signs all dark and clear where every other group reads as
// the noise or a texture and lies more than twice reach from it: fewer than
// kLeastSigns tell the ice there (a particle or two in a small hole). The
// noise alone never makes a clear sign, and a texture makes bright ones as
// well, on its own part and at its own level, while a part without signs
// holds no particle that shows. Null where there is none.
const LevelGroup* few_particles(const std::vector<MorvandelParticleSign>& signs, const std::vector<LevelGroup>& groups,
                                float reach) {
    const LevelGroup* few = nullptr;
    for (const LevelGroup& g : groups)
        if (clear_and_dark(signs, g)) {
            if (few != nullptr) return nullptr;
            few = &g;
        }
    if (few == nullptr) return nullptr;
    for (const LevelGroup& g : groups)
        if (&g != few && (!no_clear_particles(signs, g) || std::fabs(g.level - few->level) <= 2.0f * reach))
            return nullptr;
    return few;
}

// What the signs of particles tell, levels in noise deviations about the
// ice's level.
struct SignEvidence {
    bool particles = false;  // the ice's level where the particles lie is known
    float ice = 0.0f;
    bool textured = false;  // a part whose bright signs are as many as its dark ones
    float texture = 0.0f;
    std::vector<MorvandelParticleSign> signs;
};

// The fewest dark signs the ice's particles would make on a part of the
// micrograph, at their density on the ice, for the part's lack of them to
// tell that it holds none (a part of carbon near the thresholds, kept as a
// change of the ice's thickness, where a particle-free area set the figures'
// deviation low and the noise was picked); the part then holds fewer than
// 1 / kDarkPerBright of them.
constexpr double kBareExpected = 12.0;

// The signs' surrounds fall in groups by their levels. The ice's is that of
// the group whose dark signs, kLeastSigns or more beyond its bright ones and
// kDarkPerBright times as many, stand out most: by most deviations of a
// chance count; else that of few_particles (none where neither tells: no
// particle, or too few).
// A texture or the noise makes as many bright discs as dark ones, particles
// dark ones alone: a group of kLeastSigns bright signs or more without so
// many more dark ones is a textured part (the one of most signs).
SignEvidence sign_evidence(const float* image_d, int nx, int ny, float diameter_px, const MorvandelIce& ice,
                           float reach) {
    SignEvidence e;
    e.signs = morvandel_particle_signs(image_d, nx, ny, diameter_px, ice);
    const std::vector<MorvandelParticleSign>& signs = e.signs;
    std::vector<float> levels;
    std::vector<int> index;
    for (size_t i = 0; i < signs.size(); ++i) {
        index.push_back((int)i);
        levels.push_back(signs[i].background);
    }
    double best = 0.0;
    size_t most = 0;
    const std::vector<LevelGroup> groups = level_groups(levels, index, 0.5f * reach, reach);
    for (const LevelGroup& g : groups) {
        int dark = 0;
        for (int i : g.tiles) dark += signs[(size_t)i].dark ? 1 : 0;
        const int bright = (int)g.tiles.size() - dark;
        const double apart = (dark - bright) / std::sqrt((double)g.tiles.size());
        if (reads_as_particles(dark, bright)) {
            if (apart > best) best = apart, e.particles = true, e.ice = g.level;
        } else if (bright >= kLeastSigns && g.tiles.size() > most) {
            most = g.tiles.size(), e.textured = true, e.texture = g.level;
        }
    }
    const LevelGroup* few = e.particles ? nullptr : few_particles(signs, groups, reach);
    if (few != nullptr) e.particles = true, e.ice = few->level;
    return e;
}

// Of the groups of fine tiles (levels d at tiles at, fx x fy of an nx x ny
// micrograph) holding at least kIceShareOfLevels of them and lying more than
// reach from the particles' level but within reach of the thresholds about
// it or inside them (what lies farther is left out anyway), the one nearest
// it where the ice's
// particles would make kBareExpected dark signs or more at their density on
// the ice's tiles (those within reach of the particles' level) and fewer than
// 1 / kDarkPerBright of that lie: a part without particles, carbon, to be left
// out as a textured part is. Null when there is none.
const LevelGroup* bare_part(const std::vector<LevelGroup>& groups, const std::vector<float>& d,
                            const std::vector<int>& at, const SignEvidence& e, int fx, int fy, int nx, int ny,
                            float lave_min, float lave_max, float reach) {
    std::vector<int> dark_on((size_t)fx * fy, 0);
    for (const MorvandelParticleSign& sg : e.signs)
        if (sg.dark) {
            const size_t pixel = (size_t)std::min(ny - 1, std::max(0, (int)sg.y)) * nx +
                                 (size_t)std::min(nx - 1, std::max(0, (int)sg.x));
            ++dark_on[(size_t)tile_of(pixel, nx, ny, fx, fy)];
        }
    size_t ice_tiles = 0;
    int ice_dark = 0;
    for (size_t i = 0; i < d.size(); ++i)
        if (std::fabs(d[i] - e.ice) <= reach) ++ice_tiles, ice_dark += dark_on[(size_t)at[i]];
    if (ice_tiles == 0) return nullptr;
    const LevelGroup* bare = nullptr;
    for (const LevelGroup& g : groups) {
        const float about = g.level - e.ice;
        if (std::fabs(about) <= reach || about < lave_min - reach || about > lave_max + reach ||
            (double)g.tiles.size() < kIceShareOfLevels * (double)d.size())
            continue;
        int dark = 0;
        for (int t : g.tiles) dark += dark_on[(size_t)t];
        const double expected = (double)ice_dark * (double)g.tiles.size() / (double)ice_tiles;
        if (expected >= kBareExpected && kDarkPerBright * dark < expected &&
            (bare == nullptr || std::fabs(g.level - e.ice) < std::fabs(bare->level - e.ice)))
            bare = &g;
    }
    return bare;
}

}  // namespace

MorvandelIce morvandel_find_ice(const float* image_d, int nx, int ny, float lave_min, float lave_max,
                                float diameter_px) {
    MorvandelIce ice = morvandel_find_ice(image_d, nx, ny);
    const size_t n = (size_t)nx * ny;
    if (n == 0 || !(ice.noise > 0.0f) || !(lave_max > lave_min)) return ice;
    const std::vector<float> sample = morvandel_spread_sample(image_d, n);
    const size_t step = spread_step(n);
    // Each fine tile on the ice's tiles, and its level about the micrograph's
    // in noise deviations.
    const int fx = ice.tx * kFineCuts, fy = ice.ty * kFineCuts;
    std::vector<std::vector<float>> values((size_t)fx * fy);
    for (size_t i = 0; i < sample.size(); ++i) values[(size_t)tile_of(i * step, nx, ny, fx, fy)].push_back(sample[i]);
    std::vector<float> d;
    std::vector<int> at;
    for (int t = 0; t < fx * fy; ++t) {
        const size_t centre = (size_t)(((2 * (t / fx) + 1) * ny) / (2 * fy)) * nx + ((2 * (t % fx) + 1) * nx) / (2 * fx);
        std::vector<float>& v = values[(size_t)t];
        if (v.empty() || ice.tiles[(size_t)tile_of(centre, nx, ny, ice.tx, ice.ty)] == 0) continue;
        d.push_back((median_in_place(v) - ice.level) / ice.noise);
        at.push_back(t);
    }
    const float span = lave_max - lave_min, reach = 0.25f * span;
    const std::vector<LevelGroup> groups = level_groups(d, at, 0.5f * reach, reach);
    // The ice and its level, found from what holds particles: a level beyond
    // the thresholds from it is left out, whichever is larger or brighter.
    const auto judged_by = [&](const LevelGroup& g) {
        MorvandelIce judged;
        judged.tx = fx, judged.ty = fy;
        judged.tiles.assign((size_t)fx * fy, 0);
        for (int t : g.tiles) judged.tiles[(size_t)t] = 1;
        const std::vector<float> kept = on_ice(sample, step, nx, ny, judged);
        judged.level = morvandel_median(kept.data(), kept.size());
        std::vector<double> noise;
        for (int t : g.tiles) noise.push_back(morvandel_noise_deviation(values[(size_t)t].data(), values[(size_t)t].size()));
        judged.noise = (float)median_in_place(noise);
        return judged;
    };
    // Of two levels, the micrograph's stays where it keeps the ice and leaves
    // every large area farthest from the thresholds: a carbon level near a
    // threshold read about the ice's would be left out in patches.
    const auto whole_holds = [&](const LevelGroup& g) {
        return ice_kept(g, 0.0f, lave_min, lave_max) &&
               clearance(groups, d.size(), 0.0f, lave_min, lave_max) >=
                   clearance(groups, d.size(), g.level, lave_min, lave_max);
    };
    SignEvidence e = sign_evidence(image_d, nx, ny, diameter_px, ice, reach);
    if (e.particles && !(e.textured && std::fabs(e.texture - e.ice) > reach)) {
        const LevelGroup* bare = bare_part(groups, d, at, e, fx, fy, nx, ny, lave_min, lave_max, reach);
        if (bare != nullptr) e.textured = true, e.texture = bare->level;
    }
    if (e.particles) {
        // A textured part without particles is left out beyond
        // kTexturedShare of the way from the ice's level to its own, wherever
        // the thresholds lie.
        const bool textured = e.textured && std::fabs(e.texture - e.ice) > reach;
        if (std::fabs(e.ice) <= reach && !textured) return ice;
        LevelGroup g;
        g.level = e.ice;
        for (size_t i = 0; i < d.size(); ++i)
            if (std::fabs(d[i] - e.ice) <= reach) g.tiles.push_back(at[i]);
        // A level the tiles reach evenly from the micrograph's, where the
        // particles lie too (a gradient that holds them from end to end), is
        // one area with it: the micrograph's level stays.
        const bool gradient = particles_at(e.signs, 0.0f, reach) && gradient_to(d, e.ice, reach) &&
                              smooth_levels(d, at, fx, fy, span);
        if (g.tiles.empty() || (!textured && (whole_holds(g) || gradient))) return ice;
        const bool whole = std::fabs(e.ice) <= reach;
        MorvandelIce judged = whole ? ice : judged_by(g);
        // That level about the one the ice search is centred on.
        const float bound = e.ice + kTexturedShare * (e.texture - e.ice) - (whole ? 0.0f : e.ice);
        if (textured) (e.texture < e.ice ? judged.textured_below : judged.textured_above) = bound;
        return judged;
    }
    // Where no particle tells: the median of the whole is that of the larger
    // area, or lies between two areas of like size, near or beyond the
    // thresholds about it: the brighter is taken for the ice, thinner than
    // the carbon or contamination around it. A level within the group of the
    // median (a gradient, a change of ice thickness) leaves it.
    const LevelGroup* best = brightest_ice_level(groups, d.size());
    if (best == nullptr || std::fabs(best->level) <= reach || !apart(d, *best, reach)) return ice;
    if (whole_holds(*best)) return ice;
    return judged_by(*best);
}

float morvandel_ice_median(const float* map_d, int nx, int ny, const MorvandelIce& ice) {
    const size_t n = (size_t)nx * ny;
    const std::vector<float> kept = on_ice(morvandel_spread_sample(map_d, n), spread_step(n), nx, ny, ice);
    return morvandel_median(kept.data(), kept.size());
}

// ---- the area left out ----

MorvandelLeftOut morvandel_left_out(const std::vector<unsigned>& ice, const std::vector<unsigned>& excluded, int nx,
                                    int ny, int g, const std::vector<unsigned char>& ice_pixels) {
    MorvandelLeftOut out;
    if (nx <= 0 || ny <= 0 || g <= 0) return out;
    // Bit 1: within reach of an ice mark, bit 2: of an excluded mark.
    std::vector<unsigned char> marked((size_t)nx * ny, 0);
    const long long reach2 = 2LL * g * g;  // the exclusive filter drops a pick below this squared distance
    const auto paint = [&](const std::vector<unsigned>& marks, unsigned char bit) {
        for (unsigned v : marks) {
            if (v == 0) continue;
            const long long mx = v % (unsigned)nx, my = v / (unsigned)nx;
            for (long long dy = -2LL * g; dy <= 2LL * g; ++dy) {
                const long long y = my + dy, room = reach2 - dy * dy;
                if (y < 0 || y >= ny || room <= 0) continue;
                long long w = (long long)std::sqrt((double)(room - 1));  // largest dx with dx^2 < room
                while (w * w >= room) --w;
                while ((w + 1) * (w + 1) < room) ++w;
                const long long x0 = std::max(0LL, mx - w), x1 = std::min((long long)nx - 1, mx + w);
                unsigned char* row = marked.data() + (size_t)y * nx;
                for (long long x = x0; x <= x1; ++x) row[x] |= bit;
            }
        }
    };
    paint(ice, 1);
    for (size_t i = 0; i < ice_pixels.size() && i < marked.size(); ++i) marked[i] |= ice_pixels[i] != 0 ? 1 : 0;
    paint(excluded, 2);
    size_t by_ice = 0, by_excluded = 0;
    for (unsigned char b : marked) {
        by_ice += b & 1;
        by_excluded += b == 2 ? 1 : 0;
    }
    const double area = (double)nx * (double)ny;
    out.ice = (double)by_ice / area;
    out.excluded = (double)by_excluded / area;
    return out;
}

// ---- the ice search ----

// The last pixel that passes a test at its turn rejects the cell; the first
// pixel never does, as it starts as the cell's own statistics.
__global__ void cuda_find_sigma_grids(const float* ave, const float* sigma, unsigned* idx, float* cellave,
                                      float* cellsigma, int nx, int ny, int gx, int gy, int e, float lave_min,
                                      float lave_max, float lsigma_cutoff) {
    int i, j;
    if (!grid_cell_of_thread(gx, gy, i, j)) return;
    const CellBounds c = cell_bounds(i, j, e, nx, ny);
    const size_t first = (size_t)c.y0 * nx + c.x0;
    float cave = ave[first], csig = sigma[first];
    unsigned index = 0;
    for (int y = c.y0; y < c.y1; ++y)
        for (int x = c.x0; x < c.x1; ++x) {
            const size_t k = (size_t)y * nx + x;
            const float a = ave[k], s = sigma[k];
            if ((s > csig && s > lsigma_cutoff) || (cave > a && a < lave_min) || (cave < a && a > lave_max)) {
                cave = a;
                csig = s;
                index = (unsigned)k;
            }
        }
    const int cell = j * gx + i;
    cellave[cell] = cave;
    cellsigma[cell] = csig;
    idx[cell] = index;
}

void hcuda_find_sigma_grids(const float* ave_d, const float* sigma_d, unsigned* idx_d, float* cellave_d,
                            float* cellsigma_d, int nx, int ny, int e, float lave_min, float lave_max,
                            float lsigma_cutoff) {
    if (e <= 0) VORN_FATAL("the ice cell side must be at least 1 pixel, not %d", e);
    const int gx = grid_cells(nx, e), gy = grid_cells(ny, e);
    gpu_launch_2d<cuda_find_sigma_grids>(GPU_SITE, (unsigned)gx, (unsigned)gy, ave_d, sigma_d, idx_d, cellave_d,
                                         cellsigma_d, nx, ny, gx, gy, e, lave_min, lave_max, lsigma_cutoff);
}

int hcuda_2d_ice_detect(float* mic_d, int nx, int ny, int2 origin, unsigned* idx_d, const char* name,
                        const Tessoranth_Para& para) {
    LocalStatsWork work;
    return hcuda_2d_ice_detect(mic_d, nx, ny, origin, idx_d, name, para, work);
}

__global__ void cuda_bounded(float* out, const float* map, size_t n, float bound) {
    const size_t i = (size_t)blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = fminf(bound, fmaxf(-bound, map[i]));
}

float morvandel_ice_map_bound(const Tessoranth_Para& para) {
    const float widest = std::max(std::max(std::fabs(para.lave_min), std::fabs(para.lave_max)), para.lsigma_cutoff);
    return MORVANDEL_ICE_MAP_BOUND * widest;
}

// 1 on each pixel whose own statistics pass a test of the cell search, else 0.
__global__ void cuda_2d_beyond_thresholds(float* beyond, const float* ave, const float* sigma, size_t n,
                                          float lave_min, float lave_max, float lsigma_cutoff) {
    const size_t i = (size_t)blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    beyond[i] = sigma[i] > lsigma_cutoff || ave[i] < lave_min || ave[i] > lave_max ? 1.0f : 0.0f;
}

namespace {

// The 4-neighbours of pixel i of an nx x ny map, in the map, to visit(j).
template <class Visit>
void for_neighbours(size_t i, int nx, int ny, Visit visit) {
    const int x = (int)(i % (size_t)nx), y = (int)(i / (size_t)nx);
    if (x > 0) visit(i - 1);
    if (x + 1 < nx) visit(i + 1);
    if (y > 0) visit(i - (size_t)nx);
    if (y + 1 < ny) visit(i + (size_t)nx);
}

// The level of the ice about an area, in the local average's units: the
// median of the average off the marked pixels (beyond) within its bounding box
// [x0, x1) x [y0, y1) widened by widen pixels, of every 7th such pixel: on a
// gradient, the gradient's own level about the area.
float ice_level_about(const std::vector<float>& ave, const std::vector<float>& beyond, int nx, int ny, int x0, int x1,
                      int y0, int y1, int widen) {
    x0 = std::max(0, x0 - widen), x1 = std::min(nx, x1 + widen);
    y0 = std::max(0, y0 - widen), y1 = std::min(ny, y1 + widen);
    std::vector<float> v;
    size_t k = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (++k % 7 == 0 && beyond[(size_t)y * nx + x] == 0.0f) v.push_back(ave[(size_t)y * nx + x]);
    return v.empty() ? 0.0f : median_in_place(v);
}

// The level of an area beyond a threshold, in the local average's units:
// the median of its pixels' averages (of every 7th). A texture (or the
// noise) of a level spreads its averages both ways about it: its most
// extreme average lies beyond the level, and the middle between that and the
// ice beyond the edge's line, so that a strip of the level was kept along
// the edge and its dark line picked as particles.
float area_level(const std::vector<float>& ave, const std::vector<size_t>& pixels) {
    std::vector<float> v;
    for (size_t k = 0; k < pixels.size(); k += 7) v.push_back(ave[pixels[k]]);
    return median_in_place(v);
}

// The average of map over the (2 half + 1)^2 box about each pixel (cut at
// the map's borders), from a summed-area table.
std::vector<float> box_average(const std::vector<float>& map, int nx, int ny, int half) {
    std::vector<double> sum((size_t)(nx + 1) * (ny + 1), 0.0);
    const auto at = [&](int x, int y) -> double& { return sum[(size_t)y * (nx + 1) + x]; };
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) at(x + 1, y + 1) = map[(size_t)y * nx + x] + at(x, y + 1) + at(x + 1, y) - at(x, y);
    std::vector<float> out(map.size());
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            const int x0 = std::max(0, x - half), x1 = std::min(nx, x + half + 1);
            const int y0 = std::max(0, y - half), y1 = std::min(ny, y + half + 1);
            out[(size_t)y * nx + x] =
                (float)((at(x1, y1) - at(x0, y1) - at(x1, y0) + at(x0, y0)) / ((double)(x1 - x0) * (y1 - y0)));
        }
    return out;
}

}  // namespace

void morvandel_mark_flanks(float* beyond_d, const float* ave_d, int nx, int ny, float lave_min, float lave_max,
                           int reach, const float* map_d) {
    const size_t n = (size_t)nx * ny;
    // Most micrographs have nothing beyond the thresholds: nothing is copied then.
    if (!(hcuda_fast_mean(beyond_d, n) > 0.0f)) return;
    std::vector<float> beyond(n), ave(n), fine;
    copy_to_host(GPU_SITE, beyond.data(), beyond_d, n);
    copy_to_host(GPU_SITE, ave.data(), ave_d, n);
    if (map_d != nullptr) {
        std::vector<float> map(n);
        copy_to_host(GPU_SITE, map.data(), map_d, n);
        fine = box_average(map, nx, ny, std::max(1, (int)std::lround(MORVANDEL_CORNER_WINDOW * reach)));
    }
    // Per side, the areas whose local average passes the threshold, each with
    // its own level (the median of its averages) and the ice's about it (within
    // four reaches); from each, breadth first a ring a step, into its flank:
    // the pixels whose average still lies beyond the middle between the two,
    // the line of a straight edge, up to reach rings. A level far beyond the
    // thresholds adds nothing.
    std::vector<int> area(n, -1);
    std::vector<float> middle, quarter;
    std::vector<size_t> ring, next, queue;
    for (const int side : {1, -1}) {
        const float threshold = side > 0 ? lave_max : lave_min;
        const auto past = [side](float a, float t) { return side > 0 ? a > t : a < t; };
        ring.clear();
        for (size_t i = 0; i < n; ++i) {
            if (area[i] >= 0 || beyond[i] == 0.0f || !past(ave[i], threshold)) continue;
            const int id = (int)middle.size();
            int x0 = nx, x1 = 0, y0 = ny, y1 = 0;
            queue.assign(1, i);
            area[i] = id;
            for (size_t q = 0; q < queue.size(); ++q) {
                const int x = (int)(queue[q] % (size_t)nx), y = (int)(queue[q] / (size_t)nx);
                x0 = std::min(x0, x), x1 = std::max(x1, x + 1), y0 = std::min(y0, y), y1 = std::max(y1, y + 1);
                for_neighbours(queue[q], nx, ny, [&](size_t j) {
                    if (area[j] >= 0 || beyond[j] == 0.0f || !past(ave[j], threshold)) return;
                    area[j] = id;
                    queue.push_back(j);
                });
            }
            // Only a level's area, as wide as the average's window at least,
            // has a flank: not the dip of a particle or a few, whose middle is
            // never asked for.
            const bool level = queue.size() >= (size_t)reach * (size_t)reach;
            const float ice = level ? ice_level_about(ave, beyond, nx, ny, x0, x1, y0, y1, 4 * reach) : 0.0f;
            const float own = level ? area_level(ave, queue) : 0.0f;
            middle.push_back(0.5f * (ice + own));
            quarter.push_back(0.75f * ice + 0.25f * own);
            if (level) ring.insert(ring.end(), queue.begin(), queue.end());
        }
        const std::vector<size_t> areas = ring;  // the levels' areas
        // Breadth first from the pixels from, a ring a step, up to reach
        // rings: the pixels that join(j, area) add to the area; all of them, out.
        const auto grow = [&](const std::vector<size_t>& from, std::vector<size_t>& out, auto joins) {
            out = ring = from;
            for (int d = 1; d <= reach && !ring.empty(); ++d) {
                next.clear();
                for (const size_t i : ring)
                    for_neighbours(i, nx, ny, [&](size_t j) {
                        if (area[j] >= 0 || beyond[j] != 0.0f || !joins(j, (size_t)area[i])) return;
                        area[j] = area[i];
                        next.push_back(j);
                    });
                out.insert(out.end(), next.begin(), next.end());
                ring.swap(next);
            }
        };
        std::vector<size_t> flanked, cornered;
        grow(areas, flanked, [&](size_t j, size_t id) { return past(ave[j], middle[id]); });
        if (fine.empty()) continue;
        // About a corner the window takes in more of the ice than of the
        // level (a quarter of it at the corner's point): the average stops
        // short of both edges' lines, and the level's tip kept reads as a
        // particle's dip. There the average lies a quarter of the way at
        // least, and a small window's average beyond the middle, and the
        // pixel lies in a notch of what is marked (two of its neighbours are,
        // the map's border counting as marked, so that a thin wedge along it
        // fills): beside a straight edge the small window reads the ice, or a
        // texture of the level across the line, one neighbour marked.
        const auto notch = [&](size_t j) {
            int open = 0;
            for_neighbours(j, nx, ny, [&](size_t k) { open += area[k] < 0; });
            return open <= 2;
        };
        grow(flanked, cornered, [&](size_t j, size_t id) {
            return past(ave[j], quarter[id]) && past(fine[j], middle[id]) && notch(j);
        });
    }
    for (size_t i = 0; i < n; ++i)
        if (area[i] >= 0) beyond[i] = 1.0f;
    CUDA_CHECK(memcpy_H2D(beyond_d, beyond.data(), n * sizeof(float)));
}

// ---- a smooth background across the micrograph ----

namespace {

// The least jump between neighbouring blocks' levels that parts two areas,
// the least offset between two levels on one surface (both in spans of the
// thresholds: beyond them from each other), and the fewest blocks of a part.
constexpr double kSurfaceJump = 0.25;
constexpr double kSurfaceLevelsApart = 0.75;
constexpr size_t kSurfaceLeastPart = 8;
// How much nearer the thresholds' middle, in spans, the ice's part must lie than the other.
constexpr double kSurfaceNearer = 0.1;

// The blocks (levels at blocks at_block of b x b) joined through
// 4-neighbours whose levels differ by less than jump: 0 and 1 for the two
// largest areas, -1 for the rest; empty where the two do not hold
// kSurfaceLeastPart blocks each off their borders.
std::vector<int> two_largest_areas(const std::vector<double>& level, const std::vector<int>& at_block, int b,
                                   double jump) {
    std::vector<int> of_block((size_t)b * b, -1), area(level.size(), -1);
    for (size_t k = 0; k < at_block.size(); ++k) of_block[(size_t)at_block[k]] = (int)k;
    std::vector<size_t> size;
    for (size_t k = 0; k < level.size(); ++k) {
        if (area[k] >= 0) continue;
        const int id = (int)size.size();
        std::vector<size_t> queue(1, k);
        area[k] = id;
        for (size_t q = 0; q < queue.size(); ++q) {
            const int x = at_block[queue[q]] % b, y = at_block[queue[q]] / b;
            const int near[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
            for (const auto& p : near) {
                if (p[0] < 0 || p[1] < 0 || p[0] >= b || p[1] >= b) continue;
                const int j = of_block[(size_t)(p[1] * b + p[0])];
                if (j < 0 || area[(size_t)j] >= 0 || std::fabs(level[(size_t)j] - level[queue[q]]) >= jump) continue;
                area[(size_t)j] = id;
                queue.push_back((size_t)j);
            }
        }
        size.push_back(queue.size());
    }
    int first = -1, second = -1;
    for (int a = 0; a < (int)size.size(); ++a) {
        if (first < 0 || size[(size_t)a] > size[(size_t)first]) second = first, first = a;
        else if (second < 0 || size[(size_t)a] > size[(size_t)second]) second = a;
    }
    if (second < 0 || size[(size_t)second] < kSurfaceLeastPart) return {};
    // The blocks of the two beside any other block (the edge's line, which
    // the local average spreads over more than a block) are set aside too.
    std::vector<int> part(level.size(), -1);
    for (size_t k = 0; k < level.size(); ++k) {
        const int x = at_block[k] % b, y = at_block[k] / b;
        bool inside = area[k] == first || area[k] == second;
        for (int dy = -1; dy <= 1 && inside; ++dy)
            for (int dx = -1; dx <= 1 && inside; ++dx) {
                if (x + dx < 0 || y + dy < 0 || x + dx >= b || y + dy >= b) continue;
                const int j = of_block[(size_t)((y + dy) * b + x + dx)];
                inside = j < 0 || area[(size_t)j] == area[k];
            }
        if (inside) part[k] = area[k] == first ? 0 : 1;
    }
    size_t count[2] = {0, 0};
    for (int v : part)
        if (v >= 0) ++count[v];
    if (std::min(count[0], count[1]) < kSurfaceLeastPart) return {};
    return part;
}

__global__ void cuda_2d_add_surface(float* map, int nx, int ny, MorvandelSurface s, float sign) {
    const int x = (int)(blockIdx.x * blockDim.x + threadIdx.x), y = (int)(blockIdx.y * blockDim.y + threadIdx.y);
    if (x >= nx || y >= ny) return;
    float t[kMorvandelSurfaceTerms];
    surface_terms(across((float)x, (float)nx), across((float)y, (float)ny), t);
    float at = 0.0f;
    for (int i = 0; i < kMorvandelSurfaceTerms; ++i) at += s.c[i] * t[i];
    map[(size_t)y * nx + x] += sign * at;
}

}  // namespace

MorvandelSurface morvandel_level_surface(const float* ave_d, int nx, int ny, float lave_min, float lave_max) {
    MorvandelSurface s;
    const size_t n = (size_t)nx * ny;
    if (n == 0 || !(lave_max > lave_min)) return s;
    const std::vector<float> sample = morvandel_spread_sample(ave_d, n);
    const size_t step = spread_step(n);
    const int b = surface_blocks_across(sample.size());
    if (b < MORVANDEL_SURFACE_LEAST_BLOCKS) return s;
    std::vector<std::vector<float>> of_block((size_t)b * b);
    for (size_t i = 0; i < sample.size(); ++i) of_block[(size_t)tile_of(i * step, nx, ny, b, b)].push_back(sample[i]);
    // Each block's median (a particle's dip or a few leave it) at its centre.
    std::vector<double> level;
    std::vector<double2> place;
    std::vector<int> at_block;
    for (int k = 0; k < b * b; ++k) {
        std::vector<float>& v = of_block[(size_t)k];
        if (v.empty()) continue;
        at_block.push_back(k);
        level.push_back(median_in_place(v));
        place.push_back(make_double2(across((double)(k % b), (double)b), across((double)(k / b), (double)b)));
    }
    // The surface holds where every block lies close to it: an edge between
    // two levels (carbon, a change of thickness) leaves the blocks on either
    // side of its line far from any smooth surface.
    const double span = lave_max - lave_min, tolerance = MORVANDEL_SURFACE_TOLERANCE * span;
    double c[kMorvandelSurfaceTerms + 1] = {};
    if (surface_through(level, place, c) <= tolerance) {
        for (int i = 0; i < kMorvandelSurfaceTerms; ++i) s.c[i] = (float)c[i];
        s.found = true;
        return s;
    }
    // Else two levels far apart on one smooth surface (carbon beside the ice,
    // a gradient across both): the blocks joined through neighbours whose
    // levels differ by less than a jump fall in areas; the two largest are
    // the parts, the rest (the blocks along the edge's line) aside.
    std::vector<int> part = two_largest_areas(level, at_block, b, kSurfaceJump * span);
    if (part.empty() || !(surface_through(level, place, c, part) <= tolerance) ||
        !(std::fabs(c[kMorvandelSurfaceTerms]) >= kSurfaceLevelsApart * span))
        return s;
    // The ice is the part whose median level lies nearer the middle between
    // the thresholds, by a tenth of their span at least (kSurfaceNearer):
    // the thresholds about the map were set from where the particles lie.
    // The map's 0 alone would not tell: where the particles' level lies
    // close to the micrograph's median, the map is centred on that median,
    // which lies midway between two parts of like size, and a threshold is
    // set between them from a bare part's level. Where neither part lies
    // that much nearer, nothing tells which is the ice, and no surface is
    // taken off. The surface is taken off about the ice's part, which it
    // takes to the middle, farthest from both thresholds; the other keeps its
    // offset, kSurfaceLevelsApart spans or more, and so lies a quarter of the
    // span or more beyond one of them.
    std::vector<double> of_part[2];
    for (size_t k = 0; k < level.size(); ++k)
        if (part[k] >= 0) of_part[part[k]].push_back(level[k]);
    const double middle = 0.5 * (lave_min + lave_max);
    const double from_middle[2] = {std::fabs(median_in_place(of_part[0]) - middle),
                                   std::fabs(median_in_place(of_part[1]) - middle)};
    if (!(std::fabs(from_middle[0] - from_middle[1]) >= kSurfaceNearer * span)) return s;
    for (int i = 0; i < kMorvandelSurfaceTerms; ++i) s.c[i] = (float)c[i];
    if (from_middle[1] < from_middle[0]) s.c[0] += (float)c[kMorvandelSurfaceTerms];
    s.c[0] -= (float)middle;
    s.found = true;
    return s;
}

MorvandelSurface morvandel_surface_through(const std::vector<double>& level, const std::vector<double2>& place,
                                           double* worst, unsigned used) {
    MorvandelSurface s;
    double c[kMorvandelSurfaceTerms + 1] = {};
    const double farthest = level.size() < (size_t)kMorvandelSurfaceTerms ? INFINITY
                                                                          : surface_through(level, place, c, {}, used);
    if (worst != nullptr) *worst = farthest;
    if (!std::isfinite(farthest)) return s;
    for (int i = 0; i < kMorvandelSurfaceTerms; ++i) s.c[i] = (float)c[i];
    s.found = true;
    return s;
}

double morvandel_surface_at(const MorvandelSurface& s, double u, double v) {
    double t[kMorvandelSurfaceTerms], at = 0.0;
    surface_terms(u, v, t);
    for (int i = 0; i < kMorvandelSurfaceTerms; ++i) at += s.c[i] * t[i];
    return at;
}

void hcuda_2d_add_surface(float* map_d, int nx, int ny, const MorvandelSurface& s, float sign) {
    if (!s.found || nx <= 0 || ny <= 0) return;
    gpu_launch_2d<cuda_2d_add_surface>(GPU_SITE, (unsigned)nx, (unsigned)ny, map_d, nx, ny, s, sign);
}

int hcuda_2d_ice_detect(float* mic_d, int nx, int ny, int2 origin, unsigned* idx_d, const char* name,
                        const Tessoranth_Para& para, LocalStatsWork& work, float* beyond_d) {
    const int e = tessoranth_cell_side(para.min_dist_px);
    const size_t n = (size_t)nx * ny, cells = (size_t)grid_cells(nx, e) * grid_cells(ny, e);
    if (cells == 0) return 0;
    float* sigma_d = device_buffer<float>(GPU_SITE, n);
    float* ave_d = device_buffer<float>(GPU_SITE, n);
    float* cellave_d = device_buffer<float>(GPU_SITE, cells);
    float* cellsigma_d = device_buffer<float>(GPU_SITE, cells);
    std::vector<unsigned> idx(cells);
    std::vector<float> cellave(cells), cellsigma(cells);

    float* bounded_d = device_buffer<float>(GPU_SITE, n);
    gpu_launch_1d<cuda_bounded>(GPU_SITE, n, bounded_d, (const float*)mic_d, n, morvandel_ice_map_bound(para));
    hcuda_2d_local_ave_sigma_softR_mpad(ave_d, sigma_d, bounded_d, (unsigned)nx, (unsigned)ny, para.lave_px,
                                        para.lsigma_px, para.ice_softwidth, work);
    // A smooth background (a gradient of the ice's thickness) is no area of
    // its own: the level thresholds are measured about it, so that the ends
    // of a gradient reaching them are not cut off as ice or carbon.
    const MorvandelSurface surface = morvandel_level_surface(ave_d, nx, ny, para.lave_min, para.lave_max);
    hcuda_2d_add_surface(ave_d, nx, ny, surface, -1.0f);
    hcuda_2d_add_surface(bounded_d, nx, ny, surface, -1.0f);
    hcuda_find_sigma_grids(ave_d, sigma_d, idx_d, cellave_d, cellsigma_d, nx, ny, e, para.lave_min, para.lave_max,
                           para.lsigma_cutoff);
    if (beyond_d != nullptr) {
        gpu_launch_1d<cuda_2d_beyond_thresholds>(GPU_SITE, n, beyond_d, (const float*)ave_d, (const float*)sigma_d, n,
                                                 para.lave_min, para.lave_max, para.lsigma_cutoff);
        morvandel_mark_flanks(beyond_d, ave_d, nx, ny, para.lave_min, para.lave_max,
                              (int)std::ceil(para.lave_px + para.ice_softwidth), bounded_d);
    }
    device_release(GPU_SITE, bounded_d);
    hcuda_2d_add_surface(ave_d, nx, ny, surface, 1.0f);  // the local average itself is written
    copy_to_host(GPU_SITE, idx.data(), idx_d, cells);
    copy_to_host(GPU_SITE, cellave.data(), cellave_d, cells);
    copy_to_host(GPU_SITE, cellsigma.data(), cellsigma_d, cells);
    write_maps_and_rejected(name, para, ave_d, sigma_d, idx, cellave, cellsigma, nx, ny, origin, e);
    for (void* d : {(void*)sigma_d, (void*)ave_d, (void*)cellave_d, (void*)cellsigma_d}) device_release(GPU_SITE, d);
    return 0;
}

// ---- excluded boxes ----

int add_excluded_coords_to_ice(unsigned* idx_d, int nx, int ny, int e, const PTCL_BOX* boxes, int n, int shrink,
                               int2 origin) {
    if (e <= 0 || shrink <= 0) VORN_FATAL("cell side %d and shrink %d must be at least 1", e, shrink);
    const int gx = grid_cells(nx, e);
    for (int b = 0; b < n; ++b) {
        // The centre in the original micrograph, then in the shrunk map.
        const long long X = (long long)boxes[b].x + boxes[b].w / 2 - origin.x;
        const long long Y = (long long)boxes[b].y + boxes[b].h / 2 - origin.y;
        if (X < 0 || Y < 0) continue;
        const long long cx = X / shrink, cy = Y / shrink;
        if (cx >= nx || cy >= ny) continue;
        const unsigned value = (unsigned)(cx + (long long)nx * cy);
        const size_t cell = (size_t)(cx / e) + (size_t)(cy / e) * gx;
        CUDA_CHECK(memcpy_H2D(idx_d + cell, &value, sizeof(unsigned)));
    }
    return 0;
}

int add_excluded_boxf_to_ice(unsigned* idx_d, int nx, int ny, int e, char* name, int shrink, int2 origin) {
    if (is_str_null(name) || check_file_access(name, "FR") != 0) return 0;
    if (e <= 0) VORN_FATAL("the ice cell side must be at least 1 pixel, not %d", e);
    const int capacity = grid_cells(nx, e) * grid_cells(ny, e);
    std::vector<PTCL_BOX> boxes((size_t)(capacity > 0 ? capacity : 1));
    const int n = read_all_ptcl_boxes(boxes.data(), capacity, name);
    if (n < 0) return 0;  // the reader has said why the file cannot be read: nothing is excluded
    std::printf("%8d particles in file %s excluded from auto-picking \n", n, name);
    if (n > 0) add_excluded_coords_to_ice(idx_d, nx, ny, e, boxes.data(), n, shrink, origin);
    return 0;
}

// ---- mask ----

__global__ void cuda_2d_generate_mask_by_coords(float* mask, int nx, int ny, int gx, int gy, int e,
                                                const unsigned* idx, float flag) {
    int i, j;
    if (!grid_cell_of_thread(gx, gy, i, j)) return;
    const float v = idx[j * gx + i] != 0 ? flag : 1.0f - flag;
    const CellBounds c = cell_bounds(i, j, e, nx, ny);
    for (int y = c.y0; y < c.y1; ++y)
        for (int x = c.x0; x < c.x1; ++x) mask[(size_t)y * nx + x] = v;
}

int hcuda_2d_generate_mask_by_coords(float* mask_d, const float*, int nx, int ny, int e, const unsigned* idx_d,
                                     float flag) {
    if (e <= 0) VORN_FATAL("the ice cell side must be at least 1 pixel, not %d", e);
    const int gx = grid_cells(nx, e), gy = grid_cells(ny, e);
    gpu_launch_2d<cuda_2d_generate_mask_by_coords>(GPU_SITE, (unsigned)gx, (unsigned)gy, mask_d, nx, ny, gx, gy, e,
                                                   idx_d, flag);
    return 0;
}
