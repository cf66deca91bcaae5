// The readers of an input CTF STAR file (--input_ctfstar): the start CTF and
// the micrograph name of each data row. A file from anywhere costs a warning
// per row it cannot give, never the run: rows are whole lines whatever their
// length, and a row whose CTF value is not a number the refinement can start
// from, or whose name does not fit a name buffer, is skipped with a warning
// naming the file and line.
//
// Two layouts are read. One table whose header names the micrographs (this
// program's summary, older files) is read as the header reader gives its
// labels. A file of several data blocks (RELION 3.1 and later: a table of
// optics groups, then the micrographs with their _rlnOpticsGroup) gives its
// micrographs from the loop table that holds _rlnMicrographName, each with the
// voltage, Cs, amplitude contrast and pixel size of its optics group.
#define VORN_UNIT "src/ctf"
#include "ctf.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "starfile.h"
#include "str_utils.h"
#include "txt_file.h"

CTF_INIT ctf2d_to_ctfinit(CTF_INFO ctf) {
    CTF_INIT init;
    init.valid = (ctf.U != 0.0f && ctf.V != 0.0f) ? 1 : 0;
    init.ctf = ctf;
    return init;
}

namespace {

// Columns of the CTF labels in the rows of one file (0: absent).
struct CtfColumns {
    int name, U, V, A, kV, Cs, AC, B, P;
};

using CtfValue = float CTF_INFO::*;
using RunValue = float VORN_Para::*;

// A CTF column of a row: its label, its column and where its value goes.
struct CtfField {
    const char* label;
    int col;
    CtfValue field;
};

// A value an optics group gives its micrographs: its label in the optics
// table, the option that sets it for a run and where it goes in a start CTF
// (the pixel size has no place there). A table without the micrographs' pixel
// size may give the movies' pixel size, the same before any binning.
struct OpticsField {
    const char* label;
    const char* fallback;
    const char* option;
    RunValue run;
    CtfValue ctf;
};
const OpticsField kOpticsFields[] = {
    {"_rlnVoltage", nullptr, "kV", &VORN_Para::kV, &CTF_INFO::kV},
    {"_rlnSphericalAberration", nullptr, "cs", &VORN_Para::cs, &CTF_INFO::Cs},
    {"_rlnAmplitudeContrast", nullptr, "ac", &VORN_Para::ac, &CTF_INFO::AC},
    {"_rlnMicrographPixelSize", "_rlnMicrographOriginalPixelSize", "apix", &VORN_Para::apix, nullptr},
};

const OpticsField* optics_field(const char* option) {
    for (const OpticsField& f : kOpticsFields)
        if (std::strcmp(f.option, option) == 0) return &f;
    return nullptr;
}

// Where the micrographs of a file lie and how their rows are read.
struct CtfTable {
    CtfColumns cols{};
    int words = 0;                    // words of a row; 0 gives no rows
    long first = 1, last = LONG_MAX;  // the lines that may hold its rows
    int group = 0;                    // column of _rlnOpticsGroup when the file has an optics table
    std::map<std::string, StarOptics> optics;  // the optics groups by their number as the file writes it
};

// The CTF of one row: the defaults, then each column the file has. Why not,
// after a warning naming the file and line, when a value is not a number that
// is finite in single precision, or a defocus lies beyond VORN_DEFOCUS_MAX; "" when it is read.
std::string row_ctfinfo(char** words, const CtfColumns& cols, const char* name, long line, CTF_INFO& ctf) {
    ctf = CTF_INFO{300.0f, 2.7f, 0.1f, 0.0f, 20000.0f, 20000.0f, 0.0f, 150.0f};
    // In the order the warnings name them.
    const CtfField fields[] = {{"_rlnDefocusU", cols.U, &CTF_INFO::U},
                               {"_rlnDefocusV", cols.V, &CTF_INFO::V},
                               {"_rlnDefocusAngle", cols.A, &CTF_INFO::A},
                               {"_rlnVoltage", cols.kV, &CTF_INFO::kV},
                               {"_rlnSphericalAberration", cols.Cs, &CTF_INFO::Cs},
                               {"_rlnAmplitudeContrast", cols.AC, &CTF_INFO::AC},
                               {"_rlnBfactor", cols.B, &CTF_INFO::B},
                               {"_rlnPhaseShift", cols.P, &CTF_INFO::P}};
    for (const CtfField& f : fields) {
        if (f.col <= 0) continue;
        const char* word = words[f.col - 1];
        if (!parse_whole_float(word, ctf.*f.field)) {
            VORN_WARNING("line %ld of file %s: %s %s is not a finite single-precision number (skipped): %s\n\033[m",
                         line, name, f.label, word, words[0]);
            return std::string("its ") + f.label + " " + word + " on line " + std::to_string(line) + " of " + name +
                   " is not a finite single-precision number";
        }
    }
    if (std::fabs(ctf.U) > VORN_DEFOCUS_MAX || std::fabs(ctf.V) > VORN_DEFOCUS_MAX) {
        VORN_WARNING("line %ld of file %s: defocus %g, %g lies beyond %g A (skipped): %s\n\033[m", line, name,
                     (double)ctf.U, (double)ctf.V, (double)VORN_DEFOCUS_MAX, words[0]);
        char why[256];
        std::snprintf(why, sizeof why, "its defocus %g, %g on line %ld of %s lies beyond %g A", (double)ctf.U,
                      (double)ctf.V, line, name, (double)VORN_DEFOCUS_MAX);
        return why;
    }
    return "";
}

// A row's micrograph name must fit a name buffer whole: a cut name would be
// another file. Why not, after a warning naming the file and line; "" when it fits.
std::string name_fault(char** words, const CtfColumns& cols, const char* name, long line) {
    if (cols.name <= 0 || std::strlen(words[cols.name - 1]) < VORN_NAME_LEN) return "";
    VORN_WARNING("line %ld of file %s: the micrograph name of %zu characters does not fit in %zu (skipped)\n\033[m",
                 line, name, std::strlen(words[cols.name - 1]), VORN_NAME_LEN - 1);
    return "its name of " + std::to_string(std::strlen(words[cols.name - 1])) + " characters on line " +
           std::to_string(line) + " of " + name + " does not fit in " + std::to_string(VORN_NAME_LEN - 1);
}

CtfColumns ctf_columns(const char* name, const ParticleInfoIndex& index, int c) {
    auto column = [&](const char* label, int col) {
        return star_checked_column("get_all_ctfinfo_from_ctfstar", name, label, col, c, false);
    };
    return {column("_rlnMicrographName", index.MicrographName), column("_rlnDefocusU", index.DefocusU),
            column("_rlnDefocusV", index.DefocusV),          column("_rlnDefocusAngle", index.DefocusAngle),
            column("_rlnVoltage", index.Voltage),            column("_rlnSphericalAberration", index.SphericalAberration),
            column("_rlnAmplitudeContrast", index.AmplitudeContrast), column("_rlnBfactor", index.Bfactor),
            column("_rlnPhaseShift", index.PhaseShift)};
}

CtfColumns loop_columns(const StarLoop& t) {
    return {t.column("_rlnMicrographName"), t.column("_rlnDefocusU"),        t.column("_rlnDefocusV"),
            t.column("_rlnDefocusAngle"),   t.column("_rlnVoltage"),         t.column("_rlnSphericalAberration"),
            t.column("_rlnAmplitudeContrast"), t.column("_rlnBfactor"),      t.column("_rlnPhaseShift")};
}

// Calls take(words, line) for every row from first to last: a line that is
// neither blank, a comment, a header line nor a label, split by the STAR tokenizer into
// exactly n words (a quoted value is one word; a comment after the values is
// cut). A row of another count of words cannot be read by its labels: it goes
// to off(words, got, line) instead, after a warning naming its line and the
// counts (words holds its first n + 1 words). An overlong line is skipped with
// a warning.
template <class Take, class Off>
void for_each_table_line(const char* name, FILE* f, int n, long first, long last, Take take, Off off) {
    std::rewind(f);
    WholeLines lines = whole_lines(f);
    std::vector<char*> words((size_t)n + 1);
    while (read_whole_line(lines) && lines.number <= last) {
        if (lines.number < first) continue;
        if (lines.overlong) {
            VORN_WARNING("line %ld of file %s is longer than %zu bytes (skipped)\n\033[m", lines.number, name,
                         VORN_WHOLE_LINE_MAX);
            continue;
        }
        const int got = star_split_words(lines.text, words.data(), n + 1);
        const int kept = std::min(got, n + 1);
        // A label or an item ("_rlnX ...") is never a row, whatever its words.
        if (got == 0 || is_words_starhead(words.data(), kept) || words[0][0] == ';' || words[0][0] == '_') continue;
        if (got == n) {
            take(words.data(), lines.number);
            continue;
        }
        VORN_WARNING("line %ld of file %s holds %d words where its table has %d labels (not fitted): %s\n\033[m",
                     lines.number, name, got, n, words[0]);
        off(words.data(), got, lines.number);
    }
    free_whole_lines(lines);
}

// Adds the optics group of one row of an optics table (its words in the
// order of labels; line: its line in the file) to groups. A row with a value
// that is not a finite number gives no group, after a warning naming the file
// and line; so does a group given again.
template <class Labels>
void add_optics_group(std::map<std::string, StarOptics>& groups, const char* name, const Labels& labels,
                      const char* const* words, long line) {
    const auto column = [&](const char* label) {
        const auto at = std::find(labels.begin(), labels.end(), label);
        return at == labels.end() ? 0 : (int)(at - labels.begin()) + 1;
    };
    const int group = column("_rlnOpticsGroup"), group_name = column("_rlnOpticsGroupName");
    // A group is a whole number: rows name it as one ("1#200" is none).
    int number;
    if (!parse_whole_int(words[group - 1], number)) {
        VORN_WARNING("line %ld of file %s: optics group %s is not a whole number (skipped): %s\n\033[m", line, name,
                     words[group - 1], words[0]);
        return;
    }
    StarOptics o;
    o.group = group_name > 0 ? words[group_name - 1] : std::string("number ") + words[group - 1];
    for (const OpticsField& field : kOpticsFields) {
        const char* label = column(field.label) > 0 || field.fallback == nullptr ? field.label : field.fallback;
        const int col = column(label);
        float value;
        if (col <= 0) continue;
        if (!parse_whole_float(words[col - 1], value)) {
            VORN_WARNING("line %ld of file %s: %s %s is not a finite single-precision number (skipped): %s\n\033[m",
                         line, name, label, words[col - 1], words[0]);
            return;
        }
        o.values.push_back({field.option, value});
    }
    const auto placed = groups.emplace(words[group - 1], o);
    if (placed.second) return;
    if (placed.first->second.values == o.values)
        VORN_WARNING("line %ld of file %s: optics group %s is given again (skipped): %s\n\033[m", line, name,
                     words[group - 1], words[0]);
    else
        VORN_WARNING("line %ld of file %s: optics group %s is given again with other values than its first row, "
                     "whose values are kept (skipped): %s\n\033[m",
                     line, name, words[group - 1], words[0]);
}

// The optics groups of the optics table by their number.
std::map<std::string, StarOptics> optics_groups(const char* name, FILE* f, const StarLoop& t) {
    std::map<std::string, StarOptics> groups;
    for_each_table_line(
        name, f, (int)t.labels.size(), t.first_line, t.last_line,
        [&](char** words, long line) { add_optics_group(groups, name, t.labels, words, line); },
        [](char**, int, long) {});
    return groups;
}

// The one optics group of a block that gives it as items ("_rlnVoltage 300"), not as a table.
std::map<std::string, StarOptics> optics_group_of_items(const char* name, const StarItems& items) {
    std::map<std::string, StarOptics> groups;
    std::vector<const char*> words;
    for (const std::string& v : items.values) words.push_back(v.c_str());
    add_optics_group(groups, name, items.labels, words.data(), items.line);
    return groups;
}

// The table of the file's micrographs. The header reader's table when its
// header names the micrographs and has another label (a header of one label
// gives no rows: every line would be one); otherwise the first loop table of
// the file that holds _rlnMicrographName, when there is one, its rows joined by
// _rlnOpticsGroup to the first other table that holds that label, or else to
// the first block that gives _rlnOpticsGroup as an item (an optics block of
// one group written without a loop). A table of optics groups without any
// optics table is read with the run's values, after a warning that says so.
CtfTable ctf_table(const char* name, FILE* f) {
    StarHead* head = star_head_new();
    star_read_head_named(f, head, name);
    ParticleInfoIndex* index = particle_info_index_new();
    set_info_index_from_star_head(head, index);
    const int c = head->count;
    std::free(head);
    const bool one_table = index->MicrographName != 0 && c > 1;
    const std::vector<StarLoop> loops = one_table ? std::vector<StarLoop>() : star_read_loops(f);
    const auto mics = std::find_if(loops.begin(), loops.end(),
                                   [](const StarLoop& t) { return t.column("_rlnMicrographName") > 0; });
    CtfTable table;
    if (mics == loops.end()) {
        table.cols = ctf_columns(name, *index, c);
        table.words = c > 1 ? c : 0;
        std::free(index);
        return table;
    }
    std::free(index);
    table.cols = loop_columns(*mics);
    table.words = (int)mics->labels.size();
    table.first = mics->first_line;
    table.last = mics->last_line;
    if (mics->column("_rlnOpticsGroup") == 0) return table;
    const auto optics = std::find_if(loops.begin(), loops.end(), [&](const StarLoop& t) {
        return &t != &*mics && t.column("_rlnOpticsGroup") > 0;
    });
    if (optics != loops.end()) {
        table.group = mics->column("_rlnOpticsGroup");
        table.optics = optics_groups(name, f, *optics);
        return table;
    }
    for (const StarItems& items : star_read_items(f))
        if (items.value("_rlnOpticsGroup") != nullptr) {
            table.group = mics->column("_rlnOpticsGroup");
            table.optics = optics_group_of_items(name, items);
            return table;
        }
    VORN_WARNING("file %s gives its micrographs' optics groups (_rlnOpticsGroup) but no optics table: they are "
                 "fitted with this run's --kV, --cs, --ac and --apix\n\033[m",
                 name);
    return table;
}

// Calls row(words, ctf, optics) for every data row of the table of the open
// file (ctf_table): a whole line that splits into exactly as many words as
// the table has labels, is no header line or comment, holds a usable number in
// every CTF column and, with an optics table, an optics group of that table,
// whose values then stand in the CTF. A row that fails its name, the values
// or the group is passed to row with optics.fault saying why, after its
// warning: its micrograph cannot be fitted. Returns the count of rows that
// can be fitted.
template <class Row>
int for_each_ctfstar_row(const char* name, FILE* f, CtfTable& table, Row row) {
    table = ctf_table(name, f);
    int rows = 0;
    if (table.words <= 0) return 0;
    const auto off = [&](char** words, int got, long line) {
        // Its micrograph, when the row reaches the name's column, counts as failed.
        if (table.cols.name <= 0 || got < table.cols.name) return;
        StarOptics optics;
        optics.fault = name_fault(words, table.cols, name, line);
        if (optics.fault.empty())
            optics.fault = "its line " + std::to_string(line) + " of " + name + " holds " + std::to_string(got) +
                           " words where the table has " + std::to_string(table.words) + " labels";
        row(words, CTF_INFO{}, optics);
    };
    for_each_table_line(name, f, table.words, table.first, table.last, [&](char** words, long line) {
        CTF_INFO ctf{};
        StarOptics optics;
        optics.fault = name_fault(words, table.cols, name, line);
        if (optics.fault.empty()) optics.fault = row_ctfinfo(words, table.cols, name, line, ctf);
        if (!optics.fault.empty()) {
            row(words, ctf, optics);
            return;
        }
        if (table.group > 0) {
            const auto g = table.optics.find(words[table.group - 1]);
            if (g == table.optics.end()) {
                VORN_WARNING("line %ld of file %s: its optics group %s has no row in the file's optics table "
                             "(skipped): %s\n\033[m",
                             line, name, words[table.group - 1], words[0]);
                optics.fault = std::string("its optics group ") + words[table.group - 1] + " has no row in the "
                               "optics table of " + name;
                row(words, ctf, optics);
                return;
            }
            optics = g->second;
            for (const auto& [option, value] : optics.values)
                if (const OpticsField* field = optics_field(option); field->ctf != nullptr) ctf.*field->ctf = value;
        }
        row(words, ctf, optics);
        ++rows;
    }, off);
    return rows;
}

// One record per data row, make(ctf); room for one per line of the file.
template <class T, class Make>
T* records_of_ctfstar(const char* name, const char* func, Make make) {
    FILE* f = star_open_read(name, func);
    const long lines = get_lineN_from_star(f);
    T* out = (T*)std::calloc((size_t)(lines > 0 ? lines : 1), sizeof(T));
    if (out == nullptr) VORN_FATAL("no memory for %ld records of %s", lines, name);
    CtfTable table;
    long k = 0;
    for_each_ctfstar_row(name, f, table, [&](char**, const CTF_INFO& ctf, const StarOptics& group) {
        if (group.fault.empty() && k < lines) out[k++] = make(ctf, table.cols);
    });
    std::fclose(f);
    return out;
}

// The defocus columns the table lacks, as a list of labels, or "".
std::string missing_defocus_columns(const CtfColumns& cols) {
    std::string missing;
    for (const auto& [label, col] : {std::pair<const char*, int>{"_rlnDefocusU", cols.U}, {"_rlnDefocusV", cols.V}})
        if (col <= 0) missing += (missing.empty() ? "" : ", ") + std::string(label);
    return missing;
}

bool same_value(float a, float b) { return std::fabs(a - b) <= 1e-4f * std::max(std::fabs(a), std::fabs(b)); }

}  // namespace

