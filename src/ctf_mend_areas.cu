// The parts of the micrograph: each connected area far from the level, and
// the level part, tested for the specimen against the part most of the
// micrograph is like, by the rings they carry in the fit band (ctf_mend_rings)
// and, where those cannot be compared, by how far their cells' levels vary
// beyond their pixels' noise. One that carries it is kept, brought to the
// plane's level and the level part's scale; one that does not is filled; so
// is a compact part of the level part, beyond the cells' own spread but within
// the noise's bound, that holds shot noise alone at its counts (a hole of
// vacuum).
#define VORN_UNIT "src/ctf"
#include "ctf_mend_steps.h"

#include <algorithm>
#include <cmath>

#include "robust_stats.h"

namespace mend {
namespace {

// Numbers each connected (8 neighbours) group of free cells (label 0) that
// join (join(c)) from a seed (seed(c)), from next on; returns the next number.
template <class Seed, class Join>
int label_groups(const MicMend& m, std::vector<int>& label, int next, Seed seed, Join join) {
    std::vector<int> stack;
    for (size_t c0 = 0; c0 < label.size(); ++c0) {
        if (label[c0] != 0 || !seed(c0)) continue;
        label[c0] = next;
        stack.assign(1, (int)c0);
        while (!stack.empty()) {
            const int c = stack.back(), i = c % m.cx, j = c / m.cx;
            stack.pop_back();
            for (int b = std::max(0, j - 1); b <= std::min(m.cy - 1, j + 1); ++b)
                for (int a = std::max(0, i - 1); a <= std::min(m.cx - 1, i + 1); ++a) {
                    const size_t q = (size_t)b * m.cx + a;
                    if (label[q] != 0 || !join(q)) continue;
                    label[q] = next;
                    stack.push_back((int)q);
                }
        }
        ++next;
    }
    return next;
}

// Part labels of the cells: no data, the level part, and each connected
// (8 neighbours) area of cells beyond bound from the level, numbered from 1.
// An area of fewer than MEND_PART_CELLS cells, too small to be tested, takes
// in the cells beyond grow joined to it (and the small areas they join) where
// they make it large enough to be tested.
int label_parts(const MicMend& m, const std::vector<float>& r, float bound, float grow, const std::vector<char>& data,
                std::vector<int>& label) {
    const size_t n = r.size();
    label.assign(n, 0);
    for (size_t c = 0; c < n; ++c)
        if (!data[c]) label[c] = kNoData;
    const auto beyond = [&](size_t c) { return std::fabs(r[c]) > bound; };
    const int parts = label_groups(m, label, 1, beyond, beyond);
    if (!(grow < bound)) return parts;
    std::vector<int> cells((size_t)parts, 0), number((size_t)parts, 0);
    for (size_t c = 0; c < n; ++c)
        if (label[c] > 0) ++cells[(size_t)label[c]];
    int next = 1;
    for (int p = 1; p < parts; ++p)
        if (cells[(size_t)p] >= MEND_PART_CELLS) number[(size_t)p] = next++;
    if (next == parts) return parts;
    std::vector<char> small(n, 0);
    for (size_t c = 0; c < n; ++c)
        if (label[c] > 0) {
            small[c] = number[(size_t)label[c]] == 0;
            label[c] = number[(size_t)label[c]];
        }
    const int grown = label_groups(
        m, label, next, [&](size_t c) { return small[c] != 0; },
        [&](size_t c) { return small[c] != 0 || std::fabs(r[c]) > grow; });
    // One still too small to be tested keeps only its own cells.
    std::vector<int> inner((size_t)grown, 0);
    for (int j = 0; j < m.cy; ++j)
        for (int i = 0; i < m.cx; ++i) {
            const int p = label[(size_t)j * m.cx + i];
            bool in = p >= next;
            for (int b = std::max(0, j - 1); in && b <= std::min(m.cy - 1, j + 1); ++b)
                for (int a = std::max(0, i - 1); in && a <= std::min(m.cx - 1, i + 1); ++a)
                    in = label[(size_t)b * m.cx + a] == p;
            if (in) ++inner[(size_t)p];
        }
    for (size_t c = 0; c < n; ++c)
        if (label[c] >= next && inner[(size_t)label[c]] < MEND_PART_CELLS && !small[c]) label[c] = 0;
    return grown;
}

// Each part's pixels, noise and structure. A part is tested on its inner
// cells (whole cells whose neighbours in the grid are all of it): its noise
// is the median of their pixels' deviations (of an evenly spread sample of
// them), its structure the robust spread of their levels about a plane
// fitted to them over the noise's share of a cell's mean.
std::vector<Part> test_parts(const MicMend& m, const float* d_image, const std::vector<float>& mean,
                             const std::vector<float>& pixels, const std::vector<int>& label, int parts) {
    std::vector<Part> part((size_t)parts);
    std::vector<std::vector<int>> inner((size_t)parts);
    const float whole = (float)(MEND_CELL * MEND_CELL);
    for (int j = 0; j < m.cy; ++j)
        for (int i = 0; i < m.cx; ++i) {
            const size_t c = (size_t)j * m.cx + i;
            const int p = label[c];
            if (p == kNoData) continue;
            part[(size_t)p].pixels += pixels[c];
            part[(size_t)p].level += (double)mean[c] * pixels[c];
            ++part[(size_t)p].cells;
            bool in = pixels[c] == whole;
            for (int b = std::max(0, j - 1); in && b <= std::min(m.cy - 1, j + 1); ++b)
                for (int a = std::max(0, i - 1); in && a <= std::min(m.cx - 1, i + 1); ++a)
                    in = label[(size_t)b * m.cx + a] == p;
            if (in) inner[(size_t)p].push_back((int)c);
        }
    for (int p = 0; p < parts; ++p) {
        const std::vector<int>& cells = inner[(size_t)p];
        if (part[(size_t)p].pixels > 0.0) part[(size_t)p].level /= part[(size_t)p].pixels;
        part[(size_t)p].inner = (int)cells.size();
        if ((int)cells.size() < MEND_PART_CELLS) continue;
        std::vector<int> sample;
        const size_t step = (cells.size() + kCellSample - 1) / kCellSample;
        for (size_t q = 0; q < cells.size(); q += step) sample.push_back(cells[q]);
        std::vector<float> dev = cell_deviations(m, d_image, sample);
        const float noise = median_in_place(dev);
        if (!(noise > 0.0f)) continue;
        std::vector<char> use(mean.size(), 0);
        for (int c : cells) use[(size_t)c] = 1;
        std::vector<float> work;
        for (int c : cells) work.push_back(mean[(size_t)c]);
        Plane start;
        start.a = median_in_place(work);
        const Plane plane = fit_plane(start, mean, pixels, use, m.cx, m.cy);
        work.clear();
        for (int c : cells) work.push_back((float)(mean[(size_t)c] - plane.at(c % m.cx, c / m.cx, m.cx, m.cy)));
        part[(size_t)p].noise = noise;
        part[(size_t)p].structure = mad_deviation(work) * (float)MEND_CELL / noise;
    }
    return part;
}

// Areas whose level lies within the level's bound, but beyond the cells' own
// term of it, that hold shot noise alone: a hole of vacuum a little brighter
// than the ice, whose white noise would drown the rings. Taken from the level
// part where they are compact (half their cells inner at least), show none of
// the specimen's structure the level part shows, and have the noise shot
// noise gives at their counts; each is added to the labels as an area of its
// own. Where the level part shows no specimen, nothing is added.
int add_flat_areas(const MicMend& m, const float* d_image, const std::vector<float>& mean,
                   const std::vector<float>& pixels, const std::vector<float>& r, float cell_bound,
                   const std::vector<char>& data, std::vector<int>& label, int parts) {
    std::vector<float> rest(r);
    for (size_t c = 0; c < rest.size(); ++c)
        if (label[c] != 0) rest[c] = 0.0f;
    std::vector<int> loose;
    const int found = label_parts(m, rest, cell_bound, cell_bound, data, loose);
    if (found == 1) return parts;
    std::vector<int> trial(label);
    for (size_t c = 0; c < trial.size(); ++c)
        if (loose[c] > 0) trial[c] = parts + loose[c] - 1;
    const std::vector<Part> part = test_parts(m, d_image, mean, pixels, trial, parts + found - 1);
    const Part& level = part[0];
    if (!(level.structure >= MEND_SPECIMEN_STRUCTURE) || !(level.level > 0.0) || !(level.noise > 0.0f)) return parts;
    int next = parts;
    for (int q = 1; q < found; ++q) {
        const Part& a = part[(size_t)(parts + q - 1)];
        const bool compact = a.structure > 0.0f && 2 * a.inner >= a.cells;
        const bool plain = a.structure - 1.0f < MEND_SPECIMEN_SHARE * (level.structure - 1.0f);
        const double counts = a.level / level.level, variance = std::pow((double)a.noise / level.noise, 2);
        const bool shot = counts > 0.0 && std::fabs(variance / counts - 1.0) <= MEND_SHOT_NOISE_TOLERANCE;
        if (!(compact && plain && shot)) continue;
        for (size_t c = 0; c < label.size(); ++c)
            if (loose[c] == q) label[c] = next;
        ++next;
    }
    return next;
}

// The reference for the specimen test: the part most of the micrograph is
// like, the largest whose structure shows the specimen and, where the fit band
// is set and some part shows rings in it, whose own rings show (a dark
// contamination has a great deal of structure and no rings). Its ring profile
// comes back in rings (none where no part shows rings); no reference where no
// part shows the specimen's structure.
constexpr size_t kNone = ~(size_t)0;
size_t reference_part(const MicMend& m, const float* d_image, const std::vector<int>& label,
                      const std::vector<Part>& part, RingReference& rings) {
    std::vector<size_t> order;
    for (size_t p = 0; p < part.size(); ++p)
        if (part[p].structure >= MEND_SPECIMEN_STRUCTURE) order.push_back(p);
    if (order.empty()) return kNone;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return part[a].pixels > part[b].pixels; });
    if (!ring_band_set(m)) return order[0];
    for (size_t p : order) {
        RingReference own = ring_reference(m, d_image, label, (int)p);
        if (own.power > MEND_RING_EVIDENCE * own.spread) {
            rings = std::move(own);
            return p;
        }
    }
    return order[0];
}

