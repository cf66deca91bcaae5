// The template particle picker: its parameter record and front end, the
// templates and the correlation maximum over in-plane angles, picks by grid
// cells with neighbour filtering, ice and contamination detection, excluded
// boxes, the mask, the pick and rejected-area outputs, and the class
// Morvandel that keeps one micrograph on the GPU.
//
// Sources, all printing "src/morvandel56": src/morvandel56_params.cu (record,
// defaults, parser, derived sizes, checks of the values), src/morvandel56_echo.cu
// (parameter echo, option list, help, tips, banner), src/morvandel56_ccmax.cu
// (templates and the correlation over angles), src/morvandel56_grid.cu (grid
// find and neighbour filters), src/morvandel56_ice.cu (where the ice is, ice
// search, excluded boxes, mask, rejected areas), src/morvandel56_ice_particles.cu
// (the signs of particles that tell the ice), src/morvandel56_hot.cu (hot
// pixels mended as the micrograph is shrunk), src/morvandel56_left_out.cu (the
// weight of what is left out and its fill), src/morvandel56_steps.cu (steps of
// the background below the thresholds), src/morvandel56_edges.cu (the map's
// opposite edges made to meet), src/morvandel56_run.cu (the program's driver)
// and src/morvandel56.cu (the frame of the files,
// pick outputs, input-name checks, square clips, Morvandel, the walk over the
// micrographs).
//
// Frames: the maps and grids are in pixels of the shrunk micrograph (index
// y*nx + x). Every file the picker writes is in pixels of the original
// micrograph, in the frame of PickFrame below: a map pixel p stands for the
// centre of its block of the original, origin being the corner of the shrunk
// map's area in the original (a square clip) and shrink the shrink factor; box
// sizes are in original pixels. Coordinate files read for exclusion are taken
// in the same frame (an original position falls in the block that holds it).
#pragma once
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "boxfile.h"
#include "cuda_fft.h"
#include "gpu.h"
#include "mrcfile.h"

// ================= parameters and front end =================

// Every setting of the picker. Lengths in A, angles in degrees; flags are 0 or 1.
// The record owns its three 1024-byte texts and the files array; the names in
// files belong to the command line.
struct Tessoranth_Para {
    char** files;            // input micrographs
    char* T;                 // template stack; "NULL" or "NONE": the automatic template
    int dont_invertT;
    float apixM;             // micrograph pixel size
    float apixT;             // template pixel size (apixM unless given)
    float diameter;
    float min_dist;          // smallest distance between picks
    int boxsize;             // box side in original micrograph pixels
    int shrink;              // shrink factor, from speed
    int speed;               // 0..4
    float ang_step;
    int update_T;
    float cc_cutoff;
    float lp, hp;            // band-pass after the ice detection
    float pre_lp, pre_hp;    // band-pass before it
    int T_norm_type;         // 0..3
    float m_edge_ratio;
    int do_bandpass;
    int mic_znorm;
    int mic_wm_norm;
    int do_ctf;
    int do_local_ctf;
    float kv, cs, ac;
    float lave_max, lave_min;
    float lsigma_cutoff;
    float lsigma_D, lave_D;  // window diameters of the local statistics
    int write_normed_T;
    int write_ccmax_mic;
    int write_ccmax_z;
    int do_pre_filter;
    int detect_ice;
    int write_pref_mic;
    int write_pf_mic;
    int write_bg_mic;
    int write_bgfree_mic;
    int write_lsigma_mic;
    int write_mic_mask;
    int do_unfinished;
    char* excluded_suffix;
    int exclusive_picking;
    int mask_excluded;
    char* global_excluded_box;
    int write_rejected_box;
    int write_star;
    int extract_raw;
    int extract_pf;
    int gid;
    int nfiles;
    float ice_softwidth;     // soft edge of the local windows, pixels
    float radius_ratio;
    float spare_ratio;
    int auto_template;
    float psi_start, psi_end;
    float radius_px;         // particle radius in shrunk pixels
    float min_dist_px;       // min_dist in shrunk pixels
    float lsigma_px;         // local-sigma window radius in shrunk pixels
    float lave_px;           // local-average window radius in shrunk pixels
    int min_dist_derived;    // 1 when min_dist follows from the diameter (not given)
};

extern const char* const TESSORANTH_OPTIONS[38];
extern const char* const TESSORANTH_ALL_TIPS[9];
extern const char* const tessoranth_version;
extern const char* const tessoranth_updated_date;

// files gets count slots (the number of command-line words); every default set.
int tessoranth_init_parameters(int count, Tessoranth_Para& para);
// Releases the three texts and the files array.
void tessoranth_free_parameters(Tessoranth_Para& para);
// Limits of what a run derives from the record: a side of a shrunk map, a
// template or a cell, or a radius, in shrunk pixels; a box in original pixels;
// the angles of one template's search.
constexpr int TESSORANTH_MAX_SIDE = 32768;
constexpr int TESSORANTH_MAX_BOX = 1048575;
constexpr int TESSORANTH_MAX_ANGLES = 36000;

// Parses argv[1..] into the record, derives the sizes, checks them, selects the
// GPU and prints the reminders. An unknown option, a value option standing last,
// a text value of 1024 characters or more, a speed level outside 0..4, a pixel
// size, shrink, angle step or diameter not above 0, a given box outside 1 to
// TESSORANTH_MAX_BOX, a derived size (box, cell side, automatic template or mask
// radius, window radius, template scale) or angle count beyond the limits above,
// cells narrower than 2 shrunk pixels (no cell could hold a pick), an --apixT
// that would shrink a template of the largest side below 1 pixel, a band-pass
// in force whose band keeps nothing (a limit not above 0, lp not below hp, hp
// not above the shrunk Nyquist resolution 2 x apixM x shrink; the pre-filter's
// likewise), a T_norm_type other than 0 to 3, or no input file end the process
// with status 1, naming the option and the range it may take at the values in
// force of the others.
int tessoranth_get_parameters(int argc, char** argv, Tessoranth_Para& para);
// shrink from the speed level: 0..4 give 1, 2, 4, 6, 8; any other level is fatal.
void tessoranth_speed2shrink(int speed, int& shrink);
// Side of the square cells of the pick and ice grids: the integer part of
// min_dist_px/sqrt(2) (a cell's diagonal is the minimum distance), at least 1;
// beyond TESSORANTH_MAX_SIDE (or not a number) it is fatal.
int tessoranth_cell_side(float min_dist_px);

int tessoranth_fput_parameters(int argc, char** argv, const Tessoranth_Para& para, FILE* stream);
void tessoranth_print_valid_options();
void tessoranth_put_all_tips();
void tessoranth_put_one_random_tip();
void tessoranth_put_info(const char* name);
void tessoranth_virus_help_full(const char* name);
void tessoranth_help(const char* name);
void tessoranth_help_full(const char* name);
void tessoranth_virus_help(const char* name);
[[noreturn]] void tessoranth_help_exit(const char* name, const char* reason);

// 0 when the micrograph exists, is a regular file (a named pipe, a directory
// or a device is refused unopened), is readable and is an MRC image (a mode
// the readers convert, sizes above 0, its data within the file:
// mrcf_image_fault); otherwise a warning that names the file and why, and -1.
int check_input_file(const char* name);
// Checks each of the n names in order and keeps only the usable ones, in order;
// n becomes their number. Returns 0.
int check_all_input_files(char** names, int& n);
// out (1024 bytes) = the micrograph name less ".mrc"/".mrcs" + "_nonunique.box"; n is not used.
int set_name_shrinked_box(char* out, const char* micrograph, int n);

// ================= templates and correlation =================

// Host stacks: nz templates of nx x ny, malloc'd; released with destroy_template_data.
// The template functions run once per run, before any micrograph: a template
// that cannot work ends the run (status 1) naming the option that brought it.
// get_template_data refuses a --T that is no regular file (unopened: a named
// pipe would hold the run for ever), a file that is not an MRC stack (the
// checks of mrcf_image_fault) and a slice holding a pixel that is not a finite
// number.
float* get_template_data(int& nx, int& ny, int& nz, const char* name);
// The automatic template: one soft white disc, side 4*int(radius) + 1 (odd, so
// that its centre is the pixel the correlation puts under a pick). A radius
// outside 1 to TESSORANTH_MAX_SIDE/4, or an edge (--m_edge_ratio) that leaves
// it 0 or not a number everywhere, is refused.
float* create_template_data(int& nx, int& ny, int& nz, float radius, float edge);
// A named stack rescaled to the micrograph's pixel size and shrunk with it, or
// the automatic template when name is a null name; besides the refusals above,
// sizes beyond TESSORANTH_MAX_SIDE or that shrink to nothing (naming --apixT).
// With centre, also where the particle's centre lies in the returned templates'
// pixels (template_centre).
float* get_or_create_template_data(int& nx, int& ny, int& nz, const char* name, float radius, float apixT,
                                   float apixM, int shrink, float edge, float2* centre = nullptr);
