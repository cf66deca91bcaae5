// The 2D refinement of the estimator: objectives and line refiners on a
// simulated spectrum of known CTF, the cycles with and without the phase shift,
// the multi-start schedules, the final step's wraps, swap and figure of merit,
// the drivers' phase search, and the estimator end to end on a simulated
// micrograph made by another program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#define VORN_UNIT "tests/ctf_refine"
#include "ctf.h"
#include "cuda_general.h"
#include "estimator_fixture.h"
#include "gpu_buffers.h"
#include "refinement_core.h"
#include "../tools/ctf_simulation.h"

using namespace vorn_test;

namespace {

constexpr int BOX = 256;
constexpr int NXH = BOX / 2 + 1;

// An estimator with default options, sized for one BOX spectrum on the device
// (released with the estimator's buffers).
struct Engine {
    CommandLine cmd{std::vector<std::string>{}};
    VORN_A a;
    Engine() {
        a.vorn_init_parameters(cmd.argc(), cmd.argv.data());
        VORN_Para& p = *a.para;
        p.apix = 1.0f, p.kV = 300, p.cs = 2.7f, p.ac = 0.1f;
        p.boxsize = BOX;
        a.box_nx = a.box_ny = BOX;
        a.box_nxh = NXH;
        a.box_n = BOX * BOX;
        a.boxh_n = BOX * NXH;
        a.d_spec = device_buffer<float>(GPU_SITE, (size_t)a.boxh_n);
        a.ref_seed = 7;
        quiet();
    }
    void quiet() { a.ref_print_stdout = a.ref_print_log = a.ref_warn_cycles = 0; }
    // The spectrum |CTF| E of the given values in the band, less its mean inside
    // the band: what a background-subtracted spectrum of that CTF looks like.
    void simulate(PUVA t, float B, float resL, float resH) {
        const VORN_Para& p = *a.para;
        hcuda_ctf_sim_2dh_c(a.d_spec, NXH, BOX, p.apix, p.kV, p.cs, p.ac, t.P, t.U, t.V, t.A, B, resL, resH, 'A');
        std::vector<float> h((size_t)a.boxh_n);
        copy_to_host(GPU_SITE, h.data(), a.d_spec, h.size());
        double sum = 0;
        int n = 0;
        for (float v : h)
            if (v != 0.0f) sum += v, ++n;
        for (float& v : h)
            if (v != 0.0f) v -= (float)(sum / n);
        EXPECT_EQ(memcpy_H2D(a.d_spec, h.data(), h.size() * sizeof(float)), cudaSuccess);
    }
    void set_spectrum(const std::vector<float>& h) {
        EXPECT_EQ(memcpy_H2D(a.d_spec, h.data(), h.size() * sizeof(float)), cudaSuccess);
    }
    // The refined values after the final step; its printed lines go to out.
    std::string finish() {
        testing::internal::CaptureStdout();
        a.vorn_hcuda_refctf_end_2dh();
        return testing::internal::GetCapturedStdout();
    }
};

const PUVA TRUTH{0.0f, 20000.0f, 16000.0f, 70.0f};

void expect_near_puva(const VORN_A& a, PUVA t, float duv, float dangle, float dps) {
    EXPECT_NEAR(a.ref_defU, t.U, duv);
    EXPECT_NEAR(a.ref_defV, t.V, duv);
    EXPECT_NEAR(a.ref_defA, t.A, dangle);
    EXPECT_NEAR(a.ref_ps, t.P, dps);
}

// ================= objectives and line refiners =================

TEST(Objectives, EachSetsItsQuantityAndTakesTheOthersFromTheValuesInForce) {
    Engine e;
    e.simulate(TRUTH, 150, 50, 4);
    VORN_A& a = e.a;
    a.puva_cur = PUVA{10.0f, 19000.0f, 17500.0f, 40.0f};
    const PUVA c = a.puva_cur;
    EXPECT_EQ(a.vorn_tcf_swr_2dh_P(25.0f), a.vorn_tcf_swr_2dh(PUVA{25.0f, c.U, c.V, c.A}));
    EXPECT_EQ(a.vorn_tcf_swr_2dh_A(65.0f), a.vorn_tcf_swr_2dh(PUVA{c.P, c.U, c.V, 65.0f}));
    // Mean 18000 with the half-difference (V - U)/2 = -750 of the values in force.
    EXPECT_EQ(a.vorn_tcf_swr_2dh_UVave(18000.0f), a.vorn_tcf_swr_2dh(PUVA{c.P, 18750.0f, 17250.0f, c.A}));
    // Half-difference -2000 about the mean 18250 of the values in force.
    EXPECT_EQ(a.vorn_tcf_swr_2dh_UVdif(-2000.0f), a.vorn_tcf_swr_2dh(PUVA{c.P, 20250.0f, 16250.0f, c.A}));
    // The score peaks at the truth against points around it.
    const float at_truth = a.vorn_tcf_swr_2dh(TRUTH);
    for (PUVA off : {PUVA{0, 200, 0, 0}, PUVA{0, 0, -200, 0}, PUVA{0, 0, 0, 5}, PUVA{20, 0, 0, 0}})
        EXPECT_GT(at_truth, a.vorn_tcf_swr_2dh(PUVA{off.P, TRUTH.U + off.U, TRUTH.V + off.V, TRUTH.A + off.A}));
    EXPECT_EQ(a.puva_cur.U, c.U);  // objectives leave the values in force alone
}

TEST(LineRefiners, MeanAndHalfDifferenceStepsKeepTheOtherSumExactly) {
    Engine e;
    e.simulate(TRUTH, 150, 50, 4);
    VORN_A& a = e.a;
    a.puva_init = PUVA{0.0f, 19500.0f, 16800.0f, 70.0f};
    a.puva_err = PUVA{0.0f, 300.0f, 300.0f, 5.0f};
    CTF_2DR_Para rp;
    a.vorn_set_bres();
    a.vorn_set_init_2DR_Para(rp);
    const float diff = a.puva_cur.V - a.puva_cur.U;
    const float before = rp.UV_ave_1;
    a.vorn_hcuda_refctf_UVave_2dh_t3(rp);
    EXPECT_NE(rp.UV_ave_1, before);
    EXPECT_EQ(a.puva_cur.V - a.puva_cur.U, diff);
    EXPECT_EQ(rp.ccc_1, a.vorn_tcf_swr_2dh(a.puva_cur));
    const float sum = a.puva_cur.U + a.puva_cur.V;
    a.vorn_hcuda_refctf_UVdif_2dh_t3(rp);
    EXPECT_EQ(a.puva_cur.U + a.puva_cur.V, sum);
    EXPECT_EQ(rp.ccc_1, a.vorn_tcf_swr_2dh(a.puva_cur));
}

TEST(StartValues, TheInjectedSeedFixesTheRandomStartAngle) {
    Engine e;
    VORN_A& a = e.a;
    a.def_1d = 18000;
    a.ref_seed = 12345;
    a.vorn_set_init_defUVA_for_2D_refine(0.0f);
    srand(12345);
    const float expected = (float)(30.0 * rand() * RF_RAND_SCALE);
    EXPECT_EQ(a.puva_init.A, expected);
    EXPECT_EQ(a.puva_init.U, 18000.0f - 500.0f);
    EXPECT_EQ(a.puva_init.V, 18000.0f + 500.0f);
    EXPECT_EQ(a.puva_err.U, a.para->defS);
    EXPECT_EQ(a.puva_err.A, 30.0f);
}

// ================= cycles =================

// The figure of merit of a spectrum that is the |CTF| itself, less its mean:
// each ring levelled, |sin| against itself gives
// sqrt(1 - (E|sin|)^2 / E sin^2) = sqrt(1 - 8/pi^2) (the envelope aside).
const float NOISELESS_RINGS = (float)std::sqrt(1.0 - 8.0 / (M_PI * M_PI));

// The score is a raw inner product, so its peak sits a little off the truth
// where few rings fill the band; the tolerances allow for that offset.
TEST(Cycles, RecoverDefocusAndAngleOfASimulatedSpectrum) {
    Engine e;
    e.simulate(TRUTH, 150, 50, 4);
    VORN_A& a = e.a;
    a.def_1d = 18000;  // the mean a 1D search finds
    a.para->defA_seeds = 4;  // the angle scan finds the angle from any start
    a.ref_angle_scan = 1;
    a.vorn_set_init_defUVA_for_2D_refine(0.0f);
    a.vorn_hcuda_refctf_2dh();
    // The steps stop within their tolerances of the peak, at least as high as the truth scores.
    EXPECT_GE(a.ref_ccc, 0.9999f * a.vorn_tcf_swr_2dh(TRUTH));
    e.finish();
    expect_near_puva(a, TRUTH, 20.0f, 0.5f, 1e-3f);
    EXPECT_NEAR(a.ref_ccc, NOISELESS_RINGS, 0.02f);
}

TEST(Cycles, RecoverThePhaseShiftWhenItIsRefined) {
    Engine e;
    // Angle 100 ends as 10 with U and V swapped.
    const PUVA truth{90.0f, 12000.0f, 11000.0f, 100.0f}, reported{90.0f, 11000.0f, 12000.0f, 10.0f};
    e.simulate(truth, 150, 30, 4);
    VORN_A& a = e.a;
    a.para->phase_plate = 1;
    a.para->phase_shift_S = 10;
    a.para->resL = 30;
    a.ref_PS_on = 1;
    a.def_1d = 11600;
    a.vorn_set_init_defUVA_for_2D_refine(80.0f);
    a.vorn_hcuda_refctf_2dh();
    EXPECT_GE(a.ref_ccc, 0.9999f * a.vorn_tcf_swr_2dh(truth));
    e.finish();
    expect_near_puva(a, reported, 30.0f, 0.5f, 2.0f);
}

TEST(Cycles, AQuantityStartingWithinItsToleranceIsNeverMoved) {
    Engine e;
    e.simulate(TRUTH, 150, 50, 4);
    VORN_A& a = e.a;
    a.puva_init = PUVA{0.0f, 19990.0f, 16010.0f, 69.0f};
    a.puva_err = PUVA{0.0f, 1.0f, 1.0f, 0.5f};  // every pair within its tolerance
    a.vorn_hcuda_refctf_2dh();
    // Only the pair tests order the start points: U + V and the points stay.
    EXPECT_EQ(a.ref_defU + a.ref_defV, 36000.0f);
    EXPECT_TRUE(a.ref_defU == 19990.0f || a.ref_defU == 19991.0f) << a.ref_defU;
    EXPECT_TRUE(a.ref_defA == 69.0f || a.ref_defA == 68.75f) << a.ref_defA;
    EXPECT_EQ(a.ref_ccc, a.vorn_tcf_swr_2dh(a.vorn_refined_PUVA()));
}

// ================= schedules =================

TEST(Schedules, BothTypesRecoverTheCtfInTheMainBandWithoutTheFinalStep) {
    for (int type : {2, 3}) {
        SCOPED_TRACE(type);
        Engine e;
        e.simulate(TRUTH, 150, 50, 4);
        VORN_A& a = e.a;
        a.para->refine_2d_T = type;
        a.def_1d = 18000;
        a.puva_st[0] = PUVA{0, 19800, 16200, 65};
        a.puva_st[1] = PUVA{0, 19500, 16200, 65};
        a.puva_st[2] = PUVA{0, 19500, 16500, 65};
        a.puva_st[3] = PUVA{0, 19800, 16500, 75};
        a.puva_st[4] = PUVA{0, 19800, 16200, 75};
        // A band left over from another pass must not be scored in.
        a.vorn_set_bres();
        float start_best = -1e30f;
        for (const PUVA& v : a.puva_st) start_best = std::max(start_best, e.a.vorn_tcf_swr_2dh(v));
        a.cur_bfac = 5, a.cur_resL = 8, a.cur_resH = 7;
        testing::internal::CaptureStdout();
        a.ref_print_stdout = 1;
        a.vorn_refine_by_type();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("using refinement strategy: " + std::to_string(type)), std::string::npos);
        EXPECT_EQ(out.find("Final Values"), std::string::npos);  // the run loop's final step reports once
        EXPECT_EQ(a.cur_bfac, a.para->bfac);
        EXPECT_EQ(a.cur_resL, a.para->resL);
        EXPECT_EQ(a.cur_resH, a.para->resH);
        EXPECT_EQ(a.ref_ccc, a.vorn_tcf_swr_2dh(a.puva_st[a.st_best_index]));  // still the raw score
        // The five points may shrink onto each other before the peak: the
        // schedules improve the start and land within 1%.
        EXPECT_GT(a.ref_ccc, start_best);
        expect_near_puva(a, TRUTH, 200.0f, 2.0f, 1e-3f);
    }
}