// Whether a part carries the specimen as the reference does. Where both show
// rings, a part is filled only on evidence that it carries less than
// MEND_SPECIMEN_SHARE of the reference's; otherwise where its structure shows
// none of the specimen, by itself or beside the reference's. A part kept
// without evidence that it carries half of the reference's rings, whose
// relief is as far beyond the reference's as the fill's bound is below it
// (thick contamination has a great deal of relief), is kept unsure.
void judge_part(const MicMend& m, const float* d_image, const std::vector<int>& label, int p, Part& own,
                const Part& ref, const RingReference& rings) {
    const float excess = own.structure - 1.0f, ref_excess = ref.structure - 1.0f;
    bool shown = false;
    const RingShare s = rings.profile.empty() ? RingShare() : ring_share(m, d_image, label, p, rings);
    if (s.tested) {
        own.kept = s.share + MEND_RING_EVIDENCE * s.spread >= MEND_SPECIMEN_SHARE;
        shown = s.share - MEND_RING_EVIDENCE * s.spread >= MEND_SPECIMEN_SHARE;
    } else {
        own.kept = own.structure >= MEND_SPECIMEN_STRUCTURE || excess >= MEND_SPECIMEN_SHARE * ref_excess;
    }
    own.unsure = own.kept && !shown && MEND_SPECIMEN_SHARE * excess > ref_excess;
}

