// Particles packed among others: the template's surround expects background
// around a particle, and where other particles stand there they count against
// it. Where a particle has such neighbours, its figure of merit is read again
// with the background taken from the part of the surround they leave free.
#define VORN_UNIT "src/morvandel56"
#include "morvandel56.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "cuda_general.h"
#include "gpu_buffers.h"
#include "gpu_launch.h"
#include "process2d_core.h"
#include "process2d_raw.h"

namespace {

// A position's window: (2 kWindowSteps + 1)^2 positions a step apart, the
// step a tenth of the radius. Packed particles' peaks stand off their centres
// until their neighbours are read from where they stand.
constexpr int kWindowSteps = 2;
constexpr float kWindowStepRadii = 0.1f;
// The first pass looks as far as half a radius: a candidate starts where the
// figure, still lowered by the neighbours, peaks.
constexpr int kFirstWindowSteps = 5;
// The background's map is coarsened to about this radius in its pixels: the
// surround's level changes over a radius, not over a pixel.
constexpr float kCoarseRadius = 16.0f;
// Candidates are the map's peaks, the lower of two within half a radius dropped.
constexpr float kCandidateSpacingRadii = 0.5f;
// The most neighbours a candidate's surround is read without (the nearest).
constexpr int kMostNeighbours = 32;

// The geometry shared by every candidate, in map pixels unless said.
struct CrowdGeometry {
    int nx, ny;           // the figure of merit's map
    int cx, cy, f;        // the coarse map of the background (block means of f x f)
    const double* rows;   // its rows' running sums, cx + 1 per row from 0
    float radius;         // a particle's, the reach of its own disc and of a neighbour's
    float half_x, half_y; // the template's box about its centre
    int least_neighbours; // strong neighbours that make a candidate packed
    float least_background;
    float step;           // the window's step
    int steps;            // and its reach in steps
};

__device__ __forceinline__ double row_sum(const CrowdGeometry& g, int row, int a, int b) {
    const double* r = g.rows + (size_t)row * (g.cx + 1);
    return r[b + 1] - r[a];
}

// The coarse pixels of a row within the chord at height dy of the circle of
// radius rc about centre x c: [a, b], empty when a > b.
__device__ __forceinline__ int2 chord(float c, float dy, float rc) {
    const float h2 = rc * rc - dy * dy;
    if (h2 < 0.0f) return make_int2(1, 0);
    const float h = sqrtf(h2);
    return make_int2((int)ceilf(c - h), (int)floorf(c + h));
}

// Sum and count of a row's box [a, b] less the union of the intervals given.
__device__ void row_less(const CrowdGeometry& g, int row, int a, int b, int2* cut, int k, double& sum, double& count) {
    for (int i = 1; i < k; ++i)  // by their starts
        for (int j = i; j > 0 && cut[j].x < cut[j - 1].x; --j) {
            const int2 t = cut[j];
            cut[j] = cut[j - 1];
            cut[j - 1] = t;
        }
    double s = row_sum(g, row, a, b);
    int n = b - a + 1, covered = a - 1;  // the last pixel taken off
    for (int i = 0; i < k; ++i) {
        const int lo = max(max(cut[i].x, a), covered + 1), hi = min(cut[i].y, b);
        if (lo > hi) continue;
        s -= row_sum(g, row, lo, hi);
        n -= hi - lo + 1;
        covered = hi;
    }
    sum += s;
    count += n;
}

// The surround's level at map position q (its box less its own disc): over
// all of it, and less the discs of the neighbours nb (count k). Returns
// false when too little is left free to read a level from.
__device__ bool surround_levels(const CrowdGeometry& g, float2 q, const float2* nb, int k, float& all, float& free) {
    const float f = (float)g.f, qx = (q.x + 0.5f) / f - 0.5f, qy = (q.y + 0.5f) / f - 0.5f;
    const float rc = g.radius / f, hx = g.half_x / f, hy = g.half_y / f;
    const int y0 = max(0, (int)ceilf(qy - hy)), y1 = min(g.cy - 1, (int)floorf(qy + hy));
    const int x0 = max(0, (int)ceilf(qx - hx)), x1 = min(g.cx - 1, (int)floorf(qx + hx));
    if (x0 > x1 || y0 > y1) return false;
    double sum_all = 0.0, n_all = 0.0, sum_free = 0.0, n_free = 0.0;
    int2 cut[kMostNeighbours + 1];
    for (int y = y0; y <= y1; ++y) {
        cut[0] = chord(qx, (float)y - qy, rc);
        int m = 1;
        row_less(g, y, x0, x1, cut, 1, sum_all, n_all);
        for (int j = 0; j < k; ++j) {
            const float nx = (nb[j].x + 0.5f) / f - 0.5f, ny = (nb[j].y + 0.5f) / f - 0.5f;
            const int2 c = chord(nx, (float)y - ny, rc);
            if (c.x <= c.y) cut[m++] = c;
        }
        row_less(g, y, x0, x1, cut, m, sum_free, n_free);
    }
    if (!(n_all > 0.0) || n_free < g.least_background * n_all) return false;
    if (n_free > (1.0 - MORVANDEL_CROWD_COVER) * n_all) return false;
    all = (float)(sum_all / n_all);
    free = (float)(sum_free / n_free);
    return true;
}

__device__ __forceinline__ size_t map_pixel(const CrowdGeometry& g, float2 q) {
    const int x = min(max((int)lrintf(q.x), 0), g.nx - 1), y = min(max((int)lrintf(q.y), 0), g.ny - 1);
    return (size_t)y * g.nx + x;
}

// One thread per candidate: where it has at least least_neighbours strong
// neighbours (nb_first/nb_list, strong flags), the best over its window of the
// figure of merit with the surround's level read less their discs, and where;
// else its own figure where it stands. weight[class - 1] turns a level into a
// figure for the class of template that gave the pixel's figure.
__global__ void cuda_crowd_rescore(float* value, float2* at, int* packed, const float2* pos, const int* nb_first,
                                   const int* nb_list, const int* strong, const float* fom, const float* cls,
                                   const float* weight, CrowdGeometry g, int count) {
    const int i = (int)(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= count) return;
    const float2 p = pos[i];
    float2 nb[kMostNeighbours];
    int k = 0;
    for (int j = nb_first[i]; j < nb_first[i + 1] && k < kMostNeighbours; ++j)
        if (strong[nb_list[j]]) nb[k++] = pos[nb_list[j]];
    value[i] = fom[map_pixel(g, p)];
    at[i] = p;
    packed[i] = k >= g.least_neighbours;
    if (!packed[i]) return;
    for (int sy = -g.steps; sy <= g.steps; ++sy)
        for (int sx = -g.steps; sx <= g.steps; ++sx) {
            const float2 q = make_float2(p.x + sx * g.step, p.y + sy * g.step);
            if (q.x < 0.0f || q.y < 0.0f || q.x > g.nx - 1 || q.y > g.ny - 1) continue;
            const size_t pixel = map_pixel(g, q);
            float all = 0.0f, free = 0.0f, v = fom[pixel];
            if (!(v == v)) continue;
            if (surround_levels(g, q, nb, k, all, free)) {
                const int c = cls != nullptr ? max(1, (int)cls[pixel]) : 1;
                v += fmaxf(0.0f, weight[c - 1] * (free - all));
            }
            if (v > value[i]) value[i] = v, at[i] = q;
        }
}

// fom[idx[k]] := max(fom[idx[k]], v[k]).
__global__ void cuda_raise_at(float* fom, const unsigned* idx, const float* v, int count) {
    const int k = (int)(blockIdx.x * blockDim.x + threadIdx.x);
    if (k < count && fom[idx[k]] < v[k]) fom[idx[k]] = v[k];
}

// Per square of side s of the map (one thread each): its best pixel's index
// where that is a peak of its 3 x 3 neighbourhood (an equal earlier pixel
// winning), else UINT_MAX, and its figure.
__global__ void cuda_square_peaks(unsigned* peak, float* top_value, const float* fom, int nx, int ny, int s, int sx,
                                  int sy) {
    const int i = (int)(blockIdx.x * blockDim.x + threadIdx.x), j = (int)(blockIdx.y * blockDim.y + threadIdx.y);
    if (i >= sx || j >= sy) return;
    int bx = -1, by = -1;
    float best = -INFINITY;
    for (int y = j * s; y < min(ny, (j + 1) * s); ++y)
        for (int x = i * s; x < min(nx, (i + 1) * s); ++x) {
            const float v = fom[(size_t)y * nx + x];
            if (v > best) best = v, bx = x, by = y;
        }
    unsigned out = UINT_MAX;
    if (bx >= 0) {
        bool top = true;
        for (int y = max(0, by - 1); y <= min(ny - 1, by + 1) && top; ++y)
            for (int x = max(0, bx - 1); x <= min(nx - 1, bx + 1) && top; ++x) {
                const float o = fom[(size_t)y * nx + x];
                top = (x == bx && y == by) || o < best || (o == best && (y > by || (y == by && x > bx)));
            }
        if (top) out = (unsigned)((size_t)by * nx + bx);
    }
    peak[(size_t)j * sx + i] = out;
    top_value[(size_t)j * sx + i] = best;
}

// The candidates: the map's peaks, one at most per square of a third of the
// spacing, the lower of two within the spacing dropped; their figures into
// figure.
std::vector<float2> candidates_of(const float* fom_d, int nx, int ny, float spacing, std::vector<float>& figure) {
    const int s = std::max(1, (int)(spacing / 3.0f)), sx = (nx + s - 1) / s, sy = (ny + s - 1) / s;
    const size_t squares = image_pixels(sx, sy);
    unsigned* peak_d = device_buffer<unsigned>(GPU_SITE, squares);
    float* top_d = device_buffer<float>(GPU_SITE, squares);
    gpu_launch_2d<cuda_square_peaks>(GPU_SITE, (unsigned)sx, (unsigned)sy, peak_d, top_d, fom_d, nx, ny, s, sx, sy);
    std::vector<unsigned> peak(squares);
    std::vector<float> top(squares);
    copy_to_host(GPU_SITE, peak.data(), (const unsigned*)peak_d, squares);
    copy_to_host(GPU_SITE, top.data(), (const float*)top_d, squares);
    device_release(GPU_SITE, peak_d);
    device_release(GPU_SITE, top_d);
    std::vector<std::pair<float, unsigned>> peaks;
    for (size_t k = 0; k < squares; ++k)
        if (peak[k] != UINT_MAX) peaks.push_back({top[k], peak[k]});
    std::sort(peaks.begin(), peaks.end(),
              [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
    const int side = std::max(1, (int)std::ceil(spacing)), bx = nx / side + 1, by = ny / side + 1;
    std::vector<std::vector<int>> bucket((size_t)bx * by);
    std::vector<float2> kept;
    for (const auto& pk : peaks) {
        const int x = (int)(pk.second % (unsigned)nx), y = (int)(pk.second / (unsigned)nx), cx = x / side, cy = y / side;
        bool near = false;
        for (int j = std::max(0, cy - 1); j <= std::min(by - 1, cy + 1) && !near; ++j)
            for (int i = std::max(0, cx - 1); i <= std::min(bx - 1, cx + 1) && !near; ++i)
                for (int k : bucket[(size_t)j * bx + i]) near = near || std::hypot(kept[k].x - x, kept[k].y - y) < spacing;
        if (near) continue;
        bucket[(size_t)cy * bx + cx].push_back((int)kept.size());
        kept.push_back(make_float2((float)x, (float)y));
        figure.push_back(pk.first);
    }
    return kept;
}

// Each candidate's neighbours: those at least nearest away whose disc of
// radius reaches into its box (within reach_x and reach_y of it), the nearest
// kMostNeighbours, as lists one after another (first[i] to first[i + 1]).
void neighbours_of(const std::vector<float2>& pos, float nearest, float reach_x, float reach_y, std::vector<int>& first,
                   std::vector<int>& list) {
    const float side = std::max(1.0f, std::max(reach_x, reach_y));
    int bx = 1, by = 1;
    for (const float2& p : pos) bx = std::max(bx, (int)(p.x / side) + 1), by = std::max(by, (int)(p.y / side) + 1);
    std::vector<std::vector<int>> bucket((size_t)bx * by);
    for (size_t i = 0; i < pos.size(); ++i)
        bucket[(size_t)(int)(pos[i].y / side) * bx + (int)(pos[i].x / side)].push_back((int)i);
    first.assign(1, 0);
    list.clear();
    std::vector<std::pair<float, int>> near;
    for (const float2& p : pos) {
        near.clear();
        const int cx = (int)(p.x / side), cy = (int)(p.y / side);
        for (int j = std::max(0, cy - 1); j <= std::min(by - 1, cy + 1); ++j)
            for (int i = std::max(0, cx - 1); i <= std::min(bx - 1, cx + 1); ++i)
                for (int k : bucket[(size_t)j * bx + i]) {
                    const float dx = pos[k].x - p.x, dy = pos[k].y - p.y, d = std::hypot(dx, dy);
                    if (d >= nearest && std::fabs(dx) <= reach_x && std::fabs(dy) <= reach_y) near.push_back({d, k});
                }
        std::sort(near.begin(), near.end());
        for (size_t k = 0; k < near.size() && k < (size_t)kMostNeighbours; ++k) list.push_back(near[k].second);
        first.push_back((int)list.size());
    }
}

// The running sums of the rows of the map's block means of f x f (cx x cy),
// in double: a row's sum is the difference of two.
std::vector<double> coarse_row_sums(const float* mic_d, int nx, int ny, int f, int& cx, int& cy) {
    cx = nx / f, cy = ny / f;
    std::vector<float> coarse(image_pixels(cx, cy));
    if (f == 1) {
        copy_to_host(GPU_SITE, coarse.data(), mic_d, coarse.size());
    } else {
        float* d = device_buffer<float>(GPU_SITE, coarse.size());
        hcuda_2d_meanshrink(mic_d, d, nx, ny, f);
        copy_to_host(GPU_SITE, coarse.data(), (const float*)d, coarse.size());
        device_release(GPU_SITE, d);
    }
    std::vector<double> rows((size_t)(cx + 1) * cy, 0.0);
    for (int y = 0; y < cy; ++y) {
        double* r = rows.data() + (size_t)y * (cx + 1);
        for (int x = 0; x < cx; ++x) r[x + 1] = r[x] + coarse[(size_t)y * cx + x];
    }
    return rows;
}

// A device copy of h, one element at least (left unset when h is empty).
template <class T>
T* device_of(const std::vector<T>& h) {
    if (h.empty()) return device_buffer<T>(GPU_SITE, 1);
    return device_copy_of(GPU_SITE, h.data(), h.size());
}

// One micrograph's reading of its packed particles: the candidates, where the
// passes read them to stand, their figures and whether each is packed, and
// the device arrays the passes share.
struct CrowdPlan {
    const MorvandelCrowd& crowd;
    CrowdGeometry g{};
    std::vector<float2> pos, from;    // where each candidate is read to stand, and where it started
    std::vector<float> start, value;  // the figure it started from, and its reading
    std::vector<int> strong, packed;
    double* rows_d = nullptr;
    float *weight_d = nullptr, *value_d = nullptr;
    float2* at_d = nullptr;
    int* packed_d = nullptr;

    CrowdPlan(const MorvandelCrowd& c, const float* fom_d, const float* mic_d, int nx, int ny) : crowd(c) {
        pos = candidates_of(fom_d, nx, ny, kCandidateSpacingRadii * c.radius, start);
        from = pos;
        const size_t count = std::max<size_t>(pos.size(), 1);
        g.nx = nx, g.ny = ny;
        g.f = std::max(1, (int)(c.radius / kCoarseRadius));
        rows_d = device_of(coarse_row_sums(mic_d, nx, ny, g.f, g.cx, g.cy));
        g.rows = rows_d;
        g.radius = c.radius, g.half_x = c.half_x, g.half_y = c.half_y;
        g.least_neighbours = MORVANDEL_CROWD_NEIGHBOURS;
        g.least_background = MORVANDEL_CROWD_LEAST_BACKGROUND;
        g.step = std::max(1.0f, std::round(kWindowStepRadii * c.radius));
        weight_d = device_of(c.weights);
        value_d = device_buffer<float>(GPU_SITE, count);
        at_d = device_buffer<float2>(GPU_SITE, count);
        packed_d = device_buffer<int>(GPU_SITE, count);
        value.assign(pos.size(), 0.0f);
        strong.assign(pos.size(), 1);
        packed.assign(pos.size(), 0);
    }
    CrowdPlan(const CrowdPlan&) = delete;
    CrowdPlan& operator=(const CrowdPlan&) = delete;
    ~CrowdPlan() {
        for (void* d : {(void*)rows_d, (void*)weight_d, (void*)value_d, (void*)at_d, (void*)packed_d})
            device_release(GPU_SITE, d);
    }
    int count() const { return (int)pos.size(); }
};

// One pass: every candidate read with the neighbours the last pass read as
// particles (the first: all), over a window of the given reach.
void read_pass(CrowdPlan& plan, const float* fom_d, const float* class_d, int steps) {
    std::vector<int> first, list;
    const MorvandelCrowd& c = plan.crowd;
    neighbours_of(plan.pos, MORVANDEL_CROWD_NEAREST * c.radius, c.half_x + c.radius, c.half_y + c.radius, first, list);
    float2* pos_d = device_of(plan.pos);
    int *first_d = device_of(first), *list_d = device_of(list), *strong_d = device_of(plan.strong);
    plan.g.steps = steps;
    const int count = plan.count();
    GPU_LAUNCH_UNEVEN(cuda_crowd_rescore, gpu_blocks_1d((size_t)count, 32), 32, 0)(
        plan.value_d, plan.at_d, plan.packed_d, (const float2*)pos_d, (const int*)first_d, (const int*)list_d,
        (const int*)strong_d, fom_d, class_d, (const float*)plan.weight_d, plan.g, count);
    gpu_check_launch(GPU_SITE);
    for (void* d : {(void*)pos_d, (void*)first_d, (void*)list_d, (void*)strong_d}) device_release(GPU_SITE, d);
    copy_to_host(GPU_SITE, plan.value.data(), (const float*)plan.value_d, (size_t)count);
    copy_to_host(GPU_SITE, plan.pos.data(), (const float2*)plan.at_d, (size_t)count);
    copy_to_host(GPU_SITE, plan.packed.data(), (const int*)plan.packed_d, (size_t)count);
    for (int i = 0; i < count; ++i) plan.strong[i] = plan.value[i] >= MORVANDEL_CROWD_NEIGHBOUR_SHARE * c.cutoff;
}

// Whether each candidate has at least MORVANDEL_CROWD_NEIGHBOURS neighbours
// within the template's box that reach the cutoff where the passes read them
// to stand.
std::vector<char> among_picks(const CrowdPlan& plan) {
    std::vector<int> first, list;
    const MorvandelCrowd& c = plan.crowd;
    neighbours_of(plan.pos, MORVANDEL_CROWD_NEAREST * c.radius, c.half_x, c.half_y, first, list);
    std::vector<char> among(plan.count(), 0);
    for (int i = 0; i < plan.count(); ++i) {
        int picked = 0;
        for (int j = first[i]; j < first[i + 1]; ++j) picked += plan.value[list[j]] >= c.cutoff;
        among[i] = picked >= MORVANDEL_CROWD_NEIGHBOURS;
    }
    return among;
}

// The packed candidates' figures written where they were read to stand,
// where they reach the margin over the cutoff and exceed the map's. A
// candidate whose own figure reached the cutoff is picked as it stands, and
// keeps its figure and its place, unless it stands among neighbours that
// reach it too (packed particles' peaks stand off their centres); no figure
// is raised within a radius of it (another candidate on the same particle).
void raise_packed(const CrowdPlan& plan, float* fom_d) {
    std::vector<unsigned> idx;
    std::vector<float> raised;
    const float cutoff = plan.crowd.cutoff;
    const std::vector<char> among = among_picks(plan);
    std::vector<float2> kept;  // where the correlation's own picks stand
    for (int i = 0; i < plan.count(); ++i)
        if (plan.start[i] >= cutoff && !among[i]) kept.push_back(plan.from[i]);
    const auto beside_kept = [&](float2 p) {
        for (const float2& k : kept)
            if (std::hypot(p.x - k.x, p.y - k.y) < plan.crowd.radius) return true;
        return false;
    };
    for (int i = 0; i < plan.count(); ++i) {
        if (!plan.packed[i] || (plan.start[i] >= cutoff && !among[i]) ||
            plan.value[i] < MORVANDEL_CROWD_MARGIN * cutoff || beside_kept(plan.pos[i]))
            continue;
        const int x = std::min(std::max((int)std::lrint(plan.pos[i].x), 0), plan.g.nx - 1);
        const int y = std::min(std::max((int)std::lrint(plan.pos[i].y), 0), plan.g.ny - 1);
        idx.push_back((unsigned)((size_t)y * plan.g.nx + x));
        raised.push_back(plan.value[i]);
    }
    if (idx.empty()) return;
    unsigned* idx_d = device_of(idx);
    float* raised_d = device_of(raised);
    gpu_launch_1d<cuda_raise_at>(GPU_SITE, idx.size(), fom_d, (const unsigned*)idx_d, (const float*)raised_d,
                                 (int)idx.size());
    device_release(GPU_SITE, idx_d);
    device_release(GPU_SITE, raised_d);
}

}  // namespace

void morvandel_rescore_crowded(float* fom_d, const float* class_d, const float* mic_d, int nx, int ny,
                               const MorvandelCrowd& crowd) {
    if (image_pixels(nx, ny) == 0 || crowd.weights.empty() || !(crowd.radius >= 1.0f)) return;
    CrowdPlan plan(crowd, fom_d, mic_d, nx, ny);
    if (plan.count() == 0 || plan.g.cx == 0 || plan.g.cy == 0) return;
    for (int pass = 0; pass < MORVANDEL_CROWD_PASSES; ++pass)
        read_pass(plan, fom_d, class_d, pass == 0 ? kFirstWindowSteps : kWindowSteps);
    raise_packed(plan, fom_d);
}
