// What the estimator writes for other programs to read: the head of each
// micrograph's log (the option echo and a parameter block in the CTFFIND3 log
// layout) and the CTF STAR summary of the run. The readers of an input CTF STAR
// file are in src/ctf_star_input.cu.
#define VORN_UNIT "src/ctf"
#include "ctf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "starfile.h"
#include "str_utils.h"

// ================= log head =================

int VORN_A::vorn_fput_parameters_ctffind3_like() {
    if (log_file == nullptr) return 0;
    const VORN_Para& p = *para;
    FILE* f = log_file;
    vorn_fput_parameters();
    std::fprintf(f, "********************************  parameter format for RELION: "
                    "*********************************************\n\n");
    std::fprintf(f, " CS[mm], HT[kV], AmpCnst, XMAG, DStep[um]\n");
    std::fprintf(f, "  %.1f    %.1f    %.2f  %.1f   %.3f\n\n", p.cs, p.kV, p.ac, 10000.0f * p.dstep / p.apix, p.dstep);
    std::fprintf(f, " Positive defocus values for underfocus\n");
    std::fprintf(f, " Box, ResMin[A], ResMax[A], dFMin[A], dFMax[A], FStep[A], dAst[A]\n");
    std::fprintf(f, " %d       %.1f        %.1f   10000.0   70000.0  500.0    0.0\n", p.boxsize, p.resL, p.resH);
    std::fprintf(f, "********************************* end of parameter format for RELION: "
                    "*************************************\n\n");
    return 0;
}

// ================= CTF STAR summary =================

const char* ctf_star_word_fault(const char* word) {
    if (word == nullptr || word[0] == '\0') return "it is empty";
    for (const char* c = word; *c != '\0'; ++c) {
        if (*c == ' ' || *c == '\t') return "it holds a blank or a tab";
        if ((unsigned char)*c < 0x20 || *c == 0x7f) return "it holds a control character";
    }
    if (std::strchr("_#'\";$", word[0]) != nullptr) return "it begins with a character STAR reads as a mark";
    for (const char* key : {"data_", "loop_", "save_", "global_", "stop_"})
        if (std::strncmp(word, key, std::strlen(key)) == 0) return "it begins with a STAR keyword";
    return nullptr;
}

namespace {
// The summary's labels in its column order: eleven, then the resolution limit
// without phase shift, or the limit and the phase shift with it.
const char* const kSummaryLabels[] = {"_rlnMicrographName",    "_rlnCtfImage",          "_rlnDefocusU",
                                      "_rlnDefocusV",          "_rlnDefocusAngle",      "_rlnVoltage",
                                      "_rlnSphericalAberration", "_rlnAmplitudeContrast", "_rlnMagnification",
                                      "_rlnDetectorPixelSize", "_rlnCtfFigureOfMerit"};
constexpr int kSummaryCommonLabels = 11;

std::vector<std::string> summary_labels(bool phase) {
    std::vector<std::string> labels(kSummaryLabels, kSummaryLabels + kSummaryCommonLabels);
    if (phase) {
        labels.push_back("_rlnCtfMaxResolution");
        labels.push_back("_rlnPhaseShift");
    } else {
        labels.push_back("_rlnFinalResolution");
    }
    return labels;
}
}  // namespace

int log_ctfstar_head(FILE* f) {
    std::fprintf(f, "\ndata_\n");
    std::fprintf(f, "\nloop_\n");
    for (int k = 0; k < kSummaryCommonLabels; ++k) std::fprintf(f, "%s #%d\n", kSummaryLabels[k], k + 1);
    return 0;
}

int log_ctfstar_ex_head(FILE* f) {
    log_ctfstar_head(f);
    std::fprintf(f, "_rlnFinalResolution #12\n");
    return 0;
}

int log_ctfstar_ex_head_phase_shift(FILE* f) {
    log_ctfstar_head(f);
    std::fprintf(f, "_rlnCtfMaxResolution #12\n");
    std::fprintf(f, "_rlnPhaseShift #13\n");
    return 0;
}

int log_ctfstar_ex_oneline(FILE* f, const char* mic, const char* ctf, float U, float V, float A, float kV, float cs,
                           float ac, float mag, float dstep, float fom, float res) {
    std::fprintf(f, "%s %s:mrc %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f\n", mic, ctf, U, V,
                 A, kV, cs, ac, mag, dstep, fom, res);
    return 0;
}

