// The refinement target score: the band-limited inner product of |CTF| E with a
// background-subtracted spectrum, one kernel and one reduction on device arrays;
// and the figure of merit of a fit, the correlation of the two with each ring
// of the model levelled.
#define VORN_UNIT "src/ctf_core"
#include "ctf_core.h"
#include "gpu_launch.h"

#include <algorithm>
#include <unordered_map>

#include "cuda_fast_sum.h"
#include "gpu_buffers.h"

__global__ void cuda_ctf_smrl_2dh(float* out, const float* in, float apix, int nx, int ny, float kV, float Cs, float AC,
                                  float P, float U, float V, float A, float B, float low, float high) {
    ctf_simulate_times_lanes(IMAGE_THREAD_XY, out, in, nx, ny, CtfHalfLayout{(unsigned)nx, (unsigned)ny, apix},
                               CTF_INFO{kV, Cs, AC, P, U, V, A, B}, RESO{low, high}, 'A');
}

// The products and the sum's first pass are launched together: on a host, one
// wake-up of the threads per score instead of two.
float ctf_tcf_swr_2dh(float* work, const float* spectrum, float apix, int nx, int ny, float P, float kV, float Cs,
                      float AC, float U, float V, float A, float B, float low, float high) {
    const unsigned runs = gpu_lanes_runs(nx);
    return hcuda_fast_sum_produced(
        GPU_SITE,
        [&] {
            GPU_LAUNCH(cuda_ctf_smrl_2dh, gpu_grid_2d(runs, ny), gpu_block_2d(), 0)(work, spectrum, apix, nx, ny, kV,
                                                                                     Cs, AC, P, U, V, A, B, low, high);
        },
        work, image_pixels(nx, ny), 1024);
}

float ctf_tcf_swr_2dh_inplace(float* work, const float* spectrum, float apix, int nx, int ny, float kV, float Cs,
                              float AC, float P, float U, float V, float A, float B, float low, float high) {
    gpu_launch_2d<cuda_ctf_smrl_2dh>(GPU_SITE, gpu_lanes_runs(nx), ny, work, spectrum, apix, nx, ny, kV, Cs, AC, P, U, V, A, B, low,
                                     high);
    return hcuda_fast_sum_inplace(work, image_pixels(nx, ny), 1024);
}

// ================= figure of merit of a fit =================

namespace {

// Ring indices beyond this are no phase a fit gives (and no 64-bit integer).
constexpr double MAX_RING = 1e18;

// Sums over the elements of one ring of the model inside the band.
struct RingSums {
    double n = 0, s = 0, m = 0, ms = 0, ss = 0, mm = 0;
};

}  // namespace

__global__ void cuda_ctf_model_and_phase_2dh(float* model, float* phase, float apix, int nx, int ny, float kV,
                                             float Cs, float AC, float P, float U, float V, float A, float B, float low,
                                             float high) {
    const CTF_INFO c{kV, Cs, AC, P, U, V, A, B};
    const RESO band{low, high};
    ctf_lanes_in_band(
        IMAGE_THREAD_XY, (unsigned)nx, (unsigned)ny, CtfHalfLayout{(unsigned)nx, (unsigned)ny, apix}, band,
        [&](size_t e, unsigned n) {
            gpu_lanes_store(model + e, 0.0f, n);
            gpu_lanes_store(phase + e, 0.0f, n);
        },
        [&](size_t e, unsigned n, const gpu_lanes_f& s, const gpu_lanes_f& ux, const gpu_lanes_f& uy) {
            const gpu_lanes_f Df = ctf_defocus_toward(c.U, c.V, c.A, ux, uy);
            const gpu_lanes_m inside = ctf_in_band_lanes(s, band);
            gpu_lanes_store(model + e, gpu_lanes_select(inside, ctf_model_with_defocus(s, Df, c, 'A'), 0.0f), n);
            gpu_lanes_store(phase + e, gpu_lanes_select(inside, ctf_model_with_defocus(s, Df, c, 'P'), 0.0f), n);
        });
}

float cpu_2dh_ring_levelled_ccc(const float* spectrum, const float* model, const float* phase, int nx, int ny,
                                float apix, float low, float high) {
    const CtfHalfLayout at{(unsigned)nx, (unsigned)ny, apix};
    const RESO band{low, high};
    // Rings are few (one per half period of chi' in the band) and their
    // indices need not start at 0; a ring holds at least one element.
    std::unordered_map<long long, RingSums> rings;
    // Only the rows and columns up to a little past the band's high limit are
    // looked at (past it by more than the rounding of an element's frequency).
    const double reach = (double)apix / high * (1.0 + 1e-5);  // cycles per pixel
    for (int y = 0; y < ny; ++y) {
        const double fy = (y - 0.5 * ny) / ny, across = reach * reach - fy * fy;
        if (!(across >= 0.0)) continue;
        const int last = std::min(nx - 1, (int)std::ceil(std::sqrt(across) * 2.0 * (nx - 1)) + 1);
        for (int x = 0; x <= last; ++x) {
            if (!ctf_in_band(at((unsigned)x, (unsigned)y).s, band)) continue;
            const size_t e = pixel_element((unsigned)x, (unsigned)y, (unsigned)nx);
            const double s = spectrum[e], m = model[e], ring = std::floor((double)phase[e] / CTF_PI);
            // A phase that is no number (nor a ring's index) gives no figure.
            if (!(std::fabs(ring) < MAX_RING)) return NAN;
            RingSums& r = rings[(long long)ring];
            r.n += 1, r.s += s, r.m += m, r.ms += m * s, r.ss += s * s, r.mm += m * m;
        }
    }
    // Within a ring, sum(M (S - mean S)) = sum(M S) - sum(M) sum(S) / n, and so for the squares.
    double ms = 0, ss = 0, mm = 0;
    for (const auto& k : rings) {
        const RingSums& r = k.second;
        ms += r.ms - r.m * r.s / r.n;
        ss += r.ss - r.s * r.s / r.n;
        mm += r.mm;
    }
    if (!(ss > 0.0) || !(mm > 0.0)) return NAN;
    return (float)(ms / (std::sqrt(mm) * std::sqrt(ss)));
}

float hcuda_ctf_ring_levelled_ccc_2dh(float* work_model, float* work_phase, const float* spectrum, float apix, int nx,
                                      int ny, float P, float kV, float Cs, float AC, float U, float V, float A, float B,
                                      float low, float high) {
    const size_t n = image_pixels(nx, ny);
    gpu_launch_2d<cuda_ctf_model_and_phase_2dh>(GPU_SITE, gpu_lanes_runs(nx), ny, work_model, work_phase, apix, nx, ny,
                                                kV, Cs, AC, P, U, V, A, B, low, high);
    std::vector<float> s(n), m(n), phase(n);
    copy_to_host(GPU_SITE, s.data(), spectrum, n);
    copy_to_host(GPU_SITE, m.data(), work_model, n);
    copy_to_host(GPU_SITE, phase.data(), work_phase, n);
    return cpu_2dh_ring_levelled_ccc(s.data(), m.data(), phase.data(), nx, ny, apix, low, high);
}
