// STAR header parsing, the label index, row positioning and counting, the
// micrograph list and the particle STAR writer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "coordfile_fixture.h"
#include "starfile.h"

namespace {

using StarFiles = CoordFileTest;

// Reads one line of at most 1023 characters with fgets and returns it with its newline. At end of
// file or on a read error it returns "", so the tests use "" to mean that nothing is left to read.
std::string next_line(FILE* f) {
    char buf[1024] = {0};
    return std::fgets(buf, sizeof buf, f) ? buf : "";
}

// One header text with what the reader must leave behind: the number of labels it kept, each
// label's text and the column number taken from its "#N" word, in file order.
struct HeaderCase {
    const char* what;
    std::string text;
    int count;
    std::vector<std::string> labels;
    std::vector<int> columns;
    std::string after;  // the line read next: the header-ending line is consumed
};

// Each case ends the header in a different way. A data row ends it: "a.mrc 1" is consumed, so
// "b.mrc 2" is read next. A comment line as the very first line ends it with no labels. A label
// that is not in the keyword table ends it. A table label followed by a plain value instead of
// "#N" also ends it. In the last case, CRLF endings, tabs and a final line without a newline still
// give two labels, and the file is left at its end.
TEST_F(StarFiles, HeaderEndsAtTheFirstLineThatIsNotALabel) {
    const HeaderCase cases[] = {
        {"data row", "data_\n\nloop_\n_rlnMicrographName #1\n_rlnDefocusU #2\na.mrc 1\nb.mrc 2\n", 2,
         {"_rlnMicrographName", "_rlnDefocusU"}, {1, 2}, "b.mrc 2\n"},
        {"comment first", "# made by hand\n_rlnDefocusU #1\n1\n", 0, {}, {}, "_rlnDefocusU #1\n"},
        {"label not in the table", "data_\nloop_\n_rlnVoltage #1\n_rlnCtfAstigmatism #3\n_rlnDefocusU #2\n", 1,
         {"_rlnVoltage"}, {1}, "_rlnDefocusU #2\n"},
        {"table label without #", "loop_\n_rlnVoltage #1\n_rlnDefocusU 2\n_rlnDefocusV #3\n", 1, {"_rlnVoltage"},
         {1}, "_rlnDefocusV #3\n"},
        {"end of file", "data_\r\nloop_\n\t_rlnDefocusV\t#4\r\n_rlnDefocusU #7", 2, {"_rlnDefocusV", "_rlnDefocusU"},
         {4, 7}, ""},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.what);
        FILE* f = std::fopen(write("h.star", c.text).c_str(), "r");
        StarHead* head = star_head_new();
        // A value that is not zero shows that star_read_head resets the count instead of adding to
        // whatever the record held.
        head->count = 99;  // the reader clears the record itself
        star_read_head(f, head);
        // ASSERT rather than EXPECT, so the loop below never indexes past c.labels when the count
        // is wrong.
        ASSERT_EQ(head->count, c.count);
        for (int i = 0; i < c.count; ++i) {
            EXPECT_STREQ(head->label[i], c.labels[i].c_str());
            EXPECT_EQ(head->column[i], c.columns[i]);
        }
        EXPECT_EQ(next_line(f), c.after);
        std::fclose(f);
        // Records made by star_head_new are released with std::free here, as every *_new record in
        // these tests is.
        std::free(head);
    }
}

TEST_F(StarFiles, HeaderReadsNoMoreThan512Lines) {
    std::string text;
    for (int i = 1; i <= 600; ++i) text += "_rlnDefocusU #" + std::to_string(i) + "\n";
    FILE* f = std::fopen(write("long.star", text).c_str(), "r");
    StarHead* head = star_head_new();
    star_read_head(f, head);
    EXPECT_EQ(head->count, 512);
    EXPECT_EQ(head->column[511], 512);
    EXPECT_EQ(next_line(f), "_rlnDefocusU #513\n");
    std::fclose(f);
    std::free(head);
}