int log_ctfstar_ex_oneline_phase_shift(FILE* f, const char* mic, const char* ctf, float U, float V, float A, float ps,
                                       float kV, float cs, float ac, float mag, float dstep, float fom, float res) {
    std::fprintf(f, "%s %s:mrc %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f %12.6f\n", mic,
                 ctf, U, V, A, kV, cs, ac, mag, dstep, fom, res, ps);
    return 0;
}

namespace {

// The summary's header of a run with or without phase shift.
std::string summary_header(bool phase) {
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    if (f == nullptr) VORN_FATAL("no memory for a summary header");
    if (phase)
        log_ctfstar_ex_head_phase_shift(f);
    else
        log_ctfstar_ex_head(f);
    std::fclose(f);
    std::string head(text, size);
    std::free(text);
    return head;
}

bool read_whole_file(const char* name, std::string& text) {
    FILE* f = std::fopen(name, "rb");
    if (f == nullptr) return false;
    text.clear();
    char buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}


// A line of a summary: its 1-based number, its first word (the micrograph
// name of a row), its text and its word count.
struct SummaryLine {
    long number;
    std::string name, text;
    size_t words;
};

// The folder the summary's file lies in (through links), whole, with its slash.
std::string summary_folder(const VORN_Para& p) {
    const std::string path = mrcf_whole_target(p.ctfstar);
    const size_t slash = path.find_last_of('/');
    char* whole = realpath(slash == std::string::npos ? "." : path.substr(0, slash + 1).c_str(), nullptr);
    if (whole == nullptr) return slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string folder = whole;
    std::free(whole);
    return folder == "/" ? folder : folder + "/";
}

// Whether a row's micrograph name leads to something from this run's folder.
bool found_from_here(const std::string& name) {
    struct stat st;
    return lstat(name.c_str(), &st) == 0;
}

// The components of a path, "." and empty ones dropped. A climb ("..") takes
// back the component before it when climbs are read as such; otherwise the
// name gives the components after its last climb, the part of it that names
// a place wherever it was read from.
std::vector<std::string> path_parts(const std::string& path, bool climb = false) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        const size_t end = std::min(path.find('/', at), path.size());
        const std::string part = path.substr(at, end - at);
        if (part == ".." && climb) {
            if (!parts.empty()) parts.pop_back();
        } else if (part == "..") {
            parts.clear();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    return parts;
}

// The number of trailing components two paths share.
size_t shared_ending(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n]) ++n;
    return n;
}

// The folders a relative name in the summary is read from: the summary's own
// folder, then each folder above it up to the root, nearest first; a
// summary of a project lies in it or in a folder of it, and its rows name
// micrographs from the project's folder.
std::vector<std::string> summary_anchors(const VORN_Para& p) {
    std::vector<std::string> anchors;
    std::string folder = summary_folder(p);
    if (folder.empty() || folder[0] != '/') return {folder};
    while (true) {
        anchors.push_back(folder);
        if (folder == "/") break;
        const size_t slash = folder.find_last_of('/', folder.size() - 2);
        folder = folder.substr(0, slash + 1);
    }
    return anchors;
}

// The path a relative name leads to from the first anchor where it leads to a
// file, or "" when it leads to none.
std::string anchored_path(const std::vector<std::string>& anchors, const std::string& name) {
    if (name.empty()) return "";
    if (name[0] == '/') return found_from_here(name) ? name : "";
    for (const std::string& folder : anchors)
        if (found_from_here(folder + name)) return folder + name;
    return "";
}

// A row belongs to a micrograph by the file its name denotes (its device and
// inode, so that a hard link is the same file). A relative name is read from
// the summary's folder, or the nearest folder above it where it leads to a
// file, never from the folder a run happens to start in: the same name there
// may be another micrograph. A name that leads to no file (a project folder
// moved since, a row spelt from a folder gone) is the listed micrograph whose
// whole path ends in the longest run of its components, when exactly one
// does (M/a.mrc of /data/M/a.mrc); else it is a file of its own, never a
// listed micrograph's.
class RowFiles {
  public:
    explicit RowFiles(const VORN_Para& p) : anchors_(summary_anchors(p)) {
        for (int k = 0; k < p.mic_count; ++k) {
            char* whole = realpath(p.mic_names[k], nullptr);
            if (whole == nullptr) continue;
            listed_.push_back({path_parts(whole), mrcf_file_id(whole)});
            std::free(whole);
        }
    }
    std::string of(const std::string& name) const {
        const std::string path = anchored_path(anchors_, name);
        if (!path.empty()) return mrcf_file_id(path.c_str());
        const std::string listed = listed_ending_in(name);
        return listed.empty() ? "?" + name : listed;
    }
    std::string of(const SummaryLine& row) const { return of(row.name); }

