// What the estimator mends in a micrograph before its spectrum: pixels far
// from their surroundings (hot pixels, alone or in clusters), areas far from
// the micrograph's level (contamination, grid bars, thick ice, holes in the
// ice) and cells that hold no data (a constant border). They add power of
// their own to the spectrum: white power that drowns the Thon rings, and the
// rings of a sharp edge's transform that the defocus search takes for a CTF.
// Each area, and the micrograph's own level part, is judged against the part
// most of the micrograph is like: one shown to carry less than half of its
// Thon rings in the fit band is filled, and so is one whose cells' levels vary
// no more than its pixels' noise gives them where the rings cannot be read;
// any other is kept, brought to the micrograph's level and scale, and only its
// edge is filled. Where a choice changes a large share of the image (a large
// part filled or brought to the level), or keeps a part unsure (no sign of its
// rings either way, its relief unlike the rest's), the whole image's rings,
// with the part kept and with it filled, decide it; in doubt the part stays
// kept, the smaller change, and counts toward the share from which a fit is
// not trusted. A compact area nearer the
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
// An area too small to be tested (fewer than MEND_PART_CELLS cells) takes in
// the cells joined to it that lie beyond this share of that bound, where they
// make it large enough to be tested (MEND_PART_CELLS inner cells): a part that
// passes the bound in patches only (a bright disc of the specimen a little
// short of it, whose structure lifts some of its cells past it) is one area,
// tested whole, not a scatter of small ones each filled with an edge of its
// own. A larger area stays as it is, its edge not widened.
constexpr float MEND_AREA_GROW_SHARE = 0.5f;
// The level's plane is fitted to the cells within this many deviations of
// the cells' own levels about it: an area whose level lies within the area's
// bound of the rest (a dark area over half of the micrograph, a hole of
// vacuum a little brighter than the ice) does not tilt it.
constexpr float MEND_LEVEL_FIT_CELL_DEVIATIONS = 3.0f;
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
// structure reaches MEND_SPECIMEN_STRUCTURE; the largest such part whose rings
// show is the reference. A part carries the specimen where it carries
// MEND_SPECIMEN_SHARE of the reference's rings or more, or, where those cannot
// be compared, where its structure reaches MEND_SPECIMEN_STRUCTURE or its
// excess over 1 is MEND_SPECIMEN_SHARE of the reference's at least. On
// the simulated micrographs the specimen's structure is 2.2 to 3.6 at every
// level of the counts, shot noise without specimen 1.02, and a specimen that
// keeps a tenth of the counts with their own shot noise 1.3 to 1.6 (filled:
// its rings are weaker than the noise it would add).
constexpr float MEND_SPECIMEN_STRUCTURE = 1.5f;
constexpr float MEND_SPECIMEN_SHARE = 0.5f;
// The rings a part carries are read from tiles of MEND_RING_TILE pixels that
// lie whole within it.
constexpr int MEND_RING_TILE = 128;
// Rings show where their power is this many times its spread from the noise;
// a part carries less of them than the reference where its share of the
// reference's, plus this many times its spread, is below MEND_SPECIMEN_SHARE.
constexpr double MEND_RING_EVIDENCE = 2.0;
// An area within the level's bound is taken for one without the specimen (a
// hole of vacuum) where, besides, its noise's variance over the level part's
// is its level over the level part's within this share: shot noise, whose
// variance follows the counts. Data whose values are not counts from zero
// (normalised, or with an offset) fail it, and such an area is left as it is.
constexpr double MEND_SHOT_NOISE_TOLERANCE = 0.3;
// Such an area lies beyond this many robust deviations of the cells' levels
// about the level (a hole of vacuum at 1.2 times the counts lies 5 to 10 of
// them from the specimen's ice).
constexpr float MEND_FLAT_CELL_DEVIATIONS = 5.0f;
// A part whose choice changes this share of the image (percent) or more,
// filled or kept and brought to the level, is checked against the whole
// image's rings: with it kept and with it filled. A part kept stays so, the
// smaller change, unless the image shows more of the reference's rings without
// it by MEND_RING_EVIDENCE times that share's spread, and, where it was kept
// on its own rings (not unsure), by MEND_SPECIMEN_SHARE of them at least, as
// the specimen test asks of a part's own rings: keeping a part costs some of
// them of its own (the tiles over its filled edge and the
// fades on either side), up to a third on the simulated micrographs where it
// carries them as strongly as the rest; one that carries them at 0.3 of the
// dose costs 0.6 to 1.9. It is sure where filling it would show less than
// MEND_SPECIMEN_SHARE of them more, beyond the spread, and unsure otherwise. A
// part filled is kept only where the image shows more of them with it, by
// MEND_RING_EVIDENCE times the spread.
constexpr double MEND_CHECK_SHARE = 20.0;
// Share of the area (percent) mended, or kept unsure, from which a fit is not
// to be trusted: on the simulated micrographs (2048 pixels, box 1024) fits held
// with 62% of the area filled, and one of fourteen was 3,000 A off with 77%.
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
    // The fit band in cycles per pixel, where the ring test reads the rings (none where hi <= lo).
    float band_lo = 0.0f, band_hi = 0.0f;
    float noise = 0.0f;   // robust deviation of the pixels about their cell's level
    float level = 0.0f;   // the micrograph's level at its centre (of its brightest part)
    size_t outliers = 0;  // pixels replaced
    double filled = 0.0;  // filled area in pixels (each pixel by its fill weight)
    double kept = 0.0;    // pixels of areas kept, brought to the level and scale (by their weight)
    // Pixels of areas kept without evidence that they add to the rings (by
    // their weight): their own rings showed neither way and their relief is
    // unlike the specimen's, or the whole image's rings did not show them to
    // add; they may carry none of it.
    double unsure = 0.0;
    // Pixels of areas the specimen test kept, filled since the whole image
    // shows more of the rings without them (part of filled).
    double checked = 0.0;
    // Pixels of parts the specimen test filled, kept since the whole image
    // shows more of the rings with them (part of kept, by their weight).
    double rekept = 0.0;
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
    double unsure_share() const;
    double checked_share() const;
    double rekept_share() const;
    // The share left out or kept unsure: from MEND_TRUSTED_SHARE on, a fit is not to be trusted.
    double doubtful_share() const { return left_out_share() + unsure_share(); }
};

// Bits of one cell's outlier mask.
constexpr int MEND_CELL_WORDS = MEND_CELL * MEND_CELL / 32;

// Finds the outliers and the areas of the device image (nx x ny) into plan;
// the image is only read. An image without noise gets an empty plan. The fit
// band (cycles per pixel, from band_lo to band_hi) is where the areas' rings
// are compared; without it they are judged by their structure alone.
void hcuda_2d_mend_find(MicMend& plan, const float* d_image, int nx, int ny, float band_lo = 0.0f,
                        float band_hi = 0.0f);
// Applies the plan to a device image of its size: outliers take their cell's
// reference level, the areas the fill or their gain about the level, each
// level times scale (1 for the image the plan was found on, 1/n for each of the
// n frames whose sum it was).
void hcuda_2d_mend_apply(const MicMend& plan, float* d_image, float scale);
