// What the picker leaves of the particles where a micrograph is not a clean
// field of ice: contamination it leaves out, broad backgrounds below its
// thresholds, hot pixels and grid bars, at every speed and on several detector
// geometries. Synthetic micrographs at 1 A per pixel, white noise of deviation
// 1 on a background of 10. A set is a kind of particle alone (its clean set)
// or with one scene added (kind+scene):
//   asym       asymmetric particles of 165 pixels (an ellipse with a knob),
//              turned at random, per-pixel SNR 0.2 over the particle (contrast
//              0.45; --snr), picked with their template (--T, 165 x 165)
//   strong     the same particle at contrast 1, picked with its template
//   disc       soft discs of 160 pixels whose contrast equals the noise
//              deviation, picked with the automatic template
//   ctf        soft discs of 160 pixels seen through the CTF of 300 kV, Cs 2.7
//              mm, 1.8 um underfocus and amplitude contrast 0.07 (contrast 1.5
//              before the CTF; --ctf_contrast), automatic template
//   lat105, lat120, lat130, lat150, lat200  the ctf kind's discs crowded on a
//              square lattice whose pitch is 1.05 to 2.0 diameters, over the
//              whole micrograph
//   jit105, jit120  lattices of pitch 1.05 and 1.2 diameters, each particle
//              moved at random by up to 0.025 and 0.07 diameters along x and y
// 100 particles on 4096 x 4096 (--particles), as many per area elsewhere,
// centres at least a diameter apart and 150 pixels from the borders; the
// lattices' from the borders too, centred.
// Scenes (positions are fractions of the micrograph's sides), contamination:
//   contam     three dark blobs (radius 250, -4) and a bright strip (300 wide, +3)
//   blob       one dark blob over 1.7% of the area (-3), mid-field
//   edge       a bright carbon edge (a soft step of +3) over x >= 0.855
//   blobedge   the blob and the edge
//   islandedge a dark blob (radius 300, -3) at (0.549, 0.464) and the edge
//   weakedge   the edge at +1.5
//   beside     four dark blobs (radius 280, -3) and a bright strip (380 wide,
//              +3), with particles placed around them from one diameter out
//   bar61, bar73  a grid bar over the left 61% or 73% (counts near 0: mean
//              0.5, deviation 0.22, no particle)
//   blank61    the same area exactly 0 (a blank border)
//   rampstepR, rampstepL, rampstepT, rampstepB, rampstepD  a ramp from -0.5 to
//              +0.5 rising toward a step of +0.6 beyond 0.879 of the way (3600
//              of 4096) to that side (D: across the diagonal (1, 1)): the high
//              side lies at lave_max or above
//   rampystepR the ramp along y, the step on the right
// backgrounds below the ice thresholds, nothing of them left out (their
// particles all count):
//   rampx, rampxneg, rampy, rampyneg, rampd, rampdneg, rampa: a linear ramp
//              from -0.75 to +0.75 rising along +x, -x, +y, -y, the diagonal
//              (1, 1) and its reverse, the anti-diagonal (1, -1)
//   cos        the same range as a cosine of one period along x (periodic)
//   sin        the same range as a sine of one period along y (periodic)
//   tent       the same range as a tent along x, highest mid-field
//   dome       the same range about the centre, highest there (symmetric)
//   wedgeR, wedgeL, wedgeT, wedgeB  a weak bright edge (+0.7) beyond 0.855
//              of the width or height from the opposite side (right, left,
//              top: y small, bottom: y large)
//   wdarkR     the right one dark (-0.7)
//   stepmid    the bright edge (+0.7) beyond mid-field, a change of ice thickness
//   wedgeramp  a weak bright edge (+0.5) where wedgeR lies, on a ramp along x
//              from -0.35 to +0.35: the gradient runs across its line, and
//              both stay below the thresholds
// and hot pixels, left to the picker's own mending:
//   hot        one at 1e5, twelve at +-1e4
//   hc3x3      30 clusters of 3 x 3 pixels at 300
//   hc2x2n     150 clusters of 2 x 2 at 300
//   hc3x3n     150 clusters of 3 x 3 at 300
//   hc3x3weak  150 clusters of 3 x 3 at 30
// and carbon or a saturated area over much of the micrograph, no particle on
// it (those placed there are left out of the set):
//   hole2, hole3, hole1, hole05  carbon at -2 (-3, -1, -0.5) outside a hole of
//              radius 0.55 of the width about (0.5, -0.045) of the width: an arc
//              crosses the micrograph, the carbon 58.5% of a square one
//   hole2n     hole2 with the carbon's noise 0.83 of the ice's
//   holeL1, holeBR2  the hole about (-0.045, 0.5) with carbon at -1, about
//              (1.045, 1.045) at -2: other sides and a corner
//   carbR40, carbR50, carbR60  carbon at -2 over the right 40, 50, 60%
//   carbT70n   carbon at -2 over the top 70% (y small), its noise 0.83
//   carbB60c1  carbon at -1 over the bottom 60%
//   satR50, satT50, satQ  +1e4 over the right half, the top half, the
//              quadrant x, y >= 0.45 (as a saturated area reads)
//   carbQ1     carbon at -1 over that quadrant: its edge turns a corner
//   rimR2, rimRT2, rimRT5  a rim 1% of the width wide along the right edge at
//              -2, the same over the top half only, and that at -5 (a
//              detector's or an alignment's dark edge, a sliver of carbon)
//   rimB1      a rim 1% of the height along the bottom at -1
// and a step that turns a corner, its particles on both sides counting:
//   stepQ      that quadrant bright (+0.7), a change of ice thickness
// and which part is the ice, whatever its share, side or brightness (no
// particle beyond the ice):
//   bandH30    carbon at -2 over a band of 30% of the height through the
//              middle, the ice on both sides
//   bandV30L   an upright band at -1.5 over the columns 0.2 to 0.5
//   brightR20, brightR40  a bright area (+2: thinner or broken ice) with no
//              particle over the right 20% or 40%
//   weakC70    weak bright carbon (+1) over the right 70%
//   hole15     carbon at -2 outside a hole of 15% of the area in the middle
//   cornerH15  carbon at -1.5 outside a quarter disc of 15% about the corner
//              (x, y large)
//   holeB2, hole15B3  carbon brighter than the ice (+2 outside a hole of half
//              the area, +3 outside the hole of 15%)
//   rampC55    carbon at -2 over the right 55%, on a ramp of +-0.5 along y
//   stepC60    carbon at -2 over the right 60%, with a step of +0.7 over
//              the top half of the micrograph
//   texC70, texC70s  carbon at -1 over the right 70% with a texture (normal
//              noise smoothed over 12 pixels, deviation 0.2 or 0.35)
// A kind's particles and noise are the same in all its sets of a geometry, so
// each set is measured against its kind's clean set at the same geometry and
// speed; the clean set is run first, asked for or not.
// Each is picked by morvandel at its default options (--write_mic_mask for the
// rejected area) at the speeds and geometries asked. Per run:
//   clear      the particles clear of the contamination (centre at least
//              --clear_by diameters from it, 1 by default); a particle counts
//              as found with a pick within 0.2 diameters
//   recall r/0 the clear particles' recall, and its ratio to the clean set's
//   fom f/0    the median figure of merit of their picks, and its ratio
//   w5         found/clear in the fifth of the micrograph where the
//              background is weakest (the low end of a ramp or dome, the fifth
//              farthest from an edge), and the same fifth on the clean set
//   picks      all picks; in_cont those inside the contamination; false those
//              on no particle (none within its radius) outside it, beside the
//              clean set's; band those on no particle within a diameter of
//              the edge line
//   left_out   the mask's rejected pixels, in % of the micrograph
//   status     the program's exit status; nan when it printed a statistic
//              that is not a number
// Below each row, the program's line for the micrograph. Last, a summary:
// each criterion PASS or FAIL with the runs that fail it. It informs: the exit
// status is 0 whatever it says. With --before PATH every run is made with that
// program too, interleaved, and a table per set gives both (least ratios,
// fewest found in the weakest fifth, most picks inside and false picks, over
// the speeds).
//
//   picker_ice [--geometries 4096x4096,...] [--particles 100] [--snr 0.2] [--ctf_contrast 1.5]
//              [--speeds 0,1,2,3,4] [--sets KIND[+SCENE],...] [--quick] [--morvandel PATH] [--before PATH]
//              [--keep DIR] [--clear_by 1] [--verbose] [-- extra morvandel options]
//
// The sets are every kind with every scene above unless --sets names some;
// --quick runs the ctf kind with one scene of each sort, and the lattices
// lat105, lat105+rampd and jit120, at speeds 0, 2 and 4
// on the square and the K3 geometries. --verbose lists the clear particles
// that were missed, with the nearest pick, and the picks on no particle.
//
// On demand (make bench-picker-ice), not part of the tests. The whole table
// runs every kind on every scene, geometry and speed: many hours on 8 cores;
// --quick some ten minutes; --sets, --geometries and --speeds narrow it.
#define VORN_UNIT "bench/picker_ice"
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_lists.h"
#include "cuda_fft.h"
#include "morvandel56.h"
#include "mrcfile.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// A kind of particle: its diameter in pixels, the seeds of its placement and
// noise, whether it is seen through the CTF, and for a lattice its pitch and
// the most its particles are moved along each axis, in diameters.
struct Kind {
    const char* name;
    double diameter;
    unsigned place_seed, noise_seed;
    bool ctf = false;
    double pitch = 0.0, jitter = 0.0;
};
const Kind kKinds[] = {{"asym", 165.0, 11, 21},          {"strong", 165.0, 11, 21},
                       {"disc", 160.0, 13, 23},          {"ctf", 160.0, 17, 25, true},
                       {"lat105", 160.0, 17, 25, true, 1.05}, {"lat120", 160.0, 17, 25, true, 1.2},
                       {"lat130", 160.0, 17, 25, true, 1.3},  {"lat150", 160.0, 17, 25, true, 1.5},
                       {"lat200", 160.0, 17, 25, true, 2.0},  {"jit105", 160.0, 19, 25, true, 1.05, 0.025},
                       {"jit120", 160.0, 19, 25, true, 1.2, 0.07}};
const char* const kScenes[] = {"contam",   "blob",   "edge",   "blobedge", "islandedge", "weakedge", "beside",
                               "bar61",    "bar73",  "blank61", "rampx",   "rampxneg",   "rampy",    "rampyneg",
                               "rampd",    "rampdneg", "rampa", "cos", "sin",     "tent",       "dome",     "wedgeR",
                               "wedgeL",   "wedgeT", "wedgeB", "wdarkR", "stepmid", "wedgeramp", "stepQ", "hot",        "hc3x3",    "hc2x2n",
                               "hc3x3n",   "hc3x3weak",
                               "rampstepR", "rampstepL", "rampstepT", "rampstepB", "rampstepD", "rampystepR"};