CTF_INFO* get_all_ctfinfo_from_ctfstar(const char* name) {
    return records_of_ctfstar<CTF_INFO>(name, __func__, [](const CTF_INFO& ctf, const CtfColumns&) { return ctf; });
}

float3* get_all_defocus_from_ctfstar(const char* name) {
    return records_of_ctfstar<float3>(name, __func__, [](const CTF_INFO& ctf, const CtfColumns& cols) {
        // Absent columns read 0 here, not the defaults of a CTF row.
        return make_float3(cols.U > 0 ? ctf.U : 0.0f, cols.V > 0 ? ctf.V : 0.0f, cols.A > 0 ? ctf.A : 0.0f);
    });
}

int append_initctf_from_ctfstar(const char* name, CTF_INIT* init, char** names, int& count, int capacity,
                                std::vector<StarOptics>* optics) {
    FILE* f = star_open_read(name, "get_all_initctf_from_ctfstar");
    CtfTable table;
    int added = 0;
    const CtfColumns& cols = table.cols;
    for_each_ctfstar_row(name, f, table, [&](char** words, const CTF_INFO& ctf, const StarOptics& group) {
        // A row without a micrograph name cannot be processed: only named rows
        // join the list. One that cannot be fitted joins it only where its
        // fault goes with it, so that the run counts it as failed.
        if (cols.name <= 0 || (!group.fault.empty() && optics == nullptr)) return;
        if (count >= capacity) {
            VORN_WARNING("no room for micrograph %s of file %s: left out\n\033[m", words[cols.name - 1], name);
            return;
        }
        names[count] = strdup(words[cols.name - 1]);
        if (names[count] == nullptr) VORN_FATAL("no memory for the micrograph names of %s", name);
        init[count] = group.fault.empty() ? ctf2d_to_ctfinit(ctf) : CTF_INIT{};
        // Without a defocus of its own a row gives no start: its micrograph is searched.
        if (!missing_defocus_columns(cols).empty()) init[count].valid = 0;
        if (optics != nullptr) {
            if (optics->size() <= (size_t)count) optics->resize((size_t)count + 1);
            (*optics)[(size_t)count] = group;
        }
        ++count;
        ++added;
    });
    std::fclose(f);
    if (cols.name <= 0) VORN_WARNING("no _rlnMicrographName column in %s: no micrograph taken from it\n\033[m", name);
    else if (const std::string missing = missing_defocus_columns(cols); !missing.empty())
        VORN_WARNING("no %s %s in %s: %s\n\033[m", missing.c_str(),
                     missing.find(',') == std::string::npos ? "column" : "columns", name,
                     added > 0 ? "its micrographs have no start defocus; each is fitted by a search"
                               : "no micrograph taken from it");
    return added;
}

