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
// The centres of the darkest discs come first, the less dark of two within
// 1.6 radii dropped: particles do not overlap, and the gaps of packed
// particles (1.21 radii from three of them on a hexagonal packing, 1.48 from
// four on a square one, at 1.05 diameters) hold none.
constexpr float kDarkestSpacingRadii = 1.6f;
// The discs are read a tenth of a radius apart, the window's step: the window finds the centre.
constexpr float kDarkestStrideRadii = 0.1f;
// A pick centred on its darkest disc takes the highest figure within 0.5
// radii of the centre: its own peak, pushed off it by its neighbours. A
// candidate the passes read to stand farther from its disc's centre (in the
// gap beside a particle, read to stand on it) is not centred.
constexpr float kCentredRadii = 0.5f;
// A peak pushed off its particle's centre by touching neighbours leaves at
// least 0.82 of its figure at the centre; where a disc half as large again as
// its particle lies dark off the particle, the figure there is often 0.65 to
// 0.8 of the particle's peak.
constexpr float kCentreShareOfPeak = 0.8f;
// Touching particles' peaks spread toward each other: a neighbour's slope
// within the picks' least distance (0.8 diameters where it follows from the
// diameter) can stand above a particle's own peak, and the grid, which keeps
// a cell's best only where no neighbouring cell's best is higher and near,
// then drops the particle for a slope its neighbour's own pick stands above.
// A centred pick is raised just above such slopes where the particle has a
// peak of its own (its figure's steepest ascent ends within 0.75 radii of its
// centre), no other peak higher than its figure stands within the least
// distance (two peaks that near are the grid's to choose between), and the
// slope stands at most 1.3 times its figure: a slope far above it belongs to
// a far stronger particle, beside which a peak that low is the noise of its
// surround.
constexpr float kLeastDistanceRadii = 1.6f;
constexpr float kOwnPeakRadii = 0.75f;
constexpr float kMostLift = 1.3f;
// The most neighbours a candidate's surround is read without (the nearest).
constexpr int kMostNeighbours = 32;
// A packed particle has neighbours about it; a candidate whose neighbours
// leave more than 0.7 of a turn free about it stands beside them, as a
// bright step beside the row of dark discs along its dark side does.
constexpr float kPi = 3.14159265358979f;
constexpr float kWidestGap = 1.4f * kPi;

// The geometry shared by every candidate, in map pixels unless said.
struct CrowdGeometry {
    int nx, ny;           // the figure of merit's map
    int cx, cy, f;        // the coarse map of the background (block means of f x f)
    const double* rows;   // its rows' running sums, cx + 1 per row from 0
    float radius;         // the reach of a candidate's own disc: the template's
    float neighbour_radius;  // a neighbour's disc: the particles' (particle_radius)
    float half_x, half_y; // the template's box about its centre
    int least_neighbours; // strong neighbours that make a candidate packed
    float least_background;
    float step;           // the window's step
    int steps;            // and its reach in steps
    int wide_from;        // the first candidate read over the whole reach (those before: kWindowSteps at most)
};

// The sum of a row's pixels [a, b] from its running sums r.
__device__ __forceinline__ double span_sum(const double* r, int a, int b) { return r[b + 1] - r[a]; }

// The coarse pixels within h of x c.
__device__ __forceinline__ int2 span(float c, float h) { return make_int2((int)ceilf(c - h), (int)floorf(c + h)); }

// The coarse pixels of a row within the chord at height dy of the circle of
// radius rc about centre x c: [a, b], empty when a > b.
__device__ __forceinline__ int2 chord(float c, float dy, float rc) {
    const float h2 = rc * rc - dy * dy;
    if (h2 < 0.0f) return make_int2(1, 0);
    return span(c, sqrtf(h2));
}

// A row's box [a, b] (its running sums r, the box's sum whole) with intervals
// taken off it one after another by their starts: what is left of its sum and
// its count.
struct RowCut {
    const double* r;
    int a, b, covered;  // covered: the last pixel taken off
    double sum, count;
    __device__ RowCut(const double* row, int lo, int hi, double whole)
        : r(row), a(lo), b(hi), covered(lo - 1), sum(whole), count(hi - lo + 1) {}
    __device__ void take(int2 c) {
        const int lo = max(max(c.x, a), covered + 1), hi = min(c.y, b);
        if (lo > hi) return;
        sum -= span_sum(r, lo, hi);
        count -= hi - lo + 1;
        covered = hi;
    }
};

// The widest window's side in positions.
constexpr int kMostSide = 2 * kFirstWindowSteps + 1;

// The window's positions a candidate is read at, along x or along y: each in
// map and in coarse pixels, with the box's columns or rows it reaches.
struct WindowAxis {
    float q[kMostSide], c[kMostSide];
    int lo[kMostSide], hi[kMostSide];
};

__device__ void window_axis(WindowAxis& w, float p, float step, int steps, float f, float half, int coarse) {
    for (int s = -steps; s <= steps; ++s) {
        const int k = s + steps;
        w.q[k] = p + s * step;
        w.c[k] = (w.q[k] + 0.5f) / f - 0.5f;
        w.lo[k] = max(0, (int)ceilf(w.c[k] - half));
        w.hi[k] = min(coarse - 1, (int)floorf(w.c[k] + half));
    }
}

// The chords of row y of the discs of radius rc about the centres nc (count
// k) that cross it, into cut by their starts (the earlier first of equal
// ones); their count.
__device__ int row_chords(const float2* nc, int k, int y, float rc, int2* cut) {
    int m = 0;
    for (int j = 0; j < k; ++j) {
        const int2 c = chord(nc[j].x, (float)y - nc[j].y, rc);
        if (c.x > c.y) continue;
        int at = m++;
        for (; at > 0 && c.x < cut[at - 1].x; --at) cut[at] = cut[at - 1];
        cut[at] = c;
    }
    return m;
}

// A position's row less its own chord and the neighbours' (cut, m of them,
// by their starts), taken off together in the order of their starts.
__device__ RowCut free_of_row(RowCut free, int2 own, const int2* cut, int m) {
    bool own_taken = false;
    for (int j = 0; j < m && cut[j].x <= free.b; ++j) {  // those starting past the box take nothing
        if (!own_taken && !(cut[j].x < own.x)) free.take(own), own_taken = true;
        free.take(cut[j]);
    }
    if (!own_taken) free.take(own);
    return free;
}