  private:
    struct Listed {
        std::vector<std::string> parts;
        std::string id;
    };
    // The file of the one listed micrograph whose path shares the longest
    // ending with the name (its leaf at least), or "" when none or two do.
    std::string listed_ending_in(const std::string& name) const {
        const std::vector<std::string> parts = path_parts(name);
        size_t best = 0;
        std::string found;
        bool unique = false;
        for (const Listed& l : listed_) {
            const size_t n = shared_ending(parts, l.parts);
            if (n == 0 || n < best) continue;
            if (n == best) {
                unique = unique && l.id == found;
                continue;
            }
            best = n, found = l.id, unique = true;
        }
        return unique ? found : "";
    }
    std::vector<std::string> anchors_;
    std::vector<Listed> listed_;
};

// The micrograph's name made whole from this run's folder, "." and ".."
// taken as they read, without following its links.
std::string whole_name(const char* mic) {
    std::string path = mic;
    if (path.empty() || path[0] != '/') {
        char* here = getcwd(nullptr, 0);
        if (here == nullptr) return "";
        path = std::string(here) + "/" + path;
        std::free(here);
    }
    std::string whole;
    for (const std::string& part : path_parts(path, true)) whole += "/" + part;
    return whole;
}

// The files the micrographs of this run's list denote.
std::set<std::string> listed_files(const VORN_Para& p) {
    std::set<std::string> files;
    for (int k = 0; k < p.mic_count; ++k) files.insert(mrcf_file_id(p.mic_names[k]));
    return files;
}

// The rows of a summary of this program in file order, and the lines that are
// neither header nor row (a row cut short by a killed run, say); row_words is
// 12 without and 13 with phase shift, 0 when the text is no such summary (its
// labels decide, in whatever order they stand). Every row is read by its
// labels: in_order is false when they stand in another order than this
// program writes them (a STAR tool wrote the file), and each row's text is
// then its values put in this program's order.
struct SummaryRows {
    int row_words = 0;
    bool in_order = true;
    std::vector<SummaryLine> rows, malformed;
};

bool is_summary_head_word(const std::string& word) {
    return word.empty() || word[0] == '_' || word.rfind("data_", 0) == 0 || word.rfind("loop_", 0) == 0;
}

// The labels of the summary's table in column order: the labels that follow its "loop_".
std::vector<std::string> table_labels(const std::vector<std::string>& lines) {
    std::vector<std::string> labels;
    bool in_labels = false;
    for (const std::string& line : lines) {
        const std::vector<std::string> w = star_line_words(line);
        if (w.empty()) continue;
        if (w[0].rfind("loop_", 0) == 0) {
            if (!labels.empty()) break;
            in_labels = true;
        } else if (in_labels && w[0][0] == '_') {
            labels.push_back(w[0]);
        } else if (!labels.empty()) {
            break;
        }
    }
    return labels;
}

// For each label of this program's summary (with or without phase shift), the
// column of the table that holds it; empty when the table holds other labels.
std::vector<int> columns_by_label(const std::vector<std::string>& labels, bool phase) {
    const std::vector<std::string> ours = summary_labels(phase);
    if (labels.size() != ours.size()) return {};
    std::vector<int> at;
    for (const std::string& label : ours) {
        const auto found = std::find(labels.begin(), labels.end(), label);
        if (found == labels.end()) return {};
        at.push_back((int)(found - labels.begin()));
    }
    return at;
}

// A row's values in this program's order, as it writes them.
std::string row_in_order(const std::vector<std::string>& w, const std::vector<int>& at) {
    std::string text = w[(size_t)at[0]] + " " + w[(size_t)at[1]];
    char value[64];
    for (size_t k = 2; k < at.size(); ++k) {
        const std::string& v = w[(size_t)at[k]];
        if (v.size() < 12) {
            std::snprintf(value, sizeof value, " %12s", v.c_str());
            text += value;
        } else {
            text += " " + v;
        }
    }
    return text;
}

SummaryRows summary_rows(const std::string& text) {
    SummaryRows s;
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    const std::vector<std::string> labels = table_labels(lines);
    std::vector<int> at = columns_by_label(labels, false);
    if (at.empty()) at = columns_by_label(labels, true);
    s.row_words = (int)at.size();
    if (s.row_words == 0) return s;
    for (size_t k = 0; k < at.size(); ++k) s.in_order = s.in_order && at[k] == (int)k;
    for (size_t k = 0; k < lines.size(); ++k) {
        const std::vector<std::string> w = star_line_words(lines[k]);
        if (w.empty()) continue;
        // A row cut short by a killed run has fewer words: it is no row.
        if ((int)w.size() == s.row_words && !is_summary_head_word(w[0]))
            s.rows.push_back({(long)k + 1, w[(size_t)at[0]], s.in_order ? lines[k] : row_in_order(w, at), w.size()});
        else if (!is_summary_head_word(w[0]))
            s.malformed.push_back(
                {(long)k + 1, (size_t)at[0] < w.size() ? w[(size_t)at[0]] : w[0], lines[k], w.size()});
    }
    return s;
}

