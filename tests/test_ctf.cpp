// The estimator object: the parser and its post-parse rules, the range checks,
// the box sizes fitted to the first micrograph, the spectrum of single images
// and stacks with its ".pow" file and the reload path, the 1D defocus search
// against micrographs whose CTF another program made, the CTF STAR summary and
// the input CTF STAR file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

// Defined before the project headers are included, so any of them that test for VORN_UNIT already
// see it.
#define VORN_UNIT "tests/ctf"
#include "ctf.h"
#include "cuda_fft.h"
#include "estimator_fixture.h"
#include "str_utils.h"

using namespace vorn_test;

namespace {

// Death-test statements print their stdout lines onto stderr so the regex sees them.
#define STDOUT_TO_STDERR() dup2(2, 1)

// An estimator whose options are parsed from the words (after the program name).
struct Parsed {
    // Built from the words alone. argc() and argv.data() feed the same argument vector to both
    // parser calls below, so the options and micrograph names come out of that one list.
    CommandLine cmd;
    VORN_A a;
    // Empty for a death-test run. There the child's standard output goes to stderr instead, so
    // that the EXPECT_EXIT regex can match it.
    std::string out;
    // Standard output is kept in out, unless the caller watches it itself (death tests).
    explicit Parsed(std::vector<std::string> words, bool capture = true) : cmd(std::move(words)) {
        // The capture opens before vorn_init_parameters, so whatever either parser call prints
        // lands in out. It also keeps the suite's own output quiet.
        if (capture) testing::internal::CaptureStdout();
        // vorn_init_parameters runs before vorn_get_parameters on the same argc/argv. The
        // expectations of every case below rest on this order, the defaults case included.
        a.vorn_init_parameters(cmd.argc(), cmd.argv.data());
        a.vorn_get_parameters(cmd.argc(), cmd.argv.data());
        // Closes the capture opened above. Without it, later captures in the same test would fail,
        // because gtest allows one stdout capture at a time.
        if (capture) out = testing::internal::GetCapturedStdout();
    }
    // Reads the parsed options through a.para as a const reference, so a check cannot change the
    // estimator it inspects.
    const VORN_Para& p() const { return *a.para; }
};

// Runs the parser for its side effects alone, with no capture. The call is meant for EXPECT_EXIT
// statements, where only the exit status and the child's stderr matter.
void parse_only(std::vector<std::string> words) { Parsed run(std::move(words), false); }

// ================= parser =================

struct ParseCase {
    const char* name;
    std::vector<std::string> words;
    // Receives the parsed options of the case. A failed expectation inside it is tagged with the
    // case name through the SCOPED_TRACE in the loop.
    std::function<void(const VORN_Para&)> check;
};

// Each case parses into its own fresh Parsed, so an option set by one case cannot carry over into
// the next.
TEST(Options, ParserFollowsTheWorkedExamples) {
    const std::vector<ParseCase> cases = {
        {"defaults", {"a.mrc"},
         [](const VORN_Para& p) {
             EXPECT_FLOAT_EQ(p.apix, 1.34f);
             EXPECT_EQ(p.boxsize, 1024);
             // Integer division: the background box is 1024 / 12 = 85 and the outer one 1024 / 7 =
             // 146.
             EXPECT_EQ(p.convsize, 1024 / 12);
             EXPECT_EQ(p.convs_out, 1024 / 7);
             EXPECT_EQ(p.phase_plate, 0);
             EXPECT_STREQ(p.ctfstar, "micrographs_all_vorn.star");
             EXPECT_STREQ(p.logsuffix, "_vorn.log");
             // The text "NULL" stands for no input CTF STAR file, and the check compares that text
             // itself.
             EXPECT_STREQ(p.input_ctfstar, "NULL");
             EXPECT_EQ(p.mic_count, 1);
             EXPECT_STREQ(p.mic_names[0], "a.mrc");
             // The list of micrograph names ends with a null pointer after its last entry.
             EXPECT_EQ(p.mic_names[1], nullptr);
         }},
        {"on/off followed by 0", {"--do_EPA", "0", "a.mrc"},
         [](const VORN_Para& p) {
             // The "0" after the on/off option is taken as its value and not as a micrograph, so
             // only a.mrc is counted.
             EXPECT_EQ(p.do_EPA, 0);
             EXPECT_EQ(p.mic_count, 1);
         }},
        {"on/off alone", {"--do_EPA", "a.mrc"},
         [](const VORN_Para& p) {
             // A word that is not an on/off value leaves the option at 1 and stays in the list as
             // a micrograph name.
             EXPECT_EQ(p.do_EPA, 1);
             ASSERT_EQ(p.mic_count, 1);
             EXPECT_STREQ(p.mic_names[0], "a.mrc");
         }},
        {"one dash in capitals", {"-DO_EPA", "1", "-APIX", "2", "a.mrc"},
         [](const VORN_Para& p) {
             // A single dash and upper-case letters name the same options as the double-dash,
             // lower-case form.
             EXPECT_EQ(p.do_EPA, 1);
             EXPECT_FLOAT_EQ(p.apix, 2.0f);
         }},
        {"phase_shift_T alone enters phase-plate mode", {"--phase_shift_T", "2", "a.mrc"},
         [](const VORN_Para& p) {
             // One phase option turns on the phase-plate defaults all together. The box becomes
             // 512, with 512 / 20 = 25 and 512 / 10 = 51 as its background boxes.
             EXPECT_EQ(p.phase_plate, 1);
             EXPECT_FLOAT_EQ(p.phase_shift_S, 3.0f);
             EXPECT_FLOAT_EQ(p.defL, 2000.0f);
             EXPECT_FLOAT_EQ(p.defH, 30000.0f);
             EXPECT_FLOAT_EQ(p.defS, 200.0f);
             EXPECT_FLOAT_EQ(p.resL, 15.0f);
             EXPECT_EQ(p.boxsize, 512);
             EXPECT_EQ(p.convsize, 25);
             EXPECT_EQ(p.convs_out, 51);
         }},
        {"phase-plate convs_out overrides the user", {"--phase_shift_L", "0", "--convs_out", "40", "a.mrc"},
         [](const VORN_Para& p) { EXPECT_EQ(p.convs_out, 51); }},
        {"boxsize 300", {"--boxsize", "300", "a.mrc"},
         [](const VORN_Para& p) {
             // 300 / 12 = 25 and 300 / 7 = 42 by integer division.
             EXPECT_EQ(p.convsize, 25);
             EXPECT_EQ(p.convs_out, 42);
         }},
        {"ctfstar none", {"--ctfstar", "None", "a.mrc"}, [](const VORN_Para& p) { EXPECT_STREQ(p.ctfstar, "NULL"); }},
        {"ctfstar gets .star", {"--ctfstar", "out", "a.mrc"},
         [](const VORN_Para& p) { EXPECT_STREQ(p.ctfstar, "out.star"); }},
        {"ctfstar keeps .star", {"--ctfstar", "x.star", "a.mrc"},
         [](const VORN_Para& p) { EXPECT_STREQ(p.ctfstar, "x.star"); }},
        {"ctfout_resH at least 2 apix stays", {"--apix", "1.34", "--ctfout_resH", "3.0", "a.mrc"},
         [](const VORN_Para& p) { EXPECT_FLOAT_EQ(p.ctfout_resH, 3.0f); }},
        {"ctfout_resH below 2 apix is derived", {"--apix", "1.34", "--ctfout_resH", "2.5", "a.mrc"},
         [](const VORN_Para& p) {
             // 2.5 is below 2 x 1.34 = 2.68, so the value is replaced by 2.2 x 1.34 + 0.1 = 3.048.
             // The 3.0 of the case before is at least 2.68 and stays.
             EXPECT_FLOAT_EQ(p.ctfout_resH, 2.2f * 1.34f + 0.1f);
             EXPECT_NEAR(p.ctfout_resH, 3.048f, 1e-5);
         }},
        {"tilt angles drop their fraction", {"--init_tilt_ang", "3.7", "--init_tilt_err", "-2.9", "a.mrc"},
         [](const VORN_Para& p) {
             // Truncation goes toward zero for both signs: 3.7 gives 3 and -2.9 gives -2.
             EXPECT_EQ(p.init_tilt_ang, 3);
             EXPECT_EQ(p.init_tilt_err, -2);
         }},
        {"texts and flags", {"--logsuffix", "_x.log", "--boxsize", "512", "--defS", "100", "a.mrc", "b.mrc"},
         [](const VORN_Para& p) {
             EXPECT_STREQ(p.logsuffix, "_x.log");
             // The *_set flags record which options appeared on the command line. cmd_count counts
             // the names given there, here 2.
             EXPECT_EQ(p.boxsize_set, 1);
             EXPECT_EQ(p.defS_set, 1);
             EXPECT_EQ(p.defL_set, 0);
             EXPECT_EQ(p.cmd_count, 2);
             EXPECT_EQ(p.mic_count, 2);
         }},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed run(c.words);
        c.check(run.p());
    }
}

// The redirect sits inside the death-test statement through the comma operator, so it happens only
// in the child process and the parent's stdout is left alone.
TEST(Options, CommandLineErrorsEndTheRunWithTheirStatus) {
    // Unknown options end with status 1: the usage, the word, the list of valid options.
    EXPECT_EXIT((STDOUT_TO_STDERR(), parse_only({"---do_EPA", "a.mrc"})), ::testing::ExitedWithCode(1),
                "Usage:(.|\n)*Failed to recognize option: ---do_EPA! Exit now. Check your input please.(.|\n)*"
                "All valid options:");
    // A word beginning with a dash is not taken as the file name of --ctfstar, and is reported as
    // an unknown option instead.
    EXPECT_EXIT((STDOUT_TO_STDERR(), parse_only({"--ctfstar", "-x", "a.mrc"})), ::testing::ExitedWithCode(1),
                "Failed to recognize option: -x! Exit now. Check your input or file names please.");
    EXPECT_EXIT((STDOUT_TO_STDERR(), parse_only({"a.mrc", "--ctfstar"})), ::testing::ExitedWithCode(1),
                "Can not get file name for ctfstar! Check input!! Exit now!");
    // A command line that names no micrograph is refused, even when all its options are valid.
    EXPECT_EXIT((STDOUT_TO_STDERR(), parse_only({"--apix", "1.0"})), ::testing::ExitedWithCode(1),
                "Error: No files to be processed.(.|\n)*Usage:");
}

TEST(Options, AnOptionStandingLastWithoutItsValueIsRefused) {
    for (const char* option : {"--apix", "--boxsize", "--logsuffix", "--init_tilt_ang", "--input_ctfstar"}) {
        SCOPED_TRACE(option);
        // The regex escapes the brackets and parentheses of the message. Its [0-9]+ accepts any
        // source line, so the test does not depend on where the check lies.
        EXPECT_EXIT((STDOUT_TO_STDERR(), parse_only({"a.mrc", option})), ::testing::ExitedWithCode(1),
                    std::string("\033\\[41mError in function vorn_get_parameters\\(\\), file src/ctf on line [0-9]+: "
                                "option ") +
                        option + " needs a value");
    }
    // An on/off option may stand last.
    Parsed run({"a.mrc", "--do_EPA"});
    EXPECT_EQ(run.p().do_EPA, 1);
}

// ================= range checks =================

struct RangeCase {
    const char* name;
    std::vector<std::string> words;
    std::function<void(const VORN_Para&)> check;
    // When not null, this text must appear somewhere in the captured output of the parse. It does
    // not have to be the whole output.
    const char* message;  // printed by the check, or null
};

// Cases that pass these checks continue past them: each run ends normally, with the corrected or
// accepted value left in the options.
TEST(Options, RangeChecksCorrectOrAcceptValues) {
    const std::vector<RangeCase> cases = {
        {"resH below Nyquist", {"--apix", "1.34", "--resH", "1", "a.mrc"},
         [](const VORN_Para& p) { EXPECT_FLOAT_EQ(p.resH, 2.68f); }, "Waring: Invalid resH 1.00! Exit now."},
        {"resH too large", {"--apix", "1.34", "--resH", "50", "--resL", "100", "a.mrc"},
         [](const VORN_Para& p) { EXPECT_FLOAT_EQ(p.resH, 4.0f); }, "Too big for reliable CTF determination"},
        {"resL too small", {"--apix", "1.34", "--resL", "3", "a.mrc"},
         [](const VORN_Para& p) {
             // Swapped with resH 4 first, then reset.
             EXPECT_FLOAT_EQ(p.resL, 50.0f);
             // With the default resH of 4, resL 3 is first swapped with it, giving resH 3. resL is
             // then reset to 50.
             EXPECT_FLOAT_EQ(p.resH, 3.0f);
         },
         "Warning: resL smaller than resH, swapping them ..."},
        {"pixel size by default", {"a.mrc"},
         [](const VORN_Para& p) {
             EXPECT_FLOAT_EQ(p.apix, 1.34f);
             EXPECT_FLOAT_EQ(p.ctfout_resH, 2.2f * 1.34f + 0.1f);
             // The EPA's high limit is derived the same way as ctfout_resH but with factor 2: 2 x
             // 1.34 + 0.1 = 2.78.
             EXPECT_FLOAT_EQ(p.EPA_resH, 2.0f * 1.34f + 0.1f);
         },
         "Warning: no --apix given: the default pixel size 1.34 A is used."},
        {"pixel size large", {"--apix", "20", "--resH", "45", "--resL", "60", "--res_lim_L", "50", "a.mrc"},
         [](const VORN_Para& p) { EXPECT_FLOAT_EQ(p.apix, 20.0f); }, "Warning: pixel size 20.00 too large or small!"},
        {"defocus range swapped", {"--defL", "30000", "--defH", "10000", "a.mrc"},
         [](const VORN_Para& p) {
             EXPECT_FLOAT_EQ(p.defL, 10000.0f);
             EXPECT_FLOAT_EQ(p.defH, 30000.0f);
         },
         "Warning: defL larger than defH, swapping them ..."},
        {"negative defS made positive", {"--defS", "-100", "a.mrc"},
         [](const VORN_Para& p) { EXPECT_FLOAT_EQ(p.defS, 100.0f); }, "Warning: defS smaller than 0"},
        {"zero defS", {"--defS", "0", "a.mrc"}, [](const VORN_Para& p) { EXPECT_FLOAT_EQ(p.defS, 500.0f); },
         "Warning: invalid --defS 0.00!"},
        {"zero defS in phase-plate mode", {"--defS", "0", "--phase_shift_T", "1", "a.mrc"},
         [](const VORN_Para& p) { EXPECT_FLOAT_EQ(p.defS, 200.0f); }, "Warning: invalid --defS 0.00!"},
        {"defS larger than the range", {"--defL", "1000", "--defH", "4000", "--defS", "5000", "a.mrc"},
         [](const VORN_Para& p) { EXPECT_FLOAT_EQ(p.defS, 1000.0f); }, "def_step is larger than (defH - defL)"},
        {"phase range wraps and swaps", {"--phase_shift_L", "-30", "--phase_shift_H", "120", "a.mrc"},
         [](const VORN_Para& p) {
             // -30 wraps to 330. Since 330 is above 120, the two ends are swapped, giving 120 to
             // 330. The case prints nothing the test looks for.
             EXPECT_FLOAT_EQ(p.phase_shift_L, 120.0f);
             EXPECT_FLOAT_EQ(p.phase_shift_H, 330.0f);
         },
         nullptr},
        {"zero phase step with the phase search on", {"--phase_shift_S", "0", "a.mrc"},
         [](const VORN_Para& p) {
             // Giving a phase step, even an invalid one, turns on phase-plate mode. The step then
             // falls back to 3.
             EXPECT_EQ(p.phase_plate, 1);
             EXPECT_FLOAT_EQ(p.phase_shift_S, 3.0f);
         },
         "Warning: invalid --phase_shift_S 0.000000!"},
        {"negative phase step with the phase search on", {"--phase_shift_S", "-5", "a.mrc"},
         [](const VORN_Para& p) { EXPECT_FLOAT_EQ(p.phase_shift_S, 3.0f); }, "Warning: invalid --phase_shift_S"},
        {"overlap clamped", {"--overlap", "0.95", "a.mrc"},
         [](const VORN_Para& p) { EXPECT_FLOAT_EQ(p.overlap, 0.9f); }, "Waring: too large --overlap 0.95!"},
        {"local overlap of 1", {"--local_overlap", "1", "a.mrc"},
         [](const VORN_Para& p) { EXPECT_FLOAT_EQ(p.local_overlap, 0.5f); }, "Warning: invalid --local_overlap 1.00!"},
        {"negative local overlap", {"--local_overlap", "-0.2", "a.mrc"},
         [](const VORN_Para& p) { EXPECT_FLOAT_EQ(p.local_overlap, 0.5f); }, "Warning: invalid --local_overlap"},
        {"boxsize too small", {"--boxsize", "64", "a.mrc"},
         [](const VORN_Para& p) {
             // A box of 64 is refused for the default 1024. The background boxes are 1024 / 12 and
             // 1024 / 7, as with no --boxsize at all.
             EXPECT_EQ(p.boxsize, 1024);
             // The background boxes are derived from the box the check left.
             EXPECT_EQ(p.convsize, 1024 / 12);
             EXPECT_EQ(p.convs_out, 1024 / 7);
         },
         "Waring: too small  --boxsize 64!"},
        {"boxsize 0 in phase-plate mode", {"--boxsize", "0", "--phase_shift_S", "5", "a.mrc"},
         [](const VORN_Para& p) {
             EXPECT_EQ(p.boxsize, 1024);
             // In phase-plate mode the background boxes use the divisors 20 and 10, so 1024 gives
             // 51 and 102.
             EXPECT_EQ(p.convsize, 1024 / 20);
             EXPECT_EQ(p.convs_out, 1024 / 10);
         },
         "Waring: too small  --boxsize 0!"},
        {"convsize too large", {"--convsize", "600", "a.mrc"},
         [](const VORN_Para& p) { EXPECT_EQ(p.convsize, 1024 / 12); }, "Waring: too large --convsize 600!"},
        {"phase target", {"--phase_shift_T", "3", "a.mrc"},
         [](const VORN_Para& p) { EXPECT_EQ(p.phase_shift_T, 1); }, "Waring: invalid --phase_shift_T 3!"},
        {"frame combination", {"--mdef_ave_type", "5", "a.mrc"},
         [](const VORN_Para& p) { EXPECT_EQ(p.mdef_ave_type, 0); }, "Warning: invalid --mdef_ave_type 5!"},
        {"astigmatism made positive", {"--astm", "-300", "a.mrc"},
         [](const VORN_Para& p) { EXPECT_FLOAT_EQ(p.astm, 300.0f); }, nullptr},
        {"negative astigmatism too large", {"--astm", "-1e6", "a.mrc"},
         [](const VORN_Para& p) { EXPECT_FLOAT_EQ(p.astm, 1000.0f); }, "Waring: too large --astm 1000000.00!"},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed run(c.words);
        c.check(run.p());
        // A case whose message is null checks only the values, not the output.
        if (c.message) {
            EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
        }
    }
}

// An astigmatism that is not a finite number (which only a caller of the checks
// can give) fails the bound as a too large one does: no fit starts from it.
TEST(Options, AnAstigmatismThatIsNotAFiniteNumberIsSetToTheDefault) {
    // Values that no command-line word can give, since the parser refuses "nan" (see the next
    // test).
    for (const float astm : {NAN, -INFINITY}) {
        SCOPED_TRACE(astm);
        Parsed run({"a.mrc"});
        // Set after parsing and then passed to vorn_check_parameters directly, which is the only
        // way such a value reaches the checks.
        run.a.para->astm = astm;
        testing::internal::CaptureStdout();
        run.a.vorn_check_parameters(run.cmd.argc(), run.cmd.argv.data());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FLOAT_EQ(run.p().astm, 1000.0f);
        EXPECT_NE(out.find("Waring: too large --astm "), std::string::npos) << out;
    }
}

// Values no stage can use end the run with status 1 before any micrograph is
// touched, naming the option and the word or the allowed range. (The command
// lines of the hostile estimator inputs are run whole in test_vorn.)
TEST(Options, ValuesNoStageCanUseEndTheRun) {
    // Each case pairs the words with a regex for the child's output. The regexes escape
    // parentheses and '+', and use (.|\n)* to span the lines between a first warning and the
    // refusal.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--apix", "a.mrc", "b.mrc"}, "option --apix takes a finite number, not 'a.mrc'"},
        {{"--defU_init", "1e39", "a.mrc"}, "option --defU_init takes a finite number, not '1e39'"},
        {{"--overlap", "nan", "a.mrc"}, "option --overlap takes a finite number, not 'nan'"},
        {{"--boxsize", "512.5", "a.mrc"}, "option --boxsize takes an integer, not '512.5'"},
        {{"--gid", "99999999999", "a.mrc"}, "option --gid takes an integer, not '99999999999'"},
        {{"--init_tilt_err", "1e10", "a.mrc"}, "option --init_tilt_err takes a finite number whose integer part"},
        {{"--do_EPA", "/data/a.mrc", "b.mrc"}, "option --do_EPA takes an on/off value \\(0 or 1\\), not '/data/a.mrc'"},
        {{"--apix", "0", "a.mrc"}, "Warning: Invalid pixel size 0.00! Exit now.(.|\n)*--apix 0 is refused: allowed"},
        {{"--kV", "5", "a.mrc"}, "Invalid high tension value kV=5.00. Exit now.(.|\n)*--kV 5 is refused"},
        {{"--cs", "-1", "a.mrc"}, "too small or large --Cs -1.00!(.|\n)*--cs -1 is refused"},
        {{"--ac", "2", "a.mrc"}, "too small or large --ac 2.00!(.|\n)*--ac 2 is refused"},
        {{"--EPA_bg_pn", "-1", "a.mrc"}, "--EPA_bg_pn -1 is refused: allowed a background polynomial order"},
        {{"--EPA_resL", "3", "--EPA_resH", "10", "a.mrc"}, "--EPA_resH 10 is refused: allowed a high EPA limit below"},
        {{"--apix", "2", "--EPA_resL", "4", "a.mrc"}, "--EPA_resH 4.1 is refused"},
        {{"--smooth_resL", "0", "a.mrc"}, "--smooth_resL 0 is refused: allowed a smoothing resolution above 0 A"},
        {{"--local_autogrid_X", "0", "a.mrc"}, "--local_autogrid_X 0 is refused: allowed a grid of 1 to 100 boxes"},
        {{"--defU_init", "-2e6", "a.mrc"}, "--defU_init -2e\\+06 is refused: allowed from -1e6 to 1e6 A"},
        {{"--phase_shift_L", "10", "--phase_shift_H", "20", "--phase_shift_S", "0.01", "a.mrc"},
         "--phase_shift_S 0.01 is refused: allowed a step that gives at most 360 trials"},
    };
    for (const auto& [words, message] : cases) {
        // words[1] is the value of the first option, which tells the cases apart in a failure
        // message.
        SCOPED_TRACE(words[1]);
        EXPECT_EXIT((STDOUT_TO_STDERR(), parse_only(words)), ::testing::ExitedWithCode(1), message);
    }
    // On the bounds the values stay.
    Parsed edges({"--EPA_oversmp", "16", "--defA_seeds", "360", "--phase_shift_S", "0.5", "--ncc_frac_max", "1",
                  "--defS", "0.85", "a.mrc"});
    EXPECT_EQ(edges.p().EPA_oversmp, 16);
    EXPECT_EQ(edges.p().defA_seeds, 360);
    EXPECT_FLOAT_EQ(edges.p().phase_shift_S, 0.5f);
    EXPECT_FLOAT_EQ(edges.p().ncc_frac_max, 1.0f);
    EXPECT_FLOAT_EQ(edges.p().defS, 0.85f);
}

