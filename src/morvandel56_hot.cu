// Hot pixels and small hot groups of the detector, mended as the micrograph is
// shrunk, so that they neither set the map's deviation nor read as ice or
// contamination.
#define VORN_UNIT "src/morvandel56"
#include "morvandel56.h"

#include <cmath>

#include "gpu_launch.h"

namespace {

// The up to eight neighbours of pixel (x, y) within the image, in ascending order; their count.
__device__ int sorted_neighbours(const float* in, int nx, int ny, int x, int y, float (&v)[8]) {
    int n = 0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const int u = x + dx, w = y + dy;
            if ((dx == 0 && dy == 0) || u < 0 || w < 0 || u >= nx || w >= ny) continue;
            const float a = in[(size_t)w * nx + u];
            int k = n++;
            for (; k > 0 && v[k - 1] > a; --k) v[k] = v[k - 1];
            v[k] = a;
        }
    return n;
}

// The median of n > 0 values in ascending order.
__device__ float sorted_median(const float* v, int n) {
    return n % 2 != 0 ? v[n / 2] : 0.5f * (v[n / 2 - 1] + v[n / 2]);
}

// The widest group of pixels beyond the bound, side by side, that is mended
// as a hot group of the detector: one of up to 5 x 5 pixels. Particles,
// contamination and grid bars are far wider.
constexpr int kHotGroupSide = 5;
// How far around a pixel its group is traced: a group that reaches this
// distance from it is wider than kHotGroupSide.
constexpr int kHotGroupReach = kHotGroupSide;
constexpr int kHotWindow = 2 * kHotGroupReach + 1;

// Whether in[v * nx + u], within the image, lies beyond bound from centre on side (+1 above, -1 below).
__device__ bool beyond_on(const float* in, int nx, int ny, int u, int v, float centre, float bound, float side) {
    return u >= 0 && v >= 0 && u < nx && v < ny && side * (in[(size_t)v * nx + u] - centre) > bound;
}

// Whether the pixels beyond the bound on the pixel's side that touch it, and
// those that touch them, form a group of at most kHotGroupSide on either
// axis; its bounding box in box (x0, y0, x1, y1) when they do. The group is
// traced within kHotGroupReach of the pixel: a group that reaches that far is
// wider, and one that fits is the whole group from each of its pixels, so
// every pixel of a group comes to the same answer.
__device__ bool small_group(const float* in, int nx, int ny, int x, int y, float centre, float bound, float side,
                            int (&box)[4]) {
    // A straight run of such pixels as far as the reach: no small group (what
    // a pixel inside a wide feature finds at once).
    const int dirs[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, -1}, {1, -1}, {-1, 1}};
    for (const auto& d : dirs) {
        int k = 1;
        while (k <= kHotGroupReach && beyond_on(in, nx, ny, x + k * d[0], y + k * d[1], centre, bound, side)) ++k;
        if (k > kHotGroupReach) return false;
    }
    unsigned char seen[kHotWindow * kHotWindow] = {};
    unsigned char queue[kHotWindow * kHotWindow];
    int head = 0, tail = 0;
    const int origin = kHotGroupReach * kHotWindow + kHotGroupReach;
    seen[origin] = 1;
    queue[tail++] = (unsigned char)origin;
    box[0] = box[2] = x;
    box[1] = box[3] = y;
    while (head < tail) {
        const int q = queue[head++], qx = q % kHotWindow - kHotGroupReach, qy = q / kHotWindow - kHotGroupReach;
        if (qx == -kHotGroupReach || qx == kHotGroupReach || qy == -kHotGroupReach || qy == kHotGroupReach)
            return false;
        box[0] = min(box[0], x + qx), box[2] = max(box[2], x + qx);
        box[1] = min(box[1], y + qy), box[3] = max(box[3], y + qy);
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int k = (qy + dy + kHotGroupReach) * kHotWindow + qx + dx + kHotGroupReach;
                if ((dx == 0 && dy == 0) || seen[k] ||
                    !beyond_on(in, nx, ny, x + qx + dx, y + qy + dy, centre, bound, side))
                    continue;
                seen[k] = 1;
                queue[tail++] = (unsigned char)k;
            }
    }
    return box[2] - box[0] < kHotGroupSide && box[3] - box[1] < kHotGroupSide;
}

