// Steps of the background below the ice thresholds (the edge of thin carbon,
// a change of ice thickness): found, modelled with their sides' own levels and
// taken off the map.
#define VORN_UNIT "src/morvandel56"
#include "morvandel56.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "cuda_general.h"
#include "gpu_buffers.h"
#include "gpu_launch.h"
#include "math_utils_gpu.h"
#include "process2d_core.h"
#include "process2d_raw.h"
#include "robust_stats.h"
#include "select_kth.h"

namespace {

// Iterations of the TV-L1 model of the background's steps at each scale, and
// the smallest side of the coarsest.
constexpr int kTvl1Iterations = 200;
constexpr int kTvl1Coarsest = 16;

// One step of the primal-dual iteration (Chambolle and Pock) for the TV-L1
// model min over u of sum |grad u| + lambda sum |u - f| (forward differences,
// none beyond the map): the dual field p moves along the gradient of the
// extrapolated u_bar and is cut back to length 1.
__global__ void cuda_2d_tvl1_dual(float2* p, const float* u_bar, int w, int h, float sigma) {
    const int x = (int)(blockIdx.x * blockDim.x + threadIdx.x), y = (int)(blockIdx.y * blockDim.y + threadIdx.y);
    if (x >= w || y >= h) return;
    const size_t i = (size_t)y * w + x;
    const float gx = x + 1 < w ? u_bar[i + 1] - u_bar[i] : 0.0f, gy = y + 1 < h ? u_bar[i + w] - u_bar[i] : 0.0f;
    const float2 q = make_float2(p[i].x + sigma * gx, p[i].y + sigma * gy);
    const float norm = fmaxf(1.0f, sqrtf(q.x * q.x + q.y * q.y));
    p[i] = make_float2(q.x / norm, q.y / norm);
}

// The primal step: u moves along the divergence of p (the adjoint of the
// forward differences), then the proximal step of tau lambda |u - f|;
// u_bar = 2 u - u_old.
__global__ void cuda_2d_tvl1_primal(float* u, float* u_bar, const float2* p, const float* f, int w, int h, float tau,
                                    float lambda) {
    const int x = (int)(blockIdx.x * blockDim.x + threadIdx.x), y = (int)(blockIdx.y * blockDim.y + threadIdx.y);
    if (x >= w || y >= h) return;
    const size_t i = (size_t)y * w + x;
    const float px = (x + 1 < w ? p[i].x : 0.0f) - (x > 0 ? p[i - 1].x : 0.0f);
    const float py = (y + 1 < h ? p[i].y : 0.0f) - (y > 0 ? p[i - w].y : 0.0f);
    const float v = u[i] + tau * (px + py), t = tau * lambda;
    const float next = v - f[i] > t ? v - t : v - f[i] < -t ? v + t : f[i];
    u_bar[i] = 2.0f * next - u[i];
    u[i] = next;
}

// The level at pixel (x, y) of a map linear between the centres of the four
// blocks around it (levels: w x h, one per block of f x f pixels from the
// map's first, the nearest ones beyond their centres).
__device__ float linear_level(const float* levels, int w, int h, int f, int x, int y) {
    const float u = fminf(fmaxf(((float)x + 0.5f) / (float)f - 0.5f, 0.0f), (float)(w - 1));
    const float v = fminf(fmaxf(((float)y + 0.5f) / (float)f - 0.5f, 0.0f), (float)(h - 1));
    const int i = min((int)u, max(w - 2, 0)), j = min((int)v, max(h - 2, 0));
    const int i1 = min(i + 1, w - 1), j1 = min(j + 1, h - 1);
    const float a = u - (float)i, b = v - (float)j;
    return (1.0f - b) * ((1.0f - a) * levels[j * w + i] + a * levels[j * w + i1]) +
           b * ((1.0f - a) * levels[j1 * w + i] + a * levels[j1 * w + i1]);
}

// map(x, y) += sign times the levels at (x, y), linear between the blocks' centres.
__global__ void cuda_2d_add_levels(float* map, const float* levels, int w, int h, int f, int nx, int ny, float sign) {
    const int x = (int)(blockIdx.x * blockDim.x + threadIdx.x), y = (int)(blockIdx.y * blockDim.y + threadIdx.y);
    if (x >= nx || y >= ny) return;
    map[(size_t)y * nx + x] += sign * linear_level(levels, w, h, f, x, y);
}

// Where a pixel lies in the band of a step, its level is read from the map
// along the step's line through it, over kAlongLineBlocks blocks each way at
// a quarter of a block apart (some 1.6 particle diameters in all), by the
// median: the level then follows the step's own profile across its width,
// and a particle on the line, which covers at most some 60 % of the samples
// and off its middle far fewer, pulls it by less than a local mean would.
constexpr int kAlongLineBlocks = 8;
constexpr int kAlongLineSamples = 4 * 2 * kAlongLineBlocks + 1;
// The line's direction is read from the block means' gradient summed over
// the (2 kDirectionBlocks + 1)^2 blocks about the pixel's own: over the
// samples' reach it must stray by well under a pixel.
constexpr int kDirectionBlocks = 4;
// A step has a band where the model's levels beside a pixel differ by this
// many noises of the blocks (the bends of a plateau's plane do not); a
// median beyond either side's level by as much tells no side (a particle or
// a blob on the line), and there the level stays linear.
constexpr float kSideMargin = 3.0f;

// The median of the map along direction t through pixel (x, y), the samples
// stride pixels apart within the map and kept whole (weight 1, or no weight:
// the flank of what is left out is not the step's); false when fewer than
// half of them are.
__device__ bool median_along(float& median, const float* map, const float* weight, int nx, int ny, int x, int y,
                             float2 t, float stride) {
    float v[kAlongLineSamples];
    int n = 0;
    for (int s = -(kAlongLineSamples / 2); s <= kAlongLineSamples / 2; ++s) {
        const int px = (int)lrintf((float)x + (float)s * stride * t.x);
        const int py = (int)lrintf((float)y + (float)s * stride * t.y);
        if (px < 0 || py < 0 || px >= nx || py >= ny) continue;
        const size_t i = (size_t)py * nx + px;
        if (weight == nullptr || weight[i] >= 1.0f) v[n++] = map[i];
    }
    if (2 * n < kAlongLineSamples) return false;
    median = select_kth(v, n, n / 2);
    return true;
}

// The median of the map's pixels kept whole (as in median_along) in the
// (2 kCornerReach + 1)^2 about pixel (x, y); false when fewer than half are.
constexpr int kCornerReach = 2;
__device__ bool median_about(float& median, const float* map, const float* weight, int nx, int ny, int x, int y) {
    constexpr int kSide = 2 * kCornerReach + 1;
    float v[kSide * kSide];
    int n = 0;
    for (int py = max(0, y - kCornerReach); py <= min(ny - 1, y + kCornerReach); ++py)
        for (int px = max(0, x - kCornerReach); px <= min(nx - 1, x + kCornerReach); ++px) {
            const size_t i = (size_t)py * nx + px;
            if (weight == nullptr || weight[i] >= 1.0f) v[n++] = map[i];
        }
    if (2 * n < kSide * kSide) return false;
    median = select_kth(v, n, n / 2);
    return true;
}

// The model's level at each pixel of an nx x ny map: linear between the
// centres of the four blocks around it, unless it lies in the band of a step
// of the model (its block's band spans margin or more, see step_bands):
// there the map's median along the step's line through it, where that lies
// within margin of the sides' levels, so that the level steps where the map
// does, not where the blocks do, and follows a soft step across its width.
// Where the step turns a corner (no line: see step_bands), the side's level
// nearer the median of the pixels about it.
// map -= that level, into out. weight: what is left out (0) and its flank, or
// nullptr.
__global__ void cuda_2d_subtract_model(float* out, const float* map, const float* weight, const float* levels,
                                       const float4* bands, int w, int h, int f, int nx, int ny, float margin) {
    const int x = (int)(blockIdx.x * blockDim.x + threadIdx.x), y = (int)(blockIdx.y * blockDim.y + threadIdx.y);
    if (x >= nx || y >= ny) return;
    float level = linear_level(levels, w, h, f, x, y);
    const float4 band = bands[min(y / f, h - 1) * w + min(x / f, w - 1)];
    float along = 0.0f;
    const bool in_band = band.y - band.x >= margin, at_corner = band.z == 0.0f && band.w == 0.0f;
    if (in_band && at_corner && median_about(along, map, weight, nx, ny, x, y))
        level = along - band.x < band.y - along ? band.x : band.y;
    else if (in_band && !at_corner &&
             median_along(along, map, weight, nx, ny, x, y, make_float2(band.z, band.w), 0.25f * (float)f) &&
             along >= band.x - margin && along <= band.y + margin)
        level = along;
    out[(size_t)y * nx + x] = map[(size_t)y * nx + x] - level;
}

// Per block of f x f pixels of the map, the mean of its pixels that are not
// left out (weight above 0) and their share of the block; a block without
// one keeps its plain mean.
__global__ void cuda_2d_kept_block_means(float* means, float* share, const float* map, const float* weight, int w,
                                         int h, int f, int nx) {
    const int i = (int)(blockIdx.x * blockDim.x + threadIdx.x), j = (int)(blockIdx.y * blockDim.y + threadIdx.y);
    if (i >= w || j >= h) return;
    double sum = 0.0;
    int count = 0;
    for (int y = j * f; y < (j + 1) * f; ++y)
        for (int x = i * f; x < (i + 1) * f; ++x)
            if (weight[(size_t)y * nx + x] > 0.0f) sum += map[(size_t)y * nx + x], ++count;
    if (count > 0) means[(size_t)j * w + i] = (float)(sum / count);
    share[(size_t)j * w + i] = (float)count / (float)(f * f);
}

// The TV-L1 model of the w x h device map f_d into u_d, from u_d as it is.
void tvl1_iterate(float* u_d, const float* f_d, int w, int h, float lambda) {
    const size_t n = (size_t)w * h;
    const float step = 1.0f / std::sqrt(8.0f);
    float* u_bar_d = device_buffer<float>(GPU_SITE, n);
    CUDA_CHECK(memcpy_D2D(u_bar_d, u_d, n * sizeof(float)));
    float2* p_d = device_buffer<float2>(GPU_SITE, n);
    hcuda_c2d_memset(p_d, make_float2(0.0f, 0.0f), (unsigned)w, (unsigned)h);
    for (int k = 0; k < kTvl1Iterations; ++k) {
        gpu_launch_2d<cuda_2d_tvl1_dual>(GPU_SITE, (unsigned)w, (unsigned)h, p_d, (const float*)u_bar_d, w, h, step);
        gpu_launch_2d<cuda_2d_tvl1_primal>(GPU_SITE, (unsigned)w, (unsigned)h, u_d, u_bar_d, (const float2*)p_d, f_d,
                                           w, h, step, lambda);
    }
    device_release(GPU_SITE, u_bar_d);
    device_release(GPU_SITE, p_d);
}

// The TV-L1 model from coarse to fine, where the iterations converge slowly
// over long distances: first that of the 2 x 2 block means (lambda doubled,
// as a radius halves there), spread over the blocks, is where these
// iterations start.
void tvl1_model(float* u_d, const float* f_d, int w, int h, float lambda) {
    if (std::min(w, h) >= 2 * kTvl1Coarsest) {
        const int cw = w / 2, ch = h / 2;
        float* coarse_f = device_buffer<float>(GPU_SITE, (size_t)cw * ch);
        float* coarse_u = device_buffer<float>(GPU_SITE, (size_t)cw * ch);
        hcuda_2d_meanshrink(f_d, coarse_f, w, h, 2);
        tvl1_model(coarse_u, coarse_f, cw, ch, 2.0f * lambda);
        hcuda_empty(u_d, (size_t)w * h * sizeof(float));
        gpu_launch_2d<cuda_2d_add_levels>(GPU_SITE, (unsigned)w, (unsigned)h, u_d, (const float*)coarse_u, cw, ch, 2, w,
                                          h, 1.0f);
        device_release(GPU_SITE, coarse_f);
        device_release(GPU_SITE, coarse_u);
    } else {
        CUDA_CHECK(memcpy_D2D(u_d, f_d, (size_t)w * h * sizeof(float)));
    }
    tvl1_iterate(u_d, f_d, w, h, lambda);
}

// The noise deviation of the pixels of a w x h host map, from the steps
// between kept neighbours along its rows (their median absolute deviation).
// Areas of one value have no noise to measure: their steps of exactly 0 are
// passed over.
float block_noise(const std::vector<float>& m, const std::vector<unsigned char>& kept, int w, int h) {
    std::vector<float> d;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x + 1 < w; ++x) {
            const size_t i = (size_t)y * w + x;
            if (const float step = m[i + 1] - m[i]; step != 0.0f && kept[i] && kept[i + 1]) d.push_back(step);
        }
    return (float)(mad_deviation(d) / std::sqrt(2.0));
}