// Carbon and saturated areas where no particle lies.
const char* const kOffIceScenes[] = {"hole2",   "hole3",   "hole1",   "hole05",   "hole2n", "holeL1", "holeBR2",
                                     "carbR40", "carbR50", "carbR60", "carbT70n", "carbB60c1", "satR50", "satT50",
                                     "satQ", "carbQ1", "rimR2", "rimRT2", "rimRT5", "rimB1",
                                     // which part is the ice
                                     "bandH30", "bandV30L", "brightR20", "brightR40", "weakC70", "hole15",
                                     "cornerH15", "holeB2", "hole15B3", "rampC55", "stepC60", "texC70",
                                     "texC70s"};

// The scene blocks below keep their names in plain lists; these read any of them.
template <size_t N>
bool listed(const char* const (&names)[N], const std::string& name) {
    for (const char* n : names)
        if (name == n) return true;
    return false;
}
template <size_t N>
std::string listed_names(const char* const (&names)[N]) {
    std::string out;
    for (const char* n : names) out += std::string(" ") + n;
    return out;
}
template <size_t K, size_t N>
void append_each_kind_on_each_scene(const char* const (&kinds)[K], const char* const (&scenes)[N],
                                    std::vector<std::string>& sets) {
    for (const char* kind : kinds)
        for (const char* name : scenes) sets.push_back(std::string(kind) + "+" + name);
}

const Kind* crowd_kind_of(const std::string& kind);
bool is_crowd_scene(const std::string& scene);
bool is_ice_variant_scene(const std::string& scene);
bool is_gradient_scene(const std::string& scene);
bool is_curved_scene(const std::string& scene);
bool is_small_hole_scene(const std::string& scene);

const Kind* kind_of(const std::string& set_name) {
    const std::string kind = set_name.substr(0, set_name.find('+'));
    for (const Kind& k : kKinds)
        if (kind == k.name) return &k;
    return crowd_kind_of(kind);
}

// What follows the '+' of a set's name, "" for a clean set.
std::string scene_name(const std::string& set_name) {
    const size_t plus = set_name.find('+');
    return plus == std::string::npos ? "" : set_name.substr(plus + 1);
}

bool known_set(const std::string& set_name) {
    const std::string c = scene_name(set_name);
    bool known = c.empty() && set_name.find('+') == std::string::npos;
    for (const char* name : kScenes) known = known || c == name;
    for (const char* name : kOffIceScenes) known = known || c == name;
    known = known || is_crowd_scene(c) || is_ice_variant_scene(c) || is_gradient_scene(c) || is_curved_scene(c) ||
            is_small_hole_scene(c);
    return known && kind_of(set_name) != nullptr;
}

void append_crowd_sets(std::vector<std::string>& sets);
void append_ice_variant_sets(std::vector<std::string>& sets);
void append_gradient_sets(std::vector<std::string>& sets);
void append_curved_sets(std::vector<std::string>& sets);
void append_small_hole_sets(std::vector<std::string>& sets);

std::vector<std::string> every_set() {
    std::vector<std::string> sets;
    for (const Kind& k : kKinds) {
        sets.push_back(k.name);
        for (const char* c : kScenes) sets.push_back(std::string(k.name) + "+" + c);
        for (const char* c : kOffIceScenes) sets.push_back(std::string(k.name) + "+" + c);
    }
    append_crowd_sets(sets);
    append_ice_variant_sets(sets);
    append_gradient_sets(sets);
    append_curved_sets(sets);
    append_small_hole_sets(sets);
    return sets;
}

// One scene of each sort, on the CTF-modulated discs.
std::vector<std::string> quick_sets() {
    std::vector<std::string> sets;
    for (const char* c : {"islandedge", "beside", "bar73", "blank61", "rampx", "rampyneg", "rampd", "dome", "wedgeR",
                          "wedgeT", "hc3x3n", "hole2", "hole1", "carbR60", "satR50", "carbQ1", "rimR2"})
        sets.push_back(std::string("ctf+") + c);
    for (const char* crowded : {"lat105", "lat105+rampd", "jit120"}) sets.push_back(crowded);
    return sets;
}

// The sets asked, each kind's clean set before the first of its kind.
std::vector<std::string> with_clean_first(const std::vector<std::string>& asked) {
    std::vector<std::string> sets;
    const auto add = [&sets](const std::string& name) {
        if (std::find(sets.begin(), sets.end(), name) == sets.end()) sets.push_back(name);
    };
    for (const std::string& name : asked) {
        add(kind_of(name)->name);
        add(name);
    }
    return sets;
}

struct Geometry {
    int nx, ny;
    std::string name() const { return std::to_string(nx) + "x" + std::to_string(ny); }
};

std::vector<Geometry> geometry_list(const std::string& s) {
    std::vector<Geometry> g;
    for (const std::string& w : word_list(s)) {
        Geometry one{0, 0};
        if (std::sscanf(w.c_str(), "%dx%d", &one.nx, &one.ny) != 2 || one.nx < 1024 || one.ny < 1024) return {};
        g.push_back(one);
    }
    return g;
}

struct Options {
    std::vector<Geometry> geometries{{4096, 4096}, {5760, 4092}, {4092, 5760}, {4095, 3999}};
    int particles = 100;        // per 4096 x 4096
    double snr = 0.2;           // per-pixel SNR over the asymmetric particle
    double ctf_contrast = 1.5;  // of the ctf kind's discs before the CTF
    std::vector<int> speeds{0, 1, 2, 3, 4};
    std::vector<std::string> sets = every_set();
    std::string morvandel, before, keep;
    std::vector<std::string> extra;
    bool verbose = false;   // list the clear particles that were missed
    double clear_by = 1.0;  // diameters from the contamination that make a particle clear
};

struct Particle {
    double x, y, angle;  // centre in pixels, turn in degrees
};

// A soft step: 1 well inside (d < 0), 0 well outside, over about width pixels.
double soft(double d, double width) { return 1.0 / (1.0 + std::exp(d / width)); }

// The asymmetric particle at offset (dx, dy) from its centre in its own frame:
// an ellipse of 152 x 116 pixels and a disc of 44 on its lower right, all
// within 82 pixels of the centre.
double asym_density(double dx, double dy) {
    const double body = soft((std::hypot((dx + 4.0) / 76.0, dy / 58.0) - 1.0) * 58.0, 1.5);
    const double knob = soft(std::hypot(dx - 38.0, dy - 38.0) - 22.0, 1.5);
    return std::max(body, knob);
}
double disc_density(double dx, double dy) { return soft(std::hypot(dx, dy) - 80.0, 1.5); }

struct HotPixel {
    int x, y;
    float value;
};

// What a scene adds to the clean micrograph. Contamination (blobs, strip, a
// strong edge, a bar) counts: particles near it are not clear, picks in it are
// inside it. A background (a ramp, a cosine, a tent, a dome, a weak edge) and
// hot pixels do not: every particle counts.
struct Scene {
    int nx = 0, ny = 0;
    std::vector<Particle> blobs;  // centres (angle unused)
    double blob_r = 250.0, blob_contrast = 0.0;
    double strip_x0 = 0.0, strip_w = 300.0, strip_contrast = 0.0;
    // An edge parallel to a side: bright (or dark) beyond the line at edge_at
    // pixels from the opposite side, toward side 'R' (x large), 'L', 'T' (y small) or 'B';
    // 'D': beyond the line across the diagonal at edge_at pixels from the corner (0, 0).
    char edge_side = 0;
    double edge_at = 0.0, edge_contrast = 0.0;
    bool edge_counts = false;  // contamination, not background
    bool beyond_holds_ice = false;  // a pick beyond the edge on a particle is not inside it
    // A background from -amp to +amp: a ramp rising along (ux, uy), or a shape.
    enum Shape { kNone, kRamp, kCos, kSin, kTent, kDome, kSaddle } shape = kNone;
    double amp = 0.0, ux = 0.0, uy = 0.0;
    double bar_w = 0.0;  // columns [0, bar_w) over a grid bar
    bool bar_blank = false;
    std::vector<HotPixel> hot;
    // Carbon outside a hole of radius hole_r about (hole_x, hole_y), or a
    // saturated quadrant x >= quad_x, y >= quad_y, of carbon_contrast; with the
    // edge above (off_ice) no particle lies beyond it, and the noise beyond is
    // carbon_noise of the ice's.
    double hole_x = 0.0, hole_y = 0.0, hole_r = 0.0, quad_x = 0.0, quad_y = 0.0, carbon_contrast = 0.0;
    double hole2_x = 0.0, hole2_y = 0.0, hole2_r = 0.0;  // a second hole, where hole2_r > 0
    double quad_y_end = 1e9;  // the quadrant's rows end there
    bool quad = false;
    double carbon_noise = 1.0;
    bool off_ice = false;
    // Carbon over a band [band_lo, band_hi) of the rows (band_rows) or columns.
    double band_lo = 0.0, band_hi = 0.0;
    bool band_rows = false;
    double texture = 0.0;  // the deviation of a smooth texture over the carbon

    bool has_edge() const { return edge_side != 0; }
    double carbon_distance(double x, double y) const {
        if (hole_r > 0.0 && hole2_r > 0.0)
            return std::max(hole_r - std::hypot(x - hole_x, y - hole_y), hole2_r - std::hypot(x - hole2_x, y - hole2_y));
        if (hole_r > 0.0) return hole_r - std::hypot(x - hole_x, y - hole_y);
        if (quad) return std::max({quad_x - x, quad_y - y, y - quad_y_end});
        if (band_hi > band_lo) {
            const double at = band_rows ? y : x;
            return std::max(band_lo - at, at - band_hi);
        }
        return 1e9;
    }
    bool any() const {
        return !blobs.empty() || strip_contrast != 0.0 || has_edge() || shape != kNone || bar_w > 0 || off_ice ||
               carbon_contrast != 0.0;
    }
    bool contaminated() const {
        return !blobs.empty() || strip_contrast != 0.0 || (has_edge() && edge_counts) || bar_w > 0 || off_ice;
    }
    // Signed distance to the edge line, negative beyond it (on its side).
    double edge_distance(double x, double y) const {
        switch (edge_side) {
        case 'R': return edge_at - x;
        case 'L': return x - (nx - edge_at);
        case 'B': return edge_at - y;
        case 'T': return y - (ny - edge_at);
        case 'D': return edge_at - (x + y) / std::sqrt(2.0);
        default: return 1e9;
        }
    }
    double strip_distance(double x) const { return std::max(strip_x0 - x, x - (strip_x0 + strip_w)); }
    double blob_distance(const Particle& b, double x, double y) const { return std::hypot(x - b.x, y - b.y) - blob_r; }
    // Signed distance to the contamination: negative inside.
    double distance(double x, double y) const {
        double d = 1e9;
        if (strip_contrast != 0.0) d = strip_distance(x);
        if (has_edge() && edge_counts) d = std::min(d, edge_distance(x, y));
        if (bar_w > 0) d = std::min(d, x - bar_w);
        if (off_ice) d = std::min(d, carbon_distance(x, y));
        for (const Particle& b : blobs) d = std::min(d, blob_distance(b, x, y));
        return d;
    }
    double background(double x, double y) const {
        const double fx = x / (nx - 1), fy = y / (ny - 1);
        switch (shape) {
        case kRamp: {
            // 0 to 1 across the micrograph along the direction, then -amp to amp.
            const double lo = std::min(0.0, ux) + std::min(0.0, uy), hi = std::max(0.0, ux) + std::max(0.0, uy);
            return amp * (2.0 * ((ux * fx + uy * fy) - lo) / (hi - lo) - 1.0);
        }
        case kCos: return -amp * std::cos(2.0 * kPi * x / nx);
        case kSin: return amp * std::sin(2.0 * kPi * y / ny);
        case kTent: return amp * (1.0 - 4.0 * std::fabs(x / nx - 0.5));
        case kDome: {
            const double r2 = (fx - 0.5) * (fx - 0.5) + (fy - 0.5) * (fy - 0.5);
            return amp * (1.0 - 4.0 * r2);
        }
        case kSaddle: return amp * ((2.0 * fx - 1.0) * (2.0 * fx - 1.0) - (2.0 * fy - 1.0) * (2.0 * fy - 1.0));
        default: return 0.0;
        }
    }
    // What the scene adds at (x, y) below a grid bar: soft steps of 4 pixels.
    double intensity(double x, double y) const {
        double v = background(x, y);
        if (strip_contrast != 0.0) v += strip_contrast * soft(strip_distance(x), 4.0);
        if (has_edge()) v += edge_contrast * soft(edge_distance(x, y), 4.0);
        if (carbon_contrast != 0.0) v += carbon_contrast * soft(carbon_distance(x, y), 4.0);
        for (const Particle& b : blobs) v += blob_contrast * soft(blob_distance(b, x, y), 4.0);
        return v;
    }
    // How weak the background is at (x, y) for the weakest fifth: its value,
    // or for an edge the distance beyond the side opposite it.
    double weakness(double x, double y) const {
        if (has_edge()) return -edge_distance(x, y);
        return background(x, y);
    }
    bool has_weakest_fifth() const { return shape != kNone || (has_edge() && !edge_counts); }
};

