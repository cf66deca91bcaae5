// The plane of the micrograph's level: fitted robustly to the levels of the
// cells of its brightest part, so that a ramp of the ice is no area and
// contamination may cover most of the micrograph.
#define VORN_UNIT "src/ctf"
#include "ctf_mend_steps.h"

#include <algorithm>
#include <cmath>

#include "robust_stats.h"

namespace mend {

// The plane fitted by least squares to the cells marked in use, each weighted
// by its pixels; the old plane where they do not fix one.
Plane fit_plane(const Plane& old, const std::vector<float>& v, const std::vector<float>& pixels,
                const std::vector<char>& use, int cx, int cy, double narrow) {
    double m[3][3] = {}, r[3] = {};
    for (int j = 0; j < cy; ++j)
        for (int i = 0; i < cx; ++i) {
            const size_t c = (size_t)j * cx + i;
            if (!use[c]) continue;
            const double e[3] = {1.0, 2.0 * (i + 0.5) / cx - 1.0, 2.0 * (j + 0.5) / cy - 1.0}, w = pixels[c];
            for (int p = 0; p < 3; ++p) {
                r[p] += w * e[p] * v[c];
                for (int q = 0; q < 3; ++q) m[p][q] += w * e[p] * e[q];
            }
        }
    for (int p = 1; p < 3 && m[0][0] > 0.0; ++p) {
        const double centre = m[0][p] / m[0][0], spread = m[p][p] / m[0][0] - centre * centre;
        if (spread >= narrow * narrow) continue;
        for (int q = 0; q < 3; ++q) m[p][q] = m[q][p] = q == p ? 1.0 : 0.0;
        r[p] = 0.0;
    }
    // Cramer's rule on the 3 x 3 normal equations.
    const auto det = [](const double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const double d = det(m);
    if (!(std::fabs(d) > 1e-12 * std::pow(m[0][0], 3))) return old;
    double s[3];
    for (int p = 0; p < 3; ++p) {
        double t[3][3];
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) t[a][b] = b == p ? r[a] : m[a][b];
        s[p] = det(t) / d;
    }
    Plane out;
    out.a = s[0], out.b = s[1], out.c = s[2];
    return out;
}

namespace {

// The deviation of a normal distribution over the lower quartile of its
// values' sizes, 1 / Phi^-1(5/8).
constexpr double kQuartileToDeviation = 1.0 / 0.31863936396437514;

// The cells' spread about the level, of their residuals r (reordered): their
// robust deviation, or that read from the lower quartile of their sizes where
// it is lower. Where a dark area covers nearly half of the micrograph, the
// median absolute deviation spans both levels and would make them one; the
// lower quartile still lies within the level part.
float cell_spread(std::vector<float>& r) {
    if (r.empty()) return 0.0f;
    std::vector<float> size(r.size());
    for (size_t k = 0; k < r.size(); ++k) size[k] = std::fabs(r[k]);
    std::nth_element(size.begin(), size.begin() + (long)(size.size() / 4), size.end());
    const float quartile = (float)(size[size.size() / 4] * kQuartileToDeviation), robust = cpu_robust_deviation(r);
    return quartile > 0.0f ? std::min(robust, quartile) : robust;
}

// The plane of the level robustly fitted to the cells that hold data from the
// level start: refitted to the cells near it until it settles, near being
// within MEND_LEVEL_FIT_CELL_DEVIATIONS of the cells' own deviations about it
// (at least of the deviation the noise gives a cell's mean), and bound, how
// far an area lies, the larger of the noise's and the cells' own deviations
// times their factors. The cells' residuals come back in r, and the
// cells' own term of the bound in cell_bound.
Plane fit_level(const MicMend& m, float start, const std::vector<float>& mean, const std::vector<float>& pixels,
                const std::vector<char>& data, std::vector<float>& r, float& bound, float& cell_bound) {
    const size_t n = mean.size();
    Plane plane;
    plane.a = start;
    std::vector<char> use(n);
    std::vector<float> work;
    size_t step = n > kCellSample ? (n + kCellSample - 1) / kCellSample : 1;
    if (step > 1 && step % 2 == 0) ++step;
    for (int round = 0;; ++round) {
        for (int j = 0; j < m.cy; ++j)
            for (int i = 0; i < m.cx; ++i) {
                const size_t c = (size_t)j * m.cx + i;
                r[c] = (float)(mean[c] - plane.at(i, j, m.cx, m.cy));
            }
        // The cells' spread about the level, of those near it (of an evenly
        // spread sample of them).
        work.clear();
        for (size_t c = 0; c < n; c += step)
            if (round == 0 ? data[c] != 0 : use[c] != 0) work.push_back(r[c]);
        const float spread = cell_spread(work);
        cell_bound = MEND_AREA_CELL_DEVIATIONS * spread;
        bound = std::max(MEND_AREA_DEVIATIONS * m.noise, cell_bound);
        const float fit_bound = MEND_LEVEL_FIT_CELL_DEVIATIONS * std::max(spread, m.noise / (float)MEND_CELL);
        if (round == 4) return plane;
        bool same = round > 0;
        for (size_t c = 0; c < n; ++c) {
            const char near = data[c] && std::fabs(r[c]) <= fit_bound;
            same = same && use[c] == near;
            use[c] = near;
        }
        if (same) return plane;
        plane = fit_plane(plane, mean, pixels, use, m.cx, m.cy, kLevelNarrowSpan);
    }
}

}  // namespace

// The level is that of the brightest part of the micrograph's data that
// covers MEND_LEVEL_SHARE of it at least and shows the specimen's structure:
// contamination, bars and thick ice are darker than the specimen's thin ice,
// and they may cover most of it; a small bright part, or one of shot noise
// alone (a hole in the ice), is an area.
Level find_level(const MicMend& m, const Cells& cells) {
    const std::vector<float>&mean = cells.mean, &pixels = cells.pixels;
    const std::vector<char>& data = cells.data;
    const size_t n = mean.size();
    double all = 0.0;
    std::vector<float> work;
    for (size_t c = 0; c < n; ++c)
        if (data[c]) work.push_back(mean[c]), all += pixels[c];
    Level level;
    level.r.resize(n);
    float start = median_in_place(work);
    for (int part = 0; part < 3; ++part) {
        level.plane = fit_level(m, start, mean, pixels, data, level.r, level.bound, level.cell_bound);
        work.clear();
        double above = 0.0;
        for (size_t c = 0; c < n; ++c)
            if (data[c] && level.r[c] > level.bound) work.push_back(mean[c]), above += pixels[c];
        if (above < MEND_LEVEL_SHARE * all) break;
        // A bright part whose cells vary no more than its noise gives them (a
        // hole of vacuum) is an area, not the level.
        std::vector<float> spread(work);
        if (cpu_robust_deviation(spread) < MEND_SPECIMEN_STRUCTURE * m.noise / (float)MEND_CELL) break;
        start = median_in_place(work);
    }
    return level;
}

}  // namespace mend