// Whether a w x h host map of block means shows a step of the background.
// Along each row and each column of squares of side pixels, covering the
// whole map (squares_along), the jumps between
// the medians of neighbouring squares (a median passes the particles in a
// square by): a step is a jump, or two jumps side by side where its line
// splits a square, that stands above the jumps beside it (as many, on either
// side; a single jump at an end of the line, the one beside it) by more than
// kStepSignificance times their noise, scaled as a change from one jump to the
// next (sqrt(2) times the jumps' own spread about their line's median jump,
// taken from the median of its sizes over the lines of that axis; sqrt(2)
// times that for two). A gradient, a kink (a tent) or a curved background (a
// dome, a periodic one) changes its jumps gradually. The jumps' own spread,
// not that of their changes, since a step on a line of few squares (a small
// micrograph, large particles) changes most of its jumps' changes. The noise
// is read from the jumps between squares that are mostly kept (kept: per
// block), where there are such: the blocks of what is left out hold levels
// spread from beside them (fill_left_out_blocks), which do not scatter.
constexpr double kStepSignificance = 5.0;
// The deviation of the median of many normal values over that of their mean, sqrt(pi / 2).
constexpr double kMedianToMeanNoise = 1.2533141373155;
// The squares of side along a length: side by side from its start, and where
// side does not divide it, one more at its end, overlapping the one before,
// so that a step near the end lies in one.
int squares_along(int length, int side) { return length < side ? 0 : (length + side - 1) / side; }
int square_start(int i, int side, int length) { return std::min(i * side, length - side); }
bool shows_step(const std::vector<float>& m, const std::vector<unsigned char>& kept, int w, int h, int side) {
    side = std::max(2, side);
    // The deviation of a jump between the medians of two squares of noise alone.
    const double least_noise = std::sqrt(2.0) * kMedianToMeanNoise * block_noise(m, kept, w, h) / side;
    const int gx = squares_along(w, side), gy = squares_along(h, side);
    std::vector<double> med((size_t)gx * gy);
    std::vector<unsigned char> mostly_kept((size_t)gx * gy);
    std::vector<float> v;
    for (int j = 0; j < gy; ++j)
        for (int i = 0; i < gx; ++i) {
            v.clear();
            const int x0 = square_start(i, side, w), y0 = square_start(j, side, h);
            size_t kept_blocks = 0;
            for (int y = y0; y < y0 + side; ++y) {
                v.insert(v.end(), m.begin() + (size_t)y * w + x0, m.begin() + (size_t)y * w + x0 + side);
                for (int x = x0; x < x0 + side; ++x) kept_blocks += kept[(size_t)y * w + x];
            }
            med[(size_t)j * gx + i] = median_in_place(v);
            mostly_kept[(size_t)j * gx + i] = 2 * kept_blocks >= (size_t)side * side ? 1 : 0;
        }
    // The rows of squares, then the columns: each line's jumps. A background
    // that varies along one axis only changes the jumps of that axis, so each
    // axis has its own noise.
    for (const bool across_x : {true, false}) {
        const int lines = across_x ? gy : gx, along = across_x ? gx : gy;
        if (along < 4) continue;
        std::vector<std::vector<double>> jumps((size_t)lines), kept_jumps((size_t)lines);
        for (int l = 0; l < lines; ++l)
            for (int k = 0; k + 1 < along; ++k) {
                const size_t a = across_x ? (size_t)l * gx + k : (size_t)k * gx + l;
                const size_t b = across_x ? a + 1 : a + (size_t)gx;
                jumps[(size_t)l].push_back(med[b] - med[a]);
                if (mostly_kept[a] && mostly_kept[b]) kept_jumps[(size_t)l].push_back(med[b] - med[a]);
            }
        // The spread of the kept squares' jumps; of all where none is.
        std::vector<float> spread;
        for (const auto* lines_of : {&kept_jumps, &jumps}) {
            for (const std::vector<double>& line : *lines_of) {
                if (line.empty()) continue;
                std::vector<float> sorted(line.begin(), line.end());
                const double middle = median_in_place(sorted);
                for (const double j : line) spread.push_back((float)std::fabs(j - middle));
            }
            if (!spread.empty()) break;
        }
        // Never below the jumps the blocks' own noise gives two squares'
        // medians: where the jumps agree (few squares, a smooth fill of what
        // is left out), their spread reads no noise, and any jump a step.
        const double noise = std::max(std::sqrt(2.0) * kMadToDeviation * median_in_place(spread), least_noise);
        for (const std::vector<double>& line : jumps) {
            const int n = (int)line.size();
            // The jump over squares k to k + span, and whether it stands above those beside it.
            const auto over = [&](int k, int span) {
                double sum = 0;
                for (int i = k; i < k + span; ++i) sum += line[(size_t)i];
                return sum;
            };
            // A single jump at an end of a line, where a step near the map's
            // edge lies, against the one jump beside it.
            for (int span = 1; span <= 2; ++span)
                for (int k = 0; k + span <= n; ++k) {
                    const bool before = k >= span, after = k + 2 * span <= n;
                    if (!(before && after) && (span > 1 || (before && k + 1 < n) || (after && k > 0) || n < 2))
                        continue;
                    const double beside = std::max(before ? std::fabs(over(k - span, span)) : 0.0,
                                                   after ? std::fabs(over(k + span, span)) : 0.0);
                    if (std::fabs(over(k, span)) - beside > kStepSignificance * std::sqrt((double)span) * noise)
                        return true;
                }
        }
    }
    return false;
}