// A template of n pixels on an axis holds its particle centred on pixel n/2
// (rounded down), the convention of boxed particles, class averages and
// projections of either parity. Where that centre lies once the template is
// scaled by f about its middle ((n - 1)/2, as the scale works) to int(n f)
// pixels and then shrunk by block means of shrink pixels from its first: a
// fraction of a pixel when either step moves it off the pixel grid.
float template_centre(int n, float f, int shrink);
void destroy_template_data(float* stack);
// Each host template normalised by type (0 none, 1 mean, 2 sharp disc and
// background, 3 soft-disc z-normalisation), then the stack copied to dst_d.
// Refuses a template holding a pixel that is not a finite number, and one that
// is 0 everywhere (or not a number) once normalised, or whose sum of squares
// then exceeds single precision: it correlates with nothing.
int normalize_template_data(float* dst_d, const float* src, int nx, int ny, int nz, int type, float radius,
                            float edge);
// One host template normalised by type in place, as normalize_template_data
// does each (an unknown type warns and leaves it).
void normalize_one_template(float* t, int nx, int ny, int type, float radius, float edge);
void rmask_subtract_background(float* image, float radius, int nx, int ny);

// A user's diameter is a rough guess, often well above the particle's, and a
// disc larger than the particle correlates with it weakly (on a real
// micrograph of small packed particles its figure fell about as the square of
// the ratio). The automatic template is therefore also
// correlated at MORVANDEL_SIZE_STEPS smaller sizes, down to
// MORVANDEL_SIZE_SMALLEST of its radius in equal ratios, sizes below
// MORVANDEL_SIZE_LEAST_RADIUS map pixels left out. Each smaller disc's
// background is read over a box reaching MORVANDEL_SIZE_SURROUND of its radius,
// just beyond its edge, so that neighbours packed about a particle smaller
// than the diameter do not count against it. A disc is round, so these are
// not turned. Their figures are read against the full size's box (the
// correlation's cc_factor): noise then reads no higher at a smaller size than
// at the full one, whatever the disc's size or shape (its figure's spread is
// 1/sqrt(cc_factor) of the micrograph's), so a smaller size adds particles
// that fit it better, and passes noise about as rarely as the full size.
constexpr float MORVANDEL_SIZE_SMALLEST = 0.55f;
constexpr int MORVANDEL_SIZE_STEPS = 4;
constexpr float MORVANDEL_SIZE_LEAST_RADIUS = 2.0f;
constexpr float MORVANDEL_SIZE_SURROUND = 1.25f;
// A peak takes a smaller size's minimum distance (morvandel_add_smaller_picks)
// only where that size reads it at least this many times as high as the full
// size: noise lets a smaller disc beat the full one by a little on a faint
// particle of the diameter, whose neighbourhood keeps the full distance.
constexpr float MORVANDEL_SIZE_REACH_MARGIN = 1.1f;
// A smaller size's own peak, where the full size has none, stands for a
// particle only from this figure up: where the full size does not peak, the
// best of several sizes is read, and on noise near the cutoff that best
// passes more often than one size's reading.
constexpr float MORVANDEL_SIZE_OWN_PEAK_LEVEL = 0.18f;
// The ratio of size k (1 to MORVANDEL_SIZE_STEPS) to the full size.
float morvandel_size_fraction(int k);
// A diameter given too large lowers every figure of a smaller particle: read
// against the full size's box, a smaller disc's figure falls about as its
// ratio to the diameter, so the cutoff would mean a higher significance the
// larger the diameter given. Where the clear particles of the micrograph (the
// picked map's peaks reaching MORVANDEL_SIZE_CLEAR_LEVEL, at least
// MORVANDEL_SIZE_CLEAR_PEAKS of them) are read best by a smaller disc, their
// median size is the particles' (morvandel_particle_size_ratio), and the
// figures are read against that size's box instead: as a diameter given
// at the particles' size reads them. Where the disc of the diameter reads
// them best, nothing changes.
constexpr float MORVANDEL_SIZE_CLEAR_LEVEL = 0.25f;
constexpr int MORVANDEL_SIZE_CLEAR_PEAKS = 10;
// The median, over the peaks of fom (no pixel of their 3 x 3 higher, inside
// the map's border, kept: kept null or not 0 there) reaching
// MORVANDEL_SIZE_CLEAR_LEVEL, of the size ratio of the disc that gives their
// figure (by_size: 0 for the full size, else k for morvandel_size_fraction(k));
// 1 where fewer than MORVANDEL_SIZE_CLEAR_PEAKS peaks reach it. Host maps of
// nx x ny.
float morvandel_particle_size_ratio(const float* fom, const float* by_size, const float* kept, int nx, int ny);
// How many smaller sizes a template of the radius (map pixels) is correlated at.
int morvandel_size_count(float radius);
// The smaller sizes of the automatic template of the radius: each a soft disc
// (as create_template_data draws it) in its own box of side
// 2 * int(MORVANDEL_SIZE_SURROUND * r) + 1, inverted (invert) and normalised
// by type there, scaled to a sum of squares of 1 (one normalisation serves
// them all), then set in the middle of an n x n box of 0 (n, the full
// size's odd side), so that all share the full size's centre and correlation
// grid. A host stack of count templates (count set here, possibly 0; a disc
// the edge or the normalisation leaves 0 everywhere, or with a value that is
// not a number, ends them), malloc'd.
float* morvandel_size_discs(int n, float radius, float edge, int type, bool invert, int& count);
// The full size's figures (best) raised by the smaller sizes' (smaller: the
// best of them per pixel; which: the turn that gave it, turns per size):
// - out: where the full size's figure peaks (no pixel of its 3 x 3 higher),
//   the best of the smaller sizes' figures within that 3 x 3 where it is
//   higher, elsewhere the full size's figure;
// - with_own: out, and where a smaller size reads its own pixel
//   MORVANDEL_SIZE_REACH_MARGIN times as high as the full size or more, no
//   full-size peak lies beside it, and within the diameter of that size's
//   particle (its fraction of diameter, the full size's particle diameter in
//   map pixels, where no other particle of that size could stand) it reads
//   the margin times as high as the full size everywhere and no smaller size
//   reads higher (nor as high on an earlier pixel), that size's figure: a
//   particle smaller than the diameter, packed among others where the larger
//   disc does not peak. A smaller disc on part of a larger particle, or on the
//   dark fringe a CTF draws about it, lies within that reach of the particle's
//   centre, where the disc that fits reads higher; one on a dark speck of the
//   noise beside an edge, whose bright side raises it, lies beside the full
//   size's readings of the edge.
// - by_size: the smaller size (from 1) that gives with_own's figure where it
//   reads the margin times the full size's figure or more, else 0.
void hcuda_raise_peaks_by_sizes(float* out_d, float* with_own_d, float* by_size_d, const float* best_d,
                                const float* smaller_d, const float* which_d, float turns, float diameter, int nx,
                                int ny);
// The maps of hcuda_raise_peaks_by_sizes, made from best_d and smaller_d, as
// that would make them from best_d and smaller_d times factor (1 or more),
// the four figure maps scaled in place: its comparisons do not change with
// the scale (but for rounding), so the maps are those made times factor, but
// for the smaller sizes' own peaks that now reach
// MORVANDEL_SIZE_OWN_PEAK_LEVEL, which are added (only they are searched
// again, so the rescaling costs a fraction of a second reading).
void hcuda_rescale_raised_by_sizes(float* out_d, float* with_own_d, float* by_size_d, float* best_d,
                                   float* smaller_d, const float* which_d, float turns, float diameter, int nx, int ny,
                                   float factor);
void mask_2d_inplace(float* image, int nx, int ny, int cx, int cy, float r);

// For every micrograph pixel, the largest correlation with the template turned
// through psi_start, psi_start + psi_step, ... below psi_end, normalised by
// sqrt(sum(mic^2 mask) * sum(T^2) * cc_factor / sum(mask)), and (with_psi and
// psi_d) the angle that gave it. The template turns about its centre, by
// default its pixel (tnx/2, tny/2) where a particle is centred in a box of
// either parity, else the point centre gives in its pixels (a shrunk
// template's, template_centre); the peak of a particle lies on the map pixel
// under the template's pixel (tnx/2, tny/2), on maps of odd or even sizes alike.
// A template that does not fit in the micrograph returns -1 after a warning,
// nothing written; a psi_step not above 0 is fatal. When the normalisation is
// 0/0 or otherwise not a positive number the map is 0, with a warning.
int morvandel_ccmax_psi_by_one_template(float* mic_d, float* mask_d, float* ccmax_d, float* psi_d, int with_psi,
                                        int nx, int ny, float* T_d, int tnx, int tny, float cc_factor,
                                        float psi_start, float psi_end, float psi_step,
                                        const float2* centre = nullptr);