// The first value of a row that is not a finite number ("nan"), or "".
std::string row_value_not_a_number(const SummaryLine& row) {
    const std::vector<std::string> w = star_line_words(row.text);
    double v;
    for (size_t k = 2; k < w.size(); ++k)
        if (!parse_whole_double(w[k].c_str(), v)) return w[k];
    return "";
}

// The rows of micrographs that are not in this run's list are kept as they
// are, and lines that are no whole row are dropped when the summary is put in
// order; no run of this list writes either anew, so each of them is named.
void warn_foreign_rows(const SummaryRows& s, const VORN_Para& p) {
    const std::set<std::string> listed = listed_files(p);
    const RowFiles row_file(p);
    for (const SummaryLine& row : s.rows) {
        if (listed.count(row_file.of(row)) != 0) continue;
        const std::string bad = row_value_not_a_number(row);
        if (!bad.empty())
            VORN_WARNING("line %ld of the summary %s, the row of micrograph %s (not in this run's list), holds the "
                         "value %s, which is not a number; the row is kept as it is.\n\033[m",
                         row.number, p.ctfstar, row.name.c_str(), bad.c_str());
        // A row kept as written may be spelt from another folder: whoever reads
        // the summary from this one will not find its micrograph.
        if (!found_from_here(row.name))
            VORN_WARNING("line %ld of the summary %s, the row of micrograph %s (not in this run's list), names a "
                         "file that cannot be found from this run's folder; the row is kept as it is.\n\033[m",
                         row.number, p.ctfstar, row.name.c_str());
    }
    for (const SummaryLine& line : s.malformed)
        if (listed.count(row_file.of(line)) == 0)
            VORN_WARNING("line %ld of the summary %s, a row of micrograph %s (not in this run's list), holds %zu "
                         "words where a row holds %d; it is no row and is dropped.\n\033[m",
                         line.number, p.ctfstar, line.name.c_str(), line.words, s.row_words);
}

// The last line holding key in a text file, or "".
std::string last_line_with(const char* name, const char* key) {
    std::string text, found;
    if (!read_whole_file(name, text)) return found;
    const size_t at = text.rfind(key);
    if (at == std::string::npos) return found;
    const size_t start = text.rfind('\n', at);
    const size_t begin = start == std::string::npos ? 0 : start + 1;
    return text.substr(begin, text.find('\n', at) - begin);
}

// A summary that holds data lines but not of this run's columns is started
// anew only when that loses nothing: otherwise the run ends here, before any
// fit, saying why and what to do.
void refuse_foreign_summary(const VORN_Para& p, const SummaryRows& s, const std::string& text) {
    size_t data = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const std::vector<std::string> w = star_line_words(text.substr(at, end == std::string::npos ? end : end - at));
        data += !w.empty() && !is_summary_head_word(w[0]);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    if (data == 0) return;
    if (s.row_words != 0)
        VORN_FATAL("the summary %s holds %zu row%s of a run %s phase shift, which this run (%s phase shift) cannot "
                   "add to; nothing is fitted, so that none is lost. Resume it with the options it was written with, "
                   "or give this run another --ctfstar (or move %s aside first)",
                   p.ctfstar, data, data == 1 ? "" : "s", s.row_words == 13 ? "with" : "without",
                   p.phase_plate ? "with" : "without", p.ctfstar);
    VORN_FATAL("the summary %s is no CTF STAR summary of this program, yet holds %zu line%s of data; nothing is "
               "fitted, so that none is lost. Give this run another --ctfstar (or move %s aside first)",
               p.ctfstar, data, data == 1 ? "" : "s", p.ctfstar);
}

}  // namespace

