// What detector defects and contamination cost the estimator's fit: every
// simulated micrograph with a known CTF, with one set of defects added at a
// time (hot pixels alone and in clusters at several strengths and counts, dark
// discs, bands, bars and shapes that are not round at several levels, a bright
// hole, a ramp of the counts, and all of these at once; holes of vacuum of
// several shapes a little brighter than the ice, bars and areas thinned count
// by count, the real micrograph's contamination laid over each at several
// sizes and depths, and exact zeros but for a few hot pixels), fitted by the
// estimator and by an earlier build of it when one is given. Per defect and
// micrograph it prints the larger of |dU| and |dV| against the truth and
// against the same program's fit of the clean micrograph, in A, and the share
// of the area the estimator said it mended.
//
//   defects [--vorn PATH] [--before PATH] [--data DIR] [--only sim01,sim02] [--defects a,b] [--crop N]
//           [--options "--boxsize 512"] [--runs N] [--seed N] [--keep]
//
// --crop takes the top-left N x N pixels of each micrograph (the defects are
// placed by fractions of the size, so they shrink with it); --options adds
// words to every run's command line; --seed changes the draws of the random
// defects (hot pixels, shot noise, thinning), whose outcome may depend on them.
//
// The refinement reseeds from the clock, so a fit that has lost the rings
// wanders from run to run; one run per cell is shown.
#define VORN_UNIT "bench/defects"
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_lists.h"
#include "mrcfile.h"

namespace {

struct Truth {
    std::string file, apix, kv, cs, ac;
    double u = 0, v = 0, angle = 0, phase = 0;
};

struct Image {
    int nx = 0, ny = 0;
    std::vector<float> px;
    double mean = 0;
    double scale() const { return nx / 2048.0; }  // sizes and counts are those of a 2048-pixel micrograph
    float& at(int x, int y) { return px[(size_t)y * nx + x]; }
};

using Defect = std::function<void(Image&, std::mt19937&)>;

// Hot pixels at times the mean, each alone.
Defect hot(int count, double times) {
    return [=](Image& m, std::mt19937& rng) {
        std::uniform_int_distribution<int> x(0, m.nx - 1), y(0, m.ny - 1);
        const int n = (int)std::lround(count * m.scale() * m.scale());
        for (int k = 0; k < n; ++k) m.at(x(rng), y(rng)) = (float)(times * m.mean);
    };
}

// Clusters of 3 x 3 hot pixels, their centre at times the mean, the sides at
// half of it and the corners at a quarter, as a blurred defect looks.
Defect hot_clusters(int count, double times) {
    return [=](Image& m, std::mt19937& rng) {
        std::uniform_int_distribution<int> x(1, m.nx - 2), y(1, m.ny - 2);
        const int n = (int)std::lround(count * m.scale() * m.scale());
        for (int k = 0; k < n; ++k) {
            const int cx = x(rng), cy = y(rng);
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const double f = (dx == 0 && dy == 0) ? 1.0 : (dx == 0 || dy == 0) ? 0.5 : 0.25;
                    float& p = m.at(cx + dx, cy + dy);
                    p = std::max(p, (float)(f * times * m.mean));
                }
        }
    };
}

// The counts times level wherever inside(x, y) holds, blended over the edge
// width (0: a sharp edge) by the distance the shape gives.
Defect area(std::function<double(double, double, const Image&)> depth, double level, double edge = 0.0) {
    return [=](Image& m, std::mt19937&) {
        for (int y = 0; y < m.ny; ++y)
            for (int x = 0; x < m.nx; ++x) {
                const double d = depth(x, y, m);  // > 0 inside, in pixels
                const double w =
                    edge > 0.0 ? std::clamp(0.5 + d / (edge * m.scale()), 0.0, 1.0) : (d > 0.0 ? 1.0 : 0.0);
                if (w > 0.0) m.at(x, y) = (float)(m.at(x, y) * (1.0 - w + w * level));
            }
    };
}

std::function<double(double, double, const Image&)> disc(double fx, double fy, double r) {
    return [=](double x, double y, const Image& m) { return r * m.scale() - std::hypot(x - fx * m.nx, y - fy * m.ny); };
}