// ================= box sizes and the sizes of a run =================

struct SizedRun {
    Parsed parsed;
    // Stands in for reading a micrograph: the header gets only the sizes nx x ny x 1, which
    // vorn_set_sizes fits the boxes to.
    SizedRun(std::vector<std::string> words, int nx, int ny) : parsed(std::move(words)) {
        VORN_A& a = parsed.a;
        a.head_first = mrc_new_head();
        mrc_set_head_xyz(a.head_first, nx, ny, 1);
        // The name appears in the size messages, as in the too-small refusal below.
        strlcpy(a.para->first_mic, "first.mrc");
        // Runs after the options are parsed, so it starts from the box and overlap they left.
        a.vorn_set_sizes();
    }
};

TEST(Sizes, BoxesAreFittedToTheFirstMicrograph) {
    {
        SizedRun run({"a.mrc"}, 4096, 4096);
        // A step of 512 is half the box of 1024. (4096 - 1024) / 512 + 1 = 7 tiles fit along each
        // side, giving 7 x 7 = 49 in all.
        EXPECT_EQ(run.parsed.p().tile_step, 512);
        EXPECT_EQ(run.parsed.a.tiles_x, 7);
        EXPECT_EQ(run.parsed.a.n_tiles, 49);
        EXPECT_EQ(run.parsed.a.n_def, 170);
        // The half-spectrum width is 1024 / 2 + 1 = 513.
        EXPECT_EQ(run.parsed.a.box_nxh, 513);
    }
    {
        SizedRun run({"--overlap", "0.9", "a.mrc"}, 4096, 4096);
        // 1024 x (1 - 0.9) = 102.4 is cut to 102. (4096 - 1024) / 102 = 30 by integer division,
        // plus 1 gives 31 tiles per side.
        EXPECT_EQ(run.parsed.p().tile_step, 102);
        EXPECT_EQ(run.parsed.a.tiles_x, 31);
        EXPECT_EQ(run.parsed.a.tiles_y, 31);
    }
    {
        SizedRun run({"a.mrc"}, 500, 700);
        // The box shrinks to the smaller side, 500, and the background box follows as 500 / 12 =
        // 41. The local box and its radius take the same 500.
        EXPECT_EQ(run.parsed.p().boxsize, 500);
        EXPECT_EQ(run.parsed.p().convsize, 41);
        EXPECT_EQ(run.parsed.p().local_boxsize, 500);
        EXPECT_FLOAT_EQ(run.parsed.p().local_radius, 500.0f);
    }
    {
        // Odd fitted sizes are taken down to even.
        SizedRun run({"a.mrc"}, 301, 700);
        // 301 is taken down to 300. The background box is 300 / 12 = 25 and the half width 300 / 2
        // + 1 = 151.
        EXPECT_EQ(run.parsed.p().boxsize, 300);
        EXPECT_EQ(run.parsed.p().convsize, 25);
        EXPECT_EQ(run.parsed.p().local_boxsize, 300);
        EXPECT_EQ(run.parsed.a.box_nxh, 151);
    }
}