// The surround's sums at each position of the window: its box less its own
// disc (all) and less the neighbours' discs too (free). Read row by row, so
// that a row's neighbour chords are cut once for every position whose box
// holds it.
struct SurroundSums {
    double all, n_all, free, n_free;
};

__device__ void window_sums(const CrowdGeometry& g, const WindowAxis& wx, const WindowAxis& wy, const float2* nb,
                            int k, SurroundSums* sums) {
    const float f = (float)g.f, rc = g.radius / f, rn = g.neighbour_radius / f;
    const int side = 2 * g.steps + 1;
    float2 nc[kMostNeighbours];
    for (int j = 0; j < k; ++j) nc[j] = make_float2((nb[j].x + 0.5f) / f - 0.5f, (nb[j].y + 0.5f) / f - 0.5f);
    int first = INT_MAX, last = -1;
    for (int s = 0; s < side; ++s) first = min(first, wy.lo[s]), last = max(last, wy.hi[s]);
    int2 cut[kMostNeighbours];
    double box[kMostSide];  // the row's sum within each position's box
    for (int y = first; y <= last; ++y) {
        const int m = row_chords(nc, k, y, rn, cut);
        const double* r = g.rows + (size_t)y * (g.cx + 1);
        for (int sx = 0; sx < side; ++sx) box[sx] = wx.lo[sx] <= wx.hi[sx] ? span_sum(r, wx.lo[sx], wx.hi[sx]) : 0.0;
        for (int sy = 0; sy < side; ++sy) {
            if (y < wy.lo[sy] || y > wy.hi[sy]) continue;
            const float dy = (float)y - wy.c[sy], h2 = rc * rc - dy * dy, h = sqrtf(fmaxf(h2, 0.0f));
            for (int sx = 0; sx < side; ++sx) {
                if (wx.lo[sx] > wx.hi[sx]) continue;
                const int2 own = h2 < 0.0f ? make_int2(1, 0) : span(wx.c[sx], h);
                RowCut all(r, wx.lo[sx], wx.hi[sx], box[sx]);
                all.take(own);
                const RowCut free = free_of_row(RowCut(r, wx.lo[sx], wx.hi[sx], box[sx]), own, cut, m);
                SurroundSums& s = sums[sy * side + sx];
                s.all += all.sum, s.n_all += all.count, s.free += free.sum, s.n_free += free.count;
            }
        }
    }
}

// The surround's levels from its sums: false when too little is left free to
// read a level from, or too much to call the position packed.
__device__ bool surround_levels(const CrowdGeometry& g, const SurroundSums& s, float& all, float& free) {
    if (!(s.n_all > 0.0) || s.n_free < g.least_background * s.n_all) return false;
    if (s.n_free > (1.0 - MORVANDEL_CROWD_COVER) * s.n_all) return false;
    all = (float)(s.all / s.n_all);
    free = (float)(s.free / s.n_free);
    return true;
}

__host__ __device__ __forceinline__ size_t map_pixel(const CrowdGeometry& g, float2 q) {
    const int x = min(max((int)lrintf(q.x), 0), g.nx - 1), y = min(max((int)lrintf(q.y), 0), g.ny - 1);
    return (size_t)y * g.nx + x;
}

// Whether the k neighbours nb of p leave a gap wider than kWidestGap radians
// about it: neighbours all to one side.
__host__ __device__ inline bool to_one_side(float2 p, const float2* nb, int k) {
    float angle[kMostNeighbours];
    for (int j = 0; j < k; ++j) {
        float a = atan2f(nb[j].y - p.y, nb[j].x - p.x);
        int m = j;
        for (; m > 0 && angle[m - 1] > a; --m) angle[m] = angle[m - 1];
        angle[m] = a;
    }
    if (k == 0) return true;
    float widest = angle[0] + 2.0f * kPi - angle[k - 1];
    for (int j = 1; j < k; ++j) widest = fmaxf(widest, angle[j] - angle[j - 1]);
    return widest > kWidestGap;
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
    if (i < g.wide_from) g.steps = min(g.steps, kWindowSteps);
    const float2 p = pos[i];
    float2 nb[kMostNeighbours];
    int k = 0;
    for (int j = nb_first[i]; j < nb_first[i + 1] && k < kMostNeighbours; ++j)
        if (strong[nb_list[j]]) nb[k++] = pos[nb_list[j]];
    value[i] = fom[map_pixel(g, p)];
    at[i] = p;
    packed[i] = k >= g.least_neighbours && !to_one_side(p, nb, k);
    if (!packed[i]) return;
    WindowAxis wx, wy;
    window_axis(wx, p.x, g.step, g.steps, (float)g.f, g.half_x / (float)g.f, g.cx);
    window_axis(wy, p.y, g.step, g.steps, (float)g.f, g.half_y / (float)g.f, g.cy);
    SurroundSums sums[kMostSide * kMostSide] = {};
    window_sums(g, wx, wy, nb, k, sums);
    const int side = 2 * g.steps + 1;
    for (int sy = 0; sy < side; ++sy)
        for (int sx = 0; sx < side; ++sx) {
            const float2 q = make_float2(wx.q[sx], wy.q[sy]);
            if (q.x < 0.0f || q.y < 0.0f || q.x > g.nx - 1 || q.y > g.ny - 1) continue;
            const size_t pixel = map_pixel(g, q);
            float all = 0.0f, free = 0.0f, v = fom[pixel];
            if (!(v == v)) continue;
            if (surround_levels(g, sums[sy * side + sx], all, free)) {
                const int c = cls != nullptr ? max(1, (int)cls[pixel]) : 1;
                v += fmaxf(0.0f, weight[c - 1] * (free - all));
            }
            if (v > value[i]) value[i] = v, at[i] = q;
        }
}

// Whether pixel (x, y) of the map is a peak of its 3 x 3 neighbourhood: no
// neighbour higher, and of equal ones the earliest in row order.
__device__ inline bool is_peak(const float* fom, int nx, int ny, int x, int y) {
    const float v = fom[(size_t)y * nx + x];
    for (int b = max(0, y - 1); b <= min(ny - 1, y + 1); ++b)
        for (int a = max(0, x - 1); a <= min(nx - 1, x + 1); ++a) {
            const float o = fom[(size_t)b * nx + a];
            if (!((a == x && b == y) || o < v || (o == v && (b > y || (b == y && a > x))))) return false;
        }
    return true;
}

