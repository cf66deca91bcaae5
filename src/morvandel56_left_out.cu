// What the run leaves out of a micrograph's correlation (ice, contamination,
// excluded boxes): its weight, faded in from the kept area across a soft
// edge, and the kept area's normalisation and fill.
#define VORN_UNIT "src/morvandel56"
#include "morvandel56.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cuda_fast_sum.h"
#include "cuda_general.h"
#include "gpu_buffers.h"
#include "gpu_launch.h"
#include "math_utils_gpu.h"

// ---- the cells left out ----

namespace {

// Distance from (x, y) in rejected cell (i, j) to the nearest pixel of the
// kept neighbour cell (i + di, j + dj) along one axis: 0 on the same row or column.
__device__ int gap_to(int d, int p, int i, int e) { return d < 0 ? p - i * e + 1 : d > 0 ? (i + 1) * e - p : 0; }

}  // namespace

__global__ void cuda_2d_generate_soft_mask_by_coords(float* mask, int nx, int ny, int gx, int gy, int e,
                                                     const unsigned* idx, float width) {
    const int x = (int)(blockIdx.x * blockDim.x + threadIdx.x), y = (int)(blockIdx.y * blockDim.y + threadIdx.y);
    if (x >= nx || y >= ny) return;
    const int i = x / e, j = y / e;
    float weight = 1.0f;
    if (idx[j * gx + i] != 0) {
        float d2 = width * width;
        for (int dj = -1; dj <= 1; ++dj)
            for (int di = -1; di <= 1; ++di) {
                const int a = i + di, b = j + dj;
                if (a < 0 || b < 0 || a >= gx || b >= gy || idx[b * gx + a] != 0) continue;
                const float gx_ = (float)gap_to(di, x, i, e), gy_ = (float)gap_to(dj, y, j, e);
                d2 = fminf(d2, gx_ * gx_ + gy_ * gy_);
            }
        weight = d2 < width * width ? 0.5f * (1.0f + cosf(3.14159265f * sqrtf(d2) / width)) : 0.0f;
    }
    mask[(size_t)y * nx + x] = weight;
}

int hcuda_2d_generate_soft_mask_by_coords(float* mask_d, int nx, int ny, int e, const unsigned* idx_d, float width) {
    if (e <= 0) VORN_FATAL("the ice cell side must be at least 1 pixel, not %d", e);
    const float w = fminf(fmaxf(width, 1.0f), (float)e);
    gpu_launch_2d<cuda_2d_generate_soft_mask_by_coords>(GPU_SITE, (unsigned)nx, (unsigned)ny, mask_d, nx, ny,
                                                        grid_cells(nx, e), grid_cells(ny, e), e, idx_d, w);
    return 0;
}

// ---- the areas left out, pixel by pixel ----

namespace {

// Per column, the distance to the nearest marked pixel of the column, reach + 1 when that is farther.
__global__ void cuda_2d_column_gaps(float* gap, const float* marked, int nx, int ny, int reach) {
    const int x = (int)(blockIdx.x * blockDim.x + threadIdx.x);
    if (x >= nx) return;
    const int far = reach + 1;
    int last = -far;
    for (int y = 0; y < ny; ++y) {
        if (marked[(size_t)y * nx + x] > 0.5f) last = y;
        gap[(size_t)y * nx + x] = (float)min(far, y - last);
    }
    int next = ny - 1 + far;
    for (int y = ny - 1; y >= 0; --y) {
        if (marked[(size_t)y * nx + x] > 0.5f) next = y;
        float& g = gap[(size_t)y * nx + x];
        g = fminf(g, (float)min(far, next - y));
    }
}

// Per pixel, the distance to the nearest marked pixel, at most reach, from the
// columns' gaps within reach on its row.
__global__ void cuda_2d_distance_from_gaps(float* dist, const float* gap, int nx, int ny, int reach) {
    const int x = (int)(blockIdx.x * blockDim.x + threadIdx.x), y = (int)(blockIdx.y * blockDim.y + threadIdx.y);
    if (x >= nx || y >= ny) return;
    const float* row = gap + (size_t)y * nx;
    float best = row[x] * row[x];
    for (int dx = 1; dx <= reach && (float)(dx * dx) < best; ++dx) {
        if (x >= dx) best = fminf(best, (float)(dx * dx) + row[x - dx] * row[x - dx]);
        if (x + dx < nx) best = fminf(best, (float)(dx * dx) + row[x + dx] * row[x + dx]);
    }
    dist[(size_t)y * nx + x] = fminf(sqrtf(best), (float)reach);
}

// The fill's weight at distance d from the nearest marked pixel: 0 on it,
// rising as a half cosine to 1 at reach; then the least of it and the cells'
// weight, and the mask: 1 where nothing is left out.
__global__ void cuda_2d_weight_and_mask(float* weight, float* mask, const float* dist, const float* cells, size_t n,
                                        float reach) {
    const size_t i = (size_t)blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    float w = 1.0f;
    if (dist != nullptr && dist[i] < reach) w = 0.5f * (1.0f - cosf(3.14159265f * dist[i] / reach));
    if (cells != nullptr) w = fminf(w, cells[i]);
    weight[i] = w;
    mask[i] = w >= 1.0f ? 1.0f : 0.0f;
}

// The median of a device map's pixels where the mask is set (of an evenly spread sample).
float masked_median(const float* map_d, const float* mask_d, size_t n) {
    const std::vector<float> values = morvandel_spread_sample(map_d, n), weights = morvandel_spread_sample(mask_d, n);
    std::vector<float> kept;
    for (size_t k = 0; k < values.size(); ++k)
        if (weights[k] > 0.5f) kept.push_back(values[k]);
    return kept.empty() ? 0.0f : morvandel_median(kept.data(), kept.size());
}

}  // namespace