// nclusters clusters of side x side pixels of the value, anywhere.
std::vector<HotPixel> hot_clusters(int nx, int ny, int nclusters, int side, float value, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> ax(0, nx - side), ay(0, ny - side);
    std::vector<HotPixel> hot;
    for (int c = 0; c < nclusters; ++c) {
        const int x0 = ax(rng), y0 = ay(rng);
        for (int dy = 0; dy < side; ++dy)
            for (int dx = 0; dx < side; ++dx) hot.push_back({x0 + dx, y0 + dy, value});
    }
    return hot;
}

// The scenes where which part is the ice is told neither by its share nor by
// its brightness.
void ice_choice_scene(Scene& c, const std::string& name) {
    const double nx = c.nx, ny = c.ny;
    const auto over_right = [&c, nx](double share, double level) {
        c.off_ice = c.quad = true;
        c.quad_x = (1.0 - share) * nx;
        c.carbon_contrast = level;
    };
    const auto outside_hole = [&c](double x, double y, double r, double level) {
        c.off_ice = true;
        c.hole_x = x, c.hole_y = y, c.hole_r = r;
        c.carbon_contrast = level;
    };
    const double hole15 = std::sqrt(0.15 * nx * ny / kPi), half = std::sqrt(0.5 * nx * ny / kPi);
    if (name == "bandH30" || name == "bandV30L") {
        c.off_ice = true;
        c.band_rows = name == "bandH30";
        c.band_lo = (c.band_rows ? 0.35 : 0.2) * (c.band_rows ? ny : nx);
        c.band_hi = (c.band_rows ? 0.65 : 0.5) * (c.band_rows ? ny : nx);
        c.carbon_contrast = c.band_rows ? -2.0 : -1.5;
    }
    if (name == "brightR20" || name == "brightR40") over_right(name == "brightR20" ? 0.2 : 0.4, 2.0);
    if (name == "weakC70" || name.rfind("texC70", 0) == 0) over_right(0.7, name == "weakC70" ? 1.0 : -1.0);
    if (name.rfind("texC70", 0) == 0) c.texture = name == "texC70" ? 0.2 : 0.35;
    if (name == "hole15" || name == "hole15B3") outside_hole(0.5 * nx, 0.5 * ny, hole15, name == "hole15" ? -2.0 : 3.0);
    if (name == "cornerH15") outside_hole(nx, ny, 2.0 * hole15, -1.5);
    if (name == "holeB2") outside_hole(0.5 * nx, 0.5 * ny, half, 2.0);
    if (name == "rampC55") {
        over_right(0.55, -2.0);
        c.shape = Scene::kRamp, c.amp = 0.5, c.ux = 0, c.uy = 1;
    }
    if (name == "stepC60") {
        over_right(0.6, -2.0);
        c.edge_side = 'T', c.edge_at = 0.5 * ny, c.edge_contrast = 0.7;
    }
}

void add_crowd_scene(Scene& c, const std::string& name);
void add_ice_variant_scene(Scene& c, const std::string& name);
void add_gradient_scene(Scene& c, const std::string& name);
void add_curved_scene(Scene& c, const std::string& name);
void add_small_hole_scene(Scene& c, const std::string& name);

Scene scene_of(const std::string& name, int nx, int ny) {
    Scene c;
    c.nx = nx;
    c.ny = ny;
    if (name == "contam") {
        c.blob_contrast = -4.0;
        c.strip_contrast = 3.0;
        c.strip_x0 = 0.62 * nx;
        for (const double f : {0.22, 0.5, 0.8}) c.blobs.push_back({0.25 * nx + 0.1 * nx * f, f * ny, 0});
    }
    if (name == "blob" || name == "blobedge") {  // mid-field, clear of the quarter opposite the edge
        c.blob_contrast = -3.0;
        c.blob_r = std::sqrt(0.017 / kPi * nx * ny);
        c.blobs.push_back({0.5 * nx, 0.45 * ny, 0});
    }
    if (name == "islandedge") {
        c.blob_contrast = -3.0;
        c.blob_r = 300.0;
        c.blobs.push_back({0.549 * nx, 0.464 * ny, 0});
    }
    if (name == "edge" || name == "blobedge" || name == "weakedge" || name == "islandedge") {
        c.edge_side = 'R';
        c.edge_at = 0.855 * nx;
        c.edge_contrast = name == "weakedge" ? 1.5 : 3.0;
        c.edge_counts = true;
    }
    if (name == "beside") {
        c.blob_contrast = -3.0;
        c.blob_r = 280.0;
        for (const double f : {0.2, 0.4, 0.6, 0.8}) c.blobs.push_back({(f < 0.5 ? 0.25 : 0.45) * nx, f * ny, 0});
        c.strip_contrast = 3.0;
        c.strip_w = 380.0;
        c.strip_x0 = 0.7 * nx;
    }
    if (name == "bar61" || name == "bar73" || name == "blank61") {
        c.bar_w = (name == "bar73" ? 0.73 : 0.61) * nx;
        c.bar_blank = name == "blank61";
    }
    const struct {
        const char* name;
        double ux, uy;
    } ramps[] = {{"rampx", 1, 0}, {"rampxneg", -1, 0}, {"rampy", 0, 1}, {"rampyneg", 0, -1},
                 {"rampd", 1, 1}, {"rampdneg", -1, -1}, {"rampa", 1, -1}};
    for (const auto& r : ramps)
        if (name == r.name) c.shape = Scene::kRamp, c.ux = r.ux, c.uy = r.uy;
    if (name == "cos") c.shape = Scene::kCos;
    if (name == "sin") c.shape = Scene::kSin;
    if (name == "tent") c.shape = Scene::kTent;
    if (name == "dome") c.shape = Scene::kDome;
    if (c.shape != Scene::kNone) c.amp = 0.75;
    if (name == "wedgeramp") c.shape = Scene::kRamp, c.ux = 1, c.uy = 0, c.amp = 0.35;
    if (name.rfind("wedge", 0) == 0 || name == "wdarkR" || name == "stepmid") {
        c.edge_side = name.back() == 'L' || name.back() == 'T' || name.back() == 'B' ? name.back() : 'R';
        c.edge_at = (name == "stepmid" ? 0.5 : 0.855) * (c.edge_side == 'R' || c.edge_side == 'L' ? nx : ny);
        c.edge_contrast = name == "wdarkR" ? -0.7 : name == "wedgeramp" ? 0.5 : 0.7;
    }
    // A ramp from -0.5 to +0.5 rising toward a step of +0.6 beyond 0.879 of the
    // way (3600 of 4096 pixels) on the side named last (D: across the diagonal
    // (1, 1)); rampystepR: the ramp along y, the step on the right. The high
    // side lies about lave_max: its particles do not count, nor do picks on them.
    if (name.rfind("rampstep", 0) == 0 || name == "rampystepR") {
        const char side = name.back();
        c.shape = Scene::kRamp, c.amp = 0.5;
        c.ux = name == "rampystepR" ? 0 : side == 'R' || side == 'D' ? 1 : side == 'L' ? -1 : 0;
        c.uy = name == "rampystepR" || side == 'B' || side == 'D' ? 1 : side == 'T' ? -1 : 0;
        c.edge_side = side;
        c.edge_at = 0.879 * (side == 'R' || side == 'L' ? nx : side == 'D' ? (nx + ny) / std::sqrt(2.0) : ny);
        c.edge_contrast = 0.6;
        c.edge_counts = c.beyond_holds_ice = true;
    }
    if (name == "hot") {
        std::mt19937 rng(31);
        std::uniform_int_distribution<int> ax(0, nx - 1), ay(0, ny - 1);
        for (int i = 0; i < 13; ++i) c.hot.push_back({ax(rng), ay(rng), i == 0 ? 1e5f : (i % 2 ? 1e4f : -1e4f)});
    }
    if (name.rfind("hole", 0) == 0) {
        c.off_ice = true;
        c.hole_r = 0.55 * nx;
        c.hole_x = name == "holeL1" ? -0.045 * nx : name == "holeBR2" ? 1.045 * nx : 0.5 * nx;
        c.hole_y = name == "holeL1" ? 0.5 * ny : name == "holeBR2" ? ny + 0.045 * nx : -0.045 * nx;
        c.carbon_contrast = name == "hole3" ? -3.0 : name == "hole1" || name == "holeL1" ? -1.0
                          : name == "hole05" ? -0.5 : -2.0;
        c.carbon_noise = name == "hole2n" ? 0.83 : 1.0;
    }
    if ((name.rfind("carb", 0) == 0 && name != "carbQ1") || name == "satR50" || name == "satT50") {
        c.off_ice = c.edge_counts = true;
        c.edge_side = name[4] == 'T' || name == "satT50" ? 'T' : name[4] == 'B' ? 'B' : 'R';
        const double share = name.rfind("sat", 0) == 0 ? 0.5 : std::atof(name.substr(5, 2).c_str()) / 100.0;
        c.edge_at = (1.0 - share) * (c.edge_side == 'R' ? nx : ny);
        c.edge_contrast = name.rfind("sat", 0) == 0 ? 1e4 : name == "carbB60c1" ? -1.0 : -2.0;
        c.carbon_noise = name == "carbT70n" ? 0.83 : 1.0;
    }
    if (name == "satQ" || name == "carbQ1" || name == "stepQ") {
        c.off_ice = name != "stepQ";
        c.quad = true;
        c.quad_x = 0.45 * nx;
        c.quad_y = 0.45 * ny;
        c.carbon_contrast = name == "satQ" ? 1e4 : name == "carbQ1" ? -1.0 : 0.7;
    }
    if (name.rfind("rim", 0) == 0) {
        c.off_ice = c.quad = true;
        c.quad_x = name == "rimB1" ? 0.0 : 0.99 * nx;
        c.quad_y = name == "rimB1" ? 0.99 * ny : 0.0;
        c.quad_y_end = name == "rimRT2" || name == "rimRT5" ? 0.5 * ny : 1e9;
        c.carbon_contrast = name == "rimRT5" ? -5.0 : name == "rimB1" ? -1.0 : -2.0;
    }
    ice_choice_scene(c, name);
    if (name == "hc3x3") c.hot = hot_clusters(nx, ny, 30, 3, 300.0f, 33);
    if (name == "hc2x2n") c.hot = hot_clusters(nx, ny, 150, 2, 300.0f, 35);
    if (name == "hc3x3n") c.hot = hot_clusters(nx, ny, 150, 3, 300.0f, 37);
    if (name == "hc3x3weak") c.hot = hot_clusters(nx, ny, 150, 3, 30.0f, 37);
    add_crowd_scene(c, name);
    add_ice_variant_scene(c, name);
    add_gradient_scene(c, name);
    add_curved_scene(c, name);
    add_small_hole_scene(c, name);
    return c;
}