TEST(Sizes, AMicrographTooSmallForOneBoxIsRefused) {
    // The case runs in a death-test child, because a micrograph under the minimum box of 24 ends
    // the run.
    EXPECT_EXIT((STDOUT_TO_STDERR(), SizedRun({"a.mrc"}, 20, 400)), ::testing::ExitedWithCode(1),
                "micrograph first.mrc of 20 x 400 pixels is too small: the power spectrum needs a box of at least 24");
    SizedRun smallest({"a.mrc"}, 25, 400);
    // 25 rounds down to the even 24, which is the smallest box allowed. Its background box is 24 /
    // 12 = 2.
    EXPECT_EQ(smallest.parsed.p().boxsize, 24);
    EXPECT_EQ(smallest.parsed.p().convsize, 2);
}

// ================= spectrum =================

// An estimator prepared up to the spectrum of micrograph index k of its list.
struct Prepared {
    Parsed parsed;
    // Sets up the I/O information and allocates the CTF arrays once for the whole list. Their
    // output is captured and dropped.
    explicit Prepared(std::vector<std::string> words) : parsed(std::move(words)) {
        testing::internal::CaptureStdout();
        parsed.a.vorn_test_set_io_info();
        parsed.a.vorn_allocate_ctf_data();
        testing::internal::GetCapturedStdout();
    }
    // Selects micrograph k through mic_index and prepares it. The spectrum is made only when
    // preparing returned 0, so the first nonzero status is returned.
    int spectrum_of(int k) {
        VORN_A& a = parsed.a;
        testing::internal::CaptureStdout();
        a.mic_index = k;
        int status = a.vorn_prep_one_mic();
        if (status == 0) status = a.vorn_generate_ctf_d_data();
        testing::internal::GetCapturedStdout();
        return status;
    }
    VORN_A& a() { return parsed.a; }
};

// The vector starts as zeros, so a failed copy yields zeros along with a failed expectation.
std::vector<float> from_device(const float* d, size_t n) {
    std::vector<float> h(n);
    EXPECT_EQ(memcpy_D2H(h.data(), d, n * sizeof(float)), cudaSuccess);
    return h;
}

// The grid amplitude sum of one host image, computed on its own.
std::vector<float> grid_amplitudes(const std::vector<float>& image, int n, int box, int step) {
    float *d_image = nullptr, *d_amp = nullptr;
    // The half-spectrum size: (128 / 2 + 1) x 128 = 8320 floats for a box of 128.
    const size_t nh = (size_t)(box / 2 + 1) * box;
    safe_cudaMalloc((void**)&d_image, image.size() * sizeof(float));
    safe_cudaMalloc((void**)&d_amp, nh * sizeof(float));
    memcpy_H2D(d_image, image.data(), image.size() * sizeof(float));
    hcuda_2d_gridfft_r2c_amp_ave(d_image, d_amp, n, n, box, box, step);
    std::vector<float> amp = from_device(d_amp, nh);
    // Both device buffers are freed before the host copy is returned, so each call leaves no
    // device memory behind.
    cudaFree_many_pointers(d_image, d_amp, nullptr);
    return amp;
}

class Spectrum : public ::testing::Test {
protected:
    // Micrographs are cropped to 256 x 256 and read in boxes of 128 spaced 64 apart. The
    // grid_amplitudes calls use these same numbers.
    static constexpr int n = 256, box = 128, step = 64;
    TempDir dir;
    std::vector<float> f1, f2, f3, f4;
    void SetUp() override {
        // Skips the test before any simulated file is opened when the data is not at hand.
        SKIP_WITHOUT_SIM_DATA();
        f1 = sim_crop("sim01_df8000.mrc", n);
        f2 = sim_crop("sim02_df15000.mrc", n);
        f3 = sim_crop("sim03_df25000.mrc", n);
        f4 = sim_crop("sim04_df35000.mrc", n);
    }
    // The two frames go one after the other into one file, and the file's path is returned.
    std::string stack(const char* name, const std::vector<float>& a, const std::vector<float>& b) {
        std::vector<float> s(a);
        s.insert(s.end(), b.begin(), b.end());
        write_mrc(dir.file(name), s, n, 2);
        return dir.file(name);
    }
    // Adds element by element. Both images must have the same size.
    static std::vector<float> sum(const std::vector<float>& a, const std::vector<float>& b) {
        std::vector<float> s(a.size());
        for (size_t i = 0; i < a.size(); ++i) s[i] = a[i] + b[i];
        return s;
    }
};