// The model's plateaus: its blocks joined with their 4 neighbours unless the
// model steps between them, by tau or more over up to kStepSpread blocks in
// that direction (where its iterations have not yet made a step sharp, it
// spreads over a few blocks, each changing by less; a single link across it
// would join the two sides). A model without a step is one plateau. Per
// block, its plateau's label (a block index).
constexpr int kStepSpread = 3;
std::vector<int> plateau_labels(const std::vector<float>& model, int w, int h, float tau) {
    // Whether the model steps across the link from block i to block i + d
    // (d: 1 or w), k being i's position along that axis of n blocks.
    const auto steps_across = [&](size_t i, size_t d, int k, int n) {
        for (int a = std::max(0, k + 1 - kStepSpread); a <= k; ++a)
            for (int b = k + 1; b < std::min(n, a + kStepSpread + 1); ++b)
                if (std::fabs(model[i + (size_t)(b - k) * d] - model[i - (size_t)(k - a) * d]) >= tau) return true;
        return false;
    };
    std::vector<int> root((size_t)w * h);
    for (size_t i = 0; i < root.size(); ++i) root[i] = (int)i;
    const auto find = [&](int i) {
        while (root[(size_t)i] != i) i = root[(size_t)i] = root[(size_t)root[(size_t)i]];
        return i;
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int i = y * w + x;
            if (x + 1 < w && !steps_across((size_t)i, 1, x, w)) root[(size_t)find(i)] = find(i + 1);
            if (y + 1 < h && !steps_across((size_t)i, (size_t)w, y, h)) root[(size_t)find(i)] = find(i + w);
        }
    for (size_t i = 0; i < root.size(); ++i) root[i] = find((int)i);
    return root;
}