// The median of the pixels within bound of centre on the ring one pixel
// around a group's bounding box; p itself when there is none.
__device__ float around_group(const float* in, int nx, int ny, const int (&box)[4], float centre, float bound,
                              float p) {
    constexpr int kMost = 4 * (kHotGroupSide + 1);
    float v[kMost];
    int n = 0;
    for (int y = box[1] - 1; y <= box[3] + 1; ++y)
        for (int x = box[0] - 1; x <= box[2] + 1; ++x) {
            const bool ring = y == box[1] - 1 || y == box[3] + 1 || x == box[0] - 1 || x == box[2] + 1;
            if (!ring || x < 0 || y < 0 || x >= nx || y >= ny) continue;
            const float a = in[(size_t)y * nx + x];
            if (!(fabsf(a - centre) <= bound)) continue;
            int k = n++;
            for (; k > 0 && v[k - 1] > a; --k) v[k] = v[k - 1];
            v[k] = a;
        }
    return n == 0 ? p : sorted_median(v, n);
}

// Pixel (x, y) as the shrink should see it: the median of its neighbours when
// it lies beyond bound from centre and from all but two of its neighbours on
// the same side (a hot pixel, or two side by side); the median of the pixels
// around its group when it is one of a small group of pixels beyond the bound
// (small_group: a hot group of the detector); else itself. A feature, however
// strong, is wider than such a group.
__device__ float mended_pixel(const float* in, int nx, int ny, int x, int y, float centre, float bound) {
    const float p = in[(size_t)y * nx + x];
    if (!(fabsf(p - centre) > bound)) return p;
    float v[8];
    const int n = sorted_neighbours(in, nx, ny, x, y, v);
    if (n == 0) return p;
    const int spare = n > 2 ? 2 : n - 1;  // neighbours that may be hot themselves
    const bool hot = p > centre ? p - v[n - 1 - spare] > bound : v[spare] - p > bound;
    if (hot) return sorted_median(v, n);
    int box[4];
    if (!small_group(in, nx, ny, x, y, centre, bound, p > centre ? 1.0f : -1.0f, box)) return p;
    return around_group(in, nx, ny, box, centre, bound, p);
}

}  // namespace

__global__ void cuda_2d_meanshrink_mend_hot(const float* in, float* out, int nx, int ny, int f, float centre,
                                            float bound) {
    const int w = nx / f, h = ny / f;
    const int x = (int)(blockIdx.x * blockDim.x + threadIdx.x), y = (int)(blockIdx.y * blockDim.y + threadIdx.y);
    if (x >= w || y >= h) return;
    const int x0 = x * f, y0 = y * f;
    bool hot = false;
    for (int v = y0; v < y0 + f && !hot; ++v)
        for (int u = x0; u < x0 + f && !hot; ++u)
            hot = mended_pixel(in, nx, ny, u, v, centre, bound) != in[(size_t)v * nx + u];
    if (!hot) return;  // the plain shrink's mean stands
    double sum = 0.0;
    for (int v = y0; v < y0 + f; ++v)
        for (int u = x0; u < x0 + f; ++u) sum += mended_pixel(in, nx, ny, u, v, centre, bound);
    out[(size_t)y * w + x] = (float)(sum / ((double)f * f));
}

void hcuda_2d_meanshrink_mend_hot(const float* in, float* out, int nx, int ny, int f, float centre, float bound) {
    if (f <= 0 || nx / f <= 0 || ny / f <= 0 || !(bound > 0.0f)) return;
    gpu_launch_2d<cuda_2d_meanshrink_mend_hot>(GPU_SITE, (unsigned)(nx / f), (unsigned)(ny / f), in, out, nx, ny, f,
                                               centre, bound);
}