// Column numbers come from the "#N" text, not from the label's position: the first label,
// _rlnDefocusU, gets 7. _rlnComment keeps the header going because it is in the table, but it has
// no index slot.
TEST_F(StarFiles, IndexTakesColumnNumbersFromTheText) {
    const std::string path = write("i.star", "data_\nloop_\n_rlnDefocusU #7\n_rlnComment #2\n_rlnMicrographName #1\n");
    StarHead* head = star_head_new();
    ParticleInfoIndex* index = particle_info_index_new();
    starf_read_head_info_index(path.c_str(), head, index);
    EXPECT_EQ(head->column[0], 7);
    EXPECT_EQ(index->DefocusU, 7);
    EXPECT_EQ(index->MicrographName, 1);
    EXPECT_EQ(index->DefocusV, 0);
    EXPECT_EQ(get_info_index_from_keyword("_rlnComment", index), 0);  // a table label, but not indexed

    // Reading only the index must give a record byte for byte equal to the one from the combined
    // header-and-index reader, reserved slots included.
    ParticleInfoIndex* again = particle_info_index_new();
    set_info_index_from_starf(path.c_str(), again);
    EXPECT_EQ(std::memcmp(again, index, sizeof *index), 0);
    std::free(head);
    std::free(index);
    std::free(again);
}

// The 1-based slot of each indexed label in the 41-slot record.
const std::pair<const char*, int> INDEX_SLOTS[] = {
    {"_rlnBfactor", 1}, {"_rlnMicrographName", 2}, {"_rlnImageName", 3}, {"_rlnCoordinateX", 10},
    {"_rlnCoordinateY", 11}, {"_rlnVoltage", 17}, {"_rlnPhaseShift", 18}, {"_rlnDefocusU", 19},
    {"_rlnDefocusV", 20}, {"_rlnDefocusAngle", 21}, {"_rlnSphericalAberration", 22},
    {"_rlnDetectorPixelSize", 23}, {"_rlnMagnification", 24}, {"_rlnAmplitudeContrast", 25},
    {"_rlnCtfFigureOfMerit", 26}, {"_rlnCtfMaxResolution", 27}, {"_rlnClassNumber", 28},
    {"_rlnGroupNumber", 29}, {"_rlnRandomSubset", 30}, {"_rlnNormCorrection", 32}, {"_rlnOriginX", 33},
    {"_rlnOriginY", 34}, {"_rlnAngleRot", 35}, {"_rlnAngleTilt", 36}, {"_rlnAnglePsi", 37},
    {"_rlnLogLikeliContribution", 38}, {"_rlnNrOfSignificantSamples", 39},
    {"_rlnMaxValueProbDistribution", 40}, {"_rlnAutopickFigureOfMerit", 41},
};

// The index record is treated as 41 ints in slot order. Every int is first filled with -5.
// particle_info_index_init must zero the 29 indexed slots and leave the others at -5. Each label
// is then set to 100 plus its slot, so _rlnVoltage, slot 17, puts 117 in raw[16], which is checked
// below as 101 + 16.
TEST(StarIndex, EachLabelHasItsSlotAndReservedSlotsAreLeftAlone) {
    ParticleInfoIndex index;
    int* raw = reinterpret_cast<int*>(&index);
    for (int i = 0; i < 41; ++i) raw[i] = -5;
    particle_info_index_init(&index);
    for (const auto& [label, slot] : INDEX_SLOTS) {
        EXPECT_EQ(raw[slot - 1], 0) << label;
        set_info_index_from_keyword_number(label, 100 + slot, &index);
    }
    // Slot 3 belongs to _rlnImageName. The loop below still expects 103 there, so an unindexed
    // label must not write even a slot whose number it was given.
    set_info_index_from_keyword_number("_rlnComment", 3, &index);  // not indexed: nothing changes
    int reserved = 0;
    for (int i = 0; i < 41; ++i) {
        bool indexed = false;
        for (const auto& entry : INDEX_SLOTS) indexed |= entry.second == i + 1;
        if (indexed) {
            EXPECT_EQ(raw[i], 101 + i) << "slot " << i + 1;
        } else {
            EXPECT_EQ(raw[i], -5) << "reserved slot " << i + 1;
            ++reserved;
        }
    }
    // 41 slots minus 29 indexed ones leaves 12 reserved: slots 4 to 9, 12 to 16, and 31.
    EXPECT_EQ(reserved, 12);
    for (const auto& [label, slot] : INDEX_SLOTS) EXPECT_EQ(get_info_index_from_keyword(label, &index), 100 + slot);
}

