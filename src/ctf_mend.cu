// What the spectrum must not see: outlier pixels and areas far from the
// micrograph's level, found on a grid of cells and mended on the device.
//
// One pass over the image gives each cell its sum, lowest and highest pixel,
// and one pixel less the cell's mean: the noise deviation is taken robustly
// from those (cells that hold no data, one value throughout, left aside), so
// that neither outliers nor ice gradients widen it. Only cells with a pixel far
// from their own mean are read again, for the pixels far from the median level
// of the cells about them. The areas are cells far from a plane fitted robustly
// to the levels of the cells of the micrograph's brightest part, so that a ramp
// of the ice is no area and contamination may cover most of it. Each connected
// area, and that level part, is tested for the specimen by how far its cells'
// levels vary beyond its pixels' noise: one that carries it is kept, brought to
// the plane's level and the reference part's scale; one that does not is
// filled at the plane's level; so is a compact part of the level part, beyond
// the cells' own spread but within the noise's bound, that holds shot noise
// alone at its counts (a hole of vacuum). Fills are widened and fade into the
// micrograph, and the edge between two parts kept is filled the same way, so
// that nothing is left with an edge that would ring.
#define VORN_UNIT "src/ctf"
#include "ctf_mend.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "cuda_general.h"
#include "gpu_buffers.h"
#include "gpu_launch.h"
#include "robust_stats.h"
#include "select_kth.h"