// A shape that is not round: a disc whose radius swings with the azimuth.
std::function<double(double, double, const Image&)> star(double fx, double fy, double r) {
    return [=](double x, double y, const Image& m) {
        const double dx = x - fx * m.nx, dy = y - fy * m.ny, t = std::atan2(dy, dx);
        return r * m.scale() * (1.0 + 0.35 * std::sin(5.0 * t) + 0.15 * std::cos(2.0 * t)) - std::hypot(dx, dy);
    };
}

// The same shapes as contamination, or a hole of vacuum, that holds no
// specimen: counts at level times the mean with their shot noise alone, no CTF.
Defect flat(std::function<double(double, double, const Image&)> depth, double level) {
    return [=](Image& m, std::mt19937& rng) {
        std::normal_distribution<double> noise(level * m.mean, std::sqrt(level * m.mean));
        for (int y = 0; y < m.ny; ++y)
            for (int x = 0; x < m.nx; ++x)
                if (depth(x, y, m) > 0.0) m.at(x, y) = (float)noise(rng);
    };
}

std::function<double(double, double, const Image&)> last_columns(double share) {
    return [=](double x, double, const Image& m) { return x - (1.0 - share) * m.nx + 0.5; };
}

std::function<double(double, double, const Image&)> first_columns(double share) {
    return [=](double x, double, const Image& m) { return share * m.nx - x - 0.5; };
}

std::function<double(double, double, const Image&)> first_rows(double share) {
    return [=](double, double y, const Image& m) { return share * m.ny - y - 0.5; };
}

// The share of the area above a diagonal running from the lower left to the upper right.
std::function<double(double, double, const Image&)> above_diagonal(double share) {
    return [=](double x, double y, const Image& m) {
        // x / nx + y / ny < t covers t^2 / 2 of the area for t <= 1, 1 - (2 - t)^2 / 2 beyond.
        const double t = share <= 0.5 ? std::sqrt(2.0 * share) : 2.0 - std::sqrt(2.0 * (1.0 - share));
        return (t - x / m.nx - y / m.ny) * m.nx / std::sqrt(2.0);
    };
}

// Exact zeros but for the data's top-left corner of keep (a share of the area).
Defect zeros_but_corner(double keep) {
    return [=](Image& m, std::mt19937&) {
        const int w = (int)std::lround(std::sqrt(keep) * m.nx), h = (int)std::lround(std::sqrt(keep) * m.ny);
        for (int y = 0; y < m.ny; ++y)
            for (int x = 0; x < m.nx; ++x)
                if (x >= w || y >= h) m.at(x, y) = 0.0f;
    };
}

// The counts thinned to keep a share of them (each count kept or lost alone),
// wherever the shape holds: the specimen stays, at that share of the dose.
Defect thinned(std::function<double(double, double, const Image&)> depth, double keep) {
    return [=](Image& m, std::mt19937& rng) {
        for (int y = 0; y < m.ny; ++y)
            for (int x = 0; x < m.nx; ++x)
                if (depth(x, y, m) > 0.0) {
                    std::binomial_distribution<int> kept(std::max(0, (int)std::lround(m.at(x, y))), keep);
                    m.at(x, y) = (float)kept(rng);
                }
    };
}

// An ellipse of half-axes a and b (pixels of a 2048-pixel micrograph), turned by angle (degrees).
std::function<double(double, double, const Image&)> ellipse(double fx, double fy, double a, double b, double angle) {
    return [=](double x, double y, const Image& m) {
        const double t = angle * M_PI / 180.0, dx = x - fx * m.nx, dy = y - fy * m.ny;
        const double u = (dx * std::cos(t) + dy * std::sin(t)) / (a * m.scale()),
                     v = (-dx * std::sin(t) + dy * std::cos(t)) / (b * m.scale());
        return (1.0 - std::hypot(u, v)) * std::min(a, b) * m.scale();
    };
}

// Exact zeros but for count pixels at value.
Defect zeros_but_hot(int count, float value) {
    return [=](Image& m, std::mt19937& rng) {
        std::fill(m.px.begin(), m.px.end(), 0.0f);
        std::uniform_int_distribution<int> x(0, m.nx - 1), y(0, m.ny - 1);
        for (int k = 0; k < count; ++k) m.at(x(rng), y(rng)) = value;
    };
}