TEST_F(Spectrum, PowFileHoldsTheLogAmplitudeWithItsCentreReplaced) {
    write_mrc(dir.file("a.mrc"), f1, n);
    // "none" turns off the summary, so the test writes only the spectrum and the ".pow".
    Prepared run({"--boxsize", "128", "--ctfstar", "none", dir.file("a.mrc")});
    ASSERT_EQ(run.spectrum_of(0), 0);
    VORN_A& a = run.a();
    MRC_HEAD* h = mrcf_get_head(dir.file("a.pow").c_str());
    EXPECT_EQ(h->nx, box);
    EXPECT_EQ(h->ny, box);
    EXPECT_EQ(h->nz, 1);
    EXPECT_EQ(h->mode, 2);
    EXPECT_EQ(h->creatid, 9986);
    // The header is released with free, the same as the data further down.
    std::free(h);
    float* pow = mrcf_get_data_all(dir.file("a.pow").c_str());
    // Independent truth: ln of the grid amplitude sum, mirrored into the full layout.
    const std::vector<float> amp = grid_amplitudes(f1, n, box, step);
    // The ".pow" is a full box x box image. Its zero frequency lies in column box / 2 - 1 = 63 and
    // row box / 2 = 64.
    const int nxh = box / 2 + 1;
    for (int y : {3, 40, 64, 100}) {
        for (int x = 0; x < box; ++x) {
            // The centre pixel is skipped here and checked against its neighbours below.
            if (y == box / 2 && x == box / 2 - 1) continue;
            const int kx = x - (box / 2 - 1);
            // Columns right of the centre read the half spectrum directly. Columns left of it use
            // Hermitian symmetry, taking column -kx and row (box - y) % box. For example x = 60, y
            // = 40 gives kx = -3, so column 3 and row 88.
            const int hy = kx >= 0 ? y : (box - y) % box, hx = kx >= 0 ? kx : -kx;
            EXPECT_NEAR(pow[y * box + x], std::log(amp[(size_t)hy * nxh + hx]), 1e-4) << x << "," << y;
        }
    }
    // The zero-frequency pixel of the full layout must equal the mean of its four neighbours,
    // above, below, left and right.
    const int c = (box / 2) * box + box / 2 - 1;
    EXPECT_FLOAT_EQ(pow[c], (pow[c - box] + pow[c + box] + pow[c - 1] + pow[c + 1]) / 4.0f);
    std::free(pow);
    // The host spectrum has its zero frequency cleared.
    EXPECT_EQ(a.h_spec[(box / 2) * nxh], 0.0f);
}

TEST_F(Spectrum, StacksGiveEachMicrographItsOwnArraysAndTheFrameSumOnTheDevice) {
    const std::string s1 = stack("s1.mrcs", f1, f2), s2 = stack("s2.mrcs", f3, f4);
    // Each type runs on a fresh estimator over both stacks.
    for (int type : {0, 1, 2}) {
        SCOPED_TRACE(type);
        const std::string t = std::to_string(type);
        Prepared run({"--boxsize", "128", "--mdef_ave_type", t, "--ctfstar", "none", s1, s2});
        VORN_A& a = run.a();
        ASSERT_EQ(run.spectrum_of(0), 0);
        // The second stack is processed by the same estimator after the first. Everything below
        // checks that nothing of the first stack is left in its arrays.
        ASSERT_EQ(run.spectrum_of(1), 0);
        // The device micrograph holds the sum of this micrograph's frames.
        EXPECT_EQ(from_device(a.d_mic, (size_t)n * n), sum(f3, f4));
        // Type 0: the spectrum of the frame sum; 1 and 2: the sum of the frames' spectra.
        std::vector<float> expected = grid_amplitudes(sum(f3, f4), n, box, step);
        if (type != 0) expected = sum(grid_amplitudes(f3, n, box, step), grid_amplitudes(f4, n, box, step));
        const std::vector<float> amp = from_device(a.d_amp, expected.size());
        const std::vector<float> logamp = from_device(a.d_logamp, expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            // The amplitude tolerance scales with the expected value. The log tolerance is
            // absolute.
            ASSERT_NEAR(amp[i], expected[i], 1e-5f * expected[i]) << i;
            ASSERT_NEAR(logamp[i], std::log(expected[i]), 1e-5f) << i;
        }
        // The second spectrum and the ".pow" come from this micrograph too: as a
        // fresh run on it alone makes them.
        a.vorn_second_spectrum();
        Prepared alone({"--boxsize", "128", "--mdef_ave_type", t, "--ctfstar", "none", s2});
        // Copied before the fresh run starts, so the comparison reads this run's full log
        // amplitude.
        const std::vector<float> pow2 = std::vector<float>(a.h_logamp_full, a.h_logamp_full + box * box);
        ASSERT_EQ(alone.spectrum_of(0), 0);
        alone.a().vorn_second_spectrum();
        EXPECT_EQ(pow2, std::vector<float>(alone.a().h_logamp_full, alone.a().h_logamp_full + box * box));
        EXPECT_EQ(from_device(a.d_spec2, expected.size()), from_device(alone.a().d_spec2, expected.size()));
        EXPECT_EQ(from_device(a.d_spec, expected.size()), from_device(alone.a().d_spec, expected.size()));
    }
}

TEST_F(Spectrum, ReloadRebuildsTheSpectrumAndStillUploadsTheMicrograph) {
    write_mrc(dir.file("a.mrc"), f1, n);
    std::vector<float> spectrum;
    {
        // The first run lives in its own block and is destroyed before the reload run starts.
        Prepared first({"--boxsize", "128", "--ctfstar", "none", dir.file("a.mrc")});
        ASSERT_EQ(first.spectrum_of(0), 0);
        spectrum = from_device(first.a().d_spec, (size_t)(box / 2 + 1) * box);
    }
    // Created empty. The reload run below still prepares the spectrum with this file in place.
    std::fclose(std::fopen(dir.file("a.ctf").c_str(), "w"));  // an earlier run's diagnostic image
    Prepared reload({"--boxsize", "128", "--reload_ctf_files", "--ctfstar", "none", dir.file("a.mrc")});
    VORN_A& a = reload.a();
    ASSERT_EQ(reload.spectrum_of(0), 0);
    // Even when the spectrum comes from the ".pow", the micrograph itself is still uploaded whole.
    EXPECT_EQ(from_device(a.d_mic, (size_t)n * n), f1);
    // The reloaded spectrum is the ".pow" less its box average: close to the first
    // one away from the zero frequency, which the ".pow" replaced.
    const std::vector<float> again = from_device(a.d_spec, spectrum.size());
    double diff = 0, norm = 0;
    for (size_t i = 0; i < spectrum.size(); ++i) {
        diff += std::fabs(again[i] - spectrum[i]);
        norm += std::fabs(spectrum[i]);
    }
    // The reloaded spectrum must stay within 5 percent of the fresh one, measured as the L1
    // difference relative to its norm.
    EXPECT_LT(diff, 0.05 * norm);
}

// The EPA and the B-factor read the log amplitude: a reloaded micrograph's is
// its ".pow", whether it comes first in the run or after a micrograph a
// thousand times brighter, equal to the fresh run's but at the zero frequency.
TEST_F(Spectrum, ReloadTakesTheLogAmplitudeFromThePow) {
    write_mrc(dir.file("a.mrc"), f1, n);
    std::vector<float> big(f2);
    // Scaled a thousandfold, so any leftover of this micrograph's spectrum would stand out in the
    // next one.
    for (float& v : big) v *= 1000.0f;
    write_mrc(dir.file("big.mrc"), big, n);
    const int nxh = box / 2 + 1;
    std::vector<float> fresh;
    {
        Prepared first({"--boxsize", "128", "--ctfstar", "none", dir.file("a.mrc")});
        ASSERT_EQ(first.spectrum_of(0), 0);
        fresh = from_device(first.a().d_logamp, (size_t)nxh * box);
    }
    std::fclose(std::fopen(dir.file("a.ctf").c_str(), "w"));  // an earlier run's diagnostic image
    for (bool after_big : {false, true}) {
        SCOPED_TRACE(after_big ? "after a brighter micrograph" : "first of the run");
        // Five option words come first, so words.size() - 5 is the number of micrographs, 1 or 2.
        // a.mrc is always last.
        std::vector<std::string> words = {"--boxsize", "128", "--reload_ctf_files", "--ctfstar", "none"};
        if (after_big) words.push_back(dir.file("big.mrc"));
        words.push_back(dir.file("a.mrc"));
        Prepared reload(words);
        // Every micrograph is prepared in list order, and the expectations then read the last one,
        // a.mrc.
        for (int k = 0; k < (int)words.size() - 5; ++k) ASSERT_EQ(reload.spectrum_of(k), 0);
        ASSERT_EQ(reload.a().spec_reloaded, 1);
        std::vector<float> again = from_device(reload.a().d_logamp, fresh.size());
        const size_t zero = (size_t)(box / 2) * nxh;  // replaced in the ".pow" by its neighbours' mean
        // That one value is copied over before the vectors are compared. The rest must match the
        // fresh run exactly.
        again[zero] = fresh[zero];
        EXPECT_EQ(again, fresh);
    }
}

// ================= 1D search =================

TEST(Search1D, FindsTheMeanDefocusOfSimulatedMicrographsWithinTwoSteps) {
    SKIP_WITHOUT_SIM_DATA();
    TempDir dir;
    for (const SimTruth& t : sim_micrographs()) {
        SCOPED_TRACE(t.file);
        const std::string link = dir.file(t.file);
        // The micrograph is reached through a link in the temporary folder. Files named from its
        // path, such as the ".pow", are therefore made there and not beside the shared data.
        ASSERT_EQ(symlink(sim_path(t.file).c_str(), link.c_str()), 0);
        std::vector<std::string> words = {"--apix", t.apix, "--kV", t.kv, "--cs", t.cs, "--ac", t.ac,
                                          "--boxsize", "512", "--ctfstar", "none", link};
        // A phase step turns on phase mode, as in the range checks, for the simulated micrographs
        // that carry a phase shift.
        if (t.phase_shift != 0) words.insert(words.begin(), {"--phase_shift_S", "10"});
        Prepared run(words);
        ASSERT_EQ(run.spectrum_of(0), 0);
        VORN_A& a = run.a();
        a.vorn_first_defocus();
        const float mean = 0.5f * (t.def_u + t.def_v);
        // The answer must lie within two defocus steps of the mean of the true U and V.
        EXPECT_LE(std::fabs(a.def_1d - mean), 2.0f * a.para->defS) << "found " << a.def_1d << ", truth " << mean;
        if (t.phase_shift != 0) {
            EXPECT_NEAR(a.ref_ps, t.phase_shift, 20.0f);
        } else {
            // The highest peak of the score curve is the search's answer.
            float peaks[3] = {0, 0, 0};
            testing::internal::CaptureStdout();
            // The multi-peak search runs on the same host spectrum, asking for up to 3 peaks. Its
            // first peak must be exactly the defocus the estimator chose.
            const int found = vorn_1D_search_t2_more_peaks(a.h_spec, peaks, 3, a.para, 0.0f);
            testing::internal::GetCapturedStdout();
            EXPECT_GE(found, 1);
            EXPECT_FLOAT_EQ(peaks[0], a.def_1d);
        }
    }
}