int morvandel_ccmax_by_one_template(float* mic_d, float* mask_d, float* ccmax_d, int nx, int ny, float* T_d,
                                    int tnx, int tny, float cc_factor, float psi_start, float psi_end,
                                    float psi_step);
// The arrays and transforms of a correlation over angles on an nx x ny map.
// Where a side of the map is slow to transform the correlation runs on a grid
// of a fast length (fft_wrapped_grid) that holds the map wrapped round over the
// template's reach: the same circular correlation, the maps cropped back.
struct CorrelationWork {
    int nx = 0, ny = 0;  // 0 x 0: none made
    FftGrid grid;        // the transforms' size; the maps below are of it
    float* mic = nullptr;  // the micrograph on the grid, when it is padded
    float* cc[2] = {nullptr, nullptr};  // the correlations of two successive angles
    float* best = nullptr;
    float* best_psi = nullptr;
    float2* mic_spectrum = nullptr;
    float2* product = nullptr;
    cufftHandle r2c = 0, c2r = 0;
};
// A turned template's spectrum, pasted centred into a zeroed map, hangs on the
// template, the angle and the map's size only, not on the micrograph: a run
// keeps those of every template at every angle, with the correlation's work
// arrays, from micrograph to micrograph while the shrunk size stays, so that an
// angle costs one product and one inverse transform. The first micrograph of a
// size makes them as it goes, with the same turns, paste and transform as
// morvandel_ccmax_psi_by_one_template. They take nz * angles * (gx/2 + 1) * gy
// * 8 bytes on the correlation's grid (72 angles on 1024 x 1024: 302 MB) and are held only within a
// budget: at most MORVANDEL_SPECTRA_BUDGET and half the device memory free
// when they are prepared.
constexpr size_t MORVANDEL_SPECTRA_BUDGET = (size_t)1 << 30;
// What a set of spectra is made from: the device stack of nz templates of
// tnx x tny turned about (cx, cy), the map size (0 x 0: none held) and the angles.
struct TemplateSpectraKey {
    const float* templates = nullptr;
    int tnx = 0, tny = 0, nz = 0;
    float cx = 0.0f, cy = 0.0f;
    int nx = 0, ny = 0;
    float psi_start = 0.0f, psi_end = 0.0f, psi_step = 0.0f;
    bool operator==(const TemplateSpectraKey& o) const {
        return templates == o.templates && tnx == o.tnx && tny == o.tny && nz == o.nz && cx == o.cx && cy == o.cy &&
               nx == o.nx && ny == o.ny && psi_start == o.psi_start && psi_end == o.psi_end &&
               psi_step == o.psi_step;
    }
};
struct TemplateSpectra {
    TemplateSpectraKey key;
    long long angles = 0;
    std::vector<float2*> spectra;  // template z at angle k: z * angles + k, (gx/2 + 1) x gy on the grid; null until made
    CorrelationWork work;
    TemplateSpectra() = default;
    TemplateSpectra(const TemplateSpectra&) = delete;
    TemplateSpectra& operator=(const TemplateSpectra&) = delete;
    ~TemplateSpectra();
};
// Readies s for the nz templates of T_d (tnx x tny each) on an nx x ny map over
// the angles, unless it is ready for them; what s held for another size or
// stack goes. False, s holding none, when a template does not fit in the map or
// the spectra would not fit the budget.
bool morvandel_prepare_template_spectra(TemplateSpectra& s, float* T_d, int tnx, int tny, int nz, int nx, int ny,
                                        float psi_start, float psi_end, float psi_step,
                                        const float2* centre = nullptr);
// morvandel_ccmax_psi_by_one_template with template z of the prepared set and
// its angles, to the bit, on a micrograph of the set's s.key.nx x s.key.ny.
int morvandel_ccmax_psi_by_prepared_template(float* mic_d, float* mask_d, float* ccmax_d, float* psi_d,
                                             int with_psi, TemplateSpectra& s, int z, float cc_factor);
// For every pixel the largest correlation over every template of the prepared
// set at every angle, normalised as morvandel_ccmax_psi_by_one_template does
// with the first template's sum of squares: the templates must share it. One
// walk takes them all, the micrograph transformed once; the spectra are made
// on the first call, with the same turns, paste and transform. It prints no progress.
// which_d (a device map, or null) gets per pixel the turn k of the set that
// gives that correlation (of template k / s.angles; the first of equal ones).
int morvandel_ccmax_over_prepared_set(float* mic_d, float* mask_d, float* ccmax_d, TemplateSpectra& s,
                                      float cc_factor, float* which_d = nullptr);
// Number of angles psi_start + k*psi_step below psi_end; a step not above 0,
// or one that gives more than TESSORANTH_MAX_ANGLES angles, is fatal.
long long morvandel_psi_count(float psi_start, float psi_end, float psi_step);

// ccmax = cc where ccmax < cc (and psi_map = psi there).
__global__ void cuda_update_ccmax_2d(float* ccmax, const float* cc, int nx, int ny);
__global__ void cuda_update_ccmax_psi_2d(float* ccmax, const float* cc, float* psi_map, float psi, int nx, int ny);
void hcuda_update_ccmax_2d(float* ccmax_d, const float* cc_d, int nx, int ny);
void hcuda_update_ccmax_psi_2d(float* ccmax_d, const float* cc_d, float* psi_d, float psi, int nx, int ny);

// ================= band-pass of a shrunk micrograph =================
// Keeps the frequencies from 1/hp to 1/lp (A, at apix A per pixel) of an nx x ny
// device image, in place: the sharp band of the image's own discrete spectrum,
// the zero frequency only when hp is not finite. Where a side's length is slow
// to transform, the same filter runs as the circular convolution with its
// kernel (the band-pass of a unit impulse, made once per size and band) on a
// grid of fast lengths that holds the image wrapped round over the kernel's
// reach (fft_wrapped_grid, half the image on either side).
struct BandPassKernel {
    int nx, ny;
    float f2_min, f2_max;  // the band, squared cycles per pixel
    float2* spectrum;      // of the kernel on the grid
};
// The arrays of the band-passes of a run, kept from one micrograph to the next.
struct BandPassWork {
    float2* spectrum = nullptr;  // the image's own spectrum, where its sides are fast
    size_t spectrum_n = 0;
    FftGridImage grid;           // the image on the grid, elsewhere
    std::vector<BandPassKernel> kernels;  // on that grid
    BandPassWork() = default;
    BandPassWork(const BandPassWork&) = delete;
    BandPassWork& operator=(const BandPassWork&) = delete;
    ~BandPassWork();
};
void morvandel_bandpass_inplace(float* image_d, int nx, int ny, float apix, float lp, float hp, BandPassWork& work);

// ================= grid peak finding and neighbour filtering =================
// Cells of side g: gx = (nx + g - 1)/g columns, gy rows, cell j*gx + i. Per
// cell: the pick index (map pixel index, 0 for none), the cell maximum and the
// pick angle. Two picks conflict below a distance of sqrt(2)*g. The filters
// compare each cell with its neighbours' picks as found (found: a copy of the
// pick indices made before the launch), so the result does not depend on the
// order of the threads. A cell side of 0 is fatal in the host functions.

int grid_cells(int n, int g);
// The pixels of cell (i, j) of side g: x0 <= x < x1, y0 <= y < y1, clipped to the map.
struct CellBounds {
    int x0, y0, x1, y1;
};
__host__ __device__ inline CellBounds cell_bounds(int i, int j, int g, int nx, int ny) {
    const int x0 = i * g, y0 = j * g;
    return CellBounds{x0, y0, x0 + g < nx ? x0 + g : nx, y0 + g < ny ? y0 + g : ny};
}
// The cell (i, j) of the calling thread of a launch over a gx x gy grid; false outside it.
__device__ inline bool grid_cell_of_thread(int gx, int gy, int& i, int& j) {
    i = (int)(blockIdx.x * blockDim.x + threadIdx.x);
    j = (int)(blockIdx.y * blockDim.y + threadIdx.y);
    return i < gx && j < gy;
}

__global__ void cuda_find_ccmax_grids(const float* cc, unsigned* idx, float* cellmax, int nx, int ny, int gx, int gy,
                                      int g);