// A real contamination: the dark blob of the real micrograph beside the
// simulations (its mask above one half), its own relief kept, laid over the
// micrograph from the corner it lies in (or the opposite one, mirrored) at
// size times its own share of the side, its mean depth that many deviations of
// the micrograph's shot noise.
struct RealBlob {
    int nx = 0, ny = 0;
    std::vector<float> relief;  // the blob's depth below the ice over its mean depth; 0 outside it
};
std::string real_data;  // the folder of the real micrographs
const RealBlob& real_blob() {
    static RealBlob blob;
    if (blob.nx > 0 || real_data.empty()) return blob;
    const std::string mic = real_data + "/Ucsf_stack_1142_DW.mrc", mask = real_data + "/Ucsf_stack_1142_DW_mask.mrc";
    MRC_HEAD *hm = mrcf_get_head(mic.c_str()), *hk = mrcf_get_head(mask.c_str());
    if (hm == nullptr || hk == nullptr || hm->nx != hk->nx || hm->ny != hk->ny) {
        std::free(hm), std::free(hk);
        return blob;
    }
    float *v = mrcf_get_data_all(mic.c_str()), *k = mrcf_get_data_all(mask.c_str());
    const size_t n = (size_t)hm->nx * hm->ny;
    std::vector<float> ice;
    for (size_t q = 0; q < n; ++q)
        if (k[q] < 0.05f) ice.push_back(v[q]);
    std::nth_element(ice.begin(), ice.begin() + (long)(ice.size() / 2), ice.end());
    const float level = ice[ice.size() / 2];
    blob.relief.assign(n, 0.0f);
    double depth = 0.0, count = 0.0;
    for (size_t q = 0; q < n; ++q)
        if (k[q] > 0.5f) blob.relief[q] = std::max(0.0f, level - v[q]), depth += blob.relief[q], ++count;
    for (float& r : blob.relief) r = count > 0 ? (float)(r * count / depth) : 0.0f;
    blob.nx = hm->nx, blob.ny = hm->ny;
    std::free(v), std::free(k), std::free(hm), std::free(hk);
    return blob;
}

Defect pasted_blob(double size, double deviations, bool mirrored) {
    return [=](Image& m, std::mt19937&) {
        const RealBlob& b = real_blob();
        if (b.nx == 0) return;
        const double s = size * b.nx / m.nx, depth = deviations * std::sqrt(m.mean);
        for (int y = 0; y < m.ny; ++y)
            for (int x = 0; x < m.nx; ++x) {
                // The blob lies at the real micrograph's top right; mirrored, at its bottom left.
                const int sx = mirrored ? x : m.nx - 1 - x, sy = mirrored ? m.ny - 1 - y : y;
                const int bx = b.nx - 1 - (int)(sx * s), by = (int)(sy * s);
                if (bx < 0 || by >= b.ny) continue;
                const float r = b.relief[(size_t)by * b.nx + bx];
                if (r > 0.0f) m.at(x, y) = (float)std::max(0.0, m.at(x, y) - r * depth);
            }
    };
}

Defect discs(std::vector<std::array<double, 3>> d, double level) {
    return [=](Image& m, std::mt19937& rng) {
        for (const auto& c : d) area(disc(c[0], c[1], c[2]), level)(m, rng);
    };
}

// The last share of the columns (a grid bar), or a band of rows across the middle.
Defect bar(double share, double level) { return area(last_columns(share), level); }
Defect band(int rows, double level) {
    return area([=](double, double y, const Image& m) { return rows * m.scale() / 2.0 - std::fabs(y - m.ny / 2.0); },
                level);
}

Defect ramp(double amplitude) {
    return [=](Image& m, std::mt19937&) {
        for (int y = 0; y < m.ny; ++y)
            for (int x = 0; x < m.nx; ++x) m.at(x, y) *= (float)(1.0 + amplitude * (2.0 * x / (m.nx - 1) - 1.0));
    };
}

Defect all_of(std::vector<Defect> d) {
    return [=](Image& m, std::mt19937& rng) {
        for (const Defect& one : d) one(m, rng);
    };
}

struct NamedDefect {
    std::string name;
    Defect add;
};