TEST(Search1D, TiesGoToTheLowerDefocusAndTheTableGoesToTheLog) {
    TempDir dir;
    // A flat spectrum of zeros scores 0 at every defocus.
    std::vector<float> image(256 * 256, 1.0f);
    write_mrc(dir.file("flat.mrc"), image, 256);
    Prepared run({"--boxsize", "128", "--defL", "5000", "--defH", "6000", "--defS", "250", "--ctfstar", "none",
                  dir.file("flat.mrc")});
    VORN_A& a = run.a();
    // A spectrum of zeros gives every trial defocus the same score. Only the rule for ties then
    // decides the answer.
    for (int i = 0; i < a.boxh_n; ++i) a.h_spec[i] = 0.0f;
    // The table of trials goes to this stream. It is opened "w+" so that the test can read it back
    // after closing it.
    a.log_file = std::fopen(dir.file("search.log").c_str(), "w+");
    a.vorn_1D_search_t2(0.0f);
    std::fclose(a.log_file);
    // Reset after closing, so that no later call writes to the closed stream.
    a.log_file = nullptr;
    EXPECT_FLOAT_EQ(a.def_1d, 5000.0f);
    // One row per trial, made of index, defocus and score. The defocus runs from defL in steps of
    // defS and stops short of defH 6000 here.
    EXPECT_EQ(read_text(dir.file("search.log")),
              "       0   5000.000   0.000000\n       1   5250.000   0.000000\n"
              "       2   5500.000   0.000000\n       3   5750.000   0.000000\n");
}

// ================= CTF STAR files =================

// The summary opened, with the first micrograph of the list in work and its ".ctf" name.
void open_summary_of_first(VORN_A& a, char* ctf) {
    a.vorn_open_sumlog();
    a.mic_name = a.para->mic_names[0];
    // ctf_name points into the caller's buffer. Each test sets it back to null before that buffer
    // goes out of scope.
    a.ctf_name = ctf;
}

TEST(CtfStar, SummaryRowsReachTheFileAsTheyAreWritten) {
    TempDir dir;
    for (bool phase_plate : {false, true}) {
        SCOPED_TRACE(phase_plate);
        const std::string summary = dir.file(phase_plate ? "pp.star" : "plain.star");
        // The dstep 14 and apix 1.34 give the magnification column: 14e4 / 1.34 = 104477.6.
        std::vector<std::string> words = {"--apix", "1.34", "--dstep", "14", "--ctfstar", summary, "m1.mrc"};
        if (phase_plate) words.insert(words.begin(), {"--phase_shift_S", "5"});
        Parsed run(words);
        VORN_A& a = run.a;
        char ctf[VORN_NAME_LEN] = "m1.ctf";
        open_summary_of_first(a, ctf);
        a.ref_defU = 15000.5f;
        a.ref_defV = 14000.25f;
        a.ref_defA = 30;
        a.ref_ps = 90;
        a.ref_ccc = 0.125f;
        a.res_limit = 4.5f;
        a.vorn_write_star_oneline();
        // Read while the summary is still open.
        const std::string text = read_text(summary);
        a.ctf_name = nullptr;
        a.vorn_close_sumlog();
        std::string head = "\ndata_\n\nloop_\n_rlnMicrographName #1\n_rlnCtfImage #2\n_rlnDefocusU #3\n"
                           "_rlnDefocusV #4\n_rlnDefocusAngle #5\n_rlnVoltage #6\n_rlnSphericalAberration #7\n"
                           "_rlnAmplitudeContrast #8\n_rlnMagnification #9\n_rlnDetectorPixelSize #10\n"
                           "_rlnCtfFigureOfMerit #11\n";
        // In phase-plate mode the resolution limit goes under _rlnCtfMaxResolution, and the phase
        // shift becomes column 13.
        head += phase_plate ? "_rlnCtfMaxResolution #12\n_rlnPhaseShift #13\n" : "_rlnFinalResolution #12\n";
        // The image name carries the suffix ":mrc". Voltage 300, Cs 2.7 and amplitude contrast 0.1
        // come from the defaults, and the magnification 104477.609375 is 14e4 / 1.34 in single
        // precision.
        std::string row = "m1.mrc m1.ctf:mrc 15000.500000 14000.250000    30.000000   300.000000     2.700000     "
                          "0.100000 104477.609375    14.000000     0.125000     4.500000";
        row += phase_plate ? "    90.000000\n" : "\n";
        EXPECT_EQ(text, head + row);
    }
}

TEST(CtfStar, ARowThatDoesNotReachTheSummaryIsAFailure) {
    TempDir dir;
    Parsed run({"--apix", "1.0", "--ctfstar", dir.file("sum"), "m1.mrc"});
    VORN_A& a = run.a;
    char ctf[VORN_NAME_LEN] = "m1.ctf";
    testing::internal::CaptureStdout();
    open_summary_of_first(a, ctf);
    // The stream opened for the summary is closed and replaced with one whose every write fails.
    std::fclose(a.star_file);
    a.star_file = std::fopen("/dev/full", "w");  // every write fails: no space left
    ASSERT_NE(a.star_file, nullptr);
    // -1 tells the caller that the row was not written.
    EXPECT_EQ(a.vorn_write_star_oneline(), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("the row of micrograph m1.mrc could not be written to the summary"), std::string::npos) << out;
    // A failed row leaves no entry for the micrograph among the rows kept.
    EXPECT_EQ(a.star_rows_kept.count(mrcf_file_id("m1.mrc")), 0u);
    a.ctf_name = nullptr;
}

TEST(CtfStar, NamesThatCannotStandAsOneWordOfARowAreTold) {
    // A null fault means the name can stand as one word of a row. Keywords and marks count only at
    // the start of a name, so "./data_x.mrc" and "x_loop_.mrc" pass.
    const std::pair<const char*, const char*> cases[] = {
        {"a.mrc", nullptr},
        {"/data/set_1/mic-007.mrcs", nullptr},
        {"./data_x.mrc", nullptr},
        {"x_loop_.mrc", nullptr},
        {"", "it is empty"},
        {"f with spaces.mrc", "it holds a blank or a tab"},
        {"f\twith.mrc", "it holds a blank or a tab"},
        {"a\nb.mrc", "it holds a control character"},
        {"a\rb.mrc", "it holds a control character"},
        {"_rlnDefocusU.mrc", "it begins with a character STAR reads as a mark"},
        {"#a.mrc", "it begins with a character STAR reads as a mark"},
        {"'a.mrc", "it begins with a character STAR reads as a mark"},
        {"\"a.mrc", "it begins with a character STAR reads as a mark"},
        {";a.mrc", "it begins with a character STAR reads as a mark"},
        {"data_a.mrc", "it begins with a STAR keyword"},
        {"loop_a.mrc", "it begins with a STAR keyword"},
        {"save_a.mrc", "it begins with a STAR keyword"},
    };
    for (const auto& [name, fault] : cases) {
        // Returns the reason as text, or null when the name is accepted.
        const char* got = ctf_star_word_fault(name);
        EXPECT_STREQ(got, fault) << name;
    }
}

TEST(CtfStar, InputFileAddsItsNamedRowsWithTheirCtf) {
    TempDir dir;
    const std::string in = dir.file("in.star");
    std::FILE* f = std::fopen(in.c_str(), "w");
    std::fprintf(f, "\ndata_\n\nloop_\n_rlnMicrographName #1\n_rlnDefocusU #2\n_rlnDefocusV #3\n_rlnDefocusAngle #4\n"
                    "_rlnPhaseShift #5\n"
                    "m1.mrc 10000 9000 30 45\n\nm2.mrc 0 0 10 0\nbroken.mrc 1 2\nm3.mrc 12000 11000 5 0\n");
    std::fclose(f);
    Parsed run({"a.mrc", "--input_ctfstar", in, "--refine_input_ctf"});
    const VORN_Para& p = run.p();
    // The row of too few words is listed without a start, so that the run counts it as failed.
    ASSERT_EQ(p.mic_count, 5);
    EXPECT_EQ(p.star_count, 4);
    EXPECT_EQ(p.cmd_count, 1);
    EXPECT_STREQ(p.mic_names[1], "m1.mrc");
    EXPECT_STREQ(p.mic_names[2], "m2.mrc");
    EXPECT_STREQ(p.mic_names[3], "broken.mrc");
    EXPECT_STREQ(p.mic_names[4], "m3.mrc");
    EXPECT_EQ(p.mic_names[5], nullptr);
    // The row of 3 words gets no starting CTF, and its reason is kept in mic_optics_fault at the
    // same index.
    EXPECT_EQ(p.ctf_init[3].valid, 0);
    ASSERT_GT(p.mic_optics_fault.size(), 3u);
    EXPECT_EQ(p.mic_optics_fault[3], "its line 13 of " + in + " holds 3 words where the table has 5 labels");
    // The micrograph from the command line has no row in the file, so it has no starting CTF.
    EXPECT_EQ(p.ctf_init[0].valid, 0);
    EXPECT_EQ(p.ctf_init[1].valid, 1);
    EXPECT_FLOAT_EQ(p.ctf_init[1].ctf.U, 10000.0f);
    EXPECT_FLOAT_EQ(p.ctf_init[1].ctf.V, 9000.0f);
    EXPECT_FLOAT_EQ(p.ctf_init[1].ctf.A, 30.0f);
    EXPECT_FLOAT_EQ(p.ctf_init[1].ctf.P, 45.0f);
    EXPECT_FLOAT_EQ(p.ctf_init[1].ctf.kV, 300.0f);  // no voltage column
    // The file has no B-factor column, so the starting CTF has B 150.
    EXPECT_FLOAT_EQ(p.ctf_init[1].ctf.B, 150.0f);
    // m2's row has the right number of words, but its defocus of 0 and 0 gives it no valid start.
    EXPECT_EQ(p.ctf_init[2].valid, 0);
    EXPECT_FLOAT_EQ(p.ctf_init[4].ctf.U, 12000.0f);
    // input_phase is set because the file has a _rlnPhaseShift column.
    EXPECT_EQ(p.input_phase, 1);
    // Phase shifts in the input keep phase mode on, with the phase-plate step as their error range.
    EXPECT_EQ(p.phase_plate, 1);
    EXPECT_FLOAT_EQ(p.phase_shift_S, 3.0f);
}

}  // namespace

// ================= EPA, resolution limit and B-factor =================