TEST(Schedules, IdenticalVerticesConvergeAtOnceToVertexZero) {
    Engine e;
    e.simulate(TRUTH, 150, 50, 4);
    VORN_A& a = e.a;
    for (PUVA& v : a.puva_st) v = PUVA{0, 19000, 17000, 50};
    testing::internal::CaptureStdout();
    a.ref_warn_cycles = 1;
    a.vorn_hcuda_refctf_st2_2dh();
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("WARNING"), std::string::npos);
    EXPECT_EQ(a.st_best_index, 0);
    EXPECT_EQ(a.ref_defU, 19000.0f);
    EXPECT_EQ(a.ref_ccc, a.vorn_tcf_swr_2dh(a.puva_st[0]));
}

TEST(Schedules, TrialPointsAreCentroidReflectionAndExtension) {
    Engine e;
    VORN_A& a = e.a;
    for (int i = 0; i < 5; ++i) a.puva_st[i] = PUVA{(float)i, 100.0f * i, 10.0f * i, (float)(2 * i)};
    const PUVA c = a.vorn_get_ctf_st1_center(), r = a.vorn_get_ctf_st1_reflect(4), x = a.vorn_get_ctf_st1_rextend(4);
    EXPECT_FLOAT_EQ(c.U, 200.0f);
    EXPECT_FLOAT_EQ(r.U, 0.0f);
    EXPECT_FLOAT_EQ(x.U, -200.0f);
    EXPECT_FLOAT_EQ(r.A, 0.0f);
    EXPECT_FLOAT_EQ(x.P, -2.0f);
}