std::vector<NamedDefect> defect_sets() {
    return {
        {"none", [](Image&, std::mt19937&) {}},
        {"hot 20 x50", hot(20, 50)},
        {"hot 200 x50", hot(200, 50)},
        {"hot 2000 x50", hot(2000, 50)},
        {"hot 2000 x10", hot(2000, 10)},
        {"hot 20000 x5", hot(20000, 5)},
        {"hot 20000 x2", hot(20000, 2)},
        {"clusters 300 3x3 x30", hot_clusters(300, 30)},
        {"disc r250 10%", area(disc(0.3, 0.4, 250), 0.1)},
        {"disc r250 30%", area(disc(0.3, 0.4, 250), 0.3)},
        {"disc r250 50%", area(disc(0.3, 0.4, 250), 0.5)},
        {"disc r100 10%", area(disc(0.6, 0.3, 100), 0.1)},
        {"disc r500 10%", area(disc(0.5, 0.5, 500), 0.1)},
        {"soft disc r250 10%", area(disc(0.3, 0.4, 250), 0.1, 40.0)},
        {"3 discs r150 20%", discs({{{0.25, 0.25, 150}}, {{0.7, 0.35, 150}}, {{0.45, 0.75, 150}}}, 0.2)},
        {"star r300 15%", area(star(0.55, 0.5, 300), 0.15)},
        {"bar 300 cols 5%", bar(300.0 / 2048.0, 0.05)},
        {"band 200 rows 20%", band(200, 0.2)},
        {"bright disc r200 x1.6", area(disc(0.65, 0.6, 200), 1.6)},
        {"ramp -30..+30%", ramp(0.3)},
        {"ramp+disc+hot", all_of({ramp(0.3), area(disc(0.3, 0.4, 250), 0.1), hot(2000, 50)})},
        {"bar 30% at 10%", bar(0.3, 0.1)},
        {"bar 50% at 10%", bar(0.5, 0.1)},
        {"bar 60% at 10%", bar(0.6, 0.1)},
        {"bar 70% at 10%", bar(0.7, 0.1)},
        {"flat disc r500 10%", flat(disc(0.5, 0.5, 500), 0.1)},
        {"flat bar 30% at 10%", flat(last_columns(0.3), 0.1)},
        {"flat bar 45% at 10%", flat(last_columns(0.45), 0.1)},
        {"flat bar 60% at 10%", flat(last_columns(0.6), 0.1)},
        {"flat bar 75% at 10%", flat(last_columns(0.75), 0.1)},
        {"flat bar 90% at 10%", flat(last_columns(0.9), 0.1)},
        {"bar 80% at 10%", bar(0.8, 0.1)},
        {"bar 90% at 10%", bar(0.9, 0.1)},
        {"bar 50% at 30%", bar(0.5, 0.3)},
        {"bar 70% at 30%", bar(0.7, 0.3)},
        {"bar 80% at 30%", bar(0.8, 0.3)},
        {"bar 70% at 20%", bar(0.7, 0.2)},
        {"top 65% at 10%", area(first_rows(0.65), 0.1)},
        {"top 80% at 20%", area(first_rows(0.8), 0.2)},
        {"diagonal 65% at 10%", area(above_diagonal(0.65), 0.1)},
        {"diagonal 80% at 30%", area(above_diagonal(0.8), 0.3)},
        {"flat top 60% at 10%", flat(first_rows(0.6), 0.1)},
        {"flat diagonal 70% 10%", flat(above_diagonal(0.7), 0.1)},
        {"flat hole r300 x1.6", flat(disc(0.6, 0.5, 300), 1.6)},
        {"bright disc r300 x1.6", area(disc(0.6, 0.5, 300), 1.6)},
        {"zeros but 12% corner", zeros_but_corner(0.12)},
        {"zeros but 40% corner", zeros_but_corner(0.4)},
        // Holes of vacuum over 25 to 40% of the area, a little brighter than the ice, and other shapes.
        {"vacuum disc 25% x1.4", flat(disc(0.5, 0.5, 578), 1.4)},
        {"vacuum disc 35% x1.2", flat(disc(0.5, 0.5, 684), 1.2)},
        {"vacuum disc 35% x1.6", flat(disc(0.5, 0.5, 684), 1.6)},
        {"vacuum disc 40% x1.4", flat(disc(0.5, 0.5, 731), 1.4)},
        {"vacuum disc 40% x3", flat(disc(0.5, 0.5, 731), 3.0)},
        {"vacuum ellipse 30% x1.3", flat(ellipse(0.45, 0.55, 900, 440, 30), 1.3)},
        {"vacuum side disc x1.5", flat(disc(0.15, 0.7, 600), 1.5)},
        {"vacuum left 35% x1.4", flat(first_columns(0.35), 1.4)},
        // Bars and areas thinned (the specimen at a share of the dose, its own shot noise).
        {"thinned right 90% 0.2", thinned(last_columns(0.9), 0.2)},
        {"thinned right 90% 0.1", thinned(last_columns(0.9), 0.1)},
        {"thinned right 60% 0.2", thinned(last_columns(0.6), 0.2)},
        {"thinned right 40% 0.1", thinned(last_columns(0.4), 0.1)},
        {"thinned top 75% 0.3", thinned(first_rows(0.75), 0.3)},
        {"thinned diagonal 65% 0.1", thinned(above_diagonal(0.65), 0.1)},
        {"right 80% at 10%", bar(0.8, 0.1)},
        // The real contamination, at its own size and larger, shallower and deeper, either corner.
        {"real blob x1 13 dev", pasted_blob(1.0, 13.0, false)},
        {"real blob x1.5 13 dev", pasted_blob(1.5, 13.0, false)},
        {"real blob x2 20 dev", pasted_blob(2.0, 20.0, true)},
        {"real blob x0.7 10 dev", pasted_blob(0.7, 10.0, true)},
        {"real blob x1.2 40 dev", pasted_blob(1.2, 40.0, false)},
        // No data but a few hot pixels: no fit is to be given.
        {"zeros but 10 at 1000", zeros_but_hot(10, 1000.0f)},
        {"zeros but 1 at 1e4", zeros_but_hot(1, 1e4f)},
    };
}