// The change of the model that parts its plateaus, in noises of the blocks:
// the model's iterations wear a weak step down to half its height or less,
// while what they leave within a plateau (a bend, a terrace on a gradient)
// changes it by far less.
constexpr float kPlateauCut = 0.3f;
float plateau_tau(float noise) { return kPlateauCut * noise; }

// One pass of a box of 2 k + 1 along a line of n values, every stride-th of
// a, in place; values beyond the line count as 0.
void box_line(double* a, size_t stride, int n, int k, std::vector<double>& copy) {
    copy.resize((size_t)n);
    for (int i = 0; i < n; ++i) copy[(size_t)i] = a[(size_t)i * stride];
    double sum = 0;
    for (int i = 0; i < std::min(n, k); ++i) sum += copy[(size_t)i];
    for (int i = 0; i < n; ++i) {
        if (i + k < n) sum += copy[(size_t)(i + k)];
        if (i - k - 1 >= 0) sum -= copy[(size_t)(i - k - 1)];
        a[(size_t)i * stride] = sum;
    }
}

// a (w wide) smoothed in place within the box [x0, x1) x [y0, y1), values
// outside it counting as 0: three boxes of 2 k + 1 along each axis, close to
// a Gaussian of deviation sqrt(k (k + 1)) reaching 3 k, at a cost that does
// not grow with k.
void smooth_within(std::vector<double>& a, int w, int x0, int x1, int y0, int y1, int k) {
    std::vector<double> copy;
    for (int pass = 0; pass < 3; ++pass) {
        for (int y = y0; y < y1; ++y) box_line(a.data() + (size_t)y * w + x0, 1, x1 - x0, k, copy);
        for (int x = x0; x < x1; ++x) box_line(a.data() + (size_t)y0 * w + x, (size_t)w, y1 - y0, k, copy);
    }
}

// Blocks whose level speaks for their plateau: not on its border with
// another (a block there straddles the step's line), unless the plateau is
// all border.
std::vector<unsigned char> plateau_interiors(const std::vector<int>& label, int w, int h) {
    std::vector<unsigned char> inner((size_t)w * h, 1);
    std::vector<size_t> inner_count((size_t)w * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = (size_t)y * w + x;
            const int l = label[i];
            if ((x > 0 && label[i - 1] != l) || (x + 1 < w && label[i + 1] != l) || (y > 0 && label[i - w] != l) ||
                (y + 1 < h && label[i + w] != l))
                inner[i] = 0;
            inner_count[(size_t)l] += inner[i];
        }
    for (size_t i = 0; i < inner.size(); ++i)
        if (inner_count[(size_t)label[i]] == 0) inner[i] = 1;
    return inner;
}

// The weighted least-squares plane of values v at points (x, y) is found from
// the weighted sums of these moments of each point.
constexpr int kPlaneMoments = 9;
std::array<double, kPlaneMoments> plane_moments(double x, double y, double v) {
    return {1.0, x, y, x * x, x * y, y * y, v, v * x, v * y};
}

// The plane's value at (x, y) from the weighted sums of plane_moments, its
// slopes held towards 0 by ridge times the weight (a strip one point wide
// gives no slope across it): the weighted mean where the points give no
// slope.
double plane_level(const std::array<double, kPlaneMoments>& s, double x, double y, double ridge) {
    const double n = s[0], sx = s[1] - x * n, sy = s[2] - y * n;
    const double sxx = s[3] - 2.0 * x * s[1] + x * x * n + ridge * n;
    const double sxy = s[4] - x * s[2] - y * s[1] + x * y * n;
    const double syy = s[5] - 2.0 * y * s[2] + y * y * n + ridge * n;
    const double sv = s[6], svx = s[7] - x * s[6], svy = s[8] - y * s[6];
    // The level by Cramer's rule over the 3 x 3 normal equations.
    const double det = n * (sxx * syy - sxy * sxy) - sx * (sx * syy - sxy * sy) + sy * (sx * sxy - sxx * sy);
    const double num = sv * (sxx * syy - sxy * sxy) - sx * (svx * syy - sxy * svy) + sy * (svx * sxy - sxx * svy);
    return det != 0.0 ? num / det : sv / n;
}