namespace epa {

// Box 512, with a half width of 512 / 2 + 1 = 257.
constexpr int box = 512, nxh = box / 2 + 1;
// The Stage below takes its U, V and A as the defocus the stage works from. The two spectrum
// makers take copies of it.
const CTF_INFO truth = {300.0f, 2.7f, 0.1f, 0.0f, 15000.0f, 13000.0f, 30.0f, 0.0f};

// |CTF| of the truth on a centred half spectrum; finer than noise_from (A) the
// spectrum is uniform noise in [0, 1), so the CTF can be followed down to there.
std::vector<float> ctf_then_noise(float noise_from) {
    std::vector<float> spec((size_t)nxh * box);
    cpu_ctf_sim_2dh(spec.data(), nxh, box, 1.0f, truth, RESO{10000.0f, 0.1f}, 'A');
    // A fixed seed, so every run of the test sees the same noise.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(0.0f, 1.0f);
    for (int y = 0; y < box; ++y)
        for (int x = 0; x < nxh; ++x) {
            // With 1 A pixels, fx = x / 512 and fy = (y - 256) / 512 are spatial frequencies in
            // 1/A. Row 256 holds the zero frequency.
            const float fx = x / (2.0f * (nxh - 1)), fy = (y - 0.5f * box) / box;
            // With noise_from 6, every bin beyond 1/6 = 0.167 1/A is replaced. On row 256 that
            // means x from 86 on.
            if (std::sqrt(fx * fx + fy * fy) > 1.0f / noise_from) spec[(size_t)y * nxh + x] = noise(rng);
        }
    return spec;
}

// ln(|CTF| exp(-B s^2 / 4) + 1e-3): at the CTF peaks the log amplitude falls by B s^2 / 4.
std::vector<float> log_amplitude(float B) {
    CTF_INFO c = truth;
    c.B = B;
    std::vector<float> spec((size_t)nxh * box);
    cpu_ctf_sim_2dh(spec.data(), nxh, box, 1.0f, c, RESO{10000.0f, 0.1f}, 'A');
    // The 1e-3 keeps the zeros of |CTF| finite: ln(1e-3) is about -6.9.
    for (float& v : spec) v = std::log(v + 1e-3f);
    return spec;
}

// An estimator sized for 256 x 256 micrographs of 1 A pixels whose spectra the test supplies.
struct Stage {
    // The members are built in declaration order: dir first, then mic, then parsed. dir is
    // therefore ready when the other two take their file names from it.
    TempDir dir;
    std::string mic = dir.file("m.mrc");
    Parsed parsed;
    std::string out;
    explicit Stage(std::vector<std::string> words = {})
        : parsed(with_defaults(std::move(words), dir.file("m.mrc"))) {
        VORN_A& a = parsed.a;
        a.head_first = mrc_new_head();
        // A header made in place gives the stage a box x box micrograph, without any file being
        // read.
        a.head_first->nx = a.head_first->ny = box;
        a.head_first->nz = 1;
        testing::internal::CaptureStdout();
        a.vorn_allocate_ctf_data();
        testing::internal::GetCapturedStdout();
        // mic_name points into this Stage's own string, so it stays valid as long as the Stage
        // does.
        a.mic_name = &mic[0];
        a.log_file = std::fopen(dir.file("m_vorn.log").c_str(), "w+");
        a.ref_defU = truth.U;
        a.ref_defV = truth.V;
        a.ref_defA = truth.A;
    }
    static std::vector<std::string> with_defaults(std::vector<std::string> words, const std::string& mic) {
        // The fixed options go in front of the caller's words, and the micrograph name goes last.
        words.insert(words.begin(), {"--apix", "1.0", "--boxsize", std::to_string(box), "--ctfstar", "none"});
        words.push_back(mic);
        return words;
    }
    void set_spectra(const std::vector<float>& spec, const std::vector<float>& logamp) {
        // ASSERT in a void member only leaves this function. The test continues and reports the
        // failure.
        ASSERT_EQ(memcpy_H2D(parsed.a.d_spec, spec.data(), spec.size() * sizeof(float)), cudaSuccess);
        ASSERT_EQ(memcpy_H2D(parsed.a.d_logamp, logamp.data(), logamp.size() * sizeof(float)), cudaSuccess);
    }
    // Runs the stage; returns the micrograph's log.
    std::string run() {
        VORN_A& a = parsed.a;
        testing::internal::CaptureStdout();
        // The whole stage's standard output is kept in out for the message checks.
        a.vorn_epa_1d_ccf_B_estimation();
        out = testing::internal::GetCapturedStdout();
        // Flushed so that read_text sees everything written to the log so far.
        std::fflush(a.log_file);
        return read_text(dir.file("m_vorn.log"));
    }
    // The EPA table is named from the micrograph: m.mrc gives m_EPA.log.
    std::string table() const { return read_text(dir.file("m_EPA.log")); }
};

const char* const table_head = "  Resolution      |CTFsim|    EPA( Ln|F| )        Bg         EPA(Ln|F| - Bg)    CCC\n";

// Every row of the table is six numbers in the table's own format; returns the rows.
std::vector<std::vector<double>> table_rows(const std::string& text) {
    std::vector<std::vector<double>> rows;
    // The table must begin with exactly the header text.
    EXPECT_EQ(text.compare(0, std::strlen(table_head), table_head), 0);
    std::istringstream in(text.substr(std::strlen(table_head)));
    std::string line;
    while (std::getline(in, line)) {
        double v[6];
        // Each row must read as six numbers.
        EXPECT_EQ(std::sscanf(line.c_str(), "%lf %lf %lf %lf %lf %lf", v, v + 1, v + 2, v + 3, v + 4, v + 5), 6)
            << line;
        char again[256];
        std::snprintf(again, sizeof again, "%12.6f  %12.6f  %12.6f   %12.6f   %12.6f   %12.6f ", v[0], v[1], v[2],
                      v[3], v[4], v[5]);
        // Printed again in the table's format, each row must give back the same text. The spacing,
        // the six decimals and the trailing blank are therefore all fixed.
        EXPECT_EQ(line, again);
        rows.push_back(std::vector<double>(v, v + 6));
    }
    return rows;
}

}  // namespace epa

TEST(Epa, FirstZeroFollowsTheAnalyticPhase) {
    // The wavelength of 300 kV electrons, used in the expected first zero below.
    const float lambda = ctf_wavelength(300.0f);
    // Without Cs, AC and P the first zero lies at s^2 = 1/(lambda D).
    EXPECT_NEAR(epa_first_zero_frequency(300.0f, 0.0f, 0.0f, 0.0f, 20000.0f), std::sqrt(1.0f / (lambda * 20000.0f)),
                1e-6f);
    // With Cs: chi_g(s1) = pi - asin(AC).
    const float s1 = epa_first_zero_frequency(300.0f, 2.7f, 0.1f, 0.0f, 20000.0f);
    const float chi = ctf_geometric_phase(ctf_a2(lambda, 20000.0f), ctf_a4(lambda, 2.7f), s1);
    EXPECT_NEAR(chi, CTF_PI_F - std::asin(0.1f), 1e-4f);
    // A phase shift past the zero, no defocus, and a defocus whose phase never
    // reaches pi (overfocus) all give 0: no zero.
    EXPECT_EQ(epa_first_zero_frequency(300.0f, 2.7f, 0.1f, 200.0f, 20000.0f), 0.0f);
    // A defocus of 0, and below it an overfocus of -5000, both give 0.
    EXPECT_EQ(epa_first_zero_frequency(300.0f, 2.7f, 0.1f, 0.0f, 0.0f), 0.0f);
    EXPECT_EQ(epa_first_zero_frequency(300.0f, 2.7f, 0.1f, 0.0f, -5000.0f), 0.0f);
}

TEST(Epa, ResolutionRowsCrossAtTheFirstFineEnoughDrop) {
    const int n = 513;
    // The same windows serve every call below except the last, which gets an empty range of rows.
    const EpaWindows w = {6, 32, 60, 488};
    // 0.5 everywhere lies above the threshold 0, so nothing drops until single bins are set below
    // it.
    std::vector<float> smoothed((size_t)n, 0.5f);
    bool found = true;
    // Never below the threshold: the finest row.
    EXPECT_FLOAT_EQ(epa_resolution_limit(smoothed.data(), n, 1.0f, w, 0.0f, 20.0f, found),
                    epa_row_resolution(epa_last_row(w), n, 1.0f));
    // found is an output: false when no row fell below the threshold.
    EXPECT_FALSE(found);
    // A drop at a resolution coarser than res_max does not count; the first finer one does.
    smoothed[70] = -0.1f;   // 14.7 A
    // A row's resolution is 2 x 513 x apix / row: 1026 / 70 = 14.66 A and 1026 / 200 = 5.13 A.
    smoothed[200] = -0.1f;  // 5.13 A
    // With res_max 10 the drop at 14.7 A is too coarse to count, and the drop at row 200 is the
    // answer.
    EXPECT_FLOAT_EQ(epa_resolution_limit(smoothed.data(), n, 1.0f, w, 0.0f, 10.0f, found), 2.0f * 513 / 200);
    EXPECT_TRUE(found);
    EXPECT_FLOAT_EQ(epa_resolution_limit(smoothed.data(), n, 1.0f, w, 0.0f, 20.0f, found), 2.0f * 513 / 70);
    // No rows: 0.
    EXPECT_EQ(epa_resolution_limit(smoothed.data(), n, 1.0f, EpaWindows{6, 32, 480, 488}, 0.0f, 20.0f, found), 0.0f);
    EXPECT_FALSE(found);
}

