// Where the particles lie, as the evidence of which part of a micrograph is
// the ice: dark discs of the particles' size, each on an even surround, and
// as many bright ones where a texture or the noise makes them.
#define VORN_UNIT "src/morvandel56"
#include "morvandel56.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "cuda_general.h"
#include "gpu_buffers.h"
#include "process2d_raw.h"
#include "robust_stats.h"

namespace {

// The particle's diameter in pixels of the binned micrograph the search reads:
// enough pixels for a disc and its surround, few enough to be quick.
constexpr float kBinnedDiameter = 12.0f;
// The disc (a square of about its area) and the surround (the square about it
// of 1.5 radii, less the disc), in binned pixels from the centre.
constexpr int kDiscHalf = 5, kSurroundHalf = 9;
// A sign is this many times deeper than the noise alone makes the disc's
// contrast to its surround: a depth the noise reaches about once in 3 million
// discs, while particles as weak as 0.6 of the noise deviation (which 8 times
// missed, so that the tiles' levels chose the carbon around a small hole)
// still reach it.
constexpr float kNoiseFloor = 5.0f;
// The four sides of a sign's surround differ by less than its depth: a carbon
// edge or a step of the background darkens one side, a particle none.
constexpr float kEvenSurround = 1.0f;
// A clear sign is this many times as deep as the least: 8 times what the
// noise alone makes the disc's contrast, which the noise does not reach, while
// clear particles reach about 3 times the least depth (those as weak as 0.6 of
// the noise deviation some 1.3 times).
constexpr float kClearOfNoise = 1.6f;

// Box sums of an image through its summed-area table.
struct BoxSums {
    int w = 0, h = 0;
    std::vector<double> s;  // (w + 1) x (h + 1), the first row and column 0
    BoxSums(const std::vector<float>& v, int width, int height) : w(width), h(height), s((size_t)(w + 1) * (h + 1), 0.0) {
        for (int y = 0; y < h; ++y) {
            double row = 0.0;
            for (int x = 0; x < w; ++x) {
                row += v[(size_t)y * w + x];
                s[(size_t)(y + 1) * (w + 1) + x + 1] = s[(size_t)y * (w + 1) + x + 1] + row;
            }
        }
    }
    // The sum over [x0, x1] x [y0, y1], inclusive.
    double sum(int x0, int y0, int x1, int y1) const {
        const auto at = [this](int x, int y) { return s[(size_t)y * (w + 1) + x]; };
        return at(x1 + 1, y1 + 1) - at(x0, y1 + 1) - at(x1 + 1, y0) + at(x0, y0);
    }
    static double area(int x0, int y0, int x1, int y1) { return (double)(x1 - x0 + 1) * (y1 - y0 + 1); }
    double mean(int x0, int y0, int x1, int y1) const { return sum(x0, y0, x1, y1) / area(x0, y0, x1, y1); }
};

// The deviation of a binned image's noise: the robust spread of the steps from
// each pixel to the next of its row (on the ice), over the square root of 2.
float binned_noise(const std::vector<float>& v, const std::vector<unsigned char>& on_ice, int w, int h) {
    std::vector<float> steps;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x + 1 < w; ++x)
            if (on_ice[(size_t)y * w + x] != 0) steps.push_back(v[(size_t)y * w + x + 1] - v[(size_t)y * w + x]);
    return steps.empty() ? 0.0f : (float)(kMadToDeviation * median_absolute_deviation(steps) / std::sqrt(2.0));
}

// Where a bright disc lies amid particles (the gap between particles packed
// on a lattice), a dark sign within kGapReach diameters is kGapDepth times
// deeper than the bright one is high: such a bright sign is the particles'
// gap, not a texture's.
constexpr float kGapReach = 1.5f, kGapDepth = 2.0f;
std::vector<MorvandelParticleSign> without_interstices(const std::vector<MorvandelParticleSign>& signs,
                                                       float diameter_px) {
    std::vector<MorvandelParticleSign> kept;
    const float reach = kGapReach * diameter_px;
    for (const MorvandelParticleSign& s : signs) {
        bool gap = false;
        for (const MorvandelParticleSign& o : signs)
            gap = gap || (!s.dark && o.dark && o.depth >= kGapDepth * s.depth &&
                          std::hypot(o.x - s.x, o.y - s.y) <= reach);
        if (!gap) kept.push_back(s);
    }
    return kept;
}

}  // namespace