__global__ void cuda_find_ccmax_psi_grids(const float* cc, const float* psi, unsigned* idx, float* cellmax,
                                          float* cellpsi, int nx, int ny, int gx, int gy, int g);
__global__ void cuda_find_update_ccmax_grids(const float* cc, unsigned* idx, float* cellmax, int nx, int ny, int gx,
                                             int gy, int g);
__global__ void cuda_filter_ccmax_grids(unsigned* idx, const unsigned* found, const float* cellmax, float cutoff,
                                        int nx, int ny, int gx, int gy, int g);
__global__ void cuda_filter_ccmax_psi_grids(unsigned* idx, const unsigned* found, const float* cellmax,
                                            const float* cellpsi, float cutoff, int nx, int ny, int gx, int gy,
                                            int g);
__global__ void cuda_filter_ccmax_psi_grids_exclusive(unsigned* idx, const unsigned* found, const float* cellmax,
                                                      const float* cellpsi, float cutoff, int nx, int ny, int gx,
                                                      int gy, int g, const unsigned* excluded, int n);

void hcuda_find_ccmax_grids(const float* cc, unsigned* idx, float* cellmax, int nx, int ny, int gx, int gy, int g);
void hcuda_find_update_ccmax_grids(const float* cc, unsigned* idx, float* cellmax, int nx, int ny, int gx, int gy,
                                   int g);
// The map is not read.
void hcuda_filter_ccmax_grids(const float* cc, unsigned* idx, float* cellmax, float cutoff, int nx, int ny, int gx,
                              int gy, int g);
void hcuda_find_filter_ccmax_grids(const float* cc, unsigned* idx, float* cellmax, float cutoff, int nx, int ny,
                                   int gx, int gy, int g);
void hcuda_find_filter_ccmax_psi_grids(const float* cc, const float* psi, unsigned* idx, float* cellmax,
                                       float* cellpsi, float cutoff, int nx, int ny, int gx, int gy, int g);
void hcuda_find_update_filter_ccmax_grids(const float* cc, unsigned* idx, float* cellmax, float cutoff, int nx,
                                          int ny, int gx, int gy, int g);
// Device maps, host grids of grid_cells(nx, g)*grid_cells(ny, g) elements.
void gpu_find_filter_ccmax_psi_grids(const float* cc, const float* psi, unsigned* idx, float* cellmax,
                                     float* cellpsi, float cutoff, int nx, int ny, int g);
// excluded: n device map pixel indices (n may be 0); a pick within sqrt(2)*g of one is dropped.
void gpu_find_filter_ccmax_psi_grids_exclusive(const float* cc, const float* psi, unsigned* idx, float* cellmax,
                                               float* cellpsi, float cutoff, int nx, int ny, int g,
                                               const unsigned* excluded, int n);

// The picks of a map on the host: map pixel indices (0 for none), figures and
// angles, one element each.
struct MorvandelPickList {
    std::vector<unsigned> idx;
    std::vector<float> fom, psi;
};
// A host map of nx x ny figures and, per pixel, the reach of a pick there: the
// share of the minimum distance that keeps it apart from its neighbours (1
// for the disc of the diameter, a smaller disc's size ratio where that disc
// gives the figure), with the pixels kept (kept; null: all) and the angle map.
struct MorvandelReachMap {
    const float *fom, *reach, *kept, *psi;
    int nx, ny;
};
// Adds to picks (those of the grid, 0 where a cell has none) the peaks a
// smaller disc reads best, so that particles smaller than the diameter,
// packed closer than its minimum distance, are not dropped for a distance
// meant for particles of the diameter. Candidates: per cell of the side a
// minimum distance of least_reach x min_dist_px gives, its best pixel whose
// reach is below 1, at least cutoff, kept, and beyond sqrt(2) x g (the grid's
// cell side) of every excluded position (host map pixel indices). The grid's
// picks whose figure reaches MORVANDEL_SIZE_GRID_LEVEL stay and are taken
// first; then the others and the candidates from the best down: each joins
// (a grid pick stays, else its index becomes 0) unless a pick taken before
// it lies closer than min_dist_px times the larger of the two reaches (the
// grid's picks are not held apart from one another: its filter did that). So a
// pick that reaches a cutoff is the same whatever lower picks a lower cutoff
// lets in, as long as the grid's picks that reach the level are all given
// (a grid found with a cutoff above it, its picks below the cutoff then
// dropped). Equal figures go by pixel index (the grid's pick first on one
// pixel), so the result is the same for every order.
constexpr float MORVANDEL_SIZE_GRID_LEVEL = 0.15f;  // the figure a particle is taken to have
void morvandel_add_smaller_picks(MorvandelPickList& picks, const MorvandelReachMap& map, float min_dist_px,
                                 float least_reach, float cutoff, int g, const std::vector<unsigned>& excluded);

// ================= ice detection, exclusion and outputs =================

// Suffixes of the files the picker writes beside a micrograph (its name less
// ".mrc" or ".mrcs"): the picks (STAR, or box rows with write_star 0; each
// written whole beside it under its name + MORVANDEL_PART_SUFFIX and moved into
// place), the rejected areas and the shrunk maps.
constexpr const char* MORVANDEL_STAR_SUFFIX = "_morvandel.star";
constexpr const char* MORVANDEL_BOX_SUFFIX = "_morvandel.box";
constexpr const char* MORVANDEL_PART_SUFFIX = ".part";
constexpr const char* MORVANDEL_REJECTED_BOX_SUFFIX = "_rejected.box";
constexpr const char* MORVANDEL_REJECTED_STAR_SUFFIX = "_rejected.star";
constexpr const char* MORVANDEL_BG_SUFFIX = "_bg.mrc";
constexpr const char* MORVANDEL_LSIGMA_SUFFIX = "_lsigma.mrc";
constexpr const char* MORVANDEL_PREF_SUFFIX = "_pref.mrc";
constexpr const char* MORVANDEL_MASK_SUFFIX = "_mask.mrc";
constexpr const char* MORVANDEL_BGFREE_SUFFIX = "_bgfree.mrc";
constexpr const char* MORVANDEL_CCMAX_SUFFIX = "_ccmax.mrc";
// A shrunk map of the micrograph written beside it with the suffix: nx x ny
// floats from the device, the header carrying the shrunk pixel size apix.
int morvandel_write_map(const char* micrograph, const char* suffix, const float* map_d, int nx, int ny, float apix);

// Rejected-cell grid with the cell side tessoranth_cell_side(para.min_dist_px)
// into idx_d (grid_cells(nx, e)*grid_cells(ny, e) elements, device); writes
// "_rejected.box", "_rejected.star", "_bg.mrc" and "_lsigma.mrc" beside name as
// the record asks (the maps at the shrunk pixel size, apixM x shrink).
int hcuda_2d_ice_detect(float* mic_d, int nx, int ny, int2 origin, unsigned* idx_d, const char* name,
                        const Tessoranth_Para& para);
// The same with the local statistics' windows and work arrays kept in work, for
// a run over micrographs of one size; with beyond_d (nx x ny), also 1 on each
// pixel whose own local statistics pass a test of the cell search (the local
// sigma above lsigma_cutoff, the local average below lave_min or above
// lave_max), else 0: the area the search finds pixel by pixel, where a cell is
// rejected only for a pixel more extreme than its first. A level beyond the
// thresholds is passed by the local average only some way inside it (the
// weaker the level, the deeper): its flank is marked with it
// (morvandel_mark_flanks), so that a weak carbon edge leaves no strip of its
// own level among the pixels kept.
// The flank: the pixels within reach of an area (of reach^2 pixels at least:
// a level, not a particle's dip) whose local average passes a level
// threshold, joined to it through pixels whose average lies beyond the middle
// between the ice's level about it (the median average off the marked pixels
// within four reaches of it) and the area's own level (the median of its
// averages, which a texture spreads both ways), on the same side: up to the
// line of a straight edge, which the margin of the area left out then passes.
// With map_d (the map ave_d is the local average of), the flank also holds
// around a corner of the area: the pixels joined to it, within reach, whose
// average lies a quarter of the way from the ice's level to the area's at
// least and whose average over a box of MORVANDEL_CORNER_WINDOW x reach on
// either side lies beyond the middle, two of its neighbours (or the map's
// border) marked.
constexpr float MORVANDEL_CORNER_WINDOW = 0.25f;
void morvandel_mark_flanks(float* beyond_d, const float* ave_d, int nx, int ny, float lave_min, float lave_max,
                           int reach, const float* map_d = nullptr);