// ================= final step =================

// The figure of merit of |sin chi'| (B = 0) against a spectrum sin^2 chi' - 1/2,
// whose rings follow the CTF exactly and whose mean over each ring is 0:
// E|sin|(sin^2 - 1/2) / sqrt(E sin^2 E (sin^2 - 1/2)^2) = (1/(3 pi)) / (1/4),
// the phase being spread evenly over the elements of a ring (the area inside
// a ring grows with chi', Cs aside).
const float RINGS_FOLLOWING_THE_CTF = (float)(4.0 / (3.0 * M_PI));

// That spectrum for the values t, plus a level(s) that depends on the frequency
// s (1/A) alone, at every element but the origin.
template <class Level>
std::vector<float> ring_spectrum(VORN_A& a, PUVA t, Level level) {
    const VORN_Para& p = *a.para;
    const size_t n = (size_t)a.boxh_n;
    float* d = device_buffer<float>(GPU_SITE, n);
    hcuda_ctf_sim_2dh_c(d, NXH, BOX, p.apix, p.kV, p.cs, p.ac, t.P, t.U, t.V, t.A, 0.0f, 1e9f, 1e-3f, 'P');
    std::vector<float> h(n);
    copy_to_host(GPU_SITE, h.data(), d, n);
    device_release(GPU_SITE, d);
    const CtfHalfLayout at{(unsigned)NXH, (unsigned)BOX, p.apix};
    for (unsigned y = 0; y < (unsigned)BOX; ++y)
        for (unsigned x = 0; x < (unsigned)NXH; ++x) {
            float& v = h[(size_t)y * NXH + x];
            const float s = at(x, y).s, k = std::sin(v);
            v = s > 0.0f ? k * k - 0.5f + level(s) : 0.0f;
        }
    return h;
}