// Which parts are kept, and their gains. Where no part shows the specimen's
// structure the level part is kept and every area filled; otherwise the
// reference is kept, and each other tested part that carries the specimen as
// it does. An area too small to be tested is filled; a level part too small
// to be tested stands as it is.
void choose_parts(const MicMend& m, const float* d_image, const std::vector<int>& label, std::vector<Part>& part,
                  RingReference& rings) {
    const size_t ref = reference_part(m, d_image, label, part, rings);
    if (ref == kNone) {
        part[0].kept = true;
        return;
    }
    for (size_t p = 0; p < part.size(); ++p)
        if (p != ref && part[p].structure > 0.0f) judge_part(m, d_image, label, (int)p, part[p], part[ref], rings);
    part[ref].kept = true;
    if (part[0].structure == 0.0f) part[0].kept = true;
    set_gains(part);
}

}  // namespace

void set_gains(std::vector<Part>& part) {
    size_t scale = 0;
    if (!part[0].kept)
        for (size_t p = 1; p < part.size(); ++p)
            if (part[p].kept && (!part[scale].kept || part[p].pixels > part[scale].pixels)) scale = p;
    for (Part& p : part)
        p.gain = p.kept && p.noise > 0.0f && part[scale].noise > 0.0f ? part[scale].noise / p.noise : 1.0f;
    part[0].gain = 1.0f;
}

Parts find_parts(const MicMend& m, const float* d_image, const Cells& cells, Level& level) {
    const std::vector<float>&mean = cells.mean, &pixels = cells.pixels, &r = level.r;
    const std::vector<char>& data = cells.data;
    const size_t n = mean.size();
    Parts out;
    std::vector<int>& label = out.label;
    int parts = label_parts(m, r, level.bound, MEND_AREA_GROW_SHARE * level.bound, data, label);
    const float flat_bound = level.cell_bound * (MEND_FLAT_CELL_DEVIATIONS / MEND_AREA_CELL_DEVIATIONS);
    if (flat_bound < level.bound) {
        const int level_parts = parts;
        parts = add_flat_areas(m, d_image, mean, pixels, r, flat_bound, data, label, parts);
        // The level without the areas added, which lay within its bound.
        if (parts > level_parts) {
            std::vector<char> use(n);
            for (size_t c = 0; c < n; ++c) use[c] = label[c] == 0 && std::fabs(r[c]) <= level.bound;
            level.plane = fit_plane(level.plane, mean, pixels, use, m.cx, m.cy, kLevelNarrowSpan);
        }
    }
    bool any = parts > 1;
    for (size_t c = 0; c < n && !any; ++c) any = label[c] == kNoData;
    if (!any) return out;
    out.part = test_parts(m, d_image, mean, pixels, label, parts);
    choose_parts(m, d_image, label, out.part, out.rings);
    return out;
}

}  // namespace mend
