// The picker program's run: its front end, the templates made once, and for
// each micrograph the shrunk and normalised map, the ice search, the excluded
// boxes, the mask, the band-pass, the correlation with every template, the
// picks of the best template per cell and the pick file beside the micrograph.
#define VORN_UNIT "src/morvandel56"
#include "morvandel56.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cuda_fast_sum.h"
#include "cuda_general.h"
#include "gpu_buffers.h"
#include "gpu_launch.h"
#include "math_utils_gpu.h"
#include "process2d_core.h"
#include "process2d_raw.h"
#include "str_utils.h"
#include "txt_file.h"

namespace {

using P = Tessoranth_Para;

// A device array of the micrographs' work, kept from one to the next and made
// again only when one needs more: fresh memory pays a page fault per page on
// its first touch, a large part of a micrograph's time at many threads.
template <class T>
struct KeptArray {
    T* d = nullptr;
    size_t n = 0;
    KeptArray() = default;
    KeptArray(const KeptArray&) = delete;
    KeptArray& operator=(const KeptArray&) = delete;
    ~KeptArray() {
        if (d != nullptr) device_release(GPU_SITE, d);
    }
    // At least want elements (and at least one).
    T* of(size_t want) {
        want = want > 0 ? want : 1;
        if (want <= n) return d;
        if (d != nullptr) device_release(GPU_SITE, d);
        d = device_buffer<T>(GPU_SITE, want);
        n = want;
        return d;
    }
};

// The device arrays of one micrograph's work, held for the run.
struct PickWork {
    KeptArray<float> mic, ice_map, beyond, mask, weight, best, best_psi, best_class, cc, psi, raised, which, by_size,
        with_own;
    KeptArray<unsigned> rejected, excluded, marks;
    BandPassWork bandpass;
};

// The templates of a run on the device, nz of nx x ny shrunk pixels, their
// particles centred at centre.
struct Templates {
    float* d = nullptr;
    int nx = 0, ny = 0, nz = 0;
    float2 centre = make_float2(0.0f, 0.0f);
    // Per template, normalised: its sum of squares, and its sum beyond the
    // particle's radius from its pixel (nx/2, ny/2), the surround that
    // expects background.
    std::vector<float> energies, surrounds;
    // The automatic template's smaller sizes (morvandel_size_discs), nx x ny
    // each, on the device; none for templates of a stack.
    float* sizes = nullptr;
    int nsizes = 0;
};

// A particle's radius in the shrunk map's pixels (the template reaches
// radius_ratio times as far).
float particle_radius(const P& p) { return 0.5f * p.diameter / (p.apixM * (float)p.shrink); }

// The sums of each normalised template (host, nz of nx x ny) that the
// reading of packed particles needs.
void measure_templates(Templates& t, const float* host, float radius) {
    const size_t tn = (size_t)t.nx * t.ny;
    const float cx = (float)(t.nx / 2), cy = (float)(t.ny / 2);
    for (int k = 0; k < t.nz; ++k) {
        const float* T = host + tn * k;
        double energy = 0.0, surround = 0.0;
        for (int y = 0; y < t.ny; ++y)
            for (int x = 0; x < t.nx; ++x) {
                const float v = T[(size_t)y * t.nx + x];
                energy += (double)v * v;
                if (std::hypot(x - cx, y - cy) > radius) surround += v;
            }
        t.energies.push_back((float)energy);
        t.surrounds.push_back((float)surround);
    }
}

// Particles are dark in a micrograph and templates white (the automatic one
// always is), so templates are inverted unless the user says they are not.
Templates load_templates(const P& p) {
    Templates t;
    float* host = get_or_create_template_data(t.nx, t.ny, t.nz, p.T, p.radius_px, p.apixT, p.apixM, p.shrink,
                                              p.m_edge_ratio, &t.centre);
    if (!p.dont_invertT) cpu_2d_invert_inplace(host, (unsigned)t.nx, (unsigned)t.ny * (unsigned)t.nz);
    t.d = device_buffer<float>(GPU_SITE, (size_t)t.nx * t.ny * t.nz);
    normalize_template_data(t.d, host, t.nx, t.ny, t.nz, p.T_norm_type, p.radius_px, p.m_edge_ratio);
    std::vector<float> normalised((size_t)t.nx * t.ny * t.nz);
    copy_to_host(GPU_SITE, normalised.data(), (const float*)t.d, normalised.size());
    measure_templates(t, normalised.data(), particle_radius(p));
    destroy_template_data(host);
    if (p.auto_template) {
        float* sizes = morvandel_size_discs(t.nx, p.radius_px, p.m_edge_ratio, p.T_norm_type, !p.dont_invertT,
                                            t.nsizes);
        if (t.nsizes > 0) {
            t.sizes = device_buffer<float>(GPU_SITE, (size_t)t.nx * t.ny * t.nsizes);
            CUDA_CHECK(memcpy_H2D(t.sizes, sizes, (size_t)t.nx * t.ny * t.nsizes * sizeof(float)));
        }
        free(sizes);
    }
    return t;
}

// ---- the best template per pixel ----

// Where template cls correlates better than every earlier one: its
// correlation, angle and class. Equal values keep the earlier template.
__global__ void cuda_update_ccmax_psi_class_2d(float* best, float* best_psi, float* best_class, const float* cc,
                                               const float* psi, float cls, int nx, int ny) {
    const int x = (int)(blockIdx.x * blockDim.x + threadIdx.x), y = (int)(blockIdx.y * blockDim.y + threadIdx.y);
    if (x >= nx || y >= ny) return;
    const size_t i = (size_t)y * nx + x;
    if (!(best[i] < cc[i])) return;
    best[i] = cc[i];
    best_psi[i] = psi[i];
    best_class[i] = cls;
}

// ---- the files of a run ----

const char* pick_suffix(const P& p) { return p.write_star ? MORVANDEL_STAR_SUFFIX : MORVANDEL_BOX_SUFFIX; }

// The file the picks are written to before they are moved over the pick file
// (over the file it leads to when it is a link).
std::string part_name(const char* out) { return mrcf_part_name(out, MORVANDEL_PART_SUFFIX); }

// A file the picker writes beside a micrograph, other than its picks, and
// whether the options in force write it.
struct SideFile {
    const char* suffix;
    bool (*written)(const P&);
};
const SideFile kSideFiles[] = {
    {MORVANDEL_REJECTED_BOX_SUFFIX, [](const P& p) { return p.detect_ice != 0 && p.write_rejected_box != 0; }},
    {MORVANDEL_REJECTED_STAR_SUFFIX, [](const P& p) { return p.detect_ice != 0 && p.write_rejected_box != 0; }},
    {MORVANDEL_BG_SUFFIX, [](const P& p) { return p.detect_ice != 0 && p.write_bg_mic != 0; }},
    {MORVANDEL_LSIGMA_SUFFIX, [](const P& p) { return p.detect_ice != 0 && p.write_lsigma_mic != 0; }},
    {MORVANDEL_PREF_SUFFIX, [](const P& p) { return p.write_pref_mic != 0; }},
    {MORVANDEL_MASK_SUFFIX, [](const P& p) { return p.write_mic_mask != 0; }},
    {MORVANDEL_BGFREE_SUFFIX, [](const P& p) { return p.write_bgfree_mic != 0; }},
    {MORVANDEL_CCMAX_SUFFIX, [](const P& p) { return p.write_ccmax_mic != 0; }},
};

// Every file the run writes for the micrograph: its pick file, the part file
// beside it, then the side files the options in force write.
std::vector<std::string> mic_outputs(const P& p, const char* mic) {
    const std::string stem = mrcf_micrograph_stem(mic), picks = stem + pick_suffix(p);
    std::vector<std::string> outs = {picks, part_name(picks.c_str())};
    for (const SideFile& f : kSideFiles)
        if (f.written(p)) outs.push_back(stem + f.suffix);
    return outs;
}

// The output whose place names the hold of a micrograph's outputs: its STAR
// pick file's, whatever the run writes, so that runs writing STAR and box
// picks (which share the side files) hold the same.
std::string held_name(const char* mic) { return mrcf_micrograph_stem(mic) + MORVANDEL_STAR_SUFFIX; }

// Every name the picker writes for the micrograph under any options.
std::vector<std::string> picker_names(const char* mic) {
    const std::string stem = mrcf_micrograph_stem(mic);
    std::vector<std::string> names;
    for (const char* picks : {MORVANDEL_STAR_SUFFIX, MORVANDEL_BOX_SUFFIX}) {
        names.push_back(stem + picks);
        names.push_back(names.back() + MORVANDEL_PART_SUFFIX);
    }
    names.push_back(mrcf_output_hold_name(held_name(mic).c_str()));
    for (const SideFile& f : kSideFiles) names.push_back(stem + f.suffix);
    return names;
}

// Why the micrograph's outputs cannot all be written, naming the first that
// cannot, or "". The part file is made new in its place (a link there is
// replaced, never written through), so it is looked at as such.
std::string unwritable_output(const P& p, const char* mic) {
    const std::string part = part_name((mrcf_micrograph_stem(mic) + pick_suffix(p)).c_str());
    for (const std::string& out : mic_outputs(p, mic)) {
        const std::string why =
            out == part ? mrcf_part_file_unwritable(out.c_str()) : mrcf_output_unwritable(out.c_str());
        if (!why.empty()) return "its output " + out + " cannot be written (" + why + ")";
    }
    return "";
}

// The picks of every class: the cells whose best template is class k, per class
// in turn, as STAR rows or box rows. Written whole beside the pick file and moved
// over it, so that a run killed while writing leaves no partial file that a
// resumed run would take as done.
int write_picks(const char* out, const P& p, const std::vector<unsigned>& idx, const std::vector<float>& cellmax,
                const std::vector<float>& cellpsi, const std::vector<int>& cellclass, int classes, int nx, int ny,
                const PickFrame& frame) {
    const std::string part = part_name(out);
    FILE* f = mrcf_create_part_file(part.c_str());
    if (f == nullptr) return -1;
    if (p.write_star) tessoranth_output_star_head(f);
    const int n = (int)idx.size();
    std::vector<unsigned> of_class(idx.size());
    for (int k = 1; k <= classes; ++k) {
        for (int c = 0; c < n; ++c) of_class[c] = cellclass[c] == k ? idx[c] : 0u;
        if (p.write_star)
            output_morvandel_star_rows_one_temp(f, of_class.data(), cellmax.data(), cellpsi.data(), k, n, nx, ny,
                                                p.boxsize, frame);
        else
            output_morvandel_coord_one_temp(f, of_class.data(), cellmax.data(), cellpsi.data(), k, n, nx, ny,
                                            p.boxsize, frame);
    }
    return mrcf_commit_part_file(f, part.c_str(), out) == 0 ? 0 : -1;
}

// ---- one micrograph ----

// The map pixel indices held by the marked cells of a grid.
void append_marks(std::vector<unsigned>& marks, const std::vector<unsigned>& grid) {
    for (unsigned v : grid)
        if (v != 0) marks.push_back(v);
}

// The picks' line of a micrograph, with the share of its area where no pick
// could be: the pixels left out as ice and contamination (those of kept_h, the
// mask, that are 0 outside the excluded boxes' cells; none when it is empty),
// and near the excluded boxes that the run leaves out. A warning when that is
// most of it.
void report_left_out(const char* name, const char* out, const P& p, const std::vector<float>& kept_h,
                     const std::vector<unsigned>& excluded, int nx, int ny, int g) {
    std::vector<unsigned> left_out_excluded;
    if (p.exclusive_picking || p.mask_excluded) append_marks(left_out_excluded, excluded);
    std::vector<unsigned char> ice(kept_h.size(), 0);
    const int gx = grid_cells(nx, g);
    for (size_t i = 0; i < kept_h.size(); ++i) {
        const size_t cell = (size_t)((int)(i / (size_t)nx) / g) * gx + (int)(i % (size_t)nx) / g;
        ice[i] = kept_h[i] == 0.0f && !(p.mask_excluded && excluded[cell] != 0) ? 1 : 0;
    }
    const MorvandelLeftOut left = morvandel_left_out({}, left_out_excluded, nx, ny, g, ice);
    const double total = 100.0 * (left.ice + left.excluded);
    std::printf("Picks of %s written to %s; %.1f%% of its area left out (ice and contamination %.1f%%, excluded "
                "boxes %.1f%%)\n",
                name, out, total, 100.0 * left.ice, 100.0 * left.excluded);
    if (total >= 50.0)
        VORN_WARNING("%.1f%% of the micrograph %s is left out as ice, contamination or excluded boxes; if it is "
                     "clean, see --lsigma_cutoff, --lave_min, --lave_max or --detect_ice 0\n\033[m",
                     total, name);
}

struct Run {
    const P& p;
    Templates t;
    int cell;  // side of the picking and ice cells, shrunk pixels
    LocalStatsWork& ice;  // the ice search's windows and arrays, kept from micrograph to micrograph
    TemplateSpectra& spectra;  // the turned templates' spectra, kept while the shrunk size stays
    TemplateSpectra& size_spectra;  // those of the automatic template's smaller sizes, unturned
    PickWork& work;  // the device arrays of a micrograph, kept while no micrograph needs larger ones
};

// The reason a micrograph of nx x ny original pixels in its file's sections
// cannot be picked, or "".
std::string why_not_pickable(const Run& run, int mic_nx, int mic_ny, int sections) {
    const P& p = run.p;
    const int s = p.shrink, nx = mic_nx / s, ny = mic_ny / s;
    char why[VORN_NAME_LEN] = "";
    const int room = 2 * (p.boxsize / 2) + 2;  // a box's centre lies strictly inside
    // A stack is a movie or a set of images: its first section alone is not the micrograph.
    if (sections != 1)
        std::snprintf(why, sizeof why, "its file holds %d sections (a stack or a movie), not one image", sections);
    else if (nx < run.cell || ny < run.cell)
        std::snprintf(why, sizeof why, "shrunk by %d to %d x %d pixels it holds no picking cell of %d x %d", s, nx, ny,
                      run.cell, run.cell);
    else if (nx < run.t.nx || ny < run.t.ny)
        std::snprintf(why, sizeof why, "shrunk by %d to %d x %d pixels it is smaller than the template of %d x %d", s,
                      nx, ny, run.t.nx, run.t.ny);
    else if (s * nx < room || s * ny < room)
        std::snprintf(why, sizeof why, "no box of %d pixels (--boxsize) fits in its %d x %d pixels", p.boxsize,
                      s * nx, s * ny);
    return why;
}

// The shrunk micrograph brought to mean 0 and deviation 1; why it cannot be, or "".
std::string normalise_shrunk(float* mic, size_t n) {
    // Values whose squares overflow single precision would leave the map 0 and
    // the micrograph without a pick, or be taken for a map without variance.
    const float energy = hcuda_fast_sumsqr(mic, n);
    if (!std::isfinite(energy))
        return "its values are too large: the sum of their squares overflows single precision";
    if (!std::isfinite(hcuda_znorm_inplace(mic, n, 1.0f, 0.0f))) return "it has no variance";
    return "";
}

// How far from the median, in deviations of the micrograph's noise, a pixel
// that is also that far from all but two of its neighbours is a hot pixel:
// white noise never reaches it, nor do particles or contamination, whose
// pixels have neighbours like them.
constexpr float kHotPixelBound = 10.0f;

// The stretches along the map's edges over which the levels the periodic
// transforms join are read, in picking cells: some two particle diameters,
// which a particle at the edge does not move; the bands are a cell deep.
constexpr int kEdgeStretchCells = 4;

// The shrunk micrograph with its hot pixels mended (hcuda_2d_meanshrink_mend_hot).
void shrink_micrograph(const Morvandel& m, float* mic, int s, float centre, float noise) {
    hcuda_2d_meanshrink(m.mic_d, mic, m.nx, m.ny, s);
    hcuda_2d_meanshrink_mend_hot(m.mic_d, mic, m.nx, m.ny, s, centre, kHotPixelBound * noise);
}

// Drops the picks (map pixel indices, 0 for none) on pixels the mask (host;
// empty when it keeps every pixel) leaves out.
void drop_picks_left_out(std::vector<unsigned>& idx, const std::vector<float>& kept_h) {
    if (kept_h.empty()) return;
    for (unsigned& v : idx)
        if (v != 0 && kept_h[v] == 0.0f) v = 0;
}

// A micrograph without its picks keeps no rejected areas of this run either.
void remove_rejected_areas(const P& p, const char* name) {
    if (p.detect_ice && p.write_rejected_box)
        for (const char* suffix : {MORVANDEL_REJECTED_BOX_SUFFIX, MORVANDEL_REJECTED_STAR_SUFFIX})
            mrcf_remove_output((mrcf_micrograph_stem(name) + suffix).c_str());
}

// The sections of the micrograph's file.
int sections_of(const char* name) {
    MRC_HEAD head;
    return mrcf_read_head(name, &head) == 0 ? head.nz : 0;
}

// One micrograph on its way through the stages: its sizes, its maps on the
// device and what the stages found.
struct MicPass {
    const Run& run;
    const P& p;
    Morvandel& m;
    const char* name;
    char out[VORN_NAME_LEN];  // the pick file
    int s, nx, ny, g;         // the shrink, the shrunk map's size, the cell side
    size_t n, cells;          // the map's pixels and the grid's cells
    float apix;               // the shrunk pixel size
    int2 origin;
    MorvandelIce ice;
    float* mic = nullptr;     // the shrunk map
    float to_noise = 1.0f;    // a value of the map in the ice search's units
    unsigned *rejected = nullptr, *excluded = nullptr;  // the ice search's and the excluded boxes' cells
    float* beyond = nullptr;  // the pixels beyond the thresholds, with detect_ice
    std::vector<unsigned> excluded_h;
    float *mask = nullptr, *weight = nullptr;  // what is kept, and the fill's weight
    bool left_out = false;    // whether anything is left out
    float *best = nullptr, *best_psi = nullptr, *best_class = nullptr;  // the best template per pixel
    float* by_size = nullptr;  // the smaller size that gives a pixel's figure (1 to their count), 0: the full size
    float* with_own = nullptr;  // best with the smaller sizes' own peaks (hcuda_raise_peaks_by_sizes)