struct WrapCase {
    PUVA in;
    PUVA out;
};

TEST(FinalStep, WrapsPhaseAndAngleAndSwapsUAndVForNegativeAngles) {
    const std::vector<WrapCase> cases = {
        {{175, 20000, 16000, -30}, {-5, 16000, 20000, 60}},
        {{170, 20000, 16000, 30}, {-10, 20000, 16000, 30}},
        {{-10, 20000, 16000, 90}, {-10, 16000, 20000, 0}},
        {{350, 20000, 16000, 250}, {-10, 20000, 16000, 70}},
        {{0, 20000, 16000, -90}, {0, 16000, 20000, 0}},
    };
    Engine e;
    e.simulate(TRUTH, 150, 50, 4);
    for (const WrapCase& c : cases) {
        VORN_A& a = e.a;
        a.vorn_set_refined_PUVAC(c.in, 1.0f);
        a.vorn_set_bres();
        e.finish();
        EXPECT_FLOAT_EQ(a.ref_ps, c.out.P) << c.in.P;
        EXPECT_FLOAT_EQ(a.ref_defU, c.out.U) << c.in.A;
        EXPECT_FLOAT_EQ(a.ref_defV, c.out.V) << c.in.A;
        EXPECT_FLOAT_EQ(a.ref_defA, c.out.A) << c.in.A;
    }
}