// A particle's own peak about its centre: the highest figure within the
// inner radius (own), and the peak of the map its steepest ascent ends on
// (peak, its index; UINT_MAX where that lies farther than reach from the
// centre, the slope of another's peak).
struct OwnPeak {
    float own, peak;
    unsigned at;
};

// The pixel of the map a steepest ascent from (x, y) ends on.
__device__ int2 ascent_end(const float* fom, int nx, int ny, int x, int y, int most_steps) {
    for (int step = 0; step < most_steps; ++step) {
        int bx = x, by = y;
        float best = fom[(size_t)y * nx + x];
        for (int b = max(0, y - 1); b <= min(ny - 1, y + 1); ++b)
            for (int a = max(0, x - 1); a <= min(nx - 1, x + 1); ++a)
                if (fom[(size_t)b * nx + a] > best) best = fom[(size_t)b * nx + a], bx = a, by = b;
        if (bx == x && by == y) break;
        x = bx, y = by;
    }
    return make_int2(x, y);
}

// The micrograph's mean over each ring of a pixel's width (ring r holds the
// pixels whose distance rounds to r, below bins) about a peak of the map: the
// steepest ascent's end from each position (one thread each), so that a pick
// pushed off its particle is read about the peak it belongs to. Sums and
// counts per position and ring, bins each.
__global__ void cuda_ring_profiles(float* sum, float* n, const float* mic, const float* fom, const float2* at, int nx,
                                   int ny, int bins, int count) {
    const int k = (int)(blockIdx.x * blockDim.x + threadIdx.x);
    if (k >= count) return;
    const int2 c = ascent_end(fom, nx, ny, (int)lrintf(at[k].x), (int)lrintf(at[k].y), 2 * bins);
    float* s = sum + (size_t)k * bins;
    float* m = n + (size_t)k * bins;
    for (int b = 0; b < bins; ++b) s[b] = 0.0f, m[b] = 0.0f;
    for (int y = max(0, c.y - bins + 1); y <= min(ny - 1, c.y + bins - 1); ++y)
        for (int x = max(0, c.x - bins + 1); x <= min(nx - 1, c.x + bins - 1); ++x) {
            const int r = (int)lrintf(sqrtf((float)((x - c.x) * (x - c.x) + (y - c.y) * (y - c.y))));
            if (r < bins) s[r] += mic[(size_t)y * nx + x], m[r] += 1.0f;
        }
}

__global__ void cuda_own_peaks(OwnPeak* out, const float* fom, const float2* at, int nx, int ny, float inner,
                               float reach, int count) {
    const int k = (int)(blockIdx.x * blockDim.x + threadIdx.x);
    if (k >= count) return;
    OwnPeak o{-INFINITY, -INFINITY, UINT_MAX};
    int ox = -1, oy = -1;
    const int r = (int)floorf(inner), cx = (int)lrintf(at[k].x), cy = (int)lrintf(at[k].y);
    for (int y = max(0, cy - r); y <= min(ny - 1, cy + r); ++y)
        for (int x = max(0, cx - r); x <= min(nx - 1, cx + r); ++x) {
            const float v = fom[(size_t)y * nx + x];
            if ((float)((x - cx) * (x - cx) + (y - cy) * (y - cy)) <= inner * inner && v > o.own) o.own = v, ox = x, oy = y;
        }
    if (ox >= 0) {
        const int2 e = ascent_end(fom, nx, ny, ox, oy, (int)ceilf(2.0f * reach) + 2);
        if ((float)((e.x - cx) * (e.x - cx) + (e.y - cy) * (e.y - cy)) <= reach * reach && is_peak(fom, nx, ny, e.x, e.y))
            o.at = (unsigned)((size_t)e.y * nx + e.x), o.peak = fom[o.at];
    }
    out[k] = o;
}

// About each centre, between the inner and the outer radius: the highest
// figure (beyond) and the highest peak of the map (rival) other than the
// peaks passed over (over, sorted: own peaks a centred pick stands above);
// -INFINITY where none.
struct Ring {
    float beyond, rival;
};

__device__ bool sorted_holds(const unsigned* v, int n, unsigned x) {
    int lo = 0, hi = n;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (v[mid] < x) lo = mid + 1;
        else hi = mid;
    }
    return lo < n && v[lo] == x;
}

__global__ void cuda_rings(Ring* out, const float* fom, const float2* at, int nx, int ny, float inner, float outer,
                           const unsigned* over, int n_over, int count) {
    const int k = (int)(blockIdx.x * blockDim.x + threadIdx.x);
    if (k >= count) return;
    Ring g{-INFINITY, -INFINITY};
    const int r = (int)floorf(outer), cx = (int)lrintf(at[k].x), cy = (int)lrintf(at[k].y);
    for (int y = max(0, cy - r); y <= min(ny - 1, cy + r); ++y)
        for (int x = max(0, cx - r); x <= min(nx - 1, cx + r); ++x) {
            const float d2 = (float)((x - cx) * (x - cx) + (y - cy) * (y - cy)), v = fom[(size_t)y * nx + x];
            if (d2 <= inner * inner || d2 > outer * outer) continue;
            g.beyond = fmaxf(g.beyond, v);
            if (v > g.rival && is_peak(fom, nx, ny, x, y) && !sorted_holds(over, n_over, (unsigned)((size_t)y * nx + x)))
                g.rival = v;
        }
    out[k] = g;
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
    const unsigned out = bx >= 0 && is_peak(fom, nx, ny, bx, by) ? (unsigned)((size_t)by * nx + bx) : UINT_MAX;
    peak[(size_t)j * sx + i] = out;
    top_value[(size_t)j * sx + i] = best;
}