// A block on a plateau's border may straddle the step's line, or lie on the
// far side of it, as the model places the line to a block: each takes the
// level of a 4 neighbour's plateau (model) where its own value (blocks) lies
// between that level and its own plateau's, and nearer that one by
// kSettleMargin of the blocks' noise. A block beyond both (a particle on the
// line, darker than either side) keeps its own plateau's, and so does one
// whose noise or particle could have put it nearer.
constexpr float kSettleMargin = 2.0f;
void settle_border_blocks(std::vector<float>& model, const std::vector<float>& blocks,
                          const std::vector<unsigned char>& inner, int w, int h, float noise) {
    const std::vector<float> level = model;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = (size_t)y * w + x;
            if (inner[i]) continue;
            float best = level[i];
            for (const auto& [dx, dy] : {std::pair<int, int>{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
                if (x + dx < 0 || x + dx >= w || y + dy < 0 || y + dy >= h) continue;
                const float other = level[(size_t)(y + dy) * w + (x + dx)];
                const bool between = std::min(level[i], other) <= blocks[i] && blocks[i] <= std::max(level[i], other);
                if (between && std::fabs(other - blocks[i]) + kSettleMargin * noise < std::fabs(best - blocks[i]))
                    best = other;
            }
            model[i] = best;
        }
}

// Where a step turns a corner, the model cuts it (a rounded corner costs it
// less total variation) or shifts the step's line near it, so blocks there
// keep the level of one side though their own values lie at the other's.
// Such a block takes the level of a 4 neighbour, where its own value lies
// nearer that level than its own by kSettleMargin of the blocks' noise and
// the blocks' values run on at that side's along x and along y (runs_on):
// again and again, so that the side fills in to where the map steps. A
// particle beside a step ends within its own width along the step's line,
// and stays.
constexpr int kCornerRun = 16;
// Whether, of the kCornerRun blocks from block (x, y) on in direction (dx,
// dy) that lie within the map (at least half of them), three quarters have
// values nearer level `to` than level `from`.
bool runs_on(const std::vector<float>& blocks, int w, int h, int x, int y, int dx, int dy, float to, float from) {
    int inside = 0, nearer = 0;
    for (int k = 1; k <= kCornerRun; ++k) {
        const int i = x + k * dx, j = y + k * dy;
        if (i < 0 || j < 0 || i >= w || j >= h) break;
        const float v = blocks[(size_t)j * w + i];
        ++inside;
        nearer += std::fabs(v - to) < std::fabs(v - from);
    }
    return 2 * inside >= kCornerRun && 4 * nearer >= 3 * inside;
}
void fill_sides_to_their_step(std::vector<float>& model, const std::vector<float>& blocks,
                      const std::vector<unsigned char>& kept, int w, int h, float noise) {
    const float margin = kSettleMargin * noise;
    for (int pass = 0, changed = 1; changed && pass < w + h; ++pass) {
        changed = 0;
        const std::vector<float> level = model;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const size_t i = (size_t)y * w + x;
                if (!kept[i]) continue;
                const float own = std::fabs(level[i] - blocks[i]);
                const auto other = [&](int dx, int dy) {
                    if (x + dx < 0 || x + dx >= w || y + dy < 0 || y + dy >= h) return NAN;
                    const float l = level[(size_t)(y + dy) * w + (x + dx)];
                    return std::fabs(l - blocks[i]) + margin < own ? l : NAN;
                };
                for (const float to : {other(-1, 0), other(1, 0), other(0, -1), other(0, 1)}) {
                    if (std::isnan(to) || model[i] != level[i]) continue;
                    const auto runs = [&](int dx, int dy) { return runs_on(blocks, w, h, x, y, dx, dy, to, level[i]); };
                    if ((runs(-1, 0) || runs(1, 0)) && (runs(0, -1) || runs(0, 1))) model[i] = to, changed = 1;
                }
            }
    }
}

// The model's plateaus at the levels of the blocks they cover, each from its
// own blocks only, so that a step stays sharp while each side follows its own
// background. The TV-L1 model finds where the steps lie, but converges slowly
// on the shape beside them: a monotone bend next to a step costs it no more
// total variation than a flat plateau, so within a plateau the model lags the
// blocks by some tenth of the step near its line. Each plateau's level is
// therefore the value at each block of the plane fitted to its interior
// blocks under a near-Gaussian weight of deviation sigma blocks about it (a
// plane, so that a gradient meeting the step reads the same on the step's
// line as inside), each block held within kPlateauClamp noises of the level
// so far (the model's, at first), so that the particles, which the model has
// taken off, pull it by little; kPlateauPasses times. A plateau of fewer than
// least blocks joins the large ones beside it; the blocks along the borders
// then settle on a side (settle_border_blocks). Returns the blocks' noise.
constexpr float kPlateauClamp = 1.0f;
constexpr int kPlateauPasses = 3;
constexpr double kPlaneRidge = 0.05;
float level_plateaus(std::vector<float>& model, const std::vector<float>& blocks,
                     const std::vector<unsigned char>& kept, int w, int h, float sigma, size_t least) {
    const float noise = block_noise(blocks, kept, w, h);
    const float tau = plateau_tau(noise);
    std::vector<int> label = plateau_labels(model, w, h, tau);
    std::vector<unsigned char> inner = plateau_interiors(label, w, h);
    // The small plateaus join the large ones beside them, breadth first, and
    // feed no fit: a converged model has none (it takes off what is narrower
    // than its scale), so they are its lags along a step's line or over a
    // particle, which must not be followed.
    std::map<int, size_t> size;
    for (const int l : label) ++size[l];
    const int largest = std::max_element(size.begin(), size.end(), [](const auto& a, const auto& b) {
                            return a.second < b.second;
                        })->first;
    std::vector<unsigned char> settled(label.size(), 0);
    std::vector<size_t> ring, next;
    for (size_t i = 0; i < label.size(); ++i)
        if (size[label[i]] >= least || label[i] == largest) settled[i] = 1, ring.push_back(i);
    while (!ring.empty()) {
        next.clear();
        for (const size_t i : ring) {
            const int x = (int)(i % (size_t)w), y = (int)(i / (size_t)w);
            for (const auto& [dx, dy] : {std::pair<int, int>{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
                if (x + dx < 0 || x + dx >= w || y + dy < 0 || y + dy >= h) continue;
                const size_t j = (size_t)(y + dy) * w + (x + dx);
                if (settled[j]) continue;
                settled[j] = 1, label[j] = label[i], inner[j] = 0;
                next.push_back(j);
            }
        }
        ring.swap(next);
    }
    // Each large plateau's bounding box.
    struct Box {
        int x0 = INT32_MAX, x1 = -1, y0 = INT32_MAX, y1 = -1;
    };
    std::map<int, Box> boxes;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            Box& b = boxes[label[(size_t)y * w + x]];
            b.x0 = std::min(b.x0, x), b.x1 = std::max(b.x1, x + 1), b.y0 = std::min(b.y0, y), b.y1 = std::max(b.y1, y + 1);
        }
    const int k = std::max(1, (int)std::lround(sigma)), reach = 3 * k;
    const float bound = kPlateauClamp * noise;
    std::array<std::vector<double>, kPlaneMoments> moments;
    for (std::vector<double>& m : moments) m.resize((size_t)w * h);
    for (int pass = 0; pass < kPlateauPasses; ++pass) {
        const std::vector<float> about = model;
        for (const auto& [l, b] : boxes) {
            const int x0 = std::max(0, b.x0 - reach), x1 = std::min(w, b.x1 + reach);
            const int y0 = std::max(0, b.y0 - reach), y1 = std::min(h, b.y1 + reach);
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) {
                    const size_t i = (size_t)y * w + x;
                    const bool in = label[i] == l && inner[i] && kept[i];
                    const double v = std::clamp(blocks[i], about[i] - bound, about[i] + bound);
                    const std::array<double, kPlaneMoments> of = plane_moments(x - x0, y - y0, v);
                    for (int m = 0; m < kPlaneMoments; ++m) moments[(size_t)m][i] = in ? of[(size_t)m] : 0.0;
                }
            for (std::vector<double>& m : moments) smooth_within(m, w, x0, x1, y0, y1, k);
            const double ridge = kPlaneRidge * (double)k * (double)k;
            for (int y = b.y0; y < b.y1; ++y)
                for (int x = b.x0; x < b.x1; ++x) {
                    const size_t i = (size_t)y * w + x;
                    std::array<double, kPlaneMoments> at;
                    for (int m = 0; m < kPlaneMoments; ++m) at[(size_t)m] = moments[(size_t)m][i];
                    if (label[i] == l && at[0] > 1e-6) model[i] = (float)plane_level(at, x - x0, y - y0, ridge);
                }
        }
    }
    // A block left out tells no side.
    for (size_t i = 0; i < inner.size(); ++i) inner[i] = inner[i] || !kept[i];
    settle_border_blocks(model, blocks, inner, w, h, noise);
    fill_sides_to_their_step(model, blocks, kept, w, h, noise);
    return noise;
}