// The keyword table is counted up to its first entry that starts with '\0'. _rlnDataDimensionality
// appears twice, at 29 and 75, and lookup only answers whether a word is present. Matching is
// exact: a different letter case or a trailing blank is not a match.
TEST(StarLabels, TableLookupIsExactAndEndsAtTheEmptyEntry) {
    int entries = 0;
    while (star_head_keywords[entries][0] != '\0') ++entries;
    EXPECT_EQ(entries, 228);
    EXPECT_STREQ(star_head_keywords[29], "_rlnDataDimensionality");
    EXPECT_STREQ(star_head_keywords[75], "_rlnDataDimensionality");
    const std::pair<const char*, int> words[] = {
        {"_rlnComment", 1},  {"_rlnSpectralIndex", 1}, {"_rlnCtfImage", 1},        {"_rlnDataDimensionality", 1},
        {"_rlnbfactor", 0},  {"_rlnBfactor ", 0},      {"_rlnCtfAstigmatism", 0}, {"", 0},
    };
    for (const auto& [word, known] : words) EXPECT_EQ(is_star_head_keyword(word), known) << "'" << word << "'";
}

// Filling the record with 0x7f bytes first makes sure every default checked below was written by
// particle_info_init. Members it does not set, such as reserved31, keep the fill.
TEST(StarRecords, ParticleInfoDefaults) {
    ParticleInfo info;
    std::memset(&info, 0x7f, sizeof info);
    particle_info_init(&info);
    EXPECT_STREQ(info.MicrographName, "");
    EXPECT_STREQ(info.ImageName, "");
    const float floats[][2] = {
        {info.Bfactor, 200.0f},          {info.Voltage, 300.0f},         {info.DefocusU, 20000.0f},
        {info.DefocusV, 20000.0f},       {info.SphericalAberration, 2.7f}, {info.Magnification, 78652.0f},
        {info.CtfFigureOfMerit, 0.15f},  {info.LogLikeliContribution, 10000.0f},
        {info.AutopickFigureOfMerit, 0.3f}, {info.CoordinateX, 0.0f},  {info.AnglePsi, 0.0f},
        {info.DetectorPixelSize, 14.0f}, {info.MaxValueProbDistribution, 0.1f},
    };
    // An exact float comparison holds here because each expected value is the same literal the
    // init code is checked against.
    for (const auto& v : floats) EXPECT_EQ(v[0], v[1]) << "default " << v[1];
    EXPECT_EQ(info.ClassNumber, 1);
    EXPECT_EQ(info.NrOfSignificantSamples, 100);
    EXPECT_EQ(info.reserved31, 0x7f7f7f7f);  // reserved members keep their values
    // Members follow the slot order: Bfactor right after the names, the last slot last.
    EXPECT_EQ(reinterpret_cast<char*>(&info.Bfactor) - reinterpret_cast<char*>(&info), 512);
    // The two names take the first 512 bytes. The remaining slots, 1 and 4 to 41, are 39 four-byte
    // members, with _rlnAutopickFigureOfMerit at index 38, so its offset is 512 + 152 = 664.
    EXPECT_EQ(reinterpret_cast<char*>(&info.AutopickFigureOfMerit) - reinterpret_cast<char*>(&info), 512 + 38 * 4);
}

// A blank line comes before data_ and another before loop_. An empty line also sits between rows
// r1 and r2, so data rows and file lines do not line up one to one.
const char* FIVE_ROWS =
    "\ndata_\n\nloop_\n_rlnMicrographName #1\n_rlnDefocusU #2\nr0 1\nr1 2\n\nr2 3\nr3 4\nr4 5\n";