TEST(FinalStep, FinalValuesLinesKeepTheirFormsInBothModes) {
    Engine e;
    e.simulate(TRUTH, 150, 50, 4);
    VORN_A& a = e.a;
    TempDir dir;
    for (int phase : {0, 1}) {
        for (int hres : {0, 1}) {
            a.para->phase_plate = phase;
            a.ref_is_Hres = hres;
            a.ref_print_log = a.ref_print_stdout = 1;
            a.log_file = std::fopen(dir.file("f.log").c_str(), "w+");
            a.vorn_set_refined_PUVAC(PUVA{12.5f, 20000.0f, 16000.0f, 70.0f}, 0.0f);
            const std::string out = e.finish();
            std::fclose(a.log_file);
            a.log_file = nullptr;
            const std::string log = read_text(dir.file("f.log"));
            const char* tail = hres ? "  Final Values (Hres refine)\n\n" : "  Final Values\n\n";
            // The figure of merit of these values, 8 characters between 0 and 10.
            ASSERT_GE(a.ref_ccc, 0.0f);
            char fom[32];
            std::snprintf(fom, sizeof fom, "%.6f", a.ref_ccc);
            const std::string f = fom;
            if (phase) {
                EXPECT_EQ(log, "\n   Defocus_U   Defocus_V       Angle    Phase_shift     CCC\n"
                               "    20000.00    16000.00       70.00       12.50    " + f + "  Final Values\n\n");
                EXPECT_EQ(out, "\n   Defocus_U   Defocus_V       Angle      Phase_shift     CCC\n"
                               "    20000.00    16000.00       70.00       12.50        " + f + tail);
            } else {
                EXPECT_EQ(log, "\n   Defocus_U   Defocus_V       Angle        CCC\n"
                               "    20000.00    16000.00       70.00    " + f + "  Final Values\n\n");
                EXPECT_EQ(out, "\n   Defocus_U   Defocus_V       Angle          CCC\n"
                               "    20000.00    16000.00       70.00    " + f + tail);
            }
        }
    }
}