std::vector<MorvandelParticleSign> morvandel_particle_signs(const float* image_d, int nx, int ny, float diameter_px,
                                                            const MorvandelIce& ice) {
    std::vector<MorvandelParticleSign> signs;
    if (!(diameter_px > 0.0f) || !(ice.noise > 0.0f) || ice.tiles.empty()) return signs;
    const int b = std::max(1, (int)std::lround(diameter_px / kBinnedDiameter));
    const int w = nx / b, h = ny / b, reach = (int)(kBinnedDiameter / 2.0f);
    if (w < 4 * (2 * kSurroundHalf + 1) || h < 4 * (2 * kSurroundHalf + 1)) return signs;
    std::vector<float> v((size_t)w * h);
    if (b > 1) {
        float* binned_d = device_buffer<float>(GPU_SITE, v.size());
        hcuda_2d_meanshrink(image_d, binned_d, nx, ny, b);
        copy_to_host(GPU_SITE, v.data(), (const float*)binned_d, v.size());
        device_release(GPU_SITE, binned_d);
    } else {
        copy_to_host(GPU_SITE, v.data(), image_d, v.size());
    }
    // Which binned pixels lie on the ice's tiles (a bar or a blank border holds no particle).
    std::vector<unsigned char> on_ice((size_t)w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const long long X = (long long)x * b + b / 2, Y = (long long)y * b + b / 2;
            on_ice[(size_t)y * w + x] = ice.tiles[(size_t)((Y * ice.ty / ny) * ice.tx + X * ice.tx / nx)];
        }
    const float noise = binned_noise(v, on_ice, w, h);
    if (!(noise > 0.0f)) return signs;
    const BoxSums sums(v, w, h);
    const int d = kDiscHalf, s = kSurroundHalf;
    const double disc_area = BoxSums::area(-d, -d, d, d), ring_area = BoxSums::area(-s, -s, s, s) - disc_area;
    const float floor = kNoiseFloor * noise * (float)std::sqrt(1.0 / disc_area + 1.0 / ring_area);
    // The disc's contrast to its surround, for every pixel whose surround lies within the image.
    std::vector<float> contrast((size_t)w * h, 0.0f), surround((size_t)w * h, 0.0f);
    for (int y = s; y < h - s; ++y)
        for (int x = s; x < w - s; ++x) {
            const double disc = sums.sum(x - d, y - d, x + d, y + d);
            const double ring = (sums.sum(x - s, y - s, x + s, y + s) - disc) / ring_area;
            contrast[(size_t)y * w + x] = (float)(disc / disc_area - ring);
            surround[(size_t)y * w + x] = (float)ring;
        }
    for (int y = s; y < h - s; ++y)
        for (int x = s; x < w - s; ++x) {
            const size_t i = (size_t)y * w + x;
            // Dark signs read as they are, bright ones turned over.
            const float side = contrast[i] < 0.0f ? -1.0f : 1.0f, c = side * contrast[i];
            if (!(c > floor) || on_ice[i] == 0) continue;
            // The most extreme within a radius, the first of equals.
            bool extreme = true;
            for (int dy = -reach; dy <= reach && extreme; ++dy)
                for (int dx = -reach; dx <= reach && extreme; ++dx) {
                    const int X = x + dx, Y = y + dy;
                    if (X < s || Y < s || X >= w - s || Y >= h - s || (dx == 0 && dy == 0)) continue;
                    const float o = side * contrast[(size_t)Y * w + X];
                    extreme = o < c || (o == c && (dy > 0 || (dy == 0 && dx > 0)));
                }
            if (!extreme) continue;
            const double sides[] = {sums.mean(x - s, y - s, x - d - 1, y + s), sums.mean(x + d + 1, y - s, x + s, y + s),
                                    sums.mean(x - d, y - s, x + d, y - d - 1), sums.mean(x - d, y + d + 1, x + d, y + s)};
            const double spread = *std::max_element(sides, sides + 4) - *std::min_element(sides, sides + 4);
            if (spread >= kEvenSurround * c) continue;
            signs.push_back({(surround[i] - ice.level) / ice.noise, c / ice.noise, (float)(x * b + b / 2),
                             (float)(y * b + b / 2), side < 0.0f, c >= kClearOfNoise * floor});
        }
    return without_interstices(signs, diameter_px);
}
