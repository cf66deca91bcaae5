// What the spectrum must not see: outlier pixels and areas far from the
// micrograph's level, found on a grid of cells and mended on the device. The
// steps (ctf_mend_steps.h): the cells' statistics, the noise and the
// outliers; the plane of the level; the parts and their specimen test; the
// fill. This source drives them and owns the plan's arrays.
#define VORN_UNIT "src/ctf"
#include "ctf_mend.h"

#include <cmath>

#include "ctf_mend_steps.h"
#include "gpu_buffers.h"

namespace {

void release(void* p) {
    if (p != nullptr) device_release(GPU_SITE, p);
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
    mend::Cells cells = mend::read_cells(m, d_image);
    if (!(m.noise > 0.0f) || !std::isfinite(m.noise)) return;
    mend::find_outliers(m, d_image, cells);
    mend::Level level = mend::find_level(m, cells);
    const mend::Parts parts = mend::find_parts(m, d_image, cells, level);
    m.level = (float)level.plane.a;
    if (parts.part.empty()) return;
    mend::plan_fill(m, cells, parts, level.plane);
}

void hcuda_2d_mend_apply(const MicMend& m, float* d_image, float scale) {
    mend::apply_outliers(m, d_image, scale);
    mend::apply_fill(m, d_image, scale);
}