std::vector<Truth> read_truth(const std::string& dir) {
    std::ifstream in(dir + "/truth.tsv");
    std::vector<Truth> all;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream w(line);
        Truth t;
        std::string u, v, a, p;
        w >> t.file >> t.apix >> t.kv >> t.cs >> t.ac >> u >> v >> a >> p;
        t.u = std::atof(u.c_str()), t.v = std::atof(v.c_str()), t.angle = std::atof(a.c_str());
        t.phase = std::atof(p.c_str());
        struct stat st;
        if (stat((dir + "/" + t.file).c_str(), &st) == 0) all.push_back(t);
    }
    return all;
}

Image read_image(const std::string& name) {
    Image m;
    MRC_HEAD* h = mrcf_get_head(name.c_str());
    float* all = mrcf_get_data_all(name.c_str());
    m.nx = h->nx, m.ny = h->ny;
    m.px.assign(all, all + (size_t)m.nx * m.ny);
    std::free(all);
    std::free(h);
    double s = 0;
    for (float v : m.px) s += v;
    m.mean = s / (double)m.px.size();
    return m;
}

struct Fit {
    bool ok = false;
    double u = 0, v = 0, mended = 0;
};

// The fit of the summary's one row, and the share the program said it mended.
Fit read_fit(const std::string& star, const std::string& out) {
    Fit f;
    std::ifstream in(star);
    std::vector<std::string> labels;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::vector<std::string> words;
        for (std::string s; w >> s;) words.push_back(s);
        if (words.empty() || words[0] == "data_" || words[0] == "loop_") continue;
        if (words[0][0] == '_') {
            labels.push_back(words[0]);
        } else if (words.size() == labels.size()) {
            for (size_t k = 0; k < labels.size(); ++k) {
                if (labels[k] == "_rlnDefocusU") f.u = std::atof(words[k].c_str());
                if (labels[k] == "_rlnDefocusV") f.v = std::atof(words[k].c_str());
            }
            f.ok = true;
        }
    }
    std::ifstream o(out);
    while (std::getline(o, line)) {
        const size_t at = line.find(" leaves out ");
        if (line.rfind("The spectrum of ", 0) == 0 && at != std::string::npos)
            f.mended = std::atof(line.c_str() + at + 12);
    }
    return f;
}