// Points of a map binned in square cells of a side: every point within a side
// of a position along x and y lies in the 3 x 3 cells about the position's.
struct CellGrid {
    float side;
    int bx, by;
    std::vector<std::vector<int>> cells;
    CellGrid(float s, int nx, int ny)
        : side(s), bx((int)((float)nx / s) + 1), by((int)((float)ny / s) + 1), cells((size_t)bx * by) {}
    int column(float x) const { return std::min(std::max((int)(x / side), 0), bx - 1); }
    int row(float y) const { return std::min(std::max((int)(y / side), 0), by - 1); }
    void add(float2 p, int index) { cells[(size_t)row(p.y) * bx + column(p.x)].push_back(index); }
    // Whether f holds for a point binned about p (each offered until one does).
    template <class F>
    bool any_about(float2 p, F f) const {
        const int cx = column(p.x), cy = row(p.y);
        for (int j = std::max(0, cy - 1); j <= std::min(by - 1, cy + 1); ++j)
            for (int i = std::max(0, cx - 1); i <= std::min(bx - 1, cx + 1); ++i)
                for (int k : cells[(size_t)j * bx + i])
                    if (f(k)) return true;
        return false;
    }
};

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
    CellGrid grid(std::max(1.0f, std::ceil(spacing)), nx, ny);
    std::vector<float2> kept;
    for (const auto& pk : peaks) {
        const float2 p = make_float2((float)(pk.second % (unsigned)nx), (float)(pk.second / (unsigned)nx));
        if (grid.any_about(p, [&](int k) { return std::hypot(kept[k].x - p.x, kept[k].y - p.y) < spacing; })) continue;
        grid.add(p, (int)kept.size());
        kept.push_back(p);
        figure.push_back(pk.first);
    }
    return kept;
}

// Each candidate's neighbours: those at least nearest away whose disc of
// radius reaches into its box (within reach_x and reach_y of it), the nearest
// kMostNeighbours, as lists one after another (first[i] to first[i + 1]).
void neighbours_of(const std::vector<float2>& pos, int nx, int ny, float nearest, float reach_x, float reach_y,
                   std::vector<int>& first, std::vector<int>& list) {
    CellGrid grid(std::max(1.0f, std::max(reach_x, reach_y)), nx, ny);
    for (size_t i = 0; i < pos.size(); ++i) grid.add(pos[i], (int)i);
    first.assign(1, 0);
    list.clear();
    std::vector<std::pair<float, int>> near;
    for (const float2& p : pos) {
        near.clear();
        grid.any_about(p, [&](int k) {
            const float dx = pos[k].x - p.x, dy = pos[k].y - p.y, d = std::hypot(dx, dy);
            if (d >= nearest && std::fabs(dx) <= reach_x && std::fabs(dy) <= reach_y) near.push_back({d, k});
            return false;
        });
        std::sort(near.begin(), near.end());
        for (size_t k = 0; k < near.size() && k < (size_t)kMostNeighbours; ++k) list.push_back(near[k].second);
        first.push_back((int)list.size());
    }
}

// Running sums of the rows of a map (cx x cy), in double, cx + 1 a row from 0:
// a row's sum is the difference of two.
__global__ void cuda_row_running_sums(double* rows, const float* map, int cx, int cy) {
    const int y = (int)(blockIdx.x * blockDim.x + threadIdx.x);
    if (y >= cy) return;
    double* r = rows + (size_t)y * (cx + 1);
    const float* m = map + (size_t)y * cx;
    r[0] = 0.0;
    for (int x = 0; x < cx; ++x) r[x + 1] = r[x] + m[x];
}

// The running sums of the rows of the map's block means of f x f (cx x cy), a
// device array.
double* coarse_row_sums(const float* mic_d, int nx, int ny, int f, int& cx, int& cy) {
    cx = nx / f, cy = ny / f;
    double* rows_d = device_buffer<double>(GPU_SITE, std::max<size_t>((size_t)(cx + 1) * cy, 1));
    float* coarse_d = f == 1 ? nullptr : device_buffer<float>(GPU_SITE, image_pixels(cx, cy));
    if (coarse_d != nullptr) hcuda_2d_meanshrink(mic_d, coarse_d, nx, ny, f);
    const float* coarse = coarse_d != nullptr ? coarse_d : mic_d;
    gpu_launch_1d<cuda_row_running_sums>(GPU_SITE, (size_t)cy, rows_d, coarse, cx, cy);
    if (coarse_d != nullptr) device_release(GPU_SITE, coarse_d);
    return rows_d;
}

// sign times the mean of the coarse map (cx x cy, its rows' running sums)
// over the disc of radius rc about (x, y), the part within the map.
__device__ float disc_mean(const double* rows, int cx, int cy, float x, float y, float rc, float sign) {
    double sum = 0.0, count = 0.0;
    for (int v = max(0, (int)ceilf(y - rc)); v <= min(cy - 1, (int)floorf(y + rc)); ++v) {
        const int2 c = chord(x, (float)v - y, rc);
        const int a = max(0, c.x), b = min(cx - 1, c.y);
        if (a > b) continue;
        sum += span_sum(rows + (size_t)v * (cx + 1), a, b);
        count += b - a + 1;
    }
    return count > 0.0 ? sign * (float)(sum / count) : -INFINITY;
}

// disc_mean about every stride-th pixel of the coarse map along x and y (out: sx x sy).
__global__ void cuda_disc_means(float* out, const double* rows, int cx, int cy, float rc, float sign, int stride,
                                int sx, int sy) {
    const int i = (int)(blockIdx.x * blockDim.x + threadIdx.x), j = (int)(blockIdx.y * blockDim.y + threadIdx.y);
    if (i >= sx || j >= sy) return;
    out[(size_t)j * sx + i] = disc_mean(rows, cx, cy, (float)(i * stride), (float)(j * stride), rc, sign);
}

// A disc larger than its particle is darkest about a plateau, or a rim (the
// fringe a CTF draws), about the particle's centre rather than at it. The
// centre is read as the mean of the positions of a square of side 2 x 0.6
// radii about the darkest disc, each weighed by how much darker its disc is
// than a quarter of the square's range of darkness below the darkest; then
// again about that mean. A disc that fits its particle reads darkest at the
// particle's centre, and nearly only there, so that the mean stays there.
constexpr int kCentreSteps = 6;
constexpr float kCentreStepRadii = 0.1f;
constexpr float kCentreShare = 0.25f;
constexpr int kCentreRounds = 2;