struct Set {
    std::string name, kind;  // kind: the name of the clean set
    Geometry geometry;
    double diameter, contrast;
    Scene scene;
    std::vector<Particle> particles;
};

// Centres at least a diameter apart (particles may touch) and 150 pixels from
// the borders; a third of them first around the contamination of the beside
// scene, from one diameter to 1.6 diameters from it.
std::vector<Particle> place_particles(const Set& s, int count, unsigned seed) {
    const int nx = s.geometry.nx, ny = s.geometry.ny;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double edge = 150.0, apart = s.diameter;
    std::vector<Particle> ps;
    const auto free_at = [&](const Particle& p) {
        for (const Particle& q : ps)
            if (std::hypot(p.x - q.x, p.y - q.y) < apart) return false;
        return true;
    };
    {
        // Around the contamination of the beside scene whatever the set's, so
        // that every set of a kind holds the same particles.
        const Scene around = scene_of("beside", nx, ny);
        for (int tries = 0; (int)ps.size() < count / 3 && tries < 100000; ++tries) {
            const Particle p{edge + u(rng) * (nx - 2 * edge), edge + u(rng) * (ny - 2 * edge), 360.0 * u(rng)};
            const double d = around.distance(p.x, p.y);
            if (d >= s.diameter && d <= 1.6 * s.diameter && free_at(p)) ps.push_back(p);
        }
    }
    for (int tries = 0; (int)ps.size() < count && tries < 200000; ++tries) {
        const Particle p{edge + u(rng) * (nx - 2 * edge), edge + u(rng) * (ny - 2 * edge), 360.0 * u(rng)};
        if (free_at(p)) ps.push_back(p);
    }
    return ps;
}

// A square lattice of the kind's pitch over the micrograph, its particles at
// least 150 pixels from the borders, centred, each moved at random by up to
// the kind's jitter along x and y.
std::vector<Particle> lattice_particles(const Set& s, const Kind& k) {
    const double pitch = k.pitch * s.diameter, edge = 150.0, jitter = k.jitter * s.diameter;
    std::mt19937 rng(k.place_seed);
    std::uniform_real_distribution<double> u(-jitter, jitter);
    const auto along = [&](int n) {
        const int count = (int)std::floor((n - 2 * edge) / pitch) + 1;
        std::vector<double> at;
        for (int i = 0; i < count; ++i) at.push_back(0.5 * (n - (count - 1) * pitch) + i * pitch);
        return at;
    };
    std::vector<Particle> ps;
    for (double y : along(s.geometry.ny))
        for (double x : along(s.geometry.nx)) {
            const double dx = u(rng), dy = u(rng);
            ps.push_back({x + dx, y + dy, 0.0});
        }
    return ps;
}

bool is_crowd_kind(const Kind& k);
std::vector<Particle> crowd_particles(const Set& s, const Kind& k);

Set make_set(const std::string& name, const Geometry& g, const Options& o) {
    const Kind& k = *kind_of(name);
    Set s;
    s.name = name;
    s.kind = k.name;
    s.geometry = g;
    s.diameter = k.diameter;
    s.contrast = s.kind == "asym" ? std::sqrt(o.snr) : k.ctf ? o.ctf_contrast : 1.0;
    s.scene = scene_of(scene_name(name), g.nx, g.ny);
    const int count = (int)std::lround(o.particles * (double)g.nx * g.ny / (4096.0 * 4096.0));
    s.particles = is_crowd_kind(k)   ? crowd_particles(s, k)
                  : k.pitch > 0.0    ? lattice_particles(s, k)
                                     : place_particles(s, count, k.place_seed);
    if (s.scene.off_ice)
        s.particles.erase(std::remove_if(s.particles.begin(), s.particles.end(),
                                         [&](const Particle& p) { return s.scene.distance(p.x, p.y) < 0.0; }),
                          s.particles.end());
    return s;
}

// Relativistic electron wavelength (A) at an acceleration voltage (V).
double electron_wavelength(double volts) { return 12.2643 / std::sqrt(volts * (1.0 + 0.978466e-6 * volts)); }

// The transfer at spatial frequency k (1/A) of 300 kV, Cs 2.7 mm, 1.8 um
// underfocus and amplitude contrast 0.07: positive at low frequency, so that
// density taken off the background stays dark there.
double ctf_transfer(double k) {
    const double lambda = electron_wavelength(300e3), defocus = 18000.0, cs = 2.7e7, ac = 0.07;
    const double chi = kPi * lambda * k * k * (defocus - 0.5 * cs * lambda * lambda * k * k);
    return std::sqrt(1.0 - ac * ac) * std::sin(chi) + ac * std::cos(chi);
}

// The image seen through the CTF (1 A per pixel; periodic, as the particles
// keep 150 pixels from the borders).
void through_ctf(std::vector<float>& image, int nx, int ny) {
    const unsigned w = nx, h = ny, nh = w / 2 + 1;
    std::vector<float2> spectrum((size_t)nh * h);
    gpu_2d_fft_r2c(image.data(), spectrum.data(), w, h);
    for (unsigned y = 0; y < h; ++y) {
        const double ky = (y < h / 2 ? (double)y : (double)y - h) / h;
        for (unsigned x = 0; x < nh; ++x) {
            const float t = (float)ctf_transfer(std::hypot((double)x / w, ky));
            spectrum[(size_t)y * nh + x].x *= t;
            spectrum[(size_t)y * nh + x].y *= t;
        }
    }
    gpu_2d_fft_c2r(spectrum.data(), image.data(), w, h);
}

bool with_template(const std::string& kind) { return kind == "asym" || kind == "strong"; }

// The particles' density times their contrast, through the CTF for the ctf kind.
std::vector<float> particle_image(const Set& s) {
    const int nx = s.geometry.nx, ny = s.geometry.ny;
    std::vector<float> image((size_t)nx * ny, 0.0f);
    const bool asym = with_template(s.kind);
    const int reach = (int)(s.diameter / 2) + 6;
    for (const Particle& p : s.particles) {
        const double c = std::cos(p.angle * kPi / 180.0), sn = std::sin(p.angle * kPi / 180.0);
        for (int y = std::max(0, (int)p.y - reach); y <= std::min(ny - 1, (int)p.y + reach); ++y)
            for (int x = std::max(0, (int)p.x - reach); x <= std::min(nx - 1, (int)p.x + reach); ++x) {
                const double dx = x - p.x, dy = y - p.y;
                const double u = c * dx + sn * dy, v = -sn * dx + c * dy;  // into the particle's frame
                image[(size_t)y * nx + x] += (float)(s.contrast * (asym ? asym_density(u, v) : disc_density(u, v)));
            }
    }
    if (kind_of(s.kind)->ctf) through_ctf(image, nx, ny);
    return image;
}

// Normal noise smoothed by a Gaussian of 12 pixels and brought to the scene's
// texture deviation, over its carbon (softly, as the carbon's level).
void add_texture(std::vector<float>& mic, const Scene& c) {
    const int nx = c.nx, ny = c.ny, reach = 36;
    constexpr double kSmooth = 12.0;
    std::mt19937 rng(43);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> t((size_t)nx * ny), row((size_t)std::max(nx, ny));
    for (float& v : t) v = noise(rng);
    std::vector<double> w(2 * reach + 1);
    double wsum = 0.0;
    for (int k = -reach; k <= reach; ++k) wsum += w[k + reach] = std::exp(-0.5 * k * k / (kSmooth * kSmooth));
    const auto smooth = [&](int n, int count, size_t stride, size_t step) {
        for (int line = 0; line < count; ++line) {
            float* at = t.data() + (size_t)line * step;
            for (int i = 0; i < n; ++i) {
                double sum = 0.0;
                for (int k = -reach; k <= reach; ++k) sum += w[k + reach] * at[(size_t)std::min(n - 1, std::max(0, i + k)) * stride];
                row[i] = (float)(sum / wsum);
            }
            for (int i = 0; i < n; ++i) at[(size_t)i * stride] = row[i];
        }
    };
    smooth(nx, ny, 1, (size_t)nx);
    smooth(ny, nx, (size_t)nx, 1);
    double sum2 = 0.0;
    for (float v : t) sum2 += (double)v * v;
    const float scale = (float)(c.texture / std::sqrt(sum2 / (double)t.size()));
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x)
            mic[(size_t)y * nx + x] += scale * t[(size_t)y * nx + x] * (float)soft(c.carbon_distance(x, y), 4.0);
}

// The micrograph of a set; particles: its kind's particle image, made once per geometry.
std::vector<float> micrograph(const Set& s, std::map<std::string, std::vector<float>>& particle_images) {
    const int nx = s.geometry.nx, ny = s.geometry.ny;
    std::mt19937 rng(kind_of(s.kind)->noise_seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> mic((size_t)nx * ny);
    for (float& v : mic) v = 10.0f + noise(rng);
    const Scene& c = s.scene;
    if (c.carbon_noise != 1.0)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                if (c.distance(x, y) < 0.0) mic[(size_t)y * nx + x] = 10.0f + (float)c.carbon_noise * (mic[(size_t)y * nx + x] - 10.0f);
    // A set whose particles are fewer than its kind's has an image of its own.
    const std::string own = c.off_ice ? s.name : s.kind;
    if (particle_images.count(own) == 0) particle_images[own] = particle_image(s);
    const std::vector<float>& particles = particle_images[own];
    for (size_t i = 0; i < mic.size(); ++i) mic[i] -= particles[i];
    if (c.any())
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) mic[(size_t)y * nx + x] += (float)c.intensity(x, y);
    if (c.bar_w > 0) {
        std::mt19937 bar_rng(41);
        std::normal_distribution<float> counts(0.5f, 0.22f);
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < (int)c.bar_w; ++x) mic[(size_t)y * nx + x] = c.bar_blank ? 0.0f : counts(bar_rng);
    }
    if (c.texture > 0.0) add_texture(mic, c);
    for (const HotPixel& h : c.hot) mic[(size_t)h.y * nx + h.x] = h.value;
    return mic;
}

