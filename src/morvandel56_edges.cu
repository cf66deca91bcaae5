// The map's edges made to meet: the periodic transforms join each edge to the
// opposite one, so a background that differs between them is taken off as a
// ramp across the map, and a rim along an edge is levelled.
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
// line through those at depths [from, to), so that a gradient into the map
// does not read as a step, its standard error, and the scatter of a row's
// median about the line.
struct EdgeLevel {
    double level, error, slope, scatter;
};
EdgeLevel level_at_edge(const std::vector<double>& by_depth, int from, int to) {
    const int n = to - from;
    if (n < 3) return {by_depth[(size_t)from], 0.0, 0.0, 0.0};
    double mean_d = 0, mean_v = 0;
    for (int d = from; d < to; ++d) mean_d += d, mean_v += by_depth[(size_t)d];
    mean_d /= n, mean_v /= n;
    double sdd = 0, sdv = 0;
    for (int d = from; d < to; ++d)
        sdd += (d - mean_d) * (d - mean_d), sdv += (d - mean_d) * (by_depth[(size_t)d] - mean_v);
    const double slope = sdv / sdd, level = mean_v - slope * mean_d;
    double scatter = 0;
    for (int d = from; d < to; ++d) {
        const double r = by_depth[(size_t)d] - level - slope * d;
        scatter += r * r;
    }
    scatter /= n - 2;
    return {level, std::sqrt(scatter * (1.0 / n + mean_d * mean_d / sdd)), slope, std::sqrt(scatter)};
}

// A step between opposite edges is taken off only where it exceeds this many
// standard errors of its levels in some stretch.
constexpr double kEdgeStepSignificance = 4.0;
// A rim along an edge (the dark edge a detector or the frames' alignment
// leaves, a sliver of carbon the thresholds keep), read as the edge's level,
// would set a ramp across the whole map; left, the band-pass would ring over
// it and the correlation's normalisation count it. Its rows depart from the
// line through those beyond by kRimContrast of the pixels' deviation at
// least (see rim_and_level).
constexpr double kRimContrast = 1.0;

// The bands along two opposite edges, side pixels deep (see
// cuda_2d_gather_edge_bands), on the host.
std::vector<float> edge_bands(const float* map_d, int nx, int ny, int side, bool vertical) {
    const size_t n = 2 * (size_t)side * (size_t)(vertical ? ny : nx);
    float* bands_d = device_buffer<float>(GPU_SITE, n);
    gpu_launch_1d<cuda_2d_gather_edge_bands>(GPU_SITE, n, bands_d, map_d, nx, ny, side, vertical);
    std::vector<float> bands(n);
    copy_to_host(GPU_SITE, bands.data(), (const float*)bands_d, n);
    device_release(GPU_SITE, bands_d);
    return bands;
}

// Values at the stretches' middles (centre, increasing) spread along an edge
// of length `along`: linear between them, constant beyond the first and last.
std::vector<float> along_edge(const std::vector<double>& value, const std::vector<double>& centre, int along) {
    const int stretches = (int)value.size();
    std::vector<float> out((size_t)along);
    for (int a = 0, k = 0; a < along; ++a) {
        while (k + 1 < stretches && centre[(size_t)k + 1] < a) ++k;
        if (k + 1 >= stretches || a <= centre[(size_t)k]) {
            out[(size_t)a] = (float)value[(size_t)(a <= centre[0] ? 0 : k)];
            continue;
        }
        const double t = (a - centre[(size_t)k]) / (centre[(size_t)k + 1] - centre[(size_t)k]);
        out[(size_t)a] = (float)((1.0 - t) * value[(size_t)k] + t * value[(size_t)k + 1]);
    }
    return out;
}

