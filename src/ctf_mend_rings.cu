// The rings a part of the micrograph carries in the fit band, read from the
// tiles that lie whole within it: the rotational average of the log of their
// mean amplitude over the band, one value per pixel of radius (the axes left
// aside, where the tiles' own edges put power), less its smooth fall. Two
// parts that carry the same specimen under the same CTF show the same
// profile, whatever their level and noise; a part without it shows none. So
// the covariance of a part's profile with the reference part's, over the
// covariance of the reference's two halves (its tiles that do not overlap,
// taken alternately), is the share of the reference's rings the part carries:
// noise adds no bias to it, only spread.
#define VORN_UNIT "src/ctf"
#include "ctf_mend_steps.h"

#include <algorithm>
#include <cmath>

#include "cuda_fft.h"
#include "curve_fit.h"
#include "gpu_buffers.h"

namespace mend {
namespace {

constexpr int kTileCells = MEND_RING_TILE / MEND_CELL;
// A part's profile is read from tiles on a grid of half a tile; its two
// halves, whose likeness is its rings' power, from tiles that do not overlap,
// since overlapping ones share their noise.
constexpr int kPatternStepCells = kTileCells / 2;
// At most this many tiles are read of a part (evenly spread over it).
constexpr size_t kMostTiles = 512;
// The band starts this many pixels of radius from the zero frequency at
// least (every radius from there holds pixels off the axes), and spans more
// radii than kFewestRadii.
constexpr double kLowestRadius = 5.0;
constexpr int kFewestRadii = 8;
// The smooth fall taken off a profile: a polynomial of this many terms.
constexpr int kTrendTerms = 3;
// Pixels this close to an axis are left aside: the tiles' edges put power there.
constexpr int kAxisPixels = 2;
// Neighbouring radii of the profile are not independent (the tiles are not
// windowed): the spread of a covariance over the band is taken as that of
// this share of them.
constexpr double kIndependentShare = 0.5;

// At most kMostTiles of the tiles, evenly spread over them.
std::vector<int2> spread_evenly(const std::vector<int2>& tiles) {
    if (tiles.size() <= kMostTiles) return tiles;
    std::vector<int2> some;
    for (size_t k = 0; k < kMostTiles; ++k) some.push_back(tiles[k * tiles.size() / kMostTiles]);
    return some;
}

// Corners of the tiles whose cells, and the cells about them, all belong to
// part p (its edge, where the level passes to another part's, left aside), on
// a grid of step cells.
std::vector<int2> part_tiles(const MicMend& m, const std::vector<int>& label, int p, int step) {
    std::vector<int2> tiles;
    for (int j = 0; j + kTileCells <= m.cy; j += step)
        for (int i = 0; i + kTileCells <= m.cx; i += step) {
            bool in = (i + kTileCells) * MEND_CELL <= m.nx && (j + kTileCells) * MEND_CELL <= m.ny;
            for (int b = std::max(0, j - 1); in && b <= std::min(m.cy - 1, j + kTileCells); ++b)
                for (int a = std::max(0, i - 1); in && a <= std::min(m.cx - 1, i + kTileCells); ++a)
                    in = label[(size_t)b * m.cx + a] == p;
            if (in) tiles.push_back(int2{i * MEND_CELL, j * MEND_CELL});
        }
    return spread_evenly(tiles);
}

// The profile less its least-squares polynomial of kTrendTerms terms in the
// log of the radius (radii from first on): the smooth fall of the spectrum,
// a power of the frequency or near one, which differs from part to part.
std::vector<float> detrended(std::vector<float> v, int first) {
    const size_t n = v.size();
    const double lo = std::log((double)first), hi = std::log((double)(first + n - 1));
    std::vector<double> x(n), y(v.begin(), v.end()), c(kTrendTerms), fit(n);
    for (size_t k = 0; k < n; ++k) x[k] = 2.0 * (std::log((double)(first + k)) - lo) / (hi - lo) - 1.0;
    smp_poly_fit(x.data(), y.data(), (int)n, c.data(), kTrendTerms - 1);
    smp_poly_get2(x.data(), fit.data(), (int)n, c.data(), kTrendTerms - 1);
    for (size_t k = 0; k < n; ++k) v[k] -= (float)fit[k];
    return v;
}

// The profile of the listed tiles over the band: per pixel of radius, the
// mean of the log of their mean amplitude, less its smooth fall; empty where
// the band holds too few radii.
std::vector<float> band_profile(const MicMend& m, const float* d_image, const std::vector<int2>& tiles) {
    const int t = MEND_RING_TILE, h = t / 2 + 1;
    const int first = (int)std::ceil(std::max((double)m.band_lo * t, kLowestRadius)),
              last = (int)std::floor(std::min((double)m.band_hi * t, t / 2.0 - 1.0));
    if (last - first < kFewestRadii || tiles.empty()) return {};
    const size_t half = (size_t)h * t;
    float* d_amp = device_buffer<float>(GPU_SITE, half * tiles.size());
    std::vector<int2> corners(tiles);
    hcuda_2d_boxes_fft_r2c_mod(d_amp, corners.data(), (int)corners.size(), t, d_image, (unsigned)m.nx,
                               (unsigned)m.ny);
    std::vector<float> amp(half * tiles.size());
    copy_to_host(GPU_SITE, amp.data(), (const float*)d_amp, amp.size());
    device_release(GPU_SITE, d_amp);
    // Each half holds kx = 0 .. t/2 in its columns, ky = -t/2 .. t/2 - 1 in its rows.
    std::vector<double> mean(half, 0.0), sum((size_t)(last - first + 1), 0.0), count(sum.size(), 0.0);
    for (size_t k = 0; k < tiles.size(); ++k)
        for (size_t q = 0; q < half; ++q) mean[q] += amp[k * half + q];
    for (int y = 0; y < t; ++y)
        for (int kx = kAxisPixels + 1; kx < h; ++kx) {
            const int ky = y - t / 2;
            if (std::abs(ky) <= kAxisPixels) continue;
            const int r = (int)std::lround(std::hypot((double)kx, (double)ky));
            if (r < first || r > last) continue;
            sum[(size_t)(r - first)] += std::log(std::max(mean[(size_t)y * h + kx], 1e-30));
            ++count[(size_t)(r - first)];
        }
    std::vector<float> profile(sum.size());
    for (size_t k = 0; k < profile.size(); ++k) profile[k] = (float)(sum[k] / count[k]);
    return detrended(profile, first);
}

double covariance(const std::vector<float>& a, const std::vector<float>& b) {
    double s = 0.0;
    for (size_t k = 0; k < a.size(); ++k) s += (double)a[k] * b[k];
    return a.empty() ? 0.0 : s / (double)a.size();
}

// The spread of the covariance of two profiles with no common part.
double covariance_spread(const std::vector<float>& a, const std::vector<float>& b) {
    const double n = kIndependentShare * (double)a.size();
    return n > 0.0 ? std::sqrt(covariance(a, a) * covariance(b, b) / n) : 0.0;
}

// Corners of the tiles on a grid of step cells over the whole image.
std::vector<int2> image_tiles(const MicMend& m, int step) {
    std::vector<int2> tiles;
    for (int j = 0; (j + kTileCells) * MEND_CELL <= m.ny; j += step)
        for (int i = 0; (i + kTileCells) * MEND_CELL <= m.nx; i += step) tiles.push_back(int2{i * MEND_CELL, j * MEND_CELL});
    return spread_evenly(tiles);
}

}  // namespace

bool ring_band_set(const MicMend& m) {
    return m.band_hi > m.band_lo && m.band_lo >= 0.0f && m.nx >= MEND_RING_TILE && m.ny >= MEND_RING_TILE;
}

RingReference ring_reference(const MicMend& m, const float* d_image, const std::vector<int>& label, int p) {
    RingReference ref;
    const std::vector<int2> apart = part_tiles(m, label, p, kTileCells);
    std::vector<int2> halves[2];
    for (size_t k = 0; k < apart.size(); ++k) halves[k % 2].push_back(apart[k]);
    if (halves[0].empty() || halves[1].empty()) return ref;
    const std::vector<float> one = band_profile(m, d_image, halves[0]), two = band_profile(m, d_image, halves[1]);
    if (one.empty() || two.empty()) return ref;
    ref.profile = band_profile(m, d_image, part_tiles(m, label, p, kPatternStepCells));
    ref.power = covariance(one, two);
    ref.spread = covariance_spread(one, two);
    return ref;
}

RingShare ring_share(const MicMend& m, const float* d_image, const std::vector<int>& label, int p,
                     const RingReference& ref) {
    RingShare s;
    const std::vector<int2> tiles = part_tiles(m, label, p, kPatternStepCells);
    if (tiles.empty() || !(ref.power > 0.0)) return s;
    const std::vector<float> own = band_profile(m, d_image, tiles);
    if (own.size() != ref.profile.size()) return s;
    s.tested = true;
    s.share = covariance(own, ref.profile) / ref.power;
    s.spread = covariance_spread(own, ref.profile) / ref.power;
    return s;
}

std::vector<float> image_profile(const MicMend& m, const float* d_image) {
    return band_profile(m, d_image, image_tiles(m, kPatternStepCells));
}

RingShare profile_share_difference(const std::vector<float>& a, const std::vector<float>& b,
                                   const RingReference& ref) {
    RingShare s;
    if (a.size() != ref.profile.size() || b.size() != a.size() || !(ref.power > 0.0)) return s;
    std::vector<float> d(a.size());
    for (size_t k = 0; k < d.size(); ++k) d[k] = a[k] - b[k];
    s.tested = true;
    s.share = covariance(d, ref.profile) / ref.power;
    s.spread = covariance_spread(d, ref.profile) / ref.power;
    return s;
}

}  // namespace mend