// The template of the asymmetric particle, white, 165 x 165 with its centre on pixel 82.
void write_template(const std::string& name) {
    const int n = 165;
    std::vector<float> t((size_t)n * n);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) t[(size_t)y * n + x] = (float)asym_density(x - n / 2, y - n / 2);
    mrcf_write_xyz_data(name.c_str(), t.data(), n, n, 1);
}

struct Pick {
    double x, y, fom;
};

std::vector<Pick> read_star_picks(const std::string& name) {
    std::vector<Pick> picks;
    std::ifstream in(name);
    for (std::string line; std::getline(in, line);) {
        std::istringstream row(line);
        std::vector<double> v;
        for (double d; row >> d;) v.push_back(d);
        if (v.size() == 5) picks.push_back({v[0], v[1], v[4]});
    }
    return picks;
}

// The fraction of the mask's pixels that are rejected (0).
double rejected_fraction(const std::string& name) {
    MRC_HEAD h;
    std::vector<float> m;
    if (mrcf_read_head(name.c_str(), &h) != 0 || mrcf_read_sliceN(name.c_str(), 0, m) != 0 || m.empty()) return -1.0;
    size_t zero = 0;
    for (float v : m) zero += v == 0.0f ? 1 : 0;
    return (double)zero / (double)m.size();
}

std::string quoted(const std::string& w) { return "'" + w + "'"; }

// The lines the program prints for the micrograph (the picks' line, a skip), or "".
std::string pick_line(const std::string& out) {
    std::istringstream in(out);
    std::string found;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Picks of ", 0) == 0 || line.find("Warning") != std::string::npos ||
            (line.rfind("All ", 0) == 0 && line.find("micrographs:") != std::string::npos))
            found += (found.empty() ? "" : " | ") + line;
    return found;
}