// map(x, y) -= rims at its depth from the edge and place along it, in the
// first `from` rows from each of the two edges (layout [band][depth][along]).
__global__ void cuda_2d_subtract_edge_rims(float* map, const float* rims, int nx, int ny, int from, bool vertical) {
    const int along = vertical ? ny : nx;
    const size_t i = (size_t)blockIdx.x * blockDim.x + threadIdx.x, per_band = (size_t)from * along;
    if (i >= 2 * per_band) return;
    const int band = (int)(i / per_band), k = (int)(i % per_band), depth = k / along, at = k % along;
    const int d = band == 0 ? depth : (vertical ? nx : ny) - 1 - depth;
    map[vertical ? (size_t)at * nx + d : (size_t)d * nx + at] -= rims[i];
}

// The line through rows [from, to) of by_depth that a few rows off it (a
// particle across them) do not tilt: the median of the slopes between
// pairs of rows, and the median of the rows' levels less it.
struct RobustLine {
    double level, slope;
};
RobustLine robust_line(const std::vector<double>& by_depth, int from, int to) {
    std::vector<double> slopes, levels;
    for (int a = from; a < to; ++a)
        for (int b = a + 1; b < to; ++b) slopes.push_back((by_depth[(size_t)b] - by_depth[(size_t)a]) / (b - a));
    const double slope = slopes.empty() ? 0.0 : median_in_place(slopes);
    for (int a = from; a < to; ++a) levels.push_back(by_depth[(size_t)a] - slope * a);
    return {median_in_place(levels), slope};
}

// Of a band's rows (by_depth, from the edge, 2 depth of them), those that
// make a rim: from the edge on, those that depart from the line through the
// deeper half by least or more (kEdgeStepSignificance times those rows' own
// scatter about it, kRimContrast of the pixels' deviation at least), where
// they are kRimRows or more, end within depth and depart by twice least on
// average. A background that bends toward the edge departs by less, and more
// gradually; particles packed along the edge make the rows they cover
// depart, and the bare rows between them and the edge (a particle's radius
// and more from it) run as deep as depth. The edge's level is read from the
// depth rows beyond the rim.
constexpr int kRimRows = 2;
struct EdgeRim {
    EdgeLevel level;
    int depth;  // 0: no rim
};
EdgeRim rim_and_level(const std::vector<double>& by_depth, int depth, double least_contrast) {
    const RobustLine inner = robust_line(by_depth, depth, 2 * depth);
    std::vector<double> off;
    for (int d = 0; d < 2 * depth; ++d) off.push_back(by_depth[(size_t)d] - inner.level - inner.slope * d);
    std::vector<double> deeper(off.begin() + depth, off.end());
    const double least =
        std::max(kEdgeStepSignificance * kMadToDeviation * median_absolute_deviation(deeper), least_contrast);
    int w = 0;
    double sum = 0.0;
    while (w < depth && std::fabs(off[(size_t)w]) > least) sum += std::fabs(off[(size_t)w++]);
    if (w < kRimRows || w >= depth || sum < 2.0 * least * w) w = 0;
    return {level_at_edge(by_depth, w, w + depth), w};
}

// Whether rim r (found in the stretch's rows, by_depth) runs along the whole
// stretch, to be levelled there: in each half of it (first, second) its rows
// depart from the edge's line the same way, by at least kRimHalf of their
// departure over the stretch. A carbon edge that crosses the band slantwise
// makes the rows near the edge depart in part of the stretch only; there,
// as where a rim ends, the level is read beyond them but they stay as they
// are (the stretches beside level a rim's end in part).
constexpr double kRimHalf = 0.5;
bool runs_along(const EdgeRim& r, const std::vector<double>& by_depth, const std::vector<double>& first,
                const std::vector<double>& second) {
    if (r.depth == 0) return true;
    const auto departure = [&](const std::vector<double>& rows) {
        double sum = 0.0;
        for (int d = 0; d < r.depth; ++d) sum += rows[(size_t)d] - r.level.level - r.level.slope * d;
        return sum / r.depth;
    };
    const double whole = departure(by_depth);
    for (const std::vector<double>* half : {&first, &second})
        if (departure(*half) * whole < kRimHalf * whole * whole) return false;
    return true;
}