namespace {

constexpr size_t kNoiseSample = 1u << 14;
// Cells whose levels' spread is taken, at most (evenly spread over the grid).
constexpr size_t kCellSample = 1u << 12;

__host__ __device__ inline int cell_extent(int n, int i) { return min(MEND_CELL, n - i * MEND_CELL); }

// Per cell: the sum, lowest and highest pixel, and one pixel less the cell's
// mean (a sample of the noise that costs no read of its own; the pixel's place
// in the cell changes from cell to cell). Each column of the cell keeps its
// own running values, so a row is read as one vector.
__global__ void cuda_2d_mend_cell_stats(const float* __restrict__ in, int nx, int ny, int cx, int cy, float* sum,
                                        float* lo, float* hi, float* residual) {
    const int i = (int)(blockIdx.x * blockDim.x + threadIdx.x), j = (int)(blockIdx.y * blockDim.y + threadIdx.y);
    if (i >= cx || j >= cy) return;
    const int w = cell_extent(nx, i), h = cell_extent(ny, j);
    float s[MEND_CELL], a[MEND_CELL], b[MEND_CELL];
    for (int k = 0; k < MEND_CELL; ++k) s[k] = 0.0f, a[k] = INFINITY, b[k] = -INFINITY;
    const float* p = in + (size_t)j * MEND_CELL * nx + (size_t)i * MEND_CELL;
    int y = 0;
    // Four rows a step: their own sum, lowest and highest first, so each
    // column's running values are updated once per four pixels.
    for (; y + 3 < h; y += 4, p += 4 * (size_t)nx)
        for (int k = 0; k < w; ++k) {
            const float u = p[k], v = p[k + nx], q = p[k + 2 * (size_t)nx], r = p[k + 3 * (size_t)nx];
            s[k] += (u + v) + (q + r);
            const float l1 = u < v ? u : v, l2 = q < r ? q : r, h1 = u > v ? u : v, h2 = q > r ? q : r;
            const float l = l1 < l2 ? l1 : l2, m = h1 > h2 ? h1 : h2;
            a[k] = l < a[k] ? l : a[k];
            b[k] = m > b[k] ? m : b[k];
        }
    for (; y < h; ++y, p += nx)
        for (int k = 0; k < w; ++k) {
            const float v = p[k];
            s[k] += v;
            a[k] = v < a[k] ? v : a[k];
            b[k] = v > b[k] ? v : b[k];
        }
    float ts = 0.0f, ta = INFINITY, tb = -INFINITY;
    for (int k = 0; k < w; ++k) ts += s[k], ta = fminf(ta, a[k]), tb = fmaxf(tb, b[k]);
    const size_t c = (size_t)j * cx + i;
    sum[c] = ts;
    lo[c] = ta;
    hi[c] = tb;
    const int rx = (3 * i + 7 * j) % w, ry = (5 * i + 3 * j) % h;
    residual[c] = in[(size_t)(j * MEND_CELL + ry) * nx + (size_t)i * MEND_CELL + rx] - ts / (float)(w * h);
}

// One thread per listed cell: the bit of each pixel farther than its bound
// from the cell's reference level, and the cell's sum with those pixels at it.
__global__ void cuda_2d_mend_find_outliers(const float* in, int nx, int ny, int cx, const int* cells, const float* ref,
                                           const float* bounds, unsigned* bits, float* sums, int n) {
    const int k = (int)(blockIdx.x * blockDim.x + threadIdx.x);
    if (k >= n) return;
    const int i = cells[k] % cx, j = cells[k] / cx, w = cell_extent(nx, i), h = cell_extent(ny, j);
    unsigned* b = bits + (size_t)k * MEND_CELL_WORDS;
    for (int q = 0; q < MEND_CELL_WORDS; ++q) b[q] = 0u;
    const float r = ref[k], bound = bounds[k];
    float s = 0.0f;
    for (int y = 0; y < h; ++y) {
        const float* row = in + (size_t)(j * MEND_CELL + y) * nx + (size_t)i * MEND_CELL;
        for (int x = 0; x < w; ++x) {
            const bool out = fabsf(row[x] - r) > bound;
            const int bit = y * MEND_CELL + x;
            if (out) b[bit / 32] |= 1u << (bit % 32);
            s += out ? r : row[x];
        }
    }
    sums[k] = s;
}

// The median of each listed cell's pixels: its level, whatever a minority of
// outliers in it (a hot column crosses every cell it passes).
__global__ void cuda_2d_mend_cell_median(const float* in, int nx, int ny, int cx, const int* cells, float* med, int n) {
    const int k = (int)(blockIdx.x * blockDim.x + threadIdx.x);
    if (k >= n) return;
    const int i = cells[k] % cx, j = cells[k] / cx, w = cell_extent(nx, i), h = cell_extent(ny, j);
    float v[MEND_CELL * MEND_CELL];
    int m = 0;
    for (int y = 0; y < h; ++y) {
        const float* row = in + (size_t)(j * MEND_CELL + y) * nx + (size_t)i * MEND_CELL;
        for (int x = 0; x < w; ++x) v[m++] = row[x];
    }
    med[k] = select_kth(v, m, m / 2);
}

// The root mean square of each listed cell's pixels about its mean.
__global__ void cuda_2d_mend_cell_deviation(const float* in, int nx, int ny, int cx, const int* cells, float* dev,
                                            int n) {
    const int k = (int)(blockIdx.x * blockDim.x + threadIdx.x);
    if (k >= n) return;
    const int i = cells[k] % cx, j = cells[k] / cx, w = cell_extent(nx, i), h = cell_extent(ny, j);
    double s = 0.0, s2 = 0.0;
    for (int y = 0; y < h; ++y) {
        const float* row = in + (size_t)(j * MEND_CELL + y) * nx + (size_t)i * MEND_CELL;
        for (int x = 0; x < w; ++x) s += row[x], s2 += (double)row[x] * row[x];
    }
    const double m = s / (w * h), v = s2 / (w * h) - m * m;
    dev[k] = (float)sqrt(v > 0.0 ? v : 0.0);
}

__global__ void cuda_2d_mend_replace(float* img, int nx, int cx, const int* cells, const float* ref,
                                     const unsigned* bits, float scale, int n) {
    const int k = (int)(blockIdx.x * blockDim.x + threadIdx.x);
    if (k >= n) return;
    const int i = cells[k] % cx, j = cells[k] / cx;
    const unsigned* b = bits + (size_t)k * MEND_CELL_WORDS;
    const float v = ref[k] * scale;
    for (int bit = 0; bit < MEND_CELL * MEND_CELL; ++bit)
        if (b[bit / 32] & (1u << (bit % 32)))
            img[(size_t)(j * MEND_CELL + bit / MEND_CELL) * nx + (size_t)i * MEND_CELL + bit % MEND_CELL] = v;
}

// The two cells about position p (pixels) whose centres enclose it, and the
// share of the second; clamped at the grid's ends.
__host__ __device__ inline void cell_pair(int p, int c, int& c0, int& c1, float& f) {
    const float u = ((float)p + 0.5f) / (float)MEND_CELL - 0.5f;
    const float fl = floorf(u);
    c0 = (int)fl;
    f = u - fl;
    c1 = c0 + 1;
    if (c0 < 0) c0 = 0, f = 0.0f;
    if (c1 > c - 1) c1 = c - 1;
}

__host__ __device__ inline float bilinear_cells(const float* g, int cx, int i0, int i1, int j0, int j1, float fx,
                                                float fy) {
    const float top = g[(size_t)j0 * cx + i0] * (1.0f - fx) + g[(size_t)j0 * cx + i1] * fx;
    const float bottom = g[(size_t)j1 * cx + i0] * (1.0f - fx) + g[(size_t)j1 * cx + i1] * fx;
    return top * (1.0f - fy) + bottom * fy;
}

// A cell whose pixels keep their values where no fill weighs on them.
__host__ __device__ inline bool as_is(const float* gain, const float* own, const float* level, size_t c) {
    return gain[c] == 1.0f && own[c] == level[c];
}

// One thread per pixel row of a listed cell: each pixel taken about its own
// level by the gain, then blended towards the fill level by its weight, all
// bilinear between the cells' centres.
__global__ void cuda_2d_mend_fill(float* img, int nx, int ny, int cx, int cy, const int* cells, const float* weight,
                                  const float* level, const float* gain, const float* own, float scale, int n) {
    const int t = (int)(blockIdx.x * blockDim.x + threadIdx.x);
    if (t >= n * MEND_CELL) return;
    const int k = t / MEND_CELL, i = cells[k] % cx, j = cells[k] / cx, y = j * MEND_CELL + t % MEND_CELL;
    if (y >= ny) return;
    int j0, j1, i0, i1;
    float fy, fx;
    cell_pair(y, cy, j0, j1, fy);
    float* row = img + (size_t)y * nx;
    for (int x = i * MEND_CELL; x < min(nx, (i + 1) * MEND_CELL); ++x) {
        cell_pair(x, cx, i0, i1, fx);
        const float w = bilinear_cells(weight, cx, i0, i1, j0, j1, fx, fy);
        const bool unscaled =
            as_is(gain, own, level, (size_t)j0 * cx + i0) && as_is(gain, own, level, (size_t)j0 * cx + i1) &&
            as_is(gain, own, level, (size_t)j1 * cx + i0) && as_is(gain, own, level, (size_t)j1 * cx + i1);
        if (w <= 0.0f && unscaled) continue;
        const float l = bilinear_cells(level, cx, i0, i1, j0, j1, fx, fy) * scale;
        float v = row[x];
        if (!unscaled)
            v = l + bilinear_cells(gain, cx, i0, i1, j0, j1, fx, fy) *
                        (v - bilinear_cells(own, cx, i0, i1, j0, j1, fx, fy) * scale);
        row[x] = w * l + (1.0f - w) * v;
    }
}

void release(void* p) {
    if (p != nullptr) device_release(GPU_SITE, p);
}

// A plane over the cells, a + b x + c y with x, y from -1 to 1 across the grid.
struct Plane {
    double a = 0, b = 0, c = 0;
    double at(int i, int j, int cx, int cy) const {
        return a + b * (2.0 * (i + 0.5) / cx - 1.0) + c * (2.0 * (j + 0.5) / cy - 1.0);
    }
};

// The plane fitted by least squares to the cells marked in use, each weighted
// by its pixels; the old plane where they do not fix one.
Plane fit_plane(const Plane& old, const std::vector<float>& v, const std::vector<float>& pixels,
                const std::vector<char>& use, int cx, int cy) {
    double m[3][3] = {}, r[3] = {};
    for (int j = 0; j < cy; ++j)
        for (int i = 0; i < cx; ++i) {
            const size_t c = (size_t)j * cx + i;
            if (!use[c]) continue;
            const double e[3] = {1.0, 2.0 * (i + 0.5) / cx - 1.0, 2.0 * (j + 0.5) / cy - 1.0}, w = pixels[c];
            for (int p = 0; p < 3; ++p) {
                r[p] += w * e[p] * v[c];
                for (int q = 0; q < 3; ++q) m[p][q] += w * e[p] * e[q];
            }
        }
    // Cramer's rule on the 3 x 3 normal equations.
    const auto det = [](const double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const double d = det(m);
    if (!(std::fabs(d) > 1e-12 * std::pow(m[0][0], 3))) return old;
    double s[3];
    for (int p = 0; p < 3; ++p) {
        double t[3][3];
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) t[a][b] = b == p ? r[a] : m[a][b];
        s[p] = det(t) / d;
    }
    Plane out;
    out.a = s[0], out.b = s[1], out.c = s[2];
    return out;
}

// The plane of the level robustly fitted to the cells that hold data from the
// level start: refitted to the cells within bound of it until it settles,
// bound being the larger of the noise's and the cells' own robust deviations
// about it times their factors. The cells' residuals come back in r, and the
// cells' own term of the bound in cell_bound.
Plane fit_level(const MicMend& m, float start, const std::vector<float>& mean, const std::vector<float>& pixels,
                const std::vector<char>& data, std::vector<float>& r, float& bound, float& cell_bound) {
    const size_t n = mean.size();
    Plane plane;
    plane.a = start;
    std::vector<char> use(n);
    std::vector<float> work;
    size_t step = n > kCellSample ? (n + kCellSample - 1) / kCellSample : 1;
    if (step > 1 && step % 2 == 0) ++step;
    for (int round = 0;; ++round) {
        for (int j = 0; j < m.cy; ++j)
            for (int i = 0; i < m.cx; ++i) {
                const size_t c = (size_t)j * m.cx + i;
                r[c] = (float)(mean[c] - plane.at(i, j, m.cx, m.cy));
            }
        // The cells' spread about the level, of those near it (of an evenly
        // spread sample of them).
        work.clear();
        for (size_t c = 0; c < n; c += step)
            if (round == 0 ? data[c] != 0 : use[c] != 0) work.push_back(r[c]);
        cell_bound = MEND_AREA_CELL_DEVIATIONS * cpu_robust_deviation(work);
        bound = std::max(MEND_AREA_DEVIATIONS * m.noise, cell_bound);
        if (round == 4) return plane;
        bool same = round > 0;
        for (size_t c = 0; c < n; ++c) {
            const char near = data[c] && std::fabs(r[c]) <= bound;
            same = same && use[c] == near;
            use[c] = near;
        }
        if (same) return plane;
        plane = fit_plane(plane, mean, pixels, use, m.cx, m.cy);
    }
}

// Part labels of the cells: no data, the level part, and each connected
// (8 neighbours) area beyond bound from the level, numbered from 1.
constexpr int kNoData = -1;
int label_parts(const MicMend& m, const std::vector<float>& r, float bound, const std::vector<char>& data,
                std::vector<int>& label) {
    const size_t n = r.size();
    label.assign(n, 0);
    for (size_t c = 0; c < n; ++c)
        if (!data[c]) label[c] = kNoData;
    int parts = 1;
    std::vector<int> stack;
    for (size_t c0 = 0; c0 < n; ++c0) {
        if (label[c0] != 0 || !(std::fabs(r[c0]) > bound)) continue;
        label[c0] = parts;
        stack.assign(1, (int)c0);
        while (!stack.empty()) {
            const int c = stack.back(), i = c % m.cx, j = c / m.cx;
            stack.pop_back();
            for (int b = std::max(0, j - 1); b <= std::min(m.cy - 1, j + 1); ++b)
                for (int a = std::max(0, i - 1); a <= std::min(m.cx - 1, i + 1); ++a) {
                    const size_t q = (size_t)b * m.cx + a;
                    if (label[q] != 0 || !(std::fabs(r[q]) > bound)) continue;
                    label[q] = parts;
                    stack.push_back((int)q);
                }
        }
        ++parts;
    }
    return parts;
}

// What the specimen test finds of one part.
struct Part {
    double pixels = 0.0;
    double level = 0.0;      // its cells' mean level
    int cells = 0, inner = 0;
    float noise = 0.0f;      // its pixels' deviation about their cells' levels
    float structure = 0.0f;  // its cells' spread over what the noise gives them (0: not tested)
    bool kept = false;
    float gain = 1.0f;
};

// The root mean square deviation of the pixels about their cell's mean, of
// each listed cell.
std::vector<float> cell_deviations(const MicMend& m, const float* d_image, const std::vector<int>& cells) {
    std::vector<float> dev(cells.size());
    if (cells.empty()) return dev;
    int* d_cells = device_copy_of(GPU_SITE, cells.data(), cells.size());
    float* d_dev = device_buffer<float>(GPU_SITE, cells.size());
    gpu_launch_1d<cuda_2d_mend_cell_deviation>(GPU_SITE, cells.size(), d_image, m.nx, m.ny, m.cx, (const int*)d_cells,
                                               d_dev, (int)cells.size());
    copy_to_host(GPU_SITE, dev.data(), (const float*)d_dev, dev.size());
    device_release(GPU_SITE, d_cells);
    device_release(GPU_SITE, d_dev);
    return dev;
}

// Each part's pixels, noise and structure. A part is tested on its inner
// cells (whole cells whose neighbours in the grid are all of it): its noise
// is the median of their pixels' deviations (of an evenly spread sample of
// them), its structure the robust spread of their levels about a plane
// fitted to them over the noise's share of a cell's mean.
std::vector<Part> test_parts(const MicMend& m, const float* d_image, const std::vector<float>& mean,
                             const std::vector<float>& pixels, const std::vector<int>& label, int parts) {
    std::vector<Part> part((size_t)parts);
    std::vector<std::vector<int>> inner((size_t)parts);
    const float whole = (float)(MEND_CELL * MEND_CELL);
    for (int j = 0; j < m.cy; ++j)
        for (int i = 0; i < m.cx; ++i) {
            const size_t c = (size_t)j * m.cx + i;
            const int p = label[c];
            if (p == kNoData) continue;
            part[(size_t)p].pixels += pixels[c];
            part[(size_t)p].level += (double)mean[c] * pixels[c];
            ++part[(size_t)p].cells;
            bool in = pixels[c] == whole;
            for (int b = std::max(0, j - 1); in && b <= std::min(m.cy - 1, j + 1); ++b)
                for (int a = std::max(0, i - 1); in && a <= std::min(m.cx - 1, i + 1); ++a)
                    in = label[(size_t)b * m.cx + a] == p;
            if (in) inner[(size_t)p].push_back((int)c);
        }
    for (int p = 0; p < parts; ++p) {
        const std::vector<int>& cells = inner[(size_t)p];
        if (part[(size_t)p].pixels > 0.0) part[(size_t)p].level /= part[(size_t)p].pixels;
        part[(size_t)p].inner = (int)cells.size();
        if ((int)cells.size() < MEND_PART_CELLS) continue;
        std::vector<int> sample;
        const size_t step = (cells.size() + kCellSample - 1) / kCellSample;
        for (size_t q = 0; q < cells.size(); q += step) sample.push_back(cells[q]);
        std::vector<float> dev = cell_deviations(m, d_image, sample);
        const float noise = median_in_place(dev);
        if (!(noise > 0.0f)) continue;
        std::vector<char> use(mean.size(), 0);
        for (int c : cells) use[(size_t)c] = 1;
        std::vector<float> work;
        for (int c : cells) work.push_back(mean[(size_t)c]);
        Plane start;
        start.a = median_in_place(work);
        const Plane plane = fit_plane(start, mean, pixels, use, m.cx, m.cy);
        work.clear();
        for (int c : cells) work.push_back((float)(mean[(size_t)c] - plane.at(c % m.cx, c / m.cx, m.cx, m.cy)));
        part[(size_t)p].noise = noise;
        part[(size_t)p].structure = mad_deviation(work) * (float)MEND_CELL / noise;
    }
    return part;
}

// Areas whose level lies within the level's bound, but beyond the cells' own
// term of it, that hold shot noise alone: a hole of vacuum a little brighter
// than the ice, whose white noise would drown the rings. Taken from the level
// part where they are compact (half their cells inner at least), show none of
// the specimen's structure the level part shows, and have the noise shot
// noise gives at their counts; each is added to the labels as an area of its
// own. Where the level part shows no specimen, nothing is added.
int add_flat_areas(const MicMend& m, const float* d_image, const std::vector<float>& mean,
                   const std::vector<float>& pixels, const std::vector<float>& r, float cell_bound,
                   const std::vector<char>& data, std::vector<int>& label, int parts) {
    std::vector<float> rest(r);
    for (size_t c = 0; c < rest.size(); ++c)
        if (label[c] != 0) rest[c] = 0.0f;
    std::vector<int> loose;
    const int found = label_parts(m, rest, cell_bound, data, loose);
    if (found == 1) return parts;
    std::vector<int> trial(label);
    for (size_t c = 0; c < trial.size(); ++c)
        if (loose[c] > 0) trial[c] = parts + loose[c] - 1;
    const std::vector<Part> part = test_parts(m, d_image, mean, pixels, trial, parts + found - 1);
    const Part& level = part[0];
    if (!(level.structure >= MEND_SPECIMEN_STRUCTURE) || !(level.level > 0.0) || !(level.noise > 0.0f)) return parts;
    int next = parts;
    for (int q = 1; q < found; ++q) {
        const Part& a = part[(size_t)(parts + q - 1)];
        const bool compact = a.structure > 0.0f && 2 * a.inner >= a.cells;
        const bool plain = a.structure - 1.0f < MEND_SPECIMEN_SHARE * (level.structure - 1.0f);
        const double counts = a.level / level.level, variance = std::pow((double)a.noise / level.noise, 2);
        const bool shot = counts > 0.0 && std::fabs(variance / counts - 1.0) <= MEND_SHOT_NOISE_TOLERANCE;
        if (!(compact && plain && shot)) continue;
        for (size_t c = 0; c < label.size(); ++c)
            if (loose[c] == q) label[c] = next;
        ++next;
    }
    return next;
}

// Which parts are kept, and their gains. Where no part shows the specimen's
// structure the level part is kept and every area filled; otherwise each part
// whose structure shows it is kept, scaled to the level part's noise, or, the
// level part filled, to that of the largest part kept.
void choose_parts(std::vector<Part>& part) {
    float best = 0.0f;
    for (const Part& p : part) best = std::max(best, p.structure);
    if (!(best >= MEND_SPECIMEN_STRUCTURE)) {
        part[0].kept = true;
        return;
    }
    for (Part& p : part) p.kept = p.structure > 0.0f && p.structure - 1.0f >= MEND_SPECIMEN_SHARE * (best - 1.0f);
    // A level part too small to be tested stands as it is.
    if (part[0].structure == 0.0f) part[0].kept = true;
    size_t ref = 0;
    if (!part[0].kept)
        for (size_t p = 1; p < part.size(); ++p)
            if (part[p].kept && (!part[ref].kept || part[p].pixels > part[ref].pixels)) ref = p;
    for (Part& p : part)
        if (p.kept && p.noise > 0.0f && part[ref].noise > 0.0f) p.gain = part[ref].noise / p.noise;
    part[0].gain = 1.0f;
}

// The fill's weight of each cell: 1 in a part filled or without data, and in a
// part kept within MEND_AREA_WIDEN cells of another part, fading to 0 over
// MEND_AREA_TAPER more. Every pixel within a cell of another part is so filled
// whole, since its bilinear weights come from cells within two of it.
std::vector<float> fill_weights(const MicMend& m, const std::vector<int>& label, const std::vector<Part>& part) {
    const int reach = MEND_AREA_WIDEN + MEND_AREA_TAPER;
    std::vector<float> weight(label.size(), 0.0f);
    for (int j = 0; j < m.cy; ++j)
        for (int i = 0; i < m.cx; ++i) {
            const size_t c = (size_t)j * m.cx + i;
            const int p = label[c];
            if (p == kNoData || !part[(size_t)p].kept) {
                weight[c] = 1.0f;
                continue;
            }
            // Cells apart along the farther axis, to the nearest of another part.
            int d = reach + 1;
            for (int b = std::max(0, j - reach); b <= std::min(m.cy - 1, j + reach); ++b)
                for (int a = std::max(0, i - reach); a <= std::min(m.cx - 1, i + reach); ++a)
                    if (label[(size_t)b * m.cx + a] != p) d = std::min(d, std::max(std::abs(a - i), std::abs(b - j)));
            weight[c] = d <= MEND_AREA_WIDEN ? 1.0f : d <= reach ? (float)(reach - d) / MEND_AREA_TAPER : 0.0f;
        }
    return weight;
}

// The parts of the micrograph and their mend. The level is that of the
// brightest part of the micrograph's data that covers MEND_LEVEL_SHARE of it
// at least: contamination, bars and thick ice are darker than the specimen's
// thin ice, and they may cover most of it; a small bright part (a hole in the
// ice) is an area. A part kept keeps its pixels about its own cells' levels,
// times its gain, at the plane's level.
void find_areas(MicMend& m, const float* d_image, const std::vector<float>& mean, const std::vector<float>& pixels,
                const std::vector<char>& data) {
    const int cx = m.cx, cy = m.cy;
    const size_t n = mean.size();
    double all = 0.0;
    std::vector<float> work, r(n);
    for (size_t c = 0; c < n; ++c)
        if (data[c]) work.push_back(mean[c]), all += pixels[c];
    float start = median_in_place(work), bound = 0.0f, cell_bound = 0.0f;
    Plane plane;
    for (int part = 0; part < 3; ++part) {
        plane = fit_level(m, start, mean, pixels, data, r, bound, cell_bound);
        work.clear();
        double above = 0.0;
        for (size_t c = 0; c < n; ++c)
            if (data[c] && r[c] > bound) work.push_back(mean[c]), above += pixels[c];
        if (above < MEND_LEVEL_SHARE * all) break;
        start = median_in_place(work);
    }
    std::vector<int> label;
    int parts = label_parts(m, r, bound, data, label);
    if (cell_bound < bound) {
        const int level_parts = parts;
        parts = add_flat_areas(m, d_image, mean, pixels, r, cell_bound, data, label, parts);
        // The level without the areas added, which lay within its bound.
        if (parts > level_parts) {
            std::vector<char> use(n);
            for (size_t c = 0; c < n; ++c) use[c] = label[c] == 0 && std::fabs(r[c]) <= bound;
            plane = fit_plane(plane, mean, pixels, use, cx, cy);
        }
    }
    m.level = (float)plane.a;
    bool any = parts > 1;
    for (size_t c = 0; c < n && !any; ++c) any = label[c] == kNoData;
    if (!any) return;
    std::vector<Part> part = test_parts(m, d_image, mean, pixels, label, parts);
    choose_parts(part);
    m.fill_weight = fill_weights(m, label, part);
    m.fill_level.assign(n, 0.0f);
    m.keep_gain.assign(n, 1.0f);
    m.keep_level.assign(n, 0.0f);
    for (int j = 0; j < cy; ++j)
        for (int i = 0; i < cx; ++i) {
            const size_t c = (size_t)j * cx + i;
            m.fill_level[c] = m.keep_level[c] = (float)plane.at(i, j, cx, cy);
            const int p = label[c];
            if (p <= 0 || !part[(size_t)p].kept) continue;
            m.keep_gain[c] = part[(size_t)p].gain;
            m.keep_level[c] = mean[c];
            m.kept += (1.0 - m.fill_weight[c]) * pixels[c];
        }
    // The mend reaches every cell beside a weighted or scaled one, through the
    // bilinear weights.
    std::vector<char> reached(n, 0);
    for (int j = 0; j < cy; ++j)
        for (int i = 0; i < cx; ++i) {
            const size_t c = (size_t)j * cx + i;
            if (!(m.fill_weight[c] > 0.0f) && as_is(m.keep_gain.data(), m.keep_level.data(), m.fill_level.data(), c))
                continue;
            m.filled += m.fill_weight[c] * pixels[c];
            for (int b = std::max(0, j - 1); b <= std::min(cy - 1, j + 1); ++b)
                for (int a = std::max(0, i - 1); a <= std::min(cx - 1, i + 1); ++a) reached[(size_t)b * cx + a] = 1;
        }
    for (size_t c = 0; c < n; ++c)
        if (reached[c]) m.fill_cells.push_back((int)c);
    // An outlier the fill covers is left out once.
    m.outliers_left = 0.0;
    for (size_t q = 0; q < m.outlier_cells.size(); ++q)
        m.outliers_left += m.outlier_counts[q] * (1.0 - m.fill_weight[(size_t)m.outlier_cells[q]]);
    if (m.fill_cells.empty()) return;
    m.d_fill_cells = device_copy_of(GPU_SITE, m.fill_cells.data(), m.fill_cells.size());
    m.d_fill_weight = device_copy_of(GPU_SITE, m.fill_weight.data(), n);
    m.d_fill_level = device_copy_of(GPU_SITE, m.fill_level.data(), n);
    m.d_keep_gain = device_copy_of(GPU_SITE, m.keep_gain.data(), n);
    m.d_keep_level = device_copy_of(GPU_SITE, m.keep_level.data(), n);
}

// Cells whose lowest or highest pixel lies beyond their bound from ref, of the
// listed ones.
std::vector<int> cells_beyond(const std::vector<int>& listed, const std::vector<float>& ref,
                              const std::vector<float>& lo, const std::vector<float>& hi,
                              const std::vector<float>& bound) {
    std::vector<int> out;
    for (int c : listed)
        if (hi[(size_t)c] - ref[(size_t)c] > bound[(size_t)c] || ref[(size_t)c] - lo[(size_t)c] > bound[(size_t)c])
            out.push_back(c);
    return out;
}

// The noise about cell c: the deviation of the sample pixels of the cells with
// data within kLocalReach of it.
constexpr int kLocalReach = 3;
float local_noise(const MicMend& m, const float* residual, const std::vector<char>& data, int c,
                  std::vector<float>& near) {
    near.clear();
    const int i = c % m.cx, j = c / m.cx;
    for (int b = std::max(0, j - kLocalReach); b <= std::min(m.cy - 1, j + kLocalReach); ++b)
        for (int a = std::max(0, i - kLocalReach); a <= std::min(m.cx - 1, i + kLocalReach); ++a)
            if (data[(size_t)b * m.cx + a]) near.push_back(residual[(size_t)b * m.cx + a]);
    return mad_deviation(near);
}

// The median of the 3 x 3 cells about cell c (fewer at the edges).
float cell_median3(const std::vector<float>& v, int cx, int cy, int c, std::vector<float>& near) {
    near.clear();
    const int i = c % cx, j = c / cx;
    for (int b = std::max(0, j - 1); b <= std::min(cy - 1, j + 1); ++b)
        for (int a = std::max(0, i - 1); a <= std::min(cx - 1, i + 1); ++a) near.push_back(v[(size_t)b * cx + a]);
    return median_in_place(near);
}

// The level of each cell: its mean, but its median where it or a cell beside it
// is among the listed ones, so that outliers set no reference level.
std::vector<float> robust_cell_levels(const MicMend& m, const float* d_image, const std::vector<float>& mean,
                                      const std::vector<int>& listed) {
    std::vector<char> near(mean.size(), 0);
    for (int c : listed)
        for (int b = std::max(0, c / m.cx - 1); b <= std::min(m.cy - 1, c / m.cx + 1); ++b)
            for (int a = std::max(0, c % m.cx - 1); a <= std::min(m.cx - 1, c % m.cx + 1); ++a)
                near[(size_t)b * m.cx + a] = 1;
    std::vector<int> cells;
    for (size_t c = 0; c < near.size(); ++c)
        if (near[c]) cells.push_back((int)c);
    std::vector<float> level(mean);
    if (cells.empty()) return level;
    const int n = (int)cells.size();
    int* d_cells = device_copy_of(GPU_SITE, cells.data(), cells.size());
    float* d_med = device_buffer<float>(GPU_SITE, cells.size());
    gpu_launch_1d<cuda_2d_mend_cell_median>(GPU_SITE, cells.size(), d_image, m.nx, m.ny, m.cx, (const int*)d_cells,
                                            d_med, n);
    std::vector<float> med(cells.size());
    copy_to_host(GPU_SITE, med.data(), (const float*)d_med, med.size());
    device_release(GPU_SITE, d_cells);
    device_release(GPU_SITE, d_med);
    for (size_t q = 0; q < cells.size(); ++q) level[(size_t)cells[q]] = med[q];
    return level;
}

// The outliers of the cells whose extremes lie beyond their bound from their
// reference level (the median level of the cells about them); their cells'
// means taken again with them at that level. The bound is the micrograph's
// noise times its factor, or the noise about the cell where that is higher
// (the specimen's part beside a dark area that takes most of the micrograph).
void find_outliers(MicMend& m, const float* d_image, std::vector<float>& mean, const std::vector<float>& pixels,
                   const std::vector<float>& lo, const std::vector<float>& hi, const float* residual,
                   const std::vector<char>& data) {
    std::vector<float> bound(mean.size(), MEND_OUTLIER_DEVIATIONS * m.noise), near;
    // Only a cell with a pixel far from its own mean can hold outliers; its
    // mean holds them too, so the reference is the median of the medians of
    // the cells about it.
    std::vector<int> all(mean.size());
    for (size_t c = 0; c < all.size(); ++c) all[c] = (int)c;
    std::vector<int> suspect = cells_beyond(all, mean, lo, hi, bound);
    for (int c : suspect)
        bound[(size_t)c] = MEND_OUTLIER_DEVIATIONS * std::max(m.noise, local_noise(m, residual, data, c, near));
    suspect = cells_beyond(suspect, mean, lo, hi, bound);
    if (suspect.empty()) return;
    const std::vector<float> level = robust_cell_levels(m, d_image, mean, suspect);
    std::vector<float> ref(mean);
    for (int c : suspect) ref[(size_t)c] = cell_median3(level, m.cx, m.cy, c, near);
    m.outlier_cells = cells_beyond(suspect, ref, lo, hi, bound);
    std::vector<float> cell_ref, cell_bound;
    for (int c : m.outlier_cells) cell_ref.push_back(ref[(size_t)c]), cell_bound.push_back(bound[(size_t)c]);
    const int k = (int)m.outlier_cells.size();
    if (k == 0) return;
    m.d_outlier_cells = device_copy_of(GPU_SITE, m.outlier_cells.data(), (size_t)k);
    m.d_outlier_ref = device_copy_of(GPU_SITE, cell_ref.data(), (size_t)k);
    m.d_outlier_bits = device_buffer<unsigned>(GPU_SITE, (size_t)k * MEND_CELL_WORDS);
    float* d_sums = device_buffer<float>(GPU_SITE, (size_t)k);
    float* d_bounds = device_copy_of(GPU_SITE, cell_bound.data(), (size_t)k);
    gpu_launch_1d<cuda_2d_mend_find_outliers>(GPU_SITE, (size_t)k, d_image, m.nx, m.ny, m.cx,
                                              (const int*)m.d_outlier_cells, (const float*)m.d_outlier_ref,
                                              (const float*)d_bounds, m.d_outlier_bits, d_sums, k);
    device_release(GPU_SITE, d_bounds);
    std::vector<float> sums((size_t)k);
    std::vector<unsigned> bits((size_t)k * MEND_CELL_WORDS);
    copy_to_host(GPU_SITE, sums.data(), (const float*)d_sums, sums.size());
    copy_to_host(GPU_SITE, bits.data(), (const unsigned*)m.d_outlier_bits, bits.size());
    device_release(GPU_SITE, d_sums);
    m.outlier_counts.assign((size_t)k, 0);
    for (size_t q = 0; q < bits.size(); ++q) m.outlier_counts[q / MEND_CELL_WORDS] += __builtin_popcount(bits[q]);
    for (int c : m.outlier_counts) m.outliers += (size_t)c;
    m.outliers_left = (double)m.outliers;
    for (int q = 0; q < k; ++q)
        mean[(size_t)m.outlier_cells[(size_t)q]] = sums[(size_t)q] / pixels[(size_t)m.outlier_cells[(size_t)q]];
}

}  // namespace