// star_set_pointer counts data rows from 0 and skips the empty line: n = 2 gives "r2 3", not the
// blank. Going back to 0 after 2 shows that it starts again from the top of the file. Asking for
// row 9 of 5 leaves the file at its end.
TEST_F(StarFiles, SetPointerLeavesTheFileAtDataRowN) {
    FILE* f = std::fopen(write("rows.star", FIVE_ROWS).c_str(), "r");
    const std::pair<long, std::string> cases[] = {{2, "r2 3\n"}, {0, "r0 1\n"}, {4, "r4 5\n"}, {9, ""}};
    for (const auto& [n, row] : cases) {
        star_set_pointer(f, n);
        EXPECT_EQ(next_line(f), row) << n;
    }
    // After positioning at row 1, star_set_next_line moves forward by one raw line. That leaves
    // the empty line between r1 and r2 next, so it steps over file lines, not data rows.
    star_set_pointer(f, 1);
    star_set_next_line(f);
    EXPECT_EQ(next_line(f), "\n");
    std::fclose(f);
}

// With one label, a line of blanks is counted as a row, giving 3 for two names. In FIVE_ROWS, the
// empty line between rows is not counted, giving 5. A header with no rows gives 0.
TEST_F(StarFiles, RowCountDependsOnTheNumberOfLabels) {
    const std::pair<std::string, long> cases[] = {
        {FIVE_ROWS, 5},
        {"loop_\n_rlnMicrographName #1\na.mrc\n   \nb.mrc\n", 3},  // one label: a row of blanks counts
        {"loop_\n_rlnMicrographName #1\n_rlnDefocusU #2\na 1\n   \nb 2\n# note\n", 3},
        {"loop_\n_rlnMicrographName #1\n_rlnDefocusU #2\n", 0},
    };
    for (const auto& [text, rows] : cases) {
        const std::string path = write("n.star", text);
        EXPECT_EQ(get_lineN_from_starf(path.c_str()), rows) << text;
    }
}

// A row is listed only when it has at least as many values as there are labels, so extra values
// are tolerated and short rows are dropped. The blank line is skipped. A quoted value loses its
// quotes. The row for g.mrc has two values before its comment, which is one fewer than the three
// labels, so it is dropped. The list ends at an entry of "".
TEST_F(StarFiles, MicrographListKeepsFullRowsInOrder) {
    const std::string path = write("ctf.star",
                                   "data_\nloop_\n_rlnDefocusU #1\n_rlnMicrographName #2\n_rlnVoltage #3\n"
                                   "1 a.mrc 300\n2 b.mrc\n3 c.mrc 300 extra\n\n4 d.mrc 300\n"
                                   "5 'e f.mrc' 300\n6 g.mrc # 300, by hand\n7 h.mrc 300 # by hand\n");
    char** list = get_all_micrographs_from_ctfstar(path.c_str());
    EXPECT_STREQ(list[0], "a.mrc");
    EXPECT_STREQ(list[1], "c.mrc");  // b.mrc has fewer values than labels
    EXPECT_STREQ(list[2], "d.mrc");
    EXPECT_STREQ(list[3], "e f.mrc");  // one quoted value
    EXPECT_STREQ(list[4], "h.mrc");    // g.mrc's value is in its comment
    EXPECT_STREQ(list[5], "");
    std::free(list);
}