// A smooth surface (of 1, u, v, u^2, uv, v^2 with u and v from -1 to 1
// across the map) the local average of the ice search's map follows: the
// least-squares surface through the medians of up to MORVANDEL_SURFACE_BLOCKS
// x MORVANDEL_SURFACE_BLOCKS blocks, found where every block's median lies
// within MORVANDEL_SURFACE_TOLERANCE of the span lave_min to lave_max of it
// (an edge between two levels leaves the blocks beside its line farther).
// Else two areas of blocks (joined through neighbours closer than a quarter
// of the span), off their borders, on one such surface with an offset of
// 0.75 of the span or more between them (the ice beside carbon, one
// gradient across both): the surface about the area whose median lies nearer
// the thresholds' middle, by a tenth of the span at least (none where
// neither does), less that middle, so that it takes that area to the middle
// and leaves the other beyond a threshold.
constexpr int kMorvandelSurfaceTerms = 6;
constexpr int MORVANDEL_SURFACE_BLOCKS = 16;
constexpr int MORVANDEL_SURFACE_LEAST_BLOCKS = 4;
constexpr float MORVANDEL_SURFACE_TOLERANCE = 0.06f;
struct MorvandelSurface {
    bool found = false;
    float c[kMorvandelSurfaceTerms] = {};
};
MorvandelSurface morvandel_level_surface(const float* ave_d, int nx, int ny, float lave_min, float lave_max);
// The surface's terms (1, u, v, u^2, uv, v^2) as bits: all, and those of u
// or of v alone (a surface that changes along one axis only).
constexpr unsigned kMorvandelSurfaceAllTerms = 0x3fu;
constexpr unsigned kMorvandelSurfaceAlongU = 0x0bu;
constexpr unsigned kMorvandelSurfaceAlongV = 0x25u;
// The least-squares surface of the terms used through levels at places
// (u, v), each from -1 to 1 across the map as pixel p of n lies at
// 2 (p + 0.5) / n - 1; worst (when given) gets the farthest level from it.
// Not found where it cannot be solved.
MorvandelSurface morvandel_surface_through(const std::vector<double>& level, const std::vector<double2>& place,
                                           double* worst = nullptr, unsigned used = kMorvandelSurfaceAllTerms);
// The surface's level at (u, v).
double morvandel_surface_at(const MorvandelSurface& s, double u, double v);
// map_d plus sign times the surface, where one was found.
void hcuda_2d_add_surface(float* map_d, int nx, int ny, const MorvandelSurface& s, float sign);
// The ice search reads its map bounded to within
// morvandel_ice_map_bound of 0: MORVANDEL_ICE_MAP_BOUND times the widest of
// the thresholds. What lies beyond stays beyond every threshold, while a
// saturated area (thousands of noise deviations) no longer leaves out, by its
// tail in the local windows and the rounding of its squares, the ice a
// window's width and more beside it, nor swamps its local deviation.
constexpr float MORVANDEL_ICE_MAP_BOUND = 4.0f;
float morvandel_ice_map_bound(const Tessoranth_Para& para);
struct LocalStatsWork;
int hcuda_2d_ice_detect(float* mic_d, int nx, int ny, int2 origin, unsigned* idx_d, const char* name,
                        const Tessoranth_Para& para, LocalStatsWork& work, float* beyond_d = nullptr);
__global__ void cuda_find_sigma_grids(const float* ave, const float* sigma, unsigned* idx, float* cellave,
                                      float* cellsigma, int nx, int ny, int gx, int gy, int e, float lave_min,
                                      float lave_max, float lsigma_cutoff);
// The scale of the map the ice search is handed. The thresholds (lave_min,
// lave_max, lsigma_cutoff) are absolute, so the map is in units of the noise
// deviation of the unshrunk micrograph, about its median: a particle's or a
// contamination's low-resolution contrast, which shrinking keeps, then reads the
// same at every speed, while the noise, which shrinking averages down, only
// lowers the local sigma's floor (1 at shrink 1, 1/shrink beyond).
//
// The most pixels the statistics below read of an image, evenly spread.
constexpr size_t MORVANDEL_SPREAD_SAMPLE = (size_t)1 << 16;
// The robust deviation of a host image's pixels (of up to
// MORVANDEL_SPREAD_SAMPLE of them, evenly spread): the deviation of those within
// 3.5 deviations of their mean, taken again until they stay the same (from the
// median and the median absolute deviation), corrected for the normal
// distribution's tails beyond the bound. White noise gives its deviation; hot
// pixels or a minority of dense contamination do not widen it. Where the pixels
// within the bound are one value it is the plain deviation; 0 only for an image
// without variance.
float morvandel_noise_deviation(const float* image, size_t n);
// The median of a host image's pixels (of up to MORVANDEL_SPREAD_SAMPLE of them, evenly spread).
float morvandel_median(const float* image, size_t n);
// The pixels of a device image the two above read (every k-th, k odd), on the host.
std::vector<float> morvandel_spread_sample(const float* image_d, size_t n);
// ice_d = (mic_d - median(mic_d)) * to_noise on the device (n floats each).
void morvandel_ice_map(float* ice_d, const float* mic_d, size_t n, float to_noise);
// Where the ice lies in a micrograph, as the level and the unit of the ice
// search should be its own: a grid bar, a blank border or thick carbon over
// most of the micrograph would otherwise be taken for the background and the
// ice for what is to be left out. The micrograph's spread sample falls in up
// to 8 x 8 tiles; a tile is ice when the spread (median absolute deviation)
// of its pixels' steps to the next pixel of their row, which a level leaves
// alone, is at least MORVANDEL_ICE_NOISE_SHARE of that of the noisiest tiles
// (the third of 64): areas that let fewer electrons through have less noise.
// level is the median of the sample's pixels on the ice's tiles (of all of
// them when every tile is ice), noise the median over the ice's tiles of the
// noise deviation of their pixels (morvandel_noise_deviation), which a level
// changing across the micrograph (a carbon edge, a gradient) widens only in
// the tiles it crosses. A micrograph whose noise is alike everywhere is ice
// everywhere, whatever its levels.
constexpr float MORVANDEL_ICE_NOISE_SHARE = 0.6f;
struct MorvandelIce {
    float level = 0.0f, noise = 0.0f;
    int tx = 1, ty = 1;                // tiles across and down; tile (i, j) of an nx x ny image
    std::vector<unsigned char> tiles;  // holds x from i*nx/tx, y from j*ny/ty; 1 on the ice
    // The level about the ice's, in its noise deviations, beyond which a
    // textured or bare part without particles lies (below or above the ice):
    // the ice search leaves out what lies beyond it where the threshold lies
    // farther.
    float textured_below = -INFINITY, textured_above = INFINITY;
    bool everywhere() const;
};
MorvandelIce morvandel_find_ice(const float* image_d, int nx, int ny);
// The same, judged again by where the particles of diameter_px pixels lie
// and by the levels of the ice's tiles cut in two along each axis, in noise
// deviations about the level found. The surrounds of the particles' signs
// (morvandel_particle_signs) fall in groups by their levels (about the
// densest level, every sign within a quarter of the span of the thresholds
// lave_min to lave_max, and so on for the rest); the ice's level is that of
// the group whose dark signs stand out most from its bright ones (at least 3
// more, and 4 times as many: particles make dark discs alone, a texture on
// the carbon or the noise as many bright ones), whatever its share of the
// micrograph and whether it is darker or brighter than the rest; where no
// group does, that of the one group whose signs are all dark and clear (a
// particle or two in a small hole) when every other group lies more than
// half the span from it and reads as the noise's or a texture's (no clear
// dark sign, or fewer than 4 per bright one). Where it
// lies more than a quarter of the span from the level found, the level and
// noise are those of the tiles within a quarter of the span of it, unless
// the level found keeps those within the thresholds and leaves every group
// of tiles of a sixth of them or more at least as far from the nearer
// threshold (carbon near a threshold, read about the ice's level, would be
// left out in patches and the rest kept), or signs at the level found read
// as particles too while the fine tiles' levels run evenly from it to the
// group's and lie within a fifth of the span of one smooth surface (a
// gradient holding particles from end to end). A group of 3 bright signs or more
// without 4 times as many dark ones is a textured part without particles
// (carbon): where its level lies more than a quarter of the span from the
// ice's, the ice's level is that of the particles' tiles whatever the
// thresholds leave, and textured_below (or textured_above) is set 0.58 of
// the way from the ice's level to the textured part's. So is a bare part: a
// group of the fine tiles holding a sixth of them or more whose level lies
// more than a quarter of the span from the ice's but no farther beyond the
// thresholds about it, where the ice's particles at their density on its
// tiles would make 12 dark signs or more and a quarter of that do not lie
// (carbon kept by the thresholds, without particles). Where no group of signs stands
// out so (no particle, or too few to tell), the tiles' levels judge: they
// fall in groups as the signs do, and the ice is the brightest group holding
// at least a sixth of the tiles, as ice in a hole is thinner, so brighter,
// than the carbon around it, but not one more than 20 noise deviations
// above the darkest such group, which reads as a saturated area of the
// detector, when that group stands apart from the level found (the tiles
// whose level lies in the middle third between the two are less dense than
// a quarter of the group's tiles over its width: two areas have but the
// tiles across their border there, while a gradient spreads its tiles
// evenly), under the same proviso. Else (one area, a gradient, a curved
// background, a change of ice thickness) the plain search's stand.
MorvandelIce morvandel_find_ice(const float* image_d, int nx, int ny, float lave_min, float lave_max,
                                float diameter_px = 0.0f);
