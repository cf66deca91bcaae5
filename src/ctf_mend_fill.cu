// The mend's fill: parts without the specimen are filled at the level's
// plane, widened and fading into the micrograph, and the edge between two
// parts kept is filled the same way, so that nothing is left with an edge that
// would ring; a part kept is taken about its own cells' levels, times its
// gain, at the plane's level. All bilinear between the cells' centres.
#define VORN_UNIT "src/ctf"
#include "ctf_mend_steps.h"

#include <algorithm>
#include <cmath>

#include "cuda_general.h"
#include "gpu_buffers.h"
#include "gpu_launch.h"

namespace mend {
namespace {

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

// A kept part's own level at cell c: the mean of its cells' levels within
// kOwnLevelReach cells of it, each weighted by its pixels. Taken off its pixels
// and interpolated between the cells' centres, a level that follows each cell
// would fold the part's strong low frequencies onto those of the fit band (the
// grid of cells samples them), and take off its rings at the band's low end
// with it; the mean over its neighbours is smooth enough to do neither.
constexpr int kOwnLevelReach = 1;
float own_level(const MicMend& m, const std::vector<float>& mean, const std::vector<float>& pixels,
                const std::vector<int>& label, int i, int j) {
    const int p = label[(size_t)j * m.cx + i];
    double sum = 0.0, weight = 0.0;
    for (int b = std::max(0, j - kOwnLevelReach); b <= std::min(m.cy - 1, j + kOwnLevelReach); ++b)
        for (int a = std::max(0, i - kOwnLevelReach); a <= std::min(m.cx - 1, i + kOwnLevelReach); ++a) {
            const size_t q = (size_t)b * m.cx + a;
            if (label[q] != p) continue;
            sum += (double)mean[q] * pixels[q];
            weight += pixels[q];
        }
    return (float)(sum / weight);
}

}  // namespace

void plan_fill(MicMend& m, const Cells& cells, const Parts& parts, const Plane& plane) {
    const std::vector<float>&mean = cells.mean, &pixels = cells.pixels;
    const std::vector<int>& label = parts.label;
    const std::vector<Part>& part = parts.part;
    const int cx = m.cx, cy = m.cy;
    const size_t n = mean.size();
    m.fill_weight = fill_weights(m, label, part);
    m.fill_level.assign(n, 0.0f);
    m.keep_gain.assign(n, 1.0f);
    m.keep_level.assign(n, 0.0f);
    for (int j = 0; j < cy; ++j)
        for (int i = 0; i < cx; ++i) {
            const size_t c = (size_t)j * cx + i;
            m.fill_level[c] = m.keep_level[c] = (float)plane.at(i, j, cx, cy);
            const int p = label[c];
            if (p == kNoData) continue;
            const Part& own = part[(size_t)p];
            const double kept = (1.0 - m.fill_weight[c]) * pixels[c];
            if (own.checked) m.checked += m.fill_weight[c] * pixels[c];
            if (own.kept && own.rekept) m.rekept += kept;
            if (p == 0 || !own.kept) continue;
            m.keep_gain[c] = own.gain;
            m.keep_level[c] = own_level(m, mean, pixels, label, i, j);
            m.kept += kept;
            if (own.unsure) m.unsure += kept;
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

void apply_fill(const MicMend& m, float* d_image, float scale) {
    const int f = (int)m.fill_cells.size();
    if (f == 0) return;
    gpu_launch_1d<cuda_2d_mend_fill>(GPU_SITE, (size_t)f * MEND_CELL, d_image, m.nx, m.ny, m.cx, m.cy,
                                     (const int*)m.d_fill_cells, (const float*)m.d_fill_weight,
                                     (const float*)m.d_fill_level, (const float*)m.d_keep_gain,
                                     (const float*)m.d_keep_level, scale, f);
}

}  // namespace mend
