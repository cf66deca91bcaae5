// What the spectrum must not see: outlier pixels and areas far from the
// micrograph's level, found on a grid of cells and mended on the device. The
// steps (ctf_mend_steps.h): the cells' statistics, the noise and the
// outliers; the plane of the level; the parts and their specimen test; the
// fill. This source drives them and owns the plan's arrays.
#define VORN_UNIT "src/ctf"
#include "ctf_mend.h"

#include <algorithm>
#include <cmath>

#include "ctf_mend_steps.h"
#include "gpu_buffers.h"
#include "robust_stats.h"

namespace {

void release(void* p) {
    if (p != nullptr) device_release(GPU_SITE, p);
}

// Where the noise cannot be measured (too few of the data's pixels differ),
// only the cells without data are filled, at the median level of those with
// it: a micrograph of exact zeros but for a few hot pixels is left out nearly
// whole, and gives no fit. An image of one value throughout stands as it is.
void fill_cells_without_data(MicMend& m, const mend::Cells& cells) {
    mend::Parts parts;
    std::vector<float> levels;
    parts.label.assign(cells.data.size(), 0);
    for (size_t c = 0; c < cells.data.size(); ++c)
        if (cells.data[c])
            levels.push_back(cells.mean[c]);
        else
            parts.label[c] = mend::kNoData;
    if (levels.empty() || levels.size() == cells.data.size()) return;
    mend::Plane plane;
    plane.a = median_in_place(levels);
    m.level = (float)plane.a;
    parts.part.assign(1, mend::Part());
    parts.part[0].kept = true;
    mend::plan_fill(m, cells, parts, plane);
}

// The ring profile of the whole image once mended by the parts as chosen:
// the plan's outliers, and a fill of the parts planned apart in a plan of its own.
std::vector<float> mended_profile(const MicMend& m, const float* d_image, const mend::Cells& cells,
                                  const mend::Parts& parts, const mend::Plane& plane, float* d_work) {
    MicMend trial;
    trial.nx = m.nx, trial.ny = m.ny, trial.cx = m.cx, trial.cy = m.cy;
    trial.band_lo = m.band_lo, trial.band_hi = m.band_hi;
    mend::plan_fill(trial, cells, parts, plane);
    gpu_check(memcpy_D2D(d_work, d_image, (size_t)m.nx * m.ny * sizeof(float)), __LINE__, VORN_UNIT);
    mend::apply_outliers(m, d_work, 1.0f);
    mend::apply_fill(trial, d_work, 1.0f);
    return mend::image_profile(trial, d_work);
}

// Whether part p's choice is checked against the whole image's rings: a
// tested part kept unsure, or one whose choice changes MEND_CHECK_SHARE of the
// image or more (an area kept and brought to the level, or any part filled).
bool to_check(const MicMend& m, const mend::Part& p, bool level_part) {
    if (!(p.structure > 0.0f)) return false;
    if (p.kept && p.unsure) return true;
    const bool changed = !p.kept || !level_part;
    return changed && 100.0 * p.pixels >= MEND_CHECK_SHARE * (double)m.nx * m.ny;
}

// The check of the mend against the rings, where it keeps a part unsure or
// changes a large share of the image: the whole image's ring profile over the
// band, mended as chosen and with the part's choice turned, each compared with
// the reference part's (largest parts first). The choice is turned only where
// the image so shows more of the reference's rings by MEND_RING_EVIDENCE times
// the spread of that difference (and, to fill a part kept on its own rings,
// by MEND_SPECIMEN_SHARE of them: keeping it costs some of its own). A part
// that stays kept is unsure unless filling it would show less than
// MEND_SPECIMEN_SHARE of them more: in doubt it stays kept, the smaller
// change, and is counted. Where no part shows the rings, a part so checked
// that is kept is unsure.
void check_large_mends(const MicMend& m, const float* d_image, const mend::Cells& cells, mend::Parts& parts,
                       const mend::Plane& plane) {
    std::vector<size_t> order;
    for (size_t p = 0; p < parts.part.size(); ++p)
        if (to_check(m, parts.part[p], p == 0)) order.push_back(p);
    if (order.empty()) return;
    if (parts.rings.profile.empty()) {
        for (size_t p : order) parts.part[p].unsure = parts.part[p].kept;
        return;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return parts.part[a].pixels > parts.part[b].pixels; });
    float* d_work = device_buffer<float>(GPU_SITE, (size_t)m.nx * m.ny);
    std::vector<float> as_chosen = mended_profile(m, d_image, cells, parts, plane, d_work);
    for (size_t p : order) {
        mend::Parts turned = parts;
        mend::Part& t = turned.part[p];
        t.kept = !t.kept;
        t.unsure = false;
        mend::set_gains(turned.part);
        const std::vector<float> as_turned = mended_profile(m, d_image, cells, turned, plane, d_work);
        const mend::RingShare gain = mend::profile_share_difference(as_turned, as_chosen, parts.rings);
        const mend::Part& own = parts.part[p];
        const double margin = own.kept && !own.unsure ? MEND_SPECIMEN_SHARE : 0.0;
        if (gain.tested && gain.share > std::max(MEND_RING_EVIDENCE * gain.spread, margin)) {
            (t.kept ? t.rekept : t.checked) = true;
            parts.part = turned.part;
            as_chosen = as_turned;
        } else if (own.kept) {
            const bool sure = gain.tested && gain.share + MEND_RING_EVIDENCE * gain.spread < MEND_SPECIMEN_SHARE;
            parts.part[p].unsure = !sure;
        }
    }
    release(d_work);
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
    band_lo = band_hi = 0.0f;
    noise = level = 0.0f;
    outliers = 0;
    filled = kept = unsure = checked = rekept = outliers_left = 0.0;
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
double MicMend::unsure_share() const { return nx > 0 && ny > 0 ? 100.0 * unsure / ((double)nx * ny) : 0.0; }
double MicMend::checked_share() const { return nx > 0 && ny > 0 ? 100.0 * checked / ((double)nx * ny) : 0.0; }
double MicMend::rekept_share() const { return nx > 0 && ny > 0 ? 100.0 * rekept / ((double)nx * ny) : 0.0; }
double MicMend::kept_share() const { return nx > 0 && ny > 0 ? 100.0 * kept / ((double)nx * ny) : 0.0; }

void hcuda_2d_mend_find(MicMend& m, const float* d_image, int nx, int ny, float band_lo, float band_hi) {
    m.clear();
    if (nx <= 0 || ny <= 0) return;
    m.nx = nx, m.ny = ny;
    m.band_lo = band_lo, m.band_hi = band_hi;
    m.cx = (nx + MEND_CELL - 1) / MEND_CELL, m.cy = (ny + MEND_CELL - 1) / MEND_CELL;
    mend::Cells cells = mend::read_cells(m, d_image);
    if (!(m.noise > 0.0f) || !std::isfinite(m.noise)) {
        fill_cells_without_data(m, cells);
        return;
    }
    mend::find_outliers(m, d_image, cells);
    mend::Level level = mend::find_level(m, cells);
    mend::Parts parts = mend::find_parts(m, d_image, cells, level);
    m.level = (float)level.plane.a;
    if (parts.part.empty()) return;
    check_large_mends(m, d_image, cells, parts, level.plane);
    mend::plan_fill(m, cells, parts, level.plane);
}

void hcuda_2d_mend_apply(const MicMend& m, float* d_image, float scale) {
    mend::apply_outliers(m, d_image, scale);
    mend::apply_fill(m, d_image, scale);
}