// One axis of morvandel_match_edges: the edges at x = 0 and nx - 1 (vertical)
// or at y = 0 and ny - 1, each read from a band twice depth deep: a rim that
// ends within depth is levelled, and the edge's level read beyond it.
void match_edges_of(float* map_d, int nx, int ny, int depth, int stretch, bool vertical) {
    const int along = vertical ? ny : nx, across = vertical ? nx : ny;
    const int deepest_rim = std::max(1, std::min(depth, across / 8)), side = 2 * deepest_rim;
    const size_t per_band = (size_t)side * along;
    const std::vector<float> bands = edge_bands(map_d, nx, ny, side, vertical);
    // Per stretch along the edges, the step between the levels at the two
    // edges, and each rim row's departure from its edge's level.
    const int stretches = std::max(1, along / std::max(1, stretch));
    std::vector<double> centre(stretches), rise(stretches);
    std::vector<std::vector<double>> rim((size_t)2 * deepest_rim, std::vector<double>(stretches, 0.0));
    bool step = false, rims = false;  // beyond what the noise of the levels explains, in some stretch
    for (int k = 0; k < stretches; ++k) {
        const int a0 = (int)((long long)k * along / stretches), a1 = (int)((long long)(k + 1) * along / stretches);
        EdgeLevel level[2];
        for (int band = 0; band < 2; ++band) {
            // The rows' medians over the stretch and over each half of it.
            std::vector<double> by_depth(side), first(side), second(side);
            std::vector<float> inner;  // the pixels of the rows deeper than any rim
            const int am = (a0 + a1) / 2;
            for (int d = 0; d < side; ++d) {
                const float* row = bands.data() + (size_t)band * per_band + (size_t)d * along;
                const int from_edge = band == 0 ? d : side - 1 - d;
                std::vector<float> v(row + a0, row + am), u(row + am, row + a1);
                first[(size_t)from_edge] = median_in_place(v), second[(size_t)from_edge] = median_in_place(u);
                v.assign(row + a0, row + a1);
                if (from_edge >= deepest_rim) inner.insert(inner.end(), v.begin(), v.end());
                by_depth[(size_t)from_edge] = median_in_place(v);
            }
            const EdgeRim r = rim_and_level(by_depth, deepest_rim, kRimContrast * mad_deviation(inner));
            level[band] = r.level;
            if (!runs_along(r, by_depth, first, second)) continue;
            for (int d = 0; d < r.depth; ++d)
                rim[(size_t)band * deepest_rim + d][(size_t)k] = by_depth[(size_t)d] - r.level.level - r.level.slope * d;
            rims = rims || r.depth > 0;
        }
        centre[k] = 0.5 * (a0 + a1 - 1);
        rise[k] = level[1].level - level[0].level;
        step = step || std::fabs(rise[k]) > kEdgeStepSignificance * std::hypot(level[0].error, level[1].error);
    }
    // A map without a background or a rim leaves as it came.
    if (step) {
        const std::vector<float> steps = along_edge(rise, centre, along);
        float* step_d = device_copy_of(GPU_SITE, steps.data(), steps.size());
        gpu_launch_2d<cuda_2d_subtract_edge_ramps>(GPU_SITE, (unsigned)nx, (unsigned)ny, map_d, (const float*)step_d,
                                                   nx, ny, vertical);
        device_release(GPU_SITE, step_d);
    }
    if (rims) {
        std::vector<float> spread;
        for (const std::vector<double>& row : rim) {
            const std::vector<float> r = along_edge(row, centre, along);
            spread.insert(spread.end(), r.begin(), r.end());
        }
        float* rims_d = device_copy_of(GPU_SITE, spread.data(), spread.size());
        gpu_launch_1d<cuda_2d_subtract_edge_rims>(GPU_SITE, spread.size(), map_d, (const float*)rims_d, nx, ny,
                                                  deepest_rim, vertical);
        device_release(GPU_SITE, rims_d);
    }
}

}  // namespace

void morvandel_match_edges(float* map_d, int nx, int ny, int depth, int stretch) {
    if (nx < 2 || ny < 2) return;
    match_edges_of(map_d, nx, ny, depth, stretch, true);
    match_edges_of(map_d, nx, ny, depth, stretch, false);
}