TEST(Epa, ResolutionLimitAndBfactorOfASimulatedSpectrum) {
    epa::Stage stage;
    // The log amplitude decays with B 100, and the spectrum is CTF out to 6 A and noise past it.
    stage.set_spectra(epa::ctf_then_noise(6.0f), epa::log_amplitude(100.0f));
    const std::string log = stage.run();
    VORN_A& a = stage.parsed.a;
    // The CTF can be followed to 6 A, no further.
    EXPECT_GT(a.res_limit, 4.8f);
    EXPECT_LT(a.res_limit, 6.6f);
    EXPECT_NEAR(a.est_bfac, 100.0f, 15.0f);
    char line[128];
    // The log gets exactly these two lines, in this format, with the values the stage set.
    std::snprintf(line, sizeof line, "Resolution limit estimated by EPA: RES_LIMIT %.3f \nEstimated Bfactor: B_FACTOR  %.2f \n",
                  a.res_limit, a.est_bfac);
    EXPECT_EQ(log, line);
    std::snprintf(line, sizeof line, "Resolution limit estimated by EPA: \033[1m %.3f \033[m\n", a.res_limit);
    EXPECT_NE(stage.out.find(line), std::string::npos);
    // The table: header, then one row per bin from the first zero to the high limit.
    const auto rows = epa::table_rows(stage.table());
    ASSERT_FALSE(rows.empty());
    const int n = a.epa_n;
    // The EPA curve is four times oversampled: 4 x 256 + 1 = 1025 bins.
    EXPECT_EQ(n, 4 * (epa::nxh - 1) + 1);
    const int nmin = (int)std::floor(epa::nxh * 0.05f);
    // nmin = floor(257 x 0.05) = 12. If EPA_resH is 2.1, as 2 x 1 + 0.1 gives, floor(2050 / 2.1) =
    // 976, so the last row is 2050 / (976 - 12 - 11) = 2.151 A.
    EXPECT_NEAR(rows.back()[0], 2.0 * n / (std::floor(2.0 * n / a.para->EPA_resH) - nmin - 11), 1e-4);
    // The limit is one of the rows, and the simulated |CTF| is between 0 and 1.
    bool limit_in_rows = false;
    for (const auto& r : rows) {
        // The limit must equal one row's resolution to 1e-3. It is one of the rows, not a value
        // between them.
        limit_in_rows |= std::fabs(r[0] - a.res_limit) < 1e-3;
        EXPECT_GE(r[1], 0.0);
        EXPECT_LE(r[1], 1.0);
    }
    EXPECT_TRUE(limit_in_rows);
    // ctf_epa_1d_ccf finds the same fading point with its own windows.
    float res = 0;
    // A separate function reads the same device spectra with its own arguments. Its result must
    // land near the same 6 A.
    ctf_epa_1d_ccf(res, 20.0f, a.d_spec, a.d_logamp, 4, 1.0f, epa::nxh, epa::box, 300.0f, 2.7f, 0.1f, 0.0f,
                   epa::truth.U, epa::truth.V, epa::truth.A, 30.0f, 2.1f, 10.0f, 4.0f);
    EXPECT_GT(res, 4.5f);
    EXPECT_LT(res, 7.0f);
}

TEST(Epa, FlatOrBlankSpectraMissingDefocusAndFewPeaksGiveNumbersAndWarnings) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        float U, V;
        bool flat;
        // Used only for the flat cases: every bin of the two spectra gets these values.
        float spec_fill, log_fill;  // the flat spectra's values
        const char* warning;        // or null
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {"flat spectra", {}, 15000, 13000, true, 0.5f, 0.5f, nullptr},
        // A blank frame: log amplitude -inf, and less its background not a number.
        {"blank micrograph", {}, 15000, 13000, true, nan, -inf,
         "values of the EPA of the spectrum of micrograph"},
        {"no defocus", {}, 0, 0, true, 0.5f, 0.5f, "no first CTF zero for defocus 0.000000"},
        {"one peak in the B band", {"--B_resL", "5", "--B_resH", "4.8"}, 15000, 13000, false, 0, 0,
         "Bfactor estimation failed due to too few CTF peaks\n!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        epa::Stage stage(c.words);
        VORN_A& a = stage.parsed.a;
        a.ref_defU = c.U;
        a.ref_defV = c.V;
        const size_t size = (size_t)epa::nxh * epa::box;
        // A flat case fills both arrays with one value each. The others get the simulated spectra.
        if (c.flat)
            stage.set_spectra(std::vector<float>(size, c.spec_fill), std::vector<float>(size, c.log_fill));
        else
            stage.set_spectra(epa::ctf_then_noise(6.0f), epa::log_amplitude(100.0f));
        const std::string log = stage.run();
        EXPECT_TRUE(std::isfinite(a.res_limit));
        EXPECT_TRUE(std::isfinite(a.est_bfac));
        // No bad input may let "nan" reach the log or the table.
        EXPECT_EQ(log.find("nan"), std::string::npos) << log;
        const std::string table = stage.table();
        EXPECT_EQ(table.find("nan"), std::string::npos);
        EXPECT_EQ(table.find("inf"), std::string::npos);
        // Called for its expectations only: every row must still be six numbers in the table's
        // format.
        epa::table_rows(table);
        if (c.warning != nullptr) {
            EXPECT_NE(stage.out.find(c.warning), std::string::npos) << stage.out;
        }
        if (!c.flat) {
            // A failed B fit leaves the B-factor at 0.
            EXPECT_EQ(a.est_bfac, 0.0f);  // too few peaks
        }
    }
}

TEST(Epa, LocalCorrelationOfFlatWindowsIsZero) {
    const int n = 200;
    std::vector<float> epa_v((size_t)n, 1.0f), sim((size_t)n), c((size_t)n);
    // A rectified sine, which varies within every window, against a constant curve that has no
    // variance.
    for (int i = 0; i < n; ++i) sim[(size_t)i] = std::fabs(std::sin(0.3f * i));
    const EpaWindows w = {6, 32, 20, 180};
    epa_local_ccc(c.data(), epa_v.data(), sim.data(), n, w);
    // The first 36 entries are 1 and every later one is 0. A window without variance gives 0
    // correlation.
    for (int i = 0; i < n; ++i) EXPECT_EQ(c[(size_t)i], i < 36 ? 1.0f : 0.0f) << i;
    // The same curve correlates fully with itself.
    epa_local_ccc(c.data(), sim.data(), sim.data(), n, w);
    // Checked from 36 up to 6 before the window's end of 180.
    for (int i = 36; i < 180 - 6; ++i) EXPECT_NEAR(c[(size_t)i], 1.0f, 1e-5f) << i;
}

// ================= log head, summary rows and input CTF STAR files =================

TEST(LogHead, EndsWithTheCtffind3Block) {
    TempDir dir;
    // Box 512, with the default resolution, defocus and step values, fills the RELION block below.
    Parsed run({"--apix", "1.34", "--dstep", "14", "--boxsize", "512", "--ctfstar", "none", "m1.mrc"});
    VORN_A& a = run.a;
    a.log_file = std::fopen(dir.file("m1_vorn.log").c_str(), "w+");
    a.vorn_fput_parameters_ctffind3_like();
    std::fclose(a.log_file);
    a.log_file = nullptr;
    const std::string log = read_text(dir.file("m1_vorn.log"));
    const std::string block =
        "********************************  parameter format for RELION: "
        "*********************************************\n\n"
        " CS[mm], HT[kV], AmpCnst, XMAG, DStep[um]\n"
        "  2.7    300.0    0.10  104477.6   14.000\n\n"
        " Positive defocus values for underfocus\n"
        " Box, ResMin[A], ResMax[A], dFMin[A], dFMax[A], FStep[A], dAst[A]\n"
        " 512       50.0        4.0   10000.0   70000.0  500.0    0.0\n"
        "********************************* end of parameter format for RELION: "
        "*************************************\n\n";
    // The log must begin with the program's header line, at offset 0.
    EXPECT_EQ(log.find("\nVORN , v1.18 2017-05-10\n"), 0u);
    ASSERT_GE(log.size(), block.size());
    // The block is the last thing in the log, matched byte for byte.
    EXPECT_EQ(log.substr(log.size() - block.size()), block);
}

TEST(CtfStar, ResultsThatAreNotNumbersAreWrittenAsZeroWithAWarning) {
    TempDir dir;
    const std::string summary = dir.file("s.star");
    Parsed run({"--apix", "1.34", "--dstep", "14", "--ctfstar", summary, "m1.mrc"});
    VORN_A& a = run.a;
    char ctf[VORN_NAME_LEN] = "m1.ctf";
    open_summary_of_first(a, ctf);
    a.ref_defU = 15000;
    a.ref_defV = 14000;
    a.ref_defA = 10;
    // A figure of merit that is not a number and an infinite resolution limit.
    a.ref_ccc = NAN;
    a.res_limit = INFINITY;
    testing::internal::CaptureStdout();
    a.vorn_write_star_oneline();
    const std::string out = testing::internal::GetCapturedStdout();
    a.ctf_name = nullptr;
    a.vorn_close_sumlog();
    const std::string text = read_text(summary);
    EXPECT_NE(text.find("\nm1.mrc m1.ctf:mrc 15000.000000 14000.000000    10.000000   300.000000     2.700000    "),
              std::string::npos);
    // Both bad values appear as 0.000000 in the row, which is still written.
    const std::string tail = " 0.100000 104477.609375    14.000000     0.000000     0.000000\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // Each bad column is named with its label and the micrograph in its own warning.
    EXPECT_NE(out.find("_rlnCtfFigureOfMerit of micrograph m1.mrc is not a number: written as 0"), std::string::npos);
    EXPECT_NE(out.find("_rlnFinalResolution of micrograph m1.mrc is not a number"), std::string::npos);
}

TEST(CtfStar, CommentShortAndNonNumericLinesAreNoMicrographs) {
    TempDir dir;
    const std::string in = dir.file("in.star");
    std::FILE* f = std::fopen(in.c_str(), "w");
    std::fprintf(f, "\ndata_\n\nloop_\n_rlnMicrographName #1\n_rlnDefocusU #2\n_rlnDefocusV #3\n_rlnDefocusAngle #4\n"
                    "_rlnVoltage #5\n"
                    "# five words of comment\n"
                    "m1.mrc 10000 9000 30 300\n"
                    "m2.mrc 12000 abc 10 300\n"
                    "m3.mrc 11000 10500\n"
                    "; five more words here\n"
                    "m4.mrc 13000 12500 45 200\n");
    std::fclose(f);
    testing::internal::CaptureStdout();
    CTF_INIT init[8];
    char* names[8] = {};
    // Rows are appended after the count already in the list, so the first one read goes to index
    // 1.
    int count = 1;  // appended after what the list holds
    // The return value counts the rows added: m1 and m4. m2 has a word that is not a number, and
    // m3 is too short.
    EXPECT_EQ(get_all_initctf_from_ctfstar(in.c_str(), init, names, count), 2);
    float3* uva = get_all_defocus_from_ctfstar(in.c_str());
    CTF_INFO* info = get_all_ctfinfo_from_ctfstar(in.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("line 12 of file " + in + ": _rlnDefocusV abc is not a finite single-precision number "
                       "(skipped): m2.mrc"),
              std::string::npos)
        << out;
    // One entry before the file's rows, plus the two rows added, makes 3.
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(names[1], "m1.mrc");
    EXPECT_STREQ(names[2], "m4.mrc");
    EXPECT_EQ(init[1].valid, 1);
    EXPECT_FLOAT_EQ(init[1].ctf.U, 10000.0f);
    EXPECT_FLOAT_EQ(init[2].ctf.U, 13000.0f);
    EXPECT_FLOAT_EQ(init[2].ctf.V, 12500.0f);
    EXPECT_FLOAT_EQ(init[2].ctf.A, 45.0f);
    EXPECT_FLOAT_EQ(init[2].ctf.kV, 200.0f);
    // The file has no Cs column, so Cs is 2.7.
    EXPECT_FLOAT_EQ(init[2].ctf.Cs, 2.7f);  // no column: the default
    for (int k : {0, 1}) {
        SCOPED_TRACE(k);
        // The triples and the CTF records hold only the file's valid rows, from index 0, so row k
        // pairs with init[k + 1].
        EXPECT_FLOAT_EQ(uva[k].x, init[k + 1].ctf.U);
        EXPECT_FLOAT_EQ(uva[k].y, init[k + 1].ctf.V);
        EXPECT_FLOAT_EQ(uva[k].z, init[k + 1].ctf.A);
        EXPECT_FLOAT_EQ(info[k].U, init[k + 1].ctf.U);
        EXPECT_FLOAT_EQ(info[k].kV, init[k + 1].ctf.kV);
    }
    // Every name and both arrays are released with free. The unused null entries are passed too,
    // which free ignores.
    for (char* name : names) std::free(name);
    std::free(uva);
    std::free(info);
}