// max(|dU|, |dV|) between two fits, each with U >= V (the same CTF either way).
double error(double u1, double v1, double u2, double v2) {
    if (u1 < v1) std::swap(u1, v1);
    if (u2 < v2) std::swap(u2, v2);
    return std::max(std::fabs(u1 - u2), std::fabs(v1 - v2));
}

Fit run(const std::string& vorn, const Truth& t, const std::string& mic, const std::string& tag,
        const std::string& options) {
    const std::string star = mic + "." + tag + ".star", out = mic + "." + tag + ".out";
    std::string cmd = vorn + " --apix " + t.apix + " --kV " + t.kv + " --cs " + t.cs + " --ac " + t.ac +
                      " --defH 60000 --ctfstar " + star + " " + options;
    if (t.phase != 0.0) cmd += " --phase_shift_L 0 --phase_shift_H 180 --phase_shift_S 5";
    cmd += " " + mic + " > " + out + " 2>&1";
    std::remove(star.c_str());
    const int status = std::system(cmd.c_str());
    Fit f = read_fit(star, out);
    f.ok = f.ok && status == 0;
    return f;
}

std::string cell(const Fit& f, double e) {
    char s[32];
    if (!f.ok) return "no fit";
    std::snprintf(s, sizeof s, "%.0f", e);
    return s;
}

// The folder of this program's own file.
std::string own_folder() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string s(path);
    const size_t slash = s.rfind('/');
    return slash == std::string::npos ? "." : s.substr(0, slash);
}