TEST(FinalStep, ScoresWithinTheBandTheFitWasTakenIn) {
    Engine e;
    VORN_A& a = e.a;
    VORN_Para& p = *a.para;
    // Rings that follow the CTF in the high-resolution band, and a level far
    // above them everywhere else (the main band included): only the band of
    // the pass in force may count.
    p.Href_bfac = 0.0f;
    a.ref_is_Hres = 1;
    a.vorn_set_bres();
    e.set_spectrum(ring_spectrum(a, TRUTH, [&](float s) {
        return s >= 1.0f / p.Href_resL && s <= 1.0f / p.Href_resH ? 0.0f : 100.0f;
    }));
    a.vorn_set_refined_PUVAC(TRUTH, a.vorn_tcf_swr_2dh(TRUTH));
    e.finish();
    EXPECT_NEAR(a.ref_ccc, RINGS_FOLLOWING_THE_CTF, 0.01f);
}

TEST(FinalStep, AFlatSpectrumReportsZeroNotNaN) {
    Engine e;
    VORN_A& a = e.a;
    e.set_spectrum(std::vector<float>((size_t)a.boxh_n, 0.0f));
    a.vorn_set_bres();
    a.vorn_set_refined_PUVAC(TRUTH, a.vorn_tcf_swr_2dh(TRUTH));
    const std::string out = e.finish();
    EXPECT_EQ(a.ref_ccc, 0.0f);
    EXPECT_NE(out.find("Warning"), std::string::npos);
    // An empty band: the high limit below the low one.
    e.simulate(TRUTH, 150, 50, 4);
    a.cur_resL = 4, a.cur_resH = 50;
    a.vorn_set_refined_PUVAC(TRUTH, 0.0f);
    e.finish();
    EXPECT_EQ(a.ref_ccc, 0.0f);
    // A fit that is no number has no rings: 0 too, and no "Final Values" line.
    a.vorn_set_bres();
    a.vorn_set_refined_PUVAC(PUVA{0.0f, NAN, NAN, 70.0f}, NAN);
    const std::string lost = e.finish();
    EXPECT_EQ(a.ref_ccc, 0.0f);
    EXPECT_NE(lost.find("Warning"), std::string::npos);
    EXPECT_EQ(lost.find("Final Values"), std::string::npos);
}

// ================= figure of merit =================

// A level that the background subtraction leaves, the same over each ring or
// changing slowly with the frequency, neither adds to the figure of merit of
// rings that follow the CTF nor takes from it, wherever the band starts.
struct LevelCase {
    const char* what;
    float (*level)(float s);
};

TEST(FigureOfMerit, ALevelUnderTheRingsNeitherRaisesNorLowersIt) {
    const LevelCase levels[] = {
        {"none", [](float) { return 0.0f; }},
        {"a constant", [](float) { return 0.5f; }},
        // High below the first zero (about 19 A here), low about and beyond it.
        {"falling through the first zeros", [](float s) { return 1.2f * std::exp(-60.0f * s) - 0.3f; }},
    };
    for (const LevelCase& c : levels) {
        Engine e;
        VORN_A& a = e.a;
        VORN_Para& p = *a.para;
        p.bfac = 0.0f;
        e.set_spectrum(ring_spectrum(a, TRUTH, c.level));
        for (float resL : {50.0f, 40.0f, 30.0f, 20.0f}) {
            p.resL = resL;
            a.vorn_set_bres();
            a.vorn_set_refined_PUVAC(TRUTH, 0.0f);
            e.finish();
            EXPECT_NEAR(a.ref_ccc, RINGS_FOLLOWING_THE_CTF, 0.01f) << "level " << c.what << ", resL " << resL;
        }
    }
}

// ================= drivers on a micrograph =================

// An estimator prepared up to the spectrum of its first micrograph.
struct PreparedRun {
    CommandLine cmd;
    VORN_A a;
    explicit PreparedRun(std::vector<std::string> words) : cmd(std::move(words)) {
        testing::internal::CaptureStdout();
        a.vorn_init_parameters(cmd.argc(), cmd.argv.data());
        a.vorn_get_parameters(cmd.argc(), cmd.argv.data());
        a.vorn_test_set_io_info();
        a.vorn_allocate_ctf_data();
        a.mic_index = 0;
        a.vorn_prep_one_mic();
        a.vorn_generate_ctf_d_data();
        testing::internal::GetCapturedStdout();
    }
};