// Rows are whole lines whatever their length; a row whose CTF no refinement can
// start from, or whose name would be cut, is skipped with the file and line.
// Listed for a run, such a row keeps its micrograph with why it cannot be
// fitted, so that the run counts it as failed.
TEST(CtfStar, DamagedRowsOfTheInputFileAreSkippedByLine) {
    SKIP_WITHOUT_HOSTILE_ESTIMATOR_DATA();
    struct Case {
        const char* file;
        int rows;
        std::string message;
        // Only the cases whose single row can be listed for a run carry a fault.
        std::string fault = "";  // of the one row listed for a run
    };
    auto on_line_6 = [](const char* file, const char* what) {
        return "line 6 of file " + hostile_estimator_path(file) + ": " + what + " (skipped)";
    };
    const Case cases[] = {
        {"ctfstar_float_overflow.star", 0,
         on_line_6("ctfstar_float_overflow.star", "_rlnDefocusU 1e39 is not a finite single-precision number"),
         "its _rlnDefocusU 1e39 on line 6 of " + hostile_estimator_path("ctfstar_float_overflow.star") +
             " is not a finite single-precision number"},
        {"instar_inf.star", 0, on_line_6("instar_inf.star", "_rlnDefocusU 1e39 is not a finite single-precision number"),
         "its _rlnDefocusU 1e39 on line 6 of " + hostile_estimator_path("instar_inf.star") +
             " is not a finite single-precision number"},
        {"instar_huge.star", 0, on_line_6("instar_huge.star", "defocus 1e+30, 1e+30 lies beyond 1e+06 A"),
         "its defocus 1e+30, 1e+30 on line 6 of " + hostile_estimator_path("instar_huge.star") + " lies beyond 1e+06 A"},
        {"ctfstar_long_name_tail.star", 0,
         on_line_6("ctfstar_long_name_tail.star", "the micrograph name of 1031 characters does not fit in 1023"),
         "its name of 1031 characters on line 6 of " + hostile_estimator_path("ctfstar_long_name_tail.star") +
             " does not fit in 1023"},
        {"instar_twice_big.star", 40, ""},
        {"instar_twice_small.star", 0, "no _rlnMicrographName column in " + hostile_estimator_path("instar_twice_small.star")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string name = hostile_estimator_path(c.file);
        CTF_INIT init[48];
        char* names[48] = {};
        int count = 0;
        testing::internal::CaptureStdout();
        // count starts at 0 here, so the return value and the final count are both the number of
        // rows read.
        EXPECT_EQ(get_all_initctf_from_ctfstar(name.c_str(), init, names, count), c.rows);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(count, c.rows);
        if (c.message.empty()) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        }
        for (int k = 0; k < count; ++k) {
            // Every row kept in these files names x.mrc, with a defocus U of 8000.
            EXPECT_STREQ(names[k], "x.mrc");
            EXPECT_FLOAT_EQ(init[k].ctf.U, 8000.0f);
            std::free(names[k]);
        }
        if (c.fault.empty()) continue;
        std::vector<StarOptics> optics;
        int listed = 0;
        testing::internal::CaptureStdout();
        // Appending for a run keeps the damaged row. It is listed with no valid start, and its
        // fault text is in optics.
        EXPECT_EQ(append_initctf_from_ctfstar(name.c_str(), init, names, listed, 48, &optics), 1);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(listed, 1);
        EXPECT_EQ(init[0].valid, 0);
        EXPECT_EQ(optics[0].fault, c.fault);
        std::free(names[0]);
    }
}

// Given twice, the last input file is the one the list is sized from and filled from.
TEST(CtfStar, TheLastInputFileNamedIsTheOneRead) {
    SKIP_WITHOUT_HOSTILE_ESTIMATOR_DATA();
    Parsed run({"a.mrc", "--input_ctfstar", hostile_estimator_path("instar_twice_small.star"), "--input_ctfstar",
                hostile_estimator_path("instar_twice_big.star")});
    // a.mrc plus the 40 rows of the last file named. The first file, which has no name column,
    // adds nothing.
    ASSERT_EQ(run.p().mic_count, 41);
    EXPECT_EQ(run.p().star_count, 40);
    EXPECT_STREQ(run.p().mic_names[40], "x.mrc");
    EXPECT_EQ(run.p().mic_names[41], nullptr);
    // The last row of the big file has a defocus V of 7500.
    EXPECT_FLOAT_EQ(run.p().ctf_init[40].ctf.V, 7500.0f);
}

TEST(CtfStar, DefocusTriplesLeaveAnAbsentAngleAtZero) {
    TempDir dir;
    const std::string in = dir.file("in.star");
    std::FILE* f = std::fopen(in.c_str(), "w");
    // V comes before U in the file. The reader goes by the labels, not by the column order.
    std::fprintf(f, "data_\nloop_\n_rlnMicrographName #1\n_rlnDefocusV #2\n_rlnDefocusU #3\nm1.mrc 9000 10000\n");
    std::fclose(f);
    float3* uva = get_all_defocus_from_ctfstar(in.c_str());
    EXPECT_FLOAT_EQ(uva[0].x, 10000.0f);
    EXPECT_FLOAT_EQ(uva[0].y, 9000.0f);
    // No angle column, so the angle is exactly 0.
    EXPECT_EQ(uva[0].z, 0.0f);
    std::free(uva);
}

TEST(Epa, UncalledFitsRecoverKnownLines) {
    const int n = 513;
    const float apix = 1.0f;
    // A profile that falls as -B s^2 / 4 gives back B.
    std::vector<float> decay((size_t)n);
    for (int i = 0; i < n; ++i) {
        // s runs from 0 to 512 / 1024 = 0.5 1/A at the last bin, the Nyquist frequency of 1 A
        // pixels.
        const float s = i / ((2.0f * n - 2.0f) * apix);
        decay[(size_t)i] = -120.0f * s * s / 4.0f;
    }
    // The band from 10 A to 4 A must give back the B of 120, to within 0.5.
    EXPECT_NEAR(bfac_estimation_from_epa_1d2(decay.data(), apix, n, 10.0f, 4.0f), 120.0f, 0.5f);
    // |CTF| itself: the peak line is 1 and the trough line 0 (to within the
    // sampling of the troughs, a few bins per ring).
    std::vector<float> mod((size_t)n);
    cpu_ctf_sim_1dh_c(mod.data(), n, apix, 300.0f, 2.7f, 0.1f, 0.0f, 5000.0f, 0.0f, 30.0f, 2.5f, 'A');
    testing::internal::CaptureStdout();
    ctf_scale_raw2sim(mod.data(), n, apix, 300.0f, 2.7f, 0.1f, 0.0f, 5000.0f, 30.0f, 2.5f);
    const std::string out = testing::internal::GetCapturedStdout();
    float pk, pr, tk, tr;
    // The four numbers are read from the two lines of text the scaling prints.
    ASSERT_EQ(std::sscanf(out.c_str(), "peak_K     peak_R: %f   %f \ntrough_K trough_R: %f   %f", &pk, &pr, &tk, &tr),
              4);
    EXPECT_NEAR(pk * 300 + pr, 1.0f, 0.02f);
    EXPECT_NEAR(tk * 300 + tr, 0.0f, 0.1f);
    // Called with no arguments, this function returns 0.
    EXPECT_EQ(ctf_epa_1d_ccf_B_estimation(), 0);
}

TEST(Summary, RowOfASimulatedMicrographHoldsItsRefinedCtfWithinOnePercent) {
    SKIP_WITHOUT_SIM_DATA();
    TempDir dir;
    const std::string mic = dir.file("k200.mrc");
    // The estimator runs on a 768 pixel crop with boxes of 384 and writes its summary to all.star.
    run_estimator_on_sim_crop(dir, "sim07_200kV.mrc", 768, "k200.mrc",
                              {"--apix", "1.35", "--kV", "200", "--cs", "2.0", "--ac", "0.07", "--boxsize", "384",
                               "--ctfstar", dir.file("all.star")});
    const std::string star = read_text(dir.file("all.star"));
    // A row begins with the micrograph's path and its ".ctf" path with ":mrc". The ten numbers
    // after that are U, V, angle, kV, Cs, ac, magnification, pixel size, figure of merit and
    // resolution.
    const size_t at = star.find(mic + " " + dir.file("k200.ctf") + ":mrc ");
    ASSERT_NE(at, std::string::npos) << star;
    float v[10];
    ASSERT_EQ(std::sscanf(star.c_str() + star.find(":mrc ", at) + 5, "%f %f %f %f %f %f %f %f %f %f", v, v + 1, v + 2,
                          v + 3, v + 4, v + 5, v + 6, v + 7, v + 8, v + 9),
              10);
    // U, V and the angle of the truth (12000, 11000, 135), the same CTF written
    // either way round.
    float U = v[0], V = v[1], A = v[2];
    if (U < V) {
        std::swap(U, V);
        // Swapping U and V turns the axes by 90 degrees, so the angle shifts by 90 for the same
        // CTF.
        A += 90.0f;
    }
    EXPECT_NEAR(U, 12000.0f, 120.0f);
    EXPECT_NEAR(V, 11000.0f, 110.0f);
    // Angles are compared modulo 180, since A and A + 180 describe the same CTF.
    EXPECT_NEAR(std::remainder(A - 135.0f, 180.0f), 0.0f, 5.0f);
    EXPECT_FLOAT_EQ(v[3], 200.0f);
    EXPECT_GT(v[8], 0.0f);   // figure of merit
    EXPECT_LE(v[8], 1.0f);
    // The resolution limit lies between the first zero and Nyquist.
    EXPECT_GE(v[9], 2.0f * 1.35f);
    EXPECT_LT(v[9], 20.0f);
    const std::string log = read_text(dir.file("k200_vorn.log"));
    EXPECT_NE(log.find("Resolution limit estimated by EPA: RES_LIMIT "), std::string::npos);
}