// A particle-like disc of a micrograph, dark (a particle's sign) or bright (a
// texture's or the noise's, which make both alike): the level of its surround
// and its depth (height) about it, in noise deviations about the ice's level,
// and its centre in pixels; clear when it is at least 1.6 times as deep as
// the least sign (a depth the noise alone does not reach).
struct MorvandelParticleSign {
    float background, depth, x, y;
    bool dark, clear;
};
// The discs of particles' size diameter_px pixels on the ice's tiles of a
// device micrograph: on the micrograph binned to some 12 pixels a diameter,
// the mean over a square of the disc's area less that over its surround (the
// square of 1.5 radii about it) is most extreme within a radius, at least 5
// times what the binned noise alone makes it (a depth the noise alone reaches
// about once in 3 million discs), and the surround's four sides
// differ by less than that depth (a carbon edge or a step of the background
// darkens one side). A bright disc within 1.5 diameters of a dark one twice
// as deep as it is high is the gap between packed particles, and no sign.
// None for a diameter of 0 or a micrograph of fewer than four surrounds
// across.
std::vector<MorvandelParticleSign> morvandel_particle_signs(const float* image_d, int nx, int ny, float diameter_px,
                                                            const MorvandelIce& ice);
// The median of a device map's pixels (of its spread sample) on the ice's
// tiles, the map covering the micrograph's area at any size.
float morvandel_ice_median(const float* map_d, int nx, int ny, const MorvandelIce& ice);
// ice_d = (mic_d - morvandel_ice_median(mic_d)) * to_noise.
void morvandel_ice_map(float* ice_d, const float* mic_d, int nx, int ny, float to_noise, const MorvandelIce& ice);
// The share of an nx x ny map where no pick can be: within the exclusive
// filter's reach (squared distance below 2 g^2) of the ice marks (map pixel
// indices; 0 is no mark) or on a pixel set in ice_pixels (the map's pixels,
// row by row; none when empty), and, of the rest, within that reach of the
// excluded marks.
struct MorvandelLeftOut {
    double ice = 0.0, excluded = 0.0;  // fractions of the map's pixels
};
MorvandelLeftOut morvandel_left_out(const std::vector<unsigned>& ice, const std::vector<unsigned>& excluded, int nx,
                                    int ny, int g, const std::vector<unsigned char>& ice_pixels = {});
void hcuda_find_sigma_grids(const float* ave_d, const float* sigma_d, unsigned* idx_d, float* cellave_d,
                            float* cellsigma_d, int nx, int ny, int e, float lave_min, float lave_max,
                            float lsigma_cutoff);
// Rejected cells of host grids, the rejecting pixel in the frame of the map's
// pixels: mode 1 an X/Y STAR file, any other mode box rows of the cell's size
// around it with the cell statistics.
int output_ice_coord(const char* name, const unsigned* idx, const float* cellave, const float* cellsigma, int nx,
                     int ny, int2 origin, int e, int shrink, int mode);
// Marks the cells holding the centres of the boxes (original pixels); boxes
// whose centre falls outside the shrunk map are skipped.
int add_excluded_coords_to_ice(unsigned* idx_d, int nx, int ny, int e, const PTCL_BOX* boxes, int n, int shrink,
                               int2 origin);
// The same for the boxes of a .box or .star file; a null, missing or unreadable name marks nothing
// (the reader's warning says why an unreadable one is passed over).
int add_excluded_boxf_to_ice(unsigned* idx_d, int nx, int ny, int e, char* name, int shrink, int2 origin);
__global__ void cuda_2d_generate_mask_by_coords(float* mask, int nx, int ny, int gx, int gy, int e,
                                                const unsigned* idx, float flag);
// Rejected cells become flag, accepted ones 1 - flag; src is not read.
int hcuda_2d_generate_mask_by_coords(float* mask_d, const float* src, int nx, int ny, int e, const unsigned* idx_d,
                                     float flag);

// ---- hot pixels (src/morvandel56_hot.cu) ----
// After the plain shrink of in (nx x ny) by f into out: every block holding a
// hot pixel is averaged again with each pixel that lies beyond bound from
// centre and, on the same side, from all but two of its (up to eight)
// neighbours replaced by the median of its neighbours, and each pixel of a
// group of pixels beyond the bound on one side, touching one another, that
// fits in 5 x 5 (a hot cluster of the detector) replaced by the median of the
// pixels within the bound on the ring around the group's box: hot pixels and
// clusters no longer set the map's deviation nor read as ice or
// contamination, while contamination, grid bars and particles, wider than
// such a group, stay as they are. Blocks without one are not written.
__global__ void cuda_2d_meanshrink_mend_hot(const float* in, float* out, int nx, int ny, int f, float centre,
                                            float bound);
void hcuda_2d_meanshrink_mend_hot(const float* in, float* out, int nx, int ny, int f, float centre, float bound);

// ---- what is left out: its weight and fill (src/morvandel56_left_out.cu) ----
// The mask of the kept cells (1) with a soft edge: across width pixels (1 to
// e) into a rejected cell it falls from 1 to 0 as a half cosine of the
// distance to the nearest kept pixel of a neighbouring cell; 0 beyond.
__global__ void cuda_2d_generate_soft_mask_by_coords(float* mask, int nx, int ny, int gx, int gy, int e,
                                                     const unsigned* idx, float width);
int hcuda_2d_generate_soft_mask_by_coords(float* mask_d, int nx, int ny, int e, const unsigned* idx_d, float width);
// The distance of each pixel of an nx x ny map to the nearest marked one
// (marked_d above 0.5), up to reach (at least 1): reach where that is farther.
// work_d: nx x ny floats.
void hcuda_2d_distance_to_marked(float* dist_d, float* work_d, const float* marked_d, int nx, int ny, int reach);
// What is left out of a shrunk map besides the rejected cells' files: the
// pixels of ice and contamination (beyond_d of hcuda_2d_ice_detect, or null)
// with a margin, and the cells marked in cells_d (excluded boxes left out as
// they are, a grid of side g; or null). The margin
// (morvandel_left_out_margin(g): MORVANDEL_LEFT_OUT_MARGIN of a cell, at
// least 2 pixels, so that a shrunk pixel across a level's line is in it) is
// where the fill fades in: weight_d is 0 on the pixels beyond the thresholds,
// rising as a half cosine of the distance to 1 at the margin, and in the
// marked cells the soft mask of hcuda_2d_generate_soft_mask_by_coords (half a
// cell); mask_d is 1 where nothing is left out (the weight is 1), else 0.
// Where the search leaves out no pixel and no cell is marked both are 1, and
// it returns false. work_d: nx x ny floats.
constexpr float MORVANDEL_LEFT_OUT_MARGIN = 0.25f;
int morvandel_left_out_margin(int g);
bool morvandel_left_out_weight(float* weight_d, float* mask_d, float* work_d, const float* beyond_d,
                               const unsigned* cells_d, int nx, int ny, int g);
// The shrunk, normalised map made ready for the band-pass when something is
// left out (left_out; else nothing changes): it is brought to mean 0 and
// deviation 1 over the kept area (mask_d), moved so that the kept area's
// median (the background level) is 0. "" when done; why no particle can be
// picked when no pixel is kept, or the kept ones have no variance.
std::string morvandel_clean_map(float* mic_d, const float* mask_d, int nx, int ny, bool left_out);
// The cleaned map multiplied by weight_d (n pixels), so that what is left out
// holds the kept area's background level, faded in from the kept area:
// neither its contrast nor a step at its edge reaches the band-pass.
void morvandel_fill_left_out(float* mic_d, const float* weight_d, size_t n);