void MicMend::clear() {
    for (void* p : {(void*)d_outlier_cells, (void*)d_outlier_ref, (void*)d_outlier_bits, (void*)d_fill_cells,
                    (void*)d_fill_weight, (void*)d_fill_level, (void*)d_keep_gain, (void*)d_keep_level})
        release(p);
    d_outlier_cells = d_fill_cells = nullptr;
    d_outlier_ref = d_fill_weight = d_fill_level = d_keep_gain = d_keep_level = nullptr;
    d_outlier_bits = nullptr;
    nx = ny = cx = cy = 0;
    noise = level = 0.0f;
    outliers = 0;
    filled = kept = outliers_left = 0.0;
    outlier_cells.clear();
    outlier_counts.clear();
    fill_cells.clear();
    fill_weight.clear();
    fill_level.clear();
    keep_gain.clear();
    keep_level.clear();
}

double MicMend::outlier_share() const { return nx > 0 && ny > 0 ? 100.0 * (double)outliers / ((double)nx * ny) : 0.0; }
double MicMend::filled_share() const { return nx > 0 && ny > 0 ? 100.0 * filled / ((double)nx * ny) : 0.0; }
double MicMend::left_out_share() const {
    return nx > 0 && ny > 0 ? 100.0 * (outliers_left + filled) / ((double)nx * ny) : 0.0;
}
double MicMend::kept_share() const { return nx > 0 && ny > 0 ? 100.0 * kept / ((double)nx * ny) : 0.0; }