namespace {

// Writes the text over the held file in place, through every name it has,
// and cuts it to the text's length; 0 or an error number.
int write_in_place(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t put = pwrite(fd, text.data() + done, text.size() - done, (off_t)done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return put < 0 ? errno : EIO;
        done += (size_t)put;
    }
    if (ftruncate(fd, (off_t)text.size()) != 0 || fsync(fd) != 0) return errno;
    return 0;
}

// The summary written whole as text. It is written beside the summary's file,
// in a file of its own, so that no moment leaves it half written and nothing
// else is written; that file is moved over the summary (a link to it stays).
// A summary of more than one name (a hard link) would lose its other names
// so: the text is written through to that same file in place instead, and
// the file beside it, flushed to the disk first, holds the whole text until
// that is done. -1 when it cannot be, why in why.
int write_summary_whole(const VORN_A& a, const std::string& text, std::string& why) {
    const VORN_Para& p = *a.para;
    const std::string part = vorn_summary_aside_name(p.ctfstar);
    errno = 0;
    FILE* f = mrcf_create_part_file(part.c_str());
    int fault = f == nullptr ? (errno != 0 ? errno : EIO) : 0;
    struct stat st;
    const bool linked = stat(p.ctfstar, &st) == 0 && st.st_nlink > 1;
    if (f != nullptr) {
        std::fwrite(text.data(), 1, text.size(), f);
        if (!linked) {
            fault = mrcf_commit_part_file(f, part.c_str(), p.ctfstar);
        } else {
            if (std::fflush(f) != 0 || std::ferror(f) || fsync(fileno(f)) != 0) fault = errno != 0 ? errno : EIO;
            if (std::fclose(f) != 0 && fault == 0) fault = errno != 0 ? errno : EIO;
            if (fault != 0) std::remove(part.c_str());
        }
    }
    if (fault != 0) {
        why = "its aside file " + part + " could not be written (" + std::strerror(fault) + ")";
        return -1;
    }
    if (!linked) return 0;
    const int fd = a.star_hold >= 0 ? a.star_hold : open(p.ctfstar, O_WRONLY | O_CLOEXEC);
    fault = fd < 0 ? errno : write_in_place(fd, text);
    if (fd >= 0 && fd != a.star_hold) close(fd);
    if (fault != 0) {
        why = "it could not be written through its " + std::to_string(st.st_nlink) + " names (" +
              std::strerror(fault) + "); its whole text is kept in " + part;
        return -1;
    }
    std::remove(part.c_str());
    return 0;
}

}  // namespace

std::string vorn_summary_spelling(const VORN_Para& p, const char* mic) {
    // Only a micrograph that is there can be named another way.
    if (access(mic, F_OK) != 0) return mic;
    const std::vector<std::string> anchors = summary_anchors(p);
    const std::string from = anchored_path(anchors, mic);
    if (!from.empty() && mrcf_same_file(from.c_str(), mic)) return mic;
    const std::string whole = whole_name(mic);
    if (whole.empty()) return mic;
    const std::string& folder = anchors.front();
    const bool below = !folder.empty() && folder[0] == '/' && whole.compare(0, folder.size(), folder) == 0;
    const std::string spelt = below ? whole.substr(folder.size()) : whole;
    // A name that leaves no room for its ".ctf" image's is kept as listed.
    return spelt.size() + 16 < VORN_NAME_LEN ? spelt : std::string(mic);
}

// Resumes an existing summary of the same columns: its rows are kept, new ones appended.
static int resume_sumlog(VORN_A& a) {
    const VORN_Para& p = *a.para;
    std::string text;
    if (!read_whole_file(p.ctfstar, text)) return -1;
    if (text.empty()) return -1;  // made empty by the hold: a new summary
    const SummaryRows s = summary_rows(text);
    if (s.row_words != (p.phase_plate ? 13 : 12)) {
        refuse_foreign_summary(p, s, text);
        VORN_WARNING("the summary %s is not a summary of this run's columns (%s phase shift); it is started anew.\n\033[m",
                     p.ctfstar, p.phase_plate ? "with" : "without");
        return -1;
    }
    // Rows read by labels in another order are put in this program's order
    // first, so that the rows appended stand under the labels they match.
    if (!s.in_order) {
        std::string out = summary_header(p.phase_plate != 0), why;
        for (const SummaryLine& row : s.rows) out += row.text + "\n";
        if (write_summary_whole(a, out, why) != 0)
            VORN_FATAL("the summary %s holds its columns in another order, and it cannot be put in this program's "
                       "order: %s; nothing is fitted, so that no row is kept under a label it does not match",
                       p.ctfstar, why.c_str());
        std::printf("The summary %s holds its columns in another order: its rows are put in this program's order.\n",
                    p.ctfstar);
        text = out;
    }
    a.star_file = std::fopen(p.ctfstar, "a");
    if (a.star_file == nullptr) vorn_cannot_write(__func__, __LINE__, p.ctfstar);
    if (!text.empty() && text.back() != '\n') std::fputc('\n', a.star_file);
    const RowFiles row_file(p);
    for (const SummaryLine& row : s.rows) a.star_rows_kept.insert(row_file.of(row));
    std::printf("Resuming the summary %s: %zu rows kept.\n", p.ctfstar, s.rows.size());
    warn_foreign_rows(s, p);
    return 0;
}