// Whether the output shows a statistic that is not a number.
bool shows_nan(const std::string& out) {
    std::string lower = out;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    for (size_t at = lower.find("nan"); at != std::string::npos; at = lower.find("nan", at + 1)) {
        const bool word_start = at == 0 || !std::isalpha((unsigned char)lower[at - 1]);
        const bool word_end = at + 3 >= lower.size() || !std::isalpha((unsigned char)lower[at + 3]);
        if (word_start && word_end) return true;
    }
    return false;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

// The weakness below which lies the weakest fifth of the micrograph's area.
double weakest_fifth_bound(const Scene& c) {
    std::vector<double> w;
    for (int y = 0; y < c.ny; y += 16)
        for (int x = 0; x < c.nx; x += 16) w.push_back(c.weakness(x, y));
    std::sort(w.begin(), w.end());
    return w[w.size() / 5];
}

// What the program made of one micrograph at one speed. The weakest fifth is
// that of scene (the set's own, or for a clean set the scene it is compared with).
struct Score {
    int clear = 0, found = 0, inside = 0, background = 0, band = 0;
    int w5_clear = 0, w5_found = 0;  // in the weakest fifth
    double sx = 0, sy = 0;           // summed offsets of the found clear particles' picks
    std::vector<double> foms;        // of the found clear particles' picks
};

Score score(const Set& s, const Scene& fifth_of, const std::vector<Pick>& picks, double clear_diameters,
            bool verbose) {
    const double reach = 0.2 * s.diameter, clear_by = clear_diameters * s.diameter;
    const double bound = fifth_of.has_weakest_fifth() ? weakest_fifth_bound(fifth_of) : -1e300;
    const Scene& c = s.scene;
    Score r;
    for (const Particle& q : s.particles) {
        if (c.distance(q.x, q.y) < clear_by) continue;
        const bool weakest = fifth_of.weakness(q.x, q.y) <= bound;
        ++r.clear;
        r.w5_clear += weakest ? 1 : 0;
        const Pick* best = nullptr;
        double nearest = 1e9;
        for (const Pick& k : picks) {
            const double d = std::hypot(k.x - q.x, k.y - q.y);
            if (d < nearest) nearest = d, best = &k;
        }
        if (nearest <= reach) {
            ++r.found;
            r.w5_found += weakest ? 1 : 0;
            r.sx += best->x - q.x;
            r.sy += best->y - q.y;
            r.foms.push_back(best->fom);
        } else if (verbose) {
            std::printf("    missed %.1f,%.1f (angle %.0f, %.0f from the contamination, nearest pick %.0f)\n", q.x,
                        q.y, q.angle, c.distance(q.x, q.y), nearest);
        }
    }
    // A pick within a particle's radius of its centre is that particle's, if off its centre.
    for (const Pick& k : picks) {
        bool near = false;
        for (const Particle& q : s.particles) near = near || std::hypot(k.x - q.x, k.y - q.y) <= 0.5 * s.diameter;
        if (!near && c.has_edge() && std::fabs(c.edge_distance(k.x, k.y)) <= s.diameter) ++r.band;
        // A pick on a particle beyond the edge is not inside it: beyond a step
        // the ice goes on, and off the ice a particle across its edge may be
        // picked just beyond it.
        if (c.distance(k.x, k.y) < 0 && !((c.beyond_holds_ice || c.off_ice) && near)) ++r.inside;
        else r.background += near ? 0 : 1;
        if (verbose && !near)
            std::printf("    pick on no particle at %.0f,%.0f (figure of merit %.3f, %.0f from the contamination)\n", k.x,
                        k.y, k.fom, c.distance(k.x, k.y));
    }
    return r;
}

// The program's output over one micrograph at one speed, and its exit status.
int run_program(const Options& o, const std::string& program, const Set& s, const std::string& dir,
                const std::string& base, int speed, std::string& out) {
    char diameter[32];
    std::snprintf(diameter, sizeof diameter, "%g", s.diameter);
    std::string command = "cd " + quoted(dir) + " && " + quoted(program) + " --apixM 1 --diameter " + diameter +
                          " --speed " + std::to_string(speed) + " --write_mic_mask" +
                          (with_template(s.kind) ? " --T asym_template.mrcs" : "");
    for (const std::string& w : o.extra) command += " " + quoted(w);
    command += " " + quoted(base + ".mrc") + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    for (size_t got; (got = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, got);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One run as the summary judges it.
struct Run {
    std::string program;  // "after" (--morvandel) or "before"
    std::string set, kind, scene, geometry;
    int speed;
    double recall, fom;
    int w5_found, w5_clear, inside, background, band, status;
    double left_out;
    bool edge, strong_edge, fifth, contaminated, hot, bar, nan;
};

const Run* find_run(const std::vector<Run>& runs, const std::string& program, const std::string& set,
                    const std::string& geometry, int speed) {
    for (const Run& r : runs)
        if (r.program == program && r.set == set && r.geometry == geometry && r.speed == speed) return &r;
    return nullptr;
}
const Run* clean_of(const std::vector<Run>& runs, const Run& r) {
    return find_run(runs, r.program, r.kind, r.geometry, r.speed);
}

double ratio(double a, double b) { return b > 0.0 ? a / b : NAN; }

// A clean set's weakest-fifth count for the scene of another set: the clean
// particles scored in that scene's fifth.
struct FifthOfClean {
    std::map<std::string, std::pair<int, int>> by_run;  // program|set|geometry|speed: found, clear
    static std::string key(const Run& r) {
        return r.program + "|" + r.set + "|" + r.geometry + "|" + std::to_string(r.speed);
    }
};

// A criterion of the summary, with the runs judged and those that fail it.
struct Verdict {
    const char* text;
    int judged = 0;
    std::string failures;
    void judge(bool pass, const Run& r, const char* detail) {
        ++judged;
        if (!pass)
            failures += (failures.empty() ? ": " : ", ") + r.set + "@" + r.geometry + "/" + std::to_string(r.speed) +
                        " " + detail;
    }
    void print() const {
        std::printf("  %s  %-60s (%d runs)%s\n", judged == 0 ? "----" : failures.empty() ? "PASS" : "FAIL", text,
                    judged, failures.c_str());
    }
};

void print_summary(const std::vector<Run>& runs, const FifthOfClean& fifths, const std::string& program) {
    Verdict recall{"recall of the clear particles / clean >= 0.95", 0, {}},
        fifth{"weakest fifth: found / clean's >= 0.9", 0, {}},
        fom{"median figure of merit / clean >= 0.8", 0, {}},
        falses{"picks on no particle <= clean's", 0, {}},
        opposite{"opposite a strong edge as many found as on the clean set", 0, {}},
        inside{"no pick inside the contamination", 0, {}},
        hot{"hot pixels: no more left out than on the clean set", 0, {}},
        nan{"no statistic not a number, exit status 0", 0, {}},
        band{"weak edge: band picks at speeds 2-4 <= at speed 0", 0, {}};
    char detail[96];
    for (const Run& r : runs) {
        if (r.program != program) continue;
        std::snprintf(detail, sizeof detail, "%s status %d", r.nan ? "nan" : "", r.status);
        nan.judge(!r.nan && r.status == 0, r, detail);
        const Run* clean = clean_of(runs, r);
        if (r.scene.empty() || clean == nullptr) continue;
        std::snprintf(detail, sizeof detail, "%.2f", ratio(r.recall, clean->recall));
        recall.judge(ratio(r.recall, clean->recall) >= 0.95, r, detail);
        std::snprintf(detail, sizeof detail, "%.2f", ratio(r.fom, clean->fom));
        fom.judge(ratio(r.fom, clean->fom) >= 0.8, r, detail);
        std::snprintf(detail, sizeof detail, "%d, clean %d", r.background, clean->background);
        falses.judge(r.background <= clean->background, r, detail);
        const auto c5 = fifths.by_run.find(FifthOfClean::key(r));
        if (r.fifth && c5 != fifths.by_run.end()) {
            std::snprintf(detail, sizeof detail, "%d/%d, clean %d/%d", r.w5_found, r.w5_clear, c5->second.first,
                          c5->second.second);
            fifth.judge(r.w5_found >= 0.9 * c5->second.first, r, detail);
        }
        if (r.strong_edge && c5 != fifths.by_run.end()) {
            std::snprintf(detail, sizeof detail, "%d, clean %d", r.w5_found, c5->second.first);
            opposite.judge(r.w5_found >= c5->second.first, r, detail);
        }
        std::snprintf(detail, sizeof detail, "%d", r.inside);
        if (r.contaminated) inside.judge(r.inside == 0, r, detail);
        std::snprintf(detail, sizeof detail, "%.1f%%, clean %.1f%%", 100 * r.left_out, 100 * clean->left_out);
        if (r.hot) hot.judge(r.left_out <= clean->left_out + 0.005, r, detail);
        const Run* slow = find_run(runs, r.program, r.set, r.geometry, 0);
        std::snprintf(detail, sizeof detail, "%d, %d at 0", r.band, slow ? slow->band : 0);
        if (r.scene == "weakedge" && r.speed >= 2 && slow) band.judge(r.band <= slow->band, r, detail);
    }
    std::printf("summary of %s:\n", program.c_str());
    for (const Verdict* v : {&recall, &fifth, &fom, &falses, &opposite, &inside, &hot, &nan, &band}) v->print();
}

// Per set and geometry over the speeds: the least recall and figure-of-merit
// ratios, the fewest found in the weakest fifth, the most picks inside and
// on no particle (beside the clean set's most), before and after.
void print_comparison(const std::vector<Run>& runs, const FifthOfClean& fifths) {
    std::printf("\nbefore / after, over the speeds (least ratio, fewest in the weakest fifth, most picks):\n");
    std::printf("%-16s %-10s %13s %13s %15s %11s %15s %15s\n", "set", "geometry", "recall/clean", "fom/clean",
                "weakest fifth", "in contam.", "false (clean)", "left out %");
    std::vector<std::pair<std::string, std::string>> done;
    for (const Run& r : runs) {
        if (r.program != "after" || r.scene.empty()) continue;
        if (std::find(done.begin(), done.end(), std::make_pair(r.set, r.geometry)) != done.end()) continue;
        done.emplace_back(r.set, r.geometry);
        struct Worst {
            double recall = 1e9, fom = 1e9, left = 0;
            int w5 = 1 << 30, w5_clean = 0, inside = 0, falses = 0, falses_clean = 0;
            bool any = false;
        } w[2];
        for (const Run& q : runs) {
            if (q.set != r.set || q.geometry != r.geometry) continue;
            Worst& x = w[q.program == "after" ? 1 : 0];
            const Run* clean = clean_of(runs, q);
            if (clean == nullptr) continue;
            x.any = true;
            x.recall = std::min(x.recall, ratio(q.recall, clean->recall));
            x.fom = std::min(x.fom, ratio(q.fom, clean->fom));
            x.inside = std::max(x.inside, q.inside);
            x.falses = std::max(x.falses, q.background);
            x.falses_clean = std::max(x.falses_clean, clean->background);
            x.left = std::max(x.left, q.left_out);
            const auto c5 = fifths.by_run.find(FifthOfClean::key(q));
            if (q.fifth && c5 != fifths.by_run.end() && q.w5_found < x.w5)
                x.w5 = q.w5_found, x.w5_clean = c5->second.first;
        }
        char cells[6][2][24];
        for (int k = 0; k < 2; ++k) {
            const Worst& x = w[k];
            if (!x.any) {
                for (auto& c : cells) std::snprintf(c[k], sizeof c[k], "-");
                continue;
            }
            std::snprintf(cells[0][k], 24, "%.2f", x.recall);
            std::snprintf(cells[1][k], 24, "%.2f", x.fom);
            if (x.w5 < (1 << 30)) std::snprintf(cells[2][k], 24, "%d/%d", x.w5, x.w5_clean);
            else std::snprintf(cells[2][k], 24, "-");
            std::snprintf(cells[3][k], 24, "%d", x.inside);
            std::snprintf(cells[4][k], 24, "%d(%d)", x.falses, x.falses_clean);
            std::snprintf(cells[5][k], 24, "%.1f", 100 * x.left);
        }
        std::printf("%-16s %-10s %6s %6s %6s %6s %7s %7s %5s %5s %7s %7s %7s %7s\n", r.set.c_str(),
                    r.geometry.c_str(), cells[0][0], cells[0][1], cells[1][0], cells[1][1], cells[2][0], cells[2][1],
                    cells[3][0], cells[3][1], cells[4][0], cells[4][1], cells[5][0], cells[5][1]);
    }
}

// ---- crowds that are not square lattices ----
// Kinds, the ctf kind's discs packed:
//   hex105, hex110  hexagonal packing at 1.05 and 1.1 diameters, its rows
//              turned 17 degrees off x
//   hex110x    hexagonal packing at 1.1 diameters with a row along x
//   jit105w    the 1.05 lattice, each particle moved by up to 15 pixels along x and y
//   rcp105     random packing: particles dropped at random at least 1.05
//              diameters apart until no more fit
//   agg        aggregates of 2 to 5 touching particles, at least two
//              diameters from each other
// Scenes for any kind: ramp1x, ramp1d  a ramp from -1 to +1 along x or the
// diagonal (1, 1); hole2c  carbon at -2 outside a hole of radius 0.42 of the
// width about the centre.
enum class Packing { kHex, kJitter, kRandom, kAggregates };
struct CrowdKind {
    Kind kind;
    Packing packing;
    double turn = 0.0;  // degrees, of a hexagonal packing's rows
};
const CrowdKind kCrowdKinds[] = {
    {{"hex105", 160.0, 43, 25, true, 1.05}, Packing::kHex, 17.0},
    {{"hex110", 160.0, 43, 25, true, 1.1}, Packing::kHex, 17.0},
    {{"hex110x", 160.0, 43, 25, true, 1.1}, Packing::kHex, 0.0},
    {{"jit105w", 160.0, 47, 25, true, 1.05, 15.0 / 160.0}, Packing::kJitter},
    {{"rcp105", 160.0, 53, 25, true, 1.05}, Packing::kRandom},
    {{"agg", 160.0, 59, 25, true, 1.0}, Packing::kAggregates},
};
const char* const kCrowdScenes[] = {"ramp1x", "ramp1d", "hole2c"};
const char* const kCrowdSets[] = {"hex105",       "hex110",        "hex110x",       "jit105w",     "rcp105",
                                  "agg",          "hex110+ramp1x", "hex110+ramp1d", "hex110+hole2", "hex110+hole2c",
                                  "jit105w+rampd", "agg+hole2c"};

const CrowdKind* crowd_of(const std::string& kind) {
    for (const CrowdKind& c : kCrowdKinds)
        if (kind == c.kind.name) return &c;
    return nullptr;
}
const Kind* crowd_kind_of(const std::string& kind) {
    const CrowdKind* c = crowd_of(kind);
    return c != nullptr ? &c->kind : nullptr;
}
bool is_crowd_kind(const Kind& k) { return crowd_of(k.name) != nullptr; }
bool is_crowd_scene(const std::string& scene) { return listed(kCrowdScenes, scene); }
// The jittered lattice and the aggregates where the background is not flat:
// on a ramp of +-1, in a hole amid carbon, beside a straight carbon edge.
const char* const kCrowdBackgroundSets[] = {"jit105w+ramp1x", "agg+ramp1x",      "jit105w+hole2c",
                                            "jit105w+carbR50", "agg+carbR50"};
void append_crowd_sets(std::vector<std::string>& sets) {
    for (const char* name : kCrowdSets) sets.push_back(name);
    for (const char* name : kCrowdBackgroundSets) sets.push_back(name);
}
std::string crowd_kind_names() {
    std::string names;
    for (const CrowdKind& c : kCrowdKinds) names += std::string(names.empty() ? "" : ", ") + c.kind.name;
    return names;
}
std::string crowd_scene_names() { return listed_names(kCrowdScenes); }

void add_crowd_scene(Scene& c, const std::string& name) {
    if (name == "ramp1x" || name == "ramp1d") c.shape = Scene::kRamp, c.ux = 1, c.uy = name == "ramp1d", c.amp = 1.0;
    if (name == "hole2c") {
        c.off_ice = true;
        c.hole_r = 0.42 * c.nx;
        c.hole_x = 0.5 * c.nx, c.hole_y = 0.5 * c.ny;
        c.carbon_contrast = -2.0;
    }
}

bool inside_borders(const Set& s, double x, double y) {
    const double edge = 150.0;
    return x >= edge && y >= edge && x <= s.geometry.nx - edge && y <= s.geometry.ny - edge;
}

// Hexagonal packing of the kind's pitch about the micrograph's centre, its rows turned.
std::vector<Particle> hex_particles(const Set& s, const CrowdKind& c) {
    const double pitch = c.kind.pitch * s.diameter, row = pitch * std::sqrt(3.0) / 2.0;
    const double a = c.turn * kPi / 180.0, ca = std::cos(a), sa = std::sin(a);
    const double cx = 0.5 * s.geometry.nx, cy = 0.5 * s.geometry.ny;
    const int reach = (int)(std::hypot(s.geometry.nx, s.geometry.ny) / row) + 1;
    std::vector<Particle> ps;
    for (int j = -reach; j <= reach; ++j)
        for (int i = -reach; i <= reach; ++i) {
            const double u = (i + 0.5 * (j & 1)) * pitch, v = j * row;
            const double x = cx + ca * u - sa * v, y = cy + sa * u + ca * v;
            if (inside_borders(s, x, y)) ps.push_back({x, y, 0.0});
        }
    return ps;
}

// Whether p keeps at least apart from every particle of ps.
bool apart_from(const std::vector<Particle>& ps, const Particle& p, double apart) {
    for (const Particle& q : ps)
        if (std::hypot(p.x - q.x, p.y - q.y) < apart) return false;
    return true;
}

// Particles dropped at random at least the pitch apart until 20000 drops in a row find no room.
std::vector<Particle> random_packed_particles(const Set& s, const Kind& k) {
    std::mt19937 rng(k.place_seed);
    std::uniform_real_distribution<double> ux(150.0, s.geometry.nx - 150.0), uy(150.0, s.geometry.ny - 150.0);
    std::vector<Particle> ps;
    for (int misses = 0; misses < 20000;) {
        const Particle p{ux(rng), uy(rng), 0.0};
        if (apart_from(ps, p, k.pitch * s.diameter)) ps.push_back(p), misses = 0;
        else ++misses;
    }
    return ps;
}

// Aggregates of 2 to 5 particles, each touching one before it (1.0 to 1.02
// diameters apart), the aggregates at least two diameters apart.
std::vector<Particle> aggregate_particles(const Set& s, const Kind& k) {
    std::mt19937 rng(k.place_seed);
    std::uniform_real_distribution<double> ux(150.0, s.geometry.nx - 150.0), uy(150.0, s.geometry.ny - 150.0),
        turn(0.0, 2.0 * kPi), touch(1.0, 1.02);
    std::uniform_int_distribution<int> size(2, 5);
    const int aggregates = (int)std::lround(30.0 * (double)s.geometry.nx * s.geometry.ny / (4096.0 * 4096.0));
    std::vector<Particle> ps;
    for (int tries = 0, made = 0; made < aggregates && tries < 20000; ++tries) {
        std::vector<Particle> a{{ux(rng), uy(rng), 0.0}};
        const int n = size(rng);
        for (int grow = 0; (int)a.size() < n && grow < 200; ++grow) {
            const Particle& from = a[std::uniform_int_distribution<int>(0, (int)a.size() - 1)(rng)];
            const double t = turn(rng), d = touch(rng) * s.diameter;
            const Particle p{from.x + d * std::cos(t), from.y + d * std::sin(t), 0.0};
            if (inside_borders(s, p.x, p.y) && apart_from(a, p, s.diameter)) a.push_back(p);
        }
        bool room = (int)a.size() == n;
        for (const Particle& p : a) room = room && apart_from(ps, p, 3.0 * s.diameter);
        if (!room) continue;
        ps.insert(ps.end(), a.begin(), a.end());
        ++made;
    }
    return ps;
}

std::vector<Particle> crowd_particles(const Set& s, const Kind& k) {
    const CrowdKind& c = *crowd_of(k.name);
    switch (c.packing) {
    case Packing::kHex: return hex_particles(s, c);
    case Packing::kJitter: return lattice_particles(s, k);
    case Packing::kRandom: return random_packed_particles(s, k);
    case Packing::kAggregates: return aggregate_particles(s, k);
    }
    return {};
}


// ---- which part is the ice: other shares, levels, textures and geometries ----
// Scenes for any kind, no particle beyond the ice (positions are fractions of
// the micrograph's sides; a hole's share is of the micrograph's area):
//   hole10, hole10B2  carbon at -2 (+2) outside a hole of 10% in the middle
//   cornerH10  carbon at -2 outside a quarter disc of 10% about the corner (0, 0)
//   hole90     carbon at -2 outside a hole of 90% in the middle (the corners)
//   holes2     carbon at -2 outside two holes of 10% each, about (0.25, 0.5)
//              and (0.75, 0.5): a bar of carbon some 3.7 diameters wide between
//   hole15B15  carbon at +1.5 outside the hole of 15% in the middle
//   brightL60  carbon at +1.5 over the left 60%
//   stepRampC60  carbon at -2 over the right 60%, a step of +0.7 over the top
//              half and a ramp of +-0.5 along x
//   bandH25, bandH45  carbon at -2 over a band of 25% or 45% of the height
//              through the middle
//   bandH30o   carbon at -1.5 over the rows 0.1 to 0.4
//   bandV30r   carbon at -3 over the columns 0.6 to 0.9
//   bandH30q   the middle band of 30% at -2, its noise 0.83 of the ice's
//   weakC70d   carbon at -1 over the right 70%
//   weakB50    carbon at +1 over the bottom half
//   hole1s     carbon at -1 outside a hole of 30% in the middle
//   texL50     carbon at -1.5 over the left half with a texture of 0.3
//   texB70     carbon at +1 over the right 70% with a texture of 0.35
const char* const kIceVariantScenes[] = {"hole10",  "hole10B2", "cornerH10", "hole90",   "holes2",   "hole15B15",
                                         "brightL60", "stepRampC60", "bandH25", "bandH45", "bandH30o", "bandV30r",
                                         "bandH30q", "weakC70d", "weakB50",  "hole1s",   "texL50",   "texB70"};

bool is_ice_variant_scene(const std::string& scene) { return listed(kIceVariantScenes, scene); }
void append_ice_variant_sets(std::vector<std::string>& sets) {
    for (const char* name : kIceVariantScenes) sets.push_back(std::string("ctf+") + name);
}
std::string ice_variant_scene_names() { return listed_names(kIceVariantScenes); }

// The radius of a hole about (x, y) that covers share of an nx x ny micrograph.
double hole_radius(int nx, int ny, double x, double y, double share) {
    double lo = 0.0, hi = std::hypot(nx, ny);
    for (int round = 0; round < 40; ++round) {
        const double r = 0.5 * (lo + hi);
        long inside = 0, all = 0;
        for (int j = 0; j < 128; ++j)
            for (int i = 0; i < 128; ++i, ++all)
                inside += std::hypot((i + 0.5) * nx / 128.0 - x, (j + 0.5) * ny / 128.0 - y) < r ? 1 : 0;
        ((double)inside / all < share ? lo : hi) = r;
    }
    return 0.5 * (lo + hi);
}

void add_ice_variant_scene(Scene& c, const std::string& name) {
    if (!is_ice_variant_scene(name)) return;
    const double nx = c.nx, ny = c.ny;
    c.off_ice = true;
    const auto hole = [&c](double x, double y, double share, double level) {
        c.hole_x = x, c.hole_y = y, c.hole_r = hole_radius(c.nx, c.ny, x, y, share);
        c.carbon_contrast = level;
    };
    // Carbon over the columns (or rows) [lo, hi) of the micrograph's side.
    const auto band = [&c](bool rows, double lo, double hi, double level) {
        c.band_rows = rows;
        c.band_lo = lo * (rows ? c.ny : c.nx), c.band_hi = hi * (rows ? c.ny : c.nx);
        c.carbon_contrast = level;
    };
    if (name == "hole10" || name == "hole10B2") hole(0.5 * nx, 0.5 * ny, 0.10, name == "hole10" ? -2.0 : 2.0);
    if (name == "cornerH10") hole(0.0, 0.0, 0.10, -2.0);
    if (name == "hole90") hole(0.5 * nx, 0.5 * ny, 0.90, -2.0);
    if (name == "holes2") {
        hole(0.25 * nx, 0.5 * ny, 0.10, -2.0);
        c.hole2_x = 0.75 * nx, c.hole2_y = 0.5 * ny, c.hole2_r = c.hole_r;
    }
    if (name == "hole15B15") hole(0.5 * nx, 0.5 * ny, 0.15, 1.5);
    if (name == "hole1s") hole(0.5 * nx, 0.5 * ny, 0.30, -1.0);
    if (name == "brightL60") band(false, -1.0, 0.6, 1.5);
    if (name == "stepRampC60") {
        band(false, 0.4, 2.0, -2.0);
        c.edge_side = 'T', c.edge_at = 0.5 * ny, c.edge_contrast = 0.7;
        c.shape = Scene::kRamp, c.amp = 0.5, c.ux = 1, c.uy = 0;
    }
    if (name == "bandH25") band(true, 0.375, 0.625, -2.0);
    if (name == "bandH45") band(true, 0.275, 0.725, -2.0);
    if (name == "bandH30o") band(true, 0.1, 0.4, -1.5);
    if (name == "bandV30r") band(false, 0.6, 0.9, -3.0);
    if (name == "bandH30q") band(true, 0.35, 0.65, -2.0), c.carbon_noise = 0.83;
    if (name == "weakC70d") band(false, 0.3, 2.0, -1.0);
    if (name == "weakB50") band(true, 0.5, 2.0, 1.0);
    if (name == "texL50") band(false, -1.0, 0.5, -1.5), c.texture = 0.3;
    if (name == "texB70") band(false, 0.3, 2.0, 1.0), c.texture = 0.35;
}

// ---- gradients that reach the thresholds ----
// Scenes for any kind, a background that runs evenly across the whole
// micrograph and reaches the ice thresholds at its ends:
//   ramp1yn    a ramp from -1 to +1 rising along -y
//   ramp13a    a ramp from -1.3 to +1.3 rising along the anti-diagonal (1, -1)
//   dome1      a dome from -1 at the corners to +1 at the centre
//   ramp1yC40  a ramp of +-1 along y with carbon at -2 over the right 40%
const char* const kGradientScenes[] = {"ramp1yn", "ramp13a", "dome1", "ramp1yC40"};
// The crowds and the sparse discs on them.
const char* const kGradientKinds[] = {"ctf", "hex110", "jit105w", "agg"};

bool is_gradient_scene(const std::string& scene) { return listed(kGradientScenes, scene); }
void append_gradient_sets(std::vector<std::string>& sets) {
    append_each_kind_on_each_scene(kGradientKinds, kGradientScenes, sets);
}
std::string gradient_scene_names() { return listed_names(kGradientScenes); }

void add_gradient_scene(Scene& c, const std::string& name) {
    if (!is_gradient_scene(name)) return;
    if (name == "ramp1yn") c.shape = Scene::kRamp, c.amp = 1.0, c.ux = 0, c.uy = -1;
    if (name == "ramp13a") c.shape = Scene::kRamp, c.amp = 1.3, c.ux = 1, c.uy = -1;
    if (name == "dome1") c.shape = Scene::kDome, c.amp = 1.0;
    if (name == "ramp1yC40") {
        c.shape = Scene::kRamp, c.amp = 1.0, c.ux = 0, c.uy = 1;
        c.off_ice = true;
        c.band_rows = false, c.band_lo = 0.6 * c.nx, c.band_hi = 2.0 * c.nx;
        c.carbon_contrast = -2.0;
    }
}

// ---- curved backgrounds, and gradients beside carbon ----
// Scenes for any kind, a background across the whole micrograph that reaches
// the ice thresholds (no particle on the carbon; those placed there are left
// out of the set):
//   cos1, tent1  the cos and tent shapes from -1 to +1
//   saddle1    a saddle from -1 to +1: rising toward the sides along x,
//              falling toward them along y
//   ramp1xC40  a ramp of +-1 along x with carbon at -2 over the right 40%: the
//              gradient runs across the edge's line
//   ramp1dC40B a ramp of +-1 along the diagonal (1, 1) with carbon at -2 over
//              the bottom 40% (y large)
//   ramp1yC40B2  ramp1yC40 with the carbon brighter than the ice (+2)
//   dome1C40   a dome from -1 to +1 with carbon at -2 over the right 40%
//   rampC60s   a ramp of +-0.75 along y with carbon at -2 over the right 60%
const char* const kCurvedScenes[] = {"cos1", "tent1", "saddle1", "ramp1xC40", "ramp1dC40B", "ramp1yC40B2",
                                     "dome1C40", "rampC60s"};

bool is_curved_scene(const std::string& scene) { return listed(kCurvedScenes, scene); }
void append_curved_sets(std::vector<std::string>& sets) {
    append_each_kind_on_each_scene(kGradientKinds, kCurvedScenes, sets);
}
std::string curved_scene_names() { return listed_names(kCurvedScenes); }

void add_curved_scene(Scene& c, const std::string& name) {
    if (!is_curved_scene(name)) return;
    c.amp = 1.0;
    if (name == "cos1") c.shape = Scene::kCos;
    if (name == "tent1") c.shape = Scene::kTent;
    if (name == "saddle1") c.shape = Scene::kSaddle;
    if (name == "dome1C40") c.shape = Scene::kDome;
    if (name == "ramp1xC40") c.shape = Scene::kRamp, c.ux = 1, c.uy = 0;
    if (name == "ramp1dC40B") c.shape = Scene::kRamp, c.ux = 1, c.uy = 1;
    if (name == "ramp1yC40B2" || name == "rampC60s") c.shape = Scene::kRamp, c.ux = 0, c.uy = 1;
    if (name == "rampC60s") c.amp = 0.75;
    if (name.find('C') != std::string::npos) {
        const bool rows = name == "ramp1dC40B";
        c.off_ice = true;
        c.band_rows = rows;
        c.band_lo = (name == "rampC60s" ? 0.4 : 0.6) * (rows ? c.ny : c.nx), c.band_hi = 2.0 * (rows ? c.ny : c.nx);
        c.carbon_contrast = name == "ramp1yC40B2" ? 2.0 : -2.0;
    }
}

// ---- small holes holding a few particles ----
// Scenes for any kind, the hole's share of the micrograph's area (no particle
// on the carbon; those placed there are left out of the set):
//   hole10o    carbon at -2 outside a hole of 10% about (0.3, 0.62)
//   cornerH10B3  carbon at +3 outside a quarter disc of 10% about the corner
//              (1, 0) (x large, y small)
//   hole10B15  carbon at +1.5 outside a hole of 10% about (0.62, 0.4)
//   hole12t    carbon at -1.5 with a texture of 0.3 outside a hole of 12% in
//              the middle
const char* const kSmallHoleScenes[] = {"hole10o", "cornerH10B3", "hole10B15", "hole12t"};
const char* const kSmallHoleKinds[] = {"ctf", "agg"};

bool is_small_hole_scene(const std::string& scene) { return listed(kSmallHoleScenes, scene); }
void append_small_hole_sets(std::vector<std::string>& sets) {
    append_each_kind_on_each_scene(kSmallHoleKinds, kSmallHoleScenes, sets);
}
std::string small_hole_scene_names() { return listed_names(kSmallHoleScenes); }

void add_small_hole_scene(Scene& c, const std::string& name) {
    if (!is_small_hole_scene(name)) return;
    const struct {
        const char* name;
        double x, y, share, level, texture;
    } holes[] = {{"hole10o", 0.3, 0.62, 0.10, -2.0, 0.0},
                 {"cornerH10B3", 1.0, 0.0, 0.10, 3.0, 0.0},
                 {"hole10B15", 0.62, 0.4, 0.10, 1.5, 0.0},
                 {"hole12t", 0.5, 0.5, 0.12, -1.5, 0.3}};
    for (const auto& h : holes) {
        if (name != h.name) continue;
        c.off_ice = true;
        c.hole_x = h.x * c.nx, c.hole_y = h.y * c.ny;
        c.hole_r = hole_radius(c.nx, c.ny, c.hole_x, c.hole_y, h.share);
        c.carbon_contrast = h.level, c.texture = h.texture;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    bool usage = false, quick = false, sets_given = false, speeds_given = false, geometries_given = false;
    for (int i = 1; i < argc && !usage; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--") {
            o.extra.assign(argv + i + 1, argv + argc);
            break;
        }
        if (a == "--geometries" && has_value) o.geometries = geometry_list(argv[++i]), geometries_given = true;
        else if (a == "--size" && has_value) o.geometries = geometry_list(std::string(argv[i + 1]) + "x" + argv[i + 1]), ++i, geometries_given = true;
        else if (a == "--particles" && has_value) o.particles = std::atoi(argv[++i]);
        else if (a == "--snr" && has_value) o.snr = std::atof(argv[++i]);
        else if (a == "--ctf_contrast" && has_value) o.ctf_contrast = std::atof(argv[++i]);
        else if (a == "--speeds" && has_value) o.speeds = int_list(argv[++i]), speeds_given = true;
        else if (a == "--sets" && has_value) o.sets = word_list(argv[++i]), sets_given = true;
        else if (a == "--quick") quick = true;
        else if (a == "--morvandel" && has_value) o.morvandel = argv[++i];
        else if (a == "--before" && has_value) o.before = argv[++i];
        else if (a == "--keep" && has_value) o.keep = argv[++i];
        else if (a == "--clear_by" && has_value) o.clear_by = std::atof(argv[++i]);
        else if (a == "--verbose") o.verbose = true;
        else usage = true;
    }
    if (quick) {
        if (!sets_given) o.sets = quick_sets();
        if (!speeds_given) o.speeds = {0, 2, 4};
        if (!geometries_given) o.geometries = {{4096, 4096}, {5760, 4092}, {4092, 5760}};
    }
    for (const std::string& name : o.sets) usage = usage || !known_set(name);
    usage = usage || o.geometries.empty();
    if (usage) {
        std::fprintf(stderr, "usage: picker_ice [--geometries 4096x4096,...] [--particles 100] [--snr 0.2] "
                             "[--ctf_contrast 1.5] [--speeds 0,1,2,3,4] [--sets KIND[+SCENE],...] [--quick] "
                             "[--morvandel PATH] [--before PATH] [--keep DIR] [--clear_by 1] [--verbose] "
                             "[-- extra morvandel options]\n  KIND: asym, strong, disc, ctf, lat105, lat120, lat130, lat150, lat200, jit105, jit120, %s; SCENE:", crowd_kind_names().c_str());
        for (const char* c : kScenes) std::fprintf(stderr, " %s", c);
        for (const char* c : kOffIceScenes) std::fprintf(stderr, " %s", c);
        std::fprintf(stderr, "%s", crowd_scene_names().c_str());
        std::fprintf(stderr, "%s", ice_variant_scene_names().c_str());
        std::fprintf(stderr, "%s", gradient_scene_names().c_str());
        std::fprintf(stderr, "%s", curved_scene_names().c_str());
        std::fprintf(stderr, "%s", small_hole_scene_names().c_str());
        std::fprintf(stderr, "\n");
        return 1;
    }
    if (o.morvandel.empty()) o.morvandel = VORN_BINARY_DIR "/morvandel";  // built beside this one
    std::string dir = o.keep;
    if (dir.empty()) {
        char name[] = "/tmp/vorn-picker-ice-XXXXXX";
        dir = mkdtemp(name);
    } else {
        std::system(("mkdir -p " + quoted(dir)).c_str());
    }
    write_template(dir + "/asym_template.mrcs");

    std::string extra;
    for (const std::string& w : o.extra) extra += " " + w;
    std::printf("picker on scenes: micrographs at 1 A/pixel, noise deviation 1, %d particles per 4096 x 4096; %s%s%s%s\n",
                o.particles, o.morvandel.c_str(), o.before.empty() ? "" : " beside ", o.before.c_str(), extra.c_str());
    std::printf("%-18s %-10s %-6s %5s %5s %6s %5s %6s %5s %11s %5s %7s %10s %4s %8s %14s %6s\n", "set", "geometry",
                "prog", "speed", "clear", "recall", "r/0", "fom", "f/0", "w5 (clean)", "picks", "in_cont",
                "false (cl)", "band", "left_out", "mean_offset", "status");
    std::vector<Run> runs;
    FifthOfClean fifths;
    std::vector<std::pair<std::string, std::string>> programs = {{"after", o.morvandel}};
    if (!o.before.empty()) programs.insert(programs.begin(), {"before", o.before});
    for (const Geometry& g : o.geometries) {
        // Each kind's clean set once per geometry, and its picks kept to score
        // the weakest fifth of every scene of the kind.
        std::map<std::string, std::vector<Pick>> clean_picks;  // kind|program|speed
        std::map<std::string, Set> clean_sets;
        std::map<std::string, std::vector<float>> particle_images;
        for (const std::string& set_name : with_clean_first(o.sets)) {
            const Set s = make_set(set_name, g, o);
            if (s.name == s.kind) clean_sets.emplace(s.kind, s);
            std::string base = set_name;
            std::replace(base.begin(), base.end(), '+', '_');
            base += "_" + g.name();
            mrcf_write_xyz_data((dir + "/" + base + ".mrc").c_str(), micrograph(s, particle_images).data(), g.nx, g.ny, 1);
            for (int speed : o.speeds)
                for (const auto& [label, program] : programs) {
                    const std::string star = dir + "/" + base + MORVANDEL_STAR_SUFFIX,
                                      mask = dir + "/" + base + MORVANDEL_MASK_SUFFIX;
                    std::remove(star.c_str());
                    std::remove(mask.c_str());
                    std::string out;
                    const int status = run_program(o, program, s, dir, base, speed, out);
                    const std::vector<Pick> picks = read_star_picks(star);
                    const std::string key = s.kind + "|" + label + "|" + std::to_string(speed);
                    if (s.name == s.kind) clean_picks[key] = picks;
                    const Score r = score(s, s.scene, picks, o.clear_by, o.verbose);
                    const Scene& c = s.scene;
                    Run run{label, set_name, s.kind, scene_name(set_name), g.name(), speed,
                            r.clear ? (double)r.found / r.clear : 0.0, median(r.foms), r.w5_found, r.w5_clear,
                            r.inside, r.background, r.band, status, rejected_fraction(mask), c.has_edge(),
                            c.has_edge() && c.edge_counts, c.has_weakest_fifth(), c.contaminated(), !c.hot.empty(),
                            c.bar_w > 0, shows_nan(out)};
                    // The clean set scored in this scene's weakest fifth (and, for a
                    // strong edge, the fifth opposite it) with this set's clear particles.
                    if (s.name != s.kind && (c.has_weakest_fifth() || c.has_edge())) {
                        Set clean = clean_sets.at(s.kind);
                        clean.scene = c;
                        clean.scene.hot.clear();
                        Scene fifth = c;
                        fifth.edge_counts = false;
                        const Score cr = score(clean, fifth, clean_picks[key], o.clear_by, false);
                        fifths.by_run[FifthOfClean::key(run)] = {cr.w5_found, cr.w5_clear};
                        if (!c.has_weakest_fifth()) {
                            const Score mine = score(s, fifth, picks, o.clear_by, false);
                            run.w5_found = mine.w5_found;
                            run.w5_clear = mine.w5_clear;
                        }
                    }
                    runs.push_back(run);
                    const Run* clean = clean_of(runs, run);
                    char offset[64], w5[32], band[16], falses[24];
                    const int n = std::max(r.found, 1);
                    std::snprintf(offset, sizeof offset, "%+.2f,%+.2f", r.sx / n, r.sy / n);
                    const auto c5 = fifths.by_run.find(FifthOfClean::key(run));
                    if (c5 != fifths.by_run.end())
                        std::snprintf(w5, sizeof w5, "%d/%d (%d)", run.w5_found, run.w5_clear, c5->second.first);
                    else
                        std::snprintf(w5, sizeof w5, "-");
                    std::snprintf(band, sizeof band, run.edge ? "%d" : "-", r.band);
                    std::snprintf(falses, sizeof falses, "%d (%d)", r.background, clean->background);
                    std::printf("%-18s %-10s %-6s %5d %5d %6.2f %5.2f %6.3f %5.2f %11s %5zu %7d %10s %4s %7.1f%% %14s "
                                "%4d%s\n",
                                set_name.c_str(), g.name().c_str(), label.c_str(), speed, r.clear, run.recall,
                                ratio(run.recall, clean->recall), run.fom, ratio(run.fom, clean->fom), w5,
                                picks.size(), r.inside, falses, band, 100.0 * run.left_out, offset, status,
                                run.nan ? " nan" : "");
                    std::printf("    %s\n", pick_line(out).c_str());
                    std::fflush(stdout);
                }
            if (o.keep.empty()) std::remove((dir + "/" + base + ".mrc").c_str());
        }
    }
    for (const auto& pr : programs) print_summary(runs, fifths, pr.first);
    if (!o.before.empty()) print_comparison(runs, fifths);
    if (o.keep.empty()) std::system(("rm -rf " + quoted(dir)).c_str());
    return 0;
}