__global__ void cuda_disc_centres(float2* out, const double* rows, int cx, int cy, float rc, float sign, int f,
                                  const float2* at, int count) {
    const int k = (int)(blockIdx.x * blockDim.x + threadIdx.x);
    if (k >= count) return;
    constexpr int side = 2 * kCentreSteps + 1;
    const float step = kCentreStepRadii * rc;
    float x = (at[k].x + 0.5f) / (float)f - 0.5f, y = (at[k].y + 0.5f) / (float)f - 0.5f;
    float d[side * side];
    for (int round = 0; round < kCentreRounds; ++round) {
        float top = -INFINITY, low = INFINITY;
        for (int j = 0; j < side; ++j)
            for (int i = 0; i < side; ++i) {
                const float v =
                    disc_mean(rows, cx, cy, x + (i - kCentreSteps) * step, y + (j - kCentreSteps) * step, rc, sign);
                d[j * side + i] = v;
                if (v > -INFINITY) top = fmaxf(top, v), low = fminf(low, v);
            }
        if (!(top > low)) break;
        const float floor = top - kCentreShare * (top - low);
        double w = 0.0, wx = 0.0, wy = 0.0;
        for (int j = 0; j < side; ++j)
            for (int i = 0; i < side; ++i) {
                const float e = d[j * side + i] - floor;
                if (!(e > 0.0f)) continue;
                w += e, wx += e * (i - kCentreSteps), wy += e * (j - kCentreSteps);
            }
        x += (float)(wx / w) * step, y += (float)(wy / w) * step;
    }
    out[k] = make_float2((x + 0.5f) * (float)f - 0.5f, (y + 0.5f) * (float)f - 0.5f);
}

// value[k] := map[pixel k of at].
__global__ void cuda_gather(float* value, const float* map, const unsigned* at, int count) {
    const int k = (int)(blockIdx.x * blockDim.x + threadIdx.x);
    if (k < count) value[k] = map[at[k]];
}

// A device copy of h, one element at least (left unset when h is empty).
template <class T>
T* device_of(const std::vector<T>& h) {
    if (h.empty()) return device_buffer<T>(GPU_SITE, 1);
    return device_copy_of(GPU_SITE, h.data(), h.size());
}

// The centres of the darkest discs of a particle's radius on the coarse map
// (rows_d its rows' running sums), the less dark of two within
// kDarkestSpacingRadii dropped, in map pixels. Particles are dark where the
// template's surround weighs up (the template inverted, as by default).
std::vector<float2> darkest_discs(const double* rows_d, const CrowdGeometry& g, const MorvandelCrowd& c, float radius) {
    const float rc = radius / (float)g.f;
    const int stride = std::max(1, (int)std::lround(rc * kDarkestStrideRadii));
    const int sx = (g.cx + stride - 1) / stride, sy = (g.cy + stride - 1) / stride;
    float* discs_d = device_buffer<float>(GPU_SITE, std::max<size_t>(image_pixels(sx, sy), 1));
    const float sign = c.weights[0] < 0.0f ? 1.0f : -1.0f;
    gpu_launch_2d<cuda_disc_means>(GPU_SITE, (unsigned)sx, (unsigned)sy, discs_d, rows_d, g.cx, g.cy, rc, sign, stride,
                                   sx, sy);
    std::vector<float> unused;
    std::vector<float2> at;
    const float f = (float)g.f, per = (float)(g.f * stride);
    for (float2 q : candidates_of(discs_d, sx, sy, kDarkestSpacingRadii * radius / per, unused))
        at.push_back(make_float2(std::round((q.x * stride + 0.5f) * f - 0.5f), std::round((q.y * stride + 0.5f) * f - 0.5f)));
    device_release(GPU_SITE, discs_d);
    return at;
}

// The particles' centres about the darkest discs at (cuda_disc_centres), to
// the nearest map pixel.
std::vector<float2> disc_centres(const double* rows_d, const CrowdGeometry& g, const MorvandelCrowd& c,
                                 const std::vector<float2>& at) {
    std::vector<float2> centre(at.size());
    if (at.empty()) return centre;
    const float sign = c.weights[0] < 0.0f ? 1.0f : -1.0f;
    float2* at_d = device_of(at);
    float2* centre_d = device_buffer<float2>(GPU_SITE, at.size());
    gpu_launch_1d<cuda_disc_centres>(GPU_SITE, at.size(), centre_d, rows_d, g.cx, g.cy, c.radius / (float)g.f, sign, g.f,
                                     (const float2*)at_d, (int)at.size());
    copy_to_host(GPU_SITE, centre.data(), (const float2*)centre_d, at.size());
    device_release(GPU_SITE, at_d);
    device_release(GPU_SITE, centre_d);
    for (float2& q : centre) q = make_float2(std::round(q.x), std::round(q.y));
    return centre;
}

// The figures of the map at the positions' pixels.
std::vector<float> figures_at(const float* fom_d, const CrowdGeometry& g, const std::vector<float2>& at) {
    std::vector<float> figure(at.size(), 0.0f);
    if (at.empty()) return figure;
    std::vector<unsigned> pixel;
    for (float2 q : at) pixel.push_back((unsigned)map_pixel(g, q));
    unsigned* pixel_d = device_of(pixel);
    float* figure_d = device_buffer<float>(GPU_SITE, at.size());
    gpu_launch_1d<cuda_gather>(GPU_SITE, at.size(), figure_d, fom_d, (const unsigned*)pixel_d, (int)at.size());
    copy_to_host(GPU_SITE, figure.data(), (const float*)figure_d, at.size());
    device_release(GPU_SITE, pixel_d);
    device_release(GPU_SITE, figure_d);
    return figure;
}