void hcuda_2d_mend_find(MicMend& m, const float* d_image, int nx, int ny) {
    m.clear();
    if (nx <= 0 || ny <= 0) return;
    m.nx = nx, m.ny = ny;
    m.cx = (nx + MEND_CELL - 1) / MEND_CELL, m.cy = (ny + MEND_CELL - 1) / MEND_CELL;
    const size_t cells = (size_t)m.cx * m.cy;
    float* d_stats = device_buffer<float>(GPU_SITE, 4 * cells);
    gpu_launch_2d<cuda_2d_mend_cell_stats>(GPU_SITE, (unsigned)m.cx, (unsigned)m.cy, d_image, nx, ny, m.cx, m.cy,
                                           d_stats, d_stats + cells, d_stats + 2 * cells, d_stats + 3 * cells);
    std::vector<float> stats(4 * cells);
    copy_to_host(GPU_SITE, stats.data(), (const float*)d_stats, stats.size());
    device_release(GPU_SITE, d_stats);
    std::vector<float> mean(cells), pixels(cells), lo(stats.begin() + (long)cells, stats.begin() + 2 * (long)cells),
        hi(stats.begin() + 2 * (long)cells, stats.begin() + 3 * (long)cells);
    // A cell of one value throughout (zeros, a constant border) holds no data.
    std::vector<char> data(cells);
    for (int j = 0; j < m.cy; ++j)
        for (int i = 0; i < m.cx; ++i) {
            const size_t c = (size_t)j * m.cx + i;
            pixels[c] = (float)(cell_extent(nx, i) * cell_extent(ny, j));
            mean[c] = stats[c] / pixels[c];
            data[c] = hi[c] > lo[c];
        }
    // The noise: the sample pixels about their means of the cells that hold
    // data (an evenly spread share of them, step odd so that successive rows of
    // cells are sampled in other columns).
    size_t step = cells > kNoiseSample ? (cells + kNoiseSample - 1) / kNoiseSample : 1;
    if (step > 1 && step % 2 == 0) ++step;
    std::vector<float> sample;
    for (size_t c = 0; c < cells; c += step)
        if (data[c]) sample.push_back(stats[3 * cells + c]);
    m.noise = cpu_robust_deviation(sample);
    if (!(m.noise > 0.0f) || !std::isfinite(m.noise)) return;
    find_outliers(m, d_image, mean, pixels, lo, hi, stats.data() + 3 * cells, data);
    find_areas(m, d_image, mean, pixels, data);
}

void hcuda_2d_mend_apply(const MicMend& m, float* d_image, float scale) {
    const int k = (int)m.outlier_cells.size(), f = (int)m.fill_cells.size();
    if (m.outliers > 0)
        gpu_launch_1d<cuda_2d_mend_replace>(GPU_SITE, (size_t)k, d_image, m.nx, m.cx, (const int*)m.d_outlier_cells,
                                            (const float*)m.d_outlier_ref, (const unsigned*)m.d_outlier_bits, scale, k);
    if (f > 0)
        gpu_launch_1d<cuda_2d_mend_fill>(GPU_SITE, (size_t)f * MEND_CELL, d_image, m.nx, m.ny, m.cx, m.cy,
                                         (const int*)m.d_fill_cells, (const float*)m.d_fill_weight,
                                         (const float*)m.d_fill_level, (const float*)m.d_keep_gain,
                                         (const float*)m.d_keep_level, scale, f);
}
