// Fuzz target of the input CTF STAR readers (--input_ctfstar): the start CTF
// and the micrograph name of each data row. Input: the file itself.
// Oracle: an independent model of the file as whole lines (a line is one line
// whatever its length, its text ending at a NUL byte) gives the rows a sound
// reader keeps: exactly as many words as the table has labels (a quoted value
// one word, a comment after the values cut), no header line, label or
// comment, every CTF value a whole number finite in single precision, the
// defocus within VORN_DEFOCUS_MAX and the name shorter than a name buffer. The
// table is the file's first, as its header of known labels gives it, when that
// header names the micrographs and has another label; otherwise the first loop
// table that holds _rlnMicrographName (RELION 3.1 and later), whose rows take
// the voltage, Cs and amplitude contrast of their optics group, a row of the
// first other table that holds _rlnOpticsGroup. The three readers must give
// exactly these rows, in order, with these values; a start CTF is valid only
// with both defocus columns.
#include <cerrno>
#include <climits>
#include <cmath>
#include <functional>
#include <map>

#include "ctf.h"
#include "fuzz_harness.h"
#include "starfile.h"
#include "str_utils.h"

namespace {

const char* const HEAD_SPACE = " \t\n\r";  // header lines are cut at these alone

bool begins(const std::string& w, const char* p) { return w.compare(0, std::strlen(p), p) == 0; }
bool section(const std::string& w) { return begins(w, "data_") || begins(w, "loop_"); }
bool label(const std::vector<std::string>& w) {
    return w.size() >= 2 && w[1][0] == '#' && is_star_head_keyword(w[0].c_str());
}

// A column number after '#': what strtol reads of it, -1 when that does not fit an int.
int column_number(const std::string& w) {
    errno = 0;
    const long long v = std::strtoll(w.c_str() + 1, nullptr, 10);
    return (errno == ERANGE || v < INT_MIN || v > INT_MAX) ? -1 : (int)v;
}

struct Row {
    std::string name;  // empty without a name column
    CTF_INFO ctf;
};

struct Model {
    std::vector<Row> rows;
    bool named = false;
    bool has_U = false, has_V = false, has_A = false;  // the defocus triples read 0 without the column
};

// A row of a table of n labels: n words (fuzz::star_words_of), no header
// line, label or item.
bool is_row(const std::vector<std::string>& w, size_t n) {
    return w.size() == n && n > 0 && !(n <= 2 && is_star_head_keyword(w[0].c_str())) && !label(w) &&
           !section(w[0]) && w[0][0] != ';' && w[0][0] != '_';
}

// A loop table: its labels, and the lines (1-based, inclusive) its rows may lie on.
struct Loop {
    std::vector<std::string> labels;
    size_t first = 0, last = 0;
    int column(const char* l) const {
        for (size_t k = 0; k < labels.size(); ++k)
            if (labels[k] == l) return (int)k + 1;
        return 0;
    }
};

// Loops begin at "loop_" and take the labels ("_" words) that follow; a block,
// another loop or an item outside a loop ends one; comments end nothing.
std::vector<Loop> loops_of(const std::vector<std::string>& lines) {
    std::vector<Loop> loops;
    bool open = false, in_labels = false;
    auto close = [&](size_t last) {
        if (open) loops.back().last = last;
        open = in_labels = false;
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t number = i + 1;
        const std::vector<std::string> w = fuzz::star_words_of(lines[i]);
        if (w.empty()) continue;
        if (begins(w[0], "data_")) {
            close(number - 1);
        } else if (begins(w[0], "loop_")) {
            close(number - 1);
            loops.push_back(Loop{{}, number + 1, 0});
            open = in_labels = true;
        } else if (w[0][0] == '_') {
            if (!in_labels) {
                close(number - 1);
            } else {
                loops.back().labels.push_back(w[0]);
                loops.back().first = number + 1;
            }
        } else {
            in_labels = false;
        }
    }
    close(lines.size());
    return loops;
}

using Field = float CTF_INFO::*;

// The values an optics group gives the CTF of its rows.
using Optics = std::vector<std::pair<Field, float>>;

// The groups of an optics table by their number's word; a row with a value
// that is not a number gives none, and the first row of a number stands.
std::map<std::string, Optics> optics_of(const std::vector<std::string>& lines, const Loop& t) {
    const int group = t.column("_rlnOpticsGroup");
    const int apix = t.column("_rlnMicrographPixelSize") > 0 ? t.column("_rlnMicrographPixelSize")
                                                              : t.column("_rlnMicrographOriginalPixelSize");
    const std::pair<int, Field> fields[] = {{t.column("_rlnVoltage"), &CTF_INFO::kV},
                                            {t.column("_rlnSphericalAberration"), &CTF_INFO::Cs},
                                            {t.column("_rlnAmplitudeContrast"), &CTF_INFO::AC},
                                            {apix, nullptr}};
    std::map<std::string, Optics> groups;
    for (size_t i = t.first; i <= t.last && i <= lines.size(); ++i) {
        const std::vector<std::string> w = fuzz::star_words_of(lines[i - 1]);
        if (!is_row(w, t.labels.size())) continue;
        // A group is a whole number.
        int number;
        if (!fuzz::int_word(w[(size_t)group - 1], number)) continue;
        Optics o;
        bool ok = true;
        for (const auto& [col, field] : fields) {
            float v;
            if (col > 0 && !fuzz::real_word(w[(size_t)col - 1], v)) ok = false;
            if (col > 0 && ok && field != nullptr) o.push_back({field, v});
        }
        if (ok) groups.emplace(w[(size_t)group - 1], o);
    }
    return groups;
}

Model expected_rows(const std::vector<std::string>& lines) {
    // The header: up to 512 lines; label lines recorded, blank and section lines passed over.
    std::vector<std::pair<std::string, int>> labels;
    for (size_t i = 0; i < lines.size() && i < STAR_HEAD_MAX_LABELS; ++i) {
        // A comment ends the header; a line of blanks and a comment after them is blank.
        const size_t first = lines[i].find_first_not_of(HEAD_SPACE);
        if (first != std::string::npos && lines[i][first] == '#') break;
        std::vector<std::string> w = fuzz::star_words_of(lines[i]);
        if (w.size() > 2) w.resize(2);
        if (w.empty() || section(w[0])) continue;
        if (!label(w)) break;
        labels.push_back({w[0], column_number(w[1])});
    }
    int c = (int)labels.size();
    auto written = [&](const char* name) {
        int col = 0;
        for (const auto& [l, k] : labels)
            if (l == name) col = k;
        return col;
    };
    auto column = [&](const char* name) {
        const int col = written(name);
        return col >= 1 && col <= c ? col : 0;
    };
    // The table of the rows: its column of each label, its width and lines.
    std::function<int(const char*)> col = column;
    bool header_table = true;
    size_t first = 1, last = lines.size();
    int group = 0;
    std::map<std::string, Optics> optics;
    if (written("_rlnMicrographName") == 0 || c <= 1) {
        const std::vector<Loop> loops = loops_of(lines);
        size_t mics = 0;
        while (mics < loops.size() && loops[mics].column("_rlnMicrographName") == 0) ++mics;
        if (mics < loops.size()) {
            const Loop t = loops[mics];
            header_table = false;
            col = [t](const char* name) { return t.column(name); };
            c = (int)t.labels.size();
            first = t.first;
            last = t.last;
            size_t o = 0;
            while (o < loops.size() && (o == mics || loops[o].column("_rlnOpticsGroup") == 0)) ++o;
            if (o < loops.size() && t.column("_rlnOpticsGroup") > 0) {
                group = t.column("_rlnOpticsGroup");
                optics = optics_of(lines, loops[o]);
            }
        }
    }
    const int name_col = col("_rlnMicrographName");
    const std::pair<const char*, float CTF_INFO::*> fields[] = {
        {"_rlnDefocusU", &CTF_INFO::U},           {"_rlnDefocusV", &CTF_INFO::V},
        {"_rlnDefocusAngle", &CTF_INFO::A},       {"_rlnVoltage", &CTF_INFO::kV},
        {"_rlnSphericalAberration", &CTF_INFO::Cs}, {"_rlnAmplitudeContrast", &CTF_INFO::AC},
        {"_rlnBfactor", &CTF_INFO::B},            {"_rlnPhaseShift", &CTF_INFO::P}};
    Model m;
    m.named = name_col > 0;
    m.has_U = col("_rlnDefocusU") > 0;
    m.has_V = col("_rlnDefocusV") > 0;
    m.has_A = col("_rlnDefocusAngle") > 0;
    if (header_table && c <= 1) return m;  // a header of one label gives no rows: every line would be one
    for (size_t i = first; i <= last && i <= lines.size(); ++i) {
        const std::vector<std::string> w = fuzz::star_words_of(lines[i - 1]);
        if (!is_row(w, (size_t)c)) continue;
        Row r{"", CTF_INFO{300.0f, 2.7f, 0.1f, 0.0f, 20000.0f, 20000.0f, 0.0f, 150.0f}};
        bool ok = true;
        for (const auto& [l, field] : fields) {
            const int k = col(l);
            if (k > 0 && !fuzz::real_word(w[(size_t)k - 1], r.ctf.*field)) ok = false;
        }
        if (!ok || std::fabs(r.ctf.U) > VORN_DEFOCUS_MAX || std::fabs(r.ctf.V) > VORN_DEFOCUS_MAX) continue;
        if (name_col > 0) {
            r.name = w[(size_t)name_col - 1];
            if (r.name.size() >= VORN_NAME_LEN) continue;
        }
        if (group > 0) {
            const auto g = optics.find(w[(size_t)group - 1]);
            if (g == optics.end()) continue;
            for (const auto& [field, v] : g->second) r.ctf.*field = v;
        }
        m.rows.push_back(r);
    }
    return m;
}

bool same(const CTF_INFO& a, const CTF_INFO& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void read_and_compare(const char* name, const Model& want) {
    const size_t n = want.rows.size();
    CTF_INFO* info = get_all_ctfinfo_from_ctfstar(name);
    float3* uva = get_all_defocus_from_ctfstar(name);
    for (size_t k = 0; k < n; ++k) {
        const CTF_INFO& w = want.rows[k].ctf;
        if (!same(info[k], w)) fuzz::finding("a CTF record differs from its row");
        const float3 t = make_float3(want.has_U ? w.U : 0.0f, want.has_V ? w.V : 0.0f, want.has_A ? w.A : 0.0f);
        if (std::memcmp(&uva[k], &t, sizeof t) != 0) fuzz::finding("a defocus triple differs from its row");
    }
    std::free(info);
    std::free(uva);

    // The list holds one command-line name before the file's.
    const size_t room = n + 2;
    CTF_INIT* init = fuzz::scratch<CTF_INIT>(room, CTF_INIT{-1, {}});
    char** names = fuzz::scratch<char*>(room, nullptr);
    int count = 1;
    const int added = get_all_initctf_from_ctfstar(name, init, names, count);
    const size_t named = want.named ? n : 0;
    if (added != (int)named || count != 1 + added) fuzz::finding("the micrograph list differs from the named rows");
    if (init[0].valid != -1 || names[0] != nullptr || init[named + 1].valid != -1)
        fuzz::finding("an entry written outside the rows");
    for (size_t k = 0; k < named; ++k) {
        const Row& r = want.rows[k];
        if (names[k + 1] == nullptr || r.name != names[k + 1]) fuzz::finding("a micrograph name differs from its row");
        const bool valid = want.has_U && want.has_V && r.ctf.U != 0.0f && r.ctf.V != 0.0f;
        if (!same(init[k + 1].ctf, r.ctf) || init[k + 1].valid != (valid ? 1 : 0))
            fuzz::finding("a start CTF differs from its row");
        std::free(names[k + 1]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    const std::string head = "\ndata_\n\nloop_\n_rlnMicrographName #1\n_rlnDefocusU #2\n_rlnDefocusV #3\n"
                             "_rlnDefocusAngle #4\n_rlnPhaseShift #5\n";
    fuzz::Seeds seeds = {
        {"plain", head + "a.mrc 20000 21000 45 0\nb.mrc 15000 15500 -10 90\n"},
        {"damaged", head + "a.mrc 1e39 21000 45 0\nb.mrc nan 1 2 3\nc.mrc 1e30 1 2 3\n# a b c d\nd.mrc 1 2\n"
                           "e.mrc 0 0 0 0\nf.mrc 1.5e3 -2e2 +3. .5\n"},
        {"long", head + std::string(1100, 'd') + " 20000 19000 0 0\n" + std::string(1020, 'e') + " 1 2 3 4\n"},
        {"columns", "loop_\n_rlnDefocusV #1\n_rlnVoltage #2\n_rlnMicrographName #9\n1 2 3\n"
                    "data_\n_rlnBfactor #2\n4 5 6 \v\n"},
        {"optics", "\n# version 30001\n\ndata_optics\n\nloop_ \n_rlnOpticsGroupName #1 \n_rlnOpticsGroup #2 \n"
                   "_rlnMicrographOriginalPixelSize #3 \n_rlnVoltage #4 \n_rlnSphericalAberration #5 \n"
                   "_rlnAmplitudeContrast #6 \n_rlnMicrographPixelSize #7 \ng1 1 0.5 300 2.7 0.1 1.0 \n"
                   "g2 2 1.35 200 2.0 0.07 1.35 \n \n\n# version 30001\n\ndata_micrographs\n\nloop_ \n"
                   "_rlnMicrographName #1 \n_rlnOpticsGroup #2 \n_rlnDefocusU #3 \n_rlnDefocusV #4 \n"
                   "a.mrc 1 8000 7500 \nb.mrc 2 12000 11000 \nc.mrc 3 9000 9000 \n"},
        {"list", "data_\nloop_\n_rlnMicrographName #1\na.mrc\n# b.mrc\nc.mrc\n"},
    };
    fuzz::start(*argc, *argv, seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = fuzz::write_input("in.star", data, size);
    const Model want = expected_rows(fuzz::whole_lines_of(data, size));
    fuzz::reject_or_run([&] { read_and_compare(path.c_str(), want); });
    return 0;
}
