// What the estimator mends in a micrograph before its spectrum: pixels far
// from their surroundings (hot pixels, alone or in clusters), areas far from
// the micrograph's level (contamination, grid bars, thick ice, holes in the
// ice) and cells that hold no data (a constant border). They add power of
// their own to the spectrum: white power that drowns the Thon rings, and the
// rings of a sharp edge's transform that the defocus search takes for a CTF.
// An area that still carries the specimen (its cells' levels vary beyond what
// its pixels' noise gives, as the rest of the micrograph's do) is kept,
// brought to the micrograph's level and scale, and only its edge is filled;
// an area without the specimen is filled, and so is the micrograph's own level
// part where only such an area carries the specimen. A compact area nearer the
// level that holds shot noise alone at its counts (a hole of vacuum a little
// brighter than the ice) is filled too. Found on one device image
// (a micrograph, or the sum of a movie's frames), the mend can be applied to
// that image and, scaled, to each of the frames.
#pragma once
#include <cstddef>
#include <vector>

// Cells of MEND_CELL x MEND_CELL pixels carry the micrograph's local level.
constexpr int MEND_CELL = 16;
// A pixel is an outlier beyond this many noise deviations from its local level.
constexpr float MEND_OUTLIER_DEVIATIONS = 10.0f;
// A cell belongs to an area far from the micrograph's level beyond this many
// noise deviations from it (and beyond MEND_AREA_CELL_DEVIATIONS robust
// deviations of the cells' own levels about it).
constexpr float MEND_AREA_DEVIATIONS = 4.0f;
constexpr float MEND_AREA_CELL_DEVIATIONS = 8.0f;
// The micrograph's level is that of its brightest part that covers this share of it.
constexpr double MEND_LEVEL_SHARE = 0.1;
// Such an area is filled with its border widened by MEND_AREA_WIDEN cells, and
// the fill fades into the micrograph over MEND_AREA_TAPER cells more, so that
// it has no edge of its own.
constexpr int MEND_AREA_WIDEN = 2;
constexpr int MEND_AREA_TAPER = 2;
// A part of the micrograph (its level part, or one connected area) is tested
// for the specimen on its inner cells, those whose neighbours are all of it,
// when it has this many at least; an area with fewer is filled.
constexpr int MEND_PART_CELLS = 32;
// A part's structure: the robust spread of its cells' levels about a plane
// fitted to them, over the spread its pixels' noise alone would give them (1
// for white noise). The micrograph shows a specimen where some part's
// structure reaches MEND_SPECIMEN_STRUCTURE; a part carries it where its
// structure's excess over 1 is MEND_SPECIMEN_SHARE of that part's at least. On
// the simulated micrographs the specimen's structure is 2.2 to 3.6 at every
// level of the counts, shot noise without specimen 1.02, and a specimen that
// keeps a tenth of the counts with their own shot noise 1.3 to 1.6 (filled:
// its rings are weaker than the noise it would add).
constexpr float MEND_SPECIMEN_STRUCTURE = 1.5f;
constexpr float MEND_SPECIMEN_SHARE = 0.5f;
// An area within the level's bound is taken for one without the specimen (a
// hole of vacuum) where, besides, its noise's variance over the level part's
// is its level over the level part's within this share: shot noise, whose
// variance follows the counts. Data whose values are not counts from zero
// (normalised, or with an offset) fail it, and such an area is left as it is.
constexpr double MEND_SHOT_NOISE_TOLERANCE = 0.3;
// Share of the area (percent) mended from which a fit is not to be trusted: on
// the simulated micrographs (2048 pixels, box 1024) fits held with 62% of the
// area filled, and one of fourteen was 3,000 A off with 77%.
constexpr double MEND_TRUSTED_SHARE = 60.0;
// Pixels left (of a micrograph whose share mended is beyond the trusted one)
// below which no fit is given: on the simulated micrographs fits held with
// 335,000 pixels of the specimen left beside a bar without it, and were 130 to
// 16,000 A off with 50,000 to 100,000.
constexpr double MEND_FIT_PIXELS = 1 << 17;

// The mend of one image of nx x ny pixels on a grid of cells (cx x cy, the last
// ones cut at the image's edge). It owns its device arrays.
struct MicMend {
    int nx = 0, ny = 0, cx = 0, cy = 0;
    float noise = 0.0f;   // robust deviation of the pixels about their cell's level
    float level = 0.0f;   // the micrograph's level at its centre (of its brightest part)
    size_t outliers = 0;  // pixels replaced
    double filled = 0.0;  // filled area in pixels (each pixel by its fill weight)
    double kept = 0.0;    // pixels of areas kept, brought to the level and scale (by their weight)
    // Outliers the fill does not cover (each by the share its cell's weight leaves).
    double outliers_left = 0.0;
    // Cells holding outliers, their counts, reference level and a bit per pixel.
    std::vector<int> outlier_cells, outlier_counts;
    int* d_outlier_cells = nullptr;
    float* d_outlier_ref = nullptr;
    unsigned* d_outlier_bits = nullptr;
    // Cells whose pixels the fill or a kept area reaches, and per cell of the
    // grid the fill's weight and level, and the gain and own level of a kept
    // area (1 and the fill's level elsewhere), each bilinear between the cells'
    // centres: a pixel v becomes w level + (1 - w) (level + gain (v - own)).
    std::vector<int> fill_cells;
    std::vector<float> fill_weight, fill_level, keep_gain, keep_level;
    int* d_fill_cells = nullptr;
    float* d_fill_weight = nullptr;
    float* d_fill_level = nullptr;
    float* d_keep_gain = nullptr;
    float* d_keep_level = nullptr;

    MicMend() = default;
    ~MicMend() { clear(); }
    // Frees the device arrays and empties the plan.
    void clear();
    MicMend(const MicMend&) = delete;
    MicMend& operator=(const MicMend&) = delete;

    bool empty() const { return outliers == 0 && fill_cells.empty(); }
    // Shares of the image (percent): replaced pixels, filled area, kept areas;
    // the share that took no part in the spectrum as it was (replaced or filled).
    double outlier_share() const;
    double filled_share() const;
    double kept_share() const;
    double left_out_share() const;
};

// Bits of one cell's outlier mask.
constexpr int MEND_CELL_WORDS = MEND_CELL * MEND_CELL / 32;

// Finds the outliers and the areas of the device image (nx x ny) into plan;
// the image is only read. An image without noise gets an empty plan.
void hcuda_2d_mend_find(MicMend& plan, const float* d_image, int nx, int ny);
// Applies the plan to a device image of its size: outliers take their cell's
// reference level, the areas the fill or their gain about the level, each
// level times scale (1 for the image the plan was found on, 1/n for each of the
// n frames whose sum it was).
void hcuda_2d_mend_apply(const MicMend& plan, float* d_image, float scale);