// The error is printed to stdout and names the label. A column number past the width of the rows,
// a column of 0 and a label that is absent all give an empty list, whose first entry is "".
TEST_F(StarFiles, MicrographColumnOutsideTheRowsIsRejectedByName) {
    const std::pair<const char*, const char*> cases[] = {
        {"loop_\n_rlnDefocusU #1\n_rlnMicrographName #5\n1 a.mrc\n2 b.mrc\n", "column 5 of label _rlnMicrographName"},
        {"loop_\n_rlnDefocusU #1\n_rlnMicrographName #0\n1 a.mrc\n", "label _rlnMicrographName is missing"},
        {"loop_\n_rlnDefocusU #1\n_rlnVoltage #2\n1 300\n", "label _rlnMicrographName is missing"},
    };
    for (const auto& [text, message] : cases) {
        const std::string path = write("bad.star", text);
        testing::internal::CaptureStdout();
        char** list = get_all_micrographs_from_ctfstar(path.c_str());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(message), std::string::npos) << out;
        EXPECT_STREQ(list[0], "");
        std::free(list);
    }
}

// EXPECT_EXIT runs each block in a child process and matches its stderr. Duplicating stderr onto
// stdout lets the regex see messages that are printed to stdout. Both readers must exit with code
// 1 and name themselves and the path.
TEST_F(StarFiles, MissingFileEndsTheProcess) {
    const std::string absent = path("absent.star");
    StarHead head;
    EXPECT_EXIT(
        {
            dup2(2, 1);
            starf_read_head(absent.c_str(), &head);
        },
        ::testing::ExitedWithCode(1), "Cannot open file .*absent.star. Permission denied.*\n.*starf_read_head.*open file");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            get_lineN_from_starf(absent.c_str());
        },
        ::testing::ExitedWithCode(1), "get_lineN_from_starf.*open file '.*absent.star' failed");
}

// is_words_starhead returns 1 for no words at all, for a data_ or loop_ word (whatever follows
// it), and for a label that stands alone or is followed by "#N". It returns 0 for a label followed
// by values and for a plain row.
TEST(StarWords, HeaderWordsAndSuffix) {
    char w_data[] = "data_x", w_loop[] = "loop_", w_label[] = "_rlnVoltage", w_hash[] = "#1", w_val[] = "300",
         w_more[] = "2.7";
    char* data[] = {w_data};
    char* label_hash[] = {w_label, w_hash};
    char* label_alone[] = {w_label};
    char* label_row[] = {w_label, w_val, w_more};
    char* row[] = {w_val, w_more};
    char* loop[] = {w_loop, w_val, w_more};
    EXPECT_EQ(is_words_starhead(nullptr, 0), 1);
    EXPECT_EQ(is_words_starhead(data, 1), 1);
    EXPECT_EQ(is_words_starhead(loop, 3), 1);
    EXPECT_EQ(is_words_starhead(label_hash, 2), 1);
    EXPECT_EQ(is_words_starhead(label_alone, 1), 1);
    EXPECT_EQ(is_words_starhead(label_row, 3), 0);
    EXPECT_EQ(is_words_starhead(row, 2), 0);

    // get_starf_suffixn returns 5, the length of ".star", only when the name ends in lowercase
    // ".star". The const_cast is there because the function takes a char pointer.
    const std::pair<const char*, int> names[] = {{"a.star", 5}, {".star", 5}, {"star", 0}, {"a.STAR", 0}, {"", 0}};
    for (const auto& [name, n] : names) EXPECT_EQ(get_starf_suffixn(const_cast<char*>(name)), n) << name;
}