// The figure of merit that the final step reports for the values v in the main band from resL.
float reported_figure(VORN_A& a, PUVA v, float resL) {
    a.para->resL = resL;
    a.ref_is_Hres = a.ref_is_local = 0;
    a.vorn_set_bres();
    a.vorn_set_refined_PUVAC(v, 0.0f);
    testing::internal::CaptureStdout();
    a.vorn_hcuda_refctf_end_2dh();
    testing::internal::GetCapturedStdout();
    return a.ref_ccc;
}

// A micrograph whose specimen power falls steeply at low resolution, as real
// ones do: the background subtraction leaves its spectrum a level high below
// the first zero (about 19 A) and low about it. The figure of merit of the
// true CTF stays where it is over 50-4 A whichever of these bands it is taken
// in, and a fit half a ring off at 8 A scores far below it in each.
TEST(FigureOfMerit, AGoodFitKeepsItWhereverTheBandStarts) {
    TempDir dir;
    SimulatedCtf t;
    t.n = 1024, t.U = 20000, t.V = 19000, t.A = 30;
    t.dose = 100, t.contrast = 0.05f, t.low_boost = 30;
    write_mrc(dir.file("steep.mrc"), simulate_ctf_micrograph(t, 5u), t.n);
    PreparedRun run({"--apix", "1.0", "--boxsize", "256", "--ctfstar", "none", dir.file("steep.mrc")});
    VORN_A& a = run.a;
    const PUVA truth{0.0f, t.U, t.V, t.A}, off{0.0f, t.U + 1600, t.V + 1600, t.A};
    const float whole = reported_figure(a, truth, 50.0f);
    EXPECT_GT(whole, 0.1f);
    for (float resL : {40.0f, 30.0f, 25.0f, 20.0f}) {
        const float good = reported_figure(a, truth, resL);
        EXPECT_NEAR(good, whole, 0.15f * whole) << "resL " << resL;
        EXPECT_LT(reported_figure(a, off, resL), 0.5f * good) << "resL " << resL;
    }
}

// A real micrograph with strong rings to about 3.5 A (0.66655 A/px, 300 kV;
// its reference fit, Cs 2.7 mm and amplitude contrast 0.07 assumed): a quarter
// of it, fitted in boxes of 512. Its power falls steeply at low resolution, and
// so does its figure as the band starts later (its strongest rings are left
// out), but by no more than 35% from the band 50-4 A to 20-4 A.
TEST(FigureOfMerit, ARealFitKeepsMostOfItWhereverTheBandStarts) {
    const std::string real = std::string(VORN_SIM_DATA) + "/../real/epu2.9_example.mrc";
    if (!exists(real)) GTEST_SKIP() << "real micrograph not found at " << real;
    TempDir dir;
    constexpr int QUARTER = 2048;
    MRC_HEAD* h = mrcf_get_head(real.c_str());
    float* all = mrcf_get_data_all(real.c_str());
    std::vector<float> crop((size_t)QUARTER * QUARTER);
    cpu_2d_extract_small_from_large(crop.data(), QUARTER, QUARTER, all, h->nx, h->ny, 0, QUARTER);
    std::free(all);
    std::free(h);
    write_mrc(dir.file("quarter.mrc"), crop, QUARTER);
    PreparedRun run({"--apix", "0.66655", "--kV", "300", "--cs", "2.7", "--ac", "0.07", "--boxsize", "512", "--ctfstar",
                     "none", dir.file("quarter.mrc")});
    VORN_A& a = run.a;
    const PUVA reference{0.0f, 27305.0f, 27167.0f, 83.8f};
    const float whole = reported_figure(a, reference, 50.0f);
    EXPECT_GT(whole, 0.1f);
    for (float resL : {40.0f, 30.0f, 25.0f, 20.0f})
        EXPECT_GT(reported_figure(a, reference, resL), 0.65f * whole) << "resL " << resL;
}

