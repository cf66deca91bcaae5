// The steps of the estimator's mend (ctf_mend.h), shared by its sources, all
// printing "src/ctf": src/ctf_mend_cells.cu (the cells' statistics, the noise
// and the outliers), src/ctf_mend_level.cu (the plane of the micrograph's
// level), src/ctf_mend_areas.cu (the parts, their specimen test and which are
// kept), src/ctf_mend_rings.cu (the rings a part, or the whole image, carries
// in the fit band) and src/ctf_mend_fill.cu (the fill's plan and its kernel);
// src/ctf_mend.cu drives them. Each step finds on the host what the plan holds;
// the plan owns its arrays.
#pragma once
#include <cstddef>
#include <vector>

#include "ctf_mend.h"

namespace mend {

// Cells whose levels' spread is taken, at most (evenly spread over the grid).
constexpr size_t kCellSample = 1u << 12;
// The label of a cell that holds no data (one value throughout).
constexpr int kNoData = -1;

// What one pass over the image gives each cell: its mean (the outliers at
// their reference level, once they are found), its pixels, lowest and
// highest pixel, one pixel less the mean (a sample of the noise), and whether
// it holds data.
struct Cells {
    std::vector<float> mean, pixels, lo, hi, residual;
    std::vector<char> data;
};

// ---- the cells (src/ctf_mend_cells.cu) ----
// The cells' statistics of the device image, and the plan's noise taken from
// them (0 where the image has none).
Cells read_cells(MicMend& m, const float* d_image);
// The outliers of the image into the plan; the cells' means taken again with
// them at their reference level.
void find_outliers(MicMend& m, const float* d_image, Cells& cells);
// The root mean square deviation of the pixels about their cell's mean, of
// each listed cell.
std::vector<float> cell_deviations(const MicMend& m, const float* d_image, const std::vector<int>& cells);
// Writes the plan's outliers into a device image, their levels times scale.
void apply_outliers(const MicMend& m, float* d_image, float scale);

// ---- the level (src/ctf_mend_level.cu) ----
// A plane over the cells, a + b x + c y with x, y from -1 to 1 across the grid.
struct Plane {
    double a = 0, b = 0, c = 0;
    double at(int i, int j, int cx, int cy) const {
        return a + b * (2.0 * (i + 0.5) / cx - 1.0) + c * (2.0 * (j + 0.5) / cy - 1.0);
    }
};
// The deviation of the cells' places along an axis (the grid spanning -1 to
// 1) below which they give the level's plane no slope along it: a band of a
// quarter of the grid's width, whose slope would be carried far beyond it.
constexpr double kLevelNarrowSpan = 0.5 / 3.4641016151377544;
// The plane fitted by least squares to the cells marked in use, each weighted
// by its pixels; the old plane where they do not fix one. Along an axis where
// the cells' places deviate less than narrow (the grid spanning -1 to 1), the
// plane is level.
Plane fit_plane(const Plane& old, const std::vector<float>& v, const std::vector<float>& pixels,
                const std::vector<char>& use, int cx, int cy, double narrow = 0.0);
// The plane of the micrograph's level, and the cells' residuals about it in r;
// bound is how far a cell lies from it to be of an area, cell_bound the
// cells' own term of it.
struct Level {
    Plane plane;
    std::vector<float> r;
    float bound = 0.0f, cell_bound = 0.0f;
};
Level find_level(const MicMend& m, const Cells& cells);

// ---- the areas (src/ctf_mend_areas.cu) ----
// The reference part's ring profile over the band (of all its tiles), its
// rings' power (the covariance of its halves') and that power's spread from
// the noise; no profile where it has fewer than two tiles apart.
struct RingReference {
    std::vector<float> profile;
    double power = 0.0, spread = 0.0;
};

// What the specimen test finds of one part.
struct Part {
    double pixels = 0.0;
    double level = 0.0;  // its cells' mean level
    int cells = 0, inner = 0;
    float noise = 0.0f;      // its pixels' deviation about their cells' levels
    float structure = 0.0f;  // its cells' spread over what the noise gives them (0: not tested)
    bool kept = false;
    // Kept without evidence that it adds to the rings: no sign of its own
    // either way and its relief unlike the reference's, or the whole image's
    // rings did not show it to add.
    bool unsure = false;
    // The choice turned by the whole image's rings: filled after the specimen
    // test kept it, or kept after it filled it.
    bool checked = false, rekept = false;
    float gain = 1.0f;
};
// The parts of the micrograph: a label per cell (kNoData, 0 for the level
// part, an area from 1) and what the test found of each part.
struct Parts {
    std::vector<int> label;
    std::vector<Part> part;
    RingReference rings;  // the reference part's (no profile where no part shows rings)
};
// Finds the parts and which are kept; the level's plane is refitted where
// areas are taken from within its bound.
Parts find_parts(const MicMend& m, const float* d_image, const Cells& cells, Level& level);
// The gains of the parts kept: each scaled to the level part's noise, or, the
// level part filled, to that of the largest part kept.
void set_gains(std::vector<Part>& part);

// ---- the rings (src/ctf_mend_rings.cu) ----
// Whether the plan's fit band is set and the image holds a tile of the ring test.
bool ring_band_set(const MicMend& m);
RingReference ring_reference(const MicMend& m, const float* d_image, const std::vector<int>& label, int p);
// The share of the reference's rings part p carries, and its spread; not
// tested where the part holds no tile or the reference shows no rings.
struct RingShare {
    bool tested = false;
    double share = 0.0, spread = 0.0;
};
RingShare ring_share(const MicMend& m, const float* d_image, const std::vector<int>& label, int p,
                     const RingReference& ref);
// The ring profile of the whole image over the band (of tiles on a grid of
// half a tile over all of it); empty where the band holds too few radii.
std::vector<float> image_profile(const MicMend& m, const float* d_image);
// The share of the reference's rings the difference of two profiles of the
// same tiles carries, and its spread.
RingShare profile_share_difference(const std::vector<float>& a, const std::vector<float>& b,
                                   const RingReference& ref);

// ---- the fill (src/ctf_mend_fill.cu) ----
// The plan's fill of the parts not kept and of the edges, set at the level's
// plane, and its device arrays.
void plan_fill(MicMend& m, const Cells& cells, const Parts& parts, const Plane& plane);
// Writes the plan's fill into a device image, its levels times scale.
void apply_fill(const MicMend& m, float* d_image, float scale);

}  // namespace mend