// One tokenizer splits every STAR line: a quoted value is one word whatever it
// holds, a '#' that begins a word outside quotes begins a comment, and the
// word after a label is its column number.
TEST(StarWords, QuotesAndCommentsAreHonouredWhereverTheyStand) {
    const struct {
        const char* what;
        const char* line;
        int count;
        std::vector<std::string> words;
    } cases[] = {
        {"plain row", "a.mrc\t12.5  300\r\n", 3, {"a.mrc", "12.5", "300"}},
        {"a quoted value with a blank", "b.mrc 'two words' 1", 3, {"b.mrc", "two words", "1"}},
        {"a quoted value holding ' # '", "b.mrc 'frames # 1' 1 7900.0", 4, {"b.mrc", "frames # 1", "1", "7900.0"}},
        {"double quotes", "\"a b\" c", 2, {"a b", "c"}},
        {"a quote within a value closes nothing", "'it's here' x", 2, {"it's here", "x"}},
        {"an empty quoted value", "a '' b", 3, {"a", "", "b"}},
        {"a quote never closed is a plain word", "'open value", 2, {"'open", "value"}},
        {"a quote within a word", "it's 2", 2, {"it's", "2"}},
        {"a comment after a row", "m02.mrc 5.208122   # checked by hand", 2, {"m02.mrc", "5.208122"}},
        {"a comment glued to its mark", "a.mrc 1 #note", 2, {"a.mrc", "1"}},
        {"a '#' within a word is part of it", "m#1.mrc 1#200", 2, {"m#1.mrc", "1#200"}},
        {"a comment line", "  # made by hand", 0, {}},
        {"a label's column number", "_rlnVoltage #3", 2, {"_rlnVoltage", "#3"}},
        {"a label's column number and a comment", "_rlnVoltage #3 # kV", 2, {"_rlnVoltage", "#3"}},
        {"an item with a comment", "_rlnVoltage 300 # kV", 2, {"_rlnVoltage", "300"}},
        {"a blank line", " \t\n", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The line is copied into a writable buffer, terminator included, because star_split_words
        // writes into the text it splits and the stored words point into that buffer.
        std::vector<char> line(c.line, c.line + std::strlen(c.line) + 1);
        char* words[8];
        ASSERT_EQ(star_split_words(line.data(), words, 8), c.count);
        for (int k = 0; k < c.count; ++k) EXPECT_EQ(words[k], c.words[(size_t)k]);
        // star_line_words takes a const line and returns copies, so it must split exactly as
        // star_split_words does on the same text.
        EXPECT_EQ(star_line_words(c.line), c.words);
    }
    // Words beyond the room given are counted, not stored: a row of too many words is told.
    char line[] = "a 'b c' d e # f g";
    char* two[2];
    // The four words are a, "b c", d and e; the comment is not counted. Only the first two are
    // stored, so a caller finds an overlong row by comparing the return value with the room it
    // gave.
    EXPECT_EQ(star_split_words(line, two, 2), 4);
    EXPECT_STREQ(two[0], "a");
    EXPECT_STREQ(two[1], "b c");
}

// Only the first 3 of the 5 words are taken, and 3 is returned. The words are read after the call
// has returned, so they must not point into storage local to the reader.
TEST_F(StarFiles, WordsOfALineStayValidAfterTheCall) {
    FILE* f = std::fopen(write("w.star", "  a.mrc\t12.5  300 x y\n").c_str(), "r");
    char* words[3];
    ASSERT_EQ(read_words_from_star_line(words, 3, f), 3);
    EXPECT_STREQ(words[0], "a.mrc");
    EXPECT_STREQ(words[1], "12.5");
    EXPECT_STREQ(words[2], "300");
    std::fclose(f);
}

// The file already holds text when particle_star_write_head is called. The expected output starts
// with the header, so the writer must write from the start of the file.
TEST_F(StarFiles, ParticleStarOutput) {
    const std::string file = path("p.star");
    FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("old text that the header replaces\n", f);
    particle_star_write_head(f);
    char mic[] = "m.mrc";
    // The argument order differs from the column order. Voltage, 300, is the seventh argument but
    // the fourth column. The argument 10000 lands in _rlnMagnification, column 11, and 0.07 lands
    // in _rlnAmplitudeContrast, column 12. Each number is printed with six decimals,
    // right-aligned.
    particle_star_write_oneline(f, mic, 100, -3, 21000.5f, 20000.0f, 45.0f, 300.0f, 2.7f, 0.07f, 10000.0f, 5.0f, 0.25f,
                                0.5f, 90.0f);
    std::fclose(f);
    const std::string expected =
        "\ndata_\n\nloop_\n_rlnMicrographName #1\n_rlnCoordinateX #2\n_rlnCoordinateY #3\n_rlnVoltage #4\n"
        "_rlnDefocusU #5\n_rlnDefocusV #6\n_rlnDefocusAngle #7\n_rlnSphericalAberration #8\n"
        "_rlnDetectorPixelSize #9\n_rlnCtfFigureOfMerit #10\n_rlnMagnification #11\n_rlnAmplitudeContrast #12\n"
        "_rlnAutopickFigureOfMerit #13\n_rlnPhaseShift #14\n"
        "m.mrc   100.000000    -3.000000   300.000000 21000.500000 20000.000000    45.000000     2.700000"
        "     5.000000     0.250000 10000.000000     0.070000     0.500000    90.000000\n";
    // The header is written from the start of the file, over the old text.
    EXPECT_EQ(read("p.star"), expected);

    // The written file reads back: 14 labels, one row.
    StarHead* head = star_head_new();
    ParticleInfoIndex* index = particle_info_index_new();
    starf_read_head_info_index(file.c_str(), head, index);
    // The writer's own output must parse back: 14 labels, with PhaseShift in the last column and
    // the autopick score in the one before it.
    EXPECT_EQ(head->count, 14);
    EXPECT_EQ(index->PhaseShift, 14);
    EXPECT_EQ(index->AutopickFigureOfMerit, 13);
    std::free(head);
    std::free(index);
}

// ---------------- damaged files (README beside them says what each breaks) ----------------

TEST_F(StarFiles, DamagedStarFilesAreRejectedNotMisread) {
    // The directory of damaged files comes from the VORN_HOSTILE_DATA macro. When the file is not
    // there, the test is skipped instead of failing.
    const std::string trailing = std::string(VORN_HOSTILE_DATA) + "/mlist_trailing_words.star";
    if (!std::filesystem::is_regular_file(trailing))
        GTEST_SKIP() << "damaged test files not found in " VORN_HOSTILE_DATA;
    // Label lines with words after the column number: never rows, so the list
    // holds the rows the row count says.
    char** list = get_all_micrographs_from_ctfstar(trailing.c_str());
    // Label lines with trailing words still count as header, so the row count and the micrograph
    // list agree at two rows.
    EXPECT_EQ(get_lineN_from_starf(trailing.c_str()), 2);
    EXPECT_STREQ(list[0], "a.mrc");
    EXPECT_STREQ(list[1], "b.mrc");
    EXPECT_STREQ(list[2], "");
    std::free(list);
    char label[] = "_rlnMicrographName", hash[] = "#1", extra[] = "x";
    char* words[] = {label, hash, extra};
    // A label followed by "#1" and one more word is still accepted as a header line.
    EXPECT_EQ(is_words_starhead(words, 3), 1);

    // A column number that does not fit an int is refused, not wrapped to 1.
    const std::string wide = write("wide.star", "data_\nloop_\n_rlnDefocusU #2\n_rlnMicrographName #4294967297\n1 a.mrc\n");
    StarHead* head = star_head_new();
    testing::internal::CaptureStdout();
    starf_read_head(wide.c_str(), head);
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("column number 4294967297 of label _rlnMicrographName on line 4 of file " + wide),
              std::string::npos)
        << said;
    // The refused label is still kept, so the count is 2, but its column is stored as -1 rather
    // than as any real column.
    EXPECT_EQ(head->count, 2);
    EXPECT_EQ(head->column[1], -1);
    std::free(head);
    testing::internal::CaptureStdout();
    list = get_all_micrographs_from_ctfstar(wide.c_str());
    said = testing::internal::GetCapturedStdout();
    // With a column of -1, the micrograph list reports the label as lying outside the rows and
    // comes back empty.
    EXPECT_NE(said.find("label _rlnMicrographName lies outside"), std::string::npos) << said;
    EXPECT_STREQ(list[0], "");
    std::free(list);
}