void hcuda_2d_distance_to_marked(float* dist_d, float* work_d, const float* marked_d, int nx, int ny, int reach) {
    if (nx <= 0 || ny <= 0) return;
    reach = std::max(reach, 1);
    gpu_launch_1d<cuda_2d_column_gaps>(GPU_SITE, (size_t)nx, work_d, marked_d, nx, ny, reach);
    gpu_launch_2d<cuda_2d_distance_from_gaps>(GPU_SITE, (unsigned)nx, (unsigned)ny, dist_d, (const float*)work_d, nx,
                                              ny, reach);
}

int morvandel_left_out_margin(int g) { return std::max(2, (int)std::lround(MORVANDEL_LEFT_OUT_MARGIN * g)); }

bool morvandel_left_out_weight(float* weight_d, float* mask_d, float* work_d, const float* beyond_d,
                               const unsigned* cells_d, int nx, int ny, int g) {
    const size_t n = (size_t)nx * ny;
    const bool ice = beyond_d != nullptr && hcuda_fast_sum(beyond_d, n, 1024) > 0.0f;
    bool cells = false;
    if (cells_d != nullptr) {
        const size_t count = (size_t)grid_cells(nx, g) * grid_cells(ny, g);
        std::vector<unsigned> grid(count);
        copy_to_host(GPU_SITE, grid.data(), cells_d, count);
        cells = std::count(grid.begin(), grid.end(), 0u) != (std::ptrdiff_t)count;
    }
    const int reach = morvandel_left_out_margin(g);
    // work holds the columns' gaps, then the cells' weight; mask the distances until the last step.
    if (ice) hcuda_2d_distance_to_marked(mask_d, work_d, beyond_d, nx, ny, reach);
    if (cells) hcuda_2d_generate_soft_mask_by_coords(work_d, nx, ny, g, cells_d, 0.5f * (float)g);
    gpu_launch_1d<cuda_2d_weight_and_mask>(GPU_SITE, n, weight_d, mask_d, ice ? (const float*)mask_d : nullptr,
                                           cells ? (const float*)work_d : nullptr, n, (float)reach);
    return ice || cells;
}

std::string morvandel_clean_map(float* mic_d, const float* mask_d, int nx, int ny, bool left_out) {
    const size_t n = (size_t)nx * ny;
    if (!left_out) return "";
    const float kept = hcuda_fast_sum(mask_d, n, 1024);
    if (!(kept > 0.0f)) return "no ice is left where particles could lie: all of it is left out as ice, "
                              "contamination or excluded boxes";
    const float deviation = hcuda_stdv_withmask(mic_d, mask_d, n);
    if (!(deviation > 0.0f) || !std::isfinite(deviation))
        return "the area it keeps, clear of ice, contamination and excluded boxes, has no variance";
    hcuda_norm_withmask_inplace(mic_d, mask_d, n, 1.0f, 0.0f);
    // The particles draw the mean below the background: a fill at the mean
    // would read as a band darker than the ice beside it.
    hcuda_sub_inplace(mic_d, n, masked_median(mic_d, mask_d, n));
    return "";
}

void morvandel_fill_left_out(float* mic_d, const float* weight_d, size_t n) { hcuda_apply_mask_inplace(mic_d, weight_d, n); }