    MicPass(const Run& r, Morvandel& mic_in, const char* mic_name)
        : run(r), p(r.p), m(mic_in), name(mic_name), s(r.p.shrink), nx(mic_in.nx / s), ny(mic_in.ny / s),
          g(r.cell), n((size_t)nx * ny), cells((size_t)grid_cells(nx, g) * grid_cells(ny, g)),
          apix(r.p.apixM * (float)s), origin(make_int2(0, 0)) {
        mrcf_set_outname_by_suffix(out, name, pick_suffix(p));
    }
};

// The picks of a micrograph, per cell of the grid.
struct CellPicks {
    std::vector<unsigned> idx;
    std::vector<float> cellmax, cellpsi;
    std::vector<int> cellclass;
    std::vector<float> kept_h;   // the mask on the host; empty when every pixel is kept
    std::vector<float2> within;  // where each pick lies within its map pixel, at a shrink above 1
};

// -1 after a warning that the micrograph is skipped for why, unless why is "".
int skipped_for(const char* name, const std::string& why) {
    if (why.empty()) return 0;
    VORN_WARNING("the micrograph %s cannot be picked: %s; skipped.\n\033[m", name, why.c_str());
    return -1;
}

// Whether the micrograph can be picked and every output written; a warning
// that says why not.
bool check_outputs(const MicPass& mp) {
    const std::string why = why_not_pickable(mp.run, mp.m.nx, mp.m.ny, sections_of(mp.name));
    if (!why.empty()) {
        VORN_WARNING("the micrograph %s (%d x %d) cannot be picked: %s; skipped.\n\033[m", mp.name, mp.m.nx, mp.m.ny,
                     why.c_str());
        return false;
    }
    // Every output is looked at before any is written, and none is touched by
    // the look, so that a micrograph skipped for one leaves none of the others
    // either; a named pipe in the part file's place is found before the part
    // file is opened.
    if (const std::string unwritable = unwritable_output(mp.p, mp.name); !unwritable.empty()) {
        VORN_WARNING("the micrograph %s is skipped: %s.\n\033[m", mp.name, unwritable.c_str());
        return false;
    }
    return true;
}

// The ice thresholds are absolute, so the ice search is handed the map about
// its median in units of the noise deviation of the unshrunk micrograph,
// one per micrograph whatever the shrink: shrinking averages the noise away
// but keeps a particle's or a contamination's low-resolution contrast, so a
// map brought to deviation 1 after the shrink reads the same particles as
// ever stronger the faster the speed, until they look like contamination.
// At shrink 1 the unit is close to the map's deviation (the noise is most
// of an unshrunk micrograph's deviation), the thresholds' meaning so far.
// The same noise tells hot pixels. Both, and the level, are the ice's, which
// is told by where the particles lie.
void find_the_ice(MicPass& mp) {
    mp.ice = morvandel_find_ice(mp.m.mic_d, mp.m.nx, mp.m.ny, mp.p.lave_min, mp.p.lave_max,
                                mp.p.diameter / mp.p.apixM);
}

// The shrunk micrograph at mean 0 and deviation 1 for the correlation;
// to_noise takes a value of it into the ice search's units. Why it cannot be, or "".
std::string shrink_and_normalise(MicPass& mp) {
    mp.mic = mp.run.work.mic.of(mp.n);
    shrink_micrograph(mp.m, mp.mic, mp.s, mp.ice.level, mp.ice.noise);
    mp.to_noise = mp.p.detect_ice ? hcuda_stdv(mp.mic, mp.n) / mp.ice.noise : 1.0f;
    return normalise_shrunk(mp.mic, mp.n);
}

// The band-pass before the ice search (do_pre_filter), the map brought back to deviation 1.
void pre_filter(MicPass& mp) {
    const P& p = mp.p;
    if (p.do_pre_filter) {
        morvandel_bandpass_inplace(mp.mic, mp.nx, mp.ny, mp.apix, p.pre_lp, p.pre_hp, mp.run.work.bandpass);
        if (p.detect_ice) mp.to_noise *= hcuda_stdv(mp.mic, mp.n);
        hcuda_znorm_inplace(mp.mic, mp.n, 1.0f, 0.0f);
    }
    if (p.write_pref_mic) morvandel_write_map(mp.name, MORVANDEL_PREF_SUFFIX, mp.mic, mp.nx, mp.ny, mp.apix);
}

// Rejected cells and pixels (beyond): ice and contamination.
void search_ice(MicPass& mp) {
    PickWork& w = mp.run.work;
    const P& p = mp.p;
    mp.rejected = w.rejected.of(mp.cells), mp.excluded = w.excluded.of(mp.cells);
    hcuda_empty(mp.rejected, mp.cells * sizeof(unsigned));
    hcuda_empty(mp.excluded, mp.cells * sizeof(unsigned));
    mp.beyond = p.detect_ice ? w.beyond.of(mp.n) : nullptr;
    if (!p.detect_ice) return;
    float* ice_map = w.ice_map.of(mp.n);
    const float to_noise = std::isfinite(mp.to_noise) && mp.to_noise > 0.0f ? mp.to_noise : 1.0f;
    morvandel_ice_map(ice_map, mp.mic, mp.nx, mp.ny, to_noise, mp.ice);
    // A textured part without particles is left out beyond the level its signs set.
    P within = p;
    within.lave_min = std::max(p.lave_min, mp.ice.textured_below);
    within.lave_max = std::min(p.lave_max, mp.ice.textured_above);
    hcuda_2d_ice_detect(ice_map, mp.nx, mp.ny, mp.origin, mp.rejected, mp.name, within, mp.run.ice, mp.beyond);
}

// The cells of the excluded boxes: the micrograph's own file and the global one.
void mark_excluded_boxes(MicPass& mp) {
    const P& p = mp.p;
    mp.excluded_h.assign(mp.cells, 0u);
    if (!p.exclusive_picking && !p.mask_excluded) return;
    char own[VORN_NAME_LEN] = "NULL";
    if (!is_str_null(p.excluded_suffix)) mrcf_set_outname_by_suffix(own, mp.name, p.excluded_suffix);
    add_excluded_boxf_to_ice(mp.excluded, mp.nx, mp.ny, mp.g, own, mp.s, mp.origin);
    add_excluded_boxf_to_ice(mp.excluded, mp.nx, mp.ny, mp.g, p.global_excluded_box, mp.s, mp.origin);
    copy_to_host(GPU_SITE, mp.excluded_h.data(), (const unsigned*)mp.excluded, mp.cells);
}

// What is left out (ice and contamination pixel by pixel, with mask_excluded
// the excluded boxes' cells) takes no part in the correlation of the rest.
void mark_left_out(MicPass& mp) {
    PickWork& w = mp.run.work;
    mp.mask = w.mask.of(mp.n), mp.weight = w.weight.of(mp.n);
    mp.left_out = morvandel_left_out_weight(mp.weight, mp.mask, w.ice_map.of(mp.n), mp.beyond,
                                            mp.p.mask_excluded ? mp.excluded : nullptr, mp.nx, mp.ny, mp.g);
    if (mp.p.write_mic_mask) morvandel_write_map(mp.name, MORVANDEL_MASK_SUFFIX, mp.mask, mp.nx, mp.ny, mp.apix);
}

// Why no particle can be picked in what is kept, or "".
std::string clean_map(MicPass& mp) {
    return morvandel_clean_map(mp.mic, mp.mask, mp.nx, mp.ny, mp.left_out);
}

// Steps of the broad background below the thresholds (a weak carbon edge, a
// change of ice thickness), read from what is not left out, so that a step
// reads the same whether or not something beyond it is.
void flatten_steps(MicPass& mp) {
    const float diameter_px = mp.p.diameter / mp.apix;
    morvandel_flatten_steps(mp.mic, mp.nx, mp.ny, std::max(1, (int)(diameter_px / 10.0f)), 3.0f * diameter_px,
                            mp.left_out ? mp.weight : nullptr);
}

// What is left out holds the background's level, faded in from the kept area.
void fill_left_out(MicPass& mp) {
    if (mp.left_out) morvandel_fill_left_out(mp.mic, mp.weight, mp.n);
}

// What the periodic transforms would join into steps at the map's edges.
void match_edges(MicPass& mp) { morvandel_match_edges(mp.mic, mp.nx, mp.ny, mp.g, kEdgeStretchCells * mp.g); }

// The band-pass before the correlation (do_bandpass).
void band_pass(MicPass& mp) {
    const P& p = mp.p;
    if (p.do_bandpass) morvandel_bandpass_inplace(mp.mic, mp.nx, mp.ny, mp.apix, p.lp, p.hp, mp.run.work.bandpass);
    if (p.write_bgfree_mic) morvandel_write_map(mp.name, MORVANDEL_BGFREE_SUFFIX, mp.mic, mp.nx, mp.ny, mp.apix);
}

// Where the minimum distance follows from the diameter, the peaks a smaller
// size of the automatic disc reads best join the grid's picks, each kept apart
// from the others by the distance scaled as its disc (morvandel_add_smaller_picks):
// a diameter given is often well above the particles', and packed particles
// would otherwise be dropped for a distance meant for particles of the diameter.
// A minimum distance given is the user's: it holds for every pick.
bool adds_smaller_picks(const MicPass& mp) {
    return mp.run.t.nsizes > 0 && mp.by_size != nullptr && mp.p.min_dist_derived;
}

// The clear particles' size over the diameter (morvandel_particle_size_ratio),
// read from the picked map, the sizes that give it and the pixels kept.
float particles_size_ratio(const MicPass& mp) {
    std::vector<float> fom(mp.n), by_size(mp.n), kept(mp.left_out ? mp.n : 0);
    copy_to_host(GPU_SITE, fom.data(), (const float*)mp.with_own, mp.n);
    copy_to_host(GPU_SITE, by_size.data(), (const float*)mp.by_size, mp.n);
    if (mp.left_out) copy_to_host(GPU_SITE, kept.data(), (const float*)mp.mask, mp.n);
    return morvandel_particle_size_ratio(fom.data(), by_size.data(), mp.left_out ? kept.data() : nullptr, mp.nx,
                                         mp.ny);
}

// The automatic template's smaller sizes (morvandel_size_discs), each at one
// angle (a disc is round) and read against the full size's box, raise the
// full size's figure where it peaks and stand for particles of their own size
// where they peak (hcuda_raise_peaks_by_sizes). Where the clear particles are
// read best by a smaller size (particles_size_ratio), every size is read
// against the box of theirs instead and raised again, so that a diameter
// given too large does not lower their figures. After the
// packed particles' reading, which reads the full size's map alone. -1 when a
// size cannot be correlated.
int raise_by_smaller_sizes(MicPass& mp) {
    const Templates& t = mp.run.t;
    if (t.nsizes == 0) return 0;
    const P& p = mp.p;
    PickWork& w = mp.run.work;
    float *smaller = w.raised.of(mp.n), *out = w.cc.of(mp.n), *which = w.which.of(mp.n);
    mp.by_size = w.by_size.of(mp.n), mp.with_own = w.with_own.of(mp.n);
    const int nx = mp.nx, ny = mp.ny;
    const float cc_factor = (float)((size_t)t.nx * t.ny), one_turn_end = p.psi_start + p.ang_step;
    float turns = 1.0f;
    if (morvandel_prepare_template_spectra(mp.run.size_spectra, t.sizes, t.nx, t.ny, t.nsizes, nx, ny, p.psi_start,
                                           one_turn_end, p.ang_step, &t.centre)) {
        turns = (float)mp.run.size_spectra.angles;
        morvandel_ccmax_over_prepared_set(mp.mic, mp.mask, smaller, mp.run.size_spectra, cc_factor, which);
    } else {
        for (int k = 0; k < t.nsizes; ++k) {
            float* to = k == 0 ? smaller : out;
            if (morvandel_ccmax_by_one_template(mp.mic, mp.mask, to, nx, ny, t.sizes + (size_t)t.nx * t.ny * k, t.nx,
                                                t.ny, cc_factor, p.psi_start, one_turn_end, p.ang_step) != 0)
                return -1;
            if (k == 0) hcuda_2d_memset(which, 0.0f, (unsigned)nx, (unsigned)ny);
            else hcuda_update_ccmax_psi_2d(smaller, out, which, (float)k, nx, ny);
        }
    }
    hcuda_raise_peaks_by_sizes(out, mp.with_own, mp.by_size, mp.best, smaller, which, turns, 2.0f * particle_radius(p),
                               nx, ny);
    const float ratio = adds_smaller_picks(mp) ? particles_size_ratio(mp) : 1.0f;
    if (ratio < 1.0f)
        hcuda_rescale_raised_by_sizes(out, mp.with_own, mp.by_size, mp.best, smaller, which, turns,
                                      2.0f * particle_radius(p), nx, ny, 1.0f / ratio);
    CUDA_CHECK(memcpy_D2D(mp.best, out, mp.n * sizeof(float)));
    return 0;
}

// Every template over the angles; each pixel keeps the best template's
// correlation, angle and class. -1 when a template cannot be correlated.
int correlate(MicPass& mp) {
    PickWork& w = mp.run.work;
    const P& p = mp.p;
    const Templates& t = mp.run.t;
    const size_t tn = (size_t)t.nx * t.ny, n = mp.n;
    const int nx = mp.nx, ny = mp.ny;
    const float cc_factor = (float)tn;
    const size_t per_class = t.nz > 1 ? n : 1;
    float *best = w.best.of(n), *best_psi = w.best_psi.of(n), *best_class = w.best_class.of(per_class),
          *cc = w.cc.of(per_class), *psi = w.psi.of(per_class);
    mp.best = best, mp.best_psi = best_psi, mp.best_class = best_class;
    const bool prepared = morvandel_prepare_template_spectra(mp.run.spectra, t.d, t.nx, t.ny, t.nz, nx, ny,
                                                             p.psi_start, p.psi_end, p.ang_step, &t.centre);
    for (int k = 0; k < t.nz; ++k) {
        float* to = k == 0 ? best : cc;
        float* to_psi = k == 0 ? best_psi : psi;
        const int status = prepared ? morvandel_ccmax_psi_by_prepared_template(mp.mic, mp.mask, to, to_psi, 1,
                                                                               mp.run.spectra, k, cc_factor)
                                    : morvandel_ccmax_psi_by_one_template(mp.mic, mp.mask, to, to_psi, 1, nx, ny,
                                                                          t.d + tn * k, t.nx, t.ny, cc_factor,
                                                                          p.psi_start, p.psi_end, p.ang_step,
                                                                          &t.centre);
        if (status != 0) return -1;
        if (t.nz == 1) break;
        if (k == 0) hcuda_2d_memset(best_class, 1.0f, (unsigned)nx, (unsigned)ny);
        else
            gpu_launch_2d<cuda_update_ccmax_psi_class_2d>(GPU_SITE, (unsigned)nx, (unsigned)ny, best, best_psi,
                                                          best_class, (const float*)cc, (const float*)psi,
                                                          (float)(k + 1), nx, ny);
    }
    return 0;
}

// Particles packed among others read with the background their neighbours
// leave free (see morvandel_rescore_crowded), in the correlation's units.
void rescore_crowded(MicPass& mp) {
    const Templates& t = mp.run.t;
    const float s_mic = hcuda_fast_sumsqr_withmask(mp.mic, mp.mask, mp.n), s_mask = hcuda_fast_sum(mp.mask, mp.n, 1024);
    MorvandelCrowd crowd{particle_radius(mp.p), (float)(t.nx / 2), (float)(t.ny / 2), MORVANDEL_CROWD_LEVEL, {}};
    for (int k = 0; k < t.nz; ++k) {
        const float norm = sqrtf(s_mic * t.energies[k] * (float)((size_t)t.nx * t.ny) / s_mask);
        crowd.weights.push_back(std::isfinite(norm) && norm > 0.0f ? t.surrounds[k] / norm : 0.0f);
    }
    morvandel_rescore_crowded(mp.best, t.nz > 1 ? mp.best_class : nullptr, mp.mic, mp.nx, mp.ny, crowd);
}

// The figures the picks are read from: with the smaller sizes' own peaks
// where those join the grid's picks, else the grid's map.
const float* picked_map(const MicPass& mp) { return adds_smaller_picks(mp) ? mp.with_own : mp.best; }

// fom: the picked map (picked_map) on the host.
void add_smaller_picks(const MicPass& mp, CellPicks& picks, const std::vector<float>& fom,
                       const std::vector<unsigned>& excluded) {
    const Templates& t = mp.run.t;
    std::vector<float> reach(mp.n), psi(mp.n);
    copy_to_host(GPU_SITE, reach.data(), (const float*)mp.by_size, mp.n);
    copy_to_host(GPU_SITE, psi.data(), (const float*)mp.best_psi, mp.n);
    std::vector<float> ratio = {1.0f};  // per size, from the full one
    for (int k = 1; k <= t.nsizes; ++k) ratio.push_back(morvandel_size_fraction(k));
    for (float& r : reach) r = ratio[(size_t)r];
    MorvandelPickList list{picks.idx, picks.cellmax, picks.cellpsi};
    const MorvandelReachMap map{fom.data(), reach.data(), picks.kept_h.empty() ? nullptr : picks.kept_h.data(),
                                psi.data(), mp.nx, mp.ny};
    morvandel_add_smaller_picks(list, map, mp.p.min_dist_px, morvandel_size_fraction(t.nsizes), mp.p.cc_cutoff, mp.g,
                                excluded);
    picks.idx = std::move(list.idx), picks.cellmax = std::move(list.fom), picks.cellpsi = std::move(list.psi);
}

// The best pixel per cell above the cutoff, away from better neighbours, from
// the excluded boxes the run leaves out and off the pixels left out; each
// pick's class, and where it lies within its map pixel; with the automatic
// disc, the peaks its smaller sizes read best (add_smaller_picks).
CellPicks find_peaks(const MicPass& mp) {
    PickWork& w = mp.run.work;
    const P& p = mp.p;
    const size_t n = mp.n, cells = mp.cells;
    std::vector<unsigned> marks;
    if (p.exclusive_picking || p.mask_excluded) append_marks(marks, mp.excluded_h);
    unsigned* marks_d = w.marks.of(marks.size());
    if (!marks.empty()) CUDA_CHECK(memcpy_H2D(marks_d, marks.data(), marks.size() * sizeof(unsigned)));
    CellPicks picks;
    picks.idx.resize(cells), picks.cellmax.resize(cells), picks.cellpsi.resize(cells);
    // The grid's picks that keep out a smaller size's peaks are the same whatever the cutoff.
    const bool smaller = adds_smaller_picks(mp);
    const float grid_cutoff = smaller ? std::min(p.cc_cutoff, MORVANDEL_SIZE_GRID_LEVEL) : p.cc_cutoff;
    gpu_find_filter_ccmax_psi_grids_exclusive(mp.best, mp.best_psi, picks.idx.data(), picks.cellmax.data(),
                                              picks.cellpsi.data(), grid_cutoff, mp.nx, mp.ny, mp.g, marks_d,
                                              (int)marks.size());
    picks.kept_h.resize(mp.left_out ? n : 0);  // none when every pixel is kept
    if (mp.left_out) copy_to_host(GPU_SITE, picks.kept_h.data(), (const float*)mp.mask, n);
    drop_picks_left_out(picks.idx, picks.kept_h);
    std::vector<float> map(mp.s > 1 || smaller ? n : 0);
    if (!map.empty()) copy_to_host(GPU_SITE, map.data(), (const float*)picked_map(mp), n);
    if (smaller) add_smaller_picks(mp, picks, map, marks);
    for (size_t c = 0; c < picks.idx.size(); ++c)
        if (picks.idx[c] != 0 && !(picks.cellmax[c] >= p.cc_cutoff)) picks.idx[c] = 0;
    picks.cellclass.assign(picks.idx.size(), 1);
    if (mp.run.t.nz > 1) {
        std::vector<float> classes(n);
        copy_to_host(GPU_SITE, classes.data(), (const float*)mp.best_class, n);
        for (size_t c = 0; c < picks.idx.size(); ++c) picks.cellclass[c] = (int)classes[picks.idx[c]];
    }
    // A map pixel spans s original pixels: where the particle lies within it
    // is read from the correlation around the peak.
    if (mp.s > 1) picks.within = peak_offsets(map.data(), mp.nx, mp.ny, picks.idx);
    return picks;
}

// The picks written beside the micrograph and its line said; -1 after a
// warning when they cannot be written whole.
int write_and_report(const MicPass& mp, const CellPicks& picks) {
    const Templates& t = mp.run.t;
    PickFrame frame = pick_frame(mp.origin, mp.s, t.centre, t.nx, t.ny);
    if (!picks.within.empty()) frame.within = picks.within.data();
    if (write_picks(mp.out, mp.p, picks.idx, picks.cellmax, picks.cellpsi, picks.cellclass, t.nz, mp.nx, mp.ny,
                    frame) != 0) {
        VORN_WARNING("the picks of %s could not be written whole to %s; skipped.\n\033[m", mp.name, mp.out);
        remove_rejected_areas(mp.p, mp.name);
        return -1;
    }
    report_left_out(mp.name, mp.out, mp.p, picks.kept_h, mp.excluded_h, mp.nx, mp.ny, mp.g);
    return 0;
}

// The micrograph's outputs held for this run (mrcf_hold_outputs) while it
// writes them: a second picker run on the micrograph at the same time is
// refused for it, naming this one, and writes or removes none of them.
struct OutputHold {
    std::string out;  // the output whose place names the hold (held_name)
    int fd = -1;
    explicit OutputHold(const char* mic) : out(held_name(mic)) {}
    OutputHold(const OutputHold&) = delete;
    OutputHold& operator=(const OutputHold&) = delete;
    ~OutputHold() { mrcf_release_outputs(fd, out.c_str()); }
};

// Takes the hold of the micrograph's outputs; false after a warning when the
// micrograph is to be skipped. Where the file system takes no lock the run
// goes on, after a warning that says so.
bool hold_outputs(OutputHold& hold, const char* mic) {
    std::string holder;
    hold.fd = mrcf_hold_outputs(hold.out.c_str(), holder);
    if (hold.fd == -2)
        VORN_WARNING("the micrograph %s is skipped: its outputs are being written by another picker run (%s).\n"
                     "\033[m", mic, holder.c_str());
    else if (hold.fd == -1)
        VORN_WARNING("the micrograph %s is skipped: its outputs cannot be held for this run (%s: %s).\n\033[m", mic,
                     mrcf_output_hold_name(hold.out.c_str()).c_str(), holder.c_str());
    else if (hold.fd == -3)
        VORN_WARNING("the outputs of micrograph %s cannot be locked (%s): another run on it at the same time would "
                     "not be kept from them.\n\033[m", mic, holder.c_str());
    return hold.fd >= 0 || hold.fd == -3;
}

int pick_micrograph(const Run& run, Morvandel& m, const char* name) {
    MicPass mp(run, m, name);
    if (!check_outputs(mp)) return -1;
    OutputHold hold(name);
    if (!hold_outputs(hold, name)) return -1;
    find_the_ice(mp);
    if (skipped_for(name, shrink_and_normalise(mp)) != 0) return -1;
    pre_filter(mp);
    search_ice(mp);
    mark_excluded_boxes(mp);
    mark_left_out(mp);
    if (skipped_for(name, clean_map(mp)) != 0) {
        remove_rejected_areas(run.p, name);
        return -1;
    }
    flatten_steps(mp);
    fill_left_out(mp);
    match_edges(mp);
    band_pass(mp);
    if (correlate(mp) != 0) return -1;
    rescore_crowded(mp);
    if (raise_by_smaller_sizes(mp) != 0) return -1;
    if (mp.p.write_ccmax_mic) morvandel_write_map(mp.name, MORVANDEL_CCMAX_SUFFIX, picked_map(mp), mp.nx, mp.ny, mp.apix);
    return write_and_report(mp, find_peaks(mp));
}

// ---- the micrographs of a run and their files, before any is read ----

// A micrograph that cannot be read is skipped unread and writes nothing.
bool may_write_outputs(const char* mic) { return non_regular_file_kind(mic) == nullptr && access(mic, R_OK) == 0; }

// The micrographs of the command line less the names the picker writes for
// another of them (the maps and pick files of an earlier run, as a wildcard
// brings them along): those are no micrographs. A name is the picker's only
// as the picker spells it, within its folder: another name that leads to such
// a file (a link) is a micrograph, and the output over it ends the run.
std::vector<char*> micrographs_of(const P& p) {
    std::vector<char*> mics;
    for (int k : mrcf_items_less_own_outputs(std::vector<const char*>(p.files, p.files + p.nfiles), picker_names,
                                             "the picker"))
        mics.push_back(p.files[k]);
    return mics;
}

// The name of the micrograph's own exclusion file when the options in force read one, else "".
std::string exclusion_file(const P& p, const char* mic) {
    if ((!p.exclusive_picking && !p.mask_excluded) || is_str_null(p.excluded_suffix)) return "";
    return mrcf_micrograph_stem(mic) + p.excluded_suffix;
}

// Why the names the picker makes for the micrograph cannot be made, or "": one
// cut short to fit its buffer could be another micrograph's (the part file's
// name is made whole), or another file read in place of its exclusion file.
std::string too_long_name(const P& p, const char* mic) {
    const std::string picks = mrcf_micrograph_stem(mic) + pick_suffix(p);
    size_t longest = 0;
    for (const std::string& out : mic_outputs(p, mic))
        if (out != part_name(picks.c_str())) longest = std::max(longest, out.size());
    const std::string outputs = mrcf_names_fit_fault(longest);
    if (!outputs.empty()) return outputs;
    return mrcf_input_name_fit_fault(exclusion_file(p, mic).size(), "exclusion file name (--excluded_suffix)");
}

// The micrographs to pick and, for each, why its outputs are not its own ("" when they are).
struct RunPlan {
    std::vector<char*> mics;
    std::vector<std::string> clash;
};

// The files the run reads under the options in force: the micrographs, the
// templates and the exclusion files, each described for messages.
void add_run_inputs(BatchFiles& files, const P& p, const std::vector<char*>& mics) {
    for (char* mic : mics) files.add_input(mic, std::string("the micrograph ") + mic);
    if (!p.auto_template) files.add_input(p.T, std::string("the templates ") + p.T + " (--T)");
    if (!p.exclusive_picking && !p.mask_excluded) return;
    if (!is_str_null(p.global_excluded_box))
        files.add_input(p.global_excluded_box,
                        std::string("the exclusion file ") + p.global_excluded_box + " (--global_excluded_box)");
    for (char* mic : mics) {
        const std::string own = exclusion_file(p, mic);
        if (own.empty() || !may_write_outputs(mic)) continue;
        files.add_input(own.c_str(), "the exclusion file " + own + " of micrograph " + mic + " (--excluded_suffix)");
    }
}

// Every output of every micrograph is taken as the file it denotes before
// anything is read: one that is an input of the run (a micrograph, the
// templates, an exclusion file) ends the run naming both; one that an earlier
// micrograph of the list names too is that one's, and the later micrograph is
// skipped.
// An output of a micrograph as the plan claims it: the file it denotes, and
// whether its name is a link to that file.
struct PlannedOutput {
    int item;
    std::string out, entry;
    bool through_link;
};

bool is_link(const std::string& name) {
    struct stat st;
    return lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

RunPlan plan_run(const P& p) {
    RunPlan plan{micrographs_of(p), {}};
    std::vector<PlannedOutput> claims;
    const int n = (int)plan.mics.size();
    plan.clash.assign((size_t)n, "");
    BatchFiles files;
    add_run_inputs(files, p, plan.mics);
    for (int k = 0; k < n; ++k) {
        const char* mic = plan.mics[(size_t)k];
        if (!may_write_outputs(mic)) continue;
        std::string& clash = plan.clash[(size_t)k];
        clash = too_long_name(p, mic);
        if (!clash.empty()) continue;
        // The same file under another name (a link) would be picked twice.
        const int earlier = files.repeats(k, mic);
        if (earlier >= 0 && std::strcmp(plan.mics[(size_t)earlier], mic) != 0) {
            clash = std::string("its file is the micrograph ") + plan.mics[(size_t)earlier] + ", listed earlier";
            continue;
        }
        const std::string picks = mrcf_micrograph_stem(mic) + pick_suffix(p), part = part_name(picks.c_str());
        for (const std::string& out : mic_outputs(p, mic)) {
            // Nothing is written where the system will not follow: the micrograph
            // is skipped at its turn, its output unwritable, whatever the chain leads to.
            if (mrcf_name_unfollowed(out.c_str())) continue;
            // The part file is made anew in its place: a link there is replaced,
            // never written through, and a file there loses that name.
            const std::string id = out == part ? std::string() : mrcf_file_id(out.c_str());
            const PartFileIds ids = out == part ? mrcf_part_file_ids(out.c_str()) : PartFileIds{id, id};
            const std::string* input = files.input_of_id(ids.replaced);
            if (input == nullptr && out == part) input = files.input_of_id(ids.entry);
            if (input != nullptr)
                VORN_FATAL("the output %s of micrograph %s is %s; it would be overwritten", out.c_str(), mic,
                           input->c_str());
            // The part file lies beside the file the picks land in, so it goes with the pick file.
            claims.push_back({k, out, ids.entry, is_link(out == part ? picks : out)});
        }
    }
    // A file is the output of the micrograph that names it itself, not of
    // one whose output is a link to it: the names that are no links claim
    // their files first, so that no micrograph's picks land in another's file.
    for (const bool through_link : {false, true})
        for (const PlannedOutput& c : claims) {
            if (c.through_link != through_link) continue;
            std::string& clash = plan.clash[(size_t)c.item];
            const OutputClaim* first = files.claim(c.item, c.out, c.entry);
            if (first == nullptr || !clash.empty()) continue;
            clash = first->item == c.item ? "its outputs " + first->name + " and " + c.out + " are one file"
                                          : "its output " + c.out + " is also the output " + first->name +
                                                " of micrograph " + plan.mics[(size_t)first->item] +
                                                (first->item < c.item ? ", listed earlier" : "");
        }
    return plan;
}

// -1 after a warning when micrograph k of the plan names outputs that are not its own, else 0.
int refuse_taken_outputs(const RunPlan& plan, int k, const char* name) {
    const std::string& clash = plan.clash[(size_t)k];
    if (clash.empty()) return 0;
    VORN_WARNING("the micrograph %s is skipped: %s.\n\033[m", name, clash.c_str());
    return -1;
}

// Whether the micrograph's picks are there and it can still be read: one that
// is gone, cut short or no file is not done, and the walk skips it naming why.
bool is_done(const P& p, const char* mic) {
    MRC_HEAD head;
    return is_file_morvandel_done((mrcf_micrograph_stem(mic) + pick_suffix(p)).c_str()) && may_write_outputs(mic) &&
           mrcf_image_fault(mic, &head) == nullptr;
}

// With do_unfinished, the micrographs whose pick file is there (a regular file
// that can be read) leave the plan, each said in one line; their number, or -1
// when the run does not resume. The pick file of a micrograph whose outputs
// are another's is that one's: it is not done.
int leave_out_done(const P& p, RunPlan& plan) {
    if (!p.do_unfinished) return -1;
    RunPlan todo;
    int done = 0;
    for (size_t k = 0; k < plan.mics.size(); ++k) {
        if (plan.clash[k].empty() && is_done(p, plan.mics[k])) {
            const std::string out = mrcf_micrograph_stem(plan.mics[k]) + pick_suffix(p);
            std::printf("Picks of %s already written to %s. Automatically skipped.\n", plan.mics[k], out.c_str());
            ++done;
            continue;
        }
        todo.mics.push_back(plan.mics[k]);
        todo.clash.push_back(plan.clash[k]);
    }
    plan = todo;
    return done;
}

}  // namespace

int morvandel_run_all(int argc, char** argv) {
    Tessoranth_Para p;
    tessoranth_init_parameters(argc, p);
    tessoranth_get_parameters(argc, argv, p);
    tessoranth_fput_parameters(argc, argv, p, stdout);
    tessoranth_put_one_random_tip();
    RunPlan plan = plan_run(p);
    LocalStatsWork ice;
    TemplateSpectra spectra, size_spectra;
    PickWork work;
    Run run{p, load_templates(p), tessoranth_cell_side(p.min_dist_px), ice, spectra, size_spectra, work};
    MicrographWalk walk;
    walk.already_done = leave_out_done(p, plan);
    walk.before = [&](int k, const char* name) { return refuse_taken_outputs(plan, k, name); };
    const int skipped = morvandel_pick_micrographs(
        plan.mics.data(), (int)plan.mics.size(),
        [&](Morvandel& m, const char* name) { return pick_micrograph(run, m, name); }, walk);
    device_release(GPU_SITE, run.t.d);
    if (run.t.sizes != nullptr) device_release(GPU_SITE, run.t.sizes);
    tessoranth_free_parameters(p);
    return skipped > 0 ? 1 : 0;
}