// The particles' radius, read from the micrograph's mean profile over rings
// a pixel wide about the peaks of the strongest candidates (those whose figure
// reaches kProfileLevelShare of the level, the kMostProfiles best): dark
// inside the particle, brightest on the fringe just beyond its edge (the
// fringe a CTF draws, or the background), the edge where the profile crosses
// halfway between the two. The radius given where fewer than kLeastProfiles
// candidates reach that figure, or no edge shows: nothing then tells the
// particles' size.
constexpr int kMostProfiles = 256;
constexpr int kLeastProfiles = 12;
constexpr float kProfileLevelShare = 0.5f;
constexpr float kProfileReach = 1.3f;  // of the radius given: the fringe lies just beyond the edge
// Rings a pixel wide draw an edge only over a radius of some pixels.
constexpr float kLeastProfileRadius = 8.0f;
constexpr float kProfileInnerRadii = 0.3f;  // the particle's darkest ring lies beyond its middle
// A particle's edge: from its darkest ring to the fringe's brightest within
// half the radius given, and a step well above the rings' errors. The peaks of
// the noise, which the template picks for being dark discs of the radius
// given, draw a soft step about as wide as that radius.
constexpr float kEdgeWidestRadii = 0.5f;
constexpr float kEdgeLeastErrors = 8.0f;
// A radius read below this share of the one given is the particles': a
// diameter given up to about a sixth too large, or a particle read a little
// small, keeps the diameter's.
constexpr float kFitShare = 0.85f;
// The mean over the positions of each ring's mean of the micrograph (sign
// times it: dark as the darkest discs read it), rings 0 to bins - 1 about the
// peaks the positions climb to, and each ring's error of that mean.
struct RingProfile {
    std::vector<double> dark, error;
};
RingProfile ring_profile(const float* fom_d, const float* mic_d, const CrowdGeometry& g, const std::vector<float2>& at,
                         int bins, float sign) {
    const int count = (int)at.size();
    float2* at_d = device_of(at);
    float* sum_d = device_buffer<float>(GPU_SITE, (size_t)bins * count);
    float* n_d = device_buffer<float>(GPU_SITE, (size_t)bins * count);
    gpu_launch_1d<cuda_ring_profiles>(GPU_SITE, (size_t)count, sum_d, n_d, mic_d, fom_d, (const float2*)at_d, g.nx, g.ny,
                                      bins, count);
    std::vector<float> sum((size_t)bins * count), n((size_t)bins * count);
    copy_to_host(GPU_SITE, sum.data(), (const float*)sum_d, sum.size());
    copy_to_host(GPU_SITE, n.data(), (const float*)n_d, n.size());
    for (void* d : {(void*)at_d, (void*)sum_d, (void*)n_d}) device_release(GPU_SITE, d);
    RingProfile p{std::vector<double>(bins, 0.0), std::vector<double>(bins, 0.0)};
    std::vector<double> seen(bins, 0.0), square(bins, 0.0);
    for (int k = 0; k < count; ++k)
        for (int b = 0; b < bins; ++b)
            if (n[(size_t)k * bins + b] > 0.0f) {
                const double v = sign * sum[(size_t)k * bins + b] / n[(size_t)k * bins + b];
                p.dark[b] += v, square[b] += v * v, seen[b] += 1.0;
            }
    for (int b = 0; b < bins; ++b) {
        if (!(seen[b] > 1.0)) continue;
        p.dark[b] /= seen[b];
        p.error[b] = std::sqrt(std::max(0.0, square[b] / seen[b] - p.dark[b] * p.dark[b]) / (seen[b] - 1.0));
    }
    return p;
}

// The edge of a particle's profile read with the radius given (see
// measured_radius), or that radius where none shows.
float profile_edge(const RingProfile& p, float radius) {
    const int bins = (int)p.dark.size();
    const int first = std::max(1, (int)std::ceil(kProfileInnerRadii * radius)), last = std::min(bins - 2, (int)radius);
    if (first > last) return radius;
    int inside = first;
    for (int b = first; b <= last; ++b)
        if (p.dark[b] > p.dark[inside]) inside = b;
    int fringe = inside + 1;
    for (int b = inside + 1; b < bins; ++b)
        if (p.dark[b] < p.dark[fringe]) fringe = b;
    const double contrast = p.dark[inside] - p.dark[fringe];
    if ((float)(fringe - inside) > kEdgeWidestRadii * radius ||
        !(contrast > kEdgeLeastErrors * std::hypot(p.error[inside], p.error[fringe])))
        return radius;
    const double half = 0.5 * (p.dark[inside] + p.dark[fringe]);
    for (int b = inside + 1; b <= fringe; ++b)
        if (p.dark[b] <= half) {
            const double over = p.dark[b - 1] - p.dark[b];
            return std::min(radius, (float)(b - 1) + (over > 0.0 ? (float)((p.dark[b - 1] - half) / over) : 1.0f));
        }
    return radius;
}

float measured_radius(const float* fom_d, const float* mic_d, const CrowdGeometry& g, const MorvandelCrowd& c,
                      const std::vector<float2>& at, const std::vector<float>& start) {
    std::vector<int> strong;
    for (size_t k = 0; k < at.size(); ++k)
        if (start[k] >= kProfileLevelShare * c.level) strong.push_back((int)k);
    if ((int)strong.size() < kLeastProfiles || c.radius < kLeastProfileRadius) return c.radius;
    std::stable_sort(strong.begin(), strong.end(), [&](int a, int b) { return start[a] > start[b]; });
    if ((int)strong.size() > kMostProfiles) strong.resize(kMostProfiles);
    std::vector<float2> centre;
    for (int k : strong) centre.push_back(at[k]);
    const int bins = (int)std::ceil(kProfileReach * c.radius) + 1;
    const float sign = c.weights[0] < 0.0f ? 1.0f : -1.0f;
    return profile_edge(ring_profile(fom_d, mic_d, g, centre, bins, sign), c.radius);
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
    std::vector<char> shadowed;       // ends within a radius of a candidate that reads higher
    float particle_radius = 0.0f;     // measured_radius
    double* rows_d = nullptr;
    float *weight_d = nullptr, *value_d = nullptr;
    float2* at_d = nullptr;
    int* packed_d = nullptr;

    CrowdPlan(const MorvandelCrowd& c, const float* fom_d, const float* mic_d, int nx, int ny) : crowd(c) {
        g.nx = nx, g.ny = ny;
        g.f = std::max(1, (int)(c.radius / kCoarseRadius));
        rows_d = coarse_row_sums(mic_d, nx, ny, g.f, g.cx, g.cy);
        g.rows = rows_d;
        pos = candidates(fom_d, c.radius);
        particle_radius = measured_radius(fom_d, mic_d, g, c, pos, start);
        if (particle() < c.radius) pos = candidates(fom_d, particle());
        from = pos;
        const size_t count = std::max<size_t>(pos.size(), 1);
        g.radius = c.radius, g.half_x = c.half_x, g.half_y = c.half_y;
        g.neighbour_radius = particle();
        g.least_neighbours = MORVANDEL_CROWD_NEIGHBOURS;
        g.least_background = MORVANDEL_CROWD_LEAST_BACKGROUND;
        g.step = std::max(1.0f, std::round(kWindowStepRadii * particle()));
        weight_d = device_of(c.weights);
        value_d = device_buffer<float>(GPU_SITE, count);
        at_d = device_buffer<float2>(GPU_SITE, count);
        packed_d = device_buffer<int>(GPU_SITE, count);
        value.assign(pos.size(), 0.0f);
        strong.assign(pos.size(), 1);
        packed.assign(pos.size(), 0);
        shadowed.assign(pos.size(), 0);
    }
    CrowdPlan(const CrowdPlan&) = delete;
    CrowdPlan& operator=(const CrowdPlan&) = delete;
    ~CrowdPlan() {
        for (void* d : {(void*)rows_d, (void*)weight_d, (void*)value_d, (void*)at_d, (void*)packed_d})
            device_release(GPU_SITE, d);
    }
    int count() const { return (int)pos.size(); }
    // The particles' radius: the one measured where they are evidently
    // smaller than the diameter (smaller_than_diameter), else the diameter's.
    float particle() const { return particle_radius < kFitShare * crowd.radius ? particle_radius : crowd.radius; }

    // The candidates: the centres of the darkest discs (a particle's own disc
    // is darkest about its centre however its neighbours stand, where the
    // figure's peak stands off it), then the figure's peaks farther than a
    // radius from those; their figures into start.
    std::vector<float2> candidates(const float* fom_d, float radius) {
        std::vector<float2> at = darkest_discs(rows_d, g, crowd, radius);
        g.wide_from = (int)at.size();  // a darkest disc stands near its particle's centre
        CellGrid grid(std::max(1.0f, radius), g.nx, g.ny);
        for (size_t k = 0; k < at.size(); ++k) grid.add(at[k], (int)k);
        std::vector<float> unused;
        for (float2 q : candidates_of(fom_d, g.nx, g.ny, kCandidateSpacingRadii * radius, unused))
            if (!grid.any_about(q, [&](int k) { return std::hypot(at[k].x - q.x, at[k].y - q.y) < radius; }))
                at.push_back(q);
        start = figures_at(fom_d, g, at);
        return at;
    }
};