// ---- the map's edges (src/morvandel56_edges.cu) ----
// The periodic transforms of the band-pass and the correlation join each
// edge of a map to the opposite one: a background that differs between them
// (an ice-thickness gradient, a carbon edge on one side) becomes a step there,
// which the band-pass rings over the map. Per axis and per stretch of stretch
// pixels along the two opposite edges, the level at each edge is read from the
// band of depth pixels beside it (at most an eighth of the map): the
// least-squares line through the medians of its rows, at the edge. Where the
// rows nearest the edge depart from the line through the next depth rows by
// 4 times those rows' scatter and a deviation of the pixels, 2 rows or more
// that end within depth and depart by twice that on average (a rim
// along the edge), the level is read from the depth rows beyond them; they
// are levelled to that line where they depart alike in each half of the
// stretch (a carbon edge crossing the band slantwise does not). The step
// between the two, linear between the stretches' middles, is taken off as a
// ramp across the map that rises by it: a gradient goes whole, and a
// background that meets itself at opposite edges (a periodic one, a dome
// about the centre) stays as it is. An axis on which no stretch's step
// exceeds 4 standard errors of its levels (from the rows' scatter about their
// lines) is left as it is, so that a map without a background comes out to
// the bit as it went in.
void morvandel_match_edges(float* map_d, int nx, int ny, int depth, int stretch);

// ---- steps of the background (src/morvandel56_steps.cu) ----
// A step of the background below the ice thresholds (the edge of thin
// carbon, a change of ice thickness) taken off a device map. On its block
// means of f x f, the medians of squares of radius pixels (side by side, and
// one more at the far edge where they do not divide the map) are taken along
// each row and column of squares: a step is a jump between two neighbouring
// squares (or two jumps side by side, where its line splits a square) that
// stands above the jumps beside it (a single jump at a line's end, above the
// one beside it) by 5 times that axis's noise of the jumps (their spread about
// their line's median jump, at least what the blocks' noise gives two
// squares' medians), which a gradient, a kink or a curved background does
// not make. Where weight_d leaves something out, the least-squares surface
// (kMorvandelSurfaceTerms) of the kept blocks a square or more from it
// (where they span a square along x and y) is
// taken off first where every square's median of those lies within the
// blocks' noise of it and the surface rises or falls by more than that
// noise over them (a gradient, which the model would cut into terraces and
// the fill would meet in a step; a step leaves the squares beside its line
// farther; a flatter surface, read from a strip beside what is left out,
// would be carried beyond it into a step along its edge), and the steps are
// modelled without it (sought again where none showed). Where one is, the TV-L1 model of the blocks (200
// primal-dual iterations at each scale, from blocks 2 x 2 coarser down),
// which keeps what is wider than radius map pixels, a step's line sharp, and
// takes off narrower features (particles) whatever their contrast, places
// the steps: its plateaus. Each plateau's level is the plane fitted to its
// own blocks about each block (so that each side of a step follows its own
// background, a gradient included, and the step stays sharp); the blocks
// along a step's line settle on the side they resemble, and where the model
// places the line off the map's step (it cuts a corner, and shifts the line
// beside one) the blocks whose values run on at the other side's along both
// axes take its level. That background is subtracted: linear between the
// blocks' centres, or in the band of a step, the map's median along the
// step's line through the pixel where that lies within the sides' levels
// (else linear, as on a particle); where the line turns a corner within the
// median's reach, the side's level nearer the median about the pixel. The template then no
// longer answers a step along its line, and its contrast no longer sets the
// deviation the figures of merit are divided by. A map without such a step
// (and without such a gradient beside what is left out) comes out to the bit as it went in.
// With weight_d (the fill's weight of morvandel_left_out_weight), the steps
// are read from what is not left out (weight above 0), before the fill: the
// blocks mostly left out take the levels of the others beside them, the
// noise and the plateaus' planes come from the others alone, and the model is
// taken off everywhere, so that a strip of a step's far side kept between the
// step and what is left out goes with the step.
void morvandel_flatten_steps(float* map_d, int nx, int ny, int f, float radius, const float* weight_d = nullptr);

// ---- particles packed among others (src/morvandel56_crowd.cu) ----
// A template's surround expects the background around a particle; where other
// particles stand there (packed particles, as in a crowded hole), they count
// against it and its figure of merit falls. So the figure of
// merit map (fom_d, the best template's at each pixel, class_d its class from
// 1, or null for one template) is read again at its candidates: the centres
// of the darkest discs of a particle's radius on mic_d (of two within 1.6
// radii, the darker; a packed particle's disc is darkest about its centre,
// where its figure's peak stands off it), then the map's peaks farther than a
// radius from those (of two within half a radius, the higher). A candidate's
// neighbours are the
// candidates at least MORVANDEL_CROWD_NEAREST radii away whose disc reaches
// into the template's box; those that reach MORVANDEL_CROWD_NEIGHBOUR_SHARE
// of the level (MORVANDEL_CROWD_LEVEL, the figure a particle is taken to
// reach) are read as particles. A candidate is packed where at least
// MORVANDEL_CROWD_NEIGHBOURS of them lie about it and their discs cover at
// least MORVANDEL_CROWD_COVER of its surround (the box less its own disc),
// which neighbours along one line (the dark side of a step) do not, and they
// stand about it: no gap of more than 0.7 of a turn between them, which a
// bright candidate beside a step's dark side leaves. A packed
// candidate is given the figure it would have alone: its own plus
// weight[class - 1] times the level of the surround read less the neighbours'
// discs, minus its level read whole, where that raises it, at the best of a
// small window about it (a packed particle's peak stands off its centre). The
// first pass reads every candidate as a particle, each of the
// MORVANDEL_CROWD_PASSES - 1 next ones those the pass before read as
// particles, from where it read them to stand; of candidates that end within
// a radius of each other (one particle), only the one read highest counts as
// a neighbour, or is raised. A level read from less than
// MORVANDEL_CROWD_LEAST_BACKGROUND of the surround is not taken. Only the
// candidates' pixels change, and only upward: a particle alone or beside a few
// sparse others keeps its figure, and so does the noise between them.
// A candidate whose own figure reaches the level is picked as it stands and
// keeps its figure, unless MORVANDEL_CROWD_NEIGHBOURS of its
// neighbours within the box reach it too; no figure is raised within a radius of it. A
// figure raised is kept only where it reaches
// MORVANDEL_CROWD_MARGIN times the level: it is read more freely than the
// correlation's own (at the best of a window, less the discs of candidates
// that may be noise), and the noise beside strong particles, raised so, would
// otherwise reach the level. A candidate from a darkest disc with a
// neighbour within the box that reaches the level (touching particles, an
// aggregate), read to stand within half a radius of the disc's centre (not
// in a gap, read onto a particle beside it), is picked at the centre of the
// disc's darkness about it (a disc larger than its particle is darkest over a
// plateau or a rim about the particle's centre, one that fits at it) where its
// own figure there reaches the level and at least 0.8 of the highest figure
// within half a radius (else that disc lies dark off a particle smaller than
// it, and the correlation's own peak stands): the pixel there
// takes, just above it, the best of its reading and the highest figure
// within half a radius (its own peak, pushed off the centre away from its
// neighbours), where that reaches the margin; or just above the highest
// figure beyond that and within 1.6 radii (the picks' least distance where it
// follows from the diameter: a stronger neighbour's slope, which the grid
// would otherwise drop it for), where its figure's steepest ascent ends on a
// peak within 0.75 radii of the centre, no other peak of the map above its
// figure stands within 1.6 radii (own peaks other centred picks stand above
// aside), and that slope is at most 1.3 times its figure. Nothing here depends on the cutoff: a figure,
// and whether it reaches a cutoff, are the same whatever the cutoff.
// The surround's level is read from mic_d (the map the figures were correlated on),
// coarsened to about 16 pixels a radius.
// A diameter given is often well above the particles'. Their radius is read
// first from mic_d's mean profile over rings a pixel wide about the peaks of
// the strongest candidates (those whose figure reaches half the level, the
// 256 best, each read about the peak its steepest ascent ends on): dark
// inside a particle, brightest on the fringe beyond its edge, the edge where
// the profile crosses halfway between its darkest ring (beyond 0.3 of the
// radius given) and the brightest beyond it. Where that edge lies below 0.85
// of the radius given, the particles are smaller than the diameter: the
// candidates (the darkest discs and their spacing, the peaks beside them),
// the neighbours (how near, and the discs taken out of a surround), the
// window's step and the reach of one particle are those of the radius read,
// while a candidate's own disc and box stay the template's; and no pick is
// moved to a disc's darkness, since a disc larger than its particle
// correlates best at the particle's centre and is darkest off it. The radius
// given stands where fewer than 12 candidates reach half the level, it is
// below 8 pixels (rings too coarse to draw an edge), or the profile draws no
// clear edge: one wider than half the radius given (the noise's peaks, picked
// for being dark discs of the radius given, draw a soft one that wide) or no
// more than 8 times the rings' errors.
constexpr float MORVANDEL_CROWD_LEVEL = 0.15f;
constexpr float MORVANDEL_CROWD_NEIGHBOUR_SHARE = 0.75f;
constexpr float MORVANDEL_CROWD_COVER = 0.3f;
constexpr float MORVANDEL_CROWD_NEAREST = 1.5f;
constexpr int MORVANDEL_CROWD_NEIGHBOURS = 2;
constexpr int MORVANDEL_CROWD_PASSES = 3;
constexpr float MORVANDEL_CROWD_LEAST_BACKGROUND = 0.1f;
constexpr float MORVANDEL_CROWD_MARGIN = 1.2f;
struct MorvandelCrowd {
    float radius;          // a particle's, in map pixels
    float half_x, half_y;  // the template's box about its centre
    float level;           // the figure a particle is taken to reach
    // Per template, the surround's sum (beyond the radius from the centre)
    // over the correlation's normalisation: a level's worth of figure.
    std::vector<float> weights;
};
void morvandel_rescore_crowded(float* fom_d, const float* class_d, const float* mic_d, int nx, int ny,
                               const MorvandelCrowd& crowd);

