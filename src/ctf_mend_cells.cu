// The mend's cells: one pass over the image gives each cell its sum, lowest
// and highest pixel, and one pixel less the cell's mean, from which the noise
// deviation is taken robustly (cells that hold no data, one value throughout,
// left aside), so that neither outliers nor ice gradients widen it. Only cells
// with a pixel far from their own mean are read again, for the pixels far from
// the median level of the cells about them: the outliers.
#define VORN_UNIT "src/ctf"
#include "ctf_mend_steps.h"

#include <algorithm>
#include <cmath>

#include "cuda_general.h"
#include "gpu_buffers.h"
#include "gpu_launch.h"
#include "robust_stats.h"
#include "select_kth.h"

namespace mend {
namespace {

constexpr size_t kNoiseSample = 1u << 14;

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
// Only a cell with a pixel far from its own mean can hold outliers; its mean
// holds them too, so the reference is the median of the medians of the cells
// about it.
std::vector<int> outlier_cells(const MicMend& m, const float* d_image, const Cells& cells, std::vector<float>& ref,
                               std::vector<float>& bound) {
    const std::vector<float>&mean = cells.mean, &lo = cells.lo, &hi = cells.hi;
    std::vector<float> near;
    bound.assign(mean.size(), MEND_OUTLIER_DEVIATIONS * m.noise);
    std::vector<int> all(mean.size());
    for (size_t c = 0; c < all.size(); ++c) all[c] = (int)c;
    std::vector<int> suspect = cells_beyond(all, mean, lo, hi, bound);
    for (int c : suspect)
        bound[(size_t)c] =
            MEND_OUTLIER_DEVIATIONS * std::max(m.noise, local_noise(m, cells.residual.data(), cells.data, c, near));
    suspect = cells_beyond(suspect, mean, lo, hi, bound);
    ref = mean;
    if (suspect.empty()) return suspect;
    const std::vector<float> level = robust_cell_levels(m, d_image, mean, suspect);
    for (int c : suspect) ref[(size_t)c] = cell_median3(level, m.cx, m.cy, c, near);
    return cells_beyond(suspect, ref, lo, hi, bound);
}

}  // namespace

void find_outliers(MicMend& m, const float* d_image, Cells& cells) {
    std::vector<float> ref, bound;
    m.outlier_cells = outlier_cells(m, d_image, cells, ref, bound);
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
    for (int q = 0; q < k; ++q) {
        const size_t c = (size_t)m.outlier_cells[(size_t)q];
        cells.mean[c] = sums[(size_t)q] / cells.pixels[c];
    }
}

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

Cells read_cells(MicMend& m, const float* d_image) {
    const int nx = m.nx, ny = m.ny;
    const size_t n = (size_t)m.cx * m.cy;
    float* d_stats = device_buffer<float>(GPU_SITE, 4 * n);
    gpu_launch_2d<cuda_2d_mend_cell_stats>(GPU_SITE, (unsigned)m.cx, (unsigned)m.cy, d_image, nx, ny, m.cx, m.cy,
                                           d_stats, d_stats + n, d_stats + 2 * n, d_stats + 3 * n);
    std::vector<float> stats(4 * n);
    copy_to_host(GPU_SITE, stats.data(), (const float*)d_stats, stats.size());
    device_release(GPU_SITE, d_stats);
    Cells cells;
    cells.mean.resize(n), cells.pixels.resize(n), cells.data.resize(n);
    cells.lo.assign(stats.begin() + (long)n, stats.begin() + 2 * (long)n);
    cells.hi.assign(stats.begin() + 2 * (long)n, stats.begin() + 3 * (long)n);
    cells.residual.assign(stats.begin() + 3 * (long)n, stats.end());
    // A cell of one value throughout (zeros, a constant border) holds no data.
    for (int j = 0; j < m.cy; ++j)
        for (int i = 0; i < m.cx; ++i) {
            const size_t c = (size_t)j * m.cx + i;
            cells.pixels[c] = (float)(cell_extent(nx, i) * cell_extent(ny, j));
            cells.mean[c] = stats[c] / cells.pixels[c];
            cells.data[c] = cells.hi[c] > cells.lo[c];
        }
    // The noise: the sample pixels about their means of the cells that hold
    // data (an evenly spread share of them, step odd so that successive rows of
    // cells are sampled in other columns).
    size_t step = n > kNoiseSample ? (n + kNoiseSample - 1) / kNoiseSample : 1;
    if (step > 1 && step % 2 == 0) ++step;
    std::vector<float> sample;
    for (size_t c = 0; c < n; c += step)
        if (cells.data[c]) sample.push_back(cells.residual[c]);
    m.noise = cpu_robust_deviation(sample);
    return cells;
}

void apply_outliers(const MicMend& m, float* d_image, float scale) {
    const int k = (int)m.outlier_cells.size();
    if (m.outliers == 0) return;
    gpu_launch_1d<cuda_2d_mend_replace>(GPU_SITE, (size_t)k, d_image, m.nx, m.cx, (const int*)m.d_outlier_cells,
                                        (const float*)m.d_outlier_ref, (const unsigned*)m.d_outlier_bits, scale, k);
}

}  // namespace mend