// Whether each candidate ends within a radius of one that reads higher (of
// equal ones, the earlier): particles do not overlap, so the two read one
// particle, and it counts once among its neighbours' neighbours.
std::vector<char> beside_higher(const CrowdPlan& plan) {
    const float radius = plan.particle();
    std::vector<int> order(plan.count());
    for (int i = 0; i < plan.count(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return plan.value[a] > plan.value[b]; });
    CellGrid grid(std::max(1.0f, radius), plan.g.nx, plan.g.ny);
    std::vector<char> beside(plan.count(), 0);
    for (int i : order) {
        const float2 p = plan.pos[i];
        beside[i] = grid.any_about(
            p, [&](int k) { return std::hypot(plan.pos[k].x - p.x, plan.pos[k].y - p.y) < radius; });
        if (!beside[i]) grid.add(p, i);
    }
    return beside;
}

// One pass: every candidate read with the neighbours the last pass read as
// particles (the first: all), over a window of the given reach.
void read_pass(CrowdPlan& plan, const float* fom_d, const float* class_d, int steps) {
    std::vector<int> first, list;
    const MorvandelCrowd& c = plan.crowd;
    const float r = plan.particle();
    neighbours_of(plan.pos, plan.g.nx, plan.g.ny, MORVANDEL_CROWD_NEAREST * r, c.half_x + r, c.half_y + r, first, list);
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
    plan.shadowed = beside_higher(plan);
    for (int i = 0; i < count; ++i)
        plan.strong[i] = !plan.shadowed[i] && plan.value[i] >= MORVANDEL_CROWD_NEIGHBOUR_SHARE * c.level;
}

// Whether each candidate has at least MORVANDEL_CROWD_NEIGHBOURS neighbours
// within the template's box that reach the level where the passes read them
// to stand.
std::vector<int> picked_neighbours(const CrowdPlan& plan) {
    std::vector<int> first, list;
    const MorvandelCrowd& c = plan.crowd;
    neighbours_of(plan.pos, plan.g.nx, plan.g.ny, MORVANDEL_CROWD_NEAREST * plan.particle(), c.half_x, c.half_y, first,
                  list);
    std::vector<int> picked(plan.count(), 0);
    for (int i = 0; i < plan.count(); ++i)
        for (int j = first[i]; j < first[i + 1]; ++j)
            picked[i] += !plan.shadowed[list[j]] && plan.value[list[j]] >= c.level;
    return picked;
}

// The own peaks about the centres (OwnPeak).
std::vector<OwnPeak> own_peaks(const float* fom_d, const CrowdGeometry& g, const std::vector<float2>& at, float inner,
                               float reach) {
    std::vector<OwnPeak> own(at.size());
    if (at.empty()) return own;
    float2* at_d = device_of(at);
    OwnPeak* own_d = device_buffer<OwnPeak>(GPU_SITE, at.size());
    gpu_launch_1d<cuda_own_peaks>(GPU_SITE, at.size(), own_d, fom_d, (const float2*)at_d, g.nx, g.ny, inner, reach,
                                  (int)at.size());
    copy_to_host(GPU_SITE, own.data(), (const OwnPeak*)own_d, at.size());
    device_release(GPU_SITE, at_d);
    device_release(GPU_SITE, own_d);
    return own;
}

// The rings about the centres (Ring), over the sorted peaks passed over.
std::vector<Ring> rings(const float* fom_d, const CrowdGeometry& g, const std::vector<float2>& at, float inner,
                        float outer, const std::vector<unsigned>& over) {
    std::vector<Ring> ring(at.size());
    if (at.empty()) return ring;
    float2* at_d = device_of(at);
    unsigned* over_d = device_of(over);
    Ring* ring_d = device_buffer<Ring>(GPU_SITE, at.size());
    gpu_launch_1d<cuda_rings>(GPU_SITE, at.size(), ring_d, fom_d, (const float2*)at_d, g.nx, g.ny, inner, outer,
                              (const unsigned*)over_d, (int)over.size(), (int)at.size());
    copy_to_host(GPU_SITE, ring.data(), (const Ring*)ring_d, at.size());
    for (void* d : {(void*)at_d, (void*)over_d, (void*)ring_d}) device_release(GPU_SITE, d);
    return ring;
}

// The map pixel nearest a position.
unsigned pixel_at(const CrowdGeometry& g, float2 q) { return (unsigned)map_pixel(g, q); }