TEST(Drivers, AnEmptyPhaseRangeStillStartsFromTheOneDimensionalSearch) {
    SKIP_WITHOUT_SIM_DATA();
    TempDir dir;
    write_mrc(dir.file("pp.mrc"), sim_crop("sim05_pp90.mrc", 512), 512);
    PreparedRun run({"--apix", "1.0", "--boxsize", "256", "--phase_shift_L", "90", "--phase_shift_H", "90",
                     "--ctfstar", "none", dir.file("pp.mrc")});
    VORN_A& a = run.a;
    a.ref_seed = 3;
    testing::internal::CaptureStdout();
    a.vorn_1S2R();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("empty phase shift range"), std::string::npos);
    EXPECT_NEAR(0.5f * (a.ref_defU + a.ref_defV), 4900.0f, 250.0f);
    EXPECT_NEAR(a.ref_ps, 90.0f, 15.0f);
    EXPECT_TRUE(std::isfinite(a.ref_ccc));
}

TEST(Drivers, PhaseSearchByResolutionLimitKeepsTheFinestEntry) {
    SKIP_WITHOUT_SIM_DATA();
    TempDir dir;
    write_mrc(dir.file("pp.mrc"), sim_crop("sim05_pp90.mrc", 512), 512);
    PreparedRun run({"--apix", "1.0", "--boxsize", "256", "--phase_shift_T", "2", "--phase_shift_L", "30",
                     "--phase_shift_H", "150", "--phase_shift_S", "30", "--ctfstar", "none", dir.file("pp.mrc")});
    VORN_A& a = run.a;
    a.ref_seed = 3;
    testing::internal::CaptureStdout();
    a.vorn_1S2R();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(out.find("CCC          Res_limit\n"), std::string::npos) << out;
    // One line per trial phase with its limit; the entry of the smallest limit wins.
    float best_P = 0, best_res = 1e9f;
    int trials = 0;
    for (size_t at = out.find("Res_limit\n"); (at = out.find('\n', at)) != std::string::npos;) {
        float P, U, V, A, ccc, res;
        if (std::sscanf(out.c_str() + at + 1, "%f %f %f %f %f %f \n", &P, &U, &V, &A, &ccc, &res) != 6) break;
        ++trials;
        EXPECT_GT(res, 0.0f);
        EXPECT_LE(res, 20.0f);
        if (res < best_res) best_res = res, best_P = P;
        ++at;
    }
    EXPECT_EQ(trials, 4);
    // The refinement goes on from the kept entry (on this small crop the limits
    // are coarse, so which phase wins is not the point here).
    EXPECT_NEAR(a.ref_ps, best_P, 15.0f) << out;
    EXPECT_TRUE(std::isfinite(a.ref_ccc));
}

TEST(Drivers, EstimatorRecoversDefocusOfASimulatedMicrographWithinOnePercent) {
    SKIP_WITHOUT_SIM_DATA();
    TempDir dir;
    // A fixed refinement seed: with the clock's, a few runs in a hundred leave
    // this small crop's astigmatism in a side optimum, and the test would fail
    // at random.
    const std::string out = run_estimator_on_sim_crop(
        dir, "sim06_astig.mrc", 768, "astig.mrc",
        {"--apix", "1.0", "--kV", "300", "--cs", "2.7", "--ac", "0.1", "--boxsize", "384", "--ctfstar", dir.file("all.star")},
        1);
    EXPECT_NE(out.find(">>>>>>TIME<<<<<<"), std::string::npos);
    const std::string log = read_text(dir.file("astig_vorn.log"));
    const size_t at = log.find("  Final Values");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(log.find("  Final Values", at + 1), std::string::npos);  // reported once
    float U = 0, V = 0, A = 0, ccc = 0;
    ASSERT_EQ(std::sscanf(log.c_str() + log.rfind('\n', at) + 1, "%f%f%f%f", &U, &V, &A, &ccc), 4);
    EXPECT_NEAR(U, 20000.0f, 200.0f);
    EXPECT_NEAR(V, 16000.0f, 160.0f);
    EXPECT_NEAR(A, 70.0f, 2.0f);
    EXPECT_GT(ccc, 0.0f);
    EXPECT_LE(ccc, 1.0f);
}

}  // namespace