// How far, in the blocks' noises, the smooth background must rise or fall
// over what is kept for the fill of what is left out to follow it.
constexpr float kSmoothBackgroundNoises = 1.0f;
// How closely the kept blocks must follow a smooth surface for it to be the
// background: the farthest median of a square of the steps' search from it,
// in the blocks' noises (a gradient with particles on it leaves them within
// some 0.4, a step of 0.7 of the pixels' noise across a side strip 2.4).
constexpr float kSurfaceHoldsNoises = 1.0f;
// The fewest squares of the steps' search the blocks it is read from must
// span along x and along y.
constexpr int kSurfaceLeastSquares = 1;

// A block speaks for the background when at least this share of its pixels
// is kept.
constexpr float kKeptBlockShare = 0.5f;

// The blocks left out take the levels of the kept blocks beside them, ring by
// ring (each the mean of its neighbours set so far): a step between kept
// areas then reads the same whether or not something is left out beyond it,
// and the edge of what is left out reads as no step.
void fill_left_out_blocks(std::vector<float>& blocks, const std::vector<unsigned char>& kept, int w, int h) {
    std::vector<unsigned char> set = kept, queued = kept;
    std::vector<size_t> ring, next;
    for (size_t i = 0; i < set.size(); ++i)
        if (set[i]) ring.push_back(i);
    const auto neighbours = [&](size_t i, auto visit) {
        const int x = (int)(i % (size_t)w), y = (int)(i / (size_t)w);
        if (x > 0) visit(i - 1);
        if (x + 1 < w) visit(i + 1);
        if (y > 0) visit(i - (size_t)w);
        if (y + 1 < h) visit(i + (size_t)w);
    };
    while (!ring.empty()) {
        next.clear();
        for (const size_t i : ring)
            neighbours(i, [&](size_t j) {
                if (!queued[j]) queued[j] = 1, next.push_back(j);
            });
        std::vector<float> level(next.size());
        for (size_t k = 0; k < next.size(); ++k) {
            double sum = 0.0;
            int count = 0;
            neighbours(next[k], [&](size_t j) {
                if (set[j]) sum += blocks[j], ++count;
            });
            level[k] = (float)(sum / count);
        }
        for (size_t k = 0; k < next.size(); ++k) blocks[next[k]] = level[k], set[next[k]] = 1;
        ring.swap(next);
    }
}

// Whether a line through block (bi, bj) along t leaves the step's band for
// most of its blocks over kAlongLineBlocks each way that lie within the map:
// the step turns there (a corner) rather than runs on along it.
template <class InBand>
bool leaves_band(const InBand& in_band, int bi, int bj, int w, int h, float2 t) {
    int inside = 0, outside = 0;
    for (int s = -kAlongLineBlocks; s <= kAlongLineBlocks; ++s) {
        const int i = (int)std::lround(bi + s * t.x), j = (int)std::lround(bj + s * t.y);
        if (i >= 0 && j >= 0 && i < w && j < h) ++(in_band(i, j) ? inside : outside);
    }
    return outside > inside;
}

// The unit vector across the gradient of m (block means or levels) summed
// over the (2 kDirectionBlocks + 1)^2 blocks about block (bi, bj); along x
// where they are flat.
template <class At>
float2 line_direction(const std::vector<float>& m, int bi, int bj, const At& at) {
    float gx = 0.0f, gy = 0.0f;
    for (int j = bj - kDirectionBlocks; j <= bj + kDirectionBlocks; ++j)
        for (int i = bi - kDirectionBlocks; i <= bi + kDirectionBlocks; ++i)
            gx += at(m, i + 1, j) - at(m, i - 1, j), gy += at(m, i, j + 1) - at(m, i, j - 1);
    const float g = std::sqrt(gx * gx + gy * gy);
    return g > 0.0f ? make_float2(-gy / g, gx / g) : make_float2(1.0f, 0.0f);
}