// ---- the loop tables of a file of several data blocks ----

// Each loop table of a file, in file order: the block that holds it, every
// label whatever its name, with or without a column number, in column order,
// and the lines its rows may lie on, up to the next block, loop or item
// outside a loop; comments and blank lines end nothing. The items outside
// the loops are their blocks' own.
TEST_F(StarFiles, LoopTablesGiveTheirBlockLabelsAndTheLinesOfTheirRows) {
    const std::string path = write("blocks.star",
                                   "\n"                            // 1
                                   "# version 30001\n"             // 2
                                   "data_optics\n"                 // 3
                                   "loop_ \n"                      // 4
                                   "_rlnOpticsGroupName #1 \n"     // 5
                                   "# a comment among labels\n"    // 6
                                   "_rlnOpticsGroup #2 \n"         // 7
                                   "opticsGroup1 1\n"              // 8
                                   " \n"                           // 9
                                   "# version 30001\n"             // 10
                                   "data_micrographs\n"            // 11
                                   "loop_\n"                       // 12
                                   "_rlnMicrographName\n"          // 13
                                   "_rlnOpticsGroup #2\n"          // 14
                                   "a.mrc 1\n"                     // 15
                                   "b.mrc 1\n"                     // 16
                                   "data_\n"                       // 17
                                   "_rlnImageSizeX 4096\n"         // 18
                                   "loop_\n"                       // 19
                                   "_rlnCoordinateX #1\n"          // 20
                                   "5\n"                           // 21
                                   "_rlnFinalResolution 3.2\n"     // 22
                                   "6\n");                         // 23
    FILE* f = std::fopen(path.c_str(), "r");
    const std::vector<StarLoop> loops = star_read_loops(f);
    std::fclose(f);
    ASSERT_EQ(loops.size(), 3u);
    const struct {
        const char* block;
        std::vector<std::string> labels;
        long first, last;
    } want[] = {
        {"optics", {"_rlnOpticsGroupName", "_rlnOpticsGroup"}, 8, 10},
        {"micrographs", {"_rlnMicrographName", "_rlnOpticsGroup"}, 15, 16},
        {"", {"_rlnCoordinateX"}, 21, 21},
    };
    for (size_t k = 0; k < loops.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(loops[k].block, want[k].block);
        EXPECT_EQ(loops[k].labels, want[k].labels);
        EXPECT_EQ(loops[k].first_line, want[k].first);
        EXPECT_EQ(loops[k].last_line, want[k].last);
    }
    // column() gives the label's 1-based position in the loop's label list, and 0 for a label the
    // loop does not have.
    EXPECT_EQ(loops[1].column("_rlnOpticsGroup"), 2);
    EXPECT_EQ(loops[1].column("_rlnDefocusU"), 0);
    // The items outside the loops: those of the last block, with their values.
    f = std::fopen(path.c_str(), "r");
    const std::vector<StarItems> items = star_read_items(f);
    std::fclose(f);
    // Only the last block has items outside a loop, so it is the only entry. Its line is 17, the
    // data_ line that opens the block. The first two blocks have no items and give no entry.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].block, "");
    EXPECT_EQ(items[0].line, 17);
    EXPECT_EQ(items[0].labels, (std::vector<std::string>{"_rlnImageSizeX", "_rlnFinalResolution"}));
    EXPECT_STREQ(items[0].value("_rlnFinalResolution"), "3.2");
    // Asking for the value of a label that is not an item of the block gives nullptr.
    EXPECT_EQ(items[0].value("_rlnCoordinateX"), nullptr);

    // A file of one table and a file of none.
    f = std::fopen(write("one.star", "\ndata_\n\nloop_\n_rlnMicrographName #1\n_rlnDefocusU #2\na.mrc 1\n").c_str(),
                   "r");
    const std::vector<StarLoop> one = star_read_loops(f);
    std::fclose(f);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].labels, (std::vector<std::string>{"_rlnMicrographName", "_rlnDefocusU"}));
    EXPECT_EQ(one[0].first_line, 7);
    EXPECT_EQ(one[0].last_line, 7);
    // A file whose block holds only an item outside a loop has no loop tables.
    f = std::fopen(write("none.star", "data_\n_rlnMicrographName a.mrc\n").c_str(), "r");
    EXPECT_TRUE(star_read_loops(f).empty());
    std::fclose(f);
}

}  // namespace