int get_all_initctf_from_ctfstar(const char* name, CTF_INIT* init, char** names, int& count) {
    // The list has room for one entry per non-blank line after the header.
    const long room = std::min<long>(get_lineN_from_starf(name), (long)INT_MAX - count);
    return append_initctf_from_ctfstar(name, init, names, count, count + (int)room);
}

std::vector<std::string> vorn_foreign_optics(const VORN_Para& p, const std::vector<StarOptics>& optics) {
    std::vector<std::string> fault(optics.size());
    // The micrographs refused, by group: how many, and the values against the run's.
    std::map<std::string, std::pair<int, std::string>> refused;
    for (size_t k = 0; k < optics.size(); ++k) {
        if (!optics[k].fault.empty()) {
            fault[k] = optics[k].fault;
            continue;
        }
        std::string theirs, ours;
        for (const auto& [option, value] : optics[k].values) {
            const float run = p.*optics_field(option)->run;
            if (same_value(value, run)) continue;
            char v[64];
            std::snprintf(v, sizeof v, " --%s %g", option, (double)value);
            theirs += v;
            std::snprintf(v, sizeof v, " --%s %g", option, (double)run);
            ours += v;
        }
        if (theirs.empty()) continue;
        fault[k] = "its optics group " + optics[k].group + " in " + p.input_ctfstar + " gives" + theirs +
                   ", this run" + ours;
        auto& group = refused[optics[k].group];
        ++group.first;
        group.second = "gives" + theirs + ", this run" + ours;
    }
    for (const auto& [group, r] : refused)
        VORN_WARNING("the micrographs of optics group %s in %s (%d of them) are refused: the group %s. Run them "
                     "with the group's values.\n\033[m",
                     group.c_str(), p.input_ctfstar, r.first, r.second.c_str());
    return fault;
}