// Per block, its step's band: the lowest and highest of the model's levels
// in the 3 x 3 blocks about it (x, y; a pixel of either block beside a step
// of the model lies in its band, wherever in those blocks the map itself
// steps) and the unit vector along the step's line there (z, w): across the
// gradient of the block means, which the step dominates (line_direction).
// Where the step turns within the samples' reach (a corner), the line along
// the model's own levels (which a particle on the line does not turn) leaves
// the model's band for most of the way: there (z, w) is (0, 0).
std::vector<float4> step_bands(const std::vector<float>& levels, const std::vector<float>& blocks, int w, int h,
                               float margin) {
    const auto at = [&](const std::vector<float>& m, int i, int j) {
        return m[(size_t)std::clamp(j, 0, h - 1) * w + std::clamp(i, 0, w - 1)];
    };
    std::vector<float2> span((size_t)w * h);
    for (int bj = 0; bj < h; ++bj)
        for (int bi = 0; bi < w; ++bi) {
            float low = at(levels, bi, bj), high = low;
            for (int j = bj - 1; j <= bj + 1; ++j)
                for (int i = bi - 1; i <= bi + 1; ++i)
                    low = std::min(low, at(levels, i, j)), high = std::max(high, at(levels, i, j));
            span[(size_t)bj * w + bi] = make_float2(low, high);
        }
    const auto in_band = [&](int i, int j) {
        const float2 b = span[(size_t)j * w + i];
        return b.y - b.x >= margin;
    };
    std::vector<float4> bands((size_t)w * h);
    for (int bj = 0; bj < h; ++bj)
        for (int bi = 0; bi < w; ++bi) {
            float2 t = line_direction(blocks, bi, bj, at);
            if (in_band(bi, bj) && leaves_band(in_band, bi, bj, w, h, line_direction(levels, bi, bj, at)))
                t = make_float2(0.0f, 0.0f);
            const float2 b = span[(size_t)bj * w + bi];
            bands[(size_t)bj * w + bi] = make_float4(b.x, b.y, t.x, t.y);
        }
    return bands;
}

// The blocks of a map part of which is left out (weight_d 0): the mean of
// each block's other pixels, a block kept when they are kKeptBlockShare of
// it, the blocks left out filled from the kept ones; blocks_d gets them too.
// False when no block is kept.
bool read_kept_blocks(float* blocks_d, const float* map_d, const float* weight_d, int w, int h, int f, int nx,
                      std::vector<float>& blocks, std::vector<unsigned char>& kept) {
    const size_t n = (size_t)w * h;
    float* share_d = device_buffer<float>(GPU_SITE, n);
    gpu_launch_2d<cuda_2d_kept_block_means>(GPU_SITE, (unsigned)w, (unsigned)h, blocks_d, share_d, map_d, weight_d, w,
                                            h, f, nx);
    std::vector<float> share(n);
    copy_to_host(GPU_SITE, share.data(), (const float*)share_d, n);
    copy_to_host(GPU_SITE, blocks.data(), (const float*)blocks_d, n);
    device_release(GPU_SITE, share_d);
    for (size_t i = 0; i < n; ++i) kept[i] = share[i] >= kKeptBlockShare ? 1 : 0;
    if (std::count(kept.begin(), kept.end(), (unsigned char)1) == 0) return false;
    fill_left_out_blocks(blocks, kept, w, h);
    CUDA_CHECK(memcpy_H2D(blocks_d, blocks.data(), n * sizeof(float)));
    return true;
}

// The kept blocks at least reach blocks (along x or y, or both) from every
// block not kept: a strip beside what is left out (the far side of a step
// kept between the two) lies nearer.
std::vector<unsigned char> clear_of_left_out(const std::vector<unsigned char>& kept, int w, int h, int reach) {
    // Per block, the blocks to the nearest one not kept, along rows, then as
    // the largest square about it holding none.
    std::vector<int> along((size_t)w * h);
    for (int y = 0; y < h; ++y) {
        int last = -reach - 1;
        for (int x = 0; x < w; ++x) {
            if (!kept[(size_t)y * w + x]) last = x;
            along[(size_t)y * w + x] = x - last;
        }
        last = w + reach;
        for (int x = w - 1; x >= 0; --x) {
            if (!kept[(size_t)y * w + x]) last = x;
            along[(size_t)y * w + x] = std::min(along[(size_t)y * w + x], last - x);
        }
    }
    std::vector<unsigned char> clear((size_t)w * h, 0);
    for (int x = 0; x < w; ++x)
        for (int y = 0; y < h; ++y) {
            bool ok = along[(size_t)y * w + x] >= reach;
            for (int d = 1; d < reach && ok; ++d)
                ok = (y - d < 0 || along[(size_t)(y - d) * w + x] >= reach) &&
                     (y + d >= h || along[(size_t)(y + d) * w + x] >= reach);
            clear[(size_t)y * w + x] = ok ? 1 : 0;
        }
    return clear;
}

// Where the centre of block i of f x f pixels lies across a map of n pixels, from -1 to 1.
double block_across(int i, int f, int n) { return 2.0 * ((double)i + 0.5) * f / n - 1.0; }

// The smooth surface the kept blocks of f x f pixels of an nx x ny map follow
// (a gradient of the ice's thickness, a curved background): the
// least-squares surface through them at their centres, raised or lowered so
// that half of them lie above it (the particles, which lower the blocks they
// cover, do not lower it). range: its highest less its lowest at them. Where
// they span fewer than least blocks along x or y (a strip beside what is
// left out), the surface changes along the strip alone: read across a narrow
// strip, it would be carried far beyond it. None where they span fewer along both.
MorvandelSurface kept_blocks_surface(const std::vector<float>& blocks, const std::vector<unsigned char>& kept, int w,
                                     int h, int f, int nx, int ny, int least, float& range) {
    std::vector<double> level;
    std::vector<double2> place;
    int x0 = w, x1 = -1, y0 = h, y1 = -1;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const size_t k = (size_t)j * w + i;
            if (!kept[k]) continue;
            level.push_back(blocks[k]);
            place.push_back(make_double2(block_across(i, f, nx), block_across(j, f, ny)));
            x0 = std::min(x0, i), x1 = std::max(x1, i), y0 = std::min(y0, j), y1 = std::max(y1, j);
        }
    range = 0.0f;
    const bool along_x = x1 - x0 + 1 >= least, along_y = y1 - y0 + 1 >= least;
    if (!along_x && !along_y) return MorvandelSurface{};
    const unsigned terms = along_x && along_y ? kMorvandelSurfaceAllTerms
                           : along_x         ? kMorvandelSurfaceAlongU
                                             : kMorvandelSurfaceAlongV;
    MorvandelSurface s = morvandel_surface_through(level, place, nullptr, terms);
    if (!s.found) return s;
    std::vector<double> above(level.size());
    double low = INFINITY, high = -INFINITY;
    for (size_t k = 0; k < level.size(); ++k) {
        const double at = morvandel_surface_at(s, place[k].x, place[k].y);
        above[k] = level[k] - at, low = std::min(low, at), high = std::max(high, at);
    }
    s.c[0] += (float)median_in_place(above);
    range = (float)(high - low);
    return s;
}