// The figures of the centred picks at the centres: the best of each one's
// reading and the highest figure within kCentredRadii of its centre (own, as
// particle_centres read it), raised to the slopes of its neighbours' peaks
// within the least distance where those stand above it (see
// kLeastDistanceRadii).
std::vector<float> centred_figures(const CrowdPlan& plan, const float* fom_d, const std::vector<float2>& centres,
                                   const std::vector<OwnPeak>& own, const std::vector<float>& reading) {
    const float radius = plan.crowd.radius, least = MORVANDEL_CROWD_MARGIN * plan.crowd.level;
    std::vector<float> figure(centres.size());
    std::vector<unsigned> over;  // own peaks the centred picks stand above: no rival of another's
    for (size_t k = 0; k < centres.size(); ++k) {
        figure[k] = std::max(own[k].own, reading[k]);
        if (figure[k] >= least && own[k].at != UINT_MAX && own[k].peak <= figure[k]) over.push_back(own[k].at);
    }
    std::sort(over.begin(), over.end());
    const std::vector<Ring> ring = rings(fom_d, plan.g, centres, kCentredRadii * radius, kLeastDistanceRadii * radius, over);
    for (size_t k = 0; k < centres.size(); ++k)
        if (own[k].at != UINT_MAX && ring[k].rival < figure[k] && ring[k].beyond <= kMostLift * figure[k])
            figure[k] = std::max(figure[k], ring[k].beyond);
    return figure;
}

// Whether the particles are evidently smaller than the diameter given
// (measured_radius below kFitShare of its radius): a disc larger than its
// particle correlates best at the particle's centre, and its darkness about
// the particle says nothing of where that lies.
bool smaller_than_diameter(const CrowdPlan& plan) { return plan.particle() < plan.crowd.radius; }

// Where the picks of the centred candidates stand: about each one's darkest
// disc, the centre of the disc's darkness (disc_centres); and whether that is
// on its particle (on_particle): where the figure there falls below
// kCentreShareOfPeak of the highest within kCentredRadii of it, a disc larger
// than its particle lies dark off the particle, and the correlation's own
// peak is left to stand. A peak pushed off its centre by its neighbours reads
// at the centre nearly as high as on itself. own: the own peaks about the
// centres (OwnPeak).
std::vector<float2> particle_centres(const CrowdPlan& plan, const float* fom_d, const std::vector<int>& centred,
                                     std::vector<OwnPeak>& own, std::vector<char>& on_particle) {
    std::vector<float2> darkest;
    for (int i : centred) darkest.push_back(plan.from[i]);
    const std::vector<float2> centre = disc_centres(plan.rows_d, plan.g, plan.crowd, darkest);
    const float radius = plan.crowd.radius;
    own = own_peaks(fom_d, plan.g, centre, kCentredRadii * radius, kOwnPeakRadii * radius);
    const std::vector<float> figure = figures_at(fom_d, plan.g, centre);
    on_particle.assign(centre.size(), 0);
    if (smaller_than_diameter(plan)) return centre;
    for (size_t k = 0; k < centre.size(); ++k) on_particle[k] = figure[k] >= kCentreShareOfPeak * own[k].own;
    return centre;
}

// The packed candidates' figures written where they were read to stand,
// where they reach the margin over the level and exceed the map's. A
// candidate whose own figure reached the level is picked as it stands, and
// keeps its figure, unless it stands among neighbours that reach it too
// (packed particles' peaks stand off their centres); no figure is raised
// within a radius of it (another candidate on the same particle). A
// particle whose own figure at its darkest disc's centre reaches the level is
// picked at that centre where a neighbour that reaches the level stands in
// its box: the correlation's peak is pushed off
// the centre, away from the neighbour, by up to about a quarter of a diameter. There
// it takes the best of its reading and the highest figure within
// kCentredRadii of the centre (its own peak's), or the slope of a neighbour's
// peak above that (centred_figures), just above it so that the peak off the
// centre gives way.
void raise_packed(const CrowdPlan& plan, float* fom_d) {
    std::vector<unsigned> idx;
    std::vector<float> raised;
    const float level = plan.crowd.level;
    const std::vector<int> picked = picked_neighbours(plan);
    std::vector<char> among(plan.count());
    for (int i = 0; i < plan.count(); ++i) among[i] = picked[i] >= MORVANDEL_CROWD_NEIGHBOURS;
    const auto as_it_stands = [&](int i) { return plan.start[i] >= level && !among[i]; };
    std::vector<float2> kept;  // where the correlation's own picks stand
    const float particle = plan.particle();
    CellGrid grid(std::max(1.0f, particle), plan.g.nx, plan.g.ny);
    for (int i = 0; i < plan.count(); ++i)
        if (as_it_stands(i)) grid.add(plan.from[i], (int)kept.size()), kept.push_back(plan.from[i]);
    const auto beside_kept = [&](float2 p) {
        return grid.any_about(p, [&](int k) { return std::hypot(p.x - kept[k].x, p.y - kept[k].y) < particle; });
    };
    std::vector<int> centred;  // candidates whose pick stands at their darkest disc's centre
    std::vector<float> reading;  // and the figure each was read to raise, else none
    for (int i = 0; i < plan.count(); ++i) {
        if (plan.shadowed[i]) continue;
        const bool raise = plan.packed[i] && !as_it_stands(i) && plan.value[i] >= MORVANDEL_CROWD_MARGIN * level &&
                           !beside_kept(plan.pos[i]);
        const float2 moved = make_float2(plan.pos[i].x - plan.from[i].x, plan.pos[i].y - plan.from[i].y);
        const bool darkest = i < plan.g.wide_from && picked[i] >= 1 &&
                             std::hypot(moved.x, moved.y) <= kCentredRadii * plan.crowd.radius;
        if (darkest && plan.start[i] >= level) {
            centred.push_back(i);
            reading.push_back(raise ? plan.value[i] : -INFINITY);
        } else if (raise) {
            idx.push_back(pixel_at(plan.g, plan.pos[i]));
            raised.push_back(plan.value[i]);
        }
    }
    std::vector<char> on_particle;
    std::vector<OwnPeak> own;
    std::vector<float2> centres = particle_centres(plan, fom_d, centred, own, on_particle);
    size_t n = 0;
    for (size_t k = 0; k < centres.size(); ++k)
        if (on_particle[k]) centres[n] = centres[k], own[n] = own[k], centred[n] = centred[k], reading[n] = reading[k], ++n;
    centres.resize(n), own.resize(n), centred.resize(n), reading.resize(n);
    const std::vector<float> figure = centred_figures(plan, fom_d, centres, own, reading);
    for (size_t k = 0; k < centred.size(); ++k) {
        if (figure[k] < MORVANDEL_CROWD_MARGIN * level) continue;  // a figure moved is one raised there
        idx.push_back(pixel_at(plan.g, centres[k]));
        raised.push_back(std::nextafter(figure[k], INFINITY));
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