bool runnable(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // This bench is built beside the program (build/release), two folders
    // below the project, whose shared data lie beside it.
    const std::string here = own_folder();
    std::string vorn = here + "/vorn", before, data = here + "/../../../shared/testdata/sim";
    std::vector<std::string> only, pick;
    bool keep = false;
    int crop = 0, runs = 1;
    unsigned seed = 1000;
    std::string options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool v = i + 1 < argc;
        if (a == "--vorn" && v)
            vorn = argv[++i];
        else if (a == "--before" && v)
            before = argv[++i];
        else if (a == "--data" && v)
            data = argv[++i];
        else if (a == "--only" && v)
            only = word_list(argv[++i]);
        else if (a == "--defects" && v)
            pick = word_list(argv[++i]);
        else if (a == "--crop" && v)
            crop = std::atoi(argv[++i]);
        else if (a == "--runs" && v)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--seed" && v)
            seed = (unsigned)std::strtoul(argv[++i], nullptr, 10);
        else if (a == "--options" && v)
            options = argv[++i];
        else if (a == "--keep")
            keep = true;
        else {
            std::fprintf(stderr,
                         "usage: defects [--vorn PATH] [--before PATH] [--data DIR] [--only sim01,sim02] "
                         "[--defects 'hot 200 x50,disc r250 10%%'] [--crop N] [--options WORDS] [--runs N] [--seed N] [--keep]\n");
            return 2;
        }
    }
    for (const std::string& program : {vorn, before})
        if (!program.empty() && !runnable(program)) {
            std::fprintf(stderr, "defects: no program to run at %s (give it with --vorn or --before)\n",
                         program.c_str());
            return 2;
        }
    std::vector<Truth> sims;
    for (const Truth& t : read_truth(data))
        if (only.empty() ||
            std::any_of(only.begin(), only.end(), [&](const std::string& o) { return t.file.rfind(o, 0) == 0; }))
            sims.push_back(t);
    if (sims.empty()) {
        std::fprintf(stderr, "defects: no simulated micrograph with its truth in %s (give the folder with --data)\n",
                     data.c_str());
        return 2;
    }
    real_data = data + "/../real";
    std::vector<NamedDefect> sets;
    for (const NamedDefect& d : defect_sets())
        if (pick.empty() || d.name == "none" || std::find(pick.begin(), pick.end(), d.name) != pick.end())
            sets.push_back(d);
    char tmpl[] = "/tmp/vorn-defects-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) {
        std::fprintf(stderr, "defects: cannot make a working folder under /tmp\n");
        return 2;
    }
    const std::string work = made;
    struct Program {
        std::string tag, path;
    };
    std::vector<Program> programs;
    if (!before.empty()) programs.push_back({"before", before});
    programs.push_back({"after", vorn});

    // fits[program][set][sim][run]; the share left out is the program's own.
    std::map<std::string, std::vector<std::vector<std::vector<Fit>>>> fits;
    for (const Program& p : programs)
        fits[p.tag].assign(sets.size(), std::vector<std::vector<Fit>>(sims.size(), std::vector<Fit>((size_t)runs)));
    for (size_t s = 0; s < sims.size(); ++s) {
        Image clean = read_image(data + "/" + sims[s].file);
        if (crop > 0 && crop < clean.nx && crop < clean.ny) {
            std::vector<float> c((size_t)crop * crop);
            for (int y = 0; y < crop; ++y)
                std::copy_n(clean.px.begin() + (long)y * clean.nx, crop, c.begin() + (long)y * crop);
            clean.px = c;
            clean.nx = clean.ny = crop;
        }
        for (size_t d = 0; d < sets.size(); ++d) {
            Image m = clean;
            std::mt19937 rng(seed + (unsigned)d);
            sets[d].add(m, rng);
            const std::string mic = work + "/" + std::to_string(d) + "_" + sims[s].file;
            mrcf_write_xyz_data(mic.c_str(), m.px.data(), m.nx, m.ny, 1);
            for (const Program& p : programs)
                for (int r = 0; r < runs; ++r)
                    fits[p.tag][d][s][(size_t)r] = run(p.path, sims[s], mic, p.tag + std::to_string(r), options);
            if (!keep) std::remove(mic.c_str());
            std::fprintf(stderr, ".");
        }
    }
    std::fprintf(stderr, "\n");
    // A program that fits none of the clean micrographs is not running as it should.
    for (const Program& p : programs) {
        bool any = false;
        for (size_t s = 0; s < sims.size(); ++s)
            for (const Fit& f : fits[p.tag][0][s]) any = any || f.ok;
        if (!any) {
            std::fprintf(stderr, "defects: %s fitted none of the clean micrographs; its outputs are in %s\n",
                         p.path.c_str(), work.c_str());
            return 1;
        }
    }

    std::printf("max(|dU|, |dV|) in A, %s%s; --defH 60000, defaults otherwise\n",
                before.empty() ? "this build" : "before -> after",
                runs > 1 ? (", " + std::to_string(runs) + " runs each").c_str() : "");
    size_t width = 8;
    for (int against = 0; against < 2; ++against) {
        std::vector<std::vector<std::string>> rows;
        for (size_t d = 0; d < sets.size(); ++d) {
            if (against == 1 && d == 0) continue;
            std::vector<std::string> row{sets[d].name};
            double left = 0;
            for (size_t s = 0; s < sims.size(); ++s) {
                std::string text;
                for (const Program& p : programs) {
                    const Fit& c = fits[p.tag][0][s][0];
                    std::string runs_text;
                    for (const Fit& f : fits[p.tag][d][s]) {
                        const double e =
                            against == 0 ? error(f.u, f.v, sims[s].u, sims[s].v) : error(f.u, f.v, c.u, c.v);
                        runs_text += (runs_text.empty() ? "" : "/") + cell(f, e);
                    }
                    text += (text.empty() ? "" : " -> ") + runs_text;
                }
                for (const Fit& f : fits["after"][d][s]) left = std::max(left, f.mended);
                row.push_back(text);
                width = std::max(width, text.size());
            }
            char l[32];
            std::snprintf(l, sizeof l, "%.1f", left);
            if (against == 0) row.push_back(l);
            rows.push_back(row);
        }
        std::printf("\n%s\n",
                    against == 0 ? "against the truth" : "against the same program's fit of the clean micrograph");
        std::printf("%-24s", "defect");
        for (const Truth& t : sims) std::printf(" %*s", (int)width, t.file.substr(0, 5).c_str());
        if (against == 0) std::printf(" %8s", "left out%");
        std::printf("\n");
        for (const std::vector<std::string>& row : rows) {
            std::printf("%-24s", row[0].c_str());
            for (size_t k = 1; k <= sims.size(); ++k) std::printf(" %*s", (int)width, row[k].c_str());
            if (against == 0) std::printf(" %8s", row.back().c_str());
            std::printf("\n");
        }
    }
    if (keep)
        std::printf("\noutputs in %s\n", work.c_str());
    else {
        const std::string rm = "rm -rf " + work;
        if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "defects: could not remove %s\n", work.c_str());
    }
    return 0;
}