// The farthest from 0 of the medians of the kept blocks of m in squares of
// side blocks (those mostly kept), as shows_step places them.
float farthest_square(const std::vector<float>& m, const std::vector<unsigned char>& kept, int w, int h, int side) {
    side = std::max(2, side);
    float farthest = 0.0f;
    std::vector<float> v;
    for (int j = 0; j < squares_along(h, side); ++j)
        for (int i = 0; i < squares_along(w, side); ++i) {
            v.clear();
            const int x0 = square_start(i, side, w), y0 = square_start(j, side, h);
            for (int y = y0; y < y0 + side; ++y)
                for (int x = x0; x < x0 + side; ++x)
                    if (kept[(size_t)y * w + x]) v.push_back(m[(size_t)y * w + x]);
            if (2 * v.size() < (size_t)side * side) continue;
            farthest = std::max(farthest, std::fabs(median_in_place(v)));
        }
    return farthest;
}

// blocks (of f x f pixels) plus sign times the surface at their centres.
void add_surface_to_blocks(std::vector<float>& blocks, int w, int h, int f, int nx, int ny, const MorvandelSurface& s,
                           float sign) {
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i)
            blocks[(size_t)j * w + i] += sign * (float)morvandel_surface_at(s, block_across(i, f, nx), block_across(j, f, ny));
}

}  // namespace

void morvandel_flatten_steps(float* map_d, int nx, int ny, int f, float radius, const float* weight_d) {
    f = std::max(1, f);
    const int w = nx / f, h = ny / f;
    if (w < 2 || h < 2) return;
    const size_t n = (size_t)w * h;
    float* blocks_d = device_buffer<float>(GPU_SITE, n);
    hcuda_2d_meanshrink(map_d, blocks_d, nx, ny, f);
    std::vector<float> blocks(n);
    std::vector<unsigned char> kept(n, 1);
    if (weight_d == nullptr) copy_to_host(GPU_SITE, blocks.data(), (const float*)blocks_d, n);
    else if (!read_kept_blocks(blocks_d, map_d, weight_d, w, h, f, nx, blocks, kept)) {
        device_release(GPU_SITE, blocks_d);
        return;
    }
    const float r = std::max(1.0f, radius / (float)f);
    const int side = (int)std::lround(r);
    bool step = shows_step(blocks, kept, w, h, side);
    // Where something is left out, a smooth background under the kept area
    // (a gradient of the ice's thickness) is taken off first, read from the
    // kept blocks a square or more from what is left out (a strip beside it,
    // the far side of a step kept between the two, does not bend it), where
    // they follow it (no square of the steps' search lies farther from it
    // than the blocks' noise: a step between two levels leaves those beside
    // its line farther), and where it rises or falls by more than that noise
    // over them: the model would cut the gradient into terraces whose edges
    // read as rows of particles, and the fill of what is left out, which
    // holds one level, would meet it in a step along its edge. A flatter
    // surface is the noise's: carried from the blocks it is read from to
    // the edge of what is left out, it would bend into a step there, read as
    // a row of particles along it. The steps are then modelled without it.
    if (weight_d != nullptr) {
        float range = 0.0f;
        const std::vector<unsigned char> clear = clear_of_left_out(kept, w, h, side);
        const MorvandelSurface smooth =
            kept_blocks_surface(blocks, clear, w, h, f, nx, ny, kSurfaceLeastSquares * side, range);
        const float noise = block_noise(blocks, kept, w, h);
        if (smooth.found && range > kSmoothBackgroundNoises * noise) {
            std::vector<float> flat = blocks;
            add_surface_to_blocks(flat, w, h, f, nx, ny, smooth, -1.0f);
            if (weight_d != nullptr) fill_left_out_blocks(flat, kept, w, h);
            if (farthest_square(flat, kept, w, h, side) <= kSurfaceHoldsNoises * noise) {
                hcuda_2d_add_surface(map_d, nx, ny, smooth, -1.0f);
                blocks.swap(flat);
                step = step || shows_step(blocks, kept, w, h, side);
                if (step) CUDA_CHECK(memcpy_H2D(blocks_d, blocks.data(), n * sizeof(float)));
            }
        }
    }
    if (!step) {
        device_release(GPU_SITE, blocks_d);
        return;
    }
    // TV-L1 takes off a feature of radius below 2 / lambda, whatever its
    // contrast, and keeps what is wider, a step's line sharp.
    float* u_d = device_buffer<float>(GPU_SITE, n);
    tvl1_model(u_d, blocks_d, w, h, 2.0f / r);
    std::vector<float> model(n);
    copy_to_host(GPU_SITE, model.data(), (const float*)u_d, n);
    const float noise = level_plateaus(model, blocks, kept, w, h, r, (size_t)(r * r));
    CUDA_CHECK(memcpy_H2D(u_d, model.data(), n * sizeof(float)));
    // In a step's band a pixel takes the map's level along the step's line.
    const std::vector<float4> bands = step_bands(model, blocks, w, h, kSideMargin * noise);
    float4* bands_d = device_copy_of(GPU_SITE, bands.data(), bands.size());
    const size_t pixels = (size_t)nx * ny;
    float* out_d = device_buffer<float>(GPU_SITE, pixels);
    gpu_launch_2d<cuda_2d_subtract_model>(GPU_SITE, (unsigned)nx, (unsigned)ny, out_d, (const float*)map_d, weight_d,
                                          (const float*)u_d, (const float4*)bands_d, w, h, f, nx, ny,
                                          kSideMargin * noise);
    CUDA_CHECK(memcpy_D2D(map_d, out_d, pixels * sizeof(float)));
    device_release(GPU_SITE, out_d);
    device_release(GPU_SITE, bands_d);
    device_release(GPU_SITE, blocks_d);
    device_release(GPU_SITE, u_d);
}