namespace {
// The summary file the hold made, while it is no summary yet: a run that ends
// before it writes the header leaves no empty summary behind.
std::string summary_made_empty;
void remove_summary_made_empty() {
    struct stat st;
    if (!summary_made_empty.empty() && stat(summary_made_empty.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size == 0)
        std::remove(summary_made_empty.c_str());
}
}  // namespace

void VORN_A::vorn_hold_sumlog() {
    const VORN_Para& p = *para;
    if (is_str_null(p.ctfstar) || star_hold >= 0) return;
    std::string why;
    bool made = false;
    star_hold = mrcf_hold_file(p.ctfstar, why, &made);
    if (star_hold >= 0 && made) {
        static const bool registered = std::atexit(remove_summary_made_empty) == 0;
        if (registered) summary_made_empty = mrcf_whole_target(p.ctfstar);
    }
    // One that cannot be opened is named by the checks of the run's outputs.
    if (star_hold == -3)
        VORN_WARNING("the CTF STAR summary %s cannot be locked (%s): another run on it at the same time would not be "
                     "kept from it.\n\033[m",
                     p.ctfstar, why.c_str());
    if (star_hold == -2)
        VORN_FATAL("the CTF STAR summary %s is in use by another run (%s); nothing is fitted, so that no row of "
                   "either is lost. Give each run its own --ctfstar, or start this one when that one has ended",
                   p.ctfstar, why.c_str());
}

int VORN_A::vorn_open_sumlog() {
    const VORN_Para& p = *para;
    if (is_str_null(p.ctfstar)) {
        VORN_WARNING("No output ctfstar file! You may have to extract CTF information from *_vorn.log!\n\033[m");
        return 0;
    }
    star_rows_kept.clear();
    summary_made_empty.clear();  // from here on the run writes it
    if (p.do_unfinished && access(p.ctfstar, F_OK) == 0 && resume_sumlog(*this) == 0) return 0;
    star_file = std::fopen(p.ctfstar, "w+");
    if (star_file == nullptr) vorn_cannot_write(__func__, __LINE__, p.ctfstar);
    if (p.phase_plate)
        log_ctfstar_ex_head_phase_shift(star_file);
    else
        log_ctfstar_ex_head(star_file);
    std::fflush(star_file);
    return 0;
}

namespace {

// A result that is not a number would break every reader of the summary: it is
// written as 0, with a warning naming the column.
float star_value(float v, const char* label, const char* mic) {
    if (std::isfinite(v)) return v;
    VORN_WARNING("%s of micrograph %s is not a number: written as 0\n\033[m", label, mic);
    return 0.0f;
}

}  // namespace

int VORN_A::vorn_write_star_oneline() {
    if (star_file == nullptr) return 0;
    const VORN_Para& p = *para;
    const float mag = (float)(10000.0 * (double)p.dstep / (double)p.apix);
    const float U = star_value(ref_defU, "_rlnDefocusU", mic_name);
    const float V = star_value(ref_defV, "_rlnDefocusV", mic_name);
    const float A = star_value(ref_defA, "_rlnDefocusAngle", mic_name);
    const float fom = star_value(ref_ccc, "_rlnCtfFigureOfMerit", mic_name);
    const float res = star_value(res_limit, p.phase_plate ? "_rlnCtfMaxResolution" : "_rlnFinalResolution", mic_name);
    // The row names its micrograph as read from the summary's folder.
    const std::string mic = vorn_summary_spelling(p, mic_name);
    char ctf[VORN_NAME_LEN];
    if (mic == mic_name)
        std::snprintf(ctf, sizeof ctf, "%s", ctf_name);
    else
        mrcf_set_outname_by_suffix(ctf, mic.c_str(), VORN_CTF_SUFFIX);
    if (p.phase_plate)
        log_ctfstar_ex_oneline_phase_shift(star_file, mic.c_str(), ctf, U, V, A,
                                           star_value(ref_ps, "_rlnPhaseShift", mic_name), p.kV, p.cs, p.ac, mag,
                                           p.dstep, fom, res);
    else
        log_ctfstar_ex_oneline(star_file, mic.c_str(), ctf, U, V, A, p.kV, p.cs, p.ac, mag, p.dstep, fom, res);
    // Every finished row reaches the file, so a run that is killed keeps them.
    if (std::fflush(star_file) != 0 || std::ferror(star_file)) {
        VORN_WARNING("the row of micrograph %s could not be written to the summary %s; it counts as failed.\n\033[m",
                     mic_name, p.ctfstar);
        std::clearerr(star_file);
        return -1;
    }
    star_rows_kept.insert(mrcf_file_id(mic_name));
    return 0;
}

int VORN_A::vorn_keep_star_row_of_done_mic() {
    if (star_file == nullptr || star_rows_kept.count(mrcf_file_id(mic_name)) != 0) return 0;
    // The row is rebuilt from the results the log holds: its last "Final Values"
    // line (U, V, angle, [phase shift,] score) and its resolution limit.
    const std::string fin = last_line_with(log_name, "Final Values");
    const std::string res = last_line_with(log_name, "RES_LIMIT");
    float v[5] = {0, 0, 0, 0, 0};
    const int n = std::sscanf(fin.c_str(), "%f%f%f%f%f", &v[0], &v[1], &v[2], &v[3], &v[4]);
    const char* r = std::strstr(res.c_str(), "RES_LIMIT");
    float limit = 0;
    const int want = para->phase_plate ? 5 : 4;
    if (n != want || r == nullptr || std::sscanf(r + 9, "%f", &limit) != 1) {
        VORN_WARNING("the log %s holds no result for this run's summary; micrograph %s gets no row (remove the log to "
                     "fit it again).\n\033[m",
                     log_name, mic_name);
        return -1;
    }
    ref_defU = v[0], ref_defV = v[1], ref_defA = v[2];
    ref_ps = want == 5 ? v[3] : 0.0f;
    ref_ccc = v[want - 1];
    res_limit = limit;
    return vorn_write_star_oneline();
}

// The row's text with its two names, the micrograph and its ".ctf" image, as
// this run spells the micrograph.
static std::string row_spelt_as(const SummaryLine& row, const char* mic) {
    if (row.name == mic) return row.text;
    const char* blanks = " \t\r";
    const size_t name_end = row.text.find_first_of(blanks, row.text.find_first_not_of(blanks));
    const size_t ctf_end = row.text.find_first_of(blanks, row.text.find_first_not_of(blanks, name_end));
    char ctf[VORN_NAME_LEN];
    mrcf_set_outname_by_suffix(ctf, mic, VORN_CTF_SUFFIX);
    return std::string(mic) + " " + ctf + ":mrc" + (ctf_end == std::string::npos ? "" : row.text.substr(ctf_end));
}

// One row per finished micrograph of the list, in list order and as the list
// spells it, then the rows of micrographs that are not in the list; rows and
// micrographs meet by the file their names denote, and the last row of a file
// wins. -1 when the summary cannot be put so, why in why.
static int tidy_sumlog(VORN_A& a, std::string& why) {
    const VORN_Para& p = *a.para;
    std::string text;
    if (!read_whole_file(p.ctfstar, text)) {
        why = std::string("it cannot be read back (") + std::strerror(errno) + ")";
        return -1;
    }
    const SummaryRows s = summary_rows(text);
    std::map<std::string, SummaryLine> last;
    std::vector<std::string> order;
    const RowFiles row_file(p);
    for (const SummaryLine& row : s.rows) {
        const std::string file = row_file.of(row);
        if (last.count(file) == 0) order.push_back(file);
        last[file] = row;
    }
    std::string out = summary_header(p.phase_plate != 0);
    std::set<std::string> written;
    auto put = [&](const std::string& file, const char* mic) {
        const auto row = last.find(file);
        if (row == last.end() || !written.insert(file).second) return;
        out += (mic ? row_spelt_as(row->second, mic) : row->second.text) + "\n";
    };
    for (int k = 0; k < p.mic_count; ++k) {
        const MicOutcome o = a.mic_outcomes[(size_t)k];
        if (o == MicOutcome::Done || o == MicOutcome::AlreadyDone)
            put(mrcf_file_id(p.mic_names[k]), vorn_summary_spelling(p, p.mic_names[k]).c_str());
    }
    const std::set<std::string> listed = listed_files(p);
    for (const std::string& file : order)
        if (listed.count(file) == 0) put(file, nullptr);
    if (out == text) return 0;
    if (write_summary_whole(a, out, why) != 0) {
        VORN_WARNING("the summary %s could not be put in list order; its rows stay as written.\n\033[m", p.ctfstar);
        return -1;
    }
    return 0;
}

std::string vorn_summary_aside_name(const char* summary) { return mrcf_part_name(summary, ".part"); }

namespace {

// The rows of the summary of one micrograph (one file) more than once: its
// name as the first of them spells it and the lines they stand on, in the
// order of the file.
struct DoubledRows {
    std::string name;
    std::vector<long> lines;
};

std::vector<DoubledRows> doubled_rows(const VORN_Para& p, const SummaryRows& s) {
    std::map<std::string, size_t> of_file;
    std::vector<DoubledRows> all;
    const RowFiles row_file(p);
    for (const SummaryLine& row : s.rows) {
        const auto placed = of_file.emplace(row_file.of(row), all.size());
        if (placed.second) all.push_back({row.name, {}});
        all[placed.first->second].lines.push_back(row.number);
    }
    std::vector<DoubledRows> doubled;
    for (DoubledRows& d : all)
        if (d.lines.size() > 1) doubled.push_back(std::move(d));
    return doubled;
}

// 1 after a warning naming each micrograph the summary holds more than once
// and how to mend it, when it does: the summary could not be put in order
// (why); else 0.
int report_doubled_rows(const VORN_Para& p, const std::string& why) {
    std::string text;
    if (!read_whole_file(p.ctfstar, text)) {
        VORN_WARNING("the summary %s cannot be read back (%s): it may hold a micrograph more than once.\n\033[m",
                     p.ctfstar, std::strerror(errno));
        return 1;
    }
    const std::vector<DoubledRows> doubled = doubled_rows(p, summary_rows(text));
    if (doubled.empty()) return 0;
    for (const DoubledRows& d : doubled) {
        std::string lines;
        for (long line : d.lines) lines += (lines.empty() ? "" : ", ") + std::to_string(line);
        VORN_WARNING("the summary %s holds %zu rows of micrograph %s, on lines %s.\n\033[m", p.ctfstar,
                     d.lines.size(), d.name.c_str(), lines.c_str());
    }
    VORN_WARNING("the summary %s holds %zu micrograph%s more than once: %s. Once it can be written, run the same "
                 "command again with --do_unfinished 1: it keeps the last row of each micrograph.\n\033[m",
                 p.ctfstar, doubled.size(), doubled.size() == 1 ? "" : "s", why.c_str());
    return 1;
}

// Whether the summary as it stands will hold a micrograph of the list more
// than once after this run, unless it is put in order: it holds one twice
// already, or a row of one (still readable) whose log does not say it is done,
// which the run fits again.
bool summary_gains_second_row(const VORN_Para& p) {
    std::string text;
    if (!read_whole_file(p.ctfstar, text)) return false;
    const SummaryRows s = summary_rows(text);
    if (s.row_words != (p.phase_plate ? 13 : 12)) return false;  // started anew
    std::map<std::string, int> rows;
    const RowFiles row_file(p);
    for (const SummaryLine& row : s.rows) ++rows[row_file.of(row)];
    for (int k = 0; k < p.mic_count; ++k) {
        const auto r = rows.find(mrcf_file_id(p.mic_names[k]));
        if (r == rows.end()) continue;
        const std::string log = mrcf_micrograph_stem(p.mic_names[k]) + p.logsuffix;
        if (r->second > 1 || (access(p.mic_names[k], R_OK) == 0 &&
                              last_line_with(log.c_str(), "Processing done successfully").empty()))
            return true;
    }
    return false;
}

}  // namespace

std::string vorn_summary_aside_fault(const VORN_Para& p) {
    const std::string aside = vorn_summary_aside_name(p.ctfstar);
    const std::string why = mrcf_part_file_unwritable(aside.c_str());
    if (why.empty()) return "";
    // What stands in its place and cannot be replaced (no file, or one the
    // system keeps) fails every rewrite; a folder that takes no file fails
    // only the rewrites that are needed.
    struct stat st;
    const bool blocked =
        lstat(aside.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && why.rfind("its folder ", 0) != 0;
    return blocked || summary_gains_second_row(p) ? why : "";
}

int VORN_A::vorn_close_sumlog() {
    // The summary is let go after its last write.
    struct Release {
        int& fd;
        ~Release() {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    } release{star_hold};
    if (star_file == nullptr) return 0;
    std::fclose(star_file);
    star_file = nullptr;
    if (para == nullptr || !para->do_unfinished || mic_outcomes.empty() ||
        (int)mic_outcomes.size() != para->mic_count)
        return 0;
    std::string why;
    return tidy_sumlog(*this, why) == 0 ? 0 : report_doubled_rows(*para, why);
}