// Where the picker's files put a map pixel in the original micrograph. Map
// pixel p is the block of shrink x shrink original pixels from origin +
// shrink*p; a pick there stands for the particle's centre, origin + shrink*p +
// centre: the centre of the block ((shrink - 1)/2) for a template centred on
// its pixel under the pick (the automatic disc, any template at shrink 1),
// else as far from it as the shrunk template's centre lies from that pixel.
// Where the particle lies within its map pixel, which at a shrink of s spans s
// original pixels, is taken from the correlation around the peak when given
// (within, per cell of the pick grid). Positions are rounded to the nearest
// pixel; a half goes up from an odd map pixel and down from an even one, so
// that halves leave no bias on average.
struct PickFrame {
    int2 origin;    // corner of the shrunk map's area in the original micrograph
    int shrink;
    float2 centre;  // original pixels from the first of a pick's block to what it stands for
    const float2* within = nullptr;  // per cell, the peak's offset from its map pixel (-0.5 to 0.5), or none
};
// The frame of the map's own pixels (the rejected areas): each the centre of its block.
PickFrame pick_frame(int2 origin, int shrink);
// The frame of the picks of a tnx x tny shrunk template whose particle is
// centred at centre, in its pixels (get_or_create_template_data).
PickFrame pick_frame(int2 origin, int shrink, float2 centre, int tnx, int tny);
// Map pixel (x, y), moved by d map pixels, in original pixels.
int2 frame_position(const PickFrame& frame, int x, int y, float2 d = float2{0.0f, 0.0f});
// Where the maximum of a map lies around each pick (map pixel indices, 0 for
// none), per axis, from the parabola through the pick and its two neighbours:
// its offset from the pick's pixel, within half a pixel (0 at the map's edge or
// where the three make no maximum).
std::vector<float2> peak_offsets(const float* map, int nx, int ny, const std::vector<unsigned>& idx);

int tessoranth_output_star_head(FILE* stream);
// The kept picks of one template (host grids of n cells, map pixels) written in
// original micrograph pixels of the frame, a box of box pixels around each; a
// pick whose box does not lie inside the map's area is left out.
int output_morvandel_coord_one_temp(FILE* stream, const unsigned* idx, const float* cc, const float* psi,
                                    int class_id, int n, int nx, int ny, int box, const PickFrame& frame);
// The same as STAR rows (x, y, class, angle, score) to an open stream, after its header.
int output_morvandel_star_rows_one_temp(FILE* stream, const unsigned* idx, const float* cc, const float* psi,
                                        int class_id, int n, int nx, int ny, int box, const PickFrame& frame);
int output_morvandel_star_one_temp(const char* name, const unsigned* idx, const float* cc, const float* psi,
                                   int class_id, int n, int nx, int ny, int box, const PickFrame& frame);
// 1 when name is a regular file that can be read (a finished pick file), else 0.
int is_file_morvandel_done(const char* name);

int get_max_extended_square_even_size(int nx, int ny, int shrink);
int get_max_square_even_size(int nx, int ny);
int2 get_max_square_clip_origin(int nx, int ny);
// Slice 0 of the open file, its size x size square at origin into dst. A file
// that is not an MRC image, a square larger than the micrograph, or a square
// holding pixels that are not finite numbers returns -1 after one warning.
int mrc_read_square_even(FILE* file, MRC_HEAD* head, float* dst, int size, int2 origin);
int mrc_read_square_even_extend(FILE* file, MRC_HEAD* head, float* dst, int size, int2 origin);
// Opens the first name of the list that check_input_file takes into file and
// copies it into first (1024 bytes); -1, both untouched, when none is usable.
int check_access_openf_1st(char** names, int n, char* first, FILE*& file);

// Pixels of a host image that are not finite numbers (NaN or infinity); the
// picker refuses micrographs and templates that hold any.
size_t morvandel_count_not_finite(const float* image, size_t n);

// One micrograph on the GPU. Every GPU call is checked.
class Morvandel {
  public:
    bool owned;
    bool cleared;
    float* mic_d;
    int nx, ny;
    std::vector<float> slice;  // the host image set_mic(name) reads into, kept for the next one

    Morvandel();
    Morvandel(float* mic_d, int nx, int ny);
    int set_mic_d(float* mic_d, int nx, int ny);
    // -1 with a warning when the image holds pixels that are not finite
    // numbers (the warning counts them); what was held stays.
    int set_mic(const float* host, int nx, int ny);
    // -1 with a warning when the file is no regular file (refused unopened) or
    // not an MRC image (as check_input_file),
    // slice 0 cannot be read or holds pixels that are not finite numbers; what
    // was held stays. Both set_mic copy into the array held when it has the
    // image's size, so a run over micrographs of one size makes it once.
    int set_mic(const char* name);
    int malloc_mic();
    int malloc_mic(int nx, int ny);
    int free_mic();
    int write_mic(const char* name);
};

// What the walk over the micrographs is told besides their names: a check run
// before micrograph k of the list is looked at (0 to go on; -1, after a warning
// that says why, skips it), and how many micrographs of the run were left out
// of the list as already done (-1: the run does not resume, and its closing
// line does not count them).
struct MicrographWalk {
    std::function<int(int, const char*)> before;
    int already_done = -1;
};
// The picker's walk over its micrographs: each usable name in turn is read
// into one Morvandel (set_mic) and handed to pick, which returns 0 when it has
// picked it. A micrograph that the walk's check refuses, that is missing,
// unreadable, no regular file (a named pipe, a directory: refused unopened),
// not an MRC image or holds pixels that are not finite numbers, or that pick
// refuses (-1), is skipped with its warning and the list goes on; the walk
// ends with one line that counts the micrographs (and, resuming, those already
// done) and names the skipped ones. Returns the number skipped.
int morvandel_pick_micrographs(char** names, int n, const std::function<int(Morvandel&, const char*)>& pick,
                               const MicrographWalk& walk = MicrographWalk{});

// ================= the picker program =================

// The whole run of the program morvandel over its command line: the options
// parsed and echoed, the templates read (or made), inverted unless dont_invertT
// and normalised once, before any micrograph; then each micrograph in turn is
// shrunk (hot pixels and small groups of them mended), normalised,
// pre-filtered (do_pre_filter), searched for ice (detect_ice) in the units of
// its ice, marked with its excluded boxes, freed of the steps of the
// background below the thresholds (read from what is not left out), masked
// (what is left out filled at the kept area's level), its opposite edges made
// to meet, band-passed
// (do_bandpass), correlated with every template over the angles, and its picks
// (the best template per cell, its class its template's number) are written
// beside it in original pixels: "_morvandel.star", or box rows
// "_morvandel.box" with write_star 0. With do_unfinished a micrograph whose
// pick file is there (a regular file that can be read) is not picked again,
// and the closing line counts it. A micrograph that cannot be picked (also
// one where nothing is kept: no ice is left) is skipped with a warning that
// says why. Before any micrograph or template is read, every file the run
// writes under the options in force (the pick file and its part file, the
// rejected areas, every map) is taken as the file it denotes: one that is an
// input (a micrograph, the templates, an exclusion file) ends the run with
// status 1 naming both, and of two micrographs that name one output the later
// is skipped, its warning naming the earlier. A name the picker writes for
// another micrograph of the list (a map or pick file of an earlier run) is
// left out of the list with one line. Every output of a micrograph is looked
// at before it is picked, and one that cannot be written skips it. Returns the
// exit status: 1 when any micrograph was skipped, else 0.
int morvandel_run_all(int argc, char** argv);
