// The map's edges made to meet: the periodic transforms join each edge to the
// opposite one, so a background that differs between them is taken off as a
// ramp across the map.
#define VORN_UNIT "src/morvandel56"
#include "morvandel56.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "cuda_general.h"
#include "gpu_buffers.h"
#include "gpu_launch.h"
#include "robust_stats.h"

namespace {

// The pixels of the bands along two opposite edges, side pixels deep, gathered
// band by band: along x (vertical false) the first and last side rows, each
// row of nx; along y the first and last side columns, each column of ny.
__global__ void cuda_2d_gather_edge_bands(float* bands, const float* map, int nx, int ny, int side, bool vertical) {
    const int along = vertical ? ny : nx;
    const size_t i = (size_t)blockIdx.x * blockDim.x + threadIdx.x, per_band = (size_t)side * along;
    if (i >= 2 * per_band) return;
    const int band = (int)(i / per_band), k = (int)(i % per_band), depth = k / along, at = k % along;
    const int d = band == 0 ? depth : (vertical ? nx : ny) - side + depth;
    bands[i] = vertical ? map[(size_t)at * nx + d] : map[(size_t)d * nx + at];
}

// map(x, y) -= step(y) * (x / (nx - 1) - 1/2), or with the axes swapped: a
// ramp across the map whose rise matches the step the periodic transforms
// see between its opposite edges.
__global__ void cuda_2d_subtract_edge_ramps(float* map, const float* step, int nx, int ny, bool vertical) {
    const int x = (int)(blockIdx.x * blockDim.x + threadIdx.x), y = (int)(blockIdx.y * blockDim.y + threadIdx.y);
    if (x >= nx || y >= ny) return;
    const int across = vertical ? x : y, n = vertical ? nx : ny;
    const float t = n > 1 ? (float)across / (float)(n - 1) - 0.5f : 0.0f;
    map[(size_t)y * nx + x] -= step[vertical ? y : x] * t;
}

// The level at an edge from a band's rows (per depth from the edge, the
// median along a stretch of it): the value at depth 0 of the least-squares
// line through them, so that a gradient into the map does not read as a step,
// and its standard error from the rows' scatter about the line.
struct EdgeLevel {
    double level, error;
};
EdgeLevel level_at_edge(const std::vector<double>& by_depth) {
    const int n = (int)by_depth.size();
    if (n < 3) return {by_depth[0], 0.0};
    double mean_d = 0, mean_v = 0;
    for (int d = 0; d < n; ++d) mean_d += d, mean_v += by_depth[(size_t)d];
    mean_d /= n, mean_v /= n;
    double sdd = 0, sdv = 0;
    for (int d = 0; d < n; ++d) sdd += (d - mean_d) * (d - mean_d), sdv += (d - mean_d) * (by_depth[(size_t)d] - mean_v);
    const double slope = sdv / sdd, level = mean_v - slope * mean_d;
    double scatter = 0;
    for (int d = 0; d < n; ++d) {
        const double r = by_depth[(size_t)d] - level - slope * d;
        scatter += r * r;
    }
    return {level, std::sqrt(scatter / (n - 2) * (1.0 / n + mean_d * mean_d / sdd))};
}

// A step between opposite edges is taken off only where it exceeds this many
// standard errors of its levels in some stretch.
constexpr double kEdgeStepSignificance = 4.0;

// One axis of morvandel_match_edges: the edges at x = 0 and nx - 1 (vertical)
// or at y = 0 and ny - 1.
void match_edges_of(float* map_d, int nx, int ny, int depth, int stretch, bool vertical) {
    const int along = vertical ? ny : nx, across = vertical ? nx : ny;
    const int side = std::max(1, std::min(depth, across / 4));
    const size_t per_band = (size_t)side * along;
    float* bands_d = device_buffer<float>(GPU_SITE, 2 * per_band);
    gpu_launch_1d<cuda_2d_gather_edge_bands>(GPU_SITE, 2 * per_band, bands_d, (const float*)map_d, nx, ny, side,
                                             vertical);
    std::vector<float> bands(2 * per_band);
    copy_to_host(GPU_SITE, bands.data(), (const float*)bands_d, bands.size());
    device_release(GPU_SITE, bands_d);
    // Per stretch along the edges, the step between the levels at the two edges.
    const int stretches = std::max(1, along / std::max(1, stretch));
    std::vector<double> centre(stretches), rise(stretches);
    bool step = false;  // beyond what the noise of the levels explains, in some stretch
    for (int k = 0; k < stretches; ++k) {
        const int a0 = (int)((long long)k * along / stretches), a1 = (int)((long long)(k + 1) * along / stretches);
        EdgeLevel level[2];
        for (int band = 0; band < 2; ++band) {
            std::vector<double> by_depth(side);
            for (int d = 0; d < side; ++d) {
                const float* row = bands.data() + (size_t)band * per_band + (size_t)d * along;
                std::vector<float> v(row + a0, row + a1);
                by_depth[(size_t)(band == 0 ? d : side - 1 - d)] = median_in_place(v);
            }
            level[band] = level_at_edge(by_depth);
        }
        centre[k] = 0.5 * (a0 + a1 - 1);
        rise[k] = level[1].level - level[0].level;
        step = step || std::fabs(rise[k]) > kEdgeStepSignificance * std::hypot(level[0].error, level[1].error);
    }
    if (!step) return;  // a map without a background leaves as it came
    // The step along the edges, linear between the stretches' middles.
    std::vector<float> steps(along);
    for (int a = 0, k = 0; a < along; ++a) {
        while (k + 1 < stretches && centre[k + 1] < a) ++k;
        if (k + 1 >= stretches || a <= centre[k]) {
            steps[a] = (float)rise[a <= centre[0] ? 0 : k];
            continue;
        }
        const double t = (a - centre[k]) / (centre[k + 1] - centre[k]);
        steps[a] = (float)((1.0 - t) * rise[k] + t * rise[k + 1]);
    }
    float* step_d = device_copy_of(GPU_SITE, (const float*)steps.data(), steps.size());
    gpu_launch_2d<cuda_2d_subtract_edge_ramps>(GPU_SITE, (unsigned)nx, (unsigned)ny, map_d, (const float*)step_d, nx,
                                               ny, vertical);
    device_release(GPU_SITE, step_d);
}

}  // namespace

void morvandel_match_edges(float* map_d, int nx, int ny, int depth, int stretch) {
    if (nx < 2 || ny < 2) return;
    match_edges_of(map_d, nx, ny, depth, stretch, true);
    match_edges_of(map_d, nx, ny, depth, stretch, false);
}
